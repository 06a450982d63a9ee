#!/usr/bin/env bash
# The two-layer sequence render (native_export_tool sequence: two 1080 x 1920 sources, cuts, a
# double-speed piece, fades through black and a faded layer over the other) beside the same
# picture drawn by an ffmpeg filtergraph (trim, setpts, scale, crop, concat, fade, an
# alpha-faded overlay) with the same encoder settings, on the same generated inputs (the portrait
# talking head, pan and captions of camera_clip.bash's sequence_footage, with its sound;
# FOOTAGE=pattern: test patterns and a tone):
# - RUNS runs of each (3 by default) alternating, of SEQUENCE_SECONDS (60 by default): wall time, CPU
#   time (user + system) and peak memory from /usr/bin/time -v, each with the load average at
#   its start, then the medians and their ratios;
# - the scaling of length: one run of each at BASE_SECONDS (6 by default) times each of SCALES
#   ("1 2 5 10"): time should grow in proportion, memory stay flat.
# OLD=<another native_export_tool> adds an older build to the alternating runs and prints the
# PSNR of its output against this build's (the frames should be the same picture).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/bench_setup.bash"
source "$here/camera_clip.bash"
: "${BUILD:?run as BUILD=<bench build dir> bash bench/sequence_render.sh}"
build="$(cd "$BUILD" && pwd)"
tool="$build/bench-tools/native_export_tool"
bench_need "$tool"
bench_have ffmpeg /usr/bin/time awk
old="${OLD:-}"
[ -z "$old" ] || bench_need "$old"
runs="${RUNS:-3}"
seconds="${SEQUENCE_SECONDS:-60}"
base="${BASE_SECONDS:-6}"
scales="${SCALES:-1 2 5 10}"
footage_kind >/dev/null
bench_work
longest="$seconds"
for k in $scales; do [ $((base * k)) -le "$longest" ] || longest=$((base * k)); done
(cd "$work" && sequence_footage "$longest")
echo "footage: $(footage_kind), load $(cut -d' ' -f1-3 /proc/loadavg)"
# make_inputs DIR SECONDS: the two sources and the sound, SECONDS long.
make_inputs() { (cd "$work" && sequence_inputs "$1" "$2"); }

# measure NAME CMD...: one run under /usr/bin/time -v; prints "NAME wall_ms cpu_ms peak_kib load".
measure() {
  local name="$1"
  shift
  local load
  load=$(cut -d' ' -f1 /proc/loadavg)
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" || {
    echo "$name failed:" >&2
    cat "$work/err.txt" >&2
    exit 1
  }
  awk -v name="$name" -v load="$load" '
    /Elapsed \(wall clock\)/ { n = split($NF, p, ":"); wall = 0; for (i = 1; i <= n; i++) wall = wall * 60 + p[i] }
    /User time/ { user = $NF } /System time/ { sys = $NF } /Maximum resident/ { peak = $NF }
    END { printf "%s %d %d %d %s\n", name, wall * 1000, (user + sys) * 1000, peak, load }' "$work/time.txt"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# side_by_side LABEL DIR SECONDS RUNS: the alternating runs and their medians.
side_by_side() {
  local label="$1" dir="$2" s="$3" n="$4" r
  local ours=("$tool" sequence "$s" "$dir/a.mp4" "$dir/b.mp4" "$dir/mix.wav" "$dir/ours.mp4")
  local peer
  mapfile -t peer < <("$tool" sequence-args "$s" "$dir/a.mp4" "$dir/b.mp4" "$dir/mix.wav" "$dir/peer.mp4")
  : >"$work/lines.txt"
  for ((r = 1; r <= n; r++)); do
    measure ours "${ours[@]}" | tee -a "$work/lines.txt"
    measure ffmpeg ffmpeg "${peer[@]}" | tee -a "$work/lines.txt"
    if [ -n "$old" ]; then
      measure old "$old" sequence "$s" "$dir/a.mp4" "$dir/b.mp4" "$dir/mix.wav" "$dir/old.mp4" | tee -a "$work/lines.txt"
    fi
  done
  local who col
  for who in ours ffmpeg ${old:+old}; do
    printf '%s %s median:' "$label" "$who"
    for col in 2 3 4; do
      printf ' %s' "$(awk -v w="$who" -v c="$col" '$1 == w { print $c }' "$work/lines.txt" | median)"
    done
    printf ' (wall ms, cpu ms, peak KiB); loads %s\n' \
      "$(awk -v w="$who" '$1 == w { printf "%s%s", sep, $5; sep = "," }' "$work/lines.txt")"
  done
  awk -v label="$label" '
    { wall[$1] = wall[$1] " " $2; cpu[$1] = cpu[$1] " " $3; peak[$1] = peak[$1] " " $4 }
    function med(s,   n, v, i, j, t) { n = split(s, v, " "); for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
      return (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }
    END { printf "%s ratio of medians, ours / ffmpeg: wall %.2f, cpu %.2f, peak memory %.2f\n", label,
            med(wall["ours"]) / med(wall["ffmpeg"]), med(cpu["ours"]) / med(cpu["ffmpeg"]), med(peak["ours"]) / med(peak["ffmpeg"]) }' \
    "$work/lines.txt"
  if [ -n "$old" ]; then
    printf '%s PSNR of this build against the older one: ' "$label"
    ffmpeg -nostdin -v info -i "$dir/ours.mp4" -i "$dir/old.mp4" -lavfi psnr -f null - 2>&1 | grep -o 'average:[0-9.inf]*' || echo '?'
  fi
}

make_inputs "$work/long" "$seconds"
side_by_side "sequence-${seconds}s-1080x1920" "$work/long" "$seconds" "$runs"
rm -rf "$work/long"

for k in $scales; do
  s=$((base * k))
  make_inputs "$work/x$k" "$s"
  side_by_side "sequence-scaling-${k}x-${s}s" "$work/x$k" "$s" 1
  rm -rf "$work/x$k"
done
