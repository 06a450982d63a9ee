// The typed brief under node, as the sidecars run it, and as a page loads it with a script element:
// lengths, the refusals with their exact questions, the stated fields and their evidence, the ledger
// id, and what a ledger does to the shot clock and the captions.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const require = createRequire(import.meta.url);
const B = require('../../shared/brief.js');
const SHARED = new URL('../../shared/', import.meta.url);

function ledgerOf(sentence) {
  const r = B.extractBrief(sentence);
  assert.equal(r.ok, true, `${String(JSON.stringify(sentence)).slice(0, 80)} was refused: ${r.refusal && r.refusal.question}`);
  return r.ledger;
}

function refusalOf(sentence) {
  const r = B.extractBrief(sentence);
  assert.equal(r.ok, false, `${String(JSON.stringify(sentence)).slice(0, 80)} was not refused`);
  assert.deepEqual(Object.keys(r), ['ok', 'refusal']);
  return r.refusal;
}

// FNV-1a 32 written the slow way, over BigInt, to check the module's Math.imul form.
function referenceFnv32(text) {
  let h = 2166136261n;
  for (let i = 0; i < text.length; i++) h = ((h ^ BigInt(text.charCodeAt(i))) * 16777619n) % 4294967296n;
  return h.toString(16).padStart(8, '0');
}

test('the ids every place that keeps a ledger must agree on', () => {
  assert.equal(B.ledgerId({ constraints: B.emptyConstraints() }), '813043dd');
  const four = ledgerOf('a four minute cut');
  assert.equal(four.ledger_id, 'fa2e9a7a');
  assert.equal(four.constraints.target_length_ms, 240000);
  assert.deepEqual(four.evidence, { target_length_ms: { text: 'four minute', start: 2, end: 13 } });
  assert.deepEqual(four.stated, ['target_length_ms']);
  assert.deepEqual(four.unstated, B.FIELD_NAMES.filter((n) => n !== 'target_length_ms'));
  assert.equal(four.version, 1);
  assert.equal(four.brief, 'a four minute cut');
  // A sentence that states nothing is a ledger, not a refusal, and has the empty id.
  assert.equal(ledgerOf('make something nice').ledger_id, '813043dd');
  // The id follows what is constrained, not how it was said or which key was written first.
  assert.equal(ledgerOf('  A 4 MINUTE cut please ').ledger_id, 'fa2e9a7a');
  const shuffled = Object.fromEntries(Object.entries(B.emptyConstraints()).reverse());
  assert.equal(B.ledgerId({ constraints: shuffled }), '813043dd');
  for (const bad of [null, undefined, 7, 'x', {}, { constraints: 3 }]) assert.equal(B.ledgerId(bad), null);
});

test('the hash is FNV-1a 32 over UTF-16 units, and canonical JSON sorts keys and writes undefined as null', () => {
  for (const t of ['', 'a', '{"a":1}', 'h\u00e9llo', '\u{1F600}', '\uD800 lone', 'x'.repeat(3000)]) {
    assert.equal(B.fnv1a32(t), referenceFnv32(t), JSON.stringify(t).slice(0, 40));
  }
  const rows = [
    [{ b: 1, a: [2, { d: undefined, c: null }] }, '{"a":[2,{"c":null,"d":null}],"b":1}'],
    [[undefined, NaN, Infinity, -0, 'q"<b>\n'], '[null,null,null,0,"q\\"<b>\\n"]'],
    [{ ['__proto__']: 1 }, '{"__proto__":1}'],
    [JSON.parse('{"__proto__": {"x": 1}, "a": 2}'), '{"__proto__":{"x":1},"a":2}'],
    ['text', '"text"'],
    [undefined, 'null'],
  ];
  for (const [value, text] of rows) assert.equal(B.canonical(value), text);
  // A value met again on its own path, or nested without end, is cut off rather than recursed into.
  const cyclic = { a: 1 };
  cyclic.self = cyclic;
  assert.equal(B.canonical(cyclic), '{"a":1,"self":null}');
  let deep = [];
  for (let i = 0; i < 100000; i++) deep = [deep];
  assert.match(B.canonical(deep), /^\[+null\]+$/);
});

test('lengths a person says', () => {
  const rows = [
    ['a four minute cut', 240000, null],
    ['forty-five seconds', 45000, null],
    ['forty five seconds', 45000, null],
    ['twenty-one minutes', 1260000, null],
    ['30-45 seconds', 37500, [30000, 45000]],
    ['30 - 45 seconds', 37500, [30000, 45000]],
    ['45-30 seconds', 37500, [30000, 45000]],
    ['three to four minutes', 210000, [180000, 240000]],
    ['three through four minutes', 210000, [180000, 240000]],
    ['three \u2013 four minutes', 210000, [180000, 240000]],
    ['two\u2014three hours', 9000000, [7200000, 10800000]],
    ['two and a half minutes', 150000, null],
    ['2.5 minutes', 150000, null],
    ['2 1/2 minutes', 150000, null],
    ['an hour', 3600000, null],
    ['half a minute', 30000, null],
    ['keep it to half an hour', 1800000, null],
    ['a minute and a half', 90000, null],
    ['two hours and a half', 9000000, null],
    ['Half A Second', 500, null],
    ['a 90-second teaser', 90000, null],
    ['90 secs', 90000, null],
    ['1 hr', 3600000, null],
    ['2 hrs', 7200000, null],
    ['5 mins', 300000, null],
    ['0.3333 seconds', 333, null],
    ['a 3 minute cut, about 3 minutes', 180000, null],
    ['3 to 3 minutes', 180000, null],
    ['make it short', null, null],
    ['aminute', null, null],
    ['someone said it', null, null],
    ['NaN minutes', null, null],
    ['Infinity minutes', null, null],
  ];
  for (const [sentence, length, range] of rows) {
    const l = ledgerOf(sentence);
    assert.equal(l.constraints.target_length_ms, length, sentence);
    assert.deepEqual(l.constraints.target_range_ms, range, sentence);
    assert.equal(l.stated.includes('target_range_ms'), range !== null, sentence);
  }
  // A range's phrases are part of it, and both fields carry the range's words as evidence.
  const r = ledgerOf('cut it to 30-45 seconds');
  assert.deepEqual(r.evidence.target_range_ms, { text: '30-45 seconds', start: 10, end: 23 });
  assert.deepEqual(r.evidence.target_length_ms, r.evidence.target_range_ms);
});

test('every unresolvable statement is one refusal with its question, in the order the fields are read', () => {
  const TONES = 'funny, serious, warm, punchy, calm, dry, dramatic, hopeful, urgent, intimate';
  const LEAD_Q = ' I cannot turn that into a rule I can apply. Do you mean the strongest moment, the funniest moment, the hook, the beginning, or a timecode?';
  const LOCATE_Q = '. Where is that? Give me a timecode range like 03:10 to 04:00, or say the opening or the ending.';
  const rows = [
    ['', 'brief', 'the brief is empty', 'What is this cut for? One sentence is enough: how long, who it is for, and what to lead with.', []],
    [' \n\t ', 'brief', 'the brief is empty', null, []],
    ['three minutes or four minutes', 'target_length_ms', 'the brief names two different lengths',
      'How long should it be, 3 minutes or 4 minutes?', [180000, 240000]],
    ['three to four minutes, or five minutes', 'target_length_ms', 'the brief names a range and another length',
      'How long should it be, 3 minutes to 4 minutes, or 5 minutes?', [180000, 240000, 300000]],
    ['90 seconds, 2 minutes or 90 seconds', 'target_length_ms', 'the brief names 3 different lengths',
      'How long should it be? The brief names 90 seconds, 2 minutes, 90 seconds.', [90000, 120000]],
    ['a zero minute cut', 'target_length_ms', 'the brief asks for a cut with no length',
      'The brief asks for a cut of no length. How long should it be?', []],
    ['-0 minutes', 'target_length_ms', 'the brief asks for a cut with no length', null, []],
    ['0.0001 seconds', 'target_length_ms', 'the brief asks for a cut with no length', null, []],
    ['1' + '0'.repeat(39) + ' minutes', 'target_length_ms', 'the brief names a length too large to cut to', null, []],
    // A length written in a form this reader does not take is asked about, never dropped.
    ['cut it to 1e3 minutes', 'target_length_ms', 'the brief names a length this reader cannot read',
      'How long should it be? I could not read \u201c1e3 minutes\u201d as a length.', []],
    ['1e309 minutes', 'target_length_ms', 'the brief names a length this reader cannot read', null, []],
    ['a 5x-minute cut', 'target_length_ms', 'the brief names a length this reader cannot read',
      'How long should it be? I could not read \u201c5x-minute\u201d as a length.', []],
    ['half a minute or a minute and a half', 'target_length_ms', 'the brief names two different lengths',
      'How long should it be, 30 seconds or 90 seconds?', [30000, 90000]],
    ['for strangers and for fans', 'audience', 'the brief names two different audiences',
      'Who is this cut for, strangers ("for strangers") or regulars ("for fans")?', ['strangers', 'regulars']],
    ['for the room, then for people who dont know us, and for investors', 'audience', 'the brief names two different audiences',
      'Who is this cut for, the room ("for the room") or strangers ("for people who dont know us")?', ['the_room', 'strangers', 'investors']],
    ['lead with the part about the dog', 'lead_with', 'the brief says to lead with something this reader cannot resolve to a rule',
      'The brief says to lead with "the part about the dog".' + LEAD_Q, ['strongest_story', 'funniest_moment', 'the_hook', 'chronological']],
    ['open with the hook and keep it punchy', 'lead_with', 'the brief says to lead with something this reader cannot resolve to a rule',
      'The brief says to lead with "the hook and keep it punchy".' + LEAD_Q, null],
    ['open with the hook; start on the funniest bit', 'lead_with', 'the brief says to lead with two different things',
      'What should it open on, "the hook" or "the funniest bit"?', ['the_hook', 'funniest_moment']],
    ['make it hype', 'tone', 'the brief names a tone this reader cannot apply',
      'The brief asks for a "hype" tone. I cannot turn that into a rule I can apply. The tones I can apply are ' + TONES + '. Which is closest?',
      TONES.split(', ')],
    ['funny but GRITTY', 'tone', 'the brief names a tone this reader cannot apply',
      'The brief asks for a "GRITTY" tone. I cannot turn that into a rule I can apply. The tones I can apply are ' + TONES + '. Which is closest?', null],
    ['a raw cut', 'tone', 'the brief names a tone this reader cannot apply', null, null],
    ['fast but let it breathe', 'pace', 'the brief asks for two opposite paces',
      'Should it move fast ("fast") or slow ("let it breathe")?', ['fast', 'slow']],
    ['tight and quick, slowly', 'pace', 'the brief asks for two opposite paces',
      'Should it move fast ("tight", "quick") or slow ("slowly")?', ['fast', 'slow']],
    ['never cut the bit about taxes', 'do_not_touch', 'the brief protects something this reader cannot locate',
      'The brief says not to touch "the bit about taxes"' + LOCATE_Q, ['a timecode range', 'the opening', 'the ending', 'a quoted line']],
    ['keep the <b>good</b>\nbit intact', 'do_not_touch', 'the brief protects something this reader cannot locate',
      'The brief says not to touch "the <b>good</b>\nbit"' + LOCATE_Q, null],
    // The first refusal ends it: a length conflict is reported before an audience conflict.
    ['3 minutes or 4 minutes for strangers and for fans', 'target_length_ms', 'the brief names two different lengths', null, null],
  ];
  for (const [sentence, field, reason, question, candidates] of rows) {
    const r = refusalOf(sentence);
    assert.equal(r.field, field, sentence);
    assert.equal(r.reason, reason, sentence);
    if (question !== null) assert.equal(r.question, question, sentence);
    if (candidates !== null) assert.deepEqual(r.candidates, candidates, sentence);
    assert.equal(typeof r.question, 'string');
  }
});

test('the stated fields, from the closed vocabularies only', () => {
  const rows = [
    ['a cut for a cold audience', { audience: 'strangers' }],
    ["for people who don\u2019t know the show", { audience: 'strangers' }],
    ['for our audience', { audience: 'regulars' }],
    ['for a client', { audience: 'clients' }],
    ['For Investors', { audience: 'investors' }],
    ['for the room', { audience: 'the_room' }],
    ['open with the hook', { lead_with: 'the_hook' }],
    ['lead with the funniest moment', { lead_with: 'funniest_moment' }],
    ['start on the hardest laugh', { lead_with: 'funniest_moment' }],
    ['begin with biggest story, open with the best thing', { lead_with: 'strongest_story' }],
    ['open on the top', { lead_with: 'chronological' }],
    ['play it in order', { lead_with: 'chronological' }],
    ['keep it punchy and use the raw footage', { tone: ['punchy'] }],
    ['a gentle crossfade, warm and funny', { tone: ['funny', 'warm'] }],
    ['serious, deadpan, tense, breathless, personal', { tone: ['dramatic', 'dry', 'intimate', 'serious', 'urgent'] }],
    ['a snappy tone', { tone: ['punchy'], pace: 'fast' }],
    ['fast', { pace: 'fast' }],
    ['give it room', { pace: 'slow' }],
    ['tight but at a natural pace', { pace: 'medium' }],
    ['a cold open', { form: 'cold_open' }],
    ['a highlight reel, or a trailer', { form: 'trailer' }],
    ['the whole episode', { form: 'full_episode' }],
    ['a recap', { form: 'recap' }],
  ];
  for (const [sentence, want] of rows) {
    const l = ledgerOf(sentence);
    const c = B.emptyConstraints();
    Object.assign(c, want);
    assert.deepEqual(l.constraints, c, sentence);
    assert.deepEqual(l.stated, Object.keys(want).sort(), sentence);
  }
  // Several tones take the evidence of the first in the fixed test order (funny before warm).
  const t = ledgerOf('warm and funny');
  assert.deepEqual(t.evidence.tone, { text: 'funny', start: 9, end: 14 });
});

test('protections: timecodes, regions and quoted lines, one per clause, sorted', () => {
  const rows = [
    ["don't touch 03:10 to 04:00", [{ kind: 'timespan', a_ms: 190000, b_ms: 240000, said: '03:10 to 04:00', at: 0 }]],
    ['never trim 4:00 - 3:10', [{ kind: 'timespan', a_ms: 190000, b_ms: 240000, said: '4:00 - 3:10', at: 0 }]],
    ['do not move 1:02:03', [{ kind: 'at', t_ms: 3723000, said: '1:02:03', at: 0 }]],
    ['leave the intro alone', [{ kind: 'region', region: 'opening', said: 'the intro', at: 0 }]],
    ['keep the sign-off intact', [{ kind: 'region', region: 'ending', said: 'the sign-off', at: 0 }]],
    ['keep "The Big Line" uncut', [{ kind: 'phrase', text: 'the big line', said: '"The Big Line"', at: 0 }]],
    ['dont edit: \u201cthat one joke\u201d', [{ kind: 'phrase', text: 'that one joke', said: '\u201cthat one joke\u201d', at: 0 }]],
  ];
  for (const [sentence, want] of rows) {
    const l = ledgerOf(sentence);
    assert.deepEqual(l.constraints.do_not_touch, want, sentence);
    assert.ok(l.stated.includes('do_not_touch'));
    assert.equal(l.evidence.do_not_touch, undefined, 'protections carry no evidence');
  }
  // Each clause is its own protection, sorted by canonical JSON, where "at" is the first key and is
  // compared as text ("22" before "45"), not as a number.
  const two = ledgerOf('never cut the ending, leave the outro alone, never cut the ending');
  assert.deepEqual(two.constraints.do_not_touch.map((p) => [p.at, p.said]), [[0, 'the ending'], [22, 'the outro'], [45, 'the ending']]);
  const dup = ledgerOf('leave 0:10 alone; leave 0:10 alone');
  assert.equal(dup.constraints.do_not_touch.length, 2, 'two clauses at two places are two protections');
  // "9:75" is not a time and "3:10" inside a longer number is not one either.
  assert.equal(refusalOf("don't touch 9:75").field, 'do_not_touch');
  assert.equal(refusalOf("don't touch 123:10").field, 'do_not_touch');
});

test('evidence spans index the trimmed sentence, also past astral characters', () => {
  const sentence = '   \u{1F3AC} a 4 minute cut for fans, open with the hook, keep it punchy and fast, a teaser   ';
  const l = ledgerOf(sentence);
  assert.equal(l.brief, sentence.trim());
  assert.deepEqual(l.stated, ['audience', 'form', 'lead_with', 'pace', 'target_length_ms', 'tone']);
  const texts = {};
  for (const [field, ev] of Object.entries(l.evidence)) {
    assert.equal(l.brief.slice(ev.start, ev.end), ev.text, field);
    texts[field] = ev.text;
  }
  assert.deepEqual(texts, {
    target_length_ms: '4 minute',
    audience: 'for fans',
    lead_with: 'open with the hook',
    tone: 'punchy',
    pace: 'fast',
    form: 'teaser',
  });
});

test('human writes whole hours, then whole minutes, else rounded seconds', () => {
  const rows = [[0, '0 hours'], [3600000, '1 hour'], [7200000, '2 hours'], [60000, '1 minute'], [150000, '150 seconds'],
    [90000, '90 seconds'], [1000, '1 second'], [1499, '1 second'], [1500, '2 seconds'], [NaN, '0 hours'], ['x', '0 hours'],
    [5400000, '90 minutes'], [-60000, '-1 minutes']];
  for (const [ms, text] of rows) assert.equal(B.human(ms), text, String(ms));
});

test('pacing follows only a stated pace', () => {
  const rows = [
    ['fast', [2100, 4200, 7800, 400, 'the brief asked for a fast pace']],
    ['let it breathe', [4900, 9800, 18200, 1200, 'the brief asked to let it breathe']],
    ['at a normal pace', [3500, 7000, 13000, 650, 'the brief asked for a natural pace']],
    ['a four minute cut', [null, null, null, null, 'the brief did not state a pace']],
  ];
  for (const [sentence, [a, b, c, d, why]] of rows) {
    assert.deepEqual(B.pacingFor(ledgerOf(sentence)), { pictureMinMs: a, pictureTargetMs: b, pictureMaxMs: c, cleanMinGapMs: d, why });
  }
  for (const bad of [null, undefined, 5, { constraints: { pace: 'warp' } }, { constraints: { pace: '__proto__' } }]) {
    assert.equal(B.pacingFor(bad).why, 'the brief did not state a pace');
  }
});

test('style in double precision: products in alphabetical order, clamps, floors and the caption pick', () => {
  const pu = B.styleFor({ constraints: { tone: ['urgent', 'punchy'] } });
  assert.equal(pu.scale, 0.525);
  assert.equal(pu.pictureMinMs, 1837, '3500 times 0.7 times 0.75 lies just below 1837.5');
  assert.equal(pu.cleanMinGapMs, 260);
  assert.equal(pu.pause_scale, 0.4);
  assert.equal(pu.captionStyle, 'pop');
  assert.equal(pu.bed, 'driving');
  assert.deepEqual(pu.tone, ['punchy', 'urgent']);
  assert.deepEqual(pu.why, ['punchy: shots x0.7, pause trim x0.6, captions pop, bed driving',
    'urgent: shots x0.75, pause trim x0.55, captions pop, bed driving']);

  const slow = B.styleFor(ledgerOf('calm and intimate, let it breathe'));
  assert.equal(slow.scale, 2.2);
  assert.equal(slow.pictureMaxMs, 28600);
  assert.equal(slow.pace, 'slow');
  assert.equal(slow.why[0], 'the brief asked for a slow pace, so the shot clock is x1.4');
  assert.equal(slow.why[1], 'calm: shots x1.3, pause trim x1.4, captions rise, bed soft');
  assert.equal(slow.cleanMinGapMs, Math.round(1200 * (1.4 * 1.35)));

  const funnyFast = B.styleFor(ledgerOf('funny and dry, fast'));
  assert.equal(funnyFast.captionStyle, 'bounce', 'funny outranks dry');
  assert.equal(funnyFast.bed, 'none');
  assert.equal(funnyFast.why[1], 'dry: shots x0.9, pause trim x1.15, captions rise');
  assert.equal(funnyFast.pictureMinMs, Math.max(800, Math.round(3500 * (0.6 * (0.9 * 0.85)))));
  assert.equal(funnyFast.reactionLenMs, Math.max(600, Math.round(2200 * 0.6 * 0.765)));

  const neutral = B.styleFor(null);
  for (const p of B.STYLE_PARAMS) assert.equal(neutral[p], B.SHIPPED_STYLE[p], p);
  assert.equal(neutral.stated, false);
  assert.equal(neutral.scale, 1);
  assert.deepEqual(neutral.why, ['the brief stated neither a pace nor a tone, so every parameter is the shipped constant']);
  // Unknown or hostile tones are ignored rather than multiplied in as NaN.
  const odd = B.styleFor({ constraints: { tone: ['__proto__', 'hype', NaN, { a: 1 }, 'warm', 'warm'], pace: 'toString' } });
  assert.deepEqual(odd.tone, ['warm']);
  assert.equal(odd.pictureMinMs, Math.round(3500 * 1.15));
  for (const p of B.STYLE_PARAMS) assert.notEqual(odd[p], undefined);
  for (const k of ['pictureMinMs', 'pictureMaxMs', 'cleanMinGapMs', 'holdOnSpeakerMs']) assert.ok(Number.isFinite(odd[k]));
});

test('styleDelta lists the parameters that differ, in their fixed order', () => {
  const a = B.styleFor(null);
  const b = B.styleFor(ledgerOf('a snappy tone'));
  const d = B.styleDelta(a, b);
  assert.deepEqual(Object.keys(d), B.STYLE_PARAMS.filter((p) => p !== 'captionStyle'));
  assert.deepEqual(d.bed, ['none', 'driving']);
  assert.deepEqual(d.pictureMinMs, [3500, Math.round(3500 * 0.6 * 0.7)]);
  assert.deepEqual(B.styleDelta(a, a), {});
  assert.deepEqual(B.styleDelta(null, undefined), {});
});

test('the ledger line says the stated parts in order', () => {
  const rows = [
    ['a 3 to 4 minute highlight reel for strangers, lead with the hook, fast, warm and punchy, leave the intro alone, keep the outro intact',
      'aim 3 minutes to 4 minutes \u00b7 highlight reel \u00b7 for strangers \u00b7 lead with the_hook \u00b7 fast pace \u00b7 punchy and warm \u00b7 2 protected spans'],
    ['a four minute cut', 'aim 4 minutes'],
    ["don't touch 0:10", '1 protected span'],
    ['nothing in particular', ''],
  ];
  for (const [sentence, line] of rows) assert.equal(B.ledgerLine(ledgerOf(sentence)), line, sentence);
  assert.equal(B.ledgerLine(null), '');
  assert.equal(B.ledgerLine({ constraints: { tone: 'funny', do_not_touch: 'x' } }), '');
});

test('the same sentence gives the same bytes, and the ledger holds no clock', () => {
  const s = 'a 90 second trailer for fans, open with the strongest moment, dramatic, don\'t touch 1:00 to 1:30';
  const a = JSON.stringify(B.extractBrief(s));
  assert.equal(JSON.stringify(B.extractBrief(s)), a);
  assert.equal(JSON.stringify(B.extractBrief('three minutes or four minutes')), JSON.stringify(B.extractBrief('three minutes or four minutes')));
});

test('hostile sentences get an answer or a refusal, never a throw or a runaway pattern', () => {
  const KB100 = 100 * 1024;
  const MB = 1024 * 1024;
  const fill = (unit, size) => unit.repeat(Math.ceil(size / unit.length)).slice(0, size);
  const rows = [
    fill('word ', KB100),
    fill('a four minute cut ', KB100),
    fill(' ', MB) + 'x',
    fill('1 ', MB),
    fill('leave ', MB),
    fill('keep it ', MB),
    fill('lead with ', MB),
    fill("don't touch ", MB),
    fill('twenty ', MB),
    fill('- ', MB) + 'minutes',
    fill('thirty - ', MB),
    fill('9', MB) + ' minutes',
    fill('"', MB),
    fill('\u{1F600}', MB),
    '\u0000\u0001\u001b[31m a four\u0000minute cut',
    '\u202e a four minute cut \u202c',
    '<script>alert(1)</script> for fans',
    '__proto__ constructor prototype',
  ];
  for (const s of rows) {
    const r = B.extractBrief(s);
    assert.equal(typeof r.ok, 'boolean');
    if (r.ok) assert.match(r.ledger.ledger_id, /^[0-9a-f]{8}$/);
    else assert.equal(typeof r.refusal.question, 'string');
  }
  // Every wrong type is the empty brief.
  for (const v of [null, undefined, 42, NaN, {}, [], ['a four minute cut'], { toString: () => 'a four minute cut' }]) {
    assert.equal(refusalOf(v).reason, 'the brief is empty');
  }
  assert.equal(B.extractBrief(Symbol('x')).refusal.reason, 'the brief is empty');
  // A NUL between the number and the unit is not white space: no length is read.
  assert.equal(ledgerOf('a four\u0000minute cut').constraints.target_length_ms, null);
  // Markup is carried as typed, never interpreted.
  assert.equal(ledgerOf('<b>for fans</b>').evidence.audience.text, 'for fans');
});

test('a page that loads the file gets the one global', () => {
  const window = {};
  const ctx = vm.createContext({ window });
  vm.runInContext('(function(){ var module, exports, require;\n' + readFileSync(new URL('brief.js', SHARED), 'utf8') + '\n})();', ctx);
  assert.deepEqual(Object.keys(window), ['MarlowBrief']);
  const r = window.MarlowBrief.extractBrief('a four minute cut');
  assert.equal(r.ledger.ledger_id, 'fa2e9a7a');
});
