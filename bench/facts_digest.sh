#!/usr/bin/env bash
# The clip facts digest of 500 clips with hour-long transcripts (9,000 words, energy frames every
# 46 ms, 60 shots each): the overview, and the full facts of 50 of them, each beside `jq -c .`
# reading the same 500 record files, through the bench runner (alternating runs, BENCH_RUNS of
# each, 7 by default). The runner prints time and peak memory side by side.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/facts_digest.sh}"
build="$(cd "$BUILD" && pwd)"
prog="$build/bench-tools/facts-digest-run"
pair="$build/bench/bench-pair"
[ -x "$prog" ] && [ -x "$pair" ] || { echo "facts_digest.sh: build the bench preset first (facts-digest-run, bench-pair)" >&2; exit 1; }
command -v jq >/dev/null || { echo "facts_digest.sh: jq is missing (scripts/install-deps)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$prog" write "$work/data" 500
echo "records: 500, $(du -sh "$work/data" | cut -f1) on disk"
"$pair" "digest overview of 500 vs jq -c . of the 500 records" -- "$prog" read "$work/data" 500 -- \
  sh -c 'find "$1" -name "*.json" -print0 | xargs -0 jq -c . > /dev/null' sh "$work/data"
"$pair" "digest full facts of 50 of 500 vs jq -c . of the 500 records" -- "$prog" read "$work/data" 500 50 -- \
  sh -c 'find "$1" -name "*.json" -print0 | xargs -0 jq -c . > /dev/null' sh "$work/data"
