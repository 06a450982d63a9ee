// Paper edits on the editing-job machinery: the units job reads a project's picked clips into a
// table of moments (facts by pile_facts.mjs, shot descriptions on this machine through the
// analysis spine, units and their summary by paper_edit.mjs), the paper cut assembles a cut from a
// paper edit written against that table, and the join lays picked clips whole one after another.
// Both cuts end alike: the cut document is pointed back at the picked files, rendered by
// render_program.mjs and registered as a finished cut (paper_render). Every job is a row of the
// editing jobs' table (one heavy job at a time), runs on a thread of its own inside one run frame
// (start event, pruning, a private job folder with its tmp, one deadline, the end record, the end
// event) and leaves only job.json behind when it does not finish. Refusals speak with the
// "paper edit: " beginning; paths never reach the page (clips are "C1", "C2", ...).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/caller.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "jobs/child_run.hpp"
#include "jobs/cut_plan.hpp"
#include "jobs/editor_multicam.hpp"
#include "jobs/job_table.hpp"
#include "jobs/paper_units.hpp"
#include "jobs/registry.hpp"

namespace marlow::platform {
class Webshell;
}

namespace marlow::editor_paper_edit {

namespace fs = std::filesystem;
using editor_multicam::Entry;
using editor_multicam::JobCtl;
using editor_multicam::KnownFile;
using editor_multicam::Refusal;
using editor_multicam::Runtime;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view PREFIX = "paper edit: ";
inline constexpr std::size_t MAX_CLIPS = 24;
inline constexpr std::size_t MAX_PAPER_BYTES = 262'144;
inline constexpr const char* PREPARE_FAILED = "The paper edit could not be prepared on this computer.";
// Documents of a job folder read back: bounded, regular files only.
inline constexpr std::size_t MAX_DOC_BYTES = 64u << 20;

// An end state and its result object.
using Ended = std::pair<std::string, core::Json>;

// ---- refusals and small helpers ----

Refusal refuse(std::string code, std::optional<std::string> field, std::string_view sentence);
Ended failed(std::string_view code, std::string_view sentence);
// A leading "multicam: " (exactly, once) becomes "paper edit: "; anything else is left alone.
Refusal ours(Refusal refusal);
// Nothing when the child ran to its end; else the paper edit's words for the stop.
std::optional<Ended> stopped(const editor_multicam::RunOutcome& outcome);
std::optional<std::string> env_of(const std::vector<std::pair<std::string, std::string>>& env, std::string_view name);
std::string s(std::string_view bytes);
// A message from a child for the page: scrubbed, every "." at its end removed.
std::string reason_text(std::string_view text, const std::vector<KnownFile>& known);

// A document of a job folder written whole, only while that folder is there (a folder removed
// while the job runs is never made again, and never through a link).
bool job_write(const fs::path& path, std::string_view bytes);

// ---- plans ----

using FileCheck = std::function<std::optional<std::pair<std::uint64_t, std::uint64_t>>(const fs::path&)>;

struct UnitsPlan {
  std::string project_id;
  std::vector<Entry> clips;
  std::optional<Sight> sight;
  core::Json describer = core::Json::object();
  std::uint64_t total_ms = 0;
  std::chrono::milliseconds time_limit{0};
  // The analysis spine; the real one unless a test hands another.
  SpineCall spine;
};

struct CutPlan {
  std::string project_id;
  fs::path units_dir;
  std::vector<Entry> clips;
  core::Json paper;
  editor_multicam::Canvas canvas;
  std::uint64_t total_ms = 0;
  std::chrono::milliseconds time_limit{0};
};

struct JoinPlan {
  std::string project_id;
  std::vector<Entry> clips;
  editor_multicam::Canvas canvas;
  std::uint64_t total_ms = 0;
  std::chrono::milliseconds time_limit{0};
};

core::Result<Entry, Refusal> check_clip(const std::vector<Entry>& entries, std::string_view token,
                                        std::string_view field, const FileCheck& file_check);
core::Result<UnitsPlan, Refusal> plan_units(const std::vector<Entry>& entries, std::string_view project_id,
                                            const std::vector<std::string>& tokens, const FileCheck& file_check);
core::Result<CutPlan, Refusal> plan_cut(const fs::path& data_dir, const std::vector<Entry>& entries,
                                        std::string_view project_id, std::string_view units_job,
                                        const core::Json& paper, const FileCheck& file_check);
core::Result<JoinPlan, Refusal> plan_join(const std::vector<Entry>& entries, std::string_view project_id,
                                          const std::vector<std::string>& tokens, const FileCheck& file_check);

// The sum of the clips' facts "duration_ms", saturating; values that are not unsigned integers add 0.
std::uint64_t total_length(const std::vector<Entry>& clips);
// Ten times the length plus 600 s, at most 21,600 s.
std::chrono::milliseconds units_time_limit(std::uint64_t total_ms);
// Twice the length plus 1,800 s, at most 21,600 s (the paper cut and the join).
std::chrono::milliseconds cut_time_limit(std::uint64_t total_ms);

// Scrub pairs: the job folder, the links folder, then each clip's link and picked file.
std::vector<KnownFile> known_paths(const fs::path& data_dir, std::string_view project_id, const fs::path& job_dir,
                                   const std::vector<Entry>& clips);
std::vector<std::string> build_args(const fs::path& sidecar_dir, const fs::path& job_dir);

// ---- the run frame ----

// A job's steps under the frame's deadline: the answer of a finished job, or how it ended.
using StepsAnswer = std::variant<core::Json, Ended>;
using Steps = std::function<StepsAnswer(const editor_multicam::JobPaths& paths, Clock::time_point deadline)>;

// "join" for "paper_join", "units" for "units", "cut" otherwise.
std::string_view family_word(std::string_view kind);
Ended run_job(const Runtime& rt, std::string_view project_id, std::string_view kind, std::string_view job_id,
              const JobCtl& ctl, std::chrono::milliseconds time_limit, const Steps& steps);

// The steps of each kind.
StepsAnswer units_steps(const Runtime& rt, const UnitsPlan& plan, std::string_view job_id, const JobCtl& ctl,
                        const editor_multicam::JobPaths& paths, Clock::time_point deadline);
StepsAnswer cut_steps(const Runtime& rt, const CutPlan& plan, std::string_view job_id, const JobCtl& ctl,
                      const editor_multicam::JobPaths& paths, Clock::time_point deadline);
StepsAnswer join_steps(const Runtime& rt, const JoinPlan& plan, std::string_view job_id, const JobCtl& ctl,
                       const editor_multicam::JobPaths& paths, Clock::time_point deadline);

// Starts a job's thread; false when no thread could be started.
using Spawn = std::function<bool(std::function<void()>)>;

// Register the job, start its thread, answer its id. A thread that cannot start ends the row
// "failed" ("engine_failed") and refuses. An empty spawn starts a detached thread.
core::Result<std::string, Refusal> start_units(const Runtime& rt, UnitsPlan plan, const Spawn& spawn = {});
core::Result<std::string, Refusal> start_cut(const Runtime& rt, CutPlan plan, const Spawn& spawn = {});
core::Result<std::string, Refusal> start_join(const Runtime& rt, JoinPlan plan, const Spawn& spawn = {});

// ---- the commands ----

core::Result<core::Json, Refusal> editor_paper_edit_units(platform::Webshell& shell, const core::Caller& caller,
                                                          const std::string& project_id,
                                                          const std::vector<std::string>& clips);
core::Result<core::Json, Refusal> editor_paper_edit_cut(platform::Webshell& shell, const core::Caller& caller,
                                                        const std::string& project_id, const std::string& units_job,
                                                        const core::Json& paper);
core::Result<core::Json, Refusal> editor_paper_edit_join(platform::Webshell& shell, const core::Caller& caller,
                                                         const std::string& project_id,
                                                         const std::vector<std::string>& clips);

}  // namespace marlow::editor_paper_edit
