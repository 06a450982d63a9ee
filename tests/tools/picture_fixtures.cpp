/*
 * Builds the pictures and videos the picture tests feed to the tools: rasters are filled pixel by
 * pixel in memory, while clips are encoded by running ffmpeg and land at a path the caller or the
 * given directory decides.
 */
#include "picture_fixtures.hpp"

#include <gtest/gtest.h>

#include "support/testkit.hpp"

namespace marlow::fixtures {

picture::Image solid(int w, int h, int r, int g, int b) {
  picture::Image img = picture::Image::blank(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto* p = img.at(x, y);
      p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    }
  return img;
}

// Fills x0 to x1 - 1 and y0 to y1 - 1 and leaves alpha as it was. Nothing is clipped, so the
// rectangle must lie inside the picture.
void paint(picture::Image& img, int x0, int y0, int x1, int y1, int r, int g, int b) {
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      auto* p = img.at(x, y);
      p[0] = r, p[1] = g, p[2] = b;
    }
}

void caption_clip(const std::filesystem::path& out, double seconds, const std::string& text, const std::string& extra) {
  ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=1280x720:r=25:d=" + std::to_string(seconds), "-vf",
          std::string("drawtext=fontfile=") + CAPTION_FONT + ":text='" + text +
              "':fontsize=72:fontcolor=white:x=(w-tw)/2:y=h*0.8" + extra,
          "-c:v", "libx264", "-pix_fmt", "yuv420p", out.string()});
}

std::filesystem::path damaged_video(const std::filesystem::path& dir) {
  const auto good = dir / "whole.mp4", broken = dir / "damaged.mp4";
  // faststart moves the index ahead of the media data. Without it the index would come last and be
  // zeroed below too, and the file would no longer open.
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x240:d=2:r=25", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags",
          "+faststart", good.string()});
  std::string bytes = testkit::read_file(good);
  const auto mdat = bytes.find("mdat");
  EXPECT_NE(mdat, std::string::npos);
  if (mdat != std::string::npos) std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(mdat) + 4, bytes.end(), '\0');
  testkit::write_file(broken, bytes);
  return broken;
}

std::filesystem::path face_photo() { return testkit::source_dir() / "tests" / "fixtures" / "faces" / "astronaut.jpg"; }

std::filesystem::path face_clip(const std::filesystem::path& dir, double seconds) {
  const auto out = dir / "face.mp4";
  ffmpeg({"-loop", "1", "-i", face_photo().string(), "-t", std::to_string(seconds), "-r", "25", "-c:v", "libx264",
          "-pix_fmt", "yuv420p", out.string()});
  return out;
}

void expect_failure_answer(const Run& run, std::string_view sentence) {
  EXPECT_EQ(run.exit_code, 1) << run.out;
  EXPECT_EQ(plain(run.answer), plain(core::Json{{"error", sentence}, {"ok", false}})) << run.out;
}

}  // namespace marlow::fixtures
