/*
 * Runs the stylegauge tool from end to end on small clips made on the spot and checks its exit
 * code, progress and JSON answer. A test encodes its media into the fixture's temporary folder,
 * passes the path through one helper that starts the tool, then compares the answer with figures
 * worked out from the clip's length, frame rate and filters. Where a test has several clips,
 * encoding stays on the test's own thread while the tool runs overlap as futures, and results are
 * collected in row order. Expected positions and colours carry tolerances because the clips are
 * lossily encoded.
 */
#include <gtest/gtest.h>

#include <future>
#include <sys/stat.h>

#include "stylegauge/stylegauge.hpp"
#include "picture_fixtures.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using core::Json;
namespace fs = std::filesystem;

namespace {

// The second argument is the marker that starts the answer line in the tool's output; the first
// test looks for it there, followed by the JSON.
fixtures::Run run_stylegauge(const std::vector<std::string>& args) {
  return fixtures::run_tool(fixtures::sidecar("stylegauge"), "__TRIMHALL_GENOME__", args);
}

class Stylegauge : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so clip names need only be unique within one
  // test. As a member, the folder also outlives futures local to a test body, including when a
  // failed ASSERT returns early.
  testkit::TempDir dir;

  // Two shots of two seconds at 30 frames a second: a still of testsrc2, then SMPTE bars,
  // joined by `join` (a filter between [a] and [b]).
  fs::path two_shots(const std::string& name, const std::string& join) {
    // Made on the first call and reused afterwards, so every join starts from the same picture.
    // The existence check is unguarded, so calls must come one at a time.
    const auto still = dir / "still.png";
    if (!fs::exists(still))
      fixtures::ffmpeg(
          {"-f", "lavfi", "-i", "testsrc2=s=320x240:r=30:d=2", "-ss", "1", "-frames:v", "1", still.string()});
    const auto out = dir / name;
    // Both inputs are brought to one pixel format and a square pixel shape first, because the
    // joining filters need inputs that match.
    fixtures::ffmpeg({"-loop",
                      "1",
                      "-framerate",
                      "30",
                      "-t",
                      "2",
                      "-i",
                      still.string(),
                      "-f",
                      "lavfi",
                      "-i",
                      "smptebars=s=320x240:r=30:d=2",
                      "-filter_complex",
                      "[0]format=yuv420p,setsar=1[a];[1]format=yuv420p,setsar=1[b];[a][b]" + join,
                      "-c:v",
                      "libx264",
                      "-pix_fmt",
                      "yuv420p",
                      "-r",
                      "30",
                      out.string()});
    return out;
  }
};

}  // namespace

TEST_F(Stylegauge, TestPatternSampledTwiceASecond) {
  const auto clip = dir / "t2.mp4";
  fixtures::ffmpeg(
      {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=10", "-c:v", "libx264", "-pix_fmt", "yuv420p", clip.string()});
  const auto run = run_stylegauge({"--in", clip.string()});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  const Json& a = run.answer;
  EXPECT_EQ(a["ok"], true);
  // Without --hz a sample is taken every 500 ms: 0, 500, ... 9500 for ten seconds, which makes 20.
  EXPECT_EQ(a["frames"], 20);
  EXPECT_EQ(a["duration_s"], 10);
  // Joins and zooms are reported only with --full, which this run leaves out.
  EXPECT_FALSE(a.contains("transitions"));
  EXPECT_FALSE(a.contains("zooms"));
  for (const char* key : {"grade", "captions", "title_card", "pacing"}) EXPECT_TRUE(a[key].is_object()) << key;
  // testsrc2 is saturated colour throughout.
  EXPECT_GT(a["grade"]["saturation"].get<int>(), 150);
  EXPECT_GT(a["grade"]["saturation_pct"].get<int>(), 60);
  EXPECT_EQ(a["pacing"]["cuts"], 0);
  EXPECT_GE(a["intensity_suggest"].get<int>(), 20);
  // Progress: 0, 5, ... 95, never 100.
  ASSERT_EQ(run.progress.size(), 20u);
  // The percentage is i of n, so the last of 20 frames, i = 19, gives 95.
  EXPECT_EQ(run.progress.front().dump(), R"({"i":0,"n":20,"pct":0,"phase":"frames"})");
  EXPECT_EQ(run.progress.back()["pct"], 95);
  // The answer keeps the order it was built in.
  EXPECT_NE(run.out.find("\n__TRIMHALL_GENOME__ {\"ok\":true,\"grade\":{\"family\":"), std::string::npos);
}

TEST_F(Stylegauge, CaptionsOfATitleAndTheirColours) {
  const auto clip = dir / "hello.mp4";
  fixtures::caption_clip(clip, 6, "HELLO WORLD");
  const auto run = run_stylegauge({"--in", clip.string(), "--full"});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  const Json& c = run.answer["captions"];
  EXPECT_EQ(c["present"], true);
  EXPECT_EQ(c["placement"], "lower");
  // The position is counted from the top of the frame, so 0.84 lies in the lower part.
  EXPECT_NEAR(c["position_y"].get<double>(), 0.84, 0.03);
  // Only letters count towards the share of capitals; the space between the words does not lower
  // it.
  EXPECT_EQ(c["upper_pct"], 100);
  const std::string text_hex = c["text_hex"];
  EXPECT_GE(std::stoi(text_hex.substr(0, 2), nullptr, 16), 0xf0) << text_hex;
  // Text on a black frame is a title card.
  EXPECT_EQ(run.answer["title_card"]["present"], true);
  // Six seconds at two samples a second give 12 frames, all of them dark with text.
  EXPECT_EQ(run.answer["title_card"]["frames"], 12);
  EXPECT_EQ(run.answer["transitions"]["joins"], 0);
}

TEST_F(Stylegauge, JoinsAndPunchInsOfRealEdits) {
  struct Row {
    std::string name, join, kind;
    // Expected time of the join in seconds; for a soft join, the middle of the blend.
    double at;
  };
  // concat starts the second shot at 2.0 s. The xfade rows blend from 1.6 s to 2.0 s, hence 1.8.
  const Row rows[] = {
      {"cut.mp4", "concat=n=2:v=1", "cut", 2.0},
      {"dip.mp4", "xfade=transition=fadeblack:duration=0.4:offset=1.6", "dip", 1.8},
      {"flash.mp4", "xfade=transition=fadewhite:duration=0.4:offset=1.6", "flash", 1.8},
      {"dissolve.mp4", "xfade=transition=fade:duration=0.4:offset=1.6", "dissolve", 1.8},
  };
  // The clips are made first and the runs go side by side (each sanitized run is mostly set-up).
  std::vector<std::future<fixtures::Run>> runs;
  // The capture calls two_shots while the lambda is being built, on this thread, so the shared
  // still is written once before any later clip needs it. Only the tool run is asynchronous.
  for (const auto& r : rows)
    runs.push_back(std::async(std::launch::async, [clip = two_shots(r.name, r.join)] {
      return run_stylegauge({"--in", clip.string(), "--full"});
    }));

  // One shot that punches in by a quarter two seconds in (zoompan holding 1, then 1.25).
  const auto still = dir / "still.png";
  // Relies on the still that two_shots left in the folder above.
  const auto punch = dir / "punch.mp4";
  // Output frame 60 at 30 frames a second is the two-second mark. The x and y expressions keep the
  // crop centred, so the picture grows without sliding.
  fixtures::ffmpeg({"-loop", "1", "-framerate", "30", "-t", "4", "-i", still.string(), "-vf",
                    "zoompan=z='if(lt(on,60),1,1.25)':d=1:s=320x240:fps=30:x='iw/2-(iw/zoom/2)':y='ih/2-(ih/zoom/2)'",
                    "-c:v", "libx264", "-pix_fmt", "yuv420p", punch.string()});
  // Capturing by reference works because the future is declared after the path: it is destroyed
  // first, and its destructor waits for the run.
  auto punched = std::async(std::launch::async, [&] { return run_stylegauge({"--in", punch.string(), "--full"}); });

  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& r = rows[i];
    const auto run = runs[i].get();
    EXPECT_EQ(run.exit_code, 0) << r.name << run.out;
    // Skips to the next row instead of ending the test, so one failing join does not hide the
    // others.
    if (run.exit_code != 0) continue;
    const Json& t = run.answer["transitions"];
    EXPECT_EQ(t["joins"], 1) << r.name << " " << t;
    EXPECT_EQ(t[r.kind], 1) << r.name << " " << t;
    EXPECT_EQ(t["at"].size(), 1u) << r.name;
    // Guards the index below, which needs one listed time.
    if (t["at"].size() != 1u) continue;
    // 0.05 s is one and a half frames at 30 a second.
    EXPECT_NEAR(t["at"][0].get<double>(), r.at, 0.05) << r.name;
    EXPECT_EQ(run.answer["zooms"]["count"], 0) << r.name;
  }

  const auto run = punched.get();
  ASSERT_EQ(run.exit_code, 0) << run.out;
  // The jump in scale must count as a zoom and not also as a cut.
  EXPECT_EQ(run.answer["transitions"]["joins"], 0) << run.answer["transitions"];
  EXPECT_EQ(run.answer["zooms"]["count"], 1) << run.answer["zooms"];
  EXPECT_EQ(run.answer["zooms"]["scale"], 1.25);
}

TEST_F(Stylegauge, FailuresAreAnswers) {
  fixtures::expect_failure_answer(run_stylegauge({}), stylegauge::USAGE);
  // An --in with no value after it is answered like a missing one.
  fixtures::expect_failure_answer(run_stylegauge({"--full", "--in"}), stylegauge::USAGE);
  // One second long, so the default rate samples it at 0 and 500 ms.
  const auto clip = dir / "c.mp4";
  fixtures::ffmpeg(
      {"-f", "lavfi", "-i", "testsrc2=s=160x90:r=10:d=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", clip.string()});
  // These all read as numbers but are not finite and positive, which is an error, unlike text that
  // is no number.
  for (const char* hz : {"0", "-2", "nan", "inf"})
    fixtures::expect_failure_answer(run_stylegauge({"--in", clip.string(), "--hz", hz}), stylegauge::BAD_RATE);
  // A rate that does not read at all keeps the default.
  EXPECT_EQ(run_stylegauge({"--in", clip.string(), "--hz", "fast"}).answer["frames"], 2);

  ::mkfifo((dir / "fifo.mp4").c_str(), 0600);
  // Sound without a picture gets the same answer as a file that does not exist.
  fixtures::ffmpeg({"-f", "lavfi", "-i", "sine=d=1", (dir / "sound.m4a").string()});
  for (const fs::path& p : {dir / "missing.mp4", dir / "sound.m4a"})
    fixtures::expect_failure_answer(run_stylegauge({"--in", p.string()}), stylegauge::NO_DURATION);
  // Nothing writes to this FIFO, so an ordinary blocking open for reading would hang; the answer
  // has to come from the file's type.
  fixtures::expect_failure_answer(run_stylegauge({"--in", (dir / "fifo.mp4").string()}),
                                  "the media is not a regular file: a FIFO");
  fixtures::expect_failure_answer(run_stylegauge({"--in", dir.path().string()}),
                                  "the media is not a regular file: a folder");

  // Every packet of the picture damaged: the file opens, not one frame decodes.
  fixtures::expect_failure_answer(run_stylegauge({"--in", fixtures::damaged_video(dir.path()).string()}),
                                  stylegauge::NO_FRAMES);
}

TEST_F(Stylegauge, CaptionStylesAreReadWithTheirLetterColours) {
  // One line of DejaVu Sans 72 px at 80 % down a 1280 x 720 frame of mid blue, in the styles
  // captions come in; each must be found and its letters' colour measured on the frame itself.
  struct Row {
    std::string label, style;
    int r, g, b;  // the letters' colour
  };
  // The grey plates step up in brightness, so the letters must be told from the plate at falling
  // contrast, and the black row turns the order round.
  const Row rows[] = {
      {"white plain", "fontcolor=white", 255, 255, 255},
      {"white outlined", "fontcolor=white:borderw=4:bordercolor=black", 255, 255, 255},
      {"white on a black plate", "fontcolor=white:box=1:boxcolor=black:boxborderw=16", 255, 255, 255},
      {"white on a #404040 plate", "fontcolor=white:box=1:boxcolor=0x404040:boxborderw=16", 255, 255, 255},
      {"white on a #808080 plate", "fontcolor=white:box=1:boxcolor=0x808080:boxborderw=16", 255, 255, 255},
      {"black on a white plate", "fontcolor=black:box=1:boxcolor=white:boxborderw=16", 0, 0, 0},
      {"yellow outlined", "fontcolor=0xFFE000:borderw=4:bordercolor=black", 255, 224, 0},
  };
  std::vector<std::future<fixtures::Run>> runs;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto clip = dir / ("style-" + std::to_string(i) + ".mp4");
    // Subtracting half the text height centres the line at 0.8, the position checked below.
    fixtures::ffmpeg({"-f", "lavfi", "-i", "color=c=0x336699:s=1280x720:r=10:d=1.5", "-vf",
                      std::string("drawtext=fontfile=") + fixtures::CAPTION_FONT +
                          ":text='Meet me at the station':fontsize=72:" + rows[i].style + ":x=(w-tw)/2:y=h*0.8-th/2",
                      "-c:v", "libx264", "-crf", "12", "-pix_fmt", "yuv420p", clip.string()});
    // The path is copied into the lambda because the loop variable ends before the run does.
    runs.push_back(std::async(std::launch::async, [clip] {
      return run_stylegauge({"--in", clip.string(), "--full"});
    }));
  }
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto run = runs[i].get();
    const auto& r = rows[i];
    ASSERT_EQ(run.exit_code, 0) << r.label << run.out;
    const Json& c = run.answer["captions"];
    EXPECT_EQ(c["present"], true) << r.label << " " << c;
    EXPECT_NEAR(c["position_y"].get<double>(), 0.8, 0.04) << r.label << " " << c;
    // The key is absent when no letter colour was measured, so this stops the test before it is
    // read.
    ASSERT_TRUE(c.contains("text_hex")) << r.label << " " << c;
    const std::string hex = c["text_hex"];
    // Two hex digits per channel: "ffe000" splits into 255, 224 and 0. The margin of 12 allows for
    // encoding loss.
    const int want[] = {r.r, r.g, r.b};
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(std::stoi(hex.substr(2 * k, 2), nullptr, 16), want[k], 12) << r.label << " " << hex;
  }
}
