// The clip pass: picking clips (by a brain, or the fallback scorer), edited clips and their cards.
import '../realtime.js';
import '../transcribe-failure.js';
import { $, baseName, clamp, clearState, clog, clogWhy, drawCardsBy, errLine, errText, esc, fmt, invoke, MAX_CLIPS,
  nextPass, noop, num, obj, parseAnswer, passNo, r3, secs1, setStatus, show, spinner, state, stem, str,
  toast } from './base.js';
import { cfg, fileUrl, pickersDisabled, serverReady, session, setTitle } from './frame.js';
import { captionsOn, cleanWords, clipEdl, clipTitle, clipWindow } from './edit_list.js';
import { playRendered, stopPreview } from './preview.js';
import { drawMontage, frameClip, selectClip } from './renders.js';

// ------------------------------------------------------------------ the clip pass

var CLIP_CAP = 25;
export var PER_PRESS = 3;
var TRIM_STEP = 500;
var FRAME_AHEAD = 5;
var spineOn = null;
var basicOn = null;

// The Basic tier (trimhall/basic.js) builds on this file and registers here, as it loads, what it
// does when a pass lands its clips with the tier on (`landed`) and when a card's re-render button is
// pressed (`reRender(i)`).
var basicTier = null;
export function basicTierBy(tier) { basicTier = tier; }
function tier() {
  if (!basicTier) throw new Error('trimhall: the Basic tier was asked for before trimhall/basic.js loaded');
  return basicTier;
}

function spineEnabled() {
  if (!spineOn) spineOn = invoke('perception_spine_enabled', {}).then(function (a) { return a === true || (obj(a) && a.enabled === true); },
    function () { return false; });
  return spineOn;
}
function basicTierOn() {
  if (!basicOn) basicOn = invoke('desktop_feature_flags', {}).then(function (a) {
    var flags = obj(parseAnswer(a)) || {};
    return flags.trimhall_basic === true;
  }).catch(function () { return false; });
  return basicOn;
}

function preflightText(e, name) {
  var m = errText(e);
  if (!m || m.indexOf('[object') === 0 || /\n[ \t]+at /.test(m)) return 'Marlow could not read ' + name + '.';
  return m;
}
function metaLine(meta) {
  var parts = [num(meta.width, 0) + '\u00d7' + num(meta.height, 0)];
  var fn = num(meta.fps_num, 0), fd = num(meta.fps_den, 0);
  if (fn > 0 && fd > 0) parts.push(String(r3(fn / fd)) + ' fps' + (meta.vfr === true ? ' (variable)' : ''));
  return parts.join(' \u00b7 ') + ' \u00b7 ' + Math.round(Math.max(0, num(meta.duration_ms, 0)) / 1000) + 's';
}
export function takeScreen(path) {
  var my = nextPass();
  stopPreview();
  clearState();
  state.path = path;
  show($('picker'), false);
  show($('work'), true);
  ['preview', 'tierbar', 'cliphdr', 'renderMore', 'basicbar'].forEach(function (id) { show($(id), false); });
  $('clips').innerHTML = '';
  drawMontage();
  setStatus('');
  return my;
}
// A recording dropped on the page takes the screen like a picked one.
var INCOMPLETE_DROP = 'This copy of Marlow is incomplete, so it cannot read a recording yet. Reinstall Marlow and reopen Trimhall.';
export function onDrop(ev) {
  var payload = ev && typeof ev === 'object' && ev.payload !== undefined ? ev.payload : ev;
  if (pickersDisabled()) { toast(esc(INCOMPLETE_DROP), 7000); return; }
  var D = window.MarlowDrop;
  if (!D) return;
  var d = D.route(payload, { mode: 'one' });
  if (d.say) toast(esc(d.say), 6000);
  if (d.action === 'take' && d.paths.length) loadRecording(d.paths[0]);
}
export function loadRecording(path) {
  var my = takeScreen(path);
  var name = baseName(path);
  $('fname').textContent = name;
  setTitle(name);
  $('fmeta').textContent = 'Reading the file';
  var thumb = $('thumb');
  thumb.onloadedmetadata = function () { try { thumb.currentTime = 1.0; } catch (e) { /* short file */ } };
  fileUrl(path).then(function (u) { if (my === passNo) thumb.src = u; }, noop);
  return invoke('trimhall_probe_media', { path: path }).then(function (a) {
    // An answer that is no probe record reads as a file Marlow could not read.
    var meta = null;
    try { meta = obj(parseAnswer(a)); } catch (e) { /* below */ }
    if (!meta) throw new Error('');
    return meta;
  }).then(function (meta) {
    if (my !== passNo) return;
    meta.title = stem(name);
    state.meta = meta;
    $('fmeta').textContent = metaLine(meta);
    return transcribe(my);
  }, function (e) {
    if (my !== passNo) return;
    clog('ingest-preflight', { file: name, reason: clogWhy(e) });
    $('fmeta').textContent = preflightText(e, name);
  });
}

function transcribe(my) {
  var path = state.path;
  setStatus(spinner('Preparing the transcription model on this computer'));
  // A failed download is kept for the transcription's own failure to explain.
  var download = null;
  return invoke('trimhall_ensure_model', { name: 'whisper-base-en' }).then(function (m) {
    if (obj(m) && m.downloaded === true) toast('Downloaded the transcription model (one-time)');
  }, function (e) {
    download = clogWhy(e);
    clog('model-download', { reason: download });
  }).then(function () {
    if (my !== passNo) return;
    setStatus(spinner('Transcribing on this computer'));
    var t0 = Date.now();
    return spineEnabled().then(function (on) {
      if (on) {
        return invoke('perception_analyze', { path: path, analyzers: ['transcribe'], params: { transcribe: { lang: 'en' } } })
          .then(function (a) {
            var doc = obj(parseAnswer(a)) || {};
            var entry = obj(doc.analyzers) ? obj(doc.analyzers.transcribe) : null;
            if (!entry || entry.ok !== true) throw new Error('perception spine: ' + ((entry && str(entry.error)) || 'transcribe missing'));
            return { transcript: entry.payload, cached: entry.cached === true };
          });
      }
      return invoke('trimhall_transcribe', { path: path, lang: 'en' }).then(function (a) {
        return { transcript: parseAnswer(a), cached: false };
      });
    }).then(function (r) {
      if (my !== passNo) return;
      var tr = obj(r.transcript) || {};
      state.words = cleanWords(tr.words);
      var elapsed = Date.now() - t0;
      var R = window.MarlowRealtime;
      var rt = R ? R.parenthetical(num(state.meta && state.meta.duration_ms, NaN), elapsed, r.cached) : '';
      return score(my, elapsed, rt);
    }, function (e) {
      if (my !== passNo) return;
      clog('transcribe', { reason: clogWhy(e) });
      var said = window.MarlowTranscribeFailure.sentence(errText(e), download, 'drop the file here again');
      setStatus(errLine(said.text + (said.sub ? '. ' + said.sub : '')));
    });
  });
}

// The clips the selector answered, as records the page can draw; at most MAX_CLIPS.
function cleanClips(list) {
  if (!Array.isArray(list)) return [];
  var out = [];
  for (var i = 0; i < list.length && out.length < MAX_CLIPS; i++) {
    var c = obj(list[i]);
    if (!c) continue;
    out.push({ title: str(c.title), hook: str(c.hook), start_ms: num(c.start_ms, NaN), end_ms: num(c.end_ms, NaN),
      duration_seconds: num(c.duration_seconds, 0), score: num(c.score, null), axis_scores: obj(c.axis_scores) || {},
      vibe: obj(c.vibe) || {}, _tier: 'basic' });
  }
  return out;
}
function brainOf(answer) {
  var b = str(answer.backend);
  if (b === 'apple-afm') return 'local model server';
  return b || str(answer.model) || 'local LLM';
}
export function selectLocally(my) {
  var meta = state.meta || {};
  return invoke('trimhall_select_clips', {
    wordsJson: JSON.stringify({ words: state.words, title: str(meta.title), duration_ms: num(meta.duration_ms, 0) }),
    path: state.path, backend: cfg.powerMode ? 'ollama' : 'auto', top: state.requestTop
  }).then(function (a) {
    var ans = obj(parseAnswer(a)) || {};
    var clips = cleanClips(ans.clips);
    if (!clips.length) throw new Error('no clips returned');
    return { clips: clips, brain: brainOf(ans) };
  });
}
function score(my, txMs, rt) {
  var count = state.words.length;
  var t0 = Date.now();
  var serverErr = '';
  var server = serverReady() ? (function () {
    setStatus(spinner('Transcribed ' + count + ' words. Scoring on the server'));
    var meta = state.meta || {};
    return session.post(window.MarlowSession.ROUTE_SCORE, { words: state.words, title: str(meta.title),
      duration_seconds: num(meta.duration_ms, 0) / 1000, speaker_count: 1 }).then(function (a) {
      if (!obj(a) || !Array.isArray(a.clips)) throw new Error('the server answered scoring without a list of clips');
      return { clips: cleanClips(a.clips), brain: 'server (Gemini)' };
    }).catch(function (e) { serverErr = clogWhy(e).slice(0, 160); return null; });
  })() : Promise.resolve(null);
  return server.then(function (got) {
    if (my !== passNo) return null;
    if (got) return got;
    setStatus(spinner('Transcribed ' + count + ' words' + rt + '. Selecting clips on this computer'));
    return selectLocally(my).catch(function (e) {
      clog('select-clips', { reason: clogWhy(e), fallback: 'on-device heuristic' });
      return { clips: cleanClips(fallbackClips(state.words, 24)), brain: 'on-device heuristic' };
    });
  }).then(function (got) {
    if (!got || my !== passNo) return;
    var selMs = Date.now() - t0;
    var brain = got.brain;
    var line = 'Found ' + got.clips.length + ' clips \u00b7 transcribe ' + secs1(txMs) + 's \u00b7 select ' + secs1(selMs) + 's \u00b7 ';
    var html = esc(line);
    if (/heuristic|local|apple/i.test(brain)) {
      var reason = serverErr ? 'the server brain failed: ' + serverErr
        : 'the server brain is not set up: open the account button at the top right';
      html += esc(brain) + '<span class="muted"> \u00b7 ' + esc(reason) + '</span>';
    } else {
      html += '<span class="muted">' + esc(brain) + '</span>';
    }
    setStatus(html);
    return basicTierOn().then(function (on) {
      if (my !== passNo) return;
      state.basic.on = on;
      state.clips = on ? got.clips.slice(0, CLIP_CAP) : got.clips;
      drawCards();
      show($('tierbar'), true);
      show($('cliphdr'), true);
      $('clipcount').textContent = '(' + state.clips.length + ')';
      show($('renderMore'), !on && state.clips.length >= state.requestTop);
      clampStyleMax();
      frameAhead();
      if (on && state.clips.length) tier().landed();
    });
  });
}

// ------------------------------------------------------------------ the fallback scorer

var HOOK_RE = /(^|[^\p{L}\p{N}'])(you|your|never|nobody|secret|truth|here's|heres|the point|why|how|stop|most|best|worst|first|biggest|always|every)(?![\p{L}\p{N}'])/iu;
// A window of more sentences than this is no clip, whatever its times say.
var MAX_WINDOW_SENTENCES = 2000;
export function fallbackClips(words, wanted) {
  var list = cleanWords(words);
  var sentences = [];
  var cur = null;
  for (var i = 0; i < list.length; i++) {
    var w = list[i];
    if (!cur) { cur = { start_ms: w.start_ms, end_ms: w.end_ms, from: i, to: i }; sentences.push(cur); }
    cur.to = i;
    cur.end_ms = Math.max(cur.end_ms, w.end_ms);
    var next = list[i + 1];
    if (/[.?!]$/.test(w.text) || !next || next.start_ms - w.end_ms > 700) cur = null;
  }
  var cands = [];
  for (var a = 0; a < sentences.length; a++) {
    var limit = Math.min(sentences.length, a + MAX_WINDOW_SENTENCES);
    for (var b = a; b < limit; b++) {
      var span = sentences[b].end_ms - sentences[a].start_ms;
      if (span >= 8000) cands.push({ a: a, b: b, span: span });
      if (span >= 24000) break;
    }
  }
  var textOf = function (c) {
    var out = [];
    for (var k = sentences[c.a].from; k <= sentences[c.b].to; k++) out.push(list[k].text);
    return out.join(' ');
  };
  cands.forEach(function (c, idx) {
    c.idx = idx;
    c.text = textOf(c);
    var fit = 100 - Math.min(100, Math.abs(c.span - 24000) / 300);
    c.score = Math.round(Math.min(100, 0.5 * fit + (HOOK_RE.test(c.text) ? 16 : 0) + 20));
  });
  cands.sort(function (x, y) { return y.score - x.score || x.idx - y.idx; });
  var taken = [];
  var n = Math.max(0, Math.floor(num(wanted, 24)));
  for (var j = 0; j < cands.length && taken.length < n; j++) {
    var c = cands[j];
    var s = sentences[c.a].start_ms, e = sentences[c.b].end_ms;
    if (taken.some(function (t) { return s < t.end_ms && e > t.start_ms; })) continue;
    var m = /[.?!] /.exec(c.text);
    var hook = m ? c.text.slice(0, m.index + 1) : c.text;
    var sc = c.score;
    taken.push({ title: hook.split(/\s+/).filter(Boolean).slice(0, 8).join(' '), hook: hook, start_ms: s, end_ms: e,
      duration_seconds: Math.round(c.span / 100) / 10, score: sc,
      axis_scores: { hook: sc, retention: sc, payoff: Math.min(100, sc + 4), platform_fit: 80, trend_alignment: 50 }, vibe: {} });
  }
  return taken;
}

// ------------------------------------------------------------------ edited clips

export function editClip(i, change) {
  var clip = state.clips[i];
  if (!clip) return;
  var ed = clip._edit || { title: '', captions: true, startDelta: 0, endDelta: 0 };
  change(ed);
  clip._edit = ed;
  clip._dirty = true;
  if (state.sel === i && state.edl) state.edl = clipEdl(clip);
  drawCards();
}

// ------------------------------------------------------------------ cards

function tagOf(clip) {
  if (clip._out) return clip._outEngine === 'avfoundation' ? 'Quick cut' : 'Rendered';
  if (clip._renderErr) return 'Failed';
  if (clip._enhancing) return 'Enhancing';
  if (clip._framed) return 'Ready';
  return clip._tier === 'max' ? 'Style Max' : 'Basic';
}
function meterRow(label, v) {
  return '<div class="meter"><span>' + label + '</span><span class="track"><span class="fill" data-w="' +
    clamp(num(v, 0), 0, 100) + '"></span></span></div>';
}
// The Style Max counter stays within the clips there are.
export function clampStyleMax() {
  var hi = Math.min(15, state.clips.length || 1);
  state.styleMaxCount = clamp(state.styleMaxCount, 1, hi);
  $('smCount').textContent = String(state.styleMaxCount);
}
export function drawCards() {
  var box = $('clips');
  var html = '';
  state.clips.forEach(function (c, i) {
    var cls = 'clip' + (c._tier === 'max' ? ' max' : '') + (!c._out && c._renderErr ? ' failed' : '') + (state.sel === i ? ' sel' : '');
    var title = c._out ? clipTitle(c) : (str(c.title) || 'Untitled');
    var ax = obj(c.axis_scores) || {};
    html += '<div class="' + cls + '" role="group" tabindex="0" data-i="' + i + '" aria-label="' + esc(title) + '"' +
      (state.sel === i ? ' aria-current="true"' : '') + '>';
    html += '<label class="tick" title="Add to montage"><input type="checkbox" data-tick="' + i + '" aria-label="Add to montage"' +
      (state.montageSel.has(i) ? ' checked' : '') + '></label>';
    html += '<div><span class="score">' + (typeof c.score === 'number' ? Math.round(c.score) : '\u2013') + '</span> ' +
      '<span class="title">' + esc(title) + '</span>' + (c._framed && !c._out ? '<span class="framed-dot"></span>' : '') +
      ' <span class="tag">' + esc(tagOf(c)) + '</span></div>';
    html += '<div class="muted">' + fmt(c.start_ms) + '\u2013' + fmt(c.end_ms) + '</div>';
    html += '<div class="hook">' + esc(c.hook) + '</div>';
    html += meterRow('hook', ax.hook) + meterRow('retention', ax.retention) + meterRow('payoff', ax.payoff) +
      meterRow('platform fit', ax.platform_fit);
    if (!c._out && c._renderErr) html += '<div class="errline">' + esc(str(c._renderErr).slice(0, 180)) + '</div>';
    if (c._out) {
      var w = clipWindow(c);
      var ed = obj(c._edit) || {};
      html += '<div class="editrow" data-edit="' + i + '">' +
        '<input type="text" aria-label="Clip title" data-title="' + i + '" value="' + esc(str(ed.title) || str(c.title)) + '">' +
        '<span>in</span><button type="button" class="btn quiet" data-nudge="in:-1" title="Start earlier">\u2212</button>' +
        '<button type="button" class="btn quiet" data-nudge="in:1" title="Start later">+</button>' +
        '<span>out</span><button type="button" class="btn quiet" data-nudge="out:-1" title="End earlier">\u2212</button>' +
        '<button type="button" class="btn quiet" data-nudge="out:1" title="End later">+</button>' +
        '<span>' + fmt(w.start_ms) + '\u2013' + fmt(w.end_ms) + '</span>' +
        '<label><input type="checkbox" data-captions="' + i + '"' + (captionsOn(c) ? ' checked' : '') + '> captions</label>' +
        '<button type="button" class="btn quiet" data-open="' + i + '">Open</button>' +
        (c._dirty ? '<button type="button" class="btn hot" data-rerender="' + i + '">Re-render</button>' : '') +
        '</div>';
    }
    html += '</div>';
  });
  box.innerHTML = html;
  var fills = box.querySelectorAll('.fill');
  for (var k = 0; k < fills.length; k++) fills[k].style.width = fills[k].getAttribute('data-w') + '%';
  var ticks = box.querySelectorAll('input');
  for (var t = 0; t < ticks.length; t++) {
    var inp = ticks[t];
    if (inp.hasAttribute('data-tick')) inp.checked = state.montageSel.has(Number(inp.getAttribute('data-tick')));
    if (inp.hasAttribute('data-captions')) inp.checked = captionsOn(state.clips[Number(inp.getAttribute('data-captions'))] || {});
  }
}
function cardOf(el) {
  for (var n = el; n && n !== document; n = n.parentNode) if (n.getAttribute && n.getAttribute('data-i') !== null) return n;
  return null;
}
function inEditRow(el) {
  for (var n = el; n && n !== document; n = n.parentNode) {
    if (n.getAttribute && (n.getAttribute('data-edit') !== null || n.classList && n.classList.contains('tick'))) return true;
  }
  return false;
}
export function onCardsClick(ev) {
  var el = ev.target;
  if (!el || !el.getAttribute) return;
  var card = cardOf(el);
  if (!card) return;
  var i = Number(card.getAttribute('data-i'));
  if (el.hasAttribute('data-tick')) {
    if (el.checked) state.montageSel.add(i); else state.montageSel.delete(i);
    drawMontage();
    return;
  }
  var nudge = el.getAttribute('data-nudge');
  if (nudge) {
    var parts = nudge.split(':');
    var d = Number(parts[1]) * TRIM_STEP;
    editClip(i, function (ed) { if (parts[0] === 'in') ed.startDelta += d; else ed.endDelta += d; });
    return;
  }
  if (el.hasAttribute('data-open')) { playRendered(i); return; }
  if (el.hasAttribute('data-rerender')) { tier().reRender(i); return; }
  if (inEditRow(el)) return;
  selectClip(i);
}
export function onCardsChange(ev) {
  var el = ev.target;
  if (!el || !el.getAttribute) return;
  if (el.hasAttribute('data-title')) {
    var v = str(el.value);
    editClip(Number(el.getAttribute('data-title')), function (ed) { ed.title = v; });
  } else if (el.hasAttribute('data-captions')) {
    var on = !!el.checked;
    editClip(Number(el.getAttribute('data-captions')), function (ed) { ed.captions = on; });
  }
}
export function onCardsKey(ev) {
  if (ev.key !== 'Enter' && ev.key !== ' ') return;
  var el = ev.target;
  if (!el || !el.getAttribute || el.getAttribute('data-i') === null) return;
  if (ev.preventDefault) ev.preventDefault();
  selectClip(Number(el.getAttribute('data-i')));
}
var frameLoop = 0;
export function frameAhead() {
  var my = ++frameLoop;
  var path = state.path;
  var todo = state.clips.filter(function (c) { return c._track === undefined; }).slice(0, FRAME_AHEAD);
  return todo.reduce(function (p, c) {
    return p.then(function () {
      if (my !== frameLoop || path !== state.path) return;
      return frameClip(c).then(function () {
        if (my !== frameLoop || path !== state.path) return;
        c._framed = true;
        drawCards();
      });
    });
  }, Promise.resolve());
}

drawCardsBy(drawCards);
