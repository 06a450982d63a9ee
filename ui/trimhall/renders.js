// Renders: the renderer's warm-up, busy buttons, selection, export, montage and the reference style.
import { $, clamp, clearStatusIf, clog, clogEvent, clogWhy, errText, esc, invoke, listen, NO_APP, noop, num, obj,
  parseAnswer, passNo, redrawCards, secs1, setStatus, show, spinner, state, str, toast } from './base.js';
import { serverReady, session } from './frame.js';
import { buildLocalEdl, buildMontageEdl, clipEdl, clipTitle, clipWindow, foldTrack, keyframesOf } from './edit_list.js';
import { playPod, playRendered, preview, startPreview, stopPreview } from './preview.js';

// ------------------------------------------------------------------ renderer warm-up

var warm = null;
var warmError = '';
var WARM_LABEL = 'Preparing the video renderer, a one-time step';
export function warmUp() {
  if (warm) return warm;
  var stage = spinner(WARM_LABEL);
  var off = null;
  var shown = stage;
  warm = listen('trimhall-browser-progress', function (ev) {
    var p = ev && ev.payload !== undefined ? ev.payload : ev;
    var pct = p && p.pct;
    if (typeof pct === 'number' && isFinite(pct) && pct < 100) {
      shown = spinner(WARM_LABEL + '. ' + Math.round(pct) + '%');
      setStatus(shown);
    }
  }).then(function (f) { off = f; }, noop).then(function () {
    setStatus(stage);
    return invoke('trimhall_ensure_browser', {});
  }).then(function (a) {
    if (a && a.downloaded === true) toast('Set up the video renderer (one-time)');
  }, function (e) {
    warmError = clogWhy(e);
    toast('The video renderer could not be prepared: ' + esc(warmError) + '. Renders may fail until this works.', 8000);
    clogEvent('trimhall-renderer-warmup-failed', { error: warmError });
  }).then(function () {
    clearStatusIf(stage);
    clearStatusIf(shown);
    if (off) off();
  });
  return warm;
}
// What the renderer answered: a record naming the file it wrote, or a failure.
export function renderResult(r) {
  var res = obj(parseAnswer(r));
  if (!res || !str(res.out_path)) throw new Error('the renderer answered without a file');
  return res;
}
export function renderFailure(e) {
  var m = clogWhy(e);
  return warmError ? m + ' (the video renderer also failed to prepare: ' + warmError + ')' : m;
}

// ------------------------------------------------------------------ busy buttons

export function busy(id, label) {
  var b = $(id);
  var before = b.textContent;
  b.disabled = true;
  b.classList.add('busy');
  b.setAttribute('aria-busy', 'true');
  b.textContent = label;
  return function () {
    b.disabled = false;
    b.classList.remove('busy');
    b.removeAttribute('aria-busy');
    b.textContent = before;
  };
}

// ------------------------------------------------------------------ selection, export, montage, reference

export function trackOf(path, s, e) {
  return invoke('trimhall_track_subject', { path: path, startMs: Math.round(s), endMs: Math.round(e), hz: 6 }).then(function (a) {
    var t = obj(parseAnswer(a)) || {};
    var kf = keyframesOf(t.keyframes);
    return { keyframes: kf.length >= 2 ? kf : null, mode: str(t.mode) || 'subject' };
  }).catch(function () { return { keyframes: null, mode: 'subject' }; });
}
export function frameClip(clip) {
  if (clip._track !== undefined) return Promise.resolve(clip);
  var path = state.path;
  return trackOf(path, num(clip.start_ms, 0), num(clip.end_ms, 0)).then(function (t) {
    if (path === state.path) { clip._track = t.keyframes; clip._trackMode = t.mode; }
    return clip;
  });
}
function serverEdl(clip) {
  if (!session) return Promise.reject(new Error(NO_APP));
  var meta = state.meta || {};
  return session.post(window.MarlowSession.ROUTE_EDL, {
    clip: clip, words: state.words, duration_seconds: num(meta.duration_ms, 0) / 1000,
    source_dims: [num(meta.width, 0), num(meta.height, 0)], intensity: 75, aspect: '9:16'
  }).then(function (a) {
    if (!obj(a) || !obj(a.edl)) throw new Error('the server answered without an EDL');
    return a.edl;
  });
}
function localEdlFor(clip) {
  return buildLocalEdl(clip, state.words, { intensity: state.intensity, reference: state.reference, title: clipTitle(clip) });
}
export function setIntensity(v) {
  state.intensity = clamp(Math.round(num(v, 75)), 0, 100);
  $('intensity').value = String(state.intensity);
  $('ival').textContent = String(state.intensity);
}
export function selectClip(i) {
  var clip = state.clips[i];
  if (!clip) return Promise.resolve();
  if (clip._out) return playRendered(i);
  var my = passNo;
  stopPreview();
  state.sel = i;
  setIntensity(clip._tier === 'max' ? 85 : 28);
  state.track = null;
  state.trackHardCut = false;
  var built = serverReady() ? serverEdl(clip).catch(function (e) {
    clog('edl-build', { reason: clogWhy(e) });
    toast("Could not build this clip's edit: " + esc(errText(e) || clogWhy(e)));
    return localEdlFor(clip);
  }) : Promise.resolve(localEdlFor(clip));
  redrawCards();
  return built.then(function (edl) {
    if (my !== passNo || state.sel !== i) return;
    state.edl = edl;
    show($('preview'), true);
    if (clip._track === undefined) {
      $('prevnote').textContent = 'Enhancing the clip';
      clip._enhancing = true;
      redrawCards();
    }
    return frameClip(clip).then(function () {
      clip._enhancing = false;
      if (my !== passNo || state.sel !== i) return;
      clip._framed = true;
      state.track = clip._track;
      state.trackHardCut = !!clip._track && /speaker/.test(str(clip._trackMode));
      $('prevnote').textContent = !clip._track ? 'No clear subject to track, so this stays centered.'
        : state.trackHardCut ? 'Hard-cutting to the active speaker \u00b7 export bakes this in'
        : 'Following the subject \u00b7 export bakes this in';
      redrawCards();
      startPreview();
    });
  });
}
export function safeName(text, max, fallback) {
  var s = str(text).replace(/[^A-Za-z0-9_\- ]/g, '').trim().slice(0, max);
  return s || fallback;
}
export function exportClip() {
  var clip = state.clips[state.sel];
  if (!clip || !state.edl) return Promise.resolve();
  var restore = busy('export', 'Rendering');
  var edited = !!clip._edit;
  var edl = edited ? clipEdl(clip) : JSON.parse(JSON.stringify(state.edl));
  var win = edited ? clipWindow(clip) : { start_ms: num(clip.start_ms, 0), end_ms: num(clip.end_ms, 0) };
  var meta = state.meta || {};
  var path = state.path;
  var framing;
  var track = keyframesOf(state.track);
  if (!edited && track.length >= 2) framing = Promise.resolve(track);
  else {
    toast(spinner('Tracking the subject on this computer'), 60000);
    framing = trackOf(path, win.start_ms, win.end_ms).then(function (t) { return t.keyframes; });
  }
  var name = (edited ? safeName(clipTitle(clip), 60, 'Trimhall_Clip') : safeName(clip.title, 60, 'Trimhall_Clip')) + '.mp4';
  var t0 = Date.now();
  return framing.then(function (kf) {
    if (kf) foldTrack(edl, kf, meta.width, meta.height);
    return warmUp();
  }).then(function () {
    toast(spinner('Rendering the clip on this computer'), 60000);
    return invoke('trimhall_render_clip', { edlJson: JSON.stringify(edl), srcPath: path, outFilename: name, reveal: true });
  }).then(renderResult).then(function (res) {
    toast('Exported a ' + num(res.width, 0) + '\u00d7' + num(res.height, 0) + ' clip in ' + secs1(Date.now() - t0) +
      's, into Downloads.');
  }, function (e) {
    var why = renderFailure(e);
    clog('export-clip', { reason: why });
    toast('Export failed: ' + esc(why), 7000);
  }).then(restore, restore);
}

export function drawMontage() {
  var bar = $('montbar');
  var n = state.montageSel.size;
  if (n >= 2) {
    $('montinfo').textContent = n + ' clips selected, woven in time order';
    show(bar, true);
  } else {
    $('montinfo').textContent = '';
    show(bar, false);
  }
}
export function clearTicks() { state.montageSel = new Set(); drawMontage(); }
export function weaveMontage() {
  var ticked = Array.from(state.montageSel);
  var usable = ticked.map(function (i) { return state.clips[i]; }).filter(function (c) {
    return c && typeof c.start_ms === 'number' && typeof c.end_ms === 'number' && isFinite(c.start_ms) && isFinite(c.end_ms) &&
      c.end_ms > c.start_ms;
  }).sort(function (a, b) { return a.start_ms - b.start_ms; });
  if (usable.length < 2) {
    clearTicks();
    redrawCards();
    clog('montage', { stage: 'selection', ticked: ticked.length, usable: usable.length });
    toast(usable.length === 1
      ? 'Those clips changed underneath the selection, so there is only one left to weave. Tick two and press it again.'
      : 'Those clips are gone from this pass, so there is nothing to weave. Tick two clips and press it again.', 7000);
    return Promise.resolve();
  }
  var spans = usable.map(function (c) { return { start_ms: c.start_ms, end_ms: c.end_ms }; });
  var title = str(usable[0].title) || 'Montage';
  var restore = busy('makeMont', 'Weaving');
  toast(spinner('Weaving and rendering the montage on this computer'), 60000);
  clog('montage', { stage: 'start', clips: usable.length });
  var edl = buildMontageEdl(spans, state.words, 80, title);
  if (!edl.segments.length || !(edl.duration_ms > 0)) {
    clog('montage', { stage: 'edl', reason: 'empty timeline' });
    toast('Those clips wove into an empty timeline, so there was nothing to render.', 7000);
    restore();
    return Promise.resolve();
  }
  var name = 'Montage_' + safeName(title, 50, '') ;
  if (name === 'Montage_') name = 'Montage';
  var path = state.path;
  return warmUp().then(function () {
    return invoke('trimhall_render_clip', { edlJson: JSON.stringify(edl), srcPath: path, outFilename: name + '.mp4', reveal: true });
  }).then(renderResult).then(function (res) {
    clog('montage', { stage: 'done', clips: usable.length });
    if (str(res.out_path)) playPod(res.out_path, usable.length, null);
    toast('Montage of ' + usable.length + ' clips exported into Downloads.');
  }, function (e) {
    var why = renderFailure(e);
    clog('montage', { stage: 'failed', reason: why });
    toast('Montage failed: ' + esc(why), 7000);
  }).then(restore, restore);
}

export function matchReference() {
  return invoke('trimhall_pick_media', {}).then(function (p) {
    if (typeof p !== 'string' || !p) return;
    toast(spinner('Reading the reference style on this computer'), 60000);
    return invoke('trimhall_stylegauge', { path: p }).then(function (a) {
      var ref = obj(parseAnswer(a));
      if (!ref) throw new Error('the style reading was not an object');
      state.reference = ref;
      if (typeof ref.intensity_suggest === 'number' && isFinite(ref.intensity_suggest)) setIntensity(ref.intensity_suggest);
      var g = obj(ref.grade), c = obj(ref.captions), pace = obj(ref.pacing);
      var fam = (g && str(g.family)) || 'neutral';
      var caps = c && c.present === true
        ? 'captions ~' + Math.round(num(c.position_y, 0.78) * 100) + '% ' + str(c.color) : 'no captions';
      toast('Reference: ' + esc(fam) + ' grade \u00b7 ' + esc(caps) + ' \u00b7 ' + num(pace && pace.cuts_per_min, 0) + ' cuts/min');
      if (state.sel !== null && state.clips[state.sel] && !serverReady()) {
        state.edl = localEdlFor(state.clips[state.sel]);
        startPreview();
      }
    });
  }).catch(function (e) {
    clog('stylegauge', { reason: clogWhy(e) });
    toast('Reference failed: ' + esc(clogWhy(e)));
  });
}
export function styleReleased() {
  if (state.sel !== null && state.clips[state.sel] && !serverReady() && preview.mode === 'live') {
    state.edl = localEdlFor(state.clips[state.sel]);
    startPreview();
  }
}
export function replay() {
  var v = $('vid');
  var clip = state.clips[state.sel];
  var at = 0;
  if (preview.mode === 'live' && clip && state.edl) at = num(state.edl.segments[0].source_in_ms, 0) / 1000;
  try { v.currentTime = at; } catch (e) { /* nothing loaded */ }
  var p = v.play && v.play();
  if (p && p.catch) p.catch(noop);
}

