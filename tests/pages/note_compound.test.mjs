// Compound notes under node and in a page: fragments and clauses, exceptions glued only where they
// belong, regions and the clause rewritten around them, numbers said in words, the op check, and
// leading corrections.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const require = createRequire(import.meta.url);
const C = require('../../shared/note-compound.js');
const SHARED = new URL('../../shared/', import.meta.url);

// The page's answer to "does this fragment name a verb": a small verb table read by first word.
const VERBS = ['tighten', 'drop', 'keep', 'cut', 'remove', 'turn', 'trim', 'hold', 'mute'];
const asks = (text) => VERBS.includes(text.split(' ')[0]);
const texts = (clauses) => clauses.map((c) => c.text);

test('fragments: separators tried in order, the typed separator kept', () => {
  const rows = [
    ['tighten the intro and drop the tangent about the dog, keep the laugh',
      [['tighten the intro', ''], ['drop the tangent about the dog', ' and '], ['keep the laugh', ', ']]],
    ['Cut this,   and then   mute that', [['cut this', ''], ['mute that', ', and then ']]],
    ['a; b,c then d but e also f plus g', [['a', ''], ['b', '; '], ['c', ','], ['d', ' then '], ['e', ' but '], ['f', ' also '], ['g', ' plus ']]],
    ['a , , b', [['a', ''], ['b', ', ']]],
    [', cut this', [['', ''], ['cut this', ', ']]],
    ['brandon thence', [['brandon thence', '']]],
    ['', [['', '']]],
  ];
  for (const [note, want] of rows) {
    assert.deepEqual(C.splitFragments(note).map((f) => [f.text, f.sep]), want, note);
  }
  assert.deepEqual(C.splitFragments(null), [{ text: '', sep: '' }]);
});

test('clauses: a fragment that names no verb goes back onto the clause before it', () => {
  const rows = [
    ['tighten the intro and drop the tangent about the dog, keep the laugh',
      ['tighten the intro', 'drop the tangent about the dog', 'keep the laugh']],
    ['drop the tangent about the dog and the cat', ['drop the tangent about the dog and the cat']],
    ['cut everything but the intro', ['cut everything but the intro']],
    ['cut everything except this', ['cut everything except this']],
    ['cut everything but this', ['cut everything but this']],
    ['cut it all, except for that', ['cut it all, except for that']],
    ['remove all the ums but keep the laugh', ['remove all the ums', 'keep the laugh']],
    ['cut everything but keep the laugh', ['cut everything', 'keep the laugh']],
    ['cut all of this but the first bit', ['cut all of this but the first bit']],
    ['ok, cut this', ['ok', 'cut this']],
    ['ok', ['ok']],
  ];
  for (const [note, want] of rows) assert.deepEqual(texts(C.clausesOf(note, asks)), want, note);
  // Without the page's answer, or when it throws, nothing is split off.
  assert.deepEqual(texts(C.clausesOf('cut this and mute that', null)), ['cut this and mute that']);
  assert.deepEqual(texts(C.clausesOf('cut this and mute that', () => { throw new Error('x'); })), ['cut this and mute that']);
  assert.deepEqual(texts(C.clausesOf('cut this and mute that', () => 'yes')), ['cut this and mute that'], 'only a true answer counts');
});

test('exceptions glue only after a sweeping scope word and before a bare place', () => {
  const frag = (text, sep) => ({ text, sep });
  const rows = [
    [[frag('cut everything', ''), frag('this', ' but ')], ['cut everything but this']],
    [[frag('cut the rest', ''), frag('except for them', ', ')], ['cut the rest, except for them']],
    [[frag('cut the whole thing', ''), frag('apart from the intro', '; ')], ['cut the whole thing; apart from the intro']],
    [[frag('cut everything', ''), frag('the tangent about taxes', ' but ')], ['cut everything but the tangent about taxes']],
    [[frag('cut everything', ''), frag('keep the laugh', ' but ')], ['cut everything', 'keep the laugh']],
    [[frag('remove all the ums', ''), frag('this', ' but ')], ['remove all the ums', 'this']],
    [[frag('cut everything', ''), frag('this', ' and ')], ['cut everything', 'this']],
    [[frag('cut everything', ''), frag('the dog', ' but ')], ['cut everything', 'the dog']],
  ];
  for (const [fragments, want] of rows) assert.deepEqual(texts(C.glueExceptions(fragments)), want, JSON.stringify(fragments));
  assert.deepEqual(C.glueExceptions([null, 5, frag('a', '')]), [{ text: 'a', sep: '' }]);
  assert.deepEqual(C.glueExceptions('x'), []);
});

test('regions: topics with their subject, the fixed words, and the clause rewritten around them', () => {
  const rows = [
    ['drop the tangent about the dog', { kind: 'topic', key: 'tangent', topic: 'dog', phrase: 'the tangent about the dog' }, 'drop this'],
    ['drop the tangent about the dog and the cat', { kind: 'topic', key: 'tangent', topic: 'dog and cat', phrase: 'the tangent about the dog and the cat' }, 'drop this'],
    ['cut that rant on my ex\u2019s car', { kind: 'topic', key: 'rant', topic: "ex's car", phrase: "that rant on my ex's car" }, 'cut this'],
    ['tighten the intro', { kind: 'fixed', key: 'intro', topic: '', phrase: 'the intro' }, 'tighten this'],
    ['tighten the cold open now', { kind: 'fixed', key: 'intro', topic: '', phrase: 'the cold open' }, 'tighten this now'],
    ['keep the laugh', { kind: 'fixed', key: 'laugh', topic: '', phrase: 'the laugh' }, 'keep this'],
    ['hold the applause', { kind: 'fixed', key: 'applause', topic: '', phrase: 'the applause' }, 'hold this'],
    ['trim THAT sign off', { kind: 'fixed', key: 'outro', topic: '', phrase: 'that sign off' }, 'trim this'],
    ['mute the gasps', { kind: 'fixed', key: 'gasp', topic: '', phrase: 'the gasps' }, 'mute this'],
    ['drop the tangent about', null, 'drop the tangent about'],
    ['drop the tangent about the', null, 'drop the tangent about the'],
    ['drop the tangent about my', null, 'drop the tangent about my'],
    ['drop the endless bit', null, 'drop the endless bit'],
    ['drop the story about ' + 'x'.repeat(60), null, null],
    ['drop the bit', null, 'drop the bit'],
    // Time at an end of the program and clips by their place.
    ['cut the first ten seconds', { kind: 'span', key: 'first', topic: '', phrase: 'the first ten seconds', ms: 10000 }, 'cut this'],
    ['tighten the last 2 minutes please', { kind: 'span', key: 'last', topic: '', phrase: 'the last 2 minutes', ms: 120000 }, 'tighten this please'],
    ['cut the first minute', { kind: 'span', key: 'first', topic: '', phrase: 'the first minute', ms: 60000 }, 'cut this'],
    ['cut the first 1e3 seconds', { kind: 'span', key: 'first', topic: '', phrase: 'the first 1e3 seconds', ms: null,
      refused: 'I could not read "1e3" as a number' }, 'cut this'],
    ['mute the second clip', { kind: 'clip', key: 'number', n: 2, topic: '', phrase: 'the second clip' }, 'mute this'],
    ['cut clip 3', { kind: 'clip', key: 'number', n: 3, topic: '', phrase: 'clip 3' }, 'cut this'],
    ['louder on the next clip', { kind: 'clip', key: 'next', n: 0, topic: '', phrase: 'the next clip' }, 'louder on this'],
    ['cut the 0th clip', null, 'cut the 0th clip'],
    ['cut clip 9999999', null, 'cut clip 9999999'],
  ];
  for (const [clause, region, rewritten] of rows) {
    const r = C.parseRegion(clause);
    assert.deepEqual(r, region, clause);
    if (rewritten !== null) assert.equal(C.rewriteClause(clause, r), rewritten, clause);
  }
  assert.equal(C.rewriteClause('  Drop   THE intro ', { phrase: 'the outro' }), 'drop the intro');
  assert.equal(C.rewriteClause('drop the intro', { phrase: 5 }), 'drop the intro');
  assert.equal(C.rewriteClause('drop the intro', '__proto__'), 'drop the intro');
});

test('tokens and units', () => {
  assert.deepEqual(C.tokens('Turn it UP 50%, six-db; +3.5 "loud"'), ['turn', 'it', 'up', '50', '%', ',', 'six', 'db', '+3.5', 'loud']);
  assert.deepEqual(C.tokens('<b>\n'), ['b']);
  const rows = [['db', 'db', 1], ['dbs', 'db', 1], ['%', 'percent', 1], ['pct', 'percent', 1], ['fps', 'frames', 1], ['msecs', 'ms', 1],
    ['mins', 'ms', 60000], ['sec', 'ms', 1000]];
  for (const [t, unit, factor] of rows) assert.deepEqual(C.unitOf(t), { unit, factor }, t);
  for (const t of ['s', 'm', 'f', 'hours', '__proto__', 'constructor', '', null]) assert.equal(C.unitOf(t), null, String(t));
});

test('numbers in words, and tokens that only look like numbers', () => {
  const rows = [
    ['six', 6, 1], ['twenty five', 25, 2], ['one hundred twenty', 120, 3], ['a hundred and five', 105, 4],
    ['two thousand three hundred', 2300, 4], ['minus three', -3, 2], ['negative point five', -0.5, 3], ['point five', 0.5, 2],
    ['three point two', 3.2, 3], ['a couple of', 2, 3], ['couple', 2, 1], ['a few', 3, 2], ['a handful of', 5, 3],
    ['half a second', 0.5, 2], ['half a a', 0.5, 3], ['six and', 6, 1], ['point twelve', null, 0], ['minus', null, 0],
    ['a', null, 0], ['thousand', null, 0], ['', null, 0],
  ];
  for (const [text, value, used] of rows) {
    const r = C.readNumberWords(C.tokens(text), 0);
    if (value === null) assert.equal(r, null, text);
    else assert.deepEqual(r, { value, used }, text);
  }
  assert.deepEqual(C.readNumberWords(['up', 'by', 'six'], 2), { value: 6, used: 1 });
  assert.equal(C.readNumberWords('six', 0), null);
  assert.deepEqual(C.readNumberWords(['six'], NaN), { value: 6, used: 1 });
  const looks = [['1e3', true], ['3.4.5', true], ['0x10', true], ['1,5', true], ['twelvety', true], ['-4x', true],
    ['12', false], ['-3.5', false], ['+2', false], ['twenty', false], ['fifteen', false], ['pretty', true],
    ['nineteen', false], ['abc', false], ['', false], [null, false]];
  for (const [t, want] of looks) assert.equal(C.looksNumericButIsnt(t), want, String(t));
});

test('amounts are read exactly, or refused by name', () => {
  const rows = [
    ['turn it up by six db', { kind: 'exact', unit: 'db', value: 6, raw: 'six db', spelled: true }],
    ['six dbs', { kind: 'exact', unit: 'db', value: 6, raw: 'six dbs', spelled: true }],
    ['turn it up 1e3 db', { kind: 'refuse', token: '1e3', unit: 'db', reason: 'I could not read "1e3" as a number' }],
    ['a couple of seconds', { kind: 'exact', unit: 'ms', value: 2000, raw: 'a couple of seconds', spelled: true }],
    ['half a second', { kind: 'exact', unit: 'ms', value: 500, raw: 'half a second', spelled: true }],
    ['in a second', { kind: 'exact', unit: 'ms', value: 1000, raw: 'a second', spelled: true }],
    ['point five seconds', { kind: 'exact', unit: 'ms', value: 500, raw: 'point five seconds', spelled: true }],
    ['one hundred twenty percent', { kind: 'exact', unit: 'percent', value: 120, raw: 'one hundred twenty percent', spelled: true }],
    ['ten decibels', { kind: 'exact', unit: 'db', value: 10, raw: 'ten decibels', spelled: true }],
    ['turn it up 10 db', { kind: 'exact', unit: 'db', value: 10, raw: '10 db', spelled: false }],
    ['fade it over 1.5 secs', { kind: 'exact', unit: 'ms', value: 1500, raw: '1.5 secs', spelled: false }],
    ['twelvety db', { kind: 'refuse', token: 'twelvety', unit: 'db', reason: 'I could not read "twelvety" as a number' }],
    ['1' + '0'.repeat(400) + ' db', { kind: 'refuse', token: '1' + '0'.repeat(400), unit: 'db', reason: 'I could not read "1' + '0'.repeat(400) + '" as a number' }],
    ['db up', { kind: 'none' }],
    ['louder by a bit db', { kind: 'none' }],
    ['turn it up', { kind: 'none' }],
    ['the third db then 4 db', { kind: 'exact', unit: 'db', value: 4, raw: '4 db', spelled: false }],
  ];
  for (const [text, want] of rows) assert.deepEqual(C.readAmount(text), want, text.slice(0, 40));
});

test('bare numbers stop a fixed step from being applied', () => {
  const rows = [
    ['turn it up by six', 'six'], ['turn it up 6', '6'], ['turn it up 1e3', '1e3'], ['turn it up twenty five', 'twenty five'],
    ['move it to 1:30', null], ['move it to 1 : 30', null], ['turn it up 3 db', null], ['turn it up a bit', null], ['turn it up', null],
    ['turn it up a couple', 'couple'], ['', null],
  ];
  for (const [text, want] of rows) assert.equal(C.bareNumber(text), want, text);
});

test('every proposed op is checked before anything is applied', () => {
  const allowed = ['cut', 'gain', 'protect'];
  const good = { verb: 'cut', reason: 'drop this', at_ms: 1000, region: { a: 1000, b: 2000 } };
  const named = { a: 1000, b: 2000 };
  const rows = [
    [5, 'not an op'], [null, 'not an op'], [[good], 'not an op'],
    [{ ...good, verb: '' }, 'no verb named'], [{ ...good, verb: 7 }, 'no verb named'],
    [{ ...good, verb: 'delete_all' }, 'the verb "delete_all" is not in this app'],
    [{ ...good, verb: '__proto__' }, 'the verb "__proto__" is not in this app'],
    [{ ...good, verb: 'toString' }, 'the verb "toString" is not in this app'],
    [{ ...good, reason: '  ' }, 'the op "cut" carries no reason'],
    [{ ...good, reason: undefined }, 'the op "cut" carries no reason'],
    [{ ...good, at_ms: -1 }, 'the op "cut" carries no timecode'],
    [{ ...good, at_ms: NaN }, 'the op "cut" carries no timecode'],
    [{ ...good, at_ms: '5' }, 'the op "cut" carries no timecode'],
    [{ ...good, region: { a: 2000, b: 1000 } }, 'the op "cut" carries a region that is not a range'],
    [{ ...good, region: { a: 1000, b: Infinity } }, 'the op "cut" carries a region that is not a range'],
    [{ ...good, region: 'intro' }, 'the op "cut" carries a region that is not a range'],
    [{ ...good, region: { a: 999, b: 2000 } }, 'the op "cut" reaches outside the part of the program the note named'],
    [{ ...good, region: { a: 1000, b: 2001 } }, 'the op "cut" reaches outside the part of the program the note named'],
  ];
  for (const [op, why] of rows) {
    const r = C.verifyOps([good, op], { allowed, region: named });
    assert.equal(r.ok, false, why);
    assert.deepEqual(r.ops, [good]);
    assert.deepEqual(r.rejected, [{ op, why }], why);
  }
  // One millisecond outside: refused at tolerance 0, accepted at tolerance 1.
  const edge = [{ ...good, region: { a: 999, b: 2001 } }];
  assert.equal(C.verifyOps(edge, { allowed, region: named, tolMs: 0 }).ok, false);
  assert.equal(C.verifyOps(edge, { allowed, region: named }).ok, false, 'the tolerance is 0 unless given');
  assert.equal(C.verifyOps(edge, { allowed, region: named, tolMs: 1 }).ok, true);
  assert.equal(C.verifyOps(edge, { allowed, region: named, tolMs: NaN }).ok, false);
  // Without a named region an op's own region is not bounded; a named region without ends bounds nothing.
  assert.equal(C.verifyOps(edge, { allowed, region: null }).ok, true);
  assert.equal(C.verifyOps(edge, { allowed, region: { a: NaN, b: 5 } }).ok, false);
  assert.equal(C.verifyOps([{ verb: 'cut', reason: 'x', at_ms: 0 }], { allowed, region: named }).ok, true, 'an op without a region passes');
  assert.deepEqual(C.verifyOps([], { allowed }), { ok: true, ops: [], rejected: [] });
  assert.equal(C.verifyOps([good], null).rejected[0].why, 'the verb "cut" is not in this app');
  assert.equal(C.verifyOps(good, { allowed }).ok, true, 'a single op is read as a list of one');
  const proto = JSON.parse('{"__proto__": {"verb": "cut"}, "reason": "x", "at_ms": 0}');
  assert.equal(C.verifyOps([proto], { allowed }).rejected[0].why, 'no verb named');
});

test('exceptions need a deictic, or a region for the page to ask about', () => {
  const rows = [
    ['cut everything but this', { except: true, keep: 'selection', region: null, phrase: 'everything but this' }],
    ['cut everything except this', { except: true, keep: 'selection', region: null, phrase: 'everything except this' }],
    ['remove the rest apart from for those', { except: true, keep: 'selection', region: null, phrase: 'the rest apart from for those' }],
    ['cut it all besides here', { except: true, keep: 'selection', region: null, phrase: 'it all besides here' }],
    ['except for this, cut everything', { except: true, keep: 'selection', region: null, phrase: 'except for this' }],
    ['cut everything but the intro', { except: true, keep: 'region', region: { kind: 'fixed', key: 'intro', topic: '', phrase: 'the intro' },
      phrase: 'everything but the intro' }],
    ['cut all of this but the first bit', null],
    ['cut all. but this', { except: true, keep: 'selection', region: null, phrase: 'but this' }],
    ['cut most. but this', null],
    ['cut this but that', null],
    ['but this', null],
    ['', null],
  ];
  for (const [clause, want] of rows) assert.deepEqual(C.parseExcept(clause), want, clause);
});

test('corrections: the ambiguous cues need punctuation', () => {
  const rows = [
    ['nope, cut this', { cue: 'nope', rest: 'cut this' }],
    ['no, cut this', { cue: 'no', rest: 'cut this' }],
    ['Nah -- trim it', { cue: 'nah', rest: 'trim it' }],
    ['wrong cut the intro', { cue: 'wrong', rest: 'cut the intro' }],
    ['scratch that. mute it', { cue: 'scratch that', rest: 'mute it' }],
    ['never mind, tighten this', { cue: 'never mind', rest: 'tighten this' }],
    ['actually . . cut it', { cue: 'actually', rest: '. cut it' }],
    ['hold on,, keep it', { cue: 'hold on', rest: 'keep it' }],
    ['no ums', null],
    ['no gaps', null],
    ['never mind the intro', null],
    ['actually cut it', null],
    ['nope', null],
    ['no,', null],
    ['nopes, cut', null],
    ['wait', null],
  ];
  for (const [text, want] of rows) assert.deepEqual(C.parseCorrection(text), want, text);
});

test('hostile notes: very long, control and right-to-left characters, no runaway pattern', () => {
  const MB = 1024 * 1024;
  const rows = [
    'all '.repeat(MB / 4),
    'everything but '.repeat(MB / 15),
    'cut this and '.repeat(MB / 13),
    'the tangent about '.repeat(MB / 18),
    'one '.repeat(MB / 4) + 'db',
    '1'.repeat(MB) + ' db',
    'nope, '.repeat(MB / 6),
    ', '.repeat(MB / 2),
    '\u0000\u202e cut \u{1F600} the intro\n and keep <b>the laugh</b>',
  ];
  for (const text of rows) {
    const clauses = C.clausesOf(text, asks);
    assert.ok(Array.isArray(clauses) && clauses.length >= 1);
    C.parseRegion(text);
    C.parseExcept(text);
    C.parseCorrection(text);
    const a = C.readAmount(text);
    assert.ok(['exact', 'refuse', 'none'].includes(a.kind));
    if (a.kind === 'exact') assert.ok(Number.isFinite(a.value));
    C.bareNumber(text);
  }
  assert.deepEqual(texts(C.clausesOf('\u0000\u202e cut \u{1F600} the intro\n and keep <b>the laugh</b>', asks)),
    ['\u0000\u202e cut \u{1F600} the intro', 'keep <b>the laugh</b>']);
});

test('a page that loads the file gets the one global', () => {
  const window = {};
  const ctx = vm.createContext({ window });
  vm.runInContext('(function(){ var module, exports, require;\n' + readFileSync(new URL('checks.js', SHARED), 'utf8') + '\n})();', ctx);
  vm.runInContext('(function(){ var module, exports, require;\n' + readFileSync(new URL('note-compound.js', SHARED), 'utf8') + '\n})();', ctx);
  assert.deepEqual(Object.keys(window), ['MarlowChecks', 'MarlowNoteCompound']);
  assert.equal(JSON.stringify(window.MarlowNoteCompound.parseCorrection('nope, cut this')), '{"cue":"nope","rest":"cut this"}');
});
