// Picking recordings for a project's editing jobs: the Open panel, a probe of every chosen file
// (the ingest preflight, a small poster of a video, its size and time), their entry in the
// project's registry under a token, and the list of what a project holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/caller.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "jobs/editor_multicam.hpp"

namespace marlow::platform {
class Webshell;
}

namespace marlow::editor_multicam {

namespace fs = std::filesystem;

inline constexpr std::size_t MAX_PICKED_FILES = 32;
inline constexpr std::size_t POSTER_MIN_BYTES = 100;
inline constexpr std::size_t POSTER_MAX_BYTES = 98304;
inline constexpr const char* PICK_PANEL_MESSAGE = "Choose the cameras and mics for this multi-camera cut";

// True from just before a pick shows its panel until its registration has ended.
extern std::atomic<bool> PICKING;

// "camera" when the facts say has_video is true, else "mic" when has_audio is, else null.
core::Json suggested_role(const core::Json& facts);
// "data:image/jpeg;base64,..." of one 240 px wide frame a tenth into the file (at most 5 s), or
// nothing when ffmpeg gives no JPEG of 100 to 98,304 bytes within 20 s.
std::optional<std::string> poster(const std::string& ffmpeg, const std::string& path,
                                  std::optional<std::int64_t> duration_ms);
// The container's duration in whole milliseconds (halves away from zero, never negative).
std::optional<std::uint64_t> probe_ms(const std::string& ffprobe, const std::string& path);

// Probes the chosen paths (outside the lock), then enters the accepted ones under
// REGISTRY_LOCK: the answer {cancelled, files, ok}.
core::Result<core::Json, Refusal> register_picked(const fs::path& data_dir, const std::string& project_id,
                                                  const std::vector<std::string>& paths, const std::string& ffprobe,
                                                  const std::string& ffmpeg);

// {"cuts","jobs","ok","sources"} of a project: its registry with each file's presence, and the
// job rows of this run of the program.
core::Result<core::Json, Refusal> list_of(const fs::path& data_dir, const std::string& project_id);

// The commands.
core::Result<core::Json, Refusal> editor_multicam_pick(platform::Webshell& shell, const core::Caller& caller,
                                                       const std::string& project_id);
core::Result<core::Json, Refusal> editor_multicam_list(const core::Caller& caller, const std::string& project_id);

}  // namespace marlow::editor_multicam
