// A page's call end to end on the headless shell: the grant table first, then the page API or
// the dispatcher, and the commands this build answers itself (the two workspace windows, the
// window title, the shell's "plugin:" commands).
#include <gtest/gtest.h>

#include <type_traits>

#include "core/log.hpp"
#include "facts/facts_digest.hpp"
#include "jobs/editor_multicam.hpp"
#include "shell/shell_fixture.hpp"

using namespace marlow;
using platform::WindowAction;

TEST(Bridge, RefusalsAndUnknownNamesHaveTheShellsTexts) {
  testkit::ShellFixture f;
  const struct {
    bool from_editor;
    const char* window;
    const char* command;
    const char* text;
  } cases[] = {
      {true, "main", "kv_get", "Command kv_get not allowed by ACL"},
      {false, "help", "surface_title_set", "Command surface_title_set not allowed by ACL"},
      {false, "main", "no_such_command", "Command no_such_command not allowed by ACL"},
      // Granted, but the shell has no such command in this program.
      {false, "main", "plugin:window|is_fullscreen", "Command plugin:window|is_fullscreen not found"},
      {false, "main", "plugin:tray|new", "Command plugin:tray|new not found"},
  };
  for (const auto& c : cases) {
    // The editor rows call from the Editor's page and the others from a local page in the named
    // window; the two are granted different commands.
    auto a = c.from_editor ? f.editor(c.command) : f.local(c.window, c.command);
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_EQ(a.value, core::Json(c.text)) << c.command;
  }
}

// A rejection is a sentence or an owner's refusal record, the three records alike; no other value
// (a JSON object without its sentence, a number) is taken as one.
static_assert(std::is_constructible_v<core::Rejection, std::string>);
static_assert(std::is_constructible_v<core::Rejection, core::Refusal>);
static_assert(std::is_constructible_v<core::Rejection, editor_multicam::Refusal>);
static_assert(std::is_constructible_v<core::Rejection, facts_digest::Refusal>);
// These checks run at compile time, so a new constructor that let a bare JSON value or a number
// become a rejection would break the build.
static_assert(!std::is_constructible_v<core::Rejection, core::Json>);
static_assert(!std::is_constructible_v<core::Rejection, int>);

TEST(Bridge, ARefusedCallReadsNoArgument) {
  testkit::ShellFixture f;
  // Wrong arguments from a page the grants refuse: the refusal, not the argument failure.
  auto a = f.local("help", "surface_title_set", {{"project", 5}});
  // The number 5 would give a type error if the arguments were read, so this text shows that the
  // grants were asked first.
  EXPECT_EQ(a.value, "Command surface_title_set not allowed by ACL");
}

TEST(Bridge, ArgumentsMustBeAnObject) {
  testkit::ShellFixture f;
  auto a = f.editor("surface_title_set", core::Json::array({1}));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "invalid args for command `surface_title_set`: invalid type: a sequence, expected a map");
  // Null stands for no arguments and is accepted, unlike the array above, because project may be
  // left out.
  EXPECT_TRUE(f.editor("surface_title_set", nullptr).ok);
}

TEST(Bridge, ArgumentsNestedPastTheBoundAreRefusedBeforeAnythingCopiesThem) {
  testkit::ShellFixture f;
  core::Json deep = core::Json::object();
  core::Json* at = &deep;
  // Each step puts an empty object under "a" and moves the pointer into it, so the nesting is
  // built by a loop and not by recursion. The 100,000 levels are far beyond the 256 allowed.
  for (int i = 0; i < 100000; ++i) at = &((*at)["a"] = core::Json::object());
  // The value is moved, because a copy made here would have to walk all the levels before the
  // bound is even checked.
  auto a = f.editor("log_bridge_event", std::move(deep));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "invalid args for command `log_bridge_event`: the JSON nests deeper than 256 levels");
}

TEST(Bridge, ARefusalIsLoggedWithThePagesOriginAndPathOnly) {
  testkit::ShellFixture f;
  const auto file = f.home.home() / "refusals.log";
  ASSERT_TRUE(core::open_log_file(file));
  // The query and the fragment each hold the word SECRET, so the single search at the end covers
  // both.
  auto a = f.call("main", std::string(build_options::WEB_TARGET) + "/p/7?code=SIGNIN-SECRET#token=FRAGMENT-SECRET",
                  "kv_get");
  EXPECT_FALSE(a.ok);
  core::flush_log();
  const std::string text = testkit::read_file(file);
  // The line feed straight after /p/7 is part of the search: it shows that the logged address ends
  // with the path.
  EXPECT_NE(
      text.find(std::string("[bridge] refused kv_get from window main on ") + build_options::WEB_TARGET + "/p/7\n"),
      std::string::npos)
      << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

TEST(Bridge, WorkspaceWindowsAreNotShownAndAnswerNull) {
  testkit::ShellFixture f;
  // Standard error is captured anew for each command, so a line written by the first cannot
  // satisfy the check for the second.
  for (const char* cmd : {"trimhall_open_window", "studio_open_window"}) {
    testing::internal::CaptureStderr();
    auto a = f.editor(cmd);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(a.ok) << cmd;
    EXPECT_EQ(a.value, nullptr);
    const std::string line = std::string(cmd).starts_with("trimhall") ? "trimhall: not shown in this build"
                                                                      : "studio: not shown in this build";
    EXPECT_NE(err.find("[marlow_desktop_lib][INFO] " + line), std::string::npos) << err;
  }
  // Both commands answered ok, yet main is still the sole window: success here means the call was
  // accepted, not that a window opened.
  EXPECT_EQ(f.shell.window_labels(), std::vector<std::string>{"main"});
}

TEST(Bridge, SurfaceTitleFollowsTheCallingWindow) {
  testkit::ShellFixture f;
  // Outer spaces are trimmed and each inner run of spaces, tabs and line feeds becomes one space,
  // so the title stays on one line.
  auto a = f.editor("surface_title_set", {{"project", "  Pilot \t episode\n two "}});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(f.shell.window("main")->title, "Marlow · Editor · Pilot episode two");
  // A null project drops the last part of the title together with its separator, and clears the
  // name set by the call before.
  EXPECT_TRUE(f.editor("surface_title_set", {{"project", nullptr}}).ok);
  EXPECT_EQ(f.shell.window("main")->title, "Marlow · Editor");
  // The surface name in the title comes from the label of the calling window, not from an
  // argument.
  EXPECT_TRUE(f.local("studio", "surface_title_set", {{"project", "Mix"}}).ok);
  EXPECT_EQ(f.shell.window("studio")->title, "Marlow · Studio · Mix");
  // A wrong type is answered with the key, the command and the value received, so the page can
  // tell which argument failed.
  EXPECT_EQ(f.editor("surface_title_set", {{"project", 5}}).value,
            "invalid args `project` for command `surface_title_set`: invalid type: integer `5`, expected a string");
}

TEST(Bridge, SurfaceTitleRefusesWindowsThatAreNoProductSurface) {
  testkit::ShellFixture f;
  f.shell.open_window({.label = "diagnostics", .url = testkit::LOCAL_PAGE, .title = "Diagnostics"});
  // The grants never let "diagnostics" reach the command; the command's own check says why
  // when it is asked directly.
  dispatcher::Call call{"surface_title_set", {{"project", "x"}}, {"diagnostics", testkit::LOCAL_PAGE}, {}};
  // The reply callback writes to this local by reference, so it has to outlive the call. It is
  // checked right after dispatch returns, which means this command must answer before returning,
  // not later.
  std::optional<platform::PageAnswer> got;
  call.reply = dispatcher::Reply("surface_title_set", [&](platform::PageAnswer a) { got = std::move(a); });
  // True means the dispatcher took the command, not that the command succeeded: the answer checked
  // below is a refusal.
  ASSERT_TRUE(f.app.dispatcher().dispatch(call));
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->ok);
  EXPECT_EQ(got->value, "window diagnostics is not a product surface");
  EXPECT_EQ(f.shell.window("diagnostics")->title, "Diagnostics");
}

TEST(PageApi, AppVersionAndName) {
  testkit::ShellFixture f;
  // The version is a literal, so this test has to change along with the version the program
  // reports.
  EXPECT_EQ(f.editor("plugin:app|version").value, "0.4.14");
  EXPECT_EQ(f.editor("plugin:app|name").value, "Marlow");
}

TEST(PageApi, ListenUnlistenAndEmit) {
  testkit::ShellFixture f;
  auto id = f.editor("plugin:event|listen", {{"event", "native-progress"}});
  ASSERT_TRUE(id.ok);
  // This is a snapshot taken by value; the counts after each unlisten ask the page API again. The
  // size is asserted before begin() is read, since an empty map has no first entry.
  auto listeners = f.app.page_api().listeners();
  ASSERT_EQ(listeners.size(), 1u);
  EXPECT_EQ(listeners.begin()->second.window_label, "main");
  EXPECT_EQ(listeners.begin()->second.event, "native-progress");
  EXPECT_EQ(f.editor("plugin:event|listen", {{"event", "bad event!"}}).value, "invalid event name \"bad event!\"");
  // Another window cannot remove it.
  EXPECT_TRUE(f.local("studio", "plugin:event|unlisten", {{"event", "native-progress"}, {"eventId", id.value}}).ok);
  // The unlisten from studio was answered ok although it removed nothing, so the count, not the
  // answer, shows who owns the listener. The same id sent from main then removes it.
  EXPECT_EQ(f.app.page_api().listeners().size(), 1u);
  EXPECT_TRUE(f.editor("plugin:event|unlisten", {{"event", "native-progress"}, {"eventId", id.value}}).ok);
  EXPECT_TRUE(f.app.page_api().listeners().empty());

  EXPECT_TRUE(f.editor("plugin:event|emit", {{"event", "page-ready"}, {"payload", {{"n", 1}}}}).ok);
  f.shell.open_window({.label = "studio", .url = testkit::LOCAL_PAGE});
  EXPECT_TRUE(f.editor("plugin:event|emit_to", {{"target", "studio"}, {"event", "hello"}}).ok);
  // The two kinds of emit differ in their target: emit leaves it empty, while emit_to names a
  // window. A payload that was not sent arrives as null.
  auto sent = f.shell.emitted();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "");
  EXPECT_EQ(sent[0].payload, core::Json({{"n", 1}}));
  EXPECT_EQ(sent[1].target, "studio");
  EXPECT_EQ(sent[1].payload, nullptr);
}

TEST(PageApi, WindowOperationsActOnTheCallingWindowOnly) {
  testkit::ShellFixture f;
  EXPECT_TRUE(f.editor("plugin:window|start_dragging").ok);
  // A label is accepted when it names the calling window; leaving it out, as the other calls do,
  // means the same window.
  EXPECT_TRUE(f.editor("plugin:window|minimize", {{"label", "main"}}).ok);
  EXPECT_TRUE(f.editor("plugin:window|internal_toggle_maximize").ok);
  EXPECT_TRUE(f.local("main", "plugin:window|maximize").ok);
  EXPECT_TRUE(f.local("main", "plugin:window|unminimize").ok);
  // The whole list is compared, so the order of the calls counts and an additional action would
  // fail. The title and focus calls come after this check.
  EXPECT_EQ(
      f.shell.window("main")->actions,
      (std::vector<WindowAction>{WindowAction::StartDragging, WindowAction::Minimize, WindowAction::ToggleMaximize,
                                 WindowAction::Maximize, WindowAction::Unminimize}));
  EXPECT_TRUE(f.local("main", "plugin:window|set_title", {{"title", "Hello"}}).ok);
  EXPECT_EQ(f.shell.window("main")->title, "Hello");
  EXPECT_TRUE(f.local("main", "plugin:window|set_focus").ok);

  // The studio window really exists here, so the refusal is about whose window it is and not about
  // a missing one.
  f.shell.open_window({.label = "studio", .url = testkit::LOCAL_PAGE});
  auto other = f.local("main", "plugin:window|close", {{"label", "studio"}});
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.value, "window studio: a page acts on its own window only");
  EXPECT_TRUE(f.shell.has_window("studio"));
  // The same command without a label closes the caller's own window, which shows that close itself
  // is granted.
  EXPECT_TRUE(f.local("studio", "plugin:window|close").ok);
  EXPECT_FALSE(f.shell.has_window("studio"));
}

// Back to the Editor: a workspace window's own local page may bring the main window forward
// (unminimize, focus) and nothing more; any other window, page or action on "main" is refused.
TEST(PageApi, WorkspacePagesBringTheEditorForwardAndNothingMore) {
  testkit::ShellFixture f;
  // The rows below read window("main") through a pointer, so the test stops here if this call
  // fails.
  ASSERT_TRUE(f.editor("plugin:app|name").ok);  // the main window stands
  struct Row {
    std::string window, url, command;
    bool ok;
  };
  const std::string remote = "https://elsewhere.example/x";
  // The refused rows each depart from an allowed one: another action, a window that is no
  // workspace, or a remote page in a workspace window. The label alone is therefore not enough;
  // the page has to be local as well.
  const Row rows[] = {
      {"trimhall", testkit::LOCAL_PAGE, "plugin:window|unminimize", true},
      {"trimhall", testkit::LOCAL_PAGE, "plugin:window|set_focus", true},
      {"studio", testkit::LOCAL_PAGE, "plugin:window|set_focus", true},
      {"trimhall", testkit::LOCAL_PAGE, "plugin:window|minimize", false},
      {"trimhall", testkit::LOCAL_PAGE, "plugin:window|close", false},
      {"trimhall", testkit::LOCAL_PAGE, "plugin:window|set_title", false},
      {"trimhall", testkit::LOCAL_PAGE, "plugin:window|maximize", false},
      {"diagnostics", testkit::LOCAL_PAGE, "plugin:window|set_focus", false},
      {"help", testkit::LOCAL_PAGE, "plugin:window|unminimize", false},
      {"trimhall", remote, "plugin:window|set_focus", false},
  };
  for (const auto& r : rows) {
    core::Json args{{"label", "main"}};
    // The title is supplied so that the refusal comes from the rule about windows and not from a
    // missing argument.
    if (r.command.ends_with("set_title")) args["title"] = "x";
    // The allowed rows add actions too, so the count is taken afresh before each call instead of
    // being compared with zero.
    const auto before = f.shell.window("main")->actions.size();
    auto a = f.call(r.window, r.url, r.command, args);
    EXPECT_EQ(a.ok, r.ok) << r.window << " " << r.url << " " << r.command << ": " << a.value;
    if (!r.ok) {
      EXPECT_EQ(f.shell.window("main")->actions.size(), before) << r.command;
    }
  }
  // The first row's Unminimize is still the last entry after two allowed set_focus calls, so
  // focusing adds nothing to this list. A close would show as a missing window, hence the check
  // that main still stands.
  EXPECT_EQ(f.shell.window("main")->actions.back(), WindowAction::Unminimize);
  EXPECT_TRUE(f.shell.has_window("main"));
}
