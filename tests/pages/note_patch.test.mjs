// Note patches under node and in a page: the negation guard that runs before any verb, amounts,
// timecodes and their conversion and clamp, the move grammar, and the two typed op shapes with
// their inverse, apply and no-op check, and the rows a person reads.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const require = createRequire(import.meta.url);
const N = require('../../shared/note-patch.js');
const SHARED = new URL('../../shared/', import.meta.url);

test('sentences that carry a negation never reach a verb', () => {
  const rows = [
    ["don't cut this", "don't", 0, 'hard'],
    ['do not cut this', 'do not', 0, 'hard'],
    ['please   do not cut this', 'do not', 9, 'hard'],
    ["can't cut this", "can't", 0, 'hard'],
    ['cannot cut this', 'cannot', 0, 'hard'],
    ["didn't want you to cut this", "didn't", 0, 'hard'],
    ["i wouldn't cut this", "wouldn't", 2, 'hard'],
    ["couldn't cut this", "couldn't", 0, 'hard'],
    ["isn't this the part to cut", "isn't", 0, 'hard'],
    ["there's no need to cut this", 'no need', 8, 'hard'],
    ["rather you didn't cut this", "didn't", 11, 'hard'],
    ['don\u2019t cut this', "don't", 0, 'hard'],
    ['DON\u2018T cut this', "don't", 0, 'hard'],
    ['don\u02bct cut this', "don't", 0, 'hard'],
    ['dont cut this', 'dont', 0, 'hard'],
    ['wouldnt cut this', 'wouldnt', 0, 'hard'],
    ['  Never   cut it', 'never', 0, 'hard'],
    ['stop cutting the intro', 'stop', 0, 'hard'],
    ['avoid the cut.', 'avoid', 0, 'hard'],
    ["don't keep it tight", "don't", 0, 'hard'],
    ["wouldn't keep it tight", "wouldn't", 0, 'hard'],
    ["don't leave the ums out", "don't", 0, 'hard'],
    ['keep this', 'keep', 0, 'soft'],
    ['please preserve the laugh', 'preserve', 7, 'soft'],
    ['hands off this', 'hands off', 0, 'soft'],
    ['hold on to that!', 'hold on to', 0, 'soft'],
    ['leave my sign-off', 'leave', 0, 'soft'],
    ['protect her', 'protect', 0, 'soft'],
  ];
  for (const [text, cue, index, kind] of rows) {
    assert.deepEqual(N.detectNegation(text), { negated: true, cue, index, kind }, text);
  }
});

test('positive instructions that look like negations pass', () => {
  const rows = ['no ums', 'no subtitles', 'no gaps', 'keep it tight', 'Keep it snappier', 'leave them rolling', 'leave the ums out',
    'keep all the long pauses off', 'cut the front', 'point it at the window', 'want it louder', 'a different take', 'knot the rope',
    'notable bits', 'stopwatch', 'keepsake', 'keep going', 'keep', 'keep 3 seconds', '', '   ', 'n\'t', 'cannotation'];
  for (const text of rows) {
    assert.deepEqual(N.detectNegation(text), { negated: false, cue: null, index: -1, kind: null }, text);
  }
  for (const v of [null, undefined, 5, {}, [], Symbol('s'), { toString() { throw new Error('x'); } }]) {
    assert.equal(N.detectNegation(v).negated, false);
  }
  assert.equal(N.detectNegation(['do not']).negated, true, 'a value is read as its text');
});

test('amounts: the earliest match wins, the table order breaks ties', () => {
  const rows = [
    ['turn it up 10 dB', { unit: 'db', value: 10, raw: '10 db' }],
    ['turn it down -3.5decibels', { unit: 'db', value: -3.5, raw: '-3.5decibels' }],
    ['turn it up 50 percent', { unit: 'percent', value: 50, raw: '50 percent' }],
    ['up 20%', { unit: 'percent', value: 20, raw: '20%' }],
    ['500ms', { unit: 'ms', value: 500, raw: '500ms' }],
    ['2 s', { unit: 'ms', value: 2000, raw: '2 s' }],
    ['1.5 min', { unit: 'ms', value: 90000, raw: '1.5 min' }],
    ['3 milliseconds', { unit: 'ms', value: 3, raw: '3 milliseconds' }],
    ['2 seconds', { unit: 'ms', value: 2000, raw: '2 seconds' }],
    ['10 frames', { unit: 'frames', value: 10, raw: '10 frames' }],
    ['12f', { unit: 'frames', value: 12, raw: '12f' }],
    ['move it 2 seconds, then 5 frames', { unit: 'ms', value: 2000, raw: '2 seconds' }],
    ['5 frames then 2 seconds', { unit: 'frames', value: 5, raw: '5 frames' }],
    ['2 m', { unit: 'ms', value: 120000, raw: '2 m' }],
    ['1' + '0'.repeat(400) + ' db and 4 db', { unit: 'db', value: 4, raw: '4 db' }],
    ['3 mystery', null],
    ['3 second-hand', { unit: 'ms', value: 3000, raw: '3 second' }],
    ['3 dbx', null],
    ['take 2', null],
    ['', null],
  ];
  for (const [text, want] of rows) assert.deepEqual(N.parseAmount(text), want, text);
});

test('timecodes stand alone', () => {
  const rows = [
    ['move this to 1:30', { unit: 'timecode', ms: 90000, raw: '1:30' }],
    ['at 43:07.25', { unit: 'timecode', ms: 2587250, raw: '43:07.25' }],
    ['at 0:01,5', { unit: 'timecode', ms: 1500, raw: '0:01,5' }],
    ['at 100:00', { unit: 'timecode', ms: 6000000, raw: '100:00' }],
    ['at 0:00.0005', { unit: 'timecode', ms: 0, raw: '0:00' }],
    ['at 1:60', null],
    ['at 1000:00', null],
    ['ratio 16:9', null],
    ['a1:30', null],
  ];
  for (const [text, want] of rows) assert.deepEqual(N.parseTimecode(text), want, text);
});

test('conversion to the unit a verb accepts', () => {
  const amount = (t) => N.parseAmount(t);
  const rows = [
    [amount('10 db'), 'db', undefined, { ok: true, value: 10 }],
    [amount('-100 percent'), 'db', undefined, { ok: false, reason: 'a volume cannot go below silence' }],
    [amount('-150%'), 'db', undefined, { ok: false, reason: 'a volume cannot go below silence' }],
    [amount('2 s'), 'db', undefined, { ok: false, reason: '2 s is not a volume. Say it in dB or in percent' }],
    [amount('500ms'), 'ms', undefined, { ok: true, value: 500 }],
    [N.parseTimecode('1:30'), 'ms', undefined, { ok: true, value: 90000 }],
    [amount('10 frames'), 'ms', undefined, { ok: false, reason: 'no frame rate is known yet, so frames cannot be converted' }],
    [amount('10 frames'), 'ms', 25, { ok: true, value: 400 }],
    [amount('10 frames'), 'ms', NaN, { ok: false, reason: 'no frame rate is known yet, so frames cannot be converted' }],
    [amount('10 frames'), 'ms', -25, { ok: false, reason: 'no frame rate is known yet, so frames cannot be converted' }],
    [amount('10 frames'), 'ms', '25', { ok: false, reason: 'no frame rate is known yet, so frames cannot be converted' }],
    [amount('3 db'), 'ms', 25, { ok: false, reason: '3 db is not a length of time. Say it in seconds, milliseconds or frames' }],
    [amount('3 db'), 'px', 25, { ok: false, reason: 'unknown unit px' }],
    [null, 'db', 25, { ok: false, reason: 'no amount in that sentence' }],
    [{ unit: 'db', value: NaN, raw: 'x' }, 'db', 25, { ok: false, reason: 'no amount in that sentence' }],
    [{ unit: 'db', value: '5', raw: 'x' }, 'db', 25, { ok: false, reason: 'no amount in that sentence' }],
  ];
  for (const [a, unit, fps, want] of rows) assert.deepEqual(N.convert(a, unit, fps), want, JSON.stringify([a, unit, fps]));
  const fifty = N.convert(amount('turn it up 50 percent'), 'db');
  assert.equal(N.fmtNum(fifty.value), '3.52');
  assert.ok(Math.abs(fifty.value - 20 * Math.log10(1.5)) < 1e-12);
});

test('clamps are said in words', () => {
  const rows = [
    [[20, -24, 12, ' dB'], { value: 12, clamped: true, note: 'asked for 20 dB, applied 12 dB (the range is -24 to 12 dB)' }],
    [[-30.456, -24, 12, ' dB'], { value: -24, clamped: true, note: 'asked for -30.46 dB, applied -24 dB (the range is -24 to 12 dB)' }],
    [[3.5, -24, 12, ' dB'], { value: 3.5, clamped: false, note: '' }],
    [[12, -24, 12, ' dB'], { value: 12, clamped: false, note: '' }],
    [[9000, 0, 5000, ' ms'], { value: 5000, clamped: true, note: 'asked for 9000 ms, applied 5000 ms (the range is 0 to 5000 ms)' }],
    [[Infinity, 0, 5000, ' ms'], { value: 5000, clamped: true, note: 'asked for Infinity ms, applied 5000 ms (the range is 0 to 5000 ms)' }],
    [[NaN, 0, 5000, ' ms'], { value: 0, clamped: true, note: 'asked for NaN ms, applied 0 ms (the range is 0 to 5000 ms)' }],
    [['7', 0, 5000, ' ms'], { value: 0, clamped: true, note: 'asked for 7 ms, applied 0 ms (the range is 0 to 5000 ms)' }],
  ];
  for (const [args, want] of rows) assert.deepEqual(N.clampAmount(...args), want, JSON.stringify(args));
  const fmt = [[3, '3'], [3.14159, '3.14'], [2.005, '2.01'], [-0, '0'], [0.001, '0'], [1e21, '1e+21'], ['x', 'x'], [null, ''], [NaN, 'NaN']];
  for (const [n, text] of fmt) assert.equal(N.fmtNum(n), text, String(n));
});

test('move readings', () => {
  const rows = [
    ['move this to 1:30', undefined, { kind: 'absolute', ms: 90000 }],
    ['move it 2 seconds later', undefined, { kind: 'delta', ms: 2000 }],
    ['move it back 2 seconds', undefined, { kind: 'delta', ms: -2000 }],
    ['move it 2 seconds back later', undefined, { kind: 'delta', ms: 2000 }],
    ['nudge it 10 frames left', 25, { kind: 'delta', ms: -400 }],
    ['nudge it 10 frames left', undefined, { kind: 'none', reason: 'no frame rate is known yet, so frames cannot be converted' }],
    ['nudge it -3 s forward', undefined, { kind: 'delta', ms: 3000 }],
    ['move this after the next clip', undefined, { kind: 'anchor', side: 'after', ref: 'next' }],
    ['put it in front of the one before', undefined, { kind: 'anchor', side: 'before', ref: 'previous' }],
    ['move it ahead of Intro Sting clip  ', undefined, { kind: 'anchor', side: 'before', ref: 'intro sting' }],
    ['slot it before the following', undefined, { kind: 'anchor', side: 'before', ref: 'next' }],
    ['move it to the end', undefined, { kind: 'anchor', side: 'after', ref: 'end' }],
    ['move it to the back of the timeline', undefined, { kind: 'anchor', side: 'after', ref: 'end' }],
    ['move it to the top', undefined, { kind: 'anchor', side: 'after', ref: 'start' }],
    ['1:30 please', undefined, { kind: 'absolute', ms: 90000 }],
    ['move it to 90 seconds', undefined, { kind: 'absolute', ms: 90000 }],
    ['move it to -5 seconds', undefined, { kind: 'absolute', ms: 0 }],
    ['move it 5 seconds', undefined, { kind: 'none', reason: 'say where: "to 1:30", or "2 seconds later"' }],
    ['move it 3 db later', undefined, { kind: 'none', reason: '3 db is not a length of time. Say it in seconds, milliseconds or frames' }],
    ['move it', undefined, { kind: 'none', reason: 'say where: "to 1:30", "2 seconds later", or "after the next clip"' }],
    ['', undefined, { kind: 'none', reason: 'say where: "to 1:30", "2 seconds later", or "after the next clip"' }],
    ['move this after the previous clip and to 1:30', undefined,
      { kind: 'absolute', ms: 90000, dropped: [{ kind: 'anchor', raw: 'after the p' }] }],
    ['move it to 1:30, no, 2 seconds later', undefined,
      { kind: 'absolute', ms: 90000, dropped: [{ kind: 'delta', raw: '2 seconds' }] }],
  ];
  for (const [text, fps, want] of rows) assert.deepEqual(N.parseMove(text, fps), want, text);
  assert.deepEqual(N.moveDestinations('move it'), []);
  // A name runs at most 25 characters: a longer tail is not an anchor.
  assert.equal(N.parseMove('move it after the ' + 'x'.repeat(40)).kind, 'none');
});

test('slots tell an absent key from a key set to null', () => {
  const clip = { gainDb: 3, aud: false, gone: undefined, nul: null };
  assert.deepEqual(N.readSlot(clip, 'gainDb'), { v: 3 });
  assert.deepEqual(N.readSlot(clip, 'nul'), { v: null });
  assert.equal(N.readSlot(clip, 'gone'), null);
  assert.equal(N.readSlot(clip, 'missing'), null);
  assert.equal(N.readSlot(clip, 'toString'), null, 'inherited keys are not on the clip');
  assert.equal(N.readSlot(null, 'x'), null);
  assert.deepEqual(N.slot(true, null), { v: null });
  assert.equal(N.slot(false, 5), null);
  const rows = [
    [null, null, true], [null, { v: null }, false], [{ v: null }, { v: null }, true], [{ v: 1 }, { v: 1 }, true],
    [{ v: { a: [1] } }, { v: { a: [1] } }, true], [{ v: { a: 1, b: 2 } }, { v: { b: 2, a: 1 } }, false],
    [{ v: 1 }, { v: '1' }, false], [{}, null, true], [{ v: undefined }, null, false],
  ];
  for (const [a, b, same] of rows) assert.equal(N.sameSlot(a, b), same, JSON.stringify([a, b]));
  const cyc = { a: 1 };
  cyc.self = cyc;
  assert.equal(N.sameSlot({ v: cyc }, { v: cyc }), true);
  assert.equal(N.sameSlot({ v: cyc }, { v: { ...cyc } }), false);
  const target = {};
  assert.equal(N.writeSlot(target, '__proto__', { v: { polluted: true } }), true);
  assert.equal(Object.getPrototypeOf(target), Object.prototype, 'an own key, never a new prototype');
  assert.deepEqual(N.readSlot(target, '__proto__'), { v: { polluted: true } });
  assert.equal(N.writeSlot(target, '__proto__', null), true);
  assert.equal(Object.keys(target).length, 0);
  assert.equal(N.writeSlot(target, 'x', 5), false, 'a slot of the wrong shape is not written');
  assert.equal(N.writeSlot(null, 'x', { v: 1 }), false);
});

test('inverting twice is the original, and apply then its inverse restores an absent key as absent', () => {
  const clips = new Map([['c1', { id: 'c1', t0: 1000, gainDb: 2 }], ['c2', { id: 'c2', t0: 5000 }]]);
  const resolve = (id) => clips.get(id);
  const before = JSON.stringify([...clips.values()]);
  const mute = N.fieldPatch('aud', [{ id: 'c1', from: null, to: { v: false } }, { id: 'c2', from: N.readSlot(clips.get('c2'), 'aud'), to: { v: false } }], 'mute both');
  const gain = N.fieldPatch('gainDb', [{ id: 'c1', from: { v: 2 }, to: { v: 8 } }], 'turn it up 6 db');
  const move = N.movePatch([{ id: 'c2', from: 5000, to: 90000 }], 'move this to 1:30');
  for (const p of [mute, gain, move]) {
    assert.deepEqual(N.invert(N.invert(p)), p);
    assert.deepEqual(N.apply(p, resolve), { ok: true, applied: p.targets.length, missing: [] });
  }
  assert.equal(clips.get('c1').aud, false);
  assert.equal(clips.get('c2').t0, 90000);
  for (const p of [move, gain, mute]) N.apply(N.invert(p), resolve);
  assert.equal(JSON.stringify([...clips.values()]), before);
  assert.equal('aud' in clips.get('c1'), false, 'absent again, not null');
  const inv = N.invert(gain);
  assert.deepEqual(inv, { op: 'set_field', field: 'gainDb', targets: [{ id: 'c1', from: { v: 8 }, to: { v: 2 } }], reason: 'turn it up 6 db' });
  assert.equal(N.invert(null), null);
  // Patches copy their targets: a later change to the caller's list does not reach the history.
  const list = [{ id: 'c1', from: 1, to: 2 }];
  const p = N.movePatch(list);
  list[0].to = 99;
  assert.equal(p.targets[0].to, 2);
  assert.equal(p.reason, '');
});

test('apply lists missing clips and stops on an unknown op', () => {
  const clips = { a: { t0: 0 }, b: { t0: 0 } };
  const resolve = (id) => (id === 'boom' ? (() => { throw new Error('x'); })() : clips[id]);
  const rows = [
    [N.movePatch([{ id: 'a', from: 0, to: 10 }, { id: 'zz', from: 0, to: 1 }, { id: 'b', from: 0, to: 20 }]),
      { ok: false, applied: 2, missing: ['zz'] }],
    [N.movePatch([{ id: 'boom', from: 0, to: 1 }]), { ok: false, applied: 0, missing: ['boom'] }],
    [{ op: 'delete_clip', targets: [{ id: 'a' }] }, { ok: false, applied: 0, missing: [], reason: 'unknown op delete_clip' }],
    [{ op: 'set_field', targets: [] }, { ok: false, applied: 0, missing: [], reason: 'a field patch names no field' }],
    [null, { ok: false, applied: 0, missing: [], reason: 'not a patch' }],
    [N.movePatch([{ id: 'a', from: 10, to: NaN }]),
      { ok: false, applied: 0, missing: [], refused: ['a'], reason: 'a target carries a value that cannot be written' }],
    [{ op: 'set_field', field: 'x', targets: [{ id: 'a', from: null, to: 7 }, 5, null] },
      { ok: false, applied: 0, missing: [], refused: ['a'], reason: 'a target carries a value that cannot be written' }],
  ];
  for (const [patch, want] of rows) assert.deepEqual(N.apply(patch, resolve), want, JSON.stringify(patch));
  assert.deepEqual(clips, { a: { t0: 10 }, b: { t0: 20 } });
  assert.equal(N.apply(N.movePatch([]), null).reason, 'no clip resolver');
});

test('a no-op patch costs no undo', () => {
  const rows = [
    [N.movePatch([{ id: 'a', from: 5, to: 5 }]), true],
    [N.movePatch([{ id: 'a', from: 5, to: 6 }]), false],
    [N.fieldPatch('aud', [{ id: 'a', from: null, to: null }]), true],
    [N.fieldPatch('aud', [{ id: 'a', from: null, to: { v: null } }]), false],
    [N.fieldPatch('fx', [{ id: 'a', from: { v: [1, { q: 2 }] }, to: { v: [1, { q: 2 }] } }]), true],
    [N.fieldPatch('fx', [{ id: 'a', from: { v: 1 }, to: { v: 1 } }, { id: 'b', from: { v: 1 }, to: { v: 2 } }]), false],
    [N.movePatch([]), true],
  ];
  for (const [p, noop] of rows) assert.equal(N.isNoop(p), noop, JSON.stringify(p));
});

test('rows a person reads keep one width and carry a timecode', () => {
  const tcRows = [[3000, '0:03.00'], [2587250, '43:07.25'], [-5, '0:00.00'], [NaN, '0:00.00'], ['x', '0:00.00'], [9.994, '0:00.01'], [9.4, '0:00.00'],
    [59999, '0:59.99'], [60000, '1:00.00'], [6000000, '100:00.00'], [999.5, '0:01.00'], [{}, '0:00.00'], [Infinity, '0:00.00']];
  for (const [ms, text] of tcRows) assert.equal(N.tc(ms), text, String(ms));
  const p = N.fieldPatch('gainDb', [{ id: 'a', from: { v: 0 }, to: { v: 6 } }], 'turn it up 6 db');
  const r = N.diffRow(p, 2587250.4, 'gain 0 to 6 dB');
  assert.deepEqual(r, { op: 'set_field', at_ms: 2587250, tc: '43:07.25', reason: 'turn it up 6 db', detail: 'gain 0 to 6 dB', invertible: true, targets: 1 });
  assert.equal(N.rowIsComplete(r), true);
  const note = N.noteRow('protect', -40, 'kept by the guard', '<b>"don\'t cut"</b>\n');
  assert.deepEqual(note, { op: 'protect', at_ms: 0, tc: '0:00.00', reason: 'kept by the guard', detail: '<b>"don\'t cut"</b>\n', invertible: false, targets: 0 });
  const incomplete = [
    { ...r, op: '' }, { ...r, reason: '   ' }, { ...r, tc: '43:7.25' }, { ...r, tc: '0:03.0' }, { ...r, at_ms: NaN }, { ...r, at_ms: -1 },
    { ...r, at_ms: '5' }, null, [], N.diffRow(N.movePatch([]), 0, ''),
  ];
  for (const row of incomplete) assert.equal(N.rowIsComplete(row), false, JSON.stringify(row));
});

test('hostile text: very long, control and right-to-left characters, and no runaway pattern', () => {
  const MB = 1024 * 1024;
  const rows = [
    'keep '.repeat(MB / 5),
    'leave the '.repeat(MB / 10) + 'out',
    "don'".repeat(MB / 4),
    '1'.repeat(MB) + ' db',
    '9 '.repeat(MB / 2),
    'after the '.repeat(MB / 10),
    ' '.repeat(MB) + 'move it',
    '1:3'.repeat(MB / 3),
    '\u0000\u202e don\u2019t cut this \u{1F600}',
  ];
  for (const text of rows) {
    const v = N.detectNegation(text);
    assert.equal(typeof v.negated, 'boolean');
    const a = N.parseAmount(text);
    assert.ok(a === null || Number.isFinite(a.value));
    const m = N.parseMove(text, 25);
    assert.equal(typeof m.kind, 'string');
    N.parseTimecode(text);
  }
  assert.equal(N.detectNegation('\u0000\u202e don\u2019t cut this').cue, "don't");
});

test('a page that loads the file gets the one global', () => {
  const window = {};
  const ctx = vm.createContext({ window });
  vm.runInContext('(function(){ var module, exports, require;\n' + readFileSync(new URL('checks.js', SHARED), 'utf8') + '\n})();', ctx);
  vm.runInContext('(function(){ var module, exports, require;\n' + readFileSync(new URL('note-patch.js', SHARED), 'utf8') + '\n})();', ctx);
  assert.deepEqual(Object.keys(window), ['MarlowChecks', 'MarlowNote']);
  assert.equal(window.MarlowNote.detectNegation("don't cut this").negated, true);
});
