/*
 * Measures the caption text of sampled frames and condenses it into one summary. step() has a
 * frame's lines recognised and hands them to lines(), which picks the tallest for measure(); a
 * caller that already has lines can enter at either later point. measure() adds to running lists
 * and counters, and summary() takes medians, means and shares from them. Stroke colours come from
 * line_colors(), which estimates the plate from the edge of the crop and groups the pixels that
 * differ from it.
 */
#include "stylegauge/captions.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include <unicode/uchar.h>

#include "core/text.hpp"

namespace marlow::stylegauge {
namespace {

constexpr double TITLE_LUMA = 36;
constexpr int BOX_RASTER = 48;
constexpr double BACKGROUND_DISTANCE = 80;
constexpr double BRIGHT_LUMA = 50;
constexpr double LIGHT_PLATE_LUMA = 160;
constexpr std::size_t MIN_TEXT_PIXELS = 20;
constexpr int MAX_COLOR_WIDTH = 400;

using Pixel = std::array<int, 3>;

double distance(const Color& a, const Color& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}
Color mean_of(const std::vector<Pixel>& px) {
  Color m{0, 0, 0};
  for (const auto& p : px)
    for (int c = 0; c < 3; ++c) m[c] += p[c];
  for (int c = 0; c < 3; ++c) m[c] /= std::max<std::size_t>(px.size(), 1);
  return m;
}

// Groups by key, most populated first; equal counts by the smaller key.
std::vector<std::vector<Pixel>> groups(const std::vector<Pixel>& px, int (*key)(const Pixel&)) {
  std::map<int, std::vector<Pixel>> by;
  for (const auto& p : px) by[key(p)].push_back(p);
  std::vector<std::vector<Pixel>> out;
  for (auto& [k, v] : by) out.push_back(std::move(v));
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}
// Eight levels a channel, packed so that no two cells share a key: (200, 100, 40) gives 6 * 64 + 3
// * 8 + 1 = 409.
int coarse_key(const Pixel& p) { return (p[0] / 32) * 64 + (p[1] / 32) * 8 + p[2] / 32; }
int fine_key(const Pixel& p) { return (p[0] / 8) * 1024 + (p[1] / 8) * 32 + p[2] / 8; }
// Averages just the fullest 8-wide cell of the bin, so blends elsewhere in it do not pull the
// colour. The bin must not be empty, since front() is taken.
Color refined(const std::vector<Pixel>& bin) { return mean_of(groups(bin, fine_key).front()); }

double pixel_luma(const Pixel& p) { return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]; }

}  // namespace

double round_to(double x, int k) {
  const double f = std::pow(10.0, k);
  return std::round(x * f) / f;
}

std::optional<picture::Image> pixels(const picture::Image& image, int w, int h) {
  auto out = picture::resample_area(image, w, h);
  if (out.empty() || out.format != picture::PixelFormat::Rgba) return std::nullopt;
  return out;
}

std::optional<LineColors> line_colors(const picture::Image& image, const picture::TextBox& box) {
  const double W = image.width, H = image.height;
  const double pad = 0.25 * box.height();
  const double x = std::max(box.min_x - 0.01, 0.0) * W;
  // Box y runs up from the bottom while image rows run down, so the top is 1 - max_y. With max_y
  // 0.2 and height 0.08 the pad is 0.02 and the crop starts at 0.78 of the height.
  const double y = std::max(1.0 - box.max_y - pad, 0.0) * H;
  const double width = std::min(box.width() + 0.02, 1.0) * W;
  const double height = std::min(box.height() + 2 * pad, 1.0) * H;
  // One non-finite term makes the whole sum non-finite, so this single test guards the casts to
  // int below.
  if (!std::isfinite(x + y + width + height)) return std::nullopt;
  const double x0 = std::floor(x), y0 = std::floor(y);
  const double rw = std::ceil(x + width) - x0, rh = std::ceil(y + height) - y0;
  if (rw < 8 || rh < 6) return std::nullopt;
  const picture::Image cropped =
      picture::crop(image, static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(rw), static_cast<int>(rh));
  if (cropped.empty()) return std::nullopt;
  const int sw = std::min(static_cast<int>(rw), MAX_COLOR_WIDTH);
  // The shape is kept, but with at least 6 rows: a 1200 x 90 crop becomes 400 x 30, and 1200 x 12
  // becomes 400 x 6, not 4.
  const int sh = std::max(static_cast<int>(std::floor(rh * sw / rw)), 6);
  const auto raster = pixels(cropped, sw, sh);
  if (!raster) return std::nullopt;
  auto px = [&](int cx, int cy) {
    const auto* p = raster->at(cx, cy);
    return Pixel{p[0], p[1], p[2]};
  };

  std::vector<Pixel> border;
  for (int i = 0; i < sw; ++i) {
    border.push_back(px(i, 0));
    border.push_back(px(i, sh - 1));
  }
  for (int j = 0; j < sh; ++j) {
    border.push_back(px(0, j));
    border.push_back(px(sw - 1, j));
  }
  Color background{};
  for (int c = 0; c < 3; ++c) {
    std::vector<int> v;
    for (const auto& p : border) v.push_back(p[c]);
    std::sort(v.begin(), v.end());
    // The median of the outer ring stands for the plate, so a minority of letter pixels on the
    // ring hardly shifts it.
    background[c] = v[v.size() / 2];
  }

  std::vector<Pixel> bright, dark;
  for (int j = 1; j <= sh - 2; ++j)
    for (int i = 1; i <= sw - 2; ++i) {
      const Pixel p = px(i, j);
      if (distance({double(p[0]), double(p[1]), double(p[2])}, background) < BACKGROUND_DISTANCE) continue;
      (pixel_luma(p) >= BRIGHT_LUMA ? bright : dark).push_back(p);
    }
  const std::size_t total = bright.size() + dark.size();
  if (total < MIN_TEXT_PIXELS) return std::nullopt;
  // Light letters unless they are few; on a light plate, dark letters when they are the larger
  // part: shrunk to at most 400 pixels wide, the grey blend at the edges of dark strokes on a
  // white plate is more than a fifth of what differs from the plate, and is no letter colour.
  const bool light_plate = (0.299 * background[0] + 0.587 * background[1] + 0.114 * background[2]) >= LIGHT_PLATE_LUMA;
  // With 300 bright and 700 dark pixels, a white plate gives dark letters and a black plate bright
  // ones. Either way the chosen list is non-empty, as total is at least 20, so bins.front() below
  // exists.
  const bool dark_letters =
      static_cast<double>(bright.size()) < 0.2 * total || (light_plate && dark.size() >= bright.size());
  const std::vector<Pixel>& chosen = dark_letters ? dark : bright;

  const auto bins = groups(chosen, coarse_key);
  LineColors out;
  out.main = refined(bins.front());
  for (std::size_t b = 1; b < bins.size(); ++b) {
    const Color m = mean_of(bins[b]);
    const double hi = std::max({m[0], m[1], m[2]}), lo = std::min({m[0], m[1], m[2]});
    // Bins come largest first, so the first to pass is the biggest accent. A mean of (240, 200,
    // 40) has saturation 200 / 240 = 0.83 and passes that test; grey edge blends fail it.
    if (distance(m, out.main) > 90 && hi > 0 && (hi - lo) / hi >= 0.35 && bins[b].size() >= 0.06 * chosen.size()) {
      out.accent = refined(bins[b]);
      break;
    }
  }
  return out;
}

std::string hex(const std::vector<Color>& colors) {
  if (colors.empty()) return "000000";
  std::string out;
  // Channels are sorted apart, so the result need not be a colour that was given: pure red, green
  // and blue together yield 000000.
  for (int c = 0; c < 3; ++c) {
    std::vector<double> v;
    for (const auto& col : colors) v.push_back(col[c]);
    std::sort(v.begin(), v.end());
    const long byte = std::clamp(std::lround(v[v.size() / 2]), 0L, 255L);
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02lx", byte);
    out += buf;
  }
  return out;
}

void CaptionReader::step(const picture::Image& frame, double cur_luma, bool full) {
  if (recognizer_ == nullptr) return;
  lines(frame, recognizer_->read(frame), cur_luma, full);
}

void CaptionReader::lines(const picture::Image& frame, const std::vector<picture::TextLine>& lines, double cur_luma,
                          bool full) {
  // A frame without lines is not counted, which lowers the share that summary() tests for
  // "present".
  if (lines.empty()) return;
  const picture::TextLine* tallest = &lines.front();
  for (const auto& l : lines)
    if (l.box.height() > tallest->box.height()) tallest = &l;
  measure(frame, *tallest, cur_luma, full);
}

// Positions and heights are appended before the early returns, so text_ys_ and text_hs_ stay
// equally long; summary() relies on this when it sums one and divides by the size of the other. A
// frame whose box covers no raster cell loses just its luma and green reading.
void CaptionReader::measure(const picture::Image& frame, const picture::TextLine& line, double cur_luma, bool full) {
  const auto& box = line.box;
  ++text_frames_;
  if (cur_luma < TITLE_LUMA) ++title_frames_;
  if (full) {
    if (!line.candidates.empty()) {
      if (auto cps = core::utf8_code_points(line.candidates.front())) {
        for (char32_t cp : *cps) {
          const std::int32_t mask = U_GET_GC_MASK(static_cast<UChar32>(cp));
          // Marks count toward the total but not as capitals, so E followed by a combining accent
          // is one capital in two; digits and punctuation are left out.
          if (!(mask & (U_GC_L_MASK | U_GC_M_MASK))) continue;
          ++letters_all_;
          if (mask & (U_GC_LU_MASK | U_GC_LT_MASK)) ++letters_upper_;
        }
      }
    }
    if (auto colors = line_colors(frame, box)) {
      main_colors_.push_back(colors->main);
      if (colors->accent) accent_colors_.push_back(*colors->accent);
    }
  }
  text_ys_.push_back(1.0 - box.mid_y());
  text_hs_.push_back(box.height());

  const auto raster = pixels(frame, BOX_RASTER, BOX_RASTER);
  if (!raster) return;
  auto trunc48 = [](double v) { return static_cast<long>(std::trunc(std::clamp(v, -1e6, 1e6) * BOX_RASTER)); };
  // Truncated to raster cells: max_y 0.25 and min_y 0.15 give rows 36 to 39. The ends are held at
  // 1 or more so that a thin box at the top or left edge keeps a cell.
  const long y0 = std::max(trunc48(1.0 - box.max_y), 0L);
  const long y1 = std::min<long>(BOX_RASTER, std::max(trunc48(1.0 - box.min_y), 1L));
  const long x0 = std::max(trunc48(box.min_x), 0L);
  const long x1 = std::min<long>(BOX_RASTER, std::max(trunc48(box.max_x), 1L));
  if (y1 <= y0 || x1 <= x0) return;
  long n = 0, green = 0;
  double luma_sum = 0;
  for (long y = y0; y < y1; ++y)
    for (long x = x0; x < x1; ++x) {
      const auto* p = raster->at(static_cast<int>(x), static_cast<int>(y));
      ++n;
      luma_sum += picture::luma(p);
      if (p[0] + 18 < p[1] && p[2] + 10 < p[1]) ++green;
    }
  if (n >= 1) {
    text_luma_.push_back(luma_sum / n);
    if (static_cast<double>(green) / n > 0.15) ++text_green_;
  }
}

CaptionReader::Summary CaptionReader::summary(int frames) const {
  const bool present = static_cast<double>(text_frames_) / std::max(frames, 1) > 0.15;
  const bool title_card = title_frames_ > 1;
  double pos_y = 0.78;
  if (!text_ys_.empty()) {
    auto ys = text_ys_;
    std::sort(ys.begin(), ys.end());
    pos_y = ys[ys.size() / 2];
  }
  double hs = 0, lumas = 0;
  for (double v : text_hs_) hs += v;
  for (double v : text_luma_) lumas += v;
  const double size_rel = hs / std::max<std::size_t>(text_ys_.size(), 1);
  // Over the frames that had a luma reading: a box whose raster range came out empty has none.
  const double luma_mean = lumas / std::max<std::size_t>(text_luma_.size(), 1);
  // Integer division: of 10 text frames, more than 3 must be greenish, so 4.
  const char* color = text_green_ > text_frames_ / 3 ? "accent" : luma_mean > 140 ? "light" : "dark";
  const char* placement = pos_y < 0.45 ? "upper" : pos_y > 0.66 ? "lower" : "mid";

  core::Json captions = {{"present", present},
                         {"position_y", round_to(pos_y, 3)},
                         {"size_rel", round_to(size_rel, 3)},
                         {"color", color},
                         {"placement", placement}};
  if (!main_colors_.empty()) captions["text_hex"] = hex(main_colors_);
  const std::size_t m = main_colors_.size(), a = accent_colors_.size();
  // Both branches ask for at least two accents; from 10 main colours on the share counts too, so
  // 25 need 5.
  if ((m < 10 && a >= 2) || (m >= 10 && a >= m / 5)) captions["accent_hex"] = hex(accent_colors_);
  if (letters_all_ > 0) captions["upper_pct"] = std::lround(static_cast<double>(letters_upper_) * 100.0 / letters_all_);
  return {captions, {{"present", title_card}, {"frames", title_frames_}}};
}

}  // namespace marlow::stylegauge
