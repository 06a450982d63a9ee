// Drops turned into registered files: which dropped paths are candidates, which candidate each
// claim of the page takes, the gate that lets a drop be claimed once, and batch registration.
#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>

#include "media/editor_local.hpp"
#include "media/media_fixtures.hpp"
#include "shell/shell_fixture.hpp"

using namespace marlow;
using namespace marlow::editor_local;
using core::Json;
namespace fs = std::filesystem;

namespace {

// A file of `size` bytes whose modification time is `ms` since 1970.
fs::path file_at(const fs::path& p, std::size_t size, std::int64_t ms) {
  // Makes the parents too, so a test can name a nested path without preparing its folders.
  fs::create_directories(p.parent_path());
  testkit::write_file(p, std::string(size, 'x'));
  // The time is set after the write, which would otherwise replace it. Milliseconds split into
  // seconds and nanoseconds: T + 1999 becomes 1,700,000,001 s and 999,000,000 ns. UTIME_OMIT
  // leaves the access time alone.
  const struct timespec t[2] = {{0, UTIME_OMIT}, {ms / 1000, (ms % 1000) * 1'000'000}};
  ::utimensat(AT_FDCWD, p.c_str(), t, 0);
  return p;
}

// Works on the text of the paths alone, so links stay unresolved and the given order is kept for
// the comparison.
std::vector<std::string> names_below(const std::vector<std::string>& paths, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(fs::path(p).lexically_relative(root).string());
  return out;
}

// A whole second, and far below 2^53, so it converts to the double of a claim without loss.
constexpr std::int64_t T = 1'700'000'000'000;

}  // namespace

TEST(DropCandidates, FoldersAreWalkedInOrderWithoutHiddenEntriesOrLinks) {
  testkit::TempDir d;
  const fs::path drop = d / "drop";
  // Created before a.mov, so the order expected below comes from sorting and not from creation.
  file_at(drop / "b.mov", 1, T);
  file_at(drop / "a.mov", 1, T);
  file_at(drop / ".hidden.mov", 1, T);
  // The file's own name is not hidden; it must be left out because its folder is.
  file_at(drop / ".secret" / "inside.mov", 1, T);
  file_at(drop / "sub" / "c.wav", 1, T);
  fs::create_symlink(drop / "a.mov", drop / "link.mov");
  fs::create_directory_symlink(d / "elsewhere", drop / "linkdir");
  file_at(d / "elsewhere" / "far.mov", 1, T);
  ::mkfifo((drop / "pipe.mov").c_str(), 0600);
  // Files seven levels below the dropped folder are found; eight levels are not.
  fs::path deep = drop;
  // Each folder lN holds one file fN.wav. f6.wav is drop/l1/l2/l3/l4/l5/l6/f6.wav, seven steps
  // below drop; f7.wav is eight steps below and falls out.
  for (int i = 1; i <= 7; ++i) {
    deep /= "l" + std::to_string(i);
    file_at(deep / ("f" + std::to_string(i) + ".wav"), 1, T);
  }
  file_at(d / ".dropped-hidden.mov", 1, T);
  fs::create_symlink(d / "elsewhere" / "far.mov", d / "dropped-link.mov");

  // A hidden file and a link are skipped while walking a folder, but are taken when they are
  // dropped by name themselves. The absent path leaves no candidate.
  const auto got = expand_candidates({(d / ".dropped-hidden.mov").string(), drop.string(),
                                      (d / "dropped-link.mov").string(), (d / "absent.mov").string()},
                                     MAX_CANDIDATES);
  // Dropped paths keep the order they were given in; inside a folder, entries follow their names,
  // so l1 and all below it come before sub.
  std::vector<std::string> want = {".dropped-hidden.mov", "drop/a.mov", "drop/b.mov"};
  std::string level = "drop";
  for (int i = 1; i <= 6; ++i) {
    level += "/l" + std::to_string(i);
    want.push_back(level + "/f" + std::to_string(i) + ".wav");
  }
  want.push_back("drop/sub/c.wav");
  want.push_back("dropped-link.mov");
  EXPECT_EQ(names_below(got, d.path()), want);
}

TEST(DropCandidates, TheLimitHoldsAcrossFoldersAndFiles) {
  testkit::TempDir d;
  for (int i = 0; i < 20; ++i) file_at(d / "many" / (std::to_string(100 + i) + ".wav"), 1, T);
  file_at(d / "single.wav", 1, T);
  // The folder alone holds 20 files, so it fills the limit of 5 and the single file after it gets
  // no place.
  EXPECT_EQ(expand_candidates({(d / "many").string(), (d / "single.wav").string()}, 5).size(), 5u);
  // One file and then two from the folder: the limit counts the whole result, not each dropped
  // path.
  EXPECT_EQ(expand_candidates({(d / "single.wav").string(), (d / "many").string()}, 3).size(), 3u);
  EXPECT_TRUE(expand_candidates({}, 5).empty());
}

TEST(DropMatching, ExactThenLooseWithinTwoSeconds) {
  testkit::TempDir d;
  // The two copies agree in name, size and time, so only the order of the candidates can tell them
  // apart.
  const auto a = file_at(d / "one" / "take.mov", 100, T).string();
  const auto b = file_at(d / "two" / "take.mov", 100, T).string();
  // voice.wav and other.wav share size, time and extension, which makes a claim under a third name
  // ambiguous.
  const auto c = file_at(d / "voice.wav", 50, T + 10'000).string();
  const auto e = file_at(d / "other.wav", 50, T + 10'000).string();
  const auto f = file_at(d / "solo.mp4", 70, T).string();
  const std::vector<std::string> cands = {a, b, c, e, f};
  const double t = static_cast<double>(T);
  // want holds one answer for each claim, in the order of the claims; nullopt means that no
  // candidate was given out.
  struct Row {
    const char* what;
    std::vector<Claim> claims;
    std::vector<std::optional<std::string>> want;
  } rows[] = {
      {"two claims for two copies take them in order", {{"take.mov", 100, t}, {"take.mov", 100, t}}, {a, b}},
      {"1,999 ms away matches", {{"take.mov", 100, t + 1999.9}}, {a}},
      {"2,001 ms away does not", {{"take.mov", 100, t + 2001}}, {std::nullopt}},
      {"2,001 ms before does not", {{"take.mov", 100, t - 2001}}, {std::nullopt}},
      {"wrong size", {{"take.mov", 101, t}}, {std::nullopt}},
      {"another name, the only one of its kind", {{"renamed.MP4", 70, t}}, {f}},
      {"another name, two of its kind", {{"renamed.wav", 50, t + 10'000}}, {std::nullopt}},
      {"the exact name among two of a kind", {{"other.wav", 50, t + 10'000}}, {e}},
      {"a used file serves no second claim", {{"solo.mp4", 70, t}, {"x.mp4", 70, t}}, {f, std::nullopt}},
      {"NaN", {{"take.mov", 100, std::nan("")}}, {std::nullopt}},
      {"infinite", {{"take.mov", 100, INFINITY}}, {std::nullopt}},
      {"negative", {{"take.mov", 100, -1}}, {std::nullopt}},
      {"huge", {{"take.mov", 100, 1e300}}, {std::nullopt}},
  };
  // A claim first looks for its own name with the same size and a close time. Failing that, a
  // differently named file serves only if it is the single fit: renamed.MP4 with 70 bytes takes
  // solo.mp4, letter case aside, while renamed.wav fits two files and takes neither. Times that
  // are NaN, infinite, negative or too large for an integer must match nothing.
  for (const auto& r : rows) EXPECT_EQ(match_claims(cands, r.claims), r.want) << r.what;
  // A candidate that is gone since the drop matches nothing.
  EXPECT_EQ(match_claims({(d / "gone.mov").string()}, {{"gone.mov", 0, t}}),
            std::vector<std::optional<std::string>>{std::nullopt});
}

TEST(DropGate, EachDropIsClaimedOnceAndOnlyOverTheMainWindow) {
  ClaimGate gate;
  // Seeding marks drop number 7 as spent, so a drop made before the gate existed cannot be
  // claimed.
  gate.seed(7);
  EXPECT_TRUE(gate.take({{"/a.mov"}, 7, true}).empty()) << "the drop from before the start";
  EXPECT_EQ(gate.take({{"/a.mov"}, 8, true}), std::vector<std::string>{"/a.mov"});
  EXPECT_TRUE(gate.take({{"/a.mov"}, 8, true}).empty()) << "claimed a second time";
  // A drop outside the main window yields nothing and still uses up its number, which is why the
  // same number fails on the next line even over the main window.
  EXPECT_TRUE(gate.take({{"/b.mov"}, 9, false}).empty()) << "outside the main window";
  EXPECT_TRUE(gate.take({{"/b.mov"}, 9, true}).empty()) << "that drop is spent";
  ClaimGate unseeded;
  // Number 0 is a drop like any other; a gate that merely began with 0 as its last number would
  // refuse it.
  EXPECT_EQ(unseeded.take({{"/c.mov"}, 0, true}), std::vector<std::string>{"/c.mov"});
}

TEST(DropBatch, RowsKeepThePathOrderAndEveryFileIsARow) {
  testkit::TempDir d;
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i) paths.push_back(media_test::make_tone(d / ("t" + std::to_string(i) + ".wav")).string());
  testkit::write_file(d / "notes.txt", "x");
  // Put in at index 3, so t3.wav moves to row 4; with the absent file at the end there are ten
  // paths.
  paths.insert(paths.begin() + 3, (d / "notes.txt").string());
  paths.push_back((d / "absent.wav").string());
  Store store;
  const auto rows = register_paths(store, "batch", paths, "ffprobe");
  ASSERT_EQ(rows.size(), paths.size());
  // The whole row is compared, so an extra field or a token for a refused file would fail too.
  EXPECT_EQ(rows[3], Json({{"code", "not_media"},
                           {"name", "notes.txt"},
                           {"ok", false},
                           {"sentence", "notes.txt is not a video or audio file Marlow plays"},
                           {"token", nullptr}}));
  EXPECT_EQ(rows.back()["code"], "file_missing");
  // The store lists just the eight tones, in the order of their paths: refused files leave a row
  // but no entry.
  std::vector<std::string> listed;
  for (const auto& e : store.list("batch")) listed.push_back(e.name);
  EXPECT_EQ(listed,
            (std::vector<std::string>{"t0.wav", "t1.wav", "t2.wav", "t3.wav", "t4.wav", "t5.wav", "t6.wav", "t7.wav"}));
  EXPECT_EQ(rows[0]["name"], "t0.wav");
  EXPECT_EQ(rows[4]["name"], "t3.wav");
  EXPECT_EQ(rows[0]["ok"], true);
}

// What a chooser or a drop can name: odd names, and a file reached through a linked folder (a
// Videos folder linked to another disk), are files like any other; what is not a regular file is a
// refused row and never an entry.
TEST(DropBatch, OddNamesRegisterAndPlacesThatAreNotFilesAreRefusedRows) {
  testkit::TempDir d;
  const auto newline = media_test::make_tone(d / "line\nbreak.wav");
  // The name starts like an ffmpeg option; it must reach the prober as a file all the same.
  const auto dash = media_test::make_tone(d / "-i dash.wav");
  ::mkfifo((d / "pipe.wav").c_str(), 0600);
  // The name ends in .wav, so only a look at the file type can refuse it.
  fs::create_directories(d / "folder.wav");
  fs::create_directories(d / "real");
  media_test::make_tone(d / "real" / "inside.wav");
  fs::create_directory_symlink(d / "real", d / "linked");
  Store store;
  // Good and bad places alternate: rows 0, 2 and 5 register, rows 1, 3 and 4 are refused, and a
  // refusal must not shift the rows after it.
  const std::vector<std::string> paths{newline.string(), (d / "pipe.wav").string(),
                                       dash.string(),    (d / "folder.wav").string(),
                                       "/dev/zero",      (d / "linked" / "inside.wav").string()};
  const auto rows = register_paths(store, "odd", paths, "ffprobe");
  ASSERT_EQ(rows.size(), paths.size());
  EXPECT_EQ(rows[0]["ok"], true) << rows[0];
  EXPECT_EQ(rows[0]["name"], "line\nbreak.wav");
  EXPECT_EQ(rows[2]["ok"], true) << rows[2];
  EXPECT_EQ(rows[2]["name"], "-i dash.wav");
  for (std::size_t i : {1u, 3u, 4u}) EXPECT_EQ(rows[i]["ok"], false) << paths[i] << " " << rows[i];
  std::vector<std::string> listed;
  for (const auto& e : store.list("odd")) listed.push_back(e.name);
  EXPECT_EQ(rows[5]["ok"], true) << rows[5];
  EXPECT_EQ(listed, (std::vector<std::string>{"line\nbreak.wav", "-i dash.wav", "inside.wav"}));
}

// ---------------------------------------------------------------- the commands

namespace {

// A claim as the page's File object describes `path`.
Json claim_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The integer division drops what is below a millisecond, as a page's lastModified is in whole
  // milliseconds: 999,999,999 ns count as 999 ms.
  const double ms =
      static_cast<double>(st.st_mtim.tv_sec) * 1000.0 + static_cast<double>(st.st_mtim.tv_nsec / 1'000'000);
  return Json{
      {"name", path.filename().string()}, {"size", static_cast<std::uint64_t>(st.st_size)}, {"lastModified", ms}};
}

// Empties one project in the process-wide store, which outlives each fixture. The lock is held
// over both steps, so that code taking the same lock cannot change the list between reading the
// tokens and releasing them.
void forget_project(const std::string& project) {
  Store& s = global_store();
  std::lock_guard lock(s.lock());
  std::vector<std::string> tokens;
  for (const auto& e : s.list(project)) tokens.push_back(e.token);
  s.release(project, tokens);
}

class DropCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before a test drops anything: seeding marks the shell's present drop as spent,
    // and a drop made earlier would be lost with it.
    seed_claim_gate(fx.shell);
    fs::create_directories(dir / "drop" / "deeper");
    tone = media_test::make_tone(dir / "drop" / "tone.wav");
    clip = media_test::make_clip(dir / "drop" / "deeper" / "clip.mp4");
  }
  // Without this the entries of one test would show up in the next test's list of the same
  // project.
  void TearDown() override { forget_project("proj"); }
  platform::PageAnswer claim(Json files) {
    return fx.editor("editor_local_claim_drop", {{"projectId", "proj"}, {"files", std::move(files)}});
  }
  testkit::ShellFixture fx;
  testkit::TempDir dir;
  fs::path tone, clip;
};

}  // namespace

TEST_F(DropCommands, ADropOnTheMainWindowIsClaimedOnceAndNothingElseIs) {
  // The third claim names a file that the page made up. It runs through all the calls below to
  // show that a claim alone never yields a token.
  const Json claims =
      Json::array({claim_of(tone), claim_of(clip), Json{{"name", "passwd"}, {"size", 1}, {"lastModified", 0}}});

  auto before = claim(claims);
  ASSERT_TRUE(before.ok) << before.value;
  // A claim that matches nothing is refused in its row; the command itself still succeeds.
  for (const auto& row : before.value["files"]) EXPECT_EQ(row["code"], "not_dropped") << "no drop yet: " << row;

  // Same folder, other window: the label alone must make the difference, as the drop on main below
  // succeeds.
  fx.shell.drop_files({"diagnostics", {(dir / "drop").string()}});
  auto elsewhere = claim(claims);
  for (const auto& row : elsewhere.value["files"])
    EXPECT_EQ(row["code"], "not_dropped") << "another window's drop: " << row;

  // The folder is dropped; both files inside it are claimed, the page's made-up file is not.
  fx.shell.drop_files({"main", {(dir / "drop").string()}});
  auto first = claim(claims);
  ASSERT_TRUE(first.ok) << first.value;
  const Json& rows = first.value["files"];
  ASSERT_EQ(rows.size(), 3u) << first.value;
  EXPECT_EQ(rows[0]["ok"], true) << rows[0];
  EXPECT_EQ(rows[0]["name"], "tone.wav");
  EXPECT_EQ(rows[1]["ok"], true) << rows[1];
  EXPECT_EQ(rows[1]["name"], "clip.mp4");
  // The refused row carries the name from the claim, the only name there is, and gives away no
  // path.
  EXPECT_EQ(rows[2], (Json{{"code", "not_dropped"},
                           {"name", "passwd"},
                           {"ok", false},
                           {"sentence", "this file was not among the files just dropped on Marlow"},
                           {"token", nullptr}}));

  auto again = claim(claims);
  ASSERT_TRUE(again.ok) << again.value;
  for (const auto& row : again.value["files"]) EXPECT_EQ(row["code"], "not_dropped") << "claimed twice: " << row;
}

TEST_F(DropCommands, ClaimListsAreCheckedBeforeTheDropIsRead) {
  // One drop serves the whole table below.
  fx.shell.drop_files({"main", {tone.string()}});
  const Json one = claim_of(tone);
  // error is searched for inside the answer's text, so a row can give just the part that names the
  // bad field.
  struct Row {
    const char* what;
    Json files;
    std::string error;  // empty: accepted
  } rows[] = {
      {"none", Json::array(), "local media: files is not 1 to 64 dropped files"},
      {"65", Json(std::vector<Json>(65, one)), "local media: files is not 1 to 64 dropped files"},
      {"not a list", Json("tone.wav"), "invalid args `files`"},
      {"no name", Json::array({Json{{"size", 1}, {"lastModified", 0}}}), "has no `name`"},
      {"no size", Json::array({Json{{"name", "a"}, {"lastModified", 0}}}), "has no `size`"},
      {"no time", Json::array({Json{{"name", "a"}, {"size", 1}}}), "has no `lastModified`"},
      {"a negative size", Json::array({Json{{"name", "a"}, {"size", -1}, {"lastModified", 0}}}), "`size`"},
      {"a time as text", Json::array({Json{{"name", "a"}, {"size", 1}, {"lastModified", "0"}}}), "`lastModified`"},
      {"a name that is no text", Json::array({Json{{"name", 7}, {"size", 1}, {"lastModified", 0}}}), "`name`"},
      {"64, whole-number times", Json(std::vector<Json>(64, Json{{"name", "x.wav"}, {"size", 1}, {"lastModified", 5}})),
       ""},
  };
  for (const auto& r : rows) {
    auto a = claim(r.files);
    if (r.error.empty()) {
      EXPECT_TRUE(a.ok) << r.what << ": " << a.value;
      // 64 is the largest list allowed, and each claim gets its row although no x.wav was dropped.
      // The time 5 is a JSON integer where claim_of sends a floating number; both forms must be
      // accepted.
      EXPECT_EQ(a.value["files"].size(), 64u) << r.what;
      continue;
    }
    EXPECT_FALSE(a.ok) << r.what;
    EXPECT_NE(a.value.dump().find(r.error), std::string::npos) << r.what << ": " << a.value;
  }
  // None of the refused lists spent the drop (the accepted one did).
  auto spent = claim(Json::array({one}));
  EXPECT_EQ(spent.value["files"][0]["code"], "not_dropped") << spent.value;
}

TEST_F(DropCommands, ThePanelsChoiceIsRegisteredInItsOrder) {
  // The script holds one answer and is used up by the next pick, which is why the second pick
  // below finds the panel unscripted. The clip comes first, against the order of names, to show
  // that the choice's order is kept.
  fx.shell.script_panel_answer({clip.string(), tone.string(), (dir / "absent.wav").string()});
  auto a = fx.editor("editor_local_pick", {{"projectId", "proj"}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["cancelled"], false);
  ASSERT_EQ(a.value["files"].size(), 3u);
  EXPECT_EQ(a.value["files"][0]["name"], "clip.mp4");
  EXPECT_EQ(a.value["files"][1]["name"], "tone.wav");
  // An absent file costs its own row only; the two before it are registered.
  EXPECT_EQ(a.value["files"][2]["ok"], false);
  const auto panels = fx.shell.panels();
  ASSERT_FALSE(panels.empty());
  EXPECT_EQ(panels.back().title, "Choose video and audio to add");
  EXPECT_EQ(panels.back().mode, platform::FilePanelSpec::Mode::OpenMany);

  // Cancelled (the panel unscripted), then too many: nothing registered either time.
  auto cancelled = fx.editor("editor_local_pick", {{"projectId", "proj"}});
  // Cancelling is a normal answer with ok true and no files, not an error.
  EXPECT_EQ(cancelled.value, (Json{{"cancelled", true}, {"files", Json::array()}, {"ok", true}}));
  auto listed_before = fx.editor("editor_local_list", {{"projectId", "proj"}}).value["files"].size();
  // One above the limit of 64. The list is refused as a whole, so the count taken before must
  // still hold afterwards, with no first 64 registered.
  fx.shell.script_panel_answer(std::vector<std::string>(65, tone.string()));
  auto many = fx.editor("editor_local_pick", {{"projectId", "proj"}});
  EXPECT_FALSE(many.ok);
  EXPECT_NE(many.value.dump().find("local media: choose at most 64 files at once"), std::string::npos) << many.value;
  EXPECT_EQ(fx.editor("editor_local_list", {{"projectId", "proj"}}).value["files"].size(), listed_before);
  EXPECT_FALSE(PANEL_SHOWING.load()) << "the flag is cleared whatever the panel answered";
}

TEST_F(DropCommands, ASecondPickWhileThePanelShowsIsBusy) {
  // Set by hand, since the scripted panel answers at once and would never be found open.
  PANEL_SHOWING = true;  // another pick's panel is open
  auto a = fx.editor("editor_local_pick", {{"projectId", "proj"}});
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.value.dump().find("local media: the Open panel is already showing"), std::string::npos) << a.value;
  // The refusal has to come before a panel is asked for, so the shell has recorded none.
  EXPECT_TRUE(fx.shell.panels().empty()) << "no second panel";
  // The flag belongs to the process, not to the fixture; left set, it would make the next pick
  // here and those of later tests busy.
  PANEL_SHOWING = false;
  fx.shell.script_panel_answer({tone.string()});
  EXPECT_TRUE(fx.editor("editor_local_pick", {{"projectId", "proj"}}).ok) << "after the panel closed a pick works";
}
