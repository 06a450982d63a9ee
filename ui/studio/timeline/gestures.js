// The timeline's gestures: the hit test, pointer drags (move, trim, blade, scrub), the wheel, and
// the snapping a gesture asks for; each finished gesture is one history entry.
import { $, callsInto, clamp, toast } from '../base.js';
import { allClips, findClip, HDR_W, redrawAll, RULER_H, sortTrack, state } from '../state.js';
import { historyDepth, pushHistory, withdrawEntry } from '../history.js';
import { finiteOr, persistSession } from '../session.js';
import { bladeAt, clipEnd, clipHeldOver, DRAG_START_PX, hasHeld, msToX, setZoom, snapMs, xToMs } from './model.js';
import { laneHeight, MUTE_GRAB_PX, trackTops, TRIM_GRAB_PX, TRIM_MIN_MS } from './drawing.js';

// The calls into files that build on this one (callsInto in base.js says how): a drag seeking and
// syncing the mixer.
export var gestureCalls = callsInto('studio/timeline/gestures.js', ['mixerSync', 'seekTo']);

// The timeline's tool: select or blade.
export function setTool(tool) {
  state.ui.tool = tool === 'blade' ? 'blade' : 'select';
  var s = $('toolSelect');
  var b = $('toolBlade');
  if (s) s.classList.toggle('on', state.ui.tool === 'select');
  if (b) b.classList.toggle('on', state.ui.tool === 'blade');
}

// ---------------------------------------------------------------- hit test and gestures

export function hitTest(x, y) {
  if (!isFinite(x) || !isFinite(y)) return { kind: 'void' };
  if (y <= RULER_H) return { kind: 'ruler' };
  var tops = trackTops();
  var tracks = state.project.tracks;
  for (var i = 0; i < tracks.length; i++) {
    var t = tracks[i];
    if (y < tops[i] || y >= tops[i] + laneHeight(t)) continue;
    if (x < HDR_W) return { kind: 'header', track: t, x: x };
    for (var j = 0; j < t.clips.length; j++) {
      var c = t.clips[j];
      var x0 = msToX(c.t0) - 1;
      var x1 = msToX(clipEnd(c)) + 1;
      if (x < x0 || x > x1) continue;
      if (x - (x0 + 1) <= TRIM_GRAB_PX) return { kind: 'trimL', track: t, clip: c };
      if (x1 - 1 - x <= TRIM_GRAB_PX) return { kind: 'trimR', track: t, clip: c };
      return { kind: 'clip', track: t, clip: c };
    }
    return { kind: 'lane', track: t, ms: xToMs(x) };
  }
  return { kind: 'void' };
}

// The refusal every held clip gives an edit that would change it; said once, costs no entry.
export function holdRefusedClips(clips, outcome) {
  var held = clips.filter(hasHeld);
  if (!held.length) return null;
  var why = held.length === 1 ? 'That clip is held, so nothing was ' + outcome : 'Those clips are held, so nothing was ' + outcome;
  toast(why, { ms: 4600 });
  return why;
}
function snapKind(t) { return t && t.kind === 'audio' ? 'audio' : 'picture'; }
function gestureSnap(d, ms, exclude, kind) {
  var s = snapMs(ms, exclude, kind);
  d.snapHit = s.hit;
  d.snapGrid = s.grid;
  return s.ms;
}
// Opens the gesture's history entry once, when it first changes something.
function gestureEntry(d) {
  if (d.pushed) return;
  pushHistory(d.mode === 'move' ? 'Move' : 'Trim');
  d.pushed = true;
  d.mark = historyDepth();
}
// An entry the gesture opened and did not use is taken back.
function gestureDropEntry(d) {
  if (d.pushed && withdrawEntry(d.mark)) d.pushed = false;
}

export function tlPointerDown(x, y, shift) {
  var hit = hitTest(x, y);
  if (!isFinite(x) || !isFinite(y)) return null;
  var d = { mode: null, x0: x, moved: false, snapHit: null, snapGrid: null, pushed: false, refused: false };
  if (hit.kind === 'header') {
    if (hit.x >= HDR_W - MUTE_GRAB_PX) {
      pushHistory(hit.track.muted ? 'Unmute' : 'Mute');
      hit.track.muted = !hit.track.muted;
      gestureCalls.mixerSync();
      redrawAll();
    }
    return 'mute';
  }
  if (hit.clip && state.ui.tool === 'blade') {
    var at = snapMs(xToMs(x), [], snapKind(hit.track)).ms;
    var cut = bladeAt(hit.clip, hit.track, at);
    if (cut) { redrawAll(); persistSession(); }
    return cut ? 'blade' : 'blade-refused';
  }
  if (hit.kind === 'trimL' || hit.kind === 'trimR') {
    d.mode = hit.kind;
    d.track = hit.track;
    d.clipId = hit.clip.id;
    d.orig = JSON.parse(JSON.stringify(hit.clip));
    state.ui.drag = d;
    return d.mode;
  }
  if (hit.kind === 'clip') {
    var sel = state.ui.sel.clips;
    if (shift) { if (sel.has(hit.clip.id)) sel.delete(hit.clip.id); else sel.add(hit.clip.id); }
    else if (!sel.has(hit.clip.id)) state.ui.sel.clips = sel = new Set([hit.clip.id]);
    d.mode = 'move';
    d.lead = hit.clip.id;
    d.items = [];
    allClips().forEach(function (p) { if (sel.has(p[1].id)) d.items.push({ track: p[0], id: p[1].id, t0: p[1].t0 }); });
    state.ui.drag = d;
    redrawAll();
    return 'move';
  }
  if (!shift && hit.kind !== 'ruler') {
    state.ui.sel.clips = new Set();
    state.ui.sel.words = null;
  }
  d.mode = 'scrub';
  state.ui.drag = d;
  gestureCalls.seekTo(xToMs(x));
  return 'scrub';
}
export function tlPointerMove(x, y) {
  var d = state.ui.drag;
  if (!d) { tlHover(x, y); return null; }
  if (d.mode === 'scrub') { gestureCalls.seekTo(xToMs(x)); return 'scrub'; }
  if (d.refused) return 'refused';
  if (d.mode === 'move') return tlMove(d, x);
  if (d.mode === 'trimL' || d.mode === 'trimR') return tlTrim(d, x);
  return null;
}
function tlMove(d, x) {
  if (!d.moved && Math.abs(x - d.x0) <= DRAG_START_PX) return null;
  var clips = d.items.map(function (it) { return findClip(it.id)[1]; }).filter(Boolean);
  if (!d.moved) {
    if (holdRefusedClips(clips, 'moved')) { d.refused = true; return 'refused'; }
    d.moved = true;
    gestureEntry(d);
  }
  var lead = d.items.find(function (it) { return it.id === d.lead; }) || d.items[0];
  var exclude = d.items.map(function (it) { return it.id; });
  var want = Math.max(0, lead.t0 + (x - d.x0) / state.ui.pxPerMs);
  // The set moves as one: no clip of it goes before 0, and none closes up on another.
  var earliest = Math.min.apply(null, d.items.map(function (it) { return it.t0; }));
  var delta = Math.max(gestureSnap(d, want, exclude, snapKind(lead.track)) - lead.t0, -earliest);
  d.items.forEach(function (it) {
    var c = findClip(it.id)[1];
    if (c) c.t0 = it.t0 + delta;
  });
  var touched = new Set(d.items.map(function (it) { return it.track; }));
  touched.forEach(sortTrack);
  redrawAll();
  return 'move';
}
function tlTrimRefuse(d, c) {
  Object.assign(c, JSON.parse(JSON.stringify(d.orig)));
  sortTrack(d.track);
  gestureDropEntry(d);
  d.refused = true;
  if (!d.said) { d.said = true; holdRefusedClips([c], 'trimmed'); }
  redrawAll();
  return 'refused';
}
function tlTrim(d, x) {
  var c = findClip(d.clipId)[1];
  if (!c) return null;
  var o = d.orig;
  var kind = snapKind(d.track);
  if (d.mode === 'trimL') {
    var start = gestureSnap(d, o.t0 + (x - d.x0) / state.ui.pxPerMs, [c.id], kind);
    start = clamp(start, Math.max(0, o.t0 - o.srcIn), clipEnd(o) - TRIM_MIN_MS);
    if (Math.round(start) === Math.round(c.t0)) return null;
    if (start > o.t0 && clipHeldOver(o, o.t0, start)) return tlTrimRefuse(d, c);
    gestureEntry(d);
    c.srcIn = o.srcIn + (start - o.t0);
    c.t0 = start;
  } else {
    var a = state.project.assets[c.assetId];
    var srcEnd = a && a.dur > 0 ? a.dur : Infinity;
    var end = gestureSnap(d, clipEnd(o) + (x - d.x0) / state.ui.pxPerMs, [c.id], kind);
    end = clamp(end, o.t0 + TRIM_MIN_MS, o.t0 + (srcEnd - o.srcIn));
    if (Math.round(end) === Math.round(clipEnd(c))) return null;
    if (end < clipEnd(o) && clipHeldOver(o, end, clipEnd(o))) return tlTrimRefuse(d, c);
    gestureEntry(d);
    c.srcOut = o.srcIn + (end - o.t0);
  }
  sortTrack(d.track);
  redrawAll();
  return d.mode;
}
export function tlPointerUp() {
  var d = state.ui.drag;
  state.ui.drag = null;
  if (!d) return null;
  if (d.mode === 'move' && !d.moved) gestureDropEntry(d);
  if (d.pushed) persistSession();
  redrawAll();
  return d.mode;
}
function tlHover(x, y) {
  var hit = hitTest(x, y);
  var cursor = 'default';
  if (hit.clip && state.ui.tool === 'blade') cursor = 'crosshair';
  else if (hit.kind === 'trimL' || hit.kind === 'trimR') cursor = 'ew-resize';
  else if (hit.kind === 'clip') cursor = 'grab';
  state.ui.hoverCursor = cursor;
  var c = $('tlc');
  if (c && c.style) c.style.cursor = cursor;
  return cursor;
}
// Control (or Command) with the wheel zooms around the time under the pointer; the wheel alone
// scrolls, never before 0.
export function tlWheel(e, x) {
  var dx = finiteOr(e.deltaX, 0);
  var dy = finiteOr(e.deltaY, 0);
  if (e.ctrlKey || e.metaKey) {
    var at = xToMs(x);
    setZoom(state.ui.pxPerMs * Math.exp(-dy * 0.0028));
    state.ui.scrollMs = Math.max(0, at - (x - HDR_W) / state.ui.pxPerMs);
  } else {
    var d = Math.abs(dx) > Math.abs(dy) ? dx : dy;
    state.ui.scrollMs = Math.max(0, state.ui.scrollMs + (d / state.ui.pxPerMs) * 1.1);
  }
  redrawAll();
  return { zoom: state.ui.pxPerMs, scrollMs: state.ui.scrollMs };
}

function canvasPoint(e) {
  var c = $('tlc');
  var r = c && typeof c.getBoundingClientRect === 'function' ? c.getBoundingClientRect() : { left: 0, top: 0 };
  return [e.clientX - r.left, e.clientY - r.top];
}
export function bindTimeline() {
  var c = $('tlc');
  if (!c) return;
  c.addEventListener('pointerdown', function (e) {
    if (typeof c.setPointerCapture === 'function' && e.pointerId !== undefined) {
      try { c.setPointerCapture(e.pointerId); } catch (err) { /* capture is a nicety */ }
    }
    var p = canvasPoint(e);
    tlPointerDown(p[0], p[1], !!e.shiftKey);
  });
  c.addEventListener('pointermove', function (e) { var p = canvasPoint(e); tlPointerMove(p[0], p[1]); });
  c.addEventListener('pointerup', function () { tlPointerUp(); });
  c.addEventListener('wheel', function (e) {
    if (e.preventDefault) e.preventDefault();
    tlWheel(e, canvasPoint(e)[0]);
  }, { passive: false });
}
