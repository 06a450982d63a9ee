/*
 * Checks the sound analysis from single samples up to whole media files. Samples pass through
 * MonoMixer into StreamingRms, which yields one loudness value per hop; describe turns those
 * values into the scaled energy, onsets and highlights. The lower tests feed hand-made numbers and
 * WAV bytes to each stage, and the upper ones compare the in-process decoder with an ffmpeg child
 * that streams WAV. The last group covers the choice between those two paths and the memory needed
 * for hours of sound. Frames are complete only after finish, so the helpers call it before they
 * read any.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <numbers>
#include <sys/stat.h>
#include <unistd.h>

#include "analysis/perception.hpp"
#include "core/json.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace marlow::perception;
using core::Json;
namespace fs = std::filesystem;

namespace {

// Writes the low byte first, as RIFF requires, and drops anything above 16 bits: 0xFFFE becomes FE
// FF.
void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
// Without a size the chunk is well formed: the true length is declared and an odd body gets one
// zero byte that the size does not count, so "abcde" declares 5 and takes 6. Passing a size
// declares that number whatever the body holds and adds no padding, which is how the tests make
// streams that lie about their length.
std::string chunk(const std::string& id, const std::string& body, std::optional<std::uint32_t> size = {}) {
  std::string s = id;
  put32(s, size.value_or(static_cast<std::uint32_t>(body.size())));
  s += body;
  if (body.size() % 2 && !size) s += '\0';
  return s;
}
// Builds the plain 16-byte format body. The byte rate and block size are computed in 32 bits and
// may wrap or be cut, as with 65,535 channels, so tests with such headers count on the reader
// working from channels, rate and bits instead.
std::string fmt_body(std::uint32_t tag, std::uint32_t channels, std::uint32_t rate, std::uint32_t bits) {
  std::string b;
  put16(b, tag);
  put16(b, channels);
  put32(b, rate);
  put32(b, rate * channels * bits / 8);
  put16(b, channels * bits / 8);
  put16(b, bits);
  return b;
}
// The outer tag says extensible, and the real format stands in the first two bytes of the
// sub-format, so the reader has to look there to tell float (3) from PCM (1). The body comes to 40
// bytes.
std::string extensible_body(std::uint32_t sub, std::uint32_t channels, std::uint32_t rate) {
  std::string b = fmt_body(0xFFFE, channels, rate, 32);
  put16(b, 22);   // extension size
  put16(b, 32);   // valid bits
  put32(b, 0);    // channel mask
  put16(b, sub);  // sub-format starts with the format tag
  // The explicit length is needed because the literal contains zero bytes and would otherwise end
  // at the first one. With the tag before it, this fills the 16-byte sub-format.
  b += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  return b;
}
// Copies the bit pattern of each float, so NaN and infinity reach the reader unchanged.
std::string samples(const std::vector<float>& v) {
  std::string s;
  for (float x : v) put32(s, std::bit_cast<std::uint32_t>(x));
  return s;
}
// The outer size is the largest possible whatever follows, as when a writer cannot know the length
// in advance. These streams are accepted only if the reader does not insist on that size.
std::string riff(const std::string& chunks) { return "RIFF" + std::string("\xFF\xFF\xFF\xFF", 4) + "WAVE" + chunks; }
std::string float_wav(std::uint32_t channels, std::uint32_t rate, const std::vector<float>& v,
                      std::optional<std::uint32_t> data_size = {}) {
  return riff(chunk("fmt ", fmt_body(3, channels, rate, 32)) + chunk("data", samples(v), data_size));
}

// A reader over bytes, through a real descriptor.
StreamReader reader_of(const testkit::TempDir& dir, const std::string& bytes) {
  // Each call reuses the same file name, so a reader has to be used up before another is made from
  // the same directory.
  const fs::path p = dir / "stream.bin";
  testkit::write_file(p, bytes);
  return StreamReader(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
}

// Sample i is amp * sin(2 pi hz i / rate), starting at phase zero, so the first sample is 0. At
// 1000 Hz and a rate of 16000 one cycle takes 16 samples.
std::vector<float> tone(std::size_t n, double rate, double hz, float amp) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = amp * static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / rate));
  return v;
}

// Runs the stages without any file or header. Finishing the mixer also closes the framer's
// part-filled frames, so there is no separate call for the framer; the frames are moved out after
// that.
AudioPerception of_mono(std::uint32_t rate, const std::vector<float>& mono) {
  const FrameGeometry g = frame_geometry(rate);
  StreamingRms framer(g.window, g.hop);
  MonoMixer mixer(framer, 1);
  for (float x : mono) mixer.push(x);
  mixer.finish();
  return describe(rate, mixer.mono_samples(), std::move(framer.frames()));
}

// Returns an empty text when ffmpeg exits with 0 and its error output otherwise, so comparing with
// "" prints ffmpeg's own message on failure.
std::string ffmpeg_make(const fs::path& out, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(out.string());
  auto r = testkit::run_ffmpeg(argv);
  return r.exit_code == 0 ? std::string() : r.err;
}

}  // namespace

// The window is 0.046 s of samples, rounded, and at least 256; the hop is half of it, rounded
// down. At 44100 Hz that is 2028.6, so 2029 and 1014. At 5000 Hz it would be 230, so the floor
// applies. Rate 0 counts as 1, which avoids a division by zero and gives a hop of 128 s.
TEST(Perception, FrameGeometryFollowsTheRateWithAFloorOf256) {
  struct Row {
    std::uint64_t rate;
    std::size_t window, hop;
    double hop_seconds;
  } rows[] = {
      {16000, 736, 368, 0.023},       {5000, 256, 128, 0.0256},
      {48000, 2208, 1104, 0.023},     {44100, 2029, 1014, 1014.0 / 44100},
      {0, 256, 128, 128.0},           {1, 256, 128, 128.0},
      {8000, 368, 184, 0.023},        {5565, 256, 128, 128.0 / 5565},
      {5566, 256, 128, 128.0 / 5566},
  };
  for (const auto& r : rows) {
    const FrameGeometry g = frame_geometry(r.rate);
    EXPECT_EQ(g.window, r.window) << r.rate;
    EXPECT_EQ(g.hop, r.hop) << r.rate;
    EXPECT_DOUBLE_EQ(g.hop_seconds, r.hop_seconds) << r.rate;
  }
}

// The streaming framer against the definition: frame k covers [k hop, min(k hop + window, N)).
TEST(Perception, StreamingFramesMatchTheFrameDefinition) {
  // The odd window of 9 with hop 4 matters: windows then overlap threefold at some samples. Sample
  // 8 lies in frames 0 (0 to 8), 1 (4 to 12) and 2 (8 to 16), so two running sums would not be
  // enough.
  for (auto [window, hop] : {std::pair<std::size_t, std::size_t>{8, 4}, {9, 4}, {256, 128}}) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, hop - 1, hop, hop + 1, window - 1, window, window + 1,
                          3 * window + 5, 10 * hop}) {
      std::vector<float> x(n);
      // Gives a fixed pattern of both signs between -0.6 and about 0.83 that repeats every 11
      // samples, out of step with the windows, so a shifted frame shows up as a different value.
      for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>((i * 37 % 11)) / 7.0f - 0.6f;
      StreamingRms framer(window, hop);
      for (float v : x) framer.push(v);
      framer.finish();
      std::vector<float> want;
      // A frame exists for every start below n, so the tail gives short frames. With window 8, hop
      // 4 and n 9 the frames are [0,8), [4,9) and [8,9).
      for (std::size_t k = 0; k * hop < n; ++k) {
        const std::size_t end = std::min(k * hop + window, n);
        double sum = 0;
        for (std::size_t i = k * hop; i < end; ++i) sum += static_cast<double>(x[i]) * x[i];
        // A short frame is divided by its own length, not by the window, so the end of a sound
        // does not appear to fade.
        want.push_back(static_cast<float>(std::sqrt(sum / static_cast<double>(end - k * hop))));
      }
      // Compared for exact equality: the framer must accumulate precisely enough to round to the
      // same float as this direct sum.
      EXPECT_EQ(framer.frames(), want) << "window " << window << " n " << n;
    }
  }
}

TEST(Perception, MixerAveragesChannelsAndEndsAPartFrameWithTheFullReciprocal) {
  StreamingRms framer(256, 128);
  MonoMixer mixer(framer, 3);
  // The second frame has one of its three channels. It still counts as a mono sample and is scaled
  // by 1/3, giving 0.3 rather than 0.9.
  for (float v : {0.3f, 0.6f, 0.9f, 0.9f}) mixer.push(v);  // one whole frame and a third of one
  mixer.finish();
  EXPECT_EQ(mixer.mono_samples(), 2u);
  ASSERT_EQ(framer.frames().size(), 1u);
  // Sum first, then multiply by the float reciprocal: the comparison below is exact, so dividing
  // by 3 instead could differ in the last bit.
  const float a = (0.3f + 0.6f + 0.9f) * (1.0f / 3.0f);
  const float b = 0.9f * (1.0f / 3.0f);
  // Two mono samples are far fewer than a window of 256, so one short frame divided by 2 is
  // expected.
  EXPECT_EQ(framer.frames()[0], static_cast<float>(std::sqrt((double(a) * a + double(b) * b) / 2)));
}

TEST(Perception, ToneBurstsGiveOnsetsJustBeforeEachBurstAndALongToneIsAHighlight) {
  const std::uint32_t rate = 16000;
  std::vector<float> x(rate * 10, 0.0f);
  // Overwrites a stretch of the ten silent seconds; the start plus the length has to stay within
  // them.
  auto burst = [&](double at, double len, float amp) {
    auto t = tone(static_cast<std::size_t>(len * rate), rate, 1000, amp);
    std::copy(t.begin(), t.end(), x.begin() + static_cast<std::ptrdiff_t>(at * rate));
  };
  const double starts[] = {0.0, 1.0, 2.0, 3.5};
  for (double s : starts) burst(s, 0.2, 0.5f);
  burst(6.0, 2.0, 0.8f);
  const AudioPerception p = of_mono(rate, x);
  EXPECT_EQ(p.sample_rate, rate);
  EXPECT_DOUBLE_EQ(p.duration_s, 10.0);
  EXPECT_DOUBLE_EQ(p.hop_seconds, 0.023);
  EXPECT_EQ(p.energy.size(), 435u);  // ceil(160000 / 368)
  // Energy is scaled so that the loudest frame is 1, whatever the amplitude of the input.
  EXPECT_FLOAT_EQ(*std::max_element(p.energy.begin(), p.energy.end()), 1.0f);
  ASSERT_EQ(p.onsets.size(), 5u) << p.to_text();
  EXPECT_EQ(p.onsets[0], 0.0);  // a loud first frame is an onset at time 0
  const double all[] = {0.0, 1.0, 2.0, 3.5, 6.0};
  // The lower limit is one window, 0.046 s. For the burst at 1.0 s, sample 16000, the first frame
  // to touch it is number 42, which covers samples 15456 to 16191 and starts at 0.966 s, inside
  // the allowed range of 0.954 to 1.0.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_LE(p.onsets[i], all[i] + 1e-9);
    EXPECT_GT(p.onsets[i], all[i] - 0.046 - 1e-9) << i;  // the frame that first reaches the burst
  }
  // The four bursts of 0.2 s give onsets but are too short for a highlight; only the two-second
  // tone lasts long enough.
  ASSERT_EQ(p.highlights.size(), 1u) << p.to_text();
  EXPECT_NEAR(p.highlights[0].start, 6.0, 0.05);
  EXPECT_NEAR(p.highlights[0].end, 8.0, 0.05);
  EXPECT_GT(p.highlights[0].score, 0.9f);
}

TEST(Perception, SilenceIsOneFlatHighlightWithoutOnsets) {
  const AudioPerception p = of_mono(16000, std::vector<float>(16000 * 3, 0.0f));
  EXPECT_FALSE(p.energy.empty());
  // Total silence has a peak of 0, so scaling by the peak must not turn the values into NaN.
  for (float v : p.energy) EXPECT_EQ(v, 0.0f);
  EXPECT_TRUE(p.onsets.empty());
  ASSERT_EQ(p.highlights.size(), 1u);
  EXPECT_EQ(p.highlights[0].start, 0.0);
  // The end counts whole hops: 48000 samples make 131 frames, so the highlight ends at 3.013 s, a
  // little after the 3 s of sound.
  EXPECT_DOUBLE_EQ(p.highlights[0].end, 0.023 * static_cast<double>(p.energy.size()));
  EXPECT_EQ(p.highlights[0].score, 0.0f);
  // Shorter than a second of frames: no highlight at all.
  EXPECT_TRUE(of_mono(16000, std::vector<float>(8000, 0.0f)).highlights.empty());
}

TEST(Perception, OnsetsStayMoreThanTheGapApart) {
  // A click every frame: only every fourth frame at 16 kHz can be an onset.
  std::vector<float> e;
  for (int i = 0; i < 200; ++i) e.push_back(i % 2 ? 1.0f : 0.0f);
  auto [env, onsets] = envelope_and_onsets(e, 0.023);
  // Needed so that the loop over neighbouring pairs has something to check.
  ASSERT_GT(onsets.size(), 2u);
  // Dividing by the hop and rounding turns seconds back into whole frames, free of floating-point
  // noise. Consecutive onsets have to be at least 4 frames apart.
  for (std::size_t i = 1; i < onsets.size(); ++i) EXPECT_GT(std::round((onsets[i] - onsets[i - 1]) / 0.023), 3.0);
  EXPECT_TRUE(envelope_and_onsets({}, 0.023).first.empty());
}

TEST(Perception, HighlightsRankByScoreAndEqualScoresKeepTimeOrder) {
  // h = 0.25 s: a quiet gap of more than 1 frame closes a run; a run needs 4 frames.
  std::vector<float> e(100, 0.0f);
  auto fill = [&](std::size_t from, std::size_t n, float v) { std::fill_n(e.begin() + from, n, v); };
  fill(2, 4, 0.5f);   // equal score, earlier
  fill(10, 5, 0.5f);  // equal score, later
  fill(20, 6, 1.0f);  // best
  // Three frames are 0.75 s, less than the four that a run needs, so this one is dropped although
  // it is as loud as the best.
  fill(30, 3, 1.0f);  // too short
  fill(36, 2, 0.9f);  // two runs joined across a single quiet frame
  fill(39, 3, 0.9f);
  auto h = compute_highlights(e, 0.25);
  ASSERT_EQ(h.size(), 4u);
  // Frames 20 to 25 become 5.0 to 6.5 s: the end is the far edge of the last frame, 26 * 0.25.
  EXPECT_EQ(h[0].start, 5.0);
  EXPECT_EQ(h[0].end, 6.5);
  EXPECT_EQ(h[1].start, 9.0);  // 36..41 with the gap at 38
  EXPECT_EQ(h[1].end, 10.5);
  // The score is the mean over the whole run, bridged quiet frame included: five frames of 0.9
  // over six give 0.75, which ranks between 1.0 and 0.5.
  EXPECT_FLOAT_EQ(h[1].score, 0.9f * 5 / 6);
  EXPECT_EQ(h[2].start, 0.5);
  EXPECT_EQ(h[3].start, 2.5);
  // A hop of zero seconds gives no time scale, so the answer is empty rather than a division by
  // zero.
  EXPECT_TRUE(compute_highlights(e, 0.0).empty());
}

TEST(Perception, JsonTextIsCompactOrderedAndShortest) {
  AudioPerception p;
  p.sample_rate = 16000;
  p.duration_s = 1.5;
  p.hop_seconds = 0.023;
  // 0.1f has to print as 0.1, not with the extra digits it shows once widened to double; 1.0
  // prints without a fraction, and NaN becomes null because JSON has no such number.
  p.energy = {0.1f, 1.0f, std::numeric_limits<float>::quiet_NaN()};
  p.onsets = {0.0, 0.046};
  p.highlights = {{0.5, 1.5, 0.3f}};
  EXPECT_EQ(p.to_text(),
            "{\"sample_rate\":16000,\"duration_s\":1.5,\"hop_seconds\":0.023,\"energy\":[0.1,1,null],"
            "\"onsets\":[0,0.046],\"highlights\":[{\"start\":0.5,\"end\":1.5,\"score\":0.3}]}");
  EXPECT_EQ(p.to_json()["energy"][0].dump(), "0.1");
}

TEST(Perception, WavStreamTable) {
  testkit::TempDir dir;
  const auto ten = std::vector<float>(10, 0.25f);
  // Each row is one stream and its outcome. A data chunk shorter than declared is accepted and
  // ends with the bytes, but a cut inside a sample is refused: 42 bytes are ten samples and 2
  // bytes. Of two fmt chunks the later one counts. The fmt chunk that declares 4294967295 bytes
  // has no body, so it must be refused by its stated size, before anything is read.
  struct Row {
    const char* name;
    std::string bytes;
    std::string error;  // empty: analysed
    // Tells a stream that stopped too soon from one whose content was refused; "stray bytes"
    // belongs to the second kind, although it is found at the end.
    bool ended_early = false;
    // Counts energy frames, not samples: ten samples fit into one window, so the answer is 1 for
    // every row with sound.
    std::size_t frames = 0;
    // Samples per channel over the rate: ten values in two channels last 5 / 16000 s.
    double duration = 0;
  } rows[] = {
      {"plain mono", float_wav(1, 16000, ten), "", false, 1, 10.0 / 16000},
      {"empty data", float_wav(1, 16000, {}), "", false, 0, 0},
      {"until the end", float_wav(2, 16000, ten, 0xFFFFFFFFu), "", false, 1, 5.0 / 16000},
      {"ends before its size", float_wav(1, 16000, ten, 400), "", false, 1, 10.0 / 16000},
      {"size stops early", float_wav(1, 16000, ten, 8), "", false, 1, 2.0 / 16000},
      {"extensible float", riff(chunk("fmt ", extensible_body(3, 1, 16000)) + chunk("data", samples(ten))), "", false,
       1, 10.0 / 16000},
      {"odd LIST before fmt",
       riff(chunk("LIST", "abcde") + chunk("fmt ", fmt_body(3, 1, 16000, 32)) + chunk("data", samples(ten))), "", false,
       1, 10.0 / 16000},
      {"fmt read twice",
       riff(chunk("fmt ", fmt_body(3, 1, 8000, 32)) + chunk("fmt ", fmt_body(3, 2, 16000, 32)) +
            chunk("data", samples(ten))),
       "", false, 1, 5.0 / 16000},
      {"stray bytes", riff(chunk("fmt ", fmt_body(3, 1, 16000, 32)) + chunk("data", samples(ten) + "ab", 42)),
       "the data ends 2 bytes into a sample"},
      {"16-bit pcm", riff(chunk("fmt ", fmt_body(1, 1, 16000, 16)) + chunk("data", "abcd")),
       "expected 32-bit float samples, got format 0x0001 at 16 bits"},
      {"64-bit float", riff(chunk("fmt ", fmt_body(3, 1, 16000, 64))),
       "expected 32-bit float samples, got format 0x0003 at 64 bits"},
      {"extensible pcm", riff(chunk("fmt ", extensible_body(1, 1, 16000))),
       "expected 32-bit float samples, got format 0xfffe at 32 bits"},
      {"data before fmt", riff(chunk("data", samples(ten)) + chunk("fmt ", fmt_body(3, 1, 16000, 32))),
       "the data chunk came before the fmt chunk"},
      {"fmt too small", riff(chunk("fmt ", std::string(14, '\0'))), "a fmt chunk of 14 bytes"},
      {"fmt too large", riff(chunk("fmt ", std::string(66, '\0'))), "a fmt chunk of 66 bytes"},
      {"fmt of 4 GiB", riff(chunk("fmt ", "", 0xFFFFFFFFu)), "a fmt chunk of 4294967295 bytes"},
      {"no channels", riff(chunk("fmt ", fmt_body(3, 0, 16000, 32))), "0 channels at 16000 Hz"},
      {"no rate", riff(chunk("fmt ", fmt_body(3, 2, 0, 32))), "2 channels at 0 Hz"},
      {"not wave", std::string("RIFF\4\0\0\0", 8) + "AVI LIST", "not a RIFF/WAVE stream"},
      {"empty", "", "the stream ended before the RIFF header", true},
      {"short header", std::string("RIFF\4\0", 6), "the stream ended before the RIFF header", true},
      {"no chunks", riff(""), "the stream ended before the data chunk", true},
      {"cut fmt", riff(chunk("fmt ", fmt_body(3, 1, 16000, 32)).substr(0, 14)),
       "the stream ended before the end of the fmt chunk", true},
      {"huge skipped chunk", riff(chunk("junk", "abc", 0xFFFFFFF0u)), "the stream ended before the end of a chunk",
       true},
  };
  for (const auto& r : rows) {
    auto got = audio_perception_from_wav_stream(reader_of(dir, r.bytes));
    if (r.error.empty()) {
      ASSERT_TRUE(got) << r.name << ": " << got.error().message;
      EXPECT_EQ(got->energy.size(), r.frames) << r.name;
      EXPECT_DOUBLE_EQ(got->duration_s, r.duration) << r.name;
    } else {
      ASSERT_FALSE(got) << r.name;
      EXPECT_EQ(got.error().message, r.error) << r.name;
      EXPECT_EQ(got.error().ended_early, r.ended_early) << r.name;
    }
  }
}

TEST(Perception, WavStreamOfHostileInputs) {
  testkit::TempDir dir;
  // A folder where a stream is expected: a read error, named.
  auto folder = audio_perception_from_wav_stream(StreamReader(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC)));
  ASSERT_FALSE(folder);
  // Opening the folder works and the first read fails, so the text carries the system's reason,
  // and the flag below stays false because the stream did not merely end.
  EXPECT_EQ(folder.error().message, "reading the RIFF header: Is a directory");
  EXPECT_FALSE(folder.error().ended_early);
  // Not-a-number and infinite samples are answered, never a crash; numbers that are not finite
  // are written as null.
  auto odd = audio_perception_from_wav_stream(reader_of(
      dir, float_wav(1, 16000,
                     {std::numeric_limits<float>::quiet_NaN(), 1.0f, std::numeric_limits<float>::infinity(), 0.5f})));
  ASSERT_TRUE(odd);
  // Parsing the text back proves that no bare nan or inf got into it.
  EXPECT_TRUE(core::parse_json(odd->to_text())) << odd->to_text();
  // 65,535 channels at the highest rate a header can state: a short stream stays small.
  auto wide =
      audio_perception_from_wav_stream(reader_of(dir, float_wav(65535, 0xFFFFFFFFu, std::vector<float>(10, 1.0f))));
  // At this rate a window is nearly 200 million samples, so buffers sized in advance from the
  // header would be huge. The ten values fill only part of one frame across 65,535 channels, which
  // makes one mono sample and one energy frame.
  ASSERT_TRUE(wide) << wide.error().message;
  EXPECT_EQ(wide->energy.size(), 1u);
  EXPECT_EQ(wide->sample_rate, 0xFFFFFFFFu);
}

// ---- The two paths over real files ---------------------------------------------------------

TEST(Perception, InProcessAndStreamedPathsGiveTheSameNumbers) {
  testkit::TempDir dir;
  // The files differ in channel count, rate, sample format and codec, since a difference in
  // down-mixing or in trimming encoder padding would show in only some of them.
  struct Row {
    const char* name;
    std::vector<std::string> args;
  } rows[] = {
      {"stereo.wav",
       {"-f", "lavfi", "-i", "sine=f=440:r=44100:d=3,volume=0.5", "-f", "lavfi", "-i", "anoisesrc=r=44100:d=3:a=0.1",
        "-filter_complex", "[0][1]amerge=inputs=2", "-c:a", "pcm_s16le"}},
      {"six.m4a",
       {"-f", "lavfi", "-i", "sine=f=300:r=48000:d=2.5", "-filter_complex",
        "[0]volume='if(lt(mod(t,0.5),0.1),1,0.05)':eval=frame,pan=5.1|c0=c0|c1=0.5*c0|c2=c0|c3=0.2*c0|c4=c0|c5=c0",
        "-c:a", "aac"}},
      {"float.wav", {"-f", "lavfi", "-i", "sine=f=1000:r=16000:d=1.7", "-c:a", "pcm_f32le"}},
      {"mono.mp3", {"-f", "lavfi", "-i", "sine=f=500:r=22050:d=2", "-c:a", "libmp3lame"}},
  };
  for (const auto& r : rows) {
    const fs::path file = dir / r.name;
    ASSERT_EQ(ffmpeg_make(file, r.args), "") << r.name;
    auto direct = audio_perception(file);
    ASSERT_TRUE(direct) << r.name << ": " << direct.error();
    auto streamed = perception_spine::demux_audio_energy_streamed(file);
    ASSERT_TRUE(streamed) << r.name << ": " << streamed.error();
    // Guards the comparison below, which two empty results would also pass.
    EXPECT_GT(direct->energy.size(), 10u) << r.name;
    // Comparing the texts covers every field at once and leaves no tolerance: each number has to
    // print the same digits.
    EXPECT_EQ(direct->to_text(), streamed->to_text()) << r.name;
  }
}

TEST(Perception, DecoderSentencesComeBackAsTheyAre) {
  testkit::TempDir dir;
  testkit::write_file(dir / "notes.txt", "not a media file at all\n");
  ::mkfifo((dir / "pipe.wav").c_str(), 0600);
  ASSERT_EQ(ffmpeg_make(dir / "silent.mp4", {"-f", "lavfi", "-i", "color=c=black:s=64x64:d=1", "-c:v", "mpeg4"}), "");
  // Only the start of each message is fixed, because the rest comes from the decoder or the
  // system. The pipe has no writer, so it must be refused without waiting for one, and the empty
  // name resolves to the directory itself.
  struct Row {
    const char* name;
    std::string starts;
  } rows[] = {{"missing.wav", "open: "},
              {"notes.txt", "probe: "},
              {"pipe.wav", "open: "},
              {"silent.mp4", "no default audio track"},
              {"", "open: "}};
  for (const auto& r : rows) {
    auto got = analyze_audio_perception((dir / r.name).string());
    ASSERT_FALSE(got) << r.name;
    EXPECT_TRUE(got.error().starts_with(r.starts)) << r.name << ": " << got.error();
  }
}

namespace {

struct Seen {
  std::vector<Json> values;
  // The returned function holds a pointer to this object, so the object has to stay alive and in
  // place while the observer is in use.
  perception_spine::Observer observer() {
    return [this](const Json& v) { values.push_back(v); };
  }
};

// An ffmpeg stand-in that writes prepared bytes, says something on standard error and exits.
fs::path fake_ffmpeg(const testkit::TempDir& dir, const std::string& body) {
  // The name is the same for every script, so each call replaces the one before. The body goes
  // into the shell script as it is, and callers quote their own paths.
  const fs::path p = dir / "ffmpeg";
  testkit::write_file(p, "#!/bin/sh\n" + body + "\n");
  // The script can only be started as a program with its execute bit set.
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

}  // namespace

TEST(Perception, AudioEnergyFallsBackToTheStreamOnlyWhenTheDecoderFails) {
  testkit::TempDir dir;
  const fs::path good = dir / "tone.wav";
  ASSERT_EQ(ffmpeg_make(good, {"-f", "lavfi", "-i", "sine=f=1000:r=16000:d=1", "-c:a", "pcm_s16le"}), "");
  const fs::path odd = dir / "odd.bin";
  testkit::write_file(odd, "nothing our decoder takes\n");
  // 8000 values interleaved over two channels are 4000 per channel, which at 8000 Hz gives the 0.5
  // s expected below. The declared data size is the largest possible, so the end of the stream has
  // to end the sound.
  testkit::write_file(dir / "stream.bin", float_wav(2, 8000, tone(8000, 8000, 200, 0.5f), 0xFFFFFFFFu));

  {  // The decoder reads it: no child, no observations.
    Seen seen;
    auto r = perception_spine::audio_energy(good, seen.observer());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, audio_perception(good)->to_text());
    EXPECT_TRUE(seen.values.empty());
  }
  // A complete stream still counts as failed when the child exits with 1, and the error lines come
  // back last first. When the exit is clean, or reading stops early, the reader's own sentence is
  // given instead. The row with sleep keeps its pipe open for ten minutes, so the child has to be
  // ended, not waited for; exec puts sleep in the shell's own process.
  struct Row {
    const char* name;
    std::string script;
    std::string error;  // empty: a payload
  } rows[] = {
      {"stream works", "cat '" + (dir / "stream.bin").string() + "'", ""},
      {"stream then failure",
       "cat '" + (dir / "stream.bin").string() + "'; echo first >&2; echo 'bad thing' >&2; exit 1",
       "wav demux also failed: bad thing | first"},
      {"garbage, still writing", "echo garbage-garbage-garbage; exec sleep 600",
       "after wav demux: not a RIFF/WAVE stream"},
      {"nothing at all", "exit 0", "after wav demux: the stream ended before the RIFF header"},
      {"short stream, error exit", "printf RIFF; exit 3", "wav demux also failed: "},
  };
  for (const auto& r : rows) {
    testkit::ScopedEnv env("TRIMHALL_FFMPEG_BIN", fake_ffmpeg(dir, r.script).string());
    Seen seen;
    auto got = perception_spine::audio_energy(odd, seen.observer());
    // The fallback reports exactly twice, once at the start and once with the outcome, whether it
    // succeeds or fails.
    ASSERT_EQ(seen.values.size(), 2u) << r.name;
    EXPECT_EQ(seen.values[0], (Json{{"phase", "start"}, {"stage", "demux audio"}})) << r.name;
    if (r.error.empty()) {
      ASSERT_TRUE(got) << r.name << ": " << got.error();
      auto doc = core::parse_json(*got);
      ASSERT_TRUE(doc);
      EXPECT_EQ((*doc)["sample_rate"], 8000);
      EXPECT_EQ((*doc)["duration_s"], 0.5);
      EXPECT_EQ(seen.values[1]["phase"], "done");
      EXPECT_EQ(seen.values[1]["ok"], true);
    } else {
      ASSERT_FALSE(got) << r.name;
      EXPECT_TRUE(got.error().starts_with("audio_energy: probe: ")) << got.error();
      // The error joins both sentences with a semicolon: first why the decoder refused the file,
      // then why the stream did not help.
      EXPECT_NE(got.error().find("; " + r.error), std::string::npos) << r.name << ": " << got.error();
      EXPECT_EQ(seen.values[1]["phase"], "failed");
      EXPECT_EQ(seen.values[1]["ok"], false);
      // The note repeats only the second sentence; the 2 skips the semicolon and the space.
      EXPECT_EQ(seen.values[1]["note"].get<std::string>(), got.error().substr(got.error().find("; ") + 2));
    }
  }
  {  // Neither way reads it: both sentences.
    // A bare program name instead of a script path, so this case runs ffmpeg itself on bytes it
    // cannot read.
    testkit::ScopedEnv env("TRIMHALL_FFMPEG_BIN", "ffmpeg");
    Seen seen;
    auto got = perception_spine::audio_energy(odd, seen.observer());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("audio_energy: probe: ")) << got.error();
    EXPECT_NE(got.error().find("; wav demux also failed: "), std::string::npos) << got.error();
  }
}

namespace {

// Reads the highest resident size the process has reached. The label takes 6 characters; stoull
// skips the blanks after it and stops before the unit. Without such a line the result is 0.
std::uint64_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}

}  // namespace

// Three hours of eight channels: holding the decoded channels would take 2.7 GB; the streaming
// path keeps one window and one value per hop (1.9 MB of frames here).
TEST(Perception, HoursOfMultichannelSoundInFlatMemory) {
  testkit::TempDir dir;
  const fs::path file = dir / "long.flac";
  // One sounding channel (a tone that comes and goes) and seven silent ones keep the file small.
  ASSERT_EQ(ffmpeg_make(file, {"-f", "lavfi", "-i", "sine=f=220:r=8000:d=10800", "-af",
                               "volume='if(lt(mod(t,7),5),0.6,0.05)':eval=frame,pan=7.1|c0=c0|c1=0*c0|c2=0*c0|c3=0*c0|"
                               "c4=0*c0|c5=0*c0|c6=0*c0|c7=0*c0",
                               "-c:a", "flac"}),
            "");
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  // Writing 5 to clear_refs resets the peak to the current size, so earlier tests cannot hide the
  // growth measured here. The braces around that write close the stream, and so flush it, before
  // this reading.
  const std::uint64_t before = peak_rss_kib();
  auto p = audio_perception(file);
  // Taken before any check, so that only the analysis lies between the two readings. The peak can
  // only rise in that time, which keeps the unsigned subtraction below from wrapping.
  const std::uint64_t after = peak_rss_kib();
  ASSERT_TRUE(p) << p.error();
  EXPECT_DOUBLE_EQ(p->duration_s, 10800.0);
  EXPECT_EQ(p->energy.size(), 469566u);  // ceil(86,400,000 / 184)
  // 10800 s hold about 1543 cycles of seven seconds, so 1000 leaves room for returns that are not
  // counted.
  EXPECT_GT(p->onsets.size(), 1000u);    // every seven seconds the tone comes back
  EXPECT_GT(p->highlights.size(), 1000u);
  // The sanitizers' quarantine of freed packet buffers alone may hold a few hundred megabytes.
  EXPECT_LT(after - before, 1024u * 1024) << "peak grew by " << (after - before) << " KiB";
}
