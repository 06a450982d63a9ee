// The Studio's episode recipe, behind the EPISODE_RECIPE flag: the flag read, the button and its
// brief row, the stage plan, the shot planner of the picture stage and the master stage's
// measurement, the panel and makeEpisode, which runs them in order.
import '../master-chain.js';
import { marlowAngles, marlowBriefSelect, marlowGrids } from './modules.js';
import { errText, invoke, NATIVE, parseAnswer } from './native.js';
import { $, toast } from './base.js';
import { clipDur, projDur, redrawAll, sortTrack, state, track, updateEmpty } from './state.js';
import { pushHistory } from './history.js';
import { episodeRunning, persistSession, resetProgram } from './session.js';
import { logDecision, modelCalls, rippleCutRange, shiftDecisions, splitClipAt, topVideoTrack } from './timeline/model.js';
import { isNum, sizeTimeline, sourceIndex, srcToTl } from './timeline/drawing.js';
import { renderTranscript } from './transcript.js';
import { applyMasterGainToPreview, seek } from './playback.js';
import { zoomFit } from './shortcuts.js';
import { briefLedger, briefPacing, briefSelects, briefStyle, buildCaptionsForBrief } from './brief.js';
import { cleanAnalyze, cleanFiltered, cleanKeepShots, deadAirMs, loadAcoustics, planHoldsReapply, readCount,
  readWords, setTranscript, transcriptWords } from './read.js';
import { adoptImportName, adoptSourceFormat, askAnglePlan, assetFromProbe, ensureModelOnce, importClip,
  INGEST_MAX_FILES, landAnglePlan, layEndToEnd, MULTICAM_MAX_ANGLES, multicamCapLine, multicamHow,
  multicamPassClose, multicamPassOpen, multicamSegments, nextAudioTrackName, pickMediaPaths, placeDialogueAudio,
  planWords, prescanMulticam, refusalText, transcribeSource } from './import.js';
import { autoMix } from './mix.js';

export var EPISODE = {
  cleanSensitivity: 0.7, cleanKinds: ['silence', 'filler'], pictureScale: 1.18, pictureFocusHz: 600, masterMaxAnalyzeS: 600,
  masterWindowS: 20,
};
// The shot clock and the dead-air gap follow the brief as it reads now, so a changed brief or
// dead-air choice changes the next pass: a stated pace or tone brings its own three shot lengths; a
// stated pace its own gap; a tone alone scales the person's dead-air choice by its pause factor.
var EPISODE_SHOTS = { pictureMinMs: 3500, pictureTargetMs: 7000, pictureMaxMs: 13000 };
function episodeStyle() {
  var s = null;
  try { s = briefStyle(); } catch (e) { s = null; }
  return s && typeof s === 'object' && s.stated === true ? s : null;
}
Object.keys(EPISODE_SHOTS).forEach(function (name) {
  Object.defineProperty(EPISODE, name, { enumerable: true, get: function () {
    var s = episodeStyle();
    return s && isNum(s[name]) && s[name] > 0 ? s[name] : EPISODE_SHOTS[name];
  } });
});
Object.defineProperty(EPISODE, 'cleanMinGapMs', { enumerable: true, get: function () {
  var s = episodeStyle();
  if (s && s.pace && isNum(s.cleanMinGapMs) && s.cleanMinGapMs > 0) return s.cleanMinGapMs;
  var mine = deadAirMs();
  if (s && isNum(s.pause_scale) && s.pause_scale > 0) return Math.max(120, Math.round(mine * s.pause_scale));
  return mine;
} });
var desktopFlagsAsked = null;

// The native feature flags, read once per page; any failure counts as every flag off.
function desktopFlags() {
  if (!desktopFlagsAsked) {
    desktopFlagsAsked = invoke('desktop_feature_flags', {}).then(function (raw) {
      var a = null;
      try { a = typeof raw === 'string' ? JSON.parse(raw) : raw; } catch (e) { a = null; }
      return a && typeof a === 'object' && !Array.isArray(a) ? a : {};
    }, function () { return {}; });
  }
  return desktopFlagsAsked;
}

export function episodeStagePlan(videos, briefSelects) {
  var M = window.MarlowMaster;
  var plan = [{ id: 'read', label: 'Reading the files', doing: 'opening each file and asking it what it is' }];
  if (videos >= 2) plan.push({ id: 'multicam', label: 'Syncing angles, transcribing, planning cuts', doing: 'lining the angles up, then transcribing, then choosing who to be on' });
  else plan.push({ id: 'transcribe', label: 'Transcribing', doing: 'on-device, no network' });
  plan.push({ id: 'clean', label: 'Cutting dead air and fillers', doing: 'listening to the waveform, not only the transcript' });
  if (briefSelects) plan.push({ id: 'select', label: 'Choosing what makes the cut', doing: 'reading the brief against the transcript, beat by beat' });
  if (videos === 1) plan.push({ id: 'picture', label: 'Framing the shots', doing: 'finding the speaker so a punch-in lands on a face' });
  plan.push({ id: 'captions', label: 'Writing captions', doing: 'one event per line, timed to the words' });
  plan.push({ id: 'mix', label: 'Mixing', doing: 'ducking music under speech and evening the levels' });
  plan.push({ id: 'master', label: 'Mastering to ' + M.MASTER.targetLufs + ' LUFS', doing: 'measuring the program before it sets a gain' });
  return plan.map(function (s) { return Object.assign(s, { state: 'pending', ms: null, t0: null, note: '' }); });
}

// Shot cuts inside one clip span: {cuts, blind, snapped, widened, refused}. A span no longer than
// target + minimum is left whole; no piece is ever shorter than the minimum. The word edges to snap
// a blind cut onto come in settings.edges (wordEdgePoints on the timeline).
export function planShotCuts(candidates, a, b, settings) {
  var s = settings || {};
  return planSpanShots(shotPlanInputs(candidates, s.edges), a, b, s);
}
// The planners' inputs in time order, once per plan: candidates {t, w} and word edge points
// {t_ms, ...}, anything without a finite time left out.
var SHOT_PLAN_INPUTS_MAX = 400000;
function shotPlanInputs(candidates, edges) {
  var byTime = function (key) {
    return function (list) {
      var out = (Array.isArray(list) ? list.slice(0, SHOT_PLAN_INPUTS_MAX) : []).filter(function (c) { return c && isNum(c[key]); });
      for (var i = 1; i < out.length; i++) {
        if (out[i][key] < out[i - 1][key]) return out.sort(function (x, y) { return x[key] - y[key]; });
      }
      return out;
    };
  };
  var cands = byTime('t')(candidates).filter(function (c) { return isNum(c.w); });
  var points = byTime('t_ms')(edges);
  return { cands: cands, candT: cands.map(function (c) { return c.t; }), points: points, pointT: points.map(function (p) { return p.t_ms; }) };
}
function planSpanShots(inp, a, b, s) {
  var min = isNum(s.minMs) ? s.minMs : EPISODE.pictureMinMs;
  var target = isNum(s.targetMs) ? s.targetMs : EPISODE.pictureTargetMs;
  var max = isNum(s.maxMs) ? s.maxMs : EPISODE.pictureMaxMs;
  var out = { cuts: [], blind: 0, snapped: 0, widened: 0, refused: 0 };
  if (!(isNum(a) && isNum(b)) || !(min > 0) || !(target > 0) || !(max >= min) || b - a <= target + min) return out;
  var cursor = a;
  for (var guard = 0; guard < PICTURE_CUTS_MAX && b - cursor > target + min; guard++) {
    var lo = cursor + min;
    var hi = Math.min(cursor + max, b - min);
    if (hi < lo) break;
    var best = null;
    var bestScore = -Infinity;
    for (var i = countBelow(inp.candT, lo); i < inp.cands.length && inp.cands[i].t <= hi; i++) {
      var c = inp.cands[i];
      var score = c.w - Math.abs(c.t - (cursor + target)) / max;
      if (score > bestScore) { bestScore = score; best = c; }
    }
    var blind = best ? null : snapBlindCut(inp, Math.min(cursor + target, hi), lo, hi, s.grids);
    var cut = Math.round(best ? best.t : blind.at);
    // A cut that would not leave a shot (rounding, times past a double's precision, or an answer
    // that is not a time) ends the span.
    if (!(cut - cursor >= min - 1)) break;
    out.cuts.push(cut);
    if (blind) {
      out.blind++;
      ['snapped', 'widened', 'refused'].forEach(function (k) { if (blind[k]) out[k]++; });
    }
    cursor = cut;
  }
  return out;
}
// A cut placed on length goes to the grid solver with the word edges inside its window: the
// published budget first, then, when a word is wider than that, the window itself. Answers {at,
// snapped, widened, refused}.
function snapBlindCut(inp, at, lo, hi, grids) {
  var G = inp.grids || (inp.grids = grids || marlowGrids());
  var from = countBelow(inp.pointT, lo);
  var upto = from;
  while (upto < inp.pointT.length && inp.pointT[upto] <= hi) upto++;
  var points = inp.points.slice(from, upto);
  var name = 'shot@' + Math.round(at);
  var opts = { requireConfident: true };
  var r = G.snap(G.envelopeFor('picture_cut_word_edge', name, at), { word_edges: points }, opts);
  var widened = false;
  if (G.canWiden(r)) {
    var wide = G.widenedEnvelopeFor('picture_cut_word_edge', name, at, lo, hi);
    var w = wide ? G.snap(wide, { word_edges: points }, opts) : null;
    if (w && w.anchored) { r = w; widened = true; }
  }
  if (r && r.anchored) {
    var placed = typeof r.place_ms === 'number' ? Math.min(Math.max(r.place_ms, lo), hi) : NaN;
    return { at: placed, snapped: isNum(placed), widened: isNum(placed) && widened };
  }
  return { at: at, refused: !r || (r.why !== 'grid-empty' && r.why !== 'out-of-tolerance') };
}
// Cut candidates between consecutive words of one source: sentence ends and real pauses.
export function pictureCandidates() {
  var words = transcriptWords();
  var index = sourceIndex();
  var out = [];
  for (var i = 0; i + 1 < words.length && i < 400000; i++) {
    var w = words[i];
    var n = words[i + 1];
    if (!w || !n || w.assetId !== n.assetId || !isNum(w.end_ms) || !isNum(n.start_ms)) continue;
    var gap = n.start_ms - w.end_ms;
    var ends = /[.!?]['"\u2019\u201d)\]]*$/.test(String(w.text || ''));
    if (!ends && gap < 260) continue;
    var tl = srcToTl(index, w.assetId, w.end_ms + Math.min(Math.max(0, gap), 500) / 2);
    if (tl === null) continue;
    out.push({ t: tl, w: (ends ? 2 : 0) + Math.min(1, Math.max(0, gap) / 800) });
  }
  return out.sort(function (x, y) { return x.t - y.t; });
}

// The dialogue spine the master stage measures: the track with the most audible clip time.
function programSegments() {
  var best = null;
  var bestMs = 0;
  state.project.tracks.forEach(function (t) {
    if (t.kind === 'caption' || t.muted) return;
    var ms = 0;
    t.clips.forEach(function (c) {
      var a = state.project.assets[c.assetId];
      if (c.aud !== false && a && a.hasAudio && a.path) ms += Math.max(0, clipDur(c));
    });
    if (ms > bestMs) { bestMs = ms; best = t; }
  });
  if (!best) return [];
  return best.clips.filter(function (c) {
    var a = state.project.assets[c.assetId];
    return c.aud !== false && a && a.hasAudio && a.path && clipDur(c) > 0;
  }).sort(function (x, y) { return x.t0 - y.t0; }).map(function (c) {
    return { path: state.project.assets[c.assetId].path, in_s: c.srcIn / 1000, out_s: c.srcOut / 1000,
      gain_db: (isNum(best.gainDb) ? best.gainDb : 0) + (isNum(c.gainDb) ? c.gainDb : 0) };
  });
}
export function epMaster() {
  var segs = programSegments();
  if (!segs.length) return Promise.reject(new Error('nothing audible on the timeline to master'));
  var M = window.MarlowMaster;
  var program = { rate: 48000, target_lufs: M.MASTER.targetLufs, ceiling_dbtp: M.deliveryCeilingDbtp(M.MASTER),
    max_analyze_s: EPISODE.masterMaxAnalyzeS, window_s: EPISODE.masterWindowS, segments: segs };
  return invoke('studio_master_measure', { programJson: JSON.stringify(program) }).then(function (raw) {
    var a = null;
    try { a = typeof raw === 'string' ? JSON.parse(raw) : raw; } catch (e) { a = null; }
    if (!a || typeof a !== 'object' || a.ok !== true) {
      throw new Error('master measure: ' + (a && typeof a.error === 'string' && a.error ? a.error : 'no result'));
    }
    state.reports.episodeMaster = a;
    applyMasterGainToPreview(a.gain_db);
    return epMasterNote(a, M.MASTER.targetLufs);
  });
}

function epSigned(v) { return (v >= 0 ? '+' : '') + v.toFixed(1); }
// What the master stage says: where the program was, the gain it got, and whether that was all the
// lift the ceiling allowed.
export function epMasterNote(a, targetLufs) {
  var gain = isNum(a.gain_db) ? a.gain_db : 0;
  var target = isNum(a.target_lufs) ? a.target_lufs : targetLufs;
  var head = 'program was ' + (isNum(a.in_lufs) ? a.in_lufs.toFixed(1) + ' LUFS' : 'unmeasurable') + ', ' + epSigned(gain) + ' dB';
  var wanted = isNum(a.in_lufs) ? target - a.in_lufs : gain;
  head += Math.abs(wanted - gain) > 0.05 ? ', all the lift there is \u00b7 still ' + Math.abs(wanted - gain).toFixed(1) + ' dB short of target' : ' to target';
  var secs = isNum(a.analyzed_s) ? Math.round(a.analyzed_s) : 0;
  return head + ' \u00b7 ' + (a.sampled ? 'sampled ' + secs + 's across ' + (isNum(a.windows) ? Math.round(a.windows) : 0) + ' windows' : 'measured all ' + secs + 's');
}

// ---------------------------------------------------------------- the panel

var EP_NOTE_CHARS = 200;
var ep = { stages: [], t0: 0, timer: null, title: '' };
export function epSecs(ms) {
  var s = Math.max(0, Math.floor((isNum(ms) ? ms : 0) / 1000));
  var r = s % 60;
  return Math.floor(s / 60) + ':' + (r < 10 ? '0' : '') + r;
}
export function epFind(id) { for (var i = 0; i < ep.stages.length; i++) if (ep.stages[i].id === id) return ep.stages[i]; return null; }
export function epPaint() {
  var p = $('eppanel');
  if (!p) return;
  var now = Date.now();
  p.textContent = '';
  var head = document.createElement('div');
  head.className = 'eptitle';
  head.textContent = ep.title;
  var clock = document.createElement('span');
  clock.className = 'epclock';
  clock.textContent = ep.t0 ? epSecs(now - ep.t0) : '';
  head.appendChild(clock);
  p.appendChild(head);
  ep.stages.forEach(function (st) {
    var row = document.createElement('div');
    row.className = 'eprow ' + st.state;
    row.setAttribute('data-stage', st.id);
    var mark = st.state === 'done' ? '\u2713' : st.state === 'running' ? '\u203a' : st.state === 'failed' ? '\u26a0' : '\u00b7';
    var ms = st.state === 'running' && isNum(st.t0) ? now - st.t0 : st.ms;
    row.textContent = mark + ' ' + st.label + (st.note ? ' \u2014 ' + st.note : '') + (isNum(ms) ? '  ' + (ms / 1000).toFixed(1) + 's' : '');
    p.appendChild(row);
  });
  // While a native child runs, the tracker's live line sits under the stages.
  var line = '';
  try { line = NATIVE && NATIVE.running() ? String(NATIVE.line() || '') : ''; } catch (e) { line = ''; }
  if (line) {
    var live = document.createElement('div');
    live.className = 'epnative';
    live.textContent = line.slice(0, EP_NOTE_CHARS);
    p.appendChild(live);
  }
  var close = document.createElement('button');
  close.id = 'epDismiss';
  close.textContent = ep.dismiss || 'Close';
  close.addEventListener('click', epHide);
  p.appendChild(close);
  if (ep.foot) {
    var foot = document.createElement('div');
    foot.className = 'epfoot';
    foot.textContent = ep.foot;
    p.appendChild(foot);
  }
}
function epShow(title) {
  if (typeof title === 'string') ep.title = title;
  var ex = $('exportsPanel');
  if (ex) ex.classList.add('hide');
  var p = $('eppanel');
  if (p) p.classList.remove('hide');
  epPaint();
}
function epHide() { var p = $('eppanel'); if (p) p.classList.add('hide'); }
export function epStop() {
  if (ep.timer !== null) { clearInterval(ep.timer); ep.timer = null; }
  epPaint();
}
export function epStart(stages) {
  epStop();
  ep.stages = (Array.isArray(stages) ? stages : []).map(function (st) {
    return Object.assign({}, st, { state: 'pending', ms: null, t0: null, note: '' });
  });
  ep.t0 = Date.now();
  ep.foot = '';
  epShow('Making your episode');
  ep.timer = setInterval(epPaint, 250);
}
export function epNote(id, text) {
  var st = epFind(id);
  if (!st || st.state !== 'running') return false;
  st.note = String(text === undefined || text === null ? '' : text).slice(0, EP_NOTE_CHARS);
  epPaint();
  return true;
}
// Runs one stage's body: running with its doing line, `say` replacing the note, the answer as the
// note when done; a throw marks it failed with its message and is passed on.
export function epStage(id, body) {
  var st = epFind(id);
  if (!st) return Promise.reject(new Error('no stage ' + id));
  st.state = 'running';
  st.t0 = Date.now();
  st.note = st.doing || '';
  epPaint();
  var say = function (text) { return epNote(id, text); };
  return Promise.resolve().then(function () { return body(say); }).then(function (note) {
    st.state = 'done';
    st.ms = Date.now() - st.t0;
    st.note = String(note === undefined || note === null ? '' : note).slice(0, EP_NOTE_CHARS);
    epPaint();
    return note;
  }, function (e) {
    st.state = 'failed';
    st.ms = Date.now() - st.t0;
    st.note = errText(e).slice(0, EP_NOTE_CHARS);
    epPaint();
    throw e;
  });
}

// ---------------------------------------------------------------- shots

// Word edges: per asset the words in start order (a sorted copy when the transcript is not in that
// order) with the running maximum of their ends, so "is this instant strictly inside another word"
// and "where did the words before it end" are binary searches, never a scan from the top. They run
// over every word of a transcript, so they live in one closure where their lookups stay local; the
// file and the tests see countBelow, magnetWordEdges, wordCoverTest, clearedWordInstants and
// pictureWordEdges.
var wordEdges = (function () {
  function fin(v) { return typeof v === 'number' && v - v === 0; }
  var abs = Math.abs;
  var lesser = Math.min;
  var greater = Math.max;
  var NONE = Infinity;
  // How many of the sorted times lie before t.
  function countBelow(times, t) {
    var lo = 0;
    var hi = times.length;
    while (lo < hi) { var mid = (lo + hi) >> 1; if (times[mid] < t) lo = mid + 1; else hi = mid; }
    return lo;
  }
  var WORD_EDGE_WORDS_MAX = 400000;
  function wordEdgeIndex(words) {
    var list = Array.isArray(words) ? words : [];
    var by = Object.create(null);
    var n = lesser(list.length, WORD_EDGE_WORDS_MAX);
    for (var i = 0; i < n; i++) {
      var w = list[i];
      // A word that ends before it starts covers nothing and has no edges to cut on.
      if (!w || typeof w.assetId !== 'string' || !fin(w.start_ms) || !fin(w.end_ms) || w.end_ms < w.start_ms) continue;
      (by[w.assetId] = by[w.assetId] || []).push({ w: w, i: i, s: w.start_ms, e: w.end_ms });
    }
    Object.keys(by).forEach(function (id) {
      var rows = by[id];
      for (var k = 1; k < rows.length; k++) {
        if (rows[k].s < rows[k - 1].s) { rows.sort(function (x, y) { return x.s - y.s || x.i - y.i; }); break; }
      }
      var starts = new Float64Array(rows.length);
      var reach = new Float64Array(rows.length);
      var most = -NONE;
      for (var j = 0; j < rows.length; j++) { starts[j] = rows[j].s; if (rows[j].e > most) most = rows[j].e; reach[j] = most; }
      by[id] = { rows: rows, starts: starts, reach: reach };
    });
    return by;
  }
  // The latest end among the words of the group starting strictly before t, or null.
  function wordEndBefore(g, t) {
    var n = countBelow(g.starts, t);
    return n > 0 ? g.reach[n - 1] : null;
  }
  // (assetId, t) => is t strictly inside some word of that asset.
  function wordCoverTest(words) {
    var idx = wordEdgeIndex(words);
    return function (assetId, t) {
      var g = typeof assetId === 'string' ? idx[assetId] : null;
      if (!g || !fin(t)) return false;
      var end = wordEndBefore(g, t);
      return end !== null && end > t;
    };
  }
  // Every word start and end inside no other word of its asset, in source ms: {id, assetId, t_ms,
  // kind, before_ms} for a start (the latest end of an earlier word, or null) and {..., next_ms,
  // next_before_ms} for an end (the next word starting at or after it and the latest end before
  // that word, or null). Kept while the transcript is the same list with the same signature: a
  // snapping drag asks on every pointer move.
  var clearedCache = { list: null, sig: null, out: null };
  function wordListSignature(list) {
    var n = lesser(list.length, WORD_EDGE_WORDS_MAX);
    var ss = 0;
    var se = 0;
    for (var i = 0; i < n; i++) {
      var w = list[i];
      if (!w) continue;
      if (fin(w.start_ms)) ss += w.start_ms;
      if (fin(w.end_ms)) se += w.end_ms;
    }
    var last = list.length ? list[list.length - 1] : null;
    return [list.length, ss, se, last && typeof last.assetId === 'string' ? last.assetId : null];
  }
  function clearedWordInstants(words) {
    var list = words === undefined ? transcriptWords() : Array.isArray(words) ? words : [];
    var sig = wordListSignature(list);
    var c = clearedCache;
    if (c.list === list && c.sig && c.sig.every(function (v, i) { return v === sig[i]; })) return c.out;
    var idx = wordEdgeIndex(list);
    var out = [];
    Object.keys(idx).forEach(function (assetId) {
      var g = idx[assetId];
      var rows = g.rows;
      for (var k = 0; k < rows.length; k++) {
        var r = rows[k];
        var base = typeof r.w.id === 'string' && r.w.id ? r.w.id : assetId + '#' + r.i;
        var before = wordEndBefore(g, r.s);
        if (before === null || !(before > r.s)) out.push({ id: base + ':start', assetId: assetId, t_ms: r.s, kind: 'start', before_ms: before });
        var upTo = wordEndBefore(g, r.e);
        if (upTo !== null && upTo > r.e) continue;
        // The next word starts at or after this end (a word of no length is not its own next).
        var j = countBelow(g.starts, r.e);
        if (j === k) j++;
        var next = j < rows.length ? g.starts[j] : null;
        out.push({ id: base + ':end', assetId: assetId, t_ms: r.e, kind: 'end', next_ms: next,
          next_before_ms: next === null ? null : wordEndBefore(g, next) });
      }
    });
    Object.freeze(out);
    clearedCache = { list: list, sig: sig, out: out };
    return out;
  }
  // The word-edge grid's start lead and end pad, or null when the grid does not publish both.
  function wordEdgeMargins() {
    var G = marlowGrids();
    var lead = G.startLeadFor('word_edges');
    var g = G.GRIDS && G.GRIDS.word_edges;
    var ends = g && g.calibrated === true && g.ends && typeof g.ends === 'object' ? g.ends : null;
    var pad = ends ? ends.tail_pad_ms : null;
    return fin(lead) && lead >= 0 && fin(pad) && pad >= 0 ? { lead: lead, pad: pad } : null;
  }
  // Where a start may be placed from: its lead, not before the room in front of it (the end of an
  // earlier word plus the pad, never past the start itself).
  function wordStartFrom(start, before, m) {
    var room = before === null ? null : lesser(start, before + m.pad);
    return room === null ? start - m.lead : greater(start - m.lead, room);
  }
  // The timeline time of source instant s when it plays on into `own` without a cut between them,
  // else own's timeline time.
  function tlContinuous(index, assetId, s, own, ownTl) {
    var t = srcToTl(index, assetId, s);
    return t !== null && abs((ownTl - t) - (own - s)) < 1e-3 ? t : ownTl;
  }
  // The cleared word edges on the timeline as wordEdgePoints {id, t_ms, kind} (with gap_start_ms or
  // gap_end_ms when the grid publishes its margins), dropped where no clip plays them, in time order.
  function pictureWordEdges() {
    var inst = clearedWordInstants();
    var index = sourceIndex();
    var m = wordEdgeMargins();
    var out = [];
    for (var i = 0; i < inst.length; i++) {
      var p = inst[i];
      var tl = srcToTl(index, p.assetId, p.t_ms);
      if (tl === null) continue;
      var pt = { id: p.id, t_ms: tl, kind: p.kind };
      if (m && p.kind === 'start') pt.gap_start_ms = tlContinuous(index, p.assetId, wordStartFrom(p.t_ms, p.before_ms, m), p.t_ms, tl);
      if (m && p.kind === 'end') {
        var room = p.next_ms === null ? NONE : wordStartFrom(p.next_ms, p.next_before_ms, m);
        pt.gap_end_ms = tlContinuous(index, p.assetId, lesser(p.t_ms + m.pad, room), p.t_ms, tl);
      }
      out.push(pt);
    }
    return out.sort(function (x, y) { return x.t_ms - y.t_ms; });
  }
  // The cleared instants of each asset in source-time order, kept while the cleared list is the
  // same answer: the magnet asks on every pointer move of a drag.
  var byAsset = { from: null, by: null };
  function clearedByAsset() {
    var inst = clearedWordInstants();
    if (byAsset.from === inst) return byAsset.by;
    var by = Object.create(null);
    for (var i = 0; i < inst.length; i++) (by[inst[i].assetId] = by[inst[i].assetId] || []).push(inst[i]);
    Object.keys(by).forEach(function (id) {
      var list = by[id].sort(function (x, y) { return x.t_ms - y.t_ms; });
      by[id] = { list: list, times: Float64Array.from(list, function (p) { return p.t_ms; }) };
    });
    byAsset = { from: inst, by: by };
    return by;
  }
  // The cleared word edges the given clips play between timeline times lo and hi, as wordEdgePoints
  // (at most `cap`); a start's or an end's room counts only where the same clip plays it.
  function magnetWordEdges(clips, lo, hi, cap) {
    var by = clearedByAsset();
    var m = wordEdgeMargins();
    var most = fin(cap) && cap > 0 ? cap : 4096;
    var out = [];
    var list = Array.isArray(clips) ? clips : [];
    for (var k = 0; k < list.length && out.length < most; k++) {
      var c = list[k];
      var g = c && typeof c.assetId === 'string' ? by[c.assetId] : null;
      if (!g || !fin(c.t0) || !fin(c.srcIn) || !fin(c.srcOut)) continue;
      var a = greater(c.srcIn, c.srcIn + (lo - c.t0));
      var b = lesser(c.srcOut, c.srcIn + (hi - c.t0));
      for (var i = countBelow(g.times, a); i < g.list.length && g.times[i] <= b && out.length < most; i++) {
        var p = g.list[i];
        var tl = c.t0 + (p.t_ms - c.srcIn);
        var pt = { id: p.id, t_ms: tl, kind: p.kind };
        if (m && p.kind === 'start') {
          var from = wordStartFrom(p.t_ms, p.before_ms, m);
          pt.gap_start_ms = from >= c.srcIn ? c.t0 + (from - c.srcIn) : tl;
        }
        if (m && p.kind === 'end') {
          var to = lesser(p.t_ms + m.pad, p.next_ms === null ? NONE : wordStartFrom(p.next_ms, p.next_before_ms, m));
          pt.gap_end_ms = to <= c.srcOut ? c.t0 + (to - c.srcIn) : tl;
        }
        out.push(pt);
      }
    }
    return out;
  }
  return { countBelow: countBelow, magnetWordEdges: magnetWordEdges, wordCoverTest: wordCoverTest,
    clearedWordInstants: clearedWordInstants, pictureWordEdges: pictureWordEdges };
})();
export var countBelow = wordEdges.countBelow;
export var magnetWordEdges = wordEdges.magnetWordEdges;
export var wordCoverTest = wordEdges.wordCoverTest;
export var clearedWordInstants = wordEdges.clearedWordInstants;
export var pictureWordEdges = wordEdges.pictureWordEdges;
// Every clip span of the top video track planned: {cuts (sorted), blind, snapped, widened, refused};
// no span is started once the plan holds PICTURE_CUTS_MAX cuts.
var PICTURE_CUTS_MAX = 100000;
export function planPictureCuts(candidates, spans, settings) {
  var s = settings || {};
  var inp = shotPlanInputs(candidates, s.edges);
  var out = { cuts: [], blind: 0, snapped: 0, widened: 0, refused: 0 };
  (Array.isArray(spans) ? spans : []).slice(0, 100000).forEach(function (sp) {
    if (!sp || !isNum(sp.a) || !isNum(sp.b) || out.cuts.length >= PICTURE_CUTS_MAX) return;
    var r = planSpanShots(inp, sp.a, sp.b, s);
    for (var i = 0; i < r.cuts.length; i++) out.cuts.push(r.cuts[i]);
    ['blind', 'snapped', 'widened', 'refused'].forEach(function (k) { out[k] += r[k]; });
  });
  out.cuts.sort(function (x, y) { return x - y; });
  return out;
}
// Where a punch-in centres over a source span: the mean tracked focus, a little high for headroom;
// untracked, centre-high.
export function pictureFocus(keyframes, a, b) {
  var sum = 0;
  var sy = 0;
  var n = 0;
  (Array.isArray(keyframes) ? keyframes : []).forEach(function (k) {
    if (!k || !isNum(k.t_ms) || k.t_ms < a || k.t_ms > b || !isNum(k.focus_x) || !isNum(k.focus_y)) return;
    sum += Math.min(1, Math.max(0, k.focus_x));
    sy += Math.min(1, Math.max(0, k.focus_y));
    n++;
  });
  if (!n) return { cx: 0.5, cy: 0.42, tracked: false };
  return { cx: sum / n, cy: Math.max(0.15, sy / n - 0.06), tracked: true };
}

// ---------------------------------------------------------------- brief selection on the timeline

// The timeline span a source span still occupies: from its first surviving piece to its last;
// null when nothing of it is left.
export function srcSpanToTl(index, assetId, a, b) {
  var spans = typeof assetId === 'string' && index ? index[assetId] : null;
  if (!Array.isArray(spans) || !isNum(a) || !isNum(b) || !(b > a)) return null;
  var first = null;
  var last = null;
  spans.forEach(function (sp) {
    var x = Math.max(a, sp.a);
    var y = Math.min(b, sp.b);
    if (!(y > x)) return;
    if (!first || x < first.src) first = { src: x, tl: sp.t0 + (x - sp.a) };
    if (!last || y > last.src) last = { src: y, tl: sp.t0 + (y - sp.a) };
  });
  if (!first || !(last.tl > first.tl)) return null;
  return { a: first.tl, b: last.tl };
}
// Everything of [0, length) outside the blocks, in time order.
export function briefDropRanges(blocks, lengthMs) {
  var out = [];
  var at = 0;
  (Array.isArray(blocks) ? blocks : []).forEach(function (bk) {
    if (bk.a > at) out.push([at, Math.min(bk.a, lengthMs)]);
    at = Math.max(at, bk.b);
  });
  if (lengthMs > at) out.push([at, lengthMs]);
  return out.filter(function (r) { return r[1] > r[0]; });
}
// Blocks laid end to end in play order: each clip's new start, or the sentence of the clip that
// does not fit.
export function planRearrange(clips, blocks, order) {
  var starts = [];
  var at = 0;
  order.forEach(function (i) { starts[i] = at; at += blocks[i].b - blocks[i].a; });
  var moves = [];
  for (var k = 0; k < clips.length; k++) {
    var c = clips[k];
    var end = c.t0 + clipDur(c);
    var home = -1;
    var touches = false;
    for (var i = 0; i < blocks.length; i++) {
      if (c.t0 >= blocks[i].a - 1 && end <= blocks[i].b + 1) { home = i; break; }
      if (c.t0 < blocks[i].b - 1 && end > blocks[i].a + 1) touches = true;
    }
    if (home < 0) {
      return { error: touches ? 'a clip crosses a beat boundary, so the order was not applied'
        : 'a clip does not sit inside any chosen beat, so the order was not applied' };
    }
    moves.push({ clip: c, t0: starts[home] + (c.t0 - blocks[home].a) });
  }
  return { moves: moves, starts: starts };
}
// Splits every track's clips at the instant (captions carry their words across).
export function splitEverywhereAt(t) {
  var n = 0;
  state.project.tracks.forEach(function (tr) {
    tr.clips.slice().forEach(function (c) {
      if (t > c.t0 + 0.5 && t < c.t0 + clipDur(c) - 0.5) { splitClipAt(tr, c, t); n++; }
    });
    sortTrack(tr);
  });
  return n;
}
export function rearrangeBlocks(blocks, order) {
  blocks.forEach(function (bk) { splitEverywhereAt(bk.a); splitEverywhereAt(bk.b); });
  var all = [];
  state.project.tracks.forEach(function (tr) { tr.clips.forEach(function (c) { all.push(c); }); });
  var plan = planRearrange(all, blocks, order);
  if (plan.error) throw new Error(plan.error);
  var decisions = Array.isArray(state.project.decisions) ? state.project.decisions : [];
  var moved = decisions.map(function (d) {
    if (!d || !isNum(d.at_ms)) return null;
    for (var i = 0; i < blocks.length; i++) if (d.at_ms >= blocks[i].a && d.at_ms < blocks[i].b) return plan.starts[i] + (d.at_ms - blocks[i].a);
    return null;
  });
  plan.moves.forEach(function (m) { m.clip.t0 = m.t0; });
  decisions.forEach(function (d, i) { if (moved[i] !== null) d.at_ms = Math.round(moved[i]); });
  state.project.tracks.forEach(sortTrack);
  return plan;
}
// The brief's chosen beats kept, everything else rippled out, then laid in the brief's order.
export function applyBriefSelection(selection) {
  var words = transcriptWords();
  if (!words.length) throw new Error('the selection needs a transcript and there is not one');
  var assetId = words[0].assetId;
  var index = sourceIndex();
  var segs = selection && Array.isArray(selection.segments) ? selection.segments.slice(0, 10000) : [];
  var spans = [];
  segs.forEach(function (g, i) {
    if (!g) return;
    var tl = srcSpanToTl(index, assetId, g.a_ms, g.b_ms);
    if (tl) spans.push({ a: tl.a, b: tl.b, order: isNum(g.order) ? g.order : i, reason: typeof g.reason === 'string' ? g.reason : '' });
  });
  if (!spans.length) throw new Error('none of the beats the brief chose are still on the timeline');
  spans.sort(function (x, y) { return x.a - y.a || x.b - y.b; });
  var blocks = [];
  spans.forEach(function (sp) {
    var last = blocks[blocks.length - 1];
    if (last && sp.a <= last.b + 1) {
      last.b = Math.max(last.b, sp.b);
      if (sp.order < last.order) { last.order = sp.order; }
      if (sp.reason && !last.reason) last.reason = sp.reason;
    } else blocks.push({ a: sp.a, b: sp.b, order: sp.order, reason: sp.reason });
  });
  var length = projDur();
  var drops = briefDropRanges(blocks, length);
  var dropped = 0;
  drops.slice().reverse().forEach(function (r) {
    rippleCutRange(r[0], r[1]);
    shiftDecisions(r[0], r[1] - r[0]);
    dropped += r[1] - r[0];
  });
  // The blocks now sit end to end from 0.
  var at = 0;
  blocks.forEach(function (bk) { var d = bk.b - bk.a; bk.a = at; bk.b = at + d; at += d; });
  var now = projDur();
  if (Math.abs(now - at) > 2) {
    throw new Error('the timeline is ' + Math.round(now) + 'ms after the cuts but the chosen beats add up to ' + Math.round(at) + 'ms');
  }
  var order = blocks.map(function (bk, i) { return i; }).sort(function (x, y) { return blocks[x].order - blocks[y].order || x - y; });
  var reordered = order.some(function (v, i) { return v !== i; });
  var starts = [];
  if (reordered) starts = rearrangeBlocks(blocks, order).starts;
  else blocks.forEach(function (bk, i) { starts[i] = bk.a; });
  order.forEach(function (i) {
    if (blocks[i].reason) logDecision('keep', starts[i], blocks[i].reason, { label: 'Kept', durMs: blocks[i].b - blocks[i].a });
  });
  return { blocks: blocks.length, reordered: reordered, first: reordered ? order[0] : null, dropped_ms: Math.round(dropped),
    kept_ms: Math.round(at), beats_gone: segs.length - spans.length };
}

// ---------------------------------------------------------------- the picture stage

// Splits the clip under t unless a piece would be shorter than the minimum: the right piece from
// the cut with no fade-in, the left one losing its fade-out. Answers the right piece or null.
export function splitVideoAt(tr, t, minMs) {
  var c = null;
  for (var i = 0; i < tr.clips.length; i++) if (tr.clips[i].t0 < t && t < tr.clips[i].t0 + clipDur(tr.clips[i])) { c = tr.clips[i]; break; }
  if (!c || t - c.t0 < minMs || c.t0 + clipDur(c) - t < minMs) return null;
  var right = splitClipAt(tr, c, t);
  delete right.reframe;
  sortTrack(tr);
  return right;
}
// Cuts the track at the planned instants, then punches in on every second shot long enough to count.
export function applyPictureShots(tr, cuts, keyframes, minMs) {
  cuts.forEach(function (t) { splitVideoAt(tr, t, minMs); });
  var counted = 0;
  var punched = 0;
  var tracked = false;
  tr.clips.slice().sort(function (x, y) { return x.t0 - y.t0; }).forEach(function (c) {
    if (clipDur(c) < minMs) return;
    counted++;
    if (counted % 2 === 0) {
      var f = pictureFocus(keyframes, c.srcIn, c.srcOut);
      c.reframe = { scale: EPISODE.pictureScale, cx: f.cx, cy: f.cy };
      tracked = tracked || f.tracked;
      punched++;
      logDecision('reframe', c.t0, f.tracked ? 'punched in on the tracked speaker for this shot' : 'punched in centre-high: there is no figurefollow on this source',
        { label: 'Punch in', durMs: clipDur(c) });
    } else delete c.reframe;
  });
  return { shots: tr.clips.length, punched: punched, tracked: tracked };
}
function trackSubject(asset) {
  var secs = Math.max(1, asset.dur / 1000);
  var hz = Math.max(0.15, Math.min(2, EPISODE.pictureFocusHz / secs));
  return invoke('trimhall_track_subject', { path: asset.path, startMs: 0, endMs: asset.dur, hz: hz }).then(function (raw) {
    var a = null;
    try { a = typeof raw === 'string' ? JSON.parse(raw) : raw; } catch (e) { a = null; }
    var list = Array.isArray(a) ? a : a && Array.isArray(a.keyframes) ? a.keyframes : [];
    return list.slice(0, 100000);
  }, function () { return []; });
}
// What the picture stage says: shots, punch-ins, the average length, then the cuts that were
// placed on length and those the word grid could not place.
export function epPictureNote(got, plan, programMs) {
  var note = got.shots + ' shots, ' + got.punched + ' ' + (got.tracked ? 'punched in on the tracked speaker' : 'punched in centre-high (no figurefollow on this source)') +
    ' \u00b7 avg ' + (programMs / 1000 / Math.max(1, got.shots)).toFixed(1) + 's';
  if (plan.blind) note += ' \u00b7 ' + plan.blind + (plan.blind === 1 ? ' cut' : ' cuts') + ' placed on length, not on a pause';
  if (plan.refused) note += ' \u00b7 ' + plan.refused + ' left on length: the word grid is not measured on this build';
  return note;
}
function epPicture(say, video) {
  say('dividing the program at sentence ends and real pauses');
  var tr = topVideoTrack();
  if (!tr || !tr.clips.length) throw new Error('there is no picture track to cut');
  var spans = tr.clips.map(function (c) { return { a: c.t0, b: c.t0 + clipDur(c) }; });
  var settings = { minMs: EPISODE.pictureMinMs, targetMs: EPISODE.pictureTargetMs, maxMs: EPISODE.pictureMaxMs };
  settings.edges = pictureWordEdges();
  var plan = planPictureCuts(pictureCandidates(), spans, settings);
  if (!plan.cuts.length && tr.clips.length < 2) throw new Error(Math.round(projDur() / 1000) + 's is too short to cut into shots');
  say(plan.cuts.length + ' shots planned, now tracking the speaker');
  return trackSubject(video).then(function (keys) {
    pushHistory('Cut into shots');
    var got = applyPictureShots(tr, plan.cuts, keys, EPISODE.pictureMinMs);
    if (!got.punched) throw new Error('the shot plan produced no picture change');
    redrawAll();
    return epPictureNote(got, plan, projDur());
  });
}

// ---------------------------------------------------------------- the recipe

function epFileName(path) { return String(path).split('/').pop() || String(path); }
function epRead(say, list) {
  var got = [];
  var refusals = [];
  var chain = Promise.resolve();
  list.forEach(function (path, i) {
    chain = chain.then(function () {
      var name = epFileName(path);
      say('reading ' + (i + 1) + ' of ' + list.length + ': ' + name);
      return invoke('trimhall_probe_media', { path: path }).then(function (raw) {
        var meta = null;
        try { meta = parseAnswer(raw); } catch (e) { meta = null; }
        var asset = assetFromProbe(path, meta);
        if (!asset) throw new Error('');
        got.push(asset);
      }).catch(function (e) { refusals.push(refusalText(e, name)); });
    });
  });
  return chain.then(function () {
    if (!got.length) throw new Error(refusals.length ? refusals.join(' ') : 'none of those files could be read');
    var videos = got.filter(function (a) { return a.kind === 'video'; });
    if (videos.length > MULTICAM_MAX_ANGLES) throw new Error(multicamCapLine(videos.length));
    if (!got.some(function (a) { return a.kind === 'video' || a.hasAudio === true; })) throw new Error('an episode needs at least one video or audio source');
    if (videos[0]) adoptSourceFormat(videos[0]);
    got.forEach(function (a) { state.project.assets[a.id] = a; });
    adoptImportName();
    var longest = Math.max.apply(null, got.map(function (a) { return a.dur; }));
    var note = videos.length ? videos.length + (videos.length === 1 ? ' angle' : ' angles') : 'sound only \u00b7 ' + got.length + (got.length === 1 ? ' file' : ' files');
    note += ' \u00b7 ' + Math.floor(longest / 60000) + ' min';
    var v = videos[0];
    if (v && v.fpsNum > 0 && v.fpsDen > 0) note += ' \u00b7 ' + String(Number((v.fpsNum / v.fpsDen).toFixed(3))) + ' fps';
    var seen = Object.create(null);
    got.forEach(function (a) { (Array.isArray(a.notes) ? a.notes : []).forEach(function (n) { if (!seen[n]) { seen[n] = true; note += ' \u00b7 ' + n; } }); });
    refusals.forEach(function (r) { note += ' \u00b7 ' + r; });
    return { assets: got, videos: videos, note: note };
  });
}
function epTranscribe(say, read) {
  var first = read.videos[0] || read.assets[0];
  if (read.videos.length) {
    var vc = importClip(first, 0);
    track('video', 'V1').clips.push(vc);
    if (placeDialogueAudio(first, first.dur, 'Dialogue')) vc.aud = false;
  } else {
    read.assets.forEach(function (a, i) { track('audio', i === 0 ? 'A1' : nextAudioTrackName()).clips.push(importClip(a, 0)); });
  }
  say('on-device, no network');
  return Promise.resolve(ensureModelOnce()).then(function () { return transcribeSource(first.path, 'en'); }).then(function (payload) {
    var words = readWords(payload, first.id);
    if (!words.length) throw new Error('transcription returned no words');
    setTranscript(words, 0);
    return words.length + ' words' + (read.videos.length ? '' : ' \u00b7 sound only, no picture to frame');
  });
}
// Two or more angles: the prescan beside the plan (its refusal is the stage's note while the plan
// runs), the plan on the timeline with the plan's own transcript, or a failure by name. The pass's
// sequence is closed whatever happens, so a late prescan never speaks over the result.
function epMulticam(say, read) {
  var videos = read.videos;
  var n = videos.length;
  var A = marlowAngles();
  say('syncing ' + n + ' angles, then transcribing the reference mic');
  var pass = multicamPassOpen();
  var files = videos.map(function (a) { return a.path; });
  prescanMulticam(files, pass, function (refused) {
    say(typeof refused.refusal_how === 'string' && refused.refusal_how.trim() ? refused.refusal_how.trim() : A.refusal(refused).how);
  });
  var others = read.assets.filter(function (a) { return a.kind !== 'video'; });
  var closed = function () { multicamPassClose(pass); };
  return askAnglePlan(files).then(function (r) {
    var plan = A.planOf(r);
    var segs = multicamSegments(r, plan);
    if (!segs.length) throw new Error(typeof r.error === 'string' && r.error ? r.error : 'the multicam pass returned no plan');
    var words = planWords(r, videos[0]);
    if (!words.length) throw new Error('the multicam pass returned no transcript, so the cuts would be a fixed rotation, not the speaker');
    say(words.length.toLocaleString() + ' words back, placing ' + segs.length + ' planned shots');
    var placed = landAnglePlan(videos, r);
    layEndToEnd(others);
    var spk = readCount(isNum(r.speakers) ? r.speakers : plan.speakers);
    setTranscript(words, spk > 0 ? spk : new Set(words.map(function (w) { return w.speaker; }).filter(isNum)).size);
    var note = placed.length + ' shots across ' + n + ' angles';
    if (placed.fused > 0) note += ' \u00b7 ' + placed.fused + ' no-op cuts fused';
    return note + ' \u00b7 ' + words.length + ' words \u00b7 ' + multicamHow(r);
  }).then(function (note) { closed(); return note; }, function (e) { closed(); throw e; });
}
export function epClean(say, read) {
  say('reading the waveform on every source');
  return loadAcoustics(read.videos.length ? read.videos : read.assets).then(function (heard) {
    cleanAnalyze();
    if (!state.jobs.clean || !transcriptWords().length) throw new Error('clean needs a transcript and did not get one');
    var gap = EPISODE.cleanMinGapMs;
    var cuts = cleanFiltered(EPISODE.cleanSensitivity, EPISODE.cleanKinds, gap);
    var ear = (heard || []).some(Boolean) ? ' \u00b7 heard on the waveform, not just the transcript' : ' \u00b7 transcript only (no envelope for these sources)';
    // A stated pace sets the gap in place of the person's dead-air choice: the note says so.
    var pacing = briefPacing();
    var paced = isNum(pacing.cleanMinGapMs) ? ' \u00b7 ' + pacing.why : '';
    ear += paced;
    if (!cuts.length) return 'no fillers and no pauses over ' + (gap / 1000).toFixed(2) + 's to cut' + paced;
    pushHistory('Clean');
    // The same rule as the clean pass's Apply: no piece left between two cuts shorter than a shot.
    var ranges = cleanKeepShots(cuts.map(function (f) { return [Math.round(f.a), Math.round(f.b), f]; }), projDur())
      .map(function (r) { return { a: r[0], b: r[1], f: r[2] }; });
    var removedBefore = 0;
    var rows = ranges.map(function (r) {
      var row = { at: r.a - removedBefore, r: r };
      removedBefore += r.b - r.a;
      return row;
    });
    ranges.slice().reverse().forEach(function (r) { rippleCutRange(r.a, r.b); shiftDecisions(r.a, r.b - r.a); });
    var pauses = 0;
    var fillers = 0;
    rows.forEach(function (row) {
      var f = row.r.f;
      var removed = ((row.r.b - row.r.a) / 1000).toFixed(2);
      if (f.kind === 'filler') { fillers++; logDecision('filler', row.at, 'a filler word was here and it was taken out', { label: 'Filler out' }); return; }
      pauses++;
      if (isNum(f.gap)) {
        logDecision('silence', row.at, 'a ' + (f.gap / 1000).toFixed(2) + 's pause was here, over the ' + (gap / 1000).toFixed(2) + 's threshold, and ' + removed + 's of it was taken out', { label: 'Pause out' });
      } else logDecision('silence', row.at, removed + 's of dead air was taken out here', { label: 'Pause out' });
    });
    state.project.tracks.forEach(sortTrack);
    if (state.jobs.clean) state.jobs.clean.applied = true;
    cleanAnalyze();
    renderTranscript();
    return pauses + ' pauses over ' + (gap / 1000).toFixed(2) + 's, ' + fillers + ' fillers \u00b7 ' + Math.round(removedBefore / 1000) + 's tighter' + ear;
  });
}
export function epSelect(say) {
  var words = transcriptWords();
  if (!words.length) throw new Error('the brief needs a transcript and did not get one');
  var S = marlowBriefSelect();
  var universe = S.units({ words: words });
  say(universe.length + ' beats to choose from');
  var got = S.selectForBrief({ words: words }, briefLedger(), { units: universe });
  if (!got || !got.ok) throw new Error(got && got.refusal && got.refusal.question ? got.refusal.question : 'the brief could not choose');
  pushHistory('Choose for the brief');
  var r = applyBriefSelection(got.selection);
  state.project.briefSelection = got.selection;
  renderTranscript();
  sizeTimeline();
  zoomFit();
  seek(0);
  var segs = got.selection.segments || [];
  var note = segs.length + ' of ' + universe.length + ' beats \u00b7 ' + Math.round(r.kept_ms / 1000) + 's kept, ' + Math.round(r.dropped_ms / 1000) + 's dropped';
  if (r.reordered && segs[0] && isNum(segs[0].source_index)) note += ' \u00b7 led with beat ' + (segs[0].source_index + 1) + ' of ' + universe.length;
  if (typeof got.selection.note === 'string' && got.selection.note) note += ' \u00b7 ' + got.selection.note;
  return note;
}
export function epCaptions(say) {
  say(transcriptWords().length + ' words to time');
  pushHistory('Captions');
  if (!buildCaptionsForBrief()) throw new Error('no caption events came out of the transcript');
  var cc = state.project.tracks.filter(function (t) { return t.kind === 'caption'; })[0];
  var n = cc ? cc.clips.length : 0;
  if (!n) throw new Error('no caption events came out of the transcript');
  return n + ' caption events, burned only on export';
}
function epFinish(t0) {
  var total = ((Date.now() - t0) / 1000).toFixed(1) + 's';
  ep.title = 'Your episode is on the timeline';
  ep.foot = 'Every cut, caption and mix move above is an ordinary object you can grab, trim or undo. ' + total +
    ' total for ' + Math.round(projDur() / 60000) + ' minutes of finished edit.';
  if (typeof planHoldsReapply === 'function') { try { planHoldsReapply(); } catch (e) { /* the holds stay as they were */ } }
  persistSession();
  epStop();
  setTimeout(function () { if (!episodeRunning()) epHide(); }, 9000);
}
// "Make my episode": every stage puts ordinary clips on the timeline or fails by name.
export function makeEpisode(paths) {
  var list = (Array.isArray(paths) ? paths : []).filter(function (p) { return typeof p === 'string' && p; }).slice(0, INGEST_MAX_FILES);
  if (episodeRunning() || !list.length) return Promise.resolve(null);
  var job = { running: true };
  state.jobs.episode = job;
  var btn = $('makeEpisodeBtn');
  if (btn) btn.disabled = true;
  ep.dismiss = 'Show me the timeline';
  var t0 = Date.now();
  var full = episodeStagePlan(0, false);
  epStart([full[0]]);
  ensureModelOnce();
  var read = null;
  var stage = function (id, fn) {
    return function () { return epFind(id) ? epStage(id, fn) : null; };
  };
  return epStage('read', function (say) { return epRead(say, list).then(function (r) { read = r; return r.note; }); }).then(function () {
    var rest = episodeStagePlan(read.videos.length, briefSelects()).slice(1);
    ep.stages = ep.stages.concat(rest.map(function (st) { return Object.assign({}, st, { state: 'pending', ms: null, t0: null, note: '' }); }));
    pushHistory('Make the episode');
    resetProgram({ keepAssets: true });
    state.jobs.episode = job;
    epPaint();
  }).then(stage('multicam', function (say) { return epMulticam(say, read); }))
    .then(stage('transcribe', function (say) { return epTranscribe(say, read); }))
    .then(function () { sizeTimeline(); zoomFit(); updateEmpty(); seek(0); })
    .then(stage('clean', function (say) { return epClean(say, read); }))
    .then(stage('select', epSelect))
    .then(stage('picture', function (say) { return epPicture(say, read.videos[0]); }))
    .then(stage('captions', epCaptions))
    .then(stage('mix', function (say) {
      say('listening to every track before it moves a fader');
      return autoMix({ a: 0, b: projDur() }, { quiet: true }).then(function (s) { return s || 'levels already sitting right'; });
    }))
    .then(stage('master', function () { return epMaster(); }))
    .then(function () {
      epFinish(t0);
      return { ms: Date.now() - t0, stages: ep.stages.map(function (st) { return { id: st.id, ms: st.ms, note: st.note, state: st.state }; }) };
    }, function (e) {
      ep.title = 'That pass stopped';
      ep.foot = 'Nothing was flattened. What landed before the failed stage is still on the timeline, and Ctrl+Z walks it back.';
      ep.dismiss = 'Close';
      epStop();
      updateEmpty();
      redrawAll();
      throw e;
    }).then(function (out) {
      job.running = false;
      if (btn) btn.disabled = false;
      return out;
    }, function (e) {
      job.running = false;
      if (btn) btn.disabled = false;
      throw e;
    });
}

// The button shows only with the flag on; the empty stage keeps Import as its main button otherwise.
// The brief's field is the project's, not the recipe's: it stays on the empty stage either way.
function initEpisodeButton() {
  var btn = $('makeEpisodeBtn');
  var show = function (on) {
    ['makeEpisodeBtn', 'episodeSub'].forEach(function (id) { var el = $(id); if (el) el.classList.toggle('hide', !on); });
    var imp = $('emptyImport');
    if (imp) imp.classList.toggle('accent', !on);
  };
  show(false);
  return desktopFlags().then(function (f) {
    var on = f.episode_recipe === true;
    show(on);
    if (on && btn && !btn.__episodeBound) {
      btn.__episodeBound = true;
      btn.addEventListener('click', function () {
        pickMediaPaths().then(function (paths) { return paths && paths.length ? makeEpisode(paths) : null; }).catch(function (e) {
          toast('Episode stopped: ' + errText(e).slice(0, 140), { ms: 6000 });
        });
      });
    }
    return on;
  });
}
export function bindStudioEpisode() { initEpisodeButton(); }

// What this file does for the files it builds on (callsInto in base.js).
modelCalls.by({ magnetWordEdges: magnetWordEdges });
