#!/usr/bin/env bash
# A reading's three picture tracks (shots, picture facts, motion facts) beside one plain decode of
# the same file (`ffmpeg -i clip.mp4 -an -f null -`): first as three runs of their own scripts,
# one after another (three full decodes, as a reading used to read them), then as one
# picture_tracks.mjs run (one decode split into each track's copy). The goal: the picture tracks
# from one decode. Input: MINUTES (10 by default) of 1920x1080 at 30 frames a second, a textured
# picture panning, holding, shaking and flickering in turn. Wall times through the bench runner
# (alternating runs, BENCH_RUNS of each, 3 by default), then the CPU time of one run of each.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/picture_tracks.sh}"
build="$(cd "$BUILD" && pwd)"
side="$build/stage/lib/marlow/resources/trimhall/sidecar"
pair="$build/bench/bench-pair"
{ [ -f "$side/picture_tracks.mjs" ] && [ -x "$pair" ]; } || { echo "picture_tracks.sh: build the bench preset first (stage, bench-pair)" >&2; exit 1; }
{ command -v node >/dev/null && command -v ffmpeg >/dev/null; } || { echo "picture_tracks.sh: run scripts/install-deps" >&2; exit 1; }
minutes="${MINUTES:-10}"
source "$(dirname "$0")/pair_medians.bash"
source "$(dirname "$0")/camera_clip.bash"

camera_clip_folder "$minutes"
printf '1000,20000\n' >cuts.txt
cat >three.sh <<EOF
set -e
node "$side/shot_boundaries.mjs" --in clip.mp4 --threshold 0.3 | grep -q '"ok":true'
node "$side/picture_facts.mjs" --in clip.mp4 | grep -q '"ok":true'
node "$side/motion_facts.mjs" --in clip.mp4 --cuts-file cuts.txt | grep -q '"ok":true'
EOF
cat >one.sh <<EOF
set -e
test "\$(node "$side/picture_tracks.mjs" --in clip.mp4 --tracks shots,picture_facts,motion_facts | grep -c '"ok":true')" = 3
EOF
bash one.sh || { echo "picture_tracks.sh: the shared run failed" >&2; exit 1; }
peer=(ffmpeg -nostdin -v error -i clip.mp4 -an -f null -)
echo "input: $((reps * 40)) s of 1920x1080 at 30 frames a second; load $(cut -d' ' -f1-3 /proc/loadavg)"
for which in three one; do
  label="picture tracks, $([ "$which" = three ] && echo "three runs of their own" || echo "one shared decode") vs one plain decode"
  line=$("$pair" "$label" --runs "${BENCH_RUNS:-3}" -- bash "$which.sh" -- "${peer[@]}") || { echo "$line"; exit 1; }
  echo "$line"
  echo "$which / plain decode: $(pair_ratio "$line")"
done
# CPU (user + system) of one run of each, children included.
for which in three one; do echo "cpu $which: $(cpu_seconds bash "$which.sh") s"; done
echo "cpu peer: $(cpu_seconds "${peer[@]}") s"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
