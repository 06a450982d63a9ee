/*
 * Starts an analysis child through the child runner, collects its standard output line by line and
 * reports its stages to an observer. run_facts_child sets the callbacks: each chunk of output goes
 * to a LineCollector, which passes progress values on at once and keeps the lines for the final
 * answer. The child's group enters the registry at start and leaves it just before the leader is
 * reaped; the quit kill takes the same mutex. LOWERED decides, when a command is prepared, whether
 * it runs under nice. The rest makes scratch folders, reads answers and error tails, and extracts
 * audio with ffmpeg.
 */
#include "analysis/facts_child.hpp"

#include <csignal>
#include <deque>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/temp_dir.hpp"
#include "core/text.hpp"
#include "av/ffmpeg_input.hpp"
#include "runtime/child_runner.hpp"
#include "runtime/native_events.hpp"
#include "runtime/resources.hpp"

namespace marlow::perception_spine {

std::atomic<std::uint32_t> LOWERED{0};

namespace {

using core::Json;
using Clock = std::chrono::steady_clock;

constexpr const char* NICE = "/usr/bin/nice";

// The registry of running facts groups. A run leaves it before its leader is reaped, and the quit
// kill signals under the same lock, so no group id is signalled once its leader may be gone.
struct Registry {
  std::mutex mu;
  std::set<pid_t> groups;
};
// A function-local static is built on first use, and the language makes that safe when several
// threads arrive together.
Registry& registry() {
  static Registry r;
  return r;
}

void register_group(pid_t id) {
  std::lock_guard lock(registry().mu);
  registry().groups.insert(id);
}

void unregister_group(pid_t id) {
  std::lock_guard lock(registry().mu);
  registry().groups.erase(id);
}

std::int64_t ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

}  // namespace

// The observer is held by reference, so it must outlive the collector.
LineCollector::LineCollector(std::string_view stage, const Observer& observer) : stage_(stage), observer_(observer) {}

// Chunks may break anywhere: "ab" and then "c\nd" gives the line "abc" and leaves "d" pending for
// the next call.
void LineCollector::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    // A line longer than the whole cap is no answer of ours: it is dropped up to its end rather
    // than held in memory.
    if (!overlong_) {
      pending_.append(piece);
      // Checked after appending, so a line of exactly the cap still passes.
      if (pending_.size() > FACTS_STDOUT_CAP) {
        pending_.clear();
        pending_.shrink_to_fit();
        overlong_ = true;
      }
    }
    // Without a line feed the line is unfinished; pending_ and overlong_ carry over to the next
    // chunk.
    if (nl == std::string_view::npos) break;
    if (!overlong_) line(pending_);
    pending_.clear();
    overlong_ = false;
    bytes.remove_prefix(nl + 1);
  }
}

// Output that ended with a line feed leaves pending_ empty, so no extra empty line is added. A
// second call does nothing.
void LineCollector::finish() {
  if (!pending_.empty() && !overlong_) line(pending_);
  pending_.clear();
  overlong_ = false;
}

std::string LineCollector::take() {
  std::string out;
  for (auto& l : lines_) out += l;
  return out;
}

void LineCollector::line(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  // One bad byte costs that byte, not the rest of the output and the answer after it.
  std::string text = core::to_valid_utf8(raw);
  // A progress line is reported and also kept in the output.
  if (auto value = native_events::marker_in(text, stage_)) observer_(*value);
  text += '\n';
  size_ += text.size();
  lines_.push_back(std::move(text));
  // The newest line stays even when it alone is over the limit: a line of exactly the cap passes
  // feed, and its added line feed makes it one byte too big.
  while ((size_ > FACTS_STDOUT_CAP || lines_.size() > FACTS_STDOUT_LINES) && lines_.size() > 1) {
    size_ -= lines_.front().size();
    lines_.pop_front();
  }
}

std::size_t facts_groups_registered() {
  std::lock_guard lock(registry().mu);
  return registry().groups.size();
}

// The lock is held through the signalling, so a run about to reap its leader waits in
// unregister_group. Erasing an id already cleared here does nothing.
void stop_facts_on_quit() {
  std::lock_guard lock(registry().mu);
  for (pid_t id : registry().groups) core::signal_group(id, SIGKILL);
  registry().groups.clear();
}

std::optional<core::Command> lowered(const core::Command& cmd) {
  if (LOWERED.load(std::memory_order_acquire) == 0) return std::nullopt;
  struct stat st {};
  // Where nice is absent the caller keeps its own command and runs at normal priority.
  if (::stat(NICE, &st) != 0) return std::nullopt;
  core::Command out;
  out.program = NICE;
  // "ffmpeg -y" becomes "/usr/bin/nice -n 10 ffmpeg -y". nice replaces itself with the program, so
  // the process id stays that of the real child.
  out.args = {"-n", "10", cmd.program};
  out.args.insert(out.args.end(), cmd.args.begin(), cmd.args.end());
  // Only the fields copied here carry over; one added to Command must be copied too.
  out.env = cmd.env;
  out.env_remove = cmd.env_remove;
  out.clear_env = cmd.clear_env;
  out.cwd = cmd.cwd;
  return out;
}

// An error means the run was stopped, could not start or could not be waited for. A child that
// exits with a failure code still yields a FactsRun, so callers must check its status.
core::Result<FactsRun> run_facts_child(core::Command cmd, std::string_view stage, const Observer& observer,
                                       const std::function<bool()>& keep_going, bool framed, bool lower) {
  if (!keep_going()) return core::err(std::string(FACTS_STOPPED));
  if (lower) {
    if (auto niced = lowered(cmd)) cmd = std::move(*niced);
  }
  auto t0 = Clock::now();
  LineCollector out(stage, observer);
  child_runner::Watch watch;
  watch.keep_going = keep_going;
  watch.poll = FACTS_POLL;
  watch.exit_drain = native_events::EXIT_DRAIN;
  watch.stderr_cap = watch.stderr_keep = FACTS_STDERR_KEEP;
  watch.on_stdout = [&](std::string_view b) { out.feed(b); };
  watch.on_start = [&](pid_t id) {
    register_group(id);
    // Restarted once the child exists, so wall_ms leaves out the time spent spawning.
    t0 = Clock::now();
    if (framed) observer(Json{{"phase", "start"}, {"stage", std::string(stage)}});
  };
  watch.before_reap = [](pid_t id) { unregister_group(id); };
  auto ran = child_runner::run(std::move(cmd), watch);
  if (!ran) return core::err(fmt::format("{} spawn failed: {}", stage, ran.error()));
  const std::int64_t wall_ms = ms_since(t0);
  if (ran->cancelled) {
    if (framed)
      observer(Json{{"note", "stopped"},
                    {"ok", false},
                    {"phase", "failed"},
                    {"stage", std::string(stage)},
                    {"wall_ms", wall_ms}});
    return core::err(std::string(FACTS_STOPPED));
  }
  if (ran->wait_error) return core::err(fmt::format("{} wait failed: {}", stage, *ran->wait_error));
  // Comes before the closing value, so a last progress line without a line feed still reaches the
  // observer ahead of "done" or "failed".
  out.finish();
  const core::ExitStatus& status = ran->status;
  // A child ended by a signal has no exit code and reports null.
  const Json code = status.exited ? Json(status.code) : Json(nullptr);
  if (framed && status.success())
    observer(Json{{"code", 0}, {"ok", true}, {"phase", "done"}, {"stage", std::string(stage)}, {"wall_ms", wall_ms}});
  else if (framed)
    observer(
        Json{{"code", code}, {"ok", false}, {"phase", "failed"}, {"stage", std::string(stage)}, {"wall_ms", wall_ms}});
  return FactsRun{status, out.take(), std::move(ran->err)};
}

core::Result<std::filesystem::path> unique_scratch(std::string_view prefix) {
  static std::atomic<std::uint64_t> seq{0};
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before 1970 counts as 0. The sequence number keeps apart calls made within
  // one millisecond.
  const auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  return core::make_temp_subdir(
      fmt::format("{}-{}-{}-{}-", prefix, ::getpid(), ms, seq.fetch_add(1, std::memory_order_relaxed)));
}

std::optional<std::string> marked_raw(std::string_view text, std::string_view marker) {
  return runtime::extract_marked_json(text, marker);
}

std::string tail_bytes(std::string_view bytes) { return native_events::tail(bytes, 4); }

core::Status extract_wav(const std::filesystem::path& source, const std::filesystem::path& wav,
                         const Observer& observer) {
  core::Command cmd;
  cmd.program = runtime::resolve_tool(runtime::FFMPEG_VAR, "ffmpeg");
  cmd.args = {"-v", "error", "-y"};
  const auto input = ffmpeg_input::input_args(source);
  cmd.args.insert(cmd.args.end(), input.begin(), input.end());
  // Drops video and mixes the sound to one channel at 16000 samples a second; the -y above lets
  // ffmpeg overwrite an existing file.
  cmd.args.insert(cmd.args.end(), {"-vn", "-ac", "1", "-ar", "16000", ffmpeg_input::file_url(wav)});
  child_runner::add_tool_env(cmd);
  if (auto niced = lowered(cmd)) cmd = std::move(*niced);
  auto run = native_events::run_with_observed(std::move(cmd), "extract audio", observer, {});
  if (!run) return core::err(fmt::format("ffmpeg spawn failed: {}", run.error()));
  if (!run->status.success()) return core::err(fmt::format("ffmpeg wav extract failed: {}", tail_bytes(run->err)));
  return {};
}

}  // namespace marlow::perception_spine
