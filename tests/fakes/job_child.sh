#!/bin/sh
# A stand-in for an editing job's child (a sidecar or ffmpeg): each mode behaves in one way the
# job's child run must survive. PIDFILE, when given, receives "<own pid> <grandchild pid>".
mode="$1"
pidfile="$2"

case "$mode" in
  progress)
    printf '__MARLOW_PROGRESS__ {"pct":12.5,"what":"camera two","path":"/home/me/a.mov","stage":"theirs"}\n'
    printf 'plain words\n'
    printf '__MARLOW_PROGRESS__ {"i":3,"n":9}\r\n'
    printf '__ANSWER__ {"ok":true,"first":1}\n'
    printf '__ANSWER__ {"ok":true,"second":2}\n'
    echo "said on stderr" >&2
    exit 3
    ;;
  progress-done)
    # One progress line, then a clean end.
    printf '__MARLOW_PROGRESS__ {"pct":100}\n'
    printf '__ANSWER__ {"ok":true}\n'
    exit 0
    ;;
  stubborn)
    # Ignores TERM, and so does its grandchild; only KILL ends them.
    trap '' TERM
    sh -c 'trap "" TERM; while :; do sleep 1; done' &
    echo "$$ $!" > "$pidfile"
    while :; do sleep 1; done
    ;;
  leaves-grandchild)
    # Ends by itself at once, leaving a grandchild that holds standard output open.
    sh -c 'trap "" TERM; while :; do sleep 1; done' &
    echo "$$ $!" > "$pidfile"
    echo "finished"
    exit 0
    ;;
  polite)
    # Ends cleanly on TERM.
    trap 'exit 0' TERM
    echo "$$ 0" > "$pidfile"
    while :; do sleep 1; done
    ;;
  sleeper)
    echo "$$ 0" > "$pidfile"
    exec sleep 120
    ;;
  flood)
    # 40 MiB of short lines, then a progress line past the kept part.
    yes 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx' | head -c 41943040
    printf '__MARLOW_PROGRESS__ {"pct":99}\n'
    ;;
  endless-line)
    # 100 MiB without a line feed, then one progress line.
    head -c 104857600 /dev/zero | tr '\0' 'a'
    printf '\n__MARLOW_PROGRESS__ {"pct":5}\n'
    ;;
  stderr-flood)
    head -c 10485760 /dev/zero | tr '\0' 'e' >&2
    printf 'LAST WORDS' >&2
    printf 'done\n'
    ;;
  progress-lines)
    # COUNT progress lines among filler, for the bench.
    i=0
    while [ "$i" -lt "${COUNT:-1000}" ]; do
      printf '__MARLOW_PROGRESS__ {"i":%d,"n":%d}\n' "$i" "${COUNT:-1000}"
      i=$((i + 1))
    done
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
