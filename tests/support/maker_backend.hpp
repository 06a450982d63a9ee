// The maker's backend as the account and sound tests meet it: its API host and another host of
// its domain, both real HTTPS servers on 127.0.0.1 reached through the test build's connect map
// with a certificate the program trusts in test builds (the other host only counts what reaches
// it), and the running program (headless) whose paired session is kept in a file of the test's
// HOME, with its commands called the way a local page of the studio window calls them.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "account/session.hpp"
#include "config/build_options.hpp"
#include "core/json.hpp"
#include "shell/shell_fixture.hpp"
#include "support/loopback_tls.hpp"

namespace marlow::testkit {

inline const std::string MAKER_HOST = std::string("api.") + build_options::MAKER_DOMAIN;
inline const std::string MAKER_OTHER_HOST = std::string("elsewhere.") + build_options::MAKER_DOMAIN;
inline const std::string MAKER_ORIGIN = "https://" + MAKER_HOST;

// The two hosts and the environment that points the program at them (MARLOW_SOUND_TARGET unset,
// so the sound service is the backend itself). `backend` answers the API host's requests.
class MakerHosts {
 public:
  explicit MakerHosts(LoopbackTls::Handler backend)
      : cert_({MAKER_HOST, MAKER_OTHER_HOST}),
        server_(cert_, std::move(backend)),
        other_(cert_,
               [this](const SeenRequest&, TlsConnection& c) {
                 ++other_requests_;
                 c.respond(200, {}, "{}");
               }),
        tls_("MARLOW_TEST_TLS_CERT", cert_.cert().string()),
        map_("MARLOW_TEST_CONNECT_TO", fmt::format("{}:443:127.0.0.1:{},{}:443:127.0.0.1:{}", MAKER_HOST,
                                                   server_.port(), MAKER_OTHER_HOST, other_.port())),
        base_("MARLOW_API_BASE", MAKER_ORIGIN),
        sound_("MARLOW_SOUND_TARGET", std::nullopt) {}

  LoopbackTls& server() { return server_; }
  std::size_t other_requests() const { return other_requests_.load(); }

 private:
  TemporaryCertificate cert_;
  std::atomic<std::size_t> other_requests_{0};
  LoopbackTls server_;
  LoopbackTls other_;
  ScopedEnv tls_, map_, base_, sound_;
};

// The running program (headless) with its session kept in a file of the test's HOME.
struct PairedProgram {
  ShellFixture fx;
  std::filesystem::path store = fx.home.home() / "store" / "paired-session.json";
  ScopedEnv store_env{"MARLOW_SESSION_STORE_FILE", store.string()};

  // A command as a local page of the studio window calls it: the answer text, or "rejected: ".
  std::string call(const std::string& command, core::Json args = core::Json::object()) {
    auto a = fx.local("studio", command, std::move(args));
    if (!a.ok) return "rejected: " + (a.value.is_string() ? a.value.get<std::string>() : a.value.dump());
    return a.value.is_string() ? a.value.get<std::string>() : "not text: " + a.value.dump();
  }
  session::Location where() const { return {session::Location::Kind::File, store}; }
  std::optional<session::StoredSession> stored() const { return session::load_from(where()); }
  // Keeps `s` as the paired session.
  void save(const session::StoredSession& s) { ASSERT_TRUE(session::save_to(where(), s)); }
};

}  // namespace marlow::testkit
