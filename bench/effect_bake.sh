#!/usr/bin/env bash
# A stereo bake with reverb (a 2.5 s room, partitioned FFT convolution) beside ffmpeg's own FIR
# convolution (`afir`) with a response of the same length on the same input, at each length of
# BAKE_MINUTES (10 and 60 by default): wall times through the bench runner (alternating runs,
# BENCH_RUNS of each, 7 by default), and the peak resident set of one run of each. The bake
# streams, so its peak should be the same at every length and its time in proportion.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/effect_bake.sh}"
build="$(cd "$BUILD" && pwd)"
prog="$build/bench-tools/media-cache-run"
pair="$build/bench/bench-pair"
{ [ -x "$prog" ] && [ -x "$pair" ]; } || { echo "effect_bake.sh: build the bench preset first (media-cache-run, bench-pair)" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "effect_bake.sh: run scripts/install-deps" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
ffmpeg -nostdin -v error -y -f lavfi -i "aevalsrc=(random(0)*2-1)*exp(-3.45*t)|(random(1)*2-1)*exp(-3.45*t):s=48000:d=2.5" \
  -c:a pcm_f32le room.wav
peak_kb() {  # command... -> the peak resident set of its largest process, kB
  /usr/bin/time -f "%M" -o peak.txt "$@" >/dev/null 2>peak.err || { echo "effect_bake.sh: $* failed:" >&2; tail -c 400 peak.err >&2; exit 1; }
  cat peak.txt
}

for minutes in ${BAKE_MINUTES:-10 60}; do
  ffmpeg -nostdin -v error -y -f lavfi \
    -i "aevalsrc=0.3*sin(2*PI*220*t)*(1+sin(2*PI*0.7*t))|0.3*sin(2*PI*277*t):s=48000:d=$((minutes * 60))" \
    -c:a pcm_s16le in.wav
  ours=("$prog" bake in.wav '[{"effect":"reverb","parameters":{"roomSize":2.5}}]' ours.wav)
  peer=(ffmpeg -nostdin -nostats -hide_banner -y -i in.wav -i room.wav -filter_complex "[0:a][1:a]afir=dry=5:wet=5"
    -c:a pcm_s16le peer.wav)
  ours_kb=$(peak_kb "${ours[@]}")
  peer_kb=$(peak_kb "${peer[@]}")
  "$pair" "reverb bake, $minutes min stereo vs ffmpeg afir" -- "${ours[@]}" -- "${peer[@]}"
  echo "peak memory, $minutes min: ours ${ours_kb} kB, ffmpeg afir ${peer_kb} kB"
  rm -f in.wav ours.wav peer.wav
done
