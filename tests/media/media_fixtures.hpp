// Media made by the tests with ffmpeg's lavfi sources, and ffprobe's view of what was made.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/testkit.hpp"

namespace marlow::media_test {

// Runs ffmpeg quietly with the given arguments (output path last); fails the test on error.
inline void ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"});
  const auto r = testkit::run(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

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

// One field of ffprobe's answer for the first stream of a kind ("v" or "a"), e.g. "width".
inline std::string probe(const std::filesystem::path& file, const std::string& kind, const std::string& field) {
  const auto r = testkit::run({"ffprobe", "-v", "error", "-select_streams", kind + ":0", "-show_entries",
                               "stream=" + field, "-of", "default=nw=1:nk=1", "file:" + file.string()});
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace marlow::media_test
