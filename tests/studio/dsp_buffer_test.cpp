// The effect chain's sound buffer: decode of files made by ffmpeg (and a hand-made 24-bit WAV),
// channel counts, trimming windows, and the 16-bit WAV writer byte for byte.
#include <gtest/gtest.h>

#include <cmath>

#include "media/media_fixtures.hpp"
#include "dsp/buffer.hpp"

using namespace marlow;
using dsp::buffer::AudioBuf;
namespace fs = std::filesystem;

namespace {

std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(static_cast<std::uint16_t>(v & 0xffff)) + le16(static_cast<std::uint16_t>(v >> 16)); }

TEST(DspBuffer, SamplesBecomeSymmetricSixteenBitValues) {
  const std::vector<std::pair<float, std::int16_t>> rows = {
      {1.0f, 32767}, {-1.0f, -32767}, {1.5f, 32767}, {-7.0f, -32767}, {0.5f, 16384}, {-0.5f, -16384},
      {0.0f, 0},     {std::nanf(""), 0}, {INFINITY, 32767}, {-INFINITY, -32767}, {1.0f / 32767 / 2, 1}};
  for (const auto& [in, out] : rows) EXPECT_EQ(dsp::buffer::to_pcm16(in), out) << in;
}

TEST(DspBuffer, TheWavFileIsExactToTheByte) {
  testkit::TempDir dir;
  AudioBuf buf;
  buf.rate = 8000;
  buf.channels = {{0.5f, -1.0f, 1.5f, std::nanf("")}};
  const fs::path out = dir / "out.wav";
  ASSERT_TRUE(dsp::buffer::write_wav(buf, out).ok());
  std::string expected = "RIFF" + le32(36 + 16) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(2) + le32(8000) +
                         le32(32000) + le16(4) + le16(16) + "data" + le32(16);
  for (std::int16_t v : {16384, -32767, 32767, 0}) expected += le16(static_cast<std::uint16_t>(v)) + le16(static_cast<std::uint16_t>(v));
  EXPECT_EQ(testkit::read_file(out), expected);
  EXPECT_EQ(buf.channels.size(), 1u) << "the caller's buffer is not changed";

  AudioBuf empty;
  empty.rate = 44100;
  ASSERT_TRUE(dsp::buffer::write_wav(empty, dir / "empty.wav").ok());
  EXPECT_EQ(testkit::read_file(dir / "empty.wav").size(), 44u);
  EXPECT_EQ(media_test::probe(dir / "empty.wav", "a", "channels"), "2");

  auto refused = dsp::buffer::write_wav(buf, dir / "no-such-folder" / "x.wav");
  EXPECT_EQ(refused.error(), "wav create: No such file or directory");
}

TEST(DspBuffer, ChannelCountsCopyTheFirstAndDropTheRest) {
  AudioBuf mono{{{0.1f, 0.2f}}, 8000};
  mono.ensure_channels(2);
  ASSERT_EQ(mono.channels.size(), 2u);
  EXPECT_EQ(mono.channels[1], mono.channels[0]);
  AudioBuf six{{{1}, {2}, {3}, {4}, {5}, {6}}, 8000};
  six.ensure_channels(2);
  EXPECT_EQ(six.channels, (std::vector<std::vector<float>>{{1}, {2}}));
  AudioBuf none{{}, 8000};
  none.ensure_channels(2);
  EXPECT_EQ(none.channels.size(), 2u);
  AudioBuf zero{{{1}, {2}}, 8000};
  zero.ensure_channels(0);
  EXPECT_EQ(zero.channels.size(), 1u);
}

TEST(DspBuffer, TrimWindowsInSeconds) {
  struct Row {
    bool has_end;
    double start, end;
    std::size_t first, count;
  };
  // 10 s at 10 Hz: 100 frames numbered 0..99.
  const Row rows[] = {
      {true, 2, 1, 20, 80},     {false, 1000, 0, 0, 100}, {true, 1, 3, 10, 20},   {true, NAN, 3, 0, 30},
      {true, -5, 2, 0, 20},     {true, 9.5, 50, 95, 5},   {true, 1.04, 1.06, 10, 1}, {true, 1.01, 1.02, 0, 100},
      {false, 0.25, 0, 3, 97},
  };
  for (const auto& r : rows) {
    AudioBuf b;
    b.rate = 10;
    b.channels.assign(2, {});
    for (int i = 0; i < 100; ++i) {
      b.channels[0].push_back(static_cast<float>(i));
      b.channels[1].push_back(static_cast<float>(-i));
    }
    b.clip_secs(r.has_end, r.start, r.end);
    ASSERT_EQ(b.frames(), r.count) << r.start << ".." << r.end;
    EXPECT_EQ(b.channels[0].front(), static_cast<float>(r.first)) << r.start << ".." << r.end;
    EXPECT_EQ(b.channels[1].size(), r.count);
  }
}

TEST(DspBuffer, DecodesCommonFilesAndAHandMadeTwentyFourBitWav) {
  testkit::TempDir dir;
  // 24-bit PCM, mono, 8 kHz, two samples: 4194304 (0.5) and -8388608 (-1.0).
  const std::string data = std::string("\x00\x00\x40", 3) + std::string("\x00\x00\x80", 3);
  const std::string wav = "RIFF" + le32(36 + 6) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1) + le32(8000) +
                          le32(24000) + le16(3) + le16(24) + "data" + le32(6) + data;
  testkit::write_file(dir / "LOUD.WAV", wav);
  auto b = dsp::buffer::decode_input(dir / "LOUD.WAV");
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->rate, 8000u);
  ASSERT_EQ(b->channels.size(), 1u);
  EXPECT_EQ(b->channels[0], (std::vector<float>{0.5f, -1.0f}));

  const std::vector<std::pair<std::string, std::vector<std::string>>> files = {
      {"a.mp3", {}}, {"a.m4a", {"-c:a", "aac"}}, {"a.ogg", {"-c:a", "libvorbis"}}, {"a.flac", {}},
      {"a.caf", {"-c:a", "alac"}}, {"a.wave", {"-f", "wav"}}, {"a.mkv", {"-c:a", "pcm_s16le"}}};
  for (const auto& [name, codec] : files) {
    media_test::sine(dir / name, 1.0, 32000, 2, codec);
    auto d = dsp::buffer::decode_input(dir / name);
    ASSERT_TRUE(d.ok()) << name << ": " << d.error();
    EXPECT_EQ(d->rate, 32000u) << name;
    ASSERT_EQ(d->channels.size(), 2u) << name;
    EXPECT_EQ(d->channels[0].size(), d->channels[1].size());
    EXPECT_NEAR(static_cast<double>(d->frames()), 32000.0, 1600.0) << name;
  }

  media_test::ffmpeg({"-f", "lavfi", "-i", "aevalsrc=0.1|0.2|0.3|0.4|0.5|0.6:s=8000:d=0.5:c=5.1",
                      (dir / "surround.wav").string()});
  auto surround = dsp::buffer::decode_input(dir / "surround.wav");
  ASSERT_TRUE(surround.ok()) << surround.error();
  ASSERT_EQ(surround->channels.size(), 6u);
  surround->ensure_channels(2);
  EXPECT_NEAR(surround->channels[0][100], 0.1f, 1e-3);
  EXPECT_NEAR(surround->channels[1][100], 0.2f, 1e-3);

  EXPECT_EQ(dsp::buffer::decode_input(dir / "none.mp3").error(), "open: No such file or directory");
}

}  // namespace
