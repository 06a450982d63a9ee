// The numbers printed after every export of a Studio program: cuts against word edges, shot
// lengths, loudness and true peak, the short-term spread, the dip under server sounds, burned
// captions, room tone under picture cuts, the sound lane and the assembly. Never a score: each line
// says what was measured and how, then a gate says PASS or names each breach. A figure nobody
// measured is printed as not measured and never counts as a pass or a zero.
// No page, state or command. Published as window.MarlowNumbers in a page and as the module's
// export under node.
(function (root) {
  'use strict';

  var C = typeof module === 'object' && module && module.exports && typeof require === 'function'
    ? require('./checks.js')
    : root && root.MarlowChecks;
  if (!C || typeof C.normaliseText !== 'function') throw new Error('render-numbers.js needs checks.js loaded first');
  var isObj = C.isObj;

  var VERSION = 'numbers-3';

  var hasOwn = Object.prototype.hasOwnProperty;

  function freeze(o) {
    return Object.freeze ? Object.freeze(o) : o;
  }

  // Every measurement parameter and gate limit, in the order the gate reads them.
  var THRESHOLDS = freeze({
    min_shot_ms: 400,
    max_shots_under_min: 0,
    cut_edge_tolerance_ms: 20,
    max_cuts_inside_word: 0,
    lufs_tolerance_lu: 0.3,
    true_peak_margin_db: 0.0,
    room_tone_floor_dbfs: -60,
    room_tone_window_ms: 80,
    room_tone_guard_ms: 12,
    max_seams_without_room_tone: 0,
    caption_ocr_min_frames: 3,
    caption_ocr_min_match: 1.0,
    max_segments_dropped: 0,
  });

  // Keys that say how a measurement was taken rather than what it must reach.
  var PARAMETERS = freeze({
    room_tone_window_ms: 'how wide a slice the seam census reads, not a limit',
    room_tone_guard_ms: 'how far the census stays clear of the cut itself, not a limit',
  });

  var MIN_SHOT_MS = THRESHOLDS.min_shot_ms;

  // Keeps a render exactly on a tolerance from failing on floating-point rounding.
  var ALLOWANCE = 1e-9;
  var SILENCE_DBFS = -120;

  // Only a record's own keys are read: something put on Object.prototype never becomes a figure.
  function own(o, k) {
    return isObj(o) && hasOwn.call(o, k) ? o[k] : undefined;
  }

  function part(o, k) {
    var v = own(o, k);
    return isObj(v) && !Array.isArray(v) ? v : null;
  }

  function list(o, k) {
    var v = own(o, k);
    return Array.isArray(v) ? v : [];
  }

  function num(v) {
    return typeof v === 'number' && isFinite(v) ? v : null;
  }

  function text(v) {
    return typeof v === 'string' && v !== '' ? v : null;
  }

  function roundTo(v, places) {
    var n = num(v);
    if (n === null) return null;
    var f = Math.pow(10, places);
    var r = Math.round(n * f) / f;
    return isFinite(r) ? r : n;
  }

  function r1(v) { return roundTo(v, 1); }
  function r2(v) { return roundTo(v, 2); }
  function wholeMs(v) { return roundTo(v, 0); }

  function orDefault(v, dflt) {
    return v === null ? dflt : v;
  }

  function isParameter(key) {
    return typeof key === 'string' && hasOwn.call(PARAMETERS, key);
  }

  function gateKeys() {
    return Object.keys(THRESHOLDS).filter(function (k) { return !isParameter(k); });
  }

  // The table with every override whose value is a finite number; other values are ignored.
  function withDefaults(overrides) {
    var t = {};
    Object.keys(THRESHOLDS).forEach(function (k) {
      var v = num(own(overrides, k));
      t[k] = v === null ? THRESHOLDS[k] : v;
    });
    return t;
  }

  // Root mean square over every channel from `first` for `count` samples, in dBFS. Digital silence
  // and anything quieter reads -120; a sample that is not a finite number leaves the level unmeasured.
  function rmsDbfs(channels, first, count) {
    if (!Array.isArray(channels) || channels.length === 0) return null;
    var c = typeof count === 'number' ? count : NaN;
    if (!(c > 0)) return null;
    var from = typeof first === 'number' && first > 0 ? Math.floor(first) : 0;
    if (!isFinite(from)) return null;
    var sum = 0;
    var n = 0;
    for (var ch = 0; ch < channels.length; ch++) {
      var data = channels[ch];
      var len = data && typeof data.length === 'number' && data.length >= 0 ? data.length : 0;
      var end = Math.min(len, from + c);
      for (var i = from; i < end; i++) {
        var s = data[i];
        sum += s * s;
      }
      if (end > from) n += end - from;
    }
    if (n === 0 || !isFinite(sum)) return null;
    var rms = Math.sqrt(sum / n);
    if (!(rms > 0)) return SILENCE_DBFS;
    var db = 20 * Math.log10(rms);
    return db < SILENCE_DBFS ? SILENCE_DBFS : db;
  }

  // The level just before and just after each seam; the quieter side is the seam's level, since a
  // bed present on one side and gone on the other is the defect sought.
  function roomToneAtSeams(channels, sampleRate, seamTimes, overrides) {
    var out = [];
    var rate = num(sampleRate);
    if (!Array.isArray(channels) || channels.length === 0 || rate === null || rate <= 0) return out;
    if (!Array.isArray(seamTimes)) return out;
    var t = withDefaults(overrides);
    var win = Math.max(1, Math.round(t.room_tone_window_ms / 1000 * rate));
    var guard = Math.max(0, Math.round(t.room_tone_guard_ms / 1000 * rate));
    var first = channels[0];
    var len = first && typeof first.length === 'number' ? first.length : 0;
    for (var i = 0; i < seamTimes.length; i++) {
      var ts = num(seamTimes[i]);
      if (ts === null) continue;
      var at = Math.round(ts * rate);
      var beforeStart = at - guard - win;
      var afterStart = at + guard;
      if (beforeStart < 0 || afterStart + win > len) continue;
      var before = rmsDbfs(channels, beforeStart, win);
      var after = rmsDbfs(channels, afterStart, win);
      if (before === null || after === null) continue;
      out.push({ t_s: r2(ts), before_dbfs: r1(before), after_dbfs: r1(after), dbfs: r1(Math.min(before, after)) });
    }
    return out;
  }

  // Consecutive segments of one file that continue each other on both clocks, within half a frame,
  // are one shot. Answers the shots (fresh records) and how many joins were fused.
  function fuseSegments(segments, fps) {
    var f = num(fps);
    if (f === null || f <= 0) f = 30;
    var tol = 1 / (2 * f);
    var shots = [];
    var fused = 0;
    var segs = Array.isArray(segments) ? segments : [];
    for (var i = 0; i < segs.length; i++) {
      var s = segs[i];
      var a = num(own(s, 'src_in_s'));
      var b = num(own(s, 'src_out_s'));
      if (a === null || b === null) continue;
      var path = own(s, 'path');
      var t0 = num(own(s, 't0_s'));
      var prev = shots.length ? shots[shots.length - 1] : null;
      if (prev && t0 !== null && prev.t0_s !== null && prev.path === path &&
          Math.abs(a - prev.src_out_s) <= tol &&
          Math.abs(t0 - (prev.t0_s + (prev.src_out_s - prev.src_in_s))) <= tol) {
        prev.src_out_s = b;
        fused++;
        continue;
      }
      shots.push({ path: typeof path === 'string' ? path : null, src_in_s: a, src_out_s: b, t0_s: t0 });
    }
    return { shots: shots, fused_joins: fused };
  }

  // One cut point per shot: the first shot's in-point, then for every later shot its own in-point
  // and the previous shot's out-point on that shot's file. The program's end is not a cut.
  function cutPointsOf(shots) {
    var out = [];
    var list = Array.isArray(shots) ? shots : [];
    for (var i = 0; i < list.length; i++) {
      var s = list[i];
      var instants = [{ path: own(s, 'path'), t_s: own(s, 'src_in_s') }];
      if (i > 0) instants.push({ path: own(list[i - 1], 'path'), t_s: own(list[i - 1], 'src_out_s') });
      out.push({ instants: instants });
    }
    return out;
  }

  // One source's words ready for lookups: valid words sorted by start, with the running latest end
  // so a lookup walks back only over words that can still hold the instant.
  function wordIndex(words) {
    var valid = [];
    for (var i = 0; i < words.length; i++) {
      var s = num(own(words[i], 't0_s'));
      var e = num(own(words[i], 't1_s'));
      if (s === null || e === null || !(e > s)) continue;
      valid.push([s * 1000, e * 1000]);
    }
    valid.sort(function (x, y) { return x[0] - y[0] || x[1] - y[1]; });
    var reach = [];
    var most = -Infinity;
    for (var j = 0; j < valid.length; j++) {
      if (valid[j][1] > most) most = valid[j][1];
      reach.push(most);
    }
    return { words: valid, reach: reach };
  }

  // How deep an instant lies inside speech, in ms: 0 on or between words, else the distance to the
  // nearer edge of the word holding it (the deepest when words overlap).
  function intrusionMs(index, instantMs, toleranceMs) {
    var w = index.words;
    var lo = 0;
    var hi = w.length;
    while (lo < hi) {
      var mid = (lo + hi) >> 1;
      if (w[mid][0] < instantMs) lo = mid + 1; else hi = mid;
    }
    var deepest = 0;
    for (var i = lo - 1; i >= 0 && index.reach[i] > instantMs; i--) {
      var s = w[i][0];
      var e = w[i][1];
      if (instantMs > s + toleranceMs && instantMs < e - toleranceMs) {
        var d = Math.min(instantMs - s, e - instantMs);
        if (d > deepest) deepest = d;
      }
    }
    return deepest;
  }

  function baseName(path) {
    var p = typeof path === 'string' ? path : '';
    return p.slice(p.lastIndexOf('/') + 1);
  }

  function pictureMetrics(input, fps) {
    var fusedRes = fuseSegments(list(input, 'segments'), fps);
    var shots = fusedRes.shots;
    var lengths = shots.map(function (s) { return wholeMs((s.src_out_s - s.src_in_s) * 1000); });
    var byPath = part(input, 'words_by_path');
    var given = byPath !== null && Object.keys(byPath).length > 0;
    var indexes = {};
    function indexFor(path) {
      if (typeof path !== 'string' || byPath === null || !hasOwn.call(byPath, path)) return null;
      if (!Array.isArray(byPath[path])) return null;
      if (!hasOwn.call(indexes, path)) indexes[path] = wordIndex(byPath[path]);
      return indexes[path];
    }
    var depths = [];
    var measured = 0;
    var unmeasured = 0;
    var missing = {};
    var missingOrder = [];
    var points = cutPointsOf(shots);
    for (var i = 0; i < points.length; i++) {
      var worst = null;
      var firstMissing;
      var anyMissing = false;
      var ins = points[i].instants;
      for (var k = 0; k < ins.length; k++) {
        var idx = indexFor(ins[k].path);
        var t = num(ins[k].t_s);
        if (idx === null || t === null) {
          if (!anyMissing) firstMissing = ins[k].path;
          anyMissing = true;
          continue;
        }
        var d = intrusionMs(idx, t * 1000, 0);
        if (worst === null || d > worst) worst = d;
      }
      if (worst !== null) depths.push(r2(worst));
      if (anyMissing) {
        unmeasured++;
        var key = typeof firstMissing === 'string' ? firstMissing : '';
        if (!hasOwn.call(missing, key)) {
          missing[key] = 0;
          missingOrder.push(key);
        }
        missing[key]++;
      } else {
        measured++;
      }
    }
    depths.sort(function (x, y) { return y - x; });
    var sources = missingOrder.map(function (p) { return { name: baseName(p), path: p, cuts: missing[p] }; });
    sources.sort(function (x, y) {
      if (x.cuts !== y.cuts) return y.cuts - x.cuts;
      return x.name < y.name ? -1 : x.name > y.name ? 1 : 0;
    });
    return {
      shots: {
        total: shots.length, lengths_ms: lengths,
        shortest_ms: shortestOf(lengths),
        fused_joins: fusedRes.fused_joins,
      },
      cuts: {
        checked: points.length, measured: measured, unmeasured: unmeasured, depths_ms: depths,
        worst_ms: depths.length ? depths[0] : 0, unmeasured_sources: sources,
        words_source: given ? orDefault(text(own(input, 'words_source')), 'transcript') : 'none',
      },
    };
  }

  function shortestOf(lengths) {
    var m = null;
    for (var i = 0; i < lengths.length; i++) {
      var v = num(lengths[i]);
      if (v !== null && (m === null || v < m)) m = v;
    }
    return m;
  }

  function deepestOf(values) {
    var m = 0;
    for (var i = 0; i < values.length; i++) if (values[i] > m) m = values[i];
    return m;
  }

  function loudnessOf(l) {
    var st = part(l, 'short_term');
    var short = null;
    if (st !== null) {
      var mn = r2(own(st, 'min'));
      var mx = r2(own(st, 'max'));
      var range = num(own(st, 'range_lu'));
      if (range === null && mn !== null && mx !== null) range = num(own(st, 'max')) - num(own(st, 'min'));
      short = {
        min: mn, max: mx, count: orDefault(num(own(st, 'count')), 0), window_s: num(own(st, 'window_s')),
        hop_s: num(own(st, 'hop_s')), range_lu: r2(range), scope: orDefault(text(own(st, 'scope')), 'unknown'),
        method: text(own(st, 'method')),
      };
    }
    return {
      lufs: r2(own(l, 'lufs')), true_peak_dbtp: r2(own(l, 'true_peak_dbtp')), target_lufs: num(own(l, 'target_lufs')),
      ceiling_dbtp: num(own(l, 'ceiling_dbtp')), lufs_scope: orDefault(text(own(l, 'lufs_scope')), 'unknown'),
      peak_scope: orDefault(text(own(l, 'peak_scope')), 'unknown'), analyzed_s: r1(own(l, 'analyzed_s')),
      program_s: r1(own(l, 'program_s')), short_term: short,
    };
  }

  function duckOf(d) {
    if (d === null) return null;
    return {
      applied: own(d, 'applied') === true, source: text(own(d, 'source')), gain_db: num(own(d, 'gain_db')),
      deepest_db: num(own(d, 'deepest_db')), attack_s: r2(own(d, 'attack_s')), release_s: r2(own(d, 'release_s')),
      windows: orDefault(num(own(d, 'windows')), 0), coverage: r2(own(d, 'coverage')),
      tracks_ducked: orDefault(num(own(d, 'tracks_ducked')), 0), tracks_exempt: orDefault(num(own(d, 'tracks_exempt')), 0),
    };
  }

  function captionsOf(c) {
    var o = part(c, 'ocr');
    var err = own(c, 'ocr_error');
    return {
      states: num(own(c, 'states')), preset: orDefault(text(own(c, 'preset')), 'off'),
      ocr: o === null ? null : {
        frames: num(own(o, 'frames')), matched: orDefault(num(own(o, 'matched')), 0), seed: num(own(o, 'seed')),
      },
      ocr_error: typeof err === 'string' ? err : null,
    };
  }

  function roomToneOf(r) {
    var seams = [];
    list(r, 'seams').forEach(function (s) {
      if (num(own(s, 'dbfs')) === null) return;
      seams.push({ t_s: r2(own(s, 't_s')), dbfs: r1(own(s, 'dbfs')) });
    });
    var src = part(r, 'source');
    return {
      scope: orDefault(text(own(r, 'scope')), 'not-measured'), seams: seams, placed: own(r, 'placed') === true,
      reason: text(own(r, 'reason')),
      source: src === null ? null : { dur_s: num(own(src, 'dur_s')), at_s: num(own(src, 'at_s')), dbfs: num(own(src, 'dbfs')) },
      gain_db: num(own(r, 'gain_db')), worst_slice_dbfs: num(own(r, 'worst_slice_dbfs')),
    };
  }

  function soundOf(s) {
    if (s === null) return null;
    var warnings = list(s, 'warnings').filter(function (w) { return typeof w === 'string'; });
    return {
      lane: orDefault(text(own(s, 'lane')), 'SFX'), nominated: orDefault(num(own(s, 'nominated')), 0),
      placed: orDefault(num(own(s, 'placed')), 0), unplaced: orDefault(num(own(s, 'unplaced')), 0),
      route: orDefault(text(own(s, 'route')), 'unknown'), nominator: orDefault(text(own(s, 'nominator')), 'unknown'),
      gain_db: orDefault(num(own(s, 'gain_db')), 0), target: text(own(s, 'target')),
      bytes_up: num(own(s, 'bytes_up')), bytes_down: num(own(s, 'bytes_down')), bytes_files: num(own(s, 'bytes_files')),
      files: num(own(s, 'files')), brain: text(own(s, 'brain')), warnings: warnings,
    };
  }

  function assemblyOf(a) {
    return {
      engine: orDefault(text(own(a, 'engine')), 'unknown'), route_reason: text(own(a, 'route_reason')),
      segments: num(own(a, 'segments')), overlaps_trimmed: num(own(a, 'overlaps_trimmed')),
      segments_dropped: num(own(a, 'segments_dropped')), elapsed_ms: num(own(a, 'elapsed_ms')),
    };
  }

  // The block from one render's measurements. Overrides are accepted for symmetry with the gate;
  // every figure here is the raw measurement, and only the gate applies limits to it.
  function computeNumbers(input) {
    var inp = isObj(input) ? input : {};
    var fps = num(own(inp, 'fps'));
    var pic = pictureMetrics(inp, fps === null ? 30 : fps);
    return {
      version: VERSION, name: text(own(inp, 'name')), duration_s: r2(own(inp, 'duration_s')),
      shots: pic.shots, cuts: pic.cuts,
      loudness: loudnessOf(part(inp, 'loudness')),
      duck: duckOf(part(inp, 'duck')),
      captions: captionsOf(part(inp, 'captions')),
      room_tone: roomToneOf(part(inp, 'room_tone')),
      sound: soundOf(part(inp, 'sound')),
      assembly: assemblyOf(part(inp, 'assembly')),
    };
  }

  // File names joined with ", " and " and " before the last; nothing named reads "these sources".
  function nameList(names) {
    if (names.length === 0) return 'these sources';
    if (names.length === 1) return names[0];
    return names.slice(0, -1).join(', ') + ' and ' + names[names.length - 1];
  }

  function signed1(x) {
    var s = (Math.round(x * 10) / 10).toFixed(1);
    return x >= 0 && s.charAt(0) !== '-' ? '+' + s : s;
  }

  function gateNumbers(block, overrides) {
    var t = withDefaults(overrides);
    var b = isObj(block) ? block : {};
    var breaches = [];
    var skips = [];
    function breach(metric, got, limit, why) {
      breaches.push({ metric: metric, got: got, limit: limit, why: why });
    }

    var cuts = part(b, 'cuts');
    var checked = orDefault(num(own(cuts, 'checked')), 0);
    var measuredField = num(own(cuts, 'measured'));
    var measured = measuredField === null ? checked : measuredField;
    var unmeasured = orDefault(num(own(cuts, 'unmeasured')), 0);
    var depths = list(cuts, 'depths_ms').filter(function (d) { return num(d) !== null; });
    var tol = t.cut_edge_tolerance_ms;
    var inside = depths.filter(function (d) { return d > tol; });
    var worstInside = deepestOf(inside);
    var worstOffset = deepestOf(depths);
    var missingNames = nameList(list(cuts, 'unmeasured_sources').map(function (s) {
      var n = own(s, 'name');
      return typeof n === 'string' ? n : String(n);
    }));
    if (checked <= 0) {
      skips.push('cuts on word boundaries: the render has no cut points');
    } else if (measured <= 0) {
      skips.push('cuts on word boundaries: no transcript for ' + missingNames);
    } else {
      if (inside.length > t.max_cuts_inside_word) {
        breach('cuts_inside_word', inside.length, t.max_cuts_inside_word, inside.length +
          ' cut(s) land inside a spoken word, worst ' + worstInside + ' ms in, at a ' + tol + ' ms edge tolerance');
      }
      if (unmeasured > 0) skips.push(unmeasured + ' cut point(s) on ' + missingNames + ', which carries no transcript');
    }

    var shots = part(b, 'shots');
    var lengths = list(shots, 'lengths_ms').filter(function (l) { return num(l) !== null; });
    var total = orDefault(num(own(shots, 'total')), lengths.length);
    var under = lengths.filter(function (l) { return l < t.min_shot_ms; }).length;
    var shortest = shortestOf(lengths);
    if (total <= 0 || lengths.length === 0) {
      skips.push('minimum shot length: the render had no shots');
    } else if (under > t.max_shots_under_min) {
      breach('shots_under_min', under, t.max_shots_under_min,
        under + ' shot(s) under ' + t.min_shot_ms + ' ms, shortest ' + shortest + ' ms');
    }

    var loud = part(b, 'loudness');
    var lufs = num(own(loud, 'lufs'));
    var target = num(own(loud, 'target_lufs'));
    if (lufs === null || target === null) {
      skips.push('loudness: nothing measured');
    } else if (Math.abs(lufs - target) > t.lufs_tolerance_lu + ALLOWANCE) {
      breach('lufs', lufs, target + ' +/- ' + t.lufs_tolerance_lu, 'integrated loudness is ' + signed1(lufs - target) +
        ' LU off target (' + orDefault(text(own(loud, 'lufs_scope')), 'unknown') + ')');
    }
    var peak = num(own(loud, 'true_peak_dbtp'));
    var ceiling = num(own(loud, 'ceiling_dbtp'));
    if (peak === null || ceiling === null) {
      skips.push('true peak: nothing measured');
    } else if (peak > ceiling + t.true_peak_margin_db + ALLOWANCE) {
      breach('true_peak_dbtp', peak, ceiling + t.true_peak_margin_db,
        'true peak breaches the ceiling (' + orDefault(text(own(loud, 'peak_scope')), 'unknown') + ')');
    }

    var caps = part(b, 'captions');
    var states = num(own(caps, 'states'));
    var ocr = part(caps, 'ocr');
    var rate = null;
    if (states === null || states <= 0) {
      skips.push('caption truth: this render burned no captions');
    } else if (ocr === null) {
      var err = own(caps, 'ocr_error');
      skips.push(typeof err === 'string' && err !== ''
        ? 'caption truth: the OCR proof ran and returned no verdict (' + err + ')'
        : 'caption truth: OCR proof not run on this render');
    } else {
      var frames = orDefault(num(own(ocr, 'frames')), 0);
      var matched = orDefault(num(own(ocr, 'matched')), 0);
      rate = frames > 0 ? matched / frames : null;
      if (frames < t.caption_ocr_min_frames) {
        breach('caption_ocr_frames', frames, t.caption_ocr_min_frames, 'the caption proof read too few frames to mean anything');
      } else if (rate < t.caption_ocr_min_match) {
        breach('caption_ocr_match', rate, t.caption_ocr_min_match, (frames - matched) + ' sampled frame(s) do not match the plan');
      }
    }

    var room = part(b, 'room_tone');
    var scope = orDefault(text(own(room, 'scope')), 'not-measured');
    var seams = list(room, 'seams').filter(function (s) { return num(own(s, 'dbfs')) !== null; });
    var floor = t.room_tone_floor_dbfs;
    var below = seams.filter(function (s) { return own(s, 'dbfs') < floor; }).length;
    var quietest = shortestOf(seams.map(function (s) { return own(s, 'dbfs'); }));
    if (scope === 'not-measured' || seams.length === 0) {
      skips.push('room tone under seams: not measured on this render (' + scope + ')');
    } else if (below > t.max_seams_without_room_tone) {
      if (own(room, 'placed') === true) {
        breach('seams_without_room_tone', below, t.max_seams_without_room_tone, below + ' seam(s) fall below ' + floor +
          ' dBFS, quietest ' + quietest + ' dBFS, with a bed laid at ' + value(num(own(room, 'gain_db')), 1, ' dB') +
          ' whose worst slice should read ' + value(num(own(room, 'worst_slice_dbfs')), 1, ' dBFS'));
      } else {
        var reason = text(own(room, 'reason'));
        skips.push('room tone under seams: no bed was laid on this render' + (reason !== null ? ' (' + reason + ')' : '') +
          '; ' + below + ' of ' + seams.length + ' seams sit below ' + floor + ' dBFS, quietest ' + quietest + ' dBFS');
      }
    }

    var asm = part(b, 'assembly');
    var dropped = num(own(asm, 'segments_dropped'));
    if (dropped === null) {
      skips.push('dropped segments: the export did not report how many it dropped');
    } else if (dropped > t.max_segments_dropped) {
      breach('segments_dropped', dropped, t.max_segments_dropped, 'the export dropped part of the edit');
    }

    return {
      ok: breaches.length === 0, breaches: breaches, skips: skips,
      judged: {
        cuts_checked: checked, cuts_measured: measured, cuts_inside_word: inside.length,
        cuts_worst_inside_word_ms: worstInside, cuts_worst_offset_ms: worstOffset, cut_edge_tolerance_ms: tol,
        shots_under_min: under, shortest_shot_ms: shortest, min_shot_ms: t.min_shot_ms,
        seams_checked: seams.length, seams_without_tone: below, quietest_seam_dbfs: quietest,
        room_tone_floor_dbfs: floor, room_tone_window_ms: t.room_tone_window_ms, caption_match_rate: rate,
      },
    };
  }

  // A text from the input printed on one line: a line break in a name or a warning must not make
  // a line of its own that reads like part of the block (a forged "gate PASS").
  function oneLine(s) {
    return String(s).replace(/[\u0000-\u001f\u007f\u2028\u2029]/g, ' ');
  }

  // The one printing rule: no value is "n/a"; a number with its decimals and unit; a text with its unit.
  function value(v, decimals, unit) {
    if (v === null || v === undefined) return 'n/a';
    if (typeof v === 'number') return isFinite(v) ? v.toFixed(decimals) + (unit || '') : 'n/a';
    return oneLine(v) + (unit || '');
  }

  // Counts and limits are whole numbers or plain figures and print as such.
  function count(v) {
    var n = num(v);
    return n === null ? 'n/a' : String(n);
  }

  function plural(n, word) {
    return word + (n === 1 ? '' : 's');
  }

  function formatNumbersBlock(block, gate) {
    var b = isObj(block) ? block : {};
    var g = isObj(gate) && Array.isArray(own(gate, 'breaches')) && Array.isArray(own(gate, 'skips')) && isObj(own(gate, 'judged'))
      ? gate : gateNumbers(b);
    var j = g.judged;
    var lines = [];
    var asm = part(b, 'assembly');
    var rr = text(own(asm, 'route_reason'));
    lines.push('NUMBERS  ' + oneLine(orDefault(text(own(b, 'name')), 'export')) + '  ' + value(num(own(b, 'duration_s')), 1, 's') +
      '  ' + oneLine(orDefault(text(own(asm, 'engine')), 'unknown')) + (rr !== null ? ' (' + oneLine(rr) + ')' : ''));

    var cuts = part(b, 'cuts');
    var unmeasured = orDefault(num(own(cuts, 'unmeasured')), 0);
    var cl = '  cuts       ' + count(j.cuts_checked) + ' checked, ' + count(j.cuts_measured) + ' measured, ' +
      count(j.cuts_inside_word) + ' inside a word, worst offset ' + value(num(j.cuts_worst_offset_ms), 1) + ' ms' +
      ' (edge tolerance ' + count(j.cut_edge_tolerance_ms) + ' ms, words from ' +
      oneLine(orDefault(text(own(cuts, 'words_source')), 'none')) + ')';
    if (unmeasured > 0) {
      cl += ', ' + unmeasured + ' not measured (no transcript for ' + oneLine(nameList(list(cuts, 'unmeasured_sources').map(function (s) {
        return String(own(s, 'name'));
      }))) + ')';
    }
    lines.push(cl);

    var shots = part(b, 'shots');
    lines.push('  shots      ' + count(orDefault(num(own(shots, 'total')), 0)) + ' shots, ' + count(j.shots_under_min) + ' under ' +
      count(j.min_shot_ms) + ' ms, shortest ' + value(num(j.shortest_shot_ms), 0, ' ms'));

    var loud = part(b, 'loudness');
    var scope = orDefault(text(own(loud, 'lufs_scope')), 'unknown');
    lines.push('  loudness   ' + value(num(own(loud, 'lufs')), 1, ' LUFS') + ' against ' + value(num(own(loud, 'target_lufs')), 1) +
      ' (' + oneLine(scope) + (scope === 'sampled' ? ', ' + value(num(own(loud, 'analyzed_s')), 0, 's') + ' of ' +
        value(num(own(loud, 'program_s')), 0, 's') + ', advisory' : '') +
      '), true peak ' + value(num(own(loud, 'true_peak_dbtp')), 1, ' dBTP') + ' against ceiling ' +
      value(num(own(loud, 'ceiling_dbtp')), 1) + ' (' + oneLine(orDefault(text(own(loud, 'peak_scope')), 'unknown')) + ')');

    var st = part(loud, 'short_term');
    var stCount = num(own(st, 'count'));
    if (st === null || stCount === null || stCount <= 0) {
      lines.push('  short-term not measured');
    } else {
      lines.push('  short-term ' + value(num(own(st, 'min')), 1) + ' to ' + value(num(own(st, 'max')), 1, ' LUFS') + ' (' +
        value(num(own(st, 'range_lu')), 1, ' LU') + ' spread) over ' + count(stCount) + ' windows of ' +
        value(num(own(st, 'window_s')), 0, ' s') + ', ' + oneLine(orDefault(text(own(st, 'scope')), 'unknown')));
    }

    var duck = part(b, 'duck');
    if (duck !== null && own(duck, 'applied') === true) {
      var windows = orDefault(num(own(duck, 'windows')), 0);
      var ducked = orDefault(num(own(duck, 'tracks_ducked')), 0);
      var attack = num(own(duck, 'attack_s'));
      var release = num(own(duck, 'release_s'));
      var coverage = num(own(duck, 'coverage'));
      lines.push('  duck       ' + count(windows) + ' ' + plural(windows, 'window') + ' at ' + value(num(own(duck, 'gain_db')), 1, ' dB') +
        ', ' + value(attack === null ? null : attack * 1000, 0, ' ms') + ' attack / ' +
        value(release === null ? null : release * 1000, 0, ' ms') + ' release, covering ' +
        value(coverage === null ? null : coverage * 100, 1, '%') + ' of the program, on ' + count(ducked) + ' ' +
        plural(ducked, 'track') + ' (' + count(orDefault(num(own(duck, 'tracks_exempt')), 0)) + ' exempt) - ' +
        oneLine(orDefault(text(own(duck, 'source')), 'source unstated')));
    }

    var caps = part(b, 'captions');
    var states = num(own(caps, 'states'));
    var ocr = part(caps, 'ocr');
    var seed = num(own(ocr, 'seed'));
    lines.push('  captions   ' + (states !== null && states > 0
      ? count(states) + ' states, preset ' + oneLine(orDefault(text(own(caps, 'preset')), 'off')) : 'none burned') +
      (ocr !== null ? ', OCR ' + count(orDefault(num(own(ocr, 'matched')), 0)) + '/' + count(num(own(ocr, 'frames'))) + ' frames match' +
        (seed !== null ? ' (seed ' + count(seed) + ')' : '') : ', OCR not run'));

    var room = part(b, 'room_tone');
    lines.push('  room tone  ' + count(j.seams_checked) + ' seams checked, ' + count(j.seams_without_tone) + ' below ' +
      count(j.room_tone_floor_dbfs) + ' dBFS, quietest ' + value(num(j.quietest_seam_dbfs), 1, ' dBFS') + ' (' +
      oneLine(orDefault(text(own(room, 'scope')), 'not-measured')) + ', ' + count(j.room_tone_window_ms) + ' ms windows)');
    var reason = text(own(room, 'reason'));
    if (own(room, 'placed') === true) {
      var src = part(room, 'source');
      lines.push('  bed        laid at ' + value(num(own(room, 'gain_db')), 1, ' dB') + ', worst 80 ms slice ' +
        value(num(own(room, 'worst_slice_dbfs')), 1, ' dBFS') +
        (src !== null ? ', taken from ' + value(num(own(src, 'dur_s')), 2, ' s') + ' at ' + value(num(own(src, 'at_s')), 2, ' s') +
          ' reading ' + value(num(own(src, 'dbfs')), 1, ' dBFS') : ''));
    } else {
      lines.push('  bed        none laid' + (reason !== null ? ': ' + oneLine(reason) : ''));
    }

    var snd = part(b, 'sound');
    if (snd !== null) {
      var up = num(own(snd, 'bytes_up'));
      var down = num(own(snd, 'bytes_down'));
      var files = num(own(snd, 'bytes_files'));
      var brain = text(own(snd, 'brain'));
      var sl = '  sound      ' + count(orDefault(num(own(snd, 'placed')), 0)) + ' placed on ' + oneLine(orDefault(text(own(snd, 'lane')), 'SFX')) +
        ' at ' + value(orDefault(num(own(snd, 'gain_db')), 0), 1, ' dB') + ', ' + count(orDefault(num(own(snd, 'unplaced')), 0)) +
        ' unplaced of ' + count(orDefault(num(own(snd, 'nominated')), 0)) + ' nominated (route ' +
        oneLine(orDefault(text(own(snd, 'route')), 'unknown')) + ', nominator ' + oneLine(orDefault(text(own(snd, 'nominator')), 'unknown')) +
        (brain !== null ? ', ' + oneLine(brain) : '') + ')';
      if (up !== null || down !== null) {
        sl += ', ' + value(up, 0, ' B out') + ' ' + value(down, 0, ' B back') + (files !== null ? ' plus ' + value(files, 0, ' B of sound') : '');
      }
      lines.push(sl);
      list(snd, 'warnings').forEach(function (w) {
        if (typeof w === 'string') lines.push('             ' + oneLine(w));
      });
    }

    lines.push('  assembly   ' + value(num(own(asm, 'segments')), 0) + ' segments, ' + value(num(own(asm, 'segments_dropped')), 0) +
      ' dropped, ' + value(num(own(asm, 'overlaps_trimmed')), 0) + ' overlaps trimmed');

    g.skips.forEach(function (s) { lines.push('  not measured: ' + oneLine(s)); });
    if (g.breaches.length === 0) {
      var n = g.skips.length;
      lines.push('  gate       PASS' + (n > 0 ? ' on what was measured, ' + n + ' ' + plural(n, 'check') + ' not measured (above)' : ''));
    } else {
      lines.push('  gate       FAIL');
      g.breaches.forEach(function (br) {
        lines.push('    ' + oneLine(br.metric) + ': ' + oneLine(br.got) + ' against ' + oneLine(br.limit) + '. ' + oneLine(br.why));
      });
    }
    return lines.join('\n');
  }

  var api = {
    VERSION: VERSION, THRESHOLDS: THRESHOLDS, PARAMETERS: PARAMETERS, isParameter: isParameter, gateKeys: gateKeys,
    withDefaults: withDefaults, MIN_SHOT_MS: MIN_SHOT_MS, rmsDbfs: rmsDbfs, roomToneAtSeams: roomToneAtSeams,
    fuseSegments: fuseSegments, cutPointsOf: cutPointsOf, computeNumbers: computeNumbers, gateNumbers: gateNumbers,
    formatNumbersBlock: formatNumbersBlock,
  };
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  if (root) root.MarlowNumbers = api;
})(typeof window !== 'undefined' ? window : null);
