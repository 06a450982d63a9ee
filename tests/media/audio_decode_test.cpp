// The shared audio decoder on files made by ffmpeg: the formats it must open, conversion to
// another rate and channel count in bounded pieces, damaged packets, and hostile inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <sys/stat.h>

#include "av/audio_decode.hpp"
#include "media_fixtures.hpp"

using namespace marlow;
namespace fs = std::filesystem;

namespace {

// What one run hands the sink, gathered in one place. frames counts one sample per channel as a
// single frame, so a stereo second at 44100 Hz adds 44100, not 88200.
struct Heard {
  std::uint64_t frames = 0;
  float peak = 0.0f;
  int channels = 0;
  int rate = 0;
  std::size_t largest_piece = 0;
  bool nan = false;
};

// Folds a failed open and a failed run into one result, so a caller checks only once. Nothing
// resets heard: its counts add up over calls, so pass a fresh one for each file.
core::Result<audio_decode::Totals> decode_all(const fs::path& file, Heard& heard,
                                              const audio_decode::Options& options = {}) {
  auto dec = audio_decode::Decoder::open(file, options);
  if (!dec) return core::err(dec.error());
  return dec->run([&](const audio_decode::Piece& p) {
    heard.frames += p.frames;
    heard.channels = p.channels;
    heard.rate = p.rate;
    heard.largest_piece = std::max(heard.largest_piece, p.frames);
    // A frame holds one float per channel, so the buffer is frames times channels long: 1000
    // stereo frames are 2000 floats.
    for (std::size_t i = 0; i < p.frames * static_cast<std::size_t>(p.channels); ++i) {
      // NaN needs its own flag because std::max keeps its first argument when the comparison with
      // NaN is false; the peak would look normal.
      if (std::isnan(p.samples[i])) heard.nan = true;
      heard.peak = std::max(heard.peak, std::fabs(p.samples[i]));
    }
    // True asks for the next piece; a sink that returns false ends the run with the error
    // "stopped".
    return true;
  });
}

// One row of the format table. The extension in file makes ffmpeg choose the container, and codec
// adds encoder arguments; left empty, ffmpeg takes its default encoder for that container.
struct FormatCase {
  const char* name;
  const char* file;
  std::vector<std::string> codec;
  int rate;
  int channels;
};

class DecodesFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(DecodesFormat, ReportsTheStreamAndDecodesAllOfIt) {
  const FormatCase& c = GetParam();
  testkit::TempDir dir;
  const fs::path file = media_test::sine(dir / c.file, 1.0, c.rate, c.channels, c.codec);

  // Opened here rather than through decode_all, because the format must be readable before any
  // sound is decoded.
  auto dec = audio_decode::Decoder::open(file);
  ASSERT_TRUE(dec.ok()) << dec.error();
  EXPECT_EQ(dec->format().sample_rate, c.rate);
  EXPECT_EQ(dec->format().channels, c.channels);

  Heard heard;
  auto totals = dec->run([&](const audio_decode::Piece& p) {
    heard.frames += p.frames;
    heard.channels = p.channels;
    for (std::size_t i = 0; i < p.frames * static_cast<std::size_t>(p.channels); ++i) {
      heard.peak = std::max(heard.peak, std::fabs(p.samples[i]));
    }
    return true;
  });
  ASSERT_TRUE(totals.ok()) << totals.error();
  // The decoder's own total must agree with what really reached the sink.
  EXPECT_EQ(totals->frames, heard.frames);
  EXPECT_EQ(heard.channels, c.channels);
  // Lossy codecs add priming and padding; a second of sound stays a second give or take 5%.
  EXPECT_NEAR(static_cast<double>(heard.frames), c.rate, c.rate * 0.05);
  // The tone peaks near half of full scale, so 0.42 to 0.58 passes. That leaves lossy codecs some
  // room but catches integer samples scaled wrongly on their way to float.
  EXPECT_NEAR(heard.peak, 0.5, 0.08);
}

// The name becomes part of the test's name, where gtest takes only letters, digits and underscores
// and no repeats. File names may repeat, as a.wav does, since each test has its own temporary
// folder.
INSTANTIATE_TEST_SUITE_P(Containers, DecodesFormat,
                         ::testing::Values(FormatCase{"wav_pcm16", "a.wav", {}, 44100, 2},
                                           FormatCase{"wav_ima_adpcm", "a.wav", {"-c:a", "adpcm_ima_wav"}, 22050, 1},
                                           FormatCase{"aiff", "a.aiff", {}, 48000, 2},
                                           FormatCase{"flac", "a.flac", {}, 44100, 1},
                                           FormatCase{"mp3", "a.mp3", {"-b:a", "192k"}, 44100, 2},
                                           FormatCase{"m4a_aac", "a.m4a", {"-c:a", "aac"}, 48000, 2},
                                           FormatCase{"adts_aac", "a.aac", {"-c:a", "aac"}, 44100, 1},
                                           FormatCase{"mp4_alac", "a.m4a", {"-c:a", "alac"}, 44100, 2},
                                           FormatCase{"caf_alac", "a.caf", {"-c:a", "alac"}, 48000, 1},
                                           FormatCase{"ogg_vorbis", "a.ogg", {"-c:a", "libvorbis"}, 44100, 2},
                                           FormatCase{"webm_opus", "a.webm", {"-c:a", "libopus"}, 48000, 2},
                                           FormatCase{"mka_pcm_float", "a.mka", {"-c:a", "pcm_f32le"}, 96000, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AudioDecode, ConvertsRateAndChannelsInBoundedPieces) {
  testkit::TempDir dir;
  const fs::path file = media_test::sine(dir / "a.wav", 2.0, 48000, 2);
  audio_decode::Options options;
  // Two seconds at 48000 Hz are 96000 frames; at a third of the rate 32000 should come out.
  options.out_rate = 16000;
  options.out_channels = 1;
  options.piece_frames = 1000;
  Heard heard;
  auto totals = decode_all(file, heard, options);
  ASSERT_TRUE(totals.ok()) << totals.error();
  EXPECT_EQ(heard.channels, 1);
  EXPECT_EQ(heard.rate, 16000);
  // The bound applies to converted frames, so about 32000 of them need at least 32 pieces.
  EXPECT_LE(heard.largest_piece, 1000u);
  // The resampler's delay is flushed at the end: no frame is lost.
  EXPECT_NEAR(static_cast<double>(heard.frames), 32000.0, 16.0);
  // Mixing two channels into one must not make the tone much quieter than its source.
  EXPECT_GT(heard.peak, 0.4f);
  EXPECT_FALSE(heard.nan);
}

TEST(AudioDecode, StatesTheFrameCountWhereTheContainerDoes) {
  testkit::TempDir dir;
  const fs::path wav = media_test::sine(dir / "a.wav", 1.5, 8000, 1);
  auto dec = audio_decode::Decoder::open(wav);
  ASSERT_TRUE(dec.ok()) << dec.error();
  ASSERT_TRUE(dec->format().frames.has_value());
  // 1.5 s at 8000 Hz is 12000 frames, known before anything is decoded. The count is optional,
  // hence the check before it is dereferenced.
  EXPECT_EQ(*dec->format().frames, 12000u);
  // With no output rate asked for, the source's rate is kept.
  EXPECT_EQ(dec->format().out_rate, 8000);
}

TEST(AudioDecode, ADamagedPacketIsSkippedAndTheRestStillCounts) {
  testkit::TempDir dir;
  const fs::path file = media_test::sine(dir / "a.flac", 3.0, 44100, 1);
  media_test::damage_middle(file);

  Heard heard;
  auto totals = decode_all(file, heard);
  ASSERT_TRUE(totals.ok()) << totals.error();
  EXPECT_GE(totals->skipped_packets, 1u);
  // Three seconds are 132300 frames. Some must be missing, yet more than 88200 must remain, so the
  // damage may cost less than one second and must not end the run.
  EXPECT_LT(heard.frames, 3u * 44100u);
  EXPECT_GT(heard.frames, 2u * 44100u);
}

TEST(AudioDecode, TheSinkCanStopAndTheFlagCancels) {
  testkit::TempDir dir;
  const fs::path file = media_test::sine(dir / "a.wav", 1.0, 44100, 1);
  auto dec = audio_decode::Decoder::open(file);
  ASSERT_TRUE(dec.ok());
  auto stopped = dec->run([](const audio_decode::Piece&) { return false; });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "stopped");
  // A run that was stopped early still uses the decoder up; a second try needs a new open.
  EXPECT_FALSE(dec->run([](const audio_decode::Piece&) { return true; }).ok()) << "a decoder runs once";

  // The flag is already set before open, so the cancel may show up while probing or only in run;
  // both branches below are valid answers. Options keeps a pointer, so the flag is declared first
  // and outlives the decoder.
  std::atomic<bool> cancel{true};
  audio_decode::Options options;
  options.cancel = &cancel;
  auto cancelled = audio_decode::Decoder::open(file, options);
  if (cancelled.ok()) {
    auto r = cancelled->run([](const audio_decode::Piece&) { return true; });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "cancelled");
  } else {
    // rfind with position 0 can match only at the start, which makes this a starts-with test.
    EXPECT_EQ(cancelled.error().rfind("probe: ", 0), 0u) << cancelled.error();
  }
}

struct HostileCase {
  const char* name;
  std::string expect_prefix;
};

TEST(AudioDecode, HostileInputsAnswerAClearError) {
  testkit::TempDir dir;
  // A playlist naming a local file: the decoder never follows it.
  media_test::sine(dir / "inner.wav", 0.5, 8000, 1);
  // inner.wav exists and is playable, so an error for the playlist cannot be blamed on a missing
  // target.
  testkit::write_file(dir / "list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" +
                                             (dir / "inner.wav").string() + "\n#EXT-X-ENDLIST\n");
  testkit::write_file(dir / "concat.ffconcat", "ffconcat version 1.0\nfile '" + (dir / "inner.wav").string() + "'\n");
  testkit::write_file(dir / "text.mp3", "this is not sound at all\n");
  testkit::write_file(dir / "empty.wav", "");
  testkit::write_file(dir / "-leading dash\nnewline.wav", testkit::read_file(dir / "inner.wav"));
  // Opening a FIFO for reading normally blocks until a writer comes, so a decoder that did so
  // would hang here.
  ASSERT_EQ(::mkfifo((dir / "fifo.wav").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.wav");
  // A sound container with a picture track only: probing succeeds and the search for audio is what
  // fails.
  media_test::ffmpeg({"-f", "lavfi", "-i", "testsrc=d=1:s=64x48", (dir / "video.mp4").string()});

  // The prefix tells which stage refused the file; the text after "probe: " is left open.
  const std::vector<std::pair<fs::path, std::string>> rows = {
      {dir / "missing.wav", "open: No such file or directory"},
      {dir / "folder.wav", "open: not a regular file"},
      {dir / "fifo.wav", "open: not a regular file"},
      {"/dev/zero", "open: not a regular file"},
      {dir / "text.mp3", "probe: "},
      {dir / "empty.wav", "probe: "},
      {dir / "list.m3u8", "probe: "},
      {dir / "concat.ffconcat", "probe: "},
      {dir / "video.mp4", "no default audio track"},
  };
  for (const auto& [path, prefix] : rows) {
    auto dec = audio_decode::Decoder::open(path);
    ASSERT_FALSE(dec.ok()) << path;
    EXPECT_EQ(dec.error().rfind(prefix, 0), 0u) << path << ": " << dec.error();
  }

  // An odd name is only a name.
  Heard heard;
  auto odd = decode_all(dir / "-leading dash\nnewline.wav", heard);
  ASSERT_TRUE(odd.ok()) << odd.error();
  // Half a second at 8000 Hz, exact because the WAV has no codec padding.
  EXPECT_EQ(heard.frames, 4000u);
}

}  // namespace
