// Bringing media in: drops from the desktop, the ingest card and its recipes, probing and adding
// files, the multi-camera pass, transcription, and the file picker.
/* global MarlowDrop -- os-drop.js */
import '../os-drop.js';
import '../transcribe-failure.js';
import { marlowAngles } from './modules.js';
import { assetUrl, errText, invoke, parseAnswer } from './native.js';
import { $, clamp, show, toast, uid } from './base.js';
import { clipCount, clipDur, redrawAll, sortTrack, state, track, updateEmpty } from './state.js';
import { historyDepth, pushHistory } from './history.js';
import { persistSession, projectEpoch, projectStale, setProjectName, sessionCalls, takeStaleTranscriptAssets } from './session.js';
import { clipEnd, logDecision, TOUCH_MS } from './timeline/model.js';
import { isNum, sizeTimeline } from './timeline/drawing.js';
import { seek } from './playback.js';
import { shortcutCalls, zoomFit } from './shortcuts.js';
import { briefSentence, buildCaptionsForBrief } from './brief.js';
import { cleanAnalyze, hearTranscribedSources, READ_WORDS_MAX, readAnalyzer, readCount, readWords, setTranscript,
  shortText, spineEnabled, readCalls, transcriptWords } from './read.js';

// ---------------------------------------------------------------- drops, wake, start-up

export var pendingIngest = [];
export var ingestRecipes = {};
export var MULTICAM_MAX_ANGLES = 6;
var RECIPES = [
  { key: 'multicam', name: 'Multicam', text: 'Sync angles by audio, cut to whoever\u2019s talking. Lands as editable cuts.', needs: null },
  { key: 'transcribe', name: 'Transcribe', text: 'On-device. Unlocks transcript editing, clean, captions.', needs: null },
  { key: 'clean', name: 'Clean', text: 'Find silences, filler words, repeated takes. You choose what to cut.', needs: 'transcribe' },
  { key: 'captions', name: 'Captions', text: 'Styled caption track from the transcript. Burned only on export.', needs: 'transcribe' }
];
function videoCount(paths) { return paths.filter(function (p) { return MarlowDrop.VIDEO_EXT.test(p); }).length; }
// A row's tick, with its dependants: Transcribe off takes Clean and Captions with it; either of
// those on brings Transcribe back.
export function recipeToggle(key) {
  if (!Object.prototype.hasOwnProperty.call(ingestRecipes, key)) return ingestRecipes;
  var on = !ingestRecipes[key];
  ingestRecipes[key] = on;
  RECIPES.forEach(function (r) {
    if (!on && r.needs === key && Object.prototype.hasOwnProperty.call(ingestRecipes, r.key)) ingestRecipes[r.key] = false;
    if (on && r.key === key && r.needs) ingestRecipes[r.needs] = true;
  });
  renderRecipes();
  return ingestRecipes;
}
function renderRecipes() {
  var box = $('recipes');
  if (!box) return;
  box.replaceChildren();
  var v = videoCount(pendingIngest);
  if (v > MULTICAM_MAX_ANGLES) {
    var cap = document.createElement('div');
    cap.className = 'recipe off';
    cap.textContent = 'Not for ' + v + ' angles. The sync pass is measured up to ' + MULTICAM_MAX_ANGLES + '; ' +
      'above that these files are laid end to end in the order you chose them, with no angle cuts. ' +
      'Import ' + MULTICAM_MAX_ANGLES + ' or fewer to cut between them.';
    box.appendChild(cap);
  }
  RECIPES.forEach(function (r) {
    if (!Object.prototype.hasOwnProperty.call(ingestRecipes, r.key)) return;
    var row = document.createElement('button');
    row.className = 'recipe' + (ingestRecipes[r.key] ? ' on' : '');
    row.setAttribute('data-recipe', r.key);
    row.textContent = (ingestRecipes[r.key] ? '\u2713 ' : '') + r.name + ': ' + r.text;
    row.addEventListener('click', function () { recipeToggle(r.key); });
    box.appendChild(row);
  });
}
// The recipe sheet with the files a drop or Import brought; the import itself runs from its Start.
export function openIngest(paths) {
  pendingIngest = paths.slice();
  var v = videoCount(pendingIngest);
  ingestRecipes = {};
  if (v >= 2 && v <= MULTICAM_MAX_ANGLES) ingestRecipes.multicam = true;
  ingestRecipes.transcribe = true;
  ingestRecipes.clean = true;
  ingestRecipes.captions = true;
  var box = $('ingestFiles');
  if (box) {
    box.textContent = paths.length === 1 ? MarlowDrop.baseName(paths[0]) : paths.length + ' files \u00b7 ' + v + ' video';
  }
  renderRecipes();
  show($('ingest'), true);
}
// Start: the sheet closes and the import runs with the ticked recipes; nothing is left pending.
export function ingestStart() {
  var paths = pendingIngest;
  var recipes = {};
  Object.keys(ingestRecipes).forEach(function (k) { recipes[k] = !!ingestRecipes[k]; });
  pendingIngest = [];
  show($('ingest'), false);
  if (!paths.length) return null;
  return runIngest(paths, recipes);
}
export function ingestCancel() { pendingIngest = []; show($('ingest'), false); }
// The shell shows each finished export in the file manager; when the desktop could not, it says why.
export function onRevealFailed(ev) {
  var p = ev && ev.payload !== undefined ? ev.payload : ev;
  var why = p && typeof p.why === 'string' && p.why ? p.why.slice(0, 200) : 'the desktop gave no reason';
  toast('The file manager did not open', { ms: 8000, sub: why });
}
export function onOsDrop(ev) {
  var d = MarlowDrop.route(ev && ev.payload !== undefined ? ev.payload : ev, { mode: 'many' });
  if (d.say) toast(d.say, { ms: 5200 });
  if (d.action === 'take' && d.paths.length) openIngest(d.paths);
  return d;
}

// ---------------------------------------------------------------- import

// The speech model is asked for until one request has come back well in this page load. A failed
// download is logged and kept for the transcription's own failure to explain (the toast is the
// transcription's), and the next import asks again.
var modelAsked = null;
var SPEECH_MODEL = 'whisper-base-en';
var modelFailure = null;
export function ensureModelOnce() {
  if (modelAsked) return modelAsked;
  modelAsked = invoke('trimhall_ensure_model', { name: SPEECH_MODEL }).then(function (v) { modelFailure = null; return v; },
    function (e) {
      modelAsked = null;
      modelFailure = errText(e);
      var line = 'MODEL  ' + SPEECH_MODEL + ' download failed: ' + modelFailure.slice(0, 400);
      console.warn(line);
      invoke('log_bridge_event', { event: 'model-download', data: { text: line } }).catch(function () {});
      return null;
    });
  return modelAsked;
}
// A failed transcription in words that fit a toast (transcribe-failure.js, shared with the Trimhall).
function transcribeFailure(e) {
  return window.MarlowTranscribeFailure.sentence(errText(e), modelFailure, 'import the file again');
}
// A failed probe's sentence: the reader's own words, or a plain one when it gave none, an object's
// default text or a stack trace.
export function refusalText(e, name) {
  var m = errText(e);
  if (!m || m === 'Something went wrong' || m.indexOf('[object') === 0 || /\n[ \t]+at /.test(m) || m === '{}') {
    return 'Marlow could not read ' + name + '.';
  }
  return m;
}
var PROBE_NOTES_SHOWN = 3;
var PROBE_NOTES_PER_FILE = 20;
var PROBE_NOTE_CHARS = 400;
var PROBE_PARALLEL = 4;
export var INGEST_MAX_FILES = 500;
var ROTATIONS = [0, 90, 180, 270];
function probeNum(v) { return typeof v === 'number' && isFinite(v) ? v : 0; }
// A probe answer as the project's file record. An answer that is no record, or tells no positive
// length, is no file Marlow can lay down: null.
export function assetFromProbe(path, meta) {
  if (!meta || typeof meta !== 'object' || Array.isArray(meta)) return null;
  var dur = probeNum(meta.duration_ms);
  if (!(dur > 0)) return null;
  var w = probeNum(meta.width) > 0 ? Math.round(meta.width) : 0;
  var h = probeNum(meta.height) > 0 ? Math.round(meta.height) : 0;
  if (!w || !h) { w = 0; h = 0; }
  var num = probeNum(meta.fps_num) > 0 ? meta.fps_num : 0;
  var den = probeNum(meta.fps_den) > 0 ? meta.fps_den : 0;
  if (!num || !den) { num = 0; den = 0; }
  var notes = Array.isArray(meta.notes) ? meta.notes.slice(0, PROBE_NOTES_PER_FILE).filter(function (n) {
    return typeof n === 'string' && n.trim();
  }).map(function (n) { return n.slice(0, PROBE_NOTE_CHARS); }) : [];
  return {
    id: uid('a'), path: path, url: assetUrl(path), dur: Math.round(dur), w: w, h: h,
    hasAudio: meta.has_audio === true, rot: ROTATIONS.indexOf(meta.rotation) >= 0 ? meta.rotation : 0,
    fpsNum: num, fpsDen: den, vfr: meta.vfr === true, fpsOk: meta.fps_plausible !== false, notes: notes,
    kind: w > 0 ? 'video' : 'audio', name: MarlowDrop.baseName(path), peaks: null
  };
}
// The first video of an import into an empty program gives the project its size and, when the
// rate is plausible, its rate. The probe answers the picture as it is shown (a phone clip held
// upright is already tall, its turn applied) and, for a variable-rate clip, the standard rate
// Marlow works it at.
export function adoptSourceFormat(a) {
  if (!a || a.kind !== 'video' || clipCount() !== 0) return false;
  state.project.w = a.w;
  state.project.h = a.h;
  var fps = a.fpsDen > 0 ? a.fpsNum / a.fpsDen : 0;
  if (a.fpsOk && fps > 0 && fps <= 1000) {
    state.project.fpsNum = a.fpsNum;
    state.project.fpsDen = a.fpsDen;
    state.project.fps = fps;
  }
  return true;
}
// The project's name from its files: the first video's file name, else the first file's, without
// its extension.
function nameFromSources() {
  var all = Object.keys(state.project.assets).map(function (id) { return state.project.assets[id]; });
  var first = all.filter(function (a) { return a && a.kind === 'video'; })[0] || all[0];
  if (!first || typeof first.name !== 'string') return '';
  return first.name.replace(/\.[^.]*$/, '') || first.name;
}
// An import names the project only while no name was typed.
export function adoptImportName() {
  if (state.project.nameTyped) return '';
  var name = nameFromSources();
  return name ? setProjectName(name) : '';
}
function probeNotesSay(assets) {
  var seen = [];
  assets.forEach(function (a) { a.notes.forEach(function (n) { if (seen.indexOf(n) === -1) seen.push(n); }); });
  seen.slice(0, PROBE_NOTES_SHOWN).forEach(function (n) { toast(n, { ms: 6000 }); });
  if (seen.length > PROBE_NOTES_SHOWN) toast((seen.length - PROBE_NOTES_SHOWN) + ' more notes about these files', { ms: 6000 });
  return seen.length;
}
// Every path probed, a few at a time, in the order given: [path, asset or null] each; a refusal
// is said once per file.
function probeAll(paths) {
  var out = new Array(paths.length);
  var next = 0;
  function one() {
    if (next >= paths.length) return Promise.resolve();
    var i = next++;
    var path = paths[i];
    var name = MarlowDrop.baseName(path);
    return invoke('trimhall_probe_media', { path: path }).then(function (a) {
      var meta = null;
      try { meta = parseAnswer(a); } catch (e) { meta = null; }
      var asset = assetFromProbe(path, meta);
      if (!asset) throw new Error('');
      out[i] = asset;
    }).catch(function (e) {
      out[i] = null;
      toast(refusalText(e, name), { ms: 8000 });
    }).then(one);
  }
  var workers = [];
  for (var k = 0; k < Math.min(PROBE_PARALLEL, paths.length); k++) workers.push(one());
  return Promise.all(workers).then(function () { return out; });
}
export function nextAudioTrackName() {
  var n = 0;
  state.project.tracks.forEach(function (t) {
    var m = t.kind === 'audio' && /^A([0-9]{1,6})$/.exec(t.name);
    if (m) n = Math.max(n, Number(m[1]));
  });
  return 'A' + (n + 1);
}
export function importClip(a, t0) {
  return { id: uid('c'), assetId: a.id, t0: t0, srcIn: 0, srcOut: a.dur, name: a.name, gainKf: null, fadeIn: 0, fadeOut: 0 };
}
// Videos end to end on the first video track after its last clip, each whole; every sound file on
// a track of its own at 0.
export function layEndToEnd(assets) {
  var videos = assets.filter(function (a) { return a.kind === 'video'; });
  if (videos.length) {
    var v1 = state.project.tracks.filter(function (t) { return t.kind === 'video'; })[0] || track('video', 'V1');
    var at = 0;
    v1.clips.forEach(function (c) { at = Math.max(at, c.t0 + clipDur(c)); });
    videos.forEach(function (a) { v1.clips.push(importClip(a, at)); at += a.dur; });
  }
  assets.filter(function (a) { return a.kind === 'audio'; }).forEach(function (a) {
    track('audio', nextAudioTrackName()).clips.push(importClip(a, 0));
  });
  return videos.length;
}
// The import: probe, register, adopt the format, say the probe notes, name the project, lay the
// files down in one undo step, then the view follows. Answers the files laid down.
export function runIngest(paths, recipes) {
  recipes = recipes && typeof recipes === 'object' ? recipes : {};
  var list = Array.isArray(paths) ? paths.filter(function (p) { return typeof p === 'string' && p; }) : [];
  if (list.length > INGEST_MAX_FILES) {
    toast('That is ' + list.length + ' files; Marlow imports ' + INGEST_MAX_FILES + ' at most at once', { ms: 8000,
      sub: 'nothing was imported: choose fewer files' });
    return Promise.resolve([]);
  }
  if (!list.length) return Promise.resolve([]);
  if (recipes.transcribe) ensureModelOnce();
  var epoch = projectEpoch;
  return probeAll(list).then(function (got) {
    if (projectStale(epoch)) return [];
    var assets = got.filter(Boolean);
    if (!assets.length) return [];
    var videos = assets.filter(function (a) { return a.kind === 'video'; });
    if (videos[0]) adoptSourceFormat(videos[0]);
    assets.forEach(function (a) { state.project.assets[a.id] = a; });
    probeNotesSay(assets);
    adoptImportName();
    pushHistory('Import');
    var pass = null;
    if (recipes.multicam && videos.length >= 2 && videos.length <= MULTICAM_MAX_ANGLES) {
      // The angles land when the plan answers, the import's sound files with them.
      pass = placeMulticam(videos, recipes, historyDepth(), assets.filter(function (a) { return a.kind !== 'video'; }));
    } else {
      setMulticamNote('');
      var sg = state.project.syncGroup;
      if (sg && !state.project.assets[sg.refAssetId]) state.project.syncGroup = null;
      layEndToEnd(assets);
      if (recipes.transcribe && videos.length) jobTranscribe(videos, recipes);
    }
    sizeTimeline();
    zoomFit();
    updateEmpty();
    seek(0);
    persistSession();
    return pass ? pass.then(function () { return assets; }) : assets;
  });
}

// ---------------------------------------------------------------- multi-camera pass

// Each pass is numbered as it begins and closed once it answered, whatever it answered.
export var multicamPassBegin = 0;
export var multicamPassAnswered = 0;
export function multicamPassOpen() { multicamPassBegin += 1; return multicamPassBegin; }
export function multicamPassClose(pass) { multicamPassAnswered = Math.max(multicamPassAnswered, pass); }
// The last pass's census ({ speaker_aware, reason }), null until a pass ran; the read asks it.
export var multicamCensus = null;
var MULTICAM_MIN_SEG_MS = 80;
var MULTICAM_SEGMENTS_MAX = 10000;
var MULTICAM_ERR_CHARS = 120;
var MULTICAM_FAIL_NOTE = 'the angle plan did not come back, so these angles are laid end to end and uncut. ' +
  'Every clip is still an ordinary clip you can move or delete.';
// The planner's refusal of files whose sounds match nothing of each other's: separate takes.
var MULTICAM_UNSYNCED_RE = /^Angles? [0-9, and]+ shares? no sound with angle 1\b/;
var MULTICAM_UNSYNCED_CHARS = 200;
var MULTICAM_UNSYNCED_NOTE = 'these files share no sound, so they are separate takes, not angles of one: they are laid end to end ' +
  'and nothing was cut between them. Every clip is still an ordinary clip you can move or delete.';
// An early note (the prescan's) is said only while its pass is the latest and has not answered.
function multicamEarlyNoteWins(pass) { return pass === multicamPassBegin && multicamPassAnswered < pass; }
export function multicamCapLine(n) {
  return 'Multicam is measured up to ' + MULTICAM_MAX_ANGLES + ' angles and this import has ' + n + '. ' +
    'Above the cap there is no sync and no angle cuts, so ' + MULTICAM_MAX_ANGLES + ' or fewer is the pass.';
}
// The note under the timeline bar ("Angle cuts: ..."); an empty text retracts it.
export function setMulticamNote(text) {
  var t = typeof text === 'string' ? text : '';
  var box = $('multicamText');
  if (box) box.textContent = t;
  show($('multicamNote'), !!t);
  return t;
}
export function showMulticamNote(result) { return setMulticamNote(marlowAngles().note(result)); }
export function multicamHow(result) { return marlowAngles().census(result); }
// The brief sentence the planner is handed: the typed one while it typed cleanly.
function importBrief() { return briefSentence(); }
// Captions the way the brief asks for them, else the project's own style.
function importCaptions() { return buildCaptionsForBrief(); }
// The prescan answers only with a refusal, and only while its pass is the latest and unanswered:
// its note goes under the bar and the refusal (as a plan that cannot follow the talker) to the
// caller's `onRefusal`. Its failure is only logged.
export function prescanMulticam(files, pass, onRefusal) {
  return invoke('trimhall_multicam_prescan', { files: files }).then(function (a) {
    var r = parseAnswer(a);
    if (!r || typeof r !== 'object' || Array.isArray(r) || r.verdict !== 'refuse') return false;
    if (!multicamEarlyNoteWins(pass)) return false;
    var refused = Object.assign({}, r, { speaker_aware: false });
    showMulticamNote(refused);
    if (typeof onRefusal === 'function') onRefusal(refused);
    return true;
  }).catch(function (e) {
    if (typeof console !== 'undefined' && console.log) console.log('prescan:', errText(e));
    return false;
  });
}
function numList(v, n) {
  var src = Array.isArray(v) ? v : [];
  var out = [];
  for (var i = 0; i < n; i++) out.push(isNum(src[i]) ? src[i] : 0);
  return out;
}
// The plan's shots ({ start_ms, end_ms, angle } on the angles' shared clock), read this far.
export function multicamSegments(r, plan) {
  var list = [r.shots, plan.shots, plan.segments, r.segments].filter(Array.isArray)[0] || [];
  return list.slice(0, MULTICAM_SEGMENTS_MAX).filter(function (s) {
    return s && typeof s === 'object' && isNum(s.start_ms) && isNum(s.end_ms) && s.end_ms > s.start_ms;
  }).sort(function (x, y) { return x.start_ms - y.start_ms; });
}
function angleLabel(a, k) {
  var stem = typeof a.name === 'string' ? a.name.replace(/\.[^.]*$/, '').trim() : '';
  return 'Angle ' + (stem || String.fromCharCode(65 + (k % 26)));
}
// One unbroken clip of the file's sound on A1 (a new sound track when A1 is taken there), as long
// as the span but never past the file; null when there is nothing to place.
export function placeDialogueAudio(asset, spanMs, name, opts) {
  opts = opts || {};
  if (!asset || asset.hasAudio !== true) return null;
  var srcIn = isNum(opts.srcIn) && opts.srcIn > 0 ? Math.round(opts.srcIn) : 0;
  var t0 = isNum(opts.t0) && opts.t0 > 0 ? Math.round(opts.t0) : 0;
  var len = isNum(spanMs) && spanMs > 0 ? spanMs : asset.dur;
  var srcOut = Math.round(Math.min(asset.dur, srcIn + len));
  if (!(srcOut > srcIn)) return null;
  var a1 = track('audio', 'A1');
  var end = t0 + (srcOut - srcIn);
  if (a1.clips.some(function (c) { return c.t0 < end && t0 < clipEnd(c); })) a1 = track('audio', nextAudioTrackName());
  var c = importClip(asset, t0);
  c.srcIn = srcIn;
  c.srcOut = srcOut;
  c.name = typeof name === 'string' && name ? name : 'Dialogue';
  a1.clips.push(c);
  sortTrack(a1);
  return c;
}
// The plan on the timeline: the sync group on the first file, one picture clip per shot on V1
// after what V1 holds (the angle index capped at the last file, each shot read at its angle's
// offset and kept inside the file, shots under 80 ms dropped, a shot continuing the clip before it
// on the same file extending it), each with its decision; then the reference mic. Answers the
// clips placed, with `fused`: the plan's boundaries that changed nothing and were joined away.
function applyMulticamPlan(videos, r) {
  var A = marlowAngles();
  var plan = A.planOf(r);
  var aware = A.speakerAware(r);
  var offs = numList(Array.isArray(r.offsets) ? r.offsets : plan.offsets, videos.length);
  // An angle that began before the first one moves the shared clock's start into every file.
  var lead = Math.max.apply(null, [0].concat(offs.map(function (o) { return -o; })));
  var starts = offs.map(function (o) { return lead + o; });
  var offsetMs = {};
  videos.forEach(function (a, i) { offsetMs[a.id] = offs[i] - offs[0]; });
  state.project.syncGroup = { refAssetId: videos[0].id, offsetMs: offsetMs };
  var v1 = state.project.tracks.filter(function (t) { return t.kind === 'video'; })[0] || track('video', 'V1');
  var base = 0;
  v1.clips.forEach(function (c) { base = Math.max(base, clipEnd(c)); });
  var reason = aware ? 'the talker is on this angle here' : 'the angles carry no speaker information, so this cut is paced on a pause';
  var placed = [];
  var prev = null;
  var reached = 0;
  var fused = 0;
  multicamSegments(r, plan).forEach(function (seg) {
    var k = Math.floor(isNum(seg.angle) ? seg.angle : 0);
    k = clamp(k, 0, videos.length - 1);
    var asset = videos[k];
    var a = Math.max(seg.start_ms, reached, 0);
    var srcIn = Math.max(0, a + starts[k]);
    var srcOut = Math.min(asset.dur, seg.end_ms + starts[k]);
    var t0 = base + a + (srcIn - (a + starts[k]));
    if (!(srcOut - srcIn >= MULTICAM_MIN_SEG_MS)) return;
    srcIn = Math.round(srcIn);
    srcOut = Math.round(srcOut);
    t0 = Math.round(t0);
    reached = t0 - base + (srcOut - srcIn);
    if (prev && prev.assetId === asset.id && Math.abs(prev.srcOut - srcIn) <= TOUCH_MS && Math.abs(clipEnd(prev) - t0) <= TOUCH_MS) {
      prev.srcOut = srcOut;
      fused++;
      return;
    }
    var c = importClip(asset, t0);
    c.srcIn = srcIn;
    c.srcOut = srcOut;
    c.aud = false;
    v1.clips.push(c);
    placed.push(c);
    prev = c;
    logDecision('angle', t0, reason, { label: angleLabel(asset, k) });
  });
  sortTrack(v1);
  var dur = isNum(r.duration_s) && r.duration_s > 0 ? r.duration_s * 1000 : placed.length ? reached : 0;
  placeDialogueAudio(videos[0], dur > 0 ? dur : null, 'Reference mic', { srcIn: starts[0], t0: base });
  placed.fused = fused;
  return placed;
}
// The plan's transcript words tagged with the reference file, speakers read from `spk`.
export function planWords(r, ref) {
  var tr = r.transcript;
  var list = Array.isArray(tr) ? tr : tr && typeof tr === 'object' && Array.isArray(tr.words) ? tr.words : [];
  if (!list.length) return [];
  return readWords(list.slice(0, READ_WORDS_MAX).map(function (w) {
    if (!w || typeof w !== 'object' || w.speaker !== undefined || !isNum(w.spk)) return w;
    return Object.assign({}, w, { speaker: w.spk });
  }), ref.id);
}
// The planner asked for a plan only, with the brief: its answer, or a throw with its sentence.
export function askAnglePlan(files) {
  return invoke('trimhall_anglecut', { files: files, outFilename: '', planOnly: true, brief: importBrief() }).then(function (a) {
    var r;
    try { r = parseAnswer(a); } catch (e) { throw new Error('the angle plan is not JSON'); }
    if (!r || typeof r !== 'object' || Array.isArray(r)) throw new Error('plan failed');
    if (!r.ok && !r.plan) throw new Error(typeof r.error === 'string' && r.error ? r.error : 'plan failed');
    return r;
  });
}
// A plan on the timeline with its note under the bar and the census the read asks for.
export function landAnglePlan(videos, r) {
  var placed = applyMulticamPlan(videos, r);
  var aware = marlowAngles().speakerAware(r);
  showMulticamNote(r);
  var plan = marlowAngles().planOf(r);
  multicamCensus = { speaker_aware: aware, reason: typeof plan.speaker_reason === 'string' ? plan.speaker_reason : null };
  state.jobs.census = {};
  videos.forEach(function (v) { state.jobs.census[v.id] = { speaker_aware: aware, speaker_reason: multicamCensus.reason }; });
  return placed;
}
// The multi-camera pass: the planner asked for a plan only, with the brief; the prescan running
// beside it. A plan that does not come back still lays every file down, end to end. Sound files
// of the same import (`others`) go on tracks of their own after the reference mic.
function placeMulticam(videos, recipes, historyAt, others) {
  recipes = recipes || {};
  others = Array.isArray(others) ? others : [];
  var busy = toast('Syncing angles + reading the room\u2026', { busy: true, ownSub: true });
  var pass = multicamPassOpen();
  var epoch = projectEpoch;
  var files = videos.map(function (a) { return a.path; });
  prescanMulticam(files, pass, function (refused) { busy.sub(multicamHow(refused)); });
  // The angles land in the import's own undo step unless something else was done meanwhile.
  var landing = function () { if (historyDepth() !== historyAt) pushHistory('Place the angles'); };
  return askAnglePlan(files).then(function (r) {
    if (projectStale(epoch)) {
      busy.remove();
      toast('Angle cut dropped', { sub: 'it was for the project you cleared' });
      return null;
    }
    landing();
    var placed = landAnglePlan(videos, r);
    layEndToEnd(others);
    var aware = marlowAngles().speakerAware(r);
    multicamPassClose(pass);
    var how = multicamHow(r);
    busy.done('Multicam cut: ' + placed.length + ' shots across ' + videos.length + ' angles',
      (aware ? 'following ' + how : how) + ' \u00b7 every cut editable');
    var words = planWords(r, videos[0]);
    if (words.length) {
      setTranscript(words, new Set(words.map(function (w) { return w.speaker; }).filter(isNum)).size);
      if (recipes.clean) { cleanAnalyze(); hearTranscribedSources().then(function () { cleanAnalyze(); }); }
      if (recipes.captions) importCaptions();
    } else if (recipes.transcribe) {
      jobTranscribe([videos[0]], recipes);
    }
    return placed;
  }, function (e) {
    if (projectStale(epoch)) { busy.remove(); return null; }
    var unsynced = MULTICAM_UNSYNCED_RE.test(errText(e));
    busy.fail(unsynced ? 'Not cut as angles: ' + shortText(errText(e), MULTICAM_UNSYNCED_CHARS)
      : 'Multicam failed: ' + shortText(errText(e), MULTICAM_ERR_CHARS));
    setMulticamNote(unsynced ? MULTICAM_UNSYNCED_NOTE : MULTICAM_FAIL_NOTE);
    state.project.syncGroup = null;
    multicamPassClose(pass);
    landing();
    layEndToEnd(videos.concat(others));
    if (recipes.transcribe) jobTranscribe(videos, recipes);
    return null;
  }).catch(function (e) {
    // A fault after the plan landed is said; what was laid down stays as it is.
    busy.fail('Multicam failed: ' + shortText(errText(e), MULTICAM_ERR_CHARS));
    return null;
  }).then(function (out) {
    sizeTimeline();
    zoomFit();
    updateEmpty();
    redrawAll();
    persistSession();
    return out;
  });
}

// ---------------------------------------------------------------- transcription

// One file's transcript: the analysis spine's transcribe payload when the spine is on, else the
// transcriber itself.
export function transcribeSource(path, lang) {
  return spineEnabled().then(function (on) {
    if (on) {
      return invoke('perception_analyze', { path: path, analyzers: ['transcribe'], params: { transcribe: { lang: lang } } })
        .then(function (a) {
          try { return readAnalyzer(a, 'transcribe', 'transcribe missing').payload; } catch (e) { throw new Error('perception spine: ' + errText(e)); }
        });
    }
    return invoke('trimhall_transcribe', { path: path, lang: lang }).then(function (a) {
      try { return parseAnswer(a); } catch (e) { throw new Error('the transcriber answered something that is not JSON'); }
    });
  });
}
// The files' transcripts one after another, for the project that asked: words of files not
// transcribed here stay; an answer for a project cleared meanwhile is dropped with its own line.
function jobTranscribe(assets, recipes) {
  recipes = recipes || {};
  var list = (Array.isArray(assets) ? assets : []).filter(function (a) { return a && typeof a.path === 'string' && a.path; });
  if (!list.length) return Promise.resolve(null);
  var epoch = projectEpoch;
  var busy = toast('Transcribing\u2026', { busy: true, ownSub: true, sub: 'on-device' });
  var words = [];
  var speakers = 0;
  var chain = Promise.resolve(ensureModelOnce());
  list.forEach(function (a) {
    chain = chain.then(function () {
      if (projectStale(epoch)) return null;
      return transcribeSource(a.path, 'en').then(function (payload) {
        var got = readWords(payload, a.id);
        words = words.concat(got.slice(0, Math.max(0, READ_WORDS_MAX - words.length)));
        speakers = Math.max(speakers, readCount(payload && payload.speakers) || 0);
      });
    });
  });
  return chain.then(function () {
    if (projectStale(epoch)) {
      busy.remove();
      toast('Transcript dropped', { sub: 'it was for the project you cleared' });
      return null;
    }
    var done = Object.create(null);
    list.forEach(function (a) { done[a.id] = true; });
    var kept = transcriptWords().filter(function (w) { return w && !done[w.assetId] && state.project.assets[w.assetId]; });
    var fresh = words.filter(function (w) { return state.project.assets[w.assetId]; });
    var all = kept.concat(fresh).slice(0, READ_WORDS_MAX);
    if (all.length || state.project.transcript) setTranscript(all, speakers);
    busy.done('Transcript ready \u00b7 ' + fresh.length + ' words', 'click words to jump, select to grab, delete to cut');
    if (recipes.clean) {
      cleanAnalyze();
      hearTranscribedSources().then(function () { cleanAnalyze(); });
    } else {
      hearTranscribedSources();
    }
    if (recipes.captions) importCaptions();
    return fresh.length;
  }, function (e) {
    if (projectStale(epoch)) {
      busy.remove();
      toast('Transcript dropped', { sub: 'it was for the project you cleared' });
      return null;
    }
    var said = transcribeFailure(e);
    busy.fail(said.text, said.sub);
    return null;
  });
}
// A stored transcript another transcriber version timed is not restored: its files are read again.
export function rereadStaleTranscript() {
  var assets = takeStaleTranscriptAssets().map(function (id) { return state.project.assets[id]; }).filter(Boolean);
  return jobTranscribe(assets, {});
}

// ---------------------------------------------------------------- picking files

var PICK_MAX = INGEST_MAX_FILES + 1;
var PICK_ERR_CHARS = 160;
var pickingMedia = false;
// The native Open panel for media, titled for an import. A press while a panel is up is ignored
// (null); a cancel is an empty list, quietly; a panel that cannot open is said. The guard is let
// go in every case.
export function pickMediaPaths() {
  if (pickingMedia) return Promise.resolve(null);
  pickingMedia = true;
  return invoke('trimhall_pick_media_multi', { purpose: 'import' }).then(function (a) {
    pickingMedia = false;
    var v = a;
    if (typeof v === 'string' && v.charAt(0) === '[') { try { v = JSON.parse(v); } catch (e) { v = []; } }
    var list = Array.isArray(v) ? v : typeof v === 'string' && v ? [v] : [];
    return list.slice(0, PICK_MAX).filter(function (p) { return typeof p === 'string' && p; });
  }, function (e) {
    pickingMedia = false;
    toast('The file picker did not open', { ms: 8000, sub: shortText(errText(e), PICK_ERR_CHARS) });
    return null;
  });
}
// Import: the picked files go to the recipe sheet.
export function doImport() {
  return pickMediaPaths().then(function (paths) {
    if (paths && paths.length) openIngest(paths);
    return paths;
  });
}

export var sessionUi = null;
// The account chip's session, made once at start-up; `onState` hears each change of the account.
export function startSessionUi(onState) {
  try {
    if (window.MarlowSession && typeof window.MarlowSession.create === 'function') {
      sessionUi = window.MarlowSession.create({ invoke: invoke, onState: onState });
    }
  } catch (e) { sessionUi = null; }
}
// The other local window shares the account store: coming forward re-reads it (a local read) and
// picks up a pairing poll, so a pairing done there shows here at once.
export function sessionWake() {
  if (!sessionUi) return;
  try {
    if (typeof sessionUi.refresh === 'function') sessionUi.refresh();
    if (typeof sessionUi.resumePolling === 'function') sessionUi.resumePolling();
  } catch (e) { /* the chip keeps its last state */ }
}

// What this file does for the files it builds on (callsInto in base.js).
sessionCalls.by({ setMulticamNote: setMulticamNote, rereadStaleTranscript: rereadStaleTranscript });
shortcutCalls.by({ doImport: doImport });
readCalls.by({ ensureModelOnce: ensureModelOnce });
