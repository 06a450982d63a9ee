#!/usr/bin/env bash
# The motion facts pass (node driving a key-frame read for the picture box and one ffmpeg decode,
# with the repeated frames, camera, shake, focus, exposure, flicker and colour measures on the
# 320-pixel copy) beside a plain ffmpeg decode of the same file
# scaled to the pass's own frame size (320 pixels wide) and thrown away. The goal: the pass within
# 1.5 times the plain decode. Input: MINUTES (10 by default) of 1920x1080 at 30 frames a second, a
# textured picture panning, holding, shaking and flickering in turn. Wall times through the bench
# runner (alternating runs, BENCH_RUNS of each, 3 by default).
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/motion_facts.sh}"
build="$(cd "$BUILD" && pwd)"
side="$build/stage/lib/marlow/resources/trimhall/sidecar"
pair="$build/bench/bench-pair"
{ [ -f "$side/motion_facts.mjs" ] && [ -x "$pair" ]; } || { echo "motion_facts.sh: build the bench preset first (stage, bench-pair)" >&2; exit 1; }
{ command -v node >/dev/null && command -v ffmpeg >/dev/null; } || { echo "motion_facts.sh: run scripts/install-deps" >&2; exit 1; }
minutes="${MINUTES:-10}"
source "$(dirname "$0")/pair_medians.bash"
source "$(dirname "$0")/camera_clip.bash"

camera_clip_folder "$minutes"
ours=(node "$side/motion_facts.mjs" --in clip.mp4)
peer=(ffmpeg -nostdin -v error -i clip.mp4 -an -vf 'scale=320:180,format=yuv420p' -f null -)
"${ours[@]}" >own.out
grep -q '"ok":true' own.out || { echo "motion_facts.sh: the pass failed:" >&2; tail -c 400 own.out >&2; exit 1; }
frames=$(grep -o '"frames":[0-9]*' own.out | head -1 | cut -d: -f2)
echo "input: $((reps * 40)) s of 1920x1080 at 30 frames a second ($frames frames)"
line=$("$pair" "motion facts pass vs plain ffmpeg decode at 320x180" --runs "${BENCH_RUNS:-3}" -- "${ours[@]}" -- "${peer[@]}") || { echo "$line"; exit 1; }
echo "$line"
echo "pass / plain decode: $(pair_ratio "$line") (goal: at most 1.50)"
