#!/bin/sh
# A stand-in for ffmpeg in the upload copy. The output is the last argument ("file:" and a path).
# FIT_RAN, when set, is created first; FIT_MODE says what happens next:
#   length  a real copy-sized MP4 of FIT_SECONDS seconds (20 frames a second, so lengths are exact)
#   nothing exits 0 having written nothing
#   fail    writes a few bytes and exits 1
#   hang    writes a few bytes and waits to be stopped
for a; do out="$a"; done
path="${out#file:}"
if [ -n "$FIT_RAN" ]; then : > "$FIT_RAN"; fi
case "$FIT_MODE" in
  length)
    exec ffmpeg -v error -nostdin -y -f lavfi -i "testsrc=size=64x48:rate=20:duration=$FIT_SECONDS" \
      -c:v libx264 -pix_fmt yuv420p -f mp4 "$out" ;;
  nothing) exit 0 ;;
  fail) printf 'half a copy' > "$path"; exit 1 ;;
  hang) printf 'half a copy' > "$path"; exec sleep 600 ;;
esac
exit 3
