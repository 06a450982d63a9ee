// The Studio's one history: every edit is an action that pushes one entry (pushHistory for one
// step, asOneEdit for an action that spans several steps or awaits), typed note patches ride on
// the entry, and undo and redo are the only doors back and forth.
'use strict';
/* global marlowNote -- studio/modules.js */
/* global later -- studio/later.js */
/* global toast -- studio/base.js */
/* global findClip, HISTORY_MAX, redrawAll, restore, snapshot, sortTrack, state -- studio/state.js */
/* exported txVoidPatches, noteApplyPatch, asOneEdit, pushHistory, noteNoopArm, noteNoopClear, undo, redo */
/* exported undoName, redoName */

// Stops here, naming the file, when a module this one builds on did not load.
['modules', 'base', 'state'].forEach(function (n) {
  if (!(window.MarlowStudio || {})[n]) {
    throw new Error('studio/' + n + '.js did not load: studio/history.js needs it');
  }
});

// ---------------------------------------------------------------- history

var historyTx = null;
var lastBusyToast = -Infinity;
// The name of the action behind each entry, index for index with state.history and state.future.
var entryNames = { done: [], undone: [] };
var ACTION_NAME_MAX = 80;

function capHistory() {
  while (state.history.length > HISTORY_MAX) {
    state.history.shift();
    state.patchStack.shift();
    entryNames.done.shift();
  }
}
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
// The stacks shrink outside this file only from their newest end (a gesture that takes back the
// entry it opened) or all at once (a new project): the names follow before anything else reads them.
function alignNames() {
  [['done', state.history], ['undone', state.future]].forEach(function (p) {
    var names = entryNames[p[0]];
    if (names.length > p[1].length) names.length = p[1].length;
    while (names.length < p[1].length) names.unshift('an edit');
  });
}
function beginHistoryTx(name) {
  if (historyTx) {
    historyTx.depth += 1;
    return;
  }
  alignNames();
  historyTx = { depth: 1, base: snapshot(), mark: state.history.length, future: state.future.slice(),
    patchFuture: state.patchFuture.slice(), patches: [], void: false, name: name, futureNames: entryNames.undone.slice() };
}
function endHistoryTx() {
  if (!historyTx) return;
  historyTx.depth -= 1;
  if (historyTx.depth > 0) return;
  var tx = historyTx;
  historyTx = null;
  state.history.length = Math.min(state.history.length, tx.mark);
  state.patchStack.length = Math.min(state.patchStack.length, tx.mark);
  alignNames();
  if (snapshot() === tx.base) {
    state.future = tx.future;
    state.patchFuture = tx.patchFuture;
    entryNames.undone = tx.futureNames;
    return;
  }
  state.history.push(tx.base);
  noteNoopClear();
  state.patchStack.push(!tx.void && tx.patches.length ? tx.patches : null);
  entryNames.done.push(tx.name);
  entryNames.undone = [];
  capHistory();
  state.future = [];
  state.patchFuture = [];
  later.persistSession();
}
function txBusy() { return historyTx !== null; }
function notePatchRecord(patch) { if (historyTx) historyTx.patches.push(patch); }
function txVoidPatches() { if (historyTx) historyTx.void = true; }
// A note's edit as one typed patch: applied to the clips it names, then recorded on the open
// transaction, so undo and redo run its inverse (the snapshot stays the fallback). Answers how
// many clips it wrote.
function noteApplyPatch(patch) {
  var note = marlowNote();
  if (note.isNoop(patch)) return 0;
  var r = note.apply(patch, clipById);
  if (r && r.applied) notePatchRecord(patch);
  return r ? r.applied : 0;
}

// One user action, one history entry; an action that awaits keeps its entry open until it settles.
// The entry carries the action's name, as in asOneEdit('Ripple delete', fn).
function asOneEdit(name, fn) {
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
function pushHistory(name) {
  name = actionName(name, 'pushHistory');
  if (historyTx) return;
  alignNames();
  noteNoopClear();
  state.history.push(snapshot());
  state.patchStack.push(null);
  entryNames.done.push(name);
  entryNames.undone = [];
  capHistory();
  state.future = [];
  state.patchFuture = [];
  later.persistSession();
}

function noteNoopArm(text) { state.ui.noopNote = { at: state.history.length, text: String(text) }; }
function noteNoopClear() { state.ui.noopNote = null; }
function noteNoopUndoBlocked() {
  var n = state.ui.noopNote;
  if (!n || n.at !== state.history.length) return false;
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
function patchShadowOk() {
  if (state.patchStack.length !== state.history.length || state.patchFuture.length !== state.future.length) {
    state.patchStack = [];
    state.patchFuture = [];
    return false;
  }
  return true;
}
function clipById(id) { return findClip(id)[1]; }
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
function undoName() {
  alignNames();
  return entryNames.done.length ? entryNames.done[entryNames.done.length - 1] : null;
}
function redoName() {
  alignNames();
  return entryNames.undone.length ? entryNames.undone[entryNames.undone.length - 1] : null;
}
function undo() {
  if (txBusy()) { busyRefusal(); return null; }
  if (noteNoopUndoBlocked()) return null;
  if (!state.history.length) return null;
  patchShadowOk();
  alignNames();
  var name = entryNames.done.pop();
  var patches = state.patchStack.length ? state.patchStack.pop() : null;
  var wanted = state.history.pop();
  state.future.push(snapshot());
  state.patchFuture.push(patches);
  entryNames.undone.push(name);
  var route = landOn(wanted, patches, true);
  later.persistSession();
  toast('Undo ' + name, { ms: 1600 });
  return route;
}
function redo() {
  if (txBusy()) { busyRefusal(); return null; }
  if (!state.future.length) return null;
  patchShadowOk();
  alignNames();
  var name = entryNames.undone.pop();
  var patches = state.patchFuture.length ? state.patchFuture.pop() : null;
  var wanted = state.future.pop();
  state.history.push(snapshot());
  state.patchStack.push(patches);
  entryNames.done.push(name);
  var route = landOn(wanted, patches, false);
  later.persistSession();
  toast('Redo ' + name, { ms: 1600 });
  return route;
}

// This module's functions the others call, under one name.
(window.MarlowStudio = window.MarlowStudio || {}).history = Object.freeze({
  txVoidPatches: txVoidPatches, noteApplyPatch: noteApplyPatch, asOneEdit: asOneEdit, pushHistory: pushHistory,
  noteNoopArm: noteNoopArm, noteNoopClear: noteNoopClear, undo: undo, redo: redo, undoName: undoName, redoName: redoName
});
