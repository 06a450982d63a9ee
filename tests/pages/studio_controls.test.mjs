// The Studio page under node as a person works it: the monitor after a relaunch and an edit, the
// empty stage, the brief, the finish and export reports, the transcription's failure, the shortcut
// sheet, the toasts and the top bar. Keys are real key events on the document, buttons real clicks,
// and the native answers are shaped as the native side sends them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { run, value, flush } from './support/page_env.mjs';
import fs from 'node:fs';
import path from 'node:path';
import { root, source } from './support/studio_source.mjs';
import { studioPage } from './support/studio_kit.mjs';


// Media elements as the engine makes them: `dropsOpeningSeeks` models an engine that loses a seek
// asked of a file still opening (its ready state 0), as a recording with its index at the end does;
// `framelessSeeks` one that opens knowing the file's length but no frame of it (ready state 1) and,
// for a seek asked then, lands on the time while it keeps presenting the opening frame (`picture`,
// the source time of the frame a draw gets); `openingFramelessSeeks` the same for a seek asked of
// a file still opening (ready state 0), as WebKit does for an element made at a seek.
function fakeMedia(env, { dropsOpeningSeeks = false, framelessSeeks = false, openingFramelessSeeks = false } = {}) {
  const frameAfter = framelessSeeks || openingFramelessSeeks;
  run(env, `window.__media = [];
    var made = document.createElement.bind(document);
    document.createElement = function (tag) {
      var el = made(tag);
      if (tag !== 'video' && tag !== 'audio') return el;
      var at = 0;
      el.paused = true; el.readyState = ${dropsOpeningSeeks || openingFramelessSeeks ? 0 : framelessSeeks ? 1 : 4};
      el.seeking = false; el.error = null;
      var frameless = false;
      el.picture = 0;
      el.playbackRate = 1; el.volume = 1; el.seeks = []; el.videoWidth = 1920; el.videoHeight = 1080; el.duration = 120;
      Object.defineProperty(el, 'currentTime', { get: function () { return at; }, set: function (v) {
        el.seeks.push(v);
        if (${dropsOpeningSeeks} && !(el.readyState >= 1)) return;
        at = v; el.seeking = true;
        frameless = ${frameAfter} && el.readyState < 2;
      } });
      el.land = function () {
        el.seeking = false;
        if (!frameless) el.picture = at;
        el.dispatchEvent(new Event('seeked'));
      };
      el.play = function () { el.paused = false; return Promise.resolve(); };
      el.pause = function () { el.paused = true; };
      el.load = function () {};
      window.__media.push(el);
      return el;
    };
    window.AudioContext = undefined;
    window.__now = 0; window.performance = { now: function () { return window.__now; } };`);
}

// The stage's canvas records what is drawn: each drawImage as the element's time at that moment.
function watchStage(env) {
  const drawn = [];
  const ctx = new Proxy({}, {
    get: (o, k) => (k === 'drawImage' ? (el) => drawn.push(el.picture) : () => {}),
    set: () => true,
  });
  const stage = env.document.getElementById('stage');
  stage.getContext = () => ctx;
  stage.parentNode.clientWidth = 1636;
  stage.parentNode.clientHeight = 936;
  return drawn;
}

function page({ store = new Map(), answers = {}, media = null, before = null } = {}) {
  return studioPage({ store, answers, beforePage: (env) => {
    if (media) fakeMedia(env, media);
    if (before) before(env);
  } });
}
const toasts = (env) => env.document.getElementById('toasts').childNodes.map((n) => n.textContent);
const hidden = (env, id) => env.document.getElementById(id).classList.contains('hide');
function key(env, k, opts = {}, target = null) {
  const e = new Event('keydown', { cancelable: true });
  Object.assign(e, { key: k, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...opts });
  if (target) Object.defineProperty(e, 'target', { value: target });
  (target || env.document).dispatchEvent(e);
}
const click = (env, id) => env.document.getElementById(id).click();

// ---------------------------------------------------------------- the monitor

function session(t) {
  return JSON.stringify({ v: 1, savedAt: 1, project: { id: 'pmon1', name: 'Show', tracks: [
    { id: 'tr1', kind: 'video', name: 'V1', clips: [
      { id: 'c1', assetId: 'a1', t0: 0, srcIn: 0, srcOut: 40000 },
      { id: 'c2', assetId: 'a1', t0: 40000, srcIn: 70000, srcOut: 110000 }] }],
  assets: { a1: { id: 'a1', path: '/m/long take.mp4', dur: 120000, kind: 'video', w: 1920, h: 1080 } } },
  view: { t, pxPerMs: 0.01 } });
}

test('after a relaunch the monitor shows the frame at the saved playhead, not the opening frame, before Play', async () => {
  const store = new Map([['studio-session\u0000last', session(59000)]]);
  const env = await page({ store, media: { dropsOpeningSeeks: true }, answers: { perception_spine_enabled: false } });
  const drawn = watchStage(env);
  assert.equal(run(env, 'state.ui.t'), 59000);
  // The file finishes opening on its first frame: the seek asked while it opened was lost.
  run(env, "var el = window.__media[0]; el.readyState = 4; el.dispatchEvent(new Event('loadeddata')); frame()");
  assert.deepEqual(drawn, [], 'the opening frame is not shown as the playhead\'s');
  assert.equal(run(env, 'window.__media[0].currentTime'), 89, 'the element is put at the playhead (c2 from 70 s)');
  run(env, 'window.__media[0].land(); frame()');
  assert.deepEqual(drawn, [89], 'the frame at 0:59 is drawn, with nothing pressed');
  assert.equal(run(env, 'state.ui.playing'), false);
});

test('a seek asked of a file still opening lands on the time with the opening frame: the monitor asks again and shows the playhead\'s', async () => {
  const store = new Map([['studio-session\u0000last', session(59000)]]);
  const env = await page({ store, media: { openingFramelessSeeks: true }, answers: { perception_spine_enabled: false } });
  const drawn = watchStage(env);
  // The element was made for the playhead's clip and asked for 89 s (c2 from 70 s) before it had
  // opened; the engine kept the time but shows the file's first frame.
  run(env, "frame(); var el = window.__media[0]; el.land(); el.readyState = 4; el.dispatchEvent(new Event('loadeddata')); frame()");
  assert.equal(run(env, 'window.__media[0].currentTime'), 89);
  assert.deepEqual(drawn, [], 'the opening frame is not shown as the playhead\'s');
  run(env, 'window.__media[0].land(); frame()');
  assert.deepEqual(drawn, [89], 'the frame at 0:59 is drawn, with nothing pressed');
});

test('after a relaunch on a file that opens without a frame, the monitor shows the playhead\'s frame, not the clip\'s first, with no key pressed', async () => {
  // The playhead at 1:40, 22.408 s into the second clip: a take of its own from its start.
  const doc = JSON.parse(session(100000));
  doc.project.tracks[0].clips = [{ id: 'c1', assetId: 'a1', t0: 0, srcIn: 0, srcOut: 77592 },
    { id: 'c2', assetId: 'a2', t0: 77592, srcIn: 0, srcOut: 60000 }];
  doc.project.assets.a2 = { id: 'a2', path: '/m/second take.mp4', dur: 60000, kind: 'video', w: 1920, h: 1080 };
  const store = new Map([['studio-session\u0000last', JSON.stringify(doc)]]);
  const env = await page({ store, media: { framelessSeeks: true }, answers: { perception_spine_enabled: false } });
  const drawn = watchStage(env);
  assert.equal(run(env, 'state.ui.t'), 100000);
  const el = 'window.__media.filter(function (m) { return m.__marlowAssetId === "a2"; })[0]';
  // The seek asked while the file opened lands on the time; then its frames arrive.
  run(env, `frame(); var el = ${el}; el.land(); el.readyState = 4; el.dispatchEvent(new Event('loadeddata')); frame()`);
  assert.equal(run(env, `${el}.currentTime`), 22.408, 'the element is at the playhead, and ready');
  assert.ok(!drawn.includes(0), 'the clip\'s opening frame is never shown as the playhead\'s: ' + drawn);
  run(env, `${el}.land(); frame()`);
  assert.deepEqual(drawn, [22.408], 'the frame at 1:40 is drawn, with nothing pressed');
  assert.equal(run(env, 'state.ui.playing'), false);
});

test('a ripple delete while stopped puts the picture of what now sits under the playhead on the monitor', async () => {
  const env = await page({ media: {}, answers: { perception_spine_enabled: false } });
  const drawn = watchStage(env);
  run(env, `applySession(${JSON.stringify(session(20000))}); seek(20000)`);
  run(env, 'window.__media[0].land(); frame()');
  assert.deepEqual(drawn, [20], 'c1, 20 s in');
  // The person selects the clip under the playhead and presses Backspace: the next clip closes up
  // under the playhead, from another part of the same file.
  run(env, "state.ui.sel.clips = new Set(['c1'])");
  key(env, 'Backspace');
  assert.deepEqual(value(env, 'state.project.tracks[0].clips.map(function (c) { return [c.id, c.t0]; })'), [['c2', 0]]);
  const want = run(env, '(70000 + state.ui.t) / 1000');
  drawn.length = 0;
  run(env, 'frame()');
  assert.deepEqual(drawn, [], 'the old frame is not shown for the clip now under the playhead');
  assert.equal(run(env, 'window.__media[0].currentTime'), want, 'the element is put there');
  run(env, 'window.__media[0].land(); frame()');
  assert.deepEqual(drawn, [want]);
  // A frame step while stopped: the stage is not blanked while the element seeks there.
  drawn.length = 0;
  key(env, 'ArrowRight');
  run(env, 'frame()');
  assert.equal(run(env, 'window.__media[0].seeking'), true);
  assert.equal(drawn.length, 1, 'no black stage at every step');
});

// ---------------------------------------------------------------- the empty stage and the brief

const VIDEO = { duration_ms: 40000, width: 1280, height: 720, fps_num: 25, fps_den: 1, has_audio: true };
function episodeAnswers(over = {}) {
  return {
    desktop_feature_flags: '{"episode_recipe":true}',
    trimhall_ensure_model: null, perception_spine_enabled: false, analyze_audio_perception: null,
    trimhall_pick_media_multi: JSON.stringify(['/home/u/Videos/talk.mov']),
    trimhall_probe_media: () => JSON.stringify(VIDEO),
    trimhall_transcribe: () => JSON.stringify({ words: [] }),
    ...over,
  };
}

test('the empty stage shows exactly while the program is empty: after New, and after an episode pass that stopped', async () => {
  const store = new Map([['studio-session\u0000last', session(1000)]]);
  const env = await page({ store, media: {}, answers: episodeAnswers() });
  run(env, 'frame()');
  assert.equal(hidden(env, 'empty'), true, 'the resumed project\'s picture is not covered');
  // New, pressed twice as the button asks.
  click(env, 'newProjBtn');
  await flush();
  click(env, 'newProjBtn');
  await env.clock.tick(100);
  run(env, 'frame()');
  assert.equal(run(env, 'clipCount()'), 0);
  assert.equal(hidden(env, 'empty'), false, 'an empty program invites footage again');
  // Make my episode from the empty stage; the transcription hears nothing and the pass stops
  // after the picture landed.
  click(env, 'makeEpisodeBtn');
  await env.clock.tick(100);
  assert.equal(env.document.getElementById('eppanel').textContent.includes('That pass stopped'), true);
  run(env, 'frame()');
  assert.ok(run(env, 'clipCount()') > 0, 'what landed before the stop stays');
  assert.equal(hidden(env, 'empty'), true, '"Drop footage to start" is not left over the picture');
  // Undone to nothing, the invitation is back.
  for (let i = 0; i < 10 && run(env, 'clipCount()') > 0; i++) key(env, 'z', { ctrlKey: true });
  run(env, 'frame()');
  assert.equal(hidden(env, 'empty'), run(env, 'clipCount()') > 0);
});

test('the brief field is on the empty stage with the episode recipe off, and reads what is typed', async () => {
  const env = await page({ answers: { desktop_feature_flags: '{"episode_recipe":false}' } });
  const field = env.document.getElementById('briefInput');
  assert.equal(hidden(env, 'empty'), false);
  assert.equal(hidden(env, 'briefInput'), false);
  assert.equal(hidden(env, 'makeEpisodeBtn'), true, 'the recipe\'s own button stays behind its switch');
  field.focus();
  field.value = 'a two minute recap for strangers';
  field.dispatchEvent(new env.window.Event('input'));
  await env.clock.tick(1000);
  assert.equal(env.document.getElementById('briefRead').textContent, 'aim 2 minutes · recap · for strangers');
  assert.equal(run(env, 'state.project.brief'), 'a two minute recap for strangers');
});

// ---------------------------------------------------------------- the finish and export reports

// The finish pass's answer as the native command hands it over (the sidecar's marked JSON, as text).
const FINISHED = fs.readFileSync(path.join(root, 'tests/fixtures/native-answers/studio_finish_pass.json'), 'utf8');
const EXPORTED = { out: '/home/u/Videos/Show.mp4', segments: 2, duration_s: 20, engine: 'ffmpeg', route_reason: 'multi-source',
  elapsed_ms: 4200, captions_burned: 0, audio_tp_dbtp: -1.2, overlaps_trimmed: 0, segments_dropped: 0 };
const exportAnswers = {
  export_destination: () => ({ ok: true, token: 'tok-1', name: 'Show.mp4', dir: '/home/u/Videos', asked: true }),
  studio_finish_pass: () => FINISHED,
  studio_export: () => JSON.stringify(EXPORTED),
  studio_export_interchange: () => ({ ok: true, srt: true, markers: 0 }),
  analyze_audio_perception: () => null, perception_spine_enabled: false,
};
// Two shots of three-hour files (the page never decodes them), on V1 with their sound.
function twoShots(env, { synced }) {
  run(env, `(function () {
    var p = state.project;
    p.name = 'Show';
    p.assets = {};
    ['a', 'b'].forEach(function (id) {
      p.assets[id] = { id: id, path: '/media/' + id + '.mov', url: 'asset://x/' + id, dur: 3 * 3600000, hasAudio: true,
        kind: 'video', w: 1920, h: 1080, rot: 0, name: id, peaks: null };
    });
    p.tracks = [{ id: 'v', kind: 'video', name: 'V1', gainDb: 0, muted: false, clips: [
      { id: 'c1', assetId: 'a', t0: 0, srcIn: 0, srcOut: 10000, gainKf: null, fadeIn: 0, fadeOut: 0, gainDb: 0 },
      { id: 'c2', assetId: 'b', t0: 10000, srcIn: 5000, srcOut: 15000, gainKf: null, fadeIn: 0, fadeOut: 0, gainDb: 0 }] }];
    p.syncGroup = ${synced} ? { refAssetId: 'a', offsetMs: { a: 0, b: 120 } } : null;
    state.settings.finish = true;
  })()`);
}

test('the export\'s reports read the finish pass as it answers, and the end toast counts and names right', async () => {
  for (const synced of [false, true]) {
    const env = await page({ answers: exportAnswers });
    twoShots(env, { synced });
    click(env, 'exportBtn');
    await env.clock.tick(100);
    const logged = env.calls.filter((c) => c.command === 'log_bridge_event' && c.args.event === 'finish-pass').map((c) => c.args.data.text);
    assert.deepEqual(logged, ['FINISH  1.3s over 8.0s of program, 2 segments, 1 seams, 1 speaker(s), 2 source(s); ' +
      'bed at -32.1 dBFS, no duck; ran finish']);
    const end = toasts(env).at(-1);
    assert.match(end, /Exported · 1 cut · 20s/);
    assert.match(end, synced ? /ffmpeg: multiple angles 4\.2s/ : /ffmpeg: more than one picture file 4\.2s/);
    assert.match(end, /finished in 1\.3s/);
  }
});

// ---------------------------------------------------------------- a failed transcription

const PROBED = { duration_ms: 8000, width: 1280, height: 720, has_audio: true, rotation: 0, fps_num: 30000, fps_den: 1001,
  vfr: false, fps_plausible: true, notes: [] };
const MODEL_PATH = '/home/u/.local/share/marlow/models/ggml-base.en.bin';

test('a failed transcription says what is missing and what to do in words that fit; the model download\'s failure is logged', async () => {
  const rows = [
    // [name, the model download, the transcriber's refusal, the toast, its second line]
    ['model download failed', new Error(`download failed: could not resolve host huggingface.co (writing ${MODEL_PATH}.part)`),
      new Error(`whisper model missing: ${MODEL_PATH} (call trimhall_ensure_model first)`),
      'Transcription failed: the speech model is not on this computer',
      /^Its download failed \(download failed: could not resolve host huggingface\.co[^)]*\)\. Check the connection, then import the file again\.$/],
    ['model there, then gone', {}, new Error(`whisper model missing: ${MODEL_PATH} (call trimhall_ensure_model first)`),
      'Transcription failed: the speech model is not on this computer',
      /^Marlow downloads it before the first transcription\. Check the connection, then import the file again\.$/],
    ['a long cause', {}, new Error('the transcriber stopped: ' + 'the decoder ran out of memory while reading '.repeat(8) + MODEL_PATH),
      /^Transcription failed: the transcriber stopped: the decoder ran out of memory while reading the decoder .*[a-z]…$/, null],
  ];
  for (const [name, model, refusal, text, sub] of rows) {
    const env = await page({ media: {}, answers: {
      trimhall_pick_media_multi: JSON.stringify(['/home/u/Videos/talk.mp4']), trimhall_probe_media: () => JSON.stringify(PROBED),
      trimhall_ensure_model: model, trimhall_transcribe: refusal, perception_spine_enabled: false, analyze_audio_perception: null } });
    click(env, 'importBtn');
    await env.clock.tick(10);
    assert.equal(hidden(env, 'ingest'), false, name);
    click(env, 'ingestGo');
    await env.clock.tick(10);
    const el = env.document.getElementById('toasts').childNodes.find((n) => n.textContent.includes('Transcription failed'));
    assert.ok(el, name + ': ' + toasts(env).join(' | '));
    const second = el.querySelector('.sub')?.textContent ?? '';
    const first = el.textContent.replace(/^\u26a0/, '').slice(0, el.textContent.length - 1 - second.length);
    if (text instanceof RegExp) assert.match(first, text, name); else assert.equal(first, text, name);
    assert.ok(first.length <= 170, name + ': fits a toast');
    if (sub) assert.match(second, sub, name);
    assert.doesNotMatch(el.textContent, /\/home\/|trimhall_ensure_model/, name + ': no machine path, no command name');
    const logged = env.calls.filter((c) => c.command === 'log_bridge_event' && c.args.event === 'model-download').map((c) => c.args.data.text);
    // Every download that failed is in the log, once.
    const tries = env.calls.filter((c) => c.command === 'trimhall_ensure_model').length;
    assert.ok(tries >= 1, name);
    assert.deepEqual(logged, model instanceof Error ? Array(tries).fill('MODEL  whisper-base-en download failed: ' + model.message) : [], name);
    assert.equal(run(env, 'clipCount()'), 1, name + ': the timeline keeps what the import laid down');
  }
});

// ---------------------------------------------------------------- the shortcut sheet

// The program menu's own accelerators, read from the menu the shell installs.
const MENU_KEYS = [...fs.readFileSync(path.join(root, 'src/shell/menu.cpp'), 'utf8').matchAll(/"CmdOrCtrl\+([^"]+)"/g)]
  .map((m) => 'Ctrl+' + m[1]);
// A sheet row's keys as key events: "Home / End", "= / -", "← →", "Shift+Z", "Ctrl+Alt+E", "Space".
function keyEvents(keys) {
  const names = { Space: ' ', Esc: 'Escape', '\u2190': 'ArrowLeft', '\u2192': 'ArrowRight' };
  return keys.split(/ \/ | (?=[\u2190\u2192])/).map((one) => {
    const parts = one.trim().split('+');
    let k = parts.pop() || '+';
    k = names[k] || k;
    const mods = { ctrlKey: parts.includes('Ctrl'), shiftKey: parts.includes('Shift'), altKey: parts.includes('Alt') };
    if (k.length === 1) k = mods.shiftKey && !mods.ctrlKey ? k.toUpperCase() : k.toLowerCase();
    return { key: k, ...mods };
  });
}

test('the shortcut sheet lists only keys that do something here, each answered by the page or the program menu', async () => {
  const env = await page({ answers: { trimhall_pick_media_multi: '[]' } });
  key(env, '?');
  assert.equal(hidden(env, 'shortcuts'), false, '? opens the sheet');
  const rows = env.document.getElementById('shortcutsGrid').querySelectorAll('.keyrow')
    .map((r) => [r.querySelector('kbd').textContent, r.querySelector('span').textContent]);
  assert.ok(rows.length >= 20);
  const dead = [];
  for (const [keys, what] of rows) {
    if (MENU_KEYS.includes(keys)) continue;
    for (const ev of keyEvents(keys)) {
      // Each key as the router receives it, on a page with a clip and the sheet closed.
      run(env, `hideShortcuts(); state.ui.sel.clips = new Set(); pushHistory('an edit'); ${keys === 'Ctrl+Shift+Z' ? 'undo();' : ''}`);
      env.window.__ev = { ...ev, preventDefault() {} };
      const answered = run(env, 'keyPressed(window.__ev)');
      if (answered === null || answered === undefined) dead.push(`${keys} (${what})`);
    }
  }
  assert.deepEqual(dead, [], 'listed, but nothing answers them');
  assert.ok(!rows.some(([k]) => k === 'Ctrl+Shift+S' || k === 'Ctrl+Shift+C'), 'the other windows\' keys are not this one\'s');
  // Three the page answers itself, as real key presses: New, the audio export and Add sound.
  await env.clock.tick(10000);
  run(env, "show($('soundCard'), false)");
  key(env, 's', { ctrlKey: true, altKey: true });
  await env.clock.tick(10);
  assert.equal(hidden(env, 'soundCard'), false, 'the sound pass answered (its card says why it cannot place sounds here)');
  const before = toasts(env).length;
  key(env, 'n', { ctrlKey: true, shiftKey: true });
  key(env, 'e', { ctrlKey: true, altKey: true });
  await env.clock.tick(100);
  const said = toasts(env).slice(before).join(' | ');
  assert.match(said, /New project/);
  assert.match(said, /There is nothing on the timeline to export/);
});

// ---------------------------------------------------------------- the Open panel's title

test('Ctrl+I, the Import button and Import media on the empty stage each ask for the import\'s own Open panel', async () => {
  const env = await page({ answers: { trimhall_pick_media_multi: () => '[]' } });
  const picks = () => env.calls.filter((c) => c.command === 'trimhall_pick_media_multi').map((c) => c.args);
  const ways = [['Ctrl+I', () => key(env, 'i', { ctrlKey: true })], ['Import', () => click(env, 'importBtn')],
    ['Import media', () => click(env, 'emptyImport')]];
  for (const [name, press] of ways) {
    const before = picks().length;
    press();
    for (let i = 0; i < 5; i++) await flush();
    assert.deepEqual(picks().slice(before), [{ purpose: 'import' }], name);
  }
});
