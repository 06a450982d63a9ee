/*
 * Runs core::http_fetch and HttpStream against loopback servers living in the test process, so
 * both what the client got and what it sent can be checked. A handler writes the server's answers,
 * often chosen by the request's target, and seen() keeps the requests for the test to compare
 * afterwards. http_fetch gathers a body under a byte cap, while an opened HttpStream is stepped
 * with next() until End, its data() read after each step. Locals that a handler captures by
 * reference are declared before its server, so they are destroyed after it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "core/http.hpp"
#include "support/loopback_http.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using core::HttpRequest;
using core::HttpStream;
using testkit::HttpConnection;
using testkit::LoopbackHttp;
using testkit::SeenRequest;

TEST(Http, OnlyHttpAndHttpsAddressesAreFetched) {
  // No server is up yet, so the words of the error are checked too: a mere failure to connect
  // would not contain them. The last two entries have no scheme at all and must be refused, not
  // taken for http.
  for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/", "127.0.0.1/x", ""}) {
    auto r = core::http_fetch(HttpRequest{.url = url}, 1024);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_NE(r.error().find("only http and https"), std::string::npos) << r.error();
  }
  // A redirect does not lead anywhere else either.
  LoopbackHttp server([](const SeenRequest&, HttpConnection& c) {
    c.respond(302, {{"Location", "file:///etc/passwd"}, {"Content-Length", "0"}});
  });
  auto r = core::http_fetch(HttpRequest{.url = server.url("/go")}, 1 << 20);
  ASSERT_FALSE(r.ok());
  // One request shows that the refusal came after the 302 was received, not from a failure to
  // reach the server.
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST(Http, RedirectsAreFollowedAndTheBearerStaysWithItsHost) {
  // This server comes first because the handler of the next one reads its port to build the /away
  // redirect.
  LoopbackHttp other([](const SeenRequest&, HttpConnection& c) { c.respond(200, {{"Content-Length", "5"}}, "other"); });
  LoopbackHttp server([&](const SeenRequest& req, HttpConnection& c) {
    if (req.target == "/same") c.respond(302, {{"Location", "/final"}, {"Content-Length", "0"}});
    else if (req.target == "/away")
      // Another host name for the same loopback address: a different host to the client.
      c.respond(302,
                {{"Location", "http://localhost:" + std::to_string(other.port()) + "/there"}, {"Content-Length", "0"}});
    else c.respond(200, {{"Content-Length", "4"}, {"X-Note", " kept "}}, "here");
  });

  // Two exchanges: /same answers 302 with the relative address /final, which the client resolves
  // against this server, and /final falls to the last branch and answers "here".
  auto same = core::http_fetch(HttpRequest{.url = server.url("/same"), .bearer = "s3cret"}, 1024);
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_EQ(same->body, "here");
  EXPECT_EQ(same->head.status, 200);
  // The header was sent as "X-Note" with a space on each side of its value, so this covers both
  // lookup without regard to case and the trimming.
  EXPECT_EQ(same->head.header("x-note"), "kept");
  // The head carries the address that finally answered, not the one asked for.
  EXPECT_EQ(same->head.url, server.url("/final"));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer s3cret");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer s3cret");

  auto away = core::http_fetch(HttpRequest{.url = server.url("/away"), .bearer = "s3cret"}, 1024);
  ASSERT_TRUE(away.ok()) << away.error();
  EXPECT_EQ(away->body, "other");
  ASSERT_EQ(other.seen().size(), 1u);
  // The count above proves that the redirected request arrived, so an empty value here means the
  // token was left off on the way to the other host.
  EXPECT_EQ(other.seen()[0].header("authorization"), "");

  // With redirects off a 302 is an ordinary answer: the result is ok, and the caller has to look
  // at the status.
  auto unfollowed = core::http_fetch(HttpRequest{.url = server.url("/same"), .follow_redirects = false}, 1024);
  ASSERT_TRUE(unfollowed.ok());
  EXPECT_EQ(unfollowed->head.status, 302);
  EXPECT_EQ(unfollowed->head.status_text(), "302 Found");
}

TEST(Http, ABodyArrivesInPiecesAndABrokenOneIsAnError) {
  // At most 65536 bytes come per step, so 300000 bytes need at least five steps and the loop below
  // really joins pieces.
  std::string content(300000, 'x');
  LoopbackHttp server([&](const SeenRequest& req, HttpConnection& c) {
    if (req.target == "/whole") {
      c.respond(200, {{"Content-Length", std::to_string(content.size())}}, content);
    } else {
      // Announces 300000 bytes, sends 1000 and closes, so the client can tell that the body was
      // cut short.
      c.respond(200, {{"Content-Length", std::to_string(content.size())}}, std::string_view(content).substr(0, 1000));
      c.drop();
    }
  });
  auto opened = HttpStream::open(HttpRequest{.url = server.url("/whole")});
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->head().content_length, content.size());
  std::size_t got = 0, largest = 0;
  for (;;) {
    auto step = opened->next();
    ASSERT_TRUE(step.ok()) << step.error();
    // End is tested before data() is read, so only steps that carry a piece are counted.
    if (*step == HttpStream::Step::End) break;
    got += opened->data().size();
    largest = std::max(largest, opened->data().size());
  }
  EXPECT_EQ(got, content.size());
  EXPECT_LE(largest, 65536u);

  auto broken = core::http_fetch(HttpRequest{.url = server.url("/broken")}, 1 << 20);
  ASSERT_FALSE(broken.ok());
  // The same answer that streamed whole above fails here, because the cap of 1000 belongs to
  // http_fetch and a stream has none.
  auto small = core::http_fetch(HttpRequest{.url = server.url("/whole")}, 1000);
  ASSERT_FALSE(small.ok());
  EXPECT_NE(small.error().find("larger than 1000 bytes"), std::string::npos);
}

// A whole body is gathered inside the transfer and a read-as-it-goes one in pieces; both are
// the bytes sent, whatever the head says of their length: stated truly, not at all (the end of
// the connection ends the body), past any cap, or falsely long. A body over the cap is refused.
TEST(Http, BodiesAreTheBytesSentWhateverTheirStatedLength) {
  // 3145745 bytes: 48 full pieces of 64 KiB and 17 bytes over, so the end of the body does not
  // fall on a piece boundary.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  // Bytes that change with their position make a lost, repeated or swapped piece show up in the
  // comparison; a uniform fill would hide a swap.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  LoopbackHttp server([&](const SeenRequest& req, HttpConnection& c) {
    // The number after the last slash is how many bytes to send: /unstated/300001 gets the first
    // 300001 bytes of content.
    const std::size_t size = std::stoul(req.target.substr(req.target.rfind('/') + 1));
    const std::string_view body = std::string_view(content).substr(0, size);
    if (req.target.starts_with("/stated/")) {
      c.respond(200, {{"Content-Length", std::to_string(size)}}, body);
    } else if (req.target.starts_with("/unstated/")) {
      c.respond(200, {{"Connection", "close"}}, body);
    } else if (req.target.starts_with("/huge/")) {
      // The stated length is the largest signed 64-bit value, so a client must not set aside
      // memory on its word. Dropping the connection afterwards keeps the client from waiting for
      // the rest.
      c.respond(200, {{"Content-Length", "9223372036854775807"}}, body);
      c.drop();
    } else {
      c.respond(200, {{"Content-Length", std::to_string(size * 2)}}, body);  // claims twice what comes
      c.drop();
    }
  });
  struct Row {
    std::string path;
    std::size_t cap;
    std::string error;  // empty: the body comes whole
  };
  const std::size_t all = content.size();
  // The caps sit on the edges: a body exactly as long as its cap is accepted, even 0 bytes under a
  // cap of 0, and one byte more is refused. For /unstated/300001 under 300000 no length is
  // announced, so the excess can only be found by counting what arrives.
  const std::vector<Row> rows = {
      {"/stated/" + std::to_string(all), all, ""},
      {"/stated/0", 0, ""},
      {"/stated/1", 1, ""},
      {"/stated/" + std::to_string(all), all - 1, "larger than " + std::to_string(all - 1) + " bytes"},
      {"/stated/" + std::to_string(all), 1 << 20, "larger than 1048576 bytes"},
      {"/unstated/" + std::to_string(all), all, ""},
      {"/unstated/300001", 300000, "larger than 300000 bytes"},
      {"/huge/70000", 1 << 20, "transfer closed"},
      {"/huge/" + std::to_string(all), 1 << 20, "larger than 1048576 bytes"},
      {"/false/70000", 1 << 20, "transfer closed"},
  };
  for (const auto& row : rows) {
    auto r = core::http_fetch(HttpRequest{.url = server.url(row.path)}, row.cap);
    const std::size_t size = std::stoul(row.path.substr(row.path.rfind('/') + 1));
    if (row.error.empty()) {
      ASSERT_TRUE(r.ok()) << row.path << ": " << r.error();
      // Compared inside EXPECT_TRUE so that a failure prints the path and size, not megabytes of
      // binary text.
      EXPECT_TRUE(r->body == content.substr(0, size)) << row.path << ": " << r->body.size() << " bytes";
    } else {
      ASSERT_FALSE(r.ok()) << row.path;
      EXPECT_NE(r.error().find(row.error), std::string::npos) << row.path << ": " << r.error();
    }
    // These answers are cut off and have no whole body to join. Rows refused only for their cap do
    // go on, and must stream completely.
    if (row.path.starts_with("/huge/") || row.path.starts_with("/false/")) continue;
    // The same answer read as it goes (no cap): pieces of at most 64 KiB that join into the body.
    auto opened = HttpStream::open(HttpRequest{.url = server.url(row.path)});
    ASSERT_TRUE(opened.ok()) << opened.error();
    std::string joined;
    for (;;) {
      auto step = opened->next();
      ASSERT_TRUE(step.ok()) << row.path << ": " << step.error();
      if (*step == HttpStream::Step::End) break;
      ASSERT_LE(opened->data().size(), 65536u);
      joined += opened->data();
    }
    EXPECT_TRUE(joined == content.substr(0, size)) << row.path << ": " << joined.size() << " bytes";
  }
}

TEST(Http, AWaitingRequestSeesItsCancellation) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  LoopbackHttp server([&](const SeenRequest&, HttpConnection& c) {
    std::unique_lock lock(mu);
    // Holds the answer back until the test sets release, so the client is left waiting for a head.
    cv.wait(lock, [&] { return release; });
    c.respond(200, {{"Content-Length", "2"}}, "ok");
  });
  std::atomic<bool> cancel{false};
  // Waits until the server has recorded the request, so the flag is raised while the client waits
  // for its answer and not before it has connected.
  std::thread canceller([&] {
    while (server.seen().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel = true;
  });
  // release is still false during this call, so no answer can end the wait; the cancel flag has
  // to.
  auto r = HttpStream::open(HttpRequest{.url = server.url("/slow")}, &cancel);
  canceller.join();
  {
    // Changed under the mutex so the handler cannot miss it between testing the flag and going to
    // sleep. This comes before the assertions because a failed ASSERT leaves the test at once,
    // with the handler still blocked.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cancelled");
}

TEST(Http, AUnixSocketCarriesTheExchangeAndATimeLimitEndsAStall) {
  testkit::TempDir dir;
  const std::string sock = (dir / "s.sock").string();
  LoopbackHttp server(
      [](const SeenRequest& r, HttpConnection& c) {
        // Never answers: the handler stays here until the connection closes, which leaves the
        // client's time limit to end the exchange.
        if (r.target == "/stall") return c.wait_until_closed();
        c.respond(200, {{"Content-Length", std::to_string(r.body.size())}}, r.body);
      },
      sock);
  HttpRequest echo{.method = "POST", .url = "http://localhost/echo", .body = "over the socket", .bearer = "k3y"};
  // The connection goes through the socket file; the URL still supplies the target and the Host
  // header, checked below as "localhost".
  echo.unix_socket = sock;
  // Found without core:: through the namespace of its argument type.
  auto r = http_fetch(echo, 1024);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->head.status, 200);
  EXPECT_EQ(r->body, "over the socket");
  EXPECT_EQ(server.seen().at(0).header("authorization"), "Bearer k3y");
  EXPECT_EQ(server.seen().at(0).header("host"), "localhost");

  HttpRequest stall{.url = "http://localhost/stall"};
  stall.unix_socket = sock;
  stall.total_timeout = std::chrono::milliseconds(300);
  auto stalled = http_fetch(stall, 1024);
  ASSERT_FALSE(stalled.ok());
  EXPECT_NE(stalled.error().find("timed out"), std::string::npos) << stalled.error();

  HttpRequest nobody{.url = "http://localhost/"};
  // Nothing listens at this path, so the failure to connect must come back as an error result.
  nobody.unix_socket = (dir / "none.sock").string();
  EXPECT_FALSE(http_fetch(nobody, 1024).ok());
}

TEST(Http, StatusTextsUseTheStandardPhrase) {
  // A known status takes its standard phrase even when the server sent another, as 416 does with
  // "whatever". An unknown one such as 599 falls back on the server's reason, and with none it is
  // the bare number without a trailing space.
  struct Case {
    int status;
    std::string reason, text;
  } cases[] = {{206, "", "206 Partial Content"},
               {416, "whatever", "416 Range Not Satisfiable"},
               {599, "Odd", "599 Odd"},
               {599, "", "599"}};
  for (const auto& c : cases) {
    core::HttpHead h;
    h.status = c.status;
    h.reason = c.reason;
    EXPECT_EQ(h.status_text(), c.text);
  }
}

// A streamed body is sent exactly as announced: whole when the source gives the length, and
// never a different body when the source gives less or more.
TEST(Http, AStreamedBodyIsExactlyItsAnnouncedLength) {
  LoopbackHttp server([](const SeenRequest&, HttpConnection& c) { c.respond(201, {{"Content-Length", "0"}}); });
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::uint64_t length;
    std::optional<std::string> error;
  };
  // An empty piece marks the end of the source. Against an announced 7 bytes the rows give 3+4 and
  // an end, 3 and an end, 3+5, and 3 followed by an error.
  const std::vector<Case> cases = {
      {"whole", {"abc", "defg", ""}, 7, std::nullopt},
      {"ends early", {"abc", ""}, 7, "the body ended before its announced length"},
      {"runs past", {"abc", "defgh"}, 7, "the body ran past its announced length"},
      {"source fails", {"abc"}, 7, "the disk went away"},
  };
  for (const auto& c : cases) {
    // The position is held by shared pointer, so a copy of the callable carries on from the same
    // piece.
    auto at = std::make_shared<std::size_t>(0);
    HttpRequest req{.method = "PUT", .url = server.url("/object")};
    req.body_source = core::HttpBodySource{c.length, [&c, at]() -> core::Result<std::string> {
                                             if (*at == c.pieces.size()) return core::err("the disk went away");
                                             return c.pieces[(*at)++];
                                           }};
    // The rows share one server, so requests from earlier rows are counted out here.
    const std::size_t before = server.seen().size();
    auto r = HttpStream::open_detailed(req);
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().text;
      EXPECT_EQ(r->head().status, 201);
      ASSERT_EQ(server.seen().size(), before + 1);
      EXPECT_EQ(server.seen().back().body, "abcdefg");
      EXPECT_EQ(server.seen().back().method, "PUT");
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.what;
    // Kind::Body sets a fault of the source apart from one of the connection, and a source's own
    // error text is passed on unchanged.
    EXPECT_EQ(r.error().kind, core::HttpFailure::Kind::Body) << c.what;
    EXPECT_EQ(r.error().text, *c.error) << c.what;
    // Whatever reached the server, it never got an answer for a body of another length.
    for (std::size_t i = before; i < server.seen().size(); ++i) EXPECT_NE(server.seen()[i].body.size(), 7u) << c.what;
  }
}

TEST(Http, AStreamedBodyStopsOnCancellation) {
  LoopbackHttp server([](const SeenRequest&, HttpConnection& c) { c.respond(200, {{"Content-Length", "0"}}); });
  std::atomic<bool> cancel{false};
  HttpRequest req{.method = "PUT", .url = server.url("/object")};
  // The source would need 1024 calls to give the announced 1048576 bytes, and the flag is up
  // before the first piece is even returned. The result must therefore be Cancelled, neither a
  // finished upload nor a Body failure.
  req.body_source = core::HttpBodySource{1 << 20, [&]() -> core::Result<std::string> {
                                           cancel = true;  // the caller gives up after the first piece
                                           return std::string(1024, 'x');
                                         }};
  auto r = HttpStream::open_detailed(req, &cancel);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, core::HttpFailure::Kind::Cancelled);
}
