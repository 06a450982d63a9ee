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
#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::crash_reports {

// The build's stamped editor origin, read afresh; empty when the build has none.
std::string stamped_target();

// page_allowed with the stamped target.
bool caller_allowed(const core::Caller& caller);
// gate() with the stamped target.
core::Result<std::filesystem::path> gate(const core::Caller& caller, const core::GateTexts& texts);

// The crash-report commands' gate.
core::Result<std::filesystem::path> data_dir_for(const core::Caller& caller);

// Who runs the program, { home, login } (empty strings when unknown), for the crash log of the
// program's own local pages to leave out of what it keeps. Only a page on the local page origin is
// told: the grants keep remote pages off the command, and this check holds should a grant ever
// be widened.
core::Result<core::Json> crash_log_person(const core::Caller& caller);

}  // namespace marlow::crash_reports
