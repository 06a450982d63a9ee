#!/usr/bin/env bash
# The native fast clip render beside the ffmpeg program making the same clip: a 60 s window
# (CLIP_SECONDS) of a 1080p30 source with a tone, reframed onto 1080 x 1920 with a crop that glides
# through 20 track points, H.264 (libx264 CRF 18) and AAC in MP4. ffmpeg scales to cover and crops
# with a moving x; ours draws the same cover transform per frame. Alternating runs through the
# shared bench runner (BENCH_RUNS, 3 unless set); prints the frames-per-second ratio.
set -euo pipefail
source "$(dirname "$0")/pair_medians.bash"
: "${BUILD:?run as BUILD=<bench build dir> bash bench/fast_clip.sh}"
build="$(cd "$BUILD" && pwd)"
desktop="$build/stage/bin/marlow-desktop"
[ -x "$desktop" ] || { echo "fast_clip.sh: no marlow-desktop at $desktop (build the bench preset first)" >&2; exit 1; }
pair="$build/bench/bench-pair"
[ -x "$pair" ] || { echo "fast_clip.sh: no bench runner at $pair (build the bench preset first)" >&2; exit 1; }

seconds="${CLIP_SECONDS:-60}"
work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=1920x1080:r=30:d=$seconds" -f lavfi -i "sine=f=440:r=48000:d=$seconds" \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest source.mp4
# 20 points, the subject walking from 20 % to 80 % of the width.
awk -v s="$seconds" 'BEGIN {
  printf "{\"keyframes\":["
  for (i = 0; i < 20; i++) printf "%s{\"t_ms\":%.0f,\"focus_x\":%.4f,\"focus_y\":0.5}", (i ? "," : ""), i * s * 1000 / 19, 0.2 + 0.6 * i / 19
  printf "]}\n"
}' >track.json
# The cover scale of 1920x1080 onto 1080x1920 is 1920/1080: the picture is 3413 wide; the crop's
# left edge follows the focus (0.2 -> 0.8 of the width) less half the canvas.
x="min(max(0\,(0.2+0.6*t/$seconds)*3413-540)\,3413-1080)"
"$pair" "native fast clip vs ffmpeg scale+crop libx264 crf 18" --runs "${BENCH_RUNS:-3}" \
  -- "$desktop" --render-clip --src source.mp4 --out "$work/ours.mp4" --start-ms 0 --end-ms "$((seconds * 1000))" \
     --track track.json \
  -- ffmpeg -nostdin -v error -y -i source.mp4 -vf "scale=3413:1920,crop=1080:1920:x='$x':y=0" \
     -c:v libx264 -crf 18 -pix_fmt yuv420p -c:a aac -b:a 192k -movflags +faststart "$work/peer.mp4" | tee line.txt
read -r ours peer <<<"$(pair_medians "$(cat line.txt)")"
awk -v o="$ours" -v p="$peer" -v s="$seconds" 'BEGIN {
  f = s * 30
  printf "frames per second: ours %.1f, ffmpeg %.1f, ratio %.2f\n", f / (o / 1000), f / (p / 1000), (o > 0 ? p / o : 0)
}'
