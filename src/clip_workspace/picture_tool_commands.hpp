// The clip workspace's picture tools as commands: following the subject through a span
// (figurefollow), cutting the people out as a matte (figurecut) and reading a reference movie's
// style (stylegauge), each tool a child in a process group of its own that the quit kill ends;
// the one sentence for a tool missing from the install and the "{subject} join error: {e}" wrapper
// that every per-clip command shares; and the scratch file a matte is written to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cache/cache.hpp"
#include "core/child.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::platform {
class Webshell;
}

namespace marlow::clip_workspace {

namespace fs = std::filesystem;

inline constexpr std::string_view TRACK_MARKER = "__TRIMHALL_TRACK__";
inline constexpr std::string_view MATTE_MARKER = "__TRIMHALL_MATTE__";
inline constexpr std::string_view GENOME_MARKER = "__TRIMHALL_GENOME__";
inline constexpr std::string_view MATTE_FOLDER = "marlow-trimhall-matte";

// What a tool left behind once it ended (its exit status is never judged by these commands).
struct ToolRun {
  std::string out;  // standard output, invalid UTF-8 replaced
  std::string err;  // the newest part of standard error
};
// Runs one prepared child under a stage label; its start failure is "{stage} spawn failed: ...".
using ToolRunner = std::function<core::Result<ToolRun>(core::Command cmd, std::string_view stage)>;

// The child leads a process group of its own, registered with the quit kill until it is reaped;
// its progress values, framed by "start" and "done"/"failed", go to `emit`.
ToolRunner group_runner(std::function<void(const core::Json&)> emit);
// Sends each value to all pages as `event`; a page that cannot take it is passed over.
std::function<void(const core::Json&)> page_emitter(platform::Webshell& shell, const char* event);
// group_runner sending every value to all pages as "native-progress".
ToolRunner shell_runner(platform::Webshell& shell);

// "{name} is missing from this install ({tool}). ..." with how to build it from this source tree.
std::string missing_tool(std::string_view name, const fs::path& tool);
// Nothing when `tool` is a regular file (links followed), else missing_tool.
core::Status tool_present(std::string_view name, const fs::path& tool);
// The tool <resources>/sidecar/<name>.
fs::path sidecar_tool(const fs::path& resources, std::string_view name);

// The run through the runner, its start failure "{subject} spawn failed: ...".
core::Result<ToolRun> run_named(const ToolRunner& run, std::string_view subject, core::Command cmd,
                                std::string_view stage);
// The text after `marker` on the first line where it begins with "{". With refuse_not_ok, an
// answer that holds "ok":false in so many characters (anywhere, nested too; "ok": false with a
// blank does not count) fails like no answer at all: "{subject} produced no result (stderr:
// {the newest `lines` lines of standard error})", which is also logged.
core::Result<std::string> marked_answer(std::string_view subject, const ToolRun& run, std::string_view marker,
                                        std::size_t lines, bool refuse_not_ok);
// Whether an answer text holds "ok":false exactly; the text is searched, not parsed.
bool says_not_ok(std::string_view answer);
// The resources root, computed afresh on every call.
fs::path resources_root();

// Whether the path names a regular file (links followed).
bool regular_file(const fs::path& p);
// "file not found: {path}"; a path a page sent may be megabytes long, so a bounded start of it.
std::string file_not_found(const std::string& path);

// Runs blocking work whose failure to finish (an exception) must still answer the page, as
// "{subject} join error: {reason}".
template <typename Work>
auto joined(std::string_view subject, Work&& work) -> decltype(work()) {
  return cache::finished_or(std::string(subject) + " join error", std::forward<Work>(work));
}

// The shortest decimal text that reads back as the same number, never with an exponent
// (6 -> "6", 7.5 -> "7.5", 1e-7 -> "0.0000001"); nothing for NaN or infinity.
std::optional<std::string> shortest_decimal(double value);

// <private temporary folder>/marlow-trimhall-matte (mode 0700, never a link), then the proposed
// name's last part made safe: characters outside [A-Za-z0-9._-] become "_", leading dots go,
// "matte" when nothing is left, ".mp4" added unless it ends so in any case.
core::Result<fs::path> matte_scratch_path(std::string_view proposed);
core::Result<fs::path> matte_scratch_path_in(const fs::path& temp_root, std::string_view proposed);
std::string matte_name(std::string_view proposed);
// The proposed name's last part with characters outside [A-Za-z0-9._-] as "_" (one per character)
// and leading dots gone; `fallback` when nothing is left.
std::string scratch_file_name(std::string_view proposed, std::string_view fallback);
// The name, with ".mp4" added unless it ends so in any case.
std::string with_mp4(std::string name);
// `folder` made (0700) or found as a folder of this user, never a link, closed to others;
// failures read "{what}: {folder}: {reason}".
core::Result<fs::path> own_private_folder(const fs::path& folder, std::string_view what);

// The three runs on a blocking thread. Each answers the tool's marked answer text, or a sentence.
core::Result<std::string> track_subject_blocking(const ToolRunner& run, const fs::path& resources,
                                                 const std::string& path, std::int64_t start_ms, std::int64_t end_ms,
                                                 double hz);
core::Result<std::string> figurecut_blocking(const ToolRunner& run, const fs::path& resources, const std::string& path,
                                             const std::string& scratch, const std::string& quality);
core::Result<std::string> stylegauge_blocking(const ToolRunner& run, const fs::path& resources, const std::string& path,
                                              std::string_view rate, bool full);

// The commands: the answer text as a JSON string (the page parses it), or one sentence.
core::Result<core::Json> trimhall_track_subject(platform::Webshell& shell, const std::string& path,
                                                std::int64_t start_ms, std::int64_t end_ms,
                                                const std::optional<double>& hz);
core::Result<core::Json> trimhall_figurecut(platform::Webshell& shell, const std::string& path,
                                            const std::string& out_path, const std::optional<std::string>& quality);
core::Result<core::Json> trimhall_stylegauge(platform::Webshell& shell, const std::string& path);

}  // namespace marlow::clip_workspace
