// Typed notes, regions: which part of the program a note names (edges, holds, reactions and
// topics).
import '../../word-ids.js';
import '../../reactions.js';
import { marlowNote } from '../modules.js';
import { toast } from '../base.js';
import { allClips, projDur, state } from '../state.js';
import { clipEnd, hasHeld, noteMergeRanges } from '../timeline/model.js';
import { isNum, refreshWordTimes, sourceIndex, srcToTl } from '../timeline/drawing.js';
import { intentContext, WORD_CUT_PAD_MS, wordCutRanges } from '../transcript.js';
import { transcriptWords } from '../read.js';
import { keyIn, noteText } from './verbs.js';
import { noteApply } from './rows.js';
import { noteClipsFor } from './amounts.js';

export var NOTE_RELEASE_RE = /\b(?:unprotect|un-protect|release|no longer|stop\s+(?:protecting|keeping|holding))\b/;

// ---------------------------------------------------------------- typed notes: regions and holds

var NOTE_EDGE_FRAC = 0.10;
// The timeline span of words i..j still in the edit, with the first and last of them.
function noteWordRange(i, j) {
  var words = transcriptWords();
  var index = sourceIndex();
  var a = null;
  var b = null;
  var first = null;
  var last = null;
  for (var k = Math.max(0, i); k <= Math.min(j, words.length - 1); k++) {
    var w = words[k];
    if (!w || !isNum(w.start_ms) || !isNum(w.end_ms)) continue;
    var s = srcToTl(index, w.assetId, w.start_ms);
    if (s === null) continue;
    if (a === null) { a = s; first = k; }
    b = s + (w.end_ms - w.start_ms);
    last = k;
  }
  return a === null ? null : { a: a, b: b, first: first, last: last };
}
// A region named in words: {ok, a, b, words, label} or {ok: false, question}.
export function noteRegionResolve(region, clause) {
  var phrase = '\u201c' + (region && region.phrase ? region.phrase : 'that') + '\u201d';
  if (region && region.kind === 'span') return noteSpanResolve(region, phrase);
  if (region && region.kind === 'clip') return noteClipResolve(region, phrase);
  var words = transcriptWords();
  if (!words.length) {
    return { ok: false, question: 'I can only find ' + phrase + ' once there is a transcript. Import with Transcribe on, or select it and say it again' };
  }
  if (region.kind === 'fixed' && (region.key === 'intro' || region.key === 'outro')) {
    var n = Math.max(1, Math.ceil(words.length * NOTE_EDGE_FRAC));
    var i = region.key === 'intro' ? 0 : words.length - n;
    var r = noteWordRange(i, i + n - 1);
    if (!r) return { ok: false, question: phrase + ' is not in the edit any more' };
    return { ok: true, a: r.a, b: r.b, words: { a: r.first, b: r.last }, label: 'the ' + region.key };
  }
  if (region.kind === 'fixed' && NOTE_REACTION_KEYS.indexOf(region.key) !== -1) return noteReactionResolve(region, clause);
  if (region.kind === 'topic' && region.topic) return noteTopicResolve(region);
  return { ok: false, question: 'I do not know where ' + phrase + ' is' };
}
// A stretch at one end of the program ("the first ten seconds"): its times, never a selection's.
function noteSpanResolve(region, phrase) {
  if (region.key === 'range') return noteRangeResolve(region, phrase);
  if (region.refused) return { ok: false, question: region.refused + ', so I cannot tell how much of the program ' + phrase + ' is' };
  var dur = projDur();
  if (!(dur > 0)) return { ok: false, question: 'There is nothing on the timeline yet, so there is no ' + phrase.slice(1, -1) };
  var ms = region.ms;
  if (!(ms > 0)) return { ok: false, question: phrase + ' is no time at all. Say it like \u201cthe first ten seconds\u201d' };
  // Longer than the program: the note is not read as the whole program, it is asked about.
  if (ms > dur) {
    return { ok: false, question: 'The program is only ' + (dur / 1000).toFixed(1) + 's long, so ' + phrase + ' runs past its end. ' +
      'Say a shorter time, or select what you mean' };
  }
  var a = region.key === 'last' ? dur - ms : 0;
  var label = 'the ' + region.key + ' ' + (ms / 1000).toFixed(1) + 's';
  return { ok: true, a: a, b: a + ms, span: { a: a, b: a + ms }, label: label };
}
// A stretch between two times ("from 1:00 to 1:10"): those times on the program, all of it there.
function noteRangeResolve(region, phrase) {
  if (region.refused) return { ok: false, question: region.refused + '. Say it like \u201cfrom 1:00 to 1:10\u201d' };
  var dur = projDur();
  if (!(dur > 0)) return { ok: false, question: 'There is nothing on the timeline yet, so there is nothing ' + phrase.slice(1, -1) };
  var a = region.from_ms;
  var b = a + region.ms;
  if (!(a >= 0) || !(b > a)) return { ok: false, question: phrase + ' is no time at all. Say it like \u201cfrom 1:00 to 1:10\u201d' };
  if (b > dur) {
    return { ok: false, question: 'The program is only ' + (dur / 1000).toFixed(1) + 's long, so ' + phrase + ' runs past its end. ' +
      'Say times inside it, or select what you mean' };
  }
  return { ok: true, a: a, b: b, span: { a: a, b: b }, label: noteTc(a) + ' to ' + noteTc(b) };
}
// The clips a person counts: the picture track's clips in program order, or with no picture the
// first sound track that has clips.
function noteCountedClips() {
  var tracks = state.project.tracks.filter(function (t) { return t.kind !== 'caption' && t.clips.length; });
  var tr = tracks.filter(function (t) { return t.kind === 'video'; })[0] || tracks[0];
  return tr ? tr.clips.slice().sort(function (x, y) { return x.t0 - y.t0; }) : [];
}
var NOTE_ORDINAL_WORDS = ['first', 'second', 'third', 'fourth', 'fifth', 'sixth', 'seventh', 'eighth', 'ninth', 'tenth',
  'eleventh', 'twelfth'];
function noteOrdinal(n) { return NOTE_ORDINAL_WORDS[n - 1] || n + 'th'; }
// A clip named by its place ("the second clip", "the next clip"): that clip, whatever is selected.
function noteClipResolve(region, phrase) {
  var list = noteCountedClips();
  if (!list.length) return { ok: false, question: 'There are no clips on the timeline yet, so there is no ' + phrase.slice(1, -1) };
  var c = null;
  if (region.key === 'number') {
    if (region.n > list.length) {
      return { ok: false, question: 'There ' + (list.length === 1 ? 'is only 1 clip' : 'are only ' + list.length + ' clips') +
        ' on the timeline, so there is no ' + noteOrdinal(region.n) + ' one' };
    }
    c = list[region.n - 1];
  } else if (region.key === 'last') {
    c = list[list.length - 1];
  } else {
    var ids = state.ui.sel.clips;
    var lead = list.filter(function (x) { return ids.has(x.id); })[0];
    if (!lead) return { ok: false, question: 'Select a clip first, so I know which one ' + phrase + ' is' };
    var at = list.indexOf(lead);
    c = region.key === 'next' ? list[at + 1] : list[at - 1];
    if (!c) return { ok: false, question: 'There is no clip ' + (region.key === 'next' ? 'after' : 'before') + ' the selected one' };
  }
  return { ok: true, a: c.t0, b: clipEnd(c), clips: [c.id], label: region.phrase || 'that clip' };
}
// A topic ("the tangent about the dog"): the first word still in the edit that is a word of the
// topic, or starts with one longer than three letters, grown out to the pauses around it.
function noteTopicWord(text) { return String(text === undefined || text === null ? '' : text).toLowerCase().replace(/[^a-z0-9']/g, ''); }
function noteTopicResolve(region) {
  var words = transcriptWords();
  var want = String(region.topic).split(/\s+/).map(noteTopicWord).filter(function (w) { return w && w !== 'and'; });
  refreshWordTimes();
  var hit = -1;
  for (var i = 0; i < words.length && hit === -1; i++) {
    var w = words[i];
    if (!w || !isNum(w._tl)) continue;
    var t = noteTopicWord(w.text);
    if (!t) continue;
    if (want.some(function (k) { return t === k || (k.length > 3 && t.indexOf(k) === 0); })) hit = i;
  }
  if (hit === -1) {
    return { ok: false, question: 'Nothing in this transcript reads as \u201c' + region.topic + '\u201d. Select the part you mean, or name a word that is in it' };
  }
  var r = noteRegionGrow(hit, hit);
  if (!r) return { ok: false, question: '\u201c' + (region.phrase || region.topic) + '\u201d is not in the edit any more' };
  return { ok: true, a: r.a, b: r.b, words: { a: r.first, b: r.last }, label: region.key + ' about ' + region.topic };
}
// The selected words held where they play, one range per clip; a typed hold has no origin.
function noteProtectRange(cue) {
  var sel = state.ui.sel.words;
  var said = '\u201c' + (cue || 'that') + '\u201d';
  var ranges = sel ? wordCutRanges().map(function (r) { return [r[0] + WORD_CUT_PAD_MS, r[1] - WORD_CUT_PAD_MS]; }) : [];
  // One range per clip the words cross: from the first selected word it plays to the last.
  var byClip = Object.create(null);
  var hits = [];
  ranges.forEach(function (r) {
    allClips().forEach(function (p) {
      var c = p[1];
      var a = Math.max(r[0], c.t0);
      var b = Math.min(r[1], clipEnd(c));
      if (!(b > a) || !c.assetId) return;
      var sa = Math.round(c.srcIn + (a - c.t0));
      var sb = Math.round(c.srcIn + (b - c.t0));
      var h = byClip[c.id];
      if (!h) { h = byClip[c.id] = { c: c, a: sa, b: sb }; hits.push(h); }
      h.a = Math.min(h.a, sa);
      h.b = Math.max(h.b, sb);
    });
  });
  if (!hits.length) {
    toast('Heard ' + said + ', so nothing fired', { ms: 4600, sub: 'those words are not in the edit any more' });
    return false;
  }
  var before = JSON.stringify(hits.map(function (h) { return h.c.hold || []; }));
  var held = 0;
  var clipsTouched = new Set();
  var N = marlowNote();
  var targets = [];
  hits.forEach(function (h) {
    targets.push({ id: h.c.id, from: N.readSlot(h.c, 'hold'),
      to: N.slot(true, noteMergeRanges((Array.isArray(h.c.hold) ? h.c.hold : []).concat([{ a: h.a, b: h.b, wA: null, wB: null }]))) });
    held += h.b - h.a;
    clipsTouched.add(h.c.id);
  });
  if (JSON.stringify(targets.map(function (t) { return t.to.v; })) === before) { toast('Already held', { ms: 2400 }); return false; }
  var n = clipsTouched.size;
  var why = 'you said ' + said + ', so these words are held rather than cut';
  noteApply(N.fieldPatch('hold', targets, why), { op: 'hold', label: 'Hold', at: Math.min.apply(null, ranges.map(function (r) { return r[0]; })),
    reason: why, detail: held + ' ms held across ' + n + (n === 1 ? ' clip' : ' clips') + ', not the whole ' + (n === 1 ? 'clip' : 'clips') });
  toast('Holding ' + held + ' ms', { tick: true, sub: 'say \u201crelease this\u201d to let cuts reach it again' });
  return true;
}
// A release lifts holds and never adds one: the promise it names, or every hold on the selection.
var NOTE_RELEASE_WORDS = ['unprotect', 'un-protect', 'release', 'releases', 'released', 'no longer', 'stop', 'protecting',
  'keeping', 'holding'];
var NOTE_RELEASE_FILLER = ['the', 'this', 'that', 'these', 'those', 'my', 'a', 'an', 'it', 'them', 'they', 'all', 'of',
  'everything', 'anything', 'hold', 'holds', 'held', 'holding', 'protect', 'protects', 'protected', 'protection', 'keep',
  'keeping', 'kept', 'clip', 'clips', 'selection', 'here', 'now', 'please', 'just', 'on', 'off', 'from', 'and', 'ok', 'okay'];
var NOTE_LIFT_LINE = 'say \u201crelease this\u201d to lift every hold';
function planHoldLabels() {
  var out = [];
  allClips().forEach(function (p) {
    (Array.isArray(p[1].hold) ? p[1].hold : []).forEach(function (h) {
      if (h && h.src === 'plan' && typeof h.label === 'string' && h.label && out.indexOf(h.label) === -1) out.push(h.label);
    });
  });
  return out;
}
function noteReleaseLabel(t) {
  var best = null;
  planHoldLabels().forEach(function (l) { if (keyIn(t, l.toLowerCase()) && (!best || l.length > best.length)) best = l; });
  return best;
}
function noteReleaseNamed(t) {
  var s = ' ' + t.toLowerCase().replace(/[^a-z0-9\s'-]/g, ' ') + ' ';
  NOTE_RELEASE_WORDS.forEach(function (w) { s = s.split(' ' + w + ' ').join('  '); });
  return s.split(/\s+/).filter(function (w) { return w && NOTE_RELEASE_FILLER.indexOf(w) === -1; }).join(' ');
}
function noteRelease(t) {
  var label = noteReleaseLabel(t);
  if (!label) {
    var rest = noteReleaseNamed(t);
    if (rest) {
      var labels = planHoldLabels();
      var why = 'Nothing here is called ' + rest + ', so nothing was released';
      var sub = labels.length ? 'the plan is holding ' + labels.map(function (l) { return '"' + l + '"'; }).join(', ') + ' \u00b7 ' + NOTE_LIFT_LINE
        : NOTE_LIFT_LINE;
      state.ui.refusalSeq = (state.ui.refusalSeq || 0) + 1;
      state.ui.lastRefusal = { why: why, planLine: null, sub: sub, seq: state.ui.refusalSeq };
      toast(why, { ms: 4600, sub: sub });
      return false;
    }
  }
  var ctx = intentContext();
  var carries = function (c) {
    if (label) return (Array.isArray(c.hold) ? c.hold : []).some(function (h) { return h && h.src === 'plan' && h.label === label; });
    return hasHeld(c);
  };
  var pool = label || ctx.kind === 'project' ? allClips().map(function (p) { return p[1]; }) : noteClipsFor(ctx);
  var clips = pool.filter(carries);
  if (!clips.length) {
    toast(ctx.kind === 'project' && !label ? 'Nothing was held there' : 'Heard \u201crelease\u201d, so nothing fired', { ms: 4600,
      sub: 'select the clip or the words you want held, then say it again' });
    return false;
  }
  // Typed patches, so undo takes the release back through its inverse: the protect flag lifted
  // (an unnamed release), and the hold list keeping only what the release does not lift.
  var N = marlowNote();
  var flags = [];
  var lists = [];
  clips.forEach(function (c) {
    if (!label && c.protect !== undefined) flags.push({ id: c.id, from: N.readSlot(c, 'protect'), to: null });
    var kept = label ? (Array.isArray(c.hold) ? c.hold : []).filter(function (h) { return !(h && h.src === 'plan' && h.label === label); }) : [];
    lists.push({ id: c.id, from: N.readSlot(c, 'hold'), to: kept.length ? N.slot(true, kept) : null });
  });
  var n = clips.length;
  var why = label ? 'you said \u201crelease the ' + label + '\u201d, so the plan can be cut through here' : 'you released the hold on this';
  var row = { op: 'release', label: 'Release', at: Math.min.apply(null, clips.map(function (c) { return c.t0; })), reason: why,
    detail: label ? 'the ' + label + ' is released \u00b7 cuts can reach it again' : n + (n === 1 ? ' clip' : ' clips') + ' released' };
  var flagged = noteApply(N.fieldPatch('protect', flags, why), row);
  var ranged = noteApply(N.fieldPatch('hold', lists, why), flagged ? null : row);
  if (!flagged && !ranged) { toast('Nothing was held there', { ms: 2400 }); return false; }
  toast(label ? 'Released the ' + label : 'Released ' + n + (n === 1 ? ' clip' : ' clips'), { tick: true, sub: 'cuts can reach it again' });
  return true;
}
// The protect intent for a negated sentence: it can only add holds, or lift them when asked.
export function noteProtect(cue) {
  if (NOTE_RELEASE_RE.test(noteText(cue))) return noteRelease(noteText(cue));
  var ctx = intentContext();
  if (ctx.kind === 'words') return noteProtectRange(cue);
  var clips = noteClipsFor(ctx);
  if (!clips.length) {
    toast('Heard \u201c' + (cue || 'that') + '\u201d, so nothing fired', { ms: 4600,
      sub: 'select the clip or the words you want held, then say it again' });
    return false;
  }
  var fresh = clips.filter(function (c) { return !c.protect; });
  if (!fresh.length) { toast('Already held', { ms: 2400 }); return false; }
  var n = fresh.length;
  var N = marlowNote();
  var why = 'you said \u201c' + (cue || 'that') + '\u201d, so this is held rather than cut';
  noteApply(N.fieldPatch('protect', fresh.map(function (c) { return { id: c.id, from: N.readSlot(c, 'protect'), to: N.slot(true, true) }; }), why),
    { op: 'protect', label: 'Protect', at: Math.min.apply(null, fresh.map(function (c) { return c.t0; })), reason: why,
      detail: n + (n === 1 ? ' clip' : ' clips') + ' held. Tighten, remove ums and clean up step around ' + (n === 1 ? 'it' : 'them') });
  toast('Holding ' + n + (n === 1 ? ' clip' : ' clips'), { tick: true, sub: 'say \u201crelease this\u201d to let cuts reach it again' });
  return true;
}

// ---------------------------------------------------------------- typed notes: reactions

var NOTE_REACTION_KEYS = ['laugh', 'applause', 'gasp'];
var NOTE_REACTION_TC_SLACK_MS = 3000;
var NOTE_REACTION_ASK_MAX = 6;
var NOTE_TOPIC_PAUSE_MS = 700;
var NOTE_TOPIC_MAX_WORDS = 60;
// h:mm:ss, mm:ss or m:ss, with up to three decimals: the typed time in ms, or null.
function noteReadTimecode(text) {
  var m = /(?:^|[^0-9:])(\d{1,2}):([0-5]\d):([0-5]\d)(?:\.(\d{1,3}))?(?![0-9:])/.exec(text);
  var frac = function (f) { return f ? Number('0.' + f) * 1000 : 0; };
  if (m) return Math.round((Number(m[1]) * 3600 + Number(m[2]) * 60 + Number(m[3])) * 1000 + frac(m[4]));
  m = /(?:^|[^0-9:])(\d{1,3}):([0-5]\d)(?:\.(\d{1,3}))?(?![0-9:])/.exec(text);
  return m ? Math.round((Number(m[1]) * 60 + Number(m[2])) * 1000 + frac(m[3])) : null;
}
export function noteTc(ms) { return window.MarlowWordIds.timecode(ms); }
function noteReactionTimes(list) {
  var tcs = list.map(function (e) { return noteTc(e.tl); });
  var shown = tcs.slice(0, NOTE_REACTION_ASK_MAX);
  var rest = tcs.length - shown.length;
  var joined = shown.length > 1 ? shown.slice(0, -1).join(', ') + ' and ' + shown[shown.length - 1] : shown[0] || '';
  return rest > 0 ? shown.join(', ') + ' and ' + rest + ' more' : joined;
}
// The detector's events of a kind over the transcript, each live (a word still plays, at tl) or cut.
function noteReactionCensus(kind) {
  var R = window.MarlowReactions;
  var W = window.MarlowWordIds;
  var words = transcriptWords();
  if (!R || !W || !words.length) return { live: [], cut: [] };
  refreshWordTimes();
  var doc = { words: W.hasWordIds(words) ? words : W.assignWordIds(words) };
  var events = R.ofKind(R.detect(doc).events, kind);
  var index = sourceIndex();
  var live = [];
  var cut = [];
  events.forEach(function (e) {
    var tl = null;
    for (var i = e.i0; i <= e.i1 && tl === null; i++) {
      var w = words[i];
      if (w && isNum(w._tl)) tl = srcToTl(index, w.assetId, w.start_ms);
    }
    var ev = { kind: e.kind, i0: e.i0, i1: e.i1, tl: tl === null ? e.at_ms : tl };
    (tl === null ? cut : live).push(ev);
  });
  return { live: live, cut: cut };
}
// Grown out to the pauses: word by word while the gap is at most 700 ms, 60 words each way at most.
function noteRegionGrow(i0, i1) {
  var words = transcriptWords();
  var a = i0;
  var b = i1;
  for (var k = 0; k < NOTE_TOPIC_MAX_WORDS && a > 0 && words[a].start_ms - words[a - 1].end_ms <= NOTE_TOPIC_PAUSE_MS; k++) a--;
  for (k = 0; k < NOTE_TOPIC_MAX_WORDS && b < words.length - 1 && words[b + 1].start_ms - words[b].end_ms <= NOTE_TOPIC_PAUSE_MS; k++) b++;
  return noteWordRange(a, b);
}
function noteReactionResolve(region, clause) {
  var kind = region.key;
  var phrase = '\u201c' + (region.phrase || 'the ' + kind) + '\u201d';
  var one = window.MarlowReactions.kindWord(kind, false);
  var many = window.MarlowReactions.kindWord(kind, true);
  var census = noteReactionCensus(kind);
  var live = census.live;
  var ask = 'Select the part you mean on the timeline and say it again, and I will hold that instead';
  if (!live.length) {
    var head = census.cut.length === 1 ? 'The one ' + one + ' in this recording, at ' + noteTc(census.cut[0].tl) + ', is not in the edit any more. '
      : census.cut.length ? 'All ' + census.cut.length + ' ' + many + ' in this recording are cut out of the edit, at ' + noteReactionTimes(census.cut) + '. '
      : 'No ' + one + ' was detected in this recording, so there is nothing named ' + phrase + ' to work on. ';
    return { ok: false, question: head + ask };
  }
  var typed = noteReadTimecode(clause || '');
  var pick = null;
  var how = '';
  if (typed !== null) {
    var near = live.filter(function (e) { return Math.abs(e.tl - typed) <= NOTE_REACTION_TC_SLACK_MS; })
      .sort(function (x, y) { return Math.abs(x.tl - typed) - Math.abs(y.tl - typed); })[0];
    if (!near) {
      var gone = census.cut.filter(function (e) { return Math.abs(e.tl - typed) <= NOTE_REACTION_TC_SLACK_MS; })[0];
      var first = gone ? 'The ' + one + ' at ' + noteTc(gone.tl) + ' is not in the edit any more. '
        : 'There is no ' + one + ' at ' + noteTc(typed) + '. ';
      var have = live.length === 1 ? 'The only one I have is at ' + noteTc(live[0].tl)
        : 'The ' + live.length + ' I have are at ' + noteReactionTimes(live);
      return { ok: false, question: first + have };
    }
    pick = near;
    how = ' at ' + noteTc(near.tl);
  } else if (live.length === 1) {
    pick = live[0];
  } else {
    return { ok: false, question: 'I found ' + live.length + ' ' + many + ', at ' + noteReactionTimes(live) + '. ' +
      'Say which one, like \u201c' + (region.phrase || 'the ' + kind) + ' at ' + noteTc(live[0].tl) + '\u201d' };
  }
  var r = noteRegionGrow(pick.i0, pick.i1);
  if (!r) return { ok: false, question: phrase + ' is not in the edit any more' };
  return { ok: true, a: r.a, b: r.b, words: { a: r.first, b: r.last }, label: 'the ' + one + how, reaction: pick };
}
