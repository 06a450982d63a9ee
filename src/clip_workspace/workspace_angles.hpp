// The multi-camera commands of the clip workspace: lining the angle files up against each other
// and scanning them in slices (trimhall_multicam_prescan), and the automatic multi-camera edit
// (trimhall_anglecut), which answers its plan or renders the program into Downloads and masters
// its loudness. Angles travel to the node children as one argument joined by ",", so a path
// holding a comma or a line break is refused before anything runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "clip_workspace/picture_tool_commands.hpp"

namespace marlow::platform {
class Webshell;
}

namespace marlow::clip_workspace {

inline constexpr std::string_view SYNC_MARKER = "__TRIMHALL_SYNC__";
inline constexpr std::string_view PRESCAN_MARKER = "__TRIMHALL_PRESCAN__";
inline constexpr std::string_view ANGLECUT_MARKER = "__TRIMHALL_ANGLECUT__";
inline constexpr std::string_view LOUDNESS_RESULT_LINE = "__TRIMHALL_LOUDNESS_RESULT__";

inline constexpr std::uint32_t SLICE_MS_MIN = 30'000;
inline constexpr std::uint32_t SLICE_MS_MAX = 45'000;
inline constexpr std::uint32_t SLICE_MS_DEFAULT = 40'000;
// A page may send any number of paths; more angles than this is not a recording but a mistake.
inline constexpr std::size_t ANGLES_MAX = 64;

// The slice length the prescan is given: clamped to 30,000 .. 45,000 ms, 40,000 when absent.
std::uint32_t slice_ms(const std::optional<std::uint32_t>& requested);

// The angle list checked in this order: at least two ("{who} needs at least 2 angle files"), no
// more than ANGLES_MAX, no path with a comma or line break, each a regular file ("angle not found").
core::Status check_angles(const std::vector<std::string>& files, std::string_view too_few);

// The paths joined by "," in the page's order.
std::string joined_angles(const std::vector<std::string>& files);

// The sync child's offsets, one per angle in the list's order, from the answer after
// SYNC_MARKER; nothing when the answer is missing, not JSON, says ok false, lists another number
// of angles, names another path at a position or has an offset that is not a finite number.
std::optional<std::vector<std::int64_t>> parse_sync_offsets(std::string_view out,
                                                            const std::vector<std::string>& files);

// "--files", the joined list, "--slice-ms", the length; then "--offsets" and the offsets joined by
// "," when there is exactly one per angle.
std::vector<std::string> prescan_args(const std::vector<std::string>& files, std::uint32_t slice,
                                      const std::optional<std::vector<std::int64_t>>& offsets);

// What the edit's child is given beyond the angles.
struct AnglecutRun {
  std::filesystem::path out;
  bool plan_only = false;
  std::optional<std::string> brief;
  std::string spine_dir;  // the cache root, filled in by anglecut_in
  bool perception_spine = true;
  std::string whisper_model;
};

// The blocking parts: the marked answer text, or a sentence. The sync step never fails the
// prescan; the loudness pass after a rendered edit never changes the edit's answer.
core::Result<std::string> prescan_blocking(const ToolRunner& run, const std::filesystem::path& resources,
                                           const std::vector<std::string>& files, std::uint32_t slice);
core::Result<std::string> anglecut_blocking(const ToolRunner& run, const std::filesystem::path& resources,
                                            const std::vector<std::string>& files, const AnglecutRun& what);

// The edit with its output place chosen and its scratch owned: in plan-only mode "plan.mp4" in a
// run scratch folder that is removed before the answer or rejection, else the first free name for
// `out_filename` in `downloads`; the path and the cache root (`spine`) are filled into `what`. `reveal` is called on a
// rendered file once the loudness pass has ended.
core::Result<std::string> anglecut_in(const ToolRunner& run, const std::filesystem::path& resources,
                                      const core::Result<std::filesystem::path>& downloads,
                                      const core::Result<std::filesystem::path>& spine,
                                      const std::vector<std::string>& files, const std::string& out_filename,
                                      AnglecutRun what,
                                      const std::function<void(const std::filesystem::path&)>& reveal);

// The commands: the answer text as a JSON string, or one sentence.
core::Result<core::Json> trimhall_multicam_prescan(platform::Webshell& shell, const std::vector<std::string>& files,
                                                   const std::optional<std::uint32_t>& slice);
core::Result<core::Json> trimhall_anglecut(platform::Webshell& shell, const std::vector<std::string>& files,
                                           const std::string& out_filename, const std::optional<bool>& plan_only,
                                           const std::optional<std::string>& brief);

}  // namespace marlow::clip_workspace
