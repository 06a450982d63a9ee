/*
 * Sends one local file by HTTP PUT to a link the page supplies, on a thread of its own, and keeps
 * a row per upload that the page can ask about or cancel. Both ways in, a registered file or a
 * kept copy of a clip, end in the same start: an opened descriptor and an Entry describing it
 * become a Task, a row is added to the table, and only then is the thread spawned. The thread and
 * the row share two atomics, the bytes sent and the cancel flag, so status and cancel work during
 * the transfer. The thread writes the final state and result into the row when the request is
 * over. Rows live in memory only.
 */
#include "media/editor_local_uploads.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "core/file_body.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "jobs/editor_multicam.hpp"
#include "media/local_originals.hpp"
#include "platform/webshell.hpp"
#include "runtime/native_events.hpp"

namespace marlow::editor_local {
namespace {

using core::Json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view LOG_TARGET = "marlow::editor_local";
constexpr std::string_view STAGE = "local-upload";

// Numbers the rows in the order they were added, so pruning can tell the oldest finished ones; job
// ids carry no order that the code relies on.
std::atomic<std::uint64_t> SEQ{0};

// Rows are keyed by job id. The lock guards the map and each row's state and result; it is not
// held while a file is being sent, so a long upload does not block status, cancel or another
// start.
struct Table {
  std::mutex lock;
  std::map<std::string, UploadRow> rows;
};
Table& uploads() {
  static Table* t = new Table();  // never destroyed: an upload may still end at exit
  return *t;
}

bool subtype_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == '+';
}

// Accepts "video/" or "audio/" followed by 1 to 40 lower-case letters, digits, '-', '.' or '+',
// and the one type "application/mxf". In "video/mp4" the slash is at index 5 and the rest is
// "mp4", so it passes. "video/" has an empty rest, "Video/mp4" fails on its capital, and
// "video/mp4; codecs=x" fails on the semicolon, so parameters cannot reach the Content-Type
// header.
bool content_type_ok(std::string_view t) {
  const std::size_t slash = t.find('/');
  if (slash == 5 && (t.substr(0, 5) == "video" || t.substr(0, 5) == "audio")) {
    const std::string_view sub = t.substr(6);
    return !sub.empty() && sub.size() <= 40 && std::all_of(sub.begin(), sub.end(), subtype_char);
  }
  return t == "application/mxf";
}

// How a transfer ended: state is "done", "failed" or "cancelled" and goes into the row as it is.
// The code and sentence are empty for "done"; the sentence is kept without PREFIX, which run_task
// puts in front.
struct Outcome {
  std::string state;
  std::string code;
  std::string sentence;
};

// The base is copied, so one base serves every event of an upload; a key present in both takes the
// step's value.
Json with_base(const Json& base, Json step) {
  Json j = base;
  for (auto& [k, v] : step.items()) j[k] = v;
  return j;
}

void emit(const ProgressSink& sink, const Json& event) {
  try {
    sink(event);
  } catch (...) {
    // A page that cannot hear the event changes nothing about the upload.
  }
}

constexpr std::string_view UPLOAD_NOT_STARTED = "the upload could not be started; try again in a moment";

// Everything the upload thread needs, held by value or shared ownership, so nothing depends on the
// command that started it still being on the stack. The sent and cancel pointers are the same ones
// the table row holds.
struct Task {
  std::string job_id;
  Entry entry;
  std::shared_ptr<OpenFile> file;
  core::Url link;
  std::string content_type;
  std::shared_ptr<std::atomic<std::uint64_t>> sent;
  std::shared_ptr<std::atomic<bool>> cancel;
  ProgressSink sink;
  UploadTimes times;
};

// Blocks until the storage answers, the request fails, the time limit passes or the cancel flag
// ends it. The entry's byte count serves as Content-Length, as the total in progress events and as
// the figure the sent count must reach.
Outcome send(const Task& t) {
  const std::uint64_t total = t.entry.bytes;
  const Json base{{"stage", STAGE}, {"job_id", t.job_id}, {"token", t.entry.token}};
  // The body reads the descriptor that was judged against the record, in 1 MiB pieces.
  core::FileBody body{
      t.file->fd(), t.file, total, t.sent, t.cancel, [&](std::uint64_t pct, std::uint64_t s) {
        emit(t.sink, with_base(base, {{"phase", "upload"}, {"pct", pct}, {"sent", s}, {"total", total}}));
      }};
  core::HttpRequest req;
  req.method = "PUT";
  req.url = t.link.href();
  req.headers = {{"Content-Type", t.content_type}, {"Content-Length", std::to_string(total)}};
  // With redirects not followed, a 3xx answer falls through to the last return and fails as, for
  // example, "the storage answered 302"; the file goes to no address but the one that was checked.
  req.follow_redirects = false;
  // The page names the link: it may send the user's file to a public address only.
  req.public_only = true;
  req.connect_timeout = t.times.connect;
  // A whole-upload limit given in times wins; without one the limit is worked out from the file's
  // size.
  req.total_timeout = t.times.whole.value_or(upload_time_limit(total));
  req.body_source = core::file_body(std::move(body));
  // The cancel flag also ends the wait for the storage's answer, so a stalled peer does not
  // hold a cancelled upload until its time limit.
  auto answered = core::HttpStream::open_detailed(req, t.cancel.get());
  // Tested before the answer itself, because a cancelled request may also come back as an error
  // and would otherwise be reported as a failed upload. A cancel that arrives before this line
  // wins even over a success answer.
  if (t.cancel->load()) return {"cancelled", "cancelled", "the upload was stopped"};
  if (!answered) {
    const auto& why = answered.error();
    core::log(LOG_TARGET, core::Level::Warn, "upload {} to {} got no answer: {}", t.job_id,
              core::origin_and_path(req.url), editor_multicam::scrub(why.text, {{req.url, "the link"}}));
    if (why.kind == core::HttpFailure::Kind::TimedOut)
      return {"failed", "timeout", "the upload ran past its time limit and was stopped"};
    return {"failed", "upload_failed", "the upload did not reach Fenwick"};
  }
  const int status = answered->head().status;
  if (status == 200 || status == 201) {
    // A server may answer 200 before it has read the whole body, so success also needs the sent
    // count to equal the total.
    if (t.sent->load() != total) return {"failed", "upload_failed", "the upload ended before the whole file was sent"};
    // The descriptor stayed open during the transfer, but the file could have been written to or
    // replaced meanwhile. Checking the entry's path again keeps a changed file from being reported
    // as done.
    if (!open_checked(t.entry, "token"))
      return {"failed", "file_changed", "the file changed on disk while it was uploading; add it again"};
    return {"done", "", ""};
  }
  if (status == 401 || status == 403)
    return {"failed", "upload_expired", "the upload link was refused or has expired; ask for a new one"};
  return {"failed", "upload_failed", fmt::format("the storage answered {}", status)};
}

void run_task(const Task& t) {
  // Taken from the steady clock, so a change of the system time during a long upload does not
  // distort wall_ms.
  const auto started = Clock::now();
  const Json base{{"stage", STAGE}, {"job_id", t.job_id}, {"token", t.entry.token}};
  emit(t.sink, with_base(base, {{"phase", "start"}, {"total", t.entry.bytes}}));
  Outcome o;
  // Anything thrown while sending becomes a failed outcome. The row must leave "running" whatever
  // happens, since running rows count against the limit on uploads.
  try {
    o = send(t);
  } catch (...) {
    o = {"failed", "upload_failed", "the upload did not reach Fenwick"};
  }
  Json result{{"ok", o.state == "done"}, {"job_id", t.job_id}};
  if (o.state == "done") {
    result["bytes"] = t.entry.bytes;
    result["content_type"] = t.content_type;
  } else {
    result["code"] = o.code;
    result["sentence"] = fmt::format("{}{}", PREFIX, o.sentence);
  }
  const auto wall =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  emit(t.sink, with_base(base, {{"phase", o.state}, {"ok", o.state == "done"}, {"wall_ms", wall}}));
  core::log(LOG_TARGET, core::Level::Info, "upload {} {} {}", t.job_id, o.state, o.code);
  // The table is locked only now, once the transfer and the last event are over. The row is still
  // there to be found, because pruning erases only rows that are no longer running.
  Table& table = uploads();
  std::lock_guard lock(table.lock);
  auto it = table.rows.find(t.job_id);
  if (it != table.rows.end()) {
    it->second.state = o.state;
    it->second.result = std::move(result);
  }
}

// Checks common to both upload commands, in the order the page learns of them.
std::optional<Refusal> first_checks(const core::Caller& caller, const std::string& project_id) {
  // The caller is judged before the project id, so a caller that is not allowed learns nothing
  // about the other arguments.
  if (auto no = allowed(caller)) return no;
  return check_project(project_id);
}

Json started(const std::string& job_id) { return Json{{"ok", true}, {"job_id", job_id}, {"state", "running"}}; }

// The sink keeps a reference to the shell and is called from the upload's thread, so the shell
// must outlive the uploads.
ProgressSink to_pages(platform::Webshell& shell) {
  return [&shell](const Json& event) { shell.emit(native_events::PROGRESS_EVENT, event); };
}

}  // namespace

std::chrono::seconds upload_time_limit(std::uint64_t total) { return editor_multicam::upload_time_limit(total); }

core::Result<core::Url, Refusal> upload_url_ok(std::string_view link) {
  auto ok = editor_multicam::upload_url_ok(link);
  if (ok) return std::move(*ok);
  // The refusal comes from another module and carries that module's prefix. It is stripped,
  // however often it repeats, so that the page sees one prefix, this module's. The view points
  // into the error held by ok, which lives until the return.
  std::string_view sentence = ok.error().sentence;
  while (sentence.starts_with(editor_multicam::PREFIX)) sentence.remove_prefix(editor_multicam::PREFIX.size());
  return core::Err{refuse(ok.error().code, ok.error().field.value_or(""), sentence)};
}

std::optional<Refusal> plan_upload(const Entry& entry, std::string_view content_type) {
  if (!content_type_ok(content_type))
    return refuse("bad_param", "content_type", "content_type is not a video or audio type");
  // A file of exactly UPLOAD_CAP bytes passes; one byte more is refused.
  if (entry.bytes > UPLOAD_CAP) return refuse("too_big", "token", "the file is over the editor's 400 MB upload limit");
  return std::nullopt;
}

// Opens the registered file with its recheck and hands the descriptor on, so the file that was
// checked is the one that is read.
core::Result<std::string, Refusal> start_upload(const Entry& entry, const core::Url& link,
                                                const std::string& content_type, ProgressSink sink,
                                                const UploadTimes& times) {
  auto opened = open_checked(entry, "token");
  if (!opened) return core::Err{opened.error()};
  return start_upload_from(entry, std::move(*opened), link, content_type, std::move(sink), times);
}

// Takes a file that is already open and answers a job id as soon as the thread exists, not when
// the upload ends. The entry must describe this very descriptor: its size becomes the
// Content-Length, and its path is checked again after the transfer.
core::Result<std::string, Refusal> start_upload_from(const Entry& entry, OpenFile file, const core::Url& link,
                                                     const std::string& content_type, ProgressSink sink,
                                                     const UploadTimes& times) {
  Task task{editor_multicam::new_id(),
            entry,
            std::make_shared<OpenFile>(std::move(file)),
            link,
            content_type,
            std::make_shared<std::atomic<std::uint64_t>>(0),
            std::make_shared<std::atomic<bool>>(false),
            std::move(sink),
            times};
  {
    Table& table = uploads();
    std::lock_guard lock(table.lock);
    // Counting, pruning and adding the row happen under one hold of the lock, so two starts at the
    // same moment cannot both take the last free place. A cancelled upload still counts until its
    // thread has ended.
    const auto running = std::count_if(table.rows.begin(), table.rows.end(),
                                       [](const auto& kv) { return kv.second.state == "running"; });
    if (static_cast<std::size_t>(running) >= MAX_RUNNING_UPLOADS)
      return core::Err{
          refuse("busy", "", fmt::format("{} uploads are already running on this computer", MAX_RUNNING_UPLOADS))};
    // Pairs sort by sequence number first, so the oldest finished rows come first. If there are
    // three more than KEPT_FINISHED_UPLOADS, the loop erases the first three and stops; with no
    // excess it erases none. Running rows are not in the list. Uploads that finish later can
    // exceed the number until the next start prunes them.
    std::vector<std::pair<std::uint64_t, std::string>> finished;
    for (const auto& [id, row] : table.rows)
      if (row.state != "running") finished.emplace_back(row.seq, id);
    std::sort(finished.begin(), finished.end());
    for (std::size_t i = 0; finished.size() - i > KEPT_FINISHED_UPLOADS; ++i) table.rows.erase(finished[i].second);
    // Added before the thread is spawned, so that run_task finds its row however quickly it ends,
    // and a failed spawn has a row to mark.
    table.rows[task.job_id] = UploadRow{entry.project_id, entry.token, std::nullopt, "running",
                                        task.sent,        task.cancel, entry.bytes,  SEQ.fetch_add(1)};
  }
  core::log(LOG_TARGET, core::Level::Info, "upload {} of {} bytes to {}", task.job_id, entry.bytes,
            core::origin_and_path(link.href()));
  // Copied out because the task is moved into the thread's function below, while the id is still
  // needed here.
  const std::string job_id = task.job_id;
  // Each upload waits on its own thread, the runtime's: the request blocks for as long as the body
  // takes, and the quit's stop ends it through the upload's cancel flag.
  const bool started = core::runtime().spawn_thread("local-upload", [task = std::move(task)](std::stop_token stop) {
    // If the stop was requested before this line, the callback runs at once, so an upload that
    // starts during the quit begins already cancelled.
    std::stop_callback cancel(stop, [flag = task.cancel] { flag->store(true); });
    run_task(task);
  });
  if (!started) {
    // A row left running would count against the running uploads until the program restarts.
    Table& table = uploads();
    std::lock_guard lock(table.lock);
    if (auto it = table.rows.find(job_id); it != table.rows.end()) {
      it->second.state = "failed";
      it->second.result = Json{{"ok", false},
                               {"job_id", job_id},
                               {"code", "upload_failed"},
                               {"sentence", fmt::format("{}{}", PREFIX, UPLOAD_NOT_STARTED)}};
    }
    return core::Err{refuse("upload_failed", "", UPLOAD_NOT_STARTED)};
  }
  return job_id;
}

// Serves both status and cancel, so an id is judged the same way for each. The id's form is
// checked before the table is searched.
core::Result<Json, Refusal> upload_row(const std::string& project_id, std::string_view job_id, RowAction action) {
  if (!editor_multicam::valid_token(job_id))
    return core::Err{refuse("bad_id", "job_id", "job_id is not an id this computer gave out")};
  Table& table = uploads();
  std::lock_guard lock(table.lock);
  auto it = table.rows.find(std::string(job_id));
  // A job of another project gets the same answer as an unknown one, so the page cannot tell that
  // it exists. Rows pruned after finishing are answered this way too.
  if (it == table.rows.end() || it->second.project != project_id)
    return core::Err{refuse("unknown_job", "job_id", "job_id is not an upload of this project in this session")};
  UploadRow& row = it->second;
  if (action == RowAction::Cancel) {
    // Only raises the flag and does not wait, so the answer still says "running"; the row changes
    // once the thread notices. For a finished upload the flag is left alone and the answer gives
    // the final state.
    if (row.state == "running") row.cancel->store(true);
    return Json{{"ok", true}, {"job_id", job_id}, {"state", row.state}};
  }
  return Json{{"ok", true},
              {"job_id", job_id},
              {"token", row.token},
              {"state", row.state},
              {"sent", row.sent->load()},
              {"total", row.total},
              {"result", row.result ? *row.result : Json(nullptr)}};
}

// The link is judged before the token is looked up, and the type and size before the file is
// opened, so a refused request starts no thread and leaves no row.
core::Result<Json, Refusal> upload_registered(const core::Caller& caller, const std::string& project_id,
                                              const std::string& token, const std::string& upload_url,
                                              const std::string& content_type, ProgressSink sink) {
  if (auto no = first_checks(caller, project_id)) return core::Err{*no};
  auto link = upload_url_ok(upload_url);
  if (!link) return core::Err{link.error()};
  auto entry = find(project_id, token);
  if (!entry) return core::Err{entry.error()};
  if (auto bad = plan_upload(*entry, content_type)) return core::Err{*bad};
  auto job = start_upload(*entry, *link, content_type, std::move(sink));
  if (!job) return core::Err{job.error()};
  return started(*job);
}

// Uploads a kept copy of a clip, which has no entry in the registry. It therefore builds an Entry
// by hand from the opened file and joins the common path at start_upload_from.
core::Result<Json, Refusal> upload_original(const core::Caller& caller, const std::string& project_id,
                                            const std::string& media_id, const std::string& kind,
                                            const std::string& upload_url, const std::string& content_type,
                                            ProgressSink sink) {
  if (auto no = first_checks(caller, project_id)) return core::Err{*no};
  if (auto bad = local_originals::check_media(media_id)) return core::Err{*bad};
  auto link = upload_url_ok(upload_url);
  if (!link) return core::Err{link.error()};
  auto root = local_originals::root_of();
  if (!root) return core::Err{root.error()};
  auto record = local_originals::read_record(*root, media_id);
  if (!record) return core::Err{refuse("not_bound", "media_id", "this clip's file is not kept on this computer")};
  // The copy is opened once and judged as opened; the upload reads that descriptor, so a file
  // put in its place after the check is never the one sent.
  const bool original = kind == "original";
  if (!original && kind != "small") return core::Err{refuse("bad_param", "kind", "kind is small or original")};
  // The type follows from the copy, not from the page: the original's from its extension, the
  // small copy's is "video/mp4". The page may leave content_type empty, but a type that differs is
  // refused.
  const std::string type = original ? media_type(record->ext).value_or("application/octet-stream") : "video/mp4";
  if (!content_type.empty() && content_type != type)
    return core::Err{refuse("bad_param", "content_type", "content_type is not this copy's type")};
  Entry entry;
  auto opened = original ? local_originals::open_original(*record) : local_originals::open_small(*root, media_id);
  if (!opened && original)
    return core::Err{refuse("file_changed", "media_id", "the file changed or moved since it was added; add it again")};
  if (!opened) return core::Err{refuse("file_missing", "kind", "that copy is not on this computer")};
  if (original) {
    entry.path = record->path;
  } else {
    // Called with a null buffer, realpath allocates the resolved path, which must be freed here;
    // free accepts the null it returns on failure. Resolving fits the rule that an entry's path
    // holds no links.
    char* real = ::realpath(local_originals::small_path(*root, media_id).c_str(), nullptr);
    if (real) entry.path = real;
    std::free(real);
  }
  struct stat st {};
  // Size, time and file identity are read from the open descriptor rather than the path, so they
  // belong to the file that will be sent even if the path now leads elsewhere.
  auto stamp = ::fstat(opened->fd(), &st) == 0 ? stamp_of(st) : std::nullopt;
  if (!stamp) return core::Err{refuse("file_missing", "kind", "that copy is not on this computer")};
  // A fresh token that is not put in the registry; it only labels this upload in its events and
  // its row.
  entry.token = editor_multicam::new_id();
  entry.project_id = project_id;
  entry.content_type = type;
  entry.bytes = stamp->bytes;
  entry.modified_ms = stamp->modified_ms;
  entry.dev = static_cast<std::int64_t>(st.st_dev);
  entry.ino = static_cast<std::uint64_t>(st.st_ino);
  auto job = start_upload_from(entry, std::move(*opened), *link, type, std::move(sink));
  if (!job) return core::Err{job.error()};
  return started(*job);
}

// Answers once the upload has started; progress and the end reach the pages as PROGRESS_EVENT
// events.
core::Result<Json, Refusal> editor_local_upload(platform::Webshell& shell, const core::Caller& caller,
                                                const std::string& project_id, const std::string& token,
                                                const std::string& upload_url, const std::string& content_type) {
  return upload_registered(caller, project_id, token, upload_url, content_type, to_pages(shell));
}

core::Result<Json, Refusal> editor_local_original_upload(platform::Webshell& shell, const core::Caller& caller,
                                                         const std::string& project_id, const std::string& media_id,
                                                         const std::string& kind, const std::string& upload_url,
                                                         const std::string& content_type) {
  return upload_original(caller, project_id, media_id, kind, upload_url, content_type, to_pages(shell));
}

// Needs the same project the upload was started for; a valid id under another project is refused
// as "unknown_job".
core::Result<Json, Refusal> editor_local_upload_cancel(const core::Caller& caller, const std::string& project_id,
                                                       const std::string& job_id) {
  if (auto no = first_checks(caller, project_id)) return core::Err{*no};
  return upload_row(project_id, job_id, RowAction::Cancel);
}

core::Result<Json, Refusal> editor_local_upload_status(const core::Caller& caller, const std::string& project_id,
                                                       const std::string& job_id) {
  if (auto no = first_checks(caller, project_id)) return core::Err{*no};
  return upload_row(project_id, job_id, RowAction::Status);
}

}  // namespace marlow::editor_local
