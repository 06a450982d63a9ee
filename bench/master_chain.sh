#!/usr/bin/env bash
# The Studio's master chain under node (masterChain: loudness, true peak, the look-ahead limiter
# and up to four normalise-and-limit passes) on eight minutes of 48 kHz stereo, beside ffmpeg's
# ebur128=peak=true (a meter only) and loudnorm (a two-stage normaliser with its own true-peak
# limiter) on the same WAV. ffmpeg decodes the file; ours is handed the decoded channels, as the
# page is, so the file is decoded once before the runs.
# Wall time through the bench runner (alternating runs, BENCH_RUNS of each, 7 by default).
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/master_chain.sh}"
build="$(cd "$BUILD" && pwd)"
pair="$build/bench/bench-pair"
root="$(cd "$(dirname "$0")/.." && pwd)"
[ -x "$pair" ] || { echo "master_chain.sh: build the bench preset first (bench-pair)" >&2; exit 1; }
node="$(command -v node)" || { echo "master_chain.sh: run scripts/install-deps (node)" >&2; exit 1; }
ffmpeg="$(command -v ffmpeg)" || { echo "master_chain.sh: run scripts/install-deps (ffmpeg)" >&2; exit 1; }
source "$(dirname "$0")/pair_medians.bash"

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT

secs=480
# Speech-like: pink noise gated at 3 Hz with a quieter bed, different in each channel.
"$ffmpeg" -hide_banner -loglevel error -f lavfi \
  -i "anoisesrc=c=pink:a=0.25:seed=3:r=48000:d=$secs,volume='0.3+0.7*gt(sin(2*PI*3*t)\,0)':eval=frame" \
  -f lavfi -i "anoisesrc=c=pink:a=0.2:seed=9:r=48000:d=$secs" \
  -filter_complex "[0][1]amerge=inputs=2" -c:a pcm_f32le "$work/program.wav"
"$ffmpeg" -hide_banner -loglevel error -i "$work/program.wav" -f f32le -c:a pcm_f32le "$work/program.f32"

cat >"$work/ours.js" <<JS
const M = require('$root/shared/master-chain.js');
const b = require('fs').readFileSync(process.argv[2]);
const all = new Float32Array(b.buffer, b.byteOffset, b.length / 4);
const n = all.length / 2;
const l = new Float32Array(n), r = new Float32Array(n);
for (let i = 0; i < n; i++) { l[i] = all[2 * i]; r[i] = all[2 * i + 1]; }
const m = M.masterChain([l, r], 48000, { ceilingDbtp: M.deliveryCeilingDbtp(M.MASTER) });
if (!(Math.abs(m.outLufs + 14) <= 0.3) || !(m.outTpDbtp <= -1.7 + 0.001)) { console.error(JSON.stringify(m, (k, v) => k === 'chans' ? undefined : v)); process.exit(1); }
if (process.argv[3] === 'say') console.log('masterChain: in ' + m.inLufs.toFixed(2) + ' LUFS, out ' + m.outLufs.toFixed(2) + ' LUFS, ' + m.outTpDbtp.toFixed(2) + ' dBTP, ' + m.passes + ' passes');
JS

"$node" "$work/ours.js" "$work/program.f32" say || { echo "master_chain.sh: the chain missed its target" >&2; exit 1; }
for peer in "ebur128=peak=true" "loudnorm=I=-14:TP=-1.7:LRA=11"; do
  line=$("$pair" "masterChain, eight minutes 48 kHz stereo, vs ffmpeg $peer" -- "$node" "$work/ours.js" "$work/program.f32" \
    -- "$ffmpeg" -hide_banner -loglevel error -i "$work/program.wav" -af "$peer" -f null -) || { echo "$line"; exit 1; }
  echo "$line"
  read -r own_ms peer_ms <<<"$(pair_medians "$line")"
  awk -v o="$own_ms" -v t="$peer_ms" -v p="$peer" -v s="$secs" \
    'BEGIN { printf "eight minutes: masterChain %.0f ms (%.0fx real time), %s %.0f ms (%.0fx real time), ratio %.2f\n", o, s * 1000 / o, p, t, s * 1000 / t, o / t }'
done
