#!/bin/sh
# A stand-in for every analysis child (a tool of the sidecar folder, or node given a script). It
# records how it was started in $FAKE_DIR, then behaves as the test asked there:
#   started    one line per start: the program's name
#   args       the arguments of the last start, each ended by a NUL byte
#   env        the variables the spine may set, "NAME=value" or "NAME" alone when unset, NUL ended
#   niceness   the niceness it runs at
#   out, err   printed to standard output and standard error as they are
#   code       the exit code (default 0)
#   mode       words: "flood": 100 MB in one line, then 100 MB in lines of 1,000 bytes, before the answer;
#              "fork": a background sleep left in the group (its id in sleeper.pid);
#              "hang": after the answer, a wait that only a kill ends (its id in hang.pid);
#              "writeout": the file named after --out is written (a few bytes);
#              "gate": before the answer, a wait until the file "go" is there (ten minutes at most)
d="$FAKE_DIR"
printf '%s\n' "$(basename "$0")" >> "$d/started"
: > "$d/args"
for a in "$@"; do printf '%s\0' "$a" >> "$d/args"; done
: > "$d/env"
nice > "$d/niceness"
for v in PATH TRIMHALL_FFMPEG_BIN TRIMHALL_FFPROBE_BIN TRIMHALL_WHISPER_BIN TRIMHALL_WHISPER_MODEL; do
  if eval "[ -n \"\${$v+x}\" ]"; then eval "printf '%s=%s\0' $v \"\$$v\"" >> "$d/env"; else printf '%s\0' "$v" >> "$d/env"; fi
done
mode=""
[ -f "$d/mode" ] && mode="$(cat "$d/mode")"
case "$mode" in
  *flood*)
    head -c 104857600 /dev/zero | tr '\0' 'x'
    printf '\n'
    head -c 104857600 /dev/zero | tr '\0' 'y' | fold -w 1000
    ;;
esac
case "$mode" in
  *fork*)
    sleep 600 &
    echo $! > "$d/sleeper.pid"
    ;;
esac
case "$mode" in *writeout*)
  prev=""
  for a in "$@"; do
    [ "$prev" = "--out" ] && printf 'movie' > "$a"
    prev="$a"
  done
  ;;
esac
case "$mode" in *gate*)
  i=0
  while [ ! -f "$d/go" ] && [ $i -lt 6000 ]; do sleep 0.1; i=$((i + 1)); done
  ;;
esac
# "touch": the file it names is rewritten while the analysis runs.
[ -f "$d/touch" ] && printf 'rewritten' >> "$(cat "$d/touch")"
[ -f "$d/err" ] && cat "$d/err" >&2
[ -f "$d/out" ] && cat "$d/out"
case "$mode" in *hang*)
  echo $$ > "$d/hang.pid"
  exec sleep 600
  ;;
esac
code=0
[ -f "$d/code" ] && code="$(cat "$d/code")"
exit "$code"
