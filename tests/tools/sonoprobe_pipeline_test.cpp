/*
 * Pushes blocks of samples with their start offsets into a two-stage BlockPipeline and compares
 * what the stages recorded, which is read only after finish() has returned or thrown.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "sonoprobe/block_pipeline.hpp"

using namespace marlow::sonoprobe;

TEST(SonoprobePipeline, EveryStageSeesEveryBlockInOrder) {
  std::vector<std::pair<std::int64_t, float>> first, second;
  {
    BlockPipeline pipeline(
        {[&](std::span<const float> b, std::int64_t at) { first.emplace_back(at, b.empty() ? -1 : b[0]); },
         [&](std::span<const float> b, std::int64_t at) { second.emplace_back(at, b.empty() ? -1 : b[0]); }},
        2);
    std::int64_t at = 0;
    for (int i = 0; i < 50; ++i) {
      // Block i holds 10 + i copies of i at offsets 0, 10, 21 and so on, so a lost or swapped
      // block shows in the pairs.
      pipeline.push(std::vector<float>(10 + i, static_cast<float>(i)), at);
      at += 10 + i;
    }
    pipeline.finish();
  }
  ASSERT_EQ(first.size(), 50u);
  EXPECT_EQ(first, second);
  std::int64_t at = 0;
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(first[static_cast<std::size_t>(i)], (std::pair<std::int64_t, float>{at, static_cast<float>(i)}));
    at += 10 + i;
  }
}

TEST(SonoprobePipeline, AStageThatFailsIsReportedAtTheEndWithoutBlockingTheReader) {
  int seen = 0;
  BlockPipeline pipeline({[&](std::span<const float>, std::int64_t at) {
                            if (at == 3) throw std::runtime_error("stage broke");
                          },
                          [&](std::span<const float>, std::int64_t) { ++seen; }},
                         1);
  // Only the push at offset 3 throws; the second stage still has to count all 20.
  for (int i = 0; i < 20; ++i) pipeline.push(std::vector<float>(4), i);
  EXPECT_THROW(pipeline.finish(), std::runtime_error);
  EXPECT_EQ(seen, 20);
}
