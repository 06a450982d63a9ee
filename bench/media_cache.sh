#!/usr/bin/env bash
# The cache's media work beside ffmpeg on the same inputs:
# - peaks of a stereo AAC file (one in-process decode) against ffmpeg decoding the same file to
#   nothing (`-f null`), at 6 and 60 minutes: the wall-time ratio and the peak resident set of
#   each (ours should stay flat as the file grows: buckets fold, samples are never kept);
# - one full sprite pass over a 10-minute video against ffmpeg's own decode of that video.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/media_cache.sh}"
build="$(cd "$BUILD" && pwd)"
prog="$build/bench/bench_media_cache"
[ -x "$prog" ] || { echo "media_cache.sh: no $prog (build the bench preset first)" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "media_cache.sh: run scripts/install-deps" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"

ffmpeg -nostdin -v error -y -f lavfi -i "aevalsrc=0.4*sin(2*PI*220*t)*(1+0.5*sin(2*PI*0.5*t))|0.3*sin(2*PI*330*t):s=48000:d=60" \
  -c:a pcm_s16le minute.wav
make_file() { ffmpeg -nostdin -v error -y -stream_loop $(($1 - 1)) -i minute.wav -c:a aac -b:a 160k "$2"; }
make_file 6 six.m4a
make_file 60 sixty.m4a
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=d=600:s=1280x720:r=30" -c:v libx264 -preset veryfast -g 60 \
  -pix_fmt yuv420p ten.mp4

timed() {  # prefix, command... -> "wall_seconds peak_kB"
  local prefix="$1"; shift
  /usr/bin/time -f "%e %M" -o "$prefix.time" "$@" >"$prefix.out" 2>"$prefix.err" || {
    echo "media_cache.sh: $* failed:" >&2; tail -c 400 "$prefix.err" >&2; exit 1; }
  cat "$prefix.time"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) b = 0.01; printf "%.2f", a / b }'; }

for f in six sixty; do
  read -r ours_wall ours_kb <<<"$(timed "peaks-$f" "$prog" peaks "$f.m4a" 2000)"
  read -r peer_wall peer_kb <<<"$(timed "null-$f" ffmpeg -nostdin -nostats -hide_banner -i "$f.m4a" -f null -)"
  echo "peaks $f.m4a: ours ${ours_wall}s ${ours_kb} kB, ffmpeg -f null ${peer_wall}s ${peer_kb} kB," \
       "ratio $(ratio "$ours_wall" "$peer_wall")"
done

mkdir -p sheets
read -r pass_wall pass_kb <<<"$(timed sprites "$prog" sprites ten.mp4 600 sheets)"
read -r dec_wall dec_kb <<<"$(timed decode ffmpeg -nostdin -nostats -hide_banner -i ten.mp4 -f null -)"
echo "sprites ten.mp4 (full pass, $(cat sprites.out)): ${pass_wall}s, ffmpeg decode ${dec_wall}s," \
     "ratio $(ratio "$pass_wall" "$dec_wall")"
mkdir -p coarse
read -r coarse_wall _ <<<"$(timed coarse "$prog" sprites ten.mp4 600 coarse coarse)"
echo "sprites ten.mp4 (coarse pass, $(cat coarse.out)): ${coarse_wall}s, ratio $(ratio "$coarse_wall" "$dec_wall")"
