#!/usr/bin/env bash
# The sound pass's source upload of a 1.5 GB file to a loopback HTTP sink beside `curl -T` to the
# same sink: the time of each (through bench-pair), then the peak resident memory of one run of
# each (GNU time's maximum resident set size): the signed-link PUT, and the form POST beside
# curl's own multipart upload (-F) of the same file.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/sound_upload.sh}"
build="$(cd "$BUILD" && pwd)"
prog="$build/bench-tools/sound_upload_tool"
sink_prog="$build/bench-tools/uploads_tool"
pair="$build/bench/bench-pair"
{ [ -x "$prog" ] && [ -x "$sink_prog" ] && [ -x "$pair" ]; } || { echo "sound_upload.sh: build the bench preset first" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
sink_pid=""
trap '[ -n "$sink_pid" ] && kill "$sink_pid"; rm -rf "$work"' EXIT
head -c 1610612736 /dev/urandom > "$work/big.bin"
"$sink_prog" sink "$work/port" & sink_pid=$!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.05; done
url="http://127.0.0.1:$(cat "$work/port")/brightmoss-video-uploads/media/big.bin"

"$pair" sound-upload-1.5GB --runs "${BENCH_RUNS:-3}" -- "$prog" put "$work/big.bin" "$url" \
  -- curl -sS -o /dev/null -H "Content-Type: video/mp4" -H "Expect:" -T "$work/big.bin" "$url"

peak() { /usr/bin/time -f "%M" "$@" 2>&1 >/dev/null | tail -n 1; }
echo "peak RSS KiB, signed-link PUT: ours $(peak "$prog" put "$work/big.bin" "$url")," \
  "curl -T $(peak curl -sS -o /dev/null -H "Content-Type: video/mp4" -H "Expect:" -T "$work/big.bin" "$url")"
echo "peak RSS KiB, form POST: ours $(peak "$prog" form "$work/big.bin" "$url")," \
  "curl -F $(peak curl -sS -o /dev/null -H "Expect:" -F "file=@$work/big.bin" "$url")"
