#!/usr/bin/env bash
# The clean pass rules under node over a three-hour schedule of speech and pauses (27,000 words, a
# 10 ms energy envelope of 1.08 million values): analyzeWords, silenceItemsFromEnvelope and
# filterItems, beside ffmpeg's silencedetect over the same schedule rendered as 8 kHz audio (the
# peer has to decode and measure levels as well; ours is handed the envelope, as the Studio page is).
# Wall time through the bench runner (alternating runs, BENCH_RUNS of each, 7 by default).
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/clean_pass.sh}"
build="$(cd "$BUILD" && pwd)"
pair="$build/bench/bench-pair"
root="$(cd "$(dirname "$0")/.." && pwd)"
[ -x "$pair" ] || { echo "clean_pass.sh: build the bench preset first (bench-pair)" >&2; exit 1; }
node="$(command -v node)" || { echo "clean_pass.sh: run scripts/install-deps (node)" >&2; exit 1; }
ffmpeg="$(command -v ffmpeg)" || { echo "clean_pass.sh: run scripts/install-deps (ffmpeg)" >&2; exit 1; }
source "$(dirname "$0")/pair_medians.bash"

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT

secs=10800
# Every 8 s: speech from 0 to 5.6 s (words of 300 ms, 100 ms apart, "um," now and then), then a pause
# of 2.4 s. The same schedule drives the transcript, the envelope and the rendered audio.
cat >"$work/make.js" <<'JS'
const secs = Number(process.argv[2]);
const words = [];
for (let cycle = 0; cycle * 8000 < secs * 1000; cycle++) {
  for (let i = 0; i < 14; i++) {
    const t = cycle * 8000 + i * 400;
    const n = words.length;
    words.push({ text: n % 29 === 28 ? 'um,' : 'word' + (n % 997), start_ms: t, end_ms: t + 300, key: 'a' });
  }
}
const energy = new Array(secs * 100);
for (let i = 0; i < energy.length; i++) energy[i] = (i * 10) % 8000 < 5600 ? 0.5 : 0.001;
process.stdout.write(JSON.stringify({ words, energy }));
JS
cat >"$work/ours.js" <<JS
const C = require('$root/shared/clean.js');
const doc = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
const env = { energy: doc.energy, hopMs: 10, ref: C.acousticRef(doc.energy) };
const found = C.analyzeWords(doc.words, {
  silentRun: (k, a, b) => C.silentRunIn(env, a, b),
  levelDb: (k, a, b) => C.acousticLevelDb(env.energy, env.hopMs, a, b, env.ref),
  peakDb: (k, a, b) => C.acousticPeakDb(env.energy, env.hopMs, a, b, env.ref),
}).concat(C.silenceItemsFromEnvelope('a', env, (g) => C.deadAirPad(g)));
const kept = C.filterItems(found, { minGapMs: 400 });
if (kept.length < 1000) process.exit(1);
JS

"$node" "$work/make.js" "$secs" >"$work/schedule.json"
"$node" "$work/ours.js" "$work/schedule.json" || { echo "clean_pass.sh: the clean pass failed" >&2; exit 1; }
"$ffmpeg" -hide_banner -loglevel error -f lavfi \
  -i "aevalsrc=0.5*sin(2*PI*220*t)*lt(mod(t\,8)\,5.6):s=8000:d=$secs" -ac 1 -c:a pcm_s16le "$work/schedule.wav"
line=$("$pair" "clean pass, three hours, vs ffmpeg silencedetect" -- "$node" "$work/ours.js" "$work/schedule.json" \
  -- "$ffmpeg" -hide_banner -loglevel error -i "$work/schedule.wav" -af silencedetect=n=-30dB:d=0.4 -f null -) \
  || { echo "$line"; exit 1; }
echo "$line"
read -r own_ms peer_ms <<<"$(pair_medians "$line")"
awk -v o="$own_ms" -v t="$peer_ms" 'BEGIN { printf "three hours: clean pass %.0f ms, silencedetect %.0f ms, ratio %.2f\n", o, t, o / t }'
