#!/usr/bin/env bash
# The paper edit's units under node: buildUnits plus summary over a three-hour two-lav conversation
# (about 27,000 words with backchannels, questions, laughs and dead air) and over four times that,
# beside a JSON round trip of the same facts (the cheapest honest pass over the same words). Wall
# time through the bench runner (alternating runs, BENCH_RUNS of each, 7 by default); the two sizes
# show whether cutting units stays linear.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/paper_edit_page.sh}"
build="$(cd "$BUILD" && pwd)"
pair="$build/bench/bench-pair"
root="$(cd "$(dirname "$0")/.." && pwd)"
[ -x "$pair" ] || { echo "paper_edit_page.sh: build the bench preset first (bench-pair)" >&2; exit 1; }
node="$(command -v node)" || { echo "paper_edit_page.sh: run scripts/install-deps (node)" >&2; exit 1; }
source "$(dirname "$0")/pair_medians.bash"

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Two people taking turns of 5 to 65 words, a sentence end every nine words, a question ending
# three turns in ten, a murmur under one turn in five, a laugh after one in ten and a long pause
# after one in ten; a fixed seed, so every run cuts the same facts.
cat >"$work/make.js" <<'JS'
const hours = Number(process.argv[2]);
const vocab = 'the boat was small and we took it out on the lake every summer until it finally sank one evening'.split(' ');
const lavs = [{ speaker: 'ann', words: [] }, { speaker: 'bob', words: [] }];
const reactions = [];
let t = 0;
let k = 0;
let turn = 0;
let seed = 7;
const rnd = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
while (t < hours * 3600000) {
  const who = lavs[turn % 2];
  const n = 5 + Math.floor(rnd() * 60);
  for (let i = 0; i < n; i++) {
    let text = vocab[k++ % vocab.length];
    if (i % 9 === 8 || i === n - 1) text += i === n - 1 && rnd() < 0.3 ? '?' : '.';
    const d = 180 + Math.floor(rnd() * 200);
    who.words.push({ text, start_ms: t, end_ms: t + d });
    t += d + 40 + Math.floor(rnd() * 120);
  }
  if (rnd() < 0.1) reactions.push({ kind: 'laugh', at_ms: t + 300 });
  if (rnd() < 0.2) lavs[(turn + 1) % 2].words.push({ text: 'yeah', start_ms: t - 800, end_ms: t - 600 });
  t += rnd() < 0.1 ? 2500 : 300;
  turn++;
}
process.stdout.write(JSON.stringify({ groups: [{ id: 'g1', durationMs: t, lavs, reactions }] }));
JS
cat >"$work/ours.js" <<JS
const P = require('$root/shared/paper-edit.js');
const facts = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
const table = P.buildUnits(facts);
const text = P.summary(table);
if (table.units.length === 0 || !text.includes(' question, ')) process.exit(1);
JS
cat >"$work/roundtrip.js" <<'JS'
const text = require('fs').readFileSync(process.argv[2], 'utf8');
const doc = JSON.parse(text);
if (JSON.stringify(doc).length !== text.length) process.exit(1);
JS

for h in 3 12; do
  "$node" "$work/make.js" "$h" >"$work/f$h.json"
  "$node" "$work/ours.js" "$work/f$h.json" || { echo "paper_edit_page.sh: no units from $h hours" >&2; exit 1; }
  words=$("$node" -e 'const f = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")); console.log(f.groups[0].lavs.reduce((n, l) => n + l.words.length, 0))' "$work/f$h.json")
  line=$("$pair" "buildUnits + summary, $h hours ($words words), vs a JSON round trip" -- "$node" "$work/ours.js" "$work/f$h.json" \
    -- "$node" "$work/roundtrip.js" "$work/f$h.json") || { echo "$line"; exit 1; }
  echo "$line"
  read -r own_ms peer_ms <<<"$(pair_medians "$line")"
  awk -v n="$words" -v o="$own_ms" -v t="$peer_ms" 'BEGIN { printf "%d words: %.2f us per word (units and summary), %.2f us (JSON round trip), ratio %.2f\n", n, o * 1000 / n, t * 1000 / n, o / t }'
done
