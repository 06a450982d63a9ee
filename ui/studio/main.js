// The Studio's start-up: the frame's controls bound to their actions, the listeners, the account,
// the resumed session and the first frame. The page's inline script calls boot() once.
import '../session-ui.js';
import '../native-progress.js';
import { listen, NATIVE } from './native.js';
import { $, callsNotRegistered, returnToEditor } from './base.js';
import { clipCount, projDur, redrawAll, state, updateEmpty } from './state.js';
import { closeProjectPanel, flushSession, newProject, onWillQuit, openProjectPanel, resumeSession, setProjectName,
  setProjectTitle } from './session.js';
import { bindTranscript, intentContextRender } from './transcript.js';
import { capButtonSync, capStylePress } from './captions.js';
import { bindTimeline, setTool } from './timeline/gestures.js';
import { frame, PEAKS_EVERY_MS, queuePeaks, seek, togglePlay } from './playback.js';
import { hideShortcuts, zoomFit } from './shortcuts.js';
import { bindBrief } from './brief.js';
import { cleanApplyClicked, cleanButtonClicked, cleanPopOutside, cleanUpdateStat, deadAirSelectors, initDeadAir,
  runTheRead, setDeadAir } from './read.js';
import { doImport, ingestCancel, ingestStart, onOsDrop, onRevealFailed, sessionUi, sessionWake, startSessionUi } from './import.js';
import { intentFieldKey } from './notes/runner.js';
import { bindStudioMix } from './mix.js';
import { acctPanelOutside, acctRender, initOffline, keysOpen, openAccountPanel } from './account.js';
import { bindSoundPass } from './sound.js';
import { bindStudioExport } from './export.js';
import { bindStudioEpisode } from './episode.js';

// Every call an earlier file makes into a later one was registered by the file that does it.
(function () {
  var left = callsNotRegistered();
  if (left.length) throw new Error('studio/main.js: no file registered ' + left.join(', '));
})();

// null while start-up runs; then whether a program with clips was resumed.
export var bootResumed = null;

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

export function boot() {
  bindFrame();
  setTool('select');
  updateEmpty();
  if (NATIVE && window.MarlowNative && typeof window.MarlowNative.attach === 'function') {
    window.MarlowNative.attach(listen);
  }
  listen('marlow://drag-drop', onOsDrop);
  listen('marlow://reveal-failed', onRevealFailed);
  startSessionUi(acctRender);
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
