#include "jobs/child_run.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "analysis/facts_child.hpp"
#include "cache/cache.hpp"
#include "core/flags.hpp"
#include "core/text.hpp"
#include "platform/webshell.hpp"
#include "runtime/native_events.hpp"
#include "runtime/resources.hpp"

namespace marlow::editor_multicam {
namespace {

using core::Json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t READ_CHUNK = 8192;
// Lines handled in one go before the deadline and the cancel flag are looked at again.
constexpr int LINES_PER_PASS = 256;

// Lines from the standard-output reader to the job's thread, bounded by bytes: the reader waits
// while the job's thread catches up.
class LineQueue {
 public:
  void push(std::string line) {
    std::unique_lock lock(m_);
    space_.wait(lock, [&] { return bytes_ < CHILD_QUEUE_BYTES || abandoned_; });
    if (abandoned_) return;
    bytes_ += line.size();
    lines_.push_back(std::move(line));
    ready_.notify_one();
  }
  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
    ready_.notify_one();
  }
  // Stops a reader waiting for room (after the job's thread stopped reading).
  void abandon() {
    std::lock_guard lock(m_);
    abandoned_ = true;
    space_.notify_all();
  }
  std::optional<std::string> try_pop() {
    std::lock_guard lock(m_);
    return pop_locked();
  }
  // A line, or nothing once `until` passed (or the queue is closed and empty).
  std::optional<std::string> pop_until(Clock::time_point until) {
    std::unique_lock lock(m_);
    ready_.wait_until(lock, until, [&] { return !lines_.empty() || closed_; });
    return pop_locked();
  }
  bool drained() {
    std::lock_guard lock(m_);
    return closed_ && lines_.empty();
  }

 private:
  std::optional<std::string> pop_locked() {
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    bytes_ -= line.size();
    space_.notify_one();
    return line;
  }
  std::mutex m_;
  std::condition_variable space_, ready_;
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  bool abandoned_ = false;
};

// One read of at most `size` bytes, waiting in short polls so that `stop` is seen. 0 at the end
// of the stream (or on an error or a stop).
ssize_t read_some(int fd, char* buf, std::size_t size, const std::atomic<bool>& stop) {
  for (;;) {
    if (stop.load()) return 0;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) return 0;
    if (r <= 0) continue;
    ssize_t n = ::read(fd, buf, size);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? 0 : n;
  }
}

// Splits standard output into lines (each with its line feed); a line that grows past the cap
// without one is handed on cut there and the rest of it dropped.
void read_lines(int fd, LineQueue& queue, const std::atomic<bool>& stop) {
  std::string pending;
  bool skipping = false;
  char buf[READ_CHUNK];
  for (ssize_t n; (n = read_some(fd, buf, sizeof buf, stop)) > 0;) {
    const char* p = buf;
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', left));
      const std::size_t body = nl ? static_cast<std::size_t>(nl - p) : left;
      if (skipping) {
        if (nl) skipping = false;
      } else if (pending.size() + body > CHILD_LINE_CAP) {
        pending.append(p, CHILD_LINE_CAP - pending.size());
        queue.push(std::move(pending));
        pending.clear();
        skipping = nl == nullptr;
      } else {
        pending.append(p, body);
        if (nl) {
          pending.push_back('\n');
          queue.push(std::move(pending));
          pending.clear();
        }
      }
      const std::size_t used = body + (nl ? 1 : 0);
      p += used;
      left -= used;
    }
  }
  if (!pending.empty() && !skipping) queue.push(std::move(pending));
  ::close(fd);
  queue.close();
}

// The newest part of standard error.
std::string read_tail(int fd, const std::atomic<bool>& stop) {
  std::string held;
  char buf[READ_CHUNK];
  for (ssize_t n; (n = read_some(fd, buf, sizeof buf, stop)) > 0;) {
    held.append(buf, static_cast<std::size_t>(n));
    if (held.size() > CHILD_STDERR_CAP) held.erase(0, held.size() - CHILD_STDERR_KEEP);
  }
  ::close(fd);
  return held;
}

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
  rt.env = {
      {"PATH", runtime::augmented_path()},
      {"TRIMHALL_FFMPEG_BIN", rt.ffmpeg},
      {"TRIMHALL_FFPROBE_BIN", rt.ffprobe},
      {"TRIMHALL_WHISPER_BIN", runtime::resolve_tool(runtime::WHISPER_VAR, "whisper-cli")},
      {"TRIMHALL_WHISPER_MODEL", runtime::whisper_model(app, root)},
      {"TRIMHALL_SPINE_DIR", core::to_valid_utf8(cache_root->string())},
      {"PERCEPTION_SPINE", core::env_flag("PERCEPTION_SPINE", true) ? "1" : "0"},
      {"TRIMHALL_BROWSER_HOME", core::to_valid_utf8(runtime::browser_home(app).string())},
  };
  rt.emit = [&shell](const Json& value) { shell.emit(native_events::PROGRESS_EVENT, value); };
  return rt;
}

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
  for (const auto& [k, v] : rt.env) cmd.env[k] = v;
  cmd.env["TMPDIR"] = spec.tmp_dir.string();
  cmd.stdin_mode = core::Stdio::Null;
  cmd.stdout_mode = core::Stdio::Pipe;
  cmd.stderr_mode = core::Stdio::Pipe;
  cmd.new_process_group = true;

  if (ctl->cancel.load(std::memory_order_acquire) || quitting()) return Cancelled{};
  auto spawned = core::spawn(cmd);
  if (!spawned) return CouldNotStart{spawned.error()};
  core::Child child = std::move(*spawned);
  const pid_t pid = child.pid();

  bool term_sent = false, kill_sent = false, timed_out = false;
  Clock::time_point term_at{};
  {
    // Recorded under the slot lock, where the stop at quit reads it; a quit that came between
    // the check above and here has set the flag (or QUITTING) before it looked at the slot.
    std::lock_guard lock(ctl->slot_lock);
    ctl->group = pid;
    if (quitting()) {
      core::signal_group(pid, SIGKILL);
      term_sent = kill_sent = true;
      term_at = Clock::now();
    }
  }

  std::atomic<bool> stop_reading{false};
  LineQueue queue;
  std::string err_text;
  std::thread out_reader([&, fd = child.take_stdout()] { read_lines(fd, queue, stop_reading); });
  std::thread err_reader([&, fd = child.take_stderr()] { err_text = read_tail(fd, stop_reading); });

  std::string out_text;
  auto handle = [&](const std::string& raw) {
    std::string line = core::to_valid_utf8(raw);
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    if (auto value = native_events::marker_in(bare, spec.stage)) {
      Json progress = progress_object(*value, spec.stage, spec.job_id, spec.step);
      set_progress(spec.job_id, progress);
      if (rt.emit) rt.emit(progress);
    }
    if (out_text.size() < CHILD_STDOUT_CAP) out_text += line;
  };

  for (;;) {
    int handled = 0;
    while (handled < LINES_PER_PASS) {
      auto line = queue.try_pop();
      if (!line) break;
      handle(*line);
      ++handled;
    }
    auto ended = perception_spine::child_ended(pid);
    if (!ended || *ended) break;
    const auto now = Clock::now();
    if (!term_sent) {
      const bool late = now >= deadline;
      if (late || ctl->cancel.load(std::memory_order_acquire)) {
        signal_slot(*ctl, SIGTERM);
        term_sent = true;
        term_at = now;
        timed_out = late;
      }
    } else if (!kill_sent && now - term_at >= KILL_AFTER_TERM) {
      signal_slot(*ctl, SIGKILL);
      kill_sent = true;
    }
    if (handled == 0)
      if (auto line = queue.pop_until(now + WATCH_STEP)) handle(*line);
  }
  // The leader has ended but is not reaped yet, so its group id is still ours: grandchildren
  // that outlived it go now, then the slot is emptied and only then the leader reaped.
  {
    std::lock_guard lock(ctl->slot_lock);
    core::signal_group(pid, SIGKILL);
    ctl->group.reset();
  }
  auto status = child.wait();

  const auto read_until = Clock::now() + READ_AFTER_EXIT;
  while (!queue.drained()) {
    if (Clock::now() >= read_until) {
      stop_reading.store(true);
      queue.abandon();
      break;
    }
    if (auto line = queue.pop_until(std::min(read_until, Clock::now() + WATCH_STEP))) handle(*line);
  }
  out_reader.join();
  while (auto line = queue.try_pop()) handle(*line);
  err_reader.join();

  if (term_sent) {
    if (timed_out) return TimedOut{};
    return Cancelled{};
  }
  // A stop at quit (or a cancel) that signalled the group itself can end the child before this
  // loop saw the flag: a child that did not finish cleanly was stopped, not broken.
  const bool finished = status && status->exited && status->code == 0;
  if (!finished && (ctl->cancel.load(std::memory_order_acquire) || quitting())) return Cancelled{};
  Ran ran;
  ran.stdout_text = std::move(out_text);
  ran.stderr_text = core::to_valid_utf8(err_text);
  if (status && status->exited) ran.exit_code = status->code;
  return ran;
}

std::optional<std::pair<std::string, Json>> stopped(const RunOutcome& outcome) {
  if (std::holds_alternative<Ran>(outcome)) return std::nullopt;
  if (std::holds_alternative<Cancelled>(outcome))
    return std::pair{
        std::string("cancelled"),
        Json{{"code", "cancelled"}, {"ok", false}, {"sentence", "Stopped. Nothing from this cut was kept."}}};
  if (std::holds_alternative<TimedOut>(outcome))
    return failed("timeout", "The cut ran past its time limit and was stopped. Nothing from it was kept.");
  const auto& why = std::get<CouldNotStart>(outcome).error;
  std::fprintf(stderr, "[multicam] a step could not start: %s\n", scrub(why, {}).c_str());
  return failed("engine_missing", "The multi-camera engine could not be started on this computer.");
}

std::optional<Json> last_marked(std::string_view text, std::string_view marker) {
  if (marker.empty()) return std::nullopt;
  auto lines = native_events::protocol_lines(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto at = it->find(marker);
    if (at == std::string_view::npos) continue;
    std::string rest = core::to_valid_utf8(it->substr(at + marker.size()));
    std::string_view trimmed = core::trim_unicode(rest);
    if (trimmed.empty() || trimmed.front() != '{') continue;
    if (auto value = core::parse_json(trimmed)) return std::move(*value);
  }
  return std::nullopt;
}

core::Result<std::string> output_within(core::Command cmd, std::chrono::seconds limit, std::size_t max_bytes) {
  cmd.stdin_mode = core::Stdio::Null;
  cmd.stdout_mode = core::Stdio::Pipe;
  cmd.stderr_mode = core::Stdio::Null;
  auto run = core::run_capture(
      cmd, core::CaptureLimits{std::chrono::duration_cast<std::chrono::milliseconds>(limit), max_bytes});
  if (!run) return core::err("spawn: " + run.error());
  if (run->timed_out) return core::err("timed out");
  if (run->overflowed) return core::err("too much output");
  return std::move(run->out);
}

}  // namespace marlow::editor_multicam
