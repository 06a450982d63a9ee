// The sound pass: library sound effects laid under a Studio program. This computer nominates the
// moments worth a sound (reactions the read typed, picture cuts, transients in the waveform), the
// sound service picks a library sound for each, and the page lays the picks on one sound lane.
// The service owns which sound and how its file is cut; the desktop owns every timeline time.
// No page, network or state: two presses over one timeline ask about the same moments.
// Published as window.MarlowSoundPass in a page and as the module's export under node.
(function (root) {
  'use strict';

  var C = typeof module === 'object' && module && module.exports && typeof require === 'function'
    ? require('./checks.js')
    : root && root.MarlowChecks;
  if (!C || typeof C.normaliseText !== 'function') throw new Error('sound-pass.js needs checks.js loaded first');
  var isObj = C.isObj;

  var own = Object.prototype.hasOwnProperty;

  var VERSION = 1;
  var LANE_NAME = 'SFX';
  var LANE_KIND = 'audio';
  var BRAIN_LINE = 'same brain and library as the web';
  var NOMINATOR_LIMIT =
    'Nominated from this computer: the read, the picture cuts and the waveform. The web path also looks at the picture.';
  var MIN_GAP_MS = 350;
  var ONSET_SHARE = 0.35;
  var MAX_NOMINATIONS = 60;
  var EDGE_MS = 120;

  // In priority order: a typed record is a claim about the recording, a transient only a
  // measurement of it. A transient's gap is four times the general one: onsets cluster, and a
  // cluster is one event with a tail.
  var SOURCES = [
    { kind: 'laugh', from: 'the read', description: 'a laugh from the room', tags: ['laugh', 'audience', 'reaction'], contact_type: null, min_ms: 600, max_ms: 4000, gap_ms: 350 },
    { kind: 'applause', from: 'the read', description: 'applause from the room', tags: ['applause', 'audience', 'reaction'], contact_type: null, min_ms: 900, max_ms: 6000, gap_ms: 350 },
    { kind: 'gasp', from: 'the read', description: 'a gasp from the room', tags: ['gasp', 'audience', 'reaction'], contact_type: null, min_ms: 500, max_ms: 2500, gap_ms: 350 },
    { kind: 'cut', from: 'the picture cuts', description: 'a short whoosh across a picture cut', tags: ['whoosh', 'transition', 'swish'], contact_type: null, min_ms: 400, max_ms: 1200, gap_ms: 350 },
    { kind: 'onset', from: 'the waveform', description: 'a sharp impact', tags: ['impact', 'hit', 'thud'], contact_type: 'hard', min_ms: 350, max_ms: 1500, gap_ms: 1400 },
  ];

  // The reactions the read types that deserve a sound; a pause is no sound.
  var REACTION_KINDS = ['laugh', 'applause', 'gasp'];

  var REFUSALS = {
    no_program: { text: 'There is nothing on the timeline to put sound under. Import something first.', reconnect: false },
    nothing_to_nominate: { text: 'Marlow found nothing on this timeline worth a sound: no reactions in the read, no picture cuts and no transients in the waveform.', reconnect: false },
    not_paired: { text: 'This computer is not connected to a Fenwick account, and the sounds come from the library on the server.', reconnect: true },
    session_expired: { text: 'The connection to your Fenwick account has expired, so the library cannot be reached.', reconnect: true },
    no_target: { text: 'This build resolved no Fenwick server to ask. Tools, Diagnostics, Sound service names what it resolved and why.', reconnect: false },
    v2_absent: { text: 'This Fenwick server does not have the desktop sound endpoint, and the older route is not available from here.', reconnect: false },
    v1_needs_source: { text: 'This Fenwick server does not have the desktop sound endpoint. The older route can still place sounds and it needs one source file to send, which this timeline does not have.', reconnect: false },
    ceiling: { text: 'You already have the most desktop projects this account allows on the server. Delete one there and press Add sound again.', reconnect: false },
    offline: { text: 'Marlow could not reach the sound service. The timeline is untouched.', reconnect: false },
    server: { text: 'The sound service refused this pass.', reconnect: false },
    nothing_placed: { text: 'The library had nothing for anything Marlow nominated on this timeline. Nothing was placed.', reconnect: false },
    sounds_unreachable: { text: 'The library matched this timeline, but the sounds would not come down from it. Nothing was placed.', reconnect: false },
    timed_out: { text: 'The sound service did not answer in time.', reconnect: false },
    unanswered: { text: 'The sound service stopped answering partway through.', reconnect: false },
  };

  var BRIDGE_REASONS = {
    not_paired: 'not_paired', unauthorized: 'session_expired', session_expired: 'session_expired', no_target: 'no_target',
    v2_absent: 'v2_absent', v1_needs_source: 'v1_needs_source', offline: 'offline', network: 'offline', ceiling: 'ceiling',
    project_ceiling: 'ceiling', nothing_to_do: 'nothing_to_nominate', timeout: 'timed_out',
  };

  var PICK_FAILURES = {
    timed_out: ['timed_out', 'the sound service did not answer for it in time'],
    unanswered: ['unanswered', 'the sound service stopped answering before it got to it'],
    no_match: ['no_match', 'the library had nothing for it'],
  };

  function fin(v) {
    return typeof v === 'number' && isFinite(v) ? v : NaN;
  }

  function r3(x) {
    return Math.round(x * 1000) / 1000;
  }

  function trimmed(v) {
    return typeof v === 'string' ? v.trim() : '';
  }

  function sourceOf(kind) {
    for (var i = 0; i < SOURCES.length; i++) if (SOURCES[i].kind === kind) return SOURCES[i];
    return null;
  }

  var PRIORITY = {};
  for (var pi = 0; pi < SOURCES.length; pi++) PRIORITY[SOURCES[pi].kind] = pi;

  function priority(kind) {
    return typeof kind === 'string' && own.call(PRIORITY, kind) ? PRIORITY[kind] : SOURCES.length;
  }

  function programLength(v) {
    var n = fin(v);
    return n > 0 ? n : NaN;
  }

  function makeCandidate(src, time, span, programMs, strength) {
    var t = Math.round(time);
    if (t < EDGE_MS || t > programMs - EDGE_MS) return null;
    var d = Math.round(span > 0 ? span : src.min_ms);
    d = Math.max(src.min_ms, Math.min(src.max_ms, d));
    if (programMs === programMs) d = Math.max(src.min_ms, Math.min(d, programMs - t));
    return {
      kind: src.kind, from: src.from, at_ms: t, dur_ms: d, gap_ms: src.gap_ms, description: src.description,
      tags: src.tags.slice(), contact_type: src.contact_type, is_ambient: false, strength: strength,
    };
  }

  function byTime(list) {
    var tagged = list.map(function (c, i) {
      return { c: c, t: c.at_ms, p: priority(c.kind), i: i };
    });
    tagged.sort(function (x, y) {
      return x.t - y.t || x.p - y.p || x.i - y.i;
    });
    return tagged.map(function (e) {
      return e.c;
    });
  }

  function each(list, fn) {
    if (!Array.isArray(list)) return;
    for (var i = 0; i < list.length; i++) fn(list[i]);
  }

  // Every moment this computer can author from the input, edge rule applied, in time order.
  function candidates(input) {
    var inp = isObj(input) ? input : {};
    var program = programLength(inp.dur_ms);
    var out = [];
    function add(c) {
      if (c) out.push(c);
    }
    each(inp.reactions, function (r) {
      if (!isObj(r) || REACTION_KINDS.indexOf(r.kind) < 0) return;
      var src = sourceOf(r.kind);
      var at = fin(r.at_ms);
      if (!src || at !== at) return;
      var end = fin(r.end_ms);
      add(makeCandidate(src, at, end === end ? Math.max(0, end - at) : src.min_ms, program, 0));
    });
    each(inp.cuts, function (t) {
      var at = fin(t);
      if (at > 0) add(makeCandidate(sourceOf('cut'), at, 0, program, 0));
    });
    each(inp.onsets, function (o) {
      if (!isObj(o)) return;
      var at = fin(o.at_ms);
      var s = fin(o.strength);
      if (at === at) add(makeCandidate(sourceOf('onset'), at, 0, program, s === s ? s : 0));
    });
    return byTime(out);
  }

  function rank(x, y) {
    return priority(x.kind) - priority(y.kind) || y.strength - x.strength || x.at_ms - y.at_ms;
  }

  // A pot spread over the program in equal time slots, taken in rounds: one per slot first, so a
  // program with material everywhere gets one sound per slot and a lumpy one gives its empty slots
  // back to the dense ones.
  function spread(pot, budget, programMs) {
    if (budget <= 0 || pot.length === 0) return [];
    if (pot.length <= budget) return pot.slice();
    var first = pot[0].at_ms;
    var last = pot[pot.length - 1].at_ms;
    var start = 0;
    var end = programMs === programMs && programMs > last ? programMs : last + 1;
    if (!(end > start)) {
      start = first;
      end = last + 1;
    }
    var width = (end - start) / budget;
    if (!(width > 0)) return byTime(pot.slice().sort(rank).slice(0, budget));
    var slots = [];
    var i;
    for (i = 0; i < budget; i++) slots.push([]);
    var deepest = 0;
    for (i = 0; i < pot.length; i++) {
      var s = Math.max(0, Math.min(budget - 1, Math.floor((pot[i].at_ms - start) / width)));
      slots[s].push(pot[i]);
      if (slots[s].length > deepest) deepest = slots[s].length;
    }
    for (i = 0; i < budget; i++) slots[i].sort(rank);
    var taken = [];
    for (var depth = 0; depth < deepest && taken.length < budget; depth++) {
      for (i = 0; i < budget && taken.length < budget; i++) if (depth < slots[i].length) taken.push(slots[i][depth]);
    }
    return byTime(taken);
  }

  function options(opts) {
    var o = isObj(opts) ? opts : {};
    var gap = fin(o.min_gap_ms);
    var cap = Math.floor(fin(o.max));
    return { gap: gap >= 0 ? gap : MIN_GAP_MS, cap: cap >= 0 ? cap : MAX_NOMINATIONS, program: programLength(o.program_ms), carried: o.carried };
  }

  // Which candidates one press asks about: one per moment, transients held to their share, and
  // over the cap two pots (claims and the waveform census) spread over the program.
  function chosen(list, opts) {
    var o = options(opts);
    var cands = [];
    each(list, function (c) {
      if (isObj(c) && sourceOf(c.kind) && fin(c.at_ms) === c.at_ms) cands.push(c);
    });
    cands = byTime(cands);
    var kept = [];
    for (var i = 0; i < cands.length; i++) {
      var c = cands[i];
      var last = kept.length ? kept[kept.length - 1] : null;
      if (last && c.at_ms - last.at_ms < Math.max(o.gap, fin(c.gap_ms) || 0, fin(last.gap_ms) || 0)) {
        if (priority(c.kind) < priority(last.kind)) kept[kept.length - 1] = c;
        continue;
      }
      kept.push(c);
    }
    var share = Math.max(1, Math.floor(o.cap * ONSET_SHARE));
    var onsets = kept.filter(function (c) {
      return c.kind === 'onset';
    });
    if (onsets.length > share) {
      var strong = onsets.map(function (c, j) {
        return { c: c, j: j, s: fin(c.strength) || 0 };
      }).sort(function (x, y) {
        return y.s - x.s || x.j - y.j;
      }).slice(0, share).map(function (e) {
        return e.c;
      });
      kept = kept.filter(function (c) {
        return c.kind !== 'onset' || strong.indexOf(c) >= 0;
      });
    }
    if (kept.length <= o.cap) return kept;
    var claims = kept.filter(function (c) {
      return c.kind !== 'onset';
    });
    var census = kept.filter(function (c) {
      return c.kind === 'onset';
    });
    var censusWant = Math.min(census.length, Math.floor(o.cap * ONSET_SHARE));
    var claimsWant = o.cap - censusWant;
    if (claims.length < claimsWant) censusWant = Math.min(census.length, o.cap - claims.length);
    return byTime(spread(claims, claimsWant, o.program).concat(spread(census, censusWant, o.program)));
  }

  // The wire form the sound command takes, times in seconds.
  function nominations(list) {
    var out = [];
    each(list, function (c) {
      if (!isObj(c) || fin(c.at_ms) !== c.at_ms) return;
      out.push({
        id: String(c.kind) + '-' + Math.round(c.at_ms), when: r3(c.at_ms / 1000), duration: r3((fin(c.dur_ms) || 0) / 1000),
        description: c.description, sound_tags: Array.isArray(c.tags) ? c.tags.slice() : [], contact_type: c.contact_type,
        is_ambient: c.is_ambient === true,
      });
    });
    return out;
  }

  function sortedStarts(list) {
    var out = [];
    each(list, function (t) {
      if (fin(t) === t) out.push(t);
    });
    return out.sort(function (a, b) {
      return a - b;
    });
  }

  // Whether a sorted list holds a value within `reach` of t.
  function near(sorted, t, reach) {
    var lo = 0;
    var hi = sorted.length;
    while (lo < hi) {
      var mid = (lo + hi) >> 1;
      if (sorted[mid] < t - reach) lo = mid + 1;
      else hi = mid;
    }
    return lo < sorted.length && sorted[lo] <= t + reach;
  }

  function plan(input, opts) {
    var o = options(opts);
    var inp = isObj(input) ? input : {};
    var cands = candidates(inp);
    var program = o.program === o.program ? o.program : programLength(inp.dur_ms);
    var picked = chosen(cands, { min_gap_ms: o.gap, max: o.cap, program_ms: program });
    var lane = sortedStarts(o.carried);
    var carried = 0;
    var left = [];
    var byKind = {};
    for (var k = 0; k < SOURCES.length; k++) byKind[SOURCES[k].kind] = 0;
    for (var i = 0; i < picked.length; i++) {
      var c = picked[i];
      if (near(lane, c.at_ms, Math.max(o.gap, c.gap_ms))) {
        carried++;
        continue;
      }
      left.push(c);
      byKind[c.kind]++;
    }
    return {
      version: VERSION, candidates: cands.length, carried: carried, chosen: left, by_kind: byKind,
      nominations: nominations(left), limit: NOMINATOR_LIMIT,
    };
  }

  // ---- Placement of the service's picks, refusals and counters.

  function fail(code, why) {
    return { ok: false, code: code, why: why };
  }

  function soundOf(pick) {
    return isObj(pick) && isObj(pick.sound) ? pick.sound : {};
  }

  function keyText(v) {
    if (typeof v === 'number' && isFinite(v)) v = String(v);
    if (typeof v !== 'string') return '';
    var k = v.replace(/[^A-Za-z0-9._-]/g, '_');
    // "." and ".." name folders, not sounds.
    return /^\.*$/.test(k) ? '' : k;
  }

  // The cache key is the sound's own identity, never its signed link: signatures rotate.
  function soundKey(pick) {
    var s = soundOf(pick);
    var k = keyText(s.doc_id) || keyText(s.id) || keyText(s.filename);
    if (k) return k;
    var id = keyText(isObj(pick) ? pick.id : undefined);
    return 'pick-' + (id || '0');
  }

  function soundName(pick) {
    var s = soundOf(pick);
    if (typeof s.filename === 'string') {
      var base = s.filename.slice(s.filename.lastIndexOf('/') + 1);
      if (base) return base;
    }
    if (typeof s.doc_id === 'string' && s.doc_id) return s.doc_id;
    if (typeof s.doc_id === 'number' && isFinite(s.doc_id)) return String(s.doc_id);
    return 'a library sound';
  }

  function soundWhy(pick) {
    return trimmed(soundOf(pick).description);
  }

  // Milliseconds of a nomination, whether it is a chosen candidate (ms) or its wire form (s).
  function nominationMs(nom, msField, sField) {
    if (!isObj(nom)) return NaN;
    var ms = fin(nom[msField]);
    if (ms === ms) return ms;
    var s = fin(nom[sField]);
    return s === s ? s * 1000 : NaN;
  }

  function clipPlan(pick, nom, bounds) {
    var p = isObj(pick) ? pick : {};
    if (p.status !== 'ok') {
      var f = typeof p.status === 'string' && own.call(PICK_FAILURES, p.status) ? PICK_FAILURES[p.status] : null;
      return f ? fail(f[0], f[1]) : fail('server', 'the sound service could not answer for it');
    }
    var pl = isObj(p.placement) ? p.placement : {};
    var ts = fin(pl.timeline_start_time);
    var as = fin(pl.audio_start_time);
    var ae = fin(pl.audio_end_time);
    var srcIn = Math.round(as * 1000);
    var srcOut = Math.round(ae * 1000);
    if (ts !== ts || as !== as || ae !== ae || !(ae > as) || srcIn < 0 || !(srcOut > srcIn)) {
      return fail('server', 'the server did not say where in the file to cut');
    }
    var url = soundOf(p).mediacdn_sound_url;
    if (typeof url !== 'string' || !/^https?:\/\/[^\s]+$/i.test(url.trim())) {
      return fail('server', 'the pick came back without a link this app can fetch');
    }
    var at = nominationMs(nom, 'at_ms', 'when');
    var pos = Math.round(at === at ? at : ts * 1000);
    var program = programLength(isObj(bounds) ? bounds.dur_ms : undefined);
    if (pos < 0) return fail('out_of_program', 'the server named a position before the start of the program');
    if (pos >= program) return fail('out_of_program', 'the server named a position past the end of the program');
    var dur = nominationMs(nom, 'dur_ms', 'duration');
    var te = Math.round(fin(pl.timeline_end_time) * 1000);
    var evEnd = dur > 0 ? Math.round(pos + dur) : te > pos ? te : null;
    return {
      ok: true, t0_ms: pos, src_in_ms: srcIn, src_out_ms: srcOut, ev_end_ms: evEnd, is_ambient: isObj(nom) && nom.is_ambient === true,
      url: url.trim(), key: soundKey(p), name: soundName(p), why: soundWhy(p),
    };
  }

  function row(pick, nom, bounds) {
    var plan = clipPlan(pick, nom, bounds);
    var n = isObj(nom) ? nom : {};
    var at = nominationMs(n, 'at_ms', 'when');
    return {
      op: 'sound', label: 'Sound', at_ms: plan.ok ? plan.t0_ms : at === at ? Math.round(at) : null,
      reason: (plan.ok ? plan.name : soundName(pick)) + ': ' + (trimmed(n.description) || 'a sound') + ', nominated from ' +
        (trimmed(n.from) || 'this timeline'),
      detail: plan.ok ? plan.why : '', ok: plan.ok,
    };
  }

  function lookup(byId, id) {
    if (byId instanceof Map) return byId.get(id);
    return isObj(byId) && own.call(byId, id) ? byId[id] : undefined;
  }

  // One "WHAT CHANGED" row per placed sound, in timeline order.
  function rows(picks, byId, bounds) {
    var out = [];
    each(picks, function (p) {
      var id = isObj(p) && (typeof p.id === 'string' || typeof p.id === 'number') ? String(p.id) : '';
      var r = row(p, lookup(byId, id), bounds);
      if (r.ok) out.push({ r: r, i: out.length });
    });
    out.sort(function (x, y) {
      return x.r.at_ms - y.r.at_ms || x.i - y.i;
    });
    return out.map(function (e) {
      return e.r;
    });
  }

  function refusal(code, message) {
    var c = typeof code === 'string' && own.call(REFUSALS, code) ? code : 'server';
    var entry = REFUSALS[c];
    var msg = trimmed(message);
    return { code: c, text: msg && msg !== entry.text ? entry.text + ' ' + msg : entry.text, reconnect: entry.reconnect };
  }

  function fromBridge(answer) {
    var a = isObj(answer) ? answer : {};
    var reason = typeof a.reason === 'string' && own.call(BRIDGE_REASONS, a.reason) ? BRIDGE_REASONS[a.reason] : 'server';
    return refusal(reason, a.message);
  }

  function counts(codes) {
    var c = { no_match: 0, timed_out: 0, unanswered: 0, other: 0, unauthorized: 0, offline: 0 };
    each(codes, function (k) {
      if (k === 'no_match' || k === 'timed_out' || k === 'unanswered') c[k]++;
      else c.other++;
      if (k === 'unauthorized' || k === 'offline') c[k]++;
    });
    return c;
  }

  // Why a pass that placed nothing placed nothing: the one press that fixes it comes first.
  function nothingPlaced(codes) {
    var c = counts(codes);
    if (c.unauthorized) return refusal('session_expired');
    if (c.offline) return refusal('offline');
    if (c.timed_out) return refusal('timed_out');
    if (c.unanswered) return refusal('unanswered');
    if (c.other) return refusal('sounds_unreachable');
    return refusal('nothing_placed');
  }

  function unplacedLine(codes) {
    var c = counts(codes);
    var parts = [];
    if (c.no_match) parts.push(c.no_match + ' the library had nothing for');
    if (c.other) parts.push(c.other + ' that would not come down');
    if (c.timed_out) parts.push(c.timed_out + ' timed out');
    if (c.unanswered) parts.push(c.unanswered + ' went unanswered');
    return parts.join(', ');
  }

  function isLate(code) {
    return code === 'timed_out' || code === 'unanswered';
  }

  function lateSub(codes) {
    var c = counts(codes);
    var parts = [];
    if (c.timed_out) parts.push(c.timed_out + ' timed out');
    if (c.unanswered) parts.push(c.unanswered + ' went unanswered');
    return parts.length ? parts.join(', ') + ', press again for the rest' : '';
  }

  function progressLine(payload) {
    var p = isObj(payload) ? payload : {};
    var a = fin(p.answered);
    var t = fin(p.total);
    return a === a && t === t ? 'placing ' + a + ' of ' + t : '';
  }

  function bytes(n) {
    var b = fin(n);
    if (!(b >= 0)) return 'not counted';
    if (b < 1024) return b + ' B';
    if (b < 1048576) return (b / 1024).toFixed(1) + ' kB';
    return (b / 1048576).toFixed(2) + ' MB';
  }

  function counterLine(moved) {
    var m = isObj(moved) ? moved : {};
    var files = fin(m.fetched_files);
    if (files !== files) files = 0;
    return bytes(m.sent_bytes) + ' out, ' + bytes(m.received_bytes) + ' back, ' + files + (files === 1 ? ' sound' : ' sounds') +
      ' at ' + bytes(m.fetched_bytes) + '. ' + BRAIN_LINE + '.';
  }

  // The traffic of this pass: its whole-pass total when the command keeps one, else this call's,
  // else the session's.
  function movedFrom(answer) {
    var b = isObj(answer) && isObj(answer.bytes) ? answer.bytes : {};
    if (isObj(b.pass) && isObj(b.pass.moved)) return b.pass.moved;
    if (isObj(b.this_call)) return b.this_call;
    if (isObj(b.session)) return b.session;
    return {};
  }

  function count(v) {
    var n = fin(v);
    return n >= 0 ? Math.floor(n) : 0;
  }

  // Figures nothing measured stay null, never zero.
  function measured(v) {
    var n = fin(v);
    return n >= 0 ? n : null;
  }

  // The census of one pass, as the render numbers block reads it.
  function numbers(rec) {
    var r = isObj(rec) ? rec : {};
    var warnings = [];
    each(r.warnings, function (w) {
      if (typeof w === 'string') warnings.push(w);
    });
    return {
      version: VERSION, lane: typeof r.lane === 'string' && r.lane ? r.lane : LANE_NAME, nominated: count(r.nominated),
      placed: count(r.placed), lane_total: count(r.lane_total), already: count(r.already), unplaced: count(r.unplaced),
      route: typeof r.route === 'string' && r.route ? r.route : 'unknown',
      nominator: typeof r.nominator === 'string' && r.nominator ? r.nominator : 'unknown',
      gain_db: fin(r.gain_db) === r.gain_db ? r.gain_db : 0, target: typeof r.target === 'string' && r.target ? r.target : null,
      bytes_up: measured(r.bytes_up), bytes_down: measured(r.bytes_down), bytes_files: measured(r.bytes_files),
      files: measured(r.files), brain: BRAIN_LINE, limit: NOMINATOR_LIMIT, warnings: warnings,
    };
  }

  var api = {
    VERSION: VERSION, LANE_NAME: LANE_NAME, LANE_KIND: LANE_KIND, BRAIN_LINE: BRAIN_LINE, NOMINATOR_LIMIT: NOMINATOR_LIMIT,
    MIN_GAP_MS: MIN_GAP_MS, ONSET_SHARE: ONSET_SHARE, MAX_NOMINATIONS: MAX_NOMINATIONS, EDGE_MS: EDGE_MS, SOURCES: SOURCES,
    candidates: candidates, chosen: chosen, nominations: nominations, plan: plan,
    REFUSALS: REFUSALS, clipPlan: clipPlan, soundKey: soundKey, soundName: soundName, soundWhy: soundWhy, row: row, rows: rows,
    refusal: refusal, nothingPlaced: nothingPlaced, unplacedLine: unplacedLine, isLate: isLate, lateSub: lateSub,
    progressLine: progressLine, fromBridge: fromBridge, bytes: bytes, counterLine: counterLine, movedFrom: movedFrom,
    numbers: numbers,
  };
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  if (root) root.MarlowSoundPass = api;
})(typeof window !== 'undefined' ? window : null);
