// The loopback twin of the media scheme: a small HTTP/1.1 server on 127.0.0.1 whose every path
// begins with a secret made afresh for each run, for the audio and video elements of the editor
// page (the engine's media player reads only http, https, file, blob and data addresses).
//
// Media elements send no Origin, an https page sends no Referer to http, and a listener cannot
// tell windows apart: the secret is what protects it. It binds 127.0.0.1 only, compares the
// secret in constant time, accepts only its own address as Host (no name rebound to it passes),
// and answers exactly as the scheme does: one range, at most 4 MiB, no caching, no body read.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.hpp"
#include "media/media_protocol.hpp"

namespace marlow::media_listener {

// One parsed request head.
struct Request {
  std::string method;
  std::string target;                          // as sent: path and query
  std::map<std::string, std::string> headers;  // lower-case names; a repeated name keeps its first value
};

using Handler = std::function<editor_local::Served(const Request&)>;

struct Limits {
  std::size_t max_head_bytes = 16 * 1024;
  std::size_t max_headers = 64;
  std::size_t max_connections = 64;
  std::size_t max_requests_per_connection = 10'000;
  int idle_ms = 30'000;  // a connection that sends nothing (or takes nothing) this long is closed
  // A head must be whole this long after its first byte, and a new connection's first head this
  // long after it was accepted: a peer trickling bytes holds no place for longer.
  int head_ms = 5'000;
  // Places only connections that proved the secret may take: connections that have not are
  // never more than max_connections less these, and the oldest of them gives way to a new one.
  std::size_t kept_for_proven = 16;
};

// Whether a request proved the caller knows the secret; its connection then keeps its place.
using Proof = std::function<bool(const Request&)>;

// Reads one request head from the bytes `buffer` holds; nothing while it is incomplete. A head
// that breaks the rules is answered with `error_status` (400, 431, 501, ...).
struct HeadParse {
  std::optional<Request> request;
  std::size_t consumed = 0;
  std::uint16_t error_status = 0;
};
HeadParse parse_head(std::string_view buffer, const Limits& limits);

// The status line and headers of one answer on the wire (the body follows as it is).
std::string wire_head(const editor_local::Served& answer, bool head, bool keep_alive);

class Listener {
 public:
  // Binds 127.0.0.1 on a port the system picks and starts accepting.
  static core::Result<std::unique_ptr<Listener>> start(Handler handler, Limits limits = {}, Proof proof = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const { return port_; }
  // Closes the socket and every open connection, and waits for their threads.
  void stop();

 private:
  Listener(Handler handler, Limits limits, Proof proof, int fd, std::uint16_t port);
  void accept_loop();
  // Under mu_: whether a new connection may have a place, making one when an unproven
  // connection can give way.
  bool make_room();
  // Under mu_: hands a connection to an idle worker, or to a new one while there are fewer than
  // twice max_connections (room for connections still ending); false when none can take it.
  bool hand_over(int fd);
  void work();
  void serve_connection(int fd);

  struct Connection {
    std::chrono::steady_clock::time_point accepted;
    bool proven = false;
    bool evicted = false;  // shut down to make room; its thread is ending
  };

  Handler handler_;
  Limits limits_;
  Proof proof_;
  int fd_;
  std::uint16_t port_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::map<int, Connection> open_;  // connections being served
  // The pool: workers made as connections need them and kept for the next, never one a
  // connection; each serves one connection at a time.
  std::deque<int> waiting_;
  std::condition_variable work_;
  std::vector<std::thread> workers_;
  std::size_t idle_workers_ = 0;
};

}  // namespace marlow::media_listener

namespace marlow::editor_local {

// One request of the twin, checked against this run's secret and port: the secret first (404
// without it), the Host (403 unless 127.0.0.1 with this port), an Origin other than the build's
// editor origin (403), then `serve` with the cross-origin headers of the editor origin.
Served loopback_answer(const media_listener::Request& request, std::string_view secret, std::uint16_t port,
                       std::string_view target, const std::optional<std::filesystem::path>& cache_root);

// Whether a request's target begins with "/" + secret + "/" (compared in constant time).
bool secret_opens(std::string_view target, std::string_view secret);

// 64 hex characters from 256 random bits.
std::string new_secret();

// Starts the process's twin once (later calls answer how the first went).
core::Status start_loopback();
// "http://127.0.0.1:<port>/<secret>/<token>" once the twin runs; nothing before.
std::optional<std::string> loopback_url(std::string_view token);
// The twin's port once it runs.
std::optional<std::uint16_t> loopback_port();

// Another service on the twin under a secret of its own: a request whose path begins with
// "/" + secret + "/" goes to `handler` (whole, secret included) instead of the media answer, and
// proves its connection as the media secret does. The secret must be at least 32 characters;
// a second route under the same secret replaces the first.
core::Status add_loopback_route(std::string secret, media_listener::Handler handler);

}  // namespace marlow::editor_local
