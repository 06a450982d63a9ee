#!/usr/bin/env bash
# camwatch's sampled mode beside ffmpeg decoding the same times: 5 minutes of 1080p at 30 frames a
# second, a frame every 250 ms scaled to 256 pixels wide (-vf fps=4,scale=256:-2 -f null). camwatch
# also runs dlib's face detector and shape model on every frame, which ffmpeg does not.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/camwatch.sh}"
build="$(cd "$BUILD" && pwd)"
tool="$build/stage/lib/marlow/resources/trimhall/sidecar/camwatch"
[ -x "$tool" ] || { echo "camwatch.sh: no camwatch at $tool (build the bench preset first)" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "camwatch.sh: run scripts/install-deps" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=1920x1080:r=30:d=300" -c:v libx264 -preset veryfast -pix_fmt yuv420p clip.mp4

timed() {  # out-prefix, command...
  local prefix="$1"; shift
  /usr/bin/time -f "%e %M" -o "$prefix.time" "$@" >"$prefix.out" 2>"$prefix.err"
  cat "$prefix.time"
}
read -r own_wall own_mem <<<"$(timed own "$tool" --in clip.mp4 --start-ms 0 --end-ms 300000)"
grep -q '"ok":true' own.out || { echo "camwatch.sh: camwatch failed:" >&2; tail -c 400 own.out >&2; exit 1; }
read -r peer_wall peer_mem <<<"$(timed peer ffmpeg -nostdin -nostats -hide_banner -i clip.mp4 -vf fps=4,scale=256:-2 -f null -)"
count=$(grep -o '"count":[0-9]*' own.out | cut -d: -f2)

awk -v ow="$own_wall" -v pw="$peer_wall" -v om="$own_mem" -v pm="$peer_mem" -v c="$count" 'BEGIN {
  printf "input: 5 min 1920x1080 30 fps, 4 samples a second (%d samples)\n", c
  printf "wall: camwatch %.1f s, ffmpeg fps=4 scale=256 %.1f s, ratio %.2f\n", ow, pw, ow / pw
  printf "peak memory: camwatch %.1f MiB, ffmpeg %.1f MiB\n", om / 1024, pm / 1024
}'
