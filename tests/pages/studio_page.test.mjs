// The Studio page under node: its modules as the window links them, then its one inline module
// script, with the shell's page API answering from a key-value store the test holds. Covers the
// page's shape, the shared modules' accessors, the id counter, the bridge, the edit history and the
// saved session with its recent-projects index.
import { test } from 'node:test';
import fs from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { makeEnv, run, value, flush } from './support/page_env.mjs';
import { root, HTML, INLINE, SCRIPTS, STUDIO_FILES, loadStudio } from './support/studio_source.mjs';
import { loadModules } from './support/page_modules.mjs';
import { studioPage, kvAnswers } from './support/studio_kit.mjs';
import { storedSession } from './support/stored_session.mjs';
import { recordedDocument } from './support/recorded_answers.mjs';

const key = (k) => 'studio-session\u0000' + k;

// `media`: the page's audio and video elements behave as the engine's do (a resumed project puts
// its picture on the stage at once). As in a browser, a page that does not load or start is left
// unbooted (env.loadError).
function page({ store = new Map(), skip = [], answers = {}, shell = true, label = 'studio', kv = {}, media = false } = {}) {
  return studioPage({ store, kv, answers, shell, label, skip, asBrowser: true, beforePage: (env) => {
    if (media) { fakeMedia(env); env.mediaFaked = true; }
  } });
}
const kvCalls = (env, command) => env.calls.filter((c) => c.command === command).map((c) => c.args.key);
const toasts = (env) => env.document.getElementById('toasts').childNodes.map((n) => n.textContent);

test('the page is two scripts and one start-up module that reaches every file of studio/, and carries its markup', async () => {
  assert.deepEqual(SCRIPTS, ['page-commands.js', 'crash-report.js']);
  const code = INLINE.source.split('\n').map((l) => l.trim()).filter((l) => l && !l.startsWith('//'));
  assert.deepEqual(code, ["import { boot } from '/studio/main.js';", 'boot();']);
  // Every file under ui/studio/ is one of the page's modules: none is left behind unloaded, and the
  // shared modules come in by import too.
  const env = await page();
  assert.equal(env.loadError, undefined);
  const loaded = [...env.modules.keys()].map((a) => a.slice(1));
  assert.deepEqual(loaded.filter((a) => a.startsWith('studio/')).sort(), STUDIO_FILES);
  assert.deepEqual(loaded.filter((a) => !a.startsWith('studio')).sort(), ['angle-census.js', 'brief-select.js', 'brief.js',
    'checks.js', 'clean.js', 'grid-calibration.js', 'master-chain.js', 'native-progress.js', 'note-compound.js', 'note-patch.js',
    'offline-card.js', 'os-drop.js', 'page-bridge.js', 'program-edl.js', 'reactions.js', 'render-numbers.js', 'session-parts.js',
    'session-ui.js', 'sound-pass.js', 'split-edits.js', 'the-read.js', 'transcribe-failure.js', 'word-ids.js']);
  // Its code is its modules': none of its names is left on the window for another script to reach.
  assert.deepEqual(value(env, "['MarlowStudio', 'undo', 'state', 'boot', 'invoke'].filter(function (n) { return n in window; })"), []);
  assert.equal(typeof run(env, 'undo'), 'function');
  assert.match(HTML, /<title>Marlow Studio<\/title>/);
  assert.match(HTML, /<style nonce="__MARLOW_STYLE_NONCE__">/);
  assert.doesNotMatch(HTML, /\sstyle="/, 'style attributes are not applied under the page policy');
  const css = HTML.slice(HTML.indexOf('<style'), HTML.indexOf('</style>'));
  assert.match(css.trim().split('\n').pop(), /^\.hide \{/, 'the hide rule comes last so nothing outranks it');
  for (const id of ['backToEditor', 'projname', 'acctChip', 'goStart', 'playBtn', 'goEnd', 'shuttleLbl', 'tc',
    'newProjBtn', 'importBtn', 'autoMixBtn', 'soundBtn', 'capStyleBtn', 'finishBtn', 'abBtn', 'numbersBtn',
    'transcriptBtn', 'exportBtn', 'exportMoreBtn', 'stage', 'capOverlay', 'empty', 'makeEpisodeBtn', 'emptyImport',
    'briefInput', 'briefRead', 'eppanel', 'abpanel', 'exportsPanel', 'numpanel', 'patchDiff', 'soundCard', 'intent',
    'intentCtx', 'intentInput', 'intentChips', 'side', 'readBtn', 'sideClose', 'readpanel', 'transcript', 'tl',
    'toolSelect', 'toolBlade', 'snapBtn', 'cleanBtn', 'zoomFit', 'multicamNote', 'tlc', 'shortcuts', 'shortcutsGrid',
    'shortcutsExportAudio', 'shortcutsClose', 'ingest', 'ingestFiles', 'recipes', 'ingestCancel', 'ingestGo',
    'cleanPop', 'cleanRange', 'cleanVal', 'cleanStat', 'cleanApply', 'projPop', 'projNameInput', 'projSources',
    'projRecents', 'acctPop', 'exportMenu', 'toasts']) {
    assert.match(HTML, new RegExp(`id="${id}"`), id);
  }
});

test('a call into a later file goes through the table its file owns, filled by the files that do them as they load', async () => {
  const env = await page();
  assert.deepEqual(value(env, 'callsNotRegistered()'), [], 'every call was registered by the time main.js ran');
  // A table's refusals, each a sentence naming the file and the call.
  const said = (code) => value(env, `(function () { try { ${code}; return 'ran'; } catch (e) { return e.message; } })()`);
  run(env, "window.__planted = callsInto('studio/planted.js', ['one', 'two'])");
  assert.equal(said('__planted.one()'), 'studio/planted.js: one was called before the file that does it loaded');
  assert.deepEqual(value(env, 'callsNotRegistered()'), ['studio/planted.js: one', 'studio/planted.js: two']);
  assert.equal(said('__planted.by({ three: function () {} })'), 'studio/planted.js: three is not one of its calls');
  assert.equal(said('__planted.by({ one: 1 })'), 'studio/planted.js: one was registered without its function');
  run(env, '__planted.by({ one: function (a, b) { return a + b; } })');
  assert.equal(value(env, '__planted.one(2, 3)'), 5);
  assert.equal(said('__planted.by({ one: function () {} })'), 'studio/planted.js: one is registered twice');
  assert.deepEqual(value(env, 'callsNotRegistered()'), ['studio/planted.js: two']);
  // A call no file registers stops the page before it starts: planted once base.js ran, before the
  // files that build on it.
  const lost = makeEnv({ url: 'marlow://localhost/studio.html', html: HTML, label: 'studio', answers: kvAnswers(new Map()) });
  const base = (await loadModules(lost, ['/studio/base.js'])).get('/studio/base.js');
  base.callsInto('studio/planted.js', ['left']);
  await assert.rejects(loadStudio(lost), { message: 'studio/main.js: no file registered studio/planted.js: left' });
  assert.equal(lost.window.__marlowBooted, undefined, 'the page never started');
});

test('a file that does not load stops the whole page before any of it runs; a shared module gone later is named when used', async () => {
  const rows = [
    // [the file left out, the sentence the page stops with: the file and the first that imports it]
    ['checks.js', '/checks.js did not load: /studio/mix.js imports it'],
    ['render-numbers.js', '/render-numbers.js did not load: /studio/mix.js imports it'],
    ['page-bridge.js', '/page-bridge.js did not load: /studio/modules.js imports it'],
    ['studio/modules.js', '/studio/modules.js did not load: /studio/native.js imports it'],
    ['studio/state.js', '/studio/state.js did not load: /studio/main.js imports it'],
    ['studio/timeline/model.js', '/studio/timeline/model.js did not load: /studio/transcript.js imports it'],
    ['studio/episode.js', '/studio/episode.js did not load: /studio/main.js imports it'],
    ['studio/main.js', '/studio/main.js did not load'],
  ];
  for (const [m, sentence] of rows) {
    const env = await page({ skip: [m] });
    assert.equal(env.loadError?.message, sentence, m);
    // Only the crash reporter, a script of its own, ran: it reads the consent.
    assert.deepEqual(env.calls.filter((c) => c.args?.namespace !== 'consent'), [], `${m}: nothing of the page ran`);
    assert.equal(env.window.__marlowBooted, undefined, m);
  }
  // Each accessor checks its module's global when it is used, and names the file.
  const later = [
    ['MarlowSplit', 'marlowSplit', 'split-edits.js did not load: the split-edit model is missing'],
    ['MarlowEdl', 'marlowEdl', 'program-edl.js did not load: the Program EDL is missing'],
    ['MarlowGrids', 'marlowGrids', 'grid-calibration.js did not load: the grid tolerances are missing'],
    ['MarlowBrief', 'marlowBrief', 'brief.js did not load: the typed brief is missing'],
    ['MarlowBriefSelect', 'marlowBriefSelect', 'brief-select.js did not load: brief-driven selection is missing'],
    ['MarlowNote', 'marlowNote', 'note-patch.js did not load: the negation guard is missing'],
    ['MarlowNoteCompound', 'marlowCompound', 'note-compound.js did not load: a note with two asks in it would become one'],
    ['MarlowAngles', 'marlowAngles', 'angle-census.js did not load: the angle census is missing'],
    ['MarlowSessionParts', 'marlowSessionParts', 'session-parts.js did not load: the session cannot be saved or read'],
    ['MarlowNumbers', 'marlowNumbers', 'render-numbers.js did not load: the render metric suite is missing'],
  ];
  const env = await page();
  for (const [global, fn, sentence] of later) {
    run(env, `window.__kept = window.${global}; window.${global} = undefined`);
    assert.throws(() => run(env, `${fn}()`), { message: sentence });
    run(env, `window.${global} = window.__kept`);
    assert.equal(run(env, `${fn}() === window.__kept`), true, fn);
  }
  // A global of the right name without the checked member is no module either.
  run(env, 'window.MarlowEdl = { toSegs: 1 }; window.MarlowNumbers = { MIN_SHOT_MS: NaN }');
  assert.throws(() => run(env, 'marlowEdl()'), { message: /Program EDL is missing/ });
  assert.throws(() => run(env, 'marlowNumbers()'), { message: /render metric suite/ });
});

test('uid.skipPast moves the shared counter past our ids only', async () => {
  const rows = [
    ['{"id":"c40","assetId":"a7","tr":"tr3"}', 'c41'],
    ['{"x":"a1","y":"tr12"}', 'c13'],
    ['{"id":"c1234567890"}', 'c1'],                     // ten digits: not one of ours
    ['{"id":"c999999999"}', 'c1000000000'],
    ['{"id":"x40","name":"c40 in a name"}', 'c1'],      // not a whole JSON string of the form
    ['{"id":"c-5","t":NaN}', 'c1'],
    ['garbage"c"', 'c1'],
    [42, 'c1'],
    [null, 'c1'],
  ];
  for (const [text, next] of rows) {
    const env = await page();
    assert.equal(run(env, 'uidCounter'), 0, 'a fresh page has made no id');
    run(env, `uid.skipPast(${JSON.stringify(text)})`);
    assert.equal(run(env, 'uid("c")'), next, String(text));
  }
  // A counter already past the document's ids never goes back.
  const env = await page();
  run(env, 'uid("a"); uid("a"); uid("a"); uid("a"); uid("a"); uid.skipPast(\'{"c":"c2"}\')');
  assert.equal(run(env, 'uid("tr")'), 'tr6');
  // A huge document is scanned without trouble.
  run(env, `uid.skipPast('[' + '"c7",'.repeat(2000000) + '"tr90"]')`);
  assert.equal(run(env, 'uid("a")'), 'a91');
});

test('the bridge: no shell rejects with its sentence, listening answers null, the page still starts', async () => {
  const env = await page({ shell: false });
  assert.equal(env.loadError, undefined);
  await assert.rejects(run(env, 'invoke("kv_get", {})'), { message: 'Not inside Marlow desktop' });
  assert.equal(await run(env, 'listen("x", function () {})'), null);
  assert.deepEqual(value(env, 'ownEventTarget()'), { kind: 'Any' });
  const withShell = await page();
  assert.deepEqual(value(withShell, 'ownEventTarget()'), { kind: 'WebviewWindow', label: 'studio' });
  // The asset twin's address once the shell answers it; a path is one percent-encoded component.
  assert.equal(run(withShell, 'assetUrl("/media/a b/-x#?.mov")'),
    'http://127.0.0.1:4567/s3cret/%2Fmedia%2Fa%20b%2F-x%23%3F.mov');
});

test('window title and the Editor button', async () => {
  const env = await page({ answers: { 'plugin:window|set_focus': new Error('no such window') } });
  const rows = [['  My show \n', 'My show'], [' \t\n ', null], ['<b>x</b>', '<b>x</b>']];
  for (const [name, sent] of rows) {
    env.calls.length = 0;
    run(env, `setProjectLabel(${JSON.stringify(name)})`);
    assert.deepEqual(env.calls.find((c) => c.command === 'surface_title_set').args, { project: sent });
    assert.equal(env.document.getElementById('projname').textContent, sent ?? 'Untitled');
  }
  assert.equal(await run(env, 'returnToEditor()'), false);
  assert.ok(toasts(env).some((t) => t.includes('The Editor window is not open') && t.includes('Quit and reopen Marlow')));
});

test('a file the shell could not show in the file manager is said, with the desktop\'s reason', async () => {
  const heard = [];
  const env = await page({ answers: {} });
  env.window.__MARLOW_SHELL__.listen = (event) => { heard.push(event); return Promise.resolve(() => {}); };
  run(env, 'boot()');
  await flush();
  assert.ok(heard.includes('marlow://reveal-failed'), 'listened for');
  run(env, `onRevealFailed({ event: 'marlow://reveal-failed', payload: { why: 'No application is registered as handling this file' } })`);
  assert.equal(toasts(env).at(-1), 'The file manager did not openNo application is registered as handling this file');
  run(env, 'onRevealFailed({ payload: 7 })');
  assert.equal(toasts(env).at(-1), 'The file manager did not openthe desktop gave no reason');
});

test('the sound bridge parses answers and turns a fetched file into a playable address', async () => {
  const env = await page({ answers: {
    sound_fetch_to_cache: (a) => JSON.stringify({ ok: a.key === 'k1', path: '/cache/k1.wav' }),
    sound_target_get: JSON.stringify({ ...recordedDocument('sound_target_get'), target: 'https://s.example' }),
    sound_nominate: 'not json',
  } });
  const got = await run(env, 'Sound.fetch("k1", "https://signed.example/x?sig=1")');
  assert.equal(got.src, 'http://127.0.0.1:4567/s3cret/%2Fcache%2Fk1.wav');
  assert.deepEqual(env.calls.find((c) => c.command === 'sound_fetch_to_cache').args,
    { key: 'k1', url: 'https://signed.example/x?sig=1' });
  assert.equal((await run(env, 'Sound.fetch("k2", "u")')).src, undefined);
  assert.equal((await run(env, 'Sound.target()')).target, 'https://s.example');
  await assert.rejects(run(env, 'Sound.nominate({})'), (e) => e.name === 'SyntaxError');
  await assert.rejects(run(env, 'Sound.place([])'), (e) => /sound_place not found/.test(e));
});

test('fmtTC and esc', async () => {
  const env = await page();
  const tc = [[0, false, '0:00'], [61_500, false, '1:01'], [-5, false, '0:00'], [NaN, false, '0:00'],
    [Infinity, false, '0:00'], [3_725_340, true, '62:05<span class="fr">.34</span>']];
  for (const [ms, fr, want] of tc) assert.equal(run(env, `fmtTC(${ms}, ${fr})`), want, String(ms));
  assert.equal(run(env, `esc('<a href="x">&</a>')`), '&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;');
});

// ---------------------------------------------------------------- history

function clipsOn(env) {
  run(env, `
    state.project.assets.a1 = { id: 'a1', path: '/m/a.mov', dur: 60000, name: 'a.mov' };
    var v = track('video', 'V1');
    v.clips.push({ id: 'c1', assetId: 'a1', t0: 0, srcIn: 0, srcOut: 10000 }, { id: 'c2', assetId: 'a1', t0: 10000, srcIn: 20000, srcOut: 30000 });
  `);
}
const depth = (env) => value(env, '[historyDepth(), redoDepth()]');

test('one action is one entry; a no-op keeps the redo stack; the cap drops both stacks together', async () => {
  const env = await page();
  clipsOn(env);
  run(env, 'asOneEdit("Test edit", function () { pushHistory("Test edit"); findClip("c1")[1].srcOut = 5000; pushHistory("Test edit"); findClip("c2")[1].t0 = 5000; })');
  assert.deepEqual(depth(env), [1, 0]);
  assert.equal(run(env, 'undo()'), 'snapshot');
  assert.deepEqual(value(env, '[findClip("c1")[1].srcOut, findClip("c2")[1].t0]'), [10000, 10000]);
  assert.deepEqual(depth(env), [0, 1]);
  run(env, 'asOneEdit("Test edit", function () { findClip("c1")[1].srcOut = 10000; })');   // changes nothing
  assert.deepEqual(depth(env), [0, 1]);
  assert.equal(run(env, 'redo()'), 'snapshot');
  assert.equal(run(env, 'findClip("c2")[1].t0'), 5000);

  for (let i = 0; i < 81; i++) run(env, `pushHistory("Test edit"); findClip("c1")[1].name = "n${i}"`);
  assert.deepEqual(depth(env), [80, 0]);
  // The oldest surviving entry is the one pushed second in this run, not the first.
  assert.equal(JSON.parse(run(env, 'state.history.entries[0].before')).tracks[0].clips[0].name, 'n0');
});

test('an open async action keeps its entry open and undo refuses at most once a second', async () => {
  const env = await page();
  clipsOn(env);
  run(env, `var release; window.pending = asOneEdit("Test edit", function () {
    findClip("c1")[1].t0 = 100;
    return new Promise(function (r) { release = r; }).then(function () { findClip("c2")[1].t0 = 20000; });
  })`);
  assert.equal(run(env, 'undo()'), null);
  assert.equal(run(env, 'undo()'), null);
  assert.equal(toasts(env).filter((t) => t.includes('Still working on that one')).length, 1);
  await env.clock.tick(999);
  run(env, 'undo()');
  assert.equal(toasts(env).filter((t) => t.includes('Still working on that one')).length, 1);
  await env.clock.tick(1);
  run(env, 'undo()');
  assert.equal(toasts(env).filter((t) => t.includes('Still working on that one')).length, 2);
  run(env, 'release()');
  await run(env, 'pending');
  assert.deepEqual(depth(env), [1, 0]);
  run(env, 'undo()');
  assert.deepEqual(value(env, '[findClip("c1")[1].t0, findClip("c2")[1].t0]'), [0, 10000]);
  // A throwing action closes its transaction and rethrows.
  assert.throws(() => run(env, 'asOneEdit("Test edit", function () { findClip("c1")[1].t0 = 7; throw new Error("boom"); })'), /boom/);
  assert.equal(run(env, 'txBusy()'), false);
  assert.equal(run(env, 'historyDepth()'), 1);
});

test('undo through typed patches lands byte-equal, and falls back to the snapshot when a clip is gone', async () => {
  const env = await page();
  clipsOn(env);
  const move = `asOneEdit("Test edit", function () {
    var p = MarlowNote.movePatch ? null : null;
    var patch = { op: 'move_clip', targets: [{ id: 'c2', from: 10000, to: 30000 }], reason: 'note' };
    MarlowNote.apply(patch, clipById);
    notePatchRecord(patch);
  })`;
  run(env, move);
  assert.equal(run(env, 'undo()'), 'inverse');
  assert.equal(run(env, 'findClip("c2")[1].t0'), 10000);
  assert.equal(run(env, 'redo()'), 'inverse');
  assert.equal(run(env, 'findClip("c2")[1].t0'), 30000);
  // The clip vanishes outside history: the inverse cannot land, the snapshot does.
  run(env, 'var v = state.project.tracks[0]; v.clips = v.clips.filter(function (c) { return c.id !== "c2"; })');
  assert.equal(run(env, 'undo()'), 'snapshot');
  assert.equal(run(env, 'findClip("c2")[1].t0'), 10000);
  assert.deepEqual(value(env, 'state.noteStats'), { inverseHit: 2, inverseMiss: 1, snapshotOnly: 0 });
  assert.ok(env.warnings.includes('note: an inverse patch did not land byte-equal; used the snapshot'));
});

test('the no-op guard takes one Ctrl+Z, and anything that lands an entry clears it', async () => {
  const env = await page();
  clipsOn(env);
  run(env, 'pushHistory("Test edit"); findClip("c1")[1].t0 = 500; noteNoopArm("make it pop")');
  assert.equal(run(env, 'undo()'), null);
  assert.ok(toasts(env).some((t) => t.includes('That note changed nothing') && t.includes('Ctrl+Z again')));
  assert.equal(run(env, 'undo()'), 'snapshot');
  assert.equal(run(env, 'findClip("c1")[1].t0'), 0);
  run(env, 'noteNoopArm("x"); pushHistory("Test edit")');
  assert.equal(run(env, 'state.ui.noopNote'), null);
});

test('restoring a snapshot written before the brief selection existed leaves the current one', async () => {
  const env = await page();
  clipsOn(env);
  run(env, `state.project.briefSelection = ['b1']; restore(JSON.stringify({ tracks: state.project.tracks, captions: state.project.captions }))`);
  assert.deepEqual(value(env, 'state.project.briefSelection'), ['b1']);
  run(env, `restore(JSON.stringify({ tracks: [], captions: state.project.captions, briefSelection: null }))`);
  assert.equal(run(env, 'state.project.briefSelection'), null);
});

// ---------------------------------------------------------------- session

test('sessionFingerprint ignores the clock and nothing else', async () => {
  const env = await page();
  const fp = (t) => run(env, `sessionFingerprint(${JSON.stringify(t)})`);
  const a = '{"v":1,"savedAt":1700000000000,"project":{"name":"x"}}';
  assert.equal(fp(a), fp(a.replace('1700000000000', '1800000000123')));
  assert.notEqual(fp(a), fp(a.replace('"x"', '"y"')));
  assert.notEqual(fp(a), fp(a.replace('"x"', '"x "')));
  // Only the first savedAt run is skipped; a later one in a name counts.
  const b = '{"savedAt":1,"project":{"name":"\\"savedAt\\":2,"}}';
  assert.notEqual(fp(b), fp(b.replace(':2,', ':3,')));
  assert.match(fp(''), /^0:[0-9a-z]+:[0-9a-z]+$/);
  assert.equal(fp('ab').split(':')[0], '2');
  // Same-length texts of swapped characters differ in both hashes.
  const [, h1a, h2a] = fp('ab').split(':');
  const [, h1b, h2b] = fp('ba').split(':');
  assert.ok(h1a !== h1b && h2a !== h2b);
});

test('sessionIsReadable refuses everything this build did not write', async () => {
  const env = await page();
  const good = '{"v":1,"project":{"tracks":[]}}';
  const rows = [
    [good, true],
    ['{"v":"1","project":{"tracks":[]}}', true],
    ['{"v":1.9,"project":{"tracks":[]}}', true],
    ['{"v":2,"project":{"tracks":[]}}', false],
    ['{"v":1}', false],
    ['{"v":1,"project":null}', false],
    ['{"v":1,"project":{"tracks":{}}}', false],
    [good.slice(0, 20), false],
    ['', false],
    ['garbage', false],
    ['null', false],
    ['[' .repeat(100000), false],
  ];
  for (const [text, want] of rows) assert.equal(run(env, `sessionIsReadable(${JSON.stringify(text)})`), want, text.slice(0, 40));
  // 100 MB of otherwise valid text is refused before it is parsed.
  assert.equal(run(env, `sessionIsReadable('{"v":1,"project":{"tracks":[]},"pad":"' + 'x'.repeat(100 * 1024 * 1024) + '"}')`), false);
  assert.equal(run(env, 'sessionIsReadable(null)'), false);
  assert.equal(run(env, 'sessionIsReadable(42)'), false);
});

function doc(project = {}, view = {}) {
  return JSON.stringify({ v: 1, savedAt: 1, project: { id: 'pabc123', name: 'Show', tracks: [
    { id: 'tr1', kind: 'video', name: 'V1', clips: [{ id: 'c4', assetId: 'a2', t0: 0, srcIn: 0, srcOut: 5000 }] }],
  assets: { a2: { id: 'a2', path: '/m/a.mov' } }, ...project }, view: { t: 1200, pxPerMs: 0.2, ...view } });
}

test('applySession reads what it can trust and fills defaults for the rest', async () => {
  const env = await page();
  assert.equal(run(env, `applySession(${JSON.stringify(doc({ fps: 25, fpsNum: undefined, transcript: {
    transcribe: '2', words: [{ text: 'hi', start_ms: 0, end_ms: 10, assetId: 'a2' }, { text: 'x', assetId: 'a9' }] } }))})`), true);
  assert.deepEqual(value(env, '[state.project.fps, state.project.fpsNum, state.project.fpsDen]'), [25, 25000, 1000]);
  assert.equal(run(env, 'state.project.transcript'), null);
  assert.deepEqual(value(env, 'staleTranscriptAssets'), ['a2']);
  assert.equal(run(env, 'uid("c")'), 'c10', 'past a9, named only by a stale word');
  assert.deepEqual(value(env, '[state.ui.t, state.ui.pxPerMs, state.ui.rate]'), [1200, 0.2, 1]);

  const hostile = [
    [{ tracks: [{ id: 'tr1', kind: 'video', clips: [{ id: 'c1', t0: NaN, srcIn: 0, srcOut: 1 }] }] }, {}, false],
    [{ tracks: [{ id: 'tr1', kind: 'video', clips: [{ id: 'c1', t0: -5, srcIn: 0, srcOut: 1 }] }] }, {}, false],
    [{ tracks: [{ id: 'tr1', kind: 'video', clips: [{ id: 'c1', t0: 0, srcIn: 9, srcOut: 1 }] }] }, {}, false],
    [{ tracks: [{ id: 'tr1', kind: '<script>', clips: [{ id: 'c1', t0: 0, srcIn: 0, srcOut: 1 }] }] }, {}, false],
  ];
  for (const [p, v, want] of hostile) {
    const e2 = await page();
    const text = doc(p, v).replace(/null/g, 'null');
    assert.equal(run(e2, `applySession(${JSON.stringify(text)})`), want, JSON.stringify(p).slice(0, 60));
  }
  // Times that JSON cannot say arrive as null; view values that are not numbers fall back.
  const e3 = await page();
  run(e3, `applySession(${JSON.stringify(doc({ name: 'a\nb\t<i>c</i>', id: '-rf\n', fps: -1,
    markers: [{ at_ms: 9.6, note: 3 }, { at_ms: -4 }, { at_ms: 'x' }, null] },
  { t: -30, pxPerMs: 0, scrollMs: 'x', inMs: 'a', selClips: ['c4', 'c99'], selWords: { a: 1.5, b: 2 } }))})`);
  assert.equal(run(e3, 'state.project.name'), 'a b <i>c</i>');
  assert.match(run(e3, 'state.project.id'), /^p[0-9a-z]+$/);
  assert.notEqual(run(e3, 'state.project.id'), '-rf\n');
  assert.deepEqual(value(e3, 'state.project.markers'), [{ at_ms: 0, note: '' }, { at_ms: 10, note: '' }]);
  assert.deepEqual(value(e3, '[state.ui.t, state.ui.pxPerMs, state.ui.scrollMs, state.ui.inMs, Array.from(state.ui.sel.clips), state.ui.sel.words]'),
    [0, 0.06, 0, null, ['c4'], null]);
  assert.equal(run(e3, 'state.project.fps'), 30);
});

test('saving: debounced, fingerprinted, and a save that finds one in flight queues one follow-up', async () => {
  const store = new Map();
  let release = null;
  const env = await page({ store, answers: { kv_put: (a) => {
    if (a.key === 'last' && release === null) return new Promise((r) => { release = () => { store.set(key('last'), a.value); r(null); }; });
    store.set(key(a.key), a.value); return null;
  } } });
  assert.equal(kvCalls(env, 'kv_put').length, 0, 'a blank stage is never written');
  clipsOn(env);
  run(env, 'persistSession(); persistSession()');
  await env.clock.tick(599);
  assert.equal(kvCalls(env, 'kv_put').length, 0);
  await env.clock.tick(1);
  assert.ok(release, 'the first write is in flight');
  run(env, 'findClip("c1")[1].t0 = 777; window.flushed = persistSession(true)');
  release();
  await run(env, 'flushed');
  await flush();
  const last = storedSession(store, 'last');
  assert.equal(last.project.tracks[0].clips[0].t0, 777, 'the edit made during the first write landed');
  assert.equal(storedSession(store, 'proj:' + last.project.id).project.tracks[0].clips[0].t0, 777);
  const before = kvCalls(env, 'kv_put').length;
  await env.clock.tick(5000);
  await run(env, 'persistSession(true)');
  assert.equal(kvCalls(env, 'kv_put').length, before, 'an unchanged document is not written again');
});

test('a save writes each part once and then only what changed; the page resumes from the parts', async () => {
  const store = new Map();
  const env = await page({ store });
  clipsOn(env);
  run(env, 'state.project.assets.a1.peaks = []; for (var i = 0; i < 4000; i++) state.project.assets.a1.peaks.push((i * 7919 % 1000) / 1000)');
  await run(env, 'persistSession(true)');
  const id = run(env, 'state.project.id');
  const first = kvCalls(env, 'kv_put');
  assert.equal(new Set(first).size, first.length, 'nothing is written twice: ' + first.join(' '));
  assert.deepEqual(first.filter((k) => !k.startsWith('part:')), ['last', 'proj:' + id, 'index']);
  assert.equal(first.filter((k) => k.startsWith('part:' + id + ':')).length, 2, 'the source and the track');
  const peaksPart = first.find((k) => store.get(key(k)).includes('"peaks"'));
  assert.ok(store.get(key('last')).length < store.get(key(peaksPart)).length / 4, 'the index is small beside the peaks');

  // A clip moves: the track is written again, the peaks are not.
  run(env, 'findClip("c2")[1].t0 = 20000');
  await run(env, 'persistSession(true)');
  const second = kvCalls(env, 'kv_put').slice(first.length);
  assert.equal(second.length, 5, second.join(' '));
  assert.match(second[0], new RegExp('^part:' + id + ':'));
  assert.match(store.get(key(second[0])), /"t0":20000/);
  assert.deepEqual(second.slice(1), ['prev:' + id, 'last', 'proj:' + id, 'index']);
  assert.equal(storedSession(store, 'last').project.tracks[0].clips[1].t0, 20000);

  const again = await page({ store, media: true });
  assert.deepEqual(value(again, '[clipCount(), findClip("c2")[1].t0, state.project.assets.a1.peaks.length]'), [2, 20000, 4000]);

  // The moved track's part is lost: the session before it opens, whole, and the page says so.
  store.delete(key(second[0]));
  const before = await page({ store, media: true });
  assert.deepEqual(value(before, '[clipCount(), findClip("c2")[1].t0, state.project.assets.a1.peaks.length]'), [2, 10000, 4000]);
  assert.ok(toasts(before).some((t) => t.includes('The last save could not be read whole, so the one before it was opened')));
});

test('the shell\'s will-quit: the last edit goes to the store in one call at once, then the flush is answered with its id only', async () => {
  const store = new Map();
  // The store's one writer, first in first out: a write waits for those taken before it.
  let disk = Promise.resolve();
  let release = null;
  const order = [];
  const kv = kvAnswers(store);
  const queued = (what, write) => { const landed = disk.then(write); disk = landed; return landed; };
  const env = await page({ store, answers: {
    kv_put: (a) => {
      order.push('put ' + a.key);
      if (a.key === 'last' && release === null) {
        const held = new Promise((r) => { release = r; });
        return queued(a.key, () => held.then(() => kv.kv_put(a)));
      }
      return queued(a.key, () => kv.kv_put(a));
    },
    kv_write_all: (a) => { order.push('write all ' + a.writes.map((w) => w[0]).join(' ')); return queued('all', () => kv.kv_write_all(a)); },
    quit_flush_done: (a) => { order.push('done ' + JSON.stringify(a.id)); return null; },
  } });
  clipsOn(env);
  run(env, 'persistSession(true)');
  await flush();   // the session's parts land first, then its index under "last", held on the disk
  assert.ok(release, 'a write is in flight');
  // An edit whose debounced save has not run yet, then the shell's event: the whole save goes to
  // the store at once, without waiting for the save in flight.
  run(env, 'findClip("c2")[1].t0 = 12345; persistSession()');
  run(env, "window.dispatchEvent(new CustomEvent('marlow:will-quit', { detail: { id: 7, deadlineMs: 2000 } }))");
  await flush();
  const all = order.filter((o) => o.startsWith('write all '));
  assert.equal(all.length, 1, order.join(', '));
  assert.match(all[0], /^write all part:\S+ last proj:\S+ index$/);
  assert.ok(!order.includes('done 7'), 'answered before the store wrote it');
  release();
  await flush();
  await flush();
  assert.equal(order[order.length - 1], 'done 7', order.join(', '));
  // The save cut short wrote nothing of its session after the one taken at once.
  assert.deepEqual(order.slice(order.indexOf(all[0]) + 1).filter((o) => /^put (part:|prev:|last|proj:)/.test(o)), []);
  assert.equal(storedSession(store, 'last').project.tracks[0].clips[1].t0, 12345, 'the last edit was written');
  assert.equal(JSON.parse(store.get(key('index'))).items.length, 1, 'the recent list names the project');
  // Ids the shell never sends are not answered; the save still runs.
  for (const id of ['"7"', '-1', '1.5', 'NaN', 'Infinity', '2 ** 60', 'null', '{}']) {
    order.length = 0;
    run(env, `window.dispatchEvent(new CustomEvent('marlow:will-quit', { detail: { id: ${id} } }))`);
    await flush();
    await flush();
    assert.deepEqual(order.filter((o) => o.startsWith('done')), [], id);
  }
  run(env, "window.dispatchEvent(new CustomEvent('marlow:will-quit'))");
  await flush();
  // A save that fails still lets the window go.
  const failing = await page({ answers: { kv_put: () => { throw new Error('disk full'); },
    kv_write_all: () => { throw new Error('disk full'); },
    quit_flush_done: (a) => { failing.done = a.id; return null; } } });
  clipsOn(failing);
  run(failing, "window.dispatchEvent(new CustomEvent('marlow:will-quit', { detail: { id: 0 } }))");
  await flush();
  await flush();
  assert.equal(failing.done, 0);
});

test('resume: the saved document, view and receipt come back; garbage leaves the empty stage', async () => {
  const store = new Map([[key('last'), doc({}, { selClips: ['c4'] })]]);
  const env = await page({ store, media: true });
  assert.equal(run(env, 'state.project.name'), 'Show');
  assert.deepEqual(value(env, 'window.__marlowLastResume.at'), '0:01');
  const ev = env.calls.find((c) => c.command === 'log_bridge_event');
  assert.equal(ev.args.event, 'studio-resume');
  assert.equal(ev.args.data.text, 'RESUME Show at 0:01 (1200 ms), 1 clips');
  assert.ok(env.document.getElementById('empty').classList.contains('hide'));

  for (const bad of [doc().slice(0, 50), 'garbage', doc().replace('"v":1', '"v":2'), '']) {
    const e2 = await page({ store: new Map([[key('last'), bad]]), media: true });
    assert.equal(e2.loadError, undefined);
    assert.equal(run(e2, 'clipCount()'), 0);
    assert.equal(e2.document.getElementById('empty').classList.contains('hide'), false);
  }
});

test('a relaunch: files addressed through this run\'s twin, the secret never stored, the words shown, the view clamped', async () => {
  // A session as an earlier run wrote it: each file's address held that run's port and secret.
  const words = [{ text: 'hello', start_ms: 0, end_ms: 400, assetId: 'a2' }, { text: 'there', start_ms: 400, end_ms: 900, assetId: 'a2' }];
  const saved = doc({ assets: { a2: { id: 'a2', path: '/m/take one.mov', url: 'http://127.0.0.1:1111/0ldsecret/%2Fm%2Ftake%20one.mov',
    dur: 5000, kind: 'video', hasAudio: true, name: 'take one.mov' } }, transcript: { speakers: 1, transcribe: '3', words } });
  const store = new Map([[key('last'), saved]]);
  const env = await page({ store, media: true, answers: { perception_spine_enabled: false, analyze_audio_perception: new Error('none') } });
  const want = 'http://127.0.0.1:4567/s3cret/' + encodeURIComponent('/m/take one.mov');
  assert.equal(run(env, 'state.project.assets.a2.url'), want);
  // The picture at the saved playhead is asked for at once, from this run's address.
  assert.deepEqual(value(env, 'window.__media.map(function (m) { return m.src; })'), [want]);
  // The words are on the panel without an edit to redraw them.
  assert.match(env.document.getElementById('transcript').textContent, /hello\s*there/);
  run(env, 'persistSession(true)');
  await flush();
  for (const k of ['last', 'proj:pabc123']) {
    assert.ok(store.get(key(k)), k);
    assert.equal(storedSession(store, k).project.assets.a2.path, '/m/take one.mov');
  }
  for (const [k, text] of store) assert.doesNotMatch(text, /s3cret|0ldsecret|127\.0\.0\.1|"url"/, k);
  assert.equal(run(env, 'state.project.assets.a2.url'), want, 'the live record keeps its address');

  // Stored file records that are not records are dropped; one without a path has no address.
  const odd = await page({ media: true });
  run(odd, `applySession(${JSON.stringify(JSON.stringify({ v: 1, project: { tracks: [{ id: 'tr1', kind: 'video', clips: [{ id: 'c1', assetId: 'a2', t0: 0, srcIn: 0, srcOut: 10 }] }],
    assets: { a2: { id: 'a2', url: 'http://evil.example/x' }, a3: 'text', a4: [1], a5: null } }, view: {} }))})`);
  assert.deepEqual(value(odd, 'Object.keys(state.project.assets)'), ['a2']);
  assert.equal(run(odd, 'state.project.assets.a2.url'), '');

  // A hostile view lands inside what the page can show: times within the 5 s programme, the zoom
  // within its clamp, the lanes' scroll within the lanes, a word range within the words.
  const rows = [
    [{ t: 1e308, pxPerMs: 1e-300, scrollMs: 1e308, scrollY: 1e308, inMs: -1e308, outMs: 1e308, selWords: { a: 0, b: 1e6 } },
      [5000, 'min', 5000, 'lanes', 0, 5000, null]],
    [{ t: 2500, pxPerMs: 1e308, scrollMs: -1, scrollY: -5, inMs: 100, outMs: 200, selWords: { a: 1, b: 0 } },
      [2500, 'max', 0, 0, 100, 200, null]],
    [{ t: 4000, pxPerMs: 0.5, scrollMs: 1000, scrollY: 3, inMs: null, outMs: 4999, selWords: { a: 0, b: 1 } },
      [4000, 0.5, 1000, 3, null, 4999, { a: 0, b: 1 }]],
  ];
  for (const [view, want] of rows) {
    const e = await page({ media: true });
    run(e, `applySession(${JSON.stringify(doc({ transcript: { speakers: 1, transcribe: '3', words } }, view))})`);
    const got = value(e, '[state.ui.t, state.ui.pxPerMs, state.ui.scrollMs, state.ui.scrollY, state.ui.inMs, state.ui.outMs, state.ui.sel.words,'
      + ' ZOOM_MIN, ZOOM_MAX, state.project.tracks.reduce(function (n, t) { return n + t.hPx; }, 0)]');
    const [zmin, zmax, lanes] = got.splice(7);
    const named = { min: zmin, max: zmax, lanes };
    assert.deepEqual(got, want.map((w) => (typeof w === 'string' ? named[w] : w)), JSON.stringify(view));
  }
});

test('recents: merge, eviction of the thirteenth, and indexes nobody should trust', async () => {
  const env = await page();
  const items = Array.from({ length: 12 }, (_, i) => ({ id: 'p' + i }));
  const m = value(env, `recentsMerge(${JSON.stringify(items)}, { id: 'p5' })`);
  assert.deepEqual(m.kept.map((r) => r.id).slice(0, 3), ['p5', 'p0', 'p1']);
  assert.equal(m.kept.length, 12);
  assert.deepEqual(m.evicted, []);
  const m2 = value(env, `recentsMerge(${JSON.stringify(items)}, { id: 'new' })`);
  assert.deepEqual(m2.evicted.map((r) => r.id), ['p11']);
  const parse = (t) => value(env, `recentsParse(${JSON.stringify(t)})`);
  assert.deepEqual(parse(JSON.stringify({ v: 1, items: Array(1000).fill({ id: 'same' }) })).length, 1);
  assert.equal(parse(JSON.stringify({ v: 1, items: Array.from({ length: 1000 }, (_, i) => ({ id: 'q' + i })) })).length, 12);
  assert.deepEqual(parse('{"items":[{"id":3},{"id":""},null,{"id":"ok","savedAt":"x"}]}'), [
    { id: 'ok', name: '', savedAt: 0, clips: 0, dur: 0, sources: 0 }]);
  assert.deepEqual(parse('{"items":'), []);
  assert.deepEqual(parse('[[[[[[[[[[[[[['.repeat(10000)), []);

  // Saving a thirteenth project deletes the document of the one that fell off.
  const store = new Map([[key('index'), JSON.stringify({ v: 1, items })], [key('proj:p11'), doc()]]);
  const e2 = await page({ store });
  clipsOn(e2);
  await run(e2, 'persistSession(true)');
  assert.equal(store.has(key('proj:p11')), false);
  assert.equal(JSON.parse(store.get(key('index'))).items.length, 12);
});

test('openRecent: a read that answers nothing drops the row and keeps the stored copy', async () => {
  const store = new Map([[key('index'), JSON.stringify({ v: 1, items: [{ id: 'pgone' }, { id: 'pbad' }] })],
    [key('proj:pbad'), '{"v":2}']]);
  const env = await page({ store });
  store.set(key('proj:pgone'), doc());
  env.answers.kv_get = (a) => (a.key === 'proj:pgone' ? null : store.get(key(a.key)) ?? null);
  assert.equal(await run(env, 'openRecent("pgone")'), false);
  assert.deepEqual(kvCalls(env, 'kv_delete'), []);
  assert.ok(store.has(key('proj:pgone')));
  assert.deepEqual(JSON.parse(store.get(key('index'))).items.map((r) => r.id), ['pbad']);
  assert.ok(toasts(env).some((t) => t.includes('That project is not on this disk any more')));
  clipsOn(env);
  assert.equal(await run(env, 'openRecent("pbad")'), false);
  assert.equal(run(env, 'clipCount()'), 2, 'an unreadable document tears nothing down');
  assert.ok(toasts(env).some((t) => t.includes('That project could not be opened')));
});

test('opening a project from the panel is one named edit: Ctrl+Z opens again the one left, as it was; Ctrl+Shift+Z comes back', async () => {
  const second = JSON.parse(doc({ id: 'pb2', name: 'Second' }));
  const store = new Map([[key('index'), JSON.stringify({ v: 1, items: [{ id: 'pb2', name: 'Second' }] })],
    [key('proj:pb2'), JSON.stringify(second)]]);
  const env = await page({ store, media: true });
  clipsOn(env);
  run(env, 'setProjectName("Pilot", { typed: true })');
  const pilot = run(env, 'state.project.id');
  const hotkey = (k, mods = {}) => {
    env.window.__key = { key: k, ...mods };
    run(env, "document.dispatchEvent(Object.assign(new Event('keydown', { bubbles: true, cancelable: true }), window.__key))");
  };
  const settle = async () => { for (let i = 0; i < 12; i++) await flush(); };
  const seen = () => value(env, `[state.project.id, state.project.name, allClips().map(function (p) { return p[1].id; }).join(','),
    undoName(), redoName()]`);
  run(env, "state.ui.sel.clips = new Set(['c1'])");
  hotkey('Delete');
  assert.deepEqual(seen(), [pilot, 'Pilot', 'c2', 'Delete', null]);
  // Ctrl+O opens the panel; a click on the saved project's row opens it.
  hotkey('o', { ctrlKey: true });
  const row = env.document.getElementById('projRecents').querySelectorAll('.recent').find((b) => b.getAttribute('data-id') === 'pb2');
  row.dispatchEvent(new env.window.Event('click'));
  await settle();
  assert.deepEqual(seen(), ['pb2', 'Second', 'c4', 'Open \u201cSecond\u201d', null]);
  assert.equal(storedSession(store, 'proj:' + pilot).project.tracks[0].clips.length, 1, 'the project left was saved first');
  run(env, "state.ui.sel.clips = new Set(['c4'])");
  hotkey('Delete');
  assert.deepEqual(seen(), ['pb2', 'Second', '', 'Delete', null]);
  assert.deepEqual(value(env, '[historyDepth(), redoDepth()]'), [3, 0]);

  hotkey('z', { ctrlKey: true });
  assert.deepEqual(seen(), ['pb2', 'Second', 'c4', 'Open \u201cSecond\u201d', 'Delete']);
  // One Ctrl+Z: the project left is on screen again with its edits; a second key while it opens waits.
  hotkey('z', { ctrlKey: true });
  hotkey('z', { ctrlKey: true });
  await settle();
  assert.ok(toasts(env).includes('Still working on that one'), toasts(env).join('|'));
  assert.deepEqual(seen(), [pilot, 'Pilot', 'c2', 'Delete', 'Open \u201cSecond\u201d']);
  assert.equal(toasts(env).at(-1), 'Undo Open \u201cSecond\u201d');
  assert.equal(storedSession(store, 'proj:pb2').project.tracks[0].clips.length, 1, 'the project undone away from was saved as it stood');
  assert.equal(storedSession(store, 'last').project.id, pilot, 'a relaunch resumes the project on screen');
  hotkey('z', { ctrlKey: true });
  assert.deepEqual(seen(), [pilot, 'Pilot', 'c1,c2', null, 'Delete']);

  hotkey('Z', { ctrlKey: true, shiftKey: true });
  hotkey('Z', { ctrlKey: true, shiftKey: true });
  await settle();
  assert.deepEqual(seen(), ['pb2', 'Second', 'c4', 'Open \u201cSecond\u201d', 'Delete']);
  assert.equal(toasts(env).at(-1), 'Redo Open \u201cSecond\u201d');
  assert.equal(storedSession(store, 'proj:' + pilot).project.tracks[0].clips.length, 1);
  hotkey('Z', { ctrlKey: true, shiftKey: true });
  assert.deepEqual(seen(), ['pb2', 'Second', '', 'Delete', null]);
  // A typed correction never reaches across an open: there is no edit of this project before it.
  hotkey('z', { ctrlKey: true });
  assert.equal(value(env, 'lastEntryBefore()'), null);
});

test('a file removed before an open comes back with its clips when both are undone', async () => {
  const store = new Map([[key('proj:pb2'), doc({ id: 'pb2', name: 'Second' })]]);
  const env = await page({ store, media: true });
  clipsOn(env);
  run(env, "state.project.assets.a3 = { id: 'a3', path: '/m/c.mov', dur: 60000, name: 'c.mov' }; track('video', 'V1').clips.push({ id: 'c3', assetId: 'a3', t0: 20000, srcIn: 0, srcOut: 5000 })");
  const hotkey = (k, mods = {}) => {
    env.window.__key = { key: k, ...mods };
    run(env, "document.dispatchEvent(Object.assign(new Event('keydown', { bubbles: true, cancelable: true }), window.__key))");
  };
  const settle = async () => { for (let i = 0; i < 12; i++) await flush(); };
  const seen = () => value(env, "[state.project.id, Object.keys(state.project.assets).sort().join(','), allClips().map(function (p) { return p[1].id; }).join(',')]");
  const pilot = run(env, 'state.project.id');
  run(env, 'openProjectPanel()');
  const remove = env.document.getElementById('projSources').querySelectorAll('.source').find((r) => r.getAttribute('data-id') === 'a1');
  remove.querySelectorAll('button')[0].dispatchEvent(new env.window.Event('click'));
  assert.deepEqual(seen(), [pilot, 'a3', 'c3']);
  await run(env, 'openRecent("pb2")');
  await settle();
  assert.deepEqual(seen(), ['pb2', 'a2', 'c4']);
  hotkey('z', { ctrlKey: true });
  await settle();
  assert.deepEqual(seen(), [pilot, 'a3', 'c3']);
  hotkey('z', { ctrlKey: true });
  assert.deepEqual(seen(), [pilot, 'a1,a3', 'c1,c2,c3'], 'the file and its clips are back');
  assert.equal(toasts(env).at(-1), 'Undo Remove a.mov');
});

test('New arms on the first press, saves the open project, then clears', async () => {
  const store = new Map();
  const env = await page({ store });
  clipsOn(env);
  run(env, 'setProjectName("Pilot", { typed: true })');
  const oldId = run(env, 'state.project.id');
  assert.equal(await run(env, 'window.__marlowNewProject()'), false);
  assert.equal(env.document.getElementById('newProjBtn').textContent, 'Clear?');
  await env.clock.tick(6200);
  assert.equal(env.document.getElementById('newProjBtn').textContent, 'New');
  run(env, 'findClip("c1")[1].t0 = 321');   // an edit still inside the debounce
  await run(env, 'newProject()');
  assert.equal(await run(env, 'newProject()'), true);
  assert.equal(storedSession(store, 'proj:' + oldId).project.tracks[0].clips[0].t0, 321);
  assert.equal(store.has(key('last')), false);
  assert.deepEqual(value(env, '[clipCount(), state.project.name, historyDepth()]'), [0, 'Untitled', 0]);
  assert.notEqual(run(env, 'state.project.id'), oldId);
  assert.equal(await run(env, 'newProject()'), true, 'an empty stage needs no second press');
});

test('names and export file names', async () => {
  const env = await page();
  const names = [['  a\n\tb  c ', 'a b c'], ['x'.repeat(200), 'x'.repeat(80)], ['\u2028', ''], [null, '']];
  for (const [raw, want] of names) assert.equal(run(env, `cleanProjectName(${JSON.stringify(raw)})`), want);
  const files = [['My Show: Ep 1!', 'My_Show_Ep_1.mp4'], ['!!!', 'Studio_Export.mp4'], ['', 'Studio_Export.mp4'],
    ['--rf /', 'rf.mp4'], ['<img src=x>', 'img_src_x.mp4'], ['été', 't.mp4'], ['a\nb', 'a_b.mp4']];
  for (const [name, want] of files) {
    run(env, `state.project.name = ${JSON.stringify(name)}`);
    assert.equal(run(env, 'exportFileName()'), want, name);
  }
  run(env, 'state.project.name = "a"');
  assert.equal(run(env, 'exportFileName(".wav")'), 'a.wav');
  assert.equal(run(env, 'exportFileName("/../x")'), 'a.mp4');
  assert.equal(run(env, 'setProjectName("  ", { typed: true })'), '');
  assert.ok(toasts(env).some((t) => t.includes('A project needs a name')));
});

test('a drop goes through the drop rules and opens the recipe sheet with the media only', async () => {
  const env = await page();
  const d = value(env, 'onOsDrop({ payload: { paths: ["/m/a.mov", "/m/notes.txt", "/m/-b.wav"] } })');
  assert.equal(d.action, 'take');
  assert.deepEqual(value(env, 'pendingIngest'), ['/m/a.mov', '/m/-b.wav']);
  assert.equal(env.document.getElementById('ingest').classList.contains('hide'), false);
  assert.ok(toasts(env).some((t) => t.includes('Skipped')));
});

// ---------------------------------------------------------------- timeline

// Lays tracks out from a compact table: [kind, name, [[id, assetId, t0, srcIn, srcOut, extra], ...]].
function lay(env, tracks, assets = { a1: { id: 'a1', dur: 600000 }, a2: { id: 'a2', dur: 600000 } }) {
  run(env, `state.project.assets = ${JSON.stringify(assets)}; state.project.tracks = [];
    ${JSON.stringify(tracks)}.forEach(function (row) {
      var t = track(row[0], row[1]);
      row[2].forEach(function (c) { t.clips.push(Object.assign({ id: c[0], assetId: c[1], t0: c[2], srcIn: c[3], srcOut: c[4] }, c[5] || {})); });
    });`);
}
const spans = (env, kind = 'video') => value(env, `state.project.tracks.filter(function (t) { return t.kind === '${kind}'; })[0]
  .clips.map(function (c) { return [c.t0, c.srcIn, c.srcOut]; })`);

test('the blade refuses within 40 ms of an edge and splits keyframes and caption words', async () => {
  const env = await page();
  const rows = [[1000, false], [1039, false], [1040, true], [5960, true], [5961, false], [NaN, false], [Infinity, false]];
  for (const [t, want] of rows) {
    lay(env, [['video', 'V1', [['c1', 'a1', 1000, 0, 5000]]]]);
    assert.equal(run(env, `bladeAt(findClip('c1')[1], findClip('c1')[0], ${t})`), want, String(t));
    assert.equal(run(env, 'state.project.tracks[0].clips.length'), want ? 2 : 1);
  }
  lay(env, [['caption', 'CC', [['c1', null, 0, 0, 4000, { gainKf: [{ t: 500, db: -3 }, { t: 3000, db: 2 }], fadeIn: 9, fadeOut: 9,
    words: [{ text: 'a', rel: 0, relEnd: 900 }, { text: 'b', rel: 2500, relEnd: 3200 }] }]]]]);
  run(env, "bladeAt(findClip('c1')[1], findClip('c1')[0], 2000)");
  const [left, right] = value(env, 'state.project.tracks[0].clips');
  assert.deepEqual([left.srcOut, left.fadeOut, left.fadeIn, left.gainKf, left.words.map((w) => w.text)], [2000, 0, 9, [{ t: 500, db: -3 }], ['a']]);
  assert.deepEqual([right.t0, right.srcIn, right.fadeIn, right.fadeOut, right.gainKf, right.words], [2000, 2000, 0, 9,
    [{ t: 1000, db: 2 }], [{ text: 'b', rel: 500, relEnd: 1200 }]]);
  assert.notEqual(right.id, left.id);
  assert.equal(run(env, 'undo()'), 'snapshot');
  assert.equal(run(env, 'state.project.tracks[0].clips.length'), 1);
});

test('ripple cut keeps fragments down to 1 ms and closes the gap on every track', async () => {
  const env = await page();
  run(env, 'state.project.minShotMs = 1');   // no fusing in this row: the fragments themselves are under test
  lay(env, [['video', 'V1', [['c1', 'a1', 0, 0, 3001], ['c2', 'a2', 3001, 0, 4000]]], ['audio', 'A1', [['c3', 'a1', 0, 0, 7001]]]]);
  run(env, 'state.ui.t = 5000; rippleCutRange(3000, 7000)');
  assert.deepEqual(spans(env), [[0, 0, 3000], [3000, 3999, 4000]]);
  assert.deepEqual(spans(env, 'audio'), [[0, 0, 3000], [3000, 7000, 7001]]);
  assert.equal(run(env, 'state.ui.t'), 3000, 'a playhead inside the cut lands at its start');
});

test('flash shots fold into a neighbour that can cover them, chained slivers included', async () => {
  const min = 400;
  const rows = [
    ['same asset before holds longer',
      [['c1', 'a1', 0, 0, 1000], ['s', 'a1', 1000, 5000, 5100], ['c2', 'a2', 1100, 0, 1000]],
      [[0, 0, 1100], [1100, 0, 1000]]],
    ['same asset after starts earlier (the one before is another file)',
      [['c1', 'a2', 0, 0, 1000], ['s', 'a1', 1000, 5000, 5100], ['c2', 'a1', 1100, 8000, 9000]],
      [[0, 0, 1000], [1000, 7900, 9000]]],
    ['no room on either side: the sliver stays',
      [['c1', 'a1', 0, 599950, 600000], ['s', 'a2', 50, 0, 100], ['c2', 'a1', 150, 0, 1000]],
      [[0, 599950, 600000], [50, 0, 100], [150, 0, 1000]]],
    ['alone: removed', [['s', 'a1', 0, 0, 100]], []],
    ['not touching (2 ms apart): no neighbour',
      [['c1', 'a1', 0, 0, 1000], ['s', 'a1', 1002, 0, 100]], [[0, 0, 1000]]],
    ['three slivers in a row fold one after another',
      [['c1', 'a1', 0, 0, 1000], ['s1', 'a1', 1000, 1000, 1100], ['s2', 'a1', 1100, 1100, 1200], ['s3', 'a1', 1200, 1200, 1300]],
      [[0, 0, 1300]]],
    ['a held sliver stays', [['c1', 'a1', 0, 0, 1000], ['s', 'a1', 1000, 0, 100, { protect: true }]],
      [[0, 0, 1000], [1000, 0, 100]]],
  ];
  for (const [name, clips, want] of rows) {
    const env = await page();
    run(env, `state.project.minShotMs = ${min}`);
    lay(env, [['video', 'V1', clips], ['audio', 'A1', [['x', 'a1', 1000, 0, 50]]]]);
    run(env, 'fuseVideoSlivers()');
    assert.deepEqual(spans(env), want, name);
    assert.deepEqual(spans(env, 'audio'), [[1000, 0, 50]], 'audio keeps every edge');
  }
  // Scoped to a join, a sliver elsewhere is left for its own edit.
  const env = await page();
  run(env, `state.project.minShotMs = ${min}`);
  lay(env, [['video', 'V1', [['c1', 'a1', 0, 0, 1000], ['s', 'a1', 1000, 1000, 1100], ['c2', 'a1', 1100, 5000, 6000], ['far', 'a1', 6000, 9000, 9100]]]]);
  run(env, 'fuseVideoSlivers(1000)');
  assert.deepEqual(spans(env).map((s) => s[0]), [0, 1100, 6000]);
});

test('delete: captions alone never ripple, held clips stay with a toast, ranges merge', async () => {
  const env = await page();
  lay(env, [['caption', 'CC', [['k1', null, 0, 0, 1000], ['k2', null, 1000, 0, 1000]]],
    ['video', 'V1', [['c1', 'a1', 0, 0, 2000], ['c2', 'a1', 2000, 2000, 4000], ['c3', 'a1', 4000, 4000, 6000, { protect: true }], ['c4', 'a1', 6000, 6000, 8000]]]]);
  run(env, "state.ui.sel.clips = new Set(['k1']); deleteSelection(true)");
  assert.deepEqual(spans(env, 'caption'), [[1000, 0, 1000]]);
  run(env, "state.ui.sel.clips = new Set(['c1', 'c2', 'c3']); deleteSelection(true)");
  assert.ok(toasts(env).some((t) => t.includes('Kept 1 held clip')));
  assert.deepEqual(spans(env), [[0, 4000, 6000], [2000, 6000, 8000]]);
  assert.equal(run(env, 'historyDepth()'), 2, 'one entry per delete');
  run(env, "state.ui.sel.clips = new Set(['c4']); deleteSelection(false)");
  assert.deepEqual(spans(env), [[0, 4000, 6000]]);
  run(env, "state.ui.sel.clips = new Set(['c3'])");
  assert.equal(run(env, 'deleteSelection(true)'), false);
  assert.equal(run(env, 'historyDepth()'), 3);
  // A range under held material on another track stays open as a gap.
  lay(env, [['video', 'V1', [['c1', 'a1', 0, 0, 2000], ['c2', 'a1', 2000, 2000, 4000]]],
    ['audio', 'A1', [['h', 'a1', 500, 0, 1000, { hold: [[0, 1000]] }]]]]);
  run(env, "state.ui.sel.clips = new Set(['c1']); deleteSelection(true)");
  assert.deepEqual(spans(env), [[2000, 2000, 4000]]);
});

test('the magnet offers only cleared word edges, through the clips that play them, with their room', async () => {
  const env = await page();
  // a1 plays 0-8000 of its file at 0, and 20000-30000 at 10000; a word inside another word has no edge to offer.
  lay(env, [['video', 'V1', [['c1', 'a1', 0, 0, 8000], ['c2', 'a1', 10000, 20000, 30000]]]]);
  run(env, `state.project.transcript = { speakers: 1, transcribe: '3', words: [
    { text: 'long', start_ms: 3000, end_ms: 3500, assetId: 'a1' }, { text: 'inner', start_ms: 3200, end_ms: 3300, assetId: 'a1' },
    { text: 'next', start_ms: 3600, end_ms: 4000, assetId: 'a1' }, { text: 'far', start_ms: 25000, end_ms: 25200, assetId: 'a1' },
    { text: 'gone', start_ms: 9000, end_ms: 9200, assetId: 'a1' }, { text: 'other', start_ms: 3250, end_ms: 3280, assetId: 'a2' }] }`);
  run(env, 'state.ui.t = 90000; state.ui.pxPerMs = 0.06');
  const near = (ms) => value(env, `snapWordPoints(${ms}, snapTolerance()).map(function (p) { return [p.t_ms, p.kind]; }).sort(function (x, y) { return x[0] - y[0]; })`);
  assert.deepEqual(near(3250), [[3000, 'start'], [3500, 'end']], 'no edge inside the long word, none of another file');
  // The second clip plays 25000 of the file at 15000; 9000 of the file plays nowhere.
  assert.deepEqual(near(15100), [[15000, 'start'], [15200, 'end']]);
  assert.deepEqual(near(9100), []);
  // Clips whose times are not numbers play nothing and break nothing.
  run(env, `track('video', 'V1').clips.push({ id: 'n1', assetId: 'a1', t0: NaN, srcIn: 0, srcOut: 8000 },
    { id: 'n2', assetId: 'a1', t0: 0, srcIn: -Infinity, srcOut: Infinity }, { id: 'n3', assetId: 7, t0: 0, srcIn: 0, srcOut: 8000 })`);
  assert.deepEqual(near(15100), [[15000, 'start'], [15200, 'end']]);
  run(env, "track('video', 'V1').clips = track('video', 'V1').clips.filter(function (c) { return c.id[0] !== 'n'; })");
  // The end's room stops at the next word's placed start; a start's room reaches back to the last end plus the pad.
  const pts = value(env, 'snapWordPoints(3550, snapTolerance())');
  const end = pts.find((p) => p.t_ms === 3500);
  const start = pts.find((p) => p.t_ms === 3600);
  assert.ok(end.gap_end_ms > 3500 && end.gap_end_ms <= 3550, JSON.stringify(end));
  assert.ok(start.gap_start_ms >= 3550 && start.gap_start_ms < 3600, JSON.stringify(start));
  // A drag over the long word never lands inside it.
  for (const ms of [3190, 3250, 3310]) {
    const got = value(env, `snapMs(${ms})`);
    assert.ok(!(got.ms > 3000 && got.ms < 3500) || !got.hit, ms + ': ' + JSON.stringify(got));
  }
});

test('the magnet: structure first, a clip edge 100 ms off beats a word edge 10 ms off', async () => {
  const env = await page();
  lay(env, [['video', 'V1', [['c1', 'a1', 0, 0, 5000], ['c2', 'a1', 5100, 9000, 12000]]]]);
  run(env, `state.project.transcript = { words: [{ text: 'x', start_ms: 9010, end_ms: 9300, assetId: 'a1' }], speakers: 1, transcribe: '3' }`);
  run(env, 'state.ui.t = 90000; state.ui.pxPerMs = 0.06');
  const got = value(env, 'snapMs(5100, ["c2"])');
  assert.deepEqual([got.ms, got.grid, got.claim, got.confident], [5000, 'timeline', 'a clip edge', true]);
  // With no structure in reach the word edge (9300 in the file, 5390 on the timeline) is asked of the solver.
  const word = value(env, 'snapMs(5380, ["c2"])');
  assert.equal(word.grid, 'word_edges');
  assert.equal(word.confident, true);
  assert.ok(word.ms >= 5390 && word.ms <= 5480, 'an end lands at or just after the word ends: ' + word.ms);
  // Out of every structure point's reach, no transcript: says why and keeps the time.
  run(env, 'state.project.transcript = null');
  assert.deepEqual(value(env, '[snapMs(2500).ms, snapMs(2500).why]'), [2500, 'no-grid-on-this-project']);
  run(env, 'state.ui.snap = false');
  assert.equal(run(env, 'snapMs(4990).ms'), 4990);
  run(env, 'state.ui.snap = true; setZoom(NaN); setZoom(50)');
  assert.equal(run(env, 'state.ui.pxPerMs'), 1.4);
  run(env, 'setZoom(-1)');
  assert.equal(run(env, 'state.ui.pxPerMs'), 0.002);
  assert.ok(Math.abs(run(env, 'xToMs(msToX(1234))') - 1234) < 1e-9);
});

test('the program picture list leaves out clips whose file record is gone and says so', async () => {
  const env = await page();
  lay(env, [['video', 'V1', [['c2', 'a1', 5000, 0, 100], ['c1', 'gone', 0, 0, 100], ['c3', 'a1', 5000, 0, 100]]]]);
  assert.deepEqual(value(env, 'programClips().map(function (c) { return c.id; })'), ['c2', 'c3']);
  assert.deepEqual(value(env, 'lastOmitted'), ['c1']);
  assert.ok(env.warnings.some((w) => w === '[program] clips left out, their asset record is gone: c1'));
  run(env, 'state.project.tracks[0].muted = true');
  assert.deepEqual(value(env, 'programClips()'), []);
});

test('keys: Control stands in for Command, text fields keep their keys, Escape acts once a press', async () => {
  const env = await page();
  lay(env, [['video', 'V1', [['c1', 'a1', 0, 0, 2000], ['c2', 'a1', 2000, 2000, 4000]]]]);
  const key = (k, mods = {}) => run(env, `keyPressed(${JSON.stringify({ key: k, ...mods })})`);
  key('a', { ctrlKey: true });
  assert.deepEqual(value(env, 'Array.from(state.ui.sel.clips)'), ['c1', 'c2']);
  key('Backspace');
  assert.equal(run(env, 'clipCount()'), 0);
  key('z', { ctrlKey: true });
  assert.equal(run(env, 'clipCount()'), 2);
  key('z', { ctrlKey: true, shiftKey: true });
  assert.equal(run(env, 'clipCount()'), 0);
  key('z', { metaKey: true });
  assert.equal(run(env, 'clipCount()'), 2);
  for (const k of ['j', 'l', 'm', 'x', '?']) assert.equal(key(k, { ctrlKey: true }), null, k);
  assert.equal(key('k', { ctrlKey: true }), 'openIntent', 'Ctrl+K opens the intent bar');
  key('b');
  assert.equal(run(env, 'state.ui.tool'), 'blade');
  run(env, "window.field = document.getElementById('intentInput')");
  assert.equal(run(env, "keyPressed({ key: 'v', target: field })"), null);
  assert.equal(run(env, 'state.ui.tool'), 'blade');
  const rows = [['=', 0.078], ['-', 0.06], ['+', 0.078]];
  for (const [k, z] of rows) { key(k); assert.ok(Math.abs(run(env, 'state.ui.pxPerMs') - z) < 1e-9, k); }

  // Escape: a key-down then its key-up close one card; a key-up alone (the usual case here) acts too.
  run(env, "['shortcuts', 'projPop'].forEach(function (id) { document.getElementById(id).classList.remove('hide'); })");
  assert.equal(run(env, "keyPressed({ key: 'Escape' })"), 'shortcuts');
  assert.equal(run(env, "keyReleased({ key: 'Escape' })"), null);
  assert.equal(run(env, "keyReleased({ key: 'Esc' })"), 'projPop');
  assert.equal(run(env, "keyReleased({ keyCode: 27 })"), 'selection');
  run(env, "var nf = document.getElementById('projNameInput'); nf.value = 'half typed'");
  assert.equal(run(env, "keyReleased({ code: 'Escape', target: nf })"), 'name');
  assert.equal(run(env, 'nf.value'), 'Untitled');
});

// ---------------------------------------------------------------- timeline drawing and gestures

// A 2D context that records every call and every property set, in order.
function recorder() {
  const calls = [];
  const ctx = new Proxy({}, {
    get: (o, k) => (k in o ? o[k] : (...args) => { calls.push([k, ...args]); }),
    set: (o, k, v) => { calls.push(['=' + String(k), v]); return true; },
  });
  return { ctx, calls };
}
async function canvasPage(opts = {}) {
  const env = await page(opts);
  const rec = recorder();
  const c = env.document.getElementById('tlc');
  c.clientWidth = 1000;
  c.getContext = () => rec.ctx;
  env.rec = rec;
  env.window.innerHeight = 900;
  run(env, 'state.project.minShotMs = 1; state.ui.snap = false');
  return env;
}
const texts = (env) => env.rec.calls.filter((c) => c[0] === 'fillText').map((c) => c[1]);
// The lanes at the default zoom (0.06 px/ms): V1 from y 32 to 92, A1 from 92 to 136; time t ms at x 86 + 0.06 t.
const X = (ms) => 86 + ms * 0.06;

test('niceStep puts ruler labels about 90 px apart over the whole zoom range', async () => {
  const env = await page();
  for (const [zoom, step] of [[0.06, 2000], [1.4, 100], [0.9, 100], [0.5, 250], [0.002, 60000], [0.0001, 600000]]) {
    assert.equal(run(env, `niceStep(${zoom})`), step, String(zoom));
  }
});

test('drawing: ruler, lanes, clips with their waveform, names and playhead, in that order', async () => {
  const env = await canvasPage();
  lay(env, [['caption', 'CC', [['k1', null, 0, 0, 1000]]],
    ['video', 'V1', [['c1', 'a1', 1000, 0, 4000, { name: 'n'.repeat(60) }], ['c2', 'a1', 5000, 0, 700, { name: 'tiny' }],
      ['far', 'a1', 9000000, 0, 1000, { name: 'far away' }]]],
    ['audio', 'A1', [['c3', 'a1', 0, 0, 600000]]]],
  { a1: { id: 'a1', dur: 600000, peaks: Array(6000).fill(1) } });
  run(env, "state.project.captions.preset = 'off'; state.ui.t = 2000");
  const drew = value(env, 'draw()');
  assert.deepEqual(drew.clips.sort(), ['c1', 'c2', 'c3', 'k1'], 'a clip far out of view is not drawn');
  const t = texts(env);
  assert.ok(t.includes('0:00') && t.includes('0:02') && t.includes('0:14'), t.join('|'));
  assert.ok(t.includes('CC \u00b7 off'), 'a caption track under the "off" preset says so');
  assert.ok(t.includes('n'.repeat(38)), 'a name is cut to the clip width / 6.2');
  assert.ok(!t.includes('tiny'), 'a clip 42 px wide carries no name');
  const calls = env.rec.calls;
  const firstText = calls.findIndex((c) => c[0] === 'fillText');
  const laneFill = calls.findIndex((c) => c[0] === 'fillText' && c[1] === 'V1');
  assert.ok(firstText < laneFill, 'the ruler comes before the lanes');
  // The audio lane's waveform: full-scale peaks reach 36% of the clip height either side of its middle.
  const audioTop = value(env, 'trackTops()[2]') + 2;
  const waves = calls.filter((c) => c[0] === 'moveTo' && Math.abs(c[2] - (audioTop + 20 - 40 * 0.36)) < 1e-9);
  assert.ok(waves.length > 100, 'a stroke every 2 px');
  assert.ok(waves.every((c, i) => i === 0 || c[1] - waves[i - 1][1] === 2));
  // The playhead is the last thing drawn.
  const lastMove = calls.filter((c) => c[0] === 'moveTo').pop();
  assert.deepEqual(lastMove.slice(1), [Math.round(X(2000)) + 0.5 - 5, 0]);
  // A lane too short for a waveform draws none.
  env.rec.calls.length = 0;
  run(env, "state.project.tracks[2].hPx = 20; draw()");
  const top2 = value(env, 'trackTops()[2]') + 2;
  assert.equal(env.rec.calls.filter((c) => c[0] === 'moveTo' && Math.abs(c[2] - (top2 + 10 - 20 * 0.36)) < 1e-9).length, 0);
});

test('drawing: the snap guide names a word edge, the canvas follows the tracks and the pixel ratio', async () => {
  const env = await canvasPage();
  lay(env, [['video', 'V1', [['c1', 'a1', 1000, 0, 4000]]]]);
  for (const [grid, label] of [['word_edges', 'word edge'], ['timeline', null], ['pause_grid', 'pause_grid']]) {
    env.rec.calls.length = 0;
    run(env, `state.ui.drag = { mode: 'move', snapHit: 2000, snapGrid: '${grid}' }; draw(); state.ui.drag = null`);
    const t = texts(env);
    if (label) assert.ok(t.includes(label), grid); else assert.ok(!t.includes('word edge') && !t.includes('timeline'), grid);
  }
  const c = env.document.getElementById('tlc');
  const rows = [
    ['one track, ratio 2: the track area counts at least 120 px', 1, 2, 900, 160, 2],
    ['forty tracks: never more than 42% of the window', 40, 1, 900, 378, 1],
    ['a window height that is not a number counts as 900', 40, 1, NaN, 378, 1],
    ['a ratio that is not a number counts as 1', 1, NaN, 900, 160, 1],
    ['no tracks at all', 0, 1, 900, 160, 1],
    ['a tiny window still gives 150', 40, 1, 100, 150, 1],
  ];
  for (const [name, n, dpr, innerH, cssH, scale] of rows) {
    env.window.devicePixelRatio = dpr;
    env.window.innerHeight = innerH;
    run(env, `state.project.tracks = []; for (var i = 0; i < ${n}; i++) track('audio', 'A' + i); draw()`);
    assert.equal(c.style.height, cssH + 'px', name);
    assert.deepEqual([c.width, c.height], [1000 * scale, cssH * scale], name);
  }
});

test('hit test: ruler, header, both trim edges, the clip, the lane with its time, and nothing', async () => {
  const env = await page();
  lay(env, [['video', 'V1', [['c1', 'a1', 1000, 0, 4000]]], ['audio', 'A1', []]]);
  const rows = [
    [200, 10, 'ruler'], [200, 26, 'ruler'], [50, 50, 'header'], [X(1000) - 1, 50, 'trimL'], [X(1000) + 7, 50, 'trimL'],
    [X(5000) + 1, 50, 'trimR'], [X(5000) - 7, 50, 'trimR'], [X(3000), 50, 'clip'], [X(8000), 50, 'lane'],
    [X(3000), 100, 'lane'], [X(3000), 500, 'void'], [NaN, 50, 'void'], [X(3000), Infinity, 'void'], [-Infinity, 50, 'void'],
  ];
  for (const [x, y, kind] of rows) assert.equal(run(env, `hitTest(${x}, ${y}).kind`), kind, `${x},${y}`);
  assert.equal(Math.round(run(env, `hitTest(${X(8000)}, 50).ms`)), 8000);
  assert.equal(run(env, `hitTest(${X(3000)}, 100).track.name`), 'A1');
});

test('moving clips: nothing under 4 px, one entry after, the lead snaps to a clip edge, held clips refuse', async () => {
  const env = await canvasPage();
  const setup = () => {
    lay(env, [['video', 'V1', [['c1', 'a1', 1000, 0, 4000], ['c2', 'a1', 6000, 0, 1000]]], ['audio', 'A1', [['c3', 'a1', 0, 0, 12050]]]]);
    run(env, 'clearHistory(); state.ui.sel.clips = new Set(); state.ui.snap = true');
  };
  setup();
  run(env, `tlPointerDown(${X(3000)}, 50, false); tlPointerMove(${X(3000) + 3}, 50); tlPointerUp()`);
  assert.deepEqual(spans(env), [[1000, 0, 4000], [6000, 0, 1000]]);
  assert.equal(run(env, 'historyDepth()'), 0, 'a 3 px drag leaves no entry');
  assert.deepEqual(value(env, 'Array.from(state.ui.sel.clips)'), ['c1'], 'the press selected the clip');
  // Dragged so its start wants 12,000 ms: the A1 clip's end 50 ms on catches it.
  run(env, `tlPointerDown(${X(3000)}, 50, false); tlPointerMove(${X(3000) + 10}, 50); tlPointerMove(${X(14000)}, 50)`);
  assert.deepEqual(value(env, '[state.ui.drag.snapHit, state.ui.drag.snapGrid]'), [12050, 'timeline']);
  run(env, 'tlPointerUp()');
  assert.deepEqual(spans(env), [[6000, 0, 1000], [12050, 0, 4000]]);
  assert.equal(run(env, 'historyDepth()'), 1, 'a whole drag is one entry');
  run(env, 'undo()');
  assert.deepEqual(spans(env), [[1000, 0, 4000], [6000, 0, 1000]]);
  // Shift adds to the selection; both move by the same delta, and stop as one when the first reaches 0.
  setup();
  run(env, "state.ui.snap = false");
  run(env, `tlPointerDown(${X(3000)}, 50, false); tlPointerUp(); tlPointerDown(${X(6500)}, 50, true)`);
  run(env, `tlPointerMove(${X(6500) - 600}, 50); tlPointerUp()`);
  assert.deepEqual(spans(env), [[0, 0, 4000], [5000, 0, 1000]]);
  // A held clip anywhere in the set refuses the whole move, once, with no entry.
  setup();
  run(env, "findClip('c2')[1].protect = true; state.ui.snap = false");
  run(env, `tlPointerDown(${X(3000)}, 50, false); tlPointerDown(${X(6500)}, 50, true);` +
    `tlPointerMove(${X(6500) + 60}, 50); tlPointerMove(${X(6500) + 120}, 50); tlPointerUp()`);
  assert.deepEqual(spans(env), [[1000, 0, 4000], [6000, 0, 1000]]);
  assert.equal(run(env, 'historyDepth()'), 0);
  assert.equal(toasts(env).filter((t) => t.includes('That clip is held, so nothing was moved')).length, 1, 'one held clip of two');
});

test('trims: clamped to the source and to 80 ms, no entry when the edge cannot move, held material refuses', async () => {
  const env = await canvasPage();
  const rows = [
    // [name, edge, from clip [t0, srcIn, srcOut], drag in ms, want [t0, srcIn, srcOut], entries]
    ['head already at the source start cannot go earlier', 'L', [1000, 0, 4000], -500, [1000, 0, 4000], 0],
    ['head in by 500 ms', 'L', [1000, 0, 4000], 500, [1500, 500, 4000], 1],
    ['head out to the source start only', 'L', [1000, 300, 4000], -2000, [700, 0, 4000], 1],
    ['head never below 0', 'L', [200, 3000, 4000], -2000, [0, 2800, 4000], 1],
    ['head stops 80 ms before the end', 'L', [1000, 0, 4000], 9000, [4920, 3920, 4000], 1],
    ['tail out to the end of the source', 'R', [1000, 0, 4000], 900000, [1000, 0, 600000], 1],
    ['tail stops 80 ms after the start', 'R', [1000, 0, 4000], -9000, [1000, 0, 80], 1],
    ['tail already at the source end cannot go later', 'R', [1000, 596000, 600000], 500, [1000, 596000, 600000], 0],
    // Hold ranges are source times: a clip that starts 5 s into its file holds source 5,000-5,400 at its head.
    ['head of a clip held at its first source 400 ms', 'L', [1000, 5000, 9000], 300, [1000, 5000, 9000], 0,
      [{ a: 5000, b: 5400 }]],
    ['head in past source held before the clip begins', 'L', [1000, 5000, 9000], 300, [1300, 5300, 9000], 1,
      [{ a: 0, b: 400 }]],
    ['tail of a clip held at its last source 400 ms', 'R', [1000, 5000, 9000], -300, [1000, 5000, 9000], 0,
      [{ a: 8600, b: 9000 }]],
    ['tail in past source held after the clip ends', 'R', [1000, 5000, 9000], -300, [1000, 5000, 8700], 1,
      [{ a: 9000, b: 12000 }]],
  ];
  for (const [name, edge, [t0, srcIn, srcOut], ms, want, entries, hold] of rows) {
    lay(env, [['video', 'V1', [['c1', 'a1', t0, srcIn, srcOut, hold ? { hold } : undefined]]]]);
    run(env, 'clearHistory()');
    const x = edge === 'L' ? X(t0) + 2 : X(t0 + srcOut - srcIn) - 2;
    assert.equal(run(env, `tlPointerDown(${x}, 50, false)`), 'trim' + edge, name);
    run(env, `tlPointerMove(${x + ms * 0.06}, 50); tlPointerUp()`);
    const got = spans(env)[0].map((v) => Math.round(v));
    assert.deepEqual(got, want, name);
    assert.equal(run(env, 'historyDepth()'), entries, name);
  }
  // Pulling a held clip's head in goes back, removes the entry, and says so once.
  const saidBefore = toasts(env).filter((t) => t.includes('That clip is held, so nothing was trimmed')).length;
  lay(env, [['video', 'V1', [['c1', 'a1', 1000, 0, 4000, { hold: [{ a: 0, b: 4000, by: 'person' }] }]]]]);
  run(env, 'clearHistory()');
  run(env, `tlPointerDown(${X(1000) + 2}, 50, false); tlPointerMove(${X(1000) - 20}, 50); tlPointerMove(${X(1000) + 30}, 50);` +
    `tlPointerMove(${X(1000) + 60}, 50); tlPointerUp()`);
  assert.deepEqual(spans(env), [[1000, 0, 4000]]);
  assert.equal(run(env, 'historyDepth()'), 0);
  assert.equal(toasts(env).filter((t) => t.includes('That clip is held, so nothing was trimmed')).length - saidBefore, 1);
});

test('presses: the blade tool cuts, the header corner mutes, a press elsewhere scrubs', async () => {
  const env = await canvasPage();
  lay(env, [['video', 'V1', [['c1', 'a1', 1000, 0, 4000]]], ['audio', 'A1', [['c3', 'a1', 0, 0, 10000]]]]);
  run(env, "setTool('blade')");
  assert.equal(run(env, `tlPointerDown(${X(3000)}, 50, false)`), 'blade');
  assert.deepEqual(spans(env).map((s) => s.map(Math.round)), [[1000, 0, 2000], [3000, 2000, 4000]]);
  assert.equal(run(env, `tlPointerDown(${X(1020)}, 50, false)`), 'blade-refused', 'within 40 ms of an edge');
  run(env, "setTool('select'); tlPointerUp()");
  assert.equal(run(env, 'tlPointerDown(70, 50, false)'), 'mute');
  assert.equal(run(env, 'state.project.tracks[0].muted'), true, 'within 24 px of the header edge');
  run(env, 'tlPointerDown(20, 50, false)');
  assert.equal(run(env, 'state.project.tracks[0].muted'), true, 'the rest of the header does nothing');
  const rows = [
    // [press x, y, shift, playhead after, selection kept]
    [X(8000), 50, false, 8000, false],
    [X(8000), 50, true, 8000, true],
    [X(5000), 10, false, 5000, true],
    [-500, 150, false, 0, false],
  ];
  for (const [x, y, shift, t, kept] of rows) {
    run(env, "state.ui.sel.clips = new Set(['c3'])");
    assert.equal(run(env, `tlPointerDown(${x}, ${y}, ${shift})`), 'scrub');
    assert.equal(Math.round(run(env, 'state.ui.t')), t);
    assert.equal(run(env, 'state.ui.sel.clips.size'), kept ? 1 : 0, `${x},${y},${shift}`);
    run(env, `tlPointerMove(${X(900000)}, 100)`);
    assert.equal(run(env, 'state.ui.t'), 10000, 'a scrub stops at the program end');
    run(env, 'tlPointerUp()');
  }
  assert.equal(run(env, 'tlPointerDown(NaN, 50, false)'), null);
  // Hover: what a press would do.
  for (const [x, tool, cursor] of [[X(3500), 'select', 'grab'], [X(3500), 'blade', 'crosshair'], [X(1000), 'select', 'ew-resize'], [X(8000), 'select', 'default']]) {
    run(env, `setTool('${tool}')`);
    assert.equal(run(env, `tlPointerMove(${x}, 50)`), null);
    assert.equal(env.document.getElementById('tlc').style.cursor, cursor, `${x} ${tool}`);
  }
});

test('the wheel: Control zooms around the pointer within the clamp, the wheel alone scrolls, never before 0', async () => {
  const env = await canvasPage();
  run(env, 'state.ui.scrollMs = 10000');
  const under = run(env, 'xToMs(500)');
  run(env, 'tlWheel({ ctrlKey: true, deltaY: -100 }, 500)');
  assert.ok(Math.abs(run(env, 'state.ui.pxPerMs') - 0.06 * Math.exp(0.28)) < 1e-12);
  assert.ok(Math.abs(run(env, 'xToMs(500)') - under) < 1e-6, 'the time under the pointer stays put');
  const rows = [
    ['{ ctrlKey: true, deltaY: -1e9 }', 1.4], ['{ metaKey: true, deltaY: 1e9 }', 0.002],
    // A delta that is not a finite number is no turn of the wheel.
    ['{ ctrlKey: true, deltaY: NaN }', 0.002], ['{ ctrlKey: true, deltaY: -Infinity }', 0.002],
    ['{ ctrlKey: true, deltaY: "x" }', 0.002],
  ];
  for (const [e, zoom] of rows) {
    run(env, `tlWheel(${e}, 500)`);
    assert.equal(run(env, 'state.ui.pxPerMs'), zoom, e);
  }
  run(env, 'state.ui.pxPerMs = 0.06; state.ui.scrollMs = 1000');
  run(env, 'tlWheel({ deltaX: 5, deltaY: 60 }, 500)');
  assert.ok(Math.abs(run(env, 'state.ui.scrollMs') - (1000 + (60 / 0.06) * 1.1)) < 1e-9, 'the larger delta scrolls');
  run(env, 'tlWheel({ deltaX: -1e12, deltaY: 3 }, 500)');
  assert.equal(run(env, 'state.ui.scrollMs'), 0);
  run(env, 'tlWheel({ deltaX: NaN, deltaY: Infinity }, 500)');
  assert.equal(run(env, 'state.ui.scrollMs'), 0);
});

test('splitEditAt: the nearest join, a dry run first, holds on the clip that goes quiet, one entry', async () => {
  const env = await page();
  const three = (extra = {}) => lay(env, [['video', 'V1', [['c1', 'a1', 0, 0, 2000, extra.c1], ['c2', 'a2', 2000, 1000, 4000, extra.c2],
    ['c3', 'a1', 5000, 9000, 12000, extra.c3]]]], { a1: { id: 'a1', dur: 600000 }, a2: { id: 'a2', dur: 5000 } });
  const handles = () => value(env, 'state.project.tracks[0].clips.map(function (c) { return [c.id, c.aHead || 0, c.aTail || 0]; })');
  const rows = [
    // [name, layout extras, tMs, kind, ms, want ok, why (part), handles after]
    ['J of 300 ms at the join nearest 1,500', {}, 1500, 'J', 300, true, null, [['c1', 0, -300], ['c2', -300, 0], ['c3', 0, 0]]],
    ['L of 300 ms at the join nearest 4,900', {}, 4900, 'L', 300, true, null, [['c1', 0, 0], ['c2', 0, 300], ['c3', 300, 0]]],
    ['J longer than the sound before the shot', {}, 1500, 'J', 1500, false, 'only 1000 ms of sound exists before that shot'],
    ['L past the end of the outgoing file', {}, 4900, 'L', 1500, false, 'only 1000 ms of sound exists after that shot'],
    ['kind neither J nor L', {}, 1500, 'X', 300, false, 'kind must be J or L'],
    ['no length', {}, 1500, 'J', NaN, false, 'positive length'],
    ['a negative length', {}, 1500, 'J', -300, false, 'positive length'],
    ['a time that is not a number', {}, NaN, 'J', 300, false, 'there is no join to split'],
    ['J where the outgoing clip is held at its end', { c1: { hold: [{ a: 1900, b: 2000 }] } }, 1500, 'J', 300, false, 'held'],
    ['L where the incoming clip is held at its head', { c2: { protect: true } }, 1500, 'L', 300, false, 'held'],
    // c2 plays its file from 1,000 ms: its hold ranges are in that file's own times.
    ['L where the incoming clip holds its first source 100 ms', { c2: { hold: [{ a: 1000, b: 1100 }] } }, 1500, 'L', 300, false, 'held'],
    ['L where the incoming clip holds source it does not play', { c2: { hold: [{ a: 0, b: 300 }] } }, 1500, 'L', 300, true, null,
      [['c1', 0, 300], ['c2', 300, 0], ['c3', 0, 0]]],
    ['L where only the outgoing clip is held: it is still heard', { c1: { protect: true } }, 1500, 'L', 300, true, null,
      [['c1', 0, 300], ['c2', 300, 0], ['c3', 0, 0]]],
  ];
  for (const [name, extra, t, kind, ms, ok, why, after] of rows) {
    three(extra);
    run(env, 'clearHistory()');
    const answer = value(env, `splitEditAt(${t}, '${kind}', ${ms})`);
    assert.equal(answer.ok, ok, name + ': ' + JSON.stringify(answer));
    assert.equal(run(env, 'historyDepth()'), ok ? 1 : 0, name);
    if (why) assert.ok(answer.why.includes(why), name + ': ' + answer.why);
    if (why === 'held') assert.equal(answer.held, true, name);
    assert.deepEqual(handles(), after || [['c1', 0, 0], ['c2', 0, 0], ['c3', 0, 0]], name);
  }
  run(env, "splitEditAt(1500, 'J', 300); undo()");
  assert.deepEqual(handles(), [['c1', 0, 0], ['c2', 0, 0], ['c3', 0, 0]], 'undo puts the handles back');
  // A file of unknown length cannot prove sound after the shot.
  lay(env, [['video', 'V1', [['c1', 'a9', 0, 0, 2000], ['c2', 'a2', 2000, 1000, 4000]]]], { a2: { id: 'a2', dur: 5000 } });
  run(env, 'clearHistory()');
  assert.match(value(env, "splitEditAt(2000, 'L', 300)").why, /length of that file is unknown/);
  assert.equal(run(env, 'historyDepth()'), 0);
  for (const tracks of [[], [['video', 'V1', [['c1', 'a1', 0, 0, 2000]]]], [['audio', 'A1', [['c1', 'a1', 0, 0, 2000], ['c2', 'a1', 2000, 0, 2000]]]]]) {
    lay(env, tracks);
    assert.deepEqual(value(env, "splitEditAt(1000, 'J', 100)"), { ok: false, why: 'there is no join to split' });
  }
});

test('the shortcut sheet: one table the sheet prints and the router answers, in Ctrl words', async () => {
  const env = await page();
  lay(env, [['video', 'V1', [['c1', 'a1', 0, 0, 4000]]]]);
  const codes = value(env, 'shortcutCodes()');
  // The transport keys reach the page's own playback.
  assert.equal(run(env, "keyPressed({ key: ' ' })"), 'togglePlay');
  assert.deepEqual(value(env, '[state.ui.playing, state.ui.rate]'), [true, 1]);
  assert.equal(run(env, "keyPressed({ key: 'j' })"), 'shuttle');
  assert.deepEqual(value(env, '[state.ui.playing, state.ui.rate]'), [true, -1]);
  assert.equal(run(env, "keyPressed({ key: 'k' })"), 'shuttle');
  assert.equal(value(env, 'state.ui.playing'), false);
  const answers = [];
  for (const code of codes) {
    const shift = /^[A-Z?+]$/.test(code);
    const answer = run(env, `keyPressed({ key: ${JSON.stringify(code)}, shiftKey: ${shift}, preventDefault: function () {} })`);
    assert.notEqual(answer, null, `the sheet lists ${JSON.stringify(code)} but the router ignores it`);
    answers.push(answer);
    if (code === 'Escape' || code === 'Esc') run(env, `keyReleased({ key: ${JSON.stringify(code)} })`);
    if (code === '?') run(env, 'hideShortcuts()');
    run(env, 'stopPlayback()');
  }
  for (const want of ['togglePlay', 'shuttle', 'stepFrames', 'markerToggle', 'markerNext', 'setRangeIn', 'setRangeOut', 'clearRange']) {
    assert.ok(answers.includes(want), want);
  }
  // What each mark and step key did, on the program itself (the sheet's keys above cut and cleared it).
  lay(env, [['video', 'V1', [['c1', 'a1', 0, 0, 4000]]]]);
  const press = (key, shiftKey = false) => run(env, `keyPressed({ key: ${JSON.stringify(key)}, shiftKey: ${shiftKey}, preventDefault: function () {} })`);
  run(env, 'state.ui.t = 1000; state.ui.inMs = null; state.ui.outMs = null');
  press('i');
  run(env, 'state.ui.t = 3000');
  press('o');
  assert.deepEqual(value(env, '[state.ui.inMs, state.ui.outMs]'), [1000, 3000]);
  press('x');
  assert.deepEqual(value(env, '[state.ui.inMs, state.ui.outMs]'), [null, null]);
  const frame = value(env, '1000 * state.project.fpsDen / state.project.fpsNum');
  press('ArrowRight');
  assert.ok(Math.abs(run(env, 'state.ui.t') - (3000 + frame)) < 1, 'one frame on');
  press('ArrowLeft');
  press('ArrowLeft');
  assert.ok(Math.abs(run(env, 'state.ui.t') - (3000 - frame)) < 1, 'two frames back');
  const marks = run(env, 'state.project.markers.length');
  press('m');
  assert.equal(run(env, 'state.project.markers.length'), marks + 1, 'm marks the playhead');
  // With Ctrl, k opens the note field instead of stopping, and i imports.
  run(env, 'state.ui.t = 2000');
  press(' ');
  assert.equal(run(env, "keyPressed({ key: 'k', ctrlKey: true, preventDefault: function () {} })"), 'openIntent');
  assert.equal(run(env, 'state.ui.playing'), true, 'Ctrl+K does not stop the playback');
  assert.equal(run(env, "keyPressed({ key: 'i', metaKey: true })"), 'doImport');
  run(env, 'stopPlayback()');
  assert.ok(env.calls.some((c) => c.command === 'trimhall_pick_media_multi'), 'Ctrl+I opens the file picker');
  // Shift with an arrow steps a second, clamped to the program.
  run(env, "state.ui.t = 3500; keyPressed({ key: 'ArrowRight', shiftKey: true })");
  assert.equal(run(env, 'state.ui.t'), 4000);
  run(env, "keyPressed({ key: 'ArrowLeft', shiftKey: true }); keyPressed({ key: 'ArrowLeft', shiftKey: true })");
  assert.equal(run(env, 'state.ui.t'), 2000);

  // The sheet: built once, by group, every row; ? toggles it and Escape closes it first.
  assert.equal(run(env, 'shortcutsOpen()'), false);
  run(env, "keyPressed({ key: '?', shiftKey: true })");
  assert.equal(run(env, 'shortcutsOpen()'), true);
  const grid = env.document.getElementById('shortcutsGrid');
  const headings = grid.children.filter((n) => n.tagName === 'H3').map((n) => n.textContent);
  assert.deepEqual(headings, ['Transport', 'Marks', 'Tools', 'Edit', 'Windows and files']);
  const rows = grid.children.filter((n) => n.tagName === 'DIV');
  assert.equal(rows.length, run(env, 'SHORTCUTS.length'));
  const sheet = grid.textContent;
  assert.ok(sheet.includes('Ctrl+Shift+Z') && sheet.includes('Redo'));
  assert.doesNotMatch(sheet, /[\u2318\u21e7\u2325\u232b]|Mac\b|Command/, 'no Mac key signs or words');
  run(env, "keyPressed({ key: '?', shiftKey: true }); keyPressed({ key: '?', shiftKey: true })");
  assert.equal(grid.children.length, headings.length + rows.length, 'opening again does not add rows');
  run(env, "state.ui.sel.clips = new Set(['c1'])");
  assert.equal(run(env, "keyReleased({ key: 'Escape' })"), 'shortcuts');
  assert.equal(run(env, 'state.ui.sel.clips.size'), 1, 'the sheet closed, the selection stays');
  run(env, 'window.__marlowShowShortcuts()');
  env.document.getElementById('shortcutsClose').click();
  assert.equal(run(env, 'shortcutsOpen()'), false);
  // The hint line names only keys the table has.
  const hint = env.document.querySelector('.hint').textContent;
  for (const key of ['Ctrl+K', 'J', 'K', 'L', 'M', 'I', 'O', '?']) {
    assert.ok(hint.includes(key), key);
    assert.ok(run(env, `SHORTCUTS.some(function (r) { return r.keys === ${JSON.stringify(key)}; })`), key);
  }
});

test('the account chip and panel follow every state the account reports; panels close on a press outside', async () => {
  const paired = { paired: true, email: 'ada@example.com', name: 'Ada', expires_at: 2000000000, expires_in_s: 3 * 86400,
    expired: false, api_base: 'https://fenwick.example' };
  let who = paired;
  const env = await page({ answers: {
    who_am_i: () => who,
    session_pair_start: () => ({ verify_url: 'https://fenwick.example/pair' }),
    session_pair_poll: () => new Promise(() => {}),
    session_pair_cancel: () => null,
    session_sign_out: () => null,
  } });
  await flush();
  const text = (id) => env.document.getElementById(id).textContent;
  const chip = env.document.getElementById('acctChip');
  assert.ok(env.calls.some((c) => c.command === 'who_am_i'), 'read once at start');
  assert.equal(chip.querySelector('.one').textContent, 'A');
  assert.ok(chip.classList.contains('on'));
  assert.match(chip.title, /^ada@example\.com\. Signed in\./);
  assert.equal(text('acctWho'), 'Ada \u00b7 ada@example.com');
  assert.equal(text('acctConnect'), 'Reconnect');
  assert.equal(env.document.getElementById('acctCheck').disabled, false);

  // The chip opens the panel under itself, and a second press closes it.
  chip.getBoundingClientRect = () => ({ left: 2, bottom: 30 });
  chip.click();
  const pop = env.document.getElementById('acctPop');
  assert.equal(pop.classList.contains('hide'), false);
  assert.deepEqual([pop.style.left, pop.style.top], ['8px', '38px'], 'at least 8 px from the left, 8 px below');
  chip.click();
  assert.equal(pop.classList.contains('hide'), true);

  // Enter or Space on the chip opens it and goes no further up to the key router.
  const space = Object.assign(new env.window.Event('keydown', { bubbles: true, cancelable: true }), { key: ' ' });
  chip.dispatchEvent(space);
  assert.equal(pop.classList.contains('hide'), false);
  assert.equal(space.cancelBubble, true, 'Space on the chip would start playback');
  assert.equal(space.defaultPrevented, true);

  // A press outside closes both panels; a press inside keeps them.
  run(env, 'openProjectPanel()');
  const outside = (target) => run(env, 'acctPanelOutside')({ target });
  outside(env.document.getElementById('acctWho'));
  assert.equal(pop.classList.contains('hide'), false);
  outside(env.document.getElementById('tlc'));
  assert.equal(pop.classList.contains('hide'), true);
  assert.equal(env.document.getElementById('projPop').classList.contains('hide'), true);

  // Signed out elsewhere: the window coming forward reads it again.
  who = 'not json {';
  env.window.dispatchEvent(new env.window.Event('focus'));
  await flush();
  assert.equal(text('acctWho'), 'Not connected');
  assert.equal(chip.querySelector('.one').textContent, '\u00b7');
  assert.equal(text('acctConnect'), 'Connect');
  assert.equal(env.document.getElementById('acctCheck').disabled, true);
  assert.equal(env.document.getElementById('acctSignOut').disabled, true);
  // Connect pairs, and while it pairs the button cancels.
  env.document.getElementById('acctConnect').click();
  await flush();
  assert.equal(text('acctConnect'), 'Cancel');
  env.document.getElementById('acctConnect').click();
  await flush();
  assert.ok(env.calls.some((c) => c.command === 'session_pair_cancel'));
  // Markup in an account's name stays text.
  who = { ...paired, name: '<img src=x onerror=alert(1)>' };
  run(env, 'sessionWake()');
  await flush();
  assert.equal(text('acctWho'), '<img src=x onerror=alert(1)> \u00b7 ada@example.com');
  assert.equal(env.document.getElementById('acctPop').querySelectorAll('img').length, 0);
});

test('the recipe sheet: rows by what came in, dependants follow Transcribe, Start hands over the ticked recipes', async () => {
  const env = await page();
  const rows = [
    // [paths, sub-line, recipe keys shown, the over-the-cap line]
    [['/m/a.mov'], 'a.mov', ['transcribe', 'clean', 'captions'], false],
    [['/m/a.mov', '/m/b.MP4', '/m/c.wav'], '3 files \u00b7 2 video', ['multicam', 'transcribe', 'clean', 'captions'], false],
    [Array.from({ length: 6 }, (_, i) => `/m/${i}.mov`), '6 files \u00b7 6 video', ['multicam', 'transcribe', 'clean', 'captions'], false],
    [Array.from({ length: 7 }, (_, i) => `/m/${i}.mov`), '7 files \u00b7 7 video', ['transcribe', 'clean', 'captions'], true],
    [['/m/-x.wav', '/m/new\nline.wav'], '2 files \u00b7 0 video', ['transcribe', 'clean', 'captions'], false],
  ];
  const box = env.document.getElementById('recipes');
  for (const [paths, sub, keys, cap] of rows) {
    run(env, `openIngest(${JSON.stringify(paths)})`);
    assert.equal(env.document.getElementById('ingestFiles').textContent, sub);
    assert.deepEqual(box.querySelectorAll('[data-recipe]').map((b) => b.getAttribute('data-recipe')), keys, sub);
    assert.equal(box.children[0].textContent.startsWith('Not for 7 angles. The sync pass is measured up to 6;'), cap, sub);
  }
  run(env, 'openIngest(["/m/a.mov", "/m/b.mov"])');
  const ticks = () => value(env, 'ingestRecipes');
  const click = (key) => box.querySelectorAll('[data-recipe]').find((b) => b.getAttribute('data-recipe') === key).click();
  click('transcribe');
  assert.deepEqual(ticks(), { multicam: true, transcribe: false, clean: false, captions: false });
  click('captions');
  assert.deepEqual(ticks(), { multicam: true, transcribe: true, clean: false, captions: true });
  click('multicam');
  assert.deepEqual(ticks(), { multicam: false, transcribe: true, clean: false, captions: true });
  assert.deepEqual(value(env, 'recipeToggle("__proto__")'), ticks(), 'a key that is no row changes nothing');
  // Start hands the files and the ticks to the import: both files are probed, and Transcribe
  // readies the speech model; multicam is not ticked, so no angle is scanned.
  env.calls.length = 0;
  env.document.getElementById('ingestGo').click();
  for (let i = 0; i < 5; i++) await flush();
  const asked = env.calls.filter((c) => /^trimhall_/.test(c.command)).map((c) => [c.command, c.args.path ?? c.args.name ?? null]);
  assert.deepEqual(asked.filter(([c]) => c === 'trimhall_probe_media'), [['trimhall_probe_media', '/m/a.mov'],
    ['trimhall_probe_media', '/m/b.mov']]);
  assert.ok(asked.some(([c]) => c === 'trimhall_ensure_model'), JSON.stringify(asked));
  assert.ok(!asked.some(([c]) => /multicam/.test(c)), JSON.stringify(asked));
  assert.equal(env.document.getElementById('ingest').classList.contains('hide'), true);
  assert.deepEqual(value(env, 'pendingIngest'), []);
  run(env, 'openIngest(["/m/a.mov"])');
  env.document.getElementById('ingestCancel').click();
  assert.equal(env.document.getElementById('ingest').classList.contains('hide'), true);
  assert.deepEqual(value(env, 'pendingIngest'), []);
});

test('files in the project: rows, removal with its words and sync offset, and undo bringing them back', async () => {
  const env = await page();
  lay(env, [['caption', 'CC', [['k1', null, 0, 0, 1000]]],
    ['video', 'V1', [['c1', 'a1', 0, 0, 4000], ['c2', 'a2', 4000, 0, 3000], ['c3', 'a1', 7000, 5000, 6000]]],
    ['audio', 'A1', [['c4', 'a2', 0, 0, 3000]]]],
  { a1: { id: 'a1', name: 'talk.mov', dur: 65000 }, a2: { id: 'a2', path: '/m/-wide\nshot.mov', dur: 3000 },
    a3: { id: 'a3', path: '', dur: 500 } });
  run(env, `state.project.transcript = { words: [{ text: 'hi', assetId: 'a1', start_ms: 0, end_ms: 300 },
    { text: 'yo', assetId: 'a2', start_ms: 0, end_ms: 300 }, { text: 'um' }] };
    state.project.syncGroup = { refAssetId: 'a1', offsetMs: { a1: 0, a2: 120 } };`);
  assert.deepEqual(value(env, 'sourceRows().map(function (r) { return [r.id, r.name, r.clips, r.at]; })'),
    [['a2', '-wide\nshot.mov', 2, 0], ['a1', 'talk.mov', 2, 0], ['a3', 'a3', 0, Number.MAX_SAFE_INTEGER]], 'by first use, then name');
  run(env, 'renderProjectPanel()');
  const box = env.document.getElementById('projSources');
  assert.equal(box.children[1].textContent, 'talk.mov \u00b7 2 clips \u00b7 1m 05sRemove');
  assert.equal(box.children[2].textContent, 'a3 \u00b7 not on the timeline \u00b7 1sRemove');
  for (const id of ['nope', '__proto__', 'toString', 42, null]) {
    assert.deepEqual(value(env, `removeSource(${JSON.stringify(id)})`), { ok: false, why: 'that file is not in this project' }, String(id));
  }
  assert.equal(run(env, 'historyDepth()'), 0, 'a refusal costs no entry');

  run(env, "state.ui.sel.clips = new Set(['c2', 'c3'])");
  assert.deepEqual(value(env, "removeSource('a2')"), { ok: true, id: 'a2', name: '-wide\nshot.mov', clipsRemoved: 2, clipsLeft: 3 });
  assert.deepEqual(value(env, 'state.project.tracks.map(function (t) { return t.name; })'), ['CC', 'V1'], 'the emptied audio track goes');
  assert.deepEqual(value(env, 'state.project.transcript.words.map(function (w) { return w.text; })'), ['hi', 'um']);
  assert.deepEqual(value(env, 'state.project.syncGroup'), { refAssetId: 'a1', offsetMs: { a1: 0 } });
  assert.deepEqual(value(env, 'Array.from(state.ui.sel.clips)'), ['c3']);
  assert.deepEqual(value(env, "state.project.tracks[0].clips.map(function (c) { return c.name; })"), ['hi'],
    'captions rebuilt from the words left');
  assert.ok(!toasts(env).some((t) => t.startsWith('Captions on the timeline')), 'and quietly');
  assert.ok(toasts(env).some((t) => t.includes('Removed -wide\nshot.mov') && t.includes('3 clips left, exactly where they were. Ctrl+Z puts it back')));

  run(env, 'undo()');
  assert.deepEqual(value(env, 'Object.keys(state.project.assets).sort()'), ['a1', 'a2', 'a3']);
  assert.equal(run(env, 'clipCount()'), 5);
  assert.deepEqual(value(env, 'state.project.syncGroup'), { refAssetId: 'a1', offsetMs: { a1: 0, a2: 120 } });
  assert.ok(run(env, "state.project.transcript.words.some(function (w) { return w.assetId === 'a2'; })"));
  // A redo takes the clips away again but never the file.
  run(env, 'redo()');
  assert.equal(run(env, 'clipCount()'), 3);
  assert.ok(run(env, "!!state.project.assets.a2"));

  // The reference file: the sync group goes; the last words: the caption track goes.
  lay(env, [['caption', 'CC', [['k1', null, 0, 0, 1000]]], ['video', 'V1', [['c1', 'a1', 0, 0, 4000]]]],
    { a1: { id: 'a1', name: 'talk.mov', dur: 4000 } });
  run(env, "state.project.transcript = { words: [{ text: 'hi', assetId: 'a1' }] }; state.project.syncGroup = { refAssetId: 'a1', offsetMs: { a1: 0 } }");
  assert.equal(value(env, "removeSource('a1')").clipsLeft, 0);
  assert.deepEqual(value(env, '[state.project.transcript, state.project.syncGroup, state.project.tracks.map(function (t) { return t.name; })]'),
    [null, null, ['V1']]);
  assert.ok(toasts(env).some((t) => t.includes('the timeline is empty now. Ctrl+Z puts it back')));
  run(env, 'renderProjectPanel()');
  assert.equal(box.textContent, 'No files yet. Import, or drop one on the stage.');
  // While the episode pass runs nothing is removed.
  lay(env, [['video', 'V1', [['c1', 'a1', 0, 0, 4000]]]], { a1: { id: 'a1', dur: 4000 } });
  run(env, 'state.jobs.episode = { running: true }');
  assert.deepEqual(value(env, "removeSource('a1')"), { ok: false, why: 'the episode pass is still running' });
  run(env, 'state.jobs.episode = null');
  // The hold keeps the last 80 files only.
  run(env, 'for (var i = 0; i < 100; i++) { state.project.assets["x" + i] = { id: "x" + i }; removeSource("x" + i); }');
  assert.equal(run(env, 'state.removedSources.size'), 80);
  assert.equal(run(env, 'state.removedSources.has("x19") || !state.removedSources.has("x20")'), false);
});

// Words as [text, start, end] on asset a1 unless a fourth field names another; `clips` lays the
// picture clips as [t0, srcIn, srcOut] on a1.
function captionRun(env, words, clips = [[0, 0, 600000]]) {
  lay(env, [['video', 'V1', clips.map((c, i) => ['v' + i, 'a1', ...c])]]);
  run(env, `state.project.transcript = { words: ${JSON.stringify(words.map((w) => Array.isArray(w)
    ? { text: w[0], start_ms: w[1], end_ms: w[2], assetId: w[3] || 'a1' } : w))}, speakers: 0, transcribe: '3' }`);
  return value(env, 'captionEvents().map(function (e) { return [e.name, e.t0, e.srcOut]; })');
}

test('caption events: four words, 2.4 s, a pause over 700 ms, a sentence end and a cut-out word each close one', async () => {
  const env = await page();
  const five = ['a', 'b', 'c', 'd', 'e'].map((t, i) => [t, i * 200, i * 200 + 150]);
  const rows = [
    ['four words at most', five, undefined, [['a b c d', 0, 870], ['e', 800, 300]]],
    ['a pause of 700 ms stays', [['a', 0, 100], ['b', 800, 900]], undefined, [['a b', 0, 1020]]],
    ['a pause over 700 ms breaks', [['a', 0, 100], ['b', 801, 900]], undefined, [['a', 0, 300], ['b', 801, 300]]],
    ['2,400 ms span stays', [['a', 0, 600], ['b', 700, 1300], ['c', 1400, 2000], ['d', 2100, 2400]], undefined,
      [['a b c d', 0, 2520]]],
    ['a span past 2,400 ms breaks', [['a', 0, 600], ['b', 700, 1300], ['c', 1400, 2000], ['d', 2100, 2401]], undefined,
      [['a b c', 0, 2120], ['d', 2100, 421]]],
    ['sentence ends', [['Hi.', 0, 100], ['you?', 150, 250], ['Go!', 300, 400], ['now', 450, 500]], undefined,
      [['Hi.', 0, 300], ['you?', 150, 300], ['Go!', 300, 300], ['now', 450, 300]]],
    ['through a clip placed later', [['a', 1200, 1400]], [[5000, 1000, 9000]], [['a', 5200, 320]]],
    ['a word cut out of the edit closes the event', [['a', 100, 200], ['b', 1200, 1300], ['c', 2100, 2200]],
      [[0, 0, 1000], [1000, 2000, 3000]], [['a', 100, 300], ['c', 1100, 300]]],
    ['hostile words close the event and are left out', [['a', 0, 100], ['nan', NaN, 200], ['b', 200, 300],
      ['inf', 300, Infinity], ['c', 400, 500], ['back', 700, 600], ['d', 800, 900], null, 7, ['e', 1000, 1100],
      ['', 1200, 1300], ['f', 1400, 1500], ['g', 1600, 1700, 'a9'], ['h', 1800, 1900], ['nul', null, 100],
      { text: 'str', start_ms: '2000', end_ms: 2100, assetId: 'a1' }], undefined,
      [['a', 0, 300], ['b', 200, 300], ['c', 400, 300], ['d', 800, 300], ['e', 1000, 300], ['f', 1400, 300], ['h', 1800, 300]]],
    ['markup is text', [['<img src=x onerror=alert(1)>', 0, 100], ['&amp;', 100, 200]], undefined,
      [['<img src=x onerror=alert(1)> &amp;', 0, 320]]],
    ['a word played earlier than the event began starts its own', [['a', 2000, 2100], ['b', 100, 200]],
      [[0, 2000, 3000], [1000, 0, 1000]], [['a', 0, 300], ['b', 1100, 300]]],
  ];
  for (const [name, words, clips, want] of rows) {
    const got = captionRun(env, words, clips);
    assert.deepEqual(got, want, name);
  }
  const long = captionRun(env, [['x'.repeat(1e6), 0, 100]]);
  assert.equal(long[0][0].length, 200, 'a megabyte word is cut to a caption line');
  assert.deepEqual(captionRun(env, [['a', 0, 100]], [[0, 0, 0]]), [], 'a zero-length clip plays nothing');
});

test('the source index: spans in source order, picture before sound on a tie, 1 ms of slack at each end', async () => {
  const env = await page();
  lay(env, [['video', 'V1', [['v2', 'a1', 0, 0, 500], ['v1', 'a1', 10000, 1000, 2000]]],
    ['audio', 'A1', [['s1', 'a1', 50000, 1000, 3000]]]]);
  const rows = [[400, 400], [500.5, 500.5], [700, null], [998.9, null], [999, 9999], [1500, 10500], [2000.9, 11000.9],
    [2001, 51001], [2500, 51500], [3000.5, 52000.5], [3001, null], [NaN, null], [Infinity, null], [-Infinity, null]];
  for (const [s, want] of rows) {
    assert.equal(value(env, `srcToTl(sourceIndex(), 'a1', ${s})`), want, String(s));
  }
  assert.equal(value(env, "srcToTl(sourceIndex(), 'a2', 1500)"), null);
  assert.equal(value(env, "srcToTl(sourceIndex(), '__proto__', 1500)"), null);
});

test('captions over 100k words and 10,000 clips keep every event within four words and 2.4 s', async () => {
  const env = await page();
  const clips = Array.from({ length: 10000 }, (_, i) => [i * 5000, i * 6000, i * 6000 + 5000]);
  lay(env, [['video', 'V1', clips.map((c, i) => ['v' + i, 'a1', ...c])]]);
  run(env, `var ws = []; for (var i = 0; i < 100000; i++) ws.push({ text: 'w' + i + (i % 7 === 6 ? '.' : ''),
    start_ms: i * 580 + (i % 11) * 30, end_ms: i * 580 + 400 + (i % 11) * 30, assetId: 'a1' });
    state.project.transcript = { words: ws, speakers: 0, transcribe: '3' };`);
  assert.equal(run(env, 'buildCaptions(true)'), true);
  const bad = value(env, `(function () {
    var cc = state.project.tracks[0], n = 0, bad = [], seen = 0;
    cc.clips.forEach(function (c) {
      seen += c.words.length;
      var last = c.words[c.words.length - 1];
      if (c.words.length > 4 || last.relEnd > 2400 || c.words[0].rel !== 0) bad.push(c.name);
    });
    return { kind: cc.kind, name: cc.name, bad: bad.slice(0, 3), seen: seen, events: cc.clips.length };
  })()`);
  assert.equal(bad.kind, 'caption');
  assert.equal(bad.name, 'CC');
  assert.deepEqual(bad.bad, []);
  assert.ok(bad.seen > 80000 && bad.seen < 100000, 'the words the clips play, not the ones cut out: ' + bad.seen);
  assert.ok(bad.events >= bad.seen / 4);
});

test('the Captions button: builds once, then cycles pop, bounce, rise, off, one undo step a press', async () => {
  const env = await page();
  const btn = () => { const b = env.document.getElementById('capStyleBtn');
    return [b.title, b.classList.contains('on'), b.classList.contains('dim')]; };
  lay(env, [['video', 'V1', [['v1', 'a1', 0, 0, 60000]]]]);
  assert.deepEqual(btn(), ['Build captions from the transcript', false, false]);
  const hist = () => value(env, 'historyDepth()');
  const before = hist();
  assert.equal(run(env, 'capStylePress()'), 'no-transcript');
  assert.equal(toasts(env).pop(), 'Captions need a transcript. Import with Transcribe on.');
  assert.equal(hist(), before, 'a refusal costs no undo step');
  run(env, `state.project.captions.preset = 'off'; state.project.transcript = { words: [
    { text: 'one', start_ms: 0, end_ms: 200, assetId: 'a1' }, { text: 'two.', start_ms: 300, end_ms: 500, assetId: 'a1' },
    { text: 'three', start_ms: 600, end_ms: 800, assetId: 'a1' }], speakers: 0, transcribe: '3' }`);
  env.document.getElementById('capStyleBtn').click();
  assert.equal(hist(), before + 1);
  assert.match(toasts(env).pop(), /Captions on the timeline · 2 events\n?style: pop$/);
  assert.deepEqual(value(env, "state.project.tracks.filter(function (t) { return t.kind === 'caption'; }).map(function (t) { return [t.name, t.clips.map(function (c) { return c.name; })]; })"),
    [['CC', ['one two.', 'three']]]);
  assert.deepEqual(btn(), ['Captions: pop \u00b7 press for bounce', true, false]);
  const cycle = [['bounce', 'Captions: bounce', ['Captions: bounce \u00b7 press for rise', true, false]],
    ['rise', 'Captions: rise', ['Captions: rise \u00b7 press for off', true, false]],
    ['off', 'Captions off', ['Captions are off \u00b7 press for pop', false, true]],
    ['pop', 'Captions: pop', ['Captions: pop \u00b7 press for bounce', true, false]]];
  for (const [i, [preset, said, look]] of cycle.entries()) {
    assert.equal(run(env, 'capStylePress()'), preset);
    assert.equal(toasts(env).pop(), said);
    assert.deepEqual(btn(), look, preset);
    assert.equal(hist(), before + 2 + i);
  }
  assert.equal(value(env, "state.project.tracks.filter(function (t) { return t.kind === 'caption'; }).length"), 1,
    'cycling never builds a second track');
  run(env, 'undo()');
  assert.equal(value(env, 'state.project.captions.preset'), 'off');
  assert.deepEqual(btn(), ['Captions are off \u00b7 press for pop', false, true], 'undo brings the look back with the style');
});

test('frame steps land on the rational rate\'s boundaries, clamped to 0 and the last frame', async () => {
  const env = await page();
  lay(env, [['video', 'V1', [['v1', 'a1', 0, 0, 60000]]]]);
  const at = (frames, num, den) => frames * 1000 * den / num;
  run(env, 'state.project.fpsNum = 30000; state.project.fpsDen = 1001; state.ui.t = 1004');
  const steps = [1, 1, 1].map(() => value(env, 'stepFrames(1)'));
  assert.deepEqual(steps, [at(31, 30000, 1001), at(32, 30000, 1001), at(33, 30000, 1001)]);
  run(env, 'for (var i = 0; i < 300; i++) { stepFrames(1); stepFrames(-1); }');
  assert.equal(value(env, 'state.ui.t'), at(33, 30000, 1001), 'no drift after 600 steps');
  lay(env, [['video', 'V1', [['v1', 'a1', 0, 0, 1000]]]]);
  const rows = [
    // [fpsNum, fpsDen, fps, start t, step, want]
    [30, 1, 30, 0, -1, 0],
    [30, 1, 30, 990, 5, 1000],                 // the last frame of a 1,000 ms program is 1,000 itself
    [30, 1, 30, 500, 1e12, 1000],
    [30, 1, 30, 500, NaN, 500],
    [30, 1, 30, NaN, 1, 1000 / 30],
    [0, 1, 25, 0, 2, 80],                      // a zero rate falls back to fps
    [NaN, NaN, 0, 0, 1, 1000 / 30],            // nothing usable: 30 fps
    [30000, -1001, 24, 0, 1, 1000 / 24],
    [Infinity, 1, -5, 0, 1, 1000 / 30],
    [24000, 1001, 24, 999.9, 0, at(23, 24000, 1001)],   // the nearest boundary lies past the end: the last frame
  ];
  for (const [num, den, fps, t, n, want] of rows) {
    run(env, `state.project.fpsNum = ${num}; state.project.fpsDen = ${den}; state.project.fps = ${fps}; state.ui.t = ${t}`);
    assert.equal(value(env, `stepFrames(${n})`), want, JSON.stringify([num, den, fps, t, n]));
  }
  lay(env, []);
  run(env, 'state.ui.t = 0; state.project.fpsNum = 30; state.project.fpsDen = 1');
  assert.equal(value(env, 'stepFrames(5)'), 0, 'an empty program has one frame');
  assert.equal(value(env, 'lastFrameMs()'), 0);
});

test('markers: toggle within 120 ms, next wraps, decisions read the note or the time; the range keeps In before Out', async () => {
  const env = await page();
  lay(env, []);
  assert.equal(run(env, 'markerToggle(1000)'), 'empty');
  assert.equal(toasts(env).pop(), 'There is nothing on the timeline to mark');
  lay(env, [['video', 'V1', [['v1', 'a1', 0, 0, 600000]]]]);
  run(env, 'state.project.markers = []');
  const rows = [
    ['markerToggle(61900.4)', 'added', /^✓?Marker at 1:01/],
    ['markerToggle(5000, "  the laugh \\n<b>x</b> ")', 'added', /Marker at 0:05/],
    ['markerToggle(-40)', 'added', /Marker at 0:00/],
    ['markerToggle(120)', 'removed', /^Marker removed/],   // 120 ms from the one at 0 reaches it
    ['markerToggle(NaN)', 'added', /Marker at 0:00/],
    ['markerToggle(121)', 'added', /Marker at 0:00/],
    ['markerToggle(61)', 'removed', /^Marker removed/],     // nearer 121 than 0
  ];
  for (const [call, want, said] of rows) {
    assert.equal(run(env, call), want, call);
    assert.match(toasts(env).pop(), said, call);
  }
  assert.deepEqual(value(env, 'state.project.markers.map(function (m) { return m.at_ms; })'), [0, 5000, 61900]);
  run(env, `markerToggle(90000, ${JSON.stringify('n'.repeat(5000))})`);
  assert.equal(value(env, 'state.project.markers[3].note.length'), 200);
  const next = [[0, 5000], [5000, 61900], [61900, 90000], [90000, 0], [95000, 0]].map(([from]) => {
    run(env, `state.ui.t = ${from}`);
    return value(env, 'markerNext()');
  });
  assert.deepEqual(next, [5000, 61900, 90000, 0, 0]);
  assert.deepEqual(value(env, 'markerDecisions()').slice(0, 3), [
    { op: 'marker', label: 'Marker', at_ms: 0, dur_ms: 0, reason: 'marked by hand at 0:00', detail: '' },
    { op: 'marker', label: 'Marker', at_ms: 5000, dur_ms: 0, reason: 'the laugh \n<b>x</b>', detail: '' },
    { op: 'marker', label: 'Marker', at_ms: 61900, dur_ms: 0, reason: 'marked by hand at 1:01', detail: '' }]);
  run(env, 'state.project.markers = []');
  assert.equal(value(env, 'markerNext()'), null);
  assert.match(toasts(env).pop(), /^No markers yet/);

  const range = [
    ['setRangeIn(2000)', [2000, null], /In at 0:02.*X clears the range/s],
    ['setRangeOut(12550)', [2000, 12550], /Out at 0:12.*0:02 to 0:12 · 10\.6s · play runs the range/s],
    ['setRangeIn(12550)', [12550, null], /In at 0:12/],        // an In on the Out clears the Out
    ['setRangeOut(-5)', [null, 0], /Out at 0:00/],             // an Out at or before the In clears the In
    ['setRangeIn(NaN)', [0, null], /In at 0:00/],
  ];
  for (const [call, want, said] of range) {
    run(env, call);
    assert.deepEqual(value(env, '[rangeIn(), rangeOut()]'), want, call);
    assert.match(toasts(env).pop(), said, call);
  }
  assert.equal(run(env, 'clearRange()'), true);
  assert.equal(toasts(env).pop(), 'Range cleared');
  const before = toasts(env).length;
  assert.equal(run(env, 'clearRange()'), false);
  assert.equal(toasts(env).length, before, 'clearing nothing says nothing');
});

test('shuttle: J, K and L through 1, 2, 4, 8 each way, the rate label, and the walls that stop the clock', async () => {
  const env = await page();
  lay(env, [['video', 'V1', [['v1', 'a1', 0, 0, 10000]]]]);
  run(env, 'window.__now = 0; window.performance = { now: function () { return window.__now; } }; state.ui.t = 3000');
  const label = () => env.document.getElementById('shuttleLbl').textContent;
  const presses = [[1, 1, ''], [1, 2, '2×'], [1, 4, '4×'], [1, 8, '8×'], [1, 8, '8×'], [-1, -1, ''],
    [-1, -2, '◀ 2×'], [1, 1, ''], [0, 0, ''], [-1, -1, '']];
  for (const [dir, rate, lbl] of presses) {
    assert.equal(run(env, `shuttle(${dir})`), rate, `shuttle(${dir})`);
    assert.equal(value(env, 'shuttleRate()'), rate);
    assert.equal(label(), lbl, `label after shuttle(${dir})`);
  }
  assert.deepEqual(value(env, '[SHUTTLE_RATES.filter(shuttleAudible), shuttleAudible(-1), shuttleAudible(4)]'), [[1, 2], false, false]);
  run(env, 'shuttle(0); state.ui.t = 3000; startPlayback(2); window.__now = 1500; tickPlayback()');
  assert.deepEqual(value(env, '[state.ui.t, state.ui.playing]'), [6000, true], 'the wall clock times the rate');
  run(env, 'window.__now = 5000; tickPlayback()');
  assert.deepEqual(value(env, '[state.ui.t, state.ui.playing, state.ui.rate]'), [10000, false, 1], 'the program end stops it');
  const walls = [
    // [in, out, start t, rate, wall ms, want t, want playing]
    [null, 7000, 3000, 1, 5000, 7000, false],
    [null, 20000, 3000, 1, 9000, 10000, false],   // an Out past the end: the end
    [2000, null, 3000, -1, 500, 2500, true],
    [2000, null, 3000, -1, 2000, 2000, false],
    [null, null, 3000, -4, 1000, 0, false],        // never below 0
  ];
  for (const [a, b, t, rate, wall, wantT, wantPlaying] of walls) {
    run(env, `stopPlayback(); state.ui.inMs = ${a}; state.ui.outMs = ${b}; state.ui.t = ${t}; window.__now = 0;
      state.ui.playing = true; state.ui.rate = ${rate}; rebaseClock(); window.__now = ${wall}; tickPlayback()`);
    assert.deepEqual(value(env, '[state.ui.t, state.ui.playing]'), [wantT, wantPlaying], JSON.stringify([a, b, t, rate, wall]));
  }
  const starts = [
    // [in, out, playhead, rate, where play starts]
    [2000, 6000, 500, 1, 2000], [2000, 6000, 5980, 1, 2000], [2000, 6000, 4000, 1, 4000], [null, 6000, 5990, 1, 0],
    [null, null, 9985, 1, 0], [2000, null, 9985, 1, 2000], [2000, 6000, 2001, -1, 6000], [null, null, 0, -1, 10000],
    [null, null, 4000, NaN, 4000],
  ];
  for (const [a, b, t, rate, want] of starts) {
    run(env, `stopPlayback(); state.ui.inMs = ${a}; state.ui.outMs = ${b}; state.ui.t = ${t}; startPlayback(${rate})`);
    assert.equal(value(env, 'state.ui.t'), want, JSON.stringify([a, b, t, rate]));
  }
  assert.equal(value(env, 'state.ui.rate'), 1, 'a rate that is not a number plays at 1');
  lay(env, []);
  run(env, 'stopPlayback()');
  assert.equal(run(env, 'startPlayback(1)'), false, 'nothing to play');
  assert.equal(value(env, 'state.ui.playing'), false);
});

test('clip gain: keyframes in dB held and ramped, the clip gain, fades over the sound\'s span; render breakpoints', async () => {
  const env = await page();
  const clip = (extra) => JSON.stringify(Object.assign({ t0: 1000, srcIn: 0, srcOut: 4000 }, extra));
  const amp = (db) => Math.pow(10, db / 20);
  const close = (got, want, what) => assert.ok(Math.abs(got - want) < 1e-9, `${what}: ${got} against ${want}`);
  const kf = [{ t: 1000, db: -6 }, { t: 3000, db: 6 }];
  const rows = [
    ['no keys', {}, 2000, 1],
    ['before the first key', { gainKf: kf }, 1500, amp(-6)],
    ['between, linear in dB', { gainKf: kf }, 3000, amp(0)],
    ['after the last key', { gainKf: kf }, 4900, amp(6)],
    ['keys out of order', { gainKf: [kf[1], kf[0]] }, 3000, amp(0)],
    ['two keys at one time: a 1 ms segment', { gainKf: [{ t: 1000, db: 0 }, { t: 1000, db: -20 }] }, 2000.5, amp(-20)],
    ['plus the clip gain', { gainKf: kf, gainDb: -3 }, 4900, amp(3)],
    ['hostile keys are skipped', { gainKf: [{ t: NaN, db: 40 }, { t: 0, db: Infinity }, null, { t: 500, db: -6 }] }, 3000, amp(-6)],
    ['half the fade in', { fadeIn: 1000 }, 1500, 0.5],
    ['half the fade out', { fadeOut: 2000 }, 4000, 0.5],
    ['fade on the sound that starts early', { fadeIn: 1000, aHead: -500 }, 1000, 0.5],
    ['before the sound starts', { fadeIn: 1000 }, 900, 0],
    ['a NaN fade is none', { fadeIn: NaN, fadeOut: -5 }, 1001, 1],
  ];
  for (const [what, extra, t, want] of rows) close(value(env, `clipGainAt(${clip(extra)}, ${t})`), want, what);
  assert.equal(value(env, `clipGainAt(${clip({})}, NaN)`), 0);
  assert.equal(value(env, `clipGainAt(${clip({ gainDb: 1e308 })}, 2000)`), 0, 'an overflowing gain plays nothing rather than infinity');

  const bp = [
    ['the window alone', {}, [0, 4000]],
    ['keys clamped into the window', { gainKf: [{ t: -50, db: 0 }, { t: 2000, db: -3 }, { t: 9000, db: 0 }] }, [0, 2000, 4000]],
    ['seven points across each fade', { fadeIn: 600, fadeOut: 1200 }, [0, 100, 200, 300, 400, 500, 600, 2800, 3000, 3200, 3400, 3600, 3800, 4000]],
    ['a split edit widens the window', { aHead: -300, aTail: 200 }, [-300, 4200]],
    ['a fade longer than the clip stays inside', { srcOut: 600, fadeIn: 6000 }, [0, 100, 200, 300, 400, 500, 600]],
  ];
  for (const [what, extra, want] of bp) assert.deepEqual(value(env, `clipEnvelopeBreakpoints(${clip(extra)})`), want, what);
  const many = value(env, `clipEnvelopeBreakpoints(${clip({ gainKf: Array.from({ length: 50000 }, (_, i) => ({ t: i / 10, db: 0 })) })})`);
  assert.equal(many.length, 10001, 'keyframes are bounded to 10,000 (plus the window end)');
});

test('peaks: the decoded size is estimated from the probe first and a file over the budget is never fetched', async () => {
  const env = await page();
  const min = 60000;
  const rows = [[min, 60 * 48000 * 8, true], [12 * min, 12 * 60 * 48000 * 8, true], [12 * min + 1, null, false], [40 * min, null, false],
    [0, Infinity, false], [-5, Infinity, false], [NaN, Infinity, false], [Infinity, Infinity, false], [1e300, 1e300 / 1000 * 48000 * 8, false]];
  for (const [dur, bytes, ok] of rows) {
    if (bytes !== null) assert.equal(run(env, `peaksDecodedBytes(${dur})`), bytes, String(dur));
    assert.equal(value(env, `peaksWithinBudget({ dur: ${dur} })`), ok, String(dur));
  }
  assert.deepEqual(value(env, '[10000, 60000, 600000, NaN, -1].map(peaksBucketCount)'), [800, 1200, 6000, 800, 800]);
  // Every 24th sample is read: a spike between them is not, one on the stride is.
  assert.deepEqual(value(env, `(function () {
    var s = new Float32Array(96); s[5] = 0.9; s[48] = -0.5; s[72] = 7;
    return bucketPeaks(s, 4);
  })()`), [0, 0, 0.5, 1]);
  assert.deepEqual(value(env, 'bucketPeaks(new Float32Array(0), 3)'), [0, 0, 0]);

  run(env, `window.__fetched = [];
    window.fetch = function (url) {
      window.__fetched.push(url);
      if (/bad/.test(url)) return Promise.resolve({ ok: false });
      if (/huge/.test(url)) return Promise.resolve({ ok: true, headers: { get: function () { return '9e12'; } },
        arrayBuffer: function () { throw new Error('read a body that was too big'); } });
      return Promise.resolve({ ok: true, headers: { get: function () { return null; } },
        arrayBuffer: function () { return Promise.resolve(new ArrayBuffer(16)); } });
    };
    window.AudioContext = function () {
      this.decodeAudioData = function () {
        if (/garbled/.test(window.__fetched[window.__fetched.length - 1])) return Promise.reject(new Error('EncodingError'));
        var s = new Float32Array(48000); for (var i = 0; i < s.length; i += 24) s[i] = (i / s.length) - 0.5;
        return Promise.resolve({ numberOfChannels: 1, getChannelData: function () { return s; } });
      };
    };
    state.project.assets = {
      a: { id: 'a', url: 'http://127.0.0.1:9/a.wav', dur: 60000, hasAudio: true, peaks: null },
      bad: { id: 'bad', url: 'http://127.0.0.1:9/bad.wav', dur: 60000, hasAudio: true, peaks: null },
      garbled: { id: 'garbled', url: 'http://127.0.0.1:9/garbled.wav', dur: 60000, hasAudio: true, peaks: null },
      huge: { id: 'huge', url: 'http://127.0.0.1:9/huge.wav', dur: 60000, hasAudio: true, peaks: null },
      long: { id: 'long', url: 'http://127.0.0.1:9/long.wav', dur: 13 * 60000, hasAudio: true, peaks: null },
      nodur: { id: 'nodur', url: 'http://127.0.0.1:9/nodur.wav', dur: NaN, hasAudio: true, peaks: null },
      mute: { id: 'mute', url: 'http://127.0.0.1:9/mute.mov', dur: 60000, hasAudio: false, peaks: null },
      done: { id: 'done', url: 'http://127.0.0.1:9/done.wav', dur: 60000, hasAudio: true, peaks: [0.5] } };
    NATIVE.running = function () { return [{ stage: 'mix', state: 'running' }]; };`);
  assert.equal(run(env, 'queuePeaks()'), 0, 'a running mix: peaks stand down');
  assert.deepEqual(value(env, 'window.__fetched'), []);
  run(env, "NATIVE.running = function () { return [{ stage: 'transcribe', state: 'running' }]; }");
  // Without the native side's peaks (no shell here), the page decodes what its budget allows.
  assert.equal(run(env, 'queuePeaks()'), 5);
  for (let i = 0; i < 20; i++) await flush();
  assert.deepEqual(value(env, 'window.__fetched'), ['a', 'bad', 'garbled', 'huge'].map((n) => `http://127.0.0.1:9/${n}.wav`),
    'one file at a time, failures pass to the next, over-budget and unknown lengths never fetched');
  const peaks = value(env, 'Object.keys(state.project.assets).map(function (k) { var p = state.project.assets[k].peaks; return [k, p && p.length]; })');
  assert.deepEqual(peaks, [['a', 1200], ['bad', null], ['garbled', null], ['huge', null], ['long', null], ['nodur', null],
    ['mute', null], ['done', 1]]);
  assert.equal(run(env, 'queuePeaks()'), 0, 'a file is queued once');
});

test('peaks: a big recording is drawn from the peaks the native side reads, and an answer that is not peaks is never drawn', async () => {
  const n = 6000;
  // As the native side answers: its peaks record, one list per channel, the count asked.
  const record = (count, first = (i) => ((i * 37) % 100) / 100) => ({ sample_rate: 48000, channels: 2, duration_s: 320, peak_count: count,
    peaks: [Array.from({ length: count }, (_, i) => first(i)), Array.from({ length: count }, () => 0.25)] });
  const rows = [
    ['the record', () => record(n), true],
    ['the record as JSON text', () => JSON.stringify(record(n)), true],
    ['a value over full scale is drawn at full scale', () => record(n, (i) => (i === 3 ? 1.7 : 0.1)), true],
    ['another count than asked', () => record(1024), false],
    ['a value that is no number', () => { const r = record(n); r.peaks[0][9] = 'NaN'; return r; }, false],
    ['no channel', () => ({ ...record(n), peaks: [] }), false],
    ['a refusal', () => new Error('HTTP 404 Not Found'), false],
    ['not JSON', () => 'peaks?', false],
  ];
  for (const [what, answer, drawn] of rows) {
    let asked = 0;
    const env = await page({ answers: { studio_peaks: () => { asked++; const a = answer(); if (a instanceof Error) throw a; return a; } } });
    // The twin answers a 300 MB file in 4 MiB ranges: bigger than the page may decode.
    run(env, `window.__fetched = [];
      window.fetch = function (url, init) {
        window.__fetched.push(url);
        var body = new ArrayBuffer(4 * 1024 * 1024);
        return Promise.resolve({ ok: true, status: 206, headers: { get: function (h) {
          return h === 'content-range' ? 'bytes 0-' + (body.byteLength - 1) + '/' + 300 * 1024 * 1024 : null; } },
          arrayBuffer: function () { return Promise.resolve(body); } });
      };
      window.AudioContext = function () { this.decodeAudioData = function () { return Promise.reject(new Error('never reached')); }; };
      window.__redraws = 0; var dirty = state.ui.dirty;
      Object.defineProperty(state.ui, 'dirty', { configurable: true, get: function () { return dirty; },
        set: function (v) { if (v) window.__redraws++; dirty = v; } });
      state.project.assets = { big: { id: 'big', path: '/rec/-interview\\n5.mov', url: 'http://127.0.0.1:9/s/big.mov', dur: 320000,
        hasAudio: true, peaks: null, kind: 'video' } };`);
    assert.equal(run(env, 'queuePeaks()'), 1, what);
    for (let i = 0; i < 20; i++) await flush();
    const call = env.calls.find((c) => c.command === 'studio_peaks');
    assert.deepEqual(call && call.args, { path: '/rec/-interview\n5.mov', peakCount: n }, what);
    assert.equal(asked, 1, what);
    const peaks = value(env, 'state.project.assets.big.peaks');
    if (drawn) {
      const want = typeof answer() === 'string' ? JSON.parse(answer()) : answer();
      assert.deepEqual(peaks, want.peaks[0].map((v) => Math.min(1, v)), what);
      assert.ok(value(env, 'window.__redraws') > 0, what + ': the timeline is drawn again with them');
      assert.deepEqual(value(env, 'window.__fetched'), [], what + ': the file itself is not read by the page');
    } else {
      assert.equal(peaks, null, what);
    }
  }
  // A small file the native side cannot answer for is still decoded in the page.
  const small = await page({ answers: { studio_peaks: () => { throw new Error('HTTP 500'); } } });
  run(small, `window.fetch = function () { return Promise.resolve({ ok: true, status: 200, headers: { get: function () { return null; } },
      arrayBuffer: function () { return Promise.resolve(new ArrayBuffer(16)); } }); };
    window.AudioContext = function () { this.decodeAudioData = function () {
      var s = new Float32Array(48000); s.fill(0.5); return Promise.resolve({ numberOfChannels: 1, getChannelData: function () { return s; } }); }; };
    state.project.assets = { s: { id: 's', path: '/rec/s.wav', url: 'http://127.0.0.1:9/s/s.wav', dur: 20000, hasAudio: true, peaks: null } };`);
  run(small, 'queuePeaks()');
  for (let i = 0; i < 20; i++) await flush();
  assert.equal(value(small, 'state.project.assets.s.peaks.length'), 800);
});

test('a sound context the platform left suspended is asked to run again while playing, at most once a second', async () => {
  const env = await page();
  run(env, `window.__now = 1000; window.performance = { now: function () { return window.__now; } };
    window.__resumes = 0;
    window.AudioContext = function () { return { state: 'suspended', resume: function () { window.__resumes++; return Promise.resolve(); } }; };
    ensureAC();`);
  const rows = [[1000, 'suspended', 1], [1500, 'suspended', 1], [2000, 'suspended', 2], [2100, 'interrupted', 2],
    [3100, 'interrupted', 3], [5000, 'running', 3], [9000, 'closed', 3]];
  for (const [now, st, want] of rows) {
    run(env, `window.__now = ${now}; audioCtx.state = '${st}'; keepAudioRunning()`);
    assert.equal(value(env, 'window.__resumes'), want, `${st} at ${now}`);
  }
  run(env, "audioCtx.state = 'suspended'; audioCtx.resume = function () { throw new Error('refused'); }; window.__now = 20000");
  assert.equal(run(env, 'keepAudioRunning()'), true, 'a resume that throws is survived');
});

test('peaks: a file over one answer of the asset twin is read whole in its ranges, and a file that changes is not', async () => {
  const env = await page();
  // A scripted twin: 4 MiB per answer, as ours; each row bends one answer.
  run(env, `window.__twin = function (size, bend) {
    var file = new Uint8Array(size); for (var i = 0; i < size; i++) file[i] = (i * 7 + (i >> 12)) & 255;
    window.__file = file; window.__asked = [];
    window.fetch = function (url, init) {
      var range = init && init.headers && init.headers.Range;
      window.__asked.push(range || null);
      var m = /^bytes=(\\d+)-(\\d+)$/.exec(range || '');
      var start = m ? Number(m[1]) : 0;
      var end = Math.min(m ? Number(m[2]) : size - 1, start + 4 * 1024 * 1024 - 1, size - 1);
      var answer = { ok: true, status: m || size > 4 * 1024 * 1024 ? 206 : 200, total: size, start: start, end: end, n: window.__asked.length };
      if (bend) bend(answer);
      if (answer.reject) return Promise.reject(new TypeError('Load failed'));
      var body = file.slice(answer.start, answer.end + 1);
      return Promise.resolve({ ok: answer.ok, status: answer.status,
        headers: { get: function (h) {
          if (h === 'content-range') return 'bytes ' + answer.start + '-' + answer.end + '/' + answer.total;
          if (h === 'content-length') return String(body.length);
          return null; } },
        arrayBuffer: function () { return Promise.resolve(answer.short ? body.slice(1).buffer : body.buffer); } });
    };
  };
  window.__read = function (limit) {
    window.__got = undefined;
    fetchAssetBytes('http://127.0.0.1:9/f.mov', limit).then(function (b) {
      if (!b) { window.__got = null; return; }
      var v = new Uint8Array(b), same = v.length === window.__file.length;
      for (var i = 0; same && i < v.length; i++) same = v[i] === window.__file[i];
      window.__got = { length: v.length, same: same, asked: window.__asked.length };
    });
  };`);
  const MiB = 1024 * 1024;
  const rows = [
    ['9 MiB in three ranges', 9 * MiB + 5, 'null', { length: 9 * MiB + 5, same: true, asked: 3 }],
    ['a small file in one', 1000, 'null', { length: 1000, same: true, asked: 1 }],
    ['exactly one answer', 4 * MiB, 'null', { length: 4 * MiB, same: true, asked: 1 }],
    ['the file grew while read', 9 * MiB, 'function (a) { if (a.n === 2) a.total += 1; }', null],
    ['a range from elsewhere', 9 * MiB, 'function (a) { if (a.n === 2) a.start += 1; }', null],
    ['a short range before the end', 9 * MiB, 'function (a) { if (a.n === 1) a.end -= 1; }', null],
    ['a body shorter than its range', 9 * MiB, 'function (a) { if (a.n === 3) a.short = true; }', null],
    ['a whole answer after a range', 9 * MiB, 'function (a) { if (a.n === 2) a.status = 200; }', null],
    ['a refused range', 9 * MiB, 'function (a) { if (a.n === 3) a.ok = false; }', null],
    ['the connection lost', 9 * MiB, 'function (a) { if (a.n === 2) a.reject = true; }', null],
    ['a length past the limit is never read on', 9 * MiB, 'null', null, 8 * MiB],
    ['a nonsense length', 9 * MiB, 'function (a) { a.total = "NaN"; }', null],
    ['an empty file', 0, 'function (a) { a.status = 206; a.total = 0; a.end = -1; }', null],
  ];
  for (const [what, size, bend, want, limit] of rows) {
    run(env, `window.__twin(${size}, ${bend}); window.__read(${limit || 64 * MiB})`);
    for (let i = 0; i < 40 && value(env, 'window.__got') === undefined; i++) await flush();
    assert.deepEqual(value(env, 'window.__got === undefined ? "pending" : window.__got'), want, what);
  }
  assert.deepEqual(value(env, 'window.__asked'), ['bytes=0-4194303'], 'over the limit: the first answer ends the read');
});

test('the decision ledger: rows refused without a reason, 4,000 kept, and ripples moving what came after', async () => {
  const env = await page();
  run(env, 'state.project.decisions = []');
  assert.equal(run(env, "logDecision('cut', 100, '   ')"), null);
  assert.equal(run(env, "logDecision('', 100, 'why')"), null);
  assert.deepEqual(value(env, "logDecision('cut', -4.6, '  you said \"cut\"  ', { durMs: NaN, label: 'Cut' })"),
    { op: 'cut', label: 'Cut', at_ms: 0, dur_ms: 0, reason: 'you said "cut"', detail: '' });
  run(env, "for (var i = 1; i <= 4005; i++) logDecision('mark', i, 'row ' + i)");
  assert.deepEqual(value(env, '[state.project.decisions.length, state.project.decisions[0].reason, state.project.decisions[3999].reason]'),
    [4000, 'row 6', 'row 4005'], 'the oldest rows go first');
  run(env, `state.project.decisions = [0, 999, 1000, 1500, 2999, 3000, 9000].map(function (t) {
    return { op: 'x', label: 'x', at_ms: t, dur_ms: 0, reason: 'r', detail: '' }; })`);
  assert.equal(run(env, 'shiftDecisions(1000, 2000)'), 5);
  assert.deepEqual(value(env, 'state.project.decisions.map(function (d) { return d.at_ms; })'), [0, 999, 1000, 1000, 1000, 1000, 7000]);
  for (const bad of ['NaN, 10', '10, -5', '10, 0', 'Infinity, 10', '0, Infinity']) {
    assert.equal(run(env, `shiftDecisions(${bad})`), 0, bad);
  }
  assert.deepEqual(value(env, 'state.project.decisions.map(function (d) { return d.at_ms; })'), [0, 999, 1000, 1000, 1000, 1000, 7000]);
});

test('hold ranges merge within their origin and label only, touching within 1 ms, in one stable order', async () => {
  const env = await page();
  const rows = [
    ['touching within 1 ms joins', [{ a: 0, b: 100 }, { a: 101, b: 200 }], [{ a: 0, b: 200 }]],
    ['2 ms apart stays apart', [{ a: 0, b: 100 }, { a: 102, b: 200 }], [{ a: 0, b: 100 }, { a: 102, b: 200 }]],
    ['a plan promise never merges into a typed hold', [{ a: 0, b: 100, src: 'plan', label: 'Hook' }, { a: 50, b: 150 }],
      [{ a: 0, b: 100, src: 'plan', label: 'Hook' }, { a: 50, b: 150 }]],
    ['two labels stay apart', [{ a: 0, b: 100, src: 'plan', label: 'Hook' }, { a: 50, b: 150, src: 'plan', label: 'Close' }],
      [{ a: 0, b: 100, src: 'plan', label: 'Hook' }, { a: 50, b: 150, src: 'plan', label: 'Close' }]],
    ['same start: typed first, then by label', [{ a: 0, b: 10, src: 'plan', label: 'B' }, { a: 0, b: 10, src: 'plan', label: 'A' }, { a: 0, b: 10 }],
      [{ a: 0, b: 10 }, { a: 0, b: 10, src: 'plan', label: 'A' }, { a: 0, b: 10, src: 'plan', label: 'B' }]],
    ['the last word id follows the merge', [{ a: 0, b: 100, wA: 'w1', wB: 'w3' }, { a: 90, b: 300, wA: 'w3', wB: 'w9' }],
      [{ a: 0, b: 300, wA: 'w1', wB: 'w9' }]],
    ['a range inside another', [{ a: 0, b: 500, wB: 'w9' }, { a: 10, b: 20, wB: 'w2' }], [{ a: 0, b: 500, wB: 'w9' }]],
    ['hostile ranges are dropped', [{ a: NaN, b: 1 }, { a: 5, b: 1 }, null, 7, { a: 0, b: Infinity }, { a: 3, b: 4 }], [{ a: 3, b: 4 }]],
    ['not a list', '{"a":0}', []],
  ];
  for (const [name, input, want] of rows) {
    assert.deepEqual(value(env, `noteMergeRanges(${JSON.stringify(input)})`), want, name);
  }
  assert.deepEqual(value(env, 'noteMergeRanges([{ a: 0, b: Infinity }, { a: NaN, b: 1 }, { a: -Infinity, b: 0 }, { a: "1", b: 2 }])'), []);
  const order1 = value(env, `JSON.stringify(noteMergeRanges([{ a: 5, b: 9, label: 'x' }, { a: 0, b: 1 }, { a: 0, b: 2, src: 'plan', label: 'y' }]))`);
  const order2 = value(env, `JSON.stringify(noteMergeRanges([{ a: 0, b: 2, src: 'plan', label: 'y' }, { a: 5, b: 9, label: 'x' }, { a: 0, b: 1 }]))`);
  assert.equal(order1, order2, 'the order does not depend on the input order');
  const big = value(env, `noteMergeRanges(Array.from({ length: 10000 }, function (_, i) { return { a: i * 10, b: i * 10 + 9 }; })).length`);
  assert.equal(big, 1, '10,000 ranges touching within 1 ms join into one');
});

test('transcript lines: speaker changes, pauses over 1.2 s and 26 words break them; cut words are struck; markup stays text', async () => {
  const env = await page();
  const lines = (words, clips) => {
    captionRun(env, words, clips);
    return value(env, `transcriptLines().map(function (l) { return [l.speaker, l.tl, l.words.map(function (w) {
      return w.text + (w.cut ? '~' : '') + (w.sel ? '*' : ''); }).join(' ')]; })`);
  };
  const sp = (text, a, b, speaker) => ({ text, start_ms: a, end_ms: b, assetId: 'a1', speaker });
  const rows = [
    ['a speaker change', [sp('hi', 0, 100, 0), sp('there', 150, 250, 0), sp('yes', 300, 400, 1)], undefined,
      [[0, 50, 'hi there'], [1, 350, 'yes']]],
    ['1,200 ms stays, past it breaks', [['a', 0, 100], ['b', 1300, 1400], ['c', 2601, 2700]], undefined,
      [[null, 50, 'a b'], [null, 2650.5, 'c']]],
    ['26 words a line', Array.from({ length: 27 }, (_, i) => ['w' + i, i * 100, i * 100 + 50]), undefined,
      [[null, 25, Array.from({ length: 26 }, (_, i) => 'w' + i).join(' ')], [null, 2625, 'w26']]],
    ['cut words are marked and the line takes its first heard word\'s time', [['a', 100, 200], ['b', 1200, 1300], ['c', 2100, 2200]],
      [[0, 2000, 3000]], [[null, 150, 'a~ b~ c']]],
    ['markup and hostile rows', [['<b>x</b>', 0, 10], null, 5, sp('y', 20, 30, -1), sp('z', 40, 50, NaN)], undefined,
      [[null, 5, '<b>x</b> y z']]],
  ];
  for (const [name, words, clips, want] of rows) assert.deepEqual(lines(words, clips), want, name);

  captionRun(env, [sp('one', 0, 100, 0), sp('two', 200, 300, 0), sp('<img src=x>', 400, 500, 6)]);
  assert.equal(run(env, 'renderTranscript()'), 2);
  const box = env.document.getElementById('transcript');
  const rowsText = box.children.map((r) => r.textContent);
  assert.deepEqual(rowsText, ['Speaker 10:00one two', 'Speaker 70:00<img src=x>']);
  assert.equal(box.children[1].children[0].className, 'spk spk-1', 'speaker colours wrap at five');
  assert.equal(box.children[1].children.filter((n) => n.tagName === 'IMG').length, 0);
  run(env, 'state.project.transcript = null');
  assert.equal(run(env, 'renderTranscript()'), 0);
  assert.match(box.textContent, /^No transcript yet\. Import with Transcribe on/);
});

test('pointer on words: a press and release is a click that seeks, reaching another word selects the range between', async () => {
  const env = await page();
  captionRun(env, [['a', 0, 100], ['b', 200, 300], ['c', 400, 500], ['d', 600, 700]], [[5000, 0, 450]]);
  run(env, 'state.ui.t = 0');
  assert.equal(run(env, 'transcriptPress(1)'), true);
  assert.equal(run(env, 'transcriptRelease()'), 'click');
  assert.deepEqual(value(env, '[state.ui.t, state.ui.sel.words]'), [5250, null]);
  run(env, 'transcriptPress(2); transcriptOver(2); transcriptOver(0)');
  assert.equal(run(env, 'transcriptRelease()'), 'select');
  assert.deepEqual(value(env, '[state.ui.t, state.ui.sel.words]'), [5250, { a: 0, b: 2 }], 'a selection does not seek');
  run(env, 'transcriptPress(3)');
  assert.equal(run(env, 'transcriptRelease()'), 'click');
  assert.deepEqual(value(env, '[state.ui.t, state.ui.sel.words]'), [5250, null], 'a word cut out of the edit clears the selection, seeks nowhere');
  for (const bad of ['-1', '4', 'NaN', '1.5', '"1"']) {
    assert.equal(run(env, `transcriptPress(${bad})`), false, bad);
    assert.equal(run(env, 'transcriptRelease()'), null, bad);
  }
  assert.equal(run(env, 'transcriptOver(1)'), false, 'no press, no selection');
  // Through the panel's own listeners: the press target decides, not the release target.
  run(env, 'renderTranscript()');
  const box = env.document.getElementById('transcript');
  const word = (i) => box.children[0].children.filter((n) => n.className.startsWith('tw'))[i];
  const at = (type, target) => {
    const e = new env.window.Event(type);
    Object.defineProperty(e, 'target', { value: target });
    box.dispatchEvent(e);
  };
  at('pointerdown', word(0));
  at('pointerup', word(2));
  assert.deepEqual(value(env, '[state.ui.t, state.ui.sel.words]'), [5050, null]);
});

test('cutting selected words: padded spans joined under 120 ms, rippled in one undo step; held clips refuse for free', async () => {
  const env = await page();
  const words = [['a', 0, 100], ['b', 200, 300], ['c', 1000, 1100], ['gone', 20000, 20100], ['d', 5000, 5100]];
  captionRun(env, words, [[0, 0, 10000]]);
  run(env, 'state.ui.sel.words = { a: 0, b: 3 }');
  assert.deepEqual(value(env, 'wordCutRanges()'), [[0, 330], [970, 1130]]);
  const before = value(env, 'historyDepth()');
  assert.equal(run(env, "keyPressed({ key: 'Backspace', preventDefault: function () {} })"), true);
  assert.deepEqual(spans(env), [[0, 330, 970], [640, 1130, 10000]]);
  assert.equal(value(env, 'historyDepth()'), before + 1);
  assert.match(toasts(env).pop(), /Cut 3 words from the edit.*undo with Ctrl\+Z/s, 'the word cut out already is not counted');
  assert.equal(value(env, 'state.ui.sel.words'), null);
  run(env, 'undo()');
  assert.deepEqual(spans(env), [[0, 0, 10000]]);

  lay(env, [['video', 'V1', [['v0', 'a1', 0, 0, 10000, { protect: true }]]]]);
  run(env, 'state.ui.sel.words = { a: 2, b: 2 }');
  const held = value(env, 'historyDepth()');
  assert.equal(run(env, 'deleteWordSelection()'), 'held');
  assert.match(toasts(env).pop(), /^Those words sit over a held clip, so nothing was cut.*release this/s);
  assert.deepEqual(spans(env), [[0, 0, 10000]]);
  assert.equal(value(env, 'historyDepth()'), held, 'a refusal costs no undo step');

  lay(env, [['video', 'V1', [['v0', 'a1', 0, 0, 10000]]]]);
  for (const sel of ['{ a: 3, b: 3 }', '{ a: 7, b: 90 }', '{ a: -5, b: -1 }']) {
    run(env, `state.ui.sel.words = ${sel}`);
    assert.equal(run(env, 'deleteWordSelection()'), false, sel);
  }
  assert.deepEqual(spans(env), [[0, 0, 10000]]);
});

test('a word cut never plays the cut words again: the flash shot it leaves folds only where no cut material comes back', async () => {
  const env = await page();
  // Thirteen words of 300 ms, 400 ms apart from 1 s; the clip ends 320 ms after the last cut word's pad.
  const words = Array.from({ length: 13 }, (_, i) => ['w' + i, 1000 + i * 400, 1300 + i * 400]);
  const heard = () => { run(env, 'refreshWordTimes()'); return value(env, 'state.project.transcript.words.map(function (w) { return w._tl !== null; })'); };
  const rows = [
    // name, clips [t0, srcIn, srcOut], selection, spans after, words heard after
    ['words 10-12 with a sliver after them: the piece before does not grow back over word 10',
      [[0, 0, 6450]], [10, 12], [[0, 0, 4970], [4970, 6130, 6450]], [...Array(10).fill(true), false, false, false]],
    ['words 0-1 with a sliver before them: the piece after does not start earlier over word 1',
      [[0, 700, 6450]], [0, 1], [[0, 700, 970], [270, 1730, 6450]], [false, false, ...Array(11).fill(true)]],
    ['a sliver beside another file still folds into it', [[0, 0, 6450], [6450, 9000, 12000]], [10, 12],
      [[0, 0, 4970], [4970, 9000 - 320, 12000]], [...Array(10).fill(true), false, false, false]],
  ];
  for (const [name, clips, [a, b], want, hear] of rows) {
    captionRun(env, words, clips);
    if (clips.length > 1) run(env, "findClip('v1')[1].assetId = 'a2'");
    run(env, `state.ui.sel.words = { a: ${a}, b: ${b} }`);
    assert.equal(run(env, 'deleteWordSelection()'), true, name);
    assert.deepEqual(spans(env), want, name);
    assert.deepEqual(heard(), hear, name);
  }
});

test('the live caption: the event at the playhead, its active word animated by preset, sized by the stage, nothing when off', async () => {
  const env = await page();
  lay(env, [['caption', 'CC', [['k1', null, 1000, 0, 1200, { words: [{ text: 'hello', rel: 0, relEnd: 300 },
    { text: '<i>big</i>', rel: 400, relEnd: 700 }, { text: 'world', rel: 800, relEnd: 1100 }] }],
    ['k2', null, 2500, 0, 500, { words: [{ text: 'bye', rel: 0, relEnd: 400 }] }]]]]);
  const box = env.document.getElementById('capOverlay');
  env.document.getElementById('stage').clientWidth = 1000;
  const shown = () => {
    const line = box.children[0];
    if (!line) return null;
    const act = line.children.find((n) => n.className === 'cap-active');
    return [line.className, line.style.fontSize, line.textContent, act ? act.textContent : null, act ? act.style.animation : null];
  };
  const rows = [
    ['pop', 900, null],
    ['pop', 1000, ['cap-line cap-pop', '30px', 'hello <i>big</i> world', 'hello', 'cap-pop 0.18s ease-out']],
    ['pop', 1450, ['cap-line cap-pop', '30px', 'hello <i>big</i> world', '<i>big</i>', 'cap-pop 0.18s ease-out']],
    ['bounce', 1900, ['cap-line cap-bounce', '30px', 'hello <i>big</i> world', 'world', 'cap-bounce 0.26s ease-out']],
    ['rise', 2600, ['cap-line cap-rise', '30px', 'bye', 'bye', 'cap-rise 0.22s ease-out']],
    ['off', 2600, null],
    ['pop', 3000, null],
    ['pop', NaN, null],
  ];
  for (const [preset, t, want] of rows) {
    run(env, `state.project.captions.preset = '${preset}'; renderCapAt(${t})`);
    assert.deepEqual(shown(), want, `${preset} at ${t}`);
    assert.equal(box.getAttribute('data-preset'), preset);
  }
  assert.equal(box.children.filter((n) => n.tagName === 'I').length, 0);
  // Unchanged event and word: no repaint.
  run(env, "state.project.captions.preset = 'pop'; renderCapAt(1000)");
  const first = box.children[0];
  run(env, 'renderCapAt(1100)');
  assert.equal(box.children[0], first, 'the same word does not repaint');
  run(env, 'renderCapAt(1500)');
  assert.notEqual(box.children[0], first);
  // A narrow landscape stage keeps 14 px; a portrait project sizes by 5.5% of the width.
  env.document.getElementById('stage').clientWidth = 300;
  run(env, 'renderCapAt(1000)');
  assert.equal(box.children[0].style.fontSize, '14px');
  run(env, 'state.project.w = 1080; state.project.h = 1920; renderCapAt(1500)');
  assert.equal(box.children[0].style.fontSize, '17px');
  run(env, "state.project.tracks[0].muted = true; renderCapAt(1500)");
  assert.equal(box.children.length, 0, 'a muted caption track shows nothing');
});

test('the intent context: heard words first, then the selected clips, else the whole program', async () => {
  const env = await page();
  captionRun(env, [['a', 0, 100], ['gone', 20000, 20100], ['b', 1000, 1100], ['c', 61000, 61400]], [[0, 0, 10000], [10000, 60000, 62000]]);
  const rows = [
    ['{ a: 0, b: 3 }', '[]', 'words', '3 words · 0:11', [0, 11400]],
    ['{ a: 1, b: 1 }', '["v0"]', 'clips', '1 clip · 0:10', [0, 10000]],    // only a cut-out word: the clips answer
    ['null', '["v0", "v1"]', 'clips', '2 clips · 0:12', [0, 12000]],
    ['null', '["nope"]', 'project', 'Project · 0:12', [0, 12000]],
    ['{ a: 50, b: 90 }', '[]', 'project', 'Project · 0:12', [0, 12000]],
  ];
  for (const [words, clips, kind, line, span] of rows) {
    run(env, `state.ui.sel.words = ${words}; state.ui.sel.clips = new Set(${clips})`);
    assert.deepEqual(value(env, 'intentContextRender()'), { kind, count: value(env, 'intentContext().count'), a: span[0], b: span[1], line },
      words + ' ' + clips);
    assert.equal(env.document.getElementById('intentCtx').textContent, line);
  }
});

// Media elements and an audio graph as a browser gives them, recorded: every seek, play and
// connection, and whether crossOrigin was set when the source was.
function fakeMedia(env) {
  run(env, `window.__media = [];
    var made = document.createElement.bind(document);
    document.createElement = function (tag) {
      var el = made(tag);
      if (tag !== 'video' && tag !== 'audio') return el;
      var at = 0;
      var src = '';
      el.paused = true; el.readyState = 4; el.seeking = false; el.error = null; el.playbackRate = 1; el.volume = 1;
      el.seeks = []; el.loads = 0; el.videoWidth = 0; el.videoHeight = 0;
      Object.defineProperty(el, 'currentTime', { get: function () { return at; }, set: function (v) { at = v; el.seeks.push(v); } });
      Object.defineProperty(el, 'src', { get: function () { return src; },
        set: function (v) { src = v; el.crossAtSrc = el.crossOrigin; } });
      el.play = function () { el.paused = false; return Promise.resolve(); };
      el.pause = function () { el.paused = true; };
      el.load = function () { el.loads++; };
      var listen = el.addEventListener.bind(el);
      var unlisten = el.removeEventListener.bind(el);
      el.listeners = 0;
      el.addEventListener = function (n, f) { el.listeners++; listen(n, f); };
      el.removeEventListener = function (n, f) { el.listeners--; unlisten(n, f); };
      window.__media.push(el);
      return el;
    };
    function Node(kind) { this.kind = kind; this.to = []; this.gain = { value: 1 }; }
    Node.prototype.connect = function (n) { this.to.push(n); };
    Node.prototype.disconnect = function () { this.to = []; this.cut = true; };
    window.AudioContext = function () { this.destination = new Node('out'); };
    window.AudioContext.prototype.createGain = function () { return new Node('gain'); };
    window.AudioContext.prototype.createMediaElementSource = function (el) { var n = new Node('src'); n.el = el; return n; };
    window.AudioContext.prototype.resume = function () { return Promise.resolve(); };
    window.__now = 0; window.performance = { now: function () { return window.__now; } };`);
}

test('media elements: one per file for the URL it was made for, routed through one graph, dropped whole when the URL changes', async () => {
  const env = await page();
  fakeMedia(env);
  lay(env, [['video', 'V1', [['v1', 'a1', 0, 0, 10000]]], ['audio', 'A1', [['s1', 'a1', 0, 0, 10000], ['s2', 'a2', 10000, 0, 4000]]]],
    { a1: { id: 'a1', dur: 600000, url: 'http://127.0.0.1:1/k/a1.mp4', kind: 'video' },
      a2: { id: 'a2', dur: 600000, url: 'http://127.0.0.1:1/k/a2.wav', kind: 'audio' } });
  run(env, 'syncElements(true)');
  assert.equal(run(env, 'window.__media.length'), 1, 'two tracks over one file share its element');
  const el = (i) => `window.__media[${i}]`;
  assert.deepEqual(value(env, `[${el(0)}.tagName, ${el(0)}.crossAtSrc, ${el(0)}.preload, ${el(0)}.__marlowAssetId, ${el(0)}.src,
    ${el(0)}.classList.contains('hide'), ${el(0)}.parentNode === document.body]`),
  ['VIDEO', 'anonymous', 'auto', 'a1', 'http://127.0.0.1:1/k/a1.mp4', true, true]);
  assert.equal(run(env, `(function () { var r = mediaEls.a1; return r.src.el === ${el(0)} && r.src.to[0] === r.gain &&
    r.gain.to[0] === masterGain && masterGain.to[0] === audioCtx.destination; })()`), true, 'element, its gain, master, output');
  run(env, 'state.ui.t = 11000; syncElements(true)');
  assert.equal(run(env, `${el(1)}.tagName`), 'AUDIO', 'a sound file gets an audio element');
  assert.equal(run(env, `assetEl('a1') === mediaEls.a1 && window.__media.length === 2`), true, 'the same URL keeps its element');
  // Another project's file under the same id: the old element goes entirely.
  run(env, `${el(0)}.play(); stageWaitFor('a1', mediaEls.a1); var old = mediaEls.a1;
    state.project.assets.a1.url = 'http://127.0.0.1:1/k/other.mp4'; assetEl('a1')`);
  assert.deepEqual(value(env, `[${el(0)}.paused, old.gain.gain.value, old.src.cut, old.gain.cut, ${el(0)}.getAttribute('src'),
    ${el(0)}.loads, ${el(0)}.parentNode, ${el(0)}.listeners, stageWaitingOn(), mediaEls.a1.el === ${el(2)}, ${el(2)}.src]`),
  [true, 0, true, true, null, 1, null, 1, [], true, 'http://127.0.0.1:1/k/other.mp4'], 'only its seeked listener remains');
  for (const id of ["'nope'", "'__proto__'", 'null', '7']) assert.equal(run(env, `assetEl(${id})`), null, id);
  run(env, "state.project.assets.a3 = { id: 'a3', dur: 1000 }");
  assert.equal(run(env, "assetEl('a3')"), null, 'a file with no URL has no element');
});

test('element sync: live gain from clip and track, mute and solo, sound only at audible rates, hard and soft seeks, the next shot opened ahead', async () => {
  const env = await page();
  fakeMedia(env);
  const assets = { a1: { id: 'a1', dur: 600000, url: 'http://h/a1', kind: 'video' }, a2: { id: 'a2', dur: 600000, url: 'http://h/a2', kind: 'audio' },
    a3: { id: 'a3', dur: 600000, url: 'http://h/a3', kind: 'video' } };
  const gainOf = (id) => value(env, `Math.round(mediaEls.${id}.gain.gain.value * 1000) / 1000`);
  const rows = [
    // [name, A1 track extras, A1 clip extras, other track extras, rate (0 stopped), want A1 gain, want a2 playing]
    ['level', {}, {}, {}, 1, 1, true],
    ['track at -6 dB', { gainDb: -6 }, {}, {}, 1, 0.501, true],
    ['clip +6 dB under a track at -6 dB', { gainDb: -6 }, { gainDb: 6 }, {}, 1, 1, true],
    ['muted track', { muted: true }, {}, {}, 1, 0, true],
    ['another track soloed', {}, {}, { solo: true }, 1, 0, true],
    ['this track soloed', { solo: true }, {}, {}, 1, 1, true],
    ['clip sound switched off', {}, { aud: false }, {}, 1, 0, true],
    ['twice speed keeps its sound', {}, {}, {}, 2, 1, true],
    ['four times is silent and scrubbed', {}, {}, {}, 4, 0, false],
    ['backward is silent', {}, {}, {}, -1, 0, false],
  ];
  for (const [name, tr, clip, other, rate, gain, playing] of rows) {
    lay(env, [['video', 'V1', [['v1', 'a1', 0, 0, 8000, { aud: false }]]], ['audio', 'A1', [['s1', 'a2', 0, 2000, 10000, clip]]]], assets);
    run(env, `stopPlayback(); Object.assign(state.project.tracks[1], ${JSON.stringify(tr)});
      Object.assign(state.project.tracks[0], ${JSON.stringify(other)}); state.ui.t = 3000;
      state.ui.playing = true; state.ui.rate = ${rate}; rebaseClock(); syncElements(false)`);
    assert.equal(gainOf('a2'), gain, name);
    assert.equal(run(env, '!mediaEls.a2.el.paused'), playing, name);
    assert.equal(run(env, 'mediaEls.a2.el.playbackRate'), playing ? Math.abs(rate) : 1, name);
    assert.equal(run(env, 'mediaEls.a2.el.currentTime'), 5, name + ': source time is srcIn + (t - t0)');
  }
  // Mute while playing reaches the sound on the next tick.
  lay(env, [['audio', 'A1', [['s1', 'a2', 0, 0, 10000]]]], assets);
  run(env, 'stopPlayback(); state.ui.t = 0; startPlayback(1); window.__now = 100; tickPlayback()');
  assert.equal(gainOf('a2'), 1);
  run(env, 'state.project.tracks[0].muted = true; window.__now = 200; tickPlayback()');
  assert.equal(gainOf('a2'), 0, 'muted live');
  // One file pictured silently on V1 and heard on A1: A1's level, and nothing once A1 stops hearing it.
  lay(env, [['video', 'V1', [['v1', 'a2', 0, 0, 10000, { aud: false }]]], ['audio', 'A1', [['s1', 'a2', 0, 0, 10000, { gainDb: -6 }]]]], assets);
  run(env, 'stopPlayback(); state.ui.t = 0; startPlayback(1); window.__now = 100; tickPlayback()');
  assert.equal(gainOf('a2'), 0.501, 'the silent picture does not zero what A1 hears');
  run(env, 'state.project.tracks[1].muted = true; window.__now = 200; tickPlayback()');
  assert.equal(gainOf('a2'), 0, 'A1 muted: the picture\'s track does not keep the old level');
  const seeks = [
    // [name, playing rate (0 stopped), hard, element position s, seeking, want a seek]
    ['playing, 50 ms off', 1, false, 5.05, false, false],
    ['playing, 200 ms off', 1, false, 5.2, false, true],
    ['playing twice speed, 150 ms off', 2, false, 5.15, false, false],
    ['playing twice speed, 250 ms off', 2, false, 5.25, false, true],
    ['playing, a second off but still seeking', 1, false, 6, true, false],
    ['stopped, 30 ms off', 0, false, 5.03, false, false],
    ['stopped, 50 ms off', 0, false, 5.05, false, true],
    ['stopped, hard, 1 ms off', 0, true, 5.001, false, true],
    ['scrubbing backward, on time', -1, false, 5, false, true],
  ];
  for (const [name, rate, hard, pos, seeking, want] of seeks) {
    lay(env, [['audio', 'A1', [['s1', 'a2', 0, 2000, 10000]]]], assets);
    run(env, `stopPlayback(); window.__now += 5000; state.ui.t = 3000; var el = assetEl('a2').el; el.paused = ${rate <= 0}; el.seeking = ${seeking};
      el.currentTime = ${pos}; el.seeks = []; state.ui.playing = ${rate !== 0}; state.ui.rate = ${rate || 1}; syncElements(${hard})`);
    assert.deepEqual(value(env, 'mediaEls.a2.el.seeks'), want ? [5] : [], name);
  }
  // A playing element late again soon after a seek is not sought again until a second has passed:
  // seeking each frame would chase the clock for ever.
  lay(env, [['audio', 'A1', [['s1', 'a2', 0, 2000, 10000]]]], assets);
  run(env, `stopPlayback(); window.__now += 5000; state.ui.t = 3000; var el = assetEl('a2').el; el.seeks = [];
    state.ui.playing = true; state.ui.rate = 1; syncElements(false)`);
  assert.deepEqual(value(env, '[mediaEls.a2.el.seeks, mediaEls.a2.el.paused]'), [[5], false], 'started: cued and played');
  // One that has not started yet (its engine still seeking) is asked again once a second, and not
  // sent after the clock while it seeks; once it sits still off the clock, it is cued again.
  const cued = value(env, 'window.__now');
  const asks = [
    // [ms since the cue, seeking, playhead ms, want [seeks, asked to play]]
    [100, true, 3100, [[], false]],
    [900, true, 3900, [[], false]],
    [1000, true, 4000, [[], true]],
    [1500, false, 4500, [[], false]],
    [2000, false, 5000, [[7], true]],
  ];
  for (const [after, seeking, t, want] of asks) {
    run(env, `window.__now = ${cued + after}; var el = mediaEls.a2.el; el.paused = true; el.seeking = ${seeking}; el.seeks = [];
      state.ui.t = ${t}; syncElements(false)`);
    assert.deepEqual(value(env, '[mediaEls.a2.el.seeks, !mediaEls.a2.el.paused]'), want, `${after} ms after the cue`);
  }
  run(env, 'mediaEls.a2.el.paused = false; mediaEls.a2.el.seeking = false');
  const reseeks = [
    // [ms since the start, element position s, playhead ms, want a seek]
    [300, 5.0, 3600, false],
    [999, 5.1, 4000, false],
    [1000, 5.2, 4000, true],
    [1500, 6.0, 4500, false],
    [2100, 6.0, 5500, true],
  ];
  const started = value(env, 'window.__now');
  for (const [after, pos, t, want] of reseeks) {
    run(env, `window.__now = ${started + after}; mediaEls.a2.el.currentTime = ${pos}; mediaEls.a2.el.seeks = [];
      state.ui.t = ${t}; syncElements(false)`);
    assert.equal(value(env, 'mediaEls.a2.el.seeks.length'), want ? 1 : 0, `${after} ms in, ${pos} s against ${t} ms`);
  }
  run(env, 'state.ui.t = 3000');
  // Elements no clip plays are paused and silenced; the next shot of another file is opened ahead.
  lay(env, [['video', 'V1', [['v1', 'a1', 0, 0, 4000], ['v2', 'a3', 5000, 7000, 9000]]], ['audio', 'A1', [['s1', 'a2', 20000, 0, 1000]]]], assets);
  run(env, "stopPlayback(); state.ui.t = 30000; var el = assetEl('a2').el; el.play(); mediaEls.a2.gain.gain.value = 1");
  run(env, 'state.ui.t = 3900; state.ui.playing = true; state.ui.rate = 1; syncElements(false)');
  assert.deepEqual(value(env, '[mediaEls.a2.el.paused, mediaEls.a2.gain.gain.value]'), [true, 0]);
  assert.deepEqual(value(env, '[!!mediaEls.a3, mediaEls.a3 && mediaEls.a3.el.seeks, mediaEls.a3 && mediaEls.a3.el.paused]'), [true, [7], true],
    'the clip 1,100 ms ahead is made and cued at its in-point');
  run(env, 'state.ui.t = 3000; delete mediaEls.a3; syncElements(false)');
  assert.equal(run(env, '!!mediaEls.a3'), false, 'a shot 2 s ahead is not opened yet');
});

test('a seek the media engine never finishes (after the end) reopens the element at the asked time', async () => {
  const env = await page();
  fakeMedia(env);
  const assets = { a1: { id: 'a1', dur: 8000, url: 'http://h/a1', kind: 'video' } };
  lay(env, [['video', 'V1', [['v1', 'a1', 0, 0, 8000]]]], assets);
  // Played to the end, then a seek back: the engine takes it and stays seeking.
  run(env, `window.__now = 10000; state.ui.t = 7990; syncElements(true); var el = mediaEls.a1.el; el.ended = true;
    seek(2000); el.seeking = true`);
  const rows = [
    // [ms after the seek, still seeking, reloads so far]
    [1000, true, 0],
    [4100, true, 1],
    [5000, true, 1],
    [8200, true, 2],
  ];
  for (const [after, seeking, loads] of rows) {
    run(env, `window.__now = ${10000 + after}; mediaEls.a1.el.seeking = ${seeking}; frame()`);
    assert.equal(run(env, 'mediaEls.a1.el.loads'), loads, `${after} ms after the seek`);
  }
  // The reopened element is put at the asked time once it knows its length, and the stage redraws.
  run(env, `var el = mediaEls.a1.el; el.seeks = []; el.seeking = false; state.ui.dirty = false;
    el.dispatchEvent(new Event('loadedmetadata'))`);
  assert.deepEqual(value(env, 'mediaEls.a1.el.seeks'), [2], 'one seek, to the asked 2 s');
  assert.equal(run(env, 'state.ui.dirty'), true);
  // A seek that settles in time is left alone.
  run(env, `window.__now = 20000; seek(3000); mediaEls.a1.el.seeking = false; window.__now = 30000; frame()`);
  assert.equal(run(env, 'mediaEls.a1.el.loads'), 2);
});

// A recording with its index at the end opens slowly (its opening, then the index from the end):
// that is not a stuck seek, and reopening it starts its opening over (for ever, when each takes
// longer than the wait). Only an element that knows its length and whose seek stood still for the
// wait is reopened, the file's data arriving or not.
test('an element still opening is never reopened; one that knows its length and stands still is', async () => {
  const env = await page();
  fakeMedia(env);
  lay(env, [['video', 'V1', [['v1', 'a1', 0, 0, 12000]]]], { a1: { id: 'a1', dur: 12000, url: 'http://h/a1', kind: 'video' } });
  // Resumed after a relaunch: the element is made, still opening, and the person seeks and plays.
  run(env, `window.__now = 10000; state.ui.t = 2000; var el = assetEl('a1').el; el.readyState = 0; syncElements(true);
    el.seeking = true; startPlayback(1)`);
  const rows = [
    // [ms, what happens first, readyState, reloads so far]
    [1600, 'progress', 0, 0],
    [20000, 'progress', 0, 0],
    [21000, 'loadedmetadata', 1, 0],
    [22000, 'progress', 1, 0],
    [24900, 'progress', 1, 0],
    // Its data runs on arriving, but the seek stands still: that is no sign of life.
    [25100, 'progress', 1, 1],
    // Reopened: it opens again, and however long that takes it is left to it.
    [25200, 'emptied', 0, 1],
    [40000, '', 0, 1],
    // It knows its length again: put at the asked time, and that seek gets its own wait.
    [41000, 'loadedmetadata', 1, 1],
    [44900, '', 1, 1],
    [45100, '', 1, 2],
  ];
  for (const [at, ev, ready, loads] of rows) {
    run(env, `window.__now = ${10000 + at}; var el = mediaEls.a1.el; el.readyState = ${ready}; el.seeking = true;
      ${ev ? `el.dispatchEvent(new Event('${ev}'));` : ''} frame()`);
    assert.equal(run(env, 'mediaEls.a1.el.loads'), loads, `${at} ms ${ev}`);
  }
  assert.equal(run(env, 'mediaEls.a1.el.seeks.indexOf(2) !== -1'), true, 'the reopened element was put at the asked 2 s');
  // Dropped, the element keeps none of its listeners but the one that redraws.
  run(env, 'window.__kept = mediaEls.a1.el; dropAssetEl(\'a1\')');
  assert.equal(run(env, 'window.__kept.listeners'), 1);
});

test('a press on the ruler, Home, End and Shift+arrows take the picture there, and a playing clock runs on from there', async () => {
  const env = await page();
  fakeMedia(env);
  const gestures = [
    // [name, gesture, want playhead ms]
    ['a press on the ruler', `tlPointerDown(${X(3000)}, 10, false); tlPointerUp()`, 3000],
    ['a scrub along the ruler', `tlPointerDown(${X(6000)}, 10, false); tlPointerMove(${X(2500)}, 10); tlPointerUp()`, 2500],
    ['Home', "keyPressed({ key: 'Home' })", 0],
    ['End', "keyPressed({ key: 'End' })", 8000],
    ['Shift+Left', "keyPressed({ key: 'ArrowLeft', shiftKey: true })", 6000],
  ];
  for (const [name, gesture, want] of gestures) {
    // Played to the end and stopped there, as a person leaves it; then the gesture.
    lay(env, [['video', 'V1', [['v1', 'a1', 0, 0, 8000]]]], { a1: { id: 'a1', dur: 8000, url: 'http://h/a1', kind: 'video' } });
    run(env, `stopPlayback(); window.__now = 10000; state.ui.t = 7000; syncElements(true); var el = mediaEls.a1.el; el.ended = true;
      el.currentTime = 8; el.seeks = []; ${gesture}`);
    assert.equal(run(env, 'state.ui.t'), want, name);
    assert.equal(run(env, 'mediaEls.a1.el.currentTime'), want / 1000, `${name}: the picture goes there`);
  }
  // While it plays, the clock runs on from the press, not from where play was pressed; the press
  // reaches the element at once, though it was put on the clock a moment before (as the start
  // of play does) and is still seeking there, and it plays on from the press.
  lay(env, [['video', 'V1', [['v1', 'a1', 0, 0, 20000]]]], { a1: { id: 'a1', dur: 20000, url: 'http://h/a1', kind: 'video' } });
  for (const seeking of [false, true]) {
    run(env, `stopPlayback(); window.__now = 0; state.ui.t = 1000; startPlayback(1); window.__now = 500; tickPlayback();
      mediaEls.a1.el.seeks = []; mediaEls.a1.el.seeking = ${seeking};
      tlPointerDown(${X(15000)}, 10, false); tlPointerUp(); mediaEls.a1.el.seeking = false`);
    assert.deepEqual(value(env, 'mediaEls.a1.el.seeks'), [15], `seeking ${seeking}: the press reached the element`);
    run(env, 'mediaEls.a1.el.currentTime = 15.4; window.__now = 900; tickPlayback()');
    assert.equal(Math.round(run(env, 'state.ui.t')), 15400);
    assert.equal(run(env, 'state.ui.playing'), true);
  }
});

test('the picture leads the clock: a stalled element holds it for 1.5 s at most, a playing one within a second becomes it', async () => {
  const env = await page();
  fakeMedia(env);
  lay(env, [['video', 'V1', [['v1', 'a1', 1000, 4000, 20000]]]], { a1: { id: 'a1', dur: 600000, url: 'http://h/a1', kind: 'video' } });
  const tick = (now, setup = '') => value(env, `${setup}; window.__now = ${now}; tickPlayback(); state.ui.t`);
  const start = (rate = 1) => run(env, `stopPlayback(); window.__now = 0; state.ui.t = 2000; startPlayback(${rate});
    var el = assetEl('a1').el; el.paused = false; el.readyState = 4; el.seeking = false; el.currentTime = 5`);
  start();
  assert.equal(tick(100, 'el.currentTime = 5.3'), 2300, 'the element\'s position, mapped to the program, is the clock');
  assert.equal(tick(200, 'el.currentTime = 7'), 2400, 'a picture 1.6 s ahead is not followed: the wall clock runs on');
  start();
  assert.equal(tick(400, 'el.readyState = 1'), 2000, 'an element with no frame yet holds the clock');
  assert.equal(tick(1800, ''), 2000, 'held since 400');
  assert.equal(tick(2000, ''), 2200, 'after 1,500 ms the wall clock runs on');
  start();
  assert.equal(tick(200, 'el.readyState = 2; el.currentTime = 5.15'), 2150,
    'one with its frame but short of data that plays on is followed, not held');
  assert.equal(tick(400, 'el.currentTime = 5.38'), 2380);
  start();
  assert.equal(tick(100, 'el.currentTime = 5.1'), 2100);
  assert.equal(tick(1000, ''), 2100, 'a playing element that has not moved yet still leads');
  assert.equal(tick(1700, ''), 2800, 'one that stood still for 1,500 ms is left behind: the wall clock runs on');
  start();
  assert.equal(tick(300, 'el.seeking = true'), 2000, 'a seeking element holds it too');
  // A seek that lands after the hold ran out: the clock ran on meanwhile, and goes back to the
  // picture when it lands rather than sending the element after the clock again (on a busy
  // machine each later seek lands late too, and the monitor never shows a frame).
  start();
  run(env, `window.__now = 100; tlPointerDown(${X(2000)}, 10, false); tlPointerUp(); el.seeking = true`);
  assert.deepEqual(value(env, 'el.seeks.slice(-1)'), [5], 'the press reached the element');
  assert.equal(tick(300, ''), 2000, 'held while it seeks');
  assert.equal(tick(2000, ''), 3700, 'the hold ran out: the wall clock runs on');
  run(env, 'el.seeks = []');
  assert.equal(tick(2100, 'el.seeking = false; el.currentTime = 5.05'), 2050, 'the landed seek is where the clock stands');
  assert.equal(tick(2200, 'el.currentTime = 5.15'), 2150, 'and the picture leads it from there');
  assert.deepEqual(value(env, 'el.seeks'), [5.05, 5.15], 'no seek after the clock');
  start();
  assert.equal(tick(300, 'el.paused = true'), 2300, 'a paused element does not lead');
  // Asked to play and not started yet, it holds the clock as a seeking one does.
  start();
  assert.equal(tick(100, 'el.paused = true'), 2100, 'not asked yet: the wall clock');
  assert.equal(tick(200, 'el.paused = true; el.seeking = true'), 2100, 'asked to play, still paused: held');
  assert.equal(tick(1600, ''), 2100, 'held since 200');
  assert.equal(tick(1800, ''), 2300, 'after 1,500 ms the wall clock runs on');
  start();
  assert.equal(tick(300, 'el.error = { code: 4 }'), 2300, 'an element in error does not lead');
  start(4);
  assert.equal(tick(100, 'el.readyState = 1'), 2400, 'fast forward is not held by the picture');
  start();
  run(env, "state.project.assets.a1.url = 'http://h/moved'");
  assert.equal(tick(300, 'el.readyState = 1'), 2300, 'an element made for another URL does not lead');
});

test('the monitor: letterboxed frames bottom-up, picture moves, one wait per file, an unopenable file named once', async () => {
  const env = await page();
  fakeMedia(env);
  const fits = [
    // [box w, h, source w, h, want [x, y, w, h]]
    [1600, 900, 1920, 1080, [0, 0, 1600, 900]],
    [1600, 900, 1080, 1920, [546.875, 0, 506.25, 900]],
    [1000, 1000, 1920, 1080, [0, 218.75, 1000, 562.5]],
    [1600, 900, 0, 0, [0, 0, 1600, 900]],
    [1600, 900, NaN, 1080, [0, 0, 1600, 900]],
    [1600, 900, Infinity, 1, [0, 0, 1600, 900]],
    [-5, 900, 1920, 1080, [0, 450, 0, 0]],
  ];
  for (const [bw, bh, w, h, want] of fits) assert.deepEqual(value(env, `fitBox(${bw}, ${bh}, ${w}, ${h})`), want, JSON.stringify([bw, bh, w, h]));
  const moves = [
    [null, [0, 0, 1920, 1080]],
    [{ scale: 1.00005 }, [0, 0, 1920, 1080]],
    [{ scale: 2 }, [480, 270, 960, 540]],
    [{ scale: 2, cx: 0, cy: 1 }, [0, 540, 960, 540]],
    [{ scale: 4, cx: 0.9, cy: 0.1 }, [1440, 0, 480, 270]],
    [{ scale: NaN }, [0, 0, 1920, 1080]],
  ];
  for (const [move, want] of moves) assert.deepEqual(value(env, `reframeRect(1920, 1080, ${JSON.stringify(move)})`), want, JSON.stringify(move));
  const rec = recorder();
  const stage = env.document.getElementById('stage');
  stage.getContext = () => rec.ctx;
  stage.parentNode.clientWidth = 1636;
  stage.parentNode.clientHeight = 936;
  // A video track made later sits above the earlier ones.
  lay(env, [['video', 'V1', [['low', 'a2', 0, 0, 5000]]], ['video', 'V2', [['top', 'a1', 0, 0, 5000, { reframe: { scale: 2 } }]]]],
    { a1: { id: 'a1', name: 'top.mp4', url: 'http://h/a1', kind: 'video', w: 1920, h: 1080 },
      a2: { id: 'a2', name: 'low.mp4', url: 'http://h/a2', kind: 'video', w: 1080, h: 1920 } });
  run(env, 'state.project.w = 1920; state.project.h = 1080; seek(1000)');
  assert.equal(run(env, 'drawStage()'), 2);
  assert.deepEqual([stage.width, stage.height], [1600, 900], 'the project box inside the container less 36 px');
  const images = rec.calls.filter((c) => c[0] === 'drawImage');
  assert.deepEqual(images.map((c) => c.slice(1).map((v) => (typeof v === 'number' ? v : v.__marlowAssetId))), [
    ['a2', 0, 0, 1080, 1920, 546.875, 0, 506.25, 900],
    ['a1', 480, 270, 960, 540, 0, 0, 1600, 900],
  ], 'bottom track first, letterboxed at the file\'s aspect; the top track\'s move shows its middle half');
  // Not ready: waited on once, skipped; the first wake event ends the wait and asks for a frame.
  rec.calls.length = 0;
  run(env, "mediaEls.a1.el.readyState = 1; state.ui.dirty = false; drawStage(); drawStage()");
  assert.deepEqual(rec.calls.filter((c) => c[0] === 'drawImage').map((c) => c[1].__marlowAssetId), ['a2', 'a2'], 'the file not ready is skipped');
  assert.deepEqual(value(env, '[stageWaitingOn(), mediaEls.a1.el.listeners]'), [['a1'], 8],
    'four wake listeners beside the seeked one and the three signs of life a stuck seek is told by');
  run(env, "mediaEls.a1.el.dispatchEvent(new Event('canplay'))");
  assert.deepEqual(value(env, '[stageWaitingOn(), mediaEls.a1.el.listeners, state.ui.dirty]'), [[], 4, true]);
  // An error names the file once, with Linux causes, however often it is drawn or made again.
  const said = () => toasts(env).filter((t) => t.includes('Marlow can’t open top.mp4 in the monitor'));
  run(env, "drawStage(); mediaEls.a1.el.error = { code: 4 }; mediaEls.a1.el.dispatchEvent(new Event('error')); drawStage(); drawStage()");
  assert.equal(said().length, 1);
  assert.match(said()[0], /read permission.*moved.*not mounted/);
  assert.doesNotMatch(said()[0], /macOS|System Settings|Privacy/);
  assert.deepEqual(value(env, 'stageWaitingOn()'), ['a1'], 'an element in error stays waited on');
  // A tiny container draws nothing and asks for another frame; the stage keeps its size.
  stage.parentNode.clientWidth = 40;
  rec.calls.length = 0;
  assert.equal(run(env, 'state.ui.dirty = false; drawStage()'), false);
  assert.deepEqual([rec.calls.length, stage.width, run(env, 'state.ui.dirty')], [0, 1600, true]);
});

// The import over a scripted probe: each path answers the record (or the failure) its row gives.
function probeRecord(over = {}) {
  return { duration_ms: 8000, width: 1280, height: 720, has_audio: true, rotation: 0, fps_num: 30000, fps_den: 1001,
    vfr: false, fps_plausible: true, notes: [], ...over };
}
async function ingest(env, files) {
  if (!env.mediaFaked) { fakeMedia(env); env.mediaFaked = true; }
  env.answers.trimhall_probe_media = (a) => {
    const f = files[a.path];
    if (f instanceof Error) throw f.message;
    return typeof f === 'function' ? f() : f;
  };
  env.answers.trimhall_ensure_model = {};
  env.answers.perception_spine_enabled ??= false;
  env.answers.trimhall_transcribe ??= '{"words": []}';
  run(env, `window.__got = null; runIngest(${JSON.stringify(Object.keys(files))}, { transcribe: true })
    .then(function (a) { window.__got = a.map(function (x) { return x.name; }); })`);
  for (let i = 0; i < 20; i++) await flush();
  return value(env, 'window.__got');
}
// What the import said about its files, without its naming and transcription lines.
const fileToasts = (env) => toasts(env).filter((t) => !/^\u2713?(Project|Transcri)/.test(t));
const layout = (env) => value(env, `state.project.tracks.filter(function (t) { return t.clips.length; }).map(function (t) {
  return [t.name, t.clips.map(function (c) { return [state.project.assets[c.assetId].name, c.t0, c.srcIn, c.srcOut]; })]; })`);

test('the import lays probed files down: videos end to end on V1 after its last clip, each sound file on a track of its own', async () => {
  const env = await page();
  const got = await ingest(env, {
    '/m/one.mp4': probeRecord({ duration_ms: 4000 }),
    '/m/talk.wav': probeRecord({ duration_ms: 9000, width: 0, height: 0, fps_num: 0, fps_den: 0 }),
    '/m/two.mov': probeRecord({ duration_ms: 2500.4 }),
  });
  assert.deepEqual(got, ['one.mp4', 'talk.wav', 'two.mov'], 'in the order chosen, whatever order the probes answer in');
  assert.deepEqual(layout(env), [['V1', [['one.mp4', 0, 0, 4000], ['two.mov', 4000, 0, 2500]]], ['A1', [['talk.wav', 0, 0, 9000]]]]);
  assert.deepEqual(value(env, '[state.project.w, state.project.h, state.project.fpsNum, state.project.fpsDen, state.project.name]'),
    [1280, 720, 30000, 1001, 'one'], 'the first video gives the format and the name');
  assert.equal(value(env, 'historyDepth()'), 1, 'one undo step');
  assert.equal(value(env, "Object.values(state.project.assets).filter(function (a) { return a.name === 'two.mov'; })[0].url"),
    'http://127.0.0.1:4567/s3cret/%2Fm%2Ftwo.mov');
  assert.equal(env.calls.filter((c) => c.command === 'trimhall_ensure_model').length, 1);
  // A second import lands after the last clip, keeps the format and the name, and numbers its sound track on.
  await ingest(env, { '/m/three.mkv': probeRecord({ width: 640, height: 480, fps_num: 25, fps_den: 1 }), '/m/more.flac': probeRecord({ width: 0 }) });
  assert.deepEqual(layout(env).map((t) => [t[0], t[1].map((c) => c.slice(0, 2))]), [
    ['V1', [['one.mp4', 0], ['two.mov', 4000], ['three.mkv', 6500]]], ['A1', [['talk.wav', 0]]], ['A2', [['more.flac', 0]]]]);
  assert.deepEqual(value(env, '[state.project.w, state.project.fpsNum, state.project.name]'), [1280, 30000, 'one']);
  assert.equal(value(env, 'historyDepth()'), 2);
});

test('import format adoption: a turned clip makes an upright project; an implausible, zero or NaN rate keeps the project\'s', async () => {
  const rows = [
    // [probe extras, want [w, h, fpsNum, fpsDen]]; the probe answers the picture as shown.
    [{ rotation: 90, width: 720, height: 1280 }, [720, 1280, 30000, 1001]],
    [{ rotation: 270, width: 720, height: 1280 }, [720, 1280, 30000, 1001]],
    [{ rotation: 45 }, [1280, 720, 30000, 1001]],
    [{ fps_plausible: false }, [1280, 720, 30, 1]],
    [{ fps_num: 0 }, [1280, 720, 30, 1]],
    [{ fps_num: 'NaN', fps_den: 1 }, [1280, 720, 30, 1]],
    [{ fps_num: 1e9, fps_den: 1 }, [1280, 720, 30, 1]],
    [{ fps_den: -1001 }, [1280, 720, 30, 1]],
  ];
  for (const [over, want] of rows) {
    const env = await page();
    await ingest(env, { '/m/x.mp4': probeRecord(over) });
    assert.deepEqual(value(env, '[state.project.w, state.project.h, state.project.fpsNum, state.project.fpsDen]'), want, JSON.stringify(over));
  }
  // A typed name is never replaced by an import.
  const env = await page();
  run(env, "setProjectName('My show', { typed: true })");
  await ingest(env, { '/m/x.mp4': probeRecord() });
  assert.equal(value(env, 'state.project.name'), 'My show');
});

test('a phone clip held upright, as the native probe answers it, makes an upright project at the standard rate it names', async () => {
  // Recorded from trimhall_probe_media on a phone's portrait recording (tests/clip_workspace).
  const recorded = fs.readFileSync(path.join(root, 'tests/fixtures/native-answers/trimhall_probe_media.portrait.json'), 'utf8');
  const env = await page();
  assert.deepEqual(await ingest(env, { '/m/portrait.mp4': recorded }), ['portrait.mp4']);
  const answer = JSON.parse(recorded);
  assert.ok(answer.height > answer.width && answer.rotation === 90 && answer.vfr === true, 'the recording is of an upright, variable-rate clip');
  assert.deepEqual(value(env, '[state.project.w, state.project.h, state.project.fpsNum, state.project.fpsDen]'), [32, 128, 30, 1]);
  // The stage sizes the picture from the same record before the file has played.
  assert.deepEqual(value(env, 'sourceSize({ el: { videoWidth: 0, videoHeight: 0 } }, Object.values(state.project.assets)[0])'), [32, 128]);
});

test('import refusals: each file that cannot be read is named once and the rest still land; nothing read, nothing changes', async () => {
  const env = await page();
  const got = await ingest(env, {
    '/m/ok.mp4': probeRecord(),
    '/m/said.mp4': new Error('The file has no streams Marlow can play.'),
    '/m/<img src=x onerror=alert(1)>.mp4': 'this is no JSON {',
    '/m/-stack.mp4': new Error('TypeError: x\n    at probe (a.js:1:1)'),
    '/m/neg.mp4': probeRecord({ duration_ms: -5 }),
    '/m/nan.mp4': '{"duration_ms": "NaN"}',
    '/m/arr.mp4': '[1, 2]',
    '/m/null.mp4': 'null',
  });
  assert.deepEqual(got, ['ok.mp4']);
  assert.deepEqual(fileToasts(env).sort(), [
    'Marlow could not read -stack.mp4.', 'Marlow could not read <img src=x onerror=alert(1)>.mp4.', 'Marlow could not read arr.mp4.',
    'Marlow could not read nan.mp4.', 'Marlow could not read neg.mp4.', 'Marlow could not read null.mp4.',
    'The file has no streams Marlow can play.',
  ]);
  assert.equal(env.document.getElementById('toasts').querySelectorAll('img').length, 0, 'a file name is text, never markup');
  assert.deepEqual(layout(env), [['V1', [['ok.mp4', 0, 0, 8000]]]]);
  const none = await page();
  assert.deepEqual(await ingest(none, { '/m/a.mp4': new Error(''), '/m/b.mp4': 'x' }), []);
  assert.deepEqual(value(none, '[clipCount(), historyDepth(), Object.keys(state.project.assets).length]'), [0, 0, 0]);
  // Far too many files at once: refused whole, nothing probed.
  const many = await page();
  const files = {};
  for (let i = 0; i < 501; i++) files['/m/f' + i + '.mp4'] = probeRecord();
  assert.deepEqual(await ingest(many, files), []);
  assert.equal(many.calls.filter((c) => c.command === 'trimhall_probe_media').length, 0);
  assert.match(toasts(many)[0], /501 files; Marlow imports 500 at most/);
});

test('probe notes: each distinct note once, three at most, then how many more', async () => {
  const rows = [
    // [notes per file, want toasts]
    [[['Variable frame rate: cuts land on the nearest frame.']], ['Variable frame rate: cuts land on the nearest frame.']],
    [Array.from({ length: 10 }, () => ['Same note']), ['Same note']],
    [[['a', 'b'], ['b', 'c'], ['d', 'e']], ['a', 'b', 'c', '2 more notes about these files']],
    [[['', '  ', 7, null, { x: 1 }, 'real']], ['real']],
    [[['x'.repeat(5000)]], ['x'.repeat(400)]],
  ];
  for (const [perFile, want] of rows) {
    const env = await page();
    const files = {};
    perFile.forEach((notes, i) => { files['/m/f' + i + '.mp4'] = probeRecord({ notes }); });
    await ingest(env, files);
    assert.deepEqual(fileToasts(env), want, JSON.stringify(perFile).slice(0, 80));
  }
});

// ---------------------------------------------------------------- multi-camera pass

const REFUSALS = JSON.parse(fs.readFileSync(path.join(root, 'tests/fixtures/angle-refusals/cases.json'), 'utf8')).cases;
const PAUSED = ' \u00b7 cut on pauses, not on the speaker';
const NOTE_TAIL = '. The cuts are paced on the pauses instead. Every cut is still an ordinary clip you can move or delete.';
const FAIL_NOTE = 'the angle plan did not come back, so these angles are laid end to end and uncut. Every clip is still an ordinary clip you can move or delete.';
const noteShown = (env) => value(env, `document.getElementById('multicamNote').classList.contains('hide') ? null : document.getElementById('multicamNote').textContent`);

test('the angle census and refusal sentences are the clip workspace\'s own table, as the census line and the note', async () => {
  const env = await page();
  for (const c of REFUSALS) {
    const refused = JSON.stringify({ ...c.plan, speaker_aware: false });
    assert.equal(value(env, `multicamHow(${refused})`), c.how + PAUSED, refused);
    assert.equal(value(env, `multicamHow({ plan: ${refused}, speaker_aware: true })`), c.how + PAUSED, 'the plan under `plan` decides');
    assert.equal(run(env, `showMulticamNote(${refused})`), c.why + NOTE_TAIL, refused);
    assert.equal(noteShown(env), 'Angle cuts: ' + c.why + NOTE_TAIL);
  }
  const census = [
    [{ speaker_aware: true, speakers: 2 }, '2 speakers'], [{ plan: { speakers: 1 } }, '1 speaker'], [{}, '1 speaker'],
    [{ speakers: 'x' }, '1 speaker'], [{ speakers: -2 }, '1 speaker'], [{ speakers: 2.7 }, '2 speakers'], [null, '1 speaker'],
    [[1, 2], '1 speaker'],
  ];
  for (const [r, want] of census) assert.equal(value(env, `multicamHow(${JSON.stringify(r)})`), want, JSON.stringify(r));
  assert.equal(run(env, 'showMulticamNote({ speaker_aware: true })'), '');
  assert.equal(noteShown(env), null, 'a cut that followed the talker retracts the note');
  assert.equal(value(env, 'multicamCapLine(7)'), 'Multicam is measured up to 6 angles and this import has 7. ' +
    'Above the cap there is no sync and no angle cuts, so 6 or fewer is the pass.');
});

const CAM_FILES = {
  '/m/Cam A.mp4': probeRecord({ duration_ms: 10000 }),
  '/m/cam-b.mov': probeRecord({ duration_ms: 12000 }),
  '/m/room.wav': probeRecord({ duration_ms: 9000, width: 0, height: 0, fps_num: 0, fps_den: 0 }),
};
// An import with the multi-camera recipe; the planner, the prescan and the transcriber answer as
// the test scripts them.
async function multicamIngest(env, files, { plan, prescan = '{"ok": true, "verdict": "ok"}', recipes = { multicam: true, transcribe: true } } = {}) {
  if (!env.mediaFaked) { fakeMedia(env); env.mediaFaked = true; }
  env.answers.trimhall_probe_media = (a) => files[a.path];
  env.answers.trimhall_ensure_model = {};
  env.answers.perception_spine_enabled ??= false;
  env.answers.trimhall_transcribe ??= '{"words": []}';
  env.answers.analyze_audio_perception ??= new Error('no envelope in this test');
  env.answers.trimhall_anglecut = plan;
  env.answers.trimhall_multicam_prescan = prescan;
  run(env, `window.__got = null; runIngest(${JSON.stringify(Object.keys(files))}, ${JSON.stringify(recipes)})
    .then(function (a) { window.__got = a.map(function (x) { return x.name; }); })`);
  for (let i = 0; i < 30; i++) await flush();
  return value(env, 'window.__got');
}
// Each picture clip as [file, t0, srcIn, srcOut, its sound left to the reference mic].
const v1Clips = (env) => value(env, `track('video', 'V1').clips.map(function (c) {
  return [state.project.assets[c.assetId].name, c.t0, c.srcIn, c.srcOut, c.aud === false]; })`);
const idOf = (env, name) => value(env, `Object.values(state.project.assets).filter(function (a) { return a.name === ${JSON.stringify(name)}; })[0].id`);

test('the multi-camera pass: a plan only, with the brief, laid on V1 by angle and offset, the reference mic under it', async () => {
  const env = await page();
  // The brief as a person types it in its field.
  const brief = env.document.getElementById('briefInput');
  brief.value = 'Keep it short';
  brief.dispatchEvent(new env.window.Event('input'));
  await env.clock.tick(1000);
  const plan = { ok: true, speakers: 2, duration_s: 9.5, offsets: [0, 1500], speaker_aware: true,
    shots: [
      { start_ms: 0, end_ms: 3000, angle: 0 },
      { start_ms: 3000, end_ms: 4000, angle: 0 },     // continues the clip before: it grows
      { start_ms: 4000, end_ms: 4050, angle: 1 },     // under 80 ms: dropped
      { start_ms: 4050, end_ms: 7000, angle: 1 },
      { start_ms: 7000, end_ms: 8000, angle: 0 },
      { start_ms: 8000, end_ms: 9500, angle: 7 },     // past the files: the last angle
    ],
    transcript: { words: [{ text: 'hi', start_ms: 100, end_ms: 400, spk: 0 }, { text: '<b>yo</b>', start_ms: 4100, end_ms: 4400, spk: 1 }] } };
  const got = await multicamIngest(env, CAM_FILES, { plan: JSON.stringify(plan) });
  assert.deepEqual(got, ['Cam A.mp4', 'cam-b.mov', 'room.wav']);
  assert.deepEqual(env.calls.filter((c) => c.command === 'trimhall_anglecut').map((c) => c.args),
    [{ files: ['/m/Cam A.mp4', '/m/cam-b.mov'], outFilename: '', planOnly: true, brief: 'Keep it short' }]);
  assert.deepEqual(v1Clips(env), [['Cam A.mp4', 0, 0, 4000, true], ['cam-b.mov', 4050, 5550, 8500, true],
    ['Cam A.mp4', 7000, 7000, 8000, true], ['cam-b.mov', 8000, 9500, 11000, true]]);
  assert.deepEqual(layout(env).slice(1), [['A1', [['Cam A.mp4', 0, 0, 9500]]], ['A2', [['room.wav', 0, 0, 9000]]]]);
  assert.equal(value(env, "track('audio', 'A1').clips[0].name"), 'Reference mic');
  const a = idOf(env, 'Cam A.mp4');
  const b = idOf(env, 'cam-b.mov');
  assert.deepEqual(value(env, 'state.project.syncGroup'), { refAssetId: a, offsetMs: { [a]: 0, [b]: 1500 } });
  assert.deepEqual(value(env, 'state.project.decisions.map(function (d) { return [d.op, d.label, d.at_ms, d.reason]; })'), [
    ['angle', 'Angle Cam A', 0, 'the talker is on this angle here'], ['angle', 'Angle cam-b', 4050, 'the talker is on this angle here'],
    ['angle', 'Angle Cam A', 7000, 'the talker is on this angle here'], ['angle', 'Angle cam-b', 8000, 'the talker is on this angle here']]);
  assert.ok(toasts(env).includes('\u2713Multicam cut: 4 shots across 2 angles' + 'following 2 speakers \u00b7 every cut editable'), toasts(env).join('\n'));
  assert.equal(noteShown(env), null);
  // The plan's words are the transcript, on the reference file, with their speakers; nobody transcribes again.
  assert.deepEqual(value(env, 'state.project.transcript.words.map(function (w) { return [w.text, w.assetId, w.speaker]; })'),
    [['hi', a, 0], ['<b>yo</b>', a, 1]]);
  assert.equal(value(env, 'state.project.transcript.speakers'), 2);
  assert.equal(env.calls.filter((c) => c.command === 'trimhall_transcribe').length, 0);
  assert.deepEqual(value(env, 'multicamCensus'), { speaker_aware: true, reason: null });
  assert.equal(value(env, 'historyDepth()'), 1, 'the import and its angles are one undo step');
  run(env, 'undo()');
  assert.equal(value(env, 'clipCount()'), 0);
});

test('a plan that cannot follow the talker: its note, its census for the read, cuts on pauses, the reference file transcribed', async () => {
  const env = await page();
  env.answers.trimhall_transcribe = (a) => JSON.stringify({ words: [{ text: 'one', start_ms: 2500, end_ms: 2800 }], path: a.path });
  const plan = { ok: true, duration_s: 9, offsets: [0, -2000], transcript: [],
    shots: [{ start_ms: 0, end_ms: 5000, angle: 0 }, { start_ms: 5000, end_ms: 9000, angle: 1 }],
    plan: { speaker_aware: false, speaker_reason: 'angles_identical', identical_fraction: 0.987 } };
  await multicamIngest(env, CAM_FILES, { plan });
  assert.deepEqual(v1Clips(env), [['Cam A.mp4', 0, 2000, 7000, true], ['cam-b.mov', 5000, 5000, 9000, true]],
    'the second angle began 2 s before the first: the shared clock starts 2 s into the first file');
  assert.deepEqual(layout(env)[1], ['A1', [['Cam A.mp4', 0, 2000, 10000]]], 'the mic starts with the pictures and stops at its file\'s end');
  const a = idOf(env, 'Cam A.mp4');
  const b = idOf(env, 'cam-b.mov');
  assert.deepEqual(value(env, 'state.project.syncGroup.offsetMs'), { [a]: 0, [b]: -2000 });
  assert.deepEqual(value(env, 'state.project.decisions.map(function (d) { return d.reason; })'),
    Array(2).fill('the angles carry no speaker information, so this cut is paced on a pause'));
  const why = REFUSALS[0];
  assert.equal(noteShown(env), 'Angle cuts: ' + why.why + NOTE_TAIL);
  assert.ok(toasts(env).includes('\u2713Multicam cut: 2 shots across 2 angles' + why.how + PAUSED + ' \u00b7 every cut editable'), toasts(env).join('\n'));
  assert.deepEqual(env.calls.filter((c) => c.command === 'trimhall_transcribe').map((c) => c.args), [{ path: '/m/Cam A.mp4', lang: 'en' }]);
  assert.deepEqual(value(env, 'state.project.transcript.words.map(function (w) { return [w.text, w.assetId]; })'), [['one', a]]);
  assert.deepEqual(value(env, `readAngles(state.project.assets[${JSON.stringify(a)}]).map(function (x) { return [x.role, x.speaker_aware, x.speaker_reason]; })`),
    [['sound and picture', false, 'angles_identical'], ['picture', false, 'angles_identical']]);
});

test('a plan that does not come back lays every file end to end, says why in 120 characters, and clears the sync group', async () => {
  const rows = [
    [new Error('anglecut failed: ffmpeg exited 1'), 'anglecut failed: ffmpeg exited 1'],
    ['{"ok": false, "error": "the angles share no stretch of time once lined up"}', 'the angles share no stretch of time once lined up'],
    ['this is no JSON {', 'the angle plan is not JSON'],
    ['{}', 'plan failed'], ['[1, 2]', 'plan failed'], ['null', 'plan failed'], [7, 'plan failed'],
    [new Error('<img src=x onerror=alert(1)>' + 'x'.repeat(500)), ('<img src=x onerror=alert(1)>' + 'x'.repeat(500)).slice(0, 120)],
  ];
  for (const [answer, why] of rows) {
    const env = await page();
    run(env, "state.project.syncGroup = { refAssetId: 'a-old', offsetMs: {} }");
    await multicamIngest(env, CAM_FILES, { plan: answer });
    const name = String(answer).slice(0, 40);
    assert.ok(toasts(env).includes('\u26a0Multicam failed: ' + why), name + '\n' + toasts(env).join('\n'));
    assert.equal(noteShown(env), 'Angle cuts: ' + FAIL_NOTE, name);
    assert.equal(value(env, 'state.project.syncGroup'), null, name);
    assert.deepEqual(v1Clips(env), [['Cam A.mp4', 0, 0, 10000, false], ['cam-b.mov', 10000, 0, 12000, false]], name);
    assert.deepEqual(layout(env)[1], ['A1', [['room.wav', 0, 0, 9000]]], name);
    assert.equal(value(env, 'historyDepth()'), 1, name);
    assert.deepEqual(env.calls.filter((c) => c.command === 'trimhall_transcribe').map((c) => c.args.path), ['/m/Cam A.mp4', '/m/cam-b.mov'], name);
    assert.equal(env.document.getElementById('toasts').querySelectorAll('img').length, 0);
  }
});

test('two takes that share no sound are laid end to end as separate takes and said so, never cut as angles', async () => {
  // The planner's refusal as the native command hands it on.
  const why = 'Angle 2 shares no sound with angle 1: these are separate recordings, not angles of one take, so they were not cut as angles';
  const env = await page();
  await multicamIngest(env, CAM_FILES, { plan: new Error(why) });
  assert.ok(toasts(env).includes('\u26a0Not cut as angles: ' + why), toasts(env).join('\n'));
  assert.equal(noteShown(env), 'Angle cuts: these files share no sound, so they are separate takes, not angles of one: they are laid ' +
    'end to end and nothing was cut between them. Every clip is still an ordinary clip you can move or delete.');
  assert.equal(value(env, 'state.project.syncGroup'), null);
  assert.deepEqual(v1Clips(env), [['Cam A.mp4', 0, 0, 10000, false], ['cam-b.mov', 10000, 0, 12000, false]], 'each take whole');
  assert.deepEqual(value(env, "state.project.decisions.filter(function (d) { return d.op === 'angle'; }).length"), 0, 'no angle cut');
});

test('the prescan\'s early note: only a refusal, only while its pass is the latest and unanswered; a failure is only logged', async () => {
  const pending = (env, command) => {
    const waits = [];
    env.answers[command] = () => new Promise((r) => waits.push(r));
    return waits;
  };
  const settle = async () => { for (let i = 0; i < 30; i++) await flush(); };
  const refusal = { ok: true, verdict: 'refuse', refusal_how: 'no readable frames for angle 2', speaker_reason: 'no_activity', empty_angles: [1] };
  const early = 'the face reader returned no usable frames for angle 2, so there was nothing to compare' + NOTE_TAIL;
  const start = (env) => run(env, `runIngest(${JSON.stringify(Object.keys(CAM_FILES))}, { multicam: true })`);
  const prep = async () => {
    const env = await page();
    fakeMedia(env);
    env.answers.trimhall_probe_media = (a) => CAM_FILES[a.path];
    env.answers.trimhall_ensure_model = {};
    return env;
  };

  // While the plan runs: the note and the toast's second line; the plan then retracts the note.
  let env = await prep();
  let plans = pending(env, 'trimhall_anglecut');
  let scans = pending(env, 'trimhall_multicam_prescan');
  start(env);
  await settle();
  scans[0](JSON.stringify(refusal));
  await settle();
  assert.equal(noteShown(env), 'Angle cuts: ' + early);
  assert.ok(toasts(env).includes('Syncing angles + reading the room\u2026no readable frames came back for angle 2' + PAUSED), toasts(env).join('\n'));
  plans[0]({ ok: true, speaker_aware: true, shots: [{ start_ms: 0, end_ms: 5000, angle: 0 }] });
  await settle();
  assert.equal(noteShown(env), null);

  // After the plan answered, and from a pass a newer one replaced: nothing.
  env = await prep();
  plans = pending(env, 'trimhall_anglecut');
  scans = pending(env, 'trimhall_multicam_prescan');
  start(env);
  await settle();
  plans[0]({ ok: true, speaker_aware: true, shots: [] });
  await settle();
  scans[0](JSON.stringify(refusal));
  await settle();
  assert.equal(noteShown(env), null, 'a prescan after its plan says nothing');
  start(env);
  await settle();
  scans[0](JSON.stringify(refusal));
  await settle();
  assert.equal(noteShown(env), null);
  start(env);
  await settle();
  scans[2](JSON.stringify(refusal));
  await settle();
  assert.equal(noteShown(env), 'Angle cuts: ' + early, 'the latest pass\'s own prescan is heard');

  // A verdict that is no refusal, an answer that is no JSON, a failure: no note; the failures are logged.
  for (const answer of ['{"ok": true, "verdict": "ok"}', 'not json', new Error('prescan sidecar missing: /x')]) {
    env = await prep();
    const logged = [];
    env.window.console.log = (...a) => logged.push(a.join(' '));
    env.answers.trimhall_anglecut = new Error('no planner');
    env.answers.trimhall_multicam_prescan = answer;
    start(env);
    await settle();
    assert.notEqual(noteShown(env), 'Angle cuts: ' + early);
    assert.equal(logged.some((l) => l.startsWith('prescan:')), typeof answer !== 'string' || answer === 'not json', String(answer));
  }
});

test('hostile plans: angles past the files, no-number and backward shots, overlaps, 10,000 shots at most, markup in names', async () => {
  const bad = '<img src=x onerror=alert(1)>';
  const files = { ['/m/' + bad + '.mp4']: probeRecord({ duration_ms: 60000 }), '/m/two.mp4': probeRecord({ duration_ms: 60000 }) };
  let env = await page();
  const shots = [
    { start_ms: 0, end_ms: 1000, angle: -3 }, { start_ms: 'NaN', end_ms: 2000, angle: 1 }, { start_ms: 2000, end_ms: null, angle: 1 },
    { start_ms: 3000, end_ms: 2500, angle: 1 }, { start_ms: 500, end_ms: 1500, angle: 1.9 }, { start_ms: 1500, end_ms: 2500, angle: '1' },
    { start_ms: 2500, end_ms: 1e300, angle: 1 }, null, 'shot', [1, 2],
  ];
  // The second angle reads 1e308 ms into its file: none of its shots can land.
  await multicamIngest(env, files, { plan: { ok: true, offsets: ['x', 1e308], shots }, recipes: { multicam: true } });
  assert.deepEqual(v1Clips(env), [[bad + '.mp4', 0, 0, 1000, true], [bad + '.mp4', 1500, 1500, 2500, true]]);
  assert.equal(value(env, 'state.project.decisions[0].label'), 'Angle ' + bad);
  assert.equal(env.document.getElementById('toasts').querySelectorAll('img').length, 0);

  env = await page();
  const many = Array.from({ length: 10050 }, (_, i) => ({ start_ms: i * 100, end_ms: i * 100 + 100, angle: i % 2 }));
  await multicamIngest(env, { '/m/a.mp4': probeRecord({ duration_ms: 3600000 }), '/m/b.mp4': probeRecord({ duration_ms: 3600000 }) },
    { plan: JSON.stringify({ ok: true, speaker_aware: true, offsets: [0, 0], shots: many }), recipes: { multicam: true } });
  assert.equal(value(env, "track('video', 'V1').clips.length"), 10000);
  assert.equal(value(env, 'state.project.decisions.length'), 4000, 'the ledger keeps its own bound');
  assert.ok(toasts(env).includes('\u2713Multicam cut: 10000 shots across 2 angles' + 'following 1 speaker \u00b7 every cut editable'));
});

test('angles answered after New are dropped; seven videos are laid end to end unplanned; a later b-roll keeps the sync group', async () => {
  let env = await page();
  let release;
  fakeMedia(env);
  env.answers.trimhall_probe_media = (a) => CAM_FILES[a.path];
  env.answers.trimhall_ensure_model = {};
  env.answers.trimhall_multicam_prescan = '{}';
  env.answers.trimhall_anglecut = () => new Promise((r) => { release = r; });
  run(env, `runIngest(${JSON.stringify(Object.keys(CAM_FILES))}, { multicam: true })`);
  for (let i = 0; i < 20; i++) await flush();
  await run(env, 'newProject({ force: true })');
  release({ ok: true, speaker_aware: true, shots: [{ start_ms: 0, end_ms: 5000, angle: 0 }] });
  for (let i = 0; i < 20; i++) await flush();
  assert.equal(value(env, 'clipCount()'), 0);
  assert.ok(toasts(env).includes('Angle cut droppedit was for the project you cleared'), toasts(env).join('\n'));

  env = await page();
  const seven = {};
  for (let i = 0; i < 7; i++) seven['/m/cam' + i + '.mp4'] = probeRecord({ duration_ms: 1000 });
  await multicamIngest(env, seven, { plan: new Error('never asked') });
  assert.equal(env.calls.filter((c) => c.command === 'trimhall_anglecut').length, 0);
  assert.deepEqual(v1Clips(env).map((c) => c[1]), [0, 1000, 2000, 3000, 4000, 5000, 6000]);

  env = await page();
  await multicamIngest(env, CAM_FILES, { plan: { ok: true, speaker_aware: true, offsets: [0, 250], shots: [{ start_ms: 0, end_ms: 5000, angle: 1 }] } });
  const group = value(env, 'state.project.syncGroup');
  assert.equal(group.refAssetId, idOf(env, 'Cam A.mp4'));
  await multicamIngest(env, { '/m/broll.mp4': probeRecord({ duration_ms: 3000 }) }, { plan: new Error('never asked') });
  assert.deepEqual(value(env, 'state.project.syncGroup'), group);
  assert.deepEqual(v1Clips(env).map((c) => c.slice(0, 2)), [['cam-b.mov', 0], ['broll.mp4', 5000]]);
});

// ---------------------------------------------------------------- transcription and the picker

test('transcription on import: the spine or the transcriber, words kept per file, clean and captions after, saved under its version', async () => {
  const words = (n, at = 0) => Array.from({ length: n }, (_, i) => ({ text: 'w' + i, start_ms: at + i * 400, end_ms: at + i * 400 + 300 }));
  // The spine off: the transcriber itself, one file after another, in order.
  const env = await page();
  env.answers.trimhall_transcribe = (a) => JSON.stringify({ words: a.path === '/m/one.mp4' ? words(3) : words(2, 5000) });
  await ingest(env, { '/m/one.mp4': probeRecord(), '/m/two.mp4': probeRecord() });
  for (let i = 0; i < 20; i++) await flush();
  assert.deepEqual(env.calls.filter((c) => c.command === 'trimhall_transcribe').map((c) => c.args),
    [{ path: '/m/one.mp4', lang: 'en' }, { path: '/m/two.mp4', lang: 'en' }]);
  const one = idOf(env, 'one.mp4');
  const two = idOf(env, 'two.mp4');
  assert.deepEqual(value(env, 'state.project.transcript.words.map(function (w) { return [w.text, w.assetId]; })'),
    [['w0', one], ['w1', one], ['w2', one], ['w0', two], ['w1', two]]);
  assert.ok(toasts(env).includes('\u2713Transcript ready \u00b7 5 words' + 'click words to jump, select to grab, delete to cut'), toasts(env).join('\n'));
  // Saved and read back: the transcriber's version goes with it, so it is restored.
  const saved = value(env, 'serializeSession()');
  assert.equal(JSON.parse(saved).project.transcript.transcribe, '3');
  assert.equal(run(env, `applySession(${JSON.stringify(saved)}, { allowEmpty: true })`), true);
  assert.equal(value(env, 'state.project.transcript.words.length'), 5);
  // A second import transcribes its own file and keeps the words already there; Clean and Captions follow.
  env.answers.trimhall_transcribe = JSON.stringify({ words: words(4, 100) });
  env.answers.analyze_audio_perception = JSON.stringify({ energy: [0.5, 0.5, 0.01, 0.01, 0.5], hop_seconds: 0.5 });
  env.answers.trimhall_probe_media = probeRecord({ duration_ms: 3000 });
  run(env, `runIngest(['/m/three.mp4'], { transcribe: true, clean: true, captions: true })`);
  for (let i = 0; i < 40; i++) await flush();
  assert.equal(value(env, 'state.project.transcript.words.length'), 9);
  assert.ok(value(env, 'state.jobs.clean && Array.isArray(state.jobs.clean.items)'), 'the clean analysis ran');
  assert.ok(value(env, "captionTrack() && captionTrack().clips.length > 0"), 'captions were built');
  assert.ok(env.calls.some((c) => c.command === 'analyze_audio_perception'), 'the transcribed sources were measured');

  // The spine on: its transcribe payload; an analyzer that failed is said as the spine's.
  const spine = await page();
  spine.answers.perception_spine_enabled = true;
  spine.answers.perception_analyze = (a) => (a.path === '/m/bad.mp4'
    ? analyzed({ transcribe: new Error('whisper model missing: /models/base.bin (call trimhall_ensure_model first)') })
    : analyzed({ transcribe: { words: words(2) } }));
  await ingest(spine, { '/m/good.mp4': probeRecord() });
  for (let i = 0; i < 20; i++) await flush();
  assert.equal(value(spine, 'state.project.transcript.words.length'), 2);
  assert.deepEqual(spine.calls.filter((c) => c.command === 'perception_analyze' && c.args.analyzers.includes('transcribe'))
    .map((c) => [c.args.analyzers, c.args.params]),
    [[['transcribe'], { transcribe: { lang: 'en' } }]]);
  await ingest(spine, { '/m/bad.mp4': probeRecord() });
  for (let i = 0; i < 20; i++) await flush();
  assert.ok(toasts(spine).includes('\u26a0Transcription failed: the speech model is not on this computer' +
    'Marlow downloads it before the first transcription. Check the connection, then import the file again.'),
    toasts(spine).join('\n'));
  assert.equal(value(spine, 'state.project.transcript.words.length'), 2, 'a failure keeps the words there were');
});

test('transcription: an answer after New is dropped with its own line; hostile answers fail in a sentence; 100k words are read whole', async () => {
  let release;
  const env = await page();
  env.answers.trimhall_transcribe = () => new Promise((r) => { release = r; });
  await ingest(env, { '/m/one.mp4': probeRecord() });
  await run(env, 'newProject({ force: true })');
  release(JSON.stringify({ words: [{ text: 'late', start_ms: 0, end_ms: 100 }] }));
  for (let i = 0; i < 20; i++) await flush();
  assert.equal(value(env, 'state.project.transcript'), null);
  assert.ok(toasts(env).includes('Transcript droppedit was for the project you cleared'), toasts(env).join('\n'));
  assert.ok(!toasts(env).some((t) => t.includes('Transcribing')), 'the busy line went with it');

  const rows = [
    ['this is no JSON {', 'Transcription failed: the transcriber answered something that is not JSON'],
    ['{"text": "no words"}', 'Transcription failed: transcript missing'],
    ['null', 'Transcription failed: transcript missing'],
    [new Error('x'.repeat(400)), 'Transcription failed: ' + 'x'.repeat(139) + '\u2026'],
  ];
  for (const [answer, said] of rows) {
    const e = await page();
    e.answers.trimhall_transcribe = answer;
    await ingest(e, { '/m/one.mp4': probeRecord() });
    for (let i = 0; i < 20; i++) await flush();
    assert.ok(toasts(e).includes('\u26a0' + said + 'on-device'), String(answer).slice(0, 30) + '\n' + toasts(e).join('\n'));
    assert.equal(value(e, 'clipCount()'), 1, 'the timeline keeps what the import laid down');
  }

  const big = await page();
  const many = Array.from({ length: 100000 }, (_, i) => ({ text: i % 1000 ? 'w' : '<script>x</script>', start_ms: i * 10, end_ms: i * 10 + 5 }));
  many.push({ text: 'neg', start_ms: 50, end_ms: -5 }, { text: 'nan', start_ms: 'NaN', end_ms: 1 }, { text: 7, start_ms: 1, end_ms: 2 });
  big.answers.trimhall_transcribe = JSON.stringify({ words: many });
  await ingest(big, { '/m/long.mp4': probeRecord({ duration_ms: 1200000 }) });
  for (let i = 0; i < 20; i++) await flush();
  assert.equal(value(big, 'state.project.transcript.words.length'), 100000, 'backward, non-number and text-less words are dropped');
  run(big, 'renderTranscript()');
  assert.equal(big.document.getElementById('transcript').querySelectorAll('script').length, 0, 'a word is text, never markup');
});

test('a resumed transcript from another transcriber version is read again; a current one is measured for the clean pass', async () => {
  const saved = (version) => doc({ assets: { a2: { id: 'a2', path: '/m/a.mov', dur: 5000, w: 1280, h: 720, kind: 'video', hasAudio: true, name: 'a.mov' } },
    transcript: { speakers: 0, transcribe: version, words: [{ text: 'old', start_ms: 0, end_ms: 100, assetId: 'a2' }] } });
  const store = new Map([[key('last'), saved('2')]]);
  const env = await page({ store, media: true, answers: { perception_spine_enabled: false, trimhall_ensure_model: {},
    trimhall_transcribe: JSON.stringify({ words: [{ text: 'new', start_ms: 0, end_ms: 100 }] }), analyze_audio_perception: new Error('none') } });
  for (let i = 0; i < 20; i++) await flush();
  assert.deepEqual(env.calls.filter((c) => c.command === 'trimhall_transcribe').map((c) => c.args.path), ['/m/a.mov']);
  assert.deepEqual(value(env, 'state.project.transcript.words.map(function (w) { return w.text; })'), ['new']);
  store.set(key('last'), saved('3'));
  const current = await page({ store, media: true, answers: { perception_spine_enabled: false, analyze_audio_perception: new Error('none') } });
  for (let i = 0; i < 20; i++) await flush();
  assert.equal(current.calls.filter((c) => c.command === 'trimhall_transcribe').length, 0);
  assert.deepEqual(current.calls.filter((c) => c.command === 'analyze_audio_perception').map((c) => c.args.path), ['/m/a.mov']);
  assert.deepEqual(value(current, 'state.project.transcript.words.map(function (w) { return w.text; })'), ['old']);
});

test('the file picker: a press while it is up is ignored, a cancel is quiet, a failure is said, and the guard always lets go', async () => {
  const env = await page();
  let answer;
  env.answers.trimhall_pick_media_multi = () => new Promise((r) => { answer = r; });
  const pick = () => run(env, 'window.__picked = undefined; pickMediaPaths().then(function (p) { window.__picked = p; })');
  pick();
  run(env, 'window.__second = undefined; pickMediaPaths().then(function (p) { window.__second = p; })');
  await flush();
  assert.equal(value(env, 'window.__second'), null, 'a second press while the panel is up');
  assert.equal(env.calls.filter((c) => c.command === 'trimhall_pick_media_multi').length, 1);
  answer(['/m/a.mp4', '/m/b.wav', 7, '', null]);
  await flush();
  assert.deepEqual(value(env, 'window.__picked'), ['/m/a.mp4', '/m/b.wav']);
  const rows = [
    [null, []], [[], []], ['', []], ['/m/one path.mov', ['/m/one path.mov']], ['["/m/x.mp4"]', ['/m/x.mp4']], ['[not json', []],
    [{ paths: ['/m/x.mp4'] }, []],
  ];
  for (const [a, want] of rows) {
    env.answers.trimhall_pick_media_multi = a === null ? () => null : a;
    pick();
    await flush();
    assert.deepEqual(value(env, 'window.__picked'), want, JSON.stringify(a));
  }
  const before = toasts(env).length;
  assert.equal(before, 0, 'a cancel says nothing');
  env.answers.trimhall_pick_media_multi = new Error('the Open panel could not be shown: ' + 'no display '.repeat(40));
  pick();
  await flush();
  assert.equal(value(env, 'window.__picked'), null);
  const said = toasts(env).pop();
  assert.equal(said, 'The file picker did not open' + ('the Open panel could not be shown: ' + 'no display '.repeat(40)).slice(0, 160));
  env.answers.trimhall_pick_media_multi = ['/m/again.mp4'];
  pick();
  await flush();
  assert.deepEqual(value(env, 'window.__picked'), ['/m/again.mp4'], 'the guard was let go after the failure');
  // A huge answer is read to the import's own bound (which then refuses it whole).
  env.answers.trimhall_pick_media_multi = Array.from({ length: 20000 }, (_, i) => '/m/f' + i + '.mp4');
  pick();
  await flush();
  assert.equal(value(env, 'window.__picked.length'), 501);
  // Both Import buttons open the picker, and what was picked goes to the recipe sheet.
  for (const id of ['importBtn', 'emptyImport']) {
    env.answers.trimhall_pick_media_multi = ['/m/cam one.mp4', '/m/cam two.mp4'];
    run(env, 'ingestCancel()');
    env.document.getElementById(id).dispatchEvent(new env.window.Event('click'));
    for (let i = 0; i < 5; i++) await flush();
    assert.deepEqual(value(env, 'pendingIngest'), ['/m/cam one.mp4', '/m/cam two.mp4'], id);
    assert.equal(env.document.getElementById('ingest').classList.contains('hide'), false, id);
    assert.equal(value(env, 'ingestRecipes.multicam'), true, id);
  }
});

// ---------------------------------------------------------------- the read

// The read over a scripted analysis: the transcript alone first, then the read, whose answers the
// test builds with the real read rules, as the read's child does.
const ReadRules = (await import('node:module')).createRequire(import.meta.url)(path.join(root, 'shared/the-read.js'));
function speech(n, text = (i) => 'word' + i) {
  return Array.from({ length: n }, (_, i) => ({ text: text(i) + (i % 9 === 8 ? '.' : ''), start_ms: i * 400, end_ms: i * 400 + 300 }));
}
function analyzed(entries) {
  const analyzers = {};
  for (const [name, e] of Object.entries(entries)) {
    analyzers[name] = e instanceof Error ? { ok: false, error: e.message } : { ok: true, payload: typeof e === 'string' ? e : JSON.stringify(e) };
  }
  return JSON.stringify({ analyzers });
}
function readPayload(words, backend = 'deterministic') {
  return { ok: true, seed: 7, ...ReadRules.read(ReadRules.buildLedger(words, [], { backend }), []) };
}
// `script` answers each call: transcribe(args) for the transcript call, read(backend, args) for the read.
async function readPage({ words = speech(40), transcribe, read } = {}) {
  const env = await page();
  await ingest(env, { '/m/talk.mp4': probeRecord({ duration_ms: 60000 }), '/m/wide.mp4': probeRecord({ duration_ms: 60000 }) });
  env.answers.perception_analyze = (a) => {
    if (a.analyzers.length === 1) return transcribe ? transcribe(a) : analyzed({ transcribe: { words } });
    const backend = a.params.read.backend;
    if (read) return read(backend, a);
    if (backend === 'afm') throw 'read: apple on-device model unavailable';
    return analyzed({ transcribe: { words }, prosody: { frames: [] }, audio_energy: { energy: [0.1, 0.2], hop_seconds: 0.5 },
      read: readPayload(words) });
  };
  return env;
}
async function readNow(env) {
  run(env, 'window.__read = null; runTheRead().then(function (r) { window.__read = r; })');
  for (let i = 0; i < 30; i++) await flush();
  return value(env, 'window.__read');
}
const readRows = (env) => value(env, 'state.read.rows.map(function (r) { return [r.label, r.state, r.note]; })');
const panelText = (env) => env.document.getElementById('readpanel').textContent;

test('the read: transcript first, the on-device ask, its refusal, the deterministic floor, the folded panel', async () => {
  const env = await readPage();
  assert.equal(await readNow(env), true);
  const asks = env.calls.filter((c) => c.command === 'perception_analyze').map((c) =>
    [c.args.path, c.args.analyzers.join(','), c.args.params.read ? c.args.params.read.backend : null]);
  assert.deepEqual(asks, [['/m/talk.mp4', 'transcribe', null], ['/m/talk.mp4', 'transcribe,prosody,audio_energy,read', 'afm'],
    ['/m/talk.mp4', 'transcribe,prosody,audio_energy,read', 'deterministic']]);
  const angles = JSON.parse(env.calls.filter((c) => c.command === 'perception_analyze')[1].args.params.read.angles);
  assert.deepEqual(angles.map((a) => [a.label, a.read, a.role, a.speaker_aware, a.speaker_reason]),
    [['talk.mp4', true, 'sound and picture', false, null], ['wide.mp4', false, 'picture', false, null]]);
  assert.equal(value(env, 'state.project.transcript.words.length'), 40);
  assert.equal(value(env, 'state.project.transcript.words[3].assetId'), value(env, "readAsset().id"));
  const rows = readRows(env);
  assert.match(rows[0][2], /^40 words, on screen in [0-9]+\.[0-9]s$/);
  assert.deepEqual(rows[1].slice(0, 2), ['No on-device model here', 'failed']);
  assert.match(rows[1][2], /local model server on this computer/);
  assert.doesNotMatch(JSON.stringify(rows), /Apple|System Settings|Mac\b/);
  assert.ok(toasts(env).some((t) => /^\u2713Read in [0-9.]+s \(deterministic floor\)words in [0-9.]+s, [0-9]+ claims, [0-9]+ beats$/.test(t)), toasts(env).join('|'));
  // Folded: one line with the count and the failure, the failed row still shown, the steps hidden.
  assert.match(panelText(env), /^2 steps, 1 of them failed/);
  assert.match(panelText(env), /No on-device model here/);
  assert.doesNotMatch(panelText(env), /on screen in/);
  assert.match(panelText(env), new RegExp('The plan, ' + value(env, 'state.read.view.plan.beats.length') + ' beats'));
  assert.match(panelText(env), /deterministic · [0-9]+ windows/);
  run(env, 'readRowsToggle(true)');
  assert.match(panelText(env), /Hide what it did.*on screen in/);
  // A second press while one runs starts nothing.
  const before = env.calls.length;
  run(env, 'state.read.running = true; runTheRead()');
  assert.equal(env.calls.length, before);
});

test('the read stops with the analysis\'s own words; only the on-device refusal is retried', async () => {
  const long = 'x'.repeat(5000);
  const rows = [
    // [name, transcribe answer (fn), read answer (fn) or null, want stop note (regex), want read calls]
    ['transcript not JSON', () => '<html>oops', null, /not JSON/, 0],
    ['transcript failed', () => analyzed({ transcribe: new Error('whisper crashed') }), null, /^whisper crashed$/, 0],
    ['transcript missing', () => analyzed({}), null, /^transcript missing$/, 0],
    ['transcript payload not JSON', () => analyzed({ transcribe: '{words' }), null, /not JSON/, 0],
    ['transcript with no word list', () => analyzed({ transcribe: { words: 'many' } }), null, /^transcript missing$/, 0],
    ['other read failure', null, () => { throw 'read: the energy has no envelope'; }, /energy has no envelope/, 1],
    ['the floor fails too', null, (b) => { throw b === 'afm' ? 'apple on-device model unavailable' : 'read: boom'; }, /^read: boom$/, 2],
    ['read answer not JSON', null, () => 'NaN', /not JSON/, 1],
    ['a long message', null, () => { throw long; }, /^x{160}$/, 1],
  ];
  for (const [name, transcribe, read, want, readCalls] of rows) {
    const env = await readPage({ transcribe: transcribe || undefined, read: read || undefined });
    assert.equal(await readNow(env), false, name);
    const stop = readRows(env).filter((r) => r[0] === 'The read stopped');
    assert.equal(stop.length, 1, name);
    assert.match(stop[0][2], want, name);
    assert.equal(env.calls.filter((c) => c.command === 'perception_analyze' && c.args.analyzers.length > 1).length, readCalls, name);
    const said = toasts(env).filter((t) => t.startsWith('\u26a0The read stopped: '));
    assert.equal(said.length, 1, name);
    assert.ok(!said[0].includes('x'.repeat(141)), 'the toast says at most 140 characters of it');
    assert.equal(value(env, 'state.read.running'), false, name);
  }
});

test('the read for a project cleared meanwhile leaves no row and says whose it was; no asset, no read', async () => {
  let release;
  const env = await readPage({ transcribe: () => new Promise((r) => { release = r; }) });
  run(env, 'window.__read = null; runTheRead().then(function (r) { window.__read = r; })');
  for (let i = 0; i < 10; i++) await flush();
  run(env, 'newProject(); newProject()');
  release(analyzed({ transcribe: { words: speech(5) } }));
  for (let i = 0; i < 20; i++) await flush();
  assert.equal(value(env, 'window.__read'), false);
  assert.deepEqual(readRows(env), []);
  assert.ok(toasts(env).includes('The read stoppedit was for the project you cleared'));
  assert.equal(value(env, 'state.project.transcript'), null, 'the words of the old project are not set on the new one');
  const empty = await page();
  assert.equal(await readNow(empty), false);
  assert.ok(toasts(empty).includes('Import something first'));
  assert.equal(empty.calls.filter((c) => c.command === 'perception_analyze').length, 0);
});

test('read progress rows: analyzers, plan, windows and reduce; other stages go to the native tracker; hostile payloads', async () => {
  const env = await readPage();
  run(env, 'state.read.running = true');
  const feed = (p) => value(env, `onPerceptionProgress(${JSON.stringify({ payload: p })})`);
  const rows = [
    // [payload, want row [label, state, note] or null]
    [{ stage: 'analyzer', phase: 'start', name: 'prosody' }, ['Prosody', 'running', '']],
    [{ stage: 'analyzer', phase: 'done', name: 'prosody', ok: true, wall_ms: 1234, summary: { frames: 90 } }, ['Prosody', 'done', '90 frames']],
    [{ stage: 'analyzer', phase: 'done', name: 'read', ok: true, summary: { claims: 4, beats: 6, backend: 'deterministic' } },
      ['Reading', 'done', '4 claims, 6 beats, deterministic']],
    [{ stage: 'analyzer', phase: 'done', name: 'prosody', ok: true, cached: true, summary: null }, ['Prosody', 'done', '90 frames']],
    [{ stage: 'analyzer', phase: 'done', name: 'semantics', ok: true, cached: true }, ['Topics', 'done', 'already analyzed']],
    [{ stage: 'analyzer', phase: 'done', name: 'camwatch', ok: false }, ['Angles', 'failed', 'no cause given']],
    [{ stage: 'analyzer', phase: 'done', name: '<b>x</b>', ok: false, error: 'e'.repeat(900) }, ['<b>x</b>', 'failed', 'e'.repeat(160)]],
    [{ stage: 'analyzer', phase: 'done', name: 'speakers', ok: true, summary: { segments: NaN, points: -3 } }, ['speakers', 'done', '']],
    [{ stage: 'read', phase: 'plan', windows: 3, words_per_window: 450, tokens: 3100, ceiling: 3676 },
      ['3 windows of about 450 words', 'done', '3100 tokens at the widest, ceiling 3676']],
    [{ stage: 'read', phase: 'window', i: 2, n: 3, ok: false, error: 'timed out' }, ['Window 2 of 3', 'failed', 'timed out']],
    [{ stage: 'read', phase: 'window', i: 'two', n: 3 }, null],
    [{ stage: 'read', phase: 'reduce' }, ['Writing the read', 'running', '']],
    [{ stage: 'read', phase: 'done' }, ['Writing the read', 'done', '']],
    ['{not json', null],
    [null, null],
  ];
  for (const [p, want] of rows) {
    const label = JSON.stringify(p).slice(0, 60);
    const took = feed(p);
    if (want === null) { assert.equal(took, false, label); continue; }
    assert.equal(took, true, label);
    const got = readRows(env).filter((r) => r[0] === want[0]);
    assert.deepEqual(got[got.length - 1], want, label);
  }
  assert.equal(env.document.getElementById('readpanel').querySelectorAll('b').length, 0, 'an analyzer name is text, never markup');
  // A native child's line is the tracker's, not a row.
  const n = readRows(env).length;
  assert.equal(feed({ stage: 'demux audio', phase: 'start' }), false);
  assert.equal(readRows(env).length, n);
  // Endless windows stop making rows at the bound.
  for (let i = 0; i < 500; i++) feed({ stage: 'read', phase: 'window', i, n: 500 });
  assert.equal(readRows(env).length, value(env, 'READ_ROWS_MAX'));
  // Not while no read runs.
  run(env, 'state.read.running = false');
  assert.equal(feed({ stage: 'analyzer', phase: 'start', name: 'late' }), false);
});

test('the read over 100k words with markup in them; a beat edited re-flows the plan off the ledger', async () => {
  const words = speech(100000, (i) => (i === 7 ? '<img src=x onerror=alert(1)>' : 'w' + i));
  words.push({ text: 'bad', start_ms: 10, end_ms: 5 }, { text: 'nan', start_ms: NaN, end_ms: 1 }, { start_ms: 1, end_ms: 2 });
  const env = await readPage({ words });
  assert.equal(await readNow(env), true);
  assert.equal(value(env, 'state.project.transcript.words.length'), 100000, 'words with no text or backwards times are dropped');
  assert.equal(env.document.getElementById('side').querySelectorAll('img').length, 0);
  const line0 = value(env, 'state.read.view.plan.beats[0].line');
  assert.equal(value(env, "readCommitBeat(0, '  the cold open, said by hand  ')"), true);
  assert.equal(value(env, 'state.read.view.plan.beats[0].line'), 'the cold open, said by hand');
  assert.equal(value(env, 'state.read.view.plan.reread'), false);
  assert.match(panelText(env), /re-flowed in [0-9]+\.[0-9]{2}ms off the ledger, no re-read/);
  // A second edit of the same beat replaces the first; blank, unchanged or a beat that is not there changes nothing.
  assert.equal(value(env, "readCommitBeat(0, 'again')"), true);
  assert.equal(value(env, 'state.read.edits.length'), 1);
  assert.deepEqual(value(env, "[readCommitBeat(0, '   '), readCommitBeat(0, 'again'), readCommitBeat(40, 'x')]"), [false, false, false]);
  assert.notEqual(line0, 'again');
});

test('a plan line a person types over is one named edit: one Ctrl+Z puts back the line and its holds, Ctrl+Shift+Z brings them again', async () => {
  const env = await readPage({ words: speech(120) });
  assert.equal(await readNow(env), true);
  const depth = value(env, 'historyDepth()');
  const fn = value(env, 'state.read.view.plan.beats[0].function');
  const seen = () => value(env, `[state.read.view.plan.beats[0].line, state.read.edits.length,
    state.project.tracks[0].clips[0].hold.filter(function (h) { return h.src === 'plan'; }).map(function (h) { return h.planLine; }).sort()]`);
  const hotkey = (k, mods) => {
    env.window.__key = { key: k, ...mods };
    run(env, 'document.dispatchEvent(Object.assign(new Event(\'keydown\', { bubbles: true, cancelable: true }), window.__key))');
  };
  const before = seen();
  const snap0 = value(env, 'snapshot()');
  // A click on the line opens a field in its place; Enter keeps what was typed.
  const box = env.document.getElementById('readpanel');
  box.querySelectorAll('.readbeat .line')[0].dispatchEvent(new env.window.Event('click'));
  const field = box.querySelectorAll('input')[0];
  assert.equal(field.parentNode.className, 'readbeat', 'the field stands where the line was');
  field.value = '  the cold open, said by hand ';
  field.dispatchEvent(Object.assign(new env.window.Event('keydown', { cancelable: true }), { key: 'Enter' }));
  const after = seen();
  assert.equal(after[0], 'the cold open, said by hand');
  assert.ok(after[2].includes('the cold open, said by hand'), 'the promise the clips hold quotes the new line: ' + JSON.stringify(after[2]));
  assert.deepEqual(value(env, '[undoName(), redoName(), historyDepth()]'), ['Plan line: ' + fn, null, depth + 1]);
  const snap1 = value(env, 'snapshot()');
  hotkey('z', { ctrlKey: true });
  assert.deepEqual(seen(), before, 'one Ctrl+Z: the line, the edits and the holds as they were');
  assert.equal(value(env, 'snapshot()'), snap0);
  assert.equal(toasts(env).at(-1), 'Undo Plan line: ' + fn);
  assert.equal(box.querySelectorAll('.readbeat .line')[0].textContent, before[0], 'the panel shows the line put back');
  hotkey('Z', { ctrlKey: true, shiftKey: true });
  assert.deepEqual(seen(), after);
  assert.equal(value(env, 'snapshot()'), snap1);
  assert.equal(toasts(env).at(-1), 'Redo Plan line: ' + fn);
  // Escape, a blank line or the same line land nothing.
  for (const [typed, k] of [['never kept', 'Escape'], ['   ', 'Enter'], [after[0], 'Enter']]) {
    box.querySelectorAll('.readbeat .line')[0].dispatchEvent(new env.window.Event('click'));
    const f = box.querySelectorAll('input')[0];
    f.value = typed;
    f.dispatchEvent(Object.assign(new env.window.Event('keydown', { cancelable: true }), { key: k }));
    assert.deepEqual([seen(), value(env, 'historyDepth()')], [after, depth + 1], JSON.stringify([typed, k]));
  }
  // An undo after a new read leaves the new read's plan alone and still puts the timeline back.
  assert.equal(await readNow(env), true);
  const fresh = value(env, '[state.read.view.plan.beats[0].line, state.read.edits.length]');
  hotkey('z', { ctrlKey: true });
  assert.deepEqual(value(env, '[state.read.view.plan.beats[0].line, state.read.edits.length]'), fresh);
});

// ---------------------------------------------------------------- the clean pass

// One 20 s talking clip at 0 (timeline time is source time), and words with a long pause, a filler
// and more words; `extra` answers more commands.
async function cleanPage({ words, store = new Map(), extra = {} } = {}) {
  const env = await page({ store, answers: { perception_spine_enabled: false, ...extra } });
  run(env, `state.project.assets.a1 = { id: 'a1', path: '/m/talk.mp4', name: 'talk.mp4', kind: 'video', dur: 20000, hasAudio: true,
    w: 1280, h: 720 };
    track('video', 'V1').clips.push({ id: 'c1', assetId: 'a1', t0: 0, srcIn: 0, srcOut: 20000, name: 'talk.mp4', fadeIn: 0, fadeOut: 0 });
    state.project.transcript = { words: ${JSON.stringify(words || [
      ['hello', 0, 300], ['um', 2000, 2300], ['there', 2400, 2700], ['friend', 2800, 3100],
    ].map(([text, start_ms, end_ms]) => ({ text, start_ms, end_ms, assetId: 'a1' })))} };`);
  return env;
}
const lastToast = (env) => toasts(env).at(-1);

test('dead air: the choice is kept in kv "studio-prefs", restored only when it names a preset, and moves the gate', async () => {
  const rows = [
    // [stored, want id]
    ['tight', 'tight'], ['gentle', 'gentle'], ['<script>alert(1)</script>', 'natural'], ['', 'natural'], [null, 'natural'],
    ['{"id":"tight"}', 'natural'],
  ];
  for (const [stored, want] of rows) {
    const store = new Map();
    if (stored !== null) store.set('studio-prefs\u0000dead-air', stored);
    const env = await cleanPage({ store });
    assert.equal(value(env, 'deadAirId'), want, String(stored));
    assert.equal(env.document.getElementById('cleanDeadAir').value, want);
  }
  const store = new Map();
  const env = await cleanPage({ store });
  assert.equal(value(env, 'deadAirMs()'), 650);
  assert.equal(await run(env, "setDeadAir('tight')"), true);
  assert.equal(store.get('studio-prefs\u0000dead-air'), 'tight');
  assert.deepEqual(value(env, '[deadAirMs(), deadAirSentence(deadAirId)]'), [400, 'Tight \u00b7 cuts pauses longer than 0.40s \u00b7 nothing to sit in']);
  assert.equal(env.document.getElementById('cleanDeadAirHint').textContent, 'Tight \u00b7 cuts pauses longer than 0.40s \u00b7 nothing to sit in');
  assert.equal(await run(env, "setDeadAir('__proto__')"), false, 'an unknown preset is refused');
  assert.equal(value(env, 'deadAirId'), 'tight');
  // A store that cannot write keeps the choice for this window and says it was not kept.
  const failing = await page({ kv: { failPut: true } });
  assert.equal(await run(failing, "setDeadAir('gentle')"), false);
  assert.equal(value(failing, 'deadAirId'), 'gentle');
  assert.match(lastToast(failing), /could not be kept for next time/);
});

test('clean: the popover line, Apply with a held finding left alone, everything held refused, one undo', async () => {
  const env = await cleanPage();
  const n = value(env, 'cleanAnalyze()');
  assert.ok(n >= 2);
  assert.equal(env.document.getElementById('cleanStat').textContent, '1 silences \u00b7 1 fillers \u00b7 0 retakes \u00b7 saves 0:01');
  run(env, "findClip('c1')[1].hold = [{ a: 1900, b: 2400 }]");
  run(env, "logDecision('note', 5000, 'a decision after the pause')");
  const before = value(env, 'historyDepth()');
  assert.equal(value(env, 'cleanApplyClicked()'), 1);
  assert.equal(lastToast(env), '\u2713Cleaned: 1 cut, 0.9s tighter1 left alone because you held it');
  assert.equal(value(env, 'historyDepth()'), before + 1);
  assert.deepEqual(value(env, "[projDur(), findClip('c1')[1].srcOut]"), [20000 - 944, 530]);
  assert.equal(value(env, 'state.project.decisions[0].at_ms'), 5000 - 944, 'the ledger moves with the ripple');
  run(env, 'undo()');
  assert.equal(value(env, 'projDur()'), 20000);
  // Held over everything found: nothing cut, no undo step, the refusal said.
  const all = await cleanPage();
  run(all, "cleanAnalyze(); findClip('c1')[1].protect = true");
  assert.equal(value(all, 'cleanApplyClicked()'), 'held');
  assert.equal(lastToast(all), 'Everything in that range is held, so nothing was cutsay \u201crelease this\u201d first');
  assert.deepEqual(value(all, '[historyDepth(), projDur()]'), [0, 20000]);
  // A plan promise over it names the promise and its line, cut to 120 characters.
  const plan = await cleanPage();
  run(plan, `cleanAnalyze(); findClip('c1')[1].hold = [{ a: 0, b: 20000, src: 'plan', label: 'payoff', planLine: ${JSON.stringify('p'.repeat(300))} }]`);
  assert.equal(value(plan, 'cleanApplyClicked()'), 'held');
  assert.equal(lastToast(plan), 'That is inside the payoff the plan will not touch, so nothing was cut' + 'p'.repeat(117) +
    '... \u00b7 say \u201crelease the payoff\u201d first');
  assert.equal(value(plan, 'state.ui.lastRefusal.seq'), 1);
  // The dead-air gate moves the pause out of reach; the dial never gates a pause.
  const second = [['hello', 0, 300], ['um', 1300, 1500], ['there', 1600, 1900]].map(([text, start_ms, end_ms]) => ({ text, start_ms, end_ms, assetId: 'a1' }));
  const gate = await cleanPage({ words: second });
  run(gate, "$('cleanRange').value = '0'; cleanAnalyze()");
  assert.equal(gate.document.getElementById('cleanStat').textContent, '1 silences \u00b7 0 fillers \u00b7 0 retakes \u00b7 saves 0:00',
    'a 1 s pause is dead air at Natural, whatever the dial');
  await run(gate, "setDeadAir('gentle')");
  assert.equal(gate.document.getElementById('cleanStat').textContent, 'nothing over 1.20s to cut');
});

test('clean without a transcript says so; the button opens the popover once and a press outside closes it', async () => {
  const env = await cleanPage({ words: [] });
  await run(env, 'cleanButtonClicked()');
  assert.equal(lastToast(env), 'Clean needs a transcript first. Import with Transcribe on.');
  assert.equal(value(env, 'cleanPopOpen()'), false);
  const open = await cleanPage({ extra: { analyze_audio_perception: new Error('no audio stream') } });
  assert.equal(await run(open, 'cleanButtonClicked()'), true);
  assert.equal(value(open, 'cleanPopOpen()'), true);
  assert.equal(value(open, "state.jobs.acoustics.a1"), null, 'a failed envelope is heard as none, and asked once');
  open.document.dispatchEvent(Object.assign(new open.window.Event('pointerdown'), {}));
  assert.equal(value(open, 'cleanPopOpen()'), false);
});

test('envelopes: hostile answers are no envelope; one analysis per file however many ask; the spine when it is on', async () => {
  const good = { energy: [0.5, 0.5, 0.001, 0.001, 0.5], hop_seconds: 0.1 };
  const rows = [
    // [answer, want envelope?]
    [JSON.stringify(good), true],
    ['<html>', false],
    ['null', false],
    [JSON.stringify({ energy: [], hop_seconds: 0.1 }), false],
    [JSON.stringify({ energy: [1, 2], hop_seconds: 0 }), false],
    [JSON.stringify({ energy: [1, 2], hop_seconds: -1 }), false],
    [JSON.stringify({ energy: [1, 2], hop_seconds: '0.1' }), false],
    [JSON.stringify({ energy: [0, 0, 0], hop_seconds: 0.1 }), false],
    [JSON.stringify({ energy: ['x', null], hop_seconds: 0.1 }), false],
    [JSON.stringify({ energy: 'loud', hop_seconds: 0.1 }), false],
    // Numbers past a double's range parse as infinity.
    ['{"energy":[0.5,0.5,0.001],"hop_seconds":1e999}', false],
    ['{"energy":[1e999,1e999,-1e999],"hop_seconds":0.1}', false],
  ];
  for (const [answer, want] of rows) {
    const env = await cleanPage({ extra: { analyze_audio_perception: answer } });
    await run(env, "Promise.all([loadAcoustics([state.project.assets.a1]), loadAcoustics([state.project.assets.a1])])");
    assert.equal(env.calls.filter((c) => c.command === 'analyze_audio_perception').length, 1, answer);
    const got = value(env, 'state.jobs.acoustics.a1');
    assert.equal(!!got, want, answer);
    if (want) assert.deepEqual([got.hopMs, got.ref], [100, 0.5]);
  }
  const spine = await cleanPage({ extra: { perception_spine_enabled: { enabled: true },
    perception_analyze: JSON.stringify({ analyzers: { audio_energy: { ok: true, payload: JSON.stringify(good) } } }) } });
  await run(spine, 'loadAcoustics([state.project.assets.a1])');
  assert.deepEqual(spine.calls.filter((c) => c.command === 'perception_analyze').map((c) => c.args.analyzers), [['audio_energy']]);
  assert.equal(value(spine, 'state.jobs.acoustics.a1.hopMs'), 100);
  // A file with no sound is never asked about.
  const mute = await cleanPage({ extra: { analyze_audio_perception: JSON.stringify(good) } });
  run(mute, 'state.project.assets.a1.hasAudio = false');
  await run(mute, 'hearTranscribedSources()');
  assert.equal(mute.calls.filter((c) => c.command === 'analyze_audio_perception').length, 0);
});

// ---------------------------------------------------------------- typed notes

// A 30 s clip c1 (timeline time is source time) under 40 spoken words, 500 ms apart, with a 1.7 s
// pause in the outro between words 37 and 38; a second clip c2 after it on V1.
async function notePage() {
  const words = Array.from({ length: 40 }, (_, i) => {
    const at = i * 500 + (i >= 38 ? 1500 : 0);
    return { text: i === 5 ? '<i>w5</i>' : 'w' + i, start_ms: at, end_ms: at + 300, assetId: 'a1' };
  });
  const env = await cleanPage({ words });
  run(env, `state.project.assets.a2 = { id: 'a2', path: '/m/b.mp4', name: 'b.mp4', kind: 'video', dur: 5000, hasAudio: true, w: 1280, h: 720 };
    findClip('c1')[1].srcOut = 30000;
    track('video', 'V1').clips.push({ id: 'c2', assetId: 'a2', t0: 30000, srcIn: 0, srcOut: 5000, name: 'b.mp4', fadeIn: 0, fadeOut: 0 });
    uid.skipPast(JSON.stringify(state.project.tracks));`);
  return env;
}
const say = (env, text) => run(env, `intentRun(${JSON.stringify(text)})`);
const selectClips = (env, ...ids) => run(env, `state.ui.sel.words = null; state.ui.sel.clips = new Set(${JSON.stringify(ids)})`);
const selectWords = (env, a, b) => run(env, `state.ui.sel.clips = new Set(); state.ui.sel.words = { a: ${a}, b: ${b} }`);
const inEdit = (env) => value(env, 'refreshWordTimes(); state.project.transcript.words.map(function (w) { return w._tl !== null; })');

test('the verb table: the longest key wins, conditions and the caption guard decide the candidates', async () => {
  const env = await notePage();
  const rows = [
    // [selection, sentence, want verb id or null]
    ['clips', 'turn it up', 'louder'],
    ['none', 'turn it up', null],
    ['none', 'cut the pauses', 'tighten'],
    ['words', 'cut', 'cut'],
    ['none', 'cut', null],
    ['clips', 'cut here', 'split'],
    ['clips', 'mute or kill', 'cut'],
    ['none', 'remove the fillers', 'fillers'],
    ['none', 'get rid of the captions', 'captions_off'],
    ['clips', 'fade to black', 'fadeout'],
    ['none', 'pop', null],
    ['none', 'uncut footage', null],
    ['clips', 'TURN   IT  UP', 'louder'],
    ['words', '<b>cut</b>', 'cut'],
    ['none', 'auto mix', 'automix'],
    ['none', 'x'.repeat(100000) + ' tighten', 'tighten'],
  ];
  for (const [sel, text, want] of rows) {
    if (sel === 'clips') selectClips(env, 'c1'); else if (sel === 'words') selectWords(env, 10, 12); else selectClips(env);
    const got = value(env, `(intentMatchVerb(${JSON.stringify(text)}) || { id: null }).id`);
    assert.equal(got, want, sel + ' ' + text.slice(-40));
  }
  // The caption style needs a caption track and a sentence about captions.
  run(env, "buildCaptions(true)");
  assert.deepEqual(value(env, "['make them pop', 'captions pop', 'pop music'].map(function (t) { return (intentMatchVerb(t) || { id: null }).id; })"),
    ['caption_style', 'caption_style', null]);
});

test('gain and fades from a sentence: a bare number refused for its unit, the default step, clamps, one undo each', async () => {
  const rows = [
    // [sentence, want gainDb of c1, want toast (regex), history added]
    ['turn it up by six', 0, /^You said “six” but not what it is in, so nothing changed\. Say it like “6 db” or “six decibels”/, 0],
    ['turn it up', 3, /\+3 dB/, 1],
    ['turn it up by 30 dB', 12, /asked for 30 dB, applied 12 dB \(the range is -24 to 12 dB\)/, 1],
    ['turn it down 6 db', -6, /-6 dB/, 1],
    ['turn it down by forty decibels', -24, /applied -24 dB/, 1],
    ['turn it up by 0 db', 0, /^That is a change of nothing/, 0],
    ['turn it up 1' + '0'.repeat(400) + ' db', 0, /could not read/, 0],
    ['turn it up by 50%', 3.52, /\+3\.52 dB/, 1],
  ];
  for (const [text, want, said, added] of rows) {
    const env = await notePage();
    selectClips(env, 'c1');
    say(env, text);
    assert.equal(Math.round(value(env, "findClip('c1')[1].gainDb || 0") * 100) / 100, want, text.slice(0, 40));
    assert.match(toasts(env).join('|'), said, text.slice(0, 40));
    assert.equal(value(env, 'historyDepth()'), added, text.slice(0, 40));
  }
  const fades = [
    // [sentence, field, want]
    ['fade in', 'fadeIn', 350],
    ['fade out over 9 seconds', 'fadeOut', 5000],
    ['fade in 500ms', 'fadeIn', 500],
    ['fade in by ten', 'fadeIn', 0],
    ['fade out two seconds', 'fadeOut', 2000],
  ];
  for (const [text, field, want] of fades) {
    const env = await notePage();
    selectClips(env, 'c2');
    say(env, text);
    assert.equal(value(env, `findClip('c2')[1].${field}`), want, text);
  }
});

test('moves: past the end of the program says how far; a held clip refuses before the destination is read', async () => {
  const env = await notePage();
  selectClips(env, 'c2');
  say(env, 'move this to 200:00');
  assert.equal(value(env, "findClip('c2')[1].t0"), 12000000);
  assert.ok(toasts(env).includes('\u2713Moved the clip to 200:00.00that is 11970.0s past the end of the program'), toasts(env).join('|'));
  assert.equal(value(env, 'historyDepth()'), 1);
  run(env, 'undo()');
  assert.equal(value(env, "findClip('c2')[1].t0"), 30000);
  run(env, "findClip('c2')[1].protect = true");
  selectClips(env, 'c2');
  say(env, 'move this to 0:05');
  assert.equal(value(env, "findClip('c2')[1].t0"), 30000);
  assert.equal(toasts(env).at(-1), 'That clip is held, so nothing was moved');
});

test('typed notes as people type them: a closing full stop, the moves the page offers, undone through their inverse patches', async () => {
  const rows = [
    // [selected clip, sentence, [c1 t0, c2 t0, c1 gainDb, c2 fadeOut], toast (regex)]
    ['c1', 'turn it up by six db.', [0, 30000, 6, 0], /\+6 dB/],
    ['c1', 'Turn it up by 6 dB.', [0, 30000, 6, 0], /\+6 dB/],
    ['c2', 'fade out two seconds.', [0, 30000, 0, 2000], /Fade out · 2000ms/],
    // The page's own example: the next clip is the first other clip starting after the lead. The
    // two trade places, so no gap opens where the moved clip was and nothing lands on top of another.
    ['c1', 'move this after the next clip', [5000, 0, 0, 0], /^✓Moved the clip to 0:05\.00/],
    ['c1', 'move this after the next clip.', [5000, 0, 0, 0], /^✓Moved the clip to 0:05\.00/],
    ['c2', 'move this before the previous clip', [5000, 0, 0, 0], /^✓Moved the clip to 0:00\.00/],
    ['c2', 'move it to the start', [0, 0, 0, 0], /Moved the clip to 0:00\.00/],
    ['c2', 'move this ten seconds later', [0, 40000, 0, 0], /Moved the clip to 0:40\.00/],
    ['c2', 'move it back 2 seconds', [0, 28000, 0, 0], /Moved the clip to 0:28\.00/],
    ['c2', 'move this after the next clip and to 1:30', [0, 90000, 0, 0],
      /that sentence names 2 places; used the timecode it named, not the clip it named/],
    ['c1', 'move this after the zebra clip', [0, 30000, 0, 0], /^No clip here reads as “zebra”\. Name it, or say a timecode/],
    ['c1', 'move it', [0, 30000, 0, 0], /^Move where\? say where: /],
  ];
  const shape = "[findClip('c1')[1].t0, findClip('c2')[1].t0, findClip('c1')[1].gainDb || 0, findClip('c2')[1].fadeOut || 0]";
  for (const [sel, text, want, said] of rows) {
    const env = await notePage();
    selectClips(env, sel);
    const before = value(env, 'snapshot()');
    say(env, text);
    assert.deepEqual(value(env, shape), want, text);
    assert.match(toasts(env).at(-1), said, text);
    const changed = value(env, 'snapshot()') !== before;
    assert.equal(value(env, 'historyDepth()'), changed ? 1 : 0, text);
    if (!changed) continue;
    // The note recorded its typed patch: undo lands through the inverse, byte for byte.
    assert.equal(run(env, 'undo()'), 'inverse', text);
    assert.equal(value(env, 'snapshot()'), before, text);
    assert.equal(run(env, 'redo()'), 'inverse', text);
    assert.deepEqual(value(env, shape), want, text);
  }
  // A hold from a sentence is a patch too.
  const held = await notePage();
  selectWords(held, 10, 12);
  const free = value(held, 'snapshot()');
  say(held, "don't cut this.");
  assert.equal(run(held, 'undo()'), 'inverse');
  assert.equal(value(held, 'snapshot()'), free);
});

test('a compound note with Auto Mix in it is one history entry, and one Ctrl+Z takes all of it back', async () => {
  const env = await notePage();
  selectClips(env, 'c1');
  const before = value(env, 'snapshot()');
  const done = run(env, `window.__note = null; Promise.resolve(intentRun('turn it up by 6 db and auto mix'))
    .then(function (r) { window.__note = r; })`);
  await done;
  for (let i = 0; i < 20 && value(env, 'window.__note') === null; i++) await flush();
  assert.deepEqual(value(env, 'window.__note'), { fired: 2, ops: 2 });
  assert.ok(toasts(env).includes('\u27132 changes from one noteone Ctrl+Z puts all of it back'), toasts(env).join('|'));
  assert.deepEqual(value(env, "[findClip('c1')[1].gainDb, findClip('c1')[1].fadeIn, findClip('c1')[1].fadeOut]"), [6, 50, 50],
    'louder, then Auto Mix over the selection');
  assert.equal(value(env, 'historyDepth()'), 1, 'one entry for the whole note');
  run(env, `document.dispatchEvent(Object.assign(new Event('keydown', { bubbles: true, cancelable: true }),
    { key: 'z', code: 'KeyZ', ctrlKey: true }))`);
  await flush();
  assert.equal(value(env, 'snapshot()'), before, 'one Ctrl+Z');
  assert.equal(value(env, 'historyDepth()'), 0);
});

test('compound notes: cut and keep the intro is 1 of 2 with a Held row; a refused clause changes nothing', async () => {
  const env = await notePage();
  say(env, 'cut the intro and keep the intro');
  assert.deepEqual(inEdit(env).slice(0, 5), [true, true, true, true, true], 'the intro is still there');
  assert.ok(toasts(env).includes('\u27131 of 2 changes from one noteone Ctrl+Z puts all of it back'), toasts(env).join('|'));
  const rows = value(env, 'state.ui.patchRows.map(function (r) { return [r.label, r.refused]; })');
  assert.deepEqual(rows, [['Hold', false], ['Held', true]]);
  assert.match(value(env, 'state.ui.patchRows[1].reason'), /^you said “cut the intro”, and those words sit over held clips, so nothing was cut$/);
  assert.equal(value(env, 'historyDepth()'), 1, 'one undo for the whole sentence');
  // Tightening the intro reaches only the intro's words.
  const tight = await notePage();
  say(tight, 'tighten the intro and the outro');
  assert.ok(toasts(tight).some((t) => /changes? from one note/.test(t)));
  assert.equal(value(tight, 'projDur()') < 35000, true, 'the outro pause went');
  // A clause the page cannot place refuses the whole sentence.
  const refused = await notePage();
  say(refused, 'tighten the intro and cut the tangent about zebras');
  assert.equal(value(refused, 'historyDepth()'), 0);
  assert.match(toasts(refused).join('|'), /Nothing in this transcript reads as|I do not know where/);
});

test('sentence edges: a negated cut holds, "nope, cut this" corrects in one undo, everything but the intro, automix, the outro already tight', async () => {
  const env = await notePage();
  selectWords(env, 10, 12);
  say(env, "don't cut this");
  assert.deepEqual(inEdit(env).slice(10, 13), [true, true, true]);
  assert.deepEqual(value(env, "findClip('c1')[1].hold.map(function (h) { return [h.a, h.b]; })"), [[5000, 6300]],
    'one range from the first held word to the last');
  selectWords(env, 10, 12);
  say(env, 'cut this');
  assert.deepEqual(inEdit(env).slice(10, 13), [true, true, true], 'held words are not cut');
  // A correction puts the unwanted edit back and runs the rest, one undo for both.
  const fix = await notePage();
  selectClips(fix, 'c1');
  say(fix, 'turn it up');
  assert.equal(value(fix, "findClip('c1')[1].gainDb"), 3);
  selectWords(fix, 20, 21);
  say(fix, 'nope, cut this');
  assert.equal(value(fix, "findClip('c1')[1].gainDb || 0"), 0, 'the last edit went back');
  assert.deepEqual(inEdit(fix).slice(20, 22), [false, false]);
  assert.equal(value(fix, "state.ui.patchRows.some(function (r) { return r.label === 'Put back'; })"), true);
  run(fix, 'undo()');
  assert.deepEqual(inEdit(fix).slice(20, 22), [true, true]);
  assert.equal(value(fix, "findClip('c1')[1].gainDb"), 3, 'one undo takes the whole correction back');
  // Everything but the intro: nothing changes and it says so.
  const but = await notePage();
  say(but, 'cut everything but the intro');
  assert.equal(value(but, 'historyDepth()'), 0);
  assert.ok(toasts(but).includes('I can find the intro, but I cannot cut around a part of the program yetselect what you want kept and say “cut everything but this”'), toasts(but).join('|'));
  // Auto Mix from a note: it listens, then sets levels, dips and declicks in one history entry.
  const mix = await notePage();
  say(mix, 'auto mix');
  await flush();
  assert.equal(value(mix, 'historyDepth()'), 1);
  assert.ok(toasts(mix).some((t) => t.includes('Auto Mix: edges declicked')), toasts(mix).join('|'));
  assert.equal(value(mix, 'allClips().every(function (p) { return p[1].fadeIn === 50 && p[1].fadeOut === 50; })'), true);
  // The outro already tight: a second tighten counts what the first trimmed.
  const out = await notePage();
  say(out, 'tighten the outro');
  const first = value(out, 'projDur()');
  assert.ok(first < 35000);
  say(out, 'tighten the outro');
  assert.equal(value(out, 'projDur()'), first);
  assert.match(value(out, 'state.ui.patchRows.at(-1).detail'), /^the outro is already tight: the pass trimmed 1 pause here, [0-9.]+s in all$/);
  assert.ok(toasts(out).some((t) => t.startsWith('0 of 1 changes from one notenothing on the timeline changed')), toasts(out).join('|'));
  say(out, 'tighten the intro');
  assert.equal(value(out, 'state.ui.patchRows.at(-1).detail'), 'the intro \u00b7 there was nothing there to do',
    'what the pass trimmed in the outro is not counted for the intro');
});

test('long notes: past 4,000 characters or 24 asks a note is refused whole and changes nothing; up to them it runs', async () => {
  const env = await notePage();
  const before = value(env, 'JSON.stringify([state.project.tracks, historyDepth()])');
  const rows = [
    ['cut this '.repeat(600), /^That note is too long to act onsay it in 4,000 characters or fewer · nothing was changed$/],
    ['tighten the intro and '.repeat(30) + 'cut this', /^That note asks for 31 things at once\. Say 24 or fewer in one notenothing was changed$/],
  ];
  for (const [note, said] of rows) {
    run(env, `intentRun(${JSON.stringify(note)})`);
    assert.match(toasts(env).pop(), said);
    assert.equal(value(env, 'JSON.stringify([state.project.tracks, historyDepth()])'), before);
  }
  run(env, `intentRun(${JSON.stringify('tighten the intro and '.repeat(23) + 'cut this')})`);
  assert.match(toasts(env).pop(), /of 24 changes from one note|changes? from one note/);
});

test('reactions named in a note: the laugh at a time that has none, the one there is, cut ones, a louder laugh refused', async () => {
  const laughPage = async () => {
    const env = await notePage();
    run(env, "state.project.transcript.words[30].text = '[laughter]'");
    return env;
  };
  const env = await laughPage();
  const at = value(env, 'noteTc(15000)');
  say(env, 'keep the laugh at 0:09:00');
  assert.equal(toasts(env).at(-1), 'There is no laugh at ' + value(env, 'noteTc(540000)') + '. The only one I have is at ' + at + 'nothing was changed');
  assert.equal(value(env, 'historyDepth()'), 0);
  say(env, 'keep the laugh at 0:15');
  assert.equal(value(env, 'historyDepth()'), 1);
  assert.equal(value(env, "findClip('c1')[1].hold.length"), 1);
  assert.match(value(env, "state.ui.patchRows.at(-1).reason"), /^you said “keep the laugh at 0:15”/);
  const louder = await laughPage();
  say(louder, 'make the laugh louder');
  assert.equal(toasts(louder).at(-1), 'I can find the laugh, but I cannot louder part of a clip yet. Select the clip and say it againnothing was changed');
  assert.equal(value(louder, "findClip('c1')[1].gainDb || 0"), 0);
  const rows = [
    // [set-up, want question start]
    ['', 'No laugh was detected in this recording, so there is nothing named “the laugh” to work on. Select the part you mean'],
    ["state.project.transcript.words[30].text = '[laughter]'; state.project.transcript.words[30].assetId = 'gone'",
      'The one laugh in this recording, at ' + at + ', is not in the edit any more. '],
    ["[10, 30].forEach(function (i) { state.project.transcript.words[i].text = '(laughs)'; })",
      'I found 2 laughs, at ' + value(env, 'noteTc(5000)') + ' and ' + at + '. Say which one, like “the laugh at ' + value(env, 'noteTc(5000)') + '”'],
    ["state.project.transcript.words[30].text = '<script>laugh</script>'", 'No laugh was detected'],
  ];
  for (const [setup, want] of rows) {
    const e = await notePage();
    if (setup) run(e, setup);
    say(e, 'keep the laugh');
    assert.ok(toasts(e).at(-1).startsWith(want), toasts(e).at(-1));
    assert.equal(value(e, 'historyDepth()'), 0);
  }
});

test('the plan\'s promises become holds without history; typed holds stay; a second run changes nothing; misses are named', async () => {
  const env = await readPage({ words: speech(120) });
  run(env, "findClip(state.project.tracks[0].clips[0].id)[1].hold = [{ a: 1, b: 2 }]");
  const history = value(env, 'historyDepth()');
  assert.equal(await readNow(env), true);
  assert.equal(value(env, 'historyDepth()'), history, 'reading is not editing');
  const holds = value(env, 'state.project.tracks[0].clips[0].hold');
  const plan = holds.filter((h) => h.src === 'plan');
  const beats = value(env, 'state.read.view.plan.beats.filter(function (b) { return b.not_touched; }).length');
  assert.ok(plan.length >= 1 && plan.length <= beats, JSON.stringify(holds).slice(0, 200));
  assert.ok(holds.some((h) => !h.src && h.a === 1 && h.b === 2), 'the typed hold is untouched');
  assert.ok(plan.every((h) => typeof h.label === 'string' && typeof h.planLine === 'string'));
  assert.deepEqual(value(env, 'planHoldsReapply()'), { applied: false, why: 'the plan already holds exactly this' });
  // A beat whose words no longer resolve is named, never guessed at.
  const got = value(env, `planHoldsApply({ beats: [{ function: 'payoff', line: 'x', not_touched: { startId: '<b>nope</b>', endId: null } },
    { function: 'setup', line: 'y' }] })`);
  assert.equal(got.applied, true, 'the old promises are lifted');
  assert.match(toasts(env).join('|'), /2 lines of the plan could not be heldpayoff: unknown word id <b>nope<\/b> · setup: the beat named no span/);
  assert.deepEqual(value(env, 'state.project.tracks[0].clips[0].hold'), [{ a: 1, b: 2 }]);
});

test('release: lifts the hold it names and never adds one; a name the plan does not hold is refused with the plan\'s labels', async () => {
  const env = await notePage();
  selectWords(env, 10, 12);
  say(env, 'keep this');
  assert.equal(value(env, "findClip('c1')[1].hold.length"), 1);
  selectWords(env, 10, 12);
  say(env, 'release this');
  assert.equal(value(env, "findClip('c1')[1].hold === undefined"), true);
  assert.equal(toasts(env).at(-1), '\u2713Released 1 clipcuts can reach it again');
  selectWords(env, 11, 11);
  say(env, 'cut this');
  assert.deepEqual(inEdit(env).slice(10, 13), [true, false, true], 'released words can be cut');
  // Named promises of the plan.
  const plan = await notePage();
  run(plan, `findClip('c1')[1].hold = [{ a: 0, b: 1000, src: 'plan', label: 'payoff', planLine: 'p' },
    { a: 5000, b: 6000, src: 'plan', label: 'cold open', planLine: 'c' }, { a: 8000, b: 9000 }]`);
  say(plan, 'release the payoff');
  assert.deepEqual(value(plan, "findClip('c1')[1].hold.map(function (h) { return h.label || 'typed'; })"), ['cold open', 'typed']);
  assert.equal(value(plan, 'state.ui.patchRows.at(-1).reason'), 'you said \u201crelease the payoff\u201d, so the plan can be cut through here');
  const rows = [
    // [sentence, want toast]
    ['release the zebra', 'Nothing here is called zebra, so nothing was releasedthe plan is holding "cold open" · say \u201crelease this\u201d to lift every hold'],
    ['release the <b>x</b>', 'Nothing here is called b x b, so nothing was releasedthe plan is holding "cold open" · say \u201crelease this\u201d to lift every hold'],
  ];
  for (const [text, want] of rows) {
    const before = value(plan, "JSON.stringify(findClip('c1')[1].hold)");
    say(plan, text);
    assert.equal(toasts(plan).at(-1), want, text);
    assert.equal(value(plan, "JSON.stringify(findClip('c1')[1].hold)"), before, text);
  }
  const none = await notePage();
  say(none, 'release this');
  assert.equal(toasts(none).at(-1), 'Nothing was held thereselect the clip or the words you want held, then say it again');
  assert.equal(value(none, "findClip('c1')[1].hold === undefined && !findClip('c1')[1].protect"), true, 'a release never holds');
});

test('crossfade, split and captions from a sentence, each one undo', async () => {
  const env = await notePage();
  selectClips(env, 'c1', 'c2');
  say(env, 'smooth the cut');
  assert.deepEqual(value(env, "[findClip('c1')[1].fadeOut, findClip('c2')[1].fadeIn, historyDepth()]"), [280, 0 + 280, 1]);
  assert.equal(toasts(env).at(-1), '\u2713Crossfaded 1 cut');
  selectClips(env, 'c2');
  say(env, 'crossfade');
  assert.deepEqual(value(env, "[findClip('c2')[1].fadeIn, findClip('c2')[1].fadeOut]"), [280, 280]);
  run(env, "findClip('c2')[1].t0 = 40000");
  selectClips(env, 'c1', 'c2');
  say(env, 'blend these');
  assert.equal(toasts(env).at(-1), 'Those clips do not meet, so there is no cut to soften');
  // Split at the playhead; a held clip is said once and kept whole.
  const split = await notePage();
  run(split, 'state.ui.t = 10000');
  say(split, 'split here');
  assert.deepEqual(value(split, "state.project.tracks[0].clips.map(function (c) { return [c.t0, c.srcIn, c.srcOut]; })"),
    [[0, 0, 10000], [10000, 10000, 30000], [30000, 0, 5000]]);
  run(split, "state.ui.t = 32000; findClip('c2')[1].protect = true");
  say(split, 'split here');
  assert.equal(toasts(split).at(-1), 'That clip is held, so nothing was split');
  assert.equal(value(split, 'state.project.tracks[0].clips.length'), 3);
  run(split, 'state.ui.t = 30010');
  say(split, 'split here');
  assert.equal(toasts(split).at(-1), 'Nothing under the playhead to split', 'not within 40 ms of an edge');
  // Captions: on, a style, off, off again, on.
  const cap = await notePage();
  const steps = [
    ['captions on', 'pop', '\u2713Captions on'],
    ['make them bounce', 'bounce', '\u2713Captions: bounce'],
    ['captions off', 'off', '\u2713Captions off'],
    ['hide the captions', 'off', 'Captions are already off'],
    ['captions on', 'pop', '\u2713Captions on'],
  ];
  for (const [text, preset, said] of steps) {
    say(cap, text);
    assert.equal(value(cap, 'state.project.captions.preset'), preset, text);
    assert.equal(toasts(cap).at(-1), said, text);
    assert.ok(value(cap, '!!captionTrack()'), text);
  }
  assert.equal(value(cap, 'historyDepth()'), 4, 'one undo each, none for the sentence that changed nothing');
});

test('intent chips: the first six verbs that apply to the selection, the first lit, each running its first key', async () => {
  const env = await notePage();
  const chips = () => env.document.getElementById('intentChips').childNodes.map((n) => n.textContent);
  selectClips(env);
  run(env, 'refreshIntentChips()');
  assert.deepEqual(chips(), ['Tighten', 'Remove ums', 'Clean up', 'Auto Mix', 'Split', 'Captions']);
  selectClips(env, 'c2');
  run(env, 'refreshIntentChips()');
  assert.deepEqual(chips(), ['Cut', 'Tighten', 'Remove ums', 'Clean up', 'Auto Mix', 'Louder']);
  assert.equal(env.document.getElementById('intentChips').childNodes[0].className, 'accent');
  env.document.getElementById('intentChips').childNodes[5].dispatchEvent(new env.window.Event('click'));
  assert.equal(value(env, "findClip('c2')[1].gainDb"), 3);
});
