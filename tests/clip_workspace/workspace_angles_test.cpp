// The multi-camera commands against node scripts this test writes (each answers what it was
// given: its arguments and the environment entries it reads) and against the real sync, prescan
// and edit scripts on angles ffmpeg makes here.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "core/json.hpp"
#include "core/temp_dir.hpp"
#include "platform/desktop/file_placement.hpp"
#include "runtime/resources.hpp"
#include "support/long_names.hpp"
#include "support/recorded_answers.hpp"
#include "support/testkit.hpp"
#include "clip_workspace/workspace_angles.hpp"
#include "clip_workspace/clip_loudness.hpp"
#include "clip_workspace/render_paths.hpp"
#include "clip_workspace/run_scratch.hpp"

namespace marlow {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testkit::ScopedEnv;
using testkit::TempDir;

// A script that answers after `marker` with its arguments and the entries the frame sets.
std::string echo_script(std::string_view marker) {
  // fmt reads doubled braces as single ones, so the only field filled in is the marker. A variable
  // that is not set is left out of env altogether, which lets a test tell "not given" from "given
  // empty" by counting the key.
  return fmt::format(R"(const env = {{}};
for (const k of ["PATH", "TRIMHALL_FFMPEG_BIN", "TRIMHALL_FFPROBE_BIN", "TRIMHALL_WHISPER_BIN",
                 "TRIMHALL_WHISPER_MODEL", "TRIMHALL_SPINE_DIR", "PERCEPTION_SPINE", "TRIMHALL_RENDER_DIR"])
  if (process.env[k] !== undefined) env[k] = process.env[k];
console.log("{}" + JSON.stringify({{ ok: true, argv: process.argv.slice(2), env }}));
)",
                     marker);
}

// The progress values a run sent, kept for the test to read.
struct Events {
  // Taken both by the callback that appends to seen and by stage_count, so events may arrive on
  // another thread while a test counts.
  std::mutex mu;
  std::vector<Json> seen;
  // The callback holds a pointer to this object, so the Events must outlive the runner and every
  // run started with it.
  clip_workspace::ToolRunner runner() {
    return clip_workspace::group_runner([this](const Json& v) {
      std::lock_guard lock(mu);
      seen.push_back(v);
    });
  }
  // An event that carries no stage is read as the empty string and so matches none of the stage
  // names the tests ask for.
  std::size_t stage_count(std::string_view stage) {
    std::lock_guard lock(mu);
    return std::count_if(seen.begin(), seen.end(), [&](const Json& v) { return v.value("stage", "") == stage; });
  }
};

// A resources folder holding only what a test puts in it. The sidecar folder exists from the
// start, so in a test that writes no script, the script is the one thing missing.
struct Resources {
  TempDir dir;
  fs::path sidecar() const { return dir.path() / "sidecar"; }
  Resources() { fs::create_directories(sidecar()); }
  void script(const std::string& name, const std::string& body) const { testkit::write_file(sidecar() / name, body); }
};

// Regular files with a video's name but plain text inside: enough for the checks on paths, and no
// use to a script that decodes them. The order of files matters, as offsets are matched to angles
// by position. The files go when this object does.
struct Angles {
  TempDir dir;
  std::vector<std::string> files;
  explicit Angles(int n, const std::string& stem = "angle") {
    for (int i = 0; i < n; ++i) {
      const fs::path p = dir.path() / fmt::format("{}{}.mp4", stem, i);
      testkit::write_file(p, "not media; the scripts here never read it");
      files.push_back(p.string());
    }
  }
};

// A failed run is recorded as a test failure and gives a null Json, so a later at() on it throws
// and ends the test instead of reading a made-up answer.
Json answer_of(const core::Result<std::string>& text) {
  EXPECT_TRUE(text) << (text ? "" : text.error());
  return text ? Json::parse(*text) : Json();
}

// The sync answer a sync script gives (or none) and what the prescan is handed after it.
TEST(MulticamPrescan, SyncAnswersBecomeOffsetsOnlyWhenEveryAngleHasAFiniteOne) {
  Angles a(3);
  const std::string p0 = a.files[0], p1 = a.files[1], p2 = a.files[2];
  // Offsets are passed as raw JSON text, so a row can put a quoted string or 1e300 where a plain
  // number belongs.
  auto entries = [&](const std::string& o0, const std::string& o1, const std::string& o2) {
    return fmt::format(R"([{{"path":{},"offset_ms":{}}},{{"path":{},"offset_ms":{}}},{{"path":{},"offset_ms":{}}}])",
                       Json(p0).dump(), o0, Json(p1).dump(), o1, Json(p2).dump(), o2);
  };
  // One bad entry discards the whole set: three angles need three usable offsets, or the prescan
  // is run with none. A sync step that goes wrong therefore never fails the prescan itself; each
  // row still expects an answer.
  struct Row {
    const char* name;
    std::optional<std::string> answer;  // nothing: no sync script at all
    // The text expected after --offsets, or nothing when the flag itself must be absent. In the
    // first row 1520.4 becomes 1520 and -250.5 becomes -251.
    std::optional<std::string> offsets;
  } rows[] = {
      {"rounded halves away from zero", R"({"ok":true,"angles":)" + entries("0", "1520.4", "-250.5") + "}",
       "0,1520,-251"},
      {"ok absent is accepted", R"({"angles":)" + entries("0", "2", "3") + "}", "0,2,3"},
      {"two entries for three angles", fmt::format(R"({{"ok":true,"angles":[{{"offset_ms":0}},{{"offset_ms":1}}]}})"),
       std::nullopt},
      {"offset not a number", R"({"angles":)" + entries("0", "\"x\"", "2") + "}", std::nullopt},
      {"offset missing", R"({"angles":[{"path":"a"},{"offset_ms":1},{"offset_ms":2}]})", std::nullopt},
      {"offset past 64 bits", R"({"angles":)" + entries("0", "1e300", "2") + "}", std::nullopt},
      {"ok false with angles", R"({"ok":false,"angles":)" + entries("0", "1", "2") + "}", std::nullopt},
      {"not JSON", "{nope", std::nullopt},
      {"deeply nested", "{\"angles\":" + std::string(100000, '[') + std::string(100000, ']') + "}", std::nullopt},
      {"entries that are not objects", R"({"angles":[1,2,3]})", std::nullopt},
      {"no sync script", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Made anew for each row, so a sync script written for one row cannot be found by the "no sync
    // script" row.
    Resources res;
    res.script("prescan_multicam.mjs", echo_script("__TRIMHALL_PRESCAN__"));
    if (row.answer) {
      const fs::path answer = res.dir.path() / "sync.txt";
      // The answer goes through a file that the script reads back, so broken JSON or 200000
      // brackets need no quoting inside JavaScript source.
      testkit::write_file(answer, *row.answer);
      // The answer is printed, then the script fails: its answer still counts.
      res.script("sync_angles.mjs", fmt::format(R"(import fs from "node:fs";
process.stdout.write("noise\n__TRIMHALL_SYNC__ " + fs.readFileSync({}, "utf8") + "\n");
process.exit(1);
)",
                                                Json(answer.string()).dump()));
    }
    Events ev;
    const Json got = answer_of(clip_workspace::prescan_blocking(ev.runner(), res.dir.path(), a.files, 40000));
    // All the paths travel as one argument joined by commas. A comma inside a path could not be
    // told from a separator, which is what the comma check in check_angles guards against.
    std::vector<std::string> want{"--files", p0 + "," + p1 + "," + p2, "--slice-ms", "40000"};
    if (row.offsets) {
      want.push_back("--offsets");
      want.push_back(*row.offsets);
    }
    // The whole list is compared, so a stray or reordered argument fails as surely as a missing
    // one, and a row without offsets proves that --offsets was not sent.
    EXPECT_EQ(got.at("argv").get<std::vector<std::string>>(), want);
    EXPECT_EQ(got.at("env").count("TRIMHALL_FFPROBE_BIN"), 1u);
    // The scan is given only PATH and ffprobe of the frame's entries.
    EXPECT_EQ(got.at("env").count("TRIMHALL_FFMPEG_BIN"), 0u);
    if (row.answer) {
      EXPECT_GE(ev.stage_count("sync angles"), 2u);  // its start and its end reach the page
    } else {
      EXPECT_EQ(ev.stage_count("sync angles"), 0u);
    }
  }
}

// Both entries carry usable offsets, but the paths come back in the other order. Matching by
// position alone would give each camera the other's offset, so the mismatch voids the answer.
TEST(MulticamPrescan, PathThatDiffersAtItsPositionGivesNoOffsets) {
  Angles a(2);
  const std::string answer = fmt::format(R"({{"angles":[{{"path":{},"offset_ms":0}},{{"path":{},"offset_ms":5}}]}})",
                                         Json(a.files[1]).dump(), Json(a.files[0]).dump());
  // The object follows the marker directly here, while the scripts in the test above put a space
  // between them; both forms are read.
  EXPECT_FALSE(clip_workspace::parse_sync_offsets("__TRIMHALL_SYNC__" + answer, a.files));
  const std::string same = fmt::format(R"({{"angles":[{{"path":{},"offset_ms":0}},{{"path":{},"offset_ms":5}}]}})",
                                       Json(a.files[0]).dump(), Json(a.files[1]).dump());
  EXPECT_EQ(clip_workspace::parse_sync_offsets("__TRIMHALL_SYNC__" + same, a.files), (std::vector<std::int64_t>{0, 5}));
}

TEST(MulticamPrescan, SliceLengthIsClampedOrDefaulted) {
  // The range is 30000 to 45000, so 10000 is raised to 30000 and UINT32_MAX is lowered to 45000.
  // Zero counts as a given length and is clamped like any other; only an absent value takes the
  // default of 40000.
  const struct {
    std::optional<std::uint32_t> in;
    std::uint32_t out;
  } rows[] = {{10000, 30000}, {60000, 45000}, {33333, 33333}, {std::nullopt, 40000}, {0, 30000}, {UINT32_MAX, 45000}};
  Angles a(2);
  Resources res;
  res.script("prescan_multicam.mjs", echo_script("__TRIMHALL_PRESCAN__"));
  for (const auto& row : rows) {
    const Json got = answer_of(clip_workspace::prescan_blocking(clip_workspace::group_runner(nullptr), res.dir.path(),
                                                                a.files, clip_workspace::slice_ms(row.in)));
    // Index 3 is the value after --slice-ms: the list is --files, the joined paths, --slice-ms,
    // the length. With no sync script here, nothing else is added.
    EXPECT_EQ(got.at("argv").at(3), std::to_string(row.out));
  }
}

TEST(MulticamPrescan, FailuresAreWordedByTheirStep) {
  Angles a(2);
  // An absent script means the file is not there at all; an empty one means an empty file exists.
  // The last row needs the second kind, because the check for a missing script comes before node
  // is started. Only the start of the message is compared, as its end can hold a path or a system
  // error.
  struct Row {
    const char* name;
    std::optional<std::string> script;
    std::optional<std::string> node;
    std::string starts;
  } rows[] = {
      {"no script", std::nullopt, std::nullopt, "prescan sidecar missing: "},
      {"ok false", R"(console.error("no picture in angle 2"); console.log('__TRIMHALL_PRESCAN__{"ok":false}');)",
       std::nullopt, "prescan produced no result (stderr: no picture in angle 2)"},
      {"no marker", "console.log('{\"ok\":true}');", std::nullopt, "prescan produced no result (stderr: )"},
      {"marker without an object", "console.log('__TRIMHALL_PRESCAN__ [1]');", std::nullopt,
       "prescan produced no result"},
      {"node cannot start", "", "/nonexistent/node", "prescan spawn failed: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Resources res;
    if (row.script) res.script("prescan_multicam.mjs", *row.script);
    ScopedEnv node(runtime::NODE_VAR, row.node);
    // An exit code of 0 is not enough for success: the run needs the marker followed by an object
    // whose ok is not false. When that is missing, what the script wrote to stderr is put into the
    // message.
    auto r = clip_workspace::prescan_blocking(clip_workspace::group_runner(nullptr), res.dir.path(), a.files, 40000);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(row.starts)) << r.error();
  }
}

// What angle lists are refused before anything runs, and how.
TEST(MulticamAngles, HostileListsAreRefusedBeforeAnythingRuns) {
  TempDir t;
  const fs::path good = t / "good.mp4";
  testkit::write_file(good, "x");
  // The name starts with a dash but the path given does not, as it is absolute, so it cannot be
  // taken for an option.
  const fs::path dash = t / "-dash.mp4";
  testkit::write_file(dash, "x");
  fs::create_directory(t / "folder.mp4");
  // A FIFO exists and has the right extension, so only a check of the file's type turns it away.
  // Opening it to find out would wait for a writer.
  ASSERT_EQ(::mkfifo((t / "fifo.mp4").c_str(), 0600), 0);
  fs::create_directory(t / "real");
  testkit::write_file(t / "real" / "inner.mp4", "x");
  // A link to a folder in the middle of a path is followed and accepted; the dangling link on the
  // next line fails because it leads to no file.
  fs::create_directory_symlink(t / "real", t / "linked");
  fs::create_symlink(t / "missing.mp4", t / "dangling.mp4");
  testkit::write_file(t / "a,b.mp4", "x");
  testkit::write_file(t / "a\nb.mp4", "x");
  const std::string g = good.string();
  // The row with a NUL matters because a C string ends there: handed to the system, that path
  // would shrink to good.mp4, which exists. The carriage return row names a file that does not
  // exist and still gets the line break message, so characters are checked before existence. One
  // file given twice passes here; the prescan is what reports identical angles.
  struct Row {
    const char* name;
    std::vector<std::string> files;
    std::string error;  // empty: accepted
  } rows[] = {
      {"one angle", {g}, "anglecut needs at least 2 angle files"},
      {"none", {}, "anglecut needs at least 2 angle files"},
      {"a comma", {g, (t / "a,b.mp4").string()}, "angle path holds a comma or line break: " + (t / "a,b.mp4").string()},
      {"a line break",
       {g, (t / "a\nb.mp4").string()},
       "angle path holds a comma or line break: " + (t / "a\nb.mp4").string()},
      {"a carriage return", {g, g + "\r"}, "angle path holds a comma or line break: " + g + "\r"},
      {"a folder", {g, (t / "folder.mp4").string()}, "angle not found: " + (t / "folder.mp4").string()},
      {"a FIFO", {g, (t / "fifo.mp4").string()}, "angle not found: " + (t / "fifo.mp4").string()},
      {"a device", {g, "/dev/null"}, "angle not found: /dev/null"},
      {"missing", {g, (t / "none.mp4").string()}, "angle not found: " + (t / "none.mp4").string()},
      {"a dangling link", {g, (t / "dangling.mp4").string()}, "angle not found: " + (t / "dangling.mp4").string()},
      {"empty", {g, ""}, "angle not found: "},
      {"a NUL inside", {g, g + std::string(1, '\0') + "x"}, "angle not found: " + g + std::string(1, '\0') + "x"},
      {"too many", std::vector<std::string>(clip_workspace::ANGLES_MAX + 1, g),
       "at most 64 angle files can be cut together"},
      {"a link in a folder component", {g, (t / "linked" / "inner.mp4").string()}, ""},
      {"a leading dash", {g, dash.string()}, ""},
      {"one file twice", {g, g}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = clip_workspace::check_angles(row.files, "anglecut");
    if (row.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      // std::string compares every byte, so the message has to carry the NUL and the text after it
      // too.
      EXPECT_EQ(r.error(), row.error);
    }
  }
  // The second argument only names the command in the message, so the anglecut and the prescan
  // share one set of checks.
  EXPECT_EQ(clip_workspace::check_angles({g}, "the prescan").error(), "the prescan needs at least 2 angle files");
}

// Everything one edit needs, each part in a temporary folder of its own: scripts, two angles, the
// Downloads folder and the spine folder. Tests change the members before calling run, and may call
// it again on the same Cut to see how a second edit meets the files of the first.
struct Cut {
  Resources res;
  Angles angles{2};
  TempDir downloads;
  TempDir spine;
  // Filled by the reveal callback in call order. Tests read it as soon as run returns, so a reveal
  // has to happen before the answer is handed back.
  std::vector<fs::path> revealed;
  std::optional<fs::path> resources;  // the test's scripts unless set
  core::Result<std::string> run(bool plan_only, std::optional<std::string> brief, const std::string& name = "Cut.mp4") {
    clip_workspace::AnglecutRun what;
    what.plan_only = plan_only;
    what.brief = std::move(brief);
    // No model exists at this path. The scripted tests only check that it reaches the child, and
    // the test with the real script relies on it being absent to get a plan without a transcript.
    what.whisper_model = "/nowhere/ggml-base.en.bin";
    // The child sees this as PERCEPTION_SPINE set to "0", not as a missing variable.
    what.perception_spine = false;
    return clip_workspace::anglecut_in(clip_workspace::group_runner(nullptr), resources.value_or(res.dir.path()),
                                       downloads.path(), spine.path(), angles.files, name, what,
                                       [this](const fs::path& p) { revealed.push_back(p); });
  }
};

TEST(Anglecut, PlanOnlyRunsWithExactlyItsArgumentsAndLeavesNothing) {
  for (const std::optional<std::string>& brief :
       {std::optional<std::string>("  \t\n "), std::optional<std::string>()}) {
    Cut c;
    // The script leaves a second file beside its --out, one the caller was never told about, so
    // the cleanup has to remove the folder and not just plan.mp4.
    c.res.script("anglecut.mjs", R"(import fs from "node:fs";
const out = process.argv[process.argv.indexOf("--out") + 1];
fs.writeFileSync(out, "plan picture");
fs.writeFileSync(out + ".extra", "more");
const env = { TRIMHALL_SPINE_DIR: process.env.TRIMHALL_SPINE_DIR, PERCEPTION_SPINE: process.env.PERCEPTION_SPINE,
              TRIMHALL_WHISPER_MODEL: process.env.TRIMHALL_WHISPER_MODEL, TRIMHALL_WHISPER_BIN: process.env.TRIMHALL_WHISPER_BIN };
console.log("__TRIMHALL_ANGLECUT__" + JSON.stringify({ ok: true, argv: process.argv.slice(2), env }));
)");
    const Json got = answer_of(c.run(true, brief));
    const auto argv = got.at("argv").get<std::vector<std::string>>();
    // Five arguments means no --brief: a brief of nothing but blanks is treated like none. This
    // must stop the test on a mismatch, because the lines below index into the list.
    ASSERT_EQ(argv.size(), 5u);
    EXPECT_EQ(argv[0], "--files");
    EXPECT_EQ(argv[1], c.angles.files[0] + "," + c.angles.files[1]);
    EXPECT_EQ(argv[2], "--out");
    EXPECT_EQ(fs::path(argv[3]).filename(), "plan.mp4");
    EXPECT_TRUE(fs::path(argv[3]).parent_path().filename().string().starts_with("anglecut-plan-"));
    EXPECT_EQ(argv[4], "--plan-only");
    // The scratch folder went with what the child put there, before the answer came back.
    EXPECT_FALSE(fs::exists(fs::path(argv[3]).parent_path()));
    EXPECT_EQ(got.at("env").at("TRIMHALL_SPINE_DIR"), c.spine.path().string());
    EXPECT_EQ(got.at("env").at("PERCEPTION_SPINE"), "0");
    EXPECT_EQ(got.at("env").at("TRIMHALL_WHISPER_MODEL"), "/nowhere/ggml-base.en.bin");
    EXPECT_TRUE(c.revealed.empty());
    // A plan run does not claim a name either: an empty placeholder left in Downloads would fail
    // this.
    EXPECT_TRUE(fs::is_empty(c.downloads.path()));
  }
}

TEST(Anglecut, FailingRunsRemoveTheirScratchAndRevealNothing) {
  // In the first row the answer has its own "error":"x", yet the message quotes the stderr line. A
  // script that ends normally without printing an answer fails in the same way.
  struct Row {
    const char* name;
    bool plan_only;
    std::string script;
    std::string starts;
  } rows[] = {
      {"plan ok false", true,
       R"(import fs from "node:fs"; const out = process.argv[process.argv.indexOf("--out") + 1];
fs.writeFileSync(out, "x"); console.error("angle 2 has no sound"); console.log('__TRIMHALL_ANGLECUT__{"ok":false,"error":"x"}'); process.exit(1);)",
       "anglecut produced no result (stderr: angle 2 has no sound)"},
      {"plan no answer", true, R"(import fs from "node:fs"; const out = process.argv[process.argv.indexOf("--out") + 1];
fs.writeFileSync(out, "x");)",
       "anglecut produced no result"},
      {"render ok false", false, R"(console.log('__TRIMHALL_ANGLECUT__{"ok":false}');)", "anglecut produced no result"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Cut c;
    c.res.script("anglecut.mjs", row.script);
    // The scratch root sits in the user's private temp folder and not in one of the test's own
    // folders, so it is looked up the same way here.
    const fs::path scratch_root = core::private_temp_dir().value() / clip_workspace::RUN_SCRATCH_ROOT;
    auto r = c.run(row.plan_only, "a brief");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(row.starts)) << r.error();
    EXPECT_TRUE(c.revealed.empty());
    // No folder of this process is left in the scratch root.
    const std::string mine = fmt::format("anglecut-plan-{}-", ::getpid());
    // The root may not exist yet, and other processes may keep folders in it, so only names
    // carrying this process's id are judged.
    if (fs::exists(scratch_root)) {
      for (const auto& e : fs::directory_iterator(scratch_root)) {
        EXPECT_FALSE(e.path().filename().string().starts_with(mine)) << e.path();
      }
    }
  }
  // No script is written for this one, so the run stops before any child starts.
  Cut missing;
  auto r = missing.run(true, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("anglecut orchestrator missing: ")) << r.error();
}

TEST(Anglecut, RenderedEditIsMasteredThenRevealed) {
  Cut c;
  // The script reports the path it was given as out, which is a hidden working file and not the
  // final name. The answer checked below holds the Downloads path, so anglecut_in replaces that
  // field after placing the file.
  c.res.script("anglecut.mjs", R"(import fs from "node:fs";
const out = process.argv[process.argv.indexOf("--out") + 1];
fs.writeFileSync(out, "program");
console.log("__TRIMHALL_ANGLECUT__" + JSON.stringify({ ok: true, out, argv: process.argv.slice(2) }));
)");
  // The loudness pass leaves its mark in the file, so the test sees it ran before the reveal.
  c.res.script("normalize_loudness.mjs", R"(import fs from "node:fs";
const file = process.argv[process.argv.indexOf("--in") + 1];
fs.appendFileSync(file, " mastered in " + process.env.TRIMHALL_RENDER_DIR);
console.log('__TRIMHALL_LOUDNESS__ {"ok":true,"lufs":-14}');
)");
  const Json got = answer_of(c.run(false, "  cut on the laughs "));
  const auto argv = got.at("argv").get<std::vector<std::string>>();
  // Only the last two arguments are compared, as the ones before them hold the working path. The
  // blanks around the brief are gone, while those inside it stay.
  const std::vector<std::string> tail(argv.end() - 2, argv.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--brief", "cut on the laughs"}));
  const fs::path out = c.downloads / "Cut.mp4";
  EXPECT_EQ(got.at("out"), out.string());
  ASSERT_EQ(c.revealed, std::vector<fs::path>{out});
  // The mark appears once and names the render folder under the resources, so the loudness pass
  // ran a single time and was given that folder in TRIMHALL_RENDER_DIR.
  EXPECT_EQ(testkit::read_file(out), "program mastered in " + (c.res.dir.path() / "render").string());
  // A second edit of the same name gets the next free name.
  auto again = c.run(false, std::nullopt);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(Json::parse(*again).at("out"), (c.downloads / "Cut (1).mp4").string());
}

TEST(Anglecut, AFileSavedUnderTheNameMidRunStaysAndTheEditTakesTheNextName) {
  // The person saves under the edit's name while it renders: over the empty placeholder in place,
  // or by a rename over it. Their file stays; the edit lands beside it.
  for (const char* how :
       {"writeFileSync(saved, mine)", "writeFileSync(saved + '.tmp', mine); fs.renameSync(saved + '.tmp', saved)"}) {
    SCOPED_TRACE(how);
    Cut c;
    const fs::path saved = c.downloads / "Cut.mp4";
    // The first form writes into the placeholder, which keeps its inode but is no longer empty;
    // the second puts a different inode under the name. Looking only at the size or only at the
    // identity would miss one of the two ways a claim can be lost. Each form is spliced in after
    // "fs.", so it has to begin with a method name.
    c.res.script("anglecut.mjs", fmt::format(R"(import fs from "node:fs";
const out = process.argv[process.argv.indexOf("--out") + 1];
const saved = {}, mine = "the person's own file";
fs.{};
fs.writeFileSync(out, "program");
console.log("__TRIMHALL_ANGLECUT__" + JSON.stringify({{ ok: true, out }}));
)",
                                             Json(saved.string()).dump(), how));
    const Json got = answer_of(c.run(false, std::nullopt));
    EXPECT_EQ(testkit::read_file(saved), "the person's own file");
    const fs::path next = c.downloads / "Cut (1).mp4";
    EXPECT_EQ(got.at("out"), next.string());
    // There is no loudness script in this Cut, so the program lands exactly as it was written: a
    // missing mastering step does not stop the edit.
    EXPECT_EQ(testkit::read_file(next), "program");
    EXPECT_EQ(c.revealed, std::vector<fs::path>{next});
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(c.downloads.path())) names.push_back(e.path().filename().string());
    // A folder is listed in no set order. Sorted by bytes, "Cut (1).mp4" comes first because a
    // space sorts before a dot. Comparing the full list also shows that no hidden working file was
    // left behind.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Cut (1).mp4", "Cut.mp4"}));
  }
}

TEST(Anglecut, TwoEditsOfOneNameRunningTogetherLeaveTwoFiles) {
  Cut c;
  // Kept in the spine folder, so the marks the two scripts leave for each other do not mix with
  // the edits in Downloads. Each script adds a file named by its process id and waits until there
  // are two, giving up after 120 seconds if the other never starts.
  const fs::path met = c.spine / "met";
  fs::create_directories(met);
  // Each edit waits until both have started, so their runs overlap.
  c.res.script("anglecut.mjs", fmt::format(R"(import fs from "node:fs";
const out = process.argv[process.argv.indexOf("--out") + 1];
const met = {};
fs.writeFileSync(met + "/" + process.pid, "");
const until = Date.now() + 120000;
while (fs.readdirSync(met).length < 2 && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
fs.writeFileSync(out, "program " + process.pid);
console.log("__TRIMHALL_ANGLECUT__" + JSON.stringify({{ ok: true, out }}));
)",
                                           Json(met.string()).dump()));
  clip_workspace::AnglecutRun what;
  what.whisper_model = "/nowhere/ggml-base.en.bin";
  what.perception_spine = false;
  // Both begin as errors, so an edit that never stored its result would be reported by answer_of.
  core::Result<std::string> a = core::err(std::string()), b = core::err(std::string());
  // Calls anglecut_in directly with no reveal callback. Going through c.run would have both
  // threads append to the one revealed list without a lock.
  auto edit = [&](core::Result<std::string>& into) {
    into = clip_workspace::anglecut_in(clip_workspace::group_runner(nullptr), c.res.dir.path(), c.downloads.path(),
                                       c.spine.path(), c.angles.files, "Cut.mp4", what, nullptr);
  };
  std::thread first(edit, std::ref(a)), second(edit, std::ref(b));
  first.join();
  second.join();
  const fs::path one = answer_of(a).at("out").get<std::string>(), two = answer_of(b).at("out").get<std::string>();
  // Either thread may claim the plain name first, so the two paths are compared as a set.
  EXPECT_EQ((std::set<fs::path>{one, two}), (std::set<fs::path>{c.downloads / "Cut.mp4", c.downloads / "Cut (1).mp4"}));
  // Each program holds the process id of its script, so equal contents would mean that one edit
  // had overwritten the other's file.
  EXPECT_NE(testkit::read_file(one), testkit::read_file(two));
  EXPECT_TRUE(testkit::read_file(one).starts_with("program "));
}

// A render killed mid-way (kill -9) leaves its empty claim and its part file; the next launch's
// sweep removes them and nothing else: not a running writer's claim, not the person's files.
TEST(Anglecut, AKilledEditsLeftoversGoAtTheNextLaunchAndNothingElse) {
  Cut c;
  TempDir records;
  // Has to be set before the fork below, so that the child inherits it and notes its claim in the
  // folder that the parent sweeps later.
  platform::desktop::set_leftover_records(records.path());
  const fs::path pids = c.spine / "pids";
  // Writes a part the way the real script names it, and one the way the loudness pass names its
  // own, then stays until it is killed.
  c.res.script("anglecut.mjs",
               fmt::format(R"(import fs from "node:fs";
import path from "node:path";
const out = process.argv[process.argv.indexOf("--out") + 1];
fs.writeFileSync(path.join(path.dirname(out), "." + path.basename(out) + ".part-" + process.pid + ".mp4"), "half a program");
fs.writeFileSync(path.join(path.dirname(out), "." + path.basename(out) + ".loudness-" + process.pid + ".mp4"), "half mastered");
fs.writeFileSync({} + ".tmp", String(process.pid));
fs.renameSync({} + ".tmp", {});
setTimeout(() => {{}}, 600000);
)",
                           Json(pids.string()).dump(), Json(pids.string()).dump(), Json(pids.string()).dump()));
  // The person's own files, one hidden and named like a part of another name.
  testkit::write_file(c.downloads / "Other.mp4", "");
  // It has the look of a render's part file, but no record names a claim on Other.mp4. The sweep
  // must go by what was noted and not by the pattern alone.
  testkit::write_file(c.downloads / ".Other.mp4.part", "theirs");
  // A running writer's claim: this process's.
  auto live = clip_workspace::claim_out_path_in(c.downloads.path(), "Live.mp4");
  ASSERT_TRUE(live) << live.error();
  ::close(live->fd);
  // The record carries the file's identity as well as its path. Closing the descriptor above
  // leaves the empty file in place, and held keeps the record until drop() is called.
  platform::desktop::NotedLeftover held(platform::desktop::LeftoverKind::Claim, live->path, live->identity);

  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  // The child leaves through _exit, which runs no destructors. A normal return would remove the
  // temporary folders that the parent is still using.
  if (writer == 0) {
    (void)c.run(false, std::nullopt);
    ::_exit(0);
  }
  std::string node_pid;
  // Waits up to 6000 times 20 ms, which is 120 seconds. The script writes its process id to a
  // temporary name and renames it, so a read here never meets a half-written number, and both part
  // files already exist by then.
  for (int k = 0; k < 6000 && node_pid.empty(); ++k) {
    if (fs::exists(pids)) node_pid = testkit::read_file(pids);
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Without an id the stoi below would throw. Both processes have to be killed by name, because
  // SIGKILL on the writer does not reach the node process it started.
  ASSERT_FALSE(node_pid.empty());
  ::kill(writer, SIGKILL);
  ::kill(static_cast<pid_t>(std::stoi(node_pid)), SIGKILL);
  int status = 0;
  // The child is reaped before the sweep, since a dead process that has not been waited for still
  // holds its process id.
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  // Ending by a signal proves the writer was stopped midway. Had the run finished by itself, it
  // would have left through _exit and there would be no leftovers to test.
  ASSERT_TRUE(WIFSIGNALED(status));
  // What the kill left: the empty claim and the part named after it.
  EXPECT_EQ(fs::file_size(c.downloads / "Cut.mp4"), 0u);
  // The name grows in two steps. The claim Cut.mp4 gives the working file .Cut.mp4.anglecut.mp4,
  // and the script puts another dot in front and its part suffix behind, hence the two leading
  // dots.
  EXPECT_TRUE(fs::exists(c.downloads / fmt::format("..Cut.mp4.anglecut.mp4.part-{}.mp4", node_pid)));
  EXPECT_TRUE(fs::exists(c.downloads / fmt::format("..Cut.mp4.anglecut.mp4.loudness-{}.mp4", node_pid)));

  const auto swept = platform::desktop::sweep_leftovers(records.path());
  // One record belongs to the killed edit. The other was made by this process, which is still
  // running, so it is counted as live and left alone.
  EXPECT_EQ(swept.records, 1u);
  EXPECT_EQ(swept.live, 1u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(c.downloads.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Live.mp4 is as empty as the removed Cut.mp4 was, so being empty is not what condemns a file;
  // the state of its writer is.
  EXPECT_EQ(names, (std::vector<std::string>{".Other.mp4.part", "Live.mp4", "Other.mp4"}));
  // The running writer's record stays until its writer lets go.
  EXPECT_EQ(std::distance(fs::directory_iterator(records.path()), fs::directory_iterator()), 1);
  held.drop();
  EXPECT_TRUE(fs::is_empty(records.path()));
  // The setting belongs to the whole process and the folder it names goes away with this test, so
  // it is cleared for the tests that follow.
  platform::desktop::set_leftover_records(std::nullopt);
}

TEST(Anglecut, OutputPlaceFailuresComeBeforeTheChild) {
  Cut c;
  c.res.script("anglecut.mjs", "console.log('__TRIMHALL_ANGLECUT__{}'); process.exit(0);");
  clip_workspace::AnglecutRun what;
  // The Downloads and cache folders are passed as results, so an error from looking them up can be
  // handed in as it is. It must come back word for word; had the child been started, its own
  // answer or a "produced no result" message would come back instead.
  auto no_downloads = clip_workspace::anglecut_in(clip_workspace::group_runner(nullptr), c.res.dir.path(),
                                                  core::err(std::string("Could not locate the Downloads directory")),
                                                  c.spine.path(), c.angles.files, "x.mp4", what, nullptr);
  ASSERT_FALSE(no_downloads);
  EXPECT_EQ(no_downloads.error(), "Could not locate the Downloads directory");
  auto no_cache = clip_workspace::anglecut_in(clip_workspace::group_runner(nullptr), c.res.dir.path(),
                                              c.downloads.path(), core::err(std::string("create cache /x: denied")),
                                              c.angles.files, "x.mp4", what, nullptr);
  ASSERT_FALSE(no_cache);
  EXPECT_EQ(no_cache.error(), "create cache /x: denied");
}

TEST(ClipLoudness, NeverFailsItsCaller) {
  TempDir t;
  const fs::path clip = t / "clip.mp4";
  testkit::write_file(clip, "clip");
  // The answer is nothing when the pass could not give one, and the object's text when it did,
  // even if that says ok false and the script exits with 1. An empty script is still written for
  // the second row, so that the failure comes from starting node.
  struct Row {
    const char* name;
    std::optional<std::string> script;
    std::optional<std::string> node;
    std::optional<std::string> answer;
  } rows[] = {
      {"no script", std::nullopt, std::nullopt, std::nullopt},
      {"node cannot start", "", "/nonexistent/node", std::nullopt},
      {"no marker", "console.log('done');", std::nullopt, std::nullopt},
      {"ok false is still an answer",
       R"(console.log('__TRIMHALL_LOUDNESS__ {"ok":false,"error":"silent"}'); process.exit(1);)", std::nullopt,
       R"({"ok":false,"error":"silent"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Resources res;
    if (row.script) res.script("normalize_loudness.mjs", *row.script);
    ScopedEnv node(runtime::NODE_VAR, row.node);
    Events ev;
    EXPECT_EQ(clip_workspace::master_clip_loudness(ev.runner(), res.dir.path(), res.dir.path() / "render", clip),
              row.answer);
    if (!row.script) {
      EXPECT_EQ(ev.stage_count("master"), 0u);
    }
    // None of these scripts touches the clip, so any change would come from the calling code. The
    // clip has to stay usable when mastering fails.
    EXPECT_EQ(testkit::read_file(clip), "clip");
  }
}

// ---- the real scripts on angles made here

using testkit::ffmpeg;

// One sound (noise in irregular bursts) recorded by two cameras, the second started `delay_ms`
// earlier, so the same moment shows later in its file; each camera with its own picture.
std::vector<std::string> two_angles(const fs::path& dir, int delay_ms) {
  // Each between() term is 1 during its burst and 0 outside it, and 0.03 keeps a faint noise in
  // the gaps. The uneven spacing leaves one clear match between the recordings, and the fixed seed
  // gives both the same noise. Without eval=frame the volume would be worked out once and the
  // bursts would be lost.
  const std::string bursts =
      "anoisesrc=d=9:seed=7,volume='between(t,0.5,0.9)+between(t,2.1,2.3)+between(t,3.7,4.6)+between(t,6.0,6.2)+0.03':"
      "eval=frame";
  // A space in both names and a leading dash in the second carry awkward file names through the
  // real scripts as well.
  const fs::path a = dir / "cam one.mp4", b = dir / "-cam two.mp4";
  // The maps put the picture first and the sound second, though the inputs come in the opposite
  // order.
  ffmpeg({"-f", "lavfi", "-i", bursts, "-f", "lavfi", "-i", "testsrc=d=9:s=160x120:r=15", "-map", "1", "-map", "0",
          "-shortest", "-c:v", "libx264", "-c:a", "aac", a.string()});
  // adelay puts silence in front of the sound, and -shortest cuts the file at the nine seconds of
  // its picture. With a delay of 1500 ms the last 1.5 seconds of the sound are therefore missing
  // from this file.
  ffmpeg({"-f", "lavfi", "-i", bursts + fmt::format(",adelay={}", delay_ms), "-f", "lavfi", "-i",
          "testsrc2=d=9:s=160x120:r=15", "-map", "1", "-map", "0", "-shortest", "-c:v", "libx264", "-c:a", "aac",
          b.string()});
  return {a.string(), b.string()};
}

const fs::path& real_resources() {
  static const fs::path root = testkit::source_dir();
  return root;
}

TEST(MulticamReal, SyncFindsTheOffsetBetweenTwoCamerasAndThePrescanUsesIt) {
  TempDir t;
  const auto files = two_angles(t.path(), 1500);
  Events ev;
  const Json got = answer_of(clip_workspace::prescan_blocking(ev.runner(), real_resources(), files, 30000));
  ASSERT_TRUE(got.at("synced").get<bool>()) << got.dump();
  const auto offsets = got.at("offsets").get<std::vector<std::int64_t>>();
  ASSERT_EQ(offsets.size(), 2u);
  // The difference of the two offsets is compared, not each value, so it does not matter which
  // camera the script takes as its zero.
  EXPECT_NEAR(static_cast<double>(offsets[1] - offsets[0]), 1500.0, 40.0);
  EXPECT_GE(ev.stage_count("sync angles"), 2u);
  // The span both cameras cover is the shorter file less the head start.
  EXPECT_NEAR(got.at("span_ms").get<double>(), 7500.0, 100.0);
  // The same sound on both: the slices' levels agree within a few dB.
  const Json& slice = got.at("slices").at(0).at("angles");
  EXPECT_NEAR(slice.at(0).at("level_db").get<double>(), slice.at(1).at("level_db").get<double>(), 3.0);
  // The other way round the offset is negative.
  const Json back =
      answer_of(clip_workspace::prescan_blocking(ev.runner(), real_resources(), {files[1], files[0]}, 30000));
  const auto rev = back.at("offsets").get<std::vector<std::int64_t>>();
  EXPECT_NEAR(static_cast<double>(rev[1] - rev[0]), -1500.0, 40.0);
}

TEST(MulticamReal, OneFileGivenTwiceIsRefusedAsIdenticalAngles) {
  TempDir t;
  const auto files = two_angles(t.path(), 0);
  const std::vector<std::string> twice{files[0], files[0]};
  const Json scan = answer_of(
      clip_workspace::prescan_blocking(clip_workspace::group_runner(nullptr), real_resources(), twice, 40000));
  EXPECT_EQ(scan.at("speaker_aware"), false);
  EXPECT_EQ(scan.at("speaker_reason"), "angles_identical");
  EXPECT_EQ(scan.at("verdict"), "refuse");
  EXPECT_EQ(scan.at("identical_fraction"), 1.0);
  EXPECT_TRUE(scan.at("refusal_how").is_string());
  // Two different recordings of one sound are not the same file.
  const Json two = answer_of(
      clip_workspace::prescan_blocking(clip_workspace::group_runner(nullptr), real_resources(), files, 40000));
  // With no delay the two files share their sound and differ only in their pictures, testsrc and
  // testsrc2, so matching sound alone must not make them identical.
  EXPECT_LT(two.at("identical_fraction").get<double>(), 0.5) << two.dump();
  EXPECT_NE(two.at("speaker_reason"), "angles_identical");
}

TEST(MulticamReal, EditPlanWithoutASpeechModelAndTheRenderedProgram) {
  TempDir t;
  Cut c;
  c.angles.files = two_angles(t.path(), 1500);
  // From here run uses the source tree's scripts in place of the Cut's own folder, while Downloads
  // and the spine stay temporary.
  c.resources = real_resources();
  // Plan only: the plan comes, with an empty transcript and a note saying why.
  const Json plan = answer_of(c.run(true, "keep it tight"));
  EXPECT_EQ(plan.at("transcript"), Json::array());
  bool noted = false;
  for (const auto& n : plan.at("notes")) noted |= n.get<std::string>().starts_with("no speech model at /nowhere/");
  EXPECT_TRUE(noted) << plan.at("notes").dump();
  EXPECT_NEAR(static_cast<double>(plan.at("offsets").at(1).get<std::int64_t>()), 1500.0, 40.0);
  const Json& shots = plan.at("shots");
  ASSERT_FALSE(shots.empty());
  EXPECT_EQ(shots.front().at("start_ms"), 0);
  // The shots begin at 0 and the last ends exactly at the program's length, which is given in
  // seconds while the shots are in milliseconds.
  EXPECT_EQ(shots.back().at("end_ms").get<double>(), plan.at("duration_s").get<double>() * 1000);
  EXPECT_TRUE(plan.at("plan").contains("speaker_reason"));
  EXPECT_TRUE(plan.at("out").is_null());
  // Checked before the render below, because that one does put a file into the same folder.
  EXPECT_TRUE(fs::is_empty(c.downloads.path()));

  // Rendered: one file in Downloads, H.264 and AAC, mastered to the clip target, then revealed.
  const Json done = answer_of(c.run(false, std::nullopt, "Pod"));
  testkit::expect_recorded_shape("trimhall_anglecut", done.dump(), {t.path().string(), c.downloads.path().string()});
  const fs::path out = c.downloads / "Pod.mp4";
  EXPECT_EQ(done.at("out"), out.string());
  ASSERT_EQ(c.revealed, std::vector<fs::path>{out});
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(c.downloads.path())) names.push_back(e.path().filename().string());
  // The full listing has one entry, so the working file, the script's part and the loudness pass's
  // part are all gone.
  EXPECT_EQ(names, std::vector<std::string>{"Pod.mp4"});
  const auto probe =
      testkit::run_ffprobe({"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", out.string()});
  EXPECT_EQ(probe.out, "h264\naac\n");
  // The cameras record one channel; the program is stereo, as every export is.
  const auto layout = testkit::run_ffprobe({"-v", "error", "-select_streams", "a:0", "-show_entries",
                                            "stream=channels,channel_layout", "-of", "csv=p=0", out.string()});
  EXPECT_EQ(layout.out, "2,stereo\n");
  const auto meter = testkit::run_ffmpeg({"-i", out.string(), "-af", "ebur128", "-f", "null", "-"});
  // ebur128 prints a running "I:" value as it goes and a final one in its summary, all on stderr.
  // Searching from the end finds the summary; the number starts two characters on, and stod skips
  // the blanks before it.
  const auto at = meter.err.rfind("I:");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NEAR(std::stod(meter.err.substr(at + 2)), -14.0, 1.0);
}

// Names of 240 to 255 bytes whose cut falls inside a four-byte character: the edit's hidden file,
// the script's part and the loudness pass's part are all named after the claim, and all fit, so
// the program lands whole and mastered under a name that fits, first and numbered.
TEST(MulticamReal, LongNamesLandWholeUnderNamesThatFit) {
  TempDir t;
  // Encoded once and shared by both lengths, since the edits only read the angles.
  const auto files = two_angles(t.path(), 700);
  for (const std::size_t total : {std::size_t{240}, std::size_t{255}}) {
    SCOPED_TRACE(total);
    const std::string requested = testkit::long_clip_name(total);
    ASSERT_EQ(requested.size(), total);
    // A new Cut for each length starts with an empty Downloads folder, so numbering begins again.
    Cut c;
    c.angles.files = files;
    c.resources = real_resources();
    std::vector<fs::path> outs;
    // The longest twice: the second lands under the numbered name.
    for (int k = 0; k < (total == 255 ? 2 : 1); ++k) {
      const Json done = answer_of(c.run(false, std::nullopt, requested));
      ASSERT_TRUE(done.is_object() && done.contains("out")) << done.dump();
      outs.emplace_back(done.at("out").get<std::string>());
    }
    const auto names = testkit::landed_names(c.downloads.path(), requested);
    ASSERT_EQ(names.size(), outs.size());
    if (outs.size() == 2) {
      const std::string first = outs[0].filename().string();
      // Taking off the four bytes of ".mp4" and adding " (1).mp4" gives the second name, so the
      // stem was not cut any shorter to fit the number: that room was already kept when the first
      // name was made.
      EXPECT_EQ(outs[1].filename().string(), first.substr(0, first.size() - 4) + " (1).mp4");
    }
    // Both edits of the longest name went through the same Cut, so the list holds each reveal once
    // and in order.
    EXPECT_EQ(c.revealed, outs);
    for (const auto& out : outs) {
      // Decoding every frame to the null output finds a program that was cut short or damaged,
      // which the name and the reveal alone would not show.
      const auto decode = testkit::run_ffmpeg({"-v", "error", "-i", out.string(), "-f", "null", "-"});
      EXPECT_EQ(decode.exit_code, 0) << decode.err;
      const auto meter = testkit::run_ffmpeg({"-i", out.string(), "-af", "ebur128", "-f", "null", "-"});
      const auto at = meter.err.rfind("I:");
      ASSERT_NE(at, std::string::npos);
      EXPECT_NEAR(std::stod(meter.err.substr(at + 2)), -14.0, 1.0);
    }
  }
}

}  // namespace
}  // namespace marlow
