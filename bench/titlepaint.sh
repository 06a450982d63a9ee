#!/usr/bin/env bash
# titlepaint beside ImageMagick's convert on the same 100 caption states (1920x1080, the three-word
# line with an outline, in the same face and size): wall time of the whole batch through the bench
# runner (alternating runs, BENCH_RUNS of each, 7 by default), and the images per second of each
# from the medians. titlepaint also draws the hot word in its own size and colour and the blurred
# drop shadow, which the convert command line leaves out, so the ratio flatters convert.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/titlepaint.sh}"
build="$(cd "$BUILD" && pwd)"
tool="$build/stage/lib/marlow/resources/trimhall/sidecar/titlepaint"
pair="$build/bench/bench-pair"
{ [ -x "$tool" ] && [ -x "$pair" ]; } || { echo "titlepaint.sh: build the bench preset first (titlepaint, bench-pair)" >&2; exit 1; }
# Debian's ImageMagick by its full path: another convert earlier on PATH is not the peer.
convert=/usr/bin/convert
font=/usr/share/fonts/truetype/liberation/LiberationSansNarrow-Bold.ttf
{ [ -x "$convert" ] && [ -f "$font" ]; } || { echo "titlepaint.sh: run scripts/install-deps" >&2; exit 1; }
source "$(dirname "$0")/pair_medians.bash"

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir ours theirs

states=100
words=(WELCOME BACK TO THE SHOW TODAY WE TALK ABOUT ROOMS)
{
  printf '{"w":1920,"h":1080,"states":['
  for i in $(seq 0 $((states - 1))); do
    [ "$i" -gt 0 ] && printf ','
    a=${words[$((i % 10))]} b=${words[$(((i + 3) % 10))]} c=${words[$(((i + 7) % 10))]}
    printf '{"words":["%s","%s","%s"],"hot":%d,"out":"%s/ours/%03d.png"}' "$a" "$b" "$c" $((i % 3)) "$work" "$i"
  done
  printf ']}'
} >manifest.json

# The same lines for convert: size 0.03 x 1080, outline 12 % of it, bottom 108 px above the foot.
cat >convert.sh <<SCRIPT
#!/usr/bin/env bash
set -e
cd "$work"
words=(${words[*]})
for i in \$(seq 0 $((states - 1))); do
  line="\${words[\$((i % 10))]} \${words[\$(((i + 3) % 10))]} \${words[\$(((i + 7) % 10))]}"
  "$convert" -size 1920x1080 xc:none -font "$font" -pointsize 32.4 -kerning 0.97 \
    -stroke black -strokewidth 3.9 -fill white -gravity south -annotate +0+108 "\$line" \
    -stroke none -annotate +0+108 "\$line" "theirs/\$(printf %03d \$i).png"
done
SCRIPT
chmod +x convert.sh

# One run of each, checked, before the timed ones.
"$tool" --manifest manifest.json >ours.out 2>ours.err
grep -q '"rendered":100' ours.out || { echo "titlepaint.sh: titlepaint failed:" >&2; cat ours.out ours.err >&2; exit 1; }
./convert.sh >theirs.out 2>theirs.err
[ "$(find theirs -mindepth 1 -maxdepth 1 | wc -l)" -eq "$states" ] || { echo "titlepaint.sh: convert failed:" >&2; cat theirs.err >&2; exit 1; }

echo "$states caption states, 1920x1080 transparent PNG"
line=$("$pair" "titlepaint batch vs convert" -- "$tool" --manifest manifest.json -- "$work/convert.sh") || { echo "$line"; exit 1; }
echo "$line"
read -r own_ms peer_ms <<<"$(pair_medians "$line")"
awk -v n="$states" -v o="$own_ms" -v t="$peer_ms" 'BEGIN {
  printf "images per second (medians): titlepaint %.1f, convert %.1f\n", n * 1000 / o, n * 1000 / t }'
