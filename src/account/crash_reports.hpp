// The caller check with this build's own editor origin: only the main window, showing the
// origin stamped into the build, may reach the user's data. The rule, its words and the
// `Caller` value live in core (core/caller.hpp) so that every floor can name them; this module
// adds the stamped target, which it reads from the build identity, and the crash-report gate.
// The crash-report store joins this module later.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/caller.hpp"
#include "core/result.hpp"

namespace marlow::crash_reports {

// The caller check's value and words, by the names the modules above have always used.
using core::app_data_dir_unavailable;
using core::Caller;
using core::gate;
using core::GateTexts;
using core::MAIN_WINDOW_LABEL;
using core::NO_DATA_HOME;
using core::NOT_MAIN_WINDOW;
using core::page_allowed;
using core::refusal_for;

// The build's stamped editor origin, read afresh; empty when the build has none.
std::string stamped_target();

// page_allowed with the stamped target.
bool caller_allowed(const Caller& caller);
// gate() with the stamped target.
core::Result<std::filesystem::path> gate(const Caller& caller, const GateTexts& texts);

// The crash-report commands' gate.
core::Result<std::filesystem::path> data_dir_for(const Caller& caller);

}  // namespace marlow::crash_reports
