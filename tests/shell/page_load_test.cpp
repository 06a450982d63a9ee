// The main window's page loads on the headless shell: what each load resets and what it evaluates
// into the page, for the editor, the local launch page and a panel window.
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "platform/headless/headless_shell.hpp"
#include "shell/editor_state.hpp"
#include "shell/offline.hpp"
#include "shell/page_load.hpp"
#include "shell/quit_flush.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using platform::PageLoadStage;

namespace {

struct Loads {
  testkit::ScopedHome home;
  // Built from home, so it must stay declared after it: members are initialised in declaration
  // order.
  std::filesystem::path log = home.home() / "marlow.log";
  platform::HeadlessShell shell;
  Loads() {
    (void)core::open_log_file(log);
    // The watchdogs these loads start never reach the network.
    offline::set_probe_for_tests([](const std::string&) { return true; });
    page_load::install(shell);
    shell.open_window({.label = "main", .url = "marlow://localhost/index.html"});
    shell.open_window({.label = "diagnostics", .url = "marlow://localhost/diagnostics.html"});
  }
  // The probe and the busy state are process-wide and outlive the fixture, so they are put back
  // here or the next test in the same process would inherit them.
  ~Loads() {
    offline::set_probe_for_tests(nullptr);
    editor_state::reset();
  }
  // Fires a single stage and does not move the window; a test that needs the window at another
  // address calls navigate first.
  void load(const std::string& label, const std::string& url, PageLoadStage stage) {
    shell.fire_page_load({label, url, stage});
  }
  std::vector<std::string> evaluated(const std::string& label) { return shell.window(label)->evaluated; }
  // The log is flushed first so that lines still waiting to be written are in the file when it is
  // read.
  std::string log_text() {
    core::flush_log();
    return testkit::read_file(log);
  }
  // Gives a load something to reset: two uploads under way and an armed quit flush. A failed
  // ASSERT here returns from this helper only, and the calling test goes on.
  void make_busy() {
    editor_state::note_busy("main", *core::parse_json(R"({"busy":true,"uploads":2})"));
    ASSERT_TRUE(quit_flush::quit_flush_arm({"main", "https://editor.example/"}, true));
  }
};

}  // namespace

TEST(PageLoad, APanelWindowsLoadEvaluatesAndResetsNothing) {
  Loads l;
  l.make_busy();
  l.load("diagnostics", "marlow://localhost/diagnostics.html", PageLoadStage::Started);
  l.load("diagnostics", "marlow://localhost/diagnostics.html", PageLoadStage::Finished);
  EXPECT_TRUE(l.evaluated("diagnostics").empty());
  // Both values are still as make_busy left them, so the reset depends on which window loads, not
  // on a load happening.
  EXPECT_EQ(editor_state::UPLOADS.load(), 2u);
  EXPECT_TRUE(quit_flush::ARMED.load());
}

TEST(PageLoad, TheLocalLaunchPageGetsTheFlagsAndTheInjectionButNoCard) {
  Loads l;
  l.make_busy();
  // The counter is shared by the whole process, so the test compares against its value now and not
  // against a fixed number.
  const auto seq = offline::NAV_SEQ.load();
  l.load("main", "marlow://localhost/index.html", PageLoadStage::Started);
  EXPECT_EQ(offline::NAV_SEQ.load(), seq + 1);
  EXPECT_EQ(editor_state::UPLOADS.load(), 0u) << "the busy state is reset when the page starts loading";
  EXPECT_FALSE(editor_state::BUSY.load());
  EXPECT_FALSE(quit_flush::ARMED.load());
  EXPECT_NE(l.log_text().find("quit flush: disarmed by a page load"), std::string::npos);
  l.load("main", "marlow://localhost/index.html", PageLoadStage::Finished);
  // The finish brings NAV_DONE level with the number the start took: if seq was 5, the start makes
  // NAV_SEQ 6 and the finish makes NAV_DONE 6.
  EXPECT_EQ(offline::NAV_DONE.load(), offline::NAV_SEQ.load());
  const auto scripts = l.evaluated("main");
  ASSERT_EQ(scripts.size(), 2u) << "one script at the start and one at the end";
  for (const auto& s : scripts) {
    // Searching backwards from position 0 can match only at the very start, so 0 means the script
    // begins with the two flags, and anything else gives npos.
    EXPECT_EQ(s.rfind("window.__MARLOW_VOICE_ENABLED__ = false;\nwindow.__MARLOW_SURFACES_SHOWN__ = false;\n", 0), 0u);
    EXPECT_NE(s.find("marlow-desktop-injection-style"), std::string::npos);
    EXPECT_EQ(s.find("MarlowOffline"), std::string::npos);
  }
}

TEST(PageLoad, ARemoteEditorPageGetsTheCardAndNamesTheMissingExportModulesOnce) {
  Loads l;
  l.shell.navigate("main", "https://editor.example/project/7");
  l.load("main", "https://editor.example/project/7", PageLoadStage::Started);
  l.load("main", "https://editor.example/project/7", PageLoadStage::Finished);
  const auto scripts = l.evaluated("main");
  // Two events with two scripts each; index 1 is therefore the card evaluated at the start.
  ASSERT_EQ(scripts.size(), 4u) << "flags and injection, then the card, at each event";
  // The wrapper's own undefined module and exports hide any globals of those names in the page
  // from the card's code.
  EXPECT_NE(scripts[1].find("(function(){ var module, exports;\n"), std::string::npos);
  EXPECT_NE(
      scripts[1].find("MarlowOffline.install({window: window, document: document, surface: 'main', mode: 'card'})"),
      std::string::npos);
  EXPECT_EQ(page_load::missing_local_export_modules(), (std::vector<std::string>{"local-export.js"}));
  EXPECT_FALSE(page_load::local_export_surface());
  const std::string log = l.log_text();
  const std::string line = "local export surface: not in this build yet (local-export.js)";
  ASSERT_NE(log.find(line), std::string::npos);
  // The second search starts one character past the first match, so npos means the line occurs
  // exactly once although two events were fired.
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "named once, not at every load";
}

TEST(PageLoad, ALocalHostIsNotRemote) {
  Loads l;
  l.shell.navigate("main", "http://localhost:1420/");
  l.load("main", "http://localhost:1420/", PageLoadStage::Finished);
  // One finish event gives one script, flags and injection together; a remote page would have had
  // the card as a second.
  ASSERT_EQ(l.evaluated("main").size(), 1u);
}

// A page that starts a navigation itself still shows its own address when the load starts: the
// watchdog watches the address the engine decided to go to.
TEST(PageLoad, TheStartingLoadIsWatchedAtTheAddressTheEngineDecidedOn) {
  Loads l;
  const std::string here = "marlow://localhost/index.html";
  const std::string silent = "https://editor.example/p/1";
  struct Step {
    const char* what;
    std::vector<platform::NavigationDecision> decisions;
    // Reports a finished load between the decision and the take, which drops the pending decision.
    bool finish_first;
    std::string main_expected;
  };
  const Step steps[] = {
      {"nothing decided: the window's own address", {}, false, here},
      {"the main page's decision", {{"main", silent}}, false, silent},
      {"the last of two decisions", {{"main", "https://editor.example/a"}, {"main", silent}}, false, silent},
      {"another window's decision is not the main page's", {{"diagnostics", silent}}, false, here},
      {"a decision no load followed before the last one finished", {{"main", silent}}, true, here},
  };
  // All steps share one shell, so each has to leave no decision for the main window behind. In the
  // two-decision row the first take gives the later address, /p/1, and the second falls back to
  // the window's own.
  for (const auto& step : steps) {
    for (const auto& d : step.decisions) l.shell.decide_navigation(d);
    if (step.finish_first) offline::note_load_finished();
    EXPECT_EQ(offline::take_starting_address(l.shell, "main"), step.main_expected) << step.what;
    EXPECT_EQ(offline::take_starting_address(l.shell, "main"), here) << step.what << ": taken once";
  }
}
