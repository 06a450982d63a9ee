#!/usr/bin/env bash
# Registering 64 files (six checked at a time: preflight with its picture end probe, stamp and
# fingerprint) beside `xargs -P6 ffprobe` describing the same files, through the bench runner
# (alternating runs, BENCH_RUNS of each, 7 by default).
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/local_register.sh}"
build="$(cd "$BUILD" && pwd)"
prog="$build/bench-tools/local-register-run"
pair="$build/bench/bench-pair"
{ [ -x "$prog" ] && [ -x "$pair" ]; } || { echo "local_register.sh: build the bench preset first (local-register-run, bench-pair)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
# 48 one-minute camera-like clips (720p, keyframe every second, sound) and 16 one-minute WAVs.
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=s=1280x720:r=30:d=60" -f lavfi -i "sine=d=60" \
  -c:v libx264 -preset ultrafast -g 30 -c:a aac "$work/clip.mp4"
ffmpeg -nostdin -v error -f lavfi -i "sine=d=60" "$work/tone.wav"
for i in $(seq 1 48); do cp "$work/clip.mp4" "$work/clip-$i.mp4"; done
for i in $(seq 1 16); do cp "$work/tone.wav" "$work/tone-$i.wav"; done
rm "$work/clip.mp4" "$work/tone.wav"
files=("$work"/*.mp4 "$work"/*.wav)

echo "files: ${#files[@]} (48 one-minute 720p clips, 16 one-minute WAVs)"
"$pair" "register (6 at a time) vs xargs -P6 ffprobe" -- "$prog" "${files[@]}" -- \
  sh -c 'printf "%s\0" "$@" | xargs -0 -P6 -n1 ffprobe -v error -show_format -show_streams -of json' sh "${files[@]}"
