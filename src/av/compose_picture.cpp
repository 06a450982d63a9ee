#include "av/compose_picture.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace marlow::av_compose {

namespace {

// A chroma plane's width and height in a planar YUV format (4:2:0 when the format is unknown).
std::pair<int, int> chroma_size(const AVFrame* f) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
  const int sw = desc != nullptr ? desc->log2_chroma_w : 1, sh = desc != nullptr ? desc->log2_chroma_h : 1;
  return {AV_CEIL_RSHIFT(f->width, sw), AV_CEIL_RSHIFT(f->height, sh)};
}

// How opaque a picture is drawn: 0 to 1, nothing for NaN.
float opacity(const Drawn& d) { return static_cast<float>(std::clamp(std::isnan(d.alpha) ? 0.0 : d.alpha, 0.0, 1.0)); }

}  // namespace

void paint_black(AVFrame* f) {
  const int h = f->height;
  for (int y = 0; y < h; ++y) std::memset(f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0], 16, f->width);
  const auto [cw, chh] = chroma_size(f);
  for (int p = 1; p < 3; ++p) {
    for (int y = 0; y < chh; ++y) std::memset(f->data[p] + static_cast<std::ptrdiff_t>(y) * f->linesize[p], 128, cw);
  }
}

core::Status Shot::planes_444(SwsPtr& sws) const {
  std::call_once(once_, [&] {
    const AVFrame* f = frame_.get();
    // Already 4:4:4: read from the decoder's own planes, no copy.
    if (f->format == AV_PIX_FMT_YUV444P) {
      for (int p = 0; p < 3; ++p) {
        at_[p] = f->data[p];
        line_[p] = f->linesize[p];
      }
      return;
    }
    sws.reset(sws_getCachedContext(sws.release(), f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width,
                                   f->height, AV_PIX_FMT_YUV444P, SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!sws) {
      error_ = "no picture converter for this source";
      return;
    }
    std::uint8_t* dst[4]{};
    int lines[4]{f->width, f->width, f->width, 0};
    // Every byte is written by the conversion: nothing to clear first.
    const std::size_t n = static_cast<std::size_t>(f->width) * static_cast<std::size_t>(f->height);
    own_.reset(new std::uint8_t[3 * n]);
    for (int p = 0; p < 3; ++p) {
      dst[p] = own_.get() + p * n;
      at_[p] = dst[p];
      line_[p] = f->width;
    }
    sws_scale(sws.get(), f->data, f->linesize, 0, f->height, dst, lines);
  });
  if (!error_.empty()) return core::err(error_);
  return {};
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

void draw(Canvas& canvas, const Shot* picture, const Affine6& m, bool matte, const Affine6& matte_m, double alpha) {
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
          const double su = std::clamp(u - 0.5, 0.0, picture->width - 1.0),
                       sv = std::clamp(v - 0.5, 0.0, picture->height - 1.0);
          const int u0 = static_cast<int>(su), v0 = static_cast<int>(sv);
          const int u1 = std::min(u0 + 1, picture->width - 1), v1 = std::min(v0 + 1, picture->height - 1);
          const auto fu = static_cast<float>(su - u0), fv = static_cast<float>(sv - v0);
          for (int p = 0; p < 3; ++p) {
            const std::uint8_t* s = picture->plane(p);
            const std::ptrdiff_t line = picture->stride(p);
            const auto at = [&](int i, int j) {
              return static_cast<float>(s[static_cast<std::ptrdiff_t>(j) * line + i]);
            };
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

// Built twice, the wider vectors chosen at load time where the processor has them: the rows'
// blends are most of this pass's time.
__attribute__((target_clones("avx2", "default"))) void scale_plane(const std::uint8_t* src, int src_line, int sw,
                                                                   int sh, std::uint8_t* dst, int dst_line, int dw,
                                                                   int dh, double sx, double tx, double sy, double ty,
                                                                   std::uint8_t outside, ScaleRows& rows) {
  constexpr int ONE = 256;  // a tap's weight in fixed point
  // Where a canvas sample's centre falls in the source: its lower neighbour, the next one (the
  // same at the source's edge) and the next one's share; no neighbour (-1) for a centre outside.
  const auto place = [](double c, double scale, double shift, int size, int& at, int& next, std::uint16_t& w) {
    const double u = (c + 0.5 - shift) / scale;
    if (!(u >= 0 && u < size)) {
      at = next = -1;
      w = 0;
      return;
    }
    const double s = std::clamp(u - 0.5, 0.0, size - 1.0);
    at = static_cast<int>(s);
    next = std::min(at + 1, size - 1);
    w = static_cast<std::uint16_t>(std::lround((s - at) * ONE));
  };
  rows.tap.resize(static_cast<std::size_t>(dw));
  rows.next.resize(static_cast<std::size_t>(dw));
  rows.weight.resize(static_cast<std::size_t>(dw));
  // The columns whose centres fall inside the source are one run (the scale is positive).
  int inside_from = dw, inside_to = 0;
  for (int x = 0; x < dw; ++x) {
    place(x, sx, tx, sw, rows.tap[x], rows.next[x], rows.weight[x]);
    if (rows.tap[x] >= 0) inside_from = std::min(inside_from, x), inside_to = x + 1;
  }
  // Per inside column, its tap and share in one word (a tap below 2^22, a share up to 2^8).
  rows.packed.resize(static_cast<std::size_t>(dw));
  for (int x = inside_from; x < inside_to; ++x)
    rows.packed[x] = static_cast<std::uint32_t>(rows.tap[x]) << 9 | rows.weight[x];
  const int first = inside_from < inside_to ? rows.tap[inside_from] : 0;
  const int last = inside_from < inside_to ? rows.tap[inside_to - 1] : -1;
  rows.source.resize(static_cast<std::size_t>(sw));
  // Each source row is scaled across once (a row is read by the canvas rows on either side of
  // it), into one of two held rows in 8.8 fixed point; canvas rows blend the two.
  for (auto& r : rows.across) r.assign(static_cast<std::size_t>(dw), static_cast<std::uint16_t>(outside * ONE));
  int held[2] = {-1, -1};
  const std::uint32_t* packed = rows.packed.data();
  std::uint32_t* source = rows.source.data();
  const auto across = [&](int v) -> const std::uint16_t* {
    for (int i = 0; i < 2; ++i)
      if (held[i] == v) return rows.across[i].data();
    // The held row not needed by the canvas row being made (it asks for v and v + 1 in order).
    const int i = held[0] == v - 1 ? 1 : 0;
    held[i] = v;
    const std::uint8_t* from = src + static_cast<std::ptrdiff_t>(v) * src_line;
    // Each source sample and the step to the next one (none at the row's end), in one word.
    const int end = std::min(last, sw - 2);
    for (int u = first; u <= end; ++u)
      source[u] = static_cast<std::uint32_t>(from[u]) << 16 | static_cast<std::uint16_t>(from[u + 1] - from[u]);
    if (last == sw - 1) source[last] = static_cast<std::uint32_t>(from[last]) << 16;
    std::uint16_t* to = rows.across[i].data();
    for (int x = inside_from; x < inside_to; ++x) {
      const std::uint32_t t = packed[x];
      const std::uint32_t s = source[t >> 9];
      to[x] = static_cast<std::uint16_t>(static_cast<int>(s >> 16) * ONE +
                                         static_cast<std::int16_t>(s & 0xffff) * static_cast<int>(t & 511));
    }
    return to;
  };
  for (int y = 0; y < dh; ++y) {
    std::uint8_t* to = dst + static_cast<std::ptrdiff_t>(y) * dst_line;
    int v0 = -1, v1 = -1;
    std::uint16_t wy = 0;
    place(y, sy, ty, sh, v0, v1, wy);
    if (v0 < 0) {
      std::memset(to, outside, static_cast<std::size_t>(dw));
      continue;
    }
    const std::uint16_t* r0 = across(v0);
    const std::uint16_t* r1 = across(v1);
    const std::uint32_t top = ONE - wy, bottom = wy;
    for (int x = 0; x < dw; ++x)
      to[x] = static_cast<std::uint8_t>((r0[x] * top + r1[x] * bottom + ONE * ONE / 2) >> 16);
  }
}

bool Composer::unmoved(const Drawn& d) const {
  if (!d.shot) return false;
  const AVFrame* f = d.shot->frame();
  if (f->width != w_ || f->height != h_) return false;
  // Unmoved: each canvas pixel samples its own source pixel (a shift or scale far below a
  // thousandth of a pixel across the canvas changes no sample).
  constexpr double EPS = 1e-7;
  const Affine6& m = d.m;
  return std::abs(m[0] - 1) < EPS && std::abs(m[3] - 1) < EPS && std::abs(m[1]) < EPS && std::abs(m[2]) < EPS &&
         std::abs(m[4]) < 1e-4 && std::abs(m[5]) < 1e-4;
}

// Each plane blended in the format of `out` (the pictures' own 4:2:0, or 4:4:4 with every other
// picture read as 4:4:4): a picture over the frame at its opacity, rounded to the nearest level.
// A picture that covers the canvas hides its matte, so the matte is not drawn.
core::Status Composer::blend_planar(const FrameWork& work, std::size_t bottom, AVFrame* out, bool as_444) {
  const auto [cw, chh] = chroma_size(out);
  bool painted = false;
  for (std::size_t i = bottom; i < work.drawn.size(); ++i) {
    const Drawn& d = work.drawn[i];
    const float a = opacity(d);
    if (a <= 0) continue;
    const AVFrame* src = d.shot->frame();
    std::array<const std::uint8_t*, 3> planes{src->data[0], src->data[1], src->data[2]};
    std::array<int, 3> lines{src->linesize[0], src->linesize[1], src->linesize[2]};
    if (as_444) {
      if (auto s = d.shot->planes_444(to444_); !s) return s;
      for (int p = 0; p < 3; ++p) {
        planes[p] = d.shot->plane(p);
        lines[p] = d.shot->stride(p);
      }
    }
    if (!painted && a < 1) paint_black(out);
    painted = true;
    const float keep = 1.0f - a;
    for (int p = 0; p < 3; ++p) {
      const int pw = p == 0 ? w_ : cw;
      const int ph = p == 0 ? h_ : chh;
      for (int y = 0; y < ph; ++y) {
        const std::uint8_t* from = planes[p] + static_cast<std::ptrdiff_t>(y) * lines[p];
        std::uint8_t* to = out->data[p] + static_cast<std::ptrdiff_t>(y) * out->linesize[p];
        if (a >= 1) {
          std::memcpy(to, from, static_cast<std::size_t>(pw));
          continue;
        }
        for (int x = 0; x < pw; ++x) {
          to[x] = static_cast<std::uint8_t>(static_cast<float>(to[x]) * keep + static_cast<float>(from[x]) * a + 0.5f);
        }
      }
    }
  }
  if (!painted) paint_black(out);
  return {};
}

core::Status Composer::full_444() {
  if (full_) return {};
  FramePtr f(av_frame_alloc());
  if (!f) return core::err(std::string("out of memory"));
  f->format = AV_PIX_FMT_YUV444P;
  f->width = w_;
  f->height = h_;
  const int rc = av_frame_get_buffer(f.get(), 0);
  if (rc < 0) return core::err(av_text(rc));
  full_ = std::move(f);
  return {};
}

core::Status Composer::to_420(const std::uint8_t* const planes[3], const int lines[3], AVFrame* out) {
  to420_.reset(sws_getCachedContext(to420_.release(), w_, h_, AV_PIX_FMT_YUV444P, w_, h_, AV_PIX_FMT_YUV420P,
                                    SWS_BICUBIC, nullptr, nullptr, nullptr));
  if (!to420_) return core::err(std::string("no picture converter for the canvas"));
  const std::uint8_t* const src[4]{planes[0], planes[1], planes[2], nullptr};
  const int src_lines[4]{lines[0], lines[1], lines[2], 0};
  sws_scale(to420_.get(), src, src_lines, 0, h_, out->data, out->linesize);
  return {};
}

core::Status Composer::through_canvas(const FrameWork& work, AVFrame* out) {
  if (canvas_.w != w_) {
    if (auto s = full_444(); !s) return s;
    canvas_.w = w_;
    canvas_.h = h_;
    for (auto& p : canvas_.plane) p.assign(static_cast<std::size_t>(w_) * static_cast<std::size_t>(h_), 0.0f);
  }
  canvas_.black();
  for (const Drawn& d : work.drawn) {
    if (d.shot) {
      if (auto s = d.shot->planes_444(to444_); !s) return s;
    }
    draw(canvas_, d.shot.get(), d.m, d.matte, d.matte_m, d.alpha);
  }
  // To the nearest level, as lround does, without a call per sample (a float's half is exact in
  // a double).
  for (int p = 0; p < 3; ++p) {
    const float* src = canvas_.plane[p].data();
    for (int y = 0; y < h_; ++y) {
      const float* row = src + static_cast<std::ptrdiff_t>(y) * w_;
      std::uint8_t* dst = full_->data[p] + static_cast<std::ptrdiff_t>(y) * full_->linesize[p];
      for (int x = 0; x < w_; ++x) {
        const float v = row[x] >= 0.0f ? std::min(row[x], 255.0f) : 0.0f;
        dst[x] = static_cast<std::uint8_t>(static_cast<int>(static_cast<double>(v) + 0.5));
      }
    }
  }
  return to_420(full_->data, full_->linesize, out);
}

core::Status Composer::scaled_420(const Drawn& d, const Affine6& m, AVFrame* out) {
  const AVFrame* f = d.shot->frame();
  const int sw = f->width, sh = f->height;
  scale_plane(f->data[0], f->linesize[0], sw, sh, out->data[0], out->linesize[0], w_, h_, m[0], m[4], m[3], m[5], 16,
              rows_);
  // The chroma planes on their own grid: half the shift, the same scale.
  const auto [cw, chh] = chroma_size(out);
  for (int p = 1; p < 3; ++p) {
    scale_plane(f->data[p], f->linesize[p], AV_CEIL_RSHIFT(sw, 1), AV_CEIL_RSHIFT(sh, 1), out->data[p],
                out->linesize[p], cw, chh, m[0], m[4] / 2, m[3], m[5] / 2, 128, rows_);
  }
  return {};
}

core::Status Composer::compose(const FrameWork& work, AVFrame* out) {
  // An opaque picture standing unmoved covers the canvas: nothing under the last one shows.
  std::size_t bottom = 0;
  for (std::size_t i = 0; i < work.drawn.size(); ++i)
    if (opacity(work.drawn[i]) >= 1 && unmoved(work.drawn[i])) bottom = i;
  // The pictures that show (a picture at no opacity does not decide the way): all unmoved, and
  // whether all are in the encoder's 4:2:0.
  bool as_is = true, all_420 = true;
  const Drawn* top = nullptr;
  int shown = 0;
  for (std::size_t i = bottom; i < work.drawn.size() && as_is; ++i) {
    const Drawn& d = work.drawn[i];
    if (opacity(d) <= 0) continue;
    as_is = unmoved(d);
    if (as_is && d.shot->frame()->format != AV_PIX_FMT_YUV420P) all_420 = false;
    top = &d;
    ++shown;
  }
  if (!as_is) {
    // A lone opaque 4:2:0 picture scaled and shifted without a turn is scaled plane by plane.
    const Drawn* lone = nullptr;
    int showing = 0;
    for (const Drawn& d : work.drawn) {
      if (opacity(d) <= 0) continue;
      lone = &d;
      ++showing;
    }
    if (showing == 1 && lone->shot && !lone->matte && opacity(*lone) >= 1 &&
        lone->shot->frame()->format == AV_PIX_FMT_YUV420P && lone->shot->width > 0 && lone->shot->height > 0) {
      const Affine6& m = lone->m;
      const bool finite = std::all_of(m.begin(), m.end(), [](double v) { return std::isfinite(v); });
      constexpr double TURN_EPS = 1e-9;
      if (finite && std::abs(m[1]) < TURN_EPS && std::abs(m[2]) < TURN_EPS && m[0] > 1e-6 && m[3] > 1e-6)
        return scaled_420(*lone, m, out);
    }
    return through_canvas(work, out);
  }
  if (all_420) return blend_planar(work, bottom, out, false);
  // Blended in 4:4:4 (the pictures' own, or each converted once) and converted once; a lone
  // opaque picture is converted as it stands.
  if (shown == 1 && opacity(*top) >= 1) {
    if (auto s = top->shot->planes_444(to444_); !s) return s;
    const std::uint8_t* planes[3]{top->shot->plane(0), top->shot->plane(1), top->shot->plane(2)};
    const int lines[3]{top->shot->stride(0), top->shot->stride(1), top->shot->stride(2)};
    return to_420(planes, lines, out);
  }
  if (auto s = full_444(); !s) return s;
  if (auto s = blend_planar(work, bottom, full_.get(), true); !s) return s;
  return to_420(full_->data, full_->linesize, out);
}

}  // namespace marlow::av_compose
