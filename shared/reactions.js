// The one detector behind every "the laugh" in the Studio: the read's first-reaction line, the
// note layer's holds and the sound pass's nominations all resolve against the events it returns,
// so no two surfaces can disagree about one recording.
// Authors: a claim of the read's window record, a transcript token that is itself a reaction, a
// pause measured from word timings. The audio classifier only corroborates: on real recordings it
// over-reports, so it may raise confidence on an event something else authored and never create
// one; its hits that matched nothing are counted, not hidden.
// Published as window.MarlowReactions in a page (after word-ids.js) and as the module's export
// under node, where it loads word-ids.js from its own folder.
(function (root) {
  'use strict';

  var W = typeof module === 'object' && module && module.exports && typeof require === 'function'
    ? require('./word-ids.js')
    : root && root.MarlowWordIds;
  if (!W) throw new Error('reactions.js needs word-ids.js loaded first');

  var VERSION = 1;
  var KINDS = ['laugh', 'applause', 'gasp', 'pause'];
  var REACTION_KINDS = ['laugh', 'applause', 'gasp'];
  var DEAD_AIR_MS = 600;
  var CLUSTER_MS = 2000;
  var AUDIO_LEAD_MS = 1500;
  var AUDIO_LAG_MS = 3500;
  var CONF_READ = 0.5;
  var CONF_TRANSCRIPT = 0.8;
  var CONF_PAUSE = 1;
  var CONF_AUDIO_BOOST = 0.35;
  var REACTION_GAP_MS = 400;
  var CONF_GAP_BOOST = 0.15;

  var REACTION_WORDS =
    'laugh|laughs|laughter|laughing|chuckle|chuckles|chuckling|giggle|giggles|giggling|applause|clap|claps|' +
    'clapping|cheer|cheers|cheering|gasp|gasps';
  var MARKED = '[\\[(<{*] *(?:' + REACTION_WORDS + ') *[\\])>}*]?[.,!?]*';
  var TYPED = '(?:ha(?:ha)+h?|he(?:he)+h?)[.,!?]*';
  var TOKEN_MARKED_RE = new RegExp('^' + MARKED + '$', 'i');
  var TOKEN_TYPED_RE = new RegExp('^' + TYPED + '$', 'i');
  var TOKEN_RE = new RegExp('^(?:' + MARKED + '|' + TYPED + ')$', 'i');

  var KIND_RULES = [
    ['laugh', ['laugh', 'giggl', 'chuckl', 'snicker', 'haha', 'hehe']],
    ['applause', ['applaus', 'clap', 'cheer']],
    ['gasp', ['gasp']],
    ['pause', ['pause', 'silence', 'dead air', 'deadair']],
  ];

  function str(v) {
    if (v === undefined || v === null) return '';
    try {
      return String(v);
    } catch (e) {
      return '';
    }
  }

  function normalizeKind(name) {
    var s = str(name).toLowerCase().trim();
    if (s === '' || s === 'none') return null;
    for (var i = 0; i < KIND_RULES.length; i++) {
      var subs = KIND_RULES[i][1];
      for (var j = 0; j < subs.length; j++) if (s.indexOf(subs[j]) >= 0) return KIND_RULES[i][0];
    }
    return null;
  }

  function tokenKind(text) {
    var s = str(text).trim();
    if (s === '') return null;
    if (TOKEN_MARKED_RE.test(s)) return normalizeKind(s);
    if (TOKEN_TYPED_RE.test(s)) return 'laugh';
    return null;
  }

  // A number the way every rule module reads one: missing, blank or not finite is the default.
  function num(v, dflt) {
    if (v === undefined || v === null || (typeof v === 'string' && v.trim() === '')) return dflt;
    var n;
    try {
      n = Number(v);
    } catch (e) {
      return dflt;
    }
    return isFinite(n) ? n : dflt;
  }

  function round3(x) {
    return Math.round(x * 1000) / 1000;
  }

  function startOf(words, i) {
    return W.wholeMs(words[i] && words[i].start_ms);
  }
  function endOf(words, i) {
    return W.wholeMs(words[i] && words[i].end_ms);
  }
  function gapAfter(words, i) {
    return i < 0 || i + 1 >= words.length ? -1 : startOf(words, i + 1) - endOf(words, i);
  }

  function list(v) {
    return Array.isArray(v) ? v : [];
  }

  function audioHits(prosody) {
    var raw = Array.isArray(prosody) ? prosody : prosody && Array.isArray(prosody.reactions) ? prosody.reactions : [];
    var hits = [];
    for (var i = 0; i < raw.length; i++) {
      var h = raw[i];
      if (!h || typeof h !== 'object') continue;
      var kind = normalizeKind(h.kind);
      if (!kind || kind === 'pause') continue;
      // A hit with no usable time is still counted as supplied; it can agree with nothing.
      var t = num(h.t_ms, NaN);
      hits.push({ kind: kind, t_ms: isFinite(t) ? Math.round(t) : Infinity, conf: round3(num(h.conf, 0)), order: i });
    }
    hits.sort(function (a, b) {
      return a.t_ms === b.t_ms ? a.order - b.order : a.t_ms < b.t_ms ? -1 : 1;
    });
    return hits;
  }

  // The first hit at or after a time; hits are in time order with the timeless ones last.
  function firstHitAt(hits, t) {
    var lo = 0;
    var hi = hits.length;
    while (lo < hi) {
      var mid = (lo + hi) >>> 1;
      if (hits[mid].t_ms >= t) hi = mid;
      else lo = mid + 1;
    }
    return lo;
  }

  function sentenceById(sentences) {
    var byId = new Map();
    for (var i = 0; i < sentences.length; i++) {
      var s = sentences[i];
      if (!s || typeof s !== 'object') continue;
      var id = num(s.id, i);
      if (!byId.has(id)) byId.set(id, s);
    }
    return byId;
  }

  function detect(document, options) {
    var doc = document && typeof document === 'object' ? document : {};
    var opts = options && typeof options === 'object' ? options : {};
    var words = list(doc.words);
    var sentences = list(doc.sentences);
    var records = list(doc.records);
    var index = W.indexWords(words);
    var last = words.length - 1;
    var claims = [];

    for (var i = 0; i < words.length; i++) {
      var tk = words[i] && tokenKind(words[i].text);
      if (tk && tk !== 'pause') claims.push({ kind: tk, i0: i, i1: i, conf: CONF_TRANSCRIPT, source: 'transcript' });
    }

    var dropped = [];
    var unresolved = 0;
    var sentences_ = sentenceById(sentences);
    for (var r = 0; r < records.length; r++) {
      var rec = records[r] && typeof records[r] === 'object' ? records[r] : {};
      var rawKind = str(rec.reactionKind);
      var kind = normalizeKind(rawKind);
      if (!kind) {
        var low = rawKind.toLowerCase().trim();
        if (low !== '' && low !== 'none') dropped.push(rawKind);
        continue;
      }
      if (kind === 'pause') continue;
      var sid = Math.round(num(rec.reactionSentenceId, -1));
      if (sid < 0) continue;
      var s = sentences_.get(sid);
      var si0 = s ? num(s.i0, NaN) : NaN;
      var si1 = s ? num(s.i1, NaN) : NaN;
      // Never re-pointed at something nearby: a sentence the split does not have is counted.
      if (!s || !(si0 >= 0 && si0 <= last && si1 >= si0 && si1 <= last)) {
        unresolved++;
        continue;
      }
      var win = num(rec.window, NaN);
      claims.push({
        kind: kind, i0: Math.round(si0), i1: Math.round(si1), conf: CONF_READ, source: 'read',
        window: isFinite(win) ? Math.round(win) : r,
      });
    }

    if (opts.pauses !== false) {
      var census = doc.dead_air && typeof doc.dead_air === 'object' && Array.isArray(doc.dead_air.gaps) ? doc.dead_air : null;
      if (census) {
        var findEnd = W.endFinder(words);
        for (var g = 0; g < census.gaps.length; g++) {
          var gap = census.gaps[g] && typeof census.gaps[g] === 'object' ? census.gaps[g] : {};
          var at = index.byId.get(gap.afterWordId);
          var pos = at ? at.pos : -1;
          if (pos < 0) {
            var atMs = num(gap.at_ms, NaN);
            if (isFinite(atMs)) pos = findEnd(atMs);
          }
          if (pos < 0) continue;
          claims.push({ kind: 'pause', i0: pos, i1: pos, conf: CONF_PAUSE, source: 'timing', ms: Math.round(num(gap.ms, 0)) });
        }
      } else {
        for (var p = 0; p + 1 < words.length; p++) {
          var len = gapAfter(words, p);
          if (len >= DEAD_AIR_MS) claims.push({ kind: 'pause', i0: p, i1: p, conf: CONF_PAUSE, source: 'timing', ms: len });
        }
      }
    }

    var events = [];
    for (var kk = 0; kk < KINDS.length; kk++) {
      var ofThis = [];
      for (var c = 0; c < claims.length; c++) if (claims[c].kind === KINDS[kk]) ofThis.push({ claim: claims[c], order: c });
      ofThis.sort(function (a, b) {
        return a.claim.i0 - b.claim.i0 || a.claim.i1 - b.claim.i1 || a.order - b.order;
      });
      var cur = null;
      for (var q = 0; q < ofThis.length; q++) {
        var cl = ofThis[q].claim;
        if (cur && (cl.i0 <= cur.i1 || startOf(words, cl.i0) - endOf(words, cur.i1) <= CLUSTER_MS)) {
          cur.i0 = Math.min(cur.i0, cl.i0);
          cur.i1 = Math.max(cur.i1, cl.i1);
          cur.conf = Math.max(cur.conf, cl.conf);
          if (cur.sources.indexOf(cl.source) < 0) cur.sources.push(cl.source);
          if (cl.ms !== undefined) cur.ms = Math.max(cur.ms || 0, cl.ms);
          continue;
        }
        cur = { kind: cl.kind, i0: cl.i0, i1: cl.i1, conf: cl.conf, sources: [cl.source] };
        if (cl.ms !== undefined) cur.ms = cl.ms;
        events.push(cur);
      }
    }

    var hits = audioHits(doc.prosody);
    var matched = new Set();
    for (var e = 0; e < events.length; e++) {
      var ev = events[e];
      if (ev.kind === 'pause') continue;
      var lo = startOf(words, ev.i0) - AUDIO_LEAD_MS;
      var hi = endOf(words, ev.i1) + AUDIO_LAG_MS;
      var best = -1;
      for (var h = firstHitAt(hits, lo); h < hits.length && hits[h].t_ms <= hi; h++) {
        var hit = hits[h];
        if (hit.kind === ev.kind && (best < 0 || hit.conf > hits[best].conf)) best = h;
      }
      if (best < 0) continue;
      matched.add(best);
      ev.corroborated = true;
      ev.audio = { t_ms: hits[best].t_ms, conf: hits[best].conf };
      ev.conf = Math.min(1, ev.conf + CONF_AUDIO_BOOST);
      ev.sources.push('audio');
    }

    var out = [];
    for (var f = 0; f < events.length; f++) {
      var x = events[f];
      var gapMs = gapAfter(words, x.i1);
      var conf = x.conf;
      if (x.kind !== 'pause' && gapMs >= REACTION_GAP_MS) conf = Math.min(1, conf + CONF_GAP_BOOST);
      var done = { kind: x.kind, i0: x.i0, i1: x.i1, conf: round3(conf), sources: x.sources };
      if (x.kind === 'pause') done.ms = x.ms;
      done.corroborated = x.corroborated === true;
      if (x.audio) done.audio = x.audio;
      done.startId = W.idAt(words, x.i0);
      done.endId = W.idAt(words, x.i1);
      done.at_ms = startOf(words, x.i0);
      done.end_ms = endOf(words, x.i1);
      done.tc = W.timecode(done.at_ms);
      done.gap_after_ms = gapMs;
      out.push(done);
    }
    out.sort(function (a, b) {
      return a.at_ms - b.at_ms || a.i0 - b.i0 || (a.kind < b.kind ? -1 : a.kind > b.kind ? 1 : 0);
    });

    var counts = {};
    for (var n = 0; n < KINDS.length; n++) counts[KINDS[n]] = 0;
    for (var o = 0; o < out.length; o++) counts[out[o].kind]++;
    var byKind = {};
    for (var b = 0; b < hits.length; b++) byKind[hits[b].kind] = (byKind[hits[b].kind] || 0) + 1;

    return {
      version: VERSION,
      events: out,
      counts: counts,
      evidence: {
        words: words.length,
        records: records.length,
        unresolved_records: unresolved,
        dropped_kinds: dropped,
        audio: { supplied: hits.length, matched: matched.size, unmatched: hits.length - matched.size, by_kind: byKind },
      },
    };
  }

  function ofKind(events, kind) {
    var k = normalizeKind(kind);
    return list(events).filter(function (e) {
      return e && (k ? e.kind === k : REACTION_KINDS.indexOf(e.kind) >= 0);
    });
  }

  function first(events, kind) {
    return ofKind(events, kind)[0] || null;
  }

  function nearest(events, kind, ms) {
    var t = Math.round(num(ms, 0));
    var best = null;
    var bestD = Infinity;
    var pick = ofKind(events, kind);
    for (var i = 0; i < pick.length; i++) {
      var d = Math.abs(num(pick[i].at_ms, 0) - t);
      if (d < bestD) {
        best = pick[i];
        bestD = d;
      }
    }
    return best;
  }

  function kindWord(kind, plural) {
    var k = normalizeKind(kind) || 'reaction';
    if (!plural) return k;
    return k === 'applause' ? 'moments of applause' : k + 's';
  }

  var api = {
    VERSION: VERSION, KINDS: KINDS, REACTION_KINDS: REACTION_KINDS, DEAD_AIR_MS: DEAD_AIR_MS, CLUSTER_MS: CLUSTER_MS,
    AUDIO_LEAD_MS: AUDIO_LEAD_MS, AUDIO_LAG_MS: AUDIO_LAG_MS, CONF_READ: CONF_READ, CONF_TRANSCRIPT: CONF_TRANSCRIPT,
    CONF_PAUSE: CONF_PAUSE, CONF_AUDIO_BOOST: CONF_AUDIO_BOOST, REACTION_GAP_MS: REACTION_GAP_MS,
    CONF_GAP_BOOST: CONF_GAP_BOOST, TOKEN_MARKED_RE: TOKEN_MARKED_RE, TOKEN_TYPED_RE: TOKEN_TYPED_RE, TOKEN_RE: TOKEN_RE,
    normalizeKind: normalizeKind, tokenKind: tokenKind, detect: detect, ofKind: ofKind, first: first, nearest: nearest,
    kindWord: kindWord,
  };
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  if (root) root.MarlowReactions = api;
})(typeof window !== 'undefined' ? window : null);
