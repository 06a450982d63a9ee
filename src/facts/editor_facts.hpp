// The media facts record's shared pieces: the caller gate of the per-clip commands and the track
// entry made from one analyzer's answer in an analysis document.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "account/crash_reports.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::editor_facts {

inline constexpr std::string_view GATE_REFUSAL = "media facts: only the main window, on this build's own origin";

// Only the window labelled "main" with its page on this build's own origin passes; the answer is
// the application data folder (nothing is created), or "app_data_dir unavailable: {reason}".
core::Result<std::filesystem::path> data_dir_for(const crash_reports::Caller& caller);

// Always an entry, keys ascending:
//   {"analyzer","cached","compute_ms","data","params","status":"ok","version"} for an answer with
//   ok true and a readable payload (data: the payload parsed; the others copied, null when absent);
//   {"analyzer","error","status":"failed","version"} when the analyzer answered a failure (its
//   error text, else "failed"; version null when absent);
//   {"analyzer","error","status":"failed"} with a sentence when the document is not JSON, has no
//   entry for the track, or the payload is missing or unreadable.
core::Json track_entry(std::string_view doc, std::string_view track);

}  // namespace marlow::editor_facts
