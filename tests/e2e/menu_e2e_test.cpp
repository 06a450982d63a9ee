// The application menu and downloads in the real program: the menu bar as the desktop reads it
// over the session bus, the shortcut keys and items reaching their routes, the help window's
// rows, the web view's own downloads landing in the test's Downloads folder with their origin or
// told as failed, and the quit asking while one is still coming.
#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "e2e/e2e_harness.hpp"
#include "support/loopback_http.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using e2e::Harness;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const char* PLAIN_PAGE = R"(<!doctype html><html><body style="margin:0;background:#fff;height:100vh">
<script>addEventListener('load', () => fetch('/report', { method: 'POST', body: JSON.stringify({ what: 'ready' }) }));</script>
</body></html>)";

// The program's visible windows whose title holds `name`.
std::size_t windows_named(Harness& h, const std::string& name) {
  // --all: the program's windows AND that name (xdotool's default is either).
  auto r = h.run_on_display(
      "xdotool", {"search", "--all", "--onlyvisible", "--pid", std::to_string(h.program_pid()), "--name", name});
  std::size_t n = 0;
  for (char c : r.out) n += c == '\n';
  return n;
}

bool wait_windows_named(Harness& h, const std::string& name) {
  for (int i = 0; i < 600; ++i) {
    if (windows_named(h, name) > 0) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(E2eMenu, TheMenuBarHoldsItsItemsWithControlAccelerators) {
  Harness h;
  h.serve("/plain", {PLAIN_PAGE, {}});
  h.launch(std::string(e2e::ORIGIN) + "/plain");
  h.wait_report("ready");
  // The menu bar the application exports to the desktop: every group of it, at once.
  auto menus = h.call_application("/com/fenwick/marlow/menus/menubar", "org.gtk.Menus.Start",
                                  {"[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]"});
  ASSERT_TRUE(menus.status.success()) << menus.err;
  const std::string& m = menus.out;
  for (const char* text :
       {"'Marlow'", "'About Marlow'", "'Quit Marlow'", "'<Primary>q'", "'Tools'", "'Back to the Editor'",
        "'<Primary><Shift>e'", "'Reload'", "'<Primary>r'", "'Keyboard Shortcuts'", "'<Primary>slash'", "'Diagnostics'",
        "'Third-Party Licenses'", "'Help'", "'app.menu-check-updates'"}) {
    EXPECT_NE(m.find(text), std::string::npos) << text << "\n" << m;
  }
  // One item serves both Tools and Help; no simulator without MARLOW_NET_SIM.
  EXPECT_EQ(occurrences(m, "'app.menu-open-licenses'"), 2u) << m;
  EXPECT_EQ(m.find("Simulate Network Drop"), std::string::npos);
  EXPECT_EQ(h.stop(), 0);
}

TEST(E2eMenu, KeysAndItemsReachTheirRoutesAndTheHelpWindowListsThisBuildsKeys) {
  Harness h;
  h.serve("/plain", {PLAIN_PAGE, {}});
  h.launch(std::string(e2e::ORIGIN) + "/plain",
           {{"MARLOW_E2E_INIT_SCRIPT", std::string(MARLOW_SOURCE_DIR) + "/tests/e2e/pages/help-probe.js"}});
  h.wait_report("ready");
  // The page never claimed the editor's commands: Control+/ opens the program's own sheet.
  auto keys = h.run_on_display(
      "xdotool", {"mousemove", "--sync", "400", "300", "click", "1", "sleep", "0.3", "key", "ctrl+slash"});
  ASSERT_TRUE(keys.status.success()) << keys.err;
  const auto sheet = h.wait_local_report();
  EXPECT_EQ(sheet.value("page", ""), "help");
  EXPECT_EQ(sheet.value("title", ""), "Marlow · Keyboard Shortcuts");
  EXPECT_EQ(sheet.value("groups", ""), "app");
  EXPECT_EQ(sheet.value("notes", ""), "These work from every window.");
  EXPECT_EQ(sheet.value("keys", ""), "Ctrl+Shift+E|Ctrl+R|Ctrl+/|Ctrl+Q|Alt+`|Alt+F4|F10");
  EXPECT_EQ(sheet.value("tags", ""), "3");
  EXPECT_TRUE(h.wait_log("[menu] open-help")) << h.log();

  // Diagnostics, chosen twice, is one window (the toolkit may show one window as several X
  // windows of that name: the count must not grow).
  ASSERT_TRUE(h.activate_action("menu-open-diagnostics").status.success());
  ASSERT_TRUE(h.wait_log("window diagnostics opened on marlow://localhost/diagnostics.html")) << h.log();
  EXPECT_TRUE(wait_windows_named(h, "Marlow · Diagnostics")) << h.log();
  const std::size_t shown = windows_named(h, "Marlow · Diagnostics");
  ASSERT_TRUE(h.activate_action("menu-open-diagnostics").status.success());
  ASSERT_TRUE(h.wait_log_count("[menu] open-diagnostics", 2)) << h.log();
  EXPECT_EQ(windows_named(h, "Marlow · Diagnostics"), shown);
  EXPECT_EQ(h.log_count("window diagnostics opened on"), 1u);
  EXPECT_EQ(h.stop(), 0);
}

// Control+Q is the guarded quit: with an upload running the alert asks, and dismissing it with
// Escape answers its default, Keep Working.
TEST(E2eMenu, ControlQAsksWhileBusyAndDismissingTheAlertKeepsWorking) {
  Harness h;
  h.serve("/busy", {R"(<!doctype html><html><body style="margin:0;background:#fff;height:100vh"><script>
(async () => {
  await window.__MARLOW_SHELL__.invoke('log_bridge_event', { event: 'desktop-handshake-busy', data: { busy: true, uploads: 1 } });
  await fetch('/report', { method: 'POST', body: JSON.stringify({ what: 'ready' }) });
})();
</script></body></html>)",
                    {}});
  h.launch(std::string(e2e::ORIGIN) + "/busy");
  h.wait_report("ready");
  const std::size_t before = windows_named(h, "");
  auto quit =
      h.run_on_display("xdotool", {"mousemove", "--sync", "400", "300", "click", "1", "sleep", "0.3", "key", "ctrl+q"});
  ASSERT_TRUE(quit.status.success()) << quit.err;
  ASSERT_TRUE(h.wait_log("[menu] quit-marlow")) << h.log();
  for (int i = 0; i < 300 && windows_named(h, "") <= before; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_GT(windows_named(h, ""), before) << "no alert appeared\n" << h.log();
  auto dismiss = h.run_on_display("xdotool", {"key", "--delay", "100", "Escape"});
  ASSERT_TRUE(dismiss.status.success()) << dismiss.err;
  ASSERT_TRUE(h.wait_log("quit while busy (uploads=1, exports=0, canvas=0, live=0): Keep Working")) << h.log();
  EXPECT_EQ(::kill(h.program_pid(), 0), 0) << "the program went away";

  EXPECT_EQ(h.stop(), 0);
}

// The alert's two buttons from the keyboard, in one run: Return answers the default, Keep
// Working, and the program goes on; Tab then Return chooses Quit Anyway, and the program really
// quits: the page's flush is asked for and answered, and the program ends with status 0.
TEST(E2eMenu, TheBusyAlertsDefaultKeepsWorkingAndItsOtherButtonQuits) {
  Harness h;
  h.serve("/busy", {"<!doctype html><html><body style=\"margin:0;background:#fff;height:100vh\"><script>" +
                        std::string(e2e::PAGE_HELPERS) + R"JS(
const shell = window.__MARLOW_SHELL__;
window.addEventListener('marlow:will-quit', async (e) => {
  await report('will-quit', e.detail);
  await shell.invoke('quit_flush_done', { id: e.detail.id });
});
(async () => {
  await shell.invoke('log_bridge_event', { event: 'desktop-handshake-busy', data: { busy: true, uploads: 1 } });
  await shell.invoke('quit_flush_arm', { armed: true });
  await report('ready', true);
})();
</script></body></html>)JS",
                    {}});
  h.launch(std::string(e2e::ORIGIN) + "/busy");
  ASSERT_EQ(h.wait_report("ready"), true);
  const auto main = h.window_geometry();
  ASSERT_TRUE(main);
  const std::string title = "An upload is still running";
  const std::string asked = "quit while busy (uploads=1, exports=0, canvas=0, live=0): ";
  struct Answer {
    std::vector<std::string> keys;
    std::string outcome;
  };
  for (const Answer& a : {Answer{{"Return"}, "Keep Working"}, Answer{{"Tab", "Return"}, "Quit Anyway"}}) {
    SCOPED_TRACE(a.outcome);
    const std::size_t quits = h.log_count("[menu] quit-marlow");
    auto quit = h.run_on_display(
        "xdotool", {"mousemove", std::to_string(main->x + main->width / 2), std::to_string(main->y + main->height / 2),
                    "click", "1", "sleep", "0.3", "key", "ctrl+q"});
    ASSERT_TRUE(quit.status.success()) << quit.err;
    ASSERT_TRUE(h.wait_log_count("[menu] quit-marlow", quits + 1)) << h.log();
    const auto alert = h.wait_window(title);
    ASSERT_TRUE(alert) << "no alert titled \"" << title << "\" appeared\n" << h.log();
    auto pressed = h.press_keys(*alert, a.keys);
    ASSERT_TRUE(pressed.status.success()) << pressed.err;
    ASSERT_TRUE(h.wait_log(asked + a.outcome)) << h.log();
  }
  // Keep Working went on to nothing; Quit Anyway went through the flush to the end.
  EXPECT_EQ(h.log_count(asked + "Keep Working"), 1u) << h.log();
  EXPECT_EQ(h.wait_end(), 0) << h.log();
  EXPECT_EQ(h.log_count("quit flush: acked in "), 1u) << h.log();
  std::size_t flushes = 0;
  for (const auto& r : h.reports()) flushes += r.value("what", "") == "will-quit";
  EXPECT_EQ(flushes, 1u);
}

// Where the window shows no menu bar (the overlay title bar of production builds), F10 and the
// strip's menu button open the application menu as a popover, and each item chosen there does
// what the menu bar's item does: it is the same action, heard and carried out the same way.
TEST(E2eMenu, TheOverlayStripsMenuButtonOpensTheMenuAndEachItemDoesItsWork) {
  Harness h;
  h.serve("/plain", {PLAIN_PAGE, {}});
  // Production's window, with its accessibility bridge on: the test works the popover the way a
  // screen reader does.
  h.launch(std::string(e2e::ORIGIN) + "/plain", {{"MARLOW_OVERLAY_TITLEBAR", "1"}, {"NO_AT_BRIDGE", "0"}});
  h.wait_report("ready");
  auto popover = [&](const std::string& mode, const std::vector<std::string>& names) {
    return h.accessible_controls(mode, names);
  };
  const auto main = h.window_geometry();
  ASSERT_TRUE(main);
  auto f10 = h.run_on_display("xdotool",
                              {"mousemove", "--sync", std::to_string(main->x + main->width / 2),
                               std::to_string(main->y + main->height / 2), "click", "1", "sleep", "0.3", "key", "F10"});
  ASSERT_TRUE(f10.status.success()) << f10.err;
  auto shown = popover("shown", {"Marlow", "Tools", "Help"});
  ASSERT_TRUE(shown.status.success()) << "F10 did not open the menu: " << shown.err;
  ASSERT_TRUE(h.run_on_display("xdotool", {"key", "Escape"}).status.success());

  struct Row {
    const char* submenu;
    const char* item;
    const char* id;
    std::function<void()> did_its_work;
  };
  const Row rows[] = {
      {"Marlow", "About Marlow", "about", [&] { EXPECT_TRUE(h.wait_window("About Marlow")) << h.log(); }},
      {"Tools", "Diagnostics", "open-diagnostics",
       [&] { EXPECT_TRUE(h.wait_log("window diagnostics opened on marlow://localhost/diagnostics.html")) << h.log(); }},
      {"Tools", "Keyboard Shortcuts", "open-help",
       [&] { EXPECT_TRUE(h.wait_log("window help opened on marlow://localhost/help.html")) << h.log(); }},
      {"Tools", "Back to the Editor", "focus-main", [] {}},
      {"Tools", "Third-Party Licenses", "open-licenses", [] {}},
      {"Help", "Check for Updates…", "check-updates",
       [&] {
         // A build tree cannot replace itself: the menu's check says updates are off.
         const auto alert = h.wait_window("Updates are off in this build.");
         ASSERT_TRUE(alert) << h.log();
         EXPECT_TRUE(h.press_keys(*alert, {"Return"}).status.success());
       }},
      {"Marlow", "Quit Marlow", "quit-marlow", [&] { EXPECT_EQ(h.wait_end(), 0) << h.log(); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.item);
    const std::string heard = std::string("[menu] ") + r.id + "\n";
    const std::size_t before = h.log_count(heard);
    auto pressed = popover("press", {"Main Menu", r.submenu, r.item});
    ASSERT_TRUE(pressed.status.success()) << pressed.err;
    ASSERT_TRUE(h.wait_log_count(heard, before + 1)) << h.log();
    r.did_its_work();
  }
  EXPECT_EQ(h.log_count("the application icon could not be drawn"), 0u) << h.log();
}

bool has_origin(const fs::path& p, const std::string& want) {
  char buf[2048];
  const ssize_t n = ::lgetxattr(p.c_str(), "user.xdg.origin.url", buf, sizeof buf);
  return n >= 0 && std::string(buf, static_cast<std::size_t>(n)) == want;
}

// Links the server answers as attachments go through the web view's own download path. (Links
// with a download attribute are routed by the page-load injection before the web view sees them.)
TEST(E2eMenu, AWebViewDownloadLandsInDownloadsWithItsOriginAndARefusedOneNowhere) {
  Harness h;
  h.serve("/take.mp4", {"not really a video",
                        {{"Content-Disposition", "attachment; filename=\"take.mp4\""}, {"Content-Type", "video/mp4"}}});
  h.serve("/report.bin", {"payload bytes", {{"Content-Disposition", "attachment; filename=\"report.bin\""}}});
  h.serve("/downloads", {R"(<!doctype html><html><body style="margin:0">
<a href="/take.mp4" style="display:block;width:100vw;height:50vh">the take</a>
<a href="/report.bin" style="display:block;width:100vw;height:50vh">the report</a>
<script>addEventListener('load', () => fetch('/report', { method: 'POST', body: JSON.stringify({ what: 'ready' }) }));</script>
</body></html>)",
                         {}});
  h.launch(std::string(e2e::ORIGIN) + "/downloads");
  h.wait_report("ready");
  const fs::path downloads = h.home() / "Downloads";
  auto take = h.run_on_display("xdotool", {"mousemove", "--sync", "400", "100", "click", "1"});
  ASSERT_TRUE(take.status.success()) << take.err;
  ASSERT_TRUE(h.wait_log("[download] saved take.mp4 via webkit")) << h.log();
  EXPECT_EQ(testkit::read_file(downloads / "take.mp4"), "not really a video");
  EXPECT_TRUE(has_origin(downloads / "take.mp4", std::string(e2e::ORIGIN) + "/take.mp4"));
  // No file manager here: the person is told where the file is, in an alert they close.
  const auto saved = h.wait_window("\u201Ctake.mp4\u201D is in your Downloads folder");
  ASSERT_TRUE(saved) << h.log();
  ASSERT_NO_FATAL_FAILURE(e2e::dismiss_alert(h, *saved));

  auto report = h.run_on_display("xdotool", {"mousemove", "--sync", "400", "500", "click", "1"});
  ASSERT_TRUE(report.status.success()) << report.err;
  ASSERT_TRUE(h.wait_log("[download] refused: `.bin` is not a downloadable file type")) << h.log();
  const auto refused = h.wait_window("Marlow did not save \u201Creport.bin\u201D");
  ASSERT_TRUE(refused) << h.log();
  ASSERT_NO_FATAL_FAILURE(e2e::dismiss_alert(h, *refused));
  EXPECT_EQ(h.stop(), 0);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(downloads)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"take.mp4"}) << "only the whole, allowed file is there";
  for (const auto& file : testkit::regular_files_under(h.home())) {
    EXPECT_EQ(file.filename().string().find("report"), std::string::npos) << "a refused download was saved: " << file;
  }
}

// The files under `folder` (not below it), by name.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  return names;
}

// Waits until the program's windows named `name` are gone.
bool wait_no_windows_named(Harness& h, const std::string& name) {
  for (int i = 0; i < 600; ++i) {
    if (windows_named(h, name) == 0) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A download whose peer ends the connection half way through the body: the person is told once,
// in an alert whose title names the file and the program that did not save it, and closes it;
// nothing is left in Downloads, under the file's name or a hidden part, and nothing goes to a
// browser. An alert destroyed under the program without an answer (the display's own close) does
// not keep the next failure untold.
TEST(E2eMenu, AWebViewDownloadCutOffHalfWayIsToldOnceInAnAlertAndLeavesNothing) {
  Harness h;
  const fs::path opened = e2e::record_opens(h, "browser", {"http", "https"});
  // 64 KiB promised, 4 KiB sent, then the connection ends.
  testkit::LoopbackHttp peer([](const testkit::SeenRequest&, testkit::HttpConnection& c) {
    if (c.respond(200,
                  {{"Content-Length", "65536"},
                   {"Content-Type", "video/mp4"},
                   {"Content-Disposition", "attachment; filename=\"cut.mp4\""}},
                  std::string(4096, 'v')))
      c.drop();
  });
  h.serve("/plain", {PLAIN_PAGE, {}});
  h.launch(std::string(e2e::ORIGIN) + "/plain");
  h.wait_report("ready");
  const fs::path downloads = h.home() / "Downloads";
  const std::string failed = "[download] failed via webkit; cut.mp4 not saved";
  const std::string title = "Marlow did not save \u201Ccut.mp4\u201D";
  const std::string start = "location.href = '" + peer.url("/cut.mp4") + "'; 1";

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(h.evaluate(start), 1);
    ASSERT_TRUE(h.wait_log_count(failed, static_cast<std::size_t>(round))) << h.log();
    const auto alert = h.wait_window(title);
    ASSERT_TRUE(alert) << "no alert titled \"" << title << "\"\n" << h.log();
    const std::size_t shown = windows_named(h, title);
    EXPECT_TRUE(names_in(downloads).empty()) << testing::PrintToString(names_in(downloads));
    // One failure, one alert: nothing more comes while it stands.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(windows_named(h, title), shown);
    EXPECT_EQ(h.log_count(failed), static_cast<std::size_t>(round)) << h.log();
    if (round == 1) {
      // Destroyed without a button: the program hears no response from it.
      ASSERT_TRUE(h.run_on_display("xdotool", {"windowclose", *alert}).status.success());
    } else {
      ASSERT_NO_FATAL_FAILURE(e2e::dismiss_alert(h, *alert));
    }
    EXPECT_TRUE(wait_no_windows_named(h, title)) << h.log();
  }
  // The log says what failed: the connection's end, not only that it did not finish.
  const std::string log = h.log();
  const auto line = log.substr(log.find(failed));
  EXPECT_EQ(line.rfind(failed + ": ", 0), 0u) << line.substr(0, line.find('\n'));
  EXPECT_EQ(h.stop(), 0);
  EXPECT_FALSE(fs::exists(opened)) << testkit::read_file(opened);
  EXPECT_TRUE(names_in(downloads).empty()) << testing::PrintToString(names_in(downloads));
  for (const auto& file : testkit::regular_files_under(h.home()))
    EXPECT_EQ(file.filename().string().find("cut.mp4"), std::string::npos) << "left behind: " << file;
}

// A quit while the editor's download is still coming in asks first, and Keep Working keeps both
// the program and the download, which then lands whole; once it has, the menu's Quit goes through
// without asking.
TEST(E2eMenu, AQuitWhileADownloadIsComingInAsksAndOnceItLandedQuitsAtOnce) {
  Harness h;
  std::string body(64 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  std::atomic<bool> let_it_end{false};
  // A slow peer: the head and 1 KiB, then 8 bytes every 100 ms (the download keeps moving) until
  // the test lets the rest go; a peer that goes away ends it.
  testkit::LoopbackHttp peer([&](const testkit::SeenRequest&, testkit::HttpConnection& c) {
    std::size_t sent = 1024;
    if (!c.respond(200,
                   {{"Content-Length", std::to_string(body.size())},
                    {"Content-Type", "video/mp4"},
                    {"Content-Disposition", "attachment; filename=\"slow.mp4\""}},
                   std::string_view(body).substr(0, sent)))
      return;
    for (int i = 0; i < 6000 && !let_it_end.load(); ++i) {
      if (sent + 8 < body.size()) {
        if (!c.write(std::string_view(body).substr(sent, 8))) return;
        sent += 8;
      }
      std::this_thread::sleep_for(100ms);
    }
    (void)c.write(std::string_view(body).substr(sent));
  });
  h.serve("/plain", {PLAIN_PAGE, {}});
  h.launch(std::string(e2e::ORIGIN) + "/plain");
  h.wait_report("ready");
  const fs::path downloads = h.home() / "Downloads";
  ASSERT_EQ(h.evaluate("location.href = '" + peer.url("/slow.mp4") + "'; 1"), 1);
  // The download is placed, and counted as running, once the web view writes its hidden part.
  auto part_there = [&] {
    for (const auto& name : names_in(downloads))
      if (name.starts_with(".slow.mp4.")) return true;
    return false;
  };
  for (int i = 0; i < 1800 && !part_there(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(part_there()) << testing::PrintToString(names_in(downloads)) << "\n" << h.log();

  const auto main = h.window_geometry();
  ASSERT_TRUE(main);
  auto quit = h.run_on_display(
      "xdotool", {"mousemove", std::to_string(main->x + main->width / 2), std::to_string(main->y + main->height / 2),
                  "click", "1", "sleep", "0.3", "key", "ctrl+q"});
  ASSERT_TRUE(quit.status.success()) << quit.err;
  ASSERT_TRUE(h.wait_log("[menu] quit-marlow")) << h.log();
  const auto alert = h.wait_window("A download is still running");
  ASSERT_TRUE(alert) << "the quit did not ask\n" << h.log();
  ASSERT_TRUE(h.press_keys(*alert, {"Return"}).status.success());
  ASSERT_TRUE(
      h.wait_log("[busy-guard] quit while busy (uploads=0, exports=0, canvas=0, live=0, downloads=1): Keep Working"))
      << h.log();
  EXPECT_EQ(::kill(h.program_pid(), 0), 0) << "the program went away";
  EXPECT_TRUE(part_there()) << "the download stopped";
  EXPECT_EQ(h.log_count("[download] failed"), 0u) << h.log();

  let_it_end = true;
  ASSERT_TRUE(h.wait_log("[download] saved slow.mp4 via webkit")) << h.log();
  EXPECT_EQ(testkit::read_file(downloads / "slow.mp4"), body);
  const auto saved = h.wait_window("\u201Cslow.mp4\u201D is in your Downloads folder");
  ASSERT_TRUE(saved) << h.log();
  ASSERT_NO_FATAL_FAILURE(e2e::dismiss_alert(h, *saved));

  ASSERT_TRUE(h.activate_action("menu-quit-marlow").status.success());
  EXPECT_EQ(h.wait_end(), 0) << h.log();
  EXPECT_EQ(h.log_count("while busy"), 1u) << h.log();
  EXPECT_EQ(names_in(downloads), std::vector<std::string>{"slow.mp4"});
}

}  // namespace
