// The main window's page loads: every load that starts re-arms the offline watchdog, disarms the
// quit flush and resets the busy state with the export tracker's page counts; every load that
// finishes is recorded for the watchdog; and at both the page flags and the desktop injection
// script are evaluated into the page, with the offline card and the local export surface on
// remote pages. Other windows' loads are left alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webshell.hpp"

namespace marlow::page_load {

inline constexpr const char* LOG_TARGET = "marlow_desktop_lib";

// The page modules of the local export surface, in the order they are evaluated (the input checks
// first: the Program EDL reads with them). Whichever of them this build's bundle does not carry yet
// keeps the surface out of the page.
inline constexpr std::string_view LOCAL_EXPORT_MODULES[] = {"checks.js", "program-edl.js", "local-export.js"};

// The page flags of this build, then the desktop injection script.
std::string flags_and_injection();
// The card module and its plain install in card mode.
std::string card_install(std::string_view module);
// The local export surface with its installer; nothing while a module is missing from the bundle.
std::optional<std::string> local_export_surface();
// The modules of the surface this build does not carry.
std::vector<std::string> missing_local_export_modules();

void handle(platform::Webshell& shell, const platform::PageLoad& load);
void install(platform::Webshell& shell);

}  // namespace marlow::page_load
