#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <thread>
#include <unistd.h>

#include "cache/cache.hpp"
#include "cache/cache_tree.hpp"
#include "cache_fixture.hpp"
#include "core/child.hpp"
#include "core/json.hpp"

using namespace marlow;
namespace fs = std::filesystem;
using cache_test::CacheFixture;

namespace {

// The document must be one whole version the child wrote, never a mix or a part.
void expect_whole_document(const fs::path& target) {
  auto doc = core::parse_json(testkit::read_file(target));
  ASSERT_TRUE(doc.ok()) << doc.error();
  const auto seq = (*doc)["seq"].get<std::uint64_t>();
  const auto n = (*doc)["n"].get<std::size_t>();
  const auto fill = (*doc)["fill"].get<std::string>();
  ASSERT_EQ(fill.size(), n);
  ASSERT_EQ(fill, std::string(n, static_cast<char>('a' + seq % 26)));
}

std::vector<fs::path> leftovers_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".tmp") out.push_back(e.path());
  return out;
}

void touch_at(const fs::path& p, std::int64_t epoch) {
  auto r = testkit::run({"touch", "-d", "@" + std::to_string(epoch), p.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace

TEST_F(CacheFixture, KilledWritersLeaveAWholeDocumentAndReapableLeftovers) {
  const fs::path folder = root / "videos" / "v1";
  const fs::path target = folder / "doc.json";
  std::mt19937 rng(12345);
  for (int round = 0; round < 60; ++round) {
    auto child = core::spawn({.program = WRITE_LOOP_CHILD, .args = {target.string()}});
    ASSERT_TRUE(child.ok()) << child.error();
    // Wait for the writer's first version, then kill at a varying point of a later write.
    char ready[6] = {};
    ASSERT_EQ(::read(child->stdout_fd(), ready, sizeof ready), 6);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    child->kill(SIGKILL);
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    ASSERT_FALSE(status->exited) << "the writer stopped on its own: " << status->describe();
    expect_whole_document(target);
  }

  // Leftovers of killed writes keep their ".tmp" names beside the target; plant one more so
  // that both ages below are met whatever the kills left.
  testkit::write_file(cache::tmp_beside(target), "{\"seq\":");
  auto left = leftovers_in(folder);
  ASSERT_GE(left.size(), 2u);
  RecordProperty("leftovers", static_cast<int>(left.size()));
  const std::int64_t now = cache_tree::now_time().sec;
  for (std::size_t i = 0; i < left.size(); ++i)
    touch_at(left[i],
             now - (i % 2 == 0 ? cache_tree::ABANDONED_AFTER_SECONDS : cache_tree::ABANDONED_AFTER_SECONDS - 1));
  cache_tree::enforce(root, std::nullopt, cache_tree::FileTime{now, 0});
  for (std::size_t i = 0; i < left.size(); ++i) EXPECT_EQ(fs::exists(left[i]), i % 2 == 1) << left[i];
  expect_whole_document(target);
}
