// Emphasis and the edit lists: the words a clip keeps and how they are styled.
import { clamp, MAX_KEYFRAMES, MAX_WORDS, num, obj, r3, r4, state, str } from './base.js';

// ------------------------------------------------------------------ emphasis and edit lists

var EMPHASIS_WORDS = ['most', 'best', 'worst', 'never', 'always', 'biggest', 'hardest', 'first', 'only', 'secret', 'truth',
  'nobody', 'everyone', 'huge', 'insane', 'crazy', 'exactly', 'literally', 'single', 'fastest', 'wrong', 'right', 'kill', 'lie'];
var STOP_WORDS = ['a', 'an', 'and', 'the', 'of', 'to', 'in', 'on', 'at', 'is', 'are', 'was', 'were', 'be', 'been', 'it', 'its',
  'this', 'that', 'these', 'those', 'i', 'you', 'he', 'she', 'we', 'they', 'my', 'your', 'our', 'so', 'but', 'or', 'if', 'as',
  'for', 'with', 'from'];
var EMPHASIS_SET = Object.create(null);
EMPHASIS_WORDS.forEach(function (w) { EMPHASIS_SET[w] = true; });
var STOP_SET = Object.create(null);
STOP_WORDS.forEach(function (w) { STOP_SET[w] = true; });
// A word longer than this is no spoken word; it is read no further.
var MAX_WORD_CHARS = 200;

export function emphasisStrength(text) {
  var w = str(text).slice(0, MAX_WORD_CHARS).replace(/[^\p{L}\p{N}$%']/gu, '');
  if (!w) return 0;
  if (/\p{N}/u.test(w) || EMPHASIS_SET[w.toLowerCase()]) return 1;
  if (/^\p{Lu}{2,}$/u.test(w)) return 0.85;
  if (Array.from(w).length >= 7 && !STOP_SET[w.toLowerCase()]) return 0.6;
  return 0;
}

// Transcript words as the page keeps them: text and finite, ordered times; anything else is left
// out. At most MAX_WORDS.
export function cleanWords(list) {
  if (!Array.isArray(list)) return [];
  var out = [];
  var n = Math.min(list.length, MAX_WORDS * 2);
  for (var i = 0; i < n && out.length < MAX_WORDS; i++) {
    var w = list[i];
    if (!obj(w)) continue;
    var s = w.start_ms, e = w.end_ms;
    if (typeof s !== 'number' || typeof e !== 'number' || !isFinite(s) || !isFinite(e) || s < 0 || e < s) continue;
    var word = { text: str(w.text).slice(0, MAX_WORD_CHARS), start_ms: s, end_ms: e };
    if (typeof w.spk === 'number' && isFinite(w.spk) && w.spk >= 0) word.spk = Math.floor(w.spk);
    out.push(word);
  }
  return out;
}

var capInks = null;
export function captionInks() {
  if (capInks) return capInks;
  var ink = '', hi = '';
  try {
    var cs = window.getComputedStyle ? window.getComputedStyle(document.documentElement) : null;
    if (cs) {
      ink = String(cs.getPropertyValue('--cap-default') || '').trim();
      hi = String(cs.getPropertyValue('--cap-highlight') || '').trim();
    }
  } catch (e) { /* the fallbacks below */ }
  capInks = { ink: ink || '#ffffff', highlight: hi || '#96f4d1' };
  return capInks;
}

function tokenText(text) { return str(text).replace(/[.?!,]$/, ''); }
function overlapping(words, s, e) {
  var out = [];
  for (var i = 0; i < words.length; i++) if (words[i].end_ms > s && words[i].start_ms < e) out.push(words[i]);
  return out;
}
// Punch-ins over one span's words: times in the span's own time.
function punchesOf(list, s, apply) {
  var gap = 2200 - 900 * apply;
  var threshold = apply >= 0.6 ? 0.5 : 0.99;
  var last = -Infinity;
  var out = [];
  for (var i = 0; i < list.length; i++) {
    var st = emphasisStrength(list[i].text);
    var at = list[i].start_ms - s;
    if (st < threshold || !(at - last > gap)) continue;
    var punchAt = Math.max(0, at - 70);
    out.push({ type: 'zoom_punch', at_ms: punchAt, duration_ms: Math.round(260 + 240 * apply),
      scale: r3(1.04 + apply * (0.16 * st + 0.06)), trigger: 'emphasis' });
    last = punchAt;
  }
  return out;
}
function tokensOf(list, s, offset) {
  return list.map(function (w) {
    return { text: tokenText(w.text), start_ms: offset + Math.max(0, w.start_ms - s), end_ms: offset + Math.max(0, w.end_ms - s),
      emphasis: emphasisStrength(w.text) > 0 };
  });
}
function captionsOf(apply, positionY, animation, tokens) {
  var inks = captionInks();
  return { style: 'word_pop', font: 'Anton', size: Math.round(58 + 30 * apply), weight: 800, color: inks.ink,
    highlight_color: inks.highlight, position_x: 0.5, position_y: positionY, background_on: apply >= 0.72,
    background_color: '#000000aa', animation: animation, emphasis: 'color', tokens: tokens };
}
function gradeOf(apply, reference) {
  var grade = apply >= 0.35 ? 'filmic' : 'none';
  var ref = obj(reference);
  var fam = ref && obj(ref.grade) ? str(ref.grade.family) : '';
  if (fam && fam !== 'none') grade = fam.slice(0, 64);
  return { grade: grade, intensity: grade === 'none' ? 0 : r3(Math.min(0.7, 0.7 * apply)) };
}
function titleCard(text, ms) {
  return { on: true, text: text, font: 'Anton', entrance: 'slide', start_ms: 0, duration_ms: ms, position_y: 0.4,
    accent: captionInks().highlight };
}

// The clip edit list made on this computer from the transcript and the style strength.
export function buildLocalEdl(clip, words, opts) {
  var o = obj(opts) || {};
  var c = obj(clip) || {};
  var s = Math.max(0, num(c.start_ms, 0));
  var e = Math.max(s, num(c.end_ms, s));
  var strength = clamp(num(o.intensity, 75), 0, 100);
  var apply = strength / 100;
  var list = overlapping(Array.isArray(words) ? words : [], s, e);
  var tokens = tokensOf(list, s, 0);
  var punches = punchesOf(list, s, apply);
  var ref = obj(o.reference);
  var posY = 0.78;
  if (ref && obj(ref.captions) && ref.captions.present !== false && typeof ref.captions.position_y === 'number' &&
      isFinite(ref.captions.position_y)) posY = clamp(ref.captions.position_y, 0.5, 0.92);
  var title = str(o.title) || str(c.title) ||
    tokens.slice(0, 6).map(function (t) { return t.text; }).join(' ');
  return {
    edl_version: '0.1', intensity: strength, aspect: '9:16', fps: 30, duration_ms: e - s,
    canvas: { width: 1080, height: 1920 },
    segments: [{ source_in_ms: s, source_out_ms: e, speed: 1.0,
      transition_in: apply >= 0.6 ? { type: 'zoom', duration_ms: 200 } : { type: 'hard', duration_ms: 0 },
      reframe: { mode: 'center', scale: 1.0 }, color: gradeOf(apply, ref), motion: punches, audio_gain: 1.0 }],
    captions: captionsOf(apply, posY, 'pop', tokens),
    title_card: apply >= 0.45 ? titleCard(title, Math.round(1100 + 900 * apply)) : { on: false },
    audio: { source_audio: { on: true, gain: 1.0 } },
    provenance: { planner: 'local-stylize-v1', intensity: strength, punches: punches.length }
  };
}

// Several spans woven one after another; spans of no length are skipped.
export function buildMontageEdl(spans, words, intensity, title) {
  var strength = clamp(num(intensity, 75), 0, 100);
  var apply = strength / 100;
  var all = Array.isArray(words) ? words : [];
  var list = Array.isArray(spans) ? spans : [];
  var out = 0, segments = [], tokens = [], punches = 0;
  for (var i = 0; i < list.length; i++) {
    var sp = obj(list[i]);
    if (!sp) continue;
    var s = num(sp.start_ms, NaN), e = num(sp.end_ms, NaN);
    if (!(s >= 0) || !(e > s)) continue;
    var ws = overlapping(all, s, e);
    var motion = punchesOf(ws, s, apply);
    punches += motion.length;
    segments.push({ source_in_ms: s, source_out_ms: e, speed: 1.0,
      transition_in: segments.length ? { type: 'whip', duration_ms: 160 } : { type: 'hard', duration_ms: 0 },
      reframe: { mode: 'center', scale: 1.0 }, color: gradeOf(apply, null), motion: motion, audio_gain: 1.0 });
    tokens = tokens.concat(tokensOf(ws, s, out));
    out += e - s;
  }
  var t = str(title);
  return {
    edl_version: '0.1', intensity: strength, aspect: '9:16', fps: 30, duration_ms: out, canvas: { width: 1080, height: 1920 },
    segments: segments, captions: captionsOf(apply, 0.78, 'bounce', tokens),
    title_card: t ? titleCard(t, 1500) : { on: false },
    audio: { source_audio: { on: true, gain: 1.0 } },
    provenance: { planner: 'local-montage-v1', spans: list.length, punches: punches }
  };
}

// Where a cover crop of the target aspect must sit so that the subject lands at its centre.
export function cropPosition(x, y, srcW, srcH, targetAspect) {
  var cx = clamp(num(x, 0.5), 0, 1), cy = clamp(num(y, 0.5), 0, 1);
  if (!(num(srcW, 0) > 0) || !(num(srcH, 0) > 0)) return { x: cx, y: cy };
  var ta = num(targetAspect, 0) > 0 ? targetAspect : 9 / 16;
  var sa = srcW / srcH;
  // A source of the target's own aspect leaves the crop no room to move: it stays centred.
  if (Math.abs(sa - ta) < 0.000001) return { x: 0.5, y: 0.5 };
  if (sa >= ta) {
    var f = ta / sa;
    return { x: clamp((cx - f / 2) / Math.max(0.000001, 1 - f), 0, 1), y: 0.5 };
  }
  var g = sa / ta;
  return { x: 0.5, y: clamp((cy - g / 2) / Math.max(0.000001, 1 - g), 0, 1) };
}

export function keyframesOf(track) {
  var t = obj(track);
  var list = t && Array.isArray(t.keyframes) ? t.keyframes : Array.isArray(track) ? track : [];
  var out = [];
  for (var i = 0; i < list.length && out.length < MAX_KEYFRAMES; i++) {
    var k = obj(list[i]);
    if (!k || typeof k.t_ms !== 'number' || !isFinite(k.t_ms)) continue;
    out.push({ t_ms: k.t_ms, focus_x: num(k.focus_x, 0.5), focus_y: num(k.focus_y, 0.5) });
  }
  return out;
}

export function foldTrack(edl, keyframes, srcW, srcH) {
  var kf = keyframesOf(keyframes);
  if (kf.length < 2 || !edl || !Array.isArray(edl.segments) || !edl.segments[0]) return edl;
  var cv = obj(edl.canvas);
  var aspect = cv && num(cv.width, 0) > 0 && num(cv.height, 0) > 0 ? cv.width / cv.height : 9 / 16;
  var mapped = kf.map(function (k) {
    var p = cropPosition(k.focus_x, k.focus_y, srcW, srcH, aspect);
    return { t_ms: k.t_ms, focus_x: r4(p.x), focus_y: r4(p.y) };
  });
  var seg = edl.segments[0];
  var reframe = {};
  var old = obj(seg.reframe) || {};
  for (var key in old) if (Object.prototype.hasOwnProperty.call(old, key)) reframe[key] = old[key];
  reframe.mode = 'track';
  reframe.focus_x = mapped[0].focus_x;
  reframe.focus_y = mapped[0].focus_y;
  reframe.track = mapped;
  seg.reframe = reframe;
  return edl;
}

// ------------------------------------------------------------------ edited clips

export function clipWindow(clip) {
  var ed = obj(clip._edit) || {};
  var len = state.meta ? num(state.meta.duration_ms, 0) : 0;
  var s = Math.max(0, num(clip.start_ms, 0) + num(ed.startDelta, 0));
  var e = num(clip.end_ms, 0) + num(ed.endDelta, 0);
  if (len > 0) e = Math.min(e, len);
  if (e - s < 1000) {
    e = s + 1000;
    if (len > 0 && e > len) { e = len; s = Math.max(0, len - 1000); }
  }
  return { start_ms: Math.round(s), end_ms: Math.round(e) };
}
export function clipTitle(clip) {
  var ed = obj(clip._edit);
  var t = (ed && str(ed.title)) || str(clip.title);
  return t.trim() || 'Trimhall Clip';
}
export function captionsOn(clip) { var ed = obj(clip._edit); return !(ed && ed.captions === false); }
export function clipEdl(clip) {
  var w = clipWindow(clip);
  var edl = buildLocalEdl({ start_ms: w.start_ms, end_ms: w.end_ms, title: clipTitle(clip) }, state.words,
    { intensity: state.intensity, reference: state.reference, title: clipTitle(clip) });
  if (!captionsOn(clip)) edl.captions.tokens = [];
  return edl;
}

