#!/usr/bin/env bash
# A multi-camera cut through the job (sync, edit, render, timeline, registration; cut-job-tool)
# beside the same render as one ffmpeg trim/concat command with the same encoder settings on the
# same inputs: two 1280x720 cameras of MINUTES minutes (10 by default) carrying one noise 1.5 s
# apart, and a lav tied to no camera (so the cut changes angle on pauses, a piece every few
# seconds). The peer's cut list is the job's own edit (its picture pieces from program.json), so
# both make the same film. Wall time and peak memory (the largest
# process of each run, children included) of RUNS runs each, alternating (1 by default: a run is
# minutes long).
set -euo pipefail
source "$(dirname "$0")/bench_setup.bash"
: "${BUILD:?run as BUILD=<build dir> bash bench/cut_job.sh}"
build="$(cd "$BUILD" && pwd)"
tool="$build/bench-tools/cut-job-tool"
sidecar="$build/stage/lib/marlow/resources/trimhall/sidecar"
bench_need "$tool"
[ -f "$sidecar/anglecut_edit.mjs" ] || { echo "cut_job.sh: no staged sidecar scripts in $sidecar" >&2; exit 1; }
bench_have /usr/bin/time node
minutes="${MINUTES:-10}"
runs="${RUNS:-1}"
seconds=$((minutes * 60))

bench_work
cd "$work"
ffmpeg -nostdin -v error -y -f lavfi -i \
  "anoisesrc=d=$((seconds + 2)):c=pink:r=48000:a=0.5,volume='if(lt(mod(t*7\,5.3)\,1.6)\,1\,0.03)':eval=frame" noise.wav
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=1280x720:r=30:d=$seconds" -ss 1.5 -t "$seconds" -i noise.wav \
  -map 0:v -map 1:a -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest cam1.mp4
ffmpeg -nostdin -v error -y -f lavfi -i "smptebars=s=1280x720:r=30:d=$seconds" -t "$seconds" -i noise.wav \
  -map 0:v -map 1:a -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest cam2.mp4
ffmpeg -nostdin -v error -y -ss 1.5 -t "$seconds" -i noise.wav -af volume=0.5 lav.wav

ours() {  # run n
  rm -rf "data$1"
  /usr/bin/time -f "%e %M" -o "ours$1.time" "$tool" "$sidecar" "$work/data$1" "$work/cam1.mp4" "$work/cam2.mp4" "$work/lav.wav" \
    2> "ours$1.log" || { cat "ours$1.log" >&2; exit 1; }
}
# The peer: the job's picture pieces as trims of the two inputs, joined, over the lav, encoded as
# the render encodes.
peer_graph() {
  # shellcheck disable=SC2016 # a node script: its $ and backquotes are JavaScript's
  node -e '
    const E = require(process.argv[1]);
    const doc = JSON.parse(require("fs").readFileSync(process.argv[2], "utf8"));
    const cams = [process.argv[3], process.argv[4]];
    const segs = E.flattenPicture(doc).segs;
    const parts = segs.map((s, i) => `[${cams.indexOf(s.path)}:v:0]trim=start=${s.src_in_s}:end=${s.src_out_s},setpts=PTS-STARTPTS,fps=30,scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2,setsar=1,format=yuv420p[v${i}]`);
    const end = segs.reduce((m, s) => Math.max(m, s.t0_s + s.src_out_s - s.src_in_s), 0);
    const a = E.audioPlan(doc).tracks[0].clips[0];
    console.log(`${parts.join(";")};${segs.map((_, i) => `[v${i}]`).join("")}concat=n=${segs.length}:v=1:a=0[film];` +
      `[2:a:0]atrim=start=${a.src_in_s}:duration=${end},asetpts=PTS-STARTPTS,aresample=48000,aformat=channel_layouts=stereo[mix]`);
  ' "$sidecar/shared/program-edl.js" "$1" "$work/cam1.mp4" "$work/cam2.mp4"
}
peer() {  # run n
  /usr/bin/time -f "%e %M" -o "peer$1.time" ffmpeg -nostdin -v error -y -i cam1.mp4 -i cam2.mp4 -i lav.wav \
    -filter_complex_script graph.txt -map "[film]" -map "[mix]" -c:v libx264 -preset veryfast -crf 20 -pix_fmt yuv420p \
    -r 30 -c:a aac -b:a 192k -ar 48000 -ac 2 -movflags +faststart "peer$1.mp4"
}

ours 0
doc="$(find "$work/data0" -name program.json | head -n 1)"
[ -n "$doc" ] || { echo "cut_job.sh: the job left no program.json" >&2; exit 1; }
peer_graph "$doc" > graph.txt
echo "inputs: 2 cameras 1280x720 30 fps and a lav, $minutes min; the job's edit: $(grep -o '"id":"c[0-9]*"' "$doc" | wc -l) picture clips"
echo "ours run 0: $(cat ours0.time) ($(tail -n 1 ours0.log))"
for ((i = 0; i < runs; i++)); do
  peer "$i"
  echo "peer run $i: $(cat "peer$i.time")"
  if ((i > 0)); then ours "$i"; echo "ours run $i: $(cat "ours$i.time")"; fi
done
# A side's mean wall time (s) and peak memory (KiB) over its runs' "%e %M" files.
side() { awk '{ w += $1; m = ($2 > m ? $2 : m) } END { print w / NR, m }' "$@"; }
read -r ours_wall ours_peak <<<"$(side ours*.time)"
read -r peer_wall peer_peak <<<"$(side peer*.time)"
awk -v ow="$ours_wall" -v om="$ours_peak" -v pw="$peer_wall" -v pm="$peer_peak" 'BEGIN {
  printf "ours: mean wall %.1f s, peak %.0f MiB\npeer: mean wall %.1f s, peak %.0f MiB\n", ow, om / 1024, pw, pm / 1024
  printf "ratio ours/peer: wall %.2f, peak memory %.2f\n", ow / pw, om / pm
}'
