#!/usr/bin/env bash
# camwatch's sampled mode beside ffmpeg decoding the same times: 5 minutes of 1080p at 30 frames a
# second, a frame every 250 ms scaled to 256 pixels wide (-vf fps=4,scale=256:-2 -f null). camwatch
# also runs dlib's face detector and shape model on every frame, which ffmpeg does not. Wall times
# through the bench runner (alternating runs, BENCH_RUNS of each, 7 by default); peak memory of
# one run of each.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/camwatch.sh}"
build="$(cd "$BUILD" && pwd)"
tool="$build/stage/lib/marlow/resources/trimhall/sidecar/camwatch"
pair="$build/bench/bench-pair"
[ -x "$tool" ] && [ -x "$pair" ] || { echo "camwatch.sh: build the bench preset first (camwatch, bench-pair)" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "camwatch.sh: run scripts/install-deps" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=1920x1080:r=30:d=300" -c:v libx264 -preset veryfast -pix_fmt yuv420p clip.mp4

ours=("$tool" --in clip.mp4 --start-ms 0 --end-ms 300000)
peer=(ffmpeg -nostdin -nostats -hide_banner -i clip.mp4 -vf fps=4,scale=256:-2 -f null -)
/usr/bin/time -f "%M" -o own.time "${ours[@]}" >own.out 2>own.err
grep -q '"ok":true' own.out || { echo "camwatch.sh: camwatch failed:" >&2; tail -c 400 own.out >&2; exit 1; }
/usr/bin/time -f "%M" -o peer.time "${peer[@]}" >/dev/null 2>peer.err
count=$(grep -o '"count":[0-9]*' own.out | cut -d: -f2)

echo "input: 5 min 1920x1080 30 fps, 4 samples a second ($count samples)"
"$pair" "camwatch vs ffmpeg fps=4 scale=256" -- "${ours[@]}" -- "${peer[@]}"
awk -v om="$(cat own.time)" -v pm="$(cat peer.time)" 'BEGIN {
  printf "peak memory: camwatch %.1f MiB, ffmpeg %.1f MiB\n", om / 1024, pm / 1024 }'
