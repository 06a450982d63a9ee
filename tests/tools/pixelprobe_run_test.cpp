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
  for (const fs::path& p : {dir / "sound.m4a", dir / "missing.mp4", dir / "notes.mp4"})
    fixtures::expect_failure_answer(run_pixelprobe({"--in", p.string()}), pixelprobe::NO_PICTURE);
  // What is not a file at all is refused before any decoder sees it (a FIFO would block it).
  fixtures::expect_failure_answer(run_pixelprobe({"--in", (dir / "fifo.mp4").string()}),
                                  "the media is not a regular file: a FIFO");
  fixtures::expect_failure_answer(run_pixelprobe({"--in", dir.path().string()}),
                                  "the media is not a regular file: a folder");
  fixtures::expect_failure_answer(run_pixelprobe({"--in", "/dev/null"}), "the media is not a regular file: a device");

  // A picture track whose every packet is damaged: not one frame decodes. Answering "no text,
  // no faces" would be cached as the truth about this file.
  fixtures::expect_failure_answer(run_pixelprobe({"--in", fixtures::damaged_video(dir.path()).string()}),
                                  pixelprobe::NOTHING_DECODED);
}

TEST_F(Pixelprobe, CaptionLinesOnABusyBackgroundAreRead) {
  // Twelve caption lines (DejaVu Sans 30 px, white, yellow and light cyan in turn) across a
  // colourful fractal (lavfi mandelbrot), and a small red tag (16 px) at the top right. Read as
  // a whole picture by Tesseract alone, this frame gave one line of twelve whole; each line found
  // by its letters and read alone, enlarged and made black on white, gives eight or more.
  const char* words[] = {"Alpha", "Bravo", "Charlie", "Delta",  "Echo", "Foxtrot",
                         "Golf",  "Hotel", "India",   "Juliet", "Kilo", "Lima"};
  const char* colours[] = {"white", "yellow", "0x80FFFF"};
  std::string graph;
  for (int i = 0; i < 12; ++i)
    graph += std::string("drawtext=fontfile=") + fixtures::CAPTION_FONT + ":text='" + words[i] + " line number " +
             std::to_string(i + 1) + " of the caption':fontsize=30:fontcolor=" + colours[i % 3] +
             ":x=(w-tw)/2:y=" + std::to_string(30 + 56 * i) + ",";
  graph += std::string("drawtext=fontfile=") + fixtures::CAPTION_FONT +
           ":text='LIVE':fontsize=16:fontcolor=0xE01010:x=1000:y=60";
  const auto frame = dir / "busy.png";
  fixtures::ffmpeg({"-f", "lavfi", "-i", "mandelbrot=s=1280x720:r=10:start_scale=0.3", "-vf", graph, "-frames:v", "1",
                    frame.string()});

  const auto run = run_pixelprobe({"--images", frame.string()});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  ASSERT_EQ(run.answer["spans"].size(), 1u) << run.answer;
  const Json& text = run.answer["spans"][0]["text"];
  int lines = 0;
  std::string seen;
  for (int i = 0; i < 12; ++i) {
    const std::string tail = "number " + std::to_string(i + 1) + " of the caption";
    for (const auto& item : text) {
      if (item["s"].get<std::string>().find(tail) == std::string::npos) continue;
      ++lines;
      // Each line is placed where it was drawn (top-left origin; the box is its letters').
      EXPECT_NEAR(item["b"][1].get<double>(), (30.0 + 56 * i) / 720, 0.03) << item;
      EXPECT_NEAR(item["b"][0].get<double>() + item["b"][2].get<double>() / 2, 0.5, 0.03) << item;
      break;
    }
  }
  for (const auto& item : text) seen += item["s"].get<std::string>() + " | ";
  EXPECT_GE(lines, 8) << seen;
  const auto tag = std::find_if(text.begin(), text.end(), [](const Json& item) { return item["s"] == "LIVE"; });
  ASSERT_NE(tag, text.end()) << seen;
  EXPECT_NEAR((*tag)["b"][0].get<double>(), 1000.0 / 1280, 0.01) << *tag;
  EXPECT_NEAR((*tag)["b"][1].get<double>(), 60.0 / 720, 0.01) << *tag;
}
