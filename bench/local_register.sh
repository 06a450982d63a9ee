#!/usr/bin/env bash
# Registering 64 files (six checked at a time: preflight with its picture end probe, stamp and
# fingerprint) beside `xargs -P6 ffprobe` describing the same files: the ratio of wall times.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/local_register.sh}"
build="$(cd "$BUILD" && pwd)"
prog="$build/bench/bench_local_register"
[ -x "$prog" ] || { echo "local_register.sh: no $prog (build the bench preset first)" >&2; exit 1; }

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

best() {  # runs "$@" three times, prints the smallest wall time
  local b="" t
  for _ in 1 2 3; do
    /usr/bin/time -o "$work/.time" -f "%e" "$@" >/dev/null 2>&1 || { echo "local_register.sh: $1 failed" >&2; exit 1; }
    t=$(tail -1 "$work/.time")
    if [ -z "$b" ] || awk -v a="$t" -v b="$b" 'BEGIN{exit !(a<b)}'; then b="$t"; fi
  done
  echo "$b"
}
ours=$(best "$prog" "${files[@]}")
peer=$(best sh -c 'printf "%s\0" "$@" | xargs -0 -P6 -n1 ffprobe -v error -show_format -show_streams -of json' sh "${files[@]}")
awk -v o="$ours" -v p="$peer" -v n="${#files[@]}" 'BEGIN {
  printf "files: %d (48 one-minute 720p clips, 16 one-minute WAVs)\n", n
  printf "register (6 at a time) %.2f s, xargs -P6 ffprobe %.2f s, ratio %.2f\n", o, p, o / p
}'
