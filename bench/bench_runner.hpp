// The one way every benchmark times a contest: this program's command and a peer's run in
// turn (ours, peer, ours, peer, ...), N times each after one untimed warm-up of each, so that a
// busy machine's slow spells fall on both alike. One line per pair: min and median of each side
// and the ratio of the medians (below 1: ours is faster).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A side whose run gives its own measures, one in milliseconds per label (the moments a start-up
// reaches, say), rather than being timed whole; nothing when the run failed.
struct MeasuredSide {
  std::string name;
  std::function<std::optional<std::vector<double>>()> run;
};

// Runs the pair as compare does and prints one line per label.
std::vector<PairTimes> compare_measured(const std::vector<std::string>& labels, const MeasuredSide& ours,
                                        const MeasuredSide& peer, int runs);

}  // namespace marlow::bench
