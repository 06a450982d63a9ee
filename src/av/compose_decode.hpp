// The export renderer's reading side: files opened as every in-process read opens them, one
// stream decoded frame by frame, a source's pictures from a start time; and what every part of a
// render shares (the run's deadline, FFmpeg's pointers, its error text).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "av/compose_job.hpp"
#include "av/ffmpeg_ptr.hpp"
#include "core/result.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace marlow::av_compose {

using SteadyClock = std::chrono::steady_clock;

// A forward jump shorter than this is decoded through instead of sought.
constexpr double DECODE_THROUGH_S = 3.0;

std::string av_text(int code);

// The run's wall-time budget and, when `stall` is set, the longest wait for the next picture:
// each written picture renews it.
struct Deadline {
  SteadyClock::time_point at;
  SteadyClock::duration stall{0};
  // Written by the thread that writes pictures, read by every stage of the run.
  mutable std::atomic<SteadyClock::rep> last_picture{SteadyClock::now().time_since_epoch().count()};
  const std::atomic<bool>* stop = nullptr;  // the caller's stop (a quit): the run ends Cancelled
  bool stopped() const { return stop != nullptr && stop->load(std::memory_order_relaxed); }
  bool passed() const {
    const auto now = SteadyClock::now();
    const SteadyClock::time_point last{SteadyClock::duration{last_picture.load(std::memory_order_relaxed)}};
    return stopped() || now >= at || (stall.count() > 0 && now - last >= stall);
  }
  // Why a run that passed its deadline ended.
  Failure ended() const { return Failure{stopped() ? Failure::Kind::Cancelled : Failure::Kind::TimedOut, {}}; }
  void picture_written() const {
    last_picture.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
};

int deadline_passed(void* opaque);

// A failure's kind: the deadline's when it passed, else a failure with `detail`.
Failure failed(const std::string& detail, const Deadline& deadline);

// The owning pointers every FFmpeg user here shares (the output file's context is closed by its
// writer, which closes its I/O first).
using ffmpeg_ptr::CodecPtr;
using ffmpeg_ptr::FifoPtr;
using ffmpeg_ptr::FormatPtr;
using ffmpeg_ptr::FramePtr;
using ffmpeg_ptr::PacketPtr;
using ffmpeg_ptr::SwrPtr;
using ffmpeg_ptr::SwsPtr;

// Opens a file the way every in-process read does: the file protocol, single-file demuxers.
core::Result<FormatPtr> open_media(const std::filesystem::path& absolute, const Deadline* deadline);

int first_stream(const AVFormatContext* fmt, AVMediaType type);

// One stream of a file, decoding.
struct Decoding {
  FormatPtr fmt;
  CodecPtr dec;
  int stream = -1;
  PacketPtr pkt{av_packet_alloc()};
  FramePtr frame{av_frame_alloc()};
  bool input_done = false;
  bool drained = false;

  AVStream* st() const { return fmt->streams[stream]; }

  // `threads`: the decoder's own threads (0: as many as FFmpeg picks).
  static core::Result<Decoding> open(const std::filesystem::path& absolute, AVMediaType type, const Deadline* deadline,
                                     int threads = 1) {
    auto fmt = open_media(absolute, deadline);
    if (!fmt) return core::err(fmt.error());
    Decoding d;
    d.fmt = std::move(*fmt);
    d.stream = first_stream(d.fmt.get(), type);
    if (d.stream < 0) return core::err(std::string("no such stream"));
    const AVCodec* codec = avcodec_find_decoder(d.st()->codecpar->codec_id);
    if (codec == nullptr)
      return core::err(fmt::format("no decoder for {}", avcodec_get_name(d.st()->codecpar->codec_id)));
    d.dec.reset(avcodec_alloc_context3(codec));
    if (!d.dec || !d.pkt || !d.frame) return core::err(std::string("out of memory"));
    int rc = avcodec_parameters_to_context(d.dec.get(), d.st()->codecpar);
    d.dec->pkt_timebase = d.st()->time_base;
    d.dec->thread_count = threads;
    if (rc >= 0) rc = avcodec_open2(d.dec.get(), codec, nullptr);
    if (rc < 0) return core::err(av_text(rc));
    for (unsigned i = 0; i < d.fmt->nb_streams; ++i)
      if (static_cast<int>(i) != d.stream) d.fmt->streams[i]->discard = AVDISCARD_ALL;
    return d;
  }

  // Seeks so that the next frames include the one shown at `ts` (stream ticks).
  void seek(std::int64_t ts) {
    int rc = avformat_seek_file(fmt.get(), stream, std::numeric_limits<std::int64_t>::min(), ts, ts, 0);
    if (rc < 0) rc = av_seek_frame(fmt.get(), stream, ts, AVSEEK_FLAG_BACKWARD);
    if (rc < 0) {
      const std::int64_t first = st()->start_time != AV_NOPTS_VALUE ? st()->start_time : 0;
      av_seek_frame(fmt.get(), stream, first, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
    }
    avcodec_flush_buffers(dec.get());
    input_done = false;
    drained = false;
  }

  // The next decoded frame in `frame`; false at the end. Damaged packets are skipped; a read
  // error ends the stream like its end. "interrupted" when the deadline passed.
  core::Result<bool> next() {
    for (;;) {
      av_frame_unref(frame.get());
      const int got = avcodec_receive_frame(dec.get(), frame.get());
      if (got >= 0) return true;
      if (got == AVERROR_EOF) return false;
      if (got != AVERROR(EAGAIN) && got != AVERROR_INVALIDDATA) return core::err(av_text(got));
      if (input_done) {
        if (drained) return false;
        drained = true;
        avcodec_send_packet(dec.get(), nullptr);
        continue;
      }
      const int rc = av_read_frame(fmt.get(), pkt.get());
      if (rc == AVERROR_EXIT) return core::err(std::string("interrupted"));
      if (rc < 0) {
        input_done = true;
        continue;
      }
      if (pkt->stream_index == stream) {
        const int sent = avcodec_send_packet(dec.get(), pkt.get());
        if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA) {
          av_packet_unref(pkt.get());
          return core::err(av_text(sent));
        }
      }
      av_packet_unref(pkt.get());
    }
  }
};

std::int64_t frame_time(const AVFrame* f);

// A source's pictures, frame by frame from a start time.
class Pictures {
 public:
  explicit Pictures(Decoding d) : d_(std::move(d)) {}

  // The first frame presented at or after `ts` (stream ticks); nullptr when there is none.
  core::Result<const AVFrame*> first_at_or_after(std::int64_t ts) {
    const AVRational tb = d_.st()->time_base;
    const auto through = static_cast<std::int64_t>(DECODE_THROUGH_S * tb.den / std::max(1, tb.num));
    if (!held_ || ts <= held_pts_ || ts - held_pts_ > through) d_.seek(ts);
    for (;;) {
      auto more = d_.next();
      if (!more) return core::err(more.error());
      if (!*more) return static_cast<const AVFrame*>(nullptr);
      const std::int64_t t = frame_time(d_.frame.get());
      if (t != AV_NOPTS_VALUE && t < ts) continue;
      hold();
      return held_.get();
    }
  }

  // The frame after the last one given; nullptr at the source's end.
  core::Result<const AVFrame*> next() {
    auto more = d_.next();
    if (!more) return core::err(more.error());
    if (!*more) return static_cast<const AVFrame*>(nullptr);
    hold();
    return held_.get();
  }

  const AVFrame* held() const { return held_.get(); }

 private:
  void hold() {
    if (!held_) held_.reset(av_frame_alloc());
    av_frame_unref(held_.get());
    av_frame_move_ref(held_.get(), d_.frame.get());
    held_pts_ = frame_time(held_.get());
  }

  Decoding d_;
  FramePtr held_;
  std::int64_t held_pts_ = AV_NOPTS_VALUE;
};

}  // namespace marlow::av_compose
