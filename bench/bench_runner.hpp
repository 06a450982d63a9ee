// The one way every benchmark times a contest: this program's command and a peer's run in
// turn (ours, peer, ours, peer, ...), N times each after one untimed warm-up of each, so that a
// busy machine's slow spells fall on both alike. One line per pair: min and median of each side
// and the ratio of the medians (below 1: ours is faster).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace marlow::bench {

inline constexpr int DEFAULT_RUNS = 7;

// BENCH_RUNS from the environment when it is a whole number from 1 to 1000, else DEFAULT_RUNS.
int runs_from_env();

struct Side {
  std::string name;
  std::function<bool()> run;  // false: this run failed (the pair is reported as failed)
};

struct PairTimes {
  double ours_min_ms = 0, ours_median_ms = 0, peer_min_ms = 0, peer_median_ms = 0;
  double ratio = 0;  // ours' median over the peer's
  bool ok = false;
};

// Times the pair and prints its line on standard output.
PairTimes compare(std::string_view label, const Side& ours, const Side& peer, int runs);

}  // namespace marlow::bench
