#!/usr/bin/env bash
# The Studio page's session save under node: serializeSession plus sessionFingerprint of a two-hour
# project with 20 sources (6,000 peaks each, about 1,400 clips), beside JSON.stringify of the same
# state (the cheapest honest pass over the same record), and the same with the session cut into parts
# as the page now saves it. Both sides load the page the same way, so
# the difference is the save itself. Wall time through the bench runner (alternating runs,
# BENCH_RUNS of each, 7 by default), each run saving 20 times.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/studio_session.sh}"
build="$(cd "$BUILD" && pwd)"
pair="$build/bench/bench-pair"
root="$(cd "$(dirname "$0")/.." && pwd)"
[ -x "$pair" ] || { echo "studio_session.sh: build the bench preset first (bench-pair)" >&2; exit 1; }
node="$(command -v node)" || { echo "studio_session.sh: run scripts/install-deps (node)" >&2; exit 1; }
# The page's modules run in the made window only with node's module contexts.
vm=(--experimental-vm-modules --no-warnings)
source "$(dirname "$0")/pair_medians.bash"

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT

cat >"$work/save.mjs" <<JS
import { makeEnv, run } from '$root/tests/pages/support/page_env.mjs';
import { HTML, loadStudio } from '$root/tests/pages/support/studio_source.mjs';
const env = makeEnv({ url: 'marlow://localhost/studio.html', html: HTML, label: 'studio', answers: { kv_get: null } });
env.window.setInterval = () => 0;
await loadStudio(env);
// Twenty sources of six minutes each, cut into five-second clips over two hours on two tracks.
run(env, \`
  for (var a = 1; a <= 20; a++) {
    var peaks = []; for (var i = 0; i < 6000; i++) peaks.push(((i * 7919 + a) % 1000) / 1000);
    state.project.assets['a' + a] = { id: 'a' + a, path: '/home/me/Videos/take ' + a + '.mov', url: 'x', dur: 360000,
      w: 1920, h: 1080, rot: 0, fpsNum: 30000, fpsDen: 1001, vfr: false, hasAudio: true, kind: 'video', peaks: peaks, thumb: null, name: 'take ' + a };
  }
  var v = track('video', 'V1'), au = track('audio', 'A1');
  for (var t = 0, n = 0; t < 7200000; t += 5000, n++) {
    var id = 'a' + (1 + n % 20);
    v.clips.push({ id: uid('c'), assetId: id, t0: t, srcIn: (n * 5000) % 355000, srcOut: (n * 5000) % 355000 + 5000, name: 'take' });
    if (n % 2) au.clips.push({ id: uid('c'), assetId: id, t0: t, srcIn: 0, srcOut: 5000, gainKf: [{ t: 0, db: -3 }] });
  }\`);
const what = process.argv[2];
const body = what === 'save' ? 'sessionFingerprint(serializeSession())'
  : what === 'parts' ? 'sessionFingerprint(MarlowSessionParts.plan(sessionDocument(), projectId()).index)'
  : 'JSON.stringify({ project: state.project, view: { t: state.ui.t } })';
const out = run(env, 'var last; for (var k = 0; k < 20; k++) last = ' + body + '; String(last).length');
if (!(out > 0)) process.exit(1);
JS

"$node" "${vm[@]}" "$work/save.mjs" save || { echo "studio_session.sh: the save did not run" >&2; exit 1; }
line=$("$pair" "serializeSession + sessionFingerprint x20, 20 sources, 2 h, vs JSON.stringify" \
  -- "$node" "${vm[@]}" "$work/save.mjs" save -- "$node" "${vm[@]}" "$work/save.mjs" stringify) || { echo "$line"; exit 1; }
echo "$line"
read -r own_ms peer_ms <<<"$(pair_medians "$line")"
awk -v o="$own_ms" -v t="$peer_ms" 'BEGIN { printf "session save: %.1f ms (serialize and fingerprint x20), %.1f ms (stringify x20), ratio %.2f\n", o, t, o / t }'

# The page's share of a save as it is now: the session cut into parts, each fingerprinted, and
# the index's fingerprint (what the page does before it hands anything to the store).
"$node" "${vm[@]}" "$work/save.mjs" parts || { echo "studio_session.sh: the parts plan did not run" >&2; exit 1; }
line=$("$pair" "plan in parts + index fingerprint x20, 20 sources, 2 h, vs JSON.stringify" \
  -- "$node" "${vm[@]}" "$work/save.mjs" parts -- "$node" "${vm[@]}" "$work/save.mjs" stringify) || { echo "$line"; exit 1; }
echo "$line"
read -r own_ms peer_ms <<<"$(pair_medians "$line")"
awk -v o="$own_ms" -v t="$peer_ms" 'BEGIN { printf "session parts: %.1f ms (plan and fingerprint x20), %.1f ms (stringify x20), ratio %.2f\n", o, t, o / t }'
