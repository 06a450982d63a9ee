// Split edits under node: the validation judged on the result, the handle clean-up, the segment
// lists handed to export and the sync invariant that proves sound still lines up with picture.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const require = createRequire(import.meta.url);
const S = require('../../shared/split-edits.js');
const SHARED = new URL('../../shared/', import.meta.url);

// Two clips meeting at 4,000 ms on the timeline: a shows 1,000..5,000 of a.mov, b 1,000..3,000 of b.mov.
function pair(over = {}) {
  return [
    { id: 'a', path: 'a.mov', t0: 0, srcIn: 1000, srcOut: 5000, ...over.a },
    { id: 'b', path: 'b.mov', t0: 4000, srcIn: 1000, srcOut: 3000, ...over.b },
  ];
}

test('validation answers with the first rule that fails, in order, and changes nothing', () => {
  const rows = [
    ['X', 300, {}, {}, 'kind must be J or L'],
    [null, 300, {}, {}, 'kind must be J or L'],
    [{ toString: () => 'J' }, 300, {}, {}, 'kind must be J or L'],
    ['J', 0, {}, {}, 'a split edit needs a positive length'],
    ['J', 0.4, {}, {}, 'a split edit needs a positive length'],
    ['L', -300, {}, {}, 'a split edit needs a positive length'],
    ['J', NaN, {}, {}, 'a split edit needs a positive length'],
    ['J', Infinity, {}, {}, 'a split edit needs a positive length'],
    ['J', '300', {}, {}, 'a split edit needs a positive length'],
    ['J', 300, { b: { t0: 4002 } }, {}, 'those two clips do not share a picture join'],
    ['J', 300, { b: { t0: 'x' } }, {}, 'those two clips do not share a picture join'],
    ['J', 300, { a: { srcOut: NaN } }, {}, 'those two clips do not share a picture join'],
    ['J', 2000, {}, {}, 'that split is longer than one of the two clips'],
    ['L', 4000, { a: {} }, { aDurMs: 1e9 }, 'that split is longer than one of the two clips'],
    // a's sound already starts 200 ms late, so a 300 ms J cut out of a 400 ms picture leaves it nothing.
    ['J', 300, { a: { srcIn: 1000, srcOut: 1400, t0: 3600, aHead: 200 } }, {}, 'that split would leave one of the two clips with no sound at all'],
    ['J', 400, { b: { srcIn: 300, srcOut: 2300 } }, {}, 'only 300 ms of sound exists before that shot'],
    ['J', 300, { b: { srcIn: -50, srcOut: 2000 } }, {}, 'only 0 ms of sound exists before that shot'],
    ['L', 300, {}, {}, 'the length of that file is unknown, so there is no way to know any sound exists after that shot'],
    ['L', 300, {}, { aDurMs: NaN }, 'the length of that file is unknown, so there is no way to know any sound exists after that shot'],
    ['L', 300, {}, { aDurMs: '9000' }, 'the length of that file is unknown, so there is no way to know any sound exists after that shot'],
    ['L', 300, {}, { aDurMs: 5200 }, 'only 200 ms of sound exists after that shot'],
    ['L', 300, {}, { aDurMs: 4000 }, 'only 0 ms of sound exists after that shot'],
  ];
  for (const [kind, len, over, opts, why] of rows) {
    const [a, b] = pair(over);
    const before = JSON.stringify([a, b]);
    assert.deepEqual(S.applySplitEdit(a, b, kind, len, opts), { ok: false, why }, `${String(kind)} ${len} ${why}`);
    assert.equal(JSON.stringify([a, b]), before);
  }
  for (const [a, b] of [[null, pair()[1]], [pair()[0], undefined], ['a', 'b']]) {
    assert.deepEqual(S.applySplitEdit(a, b, 'J', 300), { ok: false, why: 'a split edit needs two clips' });
  }
});

test('a split edit writes one signed shift to both sides of the join; a dry run only answers', () => {
  const rows = [
    ['J', 300, {}, -300],
    ['j', 299.6, {}, -300],
    [' l ', 300, { aDurMs: 5300 }, 300],
    ['L', 300, { aDurMs: 9000, joinToleranceMs: 5 }, 300],
    // Exactly the sound there is, at either end.
    ['J', 300, { headRoom: 300 }, -300],
    ['L', 300, { aDurMs: 5300 }, 300],
  ];
  for (const [kind, len, opts, shift] of rows) {
    const over = opts.joinToleranceMs ? { b: { t0: 4003 } } : opts.headRoom ? { b: { srcIn: 300, srcOut: 2300 } } : {};
    const [a, b] = pair(over);
    const dry = S.applySplitEdit(a, b, kind, len, { ...opts, dryRun: true });
    assert.deepEqual(dry, { ok: true, shiftMs: shift, before: { aTailA: 0, aHeadB: 0 }, dry: true });
    assert.equal(a.aTail, undefined);
    assert.equal(b.aHead, undefined);
    const done = S.applySplitEdit(a, b, kind, len, opts);
    assert.deepEqual(done, { ok: true, shiftMs: shift, before: { aTailA: 0, aHeadB: 0 } });
    assert.deepEqual([a.aTail, b.aHead], [shift, shift]);
    assert.equal(S.revertSplitEdit(a, b, done.before), true);
    assert.deepEqual([a.aTail, b.aHead], [0, 0]);
  }
  assert.equal(S.revertSplitEdit(...pair(), undefined), false);
  assert.equal(S.revertSplitEdit(null, {}, { aTailA: 1, aHeadB: 1 }), false);
});

test('an L cut turned into a J cut is judged on the result, not on the old handles', () => {
  const [a, b] = pair();
  assert.equal(S.applySplitEdit(a, b, 'L', 300, { aDurMs: 9000 }).ok, true);
  const r = S.applySplitEdit(a, b, 'J', 300);
  assert.deepEqual(r, { ok: true, shiftMs: -300, before: { aTailA: 300, aHeadB: 300 } });
  assert.deepEqual([a.aTail, b.aHead], [-300, -300]);
  // The result is a plain J cut: sound of b runs 300 ms early out of b's own head room.
  assert.deepEqual(S.audioSpan(b), { t0: 3700, dur: 2300, srcIn: 700, srcOut: 3000 });
  assert.deepEqual(S.audioSpan(a), { t0: 0, dur: 3700, srcIn: 1000, srcOut: 4700 });
  const check = S.checkSyncInvariant(S.pictureSegments([a, b]), S.audioSegments([a, b]), { assetDurS: { 'a.mov': 9, 'b.mov': 3 } });
  assert.deepEqual(check.violations, []);
  assert.equal(check.ok, true);
  // Undo to the L state restores values, not a replay.
  S.revertSplitEdit(a, b, r.before);
  assert.deepEqual([a.aTail, b.aHead], [300, 300]);
});

test('handle readings: absent or non-finite handles are 0, room and spans follow the source mapping', () => {
  const rows = [
    [{ srcIn: 0, srcOut: 1000 }, false, 1000, { fromMs: 0, toMs: 1000 }],
    [{ srcIn: 0, srcOut: 1000, aHead: NaN, aTail: Infinity }, false, 1000, { fromMs: 0, toMs: 1000 }],
    [{ srcIn: 0, srcOut: 1000, aHead: '200', aTail: null }, false, 1000, { fromMs: 0, toMs: 1000 }],
    [{ srcIn: 500, srcOut: 1500, aHead: -200, aTail: 300 }, true, 1000, { fromMs: -200, toMs: 1300 }],
    [{ srcIn: 500, srcOut: 1500, aHead: 0, aTail: -100 }, true, 1000, { fromMs: 0, toMs: 900 }],
  ];
  for (const [clip, has, dur, win] of rows) {
    assert.equal(S.hasHandles(clip), has, JSON.stringify(clip));
    assert.equal(S.pictureDur(clip), dur);
    assert.deepEqual(S.audioEnvelopeWindow(clip), win);
  }
  assert.deepEqual(S.handleRoom({ srcIn: 700, srcOut: 2000 }, 2600), { head: 700, tail: 600 });
  assert.deepEqual(S.handleRoom({ srcIn: -5, srcOut: 3000 }, 2600), { head: 0, tail: 0 });
  assert.deepEqual(S.handleRoom({ srcIn: 700, srcOut: 2000 }), { head: 700, tail: null });
  assert.deepEqual(S.handleRoom({ srcIn: 700, srcOut: 2000 }, Infinity), { head: 700, tail: null });
  assert.deepEqual(S.handleRoom(null, 10), { head: 0, tail: null });
  assert.equal(Number.isNaN(S.pictureDur({ srcIn: 'a', srcOut: 3 })), true);
  assert.equal(S.hasHandles(null), false);
});

test('clean-up zeroes what no longer describes an agreed join and leaves legal pairs byte-identical', () => {
  // A blade through a clip that carried an L tail: both halves keep the tail, only the half still
  // at the join may.
  const a1 = { id: 'a1', t0: 0, srcIn: 1000, srcOut: 3000, aTail: 300 };
  const a2 = { id: 'a2', t0: 2000, srcIn: 3000, srcOut: 5000, aTail: 300 };
  const b = { id: 'b', t0: 4000, srcIn: 1000, srcOut: 3000, aHead: 300 };
  assert.equal(S.normalizeHandles([b, a2, a1]), 1);
  assert.deepEqual([a1.aTail, a2.aHead, a2.aTail, b.aHead], [0, undefined, 300, 300]);

  const rows = [
    // [clips, cleared, handles after as [aHead, aTail] per clip in list order]
    ['no handles anywhere', [{ t0: 0, srcIn: 0, srcOut: 10 }, { t0: 10, srcIn: 0, srcOut: 0 }], 0, [[undefined, undefined], [undefined, undefined]]],
    ['first head and last tail', [{ t0: 0, srcIn: 500, srcOut: 900, aHead: -100 }, { t0: 400, srcIn: 0, srcOut: 100, aTail: 50 }], 2, [[0, undefined], [undefined, 0]]],
    ['disagreeing pair', [{ t0: 0, srcIn: 0, srcOut: 400, aTail: 100 }, { t0: 400, srcIn: 200, srcOut: 600, aHead: 80 }], 2, [[undefined, 0], [0, undefined]]],
    ['agreed pair, pictures apart', [{ t0: 0, srcIn: 0, srcOut: 400, aTail: 100 }, { t0: 420, srcIn: 200, srcOut: 600, aHead: 100 }], 2, [[undefined, 0], [0, undefined]]],
    ['agreed pair within tolerance', [{ t0: 0, srcIn: 0, srcOut: 400, aTail: -100 }, { t0: 401, srcIn: 200, srcOut: 600, aHead: -100 }], 0, [[undefined, -100], [-100, undefined]]],
    // The middle clip's sound vanishes (400 ms picture, head +250, tail -250): the whole chain goes.
    ['a clip left without sound', [
      { t0: 0, srcIn: 0, srcOut: 400, aTail: 250 }, { t0: 400, srcIn: 0, srcOut: 400, aHead: 250, aTail: -250 },
      { t0: 800, srcIn: 300, srcOut: 700, aHead: -250 }], 4, [[undefined, 0], [0, 0], [0, undefined]]],
    ['non-finite handles are already zero', [{ t0: 0, srcIn: 0, srcOut: 10, aHead: NaN }, { t0: 10, srcIn: 0, srcOut: 10, aTail: 'x' }], 0, [[NaN, undefined], [undefined, 'x']]],
  ];
  for (const [name, clips, cleared, after] of rows) {
    assert.equal(S.normalizeHandles(clips), cleared, name);
    assert.deepEqual(clips.map((c) => [c.aHead, c.aTail]), after, name);
    assert.equal(S.normalizeHandles(clips), 0, name + ' (a second run finds nothing)');
  }
  assert.equal(S.normalizeHandles([{ t0: 0, srcIn: 0, srcOut: 400, aTail: -100 }, { t0: 404, srcIn: 0, srcOut: 400, aHead: -100 }], { joinToleranceMs: 5 }), 0);
});

test('a timeline without handles passes the clean-up untouched and a split edit costs no picture change', () => {
  const clips = [
    { id: 'c', path: 'c.mov', t0: 6000, srcIn: 0, srcOut: 1000 }, ...pair(),
  ];
  const text = JSON.stringify(clips);
  assert.equal(S.normalizeHandles(clips), 0);
  assert.equal(JSON.stringify(clips), text);
  const before = S.pictureSegments(clips);
  assert.equal(S.applySplitEdit(clips[1], clips[2], 'J', 500).ok, true);
  assert.equal(S.normalizeHandles(clips), 0);
  const after = S.pictureSegments(clips);
  assert.deepEqual(S.splitEdlCost(before, after), { picture_unchanged: true, segments: 3 });
  assert.deepEqual(before[0], { clip_id: 'a', path: 'a.mov', t0_s: 0, src_in_s: 1, src_out_s: 5 });
  const audio = S.audioSegments(clips);
  assert.deepEqual(audio.map((g) => g.clip_id), ['a', 'b', 'c']);
  assert.deepEqual(audio[1], { clip_id: 'b', path: 'b.mov', t0_s: 3.5, src_in_s: 0.5, src_out_s: 3, a_head_s: -0.5, a_tail_s: 0 });
  assert.deepEqual(S.pictureSegments(clips, (c) => '/m/' + c.id).map((g) => g.path), ['/m/a', '/m/b', '/m/c']);
  // A changed picture list is a cost; lists that cannot be written as text never compare equal.
  const moved = structuredClone(after);
  moved[0].src_in_s = 1.001;
  assert.deepEqual(S.splitEdlCost(after, moved), { picture_unchanged: false, segments: 3 });
  const loop = [];
  loop.push(loop);
  assert.deepEqual(S.splitEdlCost(loop, loop), { picture_unchanged: false, segments: 1 });
  assert.deepEqual(S.splitEdlCost(undefined, undefined), { picture_unchanged: false, segments: 0 });
});

test('the sync invariant names each broken rule in its own words and skips what it cannot check', () => {
  const good = () => {
    const clips = pair();
    S.applySplitEdit(clips[0], clips[1], 'L', 300, { aDurMs: 9000 });
    return { pic: S.pictureSegments(clips), aud: S.audioSegments(clips) };
  };
  const base = good();
  const ok = S.checkSyncInvariant(base.pic, base.aud);
  assert.deepEqual([ok.ok, ok.violations, ok.skips, ok.version], [true, [], ['S4 handle room (no asset durations given)'], 1]);
  assert.ok(ok.checks >= 8);

  const rows = [
    ['slid media', (g) => { g.aud[0].src_in_s += 0.1; g.aud[0].src_out_s += 0.1; }, {},
      ['S1', 'clip a: audio reads source at 1.100000 s from the timeline, picture at 1.000000 s. A handle may widen the span, never slide the media']],
    ['empty audio span', (g) => { g.aud[1].src_out_s = g.aud[1].src_in_s; }, {}, ['S1', 'clip b: audio span is not positive']],
    ['wrong head', (g) => { g.aud[1].a_head_s = 0.2; }, {}, ['S1', 'clip b: declares a head handle of 200.0 ms and starts 300.0 ms from its picture']],
    ['wrong tail', (g) => { g.aud[0].a_tail_s = 0.25; }, {}, ['S1', 'clip a: declares handles of 0.0/250.0 ms and its span is 50.0 ms off what they describe']],
    ['picture gap', (g) => { g.pic[1].t0_s = 4.1; g.pic[1].src_in_s = 1.1; }, {}, ['S2', 'picture join 0: segment ends at 4.0000 s, next starts at 4.1000 s']],
    ['audio hole', (g) => { g.aud[0].src_out_s -= 0.1; g.aud[0].a_tail_s = 0.2; }, {}, ['S3', 'audio join 0: a hole of 100.000 ms at 4.2000 s']],
    ['a hole of one millisecond is more than a sample', (g) => { g.aud[0].src_out_s -= 0.001; g.aud[0].a_tail_s = 0.299; }, {}, ['S3', 'audio join 0: a hole of 1.000 ms at 4.2990 s']],
    ['audio overlap', (g) => { g.aud[1].t0_s -= 0.05; g.aud[1].src_in_s -= 0.05; g.aud[1].a_head_s = 0.25; }, {}, ['S3', 'audio join 0: an overlap of 50.000 ms at 4.3000 s']],
    ['read before the file', (g) => { g.aud[0].src_in_s = -0.3; g.aud[0].t0_s = -1.3; g.aud[0].a_head_s = -1.3; g.pic[0].src_in_s = -0.3; g.pic[0].t0_s = -1.3; g.pic[0].src_out_s = 5; },
      { assetDurS: { 'a.mov': 9, 'b.mov': 3 } }, ['S4', 'clip a: audio reads 300.0 ms before the start of the file']],
    ['read past the file', () => {}, { assetDurS: new Map([['a.mov', 5.2], ['b.mov', 3]]) }, ['S4', 'clip a: audio reads 100.0 ms past the end of the file']],
    ['program length', () => {}, { durationS: 6.5 }, ['S5', 'picture ends at 6.0000 s, the program is 6.5000 s']],
    ['audio runs past the picture', (g) => { g.aud[1].src_out_s = 3.5; g.aud[1].a_tail_s = 0.5; }, {}, ['S5', 'picture ends at 6.0000 s, audio at 6.5000 s']],
  ];
  for (const [name, edit, opts, expected] of rows) {
    const g = good();
    edit(g);
    const r = S.checkSyncInvariant(g.pic, g.aud, opts);
    assert.equal(r.ok, false, name);
    assert.ok(r.violations.some((v) => v.rule === expected[0] && v.why === expected[1]), `${name}: ${JSON.stringify(r.violations)}`);
  }
  // Half a frame of slack on picture joins; anything under a sample is sound.
  const g = good();
  g.pic[1].t0_s += 0.01;
  g.pic[1].src_in_s += 0.01;
  assert.equal(S.checkSyncInvariant(g.pic, g.aud).violations.filter((v) => v.rule === 'S2').length, 0);
  assert.equal(S.checkSyncInvariant(g.pic, g.aud, { fps: 120 }).violations.filter((v) => v.rule === 'S2').length, 1);
});

test('the sync invariant reports a rule that did not run as a skip, never a pass', () => {
  const empty = S.checkSyncInvariant([], []);
  assert.equal(empty.ok, false);
  assert.deepEqual(empty.violations, [{ rule: 'S2', why: 'no picture segments' }, { rule: 'S3', why: 'no audio segments' }]);
  const orphan = S.checkSyncInvariant(
    [{ clip_id: 'p', path: 'p.mov', t0_s: 0, src_in_s: 0, src_out_s: 2 }],
    [{ clip_id: 'q', path: 'q.mov', t0_s: 0, src_in_s: 0, src_out_s: 2 }, { t0_s: 2, src_in_s: 0, src_out_s: 0 }],
    { assetDurS: { 'p.mov': 2 } });
  assert.deepEqual(orphan.skips, [
    'S1 for an audio segment with no picture segment (q)', 'S1 for an audio segment with no picture segment (?)',
    'S4 for q.mov (no measured duration)', 'S4 for ? (no measured duration)',
  ]);
  // Paths are looked up as own keys: "__proto__" and "toString" are unmeasured unless the map says so.
  for (const path of ['__proto__', 'toString']) {
    const seg = [{ clip_id: 'p', path, t0_s: 0, src_in_s: 0, src_out_s: 2 }];
    assert.deepEqual(S.checkSyncInvariant(seg, seg, { assetDurS: {} }).skips, [`S4 for ${path} (no measured duration)`]);
    const own = S.checkSyncInvariant(seg, seg, { assetDurS: JSON.parse(`{"${path}": 1}`) });
    assert.deepEqual(own.violations, [{ rule: 'S4', why: 'clip p: audio reads 1000.0 ms past the end of the file' }]);
  }
});

test('hostile inputs answer without throwing', () => {
  const weird = [null, undefined, 42, 'clips', {}, [], [null, 1, 'x'], [{ t0: NaN, srcIn: Infinity, srcOut: -Infinity, aHead: 1e308, aTail: -1e308 }],
    [JSON.parse('{"__proto__": {"aHead": 5}, "t0": 0, "srcIn": 0, "srcOut": 10}')],
    [{ id: '<b>x</b>\n', t0: 10, srcIn: 5, srcOut: 1, aHead: 3 }, { id: {}, t0: 'zz', srcIn: 0, srcOut: 1 }]];
  for (const clips of weird) {
    assert.equal(typeof S.normalizeHandles(clips), 'number');
    const pic = S.pictureSegments(clips);
    const aud = S.audioSegments(clips);
    const r = S.checkSyncInvariant(pic, aud, { fps: NaN, sampleRate: -1, durationS: Infinity, assetDurS: 'x' });
    // Only the one well-formed clip (its "__proto__" key is an ordinary own field) lines up.
    assert.equal(r.ok, Array.isArray(clips) && clips.length === 1 && Object.hasOwn(clips[0], '__proto__'), JSON.stringify(clips));
  }
  for (const args of [[], [{}, {}], ['J'], [{}, {}, 'L', 1e300], [{ t0: 0 }, { t0: 0 }, 'J', 1]]) {
    assert.equal(S.applySplitEdit(...args).ok, false);
  }
  // A million clips: the clean-up is bounded by its passes and keeps no stack.
  const many = Array.from({ length: 1e6 + 1 }, (_, i) => ({ t0: i * 10, srcIn: 0, srcOut: 10, aHead: i % 2 ? 3 : 0, aTail: i % 2 ? 0 : 3 }));
  assert.equal(S.normalizeHandles(many), 1);
  const segs = S.pictureSegments(many);
  assert.equal(S.checkSyncInvariant(segs, S.audioSegments(many)).ok, true);
});

test('a page loads split-edits.js and gets one global', () => {
  const window = {};
  const ctx = vm.createContext({ window });
  vm.runInContext('(function(){ var module, exports, require;\n' + readFileSync(new URL('checks.js', SHARED), 'utf8') + '\n})();', ctx);
  vm.runInContext('(function(){ var module, exports, require;\n' + readFileSync(new URL('split-edits.js', SHARED), 'utf8') + '\n})();', ctx);
  assert.deepEqual(Object.keys(window), ['MarlowChecks', 'MarlowSplit']);
  assert.equal(window.MarlowSplit.applySplitEdit(...pair(), 'J', 300).shiftMs, -300);
});
