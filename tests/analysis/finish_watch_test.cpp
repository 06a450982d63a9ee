/*
 * Tests the watching of a long pass at three levels: limits worked out from the program's length,
 * a Watch fed made-up times and marks so that an hour passes at once, and real children under
 * limits of milliseconds. At each tick the Watch takes the latest mark of what has been written
 * and answers with an event, a warning or a stop; in a real run a stop kills the child's process
 * group. A Registry links runs to the app's quit: begin() counts a run as starting, registered()
 * hands over its group, and stop_all() waits for starters and kills what is registered. Each test
 * makes its own Registry, so no quit carries over to another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <sys/stat.h>
#include <thread>

#include "analysis/finish_watch.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace marlow::finish_watch;
using core::Json;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

core::Command sh(const std::string& script) { return core::Command{.program = "/bin/sh", .args = {"-c", script}}; }

// The first text is what a healthy tick reports; the second closes the stop sentence.
const Words FINISH{"room tone, a chain per voice, then the master", "Try again, or switch Finish off."};

// Values may come from more than one thread, so each is added under the lock. A test that reads
// them takes the same lock.
struct Seen {
  std::mutex mu;
  std::vector<Json> values;
  Observer observer() {
    return [this](const Json& v) {
      std::lock_guard lock(mu);
      values.push_back(v);
    };
  }
};

}  // namespace

TEST(FinishWatch, LimitsFollowTheProgramsLength) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // The stall limit is a quarter of the length, between 1:30 and 360:00; the overall limit is the
  // length itself, between 10:00 and 1440:00. So 600 s gives 150 s, or 2:30, and 300 s gives 75 s,
  // raised to 1:30. For 599.9 the quarter is 149.975 s, shown cut to 2:29. A missing, negative or
  // non-finite length gets the lower bounds.
  const std::vector<std::tuple<std::optional<double>, std::string, std::string>> rows = {
      {std::nullopt, "1:30", "10:00"}, {0.0, "1:30", "10:00"},       {-5.0, "1:30", "10:00"},
      {nan, "1:30", "10:00"},          {inf, "1:30", "10:00"},       {-inf, "1:30", "10:00"},
      {300.0, "1:30", "10:00"},        {600.0, "2:30", "10:00"},     {3600.0, "15:00", "60:00"},
      {200000.0, "360:00", "1440:00"}, {1e300, "360:00", "1440:00"}, {599.9, "2:29", "10:00"},
  };
  for (const auto& [length, stall, overall] : rows) {
    SCOPED_TRACE(length ? std::to_string(*length) : "none");
    const Limits l = Limits::for_program(length);
    EXPECT_EQ(l.tick, seconds(2));
    EXPECT_EQ(minutes_text(l.stall), stall);
    EXPECT_EQ(minutes_text(l.overall), overall);
  }
}

// A one-hour program on the watcher's own clock, one tick every 2 s.
TEST(FinishWatch, AStalledPassIsNotedOnceThenStoppedAtItsLimit) {
  struct Row {
    std::string label;
    int writes_until_s;  // the mark grows on every tick up to here
    std::string stop_sentence;
  };
  // In the first row the last growth is at 120 s and the stop at 3600 s, so 3480 s, or 58:00,
  // passed without writing. In the second, 4000 lies beyond the last tick, so the mark grows
  // throughout.
  const std::vector<Row> rows = {
      {"stops writing after two minutes", 120,
       "The finish was stopped at its 60:00 limit (60:00, nothing new written for 58:00). Try again, or switch Finish "
       "off."},
      {"still writing at the limit", 4000,
       "The finish was stopped at its 60:00 limit (60:00, still writing). Try again, or switch Finish off."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    Watch w(Limits::for_program(3600), FINISH, "finish", t0, Mark{});
    std::vector<std::string> warnings;
    std::size_t stalled_events = 0, stops = 0;
    std::optional<int> first_stop_s;
    for (int s = 2; s <= 3610; s += 2) {
      // The mark freezes once s passes writes_until_s, which is how the stall is played.
      const Mark mark{static_cast<std::uint64_t>(std::min(s, row.writes_until_s)), std::nullopt};
      auto step = w.step(t0 + seconds(s), mark);
      if (step.warning) warnings.push_back(*step.warning);
      if (step.stop) {
        ++stops;
        if (!first_stop_s) first_stop_s = s;
        // A tick that asks for a stop carries no event.
        EXPECT_FALSE(step.event);
        continue;
      }
      ASSERT_TRUE(step.event);
      EXPECT_EQ((*step.event)["stage"], "finish");
      EXPECT_EQ((*step.event)["phase"], "finish");
      const std::string what = (*step.event)["what"];
      // 900 s is the stall limit for this length. With writing ended at 120 s, tick 1018 still
      // reports the normal text and tick 1020 is the first to report 15:00.
      if (s - row.writes_until_s < 900) {
        EXPECT_EQ(what, FINISH.doing) << s;
      } else {
        ++stalled_events;
        EXPECT_EQ(what, "nothing new written for " + minutes_text(seconds(s - row.writes_until_s))) << s;
      }
    }
    EXPECT_EQ(first_stop_s, 3600);
    // The ticks from 3600 to 3610 in steps of 2 make six.
    EXPECT_EQ(stops, 6u);  // every tick from the limit on
    // The sentence keeps the times of the first stop, although the last tick is ten seconds later.
    EXPECT_EQ(w.stop_reason(), row.stop_sentence);
    if (row.writes_until_s == 120) {
      // Stalled ticks run from 1020 to 3598, which makes 1290.
      EXPECT_EQ(stalled_events, (3600 - 1020) / 2u);
      // One warning for the stall, one for the stop, and one that the stop did not land. Each
      // comes once, though the stall and the stop last over many ticks.
      ASSERT_EQ(warnings.size(), 3u);
      EXPECT_EQ(warnings[0], "finish: nothing new written for 15:00 (17:00 into the pass); still watching");
    } else {
      EXPECT_EQ(stalled_events, 0u);
      ASSERT_EQ(warnings.size(), 2u);
    }
    EXPECT_EQ(warnings[warnings.size() - 2], "finish: " + row.stop_sentence);
    EXPECT_EQ(warnings.back(), "finish: the stop did not land; sending it again each tick");
  }
}

TEST(FinishWatch, GrowthIsMeasuredWithoutFollowingLinks) {
  testkit::TempDir dir, outside;
  const fs::path out = dir.path() / "out";
  EXPECT_EQ(mark_at({out}), Mark{});  // not there yet: nothing
  fs::create_directory(out);
  const Mark empty = mark_at({out});
  EXPECT_EQ(empty.bytes, 0u);
  // An existing empty folder has a time but no bytes, so its mere creation already changes the
  // mark.
  EXPECT_TRUE(empty.latest_ns);
  testkit::write_file(out / "voice.wav", std::string(5000, 'a'));
  const Mark one = mark_at({out});
  EXPECT_GE(one.bytes, 5000u);
  EXPECT_NE(one, empty);
  // Links (to a big file or a folder outside), a FIFO and a socket-like oddity add nothing.
  testkit::write_file(outside.path() / "big.bin", std::string(1 << 20, 'b'));
  fs::create_symlink(outside.path() / "big.bin", out / "link.wav");
  fs::create_directory_symlink(outside.path(), out / "linked-folder");
  ASSERT_EQ(::mkfifo((out / "fifo").c_str(), 0600), 0);
  // Just the bytes are compared, since adding entries can change the folder's own time.
  EXPECT_EQ(mark_at({out}).bytes, one.bytes);
  // A link as the watched path itself adds nothing; a device neither.
  EXPECT_EQ(mark_at({out / "linked-folder", "/dev/zero"}), Mark{});
  // Folders past the depth bound are not walked.
  fs::path deep = out / "deep";
  for (int i = 0; i < 40; ++i) deep /= "d";
  fs::create_directories(deep);
  testkit::write_file(deep / "lost.wav", std::string(4096, 'c'));
  // Folders add no bytes themselves, so reaching this sum would mean that lost.wav, forty levels
  // down, was counted.
  EXPECT_LT(mark_at({out}).bytes, one.bytes + 4096);
}

// A real pass past its limit: its whole group is killed and the caller gets the stop sentence
// with the output; nothing of the watcher reaches the page after the child's end.
TEST(FinishWatch, APassPastItsLimitIsKilledWithItsGroup) {
  testkit::TempDir dir;
  Registry registry;
  const fs::path sleeper = dir.path() / "sleeper.pid";
  // Tick, stall and overall, in that order. The stall limit passes long before the overall one,
  // and the run must go on until the latter: a stall is reported but does not stop the pass.
  Limits limits{milliseconds(100), milliseconds(300), milliseconds(1000)};
  Seen seen;
  // The background sleep and the one that replaces the shell share a group, and both must die. The
  // pid is written before exec, so it can be read after the kill.
  auto r = run_in(registry,
                  sh("echo started; echo a > '" + (dir.path() / "a.wav").string() + "'; sleep 600 & echo $! > '" +
                     sleeper.string() + "'; exec sleep 600"),
                  "finish", seen.observer(), {dir.path()}, limits, FINISH);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->status.exited);
  EXPECT_EQ(r->out, "started\n");
  ASSERT_TRUE(r->stop_reason);
  // The last digit of the idle time is left open because it depends on when the files were
  // written.
  EXPECT_TRUE(
      r->stop_reason->starts_with("The finish was stopped at its 0:01 limit (0:01, nothing new written for 0:0"))
      << *r->stop_reason;
  EXPECT_TRUE(r->stop_reason->ends_with(". Try again, or switch Finish off."));
  EXPECT_TRUE(testkit::eventually_gone(std::stoi(testkit::read_file(sleeper))));
  EXPECT_EQ(registry.groups(), 0u);
  std::lock_guard lock(seen.mu);
  ASSERT_GE(seen.values.size(), 3u);
  EXPECT_EQ(seen.values.front()["phase"], "start");
  EXPECT_EQ(seen.values.back()["phase"], "failed");
  EXPECT_TRUE(seen.values.back()["code"].is_null());
  bool heartbeat = false;
  // The start and end values need not have a "what", hence the empty default.
  for (const auto& v : seen.values) heartbeat |= v.value("what", "") == FINISH.doing;
  EXPECT_TRUE(heartbeat);
}

TEST(FinishWatch, NoHeartbeatAfterTheChildsEnd) {
  Registry registry;
  // The 20 ms tick fits several times into the child's 0.1 s, while the other two limits are too
  // far off to interfere. Repeating the run varies where the child's end falls between ticks.
  Limits limits{milliseconds(20), milliseconds(10'000), milliseconds(60'000)};
  for (int round = 0; round < 5; ++round) {
    Seen seen;
    auto r = run_in(registry, sh("sleep 0.1; echo '__MARLOW_PROGRESS__ {\"pct\":100}'"), "finish", seen.observer(), {},
                    limits, FINISH);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->stop_reason);
    // Whatever the watcher was doing when the child ended, its values stop before the end value.
    std::this_thread::sleep_for(milliseconds(100));
    // The pause before this spans about five ticks, so a watcher that outlived the run would have
    // added a value behind the done value.
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.values.back()["phase"], "done");
    EXPECT_EQ(seen.values.back()["ok"], true);
  }
}

// The quit: a run that is still starting is waited for and then stopped; one that registers after
// the kill is stopped by its registration; none begins afterwards.
TEST(FinishWatch, QuitStopsStartingRunsAndLateRegistrants) {
  {
    Registry registry;
    // Counts a run that has no group yet. A quit that went ahead now would miss the child about to
    // be spawned.
    ASSERT_TRUE(registry.begin());
    auto quitting = std::async(std::launch::async, [&] { registry.stop_all(seconds(30)); });
    EXPECT_EQ(quitting.wait_for(milliseconds(200)), std::future_status::timeout);  // waits for the starter
    // In its own group the child's pid is also the group id, and killing that group does not hit
    // the test process.
    auto child = core::spawn(core::Command{.program = "/bin/sleep", .args = {"600"}, .new_process_group = true});
    ASSERT_TRUE(child);
    auto group = std::make_shared<Group>(child->pid());
    // Ends the starting state, which lets the waiting stop_all go on and kill this group.
    registry.registered(group);
    ASSERT_EQ(quitting.wait_for(seconds(30)), std::future_status::ready);
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
  }
  {
    Registry registry;
    ASSERT_TRUE(registry.begin());
    registry.stop_all(milliseconds(50));  // gives up waiting
    auto child = core::spawn(core::Command{.program = "/bin/sleep", .args = {"600"}, .new_process_group = true});
    ASSERT_TRUE(child);
    // stop_all has already returned, so the kill has to come from this call. Without it, the wait
    // below would last the full 600 s.
    registry.registered(std::make_shared<Group>(child->pid()));
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    // A run begun now starts nothing.
    testkit::TempDir dir;
    // The quit is remembered, so the run is refused before its script starts; the file that is not
    // there proves it.
    auto late = run_in(
        registry, sh("touch '" + (dir.path() / "ran").string() + "'"), "finish", [](const Json&) {}, {}, Limits{},
        FINISH);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "the app is quitting");
    EXPECT_FALSE(fs::exists(dir.path() / "ran"));
  }
  // A child that cannot start leaves nothing counted: the quit does not wait for it.
  Registry registry;
  auto bad = run_in(
      registry, core::Command{.program = "/nonexistent/finish"}, "finish", [](const Json&) {}, {}, Limits{}, FINISH);
  ASSERT_FALSE(bad);
  const auto t0 = std::chrono::steady_clock::now();
  registry.stop_all(seconds(30));
  // If the failed start were still counted, stop_all would use up its 30 s. The bound of 20 s
  // tells the two apart and leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(20));
}
