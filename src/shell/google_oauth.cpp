#include "shell/google_oauth.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/rand.h>

#include "config/build_options.hpp"
#include "core/encoding.hpp"
#include "core/hashing.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/url.hpp"
#include "shell/links.hpp"

namespace marlow::google_oauth {
namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view SCOPE = "openid email profile";
constexpr std::string_view AUTH_PATH = "/o/oauth2/v2/auth";

std::mutex LIMITS_MU;
Limits LIMITS;

// Standard error directly (the bridge lines are read there), and the log at Info.
void oauth_log(std::string_view message) {
  const std::string line = fmt::format("[bridge] google-oauth: {}", message);
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
  core::log_line(LOG_TARGET, core::Level::Info, line);
}

std::string page(bool signed_in) {
  const char* heading = signed_in ? "Signed in" : "Sign-in did not finish";
  const char* line = signed_in ? "You can close this tab and return to Marlow." : "Return to Marlow to see why.";
  return fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Marlow</title><style>"
      "html,body{{margin:0;height:100%;background:#0a0a0a;color:#fff;font-family:-apple-system,system-ui,sans-serif}}"
      "body{{display:flex;align-items:center;justify-content:center}}.b{{text-align:center;opacity:.85}}"
      "h1{{font-weight:300;letter-spacing:.4px;margin:0 0 8px}}p{{margin:0;opacity:.6}}</style></head><body>"
      "<div class=\"b\"><h1>{}</h1><p>{}</p></div><script>window.addEventListener('load',function(){{"
      "setTimeout(function(){{window.close()}},500)}})</script></body></html>",
      heading, line);
}

class CallbackServer;

// What one sign-in's listeners and its waiting body share. The sign-in ends once (its answer,
// the body's deadline or return, the quit): both listeners then stop, and a request being read is
// cut short through `wake`.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> message;
  bool listener_gone = false;
  std::atomic<bool> ended{false};
  int wake = -1;
  std::uint16_t port = 0;
  // Set before any listener runs and never changed after.
  std::vector<std::unique_ptr<CallbackServer>> servers;

  ~Shared();
  void send(std::string m) {
    std::lock_guard lock(mu);
    if (!message) message = std::move(m);
    cv.notify_all();
  }
  void gone() {
    std::lock_guard lock(mu);
    listener_gone = true;
    cv.notify_all();
  }
  // Any thread, any number of times.
  void end();
};

struct Socket {
  int fd = -1;
  explicit Socket(int f = -1) : fd(f) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

std::string sys_error(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Waits until fd is readable or the call ends; false when the call ended or the time ran out.
bool wait_readable(int fd, int wake, int timeout_ms) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    const int rc = ::poll(fds, 2, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0 && (fds[1].revents & POLLIN) == 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }
}

// The request line: bytes up to and including the first line break, read within the limits.
// An end of input gives what was read; a line that is too long or late gives nothing.
std::optional<std::string> read_request_line(int conn, int wake, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[1024];
  while (line.size() < REQUEST_LINE_MAX) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_readable(conn, wake, static_cast<int>(left.count()))) return std::nullopt;
    // Peek first, so nothing past the line break is taken.
    const ssize_t n = ::recv(conn, buf, std::min(sizeof buf, REQUEST_LINE_MAX - line.size()), MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line;  // ended (or failed): what was read
    const auto* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<std::size_t>(n)));
    const std::size_t take = nl ? static_cast<std::size_t>(nl - buf) + 1 : static_cast<std::size_t>(n);
    const ssize_t got = ::recv(conn, buf, take, 0);
    if (got <= 0) return line;
    line.append(buf, static_cast<std::size_t>(got));
    if (!line.empty() && line.back() == '\n') return line;
  }
  return std::nullopt;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The callback of this sign-in: it carries this sign-in's state (with a code, or with Google's
// error). Anything else is not the answer being waited for.
bool names_this_sign_in(const std::string& callback, std::string_view state) {
  auto url = core::parse_url(callback);
  if (!url) return false;
  const auto fields = form_fields(url->query.value_or(""));
  const auto s = fields.find("state");
  return s != fields.end() && same_text(s->second, state);
}

bool carries_this_sign_in(const std::string& callback, std::string_view state) {
  auto url = core::parse_url(callback);
  if (!url) return false;
  const auto fields = form_fields(url->query.value_or(""));
  return names_this_sign_in(callback, state) && !fields.contains("error") && fields.contains("code");
}

void answer_page(int fd, bool signed_in) {
  const std::string body = page(signed_in);
  write_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
                            "Connection: close\r\n\r\n{}",
                            body.size(), body));
  ::shutdown(fd, SHUT_WR);
}

// How often an idle accept loop looks whether its sign-in has ended. httplib's stop() does
// nothing before the loop has begun, so a sign-in that ends sooner (a browser that cannot be
// started, a short deadline) is caught here at the loop's first look.
constexpr std::chrono::milliseconds LOOK_EVERY{200};

// One loopback address's listener. httplib binds it, runs its accept loop on the runtime's
// thread and stops it; each connection is read here, from its request line alone. httplib's own
// request reading cannot stand in for that: a connection that sends nothing, or whose line comes
// late, is dropped without the error page; a line without the protocol version, ended by a bare
// line feed, or whose headers never end (a callback all the same) is refused with a 400; and a
// line is read whole before its length is checked, each read waiting anew rather than the line
// within one deadline.
class CallbackServer final : public httplib::Server {
 public:
  CallbackServer(Shared& shared, std::string state, Limits lim) : shared_(shared), state_(std::move(state)), lim_(lim) {
    // No options: httplib's default shares the port (SO_REUSEPORT), which would let another local
    // program bind it beside us and take the callback.
    set_socket_options([](socket_t) {});
    set_idle_interval(LOOK_EVERY);
    new_task_queue = [this] { return new OneAtATime(*this); };
  }

  void stop_if_ended() {
    if (shared_.ended) stop();
  }

 private:
  // Connections one at a time, on the accept loop's own thread: no pool of httplib's threads, and
  // what waits meanwhile waits in the kernel's short backlog.
  class OneAtATime final : public httplib::TaskQueue {
   public:
    explicit OneAtATime(CallbackServer& server) : server_(server) {}
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
    void on_idle() override { server_.stop_if_ended(); }

   private:
    CallbackServer& server_;
  };

  // Any request without this sign-in's state (a wrong or missing state, a stray favicon, a
  // preconnect that sends nothing or never ends its line) is answered with the error page and the
  // listener goes on waiting: a local process cannot end the sign-in by knocking first.
  bool process_and_close_socket(socket_t sock) override {
    // httplib accepts without SOCK_CLOEXEC.
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    const Socket conn(sock);
    const auto line = read_request_line(conn.fd, shared_.wake, lim_.request_line);
    const std::string callback = fmt::format("http://localhost:{}{}", shared_.port, line ? request_target(*line) : "/");
    if (!names_this_sign_in(callback, state_)) {
      oauth_log("a loopback request without this sign-in's state was turned away; still waiting");
      answer_page(conn.fd, false);
      return true;
    }
    // Both addresses stop listening before the page goes out: whatever knocks after it is refused.
    shared_.send(callback);
    shared_.end();
    answer_page(conn.fd, carries_this_sign_in(callback, state_));
    return true;
  }

  Shared& shared_;
  const std::string state_;
  const Limits lim_;
};

Shared::~Shared() {
  if (wake >= 0) ::close(wake);
}

void Shared::end() {
  ended = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  for (auto& server : servers) server->stop();
}

// Binds 127.0.0.1 on a port the system picks, and [::1] on the same port when it is free (the
// redirect names localhost, which a browser may try either way), then runs each address's accept
// loop on a thread of the runtime's own: the quit's stop ends the sign-in as the body's end does.
// The loop that ends first (answered, ended, or an accept that failed) ends the other's too.
core::Result<std::shared_ptr<Shared>> start_callback_listener(const std::string& state, const Limits& lim) {
  auto shared = std::make_shared<Shared>();
  shared->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared->wake < 0) return core::err(sys_error("eventfd"));
  auto v4 = std::make_unique<CallbackServer>(*shared, state, lim);
  errno = 0;
  const int port = v4->bind_to_any_port("127.0.0.1", AI_NUMERICHOST);
  if (port <= 0 || port > 65535) return core::err(sys_error("bind"));
  shared->port = static_cast<std::uint16_t>(port);
  shared->servers.push_back(std::move(v4));
  auto v6 = std::make_unique<CallbackServer>(*shared, state, lim);
  if (v6->bind_to_port("::1", port, AI_NUMERICHOST)) shared->servers.push_back(std::move(v6));
  for (std::size_t i = 0; i < shared->servers.size(); ++i) {
    CallbackServer* server = shared->servers[i].get();
    const bool started = core::runtime().spawn_thread("sign-in-listen", [shared, server](std::stop_token stop) {
      std::stop_callback quit(stop, [shared] { shared->end(); });
      server->listen_after_bind();
      shared->end();
      shared->gone();
    });
    if (!started) {
      // The bound sockets of the loops that never ran: each loop, run here once, closes its own
      // at its first look.
      shared->end();
      for (std::size_t j = i; j < shared->servers.size(); ++j) shared->servers[j]->listen_after_bind();
      return core::err("thread: the listener could not be started");
    }
  }
  return shared;
}

}  // namespace

Limits limits() {
  std::lock_guard lock(LIMITS_MU);
  return LIMITS;
}

void set_limits(const Limits& l) {
  std::lock_guard lock(LIMITS_MU);
  LIMITS = l;
}

std::string draw_alphanumeric(std::size_t count) {
  // 248 = 4 × 62: bytes from 248 up are drawn again, so every character is equally likely.
  std::string out;
  out.reserve(count);
  unsigned char buf[64];
  while (out.size() < count) {
    if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("the system's random generator failed");
    for (unsigned char b : buf)
      if (b < 248 && out.size() < count) out += ALPHABET[b % 62];
  }
  return out;
}

std::string challenge_of(std::string_view verifier) {
  const auto digest = core::sha256(verifier);
  return core::base64url_encode_nopad(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string percent_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

std::string authorization_url(std::string_view host, std::string_view client_id, std::string_view redirect_uri,
                              std::string_view challenge, std::string_view state) {
  return fmt::format(
      "https://{}{}?client_id={}&redirect_uri={}&response_type=code&scope={}&code_challenge={}"
      "&code_challenge_method=S256&state={}&access_type=online&prompt=select_account",
      host, AUTH_PATH, percent_encode(client_id), percent_encode(redirect_uri), percent_encode(SCOPE), challenge,
      state);
}

std::map<std::string, std::string> form_fields(std::string_view query) {
  std::map<std::string, std::string> out;
  auto decode = [](std::string_view s) {
    std::string plus(s);
    for (char& c : plus)
      if (c == '+') c = ' ';
    return core::percent_decode(plus);
  };
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    out[decode(pair.substr(0, eq))] = eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
  }
  return out;
}

bool same_text(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

std::string request_target(std::string_view line) {
  const auto first = line.find(' ');
  if (first == std::string_view::npos) return "/";
  const auto second = line.find(' ', first + 1);
  return std::string(
      line.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1));
}

namespace {

// The sign-in being waited for. There is one at a time: a second call for the same client joins
// it (and gets the same answer), a call for another client is refused, and the browser is sent
// to the same address again only once a while has passed since it was last sent there (a person
// who closed the tab gets it back; a page calling in a loop gets no flood of tabs).
struct Pending {
  std::string client_id;
  std::string url;  // the authorization address, once it has been opened
  std::chrono::steady_clock::time_point opened_at;
  std::vector<core::Later<core::Result<core::Json>>::Settle> waiting;
};

std::mutex PENDING_MU;
std::shared_ptr<Pending> PENDING;

// Hands the sign-in's end to every call waiting on it; from then on a call starts a new one.
void settle_all(const std::shared_ptr<Pending>& pending, const core::Result<core::Json>& result) {
  std::vector<core::Later<core::Result<core::Json>>::Settle> waiting;
  {
    std::lock_guard lock(PENDING_MU);
    if (PENDING == pending) PENDING.reset();
    waiting.swap(pending->waiting);
  }
  for (auto& settle : waiting) settle(result);
}

// One sign-in, from the draws to the answer, on its own thread of the runtime: the five-minute
// wait holds no task worker. The quit's stop ends the wait at once.
core::Result<core::Json> sign_in(platform::Webshell& shell, Pending& pending, const Limits& lim,
                                 const std::stop_token& stop) {
  std::string verifier, state;
  try {
    verifier = draw_alphanumeric(VERIFIER_CHARS);
    state = draw_alphanumeric(STATE_CHARS);
  } catch (const std::exception& e) {
    return core::err(fmt::format("Listener: {}", e.what()));
  }
  const std::string challenge = challenge_of(verifier);
  auto listener = start_callback_listener(state, lim);
  if (!listener) return core::err(fmt::format("Listener: {}", listener.error()));
  Shared& shared = **listener;
  // However the call ends, the listener stops listening.
  struct EndCall {
    Shared& s;
    ~EndCall() { s.end(); }
  } end_call{shared};
  std::stop_callback quit(stop, [&shared] {
    shared.end();
    shared.gone();
  });
  const std::string redirect_uri = fmt::format("http://localhost:{}/", shared.port);
  const std::string host = build_options::GOOGLE_ACCOUNTS_HOST;
  const std::string url = authorization_url(host, pending.client_id, redirect_uri, challenge, state);
  oauth_log(fmt::format("requested, loopback listening on 127.0.0.1:{}", shared.port));
  {
    std::lock_guard lock(PENDING_MU);
    pending.url = url;
    pending.opened_at = std::chrono::steady_clock::now();
  }
  if (auto error = links::open_in_system_browser(shell, url)) {
    oauth_log("FAILED: could not open the system browser");
    return core::err(fmt::format("Open browser: {}", *error));
  }
  oauth_log(fmt::format("system browser opened at {}", host));
  std::optional<std::string> callback;
  {
    std::unique_lock lock(shared.mu);
    shared.cv.wait_for(lock, lim.callback_wait, [&] { return shared.message.has_value() || shared.listener_gone; });
    callback = shared.message;
  }
  if (!callback) {
    oauth_log("FAILED: loopback never came back (5 minute timeout)");
    return core::err("OAuth flow timed out after 5 minutes");
  }
  oauth_log("loopback returned");
  auto parsed = core::parse_url(*callback);
  if (!parsed) {
    oauth_log("FAILED: callback URL would not parse");
    return core::err("Parse callback: not an absolute URL");
  }
  const auto fields = form_fields(parsed->query.value_or(""));
  if (auto e = fields.find("error"); e != fields.end()) {
    oauth_log("FAILED: Google returned an error on the callback");
    return core::err(fmt::format("OAuth error: {}", e->second));
  }
  const auto got_state = fields.find("state");
  if (got_state == fields.end()) {
    oauth_log("FAILED: callback carried no state");
    return core::err("Missing state in callback");
  }
  if (!same_text(got_state->second, state)) {
    oauth_log("FAILED: state mismatch, the callback was rejected");
    return core::err("OAuth state mismatch (possible CSRF)");
  }
  const auto code = fields.find("code");
  if (code == fields.end()) {
    oauth_log("FAILED: callback carried no code");
    return core::err("Missing code in callback");
  }
  oauth_log("handoff complete, state verified, code returned to the web app");
  core::Json armed = core::Json::object();
  armed["armed_ms"] = ARMED_MS;
  shell.emit_to("main", HANDOFF_EVENT, armed);
  core::Json answer = core::Json::object();
  answer["code"] = code->second;
  answer["code_verifier"] = verifier;
  answer["redirect_uri"] = redirect_uri;
  return answer;
}

}  // namespace

core::Later<core::Result<core::Json>> start_google_oauth(platform::Webshell& shell, const std::string& client_id) {
  auto [later, settle] = core::Later<core::Result<core::Json>>::make();
  std::shared_ptr<Pending> fresh;
  std::optional<std::string> reopen;
  {
    std::lock_guard lock(PENDING_MU);
    const auto now = std::chrono::steady_clock::now();
    if (!PENDING) {
      fresh = std::make_shared<Pending>();
      fresh->client_id = client_id;
      fresh->opened_at = now;
      fresh->waiting.push_back(settle);
      PENDING = fresh;
    } else if (PENDING->client_id != client_id) {
      settle(core::err(std::string(BUSY_OTHER_CLIENT)));
    } else if (PENDING->waiting.size() >= MAX_JOINED) {
      settle(core::err(std::string(BUSY_FULL)));
    } else {
      PENDING->waiting.push_back(settle);
      if (!PENDING->url.empty() && now - PENDING->opened_at >= limits().reopen_after) {
        PENDING->opened_at = now;
        reopen = PENDING->url;
      }
    }
  }
  if (reopen) {
    if (links::open_in_system_browser(shell, *reopen)) oauth_log("FAILED: could not open the system browser again");
    else oauth_log("the waiting sign-in was opened in the system browser again");
  }
  if (fresh) {
    const bool started = core::runtime().spawn_thread("sign-in", [&shell, fresh, lim = limits()](std::stop_token stop) {
      settle_all(fresh, sign_in(shell, *fresh, lim, stop));
    });
    if (!started) settle_all(fresh, core::err(std::string("Listener: the sign-in could not be started")));
  }
  return std::move(later);
}

}  // namespace marlow::google_oauth
