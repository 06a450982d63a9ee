// The export renderer's sound: a file's sound as stereo float from a start time on, and the
// mixed WAV written up to each picture.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "av/compose_mux.hpp"
#include "av/stereo_fold.hpp"

namespace marlow::av_compose {

// How far before its start a sound is decoded, so the first frame the start needs is whole.
constexpr double PREROLL_S = 0.2;

// A file's sound as 48 kHz stereo float from a start time on (stereo_fold's rule).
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
    const int got =
        swr_convert(swr_.get(), &dst, room, const_cast<const std::uint8_t**>(f->extended_data), f->nb_samples);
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
    av_channel_layout_uninit(&out);
    av_channel_layout_uninit(&in_layout_);
    in_layout_ = in;
    in_rate_ = f->sample_rate;
    in_format_ = f->format;
    if (rc < 0) return core::err(av_text(rc));
    // One channel whole on both sides, more than two folded so that nothing clips: the
    // resampler's own mix would put one channel 3 dB down and add 5.1 past full scale.
    if (auto s = stereo_fold::set_on(raw, in_layout_); !s) {
      swr_.reset();
      return s;
    }
    rc = swr_init(raw);
    if (rc < 0) {
      swr_.reset();
      return core::err(av_text(rc));
    }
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
        const auto m =
            static_cast<std::size_t>(limit < 0 ? static_cast<std::int64_t>(n)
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

}  // namespace marlow::av_compose
