// The input checks every shared module reads with: what counts as a record, a number and a typed
// sentence, on hostile values, and every module that reads with them refusing to load without them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const require = createRequire(import.meta.url);
const K = require('../../shared/checks.js');
const Patch = require('../../shared/note-patch.js');
const Compound = require('../../shared/note-compound.js');
const SHARED = new URL('../../shared/', import.meta.url);

// The shared modules that read with the checks, as a page loads them: no module system in sight.
const USERS = ['brief-select.js', 'clean.js', 'grid-calibration.js', 'note-compound.js', 'note-patch.js', 'paper-edit.js',
  'program-edl.js', 'program-ops.js', 'render-numbers.js', 'sound-pass.js', 'split-edits.js'];
const pageLoad = (ctx, name) =>
  vm.runInContext('(function(){ var module, exports, require;\n' + readFileSync(new URL(name, SHARED), 'utf8') + '\n})();', ctx);

test('records and numbers: hostile values are told apart without throwing', () => {
  const protoKey = JSON.parse('{"__proto__": {"polluted": true}, "a": 1}');
  const bare = Object.create(null);
  const hostile = new Proxy({}, { get() { throw new Error('read'); }, getPrototypeOf() { throw new Error('proto'); } });
  // value, isObj, isRecord
  const shapes = [
    [null, false, false], [undefined, false, false], [0, false, false], ['{}', false, false], [Symbol('s'), false, false],
    [() => 1, false, false], [[], true, false], [[1, 2], true, false], [{}, true, true], [protoKey, true, true],
    [bare, true, true], [new Date(0), true, true], [hostile, true, true], [new Number(3), true, true],
  ];
  for (const [v, obj, rec] of shapes) {
    assert.equal(K.isObj(v), obj, String(typeof v));
    assert.equal(K.isRecord(v), rec, String(typeof v));
  }
  assert.equal({}.polluted, undefined, 'a "__proto__" key read as data never reaches Object.prototype');
  // value, finite
  const numbers = [
    [0, true], [-0, true], [1.5, true], [-1e308, true], [Number.MAX_VALUE, true], [Number.MIN_VALUE, true],
    [NaN, false], [Infinity, false], [-Infinity, false], ['1', false], ['', false], [new Number(1), false], [1n, false],
    [null, false], [undefined, false], [true, false], [[1], false], [{ valueOf: () => 1 }, false],
  ];
  for (const [v, want] of numbers) assert.equal(K.finite(v), want, `finite(${typeof v === 'bigint' ? '1n' : String(v)})`);
});

test('a typed sentence reads the same in every Unicode form, case and spacing, and hostile values read as text', () => {
  const throwing = { toString() { throw new Error('no'); } };
  const rows = [
    // text, the reading, the reading with the spacing kept
    ['  Don\u2019T   Cut  ', "don't cut", "don't   cut"],
    ['DON\u2018T\tcut\nthis', "don't cut this", "don't\tcut\nthis"],
    ['don\u02bct', "don't", "don't"],
    ['\u00a0\u2028keep\u3000this\ufeff', 'keep this', 'keep\u3000this'],
    // A combining accent and the precomposed letter are one word.
    ['the Cafe\u0301 bit', 'the caf\u00e9 bit', 'the caf\u00e9 bit'],
    ['the caf\u00e9 bit', 'the caf\u00e9 bit', 'the caf\u00e9 bit'],
    ['A\u030a', '\u00e5', '\u00e5'],
    // A compatibility form is a different character and stays one.
    ['\ufb01ller', '\ufb01ller', '\ufb01ller'],
    ['', '', ''], ['   ', '', ''],
    [null, '', ''], [undefined, '', ''], [Symbol('s'), '', ''], [throwing, '', ''],
    [12, '12', '12'], [NaN, 'nan', 'nan'], [-0, '0', '0'], [['Do', 'Not'], 'do,not', 'do,not'],
    [{}, '[object object]', '[object object]'],
    // A lone surrogate is carried through, not a reason to throw.
    ['x\ud800Y', 'x\ud800y', 'x\ud800y'],
  ];
  for (const [text, read, spaced] of rows) {
    const label = JSON.stringify(typeof text === 'string' ? text : String(typeof text));
    assert.equal(K.normaliseText(text), read, label);
    assert.equal(K.normaliseText(text, true), spaced, label);
  }
  // A huge sentence is read whole, in one pass.
  const huge = 'A\u0301'.repeat(1 << 20) + ' \t\n '.repeat(1 << 18) + 'END';
  const got = K.normaliseText(huge);
  assert.equal(got.length, (1 << 20) + 4);
  assert.equal(got.slice(0, 2), '\u00e1\u00e1');
  assert.equal(got.slice(-4), ' end');
});

test('the two note readers agree on a sentence, and only the negation guard keeps its spacing', () => {
  const nfd = 'Keep the bit about the Cafe\u0301   Au Lait';
  const nfc = nfd.normalize('NFC');
  assert.equal(Compound.normalise(nfd), Compound.normalise(nfc));
  assert.equal(Patch.normalise(nfd), Patch.normalise(nfc));
  assert.equal(Compound.normalise(nfd), 'keep the bit about the caf\u00e9 au lait');
  assert.equal(Patch.normalise(nfd), 'keep the bit about the caf\u00e9   au lait');
  // The guard's cue position points into the sentence as typed.
  assert.equal(Patch.detectNegation('please   do not cut this').index, 9);
  assert.equal(Patch.detectNegation('the cafe\u0301 do not cut').index, 9);
});

test('every module that reads with the checks stops a page that did not load them first, naming the file', () => {
  for (const name of USERS) {
    const window = {};
    const ctx = vm.createContext({ window });
    assert.throws(() => pageLoad(ctx, name), { message: new RegExp(`^${name.replace('.', '\\.')} needs checks\\.js loaded first$`) }, name);
    assert.deepEqual(Object.keys(window), [], name);
  }
  // A stand-in that is not the checks module is no better than none.
  const window = { MarlowChecks: { isObj: () => true } };
  assert.throws(() => pageLoad(vm.createContext({ window }), 'split-edits.js'), /split-edits\.js needs checks\.js loaded first/);
});

test('a page that loads checks.js gets one frozen global that hostile pages cannot rewrite', () => {
  const window = {};
  const ctx = vm.createContext({ window });
  pageLoad(ctx, 'checks.js');
  assert.deepEqual(Object.keys(window), ['MarlowChecks']);
  assert.equal(Object.isFrozen(window.MarlowChecks), true);
  assert.throws(() => vm.runInContext("'use strict'; window.MarlowChecks.finite = function () { return true; };", ctx), { name: 'TypeError' });
  assert.equal(window.MarlowChecks.finite(NaN), false);
});
