// The Studio's episode recipe under node: the flag that shows the button, the stage plans, the
// shot planner (never a shot under the minimum, blind cuts counted) and the master stage's request.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { makeEnv, run, value, flush } from './support/page_env.mjs';
import { HTML, source, bootStudio } from './support/studio_source.mjs';

async function page(answers = {}) {
  const env = makeEnv({ url: 'marlow://localhost/studio.html', html: HTML, label: 'studio', answers: {
    kv_get: () => null, kv_put: () => null, surface_title_set: () => null, log_bridge_event: () => null, 'plugin:event|listen': () => 1,
    'plugin:webview|asset_loopback_base': 'http://127.0.0.1:4567/s3cret/', ...answers,
  } });
  env.window.setInterval = () => 0;
  env.window.clearInterval = () => {};
  // Media elements that take play, pause and load as a browser's do.
  const made = env.document.createElement.bind(env.document);
  env.document.createElement = (tag) => {
    const el = made(tag);
    if (tag === 'video' || tag === 'audio') {
      el.paused = true;
      el.play = () => { el.paused = false; return Promise.resolve(); };
      el.pause = () => { el.paused = true; };
      el.load = () => {};
    }
    return el;
  };
  await bootStudio(env);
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
  assert.deepEqual(plan([{ t: 5000, w: 2 }], 0, 10500, S), { cuts: [], blind: 0, snapped: 0, widened: 0, refused: 0 });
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
  assert.deepEqual(plan([], 0, 1e9, { minMs: 0, targetMs: 0, maxMs: 0 }), { cuts: [], blind: 0, snapped: 0, widened: 0, refused: 0 }, 'settings that cannot plan');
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
  assert.equal(note, 'program was -21.4 LUFS, +7.4 dB to target · measured all 0s');
  assert.deepEqual(asked, { rate: 48000, target_lufs: -14, ceiling_dbtp: -1.7, max_analyze_s: 600, window_s: 20,
    segments: [{ path: '/m/a.mov', in_s: 0, out_s: 4, gain_db: -2 }, { path: '/m/a.mov', in_s: 5, out_s: 9, gain_db: -1 }] });
  env.answers.studio_master_measure = () => ({ ok: false, error: 'ffmpeg could not open /m/a.mov' });
  await assert.rejects(run(env, 'epMaster()'), (e) => e.message === 'master measure: ffmpeg could not open /m/a.mov');
  env.answers.studio_master_measure = () => 'garbage';
  await assert.rejects(run(env, 'epMaster()'), (e) => e.message === 'master measure: no result');
});

test('the master stage says how far it got and how much it heard', async () => {
  const env = await page();
  const rows = [
    // [answer, note]
    [{ in_lufs: -21.44, gain_db: 7.44, sampled: false, analyzed_s: 95.4 }, 'program was -21.4 LUFS, +7.4 dB to target · measured all 95s'],
    [{ in_lufs: -30, gain_db: 9.2, sampled: true, analyzed_s: 600, windows: 30 },
      'program was -30.0 LUFS, +9.2 dB, all the lift there is · still 6.8 dB short of target · sampled 600s across 30 windows'],
    [{ in_lufs: -9.5, gain_db: -4.5, sampled: false, analyzed_s: 12 }, 'program was -9.5 LUFS, -4.5 dB to target · measured all 12s'],
    [{ in_lufs: null, gain_db: NaN, sampled: true, analyzed_s: Infinity, windows: 'x' }, 'program was unmeasurable, +0.0 dB to target · sampled 0s across 0 windows'],
  ];
  for (const [a, note] of rows) {
    env.window.__a = a;
    assert.equal(value(env, 'epMasterNote(window.__a, -14)'), note, JSON.stringify(a));
  }
});

test('the panel: stages run with their doing line, say replaces it, a failure keeps its sentence and is passed on', async () => {
  const env = await page();
  run(env, "epStart(episodeStagePlan(1, false).slice(0, 3))");
  assert.equal(hidden(env, 'eppanel'), false);
  const rows = () => env.document.getElementById('eppanel').querySelectorAll('.eprow').map((r) => r.textContent);
  assert.deepEqual(rows(), ['· Reading the files', '· Transcribing', '· Cutting dead air and fillers']);
  env.window.__go = null;
  const first = run(env, "epStage('read', function (say) { say('reading 1 of 1: a.mov'); window.__row = document.getElementById('eppanel').querySelectorAll('.eprow')[0].textContent; return new Promise(function (r) { window.__go = r; }); })");
  await flush();
  assert.match(value(env, 'window.__row'), /^› Reading the files — reading 1 of 1: a\.mov {2}0\.0s$/);
  assert.equal(value(env, "epNote('clean', 'not yet')"), false, 'a pending stage takes no note');
  env.clock.now += 1500;
  run(env, "window.__go('1 angle · 0 min')");
  assert.equal(await first, '1 angle · 0 min');
  assert.equal(rows()[0], '✓ Reading the files — 1 angle · 0 min  1.5s');
  const failed = run(env, "epStage('transcribe', function () { throw new Error('transcription returned no words' + 'x'.repeat(400)); })");
  await assert.rejects(failed, /transcription returned no words/);
  const row = rows()[1];
  assert.match(row, /^⚠ Transcribing — transcription returned no words/);
  assert.ok(row.length < 260, 'the failed row keeps 200 characters of the message');
  await assert.rejects(run(env, "epStage('nope', function () { return 1; })"), /no stage nope/);
  assert.equal(value(env, 'epSecs(61500)'), '1:01');
});

test('word cover: the sorted search answers as the scan does, in order or not', async () => {
  const env = await page();
  // Overlapping words, a long word covering later ones, two assets.
  const words = [[0, 400], [350, 900], [1000, 3000], [1200, 1300], [2900, 3100], [5000, 5000]].map(([a, b], i) => ({ assetId: 'a', start_ms: a, end_ms: b, text: 'w' + i }))
    .concat([{ assetId: 'b', start_ms: 100, end_ms: 200, text: 'x' }]);
  env.window.__w = words;
  env.window.__shuffled = [words[3], words[0], words[5], words[2], words[6], words[1], words[4]];
  const instants = [0, 1, 350, 399, 400, 401, 900, 950, 1000, 1200, 1250, 1300, 2950, 3000, 3050, 3100, 5000, 150, NaN];
  const want = (id, t) => words.some((w) => w.assetId === id && w.start_ms < t && t < w.end_ms);
  for (const list of ['__w', '__shuffled']) {
    const got = value(env, `(function () { var f = wordCoverTest(window.${list}); return ${JSON.stringify(instants)}.map(function (t) { return [f('a', t), f('b', t), f('zz', t)]; }); })()`);
    instants.forEach((t, i) => assert.deepEqual(got[i], [want('a', t), want('b', t), false], list + ' at ' + t));
  }
});

test('pure planners: spans that survive the clean pass, the ranges a brief drops, the order and its refusals, the focus', async () => {
  const env = await page();
  // Source 0..30 s laid as two pieces after a clean cut of 10..12 s.
  run(env, `state.project.tracks = [{ id: 'v', kind: 'video', name: 'V1', gainDb: 0, muted: false, clips: [
    { id: 'c1', assetId: 'a', t0: 0, srcIn: 0, srcOut: 10000 }, { id: 'c2', assetId: 'a', t0: 10000, srcIn: 12000, srcOut: 30000 }] }]`);
  for (const [a, b, want] of [[2000, 6000, { a: 2000, b: 6000 }], [8000, 14000, { a: 8000, b: 12000 }], [10500, 11500, null], [20000, 20000, null],
    [25000, 40000, { a: 23000, b: 28000 }], [NaN, 5, null]]) {
    assert.deepEqual(value(env, `srcSpanToTl(sourceIndex(), 'a', ${a}, ${b})`), want, `${a}..${b}`);
  }
  assert.equal(value(env, "srcSpanToTl(sourceIndex(), 'gone', 0, 100)"), null);
  assert.deepEqual(value(env, 'briefDropRanges([{ a: 0, b: 1000 }, { a: 1000, b: 2000 }, { a: 5000, b: 6000 }], 9000)'), [[2000, 5000], [6000, 9000]]);
  assert.deepEqual(value(env, 'briefDropRanges([], 500)'), [[0, 500]]);
  const plan = (clips) => value(env, `(function () { var p = planRearrange(${JSON.stringify(clips)}, [{ a: 0, b: 4000 }, { a: 4000, b: 9000 }], [1, 0]);
    return p.error || p.moves.map(function (m) { return [m.clip.id, m.t0]; }); })()`);
  assert.deepEqual(plan([{ id: 'x', t0: 0, srcIn: 0, srcOut: 4000 }, { id: 'y', t0: 4000, srcIn: 0, srcOut: 5000 }, { id: 'z', t0: 5000, srcIn: 0, srcOut: 1000 }]),
    [['x', 5000], ['y', 0], ['z', 1000]]);
  assert.equal(plan([{ id: 'x', t0: 3000, srcIn: 0, srcOut: 2000 }]), 'a clip crosses a beat boundary, so the order was not applied');
  assert.equal(plan([{ id: 'x', t0: 9500, srcIn: 0, srcOut: 200 }]), 'a clip does not sit inside any chosen beat, so the order was not applied');
  assert.deepEqual(value(env, 'pictureFocus([], 0, 1000)'), { cx: 0.5, cy: 0.42, tracked: false });
  assert.deepEqual(value(env, 'pictureFocus([{ t_ms: 10, focus_x: 0.2, focus_y: 0.1 }, { t_ms: 20, focus_x: 0.4, focus_y: 0.2 }, { t_ms: 5000, focus_x: 1, focus_y: 1 }, { t_ms: 30, focus_x: NaN, focus_y: 0 }], 0, 1000)'),
    { cx: 0.30000000000000004, cy: 0.15, tracked: true });
  // Every span of a clip span planned, the cuts sorted, blind ones counted.
  const cuts = value(env, 'planPictureCuts([{ t: 30000, w: 2 }], [{ a: 50000, b: 70000 }, { a: 20000, b: 40000 }, { a: 0, b: 10000 }, { a: NaN, b: 1 }], {})');
  assert.deepEqual(cuts, { cuts: [30000, 57000, 64000], blind: 2, snapped: 0, widened: 0, refused: 0 });
});

// One source laid on V1 and its sound on A1 (30 s), words every second, two decisions.
function briefTimeline(env) {
  run(env, `state.project.assets = { a: { id: 'a', path: '/m/a.mov', dur: 30000, hasAudio: true, kind: 'video' } };
    state.project.tracks = [
      { id: 'v', kind: 'video', name: 'V1', gainDb: 0, muted: false, clips: [{ id: 'v1', assetId: 'a', t0: 0, srcIn: 0, srcOut: 30000, gainDb: 0, fadeIn: 0, fadeOut: 0 }] },
      { id: 'd', kind: 'audio', name: 'A1', gainDb: 0, muted: false, clips: [{ id: 'd1', assetId: 'a', t0: 0, srcIn: 0, srcOut: 30000, gainDb: 0, fadeIn: 0, fadeOut: 0 }] }];
    var w = []; for (var i = 0; i < 30; i++) w.push({ assetId: 'a', start_ms: i * 1000 + 100, end_ms: i * 1000 + 800, text: 'w' + i });
    state.project.transcript = { words: w, speakers: 1 };
    state.project.decisions = [];
    logDecision('note', 21000, 'a line the person liked', { label: 'Note' });
    logDecision('note', 3000, 'an early line', { label: 'Note' });`);
}
test('brief selection: the chosen beats kept, the rest rippled out, a late first beat moved to the front with its decisions', async () => {
  const env = await page();
  briefTimeline(env);
  const got = value(env, `applyBriefSelection({ segments: [
    { a_ms: 20000, b_ms: 25000, order: 0, reason: 'opens on a question' }, { a_ms: 2000, b_ms: 6000, order: 1, reason: 'a claim' },
    { a_ms: 5000, b_ms: 6000, order: 2, reason: '' }] })`);
  assert.deepEqual(got, { blocks: 2, reordered: true, first: 1, dropped_ms: 21000, kept_ms: 9000, beats_gone: 0 });
  const laid = value(env, "state.project.tracks.map(function (t) { return t.clips.map(function (c) { return [c.t0, c.srcIn, c.srcOut]; }); })");
  assert.deepEqual(laid, [[[0, 20000, 25000], [5000, 2000, 6000]], [[0, 20000, 25000], [5000, 2000, 6000]]]);
  const ledger = value(env, 'state.project.decisions.map(function (d) { return [d.label, d.at_ms, d.reason]; }).sort(function (x, y) { return x[1] - y[1] || (x[0] < y[0] ? -1 : 1); })');
  assert.deepEqual(ledger, [['Kept', 0, 'opens on a question'], ['Note', 1000, 'a line the person liked'], ['Kept', 5000, 'a claim'], ['Note', 6000, 'an early line']]);

  // In the recording's order nothing moves; beats the clean pass took are counted as gone.
  const env2 = await page();
  briefTimeline(env2);
  const kept = value(env2, "applyBriefSelection({ segments: [{ a_ms: 2000, b_ms: 6000, order: 0, reason: 'a claim' }, { a_ms: 40000, b_ms: 41000, order: 1 }] })");
  assert.deepEqual(kept, { blocks: 1, reordered: false, first: null, dropped_ms: 26000, kept_ms: 4000, beats_gone: 1 });
  // Refusals by name.
  const env3 = await page();
  assert.throws(() => run(env3, 'applyBriefSelection({ segments: [] })'), /the selection needs a transcript and there is not one/);
  briefTimeline(env3);
  for (const sel of [{ segments: [{ a_ms: 40000, b_ms: 50000, order: 0 }] }, { segments: 'garbage' }, null, { segments: [{ a_ms: NaN, b_ms: 1 }] }]) {
    env3.window.__s = sel;
    assert.throws(() => run(env3, 'applyBriefSelection(window.__s)'), /none of the beats the brief chose are still on the timeline/, JSON.stringify(sel));
  }
});

// Forty seconds of speech: a word every 600 ms, a sentence end every eighth word, one "um" and a
// 2.4 s pause after the twentieth word.
function speech(total = 40000) {
  const words = [];
  let t = 100;
  for (let i = 0; t + 400 < total; i++) {
    words.push({ text: i === 12 ? 'um' : 'word' + i + (i % 8 === 7 ? '.' : ''), start_ms: t, end_ms: t + 400 });
    t += i === 20 ? 2800 : 600;
  }
  return words;
}
const VIDEO = { duration_ms: 40000, width: 1280, height: 720, fps_num: 25, fps_den: 1, has_audio: true };
const SOUND = { duration_ms: 40000, width: 0, height: 0, has_audio: true };
function episodeAnswers(over = {}) {
  return {
    desktop_feature_flags: '{"episode_recipe":true}',
    trimhall_ensure_model: null, perception_spine_enabled: false, analyze_audio_perception: null,
    trimhall_probe_media: (a) => JSON.stringify(a.path.endsWith('.wav') ? SOUND : VIDEO),
    trimhall_transcribe: () => JSON.stringify({ words: speech() }),
    trimhall_track_subject: () => JSON.stringify({ keyframes: [{ t_ms: 9000, focus_x: 0.3, focus_y: 0.4 }] }),
    studio_master_measure: () => JSON.stringify({ ok: true, in_lufs: -20.5, gain_db: 6.5, target_lufs: -14, sampled: false, analyzed_s: 37 }),
    ...over,
  };
}
const stageRows = (env) => env.document.getElementById('eppanel').querySelectorAll('.eprow').map((r) => r.getAttribute('data-stage') + ' ' + r.className.split(' ')[1]);

test('one video: read, transcribe, clean, picture, captions, mix and master, each leaving ordinary clips', async () => {
  const env = await page(episodeAnswers());
  const out = JSON.parse(JSON.stringify(await run(env, "makeEpisode(['/home/u/Videos/talk.mov'])")));
  await flush();
  assert.deepEqual(out.stages.map((s) => [s.id, s.state]), [['read', 'done'], ['transcribe', 'done'], ['clean', 'done'], ['picture', 'done'],
    ['captions', 'done'], ['mix', 'done'], ['master', 'done']]);
  const notes = Object.fromEntries(out.stages.map((s) => [s.id, s.note]));
  assert.equal(notes.read, '1 angle · 0 min · 25 fps');
  assert.match(notes.transcribe, /^\d+ words$/);
  assert.match(notes.clean, /^1 pauses over 0\.65s, 1 fillers · \d+s tighter · transcript only \(no envelope for these sources\)$/);
  assert.match(notes.picture, /^\d+ shots, \d+ punched in on the tracked speaker · avg \d+\.\ds/);
  assert.match(notes.captions, /^\d+ caption events, burned only on export$/);
  assert.equal(notes.master, 'program was -20.5 LUFS, +6.5 dB to target · measured all 37s');
  // Nothing under the shortest shot, every second shot punched in, each punch in the ledger.
  const v1 = value(env, "track('video', 'V1').clips.map(function (c) { return [clipDur(c), c.reframe ? c.reframe.scale : 0, c.aud]; })");
  assert.ok(v1.length >= 2, JSON.stringify(v1));
  assert.ok(v1.every(([d]) => d >= 3500), JSON.stringify(v1));
  assert.deepEqual(v1.map(([, s]) => s), v1.map((_, i) => (i % 2 ? 1.18 : 0)));
  assert.ok(v1.every(([, , aud]) => aud === false), 'the picture clips leave their sound to the Dialogue clip');
  assert.equal(value(env, "track('audio', 'A1').clips[0].name"), 'Dialogue');
  const labels = value(env, 'state.project.decisions.map(function (d) { return d.label; })');
  assert.equal(labels.filter((l) => l === 'Punch in').length, v1.filter(([, s]) => s).length);
  assert.ok(labels.includes('Filler out') && labels.includes('Pause out'), labels.join());
  const pause = value(env, "state.project.decisions.filter(function (d) { return d.label === 'Pause out'; })[0].reason");
  assert.match(pause, /^a 2\.40s pause was here, over the 0\.65s threshold, and \d\.\d\ds of it was taken out$/);
  assert.equal(env.document.getElementById('eppanel').querySelector('.eptitle').textContent.startsWith('Your episode is on the timeline'), true);
  assert.equal(env.document.getElementById('epDismiss').textContent, 'Show me the timeline');
  assert.equal(value(env, 'episodeRunning()'), false);
  assert.equal(env.document.getElementById('makeEpisodeBtn').disabled, false);
  // Undo walks the stages back: the master changed nothing, the mix comes off, then the captions.
  run(env, 'undo()');
  assert.equal(value(env, "state.project.tracks.some(function (t) { return t.kind === 'caption' && t.clips.length; })"), true);
  run(env, 'undo()');
  assert.equal(value(env, "state.project.tracks.some(function (t) { return t.kind === 'caption' && t.clips.length; })"), false);
});

test('a second press replaces the first episode, and one undo brings the first back', async () => {
  const env = await page(episodeAnswers());
  await run(env, "makeEpisode(['/m/a.mov'])");
  const first = value(env, 'clipCount()');
  let go;
  env.answers.trimhall_probe_media = () => new Promise((r) => { go = () => r(JSON.stringify(VIDEO)); });
  const before = value(env, 'state.history.length');
  const second = run(env, "makeEpisode(['/m/b.mov'])");
  await flush();
  assert.equal(await run(env, "makeEpisode(['/m/c.mov'])"), null, 'a press while a pass runs does nothing');
  assert.equal(await run(env, 'makeEpisode([])'), null);
  go();
  await second;
  assert.equal(value(env, 'clipCount()'), first, 'the second episode replaced the first instead of stacking on it');
  // Undo back through the second pass's stages to where it began.
  assert.ok(value(env, 'state.history.length') > before);
  for (let i = 0; i < 20 && value(env, 'state.history.length') > before; i++) run(env, 'undo()');
  assert.equal(value(env, 'state.history.length'), before);
  assert.equal(value(env, 'clipCount()'), first);
  assert.equal(value(env, "track('video', 'V1').clips.some(function (c) { return c.reframe; })"), true, 'the first episode with its punch-ins');
});

test('sound only: no picture stage, every file on its own track', async () => {
  const env = await page(episodeAnswers());
  const out = JSON.parse(JSON.stringify(await run(env, "makeEpisode(['/m/host.wav', '/m/guest.wav'])")));
  assert.deepEqual(out.stages.map((s) => s.id), ['read', 'transcribe', 'clean', 'captions', 'mix', 'master']);
  assert.equal(out.stages[0].note, 'sound only · 2 files · 0 min');
  assert.match(out.stages[1].note, / words · sound only, no picture to frame$/);
  assert.deepEqual(value(env, "state.project.tracks.filter(function (t) { return t.kind === 'audio'; }).map(function (t) { return [t.name, t.clips[0].t0]; })"),
    [['A1', 0], ['A2', 0]]);
});

test('a stage that produced nothing fails by name, stops the pass and leaves what landed', async () => {
  const rows = [
    // [name, answers, paths, failed stage, its sentence]
    ['no readable file', { trimhall_probe_media: () => { throw new Error('talk.mov is not a media file Marlow can read.'); } }, ['/m/talk.mov', '/m/x.mov'],
      'read', 'talk.mov is not a media file Marlow can read. talk.mov is not a media file Marlow can read.'],
    ['a probe that says nothing', { trimhall_probe_media: () => 'garbage' }, ['/m/a.mov'], 'read', 'Marlow could not read a.mov.'],
    ['no words', { trimhall_transcribe: () => JSON.stringify({ words: [] }) }, ['/m/a.mov'], 'transcribe', 'transcription returned no words'],
    ['hostile words', { trimhall_transcribe: () => JSON.stringify({ words: [{ text: 'x', start_ms: NaN, end_ms: -1 }, { text: 5 }] }) }, ['/m/a.mov'],
      'transcribe', 'transcription returned no words'],
    ['too short to cut', { trimhall_probe_media: () => JSON.stringify({ ...VIDEO, duration_ms: 6000 }),
      trimhall_transcribe: () => JSON.stringify({ words: speech(6000) }) }, ['/m/a.mov'], 'picture', /^\ds is too short to cut into shots$/],
    ['the master', { studio_master_measure: () => JSON.stringify({ ok: false, error: 'ffmpeg could not open /m/a.mov' }) }, ['/m/a.mov'],
      'master', 'master measure: ffmpeg could not open /m/a.mov'],
    ['more angles than the pass takes', {}, Array.from({ length: 7 }, (_, i) => `/m/cam${i}.mov`), 'read', /^Multicam is measured up to 6 angles/],
  ];
  for (const [name, answers, paths, stageId, sentence] of rows) {
    const env = await page(episodeAnswers(answers));
    env.window.__p = paths;
    await assert.rejects(run(env, 'makeEpisode(window.__p)'), (e) => (sentence instanceof RegExp ? sentence.test(e.message) : e.message === sentence) || assert.fail(name + ': ' + e.message));
    await flush();
    const failed = stageRows(env).filter((r) => r.endsWith(' failed'));
    assert.deepEqual(failed, [stageId + ' failed'], name);
    assert.equal(env.document.getElementById('eppanel').querySelector('.eptitle').textContent.startsWith('That pass stopped'), true, name);
    assert.equal(env.document.getElementById('epDismiss').textContent, 'Close', name);
    assert.equal(value(env, 'episodeRunning()'), false, name);
    if (stageId === 'master') assert.ok(value(env, 'clipCount()') > 2, name + ': the earlier stages stay on the timeline');
  }
});

test('a brief that asks for a length adds the select stage, which keeps that much and says how', async () => {
  const env = await page(episodeAnswers());
  run(env, "state.project.brief = 'Make it 20 seconds long'; state.project.briefLedger = marlowBrief().extractBrief(state.project.brief);");
  const out = JSON.parse(JSON.stringify(await run(env, "makeEpisode(['/m/talk.mov'])")));
  assert.deepEqual(out.stages.map((s) => s.id), ['read', 'transcribe', 'clean', 'select', 'picture', 'captions', 'mix', 'master']);
  const select = out.stages.find((s) => s.id === 'select');
  assert.equal(select.state, 'done');
  const m = /^(\d+) of (\d+) beats · (\d+)s kept, (\d+)s dropped/.exec(select.note);
  assert.ok(m, select.note);
  assert.ok(Number(m[3]) >= 15 && Number(m[3]) <= 25, select.note);
  assert.equal(value(env, 'state.project.briefSelection.target_ms'), 20000);
  assert.equal(value(env, "state.project.decisions.filter(function (d) { return d.label === 'Kept'; }).length") > 0, true);
});
