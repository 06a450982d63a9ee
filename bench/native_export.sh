#!/usr/bin/env bash
# The native export beside ffmpeg, through bench-pair, with each side's peak memory:
# - 10 minutes of 1080p30 with sound (camera_clip.bash's face_text_clip: a grainy talking head, a
#   textured pan, captions), cut into 20 clips with 3 black gaps, against the ffmpeg trim/concat
#   command with the same x264 (CRF 18, yuv420p) and AAC (48 kHz, 256k) settings;
# - a 60-minute WAV (that clip's sound, looped) to M4A against `ffmpeg -c:a aac -b:a 256k`;
# - a 60-second 9:16 sequence plan (two layers, ramps, fades, a 2x piece) on two portrait clips of
#   the same making against an ffmpeg filtergraph.
# FOOTAGE=pattern: testsrc2 and tones instead, as the bench ran before.
set -euo pipefail
source "$(dirname "$0")/camera_clip.bash"
: "${BUILD:?run as BUILD=<bench build dir> bash bench/native_export.sh}"
build="$(cd "$BUILD" && pwd)"
tool="$build/bench-tools/native_export_tool"
pair="$build/bench/bench-pair"
{ [ -x "$tool" ] && [ -x "$pair" ]; } || { echo "native_export.sh: build the bench preset first" >&2; exit 1; }

# NATIVE_EXPORT_SECONDS shortens the source for a quick check of the script itself.
seconds="${NATIVE_EXPORT_SECONDS:-600}"
hour="${NATIVE_EXPORT_WAV_SECONDS:-3600}"
footage="$(footage_kind)"
work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
if [ "$footage" = pattern ]; then
  ffmpeg -nostdin -v error -f lavfi -i "testsrc2=s=1920x1080:r=30:d=$seconds" -f lavfi -i "sine=f=440:d=$seconds" \
    -c:v libx264 -preset ultrafast -g 60 -c:a aac -shortest "$work/source.mp4"
  ffmpeg -nostdin -v error -f lavfi -i "sine=f=440:d=$hour" -ac 2 -c:a pcm_s16le "$work/hour.wav"
else
  (cd "$work" && face_text_clip $(((seconds + 59) / 60)) &&
    ffmpeg -nostdin -v error -i facetext.mp4 -t "$seconds" -c copy source.mp4 &&
    ffmpeg -nostdin -v error -stream_loop -1 -i facetext.mp4 -vn -t "$hour" -ac 2 -c:a pcm_s16le hour.wav)
fi
echo "footage: $footage, load $(cut -d' ' -f1-3 /proc/loadavg)"

mapfile -t args < <("$tool" cut-args "$seconds" "$work/source.mp4" - "$work/by-ffmpeg.mp4")
"$pair" "cut-${seconds}s-1080p" --runs "${BENCH_RUNS:-3}" -- "$tool" cut "$seconds" "$work/source.mp4" - "$work/ours.mp4" \
  -- ffmpeg "${args[@]}"
ours=$("$tool" peak -- "$tool" cut "$seconds" "$work/source.mp4" - "$work/ours.mp4")
theirs=$("$tool" peak -- ffmpeg "${args[@]}")
awk -v s="$seconds" -v o="$ours" -v t="$theirs" 'BEGIN { printf "cut-%ss-1080p peak memory: ours %d KiB, ffmpeg %d KiB, ratio %.2f\n", s, o, t, o / t }'

"$pair" "m4a-${hour}s" --runs "${BENCH_RUNS:-3}" -- "$tool" m4a "$work/hour.wav" "$work/ours.m4a" \
  -- ffmpeg -nostdin -y -v error -i "$work/hour.wav" -c:a aac -b:a 256k "$work/by-ffmpeg.m4a"
ours=$("$tool" peak -- "$tool" m4a "$work/hour.wav" "$work/ours.m4a")
theirs=$("$tool" peak -- ffmpeg -nostdin -y -v error -i "$work/hour.wav" -c:a aac -b:a 256k "$work/by-ffmpeg.m4a")
awk -v s="$hour" -v o="$ours" -v t="$theirs" 'BEGIN { printf "m4a-%ss peak memory: ours %d KiB, ffmpeg %d KiB, ratio %.2f\n", s, o, t, o / t }'

# A minute of 1080 x 1920 from two portrait sources: cuts, a double-speed piece, fades through
# black and a faded layer over the other, against the same picture drawn by an ffmpeg filtergraph.
seq_seconds="${SEQUENCE_SECONDS:-60}"
(cd "$work" && sequence_footage "$seq_seconds" && sequence_inputs "$work" "$seq_seconds")
seq_ours=("$tool" sequence "$seq_seconds" "$work/a.mp4" "$work/b.mp4" "$work/mix.wav" "$work/seq-ours.mp4")
mapfile -t seq_args < <("$tool" sequence-args "$seq_seconds" "$work/a.mp4" "$work/b.mp4" "$work/mix.wav" \
  "$work/seq-by-ffmpeg.mp4")
"$pair" "sequence-${seq_seconds}s-1080x1920" --runs "${BENCH_RUNS:-3}" -- "${seq_ours[@]}" -- ffmpeg "${seq_args[@]}"
ours=$("$tool" peak -- "${seq_ours[@]}")
theirs=$("$tool" peak -- ffmpeg "${seq_args[@]}")
awk -v s="$seq_seconds" -v o="$ours" -v t="$theirs" 'BEGIN { printf "sequence-%ss-1080x1920 peak memory: ours %d KiB, ffmpeg %d KiB, ratio %.2f\n", s, o, t, o / t }'
