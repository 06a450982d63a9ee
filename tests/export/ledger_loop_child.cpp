// Test helper: records exports into a ledger folder in an endless loop until killed. After its
// first record it prints "ready". Each record's kind is "loop-<n>" with n counting from 0.
#include <cstdio>
#include <string>

#include "export/exports.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ledger_loop_child <ledger folder> <exported file>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  for (std::uint64_t n = 0;; ++n) {
    marlow::exports::record_at(folder, "loop-" + std::to_string(n), argv[2], "avfoundation", 1.5, n % 2 == 0);
    if (n == 0) {
      std::fputs("ready\n", stdout);
      std::fflush(stdout);
    }
  }
}
