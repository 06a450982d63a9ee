// Word ids under node, as the transcriber runs them, and as a page loads the file with a script element.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const require = createRequire(import.meta.url);
const W = require('../../shared/word-ids.js');
const SHARED = new URL('../../shared/', import.meta.url);

// The digest written the slow, obvious way: BigInt arithmetic over node's own UTF-8 bytes.
function referenceFnv(bytes) {
  let h = 0xcbf29ce484222325n;
  for (const b of bytes) h = ((h ^ BigInt(b)) * 0x100000001b3n) & 0xffffffffffffffffn;
  return h.toString(16).padStart(16, '0');
}

test('the examples every place that makes ids must agree on', () => {
  assert.equal(W.wordId(0, { text: 'Hello', start_ms: 0, end_ms: 480 }), 'w0-fbc238c51b3c');
  assert.equal(W.wordId(1, { text: 'world.', start_ms: 520, end_ms: 900 }), 'w1-b77cb04d4fd6');
  assert.equal(W.WID_VERSION, 1);
});

test('the digest matches FNV-1a 64 over UTF-8 wherever node encodes the same bytes', () => {
  const texts = ['', 'a', 'wid1|0|0|480|Hello', 'héllo wörld', '日本語', '\u{1F600} astral \u{10FFFF}', 'x'.repeat(5000),
    '\u0000nul', 'line\nfeed'];
  for (const t of texts) assert.equal(W.fnv1a64(t), referenceFnv(Buffer.from(t, 'utf8')), JSON.stringify(t));
  // A lone surrogate is hashed as its own three bytes, where node would write U+FFFD instead.
  for (const [t, bytes] of [['\uD800', [0xed, 0xa0, 0x80]], ['a\uDC00b', [0x61, 0xed, 0xb0, 0x80, 0x62]],
    ['\uDBFF', [0xed, 0xaf, 0xbf]]]) {
    assert.equal(W.fnv1a64(t), referenceFnv(bytes), JSON.stringify(t));
    assert.notEqual(W.fnv1a64(t), referenceFnv(Buffer.from(t, 'utf8')));
  }
  // Its argument is converted to a string first.
  assert.equal(W.fnv1a64(12), W.fnv1a64('12'));
  assert.equal(W.fnv1a64(null), W.fnv1a64('null'));
});

test('times are read as rounded whole numbers, and anything that is not one reads as 0', () => {
  const id = (start, end, text = 'a') => W.wordId(3, { text, start_ms: start, end_ms: end });
  const cases = [
    [[0.5, 1.49], [1, 1]],
    [[-0.5, -1.5], [0, -1]],
    [['12', ' 7 '], [12, 7]],
    [[NaN, Infinity], [0, 0]],
    [[-Infinity, 'abc'], [0, 0]],
    [[null, undefined], [0, 0]],
    [[{}, []], [0, 0]],
    [[1e21, -1e22], [1e21, -1e22]],
  ];
  for (const [given, read] of cases) {
    assert.equal(id(...given), id(...read), JSON.stringify(given));
  }
  // Past 1e21 the number is still written in plain decimal.
  assert.equal(
    W.wordId(0, { text: '', start_ms: 1e21, end_ms: 0 }),
    'w0-' + W.fnv1a64('wid1|0|1000000000000000000000|0|').slice(0, 12),
  );
  // A missing or null text is the empty text; markup and newlines are carried as data.
  assert.equal(W.wordId(0, { start_ms: 1, end_ms: 2 }), W.wordId(0, { text: null, start_ms: 1, end_ms: 2 }));
  assert.equal(W.wordId(0, { text: '', start_ms: 1, end_ms: 2 }), W.wordId(0, { text: null, start_ms: 1, end_ms: 2 }));
  assert.notEqual(W.wordId(0, { text: '<b>\n', start_ms: 1, end_ms: 2 }), W.wordId(0, { text: '<b>', start_ms: 1, end_ms: 2 }));
});

function transcript(n) {
  return Array.from({ length: n }, (_, i) => ({ text: 'w' + (i % 7), start_ms: i * 400, end_ms: i * 400 + 300, speaker: 'A' }));
}

test('assigning ids copies the words, is idempotent, and one edit renames exactly one word', () => {
  const words = transcript(12);
  words.push(null);
  const frozen = JSON.stringify(words);
  const once = W.assignWordIds(words);
  assert.equal(JSON.stringify(words), frozen, 'the input is never modified');
  assert.equal(once[12].id, W.wordId(12, null));
  assert.deepEqual(Object.keys(once[12]), ['id']);
  assert.equal(once[0].speaker, 'A');
  assert.deepEqual(W.assignWordIds(once).map((w) => w.id), once.map((w) => w.id));
  assert.equal(W.hasWordIds(once), true);
  assert.equal(W.hasWordIds([]), false);
  assert.equal(W.hasWordIds(words), false);
  assert.equal(W.hasWordIds('not a list'), false);
  // Words carrying stale ids get fresh ones.
  const stale = once.map((w) => ({ ...w, id: 'w0-000000000000' }));
  assert.deepEqual(W.assignWordIds(stale).map((w) => w.id), once.map((w) => w.id));

  const edited = once.map((w) => ({ ...w }));
  edited[5].text = 'changed';
  const again = W.assignWordIds(edited);
  const changed = again.map((w, i) => w.id !== once[i].id);
  assert.deepEqual(changed.map((c, i) => (c ? i : -1)).filter((i) => i >= 0), [5]);
  assert.equal(W.hasWordIds(edited), false);

  // The same text and times at two places are two words.
  const twin = { text: 'same', start_ms: 10, end_ms: 20 };
  assert.notEqual(W.wordId(3, twin), W.wordId(9, twin));
});

test('resolving spans: success, every refusal, and stale claims after an edit', () => {
  const words = W.assignWordIds([
    { text: 'Hello', start_ms: 0.5, end_ms: 480 },
    { text: 'there', start_ms: 500, end_ms: 800 },
    null,
    { start_ms: 900, end_ms: 1000 },
    { text: 'friend.', start_ms: 1100, end_ms: 1700.5 },
  ]);
  const index = W.indexWords(words);
  assert.equal(index.count, 5);
  const ids = words.map((w) => w.id);
  assert.deepEqual(W.resolveSpan(index, ids[0], ids[4]), {
    ok: true, start_ms: 1, end_ms: 1701, tc: '00:00:00', word_count: 5, text: 'Hello there   friend.',
  });
  const rows = [
    [[ids[1]], { ok: true, word_count: 1, text: 'there' }],
    [[ids[1], null], { ok: true, word_count: 1 }],
    [[ids[1], ids[1]], { ok: true, word_count: 1 }],
    [[ids[4], ids[0]], { ok: false, reason: 'span runs backwards: ' + ids[4] + ' .. ' + ids[0] }],
    [['w9-000000000000', ids[0]], { ok: false, reason: 'unknown word id w9-000000000000' }],
    [[ids[0], 'nope'], { ok: false, reason: 'unknown word id nope' }],
    [['__proto__'], { ok: false, reason: 'unknown word id __proto__' }],
  ];
  for (const [args, want] of rows) {
    const got = W.resolveSpan(index, ...args);
    for (const k of Object.keys(want)) assert.deepEqual(got[k], want[k], JSON.stringify(args) + ' ' + k);
  }
  for (const bad of [null, undefined, {}, { byId: {} }]) {
    assert.deepEqual(W.resolveSpan(bad, ids[0], ids[1]), { ok: false, reason: 'no word index' });
  }

  // A claim over an edited word stops resolving with its old id; its neighbours' claims still do.
  const edited = words.map((w) => (w ? { ...w } : w));
  edited[1].text = 'their';
  const fresh = W.indexWords(W.assignWordIds(edited));
  assert.deepEqual(W.resolveSpan(fresh, ids[0], ids[1]), { ok: false, reason: 'unknown word id ' + ids[1] });
  assert.equal(W.resolveSpan(fresh, ids[3], ids[4]).ok, true);
});

test('indexes use a word\'s own id, skip null entries yet count them, and keep the first of a repeat', () => {
  const words = [{ text: 'a', id: 'x' }, null, { text: 'b', id: 'x' }, { text: 'c' }, { text: 'd', id: '' }];
  const index = W.indexWords(words);
  assert.equal(index.count, 5);
  assert.equal(index.byId.get('x').pos, 0);
  assert.equal(index.byId.get(W.wordId(3, words[3])).pos, 3);
  assert.equal(index.byId.get(W.wordId(4, words[4])).pos, 4);
  assert.equal(index.byId.size, 3);
});

test('spans of positions are clamped into the list', () => {
  const words = W.assignWordIds(transcript(4));
  const ids = words.map((w) => w.id);
  const rows = [
    [[0, 3], [ids[0], ids[3]]],
    [[-5, 99], [ids[0], ids[3]]],
    [[2, 1], [ids[2], ids[2]]],
    [[1.5, 2.4], [ids[2], ids[2]]],
    [[NaN, 'x'], [ids[0], ids[0]]],
    [[99, 0], [ids[3], ids[3]]],
  ];
  for (const [[a, b], [s, e]] of rows) assert.deepEqual(W.spanOf(words, a, b), { startId: s, endId: e }, `${a},${b}`);
  assert.equal(W.spanOf([], 0, 0), null);
  assert.equal(W.spanOf(null, 0, 0), null);
  // A word without its own id answers with its derived one.
  const bare = transcript(2);
  assert.deepEqual(W.spanOf(bare, 0, 1), { startId: W.wordId(0, bare[0]), endId: W.wordId(1, bare[1]) });
});

test('timecodes never round up past a word and have no ceiling on hours', () => {
  const rows = [[0, '00:00:00'], [999, '00:00:00'], [3_599_999, '00:59:59'], [3_600_000, '01:00:00'], [-5, '00:00:00'],
    [360_000_000, '100:00:00'], [NaN, '00:00:00'], ['61000', '00:01:01'], [Infinity, '00:00:00'], [null, '00:00:00']];
  for (const [ms, tc] of rows) assert.equal(W.timecode(ms), tc, String(ms));
});

test('a three-hour transcript and hostile words are handled without throwing', () => {
  const big = transcript(60_000);
  big[10] = { text: 'x'.repeat(1 << 20), start_ms: 'soon', end_ms: -4 };
  big[11] = { text: { toString() { throw new Error('no'); } }, start_ms: { valueOf() { throw new Error('no'); } } };
  big[12] = { text: '\uD83D', start_ms: 5, end_ms: 4 };
  const ids = W.assignWordIds(big);
  assert.equal(new Set(ids.map((w) => w.id)).size, ids.length);
  assert.equal(W.hasWordIds(ids), true);
  assert.equal(W.resolveSpan(W.indexWords(ids), ids[0].id, ids[59_999].id).word_count, 60_000);
});

test('a page that loads the file gets the one global, and the same ids', () => {
  const window = {};
  const ctx = vm.createContext({ window });
  // Wrapped as the page runs it: no module system in sight.
  vm.runInContext('(function(){ var module, exports, require;\n' + readFileSync(new URL('word-ids.js', SHARED), 'utf8') + '\n})();', ctx);
  assert.deepEqual(Object.keys(window), ['MarlowWordIds']);
  assert.equal(window.MarlowWordIds.wordId(0, { text: 'Hello', start_ms: 0, end_ms: 480 }), 'w0-fbc238c51b3c');
});
