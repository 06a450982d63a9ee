/*
 * Checks a registered cut against the upload rules, then sends it with one HTTP PUT while the
 * caller already holds a job id. Control runs from the command through upload_cut, plan_upload and
 * start_upload on the calling thread, then through run_upload and transfer on a spawned one. The
 * two sides meet in the job's row and its shared controls: the thread writes progress and the end
 * state there and reads the cancel flag. Whatever happens after the row is made must end in
 * finish, since a row still running refuses the next upload. The file is checked twice, by path
 * when planned and by descriptor when opened, because it can change in between.
 */
#include "jobs/multicam_upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "core/file_body.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "jobs/job_table.hpp"
#include "platform/webshell.hpp"
#include "runtime/native_events.hpp"

namespace marlow::editor_multicam {
namespace {

using core::Json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view LOG_TARGET = "marlow::editor_multicam";

// How an upload ended. The code and sentence go into the job's result unless the upload is done.
struct Outcome {
  // One of "done", "failed" or "cancelled"; it serves both as the row's end state and as the phase
  // of the last event.
  std::string state;
  std::string code;      // empty when done
  std::string sentence;  // without the prefix
};

const Outcome CANCELLED{"cancelled", "cancelled", "the upload was stopped"};

// Used twice when no thread could be had: in the row's result, with the prefix, and in the refusal
// the caller gets.
constexpr std::string_view UPLOAD_NOT_STARTED = "the upload could not be started; try again in a moment";

// What the upload thread works from, held by value because start_upload has returned, and its
// reference arguments may be gone, while the bytes are still being sent.
struct Task {
  std::string job_id;
  Entry plan;
  core::Url link;
  // Copied from the entry's facts into the result of a finished upload; null when the facts lack
  // it.
  Json duration_ms;
  // The same controls the job's row holds, so a cancel set through the table is seen here.
  JobCtl ctl;
  Emitter send;
  UploadTimes times;
};

void emit(const Emitter& send, const Json& event) {
  if (!send) return;
  try {
    send(event);
  } catch (...) {
    // A page that cannot hear the event changes nothing about the upload.
  }
}

// An open descriptor shared by the task and the body it feeds.
struct Fd {
  // Below zero means nothing is open, so the destructor leaves it alone.
  int fd = -1;
  Fd() = default;
  // Copying is barred because two owners would close the same descriptor number twice, and the
  // second close could hit a file opened meanwhile.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The cut as it was planned, or why not: a file put in its place after the plan is never sent.
std::variant<std::shared_ptr<Fd>, Outcome> open_cut(const Entry& plan) {
  // O_NONBLOCK: a FIFO put where the cut was must not hold the open; it is refused below.
  auto file = std::make_shared<Fd>();
  file->fd = ::open(plan.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // The checks use the open descriptor, not the path, so the file that is checked is the very one
  // that gets sent, even if the path is replaced afterwards.
  struct stat st {};
  if (file->fd < 0 || ::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode))
    return Outcome{"failed", "file_missing", "the cut could not be opened on this computer"};
  // Whole milliseconds, cut off rather than rounded, to compare with the planned time: 1700000000
  // s and 123456789 ns give 1700000000123. Times before 1970 count as 0.
  const std::uint64_t ms = st.st_mtim.tv_sec < 0 ? 0
                                                 : static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                                                       static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
  if (static_cast<std::uint64_t>(st.st_size) != plan.bytes || ms != plan.mtime_ms)
    return Outcome{"failed", "file_changed", "the cut changed on disk since it was made; make it again"};
  ::fcntl(file->fd, F_SETFL, ::fcntl(file->fd, F_GETFL) & ~O_NONBLOCK);
  return file;
}

// Sends the cut and turns each way the request can end into an Outcome. It blocks until the
// storage answers, the time runs out or the cancel flag is set.
Outcome transfer(const Task& t, const std::function<void(const Json&)>& report) {
  const std::uint64_t total = t.plan.bytes;
  auto opened = open_cut(t.plan);
  if (auto* no = std::get_if<Outcome>(&opened)) return *no;
  auto file = std::get<std::shared_ptr<Fd>>(std::move(opened));

  // Counts the bytes handed over by the body; it is shared with the body and read again once the
  // storage has answered.
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  core::HttpRequest req;
  req.method = "PUT";
  req.url = t.link.href();
  req.headers = {{"Content-Type", std::string(UPLOAD_CONTENT_TYPE)}, {"Content-Length", std::to_string(total)}};
  // A redirect is not followed, so a 307, say, ends below as "the storage answered 307" and the
  // cut goes to no address but the checked link.
  req.follow_redirects = false;
  req.connect_timeout = t.times.connect;
  req.total_timeout = t.times.whole.value_or(upload_time_limit(total));
  // The body shares ownership of the descriptor, so the file stays open as long as the body needs
  // it. The cancel pointer aliases the job's controls: it points at the flag but keeps the whole
  // Controls object alive.
  req.body_source = core::file_body(core::FileBody{file->fd, file, total, sent,
                                                   std::shared_ptr<const std::atomic<bool>>(t.ctl, &t.ctl->cancel),
                                                   [&](std::uint64_t pct, std::uint64_t s) {
                                                     report(Json{{"stage", UPLOAD_STAGE},
                                                                 {"job_id", t.job_id},
                                                                 {"phase", "upload"},
                                                                 {"pct", pct},
                                                                 {"sent", s},
                                                                 {"total", total}});
                                                   }});
  // The cancel flag also ends the wait for the storage's answer.
  auto answered = core::HttpStream::open_detailed(req, &t.ctl->cancel);
  // Looked at before the answer, because a cancelled request can also come back as an error and
  // would otherwise be told as a failed connection.
  if (t.ctl->cancel.load()) return CANCELLED;
  if (!answered) {
    const auto& why = answered.error();
    // The error text may quote the full signed link, so it is scrubbed, and the address is logged
    // by origin and path only.
    core::log(LOG_TARGET, core::Level::Warn, "upload {} to {} got no answer: {}", t.job_id,
              core::origin_and_path(req.url), scrub(why.text, {{req.url, "the link"}}));
    if (why.kind == core::HttpFailure::Kind::TimedOut)
      return {"failed", "timeout", "the upload ran past its time limit and was stopped"};
    return {"failed", "upload_failed", "the upload did not reach Fenwick"};
  }
  const int status = answered->head().status;
  if (status == 200 || status == 201) {
    // A success status is not enough: a storage that answers before the whole body has been read
    // would otherwise pass a shortened file off as done.
    if (sent->load() != total) return {"failed", "upload_failed", "the upload ended before the whole cut was sent"};
    return {"done", "", ""};
  }
  if (status == 401 || status == 403)
    return {"failed", "upload_expired", "the upload link was refused or has expired; ask for a new one"};
  return {"failed", "upload_failed", fmt::format("the storage answered {}", status)};
}

// The body of the upload thread: start event, transfer, end event, and finish as the last step.
// The start event does not touch the row, so its progress stays null until the body first reports.
void run_upload(const Task& t) {
  const auto started = Clock::now();
  emit(t.send, Json{{"stage", UPLOAD_STAGE}, {"job_id", t.job_id}, {"phase", "start"}});
  // Each report goes to the row, where the status command reads it, and to the page as an event.
  const auto report = [&t](const Json& progress) {
    set_progress(t.job_id, progress);
    emit(t.send, progress);
  };
  Outcome o;
  // An exception becomes a failed outcome here, so the code below still ends the row; one that
  // escaped would skip finish.
  try {
    o = transfer(t, report);
  } catch (...) {
    o = {"failed", "upload_failed", "the upload did not reach Fenwick"};
  }
  const bool done = o.state == "done";
  Json result{{"ok", done}, {"job_id", t.job_id}};
  if (done) {
    result["bytes"] = t.plan.bytes;
    result["duration_ms"] = t.duration_ms;
    result["content_type"] = UPLOAD_CONTENT_TYPE;
  } else {
    result["code"] = o.code;
    result["sentence"] = fmt::format("{}{}", PREFIX, o.sentence);
  }
  const auto wall =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  emit(t.send,
       Json{{"stage", UPLOAD_STAGE}, {"job_id", t.job_id}, {"phase", o.state}, {"ok", done}, {"wall_ms", wall}});
  core::log(LOG_TARGET, core::Level::Info, "upload {} {} {}", t.job_id, o.state, o.code);
  finish(t.job_id, o.state, std::move(result));
}

// True for a whole number from 0 to max. With a max of 3600000, 3600000 passes, while 3600001, -1,
// 1200.0 and null do not.
bool whole_ms_within(const Json& v, std::uint64_t max) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= max;
  if (v.is_number_integer())
    return v.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(v.get<std::int64_t>()) <= max;
  return false;
}

}  // namespace

core::Result<Entry, Refusal> plan_upload(const std::vector<Entry>& entries, std::string_view token,
                                         std::string_view content_type) {
  auto found = lookup(entries, token, "token");
  if (!found) return core::Err{found.error()};
  const Entry& e = *found;
  if (e.kind != "render" && e.kind != "upload")
    return core::Err{
        refuse("not_the_cut", "token", "only the finished cut uploads; camera and mic files stay on this computer")};
  if (content_type != UPLOAD_CONTENT_TYPE)
    return core::Err{refuse("bad_param", "content_type", "content_type is not video/mp4")};
  // Size and modification time must both equal what the registry recorded; together they stand for
  // "the same file" without reading its content.
  const auto now = stat(e.path);
  if (!now) return core::Err{refuse("file_missing", "token", "the cut is no longer on this computer; make it again")};
  if (now->first != e.bytes || now->second != e.mtime_ms)
    return core::Err{refuse("file_changed", "token", "the cut changed on disk since it was made; make it again")};
  if (e.bytes > UPLOAD_MAX_BYTES)
    return core::Err{refuse("too_big", "token", "the cut is over the editor's 400 MB upload limit")};
  // A missing length becomes null, which fails the check below, so a cut of unknown length is
  // refused as too long rather than let through.
  const Json duration = e.facts.is_object() && e.facts.contains("duration_ms") ? e.facts["duration_ms"] : Json(nullptr);
  if (!whole_ms_within(duration, UPLOAD_MAX_MS))
    return core::Err{refuse("too_long", "token", "the cut is over the editor's 60 minute upload limit")};
  return e;
}

core::Result<std::string, Refusal> start_upload(std::string_view project_id, const core::Url& link, const Entry& plan,
                                                Emitter send, const UploadTimes& times) {
  // The row comes first because it claims the machine's single upload place; from here on each way
  // out has to leave that row finished or in the hands of the thread.
  auto row = begin_upload(project_id);
  if (!row) return core::Err{row.error()};
  Task task{row->first,
            plan,
            link,
            plan.facts.is_object() && plan.facts.contains("duration_ms") ? plan.facts["duration_ms"] : Json(nullptr),
            row->second,
            std::move(send),
            times};
  core::log(LOG_TARGET, core::Level::Info, "upload {} of {} bytes to {}", task.job_id, plan.bytes,
            core::origin_and_path(link.href()));
  // Copied before the task is moved into the thread's function; the failure branch and the return
  // value still need it.
  std::string job_id = task.job_id;
  // The request blocks for as long as the body takes, so the upload waits on a thread of its own,
  // which the quit's stop ends through the job's cancel flag.
  const bool started = core::runtime().spawn_thread("cut-upload", [task = std::move(task)](std::stop_token stop) {
    // Links the thread's stop request to the job's cancel flag, which the transfer watches. If the
    // stop was already requested, the callback runs at once and the upload begins cancelled.
    std::stop_callback cancel(stop, [ctl = task.ctl] { ctl->cancel = true; });
    run_upload(task);
  });
  if (!started) {
    // A row left running would refuse every later upload until the program restarts.
    finish(job_id, "failed",
           Json{{"ok", false},
                {"job_id", job_id},
                {"code", "upload_failed"},
                {"sentence", fmt::format("{}{}", PREFIX, UPLOAD_NOT_STARTED)}});
    return core::Err{refuse("upload_failed", std::nullopt, UPLOAD_NOT_STARTED)};
  }
  return job_id;
}

core::Result<Json, Refusal> upload_cut(const core::Caller& caller, const std::string& project_id,
                                       const std::string& token, const std::string& upload_url,
                                       const std::string& content_type, Emitter send, const UploadTimes& times) {
  // The checks run before start_upload, so a refused request leaves no row behind and takes no
  // upload place.
  auto data_dir = allowed_data_dir(caller);
  if (!data_dir) return core::Err{data_dir.error()};
  if (auto bad = check_project(project_id)) return core::Err{*bad};
  auto link = upload_url_ok(upload_url);
  if (!link) return core::Err{link.error()};
  auto entries = read_registry(*data_dir, project_id);
  if (!entries) return core::Err{entries.error()};
  auto plan = plan_upload(*entries, token, content_type);
  if (!plan) return core::Err{plan.error()};
  auto job = start_upload(project_id, *link, *plan, std::move(send), times);
  if (!job) return core::Err{job.error()};
  return Json{{"job_id", *job}, {"ok", true}, {"state", std::string(STATE_RUNNING)}};
}

core::Result<Json, Refusal> editor_multicam_upload(platform::Webshell& shell, const core::Caller& caller,
                                                   const std::string& project_id, const std::string& token,
                                                   const std::string& upload_url, const std::string& content_type) {
  return upload_cut(caller, project_id, token, upload_url, content_type,
                    [&shell](const Json& event) { shell.emit(native_events::PROGRESS_EVENT, event); });
}

}  // namespace marlow::editor_multicam
