/*
 * Runs a small threaded server for tests: a listening socket, TCP or Unix, goes to an Acceptor,
 * whose own thread accepts and starts a worker thread per connection. The worker calls
 * LoopbackHttp::serve, which reads one request, records it for seen() and passes it with an
 * HttpConnection to the test's handler. The worker closes the descriptor once the handler is done.
 * Destruction depends on order: sockets are shut down first to wake blocked threads, which are
 * then joined.
 */
#include "support/loopback_http.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <stdexcept>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/loopback.hpp"

namespace marlow::testkit {
namespace {

// The tests' peers listen on 127.0.0.1, where a fetch a page asks for may not connect: the test
// build's connect map names them (127.0.0.1 and localhost onto 127.0.0.1, any port), for this
// process and the programs it starts. A test of the refusal itself clears or narrows it.
[[maybe_unused]] const bool loopback_peers_mapped = [] {
  ::setenv("MARLOW_TEST_CONNECT_TO", LOOPBACK_PEERS, 0);
  return true;
}();

std::string lower(std::string s) {
  // tolower is undefined for negative values, so a byte above 127 has to pass through unsigned
  // char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

// Lower-cases `name` to match the keys parse_head stores. A header that is absent and one sent
// empty both answer "".
std::string SeenRequest::header(const std::string& name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

bool HttpConnection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error return instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool HttpConnection::respond(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                             std::string_view body) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason_of(status));
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += "Connection: close\r\n\r\n";
  return write(head) && write(body);
}

// Shuts down without closing: a close here would free the number for reuse while the Acceptor's
// open_fds_ still lists it.
void HttpConnection::drop() { ::shutdown(fd_, SHUT_RDWR); }

void HttpConnection::wait_until_closed() {
  char buf[512];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the peer's orderly end; the shutdown in ~Acceptor also wakes the recv, so a stalled
    // handler can't block destruction.
    if (n <= 0) return;
  }
}

SeenRequest parse_head(std::string_view head) {
  SeenRequest req;
  std::size_t pos = head.find("\r\n");
  const std::string_view first = head.substr(0, pos);
  const auto sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = std::string(first.substr(0, sp1));
  // The target lies between the first and last space: in "GET /a HTTP/1.1" they are at 3 and 6, so
  // two characters from 4 give "/a".
  req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  // `pos` stays on the CRLF that ends the previous line, so each header line starts at pos + 2. A
  // head without any CRLF has no header lines.
  while (pos != std::string_view::npos) {
    const std::size_t next = head.find("\r\n", pos + 2);
    const std::string_view line =
        head.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
    if (auto colon = line.find(':'); colon != std::string_view::npos)
      req.headers[lower(std::string(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    pos = next;
  }
  return req;
}

// thread_ is the last member declared, so the mutex, lists and flag that loop() uses exist before
// it starts.
Acceptor::Acceptor(int listen_fd, std::function<void(int)> serve)
    : listen_fd_(listen_fd), serve_(std::move(serve)), thread_([this] { loop(); }) {}

Acceptor::~Acceptor() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Ends any recv or send a worker is blocked in; without this the joins below could wait
    // forever.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once the accept thread has ended, nothing adds to workers_ any more.
  thread_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    // The threads are moved out under the lock but joined without it, because a finishing worker
    // needs mu_ to remove its descriptor.
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void Acceptor::loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mu_);
    // A connection accepted just as the stop began missed the shutdown pass over open_fds_, so it
    // is closed here and gets no worker.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] {
      serve_(fd);
      // Removal and close share one lock, so the destructor can't shut down a number that was
      // closed and reused.
      std::lock_guard done(mu_);
      std::erase(open_fds_, fd);
      ::close(fd);
    });
  }
}

int listen_loopback(std::uint16_t& port) {
  auto socket = core::listen_on_loopback(64);
  if (!socket) throw std::runtime_error(socket.error());
  port = socket->port;
  return socket->fd;
}

LoopbackHttp::LoopbackHttp(Handler handler) : handler_(std::move(handler)) {
  const int fd = listen_loopback(port_);
  // Made last, since connections may be served as soon as the Acceptor exists.
  acceptor_ = std::make_unique<Acceptor>(fd, [this](int c) { serve(c); });
}

LoopbackHttp::LoopbackHttp(Handler handler, const std::string& unix_socket) : handler_(std::move(handler)) {
  sockaddr_un addr{};
  // The path needs room for its ending zero byte, which the copy below includes.
  if (unix_socket.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, unix_socket.c_str(), unix_socket.size() + 1);
  ::unlink(unix_socket.c_str());
  // bind refuses a path that already exists, hence the unlink before it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen on the Unix socket failed");
  }
  ::chmod(unix_socket.c_str(), 0600);
  acceptor_ = std::make_unique<Acceptor>(fd, [this](int c) { serve(c); });
}

// Stops accepting and joins every connection before the handler and the record go.
LoopbackHttp::~LoopbackHttp() { acceptor_.reset(); }

std::string LoopbackHttp::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

std::vector<SeenRequest> LoopbackHttp::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void LoopbackHttp::serve(int fd) {
  std::string in;
  char buf[4096];
  std::size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  // A peer that leaves before the blank line is neither recorded nor given to the handler.
  if (head_end == std::string::npos) return;
  SeenRequest req = parse_head(std::string_view(in).substr(0, head_end));
  // The recv that completed the head may have brought the start of the body too; the 4 skips the
  // blank line's "\r\n\r\n".
  req.body = in.substr(head_end + 4);
  std::size_t want = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
  while (req.body.size() < want) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.body.append(buf, static_cast<std::size_t>(n));
  }
  {
    // Recorded before the handler answers, so a test holding its answer finds the request in
    // seen(). The lock ends before the handler runs, which may stall.
    std::lock_guard lock(mu_);
    seen_.push_back(req);
  }
  HttpConnection conn(fd);
  handler_(req, conn);
}

void serve_ranges(const SeenRequest& request, HttpConnection& conn, std::string_view content) {
  std::string range = request.header("range");
  // Just the open-ended form is honoured; "bytes=0-99" falls through to a 200 with the whole
  // content.
  if (range.rfind("bytes=", 0) == 0 && !range.empty() && range.back() == '-') {
    // For "bytes=100-", 10 characters long, this takes 3 characters from 6: "100". With 1000 bytes
    // of content the answer is then "bytes 100-999/1000" and a length of 900.
    std::size_t from = std::stoull(range.substr(6, range.size() - 7));
    if (from >= content.size()) {
      conn.respond(416, {{"Content-Range", fmt::format("bytes */{}", content.size())}, {"Content-Length", "0"}});
      return;
    }
    conn.respond(206,
                 {{"Content-Range", fmt::format("bytes {}-{}/{}", from, content.size() - 1, content.size())},
                  {"Content-Length", std::to_string(content.size() - from)}},
                 content.substr(from));
    return;
  }
  conn.respond(200, {{"Content-Length", std::to_string(content.size())}}, content);
}

}  // namespace marlow::testkit
