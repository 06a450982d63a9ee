#!/usr/bin/env bash
# The read's page rules under node on a three-hour transcript (27,000 words) and on four times that:
# assigning word ids, building the ledger and the whole read, beside node's own crypto SHA-256 of the
# same word texts (the cheapest honest pass over the same words). Wall time through the bench runner
# (alternating runs, BENCH_RUNS of each, 7 by default); the two sizes show whether it stays linear.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/the_read.sh}"
build="$(cd "$BUILD" && pwd)"
pair="$build/bench/bench-pair"
root="$(cd "$(dirname "$0")/.." && pwd)"
[ -x "$pair" ] || { echo "the_read.sh: build the bench preset first (bench-pair)" >&2; exit 1; }
node="$(command -v node)" || { echo "the_read.sh: run scripts/install-deps (node)" >&2; exit 1; }
source "$(dirname "$0")/pair_medians.bash"

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Speech at 2.5 words a second with a sentence end every 14 words and a pause every 200.
cat >"$work/make.js" <<'JS'
const n = Number(process.argv[2]);
const vocab = ['so', 'the', 'thing', 'about', 'editing', 'is', 'that', 'you', 'never', 'really', 'finish', 'it', 'haha', 'okay'];
const words = [];
let t = 0;
for (let i = 0; i < n; i++) {
  const end = i % 14 === 13;
  words.push({ text: vocab[(i * 7) % vocab.length] + (end ? '.' : ''), start_ms: t, end_ms: t + 300 });
  t += 400 + (i % 200 === 199 ? 900 : 0);
}
const records = Array.from({ length: 24 }, (_, w) => ({ window: w, speaker: w % 2 ? 'Ana' : 'Ben', happened: 'a line', emotion: 'warm',
  energy: (w * 37) % 100, topic: 'editing', reactionSentenceId: -1, reactionKind: 'none', quoteStartId: 0, quoteEndId: 0 }));
process.stdout.write(JSON.stringify({ words, records }));
JS
cat >"$work/ours.js" <<JS
const W = require('$root/shared/word-ids.js');
const R = require('$root/shared/the-read.js');
const doc = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
const ids = W.assignWordIds(doc.words);
const ledger = R.buildLedger(ids, doc.records, { maxWindows: 1e9, strict: false });
const read = R.read(ledger, [{ beat: 1, text: 'edited' }]);
if (read.plan.beats.length !== 6) process.exit(1);
JS
cat >"$work/peer.js" <<'JS'
const crypto = require('crypto');
const doc = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
let x = 0;
for (const w of doc.words) x ^= crypto.createHash('sha256').update(w.text).digest()[0];
if (x < 0) process.exit(1);
JS

for n in 27000 108000; do
  "$node" "$work/make.js" "$n" >"$work/t$n.json"
  "$node" "$work/ours.js" "$work/t$n.json" || { echo "the_read.sh: the read failed on $n words" >&2; exit 1; }
  line=$("$pair" "the read, $n words, vs sha256 of the words" -- "$node" "$work/ours.js" "$work/t$n.json" \
    -- "$node" "$work/peer.js" "$work/t$n.json") || { echo "$line"; exit 1; }
  echo "$line"
  read -r own_ms peer_ms <<<"$(pair_medians "$line")"
  awk -v n="$n" -v o="$own_ms" -v t="$peer_ms" 'BEGIN { printf "%d words: %.2f us per word (read), %.2f us (sha256)\n", n, o * 1000 / n, t * 1000 / n }'
done
