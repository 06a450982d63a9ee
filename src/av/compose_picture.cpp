#include "av/compose_picture.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace marlow::av_compose {

void paint_black(AVFrame* f) {
  const int h = f->height;
  for (int y = 0; y < h; ++y) std::memset(f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0], 16, f->width);
  for (int p = 1; p < 3; ++p) {
    for (int y = 0; y < (h + 1) / 2; ++y)
      std::memset(f->data[p] + static_cast<std::ptrdiff_t>(y) * f->linesize[p], 128, (f->width + 1) / 2);
  }
}

Affine6 lerp(const Affine6& a, const Affine6& b, double f) {
  Affine6 out{};
  for (std::size_t i = 0; i < 6; ++i) out[i] = a[i] + (b[i] - a[i]) * f;
  return out;
}

std::optional<Affine6> inverse(const Affine6& m) {
  const double det = m[0] * m[3] - m[1] * m[2];
  if (!std::isfinite(det) || std::abs(det) < 1e-12) return std::nullopt;
  const double a = m[3] / det, b = -m[1] / det, c = -m[2] / det, d = m[0] / det;
  return Affine6{a, b, c, d, -(a * m[4] + c * m[5]), -(b * m[4] + d * m[5])};
}

Area covered(const Affine6& m, double w, double h, int cw, int ch) {
  double lx = INFINITY, ly = INFINITY, hx = -INFINITY, hy = -INFINITY;
  for (const auto& [x, y] : {std::pair{0.0, 0.0}, std::pair{w, 0.0}, std::pair{0.0, h}, std::pair{w, h}}) {
    const double px = m[0] * x + m[2] * y + m[4], py = m[1] * x + m[3] * y + m[5];
    lx = std::min(lx, px), ly = std::min(ly, py), hx = std::max(hx, px), hy = std::max(hy, py);
  }
  if (!(lx < hx) || !(ly < hy)) return {};
  const auto clip = [](double v, int hi) { return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(hi))); };
  return {clip(std::floor(lx), cw), clip(std::floor(ly), ch), clip(std::ceil(hx), cw), clip(std::ceil(hy), ch)};
}

void draw(Canvas& canvas, const Sampler* picture, const Affine6& m, bool matte, const Affine6& matte_m, double alpha) {
  alpha = std::clamp(std::isnan(alpha) ? 0.0 : alpha, 0.0, 1.0);
  if (alpha <= 0) return;
  const auto inv = picture != nullptr ? inverse(m) : std::nullopt;
  const auto matte_inv = matte ? inverse(matte_m) : std::nullopt;
  Area area;
  if (inv) area = covered(m, picture->width, picture->height, canvas.w, canvas.h);
  if (matte_inv) {
    const Area a = covered(matte_m, canvas.w, canvas.h, canvas.w, canvas.h);
    if (!inv) area = a;
    else area = {std::min(area.x0, a.x0), std::min(area.y0, a.y0), std::max(area.x1, a.x1), std::max(area.y1, a.y1)};
  }
  const auto a = static_cast<float>(alpha);
  const float keep = 1.0f - a;
  for (int y = area.y0; y < area.y1; ++y) {
    for (int x = area.x0; x < area.x1; ++x) {
      const double cx = x + 0.5, cy = y + 0.5;
      float colour[3];
      bool inside = false;
      if (inv) {
        const auto& n = *inv;
        const double u = n[0] * cx + n[2] * cy + n[4], v = n[1] * cx + n[3] * cy + n[5];
        if (u >= 0 && v >= 0 && u < picture->width && v < picture->height) {
          inside = true;
          // Bilinear between the four nearest source pixels.
          const double su = std::clamp(u - 0.5, 0.0, picture->width - 1.0), sv = std::clamp(v - 0.5, 0.0, picture->height - 1.0);
          const int u0 = static_cast<int>(su), v0 = static_cast<int>(sv);
          const int u1 = std::min(u0 + 1, picture->width - 1), v1 = std::min(v0 + 1, picture->height - 1);
          const auto fu = static_cast<float>(su - u0), fv = static_cast<float>(sv - v0);
          for (int p = 0; p < 3; ++p) {
            const std::uint8_t* s = picture->plane(p);
            const auto at = [&](int i, int j) { return static_cast<float>(s[static_cast<std::size_t>(j) * picture->width + i]); };
            const float top = at(u0, v0) + (at(u1, v0) - at(u0, v0)) * fu;
            const float bottom = at(u0, v1) + (at(u1, v1) - at(u0, v1)) * fu;
            colour[p] = top + (bottom - top) * fv;
          }
        }
      }
      if (!inside && matte_inv) {
        const auto& n = *matte_inv;
        const double u = n[0] * cx + n[2] * cy + n[4], v = n[1] * cx + n[3] * cy + n[5];
        if (u >= 0 && v >= 0 && u < canvas.w && v < canvas.h) {
          inside = true;
          colour[0] = 16, colour[1] = 128, colour[2] = 128;
        }
      }
      if (!inside) continue;
      const std::size_t i = static_cast<std::size_t>(y) * canvas.w + x;
      for (int p = 0; p < 3; ++p) canvas.plane[p][i] = canvas.plane[p][i] * keep + colour[p] * a;
    }
  }
}

}  // namespace marlow::av_compose
