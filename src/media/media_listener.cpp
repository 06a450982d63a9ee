/*
 * Runs a small HTTP/1.x server on the loopback interface and sets up one process-wide instance of
 * it for media. An acceptor thread admits connections and queues them; each worker takes one
 * connection at a time and loops over parse_head, the handler and the sending. The connection
 * table, the queue and the worker list are shared under mu_, which is not held while a request is
 * parsed, handled or sent. In the editor_local part a request is matched by the secret that opens
 * its path: added routes are tried first, then the media secret, and anything else gets 404.
 */
#include "media/media_listener.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "account/crash_reports.hpp"
#include "cache/cache.hpp"
#include "core/encoding.hpp"
#include "core/log.hpp"
#include "core/loopback.hpp"
#include "core/text.hpp"

namespace marlow::media_listener {
namespace {

constexpr const char* LOG_TARGET = "media::media_listener";

// The characters HTTP allows in a token, used for methods and header names. Space, colon and
// control characters are not among them.
bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Waits until the socket can be read (or written); false on time-out, error or stop.
bool wait_for(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    // An interrupted poll starts again with the full time. A hang-up or error without the wanted
    // event counts as failure.
    const int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (p.revents & events);
  }
}

bool send_all(int fd, std::string_view bytes, int idle_ms, int more = 0) {
  while (!bytes.empty()) {
    // MSG_DONTWAIT returns at once when the socket buffer is full, and the wait below then has its
    // own limit. idle_ms therefore bounds each stall, not the whole transfer. MSG_NOSIGNAL makes a
    // peer that left an error return here.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT | more);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT, idle_ms)) continue;
    return false;
  }
  return true;
}

// Sends `length` bytes of a file from `at` straight from the page cache; false when the peer goes,
// stalls past `idle_ms`, or the file ends early (the connection is then cut: the head promised
// more).
bool send_file_span(int fd, int file, std::uint64_t at, std::uint64_t length, int idle_ms) {
  // sendfile moves this offset forward itself, so the loop only counts down the length. Each call
  // asks for 1 GiB at most: a span of 2.5 GiB takes at least three calls.
  auto offset = static_cast<off_t>(at);
  while (length > 0) {
    const ssize_t n =
        ::sendfile(fd, file, &offset, static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 30)));
    if (n > 0) {
      length -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT, idle_ms)) continue;
    // Zero from sendfile also ends here: the file had no more bytes although some were still owed.
    return false;
  }
  return true;
}

}  // namespace

// There are three outcomes: a request with the bytes it used, an error status, or neither, which
// means that the head is not whole yet and the caller should read on and parse again from the
// start.
HeadParse parse_head(std::string_view buffer, const Limits& limits) {
  HeadParse out;
  const std::size_t end = buffer.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (buffer.size() > limits.max_head_bytes) out.error_status = 431;
    return out;
  }
  // Counts the head with its closing blank line, not the whole buffer, which may already hold the
  // start of a following request.
  if (end + 4 > limits.max_head_bytes) {
    out.error_status = 431;
    return out;
  }
  std::string_view head = buffer.substr(0, end);
  const std::size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are accepted. In "GET /a HTTP/1.1" they are at 3 and 6, so the target is
  // the two characters from 4 and the version starts at 7.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    out.error_status = 400;
    return out;
  }
  Request r;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  const std::string_view version = line.substr(sp2 + 1);
  if (r.method.empty() || !std::all_of(r.method.begin(), r.method.end(), token_char) || r.target.empty() ||
      r.target.front() != '/') {
    out.error_status = 400;
    return out;
  }
  // Only printable ASCII without the space passes. Percent escapes are left as they are.
  for (unsigned char c : r.target)
    if (c <= 32 || c >= 127) {
      out.error_status = 400;
      return out;
    }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    out.error_status = 505;
    return out;
  }
  // HTTP/1.0 closes by default. The value is set before the fields are read, so a Connection field
  // sent by the client replaces it.
  if (version == "HTTP/1.0") r.headers["connection"] = "close";
  std::size_t count = 0;
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  std::set<std::string> seen;
  while (!rest.empty()) {
    const std::size_t nl = rest.find("\r\n");
    const std::string_view field = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 2);
    const std::size_t colon = field.find(':');
    if (++count > limits.max_headers || colon == std::string_view::npos || colon == 0) {
      // Too many fields gives 431 even when the field that passed the limit is malformed as well.
      out.error_status = count > limits.max_headers ? 431 : 400;
      return out;
    }
    const std::string_view name = field.substr(0, colon);
    // This also refuses a space before the colon and a folded line that starts with a space or
    // tab.
    if (!std::all_of(name.begin(), name.end(), token_char)) {
      out.error_status = 400;
      return out;
    }
    const std::string key = core::ascii_lower(name);
    // Two values of these would let two readers of one request disagree on what it asks.
    if ((key == "host" || key == "range" || key == "content-length" || key == "origin") && seen.count(key)) {
      out.error_status = 400;
      return out;
    }
    seen.insert(key);
    // For other repeated names the first value stays; for "connection" the last one counts, which
    // also lets it replace the HTTP/1.0 default.
    if (!r.headers.count(key) || key == "connection") r.headers[key] = std::string(trim_ows(field.substr(colon + 1)));
  }
  // No request this listener answers has a body; one announced is not read, so the connection
  // could not find the next request.
  if (r.headers.count("transfer-encoding") ||
      (r.headers.count("content-length") && r.headers.at("content-length") != "0")) {
    out.error_status = 413;
    return out;
  }
  out.request = std::move(r);
  out.consumed = end + 4;
  return out;
}

// Builds the status line and headers only. The handler's own Content-Length is kept if it gave
// one, and the Connection line always comes from keep_alive.
std::string wire_head(const editor_local::Served& answer, bool head, bool keep_alive) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", answer.status, editor_local::reason_phrase(answer.status));
  bool has_length = false;
  for (const auto& [name, value] : answer.headers) {
    if (core::ascii_lower(name) == "content-length") has_length = true;
    out += fmt::format("{}: {}\r\n", name, value);
  }
  // A HEAD answer states the length a GET would have; every other answer states its body's.
  if (!has_length && !(head && answer.status == 200))
    out += fmt::format("Content-Length: {}\r\n", answer.file ? answer.file_length : answer.body.size());
  out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return out;
}

Listener::Listener(Handler handler, Limits limits, Proof proof, int fd, std::uint16_t port)
    : handler_(std::move(handler)), limits_(limits), proof_(std::move(proof)), fd_(fd), port_(port) {}

core::Result<std::unique_ptr<Listener>> Listener::start(Handler handler, Limits limits, Proof proof) {
  auto socket = core::listen_on_loopback(64);
  if (!socket) return core::err("media listener: " + socket.error());
  std::unique_ptr<Listener> l(new Listener(std::move(handler), limits, std::move(proof), socket->fd, socket->port));
  try {
    l->acceptor_ = std::thread([p = l.get()] { p->accept_loop(); });
  } catch (const std::system_error& e) {
    // Returning destroys the listener, whose stop closes the socket; the acceptor was never
    // started, so there is nothing to join.
    return core::err(fmt::format("media listener: no thread: {}", e.what()));
  }
  return l;
}

Listener::~Listener() { stop(); }

// Shuts down in a fixed order: the acceptor ends first so that no connection is added, then the
// open ones are shut down and waited for, then the workers are joined. A handler must not call
// this, since it would wait for its own connection to end.
void Listener::stop() {
  // Only the first call does the teardown. A later one, such as the destructor's after an explicit
  // stop, must not close the descriptor again.
  if (stopping_.exchange(true)) {
    if (acceptor_.joinable() && acceptor_.get_id() != std::this_thread::get_id()) acceptor_.join();
    return;
  }
  ::shutdown(fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(fd_);
  std::vector<std::thread> workers;
  {
    std::unique_lock lock(mu_);
    for (const auto& [c, state] : open_) ::shutdown(c, SHUT_RDWR);
    idle_.wait(lock, [this] { return open_.empty(); });
    // The workers are moved out and joined without the lock, because each needs mu_ to leave its
    // loop.
    workers.swap(workers_);
  }
  work_.notify_all();
  for (auto& w : workers) w.join();
}

// Called with mu_ held. Returns true when the connection will be served, and false when it was
// taken off the queue again and remains the caller's to close.
bool Listener::hand_over(int fd) {
  waiting_.push_back(fd);
  // Compares with the whole queue, since a worker already woken may not have taken its connection
  // yet: one idle worker and two waiting connections call for another thread.
  if (idle_workers_ >= waiting_.size()) {
    work_.notify_one();
    return true;
  }
  // make_room admits up to max_connections live connections beside as many evicted ones, so twice
  // that number gives each open connection a worker.
  if (workers_.size() < 2 * limits_.max_connections) {
    try {
      workers_.emplace_back([this] { work(); });
      return true;
    } catch (const std::system_error&) {
    }
  }
  // Every worker is busy: the connection waits for the first one free, unless there is none.
  if (!workers_.empty()) return true;
  waiting_.pop_back();
  return false;
}

void Listener::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_workers_;
    work_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    --idle_workers_;
    // While stopping, queued connections are still taken: serve_connection closes them and removes
    // them from open_, which stop is waiting for.
    if (waiting_.empty()) return;  // stopping, nothing left
    const int fd = waiting_.front();
    waiting_.pop_front();
    lock.unlock();
    serve_connection(fd);
    lock.lock();
  }
}

// Called with mu_ held before a connection is added. Unproven connections may fill only part of
// the places: with 8 places and 2 kept for proven ones, the cap is 6. At the cap, or when all
// places are taken, the oldest unproven connection gives way; proven ones are never evicted.
bool Listener::make_room() {
  std::size_t live = 0, unproven = 0, ending = 0;
  int oldest = -1;
  std::chrono::steady_clock::time_point oldest_at{};
  for (const auto& [fd, c] : open_) {
    if (c.evicted) {
      ++ending;
      continue;
    }
    ++live;
    if (c.proven) continue;
    ++unproven;
    if (oldest < 0 || c.accepted < oldest_at) {
      oldest = fd;
      oldest_at = c.accepted;
    }
  }
  // Threads of evicted connections end within moments; never more of them than places.
  if (ending >= limits_.max_connections) return false;
  const std::size_t unproven_cap =
      limits_.max_connections > limits_.kept_for_proven ? limits_.max_connections - limits_.kept_for_proven : 1;
  if (live < limits_.max_connections && unproven < unproven_cap) return true;
  if (oldest < 0) return false;  // every place is held by a proven connection
  // The entry stays until its worker has ended. The shutdown only wakes that worker, which closes
  // the descriptor and erases the entry itself.
  open_[oldest].evicted = true;
  ::shutdown(oldest, SHUT_RDWR);
  return true;
}

void Listener::accept_loop() {
  while (!stopping_) {
    // The limited wait lets the loop look at stopping_ at least four times a second.
    if (!wait_for(fd_, POLLIN, 250)) continue;
    // The socket must be non-blocking: sendfile has no flag for a single call, and without this a
    // stalled peer would hold a worker past idle_ms.
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      // Out of descriptors or memory, the connection stays pending and poll reports it again at
      // once, so the pause keeps the loop from spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) ::usleep(50'000);
      continue;
    }
    std::lock_guard lock(mu_);
    if (stopping_ || !make_room()) {
      ::close(c);
      continue;
    }
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Entered before it is handed over, under the same lock, so a worker always finds the entry.
    // The time decides which unproven connection is oldest.
    open_[c] = Connection{std::chrono::steady_clock::now()};
    if (!hand_over(c)) {
      open_.erase(c);
      ::close(c);
    }
  }
}

void Listener::serve_connection(int fd) {
  using clock = std::chrono::steady_clock;
  std::string buffer;
  char chunk[8192];
  // When the head being read must be whole: the first one counted from the accept, every later
  // one from its first byte (until then the connection may idle between requests).
  std::optional<clock::time_point> head_due = clock::now() + std::chrono::milliseconds(limits_.head_ms);
  for (std::size_t served = 0; served < limits_.max_requests_per_connection && !stopping_;) {
    HeadParse parsed = parse_head(buffer, limits_);
    if (!parsed.request && !parsed.error_status) {
      if (!head_due && !buffer.empty()) head_due = clock::now() + std::chrono::milliseconds(limits_.head_ms);
      int wait_ms = limits_.idle_ms;
      if (head_due) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*head_due - clock::now()).count();
        if (left <= 0) break;
        // The shorter limit wins: with 300 ms left for the head and an idle limit of 5000 ms, the
        // wait is 300 ms.
        wait_ms = static_cast<int>(std::min<std::int64_t>(left, limits_.idle_ms));
      }
      if (!wait_for(fd, POLLIN, wait_ms)) break;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    head_due.reset();
    // After a bad head it is unknown where the next request starts, so the status is sent and the
    // connection ends.
    if (parsed.error_status) {
      send_all(fd, wire_head(editor_local::Served::plain(parsed.error_status), false, false), limits_.idle_ms);
      break;
    }
    // Removes just the head that was parsed. What follows belongs to the next request and is
    // parsed before more is read.
    buffer.erase(0, parsed.consumed);
    const Request& req = *parsed.request;
    // Once proven, a connection stays so, even if later requests on it carry no proof.
    if (proof_ && proof_(req)) {
      std::lock_guard lock(mu_);
      if (auto it = open_.find(fd); it != open_.end()) it->second.proven = true;
    }
    editor_local::Served answer;
    // An exception that left the thread function would end the process, so a failing handler
    // becomes a 500 and the connection can go on.
    try {
      answer = handler_(req);
    } catch (...) {
      answer = editor_local::Served::plain(500);
    }
    const auto conn = req.headers.find("connection");
    // served only goes up when the client did not ask to close. The request that reaches the limit
    // is still answered, with "Connection: close" in its head.
    const bool keep =
        !(conn != req.headers.end() && core::ascii_lower(conn->second).find("close") != std::string::npos) &&
        ++served < limits_.max_requests_per_connection;
    // The head and the body go out as they are, the body never copied behind the head.
    // A file's span goes from the file itself, never through a buffer of ours.
    const bool head = req.method == "HEAD";
    const bool from_file = !head && answer.file && answer.file_length > 0;
    const bool body = !head && (from_file || !answer.body.empty());
    // MSG_MORE tells the kernel that a body follows, so the head can share a packet with it. Any
    // failed send ends the connection, because the peer could no longer tell where the next answer
    // begins.
    if (!send_all(fd, wire_head(answer, head, keep), limits_.idle_ms, body ? MSG_MORE : 0) ||
        (from_file && !send_file_span(fd, answer.file->fd(), answer.file_at, answer.file_length, limits_.idle_ms)) ||
        (body && !from_file && !send_all(fd, answer.body, limits_.idle_ms)) || !keep)
      break;
  }
  ::shutdown(fd, SHUT_RDWR);
  // The close and the erase share one hold of the lock. Once closed, the number can be given to a
  // new connection, and the acceptor must not enter that one before the old entry is gone.
  std::lock_guard lock(mu_);
  ::close(fd);
  open_.erase(fd);
  idle_.notify_all();
}

}  // namespace marlow::media_listener

namespace marlow::editor_local {
namespace {

constexpr const char* LOG_TARGET_LISTENER = "media::media_listener";

struct Route {
  std::string secret;
  media_listener::Handler handler;
};

// mu guards the other fields. tried and started remember the first start, so a failed one is
// reported again and not repeated.
struct Twin {
  std::mutex mu;
  bool tried = false;
  core::Status started;
  std::unique_ptr<media_listener::Listener> listener;
  std::string secret;
  std::vector<std::shared_ptr<const Route>> routes;
};

Twin& twin() {
  static Twin* t = new Twin();  // never destroyed: requests may still run at exit
  return *t;
}

// Cuts the query off, so a "?" and what follows take no part in matching the secret.
std::string_view path_of(std::string_view target) {
  if (const std::size_t q = target.find('?'); q != std::string_view::npos) return target.substr(0, q);
  return target;
}

// The route whose secret opens the request, if any.
std::shared_ptr<const Route> route_for(const media_listener::Request& r) {
  Twin& t = twin();
  std::vector<std::shared_ptr<const Route>> routes;
  {
    std::lock_guard lock(t.mu);
    // The list is copied so that comparing and handling run without the lock. The shared pointer
    // keeps a route alive for a request already using it, even if it is replaced meanwhile.
    routes = t.routes;
  }
  const std::string_view path = path_of(r.target);
  for (const auto& route : routes)
    if (secret_opens(path, route->secret)) return route;
  return nullptr;
}

}  // namespace

bool secret_opens(std::string_view target, std::string_view secret) {
  // "/" + secret + "/" + the scheme's path; the comparison takes the same time wherever it differs.
  const bool long_enough = !secret.empty() && target.size() >= secret.size() + 2;
  return long_enough && target[0] == '/' && target[secret.size() + 1] == '/' &&
         CRYPTO_memcmp(target.data() + 1, secret.data(), secret.size()) == 0;
}

// 32 random bytes become 64 hex characters, which need no escaping in a URL path.
std::string new_secret() { return core::hex_encode(core::random_bytes(32)); }

// The secret is tested first, so a request without it learns only 404. The Host must then be
// exactly this address and port, and an Origin, if sent, must equal the one derived from target; a
// request without an Origin passes.
Served loopback_answer(const media_listener::Request& request, std::string_view secret, std::uint16_t port,
                       std::string_view target, const std::optional<std::filesystem::path>& cache_root) {
  const std::string_view path = path_of(request.target);
  if (!secret_opens(path, secret)) return Served::plain(404);
  const auto host = visible_header(request.headers, "host");
  if (!host || (*host != fmt::format("127.0.0.1:{}", port))) return Served::plain(403);
  const auto own = origin_of(target);
  const auto origin = visible_header(request.headers, "origin");
  if (origin && (!own || *origin != *own)) return Served::plain(403);
  // Cuts the slash and the secret but keeps the slash after it: with a secret of 64 characters the
  // path passed on starts at 65, as in "/token".
  Served s = serve(request.method, "localhost", path.substr(secret.size() + 1),
                   visible_header(request.headers, "range"), cache_root, true);
  if (own) add_cross_origin(s, *own);
  return s;
}

core::Status start_loopback() {
  Twin& t = twin();
  std::lock_guard lock(t.mu);
  if (t.tried) return t.started;
  t.tried = true;
  const std::string secret = new_secret();
  // The port is known once bound; a request cannot arrive before anyone was told it.
  auto port_slot = std::make_shared<std::atomic<std::uint16_t>>(0);
  auto listener = media_listener::Listener::start(
      [secret, port_slot](const media_listener::Request& r) {
        if (auto route = route_for(r)) return route->handler(r);
        // Looked up for each request. Without a cache root the request is still served, with an
        // empty option in its place.
        auto root = cache::cache_root_path();
        return loopback_answer(r, secret, port_slot->load(), crash_reports::stamped_target(),
                               root ? std::optional<std::filesystem::path>(*root) : std::nullopt);
      },
      {},
      [secret](const media_listener::Request& r) { return secret_opens(r.target, secret) || route_for(r) != nullptr; });
  if (!listener) {
    t.started = core::err(listener.error());
    core::log(LOG_TARGET_LISTENER, core::Level::Error, "{}", listener.error());
    return t.started;
  }
  *port_slot = (*listener)->port();
  t.secret = secret;
  t.listener = std::move(*listener);
  core::log(LOG_TARGET_LISTENER, core::Level::Info, "media listener on 127.0.0.1:{}", t.listener->port());
  return {};
}

// The address contains the secret, so whoever holds it can ask the listener. It gives nothing
// until the start has succeeded, and the token goes in as it is, without escaping.
std::optional<std::string> loopback_url(std::string_view token) {
  Twin& t = twin();
  std::lock_guard lock(t.mu);
  if (!t.listener) return std::nullopt;
  return fmt::format("http://127.0.0.1:{}/{}/{}", t.listener->port(), t.secret, token);
}

std::optional<std::uint16_t> loopback_port() {
  Twin& t = twin();
  std::lock_guard lock(t.mu);
  if (!t.listener) return std::nullopt;
  return t.listener->port();
}

core::Status add_loopback_route(std::string secret, media_listener::Handler handler) {
  if (secret.size() < 32) return core::err("a loopback route needs a secret of at least 32 characters");
  if (!handler) return core::err("a loopback route needs a handler");
  Twin& t = twin();
  std::lock_guard lock(t.mu);
  // Routes are matched before the media secret, so a route with the same one would hide the media
  // files.
  if (secret == t.secret) return core::err("a loopback route cannot share the media secret");
  // Adding a secret again replaces its handler, so there is at most one route for each secret.
  std::erase_if(t.routes, [&](const auto& r) { return r->secret == secret; });
  t.routes.push_back(std::make_shared<const Route>(Route{std::move(secret), std::move(handler)}));
  return {};
}

}  // namespace marlow::editor_local
