// The native reachability probe against a real TLS server on 127.0.0.1: a test build trusts the
// tests' own certificate when MARLOW_TEST_TLS_CERT names it, and nothing else it was not told to.
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "shell/offline.hpp"
#include "support/testkit.hpp"

using namespace marlow;

namespace {

// The port is bound in the constructor, before the thread starts, so url() and port() hold their
// final values as soon as the object exists. A failed bind leaves port_ at zero or below and no
// thread running, which the test checks before it probes.
class TlsServer {
 public:
  explicit TlsServer(const testkit::TestCertificate& c) : server_(c.cert.c_str(), c.key.c_str()) {
    // Every GET answers 404, so the row that expects true also shows that an error status counts
    // as reachable: only the TLS handshake decides the outcome.
    server_.Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TlsServer() {
    server_.stop();
    // When the bind failed there is no thread to join; a running one must be joined, since
    // destroying a joinable std::thread ends the process.
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/editor"; }
  int port() const { return port_; }

 private:
  httplib::SSLServer server_;
  int port_ = -1;
  std::thread thread_;
};

}  // namespace

TEST(OfflineProbeTls, TheTestCertificateIsTrustedOnlyWhenNamedAndOnlyItself) {
  testkit::ScopedHome home;
  auto served = testkit::make_test_certificate(home.home(), "served");
  auto other = testkit::make_test_certificate(home.home(), "other");
  ASSERT_TRUE(served && other) << (served ? other.error() : served.error());
  TlsServer server(*served);
  ASSERT_GT(server.port(), 0);

  struct Case {
    const char* what;
    const char* trusted;  // MARLOW_TEST_TLS_CERT; null: unset
    bool answers;
  };
  const std::string served_cert = served->cert.string(), other_cert = other->cert.string();
  const Case cases[] = {
      {"the served certificate named", served_cert.c_str(), true},
      {"nothing named: a self-signed certificate is refused", nullptr, false},
      {"another certificate named", other_cert.c_str(), false},
      {"a file that is no certificate named", "/dev/null", false},
  };
  for (const auto& c : cases) {
    // Each row overwrites or clears what the row before it left, so the second row also shows that
    // trust given to one probe does not carry over to the next.
    if (c.trusted) ::setenv("MARLOW_TEST_TLS_CERT", c.trusted, 1);
    else ::unsetenv("MARLOW_TEST_TLS_CERT");
    EXPECT_EQ(offline::reachable(server.url()), c.answers) << c.what;
  }
  ::unsetenv("MARLOW_TEST_TLS_CERT");
}
