// What child_runs.sh times: one job child run (run_child_as) of `cat FILE`, its output drained,
// progress lines published to nowhere; or, with --peer, `cat FILE > /dev/null` as a plain child.
// Prints the peak memory of this process (ours) or of the child (peer) on standard error.
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "core/child.hpp"
#include "jobs/child_run.hpp"
#include "jobs/job_table.hpp"

using namespace marlow;

int main(int argc, char** argv) {
  if (argc != 3 || (std::string(argv[1]) != "--ours" && std::string(argv[1]) != "--peer")) {
    std::fprintf(stderr, "usage: child-run-tool --ours|--peer FILE\n");
    return 2;
  }
  const std::string file = argv[2];
  if (std::string(argv[1]) == "--peer") {
    core::Command cmd{.program = "cat", .args = {file}};
    cmd.stdout_mode = core::Stdio::Null;
    auto child = core::spawn(cmd);
    if (!child || !child->wait()) return 1;
    rusage ru{};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    std::fprintf(stderr, "peak_kib %ld\n", ru.ru_maxrss);
    return 0;
  }
  auto job = editor_multicam::begin_job("bench", "cut");
  if (!job) return 1;
  editor_multicam::Runtime rt;
  std::size_t published = 0;
  rt.emit = [&](const core::Json&) { ++published; };
  auto out = editor_multicam::run_child_as(
      rt, editor_multicam::ChildSpec{"cat", {file}, "/tmp", job->first, "bench", "multicam"}, job->second,
      std::chrono::steady_clock::now() + std::chrono::minutes(10));
  editor_multicam::finish(job->first, "done", core::Json::object());
  if (!std::holds_alternative<editor_multicam::Ran>(out)) return 1;
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::fprintf(stderr, "peak_kib %ld published %zu kept %zu\n", ru.ru_maxrss, published,
               std::get<editor_multicam::Ran>(out).stdout_text.size());
  return 0;
}
