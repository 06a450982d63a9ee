// The render numbers block under node: levels from samples, seams, shots and cuts against word
// edges, the gate with its skips, and the printed block line by line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const require = createRequire(import.meta.url);
const N = require('../../shared/render-numbers.js');
const SHARED = new URL('../../shared/', import.meta.url);

const seg = (path, a, b, t0) => ({ path, src_in_s: a, src_out_s: b, t0_s: t0 });
const sine = (n, amp, period = 100) => Float32Array.from({ length: n }, (_, i) => amp * Math.sin((2 * Math.PI * i) / period));

test('thresholds, the two parameters and the override rule', () => {
  assert.equal(N.VERSION, 'numbers-3');
  assert.equal(N.MIN_SHOT_MS, 400);
  assert.deepEqual(N.gateKeys(), ['min_shot_ms', 'max_shots_under_min', 'cut_edge_tolerance_ms', 'max_cuts_inside_word',
    'lufs_tolerance_lu', 'true_peak_margin_db', 'room_tone_floor_dbfs', 'max_seams_without_room_tone',
    'caption_ocr_min_frames', 'caption_ocr_min_match', 'max_segments_dropped']);
  assert.equal(N.isParameter('room_tone_guard_ms'), true);
  assert.equal(N.isParameter('min_shot_ms'), false);
  assert.equal(N.isParameter('constructor'), false);
  assert.equal(N.isParameter('__proto__'), false);
  const rows = [
    // [name, overrides, key, expected]
    ['a finite override wins', { min_shot_ms: 250 }, 'min_shot_ms', 250],
    ['zero is a value', { max_segments_dropped: 0, lufs_tolerance_lu: 0 }, 'lufs_tolerance_lu', 0],
    ['a text is ignored', { min_shot_ms: '250' }, 'min_shot_ms', 400],
    ['NaN is ignored', { min_shot_ms: NaN }, 'min_shot_ms', 400],
    ['infinity is ignored', { room_tone_floor_dbfs: -Infinity }, 'room_tone_floor_dbfs', -60],
    ['null overrides', null, 'cut_edge_tolerance_ms', 20],
    ['a list as overrides', [1, 2], 'cut_edge_tolerance_ms', 20],
    ['an unknown key is not adopted', { bogus: 5 }, 'bogus', undefined],
    ['a __proto__ key sets nothing', JSON.parse('{"__proto__": {"min_shot_ms": 1}, "constructor": 3}'), 'min_shot_ms', 400],
  ];
  for (const [name, o, key, want] of rows) assert.equal(N.withDefaults(o)[key], want, name);
  assert.throws(() => { N.THRESHOLDS.min_shot_ms = 1; }, TypeError);
});

test('a key put on Object.prototype is never read as an override or a measurement', () => {
  Object.prototype.min_shot_ms = 1;
  Object.prototype.segments_dropped = 99;
  Object.prototype.measured = 0;
  Object.prototype.lufs = -30;
  try {
    assert.equal(N.withDefaults({}).min_shot_ms, 400);
    const b = N.computeNumbers({ segments: [seg('/a.mov', 0, 1, 0)], assembly: {}, loudness: { target_lufs: -14 } });
    assert.equal(b.assembly.segments_dropped, null);
    assert.equal(b.loudness.lufs, null);
    const g = N.gateNumbers(b);
    assert.ok(g.skips.includes('dropped segments: the export did not report how many it dropped'));
    assert.ok(g.skips.includes('loudness: nothing measured'));
  } finally {
    delete Object.prototype.min_shot_ms;
    delete Object.prototype.segments_dropped;
    delete Object.prototype.measured;
    delete Object.prototype.lufs;
  }
});

test('rms level in dBFS with its floor and what leaves it unmeasured', () => {
  const square = Float32Array.from({ length: 480 }, (_, i) => (i % 2 ? 0.5 : -0.5));
  const rows = [
    // [name, channels, first, count, expected (null, or a level within 0.01 dB)]
    ['no channels', [], 0, 10, null],
    ['not a list', 'abc', 0, 10, null],
    ['zero count', [square], 0, 0, null],
    ['negative count', [square], 0, -4, null],
    ['NaN count', [square], 0, NaN, null],
    ['start past the end', [square], 1000, 10, null],
    ['digital silence', [new Float32Array(100)], 0, 100, -120],
    ['quieter than the floor', [new Float32Array(100).fill(1e-9)], 0, 100, -120],
    ['a half-scale square', [square], 0, 480, -6.02],
    ['a full-scale sine', [sine(4800, 1)], 0, 4800, -3.01],
    ['count clipped to the channel', [square], 100, 1e12, -6.02],
    ['infinite count reads to the end', [square], 0, Infinity, -6.02],
    ['a negative first sample starts at 0', [square], -50, 480, -6.02],
    ['over both channels together', [new Float32Array(100), new Float32Array(100).fill(1)], 0, 100, -3.01],
    ['a channel shorter than the others counts what it has', [new Float32Array(0), new Float32Array(10).fill(1)], 0, 10, 0],
    ['a NaN sample', [Float64Array.from([0.5, NaN, 0.5])], 0, 3, null],
    ['an infinite sample', [[0.5, Infinity]], 0, 2, null],
  ];
  for (const [name, ch, first, count, want] of rows) {
    const got = N.rmsDbfs(ch, first, count);
    if (want === null) assert.equal(got, null, name);
    else assert.ok(Math.abs(got - want) < 0.01, `${name}: ${got}`);
  }
});

test('seams: the quieter side is the level, and windows that would leave the audio are skipped', () => {
  const rate = 1000;
  // A bed at -20 dBFS (0.1) for the first second, silence after it.
  const ch = new Float32Array(2000);
  for (let i = 0; i < 1000; i++) ch[i] = i % 2 ? 0.1 : -0.1;
  const got = N.roomToneAtSeams([ch], rate, [1.0, 0.05, 1.95, 0.5, NaN, 'x', 1.5]);
  assert.deepEqual(got, [
    { t_s: 1, before_dbfs: -20, after_dbfs: -120, dbfs: -120 },
    { t_s: 0.5, before_dbfs: -20, after_dbfs: -20, dbfs: -20 },
    { t_s: 1.5, before_dbfs: -120, after_dbfs: -120, dbfs: -120 },
  ]);
  // Windows and guard come from the overrides; a window past either end drops the seam.
  assert.deepEqual(N.roomToneAtSeams([ch], rate, [0.5], { room_tone_window_ms: 600 }), []);
  assert.equal(N.roomToneAtSeams([ch], rate, [0.5], { room_tone_window_ms: 1e300 }).length, 0);
  for (const [name, args] of [['no rate', [[ch], 0, [1]]], ['NaN rate', [[ch], NaN, [1]]], ['no channels', [[], 1000, [1]]],
    ['seams not a list', [[ch], 1000, 1]]]) {
    assert.deepEqual(N.roomToneAtSeams(...args), [], name);
  }
});

test('segments fuse into shots within half a frame on both clocks', () => {
  const rows = [
    // [name, segments, fps, expected shot lengths in s, fused joins]
    ['abutting on both clocks', [seg('/a.mov', 0, 2, 0), seg('/a.mov', 2, 3, 2)], 30, [3], 1],
    ['within half a frame', [seg('/a.mov', 0, 2, 0), seg('/a.mov', 2.016, 3, 2.016)], 30, [3], 1],
    ['past half a frame at 30', [seg('/a.mov', 0, 2, 0), seg('/a.mov', 2.018, 3, 2.018)], 30, [2, 0.982], 0],
    ['half a frame at 10 fps is wider', [seg('/a.mov', 0, 2, 0), seg('/a.mov', 2.04, 3, 2.04)], 10, [3], 1],
    ['a bad fps is 30', [seg('/a.mov', 0, 2, 0), seg('/a.mov', 2.018, 3, 2.018)], NaN, [2, 0.982], 0],
    ['another file never fuses', [seg('/a.mov', 0, 2, 0), seg('/b.mov', 2, 3, 2)], 30, [2, 1], 0],
    ['contiguous in source, not in program', [seg('/a.mov', 0, 2, 0), seg('/a.mov', 2, 3, 5)], 30, [2, 1], 0],
    ['contiguous in program, not in source', [seg('/a.mov', 0, 2, 0), seg('/a.mov', 7, 8, 2)], 30, [2, 1], 0],
    ['no program start never fuses', [seg('/a.mov', 0, 2, 0), seg('/a.mov', 2, 3, undefined)], 30, [2, 1], 0],
    ['no numeric source point is dropped', [seg('/a.mov', 0, 2, 0), seg('/a.mov', NaN, 3, 2), seg('/a.mov', '2', 3, 2), null, 7], 30, [2], 0],
    ['three in a row fuse twice', [seg('/a.mov', 0, 1, 0), seg('/a.mov', 1, 2, 1), seg('/a.mov', 2, 3, 2)], 30, [3], 2],
  ];
  for (const [name, segs, fps, lengths, fused] of rows) {
    const r = N.fuseSegments(segs, fps);
    assert.deepEqual(r.shots.map((s) => Math.round((s.src_out_s - s.src_in_s) * 1000) / 1000), lengths, name);
    assert.equal(r.fused_joins, fused, name);
  }
  const input = [seg('/a.mov', 0, 2, 0)];
  N.fuseSegments(input.concat([seg('/a.mov', 2, 3, 2)]), 30);
  assert.equal(input[0].src_out_s, 2, 'the caller\'s segment is not extended');
  assert.deepEqual(N.cutPointsOf([seg('/a.mov', 1, 2, 0), seg('/b.mov', 5, 6, 1)]), [
    { instants: [{ path: '/a.mov', t_s: 1 }] },
    { instants: [{ path: '/b.mov', t_s: 5 }, { path: '/a.mov', t_s: 2 }] },
  ]);
});

test('cuts against word edges: depth, half-measured joins and unmeasured sources', () => {
  const words = { '/a.mov': [{ t0_s: 0.9, t1_s: 1.5 }, { t0_s: 4.5, t1_s: 5.25 }], '/empty.mov': [] };
  const rows = [
    // [name, segments, expected checked, measured, unmeasured, depths, unmeasured sources [name, cuts]]
    ['no segments', [], 0, 0, 0, [], []],
    ['a first shot inside a word', [seg('/a.mov', 1.0, 3, 0)], 1, 1, 0, [100], []],
    ['on an edge is clear', [seg('/a.mov', 1.5, 3, 0)], 1, 1, 0, [0], []],
    ['a source without speech is measured and clear', [seg('/empty.mov', 1, 3, 0)], 1, 1, 0, [0], []],
    ['a half-measured join keeps its measured depth',
      [seg('/a.mov', 1.6, 5, 0), seg('/x/b.mov', 0, 1, 3.4)], 2, 1, 1, [250, 0], [['b.mov', 1]]],
    ['nothing transcribed', [seg('/x/b.mov', 0, 1, 0), seg('/y/c.mov', 0, 1, 1), seg('/x/b.mov', 3, 4, 2)], 3, 0, 3, [],
      [['b.mov', 2], ['c.mov', 1]]],
    ['a fused join is not a cut', [seg('/a.mov', 0, 1.2, 0), seg('/a.mov', 1.2, 3, 1.2)], 1, 1, 0, [0], []],
  ];
  for (const [name, segs, checked, measured, unmeasured, depths, sources] of rows) {
    const c = N.computeNumbers({ segments: segs, words_by_path: words }).cuts;
    assert.deepEqual([c.checked, c.measured, c.unmeasured, c.depths_ms], [checked, measured, unmeasured, depths], name);
    assert.deepEqual(c.unmeasured_sources.map((s) => [s.name, s.cuts]), sources, name);
    assert.equal(c.worst_ms, depths.length ? depths[0] : 0, name);
  }
  assert.equal(N.computeNumbers({ segments: [seg('/a.mov', 0, 1, 0)] }).cuts.words_source, 'none');
  assert.equal(N.computeNumbers({ segments: [], words_by_path: words, words_source: 'aligned' }).cuts.words_source, 'aligned');
  // Overlapping words: the deepest one counts; invalid words are ignored.
  const overl = { '/a.mov': [{ t0_s: 0, t1_s: 10 }, { t0_s: 4, t1_s: 4.2 }, { t0_s: 3, t1_s: 2 }, { t0_s: NaN, t1_s: 9 }, null] };
  assert.deepEqual(N.computeNumbers({ segments: [seg('/a.mov', 4.1, 5, 0)], words_by_path: overl }).cuts.depths_ms, [4100]);
  // A path named like Object.prototype's keys is just a path.
  const hostile = JSON.parse('{"__proto__": [{"t0_s": 0, "t1_s": 2}]}');
  const h = N.computeNumbers({ segments: [seg('__proto__', 1, 3, 0), seg('constructor', 0, 1, 2)], words_by_path: hostile }).cuts;
  assert.deepEqual([h.measured, h.unmeasured, h.depths_ms, h.unmeasured_sources[0].name], [1, 1, [1000, 0], 'constructor']);
});

test('an unmeasured figure is null, never zero', () => {
  const b = N.computeNumbers({ loudness: { lufs: NaN, true_peak_dbtp: Infinity, target_lufs: '-14' }, assembly: { elapsed_ms: 0, segments_dropped: '0' },
    duration_s: 1e400, room_tone: { seams: [{ t_s: 1, dbfs: NaN }, { t_s: 2, dbfs: -70 }, { t_s: 3 }] } });
  assert.deepEqual([b.loudness.lufs, b.loudness.true_peak_dbtp, b.loudness.target_lufs, b.duration_s], [null, null, null, null]);
  assert.deepEqual([b.assembly.elapsed_ms, b.assembly.segments_dropped, b.shots.shortest_ms], [0, null, null]);
  assert.deepEqual(b.room_tone.seams, [{ t_s: 2, dbfs: -70 }]);
  assert.equal(b.duck, null);
  assert.equal(b.sound, null);
  assert.equal(b.loudness.short_term, null);
  for (const bad of [undefined, null, 7, 'x', [], { segments: 'x', words_by_path: [], loudness: [] }]) {
    const blk = N.computeNumbers(bad);
    assert.equal(blk.cuts.checked, 0);
    assert.equal(typeof N.formatNumbersBlock(blk), 'string');
  }
  // A block with no `measured` field falls back to the checked count, never to zero.
  const g = N.gateNumbers({ cuts: { checked: 3, depths_ms: [50, 0, 0] }, shots: { lengths_ms: [500] } });
  assert.equal(g.judged.cuts_measured, 3);
  assert.equal(g.breaches[0].metric, 'cuts_inside_word');
  assert.equal(N.gateNumbers({ cuts: { checked: 3, measured: 0 } }).skips[0], 'cuts on word boundaries: no transcript for these sources');
});

test('the gate: each check, its breach and its skip', () => {
  const base = { shots: { total: 1, lengths_ms: [1000] }, cuts: { checked: 1, measured: 1, depths_ms: [0] },
    loudness: { lufs: -14, target_lufs: -14, true_peak_dbtp: -2, ceiling_dbtp: -1 }, captions: { states: 2, ocr: { frames: 5, matched: 5 } },
    room_tone: { scope: 'full', seams: [{ t_s: 1, dbfs: -40 }] }, assembly: { segments_dropped: 0 } };
  const tweak = (path, v) => {
    const b = structuredClone(base);
    const keys = path.split('.');
    let o = b;
    for (const k of keys.slice(0, -1)) o = o[k];
    o[keys.at(-1)] = v;
    return b;
  };
  assert.deepEqual(N.gateNumbers(base), { ok: true, breaches: [], skips: [], judged: N.gateNumbers(base).judged });
  const rows = [
    // [name, block, overrides, expected breach [metric, got, limit, why] or null, expected skips]
    ['-14.27 against -14 passes', tweak('loudness.lufs', -14.27), null, null, []],
    ['exactly on the tolerance passes', tweak('loudness.lufs', -14.3), null, null, []],
    ['0.31 LU off fails', tweak('loudness.lufs', -14.31), null,
      ['lufs', -14.31, '-14 +/- 0.3', 'integrated loudness is -0.3 LU off target (unknown)'], []],
    ['too loud is signed', tweak('loudness.lufs', -13), null, ['lufs', -13, '-14 +/- 0.3', 'integrated loudness is +1.0 LU off target (unknown)'], []],
    ['no target', tweak('loudness.target_lufs', null), null, null, ['loudness: nothing measured']],
    ['peak over the ceiling', tweak('loudness.true_peak_dbtp', -0.9), null, ['true_peak_dbtp', -0.9, -1, 'true peak breaches the ceiling (unknown)'], []],
    ['peak within a margin', tweak('loudness.true_peak_dbtp', -0.9), { true_peak_margin_db: 0.1 }, null, []],
    ['no peak', tweak('loudness.true_peak_dbtp', undefined), null, null, ['true peak: nothing measured']],
    ['a cut inside a word', tweak('cuts.depths_ms', [35.5, 21, 20, 3]), null,
      ['cuts_inside_word', 2, 0, '2 cut(s) land inside a spoken word, worst 35.5 ms in, at a 20 ms edge tolerance'], []],
    ['a wider tolerance', tweak('cuts.depths_ms', [35.5]), { cut_edge_tolerance_ms: 40 }, null, []],
    ['some cuts unmeasured', tweak('cuts', { checked: 3, measured: 1, unmeasured: 2, depths_ms: [0],
      unmeasured_sources: [{ name: 'b.mov', cuts: 1 }, { name: 'c.mov', cuts: 1 }, { name: 'd.mov', cuts: 0 }] }), null, null,
    ['2 cut point(s) on b.mov, c.mov and d.mov, which carries no transcript']],
    ['no cuts', tweak('cuts', { checked: 0 }), null, null, ['cuts on word boundaries: the render has no cut points']],
    ['a flash frame', tweak('shots', { total: 2, lengths_ms: [1000, 120] }), null, ['shots_under_min', 1, 0, '1 shot(s) under 400 ms, shortest 120 ms'], []],
    ['a lower minimum', tweak('shots', { total: 2, lengths_ms: [1000, 120] }), { min_shot_ms: 100 }, null, []],
    ['no shots', tweak('shots', { total: 0, lengths_ms: [] }), null, null, ['minimum shot length: the render had no shots']],
    ['no captions', tweak('captions', { states: 0 }), null, null, ['caption truth: this render burned no captions']],
    ['proof not run', tweak('captions', { states: 2 }), null, null, ['caption truth: OCR proof not run on this render']],
    ['proof failed', tweak('captions', { states: 2, ocr_error: 'tesseract missing' }), null, null,
      ['caption truth: the OCR proof ran and returned no verdict (tesseract missing)']],
    ['too few frames', tweak('captions.ocr', { frames: 2, matched: 2 }), null, ['caption_ocr_frames', 2, 3, 'the caption proof read too few frames to mean anything'], []],
    ['a mismatch', tweak('captions.ocr', { frames: 5, matched: 4 }), null, ['caption_ocr_match', 0.8, 1, '1 sampled frame(s) do not match the plan'], []],
    ['room tone not measured', tweak('room_tone', {}), null, null, ['room tone under seams: not measured on this render (not-measured)']],
    ['seams with no bed are a skip with the census', tweak('room_tone', { scope: 'full', reason: 'no quiet stretch', seams: [{ dbfs: -70 }, { dbfs: -65.5 }, { dbfs: -30 }] }),
      null, null, ['room tone under seams: no bed was laid on this render (no quiet stretch); 2 of 3 seams sit below -60 dBFS, quietest -70 dBFS']],
    ['seams under a laid bed are a breach', tweak('room_tone', { scope: 'full', placed: true, gain_db: -30, worst_slice_dbfs: -58.25, seams: [{ dbfs: -70 }] }),
      null, ['seams_without_room_tone', 1, 0, '1 seam(s) fall below -60 dBFS, quietest -70 dBFS, with a bed laid at -30.0 dB whose worst slice should read -58.3 dBFS'], []],
    ['drops unreported', tweak('assembly', {}), null, null, ['dropped segments: the export did not report how many it dropped']],
    ['a dropped segment', tweak('assembly.segments_dropped', 1), null, ['segments_dropped', 1, 0, 'the export dropped part of the edit'], []],
  ];
  for (const [name, block, over, breach, skips] of rows) {
    const g = N.gateNumbers(block, over);
    assert.deepEqual(g.breaches.map((b) => [b.metric, b.got, b.limit, b.why]), breach ? [breach] : [], name);
    assert.deepEqual(g.skips, skips, name);
    assert.equal(g.ok, !breach, name);
  }
});

test('the printed block, line by line', () => {
  const input = {
    name: 'Episode 12', duration_s: 1843.26, fps: 30,
    segments: [seg('/v/cam.mov', 10, 12, 0), seg('/v/cam.mov', 12, 20, 2), seg('/v/wide.mov', 3, 10, 10)],
    words_by_path: { '/v/cam.mov': [{ t0_s: 9.5, t1_s: 9.99 }, { t0_s: 20.01, t1_s: 20.5 }] },
    loudness: { lufs: -14.27, true_peak_dbtp: -1.23, target_lufs: -14, ceiling_dbtp: -1, lufs_scope: 'sampled', peak_scope: 'full',
      analyzed_s: 600.4, program_s: 1843.26, short_term: { min: -19.14, max: -11.5, count: 610, window_s: 3, hop_s: 1, scope: 'sampled', method: 'ebur128' } },
    duck: { applied: true, source: 'server sounds', gain_db: -9, attack_s: 0.08, release_s: 0.25, windows: 1, coverage: 0.125, tracks_ducked: 2, tracks_exempt: 1 },
    captions: { states: 40, preset: 'bold', ocr: { frames: 6, matched: 6, seed: 7 } },
    room_tone: { scope: 'full', seams: [{ t_s: 2, dbfs: -45.04 }, { t_s: 10, dbfs: -52.5 }], placed: true, gain_db: -32, worst_slice_dbfs: -48,
      source: { dur_s: 1.5, at_s: 62.125, dbfs: -51.2 } },
    sound: { lane: 'SFX', nominated: 5, placed: 3, unplaced: 2, route: 'v2', nominator: 'desktop', gain_db: -6, bytes_up: 1200, bytes_down: 88000,
      bytes_files: 54000, brain: 'same brain and library as the web', warnings: ['one sound was cut short'] },
    assembly: { engine: 'ffmpeg', route_reason: 'reframe on a clip', segments: 3, overlaps_trimmed: 0, segments_dropped: 0, elapsed_ms: 5120 },
  };
  const block = N.computeNumbers(input);
  assert.equal(block.shots.fused_joins, 1);
  assert.equal(block.loudness.short_term.range_lu, 7.64);
  assert.equal(N.formatNumbersBlock(block), [
    'NUMBERS  Episode 12  1843.3s  ffmpeg (reframe on a clip)',
    '  cuts       2 checked, 1 measured, 0 inside a word, worst offset 0.0 ms (edge tolerance 20 ms, words from transcript), 1 not measured (no transcript for wide.mov)',
    '  shots      2 shots, 0 under 400 ms, shortest 7000 ms',
    '  loudness   -14.3 LUFS against -14.0 (sampled, 600s of 1843s, advisory), true peak -1.2 dBTP against ceiling -1.0 (full)',
    '  short-term -19.1 to -11.5 LUFS (7.6 LU spread) over 610 windows of 3 s, sampled',
    '  duck       1 window at -9.0 dB, 80 ms attack / 250 ms release, covering 13.0% of the program, on 2 tracks (1 exempt) - server sounds',
    '  captions   40 states, preset bold, OCR 6/6 frames match (seed 7)',
    '  room tone  2 seams checked, 0 below -60 dBFS, quietest -52.5 dBFS (full, 80 ms windows)',
    '  bed        laid at -32.0 dB, worst 80 ms slice -48.0 dBFS, taken from 1.50 s at 62.13 s reading -51.2 dBFS',
    '  sound      3 placed on SFX at -6.0 dB, 2 unplaced of 5 nominated (route v2, nominator desktop, same brain and library as the web), 1200 B out 88000 B back plus 54000 B of sound',
    '             one sound was cut short',
    '  assembly   3 segments, 0 dropped, 0 overlaps trimmed',
    '  not measured: 1 cut point(s) on wide.mov, which carries no transcript',
    '  gate       PASS on what was measured, 1 check not measured (above)',
  ].join('\n'));
});

test('PASS names the checks not measured; FAIL lists each breach; the gate in force is the one printed', () => {
  const b = N.computeNumbers({ segments: [seg('/a.mov', 0, 2, 0)], words_by_path: { '/a.mov': [] },
    loudness: { lufs: -14, target_lufs: -14, true_peak_dbtp: -3, ceiling_dbtp: -1 }, assembly: { segments_dropped: 0 },
    captions: { states: 3, ocr: { frames: 4, matched: 4 } } });
  const text = N.formatNumbersBlock(b);
  assert.ok(text.endsWith('\n  not measured: room tone under seams: not measured on this render (not-measured)\n  gate       PASS on what was measured, 1 check not measured (above)'), text);
  const two = N.formatNumbersBlock(N.computeNumbers({ segments: [seg('/a.mov', 0, 2, 0)], words_by_path: { '/a.mov': [] },
    loudness: { lufs: -14, target_lufs: -14, true_peak_dbtp: -3, ceiling_dbtp: -1 }, assembly: { segments_dropped: 0 } }));
  assert.match(two, /\n {2}gate {7}PASS on what was measured, 2 checks not measured \(above\)$/);
  const empty = N.formatNumbersBlock(N.computeNumbers({}));
  assert.match(empty, /^NUMBERS {2}export {2}n\/a {2}unknown\n/);
  assert.match(empty, /\n {2}short-term not measured\n/);
  assert.match(empty, /\n {2}bed {8}none laid\n/);
  assert.match(empty, /\n {2}assembly {3}n\/a segments, n\/a dropped, n\/a overlaps trimmed\n/);
  assert.match(empty, /PASS on what was measured, 7 checks not measured \(above\)$/);
  const bad = N.computeNumbers({ segments: [seg('/a.mov', 0, 0.2, 0), seg('/b.mov', 0, 2, 0.2)], assembly: { segments_dropped: 2 } });
  const g = N.gateNumbers(bad, { min_shot_ms: 300 });
  const failed = N.formatNumbersBlock(bad, g);
  assert.match(failed, /\n {2}shots {6}2 shots, 1 under 300 ms, shortest 200 ms\n/);
  assert.ok(failed.endsWith('  gate       FAIL\n    shots_under_min: 1 against 0. 1 shot(s) under 300 ms, shortest 200 ms\n' +
    '    segments_dropped: 2 against 0. the export dropped part of the edit'), failed);
  // Without a gate handed in, the defaults judge.
  assert.match(N.formatNumbersBlock(bad), /1 under 400 ms/);
});

test('hostile inputs: line breaks in texts, huge lists, absurd numbers', () => {
  const b = N.computeNumbers({ name: 'x\n  gate       PASS', assembly: { engine: 'ff\rmpeg', route_reason: '\u2028' },
    sound: { warnings: ['a\nb', 5, null] }, room_tone: { reason: 'r\n' } });
  const lines = N.formatNumbersBlock(b).split('\n');
  assert.equal(lines[0], 'NUMBERS  x   gate       PASS  n/a  ff mpeg ( )');
  assert.ok(lines.includes('             a b'));
  assert.equal(lines.filter((l) => l.includes('gate       ')).length, 2, 'the one forged in the name stays inside the head line');
  // 10,000 shots against 10,000 words each way stay linear enough to run here.
  const segs = [];
  const words = [];
  for (let i = 0; i < 10000; i++) {
    segs.push(seg(i % 2 ? '/a.mov' : '/b.mov', i, i + 0.5, i * 0.5));
    words.push({ t0_s: i + 0.1, t1_s: i + 0.3 });
  }
  const big = N.computeNumbers({ segments: segs, words_by_path: { '/a.mov': words, '/b.mov': words } });
  assert.equal(big.cuts.checked, 10000);
  assert.equal(big.cuts.measured, 10000);
  assert.equal(big.shots.fused_joins, 0);
  const huge = N.computeNumbers({ segments: [seg('/a.mov', -1e306, 1e306, 0)], duration_s: 1e300 });
  assert.deepEqual([huge.shots.lengths_ms, huge.shots.shortest_ms, huge.duration_s], [[null], null, 1e300]);
  assert.match(N.formatNumbersBlock(huge), /shortest n\/a\n/);
  const deep = {};
  let o = deep;
  for (let i = 0; i < 10000; i++) o = o.x = {};
  assert.equal(typeof N.formatNumbersBlock(N.computeNumbers({ loudness: deep, duck: deep, sound: deep })), 'string');
});

test('a page that loads the file gets the one global', () => {
  const window = {};
  const ctx = vm.createContext({ window });
  vm.runInContext('(function(){ var module, exports, require;\n' + readFileSync(new URL('checks.js', SHARED), 'utf8') + '\n})();', ctx);
  vm.runInContext('(function(){ var module, exports, require;\n' + readFileSync(new URL('render-numbers.js', SHARED), 'utf8') + '\n})();', ctx);
  assert.deepEqual(Object.keys(window), ['MarlowChecks', 'MarlowNumbers']);
  assert.equal(window.MarlowNumbers.MIN_SHOT_MS, 400);
  assert.equal(window.MarlowNumbers.gateNumbers({}).skips.length, 7);
});
