// Brief-driven selection: which parts of a recording survive a typed brief, and in what order.
// The universe of candidate beats is cut from the transcript with constants no brief can move;
// only the choice over that fixed universe follows the brief, so two briefs pick subsets of one set
// and their divergence is a real figure about two readings of one recording. It places no frame:
// it answers source spans in milliseconds in play order, and snapping them is the timeline's job.
// Every comparator is a total order and ids come from content, so the same document and ledger
// give the same selection byte for byte.
// Published as window.MarlowBriefSelect in a page (after brief.js) and as the module's export under
// node, where it loads brief.js from its own folder.
(function (root) {
  'use strict';

  var C = typeof module === 'object' && module && module.exports && typeof require === 'function'
    ? require('./checks.js')
    : root && root.MarlowChecks;
  if (!C || typeof C.normaliseText !== 'function') throw new Error('brief-select.js needs checks.js loaded first');
  var finite = C.finite;

  var underNode = typeof module === 'object' && module && module.exports && typeof require === 'function';
  var B = underNode ? require('./brief.js') : root && root.MarlowBrief;
  if (!B) throw new Error('brief-select.js needs brief.js loaded first');

  var VERSION = 1;
  var UNIVERSE = { sentenceGapMs: 650, minUnitMs: 6000, maxUnitMs: 24000 };
  var LAST_GAP_MS = 999999;
  var ENERGY_FALLBACK = 50;
  // A laugh lands after the line: hits count from just before a unit to a little after it.
  var REACTION_BEFORE_MS = 500;
  var REACTION_AFTER_MS = 2500;
  var REGION_MS = 60000;

  var CLOSERS = '["\')\\]]*';
  var SENTENCE_END_RE = new RegExp('[.?!]' + CLOSERS + '$');
  var QUESTION_END_RE = new RegExp('\\?' + CLOSERS + '\\s*$');
  var END_PUNCT_RE = new RegExp('[.?!]' + CLOSERS + '\\s*$');
  var QUESTION_START_RE = /^\s*(?:why|how|what|when|who|where|did|do|does|is|are|can|should|would)\b/i;
  var NUMBER_RE = /\b\d/;
  var SUPERLATIVE_RE = /\b(?:most|best|worst|never|always|biggest|hardest|first|only|secret|truth|nobody|everyone|huge|insane|crazy)\b/i;
  var SECOND_PERSON_RE = /\b(?:you|your|you're|yourself)\b/i;
  var CONTINUATION_RE = /^\s*["'(\[]*(?:and|but|so|because|which|that|then|also|anyway|however|though|plus|or|yet|he|she|it|they|them|this|these|those|there)\b/i;
  var HOOK_POINTS = { question: 30, superlative: 28, number: 18, second_person: 14, quotable: 16 };
  var QUOTABLE_MAX_PIECES = 16;

  var NEUTRAL = { hook: 0.34, energy: 0.16, reaction: 0.18, density: 0.16, standalone: 0.16, length: 0 };
  var WEIGHT_NAMES = ['hook', 'energy', 'reaction', 'density', 'standalone', 'length'];
  // Each tone moves at least one weight over a feature a words-only document varies (hook, density,
  // standalone, length): on such a document reaction is 0 and energy is constant. [name, add, floor]
  var TONE_WEIGHTS = [
    ['funny', [['reaction', 0.14], ['hook', 0.06], ['density', -0.04]],
      'funny: laughter counts more, and a beat that lands on its own counts more'],
    ['serious', [['reaction', -0.1, 0], ['density', 0.1], ['length', -0.06]],
      'serious: laughter counts less, substance and longer beats count more'],
    ['dramatic', [['energy', 0.12], ['length', -0.1], ['hook', 0.06]], 'dramatic: energy counts more and beats run longer'],
    ['urgent', [['energy', 0.1], ['length', 0.16], ['density', 0.06]], 'urgent: shorter, denser beats'],
    ['calm', [['energy', -0.1, 0], ['length', -0.18], ['density', -0.06]], 'calm: energy counts less and beats run longer'],
    ['intimate', [['energy', -0.08, 0], ['length', -0.12], ['standalone', 0.06]], 'intimate: longer beats that stand on their own'],
    ['punchy', [['length', 0.2], ['density', 0.08], ['hook', 0.04]], 'punchy: shorter beats, denser talk, a harder open'],
    ['warm', [['length', -0.1], ['density', -0.08], ['standalone', 0.08]], 'warm: longer beats that do not need a set-up'],
    ['dry', [['hook', 0.1], ['density', 0.04], ['reaction', -0.06, 0]], 'dry: the line carries it, not the room'],
    ['hopeful', [['hook', 0.08], ['length', 0.06], ['standalone', 0.04]], 'hopeful: opens forward, and shorter'],
  ];

  var SWAP_REASON = 'for strangers: swapped in a beat that opens cold so the cut can start somewhere a stranger can follow';
  var LEAD_REASONS = {
    funniest_moment: 'leads: hardest reaction in the selection',
    the_hook: 'leads: strongest hook in the selection',
    strongest_story: 'leads: highest scoring beat in the selection',
  };

  function refuse(field, reason, question) {
    return { ok: false, refusal: { field: field, reason: reason, question: question } };
  }

  function round2(x) {
    return Math.round(x * 100) / 100;
  }

  function clamp100(x) {
    return Math.min(100, Math.max(0, x));
  }

  function textOf(v) {
    if (typeof v === 'string') return v;
    if (typeof v === 'number' && isFinite(v)) return String(v);
    return '';
  }

  // ---- Sentences and units.

  // Words without finite times are left out, a word that ends before it starts ends where it starts,
  // and words are read in start order (a stable sort, so a well-formed transcript is untouched).
  function cleanWords(words) {
    if (!Array.isArray(words)) return [];
    var out = [];
    for (var i = 0; i < words.length; i++) {
      var w = words[i];
      if (!w || typeof w !== 'object') continue;
      var a = w.start_ms;
      var b = w.end_ms;
      if (!finite(a) || !finite(b)) continue;
      out.push({ text: textOf(w.text), start_ms: a, end_ms: Math.max(a, b), i: i });
    }
    var sorted = true;
    for (var k = 1; k < out.length && sorted; k++) if (out[k].start_ms < out[k - 1].start_ms) sorted = false;
    if (!sorted) {
      out.sort(function (x, y) {
        return x.start_ms - y.start_ms || x.i - y.i;
      });
    }
    return out;
  }

  function sentences(words) {
    var src = cleanWords(words);
    var out = [];
    var texts = [];
    var first = 0;
    for (var i = 0; i < src.length; i++) {
      var w = src[i];
      texts.push(w.text);
      var last = i === src.length - 1;
      var gap = last ? LAST_GAP_MS : src[i + 1].start_ms - w.end_ms;
      if (last || SENTENCE_END_RE.test(w.text) || gap > UNIVERSE.sentenceGapMs) {
        out.push({ text: texts.join(' '), start_ms: src[first].start_ms, end_ms: w.end_ms, words: texts.length, gapAfter: gap });
        texts = [];
        first = i + 1;
      }
    }
    return out;
  }

  function unitId(start, end, head) {
    return B.fnv1a32(String(start) + ':' + String(end) + ':' + head.slice(0, 64));
  }

  function groupSentences(sents) {
    var groups = [];
    var cur = [];
    for (var i = 0; i < sents.length; i++) {
      cur.push(sents[i]);
      var start = cur[0].start_ms;
      var last = i === sents.length - 1;
      if (last || sents[i].end_ms - start >= UNIVERSE.minUnitMs || sents[i + 1].end_ms - start > UNIVERSE.maxUnitMs) {
        groups.push(cur);
        cur = [];
      }
    }
    // A closing stub nobody would pick would inflate the universe and deflate every Jaccard.
    if (groups.length > 1) {
      var tail = groups[groups.length - 1];
      if (tail[tail.length - 1].end_ms - tail[0].start_ms < UNIVERSE.minUnitMs / 2) {
        groups.pop();
        groups[groups.length - 1] = groups[groups.length - 1].concat(tail);
      }
    }
    return groups;
  }

  function piecesAtMost(text, n) {
    var re = /\S+/g;
    var count = 0;
    while (re.exec(text) !== null) if (++count > n) return false;
    return true;
  }

  function discourse(text) {
    var t = textOf(text);
    var opensCold = !CONTINUATION_RE.test(t);
    return {
      question: QUESTION_END_RE.test(t) || QUESTION_START_RE.test(t),
      superlative: SUPERLATIVE_RE.test(t),
      number: NUMBER_RE.test(t),
      second_person: SECOND_PERSON_RE.test(t),
      quotable: piecesAtMost(t, QUOTABLE_MAX_PIECES) && END_PUNCT_RE.test(t) && opensCold,
      opens_cold: opensCold,
    };
  }

  function discourseScore(f) {
    if (!f || typeof f !== 'object') return 0;
    var s = 0;
    for (var k in HOOK_POINTS) if (f[k] === true) s += HOOK_POINTS[k];
    return Math.min(100, s);
  }

  function sortedTrack(track, timeKey) {
    if (!Array.isArray(track)) return [];
    var out = [];
    for (var i = 0; i < track.length; i++) {
      var s = track[i];
      if (s && typeof s === 'object' && finite(s[timeKey])) out.push({ s: s, t: s[timeKey], i: i });
    }
    out.sort(function (x, y) {
      return x.t - y.t || x.i - y.i;
    });
    return out;
  }

  function firstAtOrAfter(track, t) {
    var lo = 0;
    var hi = track.length;
    while (lo < hi) {
      var mid = (lo + hi) >>> 1;
      if (track[mid].t < t) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  function energyIn(track, a, b) {
    var sum = 0;
    var n = 0;
    for (var i = firstAtOrAfter(track, a); i < track.length && track[i].t <= b; i++) {
      var rms = track[i].s.rms;
      if (!finite(rms)) continue;
      sum += rms;
      n++;
    }
    return n ? clamp100(Math.round((sum / n) * 100)) : null;
  }

  function reactionWeight(kind) {
    if (kind === 'laughter') return 1;
    if (kind === 'applause' || kind === 'cheering') return 0.95;
    return 0.6;
  }

  function reactionIn(track, a, b) {
    var best = 0;
    var kind = null;
    var seen = false;
    var first = -1;
    for (var i = firstAtOrAfter(track, a - REACTION_BEFORE_MS); i < track.length && track[i].t <= b + REACTION_AFTER_MS; i++) {
      var hit = track[i].s;
      var conf = hit.conf === undefined || hit.conf === null ? 1 : hit.conf;
      if (!finite(conf)) continue;
      var v = conf * reactionWeight(hit.kind);
      // Ties go to the hit that comes first in the track as given.
      if (!seen || v > best || (v === best && track[i].i < first)) {
        seen = true;
        best = v;
        first = track[i].i;
        kind = typeof hit.kind === 'string' ? hit.kind : null;
      }
    }
    return { reaction: clamp100(Math.round(best * 100)), kind: kind };
  }

  function units(document) {
    var doc = document && typeof document === 'object' ? document : {};
    var groups = groupSentences(sentences(doc.words));
    var energy = sortedTrack(doc.energy, 't_ms');
    var reactions = sortedTrack(doc.reactions, 't_ms');
    var out = [];
    for (var g = 0; g < groups.length; g++) {
      var sents = groups[g];
      var start = sents[0].start_ms;
      var end = sents[sents.length - 1].end_ms;
      var dur = end - start;
      var head = sents[0].text;
      var count = 0;
      var texts = [];
      for (var k = 0; k < sents.length; k++) {
        count += sents[k].words;
        texts.push(sents[k].text);
      }
      var d = discourse(head);
      var r = reactionIn(reactions, start, end);
      out.push({
        id: unitId(start, end, head),
        index: g,
        start_ms: start,
        end_ms: end,
        dur_ms: dur,
        head: head,
        text: texts.join(' '),
        words: count,
        features: {
          hook: discourseScore(d),
          question: d.question,
          superlative: d.superlative,
          number: d.number,
          second_person: d.second_person,
          quotable: d.quotable,
          opens_cold: d.opens_cold,
          density: dur > 0 ? clamp100(Math.round((count / (dur / 1000) / 3.2) * 100)) : 0,
          energy: energyIn(energy, start, end),
          reaction: r.reaction,
          reaction_kind: r.kind,
        },
      });
    }
    return out;
  }

  // ---- Weights and scores.

  function constraintsOf(ledger) {
    return ledger && typeof ledger === 'object' && ledger.constraints && typeof ledger.constraints === 'object'
      ? ledger.constraints
      : {};
  }

  function weightsFor(ledger) {
    var c = constraintsOf(ledger);
    var w = {};
    WEIGHT_NAMES.forEach(function (n) {
      w[n] = NEUTRAL[n];
    });
    var why = [];
    if (c.audience === 'strangers') {
      w.standalone = 0.34;
      w.hook = 0.3;
      w.density = 0.1;
      why.push('for strangers: a beat that stands on its own is worth more than one that refers back');
    } else if (c.audience === 'regulars') {
      w.standalone = 0.04;
      w.density = 0.26;
      why.push('for regulars: context carries over, so density outranks standing alone');
    } else if (c.audience === 'investors' || c.audience === 'clients') {
      w.density = 0.28;
      w.reaction = 0.08;
      w.hook = 0.3;
      why.push('for ' + c.audience + ': substance over reaction');
    }
    var tones = Array.isArray(c.tone) ? c.tone : [];
    TONE_WEIGHTS.forEach(function (row) {
      if (tones.indexOf(row[0]) < 0) return;
      row[1].forEach(function (ch) {
        var v = w[ch[0]] + ch[1];
        w[ch[0]] = ch.length > 2 ? Math.max(ch[2], v) : v;
      });
      why.push(row[2]);
    });
    if (c.pace === 'fast') {
      w.length = 0.2;
      why.push('fast: shorter beats preferred');
    } else if (c.pace === 'slow') {
      w.length = -0.2;
      why.push('slow: longer beats preferred');
    }
    w.why = why;
    return w;
  }

  function shortness(dur) {
    return clamp100(Math.round(100 * (1 - (dur - UNIVERSE.minUnitMs) / (UNIVERSE.maxUnitMs - UNIVERSE.minUnitMs))));
  }

  function num(x) {
    return finite(x) ? x : 0;
  }

  function scoreUnit(unit, weights, energyFallback) {
    var f = (unit && unit.features) || {};
    var w = weights || NEUTRAL;
    var fallback = finite(energyFallback) ? energyFallback : ENERGY_FALLBACK;
    var energy = finite(f.energy) ? f.energy : fallback;
    var s = num(w.hook) * num(f.hook) +
      num(w.energy) * energy +
      num(w.reaction) * num(f.reaction) +
      num(w.density) * num(f.density) +
      num(w.standalone) * (f.opens_cold ? 100 : 25) +
      num(w.length) * shortness(num(unit && unit.dur_ms));
    return round2(s);
  }

  function byRank(x, y) {
    return y.score - x.score || x.u.start_ms - y.u.start_ms || x.u.end_ms - y.u.end_ms || (x.u.id < y.u.id ? -1 : x.u.id > y.u.id ? 1 : 0);
  }

  // ---- Protections.

  function quotedWords(s) {
    return '"' + s + '"';
  }

  function resolveProtections(unitList, ledger, programMs) {
    var list = Array.isArray(unitList) ? unitList : [];
    var c = constraintsOf(ledger);
    var prots = Array.isArray(c.do_not_touch) ? c.do_not_touch : [];
    var program = num(programMs);
    var applied = [];
    for (var i = 0; i < prots.length; i++) {
      var p = prots[i];
      if (!p || typeof p !== 'object') continue;
      var words = typeof p.said === 'string' && p.said !== '' ? p.said : null;
      var a;
      var b;
      if (p.kind === 'timespan') {
        a = p.a_ms;
        b = p.b_ms;
      } else if (p.kind === 'at') {
        a = p.t_ms;
        b = p.t_ms + 1;
      } else if (p.kind === 'region' && p.region === 'opening') {
        a = 0;
        b = Math.min(REGION_MS, program);
      } else if (p.kind === 'region' && p.region === 'ending') {
        a = Math.max(0, program - REGION_MS);
        b = program;
      } else if (p.kind === 'phrase' && typeof p.text === 'string') {
        var phrase = p.text.toLowerCase();
        var hits = [];
        for (var k = 0; k < list.length; k++) {
          if (textOf(list[k].text).toLowerCase().indexOf(phrase) >= 0) hits.push(list[k]);
        }
        if (hits.length === 0) {
          return refuse('do_not_touch', 'a protected phrase is not in this recording', 'The brief protects ' + quotedWords(p.text) +
            ', which does not appear in this transcript. Which part did you mean? A timecode range works.');
        }
        if (hits.length > 1) {
          return refuse('do_not_touch', 'a protected phrase appears more than once', 'The brief protects ' + quotedWords(p.text) +
            ', which appears ' + hits.length + ' times in this recording. Which one? A timecode range would settle it.');
        }
        a = hits[0].start_ms;
        b = hits[0].end_ms;
      } else {
        continue;
      }
      var ids = [];
      if (finite(a) && finite(b)) {
        for (var j = 0; j < list.length; j++) {
          if (list[j].start_ms < b && list[j].end_ms > a) ids.push(list[j].id);
        }
      }
      if (!ids.length) {
        return refuse('do_not_touch', 'a protected span covers nothing in this recording',
          'The brief protects ' + (words || 'a span') + ', which lands outside this recording. Where is it?');
      }
      applied.push({ words: words, kind: p.kind, unit_ids: ids });
    }
    return { ok: true, applied: applied };
  }

  // ---- Selection.

  function lengthWords(ms) {
    return ms < 1000 ? Math.round(ms) + 'ms' : Math.round(ms / 1000) + 's';
  }

  // A universe handed in by a caller is read defensively: records with finite times only, each
  // duration taken from its own times, so the fill below always moves forward.
  function cleanUniverse(list) {
    var out = [];
    for (var i = 0; i < list.length; i++) {
      var u = list[i];
      if (!u || typeof u !== 'object' || !finite(u.start_ms) || !finite(u.end_ms) || u.end_ms < u.start_ms) continue;
      if (typeof u.id !== 'string') continue;
      var copy = {};
      for (var k in u) if (Object.prototype.hasOwnProperty.call(u, k) && k !== '__proto__') copy[k] = u[k];
      copy.dur_ms = u.end_ms - u.start_ms;
      if (!copy.features || typeof copy.features !== 'object') copy.features = {};
      out.push(copy);
    }
    return out;
  }

  function leadKey(rule, e) {
    if (rule === 'funniest_moment') return num(e.u.features.reaction);
    if (rule === 'the_hook') return num(e.u.features.hook);
    return e.score;
  }

  function selectForBrief(document, ledger, options) {
    var opts = options && typeof options === 'object' ? options : {};
    var universe = Array.isArray(opts.units) ? cleanUniverse(opts.units) : units(document);
    if (!universe.length) {
      return refuse('source', 'the transcript has no words', 'There is nothing transcribed to select from. Was this file transcribed?');
    }
    var program = universe[universe.length - 1].end_ms;
    var c = constraintsOf(ledger);

    var prot = resolveProtections(universe, ledger, program);
    if (!prot.ok) return prot;
    var protectedIds = Object.create(null);
    prot.applied.forEach(function (p) {
      p.unit_ids.forEach(function (id) {
        protectedIds[id] = true;
      });
    });
    var weights = weightsFor(ledger);
    var entries = universe.map(function (u, i) {
      return { u: u, i: i, score: scoreUnit(u, weights), protected: protectedIds[u.id] === true, chosen: false };
    });
    var ranked = entries.slice().sort(byRank);
    var rankOf = new Map();
    ranked.forEach(function (e, r) {
      rankOf.set(e, r);
    });

    var target;
    var low;
    var high;
    var note = null;
    var stated = finite(c.target_length_ms) && c.target_length_ms > 0 ? c.target_length_ms : null;
    var range = Array.isArray(c.target_range_ms) && c.target_range_ms.length === 2 && finite(c.target_range_ms[0]) &&
      finite(c.target_range_ms[1]) ? [Math.min(c.target_range_ms[0], c.target_range_ms[1]), Math.max(c.target_range_ms[0], c.target_range_ms[1])] : null;
    if (stated === null) {
      target = program;
      low = program;
      high = Infinity;
      note = 'the brief did not state a length, so nothing was dropped';
      range = null;
    } else if (range) {
      target = stated;
      low = range[0];
      high = range[1];
    } else {
      target = stated;
      low = Math.round(target * 0.92);
      high = Math.round(target * 1.08);
    }
    var bounded = isFinite(high);

    var total = 0;
    entries.forEach(function (e) {
      if (e.protected) {
        e.chosen = true;
        total += e.u.dur_ms;
      }
    });
    if (bounded && total > high) note = 'the protected spans alone are longer than the target, so the target gave way to them';

    for (var r = 0; r < ranked.length; r++) {
      var e = ranked[r];
      if (e.chosen) continue;
      if (total >= low) break;
      if (total + e.u.dur_ms > high) continue;
      e.chosen = true;
      total += e.u.dur_ms;
    }
    // Rank first, fit second: on fit alone the tail of every cut would be arithmetic and different
    // briefs would converge. Durations are never negative, so this ends within two sweeps.
    if (bounded && total < low) {
      for (var guard = 0; guard < ranked.length; guard++) {
        var pick = null;
        for (var q = 0; q < ranked.length; q++) {
          var cand = ranked[q];
          if (!cand.chosen && Math.abs(total + cand.u.dur_ms - target) < Math.abs(total - target)) {
            pick = cand;
            break;
          }
        }
        if (!pick) break;
        pick.chosen = true;
        total += pick.u.dur_ms;
      }
    }

    var chosen = entries.filter(function (x) {
      return x.chosen;
    });
    if (!chosen.length) {
      var shortest = Infinity;
      universe.forEach(function (u) {
        shortest = Math.min(shortest, u.dur_ms);
      });
      return refuse('target_length_ms', 'no beat in this recording is short enough for the target', 'The shortest beat in this recording is ' +
        lengthWords(shortest) + ' and the brief asks for ' + lengthWords(target) + ', so nothing fits. How long should it be?');
    }
    if (bounded && note === null) {
      if (total < low) note = 'the beats in this recording do not add up to the target; this is the closest set at ' + Math.round(total / 1000) + 's';
      else if (total > high) note = 'the closest set overshoots the target by ' + Math.round((total - high) / 1000) + 's, because a beat is not divisible';
    }

    var applied = weights.why.slice();
    prot.applied.forEach(function (p) {
      applied.push('protected ' + (p.words || p.kind) + ': ' + p.unit_ids.length + (p.unit_ids.length === 1 ? ' beat' : ' beats') + ' held whole');
    });

    var strangers = c.audience === 'strangers';
    if (strangers && !chosen.some(function (x) {
      return x.u.features.opens_cold === true;
    })) {
      var cold = null;
      for (var s = 0; s < ranked.length && !cold; s++) if (!ranked[s].chosen && ranked[s].u.features.opens_cold === true) cold = ranked[s];
      if (cold) {
        var drop = null;
        for (var d = ranked.length - 1; d >= 0 && !drop; d--) if (ranked[d].chosen && !ranked[d].protected) drop = ranked[d];
        if (drop) {
          drop.chosen = false;
          total -= drop.u.dur_ms;
        }
        cold.chosen = true;
        total += cold.u.dur_ms;
        applied.push(SWAP_REASON);
        chosen = entries.filter(function (x) {
          return x.chosen;
        });
      }
    }

    var rule = typeof c.lead_with === 'string' && LEAD_REASONS[c.lead_with] ? c.lead_with : 'chronological';
    var play = chosen.slice().sort(function (x, y) {
      return x.u.start_ms - y.u.start_ms || x.u.end_ms - y.u.end_ms || x.i - y.i;
    });
    var leadEntry = null;
    if (rule !== 'chronological') {
      var pool = strangers ? play.filter(function (x) {
        return x.u.features.opens_cold === true;
      }) : play;
      if (!pool.length) pool = play;
      pool.forEach(function (x) {
        if (!leadEntry) {
          leadEntry = x;
          return;
        }
        var dk = leadKey(rule, x) - leadKey(rule, leadEntry);
        if (dk > 0 || (dk === 0 && byRank(x, leadEntry) < 0)) leadEntry = x;
      });
      play = [leadEntry].concat(play.filter(function (x) {
        return x !== leadEntry;
      }));
    }

    var segments = play.map(function (x, order) {
      var f = x.u.features;
      var why = [];
      if (x === leadEntry) why.push(LEAD_REASONS[rule]);
      if (f.superlative === true) why.push('a claim');
      if (f.question === true) why.push('opens on a question');
      if (f.number === true) why.push('carries a number');
      if (num(f.reaction) >= 50) why.push((typeof f.reaction_kind === 'string' && f.reaction_kind ? f.reaction_kind : 'a reaction') + ' at ' + f.reaction);
      if (strangers) why.push(f.opens_cold === true ? 'stands on its own' : 'refers back, so it does not lead');
      if (x.protected) why.push('protected by the brief');
      if (!why.length) why.push('scored ' + x.score + ' on the brief');
      return {
        unit_id: x.u.id,
        a_ms: x.u.start_ms,
        b_ms: x.u.end_ms,
        dur_ms: x.u.dur_ms,
        order: order,
        score: x.score,
        source_index: x.i,
        protected: x.protected,
        lead: order === 0,
        reason: why.join(', '),
      };
    });

    return {
      ok: true,
      selection: {
        version: VERSION,
        ledger_id: ledger && typeof ledger.ledger_id === 'string' ? ledger.ledger_id : null,
        target_ms: stated,
        target_range_ms: range,
        accept_ms: [low, bounded ? high : null],
        order_rule: rule,
        universe: { units: universe, program_ms: program },
        selected: segments.map(function (g) {
          return g.unit_id;
        }),
        segments: segments,
        total_ms: total,
        kept_fraction: program > 0 ? Math.round((total / program) * 1000) / 1000 : 0,
        constraints_applied: applied,
        note: note,
        weights: weights,
      },
    };
  }

  // ---- Comparing two selections.

  function idList(ids) {
    if (!Array.isArray(ids)) return [];
    return ids.filter(function (x) {
      return typeof x === 'string';
    });
  }

  function jaccard(a, b) {
    var x = new Set(idList(a));
    var y = new Set(idList(b));
    if (x.size === 0 && y.size === 0) return 1;
    var shared = 0;
    x.forEach(function (id) {
      if (y.has(id)) shared++;
    });
    return Math.round((shared / (x.size + y.size - shared)) * 10000) / 10000;
  }

  function selectionOf(s) {
    if (s && typeof s === 'object' && s.selection && typeof s.selection === 'object') return s.selection;
    return s && typeof s === 'object' ? s : {};
  }

  function divergence(a, b) {
    var x = selectionOf(a);
    var y = selectionOf(b);
    var ia = idList(x.selected);
    var ib = idList(y.selected);
    var sa = new Set(ia);
    var sb = new Set(ib);
    var shared = 0;
    sa.forEach(function (id) {
      if (sb.has(id)) shared++;
    });
    return {
      jaccard: jaccard(ia, ib),
      only_a: ia.filter(function (id) {
        return !sb.has(id);
      }),
      only_b: ib.filter(function (id) {
        return !sa.has(id);
      }),
      shared: shared,
      target_delta_ms: num(x.target_ms) - num(y.target_ms),
      total_delta_ms: num(x.total_ms) - num(y.total_ms),
      lead_changed: ia[0] !== ib[0],
      order_rule_changed: x.order_rule !== y.order_rule,
      order_changed: ia.length !== ib.length || ia.some(function (id, i) {
        return id !== ib[i];
      }),
    };
  }

  var api = {
    VERSION: VERSION,
    UNIVERSE: UNIVERSE,
    sentences: sentences,
    units: units,
    discourse: discourse,
    discourseScore: discourseScore,
    weightsFor: weightsFor,
    scoreUnit: scoreUnit,
    resolveProtections: resolveProtections,
    selectForBrief: selectForBrief,
    jaccard: jaccard,
    divergence: divergence,
  };
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  if (root) root.MarlowBriefSelect = api;
})(typeof window !== 'undefined' ? window : null);
