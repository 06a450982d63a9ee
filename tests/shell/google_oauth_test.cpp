// Google sign-in through the real dispatcher on the headless shell, as the editor page calls it.
// The browser is a test opener that reads the sign-in address and then plays the browser (or
// an intruder) against the real loopback listener over real sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "config/build_options.hpp"
#include "core/runtime.hpp"
#include "shell/google_oauth.hpp"
#include "shell/shell_fixture.hpp"
#include "support/own_process.hpp"

using namespace marlow;

namespace {

struct Opened {
  std::string url;
  std::vector<std::pair<std::string, std::string>> params;  // raw, in order
  std::uint16_t port = 0;
  std::string state, challenge;
};

Opened read_address(const std::string& url) {
  Opened o;
  o.url = url;
  const auto q = url.find('?');
  std::string_view rest = std::string_view(url).substr(q == std::string::npos ? url.size() : q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const auto pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    o.params.emplace_back(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
  }
  for (const auto& [k, v] : o.params) {
    if (k == "state") o.state = v;
    if (k == "code_challenge") o.challenge = v;
    if (k == "redirect_uri" && v.starts_with("http%3A%2F%2Flocalhost%3A"))
      o.port = static_cast<std::uint16_t>(std::stoi(v.substr(25)));
  }
  return o;
}

int connect_to(std::uint16_t port, bool v6 = false) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  a6.sin6_port = htons(port);
  const int rc = v6 ? ::connect(fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6)
                    : ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the bytes, then reads the answer until the listener closes.
std::string talk(std::uint16_t port, const std::string& bytes, bool end_input = true, bool v6 = false) {
  const int fd = connect_to(port, v6);
  if (fd < 0) return "refused";
  if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (end_input) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Whether the listener on the port stops taking connections within a few seconds: it closes on
// its own thread once the call has ended, so a connection made at once may still be taken.
bool closes_soon(std::uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    if (talk(port, "GET / HTTP/1.1\r\n\r\n") == "refused") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Whether this machine has an IPv6 loopback to listen on.
bool has_ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Whether another socket of ours could bind 127.0.0.1 on the port by asking to share it.
bool port_can_be_shared(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return bound;
}

// This process's sockets whose own end is on the port (the listeners and the connections they
// took; a client's own end has a port of its own), each with whether it is close-on-exec.
std::vector<bool> sockets_on(std::uint16_t port) {
  std::vector<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    fds.push_back(std::stoi(e.path().filename()));
  std::vector<bool> out;
  for (int fd : fds) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) continue;
    const std::uint16_t own = a.ss_family == AF_INET    ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                              : a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                                        : 0;
    if (own == port) out.push_back((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
  }
  return out;
}

std::string heading(const std::string& reply) {
  const auto a = reply.find("<h1>");
  const auto b = reply.find("</h1>");
  return a == std::string::npos || b == std::string::npos ? "no page" : reply.substr(a + 4, b - a - 4);
}

// base64url without "=" of SHA-256, by OpenSSL's own routines.
std::string s256(const std::string& verifier) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, d, sizeof d);
  std::string s(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::string swap_case(std::string s) {
  for (char& c : s)
    c = std::isupper(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c))
                                                    : static_cast<char>(std::toupper(c));
  return s;
}

struct Signin {
  testkit::ShellFixture fx;
  std::vector<std::thread> browsers;
  std::string reply;  // what the (first) browser connection was answered
  std::mutex mu;
  std::vector<Opened> opened;

  explicit Signin(std::function<std::string(const Opened&)> browser = {}) {
    fx.shell.on_open_uri([this, browser](const std::string& url) {
      Opened o = read_address(url);
      {
        std::lock_guard lock(mu);
        opened.push_back(o);
      }
      if (browser)
        browsers.emplace_back([this, browser, o] {
          std::string r = browser(o);
          std::lock_guard lock(mu);
          reply = std::move(r);
        });
    });
  }
  ~Signin() {
    for (auto& t : browsers) t.join();
    google_oauth::set_limits({});
  }
  platform::PageAnswer call(const std::string& client_id = "abc def") {
    return fx.editor("start_google_oauth", core::Json{{"clientId", client_id}});
  }
  void join() {
    for (auto& t : browsers) t.join();
    browsers.clear();
  }
  bool handed_off() const {
    for (const auto& e : fx.shell.emitted())
      if (e.event == "marlow-oauth-handoff") return e.target == "main" && e.payload == core::Json{{"armed_ms", 180000}};
    return false;
  }
};

std::string text_of(const platform::PageAnswer& a) {
  return (a.ok ? "" : "rejected: ") + (a.value.is_string() ? a.value.get<std::string>() : a.value.dump());
}

}  // namespace

TEST(GoogleSignin, TheAddressAndASuccessfulHandoff) {
  Signin s([](const Opened& o) {
    return talk(o.port,
                fmt::format("GET /?state={}&code=4%2F0Ab+c&scope=email HTTP/1.1\r\nHost: localhost\r\n\r\n", o.state));
  });
  testing::internal::CaptureStderr();
  const auto a = s.call("abc def");
  const std::string log = testing::internal::GetCapturedStderr();
  s.join();
  ASSERT_TRUE(a.ok) << text_of(a);
  ASSERT_EQ(s.opened.size(), 1u);
  const Opened& o = s.opened[0];
  EXPECT_TRUE(o.url.starts_with(fmt::format("https://{}/o/oauth2/v2/auth?", build_options::GOOGLE_ACCOUNTS_HOST)))
      << o.url;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"client_id", "abc%20def"},
      {"redirect_uri", fmt::format("http%3A%2F%2Flocalhost%3A{}%2F", o.port)},
      {"response_type", "code"},
      {"scope", "openid%20email%20profile"},
      {"code_challenge", o.challenge},
      {"code_challenge_method", "S256"},
      {"state", o.state},
      {"access_type", "online"},
      {"prompt", "select_account"},
  };
  EXPECT_EQ(o.params, expected);
  ASSERT_TRUE(a.value.is_object());
  const std::vector<std::string> keys = {"code", "code_verifier", "redirect_uri"};
  std::vector<std::string> got_keys;
  for (auto it = a.value.begin(); it != a.value.end(); ++it) got_keys.push_back(it.key());
  EXPECT_EQ(got_keys, keys);
  EXPECT_EQ(a.value["code"], "4/0Ab c");
  EXPECT_EQ(a.value["redirect_uri"], fmt::format("http://localhost:{}/", o.port));
  const std::string verifier = a.value["code_verifier"].get<std::string>();
  EXPECT_EQ(verifier.size(), 64u);
  EXPECT_EQ(o.state.size(), 32u);
  for (const std::string& t : {verifier, o.state})
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  EXPECT_EQ(o.challenge, s256(verifier));
  EXPECT_EQ(o.challenge.size(), 43u);
  EXPECT_TRUE(s.handed_off());
  EXPECT_EQ(heading(s.reply), "Signed in");
  EXPECT_NE(s.reply.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  const auto body_at = s.reply.find("\r\n\r\n");
  EXPECT_NE(s.reply.find(fmt::format("Content-Length: {}\r\n", s.reply.size() - body_at - 4)), std::string::npos);
  // What the log says, and what it never holds.
  EXPECT_NE(log.find("[bridge] google-oauth: handoff complete, state verified, code returned to the web app"),
            std::string::npos)
      << log;
  for (const std::string& secret : {std::string("0Ab"), o.state, verifier, std::string("state="), std::string("?")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
}

TEST(GoogleSignin, WhatTheBrowserSends) {
  const std::string WAITED = "rejected: OAuth flow timed out after 5 minutes";
  struct Case {
    const char* what;
    std::function<std::string(const Opened&)> request;
    std::string answer;  // "ok:<code>" or the rejection
    std::string page;
  };
  const std::string long_code(8'192 - std::string("GET /?state=&code= HTTP/1.1\r\n").size() - 32, 'c');
  const std::vector<Case> cases = {
      {"no protocol version", [](const Opened& o) { return fmt::format("GET /?state={}&code=c1\n", o.state); }, "ok:c1",
       "Signed in"},
      {"no blank", [](const Opened&) { return std::string("GARBAGE\r\n\r\n"); }, WAITED, "Sign-in did not finish"},
      {"nothing at all", [](const Opened&) { return std::string(); }, WAITED, "Sign-in did not finish"},
      {"an error with a good state and code",
       [](const Opened& o) {
         return fmt::format("GET /?error=access_denied&state={}&code=c HTTP/1.1\r\n\r\n", o.state);
       },
       "rejected: OAuth error: access_denied", "Sign-in did not finish"},
      {"state one longer",
       [](const Opened& o) { return fmt::format("GET /?state={}x&code=c HTTP/1.1\r\n\r\n", o.state); }, WAITED,
       "Sign-in did not finish"},
      {"state one shorter",
       [](const Opened& o) { return fmt::format("GET /?state={}&code=c HTTP/1.1\r\n\r\n", o.state.substr(1)); }, WAITED,
       "Sign-in did not finish"},
      {"state in other case",
       [](const Opened& o) { return fmt::format("GET /?state={}&code=c HTTP/1.1\r\n\r\n", swap_case(o.state)); },
       WAITED, "Sign-in did not finish"},
      {"repeated: the last counts",
       [](const Opened& o) { return fmt::format("GET /?state=x&state={}&code=a&code=b HTTP/1.1\r\n\r\n", o.state); },
       "ok:b", "Signed in"},
      {"repeated: a wrong last state",
       [](const Opened& o) { return fmt::format("GET /?state={}&state=x&code=a HTTP/1.1\r\n\r\n", o.state); }, WAITED,
       "Sign-in did not finish"},
      {"no code", [](const Opened& o) { return fmt::format("GET /?state={} HTTP/1.1\r\n\r\n", o.state); },
       "rejected: Missing code in callback", "Sign-in did not finish"},
      {"a line of 8,192 bytes",
       [long_code](const Opened& o) { return fmt::format("GET /?state={}&code={} HTTP/1.1\r\n", o.state, long_code); },
       "ok:" + long_code, "Signed in"},
      {"a line of 8,193 bytes",
       [long_code](const Opened& o) { return fmt::format("GET /?state={}&code={}c HTTP/1.1\r\n", o.state, long_code); },
       WAITED, "Sign-in did not finish"},
      {"a newline inside the target",
       [](const Opened& o) { return fmt::format("GET /?state={}\n&code=c HTTP/1.1\r\n", o.state); },
       "rejected: Missing code in callback", "Sign-in did not finish"},
      {"a path of its own and a fragment",
       [](const Opened& o) { return fmt::format("GET /-rf/../x?code=z&state={}#frag HTTP/1.1\r\n", o.state); }, "ok:z",
       "Signed in"},
  };
  for (const auto& c : cases) {
    // A request without this sign-in's state is turned away and the sign-in waits on: here until
    // its (shortened) deadline.
    google_oauth::set_limits({std::chrono::seconds(2), std::chrono::seconds(10)});
    Signin s([&c](const Opened& o) { return talk(o.port, c.request(o)); });
    const auto a = s.call();
    s.join();
    const std::string got = a.ok ? "ok:" + a.value["code"].get<std::string>() : text_of(a);
    EXPECT_EQ(got, c.answer) << c.what;
    EXPECT_EQ(heading(s.reply), c.page) << c.what;
    EXPECT_EQ(s.handed_off(), a.ok) << c.what;
  }
}

// Whatever reaches the listener first (a local process guessing, a stray favicon, a browser's
// preconnect that sends nothing) is turned away with the error page, and the right callback
// that follows still signs in; after it the listener closes.
// The listener is one of the runtime's threads (named in diagnostics, stopped and waited for at
// quit), and it is gone again once the sign-in has its answer.
TEST(GoogleSignin, TheListenerIsARuntimeThreadWhileItWaits) {
  std::vector<std::string> while_waiting;
  Signin s([&while_waiting](const Opened& o) {
    while_waiting = core::runtime().live_threads();
    return talk(o.port, fmt::format("GET /?state={}&code=c HTTP/1.1\r\nHost: localhost\r\n\r\n", o.state));
  });
  const auto a = s.call();
  s.join();
  ASSERT_TRUE(a.ok) << text_of(a);
  EXPECT_NE(std::find(while_waiting.begin(), while_waiting.end(), "sign-in-listen"), while_waiting.end());
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  auto listening = [] {
    const auto live = core::runtime().live_threads();
    return std::find(live.begin(), live.end(), "sign-in-listen") != live.end();
  };
  while (listening() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(listening());
}

TEST(GoogleSignin, StrayRequestsAreTurnedAwayAndTheRightOneStillSignsIn) {
  Signin s([](const Opened& o) {
    const int preconnect = connect_to(o.port);  // sends nothing and stays open
    std::string pages;
    pages += heading(talk(o.port, "GET /?state=guess&code=evil HTTP/1.1\r\n\r\n")) + "|";
    pages += heading(talk(o.port, "GET /favicon.ico HTTP/1.1\r\n\r\n")) + "|";
    pages += heading(talk(o.port, fmt::format("GET /?state={}x&code=evil HTTP/1.1\r\n\r\n", o.state))) + "|";
    pages += heading(talk(o.port, "")) + "|";
    pages += heading(talk(o.port, fmt::format("GET /?state={}&code=good HTTP/1.1\r\n\r\n", o.state))) + "|";
    pages += talk(o.port, fmt::format("GET /?state={}&code=late HTTP/1.1\r\n\r\n", o.state));
    if (preconnect >= 0) ::close(preconnect);
    return pages;
  });
  google_oauth::set_limits({std::chrono::seconds(120), std::chrono::milliseconds(500)});
  const auto a = s.call();
  s.join();
  ASSERT_TRUE(a.ok) << text_of(a);
  EXPECT_EQ(a.value["code"], "good");
  EXPECT_TRUE(s.handed_off());
  EXPECT_EQ(s.reply,
            "Sign-in did not finish|Sign-in did not finish|Sign-in did not finish|Sign-in did not finish|"
            "Signed in|refused");
}

// The port is the sign-in's alone: no other socket may share it, none of its sockets (listening
// or taken) is handed to a child the program starts, and the IPv6 loopback answers on it too
// where there is one (a browser may try localhost either way).
TEST(GoogleSignin, TheListenerKeepsItsPortToItself) {
  const bool v6 = has_ipv6_loopback();
  bool shared = true;
  std::vector<bool> listening, taken;
  Signin s([&](const Opened& o) {
    shared = port_can_be_shared(o.port);
    listening = sockets_on(o.port);
    const int waiting = connect_to(o.port);  // sends nothing: held while its line is awaited
    for (int i = 0; i < 1000 && taken.size() <= listening.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      taken = sockets_on(o.port);
    }
    if (waiting >= 0) ::close(waiting);
    return talk(o.port, fmt::format("GET /?state={}&code=six HTTP/1.1\r\n\r\n", o.state), true, v6);
  });
  google_oauth::set_limits({std::chrono::seconds(120), std::chrono::seconds(60)});
  const auto a = s.call();
  s.join();
  ASSERT_TRUE(a.ok) << text_of(a);
  EXPECT_EQ(a.value["code"], "six");
  EXPECT_EQ(heading(s.reply), "Signed in");
  EXPECT_FALSE(shared);
  EXPECT_EQ(listening, std::vector<bool>(v6 ? 2 : 1, true));
  EXPECT_EQ(taken, std::vector<bool>(listening.size() + 1, true));
}

TEST(GoogleSignin, AClientThatNeverEndsItsLine) {
  google_oauth::set_limits({std::chrono::seconds(2), std::chrono::milliseconds(300)});
  Signin s([](const Opened& o) { return talk(o.port, fmt::format("GET /?state={}&code=c", o.state), false); });
  const auto a = s.call();
  s.join();
  // Turned away once its line is late; nothing else came before the deadline.
  EXPECT_EQ(text_of(a), "rejected: OAuth flow timed out after 5 minutes");
  EXPECT_EQ(heading(s.reply), "Sign-in did not finish");
}

TEST(GoogleSignin, TheWaitEndsAndTheListenerGoesWithIt) {
  google_oauth::set_limits({std::chrono::milliseconds(300), std::chrono::seconds(10)});
  Signin s;
  testing::internal::CaptureStderr();
  const auto a = s.call();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(text_of(a), "rejected: OAuth flow timed out after 5 minutes");
  EXPECT_NE(log.find("FAILED: loopback never came back (5 minute timeout)"), std::string::npos);
  ASSERT_EQ(s.opened.size(), 1u);
  // The listener closes once the call has ended.
  EXPECT_TRUE(closes_soon(s.opened[0].port));
  EXPECT_FALSE(s.handed_off());
}

TEST(GoogleSignin, TheBrowserCannotBeStarted) {
  Signin s;
  s.fx.shell.set_open_uri_error("no handler for https");
  testing::internal::CaptureStderr();
  const auto a = s.call();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(text_of(a), "rejected: Open browser: no handler for https");
  EXPECT_NE(log.find("FAILED: could not open the system browser"), std::string::npos);
  ASSERT_EQ(s.opened.size(), 1u);
  EXPECT_TRUE(closes_soon(s.opened[0].port)) << "the listener closes once the call has ended";
}

// The quit's stop ends a waiting sign-in: its listeners stop (one in the middle of waiting for a
// request line too) without keeping the quit waiting, the port closes, and the call ends then
// rather than at its deadline. This ends the process's runtime.
TEST(GoogleSignin, TheQuitEndsAWaitingSignIn) {
  if (testkit::ran_in_own_process()) return;  // the runtime's quit is once per process
  google_oauth::set_limits({std::chrono::minutes(3), std::chrono::minutes(3)});
  std::vector<std::string> left_running = {"not asked"};
  bool closed = false;
  Signin s([&](const Opened& o) {
    const int waiting = connect_to(o.port);  // sends nothing: its line is awaited for minutes
    left_running = core::runtime().shutdown();
    closed = closes_soon(o.port);
    if (waiting >= 0) ::close(waiting);
    return std::string();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto a = s.call();
  s.join();
  EXPECT_EQ(text_of(a), "rejected: OAuth flow timed out after 5 minutes");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(2)) << "the call sat out its deadline";
  EXPECT_TRUE(left_running.empty());
  EXPECT_TRUE(closed);
}

// Ten sign-ins asked for at once, as a page calling in a loop would: one browser tab, one
// listener, and every call for the same client gets the one answer; a call for another client
// is refused at once. Meanwhile the wait holds no task worker: a task command is answered while
// every sign-in still waits (with the wait on the workers, it would sit behind them until their
// deadline).
TEST(GoogleSignin, OneSignInAtATimeAndTheWaitHoldsNoWorker) {
  const std::string TASK_ANSWER = [] {
    testkit::ShellFixture alone;
    return text_of(alone.editor("crash_reports_pending"));
  }();
  google_oauth::set_limits({std::chrono::seconds(90), std::chrono::seconds(10)});
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Opened> seen;
  std::vector<platform::PageAnswer> answers;
  testkit::ShellFixture fx;
  fx.shell.on_open_uri([&](const std::string& url) {
    std::lock_guard lock(mu);
    seen.push_back(read_address(url));
    cv.notify_all();
  });
  const std::string page = std::string(build_options::WEB_TARGET) + "/project/7?x=1#top";
  (void)fx.editor("crash_reports_pending");  // the main window shows the editor
  auto call = [&](const std::string& client) {
    fx.shell.page_call(platform::PageCall{"main", page, "start_google_oauth", core::Json{{"clientId", client}}},
                       [&](platform::PageAnswer a) {
                         std::lock_guard lock(mu);
                         answers.push_back(std::move(a));
                         cv.notify_all();
                       });
  };
  constexpr std::size_t CALLS = 10;
  for (std::size_t i = 0; i < CALLS; ++i) call("x");
  call("another client");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !seen.empty() && !answers.empty(); }));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(text_of(answers[0]), "rejected: " + std::string(google_oauth::BUSY_OTHER_CLIENT));
  }
  // A task command answers (here with its own refusal) while the sign-ins wait.
  const auto task = fx.editor("crash_reports_pending");
  EXPECT_EQ(text_of(task), TASK_ANSWER);
  Opened opened;
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(answers.size(), 1u) << "a sign-in ended before the task command was answered";
    opened = seen.at(0);
  }
  talk(opened.port, fmt::format("GET /?state={}&code=once HTTP/1.1\r\n\r\n", opened.state));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return answers.size() == CALLS + 1; }));
  for (std::size_t i = 1; i < answers.size(); ++i) {
    ASSERT_TRUE(answers[i].ok) << text_of(answers[i]);
    EXPECT_EQ(answers[i].value["code"], "once");
    EXPECT_EQ(answers[i].value["code_verifier"], answers[1].value["code_verifier"]);
  }
  EXPECT_EQ(seen.size(), 1u) << "one sign-in, one browser tab";
  lock.unlock();
  // Once it has ended, the next call starts a sign-in of its own.
  google_oauth::set_limits({std::chrono::milliseconds(300), std::chrono::seconds(10)});
  EXPECT_EQ(text_of(fx.editor("start_google_oauth", core::Json{{"clientId", "another client"}})),
            "rejected: OAuth flow timed out after 5 minutes");
  std::lock_guard relock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[1].state, seen[0].state);
  google_oauth::set_limits({});
}

// A call that joins once the reopening wait has passed sends the browser to the same address
// (same port, same state) again: a person who closed the tab gets it back.
TEST(GoogleSignin, AJoiningCallOpensTheSameAddressAgainOnceAWhileHasPassed) {
  google_oauth::set_limits({std::chrono::seconds(60), std::chrono::seconds(10), std::chrono::milliseconds(0)});
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> urls;
  std::vector<platform::PageAnswer> answers;
  testkit::ShellFixture fx;
  fx.shell.on_open_uri([&](const std::string& url) {
    std::lock_guard lock(mu);
    urls.push_back(url);
    cv.notify_all();
  });
  (void)fx.editor("crash_reports_pending");  // the main window shows the editor
  const std::string page = std::string(build_options::WEB_TARGET) + "/project/7?x=1#top";
  auto call = [&] {
    fx.shell.page_call(platform::PageCall{"main", page, "start_google_oauth", core::Json{{"clientId", "x"}}},
                       [&](platform::PageAnswer a) {
                         std::lock_guard lock(mu);
                         answers.push_back(std::move(a));
                         cv.notify_all();
                       });
  };
  call();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !urls.empty(); }));
  }
  call();
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return urls.size() == 2; }));
  EXPECT_EQ(urls[1], urls[0]);
  const Opened o = read_address(urls[0]);
  lock.unlock();
  talk(o.port, fmt::format("GET /?state={}&code=back HTTP/1.1\r\n\r\n", o.state));
  lock.lock();
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return answers.size() == 2; }));
  for (const auto& a : answers) EXPECT_EQ(a.ok ? a.value["code"].get<std::string>() : text_of(a), "back");
  google_oauth::set_limits({});
}

TEST(GoogleSignin, RequestTargetsAndFormFields) {
  struct Row {
    std::string line, target;
  };
  for (const auto& r : std::vector<Row>{{"GET /a?b HTTP/1.1\r\n", "/a?b"},
                                        {"GET /a?b\r\n", "/a?b\r\n"},
                                        {"NOBLANK\n", "/"},
                                        {"", "/"},
                                        {"GET  /x HTTP/1.1", ""}})
    EXPECT_EQ(google_oauth::request_target(r.line), r.target) << r.line;
  const auto f = google_oauth::form_fields("a=1&a=2&b=x+y%2Bz&&c&=e&%E2%82%AC=%zz");
  EXPECT_EQ(f, (std::map<std::string, std::string>{
                   {"a", "2"}, {"b", "x y+z"}, {"c", ""}, {"", "e"}, {"\xE2\x82\xAC", "%zz"}}));
  EXPECT_TRUE(google_oauth::same_text("abc", "abc"));
  EXPECT_FALSE(google_oauth::same_text("abc", "abcd"));
  EXPECT_FALSE(google_oauth::same_text("", "a"));
  EXPECT_FALSE(google_oauth::same_text("abC", "abc"));
}

TEST(GoogleSignin, AHostileClientIdStaysOneParameter) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"a\n&state=evil#x", "a%0A%26state%3Devil%23x"},
      {"-rf", "-rf"},
      {"\xC3\xA9~.*", "%C3%A9~.%2A"},
      {std::string(3, '\0'), "%00%00%00"},
  };
  for (const auto& [id, encoded] : rows) {
    google_oauth::set_limits({std::chrono::milliseconds(50), std::chrono::seconds(1)});
    Signin s;
    EXPECT_EQ(text_of(s.call(id)), "rejected: OAuth flow timed out after 5 minutes");
    ASSERT_EQ(s.opened.size(), 1u);
    ASSERT_FALSE(s.opened[0].params.empty());
    EXPECT_EQ(s.opened[0].params[0], (std::pair<std::string, std::string>{"client_id", encoded}));
    EXPECT_EQ(s.opened[0].params.size(), 9u);
  }
}
