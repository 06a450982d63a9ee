// The foreground track runs over canned spine answers, the speakers attempt, word attribution
// and the topics of the semantics track.
#include "facts/track_runs.hpp"

#include "facts/canned_spine.hpp"
#include "facts/fill_launch.hpp"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace marlow::facts {
namespace {

using core::Json;

// Turns each "editor-analyze" event into "track@i", in arrival order, and leaves analyzer progress
// out. The i is the track's fixed place in the plan, not a running count: a file with only a
// picture gives "shots@6" first, never "shots@0".
std::vector<std::string> track_events(const std::vector<Json>& seen) {
  std::vector<std::string> out;
  for (const auto& e : seen) {
    if (e.value("stage", "") == "editor-analyze") {
      // The total stays 8 even when tracks are skipped, so a picture-only run with two events
      // still reports n as 8.
      EXPECT_EQ(e["n"], 8);
      EXPECT_EQ(e["phase"], "track");
      out.push_back(e["track"].get<std::string>() + "@" + std::to_string(e["i"].get<int>()));
    }
  }
  return out;
}

RunInput input(bool audio, bool video) {
  RunInput in;
  in.has_audio = audio;
  in.has_video = video;
  return in;
}

// Each row describes a file and what the spine answers, then pins the exact order of track events
// and the status of chosen tracks. A skipped track sends no event, while a track that started and
// failed has already sent its own.
TEST(FactsRuns, EdgeCases) {
  struct Row {
    std::string name;
    RunInput in;
    std::function<void(CannedSpine&)> setup;
    std::vector<std::string> events;
    // Only the tracks named here are checked, so a row says nothing about the others. An empty
    // string demands that the track has no entry at all, which differs from a skipped one.
    std::map<std::string, std::string> statuses;  // track -> status, or "skipped:<reason>"; "" absent
  };
  const std::string refusal = "the file could not be read: It is a text file.";
  RunInput refused = input(false, false);
  // Both reasons hold the same text, so the refused row expects it word for word on sound tracks
  // and picture tracks alike.
  refused.no_audio_reason = refused.no_picture_reason = refusal;
  const Row rows[] = {
      {"both streams",
       input(true, true),
       [](CannedSpine&) {},
       {"transcribe@0", "prosody@1", "audio_energy@2", "semantics@3", "lexicon@4", "speakers@5", "shots@6",
        "descriptions@7"},
       {{"transcribe", "ok"}, {"speakers", "ok"}, {"descriptions", ""}, {"pixelprobe", ""}, {"conform_facts", ""}}},
      {"picture only",
       input(false, true),
       [](CannedSpine&) {},
       {"shots@6", "descriptions@7"},
       {{"transcribe", "skipped:the file has no audio"},
        {"lexicon", "skipped:the file has no audio"},
        {"speakers", "skipped:the file has no audio"},
        {"sonoprobe", "skipped:the file has no audio"},
        {"conform_facts", ""},
        {"pixelprobe", ""},
        {"picture_facts", ""},
        {"motion_facts", ""},
        {"shots", "ok"}}},
      {"picture only, shots failed",
       input(false, true),
       [](CannedSpine& s) {
         // An answer with ok false counts as a failed track. Descriptions depends on the shots, so
         // it is skipped with a reason and "descriptions@7" never appears.
         s.results["shots"] = Json{{"ok", false}, {"error", "no frames"}};
       },
       {"shots@6"},
       {{"shots", "failed"}, {"descriptions", "skipped:the shots did not come back"}}},
      {"sound only",
       input(true, false),
       [](CannedSpine&) {},
       {"transcribe@0", "prosody@1", "audio_energy@2", "semantics@3", "lexicon@4", "speakers@5"},
       {{"shots", "skipped:the file has no picture"},
        {"descriptions", "skipped:the file has no picture"},
        {"motion_facts", "skipped:the file has no picture"},
        {"conform_facts", ""},
        {"sonoprobe", ""}}},
      {"refused",
       refused,
       [](CannedSpine&) {},
       {},
       {{"transcribe", "skipped:" + refusal},
        {"shots", "skipped:" + refusal},
        {"conform_facts", "skipped:" + refusal},
        {"pixelprobe", "skipped:" + refusal},
        {"sonoprobe", "skipped:" + refusal}}},
      {"no words",
       input(true, false),
       [](CannedSpine& s) {
         // Transcribe itself succeeded here, yet semantics and lexicon have nothing to work on and
         // are skipped without an event. Speakers does not depend on the words and still runs.
         s.results["transcribe"] = ok(Json{{"words", Json::array()}});
       },
       {"transcribe@0", "prosody@1", "audio_energy@2", "speakers@5"},
       {{"semantics", "skipped:the transcript has no words"}, {"lexicon", "skipped:the transcript has no words"}}},
      {"words not a list",
       input(true, false),
       [](CannedSpine& s) {
         // A string where the list belongs is treated like an empty list, with the same skip
         // reason.
         s.results["transcribe"] = ok(Json{{"words", "w"}});
       },
       {"transcribe@0", "prosody@1", "audio_energy@2", "speakers@5"},
       {{"semantics", "skipped:the transcript has no words"}}},
      {"transcribe failed",
       input(true, false),
       [](CannedSpine& s) { s.fail["transcribe"] = "no speech model is installed"; },
       {"transcribe@0", "prosody@1", "audio_energy@2", "speakers@5"},
       {{"transcribe", "failed"},
        {"semantics", "skipped:the transcript did not come back"},
        {"lexicon", "skipped:the transcript did not come back"}}},
      {"the diarizer busy",
       input(true, false),
       [](CannedSpine& s) {
         // A busy diarizer is not a failure: the event at place 5 was sent, but no entry is
         // recorded. The next row, with a different error text, is recorded as failed, so the
         // exact SPEAKERS_BUSY text decides.
         s.results["speakers"] = Json{{"ok", false}, {"error", std::string(SPEAKERS_BUSY)}};
       },
       {"transcribe@0", "prosody@1", "audio_energy@2", "semantics@3", "lexicon@4", "speakers@5"},
       {{"speakers", ""}}},
      {"the diarizer failed",
       input(true, false),
       [](CannedSpine& s) {
         s.results["speakers"] = Json{{"ok", false}, {"error", "no diarization model"}};
       },
       {"transcribe@0", "prosody@1", "audio_energy@2", "semantics@3", "lexicon@4", "speakers@5"},
       {{"speakers", "failed"}}},
      {"the speakers spine call failed",
       input(true, false),
       [](CannedSpine& s) { s.fail["speakers"] = "x"; },
       {"transcribe@0", "prosody@1", "audio_energy@2", "semantics@3", "lexicon@4", "speakers@5"},
       {{"speakers", "failed"}}},
      {"descriptions answered",
       input(false, true),
       [](CannedSpine& s) {
         // Descriptions gets an "ok" entry with this complete answer, even with no records in it.
         // When its call fails, as in the next row, the track is left absent, whereas a failed
         // speakers call is recorded as failed.
         s.results["descriptions"] = ok(Json{{"complete", true}, {"records", Json::array()}});
       },
       {"shots@6", "descriptions@7"},
       {{"descriptions", "ok"}}},
      {"descriptions call failed",
       input(false, true),
       [](CannedSpine& s) { s.fail["descriptions"] = "x"; },
       {"shots@6", "descriptions@7"},
       {{"descriptions", ""}}},
  };
  for (const auto& row : rows) {
    // A fresh spine for each row, because setup changes its answers and the recorded calls pile
    // up.
    CannedSpine s = everything_answers();
    row.setup(s);
    std::vector<Json> seen;
    auto got = run_tracks(
        row.in, [] { return true; }, [&](const Json& e) { seen.push_back(e); }, s.spine());
    // This must stop the test, since std::get on the next line throws when the run ended as
    // Cancelled.
    ASSERT_TRUE(std::holds_alternative<Ran>(got)) << row.name;
    const auto& tracks = std::get<Ran>(got).tracks;
    EXPECT_EQ(track_events(seen), row.events) << row.name;
    for (const auto& [track, want] : row.statuses) {
      auto it = tracks.find(track);
      if (want.empty()) {
        EXPECT_EQ(it, tracks.end()) << row.name << ": " << track << " should be absent";
        continue;
      }
      // A missing track ends the whole test, not just the row, because the iterator is
      // dereferenced right after.
      ASSERT_NE(it, tracks.end()) << row.name << ": " << track;
      const std::string status = it->second["status"];
      // Folds status and reason into one string for comparison: status "skipped" with reason "the
      // file has no audio" becomes "skipped:the file has no audio". Other statuses are compared as
      // they are.
      EXPECT_EQ(status == "skipped" ? "skipped:" + it->second["reason"].get<std::string>() : status, want)
          << row.name << ": " << track;
    }
    if (row.name == "refused") {
      // A refused file must not cost a single spine call. It still gets 13 entries, more than the
      // 8 that events count, because tracks such as conform_facts and sonoprobe, which send no
      // event here, are recorded as skipped too.
      EXPECT_TRUE(s.calls.empty());
      EXPECT_EQ(tracks.size(), 13u);
    }
    if (row.name == "transcribe failed") {
      EXPECT_EQ(tracks.at("transcribe")["error"], "no speech model is installed") << "the spine's own words";
      EXPECT_FALSE(std::get<Ran>(got).transcript_doc);
    }
  }
}

// Pins what the run asks of the spine and what it makes of the answers when everything succeeds.
TEST(FactsRuns, CallsNamesOptionsAndTheTranscriptDocument) {
  CannedSpine s = everything_answers();
  auto got = run_tracks(
      input(true, true), [] { return true; }, [](const Json&) {}, s.spine());
  ASSERT_TRUE(std::holds_alternative<Ran>(got));
  // One list of names per call, in the order of the track events. Semantics and lexicon are asked
  // for together with transcribe, and descriptions together with shots, so changing the grouping
  // breaks this test even if the results stay equal. The option flags below match these calls by
  // index: the two false ones, at 5 and 7, belong to speakers and descriptions.
  const std::vector<std::vector<std::string>> calls = {
      {"transcribe"}, {"prosody"}, {"audio_energy"},         {"transcribe", "semantics"}, {"transcribe", "lexicon"},
      {"speakers"},   {"shots"},   {"shots", "descriptions"}};
  EXPECT_EQ(s.calls, calls);
  // Plain calls run to their end whatever the caller says; speakers and descriptions take its test.
  EXPECT_EQ(s.always_options, (std::vector<bool>{true, true, true, true, true, false, true, false}));
  const auto& ran = std::get<Ran>(got);
  // The document is optional and is dereferenced next, so its absence has to end the test here.
  ASSERT_TRUE(ran.transcript_doc);
  EXPECT_TRUE(core::parse_json(*ran.transcript_doc)->at("analyzers").contains("transcribe"));
  const Json& speakers = ran.tracks.at("speakers");
  // Comparing the compact text pins the full set of fields, so an extra or missing key fails too.
  // Both words go to S0, each marked as a candidate that comes from the model.
  EXPECT_EQ(
      core::dump_compact(speakers["words"]),
      R"([{"basis":"model","id":"w1","speaker":"S0","status":"candidate"},{"basis":"model","id":"w2","speaker":"S0","status":"candidate"}])");
  // A topic takes its start and word id from the first word of its sentence: sentence 1 begins
  // with w2, hence 500 ms.
  EXPECT_EQ(core::dump_compact(ran.tracks.at("semantics")["topics"]),
            R"([{"sentence":0,"start_ms":0,"word_id":"w1"},{"sentence":1,"start_ms":500,"word_id":"w2"}])");
}

// Shows two ways a run ends as Cancelled: the caller's test turning false, and the speakers answer
// itself saying so.
TEST(FactsRuns, CancelEndsBetweenTracksAndInsideSpeakers) {
  {
    CannedSpine s = everything_answers();
    bool go = true;
    // The hook runs while a call is under way, and the last recorded call is the current one. The
    // flag therefore turns false in the middle of prosody, which still finishes; the run notices
    // before it starts the next track.
    s.during = [&] {
      if (s.calls.back() == std::vector<std::string>{"prosody"}) go = false;
    };
    auto got = run_tracks(
        input(true, true), [&] { return go; }, [](const Json&) {}, s.spine());
    EXPECT_TRUE(std::holds_alternative<Cancelled>(got));
    EXPECT_EQ(s.calls.size(), 2u) << "prosody finished, audio_energy never started";
  }
  {
    CannedSpine s = everything_answers();
    // The caller's test stays true throughout, so only this error text can cancel the run. Unlike
    // the busy and failed answers, it ends everything: the five sound calls and speakers make 6,
    // and shots never starts.
    s.results["speakers"] = Json{{"ok", false}, {"error", std::string(SPEAKERS_CANCELLED)}};
    auto got = run_tracks(
        input(true, true), [] { return true; }, [](const Json&) {}, s.spine());
    EXPECT_TRUE(std::holds_alternative<Cancelled>(got));
    EXPECT_EQ(s.calls.size(), 6u);
  }
}

// With cores to spare the picture's decode (shots with the picture and motion facts) runs beside
// the sound tracks from the start; its progress still comes in the shots' place, the other two
// tracks' left out, and a cancel stops it with the run.
TEST(FactsRuns, ThePictureDecodeRunsBesideTheSoundTracks) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled at prosody" : "the whole run");
    CannedSpine s = everything_answers();
    // Progress for all three tracks of the joint decode. Only the first may reach the caller,
    // which the end of the test checks.
    s.events["motion_facts"] = {Json{{"stage", "analyzer"}, {"name", "shots"}, {"phase", "done"}},
                                Json{{"stage", "analyzer"}, {"name", "picture_facts"}, {"phase", "done"}},
                                Json{{"stage", "analyzer"}, {"name", "motion_facts"}, {"phase", "done"}}};
    const Spine inner = s.spine();
    // Guards the two flags below and also the canned spine, which two threads call in this test.
    std::mutex m;
    std::condition_variable cv;
    bool picture_in = false, saw_stop = false;
    // Atomic because it is set during prosody and read through the keep-going tests of both the
    // run and the decode, without the mutex.
    std::atomic<bool> go{true};
    // Wraps the canned spine with meeting points, so the overlap is forced rather than left to
    // timing: transcribe waits for the decode to begin, and in the cancel pass the decode waits
    // for prosody to cancel.
    const Spine spine = [&](const SpineContext& c, const std::vector<std::string>& names,
                            const perception_spine::ParamsByAnalyzer& p, const Sink& sink,
                            const perception_spine::RunOptions& options) {
      if (names.size() == 3 && names[0] == "shots") {
        std::unique_lock lock(m);
        picture_in = true;
        cv.notify_all();
        // Holds the decode open until its own keep-going test turns false. Waiting gives up the
        // mutex, which lets the sound calls go on. The test is read again afterwards to tell a
        // real stop from a wait that ran out.
        if (cancel) {
          cv.wait_for(lock, std::chrono::seconds(30), [&] { return !options.keep_going(); });
          saw_stop = !options.keep_going();
        }
      }
      if (names == std::vector<std::string>{"transcribe"}) {
        std::unique_lock lock(m);
        // If the decode started only when the shots' turn came, it could not begin before
        // transcribe returned. This wait would then last its full 30 seconds and break the time
        // limit below.
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return picture_in; });
      }
      if (cancel && names == std::vector<std::string>{"prosody"}) {
        // The decode keeps the mutex from setting picture_in until it waits, so transcribe could
        // not pass before that, and this notify has a waiter.
        go = false;
        cv.notify_all();
      }
      // Runs the canned calls one at a time, since both threads record into the same spine. The
      // locks above live in inner blocks and are gone by now; still holding one would deadlock, as
      // std::mutex is not recursive.
      std::lock_guard lock(m);
      return inner(c, names, p, sink, options);
    };
    RunInput in = input(true, true);
    // Both settings matter: the first puts the picture and motion facts into the shots' call, the
    // second leaves room for a read beside the sound tracks.
    in.picture_facts_with_shots = true;
    in.side_by_side = 2;
    std::vector<Json> seen;
    const auto t0 = std::chrono::steady_clock::now();
    auto got = run_tracks(
        in, [&] { return go.load(); }, [&](const Json& e) { seen.push_back(e); }, spine);
    // The limit of 20 seconds is below the 30-second bound of each wait, so one expired wait is
    // enough to fail.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20)) << "nothing waited its bound out";
    EXPECT_TRUE(picture_in);
    if (cancel) {
      EXPECT_TRUE(std::holds_alternative<Cancelled>(got));
      EXPECT_TRUE(saw_stop) << "the cancel reached the decode beside";
      // A cancelled run holds no tracks, so the remaining checks apply only to the full pass.
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Ran>(got));
    EXPECT_EQ(std::get<Ran>(got).tracks.at("shots")["status"], "ok");
    // The decode began before transcribe finished, yet the shots keep their place in the sequence.
    EXPECT_EQ(track_events(seen),
              (std::vector<std::string>{"transcribe@0", "prosody@1", "audio_energy@2", "semantics@3", "lexicon@4",
                                        "speakers@5", "shots@6", "descriptions@7"}));
    // The decode's own progress right after the shots' track event; the other two tracks' dropped.
    std::vector<std::string> after_shots;
    // True while the latest track event is the shots' one. Decode progress sent early, during a
    // sound track, would not be collected, and the comparison below would fail on an empty list.
    bool in_shots = false;
    for (const auto& e : seen) {
      if (e.value("stage", "") == "editor-analyze") in_shots = e["track"] == "shots";
      else if (in_shots) after_shots.push_back(e.value("name", "?"));
    }
    EXPECT_EQ(after_shots, std::vector<std::string>{"shots"});
  }
}

// pixelprobe, which the fills read after the run, is read ahead from the start on a thread that
// outlives the run when a keep-going test is given and cores are spare: the run's answer does not
// wait for it, it counts as background work until it ends, a run meanwhile leaves its own to its
// fill, and the test stops it. Nothing is read ahead one read at a time, without a picture or
// without the test.
TEST(FactsRuns, PixelprobeIsReadAheadOfItsFillWithoutHoldingTheRunBack) {
  using namespace std::chrono_literals;
  // The spine below keeps a pixelprobe call open until the test releases or stops it, so the state
  // during a read ahead can be examined. The calls of the foreground run go straight to the canned
  // answers.
  CannedSpine s = everything_answers();
  const Spine inner = s.spine();
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int ahead_calls = 0;
  bool stopped_seen = false;
  // The return type is spelled out because the two branches return different types, a string and a
  // result, which a lambda cannot deduce.
  const Spine spine = [&](const SpineContext& c, const std::vector<std::string>& names,
                          const perception_spine::ParamsByAnalyzer& p, const Sink& sink,
                          const perception_spine::RunOptions& options) -> core::Result<std::string> {
    if (names == std::vector<std::string>{"pixelprobe"}) {
      EXPECT_EQ(p, spine_params());
      // The mutex is given up during each wait, so the foreground calls can pass while this one is
      // held. Waking every 50 ms is what lets it see the keep-going test change, as nothing
      // notifies for that.
      std::unique_lock lock(m);
      ++ahead_calls;
      cv.notify_all();
      while (!release && options.keep_going()) cv.wait_for(lock, 50ms);
      // True only when the loop ended through the keep-going test; a release leaves it false.
      stopped_seen = !release;
      return core::dump_compact(Json{{"analyzers", Json::object()}});
    }
    std::lock_guard lock(m);
    return inner(c, names, p, sink, options);
  };
  // Polls for up to 1200 times 50 ms, one minute, and then gives the condition a last look, so a
  // slow machine only delays the test.
  const auto until = [](const std::function<bool()>& done) {
    for (int i = 0; i < 1200 && !done(); ++i) std::this_thread::sleep_for(50ms);
    return done();
  };
  // Takes the mutex because the counter is raised on the read-ahead thread.
  const auto calls = [&] {
    std::lock_guard lock(m);
    return ahead_calls;
  };
  // Separate from the run's own test, which always says yes here, so stopping the read ahead is
  // not mistaken for cancelling the run.
  std::atomic<bool> keep{true};
  RunInput in = input(true, true);
  in.side_by_side = 2;
  in.pixelprobe_ahead = [&] { return keep.load(); };

  auto got = run_tracks(
      in, [] { return true; }, [](const Json&) {}, spine);
  ASSERT_TRUE(std::holds_alternative<Ran>(got));
  EXPECT_FALSE(std::get<Ran>(got).tracks.count("pixelprobe")) << "the fill records it";
  // The run may return before the other thread reaches the spine, so the count is waited for.
  ASSERT_TRUE(until([&] { return calls() == 1; }));
  EXPECT_EQ(reads_ahead(), 1u) << "the run answered while the read ahead goes on";
  // At least one rather than exactly one: this count covers fills as well as the read ahead.
  EXPECT_GE(fills_in_flight(), 1u);
  ASSERT_TRUE(std::holds_alternative<Ran>(run_tracks(
      in, [] { return true; }, [](const Json&) {}, spine)));
  // That no second call comes cannot be waited for as a condition, so an unwanted one is given 200
  // ms to show up.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls(), 1) << "one read ahead at a time";
  {
    // The flag changes under the mutex, and the block ends before the notify so that the woken
    // thread can take it.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // Waiting for the end matters beyond the count: the read-ahead thread uses this test's locals by
  // reference, and the flags are reset next.
  ASSERT_TRUE(until([] { return reads_ahead() == 0; }));
  EXPECT_FALSE(stopped_seen);

  // Stopped by its test.
  release = false;
  ASSERT_TRUE(std::holds_alternative<Ran>(run_tracks(
      in, [] { return true; }, [](const Json&) {}, spine)));
  ASSERT_TRUE(until([&] { return calls() == 2; }));
  // No notify follows; the held call finds the change at its next 50 ms wake and returns with
  // stopped_seen set.
  keep = false;
  ASSERT_TRUE(until([] { return reads_ahead() == 0; }));
  EXPECT_TRUE(stopped_seen);

  // Turned back on so that each row below prevents the read ahead by its own change and not by a
  // test that already says stop.
  keep = true;
  struct Row {
    const char* what;
    std::function<void(RunInput&)> change;
  };
  const Row rows[] = {
      {"one read at a time", [](RunInput& r) { r.side_by_side = 1; }},
      {"no picture", [](RunInput& r) { r.has_video = false; }},
      {"no test", [](RunInput& r) { r.pixelprobe_ahead = nullptr; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A copy, so one row's change does not carry into the next.
    RunInput other = in;
    row.change(other);
    ASSERT_TRUE(std::holds_alternative<Ran>(run_tracks(
        other, [] { return true; }, [](const Json&) {}, spine)));
    EXPECT_EQ(reads_ahead(), 0u);
  }
  // The count still stands at the two earlier reads, which also catches one that began and ended
  // between the checks of reads_ahead.
  EXPECT_EQ(calls(), 2);
}

TEST(FactsRuns, EventFiltersOfDescriptionsAndSpeakers) {
  CannedSpine s = everything_answers();
  // The descriptions call also names shots, whose progress must not be shown a second time. Of the
  // other two, only the exact DESCRIPTIONS_DEFERRED text earns the deferred mark.
  s.events["descriptions"] = {
      Json{{"stage", "analyzer"}, {"name", "shots"}, {"phase", "done"}},
      Json{{"stage", "analyzer"}, {"name", "descriptions"}, {"error", std::string(DESCRIPTIONS_DEFERRED)}},
      Json{{"stage", "analyzer"}, {"name", "descriptions"}, {"error", "other"}},
  };
  // A speakers event is marked deferred when its phase is exactly "failed" and it carries a note,
  // or when its error is SPEAKERS_PAUSED. Without a note, with phase "fail" or with another error
  // it passes unmarked.
  s.events["speakers"] = {
      Json{{"stage", "speakers"}, {"phase", "failed"}, {"note", "export"}},
      Json{{"stage", "speakers"}, {"phase", "failed"}, {"note", "cancelled"}},
      Json{{"stage", "speakers"}, {"phase", "failed"}},
      Json{{"stage", "speakers"}, {"phase", "fail"}, {"note", "export"}},
      Json{{"stage", "analyzer"}, {"name", "speakers"}, {"error", std::string(SPEAKERS_PAUSED)}},
      Json{{"stage", "analyzer"}, {"name", "speakers"}, {"error", "speakers failed"}},
  };
  std::vector<Json> seen;
  run_tracks(
      input(true, true), [] { return true; }, [&](const Json& e) { seen.push_back(e); }, s.spine());
  std::vector<std::string> got;
  for (const auto& e : seen) {
    if (e.value("stage", "") == "editor-analyze") continue;
    // Labels an event by its name, else its note, else "-", and adds the mark when deferred is
    // true.
    got.push_back(e.value("name", e.value("note", "-")) + (e.value("deferred", false) ? "+deferred" : ""));
  }
  // Nine events go in and eight come out: six from speakers, then two from descriptions, whose
  // shots event is dropped.
  const std::vector<std::string> want = {
      "export+deferred", "cancelled+deferred",    "-",           "export", "speakers+deferred",
      "speakers",        "descriptions+deferred", "descriptions"};
  EXPECT_EQ(got, want);
}

TEST(FactsSpeakers, WordAttribution) {
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  // The segments overlap from 2500 to 3000. A word from 2400 to 2800 shares 400 ms with S1 and 300
  // ms with S0, so S1 wins.
  const Json two{
      {"segments",
       {{{"speaker", "S1"}, {"t0_ms", 1000}, {"t1_ms", 3000}}, {{"speaker", "S0"}, {"t0_ms", 2500}, {"t1_ms", 5000}}}}};
  struct Row {
    std::string name;
    Json data;
    Json word;
    std::string speaker;  // "" for no row
  };
  // Takes Json rather than numbers so that rows can pass fractions, strings and values past 64
  // bits.
  auto seg = [](Json label, Json t0, Json t1) {
    return Json{{"segments", {{{"speaker", std::move(label)}, {"t0_ms", std::move(t0)}, {"t1_ms", std::move(t1)}}}}};
  };
  auto word = [](Json start, Json end) {
    return Json{{"id", "w"}, {"text", "hi"}, {"start_ms", start}, {"end_ms", end}};
  };
  // A word that overlaps nothing goes to a segment up to 250 ms away: one starting at 5250 still
  // reaches S0, which ends at 5000, but 5300 does not. Segments are read strictly, and a bad
  // label, a fractional or string time or an empty span drops them. Word times are lenient:
  // strings count as 0 and 1e300 is held at the top edge. The MIN and MAX rows catch subtraction
  // that overflows.
  const Row rows[] = {
      {"overlaps S1 more", two, word(2400, 2800), "S1"},
      {"100 ms after S0", two, word(5100, 5300), "S0"},
      {"300 ms away", two, word(5300, 5600), ""},
      {"250 ms away", two, word(5250, 5600), "S0"},
      {"before every segment, near", two, word(700, 800), "S1"},
      {"label S alone", seg("S", 0, 100), word(0, 50), ""},
      {"label S-1", seg("S-1", 0, 100), word(0, 50), ""},
      {"label s3", seg("s3", 0, 100), word(0, 50), ""},
      {"label Speaker 1", seg("Speaker 1", 0, 100), word(0, 50), ""},
      {"label S+4", seg("S+4", 0, 100), word(0, 50), "S+4"},
      {"label past 2^64", seg("S18446744073709551616", 0, 100), word(0, 50), ""},
      {"t0 1.5", seg("S1", 1.5, 100), word(0, 50), ""},
      {"t0 a string", seg("S1", "0", 100), word(0, 50), ""},
      {"t0 past 2^63", seg("S1", 9223372036854775808ull, 100), word(0, 50), ""},
      {"start not before end", seg("S1", 100, 100), word(90, 100), ""},
      {"a segment over the whole range", seg("S2", MIN, MAX), word(0, 50), "S2"},
      {"a word at the top edge", seg("S2", MAX - 10, MAX), word(MAX, MAX), "S2"},
      {"a word at the bottom edge", seg("S2", MIN, MIN + 10), word(MIN, MIN), "S2"},
      {"a word at 1e300", seg("S2", MAX - 10, MAX), word(1e300, 1e300), "S2"},
      {"a word at -1e300 against the top", seg("S2", MAX - 10, MAX), word(-1e300, -1e300), ""},
      {"string times read as 0", seg("S2", 0, 10), word("x", "y"), "S2"},
      {"no start: from 0", seg("S2", 0, 10), Json{{"id", "w"}, {"text", "hi"}, {"end_ms", 5}}, "S2"},
      {"no id", seg("S2", 0, 10), Json{{"text", "hi"}, {"start_ms", 0}, {"end_ms", 5}}, ""},
      {"empty text", seg("S2", 0, 10), Json{{"id", "w"}, {"text", ""}, {"start_ms", 0}, {"end_ms", 5}}, ""},
      {"segments not a list", Json{{"segments", {{"speaker", "S1"}}}}, word(0, 5), ""},
  };
  for (const auto& row : rows) {
    // A word without a speaker yields no row at all, not a row with an empty speaker.
    const Json got = speaker_words(row.data, Json::array({row.word}));
    if (row.speaker.empty()) {
      EXPECT_TRUE(got.empty()) << row.name << ": " << got;
    } else {
      ASSERT_EQ(got.size(), 1u) << row.name;
      EXPECT_EQ(got[0]["speaker"], row.speaker) << row.name;
    }
  }
  // Ties: the earlier start, then the smaller number.
  const Json tie{{"segments",
                  {{{"speaker", "S7"}, {"t0_ms", 0}, {"t1_ms", 100}},
                   {{"speaker", "S3"}, {"t0_ms", 0}, {"t1_ms", 200}},
                   {{"speaker", "S1"}, {"t0_ms", 50}, {"t1_ms", 100}}}}};
  // The word shares 50 ms with all three. S1 starts later and drops out; S7 and S3 both start at
  // 0, so 3 beats 7 although S7 is listed first.
  EXPECT_EQ(speaker_words(tie, Json::array({word(50, 100)}))[0]["speaker"], "S3");
}

TEST(FactsTopics, SentencesAndBoundaries) {
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  struct Row {
    std::string name;
    Json words;
    Json data;
    std::string result;  // topics or the error
  };
  // A sentence ends at a full stop, question mark or exclamation mark, or at a gap above 650 ms:
  // 1000 to 1650 stays together, 1000 to 1651 splits. The reported count must match this split,
  // and each boundary must be an integer index from 0 below the count, so 0.0 is refused. In the
  // edge row the gap is 2^64 - 1, which would wrap to -1 in 64 bits and join the two words.
  const Row rows[] = {
      {"a full stop, 10 ms later", words_of({{"a", "One.", 0, 1000}, {"b", "two", 1010, 1100}}),
       Json{{"count", 2}, {"boundaries", {1}}}, R"([{"sentence":1,"start_ms":1010,"word_id":"b"}])"},
      {"650 ms apart", words_of({{"a", "one", 0, 1000}, {"b", "two", 1650, 1700}}), Json{{"count", 1}}, "[]"},
      {"651 ms apart", words_of({{"a", "one", 0, 1000}, {"b", "two", 1651, 1700}}), Json{{"count", 2}}, "[]"},
      {"a question and an exclamation", words_of({{"a", "Why?", 0, 1}, {"b", "No!", 2, 3}, {"c", "so", 4, 5}}),
       Json{{"count", 3}, {"boundaries", {2}}}, R"([{"sentence":2,"start_ms":4,"word_id":"c"}])"},
      {"count 3, two sentences", words_of({{"a", "A.", 0, 1}, {"b", "b", 2, 3}}), Json{{"count", 3}},
       "semantics counted 3 sentences, the split here found 2"},
      {"count not a number", words_of({{"a", "A", 0, 1}}), Json{{"count", "1"}},
       "semantics counted 0 sentences, the split here found 1"},
      {"a boundary past the last", words_of({{"a", "A.", 0, 1}, {"b", "b", 2, 3}}),
       Json{{"count", 2}, {"boundaries", {0, 5}}}, "semantics reported sentence 5, past the last of 2"},
      {"a boundary -1", words_of({{"a", "A", 0, 1}}), Json{{"count", 1}, {"boundaries", {-1}}},
       "semantics reported sentence -1, past the last of 1"},
      {"a boundary 0.0", words_of({{"a", "A", 0, 1}}), Json{{"count", 1}, {"boundaries", {0.0}}},
       "semantics reported sentence 0.0, past the last of 1"},
      {"times at the edges do not wrap", words_of({{"a", "a", 0, -9223372036854775807LL - 1}, {"b", "b", MAX, MAX}}),
       Json{{"count", 2}}, "[]"},
      {"times of 1e300", words_of({{"a", "a", 0, -1e300}, {"b", "b", 1e300, 1e300}}), Json{{"count", 2}}, "[]"},
      {"no words", Json::array(), Json{{"count", 0}}, "[]"},
  };
  for (const auto& row : rows) {
    // add_topics reads the count and boundaries from "data" and writes its outcome into this same
    // object.
    Json semantics{{"status", "ok"}, {"data", row.data}};
    add_topics(semantics, row.words);
    // Topics and an error exclude each other, so one bad boundary discards the good ones too, as
    // with 0 and 5. If neither were written, the lookup below would give null and fail the
    // comparison.
    if (semantics.contains("topics_error")) {
      EXPECT_FALSE(semantics.contains("topics")) << row.name;
      EXPECT_EQ(semantics["topics_error"], row.result) << row.name;
    } else {
      EXPECT_EQ(core::dump_compact(semantics["topics"]), row.result) << row.name;
    }
  }
}

// Fractions are cut toward zero, numbers out of range are held at the nearest edge, and NaN or
// anything that is not a number gives 0. The last row is 2^63 as a double, one more than MAX,
// where a plain cast would be undefined.
TEST(FactsRuns, WholeMillisecondsHoldAtTheEdges) {
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  const std::pair<Json, std::int64_t> rows[] = {
      {Json(1.9), 1},
      {Json(-1.9), -1},
      {Json(1e300), MAX},
      {Json(-1e300), MIN},
      {Json(-0.0), 0},
      {Json(std::nan("")), 0},
      {Json(18446744073709551615ull), MAX},
      {Json(MIN), MIN},
      {Json("5"), 0},
      {Json(nullptr), 0},
      {Json(9.2233720368547758e18), MAX},
  };
  for (const auto& [value, want] : rows) EXPECT_EQ(whole_ms(value), want) << value;
}

}  // namespace
}  // namespace marlow::facts
