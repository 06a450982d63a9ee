// The progress tracker behind "native-progress" events, on a clock the test moves: stage records,
// the sentence and its quiet rule, the bounded list, how a stage ends, and the page hook-up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(import.meta.url);
const native = require(path.join(root, 'ui/native-progress.js'));

function clocked() {
  const clock = { t: 1000 };
  const tracker = native.createTracker(() => clock.t);
  return { clock, tracker };
}

test('noteOf builds one short phrase from what the child said', () => {
  const cases = [
    [{ what: 'peaks', i: 2, n: 10 }, 'peaks \u00b7 3 of 10'],
    [{ i: 17, n: 18 }, '18 of 18'],
    [{ i: 40, n: 18 }, '18 of 18'],
    [{ what: 'decode', pct: 41.6 }, 'decode \u00b7 42%'],
    [{ pct: 250 }, '100%'],
    [{ pct: -3 }, '0%'],
    [{ pct: NaN, note: 'warming up' }, 'warming up'],
    [{ pct: Infinity, i: 1, n: Infinity }, ''],
    [{ i: 1, n: 0, pct: 10 }, '10%'],
    [{ note: 'model loaded' }, 'model loaded'],
    [{ phase: 'encode' }, 'encode'],
    [{ phase: 'start' }, ''],
    [{ phase: 'failed' }, ''],
    [{ what: 'a', note: 'ignored when a part exists' }, 'a'],
    [null, ''],
    ['text', ''],
  ];
  for (const [ev, want] of cases) assert.equal(native.noteOf(ev), want, JSON.stringify(ev));
});

test('secs reads seconds, then minutes and seconds', () => {
  const cases = [[4250, '4.3s'], [12400, '12s'], [75000, '1:15'], [0, '0.0s'], [-5, '0.0s'], [NaN, '0.0s'],
    [59600, '1:00'], [3600000, '60:00'], [9960, '10s']];
  for (const [ms, want] of cases) assert.equal(native.secs(ms), want, String(ms));
});

test('a stage runs, counts and ends; the sentence names the innermost running stage', () => {
  const { clock, tracker } = clocked();
  tracker.push({ stage: 'export', phase: 'start' });
  clock.t += 500;
  tracker.push({ stage: 'peaks', phase: 'start' });
  clock.t += 1500;
  const st = tracker.push({ stage: 'peaks', what: 'scan', i: 17, n: 18 });
  assert.equal(st.pct, 100);
  assert.equal(st.note, 'scan \u00b7 18 of 18');
  assert.equal(tracker.line(), 'peaks \u00b7 scan \u00b7 18 of 18 \u00b7 1.5s');
  clock.t += 100;
  tracker.push({ stage: 'peaks', phase: 'done', ok: true, wall_ms: 1234 });
  assert.equal(tracker.line(), 'export \u00b7 2.1s');
  assert.equal(tracker.busy(), true);
  tracker.push({ stage: 'export', phase: 'done', ok: true });
  assert.equal(tracker.busy(), false);
  assert.equal(tracker.line(), '');
  const [exp, peaks] = tracker.stages;
  assert.deepEqual([exp.state, exp.ms, peaks.state, peaks.ms, peaks.note], ['done', 2100, 'done', 1234, 'scan \u00b7 18 of 18']);
  // A stage that runs again restarts its own row.
  clock.t += 50;
  tracker.push({ stage: 'peaks', phase: 'start' });
  assert.equal(tracker.stages.length, 2);
  assert.deepEqual(tracker.running().map((s) => [s.stage, s.note, s.pct, s.t0]), [['peaks', '', null, clock.t]]);
});

test('a failed end shows the child\u2019s reason, and a "fail" phase ends the stage too', () => {
  const cases = [
    [{ phase: 'failed', ok: false, code: 1, note: 'Invalid data found', wall_ms: 80 }, 'Invalid data found', 80],
    [{ phase: 'failed', ok: false, code: null }, 'decode \u00b7 40%', 300],
    [{ phase: 'fail', note: 'out of memory' }, 'out of memory', 300],
    [{ phase: 'fail', what: 'mux' }, 'mux', 300],
  ];
  for (const [end, note, ms] of cases) {
    const { clock, tracker } = clocked();
    tracker.push({ stage: 'cut', phase: 'start' });
    tracker.push({ stage: 'cut', what: 'decode', pct: 40 });
    clock.t += 300;
    const st = tracker.push({ stage: 'cut', ...end });
    assert.deepEqual([st.state, st.note, st.ms], ['failed', note, ms], JSON.stringify(end));
    assert.equal(tracker.busy(), false);
    assert.equal(tracker.line(), '');
  }
});

test('the sentence names a silence, except a render that said it is alive and has no percentage', () => {
  const cases = [
    // stage, events after start, silence ms, the sentence's tail
    ['cut', [], 13000, ' \u00b7 no output for 13s'],
    ['cut', [], 12000, ''],
    ['render', [], 20000, ' \u00b7 no output for 20s'],
    ['render', [{ alive: true }], 20000, ''],
    ['render', [{ alive: true }, { pct: 5 }], 20000, ' \u00b7 no output for 20s'],
    ['transcribe', [{ alive: true }], 20000, ' \u00b7 no output for 20s'],
  ];
  for (const [stage, events, quiet, tail] of cases) {
    const { clock, tracker } = clocked();
    tracker.push({ stage, phase: 'start' });
    for (const e of events) tracker.push({ stage, ...e });
    clock.t += quiet;
    assert.ok(tracker.line().endsWith(native.secs(quiet) + tail), `${stage} ${JSON.stringify(events)}: ${tracker.line()}`);
  }
});

test('the list keeps twelve rows but never drops a running stage', () => {
  const { tracker } = clocked();
  for (let i = 0; i < 13; i++) tracker.push({ stage: `s${i}`, phase: 'start' });
  assert.equal(tracker.stages.length, 13);
  assert.equal(tracker.line().split(' \u00b7 ')[0], 's12');
  const fresh = clocked().tracker;
  for (let i = 0; i < 14; i++) {
    fresh.push({ stage: `s${i}`, phase: 'start' });
    if (i % 2 === 0) fresh.push({ stage: `s${i}`, phase: 'done' });
  }
  const names = fresh.stages.map((s) => s.stage);
  assert.equal(names.length, 12);
  assert.deepEqual(names.slice(0, 3), ['s1', 's3', 's4']);
  assert.ok(names.includes('s13'));
});

test('events that are not stage objects change nothing; subscribers that throw are skipped', () => {
  const { tracker } = clocked();
  const seen = [];
  tracker.on(() => { throw new Error('painter'); });
  const off = tracker.on((snap) => seen.push(snap.busy));
  assert.equal(typeof tracker.on('not a function'), 'function');
  for (const ev of [null, undefined, 'start', 42, [], { phase: 'start' }, { stage: '' }, { stage: 7 }, { stage: ['x'] }]) {
    assert.equal(tracker.push(ev), null, JSON.stringify(ev));
  }
  assert.equal(tracker.stages.length, 0);
  tracker.push({ stage: 'x', phase: 'start' });
  off();
  tracker.push({ stage: 'x', phase: 'done' });
  assert.deepEqual(seen, [true]);
  const snap = tracker.snapshot();
  assert.deepEqual(Object.keys(snap), ['stages', 'running', 'busy', 'line']);
  tracker.reset();
  assert.equal(tracker.stages.length, 0);
});

test('attach feeds the one shared tracker through the page\u2019s listen, and stays inert without one', async () => {
  let handler = null;
  const offs = [];
  const off = await native.attach((name, fn) => {
    assert.equal(name, 'native-progress');
    handler = fn;
    return Promise.resolve(() => offs.push(1));
  });
  handler({ payload: { stage: 'probe', phase: 'start' } });
  handler({ stage: 'probe', what: 'streams' });
  assert.equal(native.tracker(), native.tracker());
  assert.match(native.tracker().line(), /^probe \u00b7 streams \u00b7 /);
  off();
  assert.deepEqual(offs, [1]);
  for (const listen of [undefined, () => { throw new Error('no'); }, () => Promise.reject(new Error('no')), () => 5]) {
    const noop = await native.attach(listen);
    assert.equal(typeof noop, 'function');
    noop();
  }
});
