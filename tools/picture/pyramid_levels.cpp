#include "picture/pyramid_levels.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <immintrin.h>
#include <vector>

namespace marlow::picture {
namespace {

// Where each output column reads its row, as dlib's resize_image works it out for a grey picture
// of one pixel type: four columns at a time, each lane's position a float carried from the one
// before by four steps (a float of the double step), cut to an integer toward zero; the first
// group whose last right-hand neighbour falls outside the row, and every column after it, from a
// double position carried column by column and cut downward.
struct Columns {
  long blended = 0;  // columns [0, blended) come from the four-lane loop
  std::vector<std::int32_t> left;
  std::vector<float> frac, inv_frac;  // the four-lane loop's weights
  std::vector<std::int32_t> tail_right;
  std::vector<float> tail_frac;  // the columns after, one at a time
  // For each eight blended columns, whether the sixteen pixels from the first one's left
  // neighbour hold all their neighbours, and where in those sixteen each is: the eight left ones,
  // then the eight right ones.
  std::vector<char> in_reach;
  std::vector<std::uint8_t> picks;
};

Columns columns(long in_nc, long out_nc) {
  Columns cols;
  cols.left.resize(static_cast<std::size_t>(out_nc));
  cols.frac.resize(static_cast<std::size_t>(out_nc));
  cols.inv_frac.resize(static_cast<std::size_t>(out_nc));
  const double x_scale = (in_nc - 1) / static_cast<double>(std::max<long>(out_nc - 1, 1));
  const double x = -4 * x_scale;
  const float step = static_cast<float>(4 * x_scale);
  float lane[4] = {static_cast<float>(x), static_cast<float>(x + x_scale), static_cast<float>(x + 2 * x_scale),
                   static_cast<float>(x + 3 * x_scale)};
  long c = 0;
  // Bounded by the output row too: the groups stop at the picture's edge before it in any case.
  for (; c + 4 <= out_nc; c += 4) {
    std::int32_t left[4];
    float frac[4];
    for (int k = 0; k < 4; ++k) {
      lane[k] += step;
      left[k] = static_cast<std::int32_t>(lane[k]);
      frac[k] = lane[k] - static_cast<float>(left[k]);
    }
    if (left[3] + 1 >= in_nc) break;
    for (int k = 0; k < 4; ++k) {
      cols.left[static_cast<std::size_t>(c + k)] = left[k];
      cols.frac[static_cast<std::size_t>(c + k)] = frac[k];
      cols.inv_frac[static_cast<std::size_t>(c + k)] = 1 - frac[k];
    }
  }
  cols.blended = c;
  for (long b = 0; b + 8 <= cols.blended; b += 8) {
    const long base = cols.left[static_cast<std::size_t>(b)];
    bool reach = base >= 0 && base + 16 <= in_nc;
    for (int k = 0; k < 8; ++k) {
      const long off = cols.left[static_cast<std::size_t>(b + k)] - base;
      reach = reach && off >= 0 && off + 1 < 16;
      cols.picks.push_back(static_cast<std::uint8_t>(reach ? off : 0));
    }
    for (int k = 0; k < 8; ++k) cols.picks.push_back(static_cast<std::uint8_t>(cols.picks[cols.picks.size() - 8] + 1));
    cols.in_reach.push_back(reach ? 1 : 0);
  }
  double tx = -x_scale + static_cast<double>(c) * x_scale;
  for (; c < out_nc; ++c) {
    tx += x_scale;
    const long left = static_cast<long>(std::floor(tx));
    cols.left[static_cast<std::size_t>(c)] = static_cast<std::int32_t>(left);
    cols.tail_right.push_back(static_cast<std::int32_t>(std::min(left + 1, in_nc - 1)));
    cols.tail_frac.push_back(static_cast<float>(tx - static_cast<double>(left)));
  }
  return cols;
}

// One source row's pixels at each blended column's left and right neighbour, as floats.
void gather_columns(const unsigned char* row, const Columns& cols, long from, long to, float* at_left,
                    float* at_right) {
  for (long c = from; c < to; ++c) {
    const std::int32_t l = cols.left[static_cast<std::size_t>(c)];
    at_left[c] = row[l];
    at_right[c] = row[l + 1];
  }
}

// The same, eight columns at a time picked out of the sixteen pixels that hold them.
__attribute__((target("avx2"))) void gather(const unsigned char* row, const Columns& cols, float* at_left,
                                            float* at_right) {
  long c = 0;
  for (std::size_t b = 0; b < cols.in_reach.size(); ++b, c += 8) {
    if (!cols.in_reach[b]) {
      gather_columns(row, cols, c, c + 8, at_left, at_right);
      continue;
    }
    const __m128i pixels =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + cols.left[static_cast<std::size_t>(c)]));
    const __m128i picked =
        _mm_shuffle_epi8(pixels, _mm_loadu_si128(reinterpret_cast<const __m128i*>(cols.picks.data() + 16 * b)));
    _mm256_storeu_ps(at_left + c, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(picked)));
    _mm256_storeu_ps(at_right + c, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(picked, 8))));
  }
  gather_columns(row, cols, c, cols.blended, at_left, at_right);
}

__attribute__((target("default"))) void gather(const unsigned char* row, const Columns& cols, float* at_left,
                                               float* at_right) {
  gather_columns(row, cols, 0, cols.blended, at_left, at_right);
}

// The four-lane loop's blend: the four weights as products of float fractions, the sum from the
// top left to the bottom right, rounded half up through a double.
__attribute__((target_clones("avx2", "default"))) void blend(const float* top_left, const float* top_right,
                                                             const float* bottom_left, const float* bottom_right,
                                                             const float* frac, const float* inv_frac, float tb,
                                                             float inv_tb, long n, unsigned char* out) {
  for (long c = 0; c < n; ++c) {
    const float tlf = inv_tb * inv_frac[c], trf = inv_tb * frac[c];
    const float blf = tb * inv_frac[c], brf = tb * frac[c];
    const float v = tlf * top_left[c] + trf * top_right[c] + blf * bottom_left[c] + brf * bottom_right[c];
    out[c] = static_cast<unsigned char>(static_cast<std::int32_t>(static_cast<double>(v) + 0.5));
  }
}

// A float to a pixel as dlib assigns one: clipped to the pixel's range, then cut toward zero.
unsigned char to_pixel(float v) {
  if (!(v <= 255.0f)) return 255;
  if (!(v >= 0.0f)) return 0;
  return static_cast<unsigned char>(v);
}

}  // namespace

void next_level(const dlib::array2d<unsigned char>& picture, dlib::array2d<unsigned char>& smaller) {
  const long in_nr = picture.nr(), in_nc = picture.nc();
  const long out_nr = (5 * in_nr) / 6, out_nc = (5 * in_nc) / 6;
  smaller.set_size(out_nr, out_nc);
  if (out_nr == 0 || out_nc == 0 || in_nr == 0 || in_nc == 0) return;

  const Columns cols = columns(in_nc, out_nc);
  const auto n = static_cast<std::size_t>(cols.blended);
  // Two source rows gathered, each kept while the output rows still read it.
  std::vector<float> gathered(4 * n);
  long held[2] = {-1, -1};
  const auto row_of = [&](long r) -> float* {
    for (int i = 0; i < 2; ++i)
      if (held[i] == r) return gathered.data() + 2 * n * static_cast<std::size_t>(i);
    return nullptr;
  };

  const double y_scale = (in_nr - 1) / static_cast<double>(std::max<long>(out_nr - 1, 1));
  double y = -y_scale;
  for (long r = 0; r < out_nr; ++r) {
    y += y_scale;
    const long top = static_cast<long>(std::floor(y));
    const long bottom = std::min(top + 1, in_nr - 1);
    const double tb_frac = y - static_cast<double>(top);
    unsigned char* out = &smaller[r][0];
    if (n > 0) {
      for (long want : {top, bottom}) {
        if (row_of(want)) continue;
        // Replace the held row that neither of this output row's rows is.
        const int slot = (held[0] == top || held[0] == bottom) ? 1 : 0;
        held[slot] = want;
        float* g = gathered.data() + 2 * n * static_cast<std::size_t>(slot);
        gather(&picture[want][0], cols, g, g + n);
      }
      const float* t = row_of(top);
      const float* b = row_of(bottom);
      blend(t, t + n, b, b + n, cols.frac.data(), cols.inv_frac.data(), static_cast<float>(tb_frac),
            static_cast<float>(1 - tb_frac), cols.blended, out);
    }
    const unsigned char* top_row = &picture[top][0];
    const unsigned char* bottom_row = &picture[bottom][0];
    for (long c = cols.blended; c < out_nc; ++c) {
      const auto i = static_cast<std::size_t>(c - cols.blended);
      const long left = cols.left[static_cast<std::size_t>(c)], right = cols.tail_right[i];
      const float lr_frac = cols.tail_frac[i];
      const float tl = top_row[left], tr = top_row[right], bl = bottom_row[left], br = bottom_row[right];
      const float temp = static_cast<float>((1 - tb_frac) * ((1 - lr_frac) * tl + lr_frac * tr) +
                                            tb_frac * ((1 - lr_frac) * bl + lr_frac * br));
      out[c] = to_pixel(temp);
    }
  }
}

}  // namespace marlow::picture
