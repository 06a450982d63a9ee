#!/usr/bin/env bash
# figurecut beside ffmpeg writing the same movie shape: 30 s (CLIP_SECONDS) of 1080p at 30 frames a second into a
# QuickTime H.264 movie at the same size and rate (ffmpeg -an -c:v libx264 -f mov). figurecut
# also finds the people in every frame (the segmentation network) and draws the matte; ffmpeg only
# re-encodes the picture. Alternating runs through the shared bench runner (BENCH_RUNS, 3 here
# unless set), then one timed run of each for peak memory.
set -euo pipefail
source "$(dirname "$0")/pair_medians.bash"
: "${BUILD:?run as BUILD=<bench build dir> bash bench/figurecut.sh}"
build="$(cd "$BUILD" && pwd)"
tool="$build/stage/lib/marlow/resources/trimhall/sidecar/figurecut"
[ -x "$tool" ] || { echo "figurecut.sh: no figurecut at $tool (build the bench preset first)" >&2; exit 1; }
pair="$build/bench/bench-pair"
[ -x "$pair" ] || { echo "figurecut.sh: no bench runner at $pair (build the bench preset first)" >&2; exit 1; }
bare="$build/bench-tools/picture-bare-run"
[ -x "$bare" ] || { echo "figurecut.sh: no picture-bare-run at $bare (build the bench preset first)" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "figurecut.sh: run scripts/install-deps" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
# The detectors' own share of the run: the same run with engines that find nothing beside it.
detectors() {  # label, tool arguments...
  local label="$1"; shift
  local line
  line=$("$pair" "$label vs the same run finding nothing" --runs "${BENCH_RUNS:-3}" -- "$tool" "$@" -- "$bare" figurecut "$@") || { echo "$line"; return 1; }
  echo "$line"
  read -r with without <<<"$(pair_medians "$line")"
  awk -v w="$with" -v b="$without" 'BEGIN { printf "detectors: %.0f ms of %.0f ms (%.0f %%); the rest (decoding, conversions, writing) %.0f ms\n", w - b, w, (w > 0 ? 100 * (w - b) / w : 0), b }'
}
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=1920x1080:r=30:d=${CLIP_SECONDS:-30}" -c:v libx264 -preset veryfast -pix_fmt yuv420p clip.mp4

"$pair" "figurecut matte vs ffmpeg -an -c:v libx264 -f mov" --runs "${BENCH_RUNS:-3}" \
  -- "$tool" --in clip.mp4 --out "$work/matte.mov" --fps 30 \
  -- ffmpeg -nostdin -v error -y -i clip.mp4 -an -c:v libx264 -r 30 -f mov "$work/peer.mov"

detectors "figurecut matte" --in clip.mp4 --out "$work/matte.mov" --fps 30

timed() {  # out-prefix, command...
  local prefix="$1"; shift
  /usr/bin/time -f "%e %M" -o "$prefix.time" "$@" >"$prefix.out" 2>"$prefix.err"
  cat "$prefix.time"
}
read -r own_wall own_mem <<<"$(timed own "$tool" --in clip.mp4 --out "$work/matte.mov" --fps 30)"
grep -q '"ok":true' own.out || { echo "figurecut.sh: figurecut failed:" >&2; tail -c 400 own.out >&2; exit 1; }
read -r cut_wall cut_mem <<<"$(timed cut "$tool" --in clip.mp4 --out "$work/cut.mov" --fps 30 --cutout)"
read -r peer_wall peer_mem <<<"$(timed peer ffmpeg -nostdin -v error -y -i clip.mp4 -an -c:v libx264 -r 30 -f mov "$work/peer.mov")"
frames=$(grep -o '"frames":[0-9]*' own.out | cut -d: -f2)
awk -v ow="$own_wall" -v cw="$cut_wall" -v pw="$peer_wall" -v om="$own_mem" -v cm="$cut_mem" -v pm="$peer_mem" -v f="$frames" -v s="${CLIP_SECONDS:-30}" 'BEGIN {
  printf "input: %d s 1920x1080 30 fps (%d frames written)\n", s, f
  printf "wall: figurecut matte %.1f s, cut-out (ProRes 4444) %.1f s, ffmpeg libx264 mov %.1f s, matte ratio %.2f\n", ow, cw, pw, ow / pw
  printf "peak memory: figurecut matte %.1f MiB, cut-out %.1f MiB, ffmpeg %.1f MiB\n", om / 1024, cm / 1024, pm / 1024
}'
