#!/usr/bin/env bash
# stylegauge's dense join pass beside ffmpeg doing the same decoding and reduction: every frame of
# the first two minutes (3600 frames at 30 a second, the pass's limit) scaled to 64 x 64 by area
# and turned grey (-vf scale=64:64:flags=area,format=gray -f null -). The pass's own cost is the
# difference between a run with --full and one without. Prints wall times, ratios, peak memory.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/stylegauge.sh}"
build="$(cd "$BUILD" && pwd)"
tool="$build/stage/lib/marlow/resources/trimhall/sidecar/stylegauge"
[ -x "$tool" ] || { echo "stylegauge.sh: no stylegauge at $tool (build the bench preset first)" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "stylegauge.sh: run scripts/install-deps" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"

# Two minutes of 1080p at 30 frames a second with a cut every 4 s.
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=1920x1080:r=30:d=120" -f lavfi -i "smptehdbars=s=1920x1080:r=30:d=120" \
  -filter_complex "[0][1]blend=all_expr='if(lt(mod(T,8),4),A,B)',format=yuv420p" -c:v libx264 -preset veryfast clip.mp4

timed() {  # out-prefix, command...
  local prefix="$1"; shift
  /usr/bin/time -f "%e %M" -o "$prefix.time" "$@" >"$prefix.out" 2>"$prefix.err"
  cat "$prefix.time"
}

read -r full_wall full_mem <<<"$(timed full "$tool" --in clip.mp4 --full)"
grep -q '"transitions"' full.out || { echo "stylegauge.sh: stylegauge --full failed:" >&2; tail -c 400 full.out >&2; exit 1; }
read -r sampled_wall _ <<<"$(timed sampled "$tool" --in clip.mp4)"
read -r peer_wall peer_mem <<<"$(timed peer ffmpeg -nostdin -nostats -hide_banner -i clip.mp4 -frames:v 3600 \
  -vf scale=64:64:flags=area,format=gray -f null -)"
joins=$(grep -o '"joins":[0-9]*' full.out | cut -d: -f2)

awk -v fw="$full_wall" -v sw="$sampled_wall" -v pw="$peer_wall" -v fm="$full_mem" -v pm="$peer_mem" -v j="$joins" 'BEGIN {
  d = fw - sw
  printf "input: 2 min 1920x1080 30 fps, a cut every 4 s (%d joins found)\n", j
  printf "wall: dense pass %.1f s (--full %.1f s less sampled %.1f s), ffmpeg area 64x64 gray %.1f s, ratio %.2f\n", d, fw, sw, pw, d / pw
  printf "peak memory: stylegauge --full %.1f MiB, ffmpeg %.1f MiB\n", fm / 1024, pm / 1024
}'
