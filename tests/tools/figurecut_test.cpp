/*
 * Checks the figurecut tool, which turns a movie into a matte or a cutout with alpha, and the
 * rules it is built on. The FigurecutRules tests call the frame rate, window, mask and naming
 * functions directly with tables of input and result. The Figurecut tests make small movies with
 * ffmpeg, run the tool on them and read the result back with ffprobe, and they also watch the
 * folder for leftovers. One test stops the tool while it writes, and the last checks which source
 * frame the frame grabber returns for a given time.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <csignal>
#include <limits>
#include <thread>

#include "core/child.hpp"
#include "figurecut/figurecut.hpp"
#include "picture/video_source.hpp"
#include "picture_fixtures.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace marlow::figurecut;
using core::Json;
namespace fs = std::filesystem;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();
constexpr const char* MARKER = "__TRIMHALL_MATTE__";

// ffprobe's answer on the first video stream (and, with `frames`, its frames' times).
Json probe(const fs::path& movie, bool frames = false) {
  // Counting frames makes ffprobe read the whole stream, so nb_read_frames is what the file really
  // holds and not what its header says. The file: prefix keeps a name with a colon or a leading
  // dash from being taken for a protocol or an option.
  std::vector<std::string> args = {
      "-v",
      "error",
      "-select_streams",
      "v:0",
      "-count_frames",
      "-show_entries",
      "stream=codec_name,width,height,pix_fmt,nb_read_frames,color_primaries,color_transfer,color_space" +
          std::string(frames ? ":frame=pts_time" : ""),
      "-of",
      "json",
      "file:" + movie.string()};
  const auto run = testkit::run_ffprobe(args);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The last argument turns parse exceptions off, so broken output gives a discarded value instead
  // of a throw.
  return run.exit_code == 0 ? Json::parse(run.out, nullptr, false) : Json();
}

// Bare names in no particular order; the callers use only how many there are.
std::vector<fs::path> listing(const fs::path& dir) {
  std::vector<fs::path> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

class Figurecut : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  // Made once per name and reused within the test. The movie lies in the test's own folder, so it
  // counts in the listing checks.
  fs::path pattern(double seconds, const std::string& size = "320x240", int rate = 30) {
    const auto p = dir / ("pattern-" + std::to_string(seconds) + "-" + size + ".mp4");
    if (!fs::exists(p))
      fixtures::ffmpeg({"-f", "lavfi", "-i",
                        "testsrc2=s=" + size + ":r=" + std::to_string(rate) + ":d=" + std::to_string(seconds), "-c:v",
                        "libx264", "-pix_fmt", "yuv420p", p.string()});
    return p;
  }
  // Runs the tool to its end. The test that stops it midway starts the process itself for that
  // reason.
  fixtures::Run cut(const std::vector<std::string>& args) {
    return fixtures::run_tool(fixtures::sidecar("figurecut"), MARKER, args);
  }
};

}  // namespace

TEST(FigurecutRules, FrameRates) {
  // An empty fps means that the text is refused. Whole numbers are capped at 240, text that does
  // not read falls back to 30, and a number below 1 or not finite is refused. For "source" the
  // movie's rate is rounded with halves going up (2.5 gives 3) and held between 1 and 240, and a
  // rate of 0 or NaN gives 30.
  struct Row {
    const char* text;
    double source;
    std::optional<int> fps;
  };
  const Row rows[] = {
      {"30", 25, 30},
      {"", 25, 30},
      {"abc", 25, 30},
      {"+12", 25, 12},
      {"1", 25, 1},
      {" 12", 25, 30},
      {"29.97", 25, 30},
      {"source", 29.97, 30},
      {"source", 0.4, 1},
      {"source", 2.5, 3},
      {"source", 1000, 240},
      {"source", 0, 30},
      {"source", NaN, 30},
      {"240", 25, 240},
      {"241", 25, 240},
      {"99999999999999999999", 25, 30},  // does not read as an integer: the default
      {"0", 25, std::nullopt},
      {"-5", 25, std::nullopt},
      {"0.5", 25, std::nullopt},
      {"nan", 25, std::nullopt},
      {"inf", 25, std::nullopt},
      {"-inf", 25, std::nullopt},
      {"1e999", 25, std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(fps_of(r.text, r.source), r.fps) << r.text << " / " << r.source;
  // Judges the text alone, before any source rate is known, so "source" passes here.
  EXPECT_FALSE(fps_text_usable("0"));
  EXPECT_TRUE(fps_text_usable("source"));

  EXPECT_EQ(quality_of("fast"), Quality::Fast);
  EXPECT_EQ(quality_of("accurate"), Quality::Accurate);
  // A name that is not recognised is no error and means Balanced.
  EXPECT_EQ(quality_of("high"), Quality::Balanced);
}

TEST(FigurecutRules, WindowsSlotsAndTheirSentences) {
  // With an error set, only that sentence is compared and the numbers are ignored. Limits outside
  // the movie are pulled in, so -1 to 99 becomes 0 to 10000 ms. Slots are rounded down: 8.99 s at
  // 30 per second is 269.7, so 269. A window with no whole slot counts as empty: 0.02 s * 30 is
  // 0.6, while 0.034 s * 30 is 1.02 and gives one.
  struct Row {
    std::optional<double> from, to;
    double duration;
    int fps;
    std::int64_t from_ms, to_ms, slots, first;
    const char* error;
  };
  const Row rows[] = {
      {std::nullopt, std::nullopt, 10, 30, 0, 10000, 300, 0, nullptr},
      {std::nullopt, std::nullopt, 2, 10, 0, 2000, 20, 0, nullptr},
      {-1, 99, 10, 30, 0, 10000, 300, 0, nullptr},
      {1.01, std::nullopt, 10, 30, 1010, 10000, 269, 30, nullptr},
      {2, 2.02, 10, 30, 0, 0, 0, 0, "the window is empty (from 2.0 s to 2.02 s of a 10.0 s source)"},
      {2, 2.02, 10, 10, 0, 0, 0, 0, "the window is empty (from 2.0 s to 2.02 s of a 10.0 s source)"},
      {5, 3, 10, 30, 0, 0, 0, 0, "the window is empty (from 5.0 s to 3.0 s of a 10.0 s source)"},
      {12.5, std::nullopt, 10, 30, 0, 0, 0, 0, "the window is empty (from 12.5 s to 10.0 s of a 10.0 s source)"},
      {2, 2.034, 10, 30, 2000, 2034, 1, 60, nullptr},
      {1e300, -1e300, 10, 30, 0, 0, 0, 0, "the window is empty (from 1e+300 s to -1e+300 s of a 10.0 s source)"},
  };
  for (const auto& r : rows) {
    const auto w = plan_window(r.from, r.to, r.duration, r.fps);
    if (r.error) {
      ASSERT_FALSE(w.ok());
      // The sentence quotes the limits as they were given, before they are pulled into the movie;
      // an open end shows the movie's length.
      EXPECT_EQ(w.error(), r.error);
      continue;
    }
    ASSERT_TRUE(w.ok()) << w.error();
    EXPECT_EQ(w->from_ms, r.from_ms);
    EXPECT_EQ(w->to_ms, r.to_ms);
    EXPECT_EQ(w->slots, r.slots);
    EXPECT_EQ(w->first_index, r.first);
  }
  // The middle of each slot from the slot nearest the window start.
  const auto w = plan_window(1.01, std::nullopt, 10, 30);
  // The window starts at 1.01 s, which is 30.3 slots, so slot 30 comes first and its middle is
  // 30.5 / 30. Index 2 is two slots later.
  EXPECT_NEAR(slot_time(*w, 0, 30), 30.5 / 30, 1e-12);
  EXPECT_NEAR(slot_time(*w, 2, 30), 32.5 / 30, 1e-12);

  // The shortest text that reads back as the same number, with at least one decimal unless an
  // exponent is used.
  for (const auto& [v, text] : std::vector<std::pair<double, std::string>>{
           {2, "2.0"}, {2.02, "2.02"}, {12.5, "12.5"}, {0, "0.0"}, {-1, "-1.0"}, {0.1, "0.1"}, {1e22, "1e+22"}})
    EXPECT_EQ(seconds_text(v), text);
}

TEST(FigurecutRules, CoverageMaskAndCutout) {
  auto mask_of = [](int w, int h, std::uint8_t v) {
    return picture::Mask{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h, v)};
  };
  // A mask byte counts as covered only above 128: 128 itself gives none and 129 gives all.
  EXPECT_EQ(mask_coverage(mask_of(16, 16, 128)), 0.0);
  EXPECT_EQ(mask_coverage(mask_of(16, 16, 129)), 1.0);
  EXPECT_EQ(mask_coverage(mask_of(1, 1, 200)), 1.0);
  // No pixels, or a buffer too short for the stated size, gives no value at all, which differs
  // from a coverage of 0.
  EXPECT_EQ(mask_coverage(mask_of(0, 4, 200)), std::nullopt);
  EXPECT_EQ(mask_coverage(picture::Mask{16, 16, std::vector<std::uint8_t>(3, 255)}), std::nullopt);
  // Only every fourth row and column is looked at.
  picture::Mask off_grid = mask_of(16, 16, 0);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      if (x % 4 != 0 || y % 4 != 0) off_grid.bytes[y * 16 + x] = 255;
  EXPECT_EQ(mask_coverage(off_grid), 0.0);
  picture::Mask left = mask_of(16, 16, 0);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 8; ++x) left.bytes[y * 16 + x] = 255;
  // The sampled columns are 0, 4, 8 and 12. The first two lie in the light half, so 8 of 16
  // samples count.
  EXPECT_EQ(mask_coverage(left), 0.5);

  // A mask at the segmenter's size drawn over a 1080p frame: the left half stays light.
  const auto big = scaled_mask(left, 1920, 1080);
  ASSERT_EQ(big.width, 1920);
  ASSERT_EQ(big.height, 1080);
  // Each of the 16 mask columns spreads over 120 frame columns, which puts the edge at 960. Both
  // points are far from it, so smoothing at the edge does not touch them.
  EXPECT_EQ(*big.at(100, 500), 255);
  EXPECT_EQ(*big.at(1800, 500), 0);

  picture::Image src = fixtures::solid(4, 1, 10, 20, 30);
  picture::Image alpha = picture::Image::blank(4, 1, picture::PixelFormat::Gray);
  // Covers the two ends and the values just inside. Colour is kept unmultiplied even at alpha 1,
  // but at alpha 0 the colour bytes are cleared as well.
  alpha.bytes = {0, 1, 200, 255};
  const auto out = cutout_frame(src, alpha);
  EXPECT_EQ(out.bytes, (std::vector<std::uint8_t>{0, 0, 0, 0, 10, 20, 30, 1, 10, 20, 30, 200, 10, 20, 30, 255}));
  // A mismatched alpha leaves the frame transparent instead of reading past it.
  EXPECT_EQ(cutout_frame(src, picture::Image::blank(2, 1, picture::PixelFormat::Gray)).bytes,
            std::vector<std::uint8_t>(16, 0));

  // The temporary movie stays in the output's folder, hidden, whatever the name holds.
  for (const std::string name : {"out.mov", "-x.mov", "a\nb.mov", "../up.mov"}) {
    // The last name climbs out of the folder, and the temporary file must follow it: the parent is
    // compared as written, with the dots left in.
    const fs::path out_path = fs::path("/some/dir") / name;
    const fs::path temp = temp_sibling(out_path.string());
    EXPECT_EQ(temp.parent_path(), out_path.parent_path()) << name;
    EXPECT_EQ(temp.filename().string().front(), '.') << name;
    EXPECT_NE(temp, out_path);
  }
}

TEST_F(Figurecut, TwentyMatteFramesEvenlySpaced) {
  const auto src = pattern(2);
  const auto out = dir / "matte.mov";
  // Two seconds at 10 frames a second give the 20 frames expected below.
  const auto run = cut({"--in", src.string(), "--out", out.string(), "--fps", "10"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // The whole answer is compared, so an added or missing field fails as well. Coverage is 0
  // because the test pattern shows no person.
  EXPECT_EQ(fixtures::plain(run.answer).dump(), fixtures::plain(Json{{"ok", true},
                                                                     {"out", out.string()},
                                                                     {"frames", 20},
                                                                     {"coverage", 0},
                                                                     {"w", 320},
                                                                     {"h", 240},
                                                                     {"error", ""}})
                                                    .dump());
  // The line feed before the marker shows that the answer starts on a line of its own.
  EXPECT_NE(run.out.find("\n__TRIMHALL_MATTE__ {\"ok\":true,"), std::string::npos);
  EXPECT_TRUE(run.progress.empty());
  const auto p = probe(out, true);
  const auto& s = p["streams"][0];
  EXPECT_EQ(s["codec_name"], "h264");
  EXPECT_EQ(s["width"], 320);
  EXPECT_EQ(s["height"], 240);
  EXPECT_EQ(s["nb_read_frames"], "20");
  ASSERT_EQ(p["frames"].size(), 20u);
  // Output times start at 0 and step by 0.1 s, although each frame stands for the middle of its
  // slot in the source.
  for (std::size_t j = 0; j < 20; ++j)
    EXPECT_NEAR(std::stod(p["frames"][j]["pts_time"].get<std::string>()), j * 0.1, 1e-6) << j;
  EXPECT_EQ(listing(dir.path()).size(), 2u) << "nothing but the source and the movie";
}

TEST_F(Figurecut, CutoutCarriesAlphaAndBt709) {
  // Odd sides too (4:4:4 in the source, as 4:2:0 cannot hold them).
  const auto src = dir / "odd.mp4";
  fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=1", "-vf", "scale=321:179,setsar=1", "-c:v",
                    "libx264", "-pix_fmt", "yuv444p", src.string()});
  const auto out = dir / "cut.mov";
  // The source runs at 30 frames a second for one second, so starting at 0.5 leaves the 15 frames
  // checked below.
  const auto run = cut({"--in", src.string(), "--out", out.string(), "--fps", "source", "--cutout", "--from", "0.5"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.answer["ok"], true);
  EXPECT_EQ(run.answer["frames"], 15);
  EXPECT_EQ(run.answer["w"], 321);
  const auto s = probe(out)["streams"][0];
  EXPECT_EQ(s["codec_name"], "prores");
  EXPECT_EQ(s["width"], 321);
  EXPECT_EQ(s["height"], 179);
  // Searching backwards from position 0 can only match at the start, so this tests for the prefix:
  // a pixel format with an alpha plane.
  EXPECT_EQ(s["pix_fmt"].get<std::string>().rfind("yuva", 0), 0u) << s["pix_fmt"];
  EXPECT_EQ(s["color_primaries"], "bt709");
  EXPECT_EQ(s["color_transfer"], "bt709");
  EXPECT_EQ(s["color_space"], "bt709");
  EXPECT_EQ(s["nb_read_frames"], "15");

  // The matte of an odd-sized source keeps its size.
  const auto matte = dir / "odd.mov";
  const auto m = cut({"--in", src.string(), "--out", matte.string(), "--fps", "5"});
  ASSERT_EQ(m.exit_code, 0) << m.out << m.err;
  EXPECT_EQ(probe(matte)["streams"][0]["width"], 321);
}

TEST_F(Figurecut, RefusalsLeaveTheOutputAlone) {
  // The ten seconds matter, because the expected sentences quote the length of the source.
  const auto src = pattern(10);
  const auto out = dir / "keep.mov";
  // Stands for the result of an earlier run. It is no movie, so any write by a refused run changes
  // the text.
  testkit::write_file(out, "an earlier movie");
  struct Row {
    std::vector<std::string> args;
    std::string error;
  };
  const auto wav = dir / "tone.wav";
  fixtures::tone(wav, "sin(2*PI*440*t)", 1);
  // Serves both as input and as output; each is refused with its own message, and a blocking open
  // would hang the test.
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Pixels a hundred times wider than high: shown 64000 pixels wide.
  const auto wide = dir / "wide.mp4";
  fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=640x480:d=1", "-vf", "setsar=100", "-c:v", "libx264", "-pix_fmt",
                    "yuv420p", wide.string()});
  // Each row has one thing wrong. An --out without a value counts as wrong usage, just like a
  // missing --in.
  const std::vector<Row> rows = {
      {{"--in", wide.string(), "--out", out.string()}, std::string(BAD_SIZE)},
      {{"--in", src.string(), "--out", out.string(), "--from", "2", "--to", "2.02"},
       "the window is empty (from 2.0 s to 2.02 s of a 10.0 s source)"},
      {{"--in", src.string(), "--out", out.string(), "--from", "nan"}, "--from must be a number of seconds"},
      {{"--in", src.string(), "--out", out.string(), "--to", "3s"}, "--to must be a number of seconds"},
      {{"--in", src.string(), "--out", out.string(), "--from", " 1"}, "--from must be a number of seconds"},
      {{"--in", src.string(), "--out", out.string(), "--fps", "0"}, std::string(BAD_FPS)},
      {{"--in", src.string(), "--out", out.string(), "--fps", "inf"}, std::string(BAD_FPS)},
      {{"--in", src.string(), "--out"}, std::string(USAGE)},
      {{"--out", out.string()}, std::string(USAGE)},
      {{"--in", wav.string(), "--out", out.string()}, std::string(NO_VIDEO)},
      {{"--in", fifo.string(), "--out", out.string()}, "the media is not a regular file: a FIFO"},
      {{"--in", dir.path().string(), "--out", out.string()}, "the media is not a regular file: a folder"},
      {{"--in", src.string(), "--out", dir.path().string()}, "--out names a folder"},
      {{"--in", src.string(), "--out", fifo.string()}, "--out names something other than a file"},
      {{"--in", src.string(), "--out", (dir / "missing" / "x.mov").string()}, std::string(WRITER_INIT)},
  };
  for (const auto& r : rows) {
    const auto run = cut(r.args);
    fixtures::expect_failure_answer(run, r.error);
    EXPECT_EQ(testkit::read_file(out), "an earlier movie") << r.error;
  }
  // The five are the pattern, the earlier movie, the tone, the FIFO and the wide movie. The count
  // must come before the successful runs below add to the folder.
  EXPECT_EQ(listing(dir.path()).size(), 5u) << "no temporary file left behind";

  // A name with a leading dash and a line feed is a name like any other; the old movie is
  // replaced only by a whole new one.
  const auto odd = dir / "-odd\nname.mov";
  const auto ok = cut({"--in", src.string(), "--out", odd.string(), "--from", "1", "--to", "1.5", "--fps", "10"});
  ASSERT_EQ(ok.exit_code, 0) << ok.out << ok.err;
  EXPECT_EQ(ok.answer["frames"], 5);
  // Two frames are expected although 1.2 - 1 falls just under 0.2 in floating point, so the count
  // cannot come from rounding down the raw product of difference and rate, which would give 1.
  const auto again = cut({"--in", src.string(), "--out", out.string(), "--from", "1", "--to", "1.2", "--fps", "10"});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_NE(testkit::read_file(out), "an earlier movie");
  EXPECT_EQ(probe(out)["streams"][0]["nb_read_frames"], "2");
}

TEST_F(Figurecut, AStoppedRunLeavesNothingUnderTheOutputName) {
  // Long and large enough for the run to be still writing when the signal arrives.
  const auto src = pattern(20, "640x480");
  for (const int sig : {SIGTERM, SIGKILL}) {
    const auto out = dir / ("stopped-" + std::to_string(sig) + ".mov");
    // Started directly and not through cut, because the test needs the process id and must send a
    // signal while the tool runs.
    core::Command cmd{fixtures::sidecar("figurecut").string(),
                      {"--in", src.string(), "--out", out.string(), "--cutout"}};
    // Nobody reads the child's output here, and a pipe left unread could fill up and block it.
    cmd.stdout_mode = core::Stdio::Null;
    cmd.stderr_mode = core::Stdio::Null;
    auto child = core::spawn(cmd);
    ASSERT_TRUE(child.ok());
    // Stop it once the movie is being written (its temporary sibling exists).
    const fs::path temp = temp_sibling(out.string());
    // temp_sibling runs in the test's process, so the part of the name from .figurecut- on is
    // rebuilt with the child's process id to get the file that the child writes.
    const auto part =
        temp.parent_path() / (temp.filename().string().substr(0, temp.filename().string().find(".figurecut-")) +
                              ".figurecut-" + std::to_string(child->pid()) + ".part");
    bool writing = false;
    // At most 60000 waits of 5 ms, about five minutes, so a slow start does not fail the test.
    for (int i = 0; i < 60000 && !writing; ++i) {
      std::error_code ec;
      writing = fs::exists(part, ec) && fs::file_size(part, ec) > 0;
      if (!writing) {
        // A child that has already ended will never write, so the loop stops and the assertion
        // below reports it at once.
        if (child->try_wait()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    ASSERT_TRUE(writing) << "the run never started writing";
    child->kill(sig);
    const auto st = child->wait();
    ASSERT_TRUE(st.ok());
    // Must hold for both signals: even after tidying up on SIGTERM the tool has to end by the
    // signal, not with an ordinary exit code.
    EXPECT_FALSE(st->exited) << st->describe();
    EXPECT_FALSE(fs::exists(out)) << sig;
    // Stopped by a signal it can catch, it also removes its temporary movie.
    if (sig == SIGTERM) {
      EXPECT_FALSE(fs::exists(part));
    }
    // SIGKILL cannot be caught, so the temporary movie may remain and is removed here. Removing a
    // file that does not exist is no error.
    fs::remove(part);
  }
}

TEST_F(Figurecut, TheFrameOnScreenAtEachTime) {
  // Ten frames a second, frame n with the (limited-range) luma 20 n.
  const auto src = dir / "steps.mp4";
  // A key frame at least every third frame means that many of the times below fall between key
  // frames, where the grabber must decode forward to the right one.
  fixtures::ffmpeg({"-f", "lavfi", "-i", "nullsrc=s=64x64:r=10:d=1,geq=lum='N*20':cb=128:cr=128", "-c:v", "libx264",
                    "-g", "3", "-pix_fmt", "yuv420p", src.string()});
  // One grabber serves all the rows, so their order is part of the test: the second 0.05 follows
  // 0.95 and forces a step back.
  auto g = picture::FrameGrabber::open(src.string());
  ASSERT_TRUE(g.ok());
  struct Row {
    double t;
    int frame;
  };
  // Forward, on a frame's own time, just before one, back in time (a seek) and past the end.
  for (const Row& r : {Row{0.0, 0}, Row{0.05, 0}, Row{0.15, 1}, Row{0.2, 2}, Row{0.2999, 2}, Row{0.55, 5}, Row{0.95, 9},
                       Row{0.05, 0}, Row{0.45, 4}, Row{5.0, 9}}) {
    // A frame is showing from its own time until the next one starts: 0.2999 still gives frame 2,
    // and 5.0, past the end, gives the last frame, 9.
    const auto f = g->grab_showing(r.t, picture::Fit::native(), picture::PixelFormat::Gray);
    ASSERT_TRUE(f.has_value()) << r.t;
    // Luma 16 to 235 is stretched to 0 to 255: frame 5 has luma 100, so 84 * 255 / 219 = 97. Frame
    // 0 lies below 16 and is held at 0. The tolerance of 4 allows for lossy coding; frames 0 and 1
    // come out only 4 apart, so the time check below tells them apart.
    EXPECT_NEAR(*f->image.at(32, 32), std::max(0, (r.frame * 20 - 16) * 255 / 219), 4)
        << r.t;  // limited range read as full
    // The time returned is the frame's own start, not the time asked for.
    EXPECT_NEAR(f->t_s, r.frame * 0.1, 1e-6) << r.t;
  }
}
