// The effect chain document, its automation curves, the processors by their numbers, and a bake
// of a file made by ffmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include <fmt/format.h>

#include "media/media_fixtures.hpp"
#include "dsp/buffer.hpp"
#include "dsp/chain.hpp"
#include "dsp/effects.hpp"
#include "support/silent_flac.hpp"

using namespace marlow;
using dsp::automation::Curve;
using dsp::buffer::AudioBuf;
using Json = core::Json;
namespace fs = std::filesystem;
namespace fx = dsp::effects;

namespace {

// Follows an effect chain from its JSON text to the baked WAV: the text is parsed, bounds are
// checked, the input is decoded and trimmed, the effects change the buffer in place and the result
// is written. The effect tests skip the files and call a processor on a small synthetic buffer,
// often constant or a single impulse, so the expected samples can be worked out by hand. The bake
// tests run the whole path and also look at the output file, which must not appear when a chain or
// a sound is refused.
AudioBuf constant(double seconds, std::uint32_t rate, float value, std::size_t channels = 2) {
  AudioBuf b;
  b.rate = rate;
  b.channels.assign(channels, std::vector<float>(static_cast<std::size_t>(seconds * rate), value));
  return b;
}

// The sign is dropped first, so an inverted sample measures the same. A ratio of 0 gives minus
// infinity.
double db_of(float ratio) { return 20 * std::log10(std::fabs(ratio)); }

TEST(EffectChain, TheDocumentIsReadStrictly) {
  struct Row {
    std::string text;
    std::string error;  // empty: accepted
    std::size_t effects;
  };
  // An effect may be an object or an array in field order, as ["gain",{...}] or ["pan"] with the
  // rest left out. "type" stands for "effect", so giving both is a duplicate. Unknown fields are
  // skipped, even with duplicates inside, and the effect's name is not checked here: "Gain"
  // passes. The rows with 100000 brackets must end in an error rather than exhaust the stack.
  const std::vector<Row> rows = {
      {"[]", "", 0},
      {" [ ] \n", "", 0},
      {"{}", "invalid type", 0},
      {"[] x", "syntax error", 0},
      {R"([{"type":"gain","parameters":{"gain_db":6}}])", "", 1},
      {R"([{"effect":"gain","type":"gain"}])", "duplicate field `effect`", 0},
      {R"([{"effect":"gain","parameters":{},"parameters":{}}])", "duplicate field `parameters`", 0},
      {R"([{"parameters":{}}])", "missing field `effect`", 0},
      {R"([["gain",{"gain_db":3}],["pan"]])", "", 2},
      {R"([["gain",{},{},{}]])", "invalid length", 0},
      {R"([{"effect":"Gain","x":{"effect":1,"effect":2}}])", "", 1},
      {R"([{"effect":5}])", "invalid type", 0},
      {std::string(100000, '[') + std::string(100000, ']'), "invalid type", 0},
      {"[" + std::string(100000, '{'), "syntax error", 0},
      {R"([{"effect":"gain","automation":{"gain_db":[{"time":1e400,"value":-1e400}]}}])", "number overflow", 0},
  };
  for (const auto& r : rows) {
    auto chain = dsp::parse_chain(r.text);
    if (r.error.empty()) {
      ASSERT_TRUE(chain.ok()) << r.text << ": " << chain.error();
      EXPECT_EQ(chain->size(), r.effects) << r.text;
    } else {
      ASSERT_FALSE(chain.ok()) << r.text;
      // The expected words are searched for inside the message, which may say more around them.
      EXPECT_NE(chain.error().find(r.error), std::string::npos) << r.text << ": " << chain.error();
    }
  }
  auto alias = dsp::parse_chain(R"([{"type":"gain","parameters":{"gain_db":6}}])");
  EXPECT_EQ((*alias)[0].effect, "gain");
  EXPECT_EQ((*alias)[0].parameters["gain_db"], 6);
}

TEST(EffectChain, CurvesTakeTheirTwoFormsAndNothingElse) {
  // Dense values stand 1 ms apart and every tenth is kept: of 11 values, indices 0 and 10 remain,
  // the second at 10 ms = 0.01 s.
  auto dense = Curve::from_json(Json::parse(R"({"values":[-6,0,0,0,0,0,0,0,0,0,0]})"), false);
  ASSERT_TRUE(dense);
  ASSERT_EQ(dense->points.size(), 2u);
  EXPECT_EQ(dense->points[1].time, 0.01);
  EXPECT_EQ(dense->points[1].value, 0);
  auto holes = Curve::from_json(Json::parse(R"({"values":[1,0,0,0,0,0,0,0,0,0,"x"]})"), false);
  // The value repeated is the last one kept, the 1 at index 0, and not the 0 at index 9 right
  // before the text.
  EXPECT_EQ(holes->points[1].value, 1) << "a non-number repeats the previous value";

  // The points arrive in reverse and are sorted by time into (1, 0) and (2, 1). Outside them the
  // nearest end holds, and halfway at 1.5 the value is 0.5.
  auto sorted = Curve::from_json(Json::parse(R"([{"time":2,"value":1},{"time":1,"value":0}])"), false);
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->value_at(0.5), 0);
  EXPECT_EQ(sorted->value_at(1.5), 0.5);
  EXPECT_EQ(sorted->value_at(3), 1);
  // Two points at one time make a jump: at exactly 1.0 the first of them answers, and just after
  // it the second does.
  auto steps = Curve::from_json(
      Json::parse(R"({"points":[{"time":1,"value":0},{"time":1,"value":5},{"time":2,"value":5}]})"), false);
  EXPECT_EQ(steps->value_at(1.0), 0) << "at the first point's time";
  EXPECT_EQ(steps->value_at(1.5), 5);
  EXPECT_TRUE(Curve::from_json(Json::parse(R"({"data":[{"time":0,"value":1}]})"), false));

  // One bad point refuses the whole curve, such as a time written as text or a missing value. An
  // empty "values" is also refused although usable "points" stand next to it.
  for (const char* none :
       {R"([{"time":0,"value":1},{"time":"1","value":0}])", R"({"values":[],"points":[{"time":0,"value":1}]})", "[]",
        "5", "null", R"({"points":{}})", R"([{"time":0}])"}) {
    EXPECT_FALSE(Curve::from_json(Json::parse(none), false)) << none;
  }
  // The true argument turns decibels into linear gain: 10^(-6.0206 / 20) is about 0.5. For 100000
  // dB the power is infinite, so the point falls back to a gain of 1.
  auto db = Curve::from_json(Json::parse(R"([{"time":0,"value":-6.0206},{"time":1,"value":100000}])"), true);
  EXPECT_NEAR(db->points[0].value, 0.5, 1e-4);
  EXPECT_EQ(db->points[1].value, 1.0) << "an overflowing gain acts as 1";
}

TEST(Effects, GainByNumberOrCurve) {
  // A level of 1e-6 is -120 dB, so the highest gain of +120 dB brings it to 1.0; the 500 dB asked
  // for would give a far larger number.
  AudioBuf b = constant(0.01, 1000, 1e-6f);
  fx::apply_gain(b, Json::parse(R"({"gain_db":500})"), nullptr);
  EXPECT_NEAR(b.channels[0][0], 1.0f, 1e-4) << "clamped to +120 dB";
  AudioBuf t = constant(0.01, 1000, 0.5f);
  fx::apply_gain(t, Json::parse(R"({"gain_db":"6"})"), nullptr);
  EXPECT_EQ(t.channels[0][0], 0.5f) << "a number written as text counts as missing";
  AudioBuf c = constant(2, 10, 0.5f);
  // The curve replaces the fixed parameter, so the 40 dB must leave no trace. Frame 15 at 10 Hz is
  // 1.5 s, past the last point, where -6.0206 dB holds and halves 0.5 to 0.25.
  fx::apply_gain(c, Json::parse(R"({"gain_db":40})"),
                 Json::parse(R"({"gain_db":[{"time":0,"value":0},{"time":1,"value":-6.0206}]})"));
  EXPECT_NEAR(c.channels[0][0], 0.5f, 1e-6);
  EXPECT_NEAR(c.channels[1][15], 0.25f, 1e-4);
}

TEST(Effects, FadesFollowTheirDurationsAndShapes) {
  // 0.5 s, both curves, default durations: each fade lasts 0.1 s.
  AudioBuf short_one = constant(0.5, 1000, 1.0f);
  // At 1000 Hz the fade-in covers frames 0 to 99 and the fade-out begins at frame 400, so frames
  // 100, 250 and 399 must be back at full level.
  fx::apply_fade(short_one, Json::parse(R"({"fadeInType":"curve","fadeOutType":"curve"})"));
  EXPECT_LT(short_one.channels[0][0], 1e-5f);
  EXPECT_NEAR(short_one.channels[0][100], 1.0f, 1e-6);
  EXPECT_NEAR(short_one.channels[0][250], 1.0f, 1e-6);
  EXPECT_LT(short_one.channels[0][499], 0.01f);
  EXPECT_NEAR(short_one.channels[0][399], 1.0f, 1e-3);

  // 3 s with 2 s and 2 s: both become 1.5 s; the straight fade-in is linear in dB.
  AudioBuf both = constant(3, 1000, 1.0f);
  fx::apply_fade(
      both, Json::parse(R"({"fadeInType":"linear","fadeOutType":"linear","fadeInDuration":2,"fadeOutDuration":2})"));
  // The fade runs from -120 dB to 0 dB, so its middle, frame 750 of 1500, sits at -60 dB. Frame
  // 2250 is the same point of the fade-out.
  EXPECT_NEAR(db_of(both.channels[0][750]), -60, 0.01);
  EXPECT_NEAR(both.channels[0][1500], 1.0f, 1e-6);
  EXPECT_NEAR(db_of(both.channels[0][2250]), -60, 0.01);

  AudioBuf in_only = constant(3, 1000, 1.0f);
  // No duration is given, and -60 dB at frame 250 shows that the fade-in lasts 0.5 s here. Without
  // a fade-out type the end stays untouched, down to the last sample.
  fx::apply_fade(in_only, Json::parse(R"({"fadeInType":"straight"})"));
  EXPECT_NEAR(db_of(in_only.channels[0][250]), -60, 0.01);
  EXPECT_EQ(in_only.channels[1][2999], 1.0f);

  AudioBuf off = constant(1, 100, 0.3f);
  // Equality is exact here: a fade that is off may not even multiply by a gain close to 1.
  fx::apply_fade(off, Json::parse(R"({"fadeInType":"off","fadeOutType":"off"})"));
  EXPECT_EQ(off.channels, constant(1, 100, 0.3f).channels);

  std::vector<dsp::automation::Point> pts;
  // Fifty steps give 51 points, so index 25 is the exact middle, halfway between -120 and 0 dB.
  fx::fade_curve(pts, "curve", 0, 1, -120, 0, 0.5);
  ASSERT_EQ(pts.size(), 51u);
  EXPECT_NEAR(pts[25].value, -60, 1e-9) << "intensity 0.5 is a straight line";
}

TEST(Effects, DelayRepeatsTheInputLater) {
  AudioBuf b;
  b.rate = 1000;
  b.channels = {std::vector<float>(500, 0.0f), std::vector<float>(500, 0.0f)};
  b.channels[0][0] = 1.0f;
  // The delay time is left to its default of 0.18 s, which is 180 frames at 1000 Hz. With no
  // feedback and full mix, the impulse appears there once and the dry one at frame 0 is gone.
  fx::apply_delay(b, Json::parse(R"({"feedback":0,"mix":1})"), nullptr);
  for (std::size_t n = 0; n < 500; ++n) EXPECT_EQ(b.channels[0][n], n == 180 ? 1.0f : 0.0f) << n;

  AudioBuf echo;
  echo.rate = 1000;
  echo.channels = {std::vector<float>(10, 0.0f)};
  echo.channels[0][0] = 1.0f;
  // A delay of 0 acts as one frame. The dry half gives 0.5 at frame 0, the first echo gives 1 *
  // 0.5 at frame 1, and each later echo is half the one before through the feedback.
  fx::apply_delay(echo, Json::parse(R"({"delayTime":0,"feedback":0.5,"mix":0.5})"), nullptr);
  EXPECT_EQ(echo.channels[0], (std::vector<float>{0.5f, 0.5f, 0.25f, 0.125f, 0.0625f, 0.03125f, 0.015625f, 0.0078125f,
                                                  0.00390625f, 0.001953125f}));
}

TEST(Effects, ReverbByFftEqualsTheDirectSum) {
  // The fixed seed gives the same noise on each run, so a failure can be repeated.
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> d(-1, 1);
  // The lengths run from a single tap to just above a power of two (4097) and beyond, and the
  // input's 17 extra samples keep it from being a multiple of the response.
  for (std::size_t len : {1u, 100u, 4097u, 5000u}) {
    std::vector<float> x(len * 3 + 17);
    for (auto& v : x) v = d(gen);
    std::vector<double> h(len);
    for (auto& v : h) v = d(gen);
    const auto direct = fx::convolve_direct(x, h);
    const auto fft = fx::convolve_fft(x, h);
    ASSERT_EQ(direct.size(), fft.size());
    double worst = 0;
    for (std::size_t i = 0; i < direct.size(); ++i) worst = std::max(worst, std::fabs(direct[i] - fft[i]));
    EXPECT_LT(worst, 1e-9) << len;
  }

  AudioBuf dry = constant(0.5, 8000, 0.4f, 1);
  // With diffusion at 0 the wet part adds nothing, so each sample is exactly 0.4 * 0.5 = 0.2. The
  // mono input comes out as stereo.
  fx::apply_reverb(dry, Json::parse(R"({"diffusion":0,"dryLevel":0.5,"roomSize":0.05})"));
  ASSERT_EQ(dry.channels.size(), 2u);
  EXPECT_EQ(dry.channels[0][3000], 0.2f);
  EXPECT_EQ(dry.channels[1][10], 0.2f);

  AudioBuf wet = constant(0.5, 8000, 0.0f);
  wet.channels[0][0] = 1.0f;
  wet.channels[1][0] = 1.0f;
  // An impulse with no dry level leaves the response alone in the output. The predelay of 0.01 s
  // is 80 frames at 8000 Hz, so frames 0 to 80 must be exactly zero.
  fx::apply_reverb(wet, Json::parse(R"({"roomSize":0.2,"predelay":0.01,"dryLevel":0})"));
  double energy = 0;
  for (const auto& ch : wet.channels) {
    for (std::size_t n = 0; n <= 80; ++n) EXPECT_EQ(ch[n], 0.0f) << "nothing before the predelay";
    for (float v : ch) energy += double(v) * v;
  }
  // The energy is summed over both channels, and the level enters it squared: 0.7 * 0.7 = 0.49.
  EXPECT_NEAR(energy, 0.49, 0.01) << "unit-energy responses at wet 0.7";
}

TEST(Effects, TheCompressorSettlesAtItsCurve) {
  AudioBuf b = constant(2, 8000, static_cast<float>(std::pow(10.0, -10.0 / 20)));
  // The input at -10 dB is 20 dB over the threshold. At 8:1 that leaves 20 / 8 = 2.5 dB over it,
  // so the gain is -17.5 dB with no make-up added. The level is well clear of the 5 dB knee, and
  // the last sample is read because the gain needs time to settle.
  fx::apply_compressor(b, Json::parse(R"({"threshold_db":-30,"ratio":8,"knee":5})"));
  EXPECT_NEAR(db_of(b.channels[0].back()) - -10.0, -17.5, 0.01);
  EXPECT_EQ(b.channels[0].back(), b.channels[1].back());
}

TEST(Effects, PanIsEqualPower) {
  AudioBuf b{{{0.5f}, {0.25f}}, 100};
  // Panning a stereo sound hard to one side folds the other side in: 0.5 + 0.25 = 0.75 on the left
  // and nothing on the right.
  fx::apply_pan(b, Json::parse(R"({"pan_amount":-1})"), nullptr);
  EXPECT_NEAR(b.channels[0][0], 0.75f, 1e-7);
  EXPECT_NEAR(b.channels[1][0], 0.0f, 1e-7);
  AudioBuf r{{{0.5f}, {0.25f}}, 100};
  // An amount of 5 is clamped to 1, the full right.
  fx::apply_pan(r, Json::parse(R"({"pan_amount":5})"), nullptr);
  EXPECT_NEAR(r.channels[0][0], 0.0f, 1e-7);
  EXPECT_NEAR(r.channels[1][0], 0.75f, 1e-7);
  AudioBuf mono{{{0.5f}}, 100};
  // With no parameters the pan stays in the centre, and the mono sound becomes two equal channels
  // at their old level, without a drop of 3 dB.
  fx::apply_pan(mono, nullptr, nullptr);
  EXPECT_EQ(mono.channels, (std::vector<std::vector<float>>{{0.5f}, {0.5f}}));
}

TEST(Effects, FiltersAndEqualisers) {
  auto tone = [](double hz) {
    AudioBuf b;
    b.rate = 48000;
    b.channels.assign(1, std::vector<float>(48000));
    for (std::size_t n = 0; n < 48000; ++n)
      b.channels[0][n] = static_cast<float>(0.25 * std::sin(2 * M_PI * hz * n / 48000));
    return b;
  };
  // The peak is taken from the second half alone, frame 24000 onwards, so the filter's start-up
  // ringing does not count.
  auto peak = [](const AudioBuf& b) {
    float m = 0;
    for (std::size_t n = 24000; n < b.channels[0].size(); ++n) m = std::max(m, std::fabs(b.channels[0][n]));
    return m;
  };
  AudioBuf flat = tone(1000);
  const AudioBuf before = flat;
  // Default settings must leave the tone as it was, compared sample by sample, so a shift in phase
  // would fail as well as a change in level.
  fx::apply_eq(flat, Json::object());
  for (std::size_t n = 0; n < flat.channels[0].size(); ++n)
    ASSERT_NEAR(flat.channels[0][n], before.channels[0][n], 1e-5);

  // A band is switched on by the JSON value true and nothing looser: the number 1 and the text
  // "true" both leave it off, and the 12 dB has no effect.
  for (const char* off : {R"({"band3_active":1,"band3_gain":12})", R"({"band3_active":"true","band3_gain":12})"}) {
    AudioBuf b = tone(1000);
    fx::apply_smootheq(b, Json::parse(off));
    EXPECT_NEAR(peak(b), 0.25f, 1e-3) << off;
  }
  AudioBuf on = tone(1000);
  fx::apply_smootheq(on, Json::parse(R"({"band3_active":true,"band3_gain":12})"));
  EXPECT_NEAR(db_of(peak(on) / 0.25f), 12, 0.1);

  AudioBuf capital = tone(8000);
  // Shape names are matched with their letter case, so "HighPass" is unknown. The tone at 8000 Hz
  // tells the two apart: a low-pass at 500 Hz removes it, where a high-pass would let it through.
  fx::apply_filter(capital, Json::parse(R"({"filterType":"HighPass","cutoff_hz":500})"), nullptr);
  EXPECT_LT(peak(capital), 0.01f) << "an unknown shape is a low-pass";
  AudioBuf swept = tone(1000);
  // The sweep ends at 0.5 s, exactly where peak() starts to look, so the tone is measured with the
  // cutoff resting at 20000 Hz.
  fx::apply_filter(swept, Json::parse(R"({"filterType":"lowpass"})"),
                   Json::parse(R"({"cutoff_hz":[{"time":0,"value":200},{"time":0.5,"value":20000}]})"));
  EXPECT_NEAR(peak(swept), 0.25f, 0.01f) << "the cutoff has opened by the second half";
}

TEST(EffectChain, ABakeWritesTheTreatedSoundAndRefusesABadChain) {
  testkit::TempDir dir;
  const fs::path in = media_test::sine(dir / "in.flac", 2.0, 22050, 1);
  const fs::path out = dir / "out.wav";
  // The window of 0.5 to 1.5 s keeps 22050 frames, and the mono input is written as stereo, so
  // each frame takes 4 bytes after the 44 of the header.
  ASSERT_TRUE(dsp::bake_chain_json_trimmed(in, "[]", out, 0.5, 1.5).ok());
  EXPECT_EQ(media_test::probe(out, "a", "channels"), "2");
  EXPECT_EQ(media_test::probe(out, "a", "sample_rate"), "22050");
  EXPECT_EQ(fs::file_size(out), 44u + 22050u * 4u);

  ASSERT_TRUE(
      dsp::bake_chain_json_trimmed(in, R"([{"effect":"gain","parameters":{"gain_db":-6.0206}},{"effect":"nothing"}])",
                                   out, std::nullopt, std::nullopt)
          .ok());
  auto baked = dsp::buffer::decode_input(out);
  ASSERT_TRUE(baked.ok());
  float m = 0;
  // Channel 1 exists because the mono input was doubled, so measuring it covers the copy as well
  // as the gain.
  for (float v : baked->channels[1]) m = std::max(m, std::fabs(v));
  EXPECT_NEAR(m, 0.25f, 0.001f);

  // The earlier output has to go first, or the check that nothing was written would find the old
  // file.
  fs::remove(out);
  auto bad = dsp::bake_chain_json_trimmed(in, "{}", out, std::nullopt, std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("chain json: ", 0), 0u);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(dsp::bake_chain_json_trimmed(dir / "none.mp3", "[]", out, std::nullopt, std::nullopt).error(),
            "open: No such file or directory");
}

// The forward reader answers exactly what the search from the start answers, for times that
// rise (as a render asks) and for a time that goes back.
TEST(EffectChain, TheForwardReaderMatchesTheSearchBitForBit) {
  using dsp::automation::Point;
  const std::vector<std::pair<const char*, std::vector<Point>>> curves = {
      {"one point", {{0.5, 0.3}}},
      {"a ramp", {{0, 0}, {1, 1}}},
      {"shared times", {{0, 1}, {0.25, 0.5}, {0.25, 2}, {0.25, -1}, {0.75, 0.1}, {1, 3}}},
      {"uneven", {{-1, 0.7}, {0.001, 0.2}, {0.0011, 0.9}, {0.3333, 1e-9}, {0.6, -0.4}, {0.61, 5}, {2, 1}}},
      {"thirds", {{0, 0.1}, {1.0 / 3, 0.7}, {2.0 / 3, 0.2}, {1, 0.9}}},
      {"past the sound", {{5, 1}, {6, 2}}},
  };
  for (const auto& [what, points] : curves) {
    // One cursor serves the whole run, since what is under test is the place it remembers between
    // calls. A fresh cursor for each time would prove nothing.
    dsp::automation::Cursor cursor(points);
    for (int n = 0; n <= 48000; ++n) {
      const double t = double(n) / 48000;
      const double want = dsp::automation::value_at(points, t);
      const double got = cursor.at(t);
      // The bytes are compared, so even a difference in the last digit, from a differently
      // arranged interpolation, fails.
      ASSERT_EQ(std::memcmp(&want, &got, sizeof want), 0) << what << " at " << n;
    }
    // The cursor stands at 1.0 after the loop, so 0.9 already asks it to go back. The times then
    // jump both ways, onto points shared by several values and to before the first point.
    for (double t : {0.9, 0.1, 0.25, 0.0, 0.6, -3.0, 0.61})
      EXPECT_EQ(cursor.at(t), dsp::automation::value_at(points, t)) << what;
  }
}

// A curve of `n` points as JSON text, built as text (building JSON values of this size is slow
// in the checked build): time i * step, value value(i).
std::string curve_text(std::size_t n, double step, const std::function<double(double)>& value) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    const double t = double(i) * step;
    // fmt writes a double in the shortest form that reads back to the same value, so the parsed
    // times and values lose nothing.
    out += fmt::format("{}{{\"time\":{},\"value\":{}}}", i ? "," : "", t, value(t));
  }
  return out + "]";
}

// 100,000 points on a curve over twenty seconds: the bake ends (searching every point for every
// sample took billions of steps), and writes the ramp the points describe.
TEST(EffectChain, ACurveOfManyPointsBakesAndGivesTheSameSound) {
  testkit::TempDir dir;
  const fs::path in = media_test::sine(dir / "in.wav", 20.0, 48000, 1);
  // The step divides by points - 1 so that the last point lands at 20 s, the end of the sound. The
  // ramp falls 0.3 dB per second and reaches -6 dB there.
  const auto chain_with = [](std::size_t points) {
    return R"([{"effect":"gain","automation":{"gain_db":)" +
           curve_text(points, 20.0 / double(points - 1), [](double t) { return -0.3 * t; }) + "}}]";
  };
  ASSERT_TRUE(dsp::bake_chain_json_trimmed(in, chain_with(100'000), dir / "many.wav", std::nullopt, std::nullopt).ok());
  auto many = dsp::buffer::decode_input(dir / "many.wav");
  auto source = dsp::buffer::decode_input(in);
  ASSERT_TRUE(many.ok() && source.ok());
  ASSERT_EQ(many->frames(), 960000u);
  // Points this close follow the ramp in decibels: the gain at each sample to within a step of
  // the 16-bit output.
  for (std::size_t n = 0; n < many->frames(); n += 97) {
    const double want = source->channels[0][n] * std::pow(10.0, -0.3 * (double(n) / 48000) / 20);
    EXPECT_NEAR(many->channels[0][n], want, 2.0 / 32767) << n;
  }
}

// A chain past its bounds is refused by name before any sound is read (the input does not even
// exist here), and nothing is written.
TEST(EffectChain, AChainPastItsBoundsIsRefusedBeforeDecoding) {
  testkit::TempDir dir;
  std::string many_effects = "[";
  // The loop runs up to and including the limit, which makes 65 effects where 64 are allowed.
  for (std::size_t i = 0; i <= dsp::MAX_CHAIN_EFFECTS; ++i)
    many_effects += std::string(i ? "," : "") + R"({"effect":"gain"})";
  many_effects += "]";
  EXPECT_EQ(dsp::check_chain_json(many_effects).error(), "chain: 65 effects, more than the 64 a chain may hold");
  // The same message from the bake, and not one about the missing input, proves that the bound is
  // checked before the file is opened.
  EXPECT_EQ(dsp::bake_chain_json_trimmed(dir / "none.flac", many_effects, dir / "out.wav", std::nullopt, std::nullopt)
                .error(),
            "chain: 65 effects, more than the 64 a chain may hold");

  // All but one of the points on one effect's curve; the last two come from a dense curve of
  // another effect, whose 11 values keep 2 points (the 1st and the 11th).
  const std::string text = R"([{"effect":"gain","automation":{"gain_db":)" +
                           curve_text(dsp::MAX_CHAIN_POINTS - 1, 0.001, [](double) { return 0.0; }) +
                           R"(}},{"effect":"delay","automation":{"mix":{"values":[0,0,0,0,0,0,0,0,0,0,0]}}}])";
  // Parsing accepts the chain, since the count is a matter for the check. The points are summed
  // over all effects: 399999 on the first and 2 on the second make 400001.
  auto chain = dsp::parse_chain(text);
  ASSERT_TRUE(chain.ok()) << chain.error();
  const std::string over = "chain: 400001 automation points, more than the 400000 a chain may hold";
  EXPECT_EQ(dsp::check_chain(*chain).error(), over);
  // This entry takes a chain that is already parsed, so it must apply the bounds itself rather
  // than rely on the JSON entry.
  auto baked = dsp::bake_chain_trimmed(dir / "none.flac", *chain, dir / "out.wav", std::nullopt, std::nullopt);
  ASSERT_FALSE(baked.ok());
  EXPECT_EQ(baked.error(), over);
  EXPECT_FALSE(fs::exists(dir / "out.wav"));
  // With ten values the dense curve keeps one point: at the bound itself the chain stands.
  (*chain)[1].automation["mix"]["values"].erase(10);
  EXPECT_TRUE(dsp::check_chain(*chain).ok());
}

// Ten minutes of silence in a file of a few hundred kilobytes, against a bound of one minute:
// refused from the stated length before decoding, and, when the file states none, stopped once
// the decode passes the bound. Nothing is written either way.
TEST(EffectChain, ASoundLongerThanTheBakeMayHoldIsRefused) {
  testkit::TempDir dir;
  // The bound is counted in frames: 48000 * 60 = 2880000, one minute at 48000 Hz.
  const dsp::BakeLimits one_minute{48000 * 60, nullptr};
  for (bool stated : {true, false}) {
    const fs::path in = testkit::silent_flac(dir / (stated ? "stated.flac" : "unstated.flac"), 600, stated);
    // The small size is part of the case: the length of the file on disk gives no hint of the ten
    // minutes inside, so a bound on bytes would not catch it.
    EXPECT_LT(fs::file_size(in), 2'000'000u);
    auto r = dsp::bake_chain_json_trimmed(in, "[]", dir / "out.wav", std::nullopt, std::nullopt, one_minute);
    ASSERT_FALSE(r.ok()) << stated;
    // Both ways of stopping give the same words, so a caller need not know whether the length was
    // stated.
    EXPECT_EQ(r.error(), "decode: sound too long to bake (over 2880000 frames, 1 min at 48000 Hz)") << stated;
    EXPECT_FALSE(fs::exists(dir / "out.wav"));
  }
  // Within the bound the same file bakes whole.
  const fs::path short_one = testkit::silent_flac(dir / "short.flac", 30, false);
  ASSERT_TRUE(
      dsp::bake_chain_json_trimmed(short_one, "[]", dir / "out.wav", std::nullopt, std::nullopt, one_minute).ok());
  // Thirty seconds at 48000 Hz is 1440000 frames, or 351.6 blocks of 4096. The file holds whole
  // blocks, so 352 of them are baked, at 4 bytes per stereo frame.
  EXPECT_EQ(fs::file_size(dir / "out.wav"), 44u + 352u * 4096u * 4u);
}

}  // namespace
