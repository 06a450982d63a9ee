// The Studio's episode recipe, behind the EPISODE_RECIPE flag: the flag read, the button and its
// brief row, the stage plan, the shot planner of the picture stage and the master stage's
// measurement. The stages that run the read, multicam, clean and selection passes are not in
// this build: the button says so instead of pretending.

var EPISODE = {
  cleanSensitivity: 0.7, cleanKinds: ['silence', 'filler'], pictureScale: 1.18, pictureMinMs: 3500, pictureTargetMs: 7000,
  pictureMaxMs: 13000, pictureFocusHz: 600, masterMaxAnalyzeS: 600, masterWindowS: 20,
};
var desktopFlagsAsked = null;

// The native feature flags, read once per page; any failure counts as every flag off.
function desktopFlags() {
  if (!desktopFlagsAsked) {
    desktopFlagsAsked = invoke('desktop_feature_flags', {}).then(function (raw) {
      var a = null;
      try { a = typeof raw === 'string' ? JSON.parse(raw) : raw; } catch (e) { a = null; }
      return a && typeof a === 'object' && !Array.isArray(a) ? a : {};
    }, function () { return {}; });
  }
  return desktopFlagsAsked;
}

function episodeStagePlan(videos, briefSelects) {
  var M = window.MarlowMaster;
  var plan = [{ id: 'read', label: 'Reading the files', doing: 'opening each file and asking it what it is' }];
  if (videos >= 2) plan.push({ id: 'multicam', label: 'Syncing angles, transcribing, planning cuts', doing: 'lining the angles up, then transcribing, then choosing who to be on' });
  else plan.push({ id: 'transcribe', label: 'Transcribing', doing: 'on-device, no network' });
  plan.push({ id: 'clean', label: 'Cutting dead air and fillers', doing: 'listening to the waveform, not only the transcript' });
  if (briefSelects) plan.push({ id: 'select', label: 'Choosing what makes the cut', doing: 'reading the brief against the transcript, beat by beat' });
  if (videos === 1) plan.push({ id: 'picture', label: 'Framing the shots', doing: 'finding the speaker so a punch-in lands on a face' });
  plan.push({ id: 'captions', label: 'Writing captions', doing: 'one event per line, timed to the words' });
  plan.push({ id: 'mix', label: 'Mixing', doing: 'ducking music under speech and evening the levels' });
  plan.push({ id: 'master', label: 'Mastering to ' + M.MASTER.targetLufs + ' LUFS', doing: 'measuring the program before it sets a gain' });
  return plan.map(function (s) { return Object.assign(s, { state: 'pending', ms: null, t0: null, note: '' }); });
}

// Shot cuts inside one clip span: {cuts, blind}. A span no longer than target + minimum is left
// whole; no piece is ever shorter than the minimum.
function planShotCuts(candidates, a, b, settings) {
  var s = settings || {};
  var min = isNum(s.minMs) ? s.minMs : EPISODE.pictureMinMs;
  var target = isNum(s.targetMs) ? s.targetMs : EPISODE.pictureTargetMs;
  var max = isNum(s.maxMs) ? s.maxMs : EPISODE.pictureMaxMs;
  var out = { cuts: [], blind: 0 };
  if (!(isNum(a) && isNum(b)) || !(min > 0) || !(target > 0) || !(max >= min) || b - a <= target + min) return out;
  var cands = (Array.isArray(candidates) ? candidates : []).filter(function (c) { return c && isNum(c.t) && isNum(c.w); });
  var cursor = a;
  for (var guard = 0; guard < 100000 && b - cursor > target + min; guard++) {
    var lo = cursor + min;
    var hi = Math.min(cursor + max, b - min);
    if (hi < lo) break;
    var best = null;
    var bestScore = -Infinity;
    for (var i = 0; i < cands.length; i++) {
      var c = cands[i];
      if (c.t < lo || c.t > hi) continue;
      var score = c.w - Math.abs(c.t - (cursor + target)) / max;
      if (score > bestScore) { bestScore = score; best = c; }
    }
    var at;
    if (best) at = best.t;
    else { at = Math.min(cursor + target, hi); out.blind++; }
    out.cuts.push(Math.round(at));
    cursor = at;
  }
  return out;
}
// Cut candidates between consecutive words of one source: sentence ends and real pauses.
function pictureCandidates() {
  var words = transcriptWords();
  var index = sourceIndex();
  var out = [];
  for (var i = 0; i + 1 < words.length && i < 400000; i++) {
    var w = words[i];
    var n = words[i + 1];
    if (!w || !n || w.assetId !== n.assetId || !isNum(w.end_ms) || !isNum(n.start_ms)) continue;
    var gap = n.start_ms - w.end_ms;
    var ends = /[.!?]['"\u2019\u201d)\]]*$/.test(String(w.text || ''));
    if (!ends && gap < 260) continue;
    var tl = srcToTl(index, w.assetId, w.end_ms + Math.min(Math.max(0, gap), 500) / 2);
    if (tl === null) continue;
    out.push({ t: tl, w: (ends ? 2 : 0) + Math.min(1, Math.max(0, gap) / 800) });
  }
  return out.sort(function (x, y) { return x.t - y.t; });
}

// The dialogue spine the master stage measures: the track with the most audible clip time.
function programSegments() {
  var best = null;
  var bestMs = 0;
  state.project.tracks.forEach(function (t) {
    if (t.kind === 'caption' || t.muted) return;
    var ms = 0;
    t.clips.forEach(function (c) {
      var a = state.project.assets[c.assetId];
      if (c.aud !== false && a && a.hasAudio && a.path) ms += Math.max(0, clipDur(c));
    });
    if (ms > bestMs) { bestMs = ms; best = t; }
  });
  if (!best) return [];
  return best.clips.filter(function (c) {
    var a = state.project.assets[c.assetId];
    return c.aud !== false && a && a.hasAudio && a.path && clipDur(c) > 0;
  }).sort(function (x, y) { return x.t0 - y.t0; }).map(function (c) {
    return { path: state.project.assets[c.assetId].path, in_s: c.srcIn / 1000, out_s: c.srcOut / 1000,
      gain_db: (isNum(best.gainDb) ? best.gainDb : 0) + (isNum(c.gainDb) ? c.gainDb : 0) };
  });
}
function epMaster() {
  var segs = programSegments();
  if (!segs.length) return Promise.reject(new Error('nothing audible on the timeline to master'));
  var M = window.MarlowMaster;
  var program = { rate: 48000, target_lufs: M.MASTER.targetLufs, ceiling_dbtp: M.deliveryCeilingDbtp(M.MASTER),
    max_analyze_s: EPISODE.masterMaxAnalyzeS, window_s: EPISODE.masterWindowS, segments: segs };
  return invoke('studio_master_measure', { programJson: JSON.stringify(program) }).then(function (raw) {
    var a = null;
    try { a = typeof raw === 'string' ? JSON.parse(raw) : raw; } catch (e) { a = null; }
    if (!a || typeof a !== 'object' || a.ok !== true) {
      throw new Error('master measure: ' + (a && typeof a.error === 'string' && a.error ? a.error : 'no result'));
    }
    window.__marlowEpisodeMaster = a;
    if (isNum(a.gain_db)) {
      try { var g = ensureMaster(); if (g && g.gain) g.gain.value = Math.pow(10, a.gain_db / 20); } catch (e) { /* preview keeps its level */ }
    }
    return 'program at ' + (isNum(a.in_lufs) ? a.in_lufs.toFixed(1) : '?') + ' LUFS, gain ' + (isNum(a.gain_db) ? a.gain_db.toFixed(1) : '?') +
      ' dB to ' + M.MASTER.targetLufs + (a.sampled ? ' (sampled ' + Math.round(a.analyzed_s || 0) + 's)' : '');
  });
}

// The button shows only with the flag on; the empty stage keeps Import as its main button otherwise.
function initEpisodeButton() {
  var btn = $('makeEpisodeBtn');
  var show = function (on) {
    ['makeEpisodeBtn', 'episodeSub', 'briefInput', 'briefRead'].forEach(function (id) { var el = $(id); if (el) el.classList.toggle('hide', !on); });
    var imp = $('emptyImport');
    if (imp) imp.classList.toggle('accent', !on);
  };
  show(false);
  return desktopFlags().then(function (f) {
    var on = f.episode_recipe === true;
    show(on);
    if (on && btn && !btn.__episodeBound) {
      btn.__episodeBound = true;
      btn.addEventListener('click', function () {
        toast('Make my episode is not in this build yet', { sub: 'import the files and use Clean, Captions and Auto Mix one by one', ms: 5200 });
      });
    }
    return on;
  });
}
function bindStudioEpisode() { initEpisodeButton(); }
