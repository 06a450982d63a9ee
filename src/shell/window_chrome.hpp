// The chrome of the program's windows: whether the main window's page runs under an overlay
// title bar, what a double click on the page's top strip does, the window-drag script that
// carries both into every page, and re-application after a title change. Pure rules, except
// overlay(), which reads the environment and the build once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/caller.hpp"
#include "core/result.hpp"
#include "platform/webshell.hpp"

namespace marlow::window_chrome {

inline constexpr const char* OVERLAY_ENV = "MARLOW_OVERLAY_TITLEBAR";

// "1" or "0" (surrounding white space ignored) decide; anything else leaves it to the build:
// production builds ("prod") use the overlay.
bool overlay_decision(std::optional<std::string_view> env_value, std::string_view web_environment);
// The decision for this process, made at first use and kept.
bool overlay();

// The desktop's title-bar double-click setting reduced to "minimize", "none" or "zoom".
std::string double_click_action(std::string_view desktop_setting);

// The drag module in its wrapper, then an installer that hands it the page API, the overlay
// decision and the double-click action.
std::string drag_script(std::string_view module_text, bool overlay, std::string_view action);

// Re-applies the chrome to a window after something (a title change) may have reset it.
void re_apply(platform::Webshell& shell, const std::string& label);

// The command `surface_title_set`: retitles the calling window (diagnostics::surface_title_set)
// and re-applies its chrome after a successful change.
core::Status surface_title_set(platform::Webshell& shell, const core::Caller& caller,
                               std::optional<std::string> project);

}  // namespace marlow::window_chrome
