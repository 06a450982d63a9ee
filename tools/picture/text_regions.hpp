// Lines of text found in a busy picture before any recogniser looks at it, and each made plain
// for one: the letters are the stable regions of the picture (OpenCV's MSER, light and dark, on
// the luma and on each colour channel) of a letter's size; letters of one size and one colour
// standing side by side on one band make a line. A line's crop is enlarged until its letters
// stand about `LETTER_PX` tall and binarised on each pixel's distance from the letters' colour
// (Otsu's threshold over those distances): ink black, everything else white, whether the letters
// were lighter or darker than what surrounds them. The picture itself is never changed, so the
// answers' colours are still measured on it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "picture/image.hpp"

namespace marlow::picture {

// Pixels of a picture: left and top included, right and bottom excluded.
struct PixelRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool operator==(const PixelRect&) const = default;
};

struct TextRegion {
  PixelRect box;                      // the line with a margin, inside the picture
  int letter_height = 0;              // its tallest letter, pixels
  std::array<std::uint8_t, 3> ink{};  // the letters' mean colour
  int letters = 0;
};

// Lines hold at least this many letters; a picture gives at most `TEXT_REGIONS_MAX` lines (the
// ones with the most letters), whatever noise it holds.
inline constexpr int LINE_LETTERS_MIN = 3;
inline constexpr std::size_t TEXT_REGIONS_MAX = 40;
// The letter height crops are enlarged to (never shrunk), and the most they are enlarged.
inline constexpr double LETTER_PX = 40;
inline constexpr double ENLARGE_MAX = 4;

// Lines in reading order (top to bottom, then left to right). Nothing for an empty picture or
// one of a single colour.
std::vector<TextRegion> find_text_regions(const Image& picture);

// The region's crop enlarged by `scale`, binarised (grey, ink 0 on 255) and given a white border;
// empty for a region outside the picture.
struct PlainText {
  Image picture;
  double scale = 1;
  std::pair<int, int> origin;  // the region's top-left corner in the picture
  int border = 0;
  // Pixels of the plain picture -> pixels of the picture (not clipped).
  PixelRect to_picture(const PixelRect& r) const;
};
PlainText plain_text(const Image& picture, const TextRegion& region);

}  // namespace marlow::picture
