// A page that names slow peers cannot starve the short commands: its fetches run a few at a
// time on lanes of their own, the rest queued there, while the markers, the local list, the
// cache's file read and the exports keep finding a thread; nor can it take every lane from the
// other windows. Real fetches against a loopback peer that sends a byte a second (or a steady
// trickle above the slowest pace allowed), through the real dispatcher and command table.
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

Pending start(Page& page, const std::string& name, Json args, const core::Caller& caller = Page::main_window()) {
  Pending p;
  dispatcher::Call c{
      name, std::move(args), caller,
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
  // The window's share of the lanes is busy with the trickles before the short commands are asked.
  const auto until = std::chrono::steady_clock::now() + HANG_GUARD;
  while (connected.load() < static_cast<int>(core::Runtime::FETCH_SHARE) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(connected.load(), static_cast<int>(core::Runtime::FETCH_SHARE));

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
  // Only the window's share of trickles ever reached the peer; the rest wait their turn.
  EXPECT_LE(connected.load(), static_cast<int>(core::Runtime::FETCH_SHARE));

  // The peer goes: the running fetches fail, the queued ones then find it gone, and every one answers.
  server.reset();
  for (auto& f : fetches) {
    ASSERT_EQ(f.answer.wait_for(HANG_GUARD), std::future_status::ready);
    EXPECT_FALSE(f.answer.get().ok);
  }
}

// The editor page asks for more trickling fetches than there are lanes, each from a peer that
// states a gigabyte and sends a little faster than the slowest pace allowed: they take no more
// than the window's share, and the Studio's fetch, asked for after them, finds a lane while
// every trickle still runs.
TEST(FetchLanes, OneWindowsTricklesLeaveALaneForTheOtherWindows) {
  Page page;
  std::atomic<int> trickling{0};
  std::atomic<int> trickled_out{0};
  auto server =
      std::make_unique<testkit::LoopbackHttp>([&](const testkit::SeenRequest& req, testkit::HttpConnection& c) {
        if (req.target.find("/trickle") == 0) {
          ++trickling;
          // 20 KiB a second for up to 40 s, of a gigabyte stated.
          if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n")) return;
          for (int i = 0; i < 400 && c.write(std::string(2048, 't')); ++i) std::this_thread::sleep_for(100ms);
          ++trickled_out;
          return;
        }
        c.respond(200, {{"Content-Length", "4"}}, "ID3x");
      });
  std::vector<Pending> trickles;
  for (unsigned i = 0; i < core::Runtime::FETCH_LANES + 1; ++i)
    trickles.push_back(
        start(page, "cache_get_source",
              Json{{"key", fmt::format("trickle-{}", i)}, {"url", server->url(fmt::format("/trickle{}.mp3", i))}}));
  const auto until = std::chrono::steady_clock::now() + HANG_GUARD;
  while (trickling.load() < static_cast<int>(core::Runtime::FETCH_SHARE) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(trickling.load(), static_cast<int>(core::Runtime::FETCH_SHARE));

  const core::Caller studio{"studio", "marlow://localhost/studio.html"};
  auto sound =
      start(page, "cache_get_source", Json{{"key", "studio-sound"}, {"url", server->url("/sound.mp3")}}, studio);
  ASSERT_EQ(sound.answer.wait_for(HANG_GUARD), std::future_status::ready) << "the Studio's fetch found no lane";
  EXPECT_EQ(trickled_out.load(), 0) << "the Studio's fetch waited for a trickle to end";
  EXPECT_EQ(trickling.load(), static_cast<int>(core::Runtime::FETCH_SHARE)) << "one window took more than its share";

  server.reset();
  for (auto& f : trickles) ASSERT_EQ(f.answer.wait_for(HANG_GUARD), std::future_status::ready);
}
