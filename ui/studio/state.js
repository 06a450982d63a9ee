// The Studio's one edit state: the project (tracks, clips, assets, transcript, captions, brief and
// decisions), what the window shows (playhead, selection, zoom, tool) and the history stacks, with
// the lookups every module reads it through and the snapshot the history keeps.
import { marlowSplit } from './modules.js';
import { $, callsInto, show, uid } from './base.js';

// The calls into files that build on this one (callsInto in base.js says how): a restored snapshot
// redrawing the export settings, the plan, the sources and the caption button.
export var stateCalls = callsInto('studio/state.js', [
  'settingsLanded', 'planEditsLanded', 'restoreSourcesForClips', 'capButtonSync'
]);

// ---------------------------------------------------------------- edit state

export var TRACK_H = { video: 56, audio: 40, caption: 26 };
export var RULER_H = 26;
export var HDR_W = 86;
export var HISTORY_MAX = 80;
// The timeline's zoom, in pixels per ms.
export var ZOOM_MIN = 0.002;
export var ZOOM_MAX = 1.4;

export function newProjectId() {
  var rand = '';
  for (var i = 0; i < 6; i++) rand += Math.floor(Math.random() * 36).toString(36);
  return 'p' + Date.now().toString(36) + rand;
}
export function defaultCaptions() { return { styled: true, preset: 'pop', size: 1 }; }

export var state = {
  project: {
    name: 'Untitled', w: 1920, h: 1080, fps: 30, fpsNum: 30, fpsDen: 1, id: newProjectId(), nameTyped: false,
    tracks: [], assets: {}, transcript: null, syncGroup: null, sound: null, captions: defaultCaptions(),
    brief: '', briefLedger: null, decisions: [], markers: []
  },
  ui: {
    t: 0, playing: false, rate: 1, inMs: null, outMs: null, pxPerMs: 0.06, scrollMs: 0, scrollY: 0, tool: 'select',
    snap: true, sel: { clips: new Set(), words: null }, drag: null, hoverCursor: 'default', dirty: true,
    patchRows: [], lastPatch: null, patchRowSeq: 0, motion: null, noteTouched: new Set(), lastNote: null, noopNote: null
  },
  jobs: {},
  // The export preferences (studio/export.js keeps them in the store): whether every export asks
  // where to save, and whether the mix runs the finish pass. Changing one is an edit.
  settings: { exportAsk: true, finish: true },
  // The read (studio/read.js): its progress rows, the ledger, the view with its plan, and the plan
  // lines changed by hand (`edits`); `seq` tells one read from the next.
  read: null,
  // The last report of each kind the page keeps until the next one replaces it (studio/mix.js and
  // studio/export.js): master, duck, seamTone, finish, numbers, interchange, audioExport, ab.
  reports: { master: null, duck: null, seamTone: null, finish: null, numbers: null, interchange: null, audioExport: null,
    ab: null, episodeMaster: null },
  // The one history (studio/history.js owns it; nothing else writes it): each entry is
  // { name, before, after, patches }, the ones below `at` done, the ones from `at` on undone.
  history: { entries: [], at: 0 },
  // Files a removal took out of the project, by id, so an undo that brings their clips back
  // brings them back too (studio/session.js).
  removedSources: new Map(),
  noteStats: { inverseHit: 0, inverseMiss: 0, snapshotOnly: 0 }
};

export function track(kind, name) {
  var tracks = state.project.tracks;
  for (var i = 0; i < tracks.length; i++) if (tracks[i].kind === kind && tracks[i].name === name) return tracks[i];
  var t = { id: uid('tr'), kind: kind, name: name, hPx: TRACK_H[kind] || TRACK_H.audio, gainDb: 0, muted: false,
    solo: false, locked: false, clips: [] };
  if (kind === 'caption') {
    tracks.unshift(t);
  } else if (kind === 'video') {
    var at = tracks.findIndex(function (x) { return x.kind !== 'caption'; });
    if (at === -1) tracks.push(t); else tracks.splice(at, 0, t);
  } else {
    tracks.push(t);
  }
  return t;
}
export function clipDur(c) { return c.srcOut - c.srcIn; }
export function projDur() {
  var end = 0;
  state.project.tracks.forEach(function (t) {
    t.clips.forEach(function (c) { var e = c.t0 + clipDur(c); if (e > end) end = e; });
  });
  return end;
}
export function clipsAt(t, ms) {
  for (var i = 0; i < t.clips.length; i++) {
    var c = t.clips[i];
    if (c.t0 <= ms && ms < c.t0 + clipDur(c)) return c;
  }
  return null;
}
export function allClips() {
  var out = [];
  state.project.tracks.forEach(function (t) { t.clips.forEach(function (c) { out.push([t, c]); }); });
  return out;
}
export function findClip(id) {
  var tracks = state.project.tracks;
  for (var i = 0; i < tracks.length; i++) {
    for (var j = 0; j < tracks[i].clips.length; j++) if (tracks[i].clips[j].id === id) return [tracks[i], tracks[i].clips[j]];
  }
  return [null, null];
}
export function clipCount() {
  return state.project.tracks.reduce(function (n, t) { return n + t.clips.length; }, 0);
}
export function sortTrack(t) {
  t.clips.sort(function (a, b) { return a.t0 - b.t0; });
  marlowSplit().normalizeHandles(t.clips);
}

// What an undo puts back: the timeline, the captions, the brief's selection, the export settings
// and the plan lines changed by hand in the read on screen (with the read they belong to).
function planEditsNow() {
  var r = state.read;
  return r && r.view ? { read: r.seq, edits: r.edits } : null;
}
export function snapshot() {
  return JSON.stringify({
    tracks: state.project.tracks,
    captions: state.project.captions,
    briefSelection: state.project.briefSelection === undefined ? null : state.project.briefSelection,
    settings: state.settings,
    plan: planEditsNow()
  });
}
export function restore(snap) {
  var s = JSON.parse(snap);
  state.project.tracks = s.tracks;
  state.project.captions = s.captions;
  if (Object.prototype.hasOwnProperty.call(s, 'briefSelection')) state.project.briefSelection = s.briefSelection;
  if (s.settings && JSON.stringify(s.settings) !== JSON.stringify(state.settings)) {
    state.settings = { exportAsk: s.settings.exportAsk !== false, finish: s.settings.finish !== false };
    stateCalls.settingsLanded();
  }
  // Plan lines go back only onto the read they were typed over; a newer read keeps its own.
  var r = state.read;
  if (s.plan && r && r.view && s.plan.read === r.seq && JSON.stringify(s.plan.edits) !== JSON.stringify(r.edits)) {
    stateCalls.planEditsLanded(s.plan.edits);
  }
  stateCalls.restoreSourcesForClips();
  state.ui.sel.clips = new Set();
  state.ui.sel.words = null;
  stateCalls.capButtonSync();
  redrawAll();
}

// Later sections draw the timeline, the transcript and the empty stage; until then a redraw asks
// the frame loop for one.
export function redrawAll() { state.ui.dirty = true; }

// The empty stage's invitation shows while the program has no clip.
export function updateEmpty() { show($('empty'), clipCount() === 0); }
