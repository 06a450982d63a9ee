// The Studio's export under node, in the page with its modules and a scripted shell: where the
// file goes, what runs in which order, the export EDL, the end toast and the numbers, and every
// failure ending on its sentence without a numbers card of an older file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { run, value, flush } from './support/page_env.mjs';
import { source } from './support/studio_source.mjs';
import { studioPage } from './support/studio_kit.mjs';
import { recordedAnswer, recordedDocument } from './support/recorded_answers.mjs';

const MIX = { wav_path: '/tmp/mix.wav', in_lufs: -22, out_lufs: -14.02, gain_db: 8, in_tp_dbtp: -9, out_tp_dbtp: -1.8 };
const EXPORTED = { out: '/home/u/Videos/Show.mp4', segments: 2, duration_s: 20, engine: 'ffmpeg', route_reason: 'captions',
  elapsed_ms: 4200, captions_burned: 0, audio_tp_dbtp: -1.2, overlaps_trimmed: 0, segments_dropped: 0 };

function page(answers = {}, store = new Map()) {
  return studioPage({ store, answers: {
    export_destination: () => JSON.stringify({ ...recordedDocument('export_destination'), token: 'tok-1', name: 'Show.mp4',
      dir: '/home/u/Videos', path: '/home/u/Videos/Show.mp4', asked: true }),
    studio_finish_pass: () => JSON.stringify(recordedAnswer('studio_finish_pass')),
    studio_mix_timeline: () => MIX,
    studio_export: () => JSON.stringify(EXPORTED),
    studio_export_interchange: () => ({ ok: true, srt: true, markers: 2 }),
    export_audio_m4a: () => recordedAnswer('export_audio_m4a'),
    export_list: () => JSON.stringify({ ...recordedAnswer('export_list'), entries: [] }),
    analyze_audio_perception: () => null,
    ...answers,
  } });
}
function program(env, { assets, clips, audio = null }) {
  env.window.__fixture = { assets, clips, audio };
  run(env, `(function (f) {
    state.project.name = 'Show';
    state.project.assets = {};
    Object.keys(f.assets).forEach(function (id) {
      var a = f.assets[id];
      state.project.assets[id] = { id: id, path: '/media/' + id + '.mov', url: 'asset://x/' + id, dur: a.dur, hasAudio: true,
        kind: a.kind || 'video', w: a.kind === 'audio' ? 0 : 1920, h: a.kind === 'audio' ? 0 : 1080, rot: 0, name: id, peaks: null };
    });
    var mk = function (c, i) { return Object.assign({ id: 'c' + i, gainKf: null, fadeIn: 0, fadeOut: 0, gainDb: 0 }, c); };
    state.project.tracks = [];
    if (f.clips.length) state.project.tracks.push({ id: 'v', kind: 'video', name: 'V1', gainDb: 0, muted: false, clips: f.clips.map(mk) });
    if (f.audio) state.project.tracks.push({ id: 'a', kind: 'audio', name: 'A1', gainDb: 0, muted: false, clips: f.audio.map(mk) });
    state.settings.finish = false;
  })(window.__fixture)`);
}
// Three-hour sources: the page never decodes them, so the mix goes to the (scripted) native mixer.
const LONG = 3 * 3600000;
const twoShots = (env) => program(env, { assets: { a: { dur: LONG }, b: { dur: LONG } },
  clips: [{ assetId: 'a', t0: 0, srcIn: 0, srcOut: 10000 }, { assetId: 'b', t0: 10000, srcIn: 5000, srcOut: 15000 }] });
const toasts = (env) => env.document.getElementById('toasts').childNodes.map((n) => n.textContent);
const asked = (env) => env.calls.map((c) => c.command).filter((c) => /^(studio_|export_)/.test(c));
async function settle(env, p) {
  const out = await p;
  await flush();
  return out;
}

test('a video export: destination first, then the mix, the file and the timeline; the EDL and the end toast', async () => {
  const env = await page();
  twoShots(env);
  await settle(env, run(env, 'doExport()'));
  assert.deepEqual(asked(env), ['export_destination', 'studio_mix_timeline', 'studio_export', 'studio_export_interchange']);
  const dest = env.calls.find((c) => c.command === 'export_destination').args;
  assert.deepEqual(dest, { mode: 'ask', suggestedName: 'Show.mp4', ext: 'mp4' });
  const ex = env.calls.find((c) => c.command === 'studio_export').args;
  assert.equal(ex.destinationToken, 'tok-1');
  assert.equal(ex.outFilename, 'Show.mp4');
  const edl = JSON.parse(ex.edlJson);
  assert.deepEqual([edl.w, edl.h, edl.name, edl.audio_wav, edl.duration_s, edl.delivery_ceiling_dbtp, edl.caption_preset],
    [1920, 1080, 'Show', '/tmp/mix.wav', 20, -1, 'off']);
  assert.deepEqual(edl.asset_durations, { '/media/a.mov': 10800, '/media/b.mov': 10800 });
  assert.deepEqual(edl.video.map((s) => [s.path, s.src_in_s, s.src_out_s, s.t0_s]), [['/media/a.mov', 0, 10, 0], ['/media/b.mov', 5, 15, 10]]);
  assert.deepEqual(edl.audio_segments.map((s) => [s.path, s.t0_s]), [['/media/a.mov', 0], ['/media/b.mov', 10]]);
  assert.equal('source_w' in edl, false, 'two sources: no single-source geometry');
  assert.equal(edl.captions.length, 0);
  const end = toasts(env).at(-1);
  assert.match(end, /Exported · 1 cut · 20s/);
  assert.match(end, /saved to Videos · ffmpeg: captions 4\.2s · -14\.0 LUFS, file peak -1\.2 dBTP · timeline written \(\.fcpxml \+ \.otio \+ \.srt, 2 markers\)/);
  const numbers = value(env, 'state.reports.numbers');
  assert.ok(numbers && numbers.text.length > 0);
  const logged = env.calls.filter((c) => c.command === 'log_bridge_event' && c.args.event === 'render-numbers');
  assert.deepEqual(logged.map((c) => c.args.data.text), [numbers.text], 'one string on screen and in the log');
  assert.equal(env.document.getElementById('numpanel').classList.contains('hide'), false);
  // What the page leaves on the window: its start-up promise, the hooks a native menu item can call
  // and the shared modules' guards against a second install. Every report of the export lives in
  // the edit state.
  assert.deepEqual(value(env, "Object.keys(window).filter(function (k) { return k.indexOf('__marlow') === 0; }).sort()"),
    ['__marlowAddSound', '__marlowBooted', '__marlowCrashInstalled', '__marlowExportAudio', '__marlowNewProject',
      '__marlowOfflineWatcher', '__marlowShowShortcuts']);
  assert.deepEqual(value(env, 'Object.keys(state.reports).filter(function (k) { return state.reports[k]; }).sort()'),
    ['interchange', 'master', 'numbers', 'seamTone']);
});

test('destinations: a cancel runs nothing, a failed call exports into Downloads', async () => {
  const rows = [
    // [name, destination answer, runs the export, where]
    ['cancelled panel', { cancelled: true }, false, null],
    ['thrown call', new Error('no portal'), true, 'Downloads'],
    ['non-JSON text', 'Traceback', true, 'Downloads'],
    ['no token', { ok: true }, true, 'Downloads'],
    ['null from a missing native side', null, true, 'Downloads'],
  ];
  for (const [name, answer, runs, where] of rows) {
    const env = await page({ export_destination: answer instanceof Error ? answer : () => answer });
    twoShots(env);
    await settle(env, run(env, 'doExport()'));
    if (!runs) {
      assert.deepEqual(asked(env), ['export_destination'], name);
      assert.match(toasts(env).at(-1), /Export cancellednothing was written/, name);
      continue;
    }
    const ex = env.calls.find((c) => c.command === 'studio_export');
    assert.ok(ex, name);
    assert.equal(ex.args.destinationToken, null, name);
    assert.match(toasts(env).at(-1), new RegExp('saved to ' + where), name);
  }
});

test('an audio-only project, an unreachable picture and an empty timeline', async () => {
  const env = await page();
  program(env, { assets: { m: { dur: LONG, kind: 'audio' } }, clips: [], audio: [{ assetId: 'm', t0: 0, srcIn: 0, srcOut: 20000 }] });
  await settle(env, run(env, 'doExport()'));
  assert.ok(toasts(env).some((t) => t.includes('This program has no picture, so it exports as audio')));
  assert.deepEqual(asked(env), ['export_destination', 'studio_mix_timeline', 'export_audio_m4a']);
  assert.deepEqual(env.calls.find((c) => c.command === 'export_destination').args, { mode: 'ask', suggestedName: 'Show.m4a', ext: 'm4a' });
  assert.match(toasts(env).at(-1), /Audio exported · 20s.*saved to Videos · -14\.0 LUFS, mix peak -1\.8 dBTP/);

  const lost = await page();
  program(lost, { assets: {}, clips: [{ id: 'x1', assetId: 'gone', t0: 0, srcIn: 0, srcOut: 1000 }, { id: 'x2', assetId: 'gone2', t0: 1000, srcIn: 0, srcOut: 1000 }] });
  run(lost, "state.project.tracks[0].clips[0].id = 'x1'; state.project.tracks[0].clips[1].id = 'x2'");
  await settle(lost, run(lost, 'doExport()'));
  assert.deepEqual(asked(lost), []);
  assert.match(toasts(lost).at(-1), /The picture on this timeline cannot be reached, so nothing was exported2 clips lost their media record: x1, x2/);

  const empty = await page();
  await settle(empty, run(empty, 'doExport()'));
  await settle(empty, run(empty, 'doExportAudio()'));
  assert.deepEqual(asked(empty), []);
  assert.equal(toasts(empty).filter((t) => t.includes('There is nothing on the timeline to export')).length, 2);
});

test('failures end on their sentence and leave no numbers card of an older file', async () => {
  const rows = [
    // [name, answers, sentence]
    ['the mix has no file', { studio_mix_timeline: () => ({ legs: [] }) }, 'Export failed: native mix returned no file'],
    ['the export answers garbage', { studio_export: () => 'not json' }, 'Export failed: the export wrote no file'],
    ['the export refuses', { studio_export: new Error('x'.repeat(400)) }, 'Export failed: ' + 'x'.repeat(160)],
  ];
  for (const [name, answers, sentence] of rows) {
    const env = await page();
    twoShots(env);
    await settle(env, run(env, 'doExport()'));
    assert.ok(value(env, 'state.reports.numbers'), name + ': the first export has numbers');
    Object.assign(env.answers, answers);
    await settle(env, run(env, 'doExport()'));
    const last = env.document.getElementById('toasts').childNodes.at(-1).childNodes[0].textContent;
    assert.equal(last, '\u26a0' + sentence, name);
    assert.equal(value(env, 'state.reports.numbers'), null, name);
    assert.equal(env.document.getElementById('numpanel').classList.contains('hide'), true, name);
  }
  // The interchange never fails an export.
  const env = await page({ studio_export_interchange: new Error('disk full') });
  twoShots(env);
  await settle(env, run(env, 'doExport()'));
  assert.match(toasts(env).at(-1), /timeline files NOT written/);
  assert.deepEqual(value(env, 'state.reports.interchange'), { ok: false, error: 'disk full' });
});

test('route words, preferences and the exports list', async () => {
  const env = await page();
  const rows = [
    [null, 'stylized'], ['', 'stylized'], ['multi-source', 'multiple angles'], ['native-failed: encoder', 'native fell back'],
    ['not-macos', 'this platform'], ['some-new-reason', 'some new reason'], ['__proto__', ' proto  '.replace(/ /g, '_').replace(/_/g, ' ')],
  ];
  for (const [reason, words] of rows) {
    env.window.__r = reason;
    assert.equal(value(env, 'routeWhy(window.__r)'), reason === '__proto__' ? '__proto__' : words, String(reason));
  }
  for (const [stored, want] of [['1', true], ['0', false], [1, true], [0, false], [true, true], [false, false], ['yes', true], [null, true], [NaN, true]]) {
    env.window.__v = stored;
    assert.equal(value(env, 'prefBool(window.__v, true)'), want, String(stored));
  }
  const store = new Map([['studio-prefs\u0000finish-sound', '0'], ['studio-prefs\u0000export-ask', '0']]);
  const p2 = await page({}, store);
  assert.equal(p2.document.getElementById('finishBtn').textContent, 'Finish: off (raw)');
  assert.equal(value(p2, 'exportAsk()'), false);
  p2.document.getElementById('finishBtn').dispatchEvent(new p2.window.Event('click'));
  await flush();
  assert.equal(store.get('studio-prefs\u0000finish-sound'), '1');
  assert.equal(value(p2, 'state.settings.finish'), true);

  const now = value(env, 'Date.now()');
  // The ledger's answer as the native command gave it, then the same shape with this test's rows.
  const recorded = recordedAnswer('export_list');
  env.answers.export_list = () => JSON.stringify(recorded);
  await settle(env, run(env, 'showExportsPanel()'));
  assert.match(env.document.getElementById('exportsPanel').textContent, new RegExp('^' + recorded.entries.length + ' files'));
  assert.ok(recorded.entries.length > 0);
  const [gone, present] = recorded.entries;
  const ledgerRows = [
    { ...present, id: 'e1', name: 'Show <b>.mp4', kind: 'studio_export', engine: 'avfoundation', duration_s: 95, bytes: 5 * 1024 * 1024 + 1, at_ms: now - 3 * 3600e3, dir: '/home/u/Videos', exists: true, sidecars: ['Show.fcpxml', { name: 'Show.srt', exists: false }] },
    { ...gone, id: 'e2', name: 'Old.m4a', kind: 'export_audio_m4a', engine: 'ffmpeg', duration_s: 0, bytes: 2048, at_ms: now - 30e3, dir: '/x', exists: false },
  ];
  for (const [i, r] of ledgerRows.entries()) assert.deepEqual(Object.keys(r).sort(), Object.keys(recorded.entries[1 - i]).sort(), 'the recorded shape');
  env.answers.export_list = () => JSON.stringify({ ...recorded, entries: ledgerRows });
  await settle(env, run(env, 'showExportsPanel()'));
  const panel = env.document.getElementById('exportsPanel');
  const html = panel.textContent;
  assert.match(html, /^2 files/);
  assert.equal(panel.querySelectorAll('b')[0].textContent, 'Show <b>.mp4', 'names are escaped, never markup');
  assert.match(html, /Video · native · 1:35 · 5\.0 MB · 3 hours ago · Videos/);
  assert.match(html, /Audio · ffmpeg · just now · not where it was left/);
  assert.equal(panel.querySelectorAll('button').filter((b) => b.getAttribute('data-reveal')).length, 1, 'no Show button for a moved file');
  // Show: a moved file says so and the list is read again; a failed call names its error.
  env.answers.export_reveal = () => false;
  const lists = env.calls.filter((c) => c.command === 'export_list').length;
  panel.querySelectorAll('button').find((b) => b.getAttribute('data-reveal') === 'e1').dispatchEvent(new env.window.Event('click'));
  await flush();
  assert.deepEqual(env.calls.filter((c) => c.command === 'export_reveal').map((c) => c.args), [{ id: 'e1' }]);
  assert.match(toasts(env).at(-1), /That file is not where it was leftit was moved, renamed or deleted/);
  assert.equal(env.calls.filter((c) => c.command === 'export_list').length, lists + 1);
  env.answers.export_reveal = new Error('y'.repeat(300));
  await settle(env, run(env, "revealExport('e1')"));
  assert.equal(toasts(env).at(-1).replace(/^\W/, ''), 'Could not show that file' + 'y'.repeat(120));
  env.answers.export_list = () => { throw new Error('ledger unreadable'); };
  await settle(env, run(env, 'showExportsPanel()'));
  assert.match(env.document.getElementById('exportsPanel').textContent, /^0 filesNothing exported yet/);
});

// A command rejects with its sentence, or with its owner's refusal record; either way the person
// reads the sentence, never the record's JSON. Both fed as the native side sends them (recorded by
// the bridge's rejection test).
test('Show in the exports list: a refused call names its sentence, sent alone or in a refusal record', async () => {
  const env = await page();
  const recorded = recordedAnswer('export_list');
  const row = { ...recorded.entries[1], id: 'e1', name: 'Show.mp4', dir: '/home/u/Videos', exists: true };
  env.answers.export_list = () => JSON.stringify({ ...recorded, entries: [row] });
  await settle(env, run(env, 'showExportsPanel()'));
  const sentence = recordedAnswer('export_reveal.rejected');
  const record = recordedAnswer('editor_local_list.rejected');
  assert.equal(typeof sentence, 'string');
  assert.deepEqual(Object.keys(record), ['code', 'field', 'sentence']);
  for (const [what, rejection, words] of [['a sentence', sentence, sentence], ['a refusal record', record, record.sentence]]) {
    env.answers.export_reveal = () => Promise.reject(rejection);
    const show = env.document.getElementById('exportsPanel').querySelectorAll('button').find((b) => b.getAttribute('data-reveal') === 'e1');
    assert.ok(show, what);
    show.dispatchEvent(new env.window.Event('click'));
    await flush();
    assert.equal(toasts(env).at(-1).replace(/^\W/, ''), 'Could not show that file' + words, what);
  }
});

// Raw versus finished: what the native pass answers (the legs already level matched).
const AB = {
  ok: true,
  legs: { raw: { lufs: -14.04, tp_dbtp: -2.31, gain_db: -1.5 }, finished: { lufs: -14.01, tp_dbtp: -1.92, gain_db: 3.25,
    short_term: { min_lufs: -19.5, max_lufs: -11.25, windows: 37 }, seams: { measured: 4, below: 1, floor_dbfs: -60, quietest_dbfs: -71.5 } } },
  region: { start_s: 12.5, length_s: 40, seams: 4, how: 'the 40 seconds holding the most seams' },
  level_match: { difference_lu: 0.03 },
  finish: { chain: 'high-pass at 80 Hz', voices: 1 },
  how_measured: "ffmpeg's EBU R128 meter on each written leg",
  files: { raw_wav: '/tmp/ab x/raw.wav', finished_wav: '/tmp/ab x/finished.wav' },
};
// Audio elements that record what they were asked to play.
function players(env) {
  const made = [];
  const make = env.document.createElement.bind(env.document);
  env.document.createElement = (tag) => {
    const el = make(tag);
    if (String(tag).toLowerCase() === 'audio') {
      el.log = [];
      el.play = () => { el.log.push('play'); return Promise.resolve(); };
      el.pause = () => { el.log.push('pause'); };
      made.push(el);
    }
    return el;
  };
  return made;
}

test('the A/B: the pair asked of the finish pass, its block, the card, its players and the copy', async () => {
  const env = await page({ studio_finish_pass: (a) => (a.mode === 'ab' ? JSON.stringify(AB) : MIX) });
  const made = players(env);
  assert.equal(await settle(env, run(env, 'runAb()')), null, 'an empty timeline is refused');
  assert.equal(env.calls.filter((c) => c.command === 'studio_finish_pass').length, 0);
  assert.match(toasts(env).at(-1), /There is nothing to compare yetthe A\/B needs a timeline to build the pair from/);

  twoShots(env);
  run(env, "showNumbersPanel('older numbers', { breaches: [], skips: [] })");
  // The region goes along only when both ends are given.
  for (const [opts, want] of [[undefined, []], [{ regionStartS: 2, regionS: 10 }, [2, 10]], [{ regionStartS: 2 }, []], [{ regionStartS: NaN, regionS: 10 }, []]]) {
    env.window.__o = opts;
    await settle(env, run(env, 'runAb(window.__o)'));
    const call = env.calls.filter((c) => c.command === 'studio_finish_pass').at(-1).args;
    assert.equal(call.mode, 'ab');
    assert.deepEqual([call.regionStartS, call.regionS].filter((v) => v !== undefined), want, JSON.stringify(opts));
    const plan = JSON.parse(call.planJson);
    assert.equal(plan.duration_s, 20, 'the plan of the whole program');
    assert.deepEqual(plan.seams_s, [10]);
  }
  const kept = value(env, 'state.reports.ab');
  const lines = kept.text.split('\n');
  assert.equal(lines[0], 'RAW vs FINISHED  40.00s from 12.50s, 4 seams (the 40 seconds holding the most seams)');
  assert.equal(lines[2], '  level matched, 0.03 LU apart');
  assert.ok(lines.includes('  integrated -14.04 LUFS, true peak -2.31 dBTP'), kept.text);
  assert.ok(lines.includes('  short-term -19.50 to -11.25 LUFS over 37 windows'), kept.text);
  assert.ok(lines.includes('  4 seams, 1 below -60.00 dBFS, quietest -71.50 dBFS'), kept.text);
  assert.ok(lines.includes('  seams not measured'), 'the raw leg carries no seam reading');
  assert.match(kept.text, /^applied  raw -1\.50 dB, finished 3\.25 dB$/m);
  assert.equal(lines.at(-1), "  ffmpeg's EBU R128 meter on each written leg");
  assert.match(toasts(env).at(-1), /Raw and finished are readylevel matched to 0\.03 LU apart\. Play one, then the other\./);
  const card = env.document.getElementById('abpanel');
  assert.equal(card.classList.contains('hide'), false);
  assert.equal(env.document.getElementById('numpanel').classList.contains('hide'), true, 'the A/B card takes the numbers card down');
  assert.equal(card.querySelector('pre').textContent, kept.text, 'one text on the card and in the record');

  // Players: a leg plays from the loopback with no gain, says so and says when it ends; Stop pauses it.
  const line = () => env.document.getElementById('abLine').textContent;
  env.document.getElementById('abPlayRaw').click();
  assert.equal(made.at(-1).src, 'http://127.0.0.1:4567/s3cret/' + encodeURIComponent('/tmp/ab x/raw.wav'));
  assert.equal(line(), 'playing raw, level matched');
  made.at(-1).dispatchEvent(new env.window.Event('ended'));
  assert.equal(line(), 'raw finished playing');
  env.document.getElementById('abPlayFinished').click();
  const fin = made.at(-1);
  env.document.getElementById('abPlayRaw').click();
  assert.deepEqual(fin.log, ['play', 'pause'], 'a second leg stops the first');
  fin.dispatchEvent(new env.window.Event('ended'));
  assert.equal(line(), 'playing raw, level matched', 'a stopped leg ending says nothing');
  env.document.getElementById('abStop').click();
  assert.deepEqual(made.at(-1).log, ['play', 'pause']);
  assert.equal(line(), '');
  env.document.getElementById('abPlayFinished').click();
  env.document.getElementById('abDismiss').click();
  assert.deepEqual(made.at(-1).log, ['play', 'pause'], 'dismissing the card stops playback');
  assert.equal(card.classList.contains('hide'), true);

  // The copy: the copy command's false is checked against what the clipboard holds.
  let held = '';
  env.window.navigator.clipboard = { writeText: () => Promise.reject(new Error('no')), readText: () => Promise.resolve(held) };
  env.document.execCommand = () => { held = kept.text; return false; };
  await settle(env, run(env, 'runAb()'));
  const copy = env.document.getElementById('abCopy');
  copy.click();
  await flush();
  assert.equal(copy.textContent, 'Copied');
  assert.deepEqual(value(env, 'state.ui.lastCopy.what'), 'The A/B numbers');
  assert.match(toasts(env).at(-1), /The A\/B numbers copiedon the clipboard, ready to paste/);
});

test('hostile A/B answers end on their sentence with a bounded block', async () => {
  const rows = [
    // [name, answer, the toast's end or null when the pair is ready]
    ['no legs', { ok: true, region: AB.region }, 'Could not build the A/B: the A/B returned nothing to listen to'],
    ['legs as a list', { ...AB, legs: [1, 2] }, 'Could not build the A/B: the A/B returned nothing to listen to'],
    ['not JSON', 'garbage{', 'Could not build the A/B: the A/B returned nothing to listen to'],
    ['a thrown call', new Error('x'.repeat(300)), 'Could not build the A/B: ' + 'x'.repeat(160)],
    ['NaN and infinity', { ...AB, legs: { raw: { lufs: NaN, tp_dbtp: Infinity }, finished: {} }, level_match: { difference_lu: -Infinity } }, null],
    ['huge texts', { ...AB, region: { ...AB.region, how: 'h\n'.repeat(500000) }, how_measured: Array(100000).fill('m'.repeat(1000)) }, null],
  ];
  for (const [name, answer, fails] of rows) {
    const env = await page({ studio_finish_pass: () => (answer instanceof Error ? answer : typeof answer === 'string' ? answer : JSON.stringify(answer)) });
    twoShots(env);
    const out = await settle(env, run(env, 'runAb()'));
    if (fails) {
      assert.equal(out, null, name);
      assert.equal(toasts(env).at(-1).replace(/^\W/, ''), fails + 'forty seconds, both through the same master, level matched', name);
      assert.equal(env.document.getElementById('abpanel').classList.contains('hide'), true, name);
      continue;
    }
    const text = value(env, 'state.reports.ab.text');
    assert.ok(text.length < 20000, name + ': ' + text.length);
    assert.equal(text.split('\n')[0].includes('\n'), false);
    if (name === 'NaN and infinity') {
      assert.match(text, /integrated not measured LUFS, true peak not measured dBTP/);
      assert.equal(env.document.getElementById('abpanel').querySelector('.verdict').textContent, 'level match not possible');
      assert.match(toasts(env).at(-1), /Raw and finished are readyplay one, then the other$/);
    }
  }
});

test('the export menu: placed under its button, each item closing it but the ask toggle, a press outside closing it', async () => {
  const store = new Map();
  const env = await page({}, store);
  const $ = (id) => env.document.getElementById(id);
  const more = $('exportMoreBtn');
  env.window.innerWidth = 1000;
  for (const [right, want] of [[300, 36], [100, 8], [1000, 728]]) {
    more.getBoundingClientRect = () => ({ left: right - 20, right, top: 10, bottom: 40 });
    more.click();
    assert.equal($('exportMenu').classList.contains('hide'), false);
    assert.equal(more.getAttribute('aria-expanded'), 'true');
    assert.deepEqual([$('exportMenu').style.left, $('exportMenu').style.top, $('exportMenu').style.width], [want + 'px', '48px', '264px'], String(right));
    more.click();
    assert.equal($('exportMenu').classList.contains('hide'), true);
    assert.equal(more.getAttribute('aria-expanded'), 'false');
  }
  assert.deepEqual(['exMenuVideo', 'exMenuAudio', 'exMenuAsk', 'exMenuList'].map((id) => $(id).textContent),
    ['Export video', 'Export audio only', 'Ask where to save: on', 'Exports…']);
  more.click();
  $('exMenuAsk').click();
  await flush();
  assert.equal($('exportMenu').classList.contains('hide'), false, 'the ask toggle leaves the menu open');
  assert.equal(store.get('studio-prefs\u0000export-ask'), '0');
  assert.equal($('exMenuAsk').textContent, 'Ask where to save: off');
  assert.equal($('exMenuAskLine').textContent, 'exports go straight to the last folder you chose');
  // A press inside stays; one outside closes.
  env.window.__t = $('exMenuAsk');
  run(env, 'exportMenuPointer({ target: window.__t })');
  assert.equal($('exportMenu').classList.contains('hide'), false);
  env.window.__t = $('timeline') || env.document.body;
  run(env, 'exportMenuPointer({ target: window.__t })');
  assert.equal($('exportMenu').classList.contains('hide'), true);
  assert.equal(more.getAttribute('aria-expanded'), 'false');
  // Items close the menu and run: audio only asks for an .m4a in auto mode; Exports… opens the list.
  twoShots(env);
  more.click();
  $('exMenuAudio').click();
  assert.equal($('exportMenu').classList.contains('hide'), true);
  await flush();
  assert.deepEqual(env.calls.find((c) => c.command === 'export_destination').args, { mode: 'auto', suggestedName: 'Show.m4a', ext: 'm4a' });
  more.click();
  $('exMenuList').click();
  await flush();
  assert.equal($('exportMenu').classList.contains('hide'), true);
  assert.equal($('exportsPanel').classList.contains('hide'), false);
  // The older entry point and the menu hook run the same export.
  assert.equal(value(env, 'window.exportAudioOnly === doExportAudio && window.__marlowExportAudio === doExportAudio'), true);
  // The shortcut sheet's "export audio only" closes the sheet and asks for one destination, once.
  const asked = () => env.calls.filter((c) => c.command === 'export_destination').length;
  const before = asked();
  $('shortcuts').classList.remove('hide');
  $('shortcutsExportAudio').click();
  await flush();
  assert.equal($('shortcuts').classList.contains('hide'), true);
  assert.equal(asked() - before, 1, 'one press, one export');
});

test('New leaves nothing of the last project on screen: its words, its length in the context line, its numbers card', async () => {
  const env = await page();
  twoShots(env);
  run(env, `state.project.transcript = { words: [{ text: 'hello', start_ms: 0, end_ms: 400, assetId: 'a' },
    { text: 'there', start_ms: 500, end_ms: 900, assetId: 'a' }] };
    renderTranscript(); intentContextRender();`);
  const click = (id) => env.document.getElementById(id).click();
  click('exportBtn');
  for (let i = 0; i < 10; i++) await flush();
  const box = env.document.getElementById('transcript');
  const numpanel = env.document.getElementById('numpanel');
  assert.equal(numpanel.classList.contains('hide'), false, 'the export left its numbers card open');
  assert.match(box.textContent, /hello/);
  assert.equal(env.document.getElementById('intentCtx').textContent, 'Project · 0:20');
  // New, then New again to confirm, as the button asks.
  click('newProjBtn');
  click('newProjBtn');
  for (let i = 0; i < 10; i++) await flush();
  assert.match(toasts(env).at(-1), /^✓New project/);
  assert.equal(numpanel.classList.contains('hide'), true, 'the numbers card went with its project');
  assert.equal(env.document.getElementById('numbersBtn').style.display, 'none', 'and so did its button');
  assert.doesNotMatch(box.textContent, /hello|there/);
  assert.match(box.textContent, /^No transcript yet/);
  assert.equal(env.document.getElementById('intentCtx').textContent, 'Project · 0:00');
  assert.ok(Object.values(value(env, 'state.reports')).every((r) => r === null), 'no report of the last project is kept');
});
