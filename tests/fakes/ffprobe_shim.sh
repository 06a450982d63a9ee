#!/bin/sh
# Stands in for ffprobe. FAKE_FFPROBE_MODE chooses:
#   hang         never answers (the caller's deadline must end it);
#   picture_end  passes stream questions to the real ffprobe, and answers frame questions
#                ("-read_intervals T%END") as if the picture stopped at FAKE_PICTURE_END seconds:
#                frames at T and at the end while T is before the end, none after it;
#   context      fails with an error line in ffprobe's "[ctx @ 0x...]" form naming the file.
# Every call's arguments are appended to FAKE_FFPROBE_LOG when it is set.
[ -n "$FAKE_FFPROBE_LOG" ] && printf '%s\n' "$*" >>"$FAKE_FFPROBE_LOG"
case "$FAKE_FFPROBE_MODE" in
  hang)
    exec sleep 600
    ;;
  context)
    for last; do :; done
    printf '[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55d0c0ffee00] moov atom not found\n' >&2
    printf '[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55d0c0ffee00] %s: Invalid data found when processing input\n' "$last" >&2
    exit 1
    ;;
  picture_end)
    interval=""
    prev=""
    for a; do
      [ "$prev" = "-read_intervals" ] && interval="$a"
      prev="$a"
    done
    if [ -z "$interval" ]; then exec ffprobe "$@"; fi
    t="${interval%%%*}"
    if awk -v t="$t" -v e="$FAKE_PICTURE_END" 'BEGIN { exit !(t <= e) }'; then
      printf '{"frames":[{"pts_time":"%s"},{"pts_time":"%s"}]}\n' "$t" "$FAKE_PICTURE_END"
    else
      printf '{"frames":[]}\n'
    fi
    ;;
  *)
    echo "ffprobe_shim: unknown mode '$FAKE_FFPROBE_MODE'" >&2
    exit 2
    ;;
esac
