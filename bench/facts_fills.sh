#!/usr/bin/env bash
# A facts record's picture tracks (picture facts and motion facts) filled by the real fills
# through the real spine, beside one plain decode of the same file (`ffmpeg -i clip.mp4 -an -f
# null -`): first each by a fill of its own, one after the other (two decodes, as the fill
# launcher ran them), then both due together in one fill (one spine call, one decode). Each run
# starts from a fresh record and analysis cache. Input: MINUTES (1 by default) of 1920x1080 at 30
# frames a second, a textured picture panning, holding, shaking and flickering in turn. Wall
# times through the bench runner (alternating runs, BENCH_RUNS of each, 3 by default), then the
# CPU time of one run of each.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/facts_fills.sh}"
build="$(cd "$BUILD" && pwd)"
res="$build/stage/lib/marlow/resources/trimhall"
prog="$build/bench-tools/facts-fills-run"
pair="$build/bench/bench-pair"
{ [ -f "$res/sidecar/picture_tracks.mjs" ] && [ -x "$prog" ] && [ -x "$pair" ]; } || { echo "facts_fills.sh: build the bench preset first (stage, facts-fills-run, bench-pair)" >&2; exit 1; }
{ command -v node >/dev/null && command -v ffmpeg >/dev/null; } || { echo "facts_fills.sh: run scripts/install-deps" >&2; exit 1; }
minutes="${MINUTES:-1}"
source "$(dirname "$0")/pair_medians.bash"
source "$(dirname "$0")/camera_clip.bash"

camera_clip_folder "$minutes"
"$prog" together clip.mp4 "$res" "$work" || { echo "facts_fills.sh: the fills together failed" >&2; exit 1; }
peer=(ffmpeg -nostdin -v error -i clip.mp4 -an -f null -)
echo "input: $((reps * 40)) s of 1920x1080 at 30 frames a second; load $(cut -d' ' -f1-3 /proc/loadavg)"
for which in alone together; do
  label="facts fills, $([ "$which" = alone ] && echo "each by its own fill" || echo "due together in one fill") vs one plain decode"
  line=$("$pair" "$label" --runs "${BENCH_RUNS:-3}" -- "$prog" "$which" clip.mp4 "$res" "$work" -- "${peer[@]}") || { echo "$line"; exit 1; }
  echo "$line"
  echo "$which / plain decode: $(pair_ratio "$line")"
done
# CPU (user + system) of one run of each, children included.
for which in alone together; do echo "cpu $which: $(cpu_seconds "$prog" "$which" clip.mp4 "$res" "$work") s"; done
echo "cpu peer: $(cpu_seconds "${peer[@]}") s"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
