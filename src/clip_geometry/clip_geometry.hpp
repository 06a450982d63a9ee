// Where a clip's picture lands on a canvas of another size: the track's own orientation applied,
// scaled to cover the canvas (the overflow cropped) and slid so that a focus point sits as near
// the canvas centre as the picture's edges allow; and a clip's focus keys over time thinned to a
// short list of transforms a render can ramp between.
//
// Pure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace marlow::clip_geometry {

// (x, y) → (a·x + c·y + tx, b·x + d·y + ty).
struct Affine {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

  static Affine scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
  static Affine translate(double x, double y) { return {1, 0, 0, 1, x, y}; }
  // This transform first, then `then`.
  Affine followed_by(const Affine& then) const;
  std::array<double, 2> apply(double x, double y) const { return {a * x + c * y + tx, b * x + d * y + ty}; }
  // The largest difference between any of the six values.
  double distance(const Affine& other) const;
  bool operator==(const Affine&) const = default;
};

// A track's display matrix as the container stores it (nine 32-bit values, 16.16 fixed point for
// the first two columns; the layout FFmpeg gives as the display matrix side data), as our affine.
Affine from_display_matrix(const std::array<std::int32_t, 9>& matrix);

// The size of the rectangle (0, 0, w, h) under `t`: the oriented picture's width and height.
std::array<double, 2> oriented_size(const Affine& t, double w, double h);

// Scale the picture w × h to cover W × H and slide it so the focus (fractions of the picture,
// clamped to 0..1) is as central as the edges allow. A picture of no size is left unscaled.
Affine cover_transform(double w, double h, double render_w, double render_h, double focus_x, double focus_y);

// The track's preferred transform moved so the oriented picture starts at the origin, then the
// cover transform of its oriented size.
Affine clip_transform(const Affine& preferred, double natural_w, double natural_h, double render_w, double render_h,
                      double focus_x, double focus_y);

// The fit transform: oriented, scaled to fit inside the canvas and centred (letterboxed).
Affine fit_transform(const Affine& preferred, double natural_w, double natural_h, double render_w, double render_h);

struct Focus {
  double t_ms = 0;  // on the clip's own timeline
  double x = 0.5;
  double y = 0.5;
};

struct Part {
  Affine transform;
  double t_ms = 0;
};

// The focus keys as transform parts: never empty, in time order, the first at 0; a new part only
// where the picture would move by more than half a pixel; at most `most` parts when it is above 1.
std::vector<Part> plan_transforms(const std::vector<Focus>& keys, const Affine& preferred, std::size_t most,
                                  double duration_ms, double natural_w, double natural_h, double render_w,
                                  double render_h);

}  // namespace marlow::clip_geometry
