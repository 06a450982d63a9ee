// Brief-driven selection under node and in a page: the fixed universe of beats, their features and
// scores, protections, the target window and its fill, the strangers swap, play order, and how two
// selections compare.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const require = createRequire(import.meta.url);
const S = require('../../shared/brief-select.js');
const B = require('../../shared/brief.js');
const SHARED = new URL('../../shared/', import.meta.url);

// Sentences spoken at one word per `step` ms (each word lasting `word` ms) with `gap` ms between
// sentences. A sentence is a string of words or a word count; its last word gets a full stop.
function speak(sentences, { step = 400, word = 300, gap = 300 } = {}) {
  const words = [];
  let t = 0;
  sentences.forEach((s, si) => {
    const texts = typeof s === 'number' ? Array.from({ length: s }, (_, i) => `s${si}w${i}`) : s.split(' ');
    texts.forEach((w, i) => {
      const last = i === texts.length - 1;
      words.push({ text: last && !/[.?!]$/.test(w) ? w + '.' : w, start_ms: t, end_ms: t + word });
      t += last ? word + gap : step;
    });
  });
  return { words };
}

// A beat as a caller that already computed the universe hands it in.
function beat(id, start, dur, features = {}) {
  return {
    id, index: 0, start_ms: start, end_ms: start + dur, dur_ms: dur, head: id, text: features.text || id, words: 10,
    features: { hook: 0, energy: null, reaction: 0, density: 50, opens_cold: true, reaction_kind: null, ...features },
  };
}

function ledgerOf(sentence) {
  const r = B.extractBrief(sentence);
  assert.equal(r.ok, true, sentence);
  return r.ledger;
}

function select(doc, sentence, options) {
  const r = S.selectForBrief(doc, sentence === null ? null : ledgerOf(sentence), options);
  assert.equal(r.ok, true, r.refusal && r.refusal.question);
  return r.selection;
}

test('sentences end on end punctuation with closers, or on a pause longer than 650 ms', () => {
  const at = (texts, gaps) => {
    let t = 0;
    return texts.map((text, i) => {
      const w = { text, start_ms: t, end_ms: t + 100 };
      t += 100 + (gaps[i] ?? 0);
      return w;
    });
  };
  const rows = [
    [['Really?', 'yes'], {}, ['Really?', 'yes']],
    [['he', 'said', '"go."', 'then'], {}, ['he said "go."', 'then']],
    [['(wow!)', 'ok'], {}, ['(wow!)', 'ok']],
    [['a.b', 'c'], {}, ['a.b c']],
    [['no', 'stop'], { 0: 651 }, ['no', 'stop']],
    [['no', 'stop'], { 0: 650 }, ['no stop']],
    [['one'], {}, ['one']],
  ];
  for (const [texts, gaps, want] of rows) {
    assert.deepEqual(S.sentences(at(texts, gaps)).map((s) => s.text), want, texts.join(' '));
  }
  const s = S.sentences(at(['Hi.', 'there', 'you.'], { 0: 50 }));
  assert.deepEqual(s.map((x) => [x.start_ms, x.end_ms, x.words, x.gapAfter]), [[0, 100, 1, 50], [150, 350, 2, 999999]]);
});

test('words with unusable times are left out, and words are read in time order', () => {
  const words = [
    { text: 'late.', start_ms: 5000, end_ms: 5300 },
    { text: 'early.', start_ms: 0, end_ms: 300 },
    { text: 'nan', start_ms: NaN, end_ms: 10 },
    { text: 'inf', start_ms: 0, end_ms: Infinity },
    { text: 'str', start_ms: '100', end_ms: '200' },
    null, 7, 'word', [],
    { text: 'back.', start_ms: 2000, end_ms: 1000 },
    { text: { nested: [1] }, start_ms: 3000, end_ms: 3100 },
  ];
  const s = S.sentences(words);
  assert.deepEqual(s.map((x) => [x.text, x.start_ms, x.end_ms]), [
    ['early.', 0, 300], ['back.', 2000, 2000], ['', 3000, 3100], ['late.', 5000, 5300],
  ]);
  for (const bad of [null, undefined, 'words', 5, {}, { length: 3 }]) assert.deepEqual(S.sentences(bad), []);
});

test('units: at least 6 s, at most 24 s, and a closing stub under 3 s goes back into the unit before it', () => {
  // 18 words a sentence at 400 ms: 7.1 s each; a final 6-word sentence is 2.3 s long.
  const merged = S.units(speak([18, 6]));
  assert.equal(merged.length, 1, 'a 2.3 s tail after a 7.1 s unit is merged');
  assert.equal(merged[0].end_ms, 7100 + 300 + 2300);
  assert.equal(merged[0].words, 24);
  const kept = S.units(speak([18, 9]));
  assert.deepEqual(kept.map((u) => u.dur_ms), [7100, 3500], 'a 3.5 s tail stays its own unit');
  // Short sentences gather until 6 s; a sentence that would push past 24 s starts a new unit.
  const gathered = S.units(speak([5, 5, 5, 5, 5, 5]));
  assert.deepEqual(gathered.map((u) => [u.start_ms, u.end_ms, u.words]), [[0, 6300, 15], [6600, 12900, 15]]);
  assert.deepEqual(S.units(speak([5, 5, 5, 5])).map((u) => [u.start_ms, u.end_ms]), [[0, 8500]], 'a 1.9 s tail is merged');
  const capped = S.units(speak([4, 62]));
  assert.deepEqual(capped.map((u) => u.dur_ms), [1500, 24700], 'a 1.5 s opener is not stretched past 24 s');
  const single = S.units(speak([3]));
  assert.equal(single.length, 1, 'one short unit is still a universe');
  assert.deepEqual(S.units(speak([18, 18, 18])).map((u) => u.index), [0, 1, 2]);
  for (const bad of [null, undefined, {}, { words: 'x' }, { words: [] }]) assert.deepEqual(S.units(bad), []);
});

test('unit ids come from the times and the first 64 characters of the head', () => {
  const head = (h) => S.units({ words: [{ text: h, start_ms: 0, end_ms: 7000 }] })[0].id;
  const long = 'x'.repeat(64);
  assert.match(head('Hello.'), /^[0-9a-f]{8}$/);
  assert.equal(head(long + 'a'), head(long + 'b'), 'past 64 characters the head does not count');
  assert.notEqual(head('a' + long), head('b' + long));
  assert.equal(S.units({ words: [{ text: 'Hello.', start_ms: 0, end_ms: 7000 }] })[0].id, B.fnv1a32('0:7000:Hello.'));
  const moved = S.units({ words: [{ text: 'Hello.', start_ms: 1, end_ms: 7000 }] })[0].id;
  assert.notEqual(moved, head('Hello.'));
});

test('discourse features and the hook score', () => {
  const rows = [
    ['Why would you do that', { question: true, second_person: true, quotable: false }, 44],
    ['was it good?"  ', { question: true, quotable: true, opens_cold: true }, 46],
    ['This is the best thing.', { superlative: true, quotable: false, opens_cold: false }, 28],
    ['The best thing.', { superlative: true, quotable: true, opens_cold: true }, 44],
    ['We did 3 takes.', { number: true, quotable: true }, 34],
    ['We did x3 takes', { number: false }, 0],
    ['And then nobody came.', { superlative: true, quotable: false, opens_cold: false }, 28],
    ['"But why?', { question: true, opens_cold: false }, 30],
    ['What is the single biggest secret you have ever kept about 10 things?',
      { question: true, superlative: true, number: true, second_person: true, quotable: true }, 100],
    ['one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen.', { quotable: true }, 16],
    ['one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen seventeen.', { quotable: false }, 0],
    ['', { question: false, opens_cold: true, quotable: false }, 0],
  ];
  for (const [text, want, hook] of rows) {
    const f = S.discourse(text);
    for (const [k, v] of Object.entries(want)) assert.equal(f[k], v, `${text}: ${k}`);
    assert.equal(S.discourseScore(f), hook, text);
  }
  for (const bad of [null, 5, { toString: () => 'why?' }]) assert.equal(S.discourse(bad).question, false);
  assert.equal(S.discourseScore(null), 0);
  assert.equal(S.discourseScore({ question: 'yes', number: 1 }), 0, 'only true counts');
});

test('density, energy and the reaction window', () => {
  const doc = { words: [] };
  for (let i = 0; i < 18; i++) doc.words.push({ text: i === 17 ? 'w.' : 'w', start_ms: 10000 + i * 333, end_ms: 10000 + i * 333 + 300 });
  doc.words[17].end_ms = 16000;
  const base = S.units(doc)[0];
  assert.equal(base.dur_ms, 6000);
  assert.equal(base.features.density, 94);
  assert.equal(base.features.energy, null);
  assert.equal(base.features.reaction, 0);
  assert.equal(base.features.reaction_kind, null);

  const energy = [{ t_ms: 9999, rms: 1 }, { t_ms: 10000, rms: 0.2 }, { t_ms: 16000, rms: 0.4 }, { t_ms: 12000, rms: NaN },
    { t_ms: 16001, rms: 1 }, null, { rms: 1 }];
  assert.equal(S.units({ ...doc, energy })[0].features.energy, 30, 'ends included, unusable samples skipped');
  assert.equal(S.units({ ...doc, energy: [{ t_ms: 11000, rms: 7 }] })[0].features.energy, 100);

  const reactionRows = [
    [[{ t_ms: 9500, kind: 'laughter', conf: 0.5 }], 50, 'laughter'],
    [[{ t_ms: 9499, kind: 'laughter', conf: 0.9 }], 0, null],
    [[{ t_ms: 18500, kind: 'applause' }], 95, 'applause'],
    [[{ t_ms: 18501, kind: 'applause' }], 0, null],
    [[{ t_ms: 12000, kind: 'cough', conf: 1 }, { t_ms: 12500, kind: 'cheering', conf: 0.5 }], 60, 'cough'],
    [[{ t_ms: 12000, kind: 'gasp', conf: 0.5 }, { t_ms: 11000, kind: 'laughter', conf: 0.3 }], 30, 'gasp'],
    [[{ t_ms: 12000, kind: 'laughter', conf: NaN }, { t_ms: 12000, kind: 'laughter', conf: 'high' }], 0, null],
    [[{ t_ms: 12000, kind: 'laughter', conf: 40 }], 100, 'laughter'],
  ];
  for (const [reactions, value, kind] of reactionRows) {
    const f = S.units({ ...doc, reactions })[0].features;
    assert.equal(f.reaction, value, JSON.stringify(reactions));
    assert.equal(f.reaction_kind, kind, JSON.stringify(reactions));
  }
});

test('a cold question beat scores 49.24 under neutral weights; shortness runs from 6 s to 24 s', () => {
  const cold = beat('q', 0, 6000, { hook: 30, density: 94, question: true });
  assert.equal(S.scoreUnit(cold, S.weightsFor(null)), 49.24);
  const only = (dur) => S.scoreUnit(beat('x', 0, dur, { density: 0 }), { length: 1 });
  const rows = [[3000, 100], [6000, 100], [15000, 50], [24000, 0], [30000, 0]];
  for (const [dur, shortness] of rows) assert.equal(only(dur), shortness, String(dur));
  // Energy falls back to 50 so every beat is scored the same way; a given fallback replaces it.
  assert.equal(S.scoreUnit(beat('e', 0, 6000, { density: 0, opens_cold: false }), { energy: 1 }), 50);
  assert.equal(S.scoreUnit(beat('e', 0, 6000, { density: 0 }), { energy: 1 }, 20), 20);
  assert.equal(S.scoreUnit(beat('e', 0, 6000, { density: 0, opens_cold: false }), { standalone: 1 }), 25);
  // Hostile weights and features read as 0, never NaN.
  assert.equal(S.scoreUnit({ features: { hook: NaN, density: 'x' } }, { hook: Infinity, density: 1 }), 0);
  assert.equal(S.scoreUnit(null, null), S.scoreUnit({ dur_ms: 0, features: {} }, S.weightsFor(null)));
});

test('weights move in a fixed order: audience, tones, then pace, never below zero where floored', () => {
  const w = (s) => {
    const x = S.weightsFor(s === null ? null : ledgerOf(s));
    return [x.hook, x.energy, x.reaction, x.density, x.standalone, x.length].map((v) => Math.round(v * 1e6) / 1e6);
  };
  const rows = [
    [null, [0.34, 0.16, 0.18, 0.16, 0.16, 0]],
    ['for strangers', [0.3, 0.16, 0.18, 0.1, 0.34, 0]],
    ['for fans', [0.34, 0.16, 0.18, 0.26, 0.04, 0]],
    ['for a client', [0.3, 0.16, 0.08, 0.28, 0.16, 0]],
    ['funny', [0.4, 0.16, 0.32, 0.12, 0.16, 0]],
    ['calm and intimate', [0.34, 0, 0.18, 0.1, 0.22, -0.3]],
    ['for investors, serious and dry', [0.4, 0.16, 0, 0.42, 0.16, -0.06]],
    ['punchy, let it breathe', [0.38, 0.16, 0.18, 0.24, 0.16, -0.2]],
    ['urgent and fast', [0.34, 0.26, 0.18, 0.22, 0.16, 0.2]],
    ['warm, hopeful, at a natural pace', [0.42, 0.16, 0.18, 0.08, 0.28, -0.04]],
  ];
  for (const [s, want] of rows) assert.deepEqual(w(s), want, String(s));
  assert.deepEqual(S.weightsFor(ledgerOf('for fans, calm, fast')).why, [
    'for regulars: context carries over, so density outranks standing alone',
    'calm: energy counts less and beats run longer',
    'fast: shorter beats preferred',
  ]);
  assert.deepEqual(S.weightsFor(null).why, []);
  assert.deepEqual(S.weightsFor({ constraints: { tone: 'funny', audience: ['strangers'] } }).why, []);
});

test('a stated length fills a window of 8% either side, rank first and fit second', () => {
  const rows = [
    // [beats as id, ms, hook], target s, selected in play order, total, note
    [[['a', 24000, 90], ['b', 24000, 80], ['c', 13000, 70]], 45, ['a', 'b'], 48000, null],
    // b overshoots in the greedy pass; the closest-improving pass takes it past the window.
    [[['a', 30000, 90], ['c', 5000, 80], ['b', 17000, 10]], 45, ['a', 'c', 'b'], 52000,
      'the closest set overshoots the target by 3s, because a beat is not divisible'],
    [[['a', 30000, 90], ['b', 40000, 80]], 45, ['a'], 30000,
      'the beats in this recording do not add up to the target; this is the closest set at 30s'],
    // A later, lower-ranked beat that would fit exactly is not preferred over rank.
    [[['a', 20000, 90], ['b', 20000, 80], ['c', 45000, 10]], 45, ['a', 'b'], 40000,
      'the beats in this recording do not add up to the target; this is the closest set at 40s'],
  ];
  for (const [beats, secs, want, total, note] of rows) {
    let t = 0;
    const units = beats.map(([id, ms, hook]) => {
      const u = beat(id, t, ms, { hook });
      t += ms + 1000;
      return u;
    });
    const sel = select(null, `a ${secs} second cut`, { units });
    assert.deepEqual(sel.accept_ms, [Math.round(secs * 1000 * 0.92), Math.round(secs * 1000 * 1.08)]);
    assert.deepEqual(sel.selected, want, JSON.stringify(beats));
    assert.equal(sel.total_ms, total);
    assert.equal(sel.note, note);
    assert.equal(sel.target_ms, secs * 1000);
  }
  assert.deepEqual(select(null, 'a 45 second cut', { units: [beat('a', 0, 45000)] }).accept_ms, [41400, 48600]);
  const ranged = select(null, 'thirty to forty seconds', { units: [beat('a', 0, 20000, { hook: 9 }), beat('b', 21000, 15000), beat('c', 37000, 14000)] });
  assert.deepEqual(ranged.accept_ms, [30000, 40000]);
  assert.deepEqual(ranged.target_range_ms, [30000, 40000]);
  assert.equal(ranged.total_ms, 35000);
  assert.deepEqual(ranged.selected, ['a', 'b']);
});

test('without a length every beat is kept and nothing is dropped', () => {
  const doc = speak([18, 18, 18, 10]);
  const sel = select(doc, 'for fans');
  assert.deepEqual(sel.selected, sel.universe.units.map((u) => u.id));
  assert.deepEqual(sel.accept_ms, [sel.universe.program_ms, null]);
  assert.equal(sel.note, 'the brief did not state a length, so nothing was dropped');
  assert.equal(sel.target_ms, null);
  assert.equal(sel.order_rule, 'chronological');
  assert.equal(sel.kept_fraction, Math.round((sel.total_ms / sel.universe.program_ms) * 1000) / 1000);
  assert.ok(sel.kept_fraction < 1, 'the pauses between beats are not counted as kept');
  assert.equal(sel.segments[0].lead, true);
  assert.ok(sel.segments.slice(1).every((s) => !s.lead));
  assert.deepEqual(select(doc, null).selected, sel.selected);
});

test('refusals: nothing transcribed, nothing short enough, and protections that cannot be placed', () => {
  const twice = speak(['the taxes bit was fun here', 18, 'we talked about the taxes bit again', 18]);
  const rows = [
    [{ words: [] }, 'a four minute cut', 'source', 'the transcript has no words',
      'There is nothing transcribed to select from. Was this file transcribed?'],
    [{ words: [{ text: 'x', start_ms: NaN, end_ms: 1 }] }, 'a four minute cut', 'source', 'the transcript has no words', null],
    [speak([18, 18]), 'a 2 second cut', 'target_length_ms', 'no beat in this recording is short enough for the target',
      'The shortest beat in this recording is 7s and the brief asks for 2s, so nothing fits. How long should it be?'],
    [speak([18, 18]), 'a 0.5 second cut', 'target_length_ms', null,
      'The shortest beat in this recording is 7s and the brief asks for 500ms, so nothing fits. How long should it be?'],
    [twice, 'keep "the taxes bit" intact', 'do_not_touch', 'a protected phrase appears more than once',
      'The brief protects "the taxes bit", which appears 2 times in this recording. Which one? A timecode range would settle it.'],
    [twice, 'keep "the dog" intact', 'do_not_touch', 'a protected phrase is not in this recording',
      'The brief protects "the dog", which does not appear in this transcript. Which part did you mean? A timecode range works.'],
    [twice, "don't touch 50:00 to 51:00", 'do_not_touch', 'a protected span covers nothing in this recording',
      'The brief protects 50:00 to 51:00, which lands outside this recording. Where is it?'],
  ];
  for (const [doc, sentence, field, reason, question] of rows) {
    const r = S.selectForBrief(doc, ledgerOf(sentence));
    assert.equal(r.ok, false, sentence);
    assert.equal(r.refusal.field, field, sentence);
    if (reason !== null) assert.equal(r.refusal.reason, reason, sentence);
    if (question !== null) assert.equal(r.refusal.question, question, sentence);
  }
  const noWords = S.resolveProtections([], { constraints: { do_not_touch: [{ kind: 'at', t_ms: 5 }] } }, 0);
  assert.equal(noWords.refusal.question, 'The brief protects a span, which lands outside this recording. Where is it?');
});

test('protected beats are held whole, even past the target', () => {
  const doc = speak([18, 18, 18, 18, 18, 18, 18, 18, 18, 18]);
  const units = S.units(doc);
  const sel = select(doc, 'a 10 second cut, leave the intro alone, keep the ending intact');
  const held = sel.segments.filter((s) => s.protected);
  const program = units[units.length - 1].end_ms;
  assert.deepEqual(held.map((s) => s.unit_id), units.filter((u) => u.start_ms < 60000 || u.end_ms > program - 60000).map((u) => u.id));
  assert.equal(sel.note, 'the protected spans alone are longer than the target, so the target gave way to them');
  const opening = units.filter((u) => u.start_ms < 60000).length;
  const ending = units.filter((u) => u.end_ms > program - 60000).length;
  assert.deepEqual(sel.constraints_applied, [`protected the intro: ${opening} beats held whole`, `protected the ending: ${ending} beats held whole`]);
  assert.ok(held.every((s) => s.reason.endsWith('protected by the brief')));
  assert.equal(sel.selected.length, held.length, 'nothing beyond the protected beats is added once past the target');
  const one = select(doc, "a 10 second cut, don't touch 0:20");
  assert.deepEqual(one.constraints_applied, ['protected 0:20: 1 beat held whole']);
  assert.ok(one.selected.includes(units.find((u) => u.start_ms <= 20000 && u.end_ms > 20000).id));
});

test('for strangers a beat that opens cold is swapped in, and the lead comes from the cold beats', () => {
  const units = [beat('a', 0, 10000, { hook: 100, opens_cold: false }), beat('b', 11000, 10000, { hook: 100, opens_cold: false }),
    beat('c', 22000, 10000, { hook: 0, opens_cold: true })];
  const sel = select(null, 'a 20 second cut for strangers', { units });
  assert.deepEqual(sel.selected, ['a', 'c'], 'the lower-ranked of the two is dropped');
  assert.equal(sel.total_ms, 20000);
  assert.equal(sel.constraints_applied[sel.constraints_applied.length - 1],
    'for strangers: swapped in a beat that opens cold so the cut can start somewhere a stranger can follow');
  assert.deepEqual(sel.segments.map((s) => s.reason), ['refers back, so it does not lead', 'stands on its own']);
  const hooked = select(null, 'a 20 second cut for strangers, open with the hook', { units });
  assert.deepEqual(hooked.selected, ['c', 'a'], 'only a cold beat may lead a cut for strangers');
  assert.equal(hooked.segments[0].reason, 'leads: strongest hook in the selection, stands on its own');
  // A protected beat is never the one dropped: with b held, a goes.
  const prot = select(null, "a 20 second cut for strangers, don't touch 0:15", { units });
  assert.deepEqual(prot.selected, ['b', 'c']);
  const sameForFans = select(null, 'a 20 second cut for fans', { units });
  assert.deepEqual(sameForFans.selected, ['a', 'b']);
});

test('lead rules pick the first beat; the rest follow in time order', () => {
  const units = [beat('a', 0, 8000, { hook: 10 }), beat('b', 9000, 8000, { hook: 40, reaction: 20 }),
    beat('c', 18000, 8000, { hook: 20, reaction: 80, reaction_kind: 'laughter', superlative: true, number: true })];
  const rows = [
    ['', ['a', 'b', 'c'], 'chronological'],
    ['open with the hook', ['b', 'a', 'c'], 'the_hook'],
    ['lead with the funniest moment', ['c', 'a', 'b'], 'funniest_moment'],
    ['start with the strongest story', ['c', 'a', 'b'], 'strongest_story'],
  ];
  for (const [s, order, rule] of rows) {
    const sel = select(null, 'every bit of it ' + s, { units });
    assert.deepEqual(sel.selected, order, s);
    assert.equal(sel.order_rule, rule);
    assert.deepEqual(sel.segments.map((x) => x.order), [0, 1, 2]);
  }
  const funny = select(null, 'lead with the funniest moment', { units });
  assert.equal(funny.segments[0].reason, 'leads: hardest reaction in the selection, a claim, carries a number, laughter at 80');
  assert.equal(funny.segments[1].reason, `scored ${funny.segments[1].score} on the brief`);
  // On a words-only document every reaction is 0, so the highest score leads.
  const doc = speak(['so it went.', 'Why would you ever do the biggest 3 things?', 'and then it ended.'], { gap: 700 });
  const words = select(doc, 'lead with the funniest moment');
  const best = [...words.segments].sort((x, y) => y.score - x.score)[0];
  assert.equal(words.segments[0].unit_id, best.unit_id);
});

test('the same document and ledger give the same bytes, and the universe never follows the ledger', () => {
  const doc = speak(Array.from({ length: 60 }, (_, i) => 6 + ((i * 7) % 20)));
  doc.energy = Array.from({ length: 400 }, (_, i) => ({ t_ms: i * 1000, rms: ((i * 13) % 10) / 10 }));
  doc.reactions = [{ t_ms: 30000, kind: 'laughter', conf: 0.8 }, { t_ms: 90000, kind: 'applause' }];
  const briefs = ['a 2 minute cut for strangers, punchy, open with the hook', 'a 3 minute cut for fans, calm, let it breathe', ''];
  const runs = briefs.map((s) => S.selectForBrief(doc, s ? ledgerOf(s) : null));
  assert.equal(JSON.stringify(S.selectForBrief(doc, ledgerOf(briefs[0]))), JSON.stringify(runs[0]));
  for (const r of runs) assert.deepEqual(r.selection.universe, runs[0].selection.universe);
  assert.equal(runs[0].selection.ledger_id, ledgerOf(briefs[0]).ledger_id);
  // A universe handed back in gives the same selection as the one computed from the words.
  const again = S.selectForBrief(null, ledgerOf(briefs[0]), { units: runs[0].selection.universe.units });
  assert.equal(JSON.stringify(again), JSON.stringify(runs[0]));
  const d = S.divergence(runs[0], runs[1]);
  assert.ok(d.jaccard > 0 && d.jaccard < 1);
  assert.equal(d.target_delta_ms, 120000 - 180000);
});

test('jaccard and divergence', () => {
  const rows = [
    [['a', 'b'], ['a', 'b'], 1],
    [['a'], ['b'], 0],
    [[], [], 1],
    [['a', 'b', 'c'], ['c', 'd'], 0.25],
    [['a', 'a', 'b'], ['b'], 0.5],
    [['a', 'b', 'c'], ['a', 'b', 'c', 'd', 'e', 'f'], 0.5],
    [['x', 'y', 'z'], ['x'], 0.3333],
    [null, ['a'], 0],
    [[1, {}, 'a'], ['a'], 1],
  ];
  for (const [a, b, j] of rows) assert.equal(S.jaccard(a, b), j, JSON.stringify([a, b]));
  const sel = (ids, extra = {}) => ({ selected: ids, target_ms: 60000, total_ms: 50000, order_rule: 'chronological', ...extra });
  assert.deepEqual(S.divergence(sel(['a', 'b', 'c']), sel(['b', 'a', 'c'])), {
    jaccard: 1, only_a: [], only_b: [], shared: 3, target_delta_ms: 0, total_delta_ms: 0,
    lead_changed: true, order_rule_changed: false, order_changed: true,
  });
  const d = S.divergence({ ok: true, selection: sel(['a', 'b']) }, sel(['c', 'b', 'e'], { target_ms: null, total_ms: 20000, order_rule: 'the_hook' }));
  assert.deepEqual(d.only_a, ['a']);
  assert.deepEqual(d.only_b, ['c', 'e']);
  assert.equal(d.shared, 1);
  assert.equal(d.target_delta_ms, 60000);
  assert.equal(d.total_delta_ms, 30000);
  assert.equal(d.order_rule_changed, true);
  assert.equal(S.divergence(sel(['a']), sel(['a'])).order_changed, false);
  assert.equal(S.divergence(null, undefined).jaccard, 1);
});

test('hostile documents, ledgers and universes get an answer or a refusal, never a throw', () => {
  const docs = [
    null, 5, 'words', [], { words: null }, { words: [null, 1, 'x'] },
    { words: [{ text: '', start_ms: 0, end_ms: 0 }] },
    { words: [{ text: 'a.', start_ms: Infinity, end_ms: Infinity }, { text: 'b.', start_ms: -Infinity, end_ms: 0 }] },
    { words: [{ text: 'b.', start_ms: 9000, end_ms: 7000 }, { text: 'a.', start_ms: 0, end_ms: 8000 }] },
    { words: [{ text: '<b>\n\u202e\u0000', start_ms: 0, end_ms: 9000 }], energy: 'x', reactions: [{ t_ms: 1, kind: { a: 1 } }] },
    JSON.parse('{"words": [{"text": "hi.", "start_ms": 0, "end_ms": 8000, "__proto__": {"start_ms": 5}}], "__proto__": {"words": 1}}'),
  ];
  const ledgers = [null, 7, {}, { constraints: null }, { constraints: { target_length_ms: NaN, target_range_ms: [NaN, 3], tone: 'x',
    do_not_touch: [null, 5, { kind: 'phrase' }, { kind: 'other' }] } },
  { constraints: { target_length_ms: 5000, do_not_touch: [{ kind: 'timespan', a_ms: NaN, b_ms: 3 }] } },
  { constraints: { target_length_ms: 1e300, target_range_ms: [2, 1] } }];
  for (const doc of docs) {
    for (const ledger of ledgers) {
      const r = S.selectForBrief(doc, ledger);
      assert.equal(typeof r.ok, 'boolean');
      if (!r.ok) assert.equal(typeof r.refusal.question, 'string');
      else assert.ok(r.selection.selected.length > 0, 'an empty selection is always a refusal');
    }
  }
  const odd = S.selectForBrief(null, null, { units: [null, 3, { id: 'a', start_ms: 0, end_ms: 9000 }, { id: 'b', start_ms: 5, end_ms: 1 },
    { id: 7, start_ms: 0, end_ms: 1 }, { id: 'c', start_ms: 10000, end_ms: 19000, features: 'x' }] });
  assert.deepEqual(odd.selection.selected, ['a', 'c']);
});

test('a million words select without a deep stack or a quadratic pass', () => {
  const words = new Array(1000000);
  for (let i = 0; i < words.length; i++) words[i] = { text: i % 15 === 14 ? 'end.' : 'w', start_ms: i * 400, end_ms: i * 400 + 300 };
  const r = S.selectForBrief({ words }, ledgerOf('a ten minute cut for strangers, open with the hook'));
  assert.equal(r.ok, true);
  assert.ok(r.selection.total_ms >= 552000 && r.selection.total_ms <= 648000);
  // One sentence a million words long is one beat, read without splitting it into a million pieces.
  const flat = words.map((w) => ({ ...w, text: 'w' }));
  const one = S.selectForBrief({ words: flat }, null);
  assert.equal(one.selection.universe.units.length, 1);
});

test('a page that loads brief.js and then this file gets the two globals', () => {
  const window = {};
  const ctx = vm.createContext({ window });
  const load = (name) => vm.runInContext('(function(){ var module, exports, require;\n' + readFileSync(new URL(name, SHARED), 'utf8') + '\n})();', ctx);
  load('checks.js');
  assert.throws(() => load('brief-select.js'), /brief-select\.js needs brief\.js loaded first/);
  load('brief.js');
  load('brief-select.js');
  assert.deepEqual(Object.keys(window), ['MarlowChecks', 'MarlowBrief', 'MarlowBriefSelect']);
  const r = window.MarlowBriefSelect.selectForBrief(speak([18, 18]), null);
  assert.equal(r.selection.selected.length, 2);
});
