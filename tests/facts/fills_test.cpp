// The background fills over canned spine documents, a real source file hashed by the spine's own
// hasher and real records on disk: every outcome of the measured-facts, speakers and lexicon fills.
#include "facts/fills.hpp"

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "analysis/perception_spine.hpp"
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

// One boundary at 400 ms, within the 1000 ms that record_json gives the file. The seed tests
// compare a parsed seed with this whole value, and the rows that change the shots under a fill
// move this boundary to 500.
const Json SHOTS_DATA{{"boundaries", {{{"id", "b1"}, {"t_ms", 400}}}}};

Json analyzer_ok(const Json& payload) { return ok(payload); }
// The failure of one analyzer inside an answer the spine did give. A failure of the whole call
// goes through whole_failure instead, and the fills treat the two differently.
Json analyzer_failed(const std::string& error) { return Json{{"ok", false}, {"version", "1"}, {"error", error}}; }

// A record on disk beside a real source file, and a spine that answers from a table.
class Bench {
 public:
  // Hashes the source before a test touches it, so the hash put into the records stands for the
  // original bytes. The spine lambda captures this, so a Bench has to stay where it was built.
  Bench() {
    fs::create_directories(dir / "cache");
    testkit::write_file(source, "the source's bytes");
    auto sha = perception_spine::source_sha(dir / "cache", source);
    EXPECT_TRUE(sha) << sha.error();
    sha256 = sha->first;
    tools = real_fill_tools();
    tools.spine = [this](const SpineContext& c, const std::vector<std::string>& names, const Sink&,
                         const perception_spine::RunOptions& options,
                         const std::optional<std::string>& seed) -> core::Result<std::string> {
      {
        // The lock covers only the bookkeeping and is released before the hook runs. Two fills can
        // wait for each other inside during, and with mu still held the second one could not get
        // in.
        std::lock_guard lock(mu);
        calls.push_back(names);
        seeds.push_back(seed);
        EXPECT_EQ(c.speech_model, "");
        EXPECT_EQ(c.source, source.string());
      }
      // Runs before whole_failure and results are read, so a hook can decide the answer of the
      // very call it is in, as well as change the record or the source while the analyzer is
      // supposed to be running.
      if (during) during(options);
      if (!whole_failure.empty()) return core::err(whole_failure);
      Json analyzers = Json::object();
      for (const auto& n : names) {
        // A name without a canned result is left out of the answer rather than reported as failed.
        if (auto r = results.find(n); r != results.end()) analyzers[n] = r->second;
      }
      return core::dump_compact(Json{{"analyzers", analyzers}});
    };
    // A short step keeps the tests that hold a fill for several looks at the export gate quick.
    tools.pause_step = 10ms;
  }

  // Builds a record that matches the source on disk: it carries the hash taken in the constructor,
  // and 18 is the length of the text written there. Tracks passed in win over the defaults.
  Json record_json(bool audio = true, bool video = true, Tracks tracks = {}) {
    FileFacts facts;
    facts.duration_ms = 1000;
    facts.has_audio = audio;
    facts.has_video = video;
    facts.ok = true;
    // Only an absent track gets its default, so a row can pass failed shots or an empty transcript
    // and keep them.
    if (!tracks.count("shots")) tracks["shots"] = Json{{"status", "ok"}, {"analyzer", "shots"}, {"data", SHOTS_DATA}};
    if (!tracks.count("transcribe")) {
      tracks["transcribe"] = Json{{"status", "ok"}, {"data", {{"words", words_of({{"w1", "Hi", 0, 500}})}}}};
    }
    return build_record_from("p", "m", sha256, 18, facts, std::move(tracks), 1);
  }
  // The assertion is fatal only to this function: on a failed write the test is marked failed, but
  // the caller runs on.
  void write(const Json& r) { ASSERT_TRUE(cache::atomic_write(record, *record_text(r), {})); }
  std::optional<Json> stored() { return read_record(record); }
  // Built anew for each fill from the current members, so a setup that points source at another
  // path is respected. Without a source the fill gets nullopt, as on a machine that does not hold
  // the file.
  FillPlace place(bool with_source = true) {
    return FillPlace{dir / "res", dir / "cache", record, with_source ? std::optional<fs::path>(source) : std::nullopt};
  }
  // Takes the lock because fills started with std::async append to calls from their own threads.
  std::size_t call_count() {
    std::lock_guard lock(mu);
    return calls.size();
  }

  // Has to stay the first member: source and record are built from it in their initializers, and
  // members are initialised in the order they are declared.
  testkit::TempDir dir;
  fs::path source = dir / "clip.mp4";
  fs::path record = dir / "facts" / "m.json";
  // Set once in the constructor and not updated when a test rewrites the source; the mismatch is
  // what the changed-source rows rely on.
  std::string sha256;
  // Answers by analyzer name, read without mu. The test that runs two fills at once therefore sets
  // its answers before starting either.
  std::map<std::string, Json> results;
  // Empty means that the spine answers; other text becomes the error of the whole call, with no
  // analyzer entries at all.
  std::string whole_failure;
  std::function<void(const perception_spine::RunOptions&)> during;
  std::mutex mu;
  // Guarded by mu together with seeds. Both grow by one for each spine call, so the same index in
  // the two belongs to the same call.
  std::vector<std::vector<std::string>> calls;
  std::vector<std::optional<std::string>> seeds;
  FillTools tools;
};

std::function<bool()> yes() {
  return [] { return true; };
}
std::function<Hold()> no_hold() {
  return [] { return Hold{}; };
}

// ---- measured facts -------------------------------------------------------------------------

TEST(FactsFill, Outcomes) {
  // Each row runs one fill on a fresh bench and checks three things: what the fill answers, what
  // the record holds afterwards and how often the spine was called. A count of 0 shows that the
  // fill decided before any analyzer ran.
  struct Row {
    std::string name;
    std::string track;
    std::function<void(Bench&)> setup;
    Fill expected;
    std::optional<std::string> stored_status;  // the track's entry afterwards; none: still absent
    std::size_t spine_calls;
    // The last three fields have defaults for the common case: still current, nothing holding,
    // source present. A row names them only when it is about one of them.
    std::function<bool()> current = yes();
    std::function<Hold()> hold = no_hold();
    bool with_source = true;
  };
  const std::vector<Row> rows = {
      {"a track outside the five", "shots", [](Bench& b) { b.write(b.record_json()); }, Fill::nothing(), "ok", 0},
      {"the record is missing", "pixelprobe", [](Bench&) {}, Fill::nothing(), std::nullopt, 0},
      {"the record is a FIFO", "pixelprobe",
       [](Bench& b) {
         // mkfifo does not create folders, and the bench has made only the cache folder. Opening a
         // FIFO for reading normally blocks until a writer comes, so a fill that simply opened the
         // record would hang here instead of answering.
         fs::create_directories(b.record.parent_path());
         ASSERT_EQ(::mkfifo(b.record.c_str(), 0600), 0);
       },
       Fill::nothing(), std::nullopt, 0},
      {"the record is a folder", "pixelprobe", [](Bench& b) { fs::create_directories(b.record); }, Fill::nothing(),
       std::nullopt, 0},
      {"the track is there already", "sonoprobe",
       [](Bench& b) {
         // A failed entry counts as present: a fill looks at whether the track is there, not at
         // whether it succeeded, so a failure is not run again.
         b.write(b.record_json(true, true, {{"sonoprobe", Json{{"status", "failed"}}}}));
       },
       Fill::nothing(), "failed", 0},
      {"a file without picture: skipped without a source", "pixelprobe",
       [](Bench& b) { b.write(b.record_json(true, false)); }, Fill::wrote("skipped"), "skipped", 0, yes(), no_hold(),
       false},
      {"no source held here", "pixelprobe", [](Bench& b) { b.write(b.record_json()); }, Fill::nothing(), std::nullopt,
       0, yes(), no_hold(), false},
      {"the source replaced by other bytes", "pixelprobe",
       [](Bench& b) {
         // The record is written with the old hash first and the source changed after, so the two
         // disagree before the fill begins and the spine is not called.
         b.write(b.record_json());
         testkit::write_file(b.source, "another file altogether");
       },
       Fill::changed(), std::nullopt, 0},
      {"the source replaced by a byte-identical file", "pixelprobe",
       [](Bench& b) {
         b.write(b.record_json());
         // The rename puts a different file with the same bytes at the source's path. The fill
         // still runs, because the source is recognised by its content and not by which file it
         // is.
         const fs::path copy = b.dir / "copy";
         testkit::write_file(copy, "the source's bytes");
         fs::rename(copy, b.source);
         b.results["pixelprobe"] = analyzer_ok(Json{{"frames", 3}});
       },
       Fill::wrote("ok"), "ok", 1},
      {"the source is now a folder", "pixelprobe",
       [](Bench& b) {
         b.write(b.record_json());
         fs::remove(b.source);
         fs::create_directories(b.source);
       },
       Fill::changed(), std::nullopt, 0},
      {"the source is now a FIFO", "pixelprobe",
       [](Bench& b) {
         b.write(b.record_json());
         // The path still exists but is no regular file. Hashing it by a plain read could block
         // for want of a writer, so the fill has to refuse it first.
         fs::remove(b.source);
         ASSERT_EQ(::mkfifo(b.source.c_str(), 0600), 0);
       },
       Fill::changed(), std::nullopt, 0},
      {"the source's folder is now a link to a folder holding a FIFO", "sonoprobe",
       [](Bench& b) {
         b.write(b.record_json());
         const fs::path elsewhere = b.dir / "elsewhere";
         fs::create_directories(elsewhere);
         ASSERT_EQ(::mkfifo((elsewhere / "clip.mp4").c_str(), 0600), 0);
         fs::remove(b.source);
         // Here the last part of the path is a real FIFO and the link sits one level up, so
         // looking only at whether the path itself is a link would not reveal it. The new path
         // takes effect because place() is called after the setup.
         b.source = b.dir / "linked" / "clip.mp4";
         fs::create_directory_symlink(elsewhere, b.dir / "linked");
       },
       Fill::changed(), std::nullopt, 0},
      {"the source is /dev/zero", "pixelprobe",
       [](Bench& b) {
         b.write(b.record_json());
         // A device that yields zero bytes without end: an attempt to hash it would not finish.
         b.source = "/dev/zero";
       },
       Fill::changed(), std::nullopt, 0},
      {"the record has no source hash", "pixelprobe",
       [](Bench& b) {
         Json r = b.record_json();
         // With no hash in the record there is nothing to compare the source with. That is
         // answered like a mismatch, and no analyzer runs.
         r.erase("source_sha256");
         b.write(r);
       },
       Fill::changed(), std::nullopt, 0},
      {"cancelled before the run", "pixelprobe", [](Bench& b) { b.write(b.record_json()); }, Fill::stopped(),
       std::nullopt, 0, [] { return false; }},
      {"held before the run", "pixelprobe", [](Bench& b) { b.write(b.record_json()); }, Fill::nothing(), std::nullopt,
       0, yes(), [] { return Hold{frame_describer::Hold::Thermal}; }},
      {"the spine fails as a whole", "pixelprobe",
       [](Bench& b) {
         b.write(b.record_json());
         // The source is unchanged here, yet a failure of the whole call is not stored: the fill
         // answers changed and the track stays absent, so it can be filled later.
         b.whole_failure = "hash: no such file";
       },
       Fill::changed(), std::nullopt, 1},
      {"the analyzer fails on an unchanged source", "picture_facts",
       [](Bench& b) {
         b.write(b.record_json());
         // The counterpart of the whole failure: the analyzer itself failed and the source still
         // has its hash, so the failure belongs to this file and is stored.
         b.results["picture_facts"] = analyzer_failed("pixelprobe exited 3");
       },
       Fill::wrote("failed"), "failed", 1},
      {"the analyzer fails once the source changed", "picture_facts",
       [](Bench& b) {
         b.write(b.record_json());
         b.results["picture_facts"] = analyzer_failed("pixelprobe exited 3");
         // The rewrite happens during the run, after the first hash check has passed. The failure
         // may come from the changing file, so the source is checked again and nothing is stored.
         b.during = [&b](const auto&) { testkit::write_file(b.source, "rewritten meanwhile"); };
       },
       Fill::changed(), std::nullopt, 1},
      {"stopped by a hold while still current", "conform_facts",
       [](Bench& b) {
         b.write(b.record_json());
         // The current test still says yes, so the stop came from a hold and the answer is
         // nothing. The same analyzer error after a cancel gives stopped.
         b.results["conform_facts"] = analyzer_failed("facts stopped");
       },
       Fill::nothing(), std::nullopt, 1},
      {"an answer nested past the record's bound is a failed entry", "pixelprobe",
       [](Bench& b) {
         b.write(b.record_json());
         // The 400 nested arrays are text inside a string, so the spine's own answer stays shallow
         // JSON. Only this track's entry fails, not the call.
         b.results["pixelprobe"] =
             Json{{"ok", true}, {"version", "1"}, {"payload", std::string(400, '[') + std::string(400, ']')}};
       },
       Fill::wrote("failed"), "failed", 1},
      {"shots changed before the merge", "motion_facts",
       [](Bench& b) {
         b.write(b.record_json());
         b.results["motion_facts"] = analyzer_ok(Json{{"motion", 1}});
         b.during = [&b](const auto&) {
           // Reads the record back, moves the boundary from 400 to 500 and writes it again while
           // the analyzer runs. The motion facts were computed for the old shots, so the merge has
           // to drop them.
           Json r = *b.stored();
           r["tracks"]["shots"]["data"]["boundaries"][0]["t_ms"] = 500;
           b.write(r);
         };
       },
       Fill::changed(), std::nullopt, 1},
      {"the transcript changing does not matter to sonoprobe", "sonoprobe",
       [](Bench& b) {
         b.write(b.record_json());
         b.results["sonoprobe"] = analyzer_ok(Json{{"lufs", -16.5}});
         b.during = [&b](const auto&) {
           // Empties the transcript during the run. Sonoprobe is seeded from the shots and takes
           // nothing from the words, so its answer is still merged.
           Json r = *b.stored();
           r["tracks"]["transcribe"]["data"]["words"] = Json::array();
           b.write(r);
         };
       },
       Fill::wrote("ok"), "ok", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new bench for each row, so files, canned answers and recorded calls do not carry over.
    Bench b;
    row.setup(b);
    const Fill got = fill_facts(b.place(row.with_source), row.track, row.current, row.hold, b.tools);
    EXPECT_EQ(got.kind, row.expected.kind);
    EXPECT_EQ(got.status, row.expected.status);
    EXPECT_EQ(b.call_count(), row.spine_calls);
    EXPECT_FALSE(filling::running(b.record, row.track)) << "the guard is given back";
    // Empty when the record cannot be read, as in the rows where it is missing, a FIFO or a
    // folder; the checks below allow for that.
    auto after = b.stored();
    const Json* status = after ? at(*after, {"tracks", row.track, "status"}) : nullptr;
    if (row.stored_status) {
      ASSERT_TRUE(status);
      EXPECT_EQ(*status, *row.stored_status);
      // A stored track needs its entry under analyzers as well, whether it ended ok, failed or
      // skipped.
      EXPECT_EQ(at(*after, {"analyzers", row.track}) != nullptr, true);
    } else if (after) {
      // The streamed value is evaluated only when the check fails, so the null status of an absent
      // track is not dereferenced in a passing row.
      EXPECT_TRUE(track_absent(*after, row.track)) << *status;
    }
  }
}

// The last row shows that failed shots do not stop the motion facts: the analyzer still runs and
// its answer is stored, only without a seed.
TEST(FactsFill, ShotsSeedGoesOnlyToTheShotsSeededTracksAndOnlyFromGoodShots) {
  struct Row {
    std::string track;
    bool shots_ok;
    bool seeded;
  };
  for (const auto& row : std::vector<Row>{{"motion_facts", true, true},
                                          {"sonoprobe", true, true},
                                          {"pixelprobe", true, false},
                                          {"picture_facts", true, false},
                                          {"motion_facts", false, false}}) {
    SCOPED_TRACE(row.track + (row.shots_ok ? " with good shots" : " with failed shots"));
    Bench b;
    Tracks tracks;
    // Putting the failed entry in first keeps record_json from adding its good shots.
    if (!row.shots_ok) tracks["shots"] = Json{{"status", "failed"}, {"error", "scene score broke"}};
    b.write(b.record_json(true, true, tracks));
    b.results[row.track] = analyzer_ok(Json{{"n", 1}});
    EXPECT_EQ(fill_facts(b.place(), row.track, yes(), no_hold(), b.tools), Fill::wrote("ok"));
    ASSERT_EQ(b.seeds.size(), 1u);
    if (row.seeded) {
      ASSERT_TRUE(b.seeds[0]);
      // Compares parsed JSON, so neither key order nor spacing in the seed text matters.
      EXPECT_EQ(core::parse_json(*b.seeds[0]).value(), SHOTS_DATA);
    } else {
      EXPECT_FALSE(b.seeds[0]);
    }
    EXPECT_EQ(b.calls[0], std::vector<std::string>{row.track});
  }
}

// Tracks filled together: one spine call for the ones due (seeded when a shots-seeded one is
// among them), each outcome its own, in the order asked.
TEST(FactsFill, TracksFilledTogetherShareOneCallAndAnswerEachOnItsOwn) {
  using Said = TrackFills;
  struct Row {
    std::string name;
    std::vector<std::string> tracks;
    std::function<void(Bench&)> setup;
    // The name lists of the spine calls expected, one inner list per call. An empty outer list
    // means that the fill settled everything without the spine.
    std::vector<std::vector<std::string>> calls;
    Said said;
    std::map<std::string, std::string> stored;  // status after; "" for absent
  };
  // Shared start of several rows, which then override single answers. Later assignments win
  // because the spine looks at results only when it is called.
  const auto both_ok = [](Bench& b) {
    b.write(b.record_json());
    b.results["picture_facts"] = analyzer_ok(Json{{"bars", false}});
    b.results["motion_facts"] = analyzer_ok(Json{{"shots", Json::array()}});
  };
  const std::vector<std::string> pair = {"picture_facts", "motion_facts"};
  const std::vector<Row> rows = {
      {"both answer",
       pair,
       both_ok,
       {pair},
       {{"picture_facts", Fill::wrote("ok")}, {"motion_facts", Fill::wrote("ok")}},
       {{"picture_facts", "ok"}, {"motion_facts", "ok"}}},
      {"the spine fails as a whole",
       pair,
       [&](Bench& b) {
         both_ok(b);
         b.whole_failure = "hash: no such file";
       },
       {pair},
       {{"picture_facts", Fill::changed()}, {"motion_facts", Fill::changed()}},
       {{"picture_facts", ""}, {"motion_facts", ""}}},
      {"the shots change before the merges",
       pair,
       [&](Bench& b) {
         both_ok(b);
         // One shared call, two outcomes: the picture facts do not depend on the shots and are
         // merged, while the motion facts were computed from the old boundary and are dropped.
         b.during = [&b](const auto&) {
           Json r = *b.stored();
           r["tracks"]["shots"]["data"]["boundaries"][0]["t_ms"] = 500;
           b.write(r);
         };
       },
       {pair},
       {{"picture_facts", Fill::wrote("ok")}, {"motion_facts", Fill::changed()}},
       {{"picture_facts", "ok"}, {"motion_facts", ""}}},
      {"a failure once the source changed is not written; the other's answer is",
       pair,
       [&](Bench& b) {
         both_ok(b);
         b.results["motion_facts"] = analyzer_failed("motion_facts failed: no frame");
         // Only a failure is held against the changed source. The picture facts succeeded, and
         // their answer is stored even though the file was rewritten during the run.
         b.during = [&b](const auto&) { testkit::write_file(b.source, "rewritten meanwhile"); };
       },
       {pair},
       {{"picture_facts", Fill::wrote("ok")}, {"motion_facts", Fill::changed()}},
       {{"picture_facts", "ok"}, {"motion_facts", ""}}},
      {"both stopped by a hold",
       pair,
       [&](Bench& b) {
         both_ok(b);
         b.results["picture_facts"] = analyzer_failed("facts stopped");
         b.results["motion_facts"] = analyzer_failed("facts stopped");
       },
       {pair},
       {{"picture_facts", Fill::nothing()}, {"motion_facts", Fill::nothing()}},
       {{"picture_facts", ""}, {"motion_facts", ""}}},
      {"a file without picture: both skipped without a call",
       pair,
       [](Bench& b) { b.write(b.record_json(true, false)); },
       {},
       {{"picture_facts", Fill::wrote("skipped")}, {"motion_facts", Fill::wrote("skipped")}},
       {{"picture_facts", "skipped"}, {"motion_facts", "skipped"}}},
      {"a track outside the five and a track named twice",
       {"shots", "motion_facts", "motion_facts"},
       both_ok,
       {{"motion_facts"}},
       {{"shots", Fill::nothing()}, {"motion_facts", Fill::wrote("ok")}, {"motion_facts", Fill::nothing()}},
       {{"motion_facts", "ok"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Bench b;
    row.setup(b);
    EXPECT_EQ(fill_facts_together(b.place(), row.tracks, yes(), no_hold(), b.tools), row.said);
    EXPECT_EQ(b.calls, row.calls);
    // Every row that reaches the spine asks for the motion facts, so each recorded call must carry
    // the shots. The row that makes no call passes through with an empty list.
    for (const auto& seed : b.seeds) {
      ASSERT_TRUE(seed) << "the motion facts among them seed the call";
      EXPECT_EQ(core::parse_json(*seed).value(), SHOTS_DATA);
    }
    for (const auto& track : row.tracks) EXPECT_FALSE(filling::running(b.record, track)) << "guard given back";
    auto after = b.stored();
    ASSERT_TRUE(after);
    for (const auto& [track, status] : row.stored) {
      // Null for an absent track, which the comparison below turns into the empty text used in the
      // rows.
      const Json* got = at(*after, {"tracks", track, "status"});
      EXPECT_EQ(got ? got->get<std::string>() : "", status) << track;
    }
  }
}

// The first fill is held inside the spine until a fill of another track arrives there too. That
// makes the overlap certain, so the middle fill of the same track is sure to meet a running one.
TEST(FactsFill, TwoFillsOfOneTrackAtOnceRunOnceAndOtherTracksRunBeside) {
  Bench b;
  b.write(b.record_json());
  b.results["sonoprobe"] = analyzer_ok(Json{{"lufs", -20}});
  b.results["picture_facts"] = analyzer_ok(Json{{"luma", 0.5}});
  std::promise<void> both_in;
  // Shared, because both fills wait on it from their own threads.
  auto both = both_in.get_future().share();
  std::atomic<int> inside{0};
  b.during = [&](const auto&) {
    // Only the second arrival fulfils the promise; setting it twice would throw. The timed wait
    // below lets a broken test fail instead of hanging.
    if (++inside == 2) both_in.set_value();
    ASSERT_EQ(both.wait_for(120s), std::future_status::ready) << "the other track's fill never ran beside";
  };
  auto first =
      std::async(std::launch::async, [&] { return fill_facts(b.place(), "sonoprobe", yes(), no_hold(), b.tools); });
  while (!filling::running(b.record, "sonoprobe")) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(fill_facts(b.place(), "sonoprobe", yes(), no_hold(), b.tools), Fill::nothing())
      << "the second fill of the same track answers at once";
  auto other =
      std::async(std::launch::async, [&] { return fill_facts(b.place(), "picture_facts", yes(), no_hold(), b.tools); });
  EXPECT_EQ(first.get(), Fill::wrote("ok"));
  EXPECT_EQ(other.get(), Fill::wrote("ok"));
  // Two calls for three fills: the refused one did not reach the spine.
  EXPECT_EQ(b.call_count(), 2u);
  auto after = b.stored();
  EXPECT_EQ((*after)["tracks"]["sonoprobe"]["status"], "ok");
  EXPECT_EQ((*after)["tracks"]["picture_facts"]["status"], "ok");
}

// The hot and low power rows hold from the start, yet the gate must be looked at until the export
// ends. The export is waited out first, and only then does another hold end the fill.
TEST(FactsFill, AnExportPausesTheFillThenAHotMachineOrACancelEndsIt) {
  struct Row {
    std::string name;
    std::function<Hold()> hold;
    bool cancel_during_pause;
    Fill expected;
  };
  for (const auto& row : std::vector<Row>{
           {"hot once the export ends", [] { return Hold{frame_describer::Hold::Thermal}; }, false, Fill::nothing()},
           {"low power once the export ends", [] { return Hold{frame_describer::Hold::Power}; }, false,
            Fill::nothing()},
           {"a cancel while the export runs", no_hold(), true, Fill::stopped()},
           {"nothing holds once the export ends", no_hold(), false, Fill::wrote("ok")},
       }) {
    SCOPED_TRACE(row.name);
    Bench b;
    b.write(b.record_json());
    b.results["pixelprobe"] = analyzer_ok(Json{{"frames", 1}});
    std::atomic<int> asked{0};
    std::atomic<bool> cancelled{false};
    // The gate named for the speakers pauses the measured facts too.
    b.tools.speakers_paused = [&] {
      // The export runs for the first five looks; a cancel comes during the third.
      const int n = ++asked;
      if (row.cancel_during_pause && n == 3) cancelled = true;
      // In the cancel row the export does not end by itself, so only the cancel can finish the
      // wait, after at least three looks. Otherwise looks 1 to 5 say paused and the sixth lets the
      // fill go on.
      return row.cancel_during_pause ? true : n <= 5;
    };
    const Fill got = fill_facts(
        b.place(), "pixelprobe", [&] { return !cancelled.load(); }, row.hold, b.tools);
    EXPECT_EQ(got, row.expected);
    EXPECT_GE(asked.load(), row.cancel_during_pause ? 3 : 6) << "the gate is looked at until the export ends";
    EXPECT_EQ(b.call_count(), row.expected == Fill::wrote("ok") ? 1u : 0u) << "no analyzer ran while held";
  }
}

TEST(FactsFill, LowPowerDuringALongRunStopsItWithinASecondAndTheTrackStaysMissing) {
  Bench b;
  b.write(b.record_json());
  // A hand-driven clock: time moves only when the analyzer loop below advances it, so the
  // one-second spacing is tested without real waiting.
  SteadyClock::time_point now{};
  std::mutex clock_mu;
  b.tools.now = [&] {
    std::lock_guard lock(clock_mu);
    return now;
  };
  std::atomic<int> holds_asked{0};
  // Lies between two whole seconds on purpose. With looks at 1, 2, 3 and 4 s, the one at 3 s finds
  // nothing and the one at 4 s sees low power, half a second after it began.
  const SteadyClock::time_point low_power_at = SteadyClock::time_point{} + 3500ms;
  auto hold = [&]() -> Hold {
    ++holds_asked;
    std::lock_guard lock(clock_mu);
    return now >= low_power_at ? Hold{frame_describer::Hold::Power} : Hold{};
  };
  SteadyClock::time_point stopped_at{};
  int keep_going_calls = 0;
  // The analyzer asks its keep-going test every 50 ms of its run, as the facts runner polls.
  b.during = [&](const perception_spine::RunOptions& options) {
    // An upper bound of 2000 steps of 50 ms, or 100 s on the test's clock, so a hold that goes
    // unseen ends the loop. A stop at 4 s comes on the 81st call, hence the check for more than
    // 60.
    for (int i = 0; i < 2000; ++i) {
      ++keep_going_calls;
      if (!options.keep_going()) {
        std::lock_guard lock(clock_mu);
        stopped_at = now;
        b.results["motion_facts"] = analyzer_failed("facts stopped");
        return;
      }
      // Locked only after keep_going has returned. That call reads the clock and may ask the hold,
      // which both take clock_mu, and a std::mutex cannot be locked twice by one thread.
      std::lock_guard lock(clock_mu);
      now += 50ms;
    }
    // Reached only if the hold was missed; the fill would then store an ok entry and the
    // expectations below would fail.
    b.results["motion_facts"] = analyzer_ok(Json{{"done", true}});
  };
  EXPECT_EQ(fill_facts(b.place(), "motion_facts", yes(), hold, b.tools), Fill::nothing());
  EXPECT_GE(stopped_at, low_power_at);
  EXPECT_LE(stopped_at, low_power_at + 1s) << "the hold is seen within about a second";
  EXPECT_GT(keep_going_calls, 60);
  EXPECT_LE(holds_asked.load(), 6) << "the hold is asked once before the run and at most once a second during it";
  EXPECT_TRUE(track_absent(*b.stored(), "motion_facts"));
}

// The bench keeps the real clock here, so the two keep_going calls come far less than a second
// apart. The second must still see the cancel: only the hold is asked sparingly, not the
// still-current test.
TEST(FactsFill, ACancelDuringTheRunIsStoppedAndWritesNothing) {
  Bench b;
  b.write(b.record_json());
  std::atomic<bool> cancelled{false};
  b.during = [&](const perception_spine::RunOptions& options) {
    EXPECT_TRUE(options.keep_going());
    cancelled = true;
    EXPECT_FALSE(options.keep_going()) << "the still-current test is asked on every call";
    b.results["pixelprobe"] = analyzer_failed("facts stopped");
  };
  EXPECT_EQ(fill_facts(
                b.place(), "pixelprobe", [&] { return !cancelled.load(); }, no_hold(), b.tools),
            Fill::stopped());
  EXPECT_TRUE(track_absent(*b.stored(), "pixelprobe"));
}

TEST(FactsFill, AChildKilledAtQuitIsNotWrittenDown) {
  if (testkit::ran_in_own_process()) return;  // the quit flag stays raised for the process
  Bench b;
  b.write(b.record_json());
  // The raw text, so that the comparison at the end catches any rewrite of the record and not only
  // an added track.
  const std::string before = testkit::read_file(b.record);
  b.during = [&](const auto&) {
    // The exit hooks begin: the quit kill ends the analyzer's group, which answers a failure.
    mark_quitting();
    // The source is unchanged, so without the quit flag this failure would be stored as a failed
    // entry, and a stored entry keeps a later fill from running.
    b.results["pixelprobe"] = analyzer_failed("pixelprobe was killed by signal 9");
  };
  EXPECT_EQ(fill_facts(b.place(), "pixelprobe", yes(), no_hold(), b.tools), Fill::stopped());
  EXPECT_EQ(testkit::read_file(b.record), before) << "a later launch must still find the track missing";
}

// Tests the keep-going test by itself, with a counter in the hold and a clock that moves 100 ms
// per call.
TEST(FactsFill, KeepGoingAsksTheHoldAtMostOnceASecond) {
  SteadyClock::time_point now{};
  int asked = 0;
  bool held = false;
  auto test = held_back_test(
      yes(),
      [&]() -> Hold {
        ++asked;
        return held ? Hold{frame_describer::Hold::Export} : Hold{};
      },
      [&] { return now; });
  // The calls come at 0.0 to 2.4 s. The first second passes without a look, since time counts from
  // when the test was made.
  for (int i = 0; i < 25; ++i, now += 100ms) EXPECT_TRUE(test());
  EXPECT_EQ(asked, 2) << "at 1.0 s and 2.0 s, not on every call";
  // The clock stands at 2.5 s and the last look was at 2.0 s, so the five calls at 2.5 to 2.9 s
  // still go by the old answer. The call at 3.0 s makes the third look and finds the hold.
  held = true;
  for (int i = 0; i < 5; ++i, now += 100ms) EXPECT_TRUE(test()) << "the new hold is not seen before the second is up";
  EXPECT_FALSE(test());
  EXPECT_EQ(asked, 3);
  // The clock has not moved since that look, so the remembered hold still answers.
  held = false;
  EXPECT_FALSE(test()) << "a hold once seen stands until the next look";
}

// ---- speakers -------------------------------------------------------------------------------

TEST(SpeakersFill, Outcomes) {
  // One speaker from 0 to 1000 ms, which covers the only word, w1 at 0 to 500 ms. The word is
  // therefore attributed to S0.
  const Json segments{{"segments", {{{"speaker", "S0"}, {"t0_ms", 0}, {"t1_ms", 1000}}}}};
  struct Row {
    std::string name;
    std::function<void(Bench&)> setup;
    Fill expected;
    std::optional<std::string> stored_status;
  };
  const std::vector<Row> rows = {
      {"diarized and attributed",
       [&](Bench& b) {
         b.write(b.record_json());
         b.results["speakers"] = analyzer_ok(segments);
       },
       Fill::wrote("ok"), "ok"},
      {"a file without sound is skipped", [](Bench& b) { b.write(b.record_json(false, true)); }, Fill::wrote("skipped"),
       "skipped"},
      {"the spine fails as a whole",
       [](Bench& b) {
         b.write(b.record_json());
         b.whole_failure = "unreadable";
       },
       Fill::changed(), std::nullopt},
      {"the diarizer fails on an unchanged source",
       [](Bench& b) {
         b.write(b.record_json());
         b.results["speakers"] = analyzer_failed("speakers: model files missing");
       },
       Fill::wrote("failed"), "failed"},
      {"the transcript re-run before the merge",
       [&](Bench& b) {
         b.write(b.record_json());
         b.results["speakers"] = analyzer_ok(segments);
         b.during = [&b](const auto&) {
           Json r = *b.stored();
           // Only the word's text changes, not its times. That is enough to drop the speakers,
           // since their entry attributes the words of the transcript they were computed with.
           r["tracks"]["transcribe"]["data"]["words"][0]["text"] = "Hello";
           b.write(r);
         };
       },
       Fill::changed(), std::nullopt},
      {"the source replaced",
       [](Bench& b) {
         b.write(b.record_json());
         testkit::write_file(b.source, "x");
       },
       Fill::changed(), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Bench b;
    row.setup(b);
    EXPECT_EQ(fill_speakers(b.place(), yes(), b.tools), row.expected);
    EXPECT_FALSE(filling::running(b.record, "speakers"));
    auto after = b.stored();
    ASSERT_TRUE(after);
    if (row.stored_status) {
      EXPECT_EQ(at(*after, {"tracks", "speakers", "status"})->get<std::string>(), *row.stored_status);
      if (*row.stored_status == "ok") {
        // The diarizer's answer holds only segments; the fill itself joins them with the
        // transcript's words, and this is the joined result.
        EXPECT_EQ((*after)["tracks"]["speakers"]["words"],
                  Json::parse(R"([{"basis":"model","id":"w1","speaker":"S0","status":"candidate"}])"));
      }
    } else {
      EXPECT_TRUE(track_absent(*after, "speakers"));
    }
  }
}

// Busy is not stored as a failure: attempts 1 and 2 answer busy and the fill tries again. The
// third is cancelled while it waits, and that ends the loop without an entry.
TEST(SpeakersFill, ABusyDiarizerIsTriedAgainAndACancelEndsTheWait) {
  Bench b;
  b.write(b.record_json());
  std::atomic<int> attempts{0};
  std::atomic<bool> cancelled{false};
  b.during = [&](const perception_spine::RunOptions& options) {
    EXPECT_TRUE(options.wait_for_speakers);
    if (++attempts < 3) {
      // Set on each attempt because the hook runs before the spine reads results, so one table
      // entry can serve a different answer each time.
      b.results["speakers"] = analyzer_failed(std::string(SPEAKERS_BUSY));
      return;
    }
    // The third attempt waits inside the spine; the page cancels meanwhile.
    cancelled = true;
    EXPECT_FALSE(options.keep_going());
    b.results["speakers"] = analyzer_failed(std::string(SPEAKERS_CANCELLED));
  };
  EXPECT_EQ(fill_speakers(
                b.place(), [&] { return !cancelled.load(); }, b.tools),
            Fill::stopped());
  EXPECT_EQ(attempts.load(), 3);
  EXPECT_TRUE(track_absent(*b.stored(), "speakers"));
}

TEST(SpeakersFill, AnExportPauseIsWaitedOutThenTheAttemptRepeats) {
  Bench b;
  b.write(b.record_json());
  std::atomic<int> attempts{0};
  std::atomic<int> gate_looks{0};
  // Paused for four looks and open from the fifth, which is why at least five looks are expected
  // below.
  b.tools.speakers_paused = [&] { return ++gate_looks <= 4; };
  b.during = [&](const auto&) {
    // The first attempt reports the pause and the second succeeds, so a paused answer leads to a
    // repeat and not to a failed entry.
    b.results["speakers"] = ++attempts == 1 ? analyzer_failed(std::string(SPEAKERS_PAUSED))
                                            : analyzer_ok(Json{{"segments", Json::array()}});
  };
  EXPECT_EQ(fill_speakers(b.place(), yes(), b.tools), Fill::wrote("ok"));
  EXPECT_EQ(attempts.load(), 2);
  EXPECT_GE(gate_looks.load(), 5);
  // Without segments w1 gets no speaker. The entry is still ok, with an empty list of words and
  // not a missing one.
  EXPECT_EQ((*b.stored())["tracks"]["speakers"]["words"], Json::array());
}

// ---- lexicon --------------------------------------------------------------------------------

TEST(LexiconFill, Outcomes) {
  struct Row {
    std::string name;
    std::function<void(Bench&)> setup;
    // Gets the bench so that a row can change the record while the sidecar is supposed to be
    // running. The number in the pair ends up as the entry's compute_ms.
    std::function<core::Result<std::pair<std::string, std::uint64_t>>(Bench&, std::string_view)> sidecar;
    Fill expected;
    // Only the beginning is compared, because the parser's own message follows the fixed text.
    std::optional<std::string> error;  // of the stored failed entry
  };
  // Makes a sidecar with a fixed answer. The text is captured by value, since the returned lambda
  // outlives the parameter.
  const auto answers = [](std::string text) {
    return [text](Bench&, std::string_view) -> core::Result<std::pair<std::string, std::uint64_t>> {
      return std::pair{text, std::uint64_t{42}};
    };
  };
  const std::vector<Row> rows = {
      {"the lexicon is written", [](Bench& b) { b.write(b.record_json()); }, answers(R"({"terms":["hi"]})"),
       Fill::wrote("ok"), std::nullopt},
      {"the sidecar fails", [](Bench& b) { b.write(b.record_json()); },
       [](Bench&, std::string_view) -> core::Result<std::pair<std::string, std::uint64_t>> {
         // Here the error of the whole call is stored as a failed entry, unlike a spine call that
         // fails as a whole.
         return core::err(std::string("semantics exited 1"));
       },
       Fill::wrote("failed"), "semantics exited 1"},
      {"the answer is not JSON", [](Bench& b) { b.write(b.record_json()); }, answers("terms: hi"),
       Fill::wrote("failed"), "lexicon answer unreadable: "},
      {"the answer nests too deep", [](Bench& b) { b.write(b.record_json()); },
       answers(std::string(300, '[') + std::string(300, ']')), Fill::wrote("failed"), "lexicon answer unreadable: "},
      {"no words to read",
       [](Bench& b) {
         // An empty transcript ends the fill with nothing. The canned answer is valid JSON, so the
         // outcome does not come from a bad answer.
         b.write(
             b.record_json(true, true, {{"transcribe", Json{{"status", "ok"}, {"data", {{"words", Json::array()}}}}}}));
       },
       answers("{}"), Fill::nothing(), std::nullopt},
      {"the transcript re-run meanwhile", [](Bench& b) { b.write(b.record_json()); },
       [](Bench& b, std::string_view) -> core::Result<std::pair<std::string, std::uint64_t>> {
         Json r = *b.stored();
         // Moves the end of w1 from 500 to 600 ms with the text unchanged; a lexicon made from the
         // old words must not be merged.
         r["tracks"]["transcribe"]["data"]["words"][0]["end_ms"] = 600;
         b.write(r);
         return std::pair{std::string("{}"), std::uint64_t{1}};
       },
       Fill::changed(), std::nullopt},
      {"the source hash changed meanwhile", [](Bench& b) { b.write(b.record_json()); },
       [](Bench& b, std::string_view) -> core::Result<std::pair<std::string, std::uint64_t>> {
         Json r = *b.stored();
         // Another value of the length of a hex SHA-256. This fill is given no source path, so it
         // can notice another source only by the hash in the record.
         r["source_sha256"] = std::string(64, 'a');
         b.write(r);
         return std::pair{std::string("{}"), std::uint64_t{1}};
       },
       Fill::changed(), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Bench b;
    row.setup(b);
    std::string read_words;
    b.tools.lexicon = [&](const fs::path& resources, std::string_view words) {
      EXPECT_EQ(resources, b.dir / "res");
      // Copies the words, because the view need not stay valid after the call and the checks below
      // use them.
      read_words = words;
      return row.sidecar(b, words);
    };
    EXPECT_EQ(fill_lexicon(b.dir / "res", b.record, b.tools), row.expected);
    EXPECT_FALSE(filling::running(b.record, "lexicon"));
    auto after = b.stored();
    ASSERT_TRUE(after);
    if (row.expected.kind != Fill::Kind::Wrote) {
      EXPECT_TRUE(track_absent(*after, "lexicon"));
      continue;
    }
    const Json& entry = (*after)["tracks"]["lexicon"];
    EXPECT_EQ((*after)["analyzers"]["lexicon"], "1");
    EXPECT_EQ(entry["version"], "1");
    // The exact text matters, since params.tx is the address of these very bytes. The keys stand
    // in alphabetical order, as the JSON library keeps them sorted by default.
    EXPECT_EQ(read_words, R"({"words":[{"end_ms":500,"id":"w1","start_ms":0,"text":"Hi"}]})");
    if (row.error) {
      EXPECT_EQ(entry["error"].get<std::string>().rfind(*row.error, 0), 0u) << entry;
    } else {
      EXPECT_EQ(entry["data"], Json::parse(R"({"terms":["hi"]})"));
      EXPECT_EQ(entry["compute_ms"], 42);
      EXPECT_EQ(entry["cached"], false);
      EXPECT_EQ(entry["params"]["tx"], perception_spine::transcript_address(read_words));
    }
  }
}

// The same kind of error is stored as failed in the outcomes above; the quit flag raised just
// before it makes the fill answer stopped and leave the record alone.
TEST(LexiconFill, ASidecarKilledAtQuitLeavesTheTrackMissing) {
  if (testkit::ran_in_own_process()) return;  // the quit flag stays raised for the process
  Bench b;
  b.write(b.record_json());
  b.tools.lexicon = [](const fs::path&, std::string_view) -> core::Result<std::pair<std::string, std::uint64_t>> {
    mark_quitting();
    return core::err(std::string("semantics was killed by signal 9"));
  };
  EXPECT_EQ(fill_lexicon(b.dir / "res", b.record, b.tools), Fill::stopped());
  EXPECT_TRUE(track_absent(*b.stored(), "lexicon"));
}

TEST(LexiconFill, OneFillPerRecordAtATime) {
  Bench b;
  b.write(b.record_json());
  // Keeps the first fill inside the sidecar until the second has answered, so the two are sure to
  // overlap.
  std::promise<void> release;
  auto released = release.get_future().share();
  b.tools.lexicon = [&](const fs::path&, std::string_view) -> core::Result<std::pair<std::string, std::uint64_t>> {
    EXPECT_EQ(released.wait_for(120s), std::future_status::ready);
    return std::pair{std::string(R"({"terms":[]})"), std::uint64_t{1}};
  };
  auto first = std::async(std::launch::async, [&] { return fill_lexicon(b.dir.path(), b.record, b.tools); });
  while (!filling::running(b.record, "lexicon")) std::this_thread::sleep_for(1ms);
  // Must return without entering the sidecar: release is set only after this line, so a second
  // fill that got in would wait there for the whole timeout.
  EXPECT_EQ(fill_lexicon(b.dir.path(), b.record, b.tools), Fill::nothing());
  release.set_value();
  EXPECT_EQ(first.get(), Fill::wrote("ok"));
}

}  // namespace
}  // namespace marlow::facts
