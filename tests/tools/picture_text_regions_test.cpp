#include <gtest/gtest.h>

#include <random>

#include "picture/text_regions.hpp"
#include "picture_fixtures.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace marlow::picture;
namespace fs = std::filesystem;

namespace {

// One 1280 x 720 frame of the lavfi source `background` with `text` in DejaVu Sans 30 px drawn
// centred at y = 300 in `colour` (ffmpeg's colour syntax), read back as RGBA.
Image drawn(const fs::path& dir, const std::string& background, const std::string& colour, const std::string& text) {
  const auto raw = dir / "frame.rgba";
  fixtures::ffmpeg({"-f", "lavfi", "-i", background + ":s=1280x720:r=10", "-vf",
                    std::string("drawtext=fontfile=") + fixtures::CAPTION_FONT + ":text='" + text +
                        "':fontsize=30:fontcolor=" + colour + ":x=(w-tw)/2:y=300",
                    "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgba", raw.string()});
  Image img = Image::blank(1280, 720);
  const std::string bytes = testkit::read_file(raw);
  EXPECT_EQ(bytes.size(), img.bytes.size());
  std::copy_n(bytes.begin(), std::min(bytes.size(), img.bytes.size()), img.bytes.begin());
  return img;
}

}  // namespace

TEST(TextRegions, ALineIsFoundAndMadeBlackOnWhiteWhateverItsColours) {
  testkit::TempDir dir;
  struct Row {
    std::string label, background, colour;
    int r, g, b;
  };
  const Row rows[] = {
      {"white on black", "color=c=black", "white", 255, 255, 255},
      {"black on white", "color=c=white", "black", 0, 0, 0},
      {"yellow on blue", "color=c=0x203080", "0xFFE000", 255, 224, 0},
      {"red on green", "color=c=0x20A040", "0xE01010", 224, 16, 16},
      {"white on a fractal", "mandelbrot=start_scale=0.3", "white", 255, 255, 255},
  };
  for (const auto& row : rows) {
    const Image frame = drawn(dir.path(), row.background, row.colour, "Seven words stand on this one line");
    const auto regions = find_text_regions(frame);
    // The drawn line: about 30 px from y = 300, most of the width of its text.
    const auto line = std::find_if(regions.begin(), regions.end(), [](const TextRegion& r) {
      return r.box.top <= 302 && r.box.bottom >= 322 && r.box.width() > 350;
    });
    ASSERT_NE(line, regions.end()) << row.label << ": " << regions.size() << " regions";
    EXPECT_LT(line->box.height(), 80) << row.label;
    EXPECT_GE(line->letters, 20) << row.label;
    const int want[] = {row.r, row.g, row.b};
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(line->ink[k], want[k], 60) << row.label << " channel " << k;

    const PlainText plain = plain_text(frame, *line);
    ASSERT_FALSE(plain.picture.empty()) << row.label;
    EXPECT_EQ(plain.picture.format, PixelFormat::Gray);
    // Enlarged toward the letter height the reader wants, and only black and white, with a white
    // frame and some ink inside.
    EXPECT_GE(plain.scale * line->letter_height, LETTER_PX - 1) << row.label;
    std::size_t ink = 0;
    for (int y = 0; y < plain.picture.height; ++y)
      for (int x = 0; x < plain.picture.width; ++x) {
        const auto v = *plain.picture.at(x, y);
        ASSERT_TRUE(v == 0 || v == 255) << row.label;
        if (x == 0 || y == 0 || x == plain.picture.width - 1 || y == plain.picture.height - 1) {
          ASSERT_EQ(v, 255) << row.label;
        }
        ink += v == 0;
      }
    const double share = static_cast<double>(ink) / static_cast<double>(plain.picture.bytes.size());
    EXPECT_GT(share, 0.03) << row.label;
    EXPECT_LT(share, 0.5) << row.label;
    // The plain picture's own frame maps back onto the region.
    const PixelRect whole = plain.to_picture(
        {plain.border, plain.border, plain.picture.width - plain.border, plain.picture.height - plain.border});
    EXPECT_NEAR(whole.left, line->box.left, 1) << row.label;
    EXPECT_NEAR(whole.bottom, line->box.bottom, 1) << row.label;
  }
}

TEST(TextRegions, PicturesWithoutLinesAndPlacesOutsideThePicture) {
  EXPECT_TRUE(find_text_regions(Image{}).empty());
  EXPECT_TRUE(find_text_regions(fixtures::solid(1, 1, 255, 255, 255)).empty());
  EXPECT_TRUE(find_text_regions(fixtures::solid(1280, 720, 40, 90, 200)).empty());
  EXPECT_TRUE(find_text_regions(Image::blank(640, 360, PixelFormat::Gray)).empty());
  // Noise in every pixel: whatever passes for letters, the lines stay within the bound and the
  // picture.
  Image noise = Image::blank(1280, 720);
  std::mt19937 random(7);
  for (auto& v : noise.bytes) v = static_cast<std::uint8_t>(random());
  const auto regions = find_text_regions(noise);
  EXPECT_LE(regions.size(), TEXT_REGIONS_MAX);
  for (const auto& r : regions) {
    EXPECT_GE(r.box.left, 0);
    EXPECT_GE(r.box.top, 0);
    EXPECT_LE(r.box.right, 1280);
    EXPECT_LE(r.box.bottom, 720);
    EXPECT_GE(r.letters, LINE_LETTERS_MIN);
  }

  const Image small = fixtures::solid(100, 50, 0, 0, 0);
  for (const PixelRect box :
       {PixelRect{90, 0, 110, 20}, PixelRect{-5, 0, 20, 20}, PixelRect{10, 10, 10, 30}, PixelRect{20, 10, 10, 30},
        PixelRect{0, 40, 50, 51}, PixelRect{INT32_MIN, 0, INT32_MAX, 50}}) {
    TextRegion r;
    r.box = box;
    r.letter_height = 10;
    EXPECT_TRUE(plain_text(small, r).picture.empty())
        << box.left << "," << box.top << "," << box.right << "," << box.bottom;
  }
  // A letter height of nothing enlarges as far as allowed, never by a division by zero.
  TextRegion flat;
  flat.box = {0, 0, 100, 50};
  EXPECT_EQ(plain_text(small, flat).scale, ENLARGE_MAX);
  EXPECT_TRUE(plain_text(Image{}, flat).picture.empty());
}
