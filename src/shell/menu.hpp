// The application menu and its panel windows. The menu bar holds the application menu (About,
// Quit Marlow), Tools and Help; each item is routed by its id on the main thread. The Keyboard
// Shortcuts item is first offered to the editor page through the handshake's command door and
// falls back to the program's own help window. The panel windows (Diagnostics, Keyboard
// Shortcuts) are small local pages, each open at most once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/build_id.hpp"
#include "core/result.hpp"
#include "platform/webshell.hpp"

namespace marlow::menu {

inline constexpr const char* LOG_TARGET = "marlow_desktop_lib";

// Item ids, as the menu-event handler hears them.
inline constexpr const char* ABOUT = "about";
inline constexpr const char* QUIT = "quit-marlow";
inline constexpr const char* FOCUS_MAIN = "focus-main";
inline constexpr const char* RELOAD = "reload-window";
inline constexpr const char* SIMULATE_DROP = "simulate-network-drop";
inline constexpr const char* OPEN_HELP = "open-help";
inline constexpr const char* OPEN_DIAGNOSTICS = "open-diagnostics";
inline constexpr const char* OPEN_LICENSES = "open-licenses";
inline constexpr const char* CHECK_UPDATES = "check-updates";

struct PanelWindow {
  std::string_view label;
  std::string_view page;
  std::string_view title;
  int width;
  int height;
};
inline constexpr int PANEL_MIN_WIDTH = 520;
inline constexpr int PANEL_MIN_HEIGHT = 460;
inline constexpr PanelWindow DIAGNOSTICS{"diagnostics", "diagnostics.html", "Marlow · Diagnostics", 760, 780};
inline constexpr PanelWindow HELP{"help", "help.html", "Marlow · Keyboard Shortcuts", 720, 820};

// An accelerator as the shortcut list writes it ("CmdOrCtrl+Shift+E": Control on this desktop)
// in the toolkit's form ("<Primary><Shift>e"); empty for one it cannot say.
std::string gtk_accelerator(std::string_view accel);

// The menu bar: the application menu, Tools (with "Simulate Network Drop" only when the network
// simulator is on) and Help. Accelerators use Control where a Mac uses Command.
std::vector<platform::MenuItem> menu_bar(bool simulator);

// Builds the menu bar and installs it with its handler; logs the build line first.
core::Status install(platform::Webshell& shell, const build_id::BuildId& build);

// The menu-event handler: runs the item's action; an unknown id does nothing.
void handle_item(platform::Webshell& shell, const std::string& id);

// The script that hands a known editor command to the main page; nothing for another name.
std::optional<std::string> editor_command_script(std::string_view name);
// Hands the command to the editor page when its window has focus and the page claimed the
// "commands" coupling (remembered as the pending command); otherwise, or when handing it over
// fails, runs the fallback at once.
void route_editor_command(platform::Webshell& shell, const std::string& name, const std::function<void()>& fallback);

// Reloads the focused window (else the editor's): the editor's only after its leave guard agrees,
// and never into a host that does not answer.
void reload_focused_window(platform::Webshell& shell);

// Opens a panel window on its local page, or brings the open one forward.
void open_panel_window(platform::Webshell& shell, const PanelWindow& panel);

// Opens the help window with the shortcut list ("show-shortcuts" when the page ignores it).
void open_help(platform::Webshell& shell);

// The About panel: the program's name, version and build.
platform::AboutSpec about_spec(const build_id::BuildId& build);

}  // namespace marlow::menu
