/*
 * Times two sides in turn and prints, for each label, both minimums and medians and the ratio of
 * the medians. `compare` wraps each plain side in a stopwatch that yields one value, then hands
 * both to `compare_measured`, which also takes sides that report several values per run. That runs
 * one uncounted warm-up pair and then the counted pairs, ours first in each. A failure does not
 * stop the runs but marks every label's result.
 */
#include "bench_runner.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace marlow::bench {
namespace {

// Takes a copy, so sorting leaves the caller's samples in run order. `v` must not be empty; {4, 1,
// 3, 2} gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One side's samples of each label; a failed run adds none and marks the side failed.
struct Samples {
  std::vector<std::vector<double>> by_label;
  bool ok = true;

  explicit Samples(std::size_t labels) : by_label(labels) {}
  void take(const MeasuredSide& side) {
    auto got = side.run();
    // A wrong number of values counts as a failed run, which keeps the indexing below in range and
    // all labels at equal sample counts.
    if (!got || got->size() != by_label.size()) {
      ok = false;
      return;
    }
    for (std::size_t i = 0; i < by_label.size(); ++i) by_label[i].push_back((*got)[i]);
  }
};

}  // namespace

int runs_from_env() {
  const char* text = std::getenv("BENCH_RUNS");
  if (!text || !*text) return DEFAULT_RUNS;
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  // "20" gives 20, while "20x", "0" and "1001" fall back to the default.
  return (*end == 0 && n >= 1 && n <= 1000) ? static_cast<int>(n) : DEFAULT_RUNS;
}

std::vector<PairTimes> compare_measured(const std::vector<std::string>& labels, const MeasuredSide& ours,
                                        const MeasuredSide& peer, int runs) {
  // These times are dropped, but a failure here still fails the result.
  Samples warm(labels.size());  // warms the page and dentry caches for both alike
  warm.take(ours);
  warm.take(peer);
  Samples a(labels.size()), b(labels.size());
  // Alternating the sides lets a slow change in the machine's load fall on both.
  for (int i = 0; i < runs; ++i) {
    a.take(ours);
    b.take(peer);
  }
  std::vector<PairTimes> out;
  for (std::size_t l = 0; l < labels.size(); ++l) {
    PairTimes t;
    const auto& x = a.by_label[l];
    const auto& y = b.by_label[l];
    t.ok = warm.ok && a.ok && b.ok && !x.empty() && !y.empty();
    if (!x.empty()) {
      t.ours_min_ms = *std::min_element(x.begin(), x.end());
      t.ours_median_ms = median(x);
    }
    if (!y.empty()) {
      t.peer_min_ms = *std::min_element(y.begin(), y.end());
      t.peer_median_ms = median(y);
    }
    // Ours 30 ms against 60 ms gives 0.50; without a positive peer median the ratio is 0, avoiding
    // a division by zero.
    t.ratio = t.peer_median_ms > 0 ? t.ours_median_ms / t.peer_median_ms : 0;
    fmt::print(
        "{}: {} min {:.1f} ms median {:.1f} ms | {} min {:.1f} ms median {:.1f} ms | median ratio {:.2f} "
        "({} runs each){}\n",
        labels[l], ours.name, t.ours_min_ms, t.ours_median_ms, peer.name, t.peer_min_ms, t.peer_median_ms, t.ratio,
        runs, t.ok ? "" : "  FAILED");
    out.push_back(t);
  }
  std::fflush(stdout);
  return out;
}

PairTimes compare(std::string_view label, const Side& ours, const Side& peer, int runs) {
  auto timed = [](const Side& side) {
    // `side` is held by reference, which works because ours and peer outlive the call below.
    return MeasuredSide{side.name, [&side]() -> std::optional<std::vector<double>> {
                          const auto t0 = std::chrono::steady_clock::now();
                          const bool ok = side.run();
                          const double ms =
                              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
                          if (!ok) return std::nullopt;
                          return std::vector<double>{ms};
                        }};
  };
  return compare_measured({std::string(label)}, timed(ours), timed(peer), runs).front();
}

}  // namespace marlow::bench
