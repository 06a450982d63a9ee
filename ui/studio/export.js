// The Studio's export: where the file goes (an opaque destination token the native side mints,
// asked before anything runs), the video and the audio-only export, the export EDL, the end toast,
// the render numbers block (on screen, in the log, on the clipboard: one string), the finish line,
// the finish toggle and the exports list.
// Top-level functions the Studio page calls; they read the page's state and helpers when they run.
/* global MarlowNumbers -- render-numbers.js */
/* global MarlowMaster -- master-chain.js */
import '../checks.js';
import '../render-numbers.js';
import '../master-chain.js';
import { CLEAN_RULES, marlowEdl, marlowSplit } from './modules.js';
import { assetUrl, errText, invoke } from './native.js';
import { $, esc, toast } from './base.js';
import { asOneEdit } from './history.js';
import { clipCount, projDur, state, stateCalls } from './state.js';
import { exportBaseName, exportFileName, projectEpoch, projectStale, sessionCalls } from './session.js';
import { lastOmitted, programClips, programEdl } from './timeline/model.js';
import { isNum } from './timeline/drawing.js';
import { capPreset, captionTrack } from './captions.js';
import { applyMasterGainToPreview } from './playback.js';
import { shortcutCalls } from './shortcuts.js';
import { acousticSource, envelopeFrom, envelopeOf, transcribedAssets, transcriptWords } from './read.js';
import { bodyCalls } from './notes/bodies.js';
import { buildMixPlan, mixToWav, pictureSeams, pictureSeamsFrom } from './mix.js';
import { soundPassNumbers } from './sound.js';

var EXPORT_ASK_KEY = 'export-ask';
var FINISH_KEY = 'finish-sound';
var COPY_LABEL_MS = 2600;
var NUMBERS_ENVELOPE_WAIT_MS = 15000;
var EXPORT_ERROR_CHARS = 160;

// ---------------------------------------------------------------- preferences

// The two preferences live in `state.settings` and in the store; a person's toggle is one edit,
// so Ctrl+Z turns it back (and stores it back).
// "1"/"0", 1/0 and booleans are read; anything else leaves the default.
export function prefBool(v, dflt) {
  if (v === '1' || v === 1 || v === true) return true;
  if (v === '0' || v === 0 || v === false) return false;
  return dflt;
}
export function exportAsk() { return state.settings.exportAsk; }
export function finishOn() { return state.settings.finish; }
function storePref(key, on) {
  return invoke('kv_put', { namespace: 'studio-prefs', key: key, value: on ? '1' : '0' }).then(function () { return true; }, function () { return false; });
}
function askLine(on) { return 'Ask where to save: ' + (on ? 'on' : 'off'); }
function finishLabel(on) { return on ? 'Finish: on' : 'Finish: off (raw)'; }
function renderExportAsk() {
  var on = state.settings.exportAsk;
  ['exMenuAsk', 'exportsAskBtn'].forEach(function (id) { var el = $(id); if (el) el.textContent = askLine(on); });
  var sub = $('exMenuAskLine');
  if (sub) sub.textContent = on ? 'every export opens a save panel' : 'exports go straight to the last folder you chose';
}
function renderFinishBtn() {
  var b = $('finishBtn');
  if (b) b.textContent = finishLabel(state.settings.finish);
}
// One setting changed as an edit named by what it now reads; answers whether it was stored.
function changeSetting(name, field, on) {
  var stored = Promise.resolve(true);
  asOneEdit(name, function () {
    state.settings = Object.assign({}, state.settings);
    state.settings[field] = on;
    stored = settingsLanded();
  });
  return stored;
}
function setExportAsk(on) { return changeSetting(askLine(!!on), 'exportAsk', !!on); }
function setFinish(on) { return changeSetting(finishLabel(!!on), 'finish', !!on); }
// What the store holds, as last read or written.
var settingsStored = { exportAsk: true, finish: true };
// The settings as they now stand drawn, and stored where they changed (after a toggle, an undo or
// a redo); answers whether every write went through.
export function settingsLanded() {
  renderExportAsk();
  renderFinishBtn();
  var writes = [['exportAsk', EXPORT_ASK_KEY], ['finish', FINISH_KEY]].filter(function (f) {
    return state.settings[f[0]] !== settingsStored[f[0]];
  }).map(function (f) {
    var on = state.settings[f[0]];
    settingsStored[f[0]] = on;
    return storePref(f[1], on);
  });
  return Promise.all(writes).then(function (r) { return r.every(Boolean); });
}
function readPref(key, dflt) {
  return invoke('kv_get', { namespace: 'studio-prefs', key: key }).then(function (v) { return prefBool(v, dflt); }, function () { return dflt; });
}
// Reading the stored preferences at start is no edit.
function initExportAsk() {
  return readPref(EXPORT_ASK_KEY, true).then(function (on) {
    state.settings = Object.assign({}, state.settings, { exportAsk: on });
    settingsStored.exportAsk = on;
    renderExportAsk();
    return on;
  });
}
function initFinish() {
  return readPref(FINISH_KEY, true).then(function (on) {
    state.settings = Object.assign({}, state.settings, { finish: on });
    settingsStored.finish = on;
    renderFinishBtn();
    return on;
  });
}

// ---------------------------------------------------------------- destination

// An answer as an object: an object as it is, text as JSON, anything unreadable as nothing.
function exParse(a) {
  if (a && typeof a === 'object') return a;
  if (typeof a !== 'string') return null;
  try {
    var v = JSON.parse(a);
    return v && typeof v === 'object' ? v : null;
  } catch (e) {
    return null;
  }
}
function destWord(dir) {
  var d = typeof dir === 'string' ? dir.replace(/\/+$/, '') : '';
  var last = d.slice(d.lastIndexOf('/') + 1);
  return last || 'Downloads';
}
// {token, name, path, dir, where, asked}, or null for a real cancel.
function chooseDestination(name, ext) {
  var fallback = { token: null, name: name, path: null, dir: null, where: 'Downloads', asked: false };
  return invoke('export_destination', { mode: state.settings.exportAsk ? 'ask' : 'auto', suggestedName: name, ext: ext }).then(function (raw) {
    var a = exParse(raw);
    if (a && a.cancelled === true) return null;
    if (!a || a.ok !== true || typeof a.token !== 'string' || !a.token) return fallback;
    return { token: a.token, name: typeof a.name === 'string' && a.name ? a.name : name, path: typeof a.path === 'string' ? a.path : null,
      dir: typeof a.dir === 'string' ? a.dir : null, where: destWord(a.dir), asked: a.asked === true };
  }, function () { return fallback; });
}

// ---------------------------------------------------------------- the export EDL

function exportCaptions() {
  var t = captionTrack();
  var preset = capPreset();
  if (!t || t.muted || preset === 'off') return [];
  return t.clips.map(function (c) {
    return { t0_s: c.t0 / 1000, words: (Array.isArray(c.words) ? c.words : []).map(function (w) {
      return { text: w.text, rel_s: w.rel / 1000, end_s: w.relEnd / 1000 };
    }) };
  });
}
function exportDecisions() {
  var p = state.project;
  var d = Array.isArray(p.decisions) ? p.decisions.slice() : [];
  (Array.isArray(p.markers) ? p.markers : []).forEach(function (m) {
    if (m && isNum(m.t)) d.push({ kind: 'marker', t_ms: m.t, text: typeof m.label === 'string' ? m.label : (m.text || '') });
  });
  return d;
}
function buildExportEdl(clips, segs, wavPath, ms) {
  var p = state.project;
  var durations = {};
  Object.keys(p.assets).forEach(function (id) {
    var a = p.assets[id];
    if (a && typeof a.path === 'string' && a.path && a.dur > 0) durations[a.path] = a.dur / 1000;
  });
  var mapping = {};
  Object.keys(p.assets).forEach(function (id) { if (p.assets[id] && p.assets[id].path) mapping[id] = p.assets[id].path; });
  var fpsNum = p.fpsNum || p.fps || 30;
  var fpsDen = p.fpsDen || 1;
  var edl = {
    w: p.w, h: p.h, fps: fpsNum / fpsDen, fps_num: fpsNum, fps_den: fpsDen, name: exportBaseName(), asset_durations: durations,
    decisions: exportDecisions(), video: segs, audio_segments: marlowSplit().audioSegments(clips, function (c) { return mapping[c.assetId]; }),
    audio_wav: wavPath, duration_s: ms / 1000, captions: exportCaptions(),
    caption_preset: captionTrack() && !captionTrack().muted ? capPreset() : 'off', delivery_ceiling_dbtp: MarlowMaster.MASTER.ceilingDbtp,
  };
  var paths = new Set(segs.map(function (s) { return s.path; }));
  if (segs.length && paths.size === 1) {
    var only = null;
    Object.keys(p.assets).forEach(function (id) { if (p.assets[id] && p.assets[id].path === segs[0].path) only = only || p.assets[id]; });
    if (only && only.w > 0 && only.h > 0 && isNum(only.rot)) { edl.source_w = only.w; edl.source_h = only.h; edl.source_rotation = only.rot; }
  }
  return edl;
}

// ---------------------------------------------------------------- words and numbers

var ROUTE_WORDS = { captions: 'captions', 'multi-source': 'multiple angles', reframed: 'punch-ins', 'scale-required': 'resizing',
  'rotated-source': 'rotation', 'black-gap': 'gaps in the timeline', 'flag-off': 'forced', 'not-macos': 'this platform',
  'no-mixed-audio': 'audio handling', 'no-source-metadata': 'unmeasured source' };
// `angles`, when known: how many synced angles the picture cuts between. A picture drawn from
// several files that are not angles of one take is said as such.
export function routeWhy(reason, angles) {
  if (typeof reason !== 'string' || !reason) return 'stylized';
  if (reason.indexOf('native-failed') === 0) return 'native fell back';
  if (reason === 'multi-source' && isNum(angles) && angles < 2) return 'more than one picture file';
  return Object.prototype.hasOwnProperty.call(ROUTE_WORDS, reason) ? ROUTE_WORDS[reason] : reason.replace(/-/g, ' ');
}
// The synced angles the picture segments cut between (0 without a multi-camera group).
function pictureAngles(segs) {
  var g = state.project.syncGroup;
  var offsets = g && g.offsetMs && typeof g.offsetMs === 'object' ? g.offsetMs : {};
  var assets = state.project.assets;
  var angles = new Set();
  (Array.isArray(segs) ? segs : []).forEach(function (s) {
    Object.keys(offsets).forEach(function (id) {
      if (assets[id] && s && assets[id].path === s.path) angles.add(id);
    });
  });
  return angles.size;
}
// Transcript words by source path, clamped to each file, projected onto synced angles.
function wordsByPath(envelopes) {
  var env = envelopes || {};
  var p = state.project;
  var out = {};
  var own = {};
  transcriptWords().slice(0, 400000).forEach(function (w) {
    if (!w || !isNum(w.start_ms) || !isNum(w.end_ms)) return;
    var a = p.assets[w.assetId];
    if (!a || typeof a.path !== 'string' || !a.path) return;
    own[w.assetId] = true;
    if (!out[a.path]) out[a.path] = [];
    var pieces = [[w.start_ms, w.end_ms]];
    var e = Object.prototype.hasOwnProperty.call(env, w.assetId) ? env[w.assetId] : null;
    if (e && typeof CLEAN_RULES.speechRuns === 'function') {
      pieces = (CLEAN_RULES.speechRuns(e, w.start_ms, w.end_ms) || []).map(function (r) { return [r.a, r.b]; });
    }
    pieces.forEach(function (pc) {
      var a0 = Math.max(0, pc[0]);
      var b0 = a.dur > 0 ? Math.min(a.dur, pc[1]) : pc[1];
      if (b0 > a0) out[a.path].push({ t0_s: a0 / 1000, t1_s: b0 / 1000, text: String(w.text === undefined ? '' : w.text) });
    });
  });
  var g = p.syncGroup;
  if (g && typeof g === 'object' && typeof g.reference === 'string' && g.offsets && typeof g.offsets === 'object') {
    var ref = p.assets[g.reference];
    var refWords = ref && out[ref.path];
    if (refWords) {
      Object.keys(g.offsets).forEach(function (id) {
        var off = g.offsets[id];
        var a = p.assets[id];
        if (id === g.reference || own[id] || !a || !a.path || !isNum(off)) return;
        out[a.path] = refWords.map(function (w) { return { t0_s: w.t0_s + off / 1000, t1_s: w.t1_s + off / 1000, text: w.text }; })
          .filter(function (w) { return w.t1_s > 0; });
      });
    }
  }
  return out;
}
function wordsSourceLabel(envelopes) {
  if (typeof CLEAN_RULES.speechRuns !== 'function') return 'transcript';
  var ids = transcribedAssets().map(function (a) { return a && a.id !== undefined ? a.id : a; });
  var n = ids.filter(function (id) { return envelopes && Object.prototype.hasOwnProperty.call(envelopes, id); }).length;
  if (!n) return 'transcript';
  return n === ids.length ? 'transcript, trimmed to speech' : 'transcript, partly trimmed to speech';
}
function numbersEnvelopes(assets, wait) {
  var epoch = projectEpoch;
  var out = {};
  var deadline = Date.now() + (isNum(wait) ? wait : NUMBERS_ENVELOPE_WAIT_MS);
  var todo = [];
  (assets || []).forEach(function (a) {
    if (!a || !a.path || !a.hasAudio) return;
    var held = envelopeOf(a.id);
    if (held) out[a.id] = held; else todo.push(a);
  });
  var chain = Promise.resolve();
  todo.forEach(function (a) {
    chain = chain.then(function () {
      if (Date.now() >= deadline || projectStale(epoch)) return null;
      return acousticSource(a).then(function (e) { var env = envelopeFrom(e); if (env) out[a.id] = env; }, function () { return null; });
    });
  });
  return chain.then(function () { return projectStale(epoch) ? {} : Object.assign({}, out); });
}
function numbersVerdict(gate) {
  if (!gate || !Array.isArray(gate.breaches)) return 'gate FAIL: unknown';
  if (gate.breaches.length) {
    var names = gate.breaches.map(function (b) { return b && b.metric; }).filter(Boolean);
    return 'gate FAIL: ' + (names.length ? names.join(', ') : 'unknown');
  }
  var n = Array.isArray(gate.skips) ? gate.skips.length : 0;
  return n ? 'gate PASS on what was measured, ' + n + (n === 1 ? ' check' : ' checks') + ' not measured' : 'gate PASS';
}
function numbersBtnSync() {
  var b = $('numbersBtn');
  if (!b) return;
  b.classList.remove('hide');
  b.style.display = state.reports.numbers && state.reports.numbers.text ? '' : 'none';
}
function cardsDown(except) {
  ['numpanel', 'abpanel', 'eppanel', 'exportsPanel'].forEach(function (id) {
    if (id === except) return;
    var el = $(id);
    if (el) el.classList.add('hide');
  });
}
function clearNumbersPanel() {
  state.reports.numbers = null;
  var p = $('numpanel');
  if (p) { p.classList.add('hide'); p.textContent = ''; }
  numbersBtnSync();
}
// The project on screen is left (New, or another opened): its reports go, and every card that
// showed one is put away, so nothing of the old project is read over the new one.
export function leaveReports() {
  hideAbPanel();
  Object.keys(state.reports).forEach(function (k) { state.reports[k] = null; });
  cardsDown(null);
  clearNumbersPanel();
}
function hideNumbersPanel() { var p = $('numpanel'); if (p) p.classList.add('hide'); }
export function showNumbersPanel(text, gate) {
  var p = $('numpanel');
  if (!p) return;
  cardsDown('numpanel');
  p.textContent = '';
  var head = document.createElement('div');
  head.className = 'verdict';
  head.textContent = numbersVerdict(gate);
  var pre = document.createElement('pre');
  pre.textContent = text;
  var copy = document.createElement('button');
  copy.textContent = 'Copy';
  copy.addEventListener('click', function () { copyAndConfirm(copy, text, 'The render numbers'); });
  var close = document.createElement('button');
  close.textContent = 'Dismiss';
  close.addEventListener('click', hideNumbersPanel);
  p.appendChild(head);
  p.appendChild(pre);
  p.appendChild(copy);
  p.appendChild(close);
  p.classList.remove('hide');
  numbersBtnSync();
}
function reopenNumbersPanel() {
  var n = state.reports.numbers;
  if (!n || !n.text) return;
  var gate = null;
  try { gate = MarlowNumbers.gateNumbers(n.numbers); } catch (e) { gate = null; }
  showNumbersPanel(n.text, gate);
}
function reportRenderNumbers(input) {
  var block;
  var gate;
  var text;
  try {
    block = MarlowNumbers.computeNumbers(input);
    gate = MarlowNumbers.gateNumbers(block);
    text = MarlowNumbers.formatNumbersBlock(block, gate);
  } catch (e) {
    console.warn('NUMBERS  could not be computed for this render: ' + errText(e));
    return null;
  }
  state.reports.numbers = { numbers: block, gate: gate, text: text };
  console.log(text);
  invoke('log_bridge_event', { event: 'render-numbers', data: { text: text } }).catch(function () {});
  try {
    showNumbersPanel(text, gate);
  } catch (e) {
    console.warn('NUMBERS  computed, but the panel could not draw them: ' + errText(e));
  }
  return text;
}
function fmt1(v) { return isNum(v) ? (Math.round(v * 10) / 10).toFixed(1) : '?'; }
// The finish pass's report as the pass sends it: its `finish` part ({bed {placed, target_dbfs},
// duck {depth_db}, voices}) with the pass's `finish_ms` and `load` ({program_s, segments, seams,
// speakers (the chains run), voices, sources, stage}) kept beside it.
function finishLine(fin, plan) {
  if (!fin || typeof fin !== 'object') return null;
  var part = function (o) { return o && typeof o === 'object' && !Array.isArray(o) ? o : {}; };
  var load = part(fin.load);
  var bedPart = part(fin.bed);
  var chains = isNum(load.speakers) ? load.speakers : isNum(fin.voices) ? fin.voices : 0;
  // A program with no transcript has no voice count (0 is not a count of voices heard).
  var voices = plan && isNum(plan.voices) && plan.voices > 0 ? plan.voices : null;
  var who = voices !== null && voices !== chains
    ? chains + ' dialogue chain' + (chains === 1 ? '' : 's') + ' over ' + voices + ' voices in the transcript'
    : chains + ' speaker(s)';
  var bed = bedPart.placed === true ? 'bed at ' + fmt1(bedPart.target_dbfs) + ' dBFS' : 'no bed';
  // A duck the pass did not apply, or whose depth it did not say, is no number to show.
  var duckPart = part(fin.duck);
  var duck = duckPart.applied !== false && isNum(duckPart.depth_db) ? 'duck ' + fmt1(duckPart.depth_db) + ' dB' : 'no duck';
  return 'FINISH  ' + fmt1(isNum(fin.finish_ms) ? fin.finish_ms / 1000 : NaN) + 's over ' + fmt1(load.program_s) + 's of program, ' +
    (isNum(load.segments) ? load.segments : '?') + ' segments, ' + (isNum(load.seams) ? load.seams : '?') + ' seams, ' + who + ', ' +
    (isNum(load.sources) ? load.sources : '?') + ' source(s); ' + bed + ', ' + duck + '; ran ' + (typeof load.stage === 'string' ? load.stage : 'finish');
}
function finishNote() {
  var f = state.reports.finish;
  return f && isNum(f.finish_ms) ? ' \u00b7 finished in ' + fmt1(f.finish_ms / 1000) + 's' : '';
}
function reportFinishTiming(plan) {
  var line = finishLine(state.reports.finish, plan);
  if (!line) return null;
  console.log(line);
  invoke('log_bridge_event', { event: 'finish-pass', data: { text: line } }).catch(function () {});
  return line;
}
function loudnessNote(fileTp) {
  var m = state.reports.master;
  if (!m || !isNum(m.outLufs)) return '';
  if (isNum(fileTp)) return ' \u00b7 ' + fmt1(m.outLufs) + ' LUFS, file peak ' + fmt1(fileTp) + ' dBTP';
  return ', mix peak ' + fmt1(m.outTpDbtp);
}

// ---------------------------------------------------------------- copy

function clipboardHolds(text) {
  var c = window.navigator && window.navigator.clipboard;
  if (!c || typeof c.readText !== 'function') return Promise.resolve(false);
  return c.readText().then(function (t) { return t === text; }, function () { return false; });
}
function copyTextToClipboard(text) {
  var c = window.navigator && window.navigator.clipboard;
  var viaApi = c && typeof c.writeText === 'function' ? c.writeText(text).then(function () { return true; }, function () { return false; })
    : Promise.resolve(false);
  return viaApi.then(function (ok) {
    if (ok) return true;
    var ta = document.createElement('textarea');
    ta.value = text;
    ta.setAttribute('readonly', '');
    ta.className = 'offscreen';
    document.body.appendChild(ta);
    var said = false;
    try {
      if (typeof ta.focus === 'function') ta.focus();
      if (typeof ta.select === 'function') ta.select();
      said = typeof document.execCommand === 'function' && document.execCommand('copy') === true;
    } catch (e) {
      said = false;
    }
    if (ta.parentNode) ta.parentNode.removeChild(ta);
    return said ? true : clipboardHolds(text);
  });
}
function copyAndConfirm(button, text, what) {
  return copyTextToClipboard(text).then(function (ok) {
    var label = ok ? 'Copied' : 'Could not copy';
    if (button) {
      button.textContent = label;
      setTimeout(function () { if (button.textContent === label) button.textContent = 'Copy'; }, COPY_LABEL_MS);
    }
    if (ok) toast(what + ' copied', { sub: 'on the clipboard, ready to paste' });
    else toast(what + ' could not be copied', { sub: 'select the text in the card and copy it by hand' });
    state.ui.lastCopy = { what: what, ok: ok, chars: text.length, at: Date.now() };
    return ok;
  });
}

// ---------------------------------------------------------------- exports

function exportRefuseEmpty() {
  toast('There is nothing on the timeline to export', { sub: 'import footage, or press Make my episode', ms: 4600 });
}
function cutText(e) { return errText(e).slice(0, EXPORT_ERROR_CHARS); }
function dropDecoded() {
  Object.keys(state.project.assets).forEach(function (id) { if (state.project.assets[id]) delete state.project.assets[id]._buf; });
}
// The preview plays at the gain the shipped mix was mastered with; a mix that shipped raw (the
// master chain refused it, or the mixer named no gain) was not raised or lowered, so neither is the
// preview, instead of keeping an earlier export's gain.
function masterToPreview() {
  var m = state.reports.master;
  applyMasterGainToPreview(m && isNum(m.gainDb) ? m.gainDb : 0);
}
function fmtMinSec(s) {
  if (!isNum(s) || s < 0) return '0s';
  if (s < 60) return Math.round(s) + 's';
  var m = Math.floor(s / 60);
  var r = Math.floor(s - m * 60);
  return m + ':' + (r < 10 ? '0' : '') + r;
}
export function doExportAudio() {
  if (clipCount() === 0) { exportRefuseEmpty(); return Promise.resolve(null); }
  return chooseDestination(exportFileName('.m4a'), 'm4a').then(function (dest) {
    if (!dest) { toast('Export cancelled', { sub: 'nothing was written' }); return null; }
    var busy = toast('Exporting audio\u2026', { busy: true, sub: 'the mix, finished and mastered' });
    var ms = projDur();
    return mixToWav(ms, busy, pictureSeams()).then(function (wav) {
      return invoke('export_audio_m4a', { wavPath: wav, outFilename: dest.name, destinationToken: dest.token });
    }).then(function (raw) {
      var ans = exParse(raw) || raw;
      dropDecoded();
      masterToPreview();
      state.reports.audioExport = ans;
      var m = state.reports.master;
      var loud = m && isNum(m.outLufs) ? ' \u00b7 ' + fmt1(m.outLufs) + ' LUFS, mix peak ' + fmt1(m.outTpDbtp) + ' dBTP' : '';
      busy.done('Audio exported \u00b7 ' + fmtMinSec(ms / 1000), 'saved to ' + dest.where + loud + finishNote());
      refreshExportsIfOpen();
      return ans;
    }).catch(function (e) {
      dropDecoded();
      busy.fail('Audio export failed: ' + cutText(e));
      return null;
    });
  });
}
export function doExport() {
  if (clipCount() === 0) { exportRefuseEmpty(); return Promise.resolve(null); }
  var epoch = projectEpoch;
  var clips = programClips();
  var omitted = lastOmitted.slice();
  if (!clips.length) {
    if (omitted.length) {
      toast('The picture on this timeline cannot be reached, so nothing was exported', { ms: 7000,
        sub: omitted.length + (omitted.length === 1 ? ' clip' : ' clips') + ' lost their media record: ' + omitted.join(', ') });
      return Promise.resolve(null);
    }
    toast('This program has no picture, so it exports as audio', { sub: 'the same mix, finished and mastered, as .m4a' });
    return doExportAudio();
  }
  return chooseDestination(exportFileName('.mp4'), 'mp4').then(function (dest) {
    if (!dest) { toast('Export cancelled', { sub: 'nothing was written' }); return null; }
    clearNumbersPanel();
    var busy = toast('Exporting\u2026', { busy: true, sub: 'mix renders first, then picture' });
    var ms = projDur();
    var segRes = marlowEdl().toSegs(programEdl());
    var segs = segRes.value;
    var dropped = (segRes.dropped || []).filter(function (d) { return !/\.id$/.test(String(d && d.name !== undefined ? d.name : d)); });
    if (dropped.length) console.warn('[export] the segment list cannot carry: ' + JSON.stringify(dropped).slice(0, 400));
    var seams = pictureSeamsFrom(segs);
    var plan = null;
    var edlText = null;
    var ans = null;
    return mixToWav(ms, busy, seams).then(function (wav) {
      plan = buildMixPlan(ms, seams);
      edlText = JSON.stringify(buildExportEdl(clips, segs, wav, ms));
      return invoke('studio_export', { edlJson: edlText, outFilename: dest.name || exportFileName('.mp4'), destinationToken: dest.token });
    }).then(function (raw) {
      ans = exParse(raw);
      if (!ans || typeof ans.out !== 'string' || !ans.out) throw new Error('the export wrote no file');
      return invoke('studio_export_interchange', { edlJson: edlText, renderPath: ans.out }).then(function (r) {
        var x = exParse(r);
        state.reports.interchange = x || { ok: false, error: 'no answer' };
      }, function (e) {
        state.reports.interchange = { ok: false, error: errText(e) };
      });
    }).then(function () {
      dropDecoded();
      masterToPreview();
      return projectStale(epoch) ? null : numbersEnvelopes(Object.keys(state.project.assets).map(function (id) { return state.project.assets[id]; }));
    }).then(function (envs) {
      if (envs && !projectStale(epoch)) {
        try {
          var m = state.reports.master;
          var fileTp = isNum(ans.audio_tp_dbtp) ? ans.audio_tp_dbtp : null;
          var p = state.project;
          reportRenderNumbers({
            name: dest.name, fps: (p.fpsNum || p.fps || 30) / (p.fpsDen || 1), duration_s: ms / 1000, segments: segs,
            words_by_path: wordsByPath(envs), words_source: wordsSourceLabel(envs),
            loudness: { lufs: m ? m.outLufs : null, true_peak_dbtp: fileTp !== null ? fileTp : (m ? m.outTpDbtp : null), target_lufs: -14,
              ceiling_dbtp: -1.0, lufs_scope: m && m.lufsScope ? m.lufsScope : 'unknown',
              peak_scope: fileTp !== null ? 'measured on the file' : (m && m.peakScope ? m.peakScope : 'unknown'),
              analyzed_s: m ? m.analyzedS : null, program_s: m ? m.programS : null, short_term: m ? m.shortTerm : null },
            duck: state.reports.duck || null,
            captions: { states: ans.captions_burned, preset: capPreset(), ocr: null },
            room_tone: state.reports.seamTone || { scope: 'not-measured', seams: [] },
            sound: typeof soundPassNumbers === 'function' ? soundPassNumbers() : null,
            assembly: { engine: ans.engine, route_reason: ans.route_reason, segments: ans.segments, overlaps_trimmed: ans.overlaps_trimmed,
              segments_dropped: ans.segments_dropped, elapsed_ms: ans.elapsed_ms },
          });
        } catch (e) {
          console.warn('NUMBERS  could not be computed for this render: ' + errText(e));
        }
      }
      reportFinishTiming(plan);
      busy.done(exportEndText(ans, clips, ms), exportEndLine(ans, dest, omitted, segs));
      refreshExportsIfOpen();
      return ans;
    }).catch(function (e) {
      dropDecoded();
      busy.fail('Export failed: ' + cutText(e));
      return null;
    });
  });
}
function exportEndText(ans, clips, ms) {
  var p = state.project;
  var shots = MarlowNumbers.fuseSegments(marlowEdl().toSegs(programEdl()).value, (p.fpsNum || p.fps || 30) / (p.fpsDen || 1)).shots.length;
  var cuts = Math.max(0, shots - 1);
  return 'Exported \u00b7 ' + cuts + (cuts === 1 ? ' cut' : ' cuts') + ' \u00b7 ' + Math.round(ms / 1000) + 's';
}
function exportEndLine(ans, dest, omitted, segs) {
  var secs = isNum(ans.elapsed_ms) ? fmt1(ans.elapsed_ms / 1000) : '?';
  var line = 'saved to ' + dest.where;
  line += ans.engine === 'avfoundation' ? ' \u00b7 native ' + secs + 's'
    : ' \u00b7 ffmpeg: ' + routeWhy(ans.route_reason, pictureAngles(segs)) + ' ' + secs + 's';
  if (isNum(ans.captions_burned) && ans.captions_burned > 0) line += ' \u00b7 ' + ans.captions_burned + ' caption states burned';
  line += loudnessNote(isNum(ans.audio_tp_dbtp) ? ans.audio_tp_dbtp : null);
  line += finishNote();
  var x = state.reports.interchange;
  if (x && x.ok !== false) {
    line += ' \u00b7 timeline written (.fcpxml + .otio' + (x.srt ? ' + .srt' : '') + ', ' + (isNum(x.markers) ? x.markers : 0) + ' markers)';
  } else {
    line += ' \u00b7 timeline files NOT written';
  }
  if (omitted.length) line += ' \u00b7 ' + omitted.length + (omitted.length === 1 ? ' clip' : ' clips') + ' LEFT OUT (media record gone): ' + omitted.join(', ');
  return line;
}

// ---------------------------------------------------------------- the exports list

function exKind(k) { return k === 'export_audio_m4a' ? 'Audio' : k === 'trimhall_render_clip' || k === 'trimhall_render_clip_fast' ? 'Clip' : 'Video'; }
function exEngine(e) { return e === 'avfoundation' ? 'native' : typeof e === 'string' ? e : ''; }
function exDur(s) { return isNum(s) && s > 0 ? fmtMinSec(s) : ''; }
function exBytes(b) {
  if (!isNum(b) || b < 0) return '';
  if (b < 1024) return b + ' B';
  if (b < 1024 * 1024) return Math.floor(b / 1024) + ' KB';
  if (b < 1024 * 1024 * 1024) return (b / 1024 / 1024).toFixed(1) + ' MB';
  return (b / 1024 / 1024 / 1024).toFixed(1) + ' GB';
}
function exAgo(at) {
  var s = (Date.now() - at) / 1000;
  if (!isNum(s) || s < 60) return 'just now';
  var unit = function (n, w) { return n + ' ' + w + (n === 1 ? '' : 's') + ' ago'; };
  if (s < 3600) return unit(Math.floor(s / 60), 'minute');
  if (s < 86400) return unit(Math.floor(s / 3600), 'hour');
  return unit(Math.floor(s / 86400), 'day');
}
function exportsRowsHtml(rows) {
  if (!rows.length) return '<p class="hint">Nothing exported yet. Press Export and the file lands where you choose, with the timeline written beside it.</p>';
  return rows.map(function (r) {
    var gone = r.exists === false;
    var meta = [exKind(r.kind), exEngine(r.engine), exDur(r.duration_s), gone ? '' : exBytes(r.bytes), exAgo(r.at_ms),
      gone ? 'not where it was left' : destWord(r.dir)].filter(Boolean).join(' \u00b7 ');
    var chips = (Array.isArray(r.sidecars) ? r.sidecars : []).slice(0, 20).map(function (s) {
      var name = typeof s === 'string' ? s : s && s.name;
      var ext = String(name || '').slice(String(name || '').lastIndexOf('.') + 1);
      return '<span class="chip' + (s && s.exists === false ? ' dim' : '') + '">' + esc(ext) + '</span>';
    }).join('');
    return '<div class="exrow"><b>' + esc(String(r.name || '')) + '</b><div class="meta">' + esc(meta) + '</div>' + chips +
      (gone ? '' : '<button data-reveal="' + esc(String(r.id)) + '">Show</button>') + '</div>';
  }).join('');
}
function refreshExports() {
  return invoke('export_list', {}).then(function (raw) {
    var a = exParse(raw);
    // The ledger answers {ok, entries, downloads, last_dir}, newest first.
    var rows = a && typeof a === 'object' && Array.isArray(a.entries) ? a.entries : [];
    return rows.filter(function (r) { return r && typeof r === 'object'; }).slice(0, 500);
  }, function () { return []; }).then(function (rows) { renderExportsList(rows); return rows; });
}
function renderExportsList(rows) {
  var p = $('exportsPanel');
  if (!p) return;
  p.innerHTML = '<div class="count">' + rows.length + (rows.length === 1 ? ' file' : ' files') + '</div>' + exportsRowsHtml(rows) +
    '<button id="exportsAskBtn"></button> <button id="exportsClose">Dismiss</button>';
  renderExportAsk();
  Array.prototype.forEach.call(p.querySelectorAll('button'), function (b) {
    var id = b.getAttribute('data-reveal');
    if (id) b.addEventListener('click', function () { revealExport(id); });
  });
  var ask = $('exportsAskBtn');
  if (ask) ask.addEventListener('click', function () { setExportAsk(!state.settings.exportAsk); });
  var close = $('exportsClose');
  if (close) close.addEventListener('click', function () { p.classList.add('hide'); });
}
export function showExportsPanel() {
  cardsDown('exportsPanel');
  var p = $('exportsPanel');
  if (p) p.classList.remove('hide');
  return refreshExports();
}
function refreshExportsIfOpen() {
  var p = $('exportsPanel');
  if (p && !p.classList.contains('hide')) refreshExports();
}
export function revealExport(id) {
  return invoke('export_reveal', { id: id }).then(function (a) {
    if (a === false || (a && a.ok === false)) {
      toast('That file is not where it was left', { sub: 'it was moved, renamed or deleted' });
      return refreshExports();
    }
    return a;
  }, function (e) {
    toast('Could not show that file', { sub: errText(e).slice(0, 120) });
    return null;
  });
}

// ---------------------------------------------------------------- the export menu

var EXPORT_MENU_W = 264;
var exportMenuWired = false;
function exportMenuOpen() { var m = $('exportMenu'); return !!m && !m.classList.contains('hide'); }
function exportMenuHtml() {
  return '<button id="exMenuVideo">Export video</button><button id="exMenuAudio">Export audio only</button>' +
    '<button id="exMenuAsk"></button><div id="exMenuAskLine" class="sub"></div><button id="exMenuList">Exports\u2026</button>';
}
// 264 px wide, 8 px under its button, right-aligned with it and at least 8 px inside the window.
function placeExportMenu(m, b) {
  var r = b && typeof b.getBoundingClientRect === 'function' ? b.getBoundingClientRect() : null;
  if (!r) return;
  var vw = isNum(window.innerWidth) ? window.innerWidth : r.right + 8;
  var left = Math.max(8, Math.min(r.right - EXPORT_MENU_W, vw - 8 - EXPORT_MENU_W));
  m.style.width = EXPORT_MENU_W + 'px';
  m.style.left = Math.round(left) + 'px';
  m.style.top = Math.round(r.bottom + 8) + 'px';
}
export function exportMenuToggle(open) {
  var m = $('exportMenu');
  var b = $('exportMoreBtn');
  if (!m) return false;
  var on = open === undefined ? m.classList.contains('hide') : !!open;
  if (on && !exportMenuWired) {
    exportMenuWired = true;
    m.innerHTML = exportMenuHtml();
    var item = function (id, fn, keepOpen) {
      var el = $(id);
      if (el) el.addEventListener('click', function () { if (!keepOpen) exportMenuToggle(false); fn(); });
    };
    item('exMenuVideo', function () { doExport(); });
    item('exMenuAudio', function () { doExportAudio(); });
    item('exMenuAsk', function () { setExportAsk(!state.settings.exportAsk); }, true);
    item('exMenuList', function () { showExportsPanel(); });
    renderExportAsk();
  }
  m.classList.toggle('hide', !on);
  if (b) b.setAttribute('aria-expanded', on ? 'true' : 'false');
  if (on) placeExportMenu(m, b);
  return on;
}
// A press outside the open menu and its button closes it.
export function exportMenuPointer(e) {
  if (!exportMenuOpen()) return;
  var m = $('exportMenu');
  var b = $('exportMoreBtn');
  for (var n = e && e.target, i = 0; n && i < 64; n = n.parentNode, i++) if (n === m || n === b) return;
  exportMenuToggle(false);
}

// ---------------------------------------------------------------- raw versus finished

var AB_TEXT_CHARS = 400;
var AB_HOW_LINES = 24;
var abPlay = { el: null, leg: null };
function abNum(v) { return isNum(v) ? v.toFixed(2) : 'not measured'; }
function abStr(v) { return typeof v === 'string' ? v.replace(/[\r\n]+/g, ' ').slice(0, AB_TEXT_CHARS) : ''; }
function abObj(v) { return v && typeof v === 'object' && !Array.isArray(v) ? v : {}; }
function abMatchLine(a) {
  var d = abObj(abObj(a).level_match).difference_lu;
  return isNum(d) ? 'level matched, ' + d.toFixed(2) + ' LU apart' : 'level match not possible';
}
function abLegLines(name, leg, fin) {
  var l = abObj(leg);
  var desc = abStr(l.description) || (name === 'raw' ? 'the mix as laid, no speech chain' : 'the mix through ' + (abStr(fin.chain) || 'the speech chain'));
  var st = abObj(l.short_term);
  var seams = abObj(l.seams);
  var seamLine = isNum(seams.measured)
    ? Math.round(seams.measured) + ' seams, ' + (isNum(seams.below) ? Math.round(seams.below) : 'not measured') + ' below ' + abNum(seams.floor_dbfs) + ' dBFS' +
      (isNum(seams.quietest_dbfs) ? ', quietest ' + seams.quietest_dbfs.toFixed(2) + ' dBFS' : '')
    : 'seams not measured';
  return [name + ': ' + desc,
    '  integrated ' + abNum(l.lufs) + ' LUFS, true peak ' + abNum(l.tp_dbtp) + ' dBTP',
    '  short-term ' + (isNum(st.min_lufs) && isNum(st.max_lufs)
      ? st.min_lufs.toFixed(2) + ' to ' + st.max_lufs.toFixed(2) + ' LUFS over ' + (isNum(st.windows) ? Math.round(st.windows) : 0) + ' windows' : 'not measured'),
    '  ' + seamLine];
}
// One text for the card, the clipboard and the log.
function formatAbBlock(a) {
  a = abObj(a);
  var r = abObj(a.region);
  var legs = abObj(a.legs);
  var fin = abObj(a.finish);
  var lm = abObj(a.level_match);
  var bed = abObj(a.bed);
  var duck = abObj(a.duck);
  var lines = ['RAW vs FINISHED  ' + abNum(r.length_s) + 's from ' + abNum(r.start_s) + 's, ' + (isNum(r.seams) ? Math.round(r.seams) : 'not measured') +
    ' seams (' + (abStr(r.how) || 'how chosen not said') + ')', '', '  ' + abMatchLine(a), ''];
  ['raw', 'finished'].forEach(function (k) { lines.push.apply(lines, abLegLines(k, legs[k], fin)); });
  lines.push('');
  lines.push('apart    ' + abNum(lm.before_lu) + ' LU before the match, ' + abNum(lm.difference_lu) + ' LU after');
  lines.push('applied  raw ' + abNum(abObj(legs.raw).gain_db) + ' dB, finished ' + abNum(abObj(legs.finished).gain_db) + ' dB' +
    (abStr(lm.rule) ? ' (' + abStr(lm.rule) + ')' : ''));
  lines.push('bed      ' + (bed.placed === true ? 'placed at ' + abNum(bed.target_dbfs) + ' dBFS, worst case under a cut ' + abNum(bed.worst_dbfs) + ' dBFS'
    : 'not placed: ' + (abStr(bed.reason) || 'not reported')));
  lines.push('duck     ' + abNum(duck.depth_db) + ' dB' + (abStr(duck.source) ? ' from ' + abStr(duck.source) : ''));
  lines.push('chain    ' + (abStr(fin.chain) || 'not reported') + '; ' + (isNum(fin.segments) ? Math.round(fin.segments) : 'not measured') + ' segments, ' +
    (isNum(fin.handle_ms) ? Math.round(fin.handle_ms) : 'not measured') + ' ms handles');
  lines.push('');
  var how = Array.isArray(a.how_measured) ? a.how_measured : typeof a.how_measured === 'string' ? [a.how_measured] : [];
  how.slice(0, AB_HOW_LINES).forEach(function (h) { var t = abStr(h); if (t) lines.push('  ' + t); });
  return lines.join('\n');
}
function abLegPath(a, leg) {
  var f = abObj(abObj(a).files)[leg + '_wav'];
  if (typeof f === 'string' && f) return f;
  var w = abObj(abObj(abObj(a).legs)[leg]).wav_path;
  return typeof w === 'string' && w ? w : null;
}
function abSay(text) { var l = $('abLine'); if (l) l.textContent = text; }
function stopAb() {
  var el = abPlay.el;
  abPlay.el = null;
  abPlay.leg = null;
  if (el && typeof el.pause === 'function') { try { el.pause(); } catch (e) { /* already stopped */ } }
  abSay('');
}
// The legs were matched by turning the louder one down, so each plays with no gain of its own.
function playAb(leg) {
  stopAb();
  var path = abLegPath(state.reports.ab, leg);
  if (!path) { abSay('there is no ' + leg + ' leg to play'); return false; }
  var el = document.createElement('audio');
  el.src = assetUrl(path);
  abPlay.el = el;
  abPlay.leg = leg;
  el.addEventListener('ended', function () { if (abPlay.el === el) { abPlay.el = null; abSay(leg + ' finished playing'); } });
  abSay('playing ' + leg + ', level matched');
  var p = typeof el.play === 'function' ? el.play() : null;
  if (p && typeof p.catch === 'function') p.catch(function (e) { if (abPlay.el === el) { abPlay.el = null; abSay(leg + ' could not play: ' + errText(e).slice(0, 120)); } });
  return true;
}
export function hideAbPanel() { stopAb(); var p = $('abpanel'); if (p) p.classList.add('hide'); }
function showAbPanel(a) {
  var p = $('abpanel');
  if (!p) return;
  cardsDown('abpanel');
  p.textContent = '';
  var head = document.createElement('div');
  head.className = 'verdict';
  head.textContent = abMatchLine(a);
  var pre = document.createElement('pre');
  pre.textContent = a.text;
  var line = document.createElement('div');
  line.id = 'abLine';
  var btn = function (id, label, fn) {
    var b = document.createElement('button');
    b.id = id;
    b.textContent = label;
    b.addEventListener('click', function () { fn(b); });
    p.appendChild(b);
  };
  p.appendChild(head);
  p.appendChild(pre);
  btn('abPlayRaw', 'Play raw', function () { playAb('raw'); });
  btn('abPlayFinished', 'Play finished', function () { playAb('finished'); });
  btn('abStop', 'Stop', stopAb);
  btn('abCopy', 'Copy', function (b) { copyAndConfirm(b, a.text, 'The A/B numbers'); });
  btn('abDismiss', 'Dismiss', hideAbPanel);
  p.appendChild(line);
  p.classList.remove('hide');
}
export function runAb(options) {
  if (clipCount() === 0) {
    toast('There is nothing to compare yet', { sub: 'the A/B needs a timeline to build the pair from' });
    return Promise.resolve(null);
  }
  var o = options || {};
  var busy = toast('Building raw and finished\u2026', { busy: true, sub: 'forty seconds, both through the same master, level matched' });
  var args = null;
  try {
    args = { planJson: JSON.stringify(buildMixPlan(projDur(), pictureSeams())), mode: 'ab' };
    if (isNum(o.regionStartS) && isNum(o.regionS)) { args.regionStartS = o.regionStartS; args.regionS = o.regionS; }
  } catch (e) {
    busy.fail('Could not build the A/B: ' + cutText(e));
    return Promise.resolve(null);
  }
  return invoke('studio_finish_pass', args).then(function (raw) {
    var a = exParse(raw);
    if (!a || !a.legs || typeof a.legs !== 'object' || Array.isArray(a.legs)) throw new Error('the A/B returned nothing to listen to');
    var kept = Object.assign({}, a, { text: formatAbBlock(a) });
    state.reports.ab = kept;
    console.log(kept.text);
    showAbPanel(kept);
    var d = abObj(a.level_match).difference_lu;
    busy.done('Raw and finished are ready', isNum(d) ? 'level matched to ' + d.toFixed(2) + ' LU apart. Play one, then the other.' : 'play one, then the other');
    return kept;
  }).catch(function (e) {
    busy.fail('Could not build the A/B: ' + cutText(e));
    return null;
  });
}

export function bindStudioExport() {
  var on = function (id, fn) { var el = $(id); if (el) el.addEventListener('click', fn); };
  on('exportBtn', function () { doExport(); });
  on('finishBtn', function () { setFinish(!state.settings.finish); });
  on('numbersBtn', reopenNumbersPanel);
  on('shortcutsExportAudio', function () { var s = $('shortcuts'); if (s) s.classList.add('hide'); doExportAudio(); });
  on('exportMoreBtn', function () { exportMenuToggle(); });
  on('abBtn', function () { runAb(); });
  document.addEventListener('pointerdown', exportMenuPointer, true);
  var more = $('exportMoreBtn');
  if (more) { more.setAttribute('aria-expanded', 'false'); more.setAttribute('aria-controls', 'exportMenu'); }
  window.__marlowExportAudio = doExportAudio;
  window.exportAudioOnly = doExportAudio;
  initExportAsk();
  initFinish();
  numbersBtnSync();
}

// What this file does for the files it builds on (callsInto in base.js).
stateCalls.by({ settingsLanded: settingsLanded });
sessionCalls.by({ leaveReports: leaveReports });
shortcutCalls.by({ hideAbPanel: hideAbPanel, exportMenuToggle: exportMenuToggle, doExportAudio: doExportAudio });
bodyCalls.by({ doExport: doExport });
