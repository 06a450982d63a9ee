// A value handed over later: where and how often the receiver runs, and what a dropped producer
// does to it.
#include "core/later.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace marlow::core {
namespace {

using Text = Later<std::string>;

// Runs each row through one of the two orders, receiver before value or value before receiver, and
// expects the same outcome: one call, with the first value.
TEST(Later, TheReceiverHearsTheFirstValueOnceWhicheverComesFirst) {
  struct Row {
    std::string name;
    bool settle_first;
    std::vector<std::string> values;
    std::vector<std::string> heard;
  };
  // The empty value row expects one empty string, not an empty list: an empty value is still
  // delivered.
  const Row rows[] = {
      {"settled, then received", true, {"a"}, {"a"}},
      {"received, then settled", false, {"a"}, {"a"}},
      {"settled twice before", true, {"a", "b"}, {"a"}},
      {"settled twice after", false, {"a", "b"}, {"a"}},
      {"an empty value", false, {""}, {""}},
  };
  for (const auto& row : rows) {
    auto [later, settle] = Text::make();
    std::vector<std::string> heard;
    // then is called on an rvalue and uses up the Later, so each row calls this exactly once,
    // before or after the settling loop.
    auto receive = [&] { std::move(later).then([&heard](std::string v) { heard.push_back(std::move(v)); }); };
    if (!row.settle_first) receive();
    for (const auto& v : row.values) settle(v);
    if (row.settle_first) receive();
    EXPECT_EQ(heard, row.heard) << row.name;
  }
}

TEST(Later, TheReceiverRunsOnTheSettlingThread) {
  auto [later, settle] = Text::make();
  std::thread::id ran_on;
  // The receiver is in place before any value exists, so it has to run inside the settling call,
  // on the other thread.
  std::move(later).then([&](std::string) { ran_on = std::this_thread::get_id(); });
  std::thread other([s = settle] { s("x"); });
  // Read before the join, because a joined std::thread no longer reports the id it had.
  const auto other_id = other.get_id();
  other.join();
  EXPECT_EQ(ran_on, other_id);
}

TEST(Later, ADroppedProducerReleasesTheReceiverUnrun) {
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owned;
  bool ran = false;
  {
    auto [later, settle] = Text::make();
    auto copy = settle;
    // Moving the pointer in makes the receiver its only owner, so watch expires exactly when the
    // receiver is destroyed.
    std::move(later).then([owned = std::move(owned), &ran](std::string) { ran = true; });
    EXPECT_FALSE(watch.expired()) << "held while a producer lives";
  }
  EXPECT_TRUE(watch.expired()) << "the receiver and what it holds are gone";
  EXPECT_FALSE(ran);
}

TEST(Later, ASpentLaterTakesNoSecondReceiver) {
  auto later = Text::ready("v");
  // The copy is taken before the value is spent, so it tests shared state and not just a
  // moved-from object.
  auto again = later;
  int heard = 0;
  std::move(later).then([&](std::string) { ++heard; });
  std::move(later).then([&](std::string) { ++heard; });
  std::move(again).then([&](std::string) { ++heard; });
  EXPECT_EQ(heard, 1) << "a copy shares the one value";
}

// Two settling threads race each other and the receiving main thread. The receiver may therefore
// run on any of the three, which is why the counter is atomic.
TEST(Later, RacingSettleAndReceiveDeliverExactlyOnce) {
  for (int i = 0; i < 2000; ++i) {
    auto [later, settle] = Text::make();
    std::atomic<int> heard{0};
    std::thread a([s = settle] { s("a"); });
    std::thread b([s = settle] { s("b"); });
    std::move(later).then([&](std::string v) {
      EXPECT_TRUE(v == "a" || v == "b");
      ++heard;
    });
    // Both joins come before the count is read, so no settling call is still running and the
    // receiver cannot touch heard after the round ends.
    a.join();
    b.join();
    ASSERT_EQ(heard.load(), 1) << "round " << i;
  }
}

}  // namespace
}  // namespace marlow::core
