#include <gtest/gtest.h>

#include <ebur128.h>

#include <chrono>
#include <cstdio>
#include <cmath>
#include <future>
#include <limits>
#include <random>
#include <sstream>
#include <sys/stat.h>

#include "sonoprobe/loudness.hpp"
#include "sonoprobe/loudness_meter.hpp"
#include "sonoprobe/true_peak.hpp"
#include "sonoprobe_fixtures.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace marlow::sonoprobe;
using core::Json;
using fixtures::plain;
namespace fs = std::filesystem;

namespace {

// A bound on one reading, not a speed goal: a pass that waits on a FIFO fails the test here
// instead of holding the suite.
constexpr auto HANG_GUARD = std::chrono::minutes(3);

const Json EMPTY = {{"confidence", "strict"},
                    {"integrated_lufs", nullptr},
                    {"true_peak_dbtp", nullptr},
                    {"lra_lu", nullptr},
                    {"short_term", {{"hop_ms", 1000}, {"lufs", Json::array()}}}};

// ffmpeg's own meter on the file, run as sonoprobe ran it before it measured in process: the
// summary's integrated loudness, loudness range and true peak ("-inf" and the like: nothing).
struct PeerReading {
  std::optional<double> integrated, range, peak;
};
PeerReading ffmpeg_meter(const fs::path& file) {
  const auto r = testkit::run_ffmpeg(
      {"-i", "file:" + file.string(), "-vn", "-map", "0:a:0", "-af", "ebur128=peak=true", "-f", "null", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  PeerReading out;
  std::istringstream lines(r.err.substr(std::min(r.err.rfind("Summary:"), r.err.size())));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string label, value;
    words >> label >> value;
    char* end = nullptr;
    const double v = std::strtod(value.c_str(), &end);
    const auto number = end != value.c_str() && std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
    if (label == "I:") out.integrated = number;
    else if (label == "LRA:") out.range = number;
    else if (label == "Peak:") out.peak = number;
  }
  return out;
}

std::optional<double> number(const Json& j) {
  return j.is_number() ? std::optional<double>(j.get<double>()) : std::nullopt;
}

Json measure(const fs::path& file) {
  auto reading = std::async(std::launch::async, [file] { return measure_loudness(file.string()); });
  if (reading.wait_for(HANG_GUARD) != std::future_status::ready) {
    std::fprintf(stderr, "the reading of %s did not end\n", file.c_str());
    std::abort();  // a thread blocked in FFmpeg cannot be joined
  }
  return reading.get();
}

class Loudness : public ::testing::Test {
 protected:
  testkit::ScopedHome home;
  testkit::TempDir dir;
};

}  // namespace

TEST(SonoprobeLoudness, ReadingsRoundToOneDecimalAndNullWhatIsNoValue) {
  constexpr double INF = std::numeric_limits<double>::infinity();
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    LoudnessReading reading;
    Json integrated, range, peak, short_term;
  } cases[] = {
      // Halves away from zero.
      {{{-20.04, -21.05}, -19.44, 6.25, -0.55}, -19.4, 6.3, -0.6, Json::array({-20.0, -21.1})},
      // Only short-term values have the floor; the integrated loudness at the gate stays a number.
      {{{-70.0, -120.7, -69.9, -INF, NaN, std::nullopt}, -70.0, 0.0, -INF},
       -70.0,
       0.0,
       nullptr,
       Json::array({nullptr, nullptr, -69.9, nullptr, nullptr, nullptr})},
      {{{}, -INF, NaN, INF}, nullptr, nullptr, nullptr, Json::array()},
      {{{}, std::nullopt, std::nullopt, std::nullopt}, nullptr, nullptr, nullptr, Json::array()},
  };
  for (const auto& c : cases) {
    const Json j = c.reading.result();
    EXPECT_EQ(j["integrated_lufs"], c.integrated) << j;
    EXPECT_EQ(j["lra_lu"], c.range) << j;
    EXPECT_EQ(j["true_peak_dbtp"], c.peak) << j;
    EXPECT_EQ(plain(j["short_term"]), plain(Json{{"hop_ms", 1000}, {"lufs", c.short_term}})) << j;
    EXPECT_EQ(j["confidence"], "strict");
  }
  EXPECT_EQ(plain(default_loudness()), plain(EMPTY));
}

// Made media read by the new meter beside ffmpeg's (the old reading) and, where the answer is
// known in closed form, beside that. The differences allowed are the two meters' own: the
// integrated loudness agrees to the answer's last digit; the true peak within 0.2 dB (ffmpeg
// oversamples through its resampler at 192 kHz, libebur128 through its own 4x interpolator); the
// loudness range, read from a short-term value per 100 ms by ffmpeg and per second by libebur128,
// within 0.2 LU once there are minutes to read.
TEST_F(Loudness, MadeMediaReadsAsFfmpegsMeterAndTheTheoryRead) {
  struct Case {
    std::string name;
    std::string file;
    std::vector<std::string> make;                    // ffmpeg arguments before the output
    std::size_t seconds;                              // whole seconds, one short-term value each
    std::optional<double> integrated = std::nullopt;  // known in closed form
    std::optional<double> tone = std::nullopt;        // every short-term value once the window is full
    double peak_slack = 0.2;
    double range_slack = 0.1;
  } cases[] = {
      {"a full-scale 1 kHz sine, mono",
       "fs.wav",
       {"-f", "lavfi", "-i", "aevalsrc='sin(2*PI*1000*t)':s=48000:d=10", "-c:a", "pcm_f32le"},
       10,
       -3.0,
       -3.0},
      {"a -6 dBFS 997 Hz sine on both sides",
       "six-db.wav",
       {"-f", "lavfi", "-i", "aevalsrc='0.5*sin(2*PI*997*t)|0.5*sin(2*PI*997*t)':s=48000:d=5", "-c:a", "pcm_f32le"},
       5,
       -6.0,
       -6.0},
      {"pink noise, another draw on each side",
       "pink.wav",
       {"-f", "lavfi", "-i", "anoisesrc=c=pink:a=0.3:d=20:r=48000:seed=11", "-f", "lavfi", "-i",
        "anoisesrc=c=pink:a=0.3:d=20:r=48000:seed=7", "-filter_complex", "[0][1]join=inputs=2:channel_layout=stereo",
        "-c:a", "pcm_f32le"},
       20},
      // Different programme on each side and a level change halfway: the gating and the channel
      // sum both matter.
      {"pink noise beside a tone that drops halfway",
       "stereo.wav",
       {"-f", "lavfi", "-i", "anoisesrc=c=pink:a=0.3:d=8:r=48000:seed=12", "-f", "lavfi", "-i",
        "aevalsrc='0.2*sin(2*PI*440*t)*if(lt(t,4),1,0.3)':s=48000:d=8", "-filter_complex",
        "[0][1]join=inputs=2:channel_layout=stereo", "-c:a", "pcm_f32le"},
       8,
       std::nullopt,
       std::nullopt,
       0.2,
       0.6},
      {"pink noise at 44.1 kHz, 16-bit",
       "pink441.wav",
       {"-f", "lavfi", "-i", "anoisesrc=c=pink:a=0.2:d=10:r=44100:seed=13", "-c:a", "pcm_s16le"},
       10},
      // Both meters read a stream at its own rate; at 8 kHz the weighting of a low tone is not
      // what it is at 48 kHz (-14.6 LUFS here, -14.8 there), and both say so.
      {"a 73 Hz tone at 8 kHz, stereo",
       "low8k.wav",
       {"-f", "lavfi", "-i", "aevalsrc='0.25*sin(2*PI*73*t)|0.25*sin(2*PI*73*t)':s=8000:d=6", "-c:a", "pcm_s16le"},
       6,
       -14.6},
      {"AAC in MP4",
       "pink.m4a",
       {"-f", "lavfi", "-i", "anoisesrc=c=pink:a=0.3:d=12:r=48000:seed=14", "-ac", "2", "-c:a", "aac", "-b:a", "160k"},
       12},
      // FL FR FC LFE BL BR: the rear pair weighs 1.41, the LFE nothing though it holds the peak.
      {"5.1 with a loud LFE",
       "five-one.wav",
       {"-f", "lavfi", "-i",
        "aevalsrc='0.2*sin(2*PI*300*t)|0.2*sin(2*PI*500*t)|0.2*sin(2*PI*700*t)|0.9*sin(2*PI*60*t)|0.2*sin(2*PI*900*t)|"
        "0.2*sin(2*PI*1100*t)':s=48000:d=6:c=5.1",
        "-c:a", "pcm_f32le"},
       6},
      {"5.1 with sound in the LFE alone",
       "lfe.wav",
       {"-f", "lavfi", "-i", "aevalsrc='0|0|0|0.9*sin(2*PI*60*t)|0|0':s=48000:d=5:c=5.1", "-c:a", "pcm_f32le"},
       5,
       -70.0},
      {"7.1, 24-bit",
       "seven-one.wav",
       {"-f", "lavfi", "-i",
        "aevalsrc='0.1*sin(2*PI*440*t)|0.1*sin(2*PI*550*t)|0.1*sin(2*PI*660*t)|0.1*sin(2*PI*770*t)|0.1*sin(2*PI*880*t)|"
        "0.1*sin(2*PI*990*t)|0.1*sin(2*PI*1100*t)|0.1*sin(2*PI*1210*t)':s=48000:d=6:c=7.1",
        "-c:a", "pcm_s24le"},
       6},
      // Quiet, then driven hard into the rails: a range from 10 s is one the two meters read apart.
      {"a sine driven into clipping",
       "clipped.wav",
       {"-f", "lavfi", "-i",
        "aevalsrc='if(between(t,4,8),max(-0.99,min(0.99,3*sin(2*PI*441*t))),0.03*sin(2*PI*441*t))':s=48000:d=10",
        "-c:a", "pcm_f32le"},
       10,
       std::nullopt,
       std::nullopt,
       0.2,
       3.0},
      // ffmpeg's meter takes the short-term values its range is read from every 100 ms, ours every
      // second: on a slow swell the two ranges stay within half a unit (0.1-0.3 apart over draws).
      {"pink noise swelling and fading over three minutes",
       "swell.wav",
       {"-f", "lavfi", "-i", "anoisesrc=c=pink:a=0.5:d=180:r=48000:seed=15", "-af",
        "volume='0.02+0.5*(0.5+0.5*sin(2*PI*t/37))*(0.6+0.4*sin(2*PI*t/11))':eval=frame", "-ac", "2", "-c:a",
        "pcm_s16le"},
       180,
       std::nullopt,
       std::nullopt,
       0.2,
       0.5},
      {"silence",
       "silence.wav",
       {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo:d=6", "-c:a", "pcm_f32le"},
       6,
       -70.0},
      {"a tone below the gate",
       "quiet.wav",
       {"-f", "lavfi", "-i", "aevalsrc='0.0001*sin(2*PI*997*t)':s=48000:d=6", "-c:a", "pcm_f32le"},
       6,
       -70.0},
      {"2.5 s: no full short-term window",
       "short.wav",
       {"-f", "lavfi", "-i", "aevalsrc='0.3*sin(2*PI*440*t)':s=48000:d=2.5", "-c:a", "pcm_f32le"},
       2},
      {"0.6 s: one gating block",
       "blip.wav",
       {"-f", "lavfi", "-i", "aevalsrc='0.3*sin(2*PI*440*t)':s=48000:d=0.6", "-c:a", "pcm_f32le"},
       0},
      {"0.3 s: shorter than a gating block",
       "tick.wav",
       {"-f", "lavfi", "-i", "aevalsrc='0.3*sin(2*PI*440*t)':s=48000:d=0.3", "-c:a", "pcm_f32le"},
       0,
       -70.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / c.file;
    auto args = c.make;
    args.push_back(file.string());
    fixtures::ffmpeg(args);
    const Json ours = measure(file);
    const PeerReading peer = ffmpeg_meter(file);

    ASSERT_TRUE(ours["integrated_lufs"].is_number()) << ours;
    const double integrated = ours["integrated_lufs"].get<double>();
    ASSERT_TRUE(peer.integrated);
    EXPECT_NEAR(integrated, *peer.integrated, 0.1 + 1e-9) << ours;
    if (c.integrated) {
      EXPECT_EQ(integrated, *c.integrated) << ours;
    }
    const auto range = number(ours["lra_lu"]);
    ASSERT_TRUE(range && peer.range) << ours;
    EXPECT_NEAR(*range, *peer.range, c.range_slack + 1e-9) << ours;
    const auto peak = number(ours["true_peak_dbtp"]);
    EXPECT_EQ(peak.has_value(), peer.peak.has_value()) << ours;
    if (peak && peer.peak) {
      EXPECT_NEAR(*peak, *peer.peak, c.peak_slack + 1e-9) << ours;
    }

    // One value per whole second; the first two have no full window yet.
    const Json& lufs = ours["short_term"]["lufs"];
    ASSERT_EQ(lufs.size(), c.seconds) << ours;
    for (std::size_t k = 0; k < lufs.size(); ++k) {
      const bool window_full = k + 1 >= static_cast<std::size_t>(SHORT_TERM_WINDOW_S);
      EXPECT_EQ(lufs[k].is_number(), window_full && c.integrated != GATE_LUFS) << k;
      if (c.tone && window_full) {
        EXPECT_EQ(lufs[k], *c.tone) << k;
      }
    }
  }
}

TEST_F(Loudness, TruePeakIsReadBetweenTheSamples) {
  // A full-scale 12 kHz sine sampled 45 degrees off its crests: every sample is at -3 dBFS, the
  // wave between them at 0 dBTP.
  const fs::path file = dir / "between.wav";
  fixtures::ffmpeg(
      {"-f", "lavfi", "-i", "aevalsrc='sin(2*PI*12000*t+PI/4)':s=48000:d=5", "-c:a", "pcm_f32le", file.string()});
  const Json ours = measure(file);
  ASSERT_TRUE(ours["true_peak_dbtp"].is_number()) << ours;
  EXPECT_NEAR(ours["true_peak_dbtp"].get<double>(), 0.0, 0.2) << ours;
  // ffmpeg's meter reads it 0.6 dB over: its resampler overshoots on a tone this near Nyquist.
  const auto peer = ffmpeg_meter(file);
  ASSERT_TRUE(peer.peak);
  EXPECT_NEAR(ours["true_peak_dbtp"].get<double>(), *peer.peak, 0.7);
}

TEST_F(Loudness, HostileFilesGiveNoReadingAndNeverBlock) {
  fixtures::tone(dir / "tone.wav", "0.2*sin(2*PI*440*t)", 4);
  ASSERT_EQ(::mkfifo((dir / "fifo.wav").c_str(), 0600), 0);
  fs::create_symlink(dir / "fifo.wav", dir / "link-to-fifo.wav");
  fs::create_directory(dir / "folder.wav");
  testkit::write_file(dir / "text.wav", "RIFF but not a sound at all");
  testkit::write_file(dir / "song.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\n" + (dir / "tone.wav").string() +
                                            "\n#EXT-X-ENDLIST\n");
  fixtures::ffmpeg(
      {"-f", "lavfi", "-i", "testsrc=d=2:s=160x120:r=10", "-c:v", "libx264", (dir / "video.mp4").string()});
  fixtures::ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=4", "-f", "lavfi", "-i", "testsrc=d=4:s=160x120:r=10", "-c:a",
                    "aac", "-c:v", "libx264", "-shortest", (dir / "full.mp4").string()});
  const std::string mp4 = testkit::read_file(dir / "full.mp4");
  ASSERT_GT(mp4.rfind("moov"), mp4.size() / 2) << "the index is expected at the end";
  testkit::write_file(dir / "cut.mp4", mp4.substr(0, mp4.size() / 2));
  fixtures::pcm16_wav(dir / "ch33.wav", MAX_CHANNELS + 1, 48000 * 4);
  fixtures::pcm16_wav(dir / "ch300.wav", 300, 48000);

  struct Case {
    std::string name;
    fs::path file;
  } cases[] = {
      {"a FIFO", dir / "fifo.wav"},
      {"a link to a FIFO", dir / "link-to-fifo.wav"},
      {"a folder", dir / "folder.wav"},
      {"a device", "/dev/zero"},
      {"a missing file", dir / "missing.wav"},
      {"text under a sound's name", dir / "text.wav"},
      {"a playlist under a video's name", dir / "song.mp4"},
      {"a video without sound", dir / "video.mp4"},
      {"an MP4 cut before its index", dir / "cut.mp4"},
      {"one channel more than the meter takes", dir / "ch33.wav"},
      {"300 channels", dir / "ch300.wav"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain(measure(c.file)), plain(EMPTY)) << c.name;
}

TEST_F(Loudness, LinksTruncationAndManyChannelsAreMeasured) {
  fixtures::tone(dir / "tone.wav", "0.2*sin(2*PI*440*t)", 4);
  const Json direct = measure(dir / "tone.wav");
  ASSERT_TRUE(direct["integrated_lufs"].is_number()) << direct;
  fs::create_symlink(dir / "tone.wav", dir / "link.wav");
  fs::create_directory(dir / "sub");
  fs::create_directory_symlink(dir.path(), dir / "sub" / "up");
  EXPECT_EQ(plain(measure(dir / "link.wav")), plain(direct));
  EXPECT_EQ(plain(measure(dir / "sub" / "up" / "tone.wav")), plain(direct)) << "a link in the middle of the path";

  // Cut 2.5 s into its data: measured as far as it goes.
  const std::string wav = testkit::read_file(dir / "tone.wav");
  const std::size_t data = wav.find("data");
  ASSERT_NE(data, std::string::npos);
  testkit::write_file(dir / "half.wav", wav.substr(0, data + 8 + 48000 * 4 * 5 / 2));
  const Json half = measure(dir / "half.wav");
  EXPECT_EQ(half["short_term"]["lufs"].size(), 2u) << half;
  EXPECT_EQ(half["integrated_lufs"], direct["integrated_lufs"]) << half;

  // As many channels as the meter takes, with no layout named: each weighs 1.0, so 32 equal
  // channels read 10 log10(32) = 15.1 LU over one.
  fixtures::pcm16_wav(dir / "ch32.wav", MAX_CHANNELS, 48000 * 4);
  fixtures::pcm16_wav(dir / "ch1.wav", 1, 48000 * 4);
  const Json wide = measure(dir / "ch32.wav"), one = measure(dir / "ch1.wav");
  ASSERT_TRUE(wide["integrated_lufs"].is_number() && one["integrated_lufs"].is_number()) << wide << one;
  EXPECT_NEAR(wide["integrated_lufs"].get<double>() - one["integrated_lufs"].get<double>(),
              10 * std::log10(MAX_CHANNELS), 0.11);
  EXPECT_EQ(wide["true_peak_dbtp"], one["true_peak_dbtp"]);
}

TEST_F(Loudness, RatesTheMeterCannotTakeAreResampledAndAbsurdOnesGiveNoReading) {
  // 32 channels at 48001 Hz are over what the meter holds at their own rate: resampled to 48 kHz,
  // they read as the same samples at 48 kHz.
  fixtures::pcm16_wav(dir / "48000.wav", MAX_CHANNELS, 48000 * 4);
  fixtures::pcm16_wav(dir / "48001.wav", MAX_CHANNELS, 48000 * 4, 48001);
  const Json native = measure(dir / "48000.wav"), resampled = measure(dir / "48001.wav");
  ASSERT_TRUE(native["integrated_lufs"].is_number() && resampled["integrated_lufs"].is_number()) << native << resampled;
  EXPECT_NEAR(resampled["integrated_lufs"].get<double>(), native["integrated_lufs"].get<double>(), 0.1 + 1e-9);
  EXPECT_EQ(resampled["short_term"]["lufs"].size(), 3u) << "3.99992 s";

  // A header that claims 1 Hz, below any rate the meter takes: 90 frames are a minute and a half
  // once resampled by 48000, which the converter writes in runs of its one buffer. The sound is
  // far below hearing, so nothing passes the gate, yet it has a peak.
  fixtures::pcm16_wav(dir / "1.wav", 1, 90, 1);
  const Json slow = measure(dir / "1.wav");
  EXPECT_EQ(slow["short_term"]["lufs"].size(), 90u) << slow;
  EXPECT_EQ(slow["integrated_lufs"], GATE_LUFS) << slow;
  EXPECT_TRUE(slow["true_peak_dbtp"].is_number()) << slow;

  // A rate no converter takes.
  fixtures::pcm16_wav(dir / "absurd.wav", 1, 48000, 0x7FFFFFFF);
  EXPECT_EQ(plain(measure(dir / "absurd.wav")), plain(EMPTY));
}

TEST_F(Loudness, NonFiniteSamplesAreMeasuredAsSilence) {
  // Stereo float: NaN and infinities in the first second, in the middle, and as the last sample.
  const fs::path tone = dir / "tone.wav";
  fixtures::ffmpeg({"-f", "lavfi", "-i", "aevalsrc='0.2*sin(2*PI*440*t)|0.1*sin(2*PI*3000*t)':s=48000:d=5", "-c:a",
                    "pcm_f32le", tone.string()});
  constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float INF = std::numeric_limits<float>::infinity();
  const std::map<std::size_t, float> poison{
      {1001, NaN}, {2 * 48000 * 2 + 6, INF}, {2 * 48000 * 3, -INF}, {2 * 48000 * 5 - 1, NaN}};
  std::map<std::size_t, float> zeros, all_nan;
  for (auto [index, value] : poison) zeros[index] = 0.0f;
  for (std::size_t i = 0; i < 2 * 48000 * 5; ++i) all_nan[i] = NaN;
  fixtures::patch_samples(tone, dir / "poisoned.wav", poison);
  fixtures::patch_samples(tone, dir / "zeroed.wav", zeros);
  fixtures::patch_samples(tone, dir / "nan.wav", all_nan);

  const Json poisoned = measure(dir / "poisoned.wav");
  ASSERT_TRUE(poisoned["integrated_lufs"].is_number() && poisoned["true_peak_dbtp"].is_number() &&
              poisoned["lra_lu"].is_number())
      << poisoned;
  for (std::size_t k = SHORT_TERM_WINDOW_S - 1; k < 5; ++k)
    EXPECT_TRUE(poisoned["short_term"]["lufs"][k].is_number()) << poisoned;
  EXPECT_EQ(plain(poisoned), plain(measure(dir / "zeroed.wav")));
  // Nothing but NaN: the reading of silence.
  const Json nothing = measure(dir / "nan.wav");
  EXPECT_EQ(nothing["integrated_lufs"], GATE_LUFS) << nothing;
  EXPECT_EQ(nothing["true_peak_dbtp"], nullptr) << nothing;
  EXPECT_EQ(nothing["short_term"]["lufs"], Json::array({nullptr, nullptr, nullptr, nullptr, nullptr})) << nothing;
}

TEST_F(Loudness, CancelEndsThePassWithWhatItRead) {
  // An hour of 8 kHz sound: far more than a pass reads between its start and the cancel.
  const fs::path file = dir / "hour.wav";
  fixtures::ffmpeg(
      {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=3600", "-c:a", "pcm_u8", file.string()});
  auto cancelled = std::async(std::launch::async, [&] {
    LoudnessPass pass(file.string());
    pass.cancel();
    return pass.wait();
  });
  ASSERT_EQ(cancelled.wait_for(HANG_GUARD), std::future_status::ready);
  const Json early = cancelled.get();
  EXPECT_LT(early["short_term"]["lufs"].size(), 3600u) << "the cancel did not stop the reading";
  EXPECT_EQ(early["confidence"], "strict");

  // Dropped unwaited, the pass stops its thread on the way out; waited, it reads the whole file.
  auto dropped = std::async(std::launch::async, [&] { LoudnessPass pass(file.string()); });
  ASSERT_EQ(dropped.wait_for(HANG_GUARD), std::future_status::ready);
  LoudnessPass whole(file.string());
  EXPECT_EQ(whole.wait()["short_term"]["lufs"].size(), 3600u);
}

// The true-peak meter reads the number libebur128's own true-peak mode reads, to the last bit: at
// the rates of each oversampling factor (4x, 2x, none), with blocks of every size (a block
// shorter than the filter's memory included), on noise with full-scale inter-sample overs, a
// tone near the Nyquist frequency, a lone click late in a block, and a loud click early followed
// by a swelling tone whose overs pass it only late (the meter skips what cannot pass the peak so
// far, and must not skip those).
TEST(TruePeak, ReadsLibebur128sNumberExactly) {
  struct Case {
    int channels, rate;
  };
  const Case cases[] = {{1, 8000},  {2, 44100}, {4, 48000},  {6, 48000},
                        {4, 88200}, {3, 96000}, {2, 192000}, {MAX_CHANNELS, 16000}};
  const std::size_t block_sizes[] = {1, 5, 12, 13, 1000, 8192};
  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (const auto& c : cases) {
    const auto channels = static_cast<std::size_t>(c.channels);
    const std::size_t frames = 20000;
    std::vector<float> signal(frames * channels);
    for (std::size_t n = 0; n < frames; ++n)
      for (std::size_t ch = 0; ch < channels; ++ch) {
        float v = 0.0f;
        const double phase = 0.49 * 2 * M_PI * static_cast<double>(n) + 0.3;
        switch (ch % 4) {
          case 0: v = uniform(random); break;  // noise at full scale: the oversampled signal goes over
          case 1: v = 0.9f * static_cast<float>(std::sin(phase)); break;
          case 2: v = n == frames - 3 ? -0.8f : 0.0f; break;  // a click among the last frames
          default:
            v = n == 40 ? 0.7f : static_cast<float>(0.72 * static_cast<double>(n) / frames * std::sin(phase));
            break;
        }
        signal[n * channels + ch] = v;
      }
    for (std::size_t block : block_sizes) {
      SCOPED_TRACE(testing::Message() << c.channels << " channels at " << c.rate << " Hz, blocks of " << block);
      ebur128_state* reference =
          ebur128_init(static_cast<unsigned>(c.channels), static_cast<unsigned long>(c.rate), EBUR128_MODE_TRUE_PEAK);
      ASSERT_NE(reference, nullptr);
      TruePeakMeter ours(c.channels, c.rate);
      for (std::size_t at = 0; at < frames; at += block) {
        const std::size_t n = std::min(block, frames - at);
        ASSERT_EQ(ebur128_add_frames_float(reference, signal.data() + at * channels, n), EBUR128_SUCCESS);
        ours.add(std::span<const float>(signal).subspan(at * channels, n * channels));
      }
      for (int ch = 0; ch < c.channels; ++ch) {
        double expected = 0;
        ASSERT_EQ(ebur128_true_peak(reference, static_cast<unsigned>(ch), &expected), EBUR128_SUCCESS);
        EXPECT_EQ(ours.peak(ch), expected) << "channel " << ch;
        if (ch % 4 == 0 && c.rate < 192000) {
          EXPECT_GT(ours.peak(ch), 1.0) << "channel " << ch << " has overs between its samples";
        }
      }
      ebur128_destroy(&reference);
    }
  }
}

// The loudness meter reads libebur128's numbers: the same filter and gating, its sums added up per
// 100 ms instead of afresh per window, so equal to the rounding of those sums (about 1e-13 LU
// apart; a term of the filter taken in another order already moves them by 1e-10). Rates where whole
// seconds fall inside a 100 ms block, rates too low for a 3 s window, a short history, and hostile
// samples (silence, a full-scale square, NaN and infinities, a single frame) included.
TEST(LoudnessMeter, ReadsLibebur128sNumbersToTheRoundingOfASum) {
  enum class Signal { Programme, Silence, Square, NonFinite };
  struct Case {
    std::string name;
    std::vector<double> weights;
    int rate;
    std::size_t frames;
    Signal signal = Signal::Programme;
    std::uint64_t history_ms = MAX_HISTORY_S * 1000;
  };
  const Case cases[] = {
      {"mono 48 kHz", {1}, 48000, 48000 * 13 + 77},
      {"stereo 44.1 kHz", {1, 1}, 44100, 44100 * 9},
      {"5.1 at 48 kHz: no LFE, rear pair 1.41", {1, 1, 1, 0, 1.41, 1.41}, 48000, 48000 * 7 + 5},
      {"three channels at 11025 Hz: seconds end inside 100 ms blocks", {1, 1.41, 1}, 11025, 11025 * 11 + 3},
      {"44101 Hz: likewise", {1, 1}, 44101, 44101 * 6},
      {"stereo 22.05 kHz", {1, 1}, 22050, 22050 * 8},
      {"8 kHz", {1}, 8000, 8000 * 9},
      {"96 kHz", {1, 1}, 96000, 96000 * 5},
      {"192 kHz", {1}, 192000, 192000 * 4 + 1},
      {"32 channels at 16 kHz", std::vector<double>(32, 1.0), 16000, 16000 * 4},
      {"16 Hz: no 3 s window fits", {1}, 16, 16 * 200},
      {"25 Hz: likewise, unaligned", {1, 1}, 25, 25 * 100},
      {"the last 5 s of 14", {1, 1}, 48000, 48000 * 14, Signal::Programme, 5000},
      {"LFE alone", {0, 0}, 48000, 48000 * 5},
      {"silence", {1, 1}, 48000, 48000 * 6, Signal::Silence},
      {"full-scale square", {1, 1}, 48000, 48000 * 6, Signal::Square},
      {"NaN and infinities", {1, 1}, 44100, 44100 * 7, Signal::NonFinite},
      {"one frame", {1, 1}, 48000, 1},
      {"no frame", {1}, 48000, 0},
  };
  const std::size_t pieces[] = {1, 997, 8192};
  constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float INF = std::numeric_limits<float>::infinity();
  std::mt19937 random(11);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (const auto& c : cases) {
    const std::size_t channels = c.weights.size();
    // The programme swells and fades from far below the absolute gate to near full scale, so
    // both gates and the range's percentiles have blocks on either side.
    std::vector<float> signal(c.frames * channels), clean;
    for (std::size_t n = 0; n < c.frames; ++n) {
      const double t = static_cast<double>(n) / c.rate;
      const double level = std::pow(10.0, (-80.0 + 80.0 * (0.5 + 0.5 * std::sin(2 * M_PI * t / 5.3))) / 20.0);
      for (std::size_t ch = 0; ch < channels; ++ch) {
        float v = 0.0f;
        switch (c.signal) {
          case Signal::Silence: break;
          case Signal::Square: v = (n / 50 + ch) % 2 == 0 ? 1.0f : -1.0f; break;
          default:
            v = static_cast<float>(level * (0.6 * uniform(random) + 0.3 * std::sin(2 * M_PI * (110.0 * (ch + 1)) * t)));
            break;
        }
        signal[n * channels + ch] = v;
      }
    }
    clean = signal;
    if (c.signal == Signal::NonFinite) {
      for (std::size_t n = 0; n < c.frames; n += 4409) {
        signal[n * channels + n % channels] = n % 3 == 0 ? NaN : (n % 3 == 1 ? INF : -INF);
        clean[n * channels + n % channels] = 0.0f;
      }
    }
    for (std::size_t piece : pieces) {
      if (piece == 1 && c.frames > 130000) continue;  // frame by frame only where it stays quick
      SCOPED_TRACE(testing::Message() << c.name << ", pieces of " << piece);
      ebur128_state* reference = ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(c.rate),
                                              EBUR128_MODE_I | EBUR128_MODE_LRA);
      ASSERT_NE(reference, nullptr);
      ebur128_set_max_history(reference, static_cast<unsigned long>(c.history_ms));
      for (std::size_t ch = 0; ch < channels; ++ch) {
        const int kind = c.weights[ch] == 0      ? EBUR128_UNUSED
                         : c.weights[ch] == 1.41 ? EBUR128_LEFT_SURROUND
                                                 : EBUR128_CENTER;
        ASSERT_EQ(ebur128_set_channel(reference, static_cast<unsigned>(ch), kind), EBUR128_SUCCESS);
      }
      LoudnessMeter ours(c.weights, c.rate, c.history_ms);
      std::vector<std::optional<double>> expected;  // libebur128's short-term value at each whole second
      const auto rate = static_cast<std::size_t>(c.rate);
      for (std::size_t at = 0; at < c.frames;) {
        const std::size_t n = std::min({piece, c.frames - at, rate - at % rate});
        ASSERT_EQ(ebur128_add_frames_float(reference, clean.data() + at * channels, n), EBUR128_SUCCESS);
        ours.add(std::span<const float>(signal).subspan(at * channels, n * channels));
        at += n;
        if (at % rate != 0) continue;
        double s = 0;
        const bool read = at / rate >= 3 && ebur128_loudness_shortterm(reference, &s) == EBUR128_SUCCESS;
        expected.push_back(read ? std::optional<double>(s) : std::nullopt);
      }
      auto expect_same = [](double mine, double theirs, const char* what) {
        if (std::isinf(theirs)) {
          EXPECT_EQ(mine, theirs) << what;
        } else {
          EXPECT_NEAR(mine, theirs, 1e-11) << what;
        }
      };
      const auto& short_term = ours.short_term();
      ASSERT_EQ(short_term.size(), expected.size());
      std::size_t values = 0;
      for (std::size_t k = 0; k < expected.size(); ++k) {
        ASSERT_EQ(short_term[k].has_value(), expected[k].has_value()) << "second " << k + 1;
        if (!expected[k]) continue;
        expect_same(*short_term[k], *expected[k], "short-term");
        values += std::isfinite(*expected[k]) ? 1 : 0;
      }
      double integrated = 0, range = 0;
      ASSERT_EQ(ebur128_loudness_global(reference, &integrated), EBUR128_SUCCESS);
      ASSERT_EQ(ebur128_loudness_range(reference, &range), EBUR128_SUCCESS);
      expect_same(ours.integrated(), integrated, "integrated");
      expect_same(ours.range(), range, "range");
      // The rows measure what they say they do.
      if (c.signal == Signal::Programme && c.rate >= 8000 && c.frames > rate * 6 && c.weights[0] != 0 &&
          c.history_ms > 60000) {
        EXPECT_GT(values, 0u);
        EXPECT_GT(range, 5.0);
      }
      if (c.signal == Signal::Silence || c.frames < rate) {
        EXPECT_TRUE(std::isinf(integrated));
      }
      if (c.signal == Signal::Square) {
        EXPECT_GT(integrated, 0.0);
      }
      ebur128_destroy(&reference);
    }
  }
}
