// The effect chain's sound buffer: decode of files made by ffmpeg (and a hand-made 24-bit WAV),
// channel counts, trimming windows, and the 16-bit WAV writer byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sys/stat.h>

#include "media/media_fixtures.hpp"
#include "dsp/buffer.hpp"

using namespace marlow;
using dsp::buffer::AudioBuf;
namespace fs = std::filesystem;

namespace {

// Checks the sound buffer from both ends: samples turned to 16-bit and written as a WAV, and files
// decoded back into float channels. The small builders that follow assemble WAV bytes field by
// field, low byte first, so that a test can state an exact file or bend one field of it. The
// reader tests lean on a split by extension: a ".wav" name in any letter case reaches the WAV
// reader, while the same bytes named ".wave" reach the general decoder and serve as the reference.
// Each test keeps its files in its own temporary folder.
std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) {
  return le16(static_cast<std::uint16_t>(v & 0xffff)) + le16(static_cast<std::uint16_t>(v >> 16));
}

// The scale is 32767 on both sides, so -32768 is not reached by these rows. Values beyond full
// scale and the infinities clamp, NaN becomes silence, and halves round away from zero: 0.5 *
// 32767 = 16383.5 gives 16384, and the last row lands on 0.5 and gives 1.
TEST(DspBuffer, SamplesBecomeSymmetricSixteenBitValues) {
  const std::vector<std::pair<float, std::int16_t>> rows = {
      {1.0f, 32767}, {-1.0f, -32767},    {1.5f, 32767},     {-7.0f, -32767},     {0.5f, 16384},        {-0.5f, -16384},
      {0.0f, 0},     {std::nanf(""), 0}, {INFINITY, 32767}, {-INFINITY, -32767}, {1.0f / 32767 / 2, 1}};
  for (const auto& [in, out] : rows) EXPECT_EQ(dsp::buffer::to_pcm16(in), out) << in;
}

// The writer puts out stereo even for a mono buffer. Four frames of two 2-byte samples make 16
// data bytes, hence 36 + 16 in the RIFF size, 4 bytes per frame and 8000 * 4 = 32000 bytes per
// second.
TEST(DspBuffer, TheWavFileIsExactToTheByte) {
  testkit::TempDir dir;
  AudioBuf buf;
  buf.rate = 8000;
  buf.channels = {{0.5f, -1.0f, 1.5f, std::nanf("")}};
  const fs::path out = dir / "out.wav";
  ASSERT_TRUE(dsp::buffer::write_wav(buf, out).ok());
  std::string expected = "RIFF" + le32(36 + 16) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(2) + le32(8000) +
                         le32(32000) + le16(4) + le16(16) + "data" + le32(16);
  // Each value appears twice because the single channel feeds both left and right. The 1.5 is
  // clamped to 32767 and the NaN is written as 0.
  for (std::int16_t v : {16384, -32767, 32767, 0})
    expected += le16(static_cast<std::uint16_t>(v)) + le16(static_cast<std::uint16_t>(v));
  EXPECT_EQ(testkit::read_file(out), expected);
  EXPECT_EQ(buf.channels.size(), 1u) << "the caller's buffer is not changed";

  // A buffer with no channels still gives a valid file: the 44 header bytes with no samples after
  // them, and a header that says stereo.
  AudioBuf empty;
  empty.rate = 44100;
  ASSERT_TRUE(dsp::buffer::write_wav(empty, dir / "empty.wav").ok());
  EXPECT_EQ(testkit::read_file(dir / "empty.wav").size(), 44u);
  EXPECT_EQ(media_test::probe(dir / "empty.wav", "a", "channels"), "2");

  // The system's reason follows the step that failed, so a missing parent folder is reported and
  // not created.
  auto refused = dsp::buffer::write_wav(buf, dir / "no-such-folder" / "x.wav");
  EXPECT_EQ(refused.error(), "wav create: No such file or directory");
}

// Going up from one channel copies it, and going down keeps the leading channels without mixing
// the others in: six channels become {1} and {2}. A buffer with no channels still gets the two
// asked for, and a request for 0 acts as 1, so one channel stays.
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

// Times are rounded to the nearest frame: at 10 Hz, 1.04..1.06 s is 10.4..10.6, so frames 10 to 11
// and one frame is kept. An end before the start is ignored and the cut runs to the end of the
// sound. A start that is NaN or negative acts as 0. A window that comes out empty, such as
// 1.01..1.02 (10 to 10) or a start of 1000 s, leaves the sound whole.
TEST(DspBuffer, TrimWindowsInSeconds) {
  struct Row {
    bool has_end;
    double start, end;
    std::size_t first, count;
  };
  // 10 s at 10 Hz: 100 frames numbered 0..99.
  const Row rows[] = {
      {true, 2, 1, 20, 80},      {false, 1000, 0, 0, 100},   {true, 1, 3, 10, 20},
      {true, NAN, 3, 0, 30},     {true, -5, 2, 0, 20},       {true, 9.5, 50, 95, 5},
      {true, 1.04, 1.06, 10, 1}, {true, 1.01, 1.02, 0, 100}, {false, 0.25, 0, 3, 97},
  };
  // Each sample holds its own frame number, so the first sample left shows where the cut began.
  // The second channel is negated to tell it from the first, and its length shows that both were
  // cut alike.
  for (const auto& r : rows) {
    AudioBuf b;
    b.rate = 10;
    b.channels.assign(2, {});
    for (int i = 0; i < 100; ++i) {
      b.channels[0].push_back(static_cast<float>(i));
      b.channels[1].push_back(static_cast<float>(-i));
    }
    b.clip_secs(r.has_end, r.start, r.end);
    // This has to stop the test on failure, since front() on an empty channel is undefined.
    ASSERT_EQ(b.frames(), r.count) << r.start << ".." << r.end;
    EXPECT_EQ(b.channels[0].front(), static_cast<float>(r.first)) << r.start << ".." << r.end;
    EXPECT_EQ(b.channels[1].size(), r.count);
  }
}

// The hand-made file has exact expected floats, because a 24-bit sample is divided by 8388608:
// 4194304 gives 0.5 and -8388608 gives -1.0. The encoded files can be checked for rate, channel
// count and rough length alone.
TEST(DspBuffer, DecodesCommonFilesAndAHandMadeTwentyFourBitWav) {
  testkit::TempDir dir;
  // 24-bit PCM, mono, 8 kHz, two samples: 4194304 (0.5) and -8388608 (-1.0).
  const std::string data = std::string("\x00\x00\x40", 3) + std::string("\x00\x00\x80", 3);
  // One mono 24-bit frame takes 3 bytes, so the rate field is 8000 * 3 = 24000 and two samples
  // make 6 data bytes.
  const std::string wav = "RIFF" + le32(36 + 6) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1) + le32(8000) +
                          le32(24000) + le16(3) + le16(24) + "data" + le32(6) + data;
  // The upper-case extension is part of the case: it has to be recognised just as ".wav" is.
  testkit::write_file(dir / "LOUD.WAV", wav);
  auto b = dsp::buffer::decode_input(dir / "LOUD.WAV");
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->rate, 8000u);
  ASSERT_EQ(b->channels.size(), 1u);
  EXPECT_EQ(b->channels[0], (std::vector<float>{0.5f, -1.0f}));

  // The second member holds extra ffmpeg arguments, and an empty list leaves the codec to ffmpeg's
  // default for that extension.
  const std::vector<std::pair<std::string, std::vector<std::string>>> files = {{"a.mp3", {}},
                                                                               {"a.m4a", {"-c:a", "aac"}},
                                                                               {"a.ogg", {"-c:a", "libvorbis"}},
                                                                               {"a.flac", {}},
                                                                               {"a.caf", {"-c:a", "alac"}},
                                                                               {"a.wave", {"-f", "wav"}},
                                                                               {"a.mkv", {"-c:a", "pcm_s16le"}}};
  for (const auto& [name, codec] : files) {
    media_test::sine(dir / name, 1.0, 32000, 2, codec);
    auto d = dsp::buffer::decode_input(dir / name);
    ASSERT_TRUE(d.ok()) << name << ": " << d.error();
    EXPECT_EQ(d->rate, 32000u) << name;
    ASSERT_EQ(d->channels.size(), 2u) << name;
    EXPECT_EQ(d->channels[0].size(), d->channels[1].size());
    // The slack of 1600 frames is 5% of the second of sound, because lossy codecs may add or trim
    // frames at the ends.
    EXPECT_NEAR(static_cast<double>(d->frames()), 32000.0, 1600.0) << name;
  }

  // Each of the six channels carries its own constant level, so a swapped or mixed channel would
  // show in the value.
  media_test::ffmpeg(
      {"-f", "lavfi", "-i", "aevalsrc=0.1|0.2|0.3|0.4|0.5|0.6:s=8000:d=0.5:c=5.1", (dir / "surround.wav").string()});
  auto surround = dsp::buffer::decode_input(dir / "surround.wav");
  ASSERT_TRUE(surround.ok()) << surround.error();
  ASSERT_EQ(surround->channels.size(), 6u);
  // The first two channels must come through at 0.1 and 0.2; a downmix would have shifted them.
  // The tolerance leaves room for the rounding of integer samples.
  surround->ensure_channels(2);
  EXPECT_NEAR(surround->channels[0][100], 0.1f, 1e-3);
  EXPECT_NEAR(surround->channels[1][100], 0.2f, 1e-3);

  // The prefix here is "open:", the decoder's, where a missing ".wav" answers with "wav open:".
  EXPECT_EQ(dsp::buffer::decode_input(dir / "none.mp3").error(), "open: No such file or directory");
}

// ---------------------------------------------------------------- the WAV reader

std::string chunk(const std::string& id, const std::string& body, std::optional<std::uint32_t> claimed = {}) {
  // The size field normally tells the body's length, but `claimed` can put a false one there while
  // the body stays as it is, which is how cut and oversized chunks are made.
  std::string out = id + le32(claimed.value_or(static_cast<std::uint32_t>(body.size()))) + body;
  // RIFF chunks start on even offsets, so an odd body gets a pad byte. The size field does not
  // count it, and a reader that trusts the size alone would look for the next chunk one byte too
  // early.
  if (body.size() % 2) out += '\0';
  return out;
}
std::string riff(const std::string& chunks) {
  // The RIFF size covers what follows it: 4 bytes of "WAVE" and then the chunks.
  return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}
std::string fmt_chunk(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  // Bits are rounded up to whole bytes before the channels multiply them: stereo 24-bit gives 2 *
  // 3 = 6 bytes per frame.
  const std::uint16_t align = static_cast<std::uint16_t>(channels * ((bits + 7) / 8));
  return chunk("fmt ", le16(tag) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits));
}
std::string extensible_chunk(std::uint16_t sub, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                             std::uint16_t valid) {
  const std::uint16_t align = static_cast<std::uint16_t>(channels * ((bits + 7) / 8));
  // The sub-format tag fills the first two bytes of the GUID and says what the samples are, as the
  // outer tag is 0xFFFE. The length 14 is given because the tail holds zero bytes that would
  // otherwise end the string.
  const std::string guid = le16(sub) + std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  // The 22 counts the extension after it: 2 bytes of valid bits, 4 of channel mask and 16 of GUID.
  // The mask is 3 whatever the channel count.
  return chunk("fmt ", le16(0xFFFE) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits) +
                           le16(22) + le16(valid) + le32(3) + guid);
}
std::string f32(float v) {
  std::uint32_t u;
  // The bits are copied, not converted, so a NaN reaches the file with its payload intact.
  std::memcpy(&u, &v, 4);
  return le32(u);
}

// Every sample the same to the bit (a NaN stays that NaN).
void expect_same_samples(const AudioBuf& a, const AudioBuf& b, const std::string& name) {
  EXPECT_EQ(a.rate, b.rate) << name;
  ASSERT_EQ(a.channels.size(), b.channels.size()) << name;
  // Channels are compared as raw bytes because NaN is unequal to itself under ==. A failed ASSERT
  // leaves this helper alone, not the test that called it, so the caller still goes on to its own
  // checks.
  for (std::size_t c = 0; c < a.channels.size(); ++c) {
    ASSERT_EQ(a.channels[c].size(), b.channels[c].size()) << name << " channel " << c;
    EXPECT_EQ(std::memcmp(a.channels[c].data(), b.channels[c].data(), a.channels[c].size() * sizeof(float)), 0)
        << name << " channel " << c;
  }
}

// ".wav" files are read by the WAV reader; the same bytes under another extension go through the
// decoder, which reads them as it always has. For every WAV the reader takes, both agree sample
// for sample; the values of the hand-made rows are checked as well.
TEST(DspWavReader, EveryWavItTakesDecodesAsTheDecoderReadsIt) {
  testkit::TempDir dir;
  // Signed 16-bit samples are divided by 32768, so these four read as 0.5, -1.0, 32767/32768 and
  // 1/32768.
  const std::string s16 = le16(0x4000) + le16(0x8000) + le16(0x7fff) + le16(0x0001);
  // Expected values follow the sample's width. An 8-bit sample is unsigned around 128, so 0xff
  // gives 127/128 and 0xc0 gives 0.5. The 32-bit 0x7fffffff is expected as 1.0 because a float
  // cannot hold 2147483647/2147483648 and rounds up.
  struct Row {
    std::string name;
    std::vector<std::string> ffmpeg;  // made by ffmpeg when not empty, else from `bytes`
    std::string bytes;
    std::vector<float> first;  // the first channel's first samples, when known
  } rows[] = {
      {"u8.wav", {"-c:a", "pcm_u8"}, "", {}},
      {"s16-stereo.wav", {"-c:a", "pcm_s16le"}, "", {}},
      {"s24.wav", {"-c:a", "pcm_s24le"}, "", {}},
      {"s32.wav", {"-c:a", "pcm_s32le"}, "", {}},
      {"f32.wav", {"-c:a", "pcm_f32le"}, "", {}},
      {"surround-extensible.wav", {"-c:a", "pcm_s24le", "-ac", "6"}, "", {}},
      {"hand-s16.wav",
       {},
       riff(fmt_chunk(1, 1, 8000, 16) + chunk("data", s16)),
       {0.5f, -1.0f, 32767.0f / 32768, 1.0f / 32768}},
      {"hand-u8.wav",
       {},
       riff(fmt_chunk(1, 1, 8000, 8) + chunk("data", std::string("\x80\x00\xff\xc0", 4))),
       {0.0f, -1.0f, 127.0f / 128, 0.5f}},
      {"hand-s32.wav",
       {},
       riff(fmt_chunk(1, 1, 8000, 32) + chunk("data", le32(0x80000000u) + le32(0x40000000u) + le32(0x7fffffffu))),
       {-1.0f, 0.5f, 1.0f}},
      {"hand-f32-nan.wav",
       {},
       riff(fmt_chunk(3, 2, 8000, 32) + chunk("data", f32(0.25f) + f32(std::nanf("")) + f32(1.5f) + f32(-2.0f))),
       {0.25f, 1.5f}},
      {"extensible-f32.wav",
       {},
       riff(extensible_chunk(3, 1, 44100, 32, 32) + chunk("data", f32(0.75f) + f32(-0.5f))),
       {0.75f, -0.5f}},
      // 20 valid bits in 24: the container's width is full scale.
      {"extensible-20in24.wav",
       {},
       riff(extensible_chunk(1, 1, 48000, 24, 20) + chunk("data", std::string("\x00\x00\x40", 3))),
       {0.5f}},
      // Odd-sized chunks (with their pad byte) before, between and after.
      {"odd-chunks.wav",
       {},
       riff(chunk("junk", "abc") + fmt_chunk(1, 1, 8000, 16) + chunk("LIST", "INFOx") + chunk("data", s16) +
            chunk("id3 ", "z")),
       {0.5f, -1.0f}},
      // Cut short: the header claims twice the samples the file holds, and half a frame trails.
      {"truncated.wav",
       {},
       riff(fmt_chunk(1, 2, 8000, 16) + chunk("data", s16 + "\x01", 100)),
       {0.5f, 32767.0f / 32768}},
      // Lengths a writer that never came back left: 0 and 0xFFFFFFFF run to the end.
      {"streamed-zero.wav", {}, riff(fmt_chunk(1, 1, 8000, 16)) + "data" + le32(0) + s16, {0.5f, -1.0f}},
      {"streamed-max.wav", {}, riff(fmt_chunk(1, 1, 8000, 16)) + "data" + le32(0xFFFFFFFFu) + s16, {0.5f, -1.0f}},
      // Compressed and 64-bit-sized WAVs are the decoder's, as before.
      {"mulaw.wav", {"-c:a", "pcm_mulaw"}, "", {}},
      {"rf64.wav", {"-c:a", "pcm_s16le", "-rf64", "always"}, "", {}},
  };
  for (const auto& row : rows) {
    const fs::path file = dir / row.name;
    if (!row.ffmpeg.empty()) media_test::sine(file, 0.25, 8000, 2, row.ffmpeg);
    else testkit::write_file(file, row.bytes);
    // The copy must hold identical bytes, so that a difference between the two results can come
    // from the reading alone.
    fs::copy_file(file, dir / (row.name + "e"));  // ".wave": the decoder's
    auto read = dsp::buffer::decode_input(file);
    ASSERT_TRUE(read.ok()) << row.name << ": " << read.error();
    auto decoded = dsp::buffer::decode_input(dir / (row.name + "e"));
    ASSERT_TRUE(decoded.ok()) << row.name << ": " << decoded.error();
    expect_same_samples(*read, *decoded, row.name);
    if (!row.first.empty()) {
      // The check comes before the loop because `first` may name more samples than a faulty read
      // returned, and the index would then run off the end.
      ASSERT_GE(read->channels[0].size(), row.first.size()) << row.name;
      for (std::size_t i = 0; i < row.first.size(); ++i)
        EXPECT_EQ(read->channels[0][i], row.first[i]) << row.name << " " << i;
    }
  }
  // A NaN is kept as it is for the chain to deal with.
  auto nan = dsp::buffer::decode_input(dir / "hand-f32-nan.wav");
  // The file interleaves two channels, so the NaN written second is frame 0 of channel 1.
  EXPECT_TRUE(std::isnan(nan->channels[1][0]));
  auto streamed = dsp::buffer::decode_input(dir / "streamed-zero.wav");
  // The length field says 0, yet the 8 bytes after it are four mono 16-bit frames and all of them
  // must be read.
  EXPECT_EQ(streamed->frames(), 4u);
  auto cut = dsp::buffer::decode_input(dir / "truncated.wav");
  // The chunk claims 100 bytes and holds 9. At 4 bytes per stereo frame that is two whole frames,
  // and the odd byte is dropped.
  EXPECT_EQ(cut->frames(), 2u);
}

TEST(DspWavReader, WavsItCannotReadAreRefusedWithTheReadersOwnWords) {
  testkit::TempDir dir;
  const std::string s16 = le16(0x4000) + le16(0x8000);
  std::string many;
  // One chunk more than the 4096 allowed before the samples. They are empty, so the count alone
  // can cause the refusal.
  for (int i = 0; i < 4097; ++i) many += chunk("junk", "");
  // Each file breaks one rule and keeps the rest plausible, so the message names that rule. Where
  // substr(8) appears, it strips the id and size from a ready fmt chunk so that its body can be
  // wrapped again with a different claim.
  const std::vector<std::pair<std::string, std::string>> bytes = {
      {"f64.wav", riff(fmt_chunk(3, 1, 8000, 64) + chunk("data", std::string(16, '\0')))},
      {"f64-extensible.wav", riff(extensible_chunk(3, 2, 8000, 64, 64) + chunk("data", std::string(32, '\0')))},
      {"f16.wav", riff(fmt_chunk(3, 1, 8000, 16) + chunk("data", s16))},
      {"int40.wav", riff(fmt_chunk(1, 1, 8000, 40) + chunk("data", std::string(10, '\0')))},
      {"no-channels.wav", riff(fmt_chunk(1, 0, 8000, 16) + chunk("data", s16))},
      {"no-rate.wav", riff(fmt_chunk(1, 1, 0, 16) + chunk("data", s16))},
      {"data-first.wav", riff(chunk("data", s16) + fmt_chunk(1, 1, 8000, 16))},
      {"no-data.wav", riff(fmt_chunk(1, 1, 8000, 16))},
      {"no-fmt.wav", riff("")},
      {"short-fmt.wav", riff(chunk("fmt ", std::string("\x01\x00\x01\x00", 4)) + chunk("data", s16))},
      {"short-extensible.wav", riff(chunk("fmt ", fmt_chunk(0xFFFE, 1, 8000, 16).substr(8)) + chunk("data", s16))},
      // A chunk that claims nearly 4 GiB ends the walk at the end of the file.
      {"huge-chunk.wav", riff(chunk("junk", "ab", 0xFFFFFFF0u) + fmt_chunk(1, 1, 8000, 16) + chunk("data", s16))},
      {"huge-fmt.wav", riff(chunk("fmt ", fmt_chunk(1, 1, 8000, 16).substr(8), 0xFFFFFFF0u) + chunk("data", s16))},
      {"many-chunks.wav", riff(many + fmt_chunk(1, 1, 8000, 16) + chunk("data", s16))},
      {"not-riff.wav", "OggS" + std::string(40, '\0')},
      {"header-only.wav", "RIFF"},
      {"empty.wav", ""},
  };
  for (const auto& [name, data] : bytes) testkit::write_file(dir / name, data);
  fs::create_directory(dir / "folder.wav");
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so a reader that
  // did so before looking at the file's type would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo.wav").c_str(), 0600), 0);
  // The link leads to a device that never ends, so the type that counts is the target's, not the
  // link's.
  fs::create_symlink("/dev/zero", dir / "device.wav");

  // The messages are matched whole. "wav open:" covers the header and the file itself, "wav
  // sample:" a float width that is not read. "absent.wav" has no entry in the first table, so it
  // is missing on disk.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"f64.wav", "wav sample: 64-bit float samples are not read, only 32-bit"},
      {"f64-extensible.wav", "wav sample: 64-bit float samples are not read, only 32-bit"},
      {"f16.wav", "wav sample: 16-bit float samples are not read, only 32-bit"},
      {"int40.wav", "wav open: 40-bit integer samples"},
      {"no-channels.wav", "wav open: no channels"},
      {"no-rate.wav", "wav open: a sample rate of 0"},
      {"data-first.wav", "wav open: the samples come before the fmt chunk"},
      {"no-data.wav", "wav open: no data chunk"},
      {"no-fmt.wav", "wav open: no fmt chunk"},
      {"short-fmt.wav", "wav open: a fmt chunk of 4 bytes"},
      {"short-extensible.wav", "wav open: the extensible fmt chunk is too short"},
      {"huge-chunk.wav", "wav open: no fmt chunk"},
      {"huge-fmt.wav", "wav open: the fmt chunk is cut short"},
      {"many-chunks.wav", "wav open: more than 4096 chunks before the samples"},
      {"not-riff.wav", "wav open: not a RIFF WAVE file"},
      {"header-only.wav", "wav open: the file is too short for a WAV header"},
      {"empty.wav", "wav open: the file is too short for a WAV header"},
      {"folder.wav", "wav open: not a regular file"},
      {"fifo.wav", "wav open: not a regular file"},
      {"device.wav", "wav open: not a regular file"},
      {"absent.wav", "wav open: No such file or directory"},
  };
  for (const auto& [name, error] : rows) {
    auto r = dsp::buffer::decode_input(dir / name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), error) << name;
  }
}

TEST(DspWavReader, OddNamesAndLinkedFoldersAreOnlyPaths) {
  testkit::TempDir dir;
  const std::string wav = riff(fmt_chunk(1, 1, 8000, 16) + chunk("data", le16(0x4000)));
  fs::create_directory(dir / "real");
  // A leading dash could pass for a command option, "file:" for a protocol and the line break for
  // the end of an entry, so each name must be used as a plain path.
  for (const std::string name : {"-i x.WAV", "line\nbreak.Wav", "file:a.wav"}) {
    testkit::write_file(dir / "real" / name, wav);
    // The name's length makes each link unique (8, 14 and 10 characters); two names of equal
    // length would collide here and throw.
    fs::create_directory_symlink(dir / "real", dir / ("linked-" + std::to_string(name.size())));
    for (const fs::path& p : {dir / "real" / name, dir / ("linked-" + std::to_string(name.size())) / name}) {
      auto r = dsp::buffer::decode_input(p);
      ASSERT_TRUE(r.ok()) << p << ": " << r.error();
      EXPECT_EQ(r->channels[0], std::vector<float>{0.5f}) << p;
    }
  }
}

}  // namespace
