// Files dropped on the main window end to end: the test's own X drag source drops a lavfi clip
// on the real program under Xvfb, the view's drop handler records it, and the editor page, from
// the File objects of its own drop event, claims the file through the page API. The dropped file
// is registered once; a file that was never dropped, a claim before any drop and a second claim
// of the same drop are refused, and the window stays on the editor page.
//
// The test's drag source speaks the X drop protocol itself (see xdnd_drop.hpp), so the drop
// reaches the window the way a file manager's does, with no pointer to steer.
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "e2e/e2e_harness.hpp"
#include "e2e/xdnd_drop.hpp"
#include "media/editor_local.hpp"
#include "media/media_fixtures.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using e2e::Harness;

namespace {

constexpr const char* EDITOR_SCRIPT = R"JS(
const shell = window.__MARLOW_SHELL__;
const claim = (files) => settle(shell.invoke('editor_local_claim_drop', { projectId: 'e2e', files }));
const asClaims = (seen) => seen.map(({ name, size, lastModified }) => ({ name, size, lastModified }));
(async () => {
  if (!shell) { await report('ready', 'no page API'); return; }
  // What the editor does with a drop of files: keeps the engine from opening them, hands the
  // name, size and time of each File of the drop to the program, and shows what it registered.
  let overTypes = null;
  document.addEventListener('dragenter', (e) => e.preventDefault());
  document.addEventListener('dragover', (e) => {
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
    overTypes = Array.from(e.dataTransfer.types);
  });
  document.addEventListener('drop', async (e) => {
    e.preventDefault();
    const files = Array.from(e.dataTransfer.files);
    const seen = files.map((f) => ({ name: f.name, size: f.size, lastModified: f.lastModified, type: f.type }));
    const items = Array.from(e.dataTransfer.items, (i) => [i.kind, i.type, (i.getAsFile() || {}).name || null]);
    const types = Array.from(e.dataTransfer.types);
    // A File of another program's drop is a description: its bytes come from the program.
    let read = 'no file';
    if (files.length) read = await files[0].text().then(() => 'read', () => 'refused');
    const first = await claim([...asClaims(seen), NOT_DROPPED]);
    const again = await claim(asClaims(seen));
    const list = await settle(shell.invoke('editor_local_list', { projectId: 'e2e' }));
    await report('claimed', { seen, items, types, overTypes, read, first, again, list, page: location.href });
  });
  await report('before', await claim([DROPPED]));
  await report('ready', true);
})();
)JS";

// What the page's File object says of a file: its name, size and time in milliseconds.
core::Json claim_of(const std::filesystem::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  const double ms =
      static_cast<double>(st.st_mtim.tv_sec) * 1000.0 + static_cast<double>(st.st_mtim.tv_nsec / 1'000'000);
  return core::Json{
      {"name", file.filename().string()}, {"size", static_cast<std::uint64_t>(st.st_size)}, {"lastModified", ms}};
}

// The only row of a claim's answer, or of one of its rows.
core::Json row(const core::Json& answer, std::size_t i) {
  if (!answer.is_object() || answer.value("ok", false) != true) return answer;
  const auto& files = answer["value"]["files"];
  return i < files.size() ? files[i] : core::Json();
}

}  // namespace

TEST(E2eDrop, AFileDroppedOnTheMainWindowIsClaimedOnceAndNoOtherFileIs) {
  Harness h;
  // A space and a percent sign in the name: the URI list carries them escaped.
  const auto clip = media_test::make_clip(h.home() / "drop me 100%.mp4", 2);
  const auto other = media_test::make_clip(h.home() / "never dropped.mp4", 1);
  const std::string script = "const DROPPED = " + claim_of(clip).dump() +
                             ";\nconst NOT_DROPPED = " + claim_of(other).dump() + ";\n" + e2e::PAGE_HELPERS +
                             EDITOR_SCRIPT;
  h.serve("/editor", {"<!doctype html><html><head><meta charset=\"utf-8\"><style>html,body{margin:0;height:100%}"
                      "</style></head><body><script>" +
                          script + "</script></body></html>",
                      {}});
  h.launch(std::string(e2e::ORIGIN) + "/editor");

  // Before anything is dropped, a claim is refused, whatever it names.
  const core::Json before = h.wait_report("before");
  EXPECT_EQ(row(before, 0)["code"], "not_dropped") << before.dump();
  ASSERT_EQ(h.wait_report("ready"), true);

  const auto g = h.window_geometry();
  ASSERT_TRUE(g) << "the main window is not on the display";
  const auto drop =
      e2e::xdnd_drop(h.display(), g->x + g->width / 2, g->y + g->height / 2, {clip}, std::chrono::seconds(60));
  ASSERT_EQ(drop.error, "");
  EXPECT_TRUE(drop.accepted);
  EXPECT_TRUE(drop.finished);
  EXPECT_GE(drop.data_requests, 1);
  EXPECT_TRUE(h.wait_log("1 file(s) dropped on window main")) << h.log();

  const core::Json claimed = h.wait_report("claimed");
  // The page's drop event holds the file as a browser gives it: a File of its name, size, time
  // and type, "Files" among the types while it was dragged over the page and as it landed.
  const core::Json described = claim_of(clip);
  ASSERT_EQ(claimed["seen"].size(), 1u) << claimed.dump();
  EXPECT_EQ(claimed["seen"][0]["name"], described["name"]) << claimed.dump();
  EXPECT_EQ(claimed["seen"][0]["size"], described["size"]) << claimed.dump();
  EXPECT_EQ(claimed["seen"][0]["lastModified"], described["lastModified"]) << claimed.dump();
  EXPECT_EQ(claimed["seen"][0]["type"], "video/mp4") << claimed.dump();
  EXPECT_EQ(claimed["items"], core::Json::parse(R"([["file", "video/mp4", "drop me 100%.mp4"]])")) << claimed.dump();
  EXPECT_NE(std::find(claimed["types"].begin(), claimed["types"].end(), "Files"), claimed["types"].end());
  ASSERT_TRUE(claimed["overTypes"].is_array()) << claimed.dump();
  EXPECT_NE(std::find(claimed["overTypes"].begin(), claimed["overTypes"].end(), "Files"), claimed["overTypes"].end());
  EXPECT_EQ(claimed["read"], "refused") << claimed.dump();
  // The dropped file is registered; the other one, never dropped, is not.
  const core::Json added = row(claimed["first"], 0);
  EXPECT_EQ(added["ok"], true) << claimed.dump();
  EXPECT_EQ(added["name"], "drop me 100%.mp4");
  EXPECT_TRUE(added["token"].is_string()) << claimed.dump();
  const core::Json refused = row(claimed["first"], 1);
  EXPECT_EQ(refused["ok"], false) << claimed.dump();
  EXPECT_EQ(refused["code"], "not_dropped");
  EXPECT_EQ(refused["name"], "never dropped.mp4");
  // One drop is claimed once.
  EXPECT_EQ(row(claimed["again"], 0)["code"], "not_dropped") << claimed.dump();
  // And the project holds just that file.
  const auto& listed = claimed["list"]["value"]["files"];
  ASSERT_EQ(listed.size(), 1u) << claimed.dump();
  EXPECT_EQ(listed[0]["token"], added["token"]);
  EXPECT_EQ(claimed["page"], std::string(e2e::ORIGIN) + "/editor");
  EXPECT_EQ(h.stop(), 0);
}

// A quit while the Open panel is up: nobody can answer the panel once the loop has ended, so the
// page's pick must end as unanswered and the program must still end cleanly, not wait for ever on
// the panel.
TEST(E2eDrop, AQuitWhileTheOpenPanelShowsEndsThePickAndTheProgram) {
  Harness h;
  const std::string script = std::string(e2e::PAGE_HELPERS) + R"JS(
(async () => {
  const shell = window.__MARLOW_SHELL__;
  if (!shell) { await report('asked', 'no page API'); return; }
  const picked = settle(shell.invoke('editor_local_pick', { projectId: 'e2e' }));
  await report('asked', true);
  await picked;
})();
)JS";
  h.serve("/editor", {"<!doctype html><html><body><script>" + script + "</script></body></html>", {}});
  h.launch(std::string(e2e::ORIGIN) + "/editor");
  ASSERT_EQ(h.wait_report("asked"), true);
  // The panel's own window, found by its title once it is mapped.
  ASSERT_TRUE(h.wait_window(editor_local::PICK_MESSAGE)) << "the Open panel never showed\n" << h.log();
  // stop() fails the test when the program is still running after its patience.
  EXPECT_EQ(h.stop(), 0) << h.log();
}

// The Open panel answered the way a user does, from the keyboard: a file chosen in its location
// field comes back to the page as that file (its name, size and bytes), Escape comes back as a
// cancelled pick with no files, and every file of a folder selected at once comes back as one
// row each: the media added (a name with a leading dash too), the text file refused.
TEST(E2eDrop, TheOpenPanelsChosenFilesReachThePageAndItsCancelAddsNothing) {
  Harness h;
  namespace fs = std::filesystem;
  fs::create_directories(h.home() / "media");
  fs::create_directories(h.home() / "pick");
  const auto clip = media_test::make_clip(h.home() / "media" / "take one.mp4", 2);
  media_test::make_clip(h.home() / "pick" / "take two.mp4", 1);
  media_test::make_tone(h.home() / "pick" / "tone.wav", 1);
  media_test::make_clip(h.home() / "pick" / "-i dash.mp4", 1);
  testkit::write_file(h.home() / "pick" / "notes.txt", "not media at all\n");
  const std::string script = std::string(e2e::PAGE_HELPERS) + R"JS(
(async () => {
  const shell = window.__MARLOW_SHELL__;
  if (!shell) { await report('asked-1', 'no page API'); return; }
  for (const round of [1, 2, 3]) {
    const picked = settle(shell.invoke('editor_local_pick', { projectId: 'e2e' }));
    await report('asked-' + round, true);
    const answer = await picked;
    // The first bytes the program serves for each file the pick answered.
    const heads = [];
    for (const f of (answer.ok && answer.value.files) || []) {
      const read = await settle(shell.invoke('editor_local_read', { projectId: 'e2e', token: f.token, offset: 0, length: 4096 }));
      heads.push(read.ok ? read.value.b64 : read.value);
    }
    await report('picked-' + round, { answer, heads });
  }
})();
)JS";
  h.serve("/editor", {"<!doctype html><html><body><script>" + script + "</script></body></html>", {}});
  // With its accessibility bridge on: the test reads the panel's rows the way a screen reader
  // does, to wait for what a user would see before the next key.
  h.launch(std::string(e2e::ORIGIN) + "/editor", {{"NO_AT_BRIDGE", "0"}});

  // Whether the panel shows `names` ("offered" by the location field, "shown" or "selected" in
  // its list), asked until it does: a Return typed while the field still reads its folder is
  // lost, as it would be for a user who typed that fast.
  auto panel_shows = [&](const std::string& what, const std::vector<std::string>& names) {
    std::vector<std::string> args = {std::string(MARLOW_SOURCE_DIR) + "/tests/e2e/panel_rows.py",
                                     std::to_string(h.program_pid()), std::to_string(e2e::PATIENCE.count()), what};
    args.insert(args.end(), names.begin(), names.end());
    return h.run_in_session("/usr/bin/python3", std::move(args));
  };

  // A folder typed into the location field (Control+L opens it), then Return once the field
  // offers the file.
  ASSERT_EQ(h.wait_report("asked-1"), true);
  auto panel = h.wait_window(editor_local::PICK_MESSAGE);
  ASSERT_TRUE(panel) << "the Open panel never showed\n" << h.log();
  ASSERT_TRUE(h.press_keys(*panel, {"ctrl+l"}).status.success());
  ASSERT_TRUE(h.type_text(*panel, clip.parent_path().string() + "/").status.success());
  auto listed = panel_shows("offered", {"take one.mp4"});
  ASSERT_TRUE(listed.status.success()) << listed.out << listed.err;
  // The folder's only file is completed in place: Return takes it.
  ASSERT_TRUE(h.press_keys(*panel, {"Return"}).status.success());
  const core::Json first = h.wait_report("picked-1");
  ASSERT_TRUE(first.is_object()) << first.dump();
  const core::Json& answer = first["answer"];
  ASSERT_EQ(answer["ok"], true) << first.dump();
  EXPECT_EQ(answer["value"]["cancelled"], false) << first.dump();
  const auto& files = answer["value"]["files"];
  ASSERT_EQ(files.size(), 1u) << first.dump();
  EXPECT_EQ(files[0]["ok"], true) << first.dump();
  EXPECT_EQ(files[0]["name"], "take one.mp4");
  EXPECT_EQ(files[0]["bytes"], std::filesystem::file_size(clip));
  EXPECT_EQ(files[0]["kind"], "video") << first.dump();
  const std::string bytes = testkit::read_file(clip);
  EXPECT_EQ(first["heads"][0], core::base64_encode(std::string_view(bytes).substr(0, 4096)));

  // Escape closes the panel: a pick that answers, cancelled, with nothing added.
  ASSERT_EQ(h.wait_report("asked-2"), true);
  panel = h.wait_window(editor_local::PICK_MESSAGE);
  ASSERT_TRUE(panel) << "the Open panel did not show again\n" << h.log();
  auto escape = h.press_keys(*panel, {"Escape"});
  ASSERT_TRUE(escape.status.success()) << escape.err;
  const core::Json second = h.wait_report("picked-2");
  ASSERT_TRUE(second.is_object()) << second.dump();
  EXPECT_EQ(second["answer"]["ok"], true) << second.dump();
  EXPECT_EQ(second["answer"]["value"]["cancelled"], true) << second.dump();
  EXPECT_EQ(second["answer"]["value"]["files"], core::Json::array()) << second.dump();

  // A folder typed into the location field, then all of its files selected (Control+A) and
  // opened. Each key waits until the panel shows what the one before it asked for.
  ASSERT_EQ(h.wait_report("asked-3"), true);
  panel = h.wait_window(editor_local::PICK_MESSAGE);
  ASSERT_TRUE(panel) << "the Open panel did not show a third time\n" << h.log();
  const std::vector<std::string> names = {"-i dash.mp4", "notes.txt", "take two.mp4", "tone.wav"};
  ASSERT_TRUE(h.press_keys(*panel, {"ctrl+l"}).status.success());
  ASSERT_TRUE(h.type_text(*panel, (h.home() / "pick").string() + "/").status.success());
  auto offered = panel_shows("offered", names);
  ASSERT_TRUE(offered.status.success()) << offered.out << offered.err;
  ASSERT_TRUE(h.press_keys(*panel, {"Return"}).status.success());
  auto shown = panel_shows("shown", names);
  ASSERT_TRUE(shown.status.success()) << shown.out << shown.err;
  ASSERT_TRUE(h.press_keys(*panel, {"ctrl+a"}).status.success());
  auto selected = panel_shows("selected", names);
  ASSERT_TRUE(selected.status.success()) << selected.out << selected.err;
  ASSERT_TRUE(h.press_keys(*panel, {"Return"}).status.success());
  const core::Json third = h.wait_report("picked-3");
  ASSERT_TRUE(third.is_object()) << third.dump();
  ASSERT_EQ(third["answer"]["ok"], true) << third.dump();
  EXPECT_EQ(third["answer"]["value"]["cancelled"], false) << third.dump();
  std::map<std::string, core::Json> rows;
  for (const auto& r : third["answer"]["value"]["files"]) rows[r.value("name", "")] = r;
  ASSERT_EQ(rows.size(), 4u) << third.dump();
  EXPECT_EQ(rows["take two.mp4"]["ok"], true) << third.dump();
  EXPECT_EQ(rows["take two.mp4"]["kind"], "video") << third.dump();
  EXPECT_EQ(rows["tone.wav"]["ok"], true) << third.dump();
  EXPECT_EQ(rows["tone.wav"]["kind"], "audio") << third.dump();
  EXPECT_EQ(rows["-i dash.mp4"]["ok"], true) << third.dump();
  EXPECT_EQ(rows["-i dash.mp4"]["kind"], "video") << third.dump();
  EXPECT_EQ(rows["notes.txt"]["ok"], false) << third.dump();
  EXPECT_TRUE(rows["notes.txt"]["code"].is_string()) << third.dump();
  EXPECT_EQ(h.stop(), 0);
}
