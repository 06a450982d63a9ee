#!/usr/bin/env bash
# The native fast clip render beside the ffmpeg program making the same clip: a 60 s window
# (CLIP_SECONDS) of a 1080p30 source with a stereo tone, reframed onto 1080 x 1920 with a crop that
# glides through 20 track points, H.264 (libx264 veryfast CRF 18, the same encoder settings on
# both sides) and AAC in MP4 (stereo at 256 kb/s on both sides, the sound ours writes). ffmpeg
# scales to cover and crops with a moving x; ours draws the same cover transform per frame.
# Alternating runs through the shared bench runner (BENCH_RUNS, 3 unless set) against ffmpeg's
# default (bicubic) scaler; prints the frames-per-second ratio, then the CPU time (user + system),
# peak memory and output size of CPU_RUNS more runs each (3 unless set: medians) of ours, ffmpeg
# bicubic and ffmpeg bilinear - the scaler ours samples as, which gives the same picture as ours
# (the same PSNR against a sharp reference and the same size), so the like-for-like peer.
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
# A camera's sound is stereo: a mono source would let ffmpeg encode half the sound ours does.
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=1920x1080:r=30:d=$seconds" -f lavfi -i "sine=f=440:r=48000:d=$seconds" \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -ac 2 -shortest source.mp4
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
     -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p -c:a aac -ac 2 -ar 48000 -b:a 256k -movflags +faststart "$work/peer.mp4" | tee line.txt
read -r ours peer <<<"$(pair_medians "$(cat line.txt)")"
awk -v o="$ours" -v p="$peer" -v s="$seconds" 'BEGIN {
  f = s * 30
  printf "frames per second: ours %.1f, ffmpeg %.1f, ratio %.2f\n", f / (o / 1000), f / (p / 1000), (o > 0 ? p / o : 0)
}'
# CPU and memory: /usr/bin/time, alternating, the median of CPU_RUNS runs each.
ours_cmd=("$desktop" --render-clip --src source.mp4 --out "$work/ours.mp4" --start-ms 0 --end-ms "$((seconds * 1000))" --track track.json)
peer_cmd() {
  printf '%s\0' ffmpeg -nostdin -v error -y -i source.mp4 -vf "scale=3413:1920:flags=$1,crop=1080:1920:x='$x':y=0" \
    -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p -c:a aac -ac 2 -ar 48000 -b:a 256k -movflags +faststart "$work/$1.mp4"
}
mapfile -d '' bicubic_cmd < <(peer_cmd bicubic)
mapfile -d '' bilinear_cmd < <(peer_cmd bilinear)
: >ours.cpu
: >bicubic.cpu
: >bilinear.cpu
for _ in $(seq "${CPU_RUNS:-3}"); do
  /usr/bin/time -f "%U %S %M" -a -o ours.cpu "${ours_cmd[@]}" >/dev/null 2>&1
  /usr/bin/time -f "%U %S %M" -a -o bicubic.cpu "${bicubic_cmd[@]}" >/dev/null 2>&1
  /usr/bin/time -f "%U %S %M" -a -o bilinear.cpu "${bilinear_cmd[@]}" >/dev/null 2>&1
done
median_cpu() { awk '{ print $1 + $2, $3 }' "$1" | sort -n | awk '{ c[NR] = $1; m[NR] = $2 } END { i = int((NR + 1) / 2); printf "%.1f %.0f", c[i], m[i] / 1024 }'; }
read -r ours_cpu ours_mib <<<"$(median_cpu ours.cpu)"
for peer in bicubic bilinear; do
  read -r peer_cpu peer_mib <<<"$(median_cpu "$peer.cpu")"
  awk -v n="$peer" -v oc="$ours_cpu" -v pc="$peer_cpu" -v om="$ours_mib" -v pm="$peer_mib" -v ob="$(stat -c %s ours.mp4)" -v pb="$(stat -c %s "$peer.mp4")" 'BEGIN {
    printf "CPU: ours %.1f s, ffmpeg %s %.1f s, ratio %.2f; peak: ours %d MiB, ffmpeg %d MiB; size: ours %.1f MB, ffmpeg %.1f MB\n", oc, n, pc, (pc > 0 ? oc / pc : 0), om, pm, ob / 1e6, pb / 1e6
  }'
done
