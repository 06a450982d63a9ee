// The preview: a clip played in the page as it will render.
import { $, esc, noop, num, obj, r3, redrawCards, show, state, str } from './base.js';
import { fileUrl } from './frame.js';
import { captionInks, cleanWords, clipEdl, cropPosition, keyframesOf } from './edit_list.js';

// ------------------------------------------------------------------ preview

export var preview = { loop: 0, rafId: null, mode: null, word: -1 };
function raf(fn) {
  if (typeof window.requestAnimationFrame === 'function') return window.requestAnimationFrame(fn);
  return setTimeout(fn, 16);
}
export function stopPreview() {
  preview.loop++;
  preview.mode = null;
  var v = $('vid');
  if (v && typeof v.pause === 'function') { try { v.pause(); } catch (e) { /* not playing */ } }
}
function focusAt(track, hardCut, t) {
  var kf = keyframesOf(track);
  if (!kf.length) return { x: 0.5, y: 0.5 };
  if (hardCut) {
    var pick = kf[0];
    for (var i = 0; i < kf.length; i++) if (kf[i].t_ms <= t) pick = kf[i];
    return { x: pick.focus_x, y: pick.focus_y };
  }
  if (t <= kf[0].t_ms) return { x: kf[0].focus_x, y: kf[0].focus_y };
  for (var j = 1; j < kf.length; j++) {
    if (t <= kf[j].t_ms) {
      var a = kf[j - 1], b = kf[j];
      var f = (t - a.t_ms) / Math.max(1, b.t_ms - a.t_ms);
      return { x: a.focus_x + (b.focus_x - a.focus_x) * f, y: a.focus_y + (b.focus_y - a.focus_y) * f };
    }
  }
  var last = kf[kf.length - 1];
  return { x: last.focus_x, y: last.focus_y };
}
function punchZoom(motion, t) {
  var z = 1;
  var list = Array.isArray(motion) ? motion : [];
  for (var i = 0; i < list.length; i++) {
    var m = list[i];
    var d = Math.max(1, num(m.duration_ms, 0));
    var at = num(m.at_ms, 0);
    if (t < at || t > at + d) continue;
    var p = (t - at) / d;
    var peak = num(m.scale, 1);
    var v = p <= 0.4 ? 1 + (peak - 1) * (p / 0.4) : 1 + (peak - 1) * ((1 - p) / 0.6);
    if (v > z) z = v;
  }
  return z;
}
function previewFrame(t) {
  var v = $('vid');
  var edl = state.edl;
  var seg = edl && edl.segments && edl.segments[0];
  var f = focusAt(state.track, state.trackHardCut, t);
  var meta = state.meta || {};
  var p = cropPosition(f.x, f.y, meta.width, meta.height, 9 / 16);
  v.style.objectPosition = (p.x * 100).toFixed(1) + '% ' + (p.y * 100).toFixed(1) + '%';
  v.style.transform = 'scale(' + punchZoom(seg && seg.motion, t).toFixed(3) + ')';
}
function stageSize(w, h) {
  var st = $('stage');
  st.style.width = w + 'px';
  st.style.height = h + 'px';
}
export function startPreview() {
  var clip = state.clips[state.sel];
  if (!clip || !state.edl) return;
  var my = ++preview.loop;
  preview.mode = 'live';
  show($('export'), true);
  preview.word = -1;
  var seg = state.edl.segments[0];
  var s = num(seg && seg.source_in_ms, 0), e = num(seg && seg.source_out_ms, s);
  var v = $('vid');
  show($('preview'), true);
  show($('transcript'), false);
  stageSize(270, 480);
  v.controls = false;
  v.loop = false;
  v.style.objectFit = 'cover';
  var g = seg && obj(seg.color);
  if (g && g.grade !== 'none') {
    var i = num(g.intensity, 0);
    v.style.filter = 'contrast(' + r3(1 + 0.18 * i) + ') saturate(' + r3(1 + 0.22 * i) + ') brightness(' + r3(1 - 0.05 * i) + ')';
  } else {
    v.style.filter = '';
  }
  previewFrame(0);
  // Play is asked once the seek to the clip's start has landed: an engine asked to play while the
  // opening seek is still under way can stand on that frame for good, not paused and ready.
  var go = function () {
    if (my !== preview.loop || preview.mode !== 'live') return;
    var pl = v.play && v.play();
    if (pl && pl.catch) pl.catch(noop);
  };
  v.onloadedmetadata = function () {
    if (my !== preview.loop) return;
    previewFrame(0);
    if (Math.abs(num(v.currentTime, 0) - s / 1000) < 0.001) { go(); return; }
    var landed = function () { v.removeEventListener('seeked', landed); go(); };
    v.addEventListener('seeked', landed);
    try { v.currentTime = s / 1000; } catch (x) { v.removeEventListener('seeked', landed); go(); }
  };
  v.onerror = function () {
    if (my !== preview.loop) return;
    $('prevnote').textContent = 'Video preview unavailable here. Captions preview shown; export renders the full clip.';
  };
  v.onclick = function () { if (preview.mode !== 'live') return; if (v.paused) { var q = v.play(); if (q && q.catch) q.catch(noop); } else v.pause(); };
  fileUrl(state.path).then(function (u) { if (my === preview.loop) v.src = u; }, function () {
    if (my === preview.loop) $('prevnote').textContent = 'Video preview unavailable here. Captions preview shown; export renders the full clip.';
  });
  var tokens = state.edl.captions && Array.isArray(state.edl.captions.tokens) ? state.edl.captions.tokens : [];
  var card = state.edl.title_card || { on: false };
  var step = function () {
    if (my !== preview.loop) return;
    var now = num(v.currentTime, 0);
    // Back to the start at the end, or when it stands before it; never while a seek is under way
    // (its time still reads where it was) or before the file is open: asked again at every frame,
    // the seek would start over for ever.
    if (!v.seeking && num(v.readyState, 0) >= 1 && (now >= e / 1000 || now < s / 1000 - 0.05)) {
      try { v.currentTime = s / 1000; } catch (x) { /* seeking later */ }
      now = s / 1000;
    }
    var t = Math.max(0, now * 1000 - s);
    previewFrame(t);
    showCard(card, t);
    showWord(tokens, t);
    raf(step);
  };
  raf(step);
}
function showCard(card, t) {
  var el = $('tcard');
  if (card && card.on === true && t < num(card.duration_ms, 0)) {
    if (el.textContent !== str(card.text)) el.textContent = str(card.text);
    el.style.display = '';
  } else {
    el.style.display = 'none';
  }
}
function tokenAt(tokens, t) {
  for (var i = 0; i < tokens.length; i++) if (t >= tokens[i].start_ms && t < tokens[i].end_ms) return i;
  return -1;
}
function showWord(tokens, t) {
  var i = tokenAt(tokens, t);
  if (i === preview.word) return;
  preview.word = i;
  var el = $('capword');
  if (i === -1) { el.textContent = ''; return; }
  el.textContent = tokens[i].text;
  el.style.color = tokens[i].emphasis ? captionInks().highlight : captionInks().ink;
  el.classList.remove('pop');
  void el.offsetWidth;
  el.classList.add('pop');
}
function clearOverlay() {
  $('tcard').textContent = '';
  $('tcard').style.display = 'none';
  $('capword').textContent = '';
}
function playFileIn(path, opts) {
  var v = $('vid');
  v.controls = true;
  v.loop = !!opts.loop;
  v.style.objectFit = 'contain';
  v.style.filter = '';
  v.style.transform = '';
  v.style.objectPosition = '';
  v.onclick = null;
  v.onerror = null;
  clearOverlay();
  show($('preview'), true);
  var my = preview.loop;
  v.onloadedmetadata = opts.onMeta || null;
  return fileUrl(path).then(function (u) {
    if (my !== preview.loop) return;
    v.src = u;
    try { v.currentTime = 0; } catch (x) { /* new source */ }
    var pl = v.play && v.play();
    if (pl && pl.catch) pl.catch(noop);
  }, function () { $('prevnote').textContent = 'Video preview unavailable here.'; });
}
export function playRendered(i) {
  var clip = state.clips[i];
  if (!clip || !clip._out) return;
  stopPreview();
  preview.mode = 'rendered';
  state.sel = i;
  show($('export'), true);
  stageSize(270, 480);
  show($('transcript'), false);
  var edl = clipEdl(clip);
  var kf = keyframesOf(clip._track);
  if (kf.length >= 2) {
    state.track = clip._track;
    state.trackHardCut = /speaker/.test(str(clip._trackMode));
  }
  state.edl = edl;
  $('prevnote').textContent = clip._outEngine === 'avfoundation'
    ? 'Quick cut, framed on the speaker. The captioned version is rendering.'
    : 'Finished clip \u00b7 captions burned in \u00b7 mastered to -14 LUFS';
  redrawCards();
  return playFileIn(clip._out, { loop: false });
}
var SPEAKER_COLOURS = 5;
function transcriptLines(words) {
  var lines = [];
  var cur = null;
  for (var i = 0; i < words.length; i++) {
    var w = words[i];
    var prev = i ? words[i - 1] : null;
    if (!cur || (w.spk !== undefined && prev && w.spk !== prev.spk) || (prev && w.start_ms - prev.end_ms > 1200) ||
        cur.words.length >= 26) {
      cur = { start_ms: w.start_ms, spk: w.spk, words: [] };
      lines.push(cur);
    }
    cur.words.push({ text: w.text, start_ms: w.start_ms, end_ms: w.end_ms, i: i });
  }
  return lines;
}
function lineTime(ms) {
  var s = Math.floor(Math.max(0, ms) / 1000);
  var rest = s % 60;
  return Math.floor(s / 60) + ':' + (rest < 10 ? '0' : '') + rest;
}
export function playPod(path, shots, words) {
  stopPreview();
  preview.mode = 'pod';
  state.sel = null;
  // A pod or a montage is written whole into Downloads as it is made; with no clip chosen there is
  // nothing for Export clip to render, so the button goes until a clip plays again.
  show($('export'), false);
  var list = cleanWords(words);
  var v = $('vid');
  var n = num(shots, 0);
  var tx = $('transcript');
  if (list.length) {
    $('prevnote').textContent = 'Pod \u00b7 ' + n + ' shots \u00b7 original aspect \u00b7 click a line to scrub';
    var any = list.some(function (w) { return w.spk !== undefined; });
    var html = '';
    transcriptLines(list).forEach(function (ln) {
      html += '<div class="line">';
      if (any && ln.spk !== undefined) {
        html += '<span class="spk" data-spk="' + (ln.spk % SPEAKER_COLOURS) + '">Speaker ' + (ln.spk + 1) + '</span>';
      }
      html += '<span class="t" data-at="' + ln.start_ms + '">' + lineTime(ln.start_ms) + '</span>';
      ln.words.forEach(function (w) {
        html += '<span class="w" data-at="' + w.start_ms + '" data-i="' + w.i + '">' + esc(w.text) + '</span> ';
      });
      html += '</div>';
    });
    tx.innerHTML = html;
    var spk = tx.querySelectorAll('.spk');
    for (var k = 0; k < spk.length; k++) spk[k].style.color = 'var(--spk-' + spk[k].getAttribute('data-spk') + ')';
    tx.onclick = function (ev) {
      var at = ev && ev.target && ev.target.getAttribute ? ev.target.getAttribute('data-at') : null;
      if (at === null) return;
      try { v.currentTime = Number(at) / 1000; } catch (x) { /* not seekable yet */ }
      var p = v.play && v.play();
      if (p && p.catch) p.catch(noop);
    };
    show(tx, true);
  } else {
    $('prevnote').textContent = 'Pod \u00b7 ' + n + ' shots \u00b7 original aspect';
    tx.innerHTML = '';
    show(tx, false);
  }
  var lit = -1;
  v.ontimeupdate = function () {
    if (preview.mode !== 'pod' || !list.length) return;
    var t = num(v.currentTime, 0) * 1000;
    var at = -1;
    for (var i = 0; i < list.length; i++) if (t >= list[i].start_ms && t < list[i].end_ms) { at = i; break; }
    if (at === lit) return;
    var ws = tx.querySelectorAll('.w');
    if (lit !== -1 && ws[lit]) ws[lit].classList.remove('on');
    lit = at;
    if (at !== -1 && ws[at]) {
      ws[at].classList.add('on');
      if (typeof ws[at].scrollIntoView === 'function') ws[at].scrollIntoView({ block: 'nearest' });
    }
  };
  return playFileIn(path, { loop: true, onMeta: function () {
    var w = num(v.videoWidth, 0), h = num(v.videoHeight, 0);
    if (w > 0 && h > 0) {
      var width = w >= h ? 480 : 270;
      stageSize(width, Math.round(width * h / w));
    }
  } });
}

