// Media files made by the tests themselves with ffmpeg's lavfi sources, and the probe program
// the tests hand the preflight.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testkit.hpp"

namespace marlow::media_test {

using testkit::ffmpeg;

// A sine of `seconds` at `hz`, amplitude 0.5, written by ffmpeg with the given output options.
inline std::filesystem::path sine(const std::filesystem::path& out, double seconds, int rate, int channels,
                                  std::vector<std::string> codec = {}, int hz = 440) {
  // One expression per channel: every channel carries the tone at full amplitude 0.5.
  std::string expr;
  for (int c = 0; c < channels; ++c) expr += (c ? "|" : "") + ("0.5*sin(2*PI*" + std::to_string(hz) + "*t)");
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   "aevalsrc=" + expr + ":s=" + std::to_string(rate) + ":d=" + std::to_string(seconds)};
  args.insert(args.end(), codec.begin(), codec.end());
  args.push_back(out.string());
  ffmpeg(args);
  return out;
}

// Overwrites 300 bytes in the middle of a file with a pattern no codec takes for data: a
// damaged packet or two in an otherwise good file.
inline void damage_middle(const std::filesystem::path& file) {
  std::string bytes = testkit::read_file(file);
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 300 && i < bytes.size(); ++i) {
    bytes[i] = (i % 2) ? '\xff' : '\0';
  }
  testkit::write_file(file, bytes);
}

using testkit::ffprobe_text;
using testkit::probe;

namespace fs = std::filesystem;

// Runs ffmpeg with the arguments and writes `out`; fails the test when ffmpeg does.
inline fs::path make_media(const fs::path& out, std::vector<std::string> args) {
  args.push_back(out.string());
  ffmpeg(args);
  return out;
}

// A program that notes the arguments of each start in `log`, then runs `real` with them.
// `then` runs between the two (a kill, say).
inline fs::path noting_wrapper(const fs::path& wrapper, const fs::path& log, const std::string& real,
                               const std::string& then = "") {
  testkit::write_file(
      wrapper, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log.string() + "'\n" + then + "exec '" + real + "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  return wrapper;
}

// The lines of a text file; none when it is missing.
inline std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  if (!fs::exists(file)) return out;
  const std::string text = testkit::read_file(file);
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(text.substr(at, nl - at));
  return out;
}

// A short clip with picture (64x48, 25 fps, a keyframe every 12 frames) and sound.
inline fs::path make_clip(const fs::path& out, double seconds = 2) {
  const std::string d = std::to_string(seconds);
  return make_media(out, {"-f", "lavfi", "-i", "testsrc=s=64x48:r=25:d=" + d, "-f", "lavfi", "-i", "sine=f=440:d=" + d,
                          "-c:v", "libx264", "-g", "12", "-c:a", "aac", "-shortest"});
}

// A film whose picture is the lavfi source `first` then `second` (one size and rate) under the
// lavfi sound `sound`, as long as both: H.264 (with the `codec` options) and AAC.
inline fs::path two_shots_over_sound(const fs::path& out, const std::string& first, const std::string& second,
                                     const std::string& sound, const std::vector<std::string>& codec = {}) {
  std::vector<std::string> args;
  for (const auto* input : {&first, &second, &sound}) args.insert(args.end(), {"-f", "lavfi", "-i", *input});
  args.insert(args.end(),
              {"-filter_complex", "[0:v][1:v]concat=n=2:v=1:a=0[v]", "-map", "[v]", "-map", "2:a", "-c:v", "libx264"});
  args.insert(args.end(), codec.begin(), codec.end());
  args.insert(args.end(), {"-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
  return make_media(out, args);
}

inline fs::path make_tone(const fs::path& out, double seconds = 1) {
  return make_media(out, {"-f", "lavfi", "-i", "sine=f=440:d=" + std::to_string(seconds)});
}

inline std::string shim() { return (testkit::source_dir() / "tests" / "fakes" / "ffprobe_shim.sh").string(); }

}  // namespace marlow::media_test
