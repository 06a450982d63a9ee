// The Studio's history names every edit by the action that made it, through what a person does:
// keys, pointer gestures on the timeline and typed notes each land one named entry, one Ctrl+Z
// takes back exactly that action and says its name, and a page call that names no action stops.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { run, value, flush } from './support/page_env.mjs';
import { STUDIO_FILES, source } from './support/studio_source.mjs';
import { studioPage } from './support/studio_kit.mjs';

// `prefs` holds what the page stores under "studio-prefs", by key.
async function page(prefs = new Map()) {
  const env = await studioPage({ answers: {
    kv_get: (a) => (a.namespace === 'studio-prefs' && prefs.has(a.key) ? prefs.get(a.key) : null),
    kv_put: (a) => { if (a.namespace === 'studio-prefs') prefs.set(a.key, a.value); return null; }, kv_delete: () => null,
  } });
  // The timeline canvas as the engine lays it out: 1000 px wide, drawing into a context that keeps nothing.
  const c = env.document.getElementById('tlc');
  c.clientWidth = 1000;
  c.getContext = () => new Proxy({}, { get: (o, k) => (k in o ? o[k] : () => {}), set: () => true });
  env.window.innerHeight = 900;
  run(env, `state.project.minShotMs = 1; state.ui.snap = false;
    state.project.assets = { a1: { id: 'a1', path: '/m/a.mov', name: 'a.mov', kind: 'video', dur: 600000, hasAudio: true } };
    state.project.tracks = [];
    var v = track('video', 'V1');
    v.clips.push({ id: 'c1', assetId: 'a1', t0: 1000, srcIn: 0, srcOut: 4000 }, { id: 'c2', assetId: 'a1', t0: 5000, srcIn: 10000, srcOut: 14000 });
    uid.skipPast(JSON.stringify(state.project.tracks));`);
  return env;
}
// Time t ms on the timeline at the default zoom; V1's lane spans y 32 to 92.
const X = (ms) => 86 + ms * 0.06;
const Y = 50;
const toasts = (env) => env.document.getElementById('toasts').childNodes.map((n) => n.textContent);
const snap = (env) => value(env, 'snapshot()');
const names = (env) => value(env, '[undoName(), redoName(), historyDepth(), redoDepth()]');
function key(env, k, mods = {}) {
  env.window.__key = { key: k, ...mods };
  run(env, `document.dispatchEvent(Object.assign(new Event('keydown', { bubbles: true, cancelable: true }), window.__key))`);
}
function pointer(env, type, x, y = Y) {
  env.window.__at = { clientX: x, clientY: y, pointerId: 1 };
  run(env, `document.getElementById('tlc').dispatchEvent(Object.assign(new Event('${type}'), window.__at))`);
}
function drag(env, from, to) {
  pointer(env, 'pointerdown', from);
  for (const x of [from + (to - from) / 2, to]) pointer(env, 'pointermove', x);
  pointer(env, 'pointerup', to);
}

// Does each step as a person would; each must change the program and land one entry named by
// its action. Answers the snapshots from before the first step and after each.
function landSteps(env, steps) {
  const states = [snap(env)];
  for (const [act, name] of steps) {
    act();
    const now = snap(env);
    assert.notEqual(now, states.at(-1), name + ' changed the program');
    states.push(now);
    assert.deepEqual(names(env), [name, null, states.length - 1, 0], name);
  }
  return states;
}

test('keys and gestures each land one entry named by their action; one Ctrl+Z takes back that one and says it', async () => {
  const env = await page();
  const steps = [
    // [what a person does, the entry's name]
    [() => { key(env, 'b'); pointer(env, 'pointerdown', X(3000)); pointer(env, 'pointerup', X(3000)); key(env, 'v'); }, 'Blade'],
    [() => drag(env, X(5500), X(5500) + 60), 'Move'],
    [() => drag(env, X(1000) + 2, X(1000) + 30), 'Trim'],
    [() => { run(env, "state.ui.sel.clips = new Set(['c1'])"); key(env, 'Delete'); }, 'Delete'],
    [() => { run(env, "state.ui.sel.clips = new Set(['c2'])"); key(env, 'Backspace'); }, 'Ripple delete'],
  ];
  const states = landSteps(env, steps);
  // Undo walks back one named action at a time, each toast naming it; redo walks forward again.
  for (let i = steps.length - 1; i >= 0; i--) {
    key(env, 'z', { ctrlKey: true });
    assert.equal(snap(env), states[i], 'one Ctrl+Z takes back ' + steps[i][1] + ' and nothing else');
    assert.equal(toasts(env).at(-1), 'Undo ' + steps[i][1]);
    assert.equal(value(env, 'redoName()'), steps[i][1]);
  }
  assert.deepEqual(names(env), [null, 'Blade', 0, steps.length]);
  key(env, 'z', { ctrlKey: true });
  assert.equal(toasts(env).at(-1), 'Undo Blade', 'nothing left to undo: no toast');
  for (let i = 0; i < steps.length; i++) {
    key(env, 'Z', { ctrlKey: true, shiftKey: true });
    assert.equal(snap(env), states[i + 1]);
    assert.equal(toasts(env).at(-1), 'Redo ' + steps[i][1]);
  }
  // A new edit after an undo drops the redo names with the redo stack.
  key(env, 'z', { ctrlKey: true });
  run(env, "state.ui.sel.clips = new Set(['c2'])");
  key(env, 'Delete');
  assert.deepEqual(names(env), ['Delete', null, steps.length, 0]);
});

test('a gesture that changes nothing, a refused one and a new project leave no name behind', async () => {
  const env = await page();
  drag(env, X(1500), X(1500) - 60);
  assert.deepEqual(names(env), ['Move', null, 1, 0]);
  assert.equal(value(env, "findClip('c1')[1].t0"), 0);
  // A press on a clip that never moves opens no entry.
  pointer(env, 'pointerdown', X(6000));
  pointer(env, 'pointerup', X(6000));
  assert.deepEqual(names(env), ['Move', null, 1, 0]);
  // A trim that pulls into a held part goes back and takes its own entry off: the name goes with it.
  run(env, "findClip('c2')[1].hold = [{ a: 10000, b: 14000, by: 'person' }]");
  drag(env, X(5000) + 2, X(5000) + 60);
  assert.ok(toasts(env).some((t) => t.includes('That clip is held, so nothing was trimmed')), 'the trim was refused');
  assert.deepEqual(names(env), ['Move', null, 1, 0]);
  key(env, 'z', { ctrlKey: true });
  assert.equal(toasts(env).at(-1), 'Undo Move');
  // A new project empties the stacks; the names follow.
  run(env, 'clearHistory()');
  assert.deepEqual(names(env), [null, null, 0, 0]);
  drag(env, X(2000), X(2000) + 60);
  assert.deepEqual(names(env), ['Move', null, 1, 0]);
});

test('a typed note is one entry named by what was typed; a no-op note keeps the redo names', async () => {
  const env = await page();
  run(env, "state.ui.sel.clips = new Set(['c1'])");
  const before = snap(env);
  run(env, "var f = document.getElementById('intentInput'); f.value = '  Make it   LOUDER  '");
  run(env, `document.getElementById('intentInput').dispatchEvent(Object.assign(new Event('keydown', { cancelable: true }), { key: 'Enter' }))`);
  await flush();
  assert.equal(value(env, "findClip('c1')[1].gainDb") > 0, true, 'the note acted');
  assert.deepEqual(names(env), ['\u201cmake it louder\u201d', null, 1, 0]);
  key(env, 'z', { ctrlKey: true });
  assert.equal(snap(env), before);
  assert.equal(toasts(env).at(-1), 'Undo \u201cmake it louder\u201d');
  // A page call that changes nothing lands no entry and keeps what redo would bring back.
  run(env, "asOneEdit('Nothing', function () { findClip('c1')[1].t0 = 1000; })");
  assert.deepEqual(names(env), [null, '\u201cmake it louder\u201d', 0, 1]);
});

test('an edit that names no action stops with the way to write it, and changes no stack', async () => {
  const env = await page();
  const calls = [
    ['pushHistory()', /^pushHistory needs the name of the action that makes the edit, as in pushHistory\('Ripple delete', \.\.\.\)$/],
    ["pushHistory('   \\n ')", /^pushHistory needs the name/],
    ['pushHistory(42)', /^pushHistory needs the name/],
    ["pushHistory({ toString: function () { return 'Move'; } })", /^pushHistory needs the name/],
    ['asOneEdit(function () { findClip("c1")[1].t0 = 9; })', /^asOneEdit needs the name of the action that makes the edit, as in asOneEdit\('Ripple delete', \.\.\.\)$/],
    ['asOneEdit(null, function () { findClip("c1")[1].t0 = 9; })', /^asOneEdit needs the name/],
    ["asOneEdit('Move')", /^asOneEdit needs the edit to run after the name of the action$/],
    // Inside an action every step still says what it is.
    ["asOneEdit('Move', function () { pushHistory(); findClip('c1')[1].t0 = 9; })", /^pushHistory needs the name/],
  ];
  const before = snap(env);
  for (const [call, sentence] of calls) {
    assert.throws(() => run(env, call), (e) => sentence.test(e.message), call);
    assert.deepEqual(names(env), [null, null, 0, 0], call);
    assert.equal(run(env, 'txBusy()'), false, call);
    run(env, "findClip('c1')[1].t0 = 1000");
  }
  assert.equal(snap(env), before);
  // A hostile name is shown on one line and never longer than 80 characters, a surrogate pair kept whole.
  const rows = [
    ['Ripple\n\tdelete  ', 'Ripple delete'],
    ['x'.repeat(1_000_000), 'x'.repeat(79) + '\u2026'],
    ['a'.repeat(78) + '\u{1F3AC}\u{1F3AC}', 'a'.repeat(78) + '\u2026'],
    ['<b>cut</b>', '<b>cut</b>'],
  ];
  for (const [name, shown] of rows) {
    env.window.__name = name;
    run(env, "pushHistory(window.__name); findClip('c1')[1].t0 += 1");
    assert.equal(value(env, 'undoName()'), shown);
    run(env, 'undo()');
    assert.equal(toasts(env).at(-1), 'Undo ' + shown);
    assert.equal(env.document.getElementById('toasts').childNodes.at(-1).childNodes[0].childNodes.length, 2, 'text, never markup');
  }
});

test('the track mute, caption style and word cut a person makes are each one named entry, undone and redone by one key', async () => {
  const env = await page();
  run(env, `state.project.transcript = { words: [
    { text: 'so', start_ms: 0, end_ms: 400, assetId: 'a1' }, { text: 'um', start_ms: 500, end_ms: 900, assetId: 'a1' },
    { text: 'yes', start_ms: 1000, end_ms: 1500, assetId: 'a1' }] }; refreshWordTimes(); renderTranscript();`);
  const steps = [
    // [what a person does, the entry's name]
    [() => pointer(env, 'pointerdown', 86 - 10), 'Mute'],
    [() => pointer(env, 'pointerdown', 86 - 10), 'Unmute'],
    [() => env.document.getElementById('capStyleBtn').click(), 'Captions'],
    [() => env.document.getElementById('capStyleBtn').click(), 'Caption style'],
    [() => { run(env, 'state.ui.sel.words = { a: 1, b: 1 }'); key(env, 'Backspace'); }, 'Cut words'],
  ];
  const states = landSteps(env, steps);
  for (let i = steps.length - 1; i >= 0; i--) {
    key(env, 'z', { ctrlKey: true });
    assert.equal(snap(env), states[i], 'one Ctrl+Z takes back ' + steps[i][1]);
    assert.equal(toasts(env).at(-1), 'Undo ' + steps[i][1]);
  }
  for (let i = 0; i < steps.length; i++) {
    key(env, 'Z', { ctrlKey: true, shiftKey: true });
    assert.equal(snap(env), states[i + 1], 'one Ctrl+Shift+Z brings back ' + steps[i][1]);
    assert.equal(toasts(env).at(-1), 'Redo ' + steps[i][1]);
  }
});

test('the export settings a person clicks are each one named entry: one key turns one back, and the store follows', async () => {
  const prefs = new Map([['finish-sound', '1'], ['export-ask', '1']]);
  const env = await page(prefs);
  const click = (id) => env.document.getElementById(id).dispatchEvent(new env.window.Event('click'));
  const shown = () => [env.document.getElementById('finishBtn').textContent, env.document.getElementById('exMenuAsk').textContent,
    prefs.get('finish-sound'), prefs.get('export-ask')];
  click('exportMoreBtn');
  const steps = [
    // [what a person does, the entry's name, the labels and stored values after it]
    [() => click('finishBtn'), 'Finish: off (raw)', ['Finish: off (raw)', 'Ask where to save: on', '0', '1']],
    [() => click('exMenuAsk'), 'Ask where to save: off', ['Finish: off (raw)', 'Ask where to save: off', '0', '0']],
    [() => click('finishBtn'), 'Finish: on', ['Finish: on', 'Ask where to save: off', '1', '0']],
    // A timeline edit between two settings: each key still takes back exactly one.
    [() => { run(env, "state.ui.sel.clips = new Set(['c1'])"); key(env, 'Delete'); }, 'Delete', ['Finish: on', 'Ask where to save: off', '1', '0']],
  ];
  const first = ['Finish: on', 'Ask where to save: on', '1', '1'];
  assert.deepEqual(shown(), first);
  const states = landSteps(env, steps);
  await flush();
  assert.deepEqual(shown(), steps.at(-1)[2]);
  for (let i = steps.length - 1; i >= 0; i--) {
    key(env, 'z', { ctrlKey: true });
    await flush();
    assert.equal(snap(env), states[i], 'one Ctrl+Z takes back ' + steps[i][1]);
    assert.equal(toasts(env).at(-1), 'Undo ' + steps[i][1]);
    assert.deepEqual(shown(), i ? steps[i - 1][2] : first, 'drawn and stored after undoing ' + steps[i][1]);
  }
  assert.deepEqual(value(env, '[finishOn(), exportAsk(), finishEnabled()]'), [true, true, true]);
  for (let i = 0; i < steps.length; i++) {
    key(env, 'Z', { ctrlKey: true, shiftKey: true });
    await flush();
    assert.equal(snap(env), states[i + 1], 'one Ctrl+Shift+Z brings back ' + steps[i][1]);
    assert.equal(toasts(env).at(-1), 'Redo ' + steps[i][1]);
    assert.deepEqual(shown(), steps[i][2]);
  }
  // The mix and the export read what the settings now say.
  assert.deepEqual(value(env, '[finishOn(), exportAsk(), finishEnabled()]'), [true, false, true]);
});

test('entries that hold whole projects stay few and bounded in size: the oldest entries go first, the line unbroken', async () => {
  const env = await page();
  run(env, "for (var i = 0; i < 12; i++) { findClip('c1')[1].t0 += 1; pushHistory('Edit ' + i); pushProjectEntry('Open ' + i, '{}', null); }");
  const line = () => value(env, `[state.history.entries.length, state.history.at,
    state.history.entries.filter(function (e) { return e.project; }).length, state.history.entries[0].name]`);
  assert.deepEqual(line(), [16, 16, 8, 'Edit 4']);
  run(env, "pushProjectEntry('Open big', 'x'.repeat(60e6), null); pushProjectEntry('Open bigger', 'y'.repeat(60e6), null)");
  assert.deepEqual(line(), [1, 1, 1, 'Open bigger'], 'two documents past the bound in characters keep only the newest');
  for (const bad of ["pushProjectEntry('Open', '', null)", "pushProjectEntry('Open', null, null)", "pushProjectEntry('', '{}', null)",
    "asOneEdit('Move', function () { pushProjectEntry('Open', '{}', null); })"]) {
    assert.throws(() => run(env, bad), /pushProjectEntry/, bad);
  }
  assert.deepEqual(line(), [1, 1, 1, 'Open bigger']);
});

test('the history has one owner: no other file of the page names it, and undo depends on nothing left on the window', async () => {
  // Comments and strings aside, only history.js reaches `state.history`; every other file goes
  // through its functions.
  const code = (text) => text.replace(/\/\*[\s\S]*?\*\//g, '').replace(/\/\/.*$/gm, '').replace(/'(?:[^'\\\n]|\\.)*'/g, "''");
  for (const m of STUDIO_FILES.filter((m) => m !== 'studio/history.js')) {
    assert.doesNotMatch(code(source(m)), /\bhistory\s*[.[]|\bhistoryTx\b|\bprojectLanding\b/, m);
  }
  // An edit, its undo and its redo read and write no `__marlow` name on the window.
  const env = await page();
  const touched = new Set();
  env.window.__watch = (k) => touched.add(String(k));
  run(env, `(function () {
    var names = Object.keys(window).filter(function (k) { return k.indexOf('__marlow') === 0; });
    names.forEach(function (k) {
      var v = window[k];
      Object.defineProperty(window, k, { configurable: true, get: function () { window.__watch(k); return v; },
        set: function (x) { window.__watch(k); v = x; } });
    });
  })()`);
  run(env, "state.ui.sel.clips = new Set(['c1'])");
  key(env, 'Delete');
  env.document.getElementById('finishBtn').dispatchEvent(new env.window.Event('click'));
  for (let i = 0; i < 2; i++) key(env, 'z', { ctrlKey: true });
  for (let i = 0; i < 2; i++) key(env, 'Z', { ctrlKey: true, shiftKey: true });
  await flush();
  assert.deepEqual([...touched], []);
  assert.deepEqual(names(env), ['Finish: off (raw)', null, 2, 0]);
});
