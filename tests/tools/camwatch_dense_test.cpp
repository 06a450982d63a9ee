/*
 * Checks the dense pass of camwatch from its smallest steps up to the whole tool. Flat grey ticks
 * and faces of known proportions go into read_tick through a tracker that answers from a script,
 * so the expected records can be written out as exact JSON. The frame clock, the flags, the worker
 * pool and the merging board are then checked with inputs worked out by hand. After that, small
 * clips made by ffmpeg go through run_dense, still with scripted faces, where the picture's
 * brightness becomes the face's height and so shows which frame was read. The last tests use the
 * dlib tracker on a real photograph, and finally the tool itself as a process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "camwatch/dense.hpp"
#include "picture/face_tracker.hpp"
#include "picture/landmarks.hpp"
#include "picture/video_source.hpp"
#include "picture_fixtures.hpp"
#include "recording_output.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace marlow::camwatch;
using namespace marlow::camwatch::dense;
using core::Json;
using picture::FrameBox;
using picture::Point;
using picture::TrackedFace;
namespace fs = std::filesystem;

namespace {

using Captured = fixtures::RecordingOutput;

// The output is passed in, not made here, so that a caller can read afterwards what was written to
// it.
frame::Frame frame_of(std::vector<std::string> args, frame::Output& out) {
  return fixtures::frame_for(frame::CAMWATCH, std::move(args), out);
}

// The two sides differ, so a mix-up of width and height would show in the measures. A box of 0.4 x
// 0.5 is 40 x 40 pixels here.
constexpr int W = 100, H = 80;

// A face whose box is (x, y, w, h) of a W x H frame, with a full set of regions laid out inside
// it: inner lips `open` of the box high, outer lips 0.2 high and 0.5 wide.
TrackedFace face(double x, double y, double w, double h, std::optional<float> conf = 1.0f, double open = 0.1) {
  // Without a confidence the face keeps only its box: neither landmarks nor a yaw, as from a
  // tracker that could not place them.
  TrackedFace f{{x, y, w, h}, std::nullopt, std::nullopt};
  if (!conf) return f;
  picture::FaceRegions r;
  r.confidence = *conf;
  const double px = x * W, py = y * H, pw = w * W, ph = h * H;
  // Boxes are fractions of the frame but landmarks are pixels of it, so a place inside the box is
  // scaled twice. For the box (0.1, 0.1, 0.4, 0.5), at(0.5, 0.5) is pixel (30, 28).
  auto at = [&](double fx, double fy) { return Point{px + fx * pw, py + fy * ph}; };
  // Centred on 0.75 of the box's height, half the opening to either side. With open 0.1 in a box
  // 40 pixels high the lips are 4 pixels apart, and 4 / 40 gives back the 0.1 the records expect
  // as "o".
  r.inner_lips = {at(0.4, 0.75 - open / 2), at(0.6, 0.75 + open / 2)};
  r.outer_lips = {at(0.25, 0.65), at(0.75, 0.85)};
  r.left_eye = {at(0.6, 0.35), at(0.7, 0.4)};
  r.right_eye = {at(0.3, 0.35), at(0.4, 0.4)};
  r.left_brow = {at(0.6, 0.25)};
  r.right_brow = {at(0.3, 0.25)};
  r.all = {at(0.2, 0.2), at(0.8, 0.9), at(0.5, 0.5)};
  f.marks = r;
  // A quarter is exact in binary, so it prints as 0.25 in the compared text.
  f.yaw = 0.25;
  return f;
}

// Hands out the faces it is given, and notes how it was asked.
class ScriptedTracker final : public picture::FaceTracker {
 public:
  // Left unset, the tracker finds no face, but the call is still noted in `asked`.
  std::function<std::vector<TrackedFace>(const picture::Image&, const std::optional<std::vector<FrameBox>>&)> script;
  // Not locked: a tracker belongs to one worker at a time, so tests that share notes between
  // workers keep their own list under a mutex.
  std::vector<std::optional<std::vector<FrameBox>>> asked;
  std::vector<TrackedFace> track(const picture::Image& gray,
                                 const std::optional<std::vector<FrameBox>>& boxes) override {
    asked.push_back(boxes);
    return script ? script(gray, boxes) : std::vector<TrackedFace>{};
  }
};

// A flat plane makes the difference between the two frames the same at every pixel, whatever box
// is measured. Without a previous level `prev` stays empty, which the records show as a motion of
// -1.
Tick tick_of(std::uint8_t level, std::optional<std::uint8_t> prev_level, std::int64_t t = 0) {
  Tick t0;
  t0.luma.assign(W * H, level);
  if (prev_level) t0.prev = std::vector<std::uint8_t>(W * H, *prev_level);
  t0.t_ms = t;
  return t0;
}

}  // namespace

// Compares whole records as text, so the order of the keys and the rounding of the numbers are
// part of what is checked.
TEST(CamwatchDenseTick, FacesAreKeptMeasuredAndOrdered) {
  struct Row {
    const char* name;
    std::vector<TrackedFace> faces;
    bool boxes_given;
    int limit;
    bool with_prev;
    // "openness" and "fsize" are those of the tallest face kept, and "faces" counts the faces
    // after the limit. In the last row three are found and the record says 2, with 0.2 and 0.4
    // from the face 0.4 high.
    std::string want;  // the record, t_ms 7
    // The boxes to hand the tracker for the next frame, tallest first, unlike "p", which runs left
    // to right. The last row has heights 0.4 then 0.3 here, but x 0.0 then 0.4 in "p".
    std::vector<FrameBox> track;
  };
  // Only its presence matters: the script ignores where the box lies, and read_tick treats the
  // faces that come back as followed ones, dropping those under 0.4 or without landmarks.
  const std::vector<FrameBox> one_box{{0.1, 0.1, 0.4, 0.5}};
  const Row rows[] = {
      {"no faces", {}, false, 2, true, R"({"t_ms":7,"openness":0.0,"face":0,"faces":0,"fsize":0.0,"p":[]})", {}},
      {"no previous frame: no motion",
       {face(0.1, 0.1, 0.4, 0.5)},
       false,
       2,
       false,
       R"({"t_ms":7,"openness":0.1,"face":1,"faces":1,"fsize":0.5,"p":[{"x":0.1,"y":0.1,"w":0.4,"h":0.5,"o":0.1,"lh":0.2,"lw":0.5,"mm":-1.0,"hm":-1.0,"c":1.0,"yaw":0.25}]})",
       {{0.1, 0.1, 0.4, 0.5}}},
      {"identical frames: no motion where the boxes hold",
       {face(0.1, 0.1, 0.4, 0.5)},
       false,
       2,
       true,
       R"({"t_ms":7,"openness":0.1,"face":1,"faces":1,"fsize":0.5,"p":[{"x":0.1,"y":0.1,"w":0.4,"h":0.5,"o":0.1,"lh":0.2,"lw":0.5,"mm":0.0,"hm":0.0,"c":1.0,"yaw":0.25}]})",
       {{0.1, 0.1, 0.4, 0.5}}},
      {"no landmarks: zeros, no motion, its own box to follow",
       {face(0.2, 0.3, 0.2, 0.25, std::nullopt)},
       false,
       2,
       true,
       R"({"t_ms":7,"openness":0.0,"face":1,"faces":1,"fsize":0.25,"p":[{"x":0.2,"y":0.3,"w":0.2,"h":0.25,"o":0.0,"lh":0.0,"lw":0.0,"mm":-1.0,"hm":-1.0,"c":0.0,"yaw":0.0}]})",
       {{0.2, 0.3, 0.2, 0.25}}},
      {"followed: 0.39 is let go, 0.4 kept",
       {face(0.5, 0.1, 0.3, 0.3, 0.39f), face(0.1, 0.1, 0.2, 0.2, 0.4f), face(0.6, 0.6, 0.3, 0.3, std::nullopt)},
       true,
       4,
       false,
       R"({"t_ms":7,"openness":0.1,"face":1,"faces":1,"fsize":0.2,"p":[{"x":0.1,"y":0.1,"w":0.2,"h":0.2,"o":0.1,"lh":0.2,"lw":0.5,"mm":-1.0,"hm":-1.0,"c":0.4,"yaw":0.25}]})",
       {{0.1, 0.1, 0.2, 0.2}}},
      {"a whole-frame search keeps low confidences",
       {face(0.5, 0.1, 0.3, 0.3, 0.1f)},
       false,
       2,
       false,
       R"({"t_ms":7,"openness":0.1,"face":1,"faces":1,"fsize":0.3,"p":[{"x":0.5,"y":0.1,"w":0.3,"h":0.3,"o":0.1,"lh":0.2,"lw":0.5,"mm":-1.0,"hm":-1.0,"c":0.1,"yaw":0.25}]})",
       {{0.5, 0.1, 0.3, 0.3}}},
      {"three faces, limit 2: the two tallest, listed left to right",
       {face(0.7, 0.1, 0.2, 0.2, 1.0f, 0.3), face(0.4, 0.1, 0.2, 0.4, 1.0f, 0.2), face(0.0, 0.1, 0.2, 0.3, 1.0f, 0.05)},
       false,
       2,
       false,
       R"({"t_ms":7,"openness":0.2,"face":1,"faces":2,"fsize":0.4,"p":[{"x":0.0,"y":0.1,"w":0.2,"h":0.3,"o":0.05,"lh":0.2,"lw":0.5,"mm":-1.0,"hm":-1.0,"c":1.0,"yaw":0.25},{"x":0.4,"y":0.1,"w":0.2,"h":0.4,"o":0.2,"lh":0.2,"lw":0.5,"mm":-1.0,"hm":-1.0,"c":1.0,"yaw":0.25}]})",
       {{0.4, 0.1, 0.2, 0.4}, {0.0, 0.1, 0.2, 0.3}}},
  };
  for (const auto& row : rows) {
    ScriptedTracker tracker;
    // The checks inside run when read_tick calls the tracker, so they cover what it passes on: the
    // tick's luma wrapped as a grey picture, and boxes only when it was given some.
    tracker.script = [&](const picture::Image& img, const auto& boxes) {
      EXPECT_EQ(img.width, W);
      EXPECT_EQ(img.format, picture::PixelFormat::Gray);
      EXPECT_EQ(boxes.has_value(), row.boxes_given);
      return row.faces;
    };
    const auto given = row.boxes_given ? std::optional(one_box) : std::nullopt;
    // Both planes are at level 90, so a previous frame yields a motion of exactly 0.0 and a
    // missing one yields -1.0. The two must stay apart: the first means still, the second not
    // measured.
    const auto r = read_tick(tick_of(90, row.with_prev ? std::optional<std::uint8_t>(90) : std::nullopt, 7), W, H,
                             row.limit, given, tracker);
    EXPECT_EQ(r.record.dump(), row.want) << row.name;
    // Stops here on a wrong count, since the loop below indexes both lists by the same number.
    ASSERT_EQ(r.track.size(), row.track.size()) << row.name;
    for (std::size_t i = 0; i < r.track.size(); ++i) {
      EXPECT_NEAR(r.track[i].x, row.track[i].x, 1e-9) << row.name;
      EXPECT_NEAR(r.track[i].y, row.track[i].y, 1e-9) << row.name;
      EXPECT_NEAR(r.track[i].w, row.track[i].w, 1e-9) << row.name;
      EXPECT_NEAR(r.track[i].h, row.track[i].h, 1e-9) << row.name;
    }
  }
}

TEST(CamwatchDenseTick, MotionAndDegenerateRegions) {
  ScriptedTracker tracker;
  // Outer lips of one point and regions against the frame's edge.
  TrackedFace edge = face(0.1, 0.1, 0.4, 0.5);
  // One point spans no width and no height, so the measures taken from the lips are 0 and the
  // mouth has no area in which to measure motion.
  edge.marks->outer_lips = {{99.5, 40}};
  edge.marks->inner_lips = {{50, 40}};
  tracker.script = [&](const auto&, const auto&) { return std::vector<TrackedFace>{edge}; };
  auto r = read_tick(tick_of(100, 50), W, H, 2, std::nullopt, tracker);
  // Refers into r.record, so these checks must come before `r` is assigned again below.
  const Json& p = r.record["p"][0];
  EXPECT_EQ(p["o"], 0.0);
  EXPECT_EQ(p["lh"], 0.0);
  EXPECT_EQ(p["lw"], 0.0);
  EXPECT_EQ(p["mm"], -1.0);                              // a mouth box of no size
  // The head's motion is still measured although the mouth's is not. The tolerance leaves room for
  // rounding: 50 / 255 is 0.19608, and 0.196 lies within 0.0001 of it.
  EXPECT_NEAR(p["hm"].get<double>(), 50 / 255.0, 1e-4);  // every pixel 50 levels apart

  // A face box of no size gives measures of 0, not NaN or infinity.
  TrackedFace flat = face(0.1, 0.1, 0.4, 0.5);
  // The landmarks keep their real extent while the box shrinks to nothing, so a lip height over
  // the box's height would be a division by zero.
  flat.box = {0.1, 0.1, 0, 0};
  flat.yaw = std::nan("");
  tracker.script = [&](const auto&, const auto&) { return std::vector<TrackedFace>{flat}; };
  r = read_tick(tick_of(100, 100), W, H, 2, std::nullopt, tracker);
  // JSON has no way to write NaN or infinity, so one such number would spoil the record for
  // whoever reads it.
  for (const auto& [k, v] : r.record["p"][0].items()) EXPECT_TRUE(std::isfinite(v.get<double>())) << k;
  EXPECT_EQ(r.record["p"][0]["yaw"], 0.0);

  // A detector that throws leaves the frame without faces.
  tracker.script = [&](const auto&, const auto&) -> std::vector<TrackedFace> {
    // The tick still gets its record, with its time and no faces, so one failing frame leaves no
    // gap in the samples. The empty track list makes the next frame search the whole picture.
    throw std::runtime_error("model fault");
  };
  r = read_tick(tick_of(100, 100), W, H, 2, std::nullopt, tracker);
  EXPECT_EQ(r.record.dump(), R"({"t_ms":0,"openness":0.0,"face":0,"faces":0,"fsize":0.0,"p":[]})");
  EXPECT_TRUE(r.track.empty());

  // A luma plane of the wrong size never reaches the detector.
  ScriptedTracker idle;
  // One byte short: 7999 where 100 x 80 needs 8000. The idle tracker notes every call it gets, so
  // an empty `asked` proves it was not called.
  Tick bad = tick_of(1, std::nullopt);
  bad.luma.pop_back();
  r = read_tick(bad, W, H, 2, std::nullopt, idle);
  EXPECT_TRUE(idle.asked.empty());
  EXPECT_EQ(r.record["face"], 0);
  EXPECT_TRUE(r.track.empty());
}

TEST(CamwatchDenseTick, BoxesAndDifferences) {
  const std::vector<Point> lips{{10, 20}, {30, 40}}, eye{{50, 10}};
  // The points span 10 to 30 across and 20 to 40 down, a box of 20 x 20. The margins are shares of
  // that size added on either side: 0.25 x 20 = 5 makes x 5 and w 30, and 0.6 x 20 = 12 makes y 8
  // and h 44.
  const auto b = landmark_box({&lips}, 0.25, 0.6);
  ASSERT_TRUE(b);
  EXPECT_DOUBLE_EQ(b->x, 5);
  EXPECT_DOUBLE_EQ(b->y, 8);
  EXPECT_DOUBLE_EQ(b->w, 30);
  EXPECT_DOUBLE_EQ(b->h, 44);
  // Several regions give one box around all their points: x 10 to 50 and y 10 to 40, hence 40 x
  // 30.
  const auto both = landmark_box({&lips, &eye}, 0, 0);
  EXPECT_DOUBLE_EQ(both->w, 40);
  EXPECT_DOUBLE_EQ(both->h, 30);
  const std::vector<Point> none;
  // No points give no box at all, not one of size zero at the origin.
  EXPECT_FALSE(landmark_box({&none}, 0.1, 0.1));

  std::vector<std::uint8_t> a(W * H, 10), c(W * H, 10);
  // One differing row lets the expected mean be counted in rows: a box over rows 4 and 5 has half
  // its pixels 245 levels apart, so 245 / 255 / 2.
  for (int x = 0; x < W; ++x) c[5 * W + x] = 255;  // row 5 differs by 245
  const double nan = std::nan("");
  // Boxes are in pixels here, as x, y, w, h. A measure needs at least two whole pixels each way
  // once the box is clipped to the frame, else it is -1: x 98.5 leaves columns 98 and 99, x 99
  // leaves one. Converting 1e300 to an integer is undefined in C++, so the clipping has to come
  // first.
  struct Row {
    PixelBox box;
    double want;
  } rows[] = {
      {{0, 0, 4, 4}, 0},
      {{0, 4, 4, 2}, 245.0 / 255 / 2},
      {{-50, -50, 52, 52}, 0},                // clipped to 2 x 2 at the corner
      {{98.5, 0, 10, 10}, 245.0 / 255 / 10},  // two columns inside (edges cut to whole pixels)
      {{99, 0, 10, 10}, -1},                  // one column inside
      {{0, 0, 1.9, 10}, -1},
      {{nan, 0, 10, 10}, -1},  // a NaN box measures nothing
      {{0, 0, 1e300, 1e300}, 245.0 / 255 / H},
      {{0, 0, -5, -5}, -1},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i)
    EXPECT_NEAR(mean_abs_diff(a, c, W, H, rows[i].box), rows[i].want, 1e-9) << "row " << i;
  // Planes of different lengths are refused with -1, not read past the shorter one's end.
  EXPECT_EQ(mean_abs_diff(a, std::vector<std::uint8_t>(3), W, H, {0, 0, 4, 4}), -1);

  EXPECT_TRUE(gray_buffer(a, W, H));
  // The byte count must be exactly width times height, so one row more than the plane holds is
  // refused.
  EXPECT_FALSE(gray_buffer(a, W, H + 1));
  // Here 0 x 0 does match the empty plane's length, and below -100 x -80 does match 8000, so the
  // product alone would let both through. The sides must be above zero as well.
  EXPECT_FALSE(gray_buffer({}, 0, 0));
  EXPECT_FALSE(gray_buffer(a, -W, -H));
}

// A frame is chosen when it reaches the due time or falls just short of it. With 250 due, 240 is
// taken and 230 is not. The due time then moves along the fixed grid, not from the frame's own
// time: after 270 the next is 500, not 520, so late frames cause no drift.
TEST(CamwatchDenseChoice, DueTimes) {
  struct Row {
    double step;
    std::vector<double> times;
    std::vector<bool> chosen;
    // The next due time after the last frame. For the frame at 1e15 a clock that moved on one step
    // at a time would need 10^12 steps, so this row also guards against a loop that seems never to
    // end.
    double due_after;
  };
  const Row rows[] = {
      {250, {0, 250, 500, 750}, {true, true, true, true}, 1000},
      {250, {0, 270, 500}, {true, true, true}, 750},
      {250, {0, 230, 240}, {true, false, true}, 500},
      {250, {0, 40, 80, 120, 160, 200, 240, 280}, {true, false, false, false, false, false, true, false}, 500},
      {250, {-100, -20, -10}, {false, false, true}, 250},
      {250, {1000}, {true}, 1250},  // a late frame answers every step it passed
      {1000, {1e15}, {true}, 1e15 + 1000},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // A new clock for each row, because the due time carries over from one frame to the next.
    DueClock clock(0, rows[i].step);
    for (std::size_t k = 0; k < rows[i].times.size(); ++k)
      EXPECT_EQ(clock.choose(rows[i].times[k]), rows[i].chosen[k]) << "row " << i << " frame " << k;
    EXPECT_DOUBLE_EQ(clock.due(), rows[i].due_after) << "row " << i;
  }
}

// Text that is not a whole number falls back to the default, while a number out of range is moved
// to the nearest bound: "1.5" workers gives 3, and -1 gives 1. Widths differ: zero, negative or
// non-finite ones give the default of 960.
TEST(CamwatchDenseChoice, FlagsAreBoundedAndSizesEven) {
  struct Row {
    std::vector<std::string> args;
    // In the order max_faces, workers, width, detect_every, so the defaults read 2, 3, 960, 5.
    Settings want;
  };
  const Row rows[] = {
      {{}, {2, 3, 960, 5}},
      {{"--max-faces", "0", "--workers", "0", "--detect-every", "0"}, {1, 1, 960, 1}},
      {{"--detect-every", "-3", "--workers", "-1"}, {2, 1, 960, 1}},
      {{"--max-faces", "x", "--workers", "1.5", "--detect-every", ""}, {2, 3, 960, 5}},
      {{"--max-faces", "999999999999", "--workers", "100000", "--detect-every", "99999999999999"},
       {MAX_FACES_MAX, WORKERS_LIMIT, 960, DETECT_EVERY_MAX}},
      {{"--width", "nan"}, {2, 3, 960, 5}},
      {{"--width", "0"}, {2, 3, 960, 5}},
      {{"--width", "-640"}, {2, 3, 960, 5}},
      {{"--width", "inf"}, {2, 3, 960, 5}},
      {{"--width", "4000"}, {2, 3, 4000, 5}},
      {{"--width", "320.5"}, {2, 3, 320.5, 5}},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    Captured out;
    auto args = rows[i].args;
    const auto s = read_settings(frame_of(args, out));
    EXPECT_EQ(s.max_faces, rows[i].want.max_faces) << "row " << i;
    EXPECT_EQ(s.workers, rows[i].want.workers) << "row " << i;
    // A width of 4000 is kept as asked. It is out_size that holds it to the video's own width.
    EXPECT_EQ(s.width, rows[i].want.width) << "row " << i;
    EXPECT_EQ(s.detect_every, rows[i].want.detect_every) << "row " << i;
  }
  // The height follows the shape of the source: 960 x 1080 / 1920 = 540.
  EXPECT_EQ(out_size(1920, 1080, 960), (OutSize{960, 540}));
  // Pictures are never enlarged, so a wider request gives the source's own size.
  EXPECT_EQ(out_size(1920, 1080, 4000), (OutSize{1920, 1080}));
  // 960 x 1920 / 1080 is 1706.67, which becomes the even 1706.
  EXPECT_EQ(out_size(1080, 1920, 960), (OutSize{960, 1706}));
  // A negative side counts by its magnitude, so this is the same size as the line above.
  EXPECT_EQ(out_size(-1080, 1920, 960), (OutSize{960, 1706}));
  // Neither side goes below 2, the smallest even size, although the height would come to 0.56.
  EXPECT_EQ(out_size(1920, 1080, 1), (OutSize{2, 2}));
  // A source without a width has no shape to scale, so the size is the empty one.
  EXPECT_EQ(out_size(0, 1080, 960), (OutSize{}));
}

TEST(CamwatchDenseMerge, BatchesOnThreeWorkersMergeInTickOrder) {
  // Each frame's level is its tick index; a face on every even frame.
  std::vector<Json> progress;
  // Merges run on the workers' threads and call the progress function from there, so the list
  // needs a lock. The list, the lock and the board are declared before the pool and so outlive its
  // workers.
  std::mutex plock;
  // Planned for 10 ticks although 12 will come, as when the estimate falls short of the real
  // count.
  TickBoard board(10, [&](const Json& p) {
    std::lock_guard<std::mutex> hold(plock);
    progress.push_back(p);
  });
  // Atomic because the factory may run on several workers at once.
  std::atomic<int> trackers{0};
  std::mutex asked_lock;
  std::vector<std::pair<int, bool>> asked;  // (frame level, boxes given)
  auto make = [&]() -> std::unique_ptr<picture::FaceTracker> {
    ++trackers;
    auto t = std::make_unique<ScriptedTracker>();
    t->script = [&](const picture::Image& img, const std::optional<std::vector<FrameBox>>& boxes) {
      // Every pixel holds the tick's index, so the first byte tells which frame this is, whichever
      // worker has it.
      const int level = img.bytes[0];
      {
        std::lock_guard<std::mutex> hold(asked_lock);
        asked.emplace_back(level, boxes.has_value());
      }
      return level % 2 == 0 ? std::vector<TrackedFace>{face(0.1, 0.1, 0.3, level / 100.0 + 0.1)}
                            : std::vector<TrackedFace>{};
    };
    return t;
  };
  {
    // Each worker reads a batch with its own tracker, then merges the records into the one board
    // they share.
    BatchPool pool(3, make, [&](Batch& b, picture::FaceTracker& t) { board.merge(read_batch(b, W, H, 2, t)); });
    for (std::size_t first = 0; first < 12; first += 3) {
      Batch b;
      // The place of the batch's first tick in the whole run, which lets the board put records in
      // order when a later batch finishes first.
      b.first = first;
      for (std::size_t i = first; i < first + 3; ++i)
        b.ticks.push_back(tick_of(static_cast<std::uint8_t>(i), std::nullopt, static_cast<std::int64_t>(i * 250)));
      pool.submit(std::move(b));
    }
    // Must come before the checks: until it returns, workers may still be reading or merging.
    pool.wait();
  }
  // Trackers are made per worker, not per batch: four batches, three trackers.
  EXPECT_EQ(trackers, 3);
  const Json s = board.samples(12);
  ASSERT_EQ(s.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(s[i]["t_ms"], i * 250);
    EXPECT_EQ(s[i]["face"], i % 2 == 0 ? 1 : 0);
  }
  // The even ticks 0, 2, 4, 6, 8 and 10.
  EXPECT_EQ(board.face_frames(), 6);
  // A batch's first frame searches the whole frame; a frame after one with a face follows it;
  // a frame after one without searches again.
  ASSERT_EQ(asked.size(), 12u);
  // The calls come in no fixed order, so each is judged by its own level. Boxes are expected for
  // frames 1, 5, 7 and 11 only: frame 3 starts a batch, and frame 4 follows 3, which had no face.
  for (const auto& [level, boxes] : asked)
    EXPECT_EQ(boxes, level % 3 != 0 && (level - 1) % 2 == 0) << "frame " << level;
  // Four batches: 30, 60, 90 then 100 (12 ticks over a planned 10); "i" is done - 1.
  ASSERT_EQ(progress.size(), 4u);
  // Progress counts the ticks done, not which batch brought them, so the same four reports come in
  // the same order whichever worker finishes first.
  for (std::size_t k = 0; k < progress.size(); ++k) {
    EXPECT_EQ(progress[k]["pct"], std::min<int>(100, 30 * static_cast<int>(k + 1)));
    EXPECT_EQ(progress[k]["i"], 3 * k + 2);
    EXPECT_EQ(progress[k]["n"], 10);
  }
}

TEST(CamwatchDenseMerge, OutOfOrderBatchesAndProgressPastTheEstimate) {
  std::vector<Json> progress;
  // Two planned ticks are already reached by the first merge. The later merges would say 100
  // again, and a percentage that has not changed is not reported.
  TickBoard board(2, [&](const Json& p) { progress.push_back(p); });
  auto rec = [](int t, int face) { return Json{{"t_ms", t}, {"face", face}}; };
  // Pairs of a tick's index and its record. Ticks 2 and 3 arrive before 0 and 1, yet the samples
  // must come out from 0 to 4.
  board.merge({{2, rec(2, 1)}, {3, rec(3, 0)}});
  board.merge({{0, rec(0, 0)}, {1, rec(1, 1)}});
  board.merge({{4, rec(4, 1)}});
  const Json s = board.samples(5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s[i]["t_ms"], i);
  // Ticks 1, 2 and 4 carry a face.
  EXPECT_EQ(board.face_frames(), 3);
  ASSERT_EQ(progress.size(), 1u);  // 100 at once, and it stays there
  EXPECT_EQ(progress[0]["pct"], 100);
  EXPECT_EQ(progress[0]["i"], 1);
}

// Runs the whole dense pass on real clips: flags, decoding, the clock, the pool and the merge are
// the real ones, and only the faces are scripted. The clips lie in a folder that goes away with
// each test.
class CamwatchDenseRun : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  // ffmpeg applies options to the file named after them, so `extra` stands behind the input in
  // order to act on the encoding. Sources need even sides, which H.264 in yuv420p requires.
  fs::path clip(const std::string& name, const std::string& source, const std::vector<std::string>& extra = {}) {
    const auto p = dir / name;
    std::vector<std::string> args{"-f", "lavfi", "-i", source};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", p.string()});
    fixtures::ffmpeg(args);
    return p;
  }
  // Flags that cannot be read come back as an error before any decoding starts, in the same form
  // as an error of the run itself, so tests check both alike.
  core::Result<Json> run(const std::vector<std::string>& args, std::vector<Json>* progress = nullptr) {
    Captured out;
    const auto frame = frame_of(args, out);
    const auto o = read_flags(frame);
    if (!o) return core::err(o.error());
    auto r = run_dense(
        *o,
        [] {
          auto t = std::make_unique<ScriptedTracker>();
          // A face whose height follows the frame's mean level.
          t->script = [](const picture::Image& img, const auto&) {
            // The mean of the grey levels over 255 becomes the height of the face, so "fsize" in a
            // sample tells how bright the frame behind it was.
            double sum = 0;
            for (auto b : img.bytes) sum += b;
            return std::vector<TrackedFace>{face(0.1, 0.1, 0.3, sum / img.bytes.size() / 255.0)};
          };
          return t;
        },
        frame);
    // Progress goes to standard output as marked lines, one JSON object on each, so it is picked
    // out of the captured text after the run.
    if (progress) {
      const std::string text = out.stdout_bytes();
      for (std::size_t at = 0; (at = text.find("__MARLOW_PROGRESS__ ", at)) != std::string::npos;) {
        // The length of the marker with its trailing space. The JSON runs from there to the end of
        // the line.
        at += 20;
        progress->push_back(Json::parse(text.substr(at, text.find('\n', at) - at)));
      }
    }
    return r;
  }
};

TEST_F(CamwatchDenseRun, FramesAtTheRateUprightAndScaled) {
  // 4 s of 25 frames a second, stored sideways with a display turn: shown as 180 x 320.
  const auto side = clip("side.mp4", "testsrc2=s=320x180:r=25:d=4");
  const auto p = dir / "turned.mp4";
  // The stream is copied, so the stored frames stay 320 x 180 and only the display turn is added.
  // Sizes in the answer must follow the picture as shown.
  fixtures::ffmpeg({"-i", side.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90", p.string()});
  std::vector<Json> progress;
  const auto a = run({"--in", p.string(), "--start-ms", "1000", "--end-ms", "2000", "--offset-ms", "300", "--dense",
                      "--width", "90", "--detect-every", "2", "--workers", "3"},
                     &progress);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ((*a)["width"], 90);
  EXPECT_EQ((*a)["height"], 160);
  EXPECT_EQ((*a)["hz"], 4.0);
  EXPECT_EQ((*a)["workers"], 3);
  EXPECT_EQ((*a)["detect_every"], 2);
  EXPECT_EQ((*a)["decoded"], 26);  // 1000 .. 2000 ms at 40 ms
  ASSERT_EQ((*a)["count"], 5);
  // The due times are 1000, 1250, 1500, 1750 and 2000, and frames lie 40 ms apart. 1240 is near
  // enough to 1250, but 1480 is too far from 1500, so 1520 is taken.
  const std::int64_t want[] = {700, 940, 1220, 1460, 1700};  // 1000, 1240, 1520, 1760, 2000 less 300
  for (int i = 0; i < 5; ++i) EXPECT_EQ((*a)["samples"][i]["t_ms"], want[i]) << i;
  EXPECT_EQ((*a)["face_frames"], 5);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["pct"], 100);
  // One second at 4 a second is planned as 4 ticks, though a fifth falls on the end itself. The
  // percentage still ends at 100.
  EXPECT_EQ(progress.back()["n"], 4);

  // "--hz" 0.5 samples once a second but answers 0.5; an end far past the file is cut to it.
  const auto slow =
      run({"--in", p.string(), "--start-ms", "0", "--end-ms", "1000000000000000", "--hz", "0.5", "--dense"});
  ASSERT_TRUE(slow.ok()) << slow.error();
  EXPECT_EQ((*slow)["hz"], 0.5);
  EXPECT_EQ((*slow)["count"], 4);  // 0, 1000, 2000, 3000 (the file ends at 3960)
  // The default width of 960 is more than the 180 the clip shows, so the picture keeps its size.
  EXPECT_EQ((*slow)["width"], 180);
}

// Frames the clock cannot choose are left undecoded where no other frame refers to them. The
// ticks are still those a reading of every frame chooses, each with its own picture (frame k of
// the clip is grey at level 16 + 2 k, and the scripted face is as high as the frame is bright),
// and "decoded" still counts every frame of the span; the decoder made no more frames than the
// clip's reference frames and the ticks.
TEST_F(CamwatchDenseRun, FramesNoTickChoosesAreLeftUndecoded) {
  // The last of the 120 frames has level 16 + 2 x 119 = 254, still within a byte. The encoder
  // settings fix runs of three B-frames that no other frame refers to, and the low -qp keeps
  // neighbouring levels apart.
  const auto p = clip("steps.mp4", "color=c=black:s=96x64:r=30:d=4,geq=lum='16+2*N':cb=128:cr=128",
                      {"-qp", "4", "-x264-params", "bframes=3:b-adapt=0:b-pyramid=none:scenecut=0:keyint=60"});
  const auto kept = dir / "kept.framecrc";
  // Placed before the input, -skip_frame acts on the decoder, so the list holds only the frames
  // that others refer to.
  fixtures::ffmpeg({"-skip_frame", "noref", "-i", p.string(), "-f", "framecrc", kept.string()});
  const std::string crc = testkit::read_file(kept);
  // The framecrc format writes one line per frame after header lines that start with "#", so lines
  // less "#" signs is the number of frames.
  const auto refs = std::count(crc.begin(), crc.end(), '\n') - std::count(crc.begin(), crc.end(), '#');
  // Were most frames needed by others, the bound at the end would hold even for a decoder that
  // skips nothing.
  ASSERT_LT(refs, 60) << "the clip has no frames a decoder may leave out";

  // Every frame's time and the face height the script gives it, from a reading of every frame.
  struct Seen {
    double t_ms, h;
  };
  std::vector<Seen> every;
  auto whole = picture::SequentialReader::open(p.string());
  ASSERT_TRUE(whole.ok());
  while (whole->next()) {
    // The clip's own size and the same grey format as the run, so the mean here is the one the
    // scripted tracker will compute.
    const auto img = whole->picture(picture::Fit::exact(96, 64), picture::PixelFormat::Gray);
    double sum = 0;
    for (auto b : img.bytes) sum += b;
    every.push_back({whole->time() * 1000.0, sum / img.bytes.size() / 255.0});
  }
  ASSERT_EQ(every.size(), 120u);

  struct Row {
    std::string start, end, hz;
  };
  // The rates differ in how they meet the 30 frames a second: 4 leaves most frames unchosen, 7 has
  // a step that is no whole number of frames, and 30 chooses every frame, so nothing may be
  // skipped.
  const Row rows[] = {{"0", "4000", "4"}, {"700", "3300", "7"}, {"0", "4000", "30"}};
  for (const auto& row : rows) {
    const std::string name = row.hz + " Hz from " + row.start;
    const double from = std::stod(row.start), end = std::stod(row.end), step = 1000.0 / std::stod(row.hz);
    DueClock clock(from, step);
    std::vector<Seen> ticks;
    int in_span = 0;
    for (const auto& f : every) {
      // Repeats the rule for the span: a frame just short of the start still belongs to it, and
      // one exactly at the end does too.
      if (f.t_ms + DUE_SLACK_MS < from) continue;
      if (f.t_ms > end) break;
      ++in_span;
      if (clock.choose(f.t_ms)) ticks.push_back(f);
    }
    // The counter also holds the frames of the reading above, so only the difference belongs to
    // this run. Nothing else may decode between the two calls.
    const auto before = picture::frames_decoded();
    const auto a = run({"--in", p.string(), "--start-ms", row.start, "--end-ms", row.end, "--hz", row.hz, "--dense"});
    const auto decoded = picture::frames_decoded() - before;
    ASSERT_TRUE(a.ok()) << name << ": " << a.error();
    EXPECT_EQ((*a)["decoded"], in_span) << name;
    ASSERT_EQ((*a)["count"], ticks.size()) << name;
    for (std::size_t i = 0; i < ticks.size(); ++i) {
      EXPECT_EQ((*a)["samples"][i]["t_ms"], std::llround(ticks[i].t_ms)) << name << " tick " << i;
      // Records keep three decimals, so the expected height is rounded the same way before the two
      // are compared.
      EXPECT_EQ((*a)["samples"][i]["fsize"], std::round(ticks[i].h * 1000.0) / 1000.0) << name << " tick " << i;
    }
    // Reference frames have to be decoded for the sake of others, and a tick may need one frame
    // more. At 4 a second that is at most the reference frames plus 16, while "decoded" still says
    // 120.
    EXPECT_LE(decoded, static_cast<std::uint64_t>(refs) + ticks.size()) << name << ": " << refs << " reference frames";
  }
}

TEST_F(CamwatchDenseRun, EmptySpansAndFilesThatGiveNothing) {
  const auto p = clip("short.mp4", "testsrc2=s=160x120:r=25:d=1");
  // The clip lasts one second, so a span from 5000 ms holds no frame. That is a good answer with
  // no samples, not an error.
  const auto after = run({"--in", p.string(), "--start-ms", "5000", "--end-ms", "6000", "--dense"});
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after->dump(), R"({"ok":true,"dense":true,"samples":[],"face_frames":0,"count":0})");

  const auto broken = fixtures::damaged_video(dir.path());
  // Here the span lies within the video but no frame of it can be decoded, which must be told
  // apart from an empty span.
  const auto damaged = run({"--in", broken.string(), "--start-ms", "0", "--end-ms", "1000", "--dense"});
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error(), NOTHING_DECODED);

  const auto sound = dir / "tone.wav";
  fixtures::tone(sound, "sin(2*PI*440*t)", 1);
  const auto audio = run({"--in", sound.string(), "--start-ms", "0", "--end-ms", "1000", "--dense"});
  ASSERT_FALSE(audio.ok());
  EXPECT_EQ(audio.error(), NO_VIDEO_TRACK);

  const auto text = dir / "notes.mp4";
  testkit::write_file(text, "not a video at all");
  const auto unreadable = run({"--in", text.string(), "--start-ms", "0", "--end-ms", "1000", "--dense"});
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), CANNOT_READ);

  const auto folder = run({"--in", dir.path().string(), "--start-ms", "0", "--end-ms", "1000", "--dense"});
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "the media is not a regular file: a folder");
}

TEST(CamwatchDenseTracker, TheRealTrackerFindsFollowsAndLetsGo) {
  // The folder does not exist, yet loading must succeed, so the model has to be found elsewhere on
  // the machine.
  auto model = picture::load_landmark_model(fs::path("/nonexistent"));
  ASSERT_TRUE(model.ok()) << model.error();
  auto tracker = picture::dlib_face_tracker(*model);
  auto g = picture::FrameGrabber::open(fixtures::face_photo().string());
  ASSERT_TRUE(g.ok());
  const auto f = g->grab(0, picture::Fit::native(), picture::PixelFormat::Gray);
  ASSERT_TRUE(f);
  const auto found = tracker->track(f->image, std::nullopt);
  ASSERT_GE(found.size(), 1u);
  // Copied out of the list, whose count was checked above since an empty one would have no element
  // to point to.
  auto tallest =
      *std::max_element(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.box.h < b.box.h; });
  ASSERT_TRUE(tallest.marks);
  EXPECT_GE(tallest.marks->confidence, 0.5f);  // found by the detector itself: margin 0 or more
  // The usual 68-point layout, of which the inner lips are 8.
  EXPECT_EQ(tallest.marks->all.size(), 68u);
  EXPECT_EQ(tallest.marks->inner_lips.size(), 8u);
  ASSERT_TRUE(tallest.yaw);
  EXPECT_LT(std::abs(*tallest.yaw), 0.6);  // a face turned a little, not in profile

  // Followed in its own box it holds; a box of sky and suit of the same size is let go.
  const FrameBox elsewhere{0.7, 0.6, tallest.box.w, tallest.box.h};
  // The answer holds one face per box, in the order given, even for a box that lost its face. That
  // is why the indices below tell which box is meant, and why dropping weak ones is left to
  // read_tick.
  const auto followed = tracker->track(f->image, std::vector<FrameBox>{tallest.box, elsewhere, {0.5, 0.5, 0, 0}});
  ASSERT_EQ(followed.size(), 3u);
  EXPECT_EQ(followed[0].box, tallest.box);
  ASSERT_TRUE(followed[0].marks);
  EXPECT_GE(followed[0].marks->confidence, KEEP_CONFIDENCE);
  ASSERT_TRUE(followed[1].marks);
  EXPECT_LT(followed[1].marks->confidence, KEEP_CONFIDENCE);
  EXPECT_FALSE(followed[2].marks);  // a box of no size

  // A test pattern has no face.
  testkit::TempDir dir;
  const auto pattern = dir / "testsrc.mp4";
  fixtures::ffmpeg(
      {"-f", "lavfi", "-i", "testsrc=s=640x360:r=10:d=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", pattern.string()});
  auto pg = picture::FrameGrabber::open(pattern.string());
  ASSERT_TRUE(pg.ok());
  // Taken from the middle of the one-second clip. The pattern must give no face, or camwatch would
  // report people where there are none.
  const auto pf = pg->grab(0.5, picture::Fit::native(), picture::PixelFormat::Gray);
  ASSERT_TRUE(pf);
  EXPECT_TRUE(tracker->track(pf->image, std::nullopt).empty());
}

// camwatch's workers make their trackers before the landmark model is read and have it read only
// at the first face: a frame without one never reads it, the faces are measured exactly as over a
// model read beforehand, and a model that does not load leaves them without landmarks rather than
// hanging a worker.
TEST(CamwatchDenseTracker, ATrackerMadeBeforeItsModelIsReadMeasuresTheSame) {
  auto g = picture::FrameGrabber::open(fixtures::face_photo().string());
  ASSERT_TRUE(g.ok());
  const auto f = g->grab(0, picture::Fit::native(), picture::PixelFormat::Gray);
  ASSERT_TRUE(f);

  auto pending = picture::PendingLandmarkModel::on_first_use(fs::path("/nonexistent"));  // Debian's model
  auto tracker = picture::dlib_face_tracker(pending);
  // The detector works without the landmark model, so a blank picture goes through the whole
  // search and the model stays unread.
  EXPECT_TRUE(tracker->track(picture::Image::blank(320, 320, picture::PixelFormat::Gray), std::nullopt).empty());
  EXPECT_EQ(pending.read_if_asked(), nullptr) << "a frame without a face read the model";
  // The first face found is what makes the model load, within this call.
  const auto early = tracker->track(f->image, std::nullopt);
  ASSERT_NE(pending.read_if_asked(), nullptr);
  ASSERT_TRUE(pending.get().ok()) << pending.get().error();
  const auto read = picture::dlib_face_tracker(*pending.get())->track(f->image, std::nullopt);
  ASSERT_GE(read.size(), 1u);
  // Both trackers end up with the same model and the same picture, so boxes, points and yaw are
  // compared for equality, with no tolerance.
  ASSERT_EQ(early.size(), read.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(early[i].box, read[i].box) << i;
    ASSERT_TRUE(early[i].marks && read[i].marks) << i;
    EXPECT_EQ(early[i].marks->confidence, read[i].marks->confidence) << i;
    ASSERT_EQ(early[i].marks->all.size(), read[i].marks->all.size()) << i;
    for (std::size_t k = 0; k < read[i].marks->all.size(); ++k) {
      EXPECT_EQ(early[i].marks->all[k].x, read[i].marks->all[k].x) << i << " " << k;
      EXPECT_EQ(early[i].marks->all[k].y, read[i].marks->all[k].y) << i << " " << k;
    }
    EXPECT_EQ(early[i].yaw, read[i].yaw) << i;
  }

  testkit::TempDir dir;
  fs::create_directories(dir / "models");
  // The path handed over next is "sidecar" in the same folder, so the model is looked for in the
  // "models" folder beside it, and this file is the one found.
  testkit::write_file(dir / "models" / "shape_predictor_68_face_landmarks.dat", "not a shape model");
  auto damaged = picture::PendingLandmarkModel::on_first_use(dir / "sidecar");
  const auto unmarked = picture::dlib_face_tracker(damaged)->track(f->image, std::nullopt);
  // A failed load costs the landmarks but not the faces: the same number is found, with the same
  // box.
  ASSERT_EQ(unmarked.size(), read.size());
  EXPECT_FALSE(unmarked[0].marks);
  EXPECT_EQ(unmarked[0].box, read[0].box);
  // Not null means the reading was tried. Whether it worked is in the result, which keeps the
  // error.
  ASSERT_NE(damaged.read_if_asked(), nullptr);
  ASSERT_FALSE(damaged.get().ok());
  // rfind from position 0 asks whether the text begins so. The message must name the folder that
  // held the bad model.
  EXPECT_EQ(damaged.get().error().rfind("the face landmark model " + (dir / "models").string(), 0), 0u)
      << damaged.get().error();
}

TEST(CamwatchDenseTracker, ConfidenceAndYawRules) {
  struct Row {
    double margin;
    float want;
  } rows[] = {{0, 0.5f},       {1, 1.0f},  {3, 1.0f},  {-0.2, 0.4f},
              {-0.22, 0.39f},  {-1, 0.0f}, {-5, 0.0f}, {std::nan(""), 0.0f},
              {INFINITY, 0.0f}};
  for (const auto& r : rows) EXPECT_NEAR(picture::confidence_of_margin(r.margin), r.want, 1e-6) << r.margin;

  // The generic head turned by a known angle and seen through a plain camera gives that angle
  // back, positive when the nose points to the picture's right.
  const double head[6][3] = {{0, 0, 0},         {0, 63.6, 12.5},     {-43.3, -32.7, 26},
                             {43.3, -32.7, 26}, {-28.9, 28.9, 24.1}, {28.9, 28.9, 24.1}};
  // Places in the 68-point layout, in the order of the rows of `head`: nose tip, chin, outer
  // corners of the eyes, corners of the mouth. The two arrays must stay in step.
  const int idx[] = {30, 8, 36, 45, 48, 54};
  for (double turn : {-0.4, 0.0, 0.3}) {
    // The other 62 points stay at (0, 0) and must not disturb the angle.
    std::vector<Point> pts(68, Point{0, 0});
    for (int k = 0; k < 6; ++k) {
      // Rotate about the vertical axis so the nose (towards -z) swings to +x for a positive turn.
      const double x = head[k][0] * std::cos(turn) - head[k][2] * std::sin(turn);
      // The 600 sets the head in front of the camera, so no depth comes near zero in the division
      // below.
      const double z = head[k][0] * std::sin(turn) + head[k][2] * std::cos(turn) + 600;
      // A camera with focal length 640, centred in a 640 x 480 picture. For a turn of 0.3 the nose
      // stays at x 320 while the chin, lying deeper, lands near 316, so the nose points to the
      // right of it.
      pts[idx[k]] = {320 + 640 * x / z, 240 + 640 * head[k][1] / z};
    }
    const auto yaw = picture::yaw_of(pts, 640, 480);
    ASSERT_TRUE(yaw) << turn;
    EXPECT_NEAR(*yaw, turn, 0.02) << turn;
  }
  // Too few points, or a picture without a width, give no angle instead of a made-up one.
  EXPECT_FALSE(picture::yaw_of(std::vector<Point>(5), 640, 480));
  EXPECT_FALSE(picture::yaw_of(std::vector<Point>(68), 0, 480));
}

TEST(CamwatchDenseTracker, AnUnchangedPictureIsMeasuredTheSameOnEveryFrame) {
  // Twelve frames of one still photograph (tests/fixtures/faces, public domain), found afresh on
  // every fifth and followed between: the measures of a followed face must not wander.
  testkit::TempDir dir;
  const auto still = fixtures::face_clip(dir.path(), 4);
  // Starts the tool itself as a process, so the flags, the real tracker and the printed answer are
  // all covered.
  const auto run = fixtures::run_tool(fixtures::sidecar("camwatch"), "__TRIMHALL_ACTIVITY__",
                                      {"--in", still.string(), "--start-ms", "0", "--end-ms", "3000", "--dense",
                                       "--detect-every", "5", "--max-faces", "1"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  ASSERT_GE(run.answer["count"], 12);
  // Starting the wrong way round lets the first sample set both ends.
  double lo[4] = {1e9, 1e9, 1e9, 1e9}, hi[4] = {-1e9, -1e9, -1e9, -1e9};
  for (const auto& s : run.answer["samples"]) {
    // Exactly one face in each sample: a lost face would otherwise be missed, since it adds no
    // measure to compare.
    ASSERT_EQ(s["p"].size(), 1u) << s;
    const auto& p = s["p"][0];
    const double v[4] = {p["o"].get<double>(), p["yaw"].get<double>(), p["lh"].get<double>(), p["h"].get<double>()};
    for (int k = 0; k < 4; ++k) lo[k] = std::min(lo[k], v[k]), hi[k] = std::max(hi[k], v[k]);
  }
  const char* names[] = {"mouth openness", "yaw", "lip height", "box height"};
  // The spread over the whole run is tested, not the step between neighbours, so a slow drift
  // while following shows up too.
  for (int k = 0; k < 4; ++k) EXPECT_LT(hi[k] - lo[k], 0.02) << names[k] << " from " << lo[k] << " to " << hi[k];
}
