#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "camwatch/camwatch.hpp"
#include "figurefollow/figurefollow.hpp"
#include "picture_fixtures.hpp"
#include "recording_output.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace marlow::figurefollow;
using core::Json;
namespace fs = std::filesystem;

namespace {

using Captured = fixtures::RecordingOutput;

frame::Frame frame_of(std::vector<std::string> args, frame::Output& out) {
  return fixtures::frame_for(frame::FIGUREFOLLOW, std::move(args), out);
}

Sample at(double t, std::vector<Face> faces) { return {t, std::move(faces)}; }

}  // namespace

TEST(FigurefollowFlags, SpanRateAndWidth) {
  struct Row {
    std::vector<std::string> args;
    std::optional<std::string> error;
    double hz = 8, width = 480;
  };
  const std::string usage(USAGE), rate(BAD_RATE);
  const Row rows[] = {
      {{"--in", "a", "--start-ms", "1000", "--end-ms", "1001"}, std::nullopt},
      {{"--in", "a", "--start-ms", "1000", "--end-ms", "1000"}, usage},
      {{"--in", "a", "--start-ms", "1000", "--end-ms", "999"}, usage},
      {{"--in", "a", "--start-ms", "0.5", "--end-ms", "1000"}, usage},
      {{"--in", "a", "--start-ms", "0", "--end-ms", " 1000"}, usage},
      {{"--start-ms", "0", "--end-ms", "1000", "--in"}, usage},
      {{"--in", "a", "--start-ms", "0", "--end-ms", "1000", "--hz", "abc", "--width", "x"}, std::nullopt, 8, 480},
      {{"--in", "a", "--start-ms", "0", "--end-ms", "1000", "--hz", "-5", "--width", "0"}, std::nullopt, -5, 480},
      {{"--in", "a", "--start-ms", "0", "--end-ms", "1000", "--hz", "2", "--width", "-640"}, std::nullopt, 2, 480},
      {{"--in", "a", "--start-ms", "0", "--end-ms", "1000", "--width", "nan"}, std::nullopt, 8, 480},
      {{"--in", "a", "--start-ms", "0", "--end-ms", "1000", "--width", "1280"}, std::nullopt, 8, 1280},
      {{"--in", "a", "--start-ms", "0", "--end-ms", "1000", "--hz", "0"}, rate},
      {{"--in", "a", "--start-ms", "0", "--end-ms", "1000", "--hz", "nan"}, rate},
      {{"--in", "a", "--start-ms", "0", "--end-ms", "1000", "--hz", "1e-300"}, rate},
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
    EXPECT_EQ(o->width, rows[i].width) << "row " << i;
  }
  EXPECT_EQ(step_ms(8), 125);
  EXPECT_EQ(step_ms(100), 40);
  EXPECT_EQ(step_ms(-5), 40);
  EXPECT_EQ(step_ms(INFINITY), 40);
  EXPECT_EQ(camwatch::sample_times(0, 60000, 125, MAX_SAMPLES).size(), 481u);
  EXPECT_EQ(camwatch::sample_times(0, 80000, 40, MAX_SAMPLES).size(), MAX_SAMPLES);
}

TEST(FigurefollowSeats, SeatsByHorizontalPlaceAndActiveCounts) {
  // 0.1 apart across, far apart up and down: one seat; 0.2 apart: two.
  auto s = seat_faces({at(0, {{0.3, 0.1, 0.02}, {0.4, 0.9, 0.05}}), at(125, {{0.3, 0.5, 0.01}, {0.5, 0.5, 0.04}})});
  ASSERT_EQ(s.seats.size(), 2u);
  EXPECT_EQ(s.seats[0].n, 3);
  EXPECT_NEAR(s.seats[0].cx, (0.3 + 0.4 + 0.3) / 3, 1e-12);
  EXPECT_NEAR(s.seats[0].cy, 0.5, 1e-12);
  EXPECT_EQ(s.seats[1].n, 1);
  ASSERT_EQ(s.frames.size(), 2u);
  EXPECT_NEAR(s.frames[0].open.at(0), 0.05, 1e-12);  // the larger of two faces on one seat
  EXPECT_NEAR(s.frames[1].open.at(1), 0.04, 1e-12);

  const std::vector<Seat> seats{{0.2, 0.5, 1}, {0.5, 0.5, 2}, {0.8, 0.5, 20}, {0.9, 0.5, 19}};
  EXPECT_EQ(active_seats(seats, 23), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(active_seats(seats, 30), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(active_seats(seats, 240), (std::vector<int>{2}));
  EXPECT_NEAR(clamp_i(0.05), 0.16, 0);
  EXPECT_NEAR(clamp_i(0.95), 0.84, 0);
  EXPECT_NEAR(clamp_i(std::nan("")), 0.16, 0);
}

TEST(FigurefollowSwitch, TheMovingMouthWinsWithAHoldKeyframe) {
  // Seat A at x 0.25 talks until 3200 ms, seat B at x 0.75 after; every 125 ms for 6 s.
  std::vector<Sample> samples;
  for (int i = 0; i < 48; ++i) {
    const double t = 200 + i * 125.0;  // the first frame is not at 0
    const double wobble = (i % 2) * 0.03;
    const bool a_talks = t < 3200;
    samples.push_back(at(t, {{0.25, 0.4, a_talks ? wobble : 0.01}, {0.75, 0.6, a_talks ? 0.01 : wobble}}));
  }
  const Json a = decide(samples, {}, 48);
  EXPECT_EQ(a["mode"], "speaker-switch(2 seats)");
  EXPECT_EQ(a["seats"], 2);
  EXPECT_EQ(a["face_frames"], 48);
  // Windows start at 200 and last 800 ms; in [2600, 3400) both mouths move alike and the earlier
  // seat keeps it, so B's first win is [3400, 4200), its middle 3800.
  EXPECT_EQ(
      a["keyframes"].dump(),
      R"([{"t_ms":0.0,"focus_x":0.25,"focus_y":0.4},{"t_ms":3799.0,"focus_x":0.25,"focus_y":0.4},{"t_ms":3800.0,"focus_x":0.75,"focus_y":0.6}])");

  // Speakers alternating every 500 ms: no switch comes sooner than 1300 ms after the last.
  samples.clear();
  for (int i = 0; i < 160; ++i) {
    const double t = i * 125.0;
    const bool a_talks = static_cast<int>(t / 500) % 2 == 0;
    const double wobble = (i % 2) * 0.03;
    samples.push_back(at(t, {{0.25, 0.4, a_talks ? wobble : 0.01}, {0.75, 0.6, a_talks ? 0.01 : wobble}}));
  }
  const Json b = decide(samples, {}, 160);
  const auto& k = b["keyframes"];
  ASSERT_GE(k.size(), 3u);
  for (std::size_t i = 2; i < k.size(); i += 2) {
    EXPECT_EQ(k[i - 1]["t_ms"].get<double>() + 1, k[i]["t_ms"].get<double>());  // hold 1 ms before
    EXPECT_EQ(k[i - 1]["focus_x"], k[i - 2]["focus_x"]);                        // the old seat
    if (i >= 4) {
      EXPECT_GE(k[i]["t_ms"].get<double>() - k[i - 2]["t_ms"].get<double>(), 1300.0);  // far enough apart
    }
  }

  // Two active seats whose windows never hold two values for either: one subject.
  const Json c = decide({at(0, {{0.25, 0.5, 0.1}}), at(900, {{0.75, 0.5, 0.1}}), at(1800, {{0.25, 0.5, 0.1}}),
                         at(2700, {{0.75, 0.5, 0.1}})},
                        {}, 4);
  EXPECT_EQ(c["mode"], "single");

  // A sparse span (two bursts an hour apart) is judged without walking the hour window by window.
  samples.clear();
  for (int i = 0; i < 16; ++i) samples.push_back(at(i * 125.0, {{0.25, 0.4, (i % 2) * 0.03}, {0.75, 0.6, 0.01}}));
  for (int i = 0; i < 16; ++i)
    samples.push_back(at(3.6e9 + i * 125.0, {{0.25, 0.4, 0.01}, {0.75, 0.6, (i % 2) * 0.03}}));
  const Json d = decide(samples, {}, 32);
  ASSERT_EQ(d["keyframes"].size(), 3u);
  EXPECT_EQ(d["keyframes"][2]["focus_x"], 0.75);
  EXPECT_EQ(d["keyframes"][2]["t_ms"], 3.6e9 + 400);
}

TEST(FigurefollowSingle, OneSmoothedCameraAndTheFallbacks) {
  // A jump from x 0.2 to 0.8 between frames 125 ms apart moves the camera at most 0.05625 a frame.
  std::vector<Sample> samples;
  for (int i = 0; i < 40; ++i) samples.push_back(at(i * 125.0, {{i < 4 ? 0.2 : 0.8, 0.5, 0.0}}));
  const auto k = single_subject(samples, {});
  ASSERT_GE(k.size(), 5u);
  EXPECT_EQ(k[0].t_ms, 0);
  for (std::size_t i = 1; i < k.size(); ++i)
    EXPECT_LE(k[i].focus_x - k[i - 1].focus_x, 0.05625 * (k[i].t_ms - k[i - 1].t_ms) / 125 + 0.001);
  EXPECT_NEAR(k.back().focus_x, 0.8, 0.02);

  // Edges are held inside 0.16 .. 0.84; a still subject gives a keyframe about every 1.5 s.
  samples.clear();
  for (int i = 0; i < 50; ++i) samples.push_back(at(i * 125.0, {{0.05, 0.95, 0.0}}));
  const auto still = single_subject(samples, {});
  ASSERT_GE(still.size(), 4u);
  for (const auto& kf : still) {
    EXPECT_EQ(kf.focus_x, 0.16);
    EXPECT_EQ(kf.focus_y, 0.84);
  }
  EXPECT_EQ(still[1].t_ms - still[0].t_ms, 1500);

  // The most open mouth leads among several faces.
  const auto loud =
      single_subject({at(0, {{0.3, 0.5, 0.01}, {0.6, 0.5, 0.05}}), at(100, {{0.3, 0.5, 0.01}, {0.6, 0.5, 0.05}}),
                      at(200, {{0.3, 0.5, 0.01}, {0.6, 0.5, 0.05}})},
                     {});
  ASSERT_FALSE(loud.empty());
  EXPECT_EQ(loud[0].focus_x, 0.6);

  // Two faces and one attention centre: detections enough, but too few points for a camera.
  const Json few = decide({at(0, {{0.5, 0.5, 0}}), at(125, {{0.5, 0.5, 0}})}, {{250, 0.9, 0.9}}, 3);
  EXPECT_EQ(few.dump(), R"({"ok":true,"keyframes":[],"mode":"single","samples":3,"face_frames":2,"seats":1})");
  // No faces, five attention centres: the camera follows them.
  const Json looks = decide({}, {{0, 0.7, 0.3}, {125, 0.7, 0.3}, {250, 0.7, 0.3}, {375, 0.7, 0.3}, {500, 0.7, 0.3}}, 5);
  EXPECT_EQ(looks["keyframes"][0].dump(), R"({"t_ms":0.0,"focus_x":0.7,"focus_y":0.3})");
  EXPECT_EQ(looks["seats"], 0);
  // Under three detections: the reasoned empty answer.
  EXPECT_EQ(decide({at(0, {{0.5, 0.5, 0}})}, {{5, 0.1, 0.1}}, 9).dump(),
            R"({"ok":true,"keyframes":[],"samples":9,"detections":2,"reason":"insufficient detections"})");
}

TEST(FigurefollowLooking, FacesAndSaliency) {
  picture::FaceMarks m{{100, 40, 200, 160, 1.0}, std::vector<picture::Point>(68, {150, 130})};
  m.points[62].y = 125;
  m.points[66].y = 137;
  const auto faces = faces_of({m, picture::FaceMarks{{0, 0, 40, 40, 1.0}, {}}}, 400, 200);
  ASSERT_EQ(faces.size(), 2u);
  EXPECT_DOUBLE_EQ(faces[0].cx, 0.375);
  EXPECT_DOUBLE_EQ(faces[0].cy, 0.5);
  EXPECT_DOUBLE_EQ(faces[0].openness, 12.0 / 200);
  EXPECT_DOUBLE_EQ(faces[1].openness, 0);
  EXPECT_TRUE(faces_of({m}, 0, 0).empty());

  // A bright square on grey, right of centre and low: the attention goes there.
  auto img = fixtures::solid(320, 180, 90, 90, 90);
  fixtures::paint(img, 230, 110, 260, 140, 250, 250, 250);
  const auto map = picture::spectral_saliency(img);
  ASSERT_TRUE(map);
  float hi = 0, lo = 1;
  for (float v : map->cells) {
    hi = std::max(hi, v);
    lo = std::min(lo, v);
  }
  EXPECT_FLOAT_EQ(hi, 1.0f);
  EXPECT_GE(lo, 0.0f);
  const auto c = picture::saliency_centroid(*map);
  ASSERT_TRUE(c);
  EXPECT_GT(c->x, 0.6);
  EXPECT_GT(c->y, 0.55);
  EXPECT_FALSE(picture::spectral_saliency(picture::Image{}));

  picture::SaliencyMap small{2, 2, {0.0f, 0.04f, 0.0f, 0.5f}};
  const auto p = picture::saliency_centroid(small);
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->x, 0.5);  // only the cell above the floor: column 1 of 2, row 1 of 2
  EXPECT_DOUBLE_EQ(p->y, 0.5);
  EXPECT_FALSE(picture::saliency_centroid({2, 2, {0.0f, 0.04f, 0.0f, 0.01f}}));
  EXPECT_FALSE(picture::saliency_centroid({2, 2, {0.5f}}));  // cells that do not fill the map
  EXPECT_FALSE(picture::saliency_centroid({2, 1, {std::nanf(""), 0.0f}}));
}

namespace {
// One face in the middle of every picture whose centre is bright, none otherwise.
class ScriptedMarks final : public picture::LandmarkFinder {
 public:
  std::vector<picture::FaceMarks> find(const picture::Image& img) override {
    if (img.at(img.width / 2, img.height / 2)[0] < 128) return {};
    return {picture::FaceMarks{{img.width / 4, img.height / 4, img.width * 3 / 4, img.height * 3 / 4, 1.0}, {}}};
  }
  std::string engine() const override { return "scripted"; }
};
}  // namespace

TEST(FigurefollowRun, SamplesTheSpanCutToTheFile) {
  testkit::TempDir dir;
  const auto white = dir / "white.mp4";
  fixtures::ffmpeg({"-f", "lavfi", "-i", "color=c=white:s=320x180:r=25:d=2", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                    white.string()});
  Captured out;
  const auto frame =
      frame_of({"--in", white.string(), "--start-ms", "0", "--end-ms", "1000000000000000", "--hz", "4"}, out);
  const auto o = read_flags(frame);
  ASSERT_TRUE(o.ok());
  int attention_calls = 0;
  Lookers lookers{std::make_unique<ScriptedMarks>(), [&](const picture::Image&) {
                    ++attention_calls;
                    return std::optional<picture::FramePoint>();
                  }};
  const auto a = run(*o, lookers, frame);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ((*a)["samples"], 9);  // 0 .. 2000 every 250 ms
  EXPECT_EQ((*a)["face_frames"], 8);
  EXPECT_EQ((*a)["mode"], "single");
  EXPECT_EQ((*a)["keyframes"][0].dump(), R"({"t_ms":0.0,"focus_x":0.5,"focus_y":0.5})");
  EXPECT_EQ(attention_calls, 0);  // attention only for frames without a face
  EXPECT_NE(out.stdout_bytes().find("__MARLOW_PROGRESS__ {\"i\":0,\"n\":9,\"pct\":0,\"phase\":\"frames\"}"),
            std::string::npos);
  EXPECT_EQ(out.stdout_bytes().find("\"pct\":100"), std::string::npos);

  // A file that decodes nothing, or a folder: failures, not an empty track.
  const auto broken = fixtures::damaged_video(dir.path());
  const auto f2 = frame_of({"--in", broken.string(), "--start-ms", "0", "--end-ms", "1000"}, out);
  const auto r2 = run(*read_flags(f2), lookers, f2);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error(), NOTHING_DECODED);
  const auto f3 = frame_of({"--in", dir.path().string(), "--start-ms", "0", "--end-ms", "1000"}, out);
  const auto r3 = run(*read_flags(f3), lookers, f3);
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.error(), "the media is not a regular file: a folder");

  // A file with sound and no picture: nothing to follow over the span asked (past the one second
  // of sound), said as too few detections.
  const auto tone = dir / "tone.m4a";
  fixtures::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "aac", tone.string()});
  const auto f4 = frame_of({"--in", tone.string(), "--start-ms", "0", "--end-ms", "3000", "--hz", "4"}, out);
  const auto r4 = run(*read_flags(f4), lookers, f4);
  ASSERT_TRUE(r4.ok()) << r4.error();
  EXPECT_EQ(r4->dump(), R"({"ok":true,"keyframes":[],"samples":13,"detections":0,"reason":"insufficient detections"})");
}

TEST(FigurefollowRun, TheStagedToolFollowsAFaceAndLooksWhereThereIsNone) {
  testkit::TempDir dir;
  const auto tool = fixtures::sidecar("figurefollow");
  const auto face = fixtures::face_clip(dir.path(), 2);
  const auto run = fixtures::run_tool(tool, "__TRIMHALL_TRACK__",
                                      {"--in", face.string(), "--start-ms", "0", "--end-ms", "1900", "--hz", "4"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.answer["mode"], "single");
  EXPECT_EQ(run.answer["face_frames"], 8);
  ASSERT_FALSE(run.answer["keyframes"].empty());
  // The astronaut's face sits left of centre, high in the picture.
  EXPECT_LT(run.answer["keyframes"][0]["focus_x"].get<double>(), 0.5);
  EXPECT_LT(run.answer["keyframes"][0]["focus_y"].get<double>(), 0.4);

  const auto pattern = dir / "t.mp4";
  fixtures::ffmpeg(
      {"-f", "lavfi", "-i", "testsrc=s=640x360:r=10:d=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", pattern.string()});
  const auto none = fixtures::run_tool(tool, "__TRIMHALL_TRACK__",
                                       {"--in", pattern.string(), "--start-ms", "0", "--end-ms", "1500", "--hz", "4"});
  ASSERT_EQ(none.exit_code, 0) << none.out << none.err;
  EXPECT_EQ(none.answer["face_frames"], 0);
  EXPECT_FALSE(none.answer["keyframes"].empty());  // saliency gives the camera somewhere to look

  fixtures::expect_failure_answer(
      fixtures::run_tool(tool, "__TRIMHALL_TRACK__", {"--in", pattern.string(), "--start-ms", "5", "--end-ms", "5"}),
      USAGE);
}
