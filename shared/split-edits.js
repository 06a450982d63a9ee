// Split edits on the Studio timeline: picture and sound of a join cut at different times (a J cut
// brings the incoming sound in early, an L cut lets the outgoing sound run on). Only the mix plan
// changes; the picture never moves. A clip carries two signed handles: `aHead` (sound start
// against picture start) and `aTail` (sound end against picture end). The source mapping is the
// same for picture and sound: a handle widens or narrows the span, it never slides the media.
// A handle belongs to a join: one signed shift is written to the outgoing tail and the incoming head.
// Published as window.MarlowSplit in a page and as the module's export under node.
(function (root) {
  'use strict';

  var C = typeof module === 'object' && module && module.exports && typeof require === 'function'
    ? require('./checks.js')
    : root && root.MarlowChecks;
  if (!C || typeof C.normaliseText !== 'function') throw new Error('split-edits.js needs checks.js loaded first');
  var isObj = C.isObj;

  var VERSION = 1;
  var MAX_CLEAN_PASSES = 8;

  // A field read as a number: anything that is not a finite number is NaN, so every comparison
  // against it fails and the rule that needs it refuses.
  function fin(v) {
    return typeof v === 'number' && isFinite(v) ? v : NaN;
  }

  // A handle that is absent or not a finite number reads as 0.
  function handle(v) {
    return typeof v === 'number' && isFinite(v) ? v : 0;
  }

  function aHead(clip) {
    return isObj(clip) ? handle(clip.aHead) : 0;
  }

  function aTail(clip) {
    return isObj(clip) ? handle(clip.aTail) : 0;
  }

  function hasHandles(clip) {
    return aHead(clip) !== 0 || aTail(clip) !== 0;
  }

  function pictureDur(clip) {
    return isObj(clip) ? fin(clip.srcOut) - fin(clip.srcIn) : NaN;
  }

  function pictureEnd(clip) {
    return fin(clip.t0) + pictureDur(clip);
  }

  function audioSpan(clip) {
    var h = aHead(clip);
    var t = aTail(clip);
    var c = isObj(clip) ? clip : {};
    return { t0: fin(c.t0) + h, dur: pictureDur(c) + t - h, srcIn: fin(c.srcIn) + h, srcOut: fin(c.srcOut) + t };
  }

  // Sound that exists beyond the picture's in and out points. An unmeasured file has no tail room
  // (null), which is not the same as an endless one.
  function handleRoom(clip, fileMs) {
    var c = isObj(clip) ? clip : {};
    var srcIn = fin(c.srcIn);
    var len = fin(fileMs);
    var srcOut = fin(c.srcOut);
    return {
      head: srcIn === srcIn ? Math.max(0, srcIn) : 0,
      tail: len === len && srcOut === srcOut ? Math.max(0, len - srcOut) : null,
    };
  }

  function tolerance(opts) {
    var t = isObj(opts) ? fin(opts.joinToleranceMs) : NaN;
    return t >= 0 ? t : 1;
  }

  function kindOf(kind) {
    if (typeof kind !== 'string') return '';
    return kind.trim().toUpperCase();
  }

  function refuse(why) {
    return { ok: false, why: why };
  }

  // Writes a J or L split edit of `length` ms at the picture join between a (outgoing) and b
  // (incoming). Every rule is judged on the result: the shift replaces a's tail and b's head.
  function applySplitEdit(a, b, kind, length, opts) {
    var o = isObj(opts) ? opts : {};
    var k = kindOf(kind);
    if (k !== 'J' && k !== 'L') return refuse('kind must be J or L');
    var len = Math.round(fin(length));
    if (!(len > 0)) return refuse('a split edit needs a positive length');
    if (!isObj(a) || !isObj(b)) return refuse('a split edit needs two clips');
    if (!(Math.abs(pictureEnd(a) - fin(b.t0)) <= tolerance(o))) {
      return refuse('those two clips do not share a picture join');
    }
    var shift = k === 'J' ? -len : len;
    var durA = pictureDur(a);
    var durB = pictureDur(b);
    if (!(len < durA && len < durB)) return refuse('that split is longer than one of the two clips');
    if (!(durA + shift - aHead(a) > 0 && durB + aTail(b) - shift > 0)) {
      return refuse('that split would leave one of the two clips with no sound at all');
    }
    if (k === 'J') {
      var head = handleRoom(b).head;
      if (!(head >= len)) return refuse('only ' + head + ' ms of sound exists before that shot');
    } else {
      var tail = handleRoom(a, o.aDurMs).tail;
      if (tail === null) {
        return refuse('the length of that file is unknown, so there is no way to know any sound exists after that shot');
      }
      if (!(tail >= len)) return refuse('only ' + tail + ' ms of sound exists after that shot');
    }
    var answer = { ok: true, shiftMs: shift, before: { aTailA: aTail(a), aHeadB: aHead(b) } };
    if (o.dryRun) {
      answer.dry = true;
      return answer;
    }
    a.aTail = shift;
    b.aHead = shift;
    return answer;
  }

  function revertSplitEdit(a, b, before) {
    if (!isObj(a) || !isObj(b) || !isObj(before)) return false;
    a.aTail = handle(before.aTailA);
    b.aHead = handle(before.aHeadB);
    return true;
  }

  // Clips sorted by a key; a clip whose key is not a finite number goes last, in its list order.
  function sortedBy(clips, key) {
    var list = [];
    if (!Array.isArray(clips)) return list;
    for (var i = 0; i < clips.length; i++) if (isObj(clips[i])) list.push({ c: clips[i], k: key(clips[i]), i: i });
    list.sort(function (x, y) {
      var xf = x.k === x.k;
      var yf = y.k === y.k;
      if (xf !== yf) return xf ? -1 : 1;
      if (xf && x.k !== y.k) return x.k < y.k ? -1 : 1;
      return x.i - y.i;
    });
    return list.map(function (e) {
      return e.c;
    });
  }

  function byStart(c) {
    return fin(c.t0);
  }

  // Zeroes every handle that no longer describes a real, agreed join; a legal pair is left exactly
  // as it was. Returns how many handles went from non-zero to zero.
  function normalizeHandles(clips, opts) {
    var tol = tolerance(opts);
    var list = sortedBy(clips, byStart);
    var cleared = 0;
    function zeroHead(c) {
      if (c && aHead(c) !== 0) {
        c.aHead = 0;
        cleared++;
        return true;
      }
      return false;
    }
    function zeroTail(c) {
      if (c && aTail(c) !== 0) {
        c.aTail = 0;
        cleared++;
        return true;
      }
      return false;
    }
    if (list.length === 0) return 0;
    for (var pass = 0; pass < MAX_CLEAN_PASSES; pass++) {
      var changed = false;
      if (zeroHead(list[0])) changed = true;
      if (zeroTail(list[list.length - 1])) changed = true;
      var i;
      for (i = 0; i + 1 < list.length; i++) {
        var a = list[i];
        var b = list[i + 1];
        var apart = !(Math.abs(pictureEnd(a) - fin(b.t0)) <= tol);
        if ((apart || aTail(a) !== aHead(b)) && (aTail(a) !== 0 || aHead(b) !== 0)) {
          if (zeroTail(a)) changed = true;
          if (zeroHead(b)) changed = true;
        }
      }
      for (i = 0; i < list.length; i++) {
        var c = list[i];
        if (!hasHandles(c) || audioSpan(c).dur > 0) continue;
        zeroHead(c);
        zeroTail(c);
        if (i > 0) zeroTail(list[i - 1]);
        if (i + 1 < list.length) zeroHead(list[i + 1]);
        changed = true;
      }
      if (!changed) break;
    }
    return cleared;
  }

  function pathFor(clip, mapping) {
    if (typeof mapping === 'function') return mapping(clip);
    return clip.path;
  }

  function s(ms) {
    return ms / 1000;
  }

  function pictureSegments(clips, mapping) {
    return sortedBy(clips, byStart).map(function (c) {
      return { clip_id: c.id, path: pathFor(c, mapping), t0_s: s(fin(c.t0)), src_in_s: s(fin(c.srcIn)), src_out_s: s(fin(c.srcOut)) };
    });
  }

  function audioSegments(clips, mapping) {
    return sortedBy(clips, function (c) {
      return audioSpan(c).t0;
    }).map(function (c) {
      var span = audioSpan(c);
      return {
        clip_id: c.id, path: pathFor(c, mapping), t0_s: s(span.t0), src_in_s: s(span.srcIn), src_out_s: s(span.srcOut),
        a_head_s: s(aHead(c)), a_tail_s: s(aTail(c)),
      };
    });
  }

  function segList(list) {
    var out = [];
    if (!Array.isArray(list)) return out;
    for (var i = 0; i < list.length; i++) {
      var g = list[i];
      if (!isObj(g)) continue;
      out.push({
        id: g.clip_id, path: g.path, t0: fin(g.t0_s), srcIn: fin(g.src_in_s), srcOut: fin(g.src_out_s),
        head: handle(g.a_head_s), tail: handle(g.a_tail_s), i: out.length,
      });
    }
    out.sort(function (x, y) {
      var xf = x.t0 === x.t0;
      var yf = y.t0 === y.t0;
      if (xf !== yf) return xf ? -1 : 1;
      if (xf && x.t0 !== y.t0) return x.t0 < y.t0 ? -1 : 1;
      return x.i - y.i;
    });
    return out;
  }

  function idText(id) {
    if (id === undefined || id === null) return '?';
    return typeof id === 'string' || typeof id === 'number' ? String(id) : '?';
  }

  function positive(v, dflt) {
    var n = fin(v);
    return n > 0 ? n : dflt;
  }

  function assetLength(map, path) {
    if (typeof path !== 'string') return NaN;
    if (map instanceof Map) return fin(map.get(path));
    return Object.prototype.hasOwnProperty.call(map, path) ? fin(map[path]) : NaN;
  }

  function f(n, d) {
    return n.toFixed(d);
  }

  // Proves that sound still lines up with picture after split edits. A rule that could not run is
  // reported as a skip, never counted as passing.
  function checkSyncInvariant(picture, audio, opts) {
    var o = isObj(opts) ? opts : {};
    var halfFrame = 0.5 / positive(o.fps, 30);
    var frame = 2 * halfFrame;
    var sample = 1 / positive(o.sampleRate, 48000);
    var halfSample = sample / 2;
    var pic = segList(picture);
    var aud = segList(audio);
    var violations = [];
    var skips = [];
    var checks = 0;
    function bad(rule, why) {
      violations.push({ rule: rule, why: why });
    }
    function within(x, tol) {
      checks++;
      return Math.abs(x) <= tol;
    }

    var picById = new Map();
    var i;
    for (i = 0; i < pic.length; i++) if (!picById.has(pic[i].id)) picById.set(pic[i].id, pic[i]);

    // S1: the same source mapping for picture and sound, and the span the handles declare.
    for (i = 0; i < aud.length; i++) {
      var a = aud[i];
      var id = idText(a.id);
      var p = picById.get(a.id);
      if (a.id === undefined || !p) {
        skips.push('S1 for an audio segment with no picture segment (' + id + ')');
        continue;
      }
      var aOff = a.srcIn - a.t0;
      var pOff = p.srcIn - p.t0;
      if (!within(aOff - pOff, halfSample)) {
        bad('S1', 'clip ' + id + ': audio reads source at ' + f(aOff, 6) + ' s from the timeline, picture at ' + f(pOff, 6) +
          ' s. A handle may widen the span, never slide the media');
      }
      var aLen = a.srcOut - a.srcIn;
      checks++;
      if (!(aLen > 0)) {
        bad('S1', 'clip ' + id + ': audio span is not positive');
        continue;
      }
      var startOff = a.t0 - p.t0;
      if (!within(startOff - a.head, halfSample)) {
        bad('S1', 'clip ' + id + ': declares a head handle of ' + f(a.head * 1000, 1) + ' ms and starts ' +
          f(startOff * 1000, 1) + ' ms from its picture');
      }
      var off = aLen - (p.srcOut - p.srcIn + a.tail - a.head);
      if (!within(off, halfSample)) {
        bad('S1', 'clip ' + id + ': declares handles of ' + f(a.head * 1000, 1) + '/' + f(a.tail * 1000, 1) +
          ' ms and its span is ' + f(off * 1000, 1) + ' ms off what they describe');
      }
    }

    // S2: pictures butt against each other.
    checks++;
    if (pic.length === 0) bad('S2', 'no picture segments');
    for (i = 0; i + 1 < pic.length; i++) {
      var end = pic[i].t0 + pic[i].srcOut - pic[i].srcIn;
      if (!within(pic[i + 1].t0 - end, halfFrame)) {
        bad('S2', 'picture join ' + i + ': segment ends at ' + f(end, 4) + ' s, next starts at ' + f(pic[i + 1].t0, 4) + ' s');
      }
    }

    // S3: sound leaves no hole and no overlap.
    checks++;
    if (aud.length === 0) bad('S3', 'no audio segments');
    for (i = 0; i + 1 < aud.length; i++) {
      var aEnd = aud[i].t0 + aud[i].srcOut - aud[i].srcIn;
      var gap = aud[i + 1].t0 - aEnd;
      if (!within(gap, sample)) {
        bad('S3', 'audio join ' + i + ': ' + (gap > 0 ? 'a hole of ' : 'an overlap of ') + f(Math.abs(gap) * 1000, 3) +
          ' ms at ' + f(aEnd, 4) + ' s');
      }
    }

    // S4: a handle never reads beyond the media.
    if (!isObj(o.assetDurS)) {
      skips.push('S4 handle room (no asset durations given)');
    } else {
      for (i = 0; i < aud.length; i++) {
        var g = aud[i];
        var len = assetLength(o.assetDurS, g.path);
        if (len !== len) {
          skips.push('S4 for ' + (typeof g.path === 'string' ? g.path : '?') + ' (no measured duration)');
          continue;
        }
        checks++;
        if (!(g.srcIn >= -halfSample)) {
          bad('S4', 'clip ' + idText(g.id) + ': audio reads ' + f(-g.srcIn * 1000, 1) + ' ms before the start of the file');
        }
        checks++;
        if (!(g.srcOut <= len + halfSample)) {
          bad('S4', 'clip ' + idText(g.id) + ': audio reads ' + f((g.srcOut - len) * 1000, 1) + ' ms past the end of the file');
        }
      }
    }

    // S5: picture and sound cover the same stretch of the program.
    if (pic.length > 0 && aud.length > 0) {
      var ps = pic[0].t0;
      var as = aud[0].t0;
      var pe = -Infinity;
      var ae = -Infinity;
      for (i = 0; i < pic.length; i++) pe = Math.max(pe, pic[i].t0 + pic[i].srcOut - pic[i].srcIn);
      for (i = 0; i < aud.length; i++) ae = Math.max(ae, aud[i].t0 + aud[i].srcOut - aud[i].srcIn);
      if (!within(as - ps, halfFrame)) bad('S5', 'picture starts at ' + f(ps, 4) + ' s, audio at ' + f(as, 4) + ' s');
      if (!within(ae - pe, halfFrame)) bad('S5', 'picture ends at ' + f(pe, 4) + ' s, audio at ' + f(ae, 4) + ' s');
      var dur = fin(o.durationS);
      if (dur === dur && !within(pe - dur, frame)) {
        bad('S5', 'picture ends at ' + f(pe, 4) + ' s, the program is ' + f(dur, 4) + ' s');
      }
    }

    return { ok: violations.length === 0, violations: violations, checks: checks, skips: skips, version: VERSION };
  }

  function text(v) {
    try {
      return JSON.stringify(v);
    } catch (e) {
      return undefined;
    }
  }

  // A split edit must cost nothing to render: the picture list before and after must be the same text.
  function splitEdlCost(before, after) {
    var x = text(before);
    return { picture_unchanged: x !== undefined && x === text(after), segments: Array.isArray(after) ? after.length : 0 };
  }

  // The stretch of the clip's gain envelope, in ms from its picture start, that its sound samples.
  // Without handles this is exactly the picture window.
  function audioEnvelopeWindow(clip) {
    return { fromMs: aHead(clip), toMs: pictureDur(clip) + aTail(clip) };
  }

  var api = {
    VERSION: VERSION, aHead: aHead, aTail: aTail, hasHandles: hasHandles, pictureDur: pictureDur, audioSpan: audioSpan,
    handleRoom: handleRoom, applySplitEdit: applySplitEdit, revertSplitEdit: revertSplitEdit,
    normalizeHandles: normalizeHandles, pictureSegments: pictureSegments, audioSegments: audioSegments,
    checkSyncInvariant: checkSyncInvariant, splitEdlCost: splitEdlCost, audioEnvelopeWindow: audioEnvelopeWindow,
  };
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  if (root) root.MarlowSplit = api;
})(typeof window !== 'undefined' ? window : null);
