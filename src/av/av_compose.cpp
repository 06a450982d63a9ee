#include "av/av_compose.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "av/av_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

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

namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int DEFAULT_RATE = 48000;
constexpr int OUT_CHANNELS = 2;
constexpr std::int64_t AUDIO_BIT_RATE = 256000;
// Packets looked at for a picture stream's frame length and first time.
constexpr int FACT_PACKETS = 240;
// A forward jump shorter than this is decoded through instead of sought.
constexpr double DECODE_THROUGH_S = 3.0;
// How far before its start a sound is decoded, so the first frame the start needs is whole.
constexpr double PREROLL_S = 0.2;

std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// The run's wall-time budget and, when `stall` is set, the longest wait for the next picture:
// each written picture renews it.
struct Deadline {
  SteadyClock::time_point at;
  SteadyClock::duration stall{0};
  mutable SteadyClock::time_point last_picture = SteadyClock::now();
  const std::atomic<bool>* stop = nullptr;  // the caller's stop (a quit): the run ends Cancelled
  bool stopped() const { return stop != nullptr && stop->load(std::memory_order_relaxed); }
  bool passed() const {
    const auto now = SteadyClock::now();
    return stopped() || now >= at || (stall.count() > 0 && now - last_picture >= stall);
  }
  // Why a run that passed its deadline ended.
  Failure ended() const { return Failure{stopped() ? Failure::Kind::Cancelled : Failure::Kind::TimedOut, {}}; }
  void picture_written() const { last_picture = SteadyClock::now(); }
};

int deadline_passed(void* opaque) { return static_cast<const Deadline*>(opaque)->passed() ? 1 : 0; }

struct FormatCloser {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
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

// Opens a file the way every in-process read does: the file protocol, single-file demuxers.
core::Result<FormatPtr> open_media(const fs::path& absolute, const Deadline* deadline) {
  // FIFOs, devices and folders never reach the demuxer: a FIFO would hold it for ever.
  const int fd = ::open(absolute.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return core::err(fmt::format("open: {}", std::strerror(errno)));
  struct stat file_stat{};
  const bool regular = ::fstat(fd, &file_stat) == 0 && S_ISREG(file_stat.st_mode);
  ::close(fd);
  if (!regular) return core::err(std::string("open: not a regular file"));
  AVFormatContext* ctx = avformat_alloc_context();
  if (ctx == nullptr) return core::err(std::string("out of memory"));
  if (deadline != nullptr) {
    ctx->interrupt_callback.callback = deadline_passed;
    ctx->interrupt_callback.opaque = const_cast<Deadline*>(deadline);
  }
  int rc = av_open::open_input(&ctx, absolute);
  if (rc < 0) return core::err(av_text(rc));
  FormatPtr fmt(ctx);
  rc = avformat_find_stream_info(ctx, nullptr);
  if (rc < 0) return core::err(av_text(rc));
  return fmt;
}

int first_stream(const AVFormatContext* fmt, AVMediaType type) {
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVStream* st = fmt->streams[i];
    if (st->codecpar->codec_type != type) continue;
    if (type == AVMEDIA_TYPE_VIDEO && (st->disposition & AV_DISPOSITION_ATTACHED_PIC)) continue;
    return static_cast<int>(i);
  }
  return -1;
}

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

  static core::Result<Decoding> open(const fs::path& absolute, AVMediaType type, const Deadline* deadline) {
    auto fmt = open_media(absolute, deadline);
    if (!fmt) return core::err(fmt.error());
    Decoding d;
    d.fmt = std::move(*fmt);
    d.stream = first_stream(d.fmt.get(), type);
    if (d.stream < 0) return core::err(std::string("no such stream"));
    const AVCodec* codec = avcodec_find_decoder(d.st()->codecpar->codec_id);
    if (codec == nullptr) return core::err(fmt::format("no decoder for {}", avcodec_get_name(d.st()->codecpar->codec_id)));
    d.dec.reset(avcodec_alloc_context3(codec));
    if (!d.dec || !d.pkt || !d.frame) return core::err(std::string("out of memory"));
    int rc = avcodec_parameters_to_context(d.dec.get(), d.st()->codecpar);
    d.dec->pkt_timebase = d.st()->time_base;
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

std::int64_t frame_time(const AVFrame* f) {
  return f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
}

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

// A file's sound as 48 kHz stereo float from a start time on.
class Sound {
 public:
  Sound(Decoding d, int rate) : d_(std::move(d)), rate_(rate) {}

  void start(double at_s) {
    const AVRational tb = d_.st()->time_base;
    // Decoding starts a little early and what comes before `at_s` is dropped: a decoder's first
    // frame after a seek lacks the frame before it (AAC overlaps each block with the last), so
    // it would smear the sound just before the start into the start.
    const double from = at_s > PREROLL_S ? at_s - PREROLL_S : std::min(at_s, 0.0);
    d_.seek(av_rescale_q(static_cast<std::int64_t>(std::llround(from * 1e6)), AVRational{1, 1000000}, tb));
    at_s_ = at_s;
    first_ = true;
    skip_ = 0;
    ended_ = false;
    buf_.clear();
    pos_ = 0;
    swr_.reset();
  }

  ~Sound() { av_channel_layout_uninit(&in_layout_); }
  Sound(const Sound&) = delete;
  Sound& operator=(const Sound&) = delete;

  // Adds up to `frames` frames into `mix` (interleaved stereo); how many the file still had.
  core::Result<std::size_t> add_into(float* mix, std::size_t frames) {
    while (available() < frames && !ended_) {
      if (auto s = decode_more(); !s) return core::err(s.error());
    }
    const std::size_t n = std::min(frames, available());
    const float* from = buf_.data() + pos_ * OUT_CHANNELS;
    for (std::size_t i = 0; i < n * OUT_CHANNELS; ++i) mix[i] += from[i];
    pos_ += n;
    if (pos_ > 65536) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_ * OUT_CHANNELS));
      pos_ = 0;
    }
    return n;
  }

  // Whether the file has no more sound to give.
  bool exhausted() const { return ended_ && available() == 0; }

 private:
  std::size_t available() const { return buf_.size() / OUT_CHANNELS - pos_; }

  core::Status decode_more() {
    auto more = d_.next();
    if (!more) return core::err(more.error());
    if (!*more) {
      ended_ = true;
      return flush();
    }
    AVFrame* f = d_.frame.get();
    if (f->nb_samples <= 0 || f->sample_rate <= 0) return {};
    if (auto s = converter_for(f); !s) return s;
    const int room = swr_get_out_samples(swr_.get(), f->nb_samples);
    if (room < 0) return core::err(av_text(room));
    std::vector<float> out(static_cast<std::size_t>(room) * OUT_CHANNELS);
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
    const int got = swr_convert(swr_.get(), &dst, room, const_cast<const std::uint8_t**>(f->extended_data), f->nb_samples);
    if (got < 0) return core::err(av_text(got));
    out.resize(static_cast<std::size_t>(got) * OUT_CHANNELS);
    if (first_) {
      // Where the first decoded sound lies against the start: drop what is early, pad what is late.
      first_ = false;
      const std::int64_t t = frame_time(f);
      if (t != AV_NOPTS_VALUE) {
        const double at = static_cast<double>(t) * av_q2d(d_.st()->time_base);
        const double lead = (at_s_ - at) * rate_;
        if (lead > 0) skip_ = std::llround(std::min(lead, 1e9));
        if (lead < 0) buf_.insert(buf_.end(), static_cast<std::size_t>(std::min(-lead, 1e7)) * OUT_CHANNELS, 0.0f);
      }
    }
    const auto skip = static_cast<std::size_t>(std::min<long long>(skip_, got));
    skip_ -= static_cast<long long>(skip);
    buf_.insert(buf_.end(), out.begin() + static_cast<std::ptrdiff_t>(skip * OUT_CHANNELS), out.end());
    return {};
  }

  core::Status converter_for(const AVFrame* f) {
    AVChannelLayout in{};
    if (f->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC && f->ch_layout.nb_channels > 0) {
      av_channel_layout_copy(&in, &f->ch_layout);
    } else {
      av_channel_layout_default(&in, std::max(1, f->ch_layout.nb_channels));
    }
    const bool same = swr_ && in_rate_ == f->sample_rate && in_format_ == f->format &&
                      av_channel_layout_compare(&in_layout_, &in) == 0;
    if (same) {
      av_channel_layout_uninit(&in);
      return {};
    }
    if (swr_) {
      if (auto s = flush(); !s) return s;
    }
    AVChannelLayout out{};
    av_channel_layout_default(&out, OUT_CHANNELS);
    SwrContext* raw = nullptr;
    int rc = swr_alloc_set_opts2(&raw, &out, AV_SAMPLE_FMT_FLT, rate_, &in, static_cast<AVSampleFormat>(f->format),
                                 f->sample_rate, 0, nullptr);
    swr_.reset(raw);
    if (rc >= 0 && in.nb_channels == 1) {
      // One channel plays whole on both sides, at the level it was recorded: the resampler's
      // own centre mix would put it 3 dB down in each, quieter than the person heard it.
      const double both[OUT_CHANNELS] = {1.0, 1.0};
      rc = swr_set_matrix(raw, both, 1);
    }
    if (rc >= 0) rc = swr_init(raw);
    av_channel_layout_uninit(&out);
    av_channel_layout_uninit(&in_layout_);
    in_layout_ = in;
    in_rate_ = f->sample_rate;
    in_format_ = f->format;
    if (rc < 0) return core::err(av_text(rc));
    return {};
  }

  core::Status flush() {
    if (!swr_) return {};
    for (int guard = 0; guard < 64; ++guard) {
      std::vector<float> out(4096 * OUT_CHANNELS);
      auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
      const int got = swr_convert(swr_.get(), &dst, 4096, nullptr, 0);
      if (got < 0) return core::err(av_text(got));
      if (got == 0) break;
      buf_.insert(buf_.end(), out.begin(), out.begin() + got * OUT_CHANNELS);
    }
    return {};
  }

  Decoding d_;
  int rate_;
  SwrPtr swr_;
  AVChannelLayout in_layout_{};
  int in_rate_ = 0;
  int in_format_ = -1;
  double at_s_ = 0;
  bool first_ = true;
  long long skip_ = 0;  // decoded frames still to drop before the start
  bool ended_ = false;
  std::vector<float> buf_;
  std::size_t pos_ = 0;
};

// The output file and its encoders.
struct Writer {
  FormatPtr out;  // closed with avformat_free_context below
  CodecPtr venc;
  CodecPtr aenc;
  AVStream* vst = nullptr;
  AVStream* ast = nullptr;
  PacketPtr pkt{av_packet_alloc()};
  FramePtr vframe;
  FramePtr aframe;
  FifoPtr fifo;
  std::int64_t audio_pts = 0;
  bool header = false;

  Writer() = default;
  Writer(Writer&&) = default;
  Writer& operator=(Writer&&) = default;
  ~Writer() {
    if (out) {
      if (out->pb != nullptr) avio_closep(&out->pb);
      avformat_free_context(out.release());
    }
  }

  core::Status drain(AVCodecContext* enc, AVStream* st) {
    for (;;) {
      const int rc = avcodec_receive_packet(enc, pkt.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
      if (rc < 0) return core::err(av_text(rc));
      av_packet_rescale_ts(pkt.get(), enc->time_base, st->time_base);
      pkt->stream_index = st->index;
      const int w = av_interleaved_write_frame(out.get(), pkt.get());
      if (w < 0) return core::err(av_text(w));
    }
  }

  core::Status encode(AVCodecContext* enc, AVStream* st, const AVFrame* f) {
    if (enc == nullptr) return {};  // a stream the output does not have
    const int rc = avcodec_send_frame(enc, f);
    if (rc < 0 && rc != AVERROR_EOF) return core::err(av_text(rc));
    return drain(enc, st);
  }

  // Moves whole encoder frames of sound out of the FIFO (all of it, padded, when ending).
  core::Status push_audio(bool ending) {
    if (!aenc) return {};
    const int size = aenc->frame_size > 0 ? aenc->frame_size : 1024;
    while (av_audio_fifo_size(fifo.get()) >= size || (ending && av_audio_fifo_size(fifo.get()) > 0)) {
      const int n = std::min(size, av_audio_fifo_size(fifo.get()));
      av_frame_unref(aframe.get());
      aframe->nb_samples = n;
      aframe->format = aenc->sample_fmt;
      aframe->sample_rate = aenc->sample_rate;
      av_channel_layout_copy(&aframe->ch_layout, &aenc->ch_layout);
      int rc = av_frame_get_buffer(aframe.get(), 0);
      if (rc < 0) return core::err(av_text(rc));
      rc = av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(aframe->data), n);
      if (rc < 0) return core::err(av_text(rc));
      aframe->pts = audio_pts;
      audio_pts += n;
      if (auto s = encode(aenc.get(), ast, aframe.get()); !s) return s;
    }
    return {};
  }

  // Interleaved stereo into the FIFO as the encoder's planar floats.
  core::Status add_audio(const float* mix, std::size_t frames) {
    if (!aenc) return {};
    std::vector<float> left(frames), right(frames);
    for (std::size_t i = 0; i < frames; ++i) {
      left[i] = std::clamp(mix[2 * i], -1.0f, 1.0f);
      right[i] = std::clamp(mix[2 * i + 1], -1.0f, 1.0f);
    }
    void* planes[2] = {left.data(), right.data()};
    const int rc = av_audio_fifo_write(fifo.get(), planes, static_cast<int>(frames));
    if (rc < 0) return core::err(av_text(rc));
    return push_audio(false);
  }
};

std::string session_text(std::string_view what, int rc) { return fmt::format("{}: {}", what, av_text(rc)); }

// What the output's picture stream keeps of the source's: its pixel shape and display matrix.
struct SourceLook {
  AVRational sample_aspect{0, 1};
  std::vector<std::uint8_t> display_matrix;
};

Failure failed(const std::string& detail, const Deadline& deadline) {
  if (deadline.passed()) return deadline.ended();
  return Failure{Failure::Kind::Failed, detail};
}

core::Result<Writer, Failure> open_writer(const Job& job, const MediaFacts* picture, const SourceLook& look,
                                          const Deadline& deadline) {
  Writer w;
  const char* format = job.container == Container::M4a ? "ipod" : "mp4";
  AVFormatContext* raw = nullptr;
  int rc = avformat_alloc_output_context2(&raw, nullptr, format, nullptr);
  if (rc < 0 || raw == nullptr) return core::Err{Failure{Failure::Kind::Session, session_text("muxer", rc)}};
  w.out.reset(raw);
  w.out->interrupt_callback.callback = deadline_passed;
  w.out->interrupt_callback.opaque = const_cast<Deadline*>(&deadline);
  const bool global = (w.out->oformat->flags & AVFMT_GLOBALHEADER) != 0;

  if (picture != nullptr) {
    const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
    if (x264 == nullptr) return core::Err{Failure{Failure::Kind::Session, "no H.264 encoder (libx264)"}};
    w.venc.reset(avcodec_alloc_context3(x264));
    if (!w.venc) return core::Err{Failure{Failure::Kind::Session, "out of memory"}};
    w.venc->width = std::max(2, picture->width & ~1);
    w.venc->height = std::max(2, picture->height & ~1);
    w.venc->pix_fmt = AV_PIX_FMT_YUV420P;
    AVRational tb{job.frame_num, job.frame_den};
    av_reduce(&tb.num, &tb.den, tb.num, tb.den, std::numeric_limits<int>::max());
    w.venc->time_base = tb;
    w.venc->framerate = AVRational{tb.den, tb.num};
    w.venc->color_range = AVCOL_RANGE_MPEG;
    w.venc->sample_aspect_ratio = look.sample_aspect;
    if (global) w.venc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(w.venc->priv_data, "crf", "18", 0);
    if (!job.x264_preset.empty()) av_opt_set(w.venc->priv_data, "preset", job.x264_preset.c_str(), 0);
    rc = avcodec_open2(w.venc.get(), x264, nullptr);
    if (rc < 0) return core::Err{Failure{Failure::Kind::Session, session_text("H.264 encoder", rc)}};
    w.vst = avformat_new_stream(w.out.get(), nullptr);
    if (w.vst == nullptr) return core::Err{Failure{Failure::Kind::Session, "out of memory"}};
    avcodec_parameters_from_context(w.vst->codecpar, w.venc.get());
    w.vst->time_base = w.venc->time_base;
    w.vst->avg_frame_rate = w.venc->framerate;
    // The source's display matrix: a phone's upright recording stays upright.
    if (!look.display_matrix.empty()) {
      std::uint8_t* copy = av_stream_new_side_data(w.vst, AV_PKT_DATA_DISPLAYMATRIX, look.display_matrix.size());
      if (copy != nullptr) std::memcpy(copy, look.display_matrix.data(), look.display_matrix.size());
    }
    w.vframe.reset(av_frame_alloc());
    if (!w.vframe) return core::Err{Failure{Failure::Kind::Session, "out of memory"}};
    w.vframe->format = w.venc->pix_fmt;
    w.vframe->width = w.venc->width;
    w.vframe->height = w.venc->height;
    rc = av_frame_get_buffer(w.vframe.get(), 0);
    if (rc < 0) return core::Err{Failure{Failure::Kind::Session, session_text("picture buffer", rc)}};
  }

  if (job.sound_track) {
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (aac == nullptr) return core::Err{Failure{Failure::Kind::Session, "no AAC encoder"}};
    w.aenc.reset(avcodec_alloc_context3(aac));
    if (!w.aenc) return core::Err{Failure{Failure::Kind::Session, "out of memory"}};
    w.aenc->sample_rate = job.sample_rate > 0 ? job.sample_rate : DEFAULT_RATE;
    w.aenc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&w.aenc->ch_layout, OUT_CHANNELS);
    w.aenc->bit_rate = AUDIO_BIT_RATE;
    w.aenc->time_base = AVRational{1, w.aenc->sample_rate};
    if (global) w.aenc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    rc = avcodec_open2(w.aenc.get(), aac, nullptr);
    if (rc < 0) return core::Err{Failure{Failure::Kind::Session, session_text("AAC encoder", rc)}};
    w.ast = avformat_new_stream(w.out.get(), nullptr);
    if (w.ast == nullptr) return core::Err{Failure{Failure::Kind::Session, "out of memory"}};
    avcodec_parameters_from_context(w.ast->codecpar, w.aenc.get());
    w.ast->time_base = w.aenc->time_base;
    w.aframe.reset(av_frame_alloc());
    w.fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, OUT_CHANNELS, 4096));
    if (!w.aframe || !w.fifo || !w.pkt) return core::Err{Failure{Failure::Kind::Session, "out of memory"}};
  }

  AVIOInterruptCB cb{deadline_passed, const_cast<Deadline*>(&deadline)};
  AVDictionary* io = nullptr;
  av_dict_set(&io, "protocol_whitelist", "file", 0);
  const std::string url = "file:" + job.output;
  // +faststart opens the file again by the context's own address, through the file protocol only.
  w.out->url = av_strdup(url.c_str());
  w.out->protocol_whitelist = av_strdup("file");
  if (w.out->url == nullptr || w.out->protocol_whitelist == nullptr) {
    return core::Err{Failure{Failure::Kind::Session, "out of memory"}};
  }
  rc = avio_open2(&w.out->pb, url.c_str(), AVIO_FLAG_WRITE, &cb, &io);
  av_dict_free(&io);
  if (rc < 0) return core::Err{failed(av_text(rc), deadline)};
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "movflags", "+faststart", 0);
  rc = avformat_write_header(w.out.get(), &opts);
  av_dict_free(&opts);
  if (rc < 0) return core::Err{failed(av_text(rc), deadline)};
  w.header = true;
  return w;
}

void paint_black(AVFrame* f) {
  const int h = f->height;
  for (int y = 0; y < h; ++y) std::memset(f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0], 16, f->width);
  for (int p = 1; p < 3; ++p) {
    for (int y = 0; y < (h + 1) / 2; ++y)
      std::memset(f->data[p] + static_cast<std::ptrdiff_t>(y) * f->linesize[p], 128, (f->width + 1) / 2);
  }
}

// ---- the picture composed from several files on two layers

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

// Canvas rows and columns the rectangle (0, 0, w, h) covers under `m`, clipped to the canvas.
struct Area {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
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

// The output's sound: the mixed WAV from the start, up to its limit, written up to each frame.
struct MixedOut {
  std::optional<Sound>* mixed;
  std::int64_t limit = -1;
  std::int64_t done = 0;
  std::int64_t samples = 0;
  std::vector<float> mix;

  core::Status to(Writer& w, std::int64_t target) {
    while (samples < target) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(target - samples, 4096));
      mix.assign(n * OUT_CHANNELS, 0.0f);
      if (*mixed && (limit < 0 || done < limit)) {
        const auto m = static_cast<std::size_t>(limit < 0 ? static_cast<std::int64_t>(n)
                                                          : std::min<std::int64_t>(static_cast<std::int64_t>(n), limit - done));
        if (auto s = (*mixed)->add_into(mix.data(), m); !s) return core::err(s.error());
        done += static_cast<std::int64_t>(m);
      }
      if (auto s = w.add_audio(mix.data(), n); !s) return s;
      samples += static_cast<std::int64_t>(n);
    }
    return {};
  }
};

core::Result<Rendered, Failure> render_layers(const Job& job, const Deadline& deadline, std::optional<Sound>& mixed,
                                              const std::function<void(double)>& report) {
  const Layers& layers = job.layers;
  const int rate = job.sample_rate > 0 ? job.sample_rate : DEFAULT_RATE;
  if (layers.width < 2 || layers.height < 2 || layers.width > 16384 || layers.height > 16384) {
    return core::Err{Failure{Failure::Kind::Failed, fmt::format("a canvas of {} x {} cannot be drawn", layers.width, layers.height)}};
  }
  MediaFacts canvas_facts;
  canvas_facts.width = layers.width;
  canvas_facts.height = layers.height;
  SourceLook look;
  look.sample_aspect = AVRational{1, 1};
  auto writer = open_writer(job, &canvas_facts, look, deadline);
  if (!writer) return core::Err{writer.error()};
  Writer w = std::move(*writer);

  Canvas canvas;
  canvas.w = layers.width;
  canvas.h = layers.height;
  for (auto& p : canvas.plane) p.assign(static_cast<std::size_t>(canvas.w) * canvas.h, 0.0f);
  std::array<std::vector<std::uint8_t>, 3> out;
  for (auto& p : out) p.resize(canvas.plane[0].size());
  SwsPtr to420(sws_getContext(canvas.w, canvas.h, AV_PIX_FMT_YUV444P, canvas.w, canvas.h, AV_PIX_FMT_YUV420P,
                              SWS_BICUBIC, nullptr, nullptr, nullptr));
  if (!to420) return core::Err{Failure{Failure::Kind::Session, "no picture converter for the canvas"}};

  const double frame_s = static_cast<double>(job.frame_num) / job.frame_den;
  MixedOut sound{&mixed, job.wav_limit_s >= 0 ? static_cast<std::int64_t>(std::llround(job.wav_limit_s * rate)) : -1};
  // Pictures open while they are shown; a picture is read by its own decoder.
  std::vector<std::unique_ptr<Sampler>> open(layers.pictures.size());
  std::vector<bool> finished(layers.pictures.size(), false);
  const auto sampler = [&](std::size_t i) -> core::Result<Sampler*> {
    if (open[i]) return open[i].get();
    if (finished[i]) return static_cast<Sampler*>(nullptr);
    const LayerPicture& pic = layers.pictures[i];
    auto facts = probe(pic.source);
    if (!facts) return core::err(facts.error());
    auto dec = Decoding::open(pic.source, AVMEDIA_TYPE_VIDEO, &deadline);
    if (!dec) return core::err(fmt::format("{}: {}", pic.source, dec.error()));
    double half = 0.5 / 60;
    if (facts->min_frame_ticks > 0 && facts->tb_den > 0) half = 0.5 * static_cast<double>(facts->min_frame_ticks) * facts->tb_num / facts->tb_den;
    else if (facts->nominal_fps > 0) half = 0.5 / facts->nominal_fps;
    open[i] = std::make_unique<Sampler>(std::move(*dec), half);
    if (auto s = open[i]->start(pic.source_start_s); !s) return core::err(s.error());
    return open[i].get();
  };

  std::size_t next_span = 0;
  std::vector<std::size_t> active;
  for (std::int64_t k = 0; k < layers.frames; ++k) {
    if (deadline.passed()) return core::Err{deadline.ended()};
    while (next_span < layers.spans.size() && layers.spans[next_span].first <= k) active.push_back(next_span++);
    std::erase_if(active, [&](std::size_t s) { return layers.spans[s].first + layers.spans[s].frames <= k; });
    // Pictures no span shows any more are closed.
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (open[i] && layers.pictures[i].first + layers.pictures[i].frames <= k) {
        open[i].reset();
        finished[i] = true;
      }
    }
    canvas.black();
    for (const std::size_t s : active) {
      const LayerSpan& span = layers.spans[s];
      if (span.picture >= layers.pictures.size() || span.frames <= 0) continue;
      const LayerPicture& pic = layers.pictures[span.picture];
      const double f = static_cast<double>(k - span.first) / static_cast<double>(span.frames);
      const Sampler* frame = nullptr;
      if (k >= pic.first && k < pic.first + pic.frames) {
        auto got = sampler(span.picture);
        if (!got) return core::Err{failed(got.error(), deadline)};
        if (*got != nullptr) {
          auto at = (*got)->at(pic.source_start_s + static_cast<double>(k - pic.first) * pic.step_s);
          if (!at) return core::Err{failed(at.error(), deadline)};
          frame = *at;
        }
      }
      draw(canvas, frame, lerp(span.from, span.to, f), span.matte, lerp(span.matte_from, span.matte_to, f),
           span.opacity_from + (span.opacity_to - span.opacity_from) * f);
    }
    for (int p = 0; p < 3; ++p) {
      const auto& src = canvas.plane[p];
      auto& dst = out[p];
      for (std::size_t i = 0; i < src.size(); ++i) dst[i] = static_cast<std::uint8_t>(std::clamp(std::lround(src[i]), 0L, 255L));
    }
    int rc = av_frame_make_writable(w.vframe.get());
    if (rc < 0) return core::Err{failed(av_text(rc), deadline)};
    const std::uint8_t* planes[4]{out[0].data(), out[1].data(), out[2].data(), nullptr};
    const int lines[4]{canvas.w, canvas.w, canvas.w, 0};
    sws_scale(to420.get(), planes, lines, 0, canvas.h, w.vframe->data, w.vframe->linesize);
    w.vframe->pts = k;
    if (auto st = w.encode(w.venc.get(), w.vst, w.vframe.get()); !st) return core::Err{failed(st.error(), deadline)};
    const auto target = static_cast<std::int64_t>(std::llround(static_cast<double>(k + 1) * frame_s * rate));
    if (auto st = sound.to(w, target); !st) return core::Err{failed(st.error(), deadline)};
    deadline.picture_written();
    report(static_cast<double>(k + 1) / static_cast<double>(layers.frames));
  }
  if (auto s = w.encode(w.venc.get(), w.vst, nullptr); !s) return core::Err{failed(s.error(), deadline)};
  if (auto s = w.push_audio(true); !s) return core::Err{failed(s.error(), deadline)};
  if (auto s = w.encode(w.aenc.get(), w.ast, nullptr); !s) return core::Err{failed(s.error(), deadline)};
  const int rc = av_write_trailer(w.out.get());
  if (rc < 0) return core::Err{failed(av_text(rc), deadline)};
  if (job.progress) job.progress(1.0f);
  return Rendered{layers.frames, static_cast<double>(layers.frames) * frame_s};
}

}  // namespace

core::Result<MediaFacts> probe(const fs::path& absolute) {
  auto opened = open_media(absolute, nullptr);
  if (!opened) return core::err(fmt::format("probe: {}", opened.error()));
  AVFormatContext* fmt = opened->get();
  MediaFacts facts;
  if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0) facts.duration_s = static_cast<double>(fmt->duration) / AV_TIME_BASE;
  const int a = first_stream(fmt, AVMEDIA_TYPE_AUDIO);
  facts.audio = a >= 0;
  if (facts.audio) facts.sample_rate = std::max(0, fmt->streams[a]->codecpar->sample_rate);
  const int v = first_stream(fmt, AVMEDIA_TYPE_VIDEO);
  if (v < 0) return facts;
  const AVStream* st = fmt->streams[v];
  facts.video = st->codecpar->width > 0 && st->codecpar->height > 0;
  facts.width = st->codecpar->width;
  facts.height = st->codecpar->height;
  facts.tb_num = st->time_base.num;
  facts.tb_den = st->time_base.den;
  if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0) facts.nominal_fps = av_q2d(st->avg_frame_rate);
  if (st->duration != AV_NOPTS_VALUE && st->duration > 0) facts.video_s = static_cast<double>(st->duration) * av_q2d(st->time_base);
  std::size_t matrix_size = 0;
  const std::uint8_t* matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &matrix_size);
  if (matrix != nullptr && matrix_size >= sizeof facts.display_matrix) {
    std::memcpy(facts.display_matrix.data(), matrix, sizeof facts.display_matrix);
    facts.has_display_matrix = true;
  }
  for (unsigned i = 0; i < fmt->nb_streams; ++i)
    if (static_cast<int>(i) != v) fmt->streams[i]->discard = AVDISCARD_ALL;
  PacketPtr pkt(av_packet_alloc());
  if (!pkt) return facts;
  for (int n = 0; n < FACT_PACKETS * 4;) {
    if (av_read_frame(fmt, pkt.get()) < 0) break;
    if (pkt->stream_index == v) {
      ++n;
      if (pkt->duration > 0 && (facts.min_frame_ticks == 0 || pkt->duration < facts.min_frame_ticks)) {
        facts.min_frame_ticks = pkt->duration;
      }
      if (pkt->pts != AV_NOPTS_VALUE && (!facts.first_pts || pkt->pts < *facts.first_pts)) facts.first_pts = pkt->pts;
      if (n >= FACT_PACKETS) {
        av_packet_unref(pkt.get());
        break;
      }
    }
    av_packet_unref(pkt.get());
  }
  return facts;
}

core::Result<Rendered, Failure> render(const Job& job) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
  const int rate = job.sample_rate > 0 ? job.sample_rate : DEFAULT_RATE;
  const auto began = SteadyClock::now();
  Deadline deadline{began + std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp(job.budget_s, 0.0, 1e7) * 1000))};
  if (job.stall_s > 0) {
    deadline.stall = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(std::min(job.stall_s, 1e7)));
  }
  deadline.stop = job.stop;
  auto last_report = began - std::chrono::seconds(1);
  auto report = [&](double fraction) {
    const auto now = SteadyClock::now();
    if (!job.progress || now - last_report < std::chrono::milliseconds(100)) return;
    last_report = now;
    job.progress(static_cast<float>(std::clamp(fraction, 0.0, 1.0)));
  };

  if (job.layers.frames > 0) {
    std::optional<Sound> mixed;
    if (!job.wav.empty()) {
      auto s = Decoding::open(job.wav, AVMEDIA_TYPE_AUDIO, &deadline);
      if (!s) return core::Err{failed(s.error(), deadline)};
      mixed.emplace(std::move(*s), rate);
      mixed->start(std::isfinite(job.wav_from_s) ? std::max(job.wav_from_s, -1e6) : 0.0);
    }
    return render_layers(job, deadline, mixed, report);
  }

  // The picture's source, its facts and a second reader for its sound.
  std::optional<Pictures> pictures;
  std::optional<Sound> clip_sound;
  MediaFacts facts;
  SourceLook look;
  AVRational source_tb{1, 1};
  bool any_sound = false;
  for (const Insert& i : job.inserts) any_sound = any_sound || (i.sound && !i.black);
  if (!job.source.empty()) {
    auto f = probe(job.source);
    if (!f) return core::Err{Failure{Failure::Kind::Failed, f.error()}};
    facts = *f;
    auto dec = Decoding::open(job.source, AVMEDIA_TYPE_VIDEO, &deadline);
    if (!dec) return core::Err{failed(dec.error(), deadline)};
    source_tb = dec->st()->time_base;
    look.sample_aspect = dec->st()->codecpar->sample_aspect_ratio;
    std::size_t size = 0;
    const std::uint8_t* matrix = av_stream_get_side_data(dec->st(), AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (matrix != nullptr && size >= 9 * sizeof(std::int32_t)) look.display_matrix.assign(matrix, matrix + size);
    pictures.emplace(std::move(*dec));
    if (any_sound && facts.audio) {
      auto s = Decoding::open(job.source, AVMEDIA_TYPE_AUDIO, &deadline);
      if (s) clip_sound.emplace(std::move(*s), rate);
    }
  }
  std::optional<Sound> mixed;
  if (!job.wav.empty()) {
    auto s = Decoding::open(job.wav, AVMEDIA_TYPE_AUDIO, &deadline);
    if (!s) return core::Err{failed(s.error(), deadline)};
    mixed.emplace(std::move(*s), rate);
    mixed->start(0);
  }

  if (pictures) {
    auto writer = open_writer(job, &facts, look, deadline);
    if (!writer) return core::Err{writer.error()};
    Writer w = std::move(*writer);

    const double frame_s = static_cast<double>(job.frame_num) / job.frame_den;
    std::int64_t total_frames = 0;
    bool open_ended = false;
    for (const Insert& i : job.inserts) {
      if (i.frames < 0) open_ended = true;
      else total_frames += i.frames;
    }
    std::int64_t k = 0;            // output frames written
    std::int64_t samples_done = 0; // output sound frames written
    std::vector<float> mix;
    const std::int64_t wav_limit =
        job.wav_limit_s >= 0 ? static_cast<std::int64_t>(std::llround(job.wav_limit_s * rate)) : -1;
    std::int64_t wav_done = 0;
    SwsPtr sws;

    // Sound up to the end of output frame `upto`, with the clip's own sound when it plays.
    auto sound_to = [&](std::int64_t upto, bool clip_plays) -> core::Status {
      const auto target = static_cast<std::int64_t>(std::llround(static_cast<double>(upto) * frame_s * rate));
      while (samples_done < target) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(target - samples_done, 4096));
        mix.assign(n * OUT_CHANNELS, 0.0f);
        if (clip_plays && clip_sound) {
          if (auto s = clip_sound->add_into(mix.data(), n); !s) return core::err(s.error());
        }
        if (mixed && (wav_limit < 0 || wav_done < wav_limit)) {
          const auto m = static_cast<std::size_t>(wav_limit < 0 ? static_cast<std::int64_t>(n)
                                                                : std::min<std::int64_t>(static_cast<std::int64_t>(n), wav_limit - wav_done));
          if (auto s = mixed->add_into(mix.data(), m); !s) return core::err(s.error());
          wav_done += static_cast<std::int64_t>(m);
        }
        if (auto s = w.add_audio(mix.data(), n); !s) return s;
        samples_done += static_cast<std::int64_t>(n);
      }
      return {};
    };

    auto put_picture = [&](const AVFrame* src) -> core::Status {
      int rc = av_frame_make_writable(w.vframe.get());
      if (rc < 0) return core::err(av_text(rc));
      if (src == nullptr) {
        paint_black(w.vframe.get());
      } else {
        sws.reset(sws_getCachedContext(sws.release(), src->width, src->height, static_cast<AVPixelFormat>(src->format),
                                       w.venc->width, w.venc->height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr,
                                       nullptr));
        if (!sws) return core::err(std::string("no picture converter for this source"));
        sws_scale(sws.get(), src->data, src->linesize, 0, src->height, w.vframe->data, w.vframe->linesize);
      }
      w.vframe->pts = k;
      if (auto s = w.encode(w.venc.get(), w.vst, w.vframe.get()); !s) return s;
      ++k;
      return {};
    };

    for (const Insert& ins : job.inserts) {
      if (deadline.passed()) return core::Err{deadline.ended()};
      const bool clip_plays = !ins.black && ins.sound && clip_sound.has_value();
      if (!ins.black && clip_sound && ins.sound) {
        clip_sound->start(static_cast<double>(ins.start) * job.tb_num / job.tb_den);
      }
      const AVFrame* frame = nullptr;
      if (!ins.black) {
        const std::int64_t ts = av_rescale_q(ins.start, AVRational{job.tb_num, job.tb_den}, source_tb);
        const auto half_frame = static_cast<std::int64_t>(std::llround(frame_s / 2 / av_q2d(source_tb)));
        auto first = pictures->first_at_or_after(ts - half_frame);
        if (!first) return core::Err{failed(first.error(), deadline)};
        frame = *first;
        if (frame == nullptr) frame = pictures->held();
      }
      for (std::int64_t n = 0; ins.frames < 0 || n < ins.frames; ++n) {
        if (deadline.passed()) return core::Err{deadline.ended()};
        if (n > 0 && !ins.black) {
          auto next = pictures->next();
          if (!next) return core::Err{failed(next.error(), deadline)};
          if (*next == nullptr) {
            if (ins.frames < 0) break;
            frame = pictures->held();
          } else {
            frame = *next;
          }
        }
        if (ins.frames < 0 && frame == nullptr) break;
        if (auto s = put_picture(frame); !s) return core::Err{failed(s.error(), deadline)};
        if (auto s = sound_to(k, clip_plays); !s) return core::Err{failed(s.error(), deadline)};
        report(open_ended ? (facts.video_s > 0 ? static_cast<double>(k) * frame_s / facts.video_s : 0.0)
                          : static_cast<double>(k) / std::max<std::int64_t>(1, total_frames));
      }
    }
    if (k == 0) return core::Err{Failure{Failure::Kind::Failed, "nothing to write"}};
    if (auto s = w.encode(w.venc.get(), w.vst, nullptr); !s) return core::Err{failed(s.error(), deadline)};
    if (auto s = w.push_audio(true); !s) return core::Err{failed(s.error(), deadline)};
    if (auto s = w.encode(w.aenc.get(), w.ast, nullptr); !s) return core::Err{failed(s.error(), deadline)};
    const int rc = av_write_trailer(w.out.get());
    if (rc < 0) return core::Err{failed(av_text(rc), deadline)};
    if (job.progress) job.progress(1.0f);
    return Rendered{k, static_cast<double>(k) * frame_s};
  }

  // Sound only: the WAV, whole or up to its limit.
  if (!mixed) return core::Err{Failure{Failure::Kind::Failed, "nothing to write"}};
  double wav_s = 0;
  if (auto f = probe(job.wav)) wav_s = f->duration_s;
  auto writer = open_writer(job, nullptr, look, deadline);
  if (!writer) return core::Err{writer.error()};
  Writer w = std::move(*writer);
  const std::int64_t limit = job.wav_limit_s >= 0 ? static_cast<std::int64_t>(std::llround(job.wav_limit_s * rate))
                                                  : std::numeric_limits<std::int64_t>::max();
  std::int64_t done = 0;
  std::vector<float> mix;
  while (done < limit && !mixed->exhausted()) {
    if (deadline.passed()) return core::Err{deadline.ended()};
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(4096, limit - done));
    mix.assign(n * OUT_CHANNELS, 0.0f);
    auto got = mixed->add_into(mix.data(), n);
    if (!got) return core::Err{failed(got.error(), deadline)};
    // The file's last piece is shorter: only what it held is written.
    if (auto s = w.add_audio(mix.data(), *got); !s) return core::Err{failed(s.error(), deadline)};
    done += static_cast<std::int64_t>(*got);
    if (wav_s > 0) report(static_cast<double>(done) / (wav_s * rate));
  }
  if (auto s = w.push_audio(true); !s) return core::Err{failed(s.error(), deadline)};
  if (auto s = w.encode(w.aenc.get(), w.ast, nullptr); !s) return core::Err{failed(s.error(), deadline)};
  const int rc = av_write_trailer(w.out.get());
  if (rc < 0) return core::Err{failed(av_text(rc), deadline)};
  if (job.progress) job.progress(1.0f);
  return Rendered{0, static_cast<double>(done) / rate};
}

}  // namespace marlow::av_compose
