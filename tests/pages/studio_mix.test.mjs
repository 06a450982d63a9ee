// The Studio's mix under node, in the page with its modules: the plan the native side mixes
// from, the route a program takes (finish pass, native mixer, the page), what each route
// reports, and the in-page mix's chunked write, with the shell's answers scripted.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { run, value } from './support/page_env.mjs';
import { source } from './support/studio_source.mjs';
import { studioPage } from './support/studio_kit.mjs';

const require = createRequire(import.meta.url);
const Master = require('../../shared/master-chain.js');

function page(answers = {}) {
  return studioPage({ answers, setup: (env) => { env.window.btoa = (s) => Buffer.from(s, 'latin1').toString('base64'); } });
}

// A program: assets {id: {dur, hasAudio, path}}, tracks [{kind, name, clips: [{assetId, t0, srcIn, srcOut, ...}]}].
function program(env, { assets, tracks, words = null, sound = null }) {
  env.window.__fixture = { assets, tracks, words, sound };
  run(env, `(function (f) {
    state.project.assets = {};
    Object.keys(f.assets).forEach(function (id) {
      var a = f.assets[id];
      state.project.assets[id] = { id: id, path: a.path === undefined ? '/media/' + id + '.mov' : a.path, url: 'asset://x/' + id,
        dur: a.dur, hasAudio: a.hasAudio !== false, kind: a.kind || 'video', name: id, peaks: null };
    });
    state.project.tracks = f.tracks.map(function (t, i) {
      return { id: 'tr' + i, kind: t.kind, name: t.name, gainDb: t.gainDb || 0, muted: !!t.muted, clips: t.clips.map(function (c, j) {
        return Object.assign({ id: 'c' + i + '-' + j, gainKf: null, fadeIn: 0, fadeOut: 0, gainDb: 0 }, c);
      }) };
    });
    state.project.transcript = f.words ? { words: f.words } : null;
    state.project.sound = f.sound;
  })(window.__fixture)`);
}
const clip = (assetId, t0, srcIn, srcOut, more = {}) => ({ assetId, t0, srcIn, srcOut, ...more });
const V1 = (...clips) => ({ kind: 'video', name: 'V1', clips });
const SFX = (...clips) => ({ kind: 'audio', name: 'SFX', clips });
const plan = (env, ms = 60000, seams = []) => {
  env.window.__seams = seams;
  return value(env, `buildMixPlan(${ms}, window.__seams)`);
};

test('plans: the footage tracks, the sound lane, the server track and the dip', async () => {
  const env = await page();
  // Footage only: no duck_exempt anywhere, no dip, the master settings, the bed.
  program(env, { assets: { a: { dur: 20000 }, m: { dur: 30000, kind: 'audio' } },
    tracks: [V1(clip('a', 0, 1000, 11000, { gainDb: -6, fadeIn: 120 })), { kind: 'audio', name: 'A1', clips: [clip('m', 0, 0, 30000)] }] });
  let p = plan(env, 30000, [1.5, NaN, 4]);
  assert.deepEqual([p.rate, p.ch, p.duration_s, p.target_lufs, p.ceiling_dbtp, p.tolerance_lu, p.max_passes],
    [48000, 2, 30, -14, -1.7, 0.3, 4]);
  assert.deepEqual(p.seams_s, [1.5, 4]);
  assert.equal(p.duck, null);
  assert.deepEqual(p.tracks.map((t) => [t.kind, t.name, t.dialogue, 'duck_exempt' in t]), [['video', 'V1', true, false], ['audio', 'A1', false, false]]);
  const v = p.tracks[0].clips[0];
  assert.deepEqual([v.path, v.src_in_s, v.t0_s, v.dur_s], ['/media/a.mov', 1, 0, 10]);
  assert.equal(v.env[0].t_s, 0);
  assert.equal(v.env[0].gain, 0, 'the fade starts from silence');
  assert.ok(Math.abs(v.env[v.env.length - 1].gain - 10 ** (-6 / 20)) < 1e-9);
  assert.ok(v.env.every((e, i) => i === 0 || e.t_s >= v.env[i - 1].t_s));
  assert.deepEqual(p.room_tone, { source_path: '/media/m.mov' }, 'the path with the most seconds is the bed');

  // The sound lane is planned as sound, exempt from the dip; its clips dip for their events.
  const placed = [{ id: 1, path: '/lib/boom.wav', t0_s: 2, src_in_s: 0, dur_s: 1, ev_end_s: 3.5, gain_db: -3, is_ambient: false },
    { id: 2, path: null, t0_s: 9, dur_s: 1 }];
  program(env, { assets: { a: { dur: 20000 }, 'snd-1': { dur: 1000, kind: 'audio', path: '/lib/boom.wav' }, hand: { dur: 800, kind: 'audio' } },
    tracks: [V1(clip('a', 0, 0, 20000)), SFX(clip('snd-1', 2000, 0, 1000), clip('hand', 6000, 0, 800))],
    sound: { from: 'sfx', on_lane: true, duck: null, placed } });
  p = plan(env, 20000);
  assert.deepEqual(p.tracks.map((t) => [t.kind, t.dialogue, t.duck_exempt]), [['video', true, undefined], ['sound', false, true]]);
  assert.deepEqual(p.duck, { picks: [{ start: 2, end: 3.5, is_ambient: false }, { start: 6, end: 6.8, is_ambient: false }] },
    'the event end for a placement, its own length for a clip dragged by hand');

  // Undo empties the lane: no dip, though the record still lists its placements.
  run(env, 'state.project.tracks[1].clips = []');
  p = plan(env, 20000);
  assert.equal(p.duck, null);
  assert.equal(p.tracks.length, 1);

  // Server sound off the lane: its own track after the footage; a placement with no file is not in it.
  program(env, { assets: { a: { dur: 20000 } }, tracks: [V1(clip('a', 0, 0, 20000, { aud: false }))],
    sound: { from: 'sfx', on_lane: false, duck: null, placed } });
  p = plan(env, 20000);
  assert.deepEqual(p.tracks, [{ gain_db: 0, kind: 'sound', name: 'Sound', dialogue: false, duck_exempt: true,
    clips: [{ path: '/lib/boom.wav', src_in_s: 0, t0_s: 2, dur_s: 1, env: [{ t_s: 0, gain: 10 ** (-3 / 20) }] }] }]);
  assert.deepEqual(p.duck, { picks: [{ start: 2, end: 3.5, is_ambient: false }, { start: 9, end: 10, is_ambient: false }] });
  assert.equal(value(env, 'planHasAudio(buildMixPlan(20000, []))'), true);
  assert.equal(value(env, 'planHasVoices(buildMixPlan(20000, []))'), false);

  // More than 4,000 seams keep the first 4,000.
  p = plan(env, 20000, Array.from({ length: 4100 }, (_, i) => i / 10));
  assert.equal(p.seams_s.length, 4000);
  assert.equal(p.seams_s[3999], 399.9);
});

test('plans: two voices over one reference mic, turns behind their flag', async () => {
  const env = await page();
  const words = [];
  for (let i = 0; i < 20; i++) words.push({ assetId: 'a', start_ms: i * 500, end_ms: i * 500 + 400, speaker: i < 10 ? 0 : 1, text: 'w' });
  program(env, { assets: { a: { dur: 10000 } }, tracks: [V1(clip('a', 0, 0, 10000))], words });
  let p = plan(env, 10000);
  assert.equal(p.voices, 2);
  assert.equal(p.tracks[0].clips.length, 1, 'one dialogue piece per clip while the flag is off');
  run(env, 'MIX_FLAGS.perVoiceChain = true');
  p = plan(env, 10000);
  const pieces = p.tracks[0].clips;
  assert.deepEqual(pieces.map((c) => [c.speaker, c.src_in_s, c.dur_s]), [['spk0', 0, 4.95], ['spk1', 4.95, 5.05]]);
  assert.ok(pieces.every((c) => c.env.length >= 1));
  // A back-channel under 700 ms folds into the turn before it.
  words.splice(5, 1, { assetId: 'a', start_ms: 2500, end_ms: 2700, speaker: 1, text: 'mm' });
  program(env, { assets: { a: { dur: 10000 } }, tracks: [V1(clip('a', 0, 0, 10000))], words });
  assert.equal(value(env, 'speakerTurns(state.project.tracks[0].clips[0]).length'), 2);
  // A J-cut head: no turns.
  run(env, 'state.project.tracks[0].clips[0].aHead = -200');
  assert.equal(value(env, 'speakerTurns(state.project.tracks[0].clips[0])'), null);
});

// Scripted native answers, recording what each route asked.
function routes(answers) {
  return page({
    studio_finish_pass: () => JSON.stringify({ wav_path: '/tmp/fin.wav', in_lufs: -20, out_lufs: -14, gain_db: 6, in_tp_dbtp: -3,
      out_tp_dbtp: -1.8, sampled: true, analyzed_s: 60, program_s: 600, finish: { voices: 1 }, finish_ms: 900, load: 0.5,
      seam_tone: [{ t_s: 1 }], room_tone: { placed: true } }),
    studio_mix_timeline: () => ({ wav_path: '/tmp/mix.wav', in_lufs: -20, out_lufs: -14, duck: { applied: false } }),
    ...answers,
  });
}
async function route(env, ms) {
  run(env, 'state.reports.master = { old: true }; state.reports.duck = { old: true }; window.__pageRendered = 0;' +
    'window.OfflineAudioContext = function () { window.__pageRendered++; throw new Error("rendered in the page"); };');
  env.calls.length = 0;
  let out;
  try {
    out = await run(env, `mixToWav(${ms}, null, [])`);
  } catch (e) {
    out = 'error: ' + (e && e.message ? e.message : e);
  }
  const asked = env.calls.map((c) => c.command).filter((c) => /^studio_/.test(c));
  return { out, asked, paged: value(env, 'window.__pageRendered') };
}

test('routes: finish, native by length or sound or size, and the page', async () => {
  const env = await routes({});
  const footage = (dur, ms, more = {}) => program(env, { assets: { a: { dur } }, tracks: [V1(clip('a', 0, 0, ms))], ...more });
  const rows = [
    // [name, setup, program ms, finish on, expected route]
    ['finish on, ten minutes', () => footage(600000, 600000), 600000, true, 'studio_finish_pass'],
    ['finish off, ten minutes', () => footage(600000, 600000), 600000, false, 'studio_mix_timeline'],
    ['finish off, exactly eight minutes', () => footage(480000, 480000), 480000, false, 'studio_mix_timeline'],
    ['finish off, a hair under eight minutes', () => footage(479999, 479999), 479999, false, 'page'],
    ['finish off, five minutes', () => footage(300000, 300000), 300000, false, 'page'],
    ['a two-minute cut of a three-hour source', () => footage(3 * 3600000, 120000), 120000, false, 'studio_mix_timeline'],
    ['footage audio off with server sound, finish on', () => footage(60000, 60000, {
      tracks: [V1(clip('a', 0, 0, 60000, { aud: false }))],
      sound: { on_lane: false, placed: [{ id: 1, path: '/lib/x.wav', t0_s: 1, dur_s: 2 }] } }), 60000, true, 'studio_mix_timeline'],
    ['server sound, one minute, finish off', () => footage(60000, 60000, {
      sound: { on_lane: false, placed: [{ id: 1, path: '/lib/x.wav', t0_s: 1, dur_s: 2 }] } }), 60000, false, 'studio_mix_timeline'],
  ];
  for (const [name, setup, ms, fin, want] of rows) {
    setup();
    run(env, `state.settings.finish = ${fin}`);
    const r = await route(env, ms);
    if (want === 'page') {
      assert.deepEqual(r.asked, [], name);
      assert.equal(r.paged, 1, name);
      assert.equal(r.out, 'error: rendered in the page', name);
      assert.equal(value(env, 'state.reports.master'), null, name + ': the last render\'s numbers are cleared');
    } else {
      assert.deepEqual(r.asked, [want], name);
      assert.equal(r.paged, 0, name + ': a native route never falls back to the page');
    }
  }
  // The dip rides along in the plan of a program whose only sound is the server's.
  footage(60000, 60000, { tracks: [V1(clip('a', 0, 0, 60000, { aud: false }))],
    sound: { on_lane: false, placed: [{ id: 1, path: '/lib/x.wav', t0_s: 1, dur_s: 2 }] } });
  await route(env, 60000);
  const sent = JSON.parse(env.calls.find((c) => c.command === 'studio_mix_timeline').args.planJson);
  assert.deepEqual(sent.duck, { picks: [{ start: 1, end: 3, is_ambient: false }] });
});

test('routes: what each native answer reports, and the answers that fail', async () => {
  const env = await routes({});
  program(env, { assets: { a: { dur: 600000 } }, tracks: [V1(clip('a', 0, 0, 600000))] });
  run(env, 'state.settings.finish = true');
  let r = await route(env, 600000);
  assert.equal(r.out, '/tmp/fin.wav');
  assert.deepEqual(value(env, 'state.reports.master'), { gainDb: 6, inLufs: -20, outLufs: -14, inTpDbtp: -3, outTpDbtp: -1.8,
    lufsScope: 'sampled', peakScope: 'mix, full program', analyzedS: 60, programS: 600, shortTerm: null });
  assert.deepEqual(value(env, 'state.reports.seamTone'), { scope: 'native mix, finished, windows read back off the mix',
    seams: [{ t_s: 1 }], placed: true });
  assert.deepEqual(value(env, 'state.reports.finish'), { voices: 1, finish_ms: 900, load: { sources: 1 } },
    'a load that is not a record is none; the files mixed are counted from the plan');
  run(env, 'state.settings.finish = false');
  r = await route(env, 600000);
  assert.equal(r.out, '/tmp/mix.wav');
  assert.equal(value(env, 'state.reports.duck'), null, 'a dip the mixer did not apply is not reported');
  assert.deepEqual(value(env, 'state.reports.seamTone'), { scope: 'not-measured', seams: [] });
  assert.equal(value(env, 'state.reports.finish'), null);

  const hostile = [
    // [name, finish on, answer, sentence]
    ['finish without wav_path', true, { in_lufs: -14 }, 'the finish pass returned no file'],
    ['finish as non-JSON text', true, 'Traceback (most recent call last)', 'the finish pass returned no file'],
    ['native without wav_path', false, JSON.stringify({ legs: [] }), 'native mix returned no file'],
    ['native with a number for a path', false, { wav_path: 5 }, 'native mix returned no file'],
    ['native as null', false, null, 'native mix returned no file'],
    ['native refuses', false, new Error('the plan names a file that is not there'), 'the plan names a file that is not there'],
  ];
  for (const [name, fin, answer, sentence] of hostile) {
    env.answers[fin ? 'studio_finish_pass' : 'studio_mix_timeline'] = answer instanceof Error ? answer : () => answer;
    run(env, `state.settings.finish = ${fin}`);
    r = await route(env, 600000);
    assert.equal(r.out, 'error: ' + sentence, name);
    assert.equal(value(env, 'state.reports.master'), null, name + ': no numbers of an older file');
    assert.equal(r.paged, 0, name);
  }
  // NaN loudness in an answer is carried as not measured, never as a number.
  env.answers.studio_mix_timeline = () => '{"wav_path": "/tmp/m.wav", "in_lufs": NaN}';
  r = await route(env, 600000);
  assert.equal(r.out, 'error: native mix returned no file');
  env.answers.studio_mix_timeline = () => ({ wav_path: '/tmp/m.wav', in_lufs: NaN, out_lufs: null });
  r = await route(env, 600000);
  assert.equal(r.out, '/tmp/m.wav');
  assert.equal(value(env, 'Number.isFinite(state.reports.master.inLufs)'), false);
});

test('the page\'s mix: master report, room tone shifted by the gain, and 6 MiB chunks under one token', async () => {
  const chunks = [];
  const env = await page({ studio_write_audio_chunk: (a) => { chunks.push(a); return '/tmp/private/studio-mix-' + a.token + '.wav'; } });
  program(env, { assets: { a: { dur: 40000 } }, tracks: [V1(clip('a', 0, 0, 40000))] });
  // 40 s of a quiet stereo tone: a WAV a little over 7 MiB, so two chunks.
  const frames = 48000 * 40;
  env.window.__buf = (() => {
    const l = new Float32Array(frames);
    for (let i = 0; i < frames; i++) l[i] = 0.05 * Math.sin(i / 9) * (i > 96000 && i < 96000 + 4800 ? 0.01 : 1);
    return { numberOfChannels: 2, sampleRate: 48000, length: frames, getChannelData: () => l };
  })();
  const out = await run(env, 'writeInPageMix(window.__buf, 40000, [2])');
  assert.equal(chunks.length, 2);
  assert.match(chunks[0].token, /^[0-9a-z]{1,12}$/);
  assert.equal(chunks[1].token, chunks[0].token);
  assert.deepEqual(chunks.map((c) => c.append), [false, true]);
  assert.equal(out, '/tmp/private/studio-mix-' + chunks[0].token + '.wav');
  const bytes = Buffer.concat(chunks.map((c) => Buffer.from(c.b64, 'base64')));
  assert.equal(Buffer.from(chunks[0].b64, 'base64').length, 6291456);
  const want = Master.encodeWavReport(env.window.__buf);
  assert.equal(bytes.length, want.bytes.length);
  assert.ok(bytes.equals(Buffer.from(want.bytes)), 'the file is the writer\'s bytes, in order');
  const rep = value(env, 'state.reports.master');
  assert.equal(rep.lufsScope, 'full');
  assert.equal(rep.programS, 40);
  assert.ok(Math.abs(rep.gainDb - want.master.gainDb) < 1e-9);
  const tone = value(env, 'state.reports.seamTone');
  assert.equal(tone.scope, 'mix buffer, master gain applied');
  assert.equal(tone.placed, false);
  assert.match(tone.reason, /under 8 minutes/);
  assert.ok(Array.isArray(tone.seams));
  assert.deepEqual(value(env, "Object.keys(window).filter(function (k) { return /^__marlowLast/.test(k); })"), [],
    'the mix\'s reports live in the edit state, never on the window');

  // A chunk write that fails fails the mix with its sentence.
  env.answers.studio_write_audio_chunk = new Error('open: a link stands at the mix file\'s name');
  await assert.rejects(run(env, 'writeInPageMix({ numberOfChannels: 1, sampleRate: 48000, length: 10, getChannelData: function () { return new Float32Array(10); } }, 1, [])'),
    (e) => String(e && e.message ? e.message : e).includes('a link stands'));
});
