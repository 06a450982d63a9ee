#!/usr/bin/env bash
# The render numbers module's rmsDbfs beside ffmpeg's astats on the same audio: BENCH_SECONDS of
# 48 kHz stereo pink noise (two hours by default) written once as raw 32-bit floats into a private
# temporary folder, then read by each side in turn: node reading the file in one-second blocks and
# handing each to rmsDbfs (the blocks' energies summed into one level), and ffmpeg's astats over the
# same file. Alternating runs, BENCH_RUNS of each (3 by default); the two overall levels must agree
# within 0.1 dB; min, median and the ratio of the medians are printed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
node="$(command -v node)" || { echo "render_numbers_page.sh: run scripts/install-deps (node)" >&2; exit 1; }
ffmpeg="$(command -v ffmpeg)" || { echo "render_numbers_page.sh: run scripts/install-deps (ffmpeg)" >&2; exit 1; }
runs="${BENCH_RUNS:-3}"
case "$runs" in '' | *[!0-9]* | 0) runs=3 ;; esac
secs="${BENCH_SECONDS:-7200}"
case "$secs" in '' | *[!0-9]* | 0) secs=7200 ;; esac

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-loud-bench.XXXXXX")"
trap 'rm -rf -- "$work"' EXIT
raw="$work/noise.f32"
"$ffmpeg" -nostdin -hide_banner -loglevel error -f lavfi -i "anoisesrc=color=pink:amplitude=0.25:sample_rate=48000:seed=7:duration=$secs" \
  -af "pan=stereo|c0=c0|c1=0.5*c0" -f f32le -acodec pcm_f32le -- "$raw"

ours() {
  "$node" - "$root/shared/render-numbers.js" "$raw" <<'JS'
const N = require(process.argv[2]);
const fs = require('node:fs');
const fd = fs.openSync(process.argv[3], 'r');
const frames = 48000;
const buf = Buffer.alloc(frames * 2 * 4);
const left = new Float32Array(frames);
const right = new Float32Array(frames);
let energy = 0;
let total = 0;
for (;;) {
  const got = fs.readSync(fd, buf, 0, buf.length, null);
  if (got <= 0) break;
  const n = Math.floor(got / 8);
  const f = new Float32Array(buf.buffer, buf.byteOffset, n * 2);
  for (let i = 0; i < n; i++) {
    left[i] = f[2 * i];
    right[i] = f[2 * i + 1];
  }
  const db = N.rmsDbfs([left, right], 0, n);
  energy += Math.pow(10, db / 10) * n;
  total += n;
}
console.log((10 * Math.log10(energy / total)).toFixed(3));
JS
}

# astats' overall RMS level is over both channels' samples together, as rmsDbfs is.
peer() {
  "$ffmpeg" -nostdin -hide_banner -f f32le -ar 48000 -ac 2 -i "$raw" -af astats=measure_perchannel=none:measure_overall=RMS_level \
    -f null - 2>&1 | sed -n 's/.*RMS level dB: \(-\{0,1\}[0-9.]*\).*/\1/p' | tail -n 1
}

now() { date +%s%N; }
a=()
b=()
for ((r = 0; r < runs; r++)); do
  t=$(now); mine=$(ours); a+=($(( ($(now) - t) / 1000000 )))
  t=$(now); theirs=$(peer); b+=($(( ($(now) - t) / 1000000 )))
done
awk -v x="$mine" -v y="$theirs" 'BEGIN { d = x - y; if (d < 0) d = -d; if (y == "" || d > 0.1) exit 1 }' ||
  { echo "render_numbers_page.sh: levels differ: rmsDbfs $mine dBFS, astats $theirs dBFS" >&2; exit 1; }
stats() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { printf "min %d ms, median %d ms", v[1], v[int((NR + 1) / 2)] }'; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "rmsDbfs over ${secs} s of 48 kHz stereo: $mine dBFS; astats: $theirs dBFS"
echo "rmsDbfs: $(stats "${a[@]}"); astats: $(stats "${b[@]}"); ratio $(awk -v p="$(median "${a[@]}")" -v q="$(median "${b[@]}")" 'BEGIN { printf "%.2f", p / q }')"
