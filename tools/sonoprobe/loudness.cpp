#include "sonoprobe/loudness.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "frame/media_input.hpp"
#include "sonoprobe/block_pipeline.hpp"
#include "sonoprobe/decode.hpp"
#include "sonoprobe/loudness_meter.hpp"
#include "sonoprobe/true_peak.hpp"
#include "sound/signal.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace marlow::sonoprobe {

using namespace marlow::sound;
namespace {

using ffmpeg_ptr::CodecPtr;
using ffmpeg_ptr::FramePtr;
using ffmpeg_ptr::PacketPtr;
using ffmpeg_ptr::SwrPtr;

// Frames handed to the two meters at a time: 170 ms at 48 kHz, 1 MB at the most channels.
constexpr std::size_t HAND_OVER_FRAMES = 8192;
// The most frames the converter writes at a time (2 MB at the most channels).
constexpr std::size_t CONVERT_FRAMES = 16384;

core::Json rounded_or_null(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return r1(*v);
}

bool meter_takes(int channels, int rate) {
  return rate >= MIN_METER_RATE && static_cast<long>(channels) * rate <= MAX_METER_SAMPLES_PER_S;
}

int stop_requested(void* flag) {
  return static_cast<const std::atomic<bool>*>(flag)->load(std::memory_order_relaxed) ? 1 : 0;
}

// The weight of an FFmpeg channel's energy in the loudness: low-frequency effects count for
// nothing, the side and rear channels weigh 1.41 (+1.5 dB), every other channel 1.0, as ffmpeg's
// meter weighs them.
double meter_weight(AVChannel channel) {
  switch (channel) {
    case AV_CHAN_LOW_FREQUENCY:
    case AV_CHAN_LOW_FREQUENCY_2: return 0.0;
    case AV_CHAN_BACK_LEFT:
    case AV_CHAN_BACK_CENTER:
    case AV_CHAN_BACK_RIGHT:
    case AV_CHAN_TOP_BACK_LEFT:
    case AV_CHAN_TOP_BACK_CENTER:
    case AV_CHAN_TOP_BACK_RIGHT:
    case AV_CHAN_SIDE_LEFT:
    case AV_CHAN_SIDE_RIGHT:
    case AV_CHAN_SURROUND_DIRECT_LEFT:
    case AV_CHAN_SURROUND_DIRECT_RIGHT: return 1.41;
    default: return 1.0;
  }
}

// The EBU R128 meter of one stream: interleaved float frames in, the reading out. Non-finite
// samples are measured as the silence they stand for (one NaN would otherwise poison the meter's
// filters for the rest of the file). Two meters take every frame, each on a thread of its own a few
// blocks behind the caller: the loudness meter and the true-peak meter.
class StreamMeter {
 public:
  // `weights` holds one weight per channel (meter_weight); nothing when the count or the rate is
  // out of range.
  static std::unique_ptr<StreamMeter> open(const std::vector<double>& weights, int rate);
  ~StreamMeter();
  StreamMeter(const StreamMeter&) = delete;
  StreamMeter& operator=(const StreamMeter&) = delete;

  int channels() const { return channels_; }
  int rate() const { return rate_; }
  // Takes `frames` frames of channels() samples each; may rewrite non-finite samples to 0.
  void add(float* interleaved, std::size_t frames);
  // Waits until both meters have taken every frame added; the reading. Nothing may be added after.
  LoudnessReading finish();

 private:
  StreamMeter(const std::vector<double>& weights, int rate);
  void hand_over();

  LoudnessMeter loudness_;
  TruePeakMeter peak_;
  int channels_;
  int rate_;
  std::vector<float> gathered_;           // frames for the next hand-over
  std::unique_ptr<BlockPipeline> lanes_;  // last, so its threads end before the meters go
};

std::unique_ptr<StreamMeter> StreamMeter::open(const std::vector<double>& weights, int rate) {
  const int channels = static_cast<int>(weights.size());
  if (channels <= 0 || channels > MAX_CHANNELS || !meter_takes(channels, rate)) return nullptr;
  return std::unique_ptr<StreamMeter>(new StreamMeter(weights, rate));
}

StreamMeter::StreamMeter(const std::vector<double>& weights, int rate)
    : loudness_(weights, rate, MAX_HISTORY_S * 1000),
      peak_(static_cast<int>(weights.size()), rate),
      channels_(static_cast<int>(weights.size())),
      rate_(rate) {
  gathered_.reserve(HAND_OVER_FRAMES * static_cast<std::size_t>(channels_));
  lanes_ = std::make_unique<BlockPipeline>(std::vector<BlockPipeline::Stage>{
      [this](std::span<const float> block, std::int64_t) { loudness_.add(block); },
      [this](std::span<const float> block, std::int64_t) { peak_.add(block); },
  });
}

StreamMeter::~StreamMeter() = default;

void StreamMeter::add(float* interleaved, std::size_t frames) {
  const std::size_t samples = frames * static_cast<std::size_t>(channels_);
  for (std::size_t i = 0; i < samples; ++i)
    if (!std::isfinite(interleaved[i])) interleaved[i] = 0.0f;
  const std::size_t whole = HAND_OVER_FRAMES * static_cast<std::size_t>(channels_);
  for (std::size_t at = 0; at < samples;) {
    const std::size_t n = std::min(samples - at, whole - gathered_.size());
    gathered_.insert(gathered_.end(), interleaved + at, interleaved + at + n);
    at += n;
    if (gathered_.size() == whole) hand_over();
  }
}

void StreamMeter::hand_over() {
  std::vector<float> block;
  block.reserve(HAND_OVER_FRAMES * static_cast<std::size_t>(channels_));
  block.swap(gathered_);
  lanes_->push(std::move(block), 0);
}

LoudnessReading StreamMeter::finish() {
  if (!gathered_.empty()) hand_over();
  lanes_->finish();
  LoudnessReading r;
  r.short_term = loudness_.short_term();
  const double integrated = loudness_.integrated();
  if (!std::isnan(integrated)) r.integrated = std::max(integrated, GATE_LUFS);
  r.range = loudness_.range();
  double peak = 0;
  for (int c = 0; c < channels_; ++c) peak = std::max(peak, peak_.peak(c));
  r.peak = 20.0 * std::log10(peak);  // silence: minus infinity, written as null
  return r;
}

// An owned channel layout. A layout that names no channels takes the usual layout of its channel count, as
// ffmpeg does with such a stream, so six anonymous channels are weighed as 5.1.
class Layout {
 public:
  Layout() = default;
  explicit Layout(const AVChannelLayout& from) {
    if (from.order == AV_CHANNEL_ORDER_UNSPEC) av_channel_layout_default(&l_, from.nb_channels);
    else if (av_channel_layout_copy(&l_, &from) < 0) av_channel_layout_default(&l_, from.nb_channels);
  }
  ~Layout() { av_channel_layout_uninit(&l_); }
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;
  Layout& operator=(Layout&& other) noexcept {
    std::swap(l_, other.l_);
    return *this;
  }
  // Non-const: FFmpeg 5.1's resampler set-up takes the layouts without const.
  AVChannelLayout* get() { return &l_; }
  bool operator==(const Layout& other) const { return av_channel_layout_compare(&l_, &other.l_) == 0; }

 private:
  AVChannelLayout l_{};
};

// Decoded frames to the meter: each converted to interleaved floats at the meter's rate and in the
// stream's first layout (a stream that changes its format, rate or layout midway is converted
// to what it began with). Gives up, leaving no reading, on a channel count out of range or a
// converter that cannot be set up.
class MeterFeed {
 public:
  bool feed(const AVFrame& f) {
    if (failed_) return false;
    if (f.nb_samples <= 0) return true;
    const int channels = f.ch_layout.nb_channels;
    if (channels <= 0 || channels > MAX_CHANNELS || f.sample_rate <= 0) return fail();
    Layout in(f.ch_layout);
    if (!meter_) {
      out_layout_ = Layout(f.ch_layout);
      std::vector<double> weights(static_cast<std::size_t>(channels));
      for (int i = 0; i < channels; ++i)
        weights[static_cast<std::size_t>(i)] =
            meter_weight(av_channel_layout_channel_from_index(out_layout_.get(), static_cast<unsigned>(i)));
      meter_ = StreamMeter::open(weights, meter_takes(channels, f.sample_rate) ? f.sample_rate : SR);
      if (!meter_) return fail();
    }
    if (!swr_ || f.format != in_format_ || f.sample_rate != in_rate_ || !(in == in_layout_)) {
      drain();
      SwrContext* raw = nullptr;
      if (swr_alloc_set_opts2(&raw, out_layout_.get(), AV_SAMPLE_FMT_FLT, meter_->rate(), in.get(),
                              static_cast<AVSampleFormat>(f.format), f.sample_rate, 0, nullptr) < 0)
        return fail();
      swr_.reset(raw);
      if (swr_init(raw) < 0) return fail();
      in_format_ = f.format;
      in_rate_ = f.sample_rate;
      in_layout_ = std::move(in);
    }
    return convert(f);
  }

  // The converter's last samples (those it holds back to resample across frames).
  void drain() {
    if (!swr_ || failed_) return;
    for (int n = 1; n > 0;) n = pass(nullptr, 0);
  }

  std::optional<LoudnessReading> finish() {
    if (!meter_) return std::nullopt;
    LoudnessReading reading = meter_->finish();  // the meter's threads end here, whatever came before
    if (failed_) return std::nullopt;
    return reading;
  }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }

  // In runs whose output fits the one buffer, so that a stream resampled up by a large ratio (a
  // header that claims 1 Hz) never needs a buffer the size of that ratio.
  bool convert(const AVFrame& f) {
    const auto format = static_cast<AVSampleFormat>(f.format);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    const std::size_t channels = static_cast<std::size_t>(f.ch_layout.nb_channels);
    const std::size_t stride = static_cast<std::size_t>(av_get_bytes_per_sample(format)) * (planar ? 1 : channels);
    const auto run = static_cast<int>(std::clamp<std::int64_t>(
        static_cast<std::int64_t>(CONVERT_FRAMES / 2) * in_rate_ / meter_->rate(), 1, CONVERT_FRAMES));
    in_.resize(planar ? channels : 1);
    for (int at = 0; at < f.nb_samples; at += run) {
      for (std::size_t p = 0; p < in_.size(); ++p) in_[p] = f.extended_data[p] + static_cast<std::size_t>(at) * stride;
      int n = pass(in_.data(), std::min(run, f.nb_samples - at));
      // A full buffer may leave more in the converter: taken with no new input (no flush).
      while (n == static_cast<int>(CONVERT_FRAMES)) n = pass(in_.data(), 0);
      if (n < 0) return fail();
    }
    return true;
  }

  // One call of the converter into the buffer, its output to the meter: the frames it gave, or
  // below 0 on an error. No input (nullptr) flushes what the converter holds.
  int pass(const std::uint8_t* const* in, int frames) {
    out_.resize(CONVERT_FRAMES * static_cast<std::size_t>(meter_->channels()));
    auto* out = reinterpret_cast<std::uint8_t*>(out_.data());
    const int n =
        swr_convert(swr_.get(), &out, static_cast<int>(CONVERT_FRAMES), const_cast<const std::uint8_t**>(in), frames);
    if (n < 0) fail();
    if (n > 0) meter_->add(out_.data(), static_cast<std::size_t>(n));
    return n;
  }

  std::unique_ptr<StreamMeter> meter_;
  Layout out_layout_;
  SwrPtr swr_;
  int in_format_ = -1;
  int in_rate_ = 0;
  Layout in_layout_;
  std::vector<const std::uint8_t*> in_;  // a run's start in each plane
  std::vector<float> out_;
  bool failed_ = false;
};

bool stopped(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_relaxed); }

}  // namespace

core::Json LoudnessReading::result() const {
  core::Json lufs = core::Json::array();
  for (const auto& v : short_term) {
    if (v && std::isfinite(*v) && *v > SHORT_TERM_FLOOR_LUFS) lufs.push_back(r1(*v));
    else lufs.push_back(nullptr);
  }
  core::Json j = core::Json::object();
  j["confidence"] = "strict";
  j["integrated_lufs"] = rounded_or_null(integrated);
  j["true_peak_dbtp"] = rounded_or_null(peak);
  j["lra_lu"] = rounded_or_null(range);
  j["short_term"] = core::Json{{"hop_ms", 1000}, {"lufs", lufs}};
  return j;
}

core::Json default_loudness() { return LoudnessReading{}.result(); }

core::Json measure_loudness(const std::string& path, const std::atomic<bool>* stop) {
  if (!frame::is_regular_file(path)) return default_loudness();
  AVIOInterruptCB interrupt{stop_requested, const_cast<std::atomic<bool>*>(stop)};
  const auto format = open_input(frame::media_url(path), stop ? &interrupt : nullptr);
  if (!format) return default_loudness();
  const int index = first_audio_stream(*format);
  if (index < 0) return default_loudness();
  const AVStream* stream = format->streams[index];
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) return default_loudness();
  CodecPtr decoder(avcodec_alloc_context3(codec));
  if (!decoder || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0) return default_loudness();
  decoder->pkt_timebase = stream->time_base;
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return default_loudness();
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!packet || !frame) return default_loudness();

  MeterFeed feed;
  // Every frame the decoder has ready; false once the feed gave up.
  auto take_frames = [&] {
    while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
      const bool ok = feed.feed(*frame);
      av_frame_unref(frame.get());
      if (!ok) return false;
    }
    return true;
  };
  bool ok = true;
  // A packet the decoder refuses is passed over, as ffmpeg does; a read error ends the stream.
  while (ok && !stopped(stop) && av_read_frame(format.get(), packet.get()) >= 0) {
    if (packet->stream_index == index) {
      (void)avcodec_send_packet(decoder.get(), packet.get());
      ok = take_frames();
    }
    av_packet_unref(packet.get());
  }
  if (ok && !stopped(stop)) {
    (void)avcodec_send_packet(decoder.get(), nullptr);
    ok = take_frames();
  }
  if (ok) feed.drain();
  const auto reading = feed.finish();
  return reading ? reading->result() : default_loudness();
}

LoudnessPass::LoudnessPass(const std::string& path) {
  try {
    thread_ = std::thread([this, path] {
      try {
        result_ = measure_loudness(path, &stop_);
      } catch (...) {
        result_ = default_loudness();  // out of memory: no reading rather than no answer
      }
    });
  } catch (...) {
    result_ = default_loudness();  // no thread to be had
  }
}

LoudnessPass::~LoudnessPass() {
  if (!done_) cancel();
}

void LoudnessPass::cancel() {
  stop_ = true;
  wait();
}

core::Json LoudnessPass::wait() {
  if (!done_) {
    if (thread_.joinable()) thread_.join();
    done_ = true;
  }
  return result_;
}

}  // namespace marlow::sonoprobe
