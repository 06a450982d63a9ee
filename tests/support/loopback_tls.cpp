/*
 * Serves HTTPS to tests on the same Acceptor as the plain server, with one SSL object per
 * connection over a context shared by all of them. Each worker runs the optional hook, the
 * handshake and the reading of the request head, then gives the handler a TlsConnection from which
 * it reads the body itself. The context has to exist before the Acceptor starts and outlive its
 * workers.
 */
#include "support/loopback_tls.hpp"

#include <csignal>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace marlow::testkit {
namespace {

SSL* as_ssl(void* p) { return static_cast<SSL*>(p); }

}  // namespace

TemporaryCertificate::TemporaryCertificate(const std::vector<std::string>& extra_names) {
  auto made = make_test_certificate(dir_.path(), "tls", extra_names);
  if (!made) throw std::runtime_error(made.error());
  made_ = std::move(*made);
}

std::string TlsConnection::read_some(std::size_t max) {
  // Bytes that arrived with the head come first. A call returns either these or fresh ones, not
  // both, so a piece can be shorter than `max` with more to follow.
  if (!early_.empty()) {
    std::string out = early_.substr(0, max);
    early_.erase(0, out.size());
    return out;
  }
  std::string buf(max, '\0');
  const int n = SSL_read(as_ssl(ssl_), buf.data(), static_cast<int>(max));
  // The peer's orderly end and a failed read look alike to the caller: both are empty.
  if (n <= 0) return {};
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::uint64_t TlsConnection::read_body(std::uint64_t n, const std::function<void(std::string_view)>& each) {
  std::uint64_t got = 0;
  while (got < n) {
    // Asks for no more than is still due, so bytes after the body stay unread: with n 100000 and
    // 90000 got, the ask is 10000.
    std::string piece = read_some(static_cast<std::size_t>(std::min<std::uint64_t>(n - got, 65536)));
    if (piece.empty()) break;
    got += piece.size();
    if (each) each(piece);
  }
  return got;
}

bool TlsConnection::respond(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                            std::string_view body) {
  // Content-Length is written here from the body, unlike HttpConnection::respond, so `headers`
  // should not carry one.
  std::string out = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n", status, body.size());
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  out.append(body);
  return SSL_write(as_ssl(ssl_), out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size());
}

void TlsConnection::reset() {
  // Linger on with zero time makes close() discard unsent bytes and reset the connection. That
  // close is made by the Acceptor's worker, after the handler returns.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::shutdown(fd_, SHUT_RDWR);
}

LoopbackTls::LoopbackTls(const TemporaryCertificate& cert, Handler handler) : handler_(std::move(handler)) {
  // A client that goes away mid-answer must not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // Both files are read here, so the server does not need `cert` after construction.
  if (!ctx || SSL_CTX_use_certificate_file(ctx, cert.cert().c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, cert.key().c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("the test TLS context could not be made");
  ctx_ = ctx;
  const int fd = listen_loopback(port_);
  acceptor_ = std::make_unique<Acceptor>(fd, [this](int c) { serve(c); });
}

LoopbackTls::~LoopbackTls() {
  // Joins the workers first, since they create their SSL objects from the context freed next.
  acceptor_.reset();
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string LoopbackTls::url(std::string_view path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }

void LoopbackTls::before_handshake(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  before_ = std::move(hook);
}

void LoopbackTls::serve(int fd) {
  std::function<void()> before;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock and called outside it, so a hook that holds one connection blocks
    // neither the others nor before_handshake().
    before = before_;
  }
  if (before) before();
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  // A client that refuses the certificate ends here: no request is counted and the handler is not
  // called.
  if (SSL_accept(ssl) == 1) {
    std::string in;
    std::size_t head_end;
    char buf[4096];
    // A head still unfinished at 65536 bytes is given up, and the connection ends without an
    // answer.
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos && in.size() < 65536) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    if (head_end != std::string::npos) {
      const SeenRequest req = parse_head(std::string_view(in).substr(0, head_end));
      // Counted before the handler runs, so requests() includes one that is still being answered.
      ++requests_;
      TlsConnection conn(ssl, fd, in.substr(head_end + 4));
      handler_(req, conn);
    }
    SSL_shutdown(ssl);
  }
  // SSL_set_fd leaves the descriptor open when the SSL object is freed; the Acceptor's worker
  // closes it.
  SSL_free(ssl);
}

}  // namespace marlow::testkit
