// The captions: caption events built from the words, the presets, the caption track and the
// overlay drawn on the stage.
import { $, toast, uid } from './base.js';
import { clipDur, defaultCaptions, redrawAll, state, stateCalls, track } from './state.js';
import { pushHistory } from './history.js';
import { sessionCalls } from './session.js';
import { isNum, refreshWordTimes, sourceIndex, srcToTl } from './timeline/drawing.js';

// Caption events from the transcript: at most four words and 2.4 s each, broken at a pause over
// 700 ms, after a sentence's end and wherever the edit cuts a word out.
var CAP_PRESETS = ['pop', 'bounce', 'rise', 'off'];
var CAP_MAX_WORDS = 4;
var CAP_MAX_SPAN_MS = 2400;
var CAP_GAP_MS = 700;
var CAP_MIN_MS = 300;
var CAP_TAIL_MS = 120;
var CAP_WORD_CHARS = 200;
export function captionEvents() {
  var tr = state.project.transcript;
  if (!tr || !Array.isArray(tr.words)) return [];
  var index = sourceIndex();
  var events = [];
  var cur = null;
  function close() { if (cur) events.push(cur); cur = null; }
  tr.words.forEach(function (w) {
    var ts = w && typeof w === 'object' && isNum(w.start_ms) && isNum(w.end_ms) && w.end_ms >= w.start_ms
      ? srcToTl(index, w.assetId, w.start_ms) : null;
    var text = ts === null ? '' : String(w.text === undefined || w.text === null ? '' : w.text).trim().slice(0, CAP_WORD_CHARS);
    if (ts === null || !text) { close(); return; }
    var te = ts + (w.end_ms - w.start_ms);
    if (cur) {
      var prev = cur.words[cur.words.length - 1];
      if (cur.words.length >= CAP_MAX_WORDS || ts > cur.lastEnd + CAP_GAP_MS || te - cur.start > CAP_MAX_SPAN_MS ||
          ts < cur.start || /[.?!]$/.test(prev.text)) close();
    }
    if (!cur) cur = { start: ts, lastEnd: te, words: [] };
    cur.words.push({ text: text, rel: ts - cur.start, relEnd: te - cur.start });
    cur.lastEnd = Math.max(cur.lastEnd, te);
  });
  close();
  return events.map(function (e) {
    return { id: uid('c'), assetId: null, t0: e.start, srcIn: 0, srcOut: Math.max(CAP_MIN_MS, e.lastEnd - e.start + CAP_TAIL_MS),
      name: e.words.map(function (x) { return x.text; }).join(' '), words: e.words, aud: false };
  });
}
export function buildCaptions(quiet) {
  var tr = state.project.transcript;
  if (!tr || !Array.isArray(tr.words) || !tr.words.length) return false;
  var events = captionEvents();
  state.project.tracks = state.project.tracks.filter(function (t) { return t.kind !== 'caption'; });
  var cc = track('caption', 'CC');
  cc.clips = events;
  refreshWordTimes();
  redrawAll();
  capButtonSync();
  if (!quiet) {
    toast('Captions on the timeline \u00b7 ' + events.length + ' events',
      { tick: true, sub: 'style: ' + ((state.project.captions && state.project.captions.preset) || 'pop') });
  }
  return true;
}
// The live caption over the stage: the event at the playhead with its active word, repainted only
// when either changes. Size and animation go through the style object (style attributes are inert
// under the page's policy).
var CAP_ANIM_S = { pop: 0.18, bounce: 0.26, rise: 0.22 };
var capShown = null;
// The next caption draw paints in full (the overlay's canvas was resized and lost its picture).
export function capForget() { capShown = null; }
export function renderCapAt(t) {
  var box = $('capOverlay');
  if (!box) return null;
  var cc = captionTrack();
  var preset = capPreset();
  var ev = null;
  if (cc && !cc.muted && preset !== 'off' && isNum(t)) {
    for (var i = 0; i < cc.clips.length; i++) {
      var c = cc.clips[i];
      if (c.t0 <= t && t < c.t0 + clipDur(c) && (!ev || c.t0 >= ev.t0)) ev = c;
    }
  }
  var active = -1;
  if (ev && Array.isArray(ev.words)) ev.words.forEach(function (w, k) { if (w && isNum(w.rel) && w.rel <= t - ev.t0) active = k; });
  var key = preset + '\u0000' + (ev ? ev.id + '\u0000' + active : '');
  if (key === capShown) return key;
  capShown = key;
  while (box.firstChild) box.removeChild(box.firstChild);
  box.setAttribute('data-preset', preset);
  if (!ev) return key;
  var stage = $('stage');
  var width = stage && stage.clientWidth > 0 ? stage.clientWidth : 1280;
  var portrait = state.project.h > state.project.w;
  // Ten percent of the overlay's own height (a percentage padding in CSS would be of its width).
  box.style.paddingBottom = Math.round((box.clientHeight > 0 ? box.clientHeight : 720) * 0.1) + 'px';
  var line = document.createElement('div');
  line.className = 'cap-line cap-' + preset;
  line.style.fontSize = Math.max(14, Math.round(width * (portrait ? 0.055 : 0.030))) + 'px';
  (Array.isArray(ev.words) ? ev.words : []).forEach(function (w, k) {
    if (k) line.appendChild(document.createTextNode(' '));
    var span = document.createElement('span');
    span.textContent = String(w && w.text !== undefined && w.text !== null ? w.text : '');
    if (k === active) {
      span.className = 'cap-active';
      span.style.animation = 'cap-' + preset + ' ' + CAP_ANIM_S[preset] + 's ease-out';
    }
    line.appendChild(span);
  });
  box.appendChild(line);
  return key;
}
export function captionTrack() { return state.project.tracks.filter(function (t) { return t.kind === 'caption'; })[0] || null; }
export function capPreset() {
  var p = state.project.captions && state.project.captions.preset;
  return CAP_PRESETS.indexOf(p) === -1 ? 'pop' : p;
}
export function capNext(p) { return CAP_PRESETS[(CAP_PRESETS.indexOf(p) + 1) % CAP_PRESETS.length]; }
// The Captions button: builds the track the first time, then cycles the style; one undo step a press.
export function capStylePress() {
  if (!captionTrack()) {
    var tr = state.project.transcript;
    if (!tr || !Array.isArray(tr.words) || !tr.words.length) {
      toast('Captions need a transcript. Import with Transcribe on.');
      return 'no-transcript';
    }
    pushHistory('Captions');
    if (!state.project.captions || typeof state.project.captions !== 'object') state.project.captions = defaultCaptions();
    state.project.captions.preset = 'pop';
    buildCaptions(false);
    return 'built';
  }
  pushHistory('Caption style');
  if (!state.project.captions || typeof state.project.captions !== 'object') state.project.captions = defaultCaptions();
  var next = capNext(capPreset());
  state.project.captions.preset = next;
  toast(next === 'off' ? 'Captions off' : 'Captions: ' + next, { ms: 1400 });
  capButtonSync();
  redrawAll();
  return next;
}
export function capButtonSync() {
  var b = $('capStyleBtn');
  if (!b) return;
  var p = capPreset();
  var has = !!captionTrack();
  b.classList.toggle('on', has && p !== 'off');
  b.classList.toggle('dim', has && p === 'off');
  b.title = !has ? 'Build captions from the transcript'
    : p === 'off' ? 'Captions are off \u00b7 press for pop' : 'Captions: ' + p + ' \u00b7 press for ' + capNext(p);
}

// What this file does for the files it builds on (callsInto in base.js).
stateCalls.by({ capButtonSync: capButtonSync });
sessionCalls.by({ buildCaptions: buildCaptions });
