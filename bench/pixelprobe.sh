#!/usr/bin/env bash
# pixelprobe beside the Tesseract command line on the same job: a 10-minute 1280x720 clip whose
# caption changes every five seconds, read once a second. The peer is ffmpeg picking one frame a
# second (-vf fps=1) into PNG files and the tesseract program reading them all. Both read text
# with one OpenMP thread (OMP_THREAD_LIMIT=1, as pixelprobe sets for itself: Tesseract's spinning
# threads are many times slower on a busy machine). pixelprobe also runs dlib's face detector on
# every frame, which the peer does not. Prints wall times, the ratio and peak memory.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/pixelprobe.sh}"
build="$(cd "$BUILD" && pwd)"
tool="$build/stage/lib/marlow/resources/trimhall/sidecar/pixelprobe"
[ -x "$tool" ] || { echo "pixelprobe.sh: no pixelprobe at $tool (build the bench preset first)" >&2; exit 1; }
command -v tesseract >/dev/null && command -v /usr/bin/time >/dev/null || { echo "pixelprobe.sh: run scripts/install-deps" >&2; exit 1; }
minutes="${MINUTES:-10}"

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"

font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
ffmpeg -nostdin -v error -y -f lavfi -i "color=c=0x203040:s=1280x720:r=25:d=$((minutes * 60))" \
  -vf "drawtext=fontfile=$font:text='Caption number %{eif\:floor(t/5)\:d} of the show':fontsize=56:fontcolor=white:x=(w-tw)/2:y=h*0.8" \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p clip.mp4

timed() {  # out-prefix, command...
  local prefix="$1"; shift
  /usr/bin/time -f "%e %M" -o "$prefix.time" "$@" >"$prefix.out" 2>"$prefix.err"
  cat "$prefix.time"
}

read -r own_wall own_mem <<<"$(timed own env OMP_THREAD_LIMIT=1 "$tool" --in clip.mp4 --hz 1)"
grep -q '"ok":true' own.out || { echo "pixelprobe.sh: pixelprobe failed:" >&2; tail -c 400 own.out >&2; exit 1; }

peer() {
  mkdir -p frames
  ffmpeg -nostdin -v error -y -i clip.mp4 -vf fps=1 frames/%05d.png
  ls "$PWD"/frames/*.png >list.txt
  OMP_THREAD_LIMIT=1 tesseract list.txt peer -l eng --psm 11 2>/dev/null
}
export -f peer
read -r peer_wall peer_mem <<<"$(timed peer bash -c peer)"
frames=$(grep -o '"frames":[0-9]*' own.out | cut -d: -f2)
spans=$(grep -o '"t0_ms"' own.out | wc -l)

awk -v m="$minutes" -v ow="$own_wall" -v pw="$peer_wall" -v om="$own_mem" -v pm="$peer_mem" -v f="$frames" -v s="$spans" 'BEGIN {
  printf "input: %d min 1280x720, caption changing every 5 s, 1 frame a second (%d frames, %d spans)\n", m, f, s
  printf "wall: pixelprobe %.1f s, ffmpeg fps=1 + tesseract %.1f s, ratio %.2f\n", ow, pw, ow / pw
  printf "per frame: pixelprobe %.0f ms, peer %.0f ms\n", ow * 1000 / f, pw * 1000 / f
  printf "peak memory (largest process): pixelprobe %.1f MiB, peer %.1f MiB\n", om / 1024, pm / 1024
}'
