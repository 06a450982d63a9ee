// The paper edit: the footage's facts cut into moments with stable ids (questions, answers, turns,
// beats, sentences, laughs, dead air, topics, shots), each already placed where a cut can go, the
// compact summary a language model reads, the closed contract it answers with, the check that lists
// every problem of an answer, the assembly of the cut through the edit actions' catalogue, and the
// read-back of the finished cut against the paper edit. The model never writes a time.
// Published as window.MarlowPaperEdit in a page (after program-edl.js, program-ops.js, brief-select.js
// and grid-calibration.js) and as the module's export under node.
(function (root) {
  'use strict';

  var C = typeof module === 'object' && module && module.exports && typeof require === 'function'
    ? require('./checks.js')
    : root && root.MarlowChecks;
  if (!C || typeof C.normaliseText !== 'function') throw new Error('paper-edit.js needs checks.js loaded first');
  var isObj = C.isObj;
  var finite = C.finite;

  var NEEDS = 'paper-edit.js needs program-edl.js, program-ops.js, brief-select.js and grid-calibration.js loaded first';
  var underNode = typeof module === 'object' && module && module.exports && typeof require === 'function';
  var E, O, S, G;
  if (underNode) {
    try {
      E = require('./program-edl.js');
      O = require('./program-ops.js');
      S = require('./brief-select.js');
      G = require('./grid-calibration.js');
    } catch (e) {
      E = null;
    }
  } else if (root) {
    E = root.MarlowEdl;
    O = root.MarlowOps;
    S = root.MarlowBriefSelect;
    G = root.MarlowGrids;
  }
  if (!E || typeof E.edl !== 'function' || !O || typeof O.run !== 'function' || !S || typeof S.sentences !== 'function' ||
      !G || typeof G.startLeadFor !== 'function') {
    throw new Error(NEEDS);
  }

  var hasOwn = Object.prototype.hasOwnProperty;
  var VERSION = 1;
  var WINDOW_PCT = 8;
  var ORDER_RULES = ['chronological', 'hook_then_chronological', 'narrative'];

  var UNITS = {
    backchannelWords: 3, backchannelMs: 1500, pauseMs: 2000, laughMs: 1500, laughAfterMs: 2500, laughBeforeMs: 500,
    laughMinMs: 300, flashMs: 250, questionMs: 15000, questionWords: 4, textMax: 4000, summaryMax: 90,
  };

  // Bounds on what the facts may make this module walk: far above a day of talk, far below what
  // would stall a page or a sidecar.
  var MAX_SOURCES = 10000;
  var MAX_WORDS = 2000000;
  var MAX_EVENTS = 200000;
  var MAX_SHOTS = 200000;
  var MAX_TEXT_IN = 100000;
  // Times past this are no recording's (2^42 ms is 139 years) and would lose whole milliseconds.
  var MAX_MS = 4398046511104;
  var UNREADABLE = 'the program is not a Program EDL this edit can read';

  function own(o, k) {
    return isObj(o) && hasOwn.call(o, k) ? o[k] : undefined;
  }
  function round(v) {
    return Math.floor(v + 0.5);
  }
  // A time from the facts as whole milliseconds, or null when it is not one a recording can have.
  function ms(v) {
    return finite(v) && Math.abs(v) <= MAX_MS ? round(v) : null;
  }
  function list(v, max) {
    if (!Array.isArray(v)) return [];
    return v.length > max ? v.slice(0, max) : v;
  }
  function text(v) {
    return typeof v === 'string' ? v : '';
  }

  // Edge placement from the word-edge grid: how far ahead of a reported word start a cut goes, and
  // how far past a reported word end; both 0 on an uncalibrated grid.
  var LEAD_MS = (function () {
    var lead = G.startLeadFor('word_edges');
    return finite(lead) ? round(lead) : 0;
  })();
  var PAD_MS = (function () {
    var g = G.GRIDS && G.GRIDS.word_edges;
    var ends = g && g.calibrated === true ? g.ends : null;
    return ends && finite(ends.tail_pad_ms) ? round(ends.tail_pad_ms) : 0;
  })();

  // ---- Words people read

  // m:ss.t from whole milliseconds, halves of a tenth rounding up, with no floating point step.
  function tenths(ms) {
    var v = finite(ms) ? Math.max(0, round(ms)) : 0;
    return Math.floor((v + 50) / 100);
  }
  function clock(ms) {
    var t = tenths(ms);
    var m = Math.floor(t / 600);
    var rest = t - m * 600;
    var s = Math.floor(rest / 10);
    return m + ':' + (s < 10 ? '0' : '') + s + '.' + (rest - s * 10);
  }
  function secs(ms) {
    var t = tenths(ms);
    return Math.floor(t / 10) + '.' + (t % 10) + 's';
  }

  function codePoints(s) {
    return Array.from(s);
  }
  function cutPoints(s, n) {
    var cps = codePoints(s.length > 4 * n + 8 ? s.slice(0, 4 * n + 8) : s);
    if (cps.length <= n && s.length <= 4 * n + 8) return s;
    return cps.slice(0, n - 3).join('') + '...';
  }
  function head(s, n) {
    return cutPoints(text(s).trim(), n);
  }
  function cpLength(s, stop) {
    var n = 0;
    for (var i = 0; i < s.length; i++) {
      var c = s.charCodeAt(i);
      if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.length) {
        var d = s.charCodeAt(i + 1);
        if (d >= 0xdc00 && d <= 0xdfff) i++;
      }
      if (++n > stop) return n;
    }
    return n;
  }

  function fnv4(s) {
    var h = 2166136261;
    for (var i = 0; i < s.length; i++) {
      h ^= s.charCodeAt(i);
      h = Math.imul(h, 16777619) >>> 0;
    }
    return ('0000000' + h.toString(16)).slice(-8).slice(0, 4);
  }

  function joinWith(items, last) {
    if (items.length <= 1) return items.join('');
    return items.slice(0, -1).join(', ') + ' ' + last + ' ' + items[items.length - 1];
  }

  // The canonical program, or null for a value the Program EDL module cannot read.
  function program(v) {
    try {
      return E.edl(isObj(v) ? v : {});
    } catch (e) {
      return null;
    }
  }

  // ---- The placer

  function lowerBound(arr, v) {
    var lo = 0;
    var hi = arr.length;
    while (lo < hi) {
      var mid = (lo + hi) >> 1;
      if (arr[mid] < v) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }
  function upperBound(arr, v) {
    var lo = 0;
    var hi = arr.length;
    while (lo < hi) {
      var mid = (lo + hi) >> 1;
      if (arr[mid] <= v) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  // Where a cut around the stretch a..b goes: ahead of the first word by the lead, past the last by
  // the pad, never into a neighbouring word, and never splitting a word that crosses the edge.
  function placer(words, duration) {
    var ws = [];
    list(words, MAX_WORDS).forEach(function (w) {
      var a = own(w, 'start_ms');
      var b = own(w, 'end_ms');
      if (finite(a) && finite(b) && b >= a) ws.push({ a: a, b: b });
    });
    ws.sort(function (x, y) { return x.a - y.a || x.b - y.b; });
    var starts = ws.map(function (w) { return w.a; });
    var ends = ws.map(function (w) { return w.b; }).sort(function (x, y) { return x - y; });
    var maxEnd = [];
    var most = -Infinity;
    ws.forEach(function (w) {
      most = Math.max(most, w.b);
      maxEnd.push(most);
    });
    var dur = finite(duration) ? duration : null;
    function crosses(t) {
      var n = lowerBound(starts, t); // words starting before t
      return n > 0 && maxEnd[n - 1] > t;
    }
    return function (a, b) {
      var from;
      var to;
      if (crosses(a)) from = a;
      else {
        var pe = upperBound(ends, a);
        from = a - LEAD_MS;
        if (pe > 0) from = Math.max(from, ends[pe - 1] + PAD_MS);
        from = Math.min(from, a);
      }
      if (crosses(b)) to = b;
      else {
        var ns = lowerBound(starts, b);
        to = b + PAD_MS;
        if (ns < starts.length) to = Math.min(to, starts[ns]);
      }
      from = Math.max(0, round(from));
      to = round(to);
      if (dur !== null) to = Math.min(to, round(dur));
      if (to < from + 1) to = from + 1;
      return { from: from, to: to };
    };
  }

  // ---- Facts

  function cleanWord(w, speaker) {
    var t = own(w, 'text');
    var a = own(w, 'start_ms');
    var b = own(w, 'end_ms');
    a = ms(a);
    b = ms(b);
    if (typeof t !== 'string' || a === null || b === null || b < a) return null;
    t = t.length > MAX_TEXT_IN ? t.slice(0, MAX_TEXT_IN) : t;
    t = t.trim();
    if (!t) return null;
    return { text: t, start_ms: a, end_ms: b, speaker: speaker };
  }

  function sortWords(ws) {
    ws.sort(function (x, y) {
      return x.start_ms - y.start_ms || x.end_ms - y.end_ms || cmpStr(x.speaker, y.speaker);
    });
    return ws;
  }
  function cmpStr(x, y) {
    var a = x === null ? '' : x;
    var b = y === null ? '' : y;
    return a < b ? -1 : a > b ? 1 : 0;
  }

  function namer(paths) {
    return function (name) {
      return typeof name === 'string' && name.trim() !== '' && !E.fileNameLike(name.trim(), paths) ? name.trim() : null;
    };
  }

  // A free "p" number from n on, against every name already taken.
  function freeP(n, taken) {
    while (taken.has('p' + n)) n++;
    return 'p' + n;
  }

  function groupWords(g, doc, safe) {
    var lavs = own(g, 'lavs');
    var out = [];
    var order = [];
    if (Array.isArray(lavs)) {
      var ls = list(lavs, MAX_SOURCES);
      var member = function (sid) {
        if (!doc || typeof sid !== 'string') return null;
        var grp = doc.groups.filter(function (x) { return x.id === own(g, 'id'); })[0];
        var m = grp ? grp.members.filter(function (x) { return x.sourceId === sid; })[0] : null;
        return m && typeof m.speaker === 'string' ? m.speaker : null;
      };
      var raw = ls.map(function (l) {
        var sp = own(l, 'speaker');
        if (typeof sp !== 'string' || sp.trim() === '') sp = member(own(l, 'source'));
        if (typeof sp !== 'string' || sp.trim() === '') sp = own(l, 'source');
        return safe(sp);
      });
      var taken = new Set(raw.filter(function (n) { return n !== null; }));
      var names = raw.map(function (n, i) {
        if (n !== null) return n;
        var p = freeP(i + 1, taken);
        taken.add(p);
        return p;
      });
      var budget = MAX_WORDS;
      ls.forEach(function (l, i) {
        list(own(l, 'words'), budget).forEach(function (w) {
          var c = cleanWord(w, names[i]);
          if (c && budget-- > 0) out.push(c);
        });
        if (order.indexOf(names[i]) < 0) order.push(names[i]);
      });
      sortWords(out);
      order = [];
      out.forEach(function (w) { if (order.indexOf(w.speaker) < 0) order.push(w.speaker); });
      return { words: out, speakers: order };
    }
    var raws = [];
    list(own(g, 'words'), MAX_WORDS).forEach(function (w) {
      var sp = own(w, 'speaker');
      if (sp === undefined || sp === null) sp = own(w, 'spk');
      var c = cleanWord(w, typeof sp === 'string' && sp.trim() !== '' ? sp.trim() : null);
      if (c) raws.push(c);
    });
    sortWords(raws);
    return renameHeard(raws, safe);
  }

  // Speakers of a word list, renamed in the order first heard when a name would leak a file name.
  function renameHeard(words, safe) {
    var heard = [];
    var seen = new Set();
    words.forEach(function (w) {
      if (w.speaker !== null && !seen.has(w.speaker)) {
        seen.add(w.speaker);
        heard.push(w.speaker);
      }
    });
    var taken = new Set(heard.filter(function (n) { return safe(n) !== null; }));
    var map = new Map();
    heard.forEach(function (n, i) {
      if (safe(n) !== null) map.set(n, n);
      else {
        var p = freeP(i + 1, taken);
        taken.add(p);
        map.set(n, p);
      }
    });
    words.forEach(function (w) { if (w.speaker !== null) w.speaker = map.get(w.speaker); });
    return { words: words, speakers: heard.map(function (n) { return map.get(n); }) };
  }

  // ---- Speech units of one source

  function wordCount(s) {
    var m = s.match(/\S+/g);
    return m ? m.length : 0;
  }

  function piecesOf(words) {
    var bySpeaker = new Map();
    words.forEach(function (w) {
      var k = w.speaker === null ? '\u0000' : 'k' + w.speaker;
      if (!bySpeaker.has(k)) bySpeaker.set(k, []);
      bySpeaker.get(k).push(w);
    });
    var pieces = [];
    bySpeaker.forEach(function (ws) {
      var sents = S.sentences(ws);
      var at = 0;
      sents.forEach(function (s) {
        pieces.push({ text: s.text, a: s.start_ms, b: s.end_ms, speaker: ws[0].speaker, words: ws.slice(at, at + s.words) });
        at += s.words;
      });
    });
    pieces.sort(function (x, y) { return x.a - y.a || x.b - y.b; });
    return pieces;
  }

  function asks(turn) {
    var last = turn.pieces[turn.pieces.length - 1].text;
    var endsQ = /\?["'\u201d\u2019)\]}\u00bb\s]*$/.test(last);
    if (turn.b - turn.a <= UNITS.questionMs) return endsQ || S.discourse(last).question === true;
    return endsQ && wordCount(last) >= UNITS.questionWords;
  }

  function turnsOf(pieces) {
    var runs = [];
    pieces.forEach(function (p) {
      var r = runs[runs.length - 1];
      if (r && r.speaker === p.speaker && p.a - r.b < UNITS.pauseMs) {
        r.pieces.push(p);
        r.b = Math.max(r.b, p.b);
      } else runs.push({ speaker: p.speaker, pieces: [p], a: p.a, b: p.b, crosstalk: 0 });
    });
    var turns = [];
    function words(r) {
      return r.pieces.reduce(function (n, p) { return n + p.words.length; }, 0);
    }
    function join(prev, next) {
      prev.pieces = prev.pieces.concat(next.pieces);
      prev.b = Math.max(prev.b, next.b);
      prev.crosstalk += next.crosstalk;
    }
    for (var i = 0; i < runs.length; i++) {
      var r = runs[i];
      var prev = turns[turns.length - 1];
      var next = runs[i + 1];
      if (prev && next && next.speaker === prev.speaker && r.speaker !== prev.speaker && words(r) <= UNITS.backchannelWords &&
          r.b - r.a <= UNITS.backchannelMs && next.a - prev.b < UNITS.pauseMs) {
        prev.crosstalk += words(r) + r.crosstalk;
        join(prev, next);
        i++;
        continue;
      }
      if (prev && r.speaker !== prev.speaker && r.b <= prev.b) {
        prev.crosstalk += words(r) + r.crosstalk;
        if (next && next.speaker === prev.speaker && next.a - prev.b < UNITS.pauseMs) {
          join(prev, next);
          i++;
        }
        continue;
      }
      turns.push(r);
    }
    turns.forEach(function (t) {
      t.pieces.sort(function (x, y) { return x.a - y.a || x.b - y.b; });
      t.a = t.pieces[0].a;
      t.b = t.pieces.reduce(function (m, p) { return Math.max(m, p.b); }, -Infinity);
    });
    return turns;
  }

  function unit(kind, source, a, b, fields) {
    var u = { kind: kind, source: source, a: a, b: b, range: null, ms: null, speaker: null, text: '', parent: null, cutBy: null, laughU: null };
    for (var k in fields) if (hasOwn.call(fields, k)) u[k] = fields[k];
    return u;
  }

  function speechUnits(src, words, place, shots, out) {
    var pieces = piecesOf(words);
    var turns = turnsOf(pieces);
    var lastQ = null;
    var turnUnits = [];
    var sentUnits = [];
    turns.forEach(function (t, i) {
      var next = turns[i + 1];
      var kind = 'turn';
      if (next && next.speaker !== t.speaker && t.speaker !== null && asks(t)) kind = 'question';
      else if (lastQ && lastQ.speaker !== null && lastQ.speaker !== t.speaker) kind = 'answer';
      var tu = unit(kind, src, t.a, t.b, {
        speaker: t.speaker, text: t.pieces.map(function (p) { return p.text; }).join(' '),
        words: [].concat.apply([], t.pieces.map(function (p) { return p.words; })), first: t.pieces[0], hook: 0,
      });
      if (t.crosstalk > 0) tu.crosstalk = t.crosstalk;
      if (kind === 'answer') tu.answersU = lastQ;
      if (kind === 'question') lastQ = tu;
      turnUnits.push(tu);
      out.push(tu);
      var beats = [];
      if (t.b - t.a > S.UNIVERSE.maxUnitMs) {
        var us = S.units({ words: tu.words });
        if (us.length >= 2) {
          us.forEach(function (bu) {
            var bw = tu.words.filter(function (w) { return w.start_ms >= bu.start_ms && w.end_ms <= bu.end_ms; });
            var b = unit('beat', src, bu.start_ms, bu.end_ms, {
              speaker: t.speaker, text: bu.text, words: bw, parent: tu, hook: bu.features.hook, first: null,
            });
            beats.push(b);
            out.push(b);
          });
        }
      }
      t.pieces.forEach(function (p) {
        var holder = null;
        beats.forEach(function (b) { if (b.a <= p.a && p.b <= b.b) holder = b; });
        var su = unit('sentence', src, p.a, p.b, {
          speaker: t.speaker, text: p.text, words: p.words, parent: holder || tu, hook: S.discourseScore(S.discourse(p.text)),
          first: p,
        });
        tu.hook = Math.max(tu.hook, su.hook);
        if (beats.length === 0 || !holder) su.parent = tu;
        sentUnits.push(su);
        out.push(su);
      });
      beats.forEach(function (b) { b.first = null; });
    });
    // Placing, then onto a shot change close in front of it.
    var speech = out.filter(function (u) { return u.source === src && u.range === null; });
    speech.forEach(function (u) {
      u.range = place(u.a, u.b);
      if (shots.length) snapToShots(u, shots);
    });
    // Hand-overs: a turn that starts inside the one before and runs on past it cuts it there.
    var byStart = turnUnits.slice().sort(function (x, y) { return x.range.from - y.range.from || x.range.to - y.range.to; });
    for (var i = 1; i < byStart.length; i++) {
      var p = byStart[i - 1];
      var t = byStart[i];
      if (t.range.from < p.range.to && t.range.to > p.range.to && t.range.from >= p.range.from) {
        p.range.to = Math.max(t.range.from, p.range.from + 1);
        p.cutBy = t;
      }
    }
    // Units inside a turn stay inside it.
    speech.forEach(function (u) {
      if (u.kind !== 'beat' && u.kind !== 'sentence') return;
      var top = u.parent;
      while (top.parent) top = top.parent;
      var r = u.range;
      r.from = Math.max(r.from, top.range.from);
      if (r.to > top.range.to) {
        r.to = top.range.to;
        if (top.cutBy) u.cutBy = top.cutBy;
      }
      if (r.from > top.range.to - 1) r.from = Math.max(top.range.from, top.range.to - 1);
      if (r.to < r.from + 1) r.to = r.from + 1;
    });
    speech.forEach(function (u) {
      if (!u.cutBy) return;
      var kept = u.words.filter(function (w) { return w.start_ms >= u.range.from && w.start_ms < u.range.to; });
      u.text = kept.map(function (w) { return w.text; }).join(' ');
      if (u.first) {
        var fw = u.first.words.filter(function (w) { return w.start_ms >= u.range.from && w.start_ms < u.range.to; });
        u.firstLine = fw.map(function (w) { return w.text; }).join(' ');
      }
    });
    return { turns: turnUnits, sentences: sentUnits };
  }

  function snapToShots(u, shots) {
    var r = u.range;
    var from = r.from;
    var to = r.to;
    shots.forEach(function (s) {
      if (s.from > r.from && s.from <= u.a && s.from - r.from <= UNITS.flashMs) from = Math.max(from, s.from);
      if (s.to < r.to && s.to >= u.b && r.to - s.to <= UNITS.flashMs && (to === r.to || s.to < to)) to = s.to;
    });
    r.from = from;
    r.to = Math.max(to, from + 1);
  }

  function laughUnits(src, reactions, sents, duration, out) {
    var rooms = [];
    var sorted = sents.slice().sort(function (x, y) { return x.range.from - y.range.from; });
    list(reactions, MAX_EVENTS).forEach(function (r) {
      var kind = own(r, 'kind');
      if (kind !== 'laugh' && kind !== 'applause') return;
      var start = ms(own(r, 'at_ms'));
      if (start === null) start = ms(own(r, 't_ms'));
      if (start === null) return;
      var e = ms(own(r, 'end_ms'));
      var end = e !== null && e > start ? e : start + UNITS.laughMs;
      if (duration !== null) end = Math.min(end, duration);
      if (end < start + 1) end = start + 1;
      var line = null;
      sents.forEach(function (s) {
        if (s.b >= start - UNITS.laughAfterMs && s.b <= start + UNITS.laughBeforeMs && (!line || s.b >= line.b)) line = s;
      });
      var from = line && line.range.to <= start ? line.range.to : start;
      var to = end;
      // Past every sentence that covers the start: in start order one pass suffices, since the
      // start only moves later and a range that starts earlier and covers it was already seen.
      for (var i = 0; i < sorted.length && sorted[i].range.from <= from; i++) {
        if (from < sorted[i].range.to) from = sorted[i].range.to;
      }
      sorted.forEach(function (s) { if (s.range.from > from && s.range.from < to) to = Math.min(to, s.range.from); });
      var heard = own(r, 'corroborated');
      if (typeof heard !== 'boolean') heard = own(r, 'heard');
      var u = unit('laugh', src, start, end, { reaction: kind, afterU: line, heard: heard === true, under_talk: false });
      if (to - from < UNITS.laughMinMs) {
        u.under_talk = true;
        u.range = { from: start, to: Math.max(end, start + 1) };
      } else {
        u.range = { from: from, to: to };
        rooms.push(u.range);
      }
      for (var up = line; up; up = up.parent) if (!up.laughU) up.laughU = u;
      out.push(u);
    });
    return rooms;
  }

  function pauseUnits(src, words, rooms, out) {
    var latest = -Infinity;
    words.forEach(function (w) {
      if (latest > -Infinity && w.start_ms - latest >= UNITS.pauseMs) {
        var pieces = [{ from: round(latest + PAD_MS), to: round(w.start_ms - LEAD_MS) }];
        rooms.forEach(function (r) {
          var next = [];
          pieces.forEach(function (p) {
            if (r.to <= p.from || r.from >= p.to) next.push(p);
            else {
              if (r.from > p.from) next.push({ from: p.from, to: r.from });
              if (r.to < p.to) next.push({ from: r.to, to: p.to });
            }
          });
          pieces = next;
        });
        pieces.forEach(function (p) {
          if (p.to - p.from >= UNITS.pauseMs) out.push(unit('pause', src, p.from, p.to, { range: { from: p.from, to: p.to } }));
        });
      }
      latest = Math.max(latest, w.end_ms);
    });
  }

  function topicUnits(src, given, turns, safe, out) {
    var topics = [];
    if (Array.isArray(given)) {
      list(given, MAX_EVENTS).forEach(function (t) {
        var a = ms(own(t, 'from'));
        var b = ms(own(t, 'to'));
        if (a === null || b === null || !(b > a)) return;
        var lab = text(own(t, 'label'));
        lab = lab.length > MAX_TEXT_IN ? lab.slice(0, MAX_TEXT_IN) : lab;
        if (E.fileNameLike(lab, safe.paths)) lab = '';
        var from = Math.max(0, round(a));
        var to = Math.max(round(b), from + 1);
        topics.push(unit('topic', src, from, to, { range: { from: from, to: to }, label: head(lab, UNITS.summaryMax), text: lab }));
      });
    } else {
      var sorted = turns.slice().sort(function (x, y) { return x.range.from - y.range.from; });
      var cur = null;
      sorted.forEach(function (t) {
        if (t.kind === 'question') {
          cur = unit('topic', src, t.range.from, t.range.to, { range: { from: t.range.from, to: t.range.to }, q: t, answered: false });
          cur.label = head(t.fullText, UNITS.summaryMax);
          cur.text = t.fullText;
          topics.push(cur);
        } else if (cur) {
          cur.range.to = Math.max(cur.range.to, t.range.to);
          if (t.kind === 'answer' && t.answersU === cur.q) cur.answered = true;
        }
      });
      topics = topics.filter(function (t) { return t.answered; });
      topics.forEach(function (t) { t.b = t.range.to; });
    }
    topics.forEach(function (t) { out.push(t); });
    return topics;
  }

  // ---- Shots and descriptions

  function shotsOf(c, duration) {
    var sh = own(c, 'shots');
    var shots = [];
    if (Array.isArray(sh)) {
      list(sh, MAX_SHOTS).forEach(function (s, i) {
        var a = ms(own(s, 't0_ms'));
        var b = ms(own(s, 't1_ms'));
        if (a === null || b === null || !(b > a)) return;
        var id = own(s, 'id');
        shots.push({ id: typeof id === 'string' && id ? id : 'sh' + i, from: a, to: b });
      });
    } else if (isObj(sh) && Array.isArray(own(sh, 'boundaries')) && duration !== null) {
      var bs = [];
      list(own(sh, 'boundaries'), MAX_SHOTS).forEach(function (b, i) {
        var t = ms(own(b, 't_ms'));
        if (t === null) return;
        var id = own(b, 'id');
        bs.push({ id: typeof id === 'string' && id ? id : 'sh' + (i + 1), t: t });
      });
      bs.sort(function (x, y) { return x.t - y.t; });
      var cuts = [{ id: 'sh0', t: 0 }].concat(bs);
      cuts.forEach(function (b, i) {
        var to = i + 1 < cuts.length ? cuts[i + 1].t : duration;
        var from = Math.max(0, b.t);
        to = Math.min(to, duration);
        if (to > from) shots.push({ id: b.id, from: from, to: to });
      });
    }
    if (!shots.length && duration !== null && duration > 0) shots.push({ id: 'sh0', from: 0, to: duration });
    return shots;
  }

  function texts(v, max) {
    return list(v, 64).filter(function (t) { return typeof t === 'string' && t.trim() !== ''; })
      .map(function (t) { return head(t, max); });
  }

  function descriptionsOf(c) {
    var d = own(c, 'descriptions');
    var records = Array.isArray(d) ? d : list(own(d, 'records'), MAX_SHOTS);
    var byShot = new Map();
    list(records, MAX_SHOTS).forEach(function (r) {
      if (own(r, 'kind') !== 'description') return;
      var v = own(r, 'value');
      if (!isObj(v)) return;
      var ev = own(r, 'evidence');
      var shot = Array.isArray(ev) && ev.length ? ev[0] : null;
      if (isObj(shot)) shot = own(shot, 'id') !== undefined ? own(shot, 'id') : own(shot, 'shot');
      if (typeof shot !== 'string' || byShot.has(shot)) return;
      var people = own(v, 'people');
      byShot.set(shot, {
        summary: head(own(v, 'summary'), UNITS.textMax), action: head(own(v, 'action'), UNITS.textMax),
        setting: head(own(v, 'setting'), UNITS.textMax),
        people: finite(people) && people >= 0 ? Math.floor(people) : Array.isArray(people) ? people.length : null,
        on_screen: texts(own(v, 'on_screen'), 200),
      });
    });
    var thinned = own(d, 'thinned');
    if (Array.isArray(thinned)) {
      list(thinned, MAX_SHOTS).forEach(function (t) {
        var id = own(t, 'id') !== undefined ? own(t, 'id') : own(t, 'shot');
        var like = own(t, 'like');
        if (typeof id === 'string' && typeof like === 'string' && !byShot.has(id) && byShot.has(like)) byShot.set(id, byShot.get(like));
      });
    }
    return byShot;
  }

  // ---- The table

  var PREFIX = { question: 'q', answer: 'a', turn: 'r', beat: 'b', sentence: 's', laugh: 'l', pause: 'p', topic: 't', shot: 'sh' };
  var RANK = { topic: 0, question: 1, answer: 1, turn: 1, beat: 2, sentence: 3, laugh: 4, pause: 5, shot: 6 };

  function depthOf(u) {
    var d = 0;
    for (var p = u.parent; p && d < 8; p = p.parent) d++;
    return d;
  }

  function buildUnits(facts) {
    var f = isObj(facts) ? facts : {};
    var rawDoc = own(f, 'doc');
    var doc = isObj(rawDoc) ? program(rawDoc) : null;
    var paths = [];
    if (doc) doc.sources.forEach(function (s) { if (s.localPath !== null) paths.push(s.localPath); });
    var safe = namer(paths);
    safe.paths = paths;
    var sources = [];
    var all = [];
    var seen = new Set();
    list(own(f, 'groups'), MAX_SOURCES).forEach(function (g) {
      var id = own(g, 'id');
      if (typeof id !== 'string' || id === '' || seen.has(id)) return;
      seen.add(id);
      var got = groupWords(g, doc, safe);
      var d = ms(own(g, 'durationMs'));
      var duration = d !== null ? Math.max(0, d) : got.words.length ? got.words.reduce(function (m, w) { return Math.max(m, w.end_ms); }, 0) : 0;
      sources.push({ id: id, kind: 'group', durationMs: duration, speakers: got.speakers });
      var out = [];
      var sp = speechUnits(id, got.words, placer(got.words, duration), [], out);
      sp.turns.forEach(function (t) { t.fullText = t.text; });
      var rooms = laughUnits(id, own(g, 'reactions'), sp.sentences, duration, out);
      pauseUnits(id, got.words, rooms, out);
      var topics = topicUnits(id, own(g, 'topics'), sp.turns, safe, out);
      nestInTopics(out, topics);
      finishSource(out, doc, 'group');
      all.push(out);
    });
    list(own(f, 'clips'), MAX_SOURCES).forEach(function (c) {
      var id = own(c, 'id');
      if (typeof id !== 'string' || id === '' || seen.has(id)) return;
      seen.add(id);
      var d = ms(own(c, 'durationMs'));
      var duration = d !== null ? Math.max(0, d) : null;
      if (duration === null && doc) {
        var s = doc.sources.filter(function (x) { return x.id === id; })[0];
        if (s && ms(s.durationMs) !== null) duration = Math.max(0, ms(s.durationMs));
      }
      sources.push({ id: id, kind: 'clip', durationMs: duration, speakers: [] });
      var out = [];
      var shots = shotsOf(c, duration);
      var desc = descriptionsOf(c);
      shots.forEach(function (s) {
        var dsc = desc.has(s.id) ? desc.get(s.id) : null;
        var t = dsc ? [dsc.summary, dsc.action, dsc.setting].concat(dsc.on_screen).filter(Boolean).join(' ') : '';
        out.push(unit('shot', id, s.from, s.to, { range: { from: s.from, to: s.to }, shot: s.id, described: !!dsc, description: dsc, text: t }));
      });
      var got = renameHeard(sortWords(list(own(c, 'words'), MAX_WORDS).map(function (w) {
        var sp = own(w, 'speaker');
        if (sp === undefined || sp === null) sp = own(w, 'spk');
        return cleanWord(w, typeof sp === 'string' && sp.trim() !== '' ? sp.trim() : null);
      }).filter(Boolean)), safe);
      var sp = speechUnits(id, got.words, placer(got.words, duration), shots, out);
      var rooms = laughUnits(id, own(c, 'reactions'), sp.sentences, duration, out);
      pauseUnits(id, got.words, rooms, out);
      finishSource(out, doc, 'clip');
      all.push(out);
    });
    var units = [];
    all.forEach(function (out, si) {
      out.forEach(function (u) { u.depth = depthOf(u); u.si = si; });
      out.sort(readingOrder);
      out.forEach(function (u) { units.push(u); });
    });
    var counts = {};
    units.forEach(function (u) {
      var p = PREFIX[u.kind];
      counts[p] = (counts[p] || 0) + 1;
      var what = u.kind === 'shot' ? u.shot : head(u.kind === 'topic' ? u.text : u.text, 64);
      u.id = p + counts[p] + '-' + fnv4(p + '|' + u.source + '|' + u.a + '|' + u.b + '|' + what);
    });
    return { v: VERSION, kind: 'marlow-paper-edit-units', sources: sources, units: units.map(publish) };
  }

  function readingOrder(x, y) {
    return x.range.from - y.range.from || x.depth - y.depth || (y.range.to - y.range.from) - (x.range.to - x.range.from) ||
      RANK[x.kind] - RANK[y.kind] || x.a - y.a || x.b - y.b || cmpStr(x.text, y.text);
  }

  function nestInTopics(out, topics) {
    if (!topics.length) return;
    out.forEach(function (u) {
      if (u.kind !== 'question' && u.kind !== 'answer' && u.kind !== 'turn' && u.kind !== 'laugh' && u.kind !== 'pause') return;
      var mid = (u.range.from + u.range.to) / 2;
      topics.forEach(function (t) { if (mid >= t.range.from && mid < t.range.to) u.parent = t; });
    });
  }

  // How much of a stretch on a group's clock the program plays: the same sum the edit actions'
  // groupRangesToProgram gives, over the group's clips sorted once, so a long conversation cut
  // into thousands of clips costs a search per unit rather than a walk of every clip.
  function heldIn(doc, groupId) {
    var clips = doc.clips.filter(function (c) { return c.group === groupId && c.srcOut > c.srcIn; })
      .sort(function (x, y) { return x.srcIn - y.srcIn; });
    var maxOut = [];
    var most = -Infinity;
    clips.forEach(function (c) {
      most = Math.max(most, c.srcOut);
      maxOut.push(most);
    });
    return function (r) {
      var i = upperBound(maxOut, r.from);
      var sum = 0;
      for (; i < clips.length && clips[i].srcIn < r.to; i++) {
        var lo = Math.max(r.from, clips[i].srcIn);
        var hi = Math.min(r.to, clips[i].srcOut);
        if (hi > lo) sum += hi - lo;
      }
      return sum;
    };
  }

  function finishSource(out, doc, kind) {
    var src = out.length ? out[0].source : null;
    var held = kind === 'group' && doc && doc.groups.some(function (g) { return g.id === src; }) ? heldIn(doc, src) : null;
    out.forEach(function (u) {
      u.ms = held ? held(u.range) : u.range.to - u.range.from;
      if (u.text.length > UNITS.textMax) u.text = cutPoints(u.text, UNITS.textMax);
    });
  }

  function summaryOf(u) {
    switch (u.kind) {
      case 'question': return 'Q: ' + head(u.text, UNITS.summaryMax);
      case 'answer': return 'answers ' + (u.answersU ? u.answersU.id : '') + ': ' + head(firstLine(u), 78);
      case 'turn': return head(firstLine(u), UNITS.summaryMax);
      case 'beat': case 'sentence': return head(u.text, UNITS.summaryMax);
      case 'laugh':
        return u.reaction + (u.afterU ? ' after ' + u.afterU.id : '') + (u.under_talk ? ', under the talk' : '');
      case 'pause': return 'nobody talks for ' + secs(u.range.to - u.range.from);
      case 'topic': return head(u.label, UNITS.summaryMax);
      default: return u.description ? head(u.description.summary, UNITS.summaryMax) : 'not described yet';
    }
  }

  function firstLine(u) {
    if (u.firstLine !== undefined) return u.firstLine;
    return u.first ? u.first.text : u.text;
  }

  function publish(u) {
    var o = {
      id: u.id, kind: u.kind, source: u.source, range: { from: u.range.from, to: u.range.to }, ms: u.ms, speaker: u.speaker,
      text: u.text, summary: summaryOf(u), in: u.parent ? u.parent.id : null,
    };
    if (u.kind === 'answer') o.answers = u.answersU ? u.answersU.id : null;
    if (u.cutBy) o.cut_by = u.cutBy.id;
    if (u.laughU) o.laugh = u.laughU.id;
    if (u.kind === 'question' || u.kind === 'answer' || u.kind === 'turn' || u.kind === 'beat' || u.kind === 'sentence') o.hook = u.hook;
    if (u.crosstalk > 0) o.crosstalk = u.crosstalk;
    if (u.kind === 'laugh') {
      o.reaction = u.reaction;
      o.after = u.afterU ? u.afterU.id : null;
      o.heard = u.heard;
      o.under_talk = u.under_talk;
    }
    if (u.kind === 'topic') o.label = u.label;
    if (u.kind === 'shot') {
      o.shot = u.shot;
      o.described = u.described;
      o.description = u.description;
    }
    return o;
  }

  // ---- The summary the model reads

  function summary(table) {
    var t = isObj(table) ? table : {};
    var sources = list(own(t, 'sources'), MAX_SOURCES).filter(function (s) { return isObj(s) && typeof s.id === 'string'; });
    var units = list(own(t, 'units'), MAX_WORDS).filter(function (u) { return isObj(u) && typeof u.id === 'string' && isObj(u.range); });
    var byId = new Map();
    units.forEach(function (u) { if (!byId.has(u.id)) byId.set(u.id, u); });
    var lines = ['Moments you can pick. Name them only by these ids; the times are for reading and are never written back.'];
    if (sources.length > 1) {
      lines.push('Between sources, recording order is the order they are listed: ' + sources.map(function (s) { return s.id; }).join(', ') + '.');
    }
    sources.forEach(function (s) {
      lines.push('');
      var mine = units.filter(function (u) { return u.source === s.id; });
      if (s.kind === 'group') {
        var sp = list(s.speakers, 1000).filter(function (n) { return typeof n === 'string'; });
        lines.push(s.id + ': multicam conversation, ' + sp.length + (sp.length === 1 ? ' speaker' : ' speakers') +
          (sp.length ? ' (' + sp.join(', ') + ')' : '') + ', ' + clock(s.durationMs));
      } else {
        lines.push(s.id + ': clip, ' + (finite(s.durationMs) ? clock(s.durationMs) : 'length unknown') + (mine.length ? '' : ', nothing to pick'));
      }
      mine.forEach(function (u) { lines.push(unitLine(u, byId)); });
    });
    // One line per entry, whatever the names hold.
    return lines.map(function (l) { return l.replace(/[\r\n\u2028\u2029]+/g, ' '); }).join('\n') + '\n';
  }

  function unitLine(u, byId) {
    var depth = 0;
    for (var p = u.in; typeof p === 'string' && depth < 6 && byId.has(p); p = byId.get(p).in) depth++;
    var indent = new Array(2 * (1 + depth) + 1).join(' ');
    var len = u.range.to - u.range.from;
    var when = clock(u.range.from) + '-' + clock(u.range.to) + ' (' + secs(len) + ')';
    var held = '';
    if (finite(u.ms) && u.ms !== len) held = u.ms > 0 ? ', ' + secs(u.ms) + ' in the edit' : ', not in the edit';
    if (typeof u.cut_by === 'string') held += ', cut where ' + u.cut_by + ' starts';
    var who = typeof u.speaker === 'string' ? u.speaker + ', ' : '';
    var laugh = typeof u.laugh === 'string' ? ', laugh ' + u.laugh : '';
    var line;
    switch (u.kind) {
      case 'topic': {
        var lab = typeof u.label === 'string' && u.label ? u.label : u.summary;
        line = u.id + ' topic ' + when + (lab ? ': "' + lab + '"' : ', unnamed');
        break;
      }
      case 'question': line = u.id + ' question, ' + who + when + held + laugh; break;
      case 'answer': line = u.id + ' answer to ' + u.answers + ', ' + who + when + held + laugh; break;
      case 'turn': line = u.id + ' ' + who + when + held + laugh; break;
      case 'beat': line = u.id + ' beat ' + when + held + laugh; break;
      case 'sentence': line = u.id + ' ' + when + held + ' "' + head(u.text, 240) + '"' + laugh; break;
      case 'laugh': line = u.id + ' ' + u.summary + ', ' + when + held + (u.heard ? ', heard on the mics' : ''); break;
      case 'pause': line = u.id + ' dead air ' + when + held; break;
      default: {
        var d = u.description;
        var body = 'not described yet';
        if (isObj(d)) {
          body = '';
          if (d.summary) body += '"' + head(d.summary, 160) + '"';
          if (d.action) body += '; action: ' + head(d.action, 60);
          if (d.setting) body += '; setting: ' + head(d.setting, 60);
          if (finite(d.people)) body += '; ' + d.people + (d.people === 1 ? ' person' : ' people');
          if (Array.isArray(d.on_screen) && d.on_screen.length) body += '; on screen: "' + head(d.on_screen.join(' / '), 80) + '"';
          if (!body) body = 'not described yet';
        }
        line = u.id + ' shot ' + when + held + ': ' + body;
      }
    }
    return indent + line;
  }

  // ---- The contract

  var TIME_SUFFIX = '; a paper edit names moments by id, never by time';
  var TIME_KEYS = ['t_ms', 'at', 'time', 'timestamp', 'timecode', 'tc', 'start', 'end', 'from', 'to', 'in', 'out', 'src_in',
    'src_out', 'srcin', 'srcout', 't0', 't1', 'seconds', 'secs', 'ms', 'duration', 'offset', 'position'];
  var TIME_KEY_PATTERN = '_(ms|s|sec|secs|seconds)$';
  var TIME_VALUE_PATTERN = '^ *([0-9]+([.][0-9]+)? *(ms|s|sec|secs|seconds|m|min|mins)?|[0-9]{1,2}(:[0-9]{1,2}){1,2}([.][0-9]+)?) *$';
  var TIME_KEY_RE = new RegExp(TIME_KEY_PATTERN, 'i');
  var TIME_VALUE_RE = new RegExp(TIME_VALUE_PATTERN, 'i');

  var REASON = { type: 'string', minLength: 1, maxLength: 300, description: 'why, in one sentence a person reads' };
  function idField(names, description) {
    var o = { type: 'string', minLength: 1, maxLength: 64, 'x-id': names };
    if (description) o.description = description;
    return o;
  }
  function closed(props, required, description) {
    var o = { type: 'object', additionalProperties: false, required: required, properties: props };
    if (description) o.description = description;
    return o;
  }

  var SCHEMA = {
    $schema: 'http://json-schema.org/draft-07/schema#',
    $id: 'marlow-paper-edit/1',
    title: 'Marlow paper edit',
    description: 'Which moments a first pass keeps, in what order, what opens it and what stays out. Moments are named by unit id only, never by time.',
    type: 'object',
    additionalProperties: false,
    required: ['brief', 'target_ms', 'hook', 'selects', 'order_rule'],
    properties: {
      brief: { type: 'string', minLength: 1, maxLength: 2000, description: "the brief, in the person's own words" },
      target_ms: { type: 'integer', minimum: 1000, maximum: 14400000, description: 'how long the cut should run, in milliseconds' },
      hook: closed({ unit: idField('unit'), why: REASON }, ['unit', 'why'], 'the moment the cut opens on; it is also the first select'),
      selects: {
        type: 'array', minItems: 1, maxItems: 200, description: 'the moments the cut keeps, in the order they play',
        items: closed({
          unit: idField('unit'), why: REASON,
          evidence: {
            type: 'array', minItems: 1, maxItems: 4, description: 'short exact words from the moment, or ids of units that back the pick',
            items: { type: 'string', minLength: 1, maxLength: 200, 'x-id': 'unit-or-words' },
          },
        }, ['unit', 'why', 'evidence']),
      },
      order_rule: { type: 'string', enum: ORDER_RULES.slice(), description: 'how the selects are ordered; it is checked' },
      exclude: {
        type: 'array', maxItems: 100, description: 'what must not be in the cut: each names a unit or a whole clip',
        items: closed({ unit: idField('unit'), clip: idField('clip'), why: REASON }, ['why']),
      },
      sounds: {
        type: 'array', maxItems: 50, description: 'library sounds to place: under a unit, or hitting the start of one (t)',
        items: closed({
          unit: idField('unit', 'the unit the sound plays under'), t: idField('unit', 'the unit whose start the sound hits'),
          what: { type: 'string', minLength: 1, maxLength: 120, description: 'the sound, in a few words' }, why: REASON,
        }, ['what', 'why']),
      },
    },
    'x-version': VERSION,
    'x-window-pct': WINDOW_PCT,
    'x-time-keys': TIME_KEYS.slice(),
    'x-time-key-pattern': TIME_KEY_PATTERN,
    'x-time-value-pattern': TIME_VALUE_PATTERN,
    'x-notes': [
      'Keys and patterns compare case-insensitively.',
      'Case-insensitive pattern matching is ASCII only: a pattern letter matches its other ASCII case and nothing else (not U+017F or U+212A). A key is lowercased with full Unicode lowercasing (String.prototype.toLowerCase) before it is compared.',
      "A pattern's $ is the very end of the string, never the place before a final newline.",
      'String lengths count code points. A required string that is only whitespace is empty.',
      'Whitespace is the set String.prototype.trim removes: U+0009 to U+000D, U+0020, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 and U+FEFF (not U+001C to U+001F, not U+0085).',
      'Every number is a double, whole or not, and prints the way Number.prototype.toString prints it: the shortest digits that read back as the same double, plain from 1e-6 up to below 1e21 and with an exponent outside that ("1e-7", "1e+21"), and -0 as "0".',
      'An object\'s keys are taken in JavaScript\'s order: keys that are array indices ("0", or digits with no leading 0, below 4294967295) first, in number order, then the rest in the order written.',
      'A null for an optional key is the same as leaving it out; a null for a required key is missing.',
      'Quoted values are cut to 40 code points (37 plus "...").',
      'Times print as m:ss.t from whole milliseconds rounded half up to tenths, never through floating point.',
      "Evidence words match after lowercasing, turning curly apostrophes straight, and turning every character outside a-z, 0-9 and the apostrophe into a space.",
      'The window is floor((target * (100 - pct) + 50) / 100) to floor((target * (100 + pct) + 50) / 100).',
    ],
  };

  function field(k, v) {
    return '  ' + (k + '            ').slice(0, 12) + v;
  }
  var PROMPT = [
    'You are Marlow, cutting a first pass. Below is every moment you can use, each with an id. Write a paper edit:',
    'which moments, in what order, what opens the cut, and what stays out. This computer builds the cut from it, checks',
    'it, and reports what it did, so you only propose.',
    '',
    'Answer with one JSON object and nothing else, with these keys:',
    field('brief', "the brief, in the person's own words"),
    field('target_ms', 'how long the cut should run, in milliseconds (3 minutes is 180000)'),
    field('hook', '{"unit", "why"}: the moment the cut opens on'),
    field('selects', '[{"unit", "why", "evidence"}], in the order they play; the first is the hook'),
    field('order_rule', '"chronological", "hook_then_chronological" or "narrative"'),
    field('exclude', '[{"unit" or "clip", "why"}]: what must not be in the cut (may be empty)'),
    field('sounds', '[{"unit" or "t", "what", "why"}]: library sounds to place (may be empty)'),
    '',
    'Rules:',
    '1. Name moments only by the ids in the list. Never write a time, a timecode or a number of seconds where an id',
    '   goes; a paper edit with one is refused. The times in the list are for reading only.',
    '2. The hook is the first select.',
    '3. Selects never overlap each other or anything you exclude. An answer and a sentence inside it overlap: pick',
    '   the whole answer or the sentences you want from it, not both.',
    '4. order_rule is checked. "chronological": every select plays in recording order, which between separate',
    '   sources (clips, or a clip and a conversation) is the order the list gives them, then time within each.',
    '   "hook_then_chronological": the hook first, then recording order. "narrative": the order you give, for reasons',
    '   your whys state.',
    '5. The cut runs the sum of the selects\' lengths (the "in the edit" length where the list shows one), and it has',
    '   to land within 8 percent of target_ms.',
    '6. evidence backs each pick: a few exact words from that moment, or the ids of moments that back it (the laugh',
    '   after it, the question it answers).',
    '7. To keep something out ("nothing about X"), exclude it: a topic, an answer, a sentence, a shot, or a whole',
    '   clip by its clip id. On separate clips an exclusion takes out every shot it touches.',
    '8. sounds: "unit" plays a sound under that moment; "t" names a moment whose start the sound hits. Both must be',
    '   in the cut. No whooshes on camera changes inside a moment, and never say a cut lands on the beat.',
    '9. If the brief is vague, still make the best first pass you can, and ask your questions after it.',
    '10. A refusal comes back as plain sentences naming what to fix. Fix every one and send the whole paper edit',
    '    again.',
    '',
  ].join('\n');

  function windowFor(target) {
    var t = finite(target) ? Math.max(0, round(target)) : 0;
    return [Math.floor((t * (100 - WINDOW_PCT) + 50) / 100), Math.floor((t * (100 + WINDOW_PCT) + 50) / 100)];
  }

  // A value as a refusal quotes it: plain double quotes, 40 code points at most.
  function shown(v) {
    if (typeof v === 'string') return '"' + cutPoints(v, 40) + '"';
    if (typeof v === 'number') return isFinite(v) ? cutPoints(String(v), 40) : 'a number';
    if (typeof v === 'bigint') return 'a number';
    if (typeof v === 'boolean') return String(v);
    if (v === null || v === undefined) return 'null';
    if (Array.isArray(v)) return 'a list';
    return 'an object';
  }
  function cutKey(k) {
    return cutPoints(k, 40);
  }

  var NOUNS = { string: 'text', integer: 'a whole number', number: 'a number', array: 'a list', object: 'an object', boolean: 'true or false' };

  function typeOk(type, v) {
    switch (type) {
      case 'string': return typeof v === 'string';
      case 'integer': return typeof v === 'number' && isFinite(v) && Math.floor(v) === v;
      case 'number': return typeof v === 'number' && isFinite(v);
      case 'array': return Array.isArray(v);
      case 'object': return isObj(v) && !Array.isArray(v);
      case 'boolean': return typeof v === 'boolean';
    }
    return false;
  }

  function isTimeKey(k) {
    var low = k.toLowerCase();
    return TIME_KEYS.indexOf(low) >= 0 || TIME_KEY_RE.test(low);
  }

  function checkValue(schema, v, path, ctx, problems) {
    var mark = schema['x-id'];
    if ((mark === 'unit' || mark === 'clip') && !(typeof v === 'string' && (ctx.units.has(v) || ctx.clips.has(v)))) {
      if (typeof v === 'number' || typeof v === 'bigint') return problems.push(path + ' is a number, not an id' + TIME_SUFFIX);
      if (typeof v === 'string' && TIME_VALUE_RE.test(v)) return problems.push(path + ' is a time, not an id' + TIME_SUFFIX);
    }
    if (!typeOk(schema.type, v)) return problems.push(path + ' needs to be ' + NOUNS[schema.type] + ', not ' + shown(v));
    if (schema.enum && schema.enum.indexOf(v) < 0) {
      return problems.push(path + ' needs to be one of ' + joinWith(schema.enum, 'or') + ', not ' + shown(v));
    }
    if (finite(schema.minimum) && v < schema.minimum) return problems.push(path + ' needs to be at least ' + schema.minimum + ', not ' + shown(v));
    if (finite(schema.maximum) && v > schema.maximum) return problems.push(path + ' needs to be at most ' + schema.maximum + ', not ' + shown(v));
    if (schema.type === 'string') {
      if (schema.minLength >= 1 && v.trim() === '') return problems.push(path + ' is empty');
      if (finite(schema.maxLength) && cpLength(v, schema.maxLength) > schema.maxLength) {
        return problems.push(path + ' is longer than ' + schema.maxLength + ' characters');
      }
    }
    if (schema.type === 'array') {
      if (finite(schema.minItems) && v.length < schema.minItems) {
        return problems.push(path + ' needs at least ' + schema.minItems + (schema.minItems === 1 ? ' entry' : ' entries'));
      }
      var n = v.length;
      if (finite(schema.maxItems) && n > schema.maxItems) {
        problems.push(path + ' has more than ' + schema.maxItems + ' entries');
        n = schema.maxItems;
      }
      for (var i = 0; i < n; i++) checkValue(schema.items, v[i], path + '[' + i + ']', ctx, problems);
      return;
    }
    if (schema.type === 'object') checkObject(schema, v, path, ctx, problems);
  }

  function checkObject(schema, o, path, ctx, problems) {
    var name = path || 'the paper edit';
    var at = function (k) { return path ? path + '.' + cutKey(k) : cutKey(k); };
    var declared = Object.keys(schema.properties);
    schema.required.forEach(function (k) {
      if (!hasOwn.call(o, k) || o[k] === null || o[k] === undefined) problems.push(name + ' needs ' + k);
    });
    Object.keys(o).forEach(function (k) {
      var v = o[k];
      if (v === undefined || v === null) return;
      if (!hasOwn.call(schema.properties, k)) {
        if (isTimeKey(k)) problems.push(at(k) + ' is a time' + TIME_SUFFIX);
        else problems.push(name + ' does not take ' + cutKey(k) + '; it takes ' + joinWith(declared, 'and'));
        return;
      }
      checkValue(schema.properties[k], v, at(k), ctx, problems);
    });
  }

  function given(o, k) {
    var v = own(o, k);
    return v !== undefined && v !== null;
  }

  function lengthOf(u) {
    return finite(u.ms) ? u.ms : u.range.to - u.range.from;
  }
  function overlaps(x, y) {
    return x.from < y.to && y.from < x.to;
  }

  function indexTable(table) {
    var sources = new Map();
    var units = new Map();
    var clips = new Set();
    list(own(table, 'sources'), MAX_SOURCES).forEach(function (s, i) {
      var id = own(s, 'id');
      if (typeof id === 'string' && !sources.has(id)) {
        sources.set(id, { id: id, kind: own(s, 'kind'), index: sources.size, durationMs: own(s, 'durationMs') });
        if (own(s, 'kind') === 'clip') clips.add(id);
      }
    });
    list(own(table, 'units'), MAX_WORDS).forEach(function (u) {
      var id = own(u, 'id');
      var r = own(u, 'range');
      if (typeof id !== 'string' || units.has(id) || !finite(own(r, 'from')) || !finite(own(r, 'to'))) return;
      units.set(id, {
        id: id, kind: own(u, 'kind'), source: own(u, 'source'), range: { from: r.from, to: r.to }, ms: own(u, 'ms'), text: text(own(u, 'text')),
      });
    });
    var shots = new Map();
    units.forEach(function (u) {
      if (u.kind !== 'shot') return;
      if (!shots.has(u.source)) shots.set(u.source, []);
      shots.get(u.source).push(u);
    });
    return { sources: sources, units: units, clips: clips, shots: shots };
  }

  function sourceIndex(ctx, u) {
    var s = ctx.sources.get(u.source);
    return s ? s.index : MAX_SOURCES;
  }

  function words(s) {
    return s.toLowerCase().replace(/[\u2018\u2019]/g, "'").replace(/[^a-z0-9']+/g, ' ').trim();
  }

  function validate(pe, table) {
    var ctx = indexTable(table);
    if (ctx.units.size === 0) return refusal(['there are no units to pick from']);
    if (!isObj(pe) || Array.isArray(pe)) return refusal(['the paper edit needs to be an object, not ' + shown(pe)]);
    var problems = [];
    checkObject(SCHEMA, pe, '', ctx, problems);
    list(own(pe, 'exclude'), 100).forEach(function (e, k) {
      if (!isObj(e) || Array.isArray(e)) return;
      if (given(e, 'unit') && given(e, 'clip')) problems.push('exclude[' + k + '] names both a unit and a clip; give one');
      else if (!given(e, 'unit') && !given(e, 'clip')) problems.push('exclude[' + k + '] names no unit and no clip');
    });
    list(own(pe, 'sounds'), 50).forEach(function (e, k) {
      if (!isObj(e) || Array.isArray(e)) return;
      if (given(e, 'unit') && given(e, 't')) problems.push('sounds[' + k + '] names both a unit and t; give one');
      else if (!given(e, 'unit') && !given(e, 't')) problems.push('sounds[' + k + '] names no unit and no t');
    });
    if (problems.length) return refusal(problems);

    var hook = own(pe, 'hook');
    var selects = own(pe, 'selects');
    var exclude = list(own(pe, 'exclude'), 100);
    var sounds = list(own(pe, 'sounds'), 50);
    function known(path, id) {
      if (ctx.units.has(id)) return ctx.units.get(id);
      problems.push(path + ' names ' + cutPoints(id, 40) + ", which is not one of this project's units");
      return null;
    }
    var hookU = known('hook.unit', hook.unit);
    var picked = [];
    var allKnown = true;
    selects.forEach(function (s, i) {
      var u = known('selects[' + i + '].unit', s.unit);
      if (u) picked.push({ i: i, path: 'selects[' + i + ']', u: u, s: s });
      else allKnown = false;
    });
    var outs = [];
    exclude.forEach(function (e, k) {
      if (given(e, 'unit')) {
        var u = known('exclude[' + k + '].unit', e.unit);
        if (u) outs.push({ k: k, u: u });
      } else if (!ctx.clips.has(e.clip)) {
        problems.push('exclude[' + k + '].clip names ' + cutPoints(e.clip, 40) + ", which is not one of this project's clips");
      } else outs.push({ k: k, clip: e.clip });
    });
    var sounded = [];
    sounds.forEach(function (e, k) {
      var key = given(e, 'unit') ? 'unit' : 't';
      var u = known('sounds[' + k + '].' + key, e[key]);
      if (u) sounded.push({ k: k, key: key, u: u });
    });
    var first = picked.length && picked[0].i === 0 ? picked[0].u : null;
    if (hookU && first && hookU.id !== first.id) {
      problems.push('the hook ' + hookU.id + ' is not the first select; the cut opens on ' + first.id);
    }
    picked.forEach(function (p) {
      if (lengthOf(p.u) <= 0) problems.push(p.path + ' (' + p.u.id + ') is not in the edit any more');
    });
    var repeats = false;
    picked.forEach(function (p, j) {
      for (var e = 0; e < j; e++) {
        var q = picked[e];
        if (q.u.source !== p.u.source) continue;
        if (q.u.id === p.u.id) {
          problems.push(p.path + ' picks ' + p.u.id + ' again; ' + q.path + ' already has it');
          repeats = true;
          return;
        }
        if (overlaps(q.u.range, p.u.range)) {
          problems.push(p.path + ' (' + p.u.id + ') overlaps ' + q.path + ' (' + q.u.id + ')');
          repeats = true;
          return;
        }
      }
    });
    picked.forEach(function (p) {
      for (var x = 0; x < outs.length; x++) {
        var o = outs[x];
        if (o.clip !== undefined) {
          if (p.u.source === o.clip) {
            problems.push(p.path + ' (' + p.u.id + ') is from ' + o.clip + ', which exclude[' + o.k + '] takes out');
            return;
          }
          continue;
        }
        if (o.u.source !== p.u.source) continue;
        if (overlaps(o.u.range, p.u.range)) {
          problems.push(p.path + ' (' + p.u.id + ') overlaps exclude[' + o.k + '] (' + o.u.id + ')');
          return;
        }
        if (o.u.kind !== 'shot' && ctx.clips.has(o.u.source)) {
          var touched = (ctx.shots.get(o.u.source) || []).filter(function (sh) { return overlaps(sh.range, o.u.range); });
          if (touched.some(function (sh) { return overlaps(sh.range, p.u.range); })) {
            problems.push(p.path + ' (' + p.u.id + ') overlaps the shot that exclude[' + o.k + '] (' + o.u.id + ') takes out');
            return;
          }
        }
      }
    });
    var rule = own(pe, 'order_rule');
    if (rule !== 'narrative') {
      var seq = picked.filter(function (p) { return rule === 'chronological' || p.i > 0; });
      for (var n = 1; n < seq.length; n++) {
        var a = seq[n - 1];
        var b = seq[n];
        var ia = sourceIndex(ctx, a.u);
        var ib = sourceIndex(ctx, b.u);
        if (ib < ia || (ib === ia && b.u.range.from < a.u.range.from)) {
          problems.push(b.path + ' (' + b.u.id + ') comes earlier in the recording than ' + a.path + ' (' + a.u.id + '), and ' +
            (rule === 'chronological' ? 'the order rule is chronological' : 'after the hook the order rule is chronological'));
        }
      }
    }
    picked.forEach(function (p) {
      p.s.evidence.forEach(function (ev, k) {
        if (ctx.units.has(ev)) return;
        var want = words(ev);
        var have = ' ' + words(p.u.text) + ' ';
        if (want !== '' && have.indexOf(' ' + want + ' ') >= 0) return;
        problems.push(p.path + '.evidence[' + k + '] is neither a unit id nor words from ' + p.u.id);
      });
    });
    sounded.forEach(function (x) {
      var inCut = picked.some(function (p) {
        if (p.u.source !== x.u.source) return false;
        if (x.key === 't') return x.u.range.from >= p.u.range.from && x.u.range.from < p.u.range.to;
        return overlaps(x.u.range, p.u.range);
      });
      if (!inCut) problems.push('sounds[' + x.k + '] ' + (x.key === 't' ? 'hits the start of ' : 'is on ') + x.u.id + ', which is not in the cut');
    });
    var win = windowFor(own(pe, 'target_ms'));
    var total = picked.reduce(function (t, p) { return t + Math.max(0, lengthOf(p.u)); }, 0);
    if (allKnown && !repeats && (total < win[0] || total > win[1])) {
      problems.push('the cut runs ' + clock(total) + ', and the brief asks for ' + clock(own(pe, 'target_ms')) + ': between ' +
        clock(win[0]) + ' and ' + clock(win[1]));
    }
    if (problems.length) return refusal(problems);
    return { ok: true, length_ms: total, window_ms: win };
  }

  function refusal(problems) {
    return { ok: false, why: problems[0], problems: problems };
  }

  // ---- Assembly

  function mergeSpans(spans) {
    var s = spans.slice().sort(function (x, y) { return x.from - y.from || x.to - y.to; });
    var out = [];
    s.forEach(function (r) {
      var last = out[out.length - 1];
      if (last && r.from <= last.to) last.to = Math.max(last.to, r.to);
      else out.push({ from: r.from, to: r.to });
    });
    return out;
  }

  function assemble(start, pe, table) {
    var v = validate(pe, table);
    if (!v.ok) return { ok: false, refused: 'invalid-paper-edit', why: v.why, problems: v.problems };
    var ctx = indexTable(table);
    var doc = program(start);
    if (!doc || !isObj(start)) return { ok: false, refused: 'not-built', why: UNREADABLE, problems: [UNREADABLE] };
    var picks = pe.selects.map(function (s, k) {
      var u = ctx.units.get(s.unit);
      var src = ctx.sources.get(u.source);
      return { k: k, u: u, group: !!src && src.kind === 'group', at: 'selects[' + k + '] (' + u.id + ')' };
    });
    var problems = [];
    function say(p) { if (problems.indexOf(p) < 0) problems.push(p); }
    picks.forEach(function (p) {
      if (p.group) {
        if (!doc.groups.some(function (g) { return g.id === p.u.source; })) say('the program has no ' + p.u.source + '; these units were built for another edit');
      } else if (!doc.sources.some(function (s) { return s.id === p.u.source; })) {
        say('the program has no ' + p.u.source + '; start it from these files first (program_new)');
      }
    });
    if (!problems.length) {
      picks.forEach(function (p) {
        if (!p.group) return;
        p.stretches = O.groupRangesToProgram(doc, p.u.source, [p.u.range]).map(function (r) { return { from: r.from, to: r.to }; });
        var held = p.stretches.reduce(function (t, r) { return t + (r.to - r.from); }, 0);
        var want = lengthOf(p.u);
        if (!p.stretches.length) say(p.at + ' is not in this program; these units were built for another edit');
        else if (held !== want) {
          say(p.at + (secs(held) !== secs(want) ? ' runs ' + secs(held) + ' in this program, not the ' + secs(want) + ' its unit says'
            : ' is not as long in this program as its unit says') + '; these units were built for another edit');
        }
      });
    }
    if (problems.length) return { ok: false, refused: 'not-in-program', why: problems[0], problems: problems };

    var ops = [];
    var cur = doc;
    function apply(name, params, what) {
      var r = O.run(cur, name, params);
      if (!r.ok) {
        var why = 'the program would not take ' + what + ': ' + r.why;
        return { ok: false, refused: 'not-built', why: why, problems: [why] };
      }
      cur = r.doc;
      ops.push({ action: name, params: params, did: r.did });
      return null;
    }
    var multi = [];
    picks.forEach(function (p) { if (p.group) multi = multi.concat(p.stretches); });
    var kept = mergeSpans(multi);
    var total = O.programLength(cur);
    var fail = null;
    if (kept.length && !(kept.length === 1 && kept[0].from === 0 && kept[0].to === total)) {
      fail = apply('keep_only', { ranges: kept.map(function (r) { return { from: r.from, to: r.to }; }) }, 'the moments it keeps');
    } else if (!kept.length && total > 0) {
      fail = apply('ripple_delete', { from: 0, to: total }, 'an empty start');
    }
    if (fail) return fail;
    // Where each kept stretch landed: kept stretches close up in their order.
    var at = 0;
    kept.forEach(function (r) { r.start = at; at += r.to - r.from; });
    function moved(s) {
      for (var i = 0; i < kept.length; i++) {
        if (s.from >= kept[i].from && s.to <= kept[i].to) return { from: kept[i].start + s.from - kept[i].from, to: kept[i].start + s.to - kept[i].from };
      }
      return { from: s.from, to: s.to };
    }
    var end = O.programLength(cur);
    var blocks = [];
    for (var i = 0; i < picks.length; i++) {
      var p = picks[i];
      if (p.group) {
        p.stretches.forEach(function (s) { blocks.push(moved(s)); });
        continue;
      }
      var len = p.u.range.to - p.u.range.from;
      fail = apply('add_clip', {
        sourceId: p.u.source, track: 0, t0: end, srcIn: p.u.range.from, srcOut: p.u.range.to, audioMute: false, id: 'pe' + (p.k + 1),
      }, p.at);
      if (fail) return fail;
      blocks.push({ from: end, to: end + len });
      end += len;
    }
    var sorted = true;
    for (i = 1; i < blocks.length; i++) if (blocks[i].from < blocks[i - 1].from) sorted = false;
    if (!sorted) {
      fail = apply('reorder', { order: blocks }, 'the order');
      if (fail) return fail;
    }
    var bad = verify(doc, cur, pe, table);
    if (bad.length) return { ok: false, refused: 'not-verified', why: bad[0], problems: bad };
    var length = O.programLength(cur);
    var win = windowFor(pe.target_ms);
    var checked = ['Checked: the cut plays the ' + picks.length + (picks.length === 1 ? ' picked moment' : ' picked moments') +
      " in the paper edit's order, opening on " + pe.hook.unit];
    if (list(own(pe, 'exclude'), 100).length) checked.push('Checked: nothing the paper edit excludes is in the cut');
    checked.push('Checked: it runs ' + clock(length) + ', inside ' + clock(win[0]) + ' to ' + clock(win[1]));
    var nom = nominations(cur, pe, table);
    return {
      ok: true, doc: cur, done: ops.map(function (o) { return o.did; }), ops: ops, checked: checked, length_ms: length,
      nominations: nom.placed, sounds_missed: nom.missed,
    };
  }

  // ---- Read-back

  function v1(doc) {
    return doc.clips.filter(function (c) { return c.track === 0 && c.srcOut > c.srcIn; })
      .sort(function (x, y) { return x.t0 - y.t0 || (x.id < y.id ? -1 : x.id > y.id ? 1 : 0); });
  }
  function sourceOf(c) {
    return c.group !== null ? c.group : c.sourceId;
  }

  function verify(before, after, pe, table) {
    var ctx = indexTable(table);
    var b = program(before);
    var a = program(after);
    if (!a || !b) return [UNREADABLE];
    var problems = E.validate(a).slice(0, 1000);
    var wanted = [];
    list(own(pe, 'selects'), 200).forEach(function (s, i) {
      var u = ctx.units.get(own(s, 'unit'));
      if (!u) return;
      var src = ctx.sources.get(u.source);
      var spans = [];
      if (src && src.kind === 'group') {
        v1(b).forEach(function (c) {
          if (c.group !== u.source) return;
          var lo = Math.max(c.srcIn, u.range.from);
          var hi = Math.min(c.srcOut, u.range.to);
          if (hi > lo) spans.push({ source: u.source, from: lo, to: hi, i: i, id: u.id });
        });
      } else spans.push({ source: u.source, from: u.range.from, to: u.range.to, i: i, id: u.id });
      if (!spans.length) problems.push('selects[' + i + '] (' + u.id + ') plays nothing: the program it was cut from does not hold it');
      spans.forEach(function (sp) {
        var last = wanted[wanted.length - 1];
        if (last && last.source === sp.source && last.to === sp.from) last.to = sp.to;
        else wanted.push(sp);
      });
    });
    var played = [];
    var pos = 0;
    v1(a).forEach(function (c) {
      if (c.t0 > pos) problems.push('the cut has nothing on V1 from ' + clock(pos) + ' to ' + clock(c.t0));
      var last = played[played.length - 1];
      var src = sourceOf(c);
      if (last && last.source === src && last.to === c.srcIn && last.end === c.t0) {
        last.to = c.srcOut;
        last.end = c.t0 + c.srcOut - c.srcIn;
      } else played.push({ source: src, from: c.srcIn, to: c.srcOut, at: c.t0, end: c.t0 + c.srcOut - c.srcIn, id: c.id });
      pos = Math.max(pos, c.t0 + c.srcOut - c.srcIn);
    });
    function what(p) {
      return p.source + ' ' + clock(p.from) + ' to ' + clock(p.to);
    }
    for (var j = 0; j < Math.max(wanted.length, played.length); j++) {
      var w = wanted[j];
      var p = played[j];
      if (!p) {
        problems.push('the cut ends before selects[' + w.i + '] (' + w.id + ')');
        break;
      }
      if (!w) {
        problems.push('at ' + clock(p.at) + ' the cut plays ' + what(p) + ', which the paper edit did not pick');
        break;
      }
      if (w.source !== p.source || w.from !== p.from || w.to !== p.to) {
        problems.push(j === 0 ? 'the cut does not open on the hook ' + own(own(pe, 'hook'), 'unit') + '; it opens on ' + what(p)
          : 'at ' + clock(p.at) + ' the cut plays ' + what(p) + ' where the paper edit has selects[' + w.i + '] (' + w.id + ')');
        break;
      }
    }
    list(own(pe, 'exclude'), 100).forEach(function (e, k) {
      var clip = own(e, 'clip');
      var u = ctx.units.get(own(e, 'unit'));
      played.forEach(function (p) {
        var lo;
        if (typeof clip === 'string' && given(e, 'clip')) {
          if (p.source !== clip) return;
          lo = p.from;
        } else if (u && u.source === p.source && overlaps(u.range, p)) lo = Math.max(u.range.from, p.from);
        else return;
        problems.push('at ' + clock(p.at + lo - p.from) + ' the cut shows ' + (u ? u.id : clip) + ', which exclude[' + k + '] takes out');
      });
    });
    var win = windowFor(own(pe, 'target_ms'));
    var len = O.programLength(a);
    if (len < win[0] || len > win[1]) problems.push('the cut came out ' + clock(len) + ', outside ' + clock(win[0]) + ' to ' + clock(win[1]));
    return problems.filter(function (x, i) { return problems.indexOf(x) === i; });
  }

  // ---- Sounds

  function nominations(after, pe, table) {
    var ctx = indexTable(table);
    var doc = program(after);
    var clips = doc ? v1(doc) : [];
    var placed = [];
    var missed = [];
    list(own(pe, 'sounds'), 50).forEach(function (s) {
      var key = given(s, 'unit') ? 'unit' : 't';
      var u = ctx.units.get(own(s, key));
      if (!u) return;
      var src = ctx.sources.get(u.source);
      var group = !!src && src.kind === 'group';
      var pieces = [];
      clips.forEach(function (c) {
        if (group ? c.group !== u.source : c.group !== null || c.sourceId !== u.source) return;
        var lo = Math.max(c.srcIn, u.range.from);
        var hi = Math.min(c.srcOut, u.range.to);
        if (hi > lo) pieces.push({ at: c.t0 + lo - c.srcIn, end: c.t0 + hi - c.srcIn, from: lo });
      });
      pieces.sort(function (x, y) { return x.at - y.at; });
      if (!pieces.length) {
        missed.push(u.id);
        return;
      }
      var what = text(own(s, 'what'));
      var why = text(own(s, 'why'));
      if (key === 't') {
        var hit = pieces.filter(function (p) { return p.from === u.range.from; })[0] || pieces[0];
        placed.push({ unit: u.id, kind: 'hit', at_ms: hit.at, dur_ms: null, what: what, why: why });
      } else {
        var end = pieces[0].end;
        for (var i = 1; i < pieces.length && pieces[i].at === end; i++) end = pieces[i].end;
        placed.push({ unit: u.id, kind: 'under', at_ms: pieces[0].at, dur_ms: end - pieces[0].at, what: what, why: why });
      }
    });
    return { placed: placed, missed: missed };
  }

  var api = {
    VERSION: VERSION, WINDOW_PCT: WINDOW_PCT, ORDER_RULES: ORDER_RULES, SCHEMA: SCHEMA, PROMPT: PROMPT, UNITS: UNITS,
    LEAD_MS: LEAD_MS, PAD_MS: PAD_MS, clock: clock, seconds: secs, windowFor: windowFor, placer: placer, buildUnits: buildUnits,
    summary: summary, validate: validate, assemble: assemble, verify: verify, nominations: nominations,
  };
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  if (root) root.MarlowPaperEdit = api;
})(typeof window !== 'undefined' ? window : null);
