// The shot-descriptions queue with injected works, and one job's work over canned spine documents
// and a fake describer that publishes partial results, asks the holds and reads the view.
#include "facts/eyes_queue.hpp"

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <set>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "analysis/analyzer_runs.hpp"
#include "analysis/perception_spine.hpp"
#include "analysis/read_prewarm.hpp"
#include "cache/cache.hpp"
#include "facts/canned_spine.hpp"
#include "facts/facts_state.hpp"
#include "support/own_process.hpp"
#include "support/testkit.hpp"

namespace marlow::facts {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

// Tests the shot-descriptions queue from the inside out: EyesQueue with injected jobs, the rules
// that hold work back, one job's work through fill_descriptions_once, and queue_descriptions,
// which decides what gets a job. A pass of work_once picks a job by its wished and held tests,
// runs it and hands the outcome to done, or puts the job back when there is no outcome. Most tests
// call work_once by hand, so each pass can be checked without a worker thread. Wishes, the cancel
// generation and the model's state belong to the process, so tests share them. BOUND is how long a
// test waits for another thread before it gives up.
constexpr auto BOUND = 120s;

// ---- the queue with injected works ----------------------------------------------------------

struct Log {
  // Guards both lists, since a job may run on a worker thread while the test reads them.
  std::mutex mu;
  // A name is added each time a job is taken, so one that was put back appears again; done gets
  // only final outcomes.
  std::vector<std::string> worked;
  std::vector<std::pair<std::string, Fill>> done;
  void work(const fs::path& p) {
    std::lock_guard lock(mu);
    worked.push_back(p.filename().string());
  }
};

// The record path is just the job's identity in the queue; no such file exists. Without a work of
// its own the job succeeds at once. The log is held by reference and must outlive the job.
EyesJob job(
    Log& log, const std::string& name, std::function<std::optional<Fill>(const std::function<bool()>&)> work = {},
    std::function<bool()> current = [] { return true; }) {
  EyesJob j;
  j.record = fs::path("/records") / name;
  j.still_current = std::move(current);
  j.work = [&log, name, work = std::move(work)](const std::function<bool()>& yield) -> std::optional<Fill> {
    log.work(name);
    return work ? work(yield) : std::optional<Fill>(Fill::wrote("ok"));
  };
  j.done = [&log, name](const Fill& f) {
    std::lock_guard lock(log.mu);
    log.done.emplace_back(name, f);
  };
  return j;
}

EyesQueue::Test names(std::set<std::string> set) {
  return [set = std::move(set)](const fs::path& p) { return set.count(p.filename().string()) != 0; };
}

TEST(EyesQueue, PicksWishedAndUnheldFirstThenUnheldInQueueOrder) {
  struct Row {
    std::string name;
    std::set<std::string> wished;
    std::set<std::string> held;
    // With b and c wished the order is b, c, a: the wish moves both ahead of a, but between
    // themselves they keep the order they were pushed in.
    std::vector<std::string> order;  // the passes' picks until none is left to take
    std::size_t left;
  };
  const std::vector<Row> rows = {
      {"queue order without wishes", {}, {}, {"a", "b", "c"}, 0},
      {"a wished job overtakes", {"c"}, {}, {"c", "a", "b"}, 0},
      {"two wished keep their order", {"c", "b"}, {}, {"b", "c", "a"}, 0},
      {"a held job waits even when wished", {"b"}, {"b"}, {"a", "c"}, 1},
      {"all held: nothing is taken", {"a"}, {"a", "b", "c"}, {}, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Log log;
    EyesQueue q;
    for (auto n : {"a", "b", "c"}) ASSERT_TRUE(q.push(job(log, n)));
    // work_once returns false when nothing can be taken, which is not the same as an empty queue:
    // with all three held it stops at once and leaves 3.
    while (q.work_once(names(row.wished), names(row.held))) {
    }
    EXPECT_EQ(log.worked, row.order);
    EXPECT_EQ(q.queued(), row.left);
    EXPECT_EQ(log.done.size(), row.order.size()) << "each worked job's outcome is handed on";
  }
}

TEST(EyesQueue, DuplicatesAreDroppedWhetherQueuedOrRunning) {
  Log log;
  EyesQueue q;
  ASSERT_TRUE(q.push(job(log, "a")));
  EXPECT_FALSE(q.push(job(log, "a")));
  EyesJob spelled = job(log, "a");
  spelled.record = "/records//a";
  EXPECT_FALSE(q.push(std::move(spelled))) << "paths compare part by part";
  EXPECT_TRUE(q.push(job(log, "b")));

  // The first promise tells the test that the work has begun, the second lets it end. The pushes
  // in between meet a job that has left the queue but is still running.
  std::promise<void> inside;
  std::promise<void> release;
  auto released = release.get_future().share();
  EyesQueue q2;
  ASSERT_TRUE(q2.push(job(log, "r", [&](const auto&) -> std::optional<Fill> {
    inside.set_value();
    EXPECT_EQ(released.wait_for(BOUND), std::future_status::ready);
    return Fill::nothing();
  })));
  // Runs on a thread of its own because work_once does not return before the job's work does.
  auto worker = std::async(std::launch::async, [&] { return q2.work_once(names({}), names({})); });
  ASSERT_EQ(inside.get_future().wait_for(BOUND), std::future_status::ready);
  EXPECT_TRUE(q2.running());
  EXPECT_FALSE(q2.push(job(log, "r"))) << "the running media is not queued twice";
  EXPECT_TRUE(q2.push(job(log, "s")));
  release.set_value();
  EXPECT_TRUE(worker.get());
  EXPECT_FALSE(q2.running());
}

TEST(EyesQueue, APausedJobGoesToTheBackAfterAPause) {
  Log log;
  EyesQueue q;
  // The first two turns return no outcome, which puts the job back; the third ends it as stopped.
  int tries = 0;
  ASSERT_TRUE(q.push(job(log, "a", [&](const auto&) -> std::optional<Fill> {
    return ++tries < 3 ? std::nullopt : std::optional<Fill>(Fill::stopped());
  })));
  ASSERT_TRUE(q.push(job(log, "b")));
  const auto start = std::chrono::steady_clock::now();
  // A pass that only puts a job back still counts as one that worked, so it returns true, and both
  // jobs are queued afterwards.
  EXPECT_TRUE(q.work_once(names({}), names({})));
  EXPECT_GE(std::chrono::steady_clock::now() - start, q.put_back_pause) << "a held job must not spin";
  EXPECT_EQ(q.queued(), 2u);
  while (q.work_once(names({}), names({}))) {
  }
  EXPECT_EQ(log.worked, (std::vector<std::string>{"a", "b", "a", "a"}));
  // The turns are a, b, a, a, but only two outcomes are handed on: b finishes first, so a's is at
  // index 1. Being put back is not announced.
  ASSERT_EQ(log.done.size(), 2u);
  EXPECT_EQ(log.done[1], (std::pair<std::string, Fill>{"a", Fill::stopped()}));
}

TEST(EyesQueue, ARunningUnwishedJobYieldsToAWishedOneThatWaits) {
  Log log;
  EyesQueue q;
  // The test switches the wish for b on from its own thread while a polls yield, hence the atomic.
  std::atomic<bool> view_b{false};
  auto wished = [&](const fs::path& p) { return p.filename() == "b" && view_b.load(); };
  std::promise<void> a_running;
  std::atomic<int> yields_seen{0};
  ASSERT_TRUE(q.push(job(log, "a", [&](const std::function<bool()>& yield) -> std::optional<Fill> {
    // The log already holds this turn's own name: it has one entry on the first turn and three (a,
    // b, a) on the second.
    if (log.worked.size() > 1) return Fill::wrote("ok");  // its second turn
    a_running.set_value();
    const auto end = std::chrono::steady_clock::now() + BOUND;
    while (!yield() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ++yields_seen;
    return std::nullopt;  // the describer paused on the "queue" hold
  })));
  auto worker = std::async(std::launch::async, [&] { return q.work_once(wished, names({})); });
  ASSERT_EQ(a_running.get_future().wait_for(BOUND), std::future_status::ready);
  ASSERT_TRUE(q.push(job(log, "b")));
  // Time for a to ask yield many times with b queued but not yet wished.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(yields_seen.load(), 0) << "an unwished job waiting is no reason to yield";
  view_b = true;
  EXPECT_TRUE(worker.get());
  EXPECT_EQ(yields_seen.load(), 1);
  while (q.work_once(wished, names({}))) {
  }
  EXPECT_EQ(log.worked, (std::vector<std::string>{"a", "b", "a"}));

  // A wished job never yields.
  Log log2;
  EyesQueue q2;
  // Starts as true, so the false checked below can only come from the job having asked.
  bool yielded = true;
  ASSERT_TRUE(q2.push(job(log2, "b", [&](const std::function<bool()>& yield) -> std::optional<Fill> {
    yielded = yield();
    return Fill::nothing();
  })));
  ASSERT_TRUE(q2.push(job(log2, "c")));
  // Every job counts as wished here, c in the queue too, and still b is not told to yield, because
  // it is wished itself.
  EXPECT_TRUE(q2.work_once([](const fs::path&) { return true; }, names({})));
  EXPECT_FALSE(yielded);
}

TEST(EyesQueue, ACancelDropsEveryWaitingJobUnworked) {
  Log log;
  EyesQueue q;
  const auto snapshot = generation_now();
  for (auto n : {"a", "b", "c"}) ASSERT_TRUE(q.push(job(log, n, {}, still_current(snapshot))));
  cancel_analyses();
  // One pass drops all three jobs, as none of their snapshots is current any more, and then
  // reports that there was nothing to work.
  EXPECT_FALSE(q.work_once(names({}), names({})));
  EXPECT_EQ(q.queued(), 0u);
  EXPECT_TRUE(log.worked.empty());
  EXPECT_TRUE(log.done.empty()) << "nothing is announced for dropped work";
}

TEST(EyesQueue, TheWorkerThreadWorksJobsAsTheyCome) {
  Log log;
  static EyesQueue* q = new EyesQueue();  // the worker never ends: the queue outlives the test
  q->idle_pause = 10ms;
  q->start_worker(names({}), names({}));
  // A second start must do no harm: the job is still worked exactly once.
  q->start_worker(names({}), names({}));
  ASSERT_TRUE(q->push(job(log, "a")));
  const auto end = std::chrono::steady_clock::now() + BOUND;
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard lock(log.mu);
      if (!log.done.empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard lock(log.mu);
  EXPECT_EQ(log.worked, std::vector<std::string>{"a"});
}

// ---- what holds the queue back --------------------------------------------------------------

TEST(EyesHolds, TheMachineRules) {
  struct Row {
    std::string name;
    MachineNow m;
    bool wished;
    // held_by decides whether the queue may take a job, machine_hold_by gives the reason a running
    // describer is told. Each row checks both, so the two cannot drift apart.
    bool held;
    Hold hold;
  };
  const MachineNow mains{};
  const MachineNow battery{.on_ac = false};
  // A wish overrides battery and low power, but not an export, heat or a busy model. When several
  // apply, the export is the reason given.
  const std::vector<Row> rows = {
      {"mains, unwished", mains, false, false, std::nullopt},
      {"battery, unwished", battery, false, true, frame_describer::Hold::Power},
      {"battery, wished", battery, true, false, std::nullopt},
      {"low power on mains, unwished", {.low_power = true}, false, true, frame_describer::Hold::Power},
      {"low power, wished", {.low_power = true}, true, false, std::nullopt},
      {"an export, wished", {.exporting = true}, true, true, frame_describer::Hold::Export},
      {"hot, wished", {.hot = true}, true, true, frame_describer::Hold::Thermal},
      {"the model warming or reading, wished", {.model_busy = true}, true, true, frame_describer::Hold::Model},
      {"an export beats heat and the model",
       {.exporting = true, .hot = true, .model_busy = true},
       false,
       true,
       frame_describer::Hold::Export},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(held_by(row.m, row.wished), row.held);
    EXPECT_EQ(machine_hold_by(row.m, row.wished), row.hold);
  }
}

TEST(EyesHolds, AWarmUpOrAReadMakesTheModelBusy) {
  EXPECT_FALSE(machine_now().model_busy);
  perception_spine::READS.fetch_add(1);
  EXPECT_TRUE(machine_now().model_busy);
  // The count belongs to the process, so it is taken back; otherwise the model would stay busy for
  // the checks after it.
  perception_spine::READS.fetch_sub(1);
  read_prewarm::set(read_prewarm::WarmState{read_prewarm::WarmState::Kind::Warming});
  EXPECT_TRUE(machine_now().model_busy);
  EXPECT_TRUE(held_now("/records/a")) << "held whatever the wishes";
  read_prewarm::set(read_prewarm::WarmState::warm(10, 10));
  EXPECT_FALSE(machine_now().model_busy);
}

TEST(EyesHolds, AWishOlderThan600SecondsIsNoWish) {
  const auto now = std::chrono::steady_clock::now();
  // The time is passed in, so nothing has to wait ten minutes. A wish exactly 600 seconds old has
  // already lapsed. The fresh one has a second to spare for the time the calls take.
  set_wish_at("/records/old", 0, 1000, now - 600s);
  set_wish_at("/records/fresh", 0, 1000, now - 599s);
  EXPECT_FALSE(wished_now("/records/old"));
  EXPECT_TRUE(wished_now("/records/fresh"));
  EXPECT_FALSE(wished_now("/records/never"));
}

// ---- one job's work -------------------------------------------------------------------------

const Json SHOTS{{"boundaries", {{{"id", "b1"}, {"t_ms", 500}}}}};

// What a describer hands over: partial results say complete is false, the whole answer says true,
// and that flag decides whether the record needs descriptions again.
Json payload(std::vector<std::string> records, bool complete) {
  Json list = Json::array();
  for (auto& r : records) list.push_back(Json{{"shot", r}, {"text", "a desk"}});
  return Json{{"records", list}, {"thinned", Json::array()}, {"failed", Json::array()}, {"complete", complete}};
}

// Surrounds one job with canned parts. The describer hook keeps the Eyes it is given, then the
// spine hook calls the test's own describer function, which plays the model by publishing through
// those Eyes, asking for holds and reading the view. The record is a real file, so what each step
// wrote can be read back.
class Describe : public ::testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(dir / "cache");
    testkit::write_file(source, "picture bytes");
    // The hash is taken from the real file, so the record matches its source until a test writes
    // other bytes there.
    sha256 = perception_spine::source_sha(dir / "cache", source)->first;
    tools.fill = real_fill_tools();
    tools.probe_duration = [this](const fs::path&) { return probed; };
    // Keeps the wish it is asked with and answers with the same canned hold either way.
    tools.machine_hold = [this](bool wished) -> Hold {
      asked_wished.push_back(wished);
      return machine;
    };
    tools.server = [] { return static_cast<local_planner::Manager*>(nullptr); };
    tools.describer = [this](frame_describer::Eyes e,
                             std::string shots) -> std::shared_ptr<const frame_describer::Context> {
      eyes = std::move(e);
      shots_text = shots;
      return std::make_shared<frame_describer::EyesContext>(eyes, shots);
    };
    tools.fill.spine = [this](const SpineContext&, const std::vector<std::string>& names, const Sink&,
                              const perception_spine::RunOptions& options,
                              const std::optional<std::string>& seed) -> core::Result<std::string> {
      // The job must ask for the descriptions alone, without a seed and with the Eyes context
      // attached.
      EXPECT_EQ(names, std::vector<std::string>{"descriptions"});
      EXPECT_FALSE(seed);
      EXPECT_TRUE(options.eyes);
      ++spine_calls;
      return describer(options);
    };
    work.resources = dir / "res";
    work.cache_root = dir / "cache";
    work.record = dir / "facts.json";
    work.source = source;
    work.launch = local_planner::Launch{"/bin/llama-server", "/m.gguf", fs::path("/p.gguf"), dir / "run"};
    work.still_current = [this] { return current.load(); };
    work.announce = [this](const Fill& f) { announced.push_back(f); };
  }

  // Writes a current record for the source, 13 bytes long. Shots are added unless the test brings
  // its own entry. The duration is JSON and set afterwards so that null, negative and fractional
  // values can be stored as well.
  void write(bool video = true, Tracks tracks = {}, Json duration = 4000) {
    FileFacts facts;
    facts.has_audio = true;
    facts.has_video = video;
    facts.ok = true;
    if (!tracks.count("shots")) tracks["shots"] = Json{{"status", "ok"}, {"data", SHOTS}};
    Json r = build_record_from("p", "m", sha256, 13, facts, std::move(tracks), 1);
    r["duration_ms"] = duration;
    ASSERT_TRUE(cache::atomic_write(work.record, *record_text(r), {}));
  }
  // A missing or unreadable record comes back as JSON null.
  Json stored() { return read_record(work.record).value_or(Json(nullptr)); }
  std::optional<Fill> run(std::function<bool()> yield = [] { return false; }) {
    return fill_descriptions_once(work, tools, yield);
  }
  // Wraps one analyzer's result as the JSON text a spine run returns, under its track name.
  static core::Result<std::string> answer(const Json& result) {
    return core::dump_compact(Json{{"analyzers", {{"descriptions", result}}}});
  }

  testkit::TempDir dir;
  fs::path source = dir / "clip.mp4";
  std::string sha256;
  DescribeTools tools;
  DescribeWork work;
  std::optional<std::int64_t> probed;
  Hold machine;
  std::vector<bool> asked_wished;
  frame_describer::Eyes eyes;
  std::string shots_text;
  std::atomic<bool> current{true};
  int spine_calls = 0;
  std::vector<Fill> announced;
  std::function<core::Result<std::string>(const perception_spine::RunOptions&)> describer;
};

TEST_F(Describe, PartialResultsAreMergedInSequenceThenTheWholeAnswer) {
  write();
  // A wish for another record, which must not show up in this job's view.
  set_wish("/elsewhere", 0, 1);
  set_wish(work.record, 1000, 2000);
  std::vector<Json> seen_records;
  describer = [&](const perception_spine::RunOptions&) -> core::Result<std::string> {
    EXPECT_EQ(eyes.duration_ms, 4000);
    EXPECT_EQ(eyes.view(), (std::optional<std::pair<std::int64_t, std::int64_t>>{{1000, 2000}}));
    EXPECT_EQ(core::parse_json(shots_text).value(), SHOTS);
    eyes.publish(core::dump_compact(payload({"sh1"}, false)));
    // The record is read from disk straight after publish, so a partial result must be stored by
    // the time publish returns.
    seen_records.push_back(description_ids(at(stored(), {"tracks", "descriptions"})));
    eyes.publish(core::dump_compact(payload({"sh1"}, false)));  // the same again: nothing written
    eyes.publish("{not json");                                  // unreadable: nothing written
    eyes.publish(core::dump_compact(payload({"sh1", "sh0"}, false)));
    seen_records.push_back(description_ids(at(stored(), {"tracks", "descriptions"})));
    return answer(ok(payload({"sh1", "sh0"}, true)));
  };
  EXPECT_EQ(run(), Fill::wrote("ok"));
  // One entry for each of the four publishes: the repeated and the unreadable one are announced as
  // nothing. The final answer is not among them; it is what run returns.
  EXPECT_EQ(announced, (std::vector<Fill>{Fill::wrote("ok"), Fill::nothing(), Fill::nothing(), Fill::wrote("ok")}));
  ASSERT_EQ(seen_records.size(), 2u);
  EXPECT_EQ(seen_records[0].size(), 1u);
  EXPECT_EQ(seen_records[1].size(), 2u);
  const Json after = stored();
  EXPECT_EQ(after["tracks"]["descriptions"]["data"]["complete"], true);
  EXPECT_FALSE(needs_descriptions(after));
}

TEST_F(Describe, APartialEntryNamesItsShotsAndCountsFromTheRunsStart) {
  write();
  describer = [&](const perception_spine::RunOptions&) -> core::Result<std::string> {
    // The publish comes 20 ms into the run, so a compute_ms below 20 would mean the time was not
    // counted from the start.
    std::this_thread::sleep_for(20ms);
    eyes.publish(core::dump_compact(payload({"sh0"}, false)));
    return answer(Json{{"ok", false}, {"error", std::string(DESCRIPTIONS_PAUSED)}});
  };
  EXPECT_EQ(run(), std::nullopt) << "paused: the worker puts the job back";
  const Json entry = stored()["tracks"]["descriptions"];
  EXPECT_EQ(entry["status"], "ok");
  EXPECT_EQ(entry["cached"], false);
  EXPECT_GE(entry["compute_ms"].get<std::int64_t>(), 20);
  // The parameters are derived again from the same shots text, which ties the stored descriptions
  // to the shots they were made from.
  Json params = Json::object();
  for (const auto& [k, v] : frame_describer::track_params(shots_text)) params[k] = v;
  EXPECT_EQ(entry["params"], params);
  EXPECT_TRUE(needs_descriptions(stored())) << "a partial track is queued again";
}

TEST_F(Describe, AFailureAfterPartialsKeepsThemAndAFailureBeforeIsWritten) {
  for (bool partial_first : {true, false}) {
    SCOPED_TRACE(partial_first ? "after partials" : "with nothing stored");
    // Each pass starts from a new record, so the partial kept in the first does not shield the
    // second from having its failure written.
    write();
    describer = [&](const perception_spine::RunOptions&) -> core::Result<std::string> {
      if (partial_first) eyes.publish(core::dump_compact(payload({"sh0"}, false)));
      return answer(Json{{"ok", false}, {"version", "1"}, {"error", "descriptions: the frame grab failed"}});
    };
    const auto got = run();
    const Json entry = stored()["tracks"]["descriptions"];
    if (partial_first) {
      EXPECT_EQ(got, Fill::nothing());
      EXPECT_EQ(entry["status"], "ok");
      EXPECT_EQ(description_ids(&entry).size(), 1u);
    } else {
      EXPECT_EQ(got, Fill::wrote("failed"));
      EXPECT_EQ(entry["error"], "descriptions: the frame grab failed");
    }
  }
}

TEST_F(Describe, TheDescribersEndings) {
  struct Row {
    std::string error;
    std::optional<Fill> expected;
  };
  // The sentence in the error decides the ending: paused puts the job back, cancelled stops it, a
  // source that is gone counts as changed, and a missing model changes nothing. None of them
  // leaves an entry, so the track can be tried again later.
  for (const auto& row : std::vector<Row>{{std::string(DESCRIPTIONS_PAUSED), std::nullopt},
                                          {std::string(DESCRIPTIONS_CANCELLED), Fill::stopped()},
                                          {std::string(DESCRIPTIONS_SOURCE_GONE), Fill::changed()},
                                          {std::string(DESCRIPTIONS_NO_MODEL), Fill::nothing()}}) {
    SCOPED_TRACE(row.error);
    write();
    describer = [&](const auto&) { return answer(Json{{"ok", false}, {"error", row.error}}); };
    EXPECT_EQ(run(), row.expected);
    EXPECT_TRUE(track_absent(stored(), "descriptions"));
  }
  // Here the run itself fails, where the rows above got an answer whose analyzer reports the
  // error.
  describer = [](const auto&) -> core::Result<std::string> { return core::err(std::string("hash failed")); };
  EXPECT_EQ(run(), Fill::changed()) << "the spine failing as a whole";
}

TEST_F(Describe, WhatIsWrittenWithoutAskingTheModel) {
  struct Row {
    std::string name;
    std::function<void(Describe&)> setup;
    Fill expected;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"no picture", [](Describe& d) { d.write(false); }, Fill::wrote("skipped"), "the file has no picture"},
      {"shots failed",
       [](Describe& d) {
         d.write(true, {{"shots", Json{{"status", "failed"}, {"error", "x"}}}});
       },
       Fill::wrote("skipped"), std::string(SHOTS_MISSING)},
      {"no shots entry at all",
       [](Describe& d) {
         // write() adds shots when there are none, so the entry is taken out of the stored record
         // afterwards.
         d.write();
         Json r = d.stored();
         r["tracks"].erase("shots");
         ASSERT_TRUE(cache::atomic_write(d.work.record, *record_text(r), {}));
       },
       Fill::wrote("skipped"), std::string(SHOTS_MISSING)},
      {"no length anywhere", [](Describe& d) { d.write(true, {}, 0); }, Fill::wrote("skipped"),
       std::string(LENGTH_UNKNOWN)},
      {"a negative length and none probed", [](Describe& d) { d.write(true, {}, -5); }, Fill::wrote("skipped"),
       std::string(LENGTH_UNKNOWN)},
      {"a fractional length and none probed", [](Describe& d) { d.write(true, {}, 1500.5); }, Fill::wrote("skipped"),
       std::string(LENGTH_UNKNOWN)},
      {"no launch",
       [](Describe& d) {
         d.write();
         d.work.launch.reset();
       },
       Fill::nothing(), ""},
      {"cancelled",
       [](Describe& d) {
         d.write();
         d.current = false;
       },
       Fill::stopped(), ""},
      {"the source replaced",
       [](Describe& d) {
         d.write();
         testkit::write_file(d.source, "other picture bytes");
       },
       Fill::changed(), ""},
      {"complete already",
       [](Describe& d) {
         d.write(true, {{"descriptions", Json{{"status", "ok"}, {"data", {{"complete", true}}}}}});
       },
       Fill::nothing(), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The setups change the launch, the current flag and the source file, so all three are put
    // back before each row.
    work.launch = local_planner::Launch{"/bin/llama-server", "/m.gguf", fs::path("/p.gguf"), dir / "run"};
    current = true;
    testkit::write_file(source, "picture bytes");
    spine_calls = 0;
    row.setup(*this);
    // Would succeed if it were asked, so a job that wrongly reaches the model shows up in both the
    // outcome and the call count.
    describer = [](const auto&) { return answer(ok(payload({}, true))); };
    EXPECT_EQ(run(), row.expected);
    EXPECT_EQ(spine_calls, 0);
    // The mark that the track is being filled has to be gone on every way out, the early ones
    // included.
    EXPECT_FALSE(filling::running(work.record, "descriptions"));
    if (!row.reason.empty()) {
      EXPECT_EQ(stored()["tracks"]["descriptions"]["reason"], row.reason);
    }
  }
}

TEST_F(Describe, ALengthProbedWhenTheRecordHasNone) {
  // The stored length is null, so the probed 2500 is what the describer gets. Without a probed
  // length the job would write a skip, as in the table above.
  write(true, {}, nullptr);
  probed = 2500;
  describer = [&](const auto&) {
    EXPECT_EQ(eyes.duration_ms, 2500);
    return answer(ok(payload({"sh0"}, true)));
  };
  EXPECT_EQ(run(), Fill::wrote("ok"));
}

TEST_F(Describe, TheHoldAsksTheQueueFirstThenTheMachineWithTheWishOfNow) {
  write();
  bool yield_now = false;
  std::vector<Hold> holds;
  describer = [&](const auto&) {
    holds.push_back(eyes.hold());  // unwished, battery
    set_wish(work.record, 0, 10);
    holds.push_back(eyes.hold());  // wished now
    yield_now = true;
    holds.push_back(eyes.hold());
    return answer(Json{{"ok", false}, {"error", std::string(DESCRIPTIONS_PAUSED)}});
  };
  machine = frame_describer::Hold::Power;
  EXPECT_EQ(run([&] { return yield_now; }), std::nullopt);
  EXPECT_EQ(holds, (std::vector<Hold>{frame_describer::Hold::Power, frame_describer::Hold::Power,
                                      frame_describer::Hold::Queue}));
  // Three holds were asked for but the machine only twice: once the queue wants the job to yield,
  // that reason is given without asking the machine.
  EXPECT_EQ(asked_wished, (std::vector<bool>{false, true})) << "the wish is read anew on every call";
}

TEST_F(Describe, AKilledDescriberAtQuitWritesNothing) {
  if (testkit::ran_in_own_process()) return;  // the quit flag stays raised for the process
  write();
  describer = [&](const auto&) {
    // The job's own current flag stays true, so the quit itself has to turn this failure into
    // stopped. Without it, a failure with nothing stored is written as failed, and the media would
    // keep an error caused only by quitting.
    mark_quitting();
    return answer(Json{{"ok", false}, {"error", "descriptions: the model server died"}});
  };
  EXPECT_EQ(run(), Fill::stopped());
  EXPECT_TRUE(track_absent(stored(), "descriptions"));
}

// ---- queueing -------------------------------------------------------------------------------

class Queueing : public Describe {
 public:
  // The base has to run first: it fills tools, which are handed to the setting below.
  void SetUp() override {
    Describe::SetUp();
    setting.cache_root = [this]() -> core::Result<fs::path> { return dir / "cache"; };
    setting.resources = dir / "res";
    setting.launch = [this] { return launch; };
    setting.present_source = [this](const fs::path&, const std::string& key, const std::string&) {
      EXPECT_EQ(key, "k");
      return held ? std::optional<std::string>(source.string()) : std::nullopt;
    };
    setting.tools = tools;
    setting.announce = [this](const Fill& f, const LaunchContext& c, std::string_view track) {
      EXPECT_EQ(track, "descriptions");
      EXPECT_EQ(c.media_id, "m");
      announced.push_back(f);
    };
    setting.queue = &queue;
    // Only counts the starts. No worker runs, so a queued job stays where the test can count it or
    // work it by hand.
    setting.start = [this](EyesQueue&) { ++starts; };
  }
  // Takes the generation at the moment of the call, so a context made before a cancel is out of
  // date after it.
  LaunchContext context() { return LaunchContext{"p", "m", "k", "https://x.example/a.mp4", generation_now()}; }

  QueueSetting setting;
  EyesQueue queue;
  std::optional<local_planner::Launch> launch =
      local_planner::Launch{"/bin/llama-server", "/m.gguf", fs::path("/p.gguf"), fs::path("/run")};
  bool held = true;
  int starts = 0;
};

TEST_F(Queueing, WhatGetsAJob) {
  struct Row {
    std::string name;
    std::function<void(Queueing&)> setup;
    bool queued;
  };
  // Describing needs the model, its projector and a source held on this machine. A file without a
  // picture needs none of them, since its job only writes the skip.
  const std::vector<Row> rows = {
      {"shots came back, model and source here", [](Queueing& q) { q.write(); }, true},
      {"no model on this machine",
       [](Queueing& q) {
         q.write();
         q.launch.reset();
       },
       false},
      {"a model without its projector",
       [](Queueing& q) {
         q.write();
         q.launch->projector.reset();
       },
       false},
      {"the source is not held here",
       [](Queueing& q) {
         q.write();
         q.held = false;
       },
       false},
      {"no picture: a job that only writes the skip",
       [](Queueing& q) {
         q.write(false);
         q.launch.reset();
         q.held = false;
       },
       true},
      {"the record is a FIFO", [](Queueing& q) { ASSERT_EQ(::mkfifo(q.work.record.c_str(), 0600), 0); }, false},
      {"complete already",
       [](Queueing& q) {
         q.write(true, {{"descriptions", Json{{"status", "ok"}, {"data", {{"complete", true}}}}}});
       },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears what the last row left, which may be a FIFO and not a record.
    fs::remove(work.record);
    launch = local_planner::Launch{"/bin/llama-server", "/m.gguf", fs::path("/p.gguf"), fs::path("/run")};
    held = true;
    // All rows use the same record path, and a queue drops duplicates, so a job left from an
    // earlier row would hide whether this one was queued.
    EyesQueue fresh;
    setting.queue = &fresh;
    row.setup(*this);
    queue_descriptions(setting, work.record, context());
    EXPECT_EQ(fresh.queued(), row.queued ? 1u : 0u);
  }
}

TEST_F(Queueing, ANoPictureJobWritesTheSkipAndAnnouncesItOnce) {
  write(false);
  launch.reset();
  queue_descriptions(setting, work.record, context());
  queue_descriptions(setting, work.record, context());
  EXPECT_EQ(queue.queued(), 1u) << "one job per media";
  // At least one start: the test leaves open whether the call that found a duplicate starts the
  // worker again.
  EXPECT_GE(starts, 1);
  // Works the job by hand with nothing wished and nothing held. It succeeds without a model
  // because the skip is written before one is needed.
  EXPECT_TRUE(queue.work_once([](const fs::path&) { return false; }, [](const fs::path&) { return false; }));
  EXPECT_EQ(stored()["tracks"]["descriptions"]["status"], "skipped");
  EXPECT_EQ(announced, std::vector<Fill>{Fill::wrote("skipped")});
}

TEST_F(Queueing, AMovedGenerationQueuesNothing) {
  write();
  // The context is made before the cancel and so carries the old generation. The record itself
  // would have got a job, as the first row of the table shows.
  auto c = context();
  cancel_analyses();
  queue_descriptions(setting, work.record, c);
  EXPECT_EQ(queue.queued(), 0u);
}

}  // namespace
}  // namespace marlow::facts
