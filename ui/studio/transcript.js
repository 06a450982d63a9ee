// The transcript panel: lines of words on the program clock, word selection and word cuts, and
// the intent field's context line.
import { $, callsInto, toast } from './base.js';
import { allClips, projDur, redrawAll, sortTrack, state } from './state.js';
import { asOneEdit } from './history.js';
import { sessionCalls } from './session.js';
import { clipEnd, protectedSpans, rippleCutRange } from './timeline/model.js';
import { fmtMSS, isNum, refreshWordTimes, sourceIndex, srcToTl } from './timeline/drawing.js';

// The calls into files that build on this one (callsInto in base.js says how): a click on a line or
// word seeking, and the intent chips redrawn.
export var transcriptCalls = callsInto('studio/transcript.js', ['seek', 'refreshIntentChips']);

// ---------------------------------------------------------------- transcript panel

var TRANSCRIPT_LINE_GAP_MS = 1200;
var TRANSCRIPT_LINE_WORDS = 26;
var TRANSCRIPT_PLACEHOLDER = 'No transcript yet. Import with Transcribe on, and the transcript streams in here. ' +
  'Click words to jump, select words to grab that range on the timeline, delete words to cut the video.';
function speakerOf(w) { return isNum(w.speaker) && w.speaker >= 0 ? Math.floor(w.speaker) : null; }
// The transcript's lines: a new one at a speaker change, a pause over 1.2 s or 26 words.
export function transcriptLines() {
  var tr = state.project.transcript;
  if (!tr || !Array.isArray(tr.words)) return [];
  refreshWordTimes();
  var sel = state.ui.sel.words;
  var lines = [];
  var cur = null;
  var prev = null;
  tr.words.forEach(function (w, i) {
    if (!w || typeof w !== 'object') return;
    var spk = speakerOf(w);
    var gap = prev && isNum(w.start_ms) && isNum(prev.end_ms) ? w.start_ms - prev.end_ms : 0;
    if (!cur || cur.words.length >= TRANSCRIPT_LINE_WORDS || spk !== cur.speaker || gap > TRANSCRIPT_LINE_GAP_MS) {
      cur = { speaker: spk, tl: null, words: [] };
      lines.push(cur);
    }
    var cut = !isNum(w._tl);
    if (cur.tl === null && !cut) cur.tl = w._tl;
    cur.words.push({ i: i, text: String(w.text === undefined || w.text === null ? '' : w.text), cut: cut,
      sel: !!sel && i >= sel.a && i <= sel.b });
    prev = w;
  });
  return lines;
}
export function renderTranscript() {
  var box = $('transcript');
  if (!box) return 0;
  while (box.firstChild) box.removeChild(box.firstChild);
  wordEls = [];
  var lines = transcriptLines();
  if (!lines.length) {
    var p = document.createElement('p');
    p.className = 'placeholder';
    p.textContent = TRANSCRIPT_PLACEHOLDER;
    box.appendChild(p);
    return 0;
  }
  var speakers = lines.some(function (l) { return l.speaker !== null; });
  lines.forEach(function (l) {
    var row = document.createElement('div');
    row.className = 'tline';
    if (speakers) {
      var who = document.createElement('span');
      who.className = 'spk spk-' + ((l.speaker === null ? 0 : l.speaker) % 5);
      who.textContent = 'Speaker ' + (l.speaker === null ? '?' : l.speaker + 1);
      row.appendChild(who);
    }
    var at = document.createElement('span');
    at.className = 'tlt';
    at.textContent = l.tl === null ? '\u00b7' : fmtMSS(l.tl);
    if (l.tl !== null) at.addEventListener('click', function () { transcriptCalls.seek(l.tl); });
    row.appendChild(at);
    l.words.forEach(function (w, k) {
      if (k) row.appendChild(document.createTextNode(' '));
      var el = document.createElement('span');
      el.className = 'tw' + (w.cut ? ' cut' : '') + (w.sel ? ' sel' : '') + (w.i === activeWord ? ' now' : '');
      el.textContent = w.text;
      el.__wordIndex = w.i;
      wordEls[w.i] = el;
      row.appendChild(el);
    });
    box.appendChild(row);
  });
  return lines.length;
}
// Backspace or Delete with words selected: each heard word becomes its timeline span padded 30 ms
// a side, spans under 120 ms apart join, held material refuses the whole cut (no undo step spent),
// and the rest is rippled out from the right in one undo step.
export var WORD_CUT_PAD_MS = 30;
var WORD_CUT_JOIN_MS = 120;
export function wordCutRanges() {
  var sel = state.ui.sel.words;
  var tr = state.project.transcript;
  if (!sel || !tr || !Array.isArray(tr.words)) return [];
  var index = sourceIndex();
  var ranges = [];
  var last = Math.min(sel.b, tr.words.length - 1);
  for (var i = Math.max(0, sel.a); i <= last; i++) {
    var w = tr.words[i];
    if (!w || typeof w !== 'object' || !isNum(w.start_ms) || !isNum(w.end_ms) || w.end_ms < w.start_ms) continue;
    var t = srcToTl(index, w.assetId, w.start_ms);
    if (t === null) continue;
    ranges.push([Math.max(0, t - WORD_CUT_PAD_MS), t + (w.end_ms - w.start_ms) + WORD_CUT_PAD_MS]);
  }
  ranges.sort(function (x, y) { return x[0] - y[0]; });
  var out = [];
  ranges.forEach(function (r) {
    var prev = out[out.length - 1];
    if (prev && r[0] - prev[1] < WORD_CUT_JOIN_MS) prev[1] = Math.max(prev[1], r[1]);
    else out.push(r);
  });
  return out;
}
export function deleteWordSelection() {
  var ranges = wordCutRanges();
  var sel = state.ui.sel.words;
  if (!sel || !ranges.length) return false;
  var held = protectedSpans();
  if (ranges.some(function (r) { return held.some(function (h) { return h[0] < r[1] && r[0] < h[1]; }); })) {
    var count = sel.b - sel.a + 1;
    toast(count === 1 ? 'Those words sit over a held clip, so nothing was cut' : 'Those words sit over held clips, so nothing was cut',
      { ms: 4600, sub: 'say \u201crelease this\u201d first' });
    return 'held';
  }
  var heard = 0;
  refreshWordTimes();
  for (var i = sel.a; i <= sel.b; i++) { var w = state.project.transcript.words[i]; if (w && isNum(w._tl)) heard++; }
  return asOneEdit('Cut words', function () {
    ranges.slice().reverse().forEach(function (r) { rippleCutRange(r[0], r[1]); });
    state.project.tracks.forEach(sortTrack);
    state.ui.sel.words = null;
    renderTranscript();
    redrawAll();
    toast('Cut ' + heard + ' words from the edit', { tick: true, sub: 'undo with Ctrl+Z' });
    return true;
  });
}

// What a typed note would act on: the selected words' heard span, the selected clips' span, or the
// whole program; the intent bar's context line says which.
export function intentContext() {
  var sel = state.ui.sel.words;
  var tr = state.project.transcript;
  if (sel && tr && Array.isArray(tr.words)) {
    refreshWordTimes();
    var index = sourceIndex();
    var a = null;
    var b = null;
    var n = 0;
    for (var i = Math.max(0, sel.a); i <= Math.min(sel.b, tr.words.length - 1); i++) {
      var w = tr.words[i];
      if (!w || !isNum(w._tl)) continue;
      var t = srcToTl(index, w.assetId, w.start_ms);
      if (t === null) continue;
      n++;
      if (a === null) a = t;
      b = t + (w.end_ms - w.start_ms);
    }
    if (n) return { kind: 'words', count: n, a: a, b: b, line: n + ' words \u00b7 ' + fmtMSS(b - a) };
  }
  var ids = state.ui.sel.clips;
  var picked = allClips().filter(function (pair) { return ids.has(pair[1].id); }).map(function (pair) { return pair[1]; });
  if (picked.length) {
    var lo = Math.min.apply(null, picked.map(function (c) { return c.t0; }));
    var hi = Math.max.apply(null, picked.map(function (c) { return clipEnd(c); }));
    return { kind: 'clips', count: picked.length, a: lo, b: hi,
      line: picked.length + (picked.length === 1 ? ' clip' : ' clips') + ' \u00b7 ' + fmtMSS(hi - lo) };
  }
  var d = projDur();
  return { kind: 'project', count: 0, a: 0, b: d, line: 'Project \u00b7 ' + fmtMSS(d) };
}
export function intentContextRender() {
  var ctx = intentContext();
  var el = $('intentCtx');
  if (el) el.textContent = ctx.line;
  transcriptCalls.refreshIntentChips();
  return ctx;
}

// Pointer on words: the press decides the gesture; reaching another word selects the range between,
// a release that reached nothing else is a click that seeks to the word.
var wordPress = null;
export function transcriptPress(i) {
  var words = state.project.transcript && state.project.transcript.words;
  if (!Array.isArray(words) || !Number.isInteger(i) || i < 0 || i >= words.length) { wordPress = null; return false; }
  wordPress = { i: i, moved: false };
  return true;
}
export function transcriptOver(i) {
  if (!wordPress || !Number.isInteger(i) || i === wordPress.i && !wordPress.moved) return false;
  var words = state.project.transcript && state.project.transcript.words;
  if (!Array.isArray(words) || i < 0 || i >= words.length) return false;
  wordPress.moved = true;
  state.ui.sel.words = { a: Math.min(i, wordPress.i), b: Math.max(i, wordPress.i) };
  state.ui.sel.clips = new Set();
  renderTranscript();
  intentContextRender();
  redrawAll();
  return true;
}
export function transcriptRelease() {
  var p = wordPress;
  wordPress = null;
  if (!p) return null;
  if (p.moved) return 'select';
  state.ui.sel.words = null;
  refreshWordTimes();
  var w = state.project.transcript.words[p.i];
  if (w && isNum(w._tl)) transcriptCalls.seek(w._tl);
  renderTranscript();
  intentContextRender();
  return 'click';
}
export function bindTranscript() {
  var box = $('transcript');
  if (!box) return;
  var indexOf = function (e) { var t = e && e.target; return t && Number.isInteger(t.__wordIndex) ? t.__wordIndex : null; };
  box.addEventListener('pointerdown', function (e) {
    var i = indexOf(e);
    if (i === null) return;
    if (typeof box.setPointerCapture === 'function' && e.pointerId !== undefined) {
      try { box.setPointerCapture(e.pointerId); } catch (err) { /* capture is a nicety */ }
    }
    transcriptPress(i);
  });
  box.addEventListener('pointermove', function (e) {
    if (!wordPress) return;
    var t = typeof document.elementFromPoint === 'function' ? document.elementFromPoint(e.clientX, e.clientY) : e.target;
    var i = t && Number.isInteger(t.__wordIndex) ? t.__wordIndex : null;
    if (i !== null) transcriptOver(i);
  });
  box.addEventListener('pointerup', function () { transcriptRelease(); });
  box.addEventListener('pointercancel', function () { wordPress = null; });
  var btn = $('transcriptBtn');
  if (btn) btn.addEventListener('click', function () { setTranscriptPanel(!transcriptPanelOpen()); });
  var close = $('sideClose');
  if (close) close.addEventListener('click', function () { setTranscriptPanel(false); });
  setTranscriptPanel(transcriptPanelOpen());
}

// ---------------------------------------------------------------- panel, active word, intent field

// The panel opens and closes with the Transcript button, which shows whether it is open, and
// closes with its own close button.
export function transcriptPanelOpen() { var side = $('side'); return !!side && !side.classList.contains('collapsed'); }
export function setTranscriptPanel(open) {
  var side = $('side');
  if (!side) return false;
  open = !!open;
  side.classList.toggle('collapsed', !open);
  var btn = $('transcriptBtn');
  if (btn) {
    btn.classList.toggle('on', open);
    btn.setAttribute('aria-pressed', open ? 'true' : 'false');
    btn.title = open ? 'Hide the transcript' : 'Show the transcript';
  }
  // The stage and the timeline take the room the panel gives back.
  redrawAll();
  return open;
}

// The word under the playhead, lit on the panel: a word is active from its start to one length
// past its end (its midpoint less half its length to its midpoint plus one and a half lengths),
// the latest such word winning. The scan starts four words before where the last one reached and
// stops once it is 2 s past the playhead and 40 words long; a playhead behind that start (a seek
// back) scans from the first word.
var ACTIVE_WORD_BACK = 4;
var ACTIVE_WORD_AHEAD_MS = 2000;
var ACTIVE_WORD_MIN_SCAN = 40;
var activeWord = -1;
var activeReach = 0;
var wordEls = [];
function wordWindow(w) {
  if (!w || typeof w !== 'object' || !isNum(w._tl) || !isNum(w.start_ms) || !isNum(w.end_ms)) return null;
  var len = Math.max(0, w.end_ms - w.start_ms);
  return [w._tl - len / 2, w._tl + 1.5 * len];
}
function activeWordScan(words, t, from) {
  var found = -1;
  var reach = from;
  var scanned = 0;
  for (var i = from; i < words.length; i++) {
    var win = wordWindow(words[i]);
    if (!win) continue;
    scanned++;
    if (win[0] > t + ACTIVE_WORD_AHEAD_MS && scanned >= ACTIVE_WORD_MIN_SCAN) break;
    if (win[0] <= t) reach = i;
    if (t >= win[0] && t < win[1]) found = i;
  }
  return { found: found, reach: reach };
}
export function updateActiveWord() {
  var words = transcriptWordList();
  var t = state.ui.t;
  var found = -1;
  if (words.length && isNum(t)) {
    var from = Math.max(0, Math.min(words.length - 1, activeReach - ACTIVE_WORD_BACK));
    if (words[from] && typeof words[from] === 'object' && words[from]._tl === undefined) refreshWordTimes();
    var k = from;
    while (k < activeReach && !wordWindow(words[k])) k++;
    var first = wordWindow(words[k]);
    if (from > 0 && (!first || first[0] > t)) from = 0;
    var scan = activeWordScan(words, t, from);
    found = scan.found;
    activeReach = scan.reach;
  }
  if (found === activeWord) return found;
  var was = wordEls[activeWord];
  if (was) was.classList.remove('now');
  activeWord = found;
  var lit = wordEls[found];
  if (!lit) return found;
  lit.classList.add('now');
  if (state.ui.playing && typeof lit.scrollIntoView === 'function') {
    try { lit.scrollIntoView({ block: 'nearest' }); } catch (e) { /* scrolling is a nicety */ }
  }
  return found;
}
function transcriptWordList() {
  var tr = state.project.transcript;
  return tr && Array.isArray(tr.words) ? tr.words : [];
}

// Ctrl+K: the intent bar in view, its context line for what is selected now, the field focused
// with what was typed before selected (typing replaces it).
export function openIntent() {
  var bar = $('intent');
  if (bar) bar.classList.remove('hide');
  intentContextRender();
  var field = $('intentInput');
  if (!field) return false;
  if (typeof field.focus === 'function') field.focus();
  if (typeof field.select === 'function') field.select();
  return true;
}

// What this file does for the files it builds on (callsInto in base.js).
sessionCalls.by({ renderTranscript: renderTranscript, intentContextRender: intentContextRender });
