// The browser clip render and the renderer check: the command's failures and answers against
// wrapper scripts this test writes, and the real renderer (the compositor under Xvfb and ffmpeg)
// on a source ffmpeg makes here, read back with ffprobe and ffmpeg's loudness meter.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "core/json.hpp"
#include "core/temp_dir.hpp"
#include "runtime/export_tracker.hpp"
#include "runtime/resources.hpp"
#include "support/long_names.hpp"
#include "support/numbered_media.hpp"
#include "support/testkit.hpp"
#include "clip_workspace/browser_render.hpp"

namespace marlow {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testkit::ScopedEnv;
using testkit::TempDir;

// A resources root with a render wrapper of the test's own and a render bundle entry (which the
// command only checks for).
struct Install {
  // Drives render_clip_in and ensure_browser_in from outside and checks what they answer, what
  // they report and what they leave on disk. Most tests build an Install whose wrapper script
  // plays the renderer: it reads its flags, writes a clip and prints a marked result line, which
  // the command turns into a result or an error. Places gathers the files, records and reveals,
  // and Hooks counts the export scope opening and closing. The tests at the end use the staged
  // resources instead, so a display and the built compositor are needed there.
  TempDir dir;
  fs::path sidecar() const { return dir.path() / "sidecar"; }
  fs::path render() const { return dir.path() / "render"; }
  // Both folders and the bundle entry exist from the start, but no script does, so a test that
  // writes none reaches the error for a missing wrapper or helper.
  Install() {
    fs::create_directories(sidecar());
    fs::create_directories(render());
    testkit::write_file(render() / "render-cli.mjs", "// the bundle entry is only looked for\n");
  }
  // Takes the whole script and not a fragment, so a body has to begin with HEAD if it calls
  // flag().
  void wrapper(const std::string& body) const { testkit::write_file(sidecar() / "render.mjs", body); }
};

// Wrapper script heads: the flags, and a note of the edit list's path for the test to check.
const std::string HEAD = R"(import fs from "node:fs";
const flag = (n) => process.argv[process.argv.indexOf("--" + n) + 1];
if (process.env.NOTE_FILE) fs.writeFileSync(process.env.NOTE_FILE, flag("edl"));
)";

// One render's surroundings: where clips land and what was reported about them. The callbacks
// handed out by places() point back into this object, so it has to outlive every render started
// with them.
struct Places {
  Install install;
  TempDir downloads;
  TempDir notes;
  std::vector<std::pair<fs::path, std::optional<double>>> records;
  std::vector<fs::path> revealed;
  // Renders may run on several threads and call back from them, so both lists are filled under
  // this lock. The tests read them without it, after the renders have returned.
  std::mutex mu;
  clip_workspace::RenderPlaces places() {
    clip_workspace::RenderPlaces p;
    p.resources = install.dir.path();
    p.downloads = downloads.path();
    p.browser_home = notes.path() / "browser";
    p.record = [this](const fs::path& out, std::optional<double> s) {
      std::lock_guard lock(mu);
      records.emplace_back(out, s);
    };
    p.reveal = [this](const fs::path& out) {
      std::lock_guard lock(mu);
      revealed.push_back(out);
    };
    return p;
  }
  // Sorted because a directory is listed in no fixed order. Dot files are listed too, so a
  // leftover ".Clip.mp4.part" would show up here as well as an unreturned name.
  std::vector<std::string> downloaded() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(downloads.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Counts how often the export scope opens (evicted) and closes (released). The hooks are set for
// the whole process, so only one of these should be alive at a time, and the destructor has to
// take them out before the counters they write to are gone.
struct Hooks {
  int evicted = 0, released = 0;
  Hooks() {
    export_tracker::set_background_hooks({[this] { ++evicted; }, [this] { ++released; }});
  }
  ~Hooks() { export_tracker::set_background_hooks({}); }
};

TEST(BrowserRender, FailuresCloseTheScopeAndLeaveNothingBehind) {
  TempDir t;
  const fs::path src = t / "source.mp4";
  testkit::write_file(src, "the wrappers here never read it");
  fs::create_directory(t / "folder.mp4");
  // Opening a FIFO with no writer would block the test, so this source has to be refused by its
  // kind before anything reads it.
  ASSERT_EQ(::mkfifo((t / "fifo.mp4").c_str(), 0600), 0);
  const std::string edl = R"({"edl_version":"0.1"})";
  // One way to fail and the start of its error. The rows run from the renderer's own answers,
  // through a missing program, wrapper or bundle, to sources and edit lists that are refused at
  // the door. Lines from standard error are quoted newest first, so "first" then "second" reads
  // "second | first". The deep and the oversized edit lists are well-formed JSON, so it is the
  // depth and the size that get them refused.
  struct Row {
    const char* name;
    std::optional<std::string> wrapper;  // nothing: no wrapper installed
    std::string src, edl;
    std::string error;  // the sentence's start
    // False for a bad source or a bad edit list: both are refused before the background is asked
    // to make room. A missing wrapper or bundle is found only after that, so those rows still
    // expect one opening and one closing.
    bool scope = true;  // whether the export scope opened
    // Stands in for the node program. A path that doesn't exist makes the spawn itself fail, with
    // the wrapper in place.
    std::optional<std::string> node = std::nullopt;
    bool bundle = true;
  } rows[] = {
      {"no marker", HEAD + "console.error('first'); console.error('second'); console.log('done');", src.string(), edl,
       "render produced no result (stderr: second | first)"},
      {"text after the marker is not JSON", HEAD + "console.log('__EDL_RESULT__ {nope');", src.string(), edl,
       "render produced no result (stderr: )"},
      {"ok false with an error",
       HEAD + R"(console.log('__EDL_RESULT__ {"ok":false,"error":"the source has no picture"}');)", src.string(), edl,
       "render failed: the source has no picture"},
      {"ok false without an error", HEAD + R"(console.log('__EDL_RESULT__ {"ok":false}');)", src.string(), edl,
       "render failed: unknown"},
      {"ok but nothing written", HEAD + R"(console.log('__EDL_RESULT__ {"ok":true,"width":2,"height":2}');)",
       src.string(), edl, "render failed: the renderer answered but wrote no clip"},
      {"ok not a boolean", HEAD + R"(console.log('__EDL_RESULT__ {"ok":"true","width":5}');)", src.string(), edl,
       "render failed: unknown"},
      // The renderer wrote into its part file and over the claim, then failed.
      {"a failed render that wrote", HEAD + R"(const out = flag("out");
fs.writeFileSync(out.replace(/[^/]*$/, (n) => "." + n + ".part"), "half a clip");
console.log('__EDL_RESULT__ {"ok":false,"error":"ffmpeg exited 1"}');)",
       src.string(), edl, "render failed: ffmpeg exited 1"},
      {"spawn failure", HEAD, src.string(), edl, "render spawn failed: ", true, "/nonexistent/node"},
      {"wrapper missing", std::nullopt, src.string(), edl, "render wrapper missing: "},
      {"bundle missing", HEAD, src.string(), edl, "render bundle missing: ", true, std::nullopt, false},
      {"a folder as the source", HEAD, (t / "folder.mp4").string(), edl, "source video not found: ", false},
      {"a FIFO as the source", HEAD, (t / "fifo.mp4").string(), edl, "source video not found: ", false},
      {"a device as the source", HEAD, "/dev/zero", edl, "source video not found: ", false},
      {"a missing source", HEAD, (t / "none.mp4").string(), edl, "source video not found: ", false},
      {"edlJson not JSON", HEAD, src.string(), "{", "bad edl_json: ", false},
      {"edlJson 100,000 deep", HEAD, src.string(), std::string(100000, '[') + std::string(100000, ']'),
       "bad edl_json: ", false},
      {"edlJson over 16 MiB", HEAD, src.string(), "\"" + std::string(17u << 20, 'x') + "\"", "bad edl_json: ", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Places p;
    // Places is new for each row, so a clip or record left by one failure can't be mistaken for
    // the next one's.
    if (row.wrapper) p.install.wrapper(*row.wrapper);
    if (!row.bundle) fs::remove(p.install.render() / "render-cli.mjs");
    const fs::path note = p.notes / "edl-path";
    // The wrapper inherits this variable, and HEAD writes the path of its edit list into the file
    // named here.
    ScopedEnv note_env("NOTE_FILE", note.string());
    ScopedEnv node(runtime::NODE_VAR, row.node);
    Hooks hooks;
    // Reveal is asked for, so the empty record and reveal lists below come from the failure and
    // not from the request.
    auto r = clip_workspace::render_clip_in(p.places(), row.edl, row.src, "Clip.mp4", true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(row.error)) << r.error();
    EXPECT_EQ(hooks.evicted, row.scope ? 1 : 0);
    // Holds for both kinds of row: 1 and 1 when the scope opened, 0 and 0 when it didn't. An
    // export that opened without closing would leave the background work evicted.
    EXPECT_EQ(hooks.released, hooks.evicted);
    // Neither the claimed name nor the part beside it may survive, including in the row whose
    // wrapper wrote "half a clip" into the part.
    EXPECT_TRUE(p.downloaded().empty()) << ::testing::PrintToString(p.downloaded());
    EXPECT_TRUE(p.records.empty());
    EXPECT_TRUE(p.revealed.empty());
    // The edit list the wrapper was handed is gone with its run.
    if (fs::exists(note)) {
      // The note holds a path, so this reads the path and then looks for the edit list itself.
      // Rows in which no wrapper ran have no note and skip the check.
      EXPECT_FALSE(fs::exists(testkit::read_file(note)));
    }
  }
}

// A failed render gives its claimed name back only while the claim is still the empty file it
// made: what another writer has put into it meanwhile stays.
TEST(BrowserRender, AFailedRenderKeepsWhatAnotherWriterPutUnderItsClaim) {
  TempDir t;
  const fs::path src = t / "source.mp4";
  testkit::write_file(src, "the wrapper here never reads it");
  Places p;
  // The script writes straight to the claimed name and not to a part, so by the time the failure
  // is handled the claim is no longer empty.
  p.install.wrapper(HEAD + R"(fs.writeFileSync(flag("out"), "someone else's clip");
console.log('__EDL_RESULT__ {"ok":false,"error":"ffmpeg exited 1"}');)");
  Hooks hooks;
  auto r = clip_workspace::render_clip_in(p.places(), R"({"edl_version":"0.1"})", src.string(), "Clip.mp4", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "render failed: ffmpeg exited 1");
  // Deleting the claim without looking at it first would lose the other writer's clip and leave
  // this list empty.
  EXPECT_EQ(p.downloaded(), std::vector<std::string>{"Clip.mp4"});
  EXPECT_EQ(testkit::read_file(p.downloads.path() / "Clip.mp4"), "someone else's clip");
  EXPECT_TRUE(p.records.empty());
}

TEST(BrowserRender, AnswersRecordsAndRevealsAsAsked) {
  TempDir t;
  const fs::path src = t / "source.mp4";
  testkit::write_file(src, "frames");
  // The wrapper writes its clip and answers what the row asks; the edit list it saw is echoed
  // into the clip so the test sees it arrived byte for byte.
  auto wrapper = [](const std::string& answer) {
    // The edit list is copied as raw bytes, so the accented letter in it would show any
    // re-encoding on the way. The progress line comes first, which puts it between the start and
    // end events.
    return HEAD + "console.log('__MARLOW_PROGRESS__ {\"pct\":50}');\n" +
           "fs.writeFileSync(flag(\"out\"), fs.readFileSync(flag(\"edl\")));\nconsole.log('__EDL_RESULT__ " + answer +
           "');\n";
  };
  // The answer the wrapper prints and what has to come of it. Seconds are frames over 30 for this
  // edit list, which names no rate: 60 frames give 2.0 and 45 give 1.5, while 0 frames give no
  // length instead of a length of 0. A size that isn't a whole number, doesn't fit 64 signed bits
  // or comes as a string reads as 0, and the render still succeeds.
  struct Row {
    const char* name;
    std::string answer;
    std::optional<bool> reveal;
    std::int64_t width, height, frames;
    // False only for an explicit reveal of false, which turns off the record as well as the
    // reveal. Leaving reveal out counts as true.
    bool recorded;
    std::optional<double> seconds;
  } rows[] = {
      {"reveal absent", R"({"ok":true,"width":1080,"height":1920,"durationInFrames":60})", std::nullopt, 1080, 1920, 60,
       true, 2.0},
      {"reveal true", R"({"ok":true,"width":720,"height":1280,"durationInFrames":45})", true, 720, 1280, 45, true, 1.5},
      {"reveal false", R"({"ok":true,"width":1080,"height":1920,"durationInFrames":60})", false, 1080, 1920, 60, false,
       std::nullopt},
      {"no frames", R"({"ok":true,"width":1080,"height":1920,"durationInFrames":0})", true, 1080, 1920, 0, true,
       std::nullopt},
      {"no sizes", R"({"ok":true})", true, 0, 0, 0, true, std::nullopt},
      {"fractions and overflow", R"({"ok":true,"width":1080.5,"height":18446744073709551615,"durationInFrames":"60"})",
       true, 0, 0, 0, true, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Places p;
    p.install.wrapper(wrapper(row.answer));
    std::vector<Json> events;
    Hooks hooks;
    // A copy, so that the event callback can be added; its record and reveal callbacks still fill
    // p.
    clip_workspace::RenderPlaces places = p.places();
    places.emit = [&](const Json& v) { events.push_back(v); };
    const std::string edl = R"({"edl_version":"0.1","captions":{"tokens":[{"text":"héllo"}]}})";
    // The name is given without an extension, and the clip is expected as "My clip.mp4".
    auto r = clip_workspace::render_clip_in(places, edl, src.string(), "My clip", row.reveal);
    ASSERT_TRUE(r) << r.error();
    // The render's progress reaches the pages under its stage, framed by its start and end.
    ASSERT_GE(events.size(), 3u);
    // The wrapper printed only pct; the stage is added on the way to the pages, so they can tell a
    // render's progress from other work.
    EXPECT_EQ(events[1], (Json{{"pct", 50}, {"stage", "render"}})) << Json(events).dump();
    for (const auto& e : events) EXPECT_EQ(e.value("stage", ""), "render");
    const fs::path out = p.downloads / "My clip.mp4";
    EXPECT_EQ(r->out_path, out.string());
    EXPECT_EQ(r->width, row.width);
    EXPECT_EQ(r->height, row.height);
    EXPECT_EQ(r->duration_in_frames, row.frames);
    EXPECT_EQ(testkit::read_file(out), edl);
    EXPECT_EQ(hooks.evicted, 1);
    EXPECT_EQ(hooks.released, 1);
    if (row.recorded) {
      ASSERT_EQ(p.records.size(), 1u);
      EXPECT_EQ(p.records[0].first, out);
      // Compares optionals, so a length of 0.0 where none is expected fails too.
      EXPECT_EQ(p.records[0].second, row.seconds);
      EXPECT_EQ(p.revealed, std::vector<fs::path>{out});
    } else {
      EXPECT_TRUE(p.records.empty());
      EXPECT_TRUE(p.revealed.empty());
    }
    // The answer's keys, in order.
    std::vector<std::string> keys;
    // The expected order isn't alphabetical, so this also fails if the document sorts its keys
    // instead of keeping the order they were added in.
    const Json doc = r->to_json();
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"out_path", "width", "height", "duration_in_frames"}));
  }
}

// The integrated loudness of a file, in LUFS, by ffmpeg's meter.
double integrated_lufs(const fs::path& file) {
  // The meter prints running values and then a summary, all on standard error, so the last "I:" is
  // the one for the whole file. The parse starts after those two characters and stops at the unit.
  // A file without a reading returns 0, which is far enough from -14 to fail the callers' checks.
  const auto meter = testkit::run_ffmpeg({"-i", file.string(), "-af", "ebur128", "-f", "null", "-"});
  const auto at = meter.err.rfind("I:");
  if (at == std::string::npos) return 0;
  return std::stod(meter.err.substr(at + 2));
}

// Names of 240 to 255 bytes whose cut falls inside a four-byte character: the clip lands under a
// name that fits, first and numbered, and the loudness pass (whose part is named after the clip)
// still masters it. The wrapper writes a real clip through its part as the renderer does; the
// loudness pass is the program's own script.
TEST(BrowserRender, LongNamesLandMasteredUnderNamesThatFit) {
  TempDir t;
  const fs::path src = t / "source.mp4";
  testkit::write_file(src, "the wrapper here never reads it");
  // The noise has an amplitude of 0.02, about 34 dB below full scale, so a clip that skipped the
  // loudness pass can't measure near -14. The part's name is 6 bytes longer than the clip's, so
  // with the usual limit of 255 bytes the clip's own name has to stay at 249 or below for this
  // script to work.
  const std::string wrapper = HEAD + R"(import { execFileSync } from "node:child_process";
import path from "node:path";
const out = flag("out");
const part = path.join(path.dirname(out), "." + path.basename(out) + ".part");
execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=d=2:s=160x120:r=30",
  "-f", "lavfi", "-i", "anoisesrc=d=2:seed=3:a=0.02", "-shortest", "-c:v", "libx264", "-c:a", "aac", "-f", "mp4", part]);
fs.renameSync(part, out);
console.log('__EDL_RESULT__ {"ok":true,"width":160,"height":120,"durationInFrames":60}');
)";
  for (const std::size_t total : {std::size_t{240}, std::size_t{246}, std::size_t{255}}) {
    SCOPED_TRACE(total);
    const std::string requested = testkit::long_clip_name(total);
    ASSERT_EQ(requested.size(), total);
    Places p;
    p.install.wrapper(wrapper);
    // The install's sidecar folder belongs to the test, so the loudness pass has to be copied in
    // along with the scripts and the shared table it needs. The tests with text for clips leave
    // these out, and their bytes land as the wrapper wrote them.
    for (const char* script :
         {"normalize_loudness.mjs", "sidecar_cli.mjs", "studio_sound.mjs", "ebur128_log.mjs", "sound_layout.mjs"})
      fs::copy_file(testkit::source_dir() / "sidecar" / script, p.install.sidecar() / script);
    fs::create_directories(p.install.sidecar() / "shared");
    fs::copy_file(testkit::source_dir() / "shared" / "stereo-fold.json",
                  p.install.sidecar() / "shared" / "stereo-fold.json");
    Hooks hooks;
    std::vector<fs::path> outs;
    // The same name is asked for twice, so the second clip has to take a number.
    for (int k = 0; k < 2; ++k) {
      auto r = clip_workspace::render_clip_in(p.places(), R"({"edl_version":"0.1"})", src.string(), requested, false);
      ASSERT_TRUE(r) << r.error();
      outs.emplace_back(r->out_path);
    }
    // The clips and nothing half-written beside them, the second under the numbered name.
    const auto names = testkit::landed_names(p.downloads.path(), requested);
    ASSERT_EQ(names.size(), 2u);
    const std::string first = outs[0].filename().string();
    // Dropping the 4 bytes of ".mp4" gives the first clip's stem, and the second must be that stem
    // plus " (1)". The stem is therefore not cut again for the number: the first name has to leave
    // those 4 bytes free already.
    EXPECT_EQ(outs[1].filename().string(), first.substr(0, first.size() - 4) + " (1).mp4");
    for (const auto& out : outs) {
      // Decodes the whole clip and throws the frames away, so a file that was cut short or damaged
      // in mastering shows up as an error.
      const auto probe = testkit::run_ffmpeg({"-v", "error", "-i", out.string(), "-f", "null", "-"});
      EXPECT_EQ(probe.exit_code, 0) << probe.err;
      EXPECT_NEAR(integrated_lufs(out), -14.0, 1.0) << out;
    }
  }
}

TEST(BrowserRender, TwoRendersOfOneNameAtOnceEachGetTheirOwnNameAndEditList) {
  TempDir t;
  const fs::path src = t / "source.mp4";
  testkit::write_file(src, "frames");
  Places p;
  // Each render waits for the other to have started before it reads its edit list.
  p.install.wrapper(HEAD + R"(const edl = flag("edl");
const mark = process.env.NOTE_DIR + "/" + process.pid;
fs.writeFileSync(mark, "");
for (let i = 0; i < 200 && fs.readdirSync(process.env.NOTE_DIR).length < 2; i++) await new Promise((r) => setTimeout(r, 50));
fs.writeFileSync(flag("out"), fs.readFileSync(edl));
console.log('__EDL_RESULT__ {"ok":true,"width":2,"height":2,"durationInFrames":1}');
)");
  // Each wrapper leaves a file named after its process here and waits until the folder holds two
  // entries, for at most 200 turns of 50 ms, or 10 seconds. This makes the renders overlap: with
  // one shared edit list file, the later write would have replaced the earlier before either was
  // read.
  ScopedEnv dir("NOTE_DIR", p.notes.path().string());
  Hooks hooks;
  // Both start as errors, so a thread that never assigned its result would fail the assertions
  // below.
  core::Result<clip_workspace::RenderResult> a = core::err(std::string()), b = core::err(std::string());
  std::thread one(
      [&] { a = clip_workspace::render_clip_in(p.places(), "{\"n\":1}", src.string(), "Clip.mp4", false); });
  std::thread two(
      [&] { b = clip_workspace::render_clip_in(p.places(), "{\"n\":2}", src.string(), "Clip.mp4", false); });
  one.join();
  two.join();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_NE(a->out_path, b->out_path);
  // Each clip is a copy of the edit list its wrapper saw, so a mix-up between the renders shows as
  // the wrong number.
  EXPECT_EQ(testkit::read_file(a->out_path), "{\"n\":1}");
  EXPECT_EQ(testkit::read_file(b->out_path), "{\"n\":2}");
  // The space in "Clip (1).mp4" sorts before the dot in "Clip.mp4". Which render gets which name
  // depends on timing, so only the pair is checked.
  EXPECT_EQ(p.downloaded(), (std::vector<std::string>{"Clip (1).mp4", "Clip.mp4"}));
  EXPECT_EQ(hooks.released, 2);
}

// ---- the renderer check

struct Check {
  Install install;
  std::vector<Json> events;
  core::Result<clip_workspace::BrowserStatus> run(const std::optional<std::string>& script) {
    // No script means the helper is missing. An empty script is different: the file exists, so the
    // check gets as far as starting node, which the spawn failure row relies on.
    if (script) testkit::write_file(install.sidecar() / "ensure_browser.mjs", *script);
    return clip_workspace::ensure_browser_in(install.dir.path(), install.dir.path() / "home",
                                             [this](const Json& v) { events.push_back(v); });
  }
};

TEST(BrowserCheck, ReadsItsLinesAsTheyComeAndJudgesTheClosingOne) {
  // What the helper prints, and the progress and verdict that must come of it. The verdict rests
  // on the closing line: progress alone is a failure that quotes standard error, and a closing
  // line that isn't ok gives its error, or "unknown" when it has none.
  struct Row {
    const char* name;
    std::optional<std::string> script;
    std::string error;         // empty: succeeds
    std::vector<double> pcts;  // the progress values the pages saw
    bool downloaded = false;
    std::optional<std::string> node = std::nullopt;
  } rows[] = {
      {"progress only",
       R"(console.log("__BROWSER_PROGRESS__ {\"pct\":10}"); console.error("fetching"); console.log("__BROWSER_PROGRESS__ {\"pct\":55}");)",
       "ensure_browser failed: no result (stderr: fetching)",
       {10, 55}},
      {"a failed closing line",
       R"(console.log("__BROWSER_DONE__ {\"ok\":false,\"error\":\"no display\"}");)",
       "ensure_browser failed: no display (stderr: )",
       {}},
      {"a failed closing line without a reason",
       R"(console.log("__BROWSER_DONE__ {\"ok\":false}");)",
       "ensure_browser failed: unknown",
       {}},
      {"success without progress before",
       R"(console.log("__BROWSER_DONE__ {\"ok\":true,\"downloaded\":false}");)",
       "",
       {100}},
      {"downloaded, with odd lines between",
       "console.log(\"__BROWSER_PROGRESS__ {nope\"); console.log(\"__BROWSER_PROGRESS__ {\\\"pct\\\":\\\"x\\\"}\");"
       "console.log(\"__BROWSER_PROGRESS__{\\\"pct\\\":7}\"); console.log(\"x\".repeat(200000));"
       "console.log(\"__BROWSER_PROGRESS__ {\\\"pct\\\":12.5}\\r\"); console.log(\"__BROWSER_DONE__ "
       "{\\\"ok\\\":true,\\\"downloaded\\\":true}\");",
       "",
       {0, 12.5, 100},
       true},
      // A talkative script: 10 MB on standard error before its closing line must not stall it.
      {"10 MB on standard error",
       R"(const chunk = "e".repeat(1 << 20) + "\n";
for (let i = 0; i < 10; i++) process.stderr.write(chunk);
console.log("__BROWSER_DONE__ {\"ok\":true}");)",
       "",
       {100}},
      {"helper missing", std::nullopt, "ensure_browser helper missing: ", {}},
      {"spawn failure", "", "ensure_browser spawn failed: ", {}, false, "/nonexistent/node"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Check c;
    // Rows without a node of their own clear the variable, so a value set outside the test can't
    // decide the outcome.
    ScopedEnv node(runtime::NODE_VAR, row.node);
    auto r = c.run(row.script);
    std::vector<double> pcts;
    for (const auto& e : c.events) pcts.push_back(e.at("pct").get<double>());
    // Success adds a final 100 of its own, even when the helper printed no progress, and failure
    // adds nothing. In the row with odd lines the two malformed progress values yield a single 0
    // between them, the marker without a space after it yields nothing, and the trailing carriage
    // return doesn't spoil 12.5.
    EXPECT_EQ(pcts, row.pcts);
    if (row.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->downloaded, row.downloaded);
      EXPECT_EQ(r->to_json(), (Json{{"ok", true}, {"downloaded", row.downloaded}}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(row.error)) << r.error();
    }
  }
  Check no_bundle;
  fs::remove(no_bundle.install.render() / "render-cli.mjs");
  // This script would succeed, so the error can only come from the missing bundle entry, which the
  // check wants in place just as the render does.
  auto r = no_bundle.run("console.log('__BROWSER_DONE__ {\"ok\":true}');");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("render bundle missing: ")) << r.error();
}

// ---- the real renderer

using testkit::ffmpeg;

fs::path staged_resources() { return testkit::stage_dir() / "lib" / "marlow" / "resources" / "trimhall"; }

// The mean colour of a box of one frame (at `seconds`) of a file, as 0-255 RGB.
std::array<double, 3> box_colour(const fs::path& file, double seconds, int x, int y, int w, int h) {
  // Crops the box and shrinks it to one pixel by area, so the three bytes that come back are its
  // mean colour. The seek stands before the input and picks the frame nearest the asked time that
  // ffmpeg decodes from there.
  const auto r = testkit::run_ffmpeg({"-v", "error", "-ss", std::to_string(seconds), "-i", file.string(), "-frames:v",
                                      "1", "-vf", fmt::format("crop={}:{}:{}:{},scale=1:1:flags=area", w, h, x, y),
                                      "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  if (r.out.size() < 3) return {0, 0, 0};
  // A plain char may be signed, in which case a full 255 would read as -1 without the inner cast.
  return {static_cast<double>(static_cast<unsigned char>(r.out[0])),
          static_cast<double>(static_cast<unsigned char>(r.out[1])),
          static_cast<double>(static_cast<unsigned char>(r.out[2]))};
}

// One segment from 500 to 2500 ms at 30 frames a second, so 60 frames come out. The tokens leave
// 800 to 1000 ms without a caption, and the test samples one instant in each token and one in that
// gap.
const char* EDL =
    R"({"edl_version":"0.1","fps":30,"aspect":"9:16","duration_ms":2000,"canvas":{"width":1080,"height":1920},
"segments":[{"source_in_ms":500,"source_out_ms":2500,"speed":1,"transition_in":{"type":"hard","duration_ms":0},
 "reframe":{"mode":"center","scale":1},"color":{"grade":"filmic","intensity":0.4},
 "motion":[{"type":"zoom_punch","at_ms":300,"duration_ms":400,"scale":1.1,"trigger":"emphasis"}],"audio_gain":1}],
"captions":{"style":"word_pop","font":"Anton","size":88,"weight":800,"color":"#ffffff","highlight_color":"#ff0000",
 "position_x":0.5,"position_y":0.78,"background_on":true,"background_color":"#000000aa","animation":"pop","emphasis":"color",
 "tokens":[{"text":"quiet","start_ms":0,"end_ms":800,"emphasis":false},{"text":"LOUD","start_ms":1000,"end_ms":1900,"emphasis":true}]},
"title_card":{"on":false}})";

TEST(BrowserRenderReal, RendersTheEditListUnderADisplayAndMastersItsLoudness) {
  const fs::path res = staged_resources();
  ASSERT_TRUE(fs::is_regular_file(res / "render" / "marlow-compositor")) << "build the marlow-compositor target";
  TempDir t;
  const fs::path src = t / "source.mp4";
  // A dark picture and a quiet tone: the mastering has real work to do.
  ffmpeg({"-f", "lavfi", "-i", "color=c=0x101010:s=1280x720:r=30:d=4", "-f", "lavfi", "-i",
          "sine=f=440:d=4,volume=0.05", "-shortest", "-c:v", "libx264", "-c:a", "aac", src.string()});
  testkit::VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());
  ScopedEnv disp("DISPLAY", display.name());
  // Cleared so that the virtual X display is the only one the compositor can find, whatever
  // session the tests are started from.
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv dir(clip_workspace::RENDER_DIR_VAR, std::nullopt);
  Places p;
  clip_workspace::RenderPlaces places = p.places();
  // Swaps the test's own install for the staged one. Downloads, records and reveals still go to p.
  places.resources = res;
  Hooks hooks;
  auto r = clip_workspace::render_clip_in(places, EDL, src.string(), "Captioned", false);
  ASSERT_TRUE(r) << r.error();
  const fs::path out = p.downloads / "Captioned.mp4";
  EXPECT_EQ(r->out_path, out.string());
  EXPECT_EQ(r->width, 1080);
  EXPECT_EQ(r->height, 1920);
  EXPECT_EQ(r->duration_in_frames, 60);
  // reveal false: nothing recorded, nothing shown; the file alone in Downloads.
  EXPECT_TRUE(p.records.empty());
  EXPECT_TRUE(p.revealed.empty());
  EXPECT_EQ(p.downloaded(), std::vector<std::string>{"Captioned.mp4"});

  const auto probe =
      testkit::run_ffprobe({"-v", "error", "-count_frames", "-show_entries",
                            "stream=codec_name,width,height,nb_read_frames", "-of", "json", out.string()});
  const Json streams = Json::parse(probe.out).at("streams");
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].at("codec_name"), "h264");
  EXPECT_EQ(streams[0].at("width"), 1080);
  EXPECT_EQ(streams[0].at("height"), 1920);
  // ffprobe counts frames only when asked to, by -count_frames, and writes the count as a string.
  EXPECT_EQ(streams[0].at("nb_read_frames"), "60");
  EXPECT_EQ(streams[1].at("codec_name"), "aac");

  // The emphasis token is drawn red at its time, centred at 78 % of the height; before it the
  // plain token is white there, and between tokens the place shows the dark picture.
  const int cy = static_cast<int>(1920 * 0.78);
  const auto loud = box_colour(out, 1.4, 500, cy - 20, 80, 40);
  // Red is told by strong red with little green. The quiet token is checked by its green, which a
  // red caption would lack.
  EXPECT_GT(loud[0], 120) << loud[0] << "," << loud[1] << "," << loud[2];
  EXPECT_LT(loud[1], 80);
  const auto quiet = box_colour(out, 0.5, 500, cy - 20, 80, 40);
  EXPECT_GT(quiet[1], 100) << quiet[0] << "," << quiet[1] << "," << quiet[2];
  // 0.9 s falls between the tokens, which end at 0.8 s and start at 1.0 s. Both the caption and
  // its background have to be gone, leaving the dark source.
  const auto gap = box_colour(out, 0.9, 500, cy - 20, 80, 40);
  EXPECT_LT(gap[0], 40);
  EXPECT_LT(gap[1], 40);

  const auto meter = testkit::run_ffmpeg({"-i", out.string(), "-af", "ebur128", "-f", "null", "-"});
  const auto at = meter.err.rfind("I:");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NEAR(std::stod(meter.err.substr(at + 2)), -14.0, 1.0);
}

// Six segments out of source order (two overlapping, cuts off the frame grid) of a source that
// numbers its frames and clicks on every whole second, at 25 and 23.976 frames a second: every
// output frame is the source frame at the edit's instant and every click is heard where the edit
// puts it, through the compositor, ffmpeg and the loudness pass.
TEST(BrowserRenderReal, SegmentsInAnyOrderShowTheirSourceFramesWithTheirSound) {
  const fs::path res = staged_resources();
  ASSERT_TRUE(fs::is_regular_file(res / "render" / "marlow-compositor")) << "build the marlow-compositor target";
  testkit::VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());
  ScopedEnv disp("DISPLAY", display.name());
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv dir(clip_workspace::RENDER_DIR_VAR, std::nullopt);
  // The lengths are 760, 880, 740, 740, 580 and 780 ms, 4480 in all. At 25 frames a second that is
  // 112 frames, and at 24 it is 107.52, rounded to 108.
  const std::vector<std::pair<int, int>> cuts = {{3370, 4130}, {410, 1290},  {3870, 4610},
                                                 {1130, 1870}, {4950, 5530}, {2210, 2990}};
  struct Row {
    const char* rate;
    int fps;
  };
  for (const Row row : {Row{"25", 25}, Row{"24000/1001", 24}}) {
    SCOPED_TRACE(row.rate);
    TempDir t;
    numbered_media::Spec spec;
    spec.rate = row.rate;
    spec.seconds = 6;
    const auto source = numbered_media::make(t / "numbered.mp4", spec);
    // Without the source's frame times there would be nothing to compare the pictures with, so the
    // test stops here.
    ASSERT_FALSE(source.frame_s.empty());
    Json segments = Json::array();
    for (const auto& [a, b] : cuts) segments.push_back({{"source_in_ms", a}, {"source_out_ms", b}});
    const Json edl = {{"edl_version", "0.1"},
                      {"fps", row.fps},
                      {"canvas", {{"width", 128}, {"height", 32}}},
                      {"segments", segments},
                      {"captions", {{"tokens", Json::array()}}},
                      {"title_card", {{"on", false}}}};
    Places p;
    clip_workspace::RenderPlaces places = p.places();
    places.resources = res;
    Hooks hooks;
    auto r = clip_workspace::render_clip_in(places, edl.dump(), source.file.string(), "Shuffled", false);
    ASSERT_TRUE(r) << r.error();
    const fs::path out = r->out_path;
    // Output frame k at k / fps shows the source at the segment's in point plus its time into the
    // segment, each cut on the output frame nearest it.
    std::vector<double> want;
    double at_ms = 0;
    for (const auto& [a, b] : cuts) {
      // The rounding is done on the running total, not on each length, so errors don't add up. At
      // 25 frames a second the fourth segment starts at 2380 ms, which is frame 59.5 and rounds to
      // 60. Frame 60 is at 2.40 s, 0.02 s after the exact cut, so it has to show the source at
      // 1.13 + 0.02 = 1.15 s.
      const auto first = static_cast<int>(std::lround(at_ms * row.fps / 1000));
      const double cut = at_ms / 1000;
      at_ms += b - a;
      const auto next = static_cast<int>(std::lround(at_ms * row.fps / 1000));
      for (int k = first; k < next; ++k) want.push_back(a / 1000.0 + (static_cast<double>(k) / row.fps - cut));
    }
    const auto seen = numbered_media::numbers_in(out);
    EXPECT_EQ(seen.size(), want.size());
    // The count above finds missing or extra frames; this one finds frames that show the wrong
    // instant.
    const auto misses = numbered_media::picture_misses(source, seen, want);
    EXPECT_EQ(misses.count, 0) << misses.lines;
    // Each source second's click where the edit puts it (within 3 ms), none elsewhere.
    std::vector<double> expected, edges;
    at_ms = 0;
    for (const auto& [a, b] : cuts) {
      // The sound is cut on the same rounded frames as the picture. For the fourth segment at 25
      // frames a second, first is 2.40 s and the source is at 1.15 s there.
      const double first = std::lround(at_ms * row.fps / 1000) / static_cast<double>(row.fps);
      const double start = a / 1000.0 + first - at_ms / 1000;
      at_ms += b - a;
      const double end = std::lround(at_ms * row.fps / 1000) / static_cast<double>(row.fps);
      edges.insert(edges.end(), {first, end});
      // Only seconds 1 to 5 can be heard, as the cuts lie between 0.41 and 5.53 s. A click counts
      // when it starts at least 2 ms into the segment and has 35 ms left before its end. In the
      // first segment second 4 is heard at 4 - 3.37 = 0.63 s.
      for (int n = 1; n < 6; ++n)
        if (n >= start + 0.002 && first + n - start + 0.035 <= end) expected.push_back(first + n - start);
    }
    const auto sound = numbered_media::channels_in(out, 2);
    ASSERT_EQ(sound.size(), 2u);
    // Sound and picture have to end together, within 30 ms: 112 frames at 25 a second are 4.48 s.
    EXPECT_NEAR(static_cast<double>(sound[0].size()) / 48000, static_cast<double>(want.size()) / row.fps, 0.03);
    const auto heard = numbered_media::click_onsets(sound[0]);
    std::string listed;
    for (const double h : heard) listed += fmt::format(" {:.3f}", h);
    SCOPED_TRACE("clicks heard:" + listed);
    const auto near = [](double x, const std::vector<double>& list, double tol) {
      return std::any_of(list.begin(), list.end(), [&](double y) { return std::abs(x - y) <= tol; });
    };
    // This finds clicks that were lost or moved, and the next line finds sounds that don't belong.
    // That one lets through anything within 36 ms of a cut, because a click sliced by a cut is
    // left out of the expected list but may still be heard.
    for (const double e : expected) EXPECT_TRUE(near(e, heard, 0.003)) << "no click at " << e;
    for (const double h : heard) EXPECT_TRUE(near(h, expected, 0.003) || near(h, edges, 0.036)) << "a click at " << h;
  }
}

TEST(BrowserRenderReal, WithoutADisplayTheRenderFailsSayingSoAndTheCheckToo) {
  const fs::path res = staged_resources();
  TempDir t;
  const fs::path src = t / "source.mp4";
  // An ordinary source with picture and sound, so the display is the one thing this render lacks.
  ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=320x240:r=30:d=2", "-f", "lavfi", "-i", "sine=d=2", "-shortest", "-c:v",
          "libx264", "-c:a", "aac", src.string()});
  ScopedEnv disp("DISPLAY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  Places p;
  clip_workspace::RenderPlaces places = p.places();
  places.resources = res;
  auto r = clip_workspace::render_clip_in(places, EDL, src.string(), "Clip", true);
  ASSERT_FALSE(r);
  // The compositor's own reason has to come through both commands, each putting its own words in
  // front.
  EXPECT_TRUE(r.error().starts_with("render failed: compositor: no display")) << r.error();
  // The name was claimed before the compositor could fail, so it has to be given back here too.
  EXPECT_TRUE(p.downloaded().empty());

  std::vector<Json> events;
  auto check = clip_workspace::ensure_browser_in(res, t / "home", [&](const Json& v) { events.push_back(v); });
  ASSERT_FALSE(check);
  EXPECT_TRUE(check.error().starts_with("ensure_browser failed: compositor: no display")) << check.error();
}

TEST(BrowserRenderReal, TheCheckDrawsOneFrameUnderADisplay) {
  testkit::VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());
  ScopedEnv disp("DISPLAY", display.name());
  TempDir home;
  std::vector<Json> events;
  auto r =
      clip_workspace::ensure_browser_in(staged_resources(), home.path(), [&](const Json& v) { events.push_back(v); });
  ASSERT_TRUE(r) << r.error();
  // The staged renderer has nothing to fetch, so success must not claim a download.
  EXPECT_FALSE(r->downloaded);
  ASSERT_FALSE(events.empty());
  // Unlike a render's progress, the check's event carries no stage.
  EXPECT_EQ(events.back(), (Json{{"pct", 100}}));
}

}  // namespace
}  // namespace marlow
