#!/usr/bin/env bash
# The effect chain's WAV writer (16-bit stereo at 48 kHz, 8192-frame blocks, flushed) beside sox
# writing the same length of 16-bit stereo WAV from its own tone generator, 20 minutes each
# (BENCH_RUNS of each, 7 by default). Our file is read back by ffprobe once.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/wav_write.sh}"
build="$(cd "$BUILD" && pwd)"
source "$(dirname "$0")/bench_setup.bash"
prog="$build/bench-tools/wav-write-run"
pair="$build/bench/bench-pair"
bench_need "$prog" "$pair"
bench_have sox ffprobe
bench_work
cd "$work"

minutes=20
"$prog" ours.wav $minutes
got=$(ffprobe -v error -show_entries stream=channels,sample_rate,duration_ts -of csv=p=0 ours.wav)
[ "$got" = "48000,2,$((minutes * 60 * 48000))" ] || { echo "wav_write.sh: ffprobe reads $got" >&2; exit 1; }
"$pair" "wav write, $minutes min 48 kHz stereo vs sox synth" -- "$prog" ours.wav $minutes \
  -- sox -n -r 48000 -c 2 -b 16 peer.wav synth $((minutes * 60)) sine 440 sine 660
