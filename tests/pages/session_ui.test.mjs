// The account panel's sentences and its pairing controller, with an injected command call and
// timers the test runs: the formatting, the five-miss rule, answers that are not JSON, and the
// two backend routes a page may name.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { flush } from './support/page_env.mjs';
import { recordedDocument } from './support/recorded_answers.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(import.meta.url);
const session = require(path.join(root, 'ui/session-ui.js'));

// The shell's who_am_i answer (recorded signed out) as a paired session gives it.
const PAIRED = { ...recordedDocument('who_am_i'), kept: '', paired: true, email: 'ana@example.com', name: 'Ana', account_id: 9, expires_at: 1_900_000_000,
  expires_in_s: 90_000, expired: false, api_base: 'https://api.fenwick.app' };

test('shortLeft reads days, hours and minutes left', () => {
  const cases = [[3600, '1h 0m left'], [59, 'under a minute left'], [90_000, '1d 1h left'], [90_061, '1d 1h left'],
    [60, '1m left'], [3599.9, '59m left'], [0, 'under a minute left'], [-30, 'under a minute left'],
    [NaN, 'under a minute left'], [Infinity, 'under a minute left'], [undefined, 'under a minute left'],
    ['3600', 'under a minute left'], [345_600, '4d 0h left']];
  for (const [s, want] of cases) assert.equal(session.shortLeft(s), want, String(s));
});

test('keptLine says where the session is kept only when it is not the keyring', () => {
  const file = 'No keyring (Secret Service) answers on this desktop, so the paired session is kept in /h/s.json.';
  const cases = [[session.unpaired(), ''], [{ ...PAIRED, kept: '' }, ''], [{ ...PAIRED, kept: file }, file],
    [{ paired: false, kept: file }, file], [{ kept: 42 }, ''], [{ kept: ['x'] }, ''], [null, ''], [undefined, '']];
  for (const [who, want] of cases) assert.equal(session.keptLine(who), want, JSON.stringify(who));
});

test('when is empty for nothing and a date otherwise', () => {
  for (const v of [0, undefined, null, NaN, 'x', -Infinity, 1e300]) assert.equal(session.when(v), '', String(v));
  assert.match(session.when(1_900_000_000), /2030/);
});

test('chip, expiry and backend lines for each account state', () => {
  const expired = { ...PAIRED, expired: true, expires_in_s: 0 };
  const noEmail = { ...PAIRED, email: '' };
  const cases = [
    // who, chip, expiry (a pattern), backend
    [session.unpaired(), { text: 'Connect', title: 'This computer is not paired with a Fenwick account yet.', state: 'off' },
      /^Not connected\. Pairing opens a page in your browser, and this computer is signed in when you press Connect there\.$/,
      'No backend resolved for this build.'],
    [{ paired: false, api_base: 'https://api.fenwick.app' }, { text: 'Connect', title: 'This computer is not paired with a Fenwick account yet.', state: 'off' },
      /^Not connected/, 'Connect signs this computer into https://api.fenwick.app.'],
    [expired, { text: 'ana@example.com', title: 'This connection has run out. Press Reconnect.', state: 'off' },
      /^This connection has run out\. Reconnect takes about ten seconds\.$/, 'Signed in against https://api.fenwick.app.'],
    [PAIRED, { text: 'ana@example.com', title: 'Signed in. 1d 1h left. Press to see the connection.', state: 'on' },
      /^Connection ends .*2030.* \(1d 1h left\)\. A paired session lasts four days and cannot be extended from here\.$/,
      'Signed in against https://api.fenwick.app.'],
    [{ ...noEmail, expires_at: 0 }, { text: 'Signed in', title: 'Signed in. 1d 1h left. Press to see the connection.', state: 'on' },
      /^Connection ends in 1d 1h left\. A paired session lasts four days and cannot be extended from here\.$/,
      'Signed in against https://api.fenwick.app.'],
    [JSON.stringify(PAIRED), { text: 'ana@example.com', title: 'Signed in. 1d 1h left. Press to see the connection.', state: 'on' },
      /^Connection ends/, 'Signed in against https://api.fenwick.app.'],
    ['not json', { text: 'Connect', title: 'This computer is not paired with a Fenwick account yet.', state: 'off' },
      /^Not connected/, 'No backend resolved for this build.'],
    [{ paired: 'yes', email: '<b>x</b>' }, { text: 'Connect', title: 'This computer is not paired with a Fenwick account yet.', state: 'off' },
      /^Not connected/, 'No backend resolved for this build.'],
  ];
  for (const [who, chip, expiry, backend] of cases) {
    assert.deepEqual(session.chip(who), chip, JSON.stringify(who));
    assert.match(session.expiryLine(who), expiry);
    assert.equal(session.backendLine(who), backend);
  }
});

// A controller on a scripted command call and timers the test fires by hand.
function rig(answers, opts = {}) {
  const calls = [];
  const timers = new Map();
  let seq = 0;
  const states = [];
  const invoke = (cmd, args) => {
    calls.push({ cmd, args });
    const queue = answers[cmd];
    const a = Array.isArray(queue) ? queue.shift() : queue;
    if (typeof a === 'function') return a(args);
    if (a instanceof Error) return Promise.reject(a);
    if (a === undefined) return Promise.reject(`${cmd}: not available in this build yet`);
    return Promise.resolve(a);
  };
  const timer = {
    set: (fn, ms) => { timers.set(++seq, { fn, ms }); return seq; },
    clear: (id) => timers.delete(id),
  };
  const c = session.create({ invoke, timer, onState: (s) => states.push(s), ...opts });
  const fire = async () => {
    const [[id, t]] = [...timers];
    timers.delete(id);
    t.fn();
    await flush();
    return t.ms;
  };
  return { c, calls, timers, states, fire };
}

test('refresh reads the account; a failed read keeps the last one and says so', async () => {
  const r = rig({ who_am_i: [PAIRED, 'garbage', new Error('no')] });
  assert.equal((await r.c.refresh()).who.email, 'ana@example.com');
  assert.equal((await r.c.refresh()).who.paired, false);
  r.c.state().who.paired = true; // a copy: the controller's own state is untouched
  const s = await r.c.refresh();
  assert.equal(s.who.paired, false);
  assert.equal(s.message, 'Could not read the connection on this computer.');
  assert.equal(r.states.length, 3);
});

test('pairing polls every 2 s; four misses keep it, the fifth ends it', async () => {
  const down = new Error('connection refused');
  const r = rig({ session_pair_start: { verify_url: 'https://fenwick.app/pair/abc' },
    session_pair_poll: [down, down, down, down, down] });
  const s = await r.c.connect();
  assert.deepEqual([s.pairing, s.busy, s.verifyUrl, s.message],
    [true, false, 'https://fenwick.app/pair/abc', 'Approve this computer in the browser window that just opened.']);
  for (let i = 1; i <= 4; i++) {
    assert.equal(await r.fire(), 2000);
    assert.equal(r.c.state().pairing, true, `miss ${i}`);
    assert.equal(r.c.state().message, 'Waiting. This computer could not reach Fenwick just then, still trying.');
    assert.equal(r.timers.size, 1);
  }
  await r.fire();
  assert.deepEqual([r.c.state().pairing, r.c.state().message], [false, 'connection refused']);
  assert.equal(r.timers.size, 0);
});

test('an answer between misses resets the count; answers end the pairing as they say', async () => {
  const down = new Error('x');
  const r = rig({ session_pair_start: {}, session_pair_poll: [down, down, down, down, { status: 'pending' },
    down, down, down, down, JSON.stringify({ ok: true, who: PAIRED })] });
  await r.c.connect();
  for (let i = 0; i < 9; i++) await r.fire();
  assert.equal(r.c.state().pairing, true);
  await r.fire();
  assert.deepEqual([r.c.state().pairing, r.c.state().message, r.c.state().who.email], [false, '', 'ana@example.com']);

  const cases = [
    ['not json at all', 'failed', 'That sign-in did not finish. Try again.'],
    [{ ok: false, message: 'The code expired.' }, 'failed', 'The code expired.'],
    [{ status: 'none' }, 'none', 'Approve this computer in the browser window that just opened.'],
    [{ status: 'pending' }, 'pending', 'Waiting for you to press Connect in the browser.'],
    [[1, 2], 'failed', 'That sign-in did not finish. Try again.'],
  ];
  for (const [answer, result, message] of cases) {
    const q = rig({ session_pair_start: {}, session_pair_poll: [answer] });
    await q.c.connect();
    assert.equal(await q.c.pollOnce(), result, JSON.stringify(answer));
    assert.equal(q.c.state().message, message);
    assert.equal(q.c.state().pairing, result === 'pending');
  }
});

test('a start that fails, busy guards, cancel, sign-out and resume', async () => {
  const r = rig({ session_pair_start: [new Error('The backend refused.'), 'x'], session_pair_cancel: new Error('gone'),
    session_sign_out: [{ ok: true }, new Error('no')], session_pair_poll: [{ status: 'pending' }] });
  const first = await r.c.connect();
  assert.deepEqual([first.pairing, first.busy, first.message], [false, false, 'The backend refused.']);
  const p = r.c.connect();
  assert.equal(await r.c.connect(), null); // busy
  await p;
  assert.equal(r.timers.size, 1);
  assert.equal(await r.c.resumePolling(), null); // a poll is already scheduled
  await r.c.cancel();
  assert.deepEqual([r.c.state().pairing, r.c.state().message, r.timers.size], [false, '', 0]);
  assert.equal(await r.c.resumePolling(), null); // no pairing
  const out = await r.c.signOut();
  assert.deepEqual([out.message, out.who.paired], ['Signed out on this computer.', false]);
  assert.equal((await r.c.signOut()).message, 'Could not sign out.');
  // A page shown again picks up a pending pairing with one poll and goes on polling.
  const q = rig({ session_pair_start: {}, session_pair_poll: [{ status: 'pending' }] });
  await q.c.connect();
  q.c.stopPolling();
  assert.equal(await q.c.resumePolling(), 'pending');
  assert.equal(q.timers.size, 1);
});

test('check asks the server and says what it answered', async () => {
  const cases = [
    [{ ok: true, account: { email: 'ana@example.com' } }, 'Fenwick answered as ana@example.com.'],
    [{ ok: true }, 'Fenwick answered as this account.'],
    [{ ok: false, message: 'This session has run out.' }, 'This session has run out.'],
    ['{bad', 'Fenwick did not accept this connection.'],
    [new Error('This computer is not paired with a Fenwick account yet. Press Connect.'),
      'This computer is not paired with a Fenwick account yet. Press Connect.'],
    [() => Promise.reject({}), 'Could not reach Fenwick.'],
  ];
  for (const [answer, message] of cases) {
    const r = rig({ session_verify: [answer] });
    await r.c.check();
    assert.deepEqual([r.c.state().message, r.c.state().busy], [message, false]);
  }
});

test('post sends JSON text on the two routes only and reads the answer body', async () => {
  const r = rig({ session_api_post: [{ ok: true, body: '{"edl":[1]}' }, { ok: true, body: 'not json' },
    { ok: false, message: 'quota' }, { ok: false }, JSON.stringify({ ok: true, body: '[1,2]' })] });
  assert.deepEqual(await r.c.post(session.ROUTE_EDL, { a: 1 }), { edl: [1] });
  assert.deepEqual(r.calls.at(-1).args, { route: '/api/trimhall/build-edl/', body: '{"a":1}' });
  assert.deepEqual(await r.c.post(session.ROUTE_SCORE, '{"raw":true}'), {});
  assert.equal(r.calls.at(-1).args.body, '{"raw":true}');
  await assert.rejects(r.c.post(session.ROUTE_EDL, {}), /^Error: quota$/);
  await assert.rejects(r.c.post(session.ROUTE_EDL, {}), /server refused \/api\/trimhall\/build-edl\//);
  assert.deepEqual(await r.c.post(session.ROUTE_EDL, {}), [1, 2]);
  const sent = r.calls.length;
  for (const route of ['https://evil.example/api/trimhall/build-edl/', '/api/other/', '/api/trimhall/build-edl/../x', '', null]) {
    await assert.rejects(r.c.post(route, {}), /not a route this page may call/);
  }
  const cyclic = {};
  cyclic.self = cyclic;
  await assert.rejects(r.c.post(session.ROUTE_EDL, cyclic), /not JSON/);
  assert.equal(r.calls.length, sent);
});

test('without an injected call the page\u2019s shell is asked; without it the call fails as a sentence', async () => {
  const c = session.create({});
  const s = await c.refresh();
  assert.equal(s.message, 'Could not read the connection on this computer.');
});
