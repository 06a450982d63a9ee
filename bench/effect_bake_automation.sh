#!/usr/bin/env bash
# A 60-minute stereo bake with a fixed gain and one gain automation curve of 10,000 points
# beside ffmpeg's own gain (`-af volume`) on the same input: wall times through the bench runner
# (alternating runs, BENCH_RUNS of each, 7 by default), and the peak resident set of one run of
# each (ours holds the whole sound, as the chain does; the curve is read with a forward cursor).
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/effect_bake_automation.sh}"
build="$(cd "$BUILD" && pwd)"
prog="$build/bench-tools/media-cache-run"
pair="$build/bench/bench-pair"
{ [ -x "$prog" ] && [ -x "$pair" ]; } || { echo "effect_bake_automation.sh: build the bench preset first (media-cache-run, bench-pair)" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "effect_bake_automation.sh: run scripts/install-deps" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
ffmpeg -nostdin -v error -y -f lavfi -i "aevalsrc=0.3*sin(2*PI*220*t)|0.3*sin(2*PI*277*t):s=48000:d=3600" \
  -c:a flac hour.flac
# One point every 0.36 s, swinging between -12 dB and 0 dB.
awk 'BEGIN { printf "[{\"effect\":\"gain\",\"parameters\":{\"gain_db\":-6}},{\"effect\":\"gain\",\"automation\":{\"gain_db\":[";
             for (i = 0; i < 10000; i++) printf "%s{\"time\":%.4f,\"value\":%.3f}", (i ? "," : ""), i * 0.36, -6 + 6 * sin(i / 50.0);
             printf "]}}]" }' > chain.json

ours=("$prog" bake hour.flac @chain.json ours.wav)
peer=(ffmpeg -nostdin -nostats -hide_banner -y -i hour.flac -af "volume=-6dB" -c:a pcm_s16le peer.wav)
peak_kb() {  # command... -> the peak resident set of its largest process, kB
  /usr/bin/time -f "%M" -o peak.txt "$@" >/dev/null 2>peak.err || { echo "effect_bake_automation.sh: $* failed:" >&2; tail -c 400 peak.err >&2; exit 1; }
  cat peak.txt
}
ours_kb=$(peak_kb "${ours[@]}")
peer_kb=$(peak_kb "${peer[@]}")

"$pair" "gain + 10,000-point automation bake, 60 min stereo vs ffmpeg volume" -- "${ours[@]}" -- "${peer[@]}"
echo "peak memory: ours ${ours_kb} kB, ffmpeg volume ${peer_kb} kB"
