// The editing jobs' process-wide table: one heavy job at a time on this machine (uploads aside),
// each job's row with its progress and result, the controls a job shares with its child runs
// (the cancel flag and the process-group slot), the record a finished job leaves in its folder,
// the status long poll and the cancel command, and the stop at quit.
//
// Lock order: the table lock may be held while a slot lock is taken, never the reverse. A
// process group is only signalled under its slot lock, and the child run empties the slot
// before it reaps the group's leader, so a signal never reaches a reused group id.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "core/caller.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "jobs/editor_multicam.hpp"

namespace marlow::editor_multicam {

namespace fs = std::filesystem;

inline constexpr std::string_view KIND_UPLOAD = "upload";
inline constexpr std::string_view STATE_RUNNING = "running";
// The longest a status call waits for its job to end.
inline constexpr std::chrono::milliseconds MAX_STATUS_WAIT{30000};
// Between the TERM and the KILL the stop at quit sends to the running groups.
inline constexpr std::chrono::milliseconds QUIT_GRACE{1500};
// The largest job record read back.
inline constexpr std::size_t MAX_JOB_RECORD_BYTES = 16u << 20;
inline constexpr const char* INTERRUPTED_SENTENCE = "The cut was stopped when Marlow quit. Nothing from it was kept.";
// The same end when the job had already registered files it made, which stay: their names.
inline constexpr const char* INTERRUPTED_KEPT_SENTENCE =
    "The cut was stopped when Marlow quit. What it had made by then was kept: {}.";

// Shared by a job's row, its thread and its child runs.
struct Controls {
  std::atomic<bool> cancel{false};  // set once (cancel command, quit), never cleared
  std::mutex slot_lock;
  std::optional<pid_t> group;  // the group of the child that runs now; only while its leader is unreaped
};
using JobCtl = std::shared_ptr<Controls>;

struct JobRow {
  std::string project_id;
  std::string kind;
  std::string state;
  core::Json progress;  // null until the first report
  std::optional<core::Json> result;
  JobCtl ctl;
};

// The project id rule: 1 to 64 bytes of A-Z, a-z, 0-9, "-" and "_"; the "bad_id" refusal.
std::optional<Refusal> check_project(std::string_view project_id);
// ("failed", {"code", "ok": false, "sentence"}).
std::pair<std::string, core::Json> failed(std::string_view code, std::string_view sentence);
// <data>/projects/<id_hash(project)>/multicam; nothing is created.
fs::path multicam_dir(const fs::path& data_dir, std::string_view project_id);
// The same relative to the data folder.
fs::path multicam_rel(std::string_view project_id);

// The gate of every job command: the main window on this build's own origin, then the
// application data folder ("not_main_window" / "save_failed").
core::Result<fs::path, Refusal> allowed_data_dir(const core::Caller& caller);

// A new row in state "running", or the "busy" refusal naming the running heavy job's kind (and
// its id when it is the same project's). Refused once the program is quitting.
core::Result<std::pair<std::string, JobCtl>, Refusal> begin_job(std::string_view project_id, std::string_view kind);
// An upload's row, never counted as a heavy job; "busy" while another upload of any project runs
// (the test and the insertion under one hold of the table lock).
core::Result<std::pair<std::string, JobCtl>, Refusal> begin_upload(std::string_view project_id);
void set_progress(std::string_view job_id, const core::Json& progress);
// Stores the end state and result; the only thing that wakes status waiters.
void finish(std::string_view job_id, std::string_view state, core::Json result);

core::Result<core::Json, Refusal> cancel_job(std::string_view project_id, std::string_view job_id);
// The status answers from memory (a row), from the job's record, or, for a job folder without a
// record (the program ended while the job ran), "interrupted": with the files the job had made
// and registered before that end ("kept": token, kind and name of each, still on disk), named in
// its sentence, or with the sentence that nothing was kept.
core::Result<core::Json, Refusal> status_of(const fs::path& data_dir, std::string_view project_id,
                                            std::string_view job_id, std::chrono::milliseconds wait);

// (job id, kind, state) of every row of the project, in no promised order.
struct JobLine {
  std::string job_id, kind, state;
};
std::vector<JobLine> jobs_of(std::string_view project_id);
// The ids of every running row, of any project and kind.
std::vector<std::string> running_ids();

// Writes job.json {"job_id","kind","result","schema":1,"state"} into the job's folder, only when
// that folder is there (reached from the data folder without crossing a link).
core::Status write_job_record(const fs::path& data_dir, std::string_view project_id, std::string_view job_id,
                              std::string_view kind, std::string_view state, const core::Json& result);
// The parsed job.json of a job folder, or nothing (missing, not a regular file, too large, not
// JSON, a key written twice, a link on the way).
std::optional<core::Json> read_job_record(const fs::path& data_dir, std::string_view project_id,
                                          std::string_view job_id);

// Sets every running row's cancel flag, TERMs their groups, and KILLs those still there
// QUIT_GRACE later (no wait when none ran). Afterwards no child run starts a program.
void stop_all_on_quit();
bool quitting();

// Signals the group while the controls' slot holds it (under the slot lock). True when sent.
bool signal_slot(Controls& ctl, int sig);

// The commands.
core::Result<core::Json, Refusal> editor_multicam_status(const core::Caller& caller, const std::string& project_id,
                                                         const std::string& job_id,
                                                         std::optional<std::uint64_t> wait_ms);
core::Result<core::Json, Refusal> editor_multicam_cancel(const core::Caller& caller, const std::string& project_id,
                                                         const std::string& job_id);

}  // namespace marlow::editor_multicam
