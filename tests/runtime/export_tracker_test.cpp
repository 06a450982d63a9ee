// The export tracker's rules on a clock the test moves: keep-awake, the launcher bar's average,
// the finish check and its quiet cases, and the export scope's one end on every path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/runtime.hpp"
#include "runtime/export_tracker.hpp"
#include "support/own_process.hpp"

using namespace marlow;
using namespace std::chrono_literals;
using export_tracker::Auth;
using export_tracker::Instant;
using export_tracker::Tracker;

namespace {

// Keeps the full history of hold and bar calls, not just the last value, so a test can also see
// that a repeated state was not sent again. `front` is the test's to set and is the answer the
// tracker gets when it asks who is in front.
struct Recorder : export_tracker::Effects {
  std::vector<bool> holds;
  std::vector<std::pair<bool, int>> bars;
  bool front = false;
  int asked = 0, notices = 0, attentions = 0;
  void hold(bool on) override { holds.push_back(on); }
  void bar(bool shown, int percent) override { bars.emplace_back(shown, percent); }
  bool frontmost() override { return front; }
  void ask_auth() override { ++asked; }
  void post_notice() override { ++notices; }
  void attention() override { ++attentions; }
};

// The recorder is declared before the tracker because members are built in that order and the
// tracker is constructed from it.
struct Fixture {
  Recorder fx;
  Tracker t{fx};
  Instant now = Instant{} + 1000h;  // any start: only differences count
  // Moves the clock alone; the tracker learns the new time with the next call that is handed
  // `now`.
  void at(std::chrono::milliseconds d) { now += d; }
  void tick(Auth auth = Auth::Granted) { t.tick(now, auth); }
};

}  // namespace

TEST(ExportTrackerBar, AveragesProgressWithClampsAndRounding) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Values that are not finite count as 0 but stay in the divisor: -inf and 1.0 give 50, and 0.5,
  // 0.5, NaN and 1.0 give 2.0 / 4 = 50. Rounding comes after averaging: 0.125 and 0.13 average
  // 12.75 percent, shown as 13, while 0.5 among eight values is 6.25, shown as 6. No exports at
  // all is nullopt, which is not the same as 0.
  const std::pair<std::vector<float>, std::optional<int>> cases[] = {
      {{}, std::nullopt},
      {{0.4f}, 40},
      {{1.7f}, 100},
      {{-0.5f}, 0},
      {{nan}, 0},
      {{inf}, 0},
      {{-inf, 1.0f}, 50},
      {{0.125f, 0.13f}, 13},
      {{0.0051f}, 1},
      {{0.0049f}, 0},
      {{0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, 6},
      {{0.5f, 0.5f, nan, 1.0f}, 50},
  };
  for (const auto& [values, want] : cases) {
    EXPECT_EQ(export_tracker::average_percent(values), want) << values.size() << " values";
  }
}

TEST(ExportTrackerBar, TwoExportsOneWithoutProgressShowTheOtherAndReportsGoToTheNewest) {
  Fixture f;
  f.t.export_begin(1, f.now, Auth::Granted);
  f.t.export_begin(2, f.now, Auth::Granted);
  EXPECT_TRUE(f.fx.bars.empty()) << "hidden until the first progress";
  // A progress report carries no id, so it is credited to export 2, the one begun last. Export 1
  // has no value and is left out of the average; counted as 0 it would have made this 20.
  f.t.export_progress(0.4f, f.now);
  EXPECT_EQ(f.fx.bars.back(), std::make_pair(true, 40)) << "only the newer export has a value";
  // 40.1 percent rounds to the 40 already on the bar, so no second call is recorded.
  f.t.export_progress(0.401f, f.now);
  EXPECT_EQ(f.fx.bars.size(), 1u) << "the same whole percent is not drawn again";
  // Takes export 2's value away with it. Export 1 is still running here, but the bar follows known
  // progress, not the number of exports.
  f.t.export_end(2, true, f.now);
  EXPECT_EQ(f.fx.bars.back(), std::make_pair(false, 0)) << "no value left: the bar goes";
  f.t.export_end(1, true, f.now);
  EXPECT_EQ(f.t.running(), 0u);

  Fixture idle;
  idle.t.export_progress(0.5f, idle.now);
  EXPECT_TRUE(idle.fx.bars.empty()) << "a report with nothing running changes nothing";
}

TEST(ExportTrackerAwake, ExportsAndFreshPageReportsHoldTheComputerAwake) {
  Fixture f;
  f.t.export_begin(1, f.now, Auth::Granted);
  EXPECT_EQ(f.fx.holds, (std::vector<bool>{true}));
  f.t.export_end(1, true, f.now);
  EXPECT_EQ(f.fx.holds, (std::vector<bool>{true, false})) << "released at once when the last work ends";

  // The page reports an export: held for 180 s after the last report.
  f.t.page_report({0, 1, 0, 0}, f.now);
  EXPECT_TRUE(f.t.awake());
  // Stops one millisecond short of 180,000 ms, so the next step lands exactly on the limit and
  // shows that the limit itself counts as too old. The hold changes when the tracker is called,
  // hence the sync after each move.
  f.at(179'999ms);
  f.t.sync(f.now);
  EXPECT_TRUE(f.t.awake());
  f.at(1ms);
  f.t.sync(f.now);
  EXPECT_FALSE(f.t.awake()) << "a report 180 s old counts as none";
  // Just the changes are recorded: the sync at 179,999 ms left the hold on and added no entry.
  EXPECT_EQ(f.fx.holds, (std::vector<bool>{true, false, true, false}));
}

TEST(ExportTrackerAwake, LongWorkStopsHoldingAfterFourHours) {
  Fixture page;
  page.t.page_report({1, 0, 0, 0}, page.now);
  // 240 steps of 60 s make 14,400 s, and the last report arrives exactly then. With a report each
  // minute the 180 s rule cannot be what releases the hold, so the four-hour limit must be.
  for (int i = 0; i < 14400 / 60; ++i) {
    page.at(60s);
    page.t.page_report({1, 0, 0, 0}, page.now);  // fresh reports every minute
  }
  EXPECT_FALSE(page.t.awake()) << "a page busy for 14,400 s no longer keeps the computer awake";
  // Without this report of no work the next busy one would still count from the first, 14,400 s
  // ago, and would not hold.
  page.t.page_report({0, 0, 0, 0}, page.now);
  page.t.page_report({1, 0, 0, 0}, page.now);
  EXPECT_TRUE(page.t.awake()) << "a quiet report starts the count again";

  Fixture exp;
  exp.t.export_begin(1, exp.now, Auth::Granted);
  // Nothing is reported in all this time: a running export holds without being refreshed, unlike a
  // page report, and ends its hold at its own 14,400 s.
  exp.at(14399s);
  exp.t.sync(exp.now);
  EXPECT_TRUE(exp.t.awake());
  exp.at(1s);
  exp.t.sync(exp.now);
  EXPECT_FALSE(exp.t.awake()) << "an export started 14,400 s ago no longer keeps it awake";
}

TEST(ExportTrackerNotice, TheFinishCheckTable) {
  struct Row {
    const char* what;
    bool front_at_finish;
    bool ok;
    Auth auth;
    int notices, attentions;
  };
  const Row rows[] = {
      {"ended while the program was in front", true, true, Auth::Granted, 0, 0},
      {"ended in the background, permission granted", false, true, Auth::Granted, 1, 0},
      {"ended in the background, no notification server", false, true, Auth::Denied, 0, 1},
      {"ended in the background, permission undecided", false, true, Auth::Unknown, 0, 1},
      {"ended badly", false, false, Auth::Granted, 0, 0},
  };
  for (const auto& r : rows) {
    Fixture f;
    f.t.export_begin(1, f.now, r.auth);
    // Set after the begin, so it bears on the finish alone.
    f.fx.front = r.front_at_finish;
    // The finish is where the tracker notes whether the program is in front. The row that ended
    // badly skips it and goes straight to the end with ok false.
    if (r.ok) f.t.export_finish(1);
    f.fx.front = true;  // the user comes back before the check: the moment of the finish counts
    f.t.export_end(1, r.ok, f.now);
    // The check is scheduled after a bad end as well; whether anything is shown is settled when it
    // falls due.
    ASSERT_EQ(f.t.notify_at(), f.now + 1500ms) << r.what;
    f.at(1499ms);
    f.tick(r.auth);
    EXPECT_EQ(f.fx.notices + f.fx.attentions, 0) << r.what << ": not due yet";
    // Reaches exactly 1,500 ms, which already counts as due.
    f.at(1ms);
    f.tick(r.auth);
    EXPECT_EQ(f.fx.notices, r.notices) << r.what;
    EXPECT_EQ(f.fx.attentions, r.attentions) << r.what;
  }
}

TEST(ExportTrackerNotice, OneNoticePerMinuteAndABadEndSpoilsTheBatch) {
  Fixture f;
  // Begin, finish and end share one moment, so the check falls due 1,500 ms after the call.
  auto finish = [&](std::uint64_t id, bool ok) {
    f.t.export_begin(id, f.now, Auth::Granted);
    if (ok) f.t.export_finish(id);
    f.t.export_end(id, ok, f.now);
  };
  finish(1, true);
  f.at(1500ms);
  f.tick();
  EXPECT_EQ(f.fx.notices, 1);
  f.at(30s);
  // The first notice went out at 1.5 s. This export ends at 31.5 s and is checked at 33 s, still
  // within the minute.
  finish(2, true);
  f.at(1500ms);
  f.tick();
  EXPECT_EQ(f.fx.notices, 1) << "a second export ending 30 s later posts nothing";
  // Now at 93 s, well over a minute after the notice. Silence here shows that the held-back notice
  // was dropped, not postponed.
  f.at(60s);
  f.tick();
  EXPECT_EQ(f.fx.notices, 1) << "its ended flag was consumed";

  f.at(60s);
  finish(3, true);
  // The last notice is over two minutes old, so the minute rule cannot explain the silence below;
  // it has to come from export 4's bad end.
  finish(4, false);
  f.at(1500ms);
  f.tick();
  EXPECT_EQ(f.fx.notices, 1) << "one ended badly: no notice, even though another ended well";
}

TEST(ExportTrackerNotice, ANewExportCancelsThePendingCheck) {
  Fixture f;
  f.t.export_begin(1, f.now, Auth::Granted);
  f.t.export_finish(1);
  f.t.export_end(1, true, f.now);
  f.at(1000ms);
  // Begins 500 ms before the check was due. The tick below comes at 2,000 ms, past the old due
  // time, and still posts nothing.
  f.t.export_begin(2, f.now, Auth::Granted);
  EXPECT_FALSE(f.t.notify_at());
  f.at(1000ms);
  f.tick();
  EXPECT_EQ(f.fx.notices, 0);
}

TEST(ExportTrackerNotice, APageStillExportingHoldsTheCheckBack) {
  Fixture f;
  // The second of the four numbers is the page's exports; a fresh report with one there keeps the
  // check from being scheduled when export 1 ends.
  f.t.page_report({0, 1, 0, 0}, f.now);
  f.t.export_begin(1, f.now, Auth::Granted);
  f.t.export_finish(1);
  f.t.export_end(1, true, f.now);
  EXPECT_FALSE(f.t.notify_at()) << "the page's fresh report shows an export";
  f.at(5s);
  f.t.page_report({0, 0, 0, 0}, f.now);
  // The 1,500 ms run from this report, not from the export's end five seconds earlier. The finish
  // is remembered meanwhile, so the notice still comes.
  ASSERT_EQ(f.t.notify_at(), f.now + 1500ms) << "the next report without exports schedules it";
  f.at(2s);
  f.tick();
  EXPECT_EQ(f.fx.notices, 1);

  Fixture r;
  r.t.page_report({0, 2, 0, 0}, r.now);
  r.t.export_begin(1, r.now, Auth::Granted);
  r.t.export_end(1, true, r.now);
  r.t.page_reset(r.now);
  EXPECT_EQ(r.t.notify_at(), r.now + 1500ms) << "so does a page reset";
}

TEST(ExportTrackerNotice, PermissionIsAskedOnceAndOnlyInFront) {
  Fixture f;
  f.fx.front = false;
  // Beginning in the background asks nothing and does not use up the one question: export 2, begun
  // in front, still asks it, and export 3 does not repeat it.
  f.t.export_begin(1, f.now, Auth::Unknown);
  EXPECT_EQ(f.fx.asked, 0);
  f.fx.front = true;
  f.t.export_begin(2, f.now, Auth::Unknown);
  f.t.export_begin(3, f.now, Auth::Unknown);
  EXPECT_EQ(f.fx.asked, 1);
  Fixture decided;
  decided.fx.front = true;
  decided.t.export_begin(1, decided.now, Auth::Denied);
  EXPECT_EQ(decided.fx.asked, 0);
}

TEST(ExportTrackerTracker, AnUnknownIdChangesNothingAndReleaseAllClearsEverything) {
  Fixture f;
  f.t.export_begin(1, f.now, Auth::Granted);
  f.t.export_progress(0.5f, f.now);
  // Passes ok as true, so a tracker that skipped the id lookup would drop export 1 or schedule a
  // check.
  f.t.export_end(99, true, f.now);
  EXPECT_EQ(f.t.running(), 1u);
  EXPECT_FALSE(f.t.notify_at());
  f.t.release_all(f.now);
  EXPECT_EQ(f.t.running(), 0u);
  EXPECT_FALSE(f.t.awake());
  EXPECT_FALSE(f.t.bar_shown());
  EXPECT_EQ(f.fx.holds.back(), false);
  EXPECT_EQ(f.fx.bars.back(), std::make_pair(false, 0));
}

TEST(ExportTrackerScope, EndsOnceOnEveryPathAndCountsRunning) {
  // The counter belongs to the whole process, so the checks compare with its value at the start
  // instead of assuming 0.
  const auto base = export_tracker::RUNNING.load();
  {
    export_tracker::ExportScope scope;
    EXPECT_EQ(export_tracker::RUNNING.load(), base + 1);
    scope.progress(0.5f);
    scope.end();
    EXPECT_EQ(export_tracker::RUNNING.load(), base);
    // A second end, followed by the destructor, must not lower the count again.
    scope.end();
  }
  EXPECT_EQ(export_tracker::RUNNING.load(), base);
  try {
    export_tracker::ExportScope scope;
    EXPECT_EQ(export_tracker::RUNNING.load(), base + 1);
    throw std::runtime_error("the encoder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(export_tracker::RUNNING.load(), base) << "an error path ends the export too";
  std::uint64_t first, second;
  {
    export_tracker::ExportScope a;
    export_tracker::ExportScope b;
    first = a.id();
    second = b.id();
    // Neither scope calls end() here: the destructors do it, for the completed export and for the
    // one that was not.
    b.complete();
  }
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(export_tracker::RUNNING.load(), base);
  export_tracker::release_all();
  // Compared with 0 and not with `base`, since release_all clears whatever was running.
  EXPECT_EQ(export_tracker::RUNNING.load(), 0u);
}

// The process-wide tracker's watchdog is a runtime thread: diagnostics name it, and the quit ends
// its sleep and lets the next one start. This ends the process's runtime.
TEST(ExportTrackerThreads, TheWatchdogIsARuntimeThreadTheQuitEnds) {
  if (testkit::ran_in_own_process()) return;  // the runtime's quit is once per process
  const std::uint64_t id = export_tracker::export_begin();
  // Read straight after the begin, so the thread has to be listed by the time export_begin
  // returns.
  const auto live = core::runtime().live_threads();
  EXPECT_NE(std::find(live.begin(), live.end(), "work-watchdog"), live.end());
  EXPECT_TRUE(export_tracker::WATCHDOG.load());
  // The export is still running at this point, so it is the quit that ends the watchdog, not a
  // lack of work.
  EXPECT_TRUE(core::runtime().shutdown().empty());
  EXPECT_FALSE(export_tracker::WATCHDOG.load()) << "an ended watchdog must not keep the next from starting";
  export_tracker::export_end(id, true);
  export_tracker::release_all();
}
