#!/usr/bin/env bash
# The brief and note page rules under node. selectForBrief over a three-hour transcript (27,000
# words) and four times that, beside a JSON round trip of the same document (the cheapest honest
# pass over the same words); then extractBrief plus clausesOf on a 100 KB sentence, beside one
# linear regular-expression scan of it. Wall time through the bench runner (alternating runs,
# BENCH_RUNS of each, 7 by default); the two transcript sizes show whether selection stays linear.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/brief_notes.sh}"
build="$(cd "$BUILD" && pwd)"
pair="$build/bench/bench-pair"
root="$(cd "$(dirname "$0")/.." && pwd)"
[ -x "$pair" ] || { echo "brief_notes.sh: build the bench preset first (bench-pair)" >&2; exit 1; }
node="$(command -v node)" || { echo "brief_notes.sh: run scripts/install-deps (node)" >&2; exit 1; }
source "$(dirname "$0")/pair_medians.bash"

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Speech at 2.5 words a second with a sentence end every 14 words, a question every 98 and a pause
# every 200; a laugh and an energy sample now and then.
cat >"$work/make.js" <<'JS'
const n = Number(process.argv[2]);
const vocab = ['so', 'the', 'thing', 'about', 'editing', 'is', 'that', 'you', 'never', 'really', 'finish', 'it', 'haha', 'okay'];
const words = [];
const energy = [];
const reactions = [];
let t = 0;
for (let i = 0; i < n; i++) {
  const end = i % 14 === 13;
  words.push({ text: vocab[(i * 7) % vocab.length] + (end ? (i % 98 === 97 ? '?' : '.') : ''), start_ms: t, end_ms: t + 300 });
  if (i % 5 === 0) energy.push({ t_ms: t, rms: ((i * 13) % 100) / 100 });
  if (i % 300 === 0) reactions.push({ t_ms: t + 400, kind: 'laughter', conf: ((i * 7) % 10) / 10 });
  t += 400 + (i % 200 === 199 ? 900 : 0);
}
process.stdout.write(JSON.stringify({ words, energy, reactions }));
JS
cat >"$work/select.js" <<JS
const B = require('$root/shared/brief.js');
const S = require('$root/shared/brief-select.js');
const doc = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
const brief = B.extractBrief('a ten minute cut for strangers, open with the hook, punchy, leave the intro alone');
const r = S.selectForBrief(doc, brief.ledger);
if (!r.ok || r.selection.selected.length === 0) process.exit(1);
JS
cat >"$work/roundtrip.js" <<'JS'
const text = require('fs').readFileSync(process.argv[2], 'utf8');
const doc = JSON.parse(text);
if (JSON.stringify(doc).length !== text.length) process.exit(1);
JS
# A long pasted note: clauses, lengths, tones and protections over and over, 100 KB in all.
cat >"$work/sentence.js" <<'JS'
const unit = 'a four minute cut for fans, open with the hook and keep it punchy; leave the intro alone, then drop the tangent about the dog ';
process.stdout.write(unit.repeat(Math.ceil(102400 / unit.length)).slice(0, 102400));
JS
cat >"$work/read.js" <<JS
const B = require('$root/shared/brief.js');
const C = require('$root/shared/note-compound.js');
const text = require('fs').readFileSync(process.argv[2], 'utf8');
const r = B.extractBrief(text);
const clauses = C.clausesOf(text, (f) => /^(?:open|leave|drop|keep)\b/.test(f));
if (typeof r.ok !== 'boolean' || clauses.length === 0) process.exit(1);
JS
cat >"$work/scan.js" <<'JS'
const text = require('fs').readFileSync(process.argv[2], 'utf8');
const n = (text.match(/\b(?:minutes?|seconds?|hours?)\b/gi) || []).length;
if (n === 0) process.exit(1);
JS

for n in 27000 108000; do
  "$node" "$work/make.js" "$n" >"$work/t$n.json"
  "$node" "$work/select.js" "$work/t$n.json" || { echo "brief_notes.sh: selection failed on $n words" >&2; exit 1; }
  line=$("$pair" "selectForBrief, $n words, vs a JSON round trip" -- "$node" "$work/select.js" "$work/t$n.json" \
    -- "$node" "$work/roundtrip.js" "$work/t$n.json") || { echo "$line"; exit 1; }
  echo "$line"
  read -r own_ms peer_ms <<<"$(pair_medians "$line")"
  awk -v n="$n" -v o="$own_ms" -v t="$peer_ms" 'BEGIN { printf "%d words: %.2f us per word (selection), %.2f us (JSON round trip), ratio %.2f\n", n, o * 1000 / n, t * 1000 / n, o / t }'
done

"$node" "$work/sentence.js" >"$work/sentence.txt"
"$node" "$work/read.js" "$work/sentence.txt" || { echo "brief_notes.sh: the 100 KB sentence was not read" >&2; exit 1; }
line=$("$pair" "extractBrief + clausesOf, 100 KB sentence, vs one regex scan" -- "$node" "$work/read.js" "$work/sentence.txt" \
  -- "$node" "$work/scan.js" "$work/sentence.txt") || { echo "$line"; exit 1; }
echo "$line"
read -r own_ms peer_ms <<<"$(pair_medians "$line")"
awk -v o="$own_ms" -v t="$peer_ms" 'BEGIN { printf "100 KB sentence: %.1f ms (brief and clauses), %.1f ms (one scan), ratio %.2f\n", o, t, o / t }'
