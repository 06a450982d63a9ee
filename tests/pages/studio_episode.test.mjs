// The Studio's episode recipe under node: the flag that shows the button, the stage plans, the
// shot planner (never a shot under the minimum, blind cuts counted and snapped onto word edges by
// the grid solver), the word edges themselves and the master stage's request.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { run, value, flush } from './support/page_env.mjs';
import { source } from './support/studio_source.mjs';
import { studioPage } from './support/studio_kit.mjs';

function page(answers = {}) {
  return studioPage({ answers, setup: (env) => {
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
  } });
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
    assert.equal(hidden(env, 'briefInput'), false, name + ': the brief is typed with the recipe off too');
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

// A fixed-seed generator, so a failing fuzz row can be replayed.
function lcg(seed) {
  let s = seed >>> 0;
  return () => { s = (Math.imul(s, 1664525) + 1013904223) >>> 0; return s / 4294967296; };
}
// The definitions, one word at a time: what the binary searches must agree with.
function coveredRef(words, id, t) {
  return words.some((w) => w && w.assetId === id && Number.isFinite(w.start_ms) && Number.isFinite(w.end_ms) && w.start_ms < t && t < w.end_ms);
}
function clearedRef(words) {
  const ok = words.map((w, i) => [w, i]).filter(([w]) => w && typeof w.assetId === 'string' && Number.isFinite(w.start_ms) && Number.isFinite(w.end_ms) && w.end_ms >= w.start_ms);
  const out = [];
  for (const [w, i] of ok) {
    const same = ok.filter(([o]) => o.assetId === w.assetId);
    const base = w.id || w.assetId + '#' + i;
    const endBefore = (t) => { const e = same.filter(([o]) => o.start_ms < t).map(([o]) => o.end_ms); return e.length ? Math.max(...e) : null; };
    if (!coveredRef(words, w.assetId, w.start_ms)) out.push({ id: base + ':start', assetId: w.assetId, t_ms: w.start_ms, kind: 'start', before_ms: endBefore(w.start_ms) });
    if (!coveredRef(words, w.assetId, w.end_ms)) {
      const next = same.filter(([o, j]) => j !== i && o.start_ms >= w.end_ms).map(([o]) => o.start_ms);
      const n = next.length ? Math.min(...next) : null;
      out.push({ id: base + ':end', assetId: w.assetId, t_ms: w.end_ms, kind: 'end', next_ms: n, next_before_ms: n === null ? null : endBefore(n) });
    }
  }
  return out.sort((x, y) => (x.id < y.id ? -1 : x.id > y.id ? 1 : 0));
}
const byId = (list) => list.slice().sort((x, y) => (x.id < y.id ? -1 : x.id > y.id ? 1 : 0));

test('word cover and cleared instants: hostile words, several sources, any order, checked against the definition', async () => {
  const env = await page();
  const hostile = [
    { assetId: 'a', start_ms: 0, end_ms: 400 }, { assetId: 'a', start_ms: NaN, end_ms: 5000 }, { assetId: 'a', start_ms: 100, end_ms: Infinity },
    { assetId: 'a', start_ms: -Infinity, end_ms: 9000 }, { assetId: 'a', start_ms: 2000, end_ms: 1000 }, null, 'word', { start_ms: 0, end_ms: 9000 },
    { assetId: 7, start_ms: 0, end_ms: 9000 }, { assetId: 'a', start_ms: '100', end_ms: '9000' }, { assetId: 'a', start_ms: -300, end_ms: -100 },
    { assetId: '__proto__', start_ms: 10, end_ms: 20 }, { assetId: 'constructor', start_ms: 10, end_ms: 20 }, { assetId: 'a', start_ms: 600, end_ms: 600 },
    { assetId: 'a', start_ms: 600, end_ms: 900, id: 'w-600' }, { assetId: 'a', start_ms: 1e300, end_ms: 1.5e300 },
    { assetId: 'z', start_ms: 70, end_ms: 70 }, { assetId: 'z', start_ms: 20, end_ms: 30 },
  ];
  const rand = lcg(7);
  const fuzz = Array.from({ length: 400 }, (_, i) => {
    const a = Math.round(rand() * 20000);
    return { assetId: ['a', 'b', 'c'][i % 3], start_ms: a, end_ms: a + Math.round(rand() * (i % 17 ? 500 : 3000)), text: 'w' + i };
  });
  const sorted = fuzz.slice().sort((x, y) => x.start_ms - y.start_ms);
  const rows = [
    // [name, words]
    ['hostile rows', hostile],
    ['fuzz in source order', sorted],
    ['the same words out of order', fuzz],
    ['sources interleaved and reversed', sorted.slice().reverse()],
  ];
  for (const [name, words] of rows) {
    env.window.__w = words;
    const instants = [...new Set(words.flatMap((w) => (w && typeof w === 'object' ? [w.start_ms, w.end_ms] : [])).concat([NaN, Infinity, -1, 0, 5, 10, 15, 599, 601, 1e300]))]
      .filter((t) => typeof t === 'number');
    env.window.__t = instants;
    const ids = ['a', 'b', 'c', '__proto__', 'constructor', 'zz'];
    const got = value(env, `(function () { var f = wordCoverTest(window.__w); return window.__t.map(function (t) { return ${JSON.stringify(ids)}.map(function (id) { return f(id, t); }); }); })()`);
    instants.forEach((t, i) => assert.deepEqual(got[i], ids.map((id) => coveredRef(words, id, t)), `${name}: cover at ${t}`));
    const cleared = value(env, 'clearedWordInstants(window.__w)');
    assert.deepEqual(byId(cleared), clearedRef(words), name + ': cleared instants');
  }
  // Sorted and shuffled lists give the same instants (the ids name each word's place in its list).
  const strip = (list) => list.map(({ id, ...rest }) => rest).sort((x, y) => x.assetId.localeCompare(y.assetId) || x.t_ms - y.t_ms || x.kind.localeCompare(y.kind)
    || (x.before_ms ?? -1) - (y.before_ms ?? -1) || (x.next_ms ?? -1) - (y.next_ms ?? -1));
  env.window.__w = fuzz;
  const shuffled = value(env, 'clearedWordInstants(window.__w)');
  env.window.__w = sorted;
  assert.deepEqual(strip(shuffled), strip(value(env, 'clearedWordInstants(window.__w)')));
  // Spot checks on a small overlap: a long word hides the edges inside it; touching words keep both.
  env.window.__w = [[0, 400], [350, 900], [1000, 3000], [1200, 1300], [2900, 3100], [3100, 3500]].map(([s, e]) => ({ assetId: 'a', start_ms: s, end_ms: e }));
  const spot = value(env, "clearedWordInstants(window.__w).map(function (p) { return p.kind === 'start' ? [p.id, p.before_ms] : [p.id, p.next_ms, p.next_before_ms]; })");
  assert.deepEqual(spot, [['a#0:start', null], ['a#1:end', 1000, 900], ['a#2:start', 900], ['a#4:end', 3100, 3100], ['a#5:start', 3100], ['a#5:end', null, null]]);
});

test('cleared instants are kept while the transcript is the same list with the same signature', async () => {
  const env = await page();
  run(env, `state.project.transcript = { words: [{ assetId: 'a', start_ms: 0, end_ms: 400, text: 'so' }, { assetId: 'a', start_ms: 500, end_ms: 900, text: 'then' }], speakers: 1 };
    window.__first = clearedWordInstants();`);
  const rows = [
    // [name, change, reused]
    ['asked again', '', true],
    ['the same list passed in', 'window.__again = clearedWordInstants(state.project.transcript.words);', true],
    ['a text edited in place', "state.project.transcript.words[0].text = 'and';", true],
    ['a start moved in place', 'state.project.transcript.words[1].start_ms = 450;', false],
    ['an end moved in place', 'state.project.transcript.words[1].end_ms = 950;', false],
    ['a word pushed', "state.project.transcript.words.push({ assetId: 'a', start_ms: 2000, end_ms: 2400 });", false],
    ['the last word of another source', "state.project.transcript.words[2].assetId = 'b';", false],
    ['an equal list that is not the same list', 'state.project.transcript.words = state.project.transcript.words.slice();', false],
    ['a hostile start that stays hostile', 'state.project.transcript.words[2].start_ms = NaN;', false],
    ['asked again after it', '', true],
  ];
  for (const [name, change, reused] of rows) {
    const same = value(env, `(function () { var before = clearedWordInstants(); ${change} return clearedWordInstants() === before; })()`);
    assert.equal(same, reused, name);
  }
  // What was answered after a change is the new transcript's.
  assert.deepEqual(value(env, 'clearedWordInstants().map(function (p) { return p.t_ms; })'), [0, 400, 450, 950]);
  assert.ok(value(env, 'Object.isFrozen(clearedWordInstants())'), 'callers cannot change the kept answer');
});

// One source 'a': four words; V1 plays source 0..4000 from 0 and 4500..10000 from 4000 (a clean
// cut took 4000..4500 out).
function edgeTimeline(env, words) {
  env.window.__w = words;
  run(env, `state.project.assets = { a: { id: 'a', path: '/m/a.mov', dur: 10000, hasAudio: true, kind: 'video' } };
    state.project.tracks = [{ id: 'v', kind: 'video', name: 'V1', gainDb: 0, muted: false, clips: [
      { id: 'c1', assetId: 'a', t0: 0, srcIn: 0, srcOut: 4000 }, { id: 'c2', assetId: 'a', t0: 4000, srcIn: 4500, srcOut: 10000 }] }];
    state.project.transcript = { words: window.__w, speakers: 1 };`);
}
const W = (s, e, id) => ({ assetId: 'a', start_ms: s, end_ms: e, text: 'w', ...(id ? { id } : {}) });

test('word edges on the timeline: the room in front of a start and after an end, only where it plays on', async () => {
  const env = await page();
  edgeTimeline(env, [W(1000, 1500, 'w0'), W(2000, 2600, 'w1'), W(4700, 5400, 'w2'), W(5450, 6000, 'w3'), W(5500, 5600, 'inside'),
    W(20000, 20400, 'unplayed'), { assetId: 'gone', start_ms: 100, end_ms: 200, id: 'g' }]);
  const pts = value(env, 'pictureWordEdges()');
  assert.deepEqual(pts.map((p) => p.t_ms), pts.map((p) => p.t_ms).slice().sort((x, y) => x - y), 'in time order');
  const at = Object.fromEntries(pts.map((p) => [p.id, p]));
  const lead = 346.136;
  const rows = [
    // [id, t_ms, gap field, gap value]
    ['w0:start', 1000, 'gap_start_ms', 1000 - lead], // nothing before it: the whole lead
    ['w0:end', 1500, 'gap_end_ms', 1550], // the pad, well short of the next word's placed start
    ['w1:start', 2000, 'gap_start_ms', 2000 - lead], // the lead, still after the last end + pad
    ['w1:end', 2600, 'gap_end_ms', 2650],
    ['w2:start', 4200, 'gap_start_ms', 4200], // its room was cut out of the program: its own time
    ['w2:end', 4900, 'gap_end_ms', 4950], // the next word starts 50 ms later: the pad meets its room
    ['w3:start', 4950, 'gap_start_ms', 4950], // the room in front is the pad after w2: no lead at all
    ['w3:end', 5500, 'gap_end_ms', 5550],
  ];
  for (const [id, t, field, gap] of rows) {
    assert.ok(at[id], id + ' is an edge');
    assert.equal(at[id].t_ms, t, id);
    assert.ok(Math.abs(at[id][field] - gap) < 1e-6, `${id}: ${field} ${at[id][field]} against ${gap}`);
    assert.equal(at[id].kind, id.endsWith(':start') ? 'start' : 'end', id);
  }
  assert.deepEqual(Object.keys(at).sort(), rows.map((r) => r[0]).sort(), 'a covered word, an unplayed one and another source give no edge');

  // Two clips that meet on both clocks play on; the same source laid apart on the timeline does not.
  const startOf = (c1, c2) => {
    env.window.__c = [c1, c2];
    run(env, "state.project.tracks[0].clips = window.__c.map(function (c, i) { return Object.assign({ id: 'c' + i, assetId: 'a' }, c); })");
    return value(env, "pictureWordEdges().filter(function (p) { return p.id === 'w2:start'; })[0]");
  };
  const on = startOf({ t0: 0, srcIn: 0, srcOut: 4500 }, { t0: 4500, srcIn: 4500, srcOut: 10000 });
  assert.equal(on.t_ms, 4700);
  assert.ok(Math.abs(on.gap_start_ms - (4700 - lead)) < 1e-6, JSON.stringify(on));
  assert.deepEqual(startOf({ t0: 0, srcIn: 0, srcOut: 4500 }, { t0: 9000, srcIn: 4500, srcOut: 10000 }), { id: 'w2:start', t_ms: 9200, kind: 'start', gap_start_ms: 9200 });

  // A grid that publishes no margins: the points carry only their own time.
  run(env, "MarlowGrids.GRIDS.word_edges = { calibrated: false, why: 'marked unmeasured' }");
  const bare = value(env, 'pictureWordEdges()');
  assert.ok(bare.length > 0 && bare.every((p) => Object.keys(p).sort().join() === 'id,kind,t_ms'), JSON.stringify(bare[0]));
});

test('a blind cut goes to the word grid: snapped inside its window, widened past a long word, refused by an unmeasured grid', async () => {
  const env = await page();
  const S = { minMs: 3500, targetMs: 7000, maxMs: 13000 };
  // One span of 15 s: a single cut, blind at 7000, its window 3500..11500.
  const plan = (edges, grid = '', end = 15000) => {
    env.window.__e = edges;
    return value(env, `(function () { ${grid} return planShotCuts([], 0, ${end}, Object.assign({ edges: window.__e }, ${JSON.stringify(S)})); })()`);
  };
  const counts = (cut, snapped = 0, widened = 0, refused = 0) => ({ cuts: [cut], blind: 1, snapped, widened, refused });
  const rows = [
    // [name, edges, grid change, expected]
    ['no word edge: stays on length, not refused', [], '', counts(7000)],
    ['a start just after: cut in front of it, at the end of its room', [{ id: 's', t_ms: 7100, kind: 'start', gap_start_ms: 6800 }], '', counts(6800, 1)],
    ['a start with room to spare: the whole lead', [{ id: 's', t_ms: 7100, kind: 'start', gap_start_ms: 6000 }], '', counts(Math.round(7100 - 346.136), 1)],
    ['an end: its pad, up to the next word', [{ id: 'e', t_ms: 7010, kind: 'end', gap_end_ms: 7040 }], '', counts(7040, 1)],
    ['the nearest of several', [{ id: 'e1', t_ms: 6400, kind: 'end', gap_end_ms: 6500 }, { id: 'e2', t_ms: 7200, kind: 'end', gap_end_ms: 7300 },
      { id: 's3', t_ms: 7900, kind: 'start', gap_start_ms: 7800 }], '', counts(7250, 1)],
    ['a word wider than the budget: widened to the window', [{ id: 's', t_ms: 5000, kind: 'start', gap_start_ms: 4800 }, { id: 'e', t_ms: 9000, kind: 'end', gap_end_ms: 9500 }], '',
      counts(9050, 1, 1)],
    // (held at the minimum, the rest of the span takes one more cut on length)
    ['a widened move that would leave a short shot is held in the window', [{ id: 's', t_ms: 3600, kind: 'start', gap_start_ms: 3000 }], '',
      { cuts: [3500, 10500], blind: 2, snapped: 1, widened: 1, refused: 0 }],
    ['edges outside the window are not offered', [{ id: 'e', t_ms: 11600, kind: 'end', gap_end_ms: 11650 }, { id: 's', t_ms: 3000, kind: 'start', gap_start_ms: 2900 }], '', counts(7000)],
    ['hostile points', [null, 'x', { t_ms: NaN, kind: 'end' }, { t_ms: Infinity, kind: 'start' }, { t_ms: '7000', kind: 'end' },
      { id: 'e', t_ms: 7010, kind: 'end', gap_end_ms: NaN }], '', counts(7010, 1)],
    ['an unmeasured word grid refuses', [{ id: 's', t_ms: 7100, kind: 'start', gap_start_ms: 6800 }],
      "MarlowGrids.GRIDS.word_edges = { calibrated: false, why: 'marked unmeasured' };", counts(7000, 0, 0, 1)],
    ['an unmeasured grid refuses with no edge at all', [], '', counts(7000, 0, 0, 1)],
    ['a grid published coarser than the budget refuses', [{ id: 's', t_ms: 7100, kind: 'start' }],
      'MarlowGrids.GRIDS.word_edges = { calibrated: true, offset_ms: 0, tolerance_ms: 900 };', counts(7000, 0, 0, 1)],
  ];
  // A 12 s span: the window is 3500..8500. A start reported inside it whose measured onset lies
  // before it is out of reach even widened: the cut stays on length and is not a refusal.
  assert.deepEqual(plan([{ id: 's', t_ms: 3550, kind: 'start', gap_start_ms: 3000 }], '', 12000), counts(7000));
  // (the last rows take the grid's trust away)
  for (const [name, edges, grid, want] of rows) assert.deepEqual(plan(edges, grid), want, name);
});

test('shot spans: the counts add up over every span, cuts sorted, and a cut that leaves no shot ends its span', async () => {
  const env = await page();
  const S = { minMs: 3500, targetMs: 7000, maxMs: 13000 };
  env.window.__s = S;
  // What the solver is asked: the picture-cut decision named after the planned time, confident
  // anchors only, the edges inside the window, then the window itself.
  env.window.__e = [{ id: 'in', t_ms: 12000, kind: 'end' }, { id: 'out', t_ms: 25000, kind: 'end' }];
  const asked = value(env, `(function () {
    var G = MarlowGrids;
    var log = [];
    var spy = { canWiden: G.canWiden,
      envelopeFor: function (n, id, t) { log.push(['envelope', n, id, t]); return G.envelopeFor(n, id, t); },
      widenedEnvelopeFor: function (n, id, t, lo, hi) { log.push(['widened', n, id, t, lo, hi]); return G.widenedEnvelopeFor(n, id, t, lo, hi); },
      snap: function (env, points, opts) { log.push(['snap', env.tolerance_ms, points.word_edges.map(function (p) { return p.id; }), opts.requireConfident]); return G.snap(env, points, opts); } };
    planShotCuts([{ t: 7200, w: 2 }], 0, 30000, Object.assign({ grids: spy, edges: window.__e }, window.__s));
    return log; })()`);
  assert.deepEqual(asked.slice(0, 4), [['envelope', 'picture_cut_word_edge', 'shot@14200', 14200], ['snap', 400, ['in'], true],
    ['widened', 'picture_cut_word_edge', 'shot@14200', 14200, 10700, 20200], ['snap', 6000, ['in'], true]]);
  // Spans laid out of order; one candidate in the first, word edges near the blind cuts of two more.
  env.window.__e = [{ id: 'a', t_ms: 57100, kind: 'start', gap_start_ms: 56900 }, { id: 'b', t_ms: 87020, kind: 'end', gap_end_ms: 87050 }];
  const got = value(env, `planPictureCuts([{ t: 30000, w: 2 }], [{ a: 80000, b: 95000 }, { a: 50000, b: 65000 }, { a: 20000, b: 40000 }, { a: 0, b: 9000 }, null],
    Object.assign({ edges: window.__e }, window.__s))`);
  assert.deepEqual(got, { cuts: [30000, 56900, 87050], blind: 2, snapped: 2, widened: 0, refused: 0 });
  run(env, "MarlowGrids.GRIDS.word_edges = { calibrated: false, why: 'marked unmeasured' }");
  assert.deepEqual(value(env, 'planPictureCuts([], [{ a: 80000, b: 95000 }, { a: 50000, b: 65000 }], Object.assign({ edges: window.__e }, window.__s))'),
    { cuts: [57000, 87000], blind: 2, snapped: 0, widened: 0, refused: 2 });

  // A solver answer that is not a time: the span ends there instead of cutting at it.
  const fake = (place) => `{ snap: function () { return { anchored: true, place_ms: ${place} }; }, canWiden: function () { return false; },
    envelopeFor: function (n, id, t) { return { op_id: id, desired_time_ms: t, tolerance_ms: 400, snap_to: ['word_edges'] }; } }`;
  const rows = [
    // [name, place, cuts, snapped] (a cut not taken is not counted blind)
    ['not a number', 'NaN', [7200], 0],
    ['a text', "'9000'", [7200], 0],
    ['infinity, held in the window', 'Infinity', [7200, 20200], 1],
    ['far before, held in the window', '-1e12', [7200, 10700, 14200, 17700, 21200], 4],
  ];
  // Spans of a hostile length: the plan stops at its bound instead of running on.
  const huge = value(env, `(function () { var p = planPictureCuts([], [{ a: -1e308, b: 1e308 }, { a: 0, b: 1e15 }, { a: 0, b: Infinity }],
    Object.assign({ grids: ${fake("NaN").replace('anchored: true', 'anchored: false, why: "grid-empty"')} }, window.__s));
    var short = 0; for (var i = 1; i < p.cuts.length; i++) if (p.cuts[i] - p.cuts[i - 1] < 3500) short++;
    return [p.cuts.length, p.blind, short]; })()`);
  assert.deepEqual(huge, [100000, 100000, 0]);
  // Where a double cannot hold a shot's length the first cut lands on the cursor itself: the span ends.
  assert.deepEqual(value(env, `planShotCuts([], -1e308, 1e308, Object.assign({ grids: ${fake('NaN').replace('anchored: true', 'anchored: false, why: "grid-empty"')} }, window.__s))`),
    { cuts: [], blind: 0, snapped: 0, widened: 0, refused: 0 });
  for (const [name, place, cuts, snapped] of rows) {
    const r = value(env, `planShotCuts([{ t: 7200, w: 2 }], 0, 30000, Object.assign({ grids: ${fake(place)} }, window.__s))`);
    assert.deepEqual([r.cuts, r.snapped, r.blind], [cuts, snapped, cuts.length - 1], name);
    const edges = [0, ...r.cuts, 30000];
    for (let i = 1; i < edges.length; i++) assert.ok(edges[i] - edges[i - 1] >= S.minMs, `${name}: a shot of ${edges[i] - edges[i - 1]} ms`);
  }
});

test('the picture stage says what it placed on length and what the word grid could not place', async () => {
  const env = await page();
  const rows = [
    // [got, plan, program ms, note]
    [{ shots: 3, punched: 1, tracked: true }, { blind: 0, refused: 0 }, 21000, '3 shots, 1 punched in on the tracked speaker · avg 7.0s'],
    [{ shots: 4, punched: 2, tracked: false }, { blind: 1, refused: 0 }, 30000,
      '4 shots, 2 punched in centre-high (no figurefollow on this source) · avg 7.5s · 1 cut placed on length, not on a pause'],
    [{ shots: 5, punched: 2, tracked: true }, { blind: 3, refused: 1 }, 36000,
      '5 shots, 2 punched in on the tracked speaker · avg 7.2s · 3 cuts placed on length, not on a pause · 1 left on length: the word grid is not measured on this build'],
    [{ shots: 3, punched: 1, tracked: true }, { blind: 2, refused: 2 }, 21000,
      '3 shots, 1 punched in on the tracked speaker · avg 7.0s · 2 cuts placed on length, not on a pause · 2 left on length: the word grid is not measured on this build'],
  ];
  for (const [got, plan, ms, note] of rows) {
    env.window.__a = [got, plan, ms];
    assert.equal(value(env, 'epPictureNote(window.__a[0], window.__a[1], window.__a[2])'), note);
  }
  for (const name of ['pictureCandidates', 'wordCoverTest', 'clearedWordInstants', 'pictureWordEdges', 'planShotCuts', 'planPictureCuts', 'pictureFocus',
    'srcSpanToTl', 'briefDropRanges', 'planRearrange', 'splitVideoAt', 'applyPictureShots', 'splitEverywhereAt', 'rearrangeBlocks', 'applyBriefSelection']) {
    assert.equal(value(env, 'typeof ' + name), 'function', name + ' is on the page for tests');
  }
});

// Forty seconds of even speech: a 400 ms word every 600 ms, no sentence ends, no pause to cut on.
function steady(total = 40000) {
  const words = [];
  for (let i = 0, t = 100; t + 400 < total; i++, t += 600) words.push({ text: 'word' + i, start_ms: t, end_ms: t + 400 });
  return words;
}
test('an episode with no pause to cut on: its shots land on word edges, or stay on length when the grid is not measured', async () => {
  for (const [name, grid, firstShot, tail] of [
    ['measured', '', 7150, / · \d cuts placed on length, not on a pause$/],
    ['unmeasured', "MarlowGrids.GRIDS.word_edges = { calibrated: false, why: 'marked unmeasured' };", 7000,
      / · (\d) cuts placed on length, not on a pause · \1 left on length: the word grid is not measured on this build$/],
  ]) {
    const env = await page(episodeAnswers({ trimhall_transcribe: () => JSON.stringify({ words: steady() }) }));
    run(env, grid);
    const out = JSON.parse(JSON.stringify(await run(env, "makeEpisode(['/m/talk.mov'])")));
    const picture = out.stages.find((s) => s.id === 'picture');
    assert.equal(picture.state, 'done', name);
    assert.match(picture.note, tail, name);
    // The blind cut at 7 s: the word 6700..7100 ends nearest, so the cut goes 50 ms past its end
    // (the next word's room starts there too).
    const v1 = value(env, "track('video', 'V1').clips.map(function (c) { return [c.t0, clipDur(c)]; })");
    assert.deepEqual(v1[0], [0, firstShot], name + ': ' + JSON.stringify(v1));
    assert.ok(v1.every(([, d]) => d >= 3500), name + ': ' + JSON.stringify(v1));
  }
});

test('a 200,000-word transcript: the word edges and the plan finish and answer right', { timeout: 120000 }, async () => {
  const env = await page();
  // Source 'a': a 400 ms word every 500 ms with a 1.2 s word at every thousandth-and-a-half place,
  // fed in reverse; source 'b': a thousand short words. One clip plays all of 'a'.
  run(env, `var w = [];
    for (var k = 0; k < 199000; k++) w.push({ assetId: 'a', start_ms: k * 500, end_ms: k * 500 + (k % 1000 === 500 ? 1200 : 400), text: 'w' });
    w.reverse();
    for (var j = 0; j < 1000; j++) w.push({ assetId: 'b', start_ms: j * 300, end_ms: j * 300 + 250, text: 'x' });
    state.project.assets = { a: { id: 'a', path: '/m/a.mov', dur: 99500000, hasAudio: true, kind: 'video' } };
    state.project.tracks = [{ id: 'v', kind: 'video', name: 'V1', gainDb: 0, muted: false, clips: [{ id: 'c', assetId: 'a', t0: 0, srcIn: 0, srcOut: 99500000 }] }];
    state.project.transcript = { words: w, speakers: 1 };`);
  const id = (k, kind) => 'a#' + (198999 - k) + ':' + kind;
  const got = value(env, `(function () {
    var inst = clearedWordInstants();
    var byId = {};
    inst.forEach(function (p) { byId[p.id] = p; });
    var cover = wordCoverTest(state.project.transcript.words);
    var edges = pictureWordEdges();
    var plan = planPictureCuts(pictureCandidates(), [{ a: 0, b: 99500000 }], { minMs: 3500, targetMs: 7000, maxMs: 13000, edges: edges });
    return { n: inst.length, again: clearedWordInstants() === inst, edges: edges.length, cuts: plan.cuts.length, blind: plan.blind, snapped: plan.snapped,
      spot: ${JSON.stringify([[500, 'start'], [500, 'end'], [501, 'start'], [501, 'end'], [502, 'start'], [502, 'end'], [499, 'end'], [198999, 'end']].map(([k, kind]) => id(k, kind)))}
        .map(function (k) { var p = byId[k]; return p ? [p.before_ms === undefined ? p.next_ms : p.before_ms] : null; }),
      cover: [250100, 250500, 251000, 251300, 251450, 99499700].map(function (t) { return cover('a', t); }),
      firstCuts: plan.cuts.slice(0, 2) };
  })()`);
  assert.equal(got.n, 2 * 199000 - 4 * 199 + 2000);
  assert.equal(got.again, true);
  assert.equal(got.edges, 2 * 199000 - 4 * 199, 'source b has no clip');
  // The long word 250000..251200 hides 501's edges and 502's start; 502's end clears it.
  assert.deepEqual(got.spot, [[249900], null, null, null, null, [251500], [250000], [null]]);
  assert.deepEqual(got.cover, [true, true, true, true, false, true]);
  // Every shot blind (the 100 ms gaps are no pause), each snapped onto a word edge.
  assert.ok(got.cuts > 10000 && got.blind === got.cuts && got.snapped === got.cuts, JSON.stringify(got));
  // The first blind cuts: 50 ms past the word ending nearest 7 s (6900), then past 13900.
  assert.deepEqual(got.firstCuts, [6950, 13950]);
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
  const before = value(env, 'historyDepth()');
  const second = run(env, "makeEpisode(['/m/b.mov'])");
  await flush();
  assert.equal(await run(env, "makeEpisode(['/m/c.mov'])"), null, 'a press while a pass runs does nothing');
  assert.equal(await run(env, 'makeEpisode([])'), null);
  go();
  await second;
  assert.equal(value(env, 'clipCount()'), first, 'the second episode replaced the first instead of stacking on it');
  // Undo back through the second pass's stages to where it began.
  assert.ok(value(env, 'historyDepth()') > before);
  for (let i = 0; i < 20 && value(env, 'historyDepth()') > before; i++) run(env, 'undo()');
  assert.equal(value(env, 'historyDepth()'), before);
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

test('the shot clock and the dead-air gap follow the brief and the dead-air choice, read on every use', async () => {
  const env = await page(episodeAnswers());
  const rows = [
    // [brief, dead-air choice, gap, [shortest, aimed, longest shot]]
    ['', 'natural', 650, [3500, 7000, 13000]],
    ['', 'tight', 400, [3500, 7000, 13000]],
    ['Make it 30 seconds long', 'gentle', 1200, [3500, 7000, 13000]],
    ['Keep it quick', 'gentle', 400, [2100, 4200, 7800]],
    ['Keep it punchy', 'natural', 390, [2450, 4900, 9100]],
    ['Keep it punchy', 'tight', 240, [2450, 4900, 9100]],
    ['Keep it punchy', 'gentle', 720, [2450, 4900, 9100]],
    ['Keep it calm and slow', 'tight', 1680, [6370, 12740, 23660]],
    ['Make it punchy and urgent', 'natural', 260, [1837, 3675, 6825]],
  ];
  for (const [brief, choice, gap, shots] of rows) {
    env.window.__b = brief;
    run(env, `setDeadAir(${JSON.stringify(choice)}); state.project.brief = window.__b;
      state.project.briefLedger = window.__b ? marlowBrief().extractBrief(window.__b) : null;`);
    const name = `${brief || 'no brief'} / ${choice}`;
    assert.equal(value(env, 'EPISODE.cleanMinGapMs'), gap, name);
    assert.deepEqual(value(env, '[EPISODE.pictureMinMs, EPISODE.pictureTargetMs, EPISODE.pictureMaxMs]'), shots, name);
  }
  // A ledger that is garbage keeps the shipped clock and the person's choice.
  run(env, "setDeadAir('gentle'); state.project.briefLedger = { ledger: { constraints: { pace: 'warp', tone: ['nope', 7] } } };");
  assert.equal(value(env, 'EPISODE.cleanMinGapMs'), 1200);
  assert.equal(value(env, 'EPISODE.pictureTargetMs'), 7000);
});

test('a fast brief cuts pauses over its own gap and shoots shorter shots', async () => {
  const env = await page(episodeAnswers());
  run(env, "setDeadAir('gentle'); state.project.brief = 'Keep it quick'; state.project.briefLedger = marlowBrief().extractBrief(state.project.brief);");
  const out = JSON.parse(JSON.stringify(await run(env, "makeEpisode(['/m/talk.mov'])")));
  const notes = Object.fromEntries(out.stages.map((s) => [s.id, s.note]));
  assert.match(notes.clean, /^1 pauses over 0\.40s, 1 fillers/, 'the brief\'s gap, not the Gentle choice');
  const durs = value(env, "track('video', 'V1').clips.map(function (c) { return clipDur(c); })");
  assert.ok(durs.every((d) => d >= 2100), JSON.stringify(durs));
  assert.ok(durs.some((d) => d < 3500), 'shots the shipped clock would not cut: ' + JSON.stringify(durs));
});

// Two cameras and a room mic, planned by the multi-camera pass.
const CAM_PLAN = { ok: true, speakers: 2, duration_s: 30, offsets: [0, 500], speaker_aware: true,
  shots: [{ start_ms: 0, end_ms: 9000, angle: 0 }, { start_ms: 9000, end_ms: 12000, angle: 0 }, { start_ms: 12000, end_ms: 21000, angle: 1 },
    { start_ms: 21000, end_ms: 30000, angle: 0 }],
  transcript: { words: speech(30000).map((w, i) => ({ ...w, spk: i % 2 })) } };

test('several angles: the plan on the timeline with its own transcript, the fused cuts and the talker said', async () => {
  const env = await page(episodeAnswers({ trimhall_anglecut: JSON.stringify(CAM_PLAN), trimhall_multicam_prescan: '{"ok": true, "verdict": "ok"}' }));
  const out = JSON.parse(JSON.stringify(await run(env, "makeEpisode(['/m/a.mov', '/m/b.mov', '/m/room.wav'])")));
  assert.deepEqual(out.stages.map((s) => [s.id, s.state]), [['read', 'done'], ['multicam', 'done'], ['clean', 'done'], ['captions', 'done'],
    ['mix', 'done'], ['master', 'done']]);
  const words = CAM_PLAN.transcript.words.length;
  assert.equal(out.stages[1].note, `3 shots across 2 angles · 1 no-op cuts fused · ${words} words · 2 speakers`);
  assert.equal(env.calls.filter((c) => c.command === 'trimhall_transcribe').length, 0, 'the plan\'s words are the transcript');
  assert.equal(value(env, 'state.project.transcript.speakers'), 2);
  assert.equal(value(env, "track('audio', 'A1').clips[0].name"), 'Reference mic');
  assert.ok(value(env, 'multicamPassAnswered === multicamPassBegin'), 'the pass is closed');
});

test('several angles: the prescan\'s refusal is the note while the plan runs, and every failure has its sentence', async () => {
  const waits = [];
  const env = await page(episodeAnswers({ trimhall_anglecut: () => new Promise((r) => waits.push(r)),
    trimhall_multicam_prescan: JSON.stringify({ ok: true, verdict: 'refuse', refusal_how: 'a readable face in 4% of samples on angle 2',
      speaker_reason: 'weak_face_signal' }) }));
  const pass = run(env, "makeEpisode(['/m/a.mov', '/m/b.mov'])");
  for (let i = 0; i < 30 && !waits.length; i++) await flush();
  for (let i = 0; i < 10; i++) await flush();
  assert.equal(value(env, "epFind('multicam').note"), 'a readable face in 4% of samples on angle 2');
  waits[0](JSON.stringify(CAM_PLAN));
  await pass;
  // A refusal whose own sentence is missing or not text is worded from its measurements.
  const waits2 = [];
  const env2 = await page(episodeAnswers({ trimhall_anglecut: () => new Promise((r) => waits2.push(r)),
    trimhall_multicam_prescan: JSON.stringify({ ok: true, verdict: 'refuse', refusal_how: { x: 1 }, speaker_reason: 'no_activity', empty_angles: [1] }) }));
  const pass2 = run(env2, "makeEpisode(['/m/a.mov', '/m/b.mov'])");
  for (let i = 0; i < 30 && !waits2.length; i++) await flush();
  for (let i = 0; i < 10; i++) await flush();
  assert.equal(value(env2, "epFind('multicam').note"), 'no readable frames came back for angle 2');
  waits2[0](JSON.stringify(CAM_PLAN));
  await pass2;

  const rows = [
    // [name, plan answer, sentence]
    ['a failed plan', JSON.stringify({ ok: false, error: 'the angles share no stretch of time once lined up' }), 'the angles share no stretch of time once lined up'],
    ['the planner fails', new Error('anglecut: ffmpeg exited 1'), 'anglecut: ffmpeg exited 1'],
    ['no shots, its error', JSON.stringify({ ok: true, shots: [], error: 'no overlap' }), 'no overlap'],
    ['no shots', JSON.stringify({ ok: true, shots: [{ start_ms: 5, end_ms: NaN }, null] }), 'the multicam pass returned no plan'],
    ['not JSON', 'plan {', 'the angle plan is not JSON'],
    ['no words', JSON.stringify({ ...CAM_PLAN, transcript: { words: [] } }),
      'the multicam pass returned no transcript, so the cuts would be a fixed rotation, not the speaker'],
  ];
  for (const [name, answer, sentence] of rows) {
    const e2 = await page(episodeAnswers({ trimhall_anglecut: answer instanceof Error ? answer : () => answer,
      trimhall_multicam_prescan: '{"ok": true, "verdict": "ok"}' }));
    await assert.rejects(run(e2, "makeEpisode(['/m/a.mov', '/m/b.mov'])"), (e) => (e.message ?? e) === sentence || assert.fail(name + ': ' + (e.message ?? e)));
    assert.equal(value(e2, "epFind('multicam').note"), sentence, name);
    assert.deepEqual(stageRows(e2).filter((r) => r.endsWith(' failed')), ['multicam failed'], name);
    assert.ok(value(e2, 'multicamPassAnswered === multicamPassBegin'), name + ': the pass is closed');
  }
});

test('the panel shows the native tracker\'s live line under the stages while a child runs', async () => {
  const env = await page();
  run(env, "window.__run = true; Object.assign(NATIVE, { running: function () { return window.__run; }, line: function () { return 'anglecut · syncing 2 angles · 12s'; } });");
  run(env, "epStart(episodeStagePlan(1, false)); epPaint();");
  const live = () => env.document.getElementById('eppanel').querySelectorAll('.epnative').map((r) => r.textContent);
  assert.deepEqual(live(), ['anglecut · syncing 2 angles · 12s']);
  run(env, 'window.__run = false; epPaint();');
  assert.deepEqual(live(), []);
  run(env, "NATIVE.running = function () { throw new Error('x'); }; epPaint(); epStop();");
  assert.deepEqual(live(), []);
});

test('the brief typed in its field steers the episode: its length chooses the beats, its tone the captions, its pace the gap', async () => {
  const type = async (env, text) => {
    const field = env.document.getElementById('briefInput');
    field.value = text;
    field.dispatchEvent(new env.window.Event('input'));
    await env.clock.tick(1000);
  };
  const rows = [
    // [what is typed, in order; the stages; the kept target; the caption preset; the clean note's tail]
    [['Make it 20 seconds long, keep it funny'], ['read', 'transcribe', 'clean', 'select', 'picture', 'captions', 'mix', 'master'],
      20000, 'bounce', /transcript only \(no envelope for these sources\)$/],
    // A brief that read, then one that asks a question: nothing of the first is obeyed.
    [['Make it 20 seconds long, keep it funny', 'Make it 20 seconds long and gritty'],
      ['read', 'transcribe', 'clean', 'picture', 'captions', 'mix', 'master'], null, 'pop', /sources\)$/],
    [['a 1e308 minute cut'], ['read', 'transcribe', 'clean', 'picture', 'captions', 'mix', 'master'], null, 'pop', /sources\)$/],
    [['Keep it quick'], ['read', 'transcribe', 'clean', 'picture', 'captions', 'mix', 'master'], null, 'pop',
      /^1 pauses over 0\.40s, .* · the brief asked for a fast pace$/],
  ];
  for (const [typed, stages, target, preset, clean] of rows) {
    const env = await page(episodeAnswers());
    for (const t of typed) await type(env, t);
    const out = JSON.parse(JSON.stringify(await run(env, "makeEpisode(['/m/talk.mov'])")));
    const name = typed.join(' / ');
    assert.deepEqual(out.stages.map((s) => s.id), stages, name);
    assert.ok(out.stages.every((s) => s.state === 'done'), name);
    assert.equal(value(env, 'state.project.briefSelection ? state.project.briefSelection.target_ms : null'), target, name);
    if (target) assert.ok(Math.abs(value(env, 'projDur()') - target) <= 5000, name + ': ' + value(env, 'projDur()'));
    assert.equal(value(env, 'capPreset()'), preset, name);
    assert.match(out.stages.find((s) => s.id === 'clean').note, clean, name);
  }
});
