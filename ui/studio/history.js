// The Studio's one history: every edit is an action that pushes one entry (pushHistory for one
// step, asOneEdit for an action that spans several steps or awaits), typed note patches ride on
// the entry, and undo and redo are the only doors back and forth.
'use strict';
/* global marlowNote -- studio/modules.js */
/* global toast -- studio/base.js */
/* global HISTORY_MAX, findClip, redrawAll, restore, snapshot, sortTrack, state -- studio/state.js */
/* global persistSession -- studio/session.js */
/* exported txVoidPatches, noteApplyPatch, asOneEdit, pushHistory, noteNoopArm, noteNoopClear, undo, redo */

// Stops here, naming the file, when a module this one builds on did not load.
['modules', 'base', 'state'].forEach(function (n) {
  if (!(window.MarlowStudio || {})[n]) {
    throw new Error('studio/' + n + '.js did not load: studio/history.js needs it');
  }
});

// ---------------------------------------------------------------- history

var historyTx = null;
var lastBusyToast = -Infinity;

function capHistory() {
  while (state.history.length > HISTORY_MAX) {
    state.history.shift();
    state.patchStack.shift();
  }
}
function beginHistoryTx() {
  if (historyTx) {
    historyTx.depth += 1;
    return;
  }
  historyTx = { depth: 1, base: snapshot(), mark: state.history.length, future: state.future.slice(),
    patchFuture: state.patchFuture.slice(), patches: [], void: false };
}
function endHistoryTx() {
  if (!historyTx) return;
  historyTx.depth -= 1;
  if (historyTx.depth > 0) return;
  var tx = historyTx;
  historyTx = null;
  state.history.length = Math.min(state.history.length, tx.mark);
  state.patchStack.length = Math.min(state.patchStack.length, tx.mark);
  if (snapshot() === tx.base) {
    state.future = tx.future;
    state.patchFuture = tx.patchFuture;
    return;
  }
  state.history.push(tx.base);
  noteNoopClear();
  state.patchStack.push(!tx.void && tx.patches.length ? tx.patches : null);
  capHistory();
  state.future = [];
  state.patchFuture = [];
  persistSession();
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
function asOneEdit(fn) {
  beginHistoryTx();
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
function pushHistory() {
  if (historyTx) return;
  noteNoopClear();
  state.history.push(snapshot());
  state.patchStack.push(null);
  capHistory();
  state.future = [];
  state.patchFuture = [];
  persistSession();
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
function undo() {
  if (txBusy()) { busyRefusal(); return null; }
  if (noteNoopUndoBlocked()) return null;
  if (!state.history.length) return null;
  patchShadowOk();
  var patches = state.patchStack.length ? state.patchStack.pop() : null;
  var wanted = state.history.pop();
  state.future.push(snapshot());
  state.patchFuture.push(patches);
  var route = landOn(wanted, patches, true);
  persistSession();
  return route;
}
function redo() {
  if (txBusy()) { busyRefusal(); return null; }
  if (!state.future.length) return null;
  patchShadowOk();
  var patches = state.patchFuture.length ? state.patchFuture.pop() : null;
  var wanted = state.future.pop();
  state.history.push(snapshot());
  state.patchStack.push(patches);
  var route = landOn(wanted, patches, false);
  persistSession();
  return route;
}

// This module's functions the others call, under one name.
(window.MarlowStudio = window.MarlowStudio || {}).history = Object.freeze({
  txVoidPatches: txVoidPatches, noteApplyPatch: noteApplyPatch, asOneEdit: asOneEdit, pushHistory: pushHistory,
  noteNoopArm: noteNoopArm, noteNoopClear: noteNoopClear, undo: undo, redo: redo
});
