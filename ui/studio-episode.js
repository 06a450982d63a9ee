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
    return epMasterNote(a, M.MASTER.targetLufs);
  });
}

function epSigned(v) { return (v >= 0 ? '+' : '') + v.toFixed(1); }
// What the master stage says: where the program was, the gain it got, and whether that was all the
// lift the ceiling allowed.
function epMasterNote(a, targetLufs) {
  var gain = isNum(a.gain_db) ? a.gain_db : 0;
  var target = isNum(a.target_lufs) ? a.target_lufs : targetLufs;
  var head = 'program was ' + (isNum(a.in_lufs) ? a.in_lufs.toFixed(1) + ' LUFS' : 'unmeasurable') + ', ' + epSigned(gain) + ' dB';
  var wanted = isNum(a.in_lufs) ? target - a.in_lufs : gain;
  head += Math.abs(wanted - gain) > 0.05 ? ', all the lift there is \u00b7 still ' + Math.abs(wanted - gain).toFixed(1) + ' dB short of target' : ' to target';
  var secs = isNum(a.analyzed_s) ? Math.round(a.analyzed_s) : 0;
  return head + ' \u00b7 ' + (a.sampled ? 'sampled ' + secs + 's across ' + (isNum(a.windows) ? Math.round(a.windows) : 0) + ' windows' : 'measured all ' + secs + 's');
}

// ---------------------------------------------------------------- the panel

var EP_NOTE_CHARS = 200;
var ep = { stages: [], t0: 0, timer: null, title: '' };
function epSecs(ms) {
  var s = Math.max(0, Math.floor((isNum(ms) ? ms : 0) / 1000));
  var r = s % 60;
  return Math.floor(s / 60) + ':' + (r < 10 ? '0' : '') + r;
}
function epFind(id) { for (var i = 0; i < ep.stages.length; i++) if (ep.stages[i].id === id) return ep.stages[i]; return null; }
function epPaint() {
  var p = $('eppanel');
  if (!p) return;
  var now = Date.now();
  p.textContent = '';
  var head = document.createElement('div');
  head.className = 'eptitle';
  head.textContent = ep.title;
  var clock = document.createElement('span');
  clock.className = 'epclock';
  clock.textContent = ep.t0 ? epSecs(now - ep.t0) : '';
  head.appendChild(clock);
  p.appendChild(head);
  ep.stages.forEach(function (st) {
    var row = document.createElement('div');
    row.className = 'eprow ' + st.state;
    row.setAttribute('data-stage', st.id);
    var mark = st.state === 'done' ? '\u2713' : st.state === 'running' ? '\u203a' : st.state === 'failed' ? '\u26a0' : '\u00b7';
    var ms = st.state === 'running' && isNum(st.t0) ? now - st.t0 : st.ms;
    row.textContent = mark + ' ' + st.label + (st.note ? ' \u2014 ' + st.note : '') + (isNum(ms) ? '  ' + (ms / 1000).toFixed(1) + 's' : '');
    p.appendChild(row);
  });
  if (ep.foot) {
    var foot = document.createElement('div');
    foot.className = 'epfoot';
    foot.textContent = ep.foot;
    p.appendChild(foot);
  }
}
function epShow(title) {
  if (typeof title === 'string') ep.title = title;
  var ex = $('exportsPanel');
  if (ex) ex.classList.add('hide');
  var p = $('eppanel');
  if (p) p.classList.remove('hide');
  epPaint();
}
function epHide() { var p = $('eppanel'); if (p) p.classList.add('hide'); }
function epStop() {
  if (ep.timer !== null) { clearInterval(ep.timer); ep.timer = null; }
  epPaint();
}
function epStart(stages) {
  epStop();
  ep.stages = (Array.isArray(stages) ? stages : []).map(function (st) {
    return Object.assign({}, st, { state: 'pending', ms: null, t0: null, note: '' });
  });
  ep.t0 = Date.now();
  ep.foot = '';
  epShow('Making your episode');
  ep.timer = setInterval(epPaint, 250);
}
function epNote(id, text) {
  var st = epFind(id);
  if (!st || st.state !== 'running') return false;
  st.note = String(text === undefined || text === null ? '' : text).slice(0, EP_NOTE_CHARS);
  epPaint();
  return true;
}
// Runs one stage's body: running with its doing line, `say` replacing the note, the answer as the
// note when done; a throw marks it failed with its message and is passed on.
function epStage(id, body) {
  var st = epFind(id);
  if (!st) return Promise.reject(new Error('no stage ' + id));
  st.state = 'running';
  st.t0 = Date.now();
  st.note = st.doing || '';
  epPaint();
  var say = function (text) { return epNote(id, text); };
  return Promise.resolve().then(function () { return body(say); }).then(function (note) {
    st.state = 'done';
    st.ms = Date.now() - st.t0;
    st.note = String(note === undefined || note === null ? '' : note).slice(0, EP_NOTE_CHARS);
    epPaint();
    return note;
  }, function (e) {
    st.state = 'failed';
    st.ms = Date.now() - st.t0;
    st.note = errText(e).slice(0, EP_NOTE_CHARS);
    epPaint();
    throw e;
  });
}

// ---------------------------------------------------------------- shots

// Per asset: is an instant strictly inside another word? Starts in order with a running maximum
// of ends, answered by binary search; words out of start order are answered by a scan.
function wordCoverTest(words) {
  var by = Object.create(null);
  (Array.isArray(words) ? words : []).forEach(function (w) {
    if (!w || typeof w.assetId !== 'string' || !isNum(w.start_ms) || !isNum(w.end_ms)) return;
    (by[w.assetId] = by[w.assetId] || []).push(w);
  });
  var tests = Object.create(null);
  Object.keys(by).forEach(function (id) {
    var list = by[id];
    var ordered = true;
    for (var i = 1; i < list.length; i++) if (list[i].start_ms < list[i - 1].start_ms) { ordered = false; break; }
    if (!ordered) {
      tests[id] = function (t) { return list.some(function (w) { return w.start_ms < t && t < w.end_ms; }); };
      return;
    }
    var starts = list.map(function (w) { return w.start_ms; });
    var reach = [];
    var most = -Infinity;
    list.forEach(function (w) { most = Math.max(most, w.end_ms); reach.push(most); });
    tests[id] = function (t) {
      // Words starting strictly before t: the last of them; covered when the furthest end so far passes t.
      var lo = 0;
      var hi = starts.length;
      while (lo < hi) { var mid = (lo + hi) >> 1; if (starts[mid] < t) lo = mid + 1; else hi = mid; }
      return lo > 0 && reach[lo - 1] > t;
    };
  });
  return function (assetId, t) { var f = tests[assetId]; return !!f && isNum(t) && f(t); };
}
// Cut candidates' best pick per span for every clip span of the top video track: {cuts, blind}.
function planPictureCuts(candidates, spans, settings) {
  var out = { cuts: [], blind: 0 };
  (Array.isArray(spans) ? spans : []).slice(0, 100000).forEach(function (sp) {
    if (!sp || !isNum(sp.a) || !isNum(sp.b)) return;
    var r = planShotCuts(candidates, sp.a, sp.b, settings);
    out.cuts = out.cuts.concat(r.cuts);
    out.blind += r.blind;
  });
  out.cuts.sort(function (x, y) { return x - y; });
  return out;
}
// Where a punch-in centres over a source span: the mean tracked focus, a little high for headroom;
// untracked, centre-high.
function pictureFocus(keyframes, a, b) {
  var sum = 0;
  var sy = 0;
  var n = 0;
  (Array.isArray(keyframes) ? keyframes : []).forEach(function (k) {
    if (!k || !isNum(k.t_ms) || k.t_ms < a || k.t_ms > b || !isNum(k.focus_x) || !isNum(k.focus_y)) return;
    sum += Math.min(1, Math.max(0, k.focus_x));
    sy += Math.min(1, Math.max(0, k.focus_y));
    n++;
  });
  if (!n) return { cx: 0.5, cy: 0.42, tracked: false };
  return { cx: sum / n, cy: Math.max(0.15, sy / n - 0.06), tracked: true };
}

// ---------------------------------------------------------------- brief selection on the timeline

// The timeline span a source span still occupies: from its first surviving piece to its last;
// null when nothing of it is left.
function srcSpanToTl(index, assetId, a, b) {
  var spans = typeof assetId === 'string' && index ? index[assetId] : null;
  if (!Array.isArray(spans) || !isNum(a) || !isNum(b) || !(b > a)) return null;
  var first = null;
  var last = null;
  spans.forEach(function (sp) {
    var x = Math.max(a, sp.a);
    var y = Math.min(b, sp.b);
    if (!(y > x)) return;
    if (!first || x < first.src) first = { src: x, tl: sp.t0 + (x - sp.a) };
    if (!last || y > last.src) last = { src: y, tl: sp.t0 + (y - sp.a) };
  });
  if (!first || !(last.tl > first.tl)) return null;
  return { a: first.tl, b: last.tl };
}
// Everything of [0, length) outside the blocks, in time order.
function briefDropRanges(blocks, lengthMs) {
  var out = [];
  var at = 0;
  (Array.isArray(blocks) ? blocks : []).forEach(function (bk) {
    if (bk.a > at) out.push([at, Math.min(bk.a, lengthMs)]);
    at = Math.max(at, bk.b);
  });
  if (lengthMs > at) out.push([at, lengthMs]);
  return out.filter(function (r) { return r[1] > r[0]; });
}
// Blocks laid end to end in play order: each clip's new start, or the sentence of the clip that
// does not fit.
function planRearrange(clips, blocks, order) {
  var starts = [];
  var at = 0;
  order.forEach(function (i) { starts[i] = at; at += blocks[i].b - blocks[i].a; });
  var moves = [];
  for (var k = 0; k < clips.length; k++) {
    var c = clips[k];
    var end = c.t0 + clipDur(c);
    var home = -1;
    var touches = false;
    for (var i = 0; i < blocks.length; i++) {
      if (c.t0 >= blocks[i].a - 1 && end <= blocks[i].b + 1) { home = i; break; }
      if (c.t0 < blocks[i].b - 1 && end > blocks[i].a + 1) touches = true;
    }
    if (home < 0) {
      return { error: touches ? 'a clip crosses a beat boundary, so the order was not applied'
        : 'a clip does not sit inside any chosen beat, so the order was not applied' };
    }
    moves.push({ clip: c, t0: starts[home] + (c.t0 - blocks[home].a) });
  }
  return { moves: moves, starts: starts };
}
// Splits every track's clips at the instant (captions carry their words across).
function splitEverywhereAt(t) {
  var n = 0;
  state.project.tracks.forEach(function (tr) {
    tr.clips.slice().forEach(function (c) {
      if (t > c.t0 + 0.5 && t < c.t0 + clipDur(c) - 0.5) { splitClipAt(tr, c, t); n++; }
    });
    sortTrack(tr);
  });
  return n;
}
function rearrangeBlocks(blocks, order) {
  blocks.forEach(function (bk) { splitEverywhereAt(bk.a); splitEverywhereAt(bk.b); });
  var all = [];
  state.project.tracks.forEach(function (tr) { tr.clips.forEach(function (c) { all.push(c); }); });
  var plan = planRearrange(all, blocks, order);
  if (plan.error) throw new Error(plan.error);
  var decisions = Array.isArray(state.project.decisions) ? state.project.decisions : [];
  var moved = decisions.map(function (d) {
    if (!d || !isNum(d.at_ms)) return null;
    for (var i = 0; i < blocks.length; i++) if (d.at_ms >= blocks[i].a && d.at_ms < blocks[i].b) return plan.starts[i] + (d.at_ms - blocks[i].a);
    return null;
  });
  plan.moves.forEach(function (m) { m.clip.t0 = m.t0; });
  decisions.forEach(function (d, i) { if (moved[i] !== null) d.at_ms = Math.round(moved[i]); });
  state.project.tracks.forEach(sortTrack);
  return plan;
}
// The brief's chosen beats kept, everything else rippled out, then laid in the brief's order.
function applyBriefSelection(selection) {
  var words = transcriptWords();
  if (!words.length) throw new Error('the selection needs a transcript and there is not one');
  var assetId = words[0].assetId;
  var index = sourceIndex();
  var segs = selection && Array.isArray(selection.segments) ? selection.segments.slice(0, 10000) : [];
  var spans = [];
  segs.forEach(function (g, i) {
    if (!g) return;
    var tl = srcSpanToTl(index, assetId, g.a_ms, g.b_ms);
    if (tl) spans.push({ a: tl.a, b: tl.b, order: isNum(g.order) ? g.order : i, reason: typeof g.reason === 'string' ? g.reason : '' });
  });
  if (!spans.length) throw new Error('none of the beats the brief chose are still on the timeline');
  spans.sort(function (x, y) { return x.a - y.a || x.b - y.b; });
  var blocks = [];
  spans.forEach(function (sp) {
    var last = blocks[blocks.length - 1];
    if (last && sp.a <= last.b + 1) {
      last.b = Math.max(last.b, sp.b);
      if (sp.order < last.order) { last.order = sp.order; }
      if (sp.reason && !last.reason) last.reason = sp.reason;
    } else blocks.push({ a: sp.a, b: sp.b, order: sp.order, reason: sp.reason });
  });
  var length = projDur();
  var drops = briefDropRanges(blocks, length);
  var dropped = 0;
  drops.slice().reverse().forEach(function (r) {
    rippleCutRange(r[0], r[1]);
    shiftDecisions(r[0], r[1] - r[0]);
    dropped += r[1] - r[0];
  });
  // The blocks now sit end to end from 0.
  var at = 0;
  blocks.forEach(function (bk) { var d = bk.b - bk.a; bk.a = at; bk.b = at + d; at += d; });
  var now = projDur();
  if (Math.abs(now - at) > 2) {
    throw new Error('the timeline is ' + Math.round(now) + 'ms after the cuts but the chosen beats add up to ' + Math.round(at) + 'ms');
  }
  var order = blocks.map(function (bk, i) { return i; }).sort(function (x, y) { return blocks[x].order - blocks[y].order || x - y; });
  var reordered = order.some(function (v, i) { return v !== i; });
  var starts = [];
  if (reordered) starts = rearrangeBlocks(blocks, order).starts;
  else blocks.forEach(function (bk, i) { starts[i] = bk.a; });
  order.forEach(function (i) {
    if (blocks[i].reason) logDecision('keep', starts[i], blocks[i].reason, { label: 'Kept', durMs: blocks[i].b - blocks[i].a });
  });
  return { blocks: blocks.length, reordered: reordered, first: reordered ? order[0] : null, dropped_ms: Math.round(dropped),
    kept_ms: Math.round(at), beats_gone: segs.length - spans.length };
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
