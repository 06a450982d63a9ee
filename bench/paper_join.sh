#!/usr/bin/env bash
# The paper edit's join of 24 one-minute clips (pile_facts.mjs --join, then render_program.mjs,
# as the job runs them) beside ffmpeg's concat demuxer re-encoding the same clips with the same
# encoder settings (libx264 veryfast crf 20, AAC 192k 48 kHz stereo, +faststart), through the
# bench runner. The clips are 640x360 at 30 fps with a tone, made once with lavfi.
set -euo pipefail
source "$(dirname "$0")/bench_setup.bash"
: "${BUILD:?run as BUILD=<bench build dir> bash bench/paper_join.sh}"
build="$(cd "$BUILD" && pwd)"
pair="$build/bench/bench-pair"
sidecar="$(cd "$(dirname "$0")/../sidecar" && pwd)"
bench_need "$pair"

bench_work
list="["
: > "$work/concat.txt"
for i in $(seq 1 24); do
  f="$work/clip$i.mp4"
  ffmpeg -v error -nostdin -y -f lavfi -i "testsrc2=size=640x360:rate=30:duration=60" \
    -f lavfi -i "sine=frequency=$((200 + i * 20)):duration=60:sample_rate=48000" \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "$f"
  [ "$i" -gt 1 ] && list+=","
  list+="{\"id\":\"C$i\",\"path\":\"$f\",\"has_audio\":true,\"token\":\"t$i\"}"
  echo "file '$f'" >> "$work/concat.txt"
done
echo "$list]" > "$work/clips.json"

cat > "$work/ours.sh" <<EOF
#!/usr/bin/env bash
set -euo pipefail
source "$(dirname "$0")/bench_setup.bash"
node "$sidecar/pile_facts.mjs" --in "$work/clips.json" --join "$work/cut.json" >/dev/null
node "$sidecar/render_program.mjs" --doc "$work/cut.json" --out "$work/ours.mp4" --w 640 --h 360 | grep -q '"ok":true'
EOF
cat > "$work/peer.sh" <<EOF
#!/usr/bin/env bash
set -euo pipefail
source "$(dirname "$0")/bench_setup.bash"
ffmpeg -v error -nostdin -y -f concat -safe 0 -i "$work/concat.txt" \
  -c:v libx264 -preset veryfast -crf 20 -pix_fmt yuv420p -r 30 \
  -c:a aac -b:a 192k -ar 48000 -ac 2 -movflags +faststart "$work/peer.mp4"
EOF
chmod +x "$work/ours.sh" "$work/peer.sh"
"$pair" "paper edit join of 24 x 1 min vs ffmpeg concat demuxer" --runs "${BENCH_RUNS:-3}" -- "$work/ours.sh" -- "$work/peer.sh"
