// The analyze generation, the page's view wishes and the reading marks.
#include "facts/facts_state.hpp"
#include "support/own_process.hpp"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace marlow::facts {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// What a path without a live wish reads as, whether it was never set, has expired, was pushed out
// or was cancelled.
const Wish NONE{};

TEST(FactsWishes, ExpireAtSixHundredSecondsAndKeepTheNewestSixtyFour) {
  const SteadyTime t0 = std::chrono::steady_clock::now();
  const fs::path a = "/data/projects/p/facts/a.json";
  set_wish_at(a, 0, 5000, t0);
  struct Row {
    std::string name;
    SteadyTime at;
    Wish wish;
  };
  const Wish shown{std::pair<std::int64_t, std::int64_t>{0, 5000}, true};
  // The limit is exclusive: 599.9 s is still live and exactly 600 s is not. A clock five seconds
  // before the set time gives a negative age, which must count as fresh and not wrap into a huge
  // one.
  const Row rows[] = {
      {"at once", t0, shown},
      {"599.9 s", t0 + milliseconds(599'900), shown},
      {"600 s", t0 + seconds(600), NONE},
      {"a day", t0 + seconds(86'400), NONE},
      {"a clock read before the set time", t0 - seconds(5), shown},
  };
  for (const auto& row : rows) EXPECT_EQ(wish_for_at(a, row.at), row.wish) << row.name;
  EXPECT_EQ(wish_for_at("/data/projects/p/facts/never.json", t0), NONE);
  EXPECT_EQ(wish_for_at("/data/projects/p/facts//a.json", t0), shown) << "paths compare part by part";

  // Setting again refreshes the time and replaces the range.
  set_wish_at(a, 100, 200, t0 + seconds(500));
  const Wish moved{std::pair<std::int64_t, std::int64_t>{100, 200}, true};
  // Set again at 500 s, the wish is 500 s old at 1000 s and lives; at 1100 s it has reached 600 s
  // and is gone.
  EXPECT_EQ(wish_for_at(a, t0 + seconds(1000)), moved);
  EXPECT_EQ(wish_for_at(a, t0 + seconds(1100)), NONE);

  // 64 more paths: the 65th wish pushes out the one set longest ago (a).
  for (int i = 0; i < 64; ++i) {
    set_wish_at("/m/" + std::to_string(i), i, i + 1, t0 + seconds(501) + milliseconds(i));
  }
  // At 600 s the wish for a is just 100 s old, so expiry cannot explain its absence; the limit of
  // 64 does.
  EXPECT_EQ(wish_for_at(a, t0 + seconds(600)), NONE) << "evicted as the oldest";
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(wish_for_at("/m/" + std::to_string(i), t0 + seconds(600)).view->first, i) << i;
  }
  set_wish_at("/m/new", 1, 2, t0 + seconds(600));
  EXPECT_EQ(wish_for_at("/m/0", t0 + seconds(600)), NONE);
  EXPECT_TRUE(wish_for_at("/m/1", t0 + seconds(600)).wanted);
  EXPECT_TRUE(wish_for_at("/m/new", t0 + seconds(600)).wanted);

  // Expired wishes give way first: 64 live ones all stay.
  set_wish_at("/m/late", 3, 4, t0 + seconds(2000));
  // By 2000 s the wishes set at 600 s or earlier have run out. /m/late and these 63 make 64 live
  // ones, so none has to go until one more is set.
  for (int i = 0; i < 63; ++i) set_wish_at("/n/" + std::to_string(i), 0, 1, t0 + seconds(2000) + milliseconds(1 + i));
  EXPECT_TRUE(wish_for_at("/m/late", t0 + seconds(2000)).wanted) << "the 64th live wish is kept";
  set_wish_at("/n/last", 0, 1, t0 + seconds(2001));
  EXPECT_EQ(wish_for_at("/m/late", t0 + seconds(2001)), NONE) << "the 65th pushes out the oldest live one";

  cancel_analyses();
  EXPECT_EQ(wish_for_at("/m/late", t0 + seconds(2000)), NONE) << "the cancel clears every wish";
}

TEST(FactsGeneration, ACancelStopsWorkThatBeganBefore) {
  const std::uint64_t before = generation_now();
  // The predicate keeps the number it was given and compares it with the generation at each call,
  // so the same object turns false after the cancel.
  auto current = still_current(before);
  EXPECT_TRUE(current());
  cancel_analyses();
  EXPECT_EQ(generation_now(), before + 1) << "a cancel with nothing running still counts";
  EXPECT_FALSE(current());
  EXPECT_TRUE(still_current(generation_now())());
}

TEST(FactsReading, MarksEndOnEveryWayOut) {
  const fs::path record = "/data/projects/p/facts/r.json";
  EXPECT_FALSE(reading_now(record));
  {
    // Marks are counted per path: the inner guard takes the count from 1 to 2 and back, and the
    // path stays marked until the outer one ends too.
    ReadingGuard one(record);
    EXPECT_TRUE(reading_now(record));
    EXPECT_TRUE(reading_now("/data/projects/p/facts/./r.json") == false) << "a different spelling is a different key";
    { ReadingGuard two(record); }
    EXPECT_TRUE(reading_now(record)) << "the first guard still holds it";
  }
  EXPECT_FALSE(reading_now(record));
  try {
    ReadingGuard thrown(record);
    throw std::runtime_error("the run failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(reading_now(record)) << "an error on the way out ends the mark";

  std::vector<std::thread> runs;
  for (int i = 0; i < 8; ++i) {
    runs.emplace_back([&] {
      for (int j = 0; j < 200; ++j) ReadingGuard g(record);
    });
  }
  for (auto& t : runs) t.join();
  EXPECT_FALSE(reading_now(record)) << "counts balance across threads";
}

TEST(FactsStopFlag, RaisedByACancelMadeBeforeOrWhileItLives) {
  const std::uint64_t before = generation_now();
  StopFlag live(before);
  EXPECT_FALSE(live.raised());
  StopFlag other(before);
  cancel_analyses();
  EXPECT_TRUE(live.raised());
  EXPECT_TRUE(other.raised());
  StopFlag late(before);
  EXPECT_TRUE(late.raised()) << "made after the cancel for work that began before it";
  StopFlag fresh(generation_now());
  EXPECT_FALSE(fresh.raised()) << "work begun after the cancel goes on";
  // Flags raised from another thread while flags come and go.
  std::vector<std::thread> makers;
  std::atomic<int> unraised_after{0};
  std::atomic<bool> cancelled{false};
  for (int t = 0; t < 4; ++t) {
    // The snapshot is taken on the main thread as each maker is created, before the cancel below,
    // so the flags made from it belong to work that the cancel must stop.
    makers.emplace_back([&, snapshot = generation_now()] {
      for (int i = 0; i < 500; ++i) {
        StopFlag f(snapshot);
        // cancelled turns true after cancel_analyses has returned. Reading it as true therefore
        // means the flag must be raised by now, whether it was made before or after the cancel.
        if (cancelled.load() && !f.raised()) ++unraised_after;
      }
    });
  }
  cancel_analyses();
  cancelled = true;
  for (auto& m : makers) m.join();
  EXPECT_EQ(unraised_after.load(), 0);
  EXPECT_TRUE(fresh.raised());
}

TEST(FactsStopFlag, RaisedWhenTheProgramQuits) {
  if (testkit::ran_in_own_process()) return;  // the quit flag stays raised for the process
  StopFlag live(generation_now());
  mark_quitting();
  EXPECT_TRUE(live.raised());
  // A fresh generation does not help here: unlike a cancel, quitting also raises flags for work
  // begun afterwards.
  StopFlag after(generation_now());
  EXPECT_TRUE(after.raised());
}

}  // namespace
}  // namespace marlow::facts
