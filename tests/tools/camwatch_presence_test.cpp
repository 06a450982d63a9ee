/*
 * Checks how video frames become person readings over time, from the pure rules up to the built
 * tool run as a process. The path under test goes from flags to a list of sample times, then to
 * frames grabbed at the asked width and read by detectors on worker threads, then to one sample
 * per time, and last to a board that sorts the samples and builds the answer. The rule tests call
 * each step alone with plain values. The run tests put scripted detectors behind the same
 * interface, so generated colour clips give known readings, while the engine tests load the real
 * models. One distinction runs through the expected values: an empty room was seen with cover 0,
 * whereas an unread frame has seen 0 and cover -1.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include <sys/stat.h>

#include "camwatch/presence.hpp"
#include "picture/person_segmenter.hpp"
#include "picture/upper_body.hpp"
#include "picture/video_source.hpp"
#include "picture_fixtures.hpp"
#include "recording_output.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace marlow::camwatch::presence;
using core::Json;
namespace fs = std::filesystem;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

using Captured = fixtures::LockedCapture;

// The arguments arrive by value, so putting the tool name in front, where a command line has it,
// changes only this copy.
frame::Frame frame_of(std::vector<std::string> args, frame::Output& out) {
  args.insert(args.begin(), "camwatch");
  return frame::Frame(frame::CAMWATCH, args, out);
}

// The width is widened before the multiplication so that the product is formed as size_t. A
// negative side would turn into a huge size here, which is why the test row with width -3 builds
// its mask by hand.
picture::Mask filled(int w, int h, std::uint8_t v) {
  return {w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h, v)};
}

// Reads a frame by its centre's red level: red above 200 is a person covering 0.25 with one box,
// green above 200 is a frame the detectors fail on, anything else is an empty room.
class ScriptedDetectors final : public Detectors {
 public:
  // The counter belongs to the test and is shared by the detectors of several workers, so it must
  // outlive them.
  explicit ScriptedDetectors(std::atomic<int>* widest) : widest_(widest) {}
  std::optional<Reading> read(const picture::Image& img) override {
    int w = widest_->load();
    // Raises the shared maximum without a lock. A failed exchange reloads w with the value another
    // worker stored, so the loop ends once the stored width is at least this image's, and a larger
    // value is never overwritten by a smaller one.
    while (img.width > w && !widest_->compare_exchange_weak(w, img.width)) {
    }
    // Thresholds stand in for exact colours because the clips pass through yuv420p and a lossy
    // codec. Testing for low red as well as high green keeps a light frame, high in both, out of
    // the failing case.
    const auto* c = img.at(img.width / 2, img.height / 2);
    if (c[1] > 200 && c[0] < 100) return std::nullopt;
    Reading r;
    r.cover = c[0] > 200 ? 0.25 : 0.0;
    // An empty list means the box detector ran and found nobody; leaving the optional unset would
    // mean there were no boxes to read at all.
    r.bodies = std::vector<picture::BodyBox>{};
    if (c[0] > 200) r.bodies->push_back({0.1, 0.2, 0.3, 0.4, 0.9});
    return r;
  }

 private:
  std::atomic<int>* widest_;
};

class Presence : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  // The file name comes from the colour alone, so two clips of one colour within a test would
  // share a path. At 25 frames a second a 2 second clip has 50 frames, the last starting at 1960
  // ms.
  fs::path clip(const std::string& colour, double seconds, const std::string& size = "640x360") {
    const auto p = dir / (colour + ".mp4");
    fixtures::ffmpeg({"-f", "lavfi", "-i", "color=c=" + colour + ":s=" + size + ":r=25:d=" + std::to_string(seconds),
                      "-c:v", "libx264", "-pix_fmt", "yuv420p", p.string()});
    return p;
  }
};

}  // namespace

// The step is 1000 divided by the rate, held between 100 and 10000 ms: 3 a second gives 333, 20
// would give 50 but is held at 100, and 0.05 would give 20000 but is held at 10000.
TEST(PresenceRules, RateStepAndWidth) {
  struct Row {
    double hz;
    std::int64_t step;
  };
  // At most ten samples a second; a rate of 0, below 0 or NaN samples every ten seconds.
  for (const Row& r : {Row{4, 250}, Row{20, 100}, Row{10, 100}, Row{3, 333}, Row{0, 10000}, Row{-5, 10000},
                       Row{NaN, 10000}, Row{INF, 100}, Row{0.05, 10000}})
    EXPECT_EQ(step_of(rate_of(r.hz)), r.step) << r.hz;
  // The end of the span is itself a sample time when a step lands on it, as 1000 does here. With a
  // 10000 ms step, a span ending at 9999 holds only time 0.
  EXPECT_EQ(camwatch::sample_times(0, 1000, step_of(rate_of(4))), (std::vector<std::int64_t>{0, 250, 500, 750, 1000}));
  EXPECT_EQ(camwatch::sample_times(0, 9999, step_of(rate_of(0))), (std::vector<std::int64_t>{0}));

  struct WidthRow {
    std::optional<std::string> text;
    double width;
  };
  // Text that is not wholly a number falls back to 480, even with just a leading space or a
  // trailing unit. Text that is a number but out of range is clamped instead: -5 becomes 1, and
  // infinity becomes the maximum. Hexadecimal counts as a number, so 0x100 is 256.
  for (const WidthRow& r :
       {WidthRow{std::nullopt, 480}, WidthRow{"320", 320}, WidthRow{"abc", 480}, WidthRow{" 320", 480},
        WidthRow{"320px", 480}, WidthRow{"nan", 480}, WidthRow{"1e12", WIDTH_MAX}, WidthRow{"inf", WIDTH_MAX},
        WidthRow{"-5", 1}, WidthRow{"0x100", 256}})
    EXPECT_EQ(width_of(r.text), r.width) << r.text.value_or("(absent)");
}

TEST(PresenceRules, MaskCoverCountsBytesAtOrAbove128) {
  struct Row {
    picture::Mask mask;
    // Nothing means the mask cannot be measured, which is kept apart from a measured cover of 0.
    std::optional<double> cover;
  };
  // Four of the eight bytes are set to 200, so the cover is 4 / 8 = 0.5.
  picture::Mask half = filled(4, 2, 0);
  std::fill(half.bytes.begin(), half.bytes.begin() + 4, 200);
  const Row rows[] = {
      {filled(8, 8, 127), 0.0},
      {filled(8, 8, 128), 1.0},
      {filled(8, 8, 129), 1.0},
      {half, 0.5},
      {filled(0, 8, 255), std::nullopt},
      {picture::Mask{-3, 8, std::vector<std::uint8_t>(24, 255)}, std::nullopt},
      {picture::Mask{8, 8, std::vector<std::uint8_t>(10, 255)}, std::nullopt},  // fewer bytes than it says
  };
  for (const auto& r : rows) EXPECT_EQ(mask_cover(r.mask), r.cover) << r.mask.width << "x" << r.mask.height;
}

TEST(PresenceRules, SamplesSeenUnseenAndFailed) {
  // The tallest box comes last so that sorting has to move it, and the two of height 0.3 show that
  // ties keep their order. Input y is measured from the bottom, so the first box comes out at 1 -
  // 0.5 - 0.3 = 0.2. The confidence 0.51237 shows rounding to four places.
  const std::vector<picture::BodyBox> two_equal = {
      {0.1, 0.5, 0.2, 0.3, 0.8}, {0.6, 0.1, 0.2, 0.3, 0.4}, {0.3, 0.0, 0.4, 0.9, 0.51237}};
  struct Row {
    const char* what;
    bool imaged;
    std::optional<Reading> reading;
    // Set only when there was a picture and it could not be read; a time without a picture is
    // unread but not failed.
    bool failed;
    const char* json;
  };
  const Row rows[] = {
      {"no picture", false, std::nullopt, false, R"({"cover":-1,"p":[],"people":0,"seen":0,"t_ms":-500})"},
      {"detectors did not run", true, std::nullopt, true, R"({"cover":-1,"p":[],"people":0,"seen":0,"t_ms":-500})"},
      {"boxes but no mask", true, Reading{std::nullopt, two_equal}, true,
       R"({"cover":-1,"p":[],"people":0,"seen":0,"t_ms":-500})"},
      {"empty room", true, Reading{0.0, std::vector<picture::BodyBox>{}}, false,
       R"({"cover":0.0,"p":[],"people":0,"seen":1,"t_ms":-500})"},
      {"mask without boxes", true, Reading{0.123456, std::nullopt}, false,
       R"({"cover":0.1235,"p":[],"people":0,"seen":1,"t_ms":-500})"},
      // Tallest first; equal heights keep the detector's order; y measured from the top.
      {"three people", true, Reading{0.5, two_equal}, false,
       R"({"cover":0.5,"p":[{"c":0.5124,"h":0.9,"w":0.4,"x":0.3,"y":0.1},{"c":0.8,"h":0.3,"w":0.2,"x":0.1,"y":0.2},)"
       R"({"c":0.4,"h":0.3,"w":0.2,"x":0.6,"y":0.6}],"people":3,"seen":1,"t_ms":-500})"},
      // A mask and boxes on a frame with no evidence of a person (a cat, a helmet): an empty room.
      {"no evidence of a person", true, Reading{0.9, two_equal, false}, false,
       R"({"cover":0.0,"p":[],"people":0,"seen":1,"t_ms":-500})"},
  };
  for (const auto& r : rows) {
    // The offset is subtracted from the time, so time 0 with offset 500 is reported as -500.
    const Sample s = sample_of(0, 500, r.imaged, r.reading);
    EXPECT_EQ(s.imaged, r.imaged) << r.what;
    EXPECT_EQ(s.failed, r.failed) << r.what;
    EXPECT_EQ(fixtures::plain(s.json).dump(), r.json) << r.what;
  }
  // Times at the ends of the integer range do not wrap.
  EXPECT_EQ(sample_of(std::numeric_limits<std::int64_t>::min(), 1, false, std::nullopt).json["t_ms"],
            std::numeric_limits<std::int64_t>::min());
}

TEST(PresenceRules, UnreadAndTheAllFailedRule) {
  struct Row {
    const char* what;
    int unimaged, working, failing;
    std::optional<int> unread;  // nothing: the detector failure
  };
  // Unread counts both the times without a picture and the failed frames: 2 + 5 = 7 in the row
  // with one of eight read. The run fails as a whole only when at least one frame had a picture
  // and none of those could be read, so ten times without any picture still give an answer.
  const Row rows[] = {
      {"three without a picture, seven read", 3, 7, 0, 3},
      {"seven imaged, all failing", 3, 0, 7, std::nullopt},
      {"one imaged and it failed", 0, 0, 1, std::nullopt},
      {"one of eight read", 2, 1, 5, 7},
      {"nothing imaged at all", 10, 0, 0, 10},
  };
  for (const auto& r : rows) {
    std::vector<Json> progress;
    // The board is told the total up front, which lets it report progress as a share of it on each
    // answer.
    Board board(r.unimaged + r.working + r.failing, [&](const Json& p) { progress.push_back(p); });
    // Shared by the three loops below, so no time is used twice: ten answers run from 3000 down to
    // 2100.
    std::int64_t t = 0;
    // Answered out of time order, as workers do.
    for (int i = 0; i < r.failing; ++i, t += 100) board.answer(3000 - t, sample_of(3000 - t, 0, true, std::nullopt));
    for (int i = 0; i < r.working; ++i, t += 100)
      board.answer(3000 - t, sample_of(3000 - t, 0, true, Reading{0.5, std::nullopt}));
    for (int i = 0; i < r.unimaged; ++i, t += 100) board.answer(3000 - t, sample_of(3000 - t, 0, false, std::nullopt));
    const auto a = board.answer_json(4);
    // The failure rows stop here, since the checks further down read an answer that they do not
    // have.
    if (!r.unread) {
      ASSERT_FALSE(a.ok()) << r.what;
      EXPECT_EQ(a.error(), DETECTOR_FAILED);
      continue;
    }
    ASSERT_TRUE(a.ok()) << r.what;
    EXPECT_EQ((*a)["unread"], *r.unread) << r.what;
    const std::size_t total = r.unimaged + r.working + r.failing;
    EXPECT_EQ((*a)["count"], total);
    EXPECT_EQ((*a)["detector"], DETECTOR_NAME);
    EXPECT_EQ((*a)["presence"], true);
    EXPECT_EQ((*a)["hz"], 4);
    // Starts below any time used here. Strictly rising times show both that the samples were
    // sorted and that none is repeated.
    std::int64_t prev = -1;
    for (const auto& s : (*a)["samples"]) {
      EXPECT_GT(s["t_ms"].get<std::int64_t>(), prev);
      prev = s["t_ms"].get<std::int64_t>();
    }
    ASSERT_EQ(progress.size(), total) << r.what;
    // The index counts from zero, so the last of ten reports i 9 at 100 percent.
    EXPECT_EQ(fixtures::plain(progress.back()),
              fixtures::plain(Json{{"phase", "frames"}, {"i", total - 1}, {"n", total}, {"pct", 100}}));
  }
}

TEST_F(Presence, SampledFramesOnWorkersAtTheAskedWidth) {
  const auto red = clip("red", 2);
  Captured out;
  // Both counters are atomic because the factory and the detectors may run on several worker
  // threads at once.
  std::atomic<int> widest{0};
  std::atomic<int> made{0};
  const auto frame = frame_of(
      {"--in", red.string(), "--start-ms", "0", "--end-ms", "99999999", "--hz", "4", "--offset-ms", "100"}, out);
  const auto o = camwatch::read_flags(frame, true);
  ASSERT_TRUE(o.ok());
  // The factory is called once per worker, so three workers make three detectors and no detector
  // has to be shared between threads.
  const auto a = run_presence(
      *o, "320",
      [&] {
        ++made;
        return std::make_unique<ScriptedDetectors>(&widest);
      },
      frame, 3);
  ASSERT_TRUE(a.ok()) << a.error().error;
  EXPECT_EQ(made, 3);
  // The clip is 640 wide, so a widest image of 320 shows that frames are scaled down before the
  // detectors get them.
  EXPECT_EQ(widest, 320);
  // 0 .. 2000 every 250 ms (the span cut to the file); the last time has no frame at or after it.
  ASSERT_EQ((*a)["count"], 9);
  // The last frame starts at 1960 ms, so the sample at 2000 has no picture. It counts as unread
  // without failing the run.
  EXPECT_EQ((*a)["unread"], 1);
  // Dumped without the plain helper, so the order of the keys is checked too. The time is 0 - 100,
  // and y is 1 - 0.2 - 0.4 = 0.4.
  EXPECT_EQ((*a)["samples"][0].dump(),
            R"({"t_ms":-100,"seen":1,"cover":0.25,"people":1,"p":[{"x":0.1,"y":0.4,"w":0.3,"h":0.4,"c":0.9}]})");
  EXPECT_EQ((*a)["samples"][8]["seen"], 0);

  // Every imaged frame failing is the run's failure; a file without pictures is refused.
  const auto lime = clip("lime", 1);
  const auto f2 = frame_of({"--in", lime.string(), "--start-ms", "0", "--end-ms", "500"}, out);
  const auto r2 = run_presence(
      *camwatch::read_flags(f2, true), std::nullopt, [&] { return std::make_unique<ScriptedDetectors>(&widest); }, f2,
      2);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().error, DETECTOR_FAILED);
  const auto wav = dir / "tone.wav";
  fixtures::tone(wav, "sin(2*PI*440*t)", 1);
  const auto f3 = frame_of({"--in", wav.string(), "--start-ms", "0", "--end-ms", "500"}, out);
  const auto r3 = run_presence(
      *camwatch::read_flags(f3, true), std::nullopt, [&] { return std::make_unique<ScriptedDetectors>(&widest); }, f3,
      2);
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.error().error, NO_VIDEO);

  // Engines that could not be loaded leave every frame unread: the detector failure, with the
  // presence flag in the answer.
  const auto f4 = frame_of({"--in", red.string(), "--start-ms", "0", "--end-ms", "500", "--presence"}, out);
  const auto outcome = run_mode(
      f4, [] { return detectors_of(nullptr, nullptr, nullptr); }, 2);
  EXPECT_EQ(outcome.status, frame::EXIT_FAILED);
  EXPECT_EQ(fixtures::plain(outcome.answer).dump(), fixtures::plain(failure_answer(DETECTOR_FAILED)).dump());
  // The span rule of every mode still comes first, with its plain answer.
  const auto f5 = frame_of({"--in", red.string(), "--start-ms", "500", "--end-ms", "500", "--presence"}, out);
  // Start equals end, so the span is empty. The usage answer carries no presence key, unlike the
  // detector failure above.
  const auto usage = run_mode(
      f5, [] { return detectors_of(nullptr, nullptr, nullptr); }, 2);
  EXPECT_EQ(usage.status, frame::EXIT_FAILED);
  EXPECT_EQ(usage.answer.dump(), R"({"ok":false,"error":"usage: --in --start-ms --end-ms"})");
}

TEST(PeopleEngines, SegmenterAndUpperBodyCascade) {
  // The model is looked up in the directory that holds the built tool.
  auto model = picture::load_segmentation_model(fixtures::sidecar("camwatch").parent_path());
  ASSERT_TRUE(model.ok()) << model.error();
  EXPECT_FALSE(picture::load_segmentation_model(fs::path("/nonexistent/bin")).ok());
  auto seg = picture::onnx_person_segmenter(*model);
  // No person in a flat grey picture; wrong kinds of picture are refused, not read.
  const auto grey = seg->segment(fixtures::solid(320, 240, 128, 128, 128));
  ASSERT_TRUE(grey.has_value());
  // The mask has its own size, not that of the 320 wide picture; cover is a share of the mask, so
  // the two need not match.
  EXPECT_EQ(grey->width, 256);
  EXPECT_EQ(mask_cover(*grey), 0.0);
  EXPECT_FALSE(seg->segment(picture::Image{}).has_value());
  EXPECT_FALSE(seg->segment(picture::Image::blank(4, 4, picture::PixelFormat::Gray)).has_value());

  auto bodies = picture::haar_upper_body_detector();
  ASSERT_TRUE(bodies.ok()) << bodies.error();
  EXPECT_FALSE(picture::haar_upper_body_detector("/nonexistent.xml").ok());
  const auto none = (*bodies)->detect(fixtures::solid(320, 240, 128, 128, 128));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // A weight of 0 maps to the middle, 0.5, and larger weights map higher. NaN gives 0, so it
  // cannot reach the answer as a confidence.
  EXPECT_EQ(picture::level_weight_confidence(0), 0.5);
  EXPECT_GT(picture::level_weight_confidence(3), picture::level_weight_confidence(1));
  EXPECT_EQ(picture::level_weight_confidence(NaN), 0);

  // Three people in one of dlib's example photographs (PASCAL VOC); absent where documentation
  // is left out.
  const fs::path photo = "/usr/share/doc/libdlib19.1/examples/faces/2008_002506.jpg";
  // Skipping leaves the test at this point, after the checks that need no photograph have already
  // run.
  if (!fs::exists(photo)) GTEST_SKIP() << "no example photograph at " << photo;
  auto g = picture::FrameGrabber::open(photo.string());
  ASSERT_TRUE(g.ok());
  const auto img = g->grab(0, picture::Fit::max_width(480));
  ASSERT_TRUE(img.has_value());
  const auto mask = seg->segment(img->image);
  ASSERT_TRUE(mask.has_value());
  EXPECT_GT(*mask_cover(*mask), 0.5);
}

TEST_F(Presence, TheStagedToolAnswersWithThePresenceFlag) {
  const auto tool = fixtures::sidecar("camwatch");
  const auto grey = clip("gray", 2, "320x240");
  // A rate of 0 means a step of ten seconds, so the span of 1500 ms holds only time 0: one sample
  // and one progress line.
  const auto run =
      fixtures::run_tool(tool, "__TRIMHALL_ACTIVITY__",
                         {"--in", grey.string(), "--start-ms", "0", "--end-ms", "1500", "--presence", "--hz", "0"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // Matches the raw output rather than the parsed answer, which pins the marker before the JSON
  // and the order of its first keys.
  EXPECT_NE(
      run.out.find(
          R"(__TRIMHALL_ACTIVITY__ {"ok":true,"presence":true,"detector":"person_segmentation+human_rectangles","hz":0,)"),
      std::string::npos)
      << run.out;
  ASSERT_EQ(run.answer["count"], 1);
  EXPECT_EQ(run.answer["samples"][0]["seen"], 1);
  EXPECT_EQ(run.answer["samples"][0]["cover"], 0);
  EXPECT_EQ(run.progress.size(), 1u);

  const auto wav = dir / "tone.wav";
  fixtures::tone(wav, "sin(2*PI*440*t)", 1);
  const auto no_video = fixtures::run_tool(tool, "__TRIMHALL_ACTIVITY__",
                                           {"--in", wav.string(), "--start-ms", "0", "--end-ms", "500", "--presence"});
  EXPECT_EQ(no_video.exit_code, 1);
  EXPECT_NE(no_video.out.find(R"({"ok":false,"presence":true,"error":"no video track"})"), std::string::npos)
      << no_video.out;
  // A FIFO is refused before any decoder waits on it.
  const auto fifo = dir / "fifo";
  // Nothing ever writes to this FIFO, so simply opening it for reading would block and the tool
  // would hang instead of answering.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto piped = fixtures::run_tool(tool, "__TRIMHALL_ACTIVITY__",
                                        {"--in", fifo.string(), "--start-ms", "0", "--end-ms", "500", "--presence"});
  EXPECT_EQ(piped.exit_code, 1);
  EXPECT_EQ(piped.answer["presence"], true);
  EXPECT_EQ(piped.answer["error"], "the media is not a regular file: a FIFO");
}

TEST(PeopleEngines, PersonIsGatedOnEvidenceOfOne) {
  // Photographs with and without people (tests/fixtures/faces and tests/fixtures/scenes, public
  // domain and CC0; sources in their READMEs), read as the presence mode reads a frame.
  auto model = picture::load_segmentation_model(fixtures::sidecar("camwatch").parent_path());
  ASSERT_TRUE(model.ok()) << model.error();
  auto bodies = picture::haar_upper_body_detector();
  ASSERT_TRUE(bodies.ok()) << bodies.error();
  auto evidence = picture::person_evidence();
  ASSERT_TRUE(evidence.ok()) << evidence.error();
  EXPECT_FALSE(picture::person_evidence("/nonexistent.xml").ok());
  // The box detector and the evidence check are moved into the engines, so the local results must
  // not be used after this.
  auto engines =
      detectors_of(picture::onnx_person_segmenter(*model), std::move(bodies.value()), std::move(evidence.value()));
  const fs::path scenes = testkit::source_dir() / "tests" / "fixtures" / "scenes";
  struct Row {
    fs::path photo;
    bool person;
  };
  const Row rows[] = {{fixtures::face_photo(), true},
                      {scenes / "camera.jpg", true},
                      {scenes / "chelsea.jpg", false},
                      {scenes / "coffee.jpg", false},
                      {scenes / "rocket.jpg", false}};
  for (const auto& r : rows) {
    auto g = picture::FrameGrabber::open(r.photo.string());
    ASSERT_TRUE(g.ok()) << r.photo;
    // Scaled to the default width, so the models see a photograph at the size they would get from
    // a video frame.
    const auto img = g->grab(0, picture::Fit::max_width(WIDTH_DEFAULT));
    ASSERT_TRUE(img.has_value()) << r.photo;
    const auto reading = engines->read(img->image);
    ASSERT_TRUE(reading.has_value()) << r.photo;
    EXPECT_EQ(reading->person, r.person) << r.photo;
    // Passing the reading on through the sample shows the gate's effect: without evidence of a
    // person the frame still counts as seen, but its cover and people are set to 0 whatever the
    // mask and boxes held.
    const auto s = sample_of(0, 0, true, reading);
    EXPECT_EQ(s.json["seen"], 1) << r.photo;
    if (r.person) {
      EXPECT_GT(s.json["cover"].get<double>(), 0.05) << r.photo << " " << s.json;
    } else {
      EXPECT_EQ(s.json["cover"], 0) << r.photo << " " << s.json;
      EXPECT_EQ(s.json["people"], 0) << r.photo << " " << s.json;
    }
  }
  // A picture the evidence cannot be read from leaves the frame unread.
  EXPECT_FALSE(engines->read(picture::Image::blank(8, 8, picture::PixelFormat::Gray)).has_value());
}
