#!/usr/bin/env bash
# Waveform peaks of a long file (10 minutes by default; picture and a 440 Hz tone, AAC stereo 48 kHz): the Studio page's
# own computePeaks in a test-build Studio window (fetch, decode in the web process, every 24th sample
# of channel 0 bucketed into 6,000 peaks) beside ffmpeg decoding the same file to PCM, piped into a
# small bucketing program of the same rule. Wall time and peak memory of each (the web process's
# VmHWM; ffmpeg's and the bucketer's max RSS), and the ratios. One run of each: the page side starts
# the whole program under Xvfb, so it is not alternated.
set -euo pipefail
source "$(dirname "$0")/bench_setup.bash"
: "${BUILD:?run as BUILD=<test build dir> bash bench/studio_peaks.sh}"
build="$(cd "$BUILD" && pwd)"
e2e="$build/tests/e2e_tests"
[ -x "$e2e" ] || { echo "studio_peaks.sh: build the test preset's e2e_tests first" >&2; exit 1; }
node="$(command -v node)" || { echo "studio_peaks.sh: node is missing" >&2; exit 1; }
# The page decodes a file whole only under 12 minutes of 48 kHz stereo floats (PEAKS_MINUTES=40 shows
# it declining a 40-minute file at once).
minutes="${PEAKS_MINUTES:-10}"

bench_work
file="$work/forty minutes.mp4"
secs=$((minutes * 60))
ffmpeg -v error -f lavfi -i "testsrc=s=320x240:r=5:d=$secs" -f lavfi -i "sine=f=440:sample_rate=48000:d=$secs" \
  -ac 2 -c:v libx264 -preset ultrafast -g 50 -c:a aac -b:a 96k -shortest "$file"

# The peer: ffmpeg to 32-bit float PCM (channel 0 only, as the page reads), bucketed in a stream.
cat >"$work/bucket.mjs" <<'JS'
const n = 6000, stride = 24, total = Number(process.argv[2]);
const out = new Float32Array(n);
let i = 0, carry = Buffer.alloc(0);
process.stdin.on('data', (b) => {
  const buf = carry.length ? Buffer.concat([carry, b]) : b;
  const whole = buf.length - (buf.length % 4);
  for (let at = 0; at < whole; at += 4, i++) {
    if (i % stride) continue;
    const k = Math.min(n - 1, Math.floor((i * n) / total));
    const v = Math.abs(buf.readFloatLE(at));
    if (v > out[k]) out[k] = v;
  }
  carry = buf.subarray(whole);
});
process.stdin.on('end', () => console.log('buckets', out.length, 'samples', i));
JS
total=$((secs * 48000))
start=$(date +%s%N)
/usr/bin/time -f "%M" -o "$work/ffmpeg.rss" ffmpeg -v error -i "$file" -map 0:a:0 -af "pan=mono|c0=c0" -f f32le -ar 48000 - \
  | /usr/bin/time -f "%M" -o "$work/bucket.rss" "$node" "$work/bucket.mjs" "$total" >/dev/null
peer_ms=$(( ($(date +%s%N) - start) / 1000000 ))
peer_kib=$(( $(cat "$work/ffmpeg.rss") + $(cat "$work/bucket.rss") ))

line=$(MARLOW_BENCH_PEAKS_FILE="$file" "$e2e" --gtest_also_run_disabled_tests \
  --gtest_filter='E2eStudio.DISABLED_BenchPeaksOfAFortyMinuteFile' 2>/dev/null | grep '^PEAKS_PAGE' || true)
[ -n "$line" ] || { echo "studio_peaks.sh: the page side did not run" >&2; exit 1; }
echo "$line"
page_ms=$(sed -n 's/.* ms=\([0-9]*\).*/\1/p' <<<"$line")
page_kib=$(sed -n 's/.*web_hwm_kib=\([0-9]*\).*/\1/p' <<<"$line")
awk -v pm="$page_ms" -v pk="$page_kib" -v fm="$peer_ms" -v fk="$peer_kib" -v m="$minutes" 'BEGIN {
  printf "peaks of a %d-minute file: page %.1f s, web process peak %.0f MiB; ffmpeg to PCM + bucketing %.1f s, %.0f MiB; ratios %.2f (time), %.1f (memory)\n",
    m, pm / 1000, pk / 1024, fm / 1000, fk / 1024, pm / fm, pk / fk }'
