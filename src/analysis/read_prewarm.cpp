#include "analysis/read_prewarm.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "analysis/facts_child.hpp"
#include "analysis/speaker_gate.hpp"
#include "core/child.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "models/local_planner.hpp"
#include "runtime/child_runner.hpp"

namespace marlow::read_prewarm {

namespace {

using Clock = std::chrono::steady_clock;
// The longest answer line kept; anything longer is no warm-up answer.
constexpr std::size_t MAX_LINE = 64u << 10;

struct Prewarm {
  std::mutex mu;
  std::optional<core::Child> child;
  WarmState state;
  bool exporting = false;
};

Prewarm& cell() {
  static Prewarm p;
  return p;
}

void info(const std::string& line) { core::log_line(LOG_TARGET, core::Level::Info, line); }

// Kills the child's whole group and reaps it. The leader is unreaped until the wait, so its
// group id is still its own when the signal goes.
void kill_and_reap(core::Child& child) {
  core::signal_group(child.pid(), SIGKILL);
  (void)child.wait();
}

// Standard output as it comes: the first line holding the marker is kept, everything else is read
// and let go, so the tool never blocks on a full pipe and a flood costs no memory.
class AnswerLine {
 public:
  void feed(std::string_view bytes) {
    while (!bytes.empty() && !found_) {
      const std::size_t nl = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, nl);
      if (!overlong_) {
        line_.append(piece);
        if (line_.size() > MAX_LINE) {
          line_.clear();
          overlong_ = true;
        }
      }
      if (nl == std::string_view::npos) return;
      end_line();
      bytes.remove_prefix(nl + 1);
    }
  }
  void finish() {
    if (!found_) end_line();
  }
  const std::optional<std::string>& answer() const { return answer_; }

 private:
  void end_line() {
    std::string_view l = line_;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!overlong_) {
      if (auto at = l.find(MARKER); at != std::string_view::npos) {
        answer_ = std::string(core::trim_unicode(core::to_valid_utf8(l.substr(at + MARKER.size()))));
        found_ = true;
      }
    }
    line_.clear();
    overlong_ = false;
  }
  std::string line_;
  bool overlong_ = false;
  bool found_ = false;
  std::optional<std::string> answer_;
};

// Reads what is waiting on the descriptor (waiting up to `wait` for it, at most a megabyte, so a
// flood never keeps the caller from its checks); false at the end of the stream.
bool drain(int fd, AnswerLine& out, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
  char buf[8192];
  for (int reads = 0; reads < 128; ++reads) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.feed(std::string_view(buf, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

// The state an answer line gives.
WarmState judge(const std::optional<std::string>& answer) {
  if (!answer) return WarmState::failed("the warm-up printed no result");
  auto doc = core::parse_json(*answer);
  if (!doc) return WarmState::failed(fmt::format("warm-up result is not JSON: {}", doc.error()));
  if (doc->is_object()) {
    auto ok = doc->find("ok");
    if (ok != doc->end() && ok->is_boolean() && ok->get<bool>()) {
      auto whole = [&](const char* key) -> std::uint64_t {
        auto it = doc->find(key);
        return it != doc->end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
      };
      return WarmState::warm(whole("wall_ms"), whole("rss_bytes"));
    }
    if (auto e = doc->find("error"); e != doc->end() && e->is_string()) return WarmState::failed(e->get<std::string>());
  }
  return WarmState::failed("the warm-up did not say why it failed");
}

}  // namespace

WarmState state() {
  std::lock_guard lock(cell().mu);
  return cell().state;
}

void set(WarmState s) {
  std::lock_guard lock(cell().mu);
  cell().state = std::move(s);
}

bool exporting() {
  std::lock_guard lock(cell().mu);
  return cell().exporting;
}

void run_warmup(const std::filesystem::path& resources, std::chrono::milliseconds deadline,
                const std::stop_token& stop) {
  Prewarm& p = cell();
  const std::filesystem::path tool = resources / "sidecar" / "storyscan";
  struct stat st {};
  if (::stat(tool.c_str(), &st) != 0) {
    set(WarmState::failed(fmt::format("storyscan sidecar missing: {}", tool.string())));
    return;
  }
  int out_fd = -1;
  pid_t pid = 0;
  {
    std::lock_guard lock(p.mu);
    if (p.exporting) {
      p.state = WarmState{WarmState::Kind::Evicted};
      info("[prewarm] skipped: an export is running");
      return;
    }
    if (p.state.kind == WarmState::Kind::Warming) return;
    core::Command cmd;
    cmd.program = tool.string();
    cmd.args = {"--warmup"};
    cmd.stdin_mode = core::Stdio::Null;
    cmd.stdout_mode = core::Stdio::Pipe;
    cmd.stderr_mode = core::Stdio::Null;
    cmd.new_process_group = true;
    if (auto env = local_planner::tool_env()) cmd.env = *env;
    auto spawned = child_runner::start(cmd);
    if (!spawned) {
      p.state = WarmState::failed(fmt::format("could not start the warm-up: {}", spawned.error()));
      return;
    }
    out_fd = spawned->take_stdout();
    pid = spawned->pid();
    p.child = std::move(*spawned);
    p.state = WarmState{WarmState::Kind::Warming};
  }
  ::fcntl(out_fd, F_SETFL, ::fcntl(out_fd, F_GETFL) | O_NONBLOCK);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_out{out_fd};
  AnswerLine answer;
  bool open = true;
  const auto until = Clock::now() + deadline;
  std::optional<core::Child> ended;
  for (;;) {
    if (open) open = drain(out_fd, answer, POLL);
    else std::this_thread::sleep_for(POLL);
    std::lock_guard lock(p.mu);
    if (!p.child || p.child->pid() != pid) return;  // an export took it: nothing is recorded
    if (stop.stop_requested()) {
      kill_and_reap(*p.child);
      p.child.reset();
      p.state = WarmState::failed("the warm-up did not finish: the program is quitting");
      return;
    }
    auto done = core::ended_unreaped(pid);
    if (!done) {
      kill_and_reap(*p.child);
      p.child.reset();
      p.state = WarmState::failed(fmt::format("the warm-up did not finish: {}", done.error()));
      return;
    }
    if (*done) {
      ended = std::move(p.child);
      p.child.reset();
      break;
    }
    if (Clock::now() >= until) {
      // Reaped under the lock, so an eviction never finds a child that is half gone.
      kill_and_reap(*p.child);
      p.child.reset();
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
      p.state = WarmState::failed(fmt::format("the warm-up did not finish: no answer within {} s", seconds));
      info(fmt::format("[prewarm] no warm-up: {}", p.state.error));
      return;
    }
  }
  // Whatever the group left behind goes before the leader is reaped.
  core::signal_group(pid, SIGKILL);
  (void)ended->wait();
  const auto drain_until = Clock::now() + std::chrono::seconds(2);
  while (open && Clock::now() < drain_until) open = drain(out_fd, answer, POLL);
  answer.finish();
  WarmState outcome = judge(answer.answer());
  std::lock_guard lock(p.mu);
  if (p.state.kind == WarmState::Kind::Evicted) return;
  if (outcome.kind == WarmState::Kind::Warm)
    info(fmt::format("[prewarm] on-device model warm in {}ms, warm-up process held {} bytes", outcome.wall_ms,
                     outcome.rss_bytes));
  else info(fmt::format("[prewarm] no warm-up: {}", outcome.error));
  p.state = std::move(outcome);
}

void spawn_at_launch(const std::filesystem::path& resources) {
  // The warm-up is optional: without its thread (the runtime logs why) the state stays Idle.
  (void)core::runtime().spawn_thread(
      "read-prewarm", [resources](const std::stop_token& stop) { run_warmup(resources, DEADLINE, stop); });
}

void evict_for_export() {
  local_planner::global().evict_for_export();
  perception_spine::evict_speakers_for_export();
  std::lock_guard lock(cell().mu);
  Prewarm& p = cell();
  p.exporting = true;
  if (p.child) {
    kill_and_reap(*p.child);
    p.child.reset();
    info("[prewarm] evicted for an export");
  }
  p.state = WarmState{WarmState::Kind::Evicted};
}

void release_after_export() {
  local_planner::release_after_export();
  perception_spine::release_speakers_after_export();
  std::lock_guard lock(cell().mu);
  cell().exporting = false;
}

}  // namespace marlow::read_prewarm
