#!/usr/bin/env bash
# perception_analyze with sonoprobe and pixelprobe over a 10-minute clip (BENCH_MINUTES to change it) (picture and sound,
# hashed afresh each run) beside the same work by hand: sha256sum of the file, then the two tools
# with the same arguments. Wall times through the bench runner (alternating runs, BENCH_RUNS of
# each, 7 by default); the ratio is what the spine adds around its children.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/spine.sh}"
build="$(cd "$BUILD" && pwd)"
tool="$build/bench-tools/spine-run"
pair="$build/bench/bench-pair"
res="$build/stage/lib/marlow/resources/trimhall"
for f in "$tool" "$pair" "$res/sidecar/sonoprobe" "$res/sidecar/pixelprobe"; do
  [ -x "$f" ] || { echo "spine.sh: no $f (build the bench preset first)" >&2; exit 1; }
done

minutes="${BENCH_MINUTES:-10}"
[[ "$minutes" =~ ^[0-9]{1,3}$ && "$minutes" -ge 1 ]] || { echo "spine.sh: BENCH_MINUTES must be a whole number from 1" >&2; exit 1; }
seconds=$((minutes * 60))
work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=1280x720:r=30:d=$seconds" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000:d=$seconds" -c:v libx264 -preset veryfast -crf 28 -c:a aac -shortest clip.mp4

ffmpeg_bin="$(command -v ffmpeg)"
"$tool" "$res" "$work/clip.mp4" sonoprobe pixelprobe >/dev/null || { echo "spine.sh: the spine run failed" >&2; "$tool" "$res" "$work/clip.mp4" sonoprobe pixelprobe >&2; exit 1; }

echo "input: $minutes min 1280x720 30 fps H.264 with AAC sound"
"$pair" "perception_analyze (sonoprobe, pixelprobe) vs sha256sum + the two tools by hand" -- \
  "$tool" "$res" "$work/clip.mp4" sonoprobe pixelprobe -- \
  sh -c "sha256sum '$work/clip.mp4' >/dev/null && '$res/sidecar/sonoprobe' --in '$work/clip.mp4' --ffmpeg '$ffmpeg_bin' >/dev/null && '$res/sidecar/pixelprobe' --in '$work/clip.mp4' --hz 1 --max-px 1280 >/dev/null"
