// The Studio's sound pass: one press nominates the moments of this timeline worth a sound
// (reactions in the read, picture cuts, transients in the waveform), asks the sound service which
// library sound goes under each, brings the files down, lays them on the sound lane as ordinary
// clips in one undoable edit, and writes the record the mix dips from. All network work ends
// before the edit opens. The rules live in MarlowSoundPass; this file is the page's half.
import '../checks.js';
import '../word-ids.js';
import '../reactions.js';
import '../sound-pass.js';
import { assetUrl, errText, listen, Sound } from './native.js';
import { $, toast, uid } from './base.js';
import { clipCount, projDur, redrawAll, sortTrack, state, track } from './state.js';
import { pushHistory } from './history.js';
import { persistSession, projectEpoch, projectStale } from './session.js';
import { topVideoTrack } from './timeline/model.js';
import { isNum, sourceIndex, srcToTl } from './timeline/drawing.js';
import { shortcutCalls } from './shortcuts.js';
import { acoustics, hearTranscribedSources, transcriptWords } from './read.js';
import { sessionUi } from './import.js';
import { noteRowPush } from './notes/rows.js';
import { acct, acctModule, openAccountPanel } from './account.js';

var SOUND_ONSET = { overRefDb: 6, riseDb: 7, holdMs: 200 };
export var soundPassRunning = false;
var soundCounter = null;

function soundModule() { return window.MarlowSoundPass || null; }
function soundLane() { var sp = soundModule(); return track(sp.LANE_KIND, sp.LANE_NAME); }

// ---------------------------------------------------------------- nominations

function soundReactions() {
  var R = window.MarlowReactions;
  var W = window.MarlowWordIds;
  var words = transcriptWords();
  if (!R || !W || !words.length) return [];
  var doc = { words: W.hasWordIds(words) ? words : W.assignWordIds(words) };
  var index = sourceIndex();
  var mid = function (w) { return w && isNum(w.start_ms) && isNum(w.end_ms) ? srcToTl(index, w.assetId, (w.start_ms + w.end_ms) / 2) : null; };
  var out = [];
  (R.detect(doc).events || []).forEach(function (e) {
    if (!e || e.kind === 'pause') return;
    var a = mid(words[e.i0]);
    if (a === null) return;
    var b = mid(words[e.i1]);
    out.push({ kind: e.kind, at_ms: Math.round(a), end_ms: b === null ? null : Math.round(Math.max(a, b)) });
  });
  return out;
}
function soundCuts() {
  var t = topVideoTrack();
  return t ? t.clips.map(function (c) { return c.t0; }).filter(function (t0) { return isNum(t0) && t0 > 0; }) : [];
}
function soundOnsets() {
  var env = acoustics();
  var index = sourceIndex();
  var out = [];
  Object.keys(env).forEach(function (id) {
    var e = env[id];
    if (!e || !Array.isArray(e.energy) || !(e.hopMs > 0) || !(e.ref > 0)) return;
    // The envelope's own lateness is not measured on this computer yet: bins are taken at face value.
    var late = 0;
    var prev = null;
    var lastAt = -Infinity;
    var bins = e.energy.slice(0, 2000000);
    for (var i = 0; i < bins.length; i++) {
      var v = isNum(bins[i]) ? bins[i] : 0;
      var db = 20 * Math.log10(Math.max(1e-9, v) / e.ref);
      if (prev !== null && db >= SOUND_ONSET.overRefDb && db - prev >= SOUND_ONSET.riseDb) {
        var src = i * e.hopMs - late;
        if (src - lastAt >= SOUND_ONSET.holdMs) {
          lastAt = src;
          var tl = srcToTl(index, id, src);
          if (tl !== null) out.push({ at_ms: Math.round(tl), strength: Math.round((db - prev) * 10) / 10 });
        }
      }
      prev = db;
    }
  });
  return out.sort(function (x, y) { return x.at_ms - y.at_ms; });
}
function soundNominationInput() {
  return { reactions: soundReactions(), cuts: soundCuts(), onsets: soundOnsets(), dur_ms: projDur() };
}
function soundFallbackSource() {
  var best = null;
  state.project.tracks.forEach(function (t) {
    t.clips.forEach(function (c) {
      var a = state.project.assets[c.assetId];
      if (a && a.kind === 'video' && a.path && (!best || a.dur > best.dur)) best = a;
    });
  });
  return best ? { path: best.path, duration_s: best.dur / 1000 } : null;
}

// ---------------------------------------------------------------- the card

function soundCardShow(text, opts) {
  var card = $('soundCard');
  if (!card) return;
  var o = opts || {};
  card.textContent = '';
  var h = document.createElement('b');
  h.textContent = 'Sound';
  var p = document.createElement('p');
  p.className = 'sentence';
  p.textContent = text;
  var counter = document.createElement('p');
  counter.className = 'counter';
  var sp = soundModule();
  counter.textContent = soundCounter || (sp ? sp.NOMINATOR_LIMIT : '');
  card.appendChild(h);
  card.appendChild(p);
  card.appendChild(counter);
  if (o.reconnect) {
    var re = document.createElement('button');
    re.id = 'soundReconnect';
    re.textContent = 'Reconnect';
    re.addEventListener('click', function () {
      card.classList.add('hide');
      openAccountPanel();
      if (sessionUi && typeof sessionUi.connect === 'function') sessionUi.connect();
    });
    card.appendChild(re);
  }
  var close = document.createElement('button');
  close.textContent = 'Dismiss';
  close.addEventListener('click', function () { card.classList.add('hide'); });
  card.appendChild(close);
  card.classList.remove('hide');
}
export function soundCardText() { var c = $('soundCard'); var p = c && c.querySelector ? c.querySelector('.sentence') : null; return p ? p.textContent : ''; }
function soundRefuse(code, message) {
  var r = soundModule().refusal(code, message);
  soundCardShow(r.text, { reconnect: r.reconnect });
  return { ok: false, code: r.code };
}
function soundNumbersRecord(rec) {
  state.jobs.soundPass = soundModule().numbers(rec);
  return state.jobs.soundPass;
}
export function soundPassNumbers() { return state.jobs && state.jobs.soundPass ? state.jobs.soundPass : null; }
function laneCount() { var sp = soundModule(); var n = 0; state.project.tracks.forEach(function (t) { if (t.kind === sp.LANE_KIND && t.name === sp.LANE_NAME) n += t.clips.length; }); return n; }
export function lanePresent() { var sp = soundModule(); return state.project.tracks.filter(function (t) { return t.kind === sp.LANE_KIND && t.name === sp.LANE_NAME; })[0] || null; }

// ---------------------------------------------------------------- the pass

export function runSoundPass() {
  var sp = soundModule();
  if (!sp) return Promise.resolve({ ok: false, code: 'no_target' });
  if (soundPassRunning) { toast('The sound pass is already running'); return Promise.resolve({ ok: false, code: 'running' }); }
  if (clipCount() === 0) return Promise.resolve(soundRefuse('no_program'));
  var who = acct.who || (acctModule() ? acctModule().unpaired() : { paired: false });
  if (!who || who.paired !== true) return Promise.resolve(soundRefuse('not_paired'));
  soundPassRunning = true;
  soundCounter = null;
  var busy = null;
  var off = null;
  var done = function (v) { soundPassRunning = false; if (off) { try { off(); } catch (e) { /* gone */ } } return v; };
  soundCardShow('Listening to this timeline.');
  var epoch = projectEpoch;
  return Promise.resolve().then(function () {
    return Promise.resolve(typeof hearTranscribedSources === 'function' ? hearTranscribedSources() : null).catch(function () { return null; });
  }).then(function () {
    var lane = lanePresent();
    var carried = lane ? lane.clips.map(function (c) { return c.t0; }) : [];
    var plan = sp.plan(soundNominationInput(), { carried: carried, program_ms: projDur() });
    var noms = plan.nominations;
    if (!noms.length) {
      if (!plan.carried) return done(soundRefuse('nothing_to_nominate'));
      soundNumbersRecord({ lane: sp.LANE_NAME, nominated: 0, placed: 0, lane_total: laneCount(), route: 'none', nominator: 'none' });
      soundCardShow('Nothing new to add, the lane already carries these moments. ' + laneCount() + ' on ' + sp.LANE_NAME + '.');
      toast('Nothing new to add', { sub: 'the lane already carries these moments' });
      return done({ ok: true, placed: 0, already: plan.carried, lane_total: laneCount(), unplaced: 0, nominated: 0 });
    }
    var byId = {};
    noms.forEach(function (n) { byId[n.id] = n; });
    var say = 'Asking the library about ' + noms.length + (noms.length === 1 ? ' moment.' : ' moments.');
    soundCardShow(say);
    busy = toast('Asking the library\u2026', { busy: true, ownSub: true, sub: noms.length + (noms.length === 1 ? ' moment' : ' moments') });
    listen('sound-pass-progress', function (ev) {
      var line = sp.progressLine(ev && ev.payload !== undefined ? ev.payload : ev);
      if (!line) return;
      busy.sub(line);
      soundCardShow(say + ' ' + line.charAt(0).toUpperCase() + line.slice(1) + '.');
    }).then(function (u) { off = typeof u === 'function' ? u : null; }, function () {});
    var args = { nominations: noms, project: { local_id: state.project.id || 'studio', name: state.project.name || 'Untitled' }, pass: 'studio-sound' };
    var fb = soundFallbackSource();
    if (fb) args.source = fb;
    // A call that throws never reached the service; an answer that is not JSON came from a server.
    return Sound.nominate(args).catch(function (e) {
      return e && e.name === 'SyntaxError' ? { ok: false, reason: 'unreadable' } : { ok: false, reason: 'offline' };
    }).then(function (ans) {
      if (!ans || typeof ans !== 'object' || ans.ok === false) {
        var r = sp.fromBridge(ans);
        soundCardShow(r.text, { reconnect: r.reconnect });
        busy.fail(r.text);
        return done({ ok: false, code: r.code });
      }
      soundCounter = sp.counterLine(sp.movedFrom(ans));
      return soundLand(ans, byId, busy, epoch).then(done);
    });
  }).catch(function (e) {
    var r = sp.refusal('server', errText(e));
    soundCardShow(r.text);
    if (busy) busy.fail(r.text);
    return done({ ok: false, code: 'server' });
  });
}
function soundLand(ans, byId, busy, epoch) {
  var sp = soundModule();
  var picks = Array.isArray(ans.picks) ? ans.picks.slice(0, 500) : [];
  var bounds = { dur_ms: projDur() };
  var ready = [];
  var codes = [];
  var lateMsg = (ans.timeout || ans.stopped) && typeof ans.message === 'string' && ans.message
    ? ans.message + ' Press Add sound again for the rest.' : '';
  var chain = Promise.resolve();
  picks.forEach(function (p) {
    chain = chain.then(function () {
      var id = p && (typeof p.id === 'string' || typeof p.id === 'number') ? String(p.id) : '';
      var plan = sp.clipPlan(p, byId[id], bounds);
      if (!plan.ok) { codes.push(plan.code || 'server'); return null; }
      soundCardShow('Bringing down sound ' + (ready.length + 1) + ' of ' + picks.length + '.');
      return Sound.fetch(plan.key, plan.url).then(function (f) {
        if (f && f.bytes) soundCounter = sp.counterLine(sp.movedFrom(f));
        if (!f || f.ok !== true || typeof f.path !== 'string') { codes.push((f && f.code) || 'fetch'); return; }
        ready.push({ plan: plan, file: f });
      }, function () { codes.push('fetch'); });
    });
  });
  return chain.then(function () {
    if (projectStale(epoch)) return { ok: false, code: 'server' };
    var late = codes.some(sp.isLate);
    if (!ready.length) {
      var why = sp.nothingPlaced(codes);
      var text = why.text + (late ? ' ' + sp.unplacedLine(codes) + '. ' + lateMsg : '');
      soundCardShow(text.trim(), { reconnect: why.reconnect });
      busy.fail(why.text);
      return { ok: false, code: why.code };
    }
    var lane = lanePresent();
    var have = new Set(lane ? lane.clips.map(function (c) { return c.assetId + '@' + Math.round(c.t0); }) : []);
    var fresh = ready.filter(function (r) { return !have.has('snd-' + r.plan.key + '@' + r.plan.t0_ms); });
    var already = ready.length - fresh.length;
    var unplaced = codes.length;
    var record = { lane: sp.LANE_NAME, nominated: Object.keys(byId).length, placed: fresh.length, already: already, unplaced: unplaced,
      route: ans.route, nominator: ans.nominator || 'library', warnings: ans.warnings };
    if (!fresh.length) {
      soundNumbersRecord(Object.assign(record, { lane_total: laneCount() }));
      soundCardShow('Nothing new to add, the lane already carries these moments. ' + laneCount() + ' on ' + sp.LANE_NAME + '.' +
        (unplaced ? ' ' + sp.unplacedLine(codes) + '.' : '') + (late && lateMsg ? ' ' + lateMsg : ''));
      busy.done('Nothing new to add', late ? sp.lateSub(codes) : 'the lane already carries these moments');
      return { ok: true, placed: 0, already: already, lane_total: laneCount(), unplaced: unplaced, nominated: record.nominated };
    }
    // One undoable edit, nothing awaited inside it.
    pushHistory('Sound pass');
    var t = soundLane();
    var placed = [];
    fresh.forEach(function (r) {
      var id = 'snd-' + r.plan.key;
      var len = Math.max(r.plan.src_out_ms, isNum(r.file.duration_ms) ? r.file.duration_ms : 0);
      if (!state.project.assets[id]) {
        state.project.assets[id] = { id: id, path: r.file.path, url: r.file.src || assetUrl(r.file.path), dur: len, w: 0, h: 0, hasAudio: true,
          rot: 0, fpsNum: 0, fpsDen: 0, vfr: false, fpsOk: true, notes: [], kind: 'audio', name: r.plan.name, peaks: null };
      }
      t.clips.push({ id: uid('c'), assetId: id, t0: r.plan.t0_ms, srcIn: r.plan.src_in_ms, srcOut: r.plan.src_out_ms, name: r.plan.name,
        gainKf: null, gainDb: 0, fadeIn: 6, fadeOut: 6 });
      placed.push({ id: r.plan.key, path: r.file.path, t0_s: r.plan.t0_ms / 1000, src_in_s: r.plan.src_in_ms / 1000,
        dur_s: (r.plan.src_out_ms - r.plan.src_in_ms) / 1000, ev_end_s: r.plan.ev_end_ms === null ? null : r.plan.ev_end_ms / 1000,
        gain_db: 0, is_ambient: r.plan.is_ambient });
    });
    sortTrack(t);
    redrawAll();
    // The record the mix dips from, written after the edit and outside it.
    var prev = state.project.sound && typeof state.project.sound === 'object' ? state.project.sound : null;
    var onLane = new Set(t.clips.map(function (c) { return c.assetId + '@' + Math.round(c.t0); }));
    var kept = (prev && Array.isArray(prev.placed) ? prev.placed : []).filter(function (p) {
      return p && onLane.has('snd-' + p.id + '@' + Math.round(p.t0_s * 1000)) && !placed.some(function (q) { return q.id === p.id && q.t0_s === p.t0_s; });
    });
    state.project.sound = { from: typeof ans.route === 'string' ? ans.route : ans.chunks ? 'v2' : 'v1', on_lane: true,
      duck: ans.existing_audio && typeof ans.existing_audio === 'object' ? ans.existing_audio : prev ? prev.duck || null : null,
      placed: kept.concat(placed) };
    sp.rows(picks, byId, { dur_ms: projDur() }).forEach(function (row) {
      noteRowPush({ op: row.op, at: row.at_ms, label: row.label, reason: row.reason, detail: row.detail });
    });
    var total = laneCount();
    soundNumbersRecord(Object.assign(record, { lane_total: total, gain_db: t.gainDb }));
    var n = fresh.length;
    // The service's warnings verbatim, but never a page of them.
    var warn = (Array.isArray(ans.warnings) ? ans.warnings.slice(0, 10) : []).filter(function (w) { return typeof w === 'string'; })
      .map(function (w) { return w.length > 400 ? w.slice(0, 399) + '\u2026' : w; });
    soundCardShow(n + (n === 1 ? ' sound' : ' sounds') + ' on ' + sp.LANE_NAME + (total > n ? ', ' + total + ' on the lane' : '') +
      (unplaced ? ', ' + sp.unplacedLine(codes) : '') + '.' + (late && lateMsg ? ' ' + lateMsg : '') + (warn.length ? ' ' + warn.join(' ') : ''));
    busy.done(n + (n === 1 ? ' sound' : ' sounds') + ' placed', late ? sp.lateSub(codes) : sp.BRAIN_LINE);
    persistSession();
    return { ok: true, placed: n, already: already, lane_total: total, unplaced: unplaced, nominated: record.nominated };
  });
}

export function bindSoundPass() {
  var b = $('soundBtn');
  if (b) b.addEventListener('click', function () { runSoundPass(); });
  window.__marlowAddSound = function () { runSoundPass(); return true; };
}

// What this file does for the files it builds on (callsInto in base.js).
shortcutCalls.by({ runSoundPass: runSoundPass });
