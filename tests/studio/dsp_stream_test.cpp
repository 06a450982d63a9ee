// The chain run in blocks, as bakes stream it: each processor does what its parameters say,
// checked against ffmpeg's own filters on the same file or against results worked out for
// simple sounds (an impulse, a steady square wave, a constant); every processor gives the same
// sound to within 1e-6 however the sound is cut into blocks; a bake from a file gives the same
// WAV whatever the file says of its length; and a bake's memory does not grow with the sound.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <numbers>
#include <thread>

#include <fmt/format.h>

#include "dsp/buffer.hpp"
#include "dsp/chain.hpp"
#include "dsp/effects.hpp"
#include "media/media_fixtures.hpp"
#include "support/silent_flac.hpp"

using namespace marlow;
using dsp::buffer::AudioBuf;
namespace fs = std::filesystem;

namespace {

std::vector<dsp::EffectSpec> chain_of(const std::string& text) {
  auto chain = dsp::parse_chain(text);
  EXPECT_TRUE(chain.ok()) << text;
  return chain.ok() ? *chain : std::vector<dsp::EffectSpec>{};
}

// The chain's stages over a stereo copy of the sound, in blocks of `block` frames.
AudioBuf streamed(AudioBuf buf, const std::vector<dsp::EffectSpec>& chain, std::size_t block, std::uint64_t seed) {
  buf.ensure_channels(2);
  std::mt19937_64 noise(seed);
  std::vector<std::unique_ptr<dsp::effects::Stage>> stages;
  for (const auto& e : chain) {
    if (auto s = dsp::effects::make_stage(e, {buf.rate, buf.frames(), &noise})) stages.push_back(std::move(s));
  }
  for (std::size_t at = 0; at < buf.frames(); at += block) {
    const std::size_t n = std::min(block, buf.frames() - at);
    float* const ch[2] = {buf.channels[0].data() + at, buf.channels[1].data() + at};
    for (auto& s : stages) s->run(ch, 2, n, at);
  }
  return buf;
}

// The chain over the whole sound in one block.
AudioBuf whole(const AudioBuf& buf, const std::vector<dsp::EffectSpec>& chain, std::uint64_t seed) {
  return streamed(buf, chain, std::max<std::size_t>(buf.frames(), 1), seed);
}

double worst_difference(const AudioBuf& a, const AudioBuf& b) {
  EXPECT_EQ(a.channels.size(), b.channels.size());
  double worst = 0;
  for (std::size_t c = 0; c < std::min(a.channels.size(), b.channels.size()); ++c) {
    EXPECT_EQ(a.channels[c].size(), b.channels[c].size());
    for (std::size_t i = 0; i < std::min(a.channels[c].size(), b.channels[c].size()); ++i) {
      const double d = std::fabs(double(a.channels[c][i]) - double(b.channels[c][i]));
      if (std::isnan(d)) return INFINITY;
      worst = std::max(worst, d);
    }
  }
  return worst;
}

// Two different tones, left and right, so pans and stereo stages show.
fs::path two_tones(const fs::path& out, double seconds, int rate) {
  media_test::ffmpeg(
      {"-f", "lavfi", "-i",
       fmt::format("aevalsrc=0.5*sin(2*PI*440*t)|0.3*sin(2*PI*1375*t)+0.2*sin(2*PI*95*t):s={}:d={}", rate, seconds),
       out.string()});
  return out;
}

AudioBuf decoded(const fs::path& file) {
  auto d = dsp::buffer::decode_input(file);
  EXPECT_TRUE(d.ok()) << file << ": " << (d.ok() ? "" : d.error());
  return d.ok() ? *d : AudioBuf{};
}

const char* const EVERY_EFFECT = R"([
  {"effect":"eq","parameters":{"band_160hz":6,"band_2560hz":-9}},
  {"effect":"gain","automation":{"gain_db":[{"time":0,"value":-3},{"time":1.3,"value":4},{"time":2,"value":-1}]}},
  {"effect":"filter","parameters":{"filterType":"highpass","cutoff_hz":120}},
  {"effect":"delay","parameters":{"delayTime":0.25,"feedback":0.5,"mix":0.4}},
  {"effect":"compressor","parameters":{"threshold_db":-20,"ratio":4}},
  {"effect":"pan","automation":{"pan_amount":[{"time":0,"value":-0.8},{"time":3,"value":0.6}]}},
  {"effect":"reverb","parameters":{"roomSize":1.2,"wetLevel":0.5}},
  {"effect":"smootheq","parameters":{"band2_active":true,"band2_frequency":300,"band2_gain":5}},
  {"effect":"fade","parameters":{"fadeInType":"curve","fadeOutType":"linear","fadeInEndLevel":-4,"fadeOutStartLevel":-1}}
])";

TEST(StreamedChain, EveryProcessorInBlocksGivesTheResultOfOneBlock) {
  testkit::TempDir dir;
  const AudioBuf tones = decoded(two_tones(dir / "tones.flac", 3.0, 22050));
  const AudioBuf short_mono = decoded(media_test::sine(dir / "short.wav", 0.5, 8000, 1));
  ASSERT_EQ(tones.frames(), 66150u);
  struct Row {
    const char* name;
    const AudioBuf& sound;
    std::string chain;
  };
  const std::vector<Row> rows = {
      {"gain", tones, R"([{"effect":"gain","parameters":{"gain_db":-4.5}}])"},
      {"gain curve", tones,
       R"([{"effect":"gain","automation":{"gain_db":[{"time":0.2,"value":-20},{"time":2.5,"value":3}]}}])"},
      {"fade, a slope between the fades", tones,
       R"([{"effect":"fade","parameters":{"fadeInType":"linear","fadeOutType":"curve","fadeInDuration":0.7,"fadeOutDuration":1.1,
           "fadeInEndLevel":-6,"fadeOutStartLevel":-2,"fadeOutCurveIntensity":0.8}}])"},
      {"fade in only", tones,
       R"([{"effect":"fadeinout","parameters":{"fadeInType":"curve","fadeInCurveIntensity":0.2}}])"},
      {"fades of a short sound", short_mono,
       R"([{"effect":"fade","parameters":{"fadeInType":"linear","fadeOutType":"linear"}}])"},
      {"fade-out alone, the sound held at its start level before it", tones,
       R"([{"effect":"fade","parameters":{"fadeOutType":"curve","fadeOutCurveIntensity":0.1,"fadeOutStartLevel":-9,"fadeOutDuration":1.2}}])"},
      {"fades longer than the sound, meeting on a sample", tones,
       R"([{"effect":"fade","parameters":{"fadeInType":"curve","fadeOutType":"straight","fadeInDuration":2,"fadeOutDuration":2,
           "fadeInEndLevel":-3,"fadeOutStartLevel":-8,"fadeInCurveIntensity":0.9}}])"},
      {"delay", tones, R"([{"effect":"delay","parameters":{"delayTime":0.4,"feedback":0.6,"mix":0.5}}])"},
      {"delay, every value on a curve", tones,
       R"([{"effect":"delay","automation":{"delayTime":[{"time":0,"value":0.05},{"time":3,"value":0.9}],
           "feedback":[{"time":0,"value":0.9},{"time":3,"value":0.1}],"mix":{"values":[0.1,0.2,0.3,0.4,0.5,0.6,0.7,0.8,0.9,1,1]}}}])"},
      {"delay longer than the sound", short_mono, R"([{"effect":"delay","parameters":{"delayTime":5,"feedback":1}}])"},
      {"filter", tones,
       R"([{"effect":"filter","parameters":{"filterType":"bandpass","cutoff_hz":900,"resonance":4}}])"},
      {"filter with a swept cutoff", tones,
       R"([{"effect":"filter","parameters":{"filterType":"lowpass"},"automation":{"cutoff_hz":[{"time":0,"value":100},{"time":3,"value":8000}]}}])"},
      {"reverb by FFTs", tones, R"([{"effect":"reverb","parameters":{"roomSize":2.5,"predelay":0.02}}])"},
      {"reverb of a room longer than the sound", short_mono,
       R"([{"effect":"reverb","parameters":{"roomSize":10,"diffusion":1}}])"},
      {"reverb by the direct sum", short_mono,
       R"([{"effect":"reverb","parameters":{"roomSize":0.1,"predelay":0.001}}])"},
      {"eq", tones, R"([{"effect":"eq","parameters":{"band_40hz":16,"band_640hz":-12,"band_10240hz":8}}])"},
      {"smootheq", tones,
       R"([{"effect":"smootheq","parameters":{"band1_active":true,"band1_gain":9,"band1_frequency":440,"band5_active":true,"band5_gain":-9}}])"},
      {"compressor", tones,
       R"([{"effect":"compressor","parameters":{"threshold_db":-24,"ratio":12,"attack":0.001,"release":0.3}}])"},
      {"pan", tones, R"([{"effect":"pan","parameters":{"pan_amount":0.35}}])"},
      {"pan on a curve", tones,
       R"([{"effect":"pan","automation":{"pan_amount":[{"time":0,"value":-1},{"time":3,"value":1}]}}])"},
      {"every effect in one chain", tones, EVERY_EFFECT},
  };
  for (const auto& row : rows) {
    const auto chain = chain_of(row.chain);
    const AudioBuf want = whole(row.sound, chain, 11);
    AudioBuf input = row.sound;
    input.ensure_channels(2);
    EXPECT_GT(worst_difference(want, input), 1e-3) << row.name << ": the row changes the sound";
    for (std::size_t block : {std::size_t{333}, std::size_t{4097}, dsp::effects::BLOCK_FRAMES}) {
      EXPECT_LE(worst_difference(streamed(row.sound, chain, block, 11), want), 1e-6)
          << row.name << ", blocks of " << block;
    }
  }
}

// The bake from a file, against the chain over the same decoded sound in memory written as a
// WAV: the same 16-bit samples (a sample may round the other way by one step), whether the file
// states its length exactly (a WAV), states it (a FLAC) or does not (a FLAC written to a pipe),
// with or without a trim that needs the length, and with a trim past the sound's end.
TEST(StreamedChain, ABakeFromAFileWritesTheWholeSoundsWav) {
  testkit::TempDir dir;
  const fs::path wav = two_tones(dir / "tones.wav", 3.0, 22050);
  const fs::path flac = two_tones(dir / "tones.flac", 3.0, 22050);
  const auto piped = testkit::run_ffmpeg({"-loglevel", "error", "-i", "file:" + wav.string(), "-f", "flac", "pipe:1"});
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  const fs::path unstated = dir / "unstated.flac";
  testkit::write_file(unstated, piped.out);
  ASSERT_EQ(decoded(unstated).frames(), decoded(wav).frames());

  const std::string fade =
      R"([{"effect":"fade","parameters":{"fadeInType":"linear","fadeOutType":"linear","fadeInEndLevel":-5}}])";
  struct Row {
    const char* name;
    fs::path input;
    std::string chain;
    std::optional<double> start, end;
  };
  const std::vector<Row> rows = {
      {"every effect, a WAV", wav, EVERY_EFFECT, std::nullopt, std::nullopt},
      {"every effect, a FLAC", flac, EVERY_EFFECT, std::nullopt, std::nullopt},
      {"every effect, no stated length", unstated, EVERY_EFFECT, std::nullopt, std::nullopt},
      {"a fade, no stated length", unstated, fade, std::nullopt, std::nullopt},
      {"a fade in a window, no stated length", unstated, fade, 0.4, 2.2},
      {"a window, no stated length", unstated, R"([{"effect":"reverb"}])", 1.0, 1.5},
      {"a window from past the end keeps all", unstated, fade, 4.0, std::nullopt},
      {"a window from past the end keeps all, a WAV", wav, fade, 4.0, 9.0},
      {"a window ending past the end", flac, fade, 2.5, 60.0},
      {"an empty window keeps all", flac, R"([{"effect":"delay"}])", 2.0, 1.0},
  };
  for (const auto& row : rows) {
    const auto chain = chain_of(row.chain);
    AudioBuf want = decoded(row.input);
    if (row.start || row.end) want.clip_secs(row.end.has_value(), row.start.value_or(0.0), row.end.value_or(0.0));
    want = whole(want, chain, 5);
    ASSERT_TRUE(dsp::buffer::write_wav(want, dir / "want.wav").ok());
    std::mt19937_64 noise(5);
    dsp::BakeLimits limits;
    limits.noise = &noise;
    auto baked = dsp::bake_chain_trimmed(row.input, chain, dir / "baked.wav", row.start, row.end, limits);
    ASSERT_TRUE(baked.ok()) << row.name << ": " << baked.error();
    const std::string a = testkit::read_file(dir / "want.wav");
    const std::string b = testkit::read_file(dir / "baked.wav");
    ASSERT_EQ(a.size(), b.size()) << row.name;
    EXPECT_EQ(a.substr(0, 44), b.substr(0, 44)) << row.name;
    int off_by_one = 0;
    for (std::size_t i = 44; i + 1 < a.size(); i += 2) {
      const int x =
          static_cast<std::int16_t>(static_cast<unsigned char>(a[i]) | (static_cast<unsigned char>(a[i + 1]) << 8));
      const int y =
          static_cast<std::int16_t>(static_cast<unsigned char>(b[i]) | (static_cast<unsigned char>(b[i + 1]) << 8));
      ASSERT_LE(std::abs(x - y), 1) << row.name << " at byte " << i;
      off_by_one += x != y;
    }
    EXPECT_LT(off_by_one, 50) << row.name;
  }
}

// ---- each processor against a reckoning of its own ------------------------------------------

// A sound of `frames` frames at `rate` whose left and right channels are given sample by sample.
AudioBuf made(std::uint32_t rate, std::size_t frames, const std::function<double(std::size_t)>& left,
              const std::function<double(std::size_t)>& right) {
  AudioBuf buf;
  buf.rate = rate;
  buf.channels.assign(2, std::vector<float>(frames, 0.0f));
  for (std::size_t n = 0; n < frames; ++n) {
    buf.channels[0][n] = static_cast<float>(left(n));
    buf.channels[1][n] = static_cast<float>(right(n));
  }
  return buf;
}

AudioBuf processed(const AudioBuf& sound, const std::string& chain, std::uint64_t seed = 3) {
  return whole(sound, chain_of(chain), seed);
}

double db(double ratio) { return 20 * std::log10(ratio); }
double gain_of(double decibels) { return std::pow(10.0, decibels / 20); }

// The largest difference between a channel of ours and channel `c` of samples ffmpeg interleaved
// over `channels`, and the largest of ffmpeg's samples (so a silent answer never passes).
struct Against {
  double worst = 0, peak = 0;
};
Against against(const std::vector<float>& ours, const std::vector<double>& theirs, std::size_t c,
                std::size_t channels) {
  Against a;
  EXPECT_EQ(ours.size() * channels, theirs.size());
  for (std::size_t n = 0; n < ours.size() && n * channels + c < theirs.size(); ++n) {
    a.worst = std::max(a.worst, std::fabs(double(ours[n]) - theirs[n * channels + c]));
    a.peak = std::max(a.peak, std::fabs(theirs[n * channels + c]));
  }
  return a;
}

// Gains at the points of their curve, held past its ends; the pan's constant-power law on a sound
// in one channel, and the full turns, which move one channel whole into the other.
TEST(Processors, GainsAndPansFollowTheirLaws) {
  const AudioBuf ones = made(
      8000, 24000, [](std::size_t) { return 0.5; }, [](std::size_t) { return -0.25; });
  const AudioBuf fixed = processed(ones, R"([{"effect":"gain","parameters":{"gain_db":-4.5}}])");
  const AudioBuf curve = processed(
      ones, R"([{"effect":"gain","automation":{"gain_db":[{"time":0.2,"value":-20},{"time":2.5,"value":3}]}}])");
  struct At {
    std::size_t frame;
    double decibels;
  };
  for (const At& at : {At{0, -20}, At{1600, -20}, At{20000, 3}, At{23999, 3}}) {
    for (int c = 0; c < 2; ++c) {
      EXPECT_NEAR(curve.channels[c][at.frame], ones.channels[c][at.frame] * gain_of(at.decibels), 1e-6)
          << "frame " << at.frame;
      EXPECT_NEAR(fixed.channels[c][at.frame], ones.channels[c][at.frame] * gain_of(-4.5), 1e-6);
    }
  }
  // Between the points the gain lies between theirs and rises with time.
  EXPECT_LT(curve.channels[0][8000], curve.channels[0][12000]);
  EXPECT_GT(curve.channels[0][8000], ones.channels[0][8000] * gain_of(-20));

  const AudioBuf left_only = made(
      8000, 800, [](std::size_t n) { return 0.5 * std::sin(n * 0.3); }, [](std::size_t) { return 0.0; });
  const AudioBuf right_only = made(
      8000, 800, [](std::size_t) { return 0.0; }, [](std::size_t n) { return 0.5 * std::sin(n * 0.3); });
  struct Row {
    const char* name;
    const AudioBuf& sound;
    double pan;
    double left, right;  // what each output channel carries of the one that sounds
  };
  const double quarter = std::numbers::pi / 2;
  const Row rows[] = {
      {"left, at 0.35 to the right", left_only, 0.35, std::cos(0.35 * quarter), std::sin(0.35 * quarter)},
      {"right, at 0.6 to the left", right_only, -0.6, std::sin(0.6 * quarter), std::cos(0.6 * quarter)},
      {"left, in the middle", left_only, 0, 1, 0},
      {"left, fully right", left_only, 1, 0, 1},
      {"right, fully left", right_only, -1, 1, 0},
      {"right, turned right", right_only, 0.5, 0, 1},
  };
  for (const Row& row : rows) {
    const AudioBuf out =
        processed(row.sound, fmt::format(R"([{{"effect":"pan","parameters":{{"pan_amount":{}}}}}])", row.pan));
    const auto& source = row.sound.channels[0][1] != 0 ? row.sound.channels[0] : row.sound.channels[1];
    double worst = 0;
    for (std::size_t n = 0; n < source.size(); ++n) {
      worst = std::max(worst, std::fabs(out.channels[0][n] - source[n] * row.left));
      worst = std::max(worst, std::fabs(out.channels[1][n] - source[n] * row.right));
    }
    EXPECT_LE(worst, 1e-6) << row.name;
  }
}

// The filter, the five-band equaliser and the smooth equaliser against ffmpeg's own biquads
// (lowpass, highpass, bandpass of constant peak gain, equalizer) over the same file.
TEST(Processors, FiltersAndEqualisersMatchFfmpegsBiquads) {
  testkit::TempDir dir;
  const fs::path tones = two_tones(dir / "tones.flac", 1.0, 22050);
  const AudioBuf sound = decoded(tones);
  struct Row {
    std::string chain;
    std::string ffmpeg;
  };
  const std::vector<Row> rows = {
      {R"([{"effect":"filter","parameters":{"filterType":"bandpass","cutoff_hz":900,"resonance":4}}])",
       "bandpass=f=900:width_type=q:w=4"},
      {R"([{"effect":"filter","parameters":{"filterType":"lowpass","cutoff_hz":600,"resonance":0.7}}])",
       "lowpass=f=600:width_type=q:w=0.7"},
      {R"([{"effect":"filter","parameters":{"filterType":"highpass","cutoff_hz":120}}])",
       "highpass=f=120:width_type=q:w=1"},
      {R"([{"effect":"eq","parameters":{"band_40hz":16,"band_640hz":-12,"band_10240hz":8}}])",
       "equalizer=f=40:t=q:w=1:g=16,equalizer=f=160:t=q:w=1:g=0,equalizer=f=640:t=q:w=1:g=-12,"
       "equalizer=f=2560:t=q:w=1:g=0,equalizer=f=10240:t=q:w=1:g=8"},
      {R"([{"effect":"smootheq","parameters":{"band1_active":true,"band1_gain":9,"band1_frequency":440,
           "band5_active":true,"band5_gain":-9,"band3_gain":12}}])",
       "equalizer=f=440:t=q:w=1:g=9,equalizer=f=1000:t=q:w=1:g=-9"},
  };
  for (const Row& row : rows) {
    const AudioBuf ours = processed(sound, row.chain);
    const std::vector<double> theirs = testkit::decoded_samples(tones, "aformat=sample_fmts=dbl," + row.ffmpeg);
    for (std::size_t c = 0; c < 2; ++c) {
      const Against a = against(ours.channels[c], theirs, c, 2);
      EXPECT_GT(a.peak, 0.05) << row.ffmpeg;
      EXPECT_LE(a.worst, 1e-5) << row.ffmpeg << ", channel " << c;
    }
  }
}

// An impulse through the delay comes out as its echo train: the dry part, then an echo every
// delay time, each the last times the feedback; and with the delay time on a rising line, the
// first echo of a click lands where the output's own delay time reaches back to the click.
TEST(Processors, TheDelayEchoesAnImpulse) {
  const std::size_t click = 100;
  const AudioBuf impulse = made(
      8000, 8000, [&](std::size_t n) { return n == click ? 1.0 : 0.0; },
      [&](std::size_t n) { return n == click ? -0.5 : 0.0; });
  const AudioBuf out =
      processed(impulse, R"([{"effect":"delay","parameters":{"delayTime":0.1,"feedback":0.5,"mix":0.4}}])");
  for (std::size_t c = 0; c < 2; ++c) {
    const double height = c == 0 ? 1.0 : -0.5;
    for (std::size_t n = 0; n < impulse.frames(); ++n) {
      double want = 0;
      if (n == click) want = 0.6 * height;
      else if (n > click && (n - click) % 800 == 0) want = 0.4 * std::pow(0.5, double((n - click) / 800 - 1)) * height;
      ASSERT_NEAR(out.channels[c][n], want, 1e-6) << "channel " << c << ", frame " << n;
    }
  }
  // The delay time rises from 0.05 s to 0.45 s over the second: at output frame n it is
  // 0.05 + 0.4 n / 8000 s, so the click at frame 100 returns where n - 8000 (0.05 + 0.4 n / 8000)
  // = 100, at n = 500 / 0.6 (833.3: frame 833, 834 or both, as the delay rounds to frames).
  const AudioBuf swept = processed(
      impulse,
      R"([{"effect":"delay","parameters":{"feedback":0,"mix":1},"automation":{"delayTime":[{"time":0,"value":0.05},{"time":1,"value":0.45}]}}])");
  std::vector<std::size_t> heard;
  for (std::size_t n = 0; n < swept.frames(); ++n)
    if (std::fabs(swept.channels[0][n]) > 0.5) heard.push_back(n);
  ASSERT_FALSE(heard.empty());
  EXPECT_LE(heard.size(), 2u);
  for (std::size_t n : heard) EXPECT_NEAR(double(n), 500.0 / 0.6, 1.0);
}

// A steady square wave (its level the same at every sample) settles at the compressor's static
// curve: past the knee the level over the threshold is divided by the ratio, inside the knee the
// cut grows as the square of the way into it, below the knee there is none; a step up reaches
// 1 - 1/e of its cut one attack time after it.
TEST(Processors, TheCompressorSettlesOnItsStaticCurve) {
  const std::uint32_t rate = 8000;
  auto square = [&](double level, std::size_t from = 0) {
    return made(
        rate, 16000, [=](std::size_t n) { return n < from ? 0.0 : ((n / 40) % 2 ? level : -level); },
        [=](std::size_t n) { return n < from ? 0.0 : ((n / 40) % 2 ? -level : level); });
  };
  const std::string chain =
      R"([{"effect":"compressor","parameters":{"threshold_db":-20,"ratio":4,"knee":10,"attack":0.05,"release":0.3}}])";
  struct Row {
    double level_db, cut_db;
  };
  // Over the knee: (1/4 - 1) (L + 20); in it, (1/4 - 1) (L + 20 + 5)^2 / 20.
  const Row rows[] = {{-6, -0.75 * 14}, {-20, -0.75 * 25.0 / 20}, {-17, -0.75 * 64.0 / 20}, {-40, 0}};
  for (const Row& row : rows) {
    const AudioBuf out = processed(square(gain_of(row.level_db)), chain);
    const double settled = std::fabs(out.channels[0].back());
    EXPECT_NEAR(db(settled) - row.level_db, row.cut_db, 0.01) << "a square at " << row.level_db << " dB";
    EXPECT_FLOAT_EQ(std::fabs(out.channels[1].back()), float(settled));
  }
  const std::size_t step = 4000;
  const AudioBuf out = processed(square(gain_of(-6), step), chain);
  const double cut_after_attack = db(std::fabs(out.channels[0][step + 400])) + 6;
  EXPECT_NEAR(cut_after_attack, -10.5 * (1 - std::exp(-1.0)), 0.15);
}

// A reverb's response to an impulse: silent until the predelay, then the two channels' responses
// hold unit energy together; any sound through it is its convolution with those responses, as
// ffmpeg's own convolver (afir) works it out, by long responses and short ones alike.
TEST(Processors, TheReverbConvolvesWithAUnitEnergyResponse) {
  testkit::TempDir dir;
  struct Row {
    const char* name;
    double seconds;
    int rate;
    std::string parameters;
    double predelay;
  };
  const Row rows[] = {
      {"a room of 1.2 s", 2.0, 22050, R"("roomSize":1.2,"predelay":0.02,"diffusion":0.9)", 0.02},
      {"a room of 0.1 s", 0.5, 8000, R"("roomSize":0.1,"predelay":0.001)", 0.001},
  };
  std::optional<double> afir_gain;
  for (const Row& row : rows) {
    const std::string chain =
        fmt::format(R"([{{"effect":"reverb","parameters":{{{},"dryLevel":0,"wetLevel":1}}}}])", row.parameters);
    const fs::path tones = two_tones(dir / fmt::format("{}.flac", row.rate), row.seconds, row.rate);
    const AudioBuf sound = decoded(tones);
    const AudioBuf response = processed(made(
                                            row.rate, sound.frames(), [](std::size_t n) { return n == 0 ? 1.0 : 0.0; },
                                            [](std::size_t n) { return n == 0 ? 1.0 : 0.0; }),
                                        chain, 17);
    double energy = 0;
    std::size_t first = response.frames();
    for (const auto& ch : response.channels) {
      for (std::size_t n = 0; n < ch.size(); ++n) {
        energy += double(ch[n]) * ch[n];
        if (std::fabs(ch[n]) > 1e-9) first = std::min(first, n);
      }
    }
    EXPECT_NEAR(energy, 1.0, 1e-4) << row.name;
    EXPECT_GT(first, std::size_t(row.predelay * row.rate)) << row.name;

    // The responses as a stereo file of 64-bit samples, for afir.
    std::string raw;
    for (std::size_t n = 0; n < response.frames(); ++n) {
      for (const auto& ch : response.channels) {
        const double v = ch[n];
        raw.append(reinterpret_cast<const char*>(&v), sizeof v);
      }
    }
    testkit::write_file(dir / "response.raw", raw);
    const fs::path ir = dir / "response.wav";
    testkit::ffmpeg({"-f", "f64le", "-ar", std::to_string(row.rate), "-ac", "2", "-i", (dir / "response.raw").string(),
                     "-c:a", "pcm_f64le", ir.string()});
    const auto convolved = testkit::run_ffmpeg(
        {"-v", "error", "-i", "file:" + tones.string(), "-i", "file:" + ir.string(), "-filter_complex",
         "[0:a]aformat=sample_fmts=dbl[x];[x][1:a]afir=gtype=-1:irfmt=input:dry=1:wet=1,aformat=sample_fmts=dbl", "-f",
         "f64le", "-c:a", "pcm_f64le", "pipe:1"});
    ASSERT_EQ(convolved.exit_code, 0) << convolved.err;
    std::vector<double> theirs(convolved.out.size() / sizeof(double));
    std::memcpy(theirs.data(), convolved.out.data(), theirs.size() * sizeof(double));
    theirs.resize(std::min(theirs.size(), sound.frames() * 2));
    const AudioBuf ours = processed(sound, chain, 17);
    // afir scales what it gives by a fixed gain of its own (2 in this ffmpeg): the one factor
    // that best lays its answer on ours is taken out, and must be the same for every channel and
    // room; the response's own scale is held by its energy above.
    for (std::size_t c = 0; c < 2; ++c) {
      double cross = 0, own = 0;
      for (std::size_t n = 0; n < theirs.size() / 2; ++n) {
        cross += double(ours.channels[c][n]) * theirs[2 * n + c];
        own += theirs[2 * n + c] * theirs[2 * n + c];
      }
      ASSERT_GT(own, 0) << row.name;
      const double scale = cross / own;
      if (!afir_gain) afir_gain = 1 / scale;
      EXPECT_NEAR(1 / scale, *afir_gain, 1e-4 * *afir_gain) << row.name << ", channel " << c;
      std::vector<double> scaled(theirs.size());
      for (std::size_t i = 0; i < theirs.size(); ++i) scaled[i] = theirs[i] * scale;
      std::vector<float> kept(ours.channels[c].begin(), ours.channels[c].begin() + theirs.size() / 2);
      const Against a = against(kept, scaled, c, 2);
      EXPECT_GT(a.peak, 0.05) << row.name;
      EXPECT_LE(a.worst, 1e-4 * a.peak) << row.name << ", channel " << c;
    }
  }
}

// Fades on a constant sound, level by level: a straight fade runs straight in decibels from its
// start level to its end level; between the fades the level runs straight from the fade-in's end
// to the fade-out's start; a curved fade meets the same ends, and above intensity 0.5 keeps near
// the lower level for longer (under the straight line when rising), below it near the higher.
TEST(Processors, FadesRunBetweenTheirLevels) {
  const AudioBuf ones = made(
      8000, 16000, [](std::size_t) { return 0.5; }, [](std::size_t) { return 0.5; });
  auto level_at = [&](const AudioBuf& out, double t) {
    return db(out.channels[0][static_cast<std::size_t>(t * 8000)] / 0.5);
  };
  const AudioBuf straight = processed(
      ones,
      R"([{"effect":"fade","parameters":{"fadeInType":"linear","fadeOutType":"linear","fadeInEndLevel":-6,"fadeOutStartLevel":0,"fadeOutEndLevel":-60}}])");
  struct At {
    double t, level;
  };
  for (const At& at : {At{0.25, -63}, At{0.5, -6}, At{1.0, -3}, At{1.5, 0}, At{1.75, -30}}) {
    EXPECT_NEAR(level_at(straight, at.t), at.level, 0.02) << "at " << at.t << " s";
  }
  EXPECT_LT(level_at(straight, 0), -119);
  for (double intensity : {0.8, 0.2}) {
    const AudioBuf curved = processed(
        ones,
        fmt::format(
            R"([{{"effect":"fade","parameters":{{"fadeInType":"curve","fadeInDuration":1,"fadeInStartLevel":-40,"fadeInEndLevel":0,"fadeInCurveIntensity":{}}}}}])",
            intensity));
    EXPECT_NEAR(level_at(curved, 0), -40, 0.01) << intensity;
    EXPECT_NEAR(level_at(curved, 1.0), 0, 0.01) << intensity;
    EXPECT_NEAR(level_at(curved, 1.5), 0, 0.01) << intensity;
    const double middle = level_at(curved, 0.5);
    if (intensity > 0.5) {
      EXPECT_LT(middle, -25) << "the curve keeps near the lower level";
    } else {
      EXPECT_GT(middle, -15) << "the curve keeps near the higher level";
    }
    double last = -1000;
    for (double t = 0; t < 1.0; t += 0.01) {
      EXPECT_GE(level_at(curved, t), last - 1e-6) << intensity << " at " << t;
      last = level_at(curved, t);
    }
  }
}

std::string le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}

// A 16-bit stereo WAV header stating `rate`, with `frames` frames of silence.
std::string wav_of(std::uint32_t rate, std::uint32_t frames) {
  return "RIFF" + le32(36 + frames * 4) + "WAVE" + "fmt " + le32(16) + std::string("\x01\x00\x02\x00", 4) + le32(rate) +
         le32(rate * 4) + std::string("\x04\x00\x10\x00", 4) + "data" + le32(frames * 4) +
         std::string(frames * 4, '\0');
}

// Inputs and outputs a bake must refuse, each by a clear error that leaves nothing at the
// output's name, and odd names it must bake as any other.
TEST(StreamedChain, HostileInputsAndOutputsAreRefusedAndLeaveNothing) {
  testkit::TempDir dir;
  const fs::path good = media_test::sine(dir / "good.flac", 0.5, 8000, 1);
  testkit::write_file(dir / "fast.wav", wav_of(4'000'000'000u, 64));
  testkit::write_file(dir / "fastest.wav", wav_of(768'001, 64));
  ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe.flac").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.wav");
  fs::create_symlink("/dev/zero", dir / "zero.wav");
  fs::create_directory(dir / "real");
  fs::copy_file(good, dir / "real" / "-\nodd name.flac");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  fs::create_directory(dir / "out");
  const std::string reverb = R"([{"effect":"reverb"},{"effect":"fade","parameters":{"fadeInType":"linear"}}])";

  struct Row {
    const char* name;
    fs::path input;
    fs::path output;
    std::string error;  // empty: bakes
  };
  const std::vector<Row> rows = {
      {"a rate of four billion", dir / "fast.wav", dir / "out" / "a.wav",
       "decode: a sample rate of 4000000000 Hz, more than the 768000 a bake takes"},
      {"a rate just over the bound", dir / "fastest.wav", dir / "out" / "a.wav",
       "decode: a sample rate of 768001 Hz, more than the 768000 a bake takes"},
      {"a FIFO named .wav", dir / "pipe.wav", dir / "out" / "a.wav", "wav open: not a regular file"},
      {"a FIFO", dir / "pipe.flac", dir / "out" / "a.wav", "open:"},
      {"a folder", dir / "folder.wav", dir / "out" / "a.wav", "wav open: not a regular file"},
      {"a device behind a link", dir / "zero.wav", dir / "out" / "a.wav", "wav open: not a regular file"},
      {"the output is a folder", good, dir / "out", "wav create: Is a directory"},
      {"the output's folder is missing", good, dir / "none" / "a.wav", "wav create: No such file or directory"},
      {"a name with a newline and a leading dash, through a linked folder", dir / "linked" / "-\nodd name.flac",
       dir / "out" / "-\nodd.wav", ""},
  };
  for (const auto& row : rows) {
    auto r = dsp::bake_chain_json_trimmed(row.input, reverb, row.output, std::nullopt, std::nullopt);
    if (row.error.empty()) {
      ASSERT_TRUE(r.ok()) << row.name << ": " << r.error();
      EXPECT_EQ(fs::file_size(row.output), 44u + 4000u * 4u) << row.name;
      continue;
    }
    ASSERT_FALSE(r.ok()) << row.name;
    EXPECT_EQ(r.error().rfind(row.error, 0), 0u) << row.name << ": " << r.error();
    EXPECT_TRUE(fs::is_directory(dir / "out")) << row.name;
    if (row.output != dir / "out") {
      EXPECT_FALSE(fs::exists(row.output)) << row.name;
    }
  }
  EXPECT_TRUE(fs::exists(good));
}

// A bake stopped while it writes answers as cancelled and leaves no file.
TEST(StreamedChain, ACancelledBakeLeavesNoFile) {
  testkit::TempDir dir;
  const fs::path in = testkit::silent_flac(dir / "long.flac", 1800, true, 8000, true);
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  std::thread stopper([&] {
    std::error_code ec;
    while (!ended && fs::file_size(dir / "out.wav", ec) < 100'000) std::this_thread::yield();
    stop = true;
  });
  auto r = dsp::bake_chain_json_trimmed(in, R"([{"effect":"reverb"}])", dir / "out.wav", std::nullopt, std::nullopt,
                                        {0, &stop});
  ended = true;
  stopper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), dsp::CANCELLED);
  EXPECT_FALSE(fs::exists(dir / "out.wav"));
}

std::uint64_t peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// Three hours of stereo silence with a reverb, at 2 kHz: held whole, the sound alone would take
// 165 MiB of floats and the reverb's output as much again. The bake's peak stays far under
// that (the bound leaves room for the checked build's own bookkeeping of freed memory).
TEST(StreamedChain, ThreeHoursBakeInFlatMemory) {
  testkit::TempDir dir;
  const fs::path in = testkit::silent_flac(dir / "three-hours.flac", 3 * 3600, true, 2000, true);
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t before = peak_resident_kib();
  auto r = dsp::bake_chain_json_trimmed(in, R"([{"effect":"reverb"},{"effect":"gain","parameters":{"gain_db":3}}])",
                                        dir / "out.wav", std::nullopt, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  const std::uint64_t frames = (std::uint64_t{3 * 3600 * 2000} + 4095) / 4096 * 4096;
  EXPECT_EQ(fs::file_size(dir / "out.wav"), 44 + frames * 4);
  const std::uint64_t grew_mib = (peak_resident_kib() - before) / 1024;
  EXPECT_LT(grew_mib, 128u) << "the peak grew by " << grew_mib << " MiB";
}

}  // namespace
