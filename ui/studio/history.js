// The Studio's one history: every edit is an action that pushes one entry (pushHistory for one
// step, asOneEdit for an action that spans several steps or awaits), typed note patches ride on
// the entry, and undo and redo are the only doors back and forth.
import { marlowNote } from './modules.js';
import { callsInto, toast } from './base.js';
import { findClip, HISTORY_MAX, redrawAll, restore, snapshot, sortTrack, state } from './state.js';

// The calls into files that build on this one (callsInto in base.js says how): saving the session
// after an edit and opening another project on an undo across projects.
export var historyCalls = callsInto('studio/history.js', ['persistSession', 'switchProject']);

// ---------------------------------------------------------------- history

// `state.history` is one list of entries, each the action's name, the snapshot from before it,
// the snapshot from after it once it was undone, and the typed patches that made it (or null);
// `at` is how many are done. An entry that opened another project (`project` true) holds whole
// saved documents instead of snapshots, and the removed-file holds of each side. Only the
// functions below change it.
var historyTx = null;
var lastBusyToast = -Infinity;
var ACTION_NAME_MAX = 80;
// Entries that hold whole documents are few and bounded in size: past either bound the oldest
// entries go, whatever they are, so what stays is still one unbroken line.
var PROJECT_ENTRIES_MAX = 8;
var PROJECT_CHARS_MAX = 96 * 1024 * 1024;
// While an undo or redo of an opened project is saving one side and opening the other.
var projectLanding = false;

// Every entry says which action made it, in the words a person sees on undo and redo: a call that
// names none is a mistake in the page, so it stops here with the way to write it.
function actionName(name, who) {
  if (typeof name !== 'string' || !name.trim()) {
    throw new Error(who + ' needs the name of the action that makes the edit, as in ' + who + "('Ripple delete', ...)");
  }
  var t = name.replace(/\s+/g, ' ').trim();
  if (t.length <= ACTION_NAME_MAX) return t;
  t = t.slice(0, ACTION_NAME_MAX - 1);
  if (/[\ud800-\udbff]$/.test(t)) t = t.slice(0, -1);
  return t + '\u2026';
}
// Lands one entry: what was undone is dropped, the oldest goes past HISTORY_MAX, the session saves.
function addEntry(name, before, patches) {
  var h = state.history;
  noteNoopClear();
  h.entries.length = h.at;
  h.entries.push({ name: name, before: before, after: null, patches: patches && patches.length ? patches : null });
  h.at = h.entries.length;
  while (h.at > HISTORY_MAX) { h.entries.shift(); h.at -= 1; }
  historyCalls.persistSession();
}
function projectChars(e) { return e.project ? String(e.before || '').length + String(e.after || '').length : 0; }
function trimProjectEntries() {
  var h = state.history;
  for (;;) {
    var n = 0;
    var chars = 0;
    h.entries.forEach(function (e) { if (e.project) { n += 1; chars += projectChars(e); } });
    if (!h.entries.length || (n <= PROJECT_ENTRIES_MAX && chars <= PROJECT_CHARS_MAX)) return;
    h.entries.shift();
    h.at = Math.max(0, h.at - 1);
  }
}
// Another project was opened: one entry whose undo opens again the document that was left (`left`,
// as saved, with `held`, its removed-file holds) and whose redo opens again the one left by the undo.
export function pushProjectEntry(name, left, held) {
  name = actionName(name, 'pushProjectEntry');
  if (historyTx) throw new Error('pushProjectEntry: a project opens outside any other action');
  if (typeof left !== 'string' || !left) throw new Error('pushProjectEntry needs the saved document that was left');
  var h = state.history;
  noteNoopClear();
  h.entries.length = h.at;
  h.entries.push({ name: name, before: left, after: null, patches: null, project: true, heldBefore: held || new Map(), heldAfter: null });
  h.at = h.entries.length;
  while (h.at > HISTORY_MAX) { h.entries.shift(); h.at -= 1; }
  trimProjectEntries();
}
function beginHistoryTx(name) {
  if (historyTx) {
    historyTx.depth += 1;
    return;
  }
  historyTx = { depth: 1, base: snapshot(), patches: [], void: false, name: name };
}
function endHistoryTx() {
  if (!historyTx) return;
  historyTx.depth -= 1;
  if (historyTx.depth > 0) return;
  var tx = historyTx;
  historyTx = null;
  // An action that changed nothing lands no entry and keeps what redo would bring back.
  if (snapshot() === tx.base) return;
  addEntry(tx.name, tx.base, tx.void ? null : tx.patches);
}
export function txBusy() { return historyTx !== null || projectLanding; }
export function notePatchRecord(patch) { if (historyTx) historyTx.patches.push(patch); }
export function txVoidPatches() { if (historyTx) historyTx.void = true; }
// A note's edit as one typed patch: applied to the clips it names, then recorded on the open
// transaction, so undo and redo run its inverse (the snapshot stays the fallback). Answers how
// many clips it wrote.
export function noteApplyPatch(patch) {
  var note = marlowNote();
  if (note.isNoop(patch)) return 0;
  var r = note.apply(patch, clipById);
  if (r && r.applied) notePatchRecord(patch);
  return r ? r.applied : 0;
}

// One user action, one history entry; an action that awaits keeps its entry open until it settles.
// The entry carries the action's name, as in asOneEdit('Ripple delete', fn).
export function asOneEdit(name, fn) {
  name = actionName(name, 'asOneEdit');
  if (typeof fn !== 'function') throw new Error('asOneEdit needs the edit to run after the name of the action');
  beginHistoryTx(name);
  var out;
  try {
    out = fn();
  } catch (e) {
    endHistoryTx();
    throw e;
  }
  if (out && typeof out.then === 'function') {
    return Promise.resolve(out).then(function (v) { endHistoryTx(); return v; }, function (e) { endHistoryTx(); throw e; });
  }
  endHistoryTx();
  return out;
}
// One step that is the whole action: the entry holds the snapshot from before the change that
// follows. Inside an open action it does nothing (the action owns the entry).
export function pushHistory(name) {
  name = actionName(name, 'pushHistory');
  if (historyTx) return;
  addEntry(name, snapshot(), null);
}
// A gesture that opened its entry (pushHistory) and then changed nothing after all takes it back,
// while it is still the newest done entry (`depth` is historyDepth() right after the push).
// Answers whether it did.
export function withdrawEntry(depth) {
  var h = state.history;
  if (historyTx || h.at !== depth || h.entries.length !== depth || !depth) return false;
  h.entries.pop();
  h.at -= 1;
  return true;
}
// A new or reopened project starts with no history.
export function clearHistory() {
  state.history = { entries: [], at: 0 };
  state.ui.noopNote = null;
  state.ui.patchRows = [];
  state.ui.patchRowSeq = 0;
}
// How many entries undo can take back, and redo bring back.
export function historyDepth() { return state.history.at; }
export function redoDepth() { return state.history.entries.length - state.history.at; }
// The snapshot from before the last done entry, or null: a spoken correction goes back to it.
// None when that entry opened another project.
export function lastEntryBefore() {
  var h = state.history;
  return h.at && !h.entries[h.at - 1].project ? h.entries[h.at - 1].before : null;
}

export function noteNoopArm(text) { state.ui.noopNote = { at: state.history.at, text: String(text) }; }
export function noteNoopClear() { state.ui.noopNote = null; }
function noteNoopUndoBlocked() {
  var n = state.ui.noopNote;
  if (!n || n.at !== state.history.at) return false;
  noteNoopClear();
  toast('That note changed nothing, so there is nothing to take back',
    { sub: 'Ctrl+Z again if you want the edit before it back', ms: 4200 });
  return true;
}
function busyRefusal() {
  var now = Date.now();
  if (now - lastBusyToast >= 1000) {
    lastBusyToast = now;
    toast('Still working on that one', { ms: 1200 });
  }
}
export function clipById(id) { return findClip(id)[1]; }
function applyPatchSeries(patches, backwards) {
  var note = marlowNote();
  var list = backwards ? patches.slice().reverse() : patches;
  for (var i = 0; i < list.length; i++) {
    var p = backwards ? note.invert(list[i]) : list[i];
    var r = note.apply(p, clipById);
    if (!r || !r.ok) return false;
  }
  return true;
}
// Lands on the wanted snapshot: through the typed patches when they reproduce it byte for byte,
// else from the snapshot itself. Answers the route taken.
function landOn(wanted, patches, backwards) {
  if (patches && patches.length) {
    var before = snapshot();
    var ok = false;
    try { ok = applyPatchSeries(patches, backwards); } catch (e) { ok = false; }
    if (ok) {
      state.project.tracks.forEach(sortTrack);
      ok = snapshot() === wanted;
    }
    if (ok) {
      state.noteStats.inverseHit += 1;
      state.ui.sel.clips = new Set();
      state.ui.sel.words = null;
      redrawAll();
      return 'inverse';
    }
    restore(before);
    state.noteStats.inverseMiss += 1;
    console.warn('note: an inverse patch did not land byte-equal; used the snapshot');
    restore(wanted);
    return 'snapshot';
  }
  state.noteStats.snapshotOnly += 1;
  restore(wanted);
  return 'snapshot';
}
// The names of the actions the next undo and the next redo take back and bring back, or null.
export function undoName() {
  var h = state.history;
  return h.at ? h.entries[h.at - 1].name : null;
}
export function redoName() {
  var h = state.history;
  return h.at < h.entries.length ? h.entries[h.at].name : null;
}
// Undo or redo of an opened project: the project on screen is saved and the other side's document
// opened in its place. The entry moves only once the other side is on screen; until then every
// undo and redo waits. Answers 'project' (the landing goes on after the call returns).
function landProject(e, back) {
  var h = state.history;
  projectLanding = true;
  var want = back ? e.before : e.after;
  var held = back ? e.heldBefore : e.heldAfter;
  Promise.resolve().then(function () {
    return historyCalls.switchProject(want, held);
  }).then(function (r) {
    projectLanding = false;
    if (!r || !r.ok) return;
    // An edit made while the other side was opening left a line this entry no longer fits: the
    // project on screen starts a fresh history, as a project opened without one does.
    if (h.entries[back ? h.at - 1 : h.at] !== e) { clearHistory(); return; }
    if (back) { e.after = r.left; e.heldAfter = r.held; h.at -= 1; } else { e.before = r.left; e.heldBefore = r.held; h.at += 1; }
    trimProjectEntries();
    toast((back ? 'Undo ' : 'Redo ') + e.name, { ms: 1600 });
  }, function (err) {
    projectLanding = false;
    console.warn('history: the project could not be switched: ' + (err && err.message ? err.message : String(err)));
  });
  return 'project';
}
export function undo() {
  if (txBusy()) { busyRefusal(); return null; }
  if (noteNoopUndoBlocked()) return null;
  var h = state.history;
  if (!h.at) return null;
  var e = h.entries[h.at - 1];
  if (e.project) return landProject(e, true);
  e.after = snapshot();
  h.at -= 1;
  var route = landOn(e.before, e.patches, true);
  historyCalls.persistSession();
  toast('Undo ' + e.name, { ms: 1600 });
  return route;
}
export function redo() {
  if (txBusy()) { busyRefusal(); return null; }
  var h = state.history;
  if (h.at >= h.entries.length) return null;
  var e = h.entries[h.at];
  if (e.project) return landProject(e, false);
  e.before = snapshot();
  h.at += 1;
  var route = landOn(e.after, e.patches, false);
  historyCalls.persistSession();
  toast('Redo ' + e.name, { ms: 1600 });
  return route;
}
