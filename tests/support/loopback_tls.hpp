// An HTTPS/1.1 server on 127.0.0.1 for tests of uploads: a certificate made for the run (valid
// for 127.0.0.1 and localhost; the program trusts it only in test builds, through
// MARLOW_TEST_TLS_CERT), and a handler that gets each request's head with the connection still
// raw, so it can read the body as slowly as it likes, answer anything, stall or reset.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback_http.hpp"
#include "support/testkit.hpp"

namespace marlow::testkit {

// The test certificate (make_test_certificate, with any extra DNS names) in a temporary folder
// that lives as long as the object.
class TemporaryCertificate {
 public:
  explicit TemporaryCertificate(const std::vector<std::string>& extra_names = {});
  const std::filesystem::path& cert() const { return made_.cert; }
  const std::filesystem::path& key() const { return made_.key; }

 private:
  TempDir dir_;
  TestCertificate made_;
};

class TlsConnection {
 public:
  explicit TlsConnection(void* ssl, int fd, std::string early) : ssl_(ssl), fd_(fd), early_(std::move(early)) {}
  // Up to `max` body bytes (fewer once the peer stops sending); empty at the end.
  std::string read_some(std::size_t max = 65536);
  // Reads until `n` bytes came or the peer stopped, feeding each piece to `each`.
  std::uint64_t read_body(std::uint64_t n, const std::function<void(std::string_view)>& each = {});
  bool respond(int status, const std::vector<std::pair<std::string, std::string>>& headers = {},
               std::string_view body = {});
  // Ends the connection with a TCP reset, whatever was promised.
  void reset();

 private:
  void* ssl_;
  int fd_;
  std::string early_;  // body bytes that came with the head
};

class LoopbackTls {
 public:
  using Handler = std::function<void(const SeenRequest&, TlsConnection&)>;
  LoopbackTls(const TemporaryCertificate& cert, Handler handler);
  ~LoopbackTls();
  LoopbackTls(const LoopbackTls&) = delete;
  LoopbackTls& operator=(const LoopbackTls&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const;  // https://127.0.0.1:<port><path>
  // Called with each accepted connection before its TLS handshake (the test may hold it there).
  void before_handshake(std::function<void()> hook);
  // Requests whose head was read (the body is the handler's to read, so it is left empty).
  std::size_t requests() const { return requests_.load(); }

 private:
  void serve(int fd);

  Handler handler_;
  void* ctx_ = nullptr;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::function<void()> before_;
  std::atomic<std::size_t> requests_{0};
  std::unique_ptr<Acceptor> acceptor_;
};

}  // namespace marlow::testkit
