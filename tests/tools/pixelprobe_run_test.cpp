#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "pixelprobe/pixelprobe.hpp"
#include "picture_fixtures.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using core::Json;
namespace fs = std::filesystem;

namespace {

fixtures::Run run_pixelprobe(const std::vector<std::string>& args) {
  return fixtures::run_tool(fixtures::sidecar("pixelprobe"), "__TRIMHALL_PIXELPROBE__", args);
}

class Pixelprobe : public ::testing::Test {
 protected:
  testkit::TempDir dir;
};

}  // namespace

TEST_F(Pixelprobe, ReadsTheCaptionOfEveryFrameIntoOneSpan) {
  const auto clip = dir / "hello.mp4";
  fixtures::caption_clip(clip, 6, "HELLO WORLD");
  const auto run = run_pixelprobe({"--in", clip.string()});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const Json& a = run.answer;
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["pixelprobe"], 1);
  EXPECT_EQ(a["frames"], 6);
  EXPECT_EQ(a["w"], 1280);
  EXPECT_EQ(a["h"], 720);
  EXPECT_EQ(a["duration_ms"], 6000);
  ASSERT_EQ(a["spans"].size(), 1u) << a["spans"];
  const Json& span = a["spans"][0];
  EXPECT_EQ(span["n"], 6);
  EXPECT_EQ(span["faces_min"], 0);
  EXPECT_EQ(span["labels"], Json::array());
  ASSERT_EQ(span["text"].size(), 1u);
  EXPECT_EQ(span["text"][0]["s"], "HELLO WORLD");
  const double c = span["text"][0]["c"].get<double>();
  EXPECT_GE(c, 0.5);
  EXPECT_LE(c, 1.0);
  const Json& b = span["text"][0]["b"];
  for (const auto& v : b) {
    EXPECT_GE(v.get<double>(), 0.0);
    EXPECT_LE(v.get<double>(), 1.0);
  }
  // The caption sits 80 % down the picture, centred, and the box says so (top-left origin).
  EXPECT_NEAR(b[1].get<double>(), 0.8, 0.03);
  EXPECT_NEAR(b[0].get<double>() + b[2].get<double>() / 2, 0.5, 0.03);
  // Engines named for what ran; no platform name, no labeller.
  EXPECT_EQ(a["by"]["engine"].get<std::string>().rfind("tesseract-5", 0), 0u) << a["by"];
  EXPECT_NE(a["by"]["engine"].get<std::string>().find("+dlib-"), std::string::npos);
  EXPECT_EQ(run.out.find("apple"), std::string::npos);
  // Sorted keys, one answer line at the end.
  EXPECT_EQ(run.out.rfind("\n__TRIMHALL_PIXELPROBE__ {\"by\":{\"engine\":", 0) == std::string::npos, true);
  EXPECT_NE(run.out.find("\n__TRIMHALL_PIXELPROBE__ {\"by\":{\"engine\":"), std::string::npos);
}

TEST_F(Pixelprobe, ARotatedFileIsReadUpright) {
  // Stored turned on its side, tagged so that players turn it back.
  const auto side = dir / "side.mp4", tagged = dir / "tagged.mp4";
  fixtures::caption_clip(side, 2, "ROTATED TEXT", ",transpose=cclock");
  fixtures::ffmpeg({"-i", side.string(), "-c", "copy", "-metadata:s:v:0", "rotate=270", tagged.string()});
  const auto run = run_pixelprobe({"--in", tagged.string(), "--max-px", "640"});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.answer["w"], 640);
  EXPECT_EQ(run.answer["h"], 360);
  EXPECT_EQ(run.answer["px"], 640);
  ASSERT_EQ(run.answer["spans"].size(), 1u) << run.answer;
  ASSERT_EQ(run.answer["spans"][0]["text"].size(), 1u) << run.answer;
  EXPECT_EQ(run.answer["spans"][0]["text"][0]["s"], "ROTATED TEXT");
}

TEST_F(Pixelprobe, FilesWithoutPicturesAndUndecodablePicturesFail) {
  fixtures::expect_failure_answer(run_pixelprobe({}), pixelprobe::USAGE);
  fixtures::expect_failure_answer(run_pixelprobe({"--hz", "2", "--in"}), pixelprobe::USAGE);

  fixtures::ffmpeg({"-f", "lavfi", "-i", "sine=d=1", (dir / "sound.m4a").string()});
  ::mkfifo((dir / "fifo.mp4").c_str(), 0600);
  testkit::write_file(dir / "notes.mp4", "plain text\n");
  for (const fs::path& p : {dir / "sound.m4a", dir / "missing.mp4", dir / "fifo.mp4", dir.path(), dir / "notes.mp4", fs::path("/dev/null")})
    fixtures::expect_failure_answer(run_pixelprobe({"--in", p.string()}), pixelprobe::NO_PICTURE);

  // A picture track whose every packet is damaged: not one frame decodes. Answering "no text,
  // no faces" would be cached as the truth about this file.
  fixtures::expect_failure_answer(run_pixelprobe({"--in", fixtures::damaged_video(dir.path()).string()}), pixelprobe::NOTHING_DECODED);
}
