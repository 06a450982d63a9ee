// The launch gate: which first-run records let the launch through, what it logs before it leaves,
// where it sends the window, and the offline card when the editor does not answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';
import { makeEnv, run, value, bridgeEvents, installShell } from './support/page_env.mjs';
import { inlineScript } from './support/page_env.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const HTML = fs.readFileSync(path.join(root, 'ui/index.html'), 'utf8');
const [SCRIPT] = inlineScript(HTML);
// The card module the page loads before its own script, for the words of its offline card.
const CARD = fs.readFileSync(path.join(root, 'ui/offline-card.js'), 'utf8');
const TARGET = 'https://localhost:47443';

function rules() {
  const module = { exports: {} };
  vm.runInNewContext(SCRIPT, { module, window: {} });
  return module.exports;
}

function gate({ stored = null, answers = {}, shell = true, build = { target: TARGET, surfaces: false, environment: 'test' },
  fetchFails = false, fetchHangs = false } = {}) {
  const env = makeEnv({ url: 'marlow://localhost/index.html', html: HTML, shell,
    answers: { log_bridge_event: null, kv_get: stored, ...answers } });
  env.fetchFails = fetchFails;
  env.fetchHangs = fetchHangs;
  if (build) run(env, `window.__FENWICK_DESKTOP__ = {build: ${JSON.stringify(build)}}`);
  assert.match(HTML, /<script src="\/offline-card\.js"><\/script>\s*<script>/, 'the card module loads first');
  run(env, '(function(){ var module, exports;\n' + CARD + '\n})();', 'offline-card.js');
  run(env, SCRIPT, 'index.html');
  return env;
}

const gateLines = (env) => bridgeEvents(env).filter((e) => e.event === 'first-run-gate').map((e) => e.data);
const record = (o) => JSON.stringify(o);

test('accepted terms of a stored record', () => {
  const { acceptedTerms } = rules();
  const cases = [
    [null, 0], ['', 0], ['{not json', 0], ['null', 0], ['0', 0], ['"text"', 0],
    [record({ terms_version: 2 }), 0],
    [record({ accepted_at: '', terms_version: 2 }), 0],
    [record({ accepted_at: '2026-01-01T00:00:00.000Z' }), 1],
    [record({ accepted_at: 'x', terms_version: '2' }), 1],
    [record({ accepted_at: 'x', terms_version: 0.5 }), 1],
    [record({ accepted_at: 'x', terms_version: 1 }), 1],
    [record({ accepted_at: 'x', terms_version: 2 }), 2],
    [record({ accepted_at: 'x', terms_version: 3 }), 3],
  ];
  for (const [stored, have] of cases) assert.equal(acceptedTerms(stored), have, String(stored));
});

test('the gate target is the editor origin the build was stamped with', () => {
  const { targetOf, PRODUCTION_ORIGIN } = rules();
  assert.equal(targetOf({ target: TARGET }), TARGET);
  for (const bad of [null, {}, { target: 'unstamped' }, { target: 'http://localhost:47443' },
    { target: 'https://a.example/path' }, { target: 'https://user@a.example' }]) {
    assert.equal(targetOf(bad), PRODUCTION_ORIGIN, JSON.stringify(bad));
  }
});

test('no record: the launch is held with one log line and goes to the consent page', async () => {
  const env = gate();
  await env.clock.tick(100);
  assert.deepEqual(gateLines(env), [{ held: true, reason: 'consent not recorded', have: 0, need: 2 }]);
  assert.deepEqual(env.navigations, [{ how: 'replace', url: '/consent.html?next=' + encodeURIComponent(TARGET) }]);
  assert.deepEqual(env.requests, [], 'nothing went to the network');
  assert.deepEqual(env.calls[0], { command: 'kv_get', args: { namespace: 'consent', key: 'first-run' } });
  assert.equal(value(env, 'window.__MARLOW_ENV__'), 'prod', 'the page global names prod even in a test build');
});

test('older terms are held with "terms changed"; a record without accepted_at accepts nothing', async () => {
  const older = gate({ stored: record({ accepted_at: '2025-05-01T10:00:00.000Z', terms_version: 1 }) });
  await older.clock.tick(100);
  assert.deepEqual(gateLines(older), [{ held: true, reason: 'terms changed', have: 1, need: 2 }]);
  assert.ok(older.navigations[0].url.endsWith('&reason=terms'));

  const unaccepted = gate({ stored: record({ terms_version: 2 }) });
  await unaccepted.clock.tick(100);
  assert.deepEqual(gateLines(unaccepted), [{ held: true, reason: 'consent not recorded', have: 0, need: 2 }]);

  const refused = gate({ answers: { kv_get: new Error('kv: unreadable') } });
  await refused.clock.tick(100);
  assert.deepEqual(gateLines(refused), [{ held: true, reason: 'consent not recorded', have: 0, need: 2 }]);
});

test('accepted terms let the launch through once the editor answers', async () => {
  const env = gate({ stored: record({ accepted_at: 'x', terms_version: 3 }) });
  await env.clock.tick(100);
  assert.deepEqual(gateLines(env), [{ held: false, navigating_to: TARGET }]);
  assert.equal(env.requests.length, 1);
  assert.equal(env.requests[0].url, TARGET);
  assert.equal(env.requests[0].init.mode, 'no-cors');
  assert.equal(env.requests[0].init.cache, 'no-store');
  assert.deepEqual(env.navigations, [{ how: 'replace', url: TARGET }]);
});

test('offline: the gate logs unreachable and draws the card; Try again runs the gate anew', async () => {
  const env = gate({ stored: record({ accepted_at: 'x', terms_version: 2 }), fetchFails: true });
  await env.clock.tick(100);
  assert.deepEqual(gateLines(env), [{ held: false, navigating_to: TARGET }, { held: false, unreachable: TARGET }]);
  assert.deepEqual(env.navigations, []);
  const doc = env.document;
  assert.equal(doc.getElementById('marlowOffTitle').textContent, 'Marlow cannot reach localhost:47443');
  assert.equal(doc.getElementById('marlowOffBody').textContent,
    'This computer looks offline, or the connection dropped on the way in. Nothing has been lost.');
  const card = doc.querySelector('.card');
  assert.equal(card.getAttribute('role'), 'alertdialog');
  assert.equal(card.querySelectorAll('button').length, 1, 'this build shows no Studio button');
  assert.equal(doc.getElementById('marlowStudio'), null);
  assert.equal(doc.querySelectorAll('.small').length, 0);
  assert.equal(doc.activeElement, doc.getElementById('marlowRetry'));
  assert.equal(doc.body.textContent.includes('Opening Marlow'), false);
  doc.getElementById('marlowRetry').click();
  assert.deepEqual(env.navigations, [{ how: 'reload' }]);

  // A build that shows Studio offers it on the card.
  const studio = gate({ stored: record({ accepted_at: 'x', terms_version: 2 }), fetchFails: true,
    build: { target: TARGET, surfaces: true }, answers: { studio_open_window: null } });
  await studio.clock.tick(100);
  studio.document.getElementById('marlowStudio').click();
  assert.equal(studio.calls.at(-1).command, 'studio_open_window');
  assert.equal(studio.document.querySelectorAll('.small').length, 1);
  assert.equal(studio.document.querySelector('.small').textContent,
    'Studio runs entirely on this computer and works with the network off.');
});

test('waiting: for the page API, for the log call and for a slow editor', async () => {
  // The API appears 300 ms in: the gate goes on at the next check, long before 750 ms.
  const late = gate({ shell: false });
  await late.clock.tick(300);
  assert.deepEqual(late.calls, []);
  installShell(late);
  await late.clock.tick(25);
  assert.equal(late.calls[0]?.command, 'kv_get');

  // No API at all: held after 750 ms without a log line.
  const none = gate({ shell: false });
  await none.clock.tick(740);
  assert.deepEqual(none.navigations, []);
  await none.clock.tick(20);
  assert.deepEqual(none.navigations, [{ how: 'replace', url: '/consent.html?next=' + encodeURIComponent(TARGET) }]);

  // A log call that never answers holds the page for 400 ms at most.
  const hung = gate({ answers: { log_bridge_event: () => new Promise(() => {}) } });
  await hung.clock.tick(399);
  assert.deepEqual(hung.navigations, []);
  await hung.clock.tick(1);
  assert.equal(hung.navigations.length, 1);

  // An editor that neither answers nor fails within 3.5 s is navigated to anyway.
  const slow = gate({ stored: record({ accepted_at: 'x', terms_version: 2 }), fetchHangs: true });
  await slow.clock.tick(3000);
  assert.deepEqual(slow.navigations, []);
  await slow.clock.tick(600);
  assert.deepEqual(slow.navigations, [{ how: 'replace', url: TARGET }]);
});
