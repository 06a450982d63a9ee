/*
 * Runs a long child process while a second thread measures the files it writes and judges whether
 * it is still getting on. On each tick run_in's watcher takes a fresh Mark and hands it to
 * Watch::step, which returns a heartbeat, a log warning or an order to kill the group. Registry
 * counts runs from begin until registered, so a quit can wait for children that are just starting
 * and then kill them all. Before the leader is reaped, the watcher is joined, the group removed
 * and then retired. One mutex orders the values sent to the observer and another guards the stop
 * reason.
 */
#include "analysis/finish_watch.hpp"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <sys/stat.h>
#include <thread>

#include <fmt/format.h>

#include "analysis/facts_child.hpp"
#include "core/log.hpp"
#include "runtime/child_runner.hpp"
#include "runtime/native_events.hpp"

namespace marlow::finish_watch {

namespace {

using core::Json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bounds the length before it is turned into integer milliseconds, so a huge value cannot
// overflow.
constexpr double DAY_SECONDS = 86'400;
// How far and how wide the growth mark looks: a pass writes a handful of files.
constexpr int MARK_DEPTH = 32;
// Counted over all watched paths together, since mark_at passes one counter through every call.
constexpr std::size_t MARK_ENTRIES = 100'000;
constexpr milliseconds POLL{50};

void warn(const std::string& line) { core::log_line(LOG_TARGET, core::Level::Warn, line); }

// Adds one path and, for a folder, what lies below it. Folders give only their modification time,
// while links, pipes and devices add nothing.
void mark_one(const std::filesystem::path& p, int depth, std::size_t& seen, Mark& m) {
  if (++seen > MARK_ENTRIES) return;
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return;
  const bool file = S_ISREG(st.st_mode), dir = S_ISDIR(st.st_mode);
  if (!file && !dir) return;
  const std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  if (!m.latest_ns || ns > *m.latest_ns) m.latest_ns = ns;
  if (file) {
    // Counting blocks as well as length shows growth when a file fills space its length already
    // covered. A 1000-byte file with 8 blocks adds 1000 + 4096 = 5096.
    m.bytes += static_cast<std::uint64_t>(st.st_size) + 512u * static_cast<std::uint64_t>(st.st_blocks);
    return;
  }
  // A folder at the depth limit still gives its own time but is not entered.
  if (depth >= MARK_DEPTH) return;
  // With the error code a folder that vanishes or cannot be opened ends the loop instead of
  // throwing.
  std::error_code ec;
  std::filesystem::directory_iterator it(p, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (seen > MARK_ENTRIES) return;
    mark_one(it->path(), depth + 1, seen, m);
  }
}

// The end of a run for the watcher: set once, waited on with a deadline.
struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  // True when closed within `d`.
  bool wait_closed(milliseconds d) {
    std::unique_lock lock(mu);
    // The condition is tested before waiting, so a close that came earlier is not missed, and a
    // spurious wake-up does not count as one.
    return cv.wait_for(lock, d, [&] { return closed; });
  }
  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }
};

}  // namespace

// A program of 1200 s gets a stall limit of 300 s and an overall limit of 1200 s; one of 100 s
// gets the minimums, 90 s and 600 s. The tick keeps its default.
Limits Limits::for_program(std::optional<double> length_seconds) {
  double length = 0;
  if (length_seconds && std::isfinite(*length_seconds) && *length_seconds > 0)
    length = std::min(*length_seconds, DAY_SECONDS);
  Limits l;
  l.stall = milliseconds(static_cast<std::int64_t>(std::max(length * 0.25, 90.0) * 1000));
  l.overall = milliseconds(static_cast<std::int64_t>(std::max(length, 600.0) * 1000));
  return l;
}

// Part seconds are cut off, so 90,999 ms reads 1:30, and a negative time reads 0:00.
std::string minutes_text(milliseconds d) {
  const auto s = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

Mark mark_at(const std::vector<std::filesystem::path>& paths) {
  Mark m;
  std::size_t seen = 0;
  for (const auto& p : paths) mark_one(p, 0, seen, m);
  return m;
}

Watch::Watch(Limits limits, Words words, std::string stage, Clock::time_point start, Mark baseline)
    : limits_(limits),
      words_(std::move(words)),
      stage_(std::move(stage)),
      start_(start),
      last_progress_(start),
      mark_(baseline) {}

Watch::Step Watch::step(Clock::time_point now, const Mark& mark) {
  // Any difference counts as progress, a deletion or a shrinking file included. Files already in
  // the baseline do not.
  if (mark != mark_) {
    mark_ = mark;
    last_progress_ = now;
  }
  const auto elapsed = std::chrono::duration_cast<milliseconds>(now - start_);
  const auto idle = std::chrono::duration_cast<milliseconds>(now - last_progress_);
  const std::string quiet = "nothing new written for " + minutes_text(idle);
  Step s;
  if (elapsed < limits_.overall) {
    if (idle < limits_.stall) {
      s.event = Json{{"phase", "finish"}, {"stage", stage_}, {"what", words_.doing}};
    } else {
      // Logged once per Watch, even if writing resumes and stalls again; the event below still
      // tells the page on every quiet tick.
      if (!warned_stall_) {
        warned_stall_ = true;
        s.warning = fmt::format("{}: nothing new written for {} ({} into the pass); still watching", stage_,
                                minutes_text(idle), minutes_text(elapsed));
      }
      s.event = Json{{"phase", "finish"}, {"stage", stage_}, {"what", quiet}};
    }
    return s;
  }
  // Past the overall limit the stop is ordered even while files still grow, and again on every
  // later tick, with no heartbeat.
  s.stop = true;
  // The first tick past the limit fixes the sentence. With a 600 s limit, a tick at 601 s and a
  // write 3 s ago it reads "stopped at its 10:00 limit (10:01, still writing)".
  if (!reason_) {
    const std::string what = idle < limits_.stall ? std::string("still writing") : quiet;
    reason_ = fmt::format("The finish was stopped at its {} limit ({}, {}). {}", minutes_text(limits_.overall),
                          minutes_text(elapsed), what, words_.advice);
    s.warning = fmt::format("{}: {}", stage_, *reason_);
  } else if (!warned_again_) {
    warned_again_ = true;
    s.warning = fmt::format("{}: the stop did not land; sending it again each tick", stage_);
  }
  return s;
}

void Group::stop() {
  // Held while signalling, so retire cannot return, and the leader cannot be reaped, in the middle
  // of a kill.
  std::lock_guard lock(mu_);
  if (!retired_) core::signal_group(id_, SIGKILL);
}

void Group::retire() {
  std::lock_guard lock(mu_);
  retired_ = true;
}

// Each true must be matched by exactly one call of registered, or stop_all waits out its full
// time.
bool Registry::begin() {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  ++starting_;
  return true;
}

void Registry::registered(const std::shared_ptr<Group>& group) {
  bool kill = false;
  {
    std::lock_guard lock(mu_);
    if (starting_ > 0) --starting_;
    if (group) groups_.push_back(group);
    // Read in the same locked section that adds the group: either stop_all's copy holds the group
    // or this call sees killing_ and stops it itself.
    kill = killing_;
  }
  settled_.notify_all();
  if (kill && group) group->stop();
}

void Registry::remove(const std::shared_ptr<Group>& group) {
  std::lock_guard lock(mu_);
  groups_.erase(std::remove(groups_.begin(), groups_.end(), group), groups_.end());
}

void Registry::stop_all(milliseconds wait) {
  std::vector<std::shared_ptr<Group>> taken;
  {
    std::unique_lock lock(mu_);
    // Set before the wait, so starting_ can only fall from here on.
    stopping_ = true;
    settled_.wait_for(lock, wait, [&] { return starting_ == 0; });
    killing_ = true;
    // The copied pointers keep the groups alive while they are signalled outside the lock; one
    // retired meanwhile ignores the stop.
    taken = groups_;
  }
  for (const auto& g : taken) g->stop();
}

std::size_t Registry::groups() {
  std::lock_guard lock(mu_);
  return groups_.size();
}

Registry& live() {
  static Registry r;
  return r;
}

core::Result<Output> run_in(Registry& registry, core::Command cmd, const std::string& stage, const Observer& observer,
                            const std::vector<std::filesystem::path>& watched, const Limits& limits,
                            const Words& words) {
  if (!registry.begin()) return core::err(std::string(QUITTING));
  // Until its child registers, the run counts as starting; on every way out it stops counting.
  bool counted = true;
  struct Uncount {
    Registry& r;
    bool& counted;
    ~Uncount() {
      if (counted) r.registered(nullptr);
    }
  } uncount{registry, counted};

  // The child's end and the watcher's values go to the observer one at a time, and nothing of the
  // watcher's after the child's own end.
  std::mutex send_mu;
  bool ended = false;
  auto send_child = [&](const Json& v) {
    std::lock_guard lock(send_mu);
    observer(v);
  };
  auto send_watch = [&](const Json& v) {
    std::lock_guard lock(send_mu);
    if (!ended) observer(v);
  };

  const auto t0 = Clock::now();
  // Sent before the spawn, so a child that cannot start still gives a start value followed by a
  // failed one.
  send_child(Json{{"phase", "start"}, {"stage", stage}});
  auto wall = [&] { return std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count(); };

  // The watcher, started once the child's group is registered.
  Channel channel;
  std::mutex reason_mu;
  std::optional<std::string> reason;
  std::thread watcher;
  std::shared_ptr<Group> group;
  const Observer child_values = send_child;  // the collector keeps a reference
  perception_spine::LineCollector out(stage, child_values);
  child_runner::Watch watch;
  watch.poll = POLL;
  watch.stderr_cap = native_events::STDERR_CAP;
  watch.stderr_keep = native_events::STDERR_KEEP;
  watch.on_stdout = [&](std::string_view b) { out.feed(b); };
  watch.on_start = [&](pid_t id) {
    group = std::make_shared<Group>(id);
    // Cleared before registering, so that Uncount does not lower the starting count a second time.
    counted = false;
    registry.registered(group);
    try {
      // The baseline is measured on this thread before the watcher starts, and the start time is
      // copied in.
      watcher = std::thread([&, start = t0, baseline = mark_at(watched)] {
        Watch w(limits, words, stage, start, baseline);
        // The wait is both the tick and the way out: closing the channel wakes it at once.
        while (!channel.wait_closed(limits.tick)) {
          auto step = w.step(Clock::now(), mark_at(watched));
          if (step.warning) warn(*step.warning);
          if (step.stop) {
            {
              std::lock_guard lock(reason_mu);
              reason = w.stop_reason();
            }
            group->stop();
          }
          if (step.event) send_watch(*step.event);
        }
      });
    } catch (const std::exception& e) {
      // Without its watcher the pass still runs to its end and leaves the registry.
      warn(fmt::format("{}: the watcher could not start: {}", stage, e.what()));
    }
  };
  // The watcher ends and the group leaves the registry before the leader is reaped.
  watch.before_reap = [&](pid_t) {
    // The watcher must be joined first, as it uses group and other locals by reference. Retiring
    // is still needed after removal because stop_all may already hold a copy of the group.
    channel.close();
    if (watcher.joinable()) watcher.join();
    registry.remove(group);
    group->retire();
  };
  auto ran = child_runner::run(std::move(cmd), watch);
  if (!ran) {
    {
      std::lock_guard lock(send_mu);
      ended = true;
      observer(Json{{"note", ran.error()}, {"ok", false}, {"phase", "failed"}, {"stage", stage}, {"wall_ms", wall()}});
    }
    return core::err(ran.error());
  }
  // Flushes a last unfinished line while the child's values may still be sent, ahead of the
  // closing value.
  out.finish();
  std::string got_out = out.take();
  const core::ExitStatus& status = ran->status;
  {
    std::lock_guard lock(send_mu);
    ended = true;
    if (ran->wait_error) {
      observer(
          Json{{"note", *ran->wait_error}, {"ok", false}, {"phase", "failed"}, {"stage", stage}, {"wall_ms", wall()}});
    } else if (status.success()) {
      observer(Json{{"ok", true}, {"phase", "done"}, {"stage", stage}, {"wall_ms", wall()}});
    } else {
      // The code is null when a signal ended the child, as after the watcher's kill.
      observer(Json{{"code", status.exited ? Json(status.code) : Json(nullptr)},
                    {"note", native_events::tail(ran->err, 2)},
                    {"ok", false},
                    {"phase", "failed"},
                    {"stage", stage},
                    {"wall_ms", wall()}});
    }
  }
  if (ran->wait_error) return core::err(*ran->wait_error);
  // A failed or killed pass is returned as an Output, not an error; the caller tells them apart by
  // status and stop_reason.
  Output result{status, std::move(got_out), std::move(ran->err), std::nullopt};
  std::lock_guard lock(reason_mu);
  result.stop_reason = reason;
  return result;
}

core::Result<Output> run(core::Command cmd, const std::string& stage, const Observer& observer,
                         const std::vector<std::filesystem::path>& watched, const Limits& limits, const Words& words) {
  return run_in(live(), std::move(cmd), stage, observer, watched, limits, words);
}

void stop_all() { live().stop_all(); }

}  // namespace marlow::finish_watch
