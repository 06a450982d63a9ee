// The page's life in the real program: an editor host that never answers gets the offline card
// after 12 seconds; a quit while the page reports work asks first; the quit flush is acked, times
// out, or holds a close of the window, each once.
#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "e2e/e2e_harness.hpp"
#include "support/loopback_http.hpp"

using namespace marlow;
using e2e::Harness;
using namespace std::chrono_literals;

namespace {

// A remote editor host that takes the connection and the request and never answers: a TLS
// server on 127.0.0.2 (the test certificate is good for it) whose handler waits until the test
// is over.
class BlackHole {
 public:
  explicit BlackHole(const Harness& h) : server_(h.cert_file().c_str(), h.key_file().c_str()) {
    server_.Get(R"(/.*)", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return over_; });
      res.status = 503;
    });
    port_ = server_.bind_to_any_port("127.0.0.2");
    if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~BlackHole() {
    {
      std::lock_guard lock(mu_);
      over_ = true;
    }
    cv_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::SSLServer server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool over_ = false;
  int port_ = -1;
  std::thread thread_;
};

// An editor page that reports work, arms the flush and answers it as asked, and tells the test.
std::string editor_page(const std::string& busy, bool arm, bool answer) {
  return R"(<!doctype html><html><body style="margin:0;background:#fff"><script>
const report = (what, data) => fetch('/report', { method: 'POST', body: JSON.stringify({ what, data }) });
const shell = window.__MARLOW_SHELL__;
window.addEventListener('marlow:will-quit', (e) => {
  report('will-quit', e.detail);
  if ()" +
         std::string(answer ? "true" : "false") +
         R"() setTimeout(() => shell.invoke('quit_flush_done', { id: e.detail.id }), 300);
});
(async () => {
  const busy = )" +
         busy + R"(;
  if (busy) await shell.invoke('log_bridge_event', { event: 'desktop-handshake-busy', data: busy });
  if ()" +
         std::string(arm ? "true" : "false") + R"() await shell.invoke('quit_flush_arm', { armed: true });
  await report('ready', {});
})();
</script></body></html>)";
}

// The desktop's button layout, as GTK reads it from the person's settings, with the close button
// first at the window's leading edge: the overlay puts it at the page's top-left corner.
void close_button_first(Harness& h) {
  const std::filesystem::path settings = h.home() / ".config" / "gtk-3.0" / "settings.ini";
  std::filesystem::create_directories(settings.parent_path());
  std::ofstream(settings) << "[Settings]\ngtk-decoration-layout=close,minimize,maximize:menu\n";
}

int visible_windows(Harness& h) {
  auto r = h.run_on_display("xdotool", {"search", "--onlyvisible", "--pid", std::to_string(h.program_pid())});
  int n = 0;
  for (char c : r.out) n += c == '\n';
  return n;
}

// When the log says the card is shown, the window shows it: the card's own page is the window's
// document already (not the page left, nor the window's first, empty one), the document draws the
// card, and the display shows its Try again button in that button's colour (#96f4d1) moments later
// (the card fades in), not the white of a page left or the engine's black.
void expect_card_on_screen_when_logged(Harness& h, const std::string& url) {
  ASSERT_TRUE(h.wait_log("offline: " + url + " did not load and does not answer; showing Marlow's card")) << h.log();
  EXPECT_EQ(h.evaluate("document.title"), "Marlow") << "the log said the card was shown before it was\n" << h.log();
  EXPECT_EQ(h.log_count("offline: could not draw the card"), 0u) << h.log();
  EXPECT_EQ(h.log_count("the card's page did not finish loading"), 0u) << h.log();
  e2e::expect_offline_card_shown(h);
  const auto window = h.wait_window("Marlow · Editor");
  ASSERT_TRUE(window);
  const auto retry = e2e::offline_card_control(h, "marlowOfflineRetry");
  ASSERT_TRUE(retry.is_object()) << retry.dump();
  std::optional<std::array<int, 3>> drawn;
  const std::array<int, 3> primary{0x96, 0xf4, 0xd1};
  auto near_primary = [&] {
    if (!drawn) return false;
    for (int i = 0; i < 3; ++i)
      if (std::abs((*drawn)[i] - primary[i]) > 24) return false;
    return true;
  };
  for (int i = 0; i < 50 && !near_primary(); ++i) {
    drawn = h.page_pixel(*window, "main", retry.value("x", 0.0), retry.value("y", 0.0));
    if (!near_primary()) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(drawn);
  EXPECT_TRUE(near_primary()) << (*drawn)[0] << "," << (*drawn)[1] << "," << (*drawn)[2];
}

}  // namespace

// The first load never comes: the host takes the connection and never answers, or the load never
// even reaches it (the way there, here a proxy, takes the connection and never answers, as a name
// server that never answers holds it). Either way the card goes up in place of the load, and the
// log says so when it is on screen.
TEST(E2eLifecycle, AHostThatNeverAnswersGetsTheOfflineCardAfterTwelveSeconds) {
  for (const bool never_reached : {false, true}) {
    SCOPED_TRACE(never_reached ? "never reached" : "reached, never answers");
    Harness h;
    BlackHole hole(h);
    ASSERT_GT(hole.port(), 0) << "127.0.0.2 is not reachable on this machine";
    testkit::LoopbackHttp silent(
        [](const testkit::SeenRequest&, testkit::HttpConnection& c) { c.wait_until_closed(); });
    const std::string url = "https://127.0.0.2:" + std::to_string(hole.port()) + "/editor";
    std::map<std::string, std::string> env;
    if (never_reached) env["MARLOW_TEST_HTTP_PROXY"] = silent.url("");
    h.launch(url, env);
    ASSERT_NO_FATAL_FAILURE(expect_card_on_screen_when_logged(h, url));
    EXPECT_EQ(silent.seen().empty(), !never_reached) << "the load went another way";
    EXPECT_EQ(h.stop(), 0);
    EXPECT_EQ(h.log_count("showing Marlow's card"), 1u);
  }
}

TEST(E2eLifecycle, APageThatNavigatesItselfToAHostThatNeverAnswersGetsTheCard) {
  Harness h;
  BlackHole hole(h);
  ASSERT_GT(hole.port(), 0) << "127.0.0.2 is not reachable on this machine";
  const std::string url = "https://127.0.0.2:" + std::to_string(hole.port()) + "/editor";
  // The window opens a page of the editor origin, which then leaves for the silent host itself.
  h.serve("/leave", {"<!doctype html><html><body><p>leaving</p><script>"
                     "fetch('/report', {method: 'POST', body: JSON.stringify({what: 'leaving'})})"
                     ".then(() => { location.href = '" +
                         url + "'; });</script></body></html>",
                     {}});
  h.launch(std::string(e2e::ORIGIN) + "/leave");
  h.wait_report("leaving");
  ASSERT_NO_FATAL_FAILURE(expect_card_on_screen_when_logged(h, url));
  EXPECT_EQ(h.stop(), 0);
  EXPECT_EQ(h.log_count("showing Marlow's card"), 1u);
}

TEST(E2eLifecycle, QuitWhileThePageReportsWorkAsksFirstAndKeepWorkingKeepsTheProgram) {
  Harness h;
  h.serve("/busy", {editor_page(R"({busy: true, uploads: 1})", false, false), {}});
  h.launch(std::string(e2e::ORIGIN) + "/busy");
  h.wait_report("ready");
  ASSERT_TRUE(h.activate_action("quit").status.success());
  // The alert is a window of its own; Return presses its default, Keep Working.
  for (int i = 0; i < 300 && visible_windows(h) < 2; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_GE(visible_windows(h), 2) << "no alert appeared\n" << h.log();
  auto key = h.run_on_display("xdotool", {"key", "--delay", "100", "Return"});
  ASSERT_TRUE(key.status.success()) << key.err;
  ASSERT_TRUE(h.wait_log("[busy-guard] quit while busy (uploads=1, exports=0, canvas=0, live=0): Keep Working"))
      << h.log();
  EXPECT_EQ(::kill(h.program_pid(), 0), 0) << "the program went away";
  EXPECT_EQ(h.log_count("quit flush:"), 0u) << "nothing went on to the flush";
  EXPECT_EQ(h.stop(), 0);
}

TEST(E2eLifecycle, AnArmedQuitWaitsForThePagesAnswer) {
  Harness h;
  h.serve("/flush", {editor_page("null", true, true), {}});
  h.launch(std::string(e2e::ORIGIN) + "/flush");
  h.wait_report("ready");
  ASSERT_TRUE(h.wait_log("quit flush: armed")) << h.log();
  ASSERT_TRUE(h.activate_action("quit").status.success());
  ASSERT_TRUE(h.wait_log("quit flush: acked in ")) << h.log();
  EXPECT_EQ(h.stop(), 0);
  EXPECT_EQ(h.log_count("quit flush: acked in "), 1u);
  EXPECT_EQ(h.log_count("no ack after"), 0u);
  std::size_t events = 0;
  for (const auto& r : h.reports()) events += r.value("what", "") == "will-quit";
  EXPECT_EQ(events, 1u);
}

TEST(E2eLifecycle, AnArmedQuitGoesAfterTwoSecondsWhenThePageIsSilent) {
  Harness h;
  h.serve("/silent", {editor_page("null", true, false), {}});
  h.launch(std::string(e2e::ORIGIN) + "/silent");
  h.wait_report("ready");
  ASSERT_TRUE(h.wait_log("quit flush: armed")) << h.log();
  ASSERT_TRUE(h.activate_action("quit").status.success());
  ASSERT_TRUE(h.wait_log("quit flush: no ack after 2000 ms, quitting anyway")) << h.log();
  EXPECT_EQ(h.stop(), 0);
  EXPECT_EQ(h.log_count("quit flush: no ack after 2000 ms"), 1u);
  EXPECT_EQ(h.log_count("quit flush: acked"), 0u);
}

TEST(E2eLifecycle, AnArmedCloseOfTheWindowWaitsForThePageThenCloses) {
  Harness h;
  h.serve("/close", {editor_page("null", true, true), {}});
  close_button_first(h);
  h.launch(std::string(e2e::ORIGIN) + "/close", {{"MARLOW_OVERLAY_TITLEBAR", "1"}});
  h.wait_report("ready");
  ASSERT_TRUE(h.wait_log("quit flush: armed")) << h.log();
  auto g = h.window_geometry();
  ASSERT_TRUE(g);
  // The overlay's first button, at the page's top-left corner, closes the window.
  auto click = h.run_on_display(
      "xdotool", {"mousemove", "--sync", std::to_string(g->x + 24), std::to_string(g->y + 20), "click", "1"});
  ASSERT_TRUE(click.status.success()) << click.err;
  ASSERT_TRUE(h.wait_log("window main closed")) << h.log();
  EXPECT_EQ(h.log_count("quit flush: acked in "), 1u) << h.log();
  std::size_t events = 0;
  for (const auto& r : h.reports()) events += r.value("what", "") == "will-quit";
  EXPECT_EQ(events, 1u);
  h.stop();
}

namespace {

// An editor page that records an edit, arms the flush and, when told the program is going,
// reports what it would save (the edit) and answers after `answer_ms` (never when negative).
std::string saving_page(int answer_ms) {
  return "<!doctype html><html><body style=\"margin:0;background:#fff;height:100vh\"><script>" +
         std::string(e2e::PAGE_HELPERS) + R"JS(
const shell = window.__MARLOW_SHELL__;
let unsaved = null;
window.addEventListener('marlow:will-quit', async (e) => {
  await report('will-quit', { id: e.detail.id, deadlineMs: e.detail.deadlineMs, unsaved });
  const wait = )JS" +
         std::to_string(answer_ms) + R"JS(;
  if (wait >= 0) setTimeout(() => shell.invoke('quit_flush_done', { id: e.detail.id }), wait);
});
(async () => {
  await shell.invoke('quit_flush_arm', { armed: true });
  unsaved = 'title changed to "Cut 3"';
  await report('ready', true);
})();
</script></body></html>)JS";
}

std::size_t reports_named(const Harness& h, const std::string& what) {
  std::size_t n = 0;
  for (const auto& r : h.reports()) n += r.value("what", "") == what;
  return n;
}

}  // namespace

// SIGTERM and SIGINT leave as the menu's Quit does, past the question nobody may be there to
// answer: the page is told, saves its last edit, answers, and the program ends with 0 once.
TEST(E2eLifecycle, ASignalOneSecondAfterAnEditLetsThePageSaveAndEndsWithZero) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    Harness h;
    h.serve("/edit", {saving_page(300), {}});
    h.launch(std::string(e2e::ORIGIN) + "/edit");
    ASSERT_EQ(h.wait_report("ready"), true);
    ASSERT_TRUE(h.wait_log("quit flush: armed")) << h.log();
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(::kill(h.program_pid(), sig), 0);
    const core::Json told = h.wait_report("will-quit");
    EXPECT_EQ(told.value("unsaved", ""), "title changed to \"Cut 3\"") << told.dump();
    EXPECT_EQ(told.value("deadlineMs", 0), 2000) << told.dump();
    EXPECT_EQ(h.wait_end(), 0) << h.log();
    EXPECT_EQ(h.log_count("quit requested by signal"), 1u) << h.log();
    EXPECT_EQ(h.log_count("quit flush: acked in "), 1u) << h.log();
    EXPECT_EQ(h.log_count("no ack after"), 0u) << h.log();
    EXPECT_EQ(reports_named(h, "will-quit"), 1u);
  }
}

// A page that never answers holds a signalled quit for its 2 s; a second SIGTERM meanwhile ends
// the program at once, still through the exit hooks and with 0.
TEST(E2eLifecycle, ASecondSigtermDuringTheFlushEndsTheProgramAtOnce) {
  Harness h;
  h.serve("/silent", {saving_page(-1), {}});
  h.launch(std::string(e2e::ORIGIN) + "/silent");
  ASSERT_EQ(h.wait_report("ready"), true);
  ASSERT_TRUE(h.wait_log("quit flush: armed")) << h.log();
  ASSERT_EQ(::kill(h.program_pid(), SIGTERM), 0);
  h.wait_report("will-quit");
  ASSERT_EQ(::kill(h.program_pid(), SIGTERM), 0);
  EXPECT_EQ(h.wait_end(), 0) << h.log();
  EXPECT_EQ(h.log_count("quit requested again by signal: going now"), 1u) << h.log();
  EXPECT_EQ(h.log_count("quit flush: no ack after 2000 ms"), 0u) << "the second signal did not wait\n" << h.log();
  EXPECT_EQ(reports_named(h, "will-quit"), 1u);
}

// The session manager says the session ends (log-out, shut-down): the program takes the same
// road as a signal, holding the log-out until it is done, answers that it may end, and lets go
// of its inhibitors once; the native export it was running keeps the computer awake until then
// (the session manager's suspend inhibitor, released once).
TEST(E2eLifecycle, TheSessionsEndRunsTheSameQuitAsASignal) {
  Harness h;
  const auto sm_log = h.home() / "session-manager.log";
  h.serve("/edit", {saving_page(300), {}});
  h.launch(
      std::string(e2e::ORIGIN) + "/edit",
      {{"MARLOW_E2E_NATIVE_EXPORT", "1"}, {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/marlow-e2e-system-bus"}},
      {"/usr/bin/python3", std::string(MARLOW_SOURCE_DIR) + "/tests/e2e/session_manager.py", sm_log.string()});
  ASSERT_EQ(h.wait_report("ready"), true);
  ASSERT_TRUE(h.wait_log("quit flush: armed")) << h.log();
  ASSERT_TRUE(h.wait_log("[desktop] suspend held off by the session manager")) << h.log();
  auto query = h.run_in_session(
      "gdbus", {"call", "--session", "--dest", "org.gnome.SessionManager", "--object-path",
                "/org/gnome/SessionManager/Client1", "--method", "org.freedesktop.DBus.Mock.EmitSignal",
                "org.gnome.SessionManager.ClientPrivate", "QueryEndSession", "u", "[<uint32 0>]"});
  ASSERT_TRUE(query.status.success()) << query.err;
  EXPECT_EQ(h.wait_end(), 0) << h.log();
  EXPECT_EQ(h.log_count("quit requested by the end of the session"), 1u) << h.log();
  EXPECT_EQ(h.log_count("quit flush: acked in "), 1u) << h.log();
  EXPECT_EQ(reports_named(h, "will-quit"), 1u);
  const std::string calls = testkit::read_file(sm_log);
  EXPECT_NE(calls.find("RegisterClient \"com.fenwick.marlow\""), std::string::npos) << calls;
  EXPECT_NE(calls.find("EndSessionResponse True"), std::string::npos) << calls;
  // Keep-awake's suspend inhibitor (flag 4) came first, the log-out hold (flag 1) with the
  // session's end; each is let go exactly once.
  EXPECT_NE(calls.find("Inhibit \"com.fenwick.marlow\" 0 \"Marlow is working: uploads, exports, Canvas or Live\" 4"),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("\"Marlow is saving your work\" 1"), std::string::npos) << calls;
  std::size_t first = 0, second = 0;
  for (auto at = calls.find("Uninhibit 1\n"); at != std::string::npos; at = calls.find("Uninhibit 1\n", at + 1))
    ++first;
  for (auto at = calls.find("Uninhibit 2\n"); at != std::string::npos; at = calls.find("Uninhibit 2\n", at + 1))
    ++second;
  EXPECT_EQ(first, 1u) << calls;
  EXPECT_EQ(second, 1u) << calls;
}

// Closing the editor's window ends the program here, so a native export in flight makes the
// close ask as a quit does; Keep Working keeps the window and the export.
TEST(E2eLifecycle, ClosingTheEditorWindowDuringANativeExportShowsTheBusyAlert) {
  Harness h;
  h.serve("/plain", {"<!doctype html><html><body style=\"margin:0;background:#fff;height:100vh\"><script>" +
                         std::string(e2e::PAGE_HELPERS) + "report('ready', true);</script></body></html>",
                     {}});
  close_button_first(h);
  h.launch(std::string(e2e::ORIGIN) + "/plain", {{"MARLOW_OVERLAY_TITLEBAR", "1"}, {"MARLOW_E2E_NATIVE_EXPORT", "1"}});
  ASSERT_EQ(h.wait_report("ready"), true);
  ASSERT_TRUE(h.wait_log("e2e: a native export runs")) << h.log();
  auto g = h.window_geometry();
  ASSERT_TRUE(g);
  // The overlay's first button, at the page's top-left corner, asks the window to close.
  auto click = h.run_on_display(
      "xdotool", {"mousemove", "--sync", std::to_string(g->x + 24), std::to_string(g->y + 20), "click", "1"});
  ASSERT_TRUE(click.status.success()) << click.err;
  const auto alert = h.wait_window("An export on this computer is still running");
  ASSERT_TRUE(alert) << "no busy alert\n" << h.log();
  ASSERT_TRUE(h.press_keys(*alert, {"Return"}).status.success());
  ASSERT_TRUE(h.wait_log("[busy-guard] close while busy (uploads=0, exports=1, canvas=0, live=0): Keep Working"))
      << h.log();
  EXPECT_EQ(h.log_count("window main closed"), 0u) << h.log();
  EXPECT_EQ(::kill(h.program_pid(), 0), 0) << "the program went away";
  EXPECT_EQ(h.stop(), 0);
}
