// Owning pointers for the FFmpeg objects the program and the tools hold: each frees its object
// the one way FFmpeg allows (the close that also clears the caller's pointer, for the types that
// have one), so no path out of a decode or a mux leaks a context or frees it twice. Header only,
// like ffmpeg_input, so that the tools share it without linking the program's media code; a
// deleter a file never uses costs it no library.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace marlow::ffmpeg_ptr {

struct FormatCloser {
  // An input context (avformat_open_input) is closed with its demuxer; an output context built by
  // avformat_alloc_output_context2 has no demuxer and is freed whole.
  void operator()(AVFormatContext* f) const {
    if (f && f->iformat) avformat_close_input(&f);
    else avformat_free_context(f);
  }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameCloser {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketCloser {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwrCloser {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
struct SwsCloser {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct FifoCloser {
  void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};

using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;
using FramePtr = std::unique_ptr<AVFrame, FrameCloser>;
using PacketPtr = std::unique_ptr<AVPacket, PacketCloser>;
using SwrPtr = std::unique_ptr<SwrContext, SwrCloser>;
using SwsPtr = std::unique_ptr<SwsContext, SwsCloser>;
using FifoPtr = std::unique_ptr<AVAudioFifo, FifoCloser>;

}  // namespace marlow::ffmpeg_ptr
