// The effect chain document, its automation curves, the processors by their numbers, and a bake
// of a file made by ffmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "media/media_fixtures.hpp"
#include "dsp/buffer.hpp"
#include "dsp/chain.hpp"
#include "dsp/effects.hpp"

using namespace marlow;
using dsp::buffer::AudioBuf;
using dsp::automation::Curve;
using Json = core::Json;
namespace fs = std::filesystem;
namespace fx = dsp::effects;

namespace {

AudioBuf constant(double seconds, std::uint32_t rate, float value, std::size_t channels = 2) {
  AudioBuf b;
  b.rate = rate;
  b.channels.assign(channels, std::vector<float>(static_cast<std::size_t>(seconds * rate), value));
  return b;
}

double db_of(float ratio) { return 20 * std::log10(std::fabs(ratio)); }

TEST(EffectChain, TheDocumentIsReadStrictly) {
  struct Row {
    std::string text;
    std::string error;  // empty: accepted
    std::size_t effects;
  };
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
  };
  for (const auto& r : rows) {
    auto chain = dsp::parse_chain(r.text);
    if (r.error.empty()) {
      ASSERT_TRUE(chain.ok()) << r.text << ": " << chain.error();
      EXPECT_EQ(chain->size(), r.effects) << r.text;
    } else {
      ASSERT_FALSE(chain.ok()) << r.text;
      EXPECT_NE(chain.error().find(r.error), std::string::npos) << r.text << ": " << chain.error();
    }
  }
  auto alias = dsp::parse_chain(R"([{"type":"gain","parameters":{"gain_db":6}}])");
  EXPECT_EQ((*alias)[0].effect, "gain");
  EXPECT_EQ((*alias)[0].parameters["gain_db"], 6);
}

TEST(EffectChain, CurvesTakeTheirTwoFormsAndNothingElse) {
  auto dense = Curve::from_json(Json::parse(R"({"values":[-6,0,0,0,0,0,0,0,0,0,0]})"), false);
  ASSERT_TRUE(dense);
  ASSERT_EQ(dense->points.size(), 2u);
  EXPECT_EQ(dense->points[1].time, 0.01);
  EXPECT_EQ(dense->points[1].value, 0);
  auto holes = Curve::from_json(Json::parse(R"({"values":[1,0,0,0,0,0,0,0,0,0,"x"]})"), false);
  EXPECT_EQ(holes->points[1].value, 1) << "a non-number repeats the previous value";

  auto sorted = Curve::from_json(Json::parse(R"([{"time":2,"value":1},{"time":1,"value":0}])"), false);
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->value_at(0.5), 0);
  EXPECT_EQ(sorted->value_at(1.5), 0.5);
  EXPECT_EQ(sorted->value_at(3), 1);
  auto steps = Curve::from_json(Json::parse(R"({"points":[{"time":1,"value":0},{"time":1,"value":5},{"time":2,"value":5}]})"), false);
  EXPECT_EQ(steps->value_at(1.0), 0) << "at the first point's time";
  EXPECT_EQ(steps->value_at(1.5), 5);
  EXPECT_TRUE(Curve::from_json(Json::parse(R"({"data":[{"time":0,"value":1}]})"), false));

  for (const char* none : {R"([{"time":0,"value":1},{"time":"1","value":0}])", R"({"values":[],"points":[{"time":0,"value":1}]})",
                           "[]", "5", "null", R"({"points":{}})", R"([{"time":0}])"}) {
    EXPECT_FALSE(Curve::from_json(Json::parse(none), false)) << none;
  }
  auto db = Curve::from_json(Json::parse(R"([{"time":0,"value":-6.0206},{"time":1,"value":100000}])"), true);
  EXPECT_NEAR(db->points[0].value, 0.5, 1e-4);
  EXPECT_EQ(db->points[1].value, 1.0) << "an overflowing gain acts as 1";
}

TEST(Effects, GainByNumberOrCurve) {
  AudioBuf b = constant(0.01, 1000, 1e-6f);
  fx::apply_gain(b, Json::parse(R"({"gain_db":500})"), nullptr);
  EXPECT_NEAR(b.channels[0][0], 1.0f, 1e-4) << "clamped to +120 dB";
  AudioBuf t = constant(0.01, 1000, 0.5f);
  fx::apply_gain(t, Json::parse(R"({"gain_db":"6"})"), nullptr);
  EXPECT_EQ(t.channels[0][0], 0.5f) << "a number written as text counts as missing";
  AudioBuf c = constant(2, 10, 0.5f);
  fx::apply_gain(c, Json::parse(R"({"gain_db":40})"), Json::parse(R"({"gain_db":[{"time":0,"value":0},{"time":1,"value":-6.0206}]})"));
  EXPECT_NEAR(c.channels[0][0], 0.5f, 1e-6);
  EXPECT_NEAR(c.channels[1][15], 0.25f, 1e-4);
}

TEST(Effects, FadesFollowTheirDurationsAndShapes) {
  // 0.5 s, both curves, default durations: each fade lasts 0.1 s.
  AudioBuf short_one = constant(0.5, 1000, 1.0f);
  fx::apply_fade(short_one, Json::parse(R"({"fadeInType":"curve","fadeOutType":"curve"})"));
  EXPECT_LT(short_one.channels[0][0], 1e-5f);
  EXPECT_NEAR(short_one.channels[0][100], 1.0f, 1e-6);
  EXPECT_NEAR(short_one.channels[0][250], 1.0f, 1e-6);
  EXPECT_LT(short_one.channels[0][499], 0.01f);
  EXPECT_NEAR(short_one.channels[0][399], 1.0f, 1e-3);

  // 3 s with 2 s and 2 s: both become 1.5 s; the straight fade-in is linear in dB.
  AudioBuf both = constant(3, 1000, 1.0f);
  fx::apply_fade(both, Json::parse(R"({"fadeInType":"linear","fadeOutType":"linear","fadeInDuration":2,"fadeOutDuration":2})"));
  EXPECT_NEAR(db_of(both.channels[0][750]), -60, 0.01);
  EXPECT_NEAR(both.channels[0][1500], 1.0f, 1e-6);
  EXPECT_NEAR(db_of(both.channels[0][2250]), -60, 0.01);

  AudioBuf in_only = constant(3, 1000, 1.0f);
  fx::apply_fade(in_only, Json::parse(R"({"fadeInType":"straight"})"));
  EXPECT_NEAR(db_of(in_only.channels[0][250]), -60, 0.01);
  EXPECT_EQ(in_only.channels[1][2999], 1.0f);

  AudioBuf off = constant(1, 100, 0.3f);
  fx::apply_fade(off, Json::parse(R"({"fadeInType":"off","fadeOutType":"off"})"));
  EXPECT_EQ(off.channels, constant(1, 100, 0.3f).channels);

  std::vector<dsp::automation::Point> pts;
  fx::fade_curve(pts, "curve", 0, 1, -120, 0, 0.5);
  ASSERT_EQ(pts.size(), 51u);
  EXPECT_NEAR(pts[25].value, -60, 1e-9) << "intensity 0.5 is a straight line";
}

TEST(Effects, DelayRepeatsTheInputLater) {
  AudioBuf b;
  b.rate = 1000;
  b.channels = {std::vector<float>(500, 0.0f), std::vector<float>(500, 0.0f)};
  b.channels[0][0] = 1.0f;
  fx::apply_delay(b, Json::parse(R"({"feedback":0,"mix":1})"), nullptr);
  for (std::size_t n = 0; n < 500; ++n) EXPECT_EQ(b.channels[0][n], n == 180 ? 1.0f : 0.0f) << n;

  AudioBuf echo;
  echo.rate = 1000;
  echo.channels = {std::vector<float>(10, 0.0f)};
  echo.channels[0][0] = 1.0f;
  fx::apply_delay(echo, Json::parse(R"({"delayTime":0,"feedback":0.5,"mix":0.5})"), nullptr);
  EXPECT_EQ(echo.channels[0], (std::vector<float>{0.5f, 0.5f, 0.25f, 0.125f, 0.0625f, 0.03125f, 0.015625f,
                                                   0.0078125f, 0.00390625f, 0.001953125f}));
}

TEST(Effects, ReverbByFftEqualsTheDirectSum) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> d(-1, 1);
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
  fx::apply_reverb(dry, Json::parse(R"({"diffusion":0,"dryLevel":0.5,"roomSize":0.05})"));
  ASSERT_EQ(dry.channels.size(), 2u);
  EXPECT_EQ(dry.channels[0][3000], 0.2f);
  EXPECT_EQ(dry.channels[1][10], 0.2f);

  AudioBuf wet = constant(0.5, 8000, 0.0f);
  wet.channels[0][0] = 1.0f;
  wet.channels[1][0] = 1.0f;
  fx::apply_reverb(wet, Json::parse(R"({"roomSize":0.2,"predelay":0.01,"dryLevel":0})"));
  double energy = 0;
  for (const auto& ch : wet.channels) {
    for (std::size_t n = 0; n <= 80; ++n) EXPECT_EQ(ch[n], 0.0f) << "nothing before the predelay";
    for (float v : ch) energy += double(v) * v;
  }
  EXPECT_NEAR(energy, 0.49, 0.01) << "unit-energy responses at wet 0.7";
}

TEST(Effects, TheCompressorSettlesAtItsCurve) {
  AudioBuf b = constant(2, 8000, static_cast<float>(std::pow(10.0, -10.0 / 20)));
  fx::apply_compressor(b, Json::parse(R"({"threshold_db":-30,"ratio":8,"knee":5})"));
  EXPECT_NEAR(db_of(b.channels[0].back()) - -10.0, -17.5, 0.01);
  EXPECT_EQ(b.channels[0].back(), b.channels[1].back());
}

TEST(Effects, PanIsEqualPower) {
  AudioBuf b{{{0.5f}, {0.25f}}, 100};
  fx::apply_pan(b, Json::parse(R"({"pan_amount":-1})"), nullptr);
  EXPECT_NEAR(b.channels[0][0], 0.75f, 1e-7);
  EXPECT_NEAR(b.channels[1][0], 0.0f, 1e-7);
  AudioBuf r{{{0.5f}, {0.25f}}, 100};
  fx::apply_pan(r, Json::parse(R"({"pan_amount":5})"), nullptr);
  EXPECT_NEAR(r.channels[0][0], 0.0f, 1e-7);
  EXPECT_NEAR(r.channels[1][0], 0.75f, 1e-7);
  AudioBuf mono{{{0.5f}}, 100};
  fx::apply_pan(mono, nullptr, nullptr);
  EXPECT_EQ(mono.channels, (std::vector<std::vector<float>>{{0.5f}, {0.5f}}));
}

TEST(Effects, FiltersAndEqualisers) {
  auto tone = [](double hz) {
    AudioBuf b;
    b.rate = 48000;
    b.channels.assign(1, std::vector<float>(48000));
    for (std::size_t n = 0; n < 48000; ++n) b.channels[0][n] = static_cast<float>(0.25 * std::sin(2 * M_PI * hz * n / 48000));
    return b;
  };
  auto peak = [](const AudioBuf& b) {
    float m = 0;
    for (std::size_t n = 24000; n < b.channels[0].size(); ++n) m = std::max(m, std::fabs(b.channels[0][n]));
    return m;
  };
  AudioBuf flat = tone(1000);
  const AudioBuf before = flat;
  fx::apply_eq(flat, Json::object());
  for (std::size_t n = 0; n < flat.channels[0].size(); ++n) ASSERT_NEAR(flat.channels[0][n], before.channels[0][n], 1e-5);

  for (const char* off : {R"({"band3_active":1,"band3_gain":12})", R"({"band3_active":"true","band3_gain":12})"}) {
    AudioBuf b = tone(1000);
    fx::apply_smootheq(b, Json::parse(off));
    EXPECT_NEAR(peak(b), 0.25f, 1e-3) << off;
  }
  AudioBuf on = tone(1000);
  fx::apply_smootheq(on, Json::parse(R"({"band3_active":true,"band3_gain":12})"));
  EXPECT_NEAR(db_of(peak(on) / 0.25f), 12, 0.1);

  AudioBuf capital = tone(8000);
  fx::apply_filter(capital, Json::parse(R"({"filterType":"HighPass","cutoff_hz":500})"), nullptr);
  EXPECT_LT(peak(capital), 0.01f) << "an unknown shape is a low-pass";
  AudioBuf swept = tone(1000);
  fx::apply_filter(swept, Json::parse(R"({"filterType":"lowpass"})"),
                   Json::parse(R"({"cutoff_hz":[{"time":0,"value":200},{"time":0.5,"value":20000}]})"));
  EXPECT_NEAR(peak(swept), 0.25f, 0.01f) << "the cutoff has opened by the second half";
}

TEST(EffectChain, ABakeWritesTheTreatedSoundAndRefusesABadChain) {
  testkit::TempDir dir;
  const fs::path in = media_test::sine(dir / "in.flac", 2.0, 22050, 1);
  const fs::path out = dir / "out.wav";
  ASSERT_TRUE(dsp::bake_chain_json_trimmed(in, "[]", out, 0.5, 1.5).ok());
  EXPECT_EQ(media_test::probe(out, "a", "channels"), "2");
  EXPECT_EQ(media_test::probe(out, "a", "sample_rate"), "22050");
  EXPECT_EQ(fs::file_size(out), 44u + 22050u * 4u);

  ASSERT_TRUE(dsp::bake_chain_json_trimmed(in, R"([{"effect":"gain","parameters":{"gain_db":-6.0206}},{"effect":"nothing"}])",
                                           out, std::nullopt, std::nullopt)
                  .ok());
  auto baked = dsp::buffer::decode_input(out);
  ASSERT_TRUE(baked.ok());
  float m = 0;
  for (float v : baked->channels[1]) m = std::max(m, std::fabs(v));
  EXPECT_NEAR(m, 0.25f, 0.001f);

  fs::remove(out);
  auto bad = dsp::bake_chain_json_trimmed(in, "{}", out, std::nullopt, std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("chain json: ", 0), 0u);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(dsp::bake_chain_json_trimmed(dir / "none.mp3", "[]", out, std::nullopt, std::nullopt).error(),
            "open: No such file or directory");
}

}  // namespace
