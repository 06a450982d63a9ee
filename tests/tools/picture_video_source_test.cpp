#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/display.h>
}

#include "picture/video_source.hpp"
#include "sonoprobe_fixtures.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace marlow::picture;
namespace fs = std::filesystem;

namespace {

class VideoSource : public ::testing::Test {
 protected:
  testkit::TempDir dir;
};

// As FFmpeg's own helper writes it: `degrees` is the turn a player applies, clockwise.
std::array<std::int32_t, 9> rotation_matrix(double degrees, bool flip) {
  std::array<std::int32_t, 9> m{};
  av_display_rotation_set(m.data(), degrees);
  if (flip) av_display_matrix_flip(m.data(), 1, 0);
  return m;
}

// 10 frames a second; frame k is flat grey at video level 16 + 18 k, so a picture tells its frame.
fs::path numbered(const fs::path& dir, const std::string& name = "steps.mp4") {
  const fs::path out = dir / name;
  fixtures::ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=160x120:r=10:d=1,geq=lum='16+18*N':cb=128:cr=128", "-c:v",
                    "libx264", "-qp", "0", "-g", "4", "-pix_fmt", "yuv420p", out.string()});
  return out;
}
int frame_number(const Image& img) {
  return static_cast<int>(std::lround(img.at(img.width / 2, img.height / 2)[1] * 219.0 / 255.0 / 18.0));
}

}  // namespace

TEST(PictureOrientation, TheDisplayMatrixGivesClockwiseQuarterTurns) {
  struct Row {
    double degrees;
    bool flip;
    Orientation want;
  };
  const Row rows[] = {{0, false, {0, false}},    {90, false, {1, false}},  {-90, false, {3, false}},
                      {270, false, {3, false}},  {180, false, {2, false}}, {-180, false, {2, false}},
                      {89.6, false, {1, false}}, {0, true, {0, true}},     {90, true, {1, true}}};
  for (const auto& r : rows)
    EXPECT_EQ(orientation_of(rotation_matrix(r.degrees, r.flip)), r.want) << r.degrees << " " << r.flip;
  EXPECT_EQ(orientation_of({}), Orientation{});  // all zero: no picture transform at all
}

TEST_F(VideoSource, TheGrabberGivesTheFrameAtOrAfterATimeNeverBefore) {
  const auto file = numbered(dir.path());
  auto g = FrameGrabber::open(file.string());
  ASSERT_TRUE(g.ok());
  EXPECT_NEAR(g->info().duration_s, 1.0, 0.01);
  EXPECT_EQ(g->info().width, 160);
  // In order, backwards (a seek), between frames, exactly on frames, past the end.
  struct Row {
    double t;
    int frame;
  };
  const Row rows[] = {{0, 0}, {0.05, 1}, {0.1, 1}, {0.35, 4}, {0.9, 9}, {0.2, 2}, {0.0001, 1}, {0.7, 7}, {0.55, 6}};
  for (const auto& r : rows) {
    auto f = g->grab(r.t, Fit::native());
    ASSERT_TRUE(f.has_value()) << r.t;
    EXPECT_EQ(frame_number(f->image), r.frame) << r.t;
    EXPECT_GE(f->t_s, r.t - 1e-9);
    EXPECT_NEAR(f->t_s, r.frame / 10.0, 1e-6);
  }
  EXPECT_FALSE(g->grab(0.95, Fit::native()).has_value());
  EXPECT_TRUE(g->past_end());
  // After the end, an earlier time still reads.
  auto again = g->grab(0.3, Fit::longest(80));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(frame_number(again->image), 3);
  EXPECT_EQ(again->image.width, 80);
  EXPECT_EQ(again->image.height, 60);
  EXPECT_FALSE(g->past_end());
}

TEST_F(VideoSource, TheSequentialReaderGivesEveryFrameInOrder) {
  const auto file = numbered(dir.path());
  auto r = SequentialReader::open(file.string());
  ASSERT_TRUE(r.ok());
  int k = 0;
  while (r->next()) {
    EXPECT_NEAR(r->time(), k / 10.0, 1e-6);
    const Image grid = r->picture(Fit::exact(64, 64));
    ASSERT_EQ(grid.width, 64);
    EXPECT_EQ(frame_number(grid), k);
    EXPECT_EQ(r->picture(Fit::max_width(40), PixelFormat::Gray).format, PixelFormat::Gray);
    ++k;
  }
  EXPECT_EQ(k, 10);
  EXPECT_FALSE(r->next());
}

// Grabs a few times a second leave out the frames between them that no other frame refers to.
// Whatever the container and codec, every grab still answers the frame a reading of every frame
// calls the first at or after its time: in order, between frames, after a jump back, past the end.
TEST_F(VideoSource, GrabsThatPassFramesOverAnswerAsAReadingOfEveryFrame) {
  // 30 frames a second for 3 s, frame k grey at video level 16 + 2 k, with B-frames that nothing
  // refers to (three between references, the middle one referred to).
  const std::string steps = "color=c=black:s=96x64:r=30:d=3,geq=lum='16+2*N':cb=128:cr=128";
  const std::vector<std::string> x264 = {
      "-c:v",     "libx264", "-qp", "4", "-x264-params", "bframes=3:b-adapt=0:b-pyramid=normal:scenecut=0:keyint=30",
      "-pix_fmt", "yuv420p"};
  const std::vector<std::string> x265 = {
      "-c:v",     "libx265", "-x265-params", "lossless=1:bframes=3:b-adapt=0:b-pyramid=1:keyint=30:log-level=error",
      "-pix_fmt", "yuv420p"};
  struct Clip {
    std::string name;
    std::vector<std::string> codec;
    std::vector<std::string> container;
  };
  const Clip clips[] = {
      {"steps.mp4", x264, {}},
      {"steps.mkv", x264, {}},
      {"steps.ts", x264, {"-f", "mpegts"}},  // times start past zero
      {"steps.h264", x264, {"-f", "h264"}},  // no times stored at all
      {"steps-hevc.mp4", x265, {"-tag:v", "hvc1"}},
  };
  auto level_of = [](const Image& img) {
    return static_cast<int>(std::lround((img.at(img.width / 2, img.height / 2)[1] * 219.0 / 255.0) / 2.0));
  };
  for (const auto& c : clips) {
    const fs::path file = dir / c.name;
    std::vector<std::string> args = {"-f", "lavfi", "-i", steps};
    args.insert(args.end(), c.codec.begin(), c.codec.end());
    args.insert(args.end(), c.container.begin(), c.container.end());
    args.push_back(file.string());
    fixtures::ffmpeg(args);
    // The clip holds frames a decoder may leave out, or this row would show nothing.
    const fs::path kept = dir / (c.name + ".framecrc");
    fixtures::ffmpeg({"-skip_frame", "noref", "-i", file.string(), "-f", "framecrc", kept.string()});
    const std::string crc = testkit::read_file(kept);
    const auto decoded = std::count(crc.begin(), crc.end(), '\n') - std::count(crc.begin(), crc.end(), '#');
    EXPECT_LT(decoded, 80) << c.name << ": every frame is referred to";

    struct Seen {
      double t;
      int level;
    };
    std::vector<Seen> every;
    auto seq = SequentialReader::open(file.string());
    ASSERT_TRUE(seq.ok()) << c.name;
    while (seq->next()) every.push_back({seq->time(), level_of(seq->picture(Fit::native()))});
    ASSERT_EQ(every.size(), 90u) << c.name;
    for (std::size_t k = 0; k < every.size(); ++k) ASSERT_EQ(every[k].level, static_cast<int>(k)) << c.name;

    auto check = [&](FrameGrabber& g, double t, const std::string& how) {
      auto want = std::find_if(every.begin(), every.end(), [&](const Seen& s) { return s.t >= t - 1e-6; });
      auto got = g.grab(t, Fit::native());
      if (want == every.end()) {
        EXPECT_FALSE(got.has_value()) << c.name << " at " << t << how;
        return;
      }
      ASSERT_TRUE(got.has_value()) << c.name << " at " << t << how;
      EXPECT_EQ(level_of(got->image), want->level) << c.name << " at " << t << how;
      EXPECT_NEAR(got->t_s, want->t, 1e-9) << c.name << " at " << t << how;
    };
    std::vector<double> sweep;
    for (double t = 0; t < 3.3; t += 0.25) sweep.push_back(t);
    auto g = FrameGrabber::open(file.string());
    ASSERT_TRUE(g.ok()) << c.name;
    for (double t : sweep) check(*g, t, "");
    for (double t : {0.51, 0.52, 1.234, 0.4, 0.41, 2.0, 2.99, 2.4, 3.5}) check(*g, t, "");
    // A step back of less than a frame's gap or two, onto a frame a grab passed over on its way.
    for (double t : {1.0, 0.97, 1.5, 1.45, 2.2, 2.16, 2.5, 2.45}) check(*g, t, " (a short step back)");

    // Told the sweep ahead, the grabber leaves out frames past the current grab too. A time
    // outside the plan (between two planned ones, whose frames were left out) still answers
    // rightly, as does every grab after it, and the frame showing at a time.
    auto planned = FrameGrabber::open(file.string());
    ASSERT_TRUE(planned.ok()) << c.name;
    planned->plan(sweep);
    for (double t : sweep)
      if (t <= 1.5) check(*planned, t, " (planned)");
    for (double t : {1.6, 1.75, 1.77, 2.5, 2.45}) check(*planned, t, " (after the plan)");
    planned->plan(sweep);
    check(*planned, 2.75, " (planned again)");
    auto showing = planned->grab_showing(2.9, Fit::native());
    ASSERT_TRUE(showing.has_value()) << c.name;
    const auto last_before =
        std::find_if(every.rbegin(), every.rend(), [](const Seen& s) { return s.t <= 2.9 + 1e-6; });
    EXPECT_EQ(level_of(showing->image), last_before->level) << c.name << " showing 2.9 after a plan";
  }
}

// A grabber told a plan that does not go on from the one before (a later stretch of times, as a
// grabber taking up the next run of a grid is) still answers as a reading of every frame: the
// frames left out for the plan before, which none of its times asked for, may be the very ones
// the new plan's times ask for, so the first grab decodes again from a key frame.
TEST_F(VideoSource, APlanThatDoesNotGoOnFromTheOneBeforeStartsAfresh) {
  const fs::path file = dir / "one-key.mp4";
  fixtures::ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=96x64:r=30:d=3,geq=lum='16+2*N':cb=128:cr=128", "-c:v",
                    "libx264", "-qp", "4", "-x264-params", "bframes=3:b-adapt=0:b-pyramid=normal:scenecut=0:keyint=300",
                    "-pix_fmt", "yuv420p", file.string()});
  auto level_of = [](const Image& img) {
    return static_cast<int>(std::lround((img.at(img.width / 2, img.height / 2)[1] * 219.0 / 255.0) / 2.0));
  };
  std::vector<std::pair<double, int>> every;
  auto seq = SequentialReader::open(file.string());
  ASSERT_TRUE(seq.ok());
  while (seq->next()) every.emplace_back(seq->time(), level_of(seq->picture(Fit::native())));
  ASSERT_EQ(every.size(), 90u);
  for (double a : {0.5, 1.0, 1.5, 2.0}) {
    for (int frames_on = 1; frames_on <= 8; ++frames_on) {
      const double b = a + frames_on / 30.0 - 0.005;  // just before a frame
      auto g = FrameGrabber::open(file.string());
      ASSERT_TRUE(g.ok());
      g->plan({a});
      ASSERT_TRUE(g->grab(a, Fit::native()).has_value());
      g->plan({b, b + 0.5});
      const auto want = std::find_if(every.begin(), every.end(), [&](const auto& f) { return f.first >= b; });
      ASSERT_NE(want, every.end());
      const auto got = g->grab(b, Fit::native());
      ASSERT_TRUE(got.has_value()) << a << " then " << b;
      EXPECT_EQ(level_of(got->image), want->second) << a << " then " << b;
      EXPECT_NEAR(got->t_s, want->first, 1e-9) << a << " then " << b;
    }
  }
}

// The frames just before a key frame come after it in decoding order, and an MP4 indexes a key
// frame by its decoding time, before those frames' own: a grab of one of them decodes on to it
// from the frame before, never again the whole interval before the key frame. Over a planned
// sweep ten times a second across key frames every second, the decoder decodes the reference
// frames and the frames asked for, each once: with three B-frames between references, the middle
// one referred to by the others (x264's default) or none of them.
TEST_F(VideoSource, GrabsJustBeforeAKeyFrameDecodeOnToIt) {
  auto level_of = [](const Image& img) {
    return static_cast<int>(std::lround((img.at(img.width / 2, img.height / 2)[1] * 219.0 / 255.0) / 2.0));
  };
  for (const std::string pyramid : {"normal", "none"}) {
    const fs::path file = dir / ("keyed-" + pyramid + ".mp4");
    fixtures::ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=96x64:r=30:d=3,geq=lum='16+2*N':cb=128:cr=128", "-c:v",
                      "libx264", "-qp", "4", "-x264-params",
                      "bframes=3:b-adapt=0:b-pyramid=" + pyramid + ":scenecut=0:keyint=30:min-keyint=30", "-pix_fmt",
                      "yuv420p", file.string()});
    // The frames a decoder cannot leave out, by number (their times in frames at 30 a second).
    const fs::path kept = dir / ("kept-" + pyramid + ".framecrc");
    fixtures::ffmpeg({"-skip_frame", "noref", "-i", file.string(), "-f", "framecrc", kept.string()});
    std::set<int> needed;
    std::istringstream crc(testkit::read_file(kept));
    for (std::string line; std::getline(crc, line);) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      std::string stream, dts, pts;
      std::getline(fields, stream, ',');
      std::getline(fields, dts, ',');
      std::getline(fields, pts, ',');
      needed.insert(std::stoi(pts));
    }
    ASSERT_LT(needed.size(), 70u) << pyramid << ": the clip has no frames a decoder may leave out";

    std::vector<double> every;
    auto seq = SequentialReader::open(file.string());
    ASSERT_TRUE(seq.ok()) << pyramid;
    while (seq->next()) every.push_back(seq->time());
    ASSERT_EQ(every.size(), 90u) << pyramid;

    std::vector<double> sweep;
    for (double t = 0.05; t < 3.0; t += 0.1) sweep.push_back(t);
    auto g = FrameGrabber::open(file.string());
    ASSERT_TRUE(g.ok()) << pyramid;
    g->plan(sweep);
    const auto before = frames_decoded();
    for (double t : sweep) {
      const auto want = std::find_if(every.begin(), every.end(), [&](double f) { return f >= t - 1e-9; });
      ASSERT_NE(want, every.end());
      const int k = static_cast<int>(want - every.begin());
      needed.insert(k);
      const auto got = g->grab(t, Fit::native());
      ASSERT_TRUE(got.has_value()) << pyramid << " at " << t;
      EXPECT_EQ(level_of(got->image), k) << pyramid << " at " << t;
    }
    const auto decoded = frames_decoded() - before;
    EXPECT_LE(decoded, needed.size()) << pyramid << ": the reference frames and the frames asked for";
  }
}

// Told the times its caller looks at (the first frame at or after each time of a grid), the
// sequential reader leaves out frames that none of them needs and that no other frame refers to.
// Every frame it gives is the picture a reading of every frame gives at that time; every frame of
// the track is either given or reported left out, once; and each grid time's frame is given.
TEST_F(VideoSource, TheSequentialReaderToldItsTimesLeavesOutOnlyFramesNoneNeeds) {
  const std::string steps = "color=c=black:s=96x64:r=30:d=3,geq=lum='16+2*N':cb=128:cr=128";
  const std::vector<std::string> x264 = {
      "-c:v",     "libx264", "-qp", "4", "-x264-params", "bframes=3:b-adapt=0:b-pyramid=normal:scenecut=0:keyint=30",
      "-pix_fmt", "yuv420p"};
  const std::vector<std::string> x265 = {
      "-c:v",     "libx265", "-x265-params", "lossless=1:bframes=3:b-adapt=0:b-pyramid=1:keyint=30:log-level=error",
      "-pix_fmt", "yuv420p"};
  struct Clip {
    std::string name;
    std::vector<std::string> codec;
    std::vector<std::string> container;
  };
  const Clip clips[] = {
      {"steps.mp4", x264, {}},
      {"steps.ts", x264, {"-f", "mpegts"}},  // times start past zero
      {"steps-hevc.mp4", x265, {"-tag:v", "hvc1"}},
  };
  struct Grid {
    double first, step;
    bool leaves_out;  // whether frames are to be left out at all
  };
  // Four and seven times a second from just before a frame's time, and every frame.
  const Grid grids[] = {{-0.016, 0.25, true}, {0.084, 1.0 / 7, true}, {-0.016, 1.0 / 30, false}};
  auto level_of = [](const Image& img) {
    return static_cast<int>(std::lround((img.at(img.width / 2, img.height / 2)[1] * 219.0 / 255.0) / 2.0));
  };
  for (const auto& c : clips) {
    const fs::path file = dir / c.name;
    std::vector<std::string> args = {"-f", "lavfi", "-i", steps};
    args.insert(args.end(), c.codec.begin(), c.codec.end());
    args.insert(args.end(), c.container.begin(), c.container.end());
    args.push_back(file.string());
    fixtures::ffmpeg(args);
    std::vector<double> every;
    auto whole = SequentialReader::open(file.string());
    ASSERT_TRUE(whole.ok()) << c.name;
    while (whole->next()) {
      ASSERT_EQ(level_of(whole->picture(Fit::native())), static_cast<int>(every.size())) << c.name;
      every.push_back(whole->time());
    }
    ASSERT_EQ(every.size(), 90u) << c.name;

    for (const auto& g : grids) {
      const std::string row = c.name + " every " + std::to_string(g.step) + " s";
      auto r = SequentialReader::open(file.string());
      ASSERT_TRUE(r.ok()) << row;
      r->look_only_at(g.first, g.step);
      std::vector<double> given, left;
      const auto decoded_before = frames_decoded();
      while (r->next()) {
        for (double t : r->take_left_out()) left.push_back(t);
        const auto at = std::find(every.begin(), every.end(), r->time());
        ASSERT_NE(at, every.end()) << row << ": a frame at " << r->time();
        EXPECT_EQ(level_of(r->picture(Fit::native())), at - every.begin()) << row << " at " << r->time();
        given.push_back(r->time());
        std::erase(left, r->time());  // reported left out, then decoded all the same
      }
      for (double t : r->take_left_out()) left.push_back(t);
      const auto decoded = frames_decoded() - decoded_before;
      std::vector<double> all = given;
      all.insert(all.end(), left.begin(), left.end());
      std::sort(all.begin(), all.end());
      EXPECT_EQ(all, every) << row;
      for (double t = g.first; t < 3.0; t += g.step) {
        const auto want = std::find_if(every.begin(), every.end(), [&](double f) { return f >= t - 1e-9; });
        if (want != every.end()) {
          EXPECT_NE(std::find(given.begin(), given.end(), *want), given.end()) << row << ": the frame for " << t;
        }
      }
      if (g.leaves_out) {
        EXPECT_FALSE(left.empty()) << row;
        EXPECT_EQ(decoded, given.size()) << row;
      } else {
        EXPECT_TRUE(left.empty()) << row;
      }
    }
  }
}

TEST_F(VideoSource, ARotatedFileComesOutUpright) {
  // The top-left quarter white in the upright picture; stored turned a quarter counter-clockwise
  // and tagged so that players turn it back.
  const auto side = dir / "side.mp4", tagged = dir / "tagged.mp4";
  fixtures::ffmpeg({"-f", "lavfi", "-i",
                    "color=c=black:s=320x180:d=0.5:r=10,drawbox=x=0:y=0:w=160:h=90:color=white:t=fill,transpose=cclock",
                    "-c:v", "libx264", "-pix_fmt", "yuv420p", side.string()});
  fixtures::ffmpeg({"-i", side.string(), "-c", "copy", "-metadata:s:v:0", "rotate=270", tagged.string()});
  auto g = FrameGrabber::open(tagged.string());
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->info().orientation, (Orientation{1, false}));
  EXPECT_EQ(g->info().width, 320);
  EXPECT_EQ(g->info().height, 180);
  auto f = g->grab(0, Fit::longest(160));
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->image.width, 160);
  ASSERT_EQ(f->image.height, 90);
  EXPECT_GT(f->image.at(20, 20)[0], 200);  // top left: white
  EXPECT_LT(f->image.at(140, 70)[0], 50);  // bottom right: black
  EXPECT_LT(f->image.at(140, 20)[0], 50);  // top right: black
}

// A frame held as decoded makes, later and after its grabber is gone, the very picture a grab of
// it makes: turned upright, at every fit and in both formats, into one raster used again and again
// (rows of a width that is not a multiple of 16 included). A noisy textured clip and a rotated one.
TEST_F(VideoSource, AFrameHeldAsDecodedMakesThePictureAGrabMakes) {
  const auto noisy = dir / "noisy.mp4", side = dir / "side.mp4", tagged = dir / "tagged.mp4";
  fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=200x120:r=25:d=1,noise=alls=30:allf=t", "-c:v", "libx264",
                    "-pix_fmt", "yuv420p", noisy.string()});
  fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=200x120:r=25:d=1,transpose=cclock", "-c:v", "libx264", "-pix_fmt",
                    "yuv420p", side.string()});
  fixtures::ffmpeg({"-i", side.string(), "-c", "copy", "-metadata:s:v:0", "rotate=270", tagged.string()});
  const Fit fits[] = {Fit::native(), Fit::longest(97), Fit::max_width(64), Fit::exact(50, 30)};
  for (const auto& file : {noisy, tagged}) {
    std::vector<DecodedFrame> held;
    {
      auto g = FrameGrabber::open(file.string());
      ASSERT_TRUE(g.ok()) << file;
      for (double t : {0.1, 0.5, 0.9}) {
        auto d = g->grab_decoded(t);
        ASSERT_TRUE(d.has_value()) << file << " at " << t;
        EXPECT_GT(d->bytes(), 0u);
        held.push_back(std::move(*d));
      }
    }
    auto grabs = FrameGrabber::open(file.string());
    ASSERT_TRUE(grabs.ok()) << file;
    PictureMaker maker;
    Image made;
    for (const auto& d : held) {
      for (const auto& fit : fits) {
        for (const auto format : {PixelFormat::Rgba, PixelFormat::Gray}) {
          const auto want = grabs->grab(d.t_s(), fit, format);
          ASSERT_TRUE(want.has_value()) << file << " at " << d.t_s();
          EXPECT_NEAR(want->t_s, d.t_s(), 1e-9) << file;
          ASSERT_TRUE(maker.make(d, fit, format, made)) << file << " at " << d.t_s();
          EXPECT_EQ(made.width, want->image.width) << file << " at " << d.t_s();
          EXPECT_EQ(made.height, want->image.height) << file << " at " << d.t_s();
          EXPECT_EQ(made.format, format);
          EXPECT_TRUE(made.bytes == want->image.bytes) << file << " at " << d.t_s() << " " << made.width;
        }
      }
    }
  }
}

TEST_F(VideoSource, OnlyRegularMediaFilesOpenAndOddNamesAreNotOptions) {
  const auto good = numbered(dir.path(), "-odd\nname.mp4");
  EXPECT_TRUE(FrameGrabber::open(good.string()).ok());
  // A link in a folder component leads to a regular file: it opens like the file.
  fs::create_directory(dir / "real");
  fs::copy(good, dir / "real" / "v.mp4");
  fs::create_directory_symlink(dir / "real", dir / "via");
  EXPECT_TRUE(SequentialReader::open((dir / "via" / "v.mp4").string()).ok());

  const auto fifo = dir / "pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testkit::write_file(dir / "text.mp4", "not a video at all\n");
  fixtures::ffmpeg({"-f", "lavfi", "-i", "sine=d=0.5", (dir / "sound.wav").string()});
  struct Row {
    fs::path path;
    OpenFailure want;
  };
  const Row rows[] = {
      {dir / "missing.mp4", OpenFailure::NotAFile},
      {dir / "real", OpenFailure::NotAFile},
      {fifo, OpenFailure::NotAFile},
      {"/dev/zero", OpenFailure::NotAFile},
      {dir / "text.mp4", OpenFailure::Unreadable},
      {dir / "sound.wav", OpenFailure::NoPicture},
      {"", OpenFailure::NotAFile},
  };
  for (const auto& r : rows) {
    auto g = FrameGrabber::open(r.path.string());
    ASSERT_FALSE(g.ok()) << r.path;
    EXPECT_EQ(g.error(), r.want) << r.path;
    auto s = SequentialReader::open(r.path.string());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), r.want);
  }
}

// A playlist, a manifest or a concat script under a video's name: the tools read no media there,
// and the local file each names is never opened. A still picture still opens as one frame.
TEST_F(VideoSource, ListsNamedAsVideosOpenNothingTheyName) {
  fixtures::ffmpeg(
      {"-f", "lavfi", "-i", "testsrc=s=64x48:d=1", "-c:v", "libx264", "-f", "mpegts", (dir / "secret.ts").string()});
  const std::string secret = (dir / "secret.ts").string();
  const std::vector<std::pair<std::string, std::string>> lists = {
      {"hls.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + secret + "\n#EXT-X-ENDLIST\n"},
      {"dash.mp4",
       "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
       "mediaPresentationDuration=\"PT1S\" minBufferTime=\"PT1S\" "
       "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\"><Period><AdaptationSet "
       "mimeType=\"video/mp2t\"><Representation id=\"1\" bandwidth=\"1000\"><BaseURL>" +
           secret + "</BaseURL></Representation></AdaptationSet></Period></MPD>\n"},
      {"concat.mp4", "ffconcat version 1.0\nfile secret.ts\n"},
  };
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, secret.c_str(), IN_OPEN | IN_ACCESS), 0);
  for (const auto& [name, text] : lists) {
    testkit::write_file(dir / name, text);
    auto g = FrameGrabber::open((dir / name).string());
    ASSERT_FALSE(g.ok()) << name;
    EXPECT_EQ(g.error(), OpenFailure::Unreadable) << name;
    EXPECT_FALSE(SequentialReader::open((dir / name).string()).ok()) << name;
  }
  char events[4096];
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "a listed file was opened";
  ::close(watch);

  fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc=s=64x48", "-frames:v", "1", (dir / "still.png").string()});
  fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc=s=64x48", "-frames:v", "1", (dir / "still.jpg").string()});
  for (const char* still : {"still.png", "still.jpg"})
    EXPECT_TRUE(FrameGrabber::open((dir / still).string()).ok()) << still;
  // A picture's name that reads as a numbered pattern is that one file, not the files it would number.
  fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc=s=64x48", "-frames:v", "1", "-c:v", "mjpeg", "-f", "image2",
                    "-update", "1", (dir / "shot%03d.jpg").string()});
  fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc=s=64x48", "-frames:v", "1", "-c:v", "mjpeg", "-f", "image2",
                    "-update", "1", (dir / "shot001.jpg").string()});
  const int numbered_watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(::inotify_add_watch(numbered_watch, (dir / "shot001.jpg").c_str(), IN_OPEN | IN_ACCESS), 0);
  EXPECT_TRUE(FrameGrabber::open((dir / "shot%03d.jpg").string()).ok());
  EXPECT_LT(::read(numbered_watch, events, sizeof events), 0) << "a numbered neighbour was opened";
  ::close(numbered_watch);
}

TEST_F(VideoSource, EveryWidthConvertsToWholeRowsOfItsOwnSize) {
  // Rows of a width that is no multiple of 16 are where the scaler's vector code runs past a row
  // (at native size, into the next row or beyond the raster). Each clip is grey with its last
  // four columns white, so a shifted, clipped or overrun row shows in the picture too.
  struct Row {
    int width, height;
  };
  const Row rows[] = {{248, 32}, {472, 32},  {520, 32},    {600, 32}, {604, 32},
                      {616, 32}, {1000, 32}, {1080, 1080}, {34, 18}};
  for (const auto& r : rows) {
    const std::string size = std::to_string(r.width) + "x" + std::to_string(r.height);
    const fs::path file = dir / (size + ".mp4");
    fixtures::ffmpeg({"-f", "lavfi", "-i",
                      "color=c=gray:s=" + size + ":r=10:d=0.6,drawbox=x=iw-4:y=0:w=4:h=ih:color=white:t=fill", "-c:v",
                      "libx264", "-preset", "ultrafast", "-qp", "0", "-pix_fmt", "yuv420p", file.string()});
    struct Want {
      Fit fit;
      PixelFormat format;
    };
    const Want wants[] = {{Fit::native(), PixelFormat::Rgba},
                          {Fit::native(), PixelFormat::Gray},
                          {Fit::max_width(r.width - 2), PixelFormat::Rgba},
                          {Fit::exact(r.width - 6, r.height - 2), PixelFormat::Gray}};
    auto g = FrameGrabber::open(file.string());
    ASSERT_TRUE(g.ok()) << size;
    double t = 0;
    for (const auto& w : wants) {
      auto f = g->grab(t, w.fit, w.format);
      t += 0.1;
      ASSERT_TRUE(f.has_value()) << size;
      const Image& img = f->image;
      ASSERT_EQ(img.bytes.size(), static_cast<std::size_t>(img.width) * img.height * img.channels()) << size;
      for (int y : {0, img.height / 2, img.height - 1}) {
        EXPECT_GT(img.at(img.width - 1, y)[0], 225)
            << size << " as " << img.width << " wide, row " << y;  // the white edge
        EXPECT_NEAR(img.at(img.width / 2, y)[0], 128, 16) << size << " as " << img.width << " wide, row " << y;
      }
    }
    auto seq = SequentialReader::open(file.string());
    ASSERT_TRUE(seq.ok());
    ASSERT_TRUE(seq->next());
    const Image gray = seq->picture(Fit::native(), PixelFormat::Gray);
    ASSERT_EQ(gray.width, r.width);
    EXPECT_GT(gray.at(r.width - 1, r.height - 1)[0], 225) << size;
  }
}
