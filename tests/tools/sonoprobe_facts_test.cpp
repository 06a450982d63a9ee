/*
 * Checks sonoprobe's analysis routines in-process, on signals and level lists built in the tests
 * instead of media files. HumDetector, SongBoundaries and PcmReader take their input as a stream,
 * and the first two are finished before their result is read. The other routines take whole
 * vectors: levels per 50 ms frame, clip scores per block, or classifier rows. Json answers that
 * hold objects go through plain(), so key order plays no part in the comparison. The random
 * generators have fixed seeds, so each run sees the same noise.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <unistd.h>

#include "sonoprobe/classes.hpp"
#include "sonoprobe/decode.hpp"
#include "sonoprobe/hum.hpp"
#include "sonoprobe/levels.hpp"
#include "sonoprobe/song.hpp"
#include "sonoprobe/sonoprobe.hpp"
#include "sonoprobe_fixtures.hpp"

using namespace marlow;
using namespace marlow::sonoprobe;
using core::Json;
using fixtures::plain;

namespace {

// Samples f at n / SR seconds; a fractional last sample is cut off by the cast.
std::vector<float> synth(double seconds, const std::function<double(double)>& f) {
  std::vector<float> x(static_cast<std::size_t>(seconds * SR));
  for (std::size_t n = 0; n < x.size(); ++n) x[n] = static_cast<float>(f(static_cast<double>(n) / SR));
  return x;
}

Json hum_of(const std::vector<float>& x) {
  HumDetector hum;
  // Feeds the detector block by block as a stream would; the last piece is shorter when the length
  // is no multiple of BLOCK, and finish() comes before the result is read.
  for (std::size_t at = 0; at < x.size(); at += BLOCK)
    hum.feed(std::span<const float>(x).subspan(at, std::min<std::size_t>(BLOCK, x.size() - at)));
  hum.finish();
  return hum.result()["spans"];
}

// A fundamental with its second and third harmonics: for f = 50 the amplitudes a1, a2 and a3
// belong to 50, 100 and 150 Hz.
double mains(double t, double f, double a1, double a2, double a3) {
  return a1 * std::sin(2 * M_PI * f * t) + a2 * std::sin(4 * M_PI * f * t) + a3 * std::sin(6 * M_PI * f * t);
}

}  // namespace

TEST(SonoprobeLevels, ClipScoreSeesAPlateauHighUp) {
  std::mt19937 rng(11);
  std::normal_distribution<double> gauss(0, 1);
  // Each call draws on from the shared generator, so a block added earlier changes those after it.
  // At gain 0.1 the ceiling of 1.0 lies ten standard deviations out and flattens practically
  // nothing; at gain 3.0 a ceiling of 0.95 is passed from 0.32 deviations on, which flattens about
  // three quarters of the samples.
  auto block = [&](double gain, double ceiling) {
    std::vector<float> b(BLOCK);
    for (auto& v : b) v = static_cast<float>(std::clamp(gain * gauss(rng), -ceiling, ceiling));
    return b;
  };
  EXPECT_LT(plateau(block(0.1, 1.0)), CLIP_SCORE);            // clean programme thins out towards its peak
  EXPECT_GE(plateau(block(3.0, 0.95)), CLIP_SCORE);           // driven into the rails
  EXPECT_EQ(plateau(std::vector<float>(BLOCK, 0.05f)), 0.0);  // peak below 0.1
  // The peak of 0.9 clears the 0.1 check, so the zero has to come from the level: 0.9 /
  // sqrt(BLOCK) is below 0.02 once a block has more than 2025 samples.
  auto sparse = std::vector<float>(BLOCK, 0.0f);
  sparse[10] = 0.9f;
  EXPECT_EQ(plateau(sparse), 0.0);  // rms below 0.02
}

// Every sample counts, wherever it sits: a block whose score hangs on single samples (bins 20-25
// hold 39 each, one short of counting at all, and bin 12 holds 9) scores exactly 40 / 10 with
// those samples at its end, among the last few of a length that is not a multiple of four, or at
// its start.
TEST(SonoprobeLevels, ClipScoreCountsEverySampleWhereverItSits) {
  // 244 is the smallest length that holds the pattern: the peak, 6 * 39 samples and 9 more. The
  // next three lengths add one to three zeros, and 1003 leaves three samples over after groups of
  // four.
  for (std::size_t length :
       {std::size_t{244}, std::size_t{245}, std::size_t{246}, std::size_t{247}, std::size_t{1003}}) {
    std::vector<float> b(length, 0.0f);
    b[0] = -1.0f;  // the peak
    std::size_t at = length;
    // Fills backwards from the end through the shared `at`, so the first bin put lies last. The
    // value is the middle of one of 40 equal bins below the peak of 1.0, for example 20.5 / 40 =
    // 0.5125 for bin 20; the sign alternates, so both polarities have to count.
    auto put = [&](int bin, int count) {
      for (int i = 0; i < count; ++i) b[--at] = (i % 2 ? -1.0f : 1.0f) * static_cast<float>((bin + 0.5) / 40.0);
    };
    for (int bin = 20; bin <= 25; ++bin) put(bin, 39);
    put(12, 9);
    EXPECT_EQ(plateau(b), 4.0) << length;
    // Now the counted samples lie at the start and the peak at the end.
    std::vector<float> reversed(b.rbegin(), b.rend());
    EXPECT_EQ(plateau(reversed), 4.0) << length;
    b[length - 1] = 0.0f;  // one sample of bin 20 fewer: no run of bins reaches 40
    EXPECT_EQ(plateau(b), 0.0) << length;
  }
}

TEST(SonoprobeLevels, DeadAirNeedsNineHundredMillisecondsStrictlyBelowTheThreshold) {
  // Ten loud frames come first, so a quiet run starts at 500 ms. 18 frames last exactly 900 ms and
  // count, while 17 last 850. A break at frame 15 of 30 leaves runs of 750 and 700 ms, both too
  // short. An empty break_at equals no index, so nothing is replaced.
  auto spans = [](int quiet_frames, double quiet_db, std::optional<int> break_at = std::nullopt) {
    std::vector<double> rms(10, -20.0);
    for (int i = 0; i < quiet_frames; ++i) rms.push_back(i == break_at ? -55.0 : quiet_db);
    rms.insert(rms.end(), 10, -20.0);
    return dead_air(rms)["spans"];
  };
  EXPECT_EQ(plain(spans(18, -60)), plain(Json::array({{{"t0_ms", 500}, {"t1_ms", 1400}}})));
  EXPECT_EQ(spans(17, -60), Json::array());
  EXPECT_EQ(spans(30, -60, 15), Json::array());  // -55.0 itself is not dead and breaks the run
  // The settings are reported even when there are no frames at all.
  const Json all = dead_air({});
  EXPECT_EQ(all["threshold_dbfs"], -55);
  EXPECT_EQ(all["min_ms"], 900);
}

TEST(SonoprobeLevels, ClippingOnlyWhenTheTruePeakReachesTheCeiling) {
  // Each score stands for 2000 ms. The neighbours 0.9 and 0.75 join into one span that keeps the
  // higher score, and 0.71 stands alone after the 0.1 between them. A true peak of exactly -1.0 is
  // enough; -1.5 or an unknown peak (null) suppresses every span, whatever the scores.
  const std::vector<double> scores{0.2, 0.9, 0.75, 0.1, 0.71};
  const Json expected = Json::array(
      {{{"t0_ms", 2000}, {"t1_ms", 6000}, {"score", 0.9}}, {{"t0_ms", 8000}, {"t1_ms", 10000}, {"score", 0.71}}});
  EXPECT_EQ(plain(clipping(scores, -1.0)["spans"]), plain(expected));
  EXPECT_EQ(plain(clipping(scores, 0.3)["spans"]), plain(expected));
  EXPECT_EQ(clipping(scores, -1.5)["spans"], Json::array());
  EXPECT_EQ(clipping(scores, nullptr)["spans"], Json::array());
}

TEST(SonoprobeLevels, RoomToneSegmentsBetweenCuts) {
  std::vector<double> band(200, -60.0);  // 10 s of frames
  for (std::size_t i = 80; i < band.size(); ++i) band[i] = -48.0;
  // Without cuts the step at frame 80 (4000 ms) is no jump. The floor is -60 although 120 of the
  // 200 frames are at -48, so it follows the quiet part and is neither the mean nor the median.
  const Json one = room_tone(band, 10000, {});
  EXPECT_EQ(plain(one["segments"]), plain(Json::array({{{"t0_ms", 0}, {"t1_ms", 10000}, {"floor_db", -60.0}}})));
  EXPECT_EQ(one["jumps"], Json::array());

  // The repeated cut makes no empty segment, and the one past the end at 10000 ms is ignored. The
  // jump is the later floor minus the earlier: -48 - (-60) = 12.
  const Json cut = room_tone(band, 10000, {4000, 4000, 12000});
  EXPECT_EQ(plain(cut["segments"]), plain(Json::array({{{"t0_ms", 0}, {"t1_ms", 4000}, {"floor_db", -60.0}},
                                                       {{"t0_ms", 4000}, {"t1_ms", 10000}, {"floor_db", -48.0}}})));
  EXPECT_EQ(plain(cut["jumps"]), plain(Json::array({{{"t_ms", 4000}, {"delta_db", 12.0}}})));

  // A stretch inside one 50 ms frame has no floor, and no jump leads to or from it.
  const Json tiny = room_tone(band, 9990, {9960});
  EXPECT_EQ(plain(tiny["segments"][1]), plain(Json{{"t0_ms", 9960}, {"t1_ms", 9990}, {"floor_db", nullptr}}));
  EXPECT_EQ(tiny["jumps"], Json::array());
}

TEST(SonoprobeHum, MainsWithHarmonicsForSixSecondsIsHum) {
  std::mt19937 rng(5);
  std::normal_distribution<double> floor_noise(0, 0.001);
  // The noise comes from one generator across all signals of this test, so adding or reordering a
  // signal changes the noise in those that follow.
  auto with_noise = [&](double v) { return v + floor_noise(rng); };

  const Json fifty = hum_of(synth(8.5, [&](double t) { return with_noise(mains(t, 50, 0.1, 0.03, 0.02)); }));
  // Asserted, not just expected, because the lines below index into the array.
  ASSERT_EQ(fifty.size(), 1u) << fifty;
  EXPECT_EQ(fifty[0]["hz"], 50);
  EXPECT_EQ(fifty[0]["t0_ms"], 0);
  EXPECT_EQ(fifty[0]["t1_ms"], 8000);  // the last half window is never analysed
  EXPECT_GT(fifty[0]["k1_db"].get<double>(), 18.0);

  const Json both = hum_of(
      synth(6.2, [&](double t) { return with_noise(mains(t, 50, 0.1, 0.03, 0.02) + mains(t, 60, 0.1, 0.03, 0.02)); }));
  ASSERT_EQ(both.size(), 2u) << both;
  EXPECT_EQ(both[0]["hz"], 50);  // same start: 50 Hz first
  EXPECT_EQ(both[1]["hz"], 60);
  EXPECT_EQ(both[0]["t0_ms"], both[1]["t0_ms"]);

  EXPECT_EQ(hum_of(synth(4.5, [&](double t) { return with_noise(mains(t, 60, 0.1, 0.03, 0.02)); })),
            Json::array());  // 2 windows
  // The fundamental is as strong as in the first signal; only the missing harmonics keep it from
  // being hum.
  EXPECT_EQ(hum_of(synth(8.5, [&](double t) { return with_noise(mains(t, 50, 0.1, 0, 0)); })),
            Json::array());  // a pure tone
  EXPECT_EQ(hum_of(synth(1.9, [&](double t) { return mains(t, 50, 0.1, 0.03, 0.02); })), Json::array());
}

TEST(SonoprobeClasses, RowsBecomeSlotsAndSlotsBecomeSegments) {
  const std::vector<double> loud(100, -20.0);
  // Flattens slots into tuples that compare and print directly; a slot without a label shows as an
  // empty string.
  auto labels = [](const std::vector<Slot>& slots) {
    std::vector<std::tuple<std::int64_t, std::int64_t, std::string, double>> v;
    for (const auto& s : slots)
      v.emplace_back(s.t0_ms, s.t1_ms, s.label ? std::string(class_name(*s.label)) : "", s.conf);
    return v;
  };
  using L = std::vector<std::tuple<std::int64_t, std::int64_t, std::string, double>>;
  // The rows arrive out of order and are sorted by time. Inner edges lie 375 ms after the later
  // row's time: 750 + 375 = 1125 and 1500 + 375 = 1875; the outer ones are 0 and the duration. The
  // 0.6 tie goes to speech, and a best score of 0.45 is too low for a label.
  EXPECT_EQ(labels(make_slots({{1.5, 0, 0.9, 0}, {0, 0.6, 0.6, 0}, {0.75, 0.4, 0.45, 0.3}}, 2500, loud)),
            (L{{0, 1125, "speech", 0.6}, {1125, 1875, "", 0}, {1875, 2500, "music", 0.9}}));
  // Two rows at one time: the first gives no slot, and the others still meet end to start.
  EXPECT_EQ(labels(make_slots({{0, 0.9, 0, 0}, {0.75, 0.9, 0, 0}, {0.75, 0, 0.9, 0}}, 2000, loud)),
            (L{{0, 1125, "speech", 0.9}, {1125, 2000, "music", 0.9}}));
  // Near-silence by our own levels overrides whatever the classifier said.
  std::vector<double> quiet(100, -20.0);
  // Frames 22 to 37 cover 1100 to 1900 ms, which holds the whole middle slot of 1125 to 1875.
  for (int i = 22; i < 38; ++i) quiet[static_cast<std::size_t>(i)] = -70.0;
  EXPECT_EQ(labels(make_slots({{0, 0, 0.9, 0}, {0.75, 0, 0.9, 0}, {1.5, 0, 0.9, 0}}, 2500, quiet))[1],
            (std::tuple<std::int64_t, std::int64_t, std::string, double>{1125, 1875, "silence", 1.0}));
  EXPECT_TRUE(make_slots({}, 5000, loud).empty());

  // The three music slots join with a confidence of 0.8, not the highest 0.9. The unlabelled slot
  // gives no segment and leaves a gap from 2250 to 3000, and a change of label splits slots even
  // where they touch.
  const std::vector<Slot> slots{{0, 750, SoundClass::Music, 0.9},      {750, 1500, SoundClass::Music, 0.8},
                                {1500, 2250, SoundClass::Music, 0.7},  {2250, 3000, std::nullopt, 0},
                                {3000, 3750, SoundClass::Speech, 0.6}, {3750, 4500, SoundClass::Applause, 0.5}};
  EXPECT_EQ(plain(class_segments(slots)["segments"]),
            plain(Json::array({{{"t0_ms", 0}, {"t1_ms", 2250}, {"label", "music"}, {"conf", 0.8}},
                               {{"t0_ms", 3000}, {"t1_ms", 3750}, {"label", "speech"}, {"conf", 0.6}},
                               {{"t0_ms", 3750}, {"t1_ms", 4500}, {"label", "applause"}, {"conf", 0.5}}})));
  EXPECT_EQ(class_segments({})["segments"], Json::array());
}

TEST(SonoprobeSongs, PeaksAndTheMusicGate) {
  std::vector<double> curve(80, 0.1);
  curve[20] = 0.8;
  curve[40] = 0.8;  // equal peaks 20 apart: the later stays
  EXPECT_EQ(find_peaks(curve, NOV_DISTANCE, NOV_HEIGHT), std::vector<int>{40});
  std::vector<double> flat(20, 0.0);
  flat[5] = flat[6] = flat[7] = 0.9;  // a flat top of three: its middle
  flat[14] = flat[15] = 0.9;          // of two: the left one
  EXPECT_EQ(find_peaks(flat, 1, 0.5), (std::vector<int>{6, 14}));
  // The highest value is the first one, and an end of the curve is no peak because it lacks a
  // neighbour on one side.
  EXPECT_EQ(find_peaks({0.9, 0.1}, 1, 0.5), std::vector<int>{});
  std::vector<double> low(40, 0.0);
  low[10] = 0.4;
  EXPECT_EQ(find_peaks(low, 1, 0.5), std::vector<int>{});

  std::vector<double> one_peak(60, 0.1);
  one_peak[30] = 0.9;  // at 30 * 47 / 46.875 s = 30.08 s
  const double t_ms = 30 * POOL / FPS * 1000;
  // A 200 ms slot centred on mid_ms, so the distances below are measured between slot centre and
  // peak.
  auto slot_at = [&](double mid_ms, std::optional<SoundClass> label) {
    return Slot{static_cast<std::int64_t>(mid_ms) - 100, static_cast<std::int64_t>(mid_ms) + 100, label,
                label ? 0.9 : 0};
  };
  // In the passing case music is one of the two slots in reach. The speech slot 16.1 s away must
  // stay out: counted, it would make music one of three and fail the gate.
  const Json candidate = Json::array({{{"t_ms", 30080}, {"novelty", 0.9}}});
  // Slots up to 16 s away count; half music is enough.
  EXPECT_EQ(
      plain(song_candidates(one_peak, {slot_at(t_ms + 15900, SoundClass::Music), slot_at(t_ms, SoundClass::Speech),
                                       slot_at(t_ms - 16100, SoundClass::Speech)})),
      plain(candidate));
  // The unlabelled slot counts towards the total, so music is one of three here; without it the
  // share would be half and the peak would pass.
  EXPECT_EQ(song_candidates(one_peak, {slot_at(t_ms + 1000, SoundClass::Music), slot_at(t_ms, SoundClass::Speech),
                                       slot_at(t_ms - 1000, std::nullopt)}),
            Json::array());
  EXPECT_EQ(song_candidates(one_peak, {}), Json::array());  // no classes: nothing passes
}

// A pooled frame lasts 47 / 46.875 = 1.0027 s, so one second of sound falls just short of the
// first.
TEST(SonoprobeSongs, TooShortForAPooledFrameHasNoCurve) {
  SongBoundaries songs;
  const auto x = synth(1.0, [](double t) { return 0.3 * std::sin(2 * M_PI * 440 * t); });
  songs.feed(x);
  songs.finish();
  EXPECT_EQ(songs.result({})["candidates"], Json::array());
  EXPECT_TRUE(songs.novelty_curve().empty());
}

TEST(SonoprobeRunRules, CutListsFfmpegAndTheMediaPath) {
  EXPECT_EQ(parse_cuts("1000,2000 x,3000 -5\n4000"), (std::vector<std::int64_t>{1000, 2000, 3000, 4000}));
  // Commas, whitespace and the no-break space separate. Zero, fractions and numbers too large for
  // 64 bits are dropped, +7 is accepted, and the result is sorted with duplicates kept, which
  // room_tone has to cope with. The literal is split because \xA050 would read as a single escape.
  EXPECT_EQ(parse_cuts("300,,100\t100 +7 0 99999999999999999999 1.5 \xC2\xA0"
                       "50"),
            (std::vector<std::int64_t>{7, 50, 100, 100, 300}));
  EXPECT_EQ(parse_cuts(""), std::vector<std::int64_t>{});

  EXPECT_EQ(resolve_ffmpeg("./bin/ffmpeg"), "./bin/ffmpeg");
  EXPECT_EQ(resolve_ffmpeg("/opt/x/ffmpeg"), "/opt/x/ffmpeg");
  // The right answer depends on the machine, so the test probes the folders itself; the bare name
  // remains when none of them holds an executable ffmpeg.
  std::string first_ffmpeg = "ffmpeg";
  for (const char* folder : {"/usr/bin", "/usr/local/bin", "/opt/homebrew/bin"})  // the last found wins
    if (::access((std::string(folder) + "/ffmpeg").c_str(), X_OK) == 0) first_ffmpeg = std::string(folder) + "/ffmpeg";
  EXPECT_EQ(resolve_ffmpeg("ffmpeg"), first_ffmpeg);
  EXPECT_EQ(resolve_ffmpeg("surely-no-such-ffmpeg"), "surely-no-such-ffmpeg");

  EXPECT_EQ(media_url("/a/b c.wav"), "file:/a/b c.wav");
  // A relative name becomes absolute behind the file: prefix, so neither a leading dash nor
  // something that looks like a web address keeps its special meaning for ffmpeg.
  EXPECT_EQ(media_url("-i.wav"), "file:" + (std::filesystem::current_path() / "-i.wav").string());
  EXPECT_EQ(media_url("http://x/y.wav"), "file:" + (std::filesystem::current_path() / "http://x/y.wav").string());
}

TEST(SonoprobeRunRules, SamplesSplitAcrossReadsAreJoined) {
  const std::vector<float> samples{0.5f, -1.0f, 0.25f, 3e-5f, -0.125f};
  std::string bytes(reinterpret_cast<const char*>(samples.data()), samples.size() * 4);
  bytes += "\x01\x02";  // an unfinished sample at the end never becomes one
  // The 22 bytes are five samples and two stray bytes. Pieces of 1 and 3 never hold a whole
  // sample, so the reader must carry bytes over; pieces of 5 hold one sample and part of another.
  // Each size gets a fresh reader, since leftover bytes would shift the next run.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{5}, bytes.size()}) {
    PcmReader reader;
    std::vector<float> out;
    for (std::size_t at = 0; at < bytes.size(); at += piece)
      reader.append(std::string_view(bytes).substr(at, piece), out);
    EXPECT_EQ(out, samples) << "read " << piece << " bytes at a time";
  }
}

TEST(SonoprobeRunRules, NonFiniteSamplesReadAsSilence) {
  const std::vector<float> samples{0.5f,
                                   std::numeric_limits<float>::quiet_NaN(),
                                   std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::signaling_NaN(),
                                   std::numeric_limits<float>::max(),
                                   -0.25f};
  const std::string bytes(reinterpret_cast<const char*>(samples.data()), samples.size() * 4);
  PcmReader reader;
  std::vector<float> out;
  reader.append(std::string_view(bytes).substr(0, 5), out);  // the NaN arrives split across reads
  reader.append(std::string_view(bytes).substr(5), out);
  // The largest finite float passes unchanged, so the rule is about finiteness, not size. A NaN
  // left in the output would fail here, as it equals nothing, itself included.
  EXPECT_EQ(out, (std::vector<float>{0.5f, 0.0f, 0.0f, 0.0f, 0.0f, std::numeric_limits<float>::max(), -0.25f}));
}
