#!/bin/sh
# A stand-in for ffmpeg (or ffprobe) in the pick's probes. FAKE_ARGS, when set, receives the
# arguments one a line; FAKE_OUT says what goes to standard output.
if [ -n "$FAKE_ARGS" ]; then
  for a in "$@"; do printf '%s\n' "$a"; done > "$FAKE_ARGS"
fi
case "$FAKE_OUT" in
  empty) ;;
  jpeg-100) printf '\377\330'; head -c 98 /dev/zero ;;
  jpeg-98304) printf '\377\330'; head -c 98302 /dev/zero ;;
  jpeg-98305) printf '\377\330'; head -c 98303 /dev/zero ;;
  jpeg-99) printf '\377\330'; head -c 97 /dev/zero ;;
  png) printf '\211PNG'; head -c 500 /dev/zero ;;
  endless) printf '\377\330'; exec cat /dev/zero ;;
  fail-after-jpeg) printf '\377\330'; head -c 500 /dev/zero; exit 1 ;;
  *) printf '%s' "$FAKE_OUT" ;;
esac
