// Bringing media into the clip workspace: the facts of one file as the ingest preflight judged
// them (display size, effective rotation, frame rate, sound), and the Open panel for one file or
// for several camera angles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "av/ingest_preflight.hpp"

namespace marlow::platform {
class Webshell;
}

namespace marlow::clip_workspace {

inline constexpr const char* PICK_ONE_MESSAGE = "Choose a video or podcast for Trimhall";
inline constexpr const char* PICK_ANGLES_MESSAGE = "Choose the camera angles for your pod";
inline constexpr const char* PICK_IMPORT_MESSAGE = "Choose the videos and recordings to import";

struct ProbeResult {
  std::int64_t duration_ms = 0;
  std::int64_t width = 0, height = 0;  // as displayed (rotation applied)
  bool has_audio = false;
  std::int64_t rotation = 0;  // the effective rotation in degrees
  std::int64_t fps_num = 0, fps_den = 0;
  bool vfr = false;
  bool fps_plausible = false;
  std::vector<std::string> notes;  // the notes' texts, in the verdict's order
  // Compact JSON, keys in the order above.
  core::Json to_json() const;
};

// The record of a verdict, or the verdict's refusal ("could not read {path}" without one).
core::Result<ProbeResult> probe_result_of(const ingest_preflight::IngestVerdict& verdict, const std::string& path);
// The preflight of a regular file with the given ffprobe; blocks while ffprobe runs.
core::Result<ProbeResult> probe_media_with(const std::string& path, const std::string& ffprobe,
                                           const ingest_preflight::ProbeOptions& options = {});

// The commands.
core::Result<core::Json> trimhall_probe_media(const std::string& path);
// The ingest verdict's compact JSON as a text value.
core::Result<std::string> trimhall_ingest_preflight(const std::string& path);
// The chosen path, "" when cancelled.
core::Result<core::Json> trimhall_pick_media(platform::Webshell& shell);
// The title of the Open panel for several files, by what the caller picks them for: "angles" (the
// camera angles of a pod, also when no purpose is given) or "import" (media for the Studio).
core::Result<std::string> pick_many_message(const std::optional<std::string>& purpose);
// The chosen paths in the panel's order, [] when cancelled; an unknown purpose opens no panel.
core::Result<core::Json> trimhall_pick_media_multi(platform::Webshell& shell,
                                                   const std::optional<std::string>& purpose = std::nullopt);

}  // namespace marlow::clip_workspace
