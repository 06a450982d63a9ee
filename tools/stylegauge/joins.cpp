/*
 * Reduces decoded frames to small luma grids and works out how neighbouring shots meet.
 * dense_frame() makes one entry, with its mean and sharpness filled in by dframe(), and
 * analyze_joins() needs the whole list at once. It looks for hard cuts first, then for runs of
 * raised differences, then for slow punch-ins; the second search skips the hard steps and the
 * third skips the claimed frames, so their order matters. zoom_fit() serves all three, telling an
 * enlargement of the same picture from a change of shot.
 */
#include "stylegauge/joins.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "picture/video_source.hpp"
#include "stylegauge/captions.hpp"

namespace marlow::stylegauge {
namespace {

constexpr double SCALES[] = {1.08, 1.15, 1.25, 1.35, 1.5};
constexpr const char* KINDS[] = {"cut", "flash", "dip", "dissolve", "whip", "zoom"};
constexpr std::size_t TIMES_MAX = 400;

// Takes a copy because it sorts; v must not be empty. An even count yields the upper middle, so 1,
// 2, 3, 4 gives 3.
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Pass {
  const std::vector<DFrame>& dense;
  std::vector<double>& punch;

  // Whether the two grids differ by a punch-in or -out; records the scale of a punch-in.
  bool is_punch(const Grid& x, const Grid& y) {
    // Tries the enlargement in both directions. If x enlarged fits y at least as well, the scale
    // is recorded; a better fit the other way is a punch-out, which is reported but leaves no
    // scale.
    const ZoomFit f1 = zoom_fit(x, y);
    const double r2 = zoom_fit(y, x).ratio;
    const bool punch_like = std::min(f1.ratio, r2) < 0.6;
    if (punch_like && f1.ratio <= r2) punch.push_back(f1.scale);
    return punch_like;
  }
};

}  // namespace

DFrame dframe(Grid l, double t) {
  DFrame f;
  double sum = 0, sharp = 0;
  for (double v : l) sum += v;
  for (int y = 0; y < G; ++y)
    for (int x = 1; x < G; ++x) sharp += std::abs(l[y * G + x] - l[y * G + x - 1]);
  for (int y = 1; y < G; ++y)
    for (int x = 0; x < G; ++x) sharp += std::abs(l[y * G + x] - l[(y - 1) * G + x]);
  f.mean = sum / (G * G);
  f.sharp = sharp / (2.0 * G * (G - 1));
  f.t = std::isfinite(t) ? t : 0;
  f.l = std::move(l);
  return f;
}

double gap(const Grid& x, const Grid& y) {
  double s = 0;
  for (std::size_t i = 0; i < x.size(); ++i) s += std::abs(x[i] - y[i]);
  return x.empty() ? 0 : s / x.size();
}

Grid scaled(const Grid& l, double s) {
  Grid out(G * G);
  const double c = (G - 1) / 2.0;
  // Each output cell looks back toward the centre at 31.5: at scale 1.5, cell 0 reads 31.5 - 21 =
  // 10.5, rounded to 11, so the middle fills the grid.
  auto at = [&](int i) { return std::clamp(static_cast<int>(std::round(c + (i - c) / s)), 0, G - 1); };
  for (int i = 0; i < G; ++i)
    for (int j = 0; j < G; ++j) out[i * G + j] = l[at(i) * G + at(j)];
  return out;
}

ZoomFit zoom_fit(const Grid& x, const Grid& y) {
  const double g = std::max(gap(x, y), 0.000001);
  ZoomFit best;
  for (double s : SCALES) {
    // The share of the difference left after enlarging: a gap of 20 that falls to 8 is 0.4. If no
    // scale helps, best stays at ratio 1 and scale 1.
    const double e = gap(scaled(x, s), y) / g;
    if (e < best.ratio) best = {e, s};
  }
  return best;
}

JoinResult analyze_joins(const std::vector<DFrame>& dense) {
  JoinResult r;
  const std::size_t n = dense.size();
  if (n >= 2) {
    r.scanned_s = std::max(dense[n - 1].t - dense[0].t, 0.04);
    r.fps = (n - 1) / r.scanned_s;
  }
  std::map<std::string, int> kinds;
  for (const char* k : KINDS) kinds[k] = 0;
  std::vector<double> join_times;
  Pass pass{dense, r.punch_scales};

  if (n >= 3) {
    std::vector<double> diffs(n - 1);
    // diffs[k - 1] is the step into frame k; the indexes below depend on that offset.
    for (std::size_t k = 1; k < n; ++k) diffs[k - 1] = gap(dense[k - 1].l, dense[k].l);
    const double quiet = std::max(2 * median_of(diffs), 2.5);
    std::set<std::size_t> hard, claimed;

    for (std::size_t j = 1; j < n; ++j) {
      const double w = diffs[j - 1];
      if (w < 12) continue;
      std::vector<double> near;
      const std::size_t lo = j > 15 ? j - 15 : 1, hi = std::min(j + 16, n);
      // Up to 15 steps each side, without j and its direct neighbours, which the 2.5 test below
      // judges on their own.
      for (std::size_t k = std::max<std::size_t>(lo, 1); k < hi; ++k)
        if ((k > j ? k - j : j - k) >= 2) near.push_back(diffs[k - 1]);
      if (near.empty() || median_of(near) <= 1) {
        if (w < 3) continue;
      } else if (w < 3 * median_of(near)) {
        continue;
      }
      const double before = j >= 2 ? diffs[j - 2] : 0, after = j + 1 < n ? diffs[j] : 0;
      if (2.5 * std::max(before, after) > w) continue;
      hard.insert(j);
      // Claimed even when it turns out to be a punch, so the slow punch-in search does not count
      // it again.
      claimed.insert(j - 1);
      claimed.insert(j);
      if (!pass.is_punch(dense[j - 1].l, dense[j].l)) r.events.emplace_back(dense[j].t, "cut");
    }

    std::size_t u = 1;
    while (u < n) {
      if (diffs[u - 1] <= quiet || hard.count(u)) {
        ++u;
        continue;
      }
      std::size_t c = u;
      for (;;) {
        std::size_t found = 0;
        for (std::size_t i = c + 1; i < std::min(c + 10, n); ++i)
          if (diffs[i - 1] > quiet && !hard.count(i)) {
            found = i;
            break;
          }
        if (!found) break;
        // A lone quiet step inside a run is bridged. A longer pause, with the next raised step at
        // most 9 ahead, is bridged only if the frames in it are nearly white or black, as in a
        // held flash or dip.
        if (found - c < 3) {
          c = found;
          continue;
        }
        bool extreme = true;
        for (std::size_t k = c + 1; k < found; ++k)
          if (!(dense[k].mean > 200 || dense[k].mean < 20)) extreme = false;
        if (!extreme) break;
        c = found;
      }
      // With u = 10 and c = 14 there are 5 steps: a is frame 9, b is frame 14, and the m = 4
      // frames between are 10 to 13.
      const std::size_t steps = c - u + 1;
      const std::size_t start = u;
      u = c + 1;
      if (steps < 3 || steps > 1.2 * r.fps) continue;
      const DFrame& a = dense[start - 1];
      const DFrame& b = dense[c];
      const double g = gap(a.l, b.l);
      if (g < 30) continue;
      if (pass.is_punch(a.l, b.l)) continue;
      for (std::size_t k = start - 1; k <= c; ++k) claimed.insert(k);
      const std::size_t m = c - start;

      std::vector<double> weights(m), offs(m);
      for (std::size_t k = 0; k < m; ++k) {
        const Grid& f = dense[start + k].l;
        double num = 0, den = 0;
        for (std::size_t i = 0; i < f.size(); ++i) {
          num += (a.l[i] - b.l[i]) * (f[i] - b.l[i]);
          den += (a.l[i] - b.l[i]) * (a.l[i] - b.l[i]);
        }
        // Least-squares share of a in the frame: cells of 200 in a, 100 in b and 150 here give
        // 5000 / 10000 = 0.5. offs then holds what such a blend leaves unexplained, relative to g.
        const double wa = den > 0 ? std::clamp(num / den, 0.0, 1.0) : 0.0;
        double off = 0;
        for (std::size_t i = 0; i < f.size(); ++i) off += std::abs(f[i] - (wa * a.l[i] + (1 - wa) * b.l[i]));
        weights[k] = wa;
        offs[k] = off / (G * G) / std::max(g, 0.000001);
      }
      std::string kind = "cut";
      bool zoom = false;
      for (std::size_t k = 0; k < (m + 1) / 2; ++k)
        if (zoom_fit(a.l, dense[start + k].l).ratio < 0.7) zoom = true;
      double hi = -1, lo = 1e9;
      for (std::size_t k = 0; k < m; ++k) {
        hi = std::max(hi, dense[start + k].mean);
        lo = std::min(lo, dense[start + k].mean);
      }
      bool whip = false;
      // A smeared frame has less than half the sharpness expected from its mix of a and b, such as
      // under 4 where 8 is expected.
      for (std::size_t k = 0; k < m; ++k)
        if (dense[start + k].sharp < 0.5 * (a.sharp * weights[k] + b.sharp * (1 - weights[k]))) whip = true;
      std::size_t blends = 0;
      for (std::size_t k = 0; k < m; ++k)
        if (offs[k] < 0.3 && weights[k] > 0.05 && weights[k] < 0.95) ++blends;
      // The first match wins, so the order is part of the result. With end means of 90 and 110, a
      // flash needs a middle frame over 150 and a dip one under 40.5; with no match the kind stays
      // "cut".
      if (zoom) kind = "zoom";
      else if (hi > std::max(a.mean, b.mean) + 40 && hi > 150) kind = "flash";
      else if (lo < 0.45 * std::min(a.mean, b.mean) && lo < 45) kind = "dip";
      else if (whip) kind = "whip";
      else if (blends >= 0.6 * m) kind = "dissolve";
      r.events.emplace_back((a.t + b.t) / 2, kind);
    }

    std::stable_sort(r.events.begin(), r.events.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (const auto& [t, kind] : r.events) {
      kinds[kind] += 1;
      join_times.push_back(round_to(t, 2));
    }

    const std::size_t M = std::max<long>(std::lround(0.25 * r.fps), 1);
    long last = -1000;
    for (std::size_t N = M; N < n; N += M) {
      bool taken = false;
      for (std::size_t k = N - M; k <= N; ++k)
        if (claimed.count(k)) taken = true;
      if (taken) continue;
      // More than a second's worth of frames must pass between hits, so one long push is not
      // counted at each stride: at 30 fps the stride is 8, and after a hit at 8 the next can come
      // at 40.
      if (!(static_cast<double>(static_cast<long>(N) - last) > std::floor(r.fps))) continue;
      const double g = gap(dense[N - M].l, dense[N].l);
      if (!(g > 4 && g < 30)) continue;
      const ZoomFit f = zoom_fit(dense[N - M].l, dense[N].l);
      if (f.ratio < 0.6) {
        r.punch_scales.push_back(f.scale);
        last = static_cast<long>(N);
      }
    }
  }

  if (n > 2) {
    int total = 0;
    for (const auto& [k, v] : kinds) total += v;
    core::Json at = core::Json::array();
    // Only the list of times is capped; the "joins" total still counts them all.
    for (std::size_t i = 0; i < join_times.size() && i < TIMES_MAX; ++i) at.push_back(join_times[i]);
    r.transitions = {{"joins", total}, {"at", at}, {"scanned_s", round_to(r.scanned_s, 2)}};
    for (const char* k : KINDS) r.transitions[k] = kinds[k];
    double scale = 1;
    if (!r.punch_scales.empty()) scale = round_to(median_of(r.punch_scales), 2);
    const double count = static_cast<double>(r.punch_scales.size());
    // Spans under 6 seconds count as 6, so one punch in 2 seconds is 10 a minute, not 30.
    r.zooms = {{"count", r.punch_scales.size()},
               {"per_min", round_to(count / std::max(r.scanned_s / 60.0, 0.1), 1)},
               {"scale", scale}};
  }
  return r;
}

std::optional<DFrame> dense_frame(const picture::SequentialReader& reader) {
  if (reader.source_width() < G || reader.source_height() < G) return std::nullopt;
  const picture::Image small = reader.picture(picture::Fit::exact(G, G));
  if (small.empty()) return std::nullopt;
  Grid l(G * G);
  for (int i = 0; i < G * G; ++i) {
    const auto* p = small.bytes.data() + i * 4;
    l[i] = 0.114 * p[2] + 0.587 * p[1] + 0.299 * p[0];
  }
  return dframe(std::move(l), reader.time());
}

std::vector<DFrame> dense_frames(const std::string& path) {
  std::vector<DFrame> out;
  auto reader = picture::SequentialReader::open(path);
  if (!reader) return out;
  while (out.size() < DENSE_MAX && reader->next())
    if (auto f = dense_frame(*reader)) out.push_back(std::move(*f));
  return out;
}

}  // namespace marlow::stylegauge
