// The Trimhall page's bridge to the desktop (the shared page bridge) and its small helpers.
import '../page-bridge.js';
import '../native-progress.js';

// ------------------------------------------------------------------ bridge and helpers

export var NO_APP = 'Not running inside the Marlow desktop app';
export var SURFACE = 'trimhall';
export var KV_NS = 'trimhall';
// Bounds on what outside answers may make the page walk or keep.
export var MAX_WORDS = 200000;
export var MAX_CLIPS = 500;
export var MAX_KEYFRAMES = 20000;

export function noop() {}
export function $(id) { return document.getElementById(id); }
// The page bridge (page-bridge.js, shared with the Studio page). Without the desktop a command
// rejects with this page's sentence; listening answers a remover, or null without the shell or
// when it throws or refuses (every caller here catches and treats a missing remover as nothing to
// stop).
var BRIDGE = (function () {
  if (!window.MarlowBridge || typeof window.MarlowBridge.create !== 'function') {
    throw new Error('page-bridge.js did not load: the page cannot reach the desktop');
  }
  return window.MarlowBridge.create({ noApp: NO_APP });
})();
export var shellApi = BRIDGE.shellApi;
export var invoke = BRIDGE.invoke;
export var listen = BRIDGE.listen;
export function esc(text) {
  return String(text === null || text === undefined ? '' : text)
    .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}
export function str(v) { return typeof v === 'string' ? v : ''; }
export function num(v, fallback) { return typeof v === 'number' && isFinite(v) ? v : fallback; }
export function obj(v) { return v && typeof v === 'object' && !Array.isArray(v) ? v : null; }
export function clamp(v, lo, hi) { return Math.min(hi, Math.max(lo, v)); }
export function r3(v) { return Math.round(v * 1000) / 1000; }
export function r4(v) { return Math.round(v * 10000) / 10000; }
// A rejection's words: the sentence a command rejects with, its owner's refusal record's
// "sentence", or an Error's message.
export function errText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.sentence === 'string') return e.sentence;
  if (e && typeof e.message === 'string') return e.message;
  return '';
}
export function clogWhy(e) {
  var t = errText(e);
  if (!t && e !== null && e !== undefined) { try { t = String(e); } catch (x) { t = ''; } }
  return (t || 'unknown').slice(0, 400);
}
// The answer of a command that answers JSON text (or, from a stand-in, the object itself).
export function parseAnswer(a) {
  if (typeof a === 'string') {
    var v;
    try { v = JSON.parse(a); } catch (e) { throw new Error('the answer was not JSON'); }
    return v;
  }
  return a;
}
export function fmt(ms) {
  var s = Math.round(Math.max(0, num(ms, 0)) / 1000);
  var rest = s % 60;
  return Math.floor(s / 60) + ':' + (rest < 10 ? '0' : '') + rest;
}
export function secs1(ms) { return (Math.max(0, num(ms, 0)) / 1000).toFixed(1); }
export function baseName(p) {
  var s = str(p);
  var i = s.lastIndexOf('/');
  return i === -1 ? s : s.slice(i + 1);
}
export function stem(name) {
  var i = name.lastIndexOf('.');
  return i > 0 ? name.slice(0, i) : name;
}
export function show(el, on) { if (el) el.style.display = on ? '' : 'none'; if (el && on) el.classList.remove('hide'); }

export function clog(op, fields) {
  var data = { op: op };
  var f = obj(fields);
  if (f) for (var k in f) if (Object.prototype.hasOwnProperty.call(f, k)) data[k] = f[k];
  invoke('log_bridge_event', { event: SURFACE, data: data }).catch(noop);
}
export function clogEvent(event, data) {
  invoke('log_bridge_event', { event: event, data: obj(data) || {} }).catch(noop);
}

var toastTimer = null;
export function toast(html, ms) {
  var t = $('toast');
  t.innerHTML = html;
  show(t, true);
  if (toastTimer !== null) clearTimeout(toastTimer);
  toastTimer = setTimeout(function () { toastTimer = null; show(t, false); }, typeof ms === 'number' ? ms : 4000);
  paintProgress();
}
// The status line's content as last given, so that one flow clears only its own sentence.
var statusShown = '';
export function setStatus(html) { statusShown = html; $('status').innerHTML = html; paintProgress(); }
export function clearStatusIf(html) { if (statusShown === html) setStatus(''); }
export function spinner(label) {
  return '<span class="caret">\u203a</span>' + esc(label) + '<span class="live" data-live></span>';
}
export function errLine(text) { return '<span class="err">' + esc(text) + '</span>'; }

// ------------------------------------------------------------------ progress

var progressTimer = null;
function tracker() {
  return window.MarlowNative && typeof window.MarlowNative.tracker === 'function' ? window.MarlowNative.tracker() : null;
}
function paintProgress() {
  var t = tracker();
  var line = t ? t.line() : '';
  var slots = document.querySelectorAll('[data-live]');
  for (var i = 0; i < slots.length; i++) slots[i].textContent = line;
  if (t && t.busy()) {
    if (progressTimer === null) {
      progressTimer = setTimeout(function () { progressTimer = null; paintProgress(); }, 500);
    }
  }
}
export function attachProgress() {
  var N = window.MarlowNative;
  if (!N) return Promise.resolve();
  tracker().on(paintProgress);
  return N.attach(listen);
}

// ------------------------------------------------------------------ the page's store

function freshState(intensity) {
  return { path: null, meta: null, words: [], clips: [], sel: null, edl: null, intensity: num(intensity, 75), styleMaxCount: 5,
    requestTop: 25, montageSel: new Set(), basic: { rendered: 0, running: false, firstClipMs: null, engine: null, errors: [] },
    track: null, trackHardCut: false, reference: null };
}
export var state = freshState(75);
// A fresh store for the next recording, keeping the style dial where the person left it.
export function clearState() { state = freshState(state.intensity); }
// Raised each time a recording or a pod takes the screen; every stage checks it after each wait.
export var passNo = 0;
export function nextPass() { return ++passNo; }

// ------------------------------------------------------------------ the clip cards

// The cards are drawn from the store by trimhall/clip_pass.js, which registers its drawing here as
// it loads; the files it builds on (the preview, the renders) change a clip and redraw through this.
var cardsDrawer = null;
export function drawCardsBy(draw) { cardsDrawer = draw; }
export function redrawCards() {
  if (!cardsDrawer) throw new Error('trimhall: the clip cards were drawn before trimhall/clip_pass.js loaded');
  cardsDrawer();
}

