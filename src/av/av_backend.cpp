// The FFmpeg side of the media door: the audio decoder and the container probe over
// libavformat, libavcodec and libswresample. Built twice: as the loadable module the program
// opens on first media use, and linked into test and helper programs.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "av/av_compose.hpp"
#include "av/av_module.hpp"
#include "av/av_open.hpp"
#include "av/media_probe.hpp"
#include "av/stereo_fold.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace marlow::av_backend {

namespace fs = std::filesystem;
using audio_decode::Format;
using audio_decode::Options;
using audio_decode::Piece;
using audio_decode::Sink;
using audio_decode::Totals;

namespace {

std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

int interrupted(void* opaque) {
  const auto* flag = static_cast<const std::atomic<bool>*>(opaque);
  return flag != nullptr && flag->load() ? 1 : 0;
}

// The layout a decoded buffer really has; an unstated one is taken as the default for its count.
AVChannelLayout layout_of(const AVChannelLayout& stated, int channels) {
  AVChannelLayout out{};
  if (stated.order != AV_CHANNEL_ORDER_UNSPEC && stated.nb_channels == channels) {
    av_channel_layout_copy(&out, &stated);
  } else {
    av_channel_layout_default(&out, channels);
  }
  return out;
}

class FfmpegDecoder final : public av_module::DecoderBackend {
 public:
  AVFormatContext* fmt = nullptr;
  AVCodecContext* dec = nullptr;
  SwrContext* swr = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;
  Options opt;
  Format stated;
  bool ran = false;

  // What the converter was set up for.
  int swr_in_rate = 0;
  int swr_in_format = -1;
  AVChannelLayout swr_in_layout{};
  int swr_out_rate = 0;
  int swr_out_channels = 0;

  std::vector<float> buf;
  Totals totals;

  ~FfmpegDecoder() override {
    swr_free(&swr);
    av_channel_layout_uninit(&swr_in_layout);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
  }

  bool cancelled() const { return opt.cancel != nullptr && opt.cancel->load(); }

  // Hands `frames` interleaved frames to the sink in bounded pieces.
  core::Status deliver(const float* data, std::size_t frames, int channels, int rate, const Sink& sink) {
    const std::size_t step = std::max<std::size_t>(1, opt.piece_frames);
    for (std::size_t at = 0; at < frames; at += step) {
      Piece piece{data + at * static_cast<std::size_t>(channels), std::min(step, frames - at), channels, rate};
      totals.frames += piece.frames;
      if (!sink(piece)) return core::err(std::string("stopped"));
    }
    return {};
  }

  // Drains what the converter still holds (the resampler's delay) into the sink.
  core::Status flush_converter(const Sink& sink) {
    if (swr == nullptr) return {};
    for (;;) {
      const int room = 4096;
      buf.resize(static_cast<std::size_t>(room) * static_cast<std::size_t>(swr_out_channels));
      auto* out = reinterpret_cast<std::uint8_t*>(buf.data());
      const int got = swr_convert(swr, &out, room, nullptr, 0);
      if (got < 0) return core::err(fmt::format("resample: {}", av_text(got)));
      if (got == 0) return {};
      if (auto s = deliver(buf.data(), static_cast<std::size_t>(got), swr_out_channels, swr_out_rate, sink); !s) {
        return s;
      }
    }
  }

  core::Status convert(const AVFrame* f, const Sink& sink) {
    const int channels = f->ch_layout.nb_channels;
    const int frames = f->nb_samples;
    if (channels <= 0 || frames <= 0 || f->sample_rate <= 0) return {};
    const int out_channels = opt.out_channels > 0 ? opt.out_channels : channels;
    const int out_rate = opt.out_rate > 0 ? opt.out_rate : f->sample_rate;

    // Already what the sink wants: no copy.
    if (f->format == AV_SAMPLE_FMT_FLT && out_channels == channels && out_rate == f->sample_rate) {
      if (auto s = flush_converter(sink); !s) return s;
      swr_free(&swr);
      return deliver(reinterpret_cast<const float*>(f->extended_data[0]), static_cast<std::size_t>(frames), channels,
                     out_rate, sink);
    }

    AVChannelLayout in_layout = layout_of(f->ch_layout, channels);
    const bool same = swr != nullptr && swr_in_rate == f->sample_rate && swr_in_format == f->format &&
                      av_channel_layout_compare(&swr_in_layout, &in_layout) == 0 && swr_out_rate == out_rate &&
                      swr_out_channels == out_channels;
    if (!same) {
      // The stream changed shape: what the old converter holds belongs before the new sound.
      if (auto s = flush_converter(sink); !s) {
        av_channel_layout_uninit(&in_layout);
        return s;
      }
      swr_free(&swr);
      AVChannelLayout out_layout{};
      if (out_channels == channels) {
        av_channel_layout_copy(&out_layout, &in_layout);
      } else {
        av_channel_layout_default(&out_layout, out_channels);
      }
      int rc = swr_alloc_set_opts2(&swr, &out_layout, AV_SAMPLE_FMT_FLT, out_rate, &in_layout,
                                   static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
      av_channel_layout_uninit(&out_layout);
      if (rc >= 0 && out_channels == 2 && channels > 2) {
        // More channels than two fold to stereo by the one rule every export follows.
        if (auto s = stereo_fold::set_on(swr, in_layout); !s) {
          av_channel_layout_uninit(&in_layout);
          swr_free(&swr);
          return core::err(fmt::format("resample: {}", s.error()));
        }
      }
      if (rc >= 0) rc = swr_init(swr);
      if (rc < 0) {
        av_channel_layout_uninit(&in_layout);
        swr_free(&swr);
        return core::err(fmt::format("resample: {}", av_text(rc)));
      }
      av_channel_layout_uninit(&swr_in_layout);
      av_channel_layout_copy(&swr_in_layout, &in_layout);
      swr_in_rate = f->sample_rate;
      swr_in_format = f->format;
      swr_out_rate = out_rate;
      swr_out_channels = out_channels;
    }
    av_channel_layout_uninit(&in_layout);

    const int room = swr_get_out_samples(swr, frames);
    if (room < 0) return core::err(fmt::format("resample: {}", av_text(room)));
    buf.resize(static_cast<std::size_t>(room) * static_cast<std::size_t>(out_channels) + 1);
    auto* out = reinterpret_cast<std::uint8_t*>(buf.data());
    const int got = swr_convert(swr, &out, room, const_cast<const std::uint8_t**>(f->extended_data), frames);
    if (got < 0) return core::err(fmt::format("resample: {}", av_text(got)));
    return deliver(buf.data(), static_cast<std::size_t>(got), out_channels, out_rate, sink);
  }

  // Takes every frame the decoder has ready.
  core::Status drain(const Sink& sink) {
    for (;;) {
      const int rc = avcodec_receive_frame(dec, frame);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
      if (rc == AVERROR_INVALIDDATA) {
        ++totals.skipped_packets;
        continue;
      }
      if (rc < 0) return core::err(fmt::format("decode: {}", av_text(rc)));
      auto status = convert(frame, sink);
      av_frame_unref(frame);
      if (!status) return status;
    }
  }

  const Format& format() const override { return stated; }

  core::Result<Totals> run(const Sink& sink) override {
    if (ran) return core::err(std::string("decode: already decoded"));
    ran = true;
    for (;;) {
      if (cancelled()) return core::err(std::string("cancelled"));
      const int rc = av_read_frame(fmt, pkt);
      if (rc < 0) {
        if (cancelled()) return core::err(std::string("cancelled"));
        // The end of the input, or a read error of the file itself, ends the sound normally.
        if (rc == AVERROR_EOF || rc == AVERROR(EIO)) break;
        return core::err(fmt::format("next_packet: {}", av_text(rc)));
      }
      if (pkt->stream_index != stream) {
        av_packet_unref(pkt);
        continue;
      }
      const int sent = avcodec_send_packet(dec, pkt);
      av_packet_unref(pkt);
      if (sent == AVERROR_INVALIDDATA) {
        ++totals.skipped_packets;
        continue;
      }
      if (sent < 0 && sent != AVERROR(EAGAIN)) return core::err(fmt::format("decode: {}", av_text(sent)));
      if (auto s = drain(sink); !s) return core::err(s.error());
    }
    avcodec_send_packet(dec, nullptr);
    if (auto s = drain(sink); !s) return core::err(s.error());
    if (auto s = flush_converter(sink); !s) return core::err(s.error());
    return totals;
  }
};

core::Result<std::unique_ptr<av_module::DecoderBackend>> open_decoder(const fs::path& absolute,
                                                                      const Options& options) {
  // FFmpeg's own chatter (timestamp notes, resync warnings) would go to our stderr for every
  // file; its errors still do, and ours come back as values.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
  auto impl = std::make_unique<FfmpegDecoder>();
  impl->opt = options;
  impl->fmt = avformat_alloc_context();
  if (impl->fmt == nullptr) return core::err(std::string("probe: out of memory"));
  impl->fmt->interrupt_callback.callback = interrupted;
  impl->fmt->interrupt_callback.opaque = const_cast<std::atomic<bool>*>(options.cancel);

  int rc = av_open::open_input(&impl->fmt, absolute);
  if (rc < 0) {
    impl->fmt = nullptr;  // freed by the failed call
    return core::err(fmt::format("probe: {}", av_text(rc)));
  }
  rc = avformat_find_stream_info(impl->fmt, nullptr);
  if (rc < 0) return core::err(fmt::format("probe: {}", av_text(rc)));

  const AVCodec* codec = nullptr;
  rc = av_find_best_stream(impl->fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (rc == AVERROR_STREAM_NOT_FOUND || rc == AVERROR_DECODER_NOT_FOUND) {
    // A stream whose codec has no decoder still is the default track; say which fails.
    for (unsigned i = 0; i < impl->fmt->nb_streams; ++i) {
      if (impl->fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
        return core::err(
            fmt::format("decoder: no decoder for {}", avcodec_get_name(impl->fmt->streams[i]->codecpar->codec_id)));
      }
    }
    return core::err(std::string("no default audio track"));
  }
  if (rc < 0) return core::err(fmt::format("probe: {}", av_text(rc)));
  impl->stream = rc;
  AVStream* st = impl->fmt->streams[impl->stream];
  for (unsigned i = 0; i < impl->fmt->nb_streams; ++i) {
    if (static_cast<int>(i) != impl->stream) impl->fmt->streams[i]->discard = AVDISCARD_ALL;
  }

  impl->dec = avcodec_alloc_context3(codec);
  if (impl->dec == nullptr) return core::err(std::string("decoder: out of memory"));
  rc = avcodec_parameters_to_context(impl->dec, st->codecpar);
  if (rc >= 0) rc = avcodec_open2(impl->dec, codec, nullptr);
  if (rc < 0) return core::err(fmt::format("decoder: {}", av_text(rc)));

  impl->pkt = av_packet_alloc();
  impl->frame = av_frame_alloc();
  if (impl->pkt == nullptr || impl->frame == nullptr) return core::err(std::string("decoder: out of memory"));

  Format& f = impl->stated;
  f.sample_rate = std::max(0, st->codecpar->sample_rate);
  f.channels = std::max(0, st->codecpar->ch_layout.nb_channels);
  f.layout_stated = f.channels > 0;
  // A length the demuxer only guessed from the bit rate is no stated length.
  if (st->duration != AV_NOPTS_VALUE && st->duration > 0 && f.sample_rate > 0 &&
      impl->fmt->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
    const std::int64_t n = av_rescale_q(st->duration, st->time_base, AVRational{1, f.sample_rate});
    if (n > 0) f.frames = static_cast<std::uint64_t>(n);
  }
  if (impl->fmt->duration != AV_NOPTS_VALUE && impl->fmt->duration > 0) {
    f.duration_s = static_cast<double>(impl->fmt->duration) / AV_TIME_BASE;
  }
  f.out_rate = options.out_rate > 0 ? options.out_rate : f.sample_rate;
  f.out_channels = options.out_channels > 0 ? options.out_channels : 0;
  return std::unique_ptr<av_module::DecoderBackend>(std::move(impl));
}

core::Result<std::optional<double>> duration_s(const fs::path& absolute) {
  AVFormatContext* ctx = nullptr;
  int rc = av_open::open_input(&ctx, absolute);
  if (rc < 0) return core::err(fmt::format("probe: {}", av_text(rc)));
  rc = avformat_find_stream_info(ctx, nullptr);
  std::optional<double> d;
  if (rc >= 0 && ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0) {
    d = static_cast<double>(ctx->duration) / AV_TIME_BASE;
  }
  avformat_close_input(&ctx);
  return d;
}

}  // namespace

const av_module::Table TABLE{.abi = av_module::ABI,
                             .layout = av_module::LAYOUT,
                             .open_decoder = open_decoder,
                             .duration_s = duration_s,
                             .probe_media = av_compose::probe,
                             .compose = av_compose::render};

}  // namespace marlow::av_backend

#ifdef MARLOW_AV_AS_MODULE
extern "C" __attribute__((visibility("default"))) const marlow::av_module::Table* marlow_av_module_table() {
  return &marlow::av_backend::TABLE;
}
#else
extern "C" const marlow::av_module::Table* marlow_av_builtin_table() { return &marlow::av_backend::TABLE; }
#endif
