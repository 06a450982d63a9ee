// Note patches: the deterministic core of the Studio's note bar, where a person types an
// instruction ("don't cut this", "turn it up 10 dB", "move this to 1:30").
// - The negation guard runs before any verb is looked up: a sentence that carries a negation never
//   reaches the verb table, so "don't cut this" can never fire the cut.
// - Amounts and destinations are read out of the sentence and clamped with the clamp said in words;
//   the number a person typed is never replaced by a verb's fixed step.
// - Every field write is one of two op shapes carrying its own before and after, so an undo swaps
//   them instead of replaying whatever produced the edit.
// Published as window.MarlowNote in a page and as the module's export under node.
(function (root) {
  'use strict';

  var C = typeof module === 'object' && module && module.exports && typeof require === 'function'
    ? require('./checks.js')
    : root && root.MarlowChecks;
  if (!C || typeof C.normaliseText !== 'function') throw new Error('note-patch.js needs checks.js loaded first');
  var isRecord = C.isRecord;
  var asText = C.asText;
  // The cue index points into the sentence with its own spacing.
  function normalise(text) {
    return C.normaliseText(text, true);
  }

  var VERSION = 1;

  var HARD_CUES = ["don't", 'do not', 'dont', 'never', 'not', "doesn't", "won't", 'stop', 'avoid', "shouldn't", 'cannot', 'no need'];
  var SOFT_CUES = ['keep', 'leave', 'protect', 'preserve', 'hold on to', 'hands off'];
  var BARE_CONTRACTIONS = ['aint', 'arent', 'cant', 'couldnt', 'didnt', 'dont', 'doesnt', 'hadnt', 'hasnt', 'havent', 'isnt',
    'mustnt', 'neednt', 'shant', 'shouldnt', 'wasnt', 'werent', 'wont', 'wouldnt'];

  // Word characters for the guard are ASCII letters, digits and "_": a cue stands alone when the
  // characters either side of it are not among them.
  var BEFORE = '(^|[^a-z0-9_])';
  var AFTER = '(?![a-z0-9_])';

  function words(phrase) {
    return phrase.split(' ').join('\\s+');
  }

  var HARD_RES = HARD_CUES.map(function (cue) {
    return new RegExp(BEFORE + '(' + words(cue) + ')' + AFTER);
  });
  var CONTRACTION_RE = new RegExp(BEFORE + "([a-z]+n't)" + AFTER);
  var BARE_CONTRACTION_RE = new RegExp(BEFORE + '(' + BARE_CONTRACTIONS.join('|') + ')' + AFTER);
  var FALSE_FRIEND_RE = new RegExp(BEFORE + '(?:keep|leave)\\s+(?:it|this|that|them)\\s+' +
    '(?:tighter|tight|snappier|snappy|shorter|short|brief|moving|going|rolling|clean|quiet|loud|simple|punchy|flowing)' + AFTER);
  var SOFT_REMOVAL_RE = new RegExp(BEFORE + '(?:keep|leave)\\s+(?:(?:the|those|these|my|his|her|its|all|any)\\s+)?' +
    "[a-z0-9'-]+(?:\\s+[a-z0-9'-]+)?\\s+(?:out|off)" + AFTER);
  var SOFT_OBJECT = '\\s+(?:(?:this|that|these|those|it|them|him|her)|(?:the|my|his|her)\\s+[a-z-]+)' + AFTER;
  var SOFT_RES = SOFT_CUES.map(function (cue) {
    return new RegExp(BEFORE + '(' + words(cue) + ')' + SOFT_OBJECT);
  });

  // Numbers are found once, left to right, and each unit is tried where its number ends (sticky
  // patterns): a regular expression tried at every position of a long run of digits would rescan
  // the run from each of them.
  var NUMBER_RE = /-?\d+(?:\.\d+)?/g;
  var AMOUNT_ROWS = [
    ['db', 1, '(?:decibels|decibel|db)\\b'],
    ['percent', 1, '(?:%|percent\\b|pct\\b)'],
    ['frames', 1, '(?:frames|frame|fr|f)\\b'],
    ['ms', 1, '(?:milliseconds|millisecond|millis|msecs|msec|ms)\\b'],
    ['ms', 60000, '(?:minutes|minute|mins|min|m)\\b'],
    ['ms', 1000, '(?:seconds|second|secs|sec|s)\\b'],
  ].map(function (row) {
    return { unit: row[0], factor: row[1], re: new RegExp('\\s*' + row[2], 'y') };
  });
  var TIMECODE_RE = /(^|[^a-z0-9_])(\d{1,3}):([0-5]\d)(?:[.,](\d{1,3}))?(?![a-z0-9_])/;

  var EDGE_START_RE = /\bto\s+the\s+(?:start|beginning|top|head)\b/;
  var EDGE_END_RE = /\bto\s+the\s+(?:end|tail|back\s+of\s+the\s+timeline)\b/;
  var ANCHOR_END_RE = /\b(after|before|ahead\s+of|in\s+front\s+of)\s+(?:the\s+)?([a-z][a-z0-9 _-]{0,24}?)(?:\s+clip)?\s*$/;
  var ANCHOR_ANY_RE = /\b(?:after|before|ahead\s+of|in\s+front\s+of)\s+(?:the\s+)?[a-z]/;
  var PLACE_WORD_RE = /\b(?:to|at|onto)\b/;
  var LATER_RE = /\b(?:later|right|forwards|forward|down\s+the\s+line)\b/;
  var EARLIER_RE = /\b(?:earlier|left|backwards|backward|back|sooner|up)\b/;
  var NEXT_NAMES = ['next', 'one after', 'following'];
  var PREVIOUS_NAMES = ['previous', 'last', 'one before', 'prior'];

  var SAY_WHERE_SHORT = 'say where: "to 1:30", or "2 seconds later"';
  var SAY_WHERE = 'say where: "to 1:30", "2 seconds later", or "after the next clip"';

  function hasOwn(o, k) {
    return Object.prototype.hasOwnProperty.call(o, k);
  }

  // ---- The negation guard.

  function verdict(negated, cue, index, kind) {
    return { negated: negated, cue: cue, index: index, kind: kind };
  }

  var NOT_NEGATED = function () {
    return verdict(false, null, -1, null);
  };

  function found(re, t) {
    var m = re.exec(t);
    return m ? { cue: m[2], index: m.index + m[1].length } : null;
  }

  function detectNegation(text) {
    var t = normalise(text);
    if (t === '') return NOT_NEGATED();
    var best = null;
    for (var i = 0; i < HARD_CUES.length; i++) {
      var hit = found(HARD_RES[i], t);
      if (hit && (!best || HARD_CUES[i].length > best.len)) best = { cue: HARD_CUES[i], index: hit.index, len: HARD_CUES[i].length };
    }
    if (best) return verdict(true, best.cue, best.index, 'hard');
    // Every English negative contraction ends in n't, and nothing typed into this bar ends so and
    // means yes; without the apostrophe only the known forms count (want, front and point do not).
    var c = found(CONTRACTION_RE, t) || found(BARE_CONTRACTION_RE, t);
    if (c) return verdict(true, c.cue, c.index, 'hard');
    if (FALSE_FRIEND_RE.test(t)) return NOT_NEGATED();
    if (SOFT_REMOVAL_RE.test(t)) return NOT_NEGATED();
    for (var s = 0; s < SOFT_CUES.length; s++) {
      var soft = found(SOFT_RES[s], t);
      if (soft) return verdict(true, SOFT_CUES[s], soft.index, 'soft');
    }
    return NOT_NEGATED();
  }

  // ---- Amounts and timecodes.

  function parseAmount(text) {
    var t = normalise(text);
    NUMBER_RE.lastIndex = 0;
    var m;
    while ((m = NUMBER_RE.exec(t)) !== null) {
      var n = Number(m[0]);
      if (!isFinite(n)) continue;
      var end = m.index + m[0].length;
      for (var r = 0; r < AMOUNT_ROWS.length; r++) {
        var row = AMOUNT_ROWS[r];
        row.re.lastIndex = end;
        var u = row.re.exec(t);
        if (u) return { unit: row.unit, value: n * row.factor, raw: (m[0] + u[0]).trim() };
      }
    }
    return null;
  }

  function parseTimecode(text) {
    var t = normalise(text);
    var m = TIMECODE_RE.exec(t);
    if (!m) return null;
    var frac = m[4] !== undefined ? Number('0.' + m[4]) : 0;
    var ms = Math.round(Number(m[2]) * 60000 + Number(m[3]) * 1000 + frac * 1000);
    return { unit: 'timecode', ms: ms, raw: m[0].slice(m[1].length).trim() };
  }

  function fail(reason) {
    return { ok: false, reason: reason };
  }

  function convert(amount, accepted, frameRate) {
    if (!isRecord(amount)) return fail('no amount in that sentence');
    var raw = asText(amount.raw);
    var value = amount.unit === 'timecode' ? amount.ms : amount.value;
    if (typeof value !== 'number' || !isFinite(value)) return fail('no amount in that sentence');
    if (accepted === 'db') {
      if (amount.unit === 'db') return { ok: true, value: value };
      if (amount.unit === 'percent') {
        var multiplier = 1 + value / 100;
        if (multiplier <= 0) return fail('a volume cannot go below silence');
        return { ok: true, value: 20 * Math.log10(multiplier) };
      }
      return fail(raw + ' is not a volume. Say it in dB or in percent');
    }
    if (accepted === 'ms') {
      if (amount.unit === 'ms' || amount.unit === 'timecode') return { ok: true, value: value };
      if (amount.unit === 'frames') {
        if (typeof frameRate !== 'number' || !isFinite(frameRate) || frameRate <= 0) {
          return fail('no frame rate is known yet, so frames cannot be converted');
        }
        return { ok: true, value: (value * 1000) / frameRate };
      }
      return fail(raw + ' is not a length of time. Say it in seconds, milliseconds or frames');
    }
    return fail('unknown unit ' + asText(accepted));
  }

  function fmtNum(n) {
    if (typeof n !== 'number' || !isFinite(n)) return asText(n);
    // Past 2^53 / 100 the cents would be rounding noise; such a number is written as it is.
    var r = Math.abs(n) < 1e13 ? Math.round(n * 100) / 100 : n;
    return String(r === 0 ? 0 : r);
  }

  // A value that is not a number at all is applied as the low end: nothing downstream may receive
  // NaN as a gain or a fade.
  function clampAmount(value, low, high, label) {
    var unit = asText(label);
    var v = typeof value === 'number' && !isNaN(value) ? Math.min(high, Math.max(low, value)) : low;
    var clamped = !Object.is(v, value);
    return {
      value: v,
      clamped: clamped,
      note: clamped
        ? 'asked for ' + fmtNum(value) + unit + ', applied ' + fmtNum(v) + unit + ' (the range is ' + fmtNum(low) + ' to ' + fmtNum(high) + unit + ')'
        : '',
    };
  }

  // ---- Moves.

  function anchorName(name) {
    var n = name.replace(/\s+/g, ' ').trim();
    if (NEXT_NAMES.indexOf(n) >= 0) return 'next';
    if (PREVIOUS_NAMES.indexOf(n) >= 0) return 'previous';
    return n;
  }

  function moveDestinations(text, frameRate) {
    var t = normalise(text);
    var out = [];
    var edge = EDGE_START_RE.exec(t) || EDGE_END_RE.exec(t) || ANCHOR_ANY_RE.exec(t);
    if (edge) out.push({ kind: 'anchor', raw: edge[0] });
    var tc = parseTimecode(t);
    if (tc && PLACE_WORD_RE.test(t)) out.push({ kind: 'absolute', raw: tc.raw });
    var amount = parseAmount(t);
    if (amount && (LATER_RE.test(t) || EARLIER_RE.test(t))) out.push({ kind: 'delta', raw: amount.raw });
    return out;
  }

  function planOf(t, frameRate) {
    if (EDGE_START_RE.test(t)) return { kind: 'anchor', side: 'after', ref: 'start' };
    if (EDGE_END_RE.test(t)) return { kind: 'anchor', side: 'after', ref: 'end' };
    var a = ANCHOR_END_RE.exec(t);
    if (a) return { kind: 'anchor', side: a[1] === 'after' ? 'after' : 'before', ref: anchorName(a[2]) };
    var tc = parseTimecode(t);
    var amount = parseAmount(t);
    if (tc && (PLACE_WORD_RE.test(t) || !amount)) return { kind: 'absolute', ms: tc.ms };
    if (amount) {
      var c = convert(amount, 'ms', frameRate);
      if (!c.ok) return { kind: 'none', reason: c.reason };
      var later = LATER_RE.test(t);
      if (later || EARLIER_RE.test(t)) return { kind: 'delta', ms: later ? Math.abs(c.value) : -Math.abs(c.value) };
      if (PLACE_WORD_RE.test(t)) return { kind: 'absolute', ms: Math.max(0, c.value) };
      return { kind: 'none', reason: SAY_WHERE_SHORT };
    }
    return { kind: 'none', reason: SAY_WHERE };
  }

  function parseMove(text, frameRate) {
    var t = normalise(text);
    var plan = planOf(t, frameRate);
    if (plan.kind === 'none') return plan;
    var readings = moveDestinations(t, frameRate);
    if (readings.length > 1) {
      var dropped = readings.filter(function (r) {
        return r.kind !== plan.kind;
      });
      if (dropped.length) plan.dropped = dropped;
    }
    return plan;
  }

  // ---- Slots and patches.

  function slot(present, value) {
    return present ? { v: value } : null;
  }

  function isSlot(s) {
    return s === null || (isRecord(s) && hasOwn(s, 'v'));
  }

  function readSlot(record, key) {
    if (record === null || typeof record !== 'object') return null;
    var k = asText(key);
    if (!hasOwn(record, k) || record[k] === undefined) return null;
    return { v: record[k] };
  }

  // An own property even for "__proto__": assigning would swap the clip's prototype instead.
  function writeSlot(record, key, s) {
    if (record === null || typeof record !== 'object' || !isSlot(s)) return false;
    var k = asText(key);
    if (s === null) delete record[k];
    else Object.defineProperty(record, k, { value: s.v, writable: true, enumerable: true, configurable: true });
    return true;
  }

  function jsonText(v) {
    try {
      return JSON.stringify(v);
    } catch (e) {
      return undefined;
    }
  }

  function sameSlot(a, b) {
    var absentA = !isRecord(a) || !hasOwn(a, 'v');
    var absentB = !isRecord(b) || !hasOwn(b, 'v');
    if (absentA || absentB) return absentA && absentB;
    if (a.v === b.v) return true;
    var x = jsonText(a.v);
    var y = jsonText(b.v);
    // A value with no JSON text (cyclic, or nested past the engine's depth) equals only itself.
    return x !== undefined && x === y;
  }

  function copySlot(s) {
    return isRecord(s) && hasOwn(s, 'v') ? { v: s.v } : null;
  }

  function copyTargets(targets, isMove) {
    if (!Array.isArray(targets)) return [];
    var out = [];
    for (var i = 0; i < targets.length; i++) {
      var t = targets[i];
      if (!isRecord(t)) continue;
      out.push(isMove ? { id: t.id, from: t.from, to: t.to } : { id: t.id, from: copySlot(t.from), to: copySlot(t.to) });
    }
    return out;
  }

  function movePatch(targets, reason) {
    return { op: 'move_clip', targets: copyTargets(targets, true), reason: asText(reason) };
  }

  function fieldPatch(field, targets, reason) {
    return { op: 'set_field', field: asText(field), targets: copyTargets(targets, false), reason: asText(reason) };
  }

  function invert(patch) {
    if (!isRecord(patch)) return null;
    var out = {};
    Object.keys(patch).forEach(function (k) {
      if (k === 'targets') {
        out.targets = Array.isArray(patch.targets)
          ? patch.targets.map(function (t) {
            if (!isRecord(t)) return t;
            var swapped = {};
            Object.keys(t).forEach(function (tk) {
              swapped[tk] = tk === 'from' ? t.to : tk === 'to' ? t.from : t[tk];
            });
            return swapped;
          })
          : patch.targets;
      } else {
        Object.defineProperty(out, k, { value: patch[k], writable: true, enumerable: true, configurable: true });
      }
    });
    return out;
  }

  function applyResult(ok, applied, missing, reason) {
    var r = { ok: ok, applied: applied, missing: missing };
    if (reason) r.reason = reason;
    return r;
  }

  function apply(patch, resolver) {
    if (!isRecord(patch)) return applyResult(false, 0, [], 'not a patch');
    var op = patch.op;
    if (op !== 'move_clip' && op !== 'set_field') return applyResult(false, 0, [], 'unknown op ' + asText(op));
    if (op === 'set_field' && (typeof patch.field !== 'string' || patch.field === '')) {
      return applyResult(false, 0, [], 'a field patch names no field');
    }
    if (typeof resolver !== 'function') return applyResult(false, 0, [], 'no clip resolver');
    var targets = Array.isArray(patch.targets) ? patch.targets : [];
    var applied = 0;
    var missing = [];
    var refused = [];
    for (var i = 0; i < targets.length; i++) {
      var t = targets[i];
      if (!isRecord(t)) continue;
      var clip = null;
      try {
        clip = resolver(t.id);
      } catch (e) {
        clip = null;
      }
      if (clip === null || typeof clip !== 'object') {
        missing.push(t.id);
        continue;
      }
      // A start that is not a finite number, or a slot of the wrong shape, would corrupt the saved
      // document: that target is refused by id rather than written.
      if (op === 'move_clip') {
        if (typeof t.to !== 'number' || !isFinite(t.to)) {
          refused.push(t.id);
          continue;
        }
        clip.t0 = t.to;
      } else if (!writeSlot(clip, patch.field, t.to)) {
        refused.push(t.id);
        continue;
      }
      applied++;
    }
    var result = applyResult(missing.length === 0 && refused.length === 0, applied, missing);
    if (refused.length) {
      result.refused = refused;
      result.reason = 'a target carries a value that cannot be written';
    }
    return result;
  }

  function isNoop(patch) {
    if (!isRecord(patch) || !Array.isArray(patch.targets)) return true;
    for (var i = 0; i < patch.targets.length; i++) {
      var t = patch.targets[i];
      if (!isRecord(t)) continue;
      if (patch.op === 'move_clip' ? t.from !== t.to : !sameSlot(t.from, t.to)) return false;
    }
    return true;
  }

  // ---- Rows a person reads.

  function wholeMs(ms) {
    var n = typeof ms === 'number' ? ms : Number(typeof ms === 'string' ? ms : NaN);
    if (!isFinite(n)) return 0;
    return Math.max(0, Math.round(n));
  }

  function two(n) {
    return n < 10 ? '0' + n : String(n);
  }

  function tc(ms) {
    var n = wholeMs(ms);
    var minutes = Math.floor(n / 60000);
    var seconds = Math.floor((n % 60000) / 1000);
    var hundredths = Math.floor((n % 1000) / 10);
    return minutes + ':' + two(seconds) + '.' + two(hundredths);
  }

  function row(op, time, reason, detail, invertible, targets) {
    var at = wholeMs(time);
    return { op: asText(op), at_ms: at, tc: tc(at), reason: asText(reason), detail: asText(detail), invertible: invertible, targets: targets };
  }

  function diffRow(patch, time, detail) {
    var p = isRecord(patch) ? patch : {};
    return row(p.op, time, p.reason, detail, true, Array.isArray(p.targets) ? p.targets.length : 0);
  }

  function noteRow(op, time, reason, detail) {
    return row(op, time, reason, detail, false, 0);
  }

  function rowIsComplete(r) {
    return isRecord(r) &&
      typeof r.op === 'string' && r.op !== '' &&
      typeof r.reason === 'string' && r.reason.trim() !== '' &&
      typeof r.tc === 'string' && /^\d+:\d{2}\.\d{2}$/.test(r.tc) &&
      typeof r.at_ms === 'number' && isFinite(r.at_ms) && r.at_ms >= 0;
  }

  var api = {
    VERSION: VERSION,
    HARD_CUES: HARD_CUES,
    SOFT_CUES: SOFT_CUES,
    SOFT_REMOVAL_RE: SOFT_REMOVAL_RE,
    normalise: normalise,
    detectNegation: detectNegation,
    parseAmount: parseAmount,
    parseTimecode: parseTimecode,
    convert: convert,
    clampAmount: clampAmount,
    fmtNum: fmtNum,
    parseMove: parseMove,
    moveDestinations: moveDestinations,
    slot: slot,
    readSlot: readSlot,
    writeSlot: writeSlot,
    sameSlot: sameSlot,
    movePatch: movePatch,
    fieldPatch: fieldPatch,
    invert: invert,
    apply: apply,
    isNoop: isNoop,
    diffRow: diffRow,
    noteRow: noteRow,
    rowIsComplete: rowIsComplete,
    tc: tc,
  };
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  if (root) root.MarlowNote = api;
})(typeof window !== 'undefined' ? window : null);
