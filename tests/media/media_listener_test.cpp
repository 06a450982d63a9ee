// The loopback twin over a real socket: the secret, the Host, the Origin, request heads that
// break the rules, keep-alive, and the same answers as the scheme.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/build_options.hpp"
#include "media/editor_local.hpp"
#include "media/media_listener.hpp"
#include "media/media_protocol.hpp"
#include "media/registry_fixtures.hpp"
#include "support/raw_http.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace marlow::editor_local;
namespace fs = std::filesystem;

namespace {

using testkit::body_of;
using testkit::header_of;
using testkit::raw_exchange;
using testkit::status_of;

// A connection to the twin, or -1.
int connect_to(std::uint16_t port) { return testkit::connect_loopback(port); }

// Whether the server has closed the connection (waits up to `ms` for it).
bool closed_by_server(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // A timeout (0) and a poll error (-1) both read as still open, so a caller may ask again, as the
  // trickle loop does.
  if (::poll(&p, 1, ms) <= 0) return false;
  char c;
  // The byte tells two cases apart: recv gives 0 after an orderly close and -1 after a reset,
  // while 1 means the server sent data, which counts as open and uses up that byte. MSG_DONTWAIT
  // keeps the call from blocking after poll.
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// Registers one file of 5,000,000 bytes and starts a listener whose callbacks answer from this
// fixture's secret, port and directory. Each test then talks to it through real connections to
// port_.
class Twin : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_ / "clip.webm";
    content_ = std::string(5'000'000, 'v');
    // Every 997th byte becomes the low byte of its own offset (offset 997 gets 0xe5), because in
    // an unbroken run of 'v' a slice taken from the wrong place would compare equal.
    for (std::size_t i = 0; i < content_.size(); i += 997) content_[i] = static_cast<char>(i & 0xff);
    testkit::write_file(file_, content_);
    token_ = media_test::register_as_is("twin-test", file_, "video/webm", std::string(64, 'c'));
    secret_ = new_secret();
    // The port is known only after start() returns, yet the answer callback is built before that
    // and needs it for its checks. Both share this box, which holds 0 until SetUp fills it; no
    // test sends a request earlier.
    auto port = std::make_shared<std::uint16_t>(0);
    // The first callback answers a request; the last one tells the listener whether a request's
    // target carries the secret, which is what lets a connection keep its place when many others
    // crowd in.
    auto l = media_listener::Listener::start(
        [this, port](const media_listener::Request& r) {
          return loopback_answer(r, secret_, *port, build_options::WEB_TARGET, dir_ / "cache");
        },
        {}, [this](const media_listener::Request& r) { return secret_opens(r.target, secret_); });
    // A fatal failure here ends SetUp, and gtest then skips the test body, so no test runs with a
    // null listener_.
    ASSERT_TRUE(l) << l.error();
    listener_ = std::move(*l);
    *port = listener_->port();
    port_ = listener_->port();
  }

  // Sends one request on a connection of its own and returns the raw answer. `extra` is pasted in
  // as it stands, so it must be empty or made of whole header lines, each ended by \r\n.
  // Connection: close makes the server end the exchange.
  std::string request(const std::string& path, const std::string& extra = "", const std::string& method = "GET") {
    return raw_exchange(port_, fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Connection: close\r\n\r\n",
                                           method, path, port_, extra));
  }

  testkit::TempDir dir_;
  fs::path file_;
  std::string content_, token_, secret_;
  // Declared after the directory and the strings its callbacks read, so it is destroyed before
  // them; moved above them, it could still call back into members that are gone.
  std::unique_ptr<media_listener::Listener> listener_;
  std::uint16_t port_ = 0;
};

}  // namespace

// The length and the alphabet matter to the other tests: they cut the secret to 63 characters,
// swap its digit 40, and put it in a path with no escaping.
TEST(TwinRules, SecretsAreFreshAndLong) {
  const std::string a = new_secret(), b = new_secret();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Feeds parse_head whole and partial heads under the default limits. Three outcomes are told
// apart: a request, an error status, or neither, which means that more bytes are needed.
TEST(TwinRules, RequestHeads) {
  const media_listener::Limits limits;
  struct Row {
    const char* what;
    std::string head;
    std::uint16_t error;  // 0: parsed
    // Whether the blank line that ends the head is there. It decides the outcome only when error
    // is 0; the huge unfinished head is refused with 431 without waiting for its end, so a client
    // can't make the buffer grow for ever.
    bool complete;
  } rows[] = {
      {"plain", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", 0, true},
      {"incomplete", "GET /a HTTP/1.1\r\nHost: h\r\n", 0, false},
      {"HTTP/1.0", "GET /a HTTP/1.0\r\n\r\n", 0, true},
      {"HTTP/2.0", "GET /a HTTP/2.0\r\n\r\n", 505, true},
      {"no version", "GET /a\r\n\r\n", 400, true},
      {"absolute form", "GET http://x/a HTTP/1.1\r\n\r\n", 400, true},
      {"space in target", "GET /a b HTTP/1.1\r\n\r\n", 400, true},
      {"control in target", "GET /a\x01 HTTP/1.1\r\n\r\n", 400, true},
      {"method not a token", "G(T /a HTTP/1.1\r\n\r\n", 400, true},
      {"header without colon", "GET /a HTTP/1.1\r\nHost\r\n\r\n", 400, true},
      {"header name with space", "GET /a HTTP/1.1\r\nHo st: h\r\n\r\n", 400, true},
      {"two Hosts", "GET /a HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, true},
      {"two Ranges", "GET /a HTTP/1.1\r\nRange: bytes=0-1\r\nrange: bytes=5-6\r\n\r\n", 400, true},
      {"a body", "GET /a HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 413, true},
      {"a chunked body", "GET /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 413, true},
      {"huge head", "GET /a HTTP/1.1\r\nX: " + std::string(20'000, 'a') + "\r\n\r\n", 431, true},
      {"huge unfinished head", "GET /a HTTP/1.1\r\nX: " + std::string(20'000, 'a'), 431, false},
      {"too many headers",
       [] {
         // Seventy lines from "X0: y" to "X69: y" come to under 600 bytes with distinct names, so
         // this row is about the number of headers, not the size of the head or a repeated name.
         std::string h = "GET /a HTTP/1.1\r\n";
         for (int i = 0; i < 70; ++i) h += fmt::format("X{}: y\r\n", i);
         return h + "\r\n";
       }(),
       431, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto p = media_listener::parse_head(r.head, limits);
    EXPECT_EQ(p.error_status, r.error);
    // A request comes out only of a complete head without error; a refused head must not leave a
    // half-filled request behind.
    EXPECT_EQ(p.request.has_value(), r.error == 0 && r.complete);
  }
  // Two requests in one buffer: names are lowered, values lose the blanks around them, the target
  // keeps its query, and consumed stops right after the first blank line, leaving the three bytes
  // "GET" for the next parse.
  const std::string two = "HEAD /x?y=1 HTTP/1.1\r\nRANGE:  bytes=1-2 \r\nhost:h\r\n\r\nGET";
  const auto p = media_listener::parse_head(two, limits);
  ASSERT_TRUE(p.request);
  EXPECT_EQ(p.request->method, "HEAD");
  EXPECT_EQ(p.request->target, "/x?y=1");
  EXPECT_EQ(p.request->headers.at("range"), "bytes=1-2");
  EXPECT_EQ(p.request->headers.at("host"), "h");
  EXPECT_EQ(p.consumed, two.size() - 3);  // the next request's bytes stay
}

// Each row is sent raw on its own connection, so a row can leave out the Host or break the head.
// The Allow-Origin column shows how far a request got: a wrong secret gives a bare 404, while an
// unknown token behind the right secret gives a 404 that names the page's origin.
TEST_F(Twin, TheSecretHostAndOriginGuardIt) {
  const std::string good = "/" + secret_ + "/" + token_;
  std::string wrong = secret_;
  // Changes one digit in the middle to another hex digit, so length and alphabet still fit and
  // only a comparison that goes past the first 40 characters notices.
  wrong[40] = wrong[40] == 'a' ? 'b' : 'a';
  const std::string own = *origin_of(build_options::WEB_TARGET);
  struct Row {
    const char* what;
    std::string raw;  // the whole request
    int status;
    std::string allow_origin;
  } rows[] = {
      {"the secret and a registered token",
       fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nRange: bytes=0-9\r\nConnection: close\r\n\r\n", good,
                   port_),
       206, own},
      {"own Origin",
       fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: {}\r\nConnection: close\r\n\r\n", good, port_,
                   own),
       206, own},
      {"no secret", fmt::format("GET /{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", token_, port_),
       404, "<none>"},
      {"a wrong secret",
       fmt::format("GET /{}/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", wrong, token_, port_), 404,
       "<none>"},
      {"a short secret",
       fmt::format("GET /{}/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", secret_.substr(0, 63),
                   token_, port_),
       404, "<none>"},
      {"the secret with more after it",
       fmt::format("GET /{}x/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", secret_, token_, port_),
       404, "<none>"},
      {"the secret alone",
       fmt::format("GET /{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", secret_, port_), 404,
       "<none>"},
      {"a token not registered",
       fmt::format("GET /{}/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", secret_,
                   std::string(32, '9'), port_),
       404, own},
      {"a name rebound to the loopback",
       fmt::format("GET {} HTTP/1.1\r\nHost: evil.example:{}\r\nConnection: close\r\n\r\n", good, port_), 403,
       "<none>"},
      {"localhost as Host",
       fmt::format("GET {} HTTP/1.1\r\nHost: localhost:{}\r\nConnection: close\r\n\r\n", good, port_), 403, "<none>"},
      {"no Host", fmt::format("GET {} HTTP/1.1\r\nConnection: close\r\n\r\n", good), 403, "<none>"},
      {"another Origin",
       fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: https://evil.example\r\nConnection: close\r\n\r\n",
                   good, port_),
       403, "<none>"},
      {"a null Origin",
       fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: null\r\nConnection: close\r\n\r\n", good, port_),
       403, "<none>"},
      {"POST", fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", good, port_), 405,
       own},
      {"a body is never read",
       fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 4\r\n\r\nabcd", good, port_), 413,
       "<none>"},
      {"the query is ignored",
       fmt::format("GET {}?a=b HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nRange: bytes=0-9\r\nConnection: close\r\n\r\n", good,
                   port_),
       206, own},
      {"a strip sheet not made",
       fmt::format("GET {}/strip/sprite.jpg HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", good, port_),
       404, own},
      {"a strip name with ..",
       fmt::format("GET {}/strip/../{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", good, token_,
                   port_),
       404, own},
      {"garbage", "\x16\x03\x01\x02\x01\r\n\r\n", 400, "<none>"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string a = raw_exchange(port_, r.raw);
    // The message is cut to 200 characters because a 206 without a Range carries 4 MiB of body.
    EXPECT_EQ(status_of(a), r.status) << a.substr(0, 200);
    EXPECT_EQ(header_of(a, "Access-Control-Allow-Origin"), r.allow_origin);
    EXPECT_EQ(header_of(a, "Cache-Control"), "no-store");
    // Refusals carry their status and headers only; each 206 row has a body, so it is left out
    // here.
    if (r.status != 206) {
      EXPECT_EQ(body_of(a), "");
    }
  }
}

// The file is larger than the 4 MiB cap, so even a GET without a Range gets 206 and the first
// 4,194,304 bytes, the same as the scheme gives.
TEST_F(Twin, AnswersAsTheSchemeDoesAndKeepsTheConnection) {
  const std::string path = "/" + secret_ + "/" + token_;
  const std::string whole = request(path);
  EXPECT_EQ(status_of(whole), 206);
  EXPECT_EQ(header_of(whole, "Content-Range"), "bytes 0-4194303/5000000");
  EXPECT_EQ(header_of(whole, "Content-Type"), "video/webm");
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes on a mismatch.
  EXPECT_TRUE(body_of(whole) == content_.substr(0, 4'194'304));

  // The last 100 of 5,000,000 bytes start at 4,999,900; the end in Content-Range is inclusive,
  // hence 4999999.
  const std::string tail = request(path, "Range: bytes=-100\r\n");
  EXPECT_EQ(header_of(tail, "Content-Range"), "bytes 4999900-4999999/5000000");
  EXPECT_TRUE(body_of(tail) == content_.substr(4'999'900));

  // Offsets end at 4,999,999, so a start equal to the size is already unsatisfiable, and the 416
  // tells the client the real size.
  const std::string beyond = request(path, "Range: bytes=5000000-\r\n");
  EXPECT_EQ(status_of(beyond), 416);
  EXPECT_EQ(header_of(beyond, "Content-Range"), "bytes */5000000");

  const std::string head = request(path, "Range: bytes=0-1\r\n", "HEAD");
  EXPECT_EQ(status_of(head), 200);
  EXPECT_EQ(header_of(head, "Content-Length"), "5000000");
  EXPECT_EQ(body_of(head), "");

  // The path names no registered token: a preflight is answered before the token is looked up.
  const std::string options = request("/" + secret_ + "/anything", "", "OPTIONS");
  EXPECT_EQ(status_of(options), 204);
  EXPECT_EQ(header_of(options, "Access-Control-Allow-Headers"), "Range");

  // Three requests on one connection, the last one closing it.
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port_);
  // All three are written before an answer is read, so the server must keep the bytes that follow
  // the first head and answer in order.
  const std::string three =
      raw_exchange(port_, "GET " + path + " HTTP/1.1\r\n" + host + "Range: bytes=0-2\r\n\r\n" + "GET " + path +
                              " HTTP/1.1\r\n" + host + "Range: bytes=3-5\r\n\r\n" + "HEAD " + path + " HTTP/1.1\r\n" +
                              host + "Connection: close\r\n\r\n");
  std::size_t count = 0;
  // Counting status lines works because the two bodies are three bytes each and the HEAD has none,
  // so none can contain the searched text.
  for (std::size_t at = three.find("HTTP/1.1 "); at != std::string::npos; at = three.find("HTTP/1.1 ", at + 1)) ++count;
  EXPECT_EQ(count, 3u);
  EXPECT_NE(three.find("Content-Range: bytes 3-5/5000000\r\n"), std::string::npos);
  // The next status line must follow the third body byte directly; a body one byte too long or
  // short would break the framing of a kept connection.
  EXPECT_NE(three.find(content_.substr(0, 3) + "HTTP/1.1 206"), std::string::npos);
}

TEST_F(Twin, StopsWithConnectionsOpen) {
  // A client that connects and sends half a head holds a connection; stop() still ends.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Sixteen bytes are the request line alone, without the blank line, so the server is left
  // waiting for the rest of the head.
  ASSERT_GT(::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 0);
  EXPECT_EQ(status_of(request("/" + secret_ + "/" + token_, "Range: bytes=0-0\r\n")), 206);
  listener_->stop();
  char c;
  // This recv blocks, so it returns only because stop() closed the connection; a stop() that left
  // it open would hang the test here.
  EXPECT_LE(::recv(fd, &c, 1, 0), 0);
  ::close(fd);
  EXPECT_EQ(raw_exchange(port_, "GET / HTTP/1.1\r\n\r\n"), "<no connection>");
}

// Any local process can reach the twin: connections that never finish a head cannot shut the
// page out. A new connection finds a place (the oldest unproven one gives way), a connection
// that proved the secret keeps its place, and a trickled head is closed after its few seconds.
TEST_F(Twin, UnfinishedHeadsCannotShutThePageOut) {
  const std::string path = "/" + secret_ + "/" + token_;
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port_);
  // The page's keep-alive connection proves the secret first.
  const int kept = connect_to(port_);
  ASSERT_GE(kept, 0);
  const std::string first = "GET " + path + " HTTP/1.1\r\n" + host + "Range: bytes=0-0\r\n\r\n";
  ASSERT_GT(::send(kept, first.data(), first.size(), MSG_NOSIGNAL), 0);
  char buf[4096];
  // Waiting for the answer makes sure the secret is proved before the first hog connects.
  ASSERT_GT(::recv(kept, buf, sizeof buf, 0), 0);

  std::vector<int> hogs;
  // Each hog sends 19 bytes that end inside a header line, with a target that holds no secret, so
  // it stays unproven. Each connect must still succeed while the earlier ones are held open.
  for (int i = 0; i < 100; ++i) {
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    ::send(fd, "GET / HTTP/1.1\r\nX: ", 19, MSG_NOSIGNAL);
    hogs.push_back(fd);
  }
  // A new request with the secret is served at once, and so is the next on the kept connection.
  EXPECT_EQ(status_of(request(path, "Range: bytes=0-9\r\n")), 206);
  const std::string again = "GET " + path + " HTTP/1.1\r\n" + host + "Range: bytes=1-1\r\nConnection: close\r\n\r\n";
  ASSERT_GT(::send(kept, again.data(), again.size(), MSG_NOSIGNAL), 0);
  std::string answer;
  // Reads until the server closes, which the Connection: close in this second request brings
  // about.
  for (ssize_t n; (n = ::recv(kept, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(status_of(answer), 206);
  ::close(kept);

  // A head trickled a byte every 300 ms is closed once its few seconds are up.
  const int slow = connect_to(port_);
  ASSERT_GE(slow, 0);
  bool closed = false;
  const auto began = std::chrono::steady_clock::now();
  // The bytes come at most 300 ms apart, so a limit on idle time alone would never run out; only
  // one counted over the whole head closes this connection. The 30 seconds bound the loop should
  // the server not close at all.
  while (!closed && std::chrono::steady_clock::now() - began < std::chrono::seconds(30)) {
    ::send(slow, "a", 1, MSG_NOSIGNAL);
    // The wait for the close is also the pause between two bytes.
    closed = closed_by_server(slow, 300);
  }
  EXPECT_TRUE(closed);
  ::close(slow);
  // The hogs that had not given way were closed by the same rule.
  for (int fd : hogs) {
    // Hogs that gave way earlier are seen as closed at once. Each is asked only once, so the close
    // must come without any answer bytes before it.
    EXPECT_TRUE(closed_by_server(fd, 30'000));
    ::close(fd);
  }
}
