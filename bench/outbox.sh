#!/usr/bin/env bash
# The outbox of a facts record that needs the media facts ladder's last step (every eighth onset)
# and the measured part's smallest list limit (6): both parts built from the stored record down
# their ladders, written as text and hashed, beside `jq -cS .` plus `sha256sum` rewriting and
# hashing the same two bodies, through the bench runner (alternating runs, BENCH_RUNS of each, 7
# by default). The runner prints time and peak memory side by side.
set -euo pipefail
source "$(dirname "$0")/bench_setup.bash"
: "${BUILD:?run as BUILD=<bench build dir> bash bench/outbox.sh}"
build="$(cd "$BUILD" && pwd)"
prog="$build/bench-tools/outbox-run"
pair="$build/bench/bench-pair"
bench_need "$prog" "$pair"
bench_have jq

bench_work
mkdir -p "$work/bodies"
"$prog" write "$work/data"
"$prog" read "$work/data" "$work/bodies"
echo "bodies: $(wc -c < "$work/bodies/media_facts.json") and $(wc -c < "$work/bodies/measured.json") bytes"
# shellcheck disable=SC2016 # the single-quoted script expands its own arguments
"$pair" "outbox (ladder step 6, limit 6) vs jq -cS . | sha256sum of its two bodies" -- "$prog" read "$work/data" -- \
  sh -c 'for f in "$1"/media_facts.json "$1"/measured.json; do jq -cS . "$f" | sha256sum; done > /dev/null' sh "$work/bodies"
# The same outbox beside jq rewriting and hashing the whole record it reads.
# shellcheck disable=SC2016 # the single-quoted script expands its own arguments
"$pair" "outbox (ladder step 6, limit 6) vs jq -cS . | sha256sum of the record" -- "$prog" read "$work/data" -- \
  sh -c 'find "$1" -name "*.json" -path "*/facts/*" -print0 | xargs -0 -I{} sh -c "jq -cS . {} | sha256sum" > /dev/null' sh "$work/data"
