// The cache walks against `du -sb` on one tree of 100,000 files laid out like a real cache
// (blob folders in shards, bakes, video folders, key-value records), each walk paired with du
// through the bench runner; a ratio below 1 is faster than du.
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <fmt/format.h>

#include "bench_runner.hpp"
#include "cache/cache.hpp"
#include "cache/cache_status.hpp"
#include "cache/cache_tree.hpp"
#include "core/child.hpp"
#include "core/encoding.hpp"
#include "core/hashing.hpp"
#include "core/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace marlow;

namespace {

// The size is set with ftruncate and no data is written, so 100,000 files are cheap to make; `du
// -b` counts apparent size, so the holes still count in full. A failure ends the process, which is
// why build_tree checks nothing.
void sized(const fs::path& p, off_t size) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, size) != 0) {
    std::perror(p.c_str());
    std::exit(1);
  }
  ::close(fd);
}

// 20,000 blobs x 2 files, 5,000 bakes x 4, 2,000 video folders x 10, 20,000 records.
std::uint64_t build_tree(const fs::path& root) {
  std::uint64_t files = 0;
  for (int i = 0; i < 20000; ++i) {
    // Hashing the index gives the same folders on every run and spreads them as real content
    // hashes would.
    const fs::path dir = cache_tree::blob_dir(root, core::sha256_hex(std::to_string(i)));
    fs::create_directories(dir);
    // Sizes run from 1000 to 5999 bytes: i = 7000 gives 1000 + 2000 = 3000.
    sized(dir / "source.mp3", 1000 + i % 5000);
    sized(dir / ".accessed", 0);
    files += 2;
  }
  // Makes `count` folders of `per` files under root/kind and adds them to `files`; folder 255 is
  // named 00000000000000ff.
  auto folders = [&](const char* kind, int count, int per) {
    for (int i = 0; i < count; ++i) {
      const fs::path dir = root / kind / fmt::format("{:016x}", i);
      fs::create_directories(dir);
      for (int f = 0; f < per; ++f) sized(dir / fmt::format("part-{}.bin", f), 512 + f * 100);
      files += per;
    }
  };
  folders("bakes", 5000, 4);
  folders("videos", 2000, 10);
  for (const char* ns : {"perception", "analysis"}) {
    fs::create_directories(root / "kv" / ns);
    for (int i = 0; i < 10000; ++i) sized(root / "kv" / ns / (core::hex_encode(std::to_string(i)) + ".json"), 300);
    files += 10000;
  }
  // 40,000 + 20,000 + 20,000 + 20,000 = 100,000, the count the walks are checked against.
  return files;
}

bool run_du(const fs::path& root) {
  // A du that cannot start or exits nonzero returns false, which marks the whole comparison
  // failed.
  auto child = core::spawn({.program = "du", .args = {"-sb", root.string()}, .stdout_mode = core::Stdio::Null});
  if (!child) return false;
  auto status = child->wait();
  return status && status->success();
}

}  // namespace

int main() {
  auto tmp = core::make_temp_subdir("marlow-bench-");
  if (!tmp) {
    std::fprintf(stderr, "%s\n", tmp.error().c_str());
    return 1;
  }
  const fs::path data = *tmp;
  const fs::path root = *cache::cache_root(data);
  const std::uint64_t files = build_tree(root);

  const auto measured = cache::dir_stats(root);
  std::printf("cache walk over %llu files (%llu bytes):\n", static_cast<unsigned long long>(files),
              static_cast<unsigned long long>(measured.bytes));
  const int runs = bench::runs_from_env();
  const bench::Side du{"du -sb", [&] { return run_du(root); }};
  // `&=` does not short-circuit, so every comparison runs and prints its line even after an
  // earlier one has failed.
  bool ok = measured.files == files;
  ok &= bench::compare("dir_stats", {"dir_stats", [&] { return cache::dir_stats(root).files == files; }}, du, runs).ok;
  ok &= bench::compare("cache_status", {"cache_status", [&] { return cache::cache_status(data).ok(); }}, du, runs).ok;
  // Nothing may be evicted: a removed entry would leave later runs, and du, a smaller tree to
  // walk.
  ok &= bench::compare("enforce",
                       {"enforce", [&] { return cache_tree::enforce(root, std::nullopt).evicted_entries == 0; }}, du,
                       runs)
            .ok;
  // Removes the data folder, not just the cache root derived from it.
  cache::remove_tree(data);
  return ok ? 0 : 1;
}
