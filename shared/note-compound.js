// Compound notes: one note that asks for several things ("tighten the intro and drop the tangent
// about the dog, keep the laugh") read deterministically into clauses, each with the region it
// names; numbers said in words ("ten dB", "a couple of seconds") read exactly or refused by name;
// exceptions ("cut everything but this") and leading corrections ("nope, cut this"); and the check
// every proposed op passes before anything is applied. The verb table, the note runner and the
// resolution of regions against the transcript live in the page; this file only reads text.
// Published as window.MarlowNoteCompound in a page and as the module's export under node.
(function (root) {
  'use strict';

  var C = typeof module === 'object' && module && module.exports && typeof require === 'function'
    ? require('./checks.js')
    : root && root.MarlowChecks;
  if (!C || typeof C.normaliseText !== 'function') throw new Error('note-compound.js needs checks.js loaded first');
  var finite = C.finite;
  var isRecord = C.isRecord;
  var asText = C.asText;
  var normalise = C.normaliseText;

  var VERSION = 1;

  // Tried in this order at each position; white space is already one space after normalising.
  var SEPARATORS = [', and then ', ', and also ', ', and ', ', then ', ', but ', ', plus ', ', also ', ', ?', '; ?',
    ' and then ', ' and also ', ' and ', ' then ', ' but ', ' also ', ' plus '];
  var SEP_RE = new RegExp(SEPARATORS.join('|'), 'g');

  var FIXED_REGIONS = {
    intro: ['intro', 'introduction', 'opening', 'cold open', 'top', 'beginning'],
    outro: ['outro', 'ending', 'end', 'close', 'closing', 'sign off'],
    laugh: ['laugh', 'laughs', 'laughter'],
    applause: ['applause', 'clapping'],
    gasp: ['gasp', 'gasps'],
  };
  var FIXED_WORDS = ['cold open', 'sign off', 'introduction', 'beginning', 'opening', 'intro', 'outro', 'ending', 'closing',
    'close', 'end', 'top', 'laughter', 'laughs', 'laugh', 'applause', 'clapping', 'gasps', 'gasp'];
  var TOPIC_NOUNS = ['tangent', 'bit', 'part', 'section', 'story', 'chunk', 'segment', 'aside', 'rant'];
  var TOPIC_RE = new RegExp('\\b(?:this|that|the) (' + TOPIC_NOUNS.join('|') + ') (?:about|on|where|with|re) ' +
    "([a-z0-9][a-z0-9 '-]{0,40}?) ?$");
  var FIXED_RE = new RegExp('\\b(?:this|that|the) (' + FIXED_WORDS.join('|') + ')\\b');
  // Time at an end of the program and clips by their place; a clip number past this is no clip.
  var TIME_UNITS = '(seconds?|secs?|minutes?|mins?|milliseconds?|millis|ms)';
  var SPAN_RE = new RegExp('\\b(?:the )?(first|last|opening|final) ((?:[a-z0-9.,+\'-]+ ){0,8}?)?' + TIME_UNITS + '\\b');
  // A stretch between two times on the program's clock: "from 1:00 to 1:10", "between 0:05 and 0:20".
  var CLOCK = '((?:\\d{1,2}:)?\\d{1,3}:[0-5]\\d(?:\\.\\d{1,3})?)';
  var RANGE_RE = new RegExp('\\b(?:from ' + CLOCK + ' (?:to|until|till|through) ' + CLOCK + '|between ' + CLOCK + ' and ' + CLOCK + ')(?![0-9:.])');
  var ORDINALS = {
    first: 1, second: 2, third: 3, fourth: 4, fifth: 5, sixth: 6, seventh: 7, eighth: 8, ninth: 9, tenth: 10,
    eleventh: 11, twelfth: 12,
  };
  var CLIP_NUMBER_MAX = 100000;
  var CLIP_ORDINAL_RE = new RegExp('\\b(?:this|that|the) (' + Object.keys(ORDINALS).join('|') +
    '|next|previous|last|[0-9]{1,6}(?:st|nd|rd|th)) (?:clip|shot)\\b');
  var CLIP_NUMBER_RE = /\b(?:the )?(?:clip|shot) (?:number )?([0-9]{1,6}|one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve)\b/;
  // An article left dangling at the end ("the tangent about the") goes too: a topic of "the"
  // would name nothing the page could find.
  var SUBJECT_FILLER_RE = /\b(?:the|a|an|my|his|her|their)(?: +|$)/g;

  var ONES = {
    zero: 0, one: 1, two: 2, three: 3, four: 4, five: 5, six: 6, seven: 7, eight: 8, nine: 9, ten: 10, eleven: 11,
    twelve: 12, thirteen: 13, fourteen: 14, fifteen: 15, sixteen: 16, seventeen: 17, eighteen: 18, nineteen: 19,
  };
  var TENS = { twenty: 20, thirty: 30, forty: 40, fifty: 50, sixty: 60, seventy: 70, eighty: 80, ninety: 90 };
  var VAGUE = {
    'a couple of': 2, 'a couple': 2, 'couple of': 2, couple: 2, 'a few': 3, few: 3, 'a handful of': 5, 'half a': 0.5, half: 0.5,
  };
  var UNITS = {
    db: ['db', 1], dbs: ['db', 1], decibel: ['db', 1], decibels: ['db', 1],
    '%': ['percent', 1], percent: ['percent', 1], pct: ['percent', 1],
    frame: ['frames', 1], frames: ['frames', 1], fps: ['frames', 1],
    millisecond: ['ms', 1], milliseconds: ['ms', 1], millis: ['ms', 1], msec: ['ms', 1], msecs: ['ms', 1], ms: ['ms', 1],
    minute: ['ms', 60000], minutes: ['ms', 60000], min: ['ms', 60000], mins: ['ms', 60000],
    second: ['ms', 1000], seconds: ['ms', 1000], sec: ['ms', 1000], secs: ['ms', 1000],
  };
  // The longest run of number words a person says before a unit ("minus nine hundred and ninety
  // nine thousand ... point five"); a run is looked for no further back than this.
  var MAX_NUMBER_RUN = 16;

  var DEICTICS = ['this', 'that', 'these', 'those', 'it', 'them', 'here'];
  var SCOPE = '(?:everything|all|the rest|it all|the whole thing)';
  var SCOPE_END_RE = new RegExp('\\b' + SCOPE + '$');
  var EXCEPT_LEAD_RE = /^(?:but|except for|except|apart from|other than|besides) /;
  var EXCEPT_SEP_RE = /^[ ,;]*(?:but|except for|except|apart from|other than|besides) +$/;
  var DEICTIC = '(?:this|that|these|those|it|them|here)\\b';
  // Notes are a line long; the words between the scope and the exception are bounded so a long
  // paste of scope words stays a linear scan.
  var BETWEEN = '[^.]{0,400}?';
  var EXCEPT_SWEEP_RE = new RegExp('\\b' + SCOPE + '\\b' + BETWEEN + '\\b(?:but|except for|except|apart from|other than|besides) (?:for )?' + DEICTIC);
  var EVERYTHING_RE = /\b(?:everything|all)\b/;
  var EXCEPT_PLAIN_RE = new RegExp('\\b(?:but|except for|except|apart from|other than) (?:for )?' + DEICTIC);
  var EXCEPT_REGION_RE = new RegExp('\\b' + SCOPE + '\\b' + BETWEEN + '\\b(?:but|except|apart from|other than|besides) (?:for )?(.*)$');

  var CORRECTION_FREE_RE = /^(?:nope|nah|wrong|scratch that|undo that|not that)\b[ ,.-]*/;
  var CORRECTION_PUNCT_RE = /^(?:no|actually|wait|hold on|never mind|nevermind|forget that) *[,.]+ */;

  function has(map, key) {
    return Object.prototype.hasOwnProperty.call(map, key);
  }

  // ---- Fragments and clauses.

  function splitFragments(text) {
    var t = normalise(text);
    var out = [];
    var from = 0;
    var sep = '';
    SEP_RE.lastIndex = 0;
    var m;
    while ((m = SEP_RE.exec(t)) !== null) {
      push(t.slice(from, m.index));
      sep = m[0];
      from = m.index + m[0].length;
    }
    push(t.slice(from));
    function push(piece) {
      var p = piece.trim();
      if (out.length === 0 || p !== '') out.push({ text: p, sep: out.length === 0 ? '' : sep });
    }
    return out;
  }

  function fragmentList(fragments) {
    if (!Array.isArray(fragments)) return [];
    var out = [];
    for (var i = 0; i < fragments.length; i++) {
      var f = fragments[i];
      if (isRecord(f)) out.push({ text: asText(f.text), sep: asText(f.sep) });
    }
    return out;
  }

  function isBare(tail) {
    var t = tail.replace(/^for /, '');
    if (DEICTICS.indexOf(t) >= 0) return true;
    var region = parseRegion(t);
    return !!region && DEICTICS.indexOf(rewriteClause(t, region)) >= 0;
  }

  function glueExceptions(fragments) {
    var list = fragmentList(fragments);
    var out = [];
    for (var i = 0; i < list.length; i++) {
      var f = list[i];
      var prev = out[out.length - 1];
      var lead = EXCEPT_LEAD_RE.exec(f.text);
      var exception = !!lead || EXCEPT_SEP_RE.test(f.sep);
      var tail = lead ? f.text.slice(lead[0].length).trim() : f.text;
      if (prev && exception && SCOPE_END_RE.test(prev.text) && isBare(tail)) {
        prev.text = prev.text + f.sep + f.text;
      } else {
        out.push({ text: f.text, sep: f.sep });
      }
    }
    return out;
  }

  function composeClauses(fragments, asks) {
    var list = fragmentList(fragments);
    if (list.length <= 1) return list;
    var out = [list[0]];
    for (var i = 1; i < list.length; i++) {
      var named = false;
      if (typeof asks === 'function') {
        try {
          named = asks(list[i].text) === true;
        } catch (e) {
          named = false;
        }
      }
      if (named) out.push(list[i]);
      else out[out.length - 1] = { text: out[out.length - 1].text + list[i].sep + list[i].text, sep: out[out.length - 1].sep };
    }
    return out;
  }

  function clausesOf(text, asks) {
    return composeClauses(glueExceptions(splitFragments(text)), asks);
  }

  // ---- Regions.

  function fixedKey(word) {
    for (var key in FIXED_REGIONS) if (FIXED_REGIONS[key].indexOf(word) >= 0) return key;
    return null;
  }

  // A stretch of time at one end of the program: "the first ten seconds", "the last 2 minutes",
  // "the first minute". The amount is read as any amount is; one that cannot be read is carried
  // as a refusal, so the note is refused rather than read as the whole program.
  function spanRegion(t) {
    var m = SPAN_RE.exec(t);
    if (!m) return null;
    var key = m[1] === 'last' || m[1] === 'final' ? 'last' : 'first';
    var amount = m[2] ? m[2].trim() : '';
    var unit = UNITS[m[3]];
    var region = { kind: 'span', key: key, topic: '', phrase: m[0], ms: null };
    if (amount === '') {
      region.ms = unit[1];
      return region;
    }
    var got = readAmount(amount + ' ' + m[3]);
    if (got.kind === 'refuse') region.refused = got.reason;
    else if (got.kind === 'exact' && got.unit === 'ms' && finite(got.value) && got.value > 0) region.ms = Math.round(got.value);
    else region.refused = 'I could not read "' + amount + '" as a length of time';
    return region;
  }
  // h:mm:ss or m:ss with up to three decimals, in ms.
  function clockMs(text) {
    var parts = text.split(':');
    var sec = Number(parts.pop());
    var min = Number(parts.pop());
    var hours = parts.length ? Number(parts.pop()) : 0;
    return Math.round(((hours * 60 + min) * 60 + sec) * 1000);
  }
  function rangeRegion(t) {
    var m = RANGE_RE.exec(t);
    if (!m) return null;
    var a = clockMs(m[1] || m[3]);
    var b = clockMs(m[2] || m[4]);
    var region = { kind: 'span', key: 'range', topic: '', phrase: m[0], ms: b - a, from_ms: a };
    if (!(b > a)) region.refused = 'The stretch ' + (m[1] || m[3]) + ' to ' + (m[2] || m[4]) + ' ends before it starts';
    return region;
  }
  // A clip named by its place: "the second clip", "the last clip", "clip 3", "the next clip".
  function clipRegion(t) {
    var m = CLIP_ORDINAL_RE.exec(t);
    if (m) {
      var word = m[1];
      if (word === 'next' || word === 'previous' || word === 'last') return { kind: 'clip', key: word, n: 0, topic: '', phrase: m[0] };
      var n = has(ORDINALS, word) ? ORDINALS[word] : parseInt(word, 10);
      if (n >= 1 && n <= CLIP_NUMBER_MAX) return { kind: 'clip', key: 'number', n: n, topic: '', phrase: m[0] };
      return null;
    }
    var c = CLIP_NUMBER_RE.exec(t);
    if (!c) return null;
    var k = has(ONES, c[1]) ? ONES[c[1]] : parseInt(c[1], 10);
    if (!(k >= 1 && k <= CLIP_NUMBER_MAX)) return null;
    return { kind: 'clip', key: 'number', n: k, topic: '', phrase: c[0] };
  }

  function parseRegion(text) {
    var t = normalise(text);
    var m = TOPIC_RE.exec(t);
    if (m) {
      var subject = m[2].replace(SUBJECT_FILLER_RE, '').replace(/ +/g, ' ').trim();
      if (subject !== '') return { kind: 'topic', key: m[1], topic: subject, phrase: m[0].trim() };
    }
    var span = rangeRegion(t) || spanRegion(t);
    if (span) return span;
    var clip = clipRegion(t);
    if (clip) return clip;
    var f = FIXED_RE.exec(t);
    if (f) return { kind: 'fixed', key: fixedKey(f[1]), topic: '', phrase: f[0] };
    return null;
  }

  function rewriteClause(text, region) {
    var t = normalise(text);
    var phrase = isRecord(region) ? asText(region.phrase) : '';
    if (phrase === '') return t;
    var at = t.indexOf(phrase);
    if (at < 0) return t;
    return (t.slice(0, at) + 'this ' + t.slice(at + phrase.length)).replace(/ +/g, ' ').trim();
  }

  // ---- Numbers said in words.

  // A full stop or comma inside a token is a decimal point ("1.5"); at the end of a word it closes
  // the sentence or the clause ("six db.") and stands as a token of its own, as a lone one does.
  function tokens(text) {
    var t = normalise(text).replace(/%/g, ' % ').replace(/-/g, ' ');
    var out = [];
    t.split(/[^a-z0-9%.,+']+/).forEach(function (s) {
      var end = /[.,]+$/.exec(s);
      if (end && end.index > 0) {
        out.push(s.slice(0, end.index), end[0]);
      } else if (s !== '') {
        out.push(s);
      }
    });
    return out;
  }

  function unitOf(token) {
    var t = asText(token);
    if (!has(UNITS, t)) return null;
    return { unit: UNITS[t][0], factor: UNITS[t][1] };
  }

  var CLEAN_NUMBER_RE = /^[+-]?\d+(?:\.\d+)?$/;

  function isNumberWord(t) {
    return has(ONES, t) || has(TENS, t) || t === 'hundred' || t === 'thousand';
  }

  function looksNumericButIsnt(token) {
    var t = asText(token);
    if (CLEAN_NUMBER_RE.test(t)) return false;
    if (/^[+-]?\d/.test(t)) return true;
    return /^[a-z]+(?:ty|teen)$/.test(t) && !isNumberWord(t);
  }

  function readNumberWords(toks, position) {
    if (!Array.isArray(toks)) return null;
    var start = typeof position === 'number' && isFinite(position) ? Math.max(0, Math.floor(position)) : 0;
    var i = start;
    var sign = 1;
    if (toks[i] === 'minus' || toks[i] === 'negative') {
      sign = -1;
      i++;
    }
    for (var len = 3; len >= 1; len--) {
      if (i + len > toks.length) continue;
      var phrase = toks.slice(i, i + len).join(' ');
      if (has(VAGUE, phrase)) {
        var used = len;
        if (VAGUE[phrase] === 0.5 && toks[i + len] === 'a') used++;
        return { value: sign * VAGUE[phrase], used: i - start + used };
      }
    }
    var total = 0;
    var chunk = 0;
    var any = false;
    while (i < toks.length) {
      var tok = toks[i];
      var next = toks[i + 1];
      if (tok === 'and' && any && next !== undefined && (isNumberWord(next) || next === 'point')) {
        i++;
      } else if (tok === 'a' && !any && (next === 'hundred' || next === 'thousand')) {
        chunk = 1;
        any = true;
        i++;
      } else if (has(ONES, tok) || has(TENS, tok)) {
        chunk += has(ONES, tok) ? ONES[tok] : TENS[tok];
        any = true;
        i++;
      } else if (tok === 'hundred' && any) {
        chunk = (chunk || 1) * 100;
        i++;
      } else if (tok === 'thousand' && any) {
        total += (chunk || 1) * 1000;
        chunk = 0;
        i++;
      } else if (tok === 'point' && has(ONES, next) && ONES[next] < 10) {
        chunk += ONES[next] / 10;
        any = true;
        i += 2;
      } else {
        break;
      }
    }
    if (!any) return null;
    return { value: sign * (total + chunk), used: i - start };
  }

  function readAmount(text) {
    var toks = tokens(text);
    for (var i = 1; i < toks.length; i++) {
      var u = unitOf(toks[i]);
      if (!u) continue;
      var prev = toks[i - 1];
      if (CLEAN_NUMBER_RE.test(prev)) {
        var n = Number(prev) * u.factor;
        // Forty digits are a number in shape only: refused by name rather than applied as Infinity.
        if (!isFinite(n)) return refuseToken(prev, toks[i]);
        return { kind: 'exact', unit: u.unit, value: n, raw: prev + ' ' + toks[i], spelled: false };
      }
      if (looksNumericButIsnt(prev)) return refuseToken(prev, toks[i]);
      for (var s = Math.max(0, i - MAX_NUMBER_RUN); s < i; s++) {
        var r = readNumberWords(toks, s);
        if (r && s + r.used === i) {
          return { kind: 'exact', unit: u.unit, value: r.value * u.factor, raw: toks.slice(s, i + 1).join(' '), spelled: true };
        }
      }
      if (prev === 'a' || prev === 'an') return { kind: 'exact', unit: u.unit, value: u.factor, raw: prev + ' ' + toks[i], spelled: true };
    }
    return { kind: 'none' };
  }

  function refuseToken(token, unit) {
    return { kind: 'refuse', token: token, unit: unit, reason: 'I could not read "' + token + '" as a number' };
  }

  function bareNumber(text) {
    var toks = tokens(text);
    for (var k = 0; k < toks.length; k++) if (unitOf(toks[k])) return null;
    if (/\d *: *\d/.test(normalise(text))) return null;
    for (var i = 0; i < toks.length; i++) {
      var t = toks[i];
      if (CLEAN_NUMBER_RE.test(t) || looksNumericButIsnt(t)) return t;
      if (t === 'a' || t === 'an') continue;
      var r = readNumberWords(toks, i);
      if (r) return toks.slice(i, i + r.used).join(' ');
    }
    return null;
  }

  // ---- The check every proposed op passes.

  function verifyOps(ops, options) {
    var opts = isRecord(options) ? options : {};
    var allowed = Array.isArray(opts.allowed) ? opts.allowed.filter(function (v) {
      return typeof v === 'string';
    }) : [];
    var named = isRecord(opts.region) ? opts.region : null;
    var tol = finite(opts.tolMs) && opts.tolMs > 0 ? opts.tolMs : 0;
    var list = Array.isArray(ops) ? ops : [ops];
    var accepted = [];
    var rejected = [];
    for (var i = 0; i < list.length; i++) {
      var why = whyRejected(list[i], allowed, named, tol);
      if (why) rejected.push({ op: list[i], why: why });
      else accepted.push(list[i]);
    }
    return { ok: rejected.length === 0, ops: accepted, rejected: rejected };
  }

  function whyRejected(op, allowed, named, tol) {
    if (!isRecord(op)) return 'not an op';
    if (typeof op.verb !== 'string' || op.verb === '') return 'no verb named';
    var verb = '"' + op.verb + '"';
    if (allowed.indexOf(op.verb) < 0) return 'the verb ' + verb + ' is not in this app';
    if (typeof op.reason !== 'string' || op.reason.trim() === '') return 'the op ' + verb + ' carries no reason';
    if (!finite(op.at_ms) || op.at_ms < 0) return 'the op ' + verb + ' carries no timecode';
    if (named && op.region !== undefined && op.region !== null) {
      var r = op.region;
      if (!isRecord(r) || !finite(r.a) || !finite(r.b) || r.b < r.a) return 'the op ' + verb + ' carries a region that is not a range';
      // A named region without finite ends bounds nothing, so no op region can be shown to lie in it.
      if (!finite(named.a) || !finite(named.b) || r.a < named.a - tol || r.b > named.b + tol) {
        return 'the op ' + verb + ' reaches outside the part of the program the note named';
      }
    }
    return null;
  }

  // ---- Exceptions and corrections.

  function parseExcept(text) {
    var t = normalise(text);
    var m = EXCEPT_SWEEP_RE.exec(t);
    if (!m && EVERYTHING_RE.test(t)) m = EXCEPT_PLAIN_RE.exec(t);
    if (m) return { except: true, keep: 'selection', region: null, phrase: m[0] };
    var r = EXCEPT_REGION_RE.exec(t);
    if (r) {
      var region = parseRegion(r[1]);
      if (region) return { except: true, keep: 'region', region: region, phrase: r[0] };
    }
    return null;
  }

  function parseCorrection(text) {
    var t = normalise(text);
    var m = CORRECTION_FREE_RE.exec(t) || CORRECTION_PUNCT_RE.exec(t);
    if (!m) return null;
    var rest = t.slice(m[0].length).trim();
    if (rest === '') return null;
    return { cue: m[0].replace(/[ ,.-]+$/, ''), rest: rest };
  }

  var api = {
    VERSION: VERSION,
    SEP_RE: SEP_RE,
    FIXED_REGIONS: FIXED_REGIONS,
    ONES: ONES,
    TENS: TENS,
    VAGUE: VAGUE,
    normalise: normalise,
    splitFragments: splitFragments,
    glueExceptions: glueExceptions,
    composeClauses: composeClauses,
    clausesOf: clausesOf,
    parseRegion: parseRegion,
    rewriteClause: rewriteClause,
    looksNumericButIsnt: looksNumericButIsnt,
    readNumberWords: readNumberWords,
    unitOf: unitOf,
    tokens: tokens,
    readAmount: readAmount,
    bareNumber: bareNumber,
    verifyOps: verifyOps,
    parseExcept: parseExcept,
    parseCorrection: parseCorrection,
  };
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  if (root) root.MarlowNoteCompound = api;
})(typeof window !== 'undefined' ? window : null);
