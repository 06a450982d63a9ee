#!/usr/bin/env bash
# camwatch's sampled mode on a 10-minute 1080p clip (MINUTES to change it), 4 samples a second,
# with faces looked for on the grab it uses (up to 600 pixels on the longest side) and on the
# 256-pixel thumbnail it once used (camwatch-grab-run --grab-width 256), each beside ffmpeg
# decoding the same frames to the same size (-vf fps=4,scale=W:-2 -f null). camwatch also runs
# dlib's face search and shape model on every sample, which ffmpeg does not. The clip is
# testsrc2 with the face photograph of the tests (tests/fixtures/faces) scaled so that its face
# box stands about a ninth of the frame high ("fsize" 0.11), a size the thumbnail cannot show the
# detector; the face frames of each run are reported beside the times. Wall times through the bench runner (alternating runs, BENCH_RUNS
# of each, 3 by default), then peak memory of one run of each.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/camwatch_grab.sh}"
build="$(cd "$BUILD" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
sidecar="$build/stage/lib/marlow/resources/trimhall/sidecar"
tool="$build/bench-tools/camwatch-grab-run"
pair="$build/bench/bench-pair"
{ [ -x "$tool" ] && [ -x "$pair" ] && [ -x "$sidecar/camwatch" ]; } ||
  { echo "camwatch_grab.sh: build the bench preset first (camwatch, camwatch-grab-run, bench-pair)" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "camwatch_grab.sh: run scripts/install-deps" >&2; exit 1; }
minutes="${MINUTES:-10}"
runs="${BENCH_RUNS:-3}"
end_ms=$((minutes * 60000))
source "$here/pair_medians.bash"

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=1920x1080:r=30:d=$((minutes * 60))" -loop 1 -i "$here/../tests/fixtures/faces/astronaut.jpg" \
  -filter_complex "[1]scale=600:600[f];[0][f]overlay=660:240:shortest=1" -c:v libx264 -preset veryfast -pix_fmt yuv420p clip.mp4

export MARLOW_SIDECAR_DIR="$sidecar"
span=(--in clip.mp4 --start-ms 0 --end-ms "$end_ms")
echo "input: $minutes min 1920x1080 30 fps H.264 with one face, 4 samples a second"
status=0
declare -A own_ms
for w in 600 256; do
  if [ "$w" = 600 ]; then ours=("$sidecar/camwatch" "${span[@]}"); scale="600:-2"; label="camwatch sampled (600 px grab)"
  else ours=("$tool" "${span[@]}" --grab-width 256); scale="256:-2"; label="camwatch sampled (256 px grab, before)"; fi
  peer=(ffmpeg -nostdin -nostats -hide_banner -i clip.mp4 -vf "fps=4,scale=$scale" -f null -)
  line=$("$pair" "$label vs ffmpeg fps=4 scale=$scale" --runs "$runs" -- "${ours[@]}" -- "${peer[@]}") || status=1
  echo "$line"
  read -r "own_ms[$w]" _ <<<"$(pair_medians "$line")"
  /usr/bin/time -f "%e %M" -o "own$w.time" "${ours[@]}" >"own$w.out" 2>/dev/null
  grep -q '"ok":true' "own$w.out" || { echo "camwatch_grab.sh: the $w px run failed:" >&2; tail -c 400 "own$w.out" >&2; exit 1; }
  /usr/bin/time -f "%e %M" -o "peer$w.time" "${peer[@]}" 2>/dev/null
  read -r _ own_mem <"own$w.time"
  read -r _ peer_mem <"peer$w.time"
  faces=$(grep -o '"face_frames":[0-9]*' "own$w.out" | cut -d: -f2)
  count=$(grep -o '"count":[0-9]*' "own$w.out" | cut -d: -f2)
  awk -v w="$w" -v f="$faces" -v c="$count" -v om="$own_mem" -v pm="$peer_mem" 'BEGIN {
    printf "%d px grab: faces on %d of %d samples; peak memory camwatch %.1f MiB, ffmpeg %.1f MiB\n", w, f, c, om / 1024, pm / 1024
  }'
done
awk -v a="${own_ms[600]}" -v b="${own_ms[256]}" 'BEGIN { printf "600 px grab beside the 256 px grab: %.2fx the time (medians)\n", a / b }'
exit $status
