/*
 * Keeps the in-memory table of running and ended jobs and answers start, progress, cancel and
 * status requests from it, falling back to disk for jobs the table does not hold. A job enters
 * through begin_job or begin_upload, which hand its thread a Controls object shared with the row;
 * the thread reports through set_progress and closes the row with finish, which wakes waiting
 * status calls. Rows are read and changed under one mutex. The job's folder outlives the table:
 * job.json gives the end of a job from an earlier run, and a folder without a usable record reads
 * as an interrupted job. At quit, the shared Controls let running jobs be cancelled and their
 * child process groups signalled.
 */
#include "jobs/job_table.hpp"

#include <condition_variable>
#include <csignal>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "account/crash_reports.hpp"
#include "cache/cache.hpp"
#include "core/child.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/json_record.hpp"
#include "jobs/registry.hpp"

namespace marlow::editor_multicam {
namespace {

using core::Json;

// lock guards rows, and ended is signalled by finish. The transparent comparator lets rows be
// searched by string_view without building a string.
struct Table {
  std::mutex lock;
  std::condition_variable ended;
  std::map<std::string, JobRow, std::less<>> rows;
};

// Made on first use, never dropped: job threads may outlive every other static.
Table& table() {
  static Table* t = new Table;
  return *t;
}

// Raised before stop_all_on_quit takes the table lock and read by begin_job while holding it. A
// job starting at that moment is therefore either already in the rows being cancelled or refused.
std::atomic<bool> QUITTING{false};

// Gives the start of a busy refusal: "paper_cut" ends up as "a paper edit cut is already running
// on this computer".
std::string busy_text(std::string_view kind) {
  if (kind == "cut") return "a multi-camera cut";
  if (kind == "sync") return "a multi-camera sync";
  if (kind == "units") return "a paper edit reading its clips";
  if (kind == "paper_cut") return "a paper edit cut";
  if (kind == "paper_join") return "a join of clips";
  return "another cut";
}

// Reads a live row, so the caller must hold the table lock. The result is null until finish has
// stored one.
Json answer_from(std::string_view job_id, const JobRow& row) {
  return Json{{"job_id", std::string(job_id)},
              {"kind", row.kind},
              {"progress", row.progress},
              {"result", row.result.value_or(Json(nullptr))},
              {"state", row.state}};
}

// job.json as status answers from it: the id must be text, the rest is told as written (null when
// absent).
struct StoredJob {
  std::string job_id;
  Json kind, result, state;
};

std::optional<StoredJob> stored_job(const Json& record) {
  namespace rec = core::record;
  static const rec::Field<StoredJob> FIELDS[] = {
      rec::field("job_id", &StoredJob::job_id, rec::text, true),
      rec::field("kind", &StoredJob::kind, rec::as_written),
      rec::field("result", &StoredJob::result, rec::as_written),
      rec::field("state", &StoredJob::state, rec::as_written),
  };
  StoredJob job;
  // Only job_id is required, so a record without a state still counts and answers null for it.
  if (!record.is_object() || !rec::read(record, FIELDS, job, rec::Shape{.what = "a job record"})) return std::nullopt;
  return job;
}

// The job's folder opened from the data folder without crossing a link.
cache::DirFd open_job_dir(const fs::path& data_dir, std::string_view project_id, std::string_view job_id) {
  cache::DirFd data = cache::open_dir(data_dir);
  if (!data) return cache::DirFd{};
  return cache::open_dir_below(data.get(), multicam_rel(project_id) / "jobs" / std::string(job_id));
}

}  // namespace

// An empty answer means the id is accepted. The check is by ASCII range, so it does not depend on
// the locale; an empty id or one of 65 characters is refused.
std::optional<Refusal> check_project(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 64;
  for (char c : id)
    ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
  if (ok) return std::nullopt;
  return refuse("bad_id", "project_id", "project_id is not 1 to 64 of A-Z, a-z, 0-9, - and _");
}

std::pair<std::string, Json> failed(std::string_view code, std::string_view sentence) {
  return {"failed", Json{{"code", std::string(code)}, {"ok", false}, {"sentence", std::string(sentence)}}};
}

// The folder is named by the hash of the id, not the id itself. The path stays relative so that
// open_job_dir can walk it from an open data folder.
fs::path multicam_rel(std::string_view project_id) {
  return fs::path("projects") / core::id_hash(project_id) / "multicam";
}

fs::path multicam_dir(const fs::path& data_dir, std::string_view project_id) {
  return data_dir / multicam_rel(project_id);
}

core::Result<fs::path, Refusal> allowed_data_dir(const core::Caller& caller) {
  const core::GateTexts texts{"not_main_window", "save_failed"};
  auto dir = crash_reports::gate(caller, texts);
  if (dir) return *dir;
  // The gate reports failure as one of the two texts handed to it, so comparing with the first
  // tells a refused caller from an unavailable folder.
  if (dir.error() == texts.refused) return core::Err{refuse("not_main_window", std::nullopt, core::NOT_MAIN_WINDOW)};
  return core::Err{refuse("save_failed", std::nullopt, "this computer's app folder is not available")};
}

// The search for a running job and the insertion share one hold of the lock; released in between,
// two starts could both find the table free.
core::Result<std::pair<std::string, JobCtl>, Refusal> begin_job(std::string_view project_id, std::string_view kind) {
  std::string id = new_id();
  auto ctl = std::make_shared<Controls>();
  Table& t = table();
  std::lock_guard lock(t.lock);
  for (const auto& [other_id, row] : t.rows) {
    // Uploads do not count against the heavy job, and ended rows stay in the table without
    // blocking anything.
    if (row.state != STATE_RUNNING || row.kind == KIND_UPLOAD) continue;
    Refusal r = refuse("busy", std::nullopt, busy_text(row.kind) + " is already running on this computer");
    // The id of the running job is told only to its own project; other projects learn just its
    // kind.
    if (row.project_id == project_id) r.job_id = other_id;
    return core::Err{std::move(r)};
  }
  if (QUITTING.load()) return core::Err{refuse("busy", std::nullopt, "Marlow is quitting")};
  // id and ctl are copied into the row here because both are moved into the answer afterwards. Row
  // and job thread then share the same Controls.
  t.rows.emplace(
      id, JobRow{std::string(project_id), std::string(kind), std::string(STATE_RUNNING), nullptr, std::nullopt, ctl});
  return std::pair{std::move(id), std::move(ctl)};
}

// Uploads have a slot of their own: one at a time across all projects, whether or not a cut is
// running.
core::Result<std::pair<std::string, JobCtl>, Refusal> begin_upload(std::string_view project_id) {
  std::string id = new_id();
  auto ctl = std::make_shared<Controls>();
  Table& t = table();
  std::lock_guard lock(t.lock);
  for (const auto& kv : t.rows)
    if (kv.second.state == STATE_RUNNING && kv.second.kind == KIND_UPLOAD)
      return core::Err{refuse("busy", std::nullopt, "an upload is already running on this computer")};
  t.rows.emplace(id, JobRow{std::string(project_id), std::string(KIND_UPLOAD), std::string(STATE_RUNNING), nullptr,
                            std::nullopt, ctl});
  return std::pair{std::move(id), std::move(ctl)};
}

void set_progress(std::string_view job_id, const Json& progress) {
  Table& t = table();
  std::lock_guard lock(t.lock);
  if (auto it = t.rows.find(job_id); it != t.rows.end()) it->second.progress = progress;
}

// The state and result change together under the lock, so a status call never sees an end without
// its result. All waiters are woken because each may be waiting for a different job.
void finish(std::string_view job_id, std::string_view state, Json result) {
  Table& t = table();
  {
    std::lock_guard lock(t.lock);
    if (auto it = t.rows.find(job_id); it != t.rows.end()) {
      it->second.state = std::string(state);
      it->second.result = std::move(result);
    }
  }
  t.ended.notify_all();
}

// Cancelling raises a flag and returns at once. The row stays running until the job's thread calls
// finish, so "cancelling" appears in this answer and is never stored. A job that has already ended
// answers with its end state.
core::Result<Json, Refusal> cancel_job(std::string_view project_id, std::string_view job_id) {
  if (auto r = check_project(project_id)) return core::Err{*r};
  Table& t = table();
  std::lock_guard lock(t.lock);
  auto it = t.rows.find(job_id);
  if (it == t.rows.end() || it->second.project_id != project_id)
    return core::Err{refuse("no_job", "job_id", "job_id is not a running job of this project")};
  if (it->second.state == STATE_RUNNING) {
    it->second.ctl->cancel.store(true);
    return Json{{"job_id", std::string(job_id)}, {"ok", true}, {"state", "cancelling"}};
  }
  return Json{{"job_id", std::string(job_id)}, {"ok", true}, {"state", it->second.state}};
}

namespace {

// The answer of a job that never ended. A job registers what it made before it writes its record,
// so an end in between leaves registered files in the job's folder: those are kept and named.
Json interrupted_result(const fs::path& data_dir, std::string_view project_id, std::string_view job_id) {
  Json kept = Json::array();
  std::vector<std::string> names;
  if (auto entries = read_registry(data_dir, project_id)) {
    for (const Entry& e : *entries) {
      // Skips entries of other jobs, picked sources, and files that are no longer on disk.
      if (!e.job_id || *e.job_id != job_id || e.kind == "source" || !stat(e.path)) continue;
      kept.push_back(Json{{"kind", e.kind}, {"name", e.name}, {"token", e.token}});
      names.push_back(e.name);
    }
  }
  std::string sentence = INTERRUPTED_SENTENCE;
  if (!names.empty()) {
    std::string listed = names.front();
    // The last name is joined with "and", the others with commas: for three names, i = 1 adds ",
    // b" and i = 2 adds " and c", giving "a, b and c".
    for (std::size_t i = 1; i < names.size(); ++i) listed += (i + 1 == names.size() ? " and " : ", ") + names[i];
    sentence = fmt::format(fmt::runtime(INTERRUPTED_KEPT_SENTENCE), listed);
  }
  Json result{{"code", "interrupted"}, {"job_id", std::string(job_id)}, {"ok", false}, {"sentence", sentence}};
  if (!kept.empty()) result["kept"] = std::move(kept);
  return result;
}

}  // namespace

// Looks in three places in order: the table, then job.json, then the bare folder. The wait applies
// to a running row in the table; answers from disk come at once.
core::Result<Json, Refusal> status_of(const fs::path& data_dir, std::string_view project_id, std::string_view job_id,
                                      std::chrono::milliseconds wait) {
  if (auto r = check_project(project_id)) return core::Err{*r};
  if (!valid_token(job_id))
    return core::Err{refuse("bad_token", "job_id", "job_id is not a job this computer started")};
  wait = std::clamp(wait, std::chrono::milliseconds{0}, MAX_STATUS_WAIT);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  {
    Table& t = table();
    std::unique_lock lock(t.lock);
    for (;;) {
      auto it = t.rows.find(job_id);
      // The row is looked up again after each wake, since the lock was released during the wait. A
      // row of another project is treated as absent.
      if (it == t.rows.end() || it->second.project_id != project_id) break;
      if (it->second.state != STATE_RUNNING || std::chrono::steady_clock::now() >= deadline)
        return answer_from(job_id, it->second);
      // Any job's end wakes this wait, and it may also wake without cause, so the loop checks
      // state and deadline again. At the deadline a job still running is answered as running, with
      // its latest progress.
      t.ended.wait_until(lock, deadline);
    }
  }
  if (auto record = read_job_record(data_dir, project_id, job_id)) {
    auto job = stored_job(*record);
    // A record naming a different job is not believed; the answer then falls through to the
    // interrupted case below.
    if (job && job->job_id == job_id)
      return Json{{"job_id", std::string(job_id)},
                  {"kind", std::move(job->kind)},
                  {"progress", nullptr},
                  {"result", std::move(job->result)},
                  {"state", std::move(job->state)}};
  }
  if (open_job_dir(data_dir, project_id, job_id))
    return Json{{"job_id", std::string(job_id)},
                {"kind", nullptr},
                {"progress", nullptr},
                {"result", interrupted_result(data_dir, project_id, job_id)},
                {"state", "interrupted"}};
  return core::Err{refuse("no_job", "job_id", "job_id is not a job of this project")};
}

// Ended jobs are listed too, in order of id rather than of start.
std::vector<JobLine> jobs_of(std::string_view project_id) {
  std::vector<JobLine> out;
  Table& t = table();
  std::lock_guard lock(t.lock);
  for (const auto& [id, row] : t.rows)
    if (row.project_id == project_id) out.push_back(JobLine{id, row.kind, row.state});
  return out;
}

std::vector<std::string> running_ids() {
  std::vector<std::string> out;
  Table& t = table();
  std::lock_guard lock(t.lock);
  for (const auto& [id, row] : t.rows)
    if (row.state == STATE_RUNNING) out.push_back(id);
  return out;
}

// The folder is opened, never created, so a job whose folder was removed gets an error instead of
// a new folder.
core::Status write_job_record(const fs::path& data_dir, std::string_view project_id, std::string_view job_id,
                              std::string_view kind, std::string_view state, const Json& result) {
  cache::DirFd dir = open_job_dir(data_dir, project_id, job_id);
  if (!dir) return core::err("the job's folder is gone");
  const Json record{{"job_id", std::string(job_id)},
                    {"kind", std::string(kind)},
                    {"result", result},
                    {"schema", 1},
                    {"state", std::string(state)}};
  return cache::atomic_write_at(dir.get(), multicam_dir(data_dir, project_id) / "jobs" / std::string(job_id),
                                "job.json", core::dump_compact(record));
}

std::optional<Json> read_job_record(const fs::path& data_dir, std::string_view project_id, std::string_view job_id) {
  cache::DirFd dir = open_job_dir(data_dir, project_id, job_id);
  if (!dir) return std::nullopt;
  auto text = core::read_regular_file_at(dir.get(), "job.json", MAX_JOB_RECORD_BYTES);
  if (!text) return std::nullopt;
  // A key written twice, at any depth, makes the record none of ours: which was meant is a guess.
  auto doc = core::record::parse(*text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// The group is checked and signalled under one hold of the slot lock. False means that no group
// was there or the signal did not go out.
bool signal_slot(Controls& ctl, int sig) {
  std::lock_guard lock(ctl.slot_lock);
  return ctl.group && core::signal_group(*ctl.group, sig);
}

// Cancel flags go up first, then SIGTERM, then SIGKILL after the grace period. The table lock is
// released before signalling and sleeping, so job threads can still call finish meanwhile.
void stop_all_on_quit() {
  QUITTING.store(true);
  std::vector<JobCtl> running;
  {
    Table& t = table();
    std::lock_guard lock(t.lock);
    for (auto& [id, row] : t.rows) {
      if (row.state != STATE_RUNNING) continue;
      row.ctl->cancel.store(true);
      // The copied shared pointer keeps the Controls alive once the table lock is released.
      running.push_back(row.ctl);
    }
  }
  std::vector<JobCtl> signalled;
  for (auto& ctl : running)
    if (signal_slot(*ctl, SIGTERM)) signalled.push_back(ctl);
  // With no child group signalled there is nothing to wait for, and quitting skips the grace
  // period.
  if (signalled.empty()) return;
  std::this_thread::sleep_for(QUIT_GRACE);
  // Each slot is read afresh: a group that ended meanwhile has been emptied from its slot.
  for (auto& ctl : signalled) signal_slot(*ctl, SIGKILL);
}

bool quitting() { return QUITTING.load(); }

core::Result<Json, Refusal> editor_multicam_status(const core::Caller& caller, const std::string& project_id,
                                                   const std::string& job_id, std::optional<std::uint64_t> wait_ms) {
  auto data = allowed_data_dir(caller);
  if (!data) return core::Err{data.error()};
  // Capped while still unsigned, because a huge value from the page could turn negative as
  // milliseconds. A missing wait_ms becomes 0, which answers immediately.
  const std::uint64_t ms = std::min<std::uint64_t>(wait_ms.value_or(0), MAX_STATUS_WAIT.count());
  return status_of(*data, project_id, job_id, std::chrono::milliseconds{ms});
}

core::Result<Json, Refusal> editor_multicam_cancel(const core::Caller& caller, const std::string& project_id,
                                                   const std::string& job_id) {
  auto data = allowed_data_dir(caller);
  if (!data) return core::Err{data.error()};
  return cancel_job(project_id, job_id);
}

}  // namespace marlow::editor_multicam
