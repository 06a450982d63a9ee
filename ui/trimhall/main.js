// Wiring and start-up: the controls bound to their actions, the listeners and start(); the page's
// inline script imports this file, which brings in every other, and calls start().
import '../offline-card.js';
import { $, attachProgress, clog, clogWhy, esc, invoke, listen, noop, obj, shellApi, show, state, str, SURFACE,
  toast } from './base.js';
import { acctState, backToEditor, closeDrawer, drawerBackdrop, drawerFocus, drawerKey, drawMode, loadSettings,
  openDrawer, refreshAccount, saveSettings, session, setTitle, setupCheck, startSession } from './frame.js';
import { stopPreview } from './preview.js';
import { clearTicks, exportClip, matchReference, replay, setIntensity, styleReleased,
  weaveMontage } from './renders.js';
import { clampStyleMax, drawCards, loadRecording, onCardsChange, onCardsClick, onCardsKey,
  onDrop } from './clip_pass.js';
import { basicMore, processMax, renderMoreClips } from './basic.js';
import { pickPod } from './pod.js';

// ------------------------------------------------------------------ wiring and start-up

// The shell shows each finished file in the file manager; when the desktop could not, it says why.
function onRevealFailed(ev) {
  var p = obj(ev && ev.payload !== undefined ? ev.payload : ev);
  var why = p && str(p.why) ? str(p.why).slice(0, 200) : 'the desktop gave no reason';
  toast(esc('The file is in Downloads, but the file manager did not open: ' + why), 8000);
}
export function pickFile() {
  return invoke('trimhall_pick_media', {}).then(function (p) {
    if (typeof p === 'string' && p) return loadRecording(p);
  }, function (e) {
    clog('pick-media', { reason: clogWhy(e) });
    toast(esc(clogWhy(e)));
  });
}
function startOver() {
  stopPreview();
  show($('work'), false);
  show($('picker'), true);
  setTitle('');
}
function wire() {
  $('pick').addEventListener('click', function () { pickFile(); });
  $('pickpod').addEventListener('click', function () { pickPod(); });
  $('reset').addEventListener('click', startOver);
  $('backToEditor').addEventListener('click', function () { backToEditor(); });
  $('acctBtn').addEventListener('click', openDrawer);
  $('closeSettings').addEventListener('click', closeDrawer);
  $('saveSettings').addEventListener('click', saveSettings);
  $('acctConnect').addEventListener('click', function () {
    if (!session) return;
    var s = acctState || {};
    if (s.pairing) session.cancel(); else session.connect();
  });
  $('acctCheck').addEventListener('click', function () { if (session) session.check(); });
  $('acctSignOut').addEventListener('click', function () { if (session) session.signOut(); });
  document.addEventListener('keydown', drawerKey, true);
  document.addEventListener('keyup', drawerKey, true);
  $('drawer').addEventListener('mousedown', drawerBackdrop);
  $('drawer').addEventListener('click', drawerBackdrop);
  document.addEventListener('focusin', drawerFocus, true);
  $('clips').addEventListener('click', onCardsClick);
  $('clips').addEventListener('change', onCardsChange);
  $('clips').addEventListener('keydown', onCardsKey);
  $('clearMont').addEventListener('click', function () { clearTicks(); drawCards(); });
  $('makeMont').addEventListener('click', function () { weaveMontage(); });
  $('smMinus').addEventListener('click', function () { state.styleMaxCount--; clampStyleMax(); });
  $('smPlus').addEventListener('click', function () { state.styleMaxCount++; clampStyleMax(); });
  $('processMax').addEventListener('click', function () { processMax(); });
  $('basicMore').addEventListener('click', function () { basicMore(); });
  $('renderMore').addEventListener('click', function () { renderMoreClips(); });
  $('intensity').addEventListener('input', function () { setIntensity(Number($('intensity').value)); });
  $('intensity').addEventListener('change', function () { setIntensity(Number($('intensity').value)); styleReleased(); });
  $('matchref').addEventListener('click', function () { matchReference(); });
  $('replay').addEventListener('click', replay);
  $('export').addEventListener('click', function () { exportClip(); });
  document.addEventListener('dragover', function (e) { e.preventDefault(); });
  document.addEventListener('drop', function (e) { e.preventDefault(); });
}

export function start() {
  drawMode();
  wire();
  var S = window.MarlowSession;
  if (S) {
    startSession(S);
    refreshAccount();
    window.addEventListener('focus', refreshAccount);
    document.addEventListener('visibilitychange', function () { if (document.visibilityState !== 'hidden') refreshAccount(); });
  }
  var drops = listen('marlow://drag-drop', onDrop).catch(noop);
  listen('marlow://reveal-failed', onRevealFailed).catch(noop);
  if (shellApi()) {
    setTitle('');
    loadSettings().catch(noop);
    setupCheck();
    attachProgress().catch(noop);
  }
  try {
    if (window.MarlowOffline) window.MarlowOffline.install({ window: window, document: document, surface: SURFACE, mode: 'chip', invoke: invoke });
  } catch (e) { /* the chip is a courtesy */ }
  return drops;
}

