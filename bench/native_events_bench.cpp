// The child runner against `cat` to /dev/null: a child that writes 1 GiB of diagnostics to
// standard error while printing a million progress lines and one answer line. Ours reads both
// pipes, parses every progress line, keeps the stderr tail and the answer line; the peer only
// moves the same bytes into /dev/null. Paired through the bench runner.
#include <cstdio>
#include <string>
#include <sys/resource.h>

#include <fmt/format.h>

#include "bench_runner.hpp"
#include "core/child.hpp"
#include "runtime/native_events.hpp"

using namespace marlow;

namespace {

constexpr long long STDERR_BYTES = 1LL << 30;
constexpr long PROGRESS_LINES = 1'000'000;
constexpr const char* ANSWER_MARKER = "__BENCH_ANSWER__";

std::string producer() {
  return fmt::format(
      "yes 'frame= 1234 fps=250 q=28.0 size=   10240kB time=00:01:02.50 bitrate=1342.2kbits/s speed=10x' "
      "| head -c {} >&2 & "
      "yes '__MARLOW_PROGRESS__ {{\"phase\":\"progress\",\"pct\":50,\"note\":\"encoding\"}}' | head -n {}; wait; "
      "echo '{} {{\"ok\":true}}'",
      STDERR_BYTES, PROGRESS_LINES, ANSWER_MARKER);
}

}  // namespace

int main() {
  std::size_t kept = 0, out_kept = 0;
  long values = 0;
  bool heard_all = true;
  auto ours = [&] {
    values = 0;
    native_events::RunLimits limits;
    limits.answer_marker = ANSWER_MARKER;
    auto run = native_events::run_with_observed(
        core::Command{.program = "/bin/sh", .args = {"-c", producer()}}, "bench", [&](const core::Json&) { ++values; },
        {}, limits);
    if (!run) {
      std::fprintf(stderr, "native_events: run failed: %s\n", run.error().c_str());
      return false;
    }
    kept = run->err.size();
    out_kept = run->out.size();
    // Progress values heard: the start and end values plus one per progress line.
    heard_all = heard_all && values == PROGRESS_LINES + 2;
    return run->status.success();
  };
  auto peer = [] {
    auto run = core::run_capture(
        core::Command{.program = "/bin/sh", .args = {"-c", "( " + producer() + " ) 2>&1 | cat > /dev/null"}});
    return run && run->status.success();
  };
  auto t = bench::compare("native_events 1 GiB stderr + 1M progress lines", {"ours", ours}, {"cat > /dev/null", peer},
                          bench::runs_from_env());
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const bool ok = t.ok && heard_all && kept <= native_events::STDERR_CAP;
  fmt::print(
      "native_events: stderr kept {} bytes (cap {}), stdout kept {} bytes, values heard {}, "
      "peak resident set of the bench {:.1f} MiB{}\n",
      kept, native_events::STDERR_CAP, out_kept, values, static_cast<double>(usage.ru_maxrss) / 1024,
      ok ? "" : "  FAILED");
  return ok ? 0 : 1;
}
