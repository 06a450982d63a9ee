// Test helper: rewrites one document with cache::atomic_write in an endless loop until killed.
// After its first write it prints "ready". Every version is self-checking: "fill" holds "n" copies of the letter chosen
// by "seq".
#include <cstdio>
#include <string>

#include "cache/cache.hpp"
#include "core/json.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_loop_child <target>\n");
    return 2;
  }
  const std::filesystem::path target = argv[1];
  for (std::uint64_t seq = 0;; ++seq) {
    const std::size_t n = (seq * 7919) % 300000 + 1;
    marlow::core::Json doc = marlow::core::Json::object();
    doc["seq"] = seq;
    doc["n"] = n;
    doc["fill"] = std::string(n, static_cast<char>('a' + seq % 26));
    auto written = marlow::cache::atomic_write(target, marlow::core::dump_compact(doc), {.sync_folder = seq % 2 == 0});
    if (!written) {
      std::fprintf(stderr, "%s\n", written.error().c_str());
      return 1;
    }
    if (seq == 0) {
      // Tells the parent that this writer is under way, so kills land in its writes.
      std::fputs("ready\n", stdout);
      std::fflush(stdout);
    }
  }
}
