#include "bench_runner.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace marlow::bench {
namespace {

double timed_ms(const std::function<bool()>& run, bool& ok) {
  const auto t0 = std::chrono::steady_clock::now();
  ok = run() && ok;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int runs_from_env() {
  const char* text = std::getenv("BENCH_RUNS");
  if (!text || !*text) return DEFAULT_RUNS;
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  return (*end == 0 && n >= 1 && n <= 1000) ? static_cast<int>(n) : DEFAULT_RUNS;
}

PairTimes compare(std::string_view label, const Side& ours, const Side& peer, int runs) {
  bool ok = true;
  timed_ms(ours.run, ok);  // warm the page and dentry caches for both alike
  timed_ms(peer.run, ok);
  std::vector<double> a, b;
  for (int i = 0; i < runs; ++i) {
    a.push_back(timed_ms(ours.run, ok));
    b.push_back(timed_ms(peer.run, ok));
  }
  PairTimes t;
  t.ours_min_ms = *std::min_element(a.begin(), a.end());
  t.peer_min_ms = *std::min_element(b.begin(), b.end());
  t.ours_median_ms = median(a);
  t.peer_median_ms = median(b);
  t.ratio = t.ours_median_ms / t.peer_median_ms;
  t.ok = ok;
  fmt::print("{}: {} min {:.1f} ms median {:.1f} ms | {} min {:.1f} ms median {:.1f} ms | median ratio {:.2f} "
             "({} runs each){}\n",
             label, ours.name, t.ours_min_ms, t.ours_median_ms, peer.name, t.peer_min_ms, t.peer_median_ms, t.ratio,
             runs, ok ? "" : "  FAILED");
  std::fflush(stdout);
  return t;
}

}  // namespace marlow::bench
