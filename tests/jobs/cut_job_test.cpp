// A multi-camera job run through its frame and steps with tests/fakes/multicam_sidecar.sh standing
// in for the three node scripts, driven by a scenario: every row of the steps' failure table, the
// files a render answer may name, the interchange step failing or stopped, a registration
// refused, a sync, hostile engine answers; then the start of a job on its own thread.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/json.hpp"
#include "jobs/cut_fixtures.hpp"
#include "jobs/cut_job.hpp"
#include "jobs/cut_plan.hpp"
#include "jobs/job_table.hpp"
#include "jobs/registry.hpp"
#include "support/testkit.hpp"

namespace marlow::editor_multicam {
namespace {

using core::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Registry, plans and path lookups all take this id; with differing ids the tests would look in a
// project folder the job never wrote to.
constexpr const char* PROJECT = "shoot-1";

// A one-second film the fake render copies into place, made once per test process.
const fs::path& tiny_cut() {
  // Held by a pointer that is not deleted, so no destructor runs for the folder at exit and the
  // path stays usable as long as the process lives.
  static testkit::TempDir* dir = new testkit::TempDir;
  // The lambda runs once, on the first call; later calls return the same path without starting
  // ffmpeg again.
  static const fs::path cut = [] {
    const fs::path p = dir->path() / "cut.mp4";
    auto r = testkit::run_ffmpeg({"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=64x64:rate=10:duration=1",
                                  "-f", "lavfi", "-i", "sine=duration=1", "-c:v", "libx264", "-preset", "ultrafast",
                                  "-c:a", "aac", "-shortest", p.string()});
    // A fatal ASSERT returns void and would not compile in a lambda that returns a path, so a
    // failed ffmpeg is reported here and the path is still returned.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return p;
  }();
  return cut;
}

// Keeps what the job emits. The mutex is needed because a job begun with start_job may emit from
// its own thread while the test reads.
struct Events {
  std::mutex mu;
  std::vector<Json> all;
  // Returns a copy made under the lock, so the caller can look through it without holding the
  // mutex. Only multicam events that start a phase or carry a wall time are kept; other progress
  // events are dropped.
  std::vector<Json> phases() {
    std::lock_guard lock(mu);
    std::vector<Json> out;
    for (const auto& e : all)
      if (e.value("stage", "") == "multicam" && (e.value("phase", "") == "start" || e.contains("wall_ms")))
        out.push_back(e);
    return out;
  }
};

// gtest builds a new fixture for each test, so folders, registry, events and job id are not shared
// between tests. Within one test, run() and paths() use the current job_id: a test that runs
// several jobs must assign a new id before each, or they would share one folder.
class CutJob : public ::testing::Test {
 protected:
  // data is the job's data folder, shoot holds the recordings, sidecar the linked scripts, and
  // fake the .args files that show which scripts ran and with what.
  testkit::TempDir data, shoot, sidecar, fake;
  Events events;
  std::vector<Entry> entries;
  std::string job_id = new_id();
  // A cancel flag set here stays set, so a test that cancels a job needs new Controls before it
  // runs the next one.
  JobCtl ctl = std::make_shared<Controls>();

  void SetUp() override {
    // All three script names link to the same shell script. This works because runtime() names
    // /bin/sh as node, so the .mjs files are run as shell.
    for (const char* name : {"anglecut_edit.mjs", "render_program.mjs", "premiere_xml.mjs"})
      fs::create_symlink(testkit::source_dir() / "tests/fakes/multicam_sidecar.sh", sidecar.path() / name);
    // The order of the add calls matters: the plan takes entries 0 and 1 as cameras and entry 2 as
    // the lav. The second camera is the larger, which is where the 1280 by 720 expected of the cut
    // comes from.
    add("cam a.mov", Json{{"ok", true},
                          {"has_video", true},
                          {"has_audio", true},
                          {"width", 640},
                          {"height", 360},
                          {"duration_ms", 4000}});
    add("cam-b.mov", Json{{"ok", true},
                          {"has_video", true},
                          {"has_audio", true},
                          {"width", 1280},
                          {"height", 720},
                          {"duration_ms", 4000}});
    add("lav.wav", Json{{"ok", true}, {"has_audio", true}, {"duration_ms", 4000}});
    // The registry gets the very entries the plans are built from, so their tokens match. A fatal
    // failure here keeps the test body from running.
    ASSERT_TRUE(with_registry(data.path(), PROJECT, [&](std::vector<Entry>& list) {
      list = entries;
      return Json(nullptr);
    }));
  }

  // The file holds only a line of text, and its media facts are passed in by hand. It must be
  // written before picked() is called, which reads its size and time from disk.
  void add(const std::string& name, Json facts) {
    const fs::path p = shoot.path() / name;
    testkit::write_file(p, "recording " + name);
    entries.push_back(cut_fixtures::picked(p, name, std::move(facts)));
  }

  CutPlan plan(const char* mode = "cut") { return cut_fixtures::two_cameras_and_a_lav(entries, PROJECT, mode); }

  Runtime runtime(const std::string& scenario) {
    Runtime rt;
    rt.node = "/bin/sh";
    rt.ffmpeg = "ffmpeg";
    rt.ffprobe = "ffprobe";
    rt.sidecar_dir = sidecar.path();
    rt.data_dir = data.path();
    rt.env = {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
              {"MULTICAM_SCENARIO", scenario},
              {"FAKE_DIR", fake.path().string()},
              {"FAKE_CUT", tiny_cut().string()}};
    // The callback holds a pointer to the fixture, so a job on its own thread has to end before
    // the test does.
    rt.emit = [this](const Json& e) {
      std::lock_guard lock(events.mu);
      events.all.push_back(e);
    };
    return rt;
  }

  JobPaths paths() const { return job_paths(data.path(), PROJECT, job_id); }
  // Runs the whole job on the calling thread and returns its end state and result, so a test that
  // cancels must do so from another thread.
  JobEnd run(const std::string& scenario, const char* mode = "cut") {
    return run_job(runtime(scenario), plan(mode), job_id, ctl);
  }
  // With the error code, a folder that does not exist gives an empty list instead of an exception.
  // Names are sorted because directory order is unspecified.
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(paths().dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The .args files outlast a single job, so a loop that checks them has to remove the old one
  // before each run.
  bool ran(const char* script) const { return fs::exists(fake.path() / (std::string(script) + ".args")); }
  // Every path of this test's folders that could reach the page.
  void no_path_in(const std::string& text) const {
    for (const auto& p : {data.path(), shoot.path(), fake.path()})
      EXPECT_EQ(text.find(p.string()), std::string::npos) << text;
    EXPECT_EQ(text.find("/home/me"), std::string::npos) << text;
    EXPECT_EQ(text.find("/etc/passwd"), std::string::npos) << text;
  }
};

// Follows one full cut from the arguments the scripts got, through the edit and the registry, to
// the job record and the events.
TEST_F(CutJob, ACutEndsDoneWithItsFilesRegisteredAndItsFolderKept) {
  const auto [state, result] = run("edit=ok render=ok premiere=ok srt=inside");
  ASSERT_EQ(state, "done") << result.dump();
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["job_id"], job_id);
  EXPECT_EQ(result["mode"], "cut");
  EXPECT_TRUE(result["timings_s"]["wall"].is_number());
  EXPECT_EQ(result["timings_s"]["render"], 3.5);
  EXPECT_EQ(result["tightened"], (Json{{"cuts", 3}, {"removed_s", 1.5}}));
  EXPECT_EQ(result["duration_ms"], 1000);
  EXPECT_EQ(result["width"], 1280);
  EXPECT_EQ(result["captions_burned"], false);
  // The engine was handed the links, and the edit now names the picked files themselves.
  const auto edit_args = testkit::read_file(fake.path() / "anglecut_edit.args");
  const fs::path links = multicam_dir(data.path(), PROJECT) / "links";
  EXPECT_NE(edit_args.find(links.string()), std::string::npos) << edit_args;
  // The arguments are recorded one to a line. The lav tied to the first camera reaches the engine
  // as M1=S1, by label and not by token.
  EXPECT_NE(edit_args.find("--mic-cameras\nM1=S1\n"), std::string::npos) << edit_args;
  const Json doc = Json::parse(testkit::read_file(paths().program_json));
  // Sources 0 and 1 must name the picked files instead of the links. Source 2 has a path that is
  // no link of this job and stays as it was, and source 3 has no path and must not gain one.
  EXPECT_EQ(doc["sources"][0]["localPath"], entries[0].path);
  EXPECT_EQ(doc["sources"][1]["localPath"], entries[1].path);
  EXPECT_EQ(doc["sources"][2]["localPath"], "/elsewhere/x.mov");
  EXPECT_FALSE(doc["sources"][3].contains("localPath"));
  // Compares the complete argument list, so an added, missing or reordered argument fails the
  // test.
  EXPECT_EQ(testkit::read_file(fake.path() / "premiere_xml.args"),
            fmt::format("--doc\n{}\n--out\n{}\n--name\nMulti-camera cut\n--w\n1280\n--h\n720\n",
                        paths().program_json.string(), paths().timeline_xml.string()));
  // Made files: the cut (its own upload), the timeline, the subtitles; tmp gone.
  const auto reg = read_registry(data.path(), PROJECT);
  ASSERT_TRUE(reg);
  // Filtering by job id leaves out the three picked recordings, which sit in the same registry.
  std::map<std::string, std::string> kinds;
  for (const auto& e : *reg)
    if (e.job_id == job_id) kinds[e.kind] = e.path;
  EXPECT_EQ(kinds["render"], paths().cut_mp4.string());
  EXPECT_EQ(kinds["premiere"], paths().timeline_xml.string());
  EXPECT_EQ(kinds["srt"], (paths().dir / "cut.srt").string());
  for (const char* key : {"render", "upload", "premiere", "srt"}) EXPECT_TRUE(result[key].is_string()) << key;
  // One registry entry serves both as the render and as the upload, so the two tokens are equal.
  EXPECT_EQ(result["upload"], result["render"]);
  EXPECT_FALSE(fs::exists(paths().tmp));
  for (const char* name : {"cut.mp4", "program.json", "timeline.xml", "cut.srt", "job.json"})
    EXPECT_TRUE(fs::exists(paths().dir / name)) << name;
  struct stat st {};
  ASSERT_EQ(::stat(paths().dir.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type; 0700 means only the owner can
  // enter the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const Json record = Json::parse(testkit::read_file(paths().job_json));
  EXPECT_EQ(record["state"], "done");
  EXPECT_EQ(record["kind"], "cut");
  // The stored result has to equal the returned one, so a later reader of job.json sees the same
  // end as the caller did.
  EXPECT_EQ(record["result"], result);
  EXPECT_EQ(record.dump().find(data.path().string()), std::string::npos);
  const auto phases = events.phases();
  // Other steps may add events in between, so only the first and the last are pinned down.
  ASSERT_GE(phases.size(), 2u);
  EXPECT_EQ(phases.front(), (Json{{"job_id", job_id}, {"phase", "start"}, {"stage", "multicam"}, {"step", "cut"}}));
  EXPECT_EQ(phases.back()["phase"], "done");
  EXPECT_EQ(phases.back()["ok"], true);
  EXPECT_TRUE(phases.back()["wall_ms"].is_number_integer());
}

TEST_F(CutJob, ASyncRunsOnlyTheEngine) {
  const auto [state, result] = run("edit=ok", "sync");
  ASSERT_EQ(state, "done") << result.dump();
  EXPECT_EQ(result["mode"], "sync");
  // Without --out the engine is not told to write an edit, so there is nothing to render or to
  // make a timeline from.
  EXPECT_EQ(testkit::read_file(fake.path() / "anglecut_edit.args").find("--out"), std::string::npos);
  EXPECT_FALSE(ran("render_program"));
  EXPECT_FALSE(ran("premiere_xml"));
  EXPECT_FALSE(result.contains("render"));
  EXPECT_EQ(result["sync"].size(), 2u);  // S9 names no camera of the plan
  EXPECT_EQ(Json::parse(testkit::read_file(paths().job_json))["kind"], "sync");
}

// Each stop of the steps: the end state, the code, the sentence, and a folder holding only job.json.
TEST_F(CutJob, EveryFailureOfTheStepsKeepsOnlyTheRecord) {
  struct Row {
    std::string scenario;
    std::string state, code, sentence;
  };
  // Rows run from the engine's failures to the render's. In the "disk full" row the sentence says
  // "the cut's folder" where the job folder's path would stand, which no_path_in checks as well.
  const std::vector<Row> rows{
      {"edit=silent", "failed", "engine_failed", "The multi-camera engine stopped without an answer."},
      {"edit=huge", "failed", "engine_failed", "The multi-camera engine stopped without an answer."},
      {"edit=invalid", "failed", "invalid_edit",
       "The engine made an edit that did not check out, so nothing was rendered."},
      {"edit=notsynced", "failed", "not_synced",
       "Fewer than two cameras lined up, so there is no multi-camera cut to make."},
      {"edit=error", "failed", "engine_failed", "The multi-camera cut stopped: could not read camera 1."},
      {"edit=noreason", "failed", "engine_failed", "The multi-camera cut stopped: no reason given."},
      {"edit=nodoc", "failed", "engine_failed", "The edit the engine wrote could not be read."},
      {"edit=baddoc", "failed", "engine_failed", "The edit the engine wrote could not be read."},
      {"render=nofile", "failed", "render_failed",
       "The cut was made but could not be rendered: the render printed no result."},
      {"render=silent", "failed", "render_failed",
       "The cut was made but could not be rendered: the render printed no result."},
      {"render=error", "failed", "render_failed",
       "The cut was made but could not be rendered: disk full writing the cut's folder/cut.mp4."},
      {"render=problems", "failed", "render_failed",
       "The cut was made but could not be rendered: c2: its picture is not on this computer."},
  };
  for (const auto& row : rows) {
    job_id = new_id();
    // Otherwise the record of an earlier row's render would make ran() true for a row that stopped
    // before it.
    fs::remove_all(fake.path() / "render_program.args");
    // Each capture must be closed by GetCapturedStderr before the next begins, since gtest allows
    // one at a time.
    testing::internal::CaptureStderr();
    const auto [state, result] = run(row.scenario);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(state, row.state) << row.scenario;
    EXPECT_EQ(result["code"], row.code) << row.scenario;
    EXPECT_EQ(result["sentence"], row.sentence) << row.scenario;
    EXPECT_EQ(result["ok"], false) << row.scenario;
    EXPECT_EQ(result["job_id"], job_id);
    EXPECT_TRUE(result["timings_s"]["wall"].is_number()) << row.scenario;
    EXPECT_EQ(folder(), std::vector<std::string>{"job.json"}) << row.scenario;
    EXPECT_EQ(Json::parse(testkit::read_file(paths().job_json))["result"], result);
    no_path_in(result.dump());
    // Sync rows are expected in four scenarios only: the cameras did not line up, the edit was
    // invalid, or the engine reported an error with or without a reason. A silent engine, an
    // unreadable edit and a failed render give none.
    const bool has_rows = row.code == "not_synced" || row.code == "invalid_edit" || row.scenario == "edit=error" ||
                          row.scenario == "edit=noreason";
    EXPECT_EQ(result.contains("sync"), has_rows) << row.scenario;
    if (row.scenario == "edit=silent") {
      // The log line carries the end of the engine's output with the last line first.
      EXPECT_NE(
          err.find("[multicam] edit printed no result: last line about camera 2 | second line | opened camera 1\n"),
          std::string::npos)
          << err;
    }
    if (row.code == "not_synced") {
      EXPECT_EQ(result["sync"].size(), 2u);
      ASSERT_EQ(result["left_out"].size(), 1u);
      EXPECT_EQ(result["left_out"][0]["why"], "nothing in common with camera 2");
    }
    // A failure in the edit step has to end the job before the render script is started.
    EXPECT_EQ(ran("render_program"), row.code == "render_failed") << row.scenario;
  }
}

// The blocks share one plan, but each later one takes a new job id, so folder() and the registry
// check see that block's job alone.
TEST_F(CutJob, StopsOfAChildAndAMissingProgram) {
  const auto p = plan();
  {  // cancelled while the engine runs
    auto rt = runtime("edit=hang");
    // The thread copies the shared pointer and so keeps these Controls alive by itself. The 300 ms
    // let the engine start and hang before the flag is set.
    std::thread cancel([c = ctl] {
      std::this_thread::sleep_for(300ms);
      c->cancel = true;
    });
    const auto [state, result] = run_job(rt, p, job_id, ctl);
    cancel.join();
    EXPECT_EQ(state, "cancelled");
    EXPECT_EQ(result["code"], "cancelled");
    EXPECT_EQ(result["sentence"], "Stopped. Nothing from this cut was kept.");
    EXPECT_EQ(folder(), std::vector<std::string>{"job.json"});
  }
  {  // cancelled while the interchange timeline is made: the whole cut stops
    job_id = new_id();
    ctl = std::make_shared<Controls>();
    // Waits up to 600 times 50 ms, or 30 s, for the timeline script to leave its record, then 200
    // ms more so the cancel lands while it hangs. If the record never comes, the flag is set
    // anyway and the job can still end.
    std::thread cancel([c = ctl, dir = fake.path()] {
      for (int i = 0; i < 600 && !fs::exists(dir / "premiere_xml.args"); ++i) std::this_thread::sleep_for(50ms);
      std::this_thread::sleep_for(200ms);
      c->cancel = true;
    });
    const auto [state, result] = run_job(runtime("premiere=hang"), p, job_id, ctl);
    cancel.join();
    EXPECT_EQ(state, "cancelled");
    EXPECT_EQ(folder(), std::vector<std::string>{"job.json"});
    // By now the film has been rendered, yet nothing of the stopped job may be left in the
    // registry.
    const auto reg = read_registry(data.path(), PROJECT);
    for (const auto& e : *reg) EXPECT_NE(e.job_id, job_id);
  }
  {  // past the deadline
    job_id = new_id();
    ctl = std::make_shared<Controls>();
    // Calls run_steps directly because it takes the deadline as an argument; 400 ms make the
    // hanging engine overrun it without a long wait.
    const auto [state, result] =
        run_steps(runtime("edit=hang"), p, job_id, ctl, paths(), std::chrono::steady_clock::now() + 400ms);
    EXPECT_EQ(state, "failed");
    EXPECT_EQ(result["code"], "timeout");
  }
  {  // node is not there
    job_id = new_id();
    auto rt = runtime("edit=ok");
    // The folder exists but the program does not, which must give engine_missing and not the
    // general engine_failed.
    rt.node = (fake.path() / "no-node").string();
    const auto [state, result] = run_job(rt, p, job_id, ctl);
    EXPECT_EQ(state, "failed");
    EXPECT_EQ(result["code"], "engine_missing");
    no_path_in(result.dump());
  }
}

TEST_F(CutJob, TheFolderAndTheLinksThatCannotBeMade) {
  const fs::path mc = multicam_dir(data.path(), PROJECT);
  {  // a link where the jobs folder belongs
    // The link points to a real folder, so a job that followed it would write there; the emptiness
    // check below shows that it did not. create_symlink makes no parent folders, so this relies on
    // SetUp having created the project's folder.
    fs::create_symlink(fake.path(), mc / "jobs");
    const auto [state, result] = run("edit=ok");
    EXPECT_EQ(state, "failed");
    EXPECT_EQ(result["code"], "save_failed");
    EXPECT_EQ(result["sentence"], "The cut could not be prepared on this computer.");
    EXPECT_FALSE(ran("anglecut_edit"));
    EXPECT_TRUE(fs::is_empty(fake.path()));
    // Removes the link and not its target, so the next block can make a real jobs folder.
    fs::remove(mc / "jobs");
  }
  {  // a file where the links folder belongs
    job_id = new_id();
    fs::remove_all(mc / "links");
    testkit::write_file(mc / "links", "not a folder");
    const auto [state, result] = run("edit=ok");
    EXPECT_EQ(state, "failed");
    EXPECT_EQ(result["code"], "save_failed");
    EXPECT_EQ(result["sentence"], "The cut could not be prepared on this computer.");
    EXPECT_FALSE(ran("anglecut_edit"));
    // Here the job folder itself could be made, so the failure leaves its record, and nothing
    // else, behind.
    EXPECT_EQ(folder(), std::vector<std::string>{"job.json"});
  }
}

// Files a render answer names count only inside the job folder; otherwise the timeline is made
// by its own script, whose failure costs only the timeline.
TEST_F(CutJob, FilesTheRenderNamesAndTheTimelineStep) {
  struct Row {
    std::string scenario;
    bool premiere_ran;
    std::optional<std::string> timeline;  // file name in the job folder
    bool srt;
  };
  // With xml=inside the render's own.xml is accepted and the timeline script does not run. The
  // four other xml rows fall back to the script's timeline.xml. When that script fails or leaves
  // no file, the job still ends done, without a timeline.
  const std::vector<Row> rows{
      {"xml=inside", false, "own.xml", false},        {"xml=escape", true, "timeline.xml", false},
      {"xml=link", true, "timeline.xml", false},      {"xml=outside", true, "timeline.xml", false},
      {"xml=notok", true, "timeline.xml", false},     {"premiere=fail", true, std::nullopt, false},
      {"premiere=nofile", true, std::nullopt, false}, {"srt=outside", true, "timeline.xml", false},
      {"srt=folder", true, "timeline.xml", false},    {"srt=inside", true, "timeline.xml", true},
  };
  for (const auto& row : rows) {
    job_id = new_id();
    // ran() must speak for this row alone, and most rows do run the timeline script.
    fs::remove_all(fake.path() / "premiere_xml.args");
    const auto [state, result] = run(row.scenario);
    ASSERT_EQ(state, "done") << row.scenario << result.dump();
    EXPECT_EQ(ran("premiere_xml"), row.premiere_ran) << row.scenario;
    EXPECT_EQ(result["premiere"].is_string(), row.timeline.has_value()) << row.scenario;
    EXPECT_EQ(result["srt"].is_string(), row.srt) << row.scenario;
    const auto reg = read_registry(data.path(), PROJECT);
    // Stays empty when no timeline was registered, which is what the rows with nullopt expect.
    std::optional<std::string> timeline;
    for (const auto& e : *reg)
      if (e.job_id == job_id && e.kind == "premiere") timeline = fs::path(e.path).filename().string();
    EXPECT_EQ(timeline, row.timeline) << row.scenario;
    for (const auto& e : *reg)
      if (e.job_id == job_id) {
        // Whatever path the render named, each file registered for the job must lie directly in
        // the job folder.
        EXPECT_EQ(fs::path(e.path).parent_path(), paths().dir) << row.scenario << e.path;
      }
  }
}

TEST_F(CutJob, AFullRegistryRefusesTheMadeFiles) {
  ASSERT_TRUE(with_registry(data.path(), PROJECT, [&](std::vector<Entry>& list) {
    // Fills the list from the three picks up to the limit with copies of the first, each under a
    // new token, so there is no room for the files the job makes.
    while (list.size() < MAX_REGISTRY_ENTRIES) {
      Entry e = entries[0];
      e.token = new_id();
      list.push_back(e);
    }
    return Json(nullptr);
  }));
  const auto [state, result] = run("edit=ok");
  EXPECT_EQ(state, "failed");
  // The code is only required to be non-empty; the sentence is what the test fixes.
  EXPECT_FALSE(result["code"].get<std::string>().empty());
  EXPECT_EQ(result["sentence"], "The finished cut could not be saved on this computer.");
  EXPECT_EQ(folder(), std::vector<std::string>{"job.json"});
  // The count is unchanged, so a refused registration has not added part of the files.
  EXPECT_EQ(read_registry(data.path(), PROJECT)->size(), MAX_REGISTRY_ENTRIES);
}

TEST_F(CutJob, AnEngineAnswerWithAPathInEveryTextShowsNone) {
  const auto [state, result] = run("edit=paths", "sync");
  ASSERT_EQ(state, "done") << result.dump();
  // The answer handed back and the record on disk are checked separately, since a path could reach
  // either one.
  no_path_in(result.dump());
  no_path_in(testkit::read_file(paths().job_json));
}

TEST_F(CutJob, AThreadThatCannotStartEndsTheJobFailed) {
  // The third argument takes the place of the thread launcher. Returning false without calling the
  // function acts out a thread that could not start.
  const auto refused = start_job(runtime("edit=ok"), plan(), [](std::function<void()>) { return false; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "engine_failed");
  EXPECT_EQ(refused.error().sentence, "multicam: the cut could not be started");
  // A refused job still listed as running would make the next start end in busy.
  for (const auto& line : jobs_of(PROJECT)) EXPECT_NE(line.state, "running") << line.job_id;
  // Nothing blocks the next job.
  auto next = start_job(runtime("edit=ok"), plan("sync"));
  ASSERT_TRUE(next) << next.error().sentence;
  // Whether the sync job is still running at this moment depends on timing, so both a busy refusal
  // and a second started job are accepted.
  auto busy = start_job(runtime("edit=ok"), plan());
  if (!busy) {
    EXPECT_EQ(busy.error().code, "busy");
  }
  auto status = status_of(data.path(), PROJECT, *next, 60s);
  ASSERT_TRUE(status);
  // A slow machine gets up to ten more calls before the state is judged.
  for (int i = 0; i < 10 && (*status)["state"] == "running"; ++i) status = status_of(data.path(), PROJECT, *next, 30s);
  EXPECT_EQ((*status)["state"], "done") << status->dump();
  EXPECT_EQ((*status)["result"]["mode"], "sync");
  // If the second job did start, it is given time to end before the fixture and its folders go
  // away.
  if (busy) status_of(data.path(), PROJECT, *busy, 30s);
}

}  // namespace
}  // namespace marlow::editor_multicam
