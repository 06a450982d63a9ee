// A sound plan laid out for the renderer: frame rate, retimed slots, transforms per slice, mattes
// and the order layers are drawn in.
#include "sequence_render/sequence_layers.hpp"

#include <string>

#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

namespace marlow::sequence_render {
namespace {

Plan read(const std::string& text) {
  auto plan = read_plan(text);
  EXPECT_TRUE(plan) << text;
  EXPECT_EQ(validate(*plan), std::nullopt) << text;
  return plan ? *plan : Plan{};
}

std::string pic(const std::string& path, double in, double out, double at, double length, int layer,
                const std::string& more = "") {
  return R"({"path":")" + path + R"(","srcIn":)" + std::to_string(in) + R"(,"srcOut":)" + std::to_string(out) +
         R"(,"at":)" + std::to_string(at) + R"(,"length":)" + std::to_string(length) + R"(,"layer":)" +
         std::to_string(layer) + more + "}";
}

const std::map<std::string, SourceFacts> FILES = {
    {"/wide", {1920, 1080, {}, 10, 10}},
    {"/tall", {1080, 1920, {}, 25, 10}},
    {"/phone", {1920, 1080, {0, 1, -1, 0, 0, 0}, 0, 10}},
};

// Back-to-back pieces meet on the frame their shared edge rounds to, however the sums of their
// seconds fall (0.7 + 0.35 is an ulp below 1.05, the half frame 31.5 at 30 fps); a piece that
// starts before its source shows nothing until the source's first instant.
TEST(SequenceLayout, PiecesMeetWithoutAFrameBetweenAndStartBlackBeforeTheirSource) {
  const std::map<std::string, SourceFacts> files = {{"/thirty", {64, 48, {}, 30, 10}}};
  std::string pieces;
  double at = 0;
  for (int i = 0; i < 12; ++i) {
    pieces += (i ? "," : "") + std::string(R"({"path":"/thirty","srcIn":1,"srcOut":1.35,"at":)") +
              fmt::format("{}", std::round(at * 1000) / 1000) + R"(,"length":0.35,"layer":0})";
    at += 0.35;
  }
  const auto laid = lay_out(read(R"({"segments":[)" + pieces + R"(],"duration":4.2})"), files);
  ASSERT_TRUE(laid) << laid.error();
  ASSERT_EQ(laid->layers.pictures.size(), 12u);
  std::int64_t next = 0;
  for (std::size_t i = 0; i < 12; ++i) {
    const auto& p = laid->layers.pictures[i];
    EXPECT_EQ(p.first, next) << "piece " << i << " starts where the one before ends";
    EXPECT_GT(p.frames, 9) << i;
    // Its first frame shows the source at the programme clock's instant for that frame.
    EXPECT_NEAR(p.source_start_s, 1 + (static_cast<double>(p.first) / 30 - std::round(0.35 * i * 1000) / 1000), 1e-9)
        << i;
    next = p.first + p.frames;
  }
  EXPECT_EQ(next, 126);

  const auto early = lay_out(
      read(
          R"({"segments":[{"path":"/thirty","srcIn":-0.2,"srcOut":1,"at":0.5,"length":1.2,"layer":0}],"duration":1.7})"),
      files);
  ASSERT_TRUE(early) << early.error();
  EXPECT_EQ(early->layers.pictures[0].first, 21) << "black from 0.5 s until 0.7 s, where the source begins";
  EXPECT_EQ(early->layers.pictures[0].frames, 30);
  EXPECT_NEAR(early->layers.pictures[0].source_start_s, 0, 1e-9);
}

TEST(SequenceLayout, FramesSlotsAndSpeed) {
  const auto fast = lay_out(read(R"({"segments":[)" + pic("/wide", 0, 4, 1, 2, 0) + R"(],"duration":3})"), FILES);
  ASSERT_TRUE(fast) << fast.error();
  EXPECT_EQ(fast->fps, 10);
  EXPECT_EQ(fast->timescale, 10000);
  EXPECT_EQ(fast->layers.frames, 30);
  ASSERT_EQ(fast->layers.pictures.size(), 1u);
  EXPECT_EQ(fast->layers.pictures[0].first, 10);
  EXPECT_EQ(fast->layers.pictures[0].frames, 20);
  EXPECT_NEAR(fast->layers.pictures[0].step_s, 0.2, 1e-12) << "4 s of source in 2 s";
  EXPECT_EQ(fast->layers.pictures[0].source, "/wide");

  const auto normal = lay_out(read(R"({"segments":[)" + pic("/wide", 2, 4, 0, 2, 0) + R"(],"duration":2})"), FILES);
  ASSERT_TRUE(normal);
  EXPECT_NEAR(normal->layers.pictures[0].step_s, 0.1, 1e-12);
  EXPECT_NEAR(normal->layers.pictures[0].source_start_s, 2, 1e-12);

  // The first file's rate; a file without one gives 30.
  const auto tall = lay_out(
      read(R"({"segments":[)" + pic("/tall", 0, 1, 0, 1, 0) + "," + pic("/wide", 0, 1, 1, 1, 0) + R"(],"duration":2})"),
      FILES);
  ASSERT_TRUE(tall);
  EXPECT_EQ(tall->fps, 25);
  EXPECT_EQ(tall->layers.width, 1080);
  EXPECT_EQ(tall->layers.height, 1920);
  const auto phone = lay_out(read(R"({"segments":[)" + pic("/phone", 0, 1, 0, 1, 0) + R"(],"duration":1})"), FILES);
  ASSERT_TRUE(phone);
  EXPECT_EQ(phone->fps, 30);
  EXPECT_EQ(phone->layers.width, 1080) << "the display size, turned";
  EXPECT_EQ(phone->layers.height, 1920);

  const auto nothing =
      lay_out(read(R"({"segments":[)" + pic("/wide", 0, 1, 0.5, 0.01, 0) + R"(],"duration":1})"), FILES);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), NOTHING_TO_RENDER);
}

TEST(SequenceLayout, TransformsMattesAndLayerOrder) {
  // Layer 1 listed and starting first is still drawn after layer 0.
  const auto both = lay_out(
      read(R"({"segments":[)" + pic("/wide", 0, 2, 0, 2, 1) + "," + pic("/wide", 0, 1, 1, 1, 0) + R"(],"duration":2})"),
      FILES);
  ASSERT_TRUE(both);
  ASSERT_EQ(both->layers.spans.size(), 3u);
  EXPECT_EQ(both->layers.spans[1].picture, 1u);
  EXPECT_EQ(both->layers.spans[2].picture, 0u);

  // A portrait picture fading in on a landscape canvas gets a matte; without the fade it does not.
  const std::string tall_on_wide = R"({"segments":[)" + pic("/wide", 0, 2, 0, 2, 0) + "," + pic("/tall", 0, 2, 0, 2, 1);
  const auto faded = lay_out(read(tall_on_wide + R"(],"ramps":[[1,0,1,0,2]],"duration":2})"), FILES);
  ASSERT_TRUE(faded);
  ASSERT_EQ(faded->layers.spans.size(), 2u);
  EXPECT_FALSE(faded->layers.spans[0].matte);
  EXPECT_TRUE(faded->layers.spans[1].matte);
  EXPECT_EQ(faded->layers.spans[1].opacity_from, 0);
  EXPECT_EQ(faded->layers.spans[1].opacity_to, 1);
  const auto plain = lay_out(read(tall_on_wide + R"(],"duration":2})"), FILES);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->layers.spans[1].matte);
  const double s = 1080.0 / 1920.0;
  EXPECT_NEAR(plain->layers.spans[1].from[0], s, 1e-12);
  EXPECT_NEAR(plain->layers.spans[1].from[4], (1920 - 1080 * s) / 2, 1e-9) << "pillarboxed in the middle";

  // A zoom from 1 to 2 about the fitted picture's corner, over the span's slice.
  const auto zoomed =
      lay_out(read(R"({"segments":[)" + pic("/wide", 0, 2, 0, 2, 0, R"(,"zooms":[[0,2,[1,0,0],[2,0.1,0]]])") +
                   R"(],"duration":2})"),
              FILES);
  ASSERT_TRUE(zoomed);
  ASSERT_EQ(zoomed->layers.spans.size(), 1u);
  EXPECT_NEAR(zoomed->layers.spans[0].from[0], 1, 1e-12);
  EXPECT_NEAR(zoomed->layers.spans[0].to[0], 2, 1e-12);
  EXPECT_NEAR(zoomed->layers.spans[0].to[4], 0.1 * 1920, 1e-9);

  // With a shape the picture covers the canvas at the focus.
  struct Row {
    double focus;
    double tx;
  };
  const double k = 1080.0 / 1080.0;  // 1080p into 606 x 1080: the height fits, the width overflows
  const double excess = 1920 * k - 606;
  for (const Row& row : {Row{0, 0}, Row{1, -excess}, Row{0.5, -excess / 2}}) {
    const auto covered = lay_out(read(R"({"segments":[)" + pic("/wide", 0, 1, 0, 1, 0) +
                                      R"(],"duration":1,"aspect":"9:16","focusX":)" + std::to_string(row.focus) + "}"),
                                 FILES);
    ASSERT_TRUE(covered);
    EXPECT_EQ(covered->layers.width, 606);
    EXPECT_NEAR(covered->layers.spans[0].from[4], row.tx, 1e-9) << row.focus;
    EXPECT_NEAR(covered->layers.spans[0].to[4], row.tx, 1e-9) << row.focus;
  }
}

}  // namespace
}  // namespace marlow::sequence_render
