#include "runtime/child_runner.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "runtime/resources.hpp"

namespace marlow::child_runner {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t READ_CHUNK = 65536;
// Reads of one pipe in one pass: a pipe that never runs dry still leaves time for the clock.
constexpr int READS_PER_PASS = 16;

// The newest bytes of standard error: all while they fit the cap, past it exactly the newest keep.
class Tail {
 public:
  Tail(std::size_t cap, std::size_t keep) : cap_(std::max<std::size_t>(cap, 1)), keep_(std::min(keep, cap_)) {}
  void add(std::string_view bytes) {
    total_ += bytes.size();
    if (bytes.size() >= cap_) {
      held_.assign(bytes.substr(bytes.size() - cap_));
      return;
    }
    held_.append(bytes);
    if (held_.size() > 2 * cap_) held_.erase(0, held_.size() - cap_);
  }
  std::string take() {
    if (total_ <= cap_) return std::move(held_);
    return held_.substr(held_.size() - std::min(held_.size(), keep_));
  }

 private:
  std::size_t cap_, keep_;
  std::uint64_t total_ = 0;
  std::string held_;
};

// Reads what the pipe holds; false at its end (or on an error).
bool drain(int fd, char* buf, const std::function<void(std::string_view)>& sink) {
  for (int reads = 0; reads < READS_PER_PASS; ++reads) {
    const ssize_t n = ::read(fd, buf, READ_CHUNK);
    if (n > 0) {
      sink(std::string_view(buf, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

}  // namespace

std::map<std::string, std::string> tool_env(unsigned tools) {
  std::map<std::string, std::string> env{{"PATH", runtime::augmented_path()}};
  if (tools & WITH_FFMPEG) env[runtime::FFMPEG_VAR] = runtime::resolve_tool(runtime::FFMPEG_VAR, "ffmpeg");
  if (tools & WITH_FFPROBE) env[runtime::FFPROBE_VAR] = runtime::resolve_tool(runtime::FFPROBE_VAR, "ffprobe");
  if (tools & WITH_WHISPER) env[runtime::WHISPER_VAR] = runtime::resolve_tool(runtime::WHISPER_VAR, "whisper-cli");
  return env;
}

void add_tool_env(core::Command& cmd, unsigned tools) {
  for (auto& [k, v] : tool_env(tools)) cmd.env[k] = std::move(v);
}

core::Result<core::Child> start(const core::Command& cmd) { return core::spawn(cmd); }

core::Result<pid_t, int> start_tied(const std::string& program, const std::vector<std::string>& args,
                                    const std::vector<std::string>& env) {
  return core::spawn_tied(program, args, env);
}

core::Result<core::Captured> capture(const core::Command& cmd, const core::CaptureLimits& limits) {
  return core::run_capture(cmd, limits);
}

core::Result<core::Captured> capture(core::Child child, bool group, const core::CaptureLimits& limits) {
  return core::capture(std::move(child), group, limits);
}

core::Result<Ran> run(core::Command cmd, const Watch& watch) {
  cmd.stdin_mode = core::Stdio::Null;
  cmd.stdout_mode = core::Stdio::Pipe;
  cmd.stderr_mode = core::Stdio::Pipe;
  cmd.new_process_group = true;
  auto spawned = core::spawn(cmd);
  if (!spawned) return core::err(spawned.error());
  core::Child child = std::move(*spawned);
  const pid_t id = child.pid();
  if (watch.on_start) watch.on_start(id);

  Ran ran;
  Tail err(watch.stderr_cap, watch.stderr_keep);
  const std::function<void(std::string_view)> out_sink = [&](std::string_view b) {
    if (watch.on_stdout) watch.on_stdout(b);
  };
  const std::function<void(std::string_view)> err_sink = [&](std::string_view b) { err.add(b); };
  const int fds[2] = {child.stdout_fd(), child.stderr_fd()};
  for (int fd : fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  bool open[2] = {true, true};
  std::string buf(READ_CHUNK, '\0');

  std::optional<Clock::time_point> exited_at, stopped_at;
  bool killed = false;
  auto last_asked = Clock::now();
  auto stop = [&](bool late) {
    stopped_at = Clock::now();
    if (late) ran.timed_out = true;
    else ran.cancelled = true;
    const bool now = watch.term_grace.count() <= 0;
    core::signal_group(id, now ? SIGKILL : SIGTERM);
    killed = now;
  };
  for (;;) {
    pollfd p[2];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i)
      if (open[i]) p[n++] = pollfd{fds[i], POLLIN, 0};
    auto wait = watch.poll;
    if (watch.deadline && !stopped_at && !exited_at)
      wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*watch.deadline - Clock::now()),
                        std::chrono::milliseconds(0), wait);
    if (n > 0) ::poll(p, n, static_cast<int>(wait.count()));
    else ::poll(nullptr, 0, static_cast<int>(wait.count()));
    for (nfds_t k = 0; k < n; ++k) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int i = p[k].fd == fds[0] ? 0 : 1;
      open[i] = drain(fds[i], buf.data(), i == 0 ? out_sink : err_sink);
    }
    if (!exited_at) {
      auto done = core::ended_unreaped(id);
      const auto now = Clock::now();
      if (!done) {
        ran.wait_error = done.error();
        core::signal_group(id, SIGKILL);
        exited_at = now;
      } else if (*done) {
        exited_at = now;
      } else if (!stopped_at) {
        if (watch.deadline && now >= *watch.deadline) {
          stop(true);
        } else if (watch.keep_going && now - last_asked >= watch.poll) {
          last_asked = now;
          if (!watch.keep_going()) stop(false);
        }
      } else if (!killed && now - *stopped_at >= watch.term_grace) {
        core::signal_group(id, SIGKILL);
        killed = true;
      }
    }
    // A stopped run's output is not read on: nothing of it is an answer.
    if (exited_at &&
        ((!open[0] && !open[1]) || stopped_at || ran.wait_error || Clock::now() - *exited_at >= watch.exit_drain))
      break;
  }
  // What already waits in a pipe still held open is read once more, whichever pipe the last pass
  // found busy.
  if (!stopped_at)
    for (int i = 0; i < 2; ++i)
      if (open[i]) drain(fds[i], buf.data(), i == 0 ? out_sink : err_sink);
  // The leader has ended but is not reaped, so the group id is still this run's: whatever it left
  // behind goes now, the caller's registry lets go of the group, and only then is it reaped.
  core::signal_group(id, SIGKILL);
  if (watch.before_reap) watch.before_reap(id);
  auto status = child.wait();
  if (!status && !ran.wait_error) ran.wait_error = status.error();
  if (status) ran.status = *status;
  ran.err = err.take();
  return ran;
}

}  // namespace marlow::child_runner
