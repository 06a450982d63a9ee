// The export renderer's pictures: a source's frames sampled at output times, and the canvas
// they are drawn on by inverse affine with bilinear sampling and opacity.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "av/compose_decode.hpp"

namespace marlow::av_compose {

// Paints a planar YUV frame black (limited range), whatever its chroma subsampling.
void paint_black(AVFrame* f);

// One decoded source frame as the drawing sees it. Several output frames (and the threads
// composing them) may share it; its 4:4:4 planes, needed only where a transform moves, scales or
// turns it, are made once by whichever thread first asks (a 4:4:4 frame is read as it is).
class Shot {
 public:
  explicit Shot(FramePtr frame) : frame_(std::move(frame)), width(frame_->width), height(frame_->height) {}

  const AVFrame* frame() const { return frame_.get(); }
  // Converts on first use; `sws` is the asking thread's own converter, kept between calls.
  core::Status planes_444(SwsPtr& sws) const;
  // Row y of plane p starts at plane(p) + y × stride(p).
  const std::uint8_t* plane(int p) const { return at_[p]; }
  int stride(int p) const { return line_[p]; }

 private:
  FramePtr frame_;
  mutable std::once_flag once_;
  mutable std::string error_;
  mutable std::unique_ptr<std::uint8_t[]> own_;  // the converted planes, one after another
  mutable std::array<const std::uint8_t*, 3> at_{};
  mutable std::array<int, 3> line_{};

 public:
  const int width;
  const int height;
};
using ShotPtr = std::shared_ptr<const Shot>;

// How far before an asked time a sampler starts reading: a frame that began that long before
// may still be the one on screen (a variable-rate source holds a frame for up to this long).
constexpr double LOOK_BACK_S = 1.0;

// A picture's frames sampled at output times, by their timestamps: at each asked time, the
// source frame on screen half a frame later (`half_frame_s`, half the source's shortest frame),
// which on a constant-rate source is the frame nearest that time. Frames are never counted, so a
// variable-rate source plays at its own pace.
class Sampler {
 public:
  Sampler(Decoding d, double half_frame_s) : tb_(av_q2d(d.st()->time_base)), half_(half_frame_s), pics_(std::move(d)) {}

  // Positions on the frame for `at_s` (times asked next must not go back before it).
  core::Status start(double at_s) {
    cur_.reset();
    ahead_.reset();
    const auto ts = static_cast<std::int64_t>(std::floor((at_s - half_ - LOOK_BACK_S) / tb_));
    auto first = pics_.first_at_or_after(std::max<std::int64_t>(ts, 0));
    if (!first) return core::err(first.error());
    const AVFrame* f = *first != nullptr ? *first : pics_.held();
    if (f != nullptr) {
      if (auto s = shoot(FramePtr(av_frame_clone(f))); !s) return s;
    }
    if (*first == nullptr) return {};
    if (auto s = advance(); !s) return s;
    auto on = at(at_s);
    if (!on) return core::err(on.error());
    return {};
  }

  // The frame for `t_s`; the last one once the file has ended; nullptr when it gave none.
  core::Result<ShotPtr> at(double t_s) {
    while (ahead_ && seconds(ahead_.get()) <= t_s + half_) {
      if (auto s = shoot(std::move(ahead_)); !s) return core::err(s.error());
      if (auto s = advance(); !s) return core::err(s.error());
    }
    return cur_;
  }

 private:
  double seconds(const AVFrame* f) const {
    const std::int64_t t = frame_time(f);
    return t == AV_NOPTS_VALUE ? 0.0 : static_cast<double>(t) * tb_;
  }

  core::Status shoot(FramePtr f) {
    if (!f) return core::err(std::string("out of memory"));
    cur_ = std::make_shared<const Shot>(std::move(f));
    return {};
  }

  core::Status advance() {
    auto next = pics_.next();
    if (!next) return core::err(next.error());
    if (*next == nullptr) ahead_.reset();
    else ahead_.reset(av_frame_clone(*next));
    return {};
  }

  double tb_;
  double half_;
  Pictures pics_;
  ShotPtr cur_;
  FramePtr ahead_;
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
void draw(Canvas& canvas, const Shot* picture, const Affine6& m, bool matte, const Affine6& matte_m, double alpha);

// One picture of one output frame: what is drawn, where and how opaque.
struct Drawn {
  ShotPtr shot;  // null: the matte alone (or nothing)
  Affine6 m{1, 0, 0, 1, 0, 0};
  bool matte = false;
  Affine6 matte_m{1, 0, 0, 1, 0, 0};
  double alpha = 1;
};

// One output frame's pictures, bottom first, over black.
struct FrameWork {
  std::int64_t k = 0;
  std::vector<Drawn> drawn;
};

// scale_plane's working memory: per canvas column its two source taps and the second's share,
// a source row's samples with their steps, and two source rows scaled across.
struct ScaleRows {
  std::vector<int> tap;
  std::vector<int> next;
  std::vector<std::uint16_t> weight;
  std::vector<std::uint32_t> packed;  // tap and share in one word
  std::vector<std::uint32_t> source;  // a source row's samples and steps
  std::array<std::vector<std::uint16_t>, 2> across;
};

// One plane drawn by an axis-aligned transform (canvas x = sx·u + tx, y = sy·v + ty in the
// plane's own pixels, sx and sy positive): each canvas sample is the bilinear blend of the four
// source samples around its centre's preimage, as `draw` samples, in 8-bit fixed point; samples
// whose centre falls outside the source are `outside`.
void scale_plane(const std::uint8_t* src, int src_line, int sw, int sh, std::uint8_t* dst, int dst_line, int dw, int dh,
                 double sx, double tx, double sy, double ty, std::uint8_t outside, ScaleRows& rows);

// Makes output frames from their pictures. Each composing thread has its own (the canvas, the
// 4:4:4 frame and the converters are its working memory, made when first needed and reused
// frame after frame). A frame whose pictures all stand unmoved at the canvas's size is blended
// without the float canvas: all in 4:2:0, straight into the encoder's frame; else in 4:4:4 (a
// 4:4:4 picture read as it stands) and converted once, a lone opaque picture converted straight
// from its own planes. A lone opaque 4:2:0 picture that is only scaled and shifted (the quick cut's
// reframing) is scaled plane by plane straight into the encoder's frame. Any other goes through
// the 4:4:4 float canvas and back.
class Composer {
 public:
  Composer(int w, int h) : w_(w), h_(h) {}
  // Writes frame `work` into `out` (4:2:0, the canvas's size, writable).
  core::Status compose(const FrameWork& work, AVFrame* out);

 private:
  bool unmoved(const Drawn& d) const;
  core::Status blend_planar(const FrameWork& work, std::size_t bottom, AVFrame* out, bool as_444);
  core::Status full_444();
  core::Status to_420(const std::uint8_t* const planes[3], const int lines[3], AVFrame* out);
  core::Status through_canvas(const FrameWork& work, AVFrame* out);
  core::Status scaled_420(const Drawn& d, const Affine6& m, AVFrame* out);

  int w_;
  int h_;
  Canvas canvas_;
  FramePtr full_;  // 4:4:4 at the canvas's size
  SwsPtr to444_;
  SwsPtr to420_;
  ScaleRows rows_;  // scaled_420's working memory
};

}  // namespace marlow::av_compose
