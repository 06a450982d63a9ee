#!/usr/bin/env bash
# sonoprobe's loudness reading, old beside new, on the same five minutes of 48 kHz stereo made by
# lavfi (pink noise swelling and fading, a tone under it), once as 16-bit WAV and once as AAC:
#   new: loudness-read-run, the pass as sonoprobe now runs it (the file decoded in process,
#        libswresample, libebur128 on a thread of its own);
#   old: the meter child sonoprobe ran before, with its exact arguments (ffmpeg's ebur128 filter with
#        its frame log); the old pass read that log from a pipe line by line, which is left out.
# Wall times through the bench runner (alternating runs, BENCH_RUNS of each, 7 by default); CPU
# time (user + system) and peak resident memory from /usr/bin/time, the median of three runs each.
# Both readings are printed, to show they agree on the input. With OLD_SONOPROBE naming a sonoprobe
# built before the change, the whole tool is timed too, old beside new (its other measures run
# beside the loudness on the same cores).
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/loudness_read.sh}"
build="$(cd "$BUILD" && pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$(dirname "$0")/bench_setup.bash"
prog="$build/bench-tools/loudness-read-run"
pair="$build/bench/bench-pair"
tool="$build/stage/lib/marlow/resources/trimhall/sidecar/sonoprobe"
bench_need "$prog" "$pair" "$tool" ${OLD_SONOPROBE:+"$OLD_SONOPROBE"}
bench_have ffmpeg /usr/bin/time jq
bench_work
cd "$work"

minutes=5
ffmpeg -nostdin -v error -y -f lavfi -i "anoisesrc=c=pink:a=0.5:d=$((minutes * 60)):r=48000" \
  -f lavfi -i "anoisesrc=c=pink:a=0.5:d=$((minutes * 60)):r=48000:seed=3" \
  -f lavfi -i "sine=f=220:r=48000:d=$((minutes * 60))" \
  -filter_complex "[0][1]join=inputs=2:channel_layout=stereo,volume='0.02+0.5*(0.5+0.5*sin(2*PI*t/37))':eval=frame[n];[2]volume=0.05,aformat=channel_layouts=stereo[t];[n][t]amix=inputs=2:normalize=0" \
  -c:a pcm_s16le five.wav
ffmpeg -nostdin -v error -y -i five.wav -c:a aac -b:a 160k five.m4a

# The old meter child as a script that becomes ffmpeg (no shell left in the timing), with the
# container whitelist the tool passed, read from its one home.
whitelist=$(awk '/CONTAINER_WHITELIST =/ { f = 1; next } f { line = $0; gsub(/[ ";]/, "", line); printf "%s", line; if ($0 ~ /;/) exit }' \
  "$root/src/av/ffmpeg_input.hpp")
[ -n "$whitelist" ] || { echo "loudness_read.sh: no container whitelist in src/av/ffmpeg_input.hpp" >&2; exit 1; }
cat >old-meter.sh <<EOS
#!/bin/sh
exec ffmpeg -nostdin -nostats -hide_banner -protocol_whitelist file -format_whitelist '$whitelist' -i "file:$work/\$1" \\
  -vn -map 0:a:0 -af ebur128=peak=true:framelog=info -f null - 2>"\${LOG:-/dev/null}"
EOS
old=(sh "$work/old-meter.sh")

# "cpu_s peak_kib": the median of three runs under /usr/bin/time.
cost() {
  : >costs.txt
  for _ in 1 2 3; do
    /usr/bin/time -f "%U %S %M" -o cost.txt "$@" >/dev/null 2>cost.err || { echo "loudness_read.sh: $* failed" >&2; return 1; }
    tail -n 1 cost.txt >>costs.txt
  done
  awk '{ print $1 + $2, $3 }' costs.txt | sort -n | sed -n 2p
}

# "LABEL: cpu ..., peak memory ...": two costs side by side, new first.
ratios() {  # label new-cost old-cost
  awk -v l="$1" -v n="$2" -v o="$3" 'BEGIN {
    split(n, a, " "); split(o, b, " ")
    printf "%s: cpu (user + system) new %.2f s, old %.2f s, ratio %.2f; peak memory new %.1f MiB, old %.1f MiB\n", l, a[1], b[1], a[1] / b[1], a[2] / 1024, b[2] / 1024
  }'
}

status=0
for f in five.wav five.m4a; do
  new=$("$prog" "$f")
  LOG=old.log "${old[@]}" "$f"
  reading=$(awk '/Summary:/ { s = 1 } s && $1 ~ /^(I|LRA|Peak):$/ { printf "%s %s ", $1, $2 }' old.log)
  echo "input: $f ($minutes min stereo 48 kHz); new reads $(jq -c '{i: .integrated_lufs, lra: .lra_lu, tp: .true_peak_dbtp}' <<<"$new"), old reads $reading"
  "$pair" "loudness of $f: libebur128 in process vs ffmpeg's ebur128 child" -- "$prog" "$f" -- "${old[@]}" "$f" || status=1
  new_cost=$(cost "$prog" "$f")
  old_cost=$(cost "${old[@]}" "$f")
  ratios "loudness of $f" "$new_cost" "$old_cost"
  if [ -n "${OLD_SONOPROBE:-}" ]; then
    "$pair" "sonoprobe on $f: new beside old" -- "$tool" --in "$f" -- "$OLD_SONOPROBE" --in "$f" || status=1
    new_cost=$(cost "$tool" --in "$f")
    old_cost=$(cost "$OLD_SONOPROBE" --in "$f")
    ratios "sonoprobe on $f" "$new_cost" "$old_cost"
  fi
done
exit $status
