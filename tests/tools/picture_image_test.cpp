/*
 * Checks the pixel and size arithmetic of the picture code on small images built in memory. The
 * pixel tests start from a solid picture, paint a few pixels through at(), run one operation and
 * compare the result with values worked out by hand. Several assert the size first, since a wrong
 * size would put the following at() outside the result. Each test builds its own pictures, so they
 * share no state and run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "picture/image.hpp"
#include "picture_fixtures.hpp"

using marlow::fixtures::solid;

using namespace marlow::picture;

TEST(PictureImage, AreaResamplingAveragesWhatEachTargetPixelCovers) {
  // Left half black, right half white: halving gives the same split, one pixel gives grey.
  Image img = solid(4, 2, 0, 0, 0);
  for (int y = 0; y < 2; ++y)
    for (int x = 2; x < 4; ++x) std::fill_n(img.at(x, y), 3, 255);
  const Image half = resample_area(img, 2, 1);
  EXPECT_EQ(half.at(0, 0)[0], 0);
  EXPECT_EQ(half.at(1, 0)[0], 255);
  // Equal parts of 0 and 255 average 127.5, which has to round up to 128.
  EXPECT_EQ(resample_area(img, 1, 1).at(0, 0)[0], 128);
  // 3 -> 2: the middle column is shared, half to each side.
  Image three = solid(3, 1, 0, 0, 0);
  std::fill_n(three.at(1, 0), 3, 90);
  const Image two = resample_area(three, 2, 1);
  // Each target pixel covers one and a half columns: (0 + 90 / 2) / 1.5 = 30.
  EXPECT_EQ(two.at(0, 0)[0], 30);
  EXPECT_EQ(two.at(1, 0)[0], 30);
  // A flat colour stays that colour at any size, the alpha too.
  const Image flat = resample_area(solid(1280, 720, 10, 200, 30), 48, 48);
  ASSERT_EQ(flat.width, 48);
  EXPECT_EQ(flat.at(47, 47)[1], 200);
  EXPECT_EQ(flat.at(0, 0)[3], 255);
  // Nothing to draw from, or nothing to draw into.
  EXPECT_TRUE(resample_area(Image{}, 4, 4).empty());
  EXPECT_TRUE(resample_area(flat, 0, 4).empty());
}

// Grey is the luma rounded half away from zero: every colour, against the library's rounding.
TEST(PictureImage, GreyIsTheLumaRoundedHalfAwayFromZeroForEveryColour) {
  // Mismatches are counted and checked once, so a wrong formula gives one failure and not
  // millions.
  std::uint64_t wrong = 0;
  std::uint8_t px[4] = {0, 0, 0, 255};
  for (int r = 0; r < 256; ++r)
    for (int g = 0; g < 256; ++g)
      for (int b = 0; b < 256; ++b) {
        px[0] = static_cast<std::uint8_t>(r);
        px[1] = static_cast<std::uint8_t>(g);
        px[2] = static_cast<std::uint8_t>(b);
        if (gray_of(px) != std::lround(luma(px))) ++wrong;
      }
  EXPECT_EQ(wrong, 0u);
  // A picture made grey pixel by pixel, its rows kept in place.
  Image img = solid(3, 2, 0, 0, 0);
  const std::uint8_t colours[6][3] = {{255, 255, 255}, {1, 0, 4},   {0, 1, 0},
                                      {10, 200, 30},   {255, 0, 0}, {128, 128, 127}};
  for (int i = 0; i < 6; ++i) std::copy_n(colours[i], 3, img.at(i % 3, i / 3));
  const Image gray = to_gray(img);
  ASSERT_EQ(gray.format, PixelFormat::Gray);
  const std::uint8_t want[6] = {255, 1, 1, 124, 76, 128};
  // The flat index holds only while grey rows of three bytes follow each other without padding.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(gray.bytes[static_cast<std::size_t>(i)], want[i]) << i;
}

TEST(PictureImage, CropKeepsOnlyWhatLiesInsideThePicture) {
  Image img = solid(10, 10, 0, 0, 0);
  std::fill_n(img.at(9, 9), 3, 77);
  const Image corner = crop(img, 8, 8, 5, 5);
  ASSERT_EQ(corner.width, 2);
  ASSERT_EQ(corner.height, 2);
  EXPECT_EQ(corner.at(1, 1)[0], 77);
  EXPECT_TRUE(crop(img, 10, 0, 4, 4).empty());
  EXPECT_TRUE(crop(img, -8, -8, 4, 4).empty());
  // Columns -2 to 1 are asked for and only 0 and 1 exist, so the width is 2.
  EXPECT_EQ(crop(img, -2, -2, 4, 4).width, 2);
  // Here x + width is beyond a 32-bit int, so the right edge cannot be a plain int sum.
  EXPECT_TRUE(crop(img, 2147483000, 0, 2147483000, 4).empty());
}

TEST(PictureImage, TurnsAreClockwiseAndTheMirrorComesFirst) {
  // 2 x 1: red then blue.
  Image img = solid(2, 1, 255, 0, 0);
  std::fill_n(img.at(1, 0), 3, 0);
  img.at(1, 0)[2] = 255;
  struct Row {
    int turns;
    bool mirror;
    int w, h;
    int red_x, red_y;
  };
  // The last row fixes the order: mirroring gives blue, red, and the clockwise turn then puts red
  // at the bottom. Turning first would leave red on top, where mirroring a single column changes
  // nothing.
  const Row rows[] = {{0, false, 2, 1, 0, 0}, {1, false, 1, 2, 0, 0}, {2, false, 2, 1, 1, 0},
                      {3, false, 1, 2, 0, 1}, {0, true, 2, 1, 1, 0},  {1, true, 1, 2, 0, 1}};
  for (const auto& r : rows) {
    const Image out = turned(img, r.turns, r.mirror);
    ASSERT_EQ(out.width, r.w) << r.turns << r.mirror;
    ASSERT_EQ(out.height, r.h);
    EXPECT_EQ(out.at(r.red_x, r.red_y)[0], 255) << r.turns << " " << r.mirror;
  }
}

TEST(PictureImage, FittingNeverEnlargesAndKeepsTheAspect) {
  struct Row {
    Size in;
    double limit;
    Size longest, width;
  };
  // The portrait row tells the two functions apart: 1080 is within 1280 as a width, but 1920 is
  // not as the longest side. A 4000 x 2 picture keeps a height of 1 although 2 * 64 / 4000 rounds
  // to 0, and a limit of 0 leaves the size alone.
  const Row rows[] = {
      {{1920, 1080}, 1280, {1280, 720}, {1280, 720}}, {{1080, 1920}, 1280, {720, 1280}, {1080, 1920}},
      {{640, 360}, 1280, {640, 360}, {640, 360}},     {{1920, 1080}, 1000.7, {1000, 563}, {1000, 563}},
      {{1920, 1080}, 540, {540, 304}, {540, 304}},    {{4000, 2}, 64, {64, 1}, {64, 1}},
      {{1920, 1080}, 0, {1920, 1080}, {1920, 1080}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(fit_longest(r.in, r.limit), r.longest) << r.in.width << "x" << r.in.height << " " << r.limit;
    EXPECT_EQ(fit_width(r.in, r.limit), r.width) << r.in.width << "x" << r.in.height << " " << r.limit;
  }
}
