#!/usr/bin/env bash
# Small upload copies and uploads beside their peers, through bench-pair:
# - the small copy of a 2-minute 1080p clip against the same ffmpeg command run by hand (the
#   arguments printed by our own code), with each side's real-time factor;
# - the streamed upload of a 400 MB file to a loopback HTTP sink against `curl -T` to the same sink.
# - a finished cut's upload copy (a 5-minute 1080p cut) against the same ffmpeg arguments run by
#   hand, with each side's real-time factor, and the cut's upload of the 400 MB file beside curl -T.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/uploads.sh}"
build="$(cd "$BUILD" && pwd)"
prog="$build/bench-tools/uploads_tool"
pair="$build/bench/bench-pair"
{ [ -x "$prog" ] && [ -x "$pair" ]; } || { echo "uploads.sh: build the bench preset first" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
sink_pid=""
trap '[ -n "$sink_pid" ] && kill "$sink_pid"; rm -rf "$work"' EXIT
seconds=120
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=s=1920x1080:r=30:d=$seconds" -f lavfi -i "sine=d=$seconds" \
  -c:v libx264 -preset ultrafast -g 60 -c:a aac "$work/clip.mp4"

mapfile -t args < <("$prog" small-args "$work/clip.mp4" "$work/by-hand.mp4")
line=$("$pair" small-copy --runs "${BENCH_RUNS:-3}" -- "$prog" small "$work/clip.mp4" -- ffmpeg "${args[@]}")
echo "$line"
# Real-time factor: seconds of footage per second of encoding, from each side's median. The
# runner prints "median <value> ms" per side, then "median ratio <r>", which is not a time.
rtf() {
  awk -v d="$2" -v what="$1" '{
    for (i = 1; i < NF; i++) if ($i == "median" && $(i + 2) == "ms") m[++n] = $(i + 1) / 1000
    if (n == 2 && m[1] > 0 && m[2] > 0)
      printf "%s real-time factor: ours %.1fx, ffmpeg by hand %.1fx\n", what, d / m[1], d / m[2]
    else { print "uploads.sh: could not read both medians from the runner line" > "/dev/stderr"; exit 1 }
  }'
}
echo "$line" | rtf small-copy "$seconds"

cut_seconds=300
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=s=1920x1080:r=30:d=$cut_seconds" -f lavfi -i "sine=d=$cut_seconds" \
  -c:v libx264 -preset ultrafast -g 60 -c:a aac "$work/cut.mp4"
mapfile -t fit < <("$prog" fit-args "$work/cut.mp4" "$cut_seconds" "$work/fit-by-hand.mp4")
line=$("$pair" upload-copy --runs "${BENCH_RUNS:-3}" -- "$prog" fit "$work/cut.mp4" "$cut_seconds" -- ffmpeg "${fit[@]}")
echo "$line"
echo "$line" | rtf upload-copy "$cut_seconds"

head -c 419430400 /dev/urandom > "$work/big.bin"
"$prog" sink "$work/port" & sink_pid=$!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.05; done
url="http://127.0.0.1:$(cat "$work/port")/brightmoss-video-uploads/media/big.bin"
# The sink never answers "100 Continue", so curl is told not to ask for one: otherwise it waits
# its one-second expect timeout before sending the body, and the figure times that wait.
"$pair" upload-400MB --runs "${BENCH_RUNS:-5}" -- "$prog" upload "$work/big.bin" "$url" \
  -- curl -sS -o /dev/null -H "Content-Type: video/mp4" -H "Expect:" -T "$work/big.bin" "$url"
"$pair" cut-upload-400MB --runs "${BENCH_RUNS:-5}" -- "$prog" cut-upload "$work/big.bin" "$url" \
  -- curl -sS -o /dev/null -H "Content-Type: video/mp4" -H "Expect:" -T "$work/big.bin" "$url"
