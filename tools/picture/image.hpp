// Pictures as the picture tools hold them: 8-bit RGBA or grey, rows from the top, tightly packed,
// and the plain raster operations they share (area resampling, cropping, luma). No I/O.
#pragma once

#include <cstdint>
#include <vector>

namespace marlow::picture {

enum class PixelFormat { Rgba, Gray };

struct Image {
  int width = 0;
  int height = 0;
  PixelFormat format = PixelFormat::Rgba;
  std::vector<std::uint8_t> bytes;  // width * height * channels()

  int channels() const { return format == PixelFormat::Rgba ? 4 : 1; }
  bool empty() const { return width <= 0 || height <= 0; }
  const std::uint8_t* at(int x, int y) const {
    return bytes.data() + (static_cast<std::size_t>(y) * width + x) * channels();
  }
  std::uint8_t* at(int x, int y) { return bytes.data() + (static_cast<std::size_t>(y) * width + x) * channels(); }

  static Image blank(int width, int height, PixelFormat format = PixelFormat::Rgba);
};

// 0.299 R + 0.587 G + 0.114 B on the 0..255 scale.
inline double luma(const std::uint8_t* rgba) { return 0.299 * rgba[0] + 0.587 * rgba[1] + 0.114 * rgba[2]; }
// The grey value of a pixel: its luma rounded half away from zero, as std::lround rounds it. Adding
// a half and dropping the fraction gives the same for every luma of whole R, G and B (a test checks
// all of them) without the library call; to_gray makes every pixel this way.
inline std::uint8_t gray_of(const std::uint8_t* rgba) { return static_cast<std::uint8_t>(luma(rgba) + 0.5); }

// The whole picture drawn into exactly width x height (aspect not kept), each target pixel the
// area-weighted mean of the source pixels it covers. Used for shrinking; enlarging repeats
// pixels. Nothing for an empty source or a non-positive size.
Image resample_area(const Image& src, int width, int height);

// The part of the picture inside the rectangle (clipped to the picture); empty when none is.
Image crop(const Image& src, int x, int y, int width, int height);

Image to_gray(const Image& src);

// Mirrored left-right first when asked, then turned clockwise by quarter turns.
Image turned(const Image& src, int quarter_turns, bool mirror);

// The size that fits (w, h) into a longest side of at most `longest` with the aspect kept, never
// enlarged; `longest` <= 0 leaves the size as it is.
struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};
Size fit_longest(Size size, double longest);
// The same for a width of at most `max_width`, the height following.
Size fit_width(Size size, double max_width);

}  // namespace marlow::picture
