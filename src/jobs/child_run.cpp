/*
 * Runs a job's child program and turns what it prints into progress events, an outcome and an
 * answer. runtime_for gathers the tools and the environment for a job; run_child_as adds the
 * scratch folder, cuts standard output into lines, publishes the progress among them and keeps the
 * text. A caller gives the outcome to stopped first, reads it as Ran only when that returns
 * nothing, and then looks for the answer with last_marked. The job's control block is shared with
 * whoever stops the job: its cancel flag is atomic, its group id is guarded by the slot lock.
 */
#include "jobs/child_run.hpp"

#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "cache/cache.hpp"
#include "core/flags.hpp"
#include "core/text.hpp"
#include "platform/webshell.hpp"
#include "runtime/child_runner.hpp"
#include "runtime/native_events.hpp"
#include "runtime/resources.hpp"

namespace marlow::editor_multicam {
namespace {

using core::Json;
using Clock = std::chrono::steady_clock;

// Splits standard output into lines (each with its line feed); a line that grows past the cap
// without one is handed on cut there and the rest of it dropped.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(std::string)> line) : line_(std::move(line)) {}
  // A line may arrive over several calls, so pending_ carries its beginning from one to the next:
  // "ab" and then "c\nd" hands on "abc\n" and keeps "d".
  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t nl = bytes.find('\n');
      const std::size_t body = nl == std::string_view::npos ? bytes.size() : nl;
      // Inside the dropped rest of an overlong line only the line feed matters: it ends the
      // skipping and is swallowed with the rest, so the next line starts clean.
      if (skipping_) {
        if (nl != std::string_view::npos) skipping_ = false;
      } else if (pending_.size() + body > CHILD_LINE_CAP) {
        // pending_ never holds more than the cap, so the subtraction cannot wrap. With 1,048,570
        // bytes held and 10 arriving, 6 are taken and the line goes out without a line feed.
        pending_.append(bytes.substr(0, CHILD_LINE_CAP - pending_.size()));
        line_(std::exchange(pending_, {}));
        // When the line feed is already in this chunk, the removal below drops the rest of the
        // line together with it and there is nothing left to skip.
        skipping_ = nl == std::string_view::npos;
      } else {
        pending_.append(bytes.substr(0, body));
        if (nl != std::string_view::npos) {
          pending_.push_back('\n');
          line_(std::exchange(pending_, {}));
        }
      }
      bytes.remove_prefix(body + (nl == std::string_view::npos ? 0 : 1));
    }
  }
  // To be called once after the last bytes: output that ends without a line feed still has its
  // last line pending, and an answer printed that way would otherwise be lost.
  void finish() {
    if (!pending_.empty() && !skipping_) line_(std::exchange(pending_, {}));
  }

 private:
  std::function<void(std::string)> line_;
  std::string pending_;
  bool skipping_ = false;
};

// The 80 is a count of bytes, not characters. Refusing both kinds of slash keeps file paths out of
// the events sent to the pages.
bool is_kept_text(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() <= 80 && s.find('/') == std::string::npos && s.find('\\') == std::string::npos;
}

}  // namespace

core::Result<Runtime, Refusal> runtime_for(platform::Webshell& shell, const fs::path& data_dir) {
  const auto app = runtime::AppDirs::current();
  const fs::path root = runtime::res_base_from(app.resource_dir);
  auto cache_root = cache::cache_root(data_dir);
  if (!cache_root)
    return core::Err{refuse("save_failed", std::nullopt, "this computer's cache folder is not available")};
  Runtime rt;
  rt.node = runtime::resolve_tool(runtime::NODE_VAR, "node");
  rt.ffmpeg = runtime::resolve_tool(runtime::FFMPEG_VAR, "ffmpeg");
  rt.ffprobe = runtime::resolve_tool(runtime::FFPROBE_VAR, "ffprobe");
  rt.sidecar_dir = root / "sidecar";
  rt.data_dir = data_dir;
  for (auto& [k, v] :
       child_runner::tool_env(child_runner::WITH_FFMPEG | child_runner::WITH_FFPROBE | child_runner::WITH_WHISPER))
    rt.env.emplace_back(k, std::move(v));
  rt.env.insert(rt.env.end(), {
                                  {"TRIMHALL_WHISPER_MODEL", runtime::whisper_model(app, root)},
                                  {"TRIMHALL_SPINE_DIR", core::to_valid_utf8(cache_root->string())},
                                  {"PERCEPTION_SPINE", core::env_flag("PERCEPTION_SPINE", true) ? "1" : "0"},
                                  {"TRIMHALL_BROWSER_HOME", core::to_valid_utf8(runtime::browser_home(app).string())},
                              });
  // The emitter keeps a reference to the shell, so the shell must outlive this runtime and its
  // copies, including the one a job thread holds.
  rt.emit = [&shell](const Json& value) { shell.emit(native_events::PROGRESS_EVENT, value); };
  return rt;
}

// A child's own "stage", "job_id" or "step" is in neither list, so those three come from the job
// alone. From {"pct":40,"what":"/a/b"} the pct stays and the what is dropped for its slashes; a
// value that is not an object still yields the three.
Json progress_object(const Json& value, std::string_view stage, std::string_view job_id, std::string_view step) {
  static const char* const NUMBERS[] = {"angles", "audio_tracks",     "cuts",  "duration_s", "i", "mics", "n",
                                        "pct",    "picture_segments", "shots", "words"};
  static const char* const TEXTS[] = {"phase", "preset", "what"};
  // Built in a sorted map so that the keys come out in alphabetical order.
  std::map<std::string, Json> kept;
  if (value.is_object()) {
    for (const char* key : NUMBERS)
      if (auto it = value.find(key); it != value.end() && it->is_number()) kept[key] = *it;
    for (const char* key : TEXTS)
      if (auto it = value.find(key); it != value.end() && is_kept_text(*it)) kept[key] = *it;
  }
  kept["stage"] = std::string(stage);
  kept["job_id"] = std::string(job_id);
  kept["step"] = std::string(step);
  Json out = Json::object();
  for (auto& [k, v] : kept) out[k] = std::move(v);
  return out;
}

RunOutcome run_child_as(const Runtime& rt, const ChildSpec& spec, const JobCtl& ctl, Clock::time_point deadline) {
  core::Command cmd;
  cmd.program = spec.program;
  cmd.args = spec.args;
  // Assigned in order, so a later pair replaces an earlier one of the same name, and TMPDIR, set
  // last, wins over one in the list.
  for (const auto& [k, v] : rt.env) cmd.env[k] = v;
  cmd.env["TMPDIR"] = spec.tmp_dir.string();

  // A job stopped between two steps ends here without starting the next child.
  if (ctl->cancel.load(std::memory_order_acquire) || quitting()) return Cancelled{};

  std::string out_text;
  LineSplitter lines([&](std::string raw) {
    // Repaired by the line rather than by the chunk, because a chunk can end in the middle of a
    // multi-byte character.
    std::string line = core::to_valid_utf8(raw);
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    if (auto value = native_events::marker_in(bare, spec.stage)) {
      Json progress = progress_object(*value, spec.stage, spec.job_id, spec.step);
      set_progress(spec.job_id, progress);
      if (rt.emit) rt.emit(progress);
    }
    // Only the kept text is limited; progress lines are still published above after the cap has
    // been reached.
    if (out_text.size() < CHILD_STDOUT_CAP) out_text += line;
  });
  child_runner::Watch watch;
  watch.deadline = deadline;
  watch.keep_going = [&] { return !ctl->cancel.load(std::memory_order_acquire); };
  watch.term_grace = KILL_AFTER_TERM;
  watch.poll = WATCH_STEP;
  watch.exit_drain = READ_AFTER_EXIT;
  watch.stderr_cap = CHILD_STDERR_CAP;
  watch.stderr_keep = CHILD_STDERR_KEEP;
  watch.on_stdout = [&](std::string_view bytes) { lines.feed(bytes); };
  // Recorded under the slot lock, where the stop at quit reads it; a quit that came between the
  // check above and here has set the flag (or QUITTING) before it looked at the slot.
  watch.on_start = [&](pid_t pid) {
    std::lock_guard lock(ctl->slot_lock);
    ctl->group = pid;
    // A quit that found the slot still empty had no group to signal, so the kill is done here.
    if (quitting()) core::signal_group(pid, SIGKILL);
  };
  // The slot is emptied before the leader is reaped.
  watch.before_reap = [&](pid_t) {
    std::lock_guard lock(ctl->slot_lock);
    // Once the leader is reaped the system may give its id to another process, and a stop reading
    // a stale id would signal strangers.
    ctl->group.reset();
  };
  auto ran = child_runner::run(std::move(cmd), watch);
  if (!ran) return CouldNotStart{ran.error()};
  lines.finish();

  if (ran->timed_out) return TimedOut{};
  if (ran->cancelled) return Cancelled{};
  // A stop at quit (or a cancel) that signalled the group itself can end the child before the
  // runner saw the flag: a child that did not finish cleanly was stopped, not broken.
  const bool finished = !ran->wait_error && ran->status.success();
  // A child that exited with success keeps its answer even when the cancel came in at the last
  // moment; only an unclean end is read as a stop.
  if (!finished && (ctl->cancel.load(std::memory_order_acquire) || quitting())) return Cancelled{};
  Ran result;
  result.stdout_text = std::move(out_text);
  result.stderr_text = core::to_valid_utf8(ran->err);
  // Left empty when a signal ended the child or the wait failed, so an exit code is not invented.
  if (!ran->wait_error && ran->status.exited) result.exit_code = ran->status.code;
  return result;
}

std::optional<std::pair<std::string, Json>> stopped(const RunOutcome& outcome) {
  if (std::holds_alternative<Ran>(outcome)) return std::nullopt;
  if (std::holds_alternative<Cancelled>(outcome))
    return std::pair{
        std::string("cancelled"),
        Json{{"code", "cancelled"}, {"ok", false}, {"sentence", "Stopped. Nothing from this cut was kept."}}};
  if (std::holds_alternative<TimedOut>(outcome))
    return failed("timeout", "The cut ran past its time limit and was stopped. Nothing from it was kept.");
  // The three other outcomes have returned by now, so this get cannot throw. The reason goes to
  // standard error only; the page gets a fixed sentence.
  const auto& why = std::get<CouldNotStart>(outcome).error;
  std::fprintf(stderr, "[multicam] a step could not start: %s\n", scrub(why, {}).c_str());
  return failed("engine_missing", "The multi-camera engine could not be started on this computer.");
}

// Searches from the end, so a broken last line falls back to an earlier whole one. An empty marker
// would be found in every line and is refused.
std::optional<Json> last_marked(std::string_view text, std::string_view marker) {
  if (marker.empty()) return std::nullopt;
  auto lines = native_events::protocol_lines(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto at = it->find(marker);
    if (at == std::string_view::npos) continue;
    std::string rest = core::to_valid_utf8(it->substr(at + marker.size()));
    std::string_view trimmed = core::trim_unicode(rest);
    // Only an object counts as an answer; a bare number or list after the marker is passed over
    // before any parsing.
    if (trimmed.empty() || trimmed.front() != '{') continue;
    if (auto value = core::parse_json(trimmed)) return std::move(*value);
  }
  return std::nullopt;
}

// The stream modes set here replace the caller's. Timeout and overflow are tested before the
// output is returned, so a caller never takes a partial text for a whole one.
core::Result<std::string> output_within(core::Command cmd, std::chrono::seconds limit, std::size_t max_bytes) {
  cmd.stdin_mode = core::Stdio::Null;
  cmd.stdout_mode = core::Stdio::Pipe;
  cmd.stderr_mode = core::Stdio::Null;
  auto run = child_runner::capture(
      cmd, core::CaptureLimits{std::chrono::duration_cast<std::chrono::milliseconds>(limit), max_bytes});
  if (!run) return core::err("spawn: " + run.error());
  if (run->timed_out) return core::err("timed out");
  if (run->overflowed) return core::err("too much output");
  return std::move(run->out);
}

}  // namespace marlow::editor_multicam
