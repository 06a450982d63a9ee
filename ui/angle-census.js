// The sentences a multi-camera cut says about its angles: how many speakers it followed, or, when
// the angle choice could not follow the talker, why, worded from the plan's reason and its
// measurements. The clip workspace and the Studio say them character for character alike, so both
// pages read them from here (one case table: tests/fixtures/angle-refusals). Published as
// MarlowAngles (a global in pages, module.exports under node).
(function (root, factory) {
  var api = factory();
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  else root.MarlowAngles = api;
})(typeof window !== 'undefined' ? window : globalThis, function () {
  'use strict';

  // Lists read from a plan are read this far: a plan naming endless angles is not a camera set.
  var LIST_MAX = 64;
  var PAUSED = ' \u00b7 cut on pauses, not on the speaker';
  var NOTE_TAIL = '. The cuts are paced on the pauses instead. Every cut is still an ordinary clip you can move or delete.';

  function num(v, fallback) { return typeof v === 'number' && isFinite(v) ? v : fallback; }
  function obj(v) { return v && typeof v === 'object' && !Array.isArray(v) ? v : null; }
  function listOf(v) { return Array.isArray(v) ? v.slice(0, LIST_MAX) : []; }
  function indexes(v) { return listOf(v).filter(function (i) { return typeof i === 'number' && isFinite(i); }); }

  // A share as a percentage with one decimal, a trailing ".0" dropped.
  function rate(v) {
    var s = (Math.round(num(v, 0) * 1000) / 10).toFixed(1);
    if (s.slice(-2) === '.0') s = s.slice(0, -2);
    return s + '%';
  }
  function angleName(i) { return 'angle ' + (Math.floor(num(i, 0)) + 1); }

  // Why a cut of several angles could not follow the speaker: {reason, how, why}.
  function refusal(plan) {
    var p = obj(plan) || {};
    var reason = typeof p.speaker_reason === 'string' ? p.speaker_reason : '';
    if (reason === 'no_activity') {
      var empty = indexes(p.empty_angles);
      var who = empty.length ? empty.map(angleName).join(' and ') : 'these angles';
      return { reason: reason, how: 'no readable frames came back for ' + who,
        why: 'the face reader returned no usable frames for ' + who + ', so there was nothing to compare' };
    }
    if (reason === 'angles_identical') {
      var f = num(p.identical_fraction, 1);
      return { reason: reason, how: 'those angles match on ' + rate(f) + ' of samples, so they are the same recording',
        why: 'those angles match on ' + rate(f) + ' of samples, which means the same recording ' +
          'was handed in twice, so the angle choice carries no information' };
    }
    if (reason === 'weak_face_signal') {
      var bar = num(p.weak_face_threshold, 0.5);
      var rates = Array.isArray(p.face_rates) ? p.face_rates : [];
      var weak = indexes(p.weak_face_angles);
      var said = weak.length ? weak.map(function (i) {
        return 'a readable face in ' + rate(num(rates[i], 0)) + ' of samples on ' + angleName(i);
      }).join(', and ') : 'a readable face in too few samples';
      return { reason: reason, how: said + ', under the ' + rate(bar) + ' this needs', why: said + ', so I cannot tell who is talking' };
    }
    var median = num(p.tie_median, 0);
    var tieBar = num(p.tie_bar, 0.55);
    var frac = num(p.tie_fraction, 0);
    var windows = num(p.tie_windows, 0);
    var head = 'the mouth signal on the two angles is ' + median.toFixed(2) + ' alike where ' + tieBar.toFixed(2);
    var tail = ', on ' + windows + ' four second windows of which ' + rate(frac) + ' were dead level';
    return { reason: reason || 'angles_tied', how: head + ' is a coin flip' + tail,
      why: head + ' is already a coin flip' + tail + ', so the angle choice carries no information' };
  }

  // The plan of an answer: under `plan`, or the answer itself when its fields stand at the top.
  function planOf(result) {
    var r = obj(result) || {};
    return obj(r.plan) || r;
  }
  function speakerAware(result) { return planOf(result).speaker_aware !== false; }

  // The census line: the speakers followed, or the refusal's short form with what the cut did
  // instead.
  function census(result) {
    var p = planOf(result);
    if (p.speaker_aware !== false) {
      var n = Math.floor(num(obj(result) && result.speakers, num(p.speakers, 1)));
      if (!(n >= 1)) n = 1;
      return n + (n === 1 ? ' speaker' : ' speakers');
    }
    return refusal(p).how + PAUSED;
  }
  // The longer form for the note under the timeline bar; empty when the cut followed the talker.
  function note(result) {
    var p = planOf(result);
    return p.speaker_aware === false ? refusal(p).why + NOTE_TAIL : '';
  }

  return { rate: rate, angleName: angleName, refusal: refusal, planOf: planOf, speakerAware: speakerAware,
    census: census, note: note, PAUSED: PAUSED, LIST_MAX: LIST_MAX };
});
