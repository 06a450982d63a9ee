// The read under node: sentences, windows and their budget, records and their fill, the
// measurements, the reduce into lines and the six-beat plan with its typed edits.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const require = createRequire(import.meta.url);
const R = require('../../shared/the-read.js');
const W = require('../../shared/word-ids.js');
const SHARED = new URL('../../shared/', import.meta.url);

// Sentences of n words each; a word lasts 300 ms with 100 ms between words and `gap` ms after a
// sentence. The last word of each sentence ends with a full stop.
function speech(lengths, { gap = 100, text = (s, i) => `s${s}w${i}` } = {}) {
  const out = [];
  let t = 0;
  lengths.forEach((n, s) => {
    for (let i = 0; i < n; i++) {
      out.push({ text: text(s, i) + (i === n - 1 ? '.' : ''), start_ms: t, end_ms: t + 300 });
      t += 300 + (i === n - 1 ? gap : 100);
    }
  });
  return out;
}

test('sentences end on . ? ! or a gap above 650 ms, never on 650 ms itself', () => {
  const at = (texts, gaps) => {
    let t = 0;
    return texts.map((text, i) => {
      const w = { text, start_ms: t, end_ms: t + 100 };
      t += 100 + (gaps[i] ?? 0);
      return w;
    });
  };
  const rows = [
    [['Really?', 'yes'], {}, [[0, 0], [1, 1]]],
    [['wow!', 'ok.'], {}, [[0, 0], [1, 1]]],
    [['no', 'stop'], { 0: 651 }, [[0, 0], [1, 1]]],
    [['no', 'stop'], { 0: 650 }, [[0, 1]]],
    [['a', 'b', 'c'], {}, [[0, 2]]],
    [['"quoted."', 'x'], {}, [[0, 1]]],
  ];
  for (const [texts, gaps, want] of rows) {
    assert.deepEqual(R.sentences(at(texts, gaps)).map((s) => [s.i0, s.i1]), want, JSON.stringify(texts) + JSON.stringify(gaps));
  }
  const ws = W.assignWordIds(speech([2, 1]));
  assert.deepEqual(R.sentences(ws), [
    { id: 0, i0: 0, i1: 1, text: 's0w0 s0w1.', startMs: 0, endMs: 700, startId: ws[0].id, endId: ws[1].id, words: 2 },
    { id: 1, i0: 2, i1: 2, text: 's1w0.', startMs: 800, endMs: 1100, startId: ws[2].id, endId: ws[2].id, words: 1 },
  ]);
  assert.deepEqual(R.sentences(null), []);
});

test('windows: 13 sentences of 40 words are two windows; the cap and the read counts', () => {
  const ss = R.sentences(speech(Array(13).fill(40)));
  const two = R.buildWindows(ss);
  assert.deepEqual(two.windows.map((w) => [w.firstSentenceId, w.lastSentenceId, w.words]), [[0, 11, 480], [12, 12, 40]]);
  assert.deepEqual([two.planned, two.capped, two.sentences_read, two.sentences_total], [2, false, 13, 13]);
  assert.deepEqual([two.chars_per_token, two.context_tokens, two.prompt_ceiling_tokens], [4.33, 4096, 3676]);
  const w0 = two.windows[0];
  assert.equal(w0.prompt_chars, w0.prompt.length + R.INSTRUCTIONS.length);
  assert.equal(w0.prompt_tokens_est, Math.ceil(w0.prompt_chars / 4.33));
  assert.equal(w0.budget_tokens, 3676);
  assert.deepEqual([w0.startMs, w0.startId, w0.endId], [0, ss[0].startId, ss[11].endId]);

  const capped = R.buildWindows(R.sentences(speech(Array(40).fill(40))), { maxWindows: 2 });
  assert.deepEqual([capped.planned, capped.capped, capped.sentences_read], [2, true, 24]);
  // At least one window whatever the options say; a window always holds a whole sentence.
  for (const opts of [{ maxWindows: 0 }, { maxWindows: -3 }, { maxWindows: NaN }, { wordsPerWindow: 0 }, { wordsPerWindow: 'x' }]) {
    assert.ok(R.buildWindows(ss, opts).planned >= 1, JSON.stringify(opts));
  }
  assert.equal(R.buildWindows(ss, { wordsPerWindow: 0 }).windows[0].words, 40);
  assert.equal(R.buildWindows([], {}).planned, 0);
  assert.equal(R.buildWindows([], {}).sentences_read, 0);
});

test('the instructions and the prompt, byte for byte', () => {
  assert.equal(R.INSTRUCTIONS, 'You are reading a transcript segment of a recording, the way an editor reads it before cutting. ' +
    'Report only what this segment shows. Do not invent names, times or events. ' +
    'Quote ids must be sentence ids from the segment you were given.');
  const ss = R.sentences(speech([2, 1]));
  assert.equal(R.windowPrompt({ sentences: ss }), [
    'Transcript segment (each line: [sentence id] text):', '', '[0] s0w0 s0w1.', '[1] s1w0.', '',
    'Report this segment: who is speaking, what happened in one line, the emotional beat,',
    'a laugh or reaction if there is one (its sentence id, else -1), energy 0-100, the topic,',
    'and the sentence id range that your one line rests on.',
  ].join('\n'));
  // Markup and newlines in a word are carried as data.
  assert.match(R.windowPrompt({ sentences: [{ id: 0, text: '<b>\nx' }] }), /\[0\] <b>\nx/);
  assert.deepEqual(R.RECORD_FIELDS, ['speaker', 'happened', 'emotion', 'energy', 'topic', 'reactionSentenceId', 'reactionKind',
    'quoteStartId', 'quoteEndId']);
  assert.deepEqual([R.estTokens(0), R.estTokens(4.33), R.estTokens(4.34), R.estTokens(17_707)], [0, 1, 2, 4090]);
});

test('a window over the context budget throws in strict mode with the exact text, and passes when not strict', () => {
  const huge = speech([1], { text: () => 'y'.repeat(20_000) });
  const ss = R.sentences(huge);
  const chars = R.windowPrompt({ sentences: ss }).length + R.INSTRUCTIONS.length;
  const est = Math.ceil(chars / 4.33);
  assert.throws(() => R.buildWindows(ss), {
    message: `read: window 0 is over the context budget: ${est} tokens estimated from ${chars} chars at 4.33 chars/token, ` +
      'ceiling 3676 (context 4096 less 420 reserved for the answer)',
  });
  assert.throws(() => R.buildLedger(huge, []), /over the context budget/);
  assert.equal(R.buildWindows(ss, { strict: false }).planned, 1);
  assert.throws(() => R.buildWindows(ss, { strict: 0 }), /over the context budget/, 'only an explicit false turns strictness off');
  // The edge: 3676 tokens pass, one character more does not.
  const fits = Math.floor(3676 * 4.33);
  assert.equal(R.assertWindowBudget({ index: 3, prompt_chars: fits }), true);
  assert.throws(() => R.assertWindowBudget({ index: 3, prompt_chars: fits + 1 }), /window 3 is over/);
});

test('record fill: what counts as usable, against the window\'s sentence range', () => {
  const win = { firstSentenceId: 4, lastSentenceId: 9 };
  const full = { speaker: 'Ana', happened: 'x', emotion: 'calm', energy: 50, topic: 't', reactionSentenceId: -1, reactionKind: 'none',
    quoteStartId: 4, quoteEndId: 9 };
  assert.deepEqual(R.recordFill(full, win), { filled: 9, of: 9, rate: 1, missing: [] });
  const rows = [
    [{ energy: 'abc' }, ['energy']], [{ energy: 101 }, ['energy']], [{ energy: -0.5 }, ['energy']], [{ energy: '0' }, []],
    [{ energy: NaN }, ['energy']], [{ energy: null }, ['energy']], [{ reactionSentenceId: 3 }, ['reactionSentenceId']],
    [{ reactionSentenceId: 10 }, ['reactionSentenceId']], [{ reactionSentenceId: 9 }, []],
    [{ quoteStartId: 3, quoteEndId: Infinity }, ['quoteStartId', 'quoteEndId']], [{ speaker: '   ' }, ['speaker']],
    [{ happened: 5 }, ['happened']], [{ reactionKind: '' }, ['reactionKind']], [{ topic: null }, ['topic']],
  ];
  for (const [change, missing] of rows) {
    assert.deepEqual(R.recordFill({ ...full, ...change }, win).missing, missing, JSON.stringify(change));
  }
  // Without a window an id only has to be at least 0.
  assert.deepEqual(R.recordFill({ ...full, quoteStartId: 400, reactionSentenceId: 0 }, null).missing, []);
  assert.deepEqual(R.recordFill(null, win).filled, 0);
});

test('the ledger: records matched to windows by their own field, normalised, and the budget kept', () => {
  const words = speech(Array(13).fill(40));
  const records = [
    { window: 1, speaker: ' Ana ', energy: 'abc', reactionKind: ' LAUGH ' },
    { window: 1, topic: 42, quoteStartId: 11 },
    { window: 99, happened: 'late' },
    { speaker: null, energy: 250, reactionSentenceId: '3' },
    null,
  ];
  const l = R.buildLedger(words, records, { backend: 'deterministic', angles: [{ label: 'Wide' }] });
  assert.deepEqual(l.records.map((r) => r.window), [1, 1, 1, 1, 1]);
  const [a, b, c, d] = l.records;
  assert.deepEqual([a.speaker, a.energy, a.reactionKind, a.quoteStartId, a.quoteEndId], ['Ana', -1, 'laugh', 12, 12]);
  assert.ok(a.fill.missing.includes('energy'));
  assert.deepEqual([b.topic, b.quoteStartId, b.fill.missing.includes('quoteStartId')], ['42', 11, true]);
  assert.equal(c.happened, 'late');
  assert.deepEqual([d.energy, d.reactionSentenceId, d.reactionKind, d.speaker, d.wall_ms], [100, 3, 'none', '', 0]);
  assert.deepEqual(Object.keys(a), ['window', 'speaker', 'happened', 'emotion', 'energy', 'topic', 'reactionSentenceId',
    'reactionKind', 'quoteStartId', 'quoteEndId', 'wall_ms', 'output_chars', 'fill']);
  assert.equal(W.hasWordIds(l.words), true);
  assert.equal(l.windows.length, 2);
  assert.equal(l.windows[0].prompt, undefined);
  assert.equal(l.windows[0].sentences, undefined);
  assert.deepEqual(l.budget, { chars_per_token: 4.33, context_tokens: 4096, prompt_ceiling_tokens: 3676, words_per_window: 450, max_windows: 24 });
  assert.deepEqual([l.backend, l.duration_ms, l.capped, l.windows_planned], ['deterministic', words.at(-1).end_ms, false, 2]);
  assert.equal(R.buildLedger(words, [], {}).backend, 'unknown');
  // A record with no window field goes by its position in the list.
  assert.deepEqual(R.buildLedger(words, [{}, {}]).records.map((r) => r.window), [0, 1]);

  const sum = R.fillSummary(l);
  assert.equal(sum.windows, 5);
  assert.equal(sum.of, 45);
  assert.equal(sum.worst.window, 1);
  assert.deepEqual(R.fillSummary({ records: [] }), { filled: 0, of: 0, rate: 0, windows: 0, worst: null });
});

test('dead air and the gap after a word', () => {
  const words = W.assignWordIds([{ text: 'a', start_ms: 0, end_ms: 100 }, { text: 'b', start_ms: 700, end_ms: 800 },
    { text: 'c', start_ms: 1399, end_ms: 1500 }, { text: 'd', start_ms: 13_845, end_ms: 14_000 }]);
  assert.deepEqual(R.deadAir(words), {
    count: 2, total_ms: 600 + 12_345, threshold_ms: 600,
    gaps: [{ ms: 600, at_ms: 100, afterWordId: words[0].id }, { ms: 12_345, at_ms: 1500, afterWordId: words[2].id }],
  });
  assert.equal(R.deadAir(words, 599).count, 3);
  assert.equal(R.deadAir(words, 'x').threshold_ms, 600);
  assert.deepEqual([R.gapAfter(words, 0), R.gapAfter(words, 3), R.gapAfter(words, -1), R.gapAfter(words, 1.6)], [600, -1, -1, 12_345]);
  assert.equal(R.deadAir([{ text: 'one', start_ms: 0, end_ms: 10_000 }]).count, 0);
});

test('energy peaks from audio samples by bucket mean, else from speech density', () => {
  const words = W.assignWordIds(speech(Array(30).fill(10)));
  const energy = [
    { t_ms: 0, rms: 0.9 }, { t_ms: 14_999, rms: 0.1 }, // bucket 0, with the two below: mean 0.2625
    { t: 20, v: 0.6 }, // bucket 1
    { t_ms: 31_000, rms: 0.6 }, // bucket 2: ties bucket 1, later
    { t_ms: 46_000, rms: 0.2 }, { rms: 0.05 }, { t_ms: 'x', rms: NaN },
  ];
  const peaks = R.energyPeaks(words, { energy });
  assert.equal(peaks.source, 'audio_energy');
  assert.equal(peaks.buckets, 4);
  // A sample without a time counts at 0, one without a value as 0: bucket 3 (0.2) drops out.
  assert.deepEqual(peaks.peaks.map((p) => [p.at_ms, p.value]), [[0, 0.263], [15_000, 0.6], [30_000, 0.6]]);
  assert.equal(peaks.peaks[1].wordId, words.find((w) => w.end_ms >= 15_000).id);

  const dense = R.energyPeaks(words, { bucketMs: 10_000, topN: 2 });
  assert.equal(dense.source, 'speech density');
  assert.equal(dense.buckets, Math.ceil(words.at(-1).end_ms / 10_000));
  assert.equal(dense.peaks.length, 2);
  assert.ok(dense.peaks[0].at_ms < dense.peaks[1].at_ms);
  assert.equal(dense.peaks[0].value, 25 / 10);

  const one = R.energyPeaks(W.assignWordIds([{ text: 'hi', start_ms: 0, end_ms: 2000 }]));
  assert.deepEqual([one.buckets, one.peaks.length, one.peaks[0].value], [1, 1, 1 / 15]);
  // With fewer buckets holding words than peaks asked for, empty buckets take part.
  const sparse = R.energyPeaks(W.assignWordIds([{ text: 'a', start_ms: 0, end_ms: 100 }, { text: 'b', start_ms: 60_000, end_ms: 61_000 }]));
  assert.deepEqual(sparse.peaks.map((p) => [p.at_ms, p.value]), [[0, 1 / 15], [15_000, 0], [60_000, 1 / 15]]);
  assert.deepEqual(R.energyPeaks([], {}), { source: 'none', peaks: [], buckets: 0, bucket_ms: 15_000 });
  // A recording that claims to end at 1e15 ms does not allocate a bucket per 15 s.
  const far = R.energyPeaks(W.assignWordIds([{ text: 'a', start_ms: 0, end_ms: 1e15 }]), { topN: 1e9 });
  assert.equal(far.buckets, Math.ceil(1e15 / 15_000));
  assert.equal(far.peaks.length, 1000);
});

test('angles: labels required, the first is read and carries sound unless told otherwise', () => {
  const got = R.normalizeAngles([{ label: ' Wide ' }, { label: '' }, { label: 'Close', index: 7, read: true, speaker: ' Ana ' },
    { label: 'Side', read: 'yes', role: 'b-roll', speaker_aware: 'true', speaker_reason: 'no lavalier' }, null, 'x',
    { label: 'Top', index: NaN }]);
  assert.deepEqual(got, [
    { label: 'Wide', index: 0, read: true, role: 'sound and picture', speaker: null, speaker_aware: false, speaker_reason: null },
    { label: 'Close', index: 7, read: true, role: 'picture', speaker: 'Ana', speaker_aware: false, speaker_reason: null },
    { label: 'Side', index: 3, read: false, role: 'b-roll', speaker: null, speaker_aware: false, speaker_reason: 'no lavalier' },
    { label: 'Top', index: 6, read: false, role: 'picture', speaker: null, speaker_aware: false, speaker_reason: null },
  ]);
  assert.deepEqual(R.normalizeAngles([{ label: 'A', read: false }])[0].read, false);
});

test('speaker names: placeholders dropped, a first name folded into the full name', () => {
  const recs = (...names) => names.map((speaker) => ({ speaker }));
  const who = R.speakerNames(recs('unknown', 'speaker 623', 'N/A', 'Alpha', 'Alpha Beta'));
  assert.deepEqual([who.names, who.labels, who.dropped, who.labelled], [['Alpha Beta'], 5, 4, 5]);
  const placeholders = ['', '???', '---', '__', 'The unknown speaker', 'an unidentified voice', 'Speaker_2', 'spk-07', 'narrator',
    'participants', 'No one', 'TBD', 'undefined', 'Someone', 'one other', '(?)'];
  for (const p of placeholders) assert.equal(R.isPlaceholderName(p), true, p);
  for (const real of ['Unknown Pleasures', 'Speakerman', 'Nadia', 'Other Side', 'Person 2 Smith', 'O\u2019Brien'])
    assert.equal(R.isPlaceholderName(real), false, real);
  assert.equal(R.normName('  O\u2019Brien — the Host!! '), "o'brien the host");
  const many = R.speakerNames(recs('A1', 'B2', 'C3', 'D4', 'E5', 'F6', 'G7', 'H8', 'a1'));
  assert.deepEqual([many.names.length, many.more, many.labels], [6, 2, 8]);
  assert.equal(many.anchor.speaker, 'A1');
  assert.deepEqual(R.speakerNames(null).names, []);
});

test('topics: near-duplicates fold at half overlap, stopword-only labels only with their own text', () => {
  const recs = (...topics) => topics.map((topic) => ({ topic }));
  const three = R.collapseTopics(recs('content creation', 'content creation and monetization', 'Hollywood'));
  assert.deepEqual([three.printed, three.labels, three.folded, three.groups], [['content creation', 'Hollywood'], 3, 1, 2]);
  const stop = R.collapseTopics(recs('the', 'The', 'the economy', 'of'));
  assert.deepEqual(stop.printed, ['the', 'the economy', 'of']);
  assert.deepEqual(R.topicTokens('The Economics of Films-and-Glasses, plus bus'), ['economic', 'film', 'glasse', 'plu', 'bus']);
  assert.deepEqual([R.topicOverlap(['a', 'b'], ['b']), R.topicOverlap([], ['b']), R.topicOverlap(['a'], ['b'])], [1, 0, 0]);
  const lots = R.collapseTopics(recs(...Array.from({ length: 11 }, (_, i) => `topic${i} unique${i}`)));
  assert.deepEqual([lots.printed.length, lots.more], [8, 3]);
});

test('the angle line names where words and times come from, and a speaker map only when supported', () => {
  const angles = (list) => R.normalizeAngles(list);
  assert.equal(R.angleLine([]), null);
  assert.equal(R.angleLine(angles([{ label: 'Wide' }])).text, 'Read from Wide, the only angle imported.');
  assert.deepEqual(R.angleLine(angles([{ label: 'Wide', speaker: 'Ana', speaker_aware: true },
    { label: 'Close', speaker: 'Ben', speaker_aware: true }])), {
    text: 'Read across 2 angles: Wide (sound and picture), Close (picture). The words and every time here come from Wide. ' +
      'Speaker by angle: Wide = Ana, Close = Ben.',
    claim: true,
  });
  assert.equal(R.angleLine(angles([{ label: 'Wide', read: false }, { label: 'Close', read: true }, { label: 'Top', read: true, speaker_reason: 'one mic' }])).text,
    'Read across 3 angles: Wide (sound and picture), Close (picture), Top (picture). The words and every time here come from ' +
    'Close and Top. No speaker is claimed per angle: one mic.');
  assert.match(R.angleLine(angles([{ label: 'Wide', read: false }, { label: 'Close' }])).text,
    /come from Wide\. No speaker is claimed per angle, because the angle signal did not carry one\.$/);
});

// A small recording: six sentences of ten words, 4 s each, with a laugh and a pause in it.
function ledger(records, opts = {}) {
  const words = speech(Array(6).fill(10), { gap: 100 });
  if (opts.laughGap !== undefined) {
    // The second sentence ends "[laughter]."; stretch the gap after it.
    words[19].text = '[laughter]';
    const shift = opts.laughGap - 100;
    for (let i = 20; i < words.length; i++) {
      words[i].start_ms += shift;
      words[i].end_ms += shift;
    }
  }
  return R.buildLedger(words, records, opts);
}

test('the read\'s lines in order, each anchored and resolved', () => {
  const records = [
    { window: 0, speaker: 'Ana Lima', happened: 'The host opens', energy: 40, topic: 'content creation', quoteStartId: 0, quoteEndId: 1 },
    { window: 0, speaker: 'Ana', topic: 'content creation and monetization', energy: 90, quoteStartId: 2 },
    { window: 0, speaker: 'unknown', topic: 'Hollywood' },
  ];
  const l = ledger(records, { laughGap: 640 });
  const read = R.reduceRead(l);
  const texts = read.lines.map((x) => x.text);
  assert.equal(texts[0], 'Who is in this: Ana Lima (named by the read, not by diarization).');
  assert.match(texts[1], /^First laugh at 00:00:07, with a 640ms pause after it\.$/);
  assert.equal(read.lines[1].corroborated, true);
  assert.deepEqual(read.lines[1].reaction, { kind: 'laugh', conf: 0.95, sources: ['transcript'] });
  assert.match(texts[2], /^Energy peaks at 00:00:00, 00:00:15 \(speech density\)\.$/);
  assert.equal(texts[3], '2 topics: content creation, Hollywood (3 labels, 1 folded as near-duplicates).');
  assert.equal(texts[4], '1 pauses holding 0.6s of dead air, first at 00:00:07.');
  assert.equal(read.lines.length, 5);
  assert.equal(read.text, texts.join('\n'));
  assert.equal(read.claims, 5);
  assert.equal(read.unresolved_claims, 0);
  assert.deepEqual(read.lines[0].span, { startId: l.sentences[0].startId, endId: l.sentences[1].endId });
  assert.equal(read.lines[0].start_ms, 0);
  assert.deepEqual(read.sources, {
    angles: 'no angle list reached the read', angles_named: [], speaker_by_angle: false, who: 'on-device read',
    reaction: 'on-device read, timed from word ids, pause after it measured', energy: 'speech density',
    dead_air: 'word timings', topics: 'on-device read',
  });
  assert.deepEqual(read.topics, { printed: ['content creation', 'Hollywood'], groups: 2, labels: 3, folded: 1, more: 0 });

  const short = R.reduceRead(ledger([{ window: 0 }], { laughGap: 390 }));
  assert.match(short.lines[1].text, /, heard by the read with no pause under it\.$/);
  assert.equal(short.lines[1].corroborated, false);
  assert.equal(short.lines[0].text, 'Who is in this: the read named nobody in 1 windows.');
  assert.equal(short.sources.reaction, 'on-device read, timed from word ids, nothing in the timings under it');
  assert.equal(R.reduceRead(ledger([{ speaker: 'speaker 1' }, { speaker: '??' }])).lines[0].text,
    'Who is in this: one voice, the read did not get a name.');
  assert.equal(R.reduceRead(ledger([{}, {}])).lines[1].text, 'No laugh or reaction found in 2 windows.');
  assert.equal(R.reduceRead({ ...ledger([]), dead_air: R.deadAir([]) }).lines.at(-1).text,
    'No pause reaches 600ms, so there is no dead air to cut.');
});

test('a quote outside the record\'s window is re-anchored aloud; a stale span stays unresolved', () => {
  const l = ledger([{ window: 0, speaker: 'Ana', quoteStartId: 40, quoteEndId: 41 }]);
  const read = R.reduceRead(l);
  const who = read.lines[0];
  assert.equal(who.reanchored, 'the quote span 40 to 41 is outside this window, so the claim points at the window instead');
  assert.equal(who.tc, '00:00:00');
  assert.deepEqual(R.recordSpan(l, { window: 0, quoteStartId: 3, quoteEndId: 1 }), { startId: l.sentences[3].startId, endId: l.sentences[3].endId });
  assert.equal(R.recordSpan({ sentences: [] }, { quoteStartId: 0 }), null);

  // The same ledger after one word was re-transcribed: its claims no longer resolve.
  const stale = { ...l, words: W.assignWordIds(l.words.map((w, i) => (i === 0 ? { ...w, text: 'edited' } : w))) };
  const again = R.reduceRead(stale);
  assert.equal(again.lines[0].tc, null);
  assert.equal(again.lines[0].unresolved, 'unknown word id ' + l.words[0].id);
  assert.ok(again.unresolved_claims >= 1);
});

test('the read says so when it stopped at the window cap', () => {
  const words = speech(Array(20).fill(40));
  const l = R.buildLedger(words, [], { maxWindows: 1 });
  assert.equal(l.capped, true);
  const last = R.reduceRead(l).lines.at(-1).text;
  assert.equal(last, `Read 1 windows of 20 sentences and stopped at the window cap, so this covers the first ${W.timecode(l.windows[0].endMs)}.`);
});

test('the plan: six regions, the record\'s quote first, else the longest free sentence', () => {
  const records = [
    { window: 0, happened: 'The host opens', energy: 40, emotion: 'warm', speaker: 'Ana', quoteStartId: 0, quoteEndId: 0 },
  ];
  const l = ledger(records);
  const plan = R.buildPlan(l, []);
  assert.deepEqual(plan.beats.map((b) => b.function), ['cold open', 'setup', 'turn', 'peak', 'payoff', 'close']);
  assert.equal(plan.beats[0].line, 'The host opens');
  assert.deepEqual([plan.beats[0].emotion, plan.beats[0].energy, plan.beats[0].speaker, plan.beats[0].window], ['warm', 40, 'Ana', 0]);
  // Each sentence anchors at most one beat.
  assert.equal(new Set(plan.beats.map((b) => b.span.startId)).size, plan.beats.length);
  assert.equal(plan.lines[0], `cold open at 00:00:00: The host opens. Will not touch ${((l.sentences[0].endMs - l.sentences[0].startMs) / 1000).toFixed(1)}s at 00:00:00.`);
  assert.deepEqual(plan.beats[1].not_touched, plan.beats[1].span);
  assert.equal(plan.excluded_ms, 0);

  // Without records every beat takes its region's longest sentence and no record's fields.
  const bare = R.buildPlan(ledger([]), []);
  assert.deepEqual([bare.beats[0].window, bare.beats[0].energy, bare.beats[0].emotion], [-1, -1, '']);

  // A long sentence line is cut at 177 characters.
  const longWords = speech([40], { text: (s, i) => 'abcdef' });
  const longPlan = R.buildPlan(R.buildLedger(longWords, []), []);
  assert.equal(longPlan.beats[0].line.length, 180);
  assert.ok(longPlan.beats[0].line.endsWith('...'));
});

test('exclusions leave a region without a beat and never drop a note quietly', () => {
  const l = ledger([]);
  const s2 = l.sentences[2];
  const plan = R.buildPlan(l, [
    { exclude: { startId: s2.startId, endId: s2.endId } },
    { exclude: { startId: 'w999-000000000000' } },
    { exclude: {} },
    { exclude: { startMs: 1e9 } },
  ]);
  assert.equal(plan.beats.length, 5);
  assert.ok(!plan.beats.some((b) => b.span.startId === s2.startId));
  assert.deepEqual(plan.beats.map((b) => b.function), ['cold open', 'setup', 'peak', 'payoff', 'close']);
  assert.deepEqual(plan.refusals, [
    { edit: 1, kind: 'exclude', reason: 'unknown word id w999-000000000000', text: 'Nothing was excluded: unknown word id w999-000000000000.' },
    { edit: 2, kind: 'exclude', reason: 'the note named no region', text: 'Nothing was excluded: the note named no region.' },
  ]);
  assert.equal(plan.excluded_ms, s2.endMs - s2.startMs);
});

test('typed edits: changes applied in order, each refusal in its own words', () => {
  const l = ledger([]);
  const first = l.sentences[0];
  const edits = [
    { beat: 7, text: 'never' },
    { beat: 0, function: 'climax' },
    { beat: 1, function: 'peak', text: '  new line  ' },
    { beat: 2, protect: { startId: 'w1-stale00000000' } },
    { beat: 2, protect: {} },
    { beat: 3, protect: { startId: first.startId, endId: first.endId } },
    { text: 'no beat named, ignored' },
    { beat: 'x' },
    { beat: 0.4, text: 'rounded to beat 0' },
  ];
  const plan = R.buildPlan(l, edits);
  assert.deepEqual(plan.refusals.map((r) => [r.edit, r.kind, r.reason, r.text]), [
    [0, 'beat', 'no beat 7', 'Cannot change beat 7: this plan has 6 beats.'],
    [1, 'function', 'unknown function climax', 'Kept cold open: a beat is one of cold open, setup, turn, peak, payoff, close.'],
    [3, 'protect', 'unknown word id w1-stale00000000',
      'Cannot hold that span on turn: unknown word id w1-stale00000000. The beat still keeps the line it rests on.'],
    [4, 'protect', 'the note named no span', 'Cannot hold that span on turn: the note named no span. The beat still keeps the line it rests on.'],
    [7, 'beat', 'no beat x', 'Cannot change beat x: this plan has 6 beats.'],
  ]);
  const [b0, b1, b2, b3] = plan.beats;
  assert.deepEqual([b0.function, b0.line, b0.edited], ['cold open', 'rounded to beat 0', true]);
  assert.deepEqual([b1.function, b1.line, b1.edited], ['peak', 'new line', true]);
  assert.deepEqual([b2.edited, b2.not_touched], [false, b2.span]);
  assert.deepEqual([b3.not_touched, b3.not_touched_ms, b3.edited], [{ startId: first.startId, endId: first.endId }, first.endMs - first.startMs, true]);
  assert.deepEqual(plan.edits, edits);
  assert.notEqual(plan.edits, edits);
});

test('a re-flow is arithmetic: twice the same beats and lines, and never a re-read', () => {
  const l = ledger([{ window: 0, speaker: 'Ana', happened: 'Opens', energy: 10, quoteStartId: 0 }], { laughGap: 700 });
  const edits = [{ beat: 1, text: 'changed' }, { exclude: { startMs: 0, endMs: 10 } }];
  const a = R.reflowPlan(l, edits);
  const b = R.reflowPlan(l, edits);
  assert.deepEqual(a.beats, b.beats);
  assert.deepEqual(a.lines, b.lines);
  assert.equal(a.reread, false);
  assert.ok(a.reflow_ms >= 0 && Number.isFinite(a.reflow_ms));
  const all = R.read(l, edits);
  assert.deepEqual(Object.keys(all), ['version', 'read', 'plan', 'windows', 'fill', 'backend', 'capped']);
  assert.deepEqual(all.plan.lines, a.lines);
});

test('hostile input: wrong types, NaN times, __proto__ keys and a 200,000-word transcript', () => {
  const words = [null, 5, 'x', { text: NaN, start_ms: 'soon', end_ms: -Infinity }, { text: 'a'.repeat(1 << 20), start_ms: 9, end_ms: 1 },
    { text: '<script>\n', start_ms: Infinity, end_ms: NaN }];
  const records = [null, 1, 'r', [], JSON.parse('{"__proto__": {"speaker": "Evil"}, "window": "__proto__", "energy": "1e400"}'),
    { speaker: { toString: null }, topic: [1, 2], quoteStartId: {}, reactionSentenceId: NaN, window: -5 }];
  const l = R.buildLedger(words, records, { strict: false, energy: [null, { t_ms: NaN }, 'x'], angles: 'no', bucketMs: -1, topN: 'x' });
  assert.equal(l.records.length, 6);
  assert.equal(({}).speaker, undefined);
  const all = R.read(l, [null, 3, { beat: {} }, { exclude: 'x' }, { protect: null, beat: 0 }]);
  assert.equal(all.version, 1);
  for (const bad of [null, {}, 5, { words: 'x', records: {}, sentences: 3, windows: null, energy: 'x', dead_air: [] }]) {
    assert.equal(R.read(bad).version, 1);
    assert.equal(R.reflowPlan(bad).reread, false);
  }
  assert.throws(() => R.buildLedger(words, records), /over the context budget/);

  const big = Array.from({ length: 200_000 }, (_, i) => ({ text: i % 12 === 11 ? 'end.' : 'word', start_ms: i * 350, end_ms: i * 350 + 300 }));
  const bl = R.buildLedger(big, [{ window: 0, topic: 'x' }]);
  assert.equal(bl.windows.length, 24);
  assert.equal(bl.capped, true);
  assert.equal(bl.sentences.length, 200_000 / 12 | 0 + 1);
  assert.ok(R.read(bl).read.lines.at(-1).text.startsWith('Read 24 windows of'));
});

test('a page loads the three files in order and gets one global each', () => {
  const window = {};
  const ctx = vm.createContext({ window });
  const load = (name) =>
    vm.runInContext('(function(){ var module, exports, require;\n' + readFileSync(new URL(name, SHARED), 'utf8') + '\n})();', ctx);
  assert.throws(() => load('the-read.js'), /the-read\.js needs word-ids\.js and reactions\.js loaded first/);
  load('word-ids.js');
  load('reactions.js');
  load('the-read.js');
  assert.deepEqual(Object.keys(window), ['MarlowWordIds', 'MarlowReactions', 'MarlowRead']);
  const l = window.MarlowRead.buildLedger(speech([3, 3]), []);
  assert.equal(JSON.stringify(l), JSON.stringify(R.buildLedger(speech([3, 3]), [])));
});
