// The Studio page's shared modules: one accessor per module, each checking the one thing the page
// relies on, and the values read while the page loads (a missing module stops the page here).
'use strict';
/* exported marlowSplit, marlowEdl, marlowGrids, marlowBrief, marlowBriefSelect, marlowNote, marlowCompound */
/* exported marlowBridge, marlowAngles, marlowSessionParts, MIN_SHOT_MS, CLEAN_RULES */

// ---------------------------------------------------------------- modules

// Each accessor answers the module's global after checking one thing on it. A page that lost a
// module must stop rather than cut a different film in silence.
function moduleOr(name, check, sentence) {
  var m = window[name];
  var ok = false;
  try { ok = !!(m && check(m)); } catch (e) { ok = false; }
  if (!ok) throw new Error(sentence);
  return m;
}
function isFn(key) { return function (m) { return typeof m[key] === 'function'; }; }
function marlowNumbers() {
  return moduleOr('MarlowNumbers', function (m) { return typeof m.MIN_SHOT_MS === 'number' && m.MIN_SHOT_MS > 0; },
    'render-numbers.js did not load: the render metric suite is missing');
}
function marlowSplit() { return moduleOr('MarlowSplit', isFn('audioSpan'), 'split-edits.js did not load: the split-edit model is missing'); }
function marlowEdl() { return moduleOr('MarlowEdl', isFn('toSegs'), 'program-edl.js did not load: the Program EDL is missing'); }
function marlowClean() { return moduleOr('MarlowClean', isFn('analyzeWords'), 'clean.js did not load: the Clean rules are missing'); }
function marlowGrids() { return moduleOr('MarlowGrids', isFn('snap'), 'grid-calibration.js did not load: the grid tolerances are missing'); }
function marlowBrief() { return moduleOr('MarlowBrief', isFn('extractBrief'), 'brief.js did not load: the typed brief is missing'); }
function marlowBriefSelect() {
  return moduleOr('MarlowBriefSelect', isFn('selectForBrief'), 'brief-select.js did not load: brief-driven selection is missing');
}
function marlowNote() { return moduleOr('MarlowNote', isFn('detectNegation'), 'note-patch.js did not load: the negation guard is missing'); }
function marlowCompound() {
  return moduleOr('MarlowNoteCompound', isFn('clausesOf'), 'note-compound.js did not load: a note with two asks in it would become one');
}
function marlowDrop() {
  return moduleOr('MarlowDrop', function (m) { return m.VIDEO_EXT instanceof RegExp && m.AUDIO_EXT instanceof RegExp; },
    'os-drop.js did not load: dropped files cannot be told apart');
}
function marlowBridge() {
  return moduleOr('MarlowBridge', isFn('create'), 'page-bridge.js did not load: the page cannot reach the desktop');
}
function marlowAngles() { return moduleOr('MarlowAngles', isFn('census'), 'angle-census.js did not load: the angle census is missing'); }
function marlowSessionParts() {
  return moduleOr('MarlowSessionParts', isFn('keeper'), 'session-parts.js did not load: the session cannot be saved or read');
}

// Read while the script is parsed: a missing module stops the page here.
var MIN_SHOT_MS = marlowNumbers().MIN_SHOT_MS;
var CLEAN_RULES = marlowClean();
marlowDrop();

// This module's functions the others call, under one name.
(window.MarlowStudio = window.MarlowStudio || {}).modules = Object.freeze({
  marlowSplit: marlowSplit, marlowEdl: marlowEdl, marlowGrids: marlowGrids, marlowBrief: marlowBrief,
  marlowBriefSelect: marlowBriefSelect, marlowNote: marlowNote, marlowCompound: marlowCompound,
  marlowBridge: marlowBridge, marlowAngles: marlowAngles, marlowSessionParts: marlowSessionParts
});
