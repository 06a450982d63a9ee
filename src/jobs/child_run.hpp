// How an editing job runs a child program: the job runtime (tools, sidecar folder, the
// children's environment, the progress emitter), one watched run of the child runner (a process
// group of its own) under the job's deadline and cancel flag with its progress lines published
// through a short whitelist, the ending of a job whose run was stopped, the answer line, and a
// short probe under a time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/child.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "jobs/editor_multicam.hpp"
#include "jobs/job_table.hpp"

namespace marlow::platform {
class Webshell;
}

namespace marlow::editor_multicam {

// Standard output kept for the answer: lines arriving once this much is held are dropped.
inline constexpr std::size_t CHILD_STDOUT_CAP = 32u << 20;
// Standard error: all of it while it fits the cap, past it exactly the newest KEEP bytes.
inline constexpr std::size_t CHILD_STDERR_CAP = 65536;
inline constexpr std::size_t CHILD_STDERR_KEEP = 32768;
// A line that runs this long without a line feed is handed on cut here; the rest of it, up to
// its line feed, is dropped.
inline constexpr std::size_t CHILD_LINE_CAP = 1u << 20;
inline constexpr std::chrono::milliseconds WATCH_STEP{50};
inline constexpr std::chrono::milliseconds KILL_AFTER_TERM{4000};
// How long output is still read after the child ended (a grandchild elsewhere may hold a pipe).
inline constexpr std::chrono::milliseconds READ_AFTER_EXIT{2000};

using Emitter = std::function<void(const core::Json&)>;

struct Runtime {
  std::string node, ffmpeg, ffprobe;
  fs::path sidecar_dir;
  fs::path data_dir;
  std::vector<std::pair<std::string, std::string>> env;  // in order; TMPDIR comes per run
  Emitter emit;                                          // "native-progress" to every page; may be empty
};

// The runtime of one job command: "save_failed" when there is no cache folder.
core::Result<Runtime, Refusal> runtime_for(platform::Webshell& shell, const fs::path& data_dir);

// A child that ended by itself.
struct Ran {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<int> exit_code;
};
struct Cancelled {};
struct TimedOut {};
struct CouldNotStart {
  std::string error;
};
using RunOutcome = std::variant<Ran, Cancelled, TimedOut, CouldNotStart>;

struct ChildSpec {
  std::string program;
  std::vector<std::string> args;
  fs::path tmp_dir;
  std::string job_id;
  std::string step;
  std::string stage;  // "multicam" or "paper-edit"
};

// Blocks the job's thread for the child's life. TERM to the group at the deadline or on cancel
// (a passed deadline wins), KILL 4 s later; the group is killed once more when the child has
// ended, before its leader is reaped.
RunOutcome run_child_as(const Runtime& rt, const ChildSpec& spec, const JobCtl& ctl,
                        std::chrono::steady_clock::time_point deadline);

// The progress object of one progress value: the whitelisted keys, then stage, job id and step.
core::Json progress_object(const core::Json& value, std::string_view stage, std::string_view job_id,
                           std::string_view step);

// Nothing when the run ended by itself; otherwise the job's end state and result.
std::optional<std::pair<std::string, core::Json>> stopped(const RunOutcome& outcome);

// The last line holding the marker whose rest, trimmed, begins with "{" and parses whole.
std::optional<core::Json> last_marked(std::string_view stdout_text, std::string_view marker);

// A short probe: standard input from /dev/null, standard error discarded, standard output
// collected (at most max_bytes; past it the probe is stopped and "too much output" answered),
// killed at the time limit ("timed out"); "spawn: ..." when it cannot start. The exit status is
// not looked at.
core::Result<std::string> output_within(core::Command cmd, std::chrono::seconds limit, std::size_t max_bytes);

}  // namespace marlow::editor_multicam
