#!/usr/bin/env bash
# The in-process audio perception (loudness envelope, onsets, highlights) beside ffmpeg's own
# per-frame level meter (astats, reset every frame) on the same 60-minute stereo file: wall times
# through the bench runner (alternating runs, BENCH_RUNS of each, 7 by default), and peak memory
# of both at 6 and 60 minutes (ours should stay flat: the sound streams through, never held).
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/perception.sh}"
build="$(cd "$BUILD" && pwd)"
tool="$build/bench-tools/perception-probe"
[ -x "$tool" ] || { echo "perception.sh: no perception-probe at $tool (build the bench preset first)" >&2; exit 1; }
pair="$build/bench/bench-pair"
[ -x "$pair" ] || { echo "perception.sh: no bench runner at $pair (build the bench preset first)" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "perception.sh: run scripts/install-deps" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"

# One minute of programme: a tone that comes and goes, a chord bed, noise bursts; then looped.
ffmpeg -nostdin -v error -y \
  -f lavfi -i "aevalsrc='0.3*sin(2*PI*220*t)*lt(mod(t,3),1.2)+0.1*sin(2*PI*330*t)+0.05*sin(2*PI*440*t)|0.2*sin(2*PI*277*t)*lt(mod(t+1,5),2)':s=48000:d=40" \
  -f lavfi -i "anoisesrc=c=pink:a=0.3:d=20:r=48000" \
  -filter_complex "[1]aformat=channel_layouts=stereo[n];[0][n]concat=n=2:v=0:a=1" -c:a pcm_s16le minute.wav
make_file() {  # minutes, name
  ffmpeg -nostdin -v error -y -stream_loop $(($1 - 1)) -i minute.wav -c:a aac -b:a 160k "$2"
}
make_file 6 six.m4a
make_file 60 sixty.m4a


# Peak resident set (kB) of the command.
peak() {  # command...
  /usr/bin/time -f "%M" -o peak.time "$@" >peak.out 2>peak.err || { cat peak.err >&2; return 1; }
  cat peak.time
}

ours_six=$(peak "$tool" six.m4a)
ours_sixty=$(peak "$tool" sixty.m4a)
grep -q "^frames " peak.out || { echo "perception.sh: perception-probe failed" >&2; exit 1; }
peer_sixty=$(peak ffmpeg -nostdin -nostats -hide_banner -v error -i sixty.m4a -af astats=metadata=1:reset=1 -f null -)

echo "input: 60 min stereo AAC 160k at 48 kHz"
status=0
"$pair" "audio perception vs ffmpeg -af astats=metadata=1:reset=1 -f null" -- "$tool" sixty.m4a -- \
  ffmpeg -nostdin -nostats -hide_banner -v error -i sixty.m4a -af astats=metadata=1:reset=1 -f null - || status=1

awk -v a="$ours_six" -v b="$ours_sixty" -v p="$peer_sixty" 'BEGIN {
  printf "peak memory: perception 6 min %.1f MiB, 60 min %.1f MiB (ratio %.2f); ffmpeg astats 60 min %.1f MiB\n", a / 1024, b / 1024, b / a, p / 1024
}'
exit $status
