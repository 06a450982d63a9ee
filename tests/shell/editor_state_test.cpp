// The busy state and the leave guards: reports read as the page sends them (hostile values
// included), the alert's words as tables, and the guards on the headless shell, whose alerts
// answer what the test scripts.
#include <gtest/gtest.h>

#include <thread>

#include "core/log.hpp"
#include "platform/headless/headless_shell.hpp"
#include "platform/desktop/desktop.hpp"
#include "runtime/export_tracker.hpp"
#include "shell/downloads.hpp"
#include "shell/editor_state.hpp"
#include "shell/lib.hpp"
#include "shell/quit_flush.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace std::chrono_literals;
using editor_state::Leave;
using editor_state::Snapshot;

namespace {

// Dereferences the parse result without checking it, so each literal passed in must be well-formed
// JSON. Wrong types and missing fields are fine, as those are what the tests feed in.
core::Json json(const char* text) { return *core::parse_json(text); }

// The state under test lives in process-wide globals, so a test that changes it declares a Clean
// first. Being first, it is destroyed last, after the shell and any handler. The download count is
// not among the things cleared here: reset() leaves it alone, so a test that starts a download has
// to end it.
struct Clean {
  // Must stay above log, whose initializer asks this member for its directory; members are
  // initialized in the order they are declared.
  testkit::ScopedHome home;
  std::filesystem::path log = home.home() / "marlow.log";
  Clean() {
    editor_state::reset();
    // The prompt flag and the flush flags are set one by one beside reset(). A flag left true by
    // an earlier test would change how the next guard behaves, for example by making it ignore the
    // quit as a second prompt.
    editor_state::PROMPTING = false;
    quit_flush::ARMED = false;
    quit_flush::QUITTING = false;
    quit_flush::CLOSING = false;
    (void)core::open_log_file(log);
  }
  ~Clean() {
    editor_state::reset();
    quit_flush::QUITTING = false;
  }
  std::string log_text() {
    // Flushes before reading, so that lines still held by the logger are in the file when a test
    // searches it.
    core::flush_log();
    return testkit::read_file(log);
  }
};

}  // namespace

TEST(EditorStateReports, CountsAreNonNegativeIntegersClampedTo10000) {
  // Large whole numbers clamp and everything else reads as 0. 4294967296 is 2^32, which would
  // become 0 if it were cut to 32 bits before the clamp, and 18446744073709551615 is 2^64-1, which
  // would look like -1 as a signed value. 1e300 is huge but not an integer, so it gives 0 and not
  // 10000. The last row has an array at the root, where there is no field to look up.
  const std::pair<const char*, std::uint32_t> cases[] = {
      {R"({"n":3})", 3},
      {R"({"n":250000})", 10000},
      {R"({"n":4294967296})", 10000},
      {R"({"n":18446744073709551615})", 10000},
      {R"({"n":-1})", 0},
      {R"({"n":2.5})", 0},
      {R"({"n":1e300})", 0},
      {R"({"n":"5"})", 0},
      {R"({"n":true})", 0},
      {R"({"n":null})", 0},
      {R"({"n":[1]})", 0},
      {R"({})", 0},
      {R"([1,2])", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(editor_state::read_count(json(text), "n"), want) << text;
}

TEST(EditorStateReports, OnlyTheMainWindowsBusyReportsCount) {
  Clean clean;
  // The same kind of report that counts from "main" below is sent under another label first, while
  // the count is still 0, so any leak would show as 4.
  editor_state::note_busy("diagnostics", json(R"({"busy":true,"uploads":4})"));
  EXPECT_EQ(editor_state::UPLOADS.load(), 0u);
  editor_state::note_busy("main", json(R"({"busy":true,"uploads":4,"exports":2,"canvas":1,"live":1,"live_rate":30})"));
  EXPECT_TRUE(editor_state::BUSY.load());
  EXPECT_EQ(editor_state::UPLOADS.load(), 4u);
  EXPECT_EQ(editor_state::LIVE_RATE.load(), 30u);
  // The report is dropped as a whole: its valid uploads value of 9 is not taken either, and the
  // earlier 4 stays.
  editor_state::note_busy("main", json(R"({"busy":"yes","uploads":9})"));
  EXPECT_EQ(editor_state::UPLOADS.load(), 4u) << "a busy that is not a boolean changes nothing";
  editor_state::note_busy("main", json(R"({"busy":false,"uploads":9,"exports":9})"));
  EXPECT_FALSE(editor_state::BUSY.load());
  // The counts are unsigned and at most 10000, so the sum cannot wrap, and a sum of 0 means each
  // of the three is 0.
  EXPECT_EQ(editor_state::UPLOADS.load() + editor_state::EXPORTS.load() + editor_state::LIVE_RATE.load(), 0u)
      << "busy false zeroes every count whatever the data says";
}

TEST(EditorStateReports, HandshakeCouplingsAndTheReset) {
  Clean clean;
  // The 3 in the list is not a string. It is passed over without spoiling the two names beside it.
  editor_state::note_handshake("main", json(R"({"bound":["commands","markers",3]})"));
  EXPECT_TRUE(editor_state::COMMANDS_BOUND.load());
  EXPECT_TRUE(editor_state::MARKERS_BOUND.load());
  // An empty list from the main window would unbind everything, so this is the report that would
  // do damage if the label were not checked.
  editor_state::note_handshake("studio", json(R"({"bound":[]})"));
  EXPECT_TRUE(editor_state::COMMANDS_BOUND.load()) << "another window's handshake changes nothing";
  // Unlike a malformed busy report, a malformed "bound" does change state: a bare string counts as
  // an empty list, and both couplings drop, even though the string spells a known name.
  editor_state::note_handshake("main", json(R"({"bound":"commands"})"));
  EXPECT_FALSE(editor_state::COMMANDS_BOUND.load());
  EXPECT_FALSE(editor_state::MARKERS_BOUND.load());
  // Sets a coupling, a count and the busy flag again, so that reset() has something to clear and
  // the checks after it cannot pass on leftovers that were already zero.
  editor_state::note_handshake("main", json(R"({"bound":["commands"]})"));
  editor_state::note_busy("main", json(R"({"busy":true,"live":2})"));
  editor_state::reset();
  EXPECT_FALSE(editor_state::COMMANDS_BOUND.load());
  EXPECT_EQ(editor_state::LIVE.load(), 0u);
  EXPECT_FALSE(editor_state::BUSY.load());
}

TEST(EditorStateReports, AHandedOverCommandFallsBackOnlyWhenThePageDidNotTakeItInTime) {
  using namespace std::chrono_literals;
  // A made-up clock reading. Both set_pending and note_command take the time as an argument, so
  // the deadline is tested to the millisecond without sleeping.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
  struct Row {
    const char* what;
    const char* data;
    // How long after set_pending the page's answer arrives. The limit is exclusive: at 1999 ms an
    // undelivered command still falls back, at 2000 ms it no longer does.
    std::chrono::milliseconds after;
    std::optional<std::string> fallback;
    // Whether the first answer left the command waiting. An answer that names the command and has
    // a valid count uses it up, even when it comes too late; one with another name, no name, or a
    // "delivered" that is a boolean or negative is no answer and leaves it waiting.
    bool still_pending;
  };
  const Row rows[] = {
      {"not delivered, in time", R"({"name":"show-shortcuts","delivered":0})", 1999ms, "show-shortcuts", false},
      {"not delivered, too late", R"({"name":"show-shortcuts","delivered":0})", 2000ms, std::nullopt, false},
      {"delivered", R"({"name":"show-shortcuts","delivered":1})", 10ms, std::nullopt, false},
      {"another name", R"({"name":"save","delivered":0})", 10ms, std::nullopt, true},
      {"delivered as a boolean", R"({"name":"show-shortcuts","delivered":false})", 10ms, std::nullopt, true},
      {"delivered negative", R"({"name":"show-shortcuts","delivered":-1})", 10ms, std::nullopt, true},
      {"no name", R"({"delivered":0})", 10ms, std::nullopt, true},
  };
  for (const auto& r : rows) {
    // Sets the command again for each row, since the two answers below use it up.
    editor_state::set_pending("show-shortcuts", t0);
    EXPECT_EQ(editor_state::note_command("main", json(r.data), t0 + r.after), r.fallback) << r.what;
    // Whether the pending command is still there: a second, timely answer falls back only then.
    auto again = editor_state::note_command("main", json(R"({"name":"show-shortcuts","delivered":0})"), t0);
    // The second answer is stamped t0, inside the limit, so a missing fallback here can only mean
    // that the first answer had already taken the command.
    EXPECT_EQ(again.has_value(), r.still_pending) << r.what;
  }
  editor_state::set_pending("show-shortcuts", t0);
  // The answer is well-formed and in time, but it comes from a window other than "main", so there
  // is no fallback.
  EXPECT_FALSE(editor_state::note_command("help", json(R"({"name":"show-shortcuts","delivered":0})"), t0));
  editor_state::clear_pending("other");
  // Clearing goes by name. After this call, even a timely answer from the main window finds
  // nothing to fall back on.
  editor_state::clear_pending("show-shortcuts");
  EXPECT_FALSE(editor_state::note_command("main", json(R"({"name":"show-shortcuts","delivered":0})"), t0));
}

TEST(EditorStateAlert, TitlesAndTextsForEachLeave) {
  // One leave and the alert it should raise. An empty title means that no alert is expected, and
  // the text and button of such a row are not compared.
  struct Row {
    const char* what;
    Leave kind;
    Snapshot s;
    std::optional<std::string> title;
    std::string text;
    std::string leave_button;
  };
  // One kind of work gets its own title; two or more share "Marlow is still working", with one
  // line of text per kind. With 3 page exports and 2 native ones the text says 3, not 5, so the
  // two counts are not added. A reload asks for less than a quit: native exports, downloads and
  // Live alone raise nothing, while a busy page with nothing counted still asks.
  const Row rows[] = {
      {"quiet", Leave::Quit, {}, std::nullopt, "", ""},
      {"one upload",
       Leave::Quit,
       {.uploads = 1},
       "An upload is still running",
       "If you quit now:\n1 upload stops and has to start again.",
       "Quit Anyway"},
      {"three uploads",
       Leave::Close,
       {.uploads = 3},
       "Uploads are still running",
       "If you close now:\n3 uploads stop and have to start again.",
       "Close Anyway"},
      {"only a native export, quit",
       Leave::Quit,
       {.native_exports = 1},
       "An export on this computer is still running",
       "If you quit now:\nThe export on this computer stops. Nothing is saved.",
       "Quit Anyway"},
      {"only a native export, close",
       Leave::Close,
       {.native_exports = 1},
       "An export on this computer is still running",
       "If you close now:\nThe export on this computer stops. Nothing is saved.",
       "Close Anyway"},
      {"only a native export, reload", Leave::Reload, {.native_exports = 1}, std::nullopt, "", ""},
      {"page exports beat fewer native ones",
       Leave::Quit,
       {.exports = 3, .native_exports = 2},
       "An export on this computer is still running",
       "If you quit now:\n3 exports on this computer stop. Nothing is saved.",
       "Quit Anyway"},
      {"busy with Live only, reload", Leave::Reload, {.busy = true, .live = 1}, std::nullopt, "", ""},
      {"busy with Live only, quit",
       Leave::Quit,
       {.busy = true, .live = 1},
       "Your Live session is still running",
       "If you quit now:\nLive keeps running on Fenwick until you end it in Live.",
       "Quit Anyway"},
      {"busy with nothing counted",
       Leave::Quit,
       {.busy = true},
       "Marlow is still working",
       "If you quit now:\nThe work in the Editor stops.",
       "Quit Anyway"},
      {"busy with nothing counted, reload",
       Leave::Reload,
       {.busy = true},
       "Marlow is still working",
       "If you reload now:\nThe work in the Editor stops.",
       "Reload Anyway"},
      {"an upload and a Canvas run",
       Leave::Quit,
       {.uploads = 1, .canvas = 2},
       "Marlow is still working",
       "If you quit now:\n1 upload stops and has to start again.\n2 Canvas runs have not been sent yet and will not "
       "be sent.",
       "Quit Anyway"},
      {"one Canvas run",
       Leave::Close,
       {.canvas = 1},
       "Marlow is still sending your Canvas plan",
       "If you close now:\n1 Canvas run has not been sent yet and will not be sent.",
       "Close Anyway"},
      {"one download, quit",
       Leave::Quit,
       {.downloads = 1},
       "A download is still running",
       "If you quit now:\n1 download stops. Nothing of it is saved.",
       "Quit Anyway"},
      {"two downloads, close",
       Leave::Close,
       {.downloads = 2},
       "Downloads are still running",
       "If you close now:\n2 downloads stop. Nothing of them is saved.",
       "Close Anyway"},
      {"a download goes on across a reload", Leave::Reload, {.downloads = 1}, std::nullopt, "", ""},
      {"an upload and a download",
       Leave::Quit,
       {.uploads = 1, .downloads = 1},
       "Marlow is still working",
       "If you quit now:\n1 upload stops and has to start again.\n1 download stops. Nothing of it is saved.",
       "Quit Anyway"},
      {"everything at the ceiling",
       Leave::Quit,
       {.busy = true, .uploads = 10000, .exports = 10000, .canvas = 10000, .live = 10000},
       "Marlow is still working",
       "If you quit now:\n10000 uploads stop and have to start again.\n10000 exports on this computer stop. Nothing is "
       "saved.\n10000 Canvas runs have not been sent yet and will not be sent.\nLive keeps running on Fenwick until "
       "you end it in Live.",
       "Quit Anyway"},
  };
  for (const auto& r : rows) {
    auto alert = editor_state::leave_alert(r.kind, r.s);
    // Has to be an ASSERT: the title is dereferenced below once an alert exists, which is only
    // valid if both are present together.
    ASSERT_EQ(alert.has_value(), r.title.has_value()) << r.what;
    if (!alert) continue;
    EXPECT_EQ(alert->title, *r.title) << r.what;
    EXPECT_EQ(alert->message, r.text) << r.what;
    EXPECT_EQ(alert->keep_button, "Keep Working") << r.what;
    EXPECT_EQ(alert->leave_button, r.leave_button) << r.what;
  }
  // 12 is not 1, so the second, plural template is chosen, and each {n} in it is replaced, not
  // just the first.
  EXPECT_EQ(editor_state::Counts::lines(12, "one", "{n} and {n}"), "12 and 12");
}

TEST(EditorStateGuards, QuitWithAnUploadAsksAndKeepWorkingKeepsTheProgram) {
  Clean clean;
  platform::HeadlessShell shell;
  shell.open_window({.label = "main", .url = "https://editor.example/"});
  editor_state::note_busy("main", json(R"({"busy":true,"uploads":1})"));
  // The number is an index into the alert's buttons: 0 is Keep Working and 1 is the leave button.
  // It is scripted before the guard runs, because the shell answers the alert itself.
  shell.script_alert_answer(0);
  editor_state::guarded_quit(shell);
  // The guard returns before the alert is answered. The answer waits on the main queue, and its
  // effects show only after this pump.
  shell.pump();
  ASSERT_EQ(shell.alerts().size(), 1u);
  EXPECT_EQ(shell.alerts()[0].title, "An upload is still running");
  // rfind with position 0 matches only at the start, so this checks a prefix; the full wording is
  // covered by the table test.
  EXPECT_EQ(shell.alerts()[0].message.rfind("If you quit now:\n1 upload stops", 0), 0u);
  EXPECT_EQ(shell.alerts()[0].buttons, (std::vector<std::string>{"Keep Working", "Quit Anyway"}));
  EXPECT_FALSE(shell.quit_requested());
  // Keep Working must leave this flag down, or the program would count as quitting while the user
  // goes on working.
  EXPECT_FALSE(quit_flush::QUITTING.load());
  // The downloads count is absent from this line because it is 0; the download test below expects
  // it appended when there is one.
  EXPECT_NE(
      clean.log_text().find("[busy-guard] quit while busy (uploads=1, exports=0, canvas=0, live=0): Keep Working"),
      std::string::npos);

  // The page is still busy, so the second quit asks again: an earlier Keep Working is not
  // remembered as an answer.
  shell.script_alert_answer(1);
  editor_state::guarded_quit(shell);
  shell.pump();
  EXPECT_TRUE(shell.quit_requested()) << "Quit Anyway goes on to the (unarmed) flush and quits";
  EXPECT_NE(clean.log_text().find("): Quit Anyway"), std::string::npos);
}

// A download the editor's web view is writing counts from the moment it has a place until it
// ends, whichever way: quitting meanwhile asks first.
TEST(EditorStateGuards, ARunningEditorDownloadAsksBeforeTheQuit) {
  Clean clean;
  platform::HeadlessShell shell;
  shell.open_window({.label = "main", .url = "https://editor.example/"});
  downloads::WebviewDownloads handler(shell);
  // The result is the place the download is written to. It is kept because the end of the download
  // is matched by that path further down.
  auto part = handler.requested({"main", "https://cdn.example/cut.mp4", "cut.mp4"});
  ASSERT_TRUE(part);
  // The download counts as soon as it has a place, before any end is reported and without a busy
  // report from the page.
  EXPECT_FALSE(editor_state::guard_quiet(editor_state::snapshot()));
  editor_state::reset();  // the page loading again does not end the download
  shell.script_alert_answer(0);
  editor_state::guarded_quit(shell);
  shell.pump();
  ASSERT_EQ(shell.alerts().size(), 1u);
  EXPECT_EQ(shell.alerts()[0].title, "A download is still running");
  EXPECT_FALSE(shell.quit_requested());
  EXPECT_NE(clean.log_text().find(
                "[busy-guard] quit while busy (uploads=0, exports=0, canvas=0, live=0, downloads=1): Keep Working"),
            std::string::npos);

  // A failed end counts as an end; an end the handler never placed changes nothing.
  (void)handler.finished({"main", "https://cdn.example/other.mp4", "/elsewhere/.other.part", false, "network"});
  // The end above carried a path that was not handed out by this handler, so the count stays at 1.
  EXPECT_EQ(editor_state::DOWNLOADS.load(), 1u);
  (void)handler.finished({"main", "https://cdn.example/cut.mp4", *part, false, "network"});
  // The same failed outcome with the right path does lower the count. It also leaves the global at
  // 0 for later tests, which reset() would not do.
  EXPECT_EQ(editor_state::DOWNLOADS.load(), 0u);
  shell.pump();
  // Counted after the pump, so anything the failed download queued is already included and only
  // the quit itself could add another alert.
  const auto before = shell.alerts().size();
  editor_state::guarded_quit(shell);
  // No pump is needed here: with nothing running, the quit goes through within the call.
  EXPECT_TRUE(shell.quit_requested());
  EXPECT_EQ(shell.alerts().size(), before) << "nothing running: the quit does not ask";
  platform::desktop::drain();
}

TEST(EditorStateGuards, ASecondGuardWhileTheAlertShowsIsIgnored) {
  Clean clean;
  platform::HeadlessShell shell;
  shell.open_window({.label = "main", .url = "https://editor.example/"});
  editor_state::note_busy("main", json(R"({"busy":true,"live":1})"));
  editor_state::guarded_quit(shell);  // the alert stays up: its answer waits on the main queue
  editor_state::guarded_quit(shell);
  EXPECT_EQ(shell.alerts().size(), 1u);
  // The second call leaves only a log line. It neither stacks an alert nor queues a quit for
  // later.
  EXPECT_NE(clean.log_text().find("[busy-guard] quit while busy: a prompt is already open, ignored"),
            std::string::npos);
  shell.pump();
  // The flag falls once the answer is delivered. If it stayed up, later quits and closes would be
  // ignored as second prompts.
  EXPECT_FALSE(editor_state::PROMPTING.load());
  // No answer was scripted, and the shell's default does not leave, so the program stays.
  EXPECT_FALSE(shell.quit_requested());
}

TEST(EditorStateGuards, CloseAsksOnlyForThePagesWorkAndClosesWhenTheUserAgrees) {
  Clean clean;
  platform::HeadlessShell shell;
  shell.open_window({.label = "main", .url = "https://editor.example/"});
  // The return value tells the caller whether the guard has taken over the close. False means the
  // caller goes on closing; true means it must keep the window for now.
  EXPECT_FALSE(editor_state::guarded_close(shell)) << "quiet: the close goes ahead";

  editor_state::note_busy("main", json(R"({"busy":true,"uploads":2})"));
  shell.script_alert_answer(0);
  EXPECT_TRUE(editor_state::guarded_close(shell));
  shell.pump();
  EXPECT_TRUE(shell.has_window("main")) << "Keep Working";
  shell.script_alert_answer(1);
  // Still true although the user will agree: the answer is not known yet, and the guard destroys
  // the window itself when the answer arrives in the pump.
  EXPECT_TRUE(editor_state::guarded_close(shell));
  shell.pump();
  EXPECT_FALSE(shell.has_window("main")) << "Close Anyway destroys the window";
  EXPECT_EQ(shell.alerts().back().title, "Uploads are still running");
}

// Closing the editor's window ends the program on this desktop, so a native export makes the
// close ask as the quit does; Keep Working keeps the window, Close Anyway closes it.
TEST(EditorStateGuards, ANativeExportAsksOnQuitAndOnClose) {
  Clean clean;
  platform::HeadlessShell shell;
  shell.open_window({.label = "main", .url = "https://editor.example/"});
  // The export counts for as long as this object lives, here to the end of the test. The page
  // reports nothing, so the native count alone raises the alerts below.
  export_tracker::ExportScope running;
  shell.script_alert_answer(0);
  editor_state::guarded_quit(shell);
  shell.pump();
  ASSERT_EQ(shell.alerts().size(), 1u);
  EXPECT_EQ(shell.alerts()[0].title, "An export on this computer is still running");
  EXPECT_FALSE(shell.quit_requested());
  shell.script_alert_answer(0);
  EXPECT_TRUE(editor_state::guarded_close(shell));
  shell.pump();
  ASSERT_EQ(shell.alerts().size(), 2u);
  EXPECT_EQ(shell.alerts()[1].title, "An export on this computer is still running");
  EXPECT_TRUE(shell.has_window("main")) << "Keep Working";
  shell.script_alert_answer(1);
  EXPECT_TRUE(editor_state::guarded_close(shell));
  shell.pump();
  EXPECT_FALSE(shell.has_window("main")) << "Close Anyway";
}

TEST(EditorStateGuards, TheDesktopsQuitRequestPassesTheGuard) {
  Clean clean;
  platform::HeadlessShell shell;
  shell.open_window({.label = "main", .url = "https://editor.example/"});
  // Routes the desktop's request through the guard. The handler holds the shell by reference,
  // which works because the shell itself keeps the handler.
  shell.set_quit_request_handler([&shell] { editor_state::guarded_quit(shell); });
  editor_state::note_busy("main", json(R"({"busy":true,"canvas":1})"));
  shell.script_alert_answer(0);
  shell.request_quit();
  shell.pump();
  EXPECT_EQ(shell.alerts().size(), 1u);
  EXPECT_FALSE(shell.quit_requested());
  // A page that reports it is no longer busy opens the way at once: the next request quits without
  // a pump and without a second alert.
  editor_state::note_busy("main", json(R"({"busy":false})"));
  shell.request_quit();
  EXPECT_TRUE(shell.quit_requested());
  EXPECT_EQ(shell.alerts().size(), 1u);
}

// A signal or the session's end finds nobody to ask: it never shows the busy alert, yet the page
// still gets its flush, and the program ends only once the page has answered. The desktop's quit
// request, on the same busy page, asks first.
TEST(EditorStateGuards, ASignalOrTheSessionsEndNeverAsksButStillLetsThePageSave) {
  Clean clean;
  platform::HeadlessShell shell;
  shell.open_window({.label = "main", .url = "https://editor.example/"});
  // Connects the shell's quit, end and window-close requests to the guards and the flush, so that
  // the test can drive them through the shell as the desktop would.
  lib::install_leave_roads(shell);
  editor_state::note_busy("main", json(R"({"busy":true,"uploads":1})"));
  // Arms the flush for the main page. Unarmed, a quit does not wait for the page, and the wait
  // checked below would not happen.
  ASSERT_TRUE(quit_flush::quit_flush_arm({"main", "https://editor.example/"}, true));

  // Keep Working leaves the program running and the page busy, so the end request below meets the
  // same state that made the quit ask.
  shell.script_alert_answer(0);
  shell.request_quit();
  shell.pump();
  ASSERT_EQ(shell.alerts().size(), 1u) << "the desktop's quit asks";
  EXPECT_FALSE(shell.quit_requested());

  shell.request_end();
  shell.pump();
  EXPECT_EQ(shell.alerts().size(), 1u) << "the end request asked nobody";
  // A copy, not a reference: the string taken from it below stays valid whatever the shell does
  // with its own list.
  const auto evaluated = shell.window("main")->evaluated;
  ASSERT_FALSE(evaluated.empty());
  EXPECT_NE(evaluated.back().find("marlow:will-quit"), std::string::npos) << evaluated.back();
  EXPECT_FALSE(shell.quit_requested()) << "the page has not answered yet";
  const std::string& s = evaluated.back();
  // Answers as the page would, with the id it was sent. "{id:" is 4 characters long, so +4 lands
  // on the first digit, and stoull stops at the first character that is not one: "{id:7}" gives 7.
  quit_flush::quit_flush_done({"main", "https://editor.example/"}, std::stoull(s.substr(s.find("{id:") + 4)));
  // The quit need not follow within the call above, so this polls, for at most 6000 x 10 ms = 60
  // seconds, and stops as soon as it is requested.
  for (int i = 0; i < 6000 && !shell.quit_requested(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(shell.quit_requested());
}

// The Studio window's close button: the window stays until its page has saved, and only the
// Studio window is held (another panel closes at once; the editor page is not asked).
TEST(EditorStateGuards, TheStudioWindowsCloseWaitsForItsPage) {
  Clean clean;
  platform::HeadlessShell shell;
  shell.open_window({.label = "main", .url = "https://editor.example/"});
  shell.open_window({.label = "studio", .url = "marlow://localhost/studio.html"});
  shell.open_window({.label = "diagnostics", .url = "marlow://localhost/diagnostics.html"});
  lib::install_leave_roads(shell);

  ASSERT_TRUE(shell.window_action("diagnostics", platform::WindowAction::Close));
  EXPECT_FALSE(shell.has_window("diagnostics"));
  // The action reports success although the window stays: the close was accepted and is waiting
  // for the page.
  ASSERT_TRUE(shell.window_action("studio", platform::WindowAction::Close));
  ASSERT_TRUE(shell.has_window("studio")) << "closed before its page could save";
  const auto evaluated = shell.window("studio")->evaluated;
  // Exactly one script: the close asks the page to save once, and the id in that script is the one
  // to answer with.
  ASSERT_EQ(evaluated.size(), 1u);
  EXPECT_NE(evaluated.back().find("marlow:will-quit"), std::string::npos) << evaluated.back();
  EXPECT_TRUE(shell.window("main")->evaluated.empty());
  const std::string& s = evaluated.back();
  // The answer carries the Studio window's own label and address along with the id, since the
  // flush being waited for belongs to that window.
  quit_flush::quit_flush_done({"studio", "marlow://localhost/studio.html"}, std::stoull(s.substr(s.find("{id:") + 4)));
  for (int i = 0; i < 6000 && shell.has_window("studio"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(shell.has_window("studio"));
  EXPECT_FALSE(shell.quit_requested()) << "closing the studio does not end the program";
}
