/*
 * Makes new pictures from old ones by resizing, cutting, greying and turning, and works out the
 * sizes that fit a limit. The functions hold no shared state: each takes its source by const
 * reference and returns a result of its own, mostly built by allocating a zeroed picture and then
 * filling it. Resizing first turns each axis into a list of weighted source cells, then applies
 * the two lists one after the other. The fitting functions only compute dimensions and touch no
 * pixels.
 */
#include "picture/image.hpp"

#include <algorithm>
#include <cmath>

namespace marlow::picture {
namespace {

// For each target cell along one axis: the source cells it covers and how much of each.
struct Tap {
  int index;
  double weight;
};
std::vector<std::vector<Tap>> area_taps(int src, int dst) {
  std::vector<std::vector<Tap>> taps(static_cast<std::size_t>(dst));
  const double scale = static_cast<double>(src) / dst;
  for (int i = 0; i < dst; ++i) {
    const double a = i * scale, b = (i + 1) * scale;
    if (scale <= 1.0) {  // enlarging: the source cell under the centre
      taps[i].push_back({std::min(src - 1, static_cast<int>((a + b) / 2)), 1.0});
      continue;
    }
    const int first = static_cast<int>(std::floor(a));
    const int last = std::min(src - 1, static_cast<int>(std::ceil(b)) - 1);
    for (int s = first; s <= last; ++s) {
      const double w = std::min<double>(b, s + 1) - std::max<double>(a, s);
      // Rounding in a and b can leave a sliver of overlap with a neighbouring cell; it is dropped.
      if (w > 1e-12) taps[i].push_back({s, w / scale});
    }
  }
  return taps;
}

}  // namespace

// Negative sides become 0, which gives a picture without bytes.
Image Image::blank(int width, int height, PixelFormat format) {
  Image img;
  img.width = std::max(width, 0);
  img.height = std::max(height, 0);
  img.format = format;
  img.bytes.assign(static_cast<std::size_t>(img.width) * img.height * img.channels(), 0);
  return img;
}

// Sums stay in doubles through both passes, so rounding to whole bytes happens once, at the end.
Image resample_area(const Image& src, int width, int height) {
  if (src.empty() || width <= 0 || height <= 0) return {};
  const int ch = src.channels();
  const auto xt = area_taps(src.width, width);
  const auto yt = area_taps(src.height, height);
  // Rows first into a width-wide buffer of doubles, then columns.
  std::vector<double> rows(static_cast<std::size_t>(src.height) * width * ch, 0.0);
  for (int y = 0; y < src.height; ++y) {
    const std::uint8_t* line = src.at(0, y);
    double* out = rows.data() + static_cast<std::size_t>(y) * width * ch;
    for (int x = 0; x < width; ++x)
      for (const Tap& t : xt[x])
        for (int c = 0; c < ch; ++c) out[x * ch + c] += t.weight * line[t.index * ch + c];
  }
  Image dst = Image::blank(width, height, src.format);
  std::vector<double> acc(static_cast<std::size_t>(width) * ch);
  for (int y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0);
    for (const Tap& t : yt[y]) {
      const double* row = rows.data() + static_cast<std::size_t>(t.index) * width * ch;
      for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += t.weight * row[i];
    }
    std::uint8_t* out = dst.at(0, y);
    for (std::size_t i = 0; i < acc.size(); ++i)
      out[i] = static_cast<std::uint8_t>(std::clamp(std::lround(acc[i]), 0L, 255L));
  }
  return dst;
}

// Keeps just the part of the rectangle inside the source, so the result can be smaller than asked:
// x = -3 with width 10 yields columns 0 to 6. No overlap gives an empty picture.
Image crop(const Image& src, int x, int y, int width, int height) {
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int x1 = std::min<long>(src.width, static_cast<long>(x) + width);
  const int y1 = std::min<long>(src.height, static_cast<long>(y) + height);
  if (x1 <= x0 || y1 <= y0) return {};
  Image out = Image::blank(x1 - x0, y1 - y0, src.format);
  const std::size_t row_bytes = static_cast<std::size_t>(out.width) * src.channels();
  for (int r = 0; r < out.height; ++r) std::copy_n(src.at(x0, y0 + r), row_bytes, out.at(0, r));
  return out;
}

Image to_gray(const Image& src) {
  if (src.format == PixelFormat::Gray) return src;
  Image out = Image::blank(src.width, src.height, PixelFormat::Gray);
  const std::size_t n = static_cast<std::size_t>(src.width) * src.height;
  // Every format other than Gray is stepped through at four bytes a pixel.
  for (std::size_t i = 0; i < n; ++i) out.bytes[i] = gray_of(src.bytes.data() + i * 4);
  return out;
}

Image turned(const Image& src, int quarter_turns, bool mirror) {
  // Brings negative counts into 0 to 3: -1 becomes 3.
  const int q = ((quarter_turns % 4) + 4) % 4;
  if (q == 0 && !mirror) return src;
  const bool swap = q % 2 == 1;
  Image out = Image::blank(swap ? src.height : src.width, swap ? src.width : src.height, src.format);
  const int ch = src.channels();
  for (int y = 0; y < src.height; ++y)
    for (int x = 0; x < src.width; ++x) {
      // Mirroring comes before the turn, which runs clockwise: for q = 1 the top row ends up as
      // the right column.
      const int mx = mirror ? src.width - 1 - x : x;
      int dx = mx, dy = y;
      switch (q) {
        case 1:
          dx = src.height - 1 - y;
          dy = mx;
          break;
        case 2:
          dx = src.width - 1 - mx;
          dy = src.height - 1 - y;
          break;
        case 3:
          dx = y;
          dy = src.width - 1 - mx;
          break;
        default: break;
      }
      std::copy_n(src.at(x, y), ch, out.at(dx, dy));
    }
  return out;
}

Size fit_longest(Size size, double longest) {
  const int side = std::max(size.width, size.height);
  // Written as a negation so that a NaN limit also returns the size unchanged.
  if (!(longest > 0) || side <= longest || side <= 0) return size;
  const double f = longest / side;
  auto scaled = [&](int v) {
    return std::clamp(static_cast<int>(std::floor(v * f + 0.5)), 1, static_cast<int>(std::floor(longest)));
  };
  return {std::max(1, scaled(size.width)), std::max(1, scaled(size.height))};
}

// Limits the width alone and never enlarges; 1000 by 500 with a limit of 300 gives 300 by 150.
Size fit_width(Size size, double max_width) {
  if (!(max_width > 0) || size.width <= max_width || size.width <= 0) return size;
  const double f = max_width / size.width;
  return {std::max(1, static_cast<int>(std::floor(max_width))),
          std::max(1, static_cast<int>(std::lround(size.height * f)))};
}

}  // namespace marlow::picture
