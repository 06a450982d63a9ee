/*
 * Moves pixels between tightly packed Image rasters and FFmpeg frames through swscale. Swscale
 * never works on an Image's own bytes here: it reads or writes an aligned, padded frame, and rows
 * are copied between that frame and the raster. Callers converting many pictures can keep that
 * frame between calls, while the shorter overloads allocate and free one each time.
 */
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
  // The format and size must be set before this call, which works out the buffer from them; 0 lets
  // FFmpeg choose the alignment.
  if (av_frame_get_buffer(f.get(), 0) < 0) return nullptr;
  return f;
}

}  // namespace

std::optional<Image> scale_to_image(SwsContext* ctx, const AVFrame* src, int width, int height, PixelFormat format) {
  AVFrame* planes = nullptr;
  auto out = scale_to_image(ctx, src, width, height, format, planes);
  // Frees the frame the call below left here, also when scaling failed after allocating it; a null
  // pointer is accepted.
  av_frame_free(&planes);
  return out;
}

std::optional<Image> scale_to_image(SwsContext* ctx, const AVFrame* src, int width, int height, PixelFormat format,
                                    AVFrame*& planes) {
  Image out;
  if (!scale_into_image(ctx, src, width, height, format, planes, out)) return std::nullopt;
  return out;
}

// `planes` belongs to the caller: pass null at first, hand the same pointer back for each picture,
// and release it with av_frame_free at the end. It is replaced when the size or format changes.
bool scale_into_image(SwsContext* ctx, const AVFrame* src, int width, int height, PixelFormat format, AVFrame*& planes,
                      Image& out) {
  // Emptied first, with the size set only at the end, so a failure leaves an empty image; clear()
  // keeps the storage for reuse.
  out.width = out.height = 0;
  out.bytes.clear();
  if (!ctx || !src || width <= 0 || height <= 0 || src->height <= 0) return false;
  if (planes && (planes->width != width || planes->height != height || planes->format != av_format(format)))
    av_frame_free(&planes);
  if (!planes) planes = padded_frame(width, height, format).release();
  if (!planes) return false;
  if (sws_scale(ctx, src->data, src->linesize, 0, src->height, planes->data, planes->linesize) <= 0) return false;
  // The raster is filled from the planes, never cleared first, into the storage it already has
  // when that is large enough: a caller making picture after picture pays one pass over the
  // pixels and no allocation.
  out.format = format;
  const std::size_t row = static_cast<std::size_t>(width) * out.channels();
  const std::uint8_t* first = planes->data[0];
  const std::ptrdiff_t stride = planes->linesize[0];
  // Rows may carry padding: 101 grey pixels take 101 bytes, but with a stride of 128 the last 27
  // of each line must be skipped. Only when the two are equal can the block be copied at once.
  if (stride == static_cast<std::ptrdiff_t>(row)) {
    out.bytes.assign(first, first + row * static_cast<std::size_t>(height));
  } else {
    out.bytes.reserve(row * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
      const std::uint8_t* line = first + stride * y;
      out.bytes.insert(out.bytes.end(), line, line + row);
    }
  }
  out.width = width;
  out.height = height;
  return true;
}

bool scale_from_image(SwsContext* ctx, const Image& src, AVFrame* dst) {
  if (src.empty()) return false;
  OwnedFrame planes = padded_frame(src.width, src.height, src.format);
  return planes && scale_from_image(ctx, src, planes.get(), dst);
}

// `staging` must already have the source's size and format, as padded_planes makes it; it is
// refused otherwise, not reallocated.
bool scale_from_image(SwsContext* ctx, const Image& src, AVFrame* staging, AVFrame* dst) {
  if (!ctx || !dst || !staging || src.empty() ||
      src.bytes.size() != static_cast<std::size_t>(src.width) * src.height * src.channels())
    return false;
  if (staging->width != src.width || staging->height != src.height || staging->format != av_format(src.format))
    return false;
  // If the buffer is shared with another reference, this gives the frame its own, so the copy
  // below does not change pixels someone else still holds.
  if (av_frame_make_writable(staging) < 0) return false;
  const std::size_t row = static_cast<std::size_t>(src.width) * src.channels();
  for (int y = 0; y < src.height; ++y)
    std::memcpy(staging->data[0] + static_cast<std::ptrdiff_t>(staging->linesize[0]) * y, src.bytes.data() + row * y,
                row);
  return sws_scale(ctx, staging->data, staging->linesize, 0, src.height, dst->data, dst->linesize) > 0;
}

// The caller owns the frame and releases it with av_frame_free; null when the allocation fails.
AVFrame* padded_planes(int width, int height, PixelFormat format) {
  return padded_frame(width, height, format).release();
}

}  // namespace marlow::picture
