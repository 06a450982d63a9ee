#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <future>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "core/cores.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "support/testkit.hpp"

using namespace marlow::core;
using namespace std::chrono_literals;

namespace {

// Hang guards: a wait that should end at once, given minutes.
constexpr auto GUARD = std::chrono::minutes(2);

// Waits (within the guard) until no long-lived thread of `rt` is running.
bool all_ended(Runtime& rt) {
  const auto until = std::chrono::steady_clock::now() + GUARD;
  while (!rt.live_threads().empty()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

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

TEST(Runtime, LongLivedThreadsRunTheirWorkAndAreListedByNameWhileTheyRun) {
  Runtime rt(1, 1);
  std::promise<int> answer;
  std::promise<void> release;
  auto released = release.get_future().share();
  ASSERT_TRUE(rt.spawn_thread("sums", [&](std::stop_token) { answer.set_value(2 + 3); }));
  ASSERT_TRUE(rt.spawn_thread("a-name-longer-than-fifteen", [released](std::stop_token) { released.wait(); }));
  auto f = answer.get_future();
  ASSERT_EQ(f.wait_for(GUARD), std::future_status::ready);
  EXPECT_EQ(f.get(), 5);
  // The kernel's 15 bytes of the name, as diagnostics show it.
  const auto until = std::chrono::steady_clock::now() + GUARD;
  while (rt.live_threads() != std::vector<std::string>{"a-name-longer-t"} && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(rt.live_threads(), std::vector<std::string>{"a-name-longer-t"});
  release.set_value();
  EXPECT_TRUE(all_ended(rt));
  EXPECT_TRUE(rt.shutdown().empty());
}

// A body that ignores its stop must not hang the quit: it is let go after the quit wait, and
// named, while the cooperative one beside it is joined.
TEST(Runtime, AThreadThatOverstaysTheQuitWaitIsReportedAndLeftNotWaitedFor) {
  marlow::testkit::TempDir dir;
  ASSERT_TRUE(open_log_file(dir / "Marlow.log"));
  std::promise<void> release;
  std::promise<void> stubborn_ended;
  std::atomic<bool> polite_ended{false};
  {
    Runtime rt(1, 1, 50ms);
    auto released = release.get_future().share();
    ASSERT_TRUE(rt.spawn_thread("stubborn", [released, &stubborn_ended](std::stop_token) {
      released.wait();
      stubborn_ended.set_value();
    }));
    ASSERT_TRUE(rt.spawn_thread("polite", [&](std::stop_token stop) {
      while (pause_unless_stopped(stop, std::chrono::hours(1))) {
      }
      polite_ended = true;
    }));
    auto quit = std::async(std::launch::async, [&] { return rt.shutdown(); });
    const bool returned = quit.wait_for(GUARD) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the quit waited for a thread that ignores its stop";
    if (!returned) release.set_value();
    EXPECT_EQ(quit.get(), std::vector<std::string>{"stubborn"});
    EXPECT_TRUE(polite_ended.load());
    if (returned) release.set_value();
  }
  // The runtime is gone; the thread it let go still ends cleanly on its own.
  ASSERT_EQ(stubborn_ended.get_future().wait_for(GUARD), std::future_status::ready);
  flush_log();
  EXPECT_NE(marlow::testkit::read_file(dir / "Marlow.log").find("runtime: stubborn did not end within the quit wait"),
            std::string::npos);
}

// A thread whose purpose is to let the quit go on without it (AtQuit::leave) is neither waited
// for nor reported, however long the quit wait is.
TEST(Runtime, AThreadMarkedToBeLeftIsNotWaitedForAtQuit) {
  std::promise<void> release;
  std::promise<void> ended;
  {
    Runtime rt(1, 1, std::chrono::hours(1));
    auto released = release.get_future().share();
    ASSERT_TRUE(rt.spawn_thread(
        "waiter",
        [released, &ended](std::stop_token) {
          released.wait();
          ended.set_value();
        },
        AtQuit::leave));
    auto quit = std::async(std::launch::async, [&] { return rt.shutdown(); });
    const bool returned = quit.wait_for(GUARD) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the quit waited for a thread it should leave";
    release.set_value();
    EXPECT_TRUE(quit.get().empty());
  }
  ASSERT_EQ(ended.get_future().wait_for(GUARD), std::future_status::ready);
}

TEST(Runtime, StartingAfterTheQuitIsRefusedAndLogged) {
  marlow::testkit::TempDir dir;
  ASSERT_TRUE(open_log_file(dir / "Marlow.log"));
  Runtime rt(1, 1);
  rt.shutdown();
  std::atomic<bool> ran{false};
  EXPECT_FALSE(rt.spawn_thread("late-upload", [&](std::stop_token) { ran = true; }));
  EXPECT_TRUE(rt.live_threads().empty());
  EXPECT_TRUE(rt.shutdown().empty());
  EXPECT_FALSE(ran.load());
  flush_log();
  EXPECT_NE(
      marlow::testkit::read_file(dir / "Marlow.log").find("runtime: late-upload not started, the program is quitting"),
      std::string::npos);
}

// Pages can start threads (uploads, renders, probes): a flood from several callers at once gets
// exactly the bound, the rest refused, and every started thread is stopped and joined at quit.
TEST(Runtime, ManyStartsAtOnceGetAtMostTheBound) {
  Runtime rt(1, 1);
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 8; ++c)
    callers.emplace_back([&] {
      for (int i = 0; i < 20; ++i)
        if (rt.spawn_thread("flood", [&](std::stop_token stop) {
              while (pause_unless_stopped(stop, std::chrono::hours(1))) {
              }
              ++ended;
            }))
          ++started;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(started.load(), static_cast<int>(Runtime::MAX_LIVE_THREADS));
  EXPECT_EQ(rt.live_threads().size(), Runtime::MAX_LIVE_THREADS);
  EXPECT_TRUE(rt.shutdown().empty());
  EXPECT_EQ(ended.load(), started.load());
}

// Threads that have ended make room: many more than the bound, one after another, all start.
TEST(Runtime, EndedThreadsDoNotCountAgainstTheBound) {
  Runtime rt(1, 1);
  int ran = 0;
  for (std::size_t i = 0; i < 3 * Runtime::MAX_LIVE_THREADS; ++i) {
    ASSERT_TRUE(rt.spawn_thread("short", [&](std::stop_token) { ++ran; })) << "start " << i;
    ASSERT_TRUE(all_ended(rt));
  }
  EXPECT_EQ(ran, static_cast<int>(3 * Runtime::MAX_LIVE_THREADS));
  EXPECT_TRUE(rt.shutdown().empty());
}

// A body that throws ends its thread with a log line, not the program.
TEST(Runtime, AnErrorInABodyEndsOnlyItsThread) {
  Runtime rt(1, 1);
  ASSERT_TRUE(rt.spawn_thread("throws", [](std::stop_token) { throw std::runtime_error("disk gone"); }));
  EXPECT_TRUE(all_ended(rt));
  std::promise<int> after;
  ASSERT_TRUE(rt.spawn_thread("after", [&](std::stop_token) { after.set_value(1); }));
  EXPECT_EQ(after.get_future().get(), 1);
  EXPECT_TRUE(rt.shutdown().empty());
}

// Threads are sized by the cores this process may run on, not by the machine's: a program held to
// one core (taskset, a container's CPU set) counts one, and no load leaves it fewer than one.
TEST(Cores, TheCoresCountedAreThoseThisThreadMayRunOn) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  unsigned pinned = 0;
  unsigned pinned_free = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) return;
    pinned = usable_cores();
    pinned_free = free_cores();
  }).join();
  EXPECT_EQ(pinned, 1u);
  EXPECT_EQ(pinned_free, 1u);
  EXPECT_EQ(usable_cores(), static_cast<unsigned>(CPU_COUNT(&allowed)));
  EXPECT_GE(free_cores(), 1u);
  EXPECT_LE(free_cores(), usable_cores());
}
