// A bare HTTP/1.1 server on 127.0.0.1 (or on a Unix socket) for tests that need a peer misbehaving on purpose: each
// request goes to the test's handler with the raw connection, so a test can answer with any
// status, headers and partial body, stall, or drop the connection half way. One request per
// connection, each on a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace marlow::testkit {

// The test build's connect map (MARLOW_TEST_CONNECT_TO) every test process starts with: requests
// to 127.0.0.1 or localhost at any port reach 127.0.0.1, a peer even public-only fetches accept.
inline constexpr const char* LOOPBACK_PEERS = "127.0.0.1::127.0.0.1:,localhost::127.0.0.1:";

struct SeenRequest {
  std::string method;
  std::string target;                          // "/path?query"
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& name) const;
};

// The request line and header lines of a head (the text before the blank line).
SeenRequest parse_head(std::string_view head);

// A listening socket's connections, each served on a thread of its own and closed after. On
// destruction every open connection is shut down, then every thread joined.
class Acceptor {
 public:
  Acceptor(int listen_fd, std::function<void(int fd)> serve);  // takes the socket
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

 private:
  void loop();

  int listen_fd_;
  std::function<void(int)> serve_;
  std::mutex mu_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
  std::thread thread_;
};

// A TCP socket listening on 127.0.0.1 at a free port.
int listen_loopback(std::uint16_t& port);

class HttpConnection {
 public:
  explicit HttpConnection(int fd) : fd_(fd) {}
  // False once the peer has gone.
  bool write(std::string_view bytes);
  // Status line and headers (Content-Length is the caller's to give), then the body.
  bool respond(int status, const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body = {});
  // Ends the connection at once, whatever was promised.
  void drop();
  // Holds the connection without answering until the peer gives up (or the server stops).
  void wait_until_closed();

 private:
  int fd_;
};

class LoopbackHttp {
 public:
  using Handler = std::function<void(const SeenRequest&, HttpConnection&)>;
  explicit LoopbackHttp(Handler handler);
  // The same server listening on a Unix socket made at `unix_socket` (mode 0600).
  LoopbackHttp(Handler handler, const std::string& unix_socket);
  ~LoopbackHttp();
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const;  // http://127.0.0.1:<port><path>
  std::vector<SeenRequest> seen() const;

 private:
  void serve(int fd);

  Handler handler_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::unique_ptr<Acceptor> acceptor_;
};

// Serves `content` the way a range-capable file host does: 200 with the whole body, or 206
// with Content-Range for "Range: bytes=N-", or 416 when N is at or past the end.
void serve_ranges(const SeenRequest& request, HttpConnection& conn, std::string_view content);

}  // namespace marlow::testkit
