// The timeline's model: zoom and time-to-pixel mapping, snapping, the blade and ripple edits, the
// decision ledger with its hold ranges, and clip gain with its keys and fades.
import { marlowEdl, marlowGrids, marlowSplit, MIN_SHOT_MS } from '../modules.js';
import { callsInto, clamp, toast, uid } from '../base.js';
import { allClips, clipDur, findClip, HDR_W, redrawAll, sortTrack, state, ZOOM_MAX, ZOOM_MIN } from '../state.js';
import { asOneEdit, pushHistory } from '../history.js';
import { finiteOr, positiveOr } from '../session.js';

// The calls into files that build on this one (callsInto in base.js says how): the notes' protected
// spans and the transcript's cleared word edges the snapping reaches for.
export var modelCalls = callsInto('studio/timeline/model.js', ['noteProtectedSpans', 'magnetWordEdges']);

// ---------------------------------------------------------------- timeline

var BLADE_EDGE_MS = 40;
export var TOUCH_MS = 1;
var FUSE_PASSES = 64;
export var DRAG_START_PX = 3;
export var lastOmitted = [];

// A zoom past either end stops at that end; one that is not a number changes nothing.
export function setZoom(z) {
  var v = typeof z === 'number' && !isNaN(z) ? z : state.ui.pxPerMs;
  state.ui.pxPerMs = clamp(v, ZOOM_MIN, ZOOM_MAX);
  return state.ui.pxPerMs;
}
export function msToX(ms) { return HDR_W + (ms - state.ui.scrollMs) * state.ui.pxPerMs; }
export function xToMs(x) { return state.ui.scrollMs + (x - HDR_W) / state.ui.pxPerMs; }
function minShotMs() { return positiveOr(state.project.minShotMs, MIN_SHOT_MS); }
export function clipEnd(c) { return c.t0 + clipDur(c); }

// The magnet's structure points: 0, the playhead and the edges of every clip not being moved.
function snapCandidates(excludeIds) {
  var skip = excludeIds instanceof Set ? excludeIds : new Set(excludeIds || []);
  var out = [0, state.ui.t];
  allClips().forEach(function (pair) {
    if (skip.has(pair[1].id)) return;
    out.push(pair[1].t0, clipEnd(pair[1]));
  });
  return out;
}
function magnetDecision() { return marlowGrids().decisionFor('timeline_magnet'); }
export function snapTolerance() { return magnetDecision().radius_px / state.ui.pxPerMs; }
// Structure first: the nearest clip edge within the magnet's reach wins outright. Word edges go
// through the grid module's solver only when no structure point is in reach.
export function snapMs(ms, excludeIds, kind) {
  if (!state.ui.snap) return { ms: ms, hit: null, grid: null, claim: '', why: 'snap-off', confident: false };
  var tol = snapTolerance();
  var best = null;
  snapCandidates(excludeIds).forEach(function (p) {
    var d = Math.abs(p - ms);
    if (d <= tol && (best === null || d < Math.abs(best - ms))) best = p;
  });
  if (best !== null) return { ms: best, hit: best, grid: 'timeline', claim: 'a clip edge', why: '', confident: true };
  var tr = state.project.transcript;
  if (!tr || !Array.isArray(tr.words) || !tr.words.length) {
    return { ms: ms, hit: null, grid: null, claim: '', why: 'no-grid-on-this-project', confident: false };
  }
  var points = snapWordPoints(ms, tol);
  if (!points.length) return { ms: ms, hit: null, grid: 'word_edges', claim: '', why: 'nothing-in-reach', confident: false };
  var g = marlowGrids();
  var d = magnetDecision();
  var audio = kind === 'audio';
  var r = g.snap(g.envelopeFor('timeline_magnet', 'magnet@' + Math.round(ms), ms, tol), { word_edges: points },
    { requireConfident: !audio, notProvenKinds: audio ? [] : d.not_proven_kinds });
  if (!r.anchored || !isFinite(r.place_ms)) {
    return { ms: ms, hit: null, grid: 'word_edges', claim: r.claim, why: r.why || 'refused', confident: false };
  }
  var at = Math.round(r.place_ms);
  return { ms: at, hit: at, grid: r.grid_snapped_to, claim: r.claim, why: '', confident: !!r.confident };
}
// The cleared word edges (starts and ends inside no other word) within reach of ms, projected onto
// the timeline through the clips that play them; only those in reach are looked at.
export function snapWordPoints(ms, tol) {
  var g = marlowGrids();
  var reach = tol + Math.max(Math.abs(g.offsetFor('word_edges', 'start')) || 0, Math.abs(g.offsetFor('word_edges', 'end')) || 0);
  var clips = [];
  allClips().forEach(function (pair) { if (pair[1].assetId && pair[0].kind !== 'caption') clips.push(pair[1]); });
  return modelCalls.magnetWordEdges(clips, ms - reach, ms + reach, 4096);
}

function splitWords(words, cut) {
  if (!Array.isArray(words)) return [undefined, undefined];
  var left = [];
  var right = [];
  words.forEach(function (w) {
    if (w.rel < cut) left.push(w);
    else right.push(Object.assign({}, w, { rel: w.rel - cut, relEnd: w.relEnd - cut }));
  });
  return [left, right];
}

// Cuts one clip in two at timeline time t; refuses within 40 ms of either end.
export function bladeAt(c, tr, t) {
  if (!c || !tr || !(t >= c.t0 + BLADE_EDGE_MS) || !(t <= clipEnd(c) - BLADE_EDGE_MS)) return false;
  pushHistory('Blade');
  splitClipAt(tr, c, t);
  sortTrack(tr);
  return true;
}
export function splitClipAt(tr, c, t) {
  var cut = t - c.t0;
  var right = JSON.parse(JSON.stringify(c));
  right.id = uid('c');
  right.t0 = t;
  right.srcIn = c.srcIn + cut;
  right.fadeIn = 0;
  c.srcOut = c.srcIn + cut;
  c.fadeOut = 0;
  if (Array.isArray(c.gainKf)) {
    var after = c.gainKf.filter(function (k) { return k.t >= cut; }).map(function (k) { return { t: k.t - cut, db: k.db }; });
    c.gainKf = c.gainKf.filter(function (k) { return k.t < cut; });
    if (!c.gainKf.length) c.gainKf = null;
    right.gainKf = after.length ? after : null;
  }
  if (Array.isArray(c.words)) {
    var halves = splitWords(c.words, cut);
    c.words = halves[0];
    right.words = halves[1];
  }
  tr.clips.push(right);
  return right;
}

function rippleClose(a, b) {
  var span = b - a;
  if (!(span > 0)) return;
  state.project.tracks.forEach(function (t) {
    t.clips.forEach(function (c) { if (c.t0 >= b - TOUCH_MS) c.t0 -= span; });
    sortTrack(t);
  });
  if (state.ui.t > a) state.ui.t = Math.max(a, state.ui.t - span);
}
export function rippleCutRange(a, b) {
  if (!(b > a)) return;
  var taken = [];
  state.project.tracks.forEach(function (t) {
    var keep = [];
    t.clips.forEach(function (c) {
      var end = clipEnd(c);
      if (end <= a || c.t0 >= b) { keep.push(c); return; }
      if (t.kind === 'video' && c.assetId) {
        taken.push({ assetId: c.assetId, a: c.srcIn + (Math.max(a, c.t0) - c.t0), b: c.srcIn + (Math.min(b, end) - c.t0) });
      }
      if (c.t0 < a) {
        var left = JSON.parse(JSON.stringify(c));
        var words = splitWords(c.words, a - c.t0);
        left.srcOut = c.srcIn + (a - c.t0);
        left.fadeOut = 0;
        if (words[0]) left.words = words[0];
        keep.push(left);
      }
      if (end > b) {
        var right = JSON.parse(JSON.stringify(c));
        right.id = c.t0 < a ? uid('c') : c.id;
        right.srcIn = c.srcIn + (b - c.t0);
        right.t0 = b;
        right.fadeIn = 0;
        right.gainKf = null;
        if (Array.isArray(c.words)) right.words = splitWords(c.words, b - c.t0)[1];
        keep.push(right);
      }
    });
    t.clips = keep;
  });
  rippleClose(a, b);
  fuseVideoSlivers(a, taken);
}

function assetDur(id) {
  var a = state.project.assets[id];
  return a && isFinite(a.dur) ? a.dur : Infinity;
}
export function hasHeld(c) { return !!(c.protect || (Array.isArray(c.hold) && c.hold.length)); }
// Picture shots shorter than the minimum are folded into a touching neighbour that can cover
// them; nothing else moves in time. A host never grows over material the edit that made the
// sliver has just taken out (`taken`: asset id and source range each): the piece left of a cut
// holding longer would play the cut words again, so a sliver no host can cover that way stays.
export function fuseVideoSlivers(atMs, taken) {
  var gone = Array.isArray(taken) ? taken : [];
  var retakes = function (h, a, b) {
    return gone.some(function (g) { return g.assetId === h.assetId && g.a < b - TOUCH_MS && a + TOUCH_MS < g.b; });
  };
  var scoped = typeof atMs === 'number' && isFinite(atMs);
  var hosts = new Set();
  var min = minShotMs();
  state.project.tracks.forEach(function (t) {
    if (t.kind !== 'video') return;
    for (var pass = 0; pass < FUSE_PASSES; pass++) {
      var changed = false;
      t.clips.sort(function (x, y) { return x.t0 - y.t0; });
      for (var i = 0; i < t.clips.length; i++) {
        var s = t.clips[i];
        var span = clipDur(s);
        if (span >= min || hasHeld(s)) continue;
        if (scoped && !hosts.has(s.id) && Math.abs(s.t0 - atMs) > TOUCH_MS && Math.abs(clipEnd(s) - atMs) > TOUCH_MS) continue;
        var prev = i > 0 && Math.abs(clipEnd(t.clips[i - 1]) - s.t0) <= TOUCH_MS ? t.clips[i - 1] : null;
        var next = i + 1 < t.clips.length && Math.abs(t.clips[i + 1].t0 - clipEnd(s)) <= TOUCH_MS ? t.clips[i + 1] : null;
        var longer = function (h) {
          return h && h.srcOut + span <= assetDur(h.assetId) + TOUCH_MS && !retakes(h, h.srcOut, h.srcOut + span);
        };
        var earlier = function (h) { return h && h.srcIn >= span && !retakes(h, h.srcIn - span, h.srcIn); };
        var host = null;
        var how = '';
        if (prev && prev.assetId === s.assetId && longer(prev)) { host = prev; how = 'longer'; }
        else if (next && next.assetId === s.assetId && earlier(next)) { host = next; how = 'earlier'; }
        else if (longer(prev)) { host = prev; how = 'longer'; }
        else if (earlier(next)) { host = next; how = 'earlier'; }
        if (!host && (prev || next)) continue;
        if (host && how === 'longer') host.srcOut += span;
        if (host && how === 'earlier') { host.t0 -= span; host.srcIn -= span; }
        if (host) hosts.add(host.id);
        t.clips.splice(i, 1);
        i -= 1;
        changed = true;
      }
      if (!changed) break;
    }
    sortTrack(t);
  });
}

function mergeRanges(ranges) {
  var list = ranges.slice().sort(function (x, y) { return x[0] - y[0]; });
  var out = [];
  list.forEach(function (r) {
    var last = out[out.length - 1];
    if (last && r[0] <= last[1]) last[1] = Math.max(last[1], r[1]);
    else out.push([r[0], r[1]]);
  });
  return out;
}
// The held parts of the timeline: a protected clip whole, a clip with hold ranges only where it
// plays them (a piece left by a blade holds just the part it still carries).
export function protectedSpans() { return modelCalls.noteProtectedSpans(); }
export function deleteSelection(ripple) {
  var ids = state.ui.sel.clips;
  var held = 0;
  Array.from(ids).forEach(function (id) {
    var c = findClip(id)[1];
    if (c && hasHeld(c)) { ids.delete(id); held += 1; }
  });
  if (held) toast('Kept ' + held + ' held ' + (held === 1 ? 'clip' : 'clips'), { ms: 2600 });
  if (!ids.size) return false;
  return asOneEdit(ripple ? 'Ripple delete' : 'Delete', function () {
    var ranges = [];
    var captionsOnly = true;
    state.project.tracks.forEach(function (t) {
      t.clips = t.clips.filter(function (c) {
        if (!ids.has(c.id)) return true;
        if (t.kind !== 'caption') captionsOnly = false;
        ranges.push([c.t0, clipEnd(c)]);
        return false;
      });
    });
    if (ripple && !captionsOnly) {
      var held2 = protectedSpans();
      mergeRanges(ranges).filter(function (r) {
        return !held2.some(function (h) { return h[0] < r[1] && r[0] < h[1]; });
      }).sort(function (x, y) { return y[0] - x[0]; }).forEach(function (r) { rippleCutRange(r[0], r[1]); });
    }
    state.project.tracks.forEach(sortTrack);
    state.ui.sel.clips = new Set();
    state.ui.sel.words = null;
    redrawAll();
    return true;
  });
}

// ---------------------------------------------------------------- decision ledger and hold ranges

var DECISIONS_MAX = 4000;
var DECISION_TEXT_MAX = 2000;
function roundMs(v) { return Math.max(0, Math.round(finiteOr(Number(v), 0))); }
// One row of what the page decided and why; a row without a reason is refused.
export function logDecision(op, atMs, reason, opts) {
  opts = opts || {};
  var why = String(reason === undefined || reason === null ? '' : reason).trim().slice(0, DECISION_TEXT_MAX);
  if (!why || !op) return null;
  if (!Array.isArray(state.project.decisions)) state.project.decisions = [];
  var row = { op: String(op), label: String(opts.label || op), at_ms: roundMs(atMs), dur_ms: roundMs(opts.durMs),
    reason: why, detail: String(opts.detail || '').slice(0, DECISION_TEXT_MAX) };
  var list = state.project.decisions;
  list.push(row);
  if (list.length > DECISIONS_MAX) list.splice(0, list.length - DECISIONS_MAX);
  return row;
}
// After a ripple cut of byMs at fromMs: later rows move up by byMs, rows inside the cut land on the join.
export function shiftDecisions(fromMs, byMs) {
  var from = Number(fromMs);
  var by = Number(byMs);
  if (!isFinite(from) || !isFinite(by) || by <= 0 || !Array.isArray(state.project.decisions)) return 0;
  var moved = 0;
  state.project.decisions.forEach(function (d) {
    if (!d || typeof d.at_ms !== 'number' || !isFinite(d.at_ms) || d.at_ms < from) return;
    d.at_ms = d.at_ms >= from + by ? d.at_ms - by : from;
    moved++;
  });
  return moved;
}
// Hold ranges merge only with ranges of the same origin and label (a plan promise never merges into
// a typed hold); ranges touching within 1 ms join. Ordered by start, then origin, then label, so two
// lists of the same holds compare equal as text.
export function noteMergeRanges(ranges) {
  var groups = Object.create(null);
  (Array.isArray(ranges) ? ranges : []).forEach(function (r) {
    if (!r || typeof r !== 'object' || typeof r.a !== 'number' || typeof r.b !== 'number' || !isFinite(r.a) || !isFinite(r.b) ||
        r.b < r.a) return;
    var k = (r.src === 'plan' ? 'plan' : '') + '\u0000' + (r.label || '');
    (groups[k] = groups[k] || []).push(r);
  });
  var out = [];
  Object.keys(groups).forEach(function (k) {
    var list = groups[k].slice().sort(function (x, y) { return x.a - y.a || x.b - y.b; });
    var cur = null;
    list.forEach(function (r) {
      if (cur && r.a <= cur.b + 1) {
        if (r.b > cur.b) { cur.b = r.b; if (r.wB !== undefined) cur.wB = r.wB; }
        return;
      }
      cur = Object.assign({}, r);
      out.push(cur);
    });
  });
  var key = function (r) { return (r.src === 'plan' ? 'plan' : ''); };
  return out.sort(function (x, y) {
    return x.a - y.a || (key(x) < key(y) ? -1 : key(x) > key(y) ? 1 : 0) ||
      (String(x.label || '') < String(y.label || '') ? -1 : String(x.label || '') > String(y.label || '') ? 1 : 0);
  });
}

// A hold range is kept in the asset's own source ms (a piece left by a blade keeps the whole list);
// on the timeline it lies where this clip plays those source times, cut to the part the clip carries.
// Null when the clip carries none of it.
export function heldSpanOnTimeline(c, span) {
  var from = Math.max(c.srcIn, finiteOr(span && span.a, c.srcIn));
  var to = Math.min(c.srcOut, finiteOr(span && span.b, c.srcOut));
  if (!(to > from)) return null;
  return [c.t0 + (from - c.srcIn), c.t0 + (to - c.srcIn)];
}
// Whether held material on this one clip lies over timeline a..b (a trim or a split edit changes
// this clip alone).
export function clipHeldOver(c, a, b) {
  if (c.protect) return true;
  return (Array.isArray(c.hold) ? c.hold : []).some(function (span) {
    var on = heldSpanOnTimeline(c, span);
    return !!on && on[0] < b && a < on[1];
  });
}
// A J or L cut of `ms` at the picture join of the top video track nearest tMs. The module is asked
// first as a dry run, then the clip that stops being heard over the shifted span is asked of its
// holds: a refusal of either costs no history entry.
export function splitEditAt(tMs, kind, ms) {
  var t = topVideoTrack();
  if (!t || t.clips.length < 2) return { ok: false, why: 'there is no join to split' };
  if (typeof tMs !== 'number' || isNaN(tMs)) return { ok: false, why: 'there is no join to split' };
  var best = -1;
  for (var i = 0; i + 1 < t.clips.length; i++) {
    if (best === -1 || Math.abs(clipEnd(t.clips[i]) - tMs) < Math.abs(clipEnd(t.clips[best]) - tMs)) best = i;
  }
  var a = t.clips[best];
  var b = t.clips[best + 1];
  var opts = { dryRun: true };
  var aDur = state.project.assets[a.assetId] ? state.project.assets[a.assetId].dur : undefined;
  var bDur = state.project.assets[b.assetId] ? state.project.assets[b.assetId].dur : undefined;
  if (aDur > 0 && isFinite(aDur)) opts.aDurMs = aDur;
  if (bDur > 0 && isFinite(bDur)) opts.bDurMs = bDur;
  var split = marlowSplit();
  var dry = split.applySplitEdit(a, b, kind, ms, opts);
  if (!dry.ok) return dry;
  var join = clipEnd(a);
  var silenced = dry.shiftMs < 0 ? a : b;
  var from = dry.shiftMs < 0 ? join + dry.shiftMs : join;
  var to = dry.shiftMs < 0 ? join : join + dry.shiftMs;
  if (clipHeldOver(silenced, from, to)) {
    var why = 'That clip is held, so nothing was cut';
    toast(why, { ms: 4600 });
    return { ok: false, why: why, held: true };
  }
  return asOneEdit(kind + ' cut', function () {
    delete opts.dryRun;
    var done = split.applySplitEdit(a, b, kind, ms, opts);
    redrawAll();
    return done;
  });
}

export function topVideoTrack() {
  var tracks = state.project.tracks;
  for (var i = 0; i < tracks.length; i++) if (tracks[i].kind === 'video' && !tracks[i].muted && tracks[i].clips.length) return tracks[i];
  return null;
}
export function programClips() {
  var t = topVideoTrack();
  if (!t) { lastOmitted = []; return []; }
  var kept = [];
  var omitted = [];
  t.clips.forEach(function (c) { if (state.project.assets[c.assetId]) kept.push(c); else omitted.push(c.id); });
  kept.sort(function (x, y) { return x.t0 - y.t0 || (x.id < y.id ? -1 : x.id > y.id ? 1 : 0); });
  lastOmitted = omitted;
  if (omitted.length) console.warn('[program] clips left out, their asset record is gone: ' + omitted.join(', '));
  return kept;
}
export function programEdl() {
  var p = state.project;
  return marlowEdl().fromStudio({ fps: p.fpsNum && p.fpsDen ? p.fpsNum / p.fpsDen : p.fps, assets: p.assets,
    clips: programClips() });
}

// ---------------------------------------------------------------- clip gain

// Keyframes as the clip holds them, finite only and in time order (at most a bounded number).
var GAIN_KF_MAX = 10000;
function gainKeys(c) {
  if (!c || !Array.isArray(c.gainKf)) return [];
  return c.gainKf.slice(0, GAIN_KF_MAX).filter(function (k) {
    return k && typeof k.t === 'number' && isFinite(k.t) && typeof k.db === 'number' && isFinite(k.db);
  }).sort(function (a, b) { return a.t - b.t; });
}
// The keyframe level in dB at rel ms from the clip's start: held outside, linear in dB between.
function gainKeyDb(keys, rel) {
  if (!keys.length) return 0;
  if (rel <= keys[0].t) return keys[0].db;
  var last = keys[keys.length - 1];
  if (rel >= last.t) return last.db;
  var lo = 0;
  var hi = keys.length - 1;
  while (hi - lo > 1) { var mid = (lo + hi) >> 1; if (keys[mid].t <= rel) lo = mid; else hi = mid; }
  var a = keys[lo];
  var b = keys[hi];
  var span = Math.max(1, b.t - a.t);
  return a.db + (b.db - a.db) * Math.min(1, (rel - a.t) / span);
}
export function fadeLen(v) { return typeof v === 'number' && isFinite(v) && v > 0 ? v : 0; }
// The amplitude a clip plays at program time t: keyframes and the clip's own gain, then its fades
// over the sound's own span (a split edit's sound can start before or run past the picture).
export function clipGainAt(c, t) {
  if (!c || typeof t !== 'number' || !isFinite(t)) return 0;
  var db = gainKeyDb(gainKeys(c), t - finiteOr(c.t0, 0)) + finiteOr(c.gainDb, 0);
  var amp = Math.pow(10, db / 20);
  var span = marlowSplit().audioSpan(c);
  var fi = fadeLen(c.fadeIn);
  var fo = fadeLen(c.fadeOut);
  var since = t - span.t0;
  var left = span.t0 + span.dur - t;
  if (fi && since < fi) amp *= since / fi;
  if (fo && left < fo) amp *= left / fo;
  return isFinite(amp) && amp > 0 ? amp : 0;
}
// The times (ms from t0) an offline render samples to rebuild the gain with straight ramps.
export function clipEnvelopeBreakpoints(c) {
  if (!c) return [];
  var span = marlowSplit().audioSpan(c);
  var t0 = finiteOr(c.t0, 0);
  var a = finiteOr(span.t0, t0) - t0;
  var b = Math.max(a, a + finiteOr(span.dur, 0));
  var pts = [a, b];
  gainKeys(c).forEach(function (k) { pts.push(clamp(k.t, a, b)); });
  var fi = Math.min(fadeLen(c.fadeIn), b - a);
  var fo = Math.min(fadeLen(c.fadeOut), b - a);
  for (var i = 0; i <= 6; i++) {
    if (fi) pts.push(a + fi * i / 6);
    if (fo) pts.push(b - fo + fo * i / 6);
  }
  pts.sort(function (x, y) { return x - y; });
  return pts.filter(function (v, i) { return i === 0 || v !== pts[i - 1]; });
}
