#include "sequence_render/sequence_layers.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

#include <fmt/format.h>

namespace marlow::sequence_render {

namespace {

using clip_geometry::Affine;

av_compose::Affine6 six(const Affine& t) { return {t.a, t.b, t.c, t.d, t.tx, t.ty}; }

bool identity(const Framing& f) {
  return std::abs(f.scale - 1) <= 0.000001 && std::abs(f.tx) <= 0.000001 && std::abs(f.ty) <= 0.000001;
}

std::int64_t frame_at(double fps, double t) { return static_cast<std::int64_t>(std::llround(fps * t)); }

// One side of a canvas: half away from zero, then down to even, at least 2.
double even_side(double x) { return std::max(2.0, 2 * std::floor(std::round(x) / 2)); }

}  // namespace

core::Result<Layout> lay_out(const Plan& plan, const std::map<std::string, SourceFacts>& sources) {
  if (plan.segments.empty()) return core::err(std::string(NOTHING_TO_RENDER));
  const auto facts_of = [&](const Segment& g) -> const SourceFacts& { return sources.at(g.path); };
  for (const Segment& g : plan.segments)
    if (!sources.count(g.path)) return core::err(fmt::format("no picture in {}", g.path));

  Layout out;
  const double first_fps = facts_of(plan.segments.front()).nominal_fps;
  const double nominal = std::isfinite(first_fps) && first_fps > 0 ? first_fps : 30.0;
  out.timescale = static_cast<int>(std::clamp(std::round(nominal * 1000), 1.0, static_cast<double>(INT_MAX)));
  const double fps = out.timescale / 1000.0;
  out.fps = fps;

  // Display sizes, one per distinct file in plan order.
  std::vector<std::pair<double, double>> shown;
  std::vector<std::string> seen;
  for (const Segment& g : plan.segments) {
    if (std::find(seen.begin(), seen.end(), g.path) != seen.end()) continue;
    seen.push_back(g.path);
    const SourceFacts& f = facts_of(g);
    const auto size = clip_geometry::oriented_size(f.preferred, f.width, f.height);
    shown.emplace_back(size[0], size[1]);
  }
  std::pair<double, double> canvas = shown.front();
  if (plan.aspect) {
    const auto sized = reframe_size(*plan.aspect, shown);
    if (!sized) return core::err(std::string("the reframe's shape is not one of 9:16, 4:5, 1:1, 16:9"));
    canvas = *sized;
  }
  const double W = even_side(canvas.first), H = even_side(canvas.second);
  if (!std::isfinite(W) || !std::isfinite(H) || W > 16384 || H > 16384) {
    return core::err(fmt::format("a canvas of {} x {} is larger than this program draws", W, H));
  }
  out.layers.width = static_cast<int>(W);
  out.layers.height = static_cast<int>(H);
  const std::int64_t last = std::max<std::int64_t>(frame_at(fps, plan.duration), 1);
  out.layers.frames = last;
  out.seconds = static_cast<double>(last) / fps;

  // Each picture's frames, and whether it fades over letterbox bars of its own.
  std::vector<bool> matte(plan.segments.size(), false);
  for (std::size_t i = 0; i < plan.segments.size(); ++i) {
    const Segment& g = plan.segments[i];
    const SourceFacts& f = facts_of(g);
    // Its frames are those of the slices that show it (below).
    out.layers.pictures.push_back(av_compose::LayerPicture{});
    if (!plan.aspect) {
      const auto size = clip_geometry::oriented_size(f.preferred, f.width, f.height);
      const double s = std::min(W / size[0], H / size[1]);
      const bool letterboxed = std::abs(size[0] * s - W) >= 1 || std::abs(size[1] * s - H) >= 1;
      bool fades = false;
      for (const Ramp& r : plan.ramps)
        fades = fades || (r.layer == g.layer && g.at < r.end && g.at + g.length > r.start);
      matte[i] = letterboxed && fades;
    }
  }

  // Slice by slice: the bottom layer first, then the top one.
  std::int64_t previous_end = 0;
  for (const Slice& slice : slices(plan)) {
    const std::int64_t g0 = std::max(frame_at(fps, slice.start_s), previous_end);
    const std::int64_t rounded_end = frame_at(fps, slice.end_s);
    const std::int64_t e =
        (std::abs(slice.end_s - plan.duration) <= 0.000001 || rounded_end > last) ? last : rounded_end;
    if (g0 >= e) continue;
    previous_end = e;
    for (std::uint8_t layer = 0; layer <= 1; ++layer) {
      for (const Shown& s : slice.shown) {
        if (s.layer != layer) continue;
        const Segment& g = plan.segments[s.picture];
        const SourceFacts& f = facts_of(g);
        av_compose::LayerSpan span;
        span.picture = s.picture;
        span.first = g0;
        span.frames = e - g0;
        span.opacity_from = s.opacity_start;
        span.opacity_to = std::abs(s.opacity_end - s.opacity_start) < 0.000001 ? s.opacity_start : s.opacity_end;
        const auto [zoom_a, zoom_b] = framing_in(g, slice.start_s, slice.end_s);
        if (!plan.aspect) {
          const Affine fit = clip_geometry::fit_transform(f.preferred, f.width, f.height, W, H);
          const auto size = clip_geometry::oriented_size(f.preferred, f.width, f.height);
          const double k0 = std::min(W / size[0], H / size[1]);
          const double fw = size[0] * k0, fh = size[1] * k0, left = (W - fw) / 2, top = (H - fh) / 2;
          const bool still = identity(zoom_a) && identity(zoom_b);
          if (matte[s.picture]) {
            // The fitted picture on its own black canvas, zoomed as one.
            const auto frame = [&](const Framing& z) { return Affine{z.scale, 0, 0, z.scale, z.tx * W, z.ty * H}; };
            const Affine ma = still ? Affine{} : frame(zoom_a), mb = still ? Affine{} : frame(zoom_b);
            span.matte = true;
            span.matte_from = six(ma);
            span.matte_to = six(mb);
            span.from = six(fit.followed_by(ma));
            span.to = six(fit.followed_by(mb));
          } else {
            const auto zoomed = [&](const Framing& z) {
              return Affine{z.scale * fit.a,
                            z.scale * fit.b,
                            z.scale * fit.c,
                            z.scale * fit.d,
                            z.scale * fit.tx + (1 - z.scale) * left + z.tx * fw,
                            z.scale * fit.ty + (1 - z.scale) * top + z.ty * fh};
            };
            span.from = six(still ? fit : zoomed(zoom_a));
            span.to = six(still ? fit : zoomed(zoom_b));
          }
        } else {
          const auto at = [&](const Framing& z, bool start, double t) {
            const Point p = focus_at(plan, g, start, t);
            return clip_geometry::clip_transform(f.preferred, f.width, f.height, W, H, p.x, p.y)
                .followed_by(Affine::scale(z.scale, z.scale))
                .followed_by(Affine::translate(z.tx * W, z.ty * H));
          };
          span.from = six(at(zoom_a, true, slice.start_s));
          span.to = six(at(zoom_b, false, slice.end_s));
        }
        out.layers.spans.push_back(span);
      }
    }
  }
  if (out.layers.spans.empty()) return core::err(std::string(NOTHING_TO_RENDER));
  // A picture shows over the frames of its slices: their edges were rounded once, on the
  // timeline, so back-to-back pictures meet without a frame between them however the sums of
  // their seconds fall. It follows the programme clock: output frame k shows the source at
  // src_in + (time of that frame − at) × speed, the speed being the source span over the slot
  // (1 at normal speed); before the source's first instant there is nothing to show (black).
  for (std::size_t i = 0; i < plan.segments.size(); ++i) {
    const Segment& g = plan.segments[i];
    av_compose::LayerPicture& pic = out.layers.pictures[i];
    pic.source = g.path;
    std::int64_t first = INT64_MAX, end = INT64_MIN;
    for (const av_compose::LayerSpan& span : out.layers.spans) {
      if (span.picture != i) continue;
      first = std::min(first, span.first);
      end = std::max(end, span.first + span.frames);
    }
    const double speed = (g.src_out - g.src_in) / g.length;
    if (g.src_in < 0) {
      const double starts = std::ceil(fps * (g.at - g.src_in / speed) - 0.000001);
      if (starts > static_cast<double>(first))
        first = static_cast<std::int64_t>(std::min(starts, static_cast<double>(INT64_MAX / 2)));
    }
    if (end <= first) {
      pic.first = 0;
      pic.frames = 0;
      continue;
    }
    pic.first = first;
    pic.frames = end - first;
    pic.source_start_s = g.src_in + (static_cast<double>(first) / fps - g.at) * speed;
    pic.step_s = speed / fps;
  }
  return out;
}

}  // namespace marlow::sequence_render
