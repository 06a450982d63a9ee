// The page API's choice of path: a call whose request fails is sent again through the isolated
// world only when the page's policy refused the IPC scheme, never after a request cut off by the
// page leaving or any other failure (the program may already have run it).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';
import { Clock, flush } from './support/page_env.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const PAGE_API = fs.readFileSync(path.join(root, 'src/platform/bridge/page_api.js'), 'utf8');

// A window with the page API installed, a fetch the test scripts, and a stand-in isolated world
// that takes the secret and answers every call it receives.
function page(fetchBehaviour) {
  const clock = new Clock();
  const document = new EventTarget();
  const window = new EventTarget();
  const fetched = [];
  const worldCalls = [];
  Object.assign(window, {
    document,
    JSON, Promise, CustomEvent, EventTarget, encodeURIComponent, console,
    setTimeout: (fn, ms) => clock.setTimeout(fn, ms),
    clearTimeout: (id) => clock.clearTimeout(id),
    fetch(url, init) {
      fetched.push({ url, body: init.body });
      return fetchBehaviour(url, window);
    },
  });
  window.window = window;
  const secret = 'feedface';
  document.addEventListener('marlow-bridge-ready', () => {
    document.dispatchEvent(new CustomEvent('marlow-bridge-hello', { detail: secret, cancelable: true }));
  });
  document.addEventListener('marlow-bridge-call-' + secret, (ev) => {
    const call = JSON.parse(ev.detail);
    worldCalls.push(call);
    const reply = JSON.stringify({ ok: true, value: 'world:' + call.command });
    document.dispatchEvent(new CustomEvent('marlow-bridge-answer-' + secret, { detail: JSON.stringify({ id: call.id, reply }) }));
  });
  const ctx = vm.createContext(window);
  vm.runInContext(PAGE_API, ctx, { filename: 'page_api.js' });
  return { window, clock, fetched, worldCalls, shell: window.__MARLOW_SHELL__ };
}

// The engine reports a policy refusal as a task of its own, after the request has failed.
function violation(window, blockedURI, directive = 'connect-src') {
  const ev = new Event('securitypolicyviolation');
  Object.assign(ev, { blockedURI, violatedDirective: directive });
  setImmediate(() => window.dispatchEvent(ev));
}

const failed = () => Promise.reject(new TypeError('Load failed'));

async function settle(p, clock) {
  const out = p.then((value) => ({ ok: true, value }), (e) => ({ ok: false, value: String(e) }));
  await clock.tick(5000);
  return out;
}

test('a failed request goes the isolated way only after the policy refused the IPC scheme', async () => {
  const cases = [
    // [what happened, the fetch's behaviour, world calls expected, answer ok]
    ['the page left while the call was out', () => failed(), 0, false],
    ['the connection broke', () => Promise.reject(new TypeError('Network connection was lost')), 0, false],
    ['the policy refused the IPC scheme', (url, w) => { violation(w, url); return failed(); }, 1, true],
    ['the policy refused only a style', (url, w) => { violation(w, 'inline', 'style-src'); return failed(); }, 0, false],
    ['the policy refused another host', (url, w) => { violation(w, 'https://elsewhere.example/x'); return failed(); }, 0, false],
    ['fetch threw at once under the policy', (url, w) => { violation(w, url); throw new TypeError('refused'); }, 1, true],
  ];
  for (const [what, behaviour, worldCount, ok] of cases) {
    const p = page(behaviour);
    const answer = await settle(p.shell.invoke('first_run_gate', { probe: true }), p.clock);
    assert.equal(p.fetched.length, 1, what);
    assert.equal(p.worldCalls.length, worldCount, what);
    assert.equal(answer.ok, ok, what + ': ' + answer.value);
    if (worldCount) {
      assert.deepEqual(p.worldCalls[0].args, { probe: true }, what);
      assert.equal(answer.value, 'world:first_run_gate', what);
    } else {
      assert.match(answer.value, /not sent again/, what);
    }
  }
});

test('once the scheme is refused, later calls go straight to the isolated world', async () => {
  const p = page((url, w) => { violation(w, url); return failed(); });
  assert.equal((await settle(p.shell.invoke('a', {}), p.clock)).value, 'world:a');
  assert.equal((await settle(p.shell.invoke('b', {}), p.clock)).value, 'world:b');
  assert.equal(p.fetched.length, 1);
  assert.deepEqual(p.worldCalls.map((c) => c.command), ['a', 'b']);
});

test('a page that replaces the timer after start does not hold a failed call forever', async () => {
  const p = page(() => failed());
  p.window.setTimeout = () => 0;
  const answer = await settle(p.shell.invoke('a', {}), p.clock);
  assert.equal(answer.ok, false);
  assert.equal(p.worldCalls.length, 0);
});

test('an answered request is read as the program sent it', async () => {
  const p = page(() => Promise.resolve({ ok: false, text: () => Promise.resolve('"Command a not allowed by ACL"') }));
  const answer = await settle(p.shell.invoke('a', {}), p.clock);
  assert.deepEqual(answer, { ok: false, value: 'Command a not allowed by ACL' });
  assert.equal(p.worldCalls.length, 0);
  await flush();
});
