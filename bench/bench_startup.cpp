// Start-up side by side: marlow-desktop against a bare WebKitGTK window loading the same first
// page from the same kind of embedded scheme, in turn, on the display and session bus this runs
// in (bench/startup.sh makes both). Each run is timed from just before the spawn to the moment
// each start-up record reaches the program's standard error: the main window shown, and its
// first page painted. The program is then asked to quit (SIGTERM) and waited for, so the next
// launch never finds it still running.
//   bench_startup --ours PROGRAM --peer PROGRAM [--runs N]
// With BENCH_STARTUP_STEPS=1, each run's own start-up records ("[start-up] ...") go to standard
// error as they come: where the time of each launch went.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bench_runner.hpp"
#include "core/child.hpp"

using namespace marlow;
using Clock = std::chrono::steady_clock;

namespace {

const std::vector<std::string> MARKERS = {"window main shown", "first page painted in main"};
const std::vector<std::string> LABELS = {"start-up to the main window shown", "start-up to the first page painted"};
constexpr auto START_DEADLINE = std::chrono::seconds(60);
constexpr auto QUIT_DEADLINE = std::chrono::seconds(15);

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Reads what the child writes until `done` says so or the deadline passes; false at the end of
// the stream or the deadline.
template <typename Done>
bool read_until(int fd, std::string& pending, Clock::time_point deadline, Done done) {
  char buf[4096];
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

bench::MeasuredSide side_of(const std::string& program) {
  const std::string name = program.substr(program.rfind('/') + 1);
  const char* steps = std::getenv("BENCH_STARTUP_STEPS");
  const bool show_steps = steps && std::strcmp(steps, "1") == 0;
  return bench::MeasuredSide{
      name, [program, name, show_steps]() -> std::optional<std::vector<double>> {
        core::Command cmd{.program = program};
        cmd.stdout_mode = core::Stdio::Null;
        cmd.stderr_mode = core::Stdio::Pipe;
        const auto t0 = Clock::now();
        auto child = core::spawn(cmd);
        if (!child) {
          std::fprintf(stderr, "bench_startup: %s: %s\n", name.c_str(), child.error().c_str());
          return std::nullopt;
        }
        std::vector<std::optional<double>> at(MARKERS.size());
        std::string text;
        std::size_t scanned = 0;
        auto all_seen = [&] {
          // Lines are looked at whole, once each.
          for (auto nl = text.find('\n', scanned); nl != std::string::npos; nl = text.find('\n', scanned)) {
            const std::string_view line(text.data() + scanned, nl - scanned);
            if (show_steps && line.find("[start-up]") != std::string_view::npos)
              std::fprintf(stderr, "%s %.0f ms: %.*s\n", name.c_str(), ms_since(t0), static_cast<int>(line.size()),
                           line.data());
            for (std::size_t i = 0; i < MARKERS.size(); ++i)
              if (!at[i] && line.find(MARKERS[i]) != std::string_view::npos) at[i] = ms_since(t0);
            scanned = nl + 1;
          }
          for (const auto& a : at)
            if (!a) return false;
          return true;
        };
        const bool started = read_until(child->stderr_fd(), text, t0 + START_DEADLINE, all_seen);
        child->kill(SIGTERM);
        // Drains what it writes while it quits (a full pipe would hold it up), then reaps it.
        std::string rest;
        read_until(child->stderr_fd(), rest, Clock::now() + QUIT_DEADLINE, [&] {
          if (rest.size() > (1u << 20)) rest.clear();
          return child->try_wait().has_value();
        });
        if (!child->reaped()) {
          child->kill(SIGKILL);
          (void)child->wait();
        }
        if (!started) {
          std::fprintf(stderr, "bench_startup: %s did not reach every start-up record; its last words:\n%s\n",
                       name.c_str(), text.substr(text.size() > 2000 ? text.size() - 2000 : 0).c_str());
          return std::nullopt;
        }
        std::vector<double> out;
        for (const auto& a : at) out.push_back(*a);
        return out;
      }};
}

int usage() {
  std::fprintf(stderr, "usage: bench_startup --ours PROGRAM --peer PROGRAM [--runs N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ours, peer;
  int runs = bench::runs_from_env();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--ours") == 0) ours = argv[i + 1];
    else if (std::strcmp(argv[i], "--peer") == 0) peer = argv[i + 1];
    else if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    else return usage();
  }
  if (ours.empty() || peer.empty() || runs < 1 || runs > 1000 || argc % 2 == 0) return usage();
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "bench_startup: no DISPLAY (run bench/startup.sh)\n");
    return 2;
  }
  const auto lines = bench::compare_measured(LABELS, side_of(ours), side_of(peer), runs);
  for (const auto& t : lines)
    if (!t.ok) return 1;
  return 0;
}
