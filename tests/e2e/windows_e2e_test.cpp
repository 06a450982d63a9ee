// The main window end to end: the page's top strip moves the window under the overlay title bar,
// and the window comes back where and as large as it was left, with and without that title bar.
#include <gtest/gtest.h>

#include <thread>

#include "e2e/e2e_harness.hpp"

using namespace marlow;
using e2e::Harness;
using namespace std::chrono_literals;

namespace {

constexpr const char* PLAIN_PAGE = R"(<!doctype html><html><body style="margin:0;background:#222">
<script>addEventListener('load', () => fetch('/report', { method: 'POST', body: JSON.stringify({ what: 'ready' }) }));</script>
</body></html>)";

std::string xy(int v) { return std::to_string(v); }

// The X window id of the program's main window on its display (empty when none shows).
std::string main_window_id(Harness& h) {
  const auto found = h.run_on_display(
      "xdotool", {"search", "--onlyvisible", "--pid", std::to_string(h.program_pid()), "--class", "marlow"});
  return found.out.substr(0, found.out.find('\n'));
}

}  // namespace

TEST(E2eWindows, TheDragStripMovesTheWindow) {
  Harness h;
  h.serve("/strip", {PLAIN_PAGE, {}});
  h.launch(std::string(e2e::ORIGIN) + "/strip", {{"MARLOW_OVERLAY_TITLEBAR", "1"}});
  h.wait_report("ready");
  auto before = h.window_geometry();
  ASSERT_TRUE(before);
  // A press on the page's top strip, clear of the window buttons, then a slow pull: the page asks
  // for the drag when it sees the press, the window follows once the pointer moves.
  const int x = before->x + 400, y = before->y + 14;
  ASSERT_TRUE(h.run_on_display("xdotool", {"mousemove", "--sync", xy(x), xy(y), "mousedown", "1"}).status.success());
  for (int step = 1; step <= 15; ++step) {
    h.run_on_display("xdotool", {"mousemove", "--sync", xy(x + 12 * step), xy(y + 9 * step)});
    std::this_thread::sleep_for(150ms);
  }
  h.run_on_display("xdotool", {"mouseup", "1"});
  auto after = h.window_geometry();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->x > before->x && after->y > before->y)
      << "the window stayed at " << after->x << "," << after->y << "\n"
      << h.log();
  EXPECT_EQ(h.stop(), 0);
}

TEST(E2eWindows, TheMainWindowComesBackWhereItWasLeft) {
  Harness h;
  h.serve("/plain", {PLAIN_PAGE, {}});
  h.launch(std::string(e2e::ORIGIN) + "/plain");
  h.wait_report("ready");
  const std::string id = main_window_id(h);
  ASSERT_FALSE(id.empty());
  h.run_on_display("xdotool", {"windowsize", "--sync", id, "1300", "850"});
  h.run_on_display("xdotool", {"windowmove", "--sync", id, "40", "30"});
  auto moved = h.window_geometry();
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->width, 1300);
  EXPECT_EQ(h.stop(), 0);

  auto saved = testkit::read_file(h.home() / ".local/share/com.fenwick.marlow/window-state.json");
  EXPECT_NE(saved.find("\"width\": 1300"), std::string::npos) << saved;

  h.launch(std::string(e2e::ORIGIN) + "/plain");
  h.wait_report("ready");
  auto back = h.window_geometry();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 1300);
  EXPECT_EQ(back->height, 850);
  EXPECT_EQ(back->x, 40);
  EXPECT_EQ(back->y, 30);
  EXPECT_EQ(h.stop(), 0);
}

// With the title bar of its own (the overlay: the window draws its frame and shadow itself) and
// without it, the window comes back exactly where it was left, launch after launch: the place it
// is given back is the place it reports, never the shadow's width further on.
TEST(E2eWindows, TheMainWindowComesBackExactlyWhereItWasLaunchAfterLaunch) {
  for (const char* overlay : {"1", "0"}) {
    SCOPED_TRACE(std::string("overlay title bar ") + overlay);
    Harness h;
    h.serve("/plain", {PLAIN_PAGE, {}});
    h.launch(std::string(e2e::ORIGIN) + "/plain", {{"MARLOW_OVERLAY_TITLEBAR", overlay}});
    h.wait_report("ready");
    const std::string id = main_window_id(h);
    ASSERT_FALSE(id.empty());
    h.run_on_display("xdotool", {"windowmove", "--sync", id, "300", "200"});
    auto left = h.window_geometry();
    ASSERT_TRUE(left);
    EXPECT_EQ(h.stop(), 0);
    for (int launch = 0; launch < 2; ++launch) {
      h.launch(std::string(e2e::ORIGIN) + "/plain", {{"MARLOW_OVERLAY_TITLEBAR", overlay}});
      h.wait_report("ready");
      auto back = h.window_geometry();
      ASSERT_TRUE(back);
      EXPECT_EQ(back->x, left->x) << "launch " << launch + 2;
      EXPECT_EQ(back->y, left->y) << "launch " << launch + 2;
      EXPECT_EQ(back->width, left->width);
      EXPECT_EQ(back->height, left->height);
      EXPECT_EQ(h.stop(), 0);
    }
  }
}
