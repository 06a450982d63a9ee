// The export renderer's pictures: a source's frames sampled at output times, and the canvas
// they are drawn on by inverse affine with bilinear sampling and opacity.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "av/compose_decode.hpp"

namespace marlow::av_compose {

// Paints a 4:2:0 frame black (limited range).
void paint_black(AVFrame* f);

// A picture's frames sampled at output times: the source frame nearest each asked time, as
// 4:4:4 planes at the source's own size.
class Sampler {
 public:
  Sampler(Decoding d, double half_frame_s) : tb_(av_q2d(d.st()->time_base)), half_(half_frame_s), pics_(std::move(d)) {}

  core::Status start(double at_s) {
    const auto ts = static_cast<std::int64_t>(std::floor((at_s - half_) / tb_));
    auto first = pics_.first_at_or_after(std::max<std::int64_t>(ts, 0));
    if (!first) return core::err(first.error());
    const AVFrame* f = *first != nullptr ? *first : pics_.held();
    if (f != nullptr) cur_.reset(av_frame_clone(f));
    if (*first != nullptr) return advance();
    return {};
  }

  // The frame nearest `t_s`, converted; nullptr when the file gave none.
  core::Result<const Sampler*> at(double t_s) {
    while (ahead_ && seconds(ahead_.get()) <= t_s + half_) {
      cur_ = std::move(ahead_);
      dirty_ = true;
      if (auto s = advance(); !s) return core::err(s.error());
    }
    if (!cur_) return static_cast<const Sampler*>(nullptr);
    if (dirty_ || plane_[0].empty()) {
      if (auto s = convert(); !s) return core::err(s.error());
      dirty_ = false;
    }
    return this;
  }

  int width = 0;
  int height = 0;
  const std::uint8_t* plane(int p) const { return plane_[p].data(); }

 private:
  double seconds(const AVFrame* f) const {
    const std::int64_t t = frame_time(f);
    return t == AV_NOPTS_VALUE ? 0.0 : static_cast<double>(t) * tb_;
  }

  core::Status advance() {
    auto next = pics_.next();
    if (!next) return core::err(next.error());
    if (*next == nullptr) ahead_.reset();
    else ahead_.reset(av_frame_clone(*next));
    return {};
  }

  core::Status convert() {
    const AVFrame* f = cur_.get();
    width = f->width;
    height = f->height;
    sws_.reset(sws_getCachedContext(sws_.release(), f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width,
                                    f->height, AV_PIX_FMT_YUV444P, SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!sws_) return core::err(std::string("no picture converter for this source"));
    std::uint8_t* dst[4]{};
    int lines[4]{f->width, f->width, f->width, 0};
    for (int p = 0; p < 3; ++p) {
      plane_[p].resize(static_cast<std::size_t>(f->width) * static_cast<std::size_t>(f->height));
      dst[p] = plane_[p].data();
    }
    sws_scale(sws_.get(), f->data, f->linesize, 0, f->height, dst, lines);
    return {};
  }

  double tb_;
  double half_;
  Pictures pics_;
  FramePtr cur_;
  FramePtr ahead_;
  bool dirty_ = true;
  SwsPtr sws_;
  std::array<std::vector<std::uint8_t>, 3> plane_;
};

Affine6 lerp(const Affine6& a, const Affine6& b, double f);

std::optional<Affine6> inverse(const Affine6& m);

// Canvas rows and columns the rectangle (0, 0, w, h) covers under `m`, clipped to the canvas.
struct Area {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
Area covered(const Affine6& m, double w, double h, int cw, int ch);

// The canvas as 4:4:4 planes.
struct Canvas {
  int w = 0, h = 0;
  std::array<std::vector<float>, 3> plane;
  void black() {
    std::fill(plane[0].begin(), plane[0].end(), 16.0f);
    std::fill(plane[1].begin(), plane[1].end(), 128.0f);
    std::fill(plane[2].begin(), plane[2].end(), 128.0f);
  }
};

// Draws one picture (and its matte) over the canvas at opacity `alpha`.
void draw(Canvas& canvas, const Sampler* picture, const Affine6& m, bool matte, const Affine6& matte_m, double alpha);

}  // namespace marlow::av_compose
