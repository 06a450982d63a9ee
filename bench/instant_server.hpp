// A loopback HTTP server for the request benches: it reads each request (head and a
// Content-Length body), answers 200 at once with a fixed JSON body and closes the connection,
// so every client opens a connection per request.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace marlow::bench {

class InstantServer {
 public:
  // Listens on 127.0.0.1; base() is empty when no listener could be made.
  explicit InstantServer(std::string body) : body_(std::move(body)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 128) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    base_ = fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        answer_one(fd);
      }
    });
  }
  ~InstantServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (thread_.joinable()) thread_.join();
  }
  InstantServer(const InstantServer&) = delete;
  InstantServer& operator=(const InstantServer&) = delete;

  const std::string& base() const { return base_; }

 private:
  void answer_one(int fd) const {
    std::string got;
    char buf[8192];
    std::size_t want = std::string::npos;
    while (want == std::string::npos || got.size() < want) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      const auto end = got.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        std::size_t length = 0;
        for (const char* name : {"Content-Length: ", "content-length: "})
          if (auto at = got.find(name); at != std::string::npos && at < end) length = std::stoul(got.substr(at + 16));
        want = end + 4 + length;
      }
    }
    const std::string out = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        body_.size(), body_);
    (void)!::write(fd, out.data(), out.size());
    ::close(fd);
  }

  std::string body_;
  int listener_ = -1;
  std::string base_;
  std::thread thread_;
};

}  // namespace marlow::bench
