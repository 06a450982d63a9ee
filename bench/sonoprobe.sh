#!/usr/bin/env bash
# sonoprobe beside ffmpeg's own EBU R128 meter on the same stereo file: wall times through the
# bench runner (alternating runs, BENCH_RUNS of each, 7 by default) on the 6-minute file, and
# peak memory at 6 and 60 minutes (it should stay flat: the file is measured as it streams,
# never held).
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/sonoprobe.sh}"
build="$(cd "$BUILD" && pwd)"
tool="$build/stage/lib/marlow/resources/trimhall/sidecar/sonoprobe"
[ -x "$tool" ] || { echo "sonoprobe.sh: no sonoprobe at $tool (build the bench preset first)" >&2; exit 1; }
pair="$build/bench/bench-pair"
[ -x "$pair" ] || { echo "sonoprobe.sh: no bench runner at $pair (build the bench preset first)" >&2; exit 1; }
{ command -v espeak-ng >/dev/null && command -v /usr/bin/time >/dev/null; } || { echo "sonoprobe.sh: run scripts/install-deps" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"

# One minute of programme (speech, music with a beat, applause, a pause), stereo, then looped.
espeak-ng -v en-us -s 160 -w speech.wav "Welcome back to the show. Today we talk about how small studios \
record interviews, what makes a room sound good, and why the first minute of an episode matters so much. \
Our guest has spent twenty years behind the desk and has a few stories to tell." 2>/dev/null
chord() { local e=""; for f in "$@"; do e="$e+sin(2*PI*$f*t)+0.5*sin(4*PI*$f*t)+0.3*sin(6*PI*$f*t)"; done; echo "0.06*(${e#+})"; }
music="if(lt(mod(t,4),2),$(chord 261.63 329.63 392),$(chord 220 261.63 329.63))+0.5*sin(2*PI*55*t)*exp(-20*mod(t,0.5))"
claps="0.3*(exp(-90*mod(t,0.23))+exp(-90*mod(t+0.07,0.19))+exp(-90*mod(t+0.13,0.29))+exp(-90*mod(t+0.05,0.31)))"
ffmpeg -nostdin -v error -y \
  -i speech.wav \
  -f lavfi -i "aevalsrc='$music':s=48000:d=20" \
  -f lavfi -i "anoisesrc=c=white:a=0.8:d=10:r=48000" -f lavfi -i "aevalsrc='$claps':s=48000:d=10" \
  -f lavfi -i "anullsrc=r=48000:cl=mono:d=2" \
  -filter_complex "[0]aresample=48000,apad,atrim=0:28[s];[2][3]amultiply,highpass=f=300[a];[s][1][a][4]concat=n=4:v=0:a=1,asplit[l][r0];[r0]adelay=7[r];[l][r]join=inputs=2:channel_layout=stereo" \
  -c:a pcm_s16le minute.wav
make_file() {  # minutes, name
  ffmpeg -nostdin -v error -y -stream_loop $(($1 - 1)) -i minute.wav -c:a aac -b:a 160k "$2"
}
make_file 6 six.m4a
make_file 60 sixty.m4a

seconds_of() { ffprobe -v error -show_entries format=duration -of csv=p=0 "$1"; }

# Wall seconds and the peak resident set (kB) of the largest process of the run.
timed() {  # out-prefix, command...
  local prefix="$1"; shift
  /usr/bin/time -f "%e %M" -o "$prefix.time" "$@" >"$prefix.out" 2>"$prefix.err"
  cat "$prefix.time"
}

# The peak resident set of sonoprobe's own process, sampled from /proc while it runs.
own_peak() {  # file
  "$tool" --in "$1" >own.out 2>own.err &
  local pid=$! hwm=0 v
  while kill -0 "$pid" 2>/dev/null; do
    v=$(awk '/^VmHWM:/{print $2}' "/proc/$pid/status" 2>/dev/null || true)
    [ -n "$v" ] && hwm=$v
    sleep 0.1
  done
  wait "$pid"
  echo "$hwm"
}

read -r _ sono_tree <<<"$(timed sono "$tool" --in sixty.m4a)"
grep -q '"ok":true' sono.out || { echo "sonoprobe.sh: sonoprobe failed:" >&2; tail -c 400 sono.out >&2; exit 1; }
read -r _ peer_tree <<<"$(timed peer ffmpeg -nostdin -nostats -hide_banner -i sixty.m4a -af ebur128 -f null -)"
six_own=$(own_peak six.m4a)
sixty_own=$(own_peak sixty.m4a)
read -r _ six_tree <<<"$(timed six "$tool" --in six.m4a)"

echo "input: $(awk -v d="$(seconds_of six.m4a)" 'BEGIN { printf "%.0f", d / 60 }') min stereo AAC 160k for the wall times"
status=0
"$pair" "sonoprobe vs ffmpeg -af ebur128 -f null" -- "$tool" --in six.m4a -- \
  ffmpeg -nostdin -nostats -hide_banner -i six.m4a -af ebur128 -f null - || status=1
# The meter as sonoprobe runs it (true peak, 4x oversampled): the floor of sonoprobe's wall time.
"$pair" "sonoprobe vs its true-peak meter alone" -- "$tool" --in six.m4a -- \
  ffmpeg -nostdin -nostats -hide_banner -i six.m4a -vn -map 0:a:0 -af ebur128=peak=true:framelog=info -f null - || status=1

awk -v a="$six_own" -v b="$sixty_own" -v st="$six_tree" -v lt="$sono_tree" -v pt="$peer_tree" 'BEGIN {
  printf "peak memory, sonoprobe process: 6 min %.1f MiB, 60 min %.1f MiB, ratio %.2f\n", a / 1024, b / 1024, b / a
  printf "peak memory, largest process of the run: sonoprobe 6 min %.1f MiB, 60 min %.1f MiB; ffmpeg ebur128 60 min %.1f MiB\n", st / 1024, lt / 1024, pt / 1024
}'
exit $status
