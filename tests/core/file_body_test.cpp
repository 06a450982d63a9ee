// The streamed file body every upload sends: pieces never over 1 MiB, the announced length, the
// count of bytes handed on, one report per whole percent with the first piece always reporting,
// the cancel flag read before each read, and read errors passed on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/file_body.hpp"
#include "support/testkit.hpp"

namespace marlow::core {
namespace {

struct Drained {
  std::vector<std::size_t> pieces;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  std::string bytes;  // kept only while small
  std::uint64_t count = 0;
  std::optional<std::string> error;
};

Drained drain(int fd, std::uint64_t total, bool cancelled = false) {
  Drained d;
  auto cancel = std::make_shared<std::atomic<bool>>(cancelled);
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto body = file_body(FileBody{fd, nullptr, total, sent, cancel,
                                 [&](std::uint64_t pct, std::uint64_t s) { d.reports.emplace_back(pct, s); }});
  EXPECT_EQ(body.length, total);
  for (int i = 0; i < 10'000; ++i) {
    auto piece = body.next();
    if (!piece) {
      d.error = piece.error();
      break;
    }
    if (piece->empty()) break;
    d.pieces.push_back(piece->size());
    d.count += piece->size();
    if (d.count <= 65536) d.bytes += *piece;
  }
  EXPECT_EQ(sent->load(), d.count);
  return d;
}

TEST(FileBody, PiecesReportsAndEnds) {
  testkit::TempDir dir;
  struct Case {
    std::size_t size;
    std::vector<std::size_t> pieces;
    std::vector<std::uint64_t> pcts;
  };
  const Case cases[] = {
      {0, {}, {}},  // nothing read, nothing reported
      {1, {1}, {100}},
      {1'048'576, {1'048'576}, {100}},
      {1'048'577, {1'048'576, 1}, {99, 100}},
      {2'621'457, {1'048'576, 1'048'576, 524'305}, {39, 79, 100}},
      {300'000'000, {}, {}},  // checked below: 287 pieces, each whole percent once, the first at 0
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / ("f" + std::to_string(c.size));
    testkit::write_file(path, "");
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.size)), 0);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const Drained d = drain(fd, c.size);
    ::close(fd);
    EXPECT_FALSE(d.error) << c.size;
    EXPECT_EQ(d.count, c.size);
    std::vector<std::uint64_t> pcts;
    for (const auto& [pct, s] : d.reports) pcts.push_back(pct);
    if (c.size == 300'000'000) {
      EXPECT_EQ(d.pieces.size(), 287u);
      ASSERT_EQ(pcts.size(), 101u);
      for (std::uint64_t i = 0; i <= 100; ++i) EXPECT_EQ(pcts[i], i);
      continue;
    }
    EXPECT_EQ(d.pieces, c.pieces) << c.size;
    EXPECT_EQ(pcts, c.pcts) << c.size;
    if (!d.reports.empty()) {
      EXPECT_EQ(d.reports.back().second, c.size);
    }
  }
}

TEST(FileBody, CancelAndReadErrorsStopTheBody) {
  testkit::TempDir dir;
  const auto path = dir.path() / "f";
  testkit::write_file(path, std::string(5000, 'x'));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  Drained d = drain(fd, 5000, /*cancelled=*/true);
  ::close(fd);
  EXPECT_EQ(d.error, "cancelled");
  EXPECT_EQ(d.count, 0u);
  EXPECT_TRUE(d.reports.empty());

  // A folder where a file was expected, and a descriptor that is not open.
  fd = ::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC);
  d = drain(fd, 5000);
  ::close(fd);
  ASSERT_TRUE(d.error);
  EXPECT_TRUE(d.error->starts_with("read: ")) << *d.error;
  d = drain(-1, 10);
  ASSERT_TRUE(d.error);
  EXPECT_TRUE(d.error->starts_with("read: ")) << *d.error;

  // A FIFO is read as it comes, to its end.
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { testkit::write_file(fifo, std::string(3000, 'y')); });
  fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  d = drain(fd, 3000);
  writer.join();
  ::close(fd);
  EXPECT_FALSE(d.error);
  EXPECT_EQ(d.bytes, std::string(3000, 'y'));
}

}  // namespace
}  // namespace marlow::core
