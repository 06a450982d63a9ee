/*
 * Turns begin, progress, finish and end calls for exports, plus counts reported by the page, into
 * a keep-awake hold, a progress bar and a delayed finish notice. Tracker holds the rules and
 * state; the free functions reach the single shared instance through with(), which runs a step
 * under TRACKER and reports whether a thread is needed. after() then starts that thread once the
 * mutex is free: a watchdog while the hold is on, or a one-shot check when a new notice deadline
 * was set. Both come back through Tracker::tick(). ExportScope wraps an export's calls in order
 * and pauses background work around them.
 */
#include "runtime/export_tracker.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/runtime.hpp"

namespace marlow::export_tracker {

// Ids rise and are not reused, which export_progress() relies on to find the export begun last.
std::atomic<std::uint64_t> NEXT_ID{1};
// Written by with() under TRACKER after each step; readers need no lock.
std::atomic<std::size_t> RUNNING{0};
// True while a watchdog thread runs or is being started; the compare-exchange on it keeps a second
// one from starting.
std::atomic<bool> WATCHDOG{false};

namespace {

// Background reading yields to an export while it runs: the hooks its owner installs at set-up
// (read_prewarm::evict_for_export and read_prewarm::release_after_export).
std::mutex HOOKS_MU;
BackgroundHooks HOOKS;

// The hook is copied out and called with HOOKS_MU free, so a slow hook blocks nobody and may
// itself call set_background_hooks().
void evict_background_work() {
  std::function<void()> evict;
  {
    std::lock_guard lock(HOOKS_MU);
    evict = HOOKS.evict;
  }
  if (evict) evict();
}
void release_background_work() {
  std::function<void()> release;
  {
    std::lock_guard lock(HOOKS_MU);
    release = HOOKS.release;
  }
  if (release) release();
}

std::atomic<int> AUTH{0};

Auth auth_now() { return static_cast<Auth>(AUTH.load()); }

// The limit itself counts as too old: a report is stale at exactly 180 s.
bool older_than(Instant then, Instant now, Clock::duration limit) { return now - then >= limit; }

}  // namespace

void set_background_hooks(BackgroundHooks hooks) {
  std::lock_guard lock(HOOKS_MU);
  HOOKS = std::move(hooks);
}

std::optional<int> average_percent(const std::vector<float>& values) {
  if (values.empty()) return std::nullopt;
  double sum = 0;
  for (float v : values) {
    // A non-finite value adds nothing but still counts in the divisor: {0.5, NaN} gives 0.5 / 2,
    // so 25.
    if (!std::isfinite(v)) continue;
    sum += std::clamp(static_cast<double>(v), 0.0, 1.0);
  }
  const double percent = std::round(sum / static_cast<double>(values.size()) * 100.0);
  return static_cast<int>(std::clamp(percent, 0.0, 100.0));
}

// ---- rules --------------------------------------------------------------------------------

bool Tracker::page_reports_export(Instant now) const {
  // Reads the exports slot. The counts are not cleared when reports stop, so they mean something
  // only while reported_at_ is set and fresh.
  return reported_at_ && !older_than(*reported_at_, now, REPORT_FRESH) && page_counts_[1] != 0;
}

// Recomputes the hold and the bar from the current state and calls an effect only where the result
// changed, so it can run after every step. A native export younger than the limit decides alone;
// the page's limits matter only without one.
void Tracker::sync(Instant now) {
  std::size_t young = 0;
  for (const auto& [id, r] : running_) young += !older_than(r.started, now, EXPORT_AWAKE_LIMIT);
  bool awake;
  if (young != 0) {
    awake = true;
  } else if (busy_since_ && older_than(*busy_since_, now, PAGE_BUSY_LIMIT)) {
    awake = false;
  } else {
    // Summed in 64 bits, so four 32-bit counts cannot wrap round to 0.
    std::uint64_t sum = 0;
    for (auto c : page_counts_) sum += c;
    awake = reported_at_ && !older_than(*reported_at_, now, REPORT_FRESH) && sum != 0;
  }
  if (awake != awake_) {
    awake_ = awake;
    core::log(LOG_TARGET, core::Level::Info, "[desktop] keep the computer awake: {}", awake ? "on" : "off");
    fx_->hold(awake);
  }

  // Exports that have not reported progress are left out: one at 0.5 beside one without a value
  // shows 50. With no values at all the bar is hidden.
  std::vector<float> values;
  for (const auto& [id, r] : running_)
    if (r.progress) values.push_back(*r.progress);
  if (auto percent = average_percent(values)) {
    if (bar_shown_ && bar_percent_ == *percent) return;
    bar_shown_ = true;
    bar_percent_ = *percent;
    fx_->bar(true, *percent);
  } else if (bar_shown_) {
    bar_shown_ = false;
    fx_->bar(false, 0);
  }
}

// Sets the notice deadline only once nothing is exporting, here or on the page, and some native
// export has ended since the last verdict. A further call moves the deadline later, so exports
// ending close together are judged as one batch.
void Tracker::schedule_check(Instant now) {
  if (!running_.empty() || page_reports_export(now)) return;
  if (ended_ok_ || ended_failed_) notify_at_ = now + CHECK_DELAY;
}

void Tracker::export_begin(std::uint64_t id, Instant now, Auth auth) {
  running_[id] = Running{std::nullopt, now};
  // A new export calls off the pending check, but the ended flags stay, so the earlier results are
  // judged together with this one.
  notify_at_.reset();
  // The permission question is put at most once, and only while the program is in front.
  if (!auth_asked_ && auth == Auth::Unknown && fx_->frontmost()) {
    auth_asked_ = true;
    fx_->ask_auth();
  }
  sync(now);
}

void Tracker::export_progress(float fraction, Instant now) {
  if (running_.empty()) return;
  // The call carries no id; the value goes to the highest id, the export begun last.
  running_.rbegin()->second.progress = fraction;
  sync(now);
}

void Tracker::export_finish(std::uint64_t id) {
  // Remembers where the user was when the output was completed, since they may switch windows
  // before the check runs.
  if (running_.count(id)) frontmost_at_finish_ = fx_->frontmost();
}

void Tracker::export_end(std::uint64_t id, bool ok, Instant now) {
  // An unknown or already ended id stops here, so a repeated end cannot set a flag or move the
  // deadline.
  if (running_.erase(id) == 0) return;
  (ok ? ended_ok_ : ended_failed_) = true;
  sync(now);
  schedule_check(now);
}

void Tracker::page_report(const PageCounts& counts, Instant now) {
  std::uint64_t sum = 0;
  for (auto c : counts) sum += c;
  if (sum != 0) {
    page_counts_ = counts;
    reported_at_ = now;
    // Kept from the first non-zero report until a zero report or a reset, so it measures the whole
    // busy stretch and not the time since the last report.
    if (!busy_since_) busy_since_ = now;
  } else {
    reported_at_.reset();
    busy_since_.reset();
  }
  sync(now);
  schedule_check(now);
}

void Tracker::page_reset(Instant now) {
  reported_at_.reset();
  busy_since_.reset();
  sync(now);
  schedule_check(now);
}

// Drops pending results without a verdict. last_posted_ and auth_asked_ survive, so the notice gap
// and the single question still hold afterwards; the closing sync() turns off the hold and the
// bar.
void Tracker::release_all(Instant now) {
  running_.clear();
  reported_at_.reset();
  busy_since_.reset();
  notify_at_.reset();
  ended_ok_ = ended_failed_ = false;
  frontmost_at_finish_.reset();
  sync(now);
}

void Tracker::tick(Instant now, Auth auth) {
  sync(now);
  // A check thread started for an earlier deadline finds the newer one still ahead and leaves it
  // to the later thread.
  if (!notify_at_ || *notify_at_ > now) return;
  notify_at_.reset();
  // Leaving here keeps the ended flags; the end of the running export schedules the check again.
  if (!running_.empty()) return;
  if (page_reports_export(now)) return;
  const bool ok = ended_ok_, failed = ended_failed_;
  // From here the batch is used up, even if the notice gap or the focus then suppresses the
  // notice.
  ended_ok_ = ended_failed_ = false;
  auto frontmost = frontmost_at_finish_;
  frontmost_at_finish_.reset();
  if (last_posted_ && !older_than(*last_posted_, now, NOTICE_GAP)) return;
  if (!frontmost) frontmost = fx_->frontmost();
  // One failure silences the whole batch: two exports that ended well and one that failed post
  // nothing.
  if (!ok || failed || *frontmost) return;
  last_posted_ = now;
  if (auth == Auth::Granted) fx_->post_notice();
  else fx_->attention();
}

// ---- the process-wide tracker ---------------------------------------------------------------

namespace {

// Until the program installs its effects, nothing leaves the tracker.
class Quiet : public Effects {
 public:
  void hold(bool) override {}
  void bar(bool, int) override {}
  // Answering true makes tick() stop before any notice.
  bool frontmost() override { return true; }
  void ask_auth() override {}
  void post_notice() override {}
  void attention() override {}
};

// Forwards to the installed effects; a stable object the tracker can keep.
class Installed : public Effects {
 public:
  void set(std::shared_ptr<Effects> fx) {
    std::lock_guard lock(mu_);
    if (!fx_) fx_ = std::move(fx);
  }
  void hold(bool on) override { get()->hold(on); }
  void bar(bool shown, int percent) override { get()->bar(shown, percent); }
  bool frontmost() override { return get()->frontmost(); }
  void ask_auth() override { get()->ask_auth(); }
  void post_notice() override { get()->post_notice(); }
  void attention() override { get()->attention(); }

 private:
  // Hands out a copy, so the effect runs after mu_ is released and the object stays alive during
  // the call.
  std::shared_ptr<Effects> get() {
    std::lock_guard lock(mu_);
    if (fx_) return fx_;
    // Never destroyed: a check the quit could not wait for may wake while the process exits.
    static auto* quiet = new std::shared_ptr<Effects>(std::make_shared<Quiet>());
    return *quiet;
  }
  std::mutex mu_;
  std::shared_ptr<Effects> fx_;
};

Installed& installed() {
  static auto* fx = new Installed();  // threads may still sleep at exit
  return *fx;
}

// Guards the tracker. Effects run while it is held, so an effect must not call back into an
// operation that goes through with().
std::mutex TRACKER;
Tracker& tracker() {
  static auto* t = new Tracker(installed());
  return *t;
}

// Runs one step under the mutex and publishes RUNNING; answers what the threads need to know.
struct After {
  bool awake = false;
  bool check = false;
};
template <typename F>
After with(F step) {
  std::lock_guard lock(TRACKER);
  const auto before = tracker().notify_at();
  step(tracker());
  RUNNING.store(tracker().running());
  const auto after = tracker().notify_at();
  // A check is wanted only when this step set a new deadline; an unchanged one already has its
  // thread.
  return After{tracker().awake(), after && after != before};
}

// The runtime's own threads: the quit stops a sleeping check or watchdog at once instead of
// leaving it to wake into a program that is being torn down.
bool start_thread(const char* what, std::function<void(std::stop_token)> body) {
  if (core::runtime().spawn_thread(fmt::format("work-{}", what), std::move(body))) return true;
  // The tracker is consistent (the mutex is free); the next operation tries again.
  core::log(LOG_TARGET, core::Level::Error, "[desktop] could not start the {}", what);
  return false;
}

// The time limits pass without any call arriving, so something must tick for the hold to be
// dropped. The loop ends itself once the hold is off.
void watchdog_loop(const std::stop_token& stop) {
  for (;;) {
    if (!core::pause_unless_stopped(stop, WATCHDOG_PERIOD)) {
      WATCHDOG.store(false);
      return;
    }
    if (with([](Tracker& t) { t.tick(Clock::now(), auth_now()); }).awake) continue;
    // An operation that turned the hold on just before this store saw the flag raised and started
    // no watchdog. Hence the second look: if the hold is on again, this thread takes the flag
    // back, or leaves if another watchdog already has it.
    WATCHDOG.store(false);
    if (!with([](Tracker&) {}).awake) return;
    bool expected = false;
    if (!WATCHDOG.compare_exchange_strong(expected, true)) return;
  }
}

void after(const After& a) {
  if (a.awake) {
    bool expected = false;
    // A watchdog that could not start must not keep the next one from starting.
    if (WATCHDOG.compare_exchange_strong(expected, true) && !start_thread("watchdog", watchdog_loop))
      WATCHDOG.store(false);
  }
  if (a.check) {
    start_thread("check", [](const std::stop_token& stop) {
      // Sleeps 1600 ms against a deadline of 1500 ms, so the tick finds it due.
      if (!core::pause_unless_stopped(stop, CHECK_THREAD_SLEEP)) return;
      with([](Tracker& t) { t.tick(Clock::now(), auth_now()); });
    });
  }
}

}  // namespace

void init(std::shared_ptr<Effects> effects) { installed().set(std::move(effects)); }

// Takes no lock, so the answer may arrive while TRACKER is held, even from inside ask_auth().
void set_auth(Auth auth) { AUTH.store(static_cast<int>(auth)); }

std::uint64_t export_begin() {
  const std::uint64_t id = NEXT_ID.fetch_add(1);
  auto a = with([&](Tracker& t) { t.export_begin(id, Clock::now(), auth_now()); });
  after(After{a.awake, false});
  return id;
}

void export_progress(float fraction) {
  with([&](Tracker& t) { t.export_progress(fraction, Clock::now()); });
}

void export_finish(std::uint64_t id) {
  with([&](Tracker& t) { t.export_finish(id); });
}

void export_end(std::uint64_t id, bool ok) {
  auto a = with([&](Tracker& t) { t.export_end(id, ok, Clock::now()); });
  // Only the check is passed on: taking an export away cannot switch the hold on.
  after(After{false, a.check});
}

void page_report(const PageCounts& counts) {
  after(with([&](Tracker& t) { t.page_report(counts, Clock::now()); }));
}

void page_reset() {
  // Dropping the page's counts can be what frees a held-back verdict, so a check may start here.
  auto a = with([](Tracker& t) { t.page_reset(Clock::now()); });
  after(After{false, a.check});
}

void release_all() {
  with([](Tracker& t) { t.release_all(Clock::now()); });
}

ExportScope::ExportScope() {
  evict_background_work();
  id_ = export_begin();
}

void ExportScope::complete() {
  // Without this call end() reports a failure.
  ok_ = true;
  export_finish(id_);
}

void ExportScope::end() {
  if (ended_) return;
  ended_ = true;
  export_end(id_, ok_);
  // Released after export_end(), so RUNNING no longer counts this export when background work
  // resumes.
  release_background_work();
}

ExportScope::~ExportScope() { end(); }

}  // namespace marlow::export_tracker
