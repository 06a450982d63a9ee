/*
 * Works out the affine transforms that place an oriented picture on a canvas. Clip and fit
 * placement take the same path: the box of the picture under its preferred transform, a move of
 * that box to the origin, then a scale and a shift worked out from the box's size.
 * `plan_transforms` runs the cover placement once per usable focus key, drops those that hardly
 * differ from the last one kept, and thins the rest evenly. Results depend on the arguments alone.
 */
#include "clip_geometry/clip_geometry.hpp"

#include <algorithm>
#include <cmath>

namespace marlow::clip_geometry {

// The order matters: a scale by 2 followed by a move of 10 takes x = 1 to 12, the other way round
// to 22.
Affine Affine::followed_by(const Affine& s) const {
  return {a * s.a + b * s.c, a * s.b + b * s.d,          c * s.a + d * s.c,
          c * s.b + d * s.d, tx * s.a + ty * s.c + s.tx, tx * s.b + ty * s.d + s.ty};
}

double Affine::distance(const Affine& o) const {
  return std::max({std::abs(a - o.a), std::abs(b - o.b), std::abs(c - o.c), std::abs(d - o.d), std::abs(tx - o.tx),
                   std::abs(ty - o.ty)});
}

// In 16.16 fixed point 65536 stands for 1.0. Entries 2, 5 and 8 are the perspective column, which
// an affine has no place for.
Affine from_display_matrix(const std::array<std::int32_t, 9>& m) {
  constexpr double ONE = 65536.0;
  return {m[0] / ONE, m[1] / ONE, m[3] / ONE, m[4] / ONE, m[6] / ONE, m[7] / ONE};
}

namespace {

struct Box {
  double x0, y0, x1, y1;
};

// The four corners are enough, since an affine map takes the rectangle to a parallelogram. A
// quarter turn (x, y) → (-y, x) of 1920 x 1080 gives x from -1080 to 0 and y from 0 to 1920.
Box bounds(const Affine& t, double w, double h) {
  Box b{INFINITY, INFINITY, -INFINITY, -INFINITY};
  for (const auto& [x, y] : {std::array{0.0, 0.0}, std::array{w, 0.0}, std::array{0.0, h}, std::array{w, h}}) {
    const auto p = t.apply(x, y);
    b.x0 = std::min(b.x0, p[0]);
    b.y0 = std::min(b.y0, p[1]);
    b.x1 = std::max(b.x1, p[0]);
    b.y1 = std::max(b.y1, p[1]);
  }
  return b;
}

Affine at_origin(const Affine& t, const Box& b) {
  Affine o = t;
  o.tx -= b.x0;
  o.ty -= b.y0;
  return o;
}

// One axis of the cover: centred when the picture does not overflow, else the focus on the
// centre line with no edge showing.
double slide(double size, double k, double render, double focus) {
  // What hangs over the canvas on this axis. The negated test below also sends a NaN to the
  // centred case.
  const double excess = size * k - render;
  if (!(excess > 0)) return (render - size * k) / 2;
  const double f = std::isnan(focus) ? 0.5 : std::clamp(focus, 0.0, 1.0);
  // For 1920 scaled by 1 on a canvas of 1080 the excess is 840: focus 0.5 gives -420, 0.1 would
  // give 348 and is held at 0, 0.9 would give -1188 and is held at -840.
  return std::clamp(render / 2 - size * k * f, -excess, 0.0);
}

}  // namespace

std::array<double, 2> oriented_size(const Affine& t, double w, double h) {
  const Box b = bounds(t, w, h);
  return {std::abs(b.x1 - b.x0), std::abs(b.y1 - b.y0)};
}

Affine cover_transform(double w, double h, double render_w, double render_h, double focus_x, double focus_y) {
  // The larger ratio leaves no gap: 1920 x 1080 on 1080 x 1920 takes 1.78, not 0.56.
  const double k = (w <= 0 || h <= 0) ? 1.0 : std::max(render_w / w, render_h / h);
  return {k, 0, 0, k, slide(w, k, render_w, focus_x), slide(h, k, render_h, focus_y)};
}

Affine clip_transform(const Affine& preferred, double natural_w, double natural_h, double render_w, double render_h,
                      double focus_x, double focus_y) {
  const Box b = bounds(preferred, natural_w, natural_h);
  const Affine s = cover_transform(std::abs(b.x1 - b.x0), std::abs(b.y1 - b.y0), render_w, render_h, focus_x, focus_y);
  return at_origin(preferred, b).followed_by(s);
}

Affine fit_transform(const Affine& preferred, double natural_w, double natural_h, double render_w, double render_h) {
  const Box b = bounds(preferred, natural_w, natural_h);
  const double w = std::abs(b.x1 - b.x0), h = std::abs(b.y1 - b.y0);
  // The smaller ratio keeps everything visible: 1920 x 1080 on 1080 x 1920 takes 0.5625, is 607.5
  // high and gets 656.25 above and below.
  const double s = (w <= 0 || h <= 0) ? 1.0 : std::min(render_w / w, render_h / h);
  return at_origin(preferred, b)
      .followed_by(Affine::scale(s, s))
      .followed_by(Affine::translate((render_w - w * s) / 2, (render_h - h * s) / 2));
}

std::vector<Part> plan_transforms(const std::vector<Focus>& keys, const Affine& preferred, std::size_t most,
                                  double duration_ms, double natural_w, double natural_h, double render_w,
                                  double render_h) {
  const double end = std::max(duration_ms, 0.0);
  std::vector<Focus> kept;
  for (const Focus& k : keys) {
    // A NaN time would break the ordering that the sort relies on.
    if (!std::isfinite(k.t_ms) || !std::isfinite(k.x) || !std::isfinite(k.y)) continue;
    kept.push_back({std::clamp(k.t_ms, 0.0, std::isfinite(end) ? end : k.t_ms), k.x, k.y});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Focus& p, const Focus& q) { return p.t_ms < q.t_ms; });
  const auto transform = [&](double x, double y) {
    return clip_transform(preferred, natural_w, natural_h, render_w, render_h, x, y);
  };
  if (kept.size() < 2) {
    // Without two keys there is no movement; without any, the default focus is the centre.
    const Focus f = kept.empty() ? Focus{} : kept.front();
    return {Part{transform(f.x, f.y), 0}};
  }
  std::vector<Part> parts;
  for (const Focus& k : kept) {
    const Affine t = transform(k.x, k.y);
    // Compared with the last part kept, not the last key, so slow drift adds up: at 0.3 pixels a
    // key, every second key makes a part.
    if (parts.empty() || !(t.distance(parts.back().transform) <= 0.5)) parts.push_back({t, k.t_ms});
  }
  if (parts.front().t_ms > 0) parts.front().t_ms = 0;
  if (most > 1 && parts.size() > most) {
    const std::size_t n = parts.size();
    std::vector<Part> thinned;
    for (std::size_t k = 0; k < most; ++k) {
      // Spreads the picks evenly with both ends included: 4 out of 8 parts are numbers 0, 2, 5 and
      // 7.
      const double at = std::round(static_cast<double>(n - 1) * static_cast<double>(k) / static_cast<double>(most - 1));
      const std::size_t i = std::min(n - 1, static_cast<std::size_t>(at));
      // Keys past the end are all clamped to it, so several parts can share one time; a ramp needs
      // distinct ones.
      if (!thinned.empty() && parts[i].t_ms == thinned.back().t_ms) continue;
      thinned.push_back(parts[i]);
    }
    parts = std::move(thinned);
  }
  return parts;
}

}  // namespace marlow::clip_geometry
