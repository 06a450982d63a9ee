// Media files made by the tests themselves with ffmpeg's lavfi sources, and the probe program
// the tests hand the preflight.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testkit.hpp"

namespace marlow::media_test {

namespace fs = std::filesystem;

// Runs ffmpeg with the arguments and writes `out`; fails the test when ffmpeg does.
inline fs::path make_media(const fs::path& out, std::vector<std::string> args) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(out.string());
  auto r = testkit::run(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return out;
}

// A short clip with picture (64x48, 25 fps, a keyframe every 12 frames) and sound.
inline fs::path make_clip(const fs::path& out, double seconds = 2) {
  const std::string d = std::to_string(seconds);
  return make_media(out, {"-f", "lavfi", "-i", "testsrc=s=64x48:r=25:d=" + d, "-f", "lavfi", "-i",
                          "sine=f=440:d=" + d, "-c:v", "libx264", "-g", "12", "-c:a", "aac", "-shortest"});
}

inline fs::path make_tone(const fs::path& out, double seconds = 1) {
  return make_media(out, {"-f", "lavfi", "-i", "sine=f=440:d=" + std::to_string(seconds)});
}

inline std::string shim() { return (testkit::source_dir() / "tests" / "fakes" / "ffprobe_shim.sh").string(); }

}  // namespace marlow::media_test
