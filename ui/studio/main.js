// The Studio's start-up: the frame's controls bound to their actions, the listeners, the account,
// the resumed session and the first frame. The page's inline script calls boot() once.
'use strict';
/* global invoke, listen, NATIVE -- studio/native.js */
/* global $, callsNotRegistered, returnToEditor -- studio/base.js */
/* global clipCount, projDur, redrawAll, state, updateEmpty -- studio/state.js */
/* global closeProjectPanel, flushSession, newProject, onWillQuit, openProjectPanel -- studio/session.js */
/* global resumeSession, setProjectName -- studio/session.js */
/* global setProjectTitle -- studio/session.js */
/* global bindTranscript, intentContextRender -- studio/transcript.js */
/* global capButtonSync, capStylePress -- studio/captions.js */
/* global bindTimeline, setTool -- studio/timeline/gestures.js */
/* global frame, PEAKS_EVERY_MS, queuePeaks, seek, togglePlay -- studio/playback.js */
/* global hideShortcuts, zoomFit -- studio/shortcuts.js */
/* global bindBrief -- studio/brief.js */
/* global cleanApplyClicked, cleanButtonClicked, cleanPopOutside, cleanUpdateStat -- studio/read.js */
/* global deadAirSelectors, initDeadAir -- studio/read.js */
/* global runTheRead, setDeadAir -- studio/read.js */
/* global doImport, ingestCancel, ingestStart, onOsDrop -- studio/import.js */
/* global onRevealFailed, sessionUi, sessionWake -- studio/import.js */
/* global intentFieldKey -- studio/notes/runner.js */
/* global bindStudioMix -- studio/mix.js */
/* global acctPanelOutside, acctRender, initOffline, keysOpen, openAccountPanel -- studio/account.js */
/* global bindSoundPass -- studio/sound.js */
/* global bindStudioExport -- studio/export.js */
/* global bindStudioEpisode -- studio/episode.js */
/* exported bootResumed, boot */

// Stops here, naming the file, when any module before this one did not load: the page never
// starts with one missing.
['modules', 'base', 'native', 'state', 'history', 'session', 'timeline/model', 'timeline/drawing', 'transcript',
 'captions', 'timeline/gestures', 'playback', 'shortcuts', 'brief', 'import', 'read', 'notes/verbs', 'notes/amounts',
 'notes/rows', 'notes/regions', 'notes/bodies', 'notes/runner', 'mix', 'export', 'sound', 'episode',
 'account'].forEach(function (n) {
  if (!(window.MarlowStudio || {})[n]) {
    throw new Error('studio/' + n + '.js did not load: studio/main.js needs it');
  }
});

// Every call an earlier file makes into a later one was registered by the file that does it.
(function () {
  var left = callsNotRegistered();
  if (left.length) throw new Error('studio/main.js: no file registered ' + left.join(', '));
})();

// null while start-up runs; then whether a program with clips was resumed.
var bootResumed = null;

function bindFrame() {
  var on = function (id, fn) { var el = $(id); if (el) el.addEventListener('click', fn); };
  on('backToEditor', function () { returnToEditor(); });
  on('newProjBtn', function () { newProject(); });
  var projToggle = function () {
    var pop = $('projPop');
    if (pop && !pop.classList.contains('hide')) closeProjectPanel(); else openProjectPanel();
  };
  on('projname', projToggle);
  keysOpen('projname', projToggle);
  on('acctChip', function () { openAccountPanel(); });
  keysOpen('acctChip', openAccountPanel);
  document.addEventListener('pointerdown', acctPanelOutside);
  on('toolSelect', function () { setTool('select'); });
  on('toolBlade', function () { setTool('blade'); });
  on('zoomFit', function () { zoomFit(); });
  on('capStyleBtn', function () { capStylePress(); });
  on('readBtn', function () { runTheRead(); });
  on('cleanBtn', function () { cleanButtonClicked(); });
  on('cleanApply', function () { cleanApplyClicked(); });
  var dial = $('cleanRange');
  if (dial) dial.addEventListener('input', function () { cleanUpdateStat(); });
  deadAirSelectors().forEach(function (sel) { sel.addEventListener('change', function () { setDeadAir(sel.value); }); });
  document.addEventListener('pointerdown', cleanPopOutside);
  bindTranscript();
  var intentField = $('intentInput');
  if (intentField) intentField.addEventListener('focus', function () { intentContextRender(); });
  if (intentField) {
    intentField.addEventListener('keydown', function (e) { intentFieldKey(e, intentField); });
  }
  setInterval(queuePeaks, PEAKS_EVERY_MS);
  on('playBtn', function () { togglePlay(); });
  on('goStart', function () { seek(0); });
  on('goEnd', function () { seek(projDur()); });
  capButtonSync();
  on('snapBtn', function () { state.ui.snap = !state.ui.snap; $('snapBtn').classList.toggle('on', state.ui.snap); });
  bindTimeline();
  on('ingestCancel', ingestCancel);
  on('ingestGo', ingestStart);
  on('importBtn', function () { doImport(); });
  on('emptyImport', function () { doImport(); });
  on('shortcutsClose', function () { hideShortcuts(); });
  var name = $('projNameInput');
  if (name) {
    name.addEventListener('change', function () { name.value = setProjectName(name.value, { typed: true }) || state.project.name; });
    name.addEventListener('keydown', function (e) {
      if (e.key === 'Enter') {
        name.value = setProjectName(name.value, { typed: true }) || state.project.name;
        if (typeof name.blur === 'function') name.blur();
      }
    });
  }
  document.addEventListener('dragover', function (e) { e.preventDefault(); });
  document.addEventListener('drop', function (e) { e.preventDefault(); });
  window.addEventListener('focus', sessionWake);
  window.addEventListener('resize', function () { updateEmpty(); redrawAll(); });
  document.addEventListener('visibilitychange', function () {
    if (document.visibilityState === 'hidden') flushSession(); else sessionWake();
  });
  window.addEventListener('beforeunload', flushSession);
  window.addEventListener('pagehide', flushSession);
  window.addEventListener('blur', flushSession);
  window.addEventListener('marlow:will-quit', onWillQuit);
}

function boot() {
  bindFrame();
  setTool('select');
  updateEmpty();
  if (NATIVE && window.MarlowNative && typeof window.MarlowNative.attach === 'function') {
    window.MarlowNative.attach(listen);
  }
  listen('marlow://drag-drop', onOsDrop);
  listen('marlow://reveal-failed', onRevealFailed);
  try {
    if (window.MarlowSession && typeof window.MarlowSession.create === 'function') {
      sessionUi = window.MarlowSession.create({ invoke: invoke, onState: acctRender });
    }
  } catch (e) { sessionUi = null; }
  acctRender();
  initDeadAir();
  bindBrief();
  bindStudioMix();
  bindStudioExport();
  bindStudioEpisode();
  bindSoundPass();
  if (sessionUi) sessionUi.refresh();
  window.__marlowBooted = resumeSession().then(function (resumed) {
    setTool(state.ui.tool);
    if (!resumed && clipCount() === 0) setProjectTitle();
    updateEmpty();
    bootResumed = resumed;
    return resumed;
  }, function () { bootResumed = false; return false; });
  initOffline();
  frame();
}

// This module's functions the others call, under one name.
(window.MarlowStudio = window.MarlowStudio || {}).main = Object.freeze({
  boot: boot
});
