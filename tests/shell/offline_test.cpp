// The offline rules: which pages are remote, what the rescue is told, when the watchdog draws the
// card, and a reload that never lands in a host that does not answer. Probes run against real
// servers on 127.0.0.1: one that answers, a port nobody listens on, and one that never answers.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "core/log.hpp"
#include "core/loopback.hpp"
#include "core/runtime.hpp"
#include "platform/headless/headless_shell.hpp"
#include "shell/offline.hpp"
#include "support/loopback_http.hpp"
#include "support/own_process.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace std::chrono_literals;

namespace {

// Waits for a background thread's effect; the test fails if it never comes.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A listening socket nobody ever accepts on: connections complete in the kernel, then nothing.
struct BlackHole {
  int fd = -1;
  int port = 0;
  BlackHole() {
    auto socket = core::listen_on_loopback(16);
    if (!socket) throw std::runtime_error(socket.error());
    fd = socket->fd;
    port = socket->port;
  }
  ~BlackHole() { ::close(fd); }
};

struct ProbeOverride {
  explicit ProbeOverride(offline::Probe p) { offline::set_probe_for_tests(std::move(p)); }
  ~ProbeOverride() { offline::set_probe_for_tests(nullptr); }
};

}  // namespace

TEST(OfflineRules, RemotePages) {
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost:1420/", false},
      {"http://LOCALHOST/", false},
      {"http://user:pw@127.0.0.1/x", false},
      {"http://a@b@127.0.0.1:80/", false},
      {"http://[::1]:8080/", false},
      {"http://[0:0:0:0:0:0:0:1]/", false},
      {"https://a.b.localhost/", false},
      {"https://.localhost/", false},
      {"HTTPS://remote/", false},
      {"https://localhost.remote/", true},
      {"https://127.0.0.2:4000/", true},
      {"https://editor.fenwick.app/project/7?x=1", true},
      {"https://user@editor.fenwick.app", true},
      {"https://127.0.0.1@evil.example/", true},
      {"about:blank", false},
      {"", false},
      {"http://", false},
      {"http:///path", false},
      {"http://:80/", false},
      {"https://[::1", false},
      {"marlow://localhost/index.html", false},
      {"ftp://remote/", false},
      {"http://localhost\n.evil/", true},
  };
  for (const auto& [url, remote] : cases) EXPECT_EQ(offline::is_remote_page(url), remote) << url;
}

TEST(OfflineRules, OriginOfAnAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://Host:8443/path?q#f", "https://Host:8443"},
      {"https://host?x=1", "https://host"},
      {"https://host#frag", "https://host"},
      {"http://u:p@h:1/x", "http://u:p@h:1"},
      {"http://", ""},
      {"ftp://host/", ""},
      {"about:blank", ""},
      {"", ""},
      {"HTTP://host/", ""},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(offline::origin_of(url), origin) << url;
}

TEST(OfflineRules, ThePreludeNamesTheOriginAsJsonAndFixesTheLiveFlagOnce) {
  EXPECT_EQ(offline::origin_prelude("https://h.example:1/p"),
            "window.__MARLOW_RESCUE_ORIGIN__ = \"https://h.example:1\";\n"
            "if (typeof window.__MARLOW_LIVE_DOC__ !== 'boolean') { window.__MARLOW_LIVE_DOC__ = "
            "!!window.__marlowOfflineWatcher; }");
  EXPECT_EQ(offline::origin_prelude("about:blank").rfind("window.__MARLOW_RESCUE_ORIGIN__ = \"\";\n", 0), 0u);
  // Hostile origins stay one JSON string: no way out of the statement.
  const std::string hostile = offline::origin_prelude("https://a\";alert(1);//\u2028/x");
  EXPECT_NE(hostile.find(R"(= "https://a\";alert(1);";)"), std::string::npos) << hostile;
  EXPECT_EQ(offline::origin_prelude("https://\xff\xfe/").rfind("window.__MARLOW_RESCUE_ORIGIN__ = \"\";", 0), 0u)
      << "text that is not UTF-8 becomes the empty string";
}

TEST(OfflineRules, TheSimulatorNeedsExactlyOne) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"1", true}, {"true", false}, {"1 ", false}, {" 1", false}, {"0", false}, {"", false},
      {"11", false},
  };
  for (const auto& [value, on] : cases) {
    testkit::ScopedEnv env(offline::NET_SIM_VAR, value);
    EXPECT_EQ(offline::sim_enabled(), on) << value.value_or("(unset)");
  }
}

TEST(OfflineRules, TheCardScriptWrapsTheModuleThenPreludeThenRescue) {
  const std::string script = offline::card_script("MODULE_TEXT", "https://h.example/p?q=1");
  EXPECT_EQ(script.rfind("(function(){ var module, exports;\nMODULE_TEXT\n})();\nwindow.__MARLOW_RESCUE_ORIGIN__ = "
                         "\"https://h.example\";",
                         0),
            0u)
      << script;
  EXPECT_NE(script.find("window.__MARLOW_RESCUE_HREF__ = \"https://h.example/p?q=1\";"), std::string::npos);
  EXPECT_NE(script.find("simulate('offline')"), std::string::npos) << "the rescue install follows";
  EXPECT_NE(offline::card_module().find("MarlowOffline"), std::string::npos) << "the bundle carries the card";
}

TEST(OfflineRules, TheFailurePageKeepsTheScriptInsideItsElement) {
  const std::string page = offline::failure_page("var s = '</script><img src=x onerror=alert(1)>';", "https://h.example/");
  EXPECT_EQ(page.find("</script><img"), std::string::npos);
  EXPECT_NE(page.find("<\\/script><img"), std::string::npos);
  std::size_t closes = 0;
  for (auto at = page.find("</script>"); at != std::string::npos; at = page.find("</script>", at + 1)) ++closes;
  EXPECT_EQ(closes, 1u);

  auto failed = offline::page_for_failed_load({"main", "https://editor.example/p", "Could not connect"});
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("window.__MARLOW_RESCUE_HREF__ = \"https://editor.example/p\""), std::string::npos);
  EXPECT_FALSE(offline::page_for_failed_load({"main", "marlow://localhost/index.html", "x"}));
  EXPECT_FALSE(offline::page_for_failed_load({"main", "about:blank", "x"}));
}

TEST(OfflineWatchdog, FiresOnlyForAnUnfinishedNewestRemoteLoadWhoseHostIsSilent) {
  const std::string remote = "https://editor.example/";
  int probes = 0;
  auto silent = [&](const std::string&) { ++probes; return false; };
  auto answers = [&](const std::string&) { ++probes; return true; };

  offline::NAV_SEQ = 10;
  offline::NAV_DONE = 9;
  EXPECT_TRUE(offline::watchdog_fires(10, remote, silent));
  EXPECT_FALSE(offline::watchdog_fires(10, remote, answers));
  EXPECT_EQ(probes, 2);

  offline::note_load_finished();
  EXPECT_FALSE(offline::watchdog_fires(10, remote, silent)) << "the load finished";
  offline::NAV_SEQ = 11;
  offline::NAV_DONE = 9;
  EXPECT_FALSE(offline::watchdog_fires(10, remote, silent)) << "a newer navigation started";
  EXPECT_FALSE(offline::watchdog_fires(11, "http://localhost:1420/", silent)) << "local pages are never probed";
  EXPECT_EQ(probes, 2) << "nothing probed when the answer is known without it";
}

// A navigation's watchdog is a runtime thread: diagnostics name it, and the quit ends its wait at
// once, before it probes or draws anything into the closing window. This ends the process's runtime.
TEST(OfflineWatchdog, TheQuitEndsAWaitingWatchdogWithoutAProbeOrACard) {
  if (testkit::ran_in_own_process()) return;  // the runtime's quit is once per process
  platform::HeadlessShell shell;
  shell.open_window({.label = "main", .url = "https://editor.example/p"});
  std::atomic<int> probes{0};
  ProbeOverride p([&](const std::string&) { ++probes; return false; });
  offline::note_load_started(shell, "main");
  const auto live = core::runtime().live_threads();
  EXPECT_NE(std::find(live.begin(), live.end(), "offline-watch"), live.end());
  EXPECT_TRUE(core::runtime().shutdown().empty());
  EXPECT_EQ(probes.load(), 0);
  EXPECT_TRUE(shell.window("main")->evaluated.empty());
}

TEST(OfflineReload, ALocalPageReloadsAtOnceWithoutAProbe) {
  platform::HeadlessShell shell;
  shell.open_window({.label = "diagnostics", .url = "marlow://localhost/diagnostics.html"});
  int probes = 0;
  ProbeOverride p([&](const std::string&) { ++probes; return false; });
  offline::reload_or_card(shell, "diagnostics");
  EXPECT_EQ(shell.window("diagnostics")->reloads, 1);
  EXPECT_EQ(probes, 0);
}

TEST(OfflineReload, ARemoteHostThatAnswersIsReloadedOneThatDoesNotGetsTheCard) {
  testkit::ScopedHome home;
  (void)core::open_log_file(home.home() / "log.txt");
  platform::HeadlessShell shell;
  shell.open_window({.label = "main", .url = "https://editor.example/p"});
  {
    ProbeOverride p([](const std::string&) { return true; });
    offline::reload_or_card(shell, "main");
    ASSERT_TRUE(eventually([&] { return shell.window("main")->reloads == 1; }));
  }
  {
    ProbeOverride p([](const std::string&) { return false; });
    offline::reload_or_card(shell, "main");
    ASSERT_TRUE(eventually([&] { return !shell.window("main")->evaluated.empty(); }));
    EXPECT_EQ(shell.window("main")->reloads, 1) << "never reloaded into a silent host";
    EXPECT_NE(shell.window("main")->evaluated[0].find("MarlowOffline"), std::string::npos);
    core::flush_log();
    EXPECT_NE(testkit::read_file(home.home() / "log.txt").find("offline: refusing to reload into a host that is not answering"),
              std::string::npos);
  }
  shell.set_reload_error("the view is gone");
  offline::reload_or_card(shell, "nothing-here");  // a window that does not exist: logged, no crash
}

TEST(OfflineProbe, AnyAnswerIsReachableSilenceAndRefusalAreNot) {
  testkit::LoopbackHttp server([](const testkit::SeenRequest&, testkit::HttpConnection& c) {
    c.respond(404, {{"Content-Length", "0"}});
  });
  EXPECT_TRUE(offline::reachable(server.url("/missing")));

  BlackHole hole;
  EXPECT_FALSE(offline::reachable("http://127.0.0.1:" + std::to_string(hole.port) + "/"));

  int closed_port;
  {
    BlackHole gone;
    closed_port = gone.port;
  }
  EXPECT_FALSE(offline::reachable("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
  EXPECT_FALSE(offline::reachable("not a url"));
  EXPECT_FALSE(offline::reachable("file:///etc/passwd"));
}
