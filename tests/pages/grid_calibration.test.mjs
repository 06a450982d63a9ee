// The grid calibration table and the snap solver under node: the published numbers, the block the
// native program compiles in, the one-way trust switch, and every answer the solver gives.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import vm from 'node:vm';

const require = createRequire(import.meta.url);
const G = require('../../shared/grid-calibration.js');
const SHARED = new URL('../../shared/', import.meta.url);
const NATIVE_TABLE = new URL('../../src/analysis/grid-calibration.json', import.meta.url);

test('the table the native program compiles in holds the same value as this module', () => {
  assert.deepEqual(G.gridMetadata(), JSON.parse(readFileSync(NATIVE_TABLE, 'utf8')));
  // The block is a copy: a caller editing it changes nothing here.
  const m = G.gridMetadata();
  m.grids.word_edges.tolerance_ms = 1e6;
  m.decisions.picture_cut_word_edge.tolerance_ms = 1e6;
  assert.equal(G.toleranceFor('word_edges', 'start'), 177);
  assert.equal(G.decisionFor('picture_cut_word_edge').tolerance_ms, 400);
});

test('grid numbers by kind of edge', () => {
  const rows = [
    // [grid, kind, tolerance, offset, calibrated]
    ['word_edges', 'start', 177, 152.469, true], ['word_edges', 'end', 18, 25.979, true], ['word_edges', undefined, 177, 152.469, true],
    ['word_edges', 'middle', 177, 152.469, true], ['frames', 'start', 16.667, 0, true], ['shot_frames', 'end', 36, 0, true],
    ['onsets', 'end', 10, -2.042, true], ['energy', undefined, 707, -204.042, true], ['beats', 'start', null, null, false],
    ['downbeats', undefined, null, null, false], ['silences', 'end', null, null, false], ['flicker', undefined, null, null, false],
    ['nonsense', 'start', null, null, false], ['__proto__', 'start', null, null, false], ['toString', undefined, null, null, false],
    [null, 'start', null, null, false], [42, 'end', null, null, false],
  ];
  for (const [grid, kind, tol, off, cal] of rows) {
    assert.deepEqual([G.toleranceFor(grid, kind), G.offsetFor(grid, kind), G.isCalibrated(grid)], [tol, off, cal], `${String(grid)} ${kind}`);
  }
  const leads = [['word_edges', 346.136], ['frames', 33.334], ['onsets', 24.625], ['shot_frames', 52.667], ['energy', 519.625],
    ['beats', null], ['nope', null], ['__proto__', null]];
  for (const [grid, lead] of leads) assert.equal(G.startLeadFor(grid), lead, grid);
  assert.equal(G.VERSION, 3);
  assert.equal(G.GRIDS.word_edges.ends.tail_pad_ms, 50);
  assert.equal(G.GRIDS.word_edges.unpaired, 0);
  assert.equal(G.STAMP.real_source_remeasure.startsWith('NOT DONE.'), true);
});

test('decisions and candidate rules are published or refused, never defaulted', () => {
  assert.deepEqual(['picture_cut_word_edge', 'clip_edge_sentence', 'clip_start_topic_align'].map((n) => G.decisionFor(n).tolerance_ms), [400, 2500, 1500]);
  assert.deepEqual([G.decisionFor('timeline_magnet').radius_px, G.decisionFor('timeline_magnet').tolerance_ms], [8, null]);
  assert.deepEqual(G.candidateRuleFor('multicam_pause').gap_ms, 380);
  assert.deepEqual(G.candidateRuleFor('studio_picture_pause').into_gap_cap_ms, 500);
  assert.deepEqual(G.candidateRuleFor('select_sentence_pause').gap_ms, 250);
  for (const name of ['nope', '__proto__', 'toString', 'hasOwnProperty', '', null, 42, 'Picture_Cut_Word_Edge']) {
    assert.throws(() => G.decisionFor(name), { message: `grid-calibration: no decision named ${String(name)}. A snap distance has to be published here before a call site can use it.` });
    assert.throws(() => G.candidateRuleFor(name), { message: `grid-calibration: no candidate rule named ${String(name)}. What counts as a boundary is published here, not decided at a call site.` });
  }
});

test('an assignment to a frozen decision, rule or stamp changes nothing', () => {
  // Written in sloppy code, where an assignment to a frozen field is silently dropped.
  const assign = new Function('G', `
    G.DECISIONS.picture_cut_word_edge.tolerance_ms = 9999;
    G.DECISIONS.timeline_magnet.snap_to[0] = 'energy';
    G.DECISIONS.made_up = { tolerance_ms: 5 };
    G.CANDIDATE_RULES.multicam_pause.gap_ms = 1;
    G.STAMP.word_edges_remeasured.cpu = 'other';
  `);
  assign(G);
  assert.equal(G.decisionFor('picture_cut_word_edge').tolerance_ms, 400);
  assert.equal(G.decisionFor('timeline_magnet').snap_to[0], 'onsets');
  assert.throws(() => G.decisionFor('made_up'));
  assert.equal(G.candidateRuleFor('multicam_pause').gap_ms, 380);
  assert.equal(G.STAMP.word_edges_remeasured.cpu, 'Apple M4');
  assert.throws(() => G.DECISIONS.timeline_magnet.snap_to.push('energy'), TypeError);
  assert.equal(Object.isFrozen(G.GRIDS), false);
});

test('MARLOW_GRID_DECALIBRATE removes trust from the grids it names and nothing else', () => {
  const base = G.gridMetadata();
  const rows = [
    ['word_edges, nonsense', ['word_edges']],
    [' frames ,__proto__,toString,,', ['frames']],
    ['', []],
    ['beats', ['beats']],
  ];
  for (const [value, named] of rows) {
    const child = spawnSync(process.execPath, ['-e',
      `const G = require(${JSON.stringify(new URL('grid-calibration.js', SHARED).pathname)});
       process.stdout.write(JSON.stringify({ m: G.gridMetadata(), cal: G.isCalibrated('word_edges'), lead: G.startLeadFor('word_edges'), proto: ({}).calibrated }));`],
    { env: { ...process.env, MARLOW_GRID_DECALIBRATE: value }, encoding: 'utf8', timeout: 120000 });
    assert.equal(child.status, 0, child.stderr);
    const got = JSON.parse(child.stdout);
    const want = structuredClone(base);
    for (const n of named) {
      want.grids[n] = { calibrated: false, tolerance_ms: null, why: 'marked unmeasured by MARLOW_GRID_DECALIBRATE, which can only ever remove trust' };
    }
    // The word-edge start lead is derived: without the frames grid it carries no half frame.
    if (named.includes('frames')) want.grids.word_edges.start_lead_ms = 329.469;
    assert.deepEqual(got.m, want, value);
    assert.equal(got.cal, !named.includes('word_edges'), value);
    assert.equal(got.proto, undefined);
  }
  // Turning off the frames grid drops half a frame from the word-edge start lead.
  const frames = spawnSync(process.execPath, ['-e',
    `process.stdout.write(String(require(${JSON.stringify(new URL('grid-calibration.js', SHARED).pathname)}).startLeadFor('word_edges')))`],
  { env: { ...process.env, MARLOW_GRID_DECALIBRATE: 'frames' }, encoding: 'utf8', timeout: 120000 });
  assert.equal(frames.stdout, '329.469');
});

test('envelopes: a published tolerance, or the caller\'s milliseconds for a screen radius', () => {
  const e = G.envelopeFor('picture_cut_word_edge', 'cut-1', 5000);
  assert.deepEqual(e, { op_id: 'cut-1', desired_time_ms: 5000, tolerance_ms: 400, snap_to: ['word_edges'] });
  e.snap_to.push('energy');
  assert.deepEqual(G.decisionFor('picture_cut_word_edge').snap_to, ['word_edges']);
  assert.deepEqual(G.envelopeFor('timeline_magnet', 'm', 100, 133.3).snap_to, ['onsets', 'word_edges', 'shot_frames']);
  assert.equal(G.envelopeFor('timeline_magnet', 'm', 100, 133.3).tolerance_ms, 133.3);
  for (const tol of [undefined, null, 0, -5, NaN, Infinity, '100']) {
    assert.throws(() => G.envelopeFor('timeline_magnet', 'm', 100, tol),
      { message: 'grid-calibration: the decision timeline_magnet publishes a radius in px and the caller has to resolve it to milliseconds' }, String(tol));
  }
  for (const tol of [400, 10, 0, NaN, '400']) {
    assert.throws(() => G.envelopeFor('clip_edge_sentence', 'c', 100, tol),
      { message: 'grid-calibration: the decision clip_edge_sentence publishes 2500 ms and a call site tried to pass its own tolerance' }, String(tol));
  }
  assert.throws(() => G.envelopeFor('__proto__', 'x', 1), /no decision named __proto__/);
  // Widening: the larger reach to either end of the legal window.
  assert.deepEqual(G.widenedEnvelopeFor('picture_cut_word_edge', 'w', 5000, 3000, 5500),
    { op_id: 'w', desired_time_ms: 5000, tolerance_ms: 2000, snap_to: ['word_edges'] });
  for (const [lo, hi] of [[5000, 5000], [NaN, 5000], [5000, 'x'], [Infinity, 0]]) {
    assert.equal(G.widenedEnvelopeFor('picture_cut_word_edge', 'w', 5000, lo, hi), null, `${lo}..${hi}`);
  }
  assert.throws(() => G.widenedEnvelopeFor('clip_edge_sentence', 'w', 5000, 0, 9000), { message: 'grid-calibration: the decision clip_edge_sentence publishes no widen rule' });
  assert.throws(() => G.widenedEnvelopeFor('timeline_magnet', 'w', 5000, 0, 9000), { message: 'grid-calibration: the decision timeline_magnet publishes no widen rule' });
});

const env = (tol, snapTo, desired = 5000) => ({ op_id: 'op', desired_time_ms: desired, tolerance_ms: tol, snap_to: snapTo });
const word = (id, t, kind, more = {}) => ({ id, t_ms: t, kind, ...more });

test('refusals: the most informative reason wins, and the decision keeps its time', () => {
  const pts = { word_edges: [word('w1', 5152.469, 'start')], energy: [{ id: 'e1', t_ms: 4796 }], onsets: [{ id: 'o', t_ms: 9000 }] };
  const strict = { requireConfident: true };
  const rows = [
    ['no tolerance', env(undefined, ['word_edges']), strict, 'no-decision-tolerance'],
    ['NaN tolerance', env(NaN, ['word_edges']), strict, 'no-decision-tolerance'],
    ['no time', { ...env(400, ['word_edges']), desired_time_ms: 'soon' }, strict, 'no-decision-tolerance'],
    ['energy only', env(400, ['energy']), strict, 'grid-coarser-than-the-decision'],
    ['beats only', env(400, ['beats']), strict, 'uncalibrated'],
    ['beats and energy', env(400, ['beats', 'energy']), strict, 'grid-coarser-than-the-decision'],
    ['a name that is no grid', env(400, ['__proto__']), strict, 'uncalibrated'],
    ['no grids offered', env(400, []), strict, 'no grids offered'],
    ['an empty grid', env(400, ['shot_frames']), strict, 'grid-empty'],
    ['empty and uncalibrated', env(400, ['shot_frames', 'beats']), strict, 'uncalibrated'],
    ['too far', env(400, ['onsets']), strict, 'out-of-tolerance'],
    ['too far and empty', env(400, ['shot_frames', 'onsets']), strict, 'out-of-tolerance'],
    ['a word start is coarser than 100 ms', env(100, ['word_edges']), strict, 'grid-coarser-than-the-decision'],
    ['a coarse start skipped and a tight end too far', env(100, ['word_edges']),
      { requireConfident: true, points: { word_edges: [word('s', 5152.469, 'start'), word('e', 9000, 'end')] } }, 'grid-coarser-than-the-decision'],
  ];
  for (const [name, e, opts, why] of rows) {
    const p = G.snap(e, opts.points ?? pts, opts);
    assert.equal(p.anchored, false, name);
    assert.equal(p.why, why, name);
    assert.equal(p.claim, why === 'no-decision-tolerance'
      ? 'unanchored: the decision named no time and tolerance to snap within'
      : 'unanchored: the decision kept the time it asked for', name);
    assert.deepEqual([p.grid_snapped_to, p.grid_point_id, p.deviation_ms, p.grid_tolerance_ms, p.grid_point_raw_ms, p.calibration_delta_ms, p.edge_kind],
      [null, null, null, null, null, null, null], name);
    if (why !== 'no-decision-tolerance') assert.deepEqual([p.final_time_ms, p.place_ms], [5000, 5000], name);
  }
  assert.deepEqual(G.snap(env(undefined, ['word_edges']), pts).considered, []);
  assert.deepEqual(G.snap(env(400, ['energy']), pts, strict).considered,
    [{ grid: 'energy', why: 'grid-coarser-than-the-decision', grid_tolerance_ms: 707, decision_tolerance_ms: 400 }]);
  assert.deepEqual(G.snap(env(400, ['onsets']), pts, strict).considered, [{ grid: 'onsets', why: 'out-of-tolerance', deviation_ms: 4002.042 }]);
  // Grid points of an uncalibrated grid are never used, not even without confidence.
  assert.equal(G.snap(env(400, ['beats']), { beats: [{ id: 'b', t_ms: 5000 }] }).why, 'uncalibrated');
});

test('anchored placements: measured or placed-not-proven, and where the edit goes', () => {
  const rows = [
    // [name, envelope, points, options, expected fields]
    ['a word start holds a 400 ms cut', env(400, ['word_edges'], 9847.531), { word_edges: [word('w', 10000, 'start', { gap_start_ms: 9800 })] }, { requireConfident: true },
      { anchored: true, confident: true, final_time_ms: 9847.531, place_ms: 9800, deviation_ms: 0, grid_tolerance_ms: 177, calibration_delta_ms: -152.469, edge_kind: 'start',
        claim: 'measured: the grid is tighter than the tolerance this decision was given' }],
    ['the start lead when the gap is long', env(400, ['word_edges'], 9800), { word_edges: [word('w', 10000, 'start', { gap_start_ms: 9000 })] }, { requireConfident: true },
      { final_time_ms: 9847.531, place_ms: 9653.864, deviation_ms: 47.531 }],
    ['a start with no gap is placed at its raw time', env(400, ['word_edges']), { word_edges: [word('w', 5000, 'start')] }, {}, { place_ms: 5000 }],
    ['a gap after the start is ignored', env(400, ['word_edges']), { word_edges: [word('w', 5000, 'start', { gap_start_ms: 5100 })] }, {}, { place_ms: 5000 }],
    ['a word end runs to the next word', env(400, ['word_edges']), { word_edges: [word('w', 5000, 'end', { gap_end_ms: 5020 })] }, { requireConfident: true },
      { final_time_ms: 4974.021, place_ms: 5020, grid_tolerance_ms: 18, edge_kind: 'end', confident: true }],
    ['a word end takes its pad', env(400, ['word_edges']), { word_edges: [word('w', 5000, 'end', { gap_end_ms: 6000 })] }, {}, { place_ms: 5050 }],
    ['an end without a gap stays raw', env(400, ['word_edges']), { word_edges: [word('w', 5000, 'end')] }, {}, { place_ms: 5000 }],
    ['an end with a gap before it stays raw', env(400, ['word_edges']), { word_edges: [word('w', 5000, 'end', { gap_end_ms: 4990 })] }, {}, { place_ms: 5000 }],
    ['a point with no kind', env(400, ['onsets']), { onsets: [{ id: 'o', t_ms: 4997.958 }] }, { requireConfident: true },
      { final_time_ms: 5000, place_ms: 4997.958, edge_kind: null, grid_tolerance_ms: 10, deviation_ms: 0 }],
    ['a start declared not proven', env(100, ['word_edges']), { word_edges: [word('w', 5152.469, 'start')] }, { requireConfident: true, notProvenKinds: ['start'] },
      { anchored: true, confident: false,
        claim: 'placed, not proven: the grid is published at 177 ms, wider than this decision\'s 100 ms, so the deviation beside it is not evidence' }],
    ['a loose grid without confidence required', env(400, ['energy']), { energy: [{ id: 'e', t_ms: 4796 }] }, {},
      { anchored: true, confident: false, final_time_ms: 5000.042, grid_snapped_to: 'energy',
        claim: 'placed, not proven: the grid is published at 707 ms, wider than this decision\'s 400 ms, so the deviation beside it is not evidence' }],
    ['the nearest point, the first of equals', env(400, ['onsets']), { onsets: [{ id: 'a', t_ms: 4900 }, { id: 'b', t_ms: 5095.916 }, { id: 'c', t_ms: 4902.042 }, { id: 'd', t_ms: 4902.042 }] }, {},
      { grid_point_id: 'c', final_time_ms: 4904.084 }],
    ['grids in priority order', env(400, ['onsets', 'shot_frames']), { onsets: [{ id: 'o', t_ms: 5300 }], shot_frames: [{ id: 's', t_ms: 5000 }] }, {},
      { grid_snapped_to: 'onsets', grid_point_id: 'o' }],
    ['a later grid when the first is empty', env(400, ['onsets', 'shot_frames']), new Map([['shot_frames', [{ id: 's', t_ms: 5000 }]]]), {},
      { grid_snapped_to: 'shot_frames', considered: [{ grid: 'onsets', why: 'grid-empty' }, { grid: 'shot_frames', deviation_ms: 0, confident: true }] }],
    ['every grid recorded when the first match does not end the search', env(400, ['onsets', 'shot_frames', 'beats']),
      { onsets: [{ id: 'o', t_ms: 5300 }], shot_frames: [{ id: 's', t_ms: 5000 }] }, { firstMatchWins: false },
      { grid_snapped_to: 'onsets', considered: [{ grid: 'onsets', deviation_ms: 302.042, confident: true }, { grid: 'shot_frames', deviation_ms: 0, confident: true }, { grid: 'beats', why: 'uncalibrated' }] }],
  ];
  for (const [name, e, pts, opts, want] of rows) {
    const p = G.snap(e, pts, opts);
    assert.equal(p.anchored, true, `${name}: ${p.why}`);
    assert.equal(p.why, null, name);
    for (const [k, v] of Object.entries(want)) assert.deepEqual(p[k], v, `${name}: ${k}`);
  }
});

test('the picture-cut order widens the search only for a reason of distance', () => {
  const pts = { word_edges: [word('far', 6152.469, 'start', { gap_start_ms: 5500 })] };
  const first = G.snap(G.envelopeFor('picture_cut_word_edge', 'c', 5000), pts, { requireConfident: true });
  assert.equal(first.why, 'out-of-tolerance');
  assert.equal(G.canWiden(first), true);
  const wide = G.widenedEnvelopeFor('picture_cut_word_edge', 'c', 5000, 3500, 6500);
  const second = G.snap(wide, pts, { requireConfident: true });
  assert.deepEqual([second.anchored, second.final_time_ms, second.place_ms, second.confident], [true, 6000, 5806.333, true]);
  const rows = [
    [{ anchored: false, why: 'grid-empty' }, true], [{ anchored: false, why: 'out-of-tolerance' }, true],
    [{ anchored: false, why: 'uncalibrated' }, false], [{ anchored: false, why: 'grid-coarser-than-the-decision' }, false],
    [{ anchored: false, why: 'no-decision-tolerance' }, false], [{ anchored: true, why: 'grid-empty' }, false], [null, false], ['grid-empty', false],
  ];
  for (const [p, can] of rows) assert.equal(G.canWiden(p), can, JSON.stringify(p));
});

test('resolveAll counts anchored, confident and unanchored placements', () => {
  const pts = { word_edges: [word('a', 1152.469, 'start'), word('b', 3000, 'start')], energy: [{ id: 'e', t_ms: 5000 }] };
  const got = G.resolveAll([env(400, ['word_edges'], 1000), env(400, ['energy'], 5000), env(400, ['beats'], 9000)], pts, {});
  assert.deepEqual(got.placements.map((p) => [p.op_id, p.anchored, p.confident]), [['op', true, true], ['op', true, false], ['op', false, false]]);
  assert.deepEqual([got.anchored, got.confident, got.unanchored, got.unanchored_rate, got.unconfident_rate], [2, 1, 1, 0.3333, 0.6667]);
  assert.deepEqual(G.resolveAll([], pts), { placements: [], anchored: 0, confident: 0, unanchored: 0, unanchored_rate: 0, unconfident_rate: 0 });
  assert.deepEqual(G.resolveAll('nope', pts).placements, []);
});

test('hostile points, envelopes and options answer without throwing', () => {
  const junkPoints = [null, 7, 'x', [], { word_edges: 'abc' }, { word_edges: [null, 1, 'x', {}, { t_ms: NaN }, { t_ms: '5000' }, { t_ms: Infinity, kind: 'start' }] },
    JSON.parse('{"__proto__": {"word_edges": [{"t_ms": 5152.469, "kind": "start"}]}}')];
  for (const pts of junkPoints) {
    const p = G.snap(env(400, ['word_edges']), pts, { requireConfident: true });
    assert.deepEqual([p.anchored, p.why], [false, 'grid-empty'], JSON.stringify(pts));
  }
  for (const e of [null, 'x', [], {}, { tolerance_ms: 400, desired_time_ms: 5000, snap_to: 'word_edges' }, { tolerance_ms: 400, desired_time_ms: 5000, snap_to: [null, 7, {}, '__proto__'] },
    { tolerance_ms: -1, desired_time_ms: 0, snap_to: ['word_edges'] }, { tolerance_ms: 400, desired_time_ms: Infinity, snap_to: ['word_edges'] }]) {
    const p = G.snap(e, { word_edges: [word('w', 5000, 'start')] }, { notProvenKinds: 'start', firstMatchWins: 'no' });
    assert.equal(p.anchored, false, JSON.stringify(e));
  }
  // Negative and reversed times are still points on the clock.
  assert.equal(G.snap(env(400, ['onsets'], -100), { onsets: [{ id: 'n', t_ms: -102.042 }] }).final_time_ms, -100);
  // A million points: one linear pass.
  const many = Array.from({ length: 1e6 }, (_, i) => ({ id: i, t_ms: i * 7, kind: i % 2 ? 'end' : 'start' }));
  const p = G.snap(env(400, ['word_edges'], 3_500_000), { word_edges: many }, { requireConfident: true });
  assert.equal(p.anchored, true);
  assert.ok(p.deviation_ms <= 3.5);
});

test('a page loads grid-calibration.js and gets one global, with no environment to read', () => {
  const window = {};
  const ctx = vm.createContext({ window });
  vm.runInContext('(function(){ var module, exports, require;\n' + readFileSync(new URL('checks.js', SHARED), 'utf8') + '\n})();', ctx);
  vm.runInContext('(function(){ var module, exports, require;\n' + readFileSync(new URL('grid-calibration.js', SHARED), 'utf8') + '\n})();', ctx);
  assert.deepEqual(Object.keys(window), ['MarlowChecks', 'MarlowGrids']);
  assert.equal(JSON.stringify(window.MarlowGrids.gridMetadata()), JSON.stringify(G.gridMetadata()));
  assert.equal(window.MarlowGrids.startLeadFor('word_edges'), 346.136);
});
