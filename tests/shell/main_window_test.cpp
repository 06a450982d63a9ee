/*
 * Checks the life of the editor window: how it is built, when it may close, and what its end sets
 * off. In these tests the hooks are installed on a shell before the window is built, and events
 * are then fired by hand through a headless shell that records windows and opened links. The rules
 * depend on the window's label: the main window is guarded and resets the editor state, panels
 * such as help do neither, and other windows of the program's own keep it running.
 */
#include <gtest/gtest.h>

#include "platform/headless/headless_shell.hpp"
#include "shell/main_window.hpp"

using namespace marlow;
using platform::HeadlessShell;
using platform::WindowEvent;
using platform::WindowEventKind;

namespace {

// The record leaves overlay_titlebar unset, so what the tests find in the built window comes from
// the last argument of build().
platform::WindowSpec record() {
  return {.label = "main",
          .url = "marlow://localhost/index.html",
          .title = "Marlow · Editor",
          .width = 1440,
          .height = 900,
          .min_width = 1024,
          .min_height = 640,
          .background = "#0a0a0a",
          .theme = "dark"};
}

}  // namespace

TEST(MainWindow, BuiltFromTheRecordWithTheOverlayDecision) {
  HeadlessShell shell;
  ASSERT_TRUE(main_window::build(shell, record(), true));
  auto w = shell.window("main");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->spec.overlay_titlebar);
  EXPECT_EQ(w->url, "marlow://localhost/index.html");
  EXPECT_EQ(w->spec.min_width, 1024);

  HeadlessShell plain;
  ASSERT_TRUE(main_window::build(plain, record(), false));
  EXPECT_FALSE(plain.window("main")->spec.overlay_titlebar);

  // A record under another label is refused, and so is a second window under the main label, which
  // is why the case without the overlay needed a shell of its own.
  auto other = record();
  other.label = "studio";
  EXPECT_FALSE(main_window::build(plain, other, false));
  EXPECT_FALSE(main_window::build(plain, record(), false)) << "a second main window";
}

TEST(MainWindow, CloseGoesThroughTheGuardAndTheEndThroughTheReset) {
  HeadlessShell shell;
  // The hooks capture these by reference, so changing keep later changes the guard's answer
  // without installing again.
  int asked = 0, resets = 0;
  bool keep = true;
  main_window::install(shell, {.close_guard =
                                   [&] {
                                     ++asked;
                                     return keep;
                                   },
                               .reset = [&] { ++resets; }});
  ASSERT_TRUE(main_window::build(shell, record(), false));
  shell.open_window({.label = "help"});
  // A true result means the close was held back, which is what the guard asks for while keep is
  // true. The help window gets false and leaves asked at 1, so its close never reached the guard.
  EXPECT_TRUE(shell.fire_window_event({"main", WindowEventKind::CloseRequested}));
  EXPECT_FALSE(shell.fire_window_event({"help", WindowEventKind::CloseRequested})) << "panels close unasked";
  EXPECT_FALSE(shell.fire_window_event({"help", WindowEventKind::Destroyed}));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(resets, 0) << "closing a panel window reset the editor state";
  // Once the guard lets go, the close request itself resets nothing; the reset belongs to the
  // Destroyed event that follows.
  keep = false;
  EXPECT_FALSE(shell.fire_window_event({"main", WindowEventKind::CloseRequested}));
  shell.fire_window_event({"main", WindowEventKind::Destroyed});
  EXPECT_EQ(resets, 1);

  // With no hooks given, a close request must simply go through instead of calling an empty
  // function.
  HeadlessShell unguarded;
  main_window::install(unguarded, {});
  ASSERT_TRUE(main_window::build(unguarded, record(), false));
  EXPECT_FALSE(unguarded.fire_window_event({"main", WindowEventKind::CloseRequested}));
}

TEST(MainWindow, NewWindowRequestsGoThroughTheLinkGate) {
  HeadlessShell shell;
  main_window::install(shell, {});
  ASSERT_TRUE(main_window::build(shell, record(), false));
  // Of the four requests only the web and mail links reach the opener; the other two are dropped.
  // The last one names a window that was never opened in this test, and its link is still handed
  // on.
  shell.request_new_window("main", "https://example.com/docs?x=1");
  shell.request_new_window("main", "file:///etc/passwd");
  shell.request_new_window("main", "javascript:alert(1)");
  shell.request_new_window("help", "mailto:help@example.com");
  EXPECT_EQ(shell.opened_uris(), (std::vector<std::string>{"https://example.com/docs?x=1", "mailto:help@example.com"}));
  EXPECT_EQ(shell.window_labels(), std::vector<std::string>{"main"}) << "a page opened a window of its own";
}

TEST(MainWindow, ASecondLaunchBringsTheEditorBack) {
  HeadlessShell shell;
  main_window::install(shell, {});
  ASSERT_TRUE(main_window::build(shell, record(), false));
  shell.window_action("main", platform::WindowAction::Minimize);
  ASSERT_TRUE(shell.window("main")->minimized);
  shell.second_launch();
  EXPECT_FALSE(shell.window("main")->minimized);
  // With the editor closed, a second launch must not build a new one, so the list of windows stays
  // empty.
  shell.close_window("main");
  shell.second_launch();  // nothing to bring back; nothing else happens
  EXPECT_TRUE(shell.window_labels().empty());
}

// The shortcuts sheet or the diagnostics outliving the editor would leave a program nobody can
// bring back: the end of the last of the program's own windows ends it, panels or not.
TEST(MainWindow, TheEndOfTheLastOwnWindowEndsTheProgramThoughAPanelStands) {
  HeadlessShell shell;
  int gone = 0;
  main_window::install(shell, {.last_window_gone = [&] { ++gone; }});
  ASSERT_TRUE(main_window::build(shell, record(), false));
  shell.open_window({.label = "help"});
  shell.open_window({.label = "studio"});
  // The window is taken away before its Destroyed event is fired, so it is no longer among those
  // standing when the hook is decided. The pump gives work left for the event loop its turn before
  // the counter is read.
  auto end = [&](const std::string& label) {
    shell.close_window(label);
    shell.fire_window_event({label, WindowEventKind::Destroyed});
    shell.pump();
  };
  end("studio");
  EXPECT_EQ(gone, 0) << "the editor still stands";
  end("main");
  EXPECT_EQ(gone, 1) << "only the shortcuts sheet is left";
  // The count has to stay at 1: help was already the only window left, and its end must not report
  // the program's end again.
  end("help");
  EXPECT_EQ(gone, 1) << "a panel's end is not the program's";

  // The opposite order: the editor goes first while trimhall, a window of the program's own, still
  // stands, so nothing ends yet. When trimhall goes, the count reaches 1 although the diagnostics
  // panel is still open.
  HeadlessShell editor_first;
  int ended = 0;
  main_window::install(editor_first, {.last_window_gone = [&] { ++ended; }});
  ASSERT_TRUE(main_window::build(editor_first, record(), false));
  editor_first.open_window({.label = "trimhall"});
  editor_first.open_window({.label = "diagnostics"});
  editor_first.close_window("main");
  editor_first.fire_window_event({"main", WindowEventKind::Destroyed});
  editor_first.pump();
  EXPECT_EQ(ended, 0) << "a workspace window still stands";
  editor_first.close_window("trimhall");
  editor_first.fire_window_event({"trimhall", WindowEventKind::Destroyed});
  editor_first.pump();
  EXPECT_EQ(ended, 1);
}
