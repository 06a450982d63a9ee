// The grid calibration table and the snap solver over it. Word edges, shot frames and sound onsets
// come from analyzers with different latencies and hop sizes; this table is the one place their
// measured offsets and tolerances are published, with how far each kind of edit may move and
// what counts as a boundary. A grid nobody measured never anchors anything, and a grid coarser
// than a decision never anchors that decision. Nothing may hard-code a tolerance: it reads one
// here or it does not snap.
// The native program compiles in src/analysis/grid-calibration.json, which must equal
// gridMetadata() of this file (the page tests compare the two).
// Published as window.MarlowGrids in a page and as the module's export under node.
(function (root) {
  'use strict';

  var C = typeof module === 'object' && module && module.exports && typeof require === 'function'
    ? require('./checks.js')
    : root && root.MarlowChecks;
  if (!C || typeof C.normaliseText !== 'function') throw new Error('grid-calibration.js needs checks.js loaded first');
  var isObj = C.isObj;

  // Raised when a grid is re-measured: the word-edge grid was re-measured for the third
  // transcriber version, with the word's end measured beside its start.
  var VERSION = 3;

  // The measured grids, in the order they were measured.
  var CALIBRATED = {
    frames: {
      hop_ms: 33.333,
      measured_on: '2026-09-04',
      method: 'exact by construction: a frame index is a count, not an estimate',
      n: null,
      offset_ms: 0,
      outlier_rate: 0,
      p90_ms: 0,
      tolerance_ms: 16.667,
      worst_ms: 0,
    },
    word_edges: {
      ends: {
        measured_on: '2026-10-28',
        method: 'whisper.cpp word end against the last sample of that word in the decoded waveform',
        n: 14,
        offset_ms: 25.979,
        outlier_rate: 0.071,
        p90_ms: 5.667,
        tail_pad_measured_on: '2026-10-28, planted p06 voice-over + p02 mic-check lines (21 line ends)',
        tail_pad_ms: 50,
        tolerance_ms: 18,
        worst_ms: 204.792,
      },
      hop_ms: 10,
      measured_on: '2026-10-28',
      method: 'whisper.cpp word start against the first sample of that word in the decoded waveform',
      n: 14,
      offset_ms: 152.469,
      outlier_rate: 0.071,
      p90_ms: 164.01,
      tolerance_ms: 177,
      worst_ms: 165.802,
    },
    shot_frames: {
      hop_ms: 33.333,
      measured_on: '2026-09-04',
      method: 'ffmpeg scene score against the frame the picture changed on, read back with ffprobe signalstats',
      n: 6,
      offset_ms: 0,
      outlier_rate: 0,
      p90_ms: 0,
      tolerance_ms: 36,
      worst_ms: 0,
    },
    onsets: {
      hop_ms: 5,
      measured_on: '2026-09-04',
      method: 'the 5 ms envelope peak against the first sample of the tone burst in the decoded waveform',
      n: 6,
      offset_ms: -2.042,
      outlier_rate: 0,
      p90_ms: 3,
      tolerance_ms: 10,
      worst_ms: 3,
    },
    energy: {
      hop_ms: 500,
      measured_on: '2026-09-04',
      method: 'the loudest 500 ms prosody window near the burst, against the burst itself',
      n: 6,
      offset_ms: -204.042,
      outlier_rate: 0,
      p90_ms: 205,
      tolerance_ms: 707,
      worst_ms: 205,
    },
  };

  var STAMP = {
    cpu: 'Apple M4 Max',
    host_model: 'Mac16,6',
    machine: 'darwin arm64',
    macos: '26.3.1 (25D2128)',
    measured_on: '2026-09-05',
    model_id: 'whisper.cpp ggml-base.en',
    note: 'The first run recorded only the platform and the architecture; the other four fields were read off the measuring machine afterwards. The slate script now stamps all seven itself.',
    read_off_the_host_afterwards: ['host_model', 'cpu', 'macos', 'model_id'],
    real_source_remeasure: 'NOT DONE. Every number here came from a generated slate; these tolerances describe the easy case until a re-measurement on real footage lands.',
    recorded_by_the_run: ['measured_on', 'machine'],
    slate: 'studio-tests/slate-calibrate.mjs, a generated 20 s / 30 fps slate',
    word_edges_remeasured: {
      cpu: 'Apple M4',
      host_model: 'Mac16,13',
      macos: '26.5.1 (25F80)',
      measured_on: '2026-10-28',
      model_id: 'whisper.cpp base.en',
      note: 'This run stamped itself, and it reproduced every other grid to the millisecond.',
      whisper: 'whisper-cli 1.9.3-dev with Metal, flags -nfa -dtw base.en -ojf, run through sidecar/transcribe.mjs v3',
    },
  };

  var DECISIONS = {
    clip_edge_sentence: {
      candidate_gap_ms: 250,
      require_confident: false,
      snap_to: ['word_edges'],
      tolerance_ms: 2500,
      used_by: ['sidecar/clip_edges.mjs (for sidecar/analyze_select.mjs)'],
      why: 'A selected clip opens and closes on a sentence boundary after a real pause. 2500 ms is about one spoken sentence, the furthest an edge may travel to find one.',
    },
    clip_start_topic_align: {
      require_confident: false,
      snap_to: ['word_edges'],
      tolerance_ms: 1500,
      used_by: ['sidecar/analyze_select.mjs'],
      why: 'The claim that a clip opens on a topic shift is printed only when the shift lies within 1500 ms of the clip\'s start.',
    },
    picture_cut_word_edge: {
      require_confident: true,
      snap_to: ['word_edges'],
      tolerance_ms: 400,
      used_by: ['sidecar/cut_snap.mjs', 'sidecar/plan_multicam.mjs', 'ui/studio.html planShotCuts'],
      why: 'A cut with nowhere quiet to go moves to the nearest word edge. 400 ms is a quarter of the shortest shot, so the move never eats a shot; when a single word is wider than that budget, the cut widens to the caller\'s legal window instead of landing inside the word.',
      widen_to_legal_window: true,
    },
    timeline_magnet: {
      not_proven_kinds: ['start'],
      radius_px: 8,
      require_confident: true,
      require_confident_except: 'In the studio page\'s snapMs with kind "audio", a sound-lane edge takes the placed-not-proven placement rather than refusing to snap.',
      snap_to: ['onsets', 'word_edges', 'shot_frames'],
      tolerance_ms: null,
      unit: 'px',
      used_by: ['ui/studio.html snapMs'],
      why: 'The timeline magnet is a distance on screen, not in time: its tolerance is the radius divided by the current zoom.',
    },
  };

  var CANDIDATE_RULES = {
    multicam_pause: {
      gap_ms: 380,
      into_gap_ms: 200,
      sentence_gap_ms: 180,
      used_by: ['sidecar/plan_multicam.mjs pauseBoundaries'],
      why: 'A gap of 380 ms is a pause, and 180 ms is one after a sentence end; the boundary lands up to 200 ms into the gap.',
    },
    select_sentence_pause: {
      gap_ms: 250,
      used_by: ['sidecar/clip_edges.mjs (for sidecar/analyze_select.mjs)'],
      why: 'A sentence edge is a clean clip boundary only beside a real pause of 250 ms or more.',
    },
    studio_picture_pause: {
      gap_ms: 260,
      into_gap_cap_ms: 500,
      used_by: ['ui/studio.html pictureCandidates'],
      why: 'Below 260 ms a gap is mid-phrase, not a pause; the cut lands mid-gap, at most 500 ms into it.',
    },
  };

  var UNMEASURED_SLATE = 'measured on clips made by construction; not yet measured against a slate';
  var UNCALIBRATED = {
    beats: 'no beat analyzer has been measured against a slate',
    downbeats: 'no beat analyzer has been measured against a slate',
    speaker_turns: 'diarization is not in the desktop tree',
    silences: 'derived from word edges; not measured on its own',
    section_bounds: 'a cloud signal, and cloud rows carry indices rather than times',
    black_spans: UNMEASURED_SLATE,
    frozen_frames: UNMEASURED_SLATE,
    camera_moves: UNMEASURED_SLATE,
    camera_settles: UNMEASURED_SLATE,
    camera_shake: UNMEASURED_SLATE,
    soft_focus: UNMEASURED_SLATE,
    exposure_clips: UNMEASURED_SLATE,
    flicker: UNMEASURED_SLATE,
    channel_silences: UNMEASURED_SLATE,
  };
  var DECALIBRATED_WHY = 'marked unmeasured by MARLOW_GRID_DECALIBRATE, which can only ever remove trust';
  var CAL_FIELDS = ['tolerance_ms', 'offset_ms', 'hop_ms', 'p90_ms', 'worst_ms', 'outlier_rate', 'n', 'method', 'measured_on'];

  var REASON_RANK = ['grid-coarser-than-the-decision', 'uncalibrated', 'no-published-tolerance', 'out-of-tolerance', 'grid-empty'];
  var CLAIM_NO_TOLERANCE = 'unanchored: the decision named no time and tolerance to snap within';
  var CLAIM_KEPT = 'unanchored: the decision kept the time it asked for';
  var CLAIM_MEASURED = 'measured: the grid is tighter than the tolerance this decision was given';

  var own = Object.prototype.hasOwnProperty;

  function fin(v) {
    return typeof v === 'number' && isFinite(v) ? v : NaN;
  }

  function r3(x) {
    return Math.round(x * 1000) / 1000;
  }

  function r4(x) {
    return Math.round(x * 10000) / 10000;
  }

  function copyOf(v) {
    return JSON.parse(JSON.stringify(v));
  }

  // Freezes a data table and everything in it, without recursion.
  function deepFreeze(v) {
    var stack = [v];
    while (stack.length) {
      var o = stack.pop();
      if (!isObj(o) || Object.isFrozen(o)) continue;
      Object.freeze(o);
      var keys = Object.keys(o);
      for (var i = 0; i < keys.length; i++) stack.push(o[keys[i]]);
    }
    return v;
  }

  var GRIDS = {};
  (function () {
    var name;
    for (name in CALIBRATED) {
      if (!own.call(CALIBRATED, name)) continue;
      var g = { calibrated: true };
      for (var k in CALIBRATED[name]) if (own.call(CALIBRATED[name], k)) g[k] = CALIBRATED[name][k];
      GRIDS[name] = g;
    }
    GRIDS.word_edges.unpaired = 0;
    for (name in UNCALIBRATED) if (own.call(UNCALIBRATED, name)) GRIDS[name] = { calibrated: false, why: UNCALIBRATED[name] };
  })();

  // Under node only: MARLOW_GRID_DECALIBRATE names grids (comma separated) to treat as unmeasured.
  // It can only remove trust; there is no way to add or widen one from outside.
  (function () {
    var env;
    try {
      env = typeof module === 'object' && module && typeof process === 'object' && process && process.env
        ? process.env.MARLOW_GRID_DECALIBRATE : undefined;
    } catch (e) {
      env = undefined;
    }
    if (typeof env !== 'string') return;
    var names = env.split(',');
    for (var i = 0; i < names.length; i++) {
      var n = names[i].trim();
      if (own.call(GRIDS, n)) GRIDS[n] = { calibrated: false, why: DECALIBRATED_WHY };
    }
  })();

  deepFreeze(STAMP);
  deepFreeze(DECISIONS);
  deepFreeze(CANDIDATE_RULES);

  function gridOf(name) {
    return typeof name === 'string' && own.call(GRIDS, name) && isObj(GRIDS[name]) ? GRIDS[name] : null;
  }

  function decisionFor(name) {
    if (typeof name === 'string' && own.call(DECISIONS, name)) return DECISIONS[name];
    throw new Error('grid-calibration: no decision named ' + String(name) +
      '. A snap distance has to be published here before a call site can use it.');
  }

  function candidateRuleFor(name) {
    if (typeof name === 'string' && own.call(CANDIDATE_RULES, name)) return CANDIDATE_RULES[name];
    throw new Error('grid-calibration: no candidate rule named ' + String(name) +
      '. What counts as a boundary is published here, not decided at a call site.');
  }

  function isCalibrated(name) {
    var g = gridOf(name);
    return !!g && g.calibrated === true && fin(g.tolerance_ms) > 0;
  }

  // The grid's numbers for one kind of edge: an end on a grid that measured its ends separately
  // uses those; everything else uses the grid's own.
  function edgeCalibration(name, kind) {
    var g = gridOf(name);
    if (!g || g.calibrated !== true) return null;
    var e = g.ends;
    if (kind === 'end' && isObj(e) && fin(e.offset_ms) === e.offset_ms && fin(e.tolerance_ms) > 0) {
      return { offset: e.offset_ms, tolerance: e.tolerance_ms, kind: 'end', tailPad: fin(e.tail_pad_ms) };
    }
    return {
      offset: fin(g.offset_ms), tolerance: fin(g.tolerance_ms), kind: kind === 'start' || kind === 'end' ? kind : null,
      tailPad: NaN,
    };
  }

  function numOrNull(v) {
    return v === v ? v : null;
  }

  function toleranceFor(name, kind) {
    var c = edgeCalibration(name, kind);
    return c ? numOrNull(c.tolerance) : null;
  }

  function offsetFor(name, kind) {
    var c = edgeCalibration(name, kind);
    return c ? numOrNull(c.offset) : null;
  }

  // The earliest onset the measurement allows: offset, tolerance and half a frame, so a cut placed
  // this far before a reported start stays in front of the speech once rounded onto a frame.
  function startLeadFor(name) {
    var g = gridOf(name);
    if (!g || g.calibrated !== true) return null;
    var off = fin(g.offset_ms);
    var tol = fin(g.tolerance_ms);
    if (off !== off || tol !== tol) return null;
    var frames = gridOf('frames');
    var half = frames && frames.calibrated === true && fin(frames.tolerance_ms) === frames.tolerance_ms ? frames.tolerance_ms : 0;
    return r3(off + tol + half);
  }

  // The calibration block that travels with analysis documents, policy included.
  function gridMetadata() {
    var grids = {};
    var names = Object.keys(GRIDS).sort();
    for (var i = 0; i < names.length; i++) {
      var g = GRIDS[names[i]];
      if (!isObj(g) || g.calibrated !== true) {
        grids[names[i]] = { calibrated: false, tolerance_ms: null, why: isObj(g) ? g.why : undefined };
        continue;
      }
      var m = { calibrated: true };
      for (var k = 0; k < CAL_FIELDS.length; k++) m[CAL_FIELDS[k]] = g[CAL_FIELDS[k]] === undefined ? null : g[CAL_FIELDS[k]];
      if (isObj(g.ends)) {
        m.ends = copyOf(g.ends);
        m.start_lead_ms = startLeadFor(names[i]);
      }
      grids[names[i]] = m;
    }
    return {
      calibration_version: VERSION, stamp: copyOf(STAMP), grids: grids, decisions: copyOf(DECISIONS),
      candidate_rules: copyOf(CANDIDATE_RULES),
    };
  }

  function envelope(opId, desired, tolerance, snapTo) {
    return { op_id: opId, desired_time_ms: desired, tolerance_ms: tolerance, snap_to: snapTo.slice() };
  }

  // One decision to place: its published tolerance, or for a screen radius the caller's own
  // milliseconds (the radius over the current zoom).
  function envelopeFor(name, opId, desiredMs, toleranceMs) {
    var d = decisionFor(name);
    var passed = toleranceMs !== undefined && toleranceMs !== null;
    if (d.radius_px !== undefined) {
      if (!(fin(toleranceMs) > 0)) {
        throw new Error('grid-calibration: the decision ' + name + ' publishes a radius in ' + d.unit +
          ' and the caller has to resolve it to milliseconds');
      }
      return envelope(opId, desiredMs, toleranceMs, d.snap_to);
    }
    if (passed) {
      throw new Error('grid-calibration: the decision ' + name + ' publishes ' + d.tolerance_ms +
        ' ms and a call site tried to pass its own tolerance');
    }
    return envelope(opId, desiredMs, d.tolerance_ms, d.snap_to);
  }

  // Widening widens the search to the caller's legal window, never the trust.
  function widenedEnvelopeFor(name, opId, desiredMs, lowMs, highMs) {
    var d = decisionFor(name);
    if (d.widen_to_legal_window !== true) throw new Error('grid-calibration: the decision ' + name + ' publishes no widen rule');
    var t = fin(desiredMs);
    var reach = Math.max(Math.abs(t - fin(lowMs)), Math.abs(fin(highMs) - t));
    if (!(reach > 0)) return null;
    return envelope(opId, desiredMs, reach, d.snap_to);
  }

  function canWiden(placement) {
    return isObj(placement) && placement.anchored === false &&
      (placement.why === 'grid-empty' || placement.why === 'out-of-tolerance');
  }

  // Where an anchored edit goes: a start is moved in front of the speech but never before the gap
  // in front of it; an end's pad never runs into the next word.
  function placeFor(name, kind, p, raw) {
    if (kind === 'end') {
      var cal = edgeCalibration(name, 'end');
      var pad = cal && cal.tailPad === cal.tailPad ? cal.tailPad : 0;
      var gapEnd = fin(p.gap_end_ms);
      if (gapEnd !== gapEnd || gapEnd < raw) return raw;
      return Math.min(raw + pad, gapEnd);
    }
    if (kind === 'start') {
      var lead = startLeadFor(name);
      var gapStart = fin(p.gap_start_ms);
      if (lead === null || gapStart !== gapStart || gapStart > raw) return raw;
      return Math.max(raw - lead, gapStart);
    }
    return raw;
  }

  function unanchored(desired, claim, why, considered) {
    return {
      anchored: false, confident: false, final_time_ms: desired, grid_snapped_to: null, grid_point_id: null,
      deviation_ms: null, grid_tolerance_ms: null, grid_point_raw_ms: null, calibration_delta_ms: null,
      place_ms: desired, edge_kind: null, claim: claim, considered: considered, why: why,
    };
  }

  function pointsOf(points, name) {
    if (points instanceof Map) return points.get(name);
    return isObj(points) && own.call(points, name) ? points[name] : undefined;
  }

  // One grid's answer for a decision: the nearest usable point, or why there is none.
  function judgeGrid(name, points, tol, desired, o) {
    var g = gridOf(name);
    if (!g || g.calibrated !== true) return { grid: name, why: 'uncalibrated' };
    if (!isCalibrated(name)) return { grid: name, why: 'no-published-tolerance' };
    var tightest = Math.min(toleranceFor(name, 'start'), toleranceFor(name, 'end'));
    if (tightest > tol && o.requireConfident && o.notProven.length === 0) {
      return { grid: name, why: 'grid-coarser-than-the-decision', grid_tolerance_ms: tightest, decision_tolerance_ms: tol };
    }
    var list = pointsOf(points, name);
    var best = null;
    var coarse = 0;
    if (Array.isArray(list)) {
      for (var i = 0; i < list.length; i++) {
        var p = list[i];
        if (!isObj(p)) continue;
        var raw = fin(p.t_ms);
        if (raw !== raw) continue;
        var kind = p.kind === 'start' || p.kind === 'end' ? p.kind : null;
        var cal = edgeCalibration(name, kind);
        var confident = cal.tolerance <= tol;
        if (!confident && o.requireConfident && (kind === null || o.notProven.indexOf(kind) < 0)) {
          coarse++;
          continue;
        }
        var corrected = raw - cal.offset;
        var dist = Math.abs(corrected - desired);
        if (!best || dist < best.dist) best = { p: p, raw: raw, cal: cal, corrected: corrected, dist: dist, confident: confident };
      }
    }
    if (coarse > 0 && (!best || best.dist > tol)) {
      return { grid: name, why: 'grid-coarser-than-the-decision', grid_tolerance_ms: tightest, decision_tolerance_ms: tol };
    }
    if (!best) return { grid: name, why: 'grid-empty' };
    if (best.dist > tol) return { grid: name, why: 'out-of-tolerance', deviation_ms: r3(best.dist) };
    return { grid: name, deviation_ms: r3(best.dist), confident: best.confident, best: best };
  }

  function snap(env, points, opts) {
    var e = isObj(env) ? env : {};
    var o = isObj(opts) ? opts : {};
    var tol = fin(e.tolerance_ms);
    var desired = fin(e.desired_time_ms);
    if (!(tol > 0) || desired !== desired) {
      return unanchored(desired === desired ? desired : null, CLAIM_NO_TOLERANCE, 'no-decision-tolerance', []);
    }
    var options = {
      requireConfident: o.requireConfident === true,
      notProven: Array.isArray(o.notProvenKinds) ? o.notProvenKinds : [],
      firstMatchWins: o.firstMatchWins !== false,
    };
    var names = Array.isArray(e.snap_to) ? e.snap_to : [];
    var considered = [];
    var win = null;
    for (var i = 0; i < names.length; i++) {
      var name = typeof names[i] === 'string' ? names[i] : String(names[i]);
      var answer = judgeGrid(name, points, tol, desired, options);
      var best = answer.best;
      delete answer.best;
      considered.push(answer);
      if (best && !win) {
        win = { name: name, best: best };
        if (options.firstMatchWins) break;
      }
    }
    if (!win) {
      var why = 'no grids offered';
      var rank = REASON_RANK.length;
      for (var c = 0; c < considered.length; c++) {
        var at = REASON_RANK.indexOf(considered[c].why);
        if (at >= 0 && at < rank) {
          rank = at;
          why = considered[c].why;
        }
      }
      return unanchored(desired, CLAIM_KEPT, why, considered);
    }
    var b = win.best;
    return {
      anchored: true, confident: b.confident, final_time_ms: r3(b.corrected), grid_snapped_to: win.name,
      grid_point_id: b.p.id === undefined ? null : b.p.id, deviation_ms: r3(b.dist), grid_tolerance_ms: b.cal.tolerance,
      grid_point_raw_ms: b.raw, calibration_delta_ms: r3(b.corrected - b.raw),
      place_ms: r3(placeFor(win.name, b.cal.kind, b.p, b.raw)), edge_kind: b.cal.kind,
      claim: b.confident ? CLAIM_MEASURED : 'placed, not proven: the grid is published at ' + b.cal.tolerance +
        ' ms, wider than this decision\'s ' + tol + ' ms, so the deviation beside it is not evidence',
      considered: considered, why: null,
    };
  }

  function resolveAll(envelopes, points, opts) {
    var placements = [];
    var anchoredN = 0;
    var confidentN = 0;
    var list = Array.isArray(envelopes) ? envelopes : [];
    for (var i = 0; i < list.length; i++) {
      var p = snap(list[i], points, opts);
      var row = { op_id: isObj(list[i]) ? list[i].op_id : undefined };
      for (var k in p) if (own.call(p, k)) row[k] = p[k];
      placements.push(row);
      if (p.anchored) anchoredN++;
      if (p.confident) confidentN++;
    }
    var n = placements.length;
    return {
      placements: placements, anchored: anchoredN, confident: confidentN, unanchored: n - anchoredN,
      unanchored_rate: n ? r4((n - anchoredN) / n) : 0, unconfident_rate: n ? r4((n - confidentN) / n) : 0,
    };
  }

  var api = {
    VERSION: VERSION, GRIDS: GRIDS, STAMP: STAMP, DECISIONS: DECISIONS, CANDIDATE_RULES: CANDIDATE_RULES,
    decisionFor: decisionFor, candidateRuleFor: candidateRuleFor, gridMetadata: gridMetadata, toleranceFor: toleranceFor,
    offsetFor: offsetFor, startLeadFor: startLeadFor, isCalibrated: isCalibrated, envelopeFor: envelopeFor,
    widenedEnvelopeFor: widenedEnvelopeFor, canWiden: canWiden, snap: snap, resolveAll: resolveAll,
  };
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  if (root) root.MarlowGrids = api;
})(typeof window !== 'undefined' ? window : null);
