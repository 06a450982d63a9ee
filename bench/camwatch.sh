#!/usr/bin/env bash
# camwatch beside ffmpeg on the same input: 5 minutes of 1080p at 30 frames a second (MINUTES to
# change it), 4 samples a second.
#  - dense mode with 1, 2 and 3 workers against ffmpeg decoding the same frames to the same grey
#    960-wide pictures (-vf fps=4,scale=960:-2,format=gray -f null). camwatch also runs dlib's
#    face search and shape model on every chosen frame, which ffmpeg does not.
#  - sampled mode against ffmpeg decoding the same times to 256-wide thumbnails.
#  - dense mode with 3 workers on a talking head (the face photograph as a drifting, grainy 1080p
#    crop, bench/camera_clip.bash) against the same ffmpeg run: there a face is followed from tick
#    to tick, and only the first tick of each batch searches the whole frame. testsrc2 has no
#    face: every tick there searches the whole frame.
#  - sampled mode, wall and CPU, on testsrc2, on the textured camera clip (camera_clip, no face)
#    and on the talking head (a face on every sample: it is followed from sample to sample, and the
#    first sample of each second searches the whole frame), each against ffmpeg decoding the same
#    input to 256-wide thumbnails at 4 a second.
# WORKER_COUNTS picks the dense runs' worker counts ("1 2 3" by default).
# Wall times through the bench runner (alternating runs, BENCH_RUNS of each, 3 by default here:
# a dense run is long), then peak memory of one run of each.
set -euo pipefail
source "$(dirname "$0")/pair_medians.bash"
source "$(dirname "$0")/camera_clip.bash"
source "$(dirname "$0")/bench_setup.bash"
: "${BUILD:?run as BUILD=<bench build dir> bash bench/camwatch.sh}"
build="$(cd "$BUILD" && pwd)"
tool="$build/stage/lib/marlow/resources/trimhall/sidecar/camwatch"
pair="$build/bench/bench-pair"
bench_need "$tool" "$pair"
bare="$build/bench-tools/picture-bare-run"
[ -x "$bare" ] || { echo "camwatch.sh: no picture-bare-run at $bare (build the bench preset first)" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "camwatch.sh: run scripts/install-deps" >&2; exit 1; }
minutes="${MINUTES:-5}"
runs="${BENCH_RUNS:-3}"
end_ms=$((minutes * 60000))

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
# The detectors' own share of the run: the same run with engines that find nothing beside it.
detectors() {  # label, tool arguments...
  local label="$1"; shift
  local line
  line=$("$pair" "$label vs the same run finding nothing" --runs "${BENCH_RUNS:-3}" -- "$tool" "$@" -- "$bare" camwatch "$@") || { echo "$line"; return 1; }
  echo "$line"
  read -r with without <<<"$(pair_medians "$line")"
  awk -v w="$with" -v b="$without" 'BEGIN { printf "detectors: %.0f ms of %.0f ms (%.0f %%); the rest (decoding, conversions, writing) %.0f ms\n", w - b, w, (w > 0 ? 100 * (w - b) / w : 0), b }'
}
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=1920x1080:r=30:d=$((minutes * 60))" -c:v libx264 -preset veryfast -pix_fmt yuv420p clip.mp4

timed() {  # out-prefix, command...
  local prefix="$1"; shift
  /usr/bin/time -f "%e %M" -o "$prefix.time" "$@" >"$prefix.out" 2>"$prefix.err"
  cat "$prefix.time"
}

# Wall and CPU (user + system) of ours and the peer's, BENCH_RUNS runs of each in turn; medians
# and their ratios.
cpu_pair() {  # label, ours... -- peer...
  local label="$1"; shift
  local ours=() peer=()
  while [ "$1" != "--" ]; do ours+=("$1"); shift; done
  shift
  peer=("$@")
  : >ours.cpu; : >peer.cpu
  for _ in $(seq "$runs"); do
    /usr/bin/time -f "%e %U %S" -a -o ours.cpu "${ours[@]}" >/dev/null 2>&1 || { echo "$label: FAILED"; return 1; }
    /usr/bin/time -f "%e %U %S" -a -o peer.cpu "${peer[@]}" >/dev/null 2>&1 || { echo "$label: peer FAILED"; return 1; }
  done
  local ow oc pw pc
  ow=$(awk '{ print $1 }' ours.cpu | median); oc=$(awk '{ print $2 + $3 }' ours.cpu | median)
  pw=$(awk '{ print $1 }' peer.cpu | median); pc=$(awk '{ print $2 + $3 }' peer.cpu | median)
  awk -v l="$label" -v ow="$ow" -v oc="$oc" -v pw="$pw" -v pc="$pc" -v n="$runs" 'BEGIN {
    printf "%s: wall %.1f s vs %.1f s (%.2fx), CPU %.1f s vs %.1f s (%.2fx), medians of %d\n", l, ow, pw, ow / pw, oc, pc, oc / pc, n
  }'
}

echo "input: $minutes min 1920x1080 30 fps H.264, 4 samples a second"
status=0
peer_dense=(ffmpeg -nostdin -nostats -hide_banner -i clip.mp4 -vf 'fps=4,scale=960:-2,format=gray' -f null -)
for w in ${WORKER_COUNTS:-1 2 3}; do
  "$pair" "camwatch --dense --workers $w vs ffmpeg fps=4 scale=960 gray" --runs "$runs" -- \
    "$tool" --in clip.mp4 --start-ms 0 --end-ms "$end_ms" --dense --workers "$w" -- "${peer_dense[@]}" || status=1
done
"$pair" "camwatch sampled vs ffmpeg fps=4 scale=256" --runs "$runs" -- \
  "$tool" --in clip.mp4 --start-ms 0 --end-ms "$end_ms" -- \
  ffmpeg -nostdin -nostats -hide_banner -i clip.mp4 -vf fps=4,scale=256:-2 -f null - || status=1

detectors "camwatch --dense --workers 3" --in clip.mp4 --start-ms 0 --end-ms "$end_ms" --dense --workers 3 || status=1
detectors "camwatch sampled" --in clip.mp4 --start-ms 0 --end-ms "$end_ms" || status=1

# The dense run's wall and CPU beside ffmpeg's, on testsrc2 and on the talking head.
face_clip "$minutes"
# face_clip and camera_clip round up to whole 40 s parts: the peer reads the span camwatch reads.
peer_face=(ffmpeg -nostdin -nostats -hide_banner -t "$((minutes * 60))" -i face.mp4 -vf 'fps=4,scale=960:-2,format=gray' -f null -)
cpu_pair "camwatch --dense --workers 3 vs ffmpeg fps=4 scale=960 gray, testsrc2" \
  "$tool" --in clip.mp4 --start-ms 0 --end-ms "$end_ms" --dense --workers 3 -- "${peer_dense[@]}" || status=1
cpu_pair "camwatch --dense --workers 3 vs ffmpeg fps=4 scale=960 gray, talking head" \
  "$tool" --in face.mp4 --start-ms 0 --end-ms "$end_ms" --dense --workers 3 -- "${peer_face[@]}" || status=1
(mkdir -p texture && cd texture && camera_clip "$minutes")
for input in clip.mp4 texture/clip.mp4 face.mp4; do
  peer_thumbs=(ffmpeg -nostdin -nostats -hide_banner -t "$((minutes * 60))" -i "$input" -vf 'fps=4,scale=256:-2' -f null -)
  cpu_pair "camwatch sampled vs ffmpeg fps=4 scale=256, $input" \
    "$tool" --in "$input" --start-ms 0 --end-ms "$end_ms" -- "${peer_thumbs[@]}" || status=1
done
"$tool" --in face.mp4 --start-ms 0 --end-ms "$end_ms" >face_sampled.out 2>/dev/null || true
grep -q '"ok":true' face_sampled.out || { echo "camwatch.sh: camwatch sampled on the talking head failed:" >&2; tail -c 400 face_sampled.out >&2; exit 1; }
echo "talking head, sampled: a face on $(grep -o '"face_frames":[0-9]*' face_sampled.out | tail -1 | cut -d: -f2) of $(grep -o '"count":[0-9]*' face_sampled.out | tail -1 | cut -d: -f2) samples"
"$tool" --in face.mp4 --start-ms 0 --end-ms "$end_ms" --dense --workers 3 >face.out 2>/dev/null || true
grep -q '"ok":true' face.out || { echo "camwatch.sh: camwatch --dense on the talking head failed:" >&2; tail -c 400 face.out >&2; exit 1; }
echo "talking head: a face on $(grep -o '"face_frames":[0-9]*' face.out | tail -1 | cut -d: -f2) of $(grep -o '"count":[0-9]*' face.out | tail -1 | cut -d: -f2) ticks"

read -r _ dense_mem <<<"$(timed dense "$tool" --in clip.mp4 --start-ms 0 --end-ms "$end_ms" --dense --workers 3)"
grep -q '"ok":true' dense.out || { echo "camwatch.sh: camwatch --dense failed:" >&2; tail -c 400 dense.out >&2; exit 1; }
read -r _ peer_mem <<<"$(timed peer "${peer_dense[@]}")"
count=$(grep -o '"count":[0-9]*' dense.out | tail -1 | cut -d: -f2)
awk -v dm="$dense_mem" -v pm="$peer_mem" -v c="$count" 'BEGIN {
  printf "dense: %d ticks; peak memory camwatch --dense (3 workers) %.1f MiB, ffmpeg %.1f MiB\n", c, dm / 1024, pm / 1024
}'
exit $status
