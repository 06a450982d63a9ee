#!/usr/bin/env bash
# pixelprobe's decoding beside one decode at its own sampling: picture-bare-run pixelprobe (the
# tool's own run with engines that find nothing: decoding, conversions, the run's plumbing) beside
# `ffmpeg -vf fps=<hz> -f null -` on the pixelprobe.sh clip (1280x720, 25 fps, a caption changing
# every five seconds, x264 veryfast), at 1 and 10 minutes (MINUTES to change them) and RATES
# samples a second ("1" by default). BENCH_RUNS alternating runs of each (3 by default); wall and
# CPU seconds from /usr/bin/time, medians, and the ratio of the wall medians. With BEFORE set to
# another build's picture-bare-run, that one runs in turn beside them too.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/pixelprobe_decode.sh}"
build="$(cd "$BUILD" && pwd)"
bare="$build/bench-tools/picture-bare-run"
source "$(dirname "$0")/bench_setup.bash"
source "$(dirname "$0")/pair_medians.bash"
bench_need "$bare"
bench_have /usr/bin/time
before="${BEFORE:-}"
runs="${BENCH_RUNS:-3}"

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf

# timed LABEL COMMAND...: one run, "wall cpu" appended to LABEL.times
timed() {
  local label="$1"; shift
  /usr/bin/time -f "%e %U %S" -o "$label.one" "$@" >"$label.out" 2>/dev/null || { echo "pixelprobe_decode.sh: $label failed" >&2; tail -c 300 "$label.out" >&2; exit 1; }
  awk '{ printf "%s %.2f\n", $1, $2 + $3 }' "$label.one" >>"$label.times"
}

echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for minutes in ${MINUTES:-1 10}; do
  ffmpeg -nostdin -v error -y -f lavfi -i "color=c=0x203040:s=1280x720:r=25:d=$((minutes * 60))" \
    -vf "drawtext=fontfile=$font:text='Caption number %{eif\:floor(t/5)\:d} of the show':fontsize=56:fontcolor=white:x=(w-tw)/2:y=h*0.8" \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p clip.mp4
  for hz in ${RATES:-1}; do
    rm -f ./*.times
    for _ in $(seq "$runs"); do
      timed peer ffmpeg -nostdin -v error -i clip.mp4 -vf "fps=$hz" -f null -
      timed ours "$bare" pixelprobe --in clip.mp4 --hz "$hz"
      [ -z "$before" ] || timed before "$before" pixelprobe --in clip.mp4 --hz "$hz"
    done
    [ -z "$before" ] || cmp -s <(tail -n 1 ours.out) <(tail -n 1 before.out) || { echo "pixelprobe_decode.sh: the answers differ" >&2; exit 1; }
    for who in peer ours ${before:+before}; do
      printf "%s min, %s Hz, %-6s wall %6.2f s  CPU %6.2f s\n" "$minutes" "$hz" "$who" \
        "$(cut -d' ' -f1 "$who.times" | median)" "$(cut -d' ' -f2 "$who.times" | median)"
    done
    awk -v o="$(cut -d' ' -f1 ours.times | median)" -v p="$(cut -d' ' -f1 peer.times | median)" \
      'BEGIN { printf "  ours / peer, wall: %.2f\n", (p > 0 ? o / p : 0) }'
  done
done
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
