#!/usr/bin/env bash
# The multi-camera program render alone (sidecar/render_program.mjs, as the cut job runs it) beside
# the same edit rendered by one ffmpeg trim/concat command with the same encoder settings: two
# 1280x720 30 fps cameras of MINUTES minutes (1 by default) and a lav, an edit of CUTS pieces
# (20 by default) of uneven lengths turn and turn about between the cameras. Wall time and peak
# memory (the largest process of each run, ffmpeg included) of RUNS runs each, alternating.
# SCRIPT=<another render_program.mjs beside the sidecar scripts> measures an older render the same way.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
script="${SCRIPT:-$here/sidecar/render_program.mjs}"
edl="$here/shared/program-edl.js"
command -v /usr/bin/time >/dev/null || { echo "program_render.sh: /usr/bin/time is missing" >&2; exit 1; }
minutes="${MINUTES:-1}"
cuts="${CUTS:-20}"
runs="${RUNS:-1}"
seconds=$((minutes * 60))

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=1280x720:r=30:d=$seconds" -f lavfi -i "sine=f=440:d=$seconds" \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest cam1.mp4
ffmpeg -nostdin -v error -y -f lavfi -i "smptebars=s=1280x720:r=30:d=$seconds" -f lavfi -i "sine=f=300:d=$seconds" \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest cam2.mp4
ffmpeg -nostdin -v error -y -f lavfi -i "anoisesrc=d=$seconds:c=pink:r=48000:a=0.3" -ac 1 lav.wav

# The edit (pieces of 0.5 to 1.5 times the mean length, in whole frames) and the peer's graph
# made from the document's own picture pieces.
# shellcheck disable=SC2016 # a node script: its $ and backquotes are JavaScript's
node -e '
  const [secs, n, dir, edl] = [Number(process.argv[1]), Number(process.argv[2]), process.argv[3], process.argv[4]];
  let seed = 11;
  const rnd = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  const weights = Array.from({ length: n }, () => 0.5 + rnd());
  const sum = weights.reduce((a, b) => a + b, 0);
  const frames = secs * 30;
  const clips = [];
  let at = 0;
  weights.forEach((w, i) => {
    const end = i === n - 1 ? frames : Math.max(at + 1, Math.round(at + (w / sum) * frames));
    const ms = (f) => (f * 1000) / 30;
    clips.push({ id: `c${i + 1}`, sourceId: i % 2 ? "b" : "a", group: "g", angle: i % 2 ? "b" : "a", srcIn: ms(at), srcOut: ms(end), t0: ms(at) });
    at = end;
  });
  const doc = { v: 2, timebase: { fps: 30, unit: "ms" },
    sources: [{ id: "a", localPath: `${dir}/cam1.mp4`, kind: "video", channels: 1 }, { id: "b", localPath: `${dir}/cam2.mp4`, kind: "video", channels: 1 },
      { id: "m", localPath: `${dir}/lav.wav`, kind: "audio", channels: 1 }],
    groups: [{ id: "g", members: [{ sourceId: "a", offsetMs: 0 }, { sourceId: "b", offsetMs: 0 }, { sourceId: "m", offsetMs: 0, audio: { track: 0, gainDb: 0 } }] }],
    clips };
  require("fs").writeFileSync("program.json", JSON.stringify(doc));
  const E = require(edl);
  const cams = [`${dir}/cam1.mp4`, `${dir}/cam2.mp4`];
  const segs = E.flattenPicture(doc).segs;
  const parts = segs.map((s, i) => `[${cams.indexOf(s.path)}:v:0]trim=start=${s.src_in_s}:end=${s.src_out_s},setpts=PTS-STARTPTS,fps=30,scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2,setsar=1,format=yuv420p[v${i}]`);
  require("fs").writeFileSync("graph.txt", `${parts.join(";")};${segs.map((_, i) => `[v${i}]`).join("")}concat=n=${segs.length}:v=1:a=0[film];` +
    `[2:a:0]atrim=duration=${secs},asetpts=PTS-STARTPTS,aresample=48000,aformat=channel_layouts=stereo[mix]`);
' "$seconds" "$cuts" "$work" "$edl"

ours() {  # run n
  /usr/bin/time -f "%e %M" -o "ours$1.time" node "$script" --doc "$work/program.json" --out "$work/ours$1.mp4" --w 1280 --h 720 \
    > "ours$1.log" 2>&1 || { tail -n 5 "ours$1.log" >&2; exit 1; }
}
peer() {  # run n
  /usr/bin/time -f "%e %M" -o "peer$1.time" ffmpeg -nostdin -v error -y -i cam1.mp4 -i cam2.mp4 -i lav.wav \
    -filter_complex_script graph.txt -map "[film]" -map "[mix]" -c:v libx264 -preset veryfast -crf 20 -pix_fmt yuv420p \
    -r 30 -c:a aac -b:a 192k -ar 48000 -ac 2 -movflags +faststart "peer$1.mp4"
}

echo "inputs: 2 cameras 1280x720 30 fps and a lav, $minutes min; the edit: $cuts picture pieces; render: $script"
for ((i = 0; i < runs; i++)); do
  ours "$i"; echo "ours run $i: $(cat "ours$i.time")"
  peer "$i"; echo "peer run $i: $(cat "peer$i.time")"
done
frames() { ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 "$1"; }
echo "frames: ours $(frames ours0.mp4), peer $(frames peer0.mp4)"
awk '{ w += $1; m = ($2 > m ? $2 : m) } END { printf "ours: mean wall %.1f s, peak %.0f MiB\n", w / NR, m / 1024 }' ours*.time
awk '{ w += $1; m = ($2 > m ? $2 : m) } END { printf "peer: mean wall %.1f s, peak %.0f MiB\n", w / NR, m / 1024 }' peer*.time
paste <(awk '{ w += $1; m = ($2 > m ? $2 : m) } END { print w / NR, m }' ours*.time) \
      <(awk '{ w += $1; m = ($2 > m ? $2 : m) } END { print w / NR, m }' peer*.time) |
  awk '{ printf "ratio ours/peer: wall %.2f, peak memory %.2f\n", $1 / $3, $2 / $4 }'
