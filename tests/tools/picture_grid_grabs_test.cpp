#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "picture/grid_grabs.hpp"
#include "picture/video_source.hpp"
#include "sonoprobe_fixtures.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace marlow::picture;
namespace fs = std::filesystem;

namespace {

// 30 frames a second for 3 s, frame k grey at video level 16 + 2 k, with B-frames nothing refers
// to; `keyint` frames from one key frame to the next.
fs::path steps(const fs::path& dir, const std::string& name, int keyint, const std::vector<std::string>& container = {},
               const std::string& pyramid = "normal") {
  const fs::path out = dir / name;
  std::vector<std::string> args = {"-f",
                                   "lavfi",
                                   "-i",
                                   "color=c=black:s=96x64:r=30:d=3,geq=lum='16+2*N':cb=128:cr=128",
                                   "-c:v",
                                   "libx264",
                                   "-qp",
                                   "4",
                                   "-x264-params",
                                   "bframes=3:b-adapt=0:b-pyramid=" + pyramid + ":scenecut=0:keyint=" +
                                       std::to_string(keyint) + ":min-keyint=" + std::to_string(keyint),
                                   "-pix_fmt",
                                   "yuv420p"};
  args.insert(args.end(), container.begin(), container.end());
  args.push_back(out.string());
  fixtures::ffmpeg(args);
  return out;
}
int level_of(const Image& img) {
  return static_cast<int>(std::lround((img.at(img.width / 2, img.height / 2)[1] * 219.0 / 255.0) / 2.0));
}

struct Seen {
  std::int64_t index;
  double t;
  int level;  // -1: no frame
  double frame_t;
  bool past_end;
  bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "#" << s.index << " at " << s.t << ": level " << s.level << " (" << s.frame_t << ")"
            << (s.past_end ? " past the end" : "");
}

struct Handed {
  std::vector<Seen> seen;
  std::size_t runs = 0;
};
Handed hand_back(const fs::path& file, const Grid& grid, std::size_t grabbers, std::size_t held = GRID_HELD_BYTES) {
  auto first = FrameGrabber::open(file.string());
  EXPECT_TRUE(first.ok()) << file;
  if (!first) return {};
  GridGrabs grabs(file.string(), std::move(first.value()), grid, grabbers, held);
  Handed h;
  PictureMaker maker;
  while (auto g = grabs.next()) {
    const auto picture = g->frame ? maker.make(*g->frame, Fit::native()) : std::nullopt;
    EXPECT_EQ(picture.has_value(), g->frame.has_value()) << "#" << g->index;
    h.seen.push_back(
        {g->index, g->t_s, picture ? level_of(*picture) : -1, g->frame ? g->frame->t_s() : -1, g->past_end});
  }
  h.runs = grabs.runs();
  return h;
}

// What one grabber going through the same times answers, time by time.
std::vector<Seen> one_by_one(const fs::path& file, const Grid& grid) {
  auto g = FrameGrabber::open(file.string());
  EXPECT_TRUE(g.ok()) << file;
  std::vector<Seen> seen;
  std::int64_t k = 0;
  for (double t = grid.first_s; t < grid.end_s; t += grid.step_s, ++k) {
    auto f = g->grab(t, Fit::native());
    const bool past = !f && g->past_end();
    seen.push_back({k, t, f ? level_of(f->image) : -1, f ? f->t_s : -1, past});
    if (past) break;
  }
  return seen;
}

class GridGrabbing : public ::testing::Test {
 protected:
  testkit::TempDir dir;
};

}  // namespace

// Grabbers side by side, each over runs of whole key-frame intervals, hand back exactly what one
// grabber going through the times gives, in order: with key frames every half second (several
// runs), with one key frame (one run), without a seek index (one run), with the held frames
// bounded to nothing, and past the track's end (the first time past it is the last handed back).
TEST_F(GridGrabbing, RunsSideBySideAnswerAsOneGrabberDoes) {
  const auto keyed = steps(dir.path(), "keyed.mp4", 15);
  const auto one_key = steps(dir.path(), "one-key.mp4", 300);
  const auto no_index = steps(dir.path(), "keyed.ts", 15, std::vector<std::string>{"-f", "mpegts"});
  struct Row {
    std::string what;
    fs::path file;
    Grid grid;
    std::size_t held;
    bool split;  // cut into more than one run
  };
  const Row rows[] = {
      {"10 Hz over key frames every half second", keyed, {0.05, 0.1, 3.0}, GRID_HELD_BYTES, true},
      {"4 Hz", keyed, {0.125, 0.25, 3.0}, GRID_HELD_BYTES, true},
      {"every frame's time", keyed, {0.0, 1.0 / 30, 3.0}, GRID_HELD_BYTES, true},
      {"nothing held ahead", keyed, {0.05, 0.1, 3.0}, 1, true},
      {"on past the end", keyed, {0.05, 0.1, 4.2}, GRID_HELD_BYTES, true},
      {"a length claimed for ages", keyed, {0.05, 0.1, 1e12}, GRID_HELD_BYTES, true},
      {"one key frame", one_key, {0.05, 0.1, 3.0}, GRID_HELD_BYTES, false},
      {"one key frame, past the end", one_key, {0.05, 0.1, 3.5}, GRID_HELD_BYTES, false},
      {"no seek index", no_index, {0.05, 0.1, 3.0}, GRID_HELD_BYTES, false},
  };
  for (const auto& row : rows) {
    const auto want = one_by_one(row.file, row.grid);
    ASSERT_FALSE(want.empty()) << row.what;
    const auto single = hand_back(row.file, row.grid, 1, row.held);
    const auto side_by_side = hand_back(row.file, row.grid, 3, row.held);
    EXPECT_EQ(single.runs, 1u) << row.what;
    if (row.split) {
      EXPECT_GT(side_by_side.runs, 1u) << row.what;
    } else {
      EXPECT_EQ(side_by_side.runs, 1u) << row.what;
    }
    EXPECT_EQ(single.seen, want) << row.what;
    EXPECT_EQ(side_by_side.seen, want) << row.what;
  }
}

// No key-frame interval is decoded twice: grabbers side by side decode the reference frames and
// the frames asked for, no more.
TEST_F(GridGrabbing, SideBySideDecodesEachIntervalOnce) {
  const auto keyed = steps(dir.path(), "keyed.mp4", 15, {}, "none");
  const auto kept = dir / "kept.framecrc";
  fixtures::ffmpeg({"-skip_frame", "noref", "-i", keyed.string(), "-f", "framecrc", kept.string()});
  const std::string crc = testkit::read_file(kept);
  const auto refs = std::count(crc.begin(), crc.end(), '\n') - std::count(crc.begin(), crc.end(), '#');
  ASSERT_LT(refs, 60) << "the clip has no frames a decoder may leave out";
  const Grid grid{0.05, 0.1, 3.0};
  const auto before = frames_decoded();
  const auto three = hand_back(keyed, grid, 3);
  const auto decoded = frames_decoded() - before;
  ASSERT_EQ(three.seen.size(), 30u);
  ASSERT_GT(three.runs, 1u);
  EXPECT_LE(decoded, static_cast<std::uint64_t>(refs) + 30) << refs << " reference frames";
}

// A caller that stops taking frames part way leaves no grabber behind.
TEST_F(GridGrabbing, ACallerThatStopsEarlyStopsTheGrabbers) {
  const auto keyed = steps(dir.path(), "keyed.mp4", 15);
  for (std::size_t held : {std::size_t{1}, GRID_HELD_BYTES}) {
    auto first = FrameGrabber::open(keyed.string());
    ASSERT_TRUE(first.ok());
    GridGrabs grabs(keyed.string(), std::move(first.value()), {0.05, 0.1, 3.0}, 3, held);
    auto g = grabs.next();
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->index, 0);
  }
}
