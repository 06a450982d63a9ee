#!/usr/bin/env bash
# The whole test suite's wall time on this machine: every test of the checked build tree
# (TEST_BUILD, build/test by default) run as `make test` runs them, with the machine's cores and
# load beside it, the sum of the tests' own times, and the slowest tests. CI allows 90 minutes
# for a fresh clone's install, build and run. Skipped when the tree is not built.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tree="${TEST_BUILD:-$root/build/test}"
if [ ! -f "$tree/CTestTestfile.cmake" ]; then
  echo "test_suite.sh: no checked build at $tree (cmake --preset test && cmake --build build/test); skipped"
  exit 0
fi
load="$(cut -d' ' -f1-3 /proc/loadavg)"
start=$(date +%s.%N)
status=0
"$root/scripts/run-tests" "$tree" --durations=10 >"$tree/Testing/suite-bench.log" 2>&1 || status=$?
end=$(date +%s.%N)
count=$(wc -l <"$tree/Testing/durations.txt")
sum=$(awk -F'\t' '{ s += $1 } END { printf "%.0f", s }' "$tree/Testing/durations.txt")
wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", b - a }')
echo "test suite: ${count} tests, wall ${wall} s, test time ${sum} s, on $(nproc) cores (load ${load} at the start); ctest status ${status}"
tail -n 11 "$tree/Testing/suite-bench.log"
