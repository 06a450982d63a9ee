#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "camwatch/camwatch.hpp"
#include "picture/landmarks.hpp"
#include "picture/video_source.hpp"
#include "picture_fixtures.hpp"
#include "recording_output.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace marlow::camwatch;
using core::Json;
namespace fs = std::filesystem;

namespace {

using Captured = fixtures::LockedCapture;

frame::Frame frame_of(std::vector<std::string> args, frame::Output& out) {
  args.insert(args.begin(), "camwatch");
  return frame::Frame(frame::CAMWATCH, args, out);
}

picture::FaceMarks face(int top, int height, double lip_spread = -1) {
  picture::FaceMarks f{{10, top, 10 + height, top + height, 1.0}, {}};
  if (lip_spread >= 0) {
    f.points.assign(68, {20, top + height * 0.7});
    f.points[62].y += lip_spread * height / 2;
    f.points[66].y -= lip_spread * height / 2;
  }
  return f;
}

// Faces as the frame's mean red level says: one face per 50 levels, mouths half open.
class ScriptedMarks final : public picture::LandmarkFinder {
 public:
  std::vector<picture::FaceMarks> find(const picture::Image& img) override {
    std::vector<picture::FaceMarks> out;
    for (int k = 0; k < img.at(img.width / 2, img.height / 2)[0] / 50; ++k) out.push_back(face(0, img.height / 2, 0.5));
    return out;
  }
  std::string engine() const override { return "scripted"; }
};

class Camwatch : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  fs::path clip(const std::string& colour, double seconds) {
    const auto p = dir / (colour + ".mp4");
    fixtures::ffmpeg({"-f", "lavfi", "-i", "color=c=" + colour + ":s=320x180:r=25:d=" + std::to_string(seconds), "-c:v",
                      "libx264", "-pix_fmt", "yuv420p", p.string()});
    return p;
  }
  // Solid colours one after another (320 x 180, 25 frames a second), each for its seconds.
  fs::path colours(const std::string& name, const std::vector<std::pair<std::string, std::string>>& parts) {
    const auto p = dir / (name + ".mp4");
    std::vector<std::string> args;
    std::string inputs;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      args.insert(args.end(),
                  {"-f", "lavfi", "-i", "color=c=" + parts[k].first + ":s=320x180:r=25:d=" + parts[k].second});
      inputs += "[" + std::to_string(k) + "]";
    }
    args.insert(args.end(), {"-filter_complex", inputs + "concat=n=" + std::to_string(parts.size()) + ":v=1", "-c:v",
                             "libx264", "-pix_fmt", "yuv420p", p.string()});
    fixtures::ffmpeg(args);
    return p;
  }
};

// Grabbing workers and searchers: the sampled answers do not depend on them.
const std::vector<std::pair<unsigned, unsigned>> THREADINGS = {{1, 1}, {3, 1}, {2, 6}, {4, 16}};

}  // namespace

TEST(CamwatchFlags, TheSpanRuleComesFirstAndRatesFallBack) {
  struct Row {
    std::vector<std::string> args;
    std::optional<std::string> error;
    double hz = 4;
    std::int64_t offset = 0;
  };
  const std::string usage(USAGE), rate(BAD_RATE);
  const Row rows[] = {
      {{"--in", "a", "--start-ms", "0", "--end-ms", "1000"}, std::nullopt},
      {{"--in", "a", "--start-ms", "5", "--end-ms", "5"}, usage},
      {{"--in", "a", "--start-ms", "6", "--end-ms", "5"}, usage},
      {{"--in", "a", "--start-ms", "1.5", "--end-ms", "5"}, usage},
      {{"--in", "a", "--start-ms", "", "--end-ms", "5"}, usage},
      {{"--in", "a", "--start-ms", "0"}, usage},
      {{"--start-ms", "0", "--end-ms", "5", "--in"}, usage},
      {{"--in", "a", "--start-ms", "0", "--end-ms", "99999999999999999999"}, usage},
      {{"--in", "a", "--start-ms", "+0", "--end-ms", "+5", "--hz", "abc", "--offset-ms", "x"}, std::nullopt, 4, 0},
      {{"--in", "a", "--start-ms", "-10", "--end-ms", "5", "--hz", "2.5", "--offset-ms", "-500"},
       std::nullopt,
       2.5,
       -500},
      {{"--in", "a", "--start-ms", "0", "--end-ms", "5", "--hz", "0"}, rate},
      {{"--in", "a", "--start-ms", "0", "--end-ms", "5", "--hz", "nan"}, rate},
      {{"--in", "a", "--start-ms", "0", "--end-ms", "5", "--hz", "-inf"}, rate},
      {{"--in", "a", "--start-ms", "0", "--end-ms", "5", "--hz", "0", "--dense"}, rate},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    Captured out;
    const auto o = read_flags(frame_of(rows[i].args, out));
    if (rows[i].error) {
      ASSERT_FALSE(o.ok()) << "row " << i;
      EXPECT_EQ(o.error(), *rows[i].error) << "row " << i;
      continue;
    }
    ASSERT_TRUE(o.ok()) << "row " << i << " " << o.error();
    EXPECT_EQ(o->hz, rows[i].hz) << "row " << i;
    EXPECT_EQ(o->offset, rows[i].offset) << "row " << i;
  }
}

TEST(CamwatchFlags, StepsAndSampleTimesStayBounded) {
  EXPECT_EQ(step_ms(4), 250);
  EXPECT_EQ(step_ms(100), 60);
  EXPECT_EQ(step_ms(1e-300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(sample_times(0, 1000, 250), (std::vector<std::int64_t>{0, 250, 500, 750, 1000}));
  EXPECT_EQ(sample_times(0, 999, 250), (std::vector<std::int64_t>{0, 250, 500, 750}));
  EXPECT_EQ(sample_times(100, 101, 250), (std::vector<std::int64_t>{100}));
  const auto top = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(sample_times(top - 100, top, 60), (std::vector<std::int64_t>{top - 100, top - 40}));
  EXPECT_EQ(sample_times(0, top, top).size(), 2u);
  EXPECT_EQ(sample_times(0, top, 60).size(), SAMPLES_MAX);
  // A span reaching back before the file keeps its grid from the first time that can have a frame.
  const auto bottom = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(first_on_grid(-1000, 250, -125), 0);
  EXPECT_EQ(first_on_grid(-1100, 250, -125), -100);
  EXPECT_EQ(first_on_grid(-100, 250, -125), -100);
  EXPECT_EQ(first_on_grid(500, 250, -125), 500);
  const std::int64_t far = first_on_grid(bottom, 250, -125);
  EXPECT_TRUE(far >= -125 && far < 125 && (static_cast<__int128>(far) - bottom) % 250 == 0) << far;
  EXPECT_EQ(first_on_grid(bottom, top, 0), top - 1);
  EXPECT_EQ(first_on_grid(bottom, top, top), top);
}

TEST(CamwatchMeasure, TheTallestFaceGivesSizeAndOpenness) {
  struct Row {
    std::vector<picture::FaceMarks> faces;
    Sample want;
  };
  const Row rows[] = {
      {{}, {0, 0, 0, 0, true}},
      {{face(0, 50, 0.2), face(10, 100, 0.3), face(5, 80, 0.9)}, {0.3, 1, 3, 0.5, true}},
      {{face(0, 100, 0.1), face(0, 100, 0.6)}, {0.1, 1, 2, 0.5, true}},
      {{face(0, 60)}, {0, 1, 1, 0.3, true}},  // no landmarks: openness 0, the size still counts
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Sample s = measure(rows[i].faces, 200);
    EXPECT_NEAR(s.openness, rows[i].want.openness, 1e-9) << "row " << i;
    EXPECT_EQ(s.face, rows[i].want.face) << "row " << i;
    EXPECT_EQ(s.faces, rows[i].want.faces) << "row " << i;
    EXPECT_NEAR(s.fsize, rows[i].want.fsize, 1e-9) << "row " << i;
  }
}

TEST(CamwatchBoard, EachTimeOnceInTimeOrderWithProgress) {
  std::vector<Json> lines;
  Board board(5, [&](const Json& p) { lines.push_back(p); });
  // Answered out of order from three threads.
  std::vector<std::thread> threads;
  for (std::int64_t t : {1000, 0, 750, 250, 500})
    threads.emplace_back([&board, t] {
      board.answer(t, Sample{0.12345, t >= 500 ? 1 : 0, t >= 500 ? 2 : 0, 0.33333, true});
    });
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines.size(), 5u);
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(lines[k]["i"], k);
    EXPECT_EQ(lines[k]["n"], 5);
    EXPECT_EQ(lines[k]["pct"], 20 * (k + 1));
    EXPECT_EQ(lines[k]["phase"], "frames");
  }
  const Json a = board.answer_json(500);
  EXPECT_EQ(a["count"], 5);
  EXPECT_EQ(a["face_frames"], 3);
  ASSERT_EQ(a["samples"].size(), 5u);
  EXPECT_EQ(a["samples"][0].dump(), R"({"t_ms":-500,"openness":0.1235,"face":0,"faces":0,"fsize":0.333})");
  EXPECT_EQ(a["samples"][4]["t_ms"], 500);
}

TEST_F(Camwatch, SampledOnWorkersWithTheSpanCutToTheFile) {
  const auto red = clip("red", 2);
  Captured out;
  const auto frame = frame_of({"--in", red.string(), "--start-ms", "0", "--end-ms", "1000000000000000"}, out);
  const auto o = read_flags(frame);
  ASSERT_TRUE(o.ok());
  // Each searcher makes its own finder when it takes its first run, and only it calls that finder:
  // a searcher the others left no run to makes none, so three searchers make one to three.
  class OwnedMarks final : public picture::LandmarkFinder {
   public:
    explicit OwnedMarks(std::atomic<int>& strangers) : strangers_(strangers) {}
    std::vector<picture::FaceMarks> find(const picture::Image& img) override {
      if (owner_ == std::thread::id{}) owner_ = std::this_thread::get_id();
      if (owner_ != std::this_thread::get_id()) ++strangers_;
      return ScriptedMarks().find(img);
    }
    std::string engine() const override { return "scripted"; }

   private:
    std::atomic<int>& strangers_;
    std::thread::id owner_;
  };
  std::atomic<int> made{0};
  std::atomic<int> strangers{0};
  const auto a = run_sampled(
      *o,
      [&] {
        ++made;
        return std::make_unique<OwnedMarks>(strangers);
      },
      frame, 3);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_GE(made, 1);
  EXPECT_LE(made, 3);
  EXPECT_EQ(strangers, 0);
  // 0 .. 2000 ms every 250 ms; the last has no frame at or after it and answers zeros.
  ASSERT_EQ((*a)["count"], 9);
  std::set<std::int64_t> seen;
  std::int64_t prev = -1;
  for (const auto& s : (*a)["samples"]) {
    const auto t = s["t_ms"].get<std::int64_t>();
    EXPECT_GT(t, prev);
    prev = t;
    seen.insert(t);
    if (t < 2000) {
      EXPECT_EQ(s["faces"], 5) << s;  // red: 255 / 50
      EXPECT_EQ(s["openness"], 0.5);
      EXPECT_EQ(s["fsize"], 0.5);
    }
  }
  EXPECT_EQ(seen.size(), 9u);
  EXPECT_EQ((*a)["face_frames"], 8);

  // Nothing decodes, or nothing opens: failures, not a record of an empty camera.
  Captured o2;
  const auto broken = fixtures::damaged_video(dir.path());
  const auto f2 = frame_of({"--in", broken.string(), "--start-ms", "0", "--end-ms", "1000"}, o2);
  const auto r2 = run_sampled(
      *read_flags(f2), [] { return std::make_unique<ScriptedMarks>(); }, f2, 2);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error(), NOTHING_DECODED);
  const auto f3 = frame_of({"--in", (dir / "none.mp4").string(), "--start-ms", "0", "--end-ms", "1000"}, o2);
  const auto r3 = run_sampled(
      *read_flags(f3), [] { return std::make_unique<ScriptedMarks>(); }, f3, 2);
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.error(), NO_PICTURE);
  // A file with sound and no picture: no face anywhere in the span asked (which runs past the
  // one second of sound), every sample zero.
  const auto tone = dir / "tone.m4a";
  fixtures::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "aac", tone.string()});
  Captured o5;
  const auto f5 = frame_of({"--in", tone.string(), "--start-ms", "0", "--end-ms", "3000", "--offset-ms", "500"}, o5);
  const auto r5 = run_sampled(
      *read_flags(f5), [] { return std::make_unique<ScriptedMarks>(); }, f5, 2);
  ASSERT_TRUE(r5.ok()) << r5.error();
  EXPECT_EQ((*r5)["ok"], true);
  EXPECT_EQ((*r5)["count"], 13);  // 0 .. 3000 every 250 ms
  EXPECT_EQ((*r5)["face_frames"], 0);
  ASSERT_EQ((*r5)["samples"].size(), 13u);
  EXPECT_EQ((*r5)["samples"][0].dump(), R"({"t_ms":-500,"openness":0.0,"face":0,"faces":0,"fsize":0.0})");
  EXPECT_EQ((*r5)["samples"][12]["t_ms"], 2500);
  const auto f4 = frame_of({"--in", dir.path().string(), "--start-ms", "0", "--end-ms", "1000"}, o2);
  const auto r4 = run_sampled(
      *read_flags(f4), [] { return std::make_unique<ScriptedMarks>(); }, f4, 2);
  ASSERT_FALSE(r4.ok());
  EXPECT_EQ(r4.error(), "the media is not a regular file: a folder");
}

// Faces as ScriptedMarks says, every one of them small (only the whole search finds it) unless
// the frame's green level is high; counts the whole searches.
class SizedMarks final : public picture::LandmarkFinder {
 public:
  explicit SizedMarks(std::atomic<int>& whole) : whole_(whole) {}
  std::vector<picture::FaceMarks> find(const picture::Image& img) override {
    ++whole_;
    return ScriptedMarks().find(img);
  }
  bool sees_large_face(const picture::Image& img) override {
    return img.at(img.width / 2, img.height / 2)[1] > 128 && !ScriptedMarks().find(img).empty();
  }
  std::string engine() const override { return "sized"; }

 private:
  std::atomic<int>& whole_;
};

// The whole search runs at the first sample of every run of four, after a sample with a face, and
// where the cheap look sees a face; elsewhere the sample answers no face without it. The answers do
// not depend on how many threads grab and search.
TEST_F(Camwatch, TheWholeSearchRunsWhereAFaceCanBe) {
  // Black, small faces (red) from 1.1 s, black from 2.1 s, large faces (yellow) from 3.1 s.
  const auto file = colours("runs", {{"black", "1.1"}, {"red", "1"}, {"black", "1"}, {"yellow", "1.6"}});
  // Every 250 ms from 0 to 4500: the small faces of 1250-1750 wait for the run that starts at
  // 2000; the sample after it is searched whole because 2000 had faces; the large ones are seen at once.
  const std::vector<int> faces = {0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 5, 5, 5, 5, 5, 5};
  // 0, 1000, 2000, 2250, 3000, then 3250 to 4500.
  constexpr int WHOLE = 11;
  for (const auto& [workers, searchers] : THREADINGS) {
    Captured out;
    const auto frame = frame_of({"--in", file.string(), "--start-ms", "0", "--end-ms", "4500"}, out);
    std::atomic<int> whole{0};
    const auto a = run_sampled(
        *read_flags(frame), [&] { return std::make_unique<SizedMarks>(whole); }, frame, workers,
        picture::Fit::longest(DETECT_LONGEST), searchers);
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_EQ((*a)["samples"].size(), faces.size());
    for (std::size_t i = 0; i < faces.size(); ++i) {
      EXPECT_EQ((*a)["samples"][i]["t_ms"], 250 * static_cast<int>(i));
      EXPECT_EQ((*a)["samples"][i]["faces"], faces[i])
          << workers << " workers, " << searchers << " searchers, sample " << i;
    }
    EXPECT_EQ(whole, WHOLE) << workers << " workers, " << searchers << " searchers";
  }
}

// Faces as ScriptedMarks says, all small (only the whole search finds them). Following finds the
// faces followed while the frame still holds as many, and never one that came into view beside
// them; counts the whole searches and the followings.
class FollowedMarks final : public picture::LandmarkFinder {
 public:
  FollowedMarks(std::atomic<int>& whole, std::atomic<int>& followed) : whole_(whole), followed_(followed) {}
  std::vector<picture::FaceMarks> find(const picture::Image& img) override {
    ++whole_;
    return ScriptedMarks().find(img);
  }
  std::optional<std::vector<picture::FaceMarks>> follow(const picture::Image& img,
                                                        const std::vector<picture::FaceBox>& before) override {
    ++followed_;
    auto now = ScriptedMarks().find(img);
    if (now.size() < before.size()) return std::nullopt;
    now.resize(before.size());
    return now;
  }
  bool sees_large_face(const picture::Image&) override { return false; }
  std::string engine() const override { return "followed"; }

 private:
  std::atomic<int>& whole_;
  std::atomic<int>& followed_;
};

// A sample after one with faces follows them; one that is lost gets the whole search at once, and
// faces that come into view beside the followed ones are found at the next run's first sample.
TEST_F(Camwatch, FacesAreFollowedBetweenWholeSearches) {
  // Two faces (red 120) to 1.1 s, four (red 220) to 2.1 s, none to 2.6 s, two again to 3.6 s.
  const auto file = colours("followed", {{"0x780000", "1.1"}, {"0xDC0000", "1"}, {"black", "0.5"}, {"0x780000", "1"}});
  // Every 250 ms from 0 to 3500: the two faces that come in at 1250 are found at 2000; at 2250
  // the four are lost and the whole search finds none; the two back at 2750 wait for 3000.
  const std::vector<int> faces = {2, 2, 2, 2, 2, 2, 2, 2, 4, 0, 0, 0, 2, 2, 2};
  // Whole: 0, 1000, 2000, 2250 (lost), 3000. Followed: 250-750, 1250-1750, 2250, 3250, 3500.
  constexpr int WHOLE = 5, FOLLOWED = 9;
  for (const auto& [workers, searchers] : THREADINGS) {
    Captured out;
    const auto frame = frame_of({"--in", file.string(), "--start-ms", "0", "--end-ms", "3500"}, out);
    std::atomic<int> whole{0}, followed{0};
    const auto a = run_sampled(
        *read_flags(frame), [&] { return std::make_unique<FollowedMarks>(whole, followed); }, frame, workers,
        picture::Fit::longest(DETECT_LONGEST), searchers);
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_EQ((*a)["samples"].size(), faces.size());
    for (std::size_t i = 0; i < faces.size(); ++i)
      EXPECT_EQ((*a)["samples"][i]["faces"], faces[i])
          << workers << " workers, " << searchers << " searchers, sample " << i;
    EXPECT_EQ(whole, WHOLE) << workers << " workers, " << searchers << " searchers";
    EXPECT_EQ(followed, FOLLOWED) << workers << " workers, " << searchers << " searchers";
  }
}

TEST_F(Camwatch, TheRealDetectorFindsFacesAndNoneInATestPattern) {
  auto model = picture::load_landmark_model(fs::path("/nonexistent"));
  ASSERT_TRUE(model.ok()) << model.error();
  auto finder = picture::dlib_landmark_finder(*model);
  // The test pattern has no face.
  const auto pattern = dir / "testsrc.mp4";
  fixtures::ffmpeg(
      {"-f", "lavfi", "-i", "testsrc=s=640x360:r=10:d=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", pattern.string()});
  auto g = picture::FrameGrabber::open(pattern.string());
  ASSERT_TRUE(g.ok());
  auto f = g->grab(0.5, picture::Fit::native());
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(finder->find(f->image).empty());

  // A photograph of one person (public domain; see tests/fixtures/faces/README.md).
  auto p = picture::FrameGrabber::open(fixtures::face_photo().string());
  ASSERT_TRUE(p.ok());
  auto img = p->grab(0, picture::Fit::native());
  ASSERT_TRUE(img.has_value());
  const auto faces = finder->find(img->image);
  ASSERT_GE(faces.size(), 1u);
  const auto& fm = faces.front();
  ASSERT_EQ(fm.points.size(), 68u);
  // The face is in the upper left of the picture; the inner lips lie in the lower half of its box.
  EXPECT_LT(fm.box.right, 200);
  EXPECT_LT(fm.box.bottom, 160);
  for (int i = picture::INNER_LIPS_FIRST; i <= picture::INNER_LIPS_LAST; ++i) {
    EXPECT_GT(fm.points[i].y, (fm.box.top + fm.box.bottom) / 2.0);
    EXPECT_LT(fm.points[i].y, fm.box.bottom + 0.2 * (fm.box.bottom - fm.box.top));
  }
}

TEST_F(Camwatch, TheStagedToolAnswersInBothModes) {
  const auto pattern = dir / "t.mp4";
  fixtures::ffmpeg(
      {"-f", "lavfi", "-i", "testsrc=s=640x360:r=10:d=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", pattern.string()});
  const auto run =
      fixtures::run_tool(fixtures::sidecar("camwatch"), "__TRIMHALL_ACTIVITY__",
                         {"--in", pattern.string(), "--start-ms", "0", "--end-ms", "1000", "--offset-ms", "500"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.answer["count"], 5);
  EXPECT_EQ(run.answer["face_frames"], 0);
  EXPECT_EQ(run.answer["samples"][0]["t_ms"], -500);
  EXPECT_EQ(run.progress.size(), 5u);
  EXPECT_NE(run.out.find("\n__TRIMHALL_ACTIVITY__ {\"ok\":true,\"samples\":["), std::string::npos);

  const auto tool = fixtures::sidecar("camwatch");
  fixtures::expect_failure_answer(
      fixtures::run_tool(tool, "__TRIMHALL_ACTIVITY__", {"--in", pattern.string(), "--start-ms", "5", "--end-ms", "5"}),
      USAGE);

  // Dense, on a still of one face: the face is found on the first frame and followed after it.
  const auto still = fixtures::face_clip(dir.path(), 2);
  const auto dense = fixtures::run_tool(
      tool, "__TRIMHALL_ACTIVITY__",
      {"--in", still.string(), "--start-ms", "0", "--end-ms", "1000", "--dense", "--max-faces", "1"});
  ASSERT_EQ(dense.exit_code, 0) << dense.out << dense.err;
  EXPECT_EQ(dense.answer["dense"], true);
  EXPECT_EQ(dense.answer["count"], 5);
  EXPECT_EQ(dense.answer["face_frames"], 5);
  EXPECT_EQ(dense.answer["width"], 320);
  for (const auto& s : dense.answer["samples"]) {
    ASSERT_EQ(s["p"].size(), 1u) << s;
    EXPECT_GE(s["p"][0]["c"].get<double>(), 0.4) << s;
    EXPECT_GT(s["p"][0]["lw"].get<double>(), 0.2) << s;
  }
  // The picture does not change: no mouth or head motion once there is a frame before.
  EXPECT_EQ(dense.answer["samples"][0]["p"][0]["mm"], -1);
  EXPECT_EQ(dense.answer["samples"][1]["p"][0]["mm"], 0);
  EXPECT_EQ(dense.answer["samples"][1]["p"][0]["hm"], 0);
  fixtures::expect_failure_answer(
      fixtures::run_tool(tool, "__TRIMHALL_ACTIVITY__",
                         {"--in", pattern.string(), "--start-ms", "5", "--end-ms", "5", "--dense"}),
      USAGE);
}

// The landmark model is read where the first face needs it. camwatch copied into a resources tree
// of its own with a shape model file that does not load: on a picture without faces both modes
// answer without ever reading it; on a face both fail with the model's sentence.
TEST_F(Camwatch, TheLandmarkModelIsReadOnlyWhenAFaceNeedsIt) {
  const auto staged = fixtures::sidecar("camwatch");
  fs::create_directories(dir / "tree" / "sidecar");
  fs::create_directories(dir / "tree" / "models");
  fs::copy_file(staged, dir / "tree" / "sidecar" / "camwatch");
  fs::copy_file(staged.parent_path().parent_path() / "models" / "frontal_face_detector.dat",
                dir / "tree" / "models" / "frontal_face_detector.dat");
  const auto model = dir / "tree" / "models" / "shape_predictor_68_face_landmarks.dat";
  testkit::write_file(model, "not a shape model");
  const auto tool = dir / "tree" / "sidecar" / "camwatch";

  const auto pattern = dir / "t.mp4";
  fixtures::ffmpeg(
      {"-f", "lavfi", "-i", "testsrc=s=320x180:r=10:d=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", pattern.string()});
  const auto face = fixtures::face_clip(dir.path(), 1);
  for (const auto& mode : {std::vector<std::string>{}, std::vector<std::string>{"--dense"}}) {
    auto args = [&](const fs::path& in) {
      std::vector<std::string> a{"--in", in.string(), "--start-ms", "0", "--end-ms", "500"};
      a.insert(a.end(), mode.begin(), mode.end());
      return a;
    };
    const auto none = fixtures::run_tool(tool, "__TRIMHALL_ACTIVITY__", args(pattern));
    ASSERT_EQ(none.exit_code, 0) << none.out << none.err;
    EXPECT_EQ(none.answer["face_frames"], 0) << none.out;
    EXPECT_EQ(none.answer["count"], 3) << none.out;

    const auto faced = fixtures::run_tool(tool, "__TRIMHALL_ACTIVITY__", args(face));
    EXPECT_EQ(faced.exit_code, 1) << faced.out << faced.err;
    EXPECT_EQ(faced.answer["ok"], false) << faced.out;
    EXPECT_EQ(faced.answer.value("error", "")
                  .rfind("the face landmark model " + model.string() + " could not be loaded: ", 0),
              0u)
        << faced.out;
  }
}

namespace {

// The landmark model, loaded once for every test of this process that needs it.
std::shared_ptr<const picture::LandmarkModel> shared_model() {
  static const auto model = [] {
    auto m = picture::load_landmark_model(fs::path("/nonexistent"));
    EXPECT_TRUE(m.ok()) << m.error();
    return m.ok() ? *m : nullptr;
  }();
  return model;
}

// The face box the detector gives on the fixture photograph, in its own pixels.
picture::FaceBox photo_face_box() {
  auto finder = picture::dlib_landmark_finder(shared_model());
  auto p = picture::FrameGrabber::open(fixtures::face_photo().string());
  EXPECT_TRUE(p.ok());
  auto img = p->grab(0, picture::Fit::native());
  EXPECT_TRUE(img.has_value());
  const auto faces = img ? finder->find(img->image) : std::vector<picture::FaceMarks>{};
  EXPECT_EQ(faces.size(), 1u);
  return faces.empty() ? picture::FaceBox{} : faces.front().box;
}

}  // namespace

TEST_F(Camwatch, SampledFindsFacesFromAnEighthOfTheFrameHeight) {
  // 1280 x 720 grey frames holding the fixture photograph (tests/fixtures/faces, public domain)
  // scaled so that the detector's face box is `height` of the frame, its centre at the given
  // places (fractions of the frame); a second, mirrored copy makes a two-person medium shot.
  const picture::FaceBox box = photo_face_box();
  const double box_h = box.bottom - box.top, cx = (box.left + box.right) / 2.0, cy = (box.top + box.bottom) / 2.0;
  ASSERT_GT(box_h, 40);
  struct Row {
    double height;
    std::vector<std::pair<double, double>> centres;
  };
  const Row rows[] = {{0.15, {{0.5, 0.4}}},
                      {0.20, {{0.3, 0.5}}},
                      {0.25, {{0.6, 0.35}}},
                      {0.30, {{0.5, 0.5}}},
                      {0.40, {{0.5, 0.5}}},
                      {0.16, {{0.3, 0.4}, {0.7, 0.45}}},
                      {0.22, {{0.28, 0.45}, {0.72, 0.45}}}};
  int n = 0;
  for (const auto& r : rows) {
    const int side = static_cast<int>(std::lround(320.0 * r.height * 720.0 / box_h));
    const double s = side / 320.0;
    const std::string scaled = "[1]scale=" + std::to_string(side) + ":" + std::to_string(side);
    auto place = [&](std::size_t k) {
      // The mirrored copy has its face centre mirrored too.
      const double fx = k == 0 ? cx * s : (320.0 - cx) * s;
      return "overlay=" + std::to_string(std::lround(r.centres[k].first * 1280 - fx)) + ":" +
             std::to_string(std::lround(r.centres[k].second * 720 - cy * s));
    };
    const std::string graph = r.centres.size() == 1
                                  ? scaled + "[a];[0][a]" + place(0)
                                  : scaled + ",split=2[a][b];[b]hflip[m];[0][a]" + place(0) + "[o];[o][m]" + place(1);
    const fs::path file = dir / ("faces-" + std::to_string(n++) + ".mp4");
    fixtures::ffmpeg({"-f", "lavfi", "-i", "color=c=gray:s=1280x720:r=4:d=0.5", "-loop", "1", "-i",
                      fixtures::face_photo().string(), "-filter_complex", graph, "-frames:v", "2", "-c:v", "libx264",
                      "-pix_fmt", "yuv420p", file.string()});
    Captured out;
    const auto frame = frame_of({"--in", file.string(), "--start-ms", "0", "--end-ms", "1"}, out);
    const auto a = run_sampled(
        *read_flags(frame), [] { return picture::dlib_landmark_finder(shared_model()); }, frame, 1);
    ASSERT_TRUE(a.ok()) << a.error();
    const auto& sample = (*a)["samples"][0];
    EXPECT_EQ(sample["faces"], r.centres.size()) << r.height << " " << sample;
    EXPECT_NEAR(sample["fsize"].get<double>(), r.height, 0.2 * r.height) << sample;
  }
}

namespace {

// The real finder, counting its whole searches and its followings.
class CountedMarks final : public picture::LandmarkFinder {
 public:
  CountedMarks(std::atomic<int>& whole, std::atomic<int>& followed)
      : inner_(picture::dlib_landmark_finder(shared_model())), whole_(whole), followed_(followed) {}
  std::vector<picture::FaceMarks> find(const picture::Image& img) override {
    ++whole_;
    return inner_->find(img);
  }
  std::optional<std::vector<picture::FaceMarks>> follow(const picture::Image& img,
                                                        const std::vector<picture::FaceBox>& before) override {
    ++followed_;
    return inner_->follow(img, before);
  }
  bool sees_large_face(const picture::Image& img) override { return inner_->sees_large_face(img); }
  std::string engine() const override { return inner_->engine(); }

 private:
  std::unique_ptr<picture::LandmarkFinder> inner_;
  std::atomic<int>& whole_;
  std::atomic<int>& followed_;
};

}  // namespace

TEST_F(Camwatch, SampledFollowsFacesThatMoveAndFindsOnesThatComeIn) {
  // 640 x 360 grey frames, four a second: from 0.5 s a face 0.4 of the frame high (the fixture
  // photograph's face, cut out square with its surroundings), drifting right two pixels a frame,
  // jumping across the frame at 2.25 s; from 3.25 s a second, mirrored face 0.3 high beside it.
  const picture::FaceBox box = photo_face_box();
  const int box_h = box.bottom - box.top;
  ASSERT_GT(box_h, 40);
  const int side = std::min(2 * box_h, 320);
  const int x0 = std::clamp((box.left + box.right) / 2 - side / 2, 0, 320 - side);
  const int y0 = std::clamp((box.top + box.bottom) / 2 - side / 2, 0, 320 - side);
  const double fx = (box.left + box.right) / 2.0 - x0, fy = (box.top + box.bottom) / 2.0 - y0;
  const std::string cut =
      "crop=" + std::to_string(side) + ":" + std::to_string(side) + ":" + std::to_string(x0) + ":" + std::to_string(y0);
  auto scaled = [&](double height) { return height * 360.0 / box_h; };  // frame pixels per photo pixel
  const double ka = scaled(0.4), kb = scaled(0.3);
  auto at = [](double v) { return std::to_string(std::lround(v)); };
  const std::string graph = "[1]" + cut + ",split=2[p][q];[p]scale=" + at(side * ka) +
                            ":-1[a];[q]scale=" + at(side * kb) + ":-1,hflip[b];" + "[0][a]overlay=x='if(lt(t,2.25)," +
                            at(0.25 * 640 - fx * ka) + "+8*t," + at(0.72 * 640 - fx * ka) +
                            ")':y=" + at(0.5 * 360 - fy * ka) +
                            ":enable='gte(t,0.5)'[o];[o][b]overlay=x=" + at(0.25 * 640 - (side - fx) * kb) +
                            ":y=" + at(0.45 * 360 - fy * kb) + ":enable='gte(t,3.25)'";
  const fs::path file = dir / "moving.mp4";
  fixtures::ffmpeg({"-f", "lavfi", "-i", "color=c=gray:s=640x360:r=4:d=5", "-loop", "1", "-i",
                    fixtures::face_photo().string(), "-filter_complex", graph, "-frames:v", "20", "-c:v", "libx264",
                    "-pix_fmt", "yuv420p", file.string()});
  std::string first;
  for (const auto& [workers, searchers] : std::vector<std::pair<unsigned, unsigned>>{{1, 1}, {2, 6}}) {
    Captured out;
    const auto frame = frame_of({"--in", file.string(), "--start-ms", "0", "--end-ms", "4750"}, out);
    std::atomic<int> whole{0}, followed{0};
    const auto a = run_sampled(
        *read_flags(frame), [&] { return std::make_unique<CountedMarks>(whole, followed); }, frame, workers,
        picture::Fit::longest(DETECT_LONGEST), searchers);
    ASSERT_TRUE(a.ok()) << a.error();
    const auto& samples = (*a)["samples"];
    ASSERT_EQ(samples.size(), 20u);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const int n = samples[i]["faces"];
      // The face that comes in at 0.5 s is found by the next run's first sample at the latest (at
      // once where the cheap look sees it), and after its jump at once; the second face by the
      // next run's first sample.
      const int want = i < 2 ? 0 : i < 13 ? 1 : 2;
      if ((i >= 2 && i < 4) || (i >= 13 && i < 16)) EXPECT_TRUE(n == want - 1 || n == want) << i << " " << samples[i];
      else EXPECT_EQ(n, want) << i << " " << samples[i];
      if (n > 0) {
        EXPECT_NEAR(samples[i]["fsize"].get<double>(), 0.4, 0.08) << i << " " << samples[i];
      }
    }
    // Most samples after the face came in were answered by following it.
    EXPECT_GE(followed, 10) << *a;
    EXPECT_LE(whole, 8) << *a;
    if (first.empty()) first = samples.dump();
    else EXPECT_EQ(samples.dump(), first);
  }
}
