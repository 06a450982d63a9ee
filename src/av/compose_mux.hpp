// The export renderer's writing side: the output file, its H.264 and AAC encoders, and the
// sound's FIFO between the mix and the encoder's whole frames.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "av/compose_decode.hpp"

namespace marlow::av_compose {

constexpr int DEFAULT_RATE = 48000;
constexpr int OUT_CHANNELS = 2;
constexpr std::int64_t AUDIO_BIT_RATE = 256000;

// The output file and its encoders.
struct Writer {
  FormatPtr out;  // closed with avformat_free_context below
  CodecPtr venc;
  CodecPtr aenc;
  AVStream* vst = nullptr;
  AVStream* ast = nullptr;
  PacketPtr pkt{av_packet_alloc()};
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

std::string session_text(std::string_view what, int rc);

// What the output's picture stream keeps of the source's: its pixel shape and display matrix.
struct SourceLook {
  AVRational sample_aspect{0, 1};
  std::vector<std::uint8_t> display_matrix;
};

core::Result<Writer, Failure> open_writer(const Job& job, const MediaFacts* picture, const SourceLook& look,
                                          const Deadline& deadline);

}  // namespace marlow::av_compose
