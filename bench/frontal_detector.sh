#!/usr/bin/env bash
# The frontal face detector at a picture tool's start: pixelprobe reading one still picture (the
# face photograph kept with the tests) with the detector file the build stages beside the tools,
# beside the same program copied into a folder without that file, where it decodes dlib's
# compressed detector itself as every tool did before. Wall times through the bench runner
# (alternating runs, BENCH_RUNS of each, 7 by default); CPU time of one run each.
# SANITIZED=<test build dir> also times the sanitized tools the tests start.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/frontal_detector.sh}"
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
photo="$source_dir/tests/fixtures/faces/astronaut.jpg"
command -v /usr/bin/time >/dev/null || { echo "frontal_detector.sh: run scripts/install-deps" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
status=0
one() {  # label, build dir
  local label="$1" build
  build="$(cd "$2" && pwd)"
  local tool="$build/stage/lib/marlow/resources/trimhall/sidecar/pixelprobe" pair="$build/bench/bench-pair"
  [ -x "$pair" ] || pair="$(cd "$BUILD" && pwd)/bench/bench-pair"
  { [ -x "$tool" ] && [ -x "$pair" ]; } || { echo "frontal_detector.sh: no pixelprobe or bench-pair under $build" >&2; return 1; }
  [ -f "$(dirname "$tool")/../models/frontal_face_detector.dat" ] || { echo "frontal_detector.sh: $build stages no detector file" >&2; return 1; }
  local bare="$work/$label"
  mkdir -p "$bare/sidecar" "$bare/models"
  cp "$tool" "$bare/sidecar/pixelprobe"
  local ours=(env ASAN_OPTIONS=detect_leaks=0 "$tool" --images "$photo") theirs=(env ASAN_OPTIONS=detect_leaks=0 "$bare/sidecar/pixelprobe" --images "$photo")
  "$pair" "$label pixelprobe, one still: the staged detector vs dlib's own decoding" -- "${ours[@]}" -- "${theirs[@]}" || status=1
  /usr/bin/time -f "%U %S" -o "$work/ours.time" "${ours[@]}" >"$work/ours.out" 2>/dev/null || status=1
  /usr/bin/time -f "%U %S" -o "$work/theirs.time" "${theirs[@]}" >"$work/theirs.out" 2>/dev/null || status=1
  cmp -s "$work/ours.out" "$work/theirs.out" || { echo "frontal_detector.sh: the two answers differ" >&2; status=1; }
  awk -v l="$label" -v o="$(cat "$work/ours.time")" -v t="$(cat "$work/theirs.time")" 'BEGIN {
    split(o, a, " "); split(t, b, " ")
    printf "%s CPU of one run: staged detector %.2f s, dlib decoding %.2f s (the same answer)\n", l, a[1] + a[2], b[1] + b[2]
  }'
}
one release "$BUILD"
[ -z "${SANITIZED:-}" ] || one sanitized "$SANITIZED"
exit $status
