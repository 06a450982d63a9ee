// Playback: the frame loop, the shuttle and the playback clock, the media elements that play the
// program, the monitor (stage), the waveform peaks, seeking, frames, markers and the in/out range.
import { invoke, NATIVE, parseAnswer } from './native.js';
import { $, clamp, toast } from './base.js';
import { clipCount, clipsAt, projDur, redrawAll, state, updateEmpty } from './state.js';
import { finiteOr, persistSession, sessionCalls } from './session.js';
import { clipGainAt, topVideoTrack } from './timeline/model.js';
import { draw, fmtMSS, isNum } from './timeline/drawing.js';
import { transcriptCalls, updateActiveWord } from './transcript.js';
import { capForget, renderCapAt } from './captions.js';
import { gestureCalls } from './timeline/gestures.js';

// ---------------------------------------------------------------- frame loop

function fmtClock(ms) {
  var cs = Math.floor(Math.max(0, finiteOr(ms, 0)) / 10);
  var s = Math.floor(cs / 100);
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0') + '.' + String(cs % 100).padStart(2, '0');
}
var ACTIVE_WORD_EVERY_MS = 180;
var activeWordAt = -Infinity;
export function frame() {
  // The next frame is asked for first: a fault in one frame's work must not end the loop.
  if (typeof window.requestAnimationFrame === 'function') window.requestAnimationFrame(frame);
  if (typeof recoverStuckSeeks === 'function') recoverStuckSeeks();
  if (state.ui.dirty || state.ui.playing) {
    state.ui.dirty = false;
    if (state.ui.playing && typeof tickPlayback === 'function') tickPlayback();
    var drew = draw();
    if (drew && drew.motion) state.ui.dirty = true;
    // The empty stage follows the clips on every redraw, whatever changed them (New, an undo, a
    // pass that stopped half way): never over a picture, never missing from an empty program.
    updateEmpty();
    if (typeof drawStage === 'function') drawStage();
    renderCapAt(state.ui.t);
    // While playing, the lit word follows every 180 ms; a seek or an edit moves it at once.
    if (!state.ui.playing || wallNow() - activeWordAt >= ACTIVE_WORD_EVERY_MS) {
      activeWordAt = wallNow();
      updateActiveWord();
    }
    var tc = $('tc');
    if (tc) tc.textContent = fmtClock(state.ui.t);
  }
}

// ---------------------------------------------------------------- shuttle and walls

export var SHUTTLE_RATES = [1, 2, 4, 8];
var SHUTTLE_AUDIBLE_MAX = 2;
export function shuttleRate() { return state.ui.playing ? state.ui.rate : 0; }
export function shuttleAudible(rate) { return rate > 0 && rate <= SHUTTLE_AUDIBLE_MAX; }
// J, K, L: the other way (or from a stop) starts at 1 that way; again the same way steps up to 8.
export function shuttle(dir) {
  dir = Math.sign(Number(dir)) || 0;
  if (!dir) { stopPlayback(); return 0; }
  var cur = shuttleRate();
  var rate = dir;
  if (cur && Math.sign(cur) === dir) {
    var i = SHUTTLE_RATES.indexOf(Math.abs(cur));
    rate = dir * SHUTTLE_RATES[Math.min(SHUTTLE_RATES.length - 1, i + 1)];
  }
  if (state.ui.playing) { state.ui.rate = rate; rebaseClock(); updateTransportUI(); return rate; }
  return startPlayback(rate) ? rate : 0;
}
var playBase = 0;
var playWall = 0;
export function wallNow() {
  return window.performance && typeof window.performance.now === 'function' ? window.performance.now() : Date.now();
}
export function rebaseClock() { playBase = finiteOr(state.ui.t, 0); playWall = wallNow(); }
function clockNow() { return playBase + (wallNow() - playWall) * state.ui.rate; }
export function startPlayback(rate) {
  if (!clipCount()) return false;
  rate = Number(rate);
  if (!isFinite(rate) || !rate) rate = 1;
  if (typeof ensureAC === 'function') { var ac = ensureAC(); if (ac && typeof ac.resume === 'function') Promise.resolve(ac.resume()).catch(function () {}); }
  if (!state.ui.playing) {
    // A stall held in an earlier run of playback is not this one's.
    leadHold = null;
    leadSeen = null;
    var t = state.ui.t;
    var a = state.ui.inMs;
    var b = state.ui.outMs;
    var end = projDur();
    if (rate > 0) {
      if (a !== null && (t < a || (b !== null && t >= b - 20))) state.ui.t = a;
      else if (a === null && b !== null && t >= b - 20) state.ui.t = 0;
      else if (t >= end - 20) state.ui.t = a !== null ? a : 0;
    } else if (t <= (a !== null ? a : 0) + 1) {
      state.ui.t = b !== null ? b : end;
    }
  }
  state.ui.playing = true;
  state.ui.rate = rate;
  rebaseClock();
  updateTransportUI();
  redrawAll();
  return true;
}
export function stopPlayback() {
  var was = state.ui.playing;
  state.ui.playing = false;
  state.ui.rate = 1;
  if (typeof syncElements === 'function') syncElements(true);
  updateTransportUI();
  if (was) persistSession();
}
export function togglePlay() { if (state.ui.playing) { stopPlayback(); return false; } return startPlayback(1); }
function updateTransportUI() {
  var btn = $('playBtn');
  if (btn) btn.textContent = state.ui.playing ? '\u275a\u275a' : '\u25b6';
  var lbl = $('shuttleLbl');
  var r = state.ui.rate;
  if (lbl) lbl.textContent = state.ui.playing && Math.abs(r) !== 1 ? (r < 0 ? '\u25c0 ' : '') + Math.abs(r) + '\u00d7' : '';
}
// Where the clock may run to: backward the In (or 0), forward the Out (never past the end) or the
// end. Answers [time, stopped].
function playWalls(t, rate) {
  var a = state.ui.inMs;
  var b = state.ui.outMs;
  var end = projDur();
  if (!isFinite(t)) t = finiteOr(state.ui.t, 0);
  if (rate < 0) {
    var floor = a !== null ? a : 0;
    return t <= floor ? [Math.max(0, floor), true] : [t, false];
  }
  var wall = b !== null ? Math.min(b, end) : end;
  return t >= wall ? [wall, true] : [Math.max(0, t), false];
}
// The frame loop's clock step while playing: the wall clock (the picture leads it at watching
// speeds), stopped at the walls, then the elements follow softly.
// A context the platform has not started (or has stopped: no audio device yet, a device that went
// away) is asked again while the program plays, at most once a second.
var AC_RESUME_EVERY_MS = 1000;
var acResumeAt = -Infinity;
export function keepAudioRunning() {
  var ac = audioCtx;
  if (!ac || ac.state === 'running' || ac.state === 'closed' || typeof ac.resume !== 'function') return false;
  var now = wallNow();
  if (now - acResumeAt < AC_RESUME_EVERY_MS) return false;
  acResumeAt = now;
  try { Promise.resolve(ac.resume()).catch(function () {}); } catch (e) { /* refused */ }
  return true;
}
export function tickPlayback() {
  keepAudioRunning();
  var prev = finiteOr(state.ui.t, 0);
  var t = clockNow();
  if (playingForward() && shuttleAudible(state.ui.rate)) t = leadClock(prev, t);
  var w = playWalls(t, state.ui.rate);
  state.ui.t = w[0];
  if (w[1]) stopPlayback();
  else syncElements(false);
}
function playingForward() { return !!state.ui.playing && state.ui.rate > 0; }

// ---------------------------------------------------------------- media elements

// One hidden media element per file, made for one URL only, its sound routed through the page's one
// audio graph: element -> its gain -> master -> output. The level is set live from clip and track.
export var mediaEls = {};
export var masterGain = null;
export function ensureMaster() {
  if (masterGain) return masterGain;
  var ac = ensureAC();
  if (!ac || typeof ac.createGain !== 'function') return null;
  try { masterGain = ac.createGain(); masterGain.connect(ac.destination); } catch (e) { masterGain = null; }
  return masterGain;
}
function dbToAmp(db) { return Math.pow(10, finiteOr(Number(db), 0) / 20); }
// After a master measured the program (an export's mix, the episode's master stage), its make-up
// gain goes on the master bus, within what the bus allows, so the preview plays as loud as the
// file that shipped; the file's limiter is not mirrored. Answers the decibels applied, or null.
var PREVIEW_GAIN_MIN_DB = -24;
var PREVIEW_GAIN_MAX_DB = 12;
export function applyMasterGainToPreview(db) {
  if (typeof db !== 'number' || !isFinite(db)) return null;
  var g = clamp(db, PREVIEW_GAIN_MIN_DB, PREVIEW_GAIN_MAX_DB);
  var m = ensureMaster();
  if (!m || !m.gain) return null;
  try { m.gain.value = dbToAmp(g); } catch (e) { return null; }
  return g;
}
function mediaRecFor(c) {
  var a = c && c.assetId ? state.project.assets[c.assetId] : null;
  var rec = a ? mediaEls[c.assetId] : null;
  return rec && rec.url === a.url ? rec : null;
}
export function dropAssetEl(id) {
  var rec = mediaEls[id];
  if (!rec) return;
  delete mediaEls[id];
  stageUnwait(id);
  var el = rec.el;
  forgetLifeSigns(el);
  try { el.pause(); } catch (e) { /* already gone */ }
  setElGain(rec, 0);
  try { if (rec.src) rec.src.disconnect(); if (rec.gain) rec.gain.disconnect(); } catch (e) { /* never connected */ }
  el.removeAttribute('src');
  try { el.load(); } catch (e) { /* nothing loaded */ }
  if (el.parentNode) el.parentNode.removeChild(el);
}
// The element of a file (made, or made again when the file's URL changed), or null when the project
// names no such file or it has no URL.
export function assetEl(id) {
  var a = typeof id === 'string' ? state.project.assets[id] : null;
  if (!a || typeof a.url !== 'string' || !a.url) return null;
  var rec = mediaEls[id];
  if (rec && rec.url === a.url) return rec;
  if (rec) dropAssetEl(id);
  var el = document.createElement(a.kind === 'audio' ? 'audio' : 'video');
  el.crossOrigin = 'anonymous';
  el.preload = 'auto';
  el.playsInline = true;
  el.setAttribute('playsinline', '');
  el.className = 'hide';
  el.__marlowAssetId = id;
  el.addEventListener('seeked', redrawAll);
  markLifeSigns(el);
  el.src = a.url;
  document.body.appendChild(el);
  rec = { el: el, src: null, gain: null, track: null, url: a.url, seekAt: null, playAt: null };
  var master = ensureMaster();
  if (master) {
    try {
      rec.src = audioCtx.createMediaElementSource(el);
      rec.gain = audioCtx.createGain();
      rec.gain.gain.value = 0;
      rec.src.connect(rec.gain);
      rec.gain.connect(master);
    } catch (e) {
      rec.src = null;
      rec.gain = null;
    }
  }
  if (!rec.gain) el.volume = 0;
  mediaEls[id] = rec;
  return rec;
}
function setElGain(rec, g) {
  g = Math.max(0, finiteOr(g, 0));
  if (rec.gain) rec.gain.gain.value = g;
  else rec.el.volume = Math.min(1, g);
}
export function seekEl(el, s) {
  if (!isFinite(s)) return;
  try { el.currentTime = Math.max(0, s); } catch (e) { /* not seekable yet */ }
  el.__marlowSeek = { to: Math.max(0, s), at: wallNow(), ready: el.readyState };
}
// After it played to its end, a media engine may take a seek and never finish it: `seeking` stays
// true and no frame comes until play is pressed (it happens on a first play too). Such an element
// is opened again from its address and put at the asked time. Only one that really is stuck: it
// knows its length (one still opening is left alone: a recording with its index at the end reads
// its opening, then fetches the index from the end, and reopening it starts all that over, for
// ever when each opening takes longer than this span), and neither the seek nor its length or a
// frame came within this span. Data arriving is no sign: the file's download runs on beside a
// stuck seek. The span is generous: a seek far ahead in a large file on a busy machine takes
// seconds, and reopening such a file costs more than waiting.
var SEEK_SETTLE_MS = 4000;
var SEEK_LIFE_EVENTS = ['loadedmetadata', 'loadeddata', 'canplay'];
function markLifeSigns(el) {
  var alive = el.__marlowAlive = function () { el.__marlowLifeAt = wallNow(); };
  SEEK_LIFE_EVENTS.forEach(function (n) { el.addEventListener(n, alive); });
}
// A dropped element is no longer watched, nor waited on for a reopening.
function forgetLifeSigns(el) {
  var alive = el.__marlowAlive;
  if (alive) SEEK_LIFE_EVENTS.forEach(function (n) { el.removeEventListener(n, alive); });
  if (el.__marlowSettle) el.removeEventListener('loadedmetadata', el.__marlowSettle);
  el.__marlowAlive = null;
  el.__marlowSettle = null;
}
function recoverStuckSeeks() {
  var now = wallNow();
  Object.keys(mediaEls).forEach(function (id) {
    var rec = mediaEls[id];
    var el = rec.el;
    var asked = el.__marlowSeek;
    if (!asked || !el.seeking || el.error || !(el.readyState >= 1)) return;
    var life = Number(el.__marlowLifeAt);
    if (now - (isFinite(life) ? Math.max(asked.at, life) : asked.at) < SEEK_SETTLE_MS) return;
    el.__marlowSeek = { to: asked.to, at: now, ready: el.readyState };
    var playing = !el.paused;
    // One reopening waits at a time: an earlier one that never heard back gives way.
    if (el.__marlowSettle) el.removeEventListener('loadedmetadata', el.__marlowSettle);
    var settle = el.__marlowSettle = function () {
      el.__marlowSettle = null;
      el.removeEventListener('loadedmetadata', settle);
      if (mediaEls[id] !== rec) return;
      // The reopened element's seek is a new one: its wait starts now.
      seekEl(el, asked.to);
      if (playing) playEl(el);
      redrawAll();
    };
    el.addEventListener('loadedmetadata', settle);
    try { el.load(); } catch (e) { el.removeEventListener('loadedmetadata', settle); }
  });
}
function playEl(el) {
  try { var p = el.play(); if (p && typeof p.catch === 'function') p.catch(function () {}); } catch (e) { /* refused */ }
}
var SYNC_PLAY_TOL_S = 0.09;
var SYNC_STILL_TOL_S = 0.04;
// A playing element is put back on the clock at most once a second. A seek takes the decoder back
// to a key frame, and the clock runs on meanwhile: seeking again each frame while it is late would
// chase the clock for ever and keep the media engine busy with nothing but seeks.
var SYNC_RESEEK_MS = 1000;
var OPEN_AHEAD_MS = 1200;
var OPEN_AHEAD_TOL_S = 0.25;
// Every sounding or pictured track's element to the playhead: hard after a seek or a stop, softly
// while playing. Elements no clip plays are paused and silenced.
export function syncElements(hard) {
  var t = finiteOr(state.ui.t, 0);
  var rate = state.ui.playing ? state.ui.rate : 1;
  var fwd = playingForward() && shuttleAudible(rate);
  var scrubbing = !!state.ui.playing && !fwd;
  var audible = !state.ui.playing || shuttleAudible(rate);
  var anySolo = state.project.tracks.some(function (tr) { return tr.kind !== 'caption' && tr.solo; });
  var used = new Set();
  // A file heard on one track and pictured silently on another plays at the level of the first track
  // that hears it; a file no track hears is silent (a track that stopped hearing it leaves no level).
  var levels = {};
  state.project.tracks.forEach(function (tr) {
    if (tr.kind === 'caption') return;
    var c = clipsAt(tr, t);
    var rec = c ? assetEl(c.assetId) : null;
    if (!rec) return;
    used.add(c.assetId);
    var el = rec.el;
    var src = (c.srcIn + (t - c.t0)) / 1000;
    var silent = tr.muted || (anySolo && !tr.solo) || c.aud === false || !audible;
    if (!silent && !(levels[c.assetId] && levels[c.assetId].track !== tr.id)) {
      levels[c.assetId] = { level: clipGainAt(c, t) * dbToAmp(tr.gainDb), track: tr.id };
    }
    var off = Math.abs(finiteOr(el.currentTime, 0) - src);
    if (fwd) {
      el.playbackRate = Math.abs(rate);
      var now = wallNow();
      if (el.paused) {
        // Asked to play, an element may stay paused a while (still seeking, its engine starting):
        // it is asked again at most once a second, not each frame, and one still seeking is left
        // to land (the clock waits for it) rather than sent elsewhere. A seek and a play each frame
        // kept a busy machine's media engine seeking, its every start undone by the next seek.
        var first = hard || rec.playAt === null;
        if (first || now - rec.playAt >= SYNC_RESEEK_MS) {
          if (first || (!el.seeking && off > SYNC_PLAY_TOL_S * Math.abs(rate))) {
            seekEl(el, src);
            rec.seekAt = now;
          }
          playEl(el);
          rec.playAt = now;
        }
      } else if (off > SYNC_PLAY_TOL_S * Math.abs(rate) && (hard ||
                 (!el.seeking && !(rec.seekAt !== null && now - rec.seekAt < SYNC_RESEEK_MS)))) {
        // A seek the person asked for (hard) goes to the element at once, even one still busy with
        // the last catch-up: dropped, the picture would stay where it was.
        seekEl(el, src);
        rec.seekAt = now;
      }
    } else {
      if (!el.paused) el.pause();
      rec.playAt = null;
      el.playbackRate = 1;
      if (hard || scrubbing || off > SYNC_STILL_TOL_S) seekEl(el, src);
    }
  });
  used.forEach(function (id) {
    var rec = mediaEls[id];
    var heard = levels[id];
    rec.track = heard ? heard.track : null;
    setElGain(rec, heard ? heard.level : 0);
  });
  Object.keys(mediaEls).forEach(function (id) {
    if (used.has(id)) return;
    var rec = mediaEls[id];
    if (!rec.el.paused) rec.el.pause();
    rec.playAt = null;
    setElGain(rec, 0);
  });
  // The next shot of the picture opens ahead when it is another file or follows a gap.
  var top = fwd ? topVideoTrack() : null;
  if (top) {
    var cur = clipsAt(top, t);
    var next = null;
    top.clips.forEach(function (c) { if (c.t0 > t && c.t0 - t <= OPEN_AHEAD_MS && (!next || c.t0 < next.t0)) next = c; });
    if (next && (!cur || cur.assetId !== next.assetId)) {
      var ahead = assetEl(next.assetId);
      if (ahead && ahead.el.paused && Math.abs(finiteOr(ahead.el.currentTime, 0) - next.srcIn / 1000) > OPEN_AHEAD_TOL_S) {
        seekEl(ahead.el, next.srcIn / 1000);
      }
    }
  }
  return used.size;
}
export function mixerSync() { syncElements(true); }

// The picture leads the clock while it plays: a stalled element (seeking, or with no frame at all)
// holds the clock (1.5 s at most per element and clip), a playing one within a second (times the
// rate) of the clock becomes the clock. An element with a frame but short of data for the future
// (ready state 2) is followed while its position moves: some media engines report that state for
// the whole of a progressive download while they play on; one that stands still is caught below.
var FOLLOW_MAX_MS = 1000;
var HOLD_MAX_MS = 1500;
// A landed seek stands at the asked time, or a little past it when the element played on before
// the frame loop saw it.
var SEEK_LANDED_TOL_S = 0.1;
var SEEK_LANDED_AFTER_S = 1;
export var leadHold = null;
export var leadSeen = null;
function leadAt(t) {
  var top = topVideoTrack();
  var c = top ? clipsAt(top, t) : null;
  var rec = c ? mediaRecFor(c) : null;
  if (!rec || rec.el.error) return null;
  return { el: rec.el, clip: c, askedToPlay: rec.playAt !== null };
}
function leadClock(prev, wall) {
  var lead = leadAt(prev);
  // A paused element leads nothing, unless it was asked to play and has not started yet: that one
  // is stalled like a seeking one.
  if (!lead || (lead.el.paused && !lead.askedToPlay)) return wall;
  var el = lead.el;
  if (el.paused || el.seeking || !(el.readyState >= 2)) {
    var now = wallNow();
    if (!leadHold || leadHold.el !== el || leadHold.clip !== lead.clip) leadHold = { el: el, clip: lead.clip, since: now };
    if (now - leadHold.since >= HOLD_MAX_MS) return wall;
    playBase = prev;
    playWall = now;
    return prev;
  }
  var pos = Number(el.currentTime);
  // A seek the page asked for that has landed brings the clock to the picture, however far the
  // clock ran on while it waited (past the hold): a busy machine or a large file can take seconds
  // to seek, and the clock left running would have the element sought again, land late again and
  // never show a picture. The picture stands where it was asked to, so the clock goes back there.
  var asked = el.__marlowSeek;
  if (asked && !asked.landed) {
    asked.landed = true;
    if (isFinite(pos) && pos >= asked.to - SEEK_LANDED_TOL_S && pos <= asked.to + SEEK_LANDED_AFTER_S) {
      var landed = lead.clip.t0 + (pos * 1000 - lead.clip.srcIn);
      if (isFinite(landed)) {
        leadSeen = { el: el, pos: pos, since: wallNow() };
        playBase = landed;
        playWall = wallNow();
        return landed;
      }
    }
  }
  // An element that says it plays but whose position stands still (its sound not pulled, a stuck
  // decoder) is not followed once it stood for the hold's length: the wall clock runs on.
  var seenAt = wallNow();
  if (!leadSeen || leadSeen.el !== el || leadSeen.pos !== pos) leadSeen = { el: el, pos: pos, since: seenAt };
  else if (seenAt - leadSeen.since >= HOLD_MAX_MS) return wall;
  var at = lead.clip.t0 + (finiteOr(pos, NaN) * 1000 - lead.clip.srcIn);
  if (!isFinite(at) || Math.abs(at - prev) > FOLLOW_MAX_MS * Math.abs(state.ui.rate)) return wall;
  playBase = at;
  playWall = wallNow();
  return at;
}

// ---------------------------------------------------------------- monitor

var STAGE_WAKE_EVENTS = ['loadeddata', 'canplay', 'seeked', 'error'];
var STAGE_MIN_PX = 48;
var STAGE_MARGIN_PX = 36;
var stageWaiting = {};
var cannotOpenSaid = new Set();
// The largest box of aspect w:h inside bw x bh, centred: [x, y, width, height]. A side that is not a
// positive number makes the box 16:9.
export function fitBox(bw, bh, w, h) {
  var aspect = w > 0 && h > 0 && isFinite(w / h) ? w / h : 16 / 9;
  bw = Math.max(0, finiteOr(bw, 0));
  bh = Math.max(0, finiteOr(bh, 0));
  var width = Math.min(bw, bh * aspect);
  var height = width / aspect;
  return [(bw - width) / 2, (bh - height) / 2, width, height];
}
// The source rectangle a picture move shows: 1/scale of the frame around its centre, kept inside.
export function reframeRect(vw, vh, move) {
  var s = move && isNum(move.scale) && move.scale > 1.0001 ? move.scale : 1;
  if (s === 1) return [0, 0, vw, vh];
  var sw = vw / s;
  var sh = vh / s;
  var cx = isNum(move.cx) ? move.cx : 0.5;
  var cy = isNum(move.cy) ? move.cy : 0.5;
  return [clamp(cx * vw - sw / 2, 0, vw - sw), clamp(cy * vh - sh / 2, 0, vh - sh), sw, sh];
}
export function sourceSize(rec, a) {
  var vw = rec.el.videoWidth > 0 ? rec.el.videoWidth : 0;
  var vh = rec.el.videoHeight > 0 ? rec.el.videoHeight : 0;
  if (vw && vh) return [vw, vh];
  // The file's record holds the picture as shown, its turn applied.
  return [a && a.w > 0 ? a.w : 0, a && a.h > 0 ? a.h : 0];
}
export function stageWaitingOn() { return Object.keys(stageWaiting); }
function stageUnwait(id) {
  var w = stageWaiting[id];
  if (!w) return;
  delete stageWaiting[id];
  if (w.off) w.off();
}
// One wait per file: the first wake event ends it and asks for a frame; an error names the file.
export function stageWaitFor(id, rec) {
  if (stageWaiting[id]) return;
  if (rec.el.error) { stageWaiting[id] = { off: null }; sayCannotOpen(id, rec); return; }
  var el = rec.el;
  var wake = function (ev) {
    stageUnwait(id);
    redrawAll();
    if (ev && ev.type === 'error') sayCannotOpen(id, rec);
  };
  stageWaiting[id] = {
    off: function () { STAGE_WAKE_EVENTS.forEach(function (n) { el.removeEventListener(n, wake); }); }
  };
  STAGE_WAKE_EVENTS.forEach(function (n) { el.addEventListener(n, wake); });
}
// Once per file URL, and only for the element that plays the file the project names now.
function sayCannotOpen(id, rec) {
  var a = state.project.assets[id];
  if (!a || mediaEls[id] !== rec || rec.url !== a.url || cannotOpenSaid.has(a.url)) return false;
  cannotOpenSaid.add(a.url);
  var name = a.name || String(a.path || '').split('/').pop() || 'a file';
  toast('Marlow can\u2019t open ' + name + ' in the monitor', {
    ms: 15000,
    sub: 'This computer could not read it: the file may have lost its read permission, been moved or renamed, ' +
      'or sit on a disk that is not mounted. Put it back, then open the project again.'
  });
  return true;
}
// Stopped, the monitor shows the frame at the playhead and no other. Whatever moved the playhead or
// the clip under it (a relaunch, an edit, a seek the engine dropped while the file was opening) the
// element is put there and its frame waited for (its seeked event asks for the next one), at most
// once a second while it does not land, rather than the frame it stands on shown as the playhead's.
var STILL_RESEEK_MS = 1000;
function stillAtPlayhead(rec, c, t) {
  if (state.ui.playing) return true;
  var el = rec.el;
  var want = (c.srcIn + (t - c.t0)) / 1000;
  var dur = Number(el.duration);
  if (isFinite(dur) && dur > 0) want = Math.min(want, dur);
  if (!isFinite(want)) return true;
  var asked = el.__marlowSeek;
  var there = !el.seeking && Math.abs(finiteOr(Number(el.currentTime), 0) - want) <= SYNC_STILL_TOL_S;
  // A seek the engine took before it had a frame of the file (a relaunch opening the file) lands
  // on the time but may keep presenting the opening frame: it is asked once more now that frames
  // are there, and that seek's frame is the one shown.
  if (there && !(asked && Math.abs(asked.to - want) <= SYNC_STILL_TOL_S && asked.ready < 2)) return true;
  var now = wallNow();
  if (there) {
    seekEl(el, want);
    return false;
  }
  // On its way there (a scrub, a frame step): what the engine shows meanwhile is drawn, as for any
  // seek, rather than a black stage at every step.
  if (el.seeking && asked && Math.abs(asked.to - want) <= SYNC_STILL_TOL_S && asked.ready >= 1) return true;
  // A seek asked before the file knew its length is lost by some engines: asked again at once.
  if (!asked || Math.abs(asked.to - want) > SYNC_STILL_TOL_S ||
      (!el.seeking && (!(asked.ready >= 1) || now - asked.at >= STILL_RESEEK_MS))) {
    seekEl(el, want);
  }
  // A seek the engine drops says nothing: the monitor looks again a second later.
  if (!stillRetry) stillRetry = window.setTimeout(function () { stillRetry = 0; redrawAll(); }, STILL_RESEEK_MS);
  return false;
}
var stillRetry = 0;
var stageDrawn = [0, 0];
export function drawStage() {
  var cv = $('stage');
  var wrap = cv && cv.parentNode;
  if (!cv || !wrap || typeof cv.getContext !== 'function') return false;
  var cw = finiteOr(wrap.clientWidth, 0);
  var ch = finiteOr(wrap.clientHeight, 0);
  if (cw < STAGE_MIN_PX || ch < STAGE_MIN_PX) { redrawAll(); return false; }
  var box = fitBox(cw - STAGE_MARGIN_PX, ch - STAGE_MARGIN_PX, state.project.w, state.project.h);
  var dpr = window.devicePixelRatio > 0 && isFinite(window.devicePixelRatio) ? window.devicePixelRatio : 1;
  var bw = Math.max(1, Math.round(box[2] * dpr));
  var bh = Math.max(1, Math.round(box[3] * dpr));
  if (stageDrawn[0] !== bw || stageDrawn[1] !== bh) {
    stageDrawn = [bw, bh];
    cv.width = bw;
    cv.height = bh;
    cv.style.width = Math.round(box[2]) + 'px';
    cv.style.height = Math.round(box[3]) + 'px';
    capForget();
  }
  var g = cv.getContext('2d');
  if (!g) return false;
  g.fillStyle = '#000';
  g.fillRect(0, 0, bw, bh);
  var t = finiteOr(state.ui.t, 0);
  var drawn = 0;
  state.project.tracks.slice().reverse().forEach(function (tr) {
    if (tr.kind !== 'video' || tr.muted) return;
    var c = clipsAt(tr, t);
    var rec = c ? assetEl(c.assetId) : null;
    if (!rec) return;
    if (rec.el.error || !(rec.el.readyState >= 2)) { stageWaitFor(c.assetId, rec); return; }
    if (!stillAtPlayhead(rec, c, t)) { stageWaitFor(c.assetId, rec); return; }
    var a = state.project.assets[c.assetId];
    var size = sourceSize(rec, a);
    var dst = fitBox(bw, bh, size[0], size[1]);
    try {
      if (size[0] > 0 && size[1] > 0) {
        var r = reframeRect(size[0], size[1], c.reframe);
        g.drawImage(rec.el, r[0], r[1], r[2], r[3], dst[0], dst[1], dst[2], dst[3]);
      } else {
        g.drawImage(rec.el, dst[0], dst[1], dst[2], dst[3]);
      }
      drawn++;
    } catch (e) { /* a frame that cannot be drawn yet stays black */ }
  });
  return drawn;
}

// ---------------------------------------------------------------- waveform peaks

var PEAKS_MAX = 6000;
var PEAKS_MIN = 800;
var PEAKS_BUCKET_MS = 50;
var PEAKS_STRIDE = 24;
// A whole file is decoded in this process to draw its waveform: its decoded size is estimated from
// the probe first (48 kHz, two channels, 32-bit float) and only a file under this budget is fetched
// and decoded. The budget is 12 minutes of such sound: while it decodes, the web process holds the
// file, the decoder's buffers and the decoded sound together, about three times the estimate (a
// 10-minute file grew it by 0.8 GB, a 40-minute one by 2.7 GB), and this keeps that under a
// gigabyte. The native side's cached peaks come first (see nativePeaks), so this budget only
// bounds the in-page decode; a file with no usable length gets no peaks.
var PEAKS_DECODE_RATE = 48000;
var PEAKS_DECODE_CHANNELS = 2;
var PEAKS_DECODE_BYTES_PER_SAMPLE = 4;
export var PEAKS_DECODE_BUDGET_BYTES = 12 * 60 * PEAKS_DECODE_RATE * PEAKS_DECODE_CHANNELS * PEAKS_DECODE_BYTES_PER_SAMPLE;
export var PEAKS_EVERY_MS = 2500;
var PEAKS_YIELD_TO = ['export', 'render', 'mix', 'master', 'finish', 'measure'];
export function peaksDecodedBytes(durMs) {
  var d = Number(durMs);
  if (!isFinite(d) || d <= 0) return Infinity;
  return Math.ceil(d / 1000 * PEAKS_DECODE_RATE) * PEAKS_DECODE_CHANNELS * PEAKS_DECODE_BYTES_PER_SAMPLE;
}
export function peaksWithinBudget(a) { return !!a && peaksDecodedBytes(a.dur) <= PEAKS_DECODE_BUDGET_BYTES; }
export function peaksBucketCount(durMs) {
  var d = Number(durMs);
  if (!isFinite(d) || d <= 0) return PEAKS_MIN;
  return clamp(Math.ceil(d / PEAKS_BUCKET_MS), PEAKS_MIN, PEAKS_MAX);
}
// The loudest absolute sample of every 24th in each bucket of channel 0.
export function bucketPeaks(samples, n) {
  var len = samples && typeof samples.length === 'number' ? samples.length : 0;
  n = Math.max(1, Math.floor(n));
  var out = new Array(n).fill(0);
  if (!len) return out;
  for (var b = 0; b < n; b++) {
    var from = Math.floor(b * len / n);
    var to = Math.floor((b + 1) * len / n);
    var m = 0;
    for (var i = from; i < to; i += PEAKS_STRIDE) {
      var v = Math.abs(samples[i]);
      if (v > m) m = v;
    }
    out[b] = Math.round(Math.min(1, m) * 1000) / 1000;
  }
  return out;
}
export var audioCtx = null;
export function ensureAC() {
  if (audioCtx) return audioCtx;
  var Ctor = window.AudioContext || window.webkitAudioContext;
  if (typeof Ctor !== 'function') return null;
  try { audioCtx = new Ctor(); } catch (e) { audioCtx = null; }
  return audioCtx;
}
// The asset twin answers at most this much of a file per request; a larger file is read in ranges.
var ASSET_RANGE_BYTES = 4 * 1024 * 1024;
// The whole of a file at `url`, read in the ranges the asset twin answers, as one ArrayBuffer; null
// when it is unreadable, over `limit` bytes, or changes while it is read (another length, a range
// that is not the one asked for, a short range before the end). At most one request per 4 MiB.
export function fetchAssetBytes(url, limit) {
  if (typeof window.fetch !== 'function') return Promise.resolve(null);
  var parts = [];
  var got = 0;
  var total = null;
  function header(r, name) {
    return r.headers && typeof r.headers.get === 'function' ? r.headers.get(name) : null;
  }
  function joined() {
    if (parts.length === 1) return parts[0];
    var all = new Uint8Array(total);
    var at = 0;
    parts.forEach(function (b) { all.set(new Uint8Array(b), at); at += b.byteLength; });
    return all.buffer;
  }
  function next() {
    var asked = Math.min(ASSET_RANGE_BYTES, total === null ? ASSET_RANGE_BYTES : total - got);
    return window.fetch(url, { headers: { Range: 'bytes=' + got + '-' + (got + asked - 1) } }).then(function (r) {
      if (!r || !r.ok) return null;
      if (r.status !== 206) {
        // A whole answer (a small file) is the file, and only as the first answer.
        if (got > 0) return null;
        var told = Number(header(r, 'content-length'));
        if (isFinite(told) && told > limit) return null;
        return r.arrayBuffer().then(function (b) { return b && b.byteLength <= limit ? b : null; });
      }
      var m = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(String(header(r, 'content-range') || '').trim());
      if (!m || Number(m[1]) !== got) return null;
      var size = Number(m[3]);
      if (total === null) {
        if (!(size > 0 && size <= limit)) return null;
        total = size;
        asked = Math.min(asked, total);
      } else if (size !== total) {
        return null;
      }
      var length = Number(m[2]) - got + 1;
      if (length !== Math.min(asked, total - got)) return null;
      return r.arrayBuffer().then(function (b) {
        if (!b || b.byteLength !== length) return null;
        parts.push(b);
        got += length;
        return got >= total ? joined() : next();
      });
    });
  }
  return next().catch(function () { return null; });
}
// The native side decodes a file's sound in its own process, reading it from disk whatever its
// size; the peaks are kept with the asset, so a file is read once.
// Channel 0 of the native answer ({peak_count, peaks: [[...], ...]}), or null when the answer is
// not one: another count than asked, a value that is not a finite number.
function peaksFromNative(answer, n) {
  var r = answer;
  if (!r || typeof r !== 'object' || !Array.isArray(r.peaks) || !Array.isArray(r.peaks[0])) return null;
  var ch = r.peaks[0];
  if (ch.length !== n) return null;
  var out = new Array(n);
  for (var i = 0; i < n; i++) {
    var v = ch[i];
    if (typeof v !== 'number' || !isFinite(v)) return null;
    out[i] = Math.round(Math.min(1, Math.abs(v)) * 1000) / 1000;
  }
  return out;
}
function nativePeaks(a) {
  if (typeof a.path !== 'string' || !a.path) return Promise.resolve(null);
  var n = peaksBucketCount(a.dur);
  var asked;
  try {
    asked = invoke('studio_peaks', { path: String(a.path), peakCount: n });
  } catch (e) {
    return Promise.resolve(null);
  }
  return Promise.resolve(asked).then(function (answer) { return peaksFromNative(parseAnswer(answer), n); })
    .catch(function () { return null; });
}
// A file's peaks: the native side's, else decoded here when the file is within the budget; null
// when neither can read it.
export function computePeaks(a) {
  if (!a || !a.hasAudio || !a.url || !(peaksDecodedBytes(a.dur) < Infinity)) return Promise.resolve(null);
  return nativePeaks(a).then(function (peaks) { return peaks || decodePeaks(a); });
}
// The whole file fetched and decoded in this process, or null when it is over the budget,
// unreadable or not sound.
function decodePeaks(a) {
  if (!peaksWithinBudget(a)) return Promise.resolve(null);
  var ac = ensureAC();
  if (!ac || typeof window.fetch !== 'function') return Promise.resolve(null);
  return fetchAssetBytes(a.url, PEAKS_DECODE_BUDGET_BYTES).then(function (buf) {
    if (!buf) return null;
    return ac.decodeAudioData(buf);
  }).then(function (audio) {
    if (!audio || typeof audio.getChannelData !== 'function' || !(audio.numberOfChannels > 0)) return null;
    return bucketPeaks(audio.getChannelData(0), peaksBucketCount(a.dur));
  }).catch(function () { return null; });
}
var peaksQueue = [];
var peaksQueued = new Set();
var peaksBusy = false;
function peaksStandDown() {
  if (!NATIVE) return false;
  try {
    return NATIVE.running().some(function (st) {
      var kind = String(st && st.stage || '').toLowerCase().split(/[^a-z]/)[0];
      return PEAKS_YIELD_TO.indexOf(kind) !== -1;
    });
  } catch (e) {
    return false;
  }
}
// Every file with sound and no peaks that was never queued joins the queue; a file with no usable
// length is marked queued and left without peaks.
export function queuePeaks() {
  if (peaksStandDown()) return 0;
  var added = 0;
  Object.keys(state.project.assets).forEach(function (id) {
    var a = state.project.assets[id];
    if (!a || !a.hasAudio || Array.isArray(a.peaks) || peaksQueued.has(id)) return;
    peaksQueued.add(id);
    if (!(peaksDecodedBytes(a.dur) < Infinity)) return;
    peaksQueue.push(id);
    added++;
  });
  pumpPeaks();
  return added;
}
function pumpPeaks() {
  if (peaksBusy || !peaksQueue.length || peaksStandDown()) return null;
  var id = peaksQueue.shift();
  var a = state.project.assets[id];
  if (!a) return pumpPeaks();
  peaksBusy = true;
  return computePeaks(a).then(function (peaks) {
    peaksBusy = false;
    if (peaks && state.project.assets[id] === a) { a.peaks = peaks; redrawAll(); }
    pumpPeaks();
    return peaks;
  });
}

// ---------------------------------------------------------------- frames, seek, markers, range

// Frames on the project's rational rate (30000/1001 stays exact); 30 fps when nothing usable is set.
// `frameRate()` answers [num, den] with both positive and finite.
export function frameRate() {
  var p = state.project;
  var num = Number(p.fpsNum);
  var den = Number(p.fpsDen);
  if (isFinite(num) && isFinite(den) && num > 0 && den > 0 && isFinite(1000 * den / num) && 1000 * den / num > 0) return [num, den];
  var fps = Number(p.fps);
  return [isFinite(fps) && fps > 0 ? fps : 30, 1];
}
function frameMs() { return frameTime(1); }
// Frame k's start, computed from k so repeated steps never drift.
function frameTime(k) { var r = frameRate(); return k * 1000 * r[1] / r[0]; }
function lastFrameIndex() {
  var d = projDur();
  return d > 0 ? Math.floor((d + 1e-6) / frameMs()) : 0;
}
export function lastFrameMs() { return frameTime(lastFrameIndex()); }
export function stepFrames(n) {
  n = Math.trunc(Number(n));
  if (!isFinite(n)) return state.ui.t;
  var at = Math.round(finiteOr(state.ui.t, 0) / frameMs()) + n;
  seek(frameTime(clamp(at, 0, lastFrameIndex())));
  return state.ui.t;
}
export function seek(t) {
  state.ui.t = Math.max(0, finiteOr(Number(t), 0));
  if (state.ui.playing && typeof rebaseClock === 'function') rebaseClock();
  if (typeof syncElements === 'function') syncElements(true);
  redrawAll();
  persistSession();
  return state.ui.t;
}

var MARKER_HIT_MS = 120;
var MARKER_NOTE_MAX = 200;
export function markers() {
  if (!Array.isArray(state.project.markers)) state.project.markers = [];
  return state.project.markers;
}
function markAt(atMs) { return Math.max(0, Math.round(finiteOr(Number(atMs), 0))); }
// The nearest marker within tolMs of t, or null.
function markerAt(t, tolMs) {
  var best = null;
  markers().forEach(function (m) {
    var d = Math.abs(m.at_ms - t);
    if (d <= tolMs && (best === null || d < Math.abs(best.at_ms - t))) best = m;
  });
  return best;
}
export function markerToggle(atMs, note) {
  if (!clipCount()) { toast('There is nothing on the timeline to mark'); return 'empty'; }
  var t = markAt(atMs === undefined || atMs === null ? state.ui.t : atMs);
  var hit = markerAt(t, MARKER_HIT_MS);
  var answer;
  if (hit) {
    state.project.markers = markers().filter(function (m) { return m !== hit; });
    toast('Marker removed', { sub: fmtMSS(hit.at_ms) });
    answer = 'removed';
  } else {
    markers().push({ at_ms: t, note: typeof note === 'string' ? note.slice(0, MARKER_NOTE_MAX) : '' });
    markers().sort(function (a, b) { return a.at_ms - b.at_ms; });
    toast('Marker at ' + fmtMSS(t), { tick: true, sub: 'M again to take it off \u00b7 it ships in the exported timeline' });
    answer = 'added';
  }
  redrawAll();
  persistSession();
  return answer;
}
export function markerNext() {
  var list = markers();
  if (!list.length) { toast('No markers yet', { sub: 'press M to drop one at the playhead' }); return null; }
  var next = list.filter(function (m) { return m.at_ms > state.ui.t + 1; })[0] || list[0];
  return seek(next.at_ms);
}
export function markerDecisions() {
  return markers().map(function (m) {
    var at = markAt(m.at_ms);
    var note = String(m.note || '').trim();
    return { op: 'marker', label: 'Marker', at_ms: at, dur_ms: 0, reason: note || 'marked by hand at ' + fmtMSS(at), detail: '' };
  });
}

export function rangeIn() { return state.ui.inMs; }
export function rangeOut() { return state.ui.outMs; }
function rangeToast(head) {
  var a = state.ui.inMs;
  var b = state.ui.outMs;
  var sub = a !== null && b !== null
    ? fmtMSS(a) + ' to ' + fmtMSS(b) + ' \u00b7 ' + ((b - a) / 1000).toFixed(1) + 's \u00b7 play runs the range'
    : 'X clears the range';
  toast(head, { tick: true, sub: sub });
}
export function setRangeIn(atMs) {
  var t = markAt(atMs === undefined || atMs === null ? state.ui.t : atMs);
  state.ui.inMs = t;
  if (state.ui.outMs !== null && state.ui.outMs <= t) state.ui.outMs = null;
  redrawAll();
  persistSession();
  rangeToast('In at ' + fmtMSS(t));
  return t;
}
export function setRangeOut(atMs) {
  var t = markAt(atMs === undefined || atMs === null ? state.ui.t : atMs);
  state.ui.outMs = t;
  if (state.ui.inMs !== null && state.ui.inMs >= t) state.ui.inMs = null;
  redrawAll();
  persistSession();
  rangeToast('Out at ' + fmtMSS(t));
  return t;
}
export function clearRange() {
  var had = state.ui.inMs !== null || state.ui.outMs !== null;
  state.ui.inMs = null;
  state.ui.outMs = null;
  redrawAll();
  persistSession();
  if (had) toast('Range cleared');
  return had;
}

// What this file does for the files it builds on (callsInto in base.js).
sessionCalls.by({ seek: seek });
transcriptCalls.by({ seek: seek });
gestureCalls.by({ mixerSync: mixerSync });
