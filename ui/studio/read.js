// The read and what follows it: the analyzers' progress rows, the holds it lays on the timeline,
// the clean pass with its dead-air choice, and the plan's promises kept as holds.
import '../word-ids.js';
import '../reactions.js';
import '../the-read.js';
import { CLEAN_RULES, MIN_SHOT_MS } from './modules.js';
import { errText, invoke, listen, NATIVE, parseAnswer } from './native.js';
import { $, callsInto, clamp, counted, show, toast, within } from './base.js';
import { allClips, clipCount, projDur, redrawAll, snapshot, sortTrack, state, stateCalls } from './state.js';
import { asOneEdit } from './history.js';
import { finiteOr, persistSession, projectEpoch, projectStale, sessionCalls, TRANSCRIBE_VERSION } from './session.js';
import { clipEnd, heldSpanOnTimeline, noteMergeRanges, rippleCutRange, modelCalls, shiftDecisions } from './timeline/model.js';
import { fmtMSS, isNum, sourceIndex, srcToTl } from './timeline/drawing.js';
import { renderTranscript } from './transcript.js';
import { seek } from './playback.js';
import { isEscapeKey } from './shortcuts.js';

// The calls into files that build on this one (callsInto in base.js says how): the speech model
// made ready before a read.
export var readCalls = callsInto('studio/read.js', ['ensureModelOnce']);

// ---------------------------------------------------------------- the read

// The read asks the on-device model first; a model server with no model here answers with this,
// and the read goes on on the deterministic floor.
var READ_AFM_OFF = 'apple on-device model unavailable';
var READ_AFM_LABEL = 'No on-device model here';
var READ_AFM_SENTENCE = 'THE READ asks the local model server on this computer first, and it has no model here, ' +
  'so this read ran on the deterministic floor.';
var READ_ANALYZER_LABELS = { transcribe: 'Transcript', prosody: 'Prosody', semantics: 'Topics', audio_energy: 'Energy',
  read: 'Reading', figurefollow: 'Subject', camwatch: 'Angles' };
export var READ_ROWS_MAX = 200;
export var READ_WORDS_MAX = 400000;
var READ_STOP_CHARS = 160;
export var READ_TOAST_CHARS = 140;
function readAfmUnavailable(e) { return errText(e).toLowerCase().indexOf(READ_AFM_OFF) !== -1; }
var readSeq = 0;
function readFresh() {
  readSeq += 1;
  return { seq: readSeq, rows: [], byId: Object.create(null), ledger: null, prosody: null, view: null, edits: [], running: false,
    t0: 0, listening: null, floor: false, rowsOpen: false, firstWordsMs: null, reflowMs: null, holds: [] };
}
state.read = readFresh();
function secs1(ms) { return (Math.max(0, finiteOr(Number(ms), 0)) / 1000).toFixed(1); }
function nowMs() { return typeof performance !== 'undefined' && performance && performance.now ? performance.now() : Date.now(); }
// One progress row, made on first mention and changed in place after; rows past the bound are
// not made (a child that names endless windows cannot grow the panel without end).
function readRow(id, patch) {
  var row = state.read.byId[id];
  if (!row) {
    if (state.read.rows.length >= READ_ROWS_MAX) return null;
    row = { id: id, label: id, state: 'pending', note: '', ms: null };
    state.read.byId[id] = row;
    state.read.rows.push(row);
  }
  Object.keys(patch || {}).forEach(function (k) { row[k] = patch[k]; });
  renderRead();
  return row;
}
export function readCount(v) { return typeof v === 'number' && isFinite(v) && v >= 0 ? Math.floor(v) : null; }
// What an analyzer's summary carries, as the row's note.
function readSummaryNote(s) {
  if (!s || typeof s !== 'object') return '';
  if (readCount(s.words) !== null) return readCount(s.words) + ' words';
  if (readCount(s.claims) !== null || readCount(s.beats) !== null) {
    return (readCount(s.claims) || 0) + ' claims, ' + (readCount(s.beats) || 0) + ' beats, ' +
      (typeof s.backend === 'string' ? s.backend : 'unknown');
  }
  if (readCount(s.frames) !== null) return readCount(s.frames) + ' frames';
  if (readCount(s.segments) !== null) return readCount(s.segments) + ' segments';
  if (readCount(s.points) !== null) return readCount(s.points) + ' points';
  return '';
}
export function shortText(v, n) {
  var s = String(v === undefined || v === null ? '' : v);
  return s.length > n ? s.slice(0, n) : s;
}
export function onPerceptionProgress(ev) {
  var p = ev && typeof ev === 'object' && ev.payload !== undefined ? ev.payload : ev;
  if (typeof p === 'string') { try { p = JSON.parse(p); } catch (e) { return false; } }
  if (!p || typeof p !== 'object') return false;
  if (p.stage !== 'analyzer' && p.stage !== 'read') {
    if (NATIVE) { try { NATIVE.push(p); } catch (e) { /* a malformed line is not the read's */ } }
    return false;
  }
  if (!state.read.running) return false;
  if (p.stage === 'analyzer') {
    var name = typeof p.name === 'string' && p.name ? shortText(p.name, 60) : 'analyzer';
    var id = 'an:' + name;
    var label = Object.prototype.hasOwnProperty.call(READ_ANALYZER_LABELS, name) ? READ_ANALYZER_LABELS[name] : name;
    if (p.phase === 'start') return !!readRow(id, { label: label, state: 'running' });
    if (p.phase !== 'done') return false;
    if (p.ok === false) return !!readRow(id, { label: label, state: 'failed', note: shortText(p.error || p.note || 'no cause given', READ_STOP_CHARS) });
    var had = state.read.byId[id];
    var note = p.cached === true && had && had.note ? had.note : readSummaryNote(p.summary) || (p.cached === true ? 'already analyzed' : '');
    var ms = readCount(p.wall_ms);
    return !!readRow(id, { label: label, state: 'done', note: note, ms: ms });
  }
  if (p.phase === 'plan') {
    return !!readRow('rd:plan', { label: (readCount(p.windows) || 0) + ' windows of about ' + (readCount(p.words_per_window) || 0) + ' words',
      state: 'done', note: (readCount(p.tokens) || 0) + ' tokens at the widest, ceiling ' + (readCount(p.ceiling) || 0) });
  }
  if (p.phase === 'window') {
    var i = readCount(p.i);
    var n = readCount(p.n);
    if (i === null || n === null) return false;
    return !!readRow('rd:win:' + i, { label: 'Window ' + i + ' of ' + n, state: p.ok === false ? 'failed' : 'done',
      ms: readCount(p.wall_ms), note: p.ok === false ? shortText(p.error || 'no cause given', READ_STOP_CHARS) : '' });
  }
  if (p.phase === 'reduce') return !!readRow('rd:reduce', { label: 'Writing the read', state: 'running' });
  if (p.phase === 'done') return !!readRow('rd:reduce', { label: 'Writing the read', state: 'done', ms: readCount(p.wall_ms) });
  return false;
}
// The progress listener, attached once; a second caller joins the attach in flight.
function readListen() {
  if (!state.read.listening) state.read.listening = listen('perception-progress', onPerceptionProgress);
  return state.read.listening;
}
// The analyzers' entry of one answer: its payload parsed, or an error in its own words.
export function readAnalyzer(answer, name, missing) {
  var doc;
  try { doc = parseAnswer(answer); } catch (e) { throw new Error('the analysis answered something that is not JSON'); }
  var entry = doc && typeof doc === 'object' && doc.analyzers && typeof doc.analyzers === 'object' ? doc.analyzers[name] : null;
  if (!entry || typeof entry !== 'object') throw new Error(missing);
  if (entry.ok !== true) throw new Error(typeof entry.error === 'string' && entry.error ? entry.error : missing);
  var payload = entry.payload;
  if (typeof payload === 'string') {
    try { payload = JSON.parse(payload); } catch (e) { throw new Error(name + ' answered something that is not JSON'); }
  }
  if (!payload || typeof payload !== 'object') throw new Error(missing);
  return { payload: payload, doc: doc };
}
// The transcriber's words as the page keeps them: text, times in source ms, the asset they belong
// to; a word without a text or with times that do not make a span is dropped.
export function readWords(payload, assetId) {
  var src = Array.isArray(payload) ? payload : payload && Array.isArray(payload.words) ? payload.words : null;
  if (!src) throw new Error('transcript missing');
  var out = [];
  for (var i = 0; i < src.length && out.length < READ_WORDS_MAX; i++) {
    var w = src[i];
    if (!w || typeof w !== 'object' || typeof w.text !== 'string') continue;
    var a = w.start_ms;
    var b = w.end_ms;
    if (!isNum(a) || !isNum(b) || a < 0 || b < a) continue;
    var word = { text: w.text, start_ms: a, end_ms: b, assetId: assetId };
    if (isNum(w.speaker) && w.speaker >= 0) word.speaker = Math.floor(w.speaker);
    if (typeof w.id === 'string' && w.id) word.id = w.id;
    out.push(word);
  }
  return out;
}
export function setTranscript(words, speakers) {
  state.project.transcript = { words: Array.isArray(words) ? words : [], speakers: readCount(speakers) || 0,
    transcribe: TRANSCRIBE_VERSION };
  renderTranscript();
  if (typeof persistSession === 'function') persistSession();
}
// The import list as the read's angles: the read asset first.
export function readAngles(asset) {
  var census = state.jobs && state.jobs.census && typeof state.jobs.census === 'object' ? state.jobs.census : null;
  var aware = function (a) {
    var c = census && census[a.id] && typeof census[a.id] === 'object' ? census[a.id] : null;
    return { speaker_aware: !!(c && c.speaker_aware === true),
      speaker_reason: c && typeof c.speaker_reason === 'string' ? c.speaker_reason : null };
  };
  var out = [];
  var first = aware(asset);
  out.push({ label: asset.name, index: 0, read: true, role: 'sound and picture', speaker_aware: first.speaker_aware,
    speaker_reason: first.speaker_reason });
  Object.keys(state.project.assets).forEach(function (id) {
    var a = state.project.assets[id];
    if (!a || a === asset || a.kind !== 'video') return;
    var s = aware(a);
    out.push({ label: a.name, index: out.length, read: false, role: 'picture', speaker_aware: s.speaker_aware,
      speaker_reason: s.speaker_reason });
  });
  return out;
}
// The ledger the plan re-flows from: the read's own, with the page's words (given ids when they
// have none) and the read module's sentences.
function readLedgerFrom(payload, words, angles, energy) {
  var R = window.MarlowRead;
  var plain = words.map(function (w) {
    var o = { text: w.text, start_ms: w.start_ms, end_ms: w.end_ms };
    if (w.id) o.id = w.id;
    if (w.speaker !== undefined) o.speaker = w.speaker;
    return o;
  });
  var env = [];
  if (energy && Array.isArray(energy.energy) && Number(energy.hop_seconds) > 0 && isFinite(Number(energy.hop_seconds))) {
    var hop = Number(energy.hop_seconds);
    env = energy.energy.map(function (v, i) { return { t_ms: i * hop * 1000, rms: isNum(v) ? v : 0 }; });
  }
  return R.buildLedger(plain, Array.isArray(payload.records) ? payload.records : [],
    { backend: typeof payload.backend === 'string' ? payload.backend : 'unknown', angles: angles, energy: env });
}
export function readAsset() {
  var all = Object.keys(state.project.assets).map(function (id) { return state.project.assets[id]; }).filter(Boolean);
  return all.filter(function (a) { return a.kind === 'video'; })[0] || all[0] || null;
}
function readStopped(msg) {
  var m = shortText(msg, READ_STOP_CHARS);
  readRow('stop', { label: 'The read stopped', state: 'failed', note: m });
}
export function runTheRead() {
  var R = window.MarlowRead;
  if (state.read.running) return Promise.resolve(false);
  var asset = readAsset();
  if (!asset) { toast('Import something first'); return Promise.resolve(false); }
  if (!R || typeof R.buildLedger !== 'function') { toast('The read is missing from this build'); return Promise.resolve(false); }
  var listening = state.read.listening;
  state.read = readFresh();
  state.read.listening = listening;
  state.read.running = true;
  state.read.t0 = nowMs();
  renderRead();
  readListen();
  var epoch = projectEpoch;
  var busy = toast('Reading\u2026', { busy: true, ownSub: true, sub: 'on-device, no network' });
  var cleared = function () { if (projectStale(epoch)) throw { cleared: true }; };
  var words = null;
  var angles = readAngles(asset);
  var ask = function (backend) {
    return invoke('perception_analyze', { path: asset.path, analyzers: ['transcribe', 'prosody', 'audio_energy', 'read'],
      params: { transcribe: { lang: 'en' }, read: { backend: backend, energy: '1', angles: JSON.stringify(angles) } } })
      .then(function (a) { return readAnalyzer(a, 'read', 'the read answered nothing'); });
  };
  return Promise.resolve(readCalls.ensureModelOnce()).then(function () {
    cleared();
    readRow('an:transcribe', { label: 'Transcript', state: 'running' });
    return invoke('perception_analyze', { path: asset.path, analyzers: ['transcribe'], params: { transcribe: { lang: 'en' } } });
  }).then(function (a) {
    cleared();
    var got = readAnalyzer(a, 'transcribe', 'transcript missing');
    words = readWords(got.payload, asset.id);
    setTranscript(words, got.payload.speakers);
    state.read.firstWordsMs = nowMs() - state.read.t0;
    readRow('an:transcribe', { label: 'Transcript', state: 'done',
      note: words.length + ' words, on screen in ' + secs1(state.read.firstWordsMs) + 's' });
    return ask('afm').catch(function (e) {
      if (!readAfmUnavailable(e)) throw e;
      cleared();
      state.read.floor = true;
      readRow('afm', { label: READ_AFM_LABEL, state: 'failed', note: READ_AFM_SENTENCE });
      busy.sub('reading on the deterministic floor instead');
      return ask('deterministic');
    });
  }).then(function (got) {
    cleared();
    var energy = null;
    var prosody = null;
    try { energy = readAnalyzer(got.doc, 'audio_energy', '').payload; } catch (e) { energy = null; }
    try { prosody = readAnalyzer(got.doc, 'prosody', '').payload; } catch (e) { prosody = null; }
    state.read.ledger = readLedgerFrom(got.payload, words, angles, energy);
    state.read.prosody = prosody;
    state.read.view = R.read(state.read.ledger, []);
    if (typeof got.payload.backend === 'string') state.read.view.backend = got.payload.backend;
    state.read.rowsOpen = false;
    state.read.running = false;
    state.read.holds = planHoldsApply(state.read.view.plan);
    renderRead();
    var panel = $('readpanel');
    if (panel) panel.scrollTop = 0;
    var claims = state.read.view.read && isNum(state.read.view.read.claims) ? state.read.view.read.claims : 0;
    var beats = state.read.view.plan && Array.isArray(state.read.view.plan.beats) ? state.read.view.plan.beats.length : 0;
    busy.done('Read in ' + secs1(nowMs() - state.read.t0) + 's' + (state.read.floor ? ' (deterministic floor)' : ''),
      'words in ' + secs1(state.read.firstWordsMs) + 's, ' + claims + ' claims, ' + beats + ' beats');
    return true;
  }).catch(function (e) {
    state.read.running = false;
    if ((e && e.cleared) || projectStale(epoch)) {
      busy.remove();
      state.read.rows = [];
      state.read.byId = Object.create(null);
      renderRead();
      toast('The read stopped', { sub: 'it was for the project you cleared' });
      return false;
    }
    var msg = errText(e);
    readStopped(msg);
    busy.fail('The read stopped: ' + shortText(msg, READ_TOAST_CHARS));
    return false;
  });
}
export function readRowsToggle(open) {
  state.read.rowsOpen = open === undefined ? !state.read.rowsOpen : !!open;
  renderRead();
  return state.read.rowsOpen;
}
function readSeek(ms) { seek(clamp(finiteOr(Number(ms), 0), 0, projDur())); }
function readGoto(section) {
  var panel = $('readpanel');
  var el = $(section === 'plan' ? 'readPlanHead' : 'readLinesHead');
  if (panel && el && isNum(el.offsetTop)) panel.scrollTop = el.offsetTop;
  return !!el;
}
var READ_MARKS = { done: '\u2713', running: '\u203a', failed: '\u26a0', pending: '\u00b7' };
function readEl(tag, cls, text) {
  var el = document.createElement(tag);
  if (cls) el.className = cls;
  if (text !== undefined) el.textContent = String(text);
  return el;
}
// Enter and Space on the panel's own controls act here and never reach the page's keys.
function readKeys(el, fn) {
  el.setAttribute('tabindex', '0');
  el.addEventListener('click', fn);
  el.addEventListener('keydown', function (e) {
    if (e.key !== 'Enter' && e.key !== ' ') return;
    if (e.preventDefault) e.preventDefault();
    if (e.stopPropagation) e.stopPropagation();
    fn();
  });
}
function readRowEl(r) {
  var el = readEl('div', 'readrow ' + r.state);
  el.appendChild(readEl('span', 'mark', READ_MARKS[r.state] || READ_MARKS.pending));
  el.appendChild(readEl('span', 'label', r.label));
  if (r.note) el.appendChild(readEl('span', 'note', r.note));
  if (isNum(r.ms)) el.appendChild(readEl('span', 'ms', secs1(r.ms) + 's'));
  return el;
}
// The folded line's words: steps and failures, and whether it opens or closes them.
function readFoldLine() {
  var failed = state.read.rows.filter(function (r) { return r.state === 'failed'; }).length;
  return state.read.rows.length + ' steps' + (failed ? ', ' + failed + ' of them failed' : '');
}
function renderRead() {
  var box = $('readpanel');
  if (!box) return 0;
  while (box.firstChild) box.removeChild(box.firstChild);
  var v = state.read.view;
  var landed = !!v && !state.read.running;
  box.classList.toggle('result', landed);
  if (!landed) {
    state.read.rows.forEach(function (r) { box.appendChild(readRowEl(r)); });
    return state.read.rows.length;
  }
  var fold = readEl('div', 'readfold');
  fold.appendChild(readEl('span', 'label', readFoldLine()));
  fold.appendChild(readEl('span', 'note', state.read.rowsOpen ? 'Hide what it did' : 'Show what it did'));
  var total = state.read.rows.reduce(function (s, r) { return s + (isNum(r.ms) ? r.ms : 0); }, 0);
  fold.appendChild(readEl('span', 'ms', secs1(total) + 's'));
  readKeys(fold, function () { readRowsToggle(); });
  box.appendChild(fold);
  state.read.rows.forEach(function (r) { if (state.read.rowsOpen || r.state === 'failed') box.appendChild(readRowEl(r)); });
  var beats = v.plan && Array.isArray(v.plan.beats) ? v.plan.beats : [];
  var chips = readEl('div', 'readchips');
  var c1 = readEl('span', 'chip', 'The read');
  readKeys(c1, function () { readGoto('read'); });
  var c2 = readEl('span', 'chip', 'The plan, ' + beats.length + ' beats');
  readKeys(c2, function () { readGoto('plan'); });
  chips.appendChild(c1);
  chips.appendChild(c2);
  chips.appendChild(readEl('span', 'backend', v.backend || 'unknown'));
  box.appendChild(chips);
  var head = readEl('h4', '', 'The read');
  head.id = 'readLinesHead';
  box.appendChild(head);
  var lines = v.read && Array.isArray(v.read.lines) ? v.read.lines : [];
  lines.forEach(function (l) {
    var row = readEl('div', 'readline');
    var at = l && isNum(l.start_ms) ? l.start_ms : null;
    if (l && l.tc) {
      var tc = readEl('span', 'tc', l.tc);
      if (at !== null) tc.addEventListener('click', function () { readSeek(at); });
      row.appendChild(tc);
    }
    row.appendChild(readEl('span', 'text', l && l.text !== undefined ? l.text : ''));
    box.appendChild(row);
  });
  var ph = readEl('h4', '', 'The plan');
  ph.id = 'readPlanHead';
  box.appendChild(ph);
  beats.forEach(function (b, i) {
    var row = readEl('div', 'readbeat');
    row.appendChild(readEl('span', 'fn', b && b.function));
    var line = readEl('span', 'line', b && b.line);
    line.addEventListener('click', function () { readEditBeat(i); });
    row.appendChild(line);
    row.appendChild(readEl('span', 'keep', 'will not touch ' + secs1(b && b.not_touched_ms) + 's here'));
    box.appendChild(row);
  });
  var refusals = v.plan && Array.isArray(v.plan.refusals) ? v.plan.refusals : [];
  if (refusals.length) {
    box.appendChild(readEl('h4', '', 'Would not do'));
    refusals.forEach(function (r) { box.appendChild(readEl('div', 'readrefusal', r && r.text)); });
  }
  var foot = [v.backend || 'unknown', (Array.isArray(v.windows) ? v.windows.length : 0) + ' windows'];
  if (v.fill && isNum(v.fill.of) && v.fill.of > 0) foot.push(v.fill.filled + ' of ' + v.fill.of + ' fields');
  if (state.read.reflowMs !== null) foot.push('re-flowed in ' + state.read.reflowMs.toFixed(2) + 'ms off the ledger, no re-read');
  box.appendChild(readEl('div', 'readfoot', foot.join(' \u00b7 ')));
  return beats.length;
}
// A beat's line changed by hand is one edit named by its beat: the plan re-flows from the ledger
// and the edits (no re-read) and its promises are held again on the clips.
export function readCommitBeat(i, text) {
  var rd = state.read;
  var beats = rd.view && rd.view.plan && Array.isArray(rd.view.plan.beats) ? rd.view.plan.beats : [];
  var t = String(text === undefined || text === null ? '' : text).trim();
  if (!rd.ledger || !beats[i] || !t || t === beats[i].line) return false;
  var edits = rd.edits.filter(function (e) { return !(e && e.beat === i && e.text !== undefined); });
  edits.push({ beat: i, text: t });
  var fn = typeof beats[i].function === 'string' ? beats[i].function.trim() : '';
  asOneEdit('Plan line' + (fn ? ': ' + fn : ''), function () { readReflow(edits, true); });
  return true;
}
// The plan re-flowed from the ledger and `edits`; `hold` puts its promises on the clips again (an
// undo or redo brings the clips' holds back with the timeline, so it does not).
function readReflow(edits, hold) {
  var rd = state.read;
  rd.edits = edits;
  var plan = window.MarlowRead.reflowPlan(rd.ledger, rd.edits);
  rd.reflowMs = isNum(plan.reflow_ms) ? plan.reflow_ms : 0;
  rd.view.plan = plan;
  if (hold) rd.holds = planHoldsApply(plan);
  renderRead();
}
// An undo or redo puts the read's hand-changed lines back as they stood.
export function planEditsLanded(edits) {
  if (!state.read.ledger || !state.read.view || !Array.isArray(edits)) return;
  readReflow(edits, false);
}
function readEditBeat(i) {
  var box = $('readpanel');
  var beats = state.read.view && state.read.view.plan && Array.isArray(state.read.view.plan.beats) ? state.read.view.plan.beats : [];
  if (!box || !beats[i]) return null;
  var field = document.createElement('input');
  field.value = String(beats[i].line || '');
  var over = false;
  var finish = function (keep) {
    if (over) return;
    over = true;
    if (!keep || !readCommitBeat(i, field.value)) renderRead();
  };
  field.addEventListener('keydown', function (e) {
    if (e.stopPropagation) e.stopPropagation();
    if (e.key === 'Enter') finish(true);
    else if (isEscapeKey(e)) finish(false);
  });
  field.addEventListener('keyup', function (e) {
    if (e.stopPropagation) e.stopPropagation();
    if (isEscapeKey(e)) finish(false);
  });
  field.addEventListener('blur', function () { finish(true); });
  var rows = box.querySelectorAll ? box.querySelectorAll('.readbeat .line') : [];
  var line = rows[i];
  if (line && line.parentNode) line.parentNode.replaceChild(field, line); else box.appendChild(field);
  if (typeof field.focus === 'function') field.focus();
  return field;
}

// ---------------------------------------------------------------- holds on the timeline

// Every held part of every clip where it plays, unmerged: clip, track, plan promise or typed hold,
// label and plan line; by start, then clip id.
function holdSpansDetailed() {
  var out = [];
  state.project.tracks.forEach(function (t) {
    t.clips.forEach(function (c) {
      if (c.protect) {
        out.push({ a: c.t0, b: clipEnd(c), clipId: c.id, track: t.name, plan: false, label: null, planLine: null });
        return;
      }
      (Array.isArray(c.hold) ? c.hold : []).forEach(function (span) {
        var on = heldSpanOnTimeline(c, span);
        if (!on) return;
        var plan = !!span && span.src === 'plan';
        out.push({ a: on[0], b: on[1], clipId: c.id, track: t.name, plan: plan,
          label: plan && typeof span.label === 'string' ? span.label : null,
          planLine: plan && typeof span.planLine === 'string' ? span.planLine : null });
      });
    });
  });
  return out.sort(function (x, y) { return x.a - y.a || (x.clipId < y.clipId ? -1 : x.clipId > y.clipId ? 1 : 0); });
}
// The same merged across clips (within 1 ms), as [a, b] pairs.
export function noteProtectedSpans() {
  var out = [];
  holdSpansDetailed().forEach(function (s) {
    var last = out[out.length - 1];
    if (last && s.a <= last[1] + 1) last[1] = Math.max(last[1], s.b);
    else out.push([s.a, s.b]);
  });
  return out;
}
export function overlapsAny(r, spans) {
  return spans.some(function (h) { return h[0] < r[1] && r[0] < h[1]; });
}
var PLAN_LINE_SHOWN = 120;
// The refusal for ranges a hold covers: the plan's promise when one is among the spans, else the
// sentence given. Recorded as the last refusal and said once.
export function holdRangeRefuse(ranges, sentence, outcome) {
  var spans = holdSpansDetailed().filter(function (s) { return overlapsAny([s.a, s.b], ranges); });
  var plan = spans.filter(function (s) { return s.plan && s.label; })[0];
  var why;
  var sub;
  if (plan) {
    why = 'That is inside the ' + plan.label + ' the plan will not touch, so nothing was ' + (outcome || 'cut');
    var line = plan.planLine || '';
    if (line.length > PLAN_LINE_SHOWN) line = line.slice(0, PLAN_LINE_SHOWN - 3) + '...';
    sub = (line ? line + ' \u00b7 ' : '') + 'say \u201crelease the ' + plan.label + '\u201d first';
  } else {
    why = sentence;
    sub = 'say \u201crelease this\u201d first';
  }
  state.ui.refusalSeq = (state.ui.refusalSeq || 0) + 1;
  state.ui.lastRefusal = { why: why, planLine: plan ? plan.planLine : null, sub: sub, seq: state.ui.refusalSeq };
  toast(why, { ms: 4600, sub: sub });
  return why;
}

// ---------------------------------------------------------------- clean pass

var PREFS_NS = 'studio-prefs';
var DEAD_AIR_KEY = 'dead-air';
export var deadAirId = CLEAN_RULES.DEAD_AIR_DEFAULT;
function deadAirPreset(id) { return CLEAN_RULES.deadAirPreset(id); }
export function deadAirMs() { return deadAirPreset(deadAirId).ms; }
function deadAirPad(gap) { return CLEAN_RULES.deadAirPad(gap, deadAirId); }
export function deadAirSentence(id) {
  var p = deadAirPreset(id);
  return p.label + ' \u00b7 cuts pauses longer than ' + (p.ms / 1000).toFixed(2) + 's \u00b7 ' + p.hint;
}
function deadAirKnown(id) {
  return typeof id === 'string' && CLEAN_RULES.DEAD_AIR.some(function (p) { return p.id === id; });
}
// The dead-air selectors: the Clean popover's and the empty stage's.
var DEAD_AIR_SELECTORS = ['cleanDeadAir', 'deadAirSel'];
export function deadAirSelectors() {
  return DEAD_AIR_SELECTORS.map(function (id) { return $(id); }).filter(Boolean);
}
function deadAirMark() {
  deadAirSelectors().forEach(function (sel) {
    if (!sel.childNodes.length) {
      CLEAN_RULES.DEAD_AIR.forEach(function (p) {
        var o = document.createElement('option');
        o.value = p.id;
        o.textContent = p.label;
        sel.appendChild(o);
      });
    }
    sel.value = deadAirId;
  });
  var hint = $('cleanDeadAirHint');
  if (hint) hint.textContent = deadAirSentence(deadAirId);
}
// A preset chosen: every selector shows it, the findings are made again (the pad is baked into
// each), again once missing envelopes land, and the choice is kept for the next window.
export function setDeadAir(id) {
  if (!deadAirKnown(id)) return Promise.resolve(false);
  deadAirId = id;
  deadAirMark();
  if (transcriptWords().length) cleanAnalyze();
  var heard = hearTranscribedSources();
  var stored = invoke('kv_put', { namespace: PREFS_NS, key: DEAD_AIR_KEY, value: id }).then(function () { return true; }, function (e) {
    toast('The dead-air choice could not be kept for next time', { ms: 5000, sub: errText(e) });
    return false;
  });
  return Promise.all([heard, stored]).then(function (r) { return r[1]; });
}
export function initDeadAir() {
  deadAirMark();
  return invoke('kv_get', { namespace: PREFS_NS, key: DEAD_AIR_KEY }).then(function (v) {
    if (deadAirKnown(v)) { deadAirId = v; deadAirMark(); }
    return deadAirId;
  }, function () { return deadAirId; });
}

export function transcriptWords() {
  var tr = state.project.transcript;
  return tr && Array.isArray(tr.words) ? tr.words : [];
}
export function acoustics() {
  if (!state.jobs.acoustics || typeof state.jobs.acoustics !== 'object') state.jobs.acoustics = Object.create(null);
  return state.jobs.acoustics;
}
var acousticsInFlight = Object.create(null);
var spineAsked = null;
export function spineEnabled() {
  if (!spineAsked) {
    spineAsked = invoke('perception_spine_enabled', {}).then(function (a) {
      return a === true || (!!a && typeof a === 'object' && a.enabled === true);
    }, function () { spineAsked = null; return false; });
  }
  return spineAsked;
}
// One file's envelope answer, through the analysis spine when it is on.
export function acousticSource(a) {
  return spineEnabled().then(function (on) {
    if (on) {
      return invoke('perception_analyze', { path: a.path, analyzers: ['audio_energy'] }).then(function (ans) {
        return readAnalyzer(ans, 'audio_energy', 'no envelope').payload;
      });
    }
    return invoke('analyze_audio_perception', { path: a.path }).then(parseAnswer);
  });
}
// The answer as an envelope: a non-empty energy list, a positive hop and a positive speech
// reference, else null (the pass then works from the transcript alone).
export function envelopeFrom(p) {
  if (!p || typeof p !== 'object' || !Array.isArray(p.energy) || !p.energy.length) return null;
  var hop = p.hop_seconds;
  if (!isNum(hop) || !(hop > 0)) return null;
  var energy = p.energy.map(function (v) { return isNum(v) ? v : NaN; });
  var ref = CLEAN_RULES.acousticRef(energy);
  if (!isNum(ref) || !(ref > 0)) return null;
  return { energy: energy, hopMs: hop * 1000, ref: ref };
}
// Every asset with a path and sound not heard yet, one analysis per file at a time; a second
// caller waits on the same one. The first answer to land is kept.
export function loadAcoustics(assets) {
  var env = acoustics();
  return Promise.all((Array.isArray(assets) ? assets : []).map(function (a) {
    if (!a || typeof a.path !== 'string' || !a.path || a.hasAudio !== true) return null;
    if (Object.prototype.hasOwnProperty.call(env, a.id)) return env[a.id];
    if (acousticsInFlight[a.id]) return acousticsInFlight[a.id];
    var epoch = projectEpoch;
    var p = acousticSource(a).then(envelopeFrom, function () { return null; }).then(function (got) {
      delete acousticsInFlight[a.id];
      if (projectStale(epoch)) return null;
      var now = acoustics();
      if (!Object.prototype.hasOwnProperty.call(now, a.id)) now[a.id] = got;
      return now[a.id];
    });
    acousticsInFlight[a.id] = p;
    return p;
  }));
}
export function transcribedAssets() {
  var seen = Object.create(null);
  var out = [];
  transcriptWords().forEach(function (w) {
    var a = w && typeof w.assetId === 'string' ? state.project.assets[w.assetId] : null;
    if (a && !seen[a.id]) { seen[a.id] = true; out.push(a); }
  });
  return out;
}
function acousticsMissing() {
  var env = acoustics();
  return transcribedAssets().filter(function (a) {
    return a.hasAudio === true && !Object.prototype.hasOwnProperty.call(env, a.id);
  });
}
export function hearTranscribedSources() {
  var missing = acousticsMissing();
  if (!missing.length) return Promise.resolve(false);
  return loadAcoustics(missing).then(function () {
    var job = state.jobs.clean;
    if (job && !job.applied) cleanAnalyze();
    return true;
  });
}
export function envelopeOf(id) {
  var env = acoustics();
  return Object.prototype.hasOwnProperty.call(env, id) ? env[id] : undefined;
}
function acousticGapLevelDb(id, a, b) {
  var e = envelopeOf(id);
  return e ? CLEAN_RULES.acousticLevelDb(e.energy, e.hopMs, a, b, e.ref) : null;
}
function acousticGapPeakDb(id, a, b) {
  var e = envelopeOf(id);
  return e ? CLEAN_RULES.acousticPeakDb(e.energy, e.hopMs, a, b, e.ref) : null;
}
// Undefined without an envelope, so the transcript's own bounds stand; null when the envelope
// heard no silence there, so the gap is not cut.
function acousticGapRun(id, a, b) {
  var e = envelopeOf(id);
  return e ? CLEAN_RULES.silentRunIn(e, a, b) : undefined;
}
function cleanItemOfAsset(f) {
  var out = {};
  Object.keys(f).forEach(function (k) { if (k !== 'key') out[k] = f[k]; });
  out.assetId = f.key;
  out.key = f.key;
  return out;
}
export function cleanAnalyze() {
  var words = transcriptWords();
  var items = CLEAN_RULES.analyzeWords(words, { padFor: deadAirPad, levelDb: acousticGapLevelDb, peakDb: acousticGapPeakDb,
    silentRun: acousticGapRun });
  var env = acoustics();
  Object.keys(env).forEach(function (id) {
    if (!env[id] || !state.project.assets[id]) return;
    var own = words.filter(function (w) { return w && w.assetId === id; });
    items = items.concat(CLEAN_RULES.silenceItemsFromEnvelope(id, env[id], deadAirPad, own));
  });
  state.jobs.clean = { items: items.map(cleanItemOfAsset), applied: false };
  cleanUpdateStat();
  return state.jobs.clean.items.length;
}
function cleanDial() {
  var el = $('cleanRange');
  var v = el ? Number(el.value) : 50;
  return clamp(isFinite(v) ? v : 50, 0, 100);
}
// The findings the settings let through, on the timeline: silences gated by their gap, never by
// the dial; the kinds filtered before touching ranges merge.
export function cleanFiltered(sens, kinds, minGapMs) {
  var job = state.jobs.clean;
  if (!job || !Array.isArray(job.items)) return [];
  var index = sourceIndex();
  return CLEAN_RULES.filterItems(job.items, {
    sens: isNum(sens) ? sens : cleanDial() / 100,
    kinds: Array.isArray(kinds) ? kinds : null,
    minGapMs: isNum(minGapMs) ? minGapMs : deadAirMs(),
    toTimeline: function (k, ms) { var t = srcToTl(index, k, ms); return t === null ? NaN : t; },
  });
}
export function cleanUpdateStat() {
  var found = cleanFiltered();
  var n = { silence: 0, filler: 0, retake: 0 };
  var saved = 0;
  found.forEach(function (f) { if (n[f.kind] !== undefined) n[f.kind] += 1; saved += f.b - f.a; });
  var line = found.length
    ? n.silence + ' silences \u00b7 ' + n.filler + ' fillers \u00b7 ' + n.retake + ' retakes \u00b7 saves ' + fmtMSS(saved)
    : 'nothing over ' + (deadAirMs() / 1000).toFixed(2) + 's to cut';
  var stat = $('cleanStat');
  if (stat) stat.textContent = line;
  var val = $('cleanVal');
  if (val) val.textContent = String(cleanDial());
  return line;
}
export function cleanPopOpen() { var el = $('cleanPop'); return !!el && !el.classList.contains('hide'); }
function cleanPopPlace() {
  var pop = $('cleanPop');
  var btn = $('cleanBtn');
  if (!pop || !btn || typeof btn.getBoundingClientRect !== 'function') return;
  var r = btn.getBoundingClientRect();
  pop.style.left = Math.max(8, r.left - 20) + 'px';
  pop.style.top = Math.max(8, r.top - 138) + 'px';
}
export function cleanButtonClicked() {
  if (cleanPopOpen()) { show($('cleanPop'), false); return Promise.resolve(false); }
  if (!transcriptWords().length) {
    toast('Clean needs a transcript first. Import with Transcribe on.');
    return Promise.resolve(false);
  }
  deadAirMark();
  cleanPopPlace();
  show($('cleanPop'), true);
  cleanAnalyze();
  return hearTranscribedSources().then(function () { cleanAnalyze(); return true; });
}
export function cleanPopOutside(e) {
  if (!cleanPopOpen()) return;
  if (within(e && e.target, 'cleanPop') || within(e && e.target, 'cleanBtn')) return;
  show($('cleanPop'), false);
}
// Apply: held findings are left out; when everything found is held nothing is cut and the hold
// says why. Otherwise one undo step, cuts from the right.
export function cleanApplyClicked() {
  var found = cleanFiltered();
  if (!found.length) { toast('Nothing to cut at these settings', { sub: 'nothing was changed' }); return false; }
  var held = noteProtectedSpans();
  var cuts = found.filter(function (f) { return !overlapsAny([f.a, f.b], held); });
  var kept = found.length - cuts.length;
  if (!cuts.length) {
    holdRangeRefuse(found.map(function (f) { return [f.a, f.b]; }), 'Everything in that range is held, so nothing was cut');
    return 'held';
  }
  var total = 0;
  // Whole milliseconds, so the cut edges stay on the timeline's own grid.
  var ranges = cleanKeepShots(cuts.map(function (f) { return [Math.round(f.a), Math.round(f.b)]; }), projDur());
  asOneEdit('Clean', function () {
    ranges.slice().sort(function (x, y) { return y[0] - x[0]; }).forEach(function (r) {
      rippleCutRange(r[0], r[1]);
      shiftDecisions(r[0], r[1] - r[0]);
      total += r[1] - r[0];
    });
    state.project.tracks.forEach(sortTrack);
  });
  state.jobs.clean.applied = true;
  show($('cleanPop'), false);
  renderTranscript();
  redrawAll();
  toast('Cleaned: ' + counted(ranges.length, 'cut') + ', ' + (total / 1000).toFixed(1) + 's tighter', { tick: true,
    sub: kept ? kept + ' left alone because you held ' + (kept === 1 ? 'it' : 'them') : 'every cut is on the timeline, undo any of it' });
  return ranges.length;
}
// The pass's cuts (timeline ranges) so that no piece of program left between two of them, or
// between one and either end of the program, is shorter than the shortest shot: a cut gives back
// pause on the short piece's side (half each side where both can, never below the shortest cut the
// rules make), and where the pauses around it cannot give enough, the shorter neighbouring cut is
// not made. A flash of a word between two cuts would otherwise be folded into a neighbouring shot,
// whose picture and sound then come from material the pass took out.
var CLEAN_MIN_CUT_MS = 90;
export function cleanKeepShots(ranges, endMs) {
  var min = isNum(state.project.minShotMs) && state.project.minShotMs > 0 ? state.project.minShotMs : MIN_SHOT_MS;
  // Whatever a range carries after its two ends (the finding it came from) rides along with it.
  var cuts = ranges.filter(function (r) { return r[1] > r[0]; }).map(function (r) { return r.slice(); })
    .sort(function (x, y) { return x[0] - y[0]; });
  var room = function (c) { return c ? Math.max(0, c[1] - c[0] - CLEAN_MIN_CUT_MS) : 0; };
  for (var i = 0; i <= cuts.length; i++) {
    var left = i > 0 ? cuts[i - 1] : null;
    var right = i < cuts.length ? cuts[i] : null;
    var lo = left ? left[1] : 0;
    var hi = right ? right[0] : endMs;
    var need = min - (hi - lo);
    if (hi - lo <= 0 || need <= 0) continue;
    if (room(left) + room(right) < need) {
      // Not enough pause to give: the shorter neighbour is not cut, and the piece now reaching
      // past it is looked at again.
      var drop = !left ? i : !right ? i - 1 : (left[1] - left[0] <= right[1] - right[0] ? i - 1 : i);
      cuts.splice(drop, 1);
      i = drop - 1;
      continue;
    }
    var fromLeft = Math.min(room(left), Math.max(Math.ceil(need / 2), need - room(right)));
    if (left) left[1] -= fromLeft;
    if (right) right[0] += need - fromLeft;
  }
  return cuts;
}

// ---------------------------------------------------------------- the plan's promises as holds

var PLAN_MISS_CHARS = 200;
// Every beat's "will not touch" span as a source range on the word's own file, or a miss with why.
function planNotTouchedRanges(plan) {
  var W = window.MarlowWordIds;
  var words = transcriptWords();
  var ledgerWords = state.read.ledger && Array.isArray(state.read.ledger.words) ? state.read.ledger.words : [];
  var beats = plan && Array.isArray(plan.beats) ? plan.beats : [];
  var out = { ranges: [], misses: [] };
  if (!words.length) {
    if (beats.length) out.misses.push({ label: 'the plan', reason: 'there is no transcript on the timeline' });
    return out;
  }
  var index = W.indexWords(ledgerWords);
  beats.forEach(function (bt) {
    var label = bt && typeof bt.function === 'string' ? bt.function : 'a beat';
    var span = bt && bt.not_touched;
    if (!span || typeof span.startId !== 'string') { out.misses.push({ label: label, reason: 'the beat named no span' }); return; }
    var got = W.resolveSpan(index, span.startId, span.endId);
    if (!got.ok) { out.misses.push({ label: label, reason: got.reason }); return; }
    var first = index.byId.get(span.startId);
    var w = first ? words[first.pos] : null;
    if (!w || typeof w.assetId !== 'string' || !state.project.assets[w.assetId]) {
      out.misses.push({ label: label, reason: 'those words are not on the timeline' });
      return;
    }
    out.ranges.push({ assetId: w.assetId, a: got.start_ms, b: got.end_ms, wA: span.startId, wB: span.endId || span.startId,
      src: 'plan', label: label, planLine: typeof bt.line === 'string' ? bt.line : '' });
  });
  return out;
}
// Reading is not editing: the plan's holds are rebuilt on every clip without history; typed holds stay.
export function planHoldsApply(plan) {
  var got = planNotTouchedRanges(plan);
  if (got.misses.length) {
    var said = got.misses.map(function (m) { return m.label + ': ' + m.reason; }).join(' \u00b7 ');
    toast(got.misses.length + (got.misses.length === 1 ? ' line' : ' lines') + ' of the plan could not be held',
      { ms: 6000, sub: said.slice(0, PLAN_MISS_CHARS) });
  }
  if (!clipCount()) {
    if (got.ranges.length) {
      toast('The plan will not touch ' + got.ranges.length + (got.ranges.length === 1 ? ' span' : ' spans') +
        ', held as soon as there is a timeline', { ms: 6000, sub: 'nothing is on the timeline yet, so they land on the cut the episode makes' });
    }
    return { applied: false, why: 'there is nothing on the timeline to hold' };
  }
  var before = snapshot();
  var spans = 0;
  var heldMs = 0;
  allClips().forEach(function (p) {
    var c = p[1];
    var typed = (Array.isArray(c.hold) ? c.hold : []).filter(function (h) { return !h || h.src !== 'plan'; });
    var mine = got.ranges.filter(function (r) { return r.assetId === c.assetId; }).map(function (r) {
      var a = Math.max(r.a, c.srcIn);
      var b = Math.min(r.b, c.srcOut);
      return b > a ? { a: a, b: b, wA: r.wA, wB: r.wB, src: 'plan', label: r.label, planLine: r.planLine } : null;
    }).filter(Boolean);
    mine.forEach(function (r) { spans++; heldMs += r.b - r.a; });
    var next = noteMergeRanges(typed.concat(mine));
    if (next.length) c.hold = next; else delete c.hold;
  });
  if (snapshot() === before) return { applied: false, why: 'the plan already holds exactly this' };
  state.project.tracks.forEach(sortTrack);
  redrawAll();
  persistSession();
  var secs = (heldMs / 1000).toFixed(1);
  if (spans) {
    toast('The plan will not touch ' + spans + (spans === 1 ? ' span' : ' spans') + ' of this cut', { ms: 5000,
      sub: secs + 's held \u00b7 say \u201crelease the ' + got.ranges[0].label + '\u201d to overrule it' });
  }
  return { applied: true, detail: spans + (spans === 1 ? ' span' : ' spans') + ' the plan will not touch \u00b7 ' + secs + 's held' +
    (got.misses.length ? ' \u00b7 ' + got.misses.length + ' could not be resolved' : '') };
}
export function planHoldsReapply() {
  if (!state.read.view || !state.read.view.plan) return null;
  state.read.holds = planHoldsApply(state.read.view.plan);
  return state.read.holds;
}

// What this file does for the files it builds on (callsInto in base.js).
stateCalls.by({ planEditsLanded: planEditsLanded });
sessionCalls.by({ hearTranscribedSources: hearTranscribedSources });
modelCalls.by({ noteProtectedSpans: noteProtectedSpans });
