// The Studio's episode recipe under node: the flag that shows the button, the stage plans, the
// shot planner (never a shot under the minimum, blind cuts counted) and the master stage's request.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeEnv, run, value, inlineScript, flush } from './support/page_env.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const HTML = fs.readFileSync(path.join(root, 'ui/studio.html'), 'utf8');
const MODULES = [...HTML.matchAll(/<script src="\/([^"]+)"><\/script>/g)].map((m) => m[1]);
const source = (name) => {
  for (const dir of ['ui', 'shared']) {
    const p = path.join(root, dir, name);
    if (fs.existsSync(p)) return fs.readFileSync(p, 'utf8');
  }
  throw new Error('no module ' + name);
};
async function page(answers = {}) {
  const env = makeEnv({ url: 'marlow://localhost/studio.html', html: HTML, label: 'studio', answers: {
    kv_get: () => null, kv_put: () => null, surface_title_set: () => null, log_bridge_event: () => null, 'plugin:event|listen': () => 1,
    'plugin:webview|asset_loopback_base': 'http://127.0.0.1:4567/s3cret/', ...answers,
  } });
  env.window.setInterval = () => 0;
  env.window.clearInterval = () => {};
  for (const m of MODULES) run(env, source(m), m);
  run(env, inlineScript(HTML)[0], 'studio.html');
  await run(env, 'window.__marlowBooted');
  await flush();
  return env;
}
const hidden = (env, id) => env.document.getElementById(id).classList.contains('hide');

test('the button shows only with the flag on', async () => {
  const rows = [
    // [name, flags answer, shown]
    ['on', '{"episode_recipe":true,"trimhall_basic":true}', true],
    ['off', '{"episode_recipe":false}', false],
    ['the command fails', new Error('unknown command'), false],
    ['not JSON', 'yes', false],
    ['a list', '[true]', false],
    ['a text true', '{"episode_recipe":"true"}', false],
  ];
  for (const [name, answer, shown] of rows) {
    const env = await page({ desktop_feature_flags: answer instanceof Error ? answer : () => answer });
    assert.equal(hidden(env, 'makeEpisodeBtn'), !shown, name);
    assert.equal(hidden(env, 'briefInput'), !shown, name);
    assert.equal(env.document.getElementById('emptyImport').classList.contains('accent'), !shown, name + ': Import leads without it');
    assert.equal(env.calls.filter((c) => c.command === 'desktop_feature_flags').length, 1, name + ': read once');
  }
});

test('stage plans by the number of videos and the brief', async () => {
  const env = await page();
  const ids = (v, b) => value(env, `episodeStagePlan(${v}, ${b}).map(function (s) { return s.id; })`);
  assert.deepEqual(ids(0, false), ['read', 'transcribe', 'clean', 'captions', 'mix', 'master']);
  assert.deepEqual(ids(1, false), ['read', 'transcribe', 'clean', 'picture', 'captions', 'mix', 'master']);
  assert.deepEqual(ids(3, true), ['read', 'multicam', 'clean', 'select', 'captions', 'mix', 'master']);
  assert.equal(value(env, 'episodeStagePlan(1, false)[6].label'), 'Mastering to -14 LUFS');
  assert.ok(value(env, 'episodeStagePlan(2, false)').every((s) => s.state === 'pending'));
});

test('shot planning: nothing under the minimum, blind cuts counted, short spans left whole', async () => {
  const env = await page();
  const plan = (cands, a, b, s = {}) => {
    env.window.__a = [cands, a, b, s];
    return value(env, 'planShotCuts(window.__a[0], window.__a[1], window.__a[2], window.__a[3])');
  };
  const S = { minMs: 3500, targetMs: 7000, maxMs: 13000 };
  // Short: not longer than target + minimum.
  assert.deepEqual(plan([{ t: 5000, w: 2 }], 0, 10500, S), { cuts: [], blind: 0 });
  // A sentence end near the target wins over a pause far from it.
  assert.deepEqual(plan([{ t: 4000, w: 0.5 }, { t: 7200, w: 2 }], 0, 20000, S).cuts[0], 7200);
  // No candidate at all: blind cuts on length.
  const blind = plan([], 0, 60000, S);
  assert.ok(blind.blind === blind.cuts.length && blind.cuts.length > 0);
  const rows = [
    ['no candidates', [], 0, 60000],
    ['candidates everywhere', Array.from({ length: 600 }, (_, i) => ({ t: i * 100, w: (i % 7) / 3 })), 0, 60000],
    ['candidates hugging the edges', [{ t: 100, w: 3 }, { t: 59900, w: 3 }, { t: 3600, w: 3 }], 0, 60000],
    ['hostile candidates', [null, { t: NaN, w: 1 }, { t: 5000, w: Infinity }, { t: 'x' }], 1000, 40000],
  ];
  for (const [name, cands, a, b] of rows) {
    const r = plan(cands, a, b, S);
    const edges = [a, ...r.cuts, b];
    for (let i = 1; i < edges.length; i++) assert.ok(edges[i] - edges[i - 1] >= S.minMs, `${name}: a shot of ${edges[i] - edges[i - 1]} ms`);
  }
  assert.deepEqual(plan([], 0, 1e9, { minMs: 0, targetMs: 0, maxMs: 0 }), { cuts: [], blind: 0 }, 'settings that cannot plan');
});

test('the master stage measures the dialogue spine and fails by name', async () => {
  let asked = null;
  const env = await page({ studio_master_measure: (a) => { asked = JSON.parse(a.programJson); return JSON.stringify({ ok: true, in_lufs: -21.4, gain_db: 7.4, sampled: false }); } });
  await assert.rejects(run(env, 'epMaster()'), (e) => e.message === 'nothing audible on the timeline to master');
  run(env, `state.project.assets = { a: { id: 'a', path: '/m/a.mov', dur: 9000, hasAudio: true }, m: { id: 'm', path: '/m/m.wav', dur: 3000, hasAudio: true } };
    state.project.tracks = [{ id: 'v', kind: 'video', name: 'V1', gainDb: -2, muted: false, clips: [
      { id: 'c2', assetId: 'a', t0: 4000, srcIn: 5000, srcOut: 9000, gainDb: 1 }, { id: 'c1', assetId: 'a', t0: 0, srcIn: 0, srcOut: 4000 }] },
      { id: 'm', kind: 'audio', name: 'A1', gainDb: 0, muted: false, clips: [{ id: 'm1', assetId: 'm', t0: 0, srcIn: 0, srcOut: 3000 }] }];`);
  const note = await run(env, 'epMaster()');
  assert.equal(note, 'program at -21.4 LUFS, gain 7.4 dB to -14');
  assert.deepEqual(asked, { rate: 48000, target_lufs: -14, ceiling_dbtp: -1.7, max_analyze_s: 600, window_s: 20,
    segments: [{ path: '/m/a.mov', in_s: 0, out_s: 4, gain_db: -2 }, { path: '/m/a.mov', in_s: 5, out_s: 9, gain_db: -1 }] });
  env.answers.studio_master_measure = () => ({ ok: false, error: 'ffmpeg could not open /m/a.mov' });
  await assert.rejects(run(env, 'epMaster()'), (e) => e.message === 'master measure: ffmpeg could not open /m/a.mov');
  env.answers.studio_master_measure = () => 'garbage';
  await assert.rejects(run(env, 'epMaster()'), (e) => e.message === 'master measure: no result');
});
