// The bench runner for scripts: runs two commands in turn and prints their line.
//   bench_pair LABEL [--runs N] -- OURS [ARGS...] -- PEER [ARGS...]
// Without --runs, BENCH_RUNS or 7. Both commands' output goes to /dev/null; a command that
// fails marks the line FAILED and the exit status 1.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_runner.hpp"
#include "core/child.hpp"

using namespace marlow;

namespace {

bench::Side side_of(const std::vector<std::string>& argv) {
  core::Command cmd{.program = argv[0], .args = std::vector<std::string>(argv.begin() + 1, argv.end())};
  cmd.stdin_mode = core::Stdio::Null;
  cmd.stdout_mode = core::Stdio::Null;
  cmd.stderr_mode = core::Stdio::Null;
  const std::string name = argv[0].substr(argv[0].rfind('/') + 1);
  return bench::Side{name, [cmd] {
                       auto child = core::spawn(cmd);
                       if (!child) return false;
                       auto status = child->wait();
                       return status && status->success();
                     }};
}

int usage() {
  std::fprintf(stderr, "usage: bench_pair LABEL [--runs N] -- OURS [ARGS...] -- PEER [ARGS...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string label = argv[1];
  int runs = bench::runs_from_env();
  int i = 2;
  if (i + 1 < argc && std::strcmp(argv[i], "--runs") == 0) {
    runs = std::atoi(argv[i + 1]);
    if (runs < 1 || runs > 1000) return usage();
    i += 2;
  }
  std::vector<std::string> sides[2];
  int current = -1;
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0 && current < 1) {
      ++current;
      continue;
    }
    if (current < 0) return usage();
    sides[current].push_back(argv[i]);
  }
  if (sides[0].empty() || sides[1].empty()) return usage();
  return bench::compare(label, side_of(sides[0]), side_of(sides[1]), runs).ok ? 0 : 1;
}
