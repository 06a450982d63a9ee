// The Studio's sound pass under node with a scripted sound bridge: refusals before anything is
// asked, files first and one undoable edit last, the record the mix dips from, a second press
// asking nothing, picks cut short by time, and hostile answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { run, value } from './support/page_env.mjs';
import { source } from './support/studio_source.mjs';
import { studioPage } from './support/studio_kit.mjs';

// A pick for a nomination: the library file cut 0.2 s to 1.0 s.
const pick = (nom, key, more = {}) => ({ id: nom.id, status: 'ok', placement: { timeline_start_time: nom.when, audio_start_time: 0.2, audio_end_time: 1.0 },
  sound: { doc_id: key, filename: key + '.wav', mediacdn_sound_url: 'https://cdn.example/' + key + '?sig=1', description: 'a whoosh' }, ...more });

async function page(answers = {}) {
  const env = await studioPage({ answers: {
    analyze_audio_perception: () => null,
    sound_nominate: (a) => ({ ok: true, route: 'v2', nominator: 'library', picks: a.args.nominations.map((n, i) => pick(n, 'k' + i)),
      bytes: { this_call: { sent_bytes: 100, received_bytes: 2000, fetched_files: 0, fetched_bytes: 0 } } }),
    sound_fetch_to_cache: (a) => ({ ok: true, path: '/cache/sounds/' + a.key + '.wav', duration_ms: 1500 }),
    ...answers,
  } });
  // Three shots on V1: two picture cuts to nominate.
  run(env, `state.project.assets = { a: { id: 'a', path: '/media/a.mov', url: 'asset://a', dur: 60000, hasAudio: true, kind: 'video', w: 640, h: 360, name: 'a' } };
    state.project.tracks = [{ id: 'v', kind: 'video', name: 'V1', gainDb: 0, muted: false, clips: [
      { id: 'c1', assetId: 'a', t0: 0, srcIn: 0, srcOut: 5000 }, { id: 'c2', assetId: 'a', t0: 5000, srcIn: 10000, srcOut: 15000 },
      { id: 'c3', assetId: 'a', t0: 10000, srcIn: 20000, srcOut: 25000 }] }];
    Object.assign(acct, { who: { paired: true, email: 'a@b.c' }, pairing: false, message: '', busy: false });`);
  return env;
}
const asked = (env) => env.calls.map((c) => c.command).filter((c) => /^sound_|^analyze/.test(c));
const card = (env) => value(env, 'soundCardText()');
const lane = (env) => value(env, "(lanePresent() ? lanePresent().clips : []).map(function (c) { return [c.assetId, c.t0, c.srcIn, c.srcOut, c.fadeIn]; })");

test('refusals come before anything is asked', async () => {
  const unpaired = await page();
  run(unpaired, 'Object.assign(acct, { who: { paired: false }, pairing: false, message: "", busy: false })');
  await run(unpaired, 'runSoundPass().then(function (r) { window.__r = r; })');
  assert.deepEqual(value(unpaired, 'window.__r'), { ok: false, code: 'not_paired' });
  assert.deepEqual(asked(unpaired), [], 'no envelope read, nothing nominated');
  assert.match(card(unpaired), /not connected to a Fenwick account/);
  assert.equal(unpaired.document.getElementById('soundReconnect') !== null, true);

  const empty = await page();
  run(empty, 'state.project.tracks = []');
  await run(empty, 'runSoundPass().then(function (r) { window.__r = r; })');
  assert.deepEqual(value(empty, 'window.__r'), { ok: false, code: 'no_program' });
  assert.deepEqual(asked(empty), []);

  const offline = await page({ sound_nominate: new Error('connection refused') });
  const r = await run(offline, 'runSoundPass()');
  assert.equal(r.code, 'offline');
  assert.match(card(offline), /could not reach the sound service/);
  assert.deepEqual(lane(offline), []);
  assert.equal(value(offline, 'running = soundPassRunning'), false, 'the running flag is cleared on every way out');
});

test('files first, one undoable edit last, the record the dip follows, and a second press that asks nothing', async () => {
  const env = await page();
  const r = await run(env, 'runSoundPass()');
  assert.deepEqual(value(env, 'window.__r = ' + JSON.stringify(r) + ', window.__r').placed, 2);
  assert.deepEqual(asked(env).filter((c) => c.startsWith('sound_')), ['sound_nominate', 'sound_fetch_to_cache', 'sound_fetch_to_cache']);
  const nom = env.calls.find((c) => c.command === 'sound_nominate').args.args;
  assert.deepEqual([nom.pass, nom.project.name, nom.source], ['studio-sound', 'Untitled', { path: '/media/a.mov', duration_s: 60 }]);
  assert.deepEqual(env.calls.filter((c) => c.command === 'sound_fetch_to_cache').map((c) => c.args.key), ['k0', 'k1'],
    'fetched by the sound\'s own key, never its signed link');
  assert.deepEqual(lane(env), [['snd-k0', 5000, 200, 1000, 6], ['snd-k1', 10000, 200, 1000, 6]]);
  assert.equal(value(env, 'historyDepth()'), 1, 'one undoable edit');
  const rec = value(env, 'state.project.sound');
  assert.deepEqual([rec.from, rec.on_lane, rec.placed.length, rec.placed[0].path], ['v2', true, 2, '/cache/sounds/k0.wav']);
  assert.equal(value(env, 'state.project.assets["snd-k0"].dur'), 1500);
  let plan = value(env, 'buildMixPlan(15000, [])');
  assert.deepEqual(plan.duck.picks.map((p) => p.start), [5, 10]);
  assert.equal(plan.tracks.find((t) => t.kind === 'sound').duck_exempt, true);
  assert.match(card(env), /^2 sounds on SFX\./);
  assert.equal(value(env, 'soundPassNumbers().placed'), 2);

  // A second press on the same timeline asks nothing.
  env.calls.length = 0;
  const again = await run(env, 'runSoundPass()');
  assert.equal(again.placed, 0);
  assert.deepEqual(asked(env).filter((c) => c.startsWith('sound_')), []);
  assert.match(card(env), /^Nothing new to add, the lane already carries these moments\. 2 on SFX\./);

  // Undo takes the clips away, and the dip with them.
  run(env, 'undo()');
  plan = value(env, 'buildMixPlan(15000, [])');
  assert.equal(plan.duck, null);
  assert.equal(plan.tracks.some((t) => t.kind === 'sound'), false);
});

test('picks cut short, failed fetches and hostile answers', async () => {
  const late = await page({
    sound_nominate: (a) => ({ ok: true, route: 'v2', timeout: true, message: 'The sound service took too long.',
      picks: [pick(a.args.nominations[0], 'k0'), { id: a.args.nominations[1].id, status: 'timed_out' }] }),
  });
  const r = await run(late, 'runSoundPass()');
  assert.equal(r.placed, 1);
  assert.match(card(late), /^1 sound on SFX, 1 timed out\. The sound service took too long\. Press Add sound again for the rest\./);

  // Warnings are carried verbatim, but a megabyte of them is not.
  const loud = await page({
    sound_nominate: (a) => ({ ok: true, route: 'v2', picks: [pick(a.args.nominations[0], 'k0')],
      warnings: ['the library is slow today', 'x'.repeat(1 << 20), 42, ...Array.from({ length: 50 }, (_, i) => 'w' + i)] }),
  });
  await run(loud, 'runSoundPass()');
  const said = card(loud);
  assert.match(said, /^1 sound on SFX\. the library is slow today x+…/);
  assert.ok(said.length < 1000, `${said.length} characters on the card`);

  const hostile = [
    // [name, nominate answer, fetch answer, expected code]
    ['no picks at all', { ok: true, picks: [] }, null, 'nothing_placed'],
    ['picks without placement', { ok: true, picks: [{ id: 'cut-5000', status: 'ok', sound: {} }] }, null, 'sounds_unreachable'],
    ['garbage picks', { ok: true, picks: [null, 7, 'x', { id: { deep: [] }, status: 'ok', placement: { timeline_start_time: NaN } }] }, null, 'sounds_unreachable'],
    ['the library had nothing', { ok: true, picks: [{ id: 'cut-5000', status: 'no_match' }] }, null, 'nothing_placed'],
    ['non-JSON text', 'Internal Server Error', null, 'server'],
    ['every fetch fails', null, { ok: false, code: 'http_403' }, 'sounds_unreachable'],
    ['a fetch answers a folder-less path', null, { ok: true }, 'sounds_unreachable'],
  ];
  for (const [name, nomAnswer, fetchAnswer, code] of hostile) {
    const env = await page({
      ...(nomAnswer !== null ? { sound_nominate: () => nomAnswer } : {}),
      ...(fetchAnswer !== null ? { sound_fetch_to_cache: () => fetchAnswer } : {}),
    });
    const out = await run(env, 'runSoundPass()');
    assert.equal(out.ok, false, name);
    assert.equal(out.code, code, name);
    assert.deepEqual(lane(env), [], name);
    assert.equal(value(env, 'historyDepth()'), 0, name + ': no edit');
    assert.equal(value(env, 'state.project.sound'), null, name);
  }
});
