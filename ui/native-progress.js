// The state behind every "native-progress" event: one record per stage a native child runs, and
// from it one sentence and one busy flag for the page. It paints nothing, computes no percentage
// of its own and never fails a pass. Published as MarlowNative (a global in pages,
// module.exports under node).
(function (root, factory) {
  var api = factory(root);
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  else root.MarlowNative = api;
})(typeof window !== 'undefined' ? window : globalThis, function (root) {
  'use strict';

  var EVENT = 'native-progress';
  var QUIET_MS = 12000;
  // Stages whose child is silent while healthy, until it names a percentage.
  var QUIET_BY_DESIGN = ['render'];
  var KEEP = 12;
  var ENDS = { start: true, done: true, failed: true, fail: true };

  function now() {
    var perf = root && root.performance;
    if (perf && typeof perf.now === 'function') return perf.now();
    return Date.now();
  }

  function isNum(v) { return typeof v === 'number' && isFinite(v); }
  function text(v) { return typeof v === 'string' ? v : ''; }
  function clampPct(v) { return Math.max(0, Math.min(100, Math.round(v))); }

  function counted(ev) {
    return isNum(ev.n) && ev.n > 0 && isNum(ev.i);
  }

  function noteOf(ev) {
    if (!ev || typeof ev !== 'object') return '';
    var parts = [];
    if (text(ev.what)) parts.push(ev.what);
    if (counted(ev)) parts.push(Math.max(1, Math.min(Math.floor(ev.i) + 1, ev.n)) + ' of ' + ev.n);
    else if (isNum(ev.pct)) parts.push(clampPct(ev.pct) + '%');
    if (!parts.length && text(ev.note)) parts.push(ev.note);
    if (!parts.length && text(ev.phase) && !ENDS[ev.phase]) parts.push(ev.phase);
    return parts.join(' \u00b7 ');
  }

  function secs(ms) {
    var s = (isNum(ms) && ms > 0 ? ms : 0) / 1000;
    var tenths = Math.round(s * 10) / 10;
    if (tenths < 10) return tenths.toFixed(1) + 's';
    var whole = Math.round(s);
    if (whole < 60) return whole + 's';
    var rest = whole % 60;
    return Math.floor(whole / 60) + ':' + (rest < 10 ? '0' : '') + rest;
  }

  function copyStage(st) {
    return { stage: st.stage, state: st.state, t0: st.t0, lastAt: st.lastAt, note: st.note, pct: st.pct,
      ms: st.ms, alive: st.alive };
  }

  function createTracker(clock) {
    var tick = typeof clock === 'function' ? clock : now;
    var stages = [];
    var byName = Object.create(null);
    var subscribers = [];

    function fresh(name, t) {
      return { stage: name, state: 'running', t0: t, lastAt: t, note: '', pct: null, ms: null, alive: false };
    }

    // Room for one more row: the oldest stage that is not running goes, one at a time; running
    // stages are never removed, so the list may grow past the bound.
    function makeRoom() {
      while (stages.length > KEEP - 1) {
        var i = -1;
        for (var k = 0; k < stages.length; k++) if (stages[k].state !== 'running') { i = k; break; }
        if (i === -1) return;
        delete byName[stages[i].stage];
        stages.splice(i, 1);
      }
    }

    function finish(st, ev, t, state) {
      st.state = state;
      st.ms = isNum(ev.wall_ms) ? ev.wall_ms : t - st.t0;
    }

    function push(ev) {
      if (!ev || typeof ev !== 'object' || Array.isArray(ev) || !text(ev.stage)) return null;
      var t = tick();
      var st = byName[ev.stage];
      if (!st) {
        makeRoom();
        st = fresh(ev.stage, t);
        byName[ev.stage] = st;
        stages.push(st);
      }
      st.lastAt = t;
      var phase = text(ev.phase);
      var note;
      if (phase === 'start') {
        st.t0 = t; st.state = 'running'; st.note = ''; st.pct = null; st.ms = null; st.alive = false;
      } else if (phase === 'done') {
        finish(st, ev, t, 'done');
        note = noteOf(ev);
        if (note) st.note = note;
      } else if (phase === 'failed' || phase === 'fail') {
        // A child that says "fail" has ended as surely as one the runner saw fail.
        finish(st, ev, t, 'failed');
        note = text(ev.note) || noteOf(ev);
        if (note) st.note = note;
      } else {
        st.state = 'running';
        note = noteOf(ev);
        if (note) st.note = note;
        if (ev.alive === true) st.alive = true;
        if (isNum(ev.pct)) st.pct = clampPct(ev.pct);
        else if (counted(ev)) st.pct = clampPct((Math.floor(ev.i) + 1) / ev.n * 100);
      }
      var snap = snapshot();
      for (var i = 0; i < subscribers.length; i++) {
        try { subscribers[i](snap); } catch (e) { /* a painter's fault stays its own */ }
      }
      return copyStage(st);
    }

    function running() {
      return stages.filter(function (s) { return s.state === 'running'; }).map(copyStage);
    }
    function busy() {
      for (var i = 0; i < stages.length; i++) if (stages[i].state === 'running') return true;
      return false;
    }

    function line() {
      var st = null;
      for (var i = stages.length - 1; i >= 0; i--) if (stages[i].state === 'running') { st = stages[i]; break; }
      if (!st) return '';
      var t = tick();
      var parts = [st.stage];
      if (st.note) parts.push(st.note);
      parts.push(secs(t - st.t0));
      var quiet = t - st.lastAt;
      var silentByDesign = QUIET_BY_DESIGN.indexOf(st.stage) !== -1 && st.alive && st.pct === null;
      if (quiet > QUIET_MS && !silentByDesign) parts.push('no output for ' + secs(quiet));
      return parts.join(' \u00b7 ');
    }

    function snapshot() {
      return { stages: stages.map(copyStage), running: running(), busy: busy(), line: line() };
    }

    return {
      push: push,
      running: running,
      busy: busy,
      line: line,
      snapshot: snapshot,
      reset: function () { stages = []; byName = Object.create(null); },
      on: function (fn) {
        if (typeof fn !== 'function') return function () {};
        subscribers.push(fn);
        return function () { subscribers = subscribers.filter(function (f) { return f !== fn; }); };
      },
      get stages() { return stages.map(copyStage); },
      quietMs: QUIET_MS
    };
  }

  var shared = null;
  function tracker() {
    if (!shared) shared = createTracker();
    return shared;
  }

  function attach(listen) {
    var noop = function () {};
    if (typeof listen !== 'function') return Promise.resolve(noop);
    var t = tracker();
    try {
      return Promise.resolve(listen(EVENT, function (ev) {
        var payload = ev && typeof ev === 'object' && ev.payload !== undefined ? ev.payload : ev;
        t.push(payload);
      })).then(function (off) { return typeof off === 'function' ? off : noop; }, function () { return noop; });
    } catch (e) {
      return Promise.resolve(noop);
    }
  }

  return {
    EVENT: EVENT,
    QUIET_MS: QUIET_MS,
    QUIET_BY_DESIGN: QUIET_BY_DESIGN.slice(),
    tracker: tracker,
    createTracker: createTracker,
    attach: attach,
    noteOf: noteOf,
    secs: secs
  };
});
