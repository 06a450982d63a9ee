/*
 * Builds the menu bar, turns item ids into actions and opens the panel windows. install gives the
 * shell a tree of items and one callback; a chosen item comes back as its id, which handle_item
 * compares with the constants to pick the call. Keyboard Shortcuts takes a longer path: the editor
 * page gets a script when it is able to take it, and the help panel opens otherwise. The callback
 * holds the shell by reference, so the shell must outlive the menu.
 */
#include "shell/menu.hpp"

#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "account/update_channel.hpp"
#include "assets/local_pages.hpp"
#include "core/log.hpp"
#include "runtime/runtime_health.hpp"
#include "shell/editor_state.hpp"
#include "shell/main_window.hpp"
#include "shell/offline.hpp"

namespace marlow::menu {
namespace {

constexpr const char* PRODUCT = "Marlow";
constexpr const char* SHOW_SHORTCUTS = "show-shortcuts";
// Each link of the chain is tested before it is used, so a page without the simulator does nothing
// and throws no error.
constexpr const char* SIMULATE_SCRIPT =
    "window.__MARLOW_NET__ && window.__MARLOW_NET__.simulate && window.__MARLOW_NET__.simulate('toggle')";

// An accelerator that gtk_accelerator cannot say becomes empty, the same as for an item that has
// none.
platform::MenuItem item(const char* id, const char* label, std::string_view accelerator = {}) {
  return platform::MenuItem{id, label, gtk_accelerator(accelerator), true, {}};
}
platform::MenuItem separator() { return platform::MenuItem{}; }
platform::MenuItem submenu(const char* label, std::vector<platform::MenuItem> items) {
  return platform::MenuItem{"", label, "", true, std::move(items)};
}

// The failure text already says what could not be done; the person hears it too, with where the
// notices are, so they can be read without the file manager.
void open_licenses(platform::Webshell& shell) {
  auto opened = runtime::open_licenses(shell);
  if (opened) return;
  core::log(LOG_TARGET, core::Level::Error, "[menu] {}", opened.error());
  const std::string dir = runtime::licence_notices_dir(runtime::res_base(runtime::AppDirs::current())).string();
  std::string message = main_window::plain_sentence(opened.error());
  // The folder is added only when the failure text does not name it yet. This comes after
  // plain_sentence, so no full stop is put behind the path.
  if (message.find(dir) == std::string::npos) message += fmt::format("\nThe notices are text files in {}", dir);
  main_window::tell(shell, "licences", "The licence notices could not be opened", message);
}

}  // namespace

// Modifiers are taken from the left until no joining plus remains. "CmdOrCtrl+Shift+E" has its
// first plus at 9 and adds "<Primary>", then "Shift" adds "<Shift>", and the "E" left over is
// lower-cased at the end. An unknown modifier empties the whole result, so a shortcut is never
// installed with a part missing.
std::string gtk_accelerator(std::string_view accel) {
  if (accel.empty()) return {};
  std::string out;
  std::string_view rest = accel;
  for (;;) {
    const auto plus = rest.find('+', 1);  // "CmdOrCtrl++" would name the plus key itself
    if (plus == std::string_view::npos) break;
    const std::string_view mod = rest.substr(0, plus);
    if (mod == "CmdOrCtrl" || mod == "Ctrl" || mod == "Cmd") out += "<Primary>";
    else if (mod == "Shift") out += "<Shift>";
    else if (mod == "Alt") out += "<Alt>";
    else return {};
    rest.remove_prefix(plus + 1);
  }
  if (rest == "/") return out + "slash";
  // The cast matters: isalnum and tolower are undefined for a negative char, which a byte of a
  // non-ASCII character can be.
  if (rest.size() == 1 && std::isalnum(static_cast<unsigned char>(rest[0])))
    return out + static_cast<char>(std::tolower(static_cast<unsigned char>(rest[0])));
  // Keys such as "F5" or "+" end here and give an empty text, even when their modifiers were
  // understood.
  return {};
}

std::vector<platform::MenuItem> menu_bar(bool simulator) {
  std::vector<platform::MenuItem> tools = {item(FOCUS_MAIN, "Back to the Editor", "CmdOrCtrl+Shift+E"),
                                           item(RELOAD, "Reload", "CmdOrCtrl+R")};
  if (simulator) tools.push_back(item(SIMULATE_DROP, "Simulate Network Drop"));
  tools.push_back(item(OPEN_HELP, "Keyboard Shortcuts", "CmdOrCtrl+/"));
  tools.push_back(item(OPEN_DIAGNOSTICS, "Diagnostics"));
  // The same id stands again under Help, so both items run the same action.
  tools.push_back(item(OPEN_LICENSES, "Third-Party Licenses"));
  return {
      submenu(PRODUCT, {item(ABOUT, "About Marlow"), separator(), item(QUIT, "Quit Marlow", "CmdOrCtrl+Q")}),
      submenu("Tools", std::move(tools)),
      submenu("Help", {item(CHECK_UPDATES, "Check for Updates…"), item(OPEN_LICENSES, "Third-Party Licenses")}),
  };
}

platform::AboutSpec about_spec(const build_id::BuildId& build) {
  const auto meta = build.about_metadata(PRODUCT, std::nullopt);
  return platform::AboutSpec{"", meta.name, meta.version, meta.credits, meta.copyright};
}

core::Status install(platform::Webshell& shell, const build_id::BuildId& build) {
  core::log(LOG_TARGET, core::Level::Info, "build {} ({}), {} {}", build.version, build.about_short_version(),
            build.environment, build.target);
  shell.set_menu(menu_bar(offline::sim_enabled()), [&shell](const std::string& id) { handle_item(shell, id); });
  return {};
}

void handle_item(platform::Webshell& shell, const std::string& id) {
  if (id == ABOUT) {
    auto spec = about_spec(build_id::BuildId::current());
    // about_spec knows no window, so the parent is filled in here; it stays empty when none of the
    // windows has focus.
    spec.parent_label = shell.focused_window().value_or("");
    shell.show_about(spec);
  } else if (id == QUIT) {
    editor_state::guarded_quit(shell);
  } else if (id == FOCUS_MAIN) {
    main_window::focus(shell);
  } else if (id == RELOAD) {
    reload_focused_window(shell);
  } else if (id == OPEN_HELP) {
    route_editor_command(shell, SHOW_SHORTCUTS, [&shell] { open_help(shell); });
  } else if (id == OPEN_DIAGNOSTICS) {
    open_panel_window(shell, DIAGNOSTICS);
  } else if (id == OPEN_LICENSES) {
    open_licenses(shell);
  } else if (id == CHECK_UPDATES) {
    update_channel::check(shell, true);
  } else if (id == SIMULATE_DROP) {
    // The script goes to every window, panels included. The result is dropped so that one window
    // that does not take it does not keep the others from getting theirs.
    for (const auto& label : shell.window_labels()) (void)shell.eval_script(label, SIMULATE_SCRIPT);
  }
}

std::optional<std::string> editor_command_script(std::string_view name) {
  if (name == SHOW_SHORTCUTS) {
    return "window.__marlowHandshakeCommand && window.__marlowHandshakeCommand('show-shortcuts')";
  }
  return std::nullopt;
}

void route_editor_command(platform::Webshell& shell, const std::string& name, const std::function<void()>& fallback) {
  const auto script = editor_command_script(name);
  // With no window focused the optional is empty and compares unequal, so the command goes to the
  // fallback.
  const bool main_focused = shell.focused_window() == std::optional<std::string>(main_window::LABEL);
  if (script && main_focused && editor_state::COMMANDS_BOUND.load()) {
    // The command is noted before the script is handed over, so it is already pending when the
    // page starts to act on it.
    editor_state::set_pending(name, std::chrono::steady_clock::now());
    // Once the page has taken the script the command stays pending and the fallback is not run
    // here.
    if (shell.eval_script(std::string(main_window::LABEL), *script)) return;
    core::log(LOG_TARGET, core::Level::Warn, "[menu] could not hand {} to the Editor ({}); running Studio's", name,
              "the page did not take the script");
    // The page never got this command, so it must not stay pending while the fallback does the
    // work.
    editor_state::clear_pending(name);
  }
  if (fallback) fallback();
}

void reload_focused_window(platform::Webshell& shell) {
  std::optional<std::string> label = shell.focused_window();
  if (!label && shell.has_window(std::string(main_window::LABEL))) label = std::string(main_window::LABEL);
  if (!label) return;
  // Windows other than the editor's reload without the leave guard.
  if (*label != main_window::LABEL) {
    offline::reload_or_card(shell, *label);
    return;
  }
  // The label is copied into the callback, because the answer may come after this function and its
  // local label are gone.
  editor_state::confirm_leave_while_busy(shell, editor_state::Leave::Reload, [&shell, target = *label](bool go) {
    if (go) offline::reload_or_card(shell, target);
  });
}

void open_panel_window(platform::Webshell& shell, const PanelWindow& panel) {
  const std::string label(panel.label);
  platform::WindowSpec spec;
  spec.label = label;
  spec.url = fmt::format("{}/{}", local_pages::LOCAL_ORIGIN, panel.page);
  spec.title = std::string(panel.title);
  spec.width = panel.width;
  spec.height = panel.height;
  // Both panels share one smallest size, below the size either opens with: 520 by 460 against 760
  // by 780 and 720 by 820.
  spec.min_width = PANEL_MIN_WIDTH;
  spec.min_height = PANEL_MIN_HEIGHT;
  if (platform::show_or_open(shell, spec) == platform::Shown::Failed) {
    core::log(LOG_TARGET, core::Level::Error, "[menu] failed to open the {} window: {}", label,
              "the window could not be built");
  }
}

void open_help(platform::Webshell& shell) { open_panel_window(shell, HELP); }

}  // namespace marlow::menu
