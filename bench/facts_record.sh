#!/usr/bin/env bash
# The media facts record of a 3-hour clip (about 5 MB: 30,000 transcript words, 3,000 shots, a
# prosody curve, measured tracks): reading it back (a bounded regular file, schema checked),
# judging it current and writing it again (compact, keys in order at every depth, whole) beside
# `jq -cS .` reading, sorting and compacting the same file, through the bench runner
# (alternating runs, BENCH_RUNS of each, 7 by default).
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/facts_record.sh}"
build="$(cd "$BUILD" && pwd)"
prog="$build/bench-tools/facts-record-run"
pair="$build/bench/bench-pair"
{ [ -x "$prog" ] && [ -x "$pair" ]; } || { echo "facts_record.sh: build the bench preset first (facts-record-run, bench-pair)" >&2; exit 1; }
command -v jq >/dev/null || { echo "facts_record.sh: jq is missing (scripts/install-deps)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$prog" make "$work/record.json"
echo "record: $(stat -c %s "$work/record.json") bytes"
"$prog" "$work/record.json" "$work/again.json"
cmp -s "$work/record.json" "$work/again.json" || { echo "facts_record.sh: the record did not come back byte for byte" >&2; exit 1; }
jq -cS . "$work/record.json" > "$work/jq.json"
# shellcheck disable=SC2016 # the single-quoted script expands its own arguments
"$pair" "facts record read+is_current+write vs jq -cS ." -- "$prog" "$work/record.json" "$work/out.json" -- \
  sh -c 'jq -cS . "$1" > "$2"' sh "$work/record.json" "$work/jq.json"
