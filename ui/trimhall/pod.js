// The multi-angle pod: several camera angles cut into one.
import '../angle-census.js';
import { $, clog, clogWhy, errLine, esc, invoke, num, obj, parseAnswer, passNo, setStatus, spinner, str,
  toast } from './base.js';
import { setTitle } from './frame.js';
import { playPod } from './preview.js';
import { clearTicks, warmUp } from './renders.js';
import { takeScreen } from './clip_pass.js';

// ------------------------------------------------------------------ multi-angle pod

function listOf(v, max) { return Array.isArray(v) ? v.slice(0, max) : []; }
// Why a cut of several angles could not follow the speaker: {reason, how, why}, in the words the
// Studio uses too (angle-census.js).
export function angleRefusal(plan) { return window.MarlowAngles.refusal(plan); }
export function pickPod() {
  return invoke('trimhall_pick_media_multi', { purpose: 'angles' }).then(function (files) {
    var list = Array.isArray(files) ? files.filter(function (f) { return typeof f === 'string' && f; }) : [];
    if (files === null || files === undefined) return;
    if (list.length < 2) { toast('Pick at least 2 camera angles'); return; }
    return runPod(list);
  }, function (e) {
    clog('pick-media-multi', { reason: clogWhy(e) });
    toast(esc(clogWhy(e)));
  });
}
function runPod(files) {
  var my = takeScreen(null);
  clearTicks();
  var name = files.length + ' camera angles';
  $('fname').textContent = name;
  $('fmeta').textContent = 'anglecut';
  setTitle(name);
  var stage = spinner('Syncing the angles, transcribing and cutting the pod. The first run takes a few minutes.');
  setStatus(stage);
  return warmUp().then(function () {
    if (my !== passNo) return null;
    return invoke('trimhall_anglecut', { files: files, outFilename: 'Pod.mp4' });
  }).then(function (a) {
    if (a === null || my !== passNo) return;
    var r = obj(parseAnswer(a));
    if (!r) throw new Error('the pod answer was not an object');
    var plan = obj(r.plan) || r;
    var extra = '';
    if (plan.speaker_aware === false) {
      extra = ' \u00b7 <span class="muted">' + esc(window.MarlowAngles.census(plan)) + '</span>';
    }
    var offsets;
    try { offsets = JSON.stringify(listOf(r.offsets, 64).map(function (o) { return num(o, 0); })); } catch (e) { offsets = '[]'; }
    // The command answers the angles and the shots as lists; the line counts them.
    var angleCount = Array.isArray(r.angles) ? r.angles.length : 0;
    var shotCount = Array.isArray(r.shots) ? r.shots.length : 0;
    setStatus(esc('Pod ready \u00b7 ' + angleCount + ' angles \u00b7 ' + shotCount + ' shots \u00b7 ' +
      num(r.duration_s, 0) + 's \u00b7 synced offsets ' + offsets + 'ms') + extra);
    var tr = obj(r.transcript);
    if (str(r.out)) playPod(r.out, shotCount, tr ? tr.words : Array.isArray(r.transcript) ? r.transcript : null);
    toast('Pod exported into Downloads.');
  }).catch(function (e) {
    if (my !== passNo) return;
    setStatus(errLine('Anglecut failed: ' + clogWhy(e)));
  });
}

