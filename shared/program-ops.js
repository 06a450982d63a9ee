// Every change a person or the assistant makes to a Program EDL, once, as pure functions over the
// canonical document: split, cut to a camera, ripple delete, trim, reframe, lay, move and remove
// clips, mic levels and the auto-mix, markers, and the three whole-program actions a paper edit is
// built from (keep only, reorder, a new program from files). Buttons, keys, voice, the assistant's
// tools and the sidecar scripts all call these same functions, through `run` and the catalogue.
// An action answers {ok: true, doc, did, changed} or {ok: false, why}; the document handed in is
// never changed, and no action leaves the document with a problem it did not have before.
// Published as window.MarlowOps in a page (after program-edl.js) and as the module's export under node.
(function (root) {
  'use strict';

  var C = typeof module === 'object' && module && module.exports && typeof require === 'function'
    ? require('./checks.js')
    : root && root.MarlowChecks;
  if (!C || typeof C.normaliseText !== 'function') throw new Error('program-ops.js needs checks.js loaded first');
  var isObj = C.isObj;
  var finite = C.finite;

  var underNode = typeof module === 'object' && module && module.exports && typeof require === 'function';
  var E = underNode ? require('./program-edl.js') : root && root.MarlowEdl;
  if (!E || typeof E.edl !== 'function') throw new Error('program-ops.js needs program-edl.js loaded first');

  var hasOwn = Object.prototype.hasOwnProperty;

  // Stretches one call may remove or reorder at once: a tightening of a three-hour program removes
  // tens of thousands; a list of millions is no edit anybody made.
  var MAX_STRETCHES = 100000;
  // How deep a parameter copy goes; the closed schemas never nest half as far.
  var MAX_PARAM_DEPTH = 32;
  var SHOWN_MAX = 40;

  function own(o, k) {
    return isObj(o) && hasOwn.call(o, k) ? o[k] : undefined;
  }

  function round(v) {
    return Math.floor(v + 0.5);
  }

  function refuse(why) {
    return { ok: false, why: why };
  }

  // ---- Words

  // Minutes, a colon, seconds with one decimal: 83,000 ms is 1:23.0. Negative times print as 0.
  function time(ms) {
    var t = finite(ms) && ms > 0 ? Math.floor((ms + 50) / 100) : 0;
    var m = Math.floor(t / 600);
    var rest = t - m * 600;
    var s = Math.floor(rest / 10);
    return m + ':' + (s < 10 ? '0' : '') + s + '.' + (rest - s * 10);
  }

  function seconds(ms) {
    return (ms / 1000).toFixed(1);
  }

  // The first 37 code units and "..." for anything longer than 40; a pair is never cut in half.
  function cut(s) {
    if (s.length <= SHOWN_MAX) return s;
    var n = SHOWN_MAX - 3;
    var c = s.charCodeAt(n - 1);
    if (c >= 0xd800 && c <= 0xdbff) n--;
    return s.slice(0, n) + '...';
  }

  // A value as a sentence shows it: never an exception, whatever the value.
  function show(v) {
    if (typeof v === 'number') return cut(v === 0 ? '0' : String(v));
    if (typeof v === 'bigint') return cut(String(v) + 'n');
    var text;
    try {
      text = JSON.stringify(v);
    } catch (e) {
      text = undefined;
    }
    if (typeof text !== 'string') {
      if (Array.isArray(v)) text = 'a list';
      else if (isObj(v)) text = 'an object';
      else {
        try {
          text = String(v);
        } catch (e2) {
          text = 'a value';
        }
      }
    }
    return cut(text);
  }

  // An id or name taken from the call, as a sentence echoes it.
  function said(v) {
    return typeof v === 'string' ? cut(v) : show(v);
  }

  function joinAnd(list, last) {
    if (list.length <= 1) return list.join('');
    return list.slice(0, -1).join(', ') + ' ' + (last || 'and') + ' ' + list[list.length - 1];
  }

  function plural(n, one, many) {
    return n === 1 ? one : many;
  }

  // ---- The document

  // A canonical deep copy: normalised, written to JSON text and read back, normalised again. A table
  // that cannot be read as a document gives null, and the action refuses instead of throwing.
  function canon(doc) {
    try {
      return E.sortClips(JSON.parse(JSON.stringify(E.edl(isObj(doc) ? doc : {}))));
    } catch (e) {
      return null;
    }
  }

  function lengthOf(c) {
    return c.srcOut - c.srcIn;
  }

  function endOf(c) {
    return c.t0 + (c.srcOut - c.srcIn);
  }

  function findClip(doc, id) {
    for (var i = 0; i < doc.clips.length; i++) if (doc.clips[i].id === id) return doc.clips[i];
    return null;
  }

  function findSource(doc, id) {
    for (var i = 0; i < doc.sources.length; i++) if (doc.sources[i].id === id) return doc.sources[i];
    return null;
  }

  function findGroup(doc, id) {
    for (var i = 0; i < doc.groups.length; i++) if (doc.groups[i].id === id) return doc.groups[i];
    return null;
  }

  // The ids a new clip or marker must not take, and for each wanted id the first suffix not yet
  // tried (ids are only ever added, so the suffixes below it stay taken).
  function takenIds(doc) {
    var taken = { ids: new Set(), next: new Map() };
    doc.clips.forEach(function (c) { taken.ids.add(c.id); });
    doc.audio.forEach(function (a) { taken.ids.add(a.id); });
    doc.markers.forEach(function (m) { taken.ids.add(m.id); });
    return taken;
  }

  // The wanted id when it is free, else the first free of wanted.2, wanted.3 and so on. A clip cut
  // into thousands of pieces asks for the same id thousands of times: the search goes on from
  // where the last one ended instead of walking every suffix again.
  function freshId(taken, wanted) {
    var n = taken.next.get(wanted) || 1;  // 1: the wanted id itself
    var id = n === 1 ? wanted : wanted + '.' + n;
    while (taken.ids.has(id)) id = wanted + '.' + ++n;
    taken.next.set(wanted, n + 1);
    taken.ids.add(id);
    return id;
  }

  function copyClip(c) {
    var o = {};
    Object.keys(c).forEach(function (k) {
      var v = c[k];
      o[k] = isObj(v) ? JSON.parse(JSON.stringify(v)) : v;
    });
    return o;
  }

  // Cuts a clip at program time `at` (strictly inside it): the left part keeps the id and gets a
  // straight tail, the right part gets a fresh id and a straight head. Answers the right part.
  function splitAt(c, at, taken, picture) {
    var right = copyClip(c);
    right.id = freshId(taken, c.id + '.b');
    right.t0 = at;
    right.srcIn = c.srcIn + (at - c.t0);
    c.srcOut = right.srcIn;
    if (picture) {
      right.aHead = 0;
      c.aTail = 0;
    }
    return right;
  }

  function clipAt(doc, at, track) {
    var d = canonOrSelf(doc);
    for (var i = 0; i < d.clips.length; i++) {
      var c = d.clips[i];
      if (track !== undefined && track !== null && c.track !== track) continue;
      if (c.t0 <= at && at < endOf(c)) return c;
    }
    return null;
  }

  function canonOrSelf(doc) {
    return isObj(doc) && Array.isArray(doc.clips) && Array.isArray(doc.audio) && doc.v === E.VERSION ? doc : canon(doc) || E.edl({});
  }

  // The latest end of any picture or audio-track clip with a positive length; 0 when there are none.
  function programLength(doc) {
    var d = canonOrSelf(doc);
    var most = 0;
    d.clips.concat(d.audio).forEach(function (c) {
      if (lengthOf(c) > 0 && endOf(c) > most) most = endOf(c);
    });
    return most;
  }

  // The local paths a label is held against before a sentence may say it.
  function knownPaths(doc) {
    var paths = [];
    doc.sources.forEach(function (s) { if (s.localPath !== null) paths.push(s.localPath); });
    doc.clips.forEach(function (c) { if (c.source && c.source.localPath !== null) paths.push(c.source.localPath); });
    return paths;
  }

  // A source as a sentence calls it: its label, unless the label is a file's name; then its id.
  function sourceName(doc, id) {
    var s = findSource(doc, id);
    if (!s || s.label === null || E.fileNameLike(s.label, knownPaths(doc))) return cut(String(id));
    return cut(s.label);
  }

  // An angle as a sentence calls it: the speaker on that member (the last one found), capitalised.
  function angleName(doc, id) {
    var speaker = null;
    doc.groups.forEach(function (g) {
      g.members.forEach(function (m) { if (m.sourceId === id && m.speaker !== null) speaker = m.speaker; });
    });
    if (speaker !== null && speaker !== '' && !E.fileNameLike(speaker, knownPaths(doc))) {
      return cut(speaker.charAt(0).toUpperCase() + speaker.slice(1));
    }
    return sourceName(doc, id);
  }

  function fileName(path) {
    var s = String(path);
    return s.slice(Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\')) + 1);
  }

  // Which member of a group a person means by a camera name. Only source ids ever come back.
  function resolveAngle(doc, groupId, name) {
    var d = canonOrSelf(doc);
    if (typeof name !== 'string' || name.trim() === '') return refuse('which camera?');
    var g = typeof groupId === 'string' ? findGroup(d, groupId) : null;
    if (!g) return refuse('that clip is not multicam');
    var want = name.trim().toLowerCase();
    var strict = [];
    var loose = [];
    g.members.forEach(function (m) {
      if (m.sourceId === null) return;
      var s = findSource(d, m.sourceId);
      if (s && s.kind === 'audio') return;
      var label = s && s.label !== null ? s.label.toLowerCase() : null;
      if (m.sourceId.toLowerCase() === want || (m.speaker !== null && m.speaker.toLowerCase() === want) || label === want) {
        if (strict.indexOf(m.sourceId) < 0) strict.push(m.sourceId);
      }
      if (s && s.kind !== null) {
        var file = s.localPath !== null ? fileName(s.localPath).toLowerCase() : '';
        if ((label !== null && label.indexOf(want) >= 0) || (file !== '' && file.indexOf(want) >= 0)) {
          if (loose.indexOf(m.sourceId) < 0) loose.push(m.sourceId);
        }
      }
    });
    var found = strict.length ? strict : loose;
    var quoted = '"' + cut(name) + '"';
    if (found.length === 1) return { ok: true, id: found[0] };
    if (found.length === 0) return refuse('no camera in this group answers to ' + quoted);
    return refuse(quoted + ' could be ' + found.join(' or ') + '; which one?');
  }

  // ---- Running an action

  function problemsOf(doc) {
    try {
      return E.validate(doc);
    } catch (e) {
      return ['the document cannot be read: ' + (e && e.message)];
    }
  }

  // Every action ends here: a problem the new document has and the old one did not refuses it.
  function finish(before, res) {
    if (!res.ok) return res;
    var after = canon(res.doc);
    if (after === null) return refuse('that change would leave a document that cannot be read');
    var old = new Set(problemsOf(before));
    var now = problemsOf(after);
    for (var i = 0; i < now.length; i++) if (!old.has(now[i])) return refuse(now[i]);
    return { ok: true, doc: after, did: res.did, changed: res.changed };
  }

  function action(impl) {
    return function (doc, params) {
      var before = canon(doc);
      if (before === null) return refuse('that is not a Program EDL this edit can read');
      var work = JSON.parse(JSON.stringify(before));
      return finish(before, impl(work, isObj(params) ? params : {}));
    };
  }

  function done(doc, did, changed) {
    var seen = new Set();
    var list = [];
    changed.forEach(function (id) {
      if (!seen.has(id)) {
        seen.add(id);
        list.push(id);
      }
    });
    return { ok: true, doc: doc, did: did, changed: list };
  }

  function num(p, k) {
    var v = own(p, k);
    return finite(v) ? v : null;
  }

  function trackOf(p, dflt) {
    var t = num(p, 'track');
    return t === null ? dflt : Math.max(0, round(t));
  }

  // ---- The actions

  function switchAngleImpl(doc, p) {
    var id = own(p, 'clipId');
    var c = findClip(doc, id);
    if (!c) return refuse('there is no clip ' + said(id));
    if (c.group === null) return refuse('that clip is not multicam, so it has no other camera');
    var r = resolveAngle(doc, c.group, own(p, 'angle'));
    if (!r.ok) return r;
    var name = angleName(doc, r.id);
    if (c.angle === r.id) return refuse('that shot is already on ' + name);
    c.angle = r.id;
    return done(doc, 'Switched to ' + name + ' at ' + time(c.t0), [c.id]);
  }

  function cutToAngleImpl(doc, p) {
    var at = round(num(p, 'at') || 0);
    var track = trackOf(p, 0);
    var c = clipAt(doc, at, track);
    if (!c) return refuse('nothing is on V' + (track + 1) + ' at ' + time(at));
    if (c.group === null) return refuse('the shot at ' + time(at) + ' is not multicam');
    var r = resolveAngle(doc, c.group, own(p, 'angle'));
    if (!r.ok) return r;
    var untilRaw = num(p, 'until');
    var until = untilRaw === null ? null : round(untilRaw);
    if (until !== null && until <= at) return refuse('the end of that stretch is before its start');
    var name = angleName(doc, r.id);
    if (c.angle === r.id) return refuse('that moment is already on ' + name);
    var taken = takenIds(doc);
    var target = c;
    if (at > c.t0) {
      target = splitAt(c, at, taken, true);
      doc.clips.push(target);
    }
    if (until !== null && until < endOf(target)) doc.clips.push(splitAt(target, until, taken, true));
    target.angle = r.id;
    return done(doc, 'Cut to ' + name + ' at ' + time(at) + (until !== null ? ' until ' + time(until) : ''), [c.id, target.id]);
  }

  function splitImpl(doc, p) {
    var at = round(num(p, 'at') || 0);
    var track = num(p, 'track') === null ? null : trackOf(p, 0);
    var taken = takenIds(doc);
    var changed = [];
    var made = [];
    doc.clips.forEach(function (c) {
      if (track !== null && c.track !== track) return;
      if (c.t0 < at && at < endOf(c)) {
        var right = splitAt(c, at, taken, true);
        made.push(right);
        changed.push(c.id, right.id);
      }
    });
    if (!made.length) return refuse('nothing to split at ' + time(at));
    doc.clips = doc.clips.concat(made);
    return done(doc, 'Split at ' + time(at), changed);
  }

  // The index of the first sorted, merged range that ends after t.
  function firstEndingAfter(ranges, t) {
    var lo = 0;
    var hi = ranges.length;
    while (lo < hi) {
      var mid = (lo + hi) >> 1;
      if (ranges[mid].to <= t) lo = mid + 1; else hi = mid;
    }
    return lo;
  }

  // Takes sorted, merged, non-touching ranges out of one clip, as deleting them one by one from
  // the latest to the earliest would: the piece before a range keeps the id and gets a straight
  // tail, the piece after it gets a fresh id (or keeps the id when nothing is left before it) and a
  // straight head, and everything moves up by what was removed before it. Only the ranges that
  // touch the clip are walked; those before it are one sum.
  function cutOut(c, ranges, before, taken, picture, out, changed) {
    var end = endOf(c);
    var i0 = firstEndingAfter(ranges, c.t0);
    if (i0 >= ranges.length || ranges[i0].from >= end) {
      if (before[i0] > 0) {
        c.t0 -= before[i0];
        changed.push(c.id);
      }
      out.push(c);
      return;
    }
    var j1 = i0;
    while (j1 + 1 < ranges.length && ranges[j1 + 1].from < end) j1++;
    changed.push(c.id);
    var cur = c;
    for (var j = j1; j >= i0 && cur; j--) {
      var r = ranges[j];
      var keepBefore = cur.t0 < r.from;
      var keepAfter = endOf(cur) > r.to;
      if (keepAfter) {
        var srcIn = cur.srcIn + (r.to - cur.t0);
        var after = keepBefore ? copyClip(cur) : cur;
        if (keepBefore) {
          after.id = freshId(taken, c.id + '.b');
          changed.push(after.id);
        }
        after.srcIn = srcIn;
        after.t0 = r.from - before[j];
        if (picture) after.aHead = 0;
        out.push(after);
      }
      if (!keepBefore) {
        cur = null;
        break;
      }
      cur.srcOut = cur.srcIn + (r.from - cur.t0);
      if (picture) cur.aTail = 0;
    }
    if (cur) {
      cur.t0 -= before[i0];
      out.push(cur);
    }
  }

  // Removes sorted, merged, non-touching ranges from every track and closes the gaps; answers the
  // ids cut or moved. Markers inside a range go; later ones move up with everything else.
  function rippleOut(doc, ranges, taken) {
    var before = [0];
    for (var i = 0; i < ranges.length; i++) before.push(before[i] + (ranges[i].to - ranges[i].from));
    var changed = [];
    function pass(list, picture) {
      var out = [];
      list.forEach(function (c) { cutOut(c, ranges, before, taken, picture, out, changed); });
      return out;
    }
    doc.clips = pass(doc.clips, true);
    doc.audio = pass(doc.audio, false);
    doc.markers = doc.markers.filter(function (m) {
      var k = firstEndingAfter(ranges, m.t);
      if (k < ranges.length && ranges[k].from <= m.t) return false;
      m.t -= before[k];
      return true;
    });
    return { changed: changed, removed: before[ranges.length] };
  }

  function rippleDeleteImpl(doc, p) {
    var from = round(num(p, 'from') === null ? NaN : num(p, 'from'));
    var to = round(num(p, 'to') === null ? NaN : num(p, 'to'));
    if (!(to > from)) return refuse('that range is empty');
    var r = rippleOut(doc, [{ from: from, to: to }], takenIds(doc));
    return done(doc, 'Removed ' + time(from) + ' to ' + time(to) + ' (' + seconds(to - from) + 's)', r.changed);
  }

  // Rounded, non-empty stretches sorted by start and merged where they overlap or touch; null when
  // there are more than one call may take.
  function mergedRanges(list) {
    var out = [];
    if (!Array.isArray(list)) return out;
    if (list.length > MAX_STRETCHES * 10) return null;
    list.forEach(function (r) {
      var a = num(r, 'from');
      var b = num(r, 'to');
      if (a === null || b === null) return;
      a = round(a);
      b = round(b);
      if (b > a) out.push({ from: a, to: b });
    });
    out.sort(function (x, y) { return x.from - y.from || x.to - y.to; });
    var merged = [];
    out.forEach(function (r) {
      var last = merged[merged.length - 1];
      if (last && r.from <= last.to) last.to = Math.max(last.to, r.to);
      else merged.push(r);
    });
    return merged.length > MAX_STRETCHES ? null : merged;
  }

  var TOO_MANY = 'that is more than ' + MAX_STRETCHES + ' stretches at once';

  function removeMany(doc, ranges) {
    return rippleOut(doc, ranges, takenIds(doc));
  }

  function rippleDeleteManyImpl(doc, p) {
    var ranges = mergedRanges(own(p, 'ranges'));
    if (ranges === null) return refuse(TOO_MANY);
    if (!ranges.length) return refuse('nothing to remove');
    var r = removeMany(doc, ranges);
    return done(doc, 'Removed ' + ranges.length + ' ' + plural(ranges.length, 'stretch', 'stretches') + ', ' +
      seconds(r.removed) + 's tighter', r.changed);
  }

  function trimImpl(doc, p) {
    var id = own(p, 'clipId');
    var c = findClip(doc, id);
    if (!c) return refuse('there is no clip ' + said(id));
    var ripple = own(p, 'ripple') === true;
    var oldEnd = endOf(c);
    var newIn = num(p, 'srcIn') === null ? c.srcIn : round(num(p, 'srcIn'));
    var newOut = num(p, 'srcOut') === null ? c.srcOut : round(num(p, 'srcOut'));
    if (newOut <= newIn) return refuse('that trim leaves nothing of the clip');
    if (!ripple) c.t0 += newIn - c.srcIn;
    c.srcIn = newIn;
    c.srcOut = newOut;
    if (ripple) {
      var delta = endOf(c) - oldEnd;
      doc.clips.forEach(function (o) { if (o !== c && o.t0 >= oldEnd) o.t0 += delta; });
      doc.audio.forEach(function (a) { if (a.t0 >= oldEnd) a.t0 += delta; });
      doc.markers.forEach(function (m) { if (m.t >= oldEnd) m.t += delta; });
    }
    return done(doc, 'Trimmed ' + c.id + (ripple ? ' and closed up after it' : ''), [c.id]);
  }

  function setReframeImpl(doc, p) {
    var id = own(p, 'clipId');
    var c = findClip(doc, id);
    if (!c) return refuse('there is no clip ' + said(id));
    c.reframe = E.clip({ reframe: own(p, 'reframe') }).reframe;
    return done(doc, c.reframe ? 'Punched in on ' + c.id + ' (' + c.reframe.scale.toFixed(2) + 'x)' : 'Back to the full frame on ' + c.id, [c.id]);
  }

  function setAudioMuteImpl(doc, p) {
    var id = own(p, 'clipId');
    var c = findClip(doc, id);
    if (!c) return refuse('there is no clip ' + said(id));
    c.audioMute = own(p, 'mute') !== false;
    return done(doc, (c.audioMute ? 'Muted ' : 'Unmuted ') + c.id, [c.id]);
  }

  function overlapOnTrack(doc, track, t0, end, except) {
    for (var i = 0; i < doc.clips.length; i++) {
      var o = doc.clips[i];
      if (o === except || o.track !== track) continue;
      if (t0 < endOf(o) && end > o.t0) return o;
    }
    return null;
  }

  function addClipImpl(doc, p) {
    var sid = own(p, 'sourceId');
    var s = typeof sid === 'string' ? findSource(doc, sid) : null;
    if (!s) return refuse('there is no source ' + said(sid));
    if (s.kind === 'audio') return refuse(said(sid) + ' is a sound file; put it on an audio track');
    var track = trackOf(p, 1);
    var given = own(p, 'id');
    var taken = takenIds(doc);
    var c = E.clip({
      id: typeof given === 'string' && given !== '' ? given : 'v' + (track + 1), sourceId: sid, track: track,
      t0: num(p, 't0') === null ? 0 : num(p, 't0'), srcIn: num(p, 'srcIn') === null ? 0 : num(p, 'srcIn'),
      srcOut: num(p, 'srcOut') === null ? 0 : num(p, 'srcOut'), audioMute: own(p, 'audioMute') !== false,
    });
    var other = overlapOnTrack(doc, track, c.t0, endOf(c), null);
    if (other) return refuse('V' + (track + 1) + ' already has ' + other.id + ' at ' + time(Math.max(c.t0, other.t0)));
    c.id = freshId(taken, c.id);
    doc.clips.push(c);
    return done(doc, 'Added ' + sourceName(doc, sid) + ' on V' + (track + 1) + ' at ' + time(c.t0), [c.id]);
  }

  function removeClipImpl(doc, p) {
    var id = own(p, 'clipId');
    var c = findClip(doc, id);
    if (!c) return refuse('there is no clip ' + said(id));
    if (own(p, 'ripple') === true && c.track === 0) {
      if (lengthOf(c) > 0) return rippleDeleteImpl(doc, { from: c.t0, to: endOf(c) });
    }
    doc.clips.splice(doc.clips.indexOf(c), 1);
    return done(doc, 'Removed ' + c.id, [c.id]);
  }

  function moveClipImpl(doc, p) {
    var id = own(p, 'clipId');
    var c = findClip(doc, id);
    if (!c) return refuse('there is no clip ' + said(id));
    var t0 = num(p, 't0') === null ? c.t0 : round(num(p, 't0'));
    var track = trackOf(p, c.track);
    var other = overlapOnTrack(doc, track, t0, t0 + lengthOf(c), c);
    if (other) return refuse('V' + (track + 1) + ' already has ' + other.id + ' there');
    c.t0 = t0;
    c.track = track;
    return done(doc, 'Moved ' + c.id + ' to V' + (track + 1) + ' at ' + time(t0), [c.id]);
  }

  function setMicImpl(doc, p) {
    var sid = own(p, 'sourceId');
    var gid = own(p, 'group');
    var found = null;
    doc.groups.forEach(function (g) {
      if (gid !== undefined && gid !== null && g.id !== gid) return;
      g.members.forEach(function (m) { if (m.sourceId === sid) found = m; });
    });
    if (!found) return refuse('there is no mic ' + said(sid) + ' in the group');
    if (!found.audio) return refuse(said(sid) + ' is not heard in the program');
    var gain = num(p, 'gainDb');
    var mute = own(p, 'mute');
    if (gain !== null) found.audio.gainDb = gain;
    if (typeof mute === 'boolean') found.audio.mute = mute;
    var name = angleName(doc, sid);
    var g = found.audio.gainDb;
    var did = mute === true ? 'Muted ' + name : 'Set ' + name + ' to ' + (g >= 0 ? '+' : '') + g.toFixed(1) + ' dB';
    return done(doc, did, [sid]);
  }

  function setAutomixImpl(doc, p) {
    var gid = own(p, 'group');
    var g = gid === undefined || gid === null ? doc.groups[0] || null : findGroup(doc, gid);
    if (!g) return refuse('there is no sync group to mix');
    if (own(p, 'off') === true) {
      if (!g.automix) return refuse('the auto-mix is already off');
      g.automix = null;
      return done(doc, 'Auto-mix off: every mic at its own level', [g.id]);
    }
    var people = g.members.filter(function (m) { return m.audio && m.speaker !== null; });
    if (people.length < 2) return refuse('the auto-mix needs at least two mics that each belong to a person');
    var prev = g.automix || {};
    var pick = function (k) { return hasOwn.call(p, k) && p[k] !== undefined && p[k] !== null ? p[k] : prev[k]; };
    var mixed;
    try {
      mixed = E.edl({ groups: [{ automix: { duckDb: pick('duckDb'), rampMs: pick('rampMs'), turns: pick('turns') } }] }).groups[0].automix;
    } catch (e) {
      return refuse('the auto-mix turns need to be a list of turns');
    }
    g.automix = mixed;
    return done(doc, 'Auto-mix on: ' + mixed.turns.length + ' turns, other mics down ' + Math.abs(mixed.duckDb) + ' dB', [g.id]);
  }

  function addMarkerImpl(doc, p) {
    var given = own(p, 'id');
    var taken = takenIds(doc);
    var id = freshId(taken, typeof given === 'string' && given !== '' ? given : 'm1');
    var name = own(p, 'name');
    var kind = own(p, 'kind');
    var dur = num(p, 'dur');
    var t = round(num(p, 'at') || 0);
    var m = { id: id, t: t, name: typeof name === 'string' ? name : '', kind: typeof kind === 'string' ? kind : 'marker' };
    if (dur !== null) m.dur = Math.max(0, round(dur));
    doc.markers.push(m);
    return done(doc, 'Marked ' + time(t) + (m.name !== '' ? ' "' + cut(m.name) + '"' : ''), [id]);
  }

  function removeMarkerImpl(doc, p) {
    var id = own(p, 'id');
    var kept = doc.markers.filter(function (m) { return m.id !== id; });
    if (kept.length === doc.markers.length) return refuse('there is no marker ' + said(id));
    doc.markers = kept;
    return done(doc, 'Removed marker ' + id, [id]);
  }

  function keepOnlyImpl(doc, p) {
    var keep = mergedRanges(own(p, 'ranges'));
    if (keep === null) return refuse(TOO_MANY);
    if (!keep.length) return refuse('nothing to keep');
    var total = programLength(doc);
    var last = keep[keep.length - 1];
    if (last.to > total) return refuse('the program ends at ' + time(total) + ', and a stretch to keep runs to ' + time(last.to));
    var drop = [];
    var pos = 0;
    var kept = 0;
    keep.forEach(function (r) {
      if (r.from > pos) drop.push({ from: pos, to: r.from });
      pos = Math.max(pos, r.to);
      kept += r.to - Math.max(0, r.from);
    });
    if (pos < total) drop.push({ from: pos, to: total });
    if (!drop.length) return refuse('that keeps the whole program');
    var r = removeMany(doc, drop);
    return done(doc, 'Kept ' + keep.length + ' ' + plural(keep.length, 'stretch', 'stretches') + ', ' + time(kept) +
      ' in all, and removed the rest (' + seconds(r.removed) + 's)', r.changed);
  }

  function reorderImpl(doc, p) {
    var order = own(p, 'order');
    var list = Array.isArray(order) ? order : [];
    if (list.length > MAX_STRETCHES) return refuse(TOO_MANY);
    var stretches = [];
    for (var i = 0; i < list.length; i++) {
      var a = num(list[i], 'from');
      var b = num(list[i], 'to');
      a = a === null ? NaN : round(a);
      b = b === null ? NaN : round(b);
      if (!(b > a)) return refuse('stretch ' + (i + 1) + ' of the new order is empty');
      stretches.push({ from: a, to: b });
    }
    var total = programLength(doc);
    var sorted = stretches.slice().sort(function (x, y) { return x.from - y.from || x.to - y.to; });
    var pos = 0;
    for (i = 0; i < sorted.length; i++) {
      if (sorted[i].from > pos) return refuse('the new order leaves out ' + time(pos) + ' to ' + time(sorted[i].from));
      if (sorted[i].from < pos) return refuse('two stretches of the new order both hold ' + time(sorted[i].from));
      pos = sorted[i].to;
    }
    if (pos > total) return refuse('the program ends at ' + time(total) + ', and the new order runs to ' + time(pos));
    if (pos < total) return refuse('the new order leaves out ' + time(pos) + ' to ' + time(total));
    // Stretches that stay neighbours are one block: nothing is cut at a join that stays.
    var blocks = [];
    stretches.forEach(function (s) {
      var last = blocks[blocks.length - 1];
      if (last && last.to === s.from) last.to = s.to;
      else blocks.push({ from: s.from, to: s.to });
    });
    if (blocks.length < 2) return refuse('that is already the order');
    var at = 0;
    blocks.forEach(function (bk, k) {
      bk.start = at;
      at += bk.to - bk.from;
      bk.newHead = !((k === 0 && bk.from === 0) || (k > 0 && blocks[k - 1].to === bk.from));
      bk.newTail = !((k === blocks.length - 1 && bk.to === total) || (k < blocks.length - 1 && blocks[k + 1].from === bk.to));
    });
    var byOld = blocks.slice().sort(function (x, y) { return x.from - y.from; });
    var starts = byOld.map(function (bk) { return bk.from; }).filter(function (s) { return s > 0; });
    var taken = takenIds(doc);
    var changed = [];
    function cutAll(clips, picture) {
      var out = [];
      clips.forEach(function (c) {
        var piece = c;
        out.push(piece);
        // Block starts are sorted and the pieces run left to right, so one pass cuts a clip.
        for (var j = firstAbove(starts, piece.t0); j < starts.length && starts[j] < endOf(piece); j++) {
          var right = splitAt(piece, starts[j], taken, picture);
          changed.push(piece.id, right.id);
          out.push(right);
          piece = right;
        }
      });
      return out;
    }
    function blockOf(t) {
      var lo = 0;
      var hi = byOld.length - 1;
      if (t < byOld[0].from || t >= byOld[hi].to) return null;
      while (lo < hi) {
        var mid = (lo + hi + 1) >> 1;
        if (byOld[mid].from <= t) lo = mid; else hi = mid - 1;
      }
      return byOld[lo];
    }
    function move(c, picture) {
      if (lengthOf(c) <= 0) return;
      var bk = blockOf(c.t0) || blocks[blocks.length - 1];
      var t0 = bk.start + (c.t0 - bk.from);
      if (picture) {
        var head = bk.newHead ? Math.max(c.aHead, bk.from - c.t0) : c.aHead;
        var tail = bk.newTail ? Math.min(c.aTail, bk.to - endOf(c)) : c.aTail;
        if (head !== c.aHead || tail !== c.aTail) changed.push(c.id);
        c.aHead = Math.min(0, head);
        c.aTail = Math.max(0, tail);
      }
      if (t0 !== c.t0) changed.push(c.id);
      c.t0 = t0;
    }
    doc.clips = cutAll(doc.clips, true);
    doc.audio = cutAll(doc.audio, false);
    doc.clips.forEach(function (c) { move(c, true); });
    doc.audio.forEach(function (c) { move(c, false); });
    doc.markers.forEach(function (m) {
      if (m.t < 0 || m.t >= total) return;
      var bk = blockOf(m.t);
      m.t = bk.start + (m.t - bk.from);
    });
    return done(doc, 'Put ' + blocks.length + ' stretches in a new order, opening on what was at ' + time(blocks[0].from) + ' to ' +
      time(blocks[0].to), changed);
  }

  // The index of the first sorted value above x.
  function firstAbove(sorted, x) {
    var lo = 0;
    var hi = sorted.length;
    while (lo < hi) {
      var mid = (lo + hi) >> 1;
      if (sorted[mid] <= x) lo = mid + 1; else hi = mid;
    }
    return lo;
  }

  function counted(n, one, many) {
    return n === 1 ? one : n + ' ' + many;
  }

  function programNewImpl(doc, p) {
    if (doc.clips.length || doc.audio.length) return refuse('this program already has an edit on it; a new program starts empty');
    var have = [];
    var nSounds = Array.isArray(doc.sounds) ? doc.sounds.length : doc.sounds ? 1 : 0;
    if (doc.groups.length) have.push(counted(doc.groups.length, 'a sync group', 'sync groups'));
    if (doc.markers.length) have.push(counted(doc.markers.length, 'a marker', 'markers'));
    if (nSounds) have.push(counted(nSounds, 'a sound', 'sounds'));
    if (have.length) return refuse('this program already has ' + joinAnd(have) + ' on it; a new program starts empty');
    var files = own(p, 'sources');
    var list = Array.isArray(files) ? files : [];
    if (!list.length) return refuse('a new program needs at least one file');
    var ids = [];
    var seen = new Set();
    for (var i = 0; i < list.length; i++) {
      var id = own(list[i], 'id');
      if (typeof id !== 'string' || id === '') return refuse('file ' + (i + 1) + ' has no id');
      if (seen.has(id)) return refuse('two files share the id ' + cut(id));
      seen.add(id);
      ids.push(id);
    }
    var fps = num(p, 'fps');
    var next = E.edl({
      timebase: { fps: fps === null ? doc.timebase.fps : fps },
      sources: list.map(function (f) {
        var old = findSource(doc, own(f, 'id'));
        return {
          id: own(f, 'id'), kind: own(f, 'kind'), durationMs: own(f, 'durationMs'), channels: own(f, 'channels'),
          mediaId: old ? old.mediaId : null, localPath: old ? old.localPath : null, bookmark: old ? old.bookmark : null,
          label: old ? old.label : null,
        };
      }),
    });
    var shown = ids.map(cut);
    var named = shown.length > 6 ? shown.slice(0, 6).join(', ') + ' and ' + (shown.length - 6) + ' more' : joinAnd(shown);
    return done(next, 'Started a new program from ' + ids.length + ' ' + plural(ids.length, 'file', 'files') + ': ' + named, ids);
  }

  // Ranges on a sync group's clock as the program stretches that play them, clip by clip, so a
  // pause that spans a cut becomes two short stretches instead of one that deletes the cut between.
  function groupRangesToProgram(doc, groupId, ranges) {
    var d = canonOrSelf(doc);
    var out = [];
    var list = Array.isArray(ranges) ? ranges : [];
    d.clips.forEach(function (c) {
      if (c.group === null || c.group !== groupId) return;
      list.forEach(function (r) {
        var a = num(r, 'from');
        var b = num(r, 'to');
        if (a === null || b === null) return;
        var lo = Math.max(a, c.srcIn);
        var hi = Math.min(b, c.srcOut);
        if (hi > lo) out.push({ from: c.t0 + (lo - c.srcIn), to: c.t0 + (hi - c.srcIn), kind: own(r, 'kind') });
      });
    });
    out.sort(function (x, y) { return x.from - y.from || x.to - y.to; });
    return out;
  }

  var switchAngle = action(switchAngleImpl);
  var cutToAngle = action(cutToAngleImpl);
  var split = action(splitImpl);
  var rippleDelete = action(rippleDeleteImpl);
  var rippleDeleteMany = action(rippleDeleteManyImpl);
  var trim = action(trimImpl);
  var setReframe = action(setReframeImpl);
  var setAudioMute = action(setAudioMuteImpl);
  var addClip = action(addClipImpl);
  var removeClip = action(removeClipImpl);
  var moveClip = action(moveClipImpl);
  var setMic = action(setMicImpl);
  var setAutomix = action(setAutomixImpl);
  var addMarker = action(addMarkerImpl);
  var removeMarker = action(removeMarkerImpl);
  var keepOnly = action(keepOnlyImpl);
  var reorder = action(reorderImpl);
  var programNew = action(programNewImpl);

  // ---- The catalogue

  function obj(props, required) {
    return { type: 'object', properties: props, required: required || [], additionalProperties: false };
  }
  function ms() {
    return { type: 'number', minimum: 0, description: 'program time in milliseconds' };
  }
  function groupMs() {
    return { type: 'number', description: "time on the sync group's clock in milliseconds" };
  }
  function newId() {
    return { type: 'string', description: 'an id for it; a taken one gets a suffix' };
  }
  function str(description) {
    return description ? { type: 'string', description: description } : { type: 'string' };
  }
  var NUM = { type: 'number' };
  var INT = { type: 'integer' };
  var BOOL = { type: 'boolean' };
  function range() {
    return obj({ from: ms(), to: ms() }, ['from', 'to']);
  }
  var PRESETS = ['gentle', 'natural', 'tight'];

  function row(name, where, runs, description, params) {
    var r = { name: name, description: description, params: params, where: where };
    if (where === 'doc') r.fn = runs;
    else r.sidecar = runs;
    return r;
  }

  var ACTIONS = [
    row('cut_to_angle', 'doc', cutToAngle, 'Cut the multicam edit to a camera from a moment on (optionally only until a later moment).',
      obj({ at: ms(), angle: str('camera id, speaker or label, e.g. "S2", "p1" or "wide"'), until: ms(), track: INT }, ['at', 'angle'])),
    row('switch_angle', 'doc', switchAngle, 'Show a whole multicam shot from a different camera.',
      obj({ clipId: str(), angle: str() }, ['clipId', 'angle'])),
    row('split', 'doc', split, 'Split the clip (or every video track) at a moment.', obj({ at: ms(), track: INT }, ['at'])),
    row('ripple_delete', 'doc', rippleDelete, 'Remove a stretch of the program on every track and close the gap.',
      obj({ from: ms(), to: ms() }, ['from', 'to'])),
    row('ripple_delete_many', 'doc', rippleDeleteMany, 'Remove several stretches at once (Tighten and Clean use this).',
      obj({ ranges: { type: 'array', items: range() } }, ['ranges'])),
    row('trim', 'doc', trim, "Change where a clip starts or ends in its source; ripple closes up after it.",
      obj({ clipId: str(), srcIn: NUM, srcOut: NUM, ripple: BOOL }, ['clipId'])),
    row('reframe', 'doc', setReframe, 'Punch in on a shot (scale above 1, centre 0..1), or null for the full frame.',
      obj({ clipId: str(), reframe: { type: ['object', 'null'], properties: { scale: NUM, cx: NUM, cy: NUM }, required: [], additionalProperties: false } },
        ['clipId'])),
    row('add_clip', 'doc', addClip, 'Lay a source on a video track, such as b-roll on V2 over the multicam.',
      obj({ sourceId: str(), t0: ms(), srcIn: NUM, srcOut: NUM, track: INT, audioMute: BOOL, id: newId() }, ['sourceId', 't0', 'srcIn', 'srcOut'])),
    row('remove_clip', 'doc', removeClip, 'Remove a clip; ripple on V1 closes the gap.', obj({ clipId: str(), ripple: BOOL }, ['clipId'])),
    row('move_clip', 'doc', moveClip, 'Move a clip to another time or track.', obj({ clipId: str(), t0: ms(), track: INT }, ['clipId'])),
    row('mute_clip', 'doc', setAudioMute, "Silence a clip's own sound (or bring it back).", obj({ clipId: str(), mute: BOOL }, ['clipId'])),
    row('set_mic', 'doc', setMic, "Set a mic's level in dB, or mute it, for the whole program.",
      obj({ sourceId: str(), group: str(), gainDb: NUM, mute: BOOL }, ['sourceId'])),
    row('auto_mix', 'doc', setAutomix, "Lower everyone else's mic while a person talks (turns on the group clock), or turn that off.",
      obj({ group: str(), off: BOOL, duckDb: NUM, rampMs: INT,
        turns: { type: 'array', items: obj({ from: groupMs(), to: groupMs(), speakers: { type: 'array', items: str() } }, ['from', 'to', 'speakers']) } })),
    row('add_marker', 'doc', addMarker, 'Drop a marker or chapter at a moment.',
      obj({ at: ms(), name: str(), kind: { type: 'string', enum: ['marker', 'chapter', 'todo'] }, dur: NUM, id: newId() }, ['at'])),
    row('remove_marker', 'doc', removeMarker, 'Remove a marker.', obj({ id: str() }, ['id'])),
    row('keep_only', 'doc', keepOnly, 'Keep only these stretches of the program, in their order, and remove everything else on every track.',
      obj({ ranges: { type: 'array', minItems: 1, items: range() } }, ['ranges'])),
    row('reorder', 'doc', reorder, 'Play stretches of the program in a new order: name every stretch once, in the order it should play; everything on every track moves with its stretch.',
      obj({ order: { type: 'array', minItems: 2, items: range() } }, ['order'])),
    row('program_new', 'doc', programNew, 'Start a new, empty program from imported files, by their ids, so clips from them can be laid; the computer turns each id into its file.',
      obj({
        sources: { type: 'array', minItems: 1, items: obj({
          id: str('the id of an imported file'), kind: { type: 'string', enum: ['video', 'audio'] },
          durationMs: { type: 'number', minimum: 0, description: "the file's length in milliseconds" }, channels: { type: 'integer', minimum: 0 },
        }, ['id', 'kind']) },
        fps: { type: 'number', minimum: 1 },
      }, ['sources'])),
    row('anglecut', 'mac', 'anglecut_edit.mjs', "Make a multicam edit from camera angles (and per-person mics): synced, cut to whoever is talking, optionally tightened and captioned. Angles and mics are the ids of imported files; the computer turns each id into its file.",
      obj({
        angles: { type: 'array', minItems: 2, items: str(), description: 'the id of an imported video file for each camera, at least two' },
        mics: { type: 'array', items: str(), description: "the id of an imported audio (or video) file for each person's own mic" },
        tighten: { type: 'string', enum: PRESETS }, captions: BOOL, brief: str(),
      }, ['angles'])),
    row('tighten', 'mac', 'tighten_program.mjs', "Remove dead air, fillers and retakes across every camera at once, using Studio's Clean rules; how hard is gentle, natural or tight.",
      obj({ preset: { type: 'string', enum: PRESETS }, kinds: { type: 'array', items: { type: 'string', enum: ['silence', 'filler', 'retake'] } }, sens: NUM })),
    row('render', 'mac', 'render_program.mjs', 'Render the edit to a file on this computer (captions burned when asked).',
      obj({ w: INT, h: INT, captions: BOOL })),
  ];

  var BY_NAME = new Map();
  ACTIONS.forEach(function (r) { BY_NAME.set(r.name, r); });

  // ---- Checking a call

  var NOUNS = { number: 'a number', integer: 'a whole number', string: 'text', boolean: 'true or false', array: 'a list', object: 'an object', 'null': 'null' };

  function typesOf(schema) {
    return Array.isArray(schema.type) ? schema.type : [schema.type];
  }

  function isType(v, t) {
    switch (t) {
      case 'number': return finite(v);
      case 'integer': return finite(v) && Math.floor(v) === v;
      case 'string': return typeof v === 'string';
      case 'boolean': return typeof v === 'boolean';
      case 'array': return Array.isArray(v);
      case 'object': return isObj(v) && !Array.isArray(v);
      case 'null': return v === null;
      default: return false;
    }
  }

  function wanted(schema) {
    if (schema.enum) return 'one of ' + joinAnd(schema.enum, 'or');
    var ms = typeof schema.description === 'string' && schema.description.indexOf('milliseconds') >= 0;
    return joinAnd(typesOf(schema).map(function (t) {
      return t === 'number' && ms ? 'a number of milliseconds' : NOUNS[t];
    }), 'or');
  }

  function checkValue(schema, v, path) {
    var types = typesOf(schema);
    var fits = types.some(function (t) { return isType(v, t); });
    if (!fits || (schema.enum && schema.enum.indexOf(v) < 0)) return 'needs ' + path + ' as ' + wanted(schema) + ', not ' + show(v);
    if (typeof v === 'number') {
      if (finite(schema.minimum) && v < schema.minimum) return 'needs ' + path + ' to be at least ' + schema.minimum + ', not ' + show(v);
      if (finite(schema.maximum) && v > schema.maximum) return 'needs ' + path + ' to be at most ' + schema.maximum + ', not ' + show(v);
    }
    if (Array.isArray(v)) {
      if (finite(schema.minItems) && v.length < schema.minItems) {
        return 'needs at least ' + schema.minItems + ' entries in ' + path + ', not ' + v.length;
      }
      if (schema.items) {
        for (var i = 0; i < v.length; i++) {
          var p = checkValue(schema.items, v[i], path + '[' + i + ']');
          if (p !== null) return p;
        }
      }
      return null;
    }
    if (isObj(v) && schema.properties) return checkObject(schema, v, path);
    return null;
  }

  function checkObject(schema, o, path) {
    var props = schema.properties || {};
    var declared = Object.keys(props);
    var at = function (k) { return path ? path + '.' + cut(k) : cut(k); };
    var missing = (schema.required || []).filter(function (k) {
      return !hasOwn.call(o, k) || o[k] === null || o[k] === undefined;
    });
    if (missing.length) return 'needs ' + missing.map(at).join(' and ');
    var keys = Object.keys(o);
    for (var i = 0; i < keys.length; i++) {
      var k = keys[i];
      var v = o[k];
      if (v === undefined) continue;
      if (!hasOwn.call(props, k)) {
        if (schema.additionalProperties === false) {
          return 'does not take ' + at(k) + '; it takes ' + (declared.length ? joinAnd(declared) : 'nothing');
        }
        continue;
      }
      if (v === null && typesOf(props[k]).indexOf('null') < 0) continue;
      var p = checkValue(props[k], v, at(k));
      if (p !== null) return p;
    }
    return null;
  }

  function checkParams(name, params) {
    var r = typeof name === 'string' ? BY_NAME.get(name) : undefined;
    if (!r) return 'there is no action called ' + said(name);
    var p = params === null || params === undefined ? {} : params;
    if (!isObj(p) || Array.isArray(p)) return r.name + ' needs its parameters as an object, not ' + show(p);
    var problem = checkObject(r.params, p, '');
    return problem === null ? null : r.name + ' ' + problem;
  }

  // Own keys only, all the way down: a value inherited from a prototype is never read.
  function plainCopy(v, depth) {
    if (!isObj(v) || depth > MAX_PARAM_DEPTH) return isObj(v) ? null : v;
    if (Array.isArray(v)) return v.map(function (e) { return plainCopy(e, depth + 1); });
    var o = {};
    Object.keys(v).forEach(function (k) {
      Object.defineProperty(o, k, { value: plainCopy(v[k], depth + 1), enumerable: true, writable: true, configurable: true });
    });
    return o;
  }

  function run(doc, name, params) {
    var r = typeof name === 'string' ? BY_NAME.get(name) : undefined;
    if (!r) return refuse('there is no action called ' + said(name));
    if (r.where === 'mac') return refuse(r.name + ' runs on this computer, not on the document alone');
    var problem = checkParams(name, params);
    if (problem !== null) return refuse(problem);
    return r.fn(doc, isObj(params) ? plainCopy(params, 0) : {});
  }

  var api = {
    ACTIONS: ACTIONS, run: run, checkParams: checkParams, resolveAngle: resolveAngle, clipAt: clipAt,
    groupRangesToProgram: groupRangesToProgram, programLength: programLength,
    switchAngle: switchAngle, cutToAngle: cutToAngle, split: split, rippleDelete: rippleDelete,
    rippleDeleteMany: rippleDeleteMany, trim: trim, setReframe: setReframe, setAudioMute: setAudioMute,
    addClip: addClip, removeClip: removeClip, moveClip: moveClip, setMic: setMic, setAutomix: setAutomix,
    addMarker: addMarker, removeMarker: removeMarker, keepOnly: keepOnly, reorder: reorder, programNew: programNew,
  };
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  if (root) root.MarlowOps = api;
})(typeof window !== 'undefined' ? window : null);
