#!/usr/bin/env bash
# A file's measured facts, run as the analysis and the fills it launches run them (the same
# sidecars with the same arguments), beside one plain decode of the file (`ffmpeg -i facetext.mp4
# -f null -`, picture and sound):
#   apart  the shots by their own script, then picture facts and motion facts from one
#          picture_tracks.mjs run cut at those shots: two decodes of the picture, as an analysis
#          and its fills read them before
#   with   the three from one picture_tracks.mjs run, as the shots' decode of an analysis now
#          reads them (the fills then take picture facts and motion facts from the analysis cache)
#   whole  with, then the other measured fills side by side as the launcher runs them on a
#          machine with cores to spare: conform_facts.mjs, pixelprobe at 1 Hz (at most 1280
#          pixels), sonoprobe cut at the shots
#   serial the same fills one after another, as the launcher runs them with one idle core (and
#          as it ran them before)
#   ahead  pixelprobe started with the picture tracks, as an analysis with cores to spare reads
#          it ahead of its fill now, then conform facts and sonoprobe side by side once the
#          shots are known
# The analysis's sound tracks (transcript, prosody, sound energy, speakers) are not run. Input:
# MINUTES (1 by default) of facetext.mp4 (camera_clip.bash): a grainy talking head, a cut to a
# textured pan, captions throughout, with sound, 1920x1080 at 30 frames a second. Wall times
# through the bench runner (alternating runs, BENCH_RUNS of each, 3 by default; MODES to choose),
# then the CPU time (children included) and peak memory (the largest process) of one run of each,
# then (STEPS=1) one run of each step alone, the plain decode's picture and sound halves included,
# to show where a fill's time goes.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/facts_fill_whole.sh}"
build="$(cd "$BUILD" && pwd)"
side="$build/stage/lib/marlow/resources/trimhall/sidecar"
pair="$build/bench/bench-pair"
modes="${MODES:-apart with whole serial ahead}"
{ [ -f "$side/picture_tracks.mjs" ] && [ -x "$pair" ]; } || { echo "facts_fill_whole.sh: build the bench preset first (stage, bench-pair)" >&2; exit 1; }
if [[ " $modes " == *" whole "* || " $modes " == *" serial "* || " $modes " == *" ahead "* || -n "${STEPS:-}" ]] && ! { [ -x "$side/pixelprobe" ] && [ -x "$side/sonoprobe" ]; }; then
  echo "facts_fill_whole.sh: build the bench preset's pixelprobe and sonoprobe first" >&2
  exit 1
fi
{ command -v node >/dev/null && command -v ffmpeg >/dev/null && command -v /usr/bin/time >/dev/null; } || { echo "facts_fill_whole.sh: run scripts/install-deps" >&2; exit 1; }
minutes="${MINUTES:-1}"
source "$(dirname "$0")/pair_medians.bash"
source "$(dirname "$0")/camera_clip.bash"

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
face_text_clip "$minutes"
use_path_ffmpeg
# The shots' cut times in whole milliseconds, as the spine hands them to motion facts and sonoprobe.
cat >cuts.mjs <<'END'
let s = "";
process.stdin.on("data", (d) => (s += d)).on("end", () => {
  const shots = JSON.parse(s.slice(s.indexOf("{")));
  process.stdout.write(shots.boundaries.map((b) => Math.round(b.t_ms)).filter((t) => t > 0).join(","));
});
END
cat >apart.sh <<END
set -e
node "$side/shot_boundaries.mjs" --in facetext.mp4 --threshold 0.3 | grep '^__TRIMHALL_SHOTS__ {"ok":true' | node cuts.mjs >apart-cuts.txt
test "\$(node "$side/picture_tracks.mjs" --in facetext.mp4 --tracks picture_facts,motion_facts --cuts-file apart-cuts.txt | grep -c '"ok":true')" = 2
END
cat >with.sh <<END
set -e
node "$side/picture_tracks.mjs" --in facetext.mp4 --tracks shots,picture_facts,motion_facts --threshold 0.3 >with.out
test "\$(grep -c '"ok":true' with.out)" = 3
END
cat >fills.sh <<END
grep '^__TRIMHALL_SHOTS__ ' with.out | node cuts.mjs >whole-cuts.txt
conform() { node "$side/conform_facts.mjs" --in facetext.mp4 | grep -q '"ok":true'; }
pixelprobe() { "$side/pixelprobe" --in facetext.mp4 --hz 1 --max-px 1280 | grep -q '"ok":true'; }
sonoprobe() { "$side/sonoprobe" --in facetext.mp4 --ffmpeg "\$TRIMHALL_FFMPEG_BIN" --cuts-file whole-cuts.txt | grep -q '"ok":true'; }
END
cat >whole.sh <<END
set -e
bash with.sh
source fills.sh
conform & c=\$!
pixelprobe & p=\$!
sonoprobe & o=\$!
wait \$c && wait \$p && wait \$o
END
cat >ahead.sh <<END
set -e
"$side/pixelprobe" --in facetext.mp4 --hz 1 --max-px 1280 | grep -q '"ok":true' & p=\$!
bash with.sh
source fills.sh
conform & c=\$!
sonoprobe & o=\$!
wait \$c && wait \$o && wait \$p
END
cat >serial.sh <<END
set -e
bash with.sh
source fills.sh
conform
pixelprobe
sonoprobe
END
for mode in $modes; do bash "$mode.sh" || { echo "facts_fill_whole.sh: $mode failed" >&2; exit 1; }; done
peer=(ffmpeg -nostdin -v error -i facetext.mp4 -f null -)
seconds=$(ffprobe -v error -show_entries format=duration -of csv=p=0 facetext.mp4)
echo "input: ${seconds%.*} s of 1920x1080 at 30 frames a second with sound; load $(cut -d' ' -f1-3 /proc/loadavg)"
for mode in $modes; do
  line=$("$pair" "measured facts, $mode, vs one plain decode" --runs "${BENCH_RUNS:-3}" -- bash "$mode.sh" -- "${peer[@]}") || { echo "$line"; exit 1; }
  echo "$line"
  echo "$mode / plain decode: $(pair_ratio "$line")"
done
for run in $modes peer; do
  if [ "$run" = peer ]; then cmd=("${peer[@]}"); else cmd=(bash "$run.sh"); fi
  /usr/bin/time -f "%U %S %M" -o one.time "${cmd[@]}" >/dev/null 2>&1
  read -r user sys peak <one.time
  awk -v r="$run" -v u="$user" -v s="$sys" -v m="$peak" 'BEGIN { printf "cpu %s: %.1f s, peak %.0f MiB\n", r, u + s, m / 1024 }'
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
[ -n "${STEPS:-}" ] || exit 0
# Where the time goes: each step alone, one run each.
echo 20000,40000,60000 >steps-cuts.txt
step() {
  local name="$1"
  shift
  /usr/bin/time -f "%e %U %S %M" -o step.time "$@" >/dev/null 2>&1 || { echo "facts_fill_whole.sh: step $name failed" >&2; exit 1; }
  read -r wall user sys peak <step.time
  awk -v n="$name" -v w="$wall" -v u="$user" -v s="$sys" -v m="$peak" 'BEGIN { printf "step %s: %.1f s wall, %.1f s CPU, peak %.0f MiB\n", n, w, u + s, m / 1024 }'
}
echo "steps, load $(cut -d' ' -f1-3 /proc/loadavg)"
step "plain decode" "${peer[@]}"
step "plain decode, picture only" ffmpeg -nostdin -v error -i facetext.mp4 -an -f null -
step "plain decode, sound only" ffmpeg -nostdin -v error -i facetext.mp4 -vn -f null -
step "shots alone (shot_boundaries.mjs)" node "$side/shot_boundaries.mjs" --in facetext.mp4 --threshold 0.3
step "picture tracks, three from one decode" node "$side/picture_tracks.mjs" --in facetext.mp4 --tracks shots,picture_facts,motion_facts --threshold 0.3
step "picture facts alone" node "$side/picture_tracks.mjs" --in facetext.mp4 --tracks picture_facts
step "motion facts' key-frame box pass" ffmpeg -nostdin -v info -skip_frame nokey -i facetext.mp4 -map 0:v:0 -an -vf scale=640:360,cropdetect=limit=24:round=2:reset=0:skip=0 -frames:v 1500 -f null -
step "conform facts (packet scan and sound)" node "$side/conform_facts.mjs" --in facetext.mp4
step "pixelprobe at 1 Hz" "$side/pixelprobe" --in facetext.mp4 --hz 1 --max-px 1280
step "sonoprobe" "$side/sonoprobe" --in facetext.mp4 --ffmpeg "$TRIMHALL_FFMPEG_BIN" --cuts-file steps-cuts.txt
step "16 kHz mono WAV (prosody, speakers, transcript)" ffmpeg -nostdin -v error -y -i facetext.mp4 -vn -ac 1 -ar 16000 steps.wav
echo "steps done, load $(cut -d' ' -f1-3 /proc/loadavg)"
