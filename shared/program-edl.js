// The Program EDL in the page: the one canonical cut document (integer milliseconds, the frame rate
// beside them), its constructors, the conversions to and from the five older cut shapes, the copy
// that goes to the server, a field-by-field comparison, the checks, resolution of registry and
// multi-camera clips onto their files, and the multi-camera picture and sound plans. The desktop
// reads the same documents (src/export/program_edl) and must give the same canonical document and
// the same problem texts; tests/fixtures/program-edl/cases.json holds both halves to that.
// Every conversion answers {value, dropped}: what the target shape cannot carry is named as
// "clipId.field", never lost quietly; a shape that cannot hold the program at all also answers
// `refused`, with value null.
// Published as window.MarlowEdl in a page and as the module's export under node.
(function (root) {
  'use strict';

  var C = typeof module === 'object' && module && module.exports && typeof require === 'function'
    ? require('./checks.js')
    : root && root.MarlowChecks;
  if (!C || typeof C.normaliseText !== 'function') throw new Error('program-edl.js needs checks.js loaded first');
  var isObj = C.isObj;
  var finite = C.finite;

  var VERSION = 2;
  // The server's per-source EDL: a 2 there is refused by the server.
  var BACKEND_VERSION = 1;
  // How far a continuous sound read may drift from its member's clock before it is re-anchored.
  var DRIFT_BUDGET_MS = 10;
  // Every integer field is held to +-2^52: within it floor(x + 0.5) gives every integer back, so a
  // second pass never moves a value.
  var INT_LIMIT = 4503599627370496;
  // Re-anchoring a drifting read splits it; the splits a whole plan may add are bounded so that an
  // absurd clip length cannot make a plan of billions of reads. A real program needs a few hundred.
  var MAX_SPLIT_READS = 1000000;

  var CANNOT_CARRY = freeze({
    seg: freeze(['track', 'linkedAudioEventId', 'id', 'group', 'audioMute']),
    native: freeze(['id', 'track', 'aHead', 'aTail', 'reframe', 'linkedAudioEventId', 'group', 'audioMute']),
    web: freeze(['track', 'aHead', 'aTail', 'reframe', 'linkedAudioEventId', 'localPath', 'group', 'audioMute']),
    backend: freeze(['aHead', 'aTail', 'reframe', 'localPath', 'group', 'audioMute']),
    studio: freeze(['group', 'audioMute']),
  });

  // A dot, 2 to 5 letters or digits, then the end, a blank or a closing bracket: "take 3.mov",
  // "clip.MP4 (2)". A label like that names a file, which stays on this machine.
  var FILE_EXT = /\.[A-Za-z0-9]{2,5}(?:$|[\s)\]])/;

  function freeze(o) {
    return Object.freeze ? Object.freeze(o) : o;
  }

  var hasOwn = Object.prototype.hasOwnProperty;

  // Only a record's own keys are read: a key that some script put on Object.prototype must never
  // turn into a path or an id here.
  function own(o, k) {
    return isObj(o) && hasOwn.call(o, k) ? o[k] : undefined;
  }

  function isNum(v) {
    return typeof v === 'number';
  }

  // ECMAScript's Math.round: halves toward positive infinity, so -2.5 is -2.
  function jsRound(x) {
    return Math.floor(x + 0.5);
  }

  function held(x) {
    if (x !== x) return 0;
    if (x >= INT_LIMIT) return INT_LIMIT;
    if (x <= -INT_LIMIT) return -INT_LIMIT;
    return x === 0 ? 0 : x;
  }

  // ---- Texts

  var SURROGATE = /[\uD800-\uDFFF]/;
  var nativeWellFormed = typeof String.prototype.toWellFormed === 'function';

  // A lone half of a surrogate pair becomes U+FFFD, a whole pair stays: the desktop mends the
  // escapes in the JSON text the same way before it reads a document.
  function wellFormed(s) {
    if (nativeWellFormed) return s.toWellFormed();
    if (!SURROGATE.test(s)) return s;
    var out = '';
    var from = 0;
    var n = s.length;
    for (var i = 0; i < n; i++) {
      var c = s.charCodeAt(i);
      if (c < 0xd800 || c > 0xdfff) continue;
      if (c <= 0xdbff && i + 1 < n) {
        var d = s.charCodeAt(i + 1);
        if (d >= 0xdc00 && d <= 0xdfff) {
          i++;
          continue;
        }
      }
      out += s.slice(from, i) + '\uFFFD';
      from = i + 1;
    }
    return out + s.slice(from);
  }

  // The script's String() of a value as a JSON reader sees it (null "null", an array its elements
  // joined with ",", null elements empty, an object "[object Object]"), without recursion: an id
  // of arrays nested a hundred thousand deep is still just a text. A cycle joins as "".
  function jsString(v) {
    if (typeof v === 'string') return v;
    if (!isObj(v)) {
      try {
        return String(v);
      } catch (e) {
        return '';
      }
    }
    if (!Array.isArray(v)) return '[object Object]';
    var out = '';
    var stack = [{ a: v, i: 0 }];
    var open = new Set([v]);
    while (stack.length) {
      var top = stack[stack.length - 1];
      if (top.i >= top.a.length) {
        open.delete(top.a);
        stack.pop();
        continue;
      }
      var k = top.i++;
      if (k > 0) out += ',';
      var e = top.a[k];
      if (e === null || e === undefined) continue;
      if (Array.isArray(e)) {
        if (open.has(e)) continue;
        open.add(e);
        stack.push({ a: e, i: 0 });
      } else {
        out += jsString(e);
      }
    }
    return out;
  }

  // ---- Field readers

  function deString(v) {
    return v === undefined || v === null ? '' : wellFormed(jsString(v));
  }

  function deName(v) {
    if (v === undefined || v === null) return null;
    var s = deString(v);
    return s === '' ? null : s;
  }

  function deInt(v) {
    return isNum(v) ? held(jsRound(v)) : 0;
  }

  function deIntOrNull(v) {
    if (v === undefined || v === null) return null;
    return deInt(v);
  }

  function deMeasured(v) {
    return isNum(v) ? deInt(v) : null;
  }

  function deNum(v) {
    return isNum(v) ? v : 0;
  }

  function finiteOr(v, dflt) {
    return finite(v) ? v : dflt;
  }

  function lower(s) {
    return s.toLowerCase();
  }

  // A list key: nothing there (or a falsy value) is the empty list; something that is not a list
  // is the desktop's refusal, thrown, since a caller handing that over has a bug to see.
  function listOf(v, make, what) {
    if (!v) return [];
    if (!Array.isArray(v)) throw new TypeError(what || 'a table that is not a list');
    var out = new Array(v.length);
    for (var i = 0; i < v.length; i++) out[i] = make(v[i]);
    return out;
  }

  // ---- Records

  function source(o) {
    return { mediaId: deName(own(o, 'mediaId')), localPath: deName(own(o, 'localPath')), bookmark: deName(own(o, 'bookmark')) };
  }

  function copySource(s) {
    return { mediaId: s.mediaId, localPath: s.localPath, bookmark: s.bookmark };
  }

  // A punch-in is kept only above 1.0001, not 1: a scale that rounds to no zoom is no reframe.
  function reframe(v) {
    if (!isObj(v) || Array.isArray(v)) return null;
    var scale = own(v, 'scale');
    var cx = own(v, 'cx');
    var cy = own(v, 'cy');
    var r = { scale: isNum(scale) ? scale : 1, cx: isNum(cx) ? cx : 0.5, cy: isNum(cy) ? cy : 0.5 };
    return finite(r.scale) && r.scale > 1.0001 ? r : null;
  }

  function copyReframe(r) {
    return r ? { scale: r.scale, cx: r.cx, cy: r.cy } : null;
  }

  function clip(o) {
    var src = own(o, 'source');
    var track = deInt(own(o, 'track'));
    var c = {
      id: deString(own(o, 'id')),
      source: isObj(src) ? source(src) : source(null),
      srcIn: deInt(own(o, 'srcIn')),
      srcOut: deInt(own(o, 'srcOut')),
      t0: deInt(own(o, 't0')),
      track: track < 0 ? 0 : track,
      aHead: deInt(own(o, 'aHead')),
      aTail: deInt(own(o, 'aTail')),
      reframe: reframe(own(o, 'reframe')),
      linkedAudioEventId: deIntOrNull(own(o, 'linkedAudioEventId')),
      sourceId: deName(own(o, 'sourceId')),
      group: deName(own(o, 'group')),
      angle: deName(own(o, 'angle')),
      audioMute: own(o, 'audioMute') === true,
    };
    // Only resolution writes it: the group a clip was cut from before it moved onto its angle's file.
    var g = deName(own(o, '_group'));
    if (g !== null) c._group = g;
    return c;
  }

  function sourceRow(o) {
    var kind = own(o, 'kind');
    var channels = deMeasured(own(o, 'channels'));
    return {
      id: deString(own(o, 'id')),
      kind: kind === 'video' || kind === 'audio' ? kind : null,
      mediaId: deName(own(o, 'mediaId')),
      localPath: deName(own(o, 'localPath')),
      bookmark: deName(own(o, 'bookmark')),
      durationMs: deMeasured(own(o, 'durationMs')),
      channels: channels !== null && channels < 0 ? 0 : channels,
      label: deName(own(o, 'label')),
    };
  }

  function route(o) {
    var track = deInt(own(o, 'track'));
    var channel = deIntOrNull(own(o, 'channel'));
    return {
      track: track < 0 ? 0 : track,
      gainDb: finiteOr(deNum(own(o, 'gainDb')), 0),
      mute: own(o, 'mute') === true,
      channel: channel !== null && channel < 0 ? 0 : channel,
    };
  }

  // An object is read, an array is a record of defaults, anything else is none.
  function subRecord(v, make) {
    return isObj(v) ? make(Array.isArray(v) ? null : v) : null;
  }

  function member(o) {
    return {
      sourceId: deName(own(o, 'sourceId')),
      offsetMs: deInt(own(o, 'offsetMs')),
      driftPpm: finiteOr(deNum(own(o, 'driftPpm')), 0),
      audio: subRecord(own(o, 'audio'), route),
      speaker: deName(own(o, 'speaker')),
    };
  }

  // Every element's text, null as "null", lower-cased so that turns and speakers compare as names.
  function speakerName(v) {
    return lower(wellFormed(jsString(v)));
  }

  function turn(o) {
    return {
      from: deInt(own(o, 'from')),
      to: deInt(own(o, 'to')),
      speakers: listOf(own(o, 'speakers'), speakerName, 'speakers that is not a list'),
    };
  }

  function automix(o) {
    var duck = own(o, 'duckDb');
    var ramp = own(o, 'rampMs');
    var rampMs = isNum(ramp) ? deInt(ramp) : 150;
    var turns = listOf(own(o, 'turns'), turn);
    stableSort(turns, function (x, y) {
      return x.from - y.from;
    });
    return {
      duckDb: finite(duck) ? Math.min(0, Math.max(-60, duck)) : -12,
      rampMs: rampMs < 0 ? 0 : rampMs,
      turns: turns,
    };
  }

  function group(o) {
    return {
      id: deString(own(o, 'id')),
      refSourceId: deName(own(o, 'refSourceId')),
      members: listOf(own(o, 'members'), member),
      automix: subRecord(own(o, 'automix'), automix),
    };
  }

  function audioClip(o) {
    var track = deInt(own(o, 'track'));
    var channel = deIntOrNull(own(o, 'channel'));
    return {
      id: deString(own(o, 'id')),
      sourceId: deName(own(o, 'sourceId')),
      track: track < 0 ? 0 : track,
      t0: deInt(own(o, 't0')),
      srcIn: deInt(own(o, 'srcIn')),
      srcOut: deInt(own(o, 'srcOut')),
      gainDb: finiteOr(deNum(own(o, 'gainDb')), 0),
      mute: own(o, 'mute') === true,
      channel: channel !== null && channel < 0 ? 0 : channel,
    };
  }

  function marker(o) {
    var kind = own(o, 'kind');
    var dur = deMeasured(own(o, 'dur'));
    return {
      id: deString(own(o, 'id')),
      t: deInt(own(o, 't')),
      name: deString(own(o, 'name')),
      kind: kind === 'chapter' || kind === 'todo' ? kind : 'marker',
      dur: dur !== null && dur > 0 ? dur : null,
    };
  }

  function sounds(v) {
    if (!v) return [];
    if (Array.isArray(v)) return v.slice();
    if (typeof v === 'string') return v;
    throw new TypeError('sounds that is not a list');
  }

  // The canonical document from any object: nothing is required, so an empty object is an empty
  // program. The clips keep their order here; sortClips puts them in canonical order.
  function edl(o) {
    var tb = own(o, 'timebase');
    var fps = own(tb, 'fps');
    if (!finite(fps)) fps = own(o, 'fps');
    return {
      v: VERSION,
      timebase: { fps: finite(fps) ? fps : 30, unit: 'ms' },
      sources: listOf(own(o, 'sources'), sourceRow),
      groups: listOf(own(o, 'groups'), group),
      clips: listOf(own(o, 'clips'), clip),
      audio: listOf(own(o, 'audio'), audioClip),
      markers: listOf(own(o, 'markers'), marker),
      sounds: sounds(own(o, 'sounds')),
    };
  }

  // Array.prototype.sort is stable in every engine the pages and sidecars run on.
  function stableSort(list, cmp) {
    return list.sort(cmp);
  }

  function clipOrder(x, y) {
    if (x.t0 !== y.t0) return x.t0 < y.t0 ? -1 : 1;
    if (x.track !== y.track) return x.track < y.track ? -1 : 1;
    return x.id < y.id ? -1 : x.id > y.id ? 1 : 0;
  }

  // Ids compare by UTF-16 code units here and by UTF-8 bytes on the desktop: the two orders part only
  // between characters above U+FFFF and those from U+E000 to U+FFFF.
  function sortClips(e) {
    var doc = edl(e);
    stableSort(doc.clips, clipOrder);
    return doc;
  }

  // ---- Units

  function msOf(seconds) {
    return finite(seconds) ? jsRound(seconds * 1000) : 0;
  }

  function secOf(ms) {
    return finite(ms) ? jsRound(ms) / 1000 : 0;
  }

  function fpsOr30(fps) {
    return finite(fps) ? fps : 30;
  }

  // ---- Sources, groups and resolution

  function indexOf(doc) {
    var sources = new Map();
    var groups = new Map();
    for (var i = 0; i < doc.sources.length; i++) {
      var s = doc.sources[i];
      if (s.id !== '' && !sources.has(s.id)) sources.set(s.id, s);
    }
    for (var j = 0; j < doc.groups.length; j++) {
      var g = doc.groups[j];
      if (g.id !== '' && !groups.has(g.id)) groups.set(g.id, g);
    }
    return { sources: sources, groups: groups };
  }

  function find(map, id) {
    return id === null ? undefined : map.get(id);
  }

  function memberNamed(g, sourceId) {
    for (var i = 0; i < g.members.length; i++) if (g.members[i].sourceId === sourceId) return g.members[i];
    return null;
  }

  // Group time g on the member's own clock, in exactly the desktop's order of float operations.
  function memberTimeOf(m, g) {
    return held(Math.floor(g + m.offsetMs + (g * m.driftPpm) / 1000000 + 0.5));
  }

  function memberTime(m, g) {
    return memberTimeOf(member(m), deInt(g));
  }

  // A time read off one member's file, placed on the group's clock.
  function groupTimeOf(m, t) {
    var mm = member(m);
    var at = finite(t) ? t : 0;
    if (mm.driftPpm === 0) return at - mm.offsetMs;
    return held(jsRound((at - mm.offsetMs) / (1 + mm.driftPpm / 1000000)));
  }

  function identity(row) {
    return { mediaId: row.mediaId, localPath: row.localPath, bookmark: row.bookmark };
  }

  // The clip range [a, b) on the file it reads. A multi-camera range keeps its program length on
  // the angle's file: mapping the out point through a drifting clock as well would make the read
  // longer or shorter than the slot it fills.
  function resolveRange(index, c, a, b) {
    if (c.group !== null) {
      var g = find(index.groups, c.group);
      var m = g && c.angle !== null ? memberNamed(g, c.angle) : null;
      var row = find(index.sources, c.angle);
      if (!m || !row) return { ok: false, source: source(null), srcIn: a, srcOut: b, sourceId: c.angle, member: null };
      var at = memberTimeOf(m, a);
      return { ok: true, source: identity(row), srcIn: at, srcOut: at + (b - a), sourceId: c.angle, member: m };
    }
    if (c.sourceId !== null) {
      var r = find(index.sources, c.sourceId);
      return { ok: !!r, source: r ? identity(r) : source(null), srcIn: a, srcOut: b, sourceId: c.sourceId, member: null };
    }
    return { ok: true, source: copySource(c.source), srcIn: a, srcOut: b, sourceId: null, member: null };
  }

  function resolveDoc(doc) {
    var index = indexOf(doc);
    for (var i = 0; i < doc.clips.length; i++) {
      var c = doc.clips[i];
      if (c.group === null && c.sourceId === null) continue;
      var r = resolveRange(index, c, c.srcIn, c.srcOut);
      if (!r.ok) continue;
      c.source = r.source;
      c.srcIn = r.srcIn;
      c.srcOut = r.srcOut;
      if (c.group !== null) {
        c._group = c.group;
        c.group = null;
        c.angle = null;
        c.sourceId = r.sourceId;
      }
    }
    return doc;
  }

  // Every clip onto its file and its file's clock; idempotent, and a version-1 document comes back
  // as it was.
  function resolve(e) {
    return resolveDoc(edl(e));
  }

  // ---- Drop reports

  function who(id) {
    return id === '' ? '?' : id;
  }

  function carries(c, field) {
    switch (field) {
      case 'track':
        return c.track !== 0;
      case 'aHead':
        return c.aHead !== 0;
      case 'aTail':
        return c.aTail !== 0;
      case 'reframe':
        return c.reframe !== null;
      case 'linkedAudioEventId':
        return c.linkedAudioEventId !== null;
      case 'localPath':
        return c.source.localPath !== null;
      case 'mediaId':
        return c.source.mediaId !== null;
      case 'id':
        return c.id !== '';
      case 'group':
        return c.group !== null || (c._group !== undefined && c._group !== null);
      case 'audioMute':
        return c.audioMute;
    }
    return false;
  }

  function fieldsOf(shape) {
    return typeof shape === 'string' && hasOwn.call(CANNOT_CARRY, shape) ? CANNOT_CARRY[shape] : [];
  }

  // Over a document already in canonical order. The shapes are all picture lists, so a music bed
  // or a separate voice-over goes missing from every one of them.
  function dropsOf(doc, fields) {
    var out = [];
    for (var i = 0; i < doc.clips.length; i++) {
      var c = doc.clips[i];
      for (var k = 0; k < fields.length; k++) if (carries(c, fields[k])) out.push(who(c.id) + '.' + fields[k]);
    }
    if (doc.audio.length) out.push('audio');
    return out;
  }

  function dropsFor(e, shape) {
    return dropsOf(sortClips(e), fieldsOf(shape));
  }

  // The start of every conversion: each clip on its file and its file times, in canonical order.
  function resolvedSorted(e) {
    var doc = resolveDoc(edl(e));
    stableSort(doc.clips, clipOrder);
    return doc;
  }

  // ---- Studio clip list

  // Both halves of the identity make the asset key: the same footage uploaded twice has two media
  // ids and must keep two records.
  function assetKey(s) {
    return (s.localPath === null ? '' : s.localPath) + '\u0000' + (s.mediaId === null ? '' : s.mediaId);
  }

  function toStudio(e) {
    var doc = resolvedSorted(e);
    var keys = new Map();
    var assets = {};
    var lost = [];
    var clips = new Array(doc.clips.length);
    for (var i = 0; i < doc.clips.length; i++) {
      var c = doc.clips[i];
      var key = assetKey(c.source);
      var assetId = keys.get(key);
      if (assetId === undefined) {
        assetId = 'a' + (keys.size + 1);
        keys.set(key, assetId);
        assets[assetId] = { path: c.source.localPath, mediaId: c.source.mediaId, bookmark: c.source.bookmark };
      } else if (c.source.bookmark !== null && c.source.bookmark !== assets[assetId].bookmark) {
        lost.push(who(c.id) + '.bookmark');
      }
      var out = { id: c.id, assetId: assetId, t0: c.t0, srcIn: c.srcIn, srcOut: c.srcOut, track: c.track };
      if (c.aHead !== 0) out.aHead = c.aHead;
      if (c.aTail !== 0) out.aTail = c.aTail;
      if (c.reframe !== null) out.reframe = copyReframe(c.reframe);
      if (c.linkedAudioEventId !== null) out.linkedAudioEventId = c.linkedAudioEventId;
      clips[i] = out;
    }
    return {
      value: { fps: doc.timebase.fps, assets: assets, clips: clips },
      dropped: dropsOf(doc, CANNOT_CARRY.studio).concat(lost),
    };
  }

  function fromStudio(o) {
    var table = new Map();
    var assets = own(o, 'assets');
    if (isObj(assets)) {
      var names = Object.keys(assets);
      for (var k = 0; k < names.length; k++) table.set(names[k], assets[names[k]]);
    }
    var clips = listOf(own(o, 'clips'), function (raw) {
      var c = clip(raw);
      var a = table.get(deString(own(raw, 'assetId')));
      c.source = { mediaId: deName(own(a, 'mediaId')), localPath: deName(own(a, 'path')), bookmark: deName(own(a, 'bookmark')) };
      c.sourceId = null;
      c.group = null;
      c.angle = null;
      c.audioMute = false;
      delete c._group;
      return c;
    });
    return sortClips({ timebase: { fps: fpsOr30(own(o, 'fps')) }, clips: clips, sounds: own(o, 'sounds') });
  }

  // ---- Export EDL segments

  function toSegs(e) {
    var doc = resolvedSorted(e);
    var segs = new Array(doc.clips.length);
    for (var i = 0; i < doc.clips.length; i++) {
      var c = doc.clips[i];
      var s = { path: c.source.localPath, src_in_s: secOf(c.srcIn), src_out_s: secOf(c.srcOut), t0_s: secOf(c.t0) };
      if (c.aHead !== 0 || c.aTail !== 0) {
        s.a_head_s = secOf(c.aHead);
        s.a_tail_s = secOf(c.aTail);
      }
      if (c.reframe !== null) s.reframe = copyReframe(c.reframe);
      segs[i] = s;
    }
    return { value: segs, dropped: dropsOf(doc, CANNOT_CARRY.seg) };
  }

  // A segment list has no ids or tracks: re-reading one gives synthetic ids on track 0.
  function fromSegs(segs, fps) {
    var i = 0;
    var clips = listOf(segs, function (s) {
      return {
        id: 'seg' + i++,
        source: { localPath: own(s, 'path') },
        srcIn: msOf(own(s, 'src_in_s')),
        srcOut: msOf(own(s, 'src_out_s')),
        t0: msOf(own(s, 't0_s')),
        aHead: msOf(own(s, 'a_head_s')),
        aTail: msOf(own(s, 'a_tail_s')),
        reframe: own(s, 'reframe'),
      };
    });
    return sortClips({ timebase: { fps: fpsOr30(fps) }, clips: clips });
  }

  // ---- Native EDL

  function toNativeEdl(e) {
    var doc = resolvedSorted(e);
    var paths = new Set();
    for (var i = 0; i < doc.clips.length; i++) if (doc.clips[i].source.localPath !== null) paths.add(doc.clips[i].source.localPath);
    var dropped = dropsOf(doc, CANNOT_CARRY.native);
    if (paths.size === 0) return { value: null, dropped: dropped, refused: 'no-local-source' };
    // More than one file cannot be said in the native EDL at all: a refusal, not a drop.
    if (paths.size > 1) return { value: null, dropped: dropped, refused: 'multi-source' };
    var clips = new Array(doc.clips.length);
    for (var j = 0; j < doc.clips.length; j++) {
      var c = doc.clips[j];
      clips[j] = { sourceStart: c.srcIn / 1000, sourceEnd: c.srcOut / 1000, timelineStart: c.t0 / 1000 };
    }
    return { value: { videoPath: paths.values().next().value, clips: clips }, dropped: dropped, refused: null };
  }

  function fromNativeEdl(o, fps) {
    var path = deName(own(o, 'videoPath'));
    var i = 0;
    var clips = listOf(own(o, 'clips'), function (n) {
      return {
        id: 'nat' + i++,
        source: { localPath: path },
        srcIn: msOf(own(n, 'sourceStart')),
        srcOut: msOf(own(n, 'sourceEnd')),
        t0: msOf(own(n, 'timelineStart')),
      };
    });
    return sortClips({ timebase: { fps: fpsOr30(fps) }, clips: clips });
  }

  // ---- Web editor and server per-source lists

  // One list holds one source: two files written into it would come back as clips that all claim
  // the same footage.
  function multiSource(doc) {
    var first = null;
    for (var i = 0; i < doc.clips.length; i++) {
      var s = doc.clips[i].source;
      if (s.localPath === null && s.mediaId === null) continue;
      var key = assetKey(s);
      if (first === null) first = key;
      else if (key !== first) return true;
    }
    return false;
  }

  function toWeb(e) {
    var doc = resolvedSorted(e);
    var dropped = dropsOf(doc, CANNOT_CARRY.web);
    if (multiSource(doc)) return { value: null, dropped: dropped, refused: 'multi-source' };
    var clips = new Array(doc.clips.length);
    for (var i = 0; i < doc.clips.length; i++) {
      var c = doc.clips[i];
      clips[i] = { id: c.id, sourceStart: secOf(c.srcIn), sourceEnd: secOf(c.srcOut), timelineStart: secOf(c.t0) };
    }
    return { value: clips, dropped: dropped, refused: null };
  }

  function fromWeb(clips, fps, mediaId) {
    var media = deName(mediaId);
    var i = 0;
    var list = listOf(clips, function (w) {
      var id = deString(own(w, 'id'));
      return {
        id: id === '' ? 'web' + i++ : (i++, id),
        source: { mediaId: media },
        srcIn: msOf(own(w, 'sourceStart')),
        srcOut: msOf(own(w, 'sourceEnd')),
        t0: msOf(own(w, 'timelineStart')),
      };
    });
    return sortClips({ timebase: { fps: fpsOr30(fps) }, clips: list });
  }

  function toBackend(e, sourceDurationS) {
    var doc = resolvedSorted(e);
    var dropped = dropsOf(doc, CANNOT_CARRY.backend);
    if (multiSource(doc)) return { value: null, dropped: dropped, refused: 'multi-source' };
    var clips = new Array(doc.clips.length);
    for (var i = 0; i < doc.clips.length; i++) {
      var c = doc.clips[i];
      // Exactly these keys: the server refuses any other.
      clips[i] = {
        id: c.id,
        sourceStart: secOf(c.srcIn),
        sourceEnd: secOf(c.srcOut),
        timelineStart: secOf(c.t0),
        trackIndex: c.track,
        linkedAudioEventId: c.linkedAudioEventId,
      };
    }
    return {
      value: { version: BACKEND_VERSION, sourceDuration: finite(sourceDurationS) ? sourceDurationS : 0, clips: clips },
      dropped: dropped,
      refused: null,
    };
  }

  function fromBackend(doc, fps, mediaId) {
    var media = deName(mediaId);
    var i = 0;
    var clips = listOf(own(doc, 'clips'), function (b) {
      var id = deString(own(b, 'id'));
      return {
        id: id === '' ? 'be' + i++ : (i++, id),
        source: { mediaId: media },
        srcIn: msOf(own(b, 'sourceStart')),
        srcOut: msOf(own(b, 'sourceEnd')),
        t0: msOf(own(b, 'timelineStart')),
        track: own(b, 'trackIndex'),
        linkedAudioEventId: own(b, 'linkedAudioEventId'),
      };
    });
    return sortClips({ timebase: { fps: fpsOr30(fps) }, clips: clips });
  }

  // ---- The server's copy

  function baseName(path) {
    var s = String(path);
    var cut = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
    return s.slice(cut + 1).toLowerCase().normalize('NFC');
  }

  // The file names of the known paths, each with its stem, worked out once per copy.
  function nameTable(paths) {
    var out = [];
    var seen = new Set();
    var list = Array.isArray(paths) ? paths : [];
    for (var i = 0; i < list.length; i++) {
      if (typeof list[i] !== 'string') continue;
      var b = baseName(list[i]);
      if (b === '' || seen.has(b)) continue;
      seen.add(b);
      var dot = b.lastIndexOf('.');
      out.push({ b: b, stem: dot > 0 ? b.slice(0, dot) : b, ext: dot > 0 });
    }
    return out;
  }

  // Whether a label is the name somebody gave a file; ties go to dropping it.
  function nameLike(label, names) {
    var t = label === null || label === undefined ? '' : deString(label);
    if (t.indexOf('/') !== -1 || t.indexOf('\\') !== -1 || FILE_EXT.test(t)) return true;
    // The disk may hand a name back decomposed: both sides compare in NFC.
    var low = t.trim().toLowerCase().normalize('NFC');
    for (var i = 0; i < names.length; i++) {
      var n = names[i];
      if (low === n.b || low === n.stem) return true;
      if (n.ext && low.indexOf(n.b) !== -1) return true;
      if (low.lastIndexOf(n.stem + ' (', 0) === 0 || low.lastIndexOf(n.stem + ' [', 0) === 0) return true;
    }
    return false;
  }

  function fileNameLike(label, paths) {
    return nameLike(label, nameTable(paths));
  }

  var SERVER_KEYS = ['v', 'timebase', 'sources', 'groups', 'clips', 'audio', 'markers', 'sounds'];

  // The one copy of the program that leaves the machine: everything only true here (paths,
  // bookmarks, labels that are file names) is taken out and named, and footage is known by media
  // id alone. A source without one refuses the copy, naming it, so the caller uploads first.
  function toServer(e) {
    var doc = sortClips(e);
    var paths = [];
    var i;
    for (i = 0; i < doc.sources.length; i++) if (doc.sources[i].localPath !== null) paths.push(doc.sources[i].localPath);
    for (i = 0; i < doc.clips.length; i++) if (doc.clips[i].source.localPath !== null) paths.push(doc.clips[i].source.localPath);
    var names = nameTable(paths);
    var dropped = [];
    var missing = [];

    var sources = new Array(doc.sources.length);
    for (i = 0; i < doc.sources.length; i++) {
      var s = doc.sources[i];
      var sid = who(s.id);
      if (s.localPath !== null) dropped.push(sid + '.localPath');
      if (s.bookmark !== null) dropped.push(sid + '.bookmark');
      var label = s.label;
      if (label !== null && nameLike(label, names)) {
        dropped.push(sid + '.label');
        label = null;
      }
      if (s.mediaId === null) missing.push(sid + '.mediaId');
      sources[i] = { id: s.id, kind: s.kind, mediaId: s.mediaId, durationMs: s.durationMs, channels: s.channels, label: label };
    }

    var clips = new Array(doc.clips.length);
    for (i = 0; i < doc.clips.length; i++) {
      var c = doc.clips[i];
      var cid = who(c.id);
      if (c.source.localPath !== null) dropped.push(cid + '.localPath');
      if (c.source.bookmark !== null) dropped.push(cid + '.bookmark');
      // A version-1 clip names its footage itself; a version-2 clip's media id is its registry row's.
      if (c.sourceId === null && c.group === null && c.source.mediaId === null) missing.push(cid + '.mediaId');
      if (c._group !== undefined) dropped.push(cid + '.group');
      clips[i] = {
        id: c.id,
        source: { mediaId: c.source.mediaId },
        srcIn: c.srcIn,
        srcOut: c.srcOut,
        t0: c.t0,
        track: c.track,
        aHead: c.aHead,
        aTail: c.aTail,
        reframe: copyReframe(c.reframe),
        linkedAudioEventId: c.linkedAudioEventId,
        sourceId: c.sourceId,
        group: c.group,
        angle: c.angle,
        audioMute: c.audioMute,
      };
    }
    // Nothing vouches that a sound holds no path.
    if (doc.sounds.length) dropped.push('sounds');
    // A key added to the document later never reaches the server unread.
    var keys = Object.keys(doc);
    for (i = 0; i < keys.length; i++) if (SERVER_KEYS.indexOf(keys[i]) === -1) dropped.push(keys[i]);

    var value = {
      v: doc.v,
      timebase: { fps: doc.timebase.fps, unit: doc.timebase.unit },
      sources: sources,
      groups: doc.groups,
      clips: clips,
      audio: doc.audio,
      markers: doc.markers,
      sounds: [],
    };
    dropped = dropped.concat(missing);
    if (missing.length) return { value: null, dropped: dropped, refused: 'not-uploaded' };
    return { value: value, dropped: dropped, refused: null };
  }

  // ---- Comparison

  function text(v) {
    return String(v);
  }

  var DIFF_KEYS = ['id', 'srcIn', 'srcOut', 't0', 'track', 'aHead', 'aTail', 'linkedAudioEventId', 'sourceId', 'group', 'angle',
    'audioMute'];
  var DIFF_SOURCE = ['mediaId', 'localPath', 'bookmark'];
  var DIFF_REFRAME = ['scale', 'cx', 'cy'];
  var DIFF_LISTS = ['sources', 'groups', 'audio', 'markers'];

  // Two documents field by field, in English; empty when they agree. Clip order does not count:
  // both sides are compared in canonical order.
  function diff(a, b) {
    var x = sortClips(a);
    var y = sortClips(b);
    var out = [];
    if (x.v !== y.v) out.push('v: ' + text(x.v) + ' != ' + text(y.v));
    if (x.timebase.fps !== y.timebase.fps) out.push('fps: ' + text(x.timebase.fps) + ' != ' + text(y.timebase.fps));
    if (x.clips.length !== y.clips.length) {
      out.push('clip count: ' + x.clips.length + ' != ' + y.clips.length);
      return out;
    }
    for (var l = 0; l < DIFF_LISTS.length; l++) {
      var key = DIFF_LISTS[l];
      if (JSON.stringify(x[key]) !== JSON.stringify(y[key])) out.push(key + ' differ');
    }
    for (var i = 0; i < x.clips.length; i++) {
      var p = x.clips[i];
      var q = y.clips[i];
      var k;
      for (k = 0; k < DIFF_KEYS.length; k++) {
        var f = DIFF_KEYS[k];
        if (p[f] !== q[f]) out.push('clip ' + i + ' ' + f + ': ' + text(p[f]) + ' != ' + text(q[f]));
      }
      for (k = 0; k < DIFF_SOURCE.length; k++) {
        var sf = DIFF_SOURCE[k];
        if (p.source[sf] !== q.source[sf]) out.push('clip ' + i + ' source.' + sf + ': ' + text(p.source[sf]) + ' != ' + text(q.source[sf]));
      }
      if ((p.reframe === null) !== (q.reframe === null)) {
        out.push('clip ' + i + ' reframe: ' + (p.reframe ? 'set' : 'null') + ' != ' + (q.reframe ? 'set' : 'null'));
      } else if (p.reframe !== null) {
        for (k = 0; k < DIFF_REFRAME.length; k++) {
          var rf = DIFF_REFRAME[k];
          if (Math.abs(p.reframe[rf] - q.reframe[rf]) > 1e-9) {
            out.push('clip ' + i + ' reframe.' + rf + ': ' + text(p.reframe[rf]) + ' != ' + text(q.reframe[rf]));
          }
        }
      }
    }
    return out;
  }

  // ---- Checks

  function nameText(n) {
    return n === null ? 'null' : n;
  }

  function coverage(whoId, sid, a, b, row) {
    if (a < 0) return whoId + ': ' + sid + ' has no media from ' + a + ' ms to ' + Math.min(0, b) + ' ms';
    if (row && row.durationMs !== null && b > row.durationMs) {
      return whoId + ': ' + sid + ' has no media from ' + Math.max(a, row.durationMs) + ' ms to ' + b + ' ms';
    }
    return null;
  }

  // The desktop's problem texts, in the desktop's order, on the document in canonical order.
  function validate(e) {
    var doc = sortClips(e);
    var problems = [];
    var i;
    var c;
    var trackEnd = new Map();
    for (i = 0; i < doc.clips.length; i++) {
      c = doc.clips[i];
      if (c.srcOut <= c.srcIn) problems.push(c.id + ': source out is not after source in');
      if (c.t0 < 0) problems.push(c.id + ': starts before zero');
      // A multi-camera clip's clock is the group's, which says nothing about where a file starts.
      if (c.group === null && c.srcIn + c.aHead < 0) problems.push(c.id + ': the head handle asks for source before zero');
      if (trackEnd.has(c.track) && c.t0 < trackEnd.get(c.track)) {
        problems.push(c.id + ': overlaps the clip before it on track ' + c.track);
      }
      trackEnd.set(c.track, c.t0 + (c.srcOut - c.srcIn));
    }

    if (!(doc.timebase.fps > 0)) problems.push('timebase: fps must be positive');

    var seen = new Set();
    for (i = 0; i < doc.sources.length; i++) {
      var s = doc.sources[i];
      if (s.id === '') problems.push('a source has no id');
      else if (seen.has(s.id)) problems.push(s.id + ': two sources share this id');
      seen.add(s.id);
    }

    var index = indexOf(doc);
    for (i = 0; i < doc.groups.length; i++) {
      var g = doc.groups[i];
      if (g.refSourceId !== null && !memberNamed(g, g.refSourceId)) {
        problems.push(g.id + ': its reference ' + g.refSourceId + ' is not one of its members');
      }
      var ref = memberNamed(g, g.refSourceId);
      if (ref && (ref.offsetMs !== 0 || ref.driftPpm !== 0)) problems.push(g.id + ': the reference member is not at offset zero');
      for (var m = 0; m < g.members.length; m++) {
        if (!find(index.sources, g.members[m].sourceId)) {
          problems.push(g.id + ': member ' + nameText(g.members[m].sourceId) + ' is not in sources');
        }
      }
      if (g.automix) {
        var heard = new Set();
        for (m = 0; m < g.members.length; m++) {
          if (g.members[m].audio && g.members[m].speaker !== null) heard.add(lower(g.members[m].speaker));
        }
        var reported = new Set();
        var turns = g.automix.turns;
        for (var t = 0; t < turns.length; t++) {
          if (turns[t].to <= turns[t].from) {
            problems.push(g.id + ': an auto-mix turn ends before it starts at ' + turns[t].from + ' ms');
          }
          for (var n = 0; n < turns[t].speakers.length; n++) {
            var name = lower(turns[t].speakers[n]);
            if (heard.has(name) || reported.has(name)) continue;
            problems.push(g.id + ': the auto-mix names ' + name + ', and no heard mic is theirs');
            reported.add(name);
          }
        }
      }
    }

    for (i = 0; i < doc.clips.length; i++) {
      c = doc.clips[i];
      var p = null;
      if (c.group !== null) {
        var grp = find(index.groups, c.group);
        if (!grp) {
          problems.push(c.id + ': names group ' + c.group + ', which the document does not have');
          continue;
        }
        var mem = c.angle !== null ? memberNamed(grp, c.angle) : null;
        if (!mem) {
          problems.push(c.id + ': angle ' + nameText(c.angle) + ' is not a member of ' + c.group);
          continue;
        }
        var row = find(index.sources, c.angle);
        if (row && row.kind === 'audio') {
          problems.push(c.id + ': angle ' + c.angle + ' is a sound file, it has no picture');
          continue;
        }
        // The render follows the member's clock to the member time of srcOut, a timeline file reads
        // the clip's program length from its first frame: the file must hold the later end.
        var at = memberTimeOf(mem, c.srcIn);
        var end = Math.max(memberTimeOf(mem, c.srcOut), at + (c.srcOut - c.srcIn));
        p = coverage(c.id, c.angle, at, end, row);
      } else if (c.sourceId !== null) {
        var r = find(index.sources, c.sourceId);
        if (!r) {
          problems.push(c.id + ': names source ' + c.sourceId + ', which the document does not have');
          continue;
        }
        p = coverage(c.id, c.sourceId, c.srcIn, c.srcOut, r);
      }
      if (p !== null) problems.push(p);
    }

    for (i = 0; i < doc.audio.length; i++) {
      var a = doc.audio[i];
      if (a.srcOut <= a.srcIn) problems.push(a.id + ': source out is not after source in');
      if (a.t0 < 0) problems.push(a.id + ': starts before zero');
      var ar = find(index.sources, a.sourceId);
      if (!ar) {
        problems.push(a.id + ': names source ' + nameText(a.sourceId) + ', which the document does not have');
        continue;
      }
      var ap = coverage(a.id, a.sourceId, a.srcIn, a.srcOut, ar);
      if (ap !== null) problems.push(ap);
    }
    return problems;
  }

  // ---- Multi-camera picture and sound plans

  // How long one picture read of a drifting member may run: half a frame of drift, less the half
  // millisecond an anchor can be off by rounding onto the millisecond clock, and never under a second.
  function pictureStep(fps, ppm) {
    if (ppm === 0) return Infinity;
    var budget = 500 / fps - 0.5;
    var step = Math.floor((budget * 1000000) / Math.abs(ppm));
    return step > 1000 ? step : 1000;
  }

  function soundStep(ppm) {
    if (ppm === 0) return Infinity;
    var step = Math.floor((DRIFT_BUDGET_MS * 1000000) / Math.abs(ppm));
    return step > 1000 ? step : 1000;
  }

  // The number of reads [from, to) takes at `step`, held to what is left of the plan's budget; a
  // range past the budget is read whole, and the caller says so.
  function readsOf(from, to, step, budget) {
    if (!(step < Infinity) || to - from <= step) return { step: Infinity, capped: false };
    var n = Math.ceil((to - from) / step);
    if (n - 1 > budget.left) return { step: Infinity, capped: true };
    budget.left -= n - 1;
    return { step: step, capped: false };
  }

  // A min-heap of clip slots: the highest track first, then the earliest in canonical order.
  function heapLess(x, y) {
    return x.track !== y.track ? x.track > y.track : x.order < y.order;
  }

  function heapPush(h, v) {
    h.push(v);
    var i = h.length - 1;
    while (i > 0) {
      var p = (i - 1) >> 1;
      if (!heapLess(h[i], h[p])) break;
      var t = h[i];
      h[i] = h[p];
      h[p] = t;
      i = p;
    }
  }

  function heapPop(h) {
    var last = h.pop();
    if (!h.length) return;
    h[0] = last;
    var i = 0;
    for (;;) {
      var l = 2 * i + 1;
      var r = l + 1;
      var m = i;
      if (l < h.length && heapLess(h[l], h[m])) m = l;
      if (r < h.length && heapLess(h[r], h[m])) m = r;
      if (m === i) break;
      var t = h[i];
      h[i] = h[m];
      h[m] = t;
      i = m;
    }
  }

  // The picture as the renderer reads it: one segment per stretch of program where one clip is on
  // top, a drifting angle re-anchored so that it stays within half a frame of its member's clock.
  function flattenPicture(e) {
    var doc = sortClips(e);
    var index = indexOf(doc);
    var problems = [];
    var segs = [];
    var slots = [];
    var edges = [];
    var i;
    for (i = 0; i < doc.clips.length; i++) {
      var c = doc.clips[i];
      if (!(c.srcOut > c.srcIn)) continue;
      var slot = { clip: c, track: c.track, order: slots.length, t0: c.t0, end: c.t0 + (c.srcOut - c.srcIn) };
      slots.push(slot);
      edges.push(slot.t0, slot.end);
    }
    edges.sort(function (x, y) {
      return x - y;
    });

    // Sweep the stretches between neighbouring edges with the clips that cover them in a heap; a
    // clip that ends at or before a stretch starts leaves it lazily.
    var pieces = [];
    var heap = [];
    var next = 0;
    for (i = 0; i + 1 < edges.length; i++) {
      var a = edges[i];
      var b = edges[i + 1];
      if (a === b) continue;
      while (next < slots.length && slots[next].t0 <= a) heapPush(heap, slots[next++]);
      while (heap.length && heap[0].end <= a) heapPop(heap);
      if (!heap.length) continue;
      var top = heap[0];
      var last = pieces[pieces.length - 1];
      if (last && last.slot === top && last.b === a) last.b = b;
      else pieces.push({ slot: top, a: a, b: b });
    }

    var budget = { left: MAX_SPLIT_READS };
    for (i = 0; i < pieces.length; i++) {
      var piece = pieces[i];
      var pc = piece.slot.clip;
      var from = pc.srcIn + (piece.a - pc.t0);
      var to = from + (piece.b - piece.a);
      var whole = resolveRange(index, pc, from, to);
      if (!whole.ok || whole.source.localPath === null) problems.push(pc.id + ': its picture is not on this computer');
      var plan = { step: Infinity, capped: false };
      if (pc.group !== null && whole.ok) plan = readsOf(from, to, pictureStep(doc.timebase.fps, whole.member.driftPpm), budget);
      if (plan.capped) problems.push(pc.id + ': too long to follow its angle\'s clock; read as one piece');
      for (var g0 = from; g0 < to; g0 += plan.step) {
        var r = plan.step === Infinity ? whole : resolveRange(index, pc, g0, Math.min(to, g0 + plan.step));
        var seg = { path: r.source.localPath, src_in_s: secOf(r.srcIn), src_out_s: secOf(r.srcOut), t0_s: secOf(piece.a + (g0 - from)) };
        if (pc.reframe !== null) seg.reframe = copyReframe(pc.reframe);
        segs.push(seg);
        if (plan.step === Infinity) break;
      }
    }
    return { segs: segs, problems: problems };
  }

  function dbGain(db) {
    return Math.pow(10, db / 20);
  }

  function constantEnv(gainDb) {
    return gainDb === 0 ? null : [{ t_s: 0, gain: dbGain(gainDb) }];
  }

  // The stretches where a speaker's microphone dips: every turn of somebody else, merged where
  // they touch. A turn with nobody in it leaves every microphone open, and a microphone with no
  // speaker is never dipped.
  function closedStretches(am, speaker) {
    var out = [];
    if (!am || speaker === null) return out;
    var low = lower(speaker);
    for (var i = 0; i < am.turns.length; i++) {
      var t = am.turns[i];
      if (!(t.to > t.from) || !t.speakers.length || t.speakers.indexOf(low) !== -1) continue;
      var last = out[out.length - 1];
      if (last && t.from <= last.c1) last.c1 = Math.max(last.c1, t.to);
      else out.push({ c0: t.from, c1: t.to });
    }
    return out;
  }

  // The first stretch that ends after g.
  function firstEndingAfter(stretches, g) {
    var lo = 0;
    var hi = stretches.length;
    while (lo < hi) {
      var mid = (lo + hi) >>> 1;
      if (stretches[mid].c1 > g) hi = mid;
      else lo = mid + 1;
    }
    return lo;
  }

  // The dip ramps inside the quiet stretch: it closes after the person stops and reopens before
  // they start, so a first syllable is never clipped.
  function gainAt(stretches, am, g) {
    var k = firstEndingAfter(stretches, g);
    if (k >= stretches.length || stretches[k].c0 > g) return 1;
    var s = stretches[k];
    var duck = dbGain(am.duckDb);
    if (!(am.rampMs > 0)) return duck;
    var d = Math.min(g - s.c0, s.c1 - g);
    return duck + (1 - duck) * Math.max(0, 1 - d / am.rampMs);
  }

  // The auto-mix envelope of one microphone read [g0, g1) on the group clock. The mixer draws
  // straight lines between the points, so the points are the curve itself.
  function envelope(stretches, am, gainDb, g0, g1) {
    var points = [g0, g1];
    var any = false;
    for (var k = firstEndingAfter(stretches, g0); k < stretches.length && stretches[k].c0 < g1; k++) {
      var s = stretches[k];
      any = true;
      var ramp = am.rampMs;
      var marks = [s.c0, s.c0 + ramp, s.c1 - ramp, s.c1];
      if (s.c1 - s.c0 < 2 * ramp) marks.push(Math.floor((s.c0 + s.c1) / 2));
      for (var j = 0; j < marks.length; j++) if (marks[j] > g0 && marks[j] < g1) points.push(marks[j]);
    }
    if (!any) return constantEnv(gainDb);
    points.sort(function (x, y) {
      return x - y;
    });
    var base = dbGain(gainDb);
    var out = [];
    for (var p = 0; p < points.length; p++) {
      var g = points[p];
      if (p > 0 && g === points[p - 1]) continue;
      // The end carries the value just before it.
      out.push({ t_s: (g - g0) / 1000, gain: base * gainAt(stretches, am, g === g1 ? g1 - 1e-9 : g) });
    }
    return out;
  }

  // The sound as the mixer reads it: clips play their own sound, except that a multi-camera group's
  // microphones run on under angle changes and split edits as one read per microphone (re-anchored
  // on a drifting member), with the auto-mix dips as gain envelopes. Problems are collected, never thrown.
  function audioPlan(e) {
    var doc = sortClips(e);
    var index = indexOf(doc);
    var problems = [];
    var tracks = new Map();
    var runs = [];
    var i;

    function put(track, read) {
      var list = tracks.get(track);
      if (!list) tracks.set(track, (list = []));
      list.push(read);
    }

    for (i = 0; i < doc.clips.length; i++) {
      var c = doc.clips[i];
      if (c.audioMute || !(c.srcOut > c.srcIn)) continue;
      var start = c.t0 + c.aHead;
      var cs = c.srcIn + c.aHead;
      var ce = c.srcOut + c.aTail;
      if (c.group !== null) {
        // Touching is an angle change; overlapping is a J or L cut across one, where reading the
        // same microphone twice over the overlap would double it.
        var run = runs[runs.length - 1];
        if (run && run.group === c.group && run.start - run.cs === start - cs && cs <= run.ce) {
          if (ce > run.ce) run.ce = ce;
          run.ids.push(c.id);
        } else {
          runs.push({ group: c.group, start: start, cs: cs, ce: ce, ids: [c.id] });
        }
        continue;
      }
      if (!(ce > cs)) {
        problems.push(c.id + ': its sound has no length');
        continue;
      }
      var r = resolveRange(index, c, cs, ce);
      if (!r.ok) {
        problems.push(c.id + ': names a source the document does not have');
        continue;
      }
      if (r.source.localPath === null) {
        problems.push(c.id + ': its sound is not on this computer');
        continue;
      }
      put(c.track, { id: c.id, path: r.source.localPath, t0_s: secOf(start), src_in_s: secOf(r.srcIn), dur_s: secOf(ce - cs), env: null, channel: null });
    }

    var budget = { left: MAX_SPLIT_READS };
    // A microphone's dips depend on its group and speaker only: worked out once, not once per run.
    var dips = new Map();
    for (i = 0; i < runs.length; i++) {
      var rn = runs[i];
      var g = find(index.groups, rn.group);
      if (!g) {
        problems.push(rn.ids[0] + ': names a group the document does not have');
        continue;
      }
      if (!(rn.ce > rn.cs)) {
        problems.push(rn.ids[0] + ': its sound has no length');
        continue;
      }
      for (var m = 0; m < g.members.length; m++) {
        var mem = g.members[m];
        if (!mem.audio || mem.audio.mute) continue;
        var row = find(index.sources, mem.sourceId);
        if (!row || row.localPath === null) {
          problems.push(rn.ids[0] + ' (' + nameText(mem.sourceId) + '): its sound is not on this computer');
          continue;
        }
        var plan = readsOf(rn.cs, rn.ce, soundStep(mem.driftPpm), budget);
        if (plan.capped) problems.push(rn.ids[0] + ' (' + nameText(mem.sourceId) + '): too long to follow its clock; read as one piece');
        var stretches = dips.get(mem);
        if (stretches === undefined) dips.set(mem, (stretches = closedStretches(g.automix, mem.speaker)));
        var base = rn.ids[0] + ':' + nameText(mem.sourceId);
        for (var g0 = rn.cs; g0 < rn.ce; g0 += plan.step) {
          var g1 = plan.step === Infinity ? rn.ce : Math.min(rn.ce, g0 + plan.step);
          put(mem.audio.track, {
            id: g0 === rn.cs ? base : base + '@' + g0,
            path: row.localPath,
            t0_s: secOf(rn.start + (g0 - rn.cs)),
            src_in_s: secOf(memberTimeOf(mem, g0)),
            dur_s: secOf(g1 - g0),
            env: g.automix ? envelope(stretches, g.automix, mem.audio.gainDb, g0, g1) : constantEnv(mem.audio.gainDb),
            channel: mem.audio.channel,
          });
          if (plan.step === Infinity) break;
        }
      }
    }

    for (i = 0; i < doc.audio.length; i++) {
      var a = doc.audio[i];
      if (a.mute || !(a.srcOut > a.srcIn)) continue;
      var ar = find(index.sources, a.sourceId);
      if (!ar) {
        problems.push(a.id + ': names a source the document does not have');
        continue;
      }
      if (ar.localPath === null) {
        problems.push(a.id + ': its sound is not on this computer');
        continue;
      }
      put(a.track, {
        id: a.id,
        path: ar.localPath,
        t0_s: secOf(a.t0),
        src_in_s: secOf(a.srcIn),
        dur_s: secOf(a.srcOut - a.srcIn),
        env: constantEnv(a.gainDb),
        channel: a.channel,
      });
    }

    var order = Array.from(tracks.keys()).sort(function (x, y) {
      return x - y;
    });
    var out = [];
    for (i = 0; i < order.length; i++) {
      var reads = tracks.get(order[i]);
      reads.sort(function (x, y) {
        if (x.t0_s !== y.t0_s) return x.t0_s < y.t0_s ? -1 : 1;
        return x.id < y.id ? -1 : x.id > y.id ? 1 : 0;
      });
      out.push({ index: order[i], clips: reads });
    }
    return { tracks: out, problems: problems };
  }

  var api = {
    VERSION: VERSION,
    BACKEND_VERSION: BACKEND_VERSION,
    CANNOT_CARRY: CANNOT_CARRY,
    DRIFT_BUDGET_MS: DRIFT_BUDGET_MS,
    edl: edl,
    clip: clip,
    sortClips: sortClips,
    msOf: msOf,
    secOf: secOf,
    dropsFor: dropsFor,
    fromStudio: fromStudio,
    toStudio: toStudio,
    toSegs: toSegs,
    fromSegs: fromSegs,
    toNativeEdl: toNativeEdl,
    fromNativeEdl: fromNativeEdl,
    toWeb: toWeb,
    fromWeb: fromWeb,
    toBackend: toBackend,
    fromBackend: fromBackend,
    toServer: toServer,
    fileNameLike: fileNameLike,
    diff: diff,
    validate: validate,
    memberTime: memberTime,
    groupTimeOf: groupTimeOf,
    resolve: resolve,
    flattenPicture: flattenPicture,
    audioPlan: audioPlan,
  };
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  if (root) root.MarlowEdl = api;
})(typeof window !== 'undefined' ? window : null);
