// The Studio page's shared modules, imported for the global each publishes (checks.js first: the
// others read it as they run): one accessor per module, each checking the one thing the page relies
// on, and the values read while the page loads (a module without them stops the page here).
import '../checks.js';
import '../render-numbers.js';
import '../split-edits.js';
import '../program-edl.js';
import '../clean.js';
import '../grid-calibration.js';
import '../brief.js';
import '../brief-select.js';
import '../note-patch.js';
import '../note-compound.js';
import '../os-drop.js';
import '../angle-census.js';
import '../session-parts.js';
import '../page-bridge.js';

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
export function marlowNumbers() {
  return moduleOr('MarlowNumbers', function (m) { return typeof m.MIN_SHOT_MS === 'number' && m.MIN_SHOT_MS > 0; },
    'render-numbers.js did not load: the render metric suite is missing');
}
export function marlowSplit() { return moduleOr('MarlowSplit', isFn('audioSpan'), 'split-edits.js did not load: the split-edit model is missing'); }
export function marlowEdl() { return moduleOr('MarlowEdl', isFn('toSegs'), 'program-edl.js did not load: the Program EDL is missing'); }
function marlowClean() { return moduleOr('MarlowClean', isFn('analyzeWords'), 'clean.js did not load: the Clean rules are missing'); }
export function marlowGrids() { return moduleOr('MarlowGrids', isFn('snap'), 'grid-calibration.js did not load: the grid tolerances are missing'); }
export function marlowBrief() { return moduleOr('MarlowBrief', isFn('extractBrief'), 'brief.js did not load: the typed brief is missing'); }
export function marlowBriefSelect() {
  return moduleOr('MarlowBriefSelect', isFn('selectForBrief'), 'brief-select.js did not load: brief-driven selection is missing');
}
export function marlowNote() { return moduleOr('MarlowNote', isFn('detectNegation'), 'note-patch.js did not load: the negation guard is missing'); }
export function marlowCompound() {
  return moduleOr('MarlowNoteCompound', isFn('clausesOf'), 'note-compound.js did not load: a note with two asks in it would become one');
}
function marlowDrop() {
  return moduleOr('MarlowDrop', function (m) { return m.VIDEO_EXT instanceof RegExp && m.AUDIO_EXT instanceof RegExp; },
    'os-drop.js did not load: dropped files cannot be told apart');
}
export function marlowBridge() {
  return moduleOr('MarlowBridge', isFn('create'), 'page-bridge.js did not load: the page cannot reach the desktop');
}
export function marlowAngles() { return moduleOr('MarlowAngles', isFn('census'), 'angle-census.js did not load: the angle census is missing'); }
export function marlowSessionParts() {
  return moduleOr('MarlowSessionParts', isFn('keeper'), 'session-parts.js did not load: the session cannot be saved or read');
}

// Read while the module runs: a shared module without them stops the page here.
export var MIN_SHOT_MS = marlowNumbers().MIN_SHOT_MS;
export var CLEAN_RULES = marlowClean();
marlowDrop();
