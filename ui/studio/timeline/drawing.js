// The timeline's drawing: the ruler, lanes, clips with their waveforms and gain lines, the range,
// markers and the playhead, drawn from the edit state whenever the frame loop finds it marked
// dirty; and the mapping between source and timeline time the drawing and the words share.
import { $, clamp } from '../base.js';
import { clipDur, findClip, HDR_W, RULER_H, state } from '../state.js';
import { finiteOr, positiveOr, sessionCalls } from '../session.js';
import { heldSpanOnTimeline, msToX, xToMs } from './model.js';

// ---------------------------------------------------------------- timeline drawing

var TL_COLORS = {
  bg: '#101110', lane: '#161716', laneAlt: '#141514', header: '#1b1c1b', text: 'rgba(236,237,236,.86)',
  dim: 'rgba(236,237,236,.38)', ruler: '#121312', tick: 'rgba(236,237,236,.28)', range: 'rgba(118,168,255,.10)',
  bracket: '#76a8ff', marker: '#f2c14e', playhead: '#ff5a4e', guide: '#9be29b', wave: 'rgba(236,237,236,.45)',
  gain: '#f2c14e', fade: 'rgba(0,0,0,.35)', holdPlan: 'rgba(155,226,155,.22)', holdPlanLine: '#9be29b',
  holdAsked: 'rgba(242,193,78,.22)', holdAskedLine: '#f2c14e', ghost: 'rgba(236,237,236,.5)',
  video: '#2f4f7a', audio: '#2f6a52', caption: '#6a4f7a', selected: '#ecedec', outline: 'rgba(0,0,0,.45)'
};
var RULER_STEPS = [100, 250, 500, 1000, 2000, 5000, 10000, 15000, 30000, 60000, 120000, 300000, 600000];
var TL_AREA_MIN = 120;
var TL_CSS_MIN = 150;
var WAVE_MIN_H = 22;
export var TRIM_GRAB_PX = 7;
export var MUTE_GRAB_PX = 24;
export var TRIM_MIN_MS = 80;
var tlCss = { w: 0, h: 0 };

// The first step whose labels stand about 90 px apart at this zoom.
export function niceStep(pxPerMs) {
  for (var i = 0; i < RULER_STEPS.length; i++) if (RULER_STEPS[i] >= 90 / pxPerMs) return RULER_STEPS[i];
  return RULER_STEPS[RULER_STEPS.length - 1];
}
function fmtRuler(ms) {
  var s = Math.round(ms / 1000);
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}
function captionsOff() { return !!(state.project.captions && state.project.captions.preset === 'off'); }
// Source index: every picture and sound clip's source span by asset, picture tracks first, in
// source order. A source time is in the edit when the first span that reaches it (1 ms of slack on
// each side) plays it; a clip with no length plays nothing. Lookups are binary searches so a long transcript over many clips stays cheap.
export function isNum(v) { return typeof v === 'number' && isFinite(v); }
export function sourceIndex() {
  var byAsset = Object.create(null);
  ['video', 'audio'].forEach(function (kind) {
    state.project.tracks.forEach(function (t) {
      if (t.kind !== kind) return;
      t.clips.forEach(function (c) {
        if (!c.assetId || !isNum(c.srcIn) || !isNum(c.srcOut) || !isNum(c.t0) || !(c.srcOut > c.srcIn)) return;
        (byAsset[c.assetId] = byAsset[c.assetId] || []).push({ a: c.srcIn, b: c.srcOut, t0: c.t0 });
      });
    });
  });
  Object.keys(byAsset).forEach(function (id) {
    var spans = byAsset[id].map(function (sp, i) { sp.i = i; return sp; });
    spans.sort(function (x, y) { return x.a - y.a || x.i - y.i; });
    var reach = -Infinity;
    spans.forEach(function (sp) { reach = Math.max(reach, sp.b); sp.reach = reach; });
    byAsset[id] = spans;
  });
  return byAsset;
}
export function srcToTl(index, assetId, s) {
  var spans = typeof assetId === 'string' ? index[assetId] : null;
  if (!Array.isArray(spans) || typeof s !== 'number' || !isFinite(s)) return null;
  // The first span whose end reaches past s: the running maximum of ends first passes s there.
  var lo = 0;
  var hi = spans.length;
  while (lo < hi) {
    var mid = (lo + hi) >> 1;
    if (spans[mid].reach + 1 > s) hi = mid; else lo = mid + 1;
  }
  if (lo >= spans.length || spans[lo].a - 1 > s) return null;
  return spans[lo].t0 + (s - spans[lo].a);
}
// Each word's timeline position of its midpoint (null when cut out of the edit), cached as `_tl`.
export function refreshWordTimes(index) {
  var tr = state.project.transcript;
  if (!tr || !Array.isArray(tr.words)) return;
  index = index || sourceIndex();
  tr.words.forEach(function (w) {
    if (!w || typeof w !== 'object') return;
    w._tl = isNum(w.start_ms) && isNum(w.end_ms) && w.end_ms >= w.start_ms
      ? srcToTl(index, w.assetId, (w.start_ms + w.end_ms) / 2) : null;
  });
}
function trackOff(t) { return !!t.muted || (t.kind === 'caption' && captionsOff()); }
function trackLabel(t) { return t.kind === 'caption' && captionsOff() ? t.name + ' \u00b7 off' : t.name; }
export function laneHeight(t) { return t.hPx + 4; }
// The top of every lane, in canvas CSS pixels, as the tracks stand now.
export function trackTops() {
  var y = RULER_H + 6 - state.ui.scrollY;
  return state.project.tracks.map(function (t) { var top = y; y += laneHeight(t); return top; });
}
function trackAreaPx() {
  return Math.max(TL_AREA_MIN, state.project.tracks.reduce(function (n, t) { return n + laneHeight(t); }, 0));
}
export function sizeTimeline() {
  var c = $('tlc');
  if (!c) return null;
  var innerH = finiteOr(window.innerHeight, 900);
  var h = clamp(RULER_H + trackAreaPx() + 14, TL_CSS_MIN, Math.max(TL_CSS_MIN, Math.floor(0.42 * innerH)));
  var w = c.clientWidth || tlCss.w || 1000;
  var dpr = positiveOr(window.devicePixelRatio, 1);
  if (c.style) c.style.height = h + 'px';
  var bw = Math.round(w * dpr);
  var bh = Math.round(h * dpr);
  if (c.width !== bw) c.width = bw;
  if (c.height !== bh) c.height = bh;
  tlCss = { w: w, h: h, dpr: dpr };
  return tlCss;
}

function roundRect(g, x, y, w, h, r) {
  var rr = Math.max(0, Math.min(r, w / 2, h / 2));
  g.beginPath();
  g.moveTo(x + rr, y);
  g.lineTo(x + w - rr, y);
  g.quadraticCurveTo(x + w, y, x + w, y + rr);
  g.lineTo(x + w, y + h - rr);
  g.quadraticCurveTo(x + w, y + h, x + w - rr, y + h);
  g.lineTo(x + rr, y + h);
  g.quadraticCurveTo(x, y + h, x, y + h - rr);
  g.lineTo(x, y + rr);
  g.quadraticCurveTo(x, y, x + rr, y);
  g.closePath();
}
function gainY(top, h, db) { return top + h * clamp(0.30 - (db / 24) * 0.5, 0.06, 0.94); }

function drawRuler(g, w) {
  g.fillStyle = TL_COLORS.ruler;
  g.fillRect(0, 0, w, RULER_H);
  var step = niceStep(state.ui.pxPerMs);
  var minor = step / 4;
  var first = Math.max(0, Math.floor(xToMs(HDR_W) / minor) * minor);
  var last = xToMs(w);
  g.strokeStyle = TL_COLORS.tick;
  g.fillStyle = TL_COLORS.dim;
  g.font = '10px system-ui, sans-serif';
  g.textBaseline = 'top';
  for (var ms = first, n = 0; ms <= last && n < 4000; ms += minor, n++) {
    var x = Math.round(msToX(ms)) + 0.5;
    var major = Math.abs(ms / step - Math.round(ms / step)) < 1e-6;
    g.beginPath();
    g.moveTo(x, major ? RULER_H - 12 : RULER_H - 5);
    g.lineTo(x, RULER_H);
    g.stroke();
    if (major) g.fillText(fmtRuler(ms), x + 3, 3);
  }
}
function drawRange(g, w, h) {
  var a = state.ui.inMs;
  var b = state.ui.outMs;
  if (a === null && b === null) return;
  var x0 = Math.max(HDR_W, msToX(a === null ? 0 : a));
  var x1 = Math.min(w, b === null ? w : msToX(b));
  if (x1 > x0) {
    g.fillStyle = TL_COLORS.range;
    g.fillRect(x0, 0, x1 - x0, h);
  }
  g.strokeStyle = TL_COLORS.bracket;
  [[a, 1], [b, -1]].forEach(function (end) {
    if (end[0] === null) return;
    var x = Math.round(msToX(end[0])) + 0.5;
    g.beginPath();
    g.moveTo(x + 6 * end[1], 2);
    g.lineTo(x, 2);
    g.lineTo(x, RULER_H - 2);
    g.lineTo(x + 6 * end[1], RULER_H - 2);
    g.stroke();
  });
  if (a !== null && b !== null) {
    g.fillStyle = TL_COLORS.bracket;
    g.fillText(((b - a) / 1000).toFixed(1) + 's', Math.max(x0, HDR_W) + 6, RULER_H - 12);
  }
}
function drawMarkers(g, h) {
  (state.project.markers || []).forEach(function (m) {
    var x = Math.round(msToX(m.t_ms !== undefined ? m.t_ms : m.t)) + 0.5;
    if (!(x >= HDR_W)) return;
    g.fillStyle = TL_COLORS.marker;
    g.fillRect(x - 3, 2, 6, 8);
    g.strokeStyle = TL_COLORS.marker;
    g.globalAlpha = 0.5;
    g.beginPath();
    g.moveTo(x, RULER_H);
    g.lineTo(x, h);
    g.stroke();
    g.globalAlpha = 1;
  });
}
function drawWave(g, t, c, x, y, w, h) {
  var a = state.project.assets[c.assetId];
  var peaks = a && Array.isArray(a.peaks) ? a.peaks : null;
  if (!peaks || !peaks.length || h < WAVE_MIN_H || !(a.dur > 0)) return;
  var video = t.kind === 'video';
  var mid = y + h * (video ? 0.74 : 0.5);
  var amp = h * (video ? 0.20 : 0.36);
  var from = Math.max(x, HDR_W);
  var to = Math.min(x + w, tlCss.w);
  g.strokeStyle = TL_COLORS.wave;
  g.beginPath();
  for (var px = from; px < to; px += 2) {
    var src = c.srcIn + (xToMs(px) - c.t0);
    var i = Math.floor((src / a.dur) * peaks.length);
    var p = i >= 0 && i < peaks.length ? Math.min(1, Math.abs(finiteOr(peaks[i], 0))) : 0;
    g.moveTo(px, mid - p * amp);
    g.lineTo(px, mid + p * amp);
  }
  g.stroke();
}
function drawClip(g, t, c, top, selected) {
  var x = msToX(c.t0);
  var w = clipDur(c) * state.ui.pxPerMs;
  var y = top + 2;
  var h = t.hPx;
  if (x + w < HDR_W || x > tlCss.w) return false;
  roundRect(g, x, y, Math.max(1, w), h, 6);
  g.fillStyle = TL_COLORS[t.kind] || TL_COLORS.audio;
  g.globalAlpha = trackOff(t) ? 0.45 : 1;
  g.fill();
  g.globalAlpha = 1;
  g.lineWidth = selected ? 2 : 1;
  g.strokeStyle = selected ? TL_COLORS.selected : TL_COLORS.outline;
  g.stroke();
  g.lineWidth = 1;
  drawWave(g, t, c, x, y, w, h);
  if (Array.isArray(c.gainKf) && c.gainKf.length) {
    g.strokeStyle = TL_COLORS.gain;
    g.fillStyle = TL_COLORS.gain;
    g.beginPath();
    c.gainKf.forEach(function (k, i) {
      var kx = x + k.t * state.ui.pxPerMs;
      var ky = gainY(y, h, finiteOr(k.db, 0));
      if (i === 0) g.moveTo(kx, ky); else g.lineTo(kx, ky);
    });
    g.stroke();
    c.gainKf.forEach(function (k) {
      g.beginPath();
      g.arc(x + k.t * state.ui.pxPerMs, gainY(y, h, finiteOr(k.db, 0)), 2.5, 0, Math.PI * 2);
      g.fill();
    });
  }
  g.fillStyle = TL_COLORS.fade;
  if (c.fadeIn > 0) {
    g.beginPath(); g.moveTo(x, y); g.lineTo(x + c.fadeIn * state.ui.pxPerMs, y); g.lineTo(x, y + h); g.closePath(); g.fill();
  }
  if (c.fadeOut > 0) {
    g.beginPath(); g.moveTo(x + w, y); g.lineTo(x + w - c.fadeOut * state.ui.pxPerMs, y); g.lineTo(x + w, y + h); g.closePath(); g.fill();
  }
  (Array.isArray(c.hold) ? c.hold : []).forEach(function (span) {
    var on = heldSpanOnTimeline(c, span);
    if (!on) return;
    var hx = msToX(on[0]);
    var hw = (on[1] - on[0]) * state.ui.pxPerMs;
    var plan = span.src === 'plan';
    g.fillStyle = plan ? TL_COLORS.holdPlan : TL_COLORS.holdAsked;
    g.fillRect(hx, y, hw, h);
    g.fillStyle = plan ? TL_COLORS.holdPlanLine : TL_COLORS.holdAskedLine;
    g.fillRect(hx, y, hw, 2);
    if (plan && span.label && hw > 54) g.fillText(String(span.label).slice(0, Math.floor(hw / 6.2)), hx + 4, y + 4);
  });
  if (w > 46 && c.name) {
    g.fillStyle = TL_COLORS.text;
    g.fillText(String(c.name).slice(0, Math.floor(w / 6.2)), x + 6, y + (h > 30 ? 6 : 2));
  }
  return true;
}
function drawMotion(g, tops, now) {
  var m = state.ui.motion;
  if (!m || !Array.isArray(m.items)) return false;
  if (!(now < m.until)) { state.ui.motion = null; return false; }
  var p = clamp(1 - (m.until - now) / Math.max(1, m.until - m.since), 0, 1);
  m.items.forEach(function (it) {
    var found = findClip(it.id);
    var i = state.project.tracks.indexOf(found[0]);
    if (i === -1) return;
    var y = tops[i] + 2;
    var h = found[0].hPx;
    var w = clipDur(found[1]) * state.ui.pxPerMs;
    var ox = msToX(it.fromMs);
    var nx = msToX(found[1].t0);
    g.globalAlpha = 1 - p;
    g.setLineDash([4, 4]);
    g.strokeStyle = TL_COLORS.ghost;
    roundRect(g, ox, y, w, h, 6);
    g.stroke();
    g.beginPath(); g.moveTo(ox + w / 2, y + h / 2); g.lineTo(nx + w / 2, y + h / 2); g.stroke();
    g.setLineDash([]);
    g.globalAlpha = Math.sin(p * Math.PI) * 0.6;
    g.strokeStyle = TL_COLORS.selected;
    g.lineWidth = 3;
    roundRect(g, nx, y, w, h, 6);
    g.stroke();
    g.lineWidth = 1;
    g.globalAlpha = 1;
  });
  return true;
}
// Draws the whole timeline; answers what it drew (the clips in view, whether a motion is live) so
// the frame loop knows whether to come back.
export function draw() {
  var c = $('tlc');
  var g = c && typeof c.getContext === 'function' ? c.getContext('2d') : null;
  var size = sizeTimeline();
  if (!g || !size) return null;
  var w = size.w;
  var h = size.h;
  g.setTransform(size.dpr, 0, 0, size.dpr, 0, 0);
  g.fillStyle = TL_COLORS.bg;
  g.fillRect(0, 0, w, h);
  g.font = '11px system-ui, sans-serif';
  g.textBaseline = 'top';
  drawRuler(g, w);
  drawRange(g, w, h);
  drawMarkers(g, h);
  var tops = trackTops();
  var drawn = [];
  state.project.tracks.forEach(function (t, i) {
    var top = tops[i];
    var lh = laneHeight(t);
    if (top + lh < RULER_H || top > h) return;
    g.fillStyle = i % 2 ? TL_COLORS.laneAlt : TL_COLORS.lane;
    g.fillRect(HDR_W, top, w - HDR_W, lh);
    g.fillStyle = TL_COLORS.header;
    g.fillRect(0, top, HDR_W, lh);
    g.fillStyle = trackOff(t) ? TL_COLORS.dim : TL_COLORS.text;
    g.fillText(trackLabel(t), 8, top + 6);
    if (t.muted) g.fillText('M', HDR_W - 16, top + 6);
    g.save();
    g.beginPath();
    g.rect(HDR_W, Math.max(top, RULER_H), w - HDR_W, lh);
    g.clip();
    t.clips.forEach(function (clip) {
      if (drawClip(g, t, clip, top, state.ui.sel.clips.has(clip.id))) drawn.push(clip.id);
    });
    g.restore();
  });
  var moving = drawMotion(g, tops, Date.now());
  var d = state.ui.drag;
  if (d && d.snapHit !== null && d.snapHit !== undefined) {
    var gx = Math.round(msToX(d.snapHit)) + 0.5;
    g.strokeStyle = TL_COLORS.guide;
    g.setLineDash([3, 3]);
    g.beginPath(); g.moveTo(gx, 0); g.lineTo(gx, h); g.stroke();
    g.setLineDash([]);
    var label = d.snapGrid === 'word_edges' ? 'word edge' : d.snapGrid && d.snapGrid !== 'timeline' ? d.snapGrid : '';
    if (label) { g.fillStyle = TL_COLORS.guide; g.fillText(label, gx + 4, RULER_H + 2); }
  }
  var px = Math.round(msToX(state.ui.t)) + 0.5;
  if (px >= HDR_W) {
    g.strokeStyle = TL_COLORS.playhead;
    g.fillStyle = TL_COLORS.playhead;
    g.beginPath(); g.moveTo(px, 0); g.lineTo(px, h); g.stroke();
    g.beginPath(); g.moveTo(px - 5, 0); g.lineTo(px + 5, 0); g.lineTo(px, 7); g.closePath(); g.fill();
  }
  return { clips: drawn, motion: moving };
}

// Minutes and whole seconds, as a timecode reads (59.9 s is still 0:59).
export function fmtMSS(ms) {
  var s = Math.floor(Math.max(0, finiteOr(Number(ms), 0)) / 1000);
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

// What this file does for the files it builds on (callsInto in base.js).
sessionCalls.by({ refreshWordTimes: refreshWordTimes });
