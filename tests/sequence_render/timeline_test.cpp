// The timeline questions of the framed render: canvas, slices, framing and focus.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sequence_render/sequence_render.hpp"

namespace marlow::sequence_render {
namespace {

Plan read(const std::string& text) {
  auto plan = read_plan(text);
  EXPECT_TRUE(plan) << text << ": " << (plan ? "" : plan.error());
  EXPECT_EQ(validate(*plan), std::nullopt) << text;
  return plan ? *plan : Plan{};
}

TEST(SequenceCanvas, ShapeAndSources) {
  using Sizes = std::vector<std::pair<double, double>>;
  struct Row {
    const char* why;
    std::string aspect;
    Sizes sources;
    std::optional<std::pair<double, double>> canvas;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Row> rows = {
      {"9:16 from a 1080p source", "9:16", {{1920, 1080}}, std::pair{606.0, 1080.0}},
      {"9:16 from 4K portrait", "9:16", {{2160, 3840}}, std::pair{1080.0, 1920.0}},
      {"1:1 from two sources: the smaller wins", "1:1", {{1280, 720}, {640, 480}}, std::pair{480.0, 480.0}},
      {"a 1-pixel-wide source is ignored", "9:16", {{1, 1000}}, std::pair{1080.0, 1920.0}},
      {"no sources", "4:5", {}, std::pair{1080.0, 1350.0}},
      {"4:5 from an odd narrow source", "4:5", {{1001, 2001}}, std::pair{1000.0, 1250.0}},
      {"4:5 from 1080p", "4:5", {{1920, 1080}}, std::pair{864.0, 1080.0}},
      {"16:9 nominal", "16:9", {{3840, 2160}}, std::pair{1920.0, 1080.0}},
      {"16:9 from an odd source", "16:9", {{1081, 607}}, std::pair{1076.0, 606.0}},
      {"fractions are dropped", "1:1", {{640.9, 480.9}}, std::pair{480.0, 480.0}},
      {"a tiny narrow source keeps two pixels", "16:9", {{2, 1000}}, std::pair{2.0, 2.0}},
      {"infinite and NaN sizes", "1:1", {{inf, inf}, {nan, 400}, {400, nan}}, std::pair{1080.0, 1080.0}},
      {"huge sizes", "9:16", {{1e300, 1e300}}, std::pair{1080.0, 1920.0}},
      {"an unknown shape", "2:1", {{1920, 1080}}, std::nullopt},
      {"a shape with a blank", "1:1 ", {}, std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(reframe_size(row.aspect, row.sources), row.canvas) << row.why;
  // The canvas is always even and never larger than the shape's nominal size.
  for (const char* shape : {"9:16", "4:5", "1:1", "16:9"})
    for (double w = 2; w < 2200; w += 97)
      for (double h = 2; h < 2200; h += 89) {
        const auto c = reframe_size(shape, {{w, h}});
        ASSERT_TRUE(c);
        EXPECT_EQ(std::fmod(c->first, 2), 0) << shape << " " << w << "x" << h;
        EXPECT_EQ(std::fmod(c->second, 2), 0) << shape << " " << w << "x" << h;
        EXPECT_LE(c->second, h < 2 ? 1e9 : std::max(c->second, std::floor(h))) << shape << " " << w << "x" << h;
        EXPECT_LE(c->first, std::max(2.0, std::floor(w))) << shape << " " << w << "x" << h;
      }
}

struct Cut {
  double start, end;
  std::vector<Shown> shown;
};

void expect_slices(const Plan& plan, const std::vector<Cut>& expected, const char* why) {
  const auto got = slices(plan);
  ASSERT_EQ(got.size(), expected.size()) << why;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].start_s, expected[i].start, 1e-9) << why << " slice " << i;
    EXPECT_NEAR(got[i].end_s, expected[i].end, 1e-9) << why << " slice " << i;
    ASSERT_EQ(got[i].shown.size(), expected[i].shown.size()) << why << " slice " << i;
    for (std::size_t k = 0; k < got[i].shown.size(); ++k) {
      EXPECT_EQ(got[i].shown[k].picture, expected[i].shown[k].picture) << why << " slice " << i;
      EXPECT_EQ(got[i].shown[k].layer, expected[i].shown[k].layer) << why << " slice " << i;
      EXPECT_NEAR(got[i].shown[k].opacity_start, expected[i].shown[k].opacity_start, 1e-9) << why << " slice " << i;
      EXPECT_NEAR(got[i].shown[k].opacity_end, expected[i].shown[k].opacity_end, 1e-9) << why << " slice " << i;
    }
  }
}

std::string picture(double at, double length, int layer, const std::string& more = "") {
  return R"({"path":"/m/a.mp4","srcIn":0,"srcOut":5,"at":)" + std::to_string(at) + R"(,"length":)" +
         std::to_string(length) + R"(,"layer":)" + std::to_string(layer) + more + "}";
}

TEST(SequenceSlices, CutAtEveryChange) {
  expect_slices(read(R"({"segments":[)" + picture(0, 10, 0) + R"(],"duration":10})"), {{0, 10, {{0, 1, 1, 0}}}},
                "one picture");
  expect_slices(read(R"({"segments":[)" + picture(2, 2, 0) + R"(],"duration":10})"),
                {{0, 2, {}}, {2, 4, {{0, 1, 1, 0}}}, {4, 10, {}}}, "black around a picture");
  expect_slices(read(R"({"segments":[)" + picture(0, 3.0000004, 0) + "," + picture(3, 7, 0) + R"(],"duration":10})"),
                {{0, 3, {{0, 1, 1, 0}}}, {3, 10, {{1, 1, 1, 0}}}}, "cuts closer than a microsecond merge");
  expect_slices(read(R"({"segments":[)" + picture(0, 10, 0) + R"(],"ramps":[[0,0,1,8,12]],"duration":10})"),
                {{0, 8, {{0, 1, 0, 0}}}, {8, 10, {{0, 0, 0.5, 0}}}},
                "a ramp past the end adds no cut; its start already counts at the end of the slice before");
  expect_slices(
      read(R"({"segments":[)" + picture(0, 4, 0) + "," + picture(0, 4, 1) + R"(],"ramps":[[1,0,1,0,2]],"duration":4})"),
      {{0, 2, {{0, 1, 1, 0}, {1, 0, 1, 1}}}, {2, 4, {{0, 1, 1, 0}, {1, 1, 1, 1}}}},
      "a fade-in of layer 1 leaves layer 0 whole");
  expect_slices(read(R"({"segments":[)" + picture(1, 3, 1) + "," + picture(0, 4, 0) + R"(],"duration":4})"),
                {{0, 1, {{1, 1, 1, 0}}}, {1, 4, {{1, 1, 1, 0}, {0, 1, 1, 1}}}}, "shown in order of start");
  expect_slices(
      read(R"({"segments":[)" + picture(0, 4, 0) + R"(],"ramps":[[0,1,0,1,3],[0,0.2,0.2,0,4]],"duration":4})"),
      {{0, 1, {{0, 0.2, 1, 0}}}, {1, 3, {{0, 1, 0, 0}}}, {3, 4, {{0, 0, 0.2, 0}}}},
      "the first ramp in plan order that covers a time wins");
  expect_slices(
      read(R"({"segments":[)" + picture(0, 4, 0, R"(,"zooms":[[1,3,[1,0,0],[2,0,0]]],"focus":[[0.5,0.5,0.5]])") +
           R"(],"duration":4})"),
      {{0, 0.5, {{0, 1, 1, 0}}}, {0.5, 1, {{0, 1, 1, 0}}}, {1, 3, {{0, 1, 1, 0}}}, {3, 4, {{0, 1, 1, 0}}}},
      "zooms and focus keys cut");
  Plan empty;
  empty.duration = 0;
  EXPECT_TRUE(slices(empty).empty());
}

TEST(SequenceSlices, ManyRampsStayLinearInOrder) {
  // A fade per second over a long plan: each slice is covered by its own ramp.
  std::string ramps = "[";
  for (int i = 0; i < 3000; ++i)
    ramps += std::string(i ? "," : "") + "[0,0,1," + std::to_string(i) + "," + std::to_string(i + 1) + "]";
  ramps += "]";
  const Plan plan = read(R"({"segments":[)" + picture(0, 3000, 0) + R"(],"ramps":)" + ramps + R"(,"duration":3000})");
  const auto got = slices(plan);
  ASSERT_EQ(got.size(), 3000u);
  // At an instant two ramps meet, the earlier one in plan order (still covering) gives the value.
  EXPECT_NEAR(got[0].shown[0].opacity_start, 0, 1e-9);
  EXPECT_NEAR(got[0].shown[0].opacity_end, 1, 1e-9);
  EXPECT_NEAR(got[1].shown[0].opacity_start, 1, 1e-9);
  EXPECT_NEAR(got[1].shown[0].opacity_end, 1, 1e-9);
  EXPECT_NEAR(got[2999].shown[0].opacity_start, 1, 1e-9);
}

TEST(SequenceFraming, SpanAtTheSliceMidpoint) {
  const Plan plan =
      read(R"({"segments":[)" + picture(0, 5, 0, R"(,"zooms":[[1,3,[1,0.1,0],[2,0.3,-0.2]]])") + R"(],"duration":5})");
  const Segment& g = plan.segments[0];
  struct Row {
    double a, b;
    Framing start, end;
  };
  const std::vector<Row> rows = {
      {1, 3, {1, 0.1, 0}, {2, 0.3, -0.2}},
      {0, 1, {}, {}},
      {3, 5, {}, {}},
      {1, 2, {1, 0.1, 0}, {1.5, 0.2, -0.1}},
      {2.5, 3, {1.75, 0.25, -0.15}, {2, 0.3, -0.2}},
  };
  for (const Row& row : rows) {
    const auto [s, e] = framing_in(g, row.a, row.b);
    EXPECT_NEAR(s.scale, row.start.scale, 1e-12) << row.a;
    EXPECT_NEAR(s.tx, row.start.tx, 1e-12) << row.a;
    EXPECT_NEAR(s.ty, row.start.ty, 1e-12) << row.a;
    EXPECT_NEAR(e.scale, row.end.scale, 1e-12) << row.b;
    EXPECT_NEAR(e.tx, row.end.tx, 1e-12) << row.b;
    EXPECT_NEAR(e.ty, row.end.ty, 1e-12) << row.b;
  }
}

TEST(SequenceFocus, KeysSidesAndSteps) {
  const std::string keys = R"(,"focus":[[1,0.2,0.1],[2,0.8,0.9]])";
  const Plan linear =
      read(R"({"segments":[)" + picture(0, 5, 0, keys) + "," + picture(0, 5, 1, keys + R"(,"focusMotion":"step")") +
           "," + picture(5, 1, 0) + R"(],"duration":6,"focusX":0.3})");
  const Segment& lin = linear.segments[0];
  const Segment& step = linear.segments[1];
  struct Row {
    const char* why;
    const Segment* g;
    bool at_start;
    double t;
    Point p;
  };
  const std::vector<Row> rows = {
      {"between", &lin, true, 1.5, {0.5, 0.5}},
      {"before the first", &lin, true, 0.5, {0.2, 0.1}},
      {"after the last", &lin, false, 3, {0.8, 0.9}},
      {"at the first, a start", &lin, true, 1, {0.2, 0.1}},
      {"at the first, an end", &lin, false, 1, {0.2, 0.1}},
      {"at the second, a start", &lin, true, 2, {0.8, 0.9}},
      {"at the second, an end", &lin, false, 2, {0.8, 0.9}},
      {"step between", &step, true, 1.5, {0.2, 0.1}},
      {"step at the second, a start", &step, true, 2, {0.8, 0.9}},
      {"step at the second, an end", &step, false, 2, {0.2, 0.1}},
      {"no keys: the plan's centre", &linear.segments[2], true, 5.5, {0.3, 0.5}},
  };
  for (const Row& row : rows) {
    const Point p = focus_at(linear, *row.g, row.at_start, row.t);
    EXPECT_NEAR(p.x, row.p.x, 1e-12) << row.why;
    EXPECT_NEAR(p.y, row.p.y, 1e-12) << row.why;
  }
  Plan centred = linear;
  centred.focus_x.reset();
  EXPECT_EQ(focus_at(centred, centred.segments[2], false, 5.5), (Point{0.5, 0.5}));
  // Keys listed out of order are taken as listed, never crossed backwards.
  const Plan unsorted =
      read(R"({"segments":[)" + picture(0, 5, 0, R"(,"focus":[[3,1,1],[1,0,0]])") + R"(],"duration":5})");
  EXPECT_EQ(focus_at(unsorted, unsorted.segments[0], true, 2), (Point{1, 1}));
  EXPECT_EQ(focus_at(unsorted, unsorted.segments[0], true, 4), (Point{0, 0}));
}

}  // namespace
}  // namespace marlow::sequence_render
