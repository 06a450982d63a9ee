// The Studio's typed brief under node, through its field as a person types into it: the line it
// reads or the question it asks once typing pauses, a refusal dropping the reading before it,
// what the planners are handed, hostile pastes, and the brief kept with the saved session.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { run, value } from './support/page_env.mjs';
import { storedSession } from './support/stored_session.mjs';
import { studioPage } from './support/studio_kit.mjs';

const SESSION_KEY = 'studio-session\u0000last';

function page(store = new Map()) {
  return studioPage({ store, answers: { desktop_feature_flags: '{"episode_recipe":true}' } });
}

const field = (env) => env.document.getElementById('briefInput');
const line = (env) => env.document.getElementById('briefRead');
// Types the whole text into the field as one input event, then lets typing pause.
async function typeBrief(env, text) {
  field(env).value = text;
  field(env).dispatchEvent(new env.window.Event('input'));
  await env.clock.tick(1000);
}

test('a typed brief reads as its line or asks its question, and a refusal drops the reading before it', async () => {
  const env = await page();
  // The field is live on the empty stage.
  assert.equal(field(env).classList.contains('hide'), false);
  const rows = [
    // [typed, the line beside the field, asking, selects, the planners' sentence]
    ['  a four minute cut for strangers, lead with the funniest moment, keep it punchy  ',
      'aim 4 minutes · for strangers · lead with funniest_moment · punchy', false, true,
      'a four minute cut for strangers, lead with the funniest moment, keep it punchy'],
    // Typed after a brief that read: the length and audience before it are gone, not half kept.
    ['three minutes or four minutes', 'How long should it be, 3 minutes or 4 minutes?', true, false, ''],
    ['30-45 seconds, let it breathe, leave the intro alone', 'aim 30 seconds to 45 seconds · slow pace · 1 protected span', false, true,
      '30-45 seconds, let it breathe, leave the intro alone'],
    ['make it hype', 'The brief asks for a "hype" tone. I cannot turn that into a rule I can apply. The tones I can apply are ' +
      'funny, serious, warm, punchy, calm, dry, dramatic, hopeful, urgent, intimate. Which is closest?', true, false, ''],
    ['lead with the part about the dog', 'The brief says to lead with "the part about the dog". I cannot turn that into a rule I can ' +
      'apply. Do you mean the strongest moment, the funniest moment, the hook, the beginning, or a timecode?', true, false, ''],
    ['Keep it quick', 'fast pace', false, false, 'Keep it quick'],
    // Cleared: nothing to read and nothing to ask.
    ['   ', '', false, false, ''],
  ];
  for (const [typed, want, asking, selects, sentence] of rows) {
    await typeBrief(env, typed);
    assert.equal(line(env).textContent, want, typed);
    assert.equal(line(env).classList.contains('ask'), asking, typed + ': the asking style');
    assert.equal(value(env, 'briefSelects()'), selects, typed);
    assert.equal(value(env, 'briefSentence()'), sentence, typed);
    assert.equal(value(env, 'state.project.briefLedger === null'), !(want && !asking), typed + ': the ledger');
  }
});

test('the field is read once typing pauses, not on every keystroke, and leaving it reads at once', async () => {
  const env = await page();
  run(env, 'window.MarlowBrief.extractBrief = (function (f) { return function (s) { window.__reads = (window.__reads || 0) + 1; return f(s); }; })(window.MarlowBrief.extractBrief)');
  const text = 'a two minute recap';
  for (let i = 1; i <= text.length; i++) {
    field(env).value = text.slice(0, i);
    field(env).dispatchEvent(new env.window.Event('input'));
    await env.clock.tick(20);
  }
  assert.equal(line(env).textContent, '', 'nothing read while the keys keep coming');
  await env.clock.tick(1000);
  assert.equal(value(env, 'window.__reads'), 1);
  assert.equal(line(env).textContent, 'aim 2 minutes · recap');
  field(env).value = 'a two minute teaser';
  field(env).dispatchEvent(new env.window.Event('change'));
  assert.equal(line(env).textContent, 'aim 2 minutes · teaser');
});

test('what a typed brief asks of pacing, style and captions', async () => {
  const env = await page();
  // Words on the timeline for the captions to be built from.
  run(env, `state.project.assets.a1 = { id: 'a1', path: '/m/t.mov', url: '', dur: 8000, kind: 'video', name: 't.mov', hasAudio: true };
    track('video', 'V1').clips.push({ id: uid('c'), assetId: 'a1', t0: 0, srcIn: 0, srcOut: 8000, name: 't.mov' });
    setTranscript([{ text: 'hello', start_ms: 100, end_ms: 500, assetId: 'a1' }, { text: 'there.', start_ms: 600, end_ms: 900, assetId: 'a1' }], 1);`);
  assert.equal(value(env, 'briefPacing().why'), 'no brief');
  assert.equal(value(env, 'briefStyle().stated'), false);
  run(env, "state.project.captions.preset = 'rise'");
  // No tone: the person's own preset stays.
  await typeBrief(env, 'a two minute cut');
  assert.equal(value(env, 'buildCaptionsForBrief()'), true);
  assert.equal(value(env, 'capPreset()'), 'rise');
  const rows = [
    // [brief, pacing's gap and why, style's shortest picture shot, the caption preset it builds with]
    ['funny, fast', [400, 'the brief asked for a fast pace'], 1785, 'bounce'],
    ['keep it punchy and urgent', [null, 'the brief did not state a pace'], 1837, 'pop'],
    ['calm and intimate, let it breathe', [1200, 'the brief asked to let it breathe'], 7700, 'rise'],
  ];
  for (const [brief, pacing, shortest, preset] of rows) {
    await typeBrief(env, brief);
    assert.deepEqual(value(env, '[briefPacing().cleanMinGapMs, briefPacing().why]'), pacing, brief);
    assert.equal(value(env, 'briefStyle().pictureMinMs'), shortest, brief);
    assert.equal(value(env, 'buildCaptionsForBrief()'), true, brief);
    assert.equal(value(env, 'capPreset()'), preset, brief);
    assert.equal(value(env, "track('caption', 'CC').clips.length"), 1, brief);
  }
  // A tone typed but never built with leaves the preset alone.
  run(env, "state.project.captions.preset = 'off'");
  await typeBrief(env, 'keep it dramatic');
  assert.equal(value(env, 'capPreset()'), 'off');
});

test('hostile text in the field: a huge paste, control characters, markup and impossible numbers', async () => {
  const env = await page();
  const huge = 'a four minute cut for strangers. '.repeat(40000);
  const rows = [
    // [typed, the line (a RegExp for a question), whether it reads]
    [huge, /^That is 1319999 characters, longer than a brief\. What is this cut for\? One sentence is enough/, false],
    ['a 1e308 minute cut', 'How long should it be? I could not read “1e308 minute” as a length.', false],
    ['a ' + '9'.repeat(400) + ' hour cut', 'The brief asks for a length too large to cut to. How long should it be?', false],
    ['a NaN minute cut, Infinity seconds', '', true],
    ['\u0000\u0007a four\u001b[31m minute cut\u202e for fans\r\n', 'How long should it be? I could not read “31m minute” as a length.', false],
    ['\u0000\u0007a four minute cut\u202e for fans\r\n\u0085', 'aim 4 minutes · for regulars', true],
    ['<img src=x onerror="window.__owned=1">a zero minute cut', 'The brief asks for a cut of no length. How long should it be?', false],
    ["don't touch <b>\"the <script>\"</b>", '1 protected span', true],
  ];
  for (const [typed, want, reads] of rows) {
    await typeBrief(env, typed);
    const name = typed.slice(0, 40);
    if (want instanceof RegExp) assert.match(line(env).textContent, want, name);
    else assert.equal(line(env).textContent, want, name);
    assert.equal(line(env).children.length, 0, name + ': shown as text, never as markup');
    assert.equal(value(env, 'state.project.briefLedger !== null'), reads, name);
  }
  assert.equal(value(env, 'window.__owned'), undefined);
  // The paste was never kept as the project's brief, so no save carries it.
  await typeBrief(env, huge);
  assert.equal(value(env, 'state.project.brief'), '');
  assert.equal(value(env, 'briefSentence()'), '');
});

test('the brief is saved with the session and comes back in its field, reading the same', async () => {
  const store = new Map();
  const env = await page(store);
  run(env, "asOneEdit('Add a clip', function () { track('video', 'V1').clips.push({ id: uid('c'), assetId: null, t0: 0, srcIn: 0, srcOut: 4000 }); })");
  await typeBrief(env, 'a ninety second trailer for investors, open with the hook');
  await run(env, 'flushSession()');
  const saved = storedSession(store, 'last');
  assert.equal(saved.project.brief, 'a ninety second trailer for investors, open with the hook');
  assert.equal(saved.project.briefLedger.ledger_id, value(env, 'state.project.briefLedger.ledger_id'));
  assert.equal(saved.project.briefLedger.constraints.target_length_ms, 90000);

  const again = await page(store);
  assert.equal(field(again).value, 'a ninety second trailer for investors, open with the hook');
  assert.equal(line(again).textContent, 'aim 90 seconds · trailer · for investors · lead with the_hook');
  assert.equal(value(again, 'briefSelects()'), true);
  assert.equal(value(again, 'state.project.briefLedger.ledger_id'), saved.project.briefLedger.ledger_id);

  const rows = [
    // [name, the stored project's brief fields, the field, the line, a ledger]
    ['a session saved before the ledger was kept', { brief: 'keep it calm' }, 'keep it calm', 'calm', true],
    ['a brief that asked a question', { brief: 'fast but let it breathe', briefLedger: null }, 'fast but let it breathe',
      'Should it move fast ("fast") or slow ("let it breathe")?', false],
    // The sentence is what the person typed: a stored ledger that disagrees with it is not obeyed.
    ['a stored ledger that is not the sentence\'s', { brief: 'keep it calm', briefLedger: { version: 1, brief: 'keep it calm',
      constraints: { target_length_ms: 1e308, tone: ['hype'], do_not_touch: [{ kind: 'timespan', a_ms: -1, b_ms: NaN }] } } },
      'keep it calm', 'calm', true],
    ['a brief that is not text', { brief: { toString: 1 }, briefLedger: 'x' }, '', '', false],
    ['a brief over the length of one', { brief: 'x'.repeat(5000) }, '', /^That is 5000 characters/, false],
  ];
  for (const [name, fields, inField, want, ledger] of rows) {
    const doc = storedSession(store, 'last');
    delete doc.project.briefLedger;
    Object.assign(doc.project, fields);
    const s = new Map(store);
    s.set(SESSION_KEY, JSON.stringify(doc));
    const p = await page(s);
    assert.equal(value(p, 'bootResumed'), true, name);
    assert.equal(field(p).value, inField, name);
    if (want instanceof RegExp) assert.match(line(p).textContent, want, name);
    else assert.equal(line(p).textContent, want, name);
    assert.equal(value(p, 'state.project.briefLedger !== null'), ledger, name);
    assert.equal(value(p, 'briefStyle().pictureMinMs') > 0, true, name);
  }

  // New empties the field and its line, a question on it too.
  await typeBrief(again, 'x'.repeat(3000));
  assert.match(line(again).textContent, /^That is 3000 characters/);
  await run(again, 'newProject({ force: true })');
  assert.equal(field(again).value, '');
  assert.equal(line(again).textContent, '');
  assert.equal(value(again, 'briefSentence()'), '');
});
