#!/usr/bin/env bash
# titlepaint beside ImageMagick's convert on the same 100 caption states (1920x1080, the three-word
# line with an outline, in the same face and size): wall time of the whole batch, ratio, and the
# images per second of each. titlepaint also draws the hot word in its own size and colour and the
# blurred drop shadow, which the convert command line leaves out, so the ratio flatters convert.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/titlepaint.sh}"
build="$(cd "$BUILD" && pwd)"
tool="$build/stage/lib/marlow/resources/trimhall/sidecar/titlepaint"
[ -x "$tool" ] || { echo "titlepaint.sh: no titlepaint at $tool (build the bench preset first)" >&2; exit 1; }
# Debian's ImageMagick by its full path: another convert earlier on PATH is not the peer.
convert=/usr/bin/convert
font=/usr/share/fonts/truetype/liberation/LiberationSansNarrow-Bold.ttf
[ -x "$convert" ] && [ -f "$font" ] && [ -x /usr/bin/time ] || { echo "titlepaint.sh: run scripts/install-deps" >&2; exit 1; }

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
words=(${words[*]})
for i in \$(seq 0 $((states - 1))); do
  line="\${words[\$((i % 10))]} \${words[\$(((i + 3) % 10))]} \${words[\$(((i + 7) % 10))]}"
  "$convert" -size 1920x1080 xc:none -font "$font" -pointsize 32.4 -kerning 0.97 \
    -stroke black -strokewidth 3.9 -fill white -gravity south -annotate +0+108 "\$line" \
    -stroke none -annotate +0+108 "\$line" "theirs/\$(printf %03d \$i).png"
done
SCRIPT
chmod +x convert.sh

/usr/bin/time -f "%e" -o ours.time "$tool" --manifest manifest.json >ours.out 2>ours.err
grep -q '"rendered":100' ours.out || { echo "titlepaint.sh: titlepaint failed:" >&2; cat ours.out ours.err >&2; exit 1; }
/usr/bin/time -f "%e" -o theirs.time ./convert.sh >theirs.out 2>theirs.err
[ "$(ls theirs | wc -l)" -eq "$states" ] || { echo "titlepaint.sh: convert failed:" >&2; cat theirs.err >&2; exit 1; }

awk -v n="$states" -v o="$(cat ours.time)" -v t="$(cat theirs.time)" 'BEGIN {
  printf "%d caption states, 1920x1080 transparent PNG\n", n
  printf "wall: titlepaint batch %.2f s, convert %.2f s, ratio %.2f\n", o, t, o / t
  printf "images per second: titlepaint %.1f, convert %.1f\n", n / o, n / t
}'
