// Running a reading with a scripted spine and facts filler over a real file: the order of tracks
// and reports, skip reasons, the shots seed, cancels, the hold gate, resuming after a kill, force.
#include "readings/reading_run.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "analysis/facts_child.hpp"
#include "analysis/perception_spine.hpp"
#include "readings/editor_reading.hpp"
#include "readings/reading_bind.hpp"
#include "facts/canned_spine.hpp"
#include "support/testkit.hpp"

namespace marlow::readings {
namespace {

namespace fs = std::filesystem;
using core::Json;

// An analysis document as the spine answers it for one analyzer.
std::string spine_answer(const std::string& track, const Json& data) {
  Json result{{"ok", true},
              {"version", perception_spine::analyzer_version(track).value_or("1")},
              {"cached", false},
              {"compute_ms", 1},
              {"params", Json::object()},
              {"payload", data.dump()}};
  return Json{{"analyzers", {{track, result}}}}.dump();
}

struct Script {
  testkit::TempDir dir;
  std::mutex mutex;
  std::vector<Json> reports;
  std::vector<std::pair<std::string, std::optional<std::string>>> analyzed;  // (track, seed)
  int fills = 0;
  std::atomic<bool> cancel{false};
  Verdict verdict{.ok = true, .has_audio = true, .has_video = true, .shape = Json{{"kind", "video"}}};
  std::function<void(const std::string&)> during;  // runs inside each analyze call
  RunInput in;
  RunTools tools;

  Script() {
    testkit::write_file(dir / "clip.mov", "not really a movie, but bytes to hash");
    in.file = dir / "clip.mov";
    in.data = dir / "data";
    in.keep_going = [this] { return !cancel.load(); };
    in.progress = [this](const Json& r) {
      std::lock_guard lk(mutex);
      reports.push_back(r);
    };
    in.hash_sink = [](const std::string&) {};
    tools.preflight = [this](const fs::path&) { return verdict; };
    tools.source_sha = [root = dir / "cache"](const fs::path& f) { return perception_spine::source_sha(root, f); };
    tools.analyze = [this](const std::string& track, const std::optional<std::string>& seed,
                           const std::function<bool()>&, const std::function<void(const Json&)>&) {
      {
        std::lock_guard lk(mutex);
        analyzed.emplace_back(track, seed);
      }
      if (during) during(track);
      if (track == "shots") return core::Result<std::string>(spine_answer(track, Json{{"cuts", {1, 2}}}));
      return core::Result<std::string>(spine_answer(track, Json{{"of", track}}));
    };
    tools.fill = [this](const FillRequest& r) {
      ++fills;
      r.progress(Json{{"phase", "track"}, {"track", "speakers"}});
      FillAnswer a;
      for (const char* t :
           {"transcribe", "prosody", "semantics", "lexicon", "speakers", "descriptions", "sonoprobe", "audio_energy"})
        a.entries[t] = Json{
            {"status", "ok"}, {"from", "filler"}, {"version", perception_spine::analyzer_version(t).value_or("1")}};
      // The filler skips sound tracks of a silent file with the reason it is handed.
      if (!r.has_sound) a.entries["audio_energy"] = Json{{"status", "skipped"}, {"reason", r.sound_reason}};
      return a;
    };
    tools.hold = [] { return false; };
    tools.hold_step = std::chrono::milliseconds(5);
  }
  std::vector<std::string> phases() {
    std::lock_guard lk(mutex);
    std::vector<std::string> out;
    for (auto& r : reports)
      out.push_back(r.value("phase", "?") + (r.contains("track") ? ":" + r["track"].get<std::string>() : ""));
    return out;
  }
  std::optional<Json> stored() {
    auto sha = perception_spine::source_sha(dir / "cache", dir / "clip.mov");
    return read_reading(*reading_path(dir / "data", sha->first));
  }
};

TEST(RunReading, ReadsEveryTrackInOrderAndThenAnswersStored) {
  Script s;
  const auto lowered = perception_spine::LOWERED.load();
  s.during = [&](const std::string&) { EXPECT_EQ(perception_spine::LOWERED.load(), lowered + 1); };
  auto out = run_reading(s.in, s.tools);
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(out->cancelled);
  EXPECT_FALSE(out->stored);
  EXPECT_EQ(perception_spine::LOWERED.load(), lowered);
  EXPECT_EQ(s.phases(), (std::vector<std::string>{
                            "hashing", "track:conform_facts", "landed:conform_facts", "track:audio_energy",
                            "landed:audio_energy", "track:shots", "landed:shots", "track:picture_facts",
                            "landed:picture_facts", "track:motion_facts", "landed:motion_facts", "track:sonoprobe",
                            "landed:sonoprobe", "track:speakers", "track:pixelprobe", "landed:pixelprobe"}));
  {
    std::lock_guard lk(s.mutex);
    EXPECT_EQ(s.reports[13]["i"], 10u) << "the filler's reports get the reading's places";
    EXPECT_EQ(s.reports[13]["n"], 12u);
    // The shots data seeds motion_facts and sonoprobe, nothing else.
    for (const auto& [track, seed] : s.analyzed) {
      if (track == "motion_facts" || track == "sonoprobe") {
        EXPECT_EQ(seed, R"({"cuts":[1,2]})") << track;
      } else {
        EXPECT_FALSE(seed) << track;
      }
    }
  }
  const Json& doc = out->document;
  EXPECT_EQ(doc["state"], "done");
  EXPECT_EQ(doc["tracks"].size(), 12u);
  EXPECT_FALSE(doc["tracks"].contains("descriptions"));
  EXPECT_NE(doc["tracks"]["sonoprobe"].value("from", ""), "filler") << "measured tracks are the reading's own";
  EXPECT_EQ(doc["tracks"]["audio_energy"]["from"], "filler") << "the filler's other entries replace";
  EXPECT_EQ(doc["tracks"]["shots"]["data"], Json::parse(R"({"cuts":[1,2]})"));
  EXPECT_EQ(doc["file"]["has_audio"], true);
  EXPECT_EQ(doc["shape"], (Json{{"kind", "video"}}));
  const auto created = doc["created_at_ms"];
  // A second run finds everything settled: only "hashing", nothing read or written.
  s.reports.clear();
  s.analyzed.clear();
  auto again = run_reading(s.in, s.tools);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->stored);
  EXPECT_EQ(s.phases(), std::vector<std::string>{"hashing"});
  EXPECT_TRUE(s.analyzed.empty());
  EXPECT_EQ(s.fills, 1);
  EXPECT_EQ(again->document["created_at_ms"], created);
}

TEST(RunReading, SkipReasonsFromTheVerdict) {
  struct Row {
    std::string name;
    bool audio, video;
    std::optional<std::string> refusal;
    std::map<std::string, std::string> skipped;  // track -> reason
    std::vector<std::string> read;
  };
  const std::string NA(NO_AUDIO), NP(NO_PICTURE), UR(UNREADABLE);
  const Row rows[] = {
      {"no picture",
       true,
       false,
       {},
       {{"shots", NP}, {"picture_facts", NP}, {"motion_facts", NP}, {"pixelprobe", NP}},
       {"conform_facts", "audio_energy", "sonoprobe"}},
      {"no sound",
       false,
       true,
       {},
       {{"audio_energy", NA}, {"sonoprobe", NA}},
       {"conform_facts", "shots", "picture_facts", "motion_facts", "pixelprobe"}},
      {"neither",
       false,
       false,
       {},
       {{"conform_facts", NP},
        {"audio_energy", NA},
        {"shots", NP},
        {"picture_facts", NP},
        {"motion_facts", NP},
        {"sonoprobe", NA},
        {"pixelprobe", NP}},
       {}},
      {"refused",
       false,
       false,
       "too_long",
       {{"conform_facts", UR},
        {"audio_energy", UR},
        {"shots", UR},
        {"picture_facts", UR},
        {"motion_facts", UR},
        {"sonoprobe", UR},
        {"pixelprobe", UR}},
       {}},
  };
  for (const auto& row : rows) {
    Script s;
    s.verdict.has_audio = row.audio;
    s.verdict.has_video = row.video;
    s.verdict.refusal_code = row.refusal;
    if (row.refusal) s.verdict.refusal = "refused";
    auto out = run_reading(s.in, s.tools);
    ASSERT_TRUE(out) << row.name << ": " << out.error();
    for (const auto& [track, reason] : row.skipped) {
      EXPECT_EQ(out->document["tracks"][track]["status"], "skipped") << row.name << " " << track;
      EXPECT_EQ(out->document["tracks"][track]["reason"], reason) << row.name << " " << track;
    }
    std::vector<std::string> read;
    for (auto& [t, seed] : s.analyzed) read.push_back(t);
    EXPECT_EQ(read, row.read) << row.name;
    // A skipped track sends no "track" report.
    for (const auto& p : s.phases())
      for (const auto& [track, reason] : row.skipped) EXPECT_NE(p, "track:" + track) << row.name;
  }
}

TEST(RunReading, FailuresBeforeAnyReportOrTrack) {
  {
    Script s;
    s.verdict.refusal_code = "probe_missing";
    auto out = run_reading(s.in, s.tools);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), NO_MEDIA_READER);
    EXPECT_TRUE(s.phases().empty());
  }
  {
    Script s;
    s.in.file = s.dir / "gone.mov";
    auto out = run_reading(s.in, s.tools);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), UNREADABLE);
    EXPECT_TRUE(s.analyzed.empty());
  }
  {
    // The readings folder cannot be made: the save's sentence, after the first track.
    Script s;
    testkit::write_file(s.dir / "data", "a file");
    auto out = run_reading(s.in, s.tools);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), KEEP_FAILED);
    EXPECT_EQ(s.analyzed.size(), 1u);
  }
}

// With cores to spare pixelprobe is read beside the other tracks from the start and still lands
// last, in its place; a cancel stops it with the run.
TEST(RunReading, PixelprobeIsReadBesideTheOtherTracks) {
  struct Row {
    std::string name;
    bool cancel_at_shots;
  };
  for (const Row& row : {Row{"the whole run", false}, Row{"cancelled at the shots", true}}) {
    SCOPED_TRACE(row.name);
    Script s;
    s.tools.side_by_side = [] { return 2u; };
    std::mutex m;
    std::condition_variable cv;
    bool pixelprobe_in = false, pixelprobe_out = false, saw_stop = false;
    auto inner = s.tools.analyze;
    s.tools.analyze = [&, inner](const std::string& t, const std::optional<std::string>& seed,
                                 const std::function<bool()>& keep, const std::function<void(const Json&)>& p) {
      if (t == "pixelprobe") {
        std::unique_lock lock(m);
        pixelprobe_in = true;
        cv.notify_all();
        if (row.cancel_at_shots) {
          // Runs until its keep-going test turns false (boundedly).
          cv.wait_for(lock, std::chrono::seconds(30), [&] { return !keep(); });
          saw_stop = !keep();
          pixelprobe_out = true;
          Json result{{"ok", false}, {"error", "facts stopped"}, {"version", "1"}};
          return core::Result<std::string>(Json{{"analyzers", {{"pixelprobe", result}}}}.dump());
        }
        pixelprobe_out = true;
      }
      if (t == "conform_facts") {
        // The first track waits (boundedly) for pixelprobe to begin beside it.
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return pixelprobe_in; });
      }
      if (t == "shots" && row.cancel_at_shots) {
        s.cancel = true;
        cv.notify_all();
      }
      return inner(t, seed, keep, p);
    };
    const auto t0 = std::chrono::steady_clock::now();
    auto out = run_reading(s.in, s.tools);
    ASSERT_TRUE(out) << out.error();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20)) << "nothing waited its bound out";
    {
      std::lock_guard lock(m);
      EXPECT_TRUE(pixelprobe_in);
      EXPECT_TRUE(pixelprobe_out);
    }
    const auto phases = s.phases();
    if (row.cancel_at_shots) {
      EXPECT_TRUE(out->cancelled);
      EXPECT_TRUE(saw_stop) << "the cancel reached the read beside";
      EXPECT_EQ(phases.back(), "track:shots");
      auto doc = s.stored();
      ASSERT_TRUE(doc);
      EXPECT_FALSE((*doc)["tracks"].contains("pixelprobe"));
      continue;
    }
    EXPECT_FALSE(out->cancelled);
    EXPECT_EQ(phases, (std::vector<std::string>{
                          "hashing", "track:conform_facts", "landed:conform_facts", "track:audio_energy",
                          "landed:audio_energy", "track:shots", "landed:shots", "track:picture_facts",
                          "landed:picture_facts", "track:motion_facts", "landed:motion_facts", "track:sonoprobe",
                          "landed:sonoprobe", "track:speakers", "track:pixelprobe", "landed:pixelprobe"}));
    EXPECT_EQ(out->document["tracks"]["pixelprobe"]["data"], (Json{{"of", "pixelprobe"}}));
    EXPECT_EQ(
        std::count_if(s.analyzed.begin(), s.analyzed.end(), [](const auto& a) { return a.first == "pixelprobe"; }), 1);
  }
}

TEST(RunReading, CancelsDropTheInterruptedTrack) {
  struct Row {
    std::string name;
    bool stop_flag;  // else the spine answers "facts stopped"
  };
  for (const Row& row : {Row{"flag", true}, Row{"facts stopped", false}}) {
    Script s;
    if (row.stop_flag) {
      s.during = [&](const std::string& t) {
        if (t == "shots") s.cancel = true;
      };
    } else {
      auto inner = s.tools.analyze;
      s.tools.analyze = [inner](const std::string& t, const std::optional<std::string>& seed,
                                const std::function<bool()>& k, const std::function<void(const Json&)>& p) {
        if (t != "shots") return inner(t, seed, k, p);
        Json result{{"ok", false}, {"error", "facts stopped"}, {"version", "1"}};
        return core::Result<std::string>(Json{{"analyzers", {{"shots", result}}}}.dump());
      };
    }
    auto out = run_reading(s.in, s.tools);
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->cancelled) << row.name;
    auto phases = s.phases();
    EXPECT_EQ(phases.back(), "track:shots") << row.name << ": no landed for the interrupted track";
    auto doc = s.stored();
    ASSERT_TRUE(doc) << row.name;
    EXPECT_EQ((*doc)["state"], "reading");
    EXPECT_TRUE((*doc)["tracks"].contains("audio_energy")) << row.name;
    EXPECT_FALSE((*doc)["tracks"].contains("shots")) << row.name;
  }
}

TEST(RunReading, HoldGateOneHeldReportLockGivenBack) {
  Script s;
  std::atomic<int> checks{0};
  std::vector<std::string> lock_moves;
  s.tools.hold = [&] { return ++checks <= 20; };  // the first 20 looks find a reason
  s.in.yield_lock = [&] { lock_moves.push_back("yield"); };
  s.in.regain_lock = [&] { lock_moves.push_back("regain"); };
  auto out = run_reading(s.in, s.tools);
  ASSERT_TRUE(out) << out.error();
  auto phases = s.phases();
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "held"), 1);
  EXPECT_EQ(phases[1], "held");
  EXPECT_EQ(phases[2], "track:conform_facts");
  EXPECT_EQ(lock_moves, (std::vector<std::string>{"yield", "regain"}));
  // A cancel during the hold ends the run cancelled with nothing read.
  Script c;
  c.tools.hold = [&] {
    c.cancel = true;
    return true;
  };
  auto stopped = run_reading(c.in, c.tools);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->cancelled);
  EXPECT_TRUE(c.analyzed.empty());
}

// The picture tracks due together are read in one call, from one decode, and each lands as its
// own entry: a failed one beside the others' answers. The shots found in that call seed nothing
// of it; once the shots are in the reading, the tracks read again go together seeded with them.
TEST(RunReading, PictureTracksDueTogetherAreReadInOneCall) {
  Script s;
  std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>> together;
  std::set<std::string> failing = {"picture_facts", "motion_facts"};
  s.tools.analyze_together = [&](const std::vector<std::string>& tracks, const std::optional<std::string>& seed,
                                 const std::function<bool()>&, const std::function<void(const Json&)>&) {
    together.emplace_back(tracks, seed);
    Json analyzers = Json::object();
    for (const auto& t : tracks) {
      analyzers[t] = failing.count(t) ? Json{{"ok", false}, {"error", t + " failed: no frame"}}
                                      : Json::parse(spine_answer(t, Json{{"of", t}}))["analyzers"][t];
    }
    return core::Result<std::string>(Json{{"analyzers", analyzers}}.dump());
  };
  failing.erase("motion_facts");
  auto out = run_reading(s.in, s.tools);
  ASSERT_TRUE(out) << out.error();
  using Call = std::pair<std::vector<std::string>, std::optional<std::string>>;
  EXPECT_EQ(together, (std::vector<Call>{{{"shots", "picture_facts", "motion_facts"}, std::nullopt}}));
  std::vector<std::string> alone;
  for (const auto& [track, seed] : s.analyzed) alone.push_back(track);
  EXPECT_EQ(alone, (std::vector<std::string>{"conform_facts", "audio_energy", "sonoprobe", "pixelprobe"}));
  EXPECT_EQ(s.analyzed[2].second, R"({"of":"shots"})") << "the shots found together seed the sound's";
  const auto phases = s.phases();
  EXPECT_EQ(std::vector<std::string>(phases.begin() + 5, phases.begin() + 11),
            (std::vector<std::string>{"track:shots", "track:picture_facts", "track:motion_facts", "landed:shots",
                                      "landed:picture_facts", "landed:motion_facts"}));
  const Json& tracks = out->document["tracks"];
  EXPECT_EQ(tracks["shots"]["data"], (Json{{"of", "shots"}}));
  EXPECT_EQ(tracks["motion_facts"]["data"], (Json{{"of", "motion_facts"}}));
  EXPECT_EQ(tracks["picture_facts"]["status"], "failed");
  EXPECT_EQ(tracks["picture_facts"]["error"], "picture_facts failed: no frame");

  // Read again (force): the one that failed alone; then, with the shots kept, two that failed
  // go together seeded with them.
  s.in.force = true;
  together.clear();
  s.analyzed.clear();
  failing.clear();
  ASSERT_TRUE(run_reading(s.in, s.tools));
  EXPECT_TRUE(together.empty());
  ASSERT_FALSE(s.analyzed.empty());
  EXPECT_EQ(s.analyzed[0].first, "picture_facts");
  auto doc = *s.stored();
  doc["tracks"]["picture_facts"] = Json{{"status", "failed"}, {"error", "x"}};
  doc["tracks"]["motion_facts"] = Json{{"status", "failed"}, {"error", "y"}};
  ASSERT_TRUE(save_reading(*reading_path(s.in.data, doc["source_sha256"].get<std::string>()), doc));
  s.analyzed.clear();
  auto again = run_reading(s.in, s.tools);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(together, (std::vector<Call>{{{"picture_facts", "motion_facts"}, R"({"of":"shots"})"}}));
  EXPECT_EQ(again->document["tracks"]["picture_facts"]["data"], (Json{{"of", "picture_facts"}}));
  EXPECT_EQ(again->document["tracks"]["motion_facts"]["data"], (Json{{"of", "motion_facts"}}));
}

TEST(RunReading, ResumesAfterAKillAndForceRereadsOnlyFailures) {
  Script s;
  // A child process is killed while the spine reads "shots"; what it saved stays.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    s.during = [](const std::string& t) {
      if (t == "shots") ::pause();
    };
    (void)run_reading(s.in, s.tools);
    ::_exit(0);
  }
  std::optional<Json> saved;
  for (int i = 0; i < 12000 && !(saved && (*saved)["tracks"].contains("audio_energy")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    saved = s.stored();
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(saved && (*saved)["tracks"].contains("audio_energy"));
  const auto created = (*saved)["created_at_ms"];
  auto out = run_reading(s.in, s.tools);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->document["created_at_ms"], created);
  EXPECT_EQ(s.analyzed.front().first, "shots") << "the tracks saved before the kill are not read again";
  // Force: a failed track is read again; skipped and current ok tracks are not.
  auto doc = *s.stored();
  doc["tracks"]["picture_facts"] = Json{{"status", "failed"}, {"error", "x"}};
  doc["tracks"]["motion_facts"] = Json{{"status", "skipped"}, {"reason", "r"}};
  ASSERT_TRUE(save_reading(*reading_path(s.in.data, doc["source_sha256"].get<std::string>()), doc));
  s.analyzed.clear();
  EXPECT_TRUE(run_reading(s.in, s.tools)->stored) << "without force the failure stands";
  s.in.force = true;
  auto forced = run_reading(s.in, s.tools);
  ASSERT_TRUE(forced);
  ASSERT_EQ(s.analyzed.size(), 1u);
  EXPECT_EQ(s.analyzed[0].first, "picture_facts");
  EXPECT_EQ(forced->document["tracks"]["motion_facts"]["status"], "skipped");
}

}  // namespace
}  // namespace marlow::readings

namespace marlow::readings {
namespace {

// The machine's preflight and hash over media made by ffmpeg; the spine and filler scripted.
RunTools machine_with_script(Script& s, const std::string& ffprobe) {
  RunTools tools = machine_tools(s.in);
  tools.fill = s.tools.fill;
  tools.preflight = [ffprobe](const fs::path& f) { return preflight_with(ffprobe, f); };
  tools.analyze = s.tools.analyze;
  tools.analyze_together = s.tools.analyze_together;
  tools.hold = [] { return false; };
  return tools;
}

TEST(RunReadingOnMedia, TheVerdictDecidesWhatIsRead) {
  struct Row {
    std::string name;
    std::vector<std::string> ffmpeg_input;
    std::map<std::string, std::string> skipped;
  };
  const std::string NA(NO_AUDIO), NP(NO_PICTURE), UR(UNREADABLE);
  const Row rows[] = {
      {"picture only", {"-f", "lavfi", "-i", "testsrc=d=1:s=64x48:r=10"}, {{"audio_energy", NA}, {"sonoprobe", NA}}},
      {"sound only",
       {"-f", "lavfi", "-i", "sine=d=1:sample_rate=8000"},
       {{"shots", NP}, {"picture_facts", NP}, {"motion_facts", NP}, {"pixelprobe", NP}}},
  };
  for (const auto& row : rows) {
    Script s;
    s.in.cache_root = s.dir / "cache";
    const fs::path clip = s.dir / (row.name == "sound only" ? "clip.m4a" : "clip.mp4");
    std::vector<std::string> args = {"-loglevel", "error", "-y"};
    args.insert(args.end(), row.ffmpeg_input.begin(), row.ffmpeg_input.end());
    args.push_back(clip.string());
    auto made = testkit::run_ffmpeg(args);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    s.in.file = clip;
    auto out = run_reading(s.in, machine_with_script(s, "ffprobe"));
    ASSERT_TRUE(out) << row.name << ": " << out.error();
    const Json& tracks = out->document["tracks"];
    for (const auto& [track, reason] : row.skipped) EXPECT_EQ(tracks[track]["reason"], reason) << row.name << track;
    EXPECT_EQ(tracks["conform_facts"]["status"], "ok") << row.name;
    EXPECT_EQ(out->document["file"]["ok"], true) << row.name;
    EXPECT_TRUE(out->document["shape"].is_object()) << row.name;
  }
}

TEST(RunReadingOnMedia, HostileFilesAndAMissingReader) {
  {
    Script s;
    s.in.cache_root = s.dir / "cache";
    auto out = run_reading(s.in, machine_with_script(s, (s.dir / "no-such-ffprobe").string()));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), NO_MEDIA_READER);
    EXPECT_TRUE(s.phases().empty()) << "fails before any report";
  }
  // A FIFO, a folder and a device where the file should be: never waited on, never read as media.
  Script base;
  ASSERT_EQ(::mkfifo((base.dir / "fifo.mp4").c_str(), 0600), 0);
  fs::create_directory(base.dir / "folder.mp4");
  fs::create_symlink("/dev/zero", base.dir / "zero.mp4");
  for (const char* name : {"fifo.mp4", "folder.mp4", "zero.mp4"}) {
    Script s;
    s.in.cache_root = s.dir / "cache";
    s.in.file = base.dir / name;
    auto out = run_reading(s.in, machine_with_script(s, "ffprobe"));
    if (out) {
      for (auto track : {"conform_facts", "shots", "pixelprobe"})
        EXPECT_EQ(out->document["tracks"][track]["reason"], UNREADABLE) << name << " " << track;
    } else {
      EXPECT_EQ(out.error(), UNREADABLE) << name;
    }
    EXPECT_TRUE(s.analyzed.empty()) << name;
  }
}

}  // namespace
}  // namespace marlow::readings

namespace marlow::readings {
namespace {

TEST(ReadingBody, BindsWaitingThenRememberedMediaOfADoneReading) {
  Script s;
  s.in.project_id = "body-1";
  s.in.token = std::string(32, 'b');
  {
    auto j = jobs();
    Job job;
    job.state = "reading";
    job.waiting_media = {"m-written", "m-kept", "m-failed", "m-pending", "m-written-2"};
    j.rows.insert_or_assign(Key{s.in.project_id, s.in.token}, job);
  }
  std::vector<std::string> asked;
  std::string sha_seen;
  Binder binder;
  binder.bind = [&](const fs::path& data, const std::string& sha, const std::string& project,
                    const std::string& media) -> core::Result<std::string> {
    EXPECT_EQ(data, s.in.data);
    EXPECT_EQ(project, "body-1");
    sha_seen = sha;
    asked.push_back(media);
    if (media == "m-failed") return core::err(std::string("no such media"));
    if (media == "m-kept") return std::string("kept");
    if (media == "m-pending") return std::string("pending");
    return std::string("written");
  };
  binder.bind_remembered = [&](const fs::path&, const std::string&) {
    return std::vector<std::pair<std::string, std::string>>{{"other", "m9"}};
  };
  RunAnswer answer = reading_body(s.in, s.tools, binder);
  ASSERT_TRUE(answer.outcome) << answer.outcome.error();
  EXPECT_EQ(asked, (std::vector<std::string>{"m-written", "m-kept", "m-failed", "m-pending", "m-written-2"}));
  EXPECT_EQ(sha_seen, answer.outcome->document["source_sha256"]);
  EXPECT_EQ(answer.bound, (std::vector<std::pair<std::string, std::string>>{
                              {"body-1", "m-written"}, {"body-1", "m-written-2"}, {"other", "m9"}}));
  // A cancelled or failed run binds nothing.
  asked.clear();
  Script c;
  c.in.project_id = "body-1";
  c.in.token = std::string(32, 'b');
  c.cancel = true;
  RunAnswer cancelled = reading_body(c.in, c.tools, binder);
  ASSERT_TRUE(cancelled.outcome);
  EXPECT_TRUE(cancelled.outcome->cancelled);
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(cancelled.bound.empty());
}

}  // namespace
}  // namespace marlow::readings

namespace marlow::readings {
namespace {

// The real facts filler over a canned spine: what the reading keeps of its one run of the tracks.
TEST(ReadingFactsFill, RunTracksEntriesMergeIntoTheReading) {
  struct Row {
    std::string name;
    bool sound;
    bool picture;
    bool cancel_in_fill;
    bool refused = false;
  };
  const Row rows[] = {
      {"sound and picture", true, true, false},
      {"picture only", false, true, false},
      {"sound only", true, false, false},
      {"stopped inside the filler", true, true, true},
      {"refused by the preflight", false, false, false, true},
  };
  for (const auto& row : rows) {
    Script s;
    s.verdict.has_audio = row.sound;
    s.verdict.has_video = row.picture;
    if (row.refused) s.verdict.refusal = "not a media file";
    const std::string no_sound = row.refused ? std::string(UNREADABLE) : std::string(NO_AUDIO);
    const std::string no_picture = row.refused ? std::string(UNREADABLE) : std::string(NO_PICTURE);
    auto canned = facts::everything_answers();
    canned.during = [&] {
      if (row.cancel_in_fill) s.cancel = true;
    };
    s.tools.fill = [&](const FillRequest& r) {
      ++s.fills;
      return facts_fill(s.in, r, canned.spine());
    };
    auto out = run_reading(s.in, s.tools);
    ASSERT_TRUE(out) << row.name << ": " << out.error();
    EXPECT_EQ(s.fills, 1) << row.name;
    auto stored = s.stored();
    ASSERT_TRUE(stored) << row.name;
    const Json& tracks = (*stored)["tracks"];
    if (row.cancel_in_fill) {
      EXPECT_TRUE(out->cancelled) << row.name;
      EXPECT_FALSE(tracks.contains("transcribe")) << row.name << ": nothing of a stopped filler is kept";
      EXPECT_EQ((*stored)["state"], "reading") << row.name;
      continue;
    }
    EXPECT_EQ((*stored)["state"], "done") << row.name;
    EXPECT_FALSE(tracks.contains("descriptions")) << row.name;
    for (auto name : reading_tracks()) EXPECT_TRUE(tracks.contains(std::string(name))) << row.name << " " << name;
    if (row.sound) {
      EXPECT_EQ(tracks["transcribe"]["status"], "ok") << row.name;
      EXPECT_EQ(tracks["transcribe"]["data"]["words"].size(), 2u) << row.name;
      EXPECT_EQ(tracks["sonoprobe"]["data"]["of"], "sonoprobe") << row.name << ": the measured entry stays";
    } else {
      for (auto name : {"transcribe", "prosody", "audio_energy", "semantics", "speakers", "sonoprobe"})
        EXPECT_EQ(tracks[name], (Json{{"reason", no_sound}, {"status", "skipped"}})) << row.name << name;
    }
    if (!row.picture) {
      for (auto name : {"shots", "picture_facts", "motion_facts", "pixelprobe"})
        EXPECT_EQ(tracks[name], (Json{{"reason", no_picture}, {"status", "skipped"}})) << row.name << name;
    }
    // The filler's track reports carry the reading's places, never the record's count of eight.
    std::lock_guard lk(s.mutex);
    for (const auto& r : s.reports) {
      if (r.value("phase", "") == "track" && r.value("track", "") == "transcribe") {
        EXPECT_EQ(r["i"], 6u) << row.name;
        EXPECT_EQ(r["n"], 12u) << row.name;
      }
    }
  }
}

}  // namespace
}  // namespace marlow::readings

namespace marlow::readings {
namespace {

// The body with the real binder: the waiting media get their facts records and are remembered,
// so that the next run of the same file binds them again.
TEST(ReadingBody, TheRealBinderWritesWaitingMediaAndRemembersThem) {
  Script s;
  s.in.project_id = "body-real";
  s.in.token = std::string(32, 'e');
  {
    auto j = jobs();
    Job job;
    job.state = "reading";
    job.waiting_media = {"m1", "bad/id"};
    j.rows.insert_or_assign(Key{s.in.project_id, s.in.token}, job);
  }
  RunAnswer answer = reading_body(s.in, s.tools, machine_binder());
  ASSERT_TRUE(answer.outcome) << answer.outcome.error();
  EXPECT_EQ(answer.bound, (std::vector<std::pair<std::string, std::string>>{{"body-real", "m1"}}));
  auto record = facts::read_record(facts::facts_path(s.in.data, "body-real", "m1"));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["source_sha256"], answer.outcome->document["source_sha256"]);
  auto stored = s.stored();
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["bound"], Json::parse(R"([{"media_id":"m1","project_id":"body-real"}])"));
  // A later run of the same file: the remembered pair is bound again, and kept as it is current.
  {
    auto j = jobs();
    j.rows.erase(Key{s.in.project_id, s.in.token});
  }
  RunAnswer again = reading_body(s.in, s.tools, machine_binder());
  ASSERT_TRUE(again.outcome) << again.outcome.error();
  EXPECT_TRUE(again.outcome->stored);
  EXPECT_TRUE(again.bound.empty()) << "a current record with every track is kept, not written";
}

}  // namespace
}  // namespace marlow::readings
