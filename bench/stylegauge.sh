#!/usr/bin/env bash
# stylegauge's dense join pass beside ffmpeg doing the same decoding and reduction: every frame of
# the first two minutes (3600 frames at 30 a second, the pass's limit) scaled to 64 x 64 by area
# and turned grey (-vf scale=64:64:flags=area,format=gray -f null -). The pass's own cost is the
# difference between the medians of a run with --full and of one without. Wall times through the
# bench runner (alternating runs, BENCH_RUNS of each, 7 by default); peak memory of one run each.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/stylegauge.sh}"
build="$(cd "$BUILD" && pwd)"
tool="$build/stage/lib/marlow/resources/trimhall/sidecar/stylegauge"
pair="$build/bench/bench-pair"
{ [ -x "$tool" ] && [ -x "$pair" ]; } || { echo "stylegauge.sh: build the bench preset first (stylegauge, bench-pair)" >&2; exit 1; }
bare="$build/bench-tools/picture-bare-run"
[ -x "$bare" ] || { echo "stylegauge.sh: no picture-bare-run at $bare (build the bench preset first)" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "stylegauge.sh: run scripts/install-deps" >&2; exit 1; }
source "$(dirname "$0")/pair_medians.bash"

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
# The detectors' own share of the run: the same run with engines that find nothing beside it.
detectors() {  # label, tool arguments...
  local label="$1"; shift
  local line
  line=$("$pair" "$label vs the same run finding nothing" --runs "${BENCH_RUNS:-3}" -- "$tool" "$@" -- "$bare" stylegauge "$@") || { echo "$line"; return 1; }
  echo "$line"
  read -r with without <<<"$(pair_medians "$line")"
  awk -v w="$with" -v b="$without" 'BEGIN { printf "detectors: %.0f ms of %.0f ms (%.0f %%); the rest (decoding, conversions, writing) %.0f ms\n", w - b, w, (w > 0 ? 100 * (w - b) / w : 0), b }'
}

# Two minutes (CLIP_SECONDS) of 1080p at 30 frames a second with a cut every 4 s.
seconds="${CLIP_SECONDS:-120}"
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=1920x1080:r=30:d=$seconds" -f lavfi -i "smptehdbars=s=1920x1080:r=30:d=$seconds" \
  -filter_complex "[0][1]blend=all_expr='if(lt(mod(T,8),4),A,B)',format=yuv420p" -c:v libx264 -preset veryfast clip.mp4

full=("$tool" --in clip.mp4 --full)
sampled=("$tool" --in clip.mp4)
peer=(ffmpeg -nostdin -nostats -hide_banner -i clip.mp4 -frames:v 3600 -vf 'scale=64:64:flags=area,format=gray' -f null -)
/usr/bin/time -f "%M" -o full.time "${full[@]}" >full.out 2>full.err
grep -q '"transitions"' full.out || { echo "stylegauge.sh: stylegauge --full failed:" >&2; tail -c 400 full.out >&2; exit 1; }
/usr/bin/time -f "%M" -o peer.time "${peer[@]}" >/dev/null 2>peer.err
joins=$(grep -o '"joins":[0-9]*' full.out | cut -d: -f2)

echo "input: $seconds s 1920x1080 30 fps, a cut every 4 s ($joins joins found)"
status=0
peer_line=$("$pair" "stylegauge --full vs ffmpeg area 64x64 gray" -- "${full[@]}" -- "${peer[@]}") || status=1
echo "$peer_line"
own_line=$("$pair" "stylegauge --full vs stylegauge sampled" -- "${full[@]}" -- "${sampled[@]}") || status=1
echo "$own_line"
detectors "stylegauge --full" --in clip.mp4 --full || status=1
read -r _ peer_ms <<<"$(pair_medians "$peer_line")"
read -r full_ms sampled_ms <<<"$(pair_medians "$own_line")"
awk -v f="$full_ms" -v s="$sampled_ms" -v p="$peer_ms" -v fm="$(cat full.time)" -v pm="$(cat peer.time)" 'BEGIN {
  d = f - s
  printf "dense pass (medians): %.0f ms (--full %.0f ms less sampled %.0f ms), ffmpeg %.0f ms, ratio %.2f\n", d, f, s, p, (p > 0 ? d / p : 0)
  printf "peak memory: stylegauge --full %.1f MiB, ffmpeg %.1f MiB\n", fm / 1024, pm / 1024
}'
exit $status
