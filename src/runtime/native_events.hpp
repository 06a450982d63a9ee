// The child protocol's reading of a run: a command its caller prepared runs under the child
// runner (runtime/child_runner: a group of its own, standard input from /dev/null, both outputs
// piped, the group killed once the child has ended), progress lines on standard output become
// progress values for an observer or the "native-progress" event, standard error is kept to its
// newest part, and the output is handed back. It sets no deadline and stops nothing early: callers
// own time limits and cancellation, and learn the group's id from the spawn callback.
// A caller resolves the program (runtime::resolve_tool), sets PATH and the tools' variables with
// child_runner::tool_env, runs it here on the blocking pool and reads the answer with
// runtime::extract_marked_json (the first marked object; runtime::sidecar_failed words a failure
// with the stderr tail).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/child.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::platform {
class Webshell;
}

namespace marlow::native_events {

inline constexpr std::string_view PROGRESS_MARKER = "__MARLOW_PROGRESS__";
inline constexpr const char* PROGRESS_EVENT = "native-progress";

// Standard error is kept to its newest bytes: past the cap only the newest KEEP remain.
inline constexpr std::size_t STDERR_CAP = 65536;
inline constexpr std::size_t STDERR_KEEP = 32768;
// Standard output is kept whole up to this much; past it the oldest lines go (answers come last).
inline constexpr std::size_t STDOUT_CAP = 256u << 20;
// After the child's exit, how long output is still read from a grandchild that holds the pipes.
inline constexpr std::chrono::milliseconds EXIT_DRAIN{2000};

struct RunOutput {
  std::string out;  // every line of standard output, in order (see STDOUT_CAP and answer_marker)
  std::string err;  // the newest part of standard error
  core::ExitStatus status;
  bool out_trimmed = false;  // the oldest standard output was dropped to stay under the cap
};

struct RunLimits {
  std::size_t stdout_cap = STDOUT_CAP;
  std::chrono::milliseconds exit_drain = EXIT_DRAIN;
  // When set, standard output keeps only the lines that carry this marker (the child's answer
  // line, all that the child protocol's callers read); progress values still reach the
  // observer. Empty: every line is kept.
  std::string answer_marker;
};

using Observer = std::function<void(const core::Json&)>;
using SpawnCallback = std::function<void(pid_t)>;

// The core run: progress values to the observer, nothing before or after.
core::Result<RunOutput> piped_observed(core::Command cmd, std::string_view stage, const Observer& observer,
                                       const SpawnCallback& on_spawn, const RunLimits& limits = {});
// The core run framed by a "start" value before and a "done" or "failed" value after.
core::Result<RunOutput> run_with_observed(core::Command cmd, std::string_view stage, const Observer& observer,
                                          const SpawnCallback& on_spawn, const RunLimits& limits = {});
// run_with_observed with every value sent to all pages as "native-progress". Callers that read
// only the child's answer pass its marker in `limits.answer_marker`.
core::Result<RunOutput> run(platform::Webshell& shell, core::Command cmd, std::string_view stage,
                            const RunLimits& limits = {});
// For callers that want standard output as text: the output (whatever the exit status when it
// is not empty), or "{tool} spawn failed: ..." / "{tool} exited {status} (stderr: ...)".
core::Result<std::string> run_piped(core::Command cmd, std::string_view tool, const Observer& observer);

// The progress value of one line of standard output, or nothing.
std::optional<core::Json> marker_in(std::string_view line, std::string_view stage);
// The last n lines of the bytes, newest first, joined with " | ".
std::string tail(std::string_view bytes, std::size_t n);
// Lines of text as the child protocol splits them: at line feeds, a carriage return before the
// feed dropped, no empty last line after a final feed.
std::vector<std::string_view> protocol_lines(std::string_view text);

}  // namespace marlow::native_events
