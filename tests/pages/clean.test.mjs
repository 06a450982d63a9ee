// The clean pass rules under node: fillers, pauses judged against the transcript and the envelope,
// retakes, dead air the transcript missed, the user's settings over the findings, and where the
// envelope hears speech inside a word.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const require = createRequire(import.meta.url);
const C = require('../../shared/clean.js');
const SHARED = new URL('../../shared/', import.meta.url);

const close = (a, b, eps = 1e-6) => Math.abs(a - b) <= eps;

// Words of 300 ms with 100 ms between them unless `gaps[i]` sets the gap after word i.
function words(texts, { gaps = {}, key = 'k', t = 0 } = {}) {
  return texts.map((text, i) => {
    const w = { text, start_ms: t, end_ms: t + 300, key };
    t += 300 + (gaps[i] ?? 100);
    return w;
  });
}

// An envelope at 10 ms hops: loud (1.0) everywhere except the quiet [from, to) stretches (0.01).
function envelope(lengthMs, quiet = [], level = 0.01) {
  const energy = Array.from({ length: lengthMs / 10 }, (_, i) =>
    quiet.some(([a, b]) => i * 10 >= a && i * 10 < b) ? level : 1);
  return { energy, hopMs: 10, ref: C.acousticRef(energy) };
}

test('filler words: hesitation sounds always, hedges only after a pause on the same clock', () => {
  const core = [['Ah,', true], ['(umm)', true], ['ummm', true], ['hmm', true], ['Uh...', true], ['[uh]', true],
    ['"er"', true], ['erm', true], ['uhm', true], ['mm', true], ['EH?!', true], ['  um  ', true], ["'ah'-", true],
    ['umbrella', false], ['her', false], ['ahem', false], ['m', false], ['um um', false], ['um\n', true], ['<um>', false],
    ['', false], ['uh-huh', false]];
  for (const [t, filler] of core) {
    const got = C.analyzeWords([{ text: t, start_ms: 0, end_ms: 200, key: 'k' }]);
    assert.deepEqual(got, filler ? [{ kind: 'filler', key: 'k', sa: 0, sb: 200, text: t.trim(), sev: 0.2 }] : [], JSON.stringify(t));
  }
  const soft = [
    ['so after a 500 ms pause', words(['right', 'so'], { gaps: { 0: 500 } }), true],
    ['So, after 421 ms', words(['right', 'So,'], { gaps: { 0: 421 } }), true],
    ['so after exactly 420 ms', words(['right', 'so'], { gaps: { 0: 420 } }), false],
    ['so without a pause', words(['right', 'so']), false],
    ['so as the first word', words(['so']), false],
    ['so after a pause on another clock', [{ text: 'right', start_ms: 0, end_ms: 300, key: 'a' }, { text: 'so', start_ms: 900, end_ms: 1200, key: 'b' }], false],
    ['literally.', words(['it', 'literally.'], { gaps: { 0: 600 } }), true],
    ['well..', words(['it', 'well..'], { gaps: { 0: 600 } }), false],
  ];
  for (const [name, ws, filler] of soft) {
    const got = C.analyzeWords(ws).filter((f) => f.kind === 'filler');
    assert.deepEqual(got.map((f) => f.sev), filler ? [0.85] : [], name);
  }
});

test('transcript gaps: the word edges and two pads come off before a pause is worth cutting', () => {
  const rows = [
    // [gap after the first word, expected cut relative to its end, or null]
    [450, null], [500, null], [700, null], [800, null],
    [900, [50 + 180, 900 - 346.136 - 180]],
    [1000, [50 + 180, 1000 - 346.136 - 180]],
    [2000, [50 + 180, 2000 - 346.136 - 180]],
  ];
  for (const [gap, cut] of rows) {
    const ws = words(['alpha', 'beta'], { gaps: { 0: gap } });
    const got = C.analyzeWords(ws);
    if (!cut) {
      assert.deepEqual(got, [], `gap ${gap}`);
      continue;
    }
    assert.equal(got.length, 1, `gap ${gap}`);
    const f = got[0];
    assert.deepEqual([f.kind, f.key, f.gap], ['silence', 'k', gap]);
    assert.ok(close(f.sa, 300 + cut[0]) && close(f.sb, 300 + cut[1]), `gap ${gap}: ${f.sa}..${f.sb}`);
    assert.ok(close(f.sev, C.pauseSev(gap)));
  }
  // The caller's own edges and pads replace the defaults.
  const f = C.analyzeWords(words(['alpha', 'beta'], { gaps: { 0: 500 } }), { startLeadMs: 0, endPadMs: 0, padFor: () => 10 })[0];
  assert.deepEqual([f.sa, f.sb], [310, 790]);
  // A pause between clocks is no pause.
  assert.deepEqual(C.analyzeWords([{ text: 'a', start_ms: 0, end_ms: 300, key: 'x' }, { text: 'b', start_ms: 5000, end_ms: 5300, assetId: 'y' }]), []);
});

test('the envelope confirms, clamps or vetoes a transcript pause', () => {
  // Words end at 300 and start again at 2,300: a 2,000 ms transcript gap.
  const ws = words(['alpha', 'beta'], { gaps: { 0: 2000 } });
  const bound = (env) => ({
    silentRun: (k, a, b) => C.silentRunIn(env, a, b),
    levelDb: (k, a, b) => C.acousticLevelDb(env.energy, env.hopMs, a, b, env.ref),
    peakDb: (k, a, b) => C.acousticPeakDb(env.energy, env.hopMs, a, b, env.ref),
  });
  const transcriptCut = [300 + 50 + 180, 2300 - 346.136 - 180];
  const rows = [
    ['heard silence clamps the cut into the run less the pad', envelope(4000, [[900, 1900]]), [1080, 1720]],
    ['no envelope: the transcript rule stands', null, transcriptCut],
    // Each run is too short to clamp into, and the loud stretches between them reach the cut.
    ['runs too short to clamp into, loud between', envelope(4000, [[800, 1100], [1200, 1500], [1600, 1900]]), null],
    ['music under the whole gap is not a pause', envelope(4000, [], 1), null],
    ['a gap at -10 dB is not a pause', envelope(4000, [[300, 2300]], 0.3), null],
    ['a gap at -14 dB is a pause, above the silence floor', envelope(4000, [[300, 2300]], 0.2), transcriptCut],
  ];
  for (const [name, env, cut] of rows) {
    const got = C.analyzeWords(ws, env ? bound(env) : {});
    if (!cut) {
      assert.deepEqual(got, [], name);
      continue;
    }
    assert.equal(got.length, 1, name);
    assert.ok(close(got[0].sa, cut[0]) && close(got[0].sb, cut[1]), `${name}: ${got[0].sa}..${got[0].sb}`);
    assert.equal(got[0].gap, 2000);
  }
  // A laugh filling under half the gap: the median is quiet, the loudest stretch is not.
  const laugh = envelope(4000, [[300, 1200], [1500, 2300]]);
  assert.ok(C.acousticLevelDb(laugh.energy, 10, 530, 1774, laugh.ref) < -12);
  assert.deepEqual(C.analyzeWords(ws, { ...bound(laugh), silentRun: () => null }), []);
  assert.equal(C.analyzeWords(ws, { ...bound(laugh), silentRun: () => null, peakDb: undefined }).length, 1);
  // "cannot say" from the envelope means the peak is not asked.
  assert.equal(C.analyzeWords(ws, { ...bound(laugh), silentRun: () => 'cannot say' }).length, 1);
});

test('envelope measures', () => {
  assert.equal(C.acousticRef([5, 1, 4, 2, 3]), 4);
  assert.equal(C.acousticRef([5, 1, 4, 2, 3], 0), 1);
  assert.equal(C.acousticRef([5, 1, 4, 2, 3], 1), 5);
  assert.equal(C.acousticRef([]), 0);
  assert.equal(C.acousticRef([NaN, 'x', 2, Infinity, null]), 2);
  assert.deepEqual(C.acousticRuns([1, 0, 0, 1, 0, 0, 0], 10, 0.5, 20), [{ sa: 10, sb: 30 }, { sa: 40, sb: 70 }]);
  assert.deepEqual(C.acousticRuns([1, 0, 0, 1, 0, 0, 0], 10, 0.5, 25), [{ sa: 40, sb: 70 }]);
  assert.deepEqual(C.acousticRuns([0, NaN, 0], 10, 0.5, 0), [{ sa: 0, sb: 10 }, { sa: 20, sb: 30 }]);
  assert.deepEqual(C.acousticRuns([0, 0], 0, 0.5, 0), []);
  // Median of [1, 2, 100] is 2: one transient cannot save a pause.
  assert.ok(close(C.acousticLevelDb([1, 100, 2, 9, 9], 10, 0, 30, 2), 0));
  assert.ok(close(C.acousticLevelDb([1, 100, 2, 9, 9], 10, 5, 21, 2), 0));
  assert.ok(close(C.acousticLevelDb([0, 0], 10, 0, 20, 1), -180));
  for (const args of [[[1], 10, 0, 10, 0], [[1], 10, 20, 30, 1], [[], 10, 0, 10, 1], [[1], 10, 10, 0, 1], [[1], 10, NaN, 10, 1], [[1], -10, 0, 10, 1]]) {
    assert.equal(C.acousticLevelDb(...args), null, JSON.stringify(args));
  }
  // Windows of 3 values: the loud stretch 7,7,7 wins.
  assert.ok(close(C.acousticPeakDb([1, 1, 1, 7, 7, 7, 1], 10, 0, 70, 7, 30), 0));
  assert.ok(close(C.acousticPeakDb([1, 1, 1, 7, 7, 7, 1], 10, 0, 70, 7, 40), 0));
  assert.ok(close(C.acousticPeakDb([1, 7, 1, 1, 7, 1], 10, 0, 60, 7, 30), 20 * Math.log10(1 / 7)));
  assert.ok(close(C.acousticPeakDb([7, 1], 10, 0, 20, 7, 1000), 0));
  assert.equal(C.acousticPeakDb([1, 2], 0, 0, 20, 1), null);
  assert.deepEqual([C.deadAirPad(500), C.deadAirPad(500, 'natural'), C.deadAirPad(100), C.deadAirPad(5000), C.deadAirPad(500, 'tight'), C.deadAirPad(NaN)],
    [110, 110, 90, 180, 50, 90]);
  assert.deepEqual([C.deadAirPreset('gentle').ms, C.deadAirPreset('nope').id, C.deadAirPreset('__proto__').id, C.DEAD_AIR_DEFAULT], [1200, 'natural', 'natural', 'natural']);
  assert.deepEqual([C.pauseSev(0), C.pauseSev(990), C.pauseSev(1e6), C.pauseSev(NaN)], [0.95, 0.95, 0.05, 0.95]);
  assert.ok(close(C.pauseSev(1100), 0.9) && close(C.pauseSev(2200), 0.4));
  assert.deepEqual([C.norm("Don't, STOP!"), C.norm('<b>x</b>\n'), C.norm(null), C.norm(7)], ["don'tstop", 'bxb', '', '7']);
  assert.deepEqual([C.clamp(5, 0, 1), C.clamp(-1, 0, 1), C.clamp(0.5, 0, 1), C.clamp(NaN, 0, 1)], [1, 0, 0.5, 0]);
});

test('silent runs in a range: the run with the largest overlap, none, or "cannot say"', () => {
  const env = envelope(3000, [[500, 800], [1000, 1900]]);
  const rows = [
    [600, 1500, { sa: 1000, sb: 1900 }],
    [400, 1100, { sa: 500, sb: 800 }],
    [100, 400, null],
    [800, 1000, null],
    [0, 3000, { sa: 1000, sb: 1900 }],
    [0, 3001, 'cannot say'],
    [NaN, 100, 'cannot say'],
  ];
  for (const [a, b, want] of rows) assert.deepEqual(C.silentRunIn(env, a, b), want, `${a}..${b}`);
  for (const bad of [null, {}, { energy: [], hopMs: 10, ref: 1 }, { energy: [0, 1], hopMs: 0, ref: 1 }, { energy: [0, 1], hopMs: 10, ref: 0 }, { energy: 'xx', hopMs: 10, ref: 1 }]) {
    assert.equal(C.silentRunIn(bad, 0, 10), 'cannot say', JSON.stringify(bad));
  }
  // The cache is hidden, and follows a changed envelope; a frozen envelope is recomputed, untouched.
  assert.deepEqual(Object.keys(env), ['energy', 'hopMs', 'ref']);
  env.energy = envelope(3000, [[100, 400]]).energy;
  assert.deepEqual(C.silentRunIn(env, 0, 1000), { sa: 100, sb: 400 });
  const frozen = Object.freeze(envelope(3000, [[500, 800]]));
  assert.deepEqual(C.silentRunIn(frozen, 0, 1000), { sa: 500, sb: 800 });
  assert.deepEqual(Object.getOwnPropertyNames(frozen), ['energy', 'hopMs', 'ref']);
  // A stale cache planted by the input is ignored.
  const planted = { ...envelope(3000, [[500, 800]]), __marlowSilentRuns: { runs: [{ sa: 0, sb: 3000 }] } };
  assert.deepEqual(C.silentRunIn(planted, 0, 1000), { sa: 500, sb: 800 });
});

test('retakes: the same four words restarting between 1.2 s and 25 s later mark the first take', () => {
  const take = ['so', 'the', 'main', 'point', 'is'];
  const at = (texts, t) => words(texts, { t });
  const rows = [
    ['5 s later', [...at(take.slice(0, 4), 0), ...at(take, 5000)], [{ kind: 'retake', key: 'k', sa: -120, sb: 4880, text: 'so the main point', sev: 0.45 }]],
    ['30 s later', [...at(take.slice(0, 4), 0), ...at(take, 30000)], []],
    ['1 s later', [...at(take.slice(0, 4), 0), ...at(take, 1000)], []],
    ['another clock', [...at(take.slice(0, 4), 0), ...words(take, { t: 5000, key: 'other' })], []],
    ['short words are no evidence', [...at(['a', 'b', 'c', 'd'], 0), ...at(['a', 'b', 'c', 'd'], 5000)], []],
    ['punctuation and case do not matter', [...at(['So,', 'THE', 'main', 'point...'], 0), ...at(take, 5000)],
      [{ kind: 'retake', key: 'k', sa: -120, sb: 4880, text: 'So, THE main point...', sev: 0.45 }]],
  ];
  for (const [name, ws, want] of rows) assert.deepEqual(C.analyzeWords(ws).filter((f) => f.kind === 'retake'), want, name);
  // A longer match names at most eight words of the earlier take.
  const long = ['one', 'two', 'three', 'four', 'five', 'six', 'seven', 'eight', 'nine', 'ten'];
  const got = C.analyzeWords([...at(long, 0), ...at(long, 6000)]).filter((f) => f.kind === 'retake');
  assert.equal(got.length, 1);
  assert.equal(got[0].text, 'one two three four five six seven eight');
  // A recurrence too late keeps the first position: a third take 3 s after the second is not matched
  // against the first (30 s before) nor forgotten.
  const three = [...at(take, 0), ...at(take, 30000), ...at(take, 33000)];
  assert.deepEqual(C.analyzeWords(three).filter((f) => f.kind === 'retake'), []);
  // The memory forgets after 4,000 distinct 4-grams.
  const filler = Array.from({ length: 4010 }, (_, i) => `word${i}`);
  const far = [...at(take, 0), ...at(filler, 400).map((w, i) => ({ ...w, start_ms: 2000 + i * 4, end_ms: 2003 + i * 4 })), ...at(take, 20000)];
  assert.deepEqual(C.analyzeWords(far).filter((f) => f.kind === 'retake'), []);
  const near = [...at(take, 0), ...at(filler.slice(0, 3990), 400).map((w, i) => ({ ...w, start_ms: 2000 + i * 4, end_ms: 2003 + i * 4 })), ...at(take, 20000)];
  assert.equal(C.analyzeWords(near).filter((f) => f.kind === 'retake').length, 1);
});

test('dead air from the envelope alone, with words inside a run cut out', () => {
  const env = envelope(6000, [[1000, 4000]]);
  const pad = (len) => C.deadAirPad(len);
  assert.deepEqual(C.silenceItemsFromEnvelope('k', env, pad), [
    { kind: 'silence', key: 'k', sa: 1180, sb: 3820, gap: 3000, sev: C.pauseSev(3000), heard: true },
  ]);
  const rows = [
    ['a word inside splits the run', [{ text: 'hm', start_ms: 2000, end_ms: 2200 }], [[1180, 1720, 900], [2480, 3820, 1700]]],
    ['a word straddling the edge is left alone', [{ text: 'x', start_ms: 3900, end_ms: 4100 }], [[1180, 3820, 3000]]],
    ['a word on another clock is not this clock', [{ text: 'x', start_ms: 2000, end_ms: 2200, key: 'other' }], [[1180, 3820, 3000]]],
    ['a word leaving less than 400 ms', [{ text: 'x', start_ms: 1200, end_ms: 3700 }], []],
    ['two words, one guard region', [{ text: 'a', start_ms: 2000, end_ms: 2100 }, { text: 'b', start_ms: 2150, end_ms: 2200 }],
      [[1180, 1720, 900], [2480, 3820, 1700]]],
  ];
  for (const [name, ws, want] of rows) {
    const got = C.silenceItemsFromEnvelope('k', env, pad, ws);
    assert.deepEqual(got.map((f) => [f.sa, f.sb, f.gap]), want, name);
  }
  // Runs under 400 ms, and cuts under 90 ms after the pads, are not dead air.
  assert.deepEqual(C.silenceItemsFromEnvelope('k', envelope(3000, [[1000, 1390]]), pad), []);
  assert.deepEqual(C.silenceItemsFromEnvelope('k', envelope(3000, [[1000, 1400]]), () => 160), []);
  assert.equal(C.silenceItemsFromEnvelope('k', envelope(3000, [[1000, 1400]]), () => 150).length, 1);
});

test('settings over the findings: kinds before merging, silences by gap, 60 ms merges', () => {
  const f = (kind, sa, sb, more = {}) => ({ kind, key: 'k', sa, sb, sev: 0.45, ...more });
  const retake = f('retake', 0, 1000, { text: 'so the main point' });
  const pause = f('silence', 1060, 2000, { gap: 1200, sev: 0.85 });
  assert.deepEqual(C.filterItems([pause, retake]), [{ ...retake, a: 0, b: 2000 }]);
  const rows = [
    ['61 ms apart stays two', [retake, { ...pause, sa: 1061 }], {}, [['retake', 0, 1000], ['silence', 1061, 2000]]],
    ['overlap keeps the later end', [f('filler', 0, 500, { sev: 0.2 }), f('filler', 100, 300, { sev: 0.2 })], {}, [['filler', 0, 500]]],
    ['kinds go before merging', [retake, f('filler', 1000, 1100, { sev: 0.2 }), { ...pause, sa: 1150 }], { kinds: ['retake', 'silence'] },
      [['retake', 0, 1000], ['silence', 1150, 2000]]],
    ['a silence passes on its gap, never the dial', [{ ...pause, sev: 0.95 }], { sens: 0, minGapMs: 1200 }, [['silence', 1060, 2000]]],
    ['a silence under the minimum gap', [pause], { minGapMs: 1201 }, []],
    ['the dial gates the rest', [retake, f('filler', 2000, 2200, { sev: 0.85 })], { sens: 0.5 }, [['retake', 0, 1000]]],
    ['a NaN dial is the default', [f('filler', 2000, 2200, { sev: 0.7 })], { sens: NaN }, [['filler', 2000, 2200]]],
    ['shorter than 90 ms on the timeline', [f('filler', 0, 89)], {}, []],
    ['a moment not in the edit', [retake], { toTimeline: (k, ms) => (ms > 500 ? null : ms) }, []],
    ['mapped and sorted on the timeline', [f('filler', 0, 100), f('filler', 5000, 5100)], { toTimeline: (k, ms) => (ms >= 5000 ? ms - 5000 : ms + 1000) },
      [['filler', 0, 100], ['filler', 1000, 1100]]],
  ];
  for (const [name, items, opts, want] of rows) {
    assert.deepEqual(C.filterItems(items, opts).map((x) => [x.kind, x.a, x.b]), want, name);
  }
  // The result is made of copies: the findings handed in keep their fields.
  const items = [retake, pause];
  const text = JSON.stringify(items);
  C.filterItems(items);
  assert.equal(JSON.stringify(items), text);
  // A "__proto__" field is copied as a field, never as a prototype.
  const hostile = JSON.parse('{"kind":"filler","key":"k","sa":0,"sb":200,"sev":0.1,"__proto__":{"polluted":1}}');
  const [copy] = C.filterItems([hostile]);
  assert.equal(copy.polluted, undefined);
  assert.equal(Object.getPrototypeOf(copy), Object.prototype);
});

test('a retake touching the pause after it becomes one retake range on the timeline', () => {
  const take = ['the', 'main', 'point', 'is', 'clear'];
  const ws = [...words(take.slice(0, 4), { t: 0 }), ...words(take, { t: 5000 })];
  const found = C.analyzeWords(ws);
  assert.deepEqual(found.map((x) => x.kind), ['silence', 'retake']);
  const merged = C.filterItems(found, { minGapMs: 0 });
  assert.equal(merged.length, 1);
  assert.deepEqual([merged[0].kind, merged[0].a, merged[0].text], ['retake', -120, 'the main point is']);
  assert.ok(merged[0].b > 4000);
});

test('hostile inputs answer without throwing', () => {
  const junk = [null, undefined, 7, 'words', {}, [null, 3, 'x', []], [{ text: 'um', start_ms: 'a', end_ms: 5 }],
    [{ text: 'um', start_ms: 500, end_ms: 100 }], [{ text: 'um', start_ms: NaN, end_ms: Infinity }],
    [{ text: { toString() { throw new Error('no'); } }, start_ms: 0, end_ms: 10 }],
    [JSON.parse('{"__proto__":{"text":"um"},"start_ms":0,"end_ms":10}')]];
  for (const ws of junk) {
    const got = C.analyzeWords(ws, { padFor: () => NaN, levelDb: () => 'loud', silentRun: () => ({ sa: 'x' }) });
    assert.deepEqual(got, [], JSON.stringify(ws));
    assert.deepEqual(C.silenceItemsFromEnvelope('k', envelope(4000, [[0, 2000]]), () => Infinity, ws).length, 1);
    assert.deepEqual(C.filterItems(ws), []);
  }
  for (const env of [null, { energy: [NaN, NaN], hopMs: 10, ref: 1 }, { energy: [0, 0], hopMs: 0, ref: 1 }, { energy: [0], hopMs: Infinity, ref: 1 },
    { energy: Array(10).fill('0'), hopMs: 100, ref: 1 }]) {
    assert.deepEqual(C.silenceItemsFromEnvelope('k', env, null), [], JSON.stringify(env));
  }
  // A million words and a million-value envelope are one linear pass each.
  const many = Array.from({ length: 1e6 }, (_, i) => ({ text: i % 7 ? `w${i % 5000}` : 'um', start_ms: i * 400, end_ms: i * 400 + 300, key: 'k' }));
  const found = C.analyzeWords(many);
  assert.equal(found.filter((f) => f.kind === 'filler').length, Math.ceil(1e6 / 7));
  const env = envelope(10_000_000, [[5_000_000, 5_001_000]]);
  assert.equal(C.silenceItemsFromEnvelope('k', env, null, many).length, 0);
  assert.equal(C.silenceItemsFromEnvelope('k', env, null).length, 1);
  assert.equal(C.filterItems(found).length > 0, true);
});

test('a page loads clean.js and gets one global', () => {
  const window = {};
  const ctx = vm.createContext({ window });
  vm.runInContext('(function(){ var module, exports, require;\n' + readFileSync(new URL('checks.js', SHARED), 'utf8') + '\n})();', ctx);
  vm.runInContext('(function(){ var module, exports, require;\n' + readFileSync(new URL('clean.js', SHARED), 'utf8') + '\n})();', ctx);
  assert.deepEqual(Object.keys(window), ['MarlowChecks', 'MarlowClean']);
  assert.equal(window.MarlowClean.deadAirPad(500), 110);
});

test('speech runs: where the envelope hears speech inside a range, short dips joined', () => {
  const { speechRuns, SPEECH_DIP_MS } = C;
  assert.equal(SPEECH_DIP_MS, 200);
  // 50 ms hops at a reference of 1: the silence floor is 18 dB down (0.126).
  const env = (energy) => ({ energy, hopMs: 50, ref: 1 });
  const E = [1, 1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1, NaN, 0.01, 1];
  const rows = [
    // [case, envelope, from, to, runs as [a, b]]
    ['a 100 ms dip joins, a 250 ms one splits; past the end stands as it is', env(E), 0, 1000, [[0, 350], [600, 1000]]],
    ['a range inside one run is cut to the range', env(E), 120, 260, [[120, 260]]],
    ['a range inside silence has no run', env(E), 400, 550, []],
    ['a level that is not a number is not heard as silence', env([0, 0, 0, NaN, 0, 0, 0]), 0, 350, [[150, 200]]],
    ['a dip of exactly 200 ms splits', env([1, 0, 0, 0, 0, 1]), 0, 300, [[0, 50], [250, 300]]],
    ['a range wholly past the end', env([0, 0]), 500, 700, [[500, 700]]],
    ['a reversed range', env(E), 500, 100, []],
    ['an empty range', env(E), 100, 100, []],
    ['NaN bounds', env(E), NaN, 100, []],
    ['an infinite end', env(E), 0, Infinity, []],
    ['a source has no time before 0: a negative start begins at 0', env([1, 1]), -500, 100, [[0, 100]]],
    ['no envelope', null, 0, 100, []],
    ['an empty envelope', env([]), 0, 100, []],
    ['a hop that is not positive', { energy: [1, 1], hopMs: 0, ref: 1 }, 0, 100, []],
    ['a reference that is not positive', { energy: [1, 1], hopMs: 50, ref: -1 }, 0, 100, []],
    ['a huge range reads only the envelope it has', env([1, 0, 0, 0, 0, 0, 1]), 0, 1e15, [[0, 50], [300, 1e15]]],
  ];
  for (const [name, e, a, b, want] of rows) {
    assert.deepEqual(speechRuns(e, a, b).map((r) => [r.a, r.b]), want, name);
  }
});
