#include <gtest/gtest.h>

#include <dlfcn.h>

#include <leptonica/allheaders.h>

#include "picture/text_reader.hpp"

using namespace marlow::picture;

namespace {

// A 32-bit picture of `w` x `h` in bands of three colours: deflate shrinks it to a sliver.
PIX* banded(int w, int h) {
  PIX* pix = pixCreate(w, h, 32);
  pixSetSpp(pix, 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const l_int32 band = (x / 9 + y / 5) % 3;
      l_uint32 value = 0;
      composeRGBPixel(band == 0 ? 230 : 20, band == 1 ? 200 : 40, band == 2 ? 180 : 60, &value);
      pixSetPixel(pix, x, y, value);
    }
  return pix;
}

}  // namespace

// Tesseract keeps each line's picture as a PNG through pixWriteMem, found at run time in the
// process's own symbols: the reader's version stores it uncompressed, and the pixels read back
// are the same.
TEST(TextReader, LinePicturesAreKeptUncompressedAndWhole) {
  ASSERT_EQ(box_from_pixels(0, 0, 2, 2, 4, 4).max_x, 0.5);  // the reader's code is in this program
  using Write = l_ok (*)(l_uint8**, size_t*, PIX*, l_int32);
  const auto write = reinterpret_cast<Write>(::dlsym(RTLD_DEFAULT, "pixWriteMem"));
  ASSERT_NE(write, nullptr);
  struct Case {
    int w, h;
  };
  for (const Case c : {Case{1, 1}, Case{7, 3}, Case{333, 41}, Case{1200, 90}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    PIX* pix = banded(c.w, c.h);
    for (const l_int32 format : {IFF_PNG, IFF_PNM}) {
      l_uint8* data = nullptr;
      size_t size = 0;
      ASSERT_EQ(write(&data, &size, pix, format), 0);
      // Every pixel's three bytes are in the file as they are.
      EXPECT_GE(size, static_cast<size_t>(3) * c.w * c.h);
      PIX* back = pixReadMem(data, size);
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(pixGetInputFormat(back), format);
      l_int32 same = 0;
      pixEqual(pix, back, &same);
      EXPECT_EQ(same, 1);
      pixDestroy(&back);
      lept_free(data);
    }
    pixDestroy(&pix);
  }
  // Damaged calls fail as Leptonica's do.
  l_uint8* data = nullptr;
  size_t size = 0;
  EXPECT_NE(write(&data, &size, nullptr, IFF_PNG), 0);
  EXPECT_NE(write(&data, &size, nullptr, IFF_PNM), 0);
}
