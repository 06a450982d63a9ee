// The first-run consent page: the record it writes, the crash-log choice it carries forward,
// where it lets the window go, and what it does when the native side is missing or failing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';
import { makeEnv, run, value, flush, bridgeEvents, inlineScript } from './support/page_env.mjs';
import { recordedAnswer } from './support/recorded_answers.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const HTML = fs.readFileSync(path.join(root, 'ui/consent.html'), 'utf8');
const [SCRIPT] = inlineScript(HTML);
const TARGET = 'https://localhost:47443';
const PROD = 'https://editor.fenwick.app';

function rules() {
  const module = { exports: {} };
  vm.runInNewContext(SCRIPT, { module, window: {} });
  return module.exports;
}

// The machine's profile as the shell answers it; each case writes its own memory over it.
const PROFILE = recordedAnswer('machine_profile');

function consent({ query = '?next=' + encodeURIComponent(TARGET), hash = '', stored = null, answers = {}, shell = true,
  profile = { ...PROFILE, ram_bytes: 34359738368, ram_gb: 32, floor_gb: 16, below_floor: false }, version = '0.4.14' } = {}) {
  const env = makeEnv({ url: 'marlow://localhost/consent.html' + query + hash, html: HTML, shell,
    answers: { log_bridge_event: null, kv_get: stored, kv_put: null, machine_profile: profile, ...answers } });
  run(env, `window.__FENWICK_DESKTOP__ = {build: {target: ${JSON.stringify(TARGET)}, surfaces: false}}`);
  if (version !== null) run(env, `window.MarlowCrash = {version: function () { return Promise.resolve(${JSON.stringify(version)}); }}`);
  run(env, SCRIPT, 'consent.html');
  return env;
}

const $ = (env, id) => env.document.getElementById(id);
const events = (env, name) => bridgeEvents(env).filter((e) => e.event === name).map((e) => e.data);
const written = (env) => env.calls.filter((c) => c.command === 'kv_put').map((c) => c.args);

async function pressContinue(env) {
  $(env, 'continue').click();
  await env.clock.tick(1);
}

test('the destination is the held-back editor address only when it lies on an editor origin', () => {
  const { destinationFor } = rules();
  const origins = [PROD, 'https://acceptance.editor.fenwick.app', 'https://dev.editor.fenwick.app'];
  const cases = [
    [PROD, PROD],
    [PROD + '/', PROD + '/'],
    [PROD + '/projects/12?tab=edit', PROD + '/projects/12?tab=edit'],
    ['https://dev.editor.fenwick.app/x', 'https://dev.editor.fenwick.app/x'],
    ['', PROD],
    ['https://editor.fenwick.app.evil.example/', PROD],
    ['https://evileditor.fenwick.app', PROD],
    ['http://editor.fenwick.app/', PROD],
    ['https://editor.fenwick.app:8443/', PROD],
    ['https://editor.fenwick.app@evil.example/', PROD],
    ['https://editor.fenwick.app?x=1', PROD],
    ['javascript:alert(1)', PROD],
    ['//evil.example', PROD],
  ];
  for (const [next, to] of cases) assert.equal(destinationFor(next, origins, PROD), to, next);
});

test('the record: fixed members in order, the crash-log choice, crash_send only carried forward', () => {
  const { recordFor, priorChoiceOf } = rules();
  const at = '2026-12-13T10:00:00.000Z';
  assert.equal(JSON.stringify(recordFor(at, '0.4.14', false, priorChoiceOf(null))),
    '{"version":1,"terms_version":2,"accepted_at":"2026-12-13T10:00:00.000Z","app_version":"0.4.14","crash_reports":false}');
  const sent = priorChoiceOf(JSON.stringify({ crash_reports: true, crash_send: true }));
  assert.deepEqual({ ...sent }, { crash_reports: true, crash_send: true });
  assert.equal(recordFor(at, '', true, sent).crash_send, true);
  assert.equal(recordFor(at, '', true, sent).app_version, 'unknown');
  assert.equal('crash_send' in recordFor(at, 'v', false, sent), false);
  for (const stored of ['{"crash_reports":"true","crash_send":1}', '{"crash_reports":1}', 'not json', '[]', null]) {
    assert.deepEqual({ ...priorChoiceOf(stored) }, { crash_reports: false, crash_send: false }, String(stored));
  }
});

test('the editor origins of the page are the ones the build can be stamped with', () => {
  const cmake = fs.readFileSync(path.join(root, 'cmake/build_identity.cmake'), 'utf8');
  const stamped = ['PRODUCTION', 'ACCEPTANCE', 'DEVELOPMENT'].map((k) =>
    cmake.match(new RegExp(`MARLOW_ORIGIN_${k} "([^"]+)"`))[1]);
  assert.deepEqual([...rules().EDITOR_ORIGINS], stamped);
  const gate = fs.readFileSync(path.join(root, 'ui/index.html'), 'utf8');
  assert.match(gate, new RegExp(`PRODUCTION_ORIGIN = '${stamped[0]}'`));
});

test('a first launch: box unticked, no notice; Continue writes the record, logs and goes on', async () => {
  const env = consent();
  await flush();
  assert.equal($(env, 'crashLog').checked, false);
  assert.equal($(env, 'crashOff').classList.contains('hide'), false);
  assert.equal($(env, 'termsNotice').classList.contains('hide'), true);
  assert.equal($(env, 'memoryNote').classList.contains('hide'), true);
  assert.deepEqual(events(env, 'first-run-consent-shown'), [{ network_calls_so_far: 0 }]);

  await pressContinue(env);
  assert.equal($(env, 'continue').disabled, true);
  const [put] = written(env);
  assert.equal(put.namespace, 'consent');
  assert.equal(put.key, 'first-run');
  const record = JSON.parse(put.value);
  assert.deepEqual(Object.keys(record), ['version', 'terms_version', 'accepted_at', 'app_version', 'crash_reports']);
  assert.equal(record.accepted_at, new Date(env.clock.now - 1).toISOString());
  assert.match(record.accepted_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.equal(record.app_version, '0.4.14');
  assert.equal(record.crash_reports, false);
  assert.deepEqual(events(env, 'first-run-consent'), [{ accepted: true, navigating_to: TARGET, terms_version: 2 }]);
  assert.deepEqual(env.navigations, [{ how: 'replace', url: TARGET }]);

  // A second press changes nothing.
  await pressContinue(env);
  assert.equal(written(env).length, 1);
  assert.equal(env.navigations.length, 1);
  assert.deepEqual(env.requests, [], 'the page sent nothing over the network');
});

test('asked again after a terms change: the stored crash-log choice is carried forward', async () => {
  const stored = JSON.stringify({ version: 1, terms_version: 1, accepted_at: 'x', crash_reports: true, crash_send: true });
  const env = consent({ query: '?next=' + encodeURIComponent(TARGET) + '&reason=terms', stored });
  await flush();
  assert.equal($(env, 'termsNotice').classList.contains('hide'), false);
  assert.equal($(env, 'crashLog').checked, true);
  assert.equal($(env, 'crashOff').classList.contains('hide'), true);
  await pressContinue(env);
  assert.equal(JSON.parse(written(env)[0].value).crash_send, true);

  // Unticking first drops both.
  const unticked = consent({ stored });
  await flush();
  const box = $(unticked, 'crashLog');
  box.checked = false;
  box.dispatchEvent(new Event('change'));
  await pressContinue(unticked);
  const record = JSON.parse(written(unticked)[0].value);
  assert.equal(record.crash_reports, false);
  assert.equal('crash_send' in record, false);
});

test('the stored record arriving after the person touched the box leaves the box alone', async () => {
  let answer;
  const env = consent({ answers: { kv_get: () => new Promise((r) => { answer = r; }) } });
  const box = $(env, 'crashLog');
  box.checked = true;
  box.dispatchEvent(new Event('change'));
  answer(JSON.stringify({ accepted_at: 'x', crash_reports: false, crash_send: true }));
  await flush();
  assert.equal(box.checked, true);
  await pressContinue(env);
  assert.equal(JSON.parse(written(env)[0].value).crash_send, true, 'the prior crash_send is remembered');
});

test('failures: a refused write still lets the person through, within 400 ms of a silent log', async () => {
  const env = consent({ answers: { kv_put: new Error('kv: the disk is full'), log_bridge_event: (a) =>
    (a.event === 'first-run-consent' ? new Promise(() => {}) : null) } });
  await flush();
  await pressContinue(env);
  assert.equal($(env, 'status').textContent, 'Could not save that choice, so this screen will ask again.');
  assert.deepEqual(events(env, 'first-run-consent-write-failed'), [{ error: 'kv: the disk is full' }]);
  assert.deepEqual(env.navigations, []);
  await env.clock.tick(400);
  assert.deepEqual(env.navigations, [{ how: 'replace', url: TARGET }]);

  // Without the shell every call fails, nothing is logged and the page leaves at once.
  const bare = consent({ shell: false, query: '?next=https%3A%2F%2Fevil.example' });
  await flush();
  await pressContinue(bare);
  assert.equal($(bare, 'status').textContent, 'Could not save that choice, so this screen will ask again.');
  assert.deepEqual(bare.navigations, [{ how: 'replace', url: TARGET }]);

  // Without the crash module the version comes from the shell; when that fails too, "unknown".
  const noModule = consent({ version: null, answers: { 'plugin:app|version': '0.4.15' } });
  await flush();
  await pressContinue(noModule);
  assert.equal(JSON.parse(written(noModule)[0].value).app_version, '0.4.15');
  const noVersion = consent({ version: null });
  await flush();
  await pressContinue(noVersion);
  assert.equal(JSON.parse(written(noVersion)[0].value).app_version, 'unknown');
});

test('memory note only below the floor with both figures known; documents by fragment', async () => {
  const small = consent({ profile: { ...PROFILE, ram_bytes: 8589934592, ram_gb: 8, floor_gb: 16, below_floor: true } });
  await flush();
  assert.equal($(small, 'memoryNote').textContent, 'This computer has 8 GB of memory. Marlow is built for 16 GB.');
  assert.equal($(small, 'memoryNote').classList.contains('hide'), false);
  assert.equal($(small, 'continue').disabled, false);
  for (const profile of [{ ram_bytes: null, ram_gb: null, floor_gb: 16, below_floor: false },
    { ram_gb: 8, floor_gb: 16, below_floor: 'true' }, new Error('nope')]) {
    const env = consent({ profile });
    await flush();
    assert.equal($(env, 'memoryNote').classList.contains('hide'), true);
  }

  const env = consent({ hash: '#privacy' });
  await flush();
  assert.equal($(env, 'stage').classList.contains('away'), true);
  env.location.hash = '#stage';
  env.window.dispatchEvent(new Event('hashchange'));
  assert.equal($(env, 'stage').classList.contains('away'), false);
});

test('the notice files: revealed in the file manager, or the error in place', async () => {
  const ok = consent({ answers: { open_licenses: '/opt/marlow/NOTICE' } });
  $(ok, 'revealLicenses').click();
  await flush();
  assert.deepEqual(events(ok, 'first-run-licenses-revealed'), [null]);

  const bad = consent({ answers: { open_licenses: new Error('no opener') } });
  $(bad, 'revealLicenses').click();
  await flush();
  assert.equal($(bad, 'revealLicenses').textContent, 'Could not open the file manager: no opener');
});

test('the page holds no network transport', () => {
  for (const word of ['fetch(', 'XMLHttpRequest', 'sendBeacon', 'WebSocket', 'EventSource']) {
    assert.equal(SCRIPT.includes(word), false, word);
  }
  assert.equal(inlineScript(HTML).length, 1, 'one inline script');
  assert.equal((HTML.match(/<style/g) || []).length, 1, 'one style element');
  assert.equal(/\sstyle=/.test(HTML), false, 'style attributes have no effect under the page policy');
});
