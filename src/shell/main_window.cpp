/*
 * Turns the shell's window, new-window and second-launch callbacks into calls on the hooks, the
 * link gate and the editor window, and keeps track of the notices on screen. The handlers set by
 * install hold the shell by reference, so it must outlive them; they know the window that build
 * opens by its label alone. A Destroyed event can be used twice, first to see whether a product
 * window is left and then for the editor's own reset. Notices can be told and answered on
 * different threads, so TOLD is touched only under TOLD_MU.
 */
#include "shell/main_window.hpp"

#include <cstdlib>
#include <mutex>
#include <set>

#include "core/log.hpp"
#include "core/text.hpp"
#include "shell/links.hpp"
#include "shell/workspace_windows.hpp"

namespace marlow::main_window {
namespace {

constexpr const char* LOG_TARGET = "marlow_desktop_lib";

// The topics of the notices on screen now.
std::mutex TOLD_MU;
// A topic enters in tell before its alert is shown and leaves in the alert's answer callback,
// which is what lets the next notice of that topic through.
std::set<std::string> TOLD;

}  // namespace

bool product_window(const std::string& label) {
  return label == LABEL || workspace_windows::workspace_of(label) != nullptr;
}

void install(platform::Webshell& shell, Hooks hooks) {
  shell.set_new_window_handler([&shell](const std::string&, const std::string& url) { handle_new_window(shell, url); });
  shell.set_window_event_handler([&shell, hooks](const platform::WindowEvent& event) {
    if (event.kind == platform::WindowEventKind::Destroyed && product_window(event.label) && hooks.last_window_gone) {
      // The window that is going is skipped by its label, so the result is the same whether or not
      // the shell still lists it. With "main" closing beside a workspace window, others becomes
      // true and the program runs on.
      bool others = false;
      for (const auto& label : shell.window_labels())
        others = others || (label != event.label && product_window(label));
      if (!others) {
        core::log(LOG_TARGET, core::Level::Info, "the last Marlow window ({}) closed; Marlow quits", event.label);
        // After the window's own end hooks below.
        shell.run_on_main(hooks.last_window_gone);
      }
    }
    // The hook stands last in the chain, so it is asked for close requests only; other events of
    // these windows answer false.
    if (event.label != LABEL)
      return event.kind == platform::WindowEventKind::CloseRequested && hooks.other_close &&
             hooks.other_close(event.label);
    if (event.kind == platform::WindowEventKind::CloseRequested) return hooks.close_guard ? hooks.close_guard() : false;
    if (event.kind == platform::WindowEventKind::Destroyed && hooks.reset) hooks.reset();
    return false;
  });
  shell.set_second_launch_handler([&shell] {
    if (shell.has_window(LABEL)) shell.focus_window(LABEL);
  });
}

core::Status build(platform::Webshell& shell, platform::WindowSpec record, bool overlay) {
  // Events, focus and notices all look for LABEL, so a window under another label would get none
  // of the editor's treatment.
  if (record.label != LABEL) return core::err("no window configuration labelled main");
  record.overlay_titlebar = overlay;
#ifdef MARLOW_TEST_BUILD
  // End-to-end tests start the editor's window on the page they test.
  if (const char* start = std::getenv("MARLOW_E2E_START_URL"); start && *start) record.url = start;
#endif
  if (!shell.open_window(record)) return core::err("the main window could not be opened");
  core::log(LOG_TARGET, core::Level::Info, "main window built ({}x{}, overlay title bar {})", record.width,
            record.height, overlay ? "on" : "off");
  return {};
}

void focus(platform::Webshell& shell) {
  if (!shell.has_window(LABEL)) {
    core::log(LOG_TARGET, core::Level::Error, "the editor window is not open; nothing to return to");
    return;
  }
  shell.window_action(LABEL, platform::WindowAction::Unminimize);
  // The window can go between the has_window test and this call, so the answer is tested too.
  if (!shell.focus_window(LABEL)) {
    core::log(LOG_TARGET, core::Level::Error, "could not return to the editor window: {}", "the window went away");
  }
}

bool tell(platform::Webshell& shell, const std::string& topic, const std::string& title, const std::string& message,
          platform::AlertStyle style) {
  {
    // Insert tests and claims the topic in one step, so of two threads with the same topic one
    // goes on. The lock ends before the alert is shown, because the answer callback takes the same
    // mutex.
    std::lock_guard lock(TOLD_MU);
    if (!TOLD.insert(topic).second) return false;
  }
  platform::AlertSpec spec;
  spec.parent_label = shell.has_window(LABEL) ? LABEL : "";
  spec.title = core::to_valid_utf8(title);
  spec.message = core::to_valid_utf8(message);
  spec.buttons = {"OK"};
  spec.style = style;
  // The topic is copied into the callback, which may run after tell has returned.
  shell.show_alert(spec, [topic](int) {
    std::lock_guard lock(TOLD_MU);
    TOLD.erase(topic);
  });
  return true;
}

// For example, "refused: scheme `ftp` is not openable" comes out as: Scheme "ftp" is not openable.
std::string plain_sentence(std::string_view text) {
  constexpr std::string_view REFUSED = "refused: ";
  if (text.starts_with(REFUSED)) text.remove_prefix(REFUSED.size());
  std::string out = core::to_valid_utf8(core::trim_unicode(text));
  for (char& c : out)
    if (c == '`') c = '"';
  // The front and back of an empty string must not be read below.
  if (out.empty()) return out;
  if (out.front() >= 'a' && out.front() <= 'z') out.front() = static_cast<char>(out.front() - 'a' + 'A');
  if (out.back() != '.' && out.back() != '!' && out.back() != '?') out += '.';
  return out;
}

void handle_new_window(platform::Webshell& shell, const std::string& url) {
  const std::string label = links::log_label(url);
  if (auto checked = links::check_openable_url(url); !checked) {
    core::log(LOG_TARGET, core::Level::Info, "[new-window] denied {}", label);
    return;
  }
  core::log(LOG_TARGET, core::Level::Info, "[new-window] browser {}", label);
  // The gate has passed the link by now, so a failure here is the desktop's and is logged as a
  // warning, where a refusal is logged as information.
  if (auto opened = links::open_url_in_browser(shell, url); !opened) {
    core::log(LOG_TARGET, core::Level::Warn, "[new-window] browser {}: {}", label, opened.error());
  }
}

}  // namespace marlow::main_window
