// The calling web view as every module sees it, and the words of the caller check: only the
// window labelled "main", showing the build's own editor origin, may reach the user's data.
// The rule and the gate are here, below every module; which origin is the build's own is read
// by crash_reports (the build identity), which wraps these with it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace marlow::core {

// The label of the editor window's web view.
inline constexpr const char* MAIN_WINDOW_LABEL = "main";
// Every gate's refusal ends with this, after its area's name and ": ".
inline constexpr const char* NOT_MAIN_WINDOW = "only the main window, on this build's own origin";
// Why the data folder is missing when the environment names none.
inline constexpr const char* NO_DATA_HOME = "neither XDG_DATA_HOME nor HOME is an absolute path";

// The calling web view as the shell reports it; page_url is empty when the shell cannot give it.
struct Caller {
  std::string label;
  std::string page_url;
};

// How one module's gate words its two failures.
struct GateTexts {
  std::string refused;      // the caller failed the rule
  std::string no_data_dir;  // there is no application data folder
};

// True only for the window labelled exactly "main" whose page has the same (scheme, host, port)
// origin as the target; unparsable or opaque origins never match.
bool page_allowed(std::string_view label, std::string_view page_url, std::string_view target);

// "<area>: only the main window, on this build's own origin"
std::string refusal_for(std::string_view area);
// "app_data_dir unavailable: <reason>", the data commands' text for a missing data folder.
std::string app_data_dir_unavailable();

// The rule against `target`, then the application data folder. Nothing is created on disk.
Result<std::filesystem::path> gate(const Caller& caller, std::string_view target, const GateTexts& texts);

}  // namespace marlow::core
