#include "picture/scaled_planes.hpp"

#include <cstring>
#include <memory>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "av/ffmpeg_ptr.hpp"

namespace marlow::picture {
namespace {

using OwnedFrame = ffmpeg_ptr::FramePtr;

AVPixelFormat av_format(PixelFormat format) { return format == PixelFormat::Rgba ? AV_PIX_FMT_RGBA : AV_PIX_FMT_GRAY8; }

// A frame of FFmpeg's own allocation: every row starts aligned and the buffer ends padded.
OwnedFrame padded_frame(int width, int height, PixelFormat format) {
  OwnedFrame f(av_frame_alloc());
  if (!f) return nullptr;
  f->format = av_format(format);
  f->width = width;
  f->height = height;
  if (av_frame_get_buffer(f.get(), 0) < 0) return nullptr;
  return f;
}

}  // namespace

std::optional<Image> scale_to_image(SwsContext* ctx, const AVFrame* src, int width, int height, PixelFormat format) {
  AVFrame* planes = nullptr;
  auto out = scale_to_image(ctx, src, width, height, format, planes);
  av_frame_free(&planes);
  return out;
}

std::optional<Image> scale_to_image(SwsContext* ctx, const AVFrame* src, int width, int height, PixelFormat format,
                                    AVFrame*& planes) {
  if (!ctx || !src || width <= 0 || height <= 0 || src->height <= 0) return std::nullopt;
  if (planes && (planes->width != width || planes->height != height || planes->format != av_format(format)))
    av_frame_free(&planes);
  if (!planes) planes = padded_frame(width, height, format).release();
  if (!planes) return std::nullopt;
  if (sws_scale(ctx, src->data, src->linesize, 0, src->height, planes->data, planes->linesize) <= 0)
    return std::nullopt;
  Image out = Image::blank(width, height, format);
  const std::size_t row = static_cast<std::size_t>(width) * out.channels();
  for (int y = 0; y < height; ++y)
    std::memcpy(out.bytes.data() + row * y, planes->data[0] + static_cast<std::ptrdiff_t>(planes->linesize[0]) * y,
                row);
  return out;
}

bool scale_from_image(SwsContext* ctx, const Image& src, AVFrame* dst) {
  if (src.empty()) return false;
  OwnedFrame planes = padded_frame(src.width, src.height, src.format);
  return planes && scale_from_image(ctx, src, planes.get(), dst);
}

bool scale_from_image(SwsContext* ctx, const Image& src, AVFrame* staging, AVFrame* dst) {
  if (!ctx || !dst || !staging || src.empty() ||
      src.bytes.size() != static_cast<std::size_t>(src.width) * src.height * src.channels())
    return false;
  if (staging->width != src.width || staging->height != src.height || staging->format != av_format(src.format))
    return false;
  if (av_frame_make_writable(staging) < 0) return false;
  const std::size_t row = static_cast<std::size_t>(src.width) * src.channels();
  for (int y = 0; y < src.height; ++y)
    std::memcpy(staging->data[0] + static_cast<std::ptrdiff_t>(staging->linesize[0]) * y, src.bytes.data() + row * y,
                row);
  return sws_scale(ctx, staging->data, staging->linesize, 0, src.height, dst->data, dst->linesize) > 0;
}

AVFrame* padded_planes(int width, int height, PixelFormat format) {
  return padded_frame(width, height, format).release();
}

}  // namespace marlow::picture
