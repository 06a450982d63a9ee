// The application menu on the headless shell: the bar's items and accelerators (checked against
// the shortcut list the help window prints), the routing of every item, the editor command with
// its fallback, the panel windows and the reload guard.
#include "shell/menu.hpp"

#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "account/update_channel.hpp"
#include "core/json.hpp"
#include "platform/headless/headless_shell.hpp"
#include "shell/bridge_log.hpp"
#include "shell/editor_state.hpp"
#include "shell/offline.hpp"
#include "shell/quit_flush.hpp"
#include "support/testkit.hpp"

namespace marlow {
namespace {

// Dereferences the parse result unchecked, so the text must be valid JSON. The callers here pass
// raw string literals.
core::Json json(const char* text) { return *core::parse_json(text); }

// The pointer returned points into the caller's vector, so bar must outlive it and must not be a
// temporary. The first matching label wins, and null means no match, which is why the callers
// assert before they dereference.
const platform::MenuItem* find_sub(const std::vector<platform::MenuItem>& bar, const std::string& label) {
  for (const auto& m : bar)
    if (m.label == label) return &m;
  return nullptr;
}

// Keeps the menu's order, so comparing the result with a literal vector checks the sequence as
// well as the set of ids.
std::vector<std::string> ids_of(const platform::MenuItem& sub) {
  std::vector<std::string> out;
  for (const auto& i : sub.submenu) out.push_back(i.id);
  return out;
}

// Every item with an accelerator, by id.
std::map<std::string, std::string> accelerators(const std::vector<platform::MenuItem>& bar) {
  // Keyed by id, so an item that sits in two menus, as open-licenses does in Tools and Help, can
  // take only one entry. The size is therefore a count of distinct ids, not of menu rows.
  std::map<std::string, std::string> out;
  for (const auto& sub : bar)
    for (const auto& i : sub.submenu)
      if (!i.accelerator.empty()) out[i.id] = i.accelerator;
  return out;
}

struct MenuFixture : ::testing::Test {
  testkit::ScopedHome home;
  platform::HeadlessShell shell;
  void SetUp() override {
    // The editor and quit flags are namespace-level state that outlives a test, unlike the shell,
    // which is new for each one. Without this reset a busy note or a handshake from an earlier
    // test would change the routing in the next.
    editor_state::reset();
    editor_state::PROMPTING = false;
    quit_flush::QUITTING = false;
    quit_flush::CLOSING = false;
    platform::WindowSpec main;
    main.label = "main";
    main.url = "https://editor.example/";
    shell.open_window(main);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // shell without its menu.
    ASSERT_TRUE(menu::install(shell, build_id::BuildId{"1.2.3", "abc1234", false, "production", "x86_64-linux"}));
  }
  void TearDown() override {
    editor_state::reset();
    quit_flush::QUITTING = false;
  }
  // The pump after the press lets work queued on the main loop run, so the caller can check the
  // effect straight away.
  void press(const std::string& id) {
    shell.press_menu(id);
    shell.pump();
  }
};

TEST(MenuBar, HoldsTheApplicationMenuToolsAndHelpInOrder) {
  for (bool simulator : {false, true}) {
    const auto bar = menu::menu_bar(simulator);
    ASSERT_EQ(bar.size(), 3u);
    EXPECT_EQ(bar[0].label, "Marlow");
    EXPECT_EQ(bar[0].submenu.front().id, menu::ABOUT);
    EXPECT_EQ(bar[0].submenu.back().id, menu::QUIT);
    EXPECT_EQ(bar[0].submenu.back().label, "Quit Marlow");
    const auto* tools = find_sub(bar, "Tools");
    ASSERT_NE(tools, nullptr);
    std::vector<std::string> want = {"focus-main", "reload-window", "open-help", "open-diagnostics", "open-licenses"};
    // The simulator item belongs at index 2, between reload-window and open-help. With the flag
    // off, the exact comparison below fails if the item is there at all.
    if (simulator) want.insert(want.begin() + 2, "simulate-network-drop");
    EXPECT_EQ(ids_of(*tools), want) << "simulator " << simulator;
    const auto* help = find_sub(bar, "Help");
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(ids_of(*help), (std::vector<std::string>{"check-updates", "open-licenses"}));
    EXPECT_EQ(help->submenu[0].label, "Check for Updates…");
  }
}

TEST(MenuBar, AcceleratorsUseControlWhereAMacUsesCommand) {
  // The last four rows fix the failure result: an empty input, an unknown modifier, a missing key
  // and an unsupported key each give the empty string, not a partial accelerator.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"CmdOrCtrl+Q", "<Primary>q"},
      {"CmdOrCtrl+Shift+E", "<Primary><Shift>e"},
      {"CmdOrCtrl+R", "<Primary>r"},
      {"CmdOrCtrl+/", "<Primary>slash"},
      {"CmdOrCtrl+Alt+S", "<Primary><Alt>s"},
      {"", ""},
      {"Hyper+Q", ""},
      {"CmdOrCtrl+", ""},
      {"CmdOrCtrl+F13", ""},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(menu::gtk_accelerator(in), want) << in;
}

// The help window's list and the menu cannot disagree: every list row the menu owns is an item
// of this bar with that accelerator, and every accelerator of the bar is on the list.
TEST(MenuBar, AgreesWithTheShortcutList) {
  const std::string module = std::string(MARLOW_SOURCE_DIR) + "/ui/shortcuts.js";
  // With -e there is no script file in the argument vector, so the module path arrives as
  // process.argv[1], not argv[2].
  auto out = testkit::run({"node", "-e",
                           "const s = require(process.argv[1]);"
                           "console.log(JSON.stringify(s.menuRows().map(r => [r.menu, r.accel])));",
                           module});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  const auto rows = *core::parse_json(out.out);
  // Built with the simulator on, so that an accelerator on that item is compared too.
  const auto bar = accelerators(menu::menu_bar(true));
  std::size_t listed = 0;
  for (const auto& row : rows) {
    const std::string id = row[0].get<std::string>();
    auto it = bar.find(id);
    if (it == bar.end()) continue;  // a window this build does not show
    ++listed;
    EXPECT_EQ(it->second, menu::gtk_accelerator(row[1].get<std::string>())) << id;
  }
  // The loop checks from list to bar, and this count covers the other direction. If the bar had
  // five accelerators and the list named four of them, listed would be 4 and the test would fail.
  // It relies on the list naming each id once.
  EXPECT_EQ(listed, bar.size());
}

TEST_F(MenuFixture, KeyboardShortcutsGoToTheEditorOnlyWhenItHasFocusAndTookCommands) {
  struct Row {
    std::string what;
    std::optional<std::string> focus;  // nothing: another program is in front
    bool bound;
    bool to_page;
  };
  const std::vector<Row> rows = {
      {"editor focused, commands bound", "main", true, true},
      {"editor focused, commands not bound", "main", false, false},
      {"a panel focused", "diagnostics", true, false},
      {"nothing focused", std::nullopt, true, false},
  };
  for (const auto& r : rows) {
    // The rows share one shell, and the first one ends with the help window open and a handshake
    // recorded. Both must go before the next row, or has_window("help") would report the old
    // window.
    editor_state::reset();
    shell.close_window("help");
    shell.close_window("diagnostics");
    if (r.bound) editor_state::note_handshake("main", json(R"({"bound":["commands"]})"));
    if (r.focus == std::optional<std::string>("diagnostics")) menu::open_panel_window(shell, menu::DIAGNOSTICS);
    if (r.focus == std::optional<std::string>("main")) shell.focus_window("main");
    if (!r.focus) shell.blur_all();
    // Scripts evaluated in the main window add up over the rows, so each row compares the growth
    // from here and not the total.
    const auto before = shell.window("main")->evaluated.size();
    press(menu::OPEN_HELP);
    const auto main = *shell.window("main");
    EXPECT_EQ(main.evaluated.size() - before, r.to_page ? 1u : 0u) << r.what;
    EXPECT_EQ(shell.has_window("help"), !r.to_page) << r.what;
    if (r.to_page) {
      EXPECT_EQ(main.evaluated.back(), *menu::editor_command_script("show-shortcuts"));
      // The page said it did not take it: the native fallback is the one that runs.
      bridge_log::log_bridge_event(shell, {"main", "https://editor.example/"}, "desktop-handshake-command",
                                   json(R"({"name":"show-shortcuts","delivered":0})"));
      // Runs whatever the reported event queued before looking for the window.
      shell.pump();
      EXPECT_TRUE(shell.has_window("help")) << r.what;
    }
  }
  // A name with no script gives an empty optional, which is why the expected script above can be
  // dereferenced only for a known command.
  EXPECT_FALSE(menu::editor_command_script("anything-else"));
}

TEST_F(MenuFixture, PanelWindowsOpenOnceOnTheirLocalPageAndComeBackToTheFront) {
  press(menu::OPEN_DIAGNOSTICS);
  auto d = shell.window("diagnostics");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->spec.url, "marlow://localhost/diagnostics.html");
  EXPECT_EQ(d->spec.title, "Marlow · Diagnostics");
  EXPECT_EQ(std::make_pair(d->spec.width, d->spec.height), std::make_pair(760, 780));
  EXPECT_EQ(std::make_pair(d->spec.min_width, d->spec.min_height), std::make_pair(520, 460));
  // Sets up both states the second press has to undo: the panel is minimized, and another window
  // has the focus.
  shell.window_action("diagnostics", platform::WindowAction::Minimize);
  shell.focus_window("main");
  press(menu::OPEN_DIAGNOSTICS);
  // Looked up again, so the check does not depend on whether the earlier d follows later changes.
  d = shell.window("diagnostics");
  EXPECT_FALSE(d->minimized);
  EXPECT_EQ(shell.focused_window(), "diagnostics");
  // A single diagnostics label shows that the second press reused the window. The expected order
  // is not the order of opening, since main was opened first.
  EXPECT_EQ(shell.window_labels(), (std::vector<std::string>{"diagnostics", "main"}));

  menu::open_help(shell);
  auto h = shell.window("help");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->spec.url, "marlow://localhost/help.html");
  EXPECT_EQ(h->spec.title, "Marlow · Keyboard Shortcuts");
  EXPECT_EQ(std::make_pair(h->spec.width, h->spec.height), std::make_pair(720, 820));
}

TEST_F(MenuFixture, ReloadAsksFirstOnlyForTheEditorWithWorkRunning) {
  // Answers for the host, so the result does not depend on the network. The override is shared by
  // the whole process and has to be cleared at the end of the test.
  offline::set_probe_for_tests([](const std::string&) { return true; });
  editor_state::note_busy("main", json(R"({"busy":true,"uploads":1})"));
  menu::open_panel_window(shell, menu::DIAGNOSTICS);
  // Reload acts on the focused window, here the panel just opened. It reloads without an alert
  // although main is busy, because the guard looks at the window being reloaded.
  press(menu::RELOAD);
  EXPECT_TRUE(shell.alerts().empty());
  EXPECT_EQ(shell.window("diagnostics")->reloads, 1);

  shell.focus_window("main");
  // The answer is the index of a button and has to be set before the press that raises the alert.
  // Index 0 declines, while index 1 is the button that would go ahead.
  shell.script_alert_answer(0);  // Keep Working
  press(menu::RELOAD);
  ASSERT_EQ(shell.alerts().size(), 1u);
  EXPECT_EQ(shell.alerts()[0].buttons.at(1), "Reload Anyway");
  EXPECT_EQ(shell.window("main")->reloads, 0);
  offline::set_probe_for_tests(nullptr);
}

TEST_F(MenuFixture, QuitPassesTheLeaveGuard) {
  editor_state::note_busy("main", json(R"({"busy":true,"exports":1})"));
  shell.script_alert_answer(0);  // Keep Working
  press(menu::QUIT);
  ASSERT_EQ(shell.alerts().size(), 1u);
  EXPECT_EQ(shell.alerts()[0].buttons.at(1), "Quit Anyway");
  // Declining has to leave both the program and its window in place; checking only one would miss
  // a quit that closes the window first.
  EXPECT_FALSE(shell.quit_requested());
  EXPECT_TRUE(shell.has_window("main"));
}

TEST_F(MenuFixture, AboutUpdatesSimulatorAndUnknownItems) {
  press(menu::ABOUT);
  ASSERT_EQ(shell.abouts().size(), 1u);
  EXPECT_EQ(shell.abouts()[0].name, "Marlow");
  EXPECT_FALSE(shell.abouts()[0].version.empty());
  EXPECT_NE(shell.abouts()[0].comments.find("Build "), std::string::npos);

  // The check runs off the main loop; this build has no update channel configured, so the
  // menu's check says updates are off.
  press(menu::CHECK_UPDATES);
  // Polls for at most 2400 × 25 ms, about 60 seconds. The pump has to be inside the loop, because
  // the alert reaches the shell through the main loop.
  for (int i = 0; i < 2400 && shell.alerts().empty(); ++i) {
    shell.pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(shell.alerts().size(), 1u);
  EXPECT_EQ(shell.alerts()[0].title, "Updates are off in this build.");
  // The alert can appear before the check has cleared its busy flag, so this waits for the flag as
  // well, with the same bound, before the test moves on.
  for (int i = 0; i < 2400 && update_channel::BUSY.load(); ++i) {
    shell.pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }

  // A second window is opened so that the loop below can show the simulator script reaching each
  // open window, not just the focused one.
  menu::open_help(shell);
  press(menu::SIMULATE_DROP);
  for (const char* label : {"main", "help"}) {
    const auto evaluated = shell.window(label)->evaluated;
    ASSERT_FALSE(evaluated.empty()) << label;
    EXPECT_NE(evaluated.back().find("simulate('toggle')"), std::string::npos);
  }
  const auto windows = shell.window_labels();
  // An id nobody handles must change nothing: the windows stay as they were, and the one alert is
  // still that of the update check.
  press("no-such-item");
  EXPECT_EQ(shell.window_labels(), windows);
  EXPECT_EQ(shell.alerts().size(), 1u);
}

}  // namespace
}  // namespace marlow
