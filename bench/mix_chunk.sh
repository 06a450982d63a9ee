#!/usr/bin/env bash
# The Studio page's in-page mix handed to the program: eight minutes of 48 kHz stereo 16-bit WAV
# (the longest mix the page renders itself; 92 MB) cut into the page's 6 MiB pieces, each as
# base64 text, written through the chunk writer (each piece decoded strictly and written or
# appended to the private mix file), beside `base64 -d` of the same text into a file. Wall time
# and peak memory through the bench runner (alternating runs, BENCH_RUNS of each, 7 by default).
# The bridge's own cost (the page's btoa, the message to the native side) is not in either.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/mix_chunk.sh}"
build="$(cd "$BUILD" && pwd)"
prog="$build/bench-tools/mix-chunk-run"
pair="$build/bench/bench-pair"
{ [ -x "$prog" ] && [ -x "$pair" ]; } || { echo "mix_chunk.sh: build the bench preset first (mix-chunk-run, bench-pair)" >&2; exit 1; }
ffmpeg="$(command -v ffmpeg)" || { echo "mix_chunk.sh: run scripts/install-deps (ffmpeg)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/pieces" "$work/out"
"$ffmpeg" -hide_banner -loglevel error -f lavfi -i "anoisesrc=c=pink:a=0.25:seed=3:r=48000:d=480" -ac 2 -c:a pcm_s16le "$work/mix.wav"
split -b 6291456 -d -a 3 "$work/mix.wav" "$work/pieces/raw."
for f in "$work"/pieces/raw.*; do base64 -w0 "$f" > "$work/pieces/${f##*/raw.}.b64"; rm "$f"; done
cat "$work"/pieces/*.b64 > "$work/all.b64"
echo "mix: $(wc -c < "$work/mix.wav") bytes in $(find "$work/pieces" -maxdepth 1 -name "*.b64" | wc -l) pieces, $(wc -c < "$work/all.b64") bytes of base64"

# Both must give back the WAV exactly.
"$prog" "$work/out" bench "$work"/pieces/*.b64
base64 -d "$work/all.b64" > "$work/peer.wav"
{ cmp "$work/mix.wav" "$work/out/studio-mix-bench.wav" && cmp "$work/mix.wav" "$work/peer.wav"; } || { echo "mix_chunk.sh: a copy differs" >&2; exit 1; }

# shellcheck disable=SC2016 # the single-quoted script expands its own arguments
"$pair" "the mix in 6 MiB base64 pieces through the chunk writer vs base64 -d into a file" \
  -- sh -c 'exec "$0" "$1" bench "$1"/../pieces/*.b64' "$prog" "$work/out" \
  -- sh -c 'base64 -d "$0" > "$1"' "$work/all.b64" "$work/peer.wav"
