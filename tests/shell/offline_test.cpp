// The offline rules: which pages are remote, what the rescue is told, when the watchdog draws the
// card, and a reload that never lands in a host that does not answer. Probes run against real
// servers on 127.0.0.1: one that answers, a port nobody listens on, and one that never answers.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/child.hpp"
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
  // Up to 3000 waits of 10 ms, about 30 seconds. The condition is tested before each sleep, so an
  // effect already there costs no time, and once more after the last sleep.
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
    // A constructor cannot use GoogleTest's ASSERT macros, which return from the function, so a
    // failed listen is thrown. The destructor does not run in that case, so it never closes the
    // initial -1.
    auto socket = core::listen_on_loopback(16);
    if (!socket) throw std::runtime_error(socket.error());
    fd = socket->fd;
    port = socket->port;
  }
  // Closing the descriptor also gives up the port; the probe test uses this to get an address
  // where nobody listens.
  ~BlackHole() { ::close(fd); }
};

// Ties the process-wide probe override to a scope, so it is cleared even when an ASSERT returns
// early. The scope must last until any background thread that uses the probe has had its effect.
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
  // The origin is the address cut at the first slash, question mark or hash after the scheme.
  // Nothing is normalised: the host keeps its case, and the credentials and port stay in. An
  // address without a lower-case http or https scheme, or without a host, gives the empty string.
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
  // The typeof test in the expected text makes the prelude repeatable: the first run stores
  // whether the page had a watcher, and a later run in the same document leaves that boolean
  // alone.
  EXPECT_EQ(offline::origin_prelude("https://h.example:1/p"),
            "window.__MARLOW_RESCUE_ORIGIN__ = \"https://h.example:1\";\n"
            "if (typeof window.__MARLOW_LIVE_DOC__ !== 'boolean') { window.__MARLOW_LIVE_DOC__ = "
            "!!window.__marlowOfflineWatcher; }");
  // Calling rfind with position 0 can match only at the start, so a result of 0 means the text
  // begins with this prefix.
  EXPECT_EQ(offline::origin_prelude("about:blank").rfind("window.__MARLOW_RESCUE_ORIGIN__ = \"\";\n", 0), 0u);
  // Hostile origins stay one JSON string: no way out of the statement.
  const std::string hostile = offline::origin_prelude("https://a\";alert(1);//\u2028/x");
  EXPECT_NE(hostile.find(R"(= "https://a\";alert(1);";)"), std::string::npos) << hostile;
  EXPECT_EQ(offline::origin_prelude("https://\xff\xfe/").rfind("window.__MARLOW_RESCUE_ORIGIN__ = \"\";", 0), 0u)
      << "text that is not UTF-8 becomes the empty string";
}

TEST(OfflineRules, TheSimulatorNeedsExactlyOne) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"1", true},  {"true", false}, {"1 ", false},
      {" 1", false},         {"0", false}, {"", false},     {"11", false},
  };
  for (const auto& [value, on] : cases) {
    // Set anew for each row, with nullopt standing for a variable that is not set at all. That
    // case is kept apart from the empty value, which has its own row.
    testkit::ScopedEnv env(offline::NET_SIM_VAR, value);
    EXPECT_EQ(offline::sim_enabled(), on) << value.value_or("(unset)");
  }
}

TEST(OfflineRules, TheCardScriptWrapsTheModuleThenPreludeThenRescue) {
  const std::string script = offline::card_script("MODULE_TEXT", "https://h.example/p?q=1", "load failed: \"x\"");
  // The wrapper declares module and exports as undefined locals, so a bundle that tests for
  // CommonJS finds none, even where the page defines those names. Matching at position 0 also
  // fixes the order: the prelude comes straight after the module.
  EXPECT_EQ(script.rfind("(function(){ var module, exports;\nMODULE_TEXT\n})();\nwindow.__MARLOW_RESCUE_ORIGIN__ = "
                         "\"https://h.example\";",
                         0),
            0u)
      << script;
  // The href keeps its path and query, unlike the origin above, which is cut after the host.
  EXPECT_NE(script.find("window.__MARLOW_RESCUE_HREF__ = \"https://h.example/p?q=1\";"), std::string::npos);
  EXPECT_NE(script.find("window.__MARLOW_RESCUE_REASON__ = \"load failed: \\\"x\\\"\";"), std::string::npos) << script;
  EXPECT_NE(script.find("simulate('offline'"), std::string::npos) << "the rescue install follows";
  EXPECT_NE(offline::card_module().find("MarlowOffline"), std::string::npos) << "the bundle carries the card";
}

namespace {

namespace fs = std::filesystem;

// What a browser runs of the failure page: the contents of its one script element, up to the
// first end tag the markup sees; nothing when the element is cut short or the page has another.
std::optional<std::string> served_script(const std::string& page) {
  const std::string open = "<body><script>";
  const auto from = page.find(open);
  if (from == std::string::npos) return std::nullopt;
  // Lowering byte by byte keeps the length, so an offset found in the lowered copy is valid in
  // page as well. The unsigned char parameter matters because tolower is undefined for negative
  // values, which UTF-8 bytes can be as plain char.
  std::string lower = page;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto body = from + open.size();
  const auto to = lower.find("</script", body);
  // Whatever follows the first end tag must be exactly the page's own tail. If the script text
  // held '</SCRIPT >', the search would stop there, the remainder would not match, and the caller
  // would get nullopt instead of a shortened script.
  if (to == std::string::npos || page.substr(to) != "</script></body></html>") return std::nullopt;
  const std::string script = page.substr(body, to - body);
  // A comment opener inside a script element changes where the markup ends it.
  if (script.find("<!--") != std::string::npos) return std::nullopt;
  return script;
}

// Runs the served script under node with a stand-in document and answers the text it handed to
// the script element it made, or node's complaint.
core::Result<std::string> text_the_page_runs(const fs::path& dir, const std::string& script) {
  const fs::path served = dir / "served.js", out = dir / "ran.js", runner = dir / "runner.js";
  testkit::write_file(served, script);
  // Parses the file without running it, so a syntax error is reported apart from a failure at run
  // time.
  auto check = core::run_capture({.program = "node", .args = {"--check", served.string()}});
  if (!check) return core::err(check.error());
  if (!check->status.success()) return core::err("node --check refused the served script: " + check->err);
  testkit::write_file(runner, R"JS(const fs = require('fs');
let made = null;
const element = { set textContent(v) { made = v; }, get textContent() { return made; } };
const document = { createElement: (tag) => (tag === 'script' ? element : null), head: { appendChild() {} },
  documentElement: { appendChild() {} } };
new Function('document', fs.readFileSync(process.argv[2], 'utf8'))(document);
if (typeof made !== 'string') process.exit(3);
fs.writeFileSync(process.argv[3], made, 'utf8');
)JS");
  // Here node gets a script file, so argv[1] is the runner, argv[2] the served script and argv[3]
  // the file for the captured text.
  auto run = core::run_capture({.program = "node", .args = {runner.string(), served.string(), out.string()}});
  if (!run) return core::err(run.error());
  if (!run->status.success()) return core::err("the served script did not run: " + run->err);
  auto check_made = core::run_capture({.program = "node", .args = {"--check", out.string()}});
  if (!check_made) return core::err(check_made.error());
  if (!check_made->status.success()) return core::err("node --check refused the card script: " + check_made->err);
  return testkit::read_file(out);
}

}  // namespace

// The failure page carries the card script exactly, whatever characters it holds: what node
// reads from the served bytes parses, and the script it makes is the card script byte for byte.
TEST(OfflineRules, TheFailurePageRunsTheCardScriptExactly) {
  testkit::TempDir dir;
  const std::string card = offline::card_module();
  ASSERT_NE(card.find("MarlowOffline"), std::string::npos) << "the bundle carries the card";
  // Each row aims at one way the text could change between the C++ string, the markup and the
  // JavaScript parser: end tags, comment openers, entities, line separators, control bytes and
  // characters beyond ASCII. The last row puts the markup in the address instead of the module.
  const struct {
    const char* what;
    std::string module;
    std::string url;
  } rows[] = {
      {"the card itself", card, "https://editor.example/p?q=1"},
      {"a regular expression over <", "var r = 'a<b'.replace(/</g, '&lt;').replace(/>/g, '&gt;');",
       "https://h.example/"},
      {"an end tag in a string", "var s = '</script><img src=x onerror=alert(1)>';", "https://h.example/"},
      {"an end tag in other case", "var s = '</SCRIPT >' + '</scRipt/';", "https://h.example/"},
      {"a comment opener and a start tag", "var s = '<!-- <script>'; var t = \"\\\"\\\\\";", "https://h.example/"},
      {"an entity", "var s = '&lt;&amp;&#60;';", "https://h.example/"},
      {"line separators", "var s = '\xE2\x80\xA8\xE2\x80\xA9';", "https://h.example/"},
      {"controls and wide characters", "var s = 'caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9D\x84\x9E\t\x01\x7F';\n// end\r\n",
       "https://h.example/"},
      {"an address that carries markup", "var s = 1;", "https://h.example/</script><b>\"x\"?q='y'&z=<!--"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string page = offline::failure_page(row.module, row.url, "load stalled");
    auto script = served_script(page);
    ASSERT_TRUE(script) << page.substr(0, 400);
    auto ran = text_the_page_runs(dir.path(), *script);
    ASSERT_TRUE(ran.ok()) << ran.error();
    // The expected value is built from the same three arguments, so any character lost, added or
    // decoded on the way through the page makes the strings differ.
    EXPECT_EQ(*ran, offline::card_script(row.module, row.url, "load stalled"));
  }

  // The same path from the shell's side: a failure record with label, address and message. The
  // message Could not connect ends up in the reason behind the prefix "load failed: ".
  auto failed = offline::page_for_failed_load({"main", "https://editor.example/p", "Could not connect"});
  ASSERT_TRUE(failed);
  auto script = served_script(*failed);
  ASSERT_TRUE(script);
  auto ran = text_the_page_runs(dir.path(), *script);
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_NE(ran->find("window.__MARLOW_RESCUE_HREF__ = \"https://editor.example/p\""), std::string::npos);
  // The card logs the engine's own words for the failure, not a simulation.
  EXPECT_NE(ran->find("window.__MARLOW_RESCUE_REASON__ = \"load failed: Could not connect\";"), std::string::npos)
      << *ran;
  // Pages that are not remote get no substitute, so the optional is empty for the program's own
  // pages and for about:blank.
  EXPECT_FALSE(offline::page_for_failed_load({"main", "marlow://localhost/index.html", "x"}));
  EXPECT_FALSE(offline::page_for_failed_load({"main", "about:blank", "x"}));
}

TEST(OfflineWatchdog, FiresOnlyForAnUnfinishedNewestRemoteLoadWhoseHostIsSilent) {
  const std::string remote = "https://editor.example/";
  int probes = 0;
  auto silent = [&](const std::string&) {
    ++probes;
    return false;
  };
  auto answers = [&](const std::string&) {
    ++probes;
    return true;
  };

  // NAV_SEQ is the newest navigation and NAV_DONE the last finished one. With 10 and 9, load 10 is
  // both newest and unfinished, so only the probe is left to decide: silence fires the watchdog,
  // an answer does not.
  offline::NAV_SEQ = 10;
  offline::NAV_DONE = 9;
  EXPECT_TRUE(offline::watchdog_fires(10, remote, silent));
  EXPECT_FALSE(offline::watchdog_fires(10, remote, answers));
  EXPECT_EQ(probes, 2);

  offline::note_load_finished();
  EXPECT_FALSE(offline::watchdog_fires(10, remote, silent)) << "the load finished";
  // Load 10 is unfinished again, since 9 is below it, but 11 is now the newest, so the watchdog of
  // load 10 has to stand down.
  offline::NAV_SEQ = 11;
  offline::NAV_DONE = 9;
  EXPECT_FALSE(offline::watchdog_fires(10, remote, silent)) << "a newer navigation started";
  // Load 11 is the newest and unfinished, so the local address is the only thing left that can
  // stop the watchdog here.
  EXPECT_FALSE(offline::watchdog_fires(11, "http://localhost:1420/", silent)) << "local pages are never probed";
  EXPECT_EQ(probes, 2) << "nothing probed when the answer is known without it";
}

// A navigation's watchdog is a runtime thread: diagnostics name it, and the quit ends its wait at
// once, before it probes or draws anything into the closing window. This ends the process's runtime.
TEST(OfflineWatchdog, TheQuitEndsAWaitingWatchdogWithoutAProbeOrACard) {
  if (testkit::ran_in_own_process()) return;  // the runtime's quit is once per process
  platform::HeadlessShell shell;
  shell.open_window({.label = "main", .url = "https://editor.example/p"});
  // Atomic because the probe would be called on the watchdog's thread while the test thread reads
  // the count.
  std::atomic<int> probes{0};
  // Reports a silent host, the one answer that leads to a card. A watchdog that got past its wait
  // would therefore show up in the checks below.
  ProbeOverride p([&](const std::string&) {
    ++probes;
    return false;
  });
  offline::note_load_started(shell, "main");
  // Taken before the shutdown, while the watchdog is still waiting; afterwards the thread would no
  // longer be listed.
  const auto live = core::runtime().live_threads();
  EXPECT_NE(std::find(live.begin(), live.end(), "offline-watch"), live.end());
  // The shutdown has to come before the checks on the count and the window: once the watchdog's
  // wait is over, those values are final.
  EXPECT_TRUE(core::runtime().shutdown().empty());
  EXPECT_EQ(probes.load(), 0);
  EXPECT_TRUE(shell.window("main")->evaluated.empty());
  EXPECT_TRUE(shell.window("main")->substitutes.empty());
}

TEST(OfflineReload, ALocalPageReloadsAtOnceWithoutAProbe) {
  platform::HeadlessShell shell;
  shell.open_window({.label = "diagnostics", .url = "marlow://localhost/diagnostics.html"});
  int probes = 0;
  ProbeOverride p([&](const std::string&) {
    ++probes;
    return false;
  });
  offline::reload_or_card(shell, "diagnostics");
  // Checked directly, without polling, because a local page is reloaded within the call itself.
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
    // For a remote page the probe runs in the background, so the reload has to be waited for. The
    // wait stays inside this block to keep the override in place until the probe has been used.
    ASSERT_TRUE(eventually([&] { return shell.window("main")->reloads == 1; }));
  }
  {
    ProbeOverride p([](const std::string&) { return false; });
    offline::reload_or_card(shell, "main");
    // The silent host leads to a script in the window instead of a reload, so the reload count
    // below must still be 1, from the first block.
    ASSERT_TRUE(eventually([&] { return !shell.window("main")->evaluated.empty(); }));
    EXPECT_EQ(shell.window("main")->reloads, 1) << "never reloaded into a silent host";
    EXPECT_NE(shell.window("main")->evaluated[0].find("MarlowOffline"), std::string::npos);
    // The log has to be flushed before the file is read, or the refusal line might not have been
    // written yet.
    core::flush_log();
    EXPECT_NE(testkit::read_file(home.home() / "log.txt")
                  .find("offline: refusing to reload into a host that is not answering"),
              std::string::npos);
  }
  shell.set_reload_error("the view is gone");
  offline::reload_or_card(shell, "nothing-here");  // a window that does not exist: logged, no crash
}

TEST(OfflineProbe, AnyAnswerIsReachableSilenceAndRefusalAreNot) {
  // A 404 is used on purpose: the question is whether the host answers, not whether the page
  // exists.
  testkit::LoopbackHttp server([](const testkit::SeenRequest&, testkit::HttpConnection& c) {
    c.respond(404, {{"Content-Length", "0"}});
  });
  EXPECT_TRUE(offline::reachable(server.url("/missing")));

  // The connection succeeds here but no reply follows, so reachable must wait for a response and
  // give up by itself. A test of the connection alone would return true.
  BlackHole hole;
  EXPECT_FALSE(offline::reachable("http://127.0.0.1:" + std::to_string(hole.port) + "/"));

  int closed_port;
  {
    // Listens briefly to get a real port number, then closes the socket at the end of the block.
    // The number stays valid as an address, but a connection to it is refused.
    BlackHole gone;
    closed_port = gone.port;
  }
  EXPECT_FALSE(offline::reachable("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
  // Text that is not an address, and a scheme other than http or https, count as unreachable and
  // do not raise an error.
  EXPECT_FALSE(offline::reachable("not a url"));
  EXPECT_FALSE(offline::reachable("file:///etc/passwd"));
}
