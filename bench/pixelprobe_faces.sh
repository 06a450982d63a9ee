#!/usr/bin/env bash
# pixelprobe with its detectors beside one decode at its own sampling, on footage where they find
# faces and text: facetext.mp4 of camera_clip.bash (a grainy talking head, then a textured pan,
# both under two caption lines that change every 4 s; 1920x1080 at 30 frames a second), about
# MINUTES long (1 by default: two forty-second parts). pixelprobe (Tesseract with one OpenMP
# thread, as it sets for itself) beside `ffmpeg -vf fps=<hz> -f null -` at each of RATES samples a
# second ("1 10" by default), BENCH_RUNS alternating runs of each (3 by default); wall and CPU
# (user + system) seconds and peak memory from /usr/bin/time, medians, and the ratios ours / peer.
# Every rate is measured on the machine as it is and again under a load this script makes: LOAD
# busy loops (one per core by default; LOAD=0 leaves the loaded round out). The answer must hold
# faces and the captions. The tool alone is found in BUILD's stage (the bench preset, or a test
# build's optimised-tools).
set -euo pipefail
source "$(dirname "$0")/camera_clip.bash"
source "$(dirname "$0")/pair_medians.bash"
source "$(dirname "$0")/bench_setup.bash"
: "${BUILD:?run as BUILD=<bench build dir> bash bench/pixelprobe_faces.sh}"
build="$(cd "$BUILD" && pwd)"
tool="$build/stage/lib/marlow/resources/trimhall/sidecar/pixelprobe"
bench_need "$tool"
bench_have /usr/bin/time
minutes="${MINUTES:-1}"
runs="${BENCH_RUNS:-3}"
load="${LOAD:-$(nproc)}"

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
spinners=()
stop_load() {
  local pid
  for pid in "${spinners[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${spinners[@]}"; do wait "$pid" 2>/dev/null || true; done
  spinners=()
}
trap 'stop_load; rm -rf "$work"' EXIT
cd "$work"
face_text_clip "$minutes"

# timed LABEL COMMAND...: one run, "wall cpu peak-KiB" appended to LABEL.times
timed() {
  local label="$1"; shift
  /usr/bin/time -f "%e %U %S %M" -o "$label.one" "$@" >"$label.out" 2>/dev/null || { echo "pixelprobe_faces.sh: $label failed" >&2; tail -c 300 "$label.out" >&2; exit 1; }
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$label.one" >>"$label.times"
}
column() { cut -d' ' -f"$2" "$1.times" | median; }

round() {  # what the round is called
  echo "$1: load at start $(cut -d' ' -f1-3 /proc/loadavg)"
  for hz in ${RATES:-1 10}; do
    rm -f ./*.times
    for _ in $(seq "$runs"); do
      timed peer ffmpeg -nostdin -v error -i facetext.mp4 -vf "fps=$hz" -f null -
      timed ours env OMP_THREAD_LIMIT=1 "$tool" --in facetext.mp4 --hz "$hz"
    done
    grep -q '"ok":true' ours.out || { echo "pixelprobe_faces.sh: pixelprobe failed:" >&2; tail -c 400 ours.out >&2; exit 1; }
    local faces captions
    faces=$(grep -o '"faces_min":[1-9]' ours.out | wc -l)
    captions=$(grep -o 'Caption number [0-9]*' ours.out | sort -u | wc -l)
    if [ "$faces" -eq 0 ] || [ "$captions" -eq 0 ]; then
      echo "pixelprobe_faces.sh: the detectors found no faces or no captions" >&2
      exit 1
    fi
    for who in peer ours; do
      printf "  %s Hz, %-4s wall %6.2f s  CPU %6.2f s  peak %4.0f MiB\n" "$hz" "$who" "$(column "$who" 1)" \
        "$(column "$who" 2)" "$(awk '{ print $1 / 1024 }' <<<"$(column "$who" 3)")"
    done
    awk -v ow="$(column ours 1)" -v pw="$(column peer 1)" -v oc="$(column ours 2)" -v pc="$(column peer 2)" \
      -v f="$faces" -v c="$captions" \
      'BEGIN { printf "  ours / peer: wall %.2f, CPU %.2f (spans with a face %d, captions read whole %d)\n", (pw > 0 ? ow / pw : 0), (pc > 0 ? oc / pc : 0), f, c }'
  done
}

seconds=$(ffprobe -v error -show_entries format=duration -of csv=p=0 facetext.mp4)
echo "input: ${seconds%.*} s of 1920x1080 at 30 frames a second, faces and captions ($(nproc) cores)"
round "as the machine is"
if [ "$load" -gt 0 ]; then
  for _ in $(seq "$load"); do
    bash -c 'while :; do :; done' &
    spinners+=("$!")
  done
  round "under $load busy loops"
  stop_load
fi
