// The Basic tier, Style Max and more clips.
import { $, clearStatusIf, clog, clogEvent, clogWhy, esc, invoke, num, obj, parseAnswer, passNo, secs1, setStatus,
  show, spinner, state, str, toast } from './base.js';
import { captionsOn, clipEdl, clipTitle, clipWindow, foldTrack, keyframesOf } from './edit_list.js';
import { playRendered } from './preview.js';
import { busy, clearTicks, frameClip, renderFailure, renderResult, safeName, trackOf, warmUp } from './renders.js';
import { basicTierBy, clampStyleMax, drawCards, frameAhead, PER_PRESS, selectLocally } from './clip_pass.js';

// ------------------------------------------------------------------ Basic tier

export function drawBasicBar() {
  var b = state.basic;
  var left = state.clips.filter(function (c) { return !c._out; });
  var failed = left.filter(function (c) { return !!c._renderErr; });
  var done = state.clips.length - left.length;
  var more = $('basicMore');
  var k = Math.min(PER_PRESS, left.length);
  more.textContent = !left.length ? 'Find more clips'
    : failed.length === left.length ? 'Try again (' + left.length + ')' : 'Render more (' + k + ')';
  more.disabled = b.running;
  more.title = b.running ? 'Wait for the current renders to finish' : '';
  var title;
  if (b.running) title = 'Rendering your clips';
  else if (failed.length) {
    title = failed.length + (failed.length === 1 ? ' clip' : ' clips') + ' failed to render' +
      (done ? ' \u00b7 ' + done + ' of ' + state.clips.length + ' rendered' : '');
  } else title = done ? done + ' of ' + state.clips.length + ' clips rendered' : 'Ready to render';
  $('basicTitle').textContent = title;
  var sub;
  if (!b.running && failed.length) sub = str(failed[0]._renderErr).slice(0, 180);
  else {
    var bits = [];
    if (typeof b.firstClipMs === 'number') bits.push('first clip in ' + secs1(b.firstClipMs) + 's');
    bits.push(left.length ? left.length + ' left' : 'nothing queued');
    sub = bits.join(' \u00b7 ');
  }
  $('basicSub').textContent = sub;
}
var STILL_RENDERING = 'Still rendering the last batch. Give it a moment.';
function quickCut(i) {
  var clip = state.clips[i];
  var w = clipWindow(clip);
  var kf = keyframesOf(clip._track);
  var req = { src_path: state.path, start_ms: w.start_ms, end_ms: w.end_ms,
    out_filename: 'quick_' + i + '_' + safeName(clipTitle(clip), 60, 'Trimhall_Clip') + '.mp4', canvas: { width: 1080, height: 1920 },
    track: kf.map(function (k) { return { t_ms: k.t_ms, focus_x: k.focus_x, focus_y: num(k.focus_y, 0.5) }; }),
    motion: /speaker/.test(str(clip._trackMode)) ? 'step' : 'ramp', scratch: true };
  return invoke('trimhall_render_clip_fast', { reqJson: JSON.stringify(req) }).then(function (a) {
    var r = obj(parseAnswer(a));
    if (!r || r.ok !== true || !str(r.out_path)) throw new Error('native render returned no clip');
    return r;
  });
}
function finishedRender(i) {
  var clip = state.clips[i];
  var path = state.path;
  var edl = clipEdl(clip);
  var w = clipWindow(clip);
  var meta = state.meta || {};
  var framing = keyframesOf(clip._track).length >= 2 ? Promise.resolve(clip._track)
    : trackOf(path, w.start_ms, w.end_ms).then(function (t) { clip._track = t.keyframes; clip._trackMode = t.mode; return t.keyframes; });
  return framing.then(function (kf) {
    if (kf) foldTrack(edl, kf, meta.width, meta.height);
    return invoke('trimhall_render_clip', { edlJson: JSON.stringify(edl), srcPath: path,
      outFilename: safeName(clipTitle(clip), 60, 'Trimhall_Clip') + '.mp4', reveal: false });
  }).then(renderResult);
}
function tookFile(clip, file, engine) {
  clip._out = file;
  clip._outEngine = engine;
  clip._outCaptions = engine === 'avfoundation' ? false : captionsOn(clip);
  clip._dirty = false;
  clip._renderErr = '';
}
export function basicPass(first, count, pressed) {
  var b = state.basic;
  if (b.running) { if (pressed) toast(STILL_RENDERING); return Promise.resolve(); }
  var range = [];
  for (var i = first; i < Math.min(state.clips.length, first + count); i++) range.push(i);
  if (!range.length) {
    if (pressed) toast('Nothing left to render here. \u201cFind more clips\u201d widens the search.');
    return Promise.resolve();
  }
  b.running = true;
  drawBasicBar();
  var t0 = Date.now();
  var path = state.path;
  var moved = function () { return path !== state.path; };
  var p = Promise.resolve();
  if (first === 0 && !state.clips[0]._out) {
    // The first clip is awaited: the status line says so, with the native render's live progress.
    var cutting = spinner('Cutting the first clip on this computer');
    setStatus(cutting);
    p = frameClip(state.clips[0]).then(function () { return quickCut(0); }).then(function (r) {
      if (moved()) return;
      var c0 = state.clips[0];
      tookFile(c0, r.out_path, 'avfoundation');
      b.rendered++;
      b.firstClipMs = Date.now() - t0;
      b.engine = str(r.engine) || 'native';
      drawCards();
      playRendered(0);
      setStatus(esc('First clip in ' + secs1(b.firstClipMs) + 's \u00b7 ' + b.engine + ' \u00b7 captions land with the finished render'));
    }, function (e) { clog('native-first-clip', { reason: clogWhy(e) }); clearStatusIf(cutting); });
  }
  return p.then(function () {
    if (moved()) return;
    warmUp();
    return range.reduce(function (q, i) {
      return q.then(function () {
        if (moved()) return;
        drawBasicBar();
        return warmUp().then(function () { return finishedRender(i); }).then(function (res) {
          if (moved()) return;
          var c = state.clips[i];
          tookFile(c, res.out_path, 'browser');
          b.rendered++;
          drawCards();
          if (i === 0 || state.sel === i) playRendered(i);
        }, function (e) {
          if (moved()) return;
          var why = renderFailure(e);
          var c = state.clips[i];
          c._renderErr = why;
          drawCards();
          drawBasicBar();
          toast('Clip ' + (i + 1) + ' failed to render: ' + esc(why), 8000);
          clogEvent('trimhall-render-failed', { clip: i + 1, title: str(c.title), reason: why });
        });
      });
    }, Promise.resolve());
  }).then(function () {
    if (moved()) return;
    b.running = false;
    drawCards();
    drawBasicBar();
  });
}
export function basicMore() {
  var i = state.clips.findIndex(function (c) { return !c._out; });
  if (i === -1) return findMore();
  return basicPass(i, PER_PRESS, true);
}
function findMore() {
  var b = state.basic;
  if (b.running) { toast(STILL_RENDERING); return Promise.resolve(); }
  b.running = true;
  drawBasicBar();
  var my = passNo;
  state.requestTop += 25;
  return selectLocally(my).then(function (got) {
    if (my !== passNo) return;
    var kept = state.clips.filter(function (c) { return c._out || c._edit; });
    var starts = kept.map(function (c) { return c.start_ms; });
    var fresh = got.clips.filter(function (c) { return starts.indexOf(c.start_ms) === -1; });
    state.clips = kept.concat(fresh).slice(0, state.requestTop);
  }, function (e) {
    if (my !== passNo) return;
    clog('find-more', { reason: clogWhy(e) });
    toast('Could not find more clips: ' + esc(clogWhy(e)), 6000);
  }).then(function () {
    if (my !== passNo) return;
    b.running = false;
    state.sel = null;
    clearTicks();
    drawCards();
    $('clipcount').textContent = '(' + state.clips.length + ')';
    drawBasicBar();
    frameAhead();
  });
}
export function reRender(i) {
  var b = state.basic;
  if (b.running) { toast(STILL_RENDERING); return Promise.resolve(); }
  var clip = state.clips[i];
  if (!clip) return Promise.resolve();
  b.running = true;
  drawBasicBar();
  delete clip._track;
  var path = state.path;
  return warmUp().then(function () { return finishedRender(i); }).then(function (res) {
    if (path !== state.path) return;
    tookFile(clip, res.out_path, 'browser');
    toast('Re-rendered \u201c' + esc(clipTitle(clip)) + '\u201d');
    if (state.sel === i) playRendered(i);
  }, function (e) {
    if (path !== state.path) return;
    var why = renderFailure(e);
    clip._renderErr = why;
    toast('Re-render failed: ' + esc(why), 8000);
    clogEvent('trimhall-render-failed', { clip: i + 1, title: str(clip.title), reason: why, path: 're-render' });
  }).then(function () {
    if (path !== state.path) return;
    b.running = false;
    drawCards();
    drawBasicBar();
  });
}

// ------------------------------------------------------------------ Style Max and more clips

export function processMax() {
  var ticked = Array.from(state.montageSel).filter(function (i) { return !!state.clips[i]; }).sort(function (a, b) { return a - b; });
  var targets = ticked.length ? ticked : state.clips.map(function (c, i) { return i; }).slice(0, state.styleMaxCount);
  var n = targets.length;
  var b = $('processMax');
  var before = b.textContent;
  b.disabled = true;
  b.classList.add('busy');
  var path = state.path;
  var done = function () {
    b.disabled = false;
    b.classList.remove('busy');
    b.textContent = before;
  };
  return targets.reduce(function (p, i, k) {
    return p.then(function () {
      if (path !== state.path) return;
      b.textContent = 'Processing ' + (k + 1) + ' of ' + n;
      var c = state.clips[i];
      c._tier = 'max';
      return frameClip(c).then(function () { c._framed = true; });
    });
  }, Promise.resolve()).then(function () {
    done();
    if (path !== state.path) return;
    drawCards();
    toast(ticked.length ? 'Upgraded ' + n + ' selected ' + (n === 1 ? 'clip' : 'clips') + ' to Style Max. Open one for the full treatment'
      : 'Top ' + n + ' upgraded to Style Max. Open one for the full treatment');
  }, done);
}
export function renderMoreClips() {
  var restore = busy('renderMore', 'Finding more');
  var my = passNo;
  var before = state.clips.length;
  var maxStarts = state.clips.filter(function (c) { return c._tier === 'max'; }).map(function (c) { return c.start_ms; });
  state.requestTop += 25;
  return selectLocally(my).then(function (got) {
    if (my !== passNo) return;
    got.clips.forEach(function (c) { if (maxStarts.indexOf(c.start_ms) !== -1) c._tier = 'max'; });
    state.clips = got.clips;
    state.sel = null;
    var grown = state.clips.length - before;
    clog('render-more', { stage: 'done', before: before, after: state.clips.length });
    if (grown > 0) toast('Found ' + grown + ' more ' + (grown === 1 ? 'clip' : 'clips'));
    else toast('That is everything this recording has. There are no more clips to find in it.', 6000);
  }, function (e) {
    clog('render-more', { stage: 'failed', reason: clogWhy(e) });
    toast('more failed: ' + esc(clogWhy(e)));
  }).then(function () {
    restore();
    if (my !== passNo) return;
    clearTicks();
    drawCards();
    $('clipcount').textContent = '(' + state.clips.length + ')';
    show($('renderMore'), state.clips.length >= state.requestTop);
    clampStyleMax();
    frameAhead();
  });
}

basicTierBy({
  landed: function () {
    drawBasicBar();
    show($('basicbar'), true);
    basicPass(0, PER_PRESS, false);
  },
  reRender: reRender
});
