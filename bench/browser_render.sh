#!/usr/bin/env bash
# The browser clip render beside ffmpeg drawing the same captions with drawtext: a 30 s window
# (CLIP_SECONDS) of a 1080p30 source with a tone, reframed onto 1080 x 1920, one caption token
# every 400 ms on a backplate. Ours is render-cli.mjs (the compositor's WebKitGTK snapshots as
# RGBA overlaid by ffmpeg); the peer is one ffmpeg with a drawtext per token. Both encode with
# libx264 veryfast CRF 18 and AAC 192k. Alternating runs through the shared bench runner
# (BENCH_RUNS, 3 unless set) on one Xvfb display; prints each real-time factor and their ratio.
set -euo pipefail
source "$(dirname "$0")/pair_medians.bash"
: "${BUILD:?run as BUILD=<bench build dir> bash bench/browser_render.sh}"
build="$(cd "$BUILD" && pwd)"
render="$build/stage/lib/marlow/resources/trimhall/render"
[ -x "$render/marlow-compositor" ] || { echo "browser_render.sh: no compositor in $render (build the bench preset first)" >&2; exit 1; }
pair="$build/bench/bench-pair"
[ -x "$pair" ] || { echo "browser_render.sh: no bench runner at $pair (build the bench preset first)" >&2; exit 1; }

seconds="${CLIP_SECONDS:-30}"
work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
DISPLAY=":$(cat "$work/display")"
export DISPLAY
cd "$work"
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=1920x1080:r=30:d=$seconds" -f lavfi -i "sine=f=440:r=48000:d=$seconds" \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest source.mp4
font="$(fc-match -f '%{file}' 'Bebas Neue:bold')"
# The edit list (one segment, tokens every 400 ms) and the peer's drawtext chain for the same tokens.
awk -v s="$seconds" -v font="$font" 'BEGIN {
  n = int(s * 1000 / 400)
  printf "{\"fps\":30,\"canvas\":{\"width\":1080,\"height\":1920},\"segments\":[{\"source_in_ms\":0,\"source_out_ms\":%d,\"reframe\":{\"mode\":\"center\"}}],", s * 1000 > "edl.json"
  printf "\"captions\":{\"size\":88,\"color\":\"#ffffff\",\"highlight_color\":\"#96f4d1\",\"position_y\":0.78,\"background_on\":true,\"background_color\":\"#000000aa\",\"tokens\":[" > "edl.json"
  chain = "scale=3413:1920,crop=1080:1920"
  for (i = 0; i < n; i++) {
    a = i * 400; b = a + 380
    printf "%s{\"text\":\"word%d\",\"start_ms\":%d,\"end_ms\":%d,\"emphasis\":%s}", (i ? "," : ""), i, a, b, (i % 5 ? "false" : "true") > "edl.json"
    chain = chain sprintf(",drawtext=fontfile=%s:text=WORD%d:fontsize=88:fontcolor=%s:box=1:boxcolor=black@0.67:boxborderw=10:x=(w-tw)/2:y=h*0.78-th/2:enable=between(t\\,%.3f\\,%.3f)", font, i, (i % 5 ? "white" : "0x96f4d1"), a / 1000, b / 1000)
  }
  printf "]},\"title_card\":{\"on\":false}}\n" > "edl.json"
  print chain > "peer.vf"
}'
"$pair" "browser render vs ffmpeg drawtext, libx264 veryfast crf 18" --runs "${BENCH_RUNS:-3}" \
  -- env TRIMHALL_RENDER_DIR="$render" node "$render/render-cli.mjs" --edl edl.json --src source.mp4 --out "$work/ours.mp4" \
  -- ffmpeg -nostdin -v error -y -i source.mp4 -filter_script:v peer.vf -c:v libx264 -preset veryfast -crf 18 \
     -pix_fmt yuv420p -c:a aac -b:a 192k -ar 48000 -movflags +faststart "$work/peer.mp4" | tee line.txt
read -r ours peer <<<"$(pair_medians "$(cat line.txt)")"
awk -v o="$ours" -v p="$peer" -v s="$seconds" 'BEGIN {
  printf "real-time factor: ours %.2f, ffmpeg drawtext %.2f, ratio %.2f\n", s / (o / 1000), s / (p / 1000), (o > 0 ? p / o : 0)
}'
