// Stable, content-addressed names for transcript words. Anything that points into a transcript (a
// claim of the read, a reaction, a beat, a held range) keeps a span of these ids, never a time: a
// time is only derived by resolving the span against the transcript in hand, and a span that no
// longer resolves is a refusal, not a guess. The transcriber (under node) and the Studio page run
// this same file, so the ids must agree byte for byte in both places.
// Published as window.MarlowWordIds in a page and as the module's export under node.
(function (root) {
  'use strict';

  // Part of every digest: raising it renames every word, so cached transcripts must be redone.
  var WID_VERSION = 1;

  var TWO_32 = 4294967296;
  // FNV-1a 64: offset basis 0xcbf29ce484222325, prime 0x100000001b3 = 2^40 + 0x1b3.
  var OFFSET_HI = 0xcbf29ce4;
  var OFFSET_LO = 0x84222325;
  var PRIME_LOW = 0x1b3;

  function hex8(n) {
    var s = n.toString(16);
    return '00000000'.slice(s.length) + s;
  }

  // 64-bit FNV-1a over the UTF-8 bytes of the text, in two 32-bit halves so a three-hour
  // transcript hashes without a BigInt per byte. Every product stays below 2^53. The bytes of one
  // code point go through a small fixed buffer so the loop keeps its state in locals.
  var BYTES = [0, 0, 0, 0];
  function fnv1a64(value) {
    var text = String(value);
    var hi = OFFSET_HI;
    var lo = OFFSET_LO;
    var n = text.length;
    for (var i = 0; i < n; i++) {
      var c = text.charCodeAt(i);
      var count;
      if (c < 0x80) {
        BYTES[0] = c;
        count = 1;
      } else if (c < 0x800) {
        BYTES[0] = 0xc0 | (c >> 6);
        BYTES[1] = 0x80 | (c & 0x3f);
        count = 2;
      } else {
        if (c >= 0xd800 && c <= 0xdbff && i + 1 < n) {
          var d = text.charCodeAt(i + 1);
          if (d >= 0xdc00 && d <= 0xdfff) {
            c = 0x10000 + ((c - 0xd800) << 10) + (d - 0xdc00);
            i++;
          }
        }
        // A lone surrogate stays its own three-byte form: no replacement character.
        if (c < 0x10000) {
          BYTES[0] = 0xe0 | (c >> 12);
          BYTES[1] = 0x80 | ((c >> 6) & 0x3f);
          BYTES[2] = 0x80 | (c & 0x3f);
          count = 3;
        } else {
          BYTES[0] = 0xf0 | (c >> 18);
          BYTES[1] = 0x80 | ((c >> 12) & 0x3f);
          BYTES[2] = 0x80 | ((c >> 6) & 0x3f);
          BYTES[3] = 0x80 | (c & 0x3f);
          count = 4;
        }
      }
      for (var k = 0; k < count; k++) {
        lo = (lo ^ BYTES[k]) >>> 0;
        var low = lo * PRIME_LOW;
        hi = (hi * PRIME_LOW + Math.floor(low / TWO_32) + lo * 256) >>> 0;
        lo = low >>> 0;
      }
    }
    return hex8(hi) + hex8(lo);
  }

  // The language's number conversion; anything that does not convert to a finite number is 0.
  // Halves round toward positive infinity (Math.round).
  function whole(value) {
    var n;
    try {
      n = Number(value);
    } catch (e) {
      n = NaN;
    }
    if (!isFinite(n)) return 0;
    n = Math.round(n);
    return n === 0 ? 0 : n;
  }

  // Plain decimal, also past 1e21 where the language would switch to exponent form.
  function decimal(n) {
    return Math.abs(n) < 1e21 ? String(n) : BigInt(n).toString();
  }

  function textOf(word) {
    if (!word || word.text === undefined || word.text === null) return '';
    try {
      return String(word.text);
    } catch (e) {
      return '';
    }
  }

  function positionText(index) {
    return typeof index === 'number' && isFinite(index) ? decimal(index) : String(index);
  }

  function wordId(index, word) {
    var w = word || {};
    var start = decimal(whole(w.start_ms));
    var end = decimal(whole(w.end_ms));
    var pos = positionText(index);
    var digest = fnv1a64('wid' + WID_VERSION + '|' + pos + '|' + start + '|' + end + '|' + textOf(word));
    return 'w' + pos + '-' + digest.slice(0, 12);
  }

  function list(words) {
    return Array.isArray(words) ? words : [];
  }

  function assignWordIds(words) {
    var src = list(words);
    var out = new Array(src.length);
    for (var i = 0; i < src.length; i++) {
      var w = src[i];
      var copy = {};
      if (w && typeof w === 'object') {
        for (var k in w) if (Object.prototype.hasOwnProperty.call(w, k)) copy[k] = w[k];
      }
      copy.id = wordId(i, w);
      out[i] = copy;
    }
    return out;
  }

  function hasWordIds(words) {
    var src = list(words);
    if (src.length === 0) return false;
    for (var i = 0; i < src.length; i++) {
      var w = src[i];
      if (!w || typeof w !== 'object' || w.id !== wordId(i, w)) return false;
    }
    return true;
  }

  function ownId(word) {
    return word && typeof word.id === 'string' && word.id !== '' ? word.id : null;
  }

  // The id a word answers to: its own when it carries one, else the one derived for its place.
  function idAt(words, i) {
    return ownId(words[i]) || wordId(i, words[i]);
  }

  function indexWords(words) {
    var src = list(words);
    var byId = new Map();
    for (var i = 0; i < src.length; i++) {
      var w = src[i];
      if (w === null || w === undefined) continue;
      var id = ownId(w) || wordId(i, w);
      if (!byId.has(id)) byId.set(id, { pos: i, word: w });
    }
    return { byId: byId, words: src, count: src.length };
  }

  function timecode(ms) {
    var n;
    try {
      n = Number(ms);
    } catch (e) {
      n = 0;
    }
    if (!isFinite(n) || n < 0) n = 0;
    var secs = Math.floor(n / 1000);
    var h = Math.floor(secs / 3600);
    var m = Math.floor((secs % 3600) / 60);
    var s = secs % 60;
    return decimal(h).padStart(2, '0') + ':' + two(m) + ':' + two(s);
  }

  function two(v) {
    return v < 10 ? '0' + v : String(v);
  }

  function resolveSpan(index, startId, endId) {
    if (!index || !(index.byId instanceof Map)) return { ok: false, reason: 'no word index' };
    var single = endId === null || endId === undefined || endId === startId;
    var a = index.byId.get(startId);
    if (!a) return { ok: false, reason: 'unknown word id ' + startId };
    var b = single ? a : index.byId.get(endId);
    if (!b) return { ok: false, reason: 'unknown word id ' + endId };
    if (b.pos < a.pos) return { ok: false, reason: 'span runs backwards: ' + startId + ' .. ' + endId };
    var words = index.words;
    var texts = [];
    for (var i = a.pos; i <= b.pos; i++) texts.push(textOf(words[i]));
    var start = whole(a.word.start_ms);
    return {
      ok: true,
      start_ms: start,
      end_ms: whole(b.word.end_ms),
      tc: timecode(start),
      word_count: b.pos - a.pos + 1,
      text: texts.join(' '),
    };
  }

  function spanOf(words, i0, i1) {
    var src = list(words);
    if (src.length === 0) return null;
    var last = src.length - 1;
    var a = Math.min(Math.max(whole(i0), 0), last);
    var b = Math.min(Math.max(whole(i1), a), last);
    return { startId: idAt(src, a), endId: idAt(src, b) };
  }

  // Finds the first word whose end is at or after a time, without a scan per question: the running
  // maximum of the ends is ordered even when the words are not, and the first word past the time
  // is the first place that maximum reaches it. Answers -1 when no word ends that late.
  function endFinder(words) {
    var src = list(words);
    var runMax = new Array(src.length);
    var m = -Infinity;
    for (var i = 0; i < src.length; i++) {
      m = Math.max(m, whole(src[i] && src[i].end_ms));
      runMax[i] = m;
    }
    return function (t) {
      var lo = 0;
      var hi = src.length;
      while (lo < hi) {
        var mid = (lo + hi) >>> 1;
        if (runMax[mid] >= t) hi = mid;
        else lo = mid + 1;
      }
      return lo < src.length ? lo : -1;
    };
  }

  var api = {
    WID_VERSION: WID_VERSION,
    fnv1a64: fnv1a64,
    wordId: wordId,
    assignWordIds: assignWordIds,
    hasWordIds: hasWordIds,
    indexWords: indexWords,
    resolveSpan: resolveSpan,
    spanOf: spanOf,
    timecode: timecode,
    // Shared with the read and the reaction detector, so they read times the way ids are made.
    wholeMs: whole,
    idAt: idAt,
    endFinder: endFinder,
  };
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  if (root) root.MarlowWordIds = api;
})(typeof window !== 'undefined' ? window : null);
