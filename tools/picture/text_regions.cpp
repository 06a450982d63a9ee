#include "picture/text_regions.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <numeric>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

namespace marlow::picture {
namespace {

// Letters: at least this tall, at most this share of the picture's height, and no wider than
// this many times their height (two or three touching letters still pass).
constexpr int LETTER_MIN_PX = 7;
constexpr double LETTER_MAX_SHARE = 0.2;
constexpr double LETTER_MAX_ASPECT = 2.5;
// Two letters of one line: heights within this ratio (a descender against an x-height letter),
// middles no further apart than this share of the taller, a gap no wider than this share of the
// taller (a word space), colours no further apart than this (Euclidean, 0..255 per channel).
constexpr double LINK_HEIGHT_RATIO = 1.5;
constexpr double LINK_MIDDLE = 0.3;
constexpr double LINK_GAP = 1.2;
constexpr double LINK_COLOUR = 50;
// Two words of one line: the same rules between their median letters, with a wider gap and more
// room in colour.
constexpr double WORD_GAP = 1.5;
constexpr double WORD_COLOUR = 90;
// MSER's own limits: most regions of a noisy picture are far smaller than a letter.
constexpr int MSER_DELTA = 4;
constexpr int MSER_MIN_AREA = 12;
constexpr double MSER_MAX_VARIATION = 0.25;
// A picture of nothing but noise gives candidates by the hundred thousand: past this many, the
// smallest are let go before any are linked.
constexpr std::size_t LETTERS_MAX = 20'000;
// The margin around a line, as a share of its letter height.
constexpr double MARGIN = 0.4;
// The farthest a pixel may lie from the letters' colour and still be ink (0..255, the Euclidean
// distance over the square root of three), whatever Otsu's split says.
constexpr double INK_DISTANCE_MAX = 50;
// Ink shapes of a plain crop taller than this many letter heights, or smaller in area than this
// share of a letter height squared, are not letters.
constexpr double SHAPE_MAX = 1.3;
constexpr double SPECK = 0.01;
// The most pixels a crop is enlarged to.
constexpr double PLAIN_PIXELS_MAX = 16.0 * 1024 * 1024;
// The white border a plain crop gets on every side, pixels.
constexpr int BORDER_PX = 12;

struct Letter {
  cv::Rect box;
  std::array<double, 3> colour{};  // mean over its pixels
  std::size_t pixels = 0;
};

double colour_distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  const double dr = a[0] - b[0], dg = a[1] - b[1], db = a[2] - b[2];
  return std::sqrt(dr * dr + dg * dg + db * db);
}

bool same_line(const Letter& a, const Letter& b) {
  const int ha = a.box.height, hb = b.box.height;
  if (std::max(ha, hb) > LINK_HEIGHT_RATIO * std::min(ha, hb)) return false;
  if (std::abs((2 * a.box.y + ha) - (2 * b.box.y + hb)) > 2 * LINK_MIDDLE * std::max(ha, hb)) return false;
  const int gap = std::max(a.box.x, b.box.x) - std::min(a.box.x + a.box.width, b.box.x + b.box.width);
  if (gap > LINK_GAP * std::max(ha, hb)) return false;
  return colour_distance(a.colour, b.colour) <= LINK_COLOUR;
}

// Nearly the same box: MSER gives each letter at several thresholds.
bool duplicate(const cv::Rect& a, const cv::Rect& b) {
  const double inter = (a & b).area();
  return inter >= 0.8 * std::max(a.area(), b.area());
}

std::size_t find_root(std::vector<std::size_t>& parent, std::size_t i) {
  while (parent[i] != i) i = parent[i] = parent[parent[i]];
  return i;
}

// OpenCV's MSER keeps its per-pixel tables (some 50 bytes a pixel) in the detector and only grows
// them; a fresh detector allocates and clears them anew, which on a 720p plane cost more than the
// search itself. Searches borrow a detector here and give it back, so each table is made once per
// concurrent search of the process (every table is written before it is read: the regions found
// are the same as a fresh detector's). At most `MSER_SHELF_MAX` detectors exist at once: a process
// reading several frames side by side would otherwise hold 48 MB of tables (a 720p plane) for
// every plane of every frame in flight; a search waits for a detector to come back instead. One:
// each search also holds its regions' pixel lists (tens of megabytes on a grainy plane), and the
// frames read side by side keep the cores busy with their other work (Tesseract, the face search)
// while their planes wait (pixelprobe on 80 s of grainy 1080p at 1 Hz: 345-347 MiB with one, 448-460
// MiB with two, 577 MiB with four on 20 s of it; one used less CPU than two and no more wall time
// at a load of 24-38).
constexpr std::size_t MSER_SHELF_MAX = 1;

class MserShelf {
 public:
  cv::Ptr<cv::MSER> take(int max_area) {
    cv::Ptr<cv::MSER> mser;
    {
      std::unique_lock lock(mu_);
      back_.wait(lock, [&] { return !idle_.empty() || made_ < MSER_SHELF_MAX; });
      if (!idle_.empty()) {
        mser = idle_.back();
        idle_.pop_back();
      } else {
        ++made_;
      }
    }
    if (!mser) {
      try {
        return cv::MSER::create(MSER_DELTA, MSER_MIN_AREA, max_area, MSER_MAX_VARIATION);
      } catch (...) {
        lose();
        throw;
      }
    }
    mser->setMaxArea(max_area);
    return mser;
  }
  void give(cv::Ptr<cv::MSER> mser) {
    {
      std::lock_guard lock(mu_);
      idle_.push_back(std::move(mser));
    }
    back_.notify_one();
  }
  // A detector taken and never to be given back (its search threw): another may be made.
  void lose() {
    {
      std::lock_guard lock(mu_);
      --made_;
    }
    back_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable back_;
  std::vector<cv::Ptr<cv::MSER>> idle_;
  std::size_t made_ = 0;
};

MserShelf& mser_shelf() {
  static MserShelf shelf;
  return shelf;
}

void letters_of(const cv::Mat& plane, const cv::Mat& rgb, int max_height, std::vector<Letter>& out) {
  auto mser = mser_shelf().take(max_height * max_height * 2);
  std::vector<std::vector<cv::Point>> regions;
  std::vector<cv::Rect> boxes;
  try {
    mser->detectRegions(plane, regions, boxes);
  } catch (...) {
    mser_shelf().lose();  // a detector that threw is not given back
    throw;
  }
  mser_shelf().give(std::move(mser));
  for (std::size_t i = 0; i < regions.size() && i < boxes.size(); ++i) {
    const cv::Rect& b = boxes[i];
    if (b.height < LETTER_MIN_PX || b.height > max_height || b.width > LETTER_MAX_ASPECT * b.height) continue;
    Letter l;
    l.box = b;
    for (const auto& p : regions[i]) {
      const auto* px = rgb.ptr<std::uint8_t>(p.y) + 3 * p.x;
      for (int k = 0; k < 3; ++k) l.colour[k] += px[k];
    }
    l.pixels = regions[i].size();
    if (l.pixels == 0) continue;
    for (auto& c : l.colour) c /= static_cast<double>(l.pixels);
    out.push_back(l);
  }
}

}  // namespace

std::vector<TextRegion> find_text_regions(const Image& picture) {
  // Smaller than one letter: nothing to find (and too small for MSER).
  if (picture.width < LETTER_MIN_PX || picture.height < LETTER_MIN_PX) return {};
  cv::Mat rgb;
  if (picture.format == PixelFormat::Rgba) {
    const cv::Mat src(picture.height, picture.width, CV_8UC4, const_cast<std::uint8_t*>(picture.bytes.data()));
    cv::cvtColor(src, rgb, cv::COLOR_RGBA2RGB);
  } else {
    const cv::Mat src(picture.height, picture.width, CV_8UC1, const_cast<std::uint8_t*>(picture.bytes.data()));
    cv::cvtColor(src, rgb, cv::COLOR_GRAY2RGB);
  }
  const int max_height = std::max(LETTER_MIN_PX, static_cast<int>(LETTER_MAX_SHARE * picture.height));

  // Letters of either polarity on the luma and on each channel: red letters on green stand out
  // in the red channel far more than in the luma.
  // The planes are searched side by side (each search has its own state) and their letters
  // gathered in the planes' order, as one search after the other would give them.
  std::vector<cv::Mat> planes(1);
  cv::cvtColor(rgb, planes[0], cv::COLOR_RGB2GRAY);
  if (picture.format == PixelFormat::Rgba) {
    std::vector<cv::Mat> channels;
    cv::split(rgb, channels);
    planes.insert(planes.end(), channels.begin(), channels.end());
  }
  std::vector<std::vector<Letter>> per_plane(planes.size());
  std::vector<std::future<void>> searches;
  for (std::size_t i = 1; i < planes.size(); ++i)
    searches.push_back(
        std::async(std::launch::async, [&, i] { letters_of(planes[i], rgb, max_height, per_plane[i]); }));
  letters_of(planes[0], rgb, max_height, per_plane[0]);
  for (auto& s : searches) s.get();
  std::vector<Letter> found;
  for (auto& letters : per_plane) found.insert(found.end(), letters.begin(), letters.end());
  if (found.size() > LETTERS_MAX) {
    std::nth_element(found.begin(), found.begin() + LETTERS_MAX, found.end(),
                     [](const Letter& a, const Letter& b) { return a.box.area() > b.box.area(); });
    found.resize(LETTERS_MAX);
  }

  // One letter per place and colour, left to right.
  std::sort(found.begin(), found.end(), [](const Letter& a, const Letter& b) {
    return a.box.x != b.box.x ? a.box.x < b.box.x : a.box.area() > b.box.area();
  });
  std::vector<Letter> letters;
  for (const auto& l : found) {
    bool dup = false;
    for (auto it = letters.rbegin(); it != letters.rend() && it->box.x >= l.box.x - l.box.width; ++it)
      if (duplicate(it->box, l.box) && colour_distance(it->colour, l.colour) <= LINK_COLOUR) {
        dup = true;
        break;
      }
    if (!dup) letters.push_back(l);
  }

  // A box holding two or more others is a word, a line or a patch of background, not a letter.
  {
    std::vector<bool> holder(letters.size(), false);
    for (std::size_t i = 0; i < letters.size(); ++i) {
      const cv::Rect& a = letters[i].box;
      int held = 0;
      for (std::size_t j = i + 1; j < letters.size() && letters[j].box.x < a.x + a.width && held < 2; ++j)
        if ((letters[j].box & a) == letters[j].box && letters[j].box != a) ++held;
      holder[i] = held >= 2;
    }
    std::size_t k = 0;
    for (std::size_t i = 0; i < letters.size(); ++i)
      if (!holder[i]) letters[k++] = letters[i];
    letters.resize(k);
  }

  // Letters linked to their neighbours on the right, within the widest gap a line allows.
  std::vector<std::size_t> parent(letters.size());
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  for (std::size_t i = 0; i < letters.size(); ++i) {
    const cv::Rect& a = letters[i].box;
    const int reach = a.x + a.width + static_cast<int>(LINK_GAP * LINK_HEIGHT_RATIO * a.height) + 1;
    for (std::size_t j = i + 1; j < letters.size() && letters[j].box.x <= reach; ++j)
      if (same_line(letters[i], letters[j])) parent[find_root(parent, j)] = find_root(parent, i);
  }

  struct Group {
    cv::Rect box;
    int count = 0, tallest = 0;
    std::vector<int> heights;
    std::array<double, 3> colour{};
    double weight = 0;
  };
  std::vector<Group> groups(letters.size());
  for (std::size_t i = 0; i < letters.size(); ++i) {
    Group& g = groups[find_root(parent, i)];
    const Letter& l = letters[i];
    g.box = g.count == 0 ? l.box : (g.box | l.box);
    g.count += 1;
    g.tallest = std::max(g.tallest, l.box.height);
    g.heights.push_back(l.box.height);
    for (int k = 0; k < 3; ++k) g.colour[k] += l.colour[k] * static_cast<double>(l.pixels);
    g.weight += static_cast<double>(l.pixels);
  }
  auto median_height = [](Group& g) {
    std::nth_element(g.heights.begin(), g.heights.begin() + static_cast<std::ptrdiff_t>(g.heights.size() / 2),
                     g.heights.end());
    return g.heights[g.heights.size() / 2];
  };
  // Words joined into lines: on one band, of one letter size and near one colour (the letters'
  // soft edges take some colour from what lies behind them, which changes along a busy line).
  std::vector<Group> words;
  for (auto& g : groups)
    if (g.count >= 1) words.push_back(std::move(g));
  std::sort(words.begin(), words.end(), [](const Group& a, const Group& b) { return a.box.x < b.box.x; });
  std::vector<int> word_height(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) word_height[i] = median_height(words[i]);
  std::vector<std::size_t> word_parent(words.size());
  std::iota(word_parent.begin(), word_parent.end(), std::size_t{0});
  for (std::size_t i = 0; i < words.size(); ++i) {
    const cv::Rect& a = words[i].box;
    const int reach = a.x + a.width + static_cast<int>(WORD_GAP * LINK_HEIGHT_RATIO * word_height[i]) + 1;
    for (std::size_t j = i + 1; j < words.size() && words[j].box.x <= reach; ++j) {
      const cv::Rect& b = words[j].box;
      const int ha = word_height[i], hb = word_height[j], taller = std::max(ha, hb);
      if (taller > LINK_HEIGHT_RATIO * std::min(ha, hb)) continue;
      if (std::abs((2 * a.y + a.height) - (2 * b.y + b.height)) > 2 * LINK_MIDDLE * taller) continue;
      if (b.x - (a.x + a.width) > WORD_GAP * taller) continue;
      std::array<double, 3> ca{}, cb{};
      for (int k = 0; k < 3; ++k)
        ca[k] = words[i].colour[k] / words[i].weight, cb[k] = words[j].colour[k] / words[j].weight;
      if (colour_distance(ca, cb) > WORD_COLOUR) continue;
      word_parent[find_root(word_parent, j)] = find_root(word_parent, i);
    }
  }
  std::vector<Group> joined(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    Group& g = joined[find_root(word_parent, i)];
    Group& w = words[i];
    g.box = g.count == 0 ? w.box : (g.box | w.box);
    g.count += w.count;
    g.tallest = std::max(g.tallest, w.tallest);
    g.heights.insert(g.heights.end(), w.heights.begin(), w.heights.end());
    for (int k = 0; k < 3; ++k) g.colour[k] += w.colour[k];
    g.weight += w.weight;
  }

  std::vector<TextRegion> lines;
  for (auto& g : joined) {
    if (g.count < LINE_LETTERS_MIN) continue;
    // A line is one letter high: a group that climbs further is letters and noise chained.
    const int middle = median_height(g);
    if (g.box.width < 2 * middle || g.box.height > 2 * middle) continue;
    const int m = static_cast<int>(std::lround(MARGIN * g.tallest));
    TextRegion r;
    r.box = {std::max(0, g.box.x - m), std::max(0, g.box.y - m), std::min(picture.width, g.box.x + g.box.width + m),
             std::min(picture.height, g.box.y + g.box.height + m)};
    r.letter_height = g.tallest;
    for (int k = 0; k < 3; ++k)
      r.ink[k] = static_cast<std::uint8_t>(std::clamp(std::lround(g.colour[k] / g.weight), 0L, 255L));
    r.letters = g.count;
    lines.push_back(r);
  }
  // Pieces of one line that a letter between them failed to join (a digit on a patch of the
  // background that swallowed it): one band, one size, a word space or two apart.
  for (bool merged = true; merged;) {
    merged = false;
    for (std::size_t i = 0; i < lines.size() && !merged; ++i)
      for (std::size_t j = 0; j < lines.size() && !merged; ++j) {
        if (i == j) continue;
        TextRegion& a = lines[i];
        const TextRegion& b = lines[j];
        const int ha = a.box.height(), hb = b.box.height();
        const int overlap = std::min(a.box.bottom, b.box.bottom) - std::max(a.box.top, b.box.top);
        if (overlap < 0.7 * std::max(ha, hb)) continue;
        if (std::max(a.letter_height, b.letter_height) > LINK_HEIGHT_RATIO * std::min(a.letter_height, b.letter_height))
          continue;
        if (b.box.left < a.box.left || b.box.left - a.box.right > 2 * std::max(a.letter_height, b.letter_height))
          continue;
        std::array<double, 3> ca{}, cb{};
        for (int k = 0; k < 3; ++k) ca[k] = a.ink[k], cb[k] = b.ink[k];
        if (colour_distance(ca, cb) > WORD_COLOUR) continue;
        for (int k = 0; k < 3; ++k)
          a.ink[k] = static_cast<std::uint8_t>((a.ink[k] * a.letters + b.ink[k] * b.letters) /
                                               std::max(1, a.letters + b.letters));
        a.box = {a.box.left, std::min(a.box.top, b.box.top), std::max(a.box.right, b.box.right),
                 std::max(a.box.bottom, b.box.bottom)};
        a.letter_height = std::max(a.letter_height, b.letter_height);
        a.letters += b.letters;
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(j));
        merged = true;
      }
  }
  // The lines with the most letters; of two lines on nearly one place, the one with more.
  std::sort(lines.begin(), lines.end(), [](const TextRegion& a, const TextRegion& b) { return a.letters > b.letters; });
  std::vector<TextRegion> kept;
  for (const auto& r : lines) {
    const cv::Rect rb(r.box.left, r.box.top, r.box.width(), r.box.height());
    const bool covered = std::any_of(kept.begin(), kept.end(), [&](const TextRegion& k) {
      const cv::Rect kb(k.box.left, k.box.top, k.box.width(), k.box.height());
      return (rb & kb).area() >= 0.6 * std::min(rb.area(), kb.area());
    });
    if (!covered) kept.push_back(r);
    if (kept.size() == TEXT_REGIONS_MAX) break;
  }
  std::sort(kept.begin(), kept.end(), [](const TextRegion& a, const TextRegion& b) {
    return a.box.top != b.box.top ? a.box.top < b.box.top : a.box.left < b.box.left;
  });
  return kept;
}

PlainText plain_text(const Image& picture, const TextRegion& region) {
  PlainText out;
  const PixelRect& b = region.box;
  if (picture.empty() || b.left < 0 || b.top < 0 || b.right > picture.width || b.bottom > picture.height ||
      b.right <= b.left || b.bottom <= b.top)
    return out;
  const int type = picture.format == PixelFormat::Rgba ? CV_8UC4 : CV_8UC1;
  const cv::Mat whole(picture.height, picture.width, type, const_cast<std::uint8_t*>(picture.bytes.data()));
  cv::Mat rgb;
  cv::cvtColor(whole(cv::Rect(b.left, b.top, b.width(), b.height())), rgb,
               picture.format == PixelFormat::Rgba ? cv::COLOR_RGBA2RGB : cv::COLOR_GRAY2RGB);
  out.scale = std::clamp(LETTER_PX / std::max(1, region.letter_height), 1.0, ENLARGE_MAX);
  // Never more than a plain picture's worth of pixels, however large a place is asked for.
  const double area = static_cast<double>(b.width()) * b.height();
  if (area * out.scale * out.scale > PLAIN_PIXELS_MAX) out.scale = std::max(1.0, std::sqrt(PLAIN_PIXELS_MAX / area));
  if (out.scale > 1) cv::resize(rgb, rgb, cv::Size(), out.scale, out.scale, cv::INTER_CUBIC);

  // Distance from the letters' colour, 0..255, then Otsu's split of those distances: the near
  // side is ink.
  cv::Mat distance(rgb.rows, rgb.cols, CV_8UC1);
  for (int y = 0; y < rgb.rows; ++y) {
    const auto* px = rgb.ptr<std::uint8_t>(y);
    auto* d = distance.ptr<std::uint8_t>(y);
    for (int x = 0; x < rgb.cols; ++x, px += 3) {
      const double dr = px[0] - region.ink[0], dg = px[1] - region.ink[1], db = px[2] - region.ink[2];
      d[x] = static_cast<std::uint8_t>(std::min(255.0, std::sqrt((dr * dr + dg * dg + db * db) / 3.0)));
    }
  }
  cv::Mat ink;
  const double split = cv::threshold(distance, ink, 0, 255, cv::THRESH_BINARY_INV | cv::THRESH_OTSU);
  if (split > INK_DISTANCE_MAX) cv::threshold(distance, ink, INK_DISTANCE_MAX, 255, cv::THRESH_BINARY_INV);
  // Thin bridges from the letters into speckled background of a near colour are cut; strokes of
  // letters this tall are several pixels wide.
  cv::morphologyEx(ink, ink, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)));
  // What crosses the margin is background of the letters' colour, not a letter (the margin is
  // there for that); so is what stands far taller than the line's letters, and a speck.
  cv::Mat labels, stats, centroids;
  const int n = cv::connectedComponentsWithStats(ink, labels, stats, centroids, 8, CV_32S);
  const double letter = region.letter_height * out.scale;
  std::vector<std::uint8_t> keep(static_cast<std::size_t>(std::max(n, 1)), 0);
  for (int c = 1; c < n; ++c) {
    const int x = stats.at<int>(c, cv::CC_STAT_LEFT), y = stats.at<int>(c, cv::CC_STAT_TOP);
    const int w = stats.at<int>(c, cv::CC_STAT_WIDTH), h = stats.at<int>(c, cv::CC_STAT_HEIGHT);
    const int area = stats.at<int>(c, cv::CC_STAT_AREA);
    const bool edge = x == 0 || y == 0 || x + w == ink.cols || y + h == ink.rows;
    keep[static_cast<std::size_t>(c)] = !edge && h <= SHAPE_MAX * letter && area >= SPECK * letter * letter;
  }
  cv::Mat plain(ink.rows, ink.cols, CV_8UC1);
  for (int y = 0; y < ink.rows; ++y) {
    const int* l = labels.ptr<int>(y);
    auto* o = plain.ptr<std::uint8_t>(y);
    for (int x = 0; x < ink.cols; ++x) o[x] = keep[static_cast<std::size_t>(l[x])] ? 0 : 255;
  }
  cv::copyMakeBorder(plain, plain, BORDER_PX, BORDER_PX, BORDER_PX, BORDER_PX, cv::BORDER_CONSTANT, cv::Scalar(255));
  out.origin = {b.left, b.top};
  out.border = BORDER_PX;
  out.picture = Image::blank(plain.cols, plain.rows, PixelFormat::Gray);
  for (int y = 0; y < plain.rows; ++y) std::copy_n(plain.ptr<std::uint8_t>(y), plain.cols, out.picture.at(0, y));
  return out;
}

PixelRect PlainText::to_picture(const PixelRect& r) const {
  auto back = [&](int v, int origin) { return origin + static_cast<int>(std::lround((v - border) / scale)); };
  return {back(r.left, origin.first), back(r.top, origin.second), back(r.right, origin.first),
          back(r.bottom, origin.second)};
}

}  // namespace marlow::picture
