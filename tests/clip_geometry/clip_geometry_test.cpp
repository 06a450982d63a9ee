// Where a clip's picture lands on a canvas: cover, orientation, fit, and thinning focus keys.
#include "clip_geometry/clip_geometry.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace marlow::clip_geometry {
namespace {

// Checks the placement arithmetic against transforms worked out by hand, with no media involved.
// The tests go from cover_transform, which fills the canvas and slides by the focus, to
// clip_transform, which first turns the picture upright, to fit_transform, which letterboxes, and
// end with plan_transforms, which turns timed focus keys into parts. Transforms are compared here
// by their distance, with a tolerance of 1e-6, and the message prints all six numbers because the
// distance alone wouldn't show which one is off.
void expect_near(const Affine& got, const Affine& want, const std::string& why) {
  EXPECT_LT(got.distance(want), 1e-6) << why << ": got (" << got.a << ", " << got.b << ", " << got.c << ", " << got.d
                                      << ", " << got.tx << ", " << got.ty << ")";
}

TEST(ClipGeometryCover, ScaleAndSlide) {
  const double k = 1920.0 / 1080.0;
  // The scaled picture is 1920 * 1.7778 = 3413.33 wide on a canvas of 1080, so it can slide by
  // 2333.33 at most, and half of that, 1166.67, centres it.
  const double excess = 1920 * k - 1080;
  struct Row {
    const char* why;
    double w, h, W, H, fx, fy;
    Affine want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The focus point is brought to the middle of the canvas and the slide is then clamped so that
  // no gap shows. In "portrait near the top" the focus lies 341.33 down the scaled picture, less
  // than the half canvas of 540, so the slide is 0; a slide in proportion to the focus would give
  // -233.33. Without a usable size the scale is 1 and the offsets are half the difference: (1920 -
  // 1080) / 2 = 420 and (200 + 5) / 2 = 102.5.
  const std::vector<Row> rows = {
      {"landscape into portrait, centred", 1920, 1080, 1080, 1920, 0.5, 0.5, {k, 0, 0, k, -excess / 2, 0}},
      {"focus on the left edge", 1920, 1080, 1080, 1920, 0, 0.5, {k, 0, 0, k, 0, 0}},
      {"focus on the right edge", 1920, 1080, 1080, 1920, 1, 0.5, {k, 0, 0, k, -excess, 0}},
      {"focus beyond the picture is clamped", 1920, 1080, 1080, 1920, 2, 0.5, {k, 0, 0, k, -excess, 0}},
      {"a NaN focus is the centre", 1920, 1080, 1080, 1920, nan, 0.5, {k, 0, 0, k, -excess / 2, 0}},
      {"vertical focus is ignored without vertical overflow",
       1920,
       1080,
       1080,
       1920,
       0.5,
       0,
       {k, 0, 0, k, -excess / 2, 0}},
      {"the canvas size is the identity", 1280, 720, 1280, 720, 0.9, 0.1, {1, 0, 0, 1, 0, 0}},
      {"portrait into landscape, low focus", 1080, 1920, 1920, 1080, 0.5, 1, {k, 0, 0, k, 0, 1080 - 1920 * k}},
      {"portrait near the top", 1080, 1920, 1920, 1080, 0.5, 0.1, {k, 0, 0, k, 0, 0}},
      {"no width: unscaled and centred", 0, 1080, 1080, 1920, 0.5, 0.5, {1, 0, 0, 1, 540, 420}},
      {"negative height", 100, -5, 200, 200, 0.5, 0.5, {1, 0, 0, 1, 50, 102.5}},
  };
  for (const Row& row : rows)
    expect_near(cover_transform(row.w, row.h, row.W, row.H, row.fx, row.fy), row.want, row.why);
}

TEST(ClipGeometryOrientation, RotatedTracksStartAtTheOrigin) {
  const Affine quarter{0, 1, -1, 0, 0, 0};  // a quarter turn, as a phone stores an upright recording
  // This turn sends (x, y) to (-y, x), so the picture covers -1080 to 0 across and needs 1080
  // added to start at the origin.
  const auto size = oriented_size(quarter, 1920, 1080);
  EXPECT_DOUBLE_EQ(size[0], 1080);
  EXPECT_DOUBLE_EQ(size[1], 1920);
  const Affine t = clip_transform(quarter, 1920, 1080, 1080, 1920, 0.5, 0.5);
  expect_near(t, {0, 1, -1, 0, 1080, 0}, "upright into its own size");
  // Every corner of the picture lands on a corner of the canvas.
  const auto p = t.apply(1920, 1080);
  EXPECT_NEAR(p[0], 0, 1e-9);
  EXPECT_NEAR(p[1], 1920, 1e-9);
  // Into half the size, a stored translation is replaced, never added.
  const Affine moved{0, 1, -1, 0, 1080, 0};
  expect_near(clip_transform(moved, 1920, 1080, 540, 960, 0.5, 0.5), {0, 0.5, -0.5, 0, 540, 0}, "half size");
  const Affine half_turn{-1, 0, 0, -1, 0, 0};
  expect_near(clip_transform(half_turn, 640, 360, 640, 360, 0.5, 0.5), {-1, 0, 0, -1, 640, 360}, "upside down");
  // A quarter turn the other way, as the container's 16.16 display matrix writes it.
  const Affine stored = from_display_matrix({0, -65536, 0, 65536, 0, 0, 0, 0, 1 << 30});
  expect_near(stored, {0, -1, 1, 0, 0, 0}, "display matrix");
  // This turn sends (x, y) to (y, -x), so here it is the height that runs negative and needs 1920
  // added.
  expect_near(clip_transform(stored, 1920, 1080, 1080, 1920, 0.5, 0.5), {0, -1, 1, 0, 0, 1920}, "other way");
}

TEST(ClipGeometryFit, LetterboxedAndCentred) {
  expect_near(fit_transform({}, 0, 1080, 1080, 1920), {1, 0, 0, 1, 540, 420}, "no width: unscaled, centred");
  // The scale is 1080 / 1920 = 0.5625, which makes the picture 607.5 high and leaves 656.25 above
  // and below.
  expect_near(fit_transform({}, 1920, 1080, 1080, 1920), {0.5625, 0, 0, 0.5625, 0, (1920 - 1080 * 0.5625) / 2},
              "landscape in portrait");
  expect_near(fit_transform({}, 1080, 1920, 1920, 1080), {0.5625, 0, 0, 0.5625, (1920 - 1080 * 0.5625) / 2, 0},
              "portrait in landscape");
  expect_near(fit_transform({0, 1, -1, 0, 0, 0}, 1920, 1080, 1080, 1920), {0, 1, -1, 0, 1080, 0},
              "rotated to fit exactly");
}

TEST(ClipGeometryParts, FocusKeysThinnedToMovingParts) {
  const Affine none;
  const auto plan = [&](const std::vector<Focus>& keys, std::size_t most = 0, double duration = 6000) {
    return plan_transforms(keys, none, most, duration, 1920, 1080, 1080, 1920);
  };
  const auto tx_at = [](double fx) { return clip_transform({}, 1920, 1080, 1080, 1920, fx, 0.5).tx; };

  const auto bare = plan({});
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].t_ms, 0);
  EXPECT_NEAR(bare[0].transform.tx, tx_at(0.5), 1e-9);

  const auto single = plan({{5000, 0.2, 0.5}});
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].t_ms, 0);
  EXPECT_NEAR(single[0].transform.tx, tx_at(0.2), 1e-9);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Times are clamped to the clip, 10000 to 6000 and -500 to 0, and the parts come out in time
  // order. A key with a time or focus that isn't finite is dropped whole, unlike in
  // cover_transform, where a NaN focus means the centre.
  const auto clamped = plan({{10000, 0.9, 0.5}, {-500, 0.1, 0.5}, {nan, 0.5, 0.5}, {3000, inf, 0.5}, {2000, 0.5, nan}});
  ASSERT_EQ(clamped.size(), 2u);
  EXPECT_EQ(clamped[0].t_ms, 0);
  EXPECT_NEAR(clamped[0].transform.tx, tx_at(0.1), 1e-9);
  EXPECT_EQ(clamped[1].t_ms, 6000);
  EXPECT_NEAR(clamped[1].transform.tx, tx_at(0.9), 1e-9);

  // Half a pixel of movement is no movement; the first part is moved to 0.
  const double px = 0.4 / 3413.333;  // 0.4 px of slide
  // Each key is measured against the last one kept: the second is 0.4 px away and goes, the third
  // is 0.8 px from the first and stays, though only 0.4 px from the second.
  const auto still = plan({{1200, 0.5, 0.5}, {2000, 0.5 + px, 0.5}, {3000, 0.5 + 2 * px, 0.5}});
  ASSERT_EQ(still.size(), 2u) << "the third key is 0.8 px from the first";
  EXPECT_EQ(still[0].t_ms, 0);
  EXPECT_EQ(still[1].t_ms, 3000);

  std::vector<Focus> many;
  // Neighbouring keys are a full slide of 2333.33 px apart, so none is dropped for standing still
  // and only the limit can thin them.
  for (int i = 0; i < 100; ++i) many.push_back({i * 50.0, (i % 2) ? 0.1 : 0.9, 0.5});
  const auto thinned = plan(many, 48);
  ASSERT_LE(thinned.size(), 48u);
  ASSERT_GE(thinned.size(), 40u);
  EXPECT_EQ(thinned.front().t_ms, 0);
  EXPECT_EQ(thinned.back().t_ms, 99 * 50.0);
  for (std::size_t i = 1; i < thinned.size(); ++i) EXPECT_LT(thinned[i - 1].t_ms, thinned[i].t_ms);
  EXPECT_EQ(plan(many, 1).size(), 100u) << "one part wanted means no thinning";
  EXPECT_EQ(plan(many, 0, inf).back().t_ms, 99 * 50.0);
}

}  // namespace
}  // namespace marlow::clip_geometry
