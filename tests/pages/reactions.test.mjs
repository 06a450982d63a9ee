// The reaction detector under node: what may author an event, what may only corroborate one, and
// every miss counted rather than re-anchored.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const R = require('../../shared/reactions.js');
const W = require('../../shared/word-ids.js');

// Words 300 ms long with 100 ms between them unless a row says otherwise.
function words(texts, gaps = {}) {
  let t = 0;
  return W.assignWordIds(texts.map((text, i) => {
    const w = { text, start_ms: t, end_ms: t + 300 };
    t += 300 + (gaps[i] ?? 100);
    return w;
  }));
}
const sentence = (id, i0, i1) => ({ id, i0, i1 });

test('transcript tokens: markers and typed laughs author, words about a reaction do not', () => {
  const rows = [
    ['[laughter]', 'laugh'], ['(laughs', 'laugh'], ['*chuckles*', 'laugh'], ['HAHAHA!', 'laugh'], ['hehe.', 'laugh'],
    ['hahah', 'laugh'], ['<giggling>!?', 'laugh'], ['{ laugh }', 'laugh'], ['[APPLAUSE]', 'applause'],
    ['(cheering)', 'applause'], ['*claps*', 'applause'], ['[gasps]', 'gasp'], ['  [laughter]  ', 'laugh'],
    ['laughter', null], ['clap', null], ['applause', null], ['ha', null], ['he', null], ['haha-ha', null],
    ['[laughter] yes', null], ['[booing]', null], ['[pause]', null], ['', null], [null, null], [42, null],
    ['[laughter', 'laugh'], ['hahaha...', 'laugh'], ['[laughter]\n', 'laugh'], ['[laugh\nter]', null],
  ];
  for (const [text, kind] of rows) assert.equal(R.tokenKind(text), kind, JSON.stringify(text));
  assert.equal(R.TOKEN_RE.test('[laughter]'), true);
  assert.equal(R.TOKEN_RE.test('hahaha'), true);
  assert.equal(R.TOKEN_RE.test('laughter'), false);
});

test('kind names map onto the four kinds by the first rule that matches', () => {
  const rows = [['Laughter', 'laugh'], ['  giggles ', 'laugh'], ['snickering', 'laugh'], ['hahaha', 'laugh'],
    ['Applause', 'applause'], ['cheering', 'applause'], ['clapping', 'applause'], ['gasp', 'gasp'],
    ['dead air', 'pause'], ['deadair', 'pause'], ['silence', 'pause'], ['crowd', null], ['booing', null],
    ['none', null], [' NONE ', null], ['', null], [null, null], [undefined, null], [{}, null],
    ['laughing applause', 'laugh']];
  for (const [name, kind] of rows) assert.equal(R.normalizeKind(name), kind, String(name));
});

test('a read claim and a later marker in its sentence fold into one event, read first', () => {
  const ws = words(['so', 'then', 'he', '[laughs]', 'ok', 'next']);
  const got = R.detect({
    words: ws, sentences: [sentence(0, 0, 4), sentence(1, 5, 5)],
    records: [{ reactionKind: 'laugh', reactionSentenceId: 0 }],
  }, { pauses: false });
  assert.equal(got.events.length, 1);
  const e = got.events[0];
  assert.deepEqual([e.kind, e.i0, e.i1, e.conf, e.sources, e.corroborated], ['laugh', 0, 4, 0.8, ['read', 'transcript'], false]);
  assert.equal(e.startId, ws[0].id);
  assert.equal(e.endId, ws[4].id);
  assert.equal(e.tc, '00:00:00');
  assert.equal(e.gap_after_ms, 100);
  assert.deepEqual(got.counts, { laugh: 1, applause: 0, gasp: 0, pause: 0 });
});

test('clustering: two laughs 2,000 ms apart are one event, 2,001 ms apart two', () => {
  for (const [gap, n] of [[2000, 1], [2001, 2]]) {
    const ws = words(['[laughter]', 'x', '[laughter]'], { 0: 0, 1: gap - 300 });
    // start of word 2 minus end of word 0
    assert.equal(ws[2].start_ms - ws[0].end_ms, gap);
    const got = R.detect({ words: ws, sentences: [], records: [] }, { pauses: false });
    assert.equal(got.events.length, n, `gap ${gap}`);
  }
});

test('confidence: a pause after the line, an agreeing hit, and the audio window both ends included', () => {
  const laugh = (gapAfter, prosody) => {
    const ws = words(['a', 'joke.', 'b'], { 1: gapAfter });
    return R.detect({
      words: ws, sentences: [sentence(0, 0, 1), sentence(1, 2, 2)], records: [{ reactionKind: 'laugh', reactionSentenceId: 0 }],
      prosody,
    }, { pauses: false });
  };
  assert.equal(laugh(500).events[0].conf, 0.65);
  assert.equal(laugh(399).events[0].conf, 0.5);
  assert.equal(laugh(400).events[0].conf, 0.65);
  const heard = laugh(500, { reactions: [{ t_ms: 700, kind: 'Laughter', conf: 0.91234 }] });
  assert.deepEqual([heard.events[0].conf, heard.events[0].corroborated, heard.events[0].audio, heard.events[0].sources],
    [1, true, { t_ms: 700, conf: 0.912 }, ['read', 'audio']]);

  // The event spans 0..700 ms (its sentence's words).
  const rows = [[700 + 3500, true], [700 + 3501, false], [-1500, true], [-1501, false]];
  for (const [t, agrees] of rows) {
    const got = laugh(0, [{ t_ms: t, kind: 'laugh', conf: 0.5 }]);
    assert.equal(got.events[0].corroborated, agrees, `hit at ${t}`);
    assert.deepEqual(got.evidence.audio, { supplied: 1, matched: agrees ? 1 : 0, unmatched: agrees ? 0 : 1, by_kind: { laugh: 1 } });
  }
  // Of several agreeing hits the most confident wins, the earliest on a tie.
  const picked = laugh(0, [{ t_ms: 100, kind: 'laugh', conf: 0.4 }, { t_ms: 900, kind: 'laugh', conf: 0.7 },
    { t_ms: 300, kind: 'laugh', conf: 0.7 }]);
  assert.deepEqual(picked.events[0].audio, { t_ms: 300, conf: 0.7 });
});

test('the audio never authors: hits of a kind nobody claimed only raise unmatched', () => {
  const ws = words(['just', 'talk.']);
  const got = R.detect({
    words: ws, sentences: [sentence(0, 0, 1)], records: [],
    prosody: [{ t_ms: 0, kind: 'laughter', conf: 0.99 }, { t_ms: 10, kind: 'crowd', conf: 1 }, { t_ms: 20, kind: 'silence' },
      { t_ms: NaN, kind: 'gasp' }, null, 'x', { kind: 'applause', conf: 'high' }],
  });
  assert.equal(got.events.length, 0);
  assert.deepEqual(got.evidence.audio, { supplied: 3, matched: 0, unmatched: 3, by_kind: { laugh: 1, gasp: 1, applause: 1 } });
});

test('records: unknown kinds are listed, unresolved sentences counted, none re-anchored', () => {
  const ws = words(['one.', 'two.']);
  const got = R.detect({
    words: ws, sentences: [sentence(0, 0, 0), sentence(1, 1, 1)],
    records: [
      { reactionKind: 'crowd noise', reactionSentenceId: 0 },
      { reactionKind: 'None', reactionSentenceId: 0 },
      { reactionKind: 'laugh', reactionSentenceId: 7 },
      { reactionKind: 'laugh', reactionSentenceId: -1 },
      { reactionKind: 'laugh' },
      { reactionKind: 'pause', reactionSentenceId: 1 },
      { reactionKind: 'booing', reactionSentenceId: 1 },
      { reactionKind: 'crowd noise', reactionSentenceId: 1 },
      { reactionKind: 'gasp', reactionSentenceId: '1' },
      null, 5, { __proto__: { reactionKind: 'laugh' } },
      JSON.parse('{"__proto__": {"x": 1}, "reactionKind": "laugh", "reactionSentenceId": NaN}'.replace('NaN', '"NaN"')),
    ],
  }, { pauses: false });
  assert.deepEqual(got.evidence.dropped_kinds, ['crowd noise', 'booing', 'crowd noise']);
  assert.equal(got.evidence.unresolved_records, 1);
  assert.equal(got.evidence.records, 13);
  assert.deepEqual(got.events.map((e) => [e.kind, e.i0, e.conf]), [['gasp', 1, 0.5]]);
});

test('pauses come from the census when one is given, else from the timings', () => {
  // a 0-300, b 900-1200, c 1799-2099, d, e, f 2999-3299, g 5599-5899: far enough apart not to cluster.
  const ws = words(['a', 'b', 'c', 'd', 'e', 'f', 'g'], { 0: 600, 1: 599, 5: 2300 });
  const timed = R.detect({ words: ws, sentences: [], records: [] });
  assert.deepEqual(timed.events.map((e) => [e.kind, e.i0, e.ms, e.conf, e.sources]),
    [['pause', 0, 600, 1, ['timing']], ['pause', 5, 2300, 1, ['timing']]]);
  // Pauses are events, not reactions: no gap boost and never `first`.
  assert.equal(R.first(timed.events), null);
  const census = { gaps: [{ ms: 900, at_ms: 0, afterWordId: ws[1].id }, { ms: 50, at_ms: 5700 }, { ms: 7, afterWordId: 'gone', at_ms: 1e12 },
    { ms: 'x', at_ms: NaN }, null] };
  const fromCensus = R.detect({ words: ws, sentences: [], records: [], dead_air: census });
  assert.deepEqual(fromCensus.events.map((e) => [e.i0, e.ms]), [[1, 900], [6, 50]]);
  assert.equal(R.detect({ words: ws, sentences: [], records: [] }, { pauses: false }).events.length, 0);
});

test('events sort by time, then word, then kind name, and the helpers pick among them', () => {
  const ws = words(['[gasp]', '[laughter]', 'mid', '[applause]', 'end'], { 2: 5000 });
  const got = R.detect({ words: ws, sentences: [], records: [] }, { pauses: true });
  assert.deepEqual(got.events.map((e) => e.kind), ['gasp', 'laugh', 'pause', 'applause']);
  assert.equal(R.first(got.events).kind, 'gasp');
  assert.equal(R.first(got.events, 'applause').kind, 'applause');
  assert.deepEqual(R.ofKind(got.events, 'pause').map((e) => e.kind), ['pause']);
  assert.deepEqual(R.ofKind(got.events, 'booing').map((e) => e.kind), ['gasp', 'laugh', 'applause']);
  assert.equal(R.nearest(got.events, 'booing', 6000).kind, 'applause');
  assert.equal(R.nearest(got.events, null, 'x').kind, 'gasp');
  assert.equal(R.nearest([], 'laugh', 0), null);
  assert.equal(R.first(null), null);
});

test('kind words are the ones every sentence of the app uses', () => {
  const rows = [[['applause', true], 'moments of applause'], [['applause', false], 'applause'], [['chuckle'], 'laugh'],
    [['booing'], 'reaction'], [['booing', true], 'reactions'], [['gasp', true], 'gasps'], [['pause', true], 'pauses']];
  for (const [args, want] of rows) assert.equal(R.kindWord(...args), want, JSON.stringify(args));
});

test('hostile documents: wrong shapes, NaN times and a long transcript never throw', () => {
  for (const doc of [null, 7, 'x', [], { words: 'no' }, { words: [null, 5, { text: NaN }], sentences: [null, 4], records: 'r' },
    { words: [{ text: '[laughter]', start_ms: NaN, end_ms: Infinity }], prosody: { reactions: 'no' }, dead_air: { gaps: 'x' } }]) {
    const got = R.detect(doc);
    assert.equal(got.version, 1);
    assert.ok(Array.isArray(got.events));
  }
  const many = Array.from({ length: 200_000 }, (_, i) => ({ text: i % 50 ? 'word' : '[laughter]', start_ms: i * 1000, end_ms: i * 1000 + 200 }));
  const hits = Array.from({ length: 20_000 }, (_, i) => ({ t_ms: i * 10_000, kind: 'laughter', conf: (i % 7) / 7 }));
  const got = R.detect({ words: many, sentences: [], records: [], prosody: hits });
  assert.equal(got.counts.laugh, 4000);
  // Pauses 800 ms apart cluster like any other kind.
  assert.equal(got.counts.pause, 1);
});
