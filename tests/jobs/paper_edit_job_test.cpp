// The paper-edit jobs run whole: over stand-in scripts written here and a stand-in spine (every
// end state, the registry full after the render, a cancel while a clip is described, the folder
// removed mid-run, a thread that cannot start), and over the real stand-ins and the real renderer
// on small clips made with lavfi (the units read, the join and a paper cut rendered and
// registered, a stale unit table refused).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/json.hpp"
#include "jobs/cut_fixtures.hpp"
#include "jobs/editor_paper_edit.hpp"
#include "jobs/job_table.hpp"
#include "jobs/paper_render.hpp"
#include "jobs/registry.hpp"
#include "media/media_fixtures.hpp"
#include "av/ingest_preflight.hpp"
#include "models/local_planner.hpp"
#include "support/testkit.hpp"

namespace marlow::editor_paper_edit {
namespace {

using core::Json;
using namespace std::chrono_literals;
namespace em = editor_multicam;

// The job table is asked by project name without a data folder, so tests in one process share its
// rows. Each test has to end the jobs it begins.
const char* PROJECT = "proj";

// Jobs started on their own thread emit from there while the test may be reading, hence the lock
// around both adding and copying.
struct Events {
  std::mutex mu;
  std::vector<Json> all;
  void add(const Json& j) {
    std::lock_guard lock(mu);
    all.push_back(j);
  }
  std::vector<Json> copy() {
    std::lock_guard lock(mu);
    return all;
  }
};

// A data folder with picked clips in its registry and a sidecar folder of scripts.
struct Bench {
  // Has to stay the first member: data, sidecar and spine are built from it in the order of
  // declaration.
  testkit::TempDir dir;
  fs::path data = dir / "data";
  fs::path sidecar = dir / "res" / "sidecar";
  fs::path spine = dir / "spine";
  std::shared_ptr<Events> events = std::make_shared<Events>();
  // Kept in the order of picking, which is also the order of the job's clip names: clips[0] is C1,
  // clips[1] is C2.
  std::vector<Entry> clips;

  Bench() {
    fs::create_directories(data);
    fs::create_directories(sidecar);
    fs::create_directories(spine);
  }

  Runtime runtime() const {
    Runtime rt;
    rt.node = "node";
    rt.ffmpeg = "ffmpeg";
    rt.ffprobe = "ffprobe";
    rt.sidecar_dir = sidecar;
    rt.data_dir = data;
    // std::string cannot be built from a null pointer, so an unset PATH gets a plain fallback. A
    // test that replaces env has to give PATH again, because the list is replaced as a whole.
    rt.env = {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
              {"TRIMHALL_SPINE_DIR", spine.string()},
              {"PERCEPTION_SPINE", "1"}};
    // The lambda holds its own share of the event list and not the Bench, so a Runtime handed to a
    // job keeps the list alive by itself.
    auto ev = events;
    rt.emit = [ev](const Json& j) { ev->add(j); };
    return rt;
  }

  // A picked clip: a real file (media when `media` names one), registered as a source.
  Entry pick(const fs::path& file, std::string name, Json facts) {
    const Entry e = em::cut_fixtures::picked(file, std::move(name), std::move(facts));
    // The callback changes the list in place; the null it returns is just an answer nobody here
    // needs.
    auto r = em::with_registry(data, PROJECT, [&](std::vector<Entry>& entries) {
      entries.push_back(e);
      return Json(nullptr);
    });
    EXPECT_TRUE(r);
    clips.push_back(e);
    return e;
  }
  Entry pick_plain(std::string name, std::uint64_t duration_ms = 4000) {
    const fs::path file = dir / name;
    testkit::write_file(file, "not really a film " + name);
    return pick(file, name,
                Json{{"ok", true},
                     {"has_video", true},
                     {"has_audio", true},
                     {"duration_ms", duration_ms},
                     {"fps", 25},
                     {"width", 320},
                     {"height", 180}});
  }
  // Writing the same name again replaces the script, which lets one bench run a second job with
  // other behaviour.
  void script(const std::string& name, const std::string& body) const { testkit::write_file(sidecar / name, body); }

  std::vector<std::string> tokens() const {
    std::vector<std::string> t;
    for (const auto& c : clips) t.push_back(c.token);
    return t;
  }
  std::vector<Entry> registry() const { return em::read_registry(data, PROJECT).value(); }
  std::set<std::string> left_in(const std::string& job_id) const {
    // A missing folder gives an empty set. That differs from the set holding job.json which failed
    // jobs are expected to leave, so the two cases cannot be confused.
    std::set<std::string> names;
    const fs::path d = em::job_paths(data, PROJECT, job_id).dir;
    if (!fs::is_directory(d)) return names;
    for (const auto& e : fs::directory_iterator(d)) names.insert(e.path().filename().string());
    return names;
  }
};

// Runs a job's frame on this thread as its own job thread would.
template <typename StepsFn>
std::pair<std::string, Ended> run_here(const Bench& b, std::string_view kind, std::chrono::milliseconds limit,
                                       StepsFn steps,
                                       std::function<void(const std::string&, const JobCtl&)> during = {}) {
  // Follows the three stages of a job thread in order: a row is begun in the job table, run_job
  // does the work under the limit, and finish closes the row with the state and answer. Since the
  // work runs on the calling thread, the steps may use the test's locals by reference.
  auto begun = em::begin_job(PROJECT, kind);
  EXPECT_TRUE(begun);
  auto [id, ctl] = *begun;
  std::thread side;
  // The side thread starts before the job does, so `during` has to wait by itself for the moment
  // it wants to act on. It gets its own copies of the id and the controls.
  if (during) side = std::thread([&, id = id, ctl = ctl] { during(id, ctl); });
  auto end = run_job(b.runtime(), PROJECT, kind, id, ctl, limit,
                     [&](const em::JobPaths& paths, Clock::time_point d) { return steps(id, ctl, paths, d); });
  // `during` must come to an end without help, or the test would wait here for good.
  if (side.joinable()) side.join();
  // Closes the row in the table; one left running could hold off the next job of the project.
  em::finish(id, end.first, end.second);
  return {id, end};
}

// pile_facts.mjs for the units: facts for every clip of the list, an answer with counts.
const char* FACTS_OK = R"(
import fs from "node:fs";
const arg = (n) => process.argv[process.argv.indexOf("--" + n) + 1];
const list = JSON.parse(fs.readFileSync(arg("in"), "utf8"));
fs.writeFileSync(arg("facts"), JSON.stringify({clips: list.map((c) => ({id: c.id, shots: {boundaries: [{id: "sh1", t_ms: 1000}]}}))}));
fs.writeFileSync(arg("doc"), "{}");
console.log("__MARLOW_PROGRESS__" + JSON.stringify({pct: 50, secret: list[0].path}));
console.log("__PILE_FACTS__" + JSON.stringify({ok: true, clips: list.map((c, i) => ({id: c.id, shots: 2, words: i ? 0 : 7, words_ok: i === 0}))}));
)";

// paper_edit.mjs for the units: a table and a summary.
const char* UNITS_OK = R"(
import fs from "node:fs";
const arg = (n) => process.argv[process.argv.indexOf("--" + n) + 1];
JSON.parse(fs.readFileSync(arg("facts"), "utf8"));
fs.writeFileSync(arg("units"), "{}");
fs.writeFileSync(arg("summary"), "Intro\n\nC1: talk\nC2: demo\n");
console.log("__PAPER_EDIT__" + JSON.stringify({ok: true, units: 5, kinds: {shot: 4, sentence: 1}}));
)";

// The payload is JSON written as a string inside JSON, so it is dumped twice, and the job has to
// parse it a second time. The number of records is what the job reports as described shots for
// that clip.
std::string payload_doc(int records) {
  Json recs = Json::array();
  for (int i = 0; i < records; ++i) recs.push_back(Json{{"kind", "description"}, {"n", i}});
  const Json payload{{"records", recs}, {"thinned", Json::array()}};
  return core::dump_compact(
      Json{{"analyzers", {{"descriptions", {{"ok", true}, {"payload", core::dump_compact(payload)}}}}}});
}
// Here the spine call itself succeeds; it is the descriptions part of its answer that reports a
// failure.
std::string error_doc(const char* error) {
  return core::dump_compact(Json{{"analyzers", {{"descriptions", {{"ok", false}, {"error", error}}}}}});
}

// None of these paths exist and there is no manager. That is enough where the test's own spine
// answers, as no model server is started then.
Sight fake_sight() {
  local_planner::Launch launch;
  launch.program = "/nowhere/llama-server";
  launch.model = "/nowhere/model.gguf";
  launch.projector = fs::path("/nowhere/mmproj.gguf");
  return Sight{launch, nullptr, [] { return std::optional<frame_describer::Hold>(); }};
}

// Plans from the real registry and then swaps in the test's spine, so planning is exercised too.
// Sight and describer are set separately: the first is what describing would use, the second is
// the statement that a model is available.
UnitsPlan units_plan(const Bench& b, SpineCall spine, bool sight = true) {
  auto plan = plan_units(b.registry(), PROJECT, b.tokens(), em::stat);
  EXPECT_TRUE(plan) << plan.error().sentence;
  plan->spine = std::move(spine);
  if (sight) plan->sight = fake_sight();
  plan->describer = Json{{"available", true}};
  return *plan;
}

std::pair<std::string, Ended> run_units(const Bench& b, const UnitsPlan& plan, std::chrono::milliseconds limit = 60s,
                                        std::function<void(const std::string&, const JobCtl&)> during = {}) {
  return run_here(
      b, "units", limit,
      [&](const std::string& id, const JobCtl& ctl, const em::JobPaths& paths, Clock::time_point d) {
        return units_steps(b.runtime(), plan, id, ctl, paths, d);
      },
      std::move(during));
}

TEST(PaperEditJobs, UnitsDoneWithDescriptionsWrittenBack) {
  Bench b;
  b.pick_plain("Interview.mov");
  // The length of 0 is what leaves C2 without a describer further down.
  b.pick_plain("Demo.mov", 0);
  b.script("pile_facts.mjs", FACTS_OK);
  b.script("paper_edit.mjs", UNITS_OK);
  std::vector<std::string> seen_sources;
  std::vector<bool> had_describer;
  std::vector<std::optional<std::string>> seeds;
  // Plays the analysis spine: it notes what the job passes for each clip, sends events as the real
  // one would, and answers with a document. Catching locals by reference works because run_here
  // stays on this thread.
  auto spine = [&](const fs::path& res, const fs::path& spine_dir, const std::string& source,
                   const perception_spine::Observer& observer, const perception_spine::RunOptions& options,
                   const std::optional<std::string>& seed) -> core::Result<std::string> {
    EXPECT_EQ(res, b.sidecar.parent_path());
    EXPECT_EQ(spine_dir, b.spine);
    seen_sources.push_back(source);
    had_describer.push_back(options.eyes != nullptr);
    seeds.push_back(seed);
    // This event may be passed on with its numbers, but without its path. The next has an odd
    // phase and an index of -1; the loop at the end demands phase frame and n of 2 from each
    // describe event that has an i, so it would fail if that one got through.
    observer(Json{{"stage", "descriptions"}, {"phase", "frame"}, {"i", 1}, {"n", 2}, {"path", "/x"}});
    observer(Json{{"stage", "descriptions"}, {"phase", "Not-A-Word"}, {"i", -1}, {"n", 2}});
    observer(Json{{"stage", "analyzer"}, {"phase", "start"}});
    // The source is already in the list at this point, so a size of 1 means C1. It gets three
    // records, and C2 gets an error that leaves it undescribed.
    if (seen_sources.size() == 1) return payload_doc(3);
    return error_doc("descriptions deferred: filled in the background");
  };
  const auto [id, end] = run_units(b, units_plan(b, spine));
  ASSERT_EQ(end.first, "done") << end.second.dump();
  const Json& r = end.second;
  EXPECT_EQ(r["units_job"], id);
  EXPECT_EQ(r["job_id"], id);
  EXPECT_EQ(r["step"], "units");
  EXPECT_TRUE(r["timings_s"]["wall"].is_number());
  EXPECT_EQ(core::dump_compact(r["undescribed"]), R"(["C2"])");
  EXPECT_EQ(r["described_shots"], 3);
  EXPECT_EQ(r["units"], 5);
  // FACTS_OK reports 2 shots for each clip and words for the first alone, hence 4 shots and 1 with
  // speech. The 3 described come from payload_doc(3).
  EXPECT_EQ(r["done"][0], "Read 2 clips: 4 shots (3 described), 1 with speech.");
  EXPECT_EQ(r["done"][2], "C2 stayed undescribed: their length is unknown.");
  EXPECT_EQ(r["clips"][0]["name"], "Interview.mov");
  const std::string summary = r["summary"];
  // The script wrote "C1: talk"; the job puts the clip's file name in after the label and adds a
  // line about the clips whose pictures were not described.
  EXPECT_NE(summary.find("C1 (Interview.mov): talk"), std::string::npos) << summary;
  EXPECT_NE(summary.find("pictures of C2:"), std::string::npos) << summary;
  // Only the clip with a length gets a describer; the spine reads the job's links, never the picked files.
  EXPECT_EQ(had_describer, (std::vector<bool>{true, false}));
  ASSERT_EQ(seen_sources.size(), 2u);
  EXPECT_EQ(seen_sources[0], em::link_path(b.data, PROJECT, b.clips[0]).string());
  // The shots that FACTS_OK wrote for C1, dumped compactly: the spine is given the shot boundaries
  // already found.
  EXPECT_EQ(seeds[0], R"({"boundaries":[{"id":"sh1","t_ms":1000}]})");
  // The facts carry the descriptions of the described clip only.
  const em::JobPaths paths = em::job_paths(b.data, PROJECT, id);
  const Json facts = core::parse_json(testkit::read_file(paths.dir / "facts.json")).value();
  // The inner string of payload_doc has been unpacked, so the records lie in facts.json as plain
  // JSON.
  EXPECT_EQ(facts["clips"][0]["descriptions"]["records"].size(), 3u);
  EXPECT_FALSE(facts["clips"][1].contains("descriptions"));
  const Json pile = core::parse_json(testkit::read_file(paths.dir / "pile.json")).value();
  EXPECT_EQ(pile["clips"][1]["token"], b.clips[1].token);
  const Json listed = core::parse_json(testkit::read_file(paths.dir / "clips.json")).value();
  EXPECT_EQ(listed[0]["path"], seen_sources[0]);
  // The whole set is compared, so a leftover link, temporary file or folder would fail here. A
  // later paper cut works from this folder, as the end-to-end test shows.
  EXPECT_EQ(b.left_in(id), (std::set<std::string>{"clips.json", "facts.json", "job.json", "pile.json", "program.json",
                                                  "summary.txt", "units.json"}));
  struct stat st {};
  ASSERT_EQ(::stat(paths.dir.c_str(), &st), 0);
  // The folder is open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Events: start, the script's progress (whitelisted), the describer's (forwarded), the end.
  const auto events = b.events->copy();
  // Must be an ASSERT, since front() and back() on an empty list are undefined.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(core::dump_compact(events.front()),
            fmt::format(R"({{"job_id":"{}","phase":"start","stage":"paper-edit","step":"units"}})", id));
  EXPECT_EQ(events.back()["phase"], "done");
  EXPECT_EQ(events.back()["ok"], true);
  bool forwarded = false, clip_event = false;
  for (const auto& e : events) {
    // FACTS_OK puts a file path into its progress under the key secret, and the spine's event
    // carries one too. No event may show the bench's folder.
    EXPECT_EQ(e.dump().find(b.dir.path().string()), std::string::npos) << e.dump();
    if (e.value("step", "") == "describe" && e.contains("i")) {
      forwarded = true;
      EXPECT_EQ(e["phase"], "frame");
      EXPECT_EQ(e["n"], 2);
    }
    if (e.value("step", "") == "describe" && e.value("phase", "") == "clip") clip_event = true;
    if (e.value("step", "") == "describe") {
      EXPECT_FALSE(e.contains("path"));
    }
  }
  EXPECT_TRUE(forwarded);
  EXPECT_TRUE(clip_event);
}

TEST(PaperEditJobs, SpineSwitchedOffLeavesEveryClipUnavailable) {
  Bench b;
  b.pick_plain("a.mov");
  b.pick_plain("b.mov");
  b.pick_plain("c.mov");
  b.script("pile_facts.mjs", FACTS_OK);
  b.script("paper_edit.mjs", UNITS_OK);
  int calls = 0;
  // Takes whatever arguments the job would pass, since the test cares solely about whether it is
  // called.
  auto spine = [&](auto&&...) -> core::Result<std::string> {
    ++calls;
    return payload_doc(1);
  };
  // The plan still has sight and an available describer, so the environment set below is the one
  // thing that keeps the spine from running.
  auto plan = units_plan(b, spine);
  Runtime rt = b.runtime();
  const auto [id, end] = run_here(
      b, "units", 60s, [&](const std::string& job, const JobCtl& ctl, const em::JobPaths& p, Clock::time_point d) {
        Runtime off = rt;
        off.env = {{"PATH", "/usr/bin:/bin"}, {"TRIMHALL_SPINE_DIR", b.spine.string()}, {"PERCEPTION_SPINE", "0"}};
        return units_steps(off, plan, job, ctl, p, d);
      });
  ASSERT_EQ(end.first, "done") << end.second.dump();
  EXPECT_EQ(calls, 0);
  for (const auto& row : end.second["clips"]) EXPECT_EQ(row["undescribed_why"], "unavailable");
  bool line = false;
  // Looked for among all lines, as its place depends on what else the job had to say.
  for (const auto& l : end.second["done"])
    line = line || l == "C1, C2 and C3 stayed undescribed: the on-device describer did not answer.";
  EXPECT_TRUE(line);
}

TEST(PaperEditJobs, UnitsEndStates) {
  struct Row {
    const char* name;
    std::string facts_script, units_script;
    std::string code, sentence;
  };
  // Common head of the failing scripts: the arg() helper and the parsed clip list. Units scripts
  // in the table cut it off before "const list", because they need the helper and not the clips.
  const std::string facts_prefix =
      "import fs from 'node:fs';\nimport { execFileSync } from 'node:child_process';\nconst arg = (n) => "
      "process.argv[process.argv.indexOf('--' + n) + 1];\n"
      "const list = JSON.parse(fs.readFileSync(arg('in'), 'utf8'));\n";
  // An ok in the printed answer is not enough; the files behind it have to be there in the right
  // form. Facts that are a list, a FIFO, missing, or hold a clip that is no object all end in the
  // same sentence. The FIFO must be turned down without opening it, since a read would block. In
  // the row naming the picked file the real path has to come out as C1, and the three dots as one
  // full stop.
  const std::vector<Row> rows = {
      {"no answer", facts_prefix + "console.log('hello');\nconsole.error('a\\nb\\nc\\nd');", UNITS_OK, "engine_failed",
       "The clips could not be read: it stopped without an answer."},
      {"error naming the picked file",
       facts_prefix + "console.log('__PILE_FACTS__' + JSON.stringify({ok: false, error: fs.realpathSync(list[0].path) "
                      "+ ' is broken...'}));",
       UNITS_OK, "engine_failed", "The clips could not be read: C1 is broken."},
      {"facts a list",
       facts_prefix + "fs.writeFileSync(arg('facts'), '[1]');\nconsole.log('__PILE_FACTS__{\"ok\":true}');", UNITS_OK,
       "engine_failed", "The clips' facts could not be read back."},
      {"facts a FIFO",
       facts_prefix + "execFileSync('mkfifo', [arg('facts')]);\nconsole.log('__PILE_FACTS__{\"ok\":true}');", UNITS_OK,
       "engine_failed", "The clips' facts could not be read back."},
      {"facts not written", facts_prefix + "console.log('__PILE_FACTS__{\"ok\":true}');", UNITS_OK, "engine_failed",
       "The clips' facts could not be read back."},
      {"described element not an object",
       facts_prefix +
           "fs.writeFileSync(arg('facts'), JSON.stringify({clips: [7]}));\nconsole.log('__PILE_FACTS__{\"ok\":true}');",
       UNITS_OK, "engine_failed", "The clips' facts could not be read back."},
      {"no summary", FACTS_OK,
       facts_prefix.substr(0, facts_prefix.find("const list")) +
           "fs.writeFileSync(arg('units'), '{}');\nconsole.log('__PAPER_EDIT__{\"ok\":true}');",
       "engine_failed", "The moments could not be listed: it stopped without an answer."},
      {"units a folder", FACTS_OK,
       facts_prefix.substr(0, facts_prefix.find("const list")) +
           "fs.mkdirSync(arg('units'));\nfs.writeFileSync(arg('summary'), "
           "'S');\nconsole.log('__PAPER_EDIT__{\"ok\":true}');",
       "engine_failed", "The moments could not be listed: it stopped without an answer."},
      {"units refused", FACTS_OK, "console.log('__PAPER_EDIT__' + JSON.stringify({ok: false, error: 'no words.'}))",
       "engine_failed", "The moments could not be listed: no words."},
  };
  for (const auto& r : rows) {
    Bench b;
    b.pick_plain("a.mov");
    const std::string& facts = r.facts_script;
    b.script("pile_facts.mjs", facts);
    b.script("paper_edit.mjs", r.units_script);
    auto spine = [](auto&&...) -> core::Result<std::string> { return payload_doc(1); };
    const auto [id, end] = run_units(b, units_plan(b, spine));
    EXPECT_EQ(end.first, "failed") << r.name;
    EXPECT_EQ(end.second.value("code", ""), r.code) << r.name;
    EXPECT_EQ(end.second.value("sentence", ""), r.sentence) << r.name;
    // Whatever the scripts managed to write is cleared away; what remains is the job's own record.
    EXPECT_EQ(b.left_in(id), std::set<std::string>{"job.json"}) << r.name;
    const auto events = b.events->copy();
    EXPECT_EQ(events.back()["ok"], false);
    EXPECT_EQ(events.back()["phase"], "failed");
  }
}

TEST(PaperEditJobs, NodeMissingIsTheEngineMissing) {
  Bench b;
  b.pick_plain("a.mov");
  auto plan = units_plan(b, [](auto&&...) -> core::Result<std::string> { return payload_doc(1); });
  const auto [id, end] = run_here(
      b, "units", 60s, [&](const std::string& job, const JobCtl& ctl, const em::JobPaths& p, Clock::time_point d) {
        Runtime rt = b.runtime();
        // A name in the bench's folder that nothing creates, so starting the program fails. This
        // must be told apart from a script that ran and failed, which is engine_failed.
        rt.node = (b.dir / "no-node-here").string();
        return units_steps(rt, plan, job, ctl, p, d);
      });
  EXPECT_EQ(end.second["code"], "engine_missing");
}

TEST(PaperEditJobs, CancelWhileAClipIsDescribed) {
  for (const bool late : {false, true}) {
    Bench b;
    b.pick_plain("a.mov");
    b.pick_plain("b.mov");
    b.script("pile_facts.mjs", FACTS_OK);
    b.script("paper_edit.mjs", UNITS_OK);
    // Set on the thread that runs the job and read on the side thread, so it has to be atomic.
    std::atomic<bool> describing{false};
    auto spine = [&](const fs::path&, const fs::path&, const std::string&, const perception_spine::Observer&,
                     const perception_spine::RunOptions& options,
                     const std::optional<std::string>&) -> core::Result<std::string> {
      describing = true;
      // Plays a describer that works until it is told to stop. The cap of 60 seconds keeps the
      // test finite if keep_going stays true.
      const auto until = Clock::now() + 60s;
      while (options.keep_going() && Clock::now() < until) std::this_thread::sleep_for(5ms);
      // Looks like any failed description. The job has to find out that it was stopped instead of
      // going on with one more undescribed clip.
      return error_doc("descriptions cancelled");
    };
    auto plan = units_plan(b, spine);
    // Late: the deadline passes while the clip is described and wins over the cancel after it.
    const auto limit = late ? 8s : 120s;
    // Taken before the job begins and so before its own deadline starts to count. The late cancel
    // comes at 8.5 s by this clock, half a second after the limit, which leaves room for the job's
    // start.
    const auto started = Clock::now();
    const auto [id, end] = run_units(b, plan, limit, [&](const std::string&, const JobCtl& ctl) {
      while (!describing && Clock::now() < started + 110s) std::this_thread::sleep_for(5ms);
      if (late) std::this_thread::sleep_until(started + limit + 500ms);
      ctl->cancel = true;
    });
    // On a slow machine the 8-second limit may pass before describing begins, so the late round
    // does not insist on it.
    EXPECT_TRUE(describing || late);
    if (late) {
      EXPECT_EQ(end.first, "failed");
      // Though both the deadline and the cancel may have happened by the time the job ends, the
      // one that came first names the ending.
      EXPECT_EQ(end.second["code"], "timeout");
    } else {
      EXPECT_EQ(end.first, "cancelled");
      EXPECT_EQ(end.second["sentence"], "Stopped. Nothing from this paper edit was kept.");
    }
    EXPECT_EQ(b.left_in(id), std::set<std::string>{"job.json"});
  }
}

TEST(PaperEditJobs, AFolderRemovedWhileTheJobRunsGetsNoRecord) {
  Bench b;
  b.pick_plain("a.mov");
  b.script("pile_facts.mjs", FACTS_OK);
  b.script("paper_edit.mjs", UNITS_OK);
  // The spine needs the job's id to find the folder, so the id is filled in after begin_job and
  // before run_job. For that reason the test goes through the stages itself instead of calling
  // run_here.
  std::string job;
  auto spine = [&](auto&&...) -> core::Result<std::string> {
    // Takes the folder away and then gives a good answer, so the failure has to come from saving
    // the results and not from the describer.
    fs::remove_all(em::job_paths(b.data, PROJECT, job).dir);
    return payload_doc(1);
  };
  auto plan = units_plan(b, spine);
  auto begun = em::begin_job(PROJECT, "units");
  ASSERT_TRUE(begun);
  job = begun->first;
  auto end =
      run_job(b.runtime(), PROJECT, "units", job, begun->second, 60s, [&](const em::JobPaths& p, Clock::time_point d) {
        return units_steps(b.runtime(), plan, job, begun->second, p, d);
      });
  em::finish(job, end.first, end.second);
  EXPECT_EQ(end.first, "failed");
  EXPECT_EQ(end.second["code"], "save_failed");
  // Neither the failed save nor finish may bring the folder back just to leave a record in it.
  EXPECT_FALSE(fs::exists(em::job_paths(b.data, PROJECT, job).dir));
  // No job.json exists any more, yet the ending can still be asked for after finish has closed the
  // row.
  auto status = em::status_of(b.data, PROJECT, job, 0ms);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->dump().find("save_failed") != std::string::npos, true) << status->dump();
}

TEST(PaperEditJobs, AThreadThatCannotStartEndsItsRow) {
  Bench b;
  b.pick_plain("a.mov");
  // The spine is left empty because no step of this job will run.
  auto plan = units_plan(b, {});
  // The last argument replaces the starting of the thread: it returns false and drops the work it
  // was given.
  auto started = start_units(b.runtime(), plan, [](std::function<void()>) { return false; });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, "engine_failed");
  EXPECT_EQ(started.error().sentence, "paper edit: the paper edit could not be started");
  // The row was begun before the thread was tried, so the failure has to end it.
  for (const auto& line : em::jobs_of(PROJECT)) EXPECT_NE(line.state, "running");
  // The next heavy job is not held off.
  auto next = em::begin_job(PROJECT, "units");
  ASSERT_TRUE(next) << next.error().sentence;
  // Closed at once, so this probe does not itself stand in the way of the join that follows.
  em::finish(next->first, "done", Json::object());
  auto join = plan_join(b.registry(), PROJECT, {b.clips[0].token, b.pick_plain("b.mov").token}, em::stat);
  ASSERT_TRUE(join);
  auto joined = start_join(b.runtime(), *join, [](std::function<void()>) { return false; });
  EXPECT_EQ(joined.error().sentence, "paper edit: the join could not be started");
}

// pile_facts.mjs --join and render_program.mjs stand-ins: a cut naming the links, a film of bytes.
const char* JOIN_OK = R"(
import fs from "node:fs";
const arg = (n) => process.argv[process.argv.indexOf("--" + n) + 1];
const list = JSON.parse(fs.readFileSync(arg("in"), "utf8"));
fs.writeFileSync(arg("join"), JSON.stringify({v: 2, sources: list.map((c) => ({id: c.id, localPath: c.path})), clips: []}));
console.log("__PILE_FACTS__" + JSON.stringify({ok: true, did: ["Joined " + list[0].path, 3], checked: ["Checked: all"], length_ms: 8000}));
)";

// The answer is pasted in as a JavaScript expression, not as JSON text, so its keys need no
// quotes. With write false the script can claim success without leaving a film.
std::string render_script(const std::string& answer, bool write) {
  return std::string(
             "import fs from 'node:fs';\nconst arg = (n) => process.argv[process.argv.indexOf('--' + n) + 1];\n") +
         (write ? "fs.writeFileSync(arg('out'), 'film');\n" : "") +
         "console.log('__PROGRAM_RENDER__' + JSON.stringify(" + answer + "));\n";
}

std::pair<std::string, Ended> run_join(Bench& b) {
  auto plan = plan_join(b.registry(), PROJECT, b.tokens(), em::stat);
  EXPECT_TRUE(plan) << plan.error().sentence;
  // The limit follows from the planned length of the clips together, where the units runs here use
  // a fixed one.
  return run_here(b, "paper_join", cut_time_limit(plan->total_ms),
                  [&](const std::string& id, const JobCtl& ctl, const em::JobPaths& p, Clock::time_point d) {
                    return join_steps(b.runtime(), *plan, id, ctl, p, d);
                  });
}

TEST(PaperEditJobs, JoinRegistersItsFilmAndPointsTheCutAtThePickedFiles) {
  Bench b;
  b.pick_plain("a.mov");
  b.pick_plain("b.mov");
  b.script("pile_facts.mjs", JOIN_OK);
  // 12.3456 s come out as 12,346 ms in the answer and as 0:12 in the sentence.
  b.script("render_program.mjs", render_script("{ok: true, verify: {duration_s: 12.3456}}", true));
  const auto [id, end] = run_join(b);
  ASSERT_EQ(end.first, "done") << end.second.dump();
  const Json& r = end.second;
  EXPECT_EQ(r["duration_ms"], 12'346);
  EXPECT_EQ(r["clips"], 2);
  // The length the join script printed, kept beside the rendered length of 12,346 ms; one does not
  // overwrite the other.
  EXPECT_EQ(r["length_ms"], 8000);
  // JOIN_OK printed the path of the job's link here, and the job put the clip's label in its
  // place.
  EXPECT_EQ(r["did"][0], "Joined C1");
  EXPECT_EQ(r["done"].back(), "Made a 0:12 cut on this computer.");
  // The film is a few bytes, small enough to be its own upload, so both roles share one token and
  // one entry.
  EXPECT_EQ(r["upload"], r["render"]);
  EXPECT_EQ(r["step"], "join");
  const Json cut = core::parse_json(testkit::read_file(em::job_paths(b.data, PROJECT, id).dir / "cut.json")).value();
  // JOIN_OK wrote the links of the job into the cut. The saved file has to name the picked files
  // instead, in the same order.
  EXPECT_EQ(cut["sources"][0]["localPath"], b.clips[0].path);
  EXPECT_EQ(cut["sources"][1]["localPath"], b.clips[1].path);
  const auto reg = b.registry();
  // Two picked clips and one film; the new entry is added at the end.
  ASSERT_EQ(reg.size(), 3u);
  EXPECT_EQ(reg.back().token, r["render"]);
  EXPECT_EQ(reg.back().kind, "render");
  EXPECT_EQ(reg.back().name, "Joined clips.mp4");
  EXPECT_EQ(reg.back().job_id, id);
}

TEST(PaperEditJobs, RenderEndings) {
  struct Row {
    const char* name;
    std::string render;
    std::string code, sentence;
  };
  // Success needs both an ok and a film on disk. In the second row the first problem is the number
  // 3: it is not text, and the job does not move on to 'second' but says that no result was
  // printed. In the third the text holds a path, and the whole of it is replaced by a general
  // phrase.
  const std::vector<Row> rows = {
      {"ok without a film", render_script("{ok: true, error: 'the disk filled...'}", false), "render_failed",
       "The cut was made but could not be rendered: the disk filled."},
      {"no result", render_script("{ok: false, problems: [3, 'second']}", false), "render_failed",
       "The cut was made but could not be rendered: the render printed no result."},
      {"first problem", render_script("{ok: false, problems: ['/opt/secret/x.mov is odd', 'b']}", false),
       "render_failed", "The cut was made but could not be rendered: a file on this computer."},
      {"no answer", "console.log('x')", "render_failed",
       "The cut was made but could not be rendered: the render printed no result."},
  };
  for (const auto& r : rows) {
    Bench b;
    b.pick_plain("a.mov");
    b.pick_plain("b.mov");
    b.script("pile_facts.mjs", JOIN_OK);
    b.script("render_program.mjs", r.render);
    const auto [id, end] = run_join(b);
    EXPECT_EQ(end.second["code"], r.code) << r.name;
    EXPECT_EQ(end.second["sentence"], r.sentence) << r.name;
    // Still the two picked clips: a failed render enters nothing.
    EXPECT_EQ(b.registry().size(), 2u);
    EXPECT_EQ(b.left_in(id), std::set<std::string>{"job.json"});
  }
  // The engine wrote no cut.json, or refused.
  Bench b;
  b.pick_plain("a.mov");
  b.pick_plain("b.mov");
  // Claims success without writing cut.json, which is reported in the same words as a script that
  // printed no answer.
  b.script("pile_facts.mjs", "console.log('__PILE_FACTS__' + JSON.stringify({ok: true}))");
  EXPECT_EQ(run_join(b).second.second["sentence"], "The clips could not be joined: it stopped without an answer.");
  // The second join runs on the same bench, so it also shows that the failed one before it closed
  // its row.
  b.script("pile_facts.mjs", "console.log('__PILE_FACTS__' + JSON.stringify({ok: false, error: 'C2 is silent.'}))");
  EXPECT_EQ(run_join(b).second.second["sentence"], "The clips could not be joined: C2 is silent.");
}

TEST(PaperEditJobs, AFullRegistryKeepsNothingOfTheFilm) {
  Bench b;
  b.pick_plain("a.mov");
  b.pick_plain("b.mov");
  ASSERT_TRUE(em::with_registry(b.data, PROJECT, [](std::vector<Entry>& entries) {
    // Copies the first clip under new tokens until no place is left. The copy is made before
    // push_back, which may move the elements that front() refers to.
    while (entries.size() < em::MAX_REGISTRY_ENTRIES) {
      Entry e = entries.front();
      e.token = em::new_id();
      entries.push_back(e);
    }
    return Json(nullptr);
  }));
  b.script("pile_facts.mjs", JOIN_OK);
  // The render itself succeeds, so the failure has to come from entering the film in the registry.
  b.script("render_program.mjs", render_script("{ok: true}", true));
  const auto [id, end] = run_join(b);
  EXPECT_EQ(end.second["code"], "save_failed");
  EXPECT_EQ(end.second["sentence"], "The finished cut could not be saved on this computer.");
  const auto reg = b.registry();
  EXPECT_EQ(reg.size(), em::MAX_REGISTRY_ENTRIES);
  // The fillers are copies of a picked clip, so an entry with this job's id could come from
  // nowhere but the film.
  for (const auto& e : reg) EXPECT_NE(e.job_id, std::optional<std::string>(id));
  // A film that could not be entered is deleted with the rest, since no token would lead to it.
  EXPECT_EQ(b.left_in(id), std::set<std::string>{"job.json"});
}

// ---- the real stand-ins on made clips ----

fs::path staged_sidecar() { return testkit::stage_dir() / "lib" / "marlow" / "resources" / "trimhall" / "sidecar"; }

using testkit::ffmpeg;

// Two small clips with sound; the first has a hard cut a second in.
struct Made2 {
  // Declared before the two paths that are built from it.
  testkit::TempDir dir;
  fs::path a = dir / "Interview take 1.mp4";
  fs::path b = dir / "Demo.mp4";
  Made2() {
    // One second of test pattern, then one second of plain red: the jump between them gives this
    // clip its two shots. Together with the single shot of the second clip that makes the 3 shots
    // expected later.
    media_test::two_shots_over_sound(a, "testsrc2=size=160x90:rate=25:duration=1",
                                     "color=red:size=160x90:rate=25:duration=1", "sine=frequency=440:duration=2",
                                     {"-preset", "ultrafast"});
    // 1.5 seconds, so both clips joined should last 3.5.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=25:duration=1.5", "-f", "lavfi", "-i",
            "sine=frequency=220:duration=1.5", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a",
            "aac", "-shortest", b.string()});
  }
};

// Asks up to 20 times with 30 seconds each, about ten minutes if each wait is used in full. A
// status that cannot be read is treated like a job still running and asked for again.
Json wait_done(const Bench& b, const std::string& id) {
  for (int i = 0; i < 20; ++i) {
    auto s = em::status_of(b.data, PROJECT, id, 30000ms);
    if (s && s->value("state", "") != "running") return *s;
  }
  ADD_FAILURE() << "the job did not end";
  return Json(nullptr);
}

struct RealBench : Bench {
  // The base is ready before this member, and both are ready before the constructor picks the
  // clips, so the media files exist by the time they are probed.
  Made2 media;
  RealBench() {
    // The order matters: the Interview clip becomes C1 and the Demo clip C2. Their facts come from
    // a real probe, unlike those of pick_plain.
    for (const auto& f : {media.a, media.b})
      pick(f, f.filename().string(), em::facts_of(ingest_preflight::preflight_path(f.string(), "ffprobe")));
  }
  Runtime real() const {
    Runtime rt = runtime();
    rt.sidecar_dir = staged_sidecar();
    // Replaces the whole list, so PATH and the spine's settings are repeated. The speech model is
    // pointed at a file that is not there, which is why both clips end up as picture only.
    rt.env = {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
              {"TRIMHALL_SPINE_DIR", spine.string()},
              {"PERCEPTION_SPINE", "1"},
              {"TRIMHALL_WHISPER_MODEL", (dir / "no-model.bin").string()}};
    return rt;
  }
};

// Reads the length of one stream, not of the container, which can be longer when sound and picture
// do not end together.
double probe_seconds(const fs::path& f, const char* stream) {
  auto r = testkit::run_ffprobe({"-v", "error", "-select_streams", stream, "-show_entries", "stream=duration", "-of",
                                 "default=nw=1:nk=1", f.string()});
  return std::stod(r.out);
}

// Keeps the line break that ffprobe prints, so callers compare with "h264\n" and "aac\n".
std::string probe_codec(const fs::path& f, const char* stream) {
  auto r = testkit::run_ffprobe({"-v", "error", "-select_streams", stream, "-show_entries", "stream=codec_name", "-of",
                                 "default=nw=1:nk=1", f.string()});
  return r.out;
}

TEST(PaperEditEndToEnd, UnitsJoinAndPaperCutOnMadeClips) {
  RealBench b;
  // The units: no model on this machine, so the clips stay undescribed and say why.
  auto units = plan_units(b.registry(), PROJECT, b.tokens(), em::stat);
  ASSERT_TRUE(units);
  // Set by hand so the result does not depend on the machine. The text under how has to come back
  // as a line of its own right after the reason.
  units->describer = Json{{"available", false}, {"how", "Get the model."}, {"why", "not_downloaded"}};
  // Without a starter argument the job gets a real thread, so the test has to wait for its end
  // through the job table.
  auto started = start_units(b.real(), *units);
  ASSERT_TRUE(started) << started.error().sentence;
  const Json u = wait_done(b, *started);
  ASSERT_EQ(u["state"], "done") << u.dump();
  const Json& ur = u["result"];
  EXPECT_EQ(ur["done"][0], "Read 2 clips: 3 shots (0 described), 0 with speech.") << ur.dump();
  EXPECT_EQ(ur["done"][1], "2 clips could not be transcribed; they are picture only.");
  EXPECT_EQ(ur["done"][2], "C1 and C2 stayed undescribed: the on-device describer is not on this computer.");
  EXPECT_EQ(ur["done"][3], "Get the model.");
  // No sentences could be read, so each moment is a shot: two from C1 and one from C2.
  EXPECT_TRUE(ur["done"].back().get<std::string>().starts_with("Listed 3 moments")) << ur.dump();
  const std::string summary = ur["summary"];
  EXPECT_NE(summary.find("C1 (Interview take 1.mp4): clip"), std::string::npos) << summary;
  EXPECT_NE(summary.find("pictures of C1 and C2"), std::string::npos) << summary;
  EXPECT_EQ(summary.find(b.dir.path().string()), std::string::npos);

  // The join of both, rendered and registered.
  auto join = plan_join(b.registry(), PROJECT, b.tokens(), em::stat);
  ASSERT_TRUE(join);
  auto joined = start_join(b.real(), *join);
  ASSERT_TRUE(joined);
  const Json j = wait_done(b, *joined);
  ASSERT_EQ(j["state"], "done") << j.dump();
  const fs::path film = em::job_paths(b.data, PROJECT, *joined).cut_mp4;
  EXPECT_EQ(probe_codec(film, "v:0"), "h264\n");
  EXPECT_EQ(probe_codec(film, "a:0"), "aac\n");
  // 2 s and 1.5 s make 3.5. The tolerance is one picture at 25 per second, 40 ms, with 1 ms for
  // rounding.
  EXPECT_NEAR(probe_seconds(film, "v:0"), 3.5, 1.0 / 25 + 0.001);
  EXPECT_NEAR(j["result"]["duration_ms"].get<double>(), 3500, 45);
  bool registered = false;
  for (const auto& e : b.registry())
    registered = registered || (e.name == "Joined clips.mp4" && e.token == j["result"]["render"] && e.kind == "render");
  EXPECT_TRUE(registered);

  // A paper cut from the unit table: the second shot of C1, then C2's.
  const Json table =
      core::parse_json(testkit::read_file(em::job_paths(b.data, PROJECT, *started).dir / "units.json")).value();
  // The units come in the order of the clips: 0 and 1 are the shots of C1, and 2 is the one of C2.
  std::vector<std::string> shots;
  for (const auto& unit : table["units"]) shots.push_back(unit["id"]);
  ASSERT_EQ(shots.size(), 3u);
  // The chosen shots last 1 s and 1.5 s, which together meet the target of 2,500 ms. The hook is
  // the first of the selects, and each select gives its own unit as evidence.
  const Json paper{{"brief", "a short cut"},
                   {"target_ms", 2500},
                   {"hook", {{"unit", shots[1]}, {"why", "it opens on the cut"}}},
                   {"selects",
                    {{{"unit", shots[1]}, {"why", "it opens"}, {"evidence", {shots[1]}}},
                     {{"unit", shots[2]}, {"why", "then the demo"}, {"evidence", {shots[2]}}}}},
                   {"order_rule", "chronological"}};
  // The cut is planned from the finished units job, named by its id, so that job's folder has to
  // be still there.
  auto cut = plan_cut(b.data, b.registry(), PROJECT, *started, paper, em::stat);
  ASSERT_TRUE(cut) << cut.error().sentence;
  auto cutting = start_cut(b.real(), *cut);
  ASSERT_TRUE(cutting);
  const Json c = wait_done(b, *cutting);
  ASSERT_EQ(c["state"], "done") << c.dump();
  const Json& cr = c["result"];
  EXPECT_EQ(cr["units_job"], *started);
  EXPECT_NEAR(cr["duration_ms"].get<double>(), 2500, 45);
  EXPECT_EQ(cr["clips"], 2);
  const fs::path cut_film = em::job_paths(b.data, PROJECT, *cutting).cut_mp4;
  EXPECT_EQ(probe_codec(cut_film, "a:0"), "aac\n");
  bool found = false;
  for (const auto& e : b.registry()) found = found || (e.name == "Paper edit cut.mp4" && e.token == cr["render"]);
  EXPECT_TRUE(found);

  // A unit table read against other clips: its moments are not in the program any more.
  const fs::path program = em::job_paths(b.data, PROJECT, *started).dir / "program.json";
  Json doc = core::parse_json(testkit::read_file(program)).value();
  // Takes C2 out of the program while the unit table and the paper still name its shot.
  doc["sources"].erase(1);
  testkit::write_file(program, core::dump_compact(doc));
  auto stale = plan_cut(b.data, b.registry(), PROJECT, *started, paper, em::stat);
  // Planning still goes through; the mismatch comes to light when the job runs. The caller
  // therefore learns of it from a failed job and not from a refused plan.
  ASSERT_TRUE(stale);
  auto again = start_cut(b.real(), *stale);
  ASSERT_TRUE(again);
  const Json s = wait_done(b, *again);
  EXPECT_EQ(s["state"], "failed");
  EXPECT_EQ(s["result"]["code"], "units_stale") << s.dump();
}

}  // namespace
}  // namespace marlow::editor_paper_edit

// Describing for real: the analysis spine's descriptions over the job's links, the local model
// server played by the fake llama-server, every shot of both clips described and written back.
namespace marlow::editor_paper_edit {
namespace {

TEST(PaperEditEndToEnd, ClipsDescribedByTheModelServer) {
  RealBench b;
  const fs::path scenario = b.dir / "model.json";
  // The file stands where a model would and tells the fake server what to reply. The content is a
  // string that holds JSON, the way a chat answer carries it, so the describer has to parse it
  // again.
  testkit::write_file(
      scenario,
      core::dump_compact(Json{
          {"chat",
           {{"content",
             R"({"summary":"A test card.","people_count":0,"action":"","setting":"studio","visible_text":[]})"}}}}));
  local_planner::Limits limits;
  limits.load_cap = 30s;
  // Asking every 20 ms lets the test go on soon after the fake server is ready.
  limits.probe_period = 20ms;
  // The sight below keeps a plain pointer to the manager, so it has to outlive the plan's run;
  // being declared first, it is also destroyed after the plan.
  local_planner::Manager manager(limits);
  auto units = plan_units(b.registry(), PROJECT, b.tokens(), em::stat);
  ASSERT_TRUE(units);
  fs::create_directories(b.dir / "run");
  units->sight = Sight{
      local_planner::Launch{FAKE_LLAMA_SERVER, scenario, b.dir / "mmproj.gguf", local_planner::run_root(b.dir / "run")},
      &manager, [] { return std::optional<frame_describer::Hold>(); }};
  units->describer = Json{{"available", true}};
  // Runs on this thread, so the ending comes straight back without wait_done. The plan keeps its
  // own spine here, where units_plan would have replaced it.
  const auto [id, end] = run_here(
      b, "units", 300s, [&](const std::string& job, const JobCtl& ctl, const em::JobPaths& p, Clock::time_point d) {
        return units_steps(b.real(), *units, job, ctl, p, d);
      });
  ASSERT_EQ(end.first, "done") << end.second.dump();
  EXPECT_EQ(end.second["undescribed"], Json::array()) << end.second.dump();
  // A lower bound: with no clip undescribed there is at least one described shot from each of the
  // two.
  EXPECT_GE(end.second["described_shots"].get<int>(), 2) << end.second.dump();
  const Json facts =
      core::parse_json(testkit::read_file(em::job_paths(b.data, PROJECT, id).dir / "facts.json")).value();
  const Json& records = facts["clips"][0]["descriptions"]["records"];
  ASSERT_FALSE(records.empty()) << facts.dump();
  // The fake server is the sole source of this text, so finding it proves the way from the model's
  // reply through the spine into facts.json.
  EXPECT_EQ(records[0]["value"]["summary"], "A test card.");
  // The summary the engine wrote from those facts carries the description.
  EXPECT_NE(end.second["summary"].get<std::string>().find("A test card."), std::string::npos) << end.second["summary"];
}

}  // namespace
}  // namespace marlow::editor_paper_edit
