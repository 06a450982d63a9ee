// The editor page's per-clip picture commands on a project clip's local copy:
// `editor_person_cutout` (the person of a short span cut out of the background by figurecut,
// kept in the cache as a movie with alpha and its facts record), `editor_figurefollow` (the
// subject followed through a span by the spine's figurefollow analyzer, cached by the spine) and
// `editor_reference_style` (a reference clip's style read whole by stylegauge, never cached).
// Each checks its caller first; each tool runs in a process group of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/caller.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "clip_workspace/picture_tool_commands.hpp"

namespace marlow::platform {
class Webshell;
}

namespace marlow::editor_clip_tools::editor_person_cutout {

inline constexpr const char* FOLDER = "person-cutouts";
inline constexpr const char* NOT_HERE = "this clip's video is not on this computer yet";
// The facts record beside a movie is read only up to this size.
inline constexpr std::size_t RECORD_CAP = 64 * 1024;

// Nothing when the span may be cut out, else the refusal.
std::optional<std::string> check_span(std::uint64_t start_ms, std::uint64_t end_ms);
// SHA-256 (hex) of the key's length (8 bytes, big-endian), the key, start and end (8 bytes each).
std::string cutout_name(std::string_view key, std::uint64_t start_ms, std::uint64_t end_ms);
// "1.500": whole seconds, a point, the milliseconds in three digits.
std::string seconds_text(std::uint64_t ms);
std::vector<std::string> args_for(const std::string& source, const std::string& tmp_movie, std::uint64_t start_ms,
                                  std::uint64_t end_ms);
// {"coverage","frames","path"}: the facts' values (null when absent), the path as text.
core::Json answer_for(const std::filesystem::path& movie, const core::Json& facts);

core::Result<core::Json> cutout_blocking(const clip_workspace::ToolRunner& run, const std::filesystem::path& resources,
                                         const std::filesystem::path& cache_root, const std::string& source,
                                         const std::string& key, std::uint64_t start_ms, std::uint64_t end_ms);

core::Result<core::Json> editor_person_cutout(platform::Webshell& shell, const core::Caller& caller,
                                              const std::string& key, const std::string& url, std::uint64_t start_ms,
                                              std::uint64_t end_ms);

}  // namespace marlow::editor_clip_tools::editor_person_cutout

namespace marlow::editor_clip_tools::editor_figurefollow {

std::optional<std::string> check_span(std::uint64_t start_ms, std::uint64_t end_ms);
// {"figurefollow": {"end_ms","hz":"8","start_ms","width":"480"}}.
std::map<std::string, std::map<std::string, std::string>> params_for(std::uint64_t start_ms, std::uint64_t end_ms);
// The tracker's answer (its "keyframes" an array) out of a perception document, or a sentence.
core::Result<core::Json> answer_of(std::string_view doc);

core::Result<core::Json> editor_figurefollow(const core::Caller& caller, const std::string& key, const std::string& url,
                                             std::uint64_t start_ms, std::uint64_t end_ms);

}  // namespace marlow::editor_clip_tools::editor_figurefollow

namespace marlow::editor_clip_tools::editor_reference_style {

// The stylegauge answer whole once "grade", "captions" and "pacing" are objects, or a sentence.
core::Result<core::Json> genome_of(std::string_view text);

core::Result<core::Json> editor_reference_style(platform::Webshell& shell, const core::Caller& caller,
                                                const std::string& key, const std::string& url);

}  // namespace marlow::editor_clip_tools::editor_reference_style
