#include "runtime/native_events.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/webshell.hpp"

namespace marlow::native_events {
namespace {

using Clock = std::chrono::steady_clock;

// Large reads keep a flood of output cheap; the caps below decide what is kept, not the reads.
constexpr std::size_t READ_CHUNK = 65536;
// Without a pollable process handle the exit is looked for this often.
constexpr int EXIT_POLL_MS = 50;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Tells the standard-error reader to stop: the flag is seen between reads of a pipe that never
// runs dry (a grandchild flooding it), the event wakes a reader waiting on an empty one.
class StopSignal {
 public:
  StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC)) {}
  bool ok() const { return fd_.get() >= 0; }
  int fd() const { return fd_.get(); }
  bool requested() const { return requested_.load(std::memory_order_relaxed); }
  void request() {
    requested_ = true;
    std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(fd_.get(), &one, sizeof one);
  }

 private:
  Fd fd_;
  std::atomic<bool> requested_{false};
};

// The newest bytes of standard error in a ring: reads land in place, nothing is ever moved.
class StderrRing {
 public:
  StderrRing() : buf_(STDERR_CAP) {}

  // Room for the next read: up to the ring's end.
  char* space() { return buf_.data() + pos_; }
  std::size_t room() const { return std::min(READ_CHUNK, buf_.size() - pos_); }
  void wrote(std::size_t n) {
    pos_ = (pos_ + n) % buf_.size();
    total_ += n;
  }

  // All of it while it fits the cap; beyond the cap only the newest STDERR_KEEP bytes.
  std::string text() const {
    if (total_ <= buf_.size()) return std::string(buf_.data(), total_);
    const std::size_t keep = STDERR_KEEP;
    if (pos_ >= keep) return std::string(buf_.data() + pos_ - keep, keep);
    std::string out(buf_.data() + buf_.size() - (keep - pos_), keep - pos_);
    out.append(buf_.data(), pos_);
    return out;
  }

 private:
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::uint64_t total_ = 0;
};

// The newest bytes of standard error, read on a thread of its own so that a child writing much
// there never blocks on a full pipe.
std::string read_stderr(int fd, const StopSignal& stop) {
  StderrRing ring;
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
  while (!stop.requested()) {
    // Read while there is something to read; poll only when the pipe is empty.
    ssize_t n = ::read(fd, ring.space(), ring.room());
    if (n > 0) {
      ring.wrote(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
    if (errno == EINTR) continue;
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
  }
  return ring.text();
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Standard output, split into lines as it arrives; progress lines go to the observer before
// the next line is looked at. Either every line is kept, or (for callers that read only the
// answer) only the lines that carry the answer's marker.
class StdoutLines {
 public:
  StdoutLines(std::string_view stage, const Observer& observer, const RunLimits& limits)
      : stage_(stage), observer_(observer), cap_(limits.stdout_cap), keep_marker_(limits.answer_marker) {}

  void feed(const char* data, std::size_t n) {
    if (keep_marker_.empty()) {
      std::size_t scan = out_.size();
      out_.append(data, n);
      for (std::size_t nl; (nl = out_.find('\n', scan)) != std::string::npos; scan = nl + 1) {
        line(std::string_view(out_).substr(start_, nl + 1 - start_));
        start_ = nl + 1;
      }
      if (out_.size() > cap_) trim();
      return;
    }
    // Only the unfinished last line is held; whole lines are looked at where they were read.
    std::string_view chunk(data, n);
    for (std::size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
      if (partial_.empty()) {
        marked_line(chunk.substr(0, nl + 1));
      } else {
        partial_.append(chunk.substr(0, nl + 1));
        marked_line(partial_);
        partial_.clear();
      }
    }
    partial_.append(chunk);
    if (partial_.size() > cap_) {  // a line longer than the cap cannot be kept whole
      partial_.clear();
      broken_ = true;
      trimmed_ = true;
    }
  }

  // End of output: a last line without a line feed still counts.
  std::string finish() {
    if (!keep_marker_.empty()) {
      if (!partial_.empty()) marked_line(partial_);
      partial_.clear();
      return std::move(out_);
    }
    if (start_ < out_.size()) line(std::string_view(out_).substr(start_));
    start_ = out_.size();
    return std::move(out_);
  }
  bool trimmed() const { return trimmed_; }

 private:
  void line(std::string_view raw) {
    if (broken_) {  // the head of this line was dropped by trim(); it cannot be read as a value
      broken_ = false;
      return;
    }
    if (!observer_ || raw.find(PROGRESS_MARKER) == std::string_view::npos) return;
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
    if (auto value = marker_in(core::to_valid_utf8(raw), stage_)) observer_(*value);
  }

  void marked_line(std::string_view raw) {
    const bool whole = !broken_;
    line(raw);
    if (!whole || raw.find(keep_marker_) == std::string_view::npos) return;
    out_.append(raw);
    if (out_.size() > cap_) {
      // Keeps the newest half of the cap, from a line start.
      std::size_t want = out_.size() - cap_ / 2;
      std::size_t cut = out_.find('\n', want == 0 ? 0 : want - 1);
      out_.erase(0, cut == std::string::npos ? out_.size() : cut + 1);
      trimmed_ = true;
    }
  }

  // Keeps the newest half of the cap, cut at a line start where there is one.
  void trim() {
    std::size_t want = out_.size() - cap_ / 2;
    std::size_t cut = out_.find('\n', want == 0 ? 0 : want - 1);
    if (cut != std::string::npos && cut + 1 <= start_) {
      cut += 1;
    } else {
      cut = want;
      if (cut > start_) broken_ = true;
    }
    out_.erase(0, cut);
    start_ = cut > start_ ? 0 : start_ - cut;
    trimmed_ = true;
  }

  std::string_view stage_;
  const Observer& observer_;
  std::size_t cap_;
  std::string keep_marker_;
  std::string out_;
  std::string partial_;
  std::size_t start_ = 0;
  bool broken_ = false;
  bool trimmed_ = false;
};

// A process handle that polls readable once the child has ended (always close-on-exec).
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

core::Json start_value(std::string_view stage) {
  core::Json v = core::Json::object();
  v["stage"] = stage;
  v["phase"] = "start";
  return v;
}

std::uint64_t whole_ms(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

core::Result<RunOutput> piped_observed(core::Command cmd, std::string_view stage, const Observer& observer,
                                       const SpawnCallback& on_spawn, const RunLimits& limits) {
  cmd.stdin_mode = core::Stdio::Null;
  cmd.stdout_mode = core::Stdio::Pipe;
  cmd.stderr_mode = core::Stdio::Pipe;
  auto spawned = core::spawn(cmd);
  if (!spawned) return core::err(spawned.error());
  core::Child child = std::move(spawned.value());
  if (on_spawn) on_spawn(child.pid());

  Fd out(child.take_stdout());
  Fd err(child.take_stderr());
  if (out.get() < 0) return core::err(fmt::format("{}: no stdout pipe", stage));
  if (err.get() < 0) return core::err(fmt::format("{}: no stderr pipe", stage));
  set_nonblocking(out.get());
  set_nonblocking(err.get());

  StopSignal stop;
  if (!stop.ok()) return core::err(fmt::format("{}: no stderr reader: {}", stage, std::strerror(errno)));
  std::packaged_task<std::string()> reader([fd = err.get(), &stop] { return read_stderr(fd, stop); });
  std::future<std::string> err_tail = reader.get_future();
  std::thread err_thread;
  try {
    err_thread = std::thread(std::move(reader));
  } catch (const std::system_error& e) {
    return core::err(fmt::format("{}: no stderr reader: {}", stage, e.what()));
  }
  // Every way out of this function ends the reader before its pipe and signal go.
  struct Joiner {
    std::thread& t;
    StopSignal& stop;
    ~Joiner() {
      if (t.joinable()) {
        stop.request();
        t.join();
      }
    }
  } joiner{err_thread, stop};

  // Standard output is read until its end, but once the child has exited only for a bounded
  // time: a grandchild that inherited the pipe must not hold the run open.
  StdoutLines lines(stage, observer, limits);
  Fd exit_fd(open_pidfd(child.pid()));
  std::optional<core::ExitStatus> status;
  Clock::time_point drain_until{};
  std::vector<char> buf(READ_CHUNK);
  for (;;) {
    if (out.get() < 0) {
      if (status) break;
      auto waited = child.wait();
      if (!waited) return core::err(waited.error());
      status = *waited;
      drain_until = Clock::now() + limits.exit_drain;
      continue;
    }
    if (status && Clock::now() >= drain_until) {
      out.reset();
      continue;
    }
    // Read while the pipe holds something; wait only when it is empty.
    ssize_t n = ::read(out.get(), buf.data(), buf.size());
    if (n > 0) {
      lines.feed(buf.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      out.reset();  // end of output, or a pipe that can no longer be read: what was read stays
      continue;
    }
    int timeout = -1;
    if (status)
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(drain_until - Clock::now()).count());
    else if (exit_fd.get() < 0) timeout = EXIT_POLL_MS;
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {status ? -1 : exit_fd.get(), POLLIN, 0}};
    int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) {
      out.reset();
      continue;
    }
    if (!status && (exit_fd.get() < 0 || (ready > 0 && (fds[1].revents & POLLIN)))) {
      if (auto st = child.try_wait()) {
        status = *st;
      } else if (exit_fd.get() >= 0) {
        // The handle says the child is gone but it could not be reaped here: wait says why.
        auto waited = child.wait();
        if (!waited) return core::err(waited.error());
        status = *waited;
      }
      if (status) drain_until = Clock::now() + limits.exit_drain;
    }
  }

  RunOutput result;
  result.status = *status;
  result.out = lines.finish();
  result.out_trimmed = lines.trimmed();
  if (err_tail.wait_until(drain_until) != std::future_status::ready) stop.request();
  err_thread.join();
  result.err = err_tail.get();
  return result;
}

core::Result<RunOutput> run_with_observed(core::Command cmd, std::string_view stage, const Observer& observer,
                                          const SpawnCallback& on_spawn, const RunLimits& limits) {
  auto started = Clock::now();
  if (observer) observer(start_value(stage));
  auto result = piped_observed(std::move(cmd), stage, observer, on_spawn, limits);
  core::Json end = core::Json::object();
  end["stage"] = stage;
  auto wall = whole_ms(Clock::now() - started);
  if (!result) {
    end["phase"] = "failed";
    end["ok"] = false;
    end["wall_ms"] = wall;
    end["note"] = result.error();
  } else if (!result->status.success()) {
    end["phase"] = "failed";
    end["ok"] = false;
    end["wall_ms"] = wall;
    end["code"] = result->status.exited ? core::Json(result->status.code) : core::Json(nullptr);
    end["note"] = tail(result->err, 2);
  } else {
    end["phase"] = "done";
    end["ok"] = true;
    end["wall_ms"] = wall;
  }
  if (observer) observer(end);
  return result;
}

core::Result<RunOutput> run(platform::Webshell& shell, core::Command cmd, std::string_view stage,
                            const RunLimits& limits) {
  Observer emit = [&shell](const core::Json& value) { shell.emit(PROGRESS_EVENT, value); };
  return run_with_observed(std::move(cmd), stage, emit, {}, limits);
}

core::Result<std::string> run_piped(core::Command cmd, std::string_view tool, const Observer& observer) {
  auto result = piped_observed(std::move(cmd), tool, observer, {});
  if (!result) return core::err(fmt::format("{} spawn failed: {}", tool, result.error()));
  if (result->out.empty() && !result->status.success())
    return core::err(fmt::format("{} exited {} (stderr: {})", tool, result->status.describe(), tail(result->err, 4)));
  return core::to_valid_utf8(result->out);
}

std::optional<core::Json> marker_in(std::string_view line, std::string_view stage) {
  auto at = line.find(PROGRESS_MARKER);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = core::trim_unicode(line.substr(at + PROGRESS_MARKER.size()));
  if (rest.empty()) return std::nullopt;
  auto value = core::parse_json(rest);
  if (!value) return std::nullopt;
  if (value->is_object()) (*value)["stage"] = stage;
  return std::move(value.value());
}

std::vector<std::string_view> protocol_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view l = text.substr(start, end - start);
    if (nl != std::string_view::npos && !l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(l);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string tail(std::string_view bytes, std::size_t n) {
  std::string text = core::to_valid_utf8(bytes);
  auto lines = protocol_lines(text);
  std::string joined;
  std::size_t taken = 0;
  for (auto it = lines.rbegin(); it != lines.rend() && taken < n; ++it, ++taken) {
    if (taken) joined += " | ";
    joined.append(*it);
  }
  return joined;
}

}  // namespace marlow::native_events
