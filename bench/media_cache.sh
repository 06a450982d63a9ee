#!/usr/bin/env bash
# The cache's media work beside ffmpeg on the same inputs, wall times through the bench runner
# (alternating runs, BENCH_RUNS of each, 7 by default):
# - peaks of a stereo AAC file (one in-process decode) against ffmpeg decoding the same file to
#   nothing (`-f null`), at 6 and 60 minutes, with the peak resident set of one run of each (ours
#   should stay flat as the file grows: buckets fold, samples are never kept);
# - one full and one coarse sprite pass over a 10-minute 1080p video (camera_clip.bash's
#   face_text_clip: a grainy talking head, a textured pan, captions; FOOTAGE=pattern: testsrc2, as
#   the bench ran before) against ffmpeg's own decode of its picture (`-an`: the pass reads no
#   sound), with the peak resident set of one run of each and their ratio (a pass decodes once and
#   makes its sheets by groups of tiers, so its peak should stay a small multiple of the decode's
#   whatever the length), and a full pass over the first minute of it, for the scaling from 1x to
#   10x the length (the fixed costs of a pass weigh most on the short one).
set -euo pipefail
source "$(dirname "$0")/camera_clip.bash"
: "${BUILD:?run as BUILD=<bench build dir> bash bench/media_cache.sh}"
build="$(cd "$BUILD" && pwd)"
prog="$build/bench-tools/media-cache-run"
pair="$build/bench/bench-pair"
{ [ -x "$prog" ] && [ -x "$pair" ]; } || { echo "media_cache.sh: build the bench preset first (media-cache-run, bench-pair)" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "media_cache.sh: run scripts/install-deps" >&2; exit 1; }

footage="$(footage_kind)"
work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"

ffmpeg -nostdin -v error -y -f lavfi -i "aevalsrc=0.4*sin(2*PI*220*t)*(1+0.5*sin(2*PI*0.5*t))|0.3*sin(2*PI*330*t):s=48000:d=60" \
  -c:a pcm_s16le minute.wav
make_file() { ffmpeg -nostdin -v error -y -stream_loop $(($1 - 1)) -i minute.wav -c:a aac -b:a 160k "$2"; }
make_file 6 six.m4a
make_file 60 sixty.m4a
if [ "$footage" = pattern ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=d=600:s=1920x1080:r=30" -c:v libx264 -preset veryfast -g 60 \
    -pix_fmt yuv420p ten.mp4
else
  face_text_clip 10
  mv facetext.mp4 ten.mp4
fi
ffmpeg -nostdin -v error -y -i ten.mp4 -t 60 -c copy one.mp4

peak_kb() {  # command... -> the peak resident set of its largest process, kB
  /usr/bin/time -f "%M" -o peak.txt "$@" >/dev/null 2>peak.err || { echo "media_cache.sh: $* failed:" >&2; tail -c 400 peak.err >&2; exit 1; }
  cat peak.txt
}
decode() { echo ffmpeg -nostdin -nostats -hide_banner -i "$1" -f null -; }
# picture: the decode of a video's picture alone, the sprite pass's peer.
picture() { echo ffmpeg -nostdin -nostats -hide_banner -i "$1" -an -f null -; }

status=0
for f in six sixty; do
  # shellcheck disable=SC2046 # decode prints a command line: its words are the arguments
  "$pair" "peaks $f.m4a vs ffmpeg -f null" -- "$prog" peaks "$f.m4a" 2000 -- $(decode "$f.m4a") || status=1
  # shellcheck disable=SC2046 # decode prints a command line: its words are the arguments
  echo "peak memory, $f.m4a: ours $(peak_kb "$prog" peaks "$f.m4a" 2000) kB, ffmpeg -f null $(peak_kb $(decode "$f.m4a")) kB"
done

mkdir -p sheets coarse
"$prog" sprites ten.mp4 600 sheets >sprites.out
"$prog" sprites ten.mp4 600 coarse coarse >coarse.out
echo "footage: $footage, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "sprites ten.mp4: full pass $(cat sprites.out), coarse pass $(cat coarse.out)"
# shellcheck disable=SC2046 # picture prints a command line: its words are the arguments
plain=$(peak_kb $(picture ten.mp4))
for kind in full coarse; do
  if [ $kind = full ]; then ours=$(peak_kb "$prog" sprites ten.mp4 600 sheets); else ours=$(peak_kb "$prog" sprites ten.mp4 600 coarse coarse); fi
  echo "peak memory, sprites ten.mp4 ($kind pass): ours $ours kB, ffmpeg decode $plain kB, ratio $(awk -v a="$ours" -v b="$plain" 'BEGIN { printf "%.2f", a / b }')"
done
# shellcheck disable=SC2046 # picture prints a command line: its words are the arguments
"$pair" "sprites one.mp4 (full pass) vs ffmpeg decode" -- "$prog" sprites one.mp4 60 sheets -- $(picture one.mp4) || status=1
# shellcheck disable=SC2046 # picture prints a command line: its words are the arguments
"$pair" "sprites ten.mp4 (full pass) vs ffmpeg decode" -- "$prog" sprites ten.mp4 600 sheets -- $(picture ten.mp4) || status=1
# shellcheck disable=SC2046 # picture prints a command line: its words are the arguments
"$pair" "sprites ten.mp4 (coarse pass) vs ffmpeg decode" -- "$prog" sprites ten.mp4 600 coarse coarse -- $(picture ten.mp4) || status=1
exit $status
