/*
 * Checks the three decisions behind the window's own title area: whether the page is drawn under
 * it, what a double click there does, and the script that carries both answers into the page. The
 * first two are plain functions from text to a result and are checked by table. The script takes
 * their results as arguments, so the tests need no window and share no state.
 */
#include <gtest/gtest.h>

#include "shell/window_chrome.hpp"

using namespace marlow;

TEST(WindowChrome, OverlayFollowsTheSwitchThenTheBuild) {
  struct Case {
    std::optional<std::string> env;
    const char* environment;
    bool want;
  };
  // The switch counts only if it is exactly "1" or "0" once the white space around it is gone;
  // with anything else "prod" gives true and the other builds false. So "true" changes nothing: it
  // yields true under "prod" because of the build. "\xFF" and "1" are separate literals because a
  // hex escape would take the 1 as a further digit.
  const Case cases[] = {
      {std::nullopt, "prod", true},
      {std::nullopt, "test", false},
      {std::nullopt, "unstamped", false},
      {"1", "test", true},
      {" 1 ", "test", true},
      {"\t1\n", "dev", true},
      {"0", "prod", false},
      {" 0", "prod", false},
      {"yes", "test", false},
      {"true", "prod", true},
      {"2", "test", false},
      {"", "prod", true},
      {"\xFF"
       "1",
       "test", false},
      {"01", "test", false},
  };
  for (const auto& c : cases) {
    // The view borrows the row's string, which outlives the call.
    auto env = c.env ? std::optional<std::string_view>(*c.env) : std::nullopt;
    EXPECT_EQ(window_chrome::overlay_decision(env, c.environment), c.want)
        << (c.env ? *c.env : "(unset)") << " / " << c.environment;
  }
}

TEST(WindowChrome, DoubleClickActionsReduceToThree) {
  // Names match by exact case, so "Minimize" falls to "zoom" like any unknown or empty setting.
  const std::pair<const char*, const char*> cases[] = {
      {"minimize", "minimize"}, {"none", "none"}, {"toggle-maximize", "zoom"}, {"toggle-maximize-horizontally", "zoom"},
      {"lower", "zoom"},        {"menu", "zoom"}, {"Minimize", "zoom"},        {"", "zoom"},
  };
  for (const auto& [setting, want] : cases) EXPECT_EQ(window_chrome::double_click_action(setting), want) << setting;
}

TEST(WindowChrome, DragScriptWrapsTheModuleAndBakesInTheDecisions) {
  auto on = window_chrome::drag_script("MODULE();", true, "minimize");
  // rfind from position 0 is a prefix test: the wrapper must open the script, so that the module's
  // own variables stay inside the function.
  EXPECT_EQ(on.rfind("(function(){ var module, exports;\nMODULE();\n})();\n", 0), 0u);
  EXPECT_NE(on.find("if (!true ||"), std::string::npos);
  EXPECT_NE(on.find("doubleClick: \"minimize\""), std::string::npos);
  auto off = window_chrome::drag_script("MODULE();", false, "zoom");
  EXPECT_NE(off.find("if (!false ||"), std::string::npos);
  EXPECT_NE(off.find("doubleClick: \"zoom\""), std::string::npos);
  // Neither placeholder may survive, or the page would meet an undefined name.
  EXPECT_EQ(off.find("__OVERLAY__"), std::string::npos);
  EXPECT_EQ(off.find("__ACTION__"), std::string::npos);
}
