// The page hook call that tells the main page a fill wrote a track, as the headless shell runs it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/crash_reports.hpp"
#include "facts/editor_facts.hpp"
#include "platform/headless/headless_shell.hpp"

namespace marlow::facts {
namespace {

// The opening of every expected script, up to the bracket: a row adds the JSON payload and the
// closing bracket. The part before && lets a page that has not defined the hook ignore the call
// instead of raising an error.
const std::string HOOK = "window.__marlowHandshakeFactsUpdated && window.__marlowHandshakeFactsUpdated(";

// A label with no window gives an empty list, just like a window that ran nothing. A test that
// needs to tell the two apart has to assert the window itself.
std::vector<std::string> scripts_in(const platform::HeadlessShell& shell, const std::string& label) {
  auto window = shell.window(label);
  return window ? window->evaluated : std::vector<std::string>{};
}

class FactsAnnounce : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps gtest from running the test body, so no row is tried with
    // urls built on an empty origin.
    ASSERT_FALSE(crash_reports::stamped_target().empty()) << "the tests run from a stamped tree";
    own = crash_reports::stamped_target();
  }
  std::string own;
};

// Each row gets a new shell whose main window is on the build's own origin, so only the fill, the
// two ids and the track decide whether a script runs.
TEST_F(FactsAnnounce, OnlyAWrittenOkOfAFillTrackWithPlainIds) {
  struct Row {
    std::string name;
    Fill fill;
    std::string project;
    std::string media;
    std::string track;
    std::string script;  // empty: nothing runs
  };
  // One byte either side of the id limit: the project id of 64 is announced, the media id of 65 is
  // not.
  const std::string p64(64, 'p');
  const std::string m65(65, 'm');
  // A row with an empty script expects silence, not an escaped or shortened payload: an id holding
  // a quote stops the whole call. The transcribe and shots rows were written ok with plain ids, so
  // there the track name alone keeps them silent.
  const Row rows[] = {
      {"speakers written ok", Fill::wrote("ok"), "p1", "m1", "speakers",
       HOOK + R"({"mediaId":"m1","projectId":"p1","track":"speakers"}))"},
      {"ids at 64 with - and _", Fill::wrote("ok"), p64, "-Media_9", "conform_facts",
       HOOK + R"({"mediaId":"-Media_9","projectId":")" + p64 + R"(","track":"conform_facts"}))"},
      {"lexicon", Fill::wrote("ok"), "p", "m", "lexicon",
       HOOK + R"({"mediaId":"m","projectId":"p","track":"lexicon"}))"},
      {"descriptions", Fill::wrote("ok"), "p", "m", "descriptions",
       HOOK + R"({"mediaId":"m","projectId":"p","track":"descriptions"}))"},
      {"written failed", Fill::wrote("failed"), "p", "m", "speakers", ""},
      {"written skipped", Fill::wrote("skipped"), "p", "m", "pixelprobe", ""},
      {"written OK in capitals", Fill::wrote("OK"), "p", "m", "pixelprobe", ""},
      {"nothing", Fill::nothing(), "p", "m", "pixelprobe", ""},
      {"changed", Fill::changed(), "p", "m", "pixelprobe", ""},
      {"stopped", Fill::stopped(), "p", "m", "pixelprobe", ""},
      {"a foreground track", Fill::wrote("ok"), "p", "m", "transcribe", ""},
      {"shots", Fill::wrote("ok"), "p", "m", "shots", ""},
      {"a track with a newline", Fill::wrote("ok"), "p", "m", "speakers\n", ""},
      {"no track", Fill::wrote("ok"), "p", "m", "", ""},
      {"media id of 65", Fill::wrote("ok"), "p", m65, "sonoprobe", ""},
      {"empty project id", Fill::wrote("ok"), "", "m", "sonoprobe", ""},
      {"a quote breaking out of the payload", Fill::wrote("ok"), "p", R"(m"});alert(1);//)", "sonoprobe", ""},
      {"a newline in an id", Fill::wrote("ok"), "p\n", "m", "sonoprobe", ""},
      {"a path in an id", Fill::wrote("ok"), "../p", "m", "sonoprobe", ""},
      {"a non-ASCII id", Fill::wrote("ok"), "p", "m\xc3\xa9", "sonoprobe", ""},
  };
  for (const auto& row : rows) {
    platform::HeadlessShell shell;
    ASSERT_TRUE(shell.open_window({.label = "main", .url = own + "/editor/project/1"}));
    announce_fill(shell, row.fill, row.project, row.media, row.track);
    const auto ran = scripts_in(shell, "main");
    if (row.script.empty()) {
      EXPECT_TRUE(ran.empty()) << row.name << ": " << (ran.empty() ? "" : ran.front());
    } else {
      // The size is asserted first because front() on an empty vector is undefined.
      ASSERT_EQ(ran.size(), 1u) << row.name;
      EXPECT_EQ(ran.front(), row.script) << row.name;
    }
  }
}

// The fill, ids and track are acceptable in every row, so only the windows and their addresses
// vary.
TEST_F(FactsAnnounce, OnlyWhileMainShowsTheBuildsOwnOrigin) {
  struct Row {
    std::string name;
    std::vector<platform::WindowSpec> windows;
    bool heard;  // by "main"
  };
  // The look-alike host and the other port both begin with the full text of own, so a plain prefix
  // comparison would let them through. The match has to end where the origin ends.
  const Row rows[] = {
      {"main on its origin", {{.label = "main", .url = own + "/"}}, true},
      {"main on a page deep in its origin", {{.label = "main", .url = own + "/a/b?c=1#d"}}, true},
      {"main on another site", {{.label = "main", .url = "https://elsewhere.example/editor"}}, false},
      {"main on a look-alike host", {{.label = "main", .url = own + ".elsewhere.example/"}}, false},
      {"main on another port", {{.label = "main", .url = own + ":1/"}}, false},
      {"main with no address", {{.label = "main", .url = ""}}, false},
      {"main on the app's own scheme", {{.label = "main", .url = "marlow://localhost/index.html"}}, false},
      {"main on a blank page", {{.label = "main", .url = "about:blank"}}, false},
      {"no main, another window on the origin", {{.label = "trimhall", .url = own + "/"}}, false},
      {"no window at all", {}, false},
  };
  for (const auto& row : rows) {
    platform::HeadlessShell shell;
    for (const auto& spec : row.windows) ASSERT_TRUE(shell.open_window(spec)) << row.name;
    announce_fill(shell, Fill::wrote("ok"), "p", "m", "motion_facts");
    const auto ran = scripts_in(shell, "main");
    EXPECT_EQ(ran.size(), row.heard ? 1u : 0u) << row.name;
    // The other window is on the right origin and must still hear nothing: the label counts as
    // well as the address.
    if (shell.has_window("trimhall")) {
      EXPECT_TRUE(scripts_in(shell, "trimhall").empty()) << row.name;
    }
  }
}

// One shell serves the whole test and its list of scripts survives navigation, so the counts run
// 1, 1, 2. The address has to be looked up at each call, not remembered from when the window
// opened.
TEST_F(FactsAnnounce, FollowsWhereTheMainPageIsNow) {
  platform::HeadlessShell shell;
  ASSERT_TRUE(shell.open_window({.label = "main", .url = own + "/"}));
  announce_fill(shell, Fill::wrote("ok"), "p", "m", "picture_facts");
  ASSERT_TRUE(shell.navigate("main", "https://elsewhere.example/"));
  announce_fill(shell, Fill::wrote("ok"), "p", "m", "picture_facts");
  EXPECT_EQ(scripts_in(shell, "main").size(), 1u) << "a page that left the origin hears nothing";
  ASSERT_TRUE(shell.navigate("main", own + "/again"));
  announce_fill(shell, Fill::wrote("ok"), "p", "m", "picture_facts");
  EXPECT_EQ(scripts_in(shell, "main").size(), 2u) << "back on the origin it hears again";
}

}  // namespace
}  // namespace marlow::facts
