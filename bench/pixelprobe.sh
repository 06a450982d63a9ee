#!/usr/bin/env bash
# pixelprobe beside the Tesseract command line on the same job: a 10-minute 1280x720 clip whose
# caption changes every five seconds, read once a second. The peer is ffmpeg picking one frame a
# second (-vf fps=1) into PNG files and the tesseract program reading them all. Both read text
# with one OpenMP thread (OMP_THREAD_LIMIT=1, as pixelprobe sets for itself: Tesseract's spinning
# threads are many times slower on a busy machine). pixelprobe also runs dlib's face detector on
# every frame, which the peer does not. Wall times through the bench runner (alternating runs,
# BENCH_RUNS of each, 7 by default); per frame and peak memory from one run of each.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/pixelprobe.sh}"
build="$(cd "$BUILD" && pwd)"
tool="$build/stage/lib/marlow/resources/trimhall/sidecar/pixelprobe"
pair="$build/bench/bench-pair"
{ [ -x "$tool" ] && [ -x "$pair" ]; } || { echo "pixelprobe.sh: build the bench preset first (pixelprobe, bench-pair)" >&2; exit 1; }
bare="$build/bench-tools/picture-bare-run"
[ -x "$bare" ] || { echo "pixelprobe.sh: no picture-bare-run at $bare (build the bench preset first)" >&2; exit 1; }
{ command -v tesseract >/dev/null && command -v /usr/bin/time >/dev/null; } || { echo "pixelprobe.sh: run scripts/install-deps" >&2; exit 1; }
minutes="${MINUTES:-10}"
source "$(dirname "$0")/pair_medians.bash"

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
# The detectors' own share of the run: the same run with engines that find nothing beside it.
detectors() {  # label, tool arguments...
  local label="$1"; shift
  local line
  line=$("$pair" "$label vs the same run finding nothing" --runs "${BENCH_RUNS:-3}" -- "$tool" "$@" -- "$bare" pixelprobe "$@") || { echo "$line"; return 1; }
  echo "$line"
  read -r with without <<<"$(pair_medians "$line")"
  awk -v w="$with" -v b="$without" 'BEGIN { printf "detectors: %.0f ms of %.0f ms (%.0f %%); the rest (decoding, conversions, writing) %.0f ms\n", w - b, w, (w > 0 ? 100 * (w - b) / w : 0), b }'
}

font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
ffmpeg -nostdin -v error -y -f lavfi -i "color=c=0x203040:s=1280x720:r=25:d=$((minutes * 60))" \
  -vf "drawtext=fontfile=$font:text='Caption number %{eif\:floor(t/5)\:d} of the show':fontsize=56:fontcolor=white:x=(w-tw)/2:y=h*0.8" \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p clip.mp4

cat >peer.sh <<'PEER'
#!/usr/bin/env bash
set -e
rm -rf frames && mkdir frames
ffmpeg -nostdin -v error -y -i clip.mp4 -vf fps=1 frames/%05d.png
ls "$PWD"/frames/*.png >list.txt
OMP_THREAD_LIMIT=1 tesseract list.txt peer -l eng --psm 11 2>/dev/null
PEER
chmod +x peer.sh
ours=(env OMP_THREAD_LIMIT=1 "$tool" --in clip.mp4 --hz 1)

/usr/bin/time -f "%e %M" -o own.time "${ours[@]}" >own.out 2>own.err
grep -q '"ok":true' own.out || { echo "pixelprobe.sh: pixelprobe failed:" >&2; tail -c 400 own.out >&2; exit 1; }
/usr/bin/time -f "%e %M" -o peer.time ./peer.sh >/dev/null 2>peer.err || { echo "pixelprobe.sh: the peer failed:" >&2; tail -c 400 peer.err >&2; exit 1; }
frames=$(grep -o '"frames":[0-9]*' own.out | cut -d: -f2)
spans=$(grep -o '"t0_ms"' own.out | wc -l)

echo "input: $minutes min 1280x720, caption changing every 5 s, 1 frame a second ($frames frames, $spans spans)"
line=$("$pair" "pixelprobe vs ffmpeg fps=1 + tesseract" -- "${ours[@]}" -- "$PWD/peer.sh") || { echo "$line"; exit 1; }
echo "$line"
read -r own_ms peer_ms <<<"$(pair_medians "$line")"
detectors "pixelprobe" --in clip.mp4 --hz 1 || exit 1
read -r _ own_mem <"own.time"
read -r _ peer_mem <"peer.time"
awk -v o="$own_ms" -v p="$peer_ms" -v om="$own_mem" -v pm="$peer_mem" -v f="$frames" 'BEGIN {
  printf "per frame (medians): pixelprobe %.0f ms, peer %.0f ms\n", o / f, p / f
  printf "peak memory (largest process): pixelprobe %.1f MiB, peer %.1f MiB\n", om / 1024, pm / 1024
}'
