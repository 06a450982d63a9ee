// When a transcription speed is worth printing. A figure comes only from a measured run: a cached
// transcript says so in words, and a run too short to time (below the floor) or implausibly fast
// (above the ceiling, which means a cache nobody named) prints nothing. Published as
// MarlowRealtime (a global in pages, module.exports under node).
(function (root, factory) {
  var api = factory();
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  else root.MarlowRealtime = api;
})(typeof window !== 'undefined' ? window : globalThis, function () {
  'use strict';

  var FLOOR_MS = 200;
  var MAX_RATIO = 250;

  function finite(v) { return typeof v === 'number' && isFinite(v); }

  function phrase(durationMs, elapsedMs, cached) {
    if (cached === true) return { kind: 'cached', text: 'already transcribed', ratio: null };
    if (!finite(durationMs) || durationMs <= 0 || !finite(elapsedMs) || elapsedMs < 0 || elapsedMs < FLOOR_MS) {
      return { kind: 'unmeasured', text: '', ratio: null };
    }
    var ratio = durationMs / elapsedMs;
    if (!finite(ratio) || ratio <= 0) return { kind: 'unmeasured', text: '', ratio: null };
    if (ratio > MAX_RATIO) return { kind: 'unmeasured', text: '', ratio: ratio };
    var shown = ratio >= 10 ? String(Math.round(ratio)) : (Math.round(ratio * 10) / 10).toFixed(1);
    return { kind: 'measured', text: shown + '\u00d7 realtime', ratio: ratio };
  }

  function parenthetical(durationMs, elapsedMs, cached) {
    var p = phrase(durationMs, elapsedMs, cached);
    return p.text ? ' (' + p.text + ')' : '';
  }

  return { FLOOR_MS: FLOOR_MS, MAX_RATIO: MAX_RATIO, phrase: phrase, parenthetical: parenthetical };
});
