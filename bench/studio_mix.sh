#!/usr/bin/env bash
# An eight-minute, four-track mix plan (a dialogue track of cuts every 20 s with envelopes, a
# second voice, a music bed under a dip, a sound track of picks) through mix_timeline.mjs, beside
# the same layout by hand in ffmpeg (amix without normalisation, then loudnorm's two passes to
# the same target and true-peak ceiling): wall times through the bench runner (alternating runs,
# BENCH_RUNS of each) and the peak resident set of one run of each, their ratios printed by the
# runner and below. Both stream; memory should not grow with MIX_MINUTES (8 by default).
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/studio_mix.sh}"
build="$(cd "$BUILD" && pwd)"
pair="$build/bench/bench-pair"
src="$(cd "$(dirname "$0")/.." && pwd)"
[ -x "$pair" ] || { echo "studio_mix.sh: build the bench preset first (bench-pair)" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "studio_mix.sh: run scripts/install-deps" >&2; exit 1; }
minutes="${MIX_MINUTES:-8}"
seconds=$((minutes * 60))

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
gen() { ffmpeg -nostdin -v error -y -f lavfi -i "$2" -ac 2 -ar 48000 -c:a pcm_s16le "$1"; }
gen voice1.wav "aevalsrc=0.3*sin(2*PI*180*t)*(0.6+0.4*sin(2*PI*3*t)):s=48000:d=$seconds"
gen voice2.wav "aevalsrc=0.25*sin(2*PI*240*t)*(0.6+0.4*sin(2*PI*2.3*t)):s=48000:d=$seconds"
gen music.wav "anoisesrc=c=pink:a=0.05:r=48000:d=$seconds"
gen sound.wav "sine=f=880:r=48000:d=5"

node - "$seconds" "$work" > plan.json <<'JS'
const [secs, dir] = [Number(process.argv[2]), process.argv[3]];
const cuts = [];
for (let t = 0; t < secs; t += 20) cuts.push({ path: `${dir}/voice1.wav`, src_in_s: t, t0_s: t, dur_s: Math.min(20, secs - t),
  env: [{ t_s: 0, gain: 0.9 }, { t_s: 10, gain: 1 }] });
const picks = [];
const sounds = [];
for (let t = 30; t + 5 < secs; t += 90) { picks.push({ start: t, end: t + 5, is_ambient: false });
  sounds.push({ path: `${dir}/sound.wav`, src_in_s: 0, t0_s: t, dur_s: 5, env: [{ t_s: 0, gain: 0.5 }] }); }
process.stdout.write(JSON.stringify({ rate: 48000, ch: 2, duration_s: secs, voices: 2, target_lufs: -14, ceiling_dbtp: -1.7,
  tolerance_lu: 0.3, max_passes: 4, seams_s: cuts.map((c) => c.t0_s).slice(1), room_tone: null, duck: { picks },
  out_path: `${dir}/ours.wav`, tracks: [
    { gain_db: 0, kind: "video", name: "A", dialogue: true, clips: cuts },
    { gain_db: -3, kind: "audio", name: "B", dialogue: true, clips: [{ path: `${dir}/voice2.wav`, src_in_s: 0, t0_s: 0, dur_s: secs, env: [] }] },
    { gain_db: -8, kind: "audio", name: "Music", dialogue: false, clips: [{ path: `${dir}/music.wav`, src_in_s: 0, t0_s: 0, dur_s: secs, env: [] }] },
    { gain_db: 0, kind: "sound", name: "Sound", dialogue: false, duck_exempt: true, clips: sounds },
  ] }));
JS

cat > peer.sh <<SH
#!/usr/bin/env bash
set -euo pipefail
cd "$work"
mix="[0:a]volume=0dB[a];[1:a]volume=-3dB[b];[2:a]volume=-8dB[c];[a][b][c]amix=inputs=3:normalize=0:duration=longest"
m=\$(ffmpeg -nostdin -hide_banner -y -i voice1.wav -i voice2.wav -i music.wav -filter_complex "\$mix,loudnorm=I=-14:TP=-1.7:print_format=json" -f null - 2>&1 | sed -n '/^{/,/^}/p')
mi=\$(echo "\$m" | sed -n 's/.*"input_i" : "\(.*\)".*/\1/p'); mtp=\$(echo "\$m" | sed -n 's/.*"input_tp" : "\(.*\)".*/\1/p')
mlra=\$(echo "\$m" | sed -n 's/.*"input_lra" : "\(.*\)".*/\1/p'); mth=\$(echo "\$m" | sed -n 's/.*"input_thresh" : "\(.*\)".*/\1/p')
ffmpeg -nostdin -v error -y -i voice1.wav -i voice2.wav -i music.wav -filter_complex \
  "\$mix,loudnorm=I=-14:TP=-1.7:measured_I=\$mi:measured_TP=\$mtp:measured_LRA=\$mlra:measured_thresh=\$mth:linear=true,aresample=48000" \
  -c:a pcm_s16le peer.wav
SH
chmod +x peer.sh
ours=(node "$src/sidecar/mix_timeline.mjs" --plan plan.json)
peer=(./peer.sh)
peak_kb() {  # command... -> the peak resident set of its largest process, kB
  /usr/bin/time -f "%M" -o peak.txt "$@" >/dev/null 2>peak.err || { echo "studio_mix.sh: $* failed:" >&2; tail -c 400 peak.err >&2; exit 1; }
  cat peak.txt
}
ours_kb=$(peak_kb "${ours[@]}")
peer_kb=$(peak_kb "${peer[@]}")
"$pair" "studio mix, $minutes min four tracks vs ffmpeg amix + loudnorm" -- "${ours[@]}" -- "${peer[@]}"
echo "peak memory (largest process), $minutes min: ours ${ours_kb} kB, ffmpeg by hand ${peer_kb} kB, ratio $(awk "BEGIN{printf \"%.2f\", $ours_kb/$peer_kb}")"
echo "real-time factor of ours: see the runner's median above against ${seconds} s of programme"
