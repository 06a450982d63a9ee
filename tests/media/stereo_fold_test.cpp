// The stereo fold of the native decoder on WAVs made by ffmpeg: every channel of 5.1, 5.1(side)
// and 7.1 its own tone near full scale at once, each heard on the sides the rule puts it at the
// rule's weight and nothing past full scale; and the layouts the fold refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "av/audio_decode.hpp"
#include "av/stereo_fold.hpp"
#include "media_fixtures.hpp"

using namespace marlow;
namespace fs = std::filesystem;

namespace {

constexpr int RATE = 48000;
constexpr double SECONDS = 1;

// The rule, by channel: fronts whole on their side, centre on both and surrounds on their side
// at -3 dB, the low-frequency channel left out; each side then divided by its weights' sum.
const std::map<std::string, std::pair<double, double>> RULE = {
    {"FL", {1, 0}},          {"FR", {0, 1}},          {"FC", {0.70710678, 0.70710678}}, {"LFE", {0, 0}},
    {"BL", {0.70710678, 0}}, {"BR", {0, 0.70710678}}, {"SL", {0.70710678, 0}},          {"SR", {0, 0.70710678}}};

// The amplitude of the `hz` tone in samples [from, to) of one side.
double tone_in(const std::vector<float>& x, double hz, std::size_t from, std::size_t to) {
  double re = 0, im = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double w = 2 * M_PI * hz * static_cast<double>(i) / RATE;
    re += x[i] * std::cos(w);
    im += x[i] * std::sin(w);
  }
  return 2 * std::hypot(re, im) / static_cast<double>(to - from);
}

TEST(StereoFold, EveryChannelOfALoudSurroundSoundLandsAtItsWeightAndNothingClips) {
  testkit::TempDir dir;
  struct Row {
    const char* layout;
    std::vector<std::string> channels;
  };
  const std::vector<Row> rows = {{"5.1", {"FL", "FR", "FC", "LFE", "BL", "BR"}},
                                 {"5.1(side)", {"FL", "FR", "FC", "LFE", "SL", "SR"}},
                                 {"7.1", {"FL", "FR", "FC", "LFE", "BL", "BR", "SL", "SR"}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.layout);
    // Channel c: a tone of 200 + 100 c Hz (whole cycles in the second), 0.97 of full scale.
    std::string exprs;
    for (std::size_t c = 0; c < row.channels.size(); ++c)
      exprs += fmt::format("{}0.97*sin(2*PI*{}*t)", c ? "|" : "", 200 + 100 * c);
    const fs::path wav = media_test::make_media(
        dir / fmt::format("{}.wav", row.channels.size() * 10 + row.layout[3]),
        {"-f", "lavfi", "-i", fmt::format("aevalsrc='{}':s={}:d={}:c={}", exprs, RATE, SECONDS, row.layout), "-c:a",
         "pcm_f32le"});
    audio_decode::Options options;
    options.out_channels = 2;
    options.out_rate = RATE;
    auto dec = audio_decode::Decoder::open(wav, options);
    ASSERT_TRUE(dec) << dec.error();
    std::vector<float> side[2];
    float peak = 0;
    auto ran = dec->run([&](const audio_decode::Piece& p) {
      EXPECT_EQ(p.channels, 2);
      for (std::size_t i = 0; i < p.frames; ++i) {
        for (int s = 0; s < 2; ++s) {
          const float v = p.samples[i * 2 + static_cast<std::size_t>(s)];
          side[s].push_back(v);
          peak = std::max(peak, std::fabs(v));
        }
      }
      return true;
    });
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_GE(side[0].size(), static_cast<std::size_t>(RATE * SECONDS));
    EXPECT_LE(peak, 1.0f) << "a fold past full scale";
    double sum[2] = {0, 0};
    for (const auto& name : row.channels) {
      sum[0] += RULE.at(name).first;
      sum[1] += RULE.at(name).second;
    }
    for (std::size_t c = 0; c < row.channels.size(); ++c) {
      for (int s = 0; s < 2; ++s) {
        const double weight =
            (s == 0 ? RULE.at(row.channels[c]).first : RULE.at(row.channels[c]).second) / std::max(sum[0], sum[1]);
        const double got =
            tone_in(side[s], 200 + 100 * static_cast<double>(c), 0, static_cast<std::size_t>(RATE * SECONDS));
        EXPECT_NEAR(got, 0.97 * weight, 0.002) << row.channels[c] << " on side " << s;
      }
    }
  }
}

TEST(StereoFold, LayoutsWithoutAPlaceAreRefusedByName) {
  AVChannelLayout unstated{};
  unstated.order = AV_CHANNEL_ORDER_UNSPEC;
  unstated.nb_channels = 6;
  const auto as_51 = stereo_fold::channel_names(unstated);
  EXPECT_EQ(as_51, (std::vector<std::string>{"FL", "FR", "FC", "LFE", "BL", "BR"})) << "six unstated channels are 5.1";
  unstated.nb_channels = 11;
  EXPECT_FALSE(stereo_fold::matrix_for(unstated)) << "no layout for eleven unstated channels";

  AVChannelLayout ambisonic{};
  ASSERT_EQ(av_channel_layout_from_string(&ambisonic, "ambisonic 1"), 0);
  const auto refused = stereo_fold::matrix_for(ambisonic);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("AMBI"), std::string::npos) << refused.error();
  av_channel_layout_uninit(&ambisonic);

  AVChannelLayout none{};
  EXPECT_FALSE(stereo_fold::matrix_for(none)) << "no channels";
  // One and two channels need no table: whole on both sides, and as they are.
  AVChannelLayout one{}, two{};
  av_channel_layout_default(&one, 1);
  av_channel_layout_default(&two, 2);
  EXPECT_EQ(*stereo_fold::matrix_for(one), (std::vector<double>{1, 1}));
  EXPECT_EQ(*stereo_fold::matrix_for(two), (std::vector<double>{1, 0, 0, 1}));
}

}  // namespace
