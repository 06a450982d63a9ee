// Description runs over a real clip made by ffmpeg (red, red, blue: two seconds each), with the
// fake llama-server started by the manager as the model, and ffmpeg itself grabbing the frames.
#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "analysis/perception_spine.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "analysis/frame_describer.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using core::Json;

namespace {

// Runs the describer over a generated six-second clip and checks four things it leaves behind: the
// returned document, the progress events, the closing log line and the frames kept in the cache.
// The fixture gives each test a home, cache and manager of its own, while the clip is made once,
// before the first test. eyes() writes a scenario into the model file, which tells the fake server
// how to reply; run() starts a describer with it and frame_at() reads back what was stored. The
// cache lasts for a whole test, so a second run there builds on the first.
const std::string SHA(64, 'b');
// Two boundaries make three shots in a 6000 ms clip: sh0 from 0, sh1 from 2000 and sh2 from 4000.
// Their middles, 1000, 3000 and 5000, are the times at which the tests look up frames.
const std::string SHOTS = R"({"boundaries":[{"id":"sh1","t_ms":2000},{"id":"sh2","t_ms":4000}]})";
const std::string ANSWER =
    R"({"summary":"A plain coloured wall.","people_count":0,"action":"","setting":"studio","visible_text":[]})";

// Made once for the tests of this file (see EyesRun::SetUpTestSuite), in a folder of the suite's
// own: each test's temporary folder goes with the test.
std::unique_ptr<testkit::TempDir> CLIP_DIR;
fs::path CLIP;

void make_clip() {
  CLIP_DIR = std::make_unique<testkit::TempDir>();
  CLIP = CLIP_DIR->path() / "rrb.mp4";
  // Four seconds of red cover sh0 and sh1, and two of blue cover sh2, so just one pair of
  // neighbouring shots looks alike.
  auto r = testkit::run_ffmpeg({"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=320x180:d=4:r=10", "-f",
                                "lavfi", "-i", "color=c=blue:s=320x180:d=2:r=10", "-filter_complex",
                                "[0:v][1:v]concat=n=2:v=1:a=0", "-pix_fmt", "yuv420p", CLIP.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// Used as a default argument below, which is evaluated at each call and so after the suite's setup
// has filled CLIP.
const fs::path& clip() { return CLIP; }

class EyesRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { make_clip(); }
  static void TearDownTestSuite() { CLIP_DIR.reset(); }
  void SetUp() override {
    log_file = home.home() / "eyes.log";
    // A log of its own for each test keeps last_eyes_line from finding a line left by another.
    core::open_log_file(log_file);
    root = home.home() / "cache";
    scratch = home.home() / "scratch";
    fs::create_directories(scratch);
    fs::create_directories(home.home() / "data");
    local_planner::Limits l;
    l.load_cap = 30s;
    l.probe_period = 20ms;
    manager = std::make_unique<local_planner::Manager>(l);
  }
  void TearDown() override { manager.reset(); }

  // Each call writes a new numbered model file, so tests that use several scenarios never
  // overwrite one that is in use. The Eyes only borrows the manager, which the fixture owns, and
  // must not outlive it.
  frame_describer::Eyes eyes(Json scenario) {
    const fs::path model = home.home() / fmt::format("model{}.json", ++n);
    testkit::write_file(model, scenario.dump());
    frame_describer::Eyes e;
    e.launch = local_planner::Launch{FAKE_LLAMA_SERVER, model, home.home() / "mmproj.gguf",
                                     local_planner::run_root(home.home() / "data")};
    e.manager = manager.get();
    // Has to match the clip, since the last shot has no boundary to end it.
    e.duration_ms = 6000;
    e.describe_limit = 20s;
    return e;
  }
  core::Result<std::string> run(
      const frame_describer::Eyes& e, const fs::path& source = clip(),
      std::function<bool()> keep_going = [] { return true; }) {
    // Cleared first, so front() and back() always belong to the latest run.
    events.clear();
    return frame_describer::run(
        e, source, SHA, root, SHOTS, scratch, [this](const Json& ev) { events.push_back(ev); }, keep_going);
  }
  // Flushes before reading, as the newest lines may still be buffered. If the last line has no
  // newline yet, find gives npos and substr simply takes the rest of the text.
  std::string last_eyes_line() {
    core::flush_log();
    const std::string log = testkit::read_file(log_file);
    const auto at = log.rfind("[eyes] ");
    if (at == std::string::npos) return {};
    return log.substr(at, log.find('\n', at) - at);
  }
  // Frames are found by source hash and time, not by the clip's path. The key is dereferenced
  // unchecked, which holds for the fixed 64-digit SHA and the times used here.
  std::optional<frame_describer::Frame> frame_at(std::int64_t t) {
    return frame_describer::read_frame(root, *frame_describer::frame_key(SHA, t));
  }

  // Declared first and therefore destroyed last, after the manager that works with files inside
  // it.
  testkit::ScopedHome home;
  fs::path log_file, root, scratch;
  std::unique_ptr<local_planner::Manager> manager;
  std::vector<Json> events;
  int n = 0;
};

TEST_F(EyesRun, DescribesThinsAndAsksNothingTheSecondTime) {
  auto e = eyes(Json{{"chat", Json{{"content", ANSWER}}}});
  auto first = run(e);
  ASSERT_TRUE(first) << first.error();
  const Json doc = Json::parse(*first);
  // Three shots less one: sh1 is as red as sh0, so it is listed as thinned and gets no record.
  EXPECT_EQ(doc["count"], 2);
  EXPECT_EQ(doc["complete"], true);
  EXPECT_EQ(doc["thinned"], Json::array({Json{{"like", "sh0"}, {"shot", "sh1"}}}));
  // With sh1 left out, the second record is sh2, and its frame comes from the middle, (4000 +
  // 6000) / 2 = 5000.
  EXPECT_EQ(doc["records"][1]["evidence"], Json::array({"sh2", "f5000"}));
  EXPECT_EQ(doc["records"][0]["value"]["summary"], "A plain coloured wall.");
  // The comparison stops at "ms=", because the time taken differs from run to run.
  EXPECT_EQ(last_eyes_line().rfind("[eyes] done shots=3 asked=2 cached=0 thinned=1 failed=0 ms=", 0), 0u)
      << last_eyes_line();
  EXPECT_EQ(events.front()["phase"], "start");
  EXPECT_EQ(events.back(), (Json{{"described", 2}, {"n", 3}, {"phase", "done"}, {"stage", "descriptions"}}));
  // Each frame's thumbnail is kept; the thinned one without a description.
  ASSERT_TRUE(frame_at(3000));
  EXPECT_TRUE(frame_at(3000)->thumb);
  EXPECT_FALSE(frame_at(3000)->desc);
  const std::string red = *frame_at(1000)->thumb;
  // The first three bytes are the first pixel's red, green and blue. The cast matters where char
  // is signed, since 254 would read as -2; the tolerance of 4 leaves room for colour conversion
  // and JPEG rounding.
  EXPECT_NEAR(static_cast<unsigned char>(red[0]), 254, 4);
  EXPECT_NEAR(static_cast<unsigned char>(red[1]), 0, 4);
  const std::string blue = *frame_at(5000)->thumb;
  EXPECT_NEAR(static_cast<unsigned char>(blue[2]), 254, 4);

  auto second = run(e);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);
  // Both descriptions come from the cache and the likeness is found again, so the model is asked
  // nothing and the document is identical.
  EXPECT_EQ(last_eyes_line().rfind("[eyes] done shots=3 asked=0 cached=2 thinned=1 failed=0 ms=", 0), 0u)
      << last_eyes_line();
  EXPECT_FALSE(fs::exists(scratch / "frame.jpg"));
}

TEST_F(EyesRun, TheViewFirstPublishedOncePerWindow) {
  auto e = eyes(Json{{"chat", Json{{"content", ANSWER}}}});
  int calls = 0;
  // The first two calls put only sh2 in view and later ones only sh0, so the view changes once
  // during the run.
  e.view = [&]() -> std::optional<std::pair<std::int64_t, std::int64_t>> {
    ++calls;
    if (calls <= 2) return std::pair<std::int64_t, std::int64_t>{4000, 6000};
    return std::pair<std::int64_t, std::int64_t>{0, 1000};
  };
  std::vector<Json> published;
  e.publish = [&](const std::string& text) { published.push_back(Json::parse(text)); };
  auto got = run(e);
  ASSERT_TRUE(got) << got.error();
  // One publication for each of the two windows, each holding all that is described so far: first
  // sh2 alone, then two records.
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0]["count"], 1);
  EXPECT_EQ(published[0]["records"][0]["evidence"][0], "sh2") << "the shot in view was asked first";
  EXPECT_EQ(published[0]["complete"], false);
  EXPECT_EQ(published[1]["count"], 2);
}

TEST_F(EyesRun, AServerThatKeepsFailingStopsTheRunWithOnlyThumbnails) {
  auto e = eyes(Json{{"chat", Json{{"status", 503}, {"body", "{}"}}}});
  auto got = run(e);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "descriptions: the model is unavailable");
  EXPECT_EQ(events.back()["phase"], "stopped");
  auto frame = frame_at(1000);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->thumb);
  // A 503 is the server's failure and not the frame's, so it is not counted against the frame. The
  // thumbnail is already stored because the frame is grabbed before the model is asked.
  EXPECT_EQ(frame->fails, 0u);
  // The run gave up before it ever reached sh2.
  EXPECT_FALSE(frame_at(5000));
}

TEST_F(EyesRun, TimeoutsFailFramesButNeverStopTheRun) {
  auto e = eyes(Json{{"chat", Json{{"stall", true}}}});
  // The server never answers in this scenario, so each request lasts exactly as long as this limit
  // allows; a short one keeps four passes quick.
  e.describe_limit = 300ms;
  // Nothing is thinned: an earlier shot that failed is no likeness.
  for (int pass = 1; pass <= 2; ++pass) {
    auto got = run(e);
    ASSERT_TRUE(got) << pass << ": " << got.error();
    const Json doc = Json::parse(*got);
    EXPECT_EQ(doc["failed"], Json::array({"sh0", "sh1", "sh2"})) << pass;
    EXPECT_EQ(doc["complete"], false) << pass;
    EXPECT_EQ(events.back()["phase"], "partial") << pass;
    // The count is kept in the cache and carries over between runs: 1 after the first pass, 2
    // after the second.
    EXPECT_EQ(frame_at(1000)->fails, static_cast<std::uint64_t>(pass));
  }
  // The third failure gives every frame up, and a run that described nothing says so.
  for (int pass = 3; pass <= 4; ++pass) {
    auto got = run(e);
    ASSERT_FALSE(got) << pass;
    EXPECT_EQ(got.error(), "descriptions: no shot could be described") << pass;
    EXPECT_EQ(events.back()["phase"], "failed") << pass;
    EXPECT_EQ(frame_at(1000)->fails, 3u) << pass << ": a given-up frame is not asked again";
  }
}

TEST_F(EyesRun, WarmingWaitsForTheServer) {
  // The server reports healthy only after 800 ms. The run must wait for it and not take the delay
  // for an unavailable model.
  auto e = eyes(Json{{"healthy_after_ms", 800}, {"chat", Json{{"content", ANSWER}}}});
  auto got = run(e);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(Json::parse(*got)["count"], 2);
}

TEST_F(EyesRun, HoldsAndCancellation) {
  {
    auto e = eyes(Json{{"chat", Json{{"content", ANSWER}}}});
    e.hold = [] { return std::optional<frame_describer::Hold>(frame_describer::Hold::Thermal); };
    auto got = run(e);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "descriptions paused");
    // At least the start, the pause with its reason and the closing event; checked first because
    // events[1] is read next.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[1], (Json{{"note", "thermal"}, {"phase", "paused"}, {"stage", "descriptions"}}));
    EXPECT_EQ(events.back()["phase"], "paused");
    EXPECT_FALSE(frame_at(1000)) << "nothing grabbed under a hold";
  }
  {
    auto e = eyes(Json{{"chat", Json{{"content", ANSWER}}}});
    auto got = run(e, clip(), [] { return false; });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "descriptions cancelled");
    EXPECT_EQ(events.back()["phase"], "cancelled");
  }
  {
    // An export while the model works: the run pauses with the export's id.
    auto e = eyes(Json{{"chat", Json{{"stall", true}}}});
    // Atomic because the other thread sets it while the run keeps asking hold.
    std::atomic<bool> exporting{false};
    e.hold = [&]() -> std::optional<frame_describer::Hold> {
      if (exporting) return frame_describer::Hold::Export;
      return std::nullopt;
    };
    std::thread later([&] {
      // Leaves time for a request to be under way; the stalled model would otherwise hold it until
      // the 20 s limit.
      std::this_thread::sleep_for(1500ms);
      // Set before the eviction, so that when the request breaks off, hold already answers Export
      // and the run pauses instead of blaming the server.
      exporting = true;
      manager->evict_for_export();
    });
    auto got = run(e);
    // Joined before the first ASSERT, which may return early; destroying a thread that is still
    // joinable would end the whole program.
    later.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "descriptions paused");
    EXPECT_EQ(events.back()["phase"], "paused");
    bool export_note = false;
    // Not every event has a note, so value() supplies an empty one where it is absent.
    for (const Json& ev : events) export_note |= ev.value("note", "") == "export";
    EXPECT_TRUE(export_note);
    manager->release_after_export();
  }
}

TEST_F(EyesRun, SourcesThatAreGoneOrOddlyNamed) {
  auto e = eyes(Json{{"chat", Json{{"content", ANSWER}}}});
  const fs::path gone = home.home() / "gone.mp4";
  auto missing = run(e, gone);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "descriptions: the source went away");
  EXPECT_EQ(events.back()["phase"], "stopped");

  // Names ffmpeg could take for something else: an option, a path broken by a newline, and its
  // concat protocol. Each must still be opened as a plain file.
  for (const char* name : {"-x", "a\nb.mp4", "concat:x|y.mp4"}) {
    const fs::path odd = home.home() / name;
    fs::copy_file(clip(), odd, fs::copy_options::overwrite_existing);
    auto jpeg = frame_describer::grab(odd, 1000, scratch / "frame.jpg", [] { return true; });
    ASSERT_TRUE(jpeg) << name;
    EXPECT_TRUE(frame_describer::thumbnail_of(*jpeg)) << name;
    EXPECT_FALSE(fs::exists(scratch / "frame.jpg")) << name;
  }
}

TEST_F(EyesRun, FfmpegAsItIsCalledOrMissing) {
  // A stand-in that writes its arguments down and fails.
  const fs::path shim = home.home() / "ffmpeg-shim";
  const fs::path args = home.home() / "args.txt";
  // Puts each argument on a line of its own, so the checks below can match whole arguments by the
  // newlines around them. The exit code 1 makes grab return nothing.
  testkit::write_file(
      shim, fmt::format("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '{}'\nexit 1\n", args.string()));
  fs::permissions(shim, fs::perms::owner_all);
  {
    testkit::ScopedEnv bin("TRIMHALL_FFMPEG_BIN", shim.string());
    EXPECT_FALSE(frame_describer::grab(home.home() / "-x", 1500, scratch / "frame.jpg", [] { return true; }));
  }
  const std::string written = testkit::read_file(args);
  EXPECT_NE(written.find("\n-ss\n1.500\n"), std::string::npos) << written;
  // The file: prefix keeps ffmpeg from reading the start of a path as an option or a protocol.
  EXPECT_NE(written.find("\n-i\nfile:" + (home.home() / "-x").string() + "\n"), std::string::npos) << written;

  // Milliseconds become seconds with exactly three decimals, padded with zeros: 7 gives 0.007, not
  // 0.7.
  const std::vector<std::pair<std::int64_t, const char*>> times = {
      {0, "0.000"}, {1500, "1.500"}, {12345, "12.345"}, {7, "0.007"}, {3'600'000, "3600.000"}};
  for (const auto& [ms, text] : times) EXPECT_EQ(frame_describer::seek_text(ms), text);

  testkit::ScopedEnv none("TRIMHALL_FFMPEG_BIN", (home.home() / "no-such-ffmpeg").string());
  auto e = eyes(Json{{"chat", Json{{"content", ANSWER}}}});
  auto got = run(e);
  // Without ffmpeg every shot fails, but the run still returns a document and ends as partial,
  // unlike a vanished source, which stops it.
  ASSERT_TRUE(got) << got.error();
  const Json doc = Json::parse(*got);
  EXPECT_EQ(doc["failed"], Json::array({"sh0", "sh1", "sh2"}));
  EXPECT_EQ(doc["complete"], false);
  EXPECT_EQ(events.back()["phase"], "partial");
}

TEST_F(EyesRun, RefusalsBeforeAnyWork) {
  auto e = eyes(Json{{"chat", Json{{"content", ANSWER}}}});
  struct Row {
    const char* name;
    std::string shots;
    std::int64_t duration;
    bool projector;
    const char* error;
  };
  // The nested row closes all its brackets, so it is well-formed and is refused for its depth
  // alone. A duration of 0 leaves no room for a shot even though the boundaries are readable.
  const std::vector<Row> rows = {
      {"shots not JSON", "{", 6000, true, "descriptions: the shots are unreadable"},
      {"a time past every double", R"({"boundaries":[{"id":"b","t_ms":1e400}]})", 6000, true,
       "descriptions: the shots are unreadable"},
      {"shots too deep", std::string(100'000, '[') + std::string(100'000, ']'), 6000, true,
       "descriptions: the shots are unreadable"},
      {"no shots", SHOTS, 0, true, "descriptions: the file has no shots"},
      {"a server without the projector", SHOTS, 6000, false, "descriptions: the model is unavailable"},
  };
  for (const Row& row : rows) {
    // A fresh copy for each row, so a dropped projector or changed duration does not leak into the
    // next.
    auto copy = e;
    copy.duration_ms = row.duration;
    if (!row.projector) copy.launch.projector.reset();
    events.clear();
    // Called directly because the fixture's run() always passes SHOTS.
    auto got = frame_describer::run(
        copy, clip(), SHA, root, row.shots, scratch, [this](const Json& ev) { events.push_back(ev); },
        [] { return true; });
    ASSERT_FALSE(got) << row.name;
    EXPECT_EQ(got.error(), row.error) << row.name;
    // Not even a start event: these refusals come before anything is announced or any frame is
    // grabbed.
    EXPECT_TRUE(events.empty()) << row.name;
    EXPECT_FALSE(frame_at(1000)) << row.name;
  }
}

TEST(EyesThumbnails, DecodesOnlyJpeg) {
  EXPECT_FALSE(frame_describer::thumbnail_of(""));
  EXPECT_FALSE(frame_describer::thumbnail_of("not a picture at all"));
  // Opens with a JPEG's first bytes but holds no picture, so a check of the signature alone would
  // not be enough.
  EXPECT_FALSE(frame_describer::thumbnail_of(std::string("\xff\xd8\xff\xe0", 4) + std::string(100, '\0')));
  // Each byte differs by 0x12 - 0x10 = 2, and the answer is 2.0 on that same scale, not the sum
  // over all 1728 bytes.
  EXPECT_EQ(frame_describer::thumb_difference(std::string(1728, '\x10'), std::string(1728, '\x12')), 2.0);
}

}  // namespace
