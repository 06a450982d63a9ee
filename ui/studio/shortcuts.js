// The keyboard: the shortcut sheet, the key router, Escape's order of cards, and the zoom and
// selection keys.
import { $, callsInto, clamp, show } from './base.js';
import { allClips, HDR_W, projDur, redrawAll, state } from './state.js';
import { redo, undo } from './history.js';
import { closeProjectPanel, finiteOr, newProject, openProjectPanel } from './session.js';
import { deleteSelection, setZoom } from './timeline/model.js';
import { deleteWordSelection, openIntent } from './transcript.js';
import { gestureCalls, setTool } from './timeline/gestures.js';
import { clearRange, markerNext, markerToggle, seek, setRangeIn, setRangeOut, shuttle, stepFrames, togglePlay } from './playback.js';

// The calls into files that build on this one (callsInto in base.js says how): the keys that
// import, export the sound, add sound and close the export's panels.
export var shortcutCalls = callsInto('studio/shortcuts.js', [
  'hideAbPanel', 'exportMenuToggle', 'doImport', 'doExportAudio', 'runSoundPass'
]);

// ---------------------------------------------------------------- keyboard

// Control stands in for Command on this desktop; the menu owns every other modified key.
var MOD_FREE_KEYS = ['j', 'k', 'l', 'm', 'i', 'o', 'x', '?'];
var escapeHandled = false;

export function isEscapeKey(e) {
  return !!e && (e.key === 'Escape' || e.key === 'Esc' || e.code === 'Escape' || e.keyCode === 27);
}
function inTextField(e) {
  var t = e && e.target;
  var tag = t && t.tagName ? String(t.tagName).toUpperCase() : '';
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || !!(t && t.isContentEditable);
}
export function zoomFit() {
  var c = $('tlc');
  var w = c && c.clientWidth ? c.clientWidth : 1000;
  setZoom((w - HDR_W - 30) / Math.max(projDur(), 1000));
  state.ui.scrollMs = 0;
  redrawAll();
}
function zoomBy(f) { setZoom(state.ui.pxPerMs * f); redrawAll(); }
function selectAllClips() { state.ui.sel.clips = new Set(allClips().map(function (p) { return p[1].id; })); redrawAll(); }
// The ruler, a scrub, Home, End and Shift+arrows: the picture and the clock go there too.
export function seekTo(ms) { return seek(clamp(finiteOr(ms, 0), 0, projDur())); }

// ---------------------------------------------------------------- shortcut sheet

// The one table of the page's keys: the sheet prints it and the router answers every key value
// in `codes`; a row without codes is a Control key the router answers below or one of the
// program menu's own accelerators (Back to the Editor, Reload, Quit). A key nothing answers in
// this window is not listed.
export var SHORTCUTS = [
  { group: 'Transport', keys: 'Space', text: 'Play or pause', codes: [' '] },
  { group: 'Transport', keys: 'L', text: 'Play forward. Press again for 2x, 4x, 8x', codes: ['l', 'L'] },
  { group: 'Transport', keys: 'J', text: 'Play backwards, same again for speed', codes: ['j', 'J'] },
  { group: 'Transport', keys: 'K', text: 'Stop', codes: ['k', 'K'] },
  { group: 'Transport', keys: 'Home / End', text: 'Start or end of the program', codes: ['Home', 'End'] },
  { group: 'Transport', keys: '\u2190 \u2192', text: 'Step one frame. With Shift, one second', codes: ['ArrowLeft', 'ArrowRight'] },
  { group: 'Marks', keys: 'M', text: 'Drop a marker at the playhead, or take it off', codes: ['m'] },
  { group: 'Marks', keys: 'Shift+M', text: 'Go to the next marker', codes: ['M'] },
  { group: 'Marks', keys: 'I', text: 'Mark in', codes: ['i', 'I'] },
  { group: 'Marks', keys: 'O', text: 'Mark out. Play runs the marked range', codes: ['o', 'O'] },
  { group: 'Marks', keys: 'X', text: 'Clear the marked range', codes: ['x', 'X'] },
  { group: 'Tools', keys: 'V', text: 'Select tool', codes: ['v', 'V'] },
  { group: 'Tools', keys: 'B', text: 'Blade tool', codes: ['b', 'B'] },
  { group: 'Tools', keys: 'S', text: 'Snapping on or off', codes: ['s', 'S'] },
  { group: 'Tools', keys: 'Shift+Z', text: 'Fit the whole program in the timeline', codes: ['Z'] },
  { group: 'Tools', keys: '= / -', text: 'Zoom the timeline in or out', codes: ['=', '+', '-'] },
  { group: 'Edit', keys: 'Backspace', text: 'Ripple delete: take it out and close the gap', codes: ['Backspace'] },
  { group: 'Edit', keys: 'Delete', text: 'Lift: take it out and leave the gap', codes: ['Delete'] },
  { group: 'Edit', keys: 'Ctrl+Z', text: 'Undo', codes: [] },
  { group: 'Edit', keys: 'Ctrl+Shift+Z', text: 'Redo', codes: [] },
  { group: 'Edit', keys: 'Ctrl+A', text: 'Select every clip', codes: [] },
  { group: 'Edit', keys: 'Ctrl+I', text: 'Import media', codes: [] },
  { group: 'Edit', keys: 'Ctrl+K', text: 'The intent bar: say what you want', codes: [] },
  { group: 'Edit', keys: 'Esc', text: 'Close the card in front of you, then clear the selection', codes: ['Escape', 'Esc'] },
  { group: 'Edit', keys: '?', text: 'This sheet. Also Tools > Keyboard Shortcuts', codes: ['?'] },
  { group: 'Windows and files', keys: 'Ctrl+Shift+N', text: 'New project', codes: [] },
  { group: 'Windows and files', keys: 'Ctrl+Alt+E', text: 'Export audio only (no picture encode)', codes: [] },
  { group: 'Windows and files', keys: 'Ctrl+Shift+E', text: 'Back to the Editor window', codes: [] },
  { group: 'Windows and files', keys: 'Ctrl+O', text: 'The project panel: name, files, recent projects', codes: [] },
  { group: 'Windows and files', keys: 'Ctrl+R', text: 'Reload this window', codes: [] },
  { group: 'Windows and files', keys: 'Ctrl+Q', text: 'Quit Marlow', codes: [] },
  { group: 'Windows and files', keys: 'Ctrl+Alt+S', text: 'Add sound: the library places sounds on the sound lane', codes: [] }
];
var shortcutsBuilt = false;
export function shortcutCodes() {
  var out = [];
  SHORTCUTS.forEach(function (r) { r.codes.forEach(function (c) { if (out.indexOf(c) === -1) out.push(c); }); });
  return out;
}
function shortcutsRender() {
  var grid = $('shortcutsGrid');
  if (!grid || shortcutsBuilt) return;
  grid.replaceChildren();
  var group = null;
  SHORTCUTS.forEach(function (r) {
    if (r.group !== group) {
      group = r.group;
      var h = document.createElement('h3');
      h.textContent = group;
      grid.appendChild(h);
    }
    var row = document.createElement('div');
    row.className = 'keyrow';
    var k = document.createElement('kbd');
    k.textContent = r.keys;
    var t = document.createElement('span');
    t.textContent = r.text;
    row.appendChild(k);
    row.appendChild(t);
    grid.appendChild(row);
  });
  shortcutsBuilt = true;
}
export function shortcutsOpen() { var el = $('shortcuts'); return !!el && !el.classList.contains('hide'); }
function showShortcuts() { shortcutsRender(); show($('shortcuts'), true); return true; }
export function hideShortcuts() { show($('shortcuts'), false); return false; }
function shortcutsToggle() { return shortcutsOpen() ? hideShortcuts() : showShortcuts(); }
// A native menu item opens the sheet through this hook.
window.__marlowShowShortcuts = showShortcuts;

// The cards over the page, in the order Escape closes them.
var ESC_CARDS = ['exportMenu', 'exportsPanel', 'shortcuts', 'projPop', 'numpanel', 'abpanel'];
function escapePressed(e) {
  var t = e && e.target;
  if (t && t.id === 'projNameInput') {
    t.value = state.project.name;
    if (typeof t.blur === 'function') t.blur();
    closeProjectPanel();
    return 'name';
  }
  if (inTextField(e)) {
    if (t && typeof t.blur === 'function') t.blur();
    return 'field';
  }
  for (var i = 0; i < ESC_CARDS.length; i++) {
    var el = $(ESC_CARDS[i]);
    if (el && !el.classList.contains('hide')) {
      // The A/B card stops its player and the export menu gives back its button's state as they go.
      if (ESC_CARDS[i] === 'abpanel') shortcutCalls.hideAbPanel();
      else if (ESC_CARDS[i] === 'exportMenu') shortcutCalls.exportMenuToggle(false);
      else show(el, false);
      return ESC_CARDS[i];
    }
  }
  state.ui.sel.clips = new Set();
  state.ui.sel.words = null;
  redrawAll();
  return 'selection';
}
// Escape reaches this window as a key-up only (the native side takes the key-down), so both
// events act and one press acts once: whichever comes first.
function escapeDown(e) {
  if (escapeHandled) return null;
  escapeHandled = true;
  return escapePressed(e);
}
function escapeUp(e) {
  if (escapeHandled) { escapeHandled = false; return null; }
  return escapePressed(e);
}

export function keyPressed(e) {
  if (isEscapeKey(e)) return escapeDown(e);
  if (inTextField(e)) return null;
  var k = String(e.key || '');
  var lower = k.toLowerCase();
  if (e.ctrlKey || e.metaKey) {
    if (MOD_FREE_KEYS.indexOf(lower) !== -1 && lower !== 'i' && lower !== 'o' && lower !== 'k') return null;
    if (lower === 'z') { if (e.preventDefault) e.preventDefault(); return e.shiftKey ? redo() : undo(); }
    if (lower === 'a') { if (e.preventDefault) e.preventDefault(); selectAllClips(); return 'all'; }
    if (lower === 'o') { openProjectPanel(); return 'project'; }
    if (lower === 'k') { if (e.preventDefault) e.preventDefault(); openIntent(); return 'openIntent'; }
    if (lower === 'i') { if (e.preventDefault) e.preventDefault(); shortcutCalls.doImport(); return 'doImport'; }
    if (lower === 'n' && e.shiftKey && !e.altKey) { if (e.preventDefault) e.preventDefault(); newProject(); return 'newProject'; }
    if (lower === 'e' && e.altKey && !e.shiftKey) { if (e.preventDefault) e.preventDefault(); shortcutCalls.doExportAudio(); return 'exportAudio'; }
    if (lower === 's' && e.altKey && !e.shiftKey) { if (e.preventDefault) e.preventDefault(); shortcutCalls.runSoundPass(); return 'addSound'; }
    return null;
  }
  if (e.altKey) return null;
  var frameStep = e.shiftKey ? null : 1;
  switch (k) {
    case ' ': if (e.preventDefault) e.preventDefault(); togglePlay(); return 'togglePlay';
    case 'ArrowLeft':
    case 'ArrowRight':
      if (e.preventDefault) e.preventDefault();
      if (frameStep) { stepFrames(k === 'ArrowLeft' ? -1 : 1); return 'stepFrames'; }
      seekTo(state.ui.t + (k === 'ArrowLeft' ? -1000 : 1000));
      return 'second';
    case 'M': markerNext(); return 'markerNext';
    case 'm': markerToggle(); return 'markerToggle';
    case '?': shortcutsToggle(); return 'sheet';
    default: break;
  }
  switch (lower) {
    case 'j': shuttle(-1); return 'shuttle';
    case 'k': shuttle(0); return 'shuttle';
    case 'l': shuttle(1); return 'shuttle';
    case 'i': setRangeIn(); return 'setRangeIn';
    case 'o': setRangeOut(); return 'setRangeOut';
    case 'x': clearRange(); return 'clearRange';
    case 'v': setTool('select'); return 'select';
    case 'b': setTool('blade'); return 'blade';
    case 's': state.ui.snap = !state.ui.snap; $('snapBtn').classList.toggle('on', state.ui.snap); return 'snap';
    case 'z': if (e.shiftKey) { zoomFit(); return 'fit'; } return null;
    case '=': case '+': zoomBy(1.3); return 'zoom-in';
    case '-': zoomBy(1 / 1.3); return 'zoom-out';
    case 'home': seekTo(0); return 'home';
    case 'end': seekTo(projDur()); return 'end';
    case 'backspace': return state.ui.sel.words ? deleteWordSelection() : deleteSelection(true);
    case 'delete': return state.ui.sel.words ? deleteWordSelection() : deleteSelection(false);
    default: return null;
  }
}
export function keyReleased(e) {
  if (isEscapeKey(e)) return escapeUp(e);
  return null;
}
document.addEventListener('keydown', keyPressed);
document.addEventListener('keyup', keyReleased);

// What this file does for the files it builds on (callsInto in base.js).
gestureCalls.by({ seekTo: seekTo });
