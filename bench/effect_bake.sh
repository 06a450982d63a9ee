#!/usr/bin/env bash
# A 10-minute stereo bake with reverb (a 2.5 s room, convolved by FFT blocks) beside ffmpeg's own
# FIR convolution (`afir`) with a response of the same length on the same input: wall times,
# their ratio, and the peak resident set of each (ours holds the whole sound, as the chain does).
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/effect_bake.sh}"
build="$(cd "$BUILD" && pwd)"
prog="$build/bench/bench_media_cache"
[ -x "$prog" ] || { echo "effect_bake.sh: no $prog (build the bench preset first)" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "effect_bake.sh: run scripts/install-deps" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
ffmpeg -nostdin -v error -y -f lavfi -i "aevalsrc=0.3*sin(2*PI*220*t)*(1+sin(2*PI*0.7*t))|0.3*sin(2*PI*277*t):s=48000:d=600" \
  -c:a pcm_s16le ten.wav
ffmpeg -nostdin -v error -y -f lavfi -i "aevalsrc=(random(0)*2-1)*exp(-3.45*t)|(random(1)*2-1)*exp(-3.45*t):s=48000:d=2.5" \
  -c:a pcm_f32le room.wav

timed() {  # prefix, command... -> "wall_seconds peak_kB"
  local prefix="$1"; shift
  /usr/bin/time -f "%e %M" -o "$prefix.time" "$@" >"$prefix.out" 2>"$prefix.err" || {
    echo "effect_bake.sh: $* failed:" >&2; tail -c 400 "$prefix.err" >&2; exit 1; }
  cat "$prefix.time"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) b = 0.01; printf "%.2f", a / b }'; }

read -r ours_wall ours_kb <<<"$(timed ours "$prog" bake ten.wav '[{"effect":"reverb","parameters":{"roomSize":2.5}}]' ours.wav)"
read -r peer_wall peer_kb <<<"$(timed peer ffmpeg -nostdin -nostats -hide_banner -y -i ten.wav -i room.wav \
  -filter_complex "[0:a][1:a]afir=dry=5:wet=5" -c:a pcm_s16le peer.wav)"
echo "reverb bake, 10 min stereo: ours ${ours_wall}s ${ours_kb} kB, ffmpeg afir ${peer_wall}s ${peer_kb} kB," \
     "ratio $(ratio "$ours_wall" "$peer_wall")"
