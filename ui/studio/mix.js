// The Studio's mix: the plan the native mixer and the finish pass mix from, the route a program
// takes to one WAV on disk (the finish pass, the native mixer, or the page), what the mixer
// measured for the numbers block, and the page's own offline render.
// Top-level functions the Studio page calls; they read the page's state and helpers (state,
// clipGainAt, clipEnvelopeBreakpoints, invoke, the peaks' decode budget) when they run, never
// while this file loads, and every constant they need is a literal inside them or a function
// that returns it, so they work whatever order the page's start-up reached.
import '../checks.js';
import '../render-numbers.js';
import '../sound-pass.js';
import '../master-chain.js';
import { marlowEdl, marlowSplit } from './modules.js';
import { errText, invoke, parseAnswer } from './native.js';
import { $, clamp, toast } from './base.js';
import { clipCount, clipDur, projDur, redrawAll, state } from './state.js';
import { pushHistory } from './history.js';
import { persistSession } from './session.js';
import { clipEnvelopeBreakpoints, clipGainAt, fadeLen, programEdl } from './timeline/model.js';
import { isNum, sourceIndex, srcToTl } from './timeline/drawing.js';
import { intentContext } from './transcript.js';
import { computePeaks, ensureAC, fetchAssetBytes, mixerSync, PEAKS_DECODE_BUDGET_BYTES, peaksDecodedBytes } from './playback.js';
import { transcriptWords } from './read.js';
import { bodyCalls } from './notes/bodies.js';

// Programs at or over this length mix natively (8 minutes).
function mixNativeMinMs() { return 480000; }
// Whether the dialogue track is cut into one piece per speaker turn.
export var MIX_FLAGS = { perVoiceChain: false };
// A speaker run shorter than this is a back-channel, folded into the turn before it.
var MIN_SPEAKER_TURN_MS = 700;

function mixMaster() { return window.MarlowMaster; }
function mixNum(v) { return typeof v === 'number' && isFinite(v); }
function mixOr(v, d) { return mixNum(v) ? v : d; }

// ---------------------------------------------------------------- sound lane and server sound

function isSoundLane(t) {
  var sp = window.MarlowSoundPass;
  if (!t || !sp) return false;
  try {
    return t.kind === sp.LANE_KIND && t.name === sp.LANE_NAME;
  } catch (e) {
    return false;
  }
}
function laneHasSound() {
  return state.project.tracks.some(function (t) { return isSoundLane(t) && t.clips.length > 0; });
}
function soundRecord() {
  var s = state.project.sound;
  return s && typeof s === 'object' && !Array.isArray(s) ? s : null;
}
function soundPlaced(rec) {
  return rec && Array.isArray(rec.placed) ? rec.placed.filter(function (p) { return p && typeof p === 'object'; }) : [];
}
// The end of a placement's event, later than the slice that plays when the file is shorter.
function eventEndS(p) {
  var t0 = mixOr(p && p.t0_s, 0);
  var keys = ['ev_end_s', 'timeline_end_s', 't1_s'];
  for (var i = 0; i < keys.length; i++) {
    var v = p ? p[keys[i]] : null;
    if (mixNum(v) && v > t0) return v;
  }
  return t0 + mixOr(p && p.dur_s, 0);
}
function serverSoundTrack() {
  var rec = soundRecord();
  var placed = soundPlaced(rec);
  if (!placed.length || rec.on_lane) return null;
  var clips = [];
  placed.forEach(function (p) {
    if (typeof p.path !== 'string' || !p.path || !mixNum(p.t0_s) || !(mixNum(p.dur_s) && p.dur_s > 0)) return;
    var g = p.gain_db;
    clips.push({ path: p.path, src_in_s: Math.max(0, mixOr(p.src_in_s, 0)), t0_s: Math.max(0, p.t0_s), dur_s: p.dur_s,
      env: mixNum(g) && g !== 0 ? [{ t_s: 0, gain: Math.pow(10, g / 20) }] : [] });
  });
  if (!clips.length) return null;
  return { gain_db: 0, kind: 'sound', name: 'Sound', dialogue: false, duck_exempt: true, clips: clips };
}
function serverDuck() {
  var rec = soundRecord();
  if (!rec) return null;
  var lane = laneHasSound();
  if (!serverSoundTrack() && !lane) return null;
  var placed = soundPlaced(rec);
  if (rec.on_lane) {
    var byId = Object.create(null);
    var byPath = Object.create(null);
    placed.forEach(function (p) {
      if (p.id !== undefined && p.id !== null) byId['snd-' + p.id] = byId['snd-' + p.id] || p;
      if (typeof p.path === 'string' && !(p.path in byPath)) byPath[p.path] = p;
    });
    var picks = [];
    state.project.tracks.forEach(function (t) {
      if (!isSoundLane(t)) return;
      t.clips.forEach(function (c) {
        if (!mixNum(c.t0)) return;
        var start = c.t0 / 1000;
        var a = state.project.assets[c.assetId];
        var p = (typeof c.assetId === 'string' && byId[c.assetId]) || (a && typeof a.path === 'string' && byPath[a.path]) || null;
        var len = p ? eventEndS(p) - mixOr(p.t0_s, NaN) : NaN;
        if (!(len > 0)) len = (mixOr(c.srcOut, 0) - mixOr(c.srcIn, 0)) / 1000;
        if (!(len > 0)) return;
        picks.push({ start: start, end: start + len, is_ambient: !!(p && p.is_ambient) });
      });
    });
    picks.sort(function (x, y) { return x.start - y.start; });
    return picks.length ? { picks: picks } : null;
  }
  if (rec.duck && typeof rec.duck === 'object') return rec.duck;
  var fromPlaced = placed.filter(function (p) { return mixNum(p.t0_s); }).map(function (p) {
    return { start: p.t0_s, end: eventEndS(p), is_ambient: !!p.is_ambient };
  });
  return fromPlaced.length ? { picks: fromPlaced } : null;
}
function hasServerSound() { return serverSoundTrack() !== null || serverDuck() !== null; }

// ---------------------------------------------------------------- voices and turns

function mixWordsOf(assetId) {
  return transcriptWords().filter(function (w) {
    return w && w.assetId === assetId && mixNum(w.speaker) && mixNum(w.start_ms) && mixNum(w.end_ms);
  });
}
function trackHasWords(t) {
  var have = new Set();
  transcriptWords().forEach(function (w) { if (w && typeof w.assetId === 'string') have.add(w.assetId); });
  return t.clips.some(function (c) { return have.has(c.assetId); });
}
function isDialogueTrack(t) { return t.kind === 'video' || (t.kind === 'audio' && !isSoundLane(t) && trackHasWords(t)); }
function dialogueVoices(t) {
  if (!t) return 0;
  var ids = new Set(t.clips.map(function (c) { return c.assetId; }));
  var spk = new Set();
  transcriptWords().forEach(function (w) {
    if (w && ids.has(w.assetId) && mixNum(w.speaker) && w.speaker >= 0) spk.add(Math.floor(w.speaker));
  });
  return spk.size;
}
// Turns tiling the clip's sound window, one speaker each, or null.
export function speakerTurns(c) {
  var all = transcriptWords();
  if (!all.length || !c || marlowSplit().aHead(c) !== 0) return null;
  var span = marlowSplit().audioSpan(c);
  if (!(span.dur > 0)) return null;
  var words = mixWordsOf(c.assetId).slice(0, 400000).sort(function (a, b) { return a.start_ms - b.start_ms; });
  if (new Set(words.map(function (w) { return w.speaker; })).size < 2) return null;
  var a = span.srcIn;
  var b = span.srcIn + span.dur;
  var runs = [];
  words.forEach(function (w) {
    var last = runs[runs.length - 1];
    if (last && last.spk === w.speaker) last.b = Math.max(last.b, w.end_ms);
    else runs.push({ spk: w.speaker, a: w.start_ms, b: w.end_ms });
  });
  runs = runs.map(function (r) { return { spk: r.spk, a: Math.max(a, r.a), b: Math.min(b, r.b) }; })
    .filter(function (r) { return r.b > r.a; });
  if (runs.length < 2 || new Set(runs.map(function (r) { return r.spk; })).size < 2) return null;
  var turns = [];
  for (var i = 0; i < runs.length; i++) {
    var from = i === 0 ? a : Math.round((runs[i - 1].b + runs[i].a) / 2);
    var to = i === runs.length - 1 ? b : Math.round((runs[i].b + runs[i + 1].a) / 2);
    var prev = turns[turns.length - 1];
    if (prev && (to - from < MIN_SPEAKER_TURN_MS || prev.speaker === runs[i].spk)) { prev.end = to; continue; }
    turns.push({ start: from, end: to, speaker: runs[i].spk });
  }
  if (turns.length < 2 || new Set(turns.map(function (t) { return t.speaker; })).size < 2) return null;
  return turns;
}

// ---------------------------------------------------------------- the plan

function mixAssetOf(c) {
  var a = c && state.project.assets[c.assetId];
  return a && a.hasAudio && typeof a.path === 'string' && a.path ? a : null;
}
function mixPlayable(t) { return t && t.kind !== 'caption' && !t.muted; }
function planTrack(t) {
  var dialogue = isDialogueTrack(t);
  var lane = isSoundLane(t);
  var pieces = [];
  t.clips.forEach(function (c) {
    if (c.aud === false) return;
    var a = mixAssetOf(c);
    if (!a) return;
    var span = marlowSplit().audioSpan(c);
    if (!(span.dur > 0)) return;
    var bps = clipEnvelopeBreakpoints(c);
    var head = marlowSplit().aHead(c);
    var turns = dialogue && MIX_FLAGS.perVoiceChain ? speakerTurns(c) : null;
    var windows = turns ? turns.map(function (tu) {
      return { off: tu.start - span.srcIn, len: tu.end - tu.start, speaker: tu.speaker, turn: true };
    }) : [{ off: 0, len: span.dur }];
    windows.forEach(function (w) {
      var env = [];
      bps.forEach(function (bp) {
        var rel = bp - head - w.off;
        if (rel < 0 || rel > w.len) return;
        env.push({ t_s: rel / 1000, gain: clipGainAt(c, c.t0 + bp) });
      });
      if (w.turn && !env.length) env.push({ t_s: 0, gain: clipGainAt(c, span.t0 + w.off) });
      var piece = { path: a.path, src_in_s: (span.srcIn + w.off) / 1000, t0_s: (span.t0 + w.off) / 1000, dur_s: w.len / 1000, env: env };
      if (w.turn) piece.speaker = 'spk' + w.speaker;
      pieces.push(piece);
    });
  });
  if (!pieces.length) return null;
  var out = { gain_db: mixOr(t.gainDb, 0), kind: lane ? 'sound' : t.kind, name: t.name, dialogue: lane ? false : dialogue, clips: pieces };
  if (lane) out.duck_exempt = true;
  return out;
}
export function buildMixPlan(ms, seams) {
  var M = mixMaster();
  var tracks = [];
  var voices = 0;
  var voicesSet = false;
  state.project.tracks.forEach(function (t) {
    if (!mixPlayable(t)) return;
    if (!voicesSet && !isSoundLane(t) && isDialogueTrack(t)) { voices = dialogueVoices(t); voicesSet = true; }
    var p = planTrack(t);
    if (p) tracks.push(p);
  });
  var server = serverSoundTrack();
  if (server) tracks.push(server);
  var secs = Object.create(null);
  var order = [];
  tracks.forEach(function (t) {
    if (t.kind === 'sound') return;
    t.clips.forEach(function (c) {
      if (!(c.path in secs)) { secs[c.path] = 0; order.push(c.path); }
      secs[c.path] += c.dur_s;
    });
  });
  var bed = null;
  order.forEach(function (p) { if (bed === null || secs[p] > secs[bed]) bed = p; });
  return {
    rate: 48000, ch: 2, duration_s: mixOr(ms, 0) / 1000, tracks: tracks, voices: voices,
    target_lufs: M.MASTER.targetLufs, ceiling_dbtp: M.deliveryCeilingDbtp(M.MASTER), tolerance_lu: M.MASTER.toleranceLu,
    max_passes: M.MASTER.maxPasses,
    seams_s: (Array.isArray(seams) ? seams : []).filter(mixNum).slice(0, 4000),
    room_tone: bed === null ? null : { source_path: bed }, duck: serverDuck(),
  };
}
export function planHasAudio(plan) {
  return !!plan && Array.isArray(plan.tracks) && plan.tracks.some(function (t) { return t && Array.isArray(t.clips) && t.clips.length > 0; });
}
export function planHasVoices(plan) {
  return !!plan && Array.isArray(plan.tracks) && plan.tracks.some(function (t) {
    return t && t.kind !== 'sound' && !t.duck_exempt && Array.isArray(t.clips) && t.clips.length > 0;
  });
}
export function pictureSeamsFrom(segs) {
  var p = state.project;
  var fps = p.fpsNum && p.fpsDen ? p.fpsNum / p.fpsDen : p.fps;
  var shots = window.MarlowNumbers.fuseSegments(Array.isArray(segs) ? segs : [], fps).shots;
  return shots.slice(1).map(function (s) { return s.t0_s; }).filter(mixNum);
}
export function pictureSeams() {
  try {
    return pictureSeamsFrom(marlowEdl().toSegs(programEdl()).value);
  } catch (e) {
    return [];
  }
}

// ---------------------------------------------------------------- routes

// The decoded size of every source the mix would fetch into the page, summed.
function mixDecodedBytes() {
  var seen = new Set();
  var total = 0;
  state.project.tracks.forEach(function (t) {
    if (!mixPlayable(t)) return;
    t.clips.forEach(function (c) {
      if (c.aud === false || seen.has(c.assetId)) return;
      var a = state.project.assets[c.assetId];
      if (!a || !a.hasAudio) return;
      seen.add(c.assetId);
      total += mixNum(a.dur) && a.dur > 0 ? peaksDecodedBytes(a.dur) : Infinity;
    });
  });
  return total;
}
function mixFitsPage() { return mixDecodedBytes() <= PEAKS_DECODE_BUDGET_BYTES; }
export function finishEnabled() { return state.settings.finish !== false; }
function clearMixReports() {
  state.reports.master = null;
  state.reports.duck = null;
  state.reports.seamTone = null;
  state.reports.finish = null;
}
// What the native mixer measured, for the numbers block.
function recordNativeMix(ans, scope) {
  var a = ans && typeof ans === 'object' ? ans : {};
  state.reports.master = {
    gainDb: a.gain_db, inLufs: a.in_lufs, outLufs: a.out_lufs, inTpDbtp: a.in_tp_dbtp, outTpDbtp: a.out_tp_dbtp,
    lufsScope: a.sampled === true ? 'sampled' : 'full', peakScope: 'mix, full program', analyzedS: a.analyzed_s,
    programS: a.program_s, shortTerm: a.short_term === undefined ? null : a.short_term,
  };
  state.reports.duck = a.duck && typeof a.duck === 'object' && a.duck.applied === true ? a.duck : null;
  if (Array.isArray(a.seam_tone)) {
    var st = { scope: scope, seams: a.seam_tone };
    if (a.room_tone && typeof a.room_tone === 'object' && !Array.isArray(a.room_tone)) {
      Object.keys(a.room_tone).forEach(function (k) { if (k !== 'scope' && k !== 'seams') st[k] = a.room_tone[k]; });
    }
    state.reports.seamTone = st;
  } else {
    state.reports.seamTone = { scope: 'not-measured', seams: [] };
  }
}
function planSources(plan) {
  var paths = new Set();
  (plan && Array.isArray(plan.tracks) ? plan.tracks : []).forEach(function (t) {
    (t && Array.isArray(t.clips) ? t.clips : []).forEach(function (c) { if (c && typeof c.path === 'string') paths.add(c.path); });
  });
  return paths.size;
}
export function mixAnswer(raw) {
  var a = null;
  try { a = parseAnswer(raw); } catch (e) { return null; }
  return a && typeof a === 'object' && !Array.isArray(a) ? a : null;
}
function mixLine(busy, line) {
  if (busy && typeof busy.sub === 'function') busy.sub(line);
}
export function mixToWav(ms, busy, seams) {
  clearMixReports();
  var plan = buildMixPlan(ms, seams);
  var planJson = JSON.stringify(plan);
  if (finishEnabled() && planHasVoices(plan)) {
    mixLine(busy, 'finishing the sound: room tone under every cut, a chain per voice, then the master');
    return invoke('studio_finish_pass', { planJson: planJson, mode: 'finish' }).then(function (raw) {
      var a = mixAnswer(raw);
      if (!a || typeof a.wav_path !== 'string' || !a.wav_path) throw new Error('the finish pass returned no file');
      recordNativeMix(a, 'native mix, finished, windows read back off the mix');
      var fin = a.finish && typeof a.finish === 'object' && !Array.isArray(a.finish) ? Object.assign({}, a.finish) : {};
      fin.finish_ms = a.finish_ms;
      fin.load = a.load && typeof a.load === 'object' && !Array.isArray(a.load) ? Object.assign({}, a.load) : {};
      // The pass counts its clips, seams and voices; the files it mixed are the plan's own.
      if (!isNum(fin.load.sources)) fin.load.sources = planSources(plan);
      state.reports.finish = fin;
      return a.wav_path;
    });
  }
  var sound = hasServerSound();
  var minMs = mixNativeMinMs();
  // The page decodes every source whole: past the peaks' budget the program goes native too.
  var long = ms >= minMs;
  if (long || sound || !mixFitsPage()) {
    mixLine(busy, sound ? 'mixing natively: the sounds and the dip under them are laid by the same chain'
      : long ? 'mixing ' + Math.round(ms / 60000) + ' min natively (windowed, nothing held in memory)'
        : 'mixing natively: the sources are too long to decode here (windowed, nothing held in memory)');
    return invoke('studio_mix_timeline', { planJson: planJson }).then(function (raw) {
      var a = mixAnswer(raw);
      if (!a || typeof a.wav_path !== 'string' || !a.wav_path) throw new Error('native mix returned no file');
      recordNativeMix(a, 'native mix, windows read back off the mix');
      return a.wav_path;
    });
  }
  return renderMix(ms).then(function (buf) { return writeInPageMix(buf, ms, plan.seams_s); });
}

function mixToken() {
  var t = Math.random().toString(36).slice(2, 14).replace(/[^0-9a-z]/g, '');
  return t || 'mix' + Date.now().toString(36).slice(-9);
}
function bytesToBase64(bytes) {
  var s = '';
  for (var i = 0; i < bytes.length; i += 32768) s += String.fromCharCode.apply(null, bytes.subarray(i, Math.min(bytes.length, i + 32768)));
  return window.btoa(s);
}
// Sends a file's bytes to the native chunk writer, 6 MiB at a time, in order; the last answer is
// the file's path.
function writeAudioChunks(bytes) {
  var token = mixToken();
  var CHUNK = 6291456;
  var at = 0;
  var last = null;
  function next() {
    if (at >= bytes.length && at > 0) return Promise.resolve(last);
    var part = bytes.subarray(at, Math.min(bytes.length, at + CHUNK));
    var first = at === 0;
    at += CHUNK;
    return invoke('studio_write_audio_chunk', { token: token, b64: bytesToBase64(part), append: !first }).then(function (raw) {
      last = raw;
      return next();
    });
  }
  return next().then(function (raw) {
    var a = typeof raw === 'string' && raw.charAt(0) !== '{' ? raw : parseAnswer(raw);
    var p = typeof a === 'string' ? a : a && (a.path || a.wav_path);
    if (typeof p !== 'string' || !p) throw new Error('the mix could not be written to disk');
    return p;
  });
}
function shiftDb(v, g) { return mixNum(v) ? Math.round((v + g) * 10) / 10 : null; }
export function writeInPageMix(buf, ms, seams) {
  var tone = [];
  try {
    var chans = [];
    for (var c = 0; c < Math.min(2, buf.numberOfChannels); c++) chans.push(buf.getChannelData(c));
    tone = window.MarlowNumbers.roomToneAtSeams(chans, buf.sampleRate, seams);
    if (!Array.isArray(tone)) tone = [];
  } catch (e) {
    tone = [];
  }
  var wav = mixMaster().encodeWavReport(buf);
  var bytes = wav.bytes;
  if (wav.master) state.reports.master = wav.master;
  var rep = state.reports.master;
  var g = rep && mixNum(rep.gainDb) ? rep.gainDb : 0;
  tone = tone.map(function (s) {
    var o = Object.assign({}, s);
    ['before_dbfs', 'after_dbfs', 'dbfs'].forEach(function (k) { if (k in o) o[k] = shiftDb(o[k], g); });
    return o;
  });
  if (rep) {
    rep.lufsScope = 'full';
    rep.peakScope = 'mix, full program';
    rep.analyzedS = ms / 1000;
    rep.programS = ms / 1000;
  }
  state.reports.seamTone = { scope: 'mix buffer, master gain applied', seams: tone, placed: false,
    reason: 'this program was mixed in the page (under ' + Math.round(mixNativeMinMs() / 60000) + ' minutes), and the bed is laid by the native mixer' };
  return writeAudioChunks(bytes);
}

// ---------------------------------------------------------------- the page's own render

function assetBuffer(a) {
  if (!a) return Promise.reject(new Error('no such source'));
  if (a._buf) return Promise.resolve(a._buf);
  var ac = ensureAC();
  if (!ac || typeof window.fetch !== 'function') return Promise.reject(new Error('this window cannot decode sound'));
  // Read whole through the asset twin's ranges (one answer holds at most 4 MiB of a file).
  return fetchAssetBytes(a.url, PEAKS_DECODE_BUDGET_BYTES).then(function (data) {
    if (!data) throw new Error('could not read ' + (a.name || 'a source'));
    return new Promise(function (res, rej) {
      var p = ac.decodeAudioData(data, res, rej);
      if (p && typeof p.then === 'function') p.then(res, rej);
    });
  }).then(function (b) {
    a._buf = b;
    return b;
  });
}
export function renderMix(ms) {
  var Off = window.OfflineAudioContext || window.webkitOfflineAudioContext;
  if (typeof Off !== 'function') return Promise.reject(new Error('this window cannot render sound'));
  var frames = Math.max(1, Math.ceil(mixOr(ms, 0) / 1000 * 48000));
  var ctx = new Off(2, frames, 48000);
  var jobs = [];
  state.project.tracks.forEach(function (t) {
    if (!mixPlayable(t)) return;
    var tg = ctx.createGain();
    tg.gain.value = Math.pow(10, mixOr(t.gainDb, 0) / 20);
    tg.connect(ctx.destination);
    t.clips.forEach(function (c) {
      if (c.aud === false) return;
      var a = state.project.assets[c.assetId];
      if (!a || !a.hasAudio) return;
      jobs.push(assetBuffer(a).then(function (b) {
        var span = marlowSplit().audioSpan(c);
        if (!(span.dur > 0)) return;
        var src = ctx.createBufferSource();
        src.buffer = b;
        var cg = ctx.createGain();
        var bps = clipEnvelopeBreakpoints(c);
        bps.forEach(function (bp, i) {
          var v = clipGainAt(c, c.t0 + bp);
          var at = Math.max(0, (c.t0 + bp) / 1000);
          if (i === 0) cg.gain.setValueAtTime(v, at); else cg.gain.linearRampToValueAtTime(v, at);
        });
        src.connect(cg);
        cg.connect(tg);
        src.start(Math.max(0, span.t0 / 1000), Math.max(0, span.srcIn / 1000), span.dur / 1000);
      }));
    });
  });
  return Promise.all(jobs).then(function () { return ctx.startRendering(); });
}

// ---------------------------------------------------------------- Auto Mix

// The words the program plays, as merged timeline spans inside [a, b).
function speechSpans(a, b) {
  var index = sourceIndex();
  var words = transcriptWords().slice(0, 400000);
  var pts = [];
  words.forEach(function (w) {
    if (!w || !mixNum(w.start_ms) || !mixNum(w.end_ms) || !(w.end_ms >= w.start_ms)) return;
    var t = srcToTl(index, w.assetId, w.start_ms);
    if (t === null) return;
    var e = t + (w.end_ms - w.start_ms);
    if (e <= a || t >= b) return;
    pts.push([t, e]);
  });
  pts.sort(function (x, y) { return x[0] - y[0]; });
  var spans = [];
  pts.forEach(function (p) {
    var last = spans[spans.length - 1];
    if (last && p[0] - last[1] < 420) last[1] = Math.max(last[1], p[1]);
    else spans.push([p[0], p[1]]);
  });
  return spans;
}
// The mean of a file's peak bins over a source range, ignoring bins at the silence floor.
function meanPeakIn(a, srcIn, srcOut) {
  var bins = a && Array.isArray(a.peaks) ? a.peaks : null;
  if (!bins || !bins.length || !(a.dur > 0)) return null;
  var lo = clamp(Math.floor(srcIn / a.dur * bins.length), 0, bins.length - 1);
  var hi = clamp(Math.ceil(srcOut / a.dur * bins.length), lo + 1, bins.length);
  var sum = 0;
  var n = 0;
  for (var i = lo; i < hi; i++) {
    var v = bins[i];
    if (mixNum(v) && v > 0.015) { sum += v; n++; }
  }
  return n ? sum / n : null;
}
function isDialogTrack(t) { return isDialogueTrack(t); }
function autoMixDuckKeys(c, spans) {
  var len = clipDur(c);
  var keys = [];
  var startsDucked = spans.some(function (s) { return c.t0 >= s[0] - 200 && c.t0 < s[1]; });
  keys.push({ t: 0, db: startsDucked ? -9 : -2 });
  spans.forEach(function (s) {
    if (s[1] <= c.t0 || s[0] >= c.t0 + len) return;
    var a = s[0] - c.t0;
    var b = s[1] - c.t0;
    [[a - 250, -2], [a, -9], [b, -9], [b + 250, -2]].forEach(function (k) { keys.push({ t: clamp(k[0], 0, len), db: k[1] }); });
  });
  keys.sort(function (x, y) { return x.t - y.t; });
  var out = [];
  keys.forEach(function (k) {
    var last = out[out.length - 1];
    if (last && k.t - last.t < 40) last.db = Math.min(last.db, k.db);
    else out.push({ t: k.t, db: k.db });
  });
  return out;
}
// Levels dialogue, ducks everything else under speech and declicks every edge in the scope, as
// one history entry. Returns the summary, or null after a refusal or a reported failure.
export function autoMix(selection, options) {
  var quiet = !!(options && options.quiet);
  if (clipCount() === 0) {
    if (!quiet) toast('There is nothing on the timeline to mix', { sub: 'import footage, or press Make my episode', ms: 4600 });
    return Promise.resolve(null);
  }
  var sel = selection || intentContext();
  var a = sel && mixNum(sel.a) ? sel.a : 0;
  var b = sel && mixNum(sel.b) && sel.b > a ? sel.b : projDur();
  if (!(b > a)) { a = 0; b = projDur(); }
  var busy = quiet ? null : toast('Auto Mix: listening\u2026', { busy: true });
  var inScope = function (c) { return c.t0 < b && c.t0 + clipDur(c) > a; };
  var need = [];
  state.project.tracks.forEach(function (t) {
    if (t.kind === 'caption') return;
    t.clips.forEach(function (c) {
      var as = state.project.assets[c.assetId];
      if (inScope(c) && as && as.hasAudio && !as.peaks && need.indexOf(as) < 0) need.push(as);
    });
  });
  var chain = Promise.resolve();
  need.forEach(function (as) {
    chain = chain.then(function () { return computePeaks(as); }).then(function (p) { if (p && !as.peaks) as.peaks = p; });
  });
  return chain.then(function () {
    pushHistory('Auto Mix');
    var spans = speechSpans(a, b);
    var leveled = 0;
    var ducked = 0;
    var declicked = 0;
    state.project.tracks.forEach(function (t) {
      if (t.kind === 'caption' || t.muted) return;
      var dialog = isDialogTrack(t);
      t.clips.forEach(function (c) {
        var as = state.project.assets[c.assetId];
        if (!inScope(c) || c.aud === false || !as || !as.hasAudio) return;
        if (dialog) {
          var mean = meanPeakIn(as, c.srcIn, c.srcOut);
          if (mean !== null) {
            var move = clamp(20 * Math.log10(0.34 / mean), -12, 12);
            if (Math.abs(move) > 0.8) { c.gainDb = Math.round(move * 10) / 10; leveled++; }
          }
        } else if (spans.length) {
          var keys = autoMixDuckKeys(c, spans);
          if (keys.length > 1) { c.gainKf = keys; ducked++; }
        }
        var edged = false;
        if (!fadeLen(c.fadeIn)) { c.fadeIn = 50; edged = true; }
        if (!fadeLen(c.fadeOut)) { c.fadeOut = 50; edged = true; }
        if (edged) declicked++;
      });
    });
    persistSession();
    redrawAll();
    if (typeof mixerSync === 'function') mixerSync();
    var parts = [];
    if (leveled) parts.push(leveled + (leveled === 1 ? ' clip leveled' : ' clips leveled'));
    if (ducked) parts.push('music ducked under speech (' + ducked + ')');
    if (declicked) parts.push('edges declicked');
    var summary = parts.length ? parts.join(' \u00b7 ') : 'already sitting right';
    if (busy) busy.done('Auto Mix: ' + summary, 'every move is a keyframe, grab and adjust');
    return summary;
  }, function (e) {
    if (quiet) throw e;
    if (busy) busy.fail('Auto Mix stopped: ' + errText(e));
    return null;
  });
}

// The mix's control, bound once at start-up.
export function bindStudioMix() {
  var b = $('autoMixBtn');
  if (b) b.addEventListener('click', function () { autoMix(); });
}

// What this file does for the files it builds on (callsInto in base.js).
bodyCalls.by({ autoMix: autoMix });
