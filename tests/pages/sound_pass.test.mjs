// The sound pass under node: which moments this computer nominates, how picks become clips on the
// sound lane or refusals in words, and the counters printed beside a pass.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const require = createRequire(import.meta.url);
const S = require('../../shared/sound-pass.js');
const SHARED = new URL('../../shared/', import.meta.url);

const at = (plan) => plan.chosen.map((c) => [c.kind, c.at_ms]);

test('the sources in priority order, with their edges and spans', () => {
  assert.deepEqual(S.SOURCES.map((s) => [s.kind, s.min_ms, s.max_ms, s.gap_ms, s.contact_type]), [
    ['laugh', 600, 4000, 350, null], ['applause', 900, 6000, 350, null], ['gasp', 500, 2500, 350, null],
    ['cut', 400, 1200, 350, null], ['onset', 350, 1500, 1400, 'hard']]);
  assert.equal(S.NOMINATOR_LIMIT.includes('this computer'), true);
  const rows = [
    // [name, input, expected [kind, at_ms, dur_ms] of every candidate]
    ['a laugh at 50 ms and a cut in the last 100 ms', { reactions: [{ kind: 'laugh', at_ms: 50 }], cuts: [9900], dur_ms: 10000 }, []],
    ['the edges themselves are inside', { reactions: [{ kind: 'gasp', at_ms: 120 }], cuts: [9880], dur_ms: 10000 }, [['gasp', 120, 500], ['cut', 9880, 400]]],
    ['a span is clamped to the kind', { reactions: [{ kind: 'laugh', at_ms: 1000, end_ms: 1100 }, { kind: 'applause', at_ms: 2000, end_ms: 30000 }] },
      [['laugh', 1000, 600], ['applause', 2000, 6000]]],
    ['a reaction without an end takes its minimum', { reactions: [{ kind: 'applause', at_ms: 1000.4 }] }, [['applause', 1000, 900]]],
    ['an end before the start is the minimum', { reactions: [{ kind: 'laugh', at_ms: 1000, end_ms: 500 }] }, [['laugh', 1000, 600]]],
    ['never past the program, never under the minimum', { reactions: [{ kind: 'laugh', at_ms: 9000, end_ms: 12000 }, { kind: 'laugh', at_ms: 9700, end_ms: 9900 }], dur_ms: 10000 },
      [['laugh', 9000, 1000], ['laugh', 9700, 600]]],
    ['a pause and unknown kinds are no sound', { reactions: [{ kind: 'pause', at_ms: 1000 }, { kind: 'cut', at_ms: 2000 }, { kind: 'Laugh', at_ms: 3000 }, { kind: 'onset', at_ms: 4000 }] }, []],
    ['a cut at 0 is the program starting', { cuts: [0, -5, 500] }, [['cut', 500, 400]]],
    ['ties go to the higher kind', { cuts: [1000], reactions: [{ kind: 'gasp', at_ms: 1000 }], onsets: [{ at_ms: 1000, strength: 1 }] },
      [['gasp', 1000, 500], ['cut', 1000, 400], ['onset', 1000, 350]]],
  ];
  for (const [name, input, want] of rows) {
    assert.deepEqual(S.candidates(input).map((c) => [c.kind, c.at_ms, c.dur_ms]), want, name);
  }
  const [c] = S.candidates({ onsets: [{ at_ms: 500, strength: 0.7 }] });
  assert.deepEqual(c, { kind: 'onset', from: 'the waveform', at_ms: 500, dur_ms: 350, gap_ms: 1400, description: 'a sharp impact',
    tags: ['impact', 'hit', 'thud'], contact_type: 'hard', is_ambient: false, strength: 0.7 });
  c.tags.push('x');
  assert.deepEqual(S.SOURCES[4].tags, ['impact', 'hit', 'thud']);
});

test('spacing: one sound per moment, the higher kind kept', () => {
  const rows = [
    ['a laugh and a cut 200 ms later', { reactions: [{ kind: 'laugh', at_ms: 8000 }], cuts: [8200] }, [['laugh', 8000]]],
    ['a cut and a laugh 200 ms later', { reactions: [{ kind: 'laugh', at_ms: 8200 }], cuts: [8000] }, [['laugh', 8200]]],
    ['a transient 400 ms after a laugh', { reactions: [{ kind: 'laugh', at_ms: 8000 }], onsets: [{ at_ms: 8400, strength: 9 }] }, [['laugh', 8000]]],
    ['a transient 1,400 ms after a laugh', { reactions: [{ kind: 'laugh', at_ms: 8000 }], onsets: [{ at_ms: 9400, strength: 9 }] }, [['laugh', 8000], ['onset', 9400]]],
    ['a cut 1,000 ms after a transient is its tail', { onsets: [{ at_ms: 5000 }], cuts: [6000] }, [['cut', 6000]]],
    ['two cuts 350 ms apart', { cuts: [1000, 1350] }, [['cut', 1000], ['cut', 1350]]],
    ['two cuts 349 ms apart', { cuts: [1000, 1349] }, [['cut', 1000]]],
  ];
  for (const [name, input, want] of rows) assert.deepEqual(at(S.plan(input)), want, name);
  assert.deepEqual(at(S.plan({ cuts: [1000, 1500] }, { min_gap_ms: 600 })), [['cut', 1000]]);
});

test('transients own at most their share: the 21 strongest of many', () => {
  const onsets = Array.from({ length: 40 }, (_, i) => ({ at_ms: 1000 + i * 2000, strength: (i * 7) % 40 }));
  const p = S.plan({ onsets, dur_ms: 100000 });
  assert.equal(p.chosen.length, 21);
  assert.deepEqual(p.chosen.map((c) => c.strength).sort((a, b) => b - a), Array.from({ length: 21 }, (_, i) => 39 - i));
  assert.deepEqual(p.by_kind, { laugh: 0, applause: 0, gasp: 0, cut: 0, onset: 21 });
  // Ties go to the earlier transient; a cap of 1 still lets one through.
  const flat = Array.from({ length: 5 }, (_, i) => ({ at_ms: 1000 + i * 2000, strength: 1 }));
  assert.deepEqual(at(S.plan({ onsets: flat }, { max: 10 })), [['onset', 1000], ['onset', 3000], ['onset', 5000]]);
  assert.deepEqual(at(S.plan({ onsets: flat }, { max: 1 })), [['onset', 1000]]);
});

test('over the cap, two pots spread over equal time slots in rounds', () => {
  // 12 minutes with a cut every 7 s: 60 nominations, one per 12-second slot, not the first 60 cuts.
  const cuts = Array.from({ length: 102 }, (_, i) => 7000 * (i + 1));
  const p = S.plan({ cuts, dur_ms: 720000 });
  assert.equal(p.candidates, 102);
  assert.equal(p.nominations.length, 60);
  assert.deepEqual([...new Set(p.chosen.map((c) => Math.floor(c.at_ms / 12000)))].length, 60);
  assert.ok(p.chosen.at(-1).at_ms > 700000);
  // Lumpy material: 50 cuts in the first minute and 30 spread over the rest; the empty slots give
  // their share back to the dense minute.
  const lumpy = [...Array.from({ length: 50 }, (_, i) => 400 + i * 1000), ...Array.from({ length: 30 }, (_, i) => 120000 + i * 20000)];
  const l = S.plan({ cuts: lumpy, dur_ms: 720000 }, { max: 40 });
  assert.equal(l.chosen.length, 40);
  assert.equal(l.chosen.filter((c) => c.at_ms >= 120000).length, 30);
  // Claims and census: with 40 claims and 40 transients at cap 20, 7 transients and 13 claims.
  const mixed = S.plan({
    cuts: Array.from({ length: 40 }, (_, i) => 1000 + i * 10000),
    onsets: Array.from({ length: 40 }, (_, i) => ({ at_ms: 6000 + i * 10000, strength: i })),
    dur_ms: 410000,
  }, { max: 20 });
  assert.deepEqual([mixed.by_kind.cut, mixed.by_kind.onset], [13, 7]);
  // Too few claims: the census fills up to its own count.
  const few = S.chosen(S.candidates({ cuts: [1000, 50000], onsets: Array.from({ length: 30 }, (_, i) => ({ at_ms: 100000 + i * 2000, strength: 1 })) }), { max: 10 });
  assert.deepEqual([few.filter((c) => c.kind === 'cut').length, few.filter((c) => c.kind === 'onset').length], [2, 3]);
  // Every claim on one millisecond of a program without a length: ranked, the first taken.
  const same = S.chosen([{ kind: 'cut', at_ms: 500, gap_ms: 0 }, { kind: 'laugh', at_ms: 500, gap_ms: 0 }, { kind: 'gasp', at_ms: 500, gap_ms: 0 }], { max: 2, min_gap_ms: 0 });
  assert.deepEqual(same.map((c) => c.kind), ['laugh', 'gasp']);
});

test('a second press over an unchanged timeline nominates nothing and counts the lane', () => {
  const input = { reactions: [{ kind: 'laugh', at_ms: 8000 }], cuts: Array.from({ length: 102 }, (_, i) => 7000 * (i + 1)), dur_ms: 720000 };
  const first = S.plan(input);
  const second = S.plan(input, { carried: first.chosen.map((c) => c.at_ms) });
  assert.deepEqual([second.nominations, second.carried, second.candidates], [[], first.chosen.length, first.candidates]);
  // A lane sound 349 ms off still carries a cut; 351 ms off it does not.
  assert.equal(S.plan({ cuts: [5000] }, { carried: [5349] }).carried, 1);
  assert.equal(S.plan({ cuts: [5000] }, { carried: [5351] }).carried, 0);
  assert.equal(S.plan({ onsets: [{ at_ms: 5000 }] }, { carried: [6300] }).carried, 1);
  const p = S.plan({ cuts: [5000] }, { carried: ['5000', NaN, null] });
  assert.deepEqual([p.carried, p.nominations.length], [0, 1]);
});

test('nominations in the wire form', () => {
  const p = S.plan({ reactions: [{ kind: 'laugh', at_ms: 8000.4, end_ms: 9234.5 }], onsets: [{ at_ms: 20000, strength: 1 }] });
  assert.deepEqual(p.nominations, [
    { id: 'laugh-8000', when: 8, duration: 1.234, description: 'a laugh from the room', sound_tags: ['laugh', 'audience', 'reaction'], contact_type: null, is_ambient: false },
    { id: 'onset-20000', when: 20, duration: 0.35, description: 'a sharp impact', sound_tags: ['impact', 'hit', 'thud'], contact_type: 'hard', is_ambient: false },
  ]);
  assert.equal(p.limit, S.NOMINATOR_LIMIT);
  assert.deepEqual(S.plan({}).nominations, []);
});

const nom = (more = {}) => ({ id: 'laugh-8000', kind: 'laugh', from: 'the read', at_ms: 8000, dur_ms: 1200, description: 'a laugh from the room', ...more });
const pick = (more = {}, placement = {}, sound = {}) => ({
  id: 'laugh-8000', status: 'ok',
  placement: { timeline_start_time: 9.5, timeline_end_time: 10.7, audio_start_time: 0, audio_end_time: 0.3, ...placement },
  sound: { mediacdn_sound_url: 'https://cdn.example/s/abc.wav?sig=1', doc_id: 'doc-1', filename: 'crowd/laugh_small.wav', description: '  small room laugh  ', ...sound },
  ...more,
});

test('a pick becomes a clip at this computer\'s time, laid at its slice\'s length', () => {
  assert.deepEqual(S.clipPlan(pick(), nom(), { dur_ms: 60000 }), {
    ok: true, t0_ms: 8000, src_in_ms: 0, src_out_ms: 300, ev_end_ms: 9200, is_ambient: false,
    url: 'https://cdn.example/s/abc.wav?sig=1', key: 'doc-1', name: 'laugh_small.wav', why: 'small room laugh',
  });
  const rows = [
    ['the wire form of the nomination', pick(), { id: 'laugh-8000', when: 8, duration: 1.2 }, {}, { t0_ms: 8000, ev_end_ms: 9200 }],
    ['no nomination: the service\'s position', pick(), undefined, {}, { t0_ms: 9500, ev_end_ms: 10700 }],
    ['no nomination and no end', pick({}, { timeline_end_time: null }), null, {}, { t0_ms: 9500, ev_end_ms: null }],
    ['an end before the position', pick({}, { timeline_end_time: 9 }), {}, {}, { t0_ms: 9500, ev_end_ms: null }],
    ['an ambient nomination', pick(), nom({ is_ambient: true }), {}, { is_ambient: true }],
    ['the answer cannot make a sound ambient', { ...pick(), is_ambient: true }, nom(), {}, { is_ambient: false }],
    ['the slice in whole ms', pick({}, { audio_start_time: 1.2344, audio_end_time: 2.0006 }), nom(), {}, { src_in_ms: 1234, src_out_ms: 2001 }],
  ];
  for (const [name, p, n, bounds, want] of rows) {
    const got = S.clipPlan(p, n, bounds);
    assert.equal(got.ok, true, `${name}: ${got.why}`);
    for (const [k, v] of Object.entries(want)) assert.deepEqual(got[k], v, `${name}: ${k}`);
  }
});

test('a pick that cannot be placed says why', () => {
  const rows = [
    [pick({ status: 'timed_out' }), nom(), {}, 'timed_out', 'the sound service did not answer for it in time'],
    [pick({ status: 'unanswered' }), nom(), {}, 'unanswered', 'the sound service stopped answering before it got to it'],
    [pick({ status: 'no_match' }), nom(), {}, 'no_match', 'the library had nothing for it'],
    [pick({ status: 'OK' }), nom(), {}, 'server', 'the sound service could not answer for it'],
    [pick({ status: '__proto__' }), nom(), {}, 'server', 'the sound service could not answer for it'],
    [null, nom(), {}, 'server', 'the sound service could not answer for it'],
    [pick({}, { timeline_start_time: '9.5' }), nom(), {}, 'server', 'the server did not say where in the file to cut'],
    [pick({}, { audio_end_time: 0 }), nom(), {}, 'server', 'the server did not say where in the file to cut'],
    [pick({}, { audio_start_time: 1, audio_end_time: 0.5 }), nom(), {}, 'server', 'the server did not say where in the file to cut'],
    [pick({}, { audio_start_time: -1 }), nom(), {}, 'server', 'the server did not say where in the file to cut'],
    [pick({}, { audio_end_time: 0.0001 }), nom(), {}, 'server', 'the server did not say where in the file to cut'],
    [pick({}, { audio_end_time: Infinity }), nom(), {}, 'server', 'the server did not say where in the file to cut'],
    [{ ...pick(), placement: 'garbage' }, nom(), {}, 'server', 'the server did not say where in the file to cut'],
    [pick({}, {}, { mediacdn_sound_url: '' }), nom(), {}, 'server', 'the pick came back without a link this app can fetch'],
    [pick({}, {}, { mediacdn_sound_url: 'file:///etc/passwd' }), nom(), {}, 'server', 'the pick came back without a link this app can fetch'],
    [pick({}, {}, { mediacdn_sound_url: 'javascript:alert(1)' }), nom(), {}, 'server', 'the pick came back without a link this app can fetch'],
    [pick({}, {}, { mediacdn_sound_url: 'https://a b' }), nom(), {}, 'server', 'the pick came back without a link this app can fetch'],
    [pick({}, { timeline_start_time: -0.5 }), null, {}, 'out_of_program', 'the server named a position before the start of the program'],
    [pick(), nom({ at_ms: -10 }), {}, 'out_of_program', 'the server named a position before the start of the program'],
    [pick(), null, { dur_ms: 9500 }, 'out_of_program', 'the server named a position past the end of the program'],
    [pick(), nom(), { dur_ms: 8000 }, 'out_of_program', 'the server named a position past the end of the program'],
  ];
  for (const [p, n, bounds, code, why] of rows) assert.deepEqual(S.clipPlan(p, n, bounds), { ok: false, code, why }, `${code}: ${why} ${JSON.stringify(p)}`);
});

test('sound keys, names and rows', () => {
  const keys = [
    [{ doc_id: 'doc/1' }, 'doc_1'], [{ doc_id: '', id: 42 }, '42'], [{ filename: 'a b/../c.wav' }, 'a_b_.._c.wav'],
    [{ doc_id: '..' }, 'pick-laugh-8000'], [{ doc_id: '.', id: '...', filename: '..' }, 'pick-laugh-8000'],
    [{ doc_id: 'é<script>\n' }, '__script__'], [{}, 'pick-laugh-8000'], [{ doc_id: { a: 1 } }, 'pick-laugh-8000'],
  ];
  for (const [sound, key] of keys) assert.equal(S.soundKey({ id: 'laugh-8000', sound }), key, JSON.stringify(sound));
  assert.equal(S.soundKey({ id: '../x' }), 'pick-.._x');
  assert.equal(S.soundKey(null), 'pick-0');
  // The signed link never reaches the key.
  assert.equal(S.soundKey(pick({}, {}, { doc_id: undefined, id: undefined, filename: undefined })), 'pick-laugh-8000');
  assert.deepEqual([S.soundName(pick()), S.soundName({ sound: { filename: 'dir/', doc_id: 'd' } }), S.soundName({ sound: { doc_id: 'd' } }), S.soundName({})],
    ['laugh_small.wav', 'd', 'd', 'a library sound']);
  assert.deepEqual([S.soundWhy(pick()), S.soundWhy({ sound: { description: 7 } })], ['small room laugh', '']);

  assert.deepEqual(S.row(pick(), nom(), {}), {
    op: 'sound', label: 'Sound', at_ms: 8000, reason: 'laugh_small.wav: a laugh from the room, nominated from the read', detail: 'small room laugh', ok: true,
  });
  assert.deepEqual(S.row(pick({ status: 'no_match' }), nom({ at_ms: 8000.6, description: '', from: null }), {}), {
    op: 'sound', label: 'Sound', at_ms: 8001, reason: 'laugh_small.wav: a sound, nominated from this timeline', detail: '', ok: false,
  });
  const noms = { 'laugh-8000': nom(), 'cut-2000': nom({ id: 'cut-2000', at_ms: 2000, description: 'a short whoosh across a picture cut', from: 'the picture cuts' }) };
  const got = S.rows([pick(), pick({ id: 'cut-2000' }), pick({ id: 'gasp-1', status: 'no_match' }), pick({ id: '__proto__' }), null], noms, {});
  assert.deepEqual(got.map((r) => [r.at_ms, r.reason]), [
    [2000, 'laugh_small.wav: a short whoosh across a picture cut, nominated from the picture cuts'],
    [8000, 'laugh_small.wav: a laugh from the room, nominated from the read'],
    [9500, 'laugh_small.wav: a sound, nominated from this timeline'],
  ]);
  assert.deepEqual(S.rows([pick()], new Map([['laugh-8000', nom()]]), {})[0].at_ms, 8000);
});

test('refusals: one sentence each, the command\'s words after it, Reconnect where it helps', () => {
  const reconnect = Object.entries(S.REFUSALS).filter(([, r]) => r.reconnect).map(([c]) => c).sort();
  assert.deepEqual(reconnect, ['not_paired', 'session_expired']);
  const bridge = [
    [{ reason: 'not_paired' }, 'not_paired', S.REFUSALS.not_paired.text, true],
    [{ reason: 'unauthorized', message: 'token revoked' }, 'session_expired', S.REFUSALS.session_expired.text + ' token revoked', true],
    [{ reason: 'network', message: '  dns failed \n' }, 'offline', 'Marlow could not reach the sound service. The timeline is untouched. dns failed', false],
    [{ reason: 'project_ceiling' }, 'ceiling', S.REFUSALS.ceiling.text, false],
    [{ reason: 'nothing_to_do' }, 'nothing_to_nominate', S.REFUSALS.nothing_to_nominate.text, false],
    [{ reason: 'timeout' }, 'timed_out', 'The sound service did not answer in time.', false],
    [{ reason: 'v1_needs_source' }, 'v1_needs_source', S.REFUSALS.v1_needs_source.text, false],
    [{ reason: 'teapot', message: 'quota <b>exceeded</b>' }, 'server', 'The sound service refused this pass. quota <b>exceeded</b>', false],
    [{ reason: 'server', message: 'The sound service refused this pass.' }, 'server', 'The sound service refused this pass.', false],
    [{ reason: '__proto__' }, 'server', 'The sound service refused this pass.', false],
    [{ message: 42 }, 'server', 'The sound service refused this pass.', false],
    [null, 'server', 'The sound service refused this pass.', false],
  ];
  for (const [answer, code, text, rc] of bridge) assert.deepEqual(S.fromBridge(answer), { code, text, reconnect: rc }, JSON.stringify(answer));
  assert.deepEqual(S.refusal('toString'), { code: 'server', text: 'The sound service refused this pass.', reconnect: false });

  const nothing = [
    [['no_match', 'timed_out'], 'timed_out'], [['no_match', 'no_match'], 'nothing_placed'], [[], 'nothing_placed'],
    [['fetch', 'unauthorized', 'offline'], 'session_expired'], [['fetch', 'offline', 'timed_out'], 'offline'],
    [['unanswered', 'no_match'], 'unanswered'], [['fetch', 'no_match'], 'sounds_unreachable'], [['server'], 'sounds_unreachable'],
    [['timed_out', 'unanswered'], 'timed_out'], ['no_match', 'nothing_placed'], [null, 'nothing_placed'],
  ];
  for (const [codes, code] of nothing) assert.equal(S.nothingPlaced(codes).code, code, JSON.stringify(codes));

  const lines = [
    [['no_match', 'fetch', 'timed_out', 'no_match', 'timed_out', 'timed_out'], '2 the library had nothing for, 1 that would not come down, 3 timed out'],
    [['unanswered', 'offline', 'unauthorized'], '2 that would not come down, 1 went unanswered'],
    [[], ''], [null, ''],
  ];
  for (const [codes, line] of lines) assert.equal(S.unplacedLine(codes), line, JSON.stringify(codes));
  assert.deepEqual([S.isLate('timed_out'), S.isLate('unanswered'), S.isLate('no_match'), S.isLate(undefined)], [true, true, false, false]);
  assert.deepEqual([S.lateSub(['timed_out', 'unanswered', 'unanswered', 'no_match']), S.lateSub(['unanswered']), S.lateSub(['no_match']), S.lateSub(7)],
    ['1 timed out, 2 went unanswered, press again for the rest', '1 went unanswered, press again for the rest', '', '']);
  assert.deepEqual([S.progressLine({ answered: 3, total: 12 }), S.progressLine({ answered: '3', total: 12 }), S.progressLine(null)], ['placing 3 of 12', '', '']);
});

test('the traffic counter and the census of a pass', () => {
  const sizes = [[1536, '1.5 kB'], [0, '0 B'], [1023, '1023 B'], [1024, '1.0 kB'], [1048576, '1.00 MB'], [5.5 * 1048576, '5.50 MB'],
    [undefined, 'not counted'], [null, 'not counted'], [-1, 'not counted'], [NaN, 'not counted'], [Infinity, 'not counted'], ['1536', 'not counted']];
  for (const [n, text] of sizes) assert.equal(S.bytes(n), text, String(n));
  assert.equal(S.counterLine({ sent_bytes: 1536, received_bytes: 900, fetched_files: 1, fetched_bytes: 2 * 1048576 }),
    '1.5 kB out, 900 B back, 1 sound at 2.00 MB. same brain and library as the web.');
  assert.equal(S.counterLine(undefined), 'not counted out, not counted back, 0 sounds at not counted. same brain and library as the web.');
  const moved = { sent_bytes: 1 };
  const answers = [
    [{ bytes: { pass: { moved }, this_call: { sent_bytes: 2 }, session: { sent_bytes: 3 } } }, moved],
    [{ bytes: { pass: {}, this_call: { sent_bytes: 2 } } }, { sent_bytes: 2 }],
    [{ bytes: { session: { sent_bytes: 3 } } }, { sent_bytes: 3 }],
    [{ bytes: 'x' }, {}], [null, {}],
  ];
  for (const [answer, want] of answers) assert.deepEqual(S.movedFrom(answer), want, JSON.stringify(answer));

  assert.deepEqual(S.numbers({}), {
    version: 1, lane: 'SFX', nominated: 0, placed: 0, lane_total: 0, already: 0, unplaced: 0, route: 'unknown', nominator: 'unknown',
    gain_db: 0, target: null, bytes_up: null, bytes_down: null, bytes_files: null, files: null,
    brain: 'same brain and library as the web', limit: S.NOMINATOR_LIMIT, warnings: [],
  });
  const n = S.numbers({ nominated: 12, placed: 9, lane_total: 14, already: 2, unplaced: 1, route: 'v2', nominator: 'desktop', gain_db: -6,
    target: 'https://fenwick.example', bytes_up: 1536, bytes_down: 0, files: 9, warnings: ['slow library\nretrying', 7, { a: 1 }, '<b>x</b>'] });
  assert.deepEqual([n.placed, n.gain_db, n.bytes_down, n.bytes_files, n.files, n.warnings], [9, -6, 0, null, 9, ['slow library\nretrying', '<b>x</b>']]);
  assert.deepEqual([S.numbers({ placed: -3, gain_db: NaN, files: -1 }).placed, S.numbers({ gain_db: Infinity }).gain_db, S.numbers(null).lane], [0, 0, 'SFX']);
});

test('hostile inputs answer without throwing', () => {
  const junk = [null, 7, 'x', [], { reactions: 'laugh', cuts: {}, onsets: 5 },
    { reactions: [null, 1, { kind: 'laugh', at_ms: NaN }, { kind: 'laugh', at_ms: '9000' }, { kind: { toString: () => 'laugh' }, at_ms: 9000 }],
      cuts: [NaN, Infinity, '5000', null], onsets: [null, { at_ms: Infinity }, { at_ms: 'x', strength: 5 }], dur_ms: -5 },
    JSON.parse('{"__proto__": {"cuts": [5000]}, "dur_ms": 10000}')];
  for (const input of junk) {
    const p = S.plan(input, { max: NaN, min_gap_ms: -1, program_ms: 'x', carried: 'x' });
    assert.deepEqual([p.candidates, p.nominations], [0, []], JSON.stringify(input));
  }
  assert.deepEqual(S.chosen([null, { kind: 'x', at_ms: 1 }, { kind: 'cut', at_ms: NaN }, { kind: '__proto__', at_ms: 5 }]), []);
  assert.deepEqual(S.nominations([null, { at_ms: 'x' }]), []);
  // A million transients and cuts: bounded passes, the cap holds.
  const big = {
    cuts: Array.from({ length: 5e5 }, (_, i) => 1000 + i * 400),
    onsets: Array.from({ length: 5e5 }, (_, i) => ({ at_ms: 1200 + i * 400, strength: i % 997 })),
    dur_ms: 1000 + 5e5 * 400,
  };
  const p = S.plan(big, { carried: Array.from({ length: 1e6 }, (_, i) => i * 3) });
  assert.ok(p.nominations.length <= 60);
  assert.equal(p.carried + p.nominations.length, 60);
  // A cap beyond reason is no allocation: every moment simply fits.
  assert.equal(S.plan({ cuts: Array.from({ length: 1000 }, (_, i) => 1000 + i * 400) }, { max: 1e12 }).nominations.length, 1000);
});

test('a page loads sound-pass.js and gets one global', () => {
  const window = {};
  const ctx = vm.createContext({ window });
  vm.runInContext('(function(){ var module, exports, require;\n' + readFileSync(new URL('checks.js', SHARED), 'utf8') + '\n})();', ctx);
  vm.runInContext('(function(){ var module, exports, require;\n' + readFileSync(new URL('sound-pass.js', SHARED), 'utf8') + '\n})();', ctx);
  assert.deepEqual(Object.keys(window), ['MarlowChecks', 'MarlowSoundPass']);
  assert.equal(window.MarlowSoundPass.bytes(1536), '1.5 kB');
});
