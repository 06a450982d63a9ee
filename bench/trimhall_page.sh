#!/usr/bin/env bash
# The Trimhall page's own work on a long recording under node: the fallback scorer picking 24
# clips and the local edit list of each, over a three-hour transcript (27,000 words) and over one
# four times that size, each beside a JSON round trip of the same transcript (the cheapest honest
# pass over the same words, as the page's answers arrive). Both sides load the page the same way,
# so the difference is the page's rules themselves. Wall time through the bench runner
# (alternating runs, BENCH_RUNS of each, 7 by default).
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/trimhall_page.sh}"
build="$(cd "$BUILD" && pwd)"
pair="$build/bench/bench-pair"
root="$(cd "$(dirname "$0")/.." && pwd)"
[ -x "$pair" ] || { echo "trimhall_page.sh: build the bench preset first (bench-pair)" >&2; exit 1; }
node="$(command -v node)" || { echo "trimhall_page.sh: run scripts/install-deps (node)" >&2; exit 1; }
source "$(dirname "$0")/pair_medians.bash"

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT

cat >"$work/pass.mjs" <<JS
import fs from 'node:fs';
import { makeEnv, run, inlineScript } from '$root/tests/pages/support/page_env.mjs';
const html = fs.readFileSync('$root/ui/trimhall.html', 'utf8');
const env = makeEnv({ url: 'marlow://localhost/trimhall.html', html, label: 'trimhall', shell: false });
for (const m of [...html.matchAll(/<script src="\/([^"]+)"><\/script>/g)].map((x) => x[1])) {
  try { run(env, fs.readFileSync('$root/ui/' + m, 'utf8'), m); } catch (e) { /* as a browser would */ }
}
run(env, inlineScript(html)[0], 'trimhall.html');
const [what, times] = [process.argv[2], Number(process.argv[3])];
// Speech at 2.5 words a second, a sentence every 12 words, a longer pause every 40.
run(env, \`var words = [], t = 0, vocab = ['so', 'here is', 'why', 'nobody', 'talks', 'about', 'the', 'SECRET', 'of', 'building',
  'incredible', 'products', 'for', '2024', 'really'];
  for (var i = 0; i < 27000 * \${times}; i++) {
    var w = vocab[(i * 7) % vocab.length] + ((i % 12) === 11 ? '.' : '');
    words.push({ text: w, start_ms: t, end_ms: t + 330 });
    t += (i % 40) === 39 ? 1100 : 400;
  }\`);
const body = what === 'page'
  ? 'var clips = fallbackClips(words, 24); clips.map(function (c) { return buildLocalEdl(c, words, { intensity: 75 }).captions.tokens.length; }).length'
  : 'JSON.parse(JSON.stringify({ words: words })).words.length';
const out = run(env, body);
if (!(out > 0)) process.exit(1);
JS

for times in 1 4; do
  "$node" "$work/pass.mjs" page "$times" || { echo "trimhall_page.sh: the page's pass did not run" >&2; exit 1; }
  line=$("$pair" "fallback scorer + 24 edit lists, $((3 * times)) h transcript, vs a JSON round trip" \
    -- "$node" "$work/pass.mjs" page "$times" -- "$node" "$work/pass.mjs" json "$times") || { echo "$line"; exit 1; }
  echo "$line"
  read -r own_ms peer_ms <<<"$(pair_medians "$line")"
  awk -v o="$own_ms" -v t="$peer_ms" -v h="$((3 * times))" \
    'BEGIN { printf "trimhall page, %d h: %.1f ms (scorer and edit lists), %.1f ms (JSON round trip), ratio %.2f\n", h, o, t, o / t }'
done
