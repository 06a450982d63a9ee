#!/usr/bin/env bash
# The Studio episode recipe's word edges under node, in the page environment the page tests use (the
# Studio page booted from the source tree), over a 200,000-word transcript of two sources fed out of
# start order, one clip playing the first: clearedWordInstants asked first and asked again (kept),
# pictureWordEdges and planPictureCuts with every cut blind (each one goes to the grid solver), each
# beside JSON.parse plus JSON.stringify of the transcript's text in the same node (the cheapest honest
# pass over the same words). Alternating runs, BENCH_RUNS of each (7 by default); min, median and the
# ratio of the medians. The page environment's globals are slower than a browser's, so the ratios are
# an upper bound on what the page pays.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
node="$(command -v node)" || { echo "episode_word_edges.sh: run scripts/install-deps (node)" >&2; exit 1; }
runs="${BENCH_RUNS:-7}"
case "$runs" in '' | *[!0-9]* | 0) runs=7 ;; esac

cd "$root"
"$node" --experimental-vm-modules --no-warnings --input-type=module - "$root" "$runs" <<'JS'
const [root, runsText] = process.argv.slice(2);
const runs = Number(runsText);
const { makeEnv, run } = await import(root + '/tests/pages/support/page_env.mjs');
const { HTML, loadStudio } = await import(root + '/tests/pages/support/studio_source.mjs');
const { pairWithJsonPeer } = (await import(root + '/bench/json_peer_pair.cjs')).default;
const env = makeEnv({ url: 'marlow://localhost/studio.html', html: HTML, label: 'studio', answers: {
  kv_get: () => null, kv_put: () => null, surface_title_set: () => null, log_bridge_event: () => null, 'plugin:event|listen': () => 1,
} });
env.window.setInterval = () => 0;
env.window.clearInterval = () => {};
await loadStudio(env);

const words = [];
for (let k = 0; k < 199000; k++) words.push({ assetId: 'a', start_ms: k * 500, end_ms: k * 500 + (k % 1000 === 500 ? 1200 : 400), text: 'w' + (k % 997) });
words.reverse();
for (let j = 0; j < 1000; j++) words.push({ assetId: 'b', start_ms: j * 300, end_ms: j * 300 + 250, text: 'x' });
const text = JSON.stringify(words);
env.window.__words = JSON.parse(text);
run(env, `state.project.assets = { a: { id: 'a', path: '/m/a.mov', dur: 99500000, hasAudio: true, kind: 'video' } };
  state.project.tracks = [{ id: 'v', kind: 'video', name: 'V1', gainDb: 0, muted: false, clips: [{ id: 'c', assetId: 'a', t0: 0, srcIn: 0, srcOut: 99500000 }] }];
  state.project.transcript = { words: window.__words, speakers: 1 };
  window.__edges = pictureWordEdges();`);
// A new list of the same words before each first ask, so nothing is kept from the run before.
const fresh = () => run(env, 'state.project.transcript.words = state.project.transcript.words.slice(); 0');
const sides = {
  'clearedWordInstants, first ask': [fresh, () => run(env, 'clearedWordInstants().length') === 399204],
  'clearedWordInstants, asked again': [() => run(env, 'clearedWordInstants(); 0'), () => run(env, 'clearedWordInstants().length') === 399204],
  'pictureWordEdges': [fresh, () => run(env, 'window.__edges = pictureWordEdges(); window.__edges.length') === 397204],
  'planPictureCuts, every cut blind': [() => 0, () => run(env,
    'var p = planPictureCuts([], [{ a: 0, b: 99500000 }], { minMs: 3500, targetMs: 7000, maxMs: 13000, edges: window.__edges }); p.snapped === p.cuts.length && p.cuts.length > 14000')],
};
const peer = () => JSON.stringify(JSON.parse(text)).length === text.length;
console.log(`Studio episode word edges: ${words.length} words (${text.length} bytes), ${runs} runs`);
const ok = pairWithJsonPeer(sides, peer, runs);
if (!ok) {
  console.error('episode_word_edges.sh: a side did not do its work');
  process.exit(1);
}
JS
