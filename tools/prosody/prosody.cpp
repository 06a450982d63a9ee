#include "prosody/prosody.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>

#include <sndfile.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "av/ffmpeg_ptr.hpp"
#include "frame/media_input.hpp"
#include "sound/feature_classifier.hpp"
#include "sound/signal.hpp"

namespace marlow::prosody {
namespace {

// What the classifier is fed: the rate it was built for.
constexpr int CLASSIFIER_RATE = 48000;

struct SoundFile {
  struct Close {
    void operator()(SNDFILE* f) const { sf_close(f); }
  };
  std::unique_ptr<SNDFILE, Close> file;
  SF_INFO info{};
};

core::Result<SoundFile> open_sound(const std::string& path) {
  SoundFile s;
  s.file.reset(sf_open(path.c_str(), SFM_READ, &s.info));
  if (!s.file) return core::err(std::string(sf_strerror(nullptr)));
  if (s.info.samplerate <= 0 || s.info.samplerate > MAX_SAMPLE_RATE)
    return core::err("a sample rate of " + std::to_string(s.info.samplerate) + " Hz is not one a sound file has");
  if (s.info.channels <= 0) return core::err(std::string("the file has no channel"));
  if (s.info.frames < 0) return core::err(std::string("the file has no length"));
  return s;
}

// Frames read at once: at most READ_SAMPLES samples whatever the number of channels.
sf_count_t piece_frames(const SF_INFO& info) { return std::max<sf_count_t>(1, READ_SAMPLES / info.channels); }

float finite_or_silence(float s) { return std::isfinite(s) ? s : 0.0f; }

struct Resampler {
  ffmpeg_ptr::SwrPtr ctx;

  static core::Result<Resampler> make(int from_rate) {
    SwrContext* raw = nullptr;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, CLASSIFIER_RATE, &mono, AV_SAMPLE_FMT_FLT, from_rate, 0,
                            nullptr) < 0)
      return core::err(std::string("the resampler could not be set up"));
    Resampler r;
    r.ctx.reset(raw);
    if (swr_init(raw) < 0) return core::err(std::string("the resampler could not be set up"));
    return r;
  }

  // Resampled samples for `in` (empty in: what is still held at the end).
  std::vector<float> convert(const std::vector<float>& in) {
    const int in_n = static_cast<int>(in.size());
    const int cap = swr_get_out_samples(ctx.get(), in_n);
    if (cap <= 0) return {};
    std::vector<float> out(static_cast<std::size_t>(cap));
    auto* out_ptr = reinterpret_cast<std::uint8_t*>(out.data());
    const auto* in_ptr = reinterpret_cast<const std::uint8_t*>(in.data());
    const int n = swr_convert(ctx.get(), &out_ptr, cap, in.empty() ? nullptr : &in_ptr, in_n);
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
  }
};

}  // namespace

std::optional<std::string_view> reaction_kind(std::string_view identifier) {
  std::string lower(identifier);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  struct Row {
    std::initializer_list<std::string_view> parts;
    std::string_view kind;
  };
  static const Row ROWS[] = {
      {{"laugh", "giggl", "chuckl", "snicker"}, "laughter"},
      {{"applause", "clap"}, "applause"},
      {{"cheer"}, "cheering"},
      {{"crowd", "chatter"}, "crowd"},
      {{"boo"}, "booing"},
      {{"gasp"}, "gasp"},
  };
  for (const auto& row : ROWS)
    for (auto part : row.parts)
      if (lower.find(part) != std::string::npos) return row.kind;
  return std::nullopt;
}

double window_seconds(const frame::Frame& frame) {
  const auto text = frame.arg("win");
  if (!text) return DEFAULT_WIN_S;
  return frame::parse_c_number(*text).value_or(DEFAULT_WIN_S);
}

std::optional<Reaction> best_reaction(std::int64_t t_ms, const std::vector<Label>& labels) {
  std::optional<Reaction> best;
  double best_conf = 0;
  for (const auto& label : labels) {
    const auto kind = reaction_kind(label.identifier);
    if (!kind || !(label.confidence > MIN_REACTION_CONF)) continue;
    if (best && !(label.confidence > best_conf)) continue;
    best_conf = label.confidence;
    best = Reaction{t_ms, std::string(*kind), sound::r3(label.confidence)};
  }
  return best;
}

core::Result<std::vector<Reaction>> reactions_pass(const std::string& path, double window_s) {
  if (!sound::FeatureClassifier::accepts_window(window_s))
    return core::err("the classifier takes windows of " +
                     frame::json_text(sound::FC_WINDOW_MIN_S, frame::Keys::AsBuilt) + " to " +
                     frame::json_text(sound::FC_WINDOW_MAX_S, frame::Keys::AsBuilt) + " s");
  auto opened = open_sound(path);
  if (!opened) return core::err(opened.error());
  SoundFile& s = *opened;
  auto resampler = Resampler::make(s.info.samplerate);
  if (!resampler) return core::err(resampler.error());

  sound::FeatureClassifier classifier(window_s);
  std::int64_t position = 0;
  auto feed = [&](const std::vector<float>& samples) {
    if (samples.empty()) return;
    classifier.feed(samples, position);
    position += static_cast<std::int64_t>(samples.size());
  };
  const sf_count_t piece = piece_frames(s.info);
  const auto channels = static_cast<std::size_t>(s.info.channels);
  std::vector<float> interleaved(static_cast<std::size_t>(piece) * channels);
  std::vector<float> mono;
  for (;;) {
    const sf_count_t got = sf_readf_float(s.file.get(), interleaved.data(), piece);
    if (got <= 0) break;
    // The classifier hears what a listener would: every channel, mixed.
    mono.assign(static_cast<std::size_t>(got), 0.0f);
    for (std::size_t i = 0; i < mono.size(); ++i) {
      double sum = 0;
      for (std::size_t c = 0; c < channels; ++c) sum += finite_or_silence(interleaved[i * channels + c]);
      mono[i] = static_cast<float>(sum / static_cast<double>(channels));
    }
    feed(resampler->convert(mono));
  }
  if (sf_error(s.file.get()) != SF_ERR_NO_ERROR) return core::err(std::string(sf_strerror(s.file.get())));
  feed(resampler->convert({}));
  classifier.complete();

  std::vector<Reaction> reactions;
  for (const auto& row : classifier.rows()) {
    const std::vector<Label> labels{
        {sound::SPEECH_LABEL, row.speech}, {sound::MUSIC_LABEL, row.music}, {sound::APPLAUSE_LABEL, row.applause}};
    if (auto r = best_reaction(static_cast<std::int64_t>(row.t * 1000.0), labels)) reactions.push_back(*r);
  }
  return reactions;
}

Energy energy_pass(const std::string& path) {
  Energy e;
  auto opened = open_sound(path);
  if (!opened) {
    e.error = opened.error();
    return e;
  }
  SoundFile& s = *opened;
  const double sr = s.info.samplerate;
  e.duration_ms = static_cast<std::int64_t>(static_cast<double>(s.info.frames) / sr * 1000.0);
  const sf_count_t chunk = std::max<sf_count_t>(1, static_cast<std::uint32_t>(sr * 0.5));
  const sf_count_t piece = std::min(chunk, piece_frames(s.info));
  const auto channels = static_cast<std::size_t>(s.info.channels);
  std::vector<float> buf(static_cast<std::size_t>(piece) * channels);

  std::vector<std::pair<std::int64_t, double>> raw;
  double peak = 1e-9;
  sf_count_t position = 0;
  while (position < s.info.frames) {
    sf_count_t n = 0;
    double sum = 0;
    while (n < chunk) {
      const sf_count_t want = std::min(chunk - n, piece);
      const sf_count_t got = sf_readf_float(s.file.get(), buf.data(), want);
      if (got <= 0) break;
      for (sf_count_t i = 0; i < got; ++i) {
        const double v = finite_or_silence(buf[static_cast<std::size_t>(i) * channels]);
        sum += v * v;
      }
      n += got;
      if (got < want) break;
    }
    if (sf_error(s.file.get()) != SF_ERR_NO_ERROR) {
      e.error = sf_strerror(s.file.get());
      return e;
    }
    if (n == 0) break;
    const double rms = std::sqrt(sum / static_cast<double>(n));
    raw.emplace_back(static_cast<std::int64_t>(static_cast<double>(position) / sr * 1000.0), rms);
    peak = std::max(peak, rms);
    position += n;
  }
  for (auto [t, rms] : raw) e.chunks.emplace_back(t, sound::r3(rms / peak));
  return e;
}

core::Json answer(const std::vector<Reaction>& reactions, const Energy& energy) {
  core::Json r = core::Json::array();
  for (const auto& x : reactions) r.push_back({{"t_ms", x.t_ms}, {"kind", x.kind}, {"conf", x.conf}});
  core::Json e = core::Json::array();
  for (auto [t, rms] : energy.chunks) e.push_back({{"t_ms", t}, {"rms", rms}});
  return {{"ok", true},
          {"reactions", r},
          {"energy", e},
          {"duration_ms", energy.duration_ms},
          {"reaction_count", static_cast<std::int64_t>(reactions.size())}};
}

core::Result<core::Json> run(const frame::Frame& frame) {
  const auto in = frame.arg("in");
  if (!in) return core::err(std::string(USAGE));
  const double window_s = window_seconds(frame);
  if (auto refusal = frame::media_input_refusal(*in)) return core::err(*refusal);

  auto reactions = reactions_pass(*in, window_s);
  if (!reactions) frame.note("sound analysis failed: " + reactions.error());
  const Energy energy = energy_pass(*in);
  if (energy.error) frame.note("energy read failed: " + *energy.error);
  return answer(reactions ? *reactions : std::vector<Reaction>{}, energy);
}

}  // namespace marlow::prosody
