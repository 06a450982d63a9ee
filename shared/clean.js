// The clean pass rules: what a tidy edit removes from spoken material (dead air, filler words and
// retakes), held once so every caller gives the same answer. Words, an energy envelope and
// callbacks go in; findings come out, each with the range to remove on its own clock (an opaque
// key the caller names). Words on different clocks are never compared.
// Published as window.MarlowClean in a page and as the module's export under node.
(function (root) {
  'use strict';

  var C = typeof module === 'object' && module && module.exports && typeof require === 'function'
    ? require('./checks.js')
    : root && root.MarlowChecks;
  if (!C || typeof C.normaliseText !== 'function') throw new Error('clean.js needs checks.js loaded first');
  var isObj = C.isObj;

  var FILLER_CORE = /^["'\u2018\u2019\u201c\u201d(\[]*(?:uhm+|um+|uh+|erm+|hm+|mm+|ah+|eh+|er+)["'\u2018\u2019\u201c\u201d)\]]*[.,!?-]*$/i;
  var FILLER_SOFT = /^(?:like|so|well|actually|basically|literally)[.,]?$/i;

  var ACOUSTIC = { refPercentile: 0.9, silenceDropDb: 18, speechDropDb: 12, minRunMs: 400 };
  var PEAK_WINDOW_MS = 100;
  var TRANSCRIPT_EDGES = { startLeadMs: 346.136, endPadMs: 50 };
  var WORD_GUARD_MS = 100;
  var DEAD_AIR_DEFAULT = 'natural';
  var DEAD_AIR = [
    { id: 'gentle', label: 'Gentle', ms: 1200, padShare: 0.22, padMin: 90, padMax: 180, hint: 'keeps the room' },
    { id: 'natural', label: 'Natural', ms: 650, padShare: 0.22, padMin: 90, padMax: 180, hint: 'a breath stays, a wait goes' },
    { id: 'tight', label: 'Tight', ms: 400, padShare: 0.1, padMin: 40, padMax: 80, hint: 'nothing to sit in' },
  ];

  var CANNOT_SAY = 'cannot say';
  var MIN_CUT_MS = 90;
  var FILLER_SEV = 0.2;
  var SOFT_SEV = 0.85;
  var RETAKE_SEV = 0.45;
  var SOFT_PAUSE_MS = 420;
  var PAUSE_MS = 450;
  var RETAKE_MIN_MS = 1200;
  var RETAKE_MAX_MS = 25000;
  var RETAKE_LEAD_MS = 120;
  var RETAKE_MEMORY = 4000;
  var RETAKE_TEXT_WORDS = 8;
  var MERGE_MS = 60;
  var RUNS = '__marlowSilentRuns';
  var SPEECH_DIP_MS = 200;

  function fin(v) {
    return typeof v === 'number' && isFinite(v) ? v : NaN;
  }

  function clamp(x, lo, hi) {
    if (!(x === x)) return lo;
    return x < lo ? lo : x > hi ? hi : x;
  }

  function text(v) {
    return typeof v === 'string' ? v : typeof v === 'number' && isFinite(v) ? String(v) : '';
  }

  function norm(s) {
    return text(s).toLowerCase().replace(/[^a-z0-9']/g, '');
  }

  function dbOf(median, ref) {
    return 20 * Math.log10(Math.max(median, 1e-9) / ref);
  }

  // The finite levels of energy[i0..i1), sorted ascending.
  function sortedWindow(energy, i0, i1) {
    var vals = [];
    for (var i = i0; i < i1; i++) {
      var v = energy[i];
      if (typeof v === 'number' && isFinite(v)) vals.push(v);
    }
    return vals.sort(function (x, y) {
      return x - y;
    });
  }

  function acousticRef(energy, share) {
    if (!Array.isArray(energy)) return 0;
    var s = fin(share);
    if (!(s >= 0 && s <= 1)) s = ACOUSTIC.refPercentile;
    var vals = sortedWindow(energy, 0, energy.length);
    if (vals.length === 0) return 0;
    var i = Math.floor(s * (vals.length - 1));
    return vals[Math.max(0, Math.min(vals.length - 1, i))];
  }

  // Maximal runs of values below the floor, as { sa, sb } in ms (end exclusive), at least minMs long.
  function acousticRuns(energy, hop, floor, minMs) {
    var out = [];
    var h = fin(hop);
    var fl = fin(floor);
    if (!Array.isArray(energy) || !(h > 0) || fl !== fl) return out;
    var min = fin(minMs);
    if (min !== min) min = 0;
    var start = -1;
    for (var i = 0; i <= energy.length; i++) {
      var v = i < energy.length ? energy[i] : NaN;
      var quiet = typeof v === 'number' && v < fl;
      if (quiet && start < 0) start = i;
      if (!quiet && start >= 0) {
        if ((i - start) * h >= min) out.push({ sa: start * h, sb: i * h });
        start = -1;
      }
    }
    return out;
  }

  function span(energy, hop, from, to) {
    var h = fin(hop);
    var a = fin(from);
    var b = fin(to);
    if (!Array.isArray(energy) || !(h > 0) || a !== a || b !== b) return null;
    var i0 = Math.max(0, Math.floor(a / h));
    var i1 = Math.min(energy.length, Math.ceil(b / h));
    return i1 > i0 ? [i0, i1] : null;
  }

  function acousticLevelDb(energy, hop, from, to, ref) {
    var r = fin(ref);
    var w = span(energy, hop, from, to);
    if (!(r > 0) || !w) return null;
    var vals = sortedWindow(energy, w[0], w[1]);
    if (vals.length === 0) return null;
    return dbOf(vals[Math.floor(vals.length / 2)], r);
  }

  // The loudest stretch of a span: the largest median over every window of `windowMs` inside it.
  function acousticPeakDb(energy, hop, from, to, ref, windowMs) {
    var r = fin(ref);
    var w = span(energy, hop, from, to);
    if (!(r > 0) || !w) return null;
    var win = fin(windowMs);
    if (!(win > 0)) win = PEAK_WINDOW_MS;
    var len = w[1] - w[0];
    var n = Math.max(1, Math.min(len, Math.round(win / fin(hop))));
    var best = null;
    for (var i = w[0]; i + n <= w[1]; i++) {
      var vals = sortedWindow(energy, i, i + n);
      if (vals.length === 0) continue;
      var m = vals[Math.floor(vals.length / 2)];
      if (best === null || m > best) best = m;
    }
    return best === null ? null : dbOf(best, r);
  }

  function deadAirPreset(id) {
    for (var i = 0; i < DEAD_AIR.length; i++) if (DEAD_AIR[i].id === id) return DEAD_AIR[i];
    return deadAirPreset(DEAD_AIR_DEFAULT);
  }

  function deadAirPad(gap, id) {
    var p = deadAirPreset(id);
    var g = fin(gap);
    if (g !== g) return p.padMin;
    return Math.max(p.padMin, Math.min(p.padMax, Math.round(g * p.padShare)));
  }

  function pauseSev(gap) {
    var g = fin(gap);
    return g === g ? clamp(1.4 - g / 2200, 0.05, 0.95) : 0.95;
  }

  function envelopeOk(env) {
    if (!isObj(env) || !Array.isArray(env.energy) || env.energy.length === 0) return false;
    return fin(env.hopMs) > 0 && fin(env.ref) > 0;
  }

  // The envelope's silent runs at the silence floor, one hop long at least. Kept on the record
  // (hidden) while energy, hop and ref stay the same; a frozen record is recomputed every time.
  function silentRunsOf(env) {
    var c = Object.prototype.hasOwnProperty.call(env, RUNS) ? env[RUNS] : null;
    if (c && c.energy === env.energy && c.n === env.energy.length && c.hop === env.hopMs && c.ref === env.ref) return c.runs;
    var runs = acousticRuns(env.energy, env.hopMs, env.ref * Math.pow(10, -ACOUSTIC.silenceDropDb / 20), env.hopMs);
    if (Object.isExtensible(env) && (!c || Object.getOwnPropertyDescriptor(env, RUNS).writable)) {
      Object.defineProperty(env, RUNS, {
        value: { energy: env.energy, n: env.energy.length, hop: env.hopMs, ref: env.ref, runs: runs },
        enumerable: false, writable: true, configurable: true,
      });
    }
    return runs;
  }

  // The silent run with the largest overlap with [from, to]; null when none overlaps; "cannot say"
  // when the envelope has no data there.
  function silentRunIn(env, from, to) {
    if (!envelopeOk(env)) return CANNOT_SAY;
    var a = fin(from);
    var b = fin(to);
    if (a !== a || b !== b || b > env.energy.length * env.hopMs) return CANNOT_SAY;
    var runs = silentRunsOf(env);
    var lo = 0;
    var hi = runs.length;
    while (lo < hi) {
      var mid = (lo + hi) >> 1;
      if (runs[mid].sb <= a) lo = mid + 1;
      else hi = mid;
    }
    var best = null;
    var bestOver = 0;
    for (var i = lo; i < runs.length && runs[i].sa < b; i++) {
      var over = Math.min(b, runs[i].sb) - Math.max(a, runs[i].sa);
      if (over > bestOver) {
        best = runs[i];
        bestOver = over;
      }
    }
    return best ? { sa: best.sa, sb: best.sb } : null;
  }

  // Where the envelope hears speech inside [from, to] (ms): the stretches at or above the
  // reference less the silence drop, with dips shorter than SPEECH_DIP_MS joined across, each cut
  // to the range, in order, as { a, b }. A level the envelope does not hold (not a number, or past
  // its end) is not heard as silence: a word is never trimmed on what nobody measured.
  function speechRuns(env, from, to) {
    var out = [];
    var a = fin(from);
    var b = fin(to);
    if (!envelopeOk(env) || a !== a || b !== b || !(b > a)) return out;
    var h = env.hopMs;
    var floor = env.ref * Math.pow(10, -ACOUSTIC.silenceDropDb / 20);
    var n = env.energy.length;
    var i0 = Math.max(0, Math.floor(a / h));
    var i1 = Math.min(n, Math.ceil(b / h));
    var run = null;
    for (var i = i0; i < i1; i++) {
      var v = env.energy[i];
      if (typeof v === 'number' && isFinite(v) && v < floor) continue;
      var sa = Math.max(a, i * h);
      var sb = Math.min(b, (i + 1) * h);
      if (run && sa - run.b < SPEECH_DIP_MS) run.b = sb;
      else out.push(run = { a: sa, b: sb });
    }
    // Past the envelope's end nothing was measured: that part of the range stands as it is.
    var past = Math.max(a, n * h);
    if (b > past) {
      if (run && past - run.b < SPEECH_DIP_MS) run.b = b;
      else out.push({ a: past, b: b });
    }
    return out;
  }

  function keyOf(w) {
    return w.key !== undefined ? w.key : w.assetId;
  }

  // Words with finite, ordered times; anything else is not a word this pass can place.
  function cleanWords(words) {
    var out = [];
    if (!Array.isArray(words)) return out;
    for (var i = 0; i < words.length; i++) {
      var w = words[i];
      if (!isObj(w)) continue;
      var s = fin(w.start_ms);
      var e = fin(w.end_ms);
      if (s !== s || e !== e || e < s) continue;
      out.push({ text: text(w.text), key: keyOf(w), s: s, e: e });
    }
    return out;
  }

  function call(fn, args, dflt) {
    if (typeof fn !== 'function') return dflt;
    var v = fn.apply(null, args);
    return v === undefined ? dflt : v;
  }

  function numOr(v, dflt) {
    var n = fin(v);
    return n === n ? n : dflt;
  }

  function padFrom(padFor, gap) {
    var p = fin(call(padFor, [gap], NaN));
    return p >= 0 ? p : deadAirPad(gap, DEAD_AIR_DEFAULT);
  }

  function silenceFor(w, next, o) {
    var gap = next.s - w.e;
    var pad = padFrom(o.padFor, gap);
    var sa = w.e + o.endPad + pad;
    var sb = next.s - o.startLead - pad;
    var run = call(o.silentRun, [w.key, w.e, next.s], CANNOT_SAY);
    var clamped = false;
    if (isObj(run) && fin(run.sa) === run.sa && fin(run.sb) === run.sb) {
      var lo = Math.max(sa, run.sa + pad);
      var hi = Math.min(sb, run.sb - pad);
      if (hi - lo >= MIN_CUT_MS) {
        sa = lo;
        sb = hi;
        clamped = true;
      }
    }
    if (!(sb - sa >= MIN_CUT_MS)) return null;
    if (run !== CANNOT_SAY && !clamped && typeof o.peakDb === 'function') {
      if (fin(o.peakDb(w.key, sa, sb)) > -ACOUSTIC.speechDropDb) return null;
    }
    if (fin(call(o.levelDb, [w.key, sa, sb], null)) > -ACOUSTIC.speechDropDb) return null;
    return { kind: 'silence', key: w.key, sa: sa, sb: sb, gap: gap, sev: pauseSev(gap) };
  }

  function retakes(ws) {
    var out = [];
    var seen = new Map();
    var norms = ws.map(function (w) {
      return norm(w.text);
    });
    for (var k = 0; k + 3 < ws.length; k++) {
      var gram = norms[k] + ' ' + norms[k + 1] + ' ' + norms[k + 2] + ' ' + norms[k + 3];
      if (gram.length - 3 < 8) continue;
      if (seen.has(gram)) {
        var j = seen.get(gram);
        var d = ws[k].s - ws[j].s;
        if (ws[j].key === ws[k].key && d > RETAKE_MIN_MS && d < RETAKE_MAX_MS) {
          var len = 4;
          while (j + len < k && k + len < ws.length && norms[j + len] === norms[k + len]) len++;
          var words = [];
          for (var t = j; t < j + Math.min(len, RETAKE_TEXT_WORDS); t++) words.push(ws[t].text.trim());
          out.push({ kind: 'retake', key: ws[k].key, sa: ws[j].s - RETAKE_LEAD_MS, sb: ws[k].s - RETAKE_LEAD_MS, text: words.join(' '), sev: RETAKE_SEV });
          seen.clear();
          seen.set(gram, k);
        }
        continue;
      }
      seen.set(gram, k);
      if (seen.size > RETAKE_MEMORY) seen.clear();
    }
    return out;
  }

  // Fillers, pauses the transcript shows and retakes, in discovery order: per word its filler and
  // pause, then the retakes over the whole list.
  function analyzeWords(words, opts) {
    var o = isObj(opts) ? opts : {};
    var ws = cleanWords(words);
    var edges = {
      padFor: o.padFor, levelDb: o.levelDb, peakDb: o.peakDb, silentRun: o.silentRun,
      startLead: numOr(o.startLeadMs, TRANSCRIPT_EDGES.startLeadMs), endPad: numOr(o.endPadMs, TRANSCRIPT_EDGES.endPadMs),
    };
    var out = [];
    for (var i = 0; i < ws.length; i++) {
      var w = ws[i];
      var t = w.text.trim();
      var prev = i > 0 ? ws[i - 1] : null;
      if (FILLER_CORE.test(t)) {
        out.push({ kind: 'filler', key: w.key, sa: w.s, sb: w.e, text: t, sev: FILLER_SEV });
      } else if (FILLER_SOFT.test(t) && prev && prev.key === w.key && w.s - prev.e > SOFT_PAUSE_MS) {
        out.push({ kind: 'filler', key: w.key, sa: w.s, sb: w.e, text: t, sev: SOFT_SEV });
      }
      var next = i + 1 < ws.length ? ws[i + 1] : null;
      if (next && next.key === w.key && next.s - w.e > PAUSE_MS) {
        var s = silenceFor(w, next, edges);
        if (s) out.push(s);
      }
    }
    return out.concat(retakes(ws));
  }

  // Dead air the transcript did not show: silent runs of the envelope, less any word lying wholly
  // inside one (with a guard each side), padded like any pause.
  function silenceItemsFromEnvelope(key, env, padFor, words) {
    var out = [];
    if (!envelopeOk(env)) return out;
    var floor = env.ref * Math.pow(10, -ACOUSTIC.silenceDropDb / 20);
    var runs = acousticRuns(env.energy, env.hopMs, floor, ACOUSTIC.minRunMs);
    var ws = cleanWords(words).filter(function (w) {
      return w.key === undefined || w.key === key;
    });
    ws.sort(function (x, y) {
      return x.s - y.s;
    });
    var wi = 0;
    for (var r = 0; r < runs.length; r++) {
      var run = runs[r];
      var pieces = [];
      var cursor = run.sa;
      while (wi < ws.length && ws[wi].s < run.sa) wi++;
      for (var k = wi; k < ws.length && ws[k].s <= run.sb; k++) {
        if (ws[k].e > run.sb) continue;
        var cutFrom = ws[k].s - WORD_GUARD_MS;
        if (cutFrom > cursor) pieces.push([cursor, cutFrom]);
        cursor = Math.max(cursor, ws[k].e + WORD_GUARD_MS);
      }
      if (run.sb > cursor) pieces.push([cursor, run.sb]);
      for (var p = 0; p < pieces.length; p++) {
        var len = pieces[p][1] - pieces[p][0];
        if (len < ACOUSTIC.minRunMs) continue;
        var pad = padFrom(padFor, len);
        var sa = pieces[p][0] + pad;
        var sb = pieces[p][1] - pad;
        if (sb - sa >= MIN_CUT_MS) out.push({ kind: 'silence', key: key, sa: sa, sb: sb, gap: len, sev: pauseSev(len), heard: true });
      }
    }
    return out;
  }

  // A copy of a finding's own fields, "__proto__" included as a plain field.
  function copy(f) {
    var c = {};
    var keys = Object.keys(f);
    for (var i = 0; i < keys.length; i++) {
      Object.defineProperty(c, keys[i], { value: f[keys[i]], enumerable: true, writable: true, configurable: true });
    }
    return c;
  }

  // The user's settings over the findings: kinds first, silences by their gap, the rest by the
  // dial; mapped onto the timeline and merged where they touch.
  function filterItems(items, opts) {
    var o = isObj(opts) ? opts : {};
    var sens = clamp(numOr(o.sens, 0.7), 0, 1);
    var minGap = numOr(o.minGapMs, deadAirPreset(DEAD_AIR_DEFAULT).ms);
    var kinds = Array.isArray(o.kinds) ? o.kinds : null;
    var toTimeline = typeof o.toTimeline === 'function' ? o.toTimeline : function (k, ms) {
      return ms;
    };
    var kept = [];
    if (!Array.isArray(items)) return kept;
    for (var i = 0; i < items.length; i++) {
      var f = items[i];
      if (!isObj(f)) continue;
      if (kinds && kinds.indexOf(f.kind) < 0) continue;
      if (f.kind === 'silence' ? !(fin(f.gap) >= minGap) : !(fin(f.sev) <= sens)) continue;
      var a = fin(toTimeline(f.key, fin(f.sa)));
      var b = fin(toTimeline(f.key, fin(f.sb)));
      if (a !== a || b !== b || !(b - a >= MIN_CUT_MS)) continue;
      var c = copy(f);
      c.a = a;
      c.b = b;
      kept.push({ f: c, i: kept.length });
    }
    kept.sort(function (x, y) {
      return x.f.a - y.f.a || x.i - y.i;
    });
    var out = [];
    for (var j = 0; j < kept.length; j++) {
      var cur = kept[j].f;
      var last = out.length ? out[out.length - 1] : null;
      if (last && cur.a <= last.b + MERGE_MS) {
        if (cur.b > last.b) last.b = cur.b;
      } else {
        out.push(cur);
      }
    }
    return out;
  }

  var api = {
    FILLER_CORE: FILLER_CORE, FILLER_SOFT: FILLER_SOFT, norm: norm, clamp: clamp, ACOUSTIC: ACOUSTIC,
    acousticRef: acousticRef, acousticRuns: acousticRuns, acousticLevelDb: acousticLevelDb, acousticPeakDb: acousticPeakDb,
    PEAK_WINDOW_MS: PEAK_WINDOW_MS, DEAD_AIR: DEAD_AIR, DEAD_AIR_DEFAULT: DEAD_AIR_DEFAULT, deadAirPreset: deadAirPreset,
    deadAirPad: deadAirPad, pauseSev: pauseSev, TRANSCRIPT_EDGES: TRANSCRIPT_EDGES, silentRunIn: silentRunIn,
    speechRuns: speechRuns, SPEECH_DIP_MS: SPEECH_DIP_MS,
    analyzeWords: analyzeWords, silenceItemsFromEnvelope: silenceItemsFromEnvelope, WORD_GUARD_MS: WORD_GUARD_MS,
    filterItems: filterItems,
  };
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  if (root) root.MarlowClean = api;
})(typeof window !== 'undefined' ? window : null);
