/*
 * Encodes a test recording and reads it back to check its size and layout, then waits on a page's
 * media element through JavaScript built here and evaluated by the harness. That script nests two
 * expressions: one takes a snapshot of the element, the other decides whether the snapshot ends
 * the wait. Failed checks are recorded without ending the test, so callers still get a value back.
 */
#include "e2e/playback_checks.hpp"

#include <cmath>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "media/media_fixtures.hpp"

namespace marlow::e2e {

std::filesystem::path make_long_recording(const std::filesystem::path& out, bool sound) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=12"};
  // Must come before the codec options: ffmpeg applies options to the next file named after them.
  if (sound) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=f=440:d=12"});
  // Noise on every frame keeps the picture from compressing to nothing: the file passes 16 MiB.
  args.insert(args.end(), {"-vf", "noise=alls=20:allf=t", "-c:v", "libx264", "-preset", "ultrafast", "-qp", "24", "-g",
                           "25", "-pix_fmt", "yuv420p"});
  if (sound) args.insert(args.end(), {"-c:a", "aac", "-shortest"});
  std::filesystem::create_directories(out.parent_path());
  const auto file = media_test::make_media(out, args);
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_GT(bytes.size(), 16u << 20) << "the recording must be well past one 4 MiB answer";
  EXPECT_GT(bytes.rfind("moov"), bytes.find("mdat")) << "the index must sit after the media";
  return file;
}

namespace {

// JSON has no infinity, so it is written as the JavaScript global; with the default `to_s` the
// upper bound becomes `s.at <= Infinity`.
std::string js_number(double v) {
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return core::Json(v).dump();
}

}  // namespace

core::Json expect_media_at(Harness& h, const std::string& window, const std::string& element, double from_s,
                           double to_s) {
  // MediaError codes start at 1, so 0 can stand for no error.
  const std::string said =
      "(function (v) { return v ? { at: v.currentTime, ready: v.readyState, seeking: v.seeking, paused: v.paused,"
      " error: v.error ? v.error.code : 0, src: v.currentSrc || v.src } : null; })(" +
      element + ")";
  // An error ends the wait at once, wherever the element stands. Otherwise, for [5, 7], a position
  // of 5.2 with readyState 2 passes, but gives null while still seeking.
  const std::string there =
      "(function (s) { return s && (s.error || (s.ready >= 2 && !s.seeking && s.at >= " + js_number(from_s) +
      " && s.at <= " + js_number(to_s) + ")) ? JSON.stringify(s) : null; })(" + said + ")";
  const core::Json got = h.evaluate_until(there, window);
  if (!got.is_object()) {
    // The waiting expression gives only null until it is satisfied, so the plain snapshot is
    // evaluated afresh for the message.
    ADD_FAILURE() << "the element never stood in [" << from_s << ", " << to_s
                  << "] s with a frame to show: " << h.evaluate("JSON.stringify(" + said + ")", window).dump();
    return nullptr;
  }
  EXPECT_EQ(got["error"], 0) << "the element failed: " << got.dump();
  return got;
}

}  // namespace marlow::e2e
