#include "shell/main_window.hpp"

#include <cstdlib>

#include "core/log.hpp"
#include "shell/links.hpp"
#include "shell/workspace_windows.hpp"

namespace marlow::main_window {
namespace {

constexpr const char* LOG_TARGET = "marlow_desktop_lib";

}  // namespace

bool product_window(const std::string& label) {
  return label == LABEL || workspace_windows::workspace_of(label) != nullptr;
}

void install(platform::Webshell& shell, Hooks hooks) {
  shell.set_new_window_handler([&shell](const std::string&, const std::string& url) { handle_new_window(shell, url); });
  shell.set_window_event_handler([&shell, hooks](const platform::WindowEvent& event) {
    if (event.kind == platform::WindowEventKind::Destroyed && product_window(event.label) && hooks.last_window_gone) {
      bool others = false;
      for (const auto& label : shell.window_labels())
        others = others || (label != event.label && product_window(label));
      if (!others) {
        core::log(LOG_TARGET, core::Level::Info, "the last Marlow window ({}) closed; Marlow quits", event.label);
        // After the window's own end hooks below.
        shell.run_on_main(hooks.last_window_gone);
      }
    }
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
  if (!shell.focus_window(LABEL)) {
    core::log(LOG_TARGET, core::Level::Error, "could not return to the editor window: {}", "the window went away");
  }
}

void handle_new_window(platform::Webshell& shell, const std::string& url) {
  const std::string label = links::log_label(url);
  if (auto checked = links::check_openable_url(url); !checked) {
    core::log(LOG_TARGET, core::Level::Info, "[new-window] denied {}", label);
    return;
  }
  core::log(LOG_TARGET, core::Level::Info, "[new-window] browser {}", label);
  if (auto opened = links::open_url_in_browser(shell, url); !opened) {
    core::log(LOG_TARGET, core::Level::Warn, "[new-window] browser {}: {}", label, opened.error());
  }
}

}  // namespace marlow::main_window
