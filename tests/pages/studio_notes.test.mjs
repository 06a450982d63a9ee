// Typed notes on the Studio page, the way a person gives them: words picked in the transcript
// panel or a clip pressed on the timeline, the note typed into the note field and sent with Enter,
// the rows read in "What changed" under the stage, and Ctrl+Z pressed once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { run, value, flush } from './support/page_env.mjs';
import { source } from './support/studio_source.mjs';
import { studioPage } from './support/studio_kit.mjs';


// The shell's answers this page needs: an empty key-value store, no analysis spine (so the clean
// pass works from the transcript alone), a file picker the person cancels and an export
// destination the person cancels.
function answers(extra = {}) {
  return {
    kv_get: () => null,
    kv_put: () => null,
    kv_delete: () => null,
    perception_spine_enabled: false,
    trimhall_pick_media_multi: '[]',
    export_destination: JSON.stringify({ cancelled: true }),
    ...extra,
  };
}

// Timeline time is source time on c1. 40 spoken words, 300 ms each, 500 ms apart, with pauses:
// 1.2 s before word 18 and after word 24 (the tangent about the dog, words 18 to 24), and 1.7 s
// between words 37 and 38 in the outro. Word 30 is a laugh. c1 plays a1 from 0 to 30 s on V1,
// c2 plays a2 after it, from 30 to 35 s.
const TEXT = { 21: 'dog', 30: '[laughter]' };
function wordAt(i) { return i * 500 + (i >= 18 ? 1000 : 0) + (i >= 25 ? 1000 : 0) + (i >= 38 ? 1500 : 0); }
const WORDS = Array.from({ length: 40 }, (_, i) => ({ text: TEXT[i] || 'w' + i, start_ms: wordAt(i), end_ms: wordAt(i) + 300, assetId: 'a1' }));

function recorder() {
  return new Proxy({}, { get: (o, k) => (k in o ? o[k] : () => {}), set: () => true });
}

async function notesPage({ extra = {} } = {}) {
  const env = await studioPage({ answers: answers(extra) });
  const canvas = env.document.getElementById('tlc');
  canvas.clientWidth = 1000;
  canvas.getContext = () => recorder();
  env.window.innerHeight = 900;
  // The media this test imports: laid down as the import lays probed files down.
  run(env, `state.project.assets.a1 = { id: 'a1', path: '/m/talk.mp4', name: 'talk.mp4', kind: 'video', dur: 600000, hasAudio: true,
      w: 1280, h: 720 };
    state.project.assets.a2 = { id: 'a2', path: '/m/b.mp4', name: 'b.mp4', kind: 'video', dur: 5000, hasAudio: true, w: 1280, h: 720 };
    track('video', 'V1').clips.push({ id: 'c1', assetId: 'a1', t0: 0, srcIn: 0, srcOut: 30000, name: 'talk.mp4', fadeIn: 0, fadeOut: 0 });
    track('video', 'V1').clips.push({ id: 'c2', assetId: 'a2', t0: 30000, srcIn: 0, srcOut: 5000, name: 'b.mp4', fadeIn: 0, fadeOut: 0 });
    state.project.transcript = { words: ${JSON.stringify(WORDS)} };
    uid.skipPast(JSON.stringify(state.project.tracks));
    renderTranscript();`);
  return env;
}

// ---- what a person does

// Types the note into the field and presses Enter; waits for a note that works asynchronously.
// The field empties once the note is acted on; a refused note stays there, as typed, to be mended.
async function type(env, text, { refused = false } = {}) {
  const field = env.document.getElementById('intentInput');
  field.value = text;
  field.dispatchEvent(Object.assign(new env.window.Event('keydown', { bubbles: true, cancelable: true }), { key: 'Enter' }));
  for (let i = 0; i < 5; i++) await flush();
  assert.equal(field.value, refused ? text : '', refused ? 'a refused note stays in the field' : 'the field empties once the note is sent');
}
function ctrlZ(env) {
  env.document.dispatchEvent(Object.assign(new env.window.Event('keydown', { bubbles: true, cancelable: true }),
    { key: 'z', code: 'KeyZ', ctrlKey: true }));
}
function find(node, pred) {
  if (pred(node)) return node;
  for (const c of node.childNodes || []) {
    const got = find(c, pred);
    if (got) return got;
  }
  return null;
}
// Presses word a in the transcript panel, drags over to word b and lets go.
function pickWords(env, a, b) {
  const box = env.document.getElementById('transcript');
  const word = (i) => find(box, (n) => n.__wordIndex === i);
  const at = (type, target) => {
    const e = new env.window.Event(type);
    Object.defineProperty(e, 'target', { value: target });
    box.dispatchEvent(e);
  };
  at('pointerdown', word(a));
  if (b !== a) at('pointermove', word(b));
  at('pointerup', word(b));
}
// The lanes at the default zoom (0.06 px/ms): the ruler above y 32, V1 below it; time t at x 86 + 0.06 t.
const X = (ms) => 86 + ms * 0.06;
function press(env, ms, y) {
  const c = env.document.getElementById('tlc');
  const down = Object.assign(new env.window.Event('pointerdown'), { clientX: X(ms), clientY: y, shiftKey: false });
  c.dispatchEvent(down);
  c.dispatchEvent(Object.assign(new env.window.Event('pointerup'), { clientX: X(ms), clientY: y }));
}
const pickClipAt = (env, ms) => press(env, ms, 50);
const seekTo = (env, ms) => press(env, ms, 10);

// ---- what a person reads

const toasts = (env) => env.document.getElementById('toasts').childNodes.map((n) => n.textContent);
// "What changed": whether it shows, its heading and each row's label, timecode, reason and detail.
function diff(env) {
  const box = env.document.getElementById('patchDiff');
  const rows = box.childNodes.filter((n) => /\bpd-row\b/.test(n.className)).map((n) => n.childNodes.map((s) => s.textContent));
  return { shown: !box.classList.contains('hide'), head: box.childNodes[0] ? box.childNodes[0].textContent : null, rows };
}
const inEdit = (env) => value(env, 'refreshWordTimes(); state.project.transcript.words.map(function (w) { return w._tl !== null; })');
const clip = (env, id) => value(env, `findClip(${JSON.stringify(id)})[1]`);

test('the note table: each example typed and sent, its rows in What changed, the edit made, one Ctrl+Z taking all of it back', async () => {
  const range = (a, b) => Array.from({ length: b - a + 1 }, (_, i) => a + i);
  const rows = [
    {
      name: 'a negated cut holds the words and never cuts',
      pick: (env) => pickWords(env, 10, 12), note: "don't cut this",
      labels: ['Hold'], diffHas: /you said “don't”, so these words are held rather than cut/,
      check: (env) => {
        assert.ok(range(10, 12).every((i) => inEdit(env)[i]));
        assert.deepEqual(clip(env, 'c1').hold.map((h) => [h.a, h.b]), [[5000, 6300]]);
      },
    },
    {
      name: 'the headline note: the laugh held first, the tangent about the dog dropped, the intro already tight',
      note: 'tighten the intro and drop the tangent about the dog, keep the laugh',
      labels: ['Hold', 'Tighten', 'Cut'], said: /^✓2 of 3 changes from one note/,
      check: (env) => {
        const kept = inEdit(env);
        assert.ok(range(18, 24).every((i) => !kept[i]), 'the tangent went: ' + kept);
        assert.ok(range(0, 17).concat(range(25, 39)).every((i) => kept[i]), 'nothing else went');
        assert.ok(clip(env, 'c1').hold.length >= 1, 'the laugh is held');
        assert.equal(value(env, "state.ui.patchRows[1].detail"), 'the intro \u00b7 there was nothing there to do');
        // Each row says which clause asked for it and where: the hold's own detail behind the place.
        assert.deepEqual(diff(env).rows.map((r) => [r[2], r[3].replace(/\d+ ms/, 'n ms')]), [
          ['you said “keep the laugh”', 'the laugh \u00b7 n ms held across 1 clip, not the whole clip'],
          ['you said “tighten the intro”', 'the intro \u00b7 there was nothing there to do'],
          ['you said “drop the tangent about the dog”', 'tangent about dog'],
        ]);
      },
    },
    {
      name: 'tightening the intro and the outro reaches only their words',
      note: 'tighten the intro and the outro',
      labels: ['Tighten', 'Tighten'], said: /^✓1 of 2 changes from one note/,
      check: (env) => {
        const gap = (i) => value(env, `refreshWordTimes(); state.project.transcript.words[${i + 1}]._tl - state.project.transcript.words[${i}]._tl`);
        assert.ok(gap(37) < 2000, 'the outro pause is shorter: ' + gap(37));
        assert.deepEqual([gap(17), gap(24)], [1500, 1500], 'the pauses between the intro and the outro are untouched');
        assert.equal(value(env, 'projDur()'), 35000 - (2000 - gap(37)));
      },
    },
    {
      name: 'cutting and keeping the intro in one note: 1 of 2 and a Held row',
      note: 'cut the intro and keep the intro',
      labels: ['Hold', 'Held'], said: /^✓1 of 2 changes from one note/, diffHas: /sit over held clips, so nothing was cut/,
      check: (env) => assert.ok(range(0, 3).every((i) => inEdit(env)[i])),
    },
    {
      name: 'turning a clip up with no number: the default step',
      pick: (env) => pickClipAt(env, 32000), note: 'turn it up',
      labels: ['Louder'], diffHas: /\+3 dB/, check: (env) => assert.equal(clip(env, 'c2').gainDb, 3),
    },
    {
      name: 'turning it up by 30 dB stops at +12 with the clamp note',
      pick: (env) => pickClipAt(env, 32000), note: 'turn it up by 30 dB',
      labels: ['Louder'], diffHas: /asked for 30 dB, applied 12 dB \(the range is -24 to 12 dB\)/,
      check: (env) => assert.equal(clip(env, 'c2').gainDb, 12),
    },
    {
      name: 'moving a clip far past the end moves it, says how far and draws the move',
      pick: (env) => pickClipAt(env, 32000), note: 'move this to 200:00',
      labels: ['Move'], diffHas: /0:30\.00you asked for 200:00\.00that is 11970\.0s past the end of the program/,
      check: (env) => {
        assert.equal(clip(env, 'c2').t0, 12000000);
        assert.deepEqual(value(env, 'state.ui.motion.items'), [{ id: 'c2', fromMs: 30000 }]);
        assert.equal(value(env, 'state.ui.motion.until - state.ui.motion.since'), 620);
      },
    },
    {
      name: 'a single ask that writes no row of its own gets its fallback row where the clip list changed',
      pick: (env) => seekTo(env, 10000), note: 'split here',
      labels: ['Split'], diffHas: /^Split0:10\.00you asked for a cut at the playheadwhole project$/,
      check: (env) => assert.deepEqual(value(env, "state.project.tracks[0].clips.map(function (c) { return c.t0; })"), [0, 10000, 30000]),
    },
    {
      name: 'typed mute silences the picked clip through a field patch',
      pick: (env) => pickClipAt(env, 32000), note: 'mute this',
      labels: ['Mute'], said: /^✓Clip audio off$/, check: (env) => assert.equal(clip(env, 'c2').aud, false),
    },
    {
      name: 'two asks on one short clip name the window they touched',
      pick: (env) => pickClipAt(env, 32000), note: 'turn it up and fade in',
      labels: ['Louder', 'Fade in'], said: /^✓2 changes from one note0:30\.00 to 0:35\.00 · one Ctrl\+Z puts all of it back$/,
      check: (env) => assert.deepEqual([clip(env, 'c2').gainDb, clip(env, 'c2').fadeIn], [3, 350]),
    },
  ];
  for (const row of rows) {
    const env = await notesPage();
    if (row.pick) row.pick(env);
    const before = value(env, 'snapshot()');
    await type(env, row.note);
    const shown = diff(env);
    assert.equal(shown.shown, true, row.name + ': the diff shows ' + toasts(env).join('|'));
    assert.equal(shown.head, 'What changed', row.name);
    assert.deepEqual(shown.rows.map((r) => r[0]), row.labels, row.name);
    assert.ok(shown.rows.every((r) => /^\d+:\d{2}\.\d{2}$/.test(r[1])), row.name + ': every row carries its timecode: ' + JSON.stringify(shown.rows));
    if (row.diffHas) assert.ok(shown.rows.some((r) => row.diffHas.test(r.join(''))), row.name + ': ' + JSON.stringify(shown.rows));
    if (row.said) assert.ok(toasts(env).some((t) => row.said.test(t)), row.name + ': ' + toasts(env).join('|'));
    row.check(env);
    assert.equal(value(env, 'historyDepth()'), 1, row.name + ': one entry for the whole note');
    ctrlZ(env);
    assert.equal(value(env, 'snapshot()'), before, row.name + ': one Ctrl+Z takes the whole note back');
  }
});

test('refusals change nothing and say why: questions, amounts, the laugh, everything but the intro, the outro already tight', async () => {
  const rows = [
    // [set-up, note, the refusal said (regex)]
    [(env) => pickClipAt(env, 32000), 'turn it up by six', /^You said “six” but not what it is in, so nothing changed/],
    [null, 'keep the laugh at 0:09:00', /^There is no laugh at 00:09:00\. The only one I have is at 00:00:17nothing was changed$/],
    [null, 'make the laugh louder', /^I can find the laugh, but I cannot louder part of a clip yet\. Select the clip and say it againnothing was changed$/],
    [null, 'cut everything but the intro', /^I can find the intro, but I cannot cut around a part of the program yet/],
    [null, 'tighten the intro and cut the tangent about zebras', /^Nothing in this transcript reads as “zebras”/],
    [null, 'zorp the flumph', /^Didn’t catch that/],
  ];
  for (const [pick, note, said] of rows) {
    const env = await notesPage();
    if (pick) pick(env);
    const before = value(env, 'snapshot()');
    await type(env, note, { refused: true });
    assert.match(toasts(env).at(-1), said, note);
    assert.equal(value(env, 'snapshot()'), before, note);
    assert.equal(value(env, 'historyDepth()'), 0, note);
  }
  // The outro already tight: the second time says what the first trimmed.
  const env = await notesPage();
  await type(env, 'tighten the outro');
  const once = value(env, 'projDur()');
  await type(env, 'tighten the outro');
  assert.equal(value(env, 'projDur()'), once);
  assert.match(diff(env).rows.at(-1).join(''), /^Tighten\d+:\d{2}\.\d{2}you said “tighten the outro”the outro is already tight: the pass trimmed 1 pause here, \d\.\ds in all$/);
  assert.ok(toasts(env).at(-1).startsWith('0 of 1 changes from one notenothing on the timeline changed'), toasts(env).at(-1));
});

test('a correction puts the last edit back and runs the rest, and one Ctrl+Z takes both back', async () => {
  const env = await notesPage();
  pickClipAt(env, 5000);
  await type(env, 'turn it up');
  const louder = value(env, 'snapshot()');
  pickWords(env, 20, 21);
  await type(env, 'nope, cut this');
  assert.equal(clip(env, 'c1').gainDb, undefined, 'the gain went back: the key is gone, as it never was there');
  assert.deepEqual(inEdit(env).slice(20, 22), [false, false]);
  assert.deepEqual(diff(env).rows.map((r) => r[0]).slice(-2), ['Put back', 'Cut']);
  ctrlZ(env);
  assert.equal(value(env, 'snapshot()'), louder);
});

test('release lifts the hold it names through a typed patch, What changed clears after 14 s; mute toggles back; both undo through their inverse', async () => {
  const env = await notesPage();
  pickWords(env, 10, 12);
  await type(env, 'keep this');
  pickWords(env, 10, 12);
  const held = value(env, 'snapshot()');
  await type(env, 'release this');
  assert.equal(clip(env, 'c1').hold, undefined);
  assert.equal(diff(env).rows.at(-1)[0], 'Release');
  // What changed clears itself 14 s after its last row, on the page's clock.
  await env.clock.tick(13999);
  assert.equal(diff(env).shown, true);
  await env.clock.tick(1);
  assert.deepEqual(diff(env), { shown: false, head: null, rows: [] });
  const hits = value(env, 'state.noteStats.inverseHit');
  ctrlZ(env);
  assert.equal(value(env, 'snapshot()'), held);
  assert.equal(value(env, 'state.noteStats.inverseHit'), hits + 1, 'the release came back through its inverse patch');
  // Mute twice: off, then on again with the key gone, each its own undo.
  const m = await notesPage();
  pickClipAt(m, 32000);
  const free = value(m, 'snapshot()');
  await type(m, 'mute this');
  pickClipAt(m, 32000);
  await type(m, 'mute this');
  assert.equal(toasts(m).at(-1), '\u2713Clip audio on');
  assert.equal(diff(m).rows.at(-1)[0], 'Unmute');
  assert.equal(value(m, "'aud' in findClip('c2')[1]"), false);
  ctrlZ(m);
  assert.equal(clip(m, 'c2').aud, false);
  ctrlZ(m);
  assert.equal(value(m, 'snapshot()'), free);
});

test('a move that breaks a split edit records the handles it zeroed, so one Ctrl+Z lands through the inverse with them back', async () => {
  const env = await notesPage();
  assert.equal(value(env, "splitEditAt(30000, 'L', 300).ok"), true);
  const split = value(env, 'snapshot()');
  assert.deepEqual([clip(env, 'c1').aTail, clip(env, 'c2').aHead], [300, 300]);
  pickClipAt(env, 32000);
  await type(env, 'move this 2 seconds later');
  assert.equal(clip(env, 'c2').t0, 32000);
  assert.deepEqual([clip(env, 'c1').aTail, clip(env, 'c2').aHead], [0, 0], 'the join is gone, so its handles are');
  const stats = value(env, 'state.noteStats');
  ctrlZ(env);
  assert.equal(value(env, 'snapshot()'), split);
  assert.deepEqual(value(env, 'state.noteStats'), { ...stats, inverseHit: stats.inverseHit + 1 }, 'no fall back to the snapshot');
});

test('typed import and export open their own flows instead of saying they are missing', async () => {
  const env = await notesPage();
  await type(env, 'import');
  assert.equal(env.calls.filter((c) => c.command === 'trimhall_pick_media_multi').length, 1);
  await type(env, 'export this');
  assert.equal(env.calls.filter((c) => c.command === 'export_destination').length, 1);
  assert.ok(toasts(env).includes('Export cancellednothing was written'), toasts(env).join('|'));
  // Inside a compound note the flow is let go and the rest still lands.
  pickClipAt(env, 32000);
  await type(env, 'turn it up and export');
  assert.equal(env.calls.filter((c) => c.command === 'export_destination').length, 2);
  assert.equal(clip(env, 'c2').gainDb, 3);
  assert.ok(!toasts(env).some((t) => /not in this build yet/.test(t)), toasts(env).join('|'));
});

test('every op is verified before it runs: what a proposer answers is refused whole when one op fails, and runs when all pass', async () => {
  const rows = [
    // [proposal, note, refusal (regex) or null when it runs]
    [[{ verb: 'wipe_disk', reason: 'r', at_ms: 0 }], 'make it sparkle', /^I did not trust what came back for “make it sparkle”: the verb "wipe_disk" is not in this app/],
    [[{ verb: 'protect', reason: 'r', at_ms: 0, region: { a: 0, b: 30000 } }], 'sparkle the intro', /reaches outside the part of the program the note named/],
    [[{ verb: 'cut', reason: 'r', at_ms: NaN }], 'make it sparkle', /carries no timecode/],
    [[{ verb: 'cut', reason: '  ', at_ms: 0 }], 'make it sparkle', /carries no reason/],
    [[{ verb: 'protect', reason: 'r', at_ms: 0 }, 'x'], 'make it sparkle', /not an op/],
    ['not a list', 'make it sparkle', /it was not a list of things to do/],
    [Array.from({ length: 30 }, () => ({ verb: 'protect', reason: 'r', at_ms: 0 })), 'make it sparkle', /asked for 30 things at once/],
    [[{ verb: 'protect', reason: 'r', at_ms: 0 }], 'sparkle the intro', null],
  ];
  for (const [proposal, note, refused] of rows) {
    const env = await notesPage();
    run(env, `setNoteProposer(function () { return ${JSON.stringify(proposal).replace(/null/g, 'NaN')}; })`);
    const before = value(env, 'snapshot()');
    await type(env, note, { refused: !!refused });
    if (refused) {
      assert.match(toasts(env).at(-1), refused, JSON.stringify(proposal).slice(0, 80));
      assert.ok(toasts(env).at(-1).endsWith('nothing was changed'));
      assert.equal(value(env, 'snapshot()'), before);
      assert.equal(value(env, 'historyDepth()'), 0);
      assert.equal(diff(env).shown, false, 'no row for a refused note');
    } else {
      assert.deepEqual(diff(env).rows.map((r) => r[0]), ['Hold']);
      assert.ok(range4(inEdit(env)), 'a hold cuts nothing');
      assert.equal(value(env, 'historyDepth()'), 1);
    }
  }
  // Without a proposer the same note is a question, and a proposer that throws is a refusal.
  const none = await notesPage();
  await type(none, 'sparkle the intro', { refused: true });
  assert.match(toasts(none).at(-1), /^I did not understand “sparkle the intro”/);
  const throws = await notesPage();
  run(throws, "setNoteProposer(function () { throw new Error('<b>model down</b>'); })");
  await type(throws, 'make it sparkle', { refused: true });
  assert.match(toasts(throws).at(-1), /the proposer failed: <b>model down<\/b>nothing was changed$/);
});
const range4 = (kept) => kept.slice(0, 4).every(Boolean);

test('hostile notes: huge and unreadable amounts, a 100 kB note, text that is not clean UTF-8, markup shown as text', async () => {
  const rows = [
    // [pick c2?, note, c2 gain or t0 check, toast (regex)]
    [true, 'turn it up by 1e999 db', { gainDb: undefined }, /could not read "1e999" as a number/],
    [true, 'turn it up 99999999999999999999999 db', { gainDb: 12 }, /applied 12 dB/],
    [true, 'fade in 1e308 seconds', { fadeIn: 0 }, /could not read "1e308" as a number/],
    [true, 'fade in 100000000000000000000000 seconds', { fadeIn: 5000 }, /Fade in · 5000ms/],
    [true, 'move this 1e400 seconds later', { t0: 30000 }, /could not read "1e400" as a number/],
    [true, 'move this 99999999999999999999999 seconds later', { t0: 30000 }, /^That is too far away to place a clip, so nothing moved/],
    [true, 'move this 9000 seconds later', { t0: 9030000 }, /^✓Moved the clip to 150:30\.00/],
    // Not a number at all, so the sentence carries none: the default step, and never a NaN written.
    [true, 'turn it up by NaN db', { gainDb: 3 }, /\+3 dB/],
    [false, 'cut this '.repeat(12000), {}, /^That note is too long to act on/],
    [true, 'mute \uD800 this \uDFFF\uFFFE\u0000', { aud: false }, /Clip audio off/],
    // Invisible characters do not hide the intro from the note: it stays about the intro, never the whole program.
    [false, '\uD800\uDC00\uDBFF tighten the \u202Eintro\u200b', {}, /^0 of 1 changes from one notenothing on the timeline changed$/],
    [false, 'tighten the\u200bin\u00adtro', {}, /^0 of 1 changes from one notenothing on the timeline changed$/],
  ];
  for (const [pick, note, want, said] of rows) {
    const env = await notesPage();
    if (pick) pickClipAt(env, 32000);
    // What changed nothing stays in the field to be mended.
    await type(env, note, { refused: /could not read|too far|too long/.test(said.source) });
    const c2 = clip(env, 'c2');
    for (const [k, v] of Object.entries(want)) assert.equal(c2[k], v, note.slice(0, 40) + ' ' + k);
    assert.match(toasts(env).at(-1), said, note.slice(0, 40));
    // Whatever was typed, the saved document stays JSON that reads back the same.
    assert.equal(value(env, 'JSON.stringify(JSON.parse(snapshot())) === snapshot()'), true);
  }
  // Markup in a note is quoted in the diff as text, never made into elements.
  const env = await notesPage();
  pickWords(env, 10, 12);
  await type(env, "don't <img src=x onerror=alert(1)> cut this");
  const box = env.document.getElementById('patchDiff');
  assert.equal(find(box, (n) => n.tagName === 'IMG' || n.nodeName === 'IMG'), null);
  assert.match(diff(env).rows[0].join(''), /^Hold0:05\.00you said “don't”/);
});

// A key pressed while the note field has the focus: the field hears it first, then the document,
// as the page's key events travel.
function keyInField(env, init) {
  const field = env.document.getElementById('intentInput');
  const e = Object.assign(new env.window.Event('keydown', { bubbles: true, cancelable: true }), init);
  Object.defineProperty(e, 'target', { value: field });
  field.dispatchEvent(e);
  if (!e.cancelBubble) env.document.dispatchEvent(e);
  return e;
}

test('Ctrl+Z right after a note is sent takes the note back from the field, Ctrl+Shift+Z puts it again; typed text keeps its own undo', async () => {
  const env = await notesPage();
  pickClipAt(env, 32000);
  const before = value(env, 'snapshot()');
  const field = env.document.getElementById('intentInput');
  field.value = 'turn it up';
  keyInField(env, { key: 'Enter' });
  for (let i = 0; i < 5; i++) await flush();
  assert.equal(clip(env, 'c2').gainDb, 3);
  const louder = value(env, 'snapshot()');
  // The field still has the focus and is empty: the keys reach the history.
  const undone = keyInField(env, { key: 'z', code: 'KeyZ', ctrlKey: true });
  assert.equal(undone.defaultPrevented, true);
  assert.equal(value(env, 'snapshot()'), before, 'one Ctrl+Z from the field takes the note back');
  keyInField(env, { key: 'Z', code: 'KeyZ', ctrlKey: true, shiftKey: true });
  assert.equal(value(env, 'snapshot()'), louder, 'Ctrl+Shift+Z from the field puts it back');
  // While the person is typing, the field keeps the keys for its own text undo.
  field.value = 'tighten th';
  const typing = keyInField(env, { key: 'z', code: 'KeyZ', ctrlKey: true });
  assert.equal(typing.defaultPrevented, false, 'the field\u2019s own undo is left to it');
  assert.equal(value(env, 'snapshot()'), louder, 'the edit stays while text is being typed');
  assert.equal(field.value, 'tighten th');
});

// The recording as the import lays one video down: the picture on V1 with its own sound off, and
// its sound as "Dialogue" on A1, in sync under it; then a second file after it on V1 with its own
// sound.
async function recordingPage() {
  const env = await notesPage();
  run(env, `findClip('c1')[1].aud = false;
    track('audio', 'A1').clips.push({ id: 'd1', assetId: 'a1', t0: 0, srcIn: 0, srcOut: 30000, name: 'Dialogue', fadeIn: 0, fadeOut: 0 });
    uid.skipPast(JSON.stringify(state.project.tracks));`);
  return env;
}
// Each track's clips as [id, t0, srcIn, srcOut] in time order.
const lanes = (env) => value(env, `state.project.tracks.map(function (t) {
  return [t.name].concat(t.clips.slice().sort(function (x, y) { return x.t0 - y.t0; }).map(function (c) { return [c.id, c.t0, c.srcIn, c.srcOut]; }));
})`);

test('a note acts on the place and the clip it names, not on the selection, and what it cannot do is said', async () => {
  const rows = [
    {
      note: 'cut the first ten seconds', pick: (env) => pickClipAt(env, 5000),
      labels: ['Cut'], said: /^✓1 change from one note/,
      check: (env) => {
        const [v1, a1] = lanes(env);
        assert.deepEqual(v1, ['V1', ['c1', 0, 10000, 30000], ['c2', 20000, 0, 5000]], 'ten seconds went from the picture, not the clip');
        assert.deepEqual(a1, ['A1', ['d1', 0, 10000, 30000]], 'and the same ten seconds from its sound');
      },
    },
    {
      note: 'cut the last 2 seconds', labels: ['Cut'],
      check: (env) => assert.deepEqual(lanes(env)[0], ['V1', ['c1', 0, 0, 30000], ['c2', 30000, 0, 3000]]),
    },
    {
      note: 'mute the second clip', pick: (env) => pickClipAt(env, 5000),
      labels: ['Mute'], diffHas: /^Mute0:30\.00you said “mute the second clip”the second clip · 1 clip$/,
      check: (env) => {
        assert.equal(clip(env, 'c2').aud, false, 'the second clip is muted');
        assert.equal(clip(env, 'c1').aud, false, 'the selected clip keeps its own sound off');
        assert.equal(value(env, "'aud' in findClip('d1')[1]"), false, 'and its sound on A1 still plays');
      },
    },
    {
      note: 'mute this', pick: (env) => pickClipAt(env, 5000),
      labels: ['Mute'], said: /^✓Clip audio off$/, diffHas: /through the sound that plays it/,
      check: (env) => {
        assert.equal(clip(env, 'd1').aud, false, 'the sound that plays the picture is muted');
        assert.equal(clip(env, 'c1').aud, false, 'the picture\u2019s own sound is not turned on');
      },
    },
    {
      // A second angle's shot plays through the reference microphone on A1, in sync by the
      // group's offset: muting the shot mutes the microphone under it, not the angle's own sound.
      name: 'mute this on an angle', note: 'mute this', pick: (env) => pickClipAt(env, 15000),
      setup: (env) => run(env, `state.project.assets.a3 = { id: 'a3', path: '/m/angle-b.mp4', name: 'angle-b.mp4', kind: 'video',
          dur: 40000, hasAudio: true, w: 1280, h: 720 };
        state.project.syncGroup = { refAssetId: 'a1', offsetMs: { a1: 0, a3: 1500 } };
        findClip('c1')[1].srcOut = 10000;
        track('video', 'V1').clips.push({ id: 'c3', assetId: 'a3', t0: 10000, srcIn: 11500, srcOut: 31500, name: 'angle-b.mp4',
          aud: false, fadeIn: 0, fadeOut: 0 });
        sortTrack(track('video', 'V1'));`),
      labels: ['Mute'], said: /^✓Clip audio off$/,
      check: (env) => {
        assert.equal(clip(env, 'c3').aud, false, 'the angle’s own sound stays off');
        const a1 = value(env, "track('audio', 'A1').clips.map(function (c) { return [c.t0, c.srcIn, c.srcOut, c.aud === false]; })");
        assert.deepEqual(a1, [[0, 0, 10000, false], [10000, 10000, 30000, true]], 'the microphone is muted under the shot only');
      },
    },
    {
      note: 'move this after the next clip', pick: (env) => pickClipAt(env, 5000),
      labels: ['Move'], said: /^✓Moved the clip to 0:05\.00/,
      check: (env) => {
        const [v1, a1] = lanes(env);
        assert.deepEqual(v1, ['V1', ['c2', 0, 0, 5000], ['c1', 5000, 0, 30000]], 'the two clips trade places, no gap at the start');
        assert.deepEqual(a1, ['A1', ['d1', 5000, 0, 30000]], 'the sound moved with its picture');
        assert.equal(value(env, 'projDur()'), 35000);
      },
    },
    {
      note: 'move this 2 seconds later', pick: (env) => pickClipAt(env, 5000),
      labels: ['Move'], diffHas: /its sound moved with it/,
      check: (env) => assert.deepEqual(lanes(env).map((l) => l[1]), [['c1', 2000, 0, 30000], ['d1', 2000, 0, 30000]]),
    },
    {
      // A fade's stretch is its length, not a part of the program to fade.
      note: 'fade in over the first two seconds', pick: (env) => pickClipAt(env, 32000),
      labels: ['Fade in'], check: (env) => assert.equal(clip(env, 'c2').fadeIn, 2000),
    },
  ];
  for (const row of rows) {
    const env = await recordingPage();
    if (row.setup) row.setup(env);
    if (row.pick) row.pick(env);
    const before = value(env, 'snapshot()');
    await type(env, row.note);
    const shown = diff(env);
    assert.deepEqual(shown.rows.map((r) => r[0]), row.labels, row.note + ': ' + JSON.stringify(shown.rows) + toasts(env).join('|'));
    if (row.diffHas) assert.ok(shown.rows.some((r) => row.diffHas.test(r.join(''))), row.note + ': ' + JSON.stringify(shown.rows));
    if (row.said) assert.ok(toasts(env).some((t) => row.said.test(t)), row.note + ': ' + toasts(env).join('|'));
    row.check(env);
    assert.equal(value(env, 'historyDepth()'), 1, row.note + ': one entry');
    const after = value(env, 'snapshot()');
    ctrlZ(env);
    assert.equal(value(env, 'snapshot()'), before, row.note + ': one Ctrl+Z takes it all back');
    env.document.dispatchEvent(Object.assign(new env.window.Event('keydown', { bubbles: true, cancelable: true }),
      { key: 'Z', code: 'KeyZ', ctrlKey: true, shiftKey: true }));
    assert.equal(value(env, 'snapshot()'), after, row.note + ': and Ctrl+Shift+Z puts all of it again, its rows included');
  }
  // A place the note names that is not there is a question, and nothing changes.
  const refusals = [
    ['mute the ninth clip', /^There are only 2 clips on the timeline, so there is no ninth onenothing was changed$/],
    ['cut the first 1e3 seconds', /^I could not read "1e3" as a number, so I cannot tell how much/],
    ['cut the first 99999999999999999999 seconds', /^The program is only 35\.0s long, so “the first 99999999999999999999 seconds” runs past its end/],
    ['make it black and white', /^Didn’t catch that/],
    // A note with a part no verb can do is refused whole, never half applied: the part that could
    // run does not, and the part that could not is named.
    ['make it sepia and make it black and white', /^I did not understand “make it sepia”\. Say it as one thing to do, like “tighten the intro”nothing was changed$/],
    ['split here and make it black and white', /^I did not understand “make it black and white”\. Say it as one thing to do, like “tighten the intro”nothing was changed$/,
      (env) => seekTo(env, 10000)],
    ['make it louder and black and white', /^I did not understand “black and white”\. Say it as one thing to do, like “tighten the intro”nothing was changed$/,
      (env) => pickClipAt(env, 32000)],
    ['tighten the intro and make it sepia', /^I did not understand “make it sepia”\. Say it as one thing to do, like “tighten the intro”nothing was changed$/],
  ];
  for (const [note, said, pick] of refusals) {
    const env = await recordingPage();
    pickClipAt(env, 5000);
    if (pick) pick(env);
    const before = value(env, 'snapshot()');
    await type(env, note, { refused: true });
    assert.match(toasts(env).at(-1), said, note);
    assert.equal(value(env, 'snapshot()'), before, note);
    assert.equal(value(env, 'historyDepth()'), 0, note);
  }
});

test('a compound note is read whole against the program as it stands: a clip one part names and another part takes out refuses all of it', async () => {
  // The first clip is 8 s long here, so the first ten seconds take all of it out.
  const short = (env) => run(env, `findClip('c1')[1].srcOut = 8000; findClip('d1')[1].srcOut = 8000; findClip('c2')[1].t0 = 8000;`);
  const refusals = [
    ['cut the first ten seconds and mute the first clip', null, /^“cut the first ten seconds” takes out the first clip, so there would be nothing left to mute/],
    ['mute the first clip and cut the first ten seconds', null, /^“cut the first ten seconds” takes out the first clip, so there would be nothing left to mute/],
    ['cut this and fade out the first clip', (env) => pickClipAt(env, 4000), /^“cut this” takes out the first clip, so there would be nothing left to fade out/],
    ['cut clip 1 and make the first clip louder', null, /^“cut clip 1” takes out the first clip/],
  ];
  for (const [note, pick, said] of refusals) {
    const env = await recordingPage();
    short(env);
    if (pick) pick(env);
    const before = value(env, 'snapshot()');
    await type(env, note, { refused: true });
    assert.match(toasts(env).at(-1), said, note);
    assert.ok(toasts(env).at(-1).endsWith('nothing was changed'), note);
    assert.ok(!toasts(env).some((t) => /changes? from one note/.test(t)), note + ': never shown as done: ' + toasts(env).join('|'));
    assert.equal(value(env, 'snapshot()'), before, note);
    assert.equal(value(env, 'historyDepth()'), 0, note);
    assert.equal(diff(env).shown, false, note + ': no row');
  }
  // Where the first clip outlasts the cut, both parts are done: the clip that stands is muted.
  const env = await recordingPage();
  await type(env, 'cut the first ten seconds and mute the first clip');
  assert.deepEqual(diff(env).rows.map((r) => r[0]), ['Cut', 'Mute']);
  assert.match(toasts(env).at(-1), /^✓2 changes from one note/);
  assert.deepEqual(lanes(env)[1], ['A1', ['d1', 0, 10000, 30000]]);
  assert.equal(clip(env, 'd1').aud, false, 'the first clip\u2019s sound is off');
  assert.equal(value(env, 'historyDepth()'), 1);
});

test('the wording of notes: a verb with nothing to act on says what it needs, times and named clips are understood, counts agree', async () => {
  // Nothing selected: the verb was understood, so the answer says a clip must be selected.
  for (const note of ['make it louder', 'move this after the next clip', 'fade out', 'mute this']) {
    const env = await recordingPage();
    await type(env, note, { refused: true });
    assert.match(toasts(env).at(-1), /^A clip must be selected for that: click the clip on the timeline, then say it againnothing was changed$/, note);
    assert.equal(value(env, 'historyDepth()'), 0);
  }
  // A stretch between two times is cut from every track and the gap closes.
  for (const note of ['cut from 0:10 to 0:20', 'cut between 0:10 and 0:20', 'delete from 0:00:10.0 until 0:00:20']) {
    const env = await recordingPage();
    await type(env, note);
    assert.deepEqual(lanes(env).map((l) => l.slice(1).map((c) => c.slice(1))),
      [[[0, 0, 10000], [10000, 20000, 30000], [20000, 0, 5000]], [[0, 0, 10000], [10000, 20000, 30000]]], note);
    assert.equal(value(env, 'projDur()'), 25000, note);
    assert.match(toasts(env).at(-1), /^✓1 change from one note/, note);
  }
  for (const [note, said] of [['cut from 0:20 to 0:10', /^The stretch 0:20 to 0:10 ends before it starts/],
    ['cut from 0:30 to 0:50', /^The program is only 35\.0s long, so “from 0:30 to 0:50” runs past its end/]]) {
    const env = await recordingPage();
    await type(env, note, { refused: true });
    assert.match(toasts(env).at(-1), said, note);
    assert.equal(value(env, 'historyDepth()'), 0, note);
  }
  // A clip named as what moves, with nothing selected or with another clip selected.
  for (const pick of [null, (env) => pickClipAt(env, 32000)]) {
    const env = await recordingPage();
    if (pick) pick(env);
    await type(env, 'move the first clip after the second clip');
    const [v1, a1] = lanes(env);
    assert.deepEqual(v1, ['V1', ['c2', 0, 0, 5000], ['c1', 5000, 0, 30000]]);
    assert.deepEqual(a1, ['A1', ['d1', 5000, 0, 30000]]);
    assert.equal(value(env, 'historyDepth()'), 1);
    ctrlZ(env);
    assert.deepEqual(lanes(env)[0], ['V1', ['c1', 0, 0, 30000], ['c2', 30000, 0, 5000]]);
  }
  for (const [note, said] of [['move the ninth clip after the second clip', /^There are only 2 clips on the timeline, so there is no ninth one/],
    ['move the first clip after the first clip', /^That is the clip being moved/]]) {
    const env = await recordingPage();
    await type(env, note, { refused: true });
    assert.match(toasts(env).at(-1), said, note);
    assert.equal(value(env, 'historyDepth()'), 0, note);
  }
  // One pause taken out is one cut.
  const env = await notesPage();
  await type(env, 'tighten the outro');
  assert.ok(toasts(env).some((t) => /^✓Tightened: 1 cut · /.test(t)), toasts(env).join('|'));
  // Text that is not a note stays in the field, as typed, to be mended.
  await type(env, 'zorp the flumph', { refused: true });
  assert.match(toasts(env).at(-1), /^Didn’t catch that/);
});
