#!/usr/bin/env bash
# The clip facts digest of 500 clips with hour-long transcripts (9,000 words, energy frames every
# 46 ms, 60 shots each): the overview, and the full facts of 50 of them, each beside `jq -c .`
# reading the same 500 record files, through the bench runner (alternating runs, BENCH_RUNS of
# each, 7 by default). The runner prints time and peak memory side by side.
set -euo pipefail
source "$(dirname "$0")/bench_setup.bash"
: "${BUILD:?run as BUILD=<bench build dir> bash bench/facts_digest.sh}"
build="$(cd "$BUILD" && pwd)"
prog="$build/bench-tools/facts-digest-run"
pair="$build/bench/bench-pair"
bench_need "$prog" "$pair"
bench_have jq

bench_work
"$prog" write "$work/data" 500
echo "records: 500, $(du -sh "$work/data" | cut -f1) on disk"
# shellcheck disable=SC2016 # the single-quoted script expands its own arguments
"$pair" "digest overview of 500 vs jq -c . of the 500 records" -- "$prog" read "$work/data" 500 -- \
  sh -c 'find "$1" -name "*.json" -print0 | xargs -0 jq -c . > /dev/null' sh "$work/data"
# shellcheck disable=SC2016 # the single-quoted script expands its own arguments
"$pair" "digest full facts of 50 of 500 vs jq -c . of the 500 records" -- "$prog" read "$work/data" 500 50 -- \
  sh -c 'find "$1" -name "*.json" -print0 | xargs -0 jq -c . > /dev/null' sh "$work/data"
