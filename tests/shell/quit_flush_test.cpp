// The quit flush on the headless shell: the page is told with an id, the flush goes on when the
// page answers, when the answer can no longer come, or after its deadline, and what follows runs
// exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/log.hpp"
#include "platform/headless/headless_shell.hpp"
#include "shell/quit_flush.hpp"
#include "support/own_process.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace std::chrono_literals;

namespace {

const core::Caller MAIN_PAGE{"main", "https://editor.example/"};
const core::Caller STUDIO_PAGE{"studio", "marlow://localhost/studio.html"};

struct Flush {
  testkit::ScopedHome home;
  std::filesystem::path log = home.home() / "marlow.log";
  platform::HeadlessShell shell;
  std::atomic<int> ran{0};
  Flush() {
    quit_flush::ARMED = false;
    quit_flush::QUITTING = false;
    quit_flush::CLOSING = false;
    (void)core::open_log_file(log);
    // Answers the tests give always come before the deadline, however loaded the machine.
    quit_flush::set_wait_for_tests(60s);
    shell.open_window({.label = "main", .url = "https://editor.example/"});
  }
  ~Flush() {
    quit_flush::QUITTING = false;
    quit_flush::set_wait_for_tests(quit_flush::DEADLINE);
  }
  void arm() { ASSERT_TRUE(quit_flush::quit_flush_arm({"main", "https://editor.example/"}, true)); }
  std::function<void()> counter() {
    return [this] { ++ran; };
  }
  std::string log_text() {
    core::flush_log();
    return testkit::read_file(log);
  }
  // The waiter runs on its own thread: wait for its effect.
  bool wait_ran(int n) {
    for (int i = 0; i < 10000 && ran.load() < n; ++i) std::this_thread::sleep_for(10ms);
    return ran.load() == n;
  }
  std::uint64_t last_event_id(const std::string& label = "main") {
    const auto evaluated = shell.window(label)->evaluated;  // a copy: window() answers by value
    EXPECT_FALSE(evaluated.empty());
    const std::string s = evaluated.back();
    auto at = s.find("{id:");
    return std::stoull(s.substr(at + 4));
  }
};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(QuitFlush, TheEventScriptCarriesTheIdAndDeadline) {
  EXPECT_EQ(quit_flush::will_quit_script(7),
            "window.dispatchEvent(new CustomEvent('marlow:will-quit',{detail:{id:7,deadlineMs:2000}}))");
}

TEST(QuitFlush, OnlyTheMainWindowArmsIt) {
  Flush f;
  auto refused = quit_flush::quit_flush_arm({"diagnostics", "marlow://localhost/diagnostics.html"}, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "quit flush: only the main window can arm it");
  EXPECT_FALSE(quit_flush::ARMED.load());
  f.arm();
  f.arm();
  EXPECT_TRUE(quit_flush::ARMED.load());
  EXPECT_EQ(count(f.log_text(), "quit flush: armed"), 1u) << "logged when the value changed only";
}

TEST(QuitFlush, NotArmedGoesAtOnce) {
  Flush f;
  quit_flush::run_then(f.shell, f.counter());
  EXPECT_EQ(f.ran.load(), 1);
  EXPECT_TRUE(f.shell.window("main")->evaluated.empty());
  EXPECT_NE(f.log_text().find("quit flush: not armed"), std::string::npos);
}

TEST(QuitFlush, AnAckedFlushGoesOnOnceAndIgnoresOtherIds) {
  Flush f;
  f.arm();
  quit_flush::run_then(f.shell, f.counter());
  const auto id = f.last_event_id();
  quit_flush::quit_flush_done(MAIN_PAGE, id + 1);
  quit_flush::quit_flush_done(MAIN_PAGE, id + 1000);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.ran.load(), 0) << "another id changes nothing";
  quit_flush::quit_flush_done(MAIN_PAGE, id);
  ASSERT_TRUE(f.wait_ran(1));
  quit_flush::quit_flush_done(MAIN_PAGE, id);  // repeated: ignored
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.ran.load(), 1);
  EXPECT_NE(f.log_text().find("quit flush: acked in "), std::string::npos);
}

TEST(QuitFlush, APageThatNeverAnswersIsLeftAfterTheDeadline) {
  Flush f;
  quit_flush::set_wait_for_tests(quit_flush::DEADLINE);
  f.arm();
  quit_flush::run_then(f.shell, f.counter());
  ASSERT_TRUE(f.wait_ran(1));
  EXPECT_NE(f.log_text().find("quit flush: no ack after 2000 ms, quitting anyway"), std::string::npos);
}

TEST(QuitFlush, ANewerFlushReleasesTheOlderAtOnce) {
  Flush f;
  f.arm();
  quit_flush::run_then(f.shell, f.counter());
  quit_flush::run_then(f.shell, f.counter());
  ASSERT_TRUE(f.wait_ran(1));
  EXPECT_NE(f.log_text().find("quit flush: no answer is coming, going now"), std::string::npos);
  quit_flush::quit_flush_done(MAIN_PAGE, f.last_event_id());
  ASSERT_TRUE(f.wait_ran(2));
}

TEST(QuitFlush, APageThatCannotBeReachedDoesNotHoldTheQuit) {
  Flush f;
  f.arm();
  f.shell.open_window({.label = "other"});
  f.shell.close_window("main");
  quit_flush::run_then(f.shell, f.counter());
  EXPECT_EQ(f.ran.load(), 1) << "no main window: at once";
}

TEST(QuitFlush, QuitRunsOnceAndExits) {
  Flush f;
  quit_flush::quit(f.shell);
  EXPECT_TRUE(f.shell.quit_requested());
  EXPECT_TRUE(quit_flush::QUITTING.load());
  quit_flush::quit(f.shell);  // a second request does nothing
  EXPECT_EQ(count(f.log_text(), "quit flush: not armed"), 1u);
}

TEST(QuitFlush, AnArmedCloseWaitsForThePageThenDestroysTheWindowAndDisarms) {
  Flush f;
  EXPECT_FALSE(quit_flush::take_over_close(f.shell)) << "not armed: the close goes ahead";
  f.arm();
  EXPECT_TRUE(quit_flush::take_over_close(f.shell));
  EXPECT_TRUE(quit_flush::CLOSING.load());
  EXPECT_TRUE(quit_flush::take_over_close(f.shell)) << "a close during the flushed close is swallowed";
  EXPECT_EQ(f.shell.window("main")->evaluated.size(), 1u);
  EXPECT_TRUE(f.shell.has_window("main"));
  quit_flush::quit_flush_done(MAIN_PAGE, f.last_event_id());
  for (int i = 0; i < 1000 && f.shell.has_window("main"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(f.shell.has_window("main"));
  for (int i = 0; i < 1000 && quit_flush::CLOSING.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(quit_flush::CLOSING.load());
  EXPECT_FALSE(quit_flush::ARMED.load());
}

TEST(QuitFlush, APageLoadDisarmsButDoesNotEndTheWait) {
  Flush f;
  f.arm();
  quit_flush::run_then(f.shell, f.counter());
  quit_flush::disarm_on_page_load();
  EXPECT_FALSE(quit_flush::ARMED.load());
  quit_flush::disarm_on_page_load();
  EXPECT_EQ(count(f.log_text(), "quit flush: disarmed by a page load"), 1u);
  // Still waiting: the page's answer is still heard.
  quit_flush::quit_flush_done(MAIN_PAGE, f.last_event_id());
  ASSERT_TRUE(f.wait_ran(1));
  EXPECT_NE(f.log_text().find("quit flush: acked in "), std::string::npos);
}

// A second signal ends the loop while the page still has its flush: the waiter that wakes
// afterwards (its channel dropped as the program tears down) neither logs nor runs what was to
// follow, so nothing touches a shell that is going away.
TEST(QuitFlush, AWaitCutShortByTheLoopsEndRunsNothingAfterwards) {
  if (testkit::ran_in_own_process()) return;  // the loop's end is once per process
  Flush f;
  f.arm();
  quit_flush::run_then(f.shell, f.counter());
  const auto id = f.last_event_id();
  quit_flush::loop_ended();
  quit_flush::clear_pending(id);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(f.ran.load(), 0);
  EXPECT_EQ(count(f.log_text(), "quit flush: no answer is coming"), 0u) << f.log_text();
}

// The Studio page saves before its window goes and before the program quits, without arming:
// each window's answer counts for its own flush only, and a quit waits for both pages at once.
TEST(QuitFlush, TheStudioWindowIsFlushedOnItsCloseAndOnQuit) {
  Flush f;
  EXPECT_FALSE(quit_flush::take_over_studio_close(f.shell)) << "no studio window: nothing to take over";
  f.shell.open_window({.label = "studio", .url = "marlow://localhost/studio.html"});

  // Its close: the window stays until its own page answers; the editor's answer does not count.
  EXPECT_TRUE(quit_flush::take_over_studio_close(f.shell));
  EXPECT_TRUE(quit_flush::take_over_studio_close(f.shell)) << "a second close while it saves is swallowed";
  EXPECT_EQ(f.shell.window("studio")->evaluated.size(), 1u);
  EXPECT_TRUE(f.shell.window("main")->evaluated.empty()) << "closing the studio does not disturb the editor page";
  const auto id = f.last_event_id("studio");
  quit_flush::quit_flush_done(MAIN_PAGE, id);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(f.shell.has_window("studio")) << "another window's answer closed the studio";
  quit_flush::quit_flush_done(STUDIO_PAGE, id);
  for (int i = 0; i < 1000 && f.shell.has_window("studio"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(f.shell.has_window("studio"));
  EXPECT_NE(f.log_text().find("quit flush: studio acked in "), std::string::npos) << f.log_text();

  // A quit with the editor armed and the studio open goes on only when both have answered.
  f.shell.open_window({.label = "studio", .url = "marlow://localhost/studio.html"});
  f.arm();
  quit_flush::run_then(f.shell, f.counter());
  const auto main_id = f.last_event_id("main");
  const auto studio_id = f.last_event_id("studio");
  EXPECT_NE(main_id, studio_id);
  quit_flush::quit_flush_done(STUDIO_PAGE, main_id);
  quit_flush::quit_flush_done(STUDIO_PAGE, studio_id);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.ran.load(), 0) << "the quit went on before the editor page answered";
  quit_flush::quit_flush_done(MAIN_PAGE, main_id);
  ASSERT_TRUE(f.wait_ran(1));

  // Not armed, the editor page is not asked; the studio still is.
  quit_flush::ARMED = false;
  quit_flush::run_then(f.shell, f.counter());
  EXPECT_EQ(f.shell.window("main")->evaluated.size(), 1u);
  quit_flush::quit_flush_done(STUDIO_PAGE, f.last_event_id("studio"));
  ASSERT_TRUE(f.wait_ran(2));

  // While the program quits, a close of the studio is swallowed: the quit's flush has it.
  quit_flush::QUITTING = true;
  EXPECT_TRUE(quit_flush::take_over_studio_close(f.shell));
  EXPECT_EQ(f.shell.window("studio")->evaluated.size(), 2u);
}

TEST(QuitFlush, AStudioPageThatNeverAnswersIsLeftAfterTheDeadline) {
  Flush f;
  quit_flush::set_wait_for_tests(200ms);
  f.shell.open_window({.label = "studio", .url = "marlow://localhost/studio.html"});
  EXPECT_TRUE(quit_flush::take_over_studio_close(f.shell));
  for (int i = 0; i < 1000 && f.shell.has_window("studio"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(f.shell.has_window("studio"));
  EXPECT_NE(f.log_text().find("quit flush: studio no ack after 2000 ms, quitting anyway"), std::string::npos);
}
