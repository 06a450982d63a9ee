#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "stylegauge/captions.hpp"
#include "stylegauge/joins.hpp"
#include "stylegauge/stylegauge.hpp"
#include "picture_fixtures.hpp"
#include "recording_output.hpp"
#include "sonoprobe_fixtures.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace marlow::stylegauge;
using core::Json;
using fixtures::paint;
using picture::Image;
using picture::TextBox;
constexpr auto flat = fixtures::solid;

namespace {

// A 200 x 100 plate with vertical strokes two pixels wide, every four, inside the box
// (columns 50..150, rows 40..60), the box given bottom-left as the recogniser gives it.
const TextBox PLATE_BOX{0.25, 0.4, 0.75, 0.6};
Image strokes(std::array<int, 3> plate, std::array<int, 3> ink, std::array<int, 3> accent = {-1, 0, 0}) {
  Image img = flat(200, 100, plate[0], plate[1], plate[2]);
  int k = 0;
  for (int x = 50; x < 150; x += 4, ++k) {
    const bool acc = accent[0] >= 0 && k % 5 == 0;
    const auto& c = acc ? accent : ink;
    paint(img, x, 42, x + 2, 58, c[0], c[1], c[2]);
  }
  return img;
}

// Answers whatever lines it was given for the next frame.
class Scripted final : public picture::TextRecognizer {
 public:
  std::vector<std::vector<picture::TextLine>> frames;
  std::vector<picture::TextLine> read(const Image&) override {
    if (frames.empty()) return {};
    auto lines = frames.front();
    frames.erase(frames.begin());
    return lines;
  }
  std::string engine() const override { return "scripted"; }
};
picture::TextLine text(std::string s, TextBox box) { return {{std::move(s)}, 0.9, box}; }

// Grids: the left half bright and the right dark (mean `mean`), or top and bottom.
Grid halves(double mean, bool left_right, double contrast = 50) {
  Grid g(G * G);
  for (int y = 0; y < G; ++y)
    for (int x = 0; x < G; ++x) g[y * G + x] = mean + ((left_right ? x < G / 2 : y >= G / 2) ? contrast : -contrast);
  return g;
}
Grid level(double v) { return Grid(G * G, v); }
Grid mix(const Grid& a, double wa, double v) {
  Grid out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = wa * a[i] + (1 - wa) * v;
  return out;
}
std::vector<DFrame> at_30(const std::vector<Grid>& grids) {
  std::vector<DFrame> out;
  for (std::size_t k = 0; k < grids.size(); ++k) out.push_back(dframe(grids[k], k / 30.0));
  return out;
}
// Ten frames of one shot, the middle frames, ten of another.
std::vector<DFrame> join(const Grid& a, const std::vector<Grid>& middle, const Grid& b) {
  std::vector<Grid> g(10, a);
  g.insert(g.end(), middle.begin(), middle.end());
  g.insert(g.end(), 10, b);
  return at_30(g);
}

}  // namespace

TEST(StylegaugeRun, RateStepsAndSampleTimes) {
  struct Row {
    std::optional<std::string> hz;
    std::int64_t step;  // 0: a usage failure
  };
  const Row rows[] = {{std::nullopt, 500}, {"abc", 500},  {"2", 500},  {"10", 200},
                      {"20", 200},         {"0.5", 2000}, {"0", 0},    {"-1", 0},
                      {"nan", 0},          {"inf", 0},    {"-inf", 0}, {"1e-300", INT64_MAX}};
  for (const auto& r : rows) {
    const auto hz = rate_from(r.hz);
    if (r.step == 0) {
      ASSERT_FALSE(hz.ok()) << *r.hz;
      EXPECT_EQ(hz.error(), BAD_RATE);
      continue;
    }
    ASSERT_TRUE(hz.ok()) << r.hz.value_or("(none)");
    EXPECT_EQ(step_ms(*hz), r.step) << r.hz.value_or("(none)");
  }
  const auto ten = sample_times(500, 10.0);
  ASSERT_EQ(ten.size(), 20u);
  EXPECT_EQ(ten.back(), 9500);
  const auto half_hour = sample_times(500, 1800.0);
  ASSERT_EQ(half_hour.size(), 400u);
  EXPECT_EQ(half_hour.back(), 199500);
  EXPECT_EQ(sample_times(INT64_MAX, 1e300), std::vector<std::int64_t>{0});
  EXPECT_TRUE(sample_times(500, 0.0005).empty());
}

TEST(StylegaugeGrade, CoarseCutsFamiliesAndIntensity) {
  // Alternating grey rasters 35 levels apart count a cut each step; 34 apart do not.
  for (int step : {35, 34}) {
    Grade g;
    for (int k = 0; k < 5; ++k) g.add(flat(48, 48, 100 + (k % 2) * step, 100 + (k % 2) * step, 100 + (k % 2) * step));
    EXPECT_EQ(g.cuts(), step == 35 ? 4 : 0) << step;
  }
  Grade grey;
  EXPECT_DOUBLE_EQ(grey.add(flat(48, 48, 90, 90, 90)), 90.0);
  const auto r = grey.result(1);
  EXPECT_EQ(r.luma_std, 0);
  EXPECT_EQ(r.sat_mean, 0);

  struct Row {
    double std, r, b, sat;
    std::string family;
  };
  const Row rows[] = {
      {70, 100, 100, 0, "high_contrast"}, {50, 100, 100, 0, "filmic"},    {50, 100, 100, 0.5, "none"},
      {20, 116, 100, 0.5, "none"},        {20, 116.5, 100, 0.5, "warm"},  {20, 100, 114.5, 0.2, "cool"},
      {20, 100, 114, 0.2, "none"},        {41, 100, 100, 0.27, "filmic"}, {41, 100, 100, 0.28, "none"},
  };
  for (const auto& row : rows) {
    Grade::Result g;
    g.luma_std = row.std;
    g.avg_r = row.r;
    g.avg_b = row.b;
    g.sat_mean = row.sat;
    EXPECT_EQ(grade_family(g), row.family) << row.std << " " << row.r << " " << row.b << " " << row.sat;
  }
  Grade::Result half;
  half.sat_mean = 0.5;
  half.avg_r = 120.9;
  half.avg_b = 100;
  const Json obj = grade_object(half);
  EXPECT_EQ(obj["saturation"], 127);  // the byte scale, not a truncated fraction
  EXPECT_EQ(obj["saturation_pct"], 50);
  EXPECT_EQ(obj["warmth"], 20);

  EXPECT_EQ(intensity(0, 20), 32);
  EXPECT_EQ(intensity(30, 40), 100);
  EXPECT_EQ(intensity(0, 0), 24);
  EXPECT_EQ(intensity(0, -1000), 20);
  const Json still = pacing_object(0, 12.34);
  EXPECT_EQ(still["cuts_per_min"], 0.0);
  EXPECT_EQ(still["avg_shot_s"], 12.3);
  EXPECT_EQ(still["cuts"], 0);
}

TEST(StylegaugeCaptions, NoTextGivesTheDefaults) {
  Scripted rec;
  CaptionReader reader(rec);
  for (int i = 0; i < 3; ++i) reader.step(flat(64, 36, 0, 0, 0), 0, true);
  const auto s = reader.summary(3);
  EXPECT_EQ(s.captions.dump(),
            R"({"present":false,"position_y":0.78,"size_rel":0.0,"color":"dark","placement":"lower"})");
  EXPECT_EQ(s.title_card.dump(), R"({"present":false,"frames":0})");
}

TEST(StylegaugeCaptions, TheTallestLineIsMeasuredAndDarkFramesAreTitles) {
  Scripted rec;
  // Heights that binary fractions hold exactly, so that equal means equal.
  const TextBox small{0.1, 0.1, 0.4, 0.15}, tall{0.125, 0.5, 0.875, 0.75}, same{0.5, 0.125, 0.875, 0.375};
  rec.frames = {
      {text("small", small), text("tall", tall)}, {text("first", tall), text("equal", same)}, {text("x", small)}};
  CaptionReader reader(rec);
  const Image black = flat(200, 100, 0, 0, 0);
  reader.step(black, 35.9, false);
  reader.step(black, 36.0, false);
  reader.step(black, 10, false);
  const auto s = reader.summary(3);
  EXPECT_EQ(s.captions["present"], true);
  // 1 - centre: 0.375, 0.375 (the first of the equal heights), 0.875; the middle of them sorted.
  EXPECT_EQ(s.captions["position_y"], 0.375);
  EXPECT_EQ(s.captions["placement"], "upper");
  EXPECT_EQ(s.captions["size_rel"], 0.183);
  EXPECT_EQ(s.title_card["frames"], 2);
  EXPECT_EQ(s.title_card["present"], true);
  EXPECT_FALSE(s.captions.contains("text_hex"));
  EXPECT_FALSE(s.captions.contains("upper_pct"));
}

TEST(StylegaugeCaptions, GreenBoxesMakeAccentAndLumaCountsOnlyBoxesWithAReading) {
  Scripted rec;
  CaptionReader green(rec);
  Image g = flat(96, 96, 0, 200, 0);
  green.measure(g, text("a", {0, 0, 1, 1}), 100, false);
  green.measure(flat(96, 96, 0, 0, 0), text("b", {0, 0, 1, 1}), 100, false);
  EXPECT_EQ(green.summary(2).captions["color"], "accent");  // 1 > 2 / 3

  // A white box, then a box lying wholly off the raster (no luma reading): the mean is over the
  // one reading, so the captions are light.
  CaptionReader light(rec);
  light.measure(flat(96, 96, 255, 255, 255), text("a", {0, 0, 1, 1}), 100, false);
  light.measure(flat(96, 96, 255, 255, 255), text("b", {1.0, 0.2, 1.0, 0.4}), 100, false);
  EXPECT_EQ(light.summary(2).captions["color"], "light");
  EXPECT_EQ(light.summary(2).captions["present"], true);
}

TEST(StylegaugeCaptions, StrokeColoursAgainstThePlate) {
  struct Row {
    Image image;
    TextBox box;
    std::optional<std::string> main_hex;
  };
  Image nineteen = flat(200, 100, 128, 128, 128), twenty = nineteen;
  for (int i = 0; i < 19; ++i) paint(nineteen, 60 + i * 3, 50, 61 + i * 3, 51, 255, 255, 255);
  for (int i = 0; i < 20; ++i) paint(twenty, 60 + i * 3, 50, 61 + i * 3, 51, 255, 255, 255);
  const Row rows[] = {
      {strokes({128, 128, 128}, {255, 255, 255}), PLATE_BOX, "ffffff"},  // white letters, grey plate
      {strokes({255, 255, 255}, {0, 0, 0}), PLATE_BOX, "000000"},        // black letters, white plate
      {strokes({20, 20, 20}, {250, 200, 40}), PLATE_BOX, "fac828"},
      {flat(6, 100, 0, 0, 0), {0, 0.4, 1, 0.6}, std::nullopt},  // 6 pixels wide
      {nineteen, PLATE_BOX, std::nullopt},
      {twenty, PLATE_BOX, "ffffff"},
      {flat(200, 100, 128, 128, 128), {0.25, 0.4, 0.75, 0.6}, std::nullopt},
      {strokes({128, 128, 128}, {255, 255, 255}), {std::nan(""), 0.4, 0.75, 0.6}, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto c = line_colors(rows[i].image, rows[i].box);
    ASSERT_EQ(c.has_value(), rows[i].main_hex.has_value()) << "row " << i;
    if (c) {
      EXPECT_EQ(hex({c->main}), *rows[i].main_hex) << "row " << i;
    }
  }
  const auto with_accent = line_colors(strokes({128, 128, 128}, {255, 255, 255}, {230, 20, 20}), PLATE_BOX);
  ASSERT_TRUE(with_accent && with_accent->accent);
  EXPECT_EQ(hex({*with_accent->accent}), "e61414");
  EXPECT_FALSE(line_colors(strokes({128, 128, 128}, {255, 255, 255}), PLATE_BOX)->accent.has_value());
  EXPECT_EQ(hex({{10, 0, 0}, {20, 255, 0}, {30, 0, 1.4}}), "140000");
}

TEST(StylegaugeCaptions, AccentHexNeedsEnoughAccentFramesAndCapitalsAreCounted) {
  auto run = [](int plain, int accented) {
    Scripted rec;
    CaptionReader reader(rec);
    for (int i = 0; i < plain; ++i)
      reader.measure(strokes({128, 128, 128}, {255, 255, 255}), text("HeLLo", PLATE_BOX), 100, true);
    for (int i = 0; i < accented; ++i)
      reader.measure(strokes({128, 128, 128}, {255, 255, 255}, {230, 20, 20}), text("É1 ǅ", PLATE_BOX), 100, true);
    return reader.summary(plain + accented).captions;
  };
  const Json nine_one = run(8, 1), ten_two = run(8, 2), one_two = run(0, 2);
  EXPECT_FALSE(nine_one.contains("accent_hex"));
  EXPECT_EQ(ten_two["accent_hex"], "e61414");
  EXPECT_EQ(one_two["accent_hex"], "e61414");
  EXPECT_EQ(ten_two["text_hex"], "ffffff");
  // "HeLLo" has 3 capitals of 5 letters; "É1 ǅ": two letters, both capitals (one a title case).
  EXPECT_EQ(run(1, 0)["upper_pct"], 60);
  EXPECT_EQ(run(0, 1)["upper_pct"], 100);
}

TEST(StylegaugeJoins, HardCutsNeedAStepThatStandsOut) {
  const Grid a = halves(120, true), b = halves(110, false);
  // One step of 55 between unrelated pictures, every other step 0.
  std::vector<Grid> g(10, a);
  g.insert(g.end(), 10, b);
  auto r = analyze_joins(at_30(g));
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].second, "cut");
  EXPECT_DOUBLE_EQ(r.events[0].first, 10 / 30.0);
  EXPECT_EQ(r.transitions["cut"], 1);
  EXPECT_EQ(r.transitions["joins"], 1);
  EXPECT_EQ(r.transitions["at"], Json::array({0.33}));
  EXPECT_EQ(r.transitions["scanned_s"], 0.63);

  // A step of 40 beside a step of 20: 2.5 x 20 > 40, no hard cut (and two steps are no soft join).
  std::vector<Grid> near(10, level(100));
  near.push_back(level(120));
  near.insert(near.end(), 10, level(160));
  const auto n = analyze_joins(at_30(near));
  EXPECT_TRUE(n.events.empty());
  EXPECT_EQ(n.transitions["joins"], 0);

  // A zoomed copy of the same picture is a punch-in, not a cut.
  Grid pic(G * G);
  for (int i = 0; i < G * G; ++i) pic[i] = 40 + (i % G) * 2 + (i / G);
  std::vector<Grid> punch(10, pic);
  punch.insert(punch.end(), 10, scaled(pic, 1.25));
  const auto p = analyze_joins(at_30(punch));
  EXPECT_TRUE(p.events.empty());
  EXPECT_EQ(p.zooms["count"], 1);
  EXPECT_EQ(p.zooms["scale"], 1.25);
}

TEST(StylegaugeJoins, SoftJoinsAreClassedByTheirMiddleFrames) {
  const Grid a = halves(120, true), b = halves(110, false);
  struct Row {
    std::string name;
    std::vector<Grid> middle;
    std::string kind;  // empty: no join
  };
  const std::vector<Row> rows = {
      {"dip", {mix(a, 0.5, 10), mix(a, 0.2, 10), level(10), mix(b, 0.2, 10), mix(b, 0.5, 10)}, "dip"},
      {"flash", {mix(a, 0.5, 235), level(235), level(235), mix(b, 0.5, 235)}, "flash"},
  };
  for (const auto& row : rows) {
    const auto r = analyze_joins(join(a, row.middle, b));
    if (row.kind.empty()) {
      EXPECT_TRUE(r.events.empty()) << row.name;
      continue;
    }
    ASSERT_EQ(r.events.size(), 1u) << row.name;
    EXPECT_EQ(r.events[0].second, row.kind) << row.name;
    EXPECT_EQ(r.transitions[row.kind], 1) << row.name;
  }
  // A blend over 41 steps, each clearly active, is longer than 1.2 s of frames: no join.
  {
    const Grid hi = halves(120, true, 100), lo = halves(110, false, 100);
    std::vector<Grid> g(60, hi);
    for (int k = 1; k <= 40; ++k) {
      Grid f(G * G);
      for (int i = 0; i < G * G; ++i) f[i] = (1 - k / 41.0) * hi[i] + k / 41.0 * lo[i];
      g.push_back(f);
    }
    g.insert(g.end(), 60, lo);
    const auto slow = analyze_joins(at_30(g));
    EXPECT_TRUE(slow.events.empty()) << slow.transitions;
  }
  // A cross-fade: each middle frame a blend of the two shots.
  std::vector<Grid> blend;
  for (double w : {0.8, 0.6, 0.4, 0.2}) {
    Grid f(G * G);
    for (int i = 0; i < G * G; ++i) f[i] = w * a[i] + (1 - w) * b[i];
    blend.push_back(f);
  }
  const auto d = analyze_joins(join(a, blend, b));
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0].second, "dissolve");
  // A peak of 145 between shots of 90 and 100 is no flash.
  const auto dim = analyze_joins(join(halves(90, true), {level(120), level(145), level(120)}, halves(100, false)));
  ASSERT_EQ(dim.events.size(), 1u);
  EXPECT_NE(dim.events[0].second, "flash");
}

TEST(StylegaugeJoins, ShortPassesAndManyJoins) {
  EXPECT_TRUE(analyze_joins({}).transitions.is_null());
  const auto one = analyze_joins(at_30({level(5)}));
  EXPECT_EQ(one.scanned_s, 0);
  EXPECT_EQ(one.fps, 30);
  EXPECT_TRUE(analyze_joins(at_30({level(5), level(200)})).transitions.is_null());
  const auto three = analyze_joins(at_30({level(5), level(5), level(5)}));
  EXPECT_EQ(three.zooms["count"], 0);
  EXPECT_EQ(three.zooms["per_min"], 0);
  EXPECT_EQ(three.zooms["scale"], 1);

  // 500 cuts: all counted, 400 times listed.
  std::vector<Grid> g;
  const Grid a = halves(120, true), b = halves(110, false);
  for (int k = 0; k <= 500; ++k) g.insert(g.end(), 3, k % 2 ? b : a);
  const auto many = analyze_joins(at_30(g));
  EXPECT_EQ(many.transitions["joins"], 500);
  EXPECT_EQ(many.transitions["cut"], 500);
  EXPECT_EQ(many.transitions["at"].size(), 400u);
}

namespace {

// A caption high on red frames (read slowly, so the dark frames after them are done first) and
// low on dark ones; every recogniser notes the threads it was used on.
struct ReaderUses {
  std::mutex m;
  std::vector<std::set<std::thread::id>> threads;
};
class SlowRedCaption final : public picture::TextRecognizer {
 public:
  SlowRedCaption(ReaderUses& uses, std::size_t index) : uses_(uses), index_(index) {}
  std::vector<picture::TextLine> read(const Image& img) override {
    {
      std::lock_guard hold(uses_.m);
      uses_.threads[index_].insert(std::this_thread::get_id());
    }
    if (img.at(img.width / 2, img.height / 2)[0] > 128) {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      return {text("RED Title", {0.1, 0.7, 0.9, 0.9})};
    }
    return {text("low words", {0.2, 0.05, 0.6, 0.25})};
  }
  std::string engine() const override { return "slow-red-caption"; }

 private:
  ReaderUses& uses_;
  std::size_t index_;
};

}  // namespace

TEST(StylegaugeRun, CaptionsReadSideBySideAnswerAsOneReaderDoes) {
  testkit::TempDir dir;
  // Red and black by turns, a second each, with white bars that differ between the two.
  const auto clip = dir / "blink.mp4";
  fixtures::ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=96x64:r=10:d=5", "-vf",
                    "drawbox=x=0:y=0:w=iw:h=ih:color=black:t=fill:enable='gte(mod(t,2),1)',"
                    "drawbox=x=10:y=40:w=70:h=12:color=white:t=fill:enable='lt(mod(t,2),1)'",
                    "-c:v", "libx264", "-pix_fmt", "yuv420p", clip.string()});
  auto answer = [&](std::size_t readers, ReaderUses& uses) {
    fixtures::RecordingOutput out;
    const frame::Frame frame(frame::STYLEGAUGE, {"stylegauge", "--in", clip.string(), "--full", "--hz", "4"}, out);
    auto r = run(
        frame,
        [&]() -> core::Result<std::unique_ptr<picture::TextRecognizer>> {
          std::lock_guard hold(uses.m);
          uses.threads.emplace_back();
          return std::unique_ptr<picture::TextRecognizer>(
              std::make_unique<SlowRedCaption>(uses, uses.threads.size() - 1));
        },
        readers);
    EXPECT_TRUE(r.ok()) << r.error();
    return (r.ok() ? r->dump() : std::string()) + "\n" + out.stdout_bytes();
  };
  ReaderUses one_uses, two_uses;
  const std::string one = answer(1, one_uses), two = answer(2, two_uses);
  EXPECT_EQ(two, one);
  // Both kinds of frame were measured in their order: the dark ones count as titles, and the
  // colour changes four times.
  EXPECT_NE(one.find("\"title_card\":{\"present\":true,\"frames\":8}"), std::string::npos) << one;
  EXPECT_NE(one.find("\"cuts\":4}"), std::string::npos) << one;
  EXPECT_EQ(two_uses.threads.size(), 2u);
  for (const auto& used : two_uses.threads) EXPECT_LE(used.size(), 1u);
}
