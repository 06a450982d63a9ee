// Typed notes, amounts: how much louder, softer, longer or shorter a note asks for, gain and fades.
import { marlowCompound, marlowNote } from '../modules.js';
import { toast } from '../base.js';
import { allClips } from '../state.js';
import { finiteOr } from '../session.js';
import { clipEnd } from '../timeline/model.js';
import { intentContext } from '../transcript.js';
import { frameRate, mixerSync } from '../playback.js';
import { selectedClips } from './verbs.js';
import { noteApply } from './rows.js';

// ---------------------------------------------------------------- typed notes: amounts, gain, fades

var GAIN_STEP_DB = 3;
var GAIN_MIN_DB = -24;
var GAIN_MAX_DB = 12;
var FADE_DEFAULT_MS = 350;
var FADE_MAX_MS = 5000;
// The amount a sentence carries: {ok, amount} (amount null when the sentence has no number at all),
// or {ok: false, why}. A number with no unit is refused, never taken in the verb's own unit.
function noteReadAmount(text) {
  var C = marlowCompound();
  var N = marlowNote();
  var got = C.readAmount(text);
  if (got && got.kind === 'refuse') {
    return { ok: false, why: got.reason + ', so nothing changed. Say it like \u201c10 ' + got.unit + '\u201d or \u201cten ' + got.unit + '\u201d' };
  }
  if (got && got.kind === 'exact') return { ok: true, amount: { unit: got.unit, value: got.value, raw: got.raw } };
  var old = N.parseAmount(text);
  if (old) return { ok: true, amount: old };
  var bare = C.bareNumber(text);
  if (bare !== null && bare !== undefined) {
    return { ok: false, why: 'You said \u201c' + bare + '\u201d but not what it is in, so nothing changed. Say it like \u201c6 db\u201d or \u201csix decibels\u201d' };
  }
  return { ok: true, amount: null };
}
export function noteClipsFor(ctx) {
  if (ctx.kind === 'clips') return selectedClips();
  if (ctx.kind === 'words') {
    return allClips().map(function (p) { return p[1]; }).filter(function (c) { return c.t0 < ctx.b && ctx.a < clipEnd(c); });
  }
  return [];
}
function dbText(v) { var r = Math.round(v * 100) / 100; return (r > 0 ? '+' : '') + r + ' dB'; }
export function noteGainVerb(dir, text, reason) {
  var ctx = intentContext();
  var clips = noteClipsFor(ctx);
  if (!clips.length) { toast('Select the clip you want ' + (dir > 0 ? 'louder' : 'quieter') + ' first', { ms: 4600 }); return false; }
  var read = noteReadAmount(text);
  if (!read.ok) { toast(read.why, { ms: 4600 }); return false; }
  var step = GAIN_STEP_DB;
  if (read.amount) {
    var conv = marlowNote().convert(read.amount, 'db');
    if (!conv.ok) { toast(conv.reason || 'That is not a volume', { ms: 4600 }); return false; }
    step = Math.abs(conv.value);
  }
  if (!(step > 0)) { toast('That is a change of nothing', { ms: 4600 }); return false; }
  var notes = [];
  var targets = [];
  var N = marlowNote();
  clips.forEach(function (c) {
    var was = finiteOr(c.gainDb, 0);
    var cl = N.clampAmount(was + dir * step, GAIN_MIN_DB, GAIN_MAX_DB, ' dB');
    if (cl.note && notes.indexOf(cl.note) === -1) notes.push(cl.note);
    if (cl.value !== was) targets.push({ id: c.id, from: N.readSlot(c, 'gainDb'), to: N.slot(true, cl.value) });
  });
  var why = reason || (dir > 0 ? 'you asked to turn it up' : 'you asked to turn it down');
  var detail = notes.length ? notes.join(' \u00b7 ') : dbText(dir * step);
  var changed = noteApply(N.fieldPatch('gainDb', targets, why), { op: dir > 0 ? 'louder' : 'quieter',
    label: dir > 0 ? 'Louder' : 'Quieter', at: Math.min.apply(null, clips.map(function (c) { return c.t0; })), reason: why, detail: detail });
  if (!changed) { toast('Already there', { ms: 2400 }); return false; }
  if (typeof mixerSync === 'function') mixerSync();
  toast(detail, { tick: true });
  return true;
}
export function noteFadeVerb(which, text, reason) {
  var clips = noteClipsFor(intentContext());
  if (!clips.length) { toast('Select the clip you want faded first', { ms: 4600 }); return false; }
  var read = noteReadAmount(text);
  if (!read.ok) { toast(read.why, { ms: 4600 }); return false; }
  var ms = FADE_DEFAULT_MS;
  if (read.amount) {
    var conv = marlowNote().convert(read.amount, 'ms', frameRate()[0] / frameRate()[1]);
    if (!conv.ok) { toast(conv.reason || 'That is not a length of time', { ms: 4600 }); return false; }
    ms = conv.value;
  }
  var cl = marlowNote().clampAmount(Math.round(ms), 0, FADE_MAX_MS, 'ms');
  var field = which === 'in' ? 'fadeIn' : 'fadeOut';
  var N = marlowNote();
  var targets = clips.filter(function (c) { return c[field] !== cl.value; }).map(function (c) {
    return { id: c.id, from: N.readSlot(c, field), to: N.slot(true, cl.value) };
  });
  var at = which === 'in' ? Math.min.apply(null, clips.map(function (c) { return c.t0; }))
    : Math.min.apply(null, clips.map(function (c) { return clipEnd(c) - cl.value; }));
  var why = reason || (which === 'in' ? 'you asked for a fade in' : 'you asked for a fade out');
  var changed = noteApply(N.fieldPatch(field, targets, why), { op: 'fade' + which, label: which === 'in' ? 'Fade in' : 'Fade out',
    at: at, reason: why, detail: cl.note || cl.value + 'ms' });
  if (!changed) { toast('Already there', { ms: 2400 }); return false; }
  toast('Fade ' + which + ' \u00b7 ' + cl.value + 'ms', { tick: true, sub: cl.note || undefined });
  return true;
}
