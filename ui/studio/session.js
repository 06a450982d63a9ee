// The Studio's saved session: the project as kept in the key-value store, saving after each edit,
// the recent-projects index, the project's name, the project panel, and resuming or leaving a
// project.
/* global MarlowDrop -- os-drop.js */
import '../os-drop.js';
import { assetBaseReady, assetUrl, invoke } from './native.js';
import { marlowSessionParts } from './modules.js';
import { $, callsInto, clamp, fmtTC, setProjectLabel, show, toast, uid } from './base.js';
import { allClips, clipCount, defaultCaptions, findClip, newProjectId, projDur, redrawAll, sortTrack, state,
  stateCalls, TRACK_H, updateEmpty, ZOOM_MAX, ZOOM_MIN } from './state.js';
import { clearHistory, historyCalls, pushHistory, pushProjectEntry } from './history.js';

// The calls into files that build on this one (callsInto in base.js says how): a resumed or opened
// project put on screen: captions, brief, transcript, reports, word times, the playhead.
export var sessionCalls = callsInto('studio/session.js', [
  'buildCaptions', 'adoptBrief', 'setMulticamNote', 'leaveReports', 'renderTranscript', 'intentContextRender',
  'rereadStaleTranscript', 'hearTranscribedSources', 'refreshWordTimes', 'seek'
]);

// ---------------------------------------------------------------- session store

var SESSION_NS = 'studio-session';
var SESSION_VER = 1;
var RECENTS_KEY = 'index';
var RECENTS_MAX = 12;
var PROJECT_NAME_MAX = 80;
export var TRANSCRIBE_VERSION = '3';
// A stored document larger than this is not one this page wrote; it is refused before parsing.
var SESSION_TEXT_MAX = 64 * 1024 * 1024;

function sessionKey() { return 'last'; }
function projDocKey(id) { return 'proj:' + id; }
export function projectId() {
  if (!state.project.id) state.project.id = newProjectId();
  return state.project.id;
}

var REMOVED_MAX = 80;
function holdRemovedSource(id) {
  var p = state.project;
  state.removedSources.delete(id);
  state.removedSources.set(id, { id: id, asset: p.assets[id], transcript: p.transcript ? JSON.parse(JSON.stringify(p.transcript)) : null,
    syncGroup: p.syncGroup ? JSON.parse(JSON.stringify(p.syncGroup)) : null });
  while (state.removedSources.size > REMOVED_MAX) state.removedSources.delete(state.removedSources.keys().next().value);
}
function transcriptHasAsset(id) {
  var tr = state.project.transcript;
  return !!(tr && Array.isArray(tr.words) && tr.words.some(function (w) { return w && w.assetId === id; }));
}
// Undo brings back the files its clips need, with their words and their place in the sync group.
// One direction only: a redo that takes clips away never removes a file.
export function restoreSourcesForClips() {
  var back = [];
  allClips().forEach(function (pair) {
    var id = pair[1].assetId;
    if (id && !state.project.assets[id] && state.removedSources.has(id)) {
      var held = state.removedSources.get(id);
      state.project.assets[id] = held.asset;
      if (!transcriptHasAsset(id) && held.transcript) state.project.transcript = held.transcript;
      back.push(held);
    }
  });
  back.forEach(function (held) {
    var g = held.syncGroup;
    var cur = state.project.syncGroup;
    if (!g || !g.refAssetId || !state.project.assets[g.refAssetId]) return;
    if (!cur) { state.project.syncGroup = JSON.parse(JSON.stringify(g)); return; }
    var id = held.id;
    if (cur.refAssetId === g.refAssetId && id && g.offsetMs && Object.prototype.hasOwnProperty.call(g.offsetMs, id)) {
      cur.offsetMs = cur.offsetMs || {};
      cur.offsetMs[id] = g.offsetMs[id];
    }
  });
  return back.length;
}
function sourceName(a, id) {
  if (a && typeof a.name === 'string' && a.name) return a.name;
  if (a && typeof a.path === 'string' && a.path) return MarlowDrop.baseName(a.path);
  return id;
}
export function sourceRows() {
  var rows = Object.keys(state.project.assets).map(function (id) {
    var a = state.project.assets[id];
    var uses = allClips().filter(function (pair) { return pair[1].assetId === id; });
    return { id: id, name: sourceName(a, id), kind: (a && a.kind) || 'video', dur: a ? a.dur : undefined, clips: uses.length,
      at: uses.length ? Math.min.apply(null, uses.map(function (pair) { return pair[1].t0; })) : Number.MAX_SAFE_INTEGER };
  });
  rows.sort(function (x, y) { return x.at - y.at || (x.name < y.name ? -1 : x.name > y.name ? 1 : 0); });
  return rows;
}
function fmtProjDur(ms) {
  var s = Math.max(0, Math.round(finiteOr(ms, 0) / 1000));
  return s < 60 ? s + 's' : Math.floor(s / 60) + 'm ' + String(s % 60).padStart(2, '0') + 's';
}
export function removeSource(id) {
  var p = state.project;
  if (typeof id !== 'string' || !Object.prototype.hasOwnProperty.call(p.assets, id)) return { ok: false, why: 'that file is not in this project' };
  if (episodeRunning()) return { ok: false, why: 'the episode pass is still running' };
  var name = sourceName(p.assets[id], id);
  pushHistory('Remove ' + name);
  var removed = 0;
  p.tracks = p.tracks.filter(function (t) {
    var before = t.clips.length;
    t.clips = t.clips.filter(function (c) { return c.assetId !== id; });
    removed += before - t.clips.length;
    return !(t.kind === 'audio' && before > 0 && t.clips.length === 0);
  });
  p.tracks.forEach(sortTrack);
  holdRemovedSource(id);
  if (p.transcript && Array.isArray(p.transcript.words)) {
    var others = Object.keys(p.assets).some(function (k) { return k !== id; });
    p.transcript.words = p.transcript.words.filter(function (w) { return w && (w.assetId ? w.assetId !== id : others); });
    if (!p.transcript.words.length) p.transcript = null;
  }
  delete p.assets[id];
  var cap = p.tracks.filter(function (t) { return t.kind === 'caption'; })[0];
  if (cap) {
    if (p.transcript) sessionCalls.buildCaptions(true);
    else p.tracks = p.tracks.filter(function (t) { return t !== cap; });
  }
  if (p.syncGroup) {
    if (p.syncGroup.refAssetId === id || !p.assets[p.syncGroup.refAssetId]) p.syncGroup = null;
    else if (p.syncGroup.offsetMs) delete p.syncGroup.offsetMs[id];
  }
  state.ui.sel.clips = new Set(Array.from(state.ui.sel.clips).filter(function (c) { return findClip(c)[1]; }));
  state.ui.sel.words = null;
  redrawAll();
  persistSession();
  var left = clipCount();
  toast('Removed ' + name, { tick: true, sub: left ? left + ' clip' + (left === 1 ? '' : 's') + ' left, exactly where they were. Ctrl+Z puts it back'
    : 'the timeline is empty now. Ctrl+Z puts it back' });
  renderProjectPanel();
  return { ok: true, id: id, name: name, clipsRemoved: removed, clipsLeft: left };
}

// What identifies each file, without its address: the twin's port and secret belong to this run
// alone (and the secret never goes to disk); applySession makes the address again from the path.
function storedAssets(assets) {
  var out = {};
  Object.keys(assets || {}).forEach(function (id) {
    var a = assets[id];
    if (!a || typeof a !== 'object') return;
    var o = {};
    Object.keys(a).forEach(function (k) { if (k !== 'url') o[k] = a[k]; });
    out[id] = o;
  });
  return out;
}
function readAssets(v) {
  var out = {};
  if (!v || typeof v !== 'object' || Array.isArray(v)) return out;
  Object.keys(v).forEach(function (id) {
    var a = v[id];
    if (id === '__proto__' || !a || typeof a !== 'object' || Array.isArray(a)) return;
    a.url = typeof a.path === 'string' && a.path ? assetUrl(a.path) : '';
    out[id] = a;
  });
  return out;
}

export function serializeSession() { return JSON.stringify(sessionDocument()); }
export function sessionDocument() {
  var p = state.project;
  var ui = state.ui;
  var tr = null;
  if (p.transcript) {
    tr = { speakers: p.transcript.speakers || 0 };
    if (p.transcript.transcribe !== undefined) tr.transcribe = p.transcript.transcribe;
    tr.words = (p.transcript.words || []).map(function (w) {
      var o = {};
      Object.keys(w).forEach(function (k) { if (k !== '_tl') o[k] = w[k]; });
      return o;
    });
  }
  return {
    v: SESSION_VER,
    savedAt: Date.now(),
    project: {
      id: p.id, nameTyped: !!p.nameTyped, name: p.name, w: p.w, h: p.h, fps: p.fps, fpsNum: p.fpsNum, fpsDen: p.fpsDen,
      tracks: p.tracks, assets: storedAssets(p.assets), captions: p.captions, transcript: tr, syncGroup: p.syncGroup || null,
      sound: p.sound || null, brief: p.brief || '', briefLedger: p.briefLedger || null, markers: p.markers || []
    },
    view: {
      t: ui.t, pxPerMs: ui.pxPerMs, scrollMs: ui.scrollMs, scrollY: ui.scrollY, tool: ui.tool, snap: ui.snap,
      inMs: typeof ui.inMs === 'number' ? ui.inMs : null, outMs: typeof ui.outMs === 'number' ? ui.outMs : null,
      selClips: Array.from(ui.sel.clips), selWords: ui.sel.words ? { a: ui.sel.words.a, b: ui.sel.words.b } : null
    }
  };
}

// The store keeps a session in parts (session-parts.js): a save writes what changed, once.
var sessionKeeper = null;
function sessionParts() {
  if (!sessionKeeper) {
    sessionKeeper = marlowSessionParts().keeper({
      get: function (k) { return invoke('kv_get', { namespace: SESSION_NS, key: k }); },
      put: function (k, v) { return invoke('kv_put', { namespace: SESSION_NS, key: k, value: v }); },
      writeAll: function (writes) { return invoke('kv_write_all', { namespace: SESSION_NS, writes: writes }); },
      del: function (k) { return invoke('kv_delete', { namespace: SESSION_NS, key: k }); }
    });
  }
  return sessionKeeper;
}
// The stored session under `key`, whole, or null; a sentence is shown when it is not the last save.
function loadSession(key) {
  return sessionParts().load(key).then(function (got) {
    if (got.note) toast(got.note, { ms: 8000, sub: 'nothing stored was changed' });
    return got.text;
  }, function () { return null; });
}

// Count, FNV-1a and a second multiplicative hash over the payload, skipping its first savedAt
// member, so a write that only moved the clock is recognised as unchanged.
export function sessionFingerprint(text) {
  var s = String(text);
  var m = /"savedAt":[0-9]*,?/.exec(s);
  var skipFrom = m ? m.index : s.length;
  var skipTo = m ? m.index + m[0].length : s.length;
  var imul = Math.imul;
  var h1 = 0x811C9DC5;
  var h2 = 0x9E3779B9;
  var c = 0;
  var i = 0;
  for (i = 0; i < skipFrom; i++) {
    c = s.charCodeAt(i);
    h1 = imul(h1 ^ c, 0x01000193) >>> 0;
    h2 = ((imul((h2 + c) >>> 0, 0x85EBCA6B) >>> 0) ^ (h2 >>> 13)) >>> 0;
  }
  for (i = skipTo; i < s.length; i++) {
    c = s.charCodeAt(i);
    h1 = imul(h1 ^ c, 0x01000193) >>> 0;
    h2 = ((imul((h2 + c) >>> 0, 0x85EBCA6B) >>> 0) ^ (h2 >>> 13)) >>> 0;
  }
  return (s.length - (skipTo - skipFrom)) + ':' + h1.toString(36) + ':' + h2.toString(36);
}

function sessionParse(text) {
  if (typeof text !== 'string' || !text || text.length > SESSION_TEXT_MAX) return null;
  var d;
  try { d = JSON.parse(text); } catch (e) { return null; }
  if (!d || typeof d !== 'object' || !d.project || typeof d.project !== 'object') return null;
  if (Math.trunc(Number(d.v)) !== SESSION_VER) return null;
  if (!Array.isArray(d.project.tracks)) return null;
  return d;
}
export function sessionIsReadable(text) { return sessionParse(text) !== null; }

export function finiteOr(v, dflt) { return typeof v === 'number' && isFinite(v) ? v : dflt; }
export function positiveOr(v, dflt) { return typeof v === 'number' && isFinite(v) && v > 0 ? v : dflt; }

// A clip as the timeline can hold it, or null: times must be finite, a span non-negative.
function cleanClip(c) {
  if (!c || typeof c !== 'object' || typeof c.id !== 'string') return null;
  if (![c.t0, c.srcIn, c.srcOut].every(function (v) { return typeof v === 'number' && isFinite(v); })) return null;
  if (c.t0 < 0 || c.srcIn < 0 || c.srcOut < c.srcIn) return null;
  return c;
}
function cleanTracks(list) {
  var out = [];
  list.forEach(function (t) {
    if (!t || typeof t !== 'object' || typeof t.id !== 'string') return;
    if (t.kind !== 'video' && t.kind !== 'audio' && t.kind !== 'caption') return;
    t.name = typeof t.name === 'string' ? t.name : t.kind;
    t.clips = (Array.isArray(t.clips) ? t.clips : []).map(cleanClip).filter(Boolean);
    t.hPx = positiveOr(t.hPx, TRACK_H[t.kind]);
    t.gainDb = finiteOr(t.gainDb, 0);
    out.push(t);
  });
  return out;
}

export var staleTranscriptAssets = [];
// The stale transcript's files, handed over once to be read again.
export function takeStaleTranscriptAssets() {
  var ids = staleTranscriptAssets;
  staleTranscriptAssets = [];
  return ids;
}

export function applySession(text, opts) {
  var d = sessionParse(text);
  if (!d) return false;
  var p = d.project;
  var tracks = cleanTracks(p.tracks);
  var clips = tracks.reduce(function (n, t) { return n + t.clips.length; }, 0);
  if (!(opts && opts.allowEmpty) && clips === 0) return false;
  uid.skipPast(text);
  var proj = state.project;
  proj.name = typeof p.name === 'string' && cleanProjectName(p.name) ? cleanProjectName(p.name) : 'Untitled';
  proj.id = typeof p.id === 'string' && /^p[0-9a-z]{1,40}$/.test(p.id) ? p.id : newProjectId();
  proj.nameTyped = p.nameTyped === true;
  proj.w = positiveOr(p.w, 1920);
  proj.h = positiveOr(p.h, 1080);
  proj.fps = positiveOr(p.fps, 30);
  if (positiveOr(p.fpsNum, 0) && positiveOr(p.fpsDen, 0)) {
    proj.fpsNum = p.fpsNum;
    proj.fpsDen = p.fpsDen;
  } else {
    proj.fpsNum = Math.round(proj.fps * 1000);
    proj.fpsDen = 1000;
  }
  proj.tracks = tracks;
  proj.assets = readAssets(p.assets);
  proj.captions = p.captions && typeof p.captions === 'object' ? p.captions : defaultCaptions();
  staleTranscriptAssets = [];
  var tr = p.transcript;
  if (tr && typeof tr === 'object' && Array.isArray(tr.words) && tr.transcribe === TRANSCRIBE_VERSION) {
    proj.transcript = { words: tr.words, speakers: tr.speakers || 0, transcribe: tr.transcribe };
  } else {
    proj.transcript = null;
    if (tr && Array.isArray(tr.words)) {
      var seen = {};
      tr.words.forEach(function (w) {
        var a = w && w.assetId;
        if (typeof a === 'string' && proj.assets[a] && !seen[a]) { seen[a] = true; staleTranscriptAssets.push(a); }
      });
    }
  }
  proj.syncGroup = p.syncGroup && p.syncGroup.refAssetId && p.syncGroup.offsetMs ? p.syncGroup : null;
  if (p.sound && Array.isArray(p.sound.placed)) {
    proj.sound = {
      placed: p.sound.placed.filter(function (r) { return r && typeof r.path === 'string' && r.path && isFinite(r.t0_s); }),
      duck: p.sound.duck || null, from: p.sound.from || null, on_lane: !!p.sound.on_lane
    };
  } else {
    proj.sound = null;
  }
  // The sentence is what the person typed and is read again; the stored ledger is what the cut obeyed
  // when it was saved, for readers of the stored copy. Sessions from before it was stored read alike.
  sessionCalls.adoptBrief(p.brief);
  proj.briefSelection = null;
  proj.markers = (Array.isArray(p.markers) ? p.markers : []).filter(function (m) {
    return m && typeof m.at_ms === 'number' && isFinite(m.at_ms);
  }).map(function (m) {
    return { at_ms: Math.max(0, Math.round(m.at_ms)), note: typeof m.note === 'string' ? m.note : '' };
  }).sort(function (a, b) { return a.at_ms - b.at_ms; });
  var v = d.view && typeof d.view === 'object' ? d.view : {};
  var ui = state.ui;
  // Every stored number lands inside what this page can show: times within the programme, the
  // zoom within its clamp, the vertical scroll within the lanes.
  var endMs = projDur();
  var viewMs = function (x) { return clamp(finiteOr(x, 0), 0, endMs); };
  var lanesPx = tracks.reduce(function (n, t) { return n + t.hPx; }, 0);
  ui.t = viewMs(v.t);
  if (positiveOr(v.pxPerMs, 0)) ui.pxPerMs = clamp(v.pxPerMs, ZOOM_MIN, ZOOM_MAX);
  ui.scrollMs = viewMs(v.scrollMs);
  ui.scrollY = clamp(finiteOr(v.scrollY, 0), 0, lanesPx);
  ui.tool = v.tool === 'blade' ? 'blade' : 'select';
  ui.snap = v.snap !== false;
  ui.sel.clips = new Set((Array.isArray(v.selClips) ? v.selClips : []).filter(function (id) {
    return typeof id === 'string' && findClip(id)[1] !== null;
  }));
  var nWords = proj.transcript ? proj.transcript.words.length : 0;
  var sw = v.selWords;
  ui.sel.words = sw && Number.isInteger(sw.a) && Number.isInteger(sw.b) && sw.a >= 0 && sw.a <= sw.b && sw.b < nWords
    ? { a: sw.a, b: sw.b } : null;
  ui.inMs = typeof v.inMs === 'number' && isFinite(v.inMs) ? viewMs(v.inMs) : null;
  ui.outMs = typeof v.outMs === 'number' && isFinite(v.outMs) ? viewMs(v.outMs) : null;
  ui.rate = 1;
  return true;
}

// ---------------------------------------------------------------- saving

var saveTimer = null;
var saveInFlight = null;
var saveAgain = false;
var lastSavedPrint = null;
export var recents = null;

export function persistSession(immediate) {
  if (saveTimer !== null) { clearTimeout(saveTimer); saveTimer = null; }
  if (!immediate) {
    saveTimer = setTimeout(function () { saveTimer = null; persistSession(true); }, 600);
    return null;
  }
  // A save that finds one running queues one follow-up and answers the promise of both, so a
  // flush before a close waits for the last edit to be written.
  if (saveInFlight) {
    saveAgain = true;
    return saveInFlight;
  }
  return runSave();
}
// Starts a save as the one in flight; once it ends (unless a later one took its place) the
// follow-up it was asked for runs.
function runSave(opts) {
  var run = writeSession(opts).then(function () {
    if (saveInFlight !== run) return null;
    saveInFlight = null;
    if (saveAgain) {
      saveAgain = false;
      return persistSession(true);
    }
    return null;
  });
  saveInFlight = run;
  return run;
}
function projectIsSaved() {
  var id = state.project.id;
  return !!(recents && recents.some(function (r) { return r.id === id; }));
}
// With `opts.atOnce` the save and the recent list that names it go to the store in one call.
function writeSession(opts) {
  var atOnce = !!(opts && opts.atOnce);
  if (clipCount() === 0 && !projectIsSaved()) return Promise.resolve(false);
  var planned = marlowSessionParts().plan(sessionDocument(), projectId());
  var print = sessionFingerprint(planned.index);
  if (print === lastSavedPrint) return Promise.resolve(false);
  var listed = atOnce ? (recents ? Promise.resolve(recents) : readRecents()).then(function (list) {
    return recentsMerge(list, currentRecentEntry());
  }) : Promise.resolve(null);
  return listed.then(function (merged) {
    var also = merged ? [[RECENTS_KEY, recentsText(merged.kept)]] : [];
    return sessionParts().save(planned, [sessionKey(), projDocKey(planned.owner)], { atOnce: atOnce, also: also })
      .then(function (saved) {
        if (saved.slots.indexOf(sessionKey()) >= 0) lastSavedPrint = print;
        if (!merged) return rememberProject();
        if (!saved.ok) return null;
        recents = merged.kept;
        return Promise.all(merged.evicted.map(function (r) { return forgetDocument(r.id); }));
      });
  }).then(function () { return true; }, function () { return false; });
}

// ---------------------------------------------------------------- recent projects

export function recentsParse(text) {
  if (typeof text !== 'string' || text.length > SESSION_TEXT_MAX) return [];
  var d;
  try { d = JSON.parse(text); } catch (e) { return []; }
  if (!d || !Array.isArray(d.items)) return [];
  var seen = {};
  var out = [];
  for (var i = 0; i < d.items.length && out.length < RECENTS_MAX; i++) {
    var it = d.items[i];
    if (!it || typeof it.id !== 'string' || !it.id || Object.prototype.hasOwnProperty.call(seen, it.id)) continue;
    seen[it.id] = true;
    out.push({ id: it.id, name: typeof it.name === 'string' ? it.name : '', savedAt: finiteOr(it.savedAt, 0),
      clips: finiteOr(it.clips, 0), dur: finiteOr(it.dur, 0), sources: finiteOr(it.sources, 0) });
  }
  return out;
}
export function recentsMerge(list, entry) {
  var rest = (Array.isArray(list) ? list : []).filter(function (r) { return r && r.id !== entry.id; });
  var all = [entry].concat(rest);
  return { kept: all.slice(0, RECENTS_MAX), evicted: all.slice(RECENTS_MAX) };
}
function readRecents() {
  return invoke('kv_get', { namespace: SESSION_NS, key: RECENTS_KEY }).then(function (t) {
    recents = recentsParse(t);
    return recents;
  }, function () {
    recents = [];
    return recents;
  });
}
function currentRecentEntry() {
  return { id: projectId(), name: state.project.name, savedAt: Date.now(), clips: clipCount(), dur: projDur(),
    sources: Object.keys(state.project.assets).length };
}
function recentsText(items) { return JSON.stringify({ v: 1, items: items }); }
function writeRecents() {
  return invoke('kv_put', { namespace: SESSION_NS, key: RECENTS_KEY, value: recentsText(recents) });
}
function rememberProject() {
  return (recents ? Promise.resolve(recents) : readRecents()).then(function (list) {
    var merged = recentsMerge(list, currentRecentEntry());
    recents = merged.kept;
    return writeRecents().then(function () {
      // A saved copy nothing lists could never be opened again.
      return Promise.all(merged.evicted.map(function (r) { return forgetDocument(r.id); }));
    }, function () {});
  });
}

// ---------------------------------------------------------------- naming

export function cleanProjectName(raw) {
  return String(raw === undefined || raw === null ? '' : raw).replace(/[\r\n\t\u2028\u2029]/g, ' ')
    .replace(/\s+/g, ' ').trim().slice(0, PROJECT_NAME_MAX).trim();
}
export function exportBaseName() {
  var base = String(state.project.name || 'Studio_Export').replace(/[^\w-]+/g, '_').replace(/^[_-]+|_+$/g, '');
  return base || 'Studio_Export';
}
export function exportFileName(ext) {
  var e = typeof ext === 'string' && /^\.[A-Za-z0-9]{1,8}$/.test(ext) ? ext : '.mp4';
  return exportBaseName() + e;
}

function forgetRecent(id, opts) {
  recents = (recents || []).filter(function (r) { return r.id !== id; });
  var wrote = writeRecents().catch(function () {});
  if (opts && opts.keepDocument) return wrote;
  return wrote.then(function () { return forgetDocument(id); });
}
function forgetDocument(id) {
  return sessionParts().drop(id, projDocKey(id)).catch(function () {}).then(function () {
    return invoke('kv_delete', { namespace: SESSION_NS, key: projDocKey(id) }).catch(function () {});
  });
}

export function setProjectTitle() { setProjectLabel(state.project.name === 'Untitled' && !state.project.nameTyped ? '' : state.project.name); }

export function setProjectName(raw, opts) {
  var typed = !!(opts && opts.typed);
  var name = cleanProjectName(raw);
  if (!name) {
    if (typed) toast('A project needs a name', { ms: 4000, sub: 'the export takes its filename from it' });
    return '';
  }
  var changed = name !== state.project.name;
  state.project.name = name;
  if (typed) state.project.nameTyped = true;
  setProjectTitle();
  if (typed && changed) toast('Project is \u201c' + name + '\u201d', { tick: true, sub: 'the export takes its filename from this' });
  persistSession();
  return name;
}

export var projectEpoch = 0;
export function projectStale(epoch) { return epoch !== projectEpoch; }

export function resetProgram(opts) {
  var p = state.project;
  p.tracks = [];
  p.transcript = null;
  p.syncGroup = null;
  p.sound = null;
  p.decisions = [];
  if (!(opts && opts.keepAssets)) p.assets = {};
  state.jobs = {};
  state.ui.sel.clips = new Set();
  state.ui.sel.words = null;
  state.ui.patchRows = [];
  state.ui.lastPatch = null;
  state.ui.noteTouched = new Set();
  state.ui.lastNote = null;
  state.ui.noopNote = null;
  sessionCalls.setMulticamNote('');
  show($('soundCard'), false);
  if (!(opts && opts.keepAssets)) {
    // Another project is coming on screen: nothing of the one left stays there (its words, the
    // context line's length, its reports and their cards).
    sessionCalls.leaveReports();
    sessionCalls.renderTranscript();
    sessionCalls.intentContextRender();
  }
  redrawAll();
}

var newProjectArmed = false;
var newProjectArmTimer = null;
function newProjectDisarm() {
  newProjectArmed = false;
  if (newProjectArmTimer !== null) { clearTimeout(newProjectArmTimer); newProjectArmTimer = null; }
  var b = $('newProjBtn');
  if (b) { b.textContent = 'New'; b.classList.remove('accent'); }
}
export function episodeRunning() { return !!(state.jobs.episode && state.jobs.episode.running); }

export function newProject(opts) {
  if (episodeRunning()) {
    toast('The episode pass is still running', { ms: 5000, sub: 'let it finish, then press New' });
    return Promise.resolve(false);
  }
  if (clipCount() > 0 && !(opts && opts.force) && !newProjectArmed) {
    newProjectArmed = true;
    var b = $('newProjBtn');
    if (b) { b.textContent = 'Clear?'; b.classList.add('accent'); }
    toast('Press New again to start a fresh project', { ms: 6000, sub: 'this one keeps its name and stays in Recent projects' });
    newProjectArmTimer = setTimeout(newProjectDisarm, 6200);
    return Promise.resolve(false);
  }
  newProjectDisarm();
  // The open project's last edits land in its own saved copy before the stage is cleared.
  var saved = clipCount() > 0 || projectIsSaved() ? persistSession(true) : Promise.resolve(null);
  projectEpoch += 1;
  return Promise.resolve(saved).then(function () {
    if (saveTimer !== null) { clearTimeout(saveTimer); saveTimer = null; }
    resetProgram();
    var p = state.project;
    p.name = 'Untitled';
    p.id = newProjectId();
    p.nameTyped = false;
    p.w = 1920; p.h = 1080; p.fps = 30; p.fpsNum = 30; p.fpsDen = 1;
    p.captions = defaultCaptions();
    p.brief = '';
    p.briefLedger = null;
    p.briefSelection = undefined;
    p.markers = [];
    state.ui.inMs = null;
    state.ui.outMs = null;
    sessionCalls.adoptBrief('');
    state.removedSources.clear();
    clearHistory();
    state.ui.t = 0;
    state.ui.scrollMs = 0;
    state.ui.scrollY = 0;
    lastSavedPrint = null;
    setProjectTitle();
    renderProjectPanel();
    updateEmpty();
    redrawAll();
    return invoke('kv_delete', { namespace: SESSION_NS, key: sessionKey() }).catch(function () {});
  }).then(function () {
    toast('New project', { tick: true, sub: 'import, or press Make my episode' });
    return true;
  });
}
window.__marlowNewProject = function () { return newProject(); };

export function openRecent(id) {
  if (id === state.project.id) { closeProjectPanel(); return Promise.resolve(false); }
  if (episodeRunning()) {
    toast('The episode pass is still running', { ms: 5000, sub: 'let it finish, then open another project' });
    return Promise.resolve(false);
  }
  return loadSession(projDocKey(id)).then(function (t) { return { text: t }; },
    function (e) { return { error: e }; }).then(function (got) {
    if (got.error !== undefined || got.text === null || got.text === undefined || got.text === '') {
      // The store answers nothing for a read it could not do as well as for a missing copy: the row
      // goes, the stored copy (if any) stays.
      toast('That project is not on this disk any more', { ms: 5000, sub: 'taking it off the list' });
      return forgetRecent(id, { keepDocument: true }).then(function () { renderProjectPanel(); return false; });
    }
    if (!sessionIsReadable(got.text)) {
      toast('That project could not be opened', { ms: 5000, sub: 'it was saved by a different build. Nothing here changed' });
      return false;
    }
    return switchProject(got.text, null).then(function (r) {
      if (!r.ok) return false;
      // Opening is one edit: Ctrl+Z opens again the project that was left, as it was.
      pushProjectEntry('Open \u201c' + state.project.name + '\u201d', r.left, r.held);
      return true;
    });
  });
}
// The project on screen saved and the document `text` opened in its place, with `held` (or none)
// as its removed-file holds. Answers { ok, left: the saved text of the project left, held: its holds }.
export function switchProject(text, held) {
  if (episodeRunning()) {
    toast('The episode pass is still running', { ms: 5000, sub: 'let it finish, then open another project' });
    return Promise.resolve({ ok: false });
  }
  return Promise.resolve(persistSession(true)).then(function () {
    projectEpoch += 1;
    if (saveTimer !== null) { clearTimeout(saveTimer); saveTimer = null; }
    var leaving = serializeSession();
    var leftHeld = state.removedSources;
    state.removedSources = new Map();
    resetProgram();
    if (!applySession(text, { allowEmpty: true })) {
      applySession(leaving, { allowEmpty: true });
      state.removedSources = leftHeld;
      toast('That project could not be opened', { ms: 5000, sub: 'nothing here changed' });
      return { ok: false };
    }
    if (held instanceof Map) state.removedSources = held;
    lastSavedPrint = null;
    setProjectTitle();
    closeProjectPanel();
    redrawAll();
    showAppliedSession();
    if (staleTranscriptAssets.length) sessionCalls.rereadStaleTranscript(); else sessionCalls.hearTranscribedSources();
    persistSession(true);
    return { ok: true, left: leaving, held: leftHeld };
  });
}

// ---------------------------------------------------------------- the project panel

function fmtWhen(at) {
  var s = Math.max(0, (Date.now() - finiteOr(at, 0)) / 1000);
  if (s < 60) return 'just now';
  if (s < 3600) return Math.floor(s / 60) + 'm ago';
  if (s < 86400) return Math.floor(s / 3600) + 'h ago';
  return Math.floor(s / 86400) + 'd ago';
}
function renderSources() {
  var box = $('projSources');
  if (!box) return;
  box.replaceChildren();
  var rows = sourceRows();
  if (!rows.length) { box.textContent = 'No files yet. Import, or drop one on the stage.'; return; }
  rows.forEach(function (r) {
    var row = document.createElement('div');
    row.className = 'source';
    row.setAttribute('data-id', r.id);
    var label = document.createElement('span');
    label.textContent = r.name + ' \u00b7 ' + (r.clips ? r.clips + (r.clips === 1 ? ' clip' : ' clips') : 'not on the timeline') +
      ' \u00b7 ' + fmtProjDur(r.dur);
    var rm = document.createElement('button');
    rm.textContent = 'Remove';
    rm.title = 'Take this file out. Every other clip stays where it is.';
    rm.addEventListener('click', function () {
      var out = removeSource(r.id);
      if (!out.ok) toast('That file could not be removed', { ms: 4200, sub: out.why });
    });
    row.appendChild(label);
    row.appendChild(rm);
    box.appendChild(row);
  });
}
export function renderProjectPanel() {
  var input = $('projNameInput');
  if (input && document.activeElement !== input) input.value = state.project.name;
  renderSources();
  var box = $('projRecents');
  if (!box) return;
  box.replaceChildren();
  var list = recents || [];
  if (!list.length) {
    box.textContent = 'Nothing saved yet. A project appears here once it has a clip in it.';
    return;
  }
  list.forEach(function (r) {
    var row = document.createElement('button');
    row.className = 'recent';
    row.setAttribute('data-id', r.id);
    row.textContent = (r.name || 'Untitled') + ' \u00b7 ' + (r.id === state.project.id ? 'open now' : fmtWhen(r.savedAt));
    row.addEventListener('click', function () { openRecent(r.id); });
    box.appendChild(row);
  });
}
export function openProjectPanel() { renderProjectPanel(); show($('projPop'), true); }
export function closeProjectPanel() { show($('projPop'), false); }

// ---------------------------------------------------------------- resume and leaving

// A document just read from the store on screen: its words, the context line, and the picture at
// the saved playhead (a seek may move the scroll, which is put back).
function showAppliedSession() {
  sessionCalls.refreshWordTimes();
  sessionCalls.renderTranscript();
  sessionCalls.intentContextRender();
  var keepScroll = state.ui.scrollMs;
  sessionCalls.seek(state.ui.t);
  state.ui.scrollMs = keepScroll;
}

export function resumeSession() {
  // The files' addresses are made from this run's twin base: wait for it before reading the session.
  return assetBaseReady.then(function () { return readRecents(); }).then(function () {
    return loadSession(sessionKey());
  }).then(function (text) {
    if (!sessionIsReadable(text) || !applySession(text, { allowEmpty: true })) {
      renderProjectPanel();
      return false;
    }
    setProjectTitle();
    renderProjectPanel();
    redrawAll();
    if (clipCount() === 0) return false;
    showAppliedSession();
    if (staleTranscriptAssets.length) sessionCalls.rereadStaleTranscript(); else sessionCalls.hearTranscribedSources();
    var at = fmtTC(state.ui.t);
    toast('Resumed \u201c' + state.project.name + '\u201d', { tick: true, ms: 8000, sub: 'playhead at ' + at });
    var receipt = { name: state.project.name, t_ms: state.ui.t, at: at, when: Date.now() };
    window.__marlowLastResume = receipt;
    state.ui.lastResume = receipt;
    invoke('log_bridge_event', { event: 'studio-resume', data: {
      text: 'RESUME ' + state.project.name + ' at ' + at + ' (' + Math.round(state.ui.t) + ' ms), ' + clipCount() + ' clips'
    } }).catch(function () {});
    return true;
  });
}

export function flushSession() { return persistSession(true); }

// The save before the window goes: handed to the store in one call, at once, without waiting for
// a save still running (which then writes nothing more), so that what the store has taken lands
// though the program ends before it is answered.
function saveBeforeLeaving() {
  if (saveTimer !== null) { clearTimeout(saveTimer); saveTimer = null; }
  saveAgain = false;
  // A save cut short by this one may have left the slots on neither document.
  if (saveInFlight) lastSavedPrint = null;
  return runSave({ atOnce: true });
}

// The program is about to close this window or quit: write the session, then say so, so the
// shell waits no longer than it must (it goes anyway after its deadline). Only a whole id the
// shell could have sent is answered.
export function onWillQuit(e) {
  var id = e && e.detail ? e.detail.id : undefined;
  var answer = function () {
    if (Number.isSafeInteger(id) && id >= 0) invoke('quit_flush_done', { id: id }).catch(function () {});
    return null;
  };
  return Promise.resolve(saveBeforeLeaving()).then(answer, answer);
}

// What this file does for the files it builds on (callsInto in base.js).
historyCalls.by({ persistSession: persistSession, switchProject: switchProject });
stateCalls.by({ restoreSourcesForClips: restoreSourcesForClips });
