// Typed notes, the verb bodies: what each verb does to the edit state.
import { marlowNote } from '../modules.js';
import { $, callsInto, counted, toast } from '../base.js';
import { defaultCaptions, projDur, redrawAll, sortTrack, state } from '../state.js';
import { txVoidPatches } from '../history.js';
import { clipEnd, clipHeldOver, deleteSelection, logDecision, rippleCutRange, shiftDecisions, splitClipAt } from '../timeline/model.js';
import { deleteWordSelection, intentContext, renderTranscript, wordCutRanges, transcriptCalls } from '../transcript.js';
import { buildCaptions, capButtonSync, capNext, capPreset, captionTrack } from '../captions.js';
import { cleanAnalyze, cleanFiltered, cleanKeepShots, holdRangeRefuse, noteProtectedSpans, overlapsAny } from '../read.js';
import { doImport } from '../import.js';
import { noteText, selectedClips, VERB_NOTE, VERBS } from './verbs.js';
import { noteApply, noteLinkedSound, noteMovePlan } from './rows.js';
import { noteFadeVerb, noteGainVerb } from './amounts.js';

// The calls into files that build on this one (callsInto in base.js says how): a chip running its
// note, exporting and mixing.
export var bodyCalls = callsInto('studio/notes/bodies.js', ['intentRun', 'doExport', 'autoMix']);

// ---------------------------------------------------------------- typed notes: verb bodies

export var NOTE_TRIM_NOUNS = { 'Pause out': ['pause', 'pauses'], 'Filler out': ['filler', 'fillers'],
  'False start out': ['false start', 'false starts'] };
var CLEAN_SCOPE_PAD_MS = 50;
// What a verb works on: a stretch of time the note named ("the first ten seconds") while its op
// runs, else the selection.
function noteScope() {
  var span = state.ui.noteSpan;
  if (span && span.b > span.a) return { kind: 'span', count: 0, a: span.a, b: span.b };
  return intentContext();
}
// A clean sweep over the selection's span: held findings skipped, one decision per removal logged
// before the ripples re-time them.
function cleanScoped(kinds, label) {
  var ctx = noteScope();
  if (!state.jobs.clean) cleanAnalyze();
  var lo = ctx.kind === 'project' ? -Infinity : ctx.a - CLEAN_SCOPE_PAD_MS;
  var hi = ctx.kind === 'project' ? Infinity : ctx.b + CLEAN_SCOPE_PAD_MS;
  var found = cleanFiltered(undefined, kinds).filter(function (f) { return f.a >= lo && f.b <= hi; });
  var held = noteProtectedSpans();
  var cuts = found.filter(function (f) { return !overlapsAny([f.a, f.b], held); });
  var skipped = found.length - cuts.length;
  if (!cuts.length) {
    if (skipped) holdRangeRefuse(found.map(function (f) { return [f.a, f.b]; }), 'Everything in that range is held, so nothing was cut');
    else toast('Nothing to cut in that range', { ms: 3200 });
    return false;
  }
  var total = 0;
  // The same rule as the clean pass's Apply: no piece left between two cuts shorter than a shot.
  var ranges = cleanKeepShots(cuts.map(function (f) { return [Math.round(f.a), Math.round(f.b), f]; }), projDur());
  if (!ranges.length) {
    toast('Nothing to cut in that range', { ms: 3200, sub: 'every cut would have left a piece shorter than a shot' });
    return false;
  }
  ranges.forEach(function (r) {
    var f = r[2];
    var a = r[0];
    var b = r[1];
    var sec = ((b - a) / 1000).toFixed(2);
    var row = f.kind === 'filler' ? ['Filler out', 'a filler word was here and it was taken out']
      : f.kind === 'retake' ? ['False start out', 'a false start was here and it was taken out']
      : ['Pause out', sec + 's of dead air was taken out here'];
    logDecision(f.kind, a, row[1], { label: row[0], durMs: b - a });
  });
  ranges.sort(function (x, y) { return y[0] - x[0]; }).forEach(function (r) {
    rippleCutRange(r[0], r[1]);
    shiftDecisions(r[0], r[1] - r[0]);
    total += r[1] - r[0];
  });
  state.project.tracks.forEach(sortTrack);
  state.ui.sel.words = null;
  if (state.jobs.clean) state.jobs.clean.applied = true;
  cleanAnalyze();
  // The panel strikes through what left the edit, as the clean pass's Apply shows it.
  renderTranscript();
  toast(label + ': ' + counted(ranges.length, 'cut') + ' \u00b7 ' + Math.round(total / 1000) + 's tighter', { tick: true,
    sub: skipped ? skipped + ' left alone because you held ' + (skipped === 1 ? 'it' : 'them') : 'undo with Ctrl+Z' });
  return true;
}
// Cut the selection: words rippled out, or the selected clips; a hold refuses with its sentence.
function noteCut() {
  var ctx = noteScope();
  if (ctx.kind === 'span') {
    // A named stretch goes from every track and the gap closes, unless something in it is held.
    if (overlapsAny([ctx.a, ctx.b], noteProtectedSpans())) {
      holdRangeRefuse([[ctx.a, ctx.b]], 'Part of that stretch is held, so nothing was cut');
      return false;
    }
    rippleCutRange(ctx.a, ctx.b);
    shiftDecisions(ctx.a, ctx.b - ctx.a);
    state.project.tracks.forEach(sortTrack);
    redrawAll();
    renderTranscript();
    return true;
  }
  if (ctx.kind === 'words') {
    var ranges = wordCutRanges();
    if (ranges.length && overlapsAny([ranges[0][0], ranges[ranges.length - 1][1]], noteProtectedSpans())) {
      var n = ctx.count;
      holdRangeRefuse(ranges, n === 1 ? 'Those words sit over a held clip, so nothing was cut' : 'Those words sit over held clips, so nothing was cut');
      return false;
    }
    return deleteWordSelection() === true;
  }
  if (ctx.kind === 'clips') return deleteSelection(true) === true;
  return false;
}
var CROSSFADE_MS = 280;
var CROSSFADE_GAP_MS = 60;
var SPLIT_INSIDE_MS = 40;
// Crossfade: each adjacent selected pair under 60 ms apart gets a fade out and in; one clip both fades.
function crossfadeSel() {
  var clips = selectedClips().sort(function (x, y) { return x.t0 - y.t0; });
  if (!clips.length) { toast('Select the clips you want blended first', { ms: 4600 }); return false; }
  if (clips.length === 1) {
    clips[0].fadeIn = CROSSFADE_MS;
    clips[0].fadeOut = CROSSFADE_MS;
    toast('Faded clip edges', { tick: true });
    return true;
  }
  var pairs = 0;
  for (var i = 1; i < clips.length; i++) {
    if (Math.abs(clips[i].t0 - clipEnd(clips[i - 1])) < CROSSFADE_GAP_MS) {
      clips[i - 1].fadeOut = CROSSFADE_MS;
      clips[i].fadeIn = CROSSFADE_MS;
      pairs++;
    }
  }
  if (!pairs) { toast('Those clips do not meet, so there is no cut to soften', { ms: 4600 }); return false; }
  toast('Crossfaded ' + counted(pairs, 'cut'), { tick: true });
  return true;
}
// Split every track's clip under the playhead; a held clip is said once for the playhead.
function noteSplit() {
  var t = state.ui.t;
  var done = 0;
  var held = 0;
  state.project.tracks.forEach(function (tr) {
    tr.clips.slice().forEach(function (c) {
      if (!(t > c.t0 + SPLIT_INSIDE_MS && t < clipEnd(c) - SPLIT_INSIDE_MS)) return;
      if (clipHeldOver(c, t - 1, t + 1)) { held++; return; }
      splitClipAt(tr, c, t);
      sortTrack(tr);
      done++;
    });
  });
  if (held) toast(held === 1 ? 'That clip is held, so nothing was split' : 'Those clips are held, so nothing was split', { ms: 4600 });
  if (!done) { if (!held) toast('Nothing under the playhead to split', { ms: 3200 }); return false; }
  toast('Split at playhead', { tick: true });
  return true;
}
// Captions from a sentence: on (built when there is no track), off, or a style.
function noteCaptions(id, text) {
  var t = noteText(text);
  var style = (/\b(pop|bounce|rise)\b/.exec(t) || [])[1] || null;
  if (!state.project.captions || typeof state.project.captions !== 'object') state.project.captions = defaultCaptions();
  var cap = state.project.captions;
  var said;
  if (id === 'captions_off') {
    if (!captionTrack() || cap.preset === 'off') { toast('Captions are already off', { ms: 2400 }); return false; }
    cap.preset = 'off';
    said = 'Captions off';
  } else if (id === 'captions_on' && !captionTrack()) {
    cap.preset = style || (cap.preset === 'off' ? 'pop' : cap.preset);
    if (!buildCaptions(true)) { toast('Captions need a transcript. Import with Transcribe on.'); return false; }
    said = 'Captions on';
  } else if (style) {
    if (cap.preset === style) { toast('Captions: ' + style, { ms: 2400 }); return false; }
    cap.preset = style;
    said = 'Captions: ' + style;
  } else if (id === 'captions_on') {
    if (cap.preset !== 'off') { toast('Captions are already on', { ms: 2400 }); return false; }
    cap.preset = 'pop';
    said = 'Captions on';
  } else {
    cap.preset = capNext(capPreset());
    said = cap.preset === 'off' ? 'Captions off' : 'Captions: ' + cap.preset;
  }
  capButtonSync();
  redrawAll();
  toast(said, { tick: true, ms: 1400 });
  return true;
}
var INTENT_CHIPS_MAX = 6;
// The first six labelled verbs that apply to the selection, as buttons that say their first key.
export function intentChips() {
  var ctx = intentContext();
  return VERBS.filter(function (v) { return v.label && v.cond(ctx); }).slice(0, INTENT_CHIPS_MAX);
}
export function refreshIntentChips() {
  var box = $('intentChips');
  if (!box) return 0;
  while (box.firstChild) box.removeChild(box.firstChild);
  var chips = intentChips();
  chips.forEach(function (v, i) {
    var b = document.createElement('button');
    b.textContent = v.label;
    if (i === 0) b.className = 'accent';
    b.addEventListener('click', function () { bodyCalls.intentRun(v.keys[0]); });
    box.appendChild(b);
  });
  return chips.length;
}
// What is heard of a clip: a picture whose own sound is off while a sound track plays it in sync
// is heard through that sound, so muting the picture mutes that sound (cut to the picture's
// length), and its own sound stays off either way.
function noteHeardClips(clips) {
  var out = [];
  var split = 0;
  clips.forEach(function (c) {
    var linked = c.aud === false ? noteLinkedSound(c, true) : { clips: [], split: 0 };
    split += linked.split;
    (linked.clips.length ? linked.clips : [c]).forEach(function (h) { if (out.indexOf(h) === -1) out.push(h); });
  });
  return { clips: out, split: split };
}
// Mute: one decision for the whole selection. When any selected clip is muted every one is heard
// again (its key dropped, as the saved document never had one), else every one goes quiet.
function noteMute(reason) {
  var clips = selectedClips();
  if (!clips.length) { toast('Select the clip you want muted first', { ms: 4600 }); return false; }
  var N = marlowNote();
  var heard = noteHeardClips(clips);
  var unmute = heard.clips.some(function (c) { return c.aud === false; });
  // Saying mute of a clip already muted turns it back on: the row says so rather than claim a mute.
  var why = reason || (unmute ? 'the clip was muted already, so saying mute again turns its sound back on' : VERB_NOTE.mute[1]);
  var targets = heard.clips.map(function (c) { return { id: c.id, from: N.readSlot(c, 'aud'), to: unmute ? null : N.slot(true, false) }; });
  var sound = heard.clips.length !== clips.length || heard.clips.some(function (h) { return clips.indexOf(h) === -1; });
  var done = noteApply(N.fieldPatch('aud', targets, why), { op: 'mute', label: unmute ? 'Unmute' : 'Mute',
    at: Math.min.apply(null, clips.map(function (c) { return c.t0; })), reason: why,
    detail: clips.length + (clips.length === 1 ? ' clip' : ' clips') + (sound ? ', through the sound that plays it' : '') });
  // A sound clip cut to the picture's length is not in the typed patch: undo is the snapshot.
  if (heard.split) txVoidPatches();
  if (!done) return false;
  toast(unmute ? 'Clip audio on' : 'Clip audio off', { tick: true });
  return true;
}
// Import and Export open their own flows, which keep their own history: the promise is handed
// back for a single ask and let go by a compound note.
function noteOwnFlow(id) {
  return id === 'import' ? doImport() : bodyCalls.doExport();
}
export function runVerb(v, text, reason) {
  switch (v.id) {
    case 'cut': return noteCut();
    case 'tighten': return cleanScoped(['silence'], 'Tightened');
    case 'fillers': return cleanScoped(['filler'], 'Fillers gone');
    case 'clean': return cleanScoped(['silence', 'filler', 'retake'], 'Cleaned');
    case 'automix':
      return bodyCalls.autoMix();
    case 'louder': return noteGainVerb(1, text, reason);
    case 'quieter': return noteGainVerb(-1, text, reason);
    case 'fadein': return noteFadeVerb('in', text, reason);
    case 'fadeout': return noteFadeVerb('out', text, reason);
    case 'move': return noteMovePlan(text, reason);
    case 'crossfade': return crossfadeSel();
    case 'split': return noteSplit();
    case 'captions_on': case 'captions_off': case 'caption_style': return noteCaptions(v.id, text);
    case 'mute': return noteMute(reason);
    case 'import': case 'export': return noteOwnFlow(v.id);
    default:
      toast(VERB_NOTE[v.id][0] + ' from a typed note is not in this build yet, so nothing changed', { ms: 4600 });
      return false;
  }
}

// What this file does for the files it builds on (callsInto in base.js).
transcriptCalls.by({ refreshIntentChips: refreshIntentChips });
