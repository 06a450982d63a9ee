// A page that names slow peers cannot starve the short commands: its fetches run a few at a
// time on lanes of their own, the rest queued there, while the markers, the local list, the
// cache's file read and the exports keep finding a thread. Real fetches against a loopback peer
// that sends a byte a second, through the real dispatcher and command table.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "documents/documents_support.hpp"
#include "support/loopback_http.hpp"

using namespace marlow;
using namespace marlow::documents_test;
using namespace std::chrono_literals;

namespace {

// Far above any answer these commands need, far below the trickle's end.
constexpr auto HANG_GUARD = 2min;

struct Pending {
  std::shared_ptr<std::promise<platform::PageAnswer>> promise = std::make_shared<std::promise<platform::PageAnswer>>();
  std::future<platform::PageAnswer> answer = promise->get_future();
};

Pending start(Page& page, const std::string& name, Json args) {
  Pending p;
  dispatcher::Call c{
      name, std::move(args), Page::main_window(),
      dispatcher::Reply(name, [promise = p.promise](platform::PageAnswer a) { promise->set_value(std::move(a)); })};
  EXPECT_TRUE(page.d.dispatch(c)) << name;
  return p;
}

}  // namespace

TEST(FetchLanes, TricklingPeersNeverHoldTheShortCommandsThreads) {
  Page page;
  std::atomic<int> connected{0};
  auto server = std::make_unique<testkit::LoopbackHttp>([&](const testkit::SeenRequest&, testkit::HttpConnection& c) {
    ++connected;
    // A head at once, then a byte a second: never a stall, never an end.
    if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")) return;
    for (int i = 0; i < 100000 && c.write("x"); ++i) std::this_thread::sleep_for(1s);
  });
  // More fetches than the blocking pool has threads, whatever this machine's core count.
  const unsigned peers = std::max(20u, core::runtime().blocking_threads() + 4);
  std::vector<Pending> fetches;
  for (unsigned i = 0; i < peers; ++i)
    fetches.push_back(
        start(page, "cache_get_source",
              Json{{"key", fmt::format("slow-{}", i)}, {"url", server->url(fmt::format("/s{}.mp3", i))}}));
  // The lanes are busy with the trickles before the short commands are asked.
  const auto until = std::chrono::steady_clock::now() + HANG_GUARD;
  while (connected.load() < static_cast<int>(core::Runtime::FETCH_LANES) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(connected.load(), static_cast<int>(core::Runtime::FETCH_LANES));

  struct Short {
    const char* name;
    Json args;
  };
  const std::vector<Short> shorts = {
      {"editor_markers_get", Json{{"projectId", PROJECT}, {"mediaId", MEDIA}}},
      {"editor_local_list", Json{{"projectId", PROJECT}}},
      {"cache_read_file", Json{{"path", "/etc/hostname"}}},
      {"export_audio_m4a", Json{{"wavPath", "/nonexistent/mix.wav"}, {"outFilename", "x.m4a"}}},
  };
  for (const auto& s : shorts) {
    auto p = start(page, s.name, s.args);
    ASSERT_EQ(p.answer.wait_for(HANG_GUARD), std::future_status::ready) << s.name << " found no thread";
  }
  // Only the lanes' worth of trickles ever reached the peer; the rest wait their turn.
  EXPECT_LE(connected.load(), static_cast<int>(core::Runtime::FETCH_LANES));

  // The peer goes: the running fetches fail, the queued ones then find it gone, and every one answers.
  server.reset();
  for (auto& f : fetches) {
    ASSERT_EQ(f.answer.wait_for(HANG_GUARD), std::future_status::ready);
    EXPECT_FALSE(f.answer.get().ok);
  }
}
