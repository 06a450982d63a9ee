// The one set of input rules FFmpeg is given for outside media: which demuxers may read a file
// and how a path is named to them.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "av/ffmpeg_input.hpp"
#include "support/testkit.hpp"

namespace fs = std::filesystem;
using namespace marlow;

namespace {

std::set<std::string> split(const std::string& list) {
  std::set<std::string> out;
  std::stringstream in(list);
  for (std::string name; std::getline(in, name, ',');) out.insert(name);
  return out;
}

}  // namespace

TEST(FfmpegInput, NoDemuxerThatOpensOtherFilesOrAddressesIsOnTheList) {
  const auto allowed = split(std::string(ffmpeg_input::CONTAINER_WHITELIST));
  // Each of these reads names inside the file it is given and opens them: playlists,
  // manifests, concatenation scripts, image sequences, text that points elsewhere.
  for (const char* name : {"hls", "dash", "concat", "ffconcat",           "imf",   "image2", "image2pipe", "mpjpeg",
                           "sdp", "rtsp", "rtp",    "webm_dash_manifest", "lavfi", "tee",    "subviewer",  "ass",
                           "srt", "hds",  "smil",   "ffmetadata",         "data",  "bin",    "tty"})
    EXPECT_EQ(allowed.count(name), 0u) << name;
}

TEST(FfmpegInput, EveryNameOnTheListIsADemuxerOfThisFfmpeg) {
  // A misspelt name would never match anything, leaving its files refused without a word.
  const auto listed = testkit::run_ffmpeg({"-demuxers"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  std::set<std::string> known;
  std::stringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    std::stringstream words(line);
    std::string flags, names;
    if (!(words >> flags >> names) || flags.find('D') == std::string::npos) continue;
    for (const auto& n : split(names)) known.insert(n);
  }
  ASSERT_GT(known.size(), 100u) << listed.out;
  for (const auto& name : split(std::string(ffmpeg_input::CONTAINER_WHITELIST)))
    EXPECT_EQ(known.count(name), 1u) << name;
}

TEST(FfmpegInput, EveryPathReachesFfmpegAsAnAbsoluteFileAddress) {
  const fs::path here = fs::current_path();
  struct Case {
    fs::path path;
    std::string url;
  };
  const Case cases[] = {
      {"/media/clip.mov", "file:/media/clip.mov"},
      {"clip.mov", "file:" + (here / "clip.mov").string()},
      // Names that ffmpeg would otherwise read as an option, a pipe or another protocol.
      {"-i", "file:" + (here / "-i").string()},
      {"pipe:1", "file:" + (here / "pipe:1").string()},
      {"http://example.com/x.mp4", "file:" + (here / "http://example.com/x.mp4").string()},
      {"/media/with\nnewline.mov", "file:/media/with\nnewline.mov"},
      {"/media/50%.mov", "file:/media/50%.mov"},
  };
  for (const auto& c : cases) EXPECT_EQ(ffmpeg_input::file_url(c.path), c.url) << c.path;
}
