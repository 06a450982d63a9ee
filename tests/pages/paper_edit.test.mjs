// The paper edit under node: units and their ids cut from conversations and clips, the summary the
// model reads, the contract's check with its sentences, assembly through the edit actions, the
// read-back of the cut and where nominated sounds land.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const require = createRequire(import.meta.url);
const P = require('../../shared/paper-edit.js');
const O = require('../../shared/program-ops.js');
const SHARED = new URL('../../shared/', import.meta.url);

const w = (text, start_ms, end_ms) => ({ text, start_ms, end_ms });
// Words spread evenly over a stretch, one per 300 ms.
function said(text, from) {
  return text.split(' ').map((t, i) => w(t, from + i * 300, from + i * 300 + 250));
}
const byKind = (t, kind) => t.units.filter((u) => u.kind === kind);
const unitById = (t, id) => t.units.find((u) => u.id === id);

test('loading needs its four siblings and says which', () => {
  const window = {};
  const ctx = vm.createContext({ window });
  const load = (name) => vm.runInContext('(function(){ var module, exports, require;\n' + readFileSync(new URL(name, SHARED), 'utf8') + '\n})();', ctx);
  load('checks.js');
  const need = /^Error: paper-edit\.js needs program-edl\.js, program-ops\.js, brief-select\.js and grid-calibration\.js loaded first$/;
  assert.throws(() => load('paper-edit.js'), need);
  load('program-edl.js');
  load('program-ops.js');
  assert.throws(() => load('paper-edit.js'), need);
  load('brief.js');
  load('brief-select.js');
  load('grid-calibration.js');
  load('paper-edit.js');
  assert.equal(typeof window.MarlowPaperEdit.buildUnits, 'function');
  assert.equal(window.MarlowPaperEdit.PROMPT, P.PROMPT);
});

test('times in sentences: integer tenths with halves up, and the window', () => {
  const rows = [
    [12250, '0:12.3', '12.3s'], [12249, '0:12.2', '12.2s'], [0, '0:00.0', '0.0s'], [-5, '0:00.0', '0.0s'], [59950, '1:00.0', '60.0s'],
    [3599999, '60:00.0', '3600.0s'], [NaN, '0:00.0', '0.0s'], [Infinity, '0:00.0', '0.0s'], [12249.5, '0:12.3', '12.3s'],
  ];
  for (const [ms, c, s] of rows) {
    assert.equal(P.clock(ms), c, String(ms));
    assert.equal(P.seconds(ms), s, String(ms));
  }
  assert.deepEqual(P.windowFor(180000), [165600, 194400]);
  assert.deepEqual(P.windowFor(1000), [920, 1080]);
  assert.deepEqual(P.windowFor(14400000), [13248000, 15552000]);
});

test('the placer: lead and pad from the word grid, never into a neighbour, never splitting a word', () => {
  assert.equal(P.LEAD_MS, 346);
  assert.equal(P.PAD_MS, 50);
  const place = P.placer([w('a', 1000, 1400), w('b', 1500, 2000), w('c', 5000, 5500), w('d', 5520, 6000)], 6010);
  const rows = [
    // a start with room before it goes the full lead ahead; the end the full pad past
    [[5000, 5500], { from: 4654, to: 5520 }],
    // the previous word ends close: the start stops at its end plus the pad
    [[1500, 2000], { from: 1450, to: 2050 }],
    // a word crossing either edge keeps the edge where it is
    [[1200, 5700], { from: 1200, to: 5700 }],
    // the start is never below 0, the end never past the duration
    [[100, 6000], { from: 0, to: 6010 }],
    // at least 1 ms long
    [[3000, 3000], { from: 2654, to: 3050 }],
  ];
  for (const [[a, b], want] of rows) assert.deepEqual(place(a, b), want, `${a}-${b}`);
  const bare = P.placer([], null);
  assert.deepEqual(bare(0, 0), { from: 0, to: 50 });
  assert.deepEqual(P.placer([], 10)(20, 20), { from: 0, to: 10 });
});

function conversation() {
  return {
    groups: [{
      id: 'g1', durationMs: 30000,
      lavs: [
        { speaker: 'ann', words: said('So what did you build last year?', 1000) },
        { speaker: 'bob', words: said('A small boat.', 5600).concat(said('It floats.', 6700)) },
      ],
      reactions: [{ kind: 'laugh', at_ms: 8500, heard: true }],
    }],
  };
}

test('a conversation: question, answer, sentences, a laugh with its room, dead air and the topic', () => {
  const t = P.buildUnits(conversation());
  assert.equal(t.kind, 'marlow-paper-edit-units');
  assert.deepEqual(t.sources, [{ id: 'g1', kind: 'group', durationMs: 30000, speakers: ['ann', 'bob'] }]);
  const [q] = byKind(t, 'question');
  const [a] = byKind(t, 'answer');
  const [l] = byKind(t, 'laugh');
  const [topic] = byKind(t, 'topic');
  assert.equal(q.text, 'So what did you build last year?');
  assert.equal(a.answers, q.id);
  assert.equal(a.summary, 'answers ' + q.id + ': A small boat.');
  assert.equal(topic.label, q.text);
  assert.equal(q.in, topic.id);
  assert.equal(a.in, topic.id);
  // "It floats." ends at 7250; the laugh 1,250 ms later has the room from its placed end (7300) on.
  const line = byKind(t, 'sentence').find((s) => s.text === 'It floats.');
  assert.equal(l.after, line.id);
  assert.equal(line.laugh, l.id);
  assert.equal(a.laugh, l.id);
  assert.deepEqual(l.range, { from: 7300, to: 10000 });
  assert.equal(l.heard, true);
  assert.equal(l.under_talk, false);
  const [p] = byKind(t, 'pause');
  assert.deepEqual(p.range, { from: 3050 + 50, to: 5600 - 346 });
  assert.equal(p.summary, 'nobody talks for 2.2s');
  assert.match(t.units.map((u) => u.id).join(' '), /^t1-[0-9a-f]{4} q1-[0-9a-f]{4} s1-[0-9a-f]{4} p1-[0-9a-f]{4} a1-[0-9a-f]{4} s2-[0-9a-f]{4} s3-[0-9a-f]{4} l1-[0-9a-f]{4}$/);
});

test('turns: backchannels and murmurs become crosstalk, tag questions do not ask', () => {
  // ann talks, bob says "Yeah." between her sentences, ann carries on within 2 s.
  const back = P.buildUnits({ groups: [{ id: 'g', lavs: [
    { speaker: 'ann', words: said('I went down to the harbour.', 0).concat(said('The boats were all gone.', 2400)) },
    { speaker: 'bob', words: [w('Yeah.', 1900, 2200)] },
  ] }] });
  const turns = back.units.filter((u) => ['turn', 'question', 'answer'].includes(u.kind));
  assert.equal(turns.length, 1);
  assert.equal(turns[0].speaker, 'ann');
  assert.equal(turns[0].crosstalk, 1);
  assert.ok(!back.units.some((u) => u.speaker === 'bob'));

  // bob murmurs under ann's question and answers 3 s after it ends.
  const murmur = P.buildUnits({ groups: [{ id: 'g', lavs: [
    { speaker: 'ann', words: said('What did you make of the whole thing?', 0) },
    { speaker: 'bob', words: [w('mm', 1000, 1200)].concat(said('It was a mess honestly.', 5300)) },
  ] }] });
  const [q] = byKind(murmur, 'question');
  const [a] = byKind(murmur, 'answer');
  assert.equal(q.crosstalk, 1);
  assert.equal(q.cut_by, undefined);
  assert.equal(a.answers, q.id);
  assert.equal(a.text, 'It was a mess honestly.');

  // A 20-second turn: a tag question at the end does not ask; a real question of four words does.
  const long = (last) => P.buildUnits({ groups: [{ id: 'g', lavs: [
    { speaker: 'ann', words: Array.from({ length: 40 }, (_, i) => w(i % 8 === 7 ? 'on.' : 'and', i * 480, i * 480 + 400)).concat(said(last, 19500)) },
    { speaker: 'bob', words: said('Sure.', 25000) },
  ] }] });
  assert.equal(byKind(long('right?'), 'question').length, 0);
  assert.equal(byKind(long('what did you think?'), 'question').length, 1);
});

test('a long turn is cut into beats, each sentence inside the beat that holds it', () => {
  let words = [];
  for (let i = 0; i < 12; i++) words = words.concat(said('We kept the boat in the shed all winter long.', i * 4000));
  const t = P.buildUnits({ groups: [{ id: 'g', lavs: [{ speaker: 'ann', words }] }] });
  const [turn] = byKind(t, 'turn');
  const beats = byKind(t, 'beat');
  assert.ok(beats.length >= 2, P.summary(t));
  for (const b of beats) {
    assert.equal(b.in, turn.id);
    assert.ok(b.range.from >= turn.range.from && b.range.to <= turn.range.to);
  }
  for (const s of byKind(t, 'sentence')) {
    const holder = unitById(t, s.in);
    assert.equal(holder.kind, 'beat');
    assert.ok(s.range.from >= holder.range.from - P.LEAD_MS && s.range.to <= holder.range.to, JSON.stringify([s.range, holder.range]));
  }
  // A shorter turn has no beats.
  const short = P.buildUnits({ groups: [{ id: 'g', lavs: [{ speaker: 'ann', words: words.slice(0, 30) }] }] });
  assert.equal(byKind(short, 'beat').length, 0);
});

test('a laugh inside a line is under the talk; a laugh in a silence takes its room out of the dead air', () => {
  const t = P.buildUnits({ groups: [{ id: 'g', durationMs: 30000, lavs: [
    { speaker: 'ann', words: said('one two three four five six seven eight nine ten.', 0).concat(said('We went home.', 12000)) },
  ], reactions: [{ kind: 'laugh', at_ms: 1000 }, { kind: 'applause', at_ms: 4000, end_ms: 6000, corroborated: true }] }] });
  const [first] = byKind(t, 'sentence');
  const [under, room] = byKind(t, 'laugh');
  assert.equal(under.under_talk, true);
  assert.deepEqual(under.range, { from: 1000, to: 2500 });
  assert.equal(under.summary, 'laugh, under the talk');
  // The applause follows the line that ended 1,050 ms before it; its room starts at that line's placed end.
  assert.equal(room.under_talk, false);
  assert.equal(room.heard, true);
  assert.equal(room.after, first.id);
  assert.deepEqual(room.range, { from: 3000, to: 6000 });
  assert.equal(first.laugh, room.id);
  // The silence from 3,000 to 11,654 minus the applause's room.
  assert.deepEqual(byKind(t, 'pause').map((p) => [p.range.from, p.range.to]), [[6000, 12000 - 346]]);
  assert.match(P.summary(t), new RegExp(room.id + ' applause after ' + first.id + ', 0:03\\.0-0:06\\.0 \\(3\\.0s\\), heard on the mics'));
});

test('a unit the program holds only in part says how much of it is in the edit', () => {
  const doc = { sources: [{ id: 'A', kind: 'video', durationMs: 80000 }], groups: [{ id: 'g', members: [{ sourceId: 'A' }] }],
    clips: [{ id: 'c', group: 'g', angle: 'A', srcIn: 0, srcOut: 7000, t0: 0 }, { id: 'd', group: 'g', angle: 'A', srcIn: 9000, srcOut: 80000, t0: 7000 }] };
  const t = P.buildUnits({ doc, groups: [{ id: 'g', lavs: [{ speaker: 'ann', words: said('We kept the boat in the shed.', 1000).concat(said('Then spring came.', 7200)) }] }] });
  const [r1, r2] = byKind(t, 'turn');
  assert.equal(r1.ms, r1.range.to - r1.range.from);
  assert.equal(r2.ms, 7000 - r2.range.from);
  assert.match(P.summary(t), new RegExp(r2.id + ' ann, 0:06\\.9-0:08\\.1 \\(1\\.2s\\), 0\\.1s in the edit'));
  doc.clips.pop();
  const gone = P.buildUnits({ doc, groups: [{ id: 'g', lavs: [{ speaker: 'ann', words: said('We kept the boat in the shed.', 1000).concat(said('Then spring came.', 9200)) }] }] });
  assert.equal(byKind(gone, 'turn')[1].ms, 0);
  assert.match(P.summary(gone), /, not in the edit\n/);
});

test('a hand-over: the next turn starting inside a word cuts the turn before, which keeps only the words it plays', () => {
  const t = P.buildUnits({ groups: [{ id: 'g', lavs: [
    { speaker: 'ann', words: [w('I', 1000, 1200), w('went', 1300, 1500), w('home', 1580, 1700)] },
    { speaker: 'bob', words: [w('Wait', 1550, 1900), w('a', 1950, 2100), w('second', 2150, 2400), w('there', 2450, 2600)] },
  ] }] });
  const ann = t.units.find((u) => u.kind === 'turn' && u.speaker === 'ann');
  const bob = t.units.find((u) => u.kind === 'turn' && u.speaker === 'bob');
  assert.equal(ann.cut_by, bob.id);
  assert.equal(ann.range.to, bob.range.from);
  assert.equal(ann.text, 'I went');
  const inner = t.units.find((u) => u.kind === 'sentence' && u.in === ann.id);
  assert.equal(inner.cut_by, bob.id);
  assert.ok(inner.range.to <= ann.range.to);
  assert.match(P.summary(t), new RegExp(', cut where ' + bob.id + ' starts'));
});

test('speaker names and topic labels that would leak a file name', () => {
  const doc = { sources: [{ id: 'A', kind: 'video', localPath: '/Volumes/shoot/interview.mov', durationMs: 60000 }] };
  const rows = [
    // [lav speakers, the names the table shows]
    [['interview.mov', 'bob'], ['p1', 'bob']],
    [['p2', 'take 2.mp4'], ['p2', 'p3']],
    [['p1', 'take 2.mp4'], ['p1', 'p2']],
    [['/home/ann/x', 'interview (2)'], ['p1', 'p2']],
    [[undefined, 'bob'], ['p1', 'bob']],
  ];
  for (const [names, want] of rows) {
    const t = P.buildUnits({ doc, groups: [{ id: 'g', lavs: names.map((speaker, i) => ({ speaker, words: said('Hello there friend.', i * 5000) })) }] });
    assert.deepEqual(t.sources[0].speakers, want, names.join(','));
    const text = P.summary(t);
    assert.doesNotMatch(text, /\.mov|\.mp4|\/home|interview/);
  }
  const words = P.buildUnits({ doc, groups: [{ id: 'g', topics: [{ from: 0, to: 4000, label: 'interview.mov' }],
    words: [{ ...w('Hi.', 0, 300), speaker: 'Cam A.MOV' }, { ...w('Hey.', 3000, 3300), spk: 'dee' }] }] });
  assert.deepEqual(words.sources[0].speakers, ['p1', 'dee']);
  assert.equal(byKind(words, 'topic')[0].label, '');
  assert.match(P.summary(words), /t1-[0-9a-f]{4} topic 0:00\.0-0:04\.0 \(4\.0s\), unnamed/);
});

test('the same facts give the same table and summary; a changed word changes its ids', () => {
  const a = P.buildUnits(conversation());
  const b = P.buildUnits(conversation());
  assert.equal(JSON.stringify(a), JSON.stringify(b));
  assert.equal(P.summary(a), P.summary(b));
  const changed = conversation();
  changed.groups[0].lavs[1].words[1].text = 'big';
  const c = P.buildUnits(changed);
  const ans = (t) => byKind(t, 'answer')[0].id;
  const first = (t) => byKind(t, 'sentence').find((s) => /boat/.test(s.text)).id;
  const other = (t) => byKind(t, 'sentence').find((s) => /floats/.test(s.text)).id;
  assert.notEqual(ans(a), ans(c));
  assert.notEqual(first(a), first(c));
  assert.equal(other(a), other(c));
  assert.equal(byKind(a, 'question')[0].id, byKind(c, 'question')[0].id);
});

test('clips: shots from boundaries or a list, descriptions, snapping onto a shot change, no topics', () => {
  const t = P.buildUnits({ clips: [
    { id: 'c1', durationMs: 10000, shots: { boundaries: [{ id: 'cut-b', t_ms: 6000 }, { id: 'cut-a', t_ms: 3000 }] },
      descriptions: { records: [{ kind: 'description', value: { summary: 'A dock at dawn', action: 'waves', people: 2, on_screen: ['EXIT'] }, evidence: ['cut-a'] }],
        thinned: [{ id: 'cut-b', like: 'cut-a' }] },
      // Speech 100 ms after the cut at 3000 would be placed from 2754; the shot change 246 ms later
      // lies before the first word, so the cut moves onto it instead of flashing the shot before.
      words: said('Look at that.', 3100) },
    { id: 'c2', durationMs: 4000, shots: [{ id: 'x', t0_ms: 0, t1_ms: 4000 }, { id: 'bad', t0_ms: 5, t1_ms: 5 }] },
    { id: 'c3' },
  ] });
  const shots = byKind(t, 'shot');
  assert.deepEqual(shots.map((s) => [s.source, s.shot, s.range.from, s.range.to, s.described]),
    [['c1', 'sh0', 0, 3000, false], ['c1', 'cut-a', 3000, 6000, true], ['c1', 'cut-b', 6000, 10000, true], ['c2', 'x', 0, 4000, false]]);
  assert.equal(shots[1].summary, 'A dock at dawn');
  const [s] = byKind(t, 'sentence');
  assert.equal(s.range.from, 3000);
  assert.equal(byKind(t, 'topic').length, 0);
  const text = P.summary(t);
  assert.match(text, /^c1: clip, 0:10\.0$/m);
  assert.match(text, /^c3: clip, length unknown, nothing to pick$/m);
  assert.match(text, /shot 0:03\.0-0:06\.0 \(3\.0s\): "A dock at dawn"; action: waves; 2 people; on screen: "EXIT"/);
  assert.match(text, /^Between sources, recording order is the order they are listed: c1, c2, c3\.$/m);
});

test('hostile facts: paths as names, huge and non-finite times, prototype keys, lone surrogates, no segments', () => {
  const hostile = {
    groups: [
      { id: 'g', durationMs: NaN, lavs: [{ speaker: '../../etc/passwd', words: [w('ok.', 0, 100), w('x', NaN, 5), w('y', Infinity, Infinity), w('z', 10, 5), w(' ', 0, 1), w('far.', 1e300, 1e300)] }] },
      { id: 'g', lavs: [] },
      JSON.parse('{"id":"__proto__","words":[{"text":"\\ud800 lone","start_ms":0,"end_ms":10,"speaker":"constructor"}]}'),
      { id: 'n', topics: [{ from: 0, to: 10, label: 'C:\\clips\\a.mp4' }], words: 'not a list', reactions: [{ kind: 'laugh', at_ms: NaN }] },
    ],
    clips: [null, 7, { id: 'c', durationMs: -5, shots: { boundaries: Array.from({ length: 5 }, () => ({ t_ms: 1e300 })) } }],
  };
  const t = P.buildUnits(hostile);
  const text = P.summary(t);
  assert.doesNotMatch(text, /passwd|\.mp4|clips/);
  assert.deepEqual(t.sources.map((s) => s.id), ['g', '__proto__', 'n', 'c']);
  assert.equal(Object.getPrototypeOf(t), Object.prototype);
  for (const u of t.units) {
    assert.ok(Number.isFinite(u.range.from) && Number.isFinite(u.range.to) && u.range.to > u.range.from, JSON.stringify(u));
  }
  assert.ok(text.endsWith('\n'));
  // A name with a line break and a leading dash stays on its own unit's line.
  const dash = P.buildUnits({ groups: [{ id: 'g', lavs: [{ speaker: '-rf\nq9-0000 question', words: said('Hello there.', 0) }] }] });
  const lines = P.summary(dash).split('\n');
  assert.equal(lines.filter((l) => l.includes('q9-0000')).length, 2);
  assert.ok(lines.every((l) => !l.startsWith('q9')));
  // A hand-made table whose units name each other as containers still prints, indented at most seven levels.
  const loop = { sources: [{ id: 'g', kind: 'group', durationMs: 10 }], units: [
    { id: 'x', kind: 'turn', source: 'g', range: { from: 0, to: 5 }, in: 'y', speaker: null },
    { id: 'y', kind: 'turn', source: 'g', range: { from: 5, to: 10 }, in: 'x', speaker: null, summary: {}, text: 5 }] };
  assert.match(P.summary(loop), /^ {14}x 0:00\.0-0:00\.0 \(0\.0s\)$/m);
  assert.deepEqual(P.buildUnits(null), { v: 1, kind: 'marlow-paper-edit-units', sources: [], units: [] });
  assert.equal(P.summary(null), 'Moments you can pick. Name them only by these ids; the times are for reading and are never written back.\n');
});

// A hand-made table, so ids can be anything a model might confuse with a time.
function table() {
  return {
    v: 1, kind: 'marlow-paper-edit-units',
    sources: [{ id: 'g', kind: 'group', durationMs: 600000, speakers: ['ann', 'bob'] }, { id: 'c1', kind: 'clip', durationMs: 60000, speakers: [] }],
    units: [
      { id: 'q1', kind: 'question', source: 'g', range: { from: 0, to: 30000 }, ms: 30000, text: 'What was it like?' },
      { id: 'a1', kind: 'answer', source: 'g', range: { from: 30000, to: 90000 }, ms: 60000, text: "It was the best day I've had" },
      { id: 's1', kind: 'sentence', source: 'g', range: { from: 31000, to: 40000 }, ms: 9000, text: 'It was the best day.', in: 'a1' },
      { id: 'r1', kind: 'turn', source: 'g', range: { from: 100000, to: 190000 }, ms: 90000, text: 'Anyway the boat sank.' },
      { id: 'l1', kind: 'laugh', source: 'g', range: { from: 190000, to: 192000 }, ms: 2000, text: '' },
      { id: 'gone', kind: 'turn', source: 'g', range: { from: 200000, to: 210000 }, ms: 0, text: 'cut away' },
      { id: '1:23', kind: 'turn', source: 'g', range: { from: 300000, to: 312250 }, ms: 12250, text: 'odd id' },
      { id: 'sh0', kind: 'shot', source: 'c1', range: { from: 0, to: 20000 }, ms: 20000, text: '' },
      { id: 'sh1', kind: 'shot', source: 'c1', range: { from: 20000, to: 60000 }, ms: 40000, text: '' },
      { id: 's9', kind: 'sentence', source: 'c1', range: { from: 25000, to: 30000 }, ms: 5000, text: 'Look at the water' },
    ],
  };
}
function paper(over) {
  return {
    brief: 'the good bits', target_ms: 180000, hook: { unit: 'a1', why: 'strong' },
    selects: [{ unit: 'a1', why: 'strong', evidence: ['best day'] }, { unit: 'r1', why: 'ending', evidence: ['l1'] },
      { unit: 'sh1', why: 'water', evidence: ['s9'] }],
    order_rule: 'chronological', ...over,
  };
}

test('validate answers the length and window of a good paper edit', () => {
  assert.deepEqual(P.validate(paper({}), table()), { ok: true, length_ms: 190000, window_ms: [165600, 194400] });
  assert.equal(P.validate(paper({ target_ms: 180000.5 }), table()).ok, false); // not a whole number
  assert.equal(P.validate(paper({ exclude: null, sounds: null }), table()).ok, true);
});

test('validate: every problem in words, in the fixed order', () => {
  const T = ' ; a paper edit names moments by id, never by time'.slice(1);
  const rows = [
    ['a number as an id', paper({ hook: { unit: 83000, why: 'x' } }), ['hook.unit is a number, not an id' + T]],
    ['a time as an id', paper({ selects: [{ unit: '01:02:03.5', why: 'x', evidence: ['y'] }] }), ['selects[0].unit is a time, not an id' + T]],
    ['"83 s" as an id', paper({ exclude: [{ unit: '83 s', why: 'x' }] }), ['exclude[0].unit is a time, not an id' + T]],
    ['start_ms', paper({ start_ms: 1 }), ['start_ms is a time' + T]],
    ['a time key inside', paper({ hook: { unit: 'a1', why: 'x', At: 3 } }), ['hook.At is a time' + T]],
    ['a misspelling', paper({ hooks: 1 }), ['the paper edit does not take hooks; it takes brief, target_ms, hook, selects, order_rule, exclude and sounds']],
    ['missing keys', { brief: 'x', target_ms: null }, ['the paper edit needs target_ms', 'the paper edit needs hook', 'the paper edit needs selects', 'the paper edit needs order_rule']],
    ['types and bounds', paper({ brief: '  ', target_ms: 999, order_rule: 'story', selects: [] }),
      ['brief is empty', 'target_ms needs to be at least 1000, not 999', 'selects needs at least 1 entry',
        'order_rule needs to be one of chronological, hook_then_chronological or narrative, not "story"']],
    ['non-finite and odd values', paper({ target_ms: NaN, brief: ['x'], hook: 'a1' }),
      ['brief needs to be text, not a list', 'target_ms needs to be a whole number, not a number', 'hook needs to be an object, not "a1"']],
    ['1e300', paper({ target_ms: 1e300 }), ['target_ms needs to be at most 14400000, not 1e+300']],
    ['exclude and sounds naming both or neither', paper({ exclude: [{ unit: 'q1', clip: 'c1', why: 'x' }, { why: 'y' }], sounds: [{ what: 'w', why: 'y' }, { unit: 'a1', t: 'a1', what: 'w', why: 'y' }] }),
      ['exclude[0] names both a unit and a clip; give one', 'exclude[1] names no unit and no clip', 'sounds[0] names no unit and no t', 'sounds[1] names both a unit and t; give one']],
    ['unknown names', paper({ hook: { unit: 'zz', why: 'x' }, exclude: [{ clip: 'g', why: 'x' }] }),
      ["hook.unit names zz, which is not one of this project's units", "exclude[0].clip names g, which is not one of this project's clips"]],
    ['hook not first', paper({ hook: { unit: 'q1', why: 'x' } }), ['the hook q1 is not the first select; the cut opens on a1']],
    ['gone from the edit', paper({ selects: [{ unit: 'a1', why: 'x', evidence: ['a1'] }, { unit: 'gone', why: 'x', evidence: ['gone'] }], target_ms: 60000 }),
      ['selects[1] (gone) is not in the edit any more']],
    ['overlap and repeat', paper({ selects: [{ unit: 'a1', why: 'x', evidence: ['a1'] }, { unit: 's1', why: 'x', evidence: ['s1'] }, { unit: 'a1', why: 'x', evidence: ['a1'] }], order_rule: 'narrative' }),
      ['selects[1] (s1) overlaps selects[0] (a1)', 'selects[2] picks a1 again; selects[0] already has it']],
    ['exclusions', paper({ exclude: [{ unit: 'r1', why: 'x' }, { clip: 'c1', why: 'y' }] }),
      ['selects[1] (r1) overlaps exclude[0] (r1)', 'selects[2] (sh1) is from c1, which exclude[1] takes out']],
    ['a shot an excluded sentence touches', paper({ exclude: [{ unit: 's9', why: 'x' }], selects: [{ unit: 'a1', why: 'x', evidence: ['a1'] }, { unit: 'r1', why: 'x', evidence: ['r1'] }, { unit: 'sh1', why: 'x', evidence: ['sh1'] }] }),
      ['selects[2] (sh1) overlaps exclude[0] (s9)']],
    ['order', paper({ selects: [{ unit: 'a1', why: 'x', evidence: ['a1'] }, { unit: 'sh1', why: 'x', evidence: ['sh1'] }, { unit: 'r1', why: 'x', evidence: ['r1'] }] }),
      ['selects[2] (r1) comes earlier in the recording than selects[1] (sh1), and the order rule is chronological']],
    ['order after the hook', paper({ order_rule: 'hook_then_chronological', hook: { unit: 'r1', why: 'x' }, selects: [{ unit: 'r1', why: 'x', evidence: ['r1'] }, { unit: 'sh1', why: 'x', evidence: ['sh1'] }, { unit: 'a1', why: 'x', evidence: ['a1'] }] }),
      ['selects[2] (a1) comes earlier in the recording than selects[1] (sh1), and after the hook the order rule is chronological']],
    ['evidence', paper({ selects: [{ unit: 'a1', why: 'x', evidence: ['BEST—day!', 'I’ve had', 'best da', 'zz9'] }, { unit: 'r1', why: 'x', evidence: ['r1'] }, { unit: 'sh1', why: 'x', evidence: ['sh1'] }] }),
      ['selects[0].evidence[2] is neither a unit id nor words from a1', 'selects[0].evidence[3] is neither a unit id nor words from a1']],
    ['sounds off the cut', paper({ sounds: [{ t: 'q1', what: 'ding', why: 'x' }, { unit: 'l1', what: 'hum', why: 'x' }, { t: 's9', what: 'x', why: 'x' }, { unit: 'q1', what: 'x', why: 'x' }] }),
      ['sounds[0] hits the start of q1, which is not in the cut', 'sounds[1] is on l1, which is not in the cut', 'sounds[3] is on q1, which is not in the cut']],
    ['length', paper({ target_ms: 12250 }), ['the cut runs 3:10.0, and the brief asks for 0:12.3: between 0:11.3 and 0:13.2']],
  ];
  for (const [name, pe, want] of rows) {
    const r = P.validate(pe, table());
    assert.deepEqual(r.problems, want, name);
    assert.equal(r.ok, false);
    assert.equal(r.why, want[0], name);
  }
  // "1:23" is a time unless this project has exactly that id.
  assert.equal(P.validate(paper({ selects: [{ unit: 'a1', why: 'x', evidence: ['a1'] }, { unit: 'r1', why: 'x', evidence: ['r1'] }, { unit: '1:23', why: 'x', evidence: ['odd id'] }], target_ms: 175000 }), table()).ok, true);
  assert.deepEqual(P.validate(paper({}), { units: [] }).problems, ['there are no units to pick from']);
  assert.deepEqual(P.validate([1], table()).problems, ['the paper edit needs to be an object, not a list']);
  assert.deepEqual(P.validate('x'.repeat(100), table()).problems, ['the paper edit needs to be an object, not "' + 'x'.repeat(37) + '..."']);
});

test('validate: hostile paper edits', () => {
  const many = Array.from({ length: 250 }, () => ({ unit: 'a1', why: 'x', evidence: ['a1'] }));
  const r1 = P.validate(paper({ selects: many }), table());
  assert.equal(r1.problems[0], 'selects has more than 200 entries');
  assert.ok(r1.problems.length < 400);
  const big = 'x'.repeat(1 << 20);
  assert.deepEqual(P.validate(paper({ brief: big, hook: { unit: 'a1', why: big } }), table()).problems,
    ['brief is longer than 2000 characters', 'hook.why is longer than 300 characters']);
  // Lengths count code points; a lone surrogate is one.
  assert.equal(P.validate(paper({ hook: { unit: 'a1', why: '😀'.repeat(300) } }), table()).ok, true);
  assert.deepEqual(P.validate(paper({ hook: { unit: 'a1', why: '\ud800'.repeat(301) } }), table()).problems, ['hook.why is longer than 300 characters']);
  // Array-index keys come first, a __proto__ key is an own key like any other, and a long key is cut.
  const odd = JSON.parse('{"__proto__": 1, "10": 2, "2": 3}');
  const r2 = P.validate(paper(odd), table());
  assert.deepEqual(r2.problems.slice(0, 3).map((p) => p.split(';')[0]),
    ['the paper edit does not take 2', 'the paper edit does not take 10', 'the paper edit does not take __proto__']);
  const longKey = 'k'.repeat(100);
  assert.match(P.validate(paper({ [longKey]: 1 }), table()).why, new RegExp('does not take ' + 'k'.repeat(37) + '\\.\\.\\.;'));
  // Deep nesting stops at the first wrong type.
  let deep = {};
  for (let i = 0; i < 10000; i++) deep = { a: deep };
  assert.deepEqual(P.validate(paper({ hook: { unit: 'a1', why: deep } }), table()).problems, ['hook.why needs to be text, not an object']);
  // Inherited keys are never read.
  Object.prototype.exclude = [{ unit: 'r1', why: 'x' }];
  Object.prototype.hook = { unit: 'a1', why: 'x' };
  try {
    assert.equal(P.validate(paper({}), table()).ok, true);
    const { hook, ...rest } = paper({});
    assert.deepEqual(P.validate(rest, table()).problems, ['the paper edit needs hook']);
  } finally {
    delete Object.prototype.exclude;
    delete Object.prototype.hook;
  }
  const cyclic = paper({});
  cyclic.selects[0].self = cyclic;
  assert.equal(P.validate(cyclic, table()).why, 'selects[0] does not take self; it takes unit, why and evidence');
});

test('the contract texts: the schema, its port notes and the prompt', () => {
  assert.equal(P.SCHEMA.$id, 'marlow-paper-edit/1');
  assert.deepEqual(Object.keys(P.SCHEMA.properties), ['brief', 'target_ms', 'hook', 'selects', 'order_rule', 'exclude', 'sounds']);
  assert.equal(P.SCHEMA['x-notes'].length, 12);
  assert.equal(P.SCHEMA['x-time-keys'].length, 24);
  const re = new RegExp(P.SCHEMA['x-time-value-pattern'], 'i');
  for (const s of ['83000', '83 s', '1:23', '01:02:03.5', '2 MIN']) assert.ok(re.test(s), s);
  for (const s of ['q1-ab12', '1:2:3:4', '83000\n ', 'a1']) assert.ok(!re.test(s), s);
  const lines = P.PROMPT.split('\n');
  assert.equal(lines.length, 35);
  assert.equal(lines[34], '');
  assert.equal(lines[5], "  brief       the brief, in the person's own words");
  assert.equal(lines[9], '  order_rule  "chronological", "hook_then_chronological" or "narrative"');
  assert.equal(lines[32], '10. A refusal comes back as plain sentences naming what to fix. Fix every one and send the whole paper edit');
  assert.equal(lines[33], '    again.');
  assert.match(P.PROMPT, /This computer builds the cut from it/);
  // Every object of the schema is closed.
  const walk = (s) => {
    if (s.type === 'object') assert.equal(s.additionalProperties, false);
    for (const v of Object.values(s.properties || {})) walk(v);
    if (s.items) walk(s.items);
  };
  walk(P.SCHEMA);
});

// A three-angle conversation recorded in one go, and the units cut from its lavs.
function multicamProgram() {
  return {
    sources: [
      { id: 'A', kind: 'video', localPath: '/m/wide.mov', durationMs: 60000 },
      { id: 'B', kind: 'video', localPath: '/m/close.mov', durationMs: 60000 },
    ],
    groups: [{ id: 'g1', members: [{ sourceId: 'A', speaker: 'ann' }, { sourceId: 'B', speaker: 'bob' }] }],
    clips: [
      { id: 'c1', group: 'g1', angle: 'A', srcIn: 0, srcOut: 20000, t0: 0 },
      { id: 'c2', group: 'g1', angle: 'B', srcIn: 20000, srcOut: 60000, t0: 20000 },
    ],
    markers: [{ id: 'm1', t: 25000, name: 'boat' }],
  };
}
function multicamFacts(doc) {
  return {
    doc,
    groups: [{ id: 'g1', durationMs: 60000, lavs: [
      { speaker: 'ann', words: said('So what did you build last year?', 1000).concat(said('And did it float in the end?', 30000)) },
      { speaker: 'bob', words: said('A small boat for the lake.', 6000).concat(said('It floated for an hour and then it sank.', 36000)) },
    ] }],
  };
}

test('assemble: three multicam picks out of order keep only then reorder, and the cut reads back', () => {
  const doc = multicamProgram();
  const t = P.buildUnits(multicamFacts(doc));
  const [q1, q2] = byKind(t, 'question');
  const [a1, a2] = byKind(t, 'answer');
  const sum = [a2, q1, a1].reduce((n, u) => n + u.ms, 0);
  const pe = {
    brief: 'the boat story', target_ms: sum, hook: { unit: a2.id, why: 'it sank' }, order_rule: 'narrative',
    selects: [{ unit: a2.id, why: 'it sank', evidence: ['then it sank'] }, { unit: q1.id, why: 'setup', evidence: ['build'] },
      { unit: a1.id, why: 'answer', evidence: [q1.id] }],
    exclude: [{ unit: q2.id, why: 'repeats' }],
    sounds: [{ t: a2.id, what: 'splash', why: 'sinking' }, { unit: q1.id, what: 'room tone', why: 'bed' }],
  };
  const before = JSON.stringify(doc);
  const r = P.assemble(doc, pe, t);
  assert.equal(r.ok, true, r.why);
  assert.equal(JSON.stringify(doc), before);
  assert.deepEqual(r.ops.map((o) => o.action), ['keep_only', 'reorder']);
  assert.deepEqual(r.done, r.ops.map((o) => o.did));
  assert.deepEqual(P.verify(doc, r.doc, pe, t), []);
  assert.equal(r.length_ms, sum);
  assert.equal(r.checked[0], "Checked: the cut plays the 3 picked moments in the paper edit's order, opening on " + a2.id);
  assert.equal(r.checked[1], 'Checked: nothing the paper edit excludes is in the cut');
  const win = P.windowFor(sum);
  assert.equal(r.checked[2], 'Checked: it runs ' + P.clock(sum) + ', inside ' + P.clock(win[0]) + ' to ' + P.clock(win[1]));
  // The sound that hits a2 lands at the cut's start; the bed under q1 right after a2.
  assert.deepEqual(r.nominations.map((n) => [n.unit, n.kind, n.at_ms, n.dur_ms]),
    [[a2.id, 'hit', 0, null], [q1.id, 'under', a2.ms, q1.ms]]);
  assert.deepEqual(r.sounds_missed, []);
  // Replaying the steps from the same program gives the same cut and the same sentences.
  let cur = doc;
  for (const op of r.ops) {
    const step = O.run(cur, op.action, op.params);
    assert.equal(step.did, op.did);
    cur = step.doc;
  }
  assert.equal(JSON.stringify(cur), JSON.stringify(r.doc));

  // The same picks under the chronological rule are refused before anything runs.
  const chrono = P.assemble(doc, { ...pe, order_rule: 'chronological' }, t);
  assert.equal(chrono.refused, 'invalid-paper-edit');
  assert.match(chrono.why, /comes earlier in the recording than selects\[0\]/);
});

test('every assembled cut reads back clean: picks of turns and sentences in any order over a cut-up program', () => {
  // Ten exchanges over a program cut every 7 s between two angles, with a stretch left out.
  let ann = [];
  let bob = [];
  for (let i = 0; i < 10; i++) {
    ann = ann.concat(said('Where did you go after that?', i * 12000));
    bob = bob.concat(said('We drove north to the lake.', i * 12000 + 5000));
  }
  const clips = [];
  for (let k = 0, t0 = 0; k < 18; k++) {
    if (k === 9) continue;
    clips.push({ id: 'k' + k, group: 'g1', angle: k % 2 ? 'B' : 'A', srcIn: k * 7000, srcOut: k * 7000 + 7000, t0 });
    t0 += 7000;
  }
  const doc = { ...multicamProgram(), clips, markers: [] };
  doc.sources.forEach((s) => { s.durationMs = 130000; });
  const t = P.buildUnits({ doc, groups: [{ id: 'g1', durationMs: 130000, lavs: [{ speaker: 'ann', words: ann }, { speaker: 'bob', words: bob }] }] });
  const pool = t.units.filter((u) => ['question', 'answer', 'sentence'].includes(u.kind) && u.ms > 0);
  let seed = 11;
  const rnd = (n) => (seed = (seed * 1103515245 + 12345) % 2147483648) % n;
  let built = 0;
  for (let round = 0; round < 25; round++) {
    const picks = [];
    for (let tries = 0; tries < 12 && picks.length < 5; tries++) {
      const u = pool[rnd(pool.length)];
      if (!picks.some((p) => p.range.from < u.range.to && u.range.from < p.range.to)) picks.push(u);
    }
    const sum = picks.reduce((n, u) => n + u.ms, 0);
    if (sum < 1000) continue;
    const pe = { brief: 'b', target_ms: sum, hook: { unit: picks[0].id, why: 'x' }, order_rule: 'narrative',
      selects: picks.map((u) => ({ unit: u.id, why: 'x', evidence: [u.id] })) };
    const r = P.assemble(doc, pe, t);
    assert.equal(r.ok, true, r.why + '\n' + JSON.stringify(pe.selects.map((s) => s.unit)));
    assert.deepEqual(P.verify(doc, r.doc, pe, t), []);
    assert.equal(r.length_ms, sum);
    built++;
  }
  assert.ok(built >= 20);
});

test('assemble: a pile of clips is laid as pe1, pe2 in paper order without a reorder', () => {
  const fresh = O.run({}, 'program_new', { sources: [{ id: 'c1', kind: 'video', durationMs: 10000 }, { id: 'c2', kind: 'video', durationMs: 8000 }] });
  assert.equal(fresh.ok, true, fresh.why);
  const t = P.buildUnits({ doc: fresh.doc, clips: [
    { id: 'c1', durationMs: 10000, shots: [{ id: 'x1', t0_ms: 0, t1_ms: 4000 }, { id: 'x2', t0_ms: 4000, t1_ms: 10000 }] },
    { id: 'c2', durationMs: 8000 },
  ] });
  const shots = byKind(t, 'shot');
  const pick = (u) => ({ unit: u.id, why: 'nice', evidence: [u.id] });
  const pe = { brief: 'a reel', target_ms: 14000, hook: { unit: shots[2].id, why: 'open' }, order_rule: 'narrative', selects: [pick(shots[2]), pick(shots[1])] };
  const r = P.assemble(fresh.doc, pe, t);
  assert.equal(r.ok, true, r.why);
  assert.deepEqual(r.ops.map((o) => o.action), ['add_clip', 'add_clip']);
  assert.deepEqual(r.doc.clips.map((c) => [c.id, c.sourceId, c.t0, c.srcIn, c.srcOut]), [['pe1', 'c2', 0, 0, 8000], ['pe2', 'c1', 8000, 4000, 10000]]);
  assert.deepEqual(P.verify(fresh.doc, r.doc, pe, t), []);
  // Without program_new the program does not have the files.
  const none = P.assemble({}, pe, t);
  assert.equal(none.refused, 'not-in-program');
  assert.deepEqual(none.problems, ['the program has no c2; start it from these files first (program_new)', 'the program has no c1; start it from these files first (program_new)']);
});

test('assemble: units built against another edit are refused before any action runs', () => {
  const doc = multicamProgram();
  const t = P.buildUnits(multicamFacts(doc));
  const [a1] = byKind(t, 'answer');
  const pe = { brief: 'b', target_ms: a1.ms, hook: { unit: a1.id, why: 'x' }, order_rule: 'narrative', selects: [{ unit: a1.id, why: 'x', evidence: [a1.id] }] };
  const shorter = multicamProgram();
  shorter.clips[0].srcOut = 7000;
  shorter.clips[1].t0 = 7000;
  shorter.clips[1].srcIn = 7500;
  const r = P.assemble(shorter, pe, t);
  assert.equal(r.refused, 'not-in-program');
  assert.match(r.why, new RegExp('^selects\\[0\\] \\(' + a1.id + '\\) runs \\d+\\.\\ds in this program, not the ' + P.seconds(a1.ms).replace('.', '\\.') + ' its unit says; these units were built for another edit$'));
  const other = multicamProgram();
  other.clips = [];
  assert.deepEqual(P.assemble(other, pe, t).problems, ['selects[0] (' + a1.id + ') is not in this program; these units were built for another edit']);
  const noGroup = multicamProgram();
  noGroup.groups = [];
  noGroup.clips = [];
  assert.deepEqual(P.assemble(noGroup, pe, t).problems, ['the program has no g1; these units were built for another edit']);
  // ms in the table differs from what the program holds: the unit table is stale
  const stale = JSON.parse(JSON.stringify(t));
  stale.units.find((u) => u.id === a1.id).ms += 100;
  const pe2 = { ...pe, target_ms: a1.ms + 100 };
  assert.equal(P.assemble(doc, pe2, stale).refused, 'not-in-program');
});

test('verify reads the finished cut: holes, wrong openings, extra and excluded material, length', () => {
  const doc = multicamProgram();
  const t = P.buildUnits(multicamFacts(doc));
  const [q1] = byKind(t, 'question');
  const [a1, a2] = byKind(t, 'answer');
  const pe = { brief: 'b', target_ms: a1.ms + a2.ms, hook: { unit: a1.id, why: 'x' }, order_rule: 'chronological',
    selects: [{ unit: a1.id, why: 'x', evidence: [a1.id] }, { unit: a2.id, why: 'x', evidence: [a2.id] }], exclude: [{ unit: q1.id, why: 'x' }] };
  const r = P.assemble(doc, pe, t);
  assert.equal(r.ok, true, r.why);
  // The untouched program: it opens elsewhere and is too long.
  const whole = P.verify(doc, doc, pe, t);
  assert.match(whole[0], new RegExp('^the cut does not open on the hook ' + a1.id + '; it opens on g1 0:00\\.0 to '));
  assert.ok(whole.includes('at ' + P.clock(q1.range.from) + ' the cut shows ' + q1.id + ', which exclude[0] takes out'), whole.join('\n'));
  assert.match(whole.at(-1), /^the cut came out 1:00\.0, outside /);
  // A hole, and a cut that stops short.
  const holed = JSON.parse(JSON.stringify(r.doc));
  holed.clips = holed.clips.slice(0, 1);
  holed.clips[0].t0 = 500;
  const p = P.verify(doc, holed, pe, t);
  assert.equal(p[0], 'the cut has nothing on V1 from 0:00.0 to 0:00.5');
  assert.ok(p.includes('the cut ends before selects[1] (' + a2.id + ')'), p.join('\n'));
  // More than was picked.
  const extra = O.run(r.doc, 'add_clip', { sourceId: 'A', track: 0, t0: r.length_ms, srcIn: 0, srcOut: 1000, id: 'x' });
  assert.equal(extra.ok, true, extra.why);
  assert.match(P.verify(doc, extra.doc, pe, t).join('\n'), new RegExp('at ' + P.clock(r.length_ms).replace('.', '\\.') + ' the cut plays A 0:00\\.0 to 0:01\\.0, which the paper edit did not pick'));
});

test('hostile programs: NaN and huge times, duplicate ids and 10,000 clips are refused in words or read safely', () => {
  const doc = multicamProgram();
  const t = P.buildUnits(multicamFacts(doc));
  const [a1] = byKind(t, 'answer');
  const pe = { brief: 'b', target_ms: a1.ms, hook: { unit: a1.id, why: 'x' }, order_rule: 'narrative', selects: [{ unit: a1.id, why: 'x', evidence: [a1.id] }] };
  const bad = multicamProgram();
  bad.clips.push({ id: 'c1', group: 'g1', angle: 'A', srcIn: NaN, srcOut: 1e300, t0: Infinity });
  const r = P.assemble(bad, pe, t);
  assert.equal(r.ok, false);
  assert.equal(typeof r.why, 'string');
  const big = multicamProgram();
  big.clips = Array.from({ length: 10000 }, (_, i) => ({ id: 'k' + i, group: 'g1', angle: 'A', srcIn: i * 6, srcOut: i * 6 + 6, t0: i * 6 }));
  const r2 = P.assemble(big, pe, t);
  assert.equal(r2.ok, true, r2.why);
  assert.deepEqual(P.verify(big, r2.doc, pe, t), []);
  for (const junk of [null, 5, 'x', [], { clips: 'no' }]) assert.equal(typeof P.assemble(junk, pe, t).refused, 'string');
});
