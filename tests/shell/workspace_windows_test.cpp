// The workspace windows: not shown in this build, shown on the tests' switch on their own page or
// a plain local page the tests name, and files dropped on one reaching that window's page alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "media/editor_local.hpp"
#include "shell/page_api.hpp"
#include "support/testkit.hpp"
#include "shell/shell_fixture.hpp"
#include "shell/workspace_windows.hpp"

namespace marlow {
namespace {

using core::Json;

// Each command is sent twice, and the list of labels at the end shows that the second call built
// nothing. "main" is in that list because the fixture's editor call opens it on first use.
TEST(WorkspaceWindows, TheTestSwitchOpensEachWindowOnItsPageOnce) {
  testkit::ShellFixture f;
  // Set after the fixture is built, so the commands depend on the switch being read when they run.
  testkit::ScopedEnv on("MARLOW_E2E_WORKSPACES", "1");
  // Takes the page override out of the way, since a value left in the environment would change the
  // URLs expected below.
  testkit::ScopedEnv page("MARLOW_E2E_WORKSPACE_PAGE", std::nullopt);
  struct Row {
    const char* command;
    const char* label;
    const char* url;
    const char* title;
  };
  for (const Row& r :
       {Row{"studio_open_window", "studio", "marlow://localhost/studio.html", "Marlow · Studio"},
        Row{"trimhall_open_window", "trimhall", "marlow://localhost/trimhall.html", "Marlow · Trimhall"}}) {
    ASSERT_TRUE(f.editor(r.command).ok) << r.command;
    const auto w = f.shell.window(r.label);
    ASSERT_TRUE(w) << r.label;
    EXPECT_EQ(w->spec.url, r.url);
    EXPECT_EQ(w->spec.title, r.title);
    // Asked again, the open window comes forward; no second one is built.
    ASSERT_TRUE(f.editor(r.command).ok);
  }
  EXPECT_EQ(f.shell.window_labels(), (std::vector<std::string>{"main", "studio", "trimhall"}));
  // The two windows differ here: only trimhall asks for its saved state to be restored.
  EXPECT_FALSE(f.shell.window("studio")->spec.restore_state);
  EXPECT_TRUE(f.shell.window("trimhall")->spec.restore_state);
}

// A name is taken if it is a bare file name ending in ".html"; a leading dash is fine. A slash, a
// leading dot, a percent sign, a line feed or another ending sends the window back to its own
// page, so a refused name is not an error. The variable is read at each page_url call, which lets
// one loop try every row.
TEST(WorkspaceWindows, OnlyAPlainLocalPageNameReplacesTheWorkspacePage) {
  testkit::ScopedEnv on("MARLOW_E2E_WORKSPACES", "1");
  const struct {
    const char* given;
    const char* url;
  } rows[] = {
      {"e2e-workspace.html", "marlow://localhost/e2e-workspace.html"},
      {"-dash.html", "marlow://localhost/-dash.html"},
      {"../secret.html", "marlow://localhost/studio.html"},
      {"a/b.html", "marlow://localhost/studio.html"},
      {"https://evil.example/x.html", "marlow://localhost/studio.html"},
      {"page\n.html", "marlow://localhost/studio.html"},
      {".html", "marlow://localhost/studio.html"},
      {".hidden.html", "marlow://localhost/studio.html"},
      {"x.htm", "marlow://localhost/studio.html"},
      {"page%2e.html", "marlow://localhost/studio.html"},
      {"", "marlow://localhost/studio.html"},
  };
  for (const auto& r : rows) {
    testkit::ScopedEnv page("MARLOW_E2E_WORKSPACE_PAGE", std::string(r.given));
    EXPECT_EQ(workspace_windows::page_url(workspace_windows::STUDIO), r.url) << r.given;
  }
  // 305 characters, all of them allowed: the length alone is the reason to refuse. Asking for the
  // other window shows that the fallback is that window's own page, not always the studio's.
  testkit::ScopedEnv page("MARLOW_E2E_WORKSPACE_PAGE", std::string(300, 'a') + ".html");
  EXPECT_EQ(workspace_windows::page_url(workspace_windows::TRIMHALL), "marlow://localhost/trimhall.html");
}

// The commands still answer ok when the switch is off, so a page can't tell from the answer that
// no window opened. An empty value counts as off, the same as "0" or "no".
TEST(WorkspaceWindows, WithoutTheSwitchNothingOpens) {
  for (const char* value : {"0", "", "no"}) {
    testkit::ShellFixture f;
    testkit::ScopedEnv off("MARLOW_E2E_WORKSPACES", std::string(value));
    EXPECT_TRUE(f.editor("studio_open_window").ok);
    EXPECT_TRUE(f.editor("trimhall_open_window").ok);
    EXPECT_EQ(f.shell.window_labels(), std::vector<std::string>{"main"}) << value;
  }
}

TEST(WorkspaceWindows, ADropReachesTheWindowItLandedOnAndNoOther) {
  testkit::ShellFixture f;
  f.shell.open_window({.label = "studio", .url = "marlow://localhost/studio.html"});
  f.shell.open_window({.label = "trimhall", .url = "marlow://localhost/trimhall.html"});
  f.shell.open_window({.label = "help", .url = "marlow://localhost/help.html"});
  workspace_windows::install_drops(f.shell);
  // The drag state is reached through a free function and not through the fixture, so the test
  // compares against a starting count instead of assuming zero.
  const auto main_before = editor_local::drag_now().change_count;

  // The bytes FF and FE never occur in UTF-8, and JSON text has to be UTF-8. Such a path is left
  // out of the payload while the others in the same drop still go; if none is left, no event is
  // sent.
  const std::string not_utf8 = "/home/ana/\xff\xfe.mov";
  const struct {
    const char* label;
    std::vector<std::string> paths;
    std::optional<Json> payload;  // what the window's page hears; nothing: no event at all
  } rows[] = {
      {"studio", {"/home/ana/a.mov", "/home/ana/b c.wav"}, Json{{"paths", {"/home/ana/a.mov", "/home/ana/b c.wav"}}}},
      {"trimhall", {"/tmp/line\nbreak.mp4", "/tmp/-rf.mov"}, Json{{"paths", {"/tmp/line\nbreak.mp4", "/tmp/-rf.mov"}}}},
      {"trimhall", {not_utf8, "/tmp/ok.mov"}, Json{{"paths", {"/tmp/ok.mov"}}}},
      {"studio", {not_utf8}, std::nullopt},
      {"help", {"/tmp/x.mov"}, std::nullopt},
      {"main", {"/tmp/main.mov"}, std::nullopt},
  };
  for (const auto& r : rows) {
    // The list of emitted events grows over the whole test, so each row looks at what its own drop
    // added.
    const auto before = f.shell.emitted().size();
    f.shell.drop_files({r.label, r.paths});
    const auto sent = f.shell.emitted();
    if (!r.payload) {
      EXPECT_EQ(sent.size(), before) << r.label;
      continue;
    }
    ASSERT_EQ(sent.size(), before + 1) << r.label;
    EXPECT_EQ(sent.back().target, r.label);
    EXPECT_EQ(sent.back().event, "marlow://drag-drop");
    EXPECT_EQ(sent.back().payload, *r.payload);
  }
  // The main window's drop went to the editor's claims, as before, and only that one.
  EXPECT_EQ(editor_local::drag_now().change_count, main_before + 1);
  EXPECT_EQ(editor_local::drag_now().paths, std::vector<std::string>{"/tmp/main.mov"});
}

// Gathers the program's event names from its sources, then tries to send each one as a page, by
// both emit commands and from both the web editor and a local page. Reading the sources means a
// new event is covered without touching this test, provided it is written in one of the three
// forms below.
TEST(WorkspaceWindows, NoPageCanSendTheProgramsOwnEvents) {
  testkit::ShellFixture f;
  f.shell.open_window({.label = "studio", .url = "marlow://localhost/studio.html"});
  const Json forged{{"paths", {"/etc/passwd"}}};
  // Every name the program's code sends an event under: the event constants and the names given
  // to an emit as they are written in src/.
  std::set<std::string> sent_by_program{"marlow://drag-drop", "marlow://anything"};
  // The patterns pick up a constant such as X_EVENT = "name", emit("name" and emit_to(label,
  // "name". They contain a bracket followed by a quote, which would end a plain raw string, hence
  // the re delimiter.
  const std::regex constant(R"re(_EVENT\s*=\s*"([^"]+)")re");
  const std::regex literal(R"re(\bemit\(\s*"([^"]+)")re");
  const std::regex literal_to(R"re(\bemit_to\([^;",]*,\s*"([^"]+)")re");
  for (const auto& e : std::filesystem::recursive_directory_iterator(std::string(MARLOW_SOURCE_DIR) + "/src")) {
    const auto ext = e.path().extension();
    if (ext != ".cpp" && ext != ".hpp") continue;
    const std::string code = testkit::read_file(e.path());
    for (const auto* re : {&constant, &literal, &literal_to})
      for (std::sregex_iterator m(code.begin(), code.end(), *re), end; m != end; ++m) sent_by_program.insert((*m)[1]);
  }
  // Without this check, patterns that stopped matching would leave only the two names put in by
  // hand, and the loop below would pass having tested almost nothing.
  for (const char* known : {"native-progress", "sound-pass-progress", "marlow-oauth-handoff", "perception-progress",
                            "trimhall-model-progress", "trimhall-browser-progress", "marlow://reveal-failed"})
    EXPECT_TRUE(sent_by_program.count(known)) << known << " no longer found in the code";
  for (const std::string& event : sent_by_program) {
    // The predicate is asked directly first, then the same rule is tried through the dispatcher,
    // where a refusal has to name the event.
    EXPECT_TRUE(page_api::is_program_event(event)) << event;
    auto to = f.editor("plugin:event|emit_to", {{"target", "studio"}, {"event", event}, {"payload", forged}});
    EXPECT_FALSE(to.ok) << event;
    EXPECT_EQ(to.value, "event \"" + event + "\" is the program's own: a page cannot send it");
    EXPECT_FALSE(f.editor("plugin:event|emit", {{"event", event}, {"payload", forged}}).ok) << event;
    EXPECT_FALSE(f.local("trimhall", "plugin:event|emit", {{"event", event}, {"payload", forged}}).ok) << event;
  }
  // A refusal must also have no effect: nothing may have gone out before the error was returned.
  EXPECT_TRUE(f.shell.emitted().empty());
  // Listening to them is what the pages do.
  EXPECT_TRUE(f.local("studio", "plugin:event|listen", {{"event", "marlow://drag-drop"}}).ok);
  EXPECT_TRUE(f.local("studio", "plugin:event|listen", {{"event", "native-progress"}}).ok);
  // Names that only resemble the program's are the pages' own.
  for (const char* event : {"marlow:will-quit-ish", "native-progress-2", "page-ready"})
    EXPECT_TRUE(f.editor("plugin:event|emit", {{"event", event}}).ok) << event;
}

}  // namespace
}  // namespace marlow
