// The Trimhall page in the stand-in window with a scripted page API: settings and the mode pill,
// the drawer's keys, the setup card, drops, the edit lists and crop rules, the fallback scorer,
// the realtime phrase, the clip pass's status lines per brain, the Basic tier, montage refusals,
// the renderer warm-up, the pod's refusal sentences, and hostile answers and names.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { makeEnv, run, value, inlineScript, flush } from './support/page_env.mjs';
import { recordedAnswer } from './support/recorded_answers.mjs';
import { loadModules, exportsOf } from './support/page_modules.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const HTML = fs.readFileSync(path.join(root, 'ui/trimhall.html'), 'utf8');
// The page's inline module script: it imports trimhall/main.js, which imports the rest.
const INLINE = { address: '/trimhall.html', source: inlineScript(HTML)[0] };
const require = createRequire(import.meta.url);
const Realtime = require(path.join(root, 'ui/realtime.js'));
const RECORD = recordedAnswer('editor_local_list.rejected');
const REFUSALS = JSON.parse(fs.readFileSync(path.join(root, 'tests/fixtures/angle-refusals/cases.json'), 'utf8')).cases;

const PAIRED = { paired: true, email: 'ana@example.com', name: 'Ana', expires_at: 0, expires_in_s: 3600, expired: false,
  api_base: 'https://api.example' };

// A page with its modules, a listen that records handlers by event, and a browser storage.
async function page({ answers = {}, storage = {}, shell = true } = {}) {
  const env = makeEnv({ url: 'marlow://localhost/trimhall.html', html: HTML, label: 'trimhall', shell,
    answers: { kv_get: null, kv_put: null, kv_delete: null, who_am_i: { paired: false }, surface_title_set: null,
      log_bridge_event: null, trimhall_runtime_status: [], 'plugin:webview|asset_loopback_base': 'http://127.0.0.1:9/s3cret/',
      ...answers } });
  env.handlers = {};
  if (shell) {
    env.window.__MARLOW_SHELL__.listen = (event, fn) => {
      (env.handlers[event] ||= []).push(fn);
      return Promise.resolve(() => { env.handlers[event] = env.handlers[event].filter((f) => f !== fn); });
    };
  }
  env.storage = { ...storage };
  env.window.localStorage = {
    getItem: (k) => (k in env.storage ? env.storage[k] : null),
    removeItem: (k) => { delete env.storage[k]; },
    setItem: (k, v) => { env.storage[k] = String(v); },
  };
  env.modules = await loadModules(env, [INLINE]);
  env.exports = exportsOf(env.modules, '/trimhall/');
  return env;
}
const text = (env, id) => value(env, `document.getElementById(${JSON.stringify(id)}).textContent`);
const calls = (env, command) => env.calls.filter((c) => c.command === command);
const fire = (env, event, payload) => (env.handlers[event] || []).forEach((f) => f({ event, payload }));
const shown = (env, id) => value(env, `(function (e) { return e.style.display !== 'none' && !e.classList.contains('hide'); })(document.getElementById(${JSON.stringify(id)}))`);
const trimhallLogs = (env) => calls(env, 'log_bridge_event').map((c) => c.args);

// Words of a transcript: [text, start, end].
const W = (rows) => rows.map(([t, s, e]) => ({ text: t, start_ms: s, end_ms: e }));

// A transcript of sentences, each `len` ms long and one after another with a short pause.
function speech(sentences, len = 4000, gap = 200) {
  const words = [];
  let t = 0;
  sentences.forEach((s) => {
    const parts = s.split(' ');
    const each = len / parts.length;
    parts.forEach((p, i) => words.push({ text: p, start_ms: Math.round(t + i * each), end_ms: Math.round(t + (i + 1) * each) }));
    t += len + gap;
  });
  return words;
}

test('the page is its modules; a file that does not load stops the whole page before any of it runs', async () => {
  const env = await await page();
  assert.deepEqual([...env.modules.keys()].sort(), ['/angle-census.js', '/native-progress.js', '/offline-card.js', '/os-drop.js',
    '/page-bridge.js', '/realtime.js', '/session-ui.js', '/transcribe-failure.js', '/trimhall.html', '/trimhall/base.js',
    '/trimhall/basic.js', '/trimhall/clip_pass.js', '/trimhall/edit_list.js', '/trimhall/frame.js', '/trimhall/main.js',
    '/trimhall/pod.js', '/trimhall/preview.js', '/trimhall/renders.js']);
  assert.equal(typeof value(env, 'typeof window.__marlowStarted.then'), 'string');
  const rows = [
    // [the file left out, the sentence the page stops with]
    ['/page-bridge.js', '/page-bridge.js did not load: /trimhall/base.js imports it'],
    ['/trimhall/edit_list.js', '/trimhall/edit_list.js did not load: /trimhall/preview.js imports it'],
    ['/trimhall/clip_pass.js', '/trimhall/clip_pass.js did not load: /trimhall/main.js imports it'],
  ];
  for (const [gone, sentence] of rows) {
    const broken = makeEnv({ url: 'marlow://localhost/trimhall.html', html: HTML, label: 'trimhall', answers: {} });
    await assert.rejects(loadModules(broken, [INLINE], { skip: [gone] }), { message: sentence }, gone);
    assert.deepEqual(broken.calls, [], `${gone}: nothing ran`);
    assert.equal(broken.window.__marlowStarted, undefined, gone);
  }
});

test('the realtime phrase prints a figure only for a measured run', async () => {
  const rows = [
    [[60_000, 3_000, false], 'measured', '20\u00d7 realtime', ' (20\u00d7 realtime)'],
    [[60_000, 1, false], 'unmeasured', '', ''],
    [[60_000, 199, false], 'unmeasured', '', ''],
    [[60_000, 1, true], 'cached', 'already transcribed', ' (already transcribed)'],
    [[NaN, 3_000, true], 'cached', 'already transcribed', ' (already transcribed)'],
    [[60_000, 24_000, false], 'measured', '2.5\u00d7 realtime', ' (2.5\u00d7 realtime)'],
    [[60_000_000, 200, false], 'unmeasured', '', ''],
    [[NaN, 3_000, false], 'unmeasured', '', ''],
    [[60_000, -5, false], 'unmeasured', '', ''],
    [[Infinity, 3_000, false], 'unmeasured', '', ''],
    [[60_000, 3_000, 'true'], 'measured', '20\u00d7 realtime', ' (20\u00d7 realtime)'],
  ];
  for (const [args, kind, txt, paren] of rows) {
    const p = Realtime.phrase(...args);
    assert.equal(p.kind, kind, JSON.stringify(args));
    assert.equal(p.text, txt, JSON.stringify(args));
    assert.equal(Realtime.parenthetical(...args), paren, JSON.stringify(args));
  }
  assert.equal(Realtime.phrase(60_000_000, 200, false).ratio, 300_000, 'an implausible ratio is kept for the log');
});

test('emphasis strength of words', async () => {
  const env = await page();
  const rows = [['NASA,', 0.85], ["it's", 0], ['never', 1], ['Never!', 1], ['$400', 1], ['3rd', 1], ['incredible', 0.6],
    ['between', 0.6], ['A', 0], ['the', 0], ['...', 0], ['', 0], ['OK', 0.85], ['I', 0], ['ÉTÉ', 0.85], ['x'.repeat(5000), 0.6]];
  for (const [w, s] of rows) assert.equal(value(env, `emphasisStrength(${JSON.stringify(w)})`), s, w);
});

test('the local edit list follows the style strength', async () => {
  const env = await page();
  const words = W([['Most', 0, 300], ['people', 300, 700], ['never', 3000, 3300], ['NASA,', 3400, 3900], ["it's", 4000, 4200],
    ['outside', 9000, 9500]]);
  const edl = (strength) => value(env, `buildLocalEdl({ start_ms: 0, end_ms: 8000, title: 'T' }, ${JSON.stringify(words)}, { intensity: ${strength} })`);
  const rows = [
    // strength, transition, grade, grade intensity, size, backplate, title card ms, punch gap held, punch ms
    [0, { type: 'hard', duration_ms: 0 }, 'none', 0, 58, false, null, 260],
    [75, { type: 'zoom', duration_ms: 200 }, 'filmic', 0.525, 81, true, 1775, 440],
    [100, { type: 'zoom', duration_ms: 200 }, 'filmic', 0.7, 88, true, 2000, 500],
  ];
  for (const [s, transition, grade, gi, size, plate, card, punchMs] of rows) {
    const e = edl(s);
    const seg = e.segments[0];
    assert.deepEqual(seg.transition_in, transition, `strength ${s}`);
    assert.deepEqual(seg.color, { grade, intensity: gi }, `strength ${s}`);
    assert.equal(e.captions.size, size, `strength ${s}`);
    assert.equal(e.captions.background_on, plate, `strength ${s}`);
    assert.equal(e.captions.background_color, '#000000aa');
    assert.equal(e.title_card.on, card !== null, `strength ${s}`);
    if (card !== null) assert.equal(e.title_card.duration_ms, card);
    assert.ok(seg.motion.every((m) => m.duration_ms === punchMs), `strength ${s}: ${JSON.stringify(seg.motion)}`);
    assert.equal(e.provenance.punches, seg.motion.length);
    assert.equal(e.duration_ms, 8000);
    assert.equal(e.captions.tokens.length, 5, 'the word outside the window is no token');
  }
  // Strength 0: only strength-1 words punch (Most at 0, never at 3000), NASA (0.85) does not.
  assert.deepEqual(edl(0).segments[0].motion.map((m) => [m.at_ms, m.scale]), [[0, 1.04], [2930, 1.04]]);
  // Strength 100: gap 1300 ms; NASA (0.85) at 3400 is within 1300 ms of the punch at 2930, so it waits.
  assert.deepEqual(edl(100).segments[0].motion.map((m) => [m.at_ms, m.scale]), [[0, 1.26], [2930, 1.26]]);
  // Strength 75: NASA and never are further apart than... the gap 1525 keeps NASA out too.
  const t = edl(75).captions.tokens;
  assert.deepEqual(t[3], { text: 'NASA', start_ms: 3400, end_ms: 3900, emphasis: true });
  assert.deepEqual(t[4], { text: "it's", start_ms: 4000, end_ms: 4200, emphasis: false });
  assert.equal(edl(75).title_card.text, 'T');
});

test('crop position and the track folded into an edit list', async () => {
  const env = await page();
  const rows = [
    [[0.5, 0.3, 1920, 1080], { x: 0.5, y: 0.5 }],
    [[0.9, 0.3, 1920, 1080], { x: 1, y: 0.5 }],
    [[0.1, 0.3, 1920, 1080], { x: 0, y: 0.5 }],
    [[0.3, 0.2, 0, 0], { x: 0.3, y: 0.2 }],
    [[NaN, Infinity, 1920, 1080], { x: 0.5, y: 0.5 }],
    [[-4, 9, undefined, 1080], { x: 0, y: 1 }],
    [[0.5, 0.5, 1080, 1920], { x: 0.5, y: 0.5 }],
  ];
  for (const [[x, y, w, h], want] of rows) {
    const got = value(env, `cropPosition(${x}, ${y}, ${w}, ${h}, 9 / 16)`);
    assert.equal(got.x.toFixed(4), want.x.toFixed(4), `${x},${y} on ${w}x${h}`);
    assert.equal(got.y.toFixed(4), want.y.toFixed(4), `${x},${y} on ${w}x${h}`);
  }
  const folded = value(env, `foldTrack(buildLocalEdl({ start_ms: 0, end_ms: 4000 }, [], {}),
    [{ t_ms: 0, focus_x: 0.5 }, { t_ms: 500, focus_x: 0.6, focus_y: 0.2 }], 1920, 1080).segments[0].reframe`);
  assert.deepEqual(folded, { mode: 'track', scale: 1, focus_x: 0.5, focus_y: 0.5,
    track: [{ t_ms: 0, focus_x: 0.5, focus_y: 0.5 }, { t_ms: 500, focus_x: 0.6463, focus_y: 0.5 }] });
  const one = value(env, `foldTrack(buildLocalEdl({ start_ms: 0, end_ms: 4000 }, [], {}), [{ t_ms: 0, focus_x: 0.9 }], 1920, 1080).segments[0].reframe`);
  assert.deepEqual(one, { mode: 'center', scale: 1 }, 'one keyframe is no track');
  const junk = value(env, `foldTrack(buildLocalEdl({ start_ms: 0, end_ms: 4000 }, [], {}), [{ t_ms: NaN }, 'x', null, { t_ms: 1 }], 1920, 1080).segments[0].reframe.mode`);
  assert.equal(junk, 'center');
});

test('a reference reading moves captions and grade', async () => {
  const env = await page();
  const rows = [
    [{ captions: { present: true, position_y: 0.3 }, grade: { family: 'teal-orange' } }, 0.5, 'teal-orange'],
    [{ captions: { present: true, position_y: 0.99 }, grade: { family: 'none' } }, 0.92, 'filmic'],
    [{ captions: { present: false, position_y: 0.6 } }, 0.78, 'filmic'],
    [{ captions: { present: true, position_y: NaN } }, 0.78, 'filmic'],
    [{ captions: '[object Object]', grade: 7 }, 0.78, 'filmic'],
  ];
  for (const [ref, y, grade] of rows) {
    const e = value(env, `buildLocalEdl({ start_ms: 0, end_ms: 4000 }, [], { intensity: 75, reference: ${JSON.stringify(ref).replace(/null/g, 'NaN')} })`);
    assert.equal(e.captions.position_y, y, JSON.stringify(ref));
    assert.equal(e.segments[0].color.grade, grade, JSON.stringify(ref));
  }
});

test('the montage edit list weaves spans in output time', async () => {
  const env = await page();
  const words = W([['first', 1000, 1400], ['biggest', 1500, 1900], ['later', 20_000, 20_500], ['WOW', 21_000, 21_300]]);
  const e = value(env, `buildMontageEdl([{ start_ms: 1000, end_ms: 3000 }, { start_ms: 5000, end_ms: 5000 }, { start_ms: 20_000, end_ms: 22_000 }],
    ${JSON.stringify(words)}, 80, 'My <b>clip</b>')`);
  assert.deepEqual(e.segments.map((s) => [s.source_in_ms, s.source_out_ms, s.transition_in.type, s.transition_in.duration_ms]),
    [[1000, 3000, 'hard', 0], [20_000, 22_000, 'whip', 160]]);
  assert.equal(e.duration_ms, 4000);
  assert.deepEqual(e.captions.tokens.map((t) => [t.text, t.start_ms]), [['first', 0], ['biggest', 500], ['later', 2000], ['WOW', 3000]]);
  // Punch gaps restart with each span; at_ms is segment time.
  assert.deepEqual(e.segments.map((s) => s.motion.map((m) => m.at_ms)), [[0], [930]]);
  assert.equal(e.captions.animation, 'bounce');
  assert.equal(e.captions.position_y, 0.78);
  assert.deepEqual([e.title_card.on, e.title_card.duration_ms, e.title_card.text], [true, 1500, 'My <b>clip</b>']);
  assert.deepEqual(e.provenance, { planner: 'local-montage-v1', spans: 3, punches: 2 });
  const none = value(env, `buildMontageEdl([{ start_ms: NaN, end_ms: 4 }, { start_ms: 9, end_ms: 2 }, null], [], 80, '')`);
  assert.deepEqual([none.segments.length, none.duration_ms, none.title_card.on], [0, 0, false]);
});

test('the fallback scorer', async () => {
  const env = await page();
  const score = (words, n = 24) => value(env, `fallbackClips(${JSON.stringify(words)}, ${n})`);
  // Sentences of 4 s each: a window reaches 8 s at two sentences and 24 s at six.
  const talk = speech(['Here is why it matters.', 'Alpha beta gamma.', 'Delta epsilon zeta.', 'Eta theta iota.',
    'Kappa lambda mu.', 'Nu xi omicron.', 'Pi rho sigma.', 'Tau upsilon phi.']);
  const clips = score(talk);
  assert.ok(clips.length >= 1);
  const best = clips[0];
  // The best window: 24.0 s... from the first sentence, which holds the hook word "why".
  assert.equal(best.start_ms, 0);
  assert.equal(best.hook, 'Here is why it matters.');
  assert.equal(best.title, 'Here is why it matters.');
  assert.equal(best.score, Math.round(Math.min(100, 0.5 * (100 - Math.abs(best.duration_seconds * 1000 - 24000) / 300) + 16 + 20)));
  assert.deepEqual(best.axis_scores, { hook: best.score, retention: best.score, payoff: Math.min(100, best.score + 4),
    platform_fit: 80, trend_alignment: 50 });
  for (let i = 0; i < clips.length; i++) {
    for (let j = i + 1; j < clips.length; j++) {
      assert.ok(clips[i].end_ms <= clips[j].start_ms || clips[j].end_ms <= clips[i].start_ms, 'taken clips never overlap');
    }
  }
  const rows = [
    ['no sentence reaches 8 s', speech(['One two.', 'Three four.'], 3000), 0],
    ['empty', [], 0],
    ['junk words', [null, 'x', { text: 'a', start_ms: NaN, end_ms: 5 }, { text: 'b', start_ms: -5, end_ms: 50_000 },
      { text: 'c', start_ms: 10, end_ms: 5 }, { text: { deep: 1 }, start_ms: 0, end_ms: 9000 }], 1],
  ];
  for (const [name, words, n] of rows) assert.equal(score(words).length, n, name);
  // A long pause ends a sentence even without a full stop.
  const paused = W([['you', 0, 4000], ['know', 4000, 8500], ['then', 10_000, 18_000]]);
  const p = score(paused, 5);
  assert.deepEqual(p.map((c) => [c.start_ms, c.end_ms]), [[0, 18_000]]);
  assert.equal(p[0].score, Math.round(0.5 * (100 - 6000 / 300) + 16 + 20));
  assert.equal(score(talk, 1).length, 1, 'no more than wanted');
});

test('the fallback scorer and the edit list stay bounded on hostile transcripts', async () => {
  const env = await page();
  // 50,000 words, all at the same instant: no sentence ever reaches 8 s.
  run(env, `var same = []; for (var i = 0; i < 50000; i++) same.push({ text: 'w' + i, start_ms: 1000, end_ms: 1000 });`);
  assert.equal(value(env, 'fallbackClips(same, 24).length'), 0);
  // 50,000 words of 100 ms without a stop: one sentence per word gap? No gap, so one sentence.
  run(env, `var flat = []; for (var i = 0; i < 50000; i++) flat.push({ text: 'w', start_ms: i * 100, end_ms: i * 100 + 100 });`);
  assert.equal(value(env, 'fallbackClips(flat, 24).length'), 1);
  assert.equal(value(env, `buildLocalEdl({ start_ms: 0, end_ms: 5000 }, cleanWords(flat), {}).captions.tokens.length`), 50);
  // A deeply nested word list and a word list that is no list.
  run(env, `var deep = JSON.parse('['.repeat(10000) + ']'.repeat(10000));`);
  assert.deepEqual(value(env, 'cleanWords(deep)'), []);
  assert.deepEqual(value(env, `cleanWords('[object Object]')`), []);
  assert.equal(value(env, `cleanWords(new Array(300000).fill({ text: 'a', start_ms: 1, end_ms: 2 })).length`), 200000);
});

test('the angle refusal sentences', async () => {
  const env = await page();
  for (const c of REFUSALS) {
    const got = value(env, `angleRefusal(${JSON.stringify(c.plan)})`);
    assert.equal(got.how, c.how, JSON.stringify(c.plan));
    assert.equal(got.why, c.why, JSON.stringify(c.plan));
  }
});

// ------------------------------------------------------------------ frame

test('settings: retired keys go, a stored "true" turns the server brain on, browser values move to the store', async () => {
  const kv = { cloud: 'true' };
  const env = await page({
    answers: { kv_get: (a) => (a.namespace === 'trimhall' ? kv[a.key] ?? null : null) },
    storage: { cr_auth: 'token', cr_scoreUrl: 'https://x', cr_edlUrl: 'https://y', cr_powerMode: '1', unrelated: 'keep' },
  });
  await flush();
  assert.deepEqual(calls(env, 'kv_delete').map((c) => c.args), ['auth', 'scoreUrl', 'edlUrl'].map((key) => ({ namespace: 'trimhall', key })));
  assert.deepEqual(env.storage, { unrelated: 'keep' });
  assert.deepEqual(calls(env, 'kv_put').map((c) => c.args), [{ namespace: 'trimhall', key: 'powerMode', value: '1' }]);
  assert.deepEqual(value(env, 'cfg'), { cloud: true, powerMode: true });
  assert.equal(text(env, 'scoreMode'), 'local \u00b7 larger model', 'on, but no account: the local model runs');

  const rows = [[{}, { cloud: false, powerMode: false }], [{ cloud: '0', powerMode: 'yes' }, { cloud: false, powerMode: false }],
    [{ cloud: '1', powerMode: 'true' }, { cloud: true, powerMode: true }]];
  for (const [stored, want] of rows) {
    const e = await page({ answers: { kv_get: (a) => (a.namespace === 'trimhall' ? stored[a.key] ?? null : null) } });
    await flush();
    assert.deepEqual(value(e, 'cfg'), want, JSON.stringify(stored));
  }
  const failing = await page({ answers: { kv_get: new Error('store locked') } });
  await flush();
  assert.deepEqual(value(failing, 'cfg'), { cloud: false, powerMode: false });
});

test('the mode pill names the brain that will run, and a session that ran out turns it local without a new read', async () => {
  const env = await page({ answers: { kv_get: (a) => (a.key === 'cloud' ? '1' : null),
    who_am_i: { ...PAIRED, expires_at: 1_700_000_060 } } });
  await flush();
  assert.equal(text(env, 'scoreMode'), 'cloud');
  assert.match(text(env, 'brainline'), /^Edit decisions run on the server brain/);
  const reads = calls(env, 'who_am_i').length;
  env.clock.now += 61_000;
  run(env, 'drawMode()');
  assert.equal(text(env, 'scoreMode'), 'local \u00b7 model server');
  assert.match(text(env, 'brainline'), /^Heads up: this pass runs an on-device stand-in/);
  assert.equal(calls(env, 'who_am_i').length, reads);
});

test('the drawer: keys on press or release, the focus loop, Save and Close', async () => {
  const env = await page();
  await flush();
  run(env, `document.getElementById('pick').focus(); document.getElementById('acctBtn').click()`);
  assert.equal(shown(env, 'drawer'), true);
  assert.equal(value(env, 'document.activeElement.id'), 'acctConnect');
  const key = (type, init) => run(env, `document.dispatchEvent(Object.assign(new Event(${JSON.stringify(type)}, { cancelable: true }), ${JSON.stringify(init)}))`);
  // Tab from the last enabled control wraps to the first; Shift+Tab from the first to the last.
  run(env, `document.getElementById('saveSettings').focus()`);
  key('keydown', { key: 'Tab' });
  assert.equal(value(env, 'document.activeElement.id'), 'acctConnect', 'Check and Sign out are disabled, Connect is first');
  key('keydown', { key: 'Tab', shiftKey: true });
  assert.equal(value(env, 'document.activeElement.id'), 'saveSettings');
  // Escape released without a press closes, and the keyboard returns to where it was.
  key('keyup', { key: 'Esc' });
  assert.equal(shown(env, 'drawer'), false);
  assert.equal(value(env, 'document.activeElement.id'), 'pick');
  for (const init of [{ key: 'Escape' }, { keyCode: 27 }]) {
    run(env, `openDrawer()`);
    key('keydown', init);
    assert.equal(shown(env, 'drawer'), false, JSON.stringify(init));
  }
  run(env, `openDrawer(); document.getElementById('cloudMode').checked = true; document.getElementById('saveSettings').click()`);
  assert.deepEqual(calls(env, 'kv_put').map((c) => c.args.value), ['1', '0']);
  assert.equal(text(env, 'toast'), 'Server brain on for this computer');
  run(env, `openDrawer(); document.getElementById('cloudMode').checked = false; document.getElementById('closeSettings').click()`);
  assert.equal(value(env, 'cfg.cloud'), true, 'Close stores nothing');
});

test('the setup card shows missing tools escaped and disables both pickers; a drop then loads nothing', async () => {
  const env = await page({ answers: { trimhall_runtime_status: [
    { tool: 'node', found: true, path: '/usr/bin/node', required: false, hint: '' },
    { tool: 'whisper-cli', found: false, path: '', required: true, hint: 'Reinstall <b>Marlow</b> "now"' },
    { tool: 'whisper-model', found: false, path: '', required: false, hint: 'optional' }] } });
  await flush();
  assert.equal(shown(env, 'setupCard'), true);
  assert.match(text(env, 'setupCard'), /^This copy of Marlow is incomplete/);
  assert.match(text(env, 'setupCard'), /Reinstall <b>Marlow<\/b> "now"/, 'the hint reads as text, not markup');
  assert.deepEqual(value(env, `['pick', 'pickpod'].map(function (id) { var b = document.getElementById(id); return [b.disabled, b.title]; })`),
    [[true, 'Reinstall Marlow to use Trimhall'], [true, 'Reinstall Marlow to use Trimhall']]);
  assert.deepEqual(value(env, `Array.prototype.map.call(document.querySelectorAll('.dot'), function (d) { return d.className; })`),
    ['dot found', 'dot missing', 'dot optional']);
  fire(env, 'marlow://drag-drop', { paths: ['/home/ana/talk.mp4'] });
  await flush();
  assert.equal(calls(env, 'trimhall_probe_media').length, 0);
  assert.match(text(env, 'toast'), /^This copy of Marlow is incomplete, so it cannot read a recording yet/);

  for (const answer of ['[object Object]', { rows: [] }, new Error('no'), [{ tool: 'ffmpeg', found: true, required: true }]]) {
    const e = await page({ answers: { trimhall_runtime_status: answer } });
    await flush();
    assert.equal(shown(e, 'setupCard'), false, JSON.stringify(answer));
    assert.equal(value(e, `document.getElementById('pick').disabled`), false);
  }
});

test('Back to the Editor unminimizes and focuses the main window, and says so when it cannot', async () => {
  const env = await page({ answers: { 'plugin:window|unminimize': null, 'plugin:window|set_focus': null } });
  await flush();
  run(env, `document.getElementById('backToEditor').click()`);
  await flush();
  assert.deepEqual(env.calls.filter((c) => c.command.startsWith('plugin:window|')).map((c) => [c.command, c.args]),
    [['plugin:window|unminimize', { label: 'main' }], ['plugin:window|set_focus', { label: 'main' }]]);
  assert.equal(shown(env, 'toast'), false);
  const lost = await page({ answers: { 'plugin:window|unminimize': new Error('gone'), 'plugin:window|set_focus': new Error('gone') } });
  await flush();
  run(lost, `document.getElementById('backToEditor').click()`);
  await flush();
  assert.equal(text(lost, 'toast'), 'The Editor window is not open');
});

test('outside the app every command fails with its sentence and start-up skips the native steps', async () => {
  const env = await page({ shell: false });
  await flush();
  assert.equal(env.calls.length, 0);
  assert.equal(await run(env, `invoke('kv_get', {}).then(null, function (e) { return e.message; })`), 'Not running inside the Marlow desktop app');
  run(env, `pickFile()`);
  await flush();
  assert.equal(text(env, 'toast'), 'Not running inside the Marlow desktop app');
});

// ------------------------------------------------------------------ the clip pass

const META = { duration_ms: 120_000, width: 1920, height: 1080, has_audio: true, rotation: 0, fps_num: 30000, fps_den: 1001,
  vfr: false, fps_plausible: true, notes: [] };
const TALK = speech(Array.from({ length: 24 }, (_, i) => `Sentence number ${i} is here and it is why.`));

function passAnswers(over = {}) {
  return {
    trimhall_probe_media: META,
    trimhall_ensure_model: { name: 'whisper-base-en', path: '/m', present: true, downloaded: false },
    perception_spine_enabled: false,
    trimhall_transcribe: JSON.stringify({ words: TALK }),
    desktop_feature_flags: { trimhall_basic: false },
    trimhall_track_subject: JSON.stringify({ keyframes: [{ t_ms: 0, focus_x: 0.4, focus_y: 0.5 }, { t_ms: 500, focus_x: 0.6 }], mode: 'subject' }),
    ...over,
  };
}
const clip = (i, extra = {}) => ({ title: `Clip ${i}`, hook: `Hook ${i}.`, start_ms: i * 4000, end_ms: i * 4000 + 3000,
  duration_seconds: 3, score: 90 - i, axis_scores: { hook: 80, retention: 70, payoff: 60, platform_fit: 50 }, vibe: {}, ...extra });

async function drop(env, p) {
  fire(env, 'marlow://drag-drop', { paths: [p] });
  await env.clock.tick(1000);
}

test('the status line names the brain that ran and why', async () => {
  const selected = JSON.stringify({ clips: [clip(0), clip(1)], backend: 'apple-afm', model: 'x' });
  const rows = [
    ['local selector', { trimhall_select_clips: selected }, false,
      /^Found 2 clips · transcribe \d+\.\ds · select \d+\.\ds · local model server · the server brain is not set up: open the account button at the top right$/],
    ['named backend', { trimhall_select_clips: JSON.stringify({ clips: [clip(0)], backend: 'llama-server' }) }, false,
      /^Found 1 clips · transcribe .* · llama-server$/],
    ['no clips, heuristic', { trimhall_select_clips: JSON.stringify({ clips: [] }) }, false,
      /^Found 4 clips · .* · on-device heuristic · the server brain is not set up/],
    ['selector down, heuristic', { trimhall_select_clips: new Error('trimhall_select_clips: not available in this build yet') }, false,
      /^Found 4 clips · .* · on-device heuristic · the server brain is not set up/],
    ['server brain', { trimhall_select_clips: selected,
      session_api_post: { ok: true, body: JSON.stringify({ clips: [clip(0), clip(1), clip(2)] }) } }, true,
      /^Found 3 clips · .* · server \(Gemini\)$/],
    ['server answers no list', { trimhall_select_clips: selected,
      session_api_post: { ok: true, body: JSON.stringify({ clips: 'many' }) } }, true,
      /^Found 2 clips · .* · local model server · the server brain failed: the server answered scoring without a list of clips$/],
  ];
  for (const [name, over, cloud, want] of rows) {
    const env = await page({ answers: passAnswers({ ...over, kv_get: (a) => (cloud && a.key === 'cloud' ? '1' : null),
      who_am_i: cloud ? PAIRED : { paired: false } }) });
    await flush();
    await drop(env, '/home/ana/talk.mp4');
    assert.match(text(env, 'status'), want, name);
    const logged = trimhallLogs(env).filter((l) => l.data?.op === 'select-clips');
    assert.equal(logged.length, /heuristic/.test(name) ? 1 : 0, name);
    if (logged.length) assert.equal(logged[0].data.fallback, 'on-device heuristic');
  }
});

test('the pass reads the probe and the transcript through the spine when it is on', async () => {
  const env = await page({ answers: passAnswers({
    perception_spine_enabled: true,
    perception_analyze: JSON.stringify({ analyzers: { transcribe: { ok: true, cached: true, payload: { words: TALK } } } }),
    trimhall_select_clips: JSON.stringify({ clips: [clip(0)], backend: 'apple-afm' }),
  }) });
  await flush();
  await drop(env, '/home/ana/My Talk.final.mp4');
  assert.equal(text(env, 'fname'), 'My Talk.final.mp4');
  assert.equal(text(env, 'fmeta'), '1920\u00d71080 \u00b7 29.97 fps \u00b7 120s');
  assert.equal(value(env, 'state.meta.title'), 'My Talk.final');
  assert.deepEqual(calls(env, 'perception_analyze')[0].args,
    { path: '/home/ana/My Talk.final.mp4', analyzers: ['transcribe'], params: { transcribe: { lang: 'en' } } });
  assert.equal(calls(env, 'trimhall_transcribe').length, 0);
  const sel = calls(env, 'trimhall_select_clips')[0].args;
  assert.deepEqual([sel.path, sel.backend, sel.top, JSON.parse(sel.wordsJson).words.length], ['/home/ana/My Talk.final.mp4', 'auto', 25, TALK.length]);
  assert.deepEqual(calls(env, 'surface_title_set').map((c) => c.args.project), [null, 'My Talk.final.mp4']);

  const failing = await page({ answers: passAnswers({ perception_spine_enabled: true,
    perception_analyze: JSON.stringify({ analyzers: { transcribe: { ok: false, error: 'model <missing>' } } }) }) });
  await flush();
  await drop(failing, '/home/ana/a.mp4');
  assert.equal(text(failing, 'status'), 'Transcription failed: model <missing>', 'the pipeline\'s own name is not shown');
  assert.equal(trimhallLogs(failing).filter((l) => l.data?.op === 'transcribe').length, 1);
});

test('probe failures end the pass with the preflight sentence or a plain one', async () => {
  const rows = [
    [new Error('a.mp4: the file ends before its first frame'), 'a.mp4: the file ends before its first frame'],
    [new Error('trimhall_probe_media: not available in this build yet'), 'trimhall_probe_media: not available in this build yet'],
    [new Error('[object Object]'), 'Marlow could not read a.mp4.'],
    [new Error('TypeError: x\n    at probe (media.js:3:9)'), 'Marlow could not read a.mp4.'],
    [new Error(''), 'Marlow could not read a.mp4.'],
    ['not json {', 'Marlow could not read a.mp4.'],
    [JSON.parse('['.repeat(10000) + ']'.repeat(10000)), 'Marlow could not read a.mp4.'],
    // An owner's refusal record, as the native side sends one (recorded by the bridge's rejection test).
    [() => Promise.reject(RECORD), RECORD.sentence],
  ];
  for (const [answer, want] of rows) {
    const env = await page({ answers: passAnswers({ trimhall_probe_media: answer }) });
    await flush();
    await drop(env, '/home/ana/a.mp4');
    assert.equal(text(env, 'fmeta'), want, typeof answer === 'string' || answer instanceof Error ? String(answer)
      : typeof answer === 'function' ? 'a refusal record' : 'nested');
    assert.equal(calls(env, 'trimhall_transcribe').length, 0);
  }
});

test('one file dropped twice: only the second pass writes its clips', async () => {
  let release = [];
  const env = await page({ answers: passAnswers({
    trimhall_transcribe: () => new Promise((r) => release.push(r)),
    trimhall_select_clips: JSON.stringify({ clips: [clip(0)], backend: 'apple-afm' }),
  }) });
  await flush();
  await drop(env, '/home/ana/a.mp4');
  await drop(env, '/home/ana/a.mp4');
  assert.equal(release.length, 2);
  release[1](JSON.stringify({ words: W([['second', 0, 9000]]) }));
  await env.clock.tick(1000);
  release[0](JSON.stringify({ words: W([['first', 0, 9000]]) }));
  await env.clock.tick(1000);
  assert.deepEqual(value(env, 'state.words.map(function (w) { return w.text; })'), ['second']);
  assert.equal(calls(env, 'trimhall_select_clips').length, 1);
});

test('the Basic tier: 40 clips draw 25 cards, the first three render, and the bar offers three more', async () => {
  const many = Array.from({ length: 40 }, (_, i) => clip(i));
  let n = 0;
  const env = await page({ answers: passAnswers({
    desktop_feature_flags: JSON.stringify({ trimhall_basic: true }),
    trimhall_select_clips: JSON.stringify({ clips: many, backend: 'apple-afm' }),
    trimhall_render_clip_fast: (a) => JSON.stringify({ ok: true, out_path: '/tmp/' + JSON.parse(a.reqJson).out_filename, engine: 'native' }),
    trimhall_ensure_browser: { downloaded: false },
    trimhall_render_clip: () => ({ out_path: `/home/ana/Downloads/clip${n++}.mp4`, width: 1080, height: 1920 }),
  }) });
  await flush();
  await drop(env, '/home/ana/a.mp4');
  await env.clock.tick(5000);
  assert.equal(value(env, `document.querySelectorAll('.clip').length`), 25);
  assert.equal(calls(env, 'trimhall_render_clip').length, 3);
  assert.equal(calls(env, 'trimhall_ensure_browser').length, 1, 'the warm-up runs once');
  const fast = JSON.parse(calls(env, 'trimhall_render_clip_fast')[0].args.reqJson);
  assert.deepEqual([fast.out_filename, fast.motion, fast.scratch, fast.canvas, fast.track.length], ['quick_0_Clip 0.mp4', 'ramp', true,
    { width: 1080, height: 1920 }, 2]);
  assert.equal(text(env, 'basicMore'), 'Render more (3)');
  assert.equal(text(env, 'basicTitle'), '3 of 25 clips rendered');
  assert.match(text(env, 'basicSub'), /^first clip in \d+\.\ds · 22 left$/);
  assert.deepEqual(value(env, `state.clips.slice(0, 4).map(function (c) { return [c._out || null, c._outEngine || null]; })`),
    [['/home/ana/Downloads/clip0.mp4', 'browser'], ['/home/ana/Downloads/clip1.mp4', 'browser'], ['/home/ana/Downloads/clip2.mp4', 'browser'], [null, null]]);
  const edl = JSON.parse(calls(env, 'trimhall_render_clip')[0].args.edlJson);
  assert.equal(edl.segments[0].reframe.mode, 'track');
  assert.equal(calls(env, 'trimhall_render_clip')[0].args.reveal, false);
});

test('the first clip is awaited in the open: the status line carries the native render\'s live progress', async () => {
  let finishCut;
  const env = await page({ answers: passAnswers({
    desktop_feature_flags: JSON.stringify({ trimhall_basic: true }),
    trimhall_select_clips: JSON.stringify({ clips: [clip(0), clip(1)], backend: 'apple-afm' }),
    trimhall_render_clip_fast: () => new Promise((r) => { finishCut = r; }),
    trimhall_ensure_browser: { downloaded: false },
    trimhall_render_clip: () => ({ out_path: '/home/ana/Downloads/clip.mp4', width: 1080, height: 1920 }),
  }) });
  await flush();
  await drop(env, '/home/ana/a.mp4');
  await env.clock.tick(1000);
  assert.equal(typeof finishCut, 'function', 'the quick cut was asked for');
  assert.match(text(env, 'status'), /^›Cutting the first clip on this computer/);
  // The values the command sends while it renders, as the shell delivers them.
  fire(env, 'native-progress', { stage: 'quick cut', phase: 'start' });
  fire(env, 'native-progress', { stage: 'quick cut', pct: 40 });
  await flush();
  assert.match(text(env, 'status'), /Cutting the first clip on this computer.*quick cut.*40\s*%/);
  finishCut(JSON.stringify({ ok: true, out_path: '/tmp/quick_0.mp4', engine: 'avfoundation' }));
  fire(env, 'native-progress', { stage: 'quick cut', phase: 'done', ok: true, wall_ms: 900 });
  await env.clock.tick(1000);
  assert.match(text(env, 'basicSub'), /^first clip in \d+\.\ds/);
  assert.doesNotMatch(text(env, 'status'), /Cutting the first clip/);
  // A quick cut that fails takes its line with it; the finished renders carry on.
  const failed = await page({ answers: passAnswers({
    desktop_feature_flags: JSON.stringify({ trimhall_basic: true }),
    trimhall_select_clips: JSON.stringify({ clips: [clip(0)], backend: 'apple-afm' }),
    trimhall_render_clip_fast: new Error('native export cancelled'),
    trimhall_ensure_browser: { downloaded: false },
    trimhall_render_clip: () => ({ out_path: '/home/ana/Downloads/clip.mp4', width: 1080, height: 1920 }),
  }) });
  await flush();
  await drop(failed, '/home/ana/a.mp4');
  await failed.clock.tick(5000);
  assert.doesNotMatch(text(failed, 'status'), /Cutting the first clip/);
  assert.equal(calls(failed, 'trimhall_render_clip').length, 1);
});

test('render failures stay on the card and the bar, and a second export after a failed warm-up words both reasons', async () => {
  const env = await page({ answers: passAnswers({
    desktop_feature_flags: { trimhall_basic: true },
    trimhall_select_clips: JSON.stringify({ clips: [clip(0, { title: 'A <i>"x"</i>' }), clip(1)], backend: 'apple-afm' }),
    trimhall_render_clip_fast: JSON.stringify({ ok: false }),
    trimhall_ensure_browser: new Error('no browser bundle'),
    trimhall_render_clip: new Error('renderer crashed'),
  }) });
  await flush();
  await drop(env, '/home/ana/a.mp4');
  await env.clock.tick(5000);
  assert.equal(calls(env, 'trimhall_ensure_browser').length, 1);
  const why = 'renderer crashed (the video renderer also failed to prepare: no browser bundle)';
  assert.equal(value(env, 'state.clips[0]._renderErr'), why);
  assert.equal(text(env, 'basicTitle'), '2 clips failed to render');
  assert.equal(text(env, 'basicSub'), why);
  assert.equal(text(env, 'basicMore'), 'Try again (2)');
  assert.equal(value(env, `document.getElementById('basicMore').disabled`), false);
  assert.ok(trimhallLogs(env).some((l) => l.event === 'trimhall-renderer-warmup-failed' && l.data.error === 'no browser bundle'));
  assert.ok(trimhallLogs(env).some((l) => l.data?.op === 'native-first-clip' && l.data.reason === 'native render returned no clip'));
  assert.match(text(env, 'clips'), /A <i>"x"<\/i>/, 'a title with markup reads as text');
  // Export the selected clip twice: the warm-up is not retried and both reasons are named.
  run(env, `state.sel = 1; state.edl = buildLocalEdl(state.clips[1], state.words, {}); state.track = null;`);
  for (let k = 0; k < 2; k++) {
    run(env, `exportClip()`);
    assert.equal(value(env, `document.getElementById('export').disabled`), true);
    await env.clock.tick(1000);
    assert.equal(text(env, 'toast'), 'Export failed: ' + why);
    assert.deepEqual(value(env, `(function (b) { return [b.disabled, b.textContent, b.classList.contains('busy')]; })(document.getElementById('export'))`),
      [false, 'Export clip', false]);
  }
  assert.equal(calls(env, 'trimhall_ensure_browser').length, 1);
});

test('montage refusals clear the ticks; a good weave renders in time order', async () => {
  const env = await page({ answers: passAnswers({
    trimhall_select_clips: JSON.stringify({ clips: [clip(3), clip(1), clip(2)], backend: 'apple-afm' }),
    trimhall_ensure_browser: { downloaded: true },
    trimhall_render_clip: { out_path: '/home/ana/Downloads/Montage_Clip 1.mp4', width: 1080, height: 1920 },
  }) });
  await flush();
  await drop(env, '/home/ana/a.mp4');
  const tick = (i) => run(env, `(function (b) { b.checked = !b.checked; onCardsClick({ target: b }); })(document.querySelectorAll('input').filter(function (x) { return x.getAttribute('data-tick') === '${i}'; })[0])`);
  tick(0); tick(1);
  assert.equal(text(env, 'montinfo'), '2 clips selected, woven in time order');
  run(env, `state.clips[1].end_ms = state.clips[1].start_ms;`);
  await run(env, `weaveMontage()`);
  assert.equal(text(env, 'toast'), 'Those clips changed underneath the selection, so there is only one left to weave. Tick two and press it again.');
  assert.equal(value(env, 'state.montageSel.size'), 0);
  assert.equal(shown(env, 'montbar'), false);
  run(env, `state.montageSel = new Set([7, 9]);`);
  await run(env, `weaveMontage()`);
  assert.equal(text(env, 'toast'), 'Those clips are gone from this pass, so there is nothing to weave. Tick two clips and press it again.');

  run(env, `state.clips[1].end_ms = state.clips[1].start_ms + 3000; state.montageSel = new Set([0, 1, 2]);`);
  run(env, `weaveMontage()`);
  await env.clock.tick(1000);
  const call = calls(env, 'trimhall_render_clip')[0].args;
  const edl = JSON.parse(call.edlJson);
  assert.deepEqual(edl.segments.map((s) => s.source_in_ms), [4000, 8000, 12000]);
  assert.deepEqual([call.outFilename, call.reveal, edl.intensity], ['Montage_Clip 1.mp4', true, 80]);
  // The page says where the file went, and only the shell says whether the file manager showed it.
  assert.equal(text(env, 'toast'), 'Montage of 3 clips exported into Downloads.');
  fire(env, 'marlow://reveal-failed', { why: 'No application is registered as handling this file <x>' });
  assert.equal(text(env, 'toast'), 'The file is in Downloads, but the file manager did not open: No application is registered as handling this file <x>');
  fire(env, 'marlow://reveal-failed', null);
  assert.equal(text(env, 'toast'), 'The file is in Downloads, but the file manager did not open: the desktop gave no reason');
});

test('edited clip windows, titles and safe names', async () => {
  const env = await page();
  run(env, `state.meta = { duration_ms: 10000 };`);
  const rows = [
    [{ start_ms: 2000, end_ms: 5000 }, { startDelta: -500, endDelta: 500 }, [1500, 5500]],
    [{ start_ms: 200, end_ms: 5000 }, { startDelta: -1000, endDelta: 0 }, [0, 5000]],
    [{ start_ms: 9500, end_ms: 9900 }, { startDelta: 0, endDelta: 2000 }, [9000, 10000]],
    [{ start_ms: 3000, end_ms: 3000 }, { startDelta: 0, endDelta: -2000 }, [3000, 4000]],
    [{ start_ms: 9800, end_ms: 9700 }, {}, [9000, 10000]],
    [{ start_ms: NaN, end_ms: -5 }, { startDelta: NaN }, [0, 1000]],
  ];
  for (const [c, ed, want] of rows) {
    const got = value(env, `clipWindow(Object.assign(${JSON.stringify(c).replace(/null/g, 'NaN')}, { _edit: ${JSON.stringify(ed).replace(/null/g, 'NaN')} }))`);
    assert.deepEqual([got.start_ms, got.end_ms], want, JSON.stringify([c, ed]));
  }
  const names = [['  Why <we> "talk"\n-rf ', 'Why we talk-rf'], ['', 'Trimhall_Clip'], ['../../etc/passwd', 'etcpasswd'], ['\u00e9\u00e9', 'Trimhall_Clip'],
    ['-x'.repeat(50), '-x'.repeat(30)]];
  for (const [title, want] of names) assert.equal(value(env, `safeName(${JSON.stringify(title)}, 60, 'Trimhall_Clip')`), want, title);
  assert.equal(value(env, `clipTitle({ title: '   ' })`), 'Trimhall Clip');
  assert.equal(value(env, `clipTitle({ title: 'a', _edit: { title: ' b ' } })`), 'b');
  assert.equal(value(env, `clipEdl({ start_ms: 0, end_ms: 4000, _edit: { captions: false } }).captions.tokens.length`), 0);
});

test('names with markup, quotes, newlines or a leading dash are shown as text', async () => {
  const name = '-<img src=x onerror=alert(1)>"a\nb.mp4';
  const env = await page({ answers: passAnswers({ trimhall_probe_media: new Error(`${name}: not media`) }) });
  await flush();
  await drop(env, '/home/ana/' + name);
  assert.equal(text(env, 'fname'), name);
  assert.equal(text(env, 'fmeta'), `${name}: not media`);
  assert.equal(value(env, `document.querySelectorAll('img').length`), 0);
  assert.equal(calls(env, 'trimhall_probe_media')[0].args.path, '/home/ana/' + name);
});

test('the pod: too few angles, the refusal on the status line, and failures', async () => {
  const rows = [
    [null, null, null],
    [['/a.mp4'], 'Pick at least 2 camera angles', null],
    [new Error('trimhall_pick_media_multi: not available in this build yet'), 'trimhall_pick_media_multi: not available in this build yet', null],
  ];
  for (const [picked, toastWant] of rows) {
    const env = await page({ answers: { trimhall_pick_media_multi: picked } });
    await flush();
    env.document.getElementById('pickpod').click();
    for (let i = 0; i < 5; i++) await flush();
    // The pod's own Open panel: the one titled for camera angles.
    assert.deepEqual(calls(env, 'trimhall_pick_media_multi').map((c) => c.args), [{ purpose: 'angles' }]);
    if (toastWant) assert.equal(text(env, 'toast'), toastWant);
    else assert.equal(shown(env, 'toast'), false);
    assert.equal(calls(env, 'trimhall_anglecut').length, 0);
  }
  // The answer as the native command gave it on two angles, with this test's words and refusal written
  // into its own members.
  const recorded = recordedAnswer('trimhall_anglecut');
  const shots = recorded.shots.length;
  assert.ok(recorded.angles.length === 2 && shots > 0, 'two angles, cut into shots');
  const pod = { ...recorded, duration_s: 61.5, offsets: [0, 120],
    transcript: [{ text: 'hi', start_ms: 0, end_ms: 300, spk: 0 }, { text: '<b>there</b>', start_ms: 400, end_ms: 700, spk: 1 }],
    plan: { ...recorded.plan, speaker_aware: false, speaker_reason: 'angles_identical', identical_fraction: 0.987 } };
  assert.deepEqual(Object.keys(pod), Object.keys(recorded));
  const env = await page({ answers: { trimhall_pick_media_multi: ['/a.mp4', '/b.mp4'], trimhall_ensure_browser: { downloaded: false },
    trimhall_anglecut: JSON.stringify(pod) } });
  await flush();
  run(env, 'pickPod()');
  await env.clock.tick(1000);
  assert.deepEqual(calls(env, 'trimhall_anglecut')[0].args, { files: ['/a.mp4', '/b.mp4'], outFilename: 'Pod.mp4' });
  assert.equal(text(env, 'fname'), '2 camera angles');
  assert.equal(text(env, 'status'), `Pod ready \u00b7 2 angles \u00b7 ${shots} shots \u00b7 61.5s \u00b7 synced offsets [0,120]ms \u00b7 ` +
    'those angles match on 98.7% of samples, so they are the same recording \u00b7 cut on pauses, not on the speaker');
  assert.equal(text(env, 'toast'), 'Pod exported into Downloads.');
  assert.equal(text(env, 'prevnote'), `Pod \u00b7 ${shots} shots \u00b7 original aspect \u00b7 click a line to scrub`);
  assert.match(text(env, 'transcript'), /Speaker 1.*hi.*Speaker 2.*<b>there<\/b>/s);

  const broken = await page({ answers: { trimhall_pick_media_multi: ['/a.mp4', '/b.mp4'], trimhall_ensure_browser: { downloaded: false },
    trimhall_anglecut: new Error('trimhall_anglecut: not available in this build yet') } });
  await flush();
  run(broken, 'pickPod()');
  await broken.clock.tick(1000);
  assert.equal(text(broken, 'status'), 'Anglecut failed: trimhall_anglecut: not available in this build yet');
});

test('Render more clips keeps Style Max on matching starts and says when nothing grew', async () => {
  const first = Array.from({ length: 25 }, (_, i) => clip(i));
  let answer = JSON.stringify({ clips: first, backend: 'apple-afm' });
  const env = await page({ answers: passAnswers({ trimhall_select_clips: () => answer }) });
  await flush();
  await drop(env, '/home/ana/a.mp4');
  assert.equal(shown(env, 'renderMore'), true);
  run(env, `state.clips[2]._tier = 'max'`);
  answer = JSON.stringify({ clips: Array.from({ length: 30 }, (_, i) => clip(i)), backend: 'apple-afm' });
  run(env, 'renderMoreClips()');
  assert.equal(text(env, 'renderMore'), 'Finding more');
  await env.clock.tick(1000);
  assert.equal(text(env, 'toast'), 'Found 5 more clips');
  assert.equal(calls(env, 'trimhall_select_clips').at(-1).args.top, 50);
  assert.equal(value(env, 'state.clips[2]._tier'), 'max');
  assert.equal(shown(env, 'renderMore'), false, '30 clips did not reach the request of 50');
  run(env, 'renderMoreClips()');
  await env.clock.tick(1000);
  assert.equal(text(env, 'toast'), 'That is everything this recording has. There are no more clips to find in it.');
  assert.equal(value(env, `document.getElementById('renderMore').disabled`), false);
});

test('selecting a clip: strength by tier, the server edit list with its local fallback, and the framing note', async () => {
  const rows = [
    ['speaker', JSON.stringify({ keyframes: [{ t_ms: 0, focus_x: 0.2 }, { t_ms: 900, focus_x: 0.8 }], mode: 'speaker-seats' }),
      'Hard-cutting to the active speaker \u00b7 export bakes this in', true],
    ['subject', JSON.stringify({ keyframes: [{ t_ms: 0, focus_x: 0.2 }, { t_ms: 900, focus_x: 0.8 }] }),
      'Following the subject \u00b7 export bakes this in', false],
    ['one keyframe', JSON.stringify({ keyframes: [{ t_ms: 0, focus_x: 0.2 }], mode: 'speaker' }),
      'No clear subject to track, so this stays centered.', false],
    ['not json', '<html>502</html>', 'No clear subject to track, so this stays centered.', false],
    ['refused', new Error('trimhall_track_subject: not available in this build yet'), 'No clear subject to track, so this stays centered.', false],
  ];
  for (const [name, track, note, hard] of rows) {
    const env = await page({ answers: passAnswers({ trimhall_track_subject: track,
      trimhall_select_clips: JSON.stringify({ clips: [clip(0), clip(1, { title: 'Second <clip>' })], backend: 'apple-afm' }) }) });
    await flush();
    await drop(env, '/home/ana/a.mp4');
    run(env, `state.clips[1]._tier = 'max'; delete state.clips[1]._track;`);
    await run(env, 'selectClip(1)');
    await flush();
    assert.equal(text(env, 'prevnote'), note, name);
    assert.deepEqual(value(env, '[state.sel, state.intensity, state.trackHardCut, document.getElementById("ival").textContent]'), [1, 85, hard, '85'], name);
    assert.equal(value(env, 'state.edl.provenance.planner'), 'local-stylize-v1');
    assert.equal(value(env, 'state.edl.title_card.text'), 'Second <clip>');
  }

  const env = await page({ answers: passAnswers({ kv_get: (a) => (a.key === 'cloud' ? '1' : null), who_am_i: PAIRED,
    trimhall_select_clips: JSON.stringify({ clips: [clip(0)], backend: 'apple-afm' }),
    session_api_post: (a) => (a.route === '/api/trimhall/build-edl/' ? { ok: true, body: '{"no":"edl"}' }
      : { ok: true, body: JSON.stringify({ clips: [clip(0)] }) }) }) });
  await flush();
  await drop(env, '/home/ana/a.mp4');
  await run(env, 'selectClip(0)');
  await flush();
  assert.equal(text(env, 'toast'), "Could not build this clip's edit: the server answered without an EDL");
  assert.equal(value(env, 'state.intensity'), 28);
  assert.equal(value(env, 'state.edl.provenance.planner'), 'local-stylize-v1');
  const body = JSON.parse(calls(env, 'session_api_post').find((c) => c.args.route === '/api/trimhall/build-edl/').args.body);
  assert.deepEqual([body.intensity, body.aspect, body.source_dims, body.duration_seconds], [75, '9:16', [1920, 1080], 120]);
  assert.ok(trimhallLogs(env).some((l) => l.data?.op === 'edl-build'));
});

test('Style Max, Find more, an edit and its re-render, and Start over', async () => {
  let select = JSON.stringify({ clips: [clip(0), clip(1), clip(2)], backend: 'apple-afm' });
  let n = 0;
  const env = await page({ answers: passAnswers({
    desktop_feature_flags: { trimhall_basic: true },
    trimhall_select_clips: () => select,
    trimhall_render_clip_fast: new Error('no native engine'),
    trimhall_ensure_browser: { downloaded: false },
    trimhall_render_clip: () => ({ out_path: `/home/ana/Downloads/r${n++}.mp4`, width: 1080, height: 1920 }),
  }) });
  await flush();
  await drop(env, '/home/ana/a.mp4');
  await env.clock.tick(3000);
  assert.equal(text(env, 'basicMore'), 'Find more clips');
  assert.equal(text(env, 'basicTitle'), '3 of 3 clips rendered');
  // Style Max: the count stays within 1 and the clip count.
  run(env, `for (var i = 0; i < 5; i++) document.getElementById('smPlus').click()`);
  assert.equal(text(env, 'smCount'), '3');
  run(env, `for (var i = 0; i < 9; i++) document.getElementById('smMinus').click()`);
  assert.equal(text(env, 'smCount'), '1');
  await run(env, 'processMax()');
  await flush();
  assert.equal(text(env, 'toast'), 'Top 1 upgraded to Style Max. Open one for the full treatment');
  assert.equal(value(env, 'state.clips[0]._tier'), 'max');
  assert.equal(text(env, 'processMax'), 'Process');
  // Find more: rendered clips first, new starts after, ticks cleared.
  select = JSON.stringify({ clips: [clip(1), clip(5), clip(6)], backend: 'apple-afm' });
  run(env, `state.montageSel = new Set([0, 1]);`);
  await run(env, 'basicMore()');
  await flush();
  assert.deepEqual(value(env, 'state.clips.map(function (c) { return c.start_ms; })'), [0, 4000, 8000, 20000, 24000]);
  assert.equal(calls(env, 'trimhall_select_clips').at(-1).args.top, 50);
  assert.equal(value(env, 'state.montageSel.size'), 0);
  assert.equal(text(env, 'basicMore'), 'Render more (2)');
  // An edit marks the clip; Re-render renders the edited window under the edited title.
  run(env, `editClip(1, function (ed) { ed.title = 'New <name>'; ed.startDelta -= 500; })`);
  assert.equal(value(env, 'state.clips[1]._dirty'), true);
  assert.match(text(env, 'clips'), /Re-render/);
  await run(env, 'reRender(1)');
  await flush();
  const last = calls(env, 'trimhall_render_clip').at(-1).args;
  assert.deepEqual([last.outFilename, JSON.parse(last.edlJson).segments[0].source_in_ms], ['New name.mp4', 3500]);
  assert.equal(text(env, 'toast'), 'Re-rendered \u201cNew <name>\u201d');
  assert.equal(value(env, 'state.clips[1]._dirty'), false);
  // Start over: the picker again, the title cleared, the state kept until the next load.
  run(env, `document.getElementById('reset').click()`);
  await flush();
  assert.deepEqual([shown(env, 'picker'), shown(env, 'work')], [true, false]);
  assert.equal(calls(env, 'surface_title_set').at(-1).args.project, null);
  assert.equal(value(env, 'state.clips.length'), 5);
});

test('native progress lines sweep into every live slot and the repaint timer stops when nothing runs', async () => {
  const env = await page();
  await flush();
  run(env, `setStatus(spinner('Transcribing on this computer')); toast(spinner('Rendering the clip on this computer'), 60000);`);
  fire(env, 'native-progress', { stage: 'transcribe', phase: 'start' });
  await flush();
  const slots = () => value(env, `Array.prototype.map.call(document.querySelectorAll('[data-live]'), function (s) { return s.textContent; })`);
  assert.equal(slots().length, 2);
  assert.ok(slots().every((s) => /^transcribe · 0\.0s$/.test(s)), JSON.stringify(slots()));
  await env.clock.tick(1500);
  assert.ok(slots().every((s) => /^transcribe · 1\.5s$/.test(s)), JSON.stringify(slots()));
  fire(env, 'native-progress', { stage: 'transcribe', phase: 'done', ok: true, wall_ms: 1500 });
  await env.clock.tick(600);
  assert.deepEqual(slots(), ['', '']);
  assert.equal(env.clock.timers.filter((t) => t.at > env.clock.now && t.at <= env.clock.now + 500).length, 0, 'no repaint timer left');
});

test('drops take one recording and say what they left', async () => {
  const rows = [
    [['/v/a.mov', '/v/b.mp4'], '/v/a.mov', 'Trimhall takes one recording at a time, so it took a.mov. For camera angles, use Multi-angle pod.'],
    [['/v/notes.txt', '/v/-x\n<b>.wav'], '/v/-x\n<b>.wav', 'Took -x <b>.wav. Skipped 1 file Marlow cannot read.'],
    [['/v/folder'], null, 'Marlow cannot open a folder. Drag the recordings inside it instead.'],
    [[], null, 'Nothing came across in that drop.'],
  ];
  for (const [paths, took, say] of rows) {
    const env = await page({ answers: passAnswers({ trimhall_probe_media: new Error('stop here') }) });
    await flush();
    fire(env, 'marlow://drag-drop', { paths });
    await flush();
    assert.deepEqual(calls(env, 'trimhall_probe_media').map((c) => c.args.path), took ? [took] : [], JSON.stringify(paths));
    assert.equal(text(env, 'toast'), say, JSON.stringify(paths));
  }
});

test('the drawer\'s backdrop: a press there keeps the keyboard in the drawer, its click closes it and gives the keyboard back', async () => {
  const env = await page();
  await flush();
  run(env, `document.getElementById('pick').focus(); document.getElementById('acctBtn').click()`);
  assert.equal(shown(env, 'drawer'), true);
  const on = (id, type) => run(env, `(function (el) { var e = new Event(${JSON.stringify(type)}, { bubbles: true, cancelable: true });
    el.dispatchEvent(e); return e.defaultPrevented; })(${id})`);
  // Pressed and released inside the panel: it stays open.
  on("document.querySelector('#drawer .panel')", 'mousedown');
  on("document.querySelector('#drawer .panel')", 'click');
  assert.equal(shown(env, 'drawer'), true, 'a press in the panel is not the backdrop\'s');
  // Focus that wanders out of the open drawer (a press on the page behind it) comes back into it.
  run(env, `(function () { var pick = document.getElementById('pick'); pick.focus();
    var e = new Event('focusin'); Object.defineProperty(e, 'target', { value: pick }); document.dispatchEvent(e); })()`);
  assert.equal(value(env, 'document.activeElement.id'), 'acctConnect');
  // The backdrop: its press takes no focus, its click closes and the keyboard goes back to Pick.
  assert.equal(on("document.getElementById('drawer')", 'mousedown'), true, 'the press does not pull the focus out');
  on("document.getElementById('drawer')", 'click');
  assert.equal(shown(env, 'drawer'), false);
  assert.equal(value(env, 'document.activeElement.id'), 'pick');
});

test('the pod view has no Export clip button that does nothing: the pod is already written, and a clip brings it back', async () => {
  const recorded = recordedAnswer('trimhall_anglecut');
  const env = await page({ answers: { trimhall_pick_media_multi: ['/a.mp4', '/b.mp4'], trimhall_ensure_browser: { downloaded: false },
    trimhall_anglecut: JSON.stringify(recorded) } });
  await flush();
  run(env, "document.getElementById('pickpod').click()");
  await env.clock.tick(1000);
  assert.equal(text(env, 'toast'), 'Pod exported into Downloads.');
  assert.equal(shown(env, 'export'), false, 'no clip is chosen in the pod view, so there is nothing to export');
  run(env, "state.clips = [{ title: 'A clip', start_ms: 0, end_ms: 4000, _out: '/home/u/Downloads/A_clip.mp4' }]; playRendered(0)");
  assert.equal(shown(env, 'export'), true, 'a clip on the stage can be exported again');
});

test('an opened clip plays from its start by itself: play waits for the seek to its start, which is asked once', async () => {
  const env = await page({ answers: passAnswers({ trimhall_select_clips: JSON.stringify({ clips: [clip(0), clip(1)], backend: 'apple-afm' }) }) });
  await flush();
  await drop(env, '/home/ana/a.mp4');
  // The preview's element as the engine behaves: a play asked while the opening seek is still
  // under way leaves it "playing" (not paused, ready) on the seek's frame, for good; once any seek
  // has landed, play plays. While a seek is under way its time still reads where it was.
  run(env, `(function () {
    var v = document.getElementById('vid');
    var at = 0, to = null, landed = false, stalled = false;
    v.paused = true; v.readyState = 0; v.seeking = false; v.seeks = [];
    Object.defineProperty(v, 'currentTime', { get: function () { return at; }, set: function (s) {
      v.seeks.push(s); to = s; v.seeking = true;
    } });
    v.play = function () { v.paused = false; stalled = v.seeking && !landed; return Promise.resolve(); };
    v.pause = function () { v.paused = true; };
    v.land = function () { if (to === null) return; at = to; to = null; v.seeking = false; landed = true; v.dispatchEvent(new Event('seeked')); };
    v.run = function (s) { if (!v.paused && !stalled && !v.seeking) at += s; };
  })()`);
  await run(env, 'selectClip(1)');
  await flush();
  await env.clock.tick(50);
  // The file opens: its length is known and the preview asks for the clip's start (4 s).
  run(env, "var v = document.getElementById('vid'); v.readyState = 4; v.onloadedmetadata && v.onloadedmetadata()");
  await env.clock.tick(100);
  run(env, "document.getElementById('vid').land()");
  await env.clock.tick(100);
  run(env, "document.getElementById('vid').run(0.5)");
  await env.clock.tick(100);
  const [t, paused, seeks] = value(env, "(function (v) { return [v.currentTime, v.paused, v.seeks]; })(document.getElementById('vid'))");
  assert.equal(paused, false);
  assert.deepEqual(seeks, [4], 'one seek to the clip\'s start, not one asked again at every frame while it lands');
  assert.equal(t, 4.5, 'the preview moves on from the clip\'s start with nothing pressed');
});

test('a failed transcription says what happened and what to do, with the failed model download, and no internals', async () => {
  const missing = 'whisper model missing: /opt/marlow/lib/models/ggml-base.en.bin (call trimhall_ensure_model first)';
  const rows = [
    // [the spine on?, the model download's answer, the transcription's failure, the status line]
    [true, new Error('download failed: could not resolve huggingface.co'), missing,
      'Transcription failed: the speech model is not on this computer. Its download failed (download failed: could not resolve ' +
      'huggingface.co). Check the connection, then drop the file here again.'],
    [false, { name: 'whisper-base-en', path: '/m', present: true, downloaded: false }, missing,
      'Transcription failed: the speech model is not on this computer. Marlow downloads it before the first transcription. ' +
      'Check the connection, then drop the file here again.'],
    [true, { name: 'whisper-base-en', path: '/m', present: true, downloaded: false }, 'the decoder ran out of memory reading /home/ana/a.mp4',
      'Transcription failed: the decoder ran out of memory reading a.mp4'],
  ];
  for (const [spine, model, failure, line] of rows) {
    const doc = { analyzers: { transcribe: { ok: false, error: failure } } };
    const env = await page({ answers: passAnswers({ perception_spine_enabled: spine, trimhall_ensure_model: model,
      perception_analyze: JSON.stringify(doc), trimhall_transcribe: new Error(failure) }) });
    await flush();
    await drop(env, '/home/ana/a.mp4');
    assert.equal(text(env, 'status'), line, failure);
    assert.doesNotMatch(text(env, 'status'), /perception spine|trimhall_|\/opt\//);
  }
});
