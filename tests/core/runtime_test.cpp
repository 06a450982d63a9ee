#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <future>
#include <stop_token>

#include "core/runtime.hpp"

using namespace marlow::core;

TEST(Runtime, BlockingWorkDoesNotStarveTasks) {
  Runtime rt(2, 4);
  std::atomic<bool> release{false};
  // Fill the blocking pool with waits, then show that tasks still run.
  for (int i = 0; i < 4; ++i)
    rt.spawn_blocking([&] {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  std::promise<int> done;
  rt.spawn([&] { done.set_value(7); });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), 7);
  auto r = rt.run_blocking([] { return std::string("hashed"); });
  release = true;
  EXPECT_EQ(r.get(), "hashed");
  rt.shutdown();
}

TEST(Runtime, ExceptionsTravelThroughTheFuture) {
  Runtime rt(1, 1);
  auto f = rt.run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
  EXPECT_THROW(f.get(), std::runtime_error);
}

TEST(Runtime, ALongLivedThreadIsStoppedAndJoinedByShutdown) {
  Runtime rt(1, 1);
  std::atomic<int> rounds{0};
  std::atomic<bool> ended{false};
  std::promise<void> running;
  // A worker that pauses an hour between rounds: only the stop can end its wait.
  ASSERT_TRUE(rt.spawn_thread("a-worker-with-a-long-name", [&](std::stop_token stop) {
    running.set_value();
    while (pause_unless_stopped(stop, std::chrono::hours(1))) ++rounds;
    ended = true;
  }));
  running.get_future().wait();
  rt.shutdown();
  // shutdown returned only once the body had left its loop.
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(rounds.load(), 0);
  // Nothing starts after the quit.
  EXPECT_FALSE(rt.spawn_thread("late", [](std::stop_token) {}));
}

TEST(Runtime, APauseRunsItsWholePeriodWhenNoStopComes) {
  std::stop_source source;
  EXPECT_TRUE(pause_unless_stopped(source.get_token(), std::chrono::milliseconds(1)));
  source.request_stop();
  EXPECT_FALSE(pause_unless_stopped(source.get_token(), std::chrono::hours(1)));
}
