#include "picture/hog_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace marlow::picture {
namespace {

constexpr int BINS = 18;       // orientation bins of a cell: 9 directions, each both ways
constexpr int PLANES = 31;     // 18 signed, 9 unsigned, 4 texture
constexpr long MAX_TAPS = 32;  // longer filters are left to dlib's code

// dlib's unit vectors for the gradient's orientation, written as doubles and kept as floats.
const float DIR_X[9] = {static_cast<float>(1.0000),  static_cast<float>(0.9397),  static_cast<float>(0.7660),
                        static_cast<float>(0.500),   static_cast<float>(0.1736),  static_cast<float>(-0.1736),
                        static_cast<float>(-0.5000), static_cast<float>(-0.7660), static_cast<float>(-0.9397)};
const float DIR_Y[9] = {static_cast<float>(0.0000), static_cast<float>(0.3420), static_cast<float>(0.6428),
                        static_cast<float>(0.8660), static_cast<float>(0.9848), static_cast<float>(0.9848),
                        static_cast<float>(0.8660), static_cast<float>(0.6428), static_cast<float>(0.3420)};

// Where each column's gradient votes: the left one of its two cells in the histogram (which has a
// cell of margin all round) and the two cells' shares. dlib works these out one way for the
// columns it takes eight at a time and another for the columns left over at the right; both kept.
struct HogColumns {
  std::vector<int> cell;
  std::vector<float> w0, w1;
  int eight_end = 1;  // columns 1 .. eight_end - 1 are dlib's eight-at-a-time ones
};

// One row's votes, made across the row before they are added into the histogram.
struct HogRow {
  std::vector<int> bin;
  std::vector<float> v, a11, a01, a10, a00, lines;
  explicit HogRow(std::size_t n) : bin(n), v(n), a11(n), a01(n), a10(n), a00(n), lines(3 * (n + 1)) {}
};

using Eight = float __attribute__((vector_size(32)));
using EightInt = std::int32_t __attribute__((vector_size(32)));
using FourLanes = float __attribute__((vector_size(16)));
using FourInts = std::int32_t __attribute__((vector_size(16)));

__attribute__((always_inline)) inline Eight load8(const float* p) {
  Eight e;
  std::memcpy(&e, p, sizeof e);
  return e;
}

// One row of gradients (columns 1 .. cols - 1 of the row `mid`, between `up` and `down`, the
// pixels as floats): each pixel's length and its orientation snapped to the nearest of the 18,
// ties to the first. `Lanes` pixels at a time, the same operations on each as one at a time (the
// differences of whole numbers are exact either way).
template <typename Lanes, typename LaneInts>
__attribute__((always_inline)) inline void gradient_row(const float* __restrict up, const float* __restrict mid,
                                                        const float* __restrict down, int cols, float* __restrict v,
                                                        int* __restrict bin) {
  constexpr int W = sizeof(Lanes) / sizeof(float);
  const auto load = [](const float* p) {
    Lanes e;
    std::memcpy(&e, p, sizeof e);
    return e;
  };
  int x = 1;
  for (; x + W <= cols; x += W) {
    const Lanes gx = load(mid + x + 1) - load(mid + x - 1);
    const Lanes gy = load(down + x) - load(up + x);
    const Lanes len = gx * gx + gy * gy;
    Lanes root;
    for (int i = 0; i < W; ++i) root[i] = __builtin_sqrtf(len[i]);
    std::memcpy(v + x, &root, sizeof root);
    Lanes best = {};
    LaneInts o_best = {};
    for (int o = 0; o < 9; ++o) {
      const Lanes dot = gx * DIR_X[o] + gy * DIR_Y[o];
      const LaneInts more = dot > best;
      best = more ? dot : best;
      o_best = more ? LaneInts{} + o : o_best;
      const Lanes back = dot * -1.0f;
      const LaneInts more_back = back > best;
      best = more_back ? back : best;
      o_best = more_back ? LaneInts{} + (o + 9) : o_best;
    }
    std::memcpy(bin + x, &o_best, sizeof o_best);
  }
  for (; x < cols; ++x) {
    const float gx = mid[x + 1] - mid[x - 1];
    const float gy = down[x] - up[x];
    v[x] = __builtin_sqrtf(gx * gx + gy * gy);
    float best = 0;
    int o_best = 0;
    for (int o = 0; o < 9; ++o) {
      const float dot = gx * DIR_X[o] + gy * DIR_Y[o];
      if (dot > best) best = dot, o_best = o;
      const float back = dot * -1.0f;
      if (back > best) best = back, o_best = o + 9;
    }
    bin[x] = o_best;
  }
}

__attribute__((always_inline)) inline void widen_row(const std::uint8_t* __restrict from, int n, float* __restrict to) {
  for (int x = 0; x < n; ++x) to[x] = static_cast<float>(from[x]);
}

// One row's four votes per pixel: for dlib's eight-at-a-time columns (before `eight_end`) the
// column share times the length first, then the row share; for the others the two shares first.
__attribute__((always_inline)) inline void vote_row(int cols, int eight_end, float vy0, float vy1,
                                                    const float* __restrict w0, const float* __restrict w1,
                                                    const float* __restrict v, float* __restrict a11,
                                                    float* __restrict a01, float* __restrict a10,
                                                    float* __restrict a00) {
  for (int x = 1; x < eight_end; ++x) {
    const float a = w1[x] * v[x], b = w0[x] * v[x];
    a11[x] = vy1 * a;
    a01[x] = vy0 * a;
    a10[x] = vy1 * b;
    a00[x] = vy0 * b;
  }
  for (int x = eight_end; x < cols; ++x) {
    a11[x] = vy1 * w1[x] * v[x];
    a01[x] = vy0 * w1[x] * v[x];
    a10[x] = vy1 * w0[x] * v[x];
    a00[x] = vy0 * w0[x] * v[x];
  }
}

// The gradient histograms of the rows 1 .. visible_rows - 1, each pixel's length shared between
// four cells by bilinear weights, added in dlib's order (row by row, left to right, each bin
// receiving its votes one after the other). `hist` holds one plane of cells per orientation, rows
// of `hist_cols` cells, `plane` floats apart. The gradients `Lanes` pixels at a time.
template <typename Lanes, typename LaneInts>
__attribute__((always_inline)) inline void hog_histograms_of(const std::uint8_t* img, long stride, int visible_rows,
                                                             int visible_cols, int cell, const HogColumns& cols,
                                                             HogRow& row, float* hist, long hist_cols, long plane) {
  const int* at = cols.cell.data();
  int* bin = row.bin.data();
  const float* a11 = row.a11.data();
  const float* a01 = row.a01.data();
  const float* a10 = row.a10.data();
  const float* a00 = row.a00.data();
  // The three rows a row's gradients read, as floats, each row widened once.
  const int width = visible_cols + 1;
  float* lines[3] = {row.lines.data(), row.lines.data() + width, row.lines.data() + 2 * width};
  widen_row(img, width, lines[0]);
  widen_row(img + stride, width, lines[1]);
  for (int y = 1; y < visible_rows; ++y) {
    const float yp = static_cast<float>((static_cast<float>(y) + 0.5) / static_cast<float>(cell) - 0.5);
    const int iyp = static_cast<int>(std::floor(yp));
    const float vy0 = yp - static_cast<float>(iyp);
    const float vy1 = static_cast<float>(1.0 - vy0);
    float* next = lines[(y + 1) % 3];
    widen_row(img + static_cast<std::ptrdiff_t>(y + 1) * stride, width, next);
    gradient_row<Lanes, LaneInts>(lines[(y - 1) % 3], lines[y % 3], next, visible_cols, row.v.data(), bin);
    vote_row(visible_cols, cols.eight_end, vy0, vy1, cols.w0.data(), cols.w1.data(), row.v.data(), row.a11.data(),
             row.a01.data(), row.a10.data(), row.a00.data());
    float* r1 = hist + static_cast<std::ptrdiff_t>(iyp + 1) * hist_cols;
    float* r2 = r1 + hist_cols;
    for (int x = 1; x < visible_cols; ++x) {
      const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(bin[x]) * plane + at[x];
      r1[k] += a11[x];
      r2[k] += a01[x];
      r1[k + 1] += a10[x];
      r2[k + 1] += a00[x];
    }
  }
}

// Built for AVX2, eight pixels at a time, and for the rest, four at a time (as wide as the
// processor's vectors are), chosen at load time.
__attribute__((target("avx2"))) void hog_histograms(const std::uint8_t* img, long stride, int visible_rows,
                                                    int visible_cols, int cell, const HogColumns& cols, HogRow& row,
                                                    float* hist, long hist_cols, long plane) {
  hog_histograms_of<Eight, EightInt>(img, stride, visible_rows, visible_cols, cell, cols, row, hist, hist_cols, plane);
}

__attribute__((target("default"))) void hog_histograms(const std::uint8_t* img, long stride, int visible_rows,
                                                       int visible_cols, int cell, const HogColumns& cols, HogRow& row,
                                                       float* hist, long hist_cols, long plane) {
  hog_histograms_of<FourLanes, FourInts>(img, stride, visible_rows, visible_cols, cell, cols, row, hist, hist_cols,
                                         plane);
}

// One row of cells' working values, cell by cell: the four normalisations' clipping levels and
// scales, and the texture sums.
struct CellRows {
  std::vector<float> nn[4], n[4], t[4];
  explicit CellRows(std::size_t cells) {
    for (int k = 0; k < 4; ++k) nn[k].assign(cells, 0.0f), n[k].assign(cells, 0.0f), t[k].assign(cells, 0.0f);
  }
};

// dlib's sum of a cell's four lanes: the outer pair and the inner pair, then the two.
__attribute__((always_inline)) inline float lanes_sum(float l0, float l1, float l2, float l3) {
  return (l0 + l2) + (l1 + l3);
}

// From the histograms to the 31 feature planes, a row of cells at a time and each step across the
// row: each cell's energy; per cell its four neighbourhoods' clipping level nn = 0.2 sqrt(sum +
// eps) and scale 0.1 / nn; each orientation's value clipped and scaled four ways and summed; the
// texture sums. Every value with dlib's operations in dlib's order (its four lanes are the four
// neighbourhoods; the processor's min keeps the second where they are not ordered).
__attribute__((target_clones("avx2", "default"))) void hog_cells(const float* hist, long hist_cols, long plane,
                                                                 int cells_nr, int cells_nc, float* norm,
                                                                 CellRows& rows, float* const* out, long out_cols,
                                                                 int row_offset, int col_offset) {
  for (int r = 0; r < cells_nr; ++r) {
    float* __restrict nr = norm + static_cast<std::ptrdiff_t>(r) * cells_nc;
    for (int o = 0; o < 9; ++o) {
      const float* __restrict a = hist + o * plane + (r + 1) * hist_cols + 1;
      const float* __restrict b = a + 9 * plane;
      for (int c = 0; c < cells_nc; ++c) nr[c] += (a[c] + b[c]) * (a[c] + b[c]);
    }
  }
  const float eps = static_cast<float>(0.0001);
  const float fifth = static_cast<float>(0.2), tenth = static_cast<float>(0.1);
  const float texture_scale = static_cast<float>(2 * 0.2357);
  const int hog_nr = cells_nr - 2, hog_nc = cells_nc - 2;
  float* __restrict nn0 = rows.nn[0].data();
  float* __restrict nn1 = rows.nn[1].data();
  float* __restrict nn2 = rows.nn[2].data();
  float* __restrict nn3 = rows.nn[3].data();
  float* __restrict n0 = rows.n[0].data();
  float* __restrict n1 = rows.n[1].data();
  float* __restrict n2 = rows.n[2].data();
  float* __restrict n3 = rows.n[3].data();
  float* __restrict t0 = rows.t[0].data();
  float* __restrict t1 = rows.t[1].data();
  float* __restrict t2 = rows.t[2].data();
  float* __restrict t3 = rows.t[3].data();
  for (int y = 0; y < hog_nr; ++y) {
    const float* __restrict m0 = norm + static_cast<std::ptrdiff_t>(y) * cells_nc;
    const float* __restrict m1 = m0 + cells_nc;
    const float* __restrict m2 = m1 + cells_nc;
    for (int x = 0; x < hog_nc; ++x) {
      // dlib's z1 + z2 + z3 + z4 + eps, lane by lane.
      const float s0 = m1[x + 1] + m1[x + 2] + m2[x + 1] + m2[x + 2] + eps;
      const float s1 = m0[x + 1] + m0[x + 2] + m1[x + 1] + m1[x + 2] + eps;
      const float s2 = m1[x] + m1[x + 1] + m2[x] + m2[x + 1] + eps;
      const float s3 = m0[x] + m0[x + 1] + m1[x] + m1[x + 1] + eps;
      nn0[x] = fifth * __builtin_sqrtf(s0);
      nn1[x] = fifth * __builtin_sqrtf(s1);
      nn2[x] = fifth * __builtin_sqrtf(s2);
      nn3[x] = fifth * __builtin_sqrtf(s3);
      n0[x] = tenth / nn0[x];
      n1[x] = tenth / nn1[x];
      n2[x] = tenth / nn2[x];
      n3[x] = tenth / nn3[x];
      t0[x] = t1[x] = t2[x] = t3[x] = 0;
    }
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(y + row_offset) * out_cols + col_offset;
    const std::ptrdiff_t from = static_cast<std::ptrdiff_t>(y + 2) * hist_cols + 2;
    // Contrast-sensitive, three orientations at a time as dlib sums them into the texture.
    for (int o = 0; o < 18; o += 3) {
      const float* __restrict ha = hist + o * plane + from;
      const float* __restrict hb = ha + plane;
      const float* __restrict hc = hb + plane;
      float* __restrict oa = out[o] + at;
      float* __restrict ob = out[o + 1] + at;
      float* __restrict oc = out[o + 2] + at;
      for (int x = 0; x < hog_nc; ++x) {
        const float a0 = (ha[x] < nn0[x] ? ha[x] : nn0[x]) * n0[x], a1 = (ha[x] < nn1[x] ? ha[x] : nn1[x]) * n1[x];
        const float a2 = (ha[x] < nn2[x] ? ha[x] : nn2[x]) * n2[x], a3 = (ha[x] < nn3[x] ? ha[x] : nn3[x]) * n3[x];
        const float b0 = (hb[x] < nn0[x] ? hb[x] : nn0[x]) * n0[x], b1 = (hb[x] < nn1[x] ? hb[x] : nn1[x]) * n1[x];
        const float b2 = (hb[x] < nn2[x] ? hb[x] : nn2[x]) * n2[x], b3 = (hb[x] < nn3[x] ? hb[x] : nn3[x]) * n3[x];
        const float c0 = (hc[x] < nn0[x] ? hc[x] : nn0[x]) * n0[x], c1 = (hc[x] < nn1[x] ? hc[x] : nn1[x]) * n1[x];
        const float c2 = (hc[x] < nn2[x] ? hc[x] : nn2[x]) * n2[x], c3 = (hc[x] < nn3[x] ? hc[x] : nn3[x]) * n3[x];
        oa[x] = lanes_sum(a0, a1, a2, a3);
        ob[x] = lanes_sum(b0, b1, b2, b3);
        oc[x] = lanes_sum(c0, c1, c2, c3);
        t0[x] = t0[x] + (a0 + b0 + c0);
        t1[x] = t1[x] + (a1 + b1 + c1);
        t2[x] = t2[x] + (a2 + b2 + c2);
        t3[x] = t3[x] + (a3 + b3 + c3);
      }
    }
    // Contrast-insensitive: each direction's two orientations together.
    for (int o = 0; o < 9; ++o) {
      const float* __restrict ha = hist + o * plane + from;
      const float* __restrict hb = ha + 9 * plane;
      float* __restrict oa = out[o + 18] + at;
      for (int x = 0; x < hog_nc; ++x) {
        const float h = ha[x] + hb[x];
        const float a0 = (h < nn0[x] ? h : nn0[x]) * n0[x], a1 = (h < nn1[x] ? h : nn1[x]) * n1[x];
        const float a2 = (h < nn2[x] ? h : nn2[x]) * n2[x], a3 = (h < nn3[x] ? h : nn3[x]) * n3[x];
        oa[x] = lanes_sum(a0, a1, a2, a3);
      }
    }
    float* __restrict o27 = out[27] + at;
    float* __restrict o28 = out[28] + at;
    float* __restrict o29 = out[29] + at;
    float* __restrict o30 = out[30] + at;
    for (int x = 0; x < hog_nc; ++x) {
      o27[x] = t0[x] * texture_scale;
      o28[x] = t1[x] * texture_scale;
      o29[x] = t2[x] * texture_scale;
      o30[x] = t3[x] * texture_scale;
    }
  }
}

}  // namespace

void hog_features(const dlib::array2d<unsigned char>& img, HogPlanes& hog, int cell, int rows_padding,
                  int cols_padding) {
  const long nr = img.nr(), nc = img.nc();
  const int cells_nr = static_cast<int>(static_cast<float>(nr) / static_cast<float>(cell) + 0.5);
  const int cells_nc = static_cast<int>(static_cast<float>(nc) / static_cast<float>(cell) + 0.5);
  const int hog_nr = std::max(cells_nr - 2, 0), hog_nc = std::max(cells_nc - 2, 0);
  if (cell <= 1 || rows_padding <= 0 || cols_padding <= 0 || hog_nr == 0 || hog_nc == 0) {
    dlib::extract_fhog_features(img, hog, cell, rows_padding, cols_padding);
    return;
  }
  const int visible_rows = static_cast<int>(std::min(static_cast<long>(cells_nr) * cell, nr)) - 1;
  const int visible_cols = static_cast<int>(std::min(static_cast<long>(cells_nc) * cell, nc)) - 1;

  HogColumns cols;
  const std::size_t width = static_cast<std::size_t>(std::max(visible_cols, 1));
  cols.cell.assign(width, 0);
  cols.w0.assign(width, 0.0f);
  cols.w1.assign(width, 0.0f);
  while (cols.eight_end < visible_cols - 7) cols.eight_end += 8;
  for (int x = 1; x < visible_cols; ++x) {
    float xp;
    int ixp;
    if (x < cols.eight_end) {
      xp = (static_cast<float>(x) + 0.5f) / static_cast<float>(cell) + 0.5f;
      ixp = static_cast<int>(xp);
      cols.cell[x] = ixp;
    } else {
      xp = static_cast<float>((static_cast<double>(x) + 0.5) / static_cast<double>(cell) - 0.5);
      ixp = static_cast<int>(std::floor(xp));
      cols.cell[x] = ixp + 1;
    }
    cols.w0[x] = xp - static_cast<float>(ixp);
    cols.w1[x] = static_cast<float>(1.0 - cols.w0[x]);
  }

  const long hist_cols = cells_nc + 2, plane = (cells_nr + 2) * hist_cols;
  std::vector<float> hist(static_cast<std::size_t>(BINS * plane), 0.0f);
  HogRow row(width);
  hog_histograms(static_cast<const std::uint8_t*>(dlib::image_data(img)), dlib::width_step(img), visible_rows,
                 visible_cols, cell, cols, row, hist.data(), hist_cols, plane);
  std::vector<float> norm(static_cast<std::size_t>(cells_nr) * static_cast<std::size_t>(cells_nc), 0.0f);
  hog.resize(PLANES);
  const long planes_nr = hog_nr + rows_padding - 1, planes_nc = hog_nc + cols_padding - 1;
  std::vector<float*> out(PLANES);
  for (int i = 0; i < PLANES; ++i) {
    hog[i].set_size(planes_nr, planes_nc);
    dlib::assign_all_pixels(hog[i], 0);
    out[i] = static_cast<float*>(dlib::image_data(hog[i]));
  }
  CellRows rows(static_cast<std::size_t>(hog_nc));
  hog_cells(hist.data(), hist_cols, plane, cells_nr, cells_nc, norm.data(), rows, out.data(), planes_nc,
            (rows_padding - 1) / 2, (cols_padding - 1) / 2);
}

namespace {

// One separable piece of a filter over one plane (rows of `cols` floats): the row taps across
// every row into `scratch`, then the column taps down `scratch` into `out`'s inner area, written
// or added. dlib sums the columns it takes eight at a time in three running sums (taps 0, 3, 6..;
// 1, 4, 7..; 2, 5, 8..; the taps past the last whole three in the first), joined as first +
// (second + third); the columns left over at the right in one sum, tap by tap. Both kept. ROW_N
// and COL_N, when not 0, are the tap counts known when built (the taps then stay in registers).
template <long ROW_N, long COL_N>
__attribute__((always_inline)) inline void filter_piece_of(const float* __restrict in, long rows, long cols,
                                                           const float* __restrict row_taps, long row_n,
                                                           const float* __restrict col_taps, long col_n,
                                                           float* __restrict scratch, float* __restrict out,
                                                           bool add_to) {
  if constexpr (ROW_N > 0) row_n = ROW_N;
  if constexpr (COL_N > 0) col_n = COL_N;
  const long first_row = col_n / 2, first_col = row_n / 2;
  const long last_row = rows - (col_n - 1) / 2, last_col = cols - (row_n - 1) / 2;
  const auto store = [](float* p, const Eight& e) { std::memcpy(p, &e, sizeof e); };
  // The taps, each in all eight lanes, made once.
  Eight rt[ROW_N > 0 ? ROW_N : MAX_TAPS], ct[COL_N > 0 ? COL_N : MAX_TAPS];
  for (long n = 0; n < row_n; ++n) rt[n] = Eight{} + row_taps[n];
  for (long m = 0; m < col_n; ++m) ct[m] = Eight{} + col_taps[m];

  // Each row across, then, as soon as the rows below it are there, the output row whose column
  // taps end on it: the rows being summed down stay in the nearest cache.
  for (long r = 0; r < rows; ++r) {
    {
      const float* src = in + r * cols;  // the taps of column c start at c - first_col
      float* dst = scratch + r * cols;
      long c = first_col;
      for (; c < last_col - 7; c += 8) {
        const float* at = src + (c - first_col);
        Eight t1 = {}, t2 = {}, t3 = {};
        long n = 0;
        for (; n < row_n - 2; n += 3) {
          t1 += load8(at + n) * rt[n];
          t2 += load8(at + n + 1) * rt[n + 1];
          t3 += load8(at + n + 2) * rt[n + 2];
        }
        for (; n < row_n; ++n) t1 += load8(at + n) * rt[n];
        t1 += t2 + t3;
        store(dst + c, t1);
      }
      for (; c < last_col; ++c) {
        const float* at = src + (c - first_col);
        float t = 0;
        for (long n = 0; n < row_n; ++n) t += at[n] * row_taps[n];
        dst[c] = t;
      }
    }
    const long done = r - (col_n - 1) + first_row;  // the output row whose last tap is row r
    if (done < first_row || done >= last_row) continue;
    const float* src = scratch + (done - first_row) * cols;
    float* dst = out + done * cols;
    long c = first_col;
    // Two of dlib's eight-column blocks at a time, walking one pointer down the rows: the taps'
    // ten row pointers of a block at a time do not fit the registers. Each block's sums as below.
    for (; c < last_col - 15; c += 16) {
      Eight a1 = {}, a2 = {}, a3 = {}, b1 = {}, b2 = {}, b3 = {};
      const float* at = src + c;
      long m = 0;
      for (; m < col_n - 2; m += 3, at += 3 * cols) {
        a1 += load8(at) * ct[m];
        b1 += load8(at + 8) * ct[m];
        a2 += load8(at + cols) * ct[m + 1];
        b2 += load8(at + cols + 8) * ct[m + 1];
        a3 += load8(at + 2 * cols) * ct[m + 2];
        b3 += load8(at + 2 * cols + 8) * ct[m + 2];
      }
      for (; m < col_n; ++m, at += cols) {
        a1 += load8(at) * ct[m];
        b1 += load8(at + 8) * ct[m];
      }
      a1 += a2 + a3;
      b1 += b2 + b3;
      if (add_to) {
        a1 += load8(dst + c);
        b1 += load8(dst + c + 8);
      }
      store(dst + c, a1);
      store(dst + c + 8, b1);
    }
    for (; c < last_col - 7; c += 8) {
      Eight t1 = {}, t2 = {}, t3 = {};
      long m = 0;
      for (; m < col_n - 2; m += 3) {
        t1 += load8(src + m * cols + c) * ct[m];
        t2 += load8(src + (m + 1) * cols + c) * ct[m + 1];
        t3 += load8(src + (m + 2) * cols + c) * ct[m + 2];
      }
      for (; m < col_n; ++m) t1 += load8(src + m * cols + c) * ct[m];
      t1 += t2 + t3;
      if (add_to) t1 += load8(dst + c);
      store(dst + c, t1);
    }
    for (; c < last_col; ++c) {
      float t = 0;
      for (long m = 0; m < col_n; ++m) t += src[m * cols + c] * col_taps[m];
      if (add_to) dst[c] += t;
      else dst[c] = t;
    }
  }
}

// The frontal detector's filters are 10 by 10.
__attribute__((target_clones("avx2", "default"))) void filter_piece(const float* in, long rows, long cols,
                                                                    const float* row_taps, long row_n,
                                                                    const float* col_taps, long col_n, float* scratch,
                                                                    float* out, bool add_to) {
  if (row_n == 10 && col_n == 10)
    filter_piece_of<10, 10>(in, rows, cols, row_taps, row_n, col_taps, col_n, scratch, out, add_to);
  else filter_piece_of<0, 0>(in, rows, cols, row_taps, row_n, col_taps, col_n, scratch, out, add_to);
}

}  // namespace

HogFilters::HogFilters(const Bank& bank) : bank_(bank) {
  if (bank.filters.empty()) return;
  // dlib's own choice between the whole filters and their separable pieces.
  const double whole = static_cast<double>(bank.filters.size() * static_cast<unsigned long>(std::min(
                                                                     bank.filters[0].nr(), bank.filters[0].nc()))) /
                       3.0;
  separable_ = !(static_cast<double>(bank.num_separable_filters()) > whole);
  if (!separable_) return;
  for (unsigned long i = 0; i < bank.row_filters.size(); ++i)
    for (unsigned long j = 0; j < bank.row_filters[i].size(); ++j) {
      Piece p;
      p.plane = i;
      const auto& row = bank.row_filters[i][j];
      const auto& col = bank.col_filters[i][j];
      for (long k = 0; k < row.size(); ++k) p.row.push_back(row(k));
      for (long k = 0; k < col.size(); ++k) p.col.push_back(col(k));
      pieces_.push_back(std::move(p));
    }
}

dlib::rectangle HogFilters::apply(const HogPlanes& feats, dlib::array2d<float>& saliency) const {
  // Planes of one size, each at least as large as the taps: otherwise dlib's code answers.
  bool ours = separable_ && feats.size() > 0 && feats[0].size() > 0;
  for (const Piece& p : pieces_) {
    if (!ours) break;
    ours = p.plane < feats.size() && !p.row.empty() && !p.col.empty() && static_cast<long>(p.row.size()) <= MAX_TAPS &&
           static_cast<long>(p.col.size()) <= MAX_TAPS && feats[p.plane].nr() == feats[0].nr() &&
           feats[p.plane].nc() == feats[0].nc() && feats[p.plane].nc() >= static_cast<long>(p.row.size()) &&
           feats[p.plane].nr() >= static_cast<long>(p.col.size());
  }
  if (!ours) return dlib::impl::apply_filters_to_fhog(bank_, feats, saliency);

  const long rows = feats[0].nr(), cols = feats[0].nc();
  saliency.clear();
  dlib::rectangle area;
  if (pieces_.empty()) {
    saliency.set_size(rows, cols);
    dlib::assign_all_pixels(saliency, 0);
    return area;
  }
  std::vector<float> scratch(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
  saliency.set_size(rows, cols);
  dlib::assign_all_pixels(saliency, 0);  // the border dlib zeroes; the inner area is written
  bool add_to = false;
  for (const Piece& p : pieces_) {
    const long row_n = static_cast<long>(p.row.size()), col_n = static_cast<long>(p.col.size());
    filter_piece(static_cast<const float*>(dlib::image_data(feats[p.plane])), rows, cols, p.row.data(), row_n,
                 p.col.data(), col_n, scratch.data(), static_cast<float*>(dlib::image_data(saliency)), add_to);
    add_to = true;
    area = dlib::rectangle(row_n / 2, col_n / 2, cols - (row_n - 1) / 2 - 1, rows - (col_n - 1) / 2 - 1);
  }
  return area;
}

}  // namespace marlow::picture
