// Reading jobs: the caller gate and id checks, the registry's rows and their pruning, the job task
// from the heavy-analysis lock to its last event (with a run handed in), cancel and status.
#include "readings/reading_jobs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "account/crash_reports.hpp"
#include "analysis/editor_transcript.hpp"
#include "readings/editor_reading.hpp"
#include "support/testkit.hpp"

namespace marlow::readings {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Digits with lower-case and upper-case hex letters, 32 in all, so the accepting tests cover both
// cases. Most tests share this token and keep their rows apart by project id, because the registry
// outlives a single test.
const std::string TOKEN = "0123456789abcdef0123456789ABCDEF";
const std::string SHA(64, 'c');

// Events as the page hears them, and a wait for one of them.
struct Heard {
  // Guards events, and also the fixture's announced list, so one lock and one condition variable
  // cover all that the page would be told.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Json> events;
  void add(const Json& v) {
    std::lock_guard lk(mutex);
    events.push_back(v);
    cv.notify_all();
  }
  // An event that is not an object, or has no phase, becomes "?" and keeps its place, so tests can
  // compare the full sequence.
  std::vector<std::string> phases() {
    std::lock_guard lk(mutex);
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.is_object() ? e.value("phase", "?") : "?");
    return out;
  }
  // Waits (minutes at most: a guard against a hang) for an event of the phase.
  bool wait_for(const std::string& phase) {
    std::unique_lock lk(mutex);
    // The predicate searches the whole history, so an event that arrived before the wait began
    // counts as well. The result is false on a timeout, which callers turn into a test failure.
    return cv.wait_for(lk, std::chrono::minutes(2), [&] {
      for (auto& e : events)
        if (e.is_object() && e.value("phase", "") == phase) return true;
      return false;
    });
  }
};

// Holds what the callbacks of a Setting write to. These are shared pointers because the callbacks
// keep copies, so a job that is still finishing when the test body ends has somewhere valid to
// write.
struct Fixture {
  testkit::TempDir dir;
  std::shared_ptr<Heard> heard = std::make_shared<Heard>();
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<std::pair<std::string, std::string>>> announced =
      std::make_shared<std::vector<std::pair<std::string, std::string>>>();

  // Builds a Setting on the temporary folder with the given run in place of real analysis. The
  // resolver names clip.mov for whatever project and token it is given; the file itself is not
  // created, as the runs handed in do not open it.
  std::shared_ptr<Setting> setting(RunReading run) {
    auto s = std::make_shared<Setting>();
    s->data = dir / "data";
    s->resources = dir / "res";
    s->cache_root = [root = dir / "cache"] { return core::Result<fs::path>(root); };
    s->resolve = [file = dir / "clip.mov"](const std::string&, const std::string&) {
      return core::Result<std::string>(file.string());
    };
    s->emit = [h = heard](const Json& v) { h->add(v); };
    // Uses the mutex and condition variable of Heard, so a test can wait for announcements while
    // it holds the lock over the events.
    s->announce = [a = announced, h = heard](const std::string& p, const std::string& m) {
      std::lock_guard lk(h->mutex);
      a->emplace_back(p, m);
      h->cv.notify_all();
    };
    s->run = [run = std::move(run), n = runs](const RunInput& in) {
      // Counted before the call, so a run that throws is counted too.
      ++*n;
      return run(in);
    };
    return s;
  }
};

// Returns a copy of the row, or nothing when the key is absent. The copy is a snapshot: later
// progress does not show in it. The key is looked up as given, without the id and token checks of
// the commands.
std::optional<Job> row_of(const std::string& project, const std::string& token = TOKEN) {
  auto j = jobs();
  auto it = j.rows.find(Key{project, token});
  if (it == j.rows.end()) return std::nullopt;
  return it->second;
}

// Waits until the row leaves its running states (minutes at most).
Job finished_row(const std::string& project, const std::string& token = TOKEN) {
  // A steady clock keeps the limit right even if the system time is changed during the test.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < until) {
    auto row = row_of(project, token);
    // An absent row counts as unfinished and is polled again. A settled row does not prove that
    // the last event has gone out, so tests that read events also call wait_for.
    if (row && !running(row->state)) return *row;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Records the failure without stopping the test; the caller goes on with a default Job.
  ADD_FAILURE() << "the job of " << project << " never finished";
  return Job{};
}

// Names two tracks, one ok and one failed. Tests use the tracks it leaves out to check that those
// are reported as "missing".
Json done_document() {
  Json doc = Json::object();
  doc["tracks"] = Json{{"shots", {{"status", "ok"}}}, {"transcribe", {{"status", "failed"}}}};
  return doc;
}

// Each refused caller is wrong in its label or its origin, not both. "main\n" and "-main" show
// that the label must match whole, and the last entry starts with the build's own origin text, so
// a bare prefix comparison would let it in.
TEST(ReadingGate, OnlyTheMainWindowOnTheBuildsOwnOrigin) {
  // With an empty stamp the origins built below would be bare paths and the table would prove
  // nothing, hence the hard stop.
  ASSERT_FALSE(crash_reports::stamped_target().empty()) << "the tests run from a stamped tree";
  testkit::ScopedHome home;
  const std::string own = crash_reports::stamped_target();
  const core::Caller refused[] = {
      {"studio", own + "/"}, {"main", "http://127.0.0.1:1/"},       {"main", ""}, {"main\n", own + "/"},
      {"-main", own + "/"},  {"main", own + ".elsewhere.example/"},
  };
  for (const auto& caller : refused) {
    auto got = data_dir_for(caller);
    ASSERT_FALSE(got) << caller.label << " " << caller.page_url;
    EXPECT_EQ(got.error(), GATE_REFUSAL);
  }
  auto ok = data_dir_for({"main", own + "/project/7"});
  ASSERT_TRUE(ok) << ok.error();
  {
    // Both variables have to go, since the data folder can come from either. The caller passes the
    // gate here, so the error must be about the place and not the gate.
    testkit::ScopedEnv no_home("HOME", std::nullopt);
    testkit::ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
    auto none = data_dir_for({"main", own + "/"});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), NO_PLACE);
  }
}

// Each row has one bad field beside a good one, so the error tells which check refused it. Start,
// status and cancel must all give the same sentence, and none may leave a row behind.
TEST(ReadingCommands, IdsAndTokensAreCheckedBeforeAnythingIsRegistered) {
  Fixture f;
  auto setting = f.setting([](const RunInput&) { return RunAnswer{}; });
  struct Row {
    std::string project;
    std::string token;
    std::string error;  // empty: accepted
  };
  // The last token rows but one are 32 characters long, so their length is right and the character
  // check has to refuse them: a "g", a leading dash and a trailing newline.
  const Row rows[] = {
      {std::string(65, 'p'), TOKEN, std::string(INVALID_IDS)},
      {"", TOKEN, std::string(INVALID_IDS)},
      {"caf\xc3\xa9", TOKEN, std::string(INVALID_IDS)},
      {"a b", TOKEN, std::string(INVALID_IDS)},
      {"a\nb", TOKEN, std::string(INVALID_IDS)},
      {"ids-1", std::string(31, 'a'), std::string(NO_SUCH_FILE)},
      {"ids-1", std::string(33, 'a'), std::string(NO_SUCH_FILE)},
      {"ids-1", std::string(31, 'a') + "g", std::string(NO_SUCH_FILE)},
      {"ids-1", "-" + std::string(31, 'a'), std::string(NO_SUCH_FILE)},
      {"ids-1", std::string(31, 'a') + "\n", std::string(NO_SUCH_FILE)},
      {"ids-1", "", std::string(NO_SUCH_FILE)},
  };
  for (const auto& row : rows) {
    auto started = start_in(setting, row.project, row.token, false);
    ASSERT_FALSE(started) << row.project << " " << row.token;
    EXPECT_EQ(started.error(), row.error);
    auto status = status_in(*setting, row.project, row.token);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), row.error);
    auto cancelled = cancel_in(row.project, row.token);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), row.error);
    EXPECT_FALSE(row_of(row.project, row.token));
  }
  EXPECT_EQ(f.runs->load(), 0);
  // A refused token and a missing cache folder register nothing either.
  setting->resolve = [](const std::string&, const std::string&) {
    // This sentence must reach the caller unchanged, whereas the cache folder's "no home" below is
    // replaced by NO_PLACE.
    return core::Result<std::string>(core::err(std::string("local media: this file is no longer registered")));
  };
  auto refused = start_in(setting, "ids-2", TOKEN, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "local media: this file is no longer registered");
  auto no_cache = f.setting([](const RunInput&) { return RunAnswer{}; });
  no_cache->cache_root = [] { return core::Result<fs::path>(core::err(std::string("no home"))); };
  auto homeless = start_in(no_cache, "ids-3", TOKEN, false);
  ASSERT_FALSE(homeless);
  EXPECT_EQ(homeless.error(), NO_PLACE);
  EXPECT_FALSE(row_of("ids-2"));
  EXPECT_FALSE(row_of("ids-3"));
  EXPECT_EQ(f.runs->load(), 0);
}

// The run reports five pieces of progress and a hash, and the test checks how the job rewrites
// them before the page hears them, what settles in the row, and that announcements follow the
// bound pairs in order.
TEST(ReadingJob, DoneRowEventsAndAnnounces) {
  Fixture f;
  // Filled in by the job and read here only once the row has settled and "done" has been heard.
  std::optional<RunInput> seen;
  auto setting = f.setting([&](const RunInput& in) {
    seen = in;
    in.progress(Json{{"phase", "hashing"}});
    in.hash_sink(SHA);
    in.progress(Json{{"phase", "track"}, {"track", "shots"}, {"i", 2u}, {"n", 12u}, {"note", "x"}});
    // The error key must be dropped and the false stage replaced by "editor-reading". The next
    // report has no phase and is heard as "progress"; the plain string after it passes through as
    // it is and shows up as "?".
    in.progress(Json{{"phase", "landed"}, {"track", "shots"}, {"error", "secret path"}, {"stage", "spoofed"}});
    in.progress(Json{{"pct", 50}});
    in.progress(Json("plain"));
    RunAnswer answer;
    answer.outcome = Outcome{false, false, done_document()};
    answer.bound = {{"done-1", "m1"}, {"done-1", "m2"}};
    return answer;
  });
  auto row = start_in(setting, "done-1", TOKEN, true);
  ASSERT_TRUE(row) << row.error();
  // The answer describes the row as it was registered: queued, with n already at 12, and no tracks
  // because there is no hash yet.
  EXPECT_EQ((*row)["state"], "queued");
  EXPECT_EQ((*row)["n"], 12u);
  EXPECT_TRUE((*row)["tracks"].is_null());
  Job job = finished_row("done-1");
  EXPECT_EQ(job.state, "done");
  // The run last reported 2 of 12, so the job itself must bring i level with n when it finishes,
  // and clear the track.
  EXPECT_EQ(job.i, job.n);
  EXPECT_FALSE(job.track);
  EXPECT_EQ(job.source_sha256, SHA);
  ASSERT_TRUE(f.heard->wait_for("done"));
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->force);
  EXPECT_EQ(seen->file, f.dir / "clip.mov");
  EXPECT_EQ(seen->cache_root, f.dir / "cache");
  EXPECT_EQ(f.heard->phases(),
            (std::vector<std::string>{"start", "hashing", "track", "landed", "progress", "?", "done"}));
  // The bound media are announced after the "done" event goes out.
  std::unique_lock lk(f.heard->mutex);
  // A timeout is not checked here; the comparison of the announced list at the end would then
  // fail. The lock is held from here to the end of the test, so phases() and wait_for(), which
  // take the same mutex, must not be called below.
  f.heard->cv.wait_for(lk, std::chrono::minutes(2), [&] { return f.announced->size() >= 2; });
  for (const auto& e : f.heard->events) {
    if (!e.is_object()) continue;
    EXPECT_EQ(e["stage"], "editor-reading") << e;
    EXPECT_EQ(e["token"], TOKEN) << e;
    EXPECT_EQ(e["project_id"], "done-1") << e;
    EXPECT_FALSE(e.contains("note") || e.contains("error")) << e;
  }
  EXPECT_EQ(f.heard->events.back()["tracks"]["shots"], "ok");
  // The document has no entry for this track, so the event fills it in as "missing".
  EXPECT_EQ(f.heard->events.back()["tracks"]["pixelprobe"], "missing");
  EXPECT_EQ(f.heard->events.back()["stored"], false);
  EXPECT_EQ(*f.announced, (std::vector<std::pair<std::string, std::string>>{{"done-1", "m1"}, {"done-1", "m2"}}));
}

// Covers three ways to fail: an error outcome, a standard exception and a thrown int. The first
// keeps its own sentence in the row, while both throws get the fixed one, so "boom" is not shown.
TEST(ReadingJob, FailuresSettleTheRowAndGiveTheLockBack) {
  struct Row {
    std::string project;
    RunReading run;
    std::string error;
  };
  const Row rows[] = {
      {"fail-sentence",
       [](const RunInput&) {
         RunAnswer a;
         a.outcome = core::err(std::string("the file could not be read"));
         return a;
       },
       "the file could not be read"},
      {"fail-throw", [](const RunInput&) -> RunAnswer { throw std::runtime_error("boom"); },
       std::string(STOPPED_UNEXPECTEDLY)},
      {"fail-odd-throw", [](const RunInput&) -> RunAnswer { throw 7; }, std::string(STOPPED_UNEXPECTEDLY)},
  };
  for (const auto& row : rows) {
    // A new fixture for each row, so that wait_for("failed") cannot be met by the event of the row
    // before.
    Fixture f;
    ASSERT_TRUE(start_in(f.setting(row.run), row.project, TOKEN, false));
    Job job = finished_row(row.project);
    EXPECT_EQ(job.state, "failed") << row.project;
    EXPECT_EQ(job.error, row.error) << row.project;
    ASSERT_TRUE(f.heard->wait_for("failed"));
    {
      std::lock_guard lk(f.heard->mutex);
      const Json& last = f.heard->events.back();
      EXPECT_EQ(last["ok"], false);
      EXPECT_FALSE(last.contains("error")) << "the page reads the sentence from the row";
    }
    // The heavy-analysis lock is free again: a transcription may have it.
    auto guard = editor_transcript::single_flight().lock();
    // The lock() call above blocks, so a job that kept the lock would hang the test before this
    // check. The guard goes at the end of each pass, which lets the next row's job have the lock.
    EXPECT_TRUE(guard.holds());
  }
}

TEST(ReadingJob, CancelWhileWaitingForTheLockNeverStarts) {
  Fixture f;
  auto setting = f.setting([](const RunInput&) { return RunAnswer{}; });
  // Must be taken before the start; otherwise the job could get the lock and finish before the
  // cancel.
  auto held = editor_transcript::single_flight().lock();
  auto first = start_in(setting, "wait-1", TOKEN, false);
  ASSERT_TRUE(first);
  // A second quick start joins the queued row.
  auto second = start_in(setting, "wait-1", TOKEN, true);
  ASSERT_TRUE(second);
  // Equal answers, although the second call asks for force: a row that is still queued is joined
  // and not replaced.
  EXPECT_EQ(*first, *second);
  auto stopped = cancel_in("wait-1", std::nullopt);
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["stopped"], 1u);
  EXPECT_EQ(row_of("wait-1")->state, "queued") << "cancel only raises the flag";
  // With the flag already up, the job gets the lock, sees the flag and settles without calling the
  // run. The page hears "cancelled" alone, with no "start" before it.
  held.release();
  EXPECT_EQ(finished_row("wait-1").state, "cancelled");
  ASSERT_TRUE(f.heard->wait_for("cancelled"));
  EXPECT_EQ(f.heard->phases(), std::vector<std::string>{"cancelled"});
  EXPECT_EQ(f.runs->load(), 0);
  // Cancelling a finished reading stops nothing and leaves the row.
  EXPECT_EQ((*cancel_in("wait-1", TOKEN))["stopped"], 0u);
  EXPECT_EQ(row_of("wait-1")->state, "cancelled");
}

// The run parks itself on a condition variable, so the test can look at the row and cancel it at a
// known point in the middle of a reading.
TEST(ReadingJob, CancelMidRunAndHeldRows) {
  Fixture f;
  std::mutex gate;
  std::condition_variable cv;
  bool go = false;
  auto setting = f.setting([&](const RunInput& in) {
    in.progress(Json{{"phase", "track"}, {"track", "audio_energy"}, {"i", 1u}, {"n", 12u}});
    in.progress(Json{{"phase", "held"}});
    // Reported last, so hearing it means the track and held reports have already been dealt with
    // and the row can be inspected.
    in.progress(Json{{"phase", "landed"}});
    std::unique_lock lk(gate);
    cv.wait(lk, [&] { return go; });
    RunAnswer a;
    // Read after the wait, when the cancel has been made: keep_going() is then false, the first
    // field true, and the row ends as cancelled.
    a.outcome = Outcome{!in.keep_going(), false, Json::object()};
    return a;
  });
  ASSERT_TRUE(start_in(setting, "mid-1", TOKEN, false));
  ASSERT_TRUE(f.heard->wait_for("landed"));
  auto row = row_of("mid-1");
  EXPECT_EQ(row->state, "held") << "a landed track leaves a held row held";
  EXPECT_EQ(row->track, "audio_energy");
  EXPECT_EQ(row->i, 1u);
  EXPECT_EQ((*cancel_in("mid-1", TOKEN))["stopped"], 1u);
  {
    // The flag changes under the mutex the run waits with, so the wake-up cannot slip in between
    // its check and its sleep.
    std::lock_guard lk(gate);
    go = true;
  }
  cv.notify_all();
  EXPECT_EQ(finished_row("mid-1").state, "cancelled");
  ASSERT_TRUE(f.heard->wait_for("cancelled"));
  auto phases = f.heard->phases();
  // There must be one closing event, and not a "done" as well.
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "cancelled"), 1);
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "done"), 0);
}

TEST(ReadingJob, AHeldReadingLetsATranscriptionGoFirst) {
  Fixture f;
  std::atomic<bool> transcribed{false};
  std::string state_while_waiting;
  auto setting = f.setting([&](const RunInput& in) {
    in.progress(Json{{"phase", "held"}});
    in.yield_lock();
    // A transcription asks for the lock while the reading waits, and gets it (were the lock
    // kept, this would never return).
    std::thread transcription([&] {
      // The guard is released when this thread's function ends, before join() returns, so
      // regain_lock() below finds the lock free.
      auto guard = editor_transcript::single_flight().lock();
      transcribed = guard.holds();
    });
    transcription.join();
    in.regain_lock();
    // Read after the lock is back: regaining it does not change the row, which stays held until
    // something else moves it.
    state_while_waiting = row_of("held-1")->state;
    EXPECT_TRUE(editor_transcript::single_flight().held());
    RunAnswer a;
    a.outcome = Outcome{false, false, Json::object()};
    return a;
  });
  ASSERT_TRUE(start_in(setting, "held-1", TOKEN, false));
  EXPECT_EQ(finished_row("held-1").state, "done");
  EXPECT_TRUE(transcribed.load());
  EXPECT_EQ(state_while_waiting, "held");
  // Given back exactly once: the lock is free after the job.
  auto guard = editor_transcript::single_flight().lock();
  EXPECT_TRUE(guard.holds());
  EXPECT_EQ(editor_transcript::single_flight().waiting(), 0u);
}

TEST(ReadingRegistry, CancelCountsAndPruning) {
  // Pads the number with zeros to 32 characters: 42 becomes 30 zeros and "42". This gives 600
  // distinct, well-formed tokens.
  auto token = [](int i) {
    std::string t = std::to_string(i);
    return std::string(32 - t.size(), '0') + t;
  };
  {
    // Rows are put in directly, with no job behind them: 200 each of done, failed and cancelled,
    // as i % 3 picks the state.
    auto j = jobs();
    for (int i = 0; i < 600; ++i) {
      Job job;
      job.state = i % 3 == 0 ? "done" : i % 3 == 1 ? "failed" : "cancelled";
      j.rows.insert_or_assign(Key{"prune-1", token(i)}, job);
    }
    const std::pair<const char*, char> running_rows[] = {
        {"queued", 'a'}, {"hashing", 'b'}, {"reading", 'c'}, {"held", 'd'}};
    for (const auto& [state, mark] : running_rows) {
      Job job;
      job.state = state;
      j.rows.insert_or_assign(Key{"prune-2", std::string(32, mark)}, job);
    }
  }
  // Without a token every running row of the project counts; with one only that row.
  EXPECT_EQ((*cancel_in("prune-1", std::nullopt))["stopped"], 0u);
  EXPECT_EQ((*cancel_in("prune-2", std::string(32, 'a')))["stopped"], 1u);
  // Four and not three: the row cancelled just above is still in a running state, because its flag
  // alone does not settle it, so it counts again.
  EXPECT_EQ((*cancel_in("prune-2", std::nullopt))["stopped"], 4u);
  EXPECT_EQ((*cancel_in("prune-3", std::nullopt))["stopped"], 0u);
  Fixture f;
  auto held = editor_transcript::single_flight().lock();  // the new job stays queued
  // Registering this job is what prunes. The 600 finished rows above must go, while rows in any
  // running state stay.
  ASSERT_TRUE(start_in(f.setting([](const RunInput&) { return RunAnswer{}; }), "prune-3", TOKEN, false));
  {
    auto j = jobs();
    for (const auto& [key, job] : j.rows) EXPECT_TRUE(running(job.state)) << key.project_id << " " << job.state;
    // The four prune-2 rows and the new prune-3 row. The registry is shared, so a test that runs
    // earlier and leaves a running row behind would upset this count.
    EXPECT_EQ(j.rows.size(), 5u);
  }
  (void)cancel_in("prune-3", std::nullopt);
  held.release();
  EXPECT_EQ(finished_row("prune-3").state, "cancelled");
}

TEST(ReadingJob, StartAfterDoneKeepsWaitingMedia) {
  Fixture f;
  auto setting = f.setting([](const RunInput&) {
    RunAnswer a;
    a.outcome = Outcome{false, true, done_document()};
    return a;
  });
  ASSERT_TRUE(start_in(setting, "again-1", TOKEN, false));
  ASSERT_EQ(finished_row("again-1").state, "done");
  {
    auto j = jobs();
    // Set by hand to stand for a media that is waiting on this reading; at() needs the row left by
    // the first run to exist still.
    j.rows.at(Key{"again-1", TOKEN}).waiting_media = {"m9"};
  }
  // Keeps the second job queued, so that its fresh row can be examined before it runs.
  auto held = editor_transcript::single_flight().lock();
  auto row = start_in(setting, "again-1", TOKEN, false);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["state"], "queued");
  // The count starts again from 0 although the finished row had reached its end; the waiting media
  // are the part that carries over.
  EXPECT_EQ((*row)["i"], 0u);
  EXPECT_EQ(row_of("again-1")->waiting_media, std::vector<std::string>{"m9"});
  held.release();
  EXPECT_EQ(finished_row("again-1").state, "done");
  // Unlike a queued row, a finished one is not joined: the second start runs the reading again.
  EXPECT_EQ(f.runs->load(), 2);
}

TEST(ReadingStatus, MeasurementsTracksAndUnknownKeys) {
  Fixture f;
  auto setting = f.setting([](const RunInput&) { return RunAnswer{}; });
  const std::vector<std::string> base{"preflight", "envelope", "onsets", "highlights"};
  // Asks about a key that has no row, so the state is "none" and the rest of the answer comes from
  // the setting. The sidecar folder is looked at on each call, which lets the test add and remove
  // files between calls.
  auto names = [&] {
    auto answer = status_in(*setting, "status-none", TOKEN);
    EXPECT_TRUE(answer);
    EXPECT_EQ((*answer)["state"], "none");
    EXPECT_EQ((*answer)["features"], Json::array({"local_reading", "motion_facts", "conform_facts"}));
    return (*answer)["measurements"].get<std::vector<std::string>>();
  };
  EXPECT_EQ(names(), base);
  // Each tool present adds names of its own, none of them already in the list, after the names of
  // the tools before it in this order; with every tool present the list is the base followed by
  // each tool's names in turn. A file under another name adds nothing.
  const std::vector<std::string> tools{"conform_facts.mjs", "shot_boundaries.mjs", "picture_facts.mjs",
                                       "motion_facts.mjs",  "sonoprobe",           "pixelprobe"};
  fs::create_directories(f.dir / "res" / "sidecar");
  std::set<std::string> named(base.begin(), base.end());
  std::vector<std::string> every = base;
  for (const auto& tool : tools) {
    testkit::write_file(f.dir / "res" / "sidecar" / tool, "x");
    const auto got = names();
    // Removed before the checks, so each pass sees a single tool.
    fs::remove(f.dir / "res" / "sidecar" / tool);
    // Fatal also because std::equal below reads as many names from got as base has.
    ASSERT_GT(got.size(), base.size()) << tool << " adds nothing";
    EXPECT_TRUE(std::equal(base.begin(), base.end(), got.begin())) << tool;
    for (std::size_t i = base.size(); i < got.size(); ++i) {
      // The set starts with the base names and keeps growing, so second is false for a name that
      // repeats the base or an earlier tool.
      EXPECT_TRUE(named.insert(got[i]).second) << tool << " adds " << got[i] << ", already named";
      every.push_back(got[i]);
    }
  }
  for (const auto& tool : tools) testkit::write_file(f.dir / "res" / "sidecar" / tool, "x");
  EXPECT_EQ(names(), every);
  for (const auto& tool : tools) fs::remove(f.dir / "res" / "sidecar" / tool);
  // Near misses: an extra suffix, another extension, a capital letter and a missing extension. The
  // file name has to match exactly.
  for (const char* other : {"sonoprobe.old", "conform_facts.js", "Pixelprobe", "motion_facts"}) {
    testkit::write_file(f.dir / "res" / "sidecar" / other, "x");
    EXPECT_EQ(names(), base) << other;
    fs::remove(f.dir / "res" / "sidecar" / other);
  }
  // A dangling link names no tool.
  fs::create_symlink(f.dir / "nowhere", f.dir / "res" / "sidecar" / "sonoprobe");
  EXPECT_EQ(names(), base);
  // A row without its hash yet has no tracks; once hashed, the stored document's states.
  {
    auto j = jobs();
    Job job;
    job.state = "hashing";
    j.rows.insert_or_assign(Key{"status-1", TOKEN}, job);
  }
  auto early = status_in(*setting, "status-1", TOKEN);
  ASSERT_TRUE(early);
  EXPECT_TRUE((*early)["sourceSha256"].is_null());
  EXPECT_TRUE((*early)["tracks"].is_null());
  {
    auto j = jobs();
    // Set directly, in place of a run calling hash_sink. Tracks stay null until a document is
    // stored under this hash.
    j.rows.at(Key{"status-1", TOKEN}).source_sha256 = SHA;
  }
  EXPECT_TRUE((*status_in(*setting, "status-1", TOKEN))["tracks"].is_null()) << "nothing stored yet";
  Json doc = build_reading(SHA, 1, {}, nullptr, done_document()["tracks"], 1, false);
  // Saved under the same data folder the setting names, which is where status finds it by hash.
  ASSERT_TRUE(save_reading(*reading_path(f.dir / "data", SHA), doc));
  auto later = status_in(*setting, "status-1", TOKEN);
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)["tracks"]["transcribe"], "failed");
  EXPECT_EQ((*later)["tracks"]["prosody"], "missing");
  // The state comes from the row and the tracks from the stored document, so a stored document
  // does not move a hashing row on.
  EXPECT_EQ((*later)["state"], "hashing");
  EXPECT_EQ((*later)["sourceSha256"], SHA);
}

}  // namespace
}  // namespace marlow::readings
