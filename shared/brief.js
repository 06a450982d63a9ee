// The typed brief: one sentence said the way a person says it to an editor ("a four minute cut for
// strangers, lead with the funniest moment, keep it punchy") read into a small typed ledger, or one
// question back when the sentence states something this reader cannot resolve. Rules over closed
// vocabularies only, so the same sentence gives the same ledger on any machine; a constraint that
// cannot be resolved is never guessed at and never dropped. Also says what a ledger does to the shot
// clock, the pause trim, the multi-camera cadence, the caption preset and the music bed.
// Published as window.MarlowBrief in a page and as the module's export under node.
(function (root) {
  'use strict';

  var VERSION = 1;

  var FIELDS = [
    { name: 'target_length_ms', kind: 'ms', vocabulary: null },
    { name: 'target_range_ms', kind: 'ms_range', vocabulary: null },
    { name: 'audience', kind: 'token', vocabulary: ['strangers', 'regulars', 'investors', 'clients', 'the_room'] },
    { name: 'lead_with', kind: 'token', vocabulary: ['strongest_story', 'funniest_moment', 'the_hook', 'chronological'] },
    {
      name: 'tone',
      kind: 'token_set',
      vocabulary: ['funny', 'serious', 'warm', 'punchy', 'calm', 'dry', 'dramatic', 'hopeful', 'urgent', 'intimate'],
    },
    { name: 'pace', kind: 'token', vocabulary: ['fast', 'medium', 'slow'] },
    { name: 'form', kind: 'token', vocabulary: ['cold_open', 'trailer', 'teaser', 'recap', 'highlight_reel', 'full_episode'] },
    { name: 'do_not_touch', kind: 'protection_list', vocabulary: null },
  ];
  var FIELD_NAMES = FIELDS.map(function (f) {
    return f.name;
  });
  var TONES = FIELDS[4].vocabulary;
  var LEAD_TOKENS = FIELDS[3].vocabulary;

  var SHIPPED_STYLE = {
    pictureMinMs: 3500,
    pictureTargetMs: 7000,
    pictureMaxMs: 13000,
    cleanMinGapMs: 650,
    multicamMinShotMs: 3000,
    multicamMaxShotMs: 8000,
    holdOnSpeakerMs: 20000,
    reactionAfterMs: 7000,
    reactionLenMs: 2200,
    captionStyle: 'pop',
    bed: 'none',
  };
  var STYLE_PARAMS = [
    'pictureMinMs',
    'pictureTargetMs',
    'pictureMaxMs',
    'cleanMinGapMs',
    'multicamMinShotMs',
    'multicamMaxShotMs',
    'holdOnSpeakerMs',
    'reactionAfterMs',
    'reactionLenMs',
    'captionStyle',
    'bed',
  ];
  var CAPTION_PRESETS = ['pop', 'bounce', 'rise'];
  var TONE_STYLE = {
    punchy: { pace: 0.7, pause: 0.6, caption: 'pop', bed: 'driving', priority: 1 },
    urgent: { pace: 0.75, pause: 0.55, caption: 'pop', bed: 'driving', priority: 2 },
    funny: { pace: 0.85, pause: 0.8, caption: 'bounce', bed: 'none', priority: 3 },
    dramatic: { pace: 1.15, pause: 1.2, caption: 'rise', bed: 'swell', priority: 4 },
    hopeful: { pace: 0.95, pause: 0.9, caption: 'bounce', bed: 'bright', priority: 5 },
    dry: { pace: 0.9, pause: 1.15, caption: 'rise', bed: 'none', priority: 6 },
    serious: { pace: 1.1, pause: 1.05, caption: 'rise', bed: 'none', priority: 7 },
    warm: { pace: 1.15, pause: 1.25, caption: 'rise', bed: 'soft', priority: 8 },
    intimate: { pace: 1.25, pause: 1.35, caption: 'rise', bed: 'soft', priority: 9 },
    calm: { pace: 1.3, pause: 1.4, caption: 'rise', bed: 'soft', priority: 10 },
  };
  var PACE_SCALE = { fast: 0.6, medium: 1.0, slow: 1.4 };
  var PACE_GAP = { fast: 400, medium: 650, slow: 1200 };
  // Twice the numbers block's 400 ms minimum shot.
  var SHOT_FLOOR_MS = 800;
  var SCALE_MIN = 0.4;
  var SCALE_MAX = 2.2;

  var PACING = {
    fast: { pictureMinMs: 2100, pictureTargetMs: 4200, pictureMaxMs: 7800, cleanMinGapMs: 400, why: 'the brief asked for a fast pace' },
    slow: { pictureMinMs: 4900, pictureTargetMs: 9800, pictureMaxMs: 18200, cleanMinGapMs: 1200, why: 'the brief asked to let it breathe' },
    medium: { pictureMinMs: 3500, pictureTargetMs: 7000, pictureMaxMs: 13000, cleanMinGapMs: 650, why: 'the brief asked for a natural pace' },
  };

  // ---- Phrase lists. Every pattern is case-insensitive and anchored on word boundaries; none
  // nests a quantifier inside another, so a long sentence costs a linear scan per pattern.

  var ONES = ['one', 'two', 'three', 'four', 'five', 'six', 'seven', 'eight', 'nine'];
  var WORD_VALUE = {
    zero: 0, a: 1, an: 1, one: 1, two: 2, three: 3, four: 4, five: 5, six: 6, seven: 7, eight: 8, nine: 9, ten: 10,
    eleven: 11, twelve: 12, thirteen: 13, fourteen: 14, fifteen: 15, sixteen: 16, seventeen: 17, eighteen: 18,
    nineteen: 19, twenty: 20, thirty: 30, forty: 40, fifty: 50, sixty: 60, seventy: 70, eighty: 80, ninety: 90,
  };
  var TENS_WORDS = ['twenty', 'thirty', 'forty', 'fifty', 'sixty', 'seventy', 'eighty', 'ninety'];
  function longestFirst(list) {
    return list.slice().sort(function (x, y) {
      return y.length - x.length || (x < y ? -1 : x > y ? 1 : 0);
    });
  }
  var SINGLE_WORDS = longestFirst(Object.keys(WORD_VALUE)).join('|');
  var COMPOUND = '(?:' + TENS_WORDS.join('|') + ')(?:-|\\s+)(?:' + ONES.join('|') + ')\\b';
  var DIGITS = '\\d+(?:\\.\\d+)?';
  var NUM = '(?:' + DIGITS + '|' + COMPOUND + '|(?:' + SINGLE_WORDS + ')\\b)';
  var UNIT = '(hours|hour|hrs|hr|minutes|minute|mins|min|seconds|second|secs|sec)\\b';
  var UNIT_MS = { hour: 3600000, hr: 3600000, minute: 60000, min: 60000, second: 1000, sec: 1000 };
  var HALF = '(\\s*(?:and\\s+a\\s+half|1\\/2|\\.5))?';

  // "a minute and a half": the half may follow the unit as well as come before it.
  var LENGTH_RE = new RegExp('\\b(' + NUM + ')' + HALF + '[\\s-]*' + UNIT + '(\\s+and\\s+a\\s+half)?', 'gi');
  // "half a minute", "half an hour".
  var HALF_OF_RE = new RegExp('\\bhalf\\s+(?:a|an)\\s+' + UNIT, 'gi');
  // Digits before a unit in a form this reader does not take ("1e3 minutes", "5x minutes"): asked
  // about, never dropped and never guessed.
  var ODD_LENGTH_RE = new RegExp('(?:^|[^0-9a-z.])([0-9][0-9a-z.+]*)[\\s-]*' + UNIT, 'gi');
  var RANGE_RE = new RegExp(
    '\\b(?:(' + DIGITS + ')\\s*-\\s*(' + DIGITS + ')' +
      '|(' + NUM + ')(?:\\s+(?:to|through)\\s+|\\s*[\\u2013\\u2014]\\s*|\\s+-\\s+)(' + NUM + '))[\\s-]*' + UNIT,
    'gi'
  );

  var DONT = "(?:don['\\u2019]t|do\\s+not|dont|donot|do\\s+nt)";
  var AUDIENCES = [
    ['strangers', new RegExp('\\bfor\\s+(?:strangers|a\\s+cold\\s+audience|newcomers|new\\s+viewers|people\\s+who\\s+' + DONT + '\\s+know\\s+(?:us|the\\s+show))\\b', 'i')],
    ['regulars', /\bfor\s+(?:regulars|fans|subscribers|the\s+regulars|our\s+audience)\b/i],
    ['investors', /\bfor\s+investors\b/i],
    ['clients', /\bfor\s+(?:a\s+)?clients?\b/i],
    ['the_room', /\bfor\s+the\s+room\b/i],
  ];

  var LEAD_CLAUSE_RE = /\b(?:leading|lead|led|opening|open|starting|start|beginning|begin)\s+(?:with|on)\b([^,.;:]*)/gi;
  var LEAD_OBJECTS = [
    ['strongest_story', /^(?:the )?(?:strongest|best|biggest)(?: (?:story|moment|beat|bit|thing))?$/],
    ['funniest_moment', /^(?:the )?(?:funniest|hardest laugh)(?: (?:moment|beat|bit|line))?$/],
    ['the_hook', /^(?:the )?hook$/],
    ['chronological', /^(?:the )?(?:beginning|top|start)$/],
  ];
  var CHRONOLOGICAL_RE = /\b(?:chronologically|chronological|in\s+order|in\s+sequence|straight\s+through|from\s+the\s+top)\b/i;

  var TONE_WORDS = {
    funny: /\b(?:funny|funnier|light|comedic|playful)\b/i,
    serious: /\b(?:serious|straight|sober)\b/i,
    warm: /\b(?:warm|warmer|friendly|generous)\b/i,
    punchy: /\b(?:punchy|snappy\s+tone|bold)\b/i,
    calm: /\b(?:calm|steady|measured)\b/i,
    dry: /\b(?:dry|deadpan|understated)\b/i,
    dramatic: /\b(?:dramatic|tense|cinematic)\b/i,
    hopeful: /\b(?:hopeful|optimistic|upbeat)\b/i,
    urgent: /\b(?:urgent|breathless)\b/i,
    intimate: /\b(?:intimate|personal|close)\b/i,
  };
  var NEAR_TONE_WORDS = ['hype', 'hyped', 'hypey', 'gritty', 'moody', 'epic', 'edgy', 'quirky', 'raw', 'chill', 'sad',
    'angry', 'aggressive', 'wholesome', 'nostalgic', 'cozy', 'slick', 'elegant', 'wild', 'zany', 'somber', 'melancholy',
    'goofy', 'snarky', 'sassy', 'inspirational', 'motivational', 'vibey', 'gloomy', 'whimsical', 'grungy', 'gentle',
    'savage', 'unhinged'];
  var CRAFT_NOUNS = ['footage', 'clip', 'clips', 'file', 'files', 'audio', 'track', 'tracks', 'take', 'takes', 'feed',
    'feeds', 'tape', 'b-roll', 'broll', 'recording', 'recordings', 'source', 'sources', 'asset', 'assets', 'import',
    'imports', 'fade', 'fades', 'crossfade', 'crossfades'];
  var NEAR_ALT = longestFirst(NEAR_TONE_WORDS).join('|');
  // Source-side words: "raw footage" and "a gentle crossfade" describe the material, not the feel.
  var NEAR_TONE_CRAFT_RE = new RegExp('\\b(?:' + NEAR_ALT + ')\\s+(?:' + longestFirst(CRAFT_NOUNS).join('|') + ')\\b', 'gi');
  var NEAR_TONE_RE = new RegExp('\\b(' + NEAR_ALT + ')\\b', 'i');

  var FAST_RE = /\b(?:fast|quickly|quick|snappy|tighten|tight|brisk|no\s+air|keep\s+it\s+moving)\b/gi;
  var SLOW_RE = /\b(?:slower|slowly|slow|relaxed|patient|unhurried|let\s+it\s+breathe|breathe|give\s+it\s+room)\b/gi;
  var MEDIUM_RE = /\b(?:medium|normal|natural)\s+pace\b/i;

  var FORMS = [
    ['cold_open', /\bcold\s+open\b/i],
    ['trailer', /\btrailer\b/i],
    ['teaser', /\bteaser\b/i],
    ['recap', /\brecap\b/i],
    ['highlight_reel', /\bhighlights?(?:\s+reel)?\b/i],
    ['full_episode', /\b(?:full|whole)\s+episode\b/i],
  ];

  var PROTECT_TOUCH_RE = new RegExp('\\b(?:' + DONT + '|never)\\s+(?:touch|cut|trim|change|clip|edit|move)\\b([^,.;]*)', 'gi');
  // The other two clauses take the shortest object up to their closing word; they are scanned with
  // two cursors (see protectionClauses) so a sentence of many openers and no closer stays linear.
  var PROTECT_PAIRS = [
    [/\bleave\b/gi, /\b(?:alone|as\s+is|untouched|intact)\b/gi],
    [/\bkeep\b/gi, /\b(?:intact|whole|as\s+is|uncut)\b/gi],
  ];
  var TIMECODE_RE = /\b(\d{1,2}):([0-5]\d)(?::([0-5]\d))?\b/g;
  var REGION_OPENING_RE = /\b(?:the\s+)?(?:cold\s+open|opening|introduction|intro|first\s+minute)\b/i;
  var REGION_ENDING_RE = /\b(?:the\s+)?(?:ending|outro|last\s+minute|sign-off|signoff|sign\s+off)\b/i;
  var QUOTED_RE = /["'\u201c\u201d]([^"'\u201c\u201d]{3,})["'\u201c\u201d]/;

  var Q = {
    empty: 'What is this cut for? One sentence is enough: how long, who it is for, and what to lead with.',
    noLength: 'The brief asks for a cut of no length. How long should it be?',
    tooLong: 'The brief asks for a length too large to cut to. How long should it be?',
    leadTail: ' I cannot turn that into a rule I can apply. Do you mean the strongest moment, the funniest moment, the hook, the beginning, or a timecode?',
    locateTail: '. Where is that? Give me a timecode range like 03:10 to 04:00, or say the opening or the ending.',
  };

  // ---- Small helpers.

  function hex8(n) {
    var s = (n >>> 0).toString(16);
    return '00000000'.slice(s.length) + s;
  }

  // 32-bit FNV-1a over the UTF-16 code units of a text.
  function fnv1a32(text) {
    var h = 2166136261;
    for (var i = 0; i < text.length; i++) {
      h ^= text.charCodeAt(i);
      h = Math.imul(h, 16777619) >>> 0;
    }
    return hex8(h);
  }

  // Canonical JSON: sorted keys, no white space, undefined as null. A value met again on its own
  // path, or nested past MAX_DEPTH, is written as null, so no value makes this recurse without end.
  var MAX_DEPTH = 64;
  function canonical(value) {
    var path = [];
    function write(v, depth) {
      if (v === undefined || v === null || typeof v === 'function' || typeof v === 'symbol') return 'null';
      if (typeof v === 'bigint') return v.toString();
      if (typeof v !== 'object') return JSON.stringify(v);
      if (depth >= MAX_DEPTH || path.indexOf(v) >= 0) return 'null';
      path.push(v);
      var out;
      if (Array.isArray(v)) {
        var parts = [];
        for (var i = 0; i < v.length; i++) parts.push(write(v[i], depth + 1));
        out = '[' + parts.join(',') + ']';
      } else {
        var keys = Object.keys(v).sort();
        var fields = [];
        for (var k = 0; k < keys.length; k++) fields.push(JSON.stringify(keys[k]) + ':' + write(v[keys[k]], depth + 1));
        out = '{' + fields.join(',') + '}';
      }
      path.pop();
      return out;
    }
    return write(value, 0);
  }

  function emptyConstraints() {
    return {
      target_length_ms: null,
      target_range_ms: null,
      audience: null,
      lead_with: null,
      tone: [],
      pace: null,
      form: null,
      do_not_touch: [],
    };
  }

  function ledgerId(ledger) {
    if (!ledger || typeof ledger !== 'object' || !ledger.constraints || typeof ledger.constraints !== 'object') return null;
    return fnv1a32(canonical(ledger.constraints));
  }

  function plural(n, one, many) {
    return n + (n === 1 ? one : many);
  }

  function human(ms) {
    var n = Number(ms);
    if (!isFinite(n)) n = 0;
    if (n % 3600000 === 0) return plural(n / 3600000, ' hour', ' hours');
    if (n % 60000 === 0) return plural(n / 60000, ' minute', ' minutes');
    return plural(Math.round(n / 1000), ' second', ' seconds');
  }

  function quoted(s) {
    return '"' + s + '"';
  }

  function collapse(s) {
    return s.replace(/\s+/g, ' ').trim();
  }

  function evidence(m) {
    return { text: m[0], start: m.index, end: m.index + m[0].length };
  }

  function refuse(field, reason, question, candidates) {
    return { ok: false, refusal: { field: field, reason: reason, question: question, candidates: candidates || [] } };
  }

  function numberValue(text) {
    var t = collapse(text.toLowerCase());
    if (/^\d/.test(t)) return Number(t);
    if (Object.prototype.hasOwnProperty.call(WORD_VALUE, t)) return WORD_VALUE[t];
    var parts = t.split(/[-\s]/);
    return WORD_VALUE[parts[0]] + WORD_VALUE[parts[1]];
  }

  function unitMs(word) {
    var u = word.toLowerCase();
    if (!UNIT_MS[u]) u = u.replace(/s$/, '');
    return UNIT_MS[u];
  }

  function allMatches(re, text) {
    re.lastIndex = 0;
    var out = [];
    var m;
    while ((m = re.exec(text)) !== null) {
      out.push(m);
      if (m[0] === '') re.lastIndex++;
    }
    return out;
  }

  // ---- Lengths.

  function lengthPhrases(text) {
    var halves = allMatches(HALF_OF_RE, text).map(function (m) {
      return { ms: Math.round(0.5 * unitMs(m[1])), start: m.index, end: m.index + m[0].length, text: m[0] };
    });
    var whole = allMatches(LENGTH_RE, text).map(function (m) {
      var n = numberValue(m[1]);
      if ((m[2] && m[1].indexOf('.') < 0) || m[4]) n += 0.5;
      return { ms: Math.round(n * unitMs(m[3])), start: m.index, end: m.index + m[0].length, text: m[0] };
    }).filter(function (p) {
      // "a minute" inside "half a minute" is that half, not a minute of its own.
      return !halves.some(function (h) { return p.start < h.end && h.start < p.end; });
    });
    return halves.concat(whole).sort(function (x, y) { return x.start - y.start; });
  }

  // The first digits before a unit that are not a plain number, as written, or null.
  function oddLength(text) {
    var found = allMatches(ODD_LENGTH_RE, text);
    for (var i = 0; i < found.length; i++) {
      if (!/^\d+(?:\.\d+)?$/.test(found[i][1])) return found[i][0].replace(/^[^0-9]/, '');
    }
    return null;
  }

  function firstRange(text) {
    var ranges = allMatches(RANGE_RE, text);
    for (var i = 0; i < ranges.length; i++) {
      var m = ranges[i];
      var x = numberValue(m[1] !== undefined ? m[1] : m[3]);
      var y = numberValue(m[2] !== undefined ? m[2] : m[4]);
      if (x === y) continue;
      var unit = unitMs(m[5]);
      return {
        low: Math.round(Math.min(x, y) * unit),
        high: Math.round(Math.max(x, y) * unit),
        start: m.index,
        end: m.index + m[0].length,
        text: m[0],
      };
    }
    return null;
  }

  function readLength(text, c, ev) {
    var odd = oddLength(text);
    if (odd !== null) {
      return refuse('target_length_ms', 'the brief names a length this reader cannot read',
        'How long should it be? I could not read \u201c' + odd + '\u201d as a length.', []);
    }
    var phrases = lengthPhrases(text);
    var range = firstRange(text);
    if (range) {
      var others = phrases.filter(function (p) {
        return !(p.start >= range.start && p.end <= range.end);
      });
      var rangeEv = { text: range.text, start: range.start, end: range.end };
      c.target_range_ms = [range.low, range.high];
      c.target_length_ms = Math.round((range.low + range.high) / 2);
      ev.target_range_ms = rangeEv;
      ev.target_length_ms = { text: rangeEv.text, start: rangeEv.start, end: rangeEv.end };
      if (others.length) {
        var other = others[0].ms;
        return refuse('target_length_ms', 'the brief names a range and another length',
          'How long should it be, ' + human(range.low) + ' to ' + human(range.high) + ', or ' + human(other) + '?',
          [range.low, range.high, other]);
      }
      return null;
    }
    if (!phrases.length) return null;
    var distinct = [];
    phrases.forEach(function (p) {
      if (distinct.indexOf(p.ms) < 0) distinct.push(p.ms);
    });
    if (distinct.length === 1) {
      c.target_length_ms = phrases[0].ms;
      ev.target_length_ms = { text: phrases[0].text, start: phrases[0].start, end: phrases[0].end };
      return null;
    }
    if (phrases.length === 2) {
      return refuse('target_length_ms', 'the brief names two different lengths',
        'How long should it be, ' + human(phrases[0].ms) + ' or ' + human(phrases[1].ms) + '?', distinct);
    }
    return refuse('target_length_ms', 'the brief names ' + phrases.length + ' different lengths',
      'How long should it be? The brief names ' + phrases.map(function (p) {
        return human(p.ms);
      }).join(', ') + '.', distinct);
  }

  // ---- Protections.

  function protectionClauses(text) {
    var clauses = allMatches(PROTECT_TOUCH_RE, text).map(function (m) {
      return { at: m.index, object: m[1] };
    });
    PROTECT_PAIRS.forEach(function (pair) {
      var openers = allMatches(pair[0], text);
      var closers = allMatches(pair[1], text);
      var j = 0;
      var from = 0;
      for (var i = 0; i < openers.length; i++) {
        var o = openers[i];
        if (o.index < from) continue;
        var objStart = o.index + o[0].length;
        while (j < closers.length && closers[j].index < objStart) j++;
        if (j >= closers.length) break;
        var close = closers[j];
        clauses.push({ at: o.index, object: text.slice(objStart, close.index) });
        from = close.index + close[0].length;
      }
    });
    return clauses;
  }

  function timeOf(m) {
    var a = Number(m[1]);
    var b = Number(m[2]);
    if (m[3] !== undefined) return a * 3600000 + b * 60000 + Number(m[3]) * 1000;
    return a * 60000 + b * 1000;
  }

  function locate(object, at) {
    var times = allMatches(TIMECODE_RE, object);
    if (times.length >= 2) {
      var x = timeOf(times[0]);
      var y = timeOf(times[1]);
      return { kind: 'timespan', a_ms: Math.min(x, y), b_ms: Math.max(x, y), said: object, at: at };
    }
    if (times.length === 1) return { kind: 'at', t_ms: timeOf(times[0]), said: object, at: at };
    if (REGION_OPENING_RE.test(object)) return { kind: 'region', region: 'opening', said: object, at: at };
    if (REGION_ENDING_RE.test(object)) return { kind: 'region', region: 'ending', said: object, at: at };
    var q = QUOTED_RE.exec(object);
    if (q) return { kind: 'phrase', text: q[1].toLowerCase(), said: object, at: at };
    return null;
  }

  function readProtections(text, c) {
    var clauses = protectionClauses(text);
    var seen = Object.create(null);
    var list = [];
    for (var i = 0; i < clauses.length; i++) {
      var object = clauses[i].object.replace(/^[\s:]+/, '').trim();
      var p = locate(object, clauses[i].at);
      if (!p) {
        return refuse('do_not_touch', 'the brief protects something this reader cannot locate',
          'The brief says not to touch ' + quoted(object) + Q.locateTail,
          ['a timecode range', 'the opening', 'the ending', 'a quoted line']);
      }
      var key = canonical(p);
      if (seen[key]) continue;
      seen[key] = true;
      list.push({ key: key, p: p });
    }
    list.sort(function (x, y) {
      return x.key < y.key ? -1 : x.key > y.key ? 1 : 0;
    });
    c.do_not_touch = list.map(function (e) {
      return e.p;
    });
    return null;
  }

  // ---- Extraction.

  function extractBrief(sentence) {
    var text = typeof sentence === 'string' ? sentence.trim() : '';
    if (text === '') return refuse('brief', 'the brief is empty', Q.empty, []);
    var c = emptyConstraints();
    var ev = {};
    var r;

    r = readLength(text, c, ev);
    if (r) return r;
    if (c.target_length_ms !== null && !(c.target_length_ms > 0)) {
      return refuse('target_length_ms', 'the brief asks for a cut with no length', Q.noLength, []);
    }
    // Digits a person would never mean as a length ("1000…0 hours") overflow to a figure no cut can
    // reach; it is refused rather than stored as a number that reads back as null.
    if (c.target_length_ms !== null && !Number.isSafeInteger(c.target_length_ms)) {
      return refuse('target_length_ms', 'the brief names a length too large to cut to', Q.tooLong, []);
    }

    var found = [];
    AUDIENCES.forEach(function (a) {
      var m = a[1].exec(text);
      if (m) found.push({ token: a[0], m: m });
    });
    found.sort(function (x, y) {
      return x.m.index - y.m.index;
    });
    if (found.length >= 2) {
      var says = found.slice(0, 2).map(function (f) {
        return f.token.replace(/_/g, ' ') + ' (' + quoted(f.m[0]) + ')';
      });
      return refuse('audience', 'the brief names two different audiences', 'Who is this cut for, ' + says.join(' or ') + '?',
        found.map(function (f) {
          return f.token;
        }));
    }
    if (found.length === 1) {
      c.audience = found[0].token;
      ev.audience = evidence(found[0].m);
    }

    r = readLead(text, c, ev);
    if (r) return r;

    var toneEv = null;
    TONES.forEach(function (tone) {
      var m = TONE_WORDS[tone].exec(text);
      if (!m) return;
      c.tone.push(tone);
      if (!toneEv) toneEv = evidence(m);
    });
    c.tone.sort();
    if (toneEv) ev.tone = toneEv;

    var near = NEAR_TONE_RE.exec(text.replace(NEAR_TONE_CRAFT_RE, function (s) {
      return ' '.repeat(s.length);
    }));
    if (near) {
      return refuse('tone', 'the brief names a tone this reader cannot apply',
        'The brief asks for a ' + quoted(near[1]) + ' tone. I cannot turn that into a rule I can apply. ' +
          'The tones I can apply are ' + TONES.join(', ') + '. Which is closest?', TONES.slice());
    }

    var fast = allMatches(FAST_RE, text);
    var slow = allMatches(SLOW_RE, text);
    var medium = MEDIUM_RE.exec(text);
    if (fast.length && slow.length) {
      var words = function (ms) {
        return ms.map(function (m) {
          return quoted(m[0]);
        }).join(', ');
      };
      return refuse('pace', 'the brief asks for two opposite paces',
        'Should it move fast (' + words(fast) + ') or slow (' + words(slow) + ')?', ['fast', 'slow']);
    }
    if (medium) {
      c.pace = 'medium';
      ev.pace = evidence(medium);
    } else if (fast.length) {
      c.pace = 'fast';
      ev.pace = evidence(fast[0]);
    } else if (slow.length) {
      c.pace = 'slow';
      ev.pace = evidence(slow[0]);
    }

    for (var f = 0; f < FORMS.length; f++) {
      var fm = FORMS[f][1].exec(text);
      if (fm) {
        c.form = FORMS[f][0];
        ev.form = evidence(fm);
        break;
      }
    }

    r = readProtections(text, c);
    if (r) return r;

    return { ok: true, ledger: buildLedger(text, c, ev) };
  }

  function readLead(text, c, ev) {
    var clauses = allMatches(LEAD_CLAUSE_RE, text);
    var first = null;
    for (var i = 0; i < clauses.length; i++) {
      var object = collapse(clauses[i][1]);
      var lower = object.toLowerCase();
      var token = null;
      for (var k = 0; k < LEAD_OBJECTS.length && !token; k++) if (LEAD_OBJECTS[k][1].test(lower)) token = LEAD_OBJECTS[k][0];
      if (!token) {
        return refuse('lead_with', 'the brief says to lead with something this reader cannot resolve to a rule',
          'The brief says to lead with ' + quoted(object) + '.' + Q.leadTail, LEAD_TOKENS.slice());
      }
      if (!first) {
        first = { token: token, object: object, m: clauses[i], tokens: [token] };
      } else if (first.tokens.indexOf(token) < 0) {
        if (first.tokens.length === 1) first.other = object;
        first.tokens.push(token);
      }
    }
    if (first && first.tokens.length > 1) {
      return refuse('lead_with', 'the brief says to lead with two different things',
        'What should it open on, ' + quoted(first.object) + ' or ' + quoted(first.other) + '?', first.tokens);
    }
    if (first) {
      c.lead_with = first.token;
      ev.lead_with = evidence(first.m);
      return null;
    }
    var chrono = CHRONOLOGICAL_RE.exec(text);
    if (chrono) {
      c.lead_with = 'chronological';
      ev.lead_with = evidence(chrono);
    }
    return null;
  }

  function isStated(c, name) {
    var v = c[name];
    return Array.isArray(v) && name !== 'target_range_ms' ? v.length > 0 : v !== null && v !== undefined;
  }

  function buildLedger(text, c, ev) {
    var stated = FIELD_NAMES.filter(function (n) {
      return isStated(c, n);
    });
    var evidenceOut = {};
    stated.forEach(function (n) {
      if (ev[n]) evidenceOut[n] = ev[n];
    });
    var ledger = {
      version: VERSION,
      brief: text,
      constraints: c,
      evidence: evidenceOut,
      stated: stated.slice().sort(),
      unstated: FIELD_NAMES.filter(function (n) {
        return stated.indexOf(n) < 0;
      }),
      ledger_id: null,
    };
    ledger.ledger_id = ledgerId(ledger);
    return ledger;
  }

  // ---- What a ledger does to the cut.

  function constraintsOf(ledger) {
    return ledger && typeof ledger === 'object' && ledger.constraints && typeof ledger.constraints === 'object'
      ? ledger.constraints
      : null;
  }

  function paceOf(c) {
    return c && typeof c.pace === 'string' && Object.prototype.hasOwnProperty.call(PACE_SCALE, c.pace) ? c.pace : null;
  }

  function tonesOf(c) {
    if (!c || !Array.isArray(c.tone)) return [];
    var out = [];
    c.tone.forEach(function (t) {
      if (typeof t === 'string' && Object.prototype.hasOwnProperty.call(TONE_STYLE, t) && out.indexOf(t) < 0) out.push(t);
    });
    return out.sort();
  }

  function pacingFor(ledger) {
    var pace = paceOf(constraintsOf(ledger));
    if (!pace) {
      return { pictureMinMs: null, pictureTargetMs: null, pictureMaxMs: null, cleanMinGapMs: null, why: 'the brief did not state a pace' };
    }
    var p = PACING[pace];
    return { pictureMinMs: p.pictureMinMs, pictureTargetMs: p.pictureTargetMs, pictureMaxMs: p.pictureMaxMs, cleanMinGapMs: p.cleanMinGapMs, why: p.why };
  }

  function clamp(x, lo, hi) {
    return Math.min(hi, Math.max(lo, x));
  }

  function styleFor(ledger) {
    var c = constraintsOf(ledger);
    var tones = tonesOf(c);
    var pace = paceOf(c);
    var paceScale = pace ? PACE_SCALE[pace] : 1;
    var gapBase = pace ? PACE_GAP[pace] : 650;
    var why = [];
    if (pace) why.push('the brief asked for a ' + pace + ' pace, so the shot clock is x' + String(paceScale));
    var toneScale = 1;
    var tonePause = 1;
    var picked = null;
    tones.forEach(function (t) {
      var s = TONE_STYLE[t];
      toneScale *= s.pace;
      tonePause *= s.pause;
      if (!picked || s.priority < picked.priority) picked = s;
      why.push(t + ': shots x' + String(s.pace) + ', pause trim x' + String(s.pause) + ', captions ' + s.caption +
        (s.bed !== 'none' ? ', bed ' + s.bed : ''));
    });
    toneScale = clamp(toneScale, SCALE_MIN, SCALE_MAX);
    tonePause = clamp(tonePause, SCALE_MIN, SCALE_MAX);
    var scale = clamp(paceScale * toneScale, SCALE_MIN, SCALE_MAX);
    var shot = function (v) {
      return Math.max(SHOT_FLOOR_MS, Math.round(v * scale));
    };
    var out = {
      pictureMinMs: shot(SHIPPED_STYLE.pictureMinMs),
      pictureTargetMs: shot(SHIPPED_STYLE.pictureTargetMs),
      pictureMaxMs: shot(SHIPPED_STYLE.pictureMaxMs),
      cleanMinGapMs: Math.max(120, Math.round(gapBase * tonePause)),
      multicamMinShotMs: shot(SHIPPED_STYLE.multicamMinShotMs),
      multicamMaxShotMs: shot(SHIPPED_STYLE.multicamMaxShotMs),
      holdOnSpeakerMs: Math.round(SHIPPED_STYLE.holdOnSpeakerMs * scale),
      reactionAfterMs: Math.round(SHIPPED_STYLE.reactionAfterMs * scale),
      reactionLenMs: Math.max(600, Math.round(SHIPPED_STYLE.reactionLenMs * scale)),
      captionStyle: picked ? picked.caption : SHIPPED_STYLE.captionStyle,
      bed: picked ? picked.bed : SHIPPED_STYLE.bed,
      scale: Math.round(scale * 1000) / 1000,
      pause_scale: Math.round(tonePause * 1000) / 1000,
      tone: tones,
      pace: pace,
      stated: !!(pace || tones.length),
      why: why.length ? why : ['the brief stated neither a pace nor a tone, so every parameter is the shipped constant'],
    };
    if (out.multicamMaxShotMs <= out.multicamMinShotMs) out.multicamMaxShotMs = out.multicamMinShotMs + 1000;
    if (out.pictureMaxMs <= out.pictureMinMs) out.pictureMaxMs = out.pictureMinMs + 1000;
    return out;
  }

  function styleDelta(a, b) {
    var x = a && typeof a === 'object' ? a : {};
    var y = b && typeof b === 'object' ? b : {};
    var out = {};
    STYLE_PARAMS.forEach(function (name) {
      if (!Object.is(x[name], y[name])) out[name] = [x[name], y[name]];
    });
    return out;
  }

  function ledgerLine(ledger) {
    var c = constraintsOf(ledger);
    if (!c) return '';
    var parts = [];
    var range = c.target_range_ms;
    if (Array.isArray(range) && range.length === 2) parts.push('aim ' + human(range[0]) + ' to ' + human(range[1]));
    else if (typeof c.target_length_ms === 'number') parts.push('aim ' + human(c.target_length_ms));
    if (typeof c.form === 'string') parts.push(c.form.replace(/_/g, ' '));
    if (typeof c.audience === 'string') parts.push('for ' + c.audience);
    if (typeof c.lead_with === 'string') parts.push('lead with ' + c.lead_with);
    if (typeof c.pace === 'string') parts.push(c.pace + ' pace');
    var tones = tonesOf(c);
    if (tones.length) parts.push(tones.join(' and '));
    var n = Array.isArray(c.do_not_touch) ? c.do_not_touch.length : 0;
    if (n) parts.push(n + ' protected span' + (n > 1 ? 's' : ''));
    return parts.join(' \u00b7 ');
  }

  var api = {
    VERSION: VERSION,
    FIELDS: FIELDS,
    FIELD_NAMES: FIELD_NAMES,
    SHIPPED_STYLE: SHIPPED_STYLE,
    TONE_STYLE: TONE_STYLE,
    CAPTION_PRESETS: CAPTION_PRESETS,
    STYLE_PARAMS: STYLE_PARAMS,
    NEAR_TONE_WORDS: NEAR_TONE_WORDS,
    NEAR_TONE_CRAFT_RE: NEAR_TONE_CRAFT_RE,
    extractBrief: extractBrief,
    pacingFor: pacingFor,
    styleFor: styleFor,
    styleDelta: styleDelta,
    ledgerId: ledgerId,
    canonical: canonical,
    human: human,
    emptyConstraints: emptyConstraints,
    ledgerLine: ledgerLine,
    fnv1a32: fnv1a32,
  };
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  if (root) root.MarlowBrief = api;
})(typeof window !== 'undefined' ? window : null);
