// The chain run in blocks, as bakes stream it, against the chain over the whole sound held in
// memory, as bakes ran it before: every processor gives the same sound to within 1e-6 however
// the sound is cut into blocks; a bake from a file gives the same WAV whatever the file says of
// its length; and a bake's memory does not grow with the sound.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "dsp/buffer.hpp"
#include "dsp/chain.hpp"
#include "dsp/effects.hpp"
#include "media/media_fixtures.hpp"
#include "studio/dsp_whole_sound.hpp"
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

AudioBuf whole(AudioBuf buf, const std::vector<dsp::EffectSpec>& chain, std::uint64_t seed) {
  buf.ensure_channels(2);
  std::mt19937_64 noise(seed);
  whole_sound::run_chain(buf, chain, noise);
  return buf;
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

TEST(StreamedChain, EveryProcessorInBlocksGivesTheWholeSoundsResult) {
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
    for (std::size_t block : {std::size_t{333}, dsp::effects::BLOCK_FRAMES, row.sound.frames()}) {
      EXPECT_LE(worst_difference(streamed(row.sound, chain, block, 11), want), 1e-6)
          << row.name << ", blocks of " << block;
    }
  }
}

// The bake from a file, against the whole-sound chain over the same decoded sound written as a
// WAV: the same 16-bit samples (a sample may round the other way by one step), whether the file
// states its length exactly (a WAV), states it (a FLAC) or does not (a FLAC written to a pipe),
// with or without a trim that needs the length, and with a trim past the sound's end.
TEST(StreamedChain, ABakeFromAFileWritesTheWholeSoundsWav) {
  testkit::TempDir dir;
  const fs::path wav = two_tones(dir / "tones.wav", 3.0, 22050);
  const fs::path flac = two_tones(dir / "tones.flac", 3.0, 22050);
  const auto piped =
      testkit::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", "file:" + wav.string(), "-f", "flac", "pipe:1"});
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
