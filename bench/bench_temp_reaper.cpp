// The launch sweep of leftovers beside the system's tools on one folder of 50,000 entries
// (40,000 scratch files and 10,000 scratch folders of two files each): the sweep against
// `find -mindepth 1 -delete`, and the size walk against `du -sb`. The sweep's side and find's
// each time only their removal (the folder is laid out again before every run, untimed).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "account/temp_reaper.hpp"
#include "bench_runner.hpp"
#include "core/child.hpp"
#include "core/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace marlow;
using Clock = std::chrono::steady_clock;

namespace {

void sized(const fs::path& p, off_t size) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, size) != 0) {
    std::perror(p.c_str());
    std::exit(1);
  }
  ::close(fd);
}

void lay_out(const fs::path& dir) {
  fs::create_directories(dir);
  for (int i = 0; i < 40'000; ++i) sized(dir / fmt::format("marlow-read-{}", i), 100 + i % 900);
  for (int i = 0; i < 10'000; ++i) {
    const fs::path d = dir / fmt::format("marlow-warm-{}", i);
    fs::create_directory(d);
    sized(d / "a.wav", 4096);
    sized(d / "b.json", 200);
  }
}

bool run_tool(std::vector<std::string> argv) {
  const std::string program = argv.front();
  argv.erase(argv.begin());
  auto child = core::spawn({.program = program, .args = argv, .stdout_mode = core::Stdio::Null});
  if (!child) return false;
  auto status = child->wait();
  return status && status->success();
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main() {
  auto tmp = core::make_temp_subdir("bench-reaper-");
  if (!tmp) {
    std::fprintf(stderr, "%s\n", tmp.error().c_str());
    return 1;
  }
  const fs::path dir = *tmp / "tmp";
  const int runs = bench::runs_from_env();

  lay_out(dir);
  bench::compare("size walk of 50,000 entries (dir_bytes vs du -sb)",
                 {"dir_bytes", [&] { return temp_reaper::dir_bytes(dir) > 0; }},
                 {"du -sb",
                  [&] {
                    return run_tool({"du", "-sb", dir.string()});
                  }},
                 runs);

  bench::compare_measured({"removal of 50,000 entries (sweep vs find -delete)"},
                          {"sweep",
                           [&]() -> std::optional<std::vector<double>> {
                             if (!fs::exists(dir / "marlow-read-0")) lay_out(dir);
                             const auto t0 = Clock::now();
                             // Every entry qualifies: "now" lies a day and an hour ahead.
                             const auto r = temp_reaper::sweep_dir(
                                 dir, temp_reaper::MAX_AGE, std::chrono::system_clock::now() + std::chrono::hours(25));
                             const double ms = ms_since(t0);
                             if (r.removed != 50'000 || r.failed != 0) return std::nullopt;
                             return std::vector<double>{ms};
                           }},
                          {"find -delete",
                           [&]() -> std::optional<std::vector<double>> {
                             if (!fs::exists(dir / "marlow-read-0")) lay_out(dir);
                             const auto t0 = Clock::now();
                             if (!run_tool({"find", dir.string(), "-mindepth", "1", "-delete"})) return std::nullopt;
                             return std::vector<double>{ms_since(t0)};
                           }},
                          runs);
  std::error_code ec;
  fs::remove_all(*tmp, ec);
  return 0;
}
