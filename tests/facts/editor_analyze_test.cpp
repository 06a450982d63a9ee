// The analyze commands' bodies over a real loopback server, real ffmpeg media, real ffprobe and
// a canned spine: answers, records, the page's events and every way out.
#include "facts/editor_analyze.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "facts/canned_spine.hpp"
#include "facts/facts_state.hpp"
#include "analysis/editor_transcript.hpp"
#include "core/runtime.hpp"
#include "runtime/resources.hpp"
#include "support/loopback_http.hpp"
#include "support/own_process.hpp"
#include "support/testkit.hpp"

namespace marlow::facts {
namespace {

namespace fs = std::filesystem;

// Runs whole analyses through analyze_in and analyze_later against a loopback server that serves a
// small clip made with ffmpeg, a canned spine standing in for the analyzers. The fixture's hooks
// collect the page's events and the launched fills, so each test can compare the answer, the
// record on disk and the event sequence. The single-flight lock and the cancel generation are
// shared by the process: tests hold the lock to keep analyses waiting and call cancel_analyses to
// end them. A test that leaves the lock held would block the next run. The AnalyzeChecks tests
// need no server and check arguments, summaries and the quit flag.
class Analyze : public ::testing::Test {
 public:
  // The failure table calls this again by hand for every row, so it has to be repeatable: the
  // folder may exist, ffmpeg overwrites the clip and every hook is assigned anew. It does not
  // clear events; the caller does that.
  void SetUp() override {
    fs::create_directories(dir / "cache");
    clip = testkit::read_file(make_clip());
    setting.data = dir / "data";
    setting.cache_root = [this]() -> core::Result<fs::path> { return dir / "cache"; };
    setting.ffprobe = runtime::resolve_tool("TRIMHALL_FFPROBE_BIN", "ffprobe");
    // The analysis may run on another thread than the test, so the list is written under the lock
    // that phases() takes to read it.
    setting.emit = [this](const Json& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    };
    setting.spine = canned.spine();
    // Only the flags are kept and no background fill runs, so tracks left to the fills still read
    // as missing when a test looks at them.
    setting.launch = [this](const fs::path&, const FillFlags& f) { launched.push_back(f); };
  }

  // One second of 64x48 picture at 10 frames a second with a 440 Hz tone, so the probe finds both
  // a video and an audio stream. The check is an EXPECT because gtest's ASSERT cannot be used in a
  // function that returns a value.
  fs::path make_clip() {
    const fs::path out = dir / "clip.mp4";
    auto r = testkit::run_ffmpeg({"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1",
                                  "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-shortest", "-pix_fmt",
                                  "yuv420p", out.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return out;
  }

  // Shortens each event to its phase, with the track behind a colon when it has one: phase "track"
  // and track "shots" become "track:shots". It also checks stage and media id on every event, so
  // it suits only runs of m-1.
  std::vector<std::string> phases() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) {
      EXPECT_EQ(e["stage"], "editor-analyze") << e;
      EXPECT_EQ(e["media_id"], "m-1") << e;
      out.push_back(e.value("phase", "?") + (e.contains("track") ? ":" + e["track"].get<std::string>() : ""));
    }
    return out;
  }

  // Project and media are fixed, so all calls of one test aim at the same record path, while the
  // cache key changes with the URL.
  core::Result<Json> analyze(const std::string& url, bool force = false, std::optional<Json> view = std::nullopt) {
    return analyze_in(setting, "p-1", "m-1", "key-" + url, url, force, view);
  }

  testkit::TempDir dir;
  std::string clip;
  CannedSpine canned = everything_answers();
  AnalyzeSetting setting;
  std::mutex mu;
  std::vector<Json> events;
  std::vector<FillFlags> launched;
  // Declared last so that it is destroyed first: its handler reads clip through this, and the
  // members above must still be there while a connection is being served.
  testkit::LoopbackHttp server{[this](const testkit::SeenRequest& req, testkit::HttpConnection& c) {
    if (req.target == "/clip.mp4") return (void)c.respond(200, {{"Content-Length", std::to_string(clip.size())}}, clip);
    if (req.target == "/notes.mp4") return (void)c.respond(200, {{"Content-Length", "11"}}, "plain text\n");
    // A server that goes silent: before its head, or a few bytes into the body.
    if (req.target == "/silent-head.mp4") return c.wait_until_closed();
    // The head promises the whole clip but only 100 bytes follow, so the client keeps expecting
    // the rest and the transfer can end only by a cancel or a time limit.
    if (req.target == "/silent-body.mp4") {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(clip.size()) + "\r\n\r\n");
      c.write(std::string_view(clip).substr(0, 100));
      return c.wait_until_closed();
    }
    // Every other target, such as /missing.mp4 and /gone.mp4, ends here, which makes a fetch of it
    // fail.
    c.respond(404, {{"Content-Length", "0"}}, "");
  }};
};

TEST_F(Analyze, RunWritesRecordAndTranscriptThenAnswersFromTheStoredRecord) {
  auto got = analyze(server.url("/clip.mp4"));
  ASSERT_TRUE(got) << got.error();
  // The keys are compared as a sequence, not as a set. The expected order is not alphabetical, so
  // the answer has to be built in this order.
  std::vector<std::string> keys;
  for (auto it = got->begin(); it != got->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "source_sha256", "duration_ms", "tracks", "stored"}));
  EXPECT_EQ((*got)["state"], "ready");
  EXPECT_EQ((*got)["stored"], false);
  EXPECT_EQ((*got)["source_sha256"].get<std::string>().size(), 64u);
  EXPECT_TRUE((*got)["duration_ms"].is_number_integer());
  EXPECT_EQ((*got)["tracks"].size(), 13u);
  EXPECT_EQ((*got)["tracks"]["transcribe"], "ok");
  EXPECT_EQ((*got)["tracks"]["pixelprobe"], "missing");
  EXPECT_EQ((*got)["tracks"]["descriptions"], "missing") << "deferred to the describer";
  // The descriptions track gets its event in the sequence although its entry in the answer stays
  // missing.
  EXPECT_EQ(phases(), (std::vector<std::string>{"start", "track:transcribe", "track:prosody", "track:audio_energy",
                                                "track:semantics", "track:lexicon", "track:speakers", "track:shots",
                                                "track:descriptions", "done"}));
  EXPECT_EQ(events.back()["tracks"], (*got)["tracks"]);

  const fs::path place = facts_path(setting.data, "p-1", "m-1");
  auto record = read_record(place);
  ASSERT_TRUE(record);
  EXPECT_TRUE(is_current(*record));
  EXPECT_EQ((*record)["source_sha256"], (*got)["source_sha256"]);
  EXPECT_EQ((*record)["has_audio"], true);
  EXPECT_EQ((*record)["has_video"], true);
  EXPECT_TRUE(fs::is_regular_file(editor_transcript::transcript_path(setting.data, "p-1", "m-1")));
  ASSERT_EQ(launched.size(), 1u);
  // The flags go by position. A later test reads positions 5 and 6 as the picture facts and the
  // motion facts.
  EXPECT_EQ(launched[0], (FillFlags{false, false, true, true, true, true, true, true}));
  EXPECT_FALSE(reading_now(place)) << "the mark ends with the answer";

  auto get = analysis_get_in(setting.data, "p-1", "m-1");
  ASSERT_TRUE(get);
  EXPECT_EQ(*get, *record);

  // Again: the current record answers at once, without events, even while the lock is held.
  events.clear();
  const std::size_t calls = canned.calls.size();
  {
    // Two traps show that nothing is run: an answer that needed the lock would never come back
    // while the test holds it, and /gone.mp4 would fail if it were fetched. The block's end
    // releases the lock for the forced run below.
    auto held = editor_transcript::single_flight().lock();
    auto again = analyze(server.url("/gone.mp4"));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["stored"], true);
    EXPECT_EQ((*again)["tracks"], (*got)["tracks"]);
  }
  EXPECT_TRUE(phases().empty());
  EXPECT_EQ(canned.calls.size(), calls);
  // A stored answer still launches the fills, so the count goes from one to two although the spine
  // was not called again.
  EXPECT_EQ(launched.size(), 2u);
  EXPECT_EQ(launched[1], launched[0]) << "the stored record's fills, its lexicon there";

  // force runs again.
  auto forced = analyze(server.url("/clip.mp4"), true);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_EQ((*forced)["stored"], false);
}

// The shots are read in one call with the picture facts and the motion facts (one decode of the
// picture); the page hears of the shots only, and the record holds the shots alone of the three.
TEST_F(Analyze, TheShotsCallAlsoReadsThePictureFactsAndOnlyTheShotsAreHeardOf) {
  canned.results["picture_facts"] = ok(Json{{"black", {{"spans", Json::array()}}}});
  canned.results["motion_facts"] = ok(Json{{"shots", Json::array()}});
  // The spine reports a start for each of the three names, so the test can see which of them the
  // analysis passes on to the page.
  for (const char* name : {"shots", "picture_facts", "motion_facts"})
    canned.events["motion_facts"].push_back(Json{{"stage", "analyzer"}, {"phase", "start"}, {"name", name}});
  auto got = analyze(server.url("/clip.mp4"));
  ASSERT_TRUE(got) << got.error();
  const std::vector<std::string> together{"shots", "picture_facts", "motion_facts"};
  // Each entry of calls is the name list of one spine call, so this matches a single call with
  // exactly these three names in this order. The next line rules out a further call for the shots
  // alone.
  EXPECT_EQ(std::count(canned.calls.begin(), canned.calls.end(), together), 1) << testing::PrintToString(canned.calls);
  EXPECT_EQ(std::count(canned.calls.begin(), canned.calls.end(), std::vector<std::string>{"shots"}), 0);
  // Only events with a "name" come from the analyzers here; the analysis's own events carry a
  // "track" or neither, so they are left out.
  std::vector<std::string> heard;
  {
    std::lock_guard lock(mu);
    for (const auto& e : events)
      if (e.contains("name")) heard.push_back(e["name"]);
  }
  EXPECT_EQ(heard, std::vector<std::string>{"shots"});
  EXPECT_EQ((*got)["tracks"]["shots"], "ok");
  EXPECT_EQ((*got)["tracks"]["picture_facts"], "missing") << "filled in the background, from what the call kept";
  EXPECT_EQ((*got)["tracks"]["motion_facts"], "missing");
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_TRUE(launched[0][5] && launched[0][6]) << "the fills of both still launched";
}

TEST_F(Analyze, EveryFailureAfterStartClosesTheProgress) {
  // A row without a note_start asks for more, not less: its note must equal the whole error. Where
  // the source is unavailable, the error goes on after the colon while the note stops before it.
  struct Row {
    std::string name;
    std::function<void(Analyze&)> setup;
    std::string url;
    std::string error_start;
    std::string note_start;
  };
  // The rows share one data folder. The folder made at the record path stays there for the row
  // after it, so a row that must get as far as writing a record belongs before that one.
  const Row rows[] = {
      {"no such source", [](Analyze&) {}, "/missing.mp4", "source unavailable: ", "source unavailable"},
      {"no cache root",
       [](Analyze& t) {
         t.setting.cache_root = []() -> core::Result<fs::path> { return core::err(std::string("no home")); };
       },
       "/clip.mp4", "no home", "no home"},
      {"no ffprobe", [](Analyze& t) { t.setting.ffprobe = (t.dir / "no-ffprobe").string(); }, "/clip.mp4",
       "The media reader is missing", ""},
      {"the record path a folder", [](Analyze& t) { fs::create_directories(facts_path(t.setting.data, "p-1", "m-1")); },
       "/clip.mp4", "", ""},
      {"file: url", [](Analyze&) {}, "file:///etc/passwd", "source unavailable: ", "source unavailable"},
  };
  for (const auto& row : rows) {
    Analyze& t = *this;
    events.clear();
    // A fresh setting and a new SetUp undo what the previous row broke, such as its cache root or
    // its ffprobe path, so each row fails for its own reason alone.
    setting = AnalyzeSetting{};
    SetUp();
    row.setup(t);
    // A url that begins with a slash is a path on the loopback server; anything else, here the
    // file: URL, is handed over as it stands.
    const std::string url = row.url.rfind("/", 0) == 0 ? server.url(row.url) : row.url;
    auto got = analyze(url);
    ASSERT_FALSE(got) << row.name;
    EXPECT_EQ(got.error().rfind(row.error_start, 0), 0u) << row.name << ": " << got.error();
    auto seen = phases();
    // Only the two ends are checked, because a run that fails late, as when the record cannot be
    // written, has track events in between.
    ASSERT_GE(seen.size(), 2u) << row.name;
    EXPECT_EQ(seen.front(), "start") << row.name;
    EXPECT_EQ(seen.back(), "failed") << row.name;
    const std::string note = events.back()["note"];
    EXPECT_FALSE(note.empty()) << row.name;
    EXPECT_EQ(note.rfind(row.note_start, 0), 0u) << row.name << ": " << note;
    EXPECT_FALSE(reading_now(facts_path(setting.data, "p-1", "m-1"))) << row.name;
    if (row.note_start.empty()) {
      EXPECT_EQ(note, got.error()) << row.name << ": the note is the sentence";
    }
  }
}

// Opening a FIFO to read would block until a writer came, and writing through a link would change
// the file it points to. Both have to be treated as no record and then be replaced by a regular
// file.
TEST_F(Analyze, WhatStandsAtTheRecordPathIsReplacedNeverFollowed) {
  const fs::path place = facts_path(setting.data, "p-1", "m-1");
  fs::create_directories(place.parent_path());
  testkit::write_file(dir / "outside.json", "keep me");
  for (const char* kind : {"fifo", "link"}) {
    // On the second pass this removes the record the first pass wrote, which would otherwise be
    // answered as stored without touching the path.
    fs::remove(place);
    if (std::string(kind) == "fifo") {
      ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0);
    } else {
      fs::create_symlink(dir / "outside.json", place);
    }
    auto got = analyze(server.url("/clip.mp4"));
    ASSERT_TRUE(got) << kind << ": " << got.error();
    EXPECT_EQ((*got)["stored"], false) << kind;
    // symlink_status looks at the entry itself. With plain status, a link left in place would
    // pass, as its target is a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(place))) << kind;
    EXPECT_TRUE(read_record(place)) << kind;
    EXPECT_EQ(testkit::read_file(dir / "outside.json"), "keep me") << kind;
  }
}

// An unreadable file is a result and not an error: the answer succeeds, a record with the reason
// is written, the spine is never called, and the events go straight from start to done.
TEST_F(Analyze, ATextFileNamedMp4IsRecordedAsUnreadable) {
  auto got = analyze(server.url("/notes.mp4"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["tracks"]["transcribe"], "skipped");
  EXPECT_EQ((*got)["tracks"]["conform_facts"], "skipped");
  auto record = read_record(facts_path(setting.data, "p-1", "m-1"));
  ASSERT_TRUE(record);
  const std::string reason = (*record)["tracks"]["shots"]["reason"];
  EXPECT_EQ(reason.rfind("the file could not be read: ", 0), 0u) << reason;
  EXPECT_TRUE(canned.calls.empty());
  EXPECT_EQ(phases(), (std::vector<std::string>{"start", "done"}));
}

TEST_F(Analyze, CancelWhileWaitingAndInsideTheRun) {
  {
    auto held = editor_transcript::single_flight().lock();
    auto waiting = std::async(std::launch::async, [&] { return analyze(server.url("/clip.mp4")); });
    // Gives the other thread time to take its place behind the lock. A cancel ends only analyses
    // that had begun before it, so one that started later would run to the end.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel_analyses();
    // Assigning an empty holder releases the lock, so the waiting analysis gets its turn and finds
    // that it was cancelled.
    held = {};
    auto got = waiting.get();
    ASSERT_TRUE(got) << got.error();
    // The exact text pins that a cancelled answer has the same five keys as a ready one, with
    // nulls and an empty track list in place of values.
    EXPECT_EQ(core::dump_compact(*got),
              R"({"state":"cancelled","source_sha256":null,"duration_ms":null,"tracks":{},"stored":false})");
    EXPECT_TRUE(phases().empty()) << "no event before the run started";
  }
  // The last entry of calls is the one in progress, so the cancel lands in the middle of the run,
  // at the prosody call, with the start event already sent.
  canned.during = [&] {
    if (canned.calls.back() == std::vector<std::string>{"prosody"}) cancel_analyses();
  };
  auto got = analyze(server.url("/clip.mp4"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["state"], "cancelled");
  EXPECT_EQ(phases().back(), "cancelled");
  EXPECT_FALSE(read_record(facts_path(setting.data, "p-1", "m-1"))) << "nothing written";
  EXPECT_FALSE(reading_now(facts_path(setting.data, "p-1", "m-1")));
}

TEST_F(Analyze, TwoAnalysesOfOneMediaRunOnce) {
  auto a = std::async(std::launch::async, [&] { return analyze(server.url("/clip.mp4")); });
  auto b = std::async(std::launch::async, [&] { return analyze(server.url("/clip.mp4")); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra && rb);
  // Either thread may get the lock first, so the test asks only that the two differ. The one that
  // waited has to look for a record again once it holds the lock, or both would run.
  EXPECT_NE((*ra)["stored"], (*rb)["stored"]) << "the second finds the first one's record";
  const auto seen = phases();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "start"), 1);
}

// Files the fetch left in the cache's download folder.
std::size_t fetch_leftovers(const fs::path& cache) {
  std::size_t n = 0;
  std::error_code ec;
  // With an error code the iterator does not throw: a download folder that was never made counts
  // as zero leftovers.
  for (auto it = fs::directory_iterator(cache / "tmp", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

bool seen_target(const testkit::LoopbackHttp& server, const std::string& target) {
  for (const auto& r : server.seen())
    if (r.target == target) return true;
  return false;
}

TEST_F(Analyze, ACancelEndsAFetchFromASilentServer) {
  for (const char* target : {"/silent-head.mp4", "/silent-body.mp4"}) {
    events.clear();
    auto waiting = std::async(std::launch::async, [&] { return analyze(server.url(target)); });
    // The cancel must meet a fetch under way, so the test first polls until the server has seen
    // the request, for a minute at most.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!seen_target(server, target) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(seen_target(server, target)) << target;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the transfer's wait
    cancel_analyses();
    auto got = waiting.get();
    ASSERT_TRUE(got) << target << ": " << got.error();
    // A cancel is a successful answer with its own state, whereas a transfer that runs into its
    // time limit is an error, as the next test shows.
    EXPECT_EQ((*got)["state"], "cancelled") << target << ": not the stall limit's failure";
    EXPECT_EQ(phases(), (std::vector<std::string>{"start", "cancelled"})) << target;
    EXPECT_EQ(fetch_leftovers(dir / "cache"), 0u) << target << ": the part fetched is gone";
    EXPECT_FALSE(editor_transcript::single_flight().held()) << target;
  }
}

TEST_F(Analyze, ASilentServerIsASourceUnavailableOnceTheStallLimitPasses) {
  // Both limits are cut to a second so that the silent head and the silent body each fail quickly.
  setting.fetch.head_wait = std::chrono::seconds(1);
  setting.fetch.stall_limit = std::chrono::seconds(1);
  for (const char* target : {"/silent-head.mp4", "/silent-body.mp4"}) {
    events.clear();
    auto got = analyze(server.url(target));
    ASSERT_FALSE(got) << target;
    EXPECT_EQ(got.error().rfind("source unavailable: ", 0), 0u) << target << ": " << got.error();
    EXPECT_EQ(phases(), (std::vector<std::string>{"start", "failed"})) << target;
    EXPECT_EQ(events.back()["note"], "source unavailable") << target;
    EXPECT_EQ(fetch_leftovers(dir / "cache"), 0u) << target;
  }
  // The lock passed on: the next analysis runs.
  events.clear();
  auto next = analyze(server.url("/clip.mp4"));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(phases().back(), "done");
}

TEST_F(Analyze, WaitingAnalysesHoldNoThreadAndRunInTheOrderTheyCame) {
  // Twice the larger of 8 and double the core count: 2 cores give 16 analyses, 8 cores give 32.
  // The inner max covers hardware_concurrency returning 0 when the count is unknown.
  const std::size_t many = 2 * std::max(8u, 2 * std::max(1u, std::thread::hardware_concurrency()));
  std::mutex order_mu;
  std::vector<std::string> order;
  // Replaces the fixture's hook, since each analysis here has its own media id, and keeps only the
  // starts in the order they come.
  setting.emit = [&](const Json& e) {
    if (e.value("phase", "") != "start") return;
    std::lock_guard lock(order_mu);
    order.push_back(e["media_id"]);
  };
  // Only the first two run; the others find themselves cancelled when their turn comes.
  canned.during = [&] {
    std::lock_guard lock(order_mu);
    if (order.size() == 2) cancel_analyses();
  };
  std::vector<std::future<core::Result<Json>>> answers;
  {
    auto held = editor_transcript::single_flight().lock();
    for (std::size_t i = 0; i < many; ++i) {
      // The promise is shared with the callback because the answer comes long after this pass of
      // the loop has ended.
      auto answered = std::make_shared<std::promise<core::Result<Json>>>();
      answers.push_back(answered->get_future());
      analyze_later(setting, "p-1", "m-" + std::to_string(i), "key-" + std::to_string(i), server.url("/clip.mp4"),
                    false, std::nullopt)
          .then([answered](core::Result<Json> r) { answered->set_value(std::move(r)); });
      // Each one queued before the next is asked for, so the queue's order is the asking order.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (editor_transcript::single_flight().waiting() < i + 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ASSERT_EQ(editor_transcript::single_flight().waiting(), i + 1);
    }
    // More analyses wait than the blocking pool has threads, and the pool still takes work.
    auto free = core::runtime().run_blocking([] { return true; });
    ASSERT_EQ(free.wait_for(std::chrono::minutes(1)), std::future_status::ready) << "a waiting analysis holds a thread";
    for (auto& a : answers) EXPECT_EQ(a.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  std::size_t cancelled = 0;
  for (auto& a : answers) {
    auto got = a.get();
    ASSERT_TRUE(got) << got.error();
    cancelled += (*got)["state"] == "cancelled";
  }
  EXPECT_EQ(order, (std::vector<std::string>{"m-0", "m-1"}));
  // The cancel comes while m-1 runs, so m-0 alone finishes: of 16 analyses, 15 are cancelled. The
  // 14 that never got a turn sent no start either, which is why order holds two names.
  EXPECT_EQ(cancelled, many - 1);
}

TEST(AnalyzeChecks, ViewIdsAndTheStoredRecord) {
  struct Row {
    std::string name;
    Json view;
    std::optional<std::pair<std::int64_t, std::int64_t>> got;
  };
  const Json inf = Json(std::numeric_limits<double>::infinity());
  // Halves round up, so [1.5, 2.5] gives 2 and 3, where rounding to even would give 2 twice. The
  // range is checked before rounding: 86400000.4 would round to the limit, yet it is refused.
  const Row rows[] = {
      {"[0, 0]", Json::array({0, 0}), std::pair<std::int64_t, std::int64_t>{0, 0}},
      {"[1.5, 2.5]", Json::array({1.5, 2.5}), std::pair<std::int64_t, std::int64_t>{2, 3}},
      {"[-0, 86400000]", Json::array({-0.0, 86400000}), std::pair<std::int64_t, std::int64_t>{0, 86400000}},
      {"[5, 4]", Json::array({5, 4}), std::nullopt},
      {"[-1, 3]", Json::array({-1, 3}), std::nullopt},
      {"one number", Json::array({1}), std::nullopt},
      {"three numbers", Json::array({1, 2, 3}), std::nullopt},
      {"past a day", Json::array({0, 86400000.4}), std::nullopt},
      {"infinity", Json::array({0, inf}), std::nullopt},
      {"NaN", Json::array({std::nan(""), 1}), std::nullopt},
      {"1e400 as the reader gives it", *core::parse_json("[0,1e300]"), std::nullopt},
      {"a string", Json::array({"0", 1}), std::nullopt},
      {"an object", Json{{"from", 0}}, std::nullopt},
      {"2^64", *core::parse_json("[0,18446744073709551615]"), std::nullopt},
  };
  for (const auto& row : rows) {
    auto got = check_view(row.view);
    if (!row.got) {
      ASSERT_FALSE(got) << row.name;
      EXPECT_EQ(got.error(), "viewMs: [fromMs, toMs], 0 to 86400000, in order") << row.name;
    } else {
      ASSERT_TRUE(got) << row.name;
      EXPECT_EQ(*got, *row.got) << row.name;
    }
  }

  testkit::TempDir dir;
  // Only the data folder is set, with no cache root or spine, so the ids and the view have to be
  // refused before any of those is used.
  AnalyzeSetting s;
  s.data = dir.path();
  // The limit is 64 characters: 65 are refused here, while 64 dashes are accepted below. The list
  // is tried as project id in analyze_in and as media id in analysis_get_in.
  for (const std::string& id : {std::string(65, 'a'), std::string("a\nb"), std::string("-rf\n"), std::string(),
                                std::string("a/../b"), std::string(1 << 20, 'k')}) {
    auto got = analyze_in(s, id, "m", "k", "u", false, std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), INVALID_IDS);
    EXPECT_EQ(analysis_get_in(dir.path(), "p", id).error(), INVALID_IDS);
  }
  // This is a JSON string that merely looks like two numbers, and it is refused like any other
  // value that is not an array.
  auto bad_view = analyze_in(s, "p", "m", "k", "u", false, Json("0,1"));
  ASSERT_FALSE(bad_view);
  EXPECT_EQ(bad_view.error().rfind("viewMs", 0), 0u);

  // A leading dash is a legal id: it only ever reaches a path as its hash.
  EXPECT_EQ(*analysis_get_in(dir.path(), "-rf", std::string(64, '-')), nullptr);
  EXPECT_EQ(facts_path(dir.path(), "-rf", "m").parent_path().parent_path().filename().string().front() == '-', false);
  EXPECT_EQ(*analysis_get_in(dir.path(), "p", "never"), nullptr);
  const fs::path place = facts_path(dir.path(), "p", "fifo");
  fs::create_directories(place.parent_path());
  ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0);
  EXPECT_EQ(*analysis_get_in(dir.path(), "p", "fifo"), nullptr) << "a FIFO reads as no record, at once";
  // A record that is not current reads as null, the same answer as for media never analysed, and
  // not as an error.
  testkit::write_file(facts_path(dir.path(), "p", "old"), R"({"schema":2,"kind":"media_facts"})");
  EXPECT_EQ(*analysis_get_in(dir.path(), "p", "old"), nullptr);
}

TEST(AnalyzeChecks, SummaryOfAnyRecord) {
  const Json odd{
      {"source_sha256", 5},
      {"duration_ms", 18446744073709551615ull},
      {"tracks", {{"shots", {{"status", "ok"}}}, {"prosody", {{"status", 3}}}, {"odd", {{"status", "ok"}}}}}};
  // Values of the wrong type become null or missing instead of failing: the duration is an integer
  // but too large for a signed 64-bit one. Unknown track names are dropped, and known ones without
  // an entry are filled in to make 13.
  const Json got = summary(odd, true);
  EXPECT_EQ(got["source_sha256"], nullptr);
  EXPECT_EQ(got["duration_ms"], nullptr);
  EXPECT_EQ(got["tracks"].size(), 13u);
  EXPECT_EQ(got["tracks"]["shots"], "ok");
  EXPECT_EQ(got["tracks"]["prosody"], "missing");
  EXPECT_FALSE(got["tracks"].contains("odd"));
  EXPECT_EQ(got["tracks"].begin().key(), "audio_energy") << "names in order";
  // Only the type and the size are checked, not the sign, so a negative duration passes through.
  EXPECT_EQ(summary(Json{{"duration_ms", -5}}, false)["duration_ms"], -5);
}

TEST(AnalyzeChecks, QuittingEndsEveryCurrentTest) {
  if (testkit::ran_in_own_process()) return;  // the quit flag stays raised for the process
  auto current = still_current(generation_now());
  EXPECT_TRUE(current());
  mark_quitting();
  EXPECT_FALSE(current());
  // A cancel ends only the snapshots taken before it, but after a quit even a new snapshot is not
  // current, so no work can start again.
  EXPECT_FALSE(still_current(generation_now())());
}

}  // namespace
}  // namespace marlow::facts
