#!/usr/bin/env bash
# Text on a busy background: twelve caption lines (DejaVu Sans 30 px, white, yellow and light
# cyan in turn) across a colourful fractal (lavfi mandelbrot), and a small red tag (16 px), in one
# 1280x720 picture. Before: the picture read whole by Tesseract's sparse-text mode, which is what
# pixelprobe did (the tesseract program, --psm 11, one OpenMP thread). After: pixelprobe, which
# also finds each line by its letters and reads it alone, enlarged and made black on white.
# Lines read whole ("number N of the caption") and the tag for each, then wall times through the
# bench runner (alternating runs, BENCH_RUNS of each, 3 by default) and peak memory of one run.
# pixelprobe also runs dlib's face detector on the picture, which the peer does not.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/pixelprobe_busy.sh}"
build="$(cd "$BUILD" && pwd)"
tool="$build/stage/lib/marlow/resources/trimhall/sidecar/pixelprobe"
pair="$build/bench/bench-pair"
{ [ -x "$tool" ] && [ -x "$pair" ]; } || { echo "pixelprobe_busy.sh: build the bench preset first (pixelprobe, bench-pair)" >&2; exit 1; }
{ command -v tesseract >/dev/null && command -v /usr/bin/time >/dev/null; } || { echo "pixelprobe_busy.sh: run scripts/install-deps" >&2; exit 1; }
runs="${BENCH_RUNS:-3}"
source "$(dirname "$0")/pair_medians.bash"

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"

font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
words=(Alpha Bravo Charlie Delta Echo Foxtrot Golf Hotel India Juliet Kilo Lima)
colours=(white yellow 0x80FFFF)
graph=""
for i in $(seq 0 11); do
  graph+="drawtext=fontfile=$font:text='${words[$i]} line number $((i + 1)) of the caption':fontsize=30:fontcolor=${colours[$((i % 3))]}:x=(w-tw)/2:y=$((30 + 56 * i)),"
done
graph+="drawtext=fontfile=$font:text='LIVE':fontsize=16:fontcolor=0xE01010:x=1000:y=60"
ffmpeg -nostdin -v error -y -f lavfi -i "mandelbrot=s=1280x720:r=10:start_scale=0.3" -vf "$graph" -frames:v 1 busy.png

ours=(env OMP_THREAD_LIMIT=1 "$tool" --images busy.png)
peer=(env OMP_THREAD_LIMIT=1 tesseract busy.png stdout --psm 11 -l eng)
/usr/bin/time -f "%e %M" -o own.time "${ours[@]}" >own.out 2>/dev/null
grep -q '"ok":true' own.out || { echo "pixelprobe_busy.sh: pixelprobe failed:" >&2; tail -c 400 own.out >&2; exit 1; }
/usr/bin/time -f "%e %M" -o peer.time "${peer[@]}" >peer.out 2>/dev/null

# Lines read whole, and the tag: in the answer's strings for pixelprobe, in the text for tesseract.
count() {  # file
  local n=0
  for i in $(seq 1 12); do grep -q "number $i of the caption" "$1" && n=$((n + 1)); done
  echo "$n"
}
grep -o '"s":"[^"]*"' own.out >own.lines || true
tag() { grep -qw LIVE "$1" && echo read || echo "not read"; }
echo "input: one 1280x720 picture, 12 caption lines on a fractal and a 16 px red tag"
echo "before (Tesseract on the whole picture): $(count peer.out) of 12 lines, tag $(tag peer.out)"
echo "after (pixelprobe): $(count own.lines) of 12 lines, tag $(tag own.lines)"
line=$("$pair" "pixelprobe vs tesseract --psm 11 on a busy picture" --runs "$runs" -- "${ours[@]}" -- "${peer[@]}") || { echo "$line"; exit 1; }
echo "$line"
read -r _ own_mem <own.time
read -r _ peer_mem <peer.time
awk -v om="$own_mem" -v pm="$peer_mem" 'BEGIN { printf "peak memory: pixelprobe %.1f MiB, tesseract %.1f MiB\n", om / 1024, pm / 1024 }'
