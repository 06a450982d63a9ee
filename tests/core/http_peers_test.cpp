// What a transfer does with a peer that misbehaves on purpose: a silent or trickling peer ends
// within the head wait or the stall limit, a fetch the page asked for never reaches a loopback,
// link-local or private address on any hop (nor leaves https when it must keep it), and the
// quit ends every running transfer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include "core/http.hpp"
#include "core/runtime.hpp"
#include "support/loopback_http.hpp"
#include "support/loopback_tls.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace std::chrono_literals;
using core::HttpFailure;
using core::HttpRequest;
using core::HttpStream;
using testkit::HttpConnection;
using testkit::LoopbackHttp;
using testkit::SeenRequest;

namespace {

// Sends `bytes` one at a time with `gap` between them, until done or the client has gone.
void trickle(HttpConnection& c, std::string_view bytes, std::chrono::milliseconds gap) {
  for (char ch : bytes) {
    if (!c.write(std::string_view(&ch, 1))) return;
    std::this_thread::sleep_for(gap);
  }
}

// A guard against a hang, far above every limit these rows set.
constexpr auto HANG_BOUND = 40s;

}  // namespace

TEST(HttpPeers, SilentAndTricklingPeersEndWithinTheirLimits) {
  LoopbackHttp server([](const SeenRequest& req, HttpConnection& c) {
    if (req.target == "/silent") return c.wait_until_closed();
    if (req.target == "/head-trickle")  // a head that never ends, a byte every 0.3 s
      return trickle(c, "HTTP/1.1 200 OK\r\nX-Slow: " + std::string(200, 'a'), 300ms);
    if (req.target == "/head-then-silence") {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst");
      return c.wait_until_closed();
    }
    if (req.target == "/body-trickle") {  // never a gap of 4 s, but fewer than a byte a second
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
      return trickle(c, std::string(1000, 'b'), 1200ms);
    }
    c.respond(200, {{"Content-Length", "2"}}, "ok");
  });
  struct Case {
    const char* path;
    bool head_comes;          // the head arrives; the body then fails
    const char* error_piece;  // in the error text
  };
  const Case cases[] = {
      {"/silent", false, "no answer within 3s"},
      {"/head-trickle", false, "no answer within 3s"},
      {"/head-then-silence", true, "stalled"},
      {"/body-trickle", true, "stalled"},
  };
  for (const auto& c : cases) {
    HttpRequest req{.url = server.url(c.path)};
    req.head_wait = 3s;
    req.stall_limit = 4s;
    const auto began = std::chrono::steady_clock::now();
    auto opened = HttpStream::open_detailed(req);
    std::string error;
    if (!c.head_comes) {
      ASSERT_FALSE(opened.ok()) << c.path;
      EXPECT_EQ(opened.error().kind, HttpFailure::Kind::TimedOut) << c.path;
      error = opened.error().text;
    } else {
      ASSERT_TRUE(opened.ok()) << c.path << ": " << opened.error().text;
      for (;;) {
        auto step = opened->next();
        if (!step) {
          error = step.error();
          break;
        }
        ASSERT_NE(*step, HttpStream::Step::End) << c.path;
      }
    }
    EXPECT_NE(error.find(c.error_piece), std::string::npos) << c.path << ": " << error;
    EXPECT_LT(std::chrono::steady_clock::now() - began, HANG_BOUND) << c.path;
  }
  // A steady peer is untouched by the same limits.
  HttpRequest fine{.url = server.url("/fine")};
  fine.head_wait = 3s;
  fine.stall_limit = 4s;
  auto whole = core::http_fetch(fine, 1024);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole->body, "ok");
}

// A fetch the page asked for keeps a minimum pace: a peer that states 1 GiB and sends a little
// all the time (never a silent second, far under the pace) is dropped within a window or two,
// as a TimedOut; one that keeps the pace is untouched. The window and the rate are the page
// rules' own, shortened here.
TEST(HttpPeers, APageFetchSlowerThanItsMinimumPaceIsDropped) {
  LoopbackHttp server([](const SeenRequest& req, HttpConnection& c) {
    if (req.target == "/trickle") {  // 50 bytes every 0.1 s: 500 bytes a second, for up to 30 s
      if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n")) return;
      for (int i = 0; i < 300 && c.write(std::string(50, 't')); ++i) std::this_thread::sleep_for(100ms);
      return;
    }
    // 20,000 bytes every 0.1 s: 200 KB a second, 200 KB in all.
    if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n")) return;
    for (int i = 0; i < 10 && c.write(std::string(20000, 's')); ++i) std::this_thread::sleep_for(100ms);
  });
  core::PageFetchRules rules;
  rules.stall_limit = 1s;
  rules.min_rate = 4096;
  struct Row {
    const char* path;
    std::string expect;  // "body:<size>" or a piece of the error
  };
  for (const Row& row :
       {Row{"/trickle", "stalled: less than 4096 bytes a second over 1s"}, Row{"/steady", "body:200000"}}) {
    HttpRequest req{.url = server.url(row.path)};
    rules.apply(req);
    const auto began = std::chrono::steady_clock::now();
    auto got = core::http_fetch_detailed(req, 1u << 20);
    const std::string seen = got ? "body:" + std::to_string(got->body.size()) : got.error().text;
    EXPECT_NE(seen.find(row.expect), std::string::npos) << row.path << ": " << seen;
    if (!got) {
      EXPECT_EQ(got.error().kind, HttpFailure::Kind::TimedOut) << row.path;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, HANG_BOUND) << row.path;
  }
  // Read as a stream, the same trickle ends the body as a time-out.
  HttpRequest req{.url = server.url("/trickle")};
  rules.apply(req);
  auto opened = HttpStream::open_detailed(req);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  for (;;) {
    auto step = opened->next();
    if (!step) break;
    ASSERT_NE(*step, HttpStream::Step::End);
  }
  EXPECT_TRUE(opened->timed_out());
}

// Four fetches of trickling peers on the fetch lanes, then a fifth: the trickles are dropped at
// their pace, so the fifth gets a lane and its answer while the peers would still be trickling.
TEST(HttpPeers, TricklingPeersDoNotHoldTheFetchLanes) {
  std::atomic<int> trickled_out{0};  // trickles that ran their whole course, never dropped
  LoopbackHttp server([&](const SeenRequest& req, HttpConnection& c) {
    if (req.target == "/trickle") {  // 500 bytes a second for up to 30 s
      if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n")) return;
      for (int i = 0; i < 300; ++i) {
        if (!c.write(std::string(50, 't'))) return;
        std::this_thread::sleep_for(100ms);
      }
      ++trickled_out;
      return;
    }
    c.respond(200, {{"Content-Length", "2"}}, "ok");
  });
  core::PageFetchRules rules;
  rules.stall_limit = 1s;
  rules.min_rate = 4096;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> out_when_answered;
  std::string answer;
  int ended = 0;
  {
    core::Runtime rt(1, 1);
    for (unsigned i = 0; i < core::Runtime::FETCH_LANES; ++i) {
      rt.spawn_fetch([&] {
        HttpRequest req{.url = server.url("/trickle")};
        rules.apply(req);
        (void)core::http_fetch(req, 1u << 20);
        std::lock_guard lock(mu);
        ++ended;
        cv.notify_all();
      });
    }
    rt.spawn_fetch([&] {
      HttpRequest req{.url = server.url("/quick")};
      rules.apply(req);
      auto got = core::http_fetch(req, 1024);
      std::lock_guard lock(mu);
      out_when_answered = trickled_out.load();
      answer = got ? got->body : got.error();
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 2min, [&] { return out_when_answered.has_value() && ended == 4; }));
  }
  EXPECT_EQ(answer, "ok");
  EXPECT_EQ(*out_when_answered, 0) << "the fifth fetch waited for the trickles to run their course";
}

// The wait for the head is the request's own (its head wait), never the stall limit's: a peer
// that thinks longer than a stall window before it answers is still heard. Once the head is in,
// the body's stall windows start from it, so the head's own bytes never carry a silent body
// through a first window.
TEST(HttpPeers, TheHeadWaitIsTheRequestsOwnAndTheBodysStallCountsFromTheHead) {
  LoopbackHttp server([](const SeenRequest& req, HttpConnection& c) {
    if (req.target == "/late-head") {  // thinks for twice the stall limit, then answers at once
      std::this_thread::sleep_for(4s);
      c.respond(200, {{"Content-Length", "2"}}, "ok");
      return;
    }
    // A long head, then a pause past one stall window, then the body.
    if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nX-Pad: " + std::string(3000, 'p') + "\r\n\r\n")) return;
    std::this_thread::sleep_for(6s);
    c.write("late");
  });
  struct Row {
    const char* path;
    std::string expect;  // "body:<bytes>" or a piece of the error
  };
  const std::vector<Row> rows = {
      {"/late-head", "body:ok"},
      {"/head-then-pause", "stalled"},
  };
  for (const auto& row : rows) {
    HttpRequest req{.url = server.url(row.path)};
    req.head_wait = 10s;
    req.stall_limit = row.expect == "stalled" ? 4s : 2s;
    const auto began = std::chrono::steady_clock::now();
    auto got = core::http_fetch_detailed(req, 1024);
    const std::string seen = got ? "body:" + got->body : got.error().text;
    EXPECT_NE(seen.find(row.expect), std::string::npos) << row.path << ": " << seen;
    if (!got) {
      EXPECT_EQ(got.error().kind, HttpFailure::Kind::TimedOut) << row.path;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, HANG_BOUND) << row.path;
  }
}

TEST(HttpPeers, PublicAddressesAreTellingPrivateOnesApart) {
  const std::pair<const char*, bool> cases[] = {
      {"8.8.8.8", true},
      {"172.32.0.1", true},
      {"2001:4860:4860::8888", true},
      {"::ffff:8.8.8.8", true},
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.1.1", false},
      {"169.254.169.254", false},
      {"100.64.0.1", false},
      {"0.0.0.0", false},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"::1", false},
      {"::", false},
      {"fe80::1", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"ff02::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::127.0.0.1", false},
      {"64:ff9b::a00:1", false},
      {"64:ff9b::808:808", true},
      {"localhost", false},
      {"", false},
      {"1.2.3.4\n", false},
      {"-1.2.3.4", false},
      {"8.8.8.8.8", false},
      {"999.1.1.1", false},
  };
  for (const auto& [ip, public_one] : cases) EXPECT_EQ(core::public_ip_address(ip), public_one) << ip;
}

// The first hop is a mapped test peer; where each redirect leads is not, so every one of them is
// refused on the address the client was about to connect to, and nothing reaches it.
TEST(HttpPeers, APageFetchNeverReachesAPrivateAddressOnAnyHop) {
  std::atomic<int> reached{0};
  LoopbackHttp inside([&](const SeenRequest&, HttpConnection& c) {
    ++reached;
    c.respond(200, {{"Content-Length", "6"}}, "secret");
  });
  const std::string in_port = std::to_string(inside.port());
  LoopbackHttp server([&](const SeenRequest& req, HttpConnection& c) {
    c.respond(302, {{"Location", req.target.substr(std::string_view("/to/").size())}, {"Content-Length", "0"}});
  });
  const std::string port = std::to_string(server.port());
  testkit::ScopedEnv map{"MARLOW_TEST_CONNECT_TO", "127.0.0.1:" + port + ":127.0.0.1:" + port};

  const std::string targets[] = {
      "http://127.0.0.1:" + in_port + "/",
      "http://localhost:" + in_port + "/",  // a name that resolves to loopback
      "http://[::1]:" + in_port + "/",
      "http://[::ffff:127.0.0.1]:" + in_port + "/",
      "http://0.0.0.0:" + in_port + "/",
      "http://169.254.169.254/latest/meta-data/",
      "http://10.0.0.1/",
      "http://192.168.0.1/",
      "http://[fd00::1]/",
  };
  for (const auto& target : targets) {
    HttpRequest req{.url = server.url("/to/" + target)};
    core::PageFetchRules{}.apply(req);
    auto r = HttpStream::open_detailed(req);
    ASSERT_FALSE(r.ok()) << target;
    EXPECT_EQ(r.error().kind, HttpFailure::Kind::Refused) << target << ": " << r.error().text;
    EXPECT_NE(r.error().text.find("loopback, link-local or private"), std::string::npos) << r.error().text;
  }
  EXPECT_EQ(reached.load(), 0);

  // Without the switch the tests' own peer is refused too; a fetch that is not the page's is not.
  testkit::ScopedEnv off{"MARLOW_TEST_CONNECT_TO", std::nullopt};
  HttpRequest direct{.url = inside.url("/")};
  core::PageFetchRules{}.apply(direct);
  auto refused = HttpStream::open_detailed(direct);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, HttpFailure::Kind::Refused);
  EXPECT_EQ(reached.load(), 0);
  auto own = core::http_fetch(HttpRequest{.url = inside.url("/")}, 1024);
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_EQ(reached.load(), 1);
}

TEST(HttpPeers, AnHttpsOnlyFetchRefusesARedirectToPlainHttp) {
  testkit::TemporaryCertificate cert;
  testkit::ScopedEnv trust{"MARLOW_TEST_TLS_CERT", cert.cert().string()};
  std::atomic<int> reached{0};
  LoopbackHttp plain([&](const SeenRequest&, HttpConnection& c) {
    ++reached;
    c.respond(200, {{"Content-Length", "5"}}, "plain");
  });
  testkit::LoopbackTls secure(cert, [&](const SeenRequest& req, testkit::TlsConnection& c) {
    if (req.target == "/down") c.respond(302, {{"Location", plain.url("/x")}, {"Content-Length", "0"}});
    else c.respond(200, {{"Content-Length", "4"}}, "safe");
  });

  HttpRequest down{.url = secure.url("/down")};
  core::PageFetchRules{.https_only = true}.apply(down);
  auto r = HttpStream::open_detailed(down);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpFailure::Kind::Refused) << r.error().text;
  EXPECT_NE(r.error().text.find("left https"), std::string::npos) << r.error().text;
  EXPECT_EQ(reached.load(), 0);

  HttpRequest first_plain{.url = plain.url("/x")};
  core::PageFetchRules{.https_only = true}.apply(first_plain);
  EXPECT_EQ(HttpStream::open_detailed(first_plain).error().kind, HttpFailure::Kind::Refused);
  EXPECT_EQ(reached.load(), 0);

  HttpRequest stays{.url = secure.url("/here")};
  core::PageFetchRules{.https_only = true}.apply(stays);
  auto fine = core::http_fetch(stays, 1024);
  ASSERT_TRUE(fine.ok()) << fine.error();
  EXPECT_EQ(fine->body, "safe");
}

// The quit's stop ends a transfer waiting on a silent peer and one reading a stalled body, and
// refuses every later one. It is for good, so it runs in a process of its own.
TEST(HttpPeersDeathTest, TheQuitEndsEveryTransferAndRefusesNewOnes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        LoopbackHttp server([](const SeenRequest& req, HttpConnection& c) {
          if (req.target == "/body") c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nx");
          c.wait_until_closed();
        });
        std::atomic<int> cancelled{0};
        std::thread waiting([&] {
          auto r = HttpStream::open_detailed(HttpRequest{.url = server.url("/head")});
          if (!r.ok() && r.error().kind == HttpFailure::Kind::Cancelled) ++cancelled;
        });
        std::thread reading([&] {
          auto r = HttpStream::open(HttpRequest{.url = server.url("/body")});
          if (!r.ok()) return;
          for (;;) {
            auto step = r->next();
            if (!step) {
              if (step.error() == "cancelled") ++cancelled;
              return;
            }
          }
        });
        std::this_thread::sleep_for(1s);
        core::http_stop_all();
        waiting.join();
        reading.join();
        auto later = HttpStream::open_detailed(HttpRequest{.url = server.url("/fine")});
        const bool refused = !later.ok() && later.error().kind == HttpFailure::Kind::Cancelled;
        std::exit(cancelled.load() == 2 && refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A key sent over a Unix socket goes only to a listener of the user named, looked at on the
// connection itself: another user's listener gets no byte of the request.
TEST(HttpPeers, AUnixSocketListenerOfAnotherUserGetsNothing) {
  testkit::TempDir dir;
  const std::string sock = (dir / "s.sock").string();
  LoopbackHttp server(
      [](const SeenRequest&, HttpConnection& c) {
        c.respond(200, {{"Content-Length", "2"}}, "ok");
      },
      sock);
  const unsigned me = static_cast<unsigned>(::geteuid());
  for (unsigned uid : {me + 1, 0u == me ? 65534u : 0u}) {
    HttpRequest call{.method = "POST", .url = "http://localhost/v1", .body = "{}", .bearer = "k3y"};
    call.unix_socket = sock;
    call.unix_peer_uid = uid;
    auto r = HttpStream::open_detailed(call);
    ASSERT_FALSE(r.ok()) << uid;
    EXPECT_EQ(r.error().kind, HttpFailure::Kind::Refused) << r.error().text;
    EXPECT_NE(r.error().text.find("not " + std::to_string(uid)), std::string::npos) << r.error().text;
  }
  EXPECT_TRUE(server.seen().empty());
  HttpRequest mine{.method = "POST", .url = "http://localhost/v1", .body = "{}", .bearer = "k3y"};
  mine.unix_socket = sock;
  mine.unix_peer_uid = me;
  auto fine = core::http_fetch(mine, 1024);
  ASSERT_TRUE(fine.ok()) << fine.error();
  EXPECT_EQ(fine->body, "ok");
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].header("authorization"), "Bearer k3y");
}
