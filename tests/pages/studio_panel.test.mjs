// The Studio's transcript panel, its lit word and the intent bar's key; the clean pass judged in
// the numbers block against speech; the preview's level after an export. The page boots under node
// from a saved session, as a relaunch does, and every step goes through what a person does: a
// click, a key, playing through the frame loop on the test's media clock, the Clean button, Export.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { run, value, flush } from './support/page_env.mjs';
import { source } from './support/studio_source.mjs';
import { studioPage } from './support/studio_kit.mjs';

// A saved session: one file on V1 from 0, its words on the panel.
function sessionDoc({ words = [], clips = [[0, 0, 20000]], dur = 60000 } = {}) {
  return JSON.stringify({ v: 1, savedAt: 1, view: { t: 0, pxPerMs: 0.05 }, project: {
    id: 'ppanel1', name: 'Show', tracks: [{ id: 'tr1', kind: 'video', name: 'V1',
      clips: clips.map(([t0, srcIn, srcOut], i) => ({ id: 'c' + (i + 1), assetId: 'a1', t0, srcIn, srcOut })) }],
    assets: { a1: { id: 'a1', path: '/m/take.mov', dur, kind: 'video', hasAudio: true, name: 'take.mov', w: 1920, h: 1080, rot: 0 } },
    transcript: { speakers: 1, transcribe: '3', words: words.map(([text, a, b]) => ({ text, start_ms: a, end_ms: b, assetId: 'a1' })) },
  } });
}

// The page's media as the engine's: an element plays on the test's clock (window.__now), the
// audio graph's nodes record their gain, and frames run when the test asks for the next one.
const MEDIA = `window.__now = 0;
  window.performance = { now: function () { return window.__now; } };
  var made = document.createElement.bind(document);
  document.createElement = function (tag) {
    var el = made(tag);
    if (tag !== 'video' && tag !== 'audio') return el;
    var at = 0;
    var since = null;
    el.paused = true; el.readyState = 4; el.seeking = false; el.error = null; el.playbackRate = 1; el.volume = 1;
    Object.defineProperty(el, 'currentTime', {
      get: function () { return since === null ? at : at + (window.__now - since) / 1000 * el.playbackRate; },
      set: function (v) { at = v; if (since !== null) since = window.__now; } });
    el.play = function () { if (since === null) since = window.__now; el.paused = false; return Promise.resolve(); };
    el.pause = function () { at = el.currentTime; since = null; el.paused = true; };
    el.load = function () {};
    return el;
  };
  function Node(kind) { this.kind = kind; this.to = []; this.gain = { value: 1 }; }
  Node.prototype.connect = function (n) { this.to.push(n); };
  Node.prototype.disconnect = function () { this.to = []; };
  window.AudioContext = function () { this.destination = new Node('out'); this.state = 'running'; };
  window.AudioContext.prototype.createGain = function () { return new Node('gain'); };
  window.AudioContext.prototype.createMediaElementSource = function (el) { var n = new Node('src'); n.el = el; return n; };
  window.AudioContext.prototype.resume = function () { return Promise.resolve(); };
  window.requestAnimationFrame = function (fn) { window.__nextFrame = fn; return 1; };`;

function studio({ session = null, prefs = {}, answers = {} } = {}) {
  const store = new Map(Object.entries(prefs).map(([k, v]) => ['studio-prefs\u0000' + k, v]));
  if (session) store.set('studio-session\u0000last', session);
  return studioPage({ store, answers: { kv_delete: () => null, perception_spine_enabled: false, ...answers },
    beforePage: (env) => run(env, MEDIA, 'media.js') });
}
const $ = (env, id) => env.document.getElementById(id);
const click = (env, id) => $(env, id).click();
// The next frame of the page's own loop, `ms` later on the media clock.
function nextFrame(env, ms) {
  run(env, `window.__now += ${ms}; window.__nextFrame()`);
}
const litWords = (env) => $(env, 'transcript').querySelectorAll('.tw').filter((el) => el.classList.contains('now')).map((el) => el.textContent);
const toasts = (env) => $(env, 'toasts').childNodes.map((n) => n.textContent);

test('the transcript panel: its button opens and closes it and shows which, its close button closes it', async () => {
  const env = await studio({ session: sessionDoc({ words: [['hello', 0, 400]] }) });
  const side = $(env, 'side');
  const btn = $(env, 'transcriptBtn');
  const seen = () => [side.classList.contains('collapsed') ? 'closed' : 'open', btn.getAttribute('aria-pressed'), btn.classList.contains('on')];
  assert.deepEqual(seen(), ['open', 'true', true], 'the panel starts open and its button says so');
  const rows = [
    // [what is clicked, how the panel and its button stand afterwards]
    ['transcriptBtn', ['closed', 'false', false]],
    ['transcriptBtn', ['open', 'true', true]],
    ['sideClose', ['closed', 'false', false]],
    ['sideClose', ['closed', 'false', false]],
    ['transcriptBtn', ['open', 'true', true]],
  ];
  for (const [id, want] of rows) {
    click(env, id);
    assert.deepEqual(seen(), want, id);
  }
  assert.match($(env, 'transcript').textContent, /hello/, 'the words are still there when it opens again');
});

test('the word being played is lit on the panel, following the playhead through the frame loop and seeks', async () => {
  // Source words; the clip plays the source from 0 on V1, except 5000..8000 cut out (the clip
  // after the cut starts at source 8000, program 5000).
  const words = [['one', 0, 400], ['two', 500, 900], ['three', 1000, 1300], ['four', 3000, 3400], ['cut', 6000, 6500],
    ['five', 9000, 9500]];
  const env = await studio({ session: sessionDoc({ words, clips: [[0, 0, 5000], [5000, 8000, 20000]] }) });
  nextFrame(env, 16);
  assert.deepEqual(litWords(env), ['one'], 'at the start the first word is lit');
  click(env, 'playBtn');
  assert.equal(run(env, 'state.ui.playing'), true);
  const rows = [
    // [ms of media clock until this frame, the words lit after it]
    [200, ['one']],        // 200: inside "one"
    [250, ['one']],        // 450: past its end, within one length after it: still "one"
    [200, ['two']],        // 650: "two"
    [500, ['three']],      // 1150
    [400, ['three']],      // 1550: "three" lingers one length past its end, to 1600
    [400, []],             // 1950: nothing under the playhead
    [1200, ['four']],      // 3150
    [2000, []],            // 5150: the cut word "cut" never lights
    [1000, ['five']],      // 6150: "five" plays at program 6000..6500
  ];
  let t = 0;
  for (const [ms, want] of rows) {
    t += ms;
    nextFrame(env, ms);
    assert.deepEqual(litWords(env), want, `at ${t} ms of play`);
  }
  // A pause, then a seek back by the Home button: the first word, found though it lies behind.
  click(env, 'playBtn');
  click(env, 'goStart');
  nextFrame(env, 16);
  assert.deepEqual(litWords(env), ['one']);
  // A redraw of the panel keeps the lit word lit.
  click(env, 'transcriptBtn');
  click(env, 'transcriptBtn');
  run(env, 'renderTranscript()');
  assert.deepEqual(litWords(env), ['one']);
});

test('a long transcript played through: the lit word is the one under the playhead at every frame', async () => {
  // 400 words of 120 ms, 80 ms apart, then a pause of 5 s and 20 more; the whole file on V1.
  const words = [];
  for (let i = 0; i < 400; i++) words.push(['w' + i, i * 200, i * 200 + 120]);
  for (let i = 0; i < 20; i++) words.push(['late' + i, 85000 + i * 200, 85000 + i * 200 + 120]);
  const env = await studio({ session: sessionDoc({ words, clips: [[0, 0, 90000]], dur: 90000 }) });
  // The word whose lit window (its start to one length past its end) holds t, the latest winning.
  const want = (t) => {
    let hit = [];
    for (const [text, a, b] of words) if (t >= a && t < b + (b - a)) hit = [text];
    return hit;
  };
  nextFrame(env, 16);
  click(env, 'playBtn');
  let seen = 0;
  for (let frames = 0; frames < 600 && run(env, 'state.ui.playing'); frames++) {
    nextFrame(env, 190);
    const t = run(env, 'state.ui.t');
    assert.deepEqual(litWords(env), want(t), `at ${t} ms`);
    if (want(t).length) seen++;
  }
  assert.ok(seen > 300, `only ${seen} frames had a word under the playhead`);
  // A seek forward past the pause, then back into the middle, by the transport buttons and keys.
  click(env, 'goEnd');
  nextFrame(env, 16);
  assert.deepEqual(litWords(env), []);
  run(env, "keyPressed({ key: 'Home' })");
  nextFrame(env, 16);
  assert.deepEqual(litWords(env), ['w0']);
});

test('Ctrl+K opens the intent bar: the field takes the keys, its line says what a note would act on', async () => {
  const env = await studio({ session: sessionDoc({ words: [['hello', 0, 400], ['there', 500, 900]] }) });
  const field = $(env, 'intentInput');
  run(env, "document.getElementById('intentCtx').textContent = ''");
  const press = (mods) => run(env, `(function () {
    var e = new Event('keydown', { cancelable: true });
    Object.assign(e, ${JSON.stringify(mods)});
    document.dispatchEvent(e);
    return e.defaultPrevented;
  })()`);
  assert.equal(press({ key: 'k', ctrlKey: true }), true, 'the key is taken, not passed on');
  assert.equal(env.document.activeElement, field);
  assert.equal($(env, 'intentCtx').textContent, 'Project \u00b7 0:20');
  // With two words selected on the panel, the line names them.
  const box = $(env, 'transcript');
  const word = (i) => box.querySelectorAll('.tw')[i];
  const at = (type, target) => {
    const e = new env.window.Event(type);
    Object.defineProperty(e, 'target', { value: target });
    box.dispatchEvent(e);
  };
  at('pointerdown', word(0));
  at('pointermove', word(1));
  at('pointerup', word(1));
  env.document.activeElement = null;
  assert.equal(press({ key: 'K', metaKey: true }), true);
  assert.equal(env.document.activeElement, field);
  assert.equal($(env, 'intentCtx').textContent, '2 words \u00b7 0:00');
  // A plain K stops playback instead; Ctrl+K typed inside a field is the field's own.
  env.document.activeElement = null;
  press({ key: 'k' });
  assert.equal(env.document.activeElement, null);
  assert.equal(run(env, `(function () {
    var e = new Event('keydown', { cancelable: true });
    Object.defineProperty(e, 'target', { value: document.getElementById('projNameInput') });
    Object.assign(e, { key: 'k', ctrlKey: true });
    return keyPressed(e);
  })()`), null);
  assert.deepEqual(toasts(env).filter((t) => /error|failed/i.test(t)), []);
});

// ---------------------------------------------------------------- the preview's level after an export

// The native mixer's answer text, field for field as the mix script writes it after its marker.
function mixAnswer(gainDb, inLufs, route) {
  const a = { ok: true, wav_path: '/tmp/marlow-mix-1.wav', gain_db: gainDb, in_lufs: inLufs, out_lufs: -14.02, in_tp_dbtp: -9.5,
    out_tp_dbtp: -1.8, target_lufs: -14, ceiling_dbtp: -1.7, passes: 2, sampled: false, analyzed_s: 20, program_s: 20,
    short_term: { max_lufs: -11.2 }, duck: { applied: false }, seam_tone: [], room_tone: { placed: false, reason: 'the plan names no room tone source' },
    tracks: 1, clips: 1, mix_ms: 900 };
  if (route === 'finish') {
    Object.assign(a, { finish: { bed: { placed: false, target_dbfs: null, under: 'every cut' }, duck: { depth_db: null, applied: false },
      chain: 'high-pass, de-ess, compress', voices: 1 }, finish_ms: 1500, load: { cpus: 8 } });
  }
  return JSON.stringify(a);
}
// The native video export's answer text (its own encoder's route), as the export command writes it.
const EXPORTED = JSON.stringify({ captions_burned: 0, duration_s: 20, elapsed_ms: 3100, engine: 'avfoundation', ok: true,
  out: '/home/u/Videos/Show.mp4', overlaps_trimmed: 0, route_reason: 'plain-cut', segments: 1, segments_dropped: 0 });

async function exported(env) {
  click(env, 'exportBtn');
  const over = (t) => /Export(ed ·|\s+failed)/.test(t);
  for (let i = 0; i < 40 && !toasts(env).some(over); i++) await flush();
  return toasts(env).find(over);
}

test('after an export the preview plays at the mix\'s make-up gain, within what the master bus allows', async () => {
  const LONG = 3 * 3600000;  // sources the page never decodes: the mix is native
  const rows = [
    // [the mix's make-up gain, its input loudness, finish on, the gain the preview takes (dB)]
    [8, -22.02, true, 8],
    [-3.5, -10.5, false, -3.5],
    [30, -44, true, 12],        // a whisper-quiet program: the preview stops at +12 dB
    [-40, 26, false, -24],      // a program far too loud: the preview stops at -24 dB
  ];
  for (const [gainDb, inLufs, finish, want] of rows) {
    const env = await studio({ session: sessionDoc({ dur: LONG, words: [['hello', 0, 400]] }), answers: {
      export_destination: () => ({ ok: true, token: 'tok-1', name: 'Show.mp4', dir: '/home/u/Videos', asked: true }),
      studio_finish_pass: () => mixAnswer(gainDb, inLufs, 'finish'),
      studio_mix_timeline: () => mixAnswer(gainDb, inLufs, 'mix'),
      studio_export: () => EXPORTED,
      studio_export_interchange: () => JSON.stringify({ ok: true, srt: false, markers: 0 }),
      analyze_audio_perception: () => null,
      export_list: () => JSON.stringify({ entries: [] }),
    } });
    if (!finish) click(env, 'finishBtn');
    // Playing once before the export: the master bus exists and sits at unity.
    click(env, 'playBtn');
    click(env, 'playBtn');
    assert.equal(run(env, 'masterGain.gain.value'), 1);
    const end = await exported(env);
    assert.match(end, /Exported · 0 cuts · 20s/, String(gainDb));
    const mixed = env.calls.filter((c) => /^studio_(finish_pass|mix_timeline)$/.test(c.command)).map((c) => c.command);
    const db = 20 * Math.log10(run(env, 'masterGain.gain.value'));
    assert.ok(Math.abs(db - want) < 1e-9, `${gainDb} dB from the mix: the preview is at ${db} dB, not ${want}`);
    assert.deepEqual(mixed, [finish ? 'studio_finish_pass' : 'studio_mix_timeline'], String(gainDb));
  }
});

// The page's own mix, for a program short enough to decode: the asset twin serves the file whole
// (a mono 32-bit float WAV the test writes), the engine decodes it, and an offline render lays each
// clip's span into the mix through its gain nodes.
const PAGE_RENDER = `window.fetch = function (url) {
    var bytes = window.__sourceWav;
    return Promise.resolve({ ok: true, status: 200,
      headers: { get: function (n) { return n.toLowerCase() === 'content-length' ? String(bytes.byteLength) : null; } },
      arrayBuffer: function () { return Promise.resolve(bytes.slice(0)); } });
  };
  function audioBuffer(chans, rate) {
    return { numberOfChannels: chans.length, sampleRate: rate, length: chans[0].length, duration: chans[0].length / rate,
      getChannelData: function (c) { return chans[c]; } };
  }
  window.AudioContext.prototype.decodeAudioData = function (data, ok) {
    var b = audioBuffer([new Float32Array(data.slice(44))], 48000);
    ok(b);
    return Promise.resolve(b);
  };
  function Param(v) { this.value = v; }
  Param.prototype.setValueAtTime = function (v) { this.value = v; };
  Param.prototype.linearRampToValueAtTime = function (v) { this.value = v; };
  function Tap(ctx) { this.ctx = ctx; this.to = null; this.gain = new Param(1); }
  Tap.prototype.connect = function (n) { this.to = n; };
  Tap.prototype.start = function (when, offset, dur) { this.ctx.started.push({ src: this, when: when, offset: offset, dur: dur }); };
  window.OfflineAudioContext = function (ch, frames, rate) {
    this.chans = []; for (var c = 0; c < ch; c++) this.chans.push(new Float32Array(frames));
    this.rate = rate; this.started = []; this.destination = {};
  };
  window.OfflineAudioContext.prototype.createGain = function () { return new Tap(this); };
  window.OfflineAudioContext.prototype.createBufferSource = function () { return new Tap(this); };
  window.OfflineAudioContext.prototype.startRendering = function () {
    var self = this;
    self.started.forEach(function (s) {
      var g = 1;
      for (var n = s.src.to; n && n !== self.destination; n = n.to) g *= n.gain.value;
      var from = Math.round(s.offset * self.rate);
      var at = Math.round(s.when * self.rate);
      var src = s.src.buffer.getChannelData(0);
      for (var i = 0; i < Math.round(s.dur * self.rate) && at + i < self.chans[0].length && from + i < src.length; i++) {
        self.chans.forEach(function (out) { out[at + i] += src[from + i] * g; });
      }
    });
    return Promise.resolve(audioBuffer(self.chans, self.rate));
  };`;

// Two seconds of a tone at -20 dBFS as a mono float WAV; `bad` puts one infinite sample in it, as a
// hostile float file can decode, which the page's master chain refuses.
function toneWav(bad) {
  const n = 96000;
  const wav = Buffer.alloc(44 + n * 4);
  wav.write('RIFF', 0); wav.writeUInt32LE(36 + n * 4, 4); wav.write('WAVEfmt ', 8); wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(3, 20); wav.writeUInt16LE(1, 22); wav.writeUInt32LE(48000, 24); wav.writeUInt32LE(48000 * 4, 28);
  wav.writeUInt16LE(4, 32); wav.writeUInt16LE(32, 34); wav.write('data', 36); wav.writeUInt32LE(n * 4, 40);
  for (let i = 0; i < n; i++) wav.writeFloatLE(0.1 * Math.sin(2 * Math.PI * 440 * i / 48000), 44 + i * 4);
  if (bad) wav.writeFloatLE(Infinity, 44 + 48000 * 4);
  return wav;
}

test('an export whose mix the page made takes the preview to that mix\'s master gain, and to 0 dB when it shipped raw', async () => {
  const rows = [
    // [the second export's source, how the preview stands after it]
    ['a source with an infinite sample: the master chain refuses it and the raw mix ships', true, 'unity'],
    ['a clean tone: the page masters it', false, 'the page\'s master gain'],
  ];
  for (const [name, bad, want] of rows) {
    const chunks = [];
    const env = await studio({ session: sessionDoc({ dur: 2000, clips: [[0, 0, 2000]], words: [['hello', 0, 400]] }), answers: {
      export_destination: () => ({ ok: true, token: 'tok-1', name: 'Show.mp4', dir: '/home/u/Videos', asked: true }),
      studio_finish_pass: () => mixAnswer(8, -22.02, 'finish'),
      studio_write_audio_chunk: (a) => { chunks.push(a); return '/tmp/private/studio-mix-' + a.token + '.wav'; },
      studio_export: () => EXPORTED,
      studio_export_interchange: () => JSON.stringify({ ok: true, srt: false, markers: 0 }),
      analyze_audio_perception: () => null,
      export_list: () => JSON.stringify({ entries: [] }),
    } });
    env.window.btoa = (t) => Buffer.from(t, 'latin1').toString('base64');
    env.window.__sourceWav = new Uint8Array(toneWav(bad)).buffer;
    run(env, PAGE_RENDER, 'page_render.js');
    click(env, 'playBtn');
    click(env, 'playBtn');
    // The first export is finished natively at +8 dB: the preview follows it.
    assert.match(await exported(env), /Exported/, name);
    assert.ok(Math.abs(20 * Math.log10(run(env, 'masterGain.gain.value')) - 8) < 1e-9, name);
    // Finish off: the next export's two seconds are mixed in the page.
    click(env, 'finishBtn');
    run(env, "document.getElementById('toasts').textContent = ''");
    assert.match(await exported(env), /Exported/, name);
    assert.ok(chunks.length > 0, `${name}: the page wrote its mix`);
    const calls = env.calls.map((c) => c.command).filter((c) => /^studio_(finish_pass|mix_timeline)$/.test(c));
    assert.deepEqual(calls, ['studio_finish_pass'], `${name}: the second mix was the page's own`);
    const master = value(env, 'state.reports.master');
    const db = 20 * Math.log10(run(env, 'masterGain.gain.value'));
    if (want === 'unity') {
      assert.equal(master, null, name);
      assert.equal(db, 0, `${name}: the preview stayed at ${db} dB`);
    } else {
      assert.ok(master && Math.abs(master.gainDb - 6) < 1.5, `${name}: ${JSON.stringify(master)}`);
      assert.ok(Math.abs(db - master.gainDb) < 1e-9, `${name}: the preview is at ${db} dB`);
    }
  }
});

// ---------------------------------------------------------------- the clean pass judged against speech

// An envelope answer as the audio-perception command gives it: 10 ms hops, speech at full level
// over the given source spans (ms), silence elsewhere.
function envelopeAnswer(speech, totalMs) {
  const energy = [];
  for (let t = 0; t < totalMs; t += 10) energy.push(speech.some(([a, b]) => t >= a && t < b) ? 0.5 : 0.0005);
  return JSON.stringify({ energy, hop_seconds: 0.01 });
}

// Cleans that would leave pieces shorter than a shot; every page path that cuts for the clean pass
// runs them.
const SHORT_PIECES = [
  // [case, where the envelope hears speech (source ms), the transcript's words (its ends run
  //  long, as a transcriber's do), the words the pass cuts out, the pass's cut count]
  ['a word of 44 ms and one of 250 ms between pauses of 500 ms (pieces of 144 and 350 ms)',
    [[0, 2000], [2500, 2544], [3044, 3294], [3794, 20000]],
    [['first', 200, 1900], ['hey', 2450, 2800], ['there', 3000, 3400], ['friend', 3800, 4500], ['done', 19000, 19800]],
    [], 3],
  ['a word of 44 ms at the very start (a piece of 94 ms before the first cut)',
    [[0, 44], [544, 20000]],
    [['oh', 0, 300], ['right', 600, 1200], ['done', 19000, 19800]],
    [], 1],
  ['a word between two fillers, too little pause to give (the shorter cut is not made)',
    [[0, 20000]],
    [['so', 200, 900], ['um', 1000, 1200], ['yes', 1200, 1350], ['um', 1350, 1550], ['right', 1600, 2200], ['done', 19000, 19800]],
    ['um'], 1],
];

// After a clean: what the panel strikes through is what left the edit, and the export's numbers
// block finds no shot under 400 ms and passes its gate, judging cuts against speech.
async function keptAndJudged(env, name, cutOut) {
  const struck = $(env, 'transcript').querySelectorAll('.tw').filter((el) => el.classList.contains('cut')).map((el) => el.textContent);
  assert.deepEqual(struck, cutOut, name);
  const end = await exported(env);
  assert.match(end || '', /Exported/, name);
  const { numbers, gate, text } = value(env, 'state.reports.numbers');
  assert.ok(numbers.shots.shortest_ms >= 400, `${name}: a shot of ${numbers.shots.shortest_ms} ms\n${text}`);
  assert.ok(numbers.cuts.measured > 0, name);
  assert.deepEqual(gate.breaches, [], `${name}\n${text}`);
  assert.equal(numbers.cuts.words_source, 'transcript, trimmed to speech', name);
  assert.match($(env, 'numpanel').textContent, /gate PASS/, name);
}

test('a clean that would leave flashes of 144 ms and 350 ms leaves no shot under 400 ms and passes the page\'s numbers gate', async () => {
  const LONG = 3 * 3600000;  // sources the page never decodes: the mix is native
  for (const [name, speech, words, cutOut, cuts] of SHORT_PIECES) {
    const env = await studio({ session: sessionDoc({ dur: LONG, words }), prefs: { 'dead-air': 'tight' },
      answers: shortPieceAnswers(speech) });
    click(env, 'cleanBtn');
    for (let i = 0; i < 10; i++) await flush();
    click(env, 'cleanApply');
    assert.match(toasts(env).find((t) => t.includes('Cleaned:')) || '', new RegExp(`Cleaned: ${cuts} ${cuts === 1 ? 'cut,' : 'cuts,'}`), name);
    await keptAndJudged(env, name, cutOut);
  }
});

// The export's answers beside the envelope for one case, as the native commands send them.
function shortPieceAnswers(speech) {
  return {
    analyze_audio_perception: () => envelopeAnswer(speech, 20000),
    export_destination: () => ({ ok: true, token: 'tok-1', name: 'Show.mp4', dir: '/home/u/Videos', asked: true }),
    studio_finish_pass: () => mixAnswer(8, -22, 'finish'),
    studio_mix_timeline: () => mixAnswer(8, -22, 'mix'),
    studio_export: () => EXPORTED,
    studio_export_interchange: () => JSON.stringify({ ok: true, srt: false, markers: 0 }),
    export_list: () => JSON.stringify({ entries: [] }),
  };
}

test('a typed clean note leaves no shot under 400 ms either: the kept words stay and the numbers gate passes', async () => {
  const LONG = 3 * 3600000;
  for (const [name, speech, words, cutOut, cuts] of SHORT_PIECES) {
    const env = await studio({ session: sessionDoc({ dur: LONG, words }), prefs: { 'dead-air': 'tight' }, answers: shortPieceAnswers(speech) });
    const field = $(env, 'intentInput');
    field.value = 'clean it up';
    field.dispatchEvent(Object.assign(new env.window.Event('keydown', { bubbles: true, cancelable: true }), { key: 'Enter' }));
    for (let i = 0; i < 10; i++) await flush();
    assert.equal(field.value, '', name);
    assert.match(toasts(env).find((t) => t.includes('Cleaned:')) || '', new RegExp(`Cleaned: ${cuts} ${cuts === 1 ? 'cut ' : 'cuts '}`), name);
    await keptAndJudged(env, name, cutOut);
  }
});

test('the episode\'s clean stage leaves no shot under 400 ms either: the kept words stay and the numbers gate passes', async () => {
  for (const [name, speech, words, cutOut] of SHORT_PIECES) {
    const env = await studio({ prefs: { 'dead-air': 'tight' }, answers: { ...shortPieceAnswers(speech),
      desktop_feature_flags: '{"episode_recipe":true}',
      trimhall_pick_media_multi: JSON.stringify(['/m/take.mov']),
      trimhall_ensure_model: null,
      trimhall_probe_media: () => JSON.stringify({ duration_ms: 20000, width: 1280, height: 720, fps_num: 25, fps_den: 1, has_audio: true }),
      trimhall_transcribe: () => JSON.stringify({ words: words.map(([text, a, b]) => ({ text, start_ms: a, end_ms: b })) }),
      trimhall_track_subject: () => JSON.stringify({ keyframes: [] }),
      studio_master_measure: () => JSON.stringify({ ok: true, in_lufs: -20.5, gain_db: 6.5, target_lufs: -14, sampled: false, analyzed_s: 20 }),
    } });
    assert.equal($(env, 'makeEpisodeBtn').classList.contains('hide'), false, 'the recipe is on');
    click(env, 'makeEpisodeBtn');
    for (let i = 0; i < 60 && !/Your episode|stopped/.test($(env, 'eppanel').textContent); i++) await flush();
    const clean = $(env, 'eppanel').querySelectorAll('.eprow').find((r) => r.getAttribute('data-stage') === 'clean');
    assert.match(clean.className, /\bdone\b/, `${name}: ${$(env, 'eppanel').textContent}`);
    await keptAndJudged(env, name, cutOut);
  }
});
