// The one way the picture tools hand pixels to FFmpeg's scaler. The scaler's vector code reads and
// writes whole blocks: a row of a width that is not a multiple of 16 is read or written a few dozen
// bytes past its end. Tightly packed rasters (Image) are therefore never given to it directly:
// it writes into, and reads from, planes FFmpeg allocates itself (rows aligned, buffers padded),
// and the rows are copied between those and the Image.
#pragma once

#include <optional>

#include "picture/image.hpp"

extern "C" {
struct AVFrame;
struct SwsContext;
}

namespace marlow::picture {

// Scales `src` (all of its rows) with `ctx` into a raster of width x height in `format`, which the
// context must have been made for. Nothing when memory runs out or the scaler fails.
std::optional<Image> scale_to_image(SwsContext* ctx, const AVFrame* src, int width, int height, PixelFormat format);
// The same through `planes`, kept by a caller that converts frame after frame: made (or made
// again) from padded_planes when missing or of another size or format.
std::optional<Image> scale_to_image(SwsContext* ctx, const AVFrame* src, int width, int height, PixelFormat format,
                                    AVFrame*& planes);
// The same into `out`, whose storage is used again when it is large enough; false (and `out`
// emptied) when memory runs out or the scaler fails.
bool scale_into_image(SwsContext* ctx, const AVFrame* src, int width, int height, PixelFormat format, AVFrame*& planes,
                      Image& out);

// Scales the raster `src` with `ctx` into `dst`, whose planes FFmpeg allocated at the context's
// output size. False when memory runs out or the scaler fails.
bool scale_from_image(SwsContext* ctx, const Image& src, AVFrame* dst);
// The same through `staging`, planes of the raster's size and format from padded_planes, kept by
// a caller that converts frame after frame.
bool scale_from_image(SwsContext* ctx, const Image& src, AVFrame* staging, AVFrame* dst);
// Planes FFmpeg allocates (rows aligned, buffer padded) for a raster of this size and format;
// null when memory runs out. The caller frees them with av_frame_free.
AVFrame* padded_planes(int width, int height, PixelFormat format);

}  // namespace marlow::picture
