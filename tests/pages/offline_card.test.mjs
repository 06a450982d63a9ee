// The offline card under node: the module runs in a small stand-in window, wrapped exactly as the
// native side wraps it, with a clock the test advances and a fetch that answers, fails or hangs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { makeEnv, run, bridgeEvents, flush } from './support/page_env.mjs';

const SOURCE = readFileSync(new URL('../../ui/offline-card.js', import.meta.url), 'utf8');
const PAGE = '<html><head></head><body><button id="page-button">page</button></body></html>';

function page(opts = {}) {
  const env = makeEnv({ url: 'https://editor.example/project/7', html: PAGE, answers: { log_bridge_event: null }, ...opts });
  run(env, '(function(){ var module, exports;\n' + SOURCE + '\n})();', 'offline-card.js');
  env.offline = env.window.MarlowOffline;
  return env;
}

// Values made in the page's realm, copied out so deepEqual compares plain values.
const plain = (v) => JSON.parse(JSON.stringify(v));
const el = (env, id) => env.document.getElementById(id);
const text = (env, id) => (el(env, id) ? el(env, id).textContent : null);
const fetches = (env) => env.requests.filter((r) => r.kind === 'fetch');
const offlineEvents = (env) => bridgeEvents(env).filter((e) => e.event.startsWith('offline-'));

function install(env, extra = {}) {
  return env.offline.install({ window: env.window, document: env.document, ...extra });
}

test('the module publishes its interface and constants', () => {
  const env = page();
  const m = env.offline;
  for (const name of ['install', 'createCard', 'createWatcher', 'fetchProbe', 'onlineProbe'])
    assert.equal(typeof m[name], 'function', name);
  assert.equal(m.POLL_MS, 5000);
  assert.equal(m.PROBE_TIMEOUT_MS, 4000);
  assert.equal(m.HOST_ID, 'marlow-offline-host');
  assert.equal(m.COPY.body, 'The connection dropped. Nothing has been lost, and nothing is being sent.');
});

test('toggling twice brings the card up and takes it down, logging both edges', async () => {
  const env = page();
  install(env);
  await env.window.__MARLOW_NET__.simulate('toggle');
  assert.equal(el(env, 'marlow-offline-host').style.display, 'block');
  assert.equal(text(env, 'marlowOfflineTitle'), 'Marlow cannot reach editor.example');
  assert.equal(env.document.activeElement, el(env, 'marlowOfflineRetry'), 'Try again takes the focus');
  assert.deepEqual(plain(env.window.__MARLOW_NET__.state()), { online: false, sim: 'offline', shown: true, checking: false });

  await env.window.__MARLOW_NET__.simulate('toggle');
  assert.equal(el(env, 'marlow-offline-host').style.display, 'none');
  assert.equal(el(env, 'marlowOfflineRetry'), null);
  assert.deepEqual(offlineEvents(env), [
    { event: 'offline-offline', data: { reason: 'simulated', surface: 'main' } },
    { event: 'offline-online', data: { reason: 'simulated', surface: 'main' } },
  ]);
  assert.equal(fetches(env).length, 0, 'the simulator decides without probing');
});

test('the page element that had the focus gets it back when the card goes', async () => {
  const env = page();
  install(env);
  el(env, 'page-button').focus();
  await env.window.__MARLOW_NET__.simulate('offline');
  assert.equal(env.document.activeElement.id, 'marlowOfflineRetry');
  await env.window.__MARLOW_NET__.simulate('online');
  assert.equal(env.document.activeElement.id, 'page-button');
});

test('a build without the local windows shows no Studio button, no local line, and the plain chip text', async () => {
  const cases = [
    // [what the handshake publishes, studio button, local line, chip text]
    [{ surfaces: false }, false, false, 'Nothing has been lost. Try again when the connection is back.'],
    [{ surfaces: true }, true, true, 'Studio and Trimhall run on this computer and keep working while you are offline.'],
    [null, true, true, 'Studio and Trimhall run on this computer and keep working while you are offline.'],
    [{ surfaces: 'false' }, true, true, 'Studio and Trimhall run on this computer and keep working while you are offline.'],
  ];
  for (const [build, studio, local, chip] of cases) {
    const env = page();
    if (build) env.window.__FENWICK_DESKTOP__ = { build };
    install(env);
    await env.window.__MARLOW_NET__.simulate('offline');
    const what = JSON.stringify(build);
    assert.equal(!!el(env, 'marlowOfflineStudio'), studio, what);
    assert.equal(env.document.documentElement.querySelectorAll('.local').length > 0, local, what);
    el(env, 'marlowOfflineDismiss').click();
    assert.equal(env.document.documentElement.querySelector('.text').textContent, chip, what);
  }
});

test('the chip text follows the surface', () => {
  const m = page().offline;
  const rows = [
    ['main', true, 'Studio and Trimhall run on this computer and keep working while you are offline.'],
    ['trimhall', true, 'Trimhall runs on this computer and keeps working while you are offline.'],
    ['studio', true, 'Studio runs on this computer and keeps working while you are offline.'],
    ['voice', true, 'Studio runs on this computer and keeps working while you are offline.'],
    ['trimhall', false, 'Nothing has been lost. Try again when the connection is back.'],
  ];
  for (const [surface, surfaces, want] of rows) assert.equal(m.chipText(surface, surfaces), want, surface);
  assert.equal(m.titleText(''), 'Marlow cannot reach the server');
  assert.equal(m.titleText(undefined), 'Marlow cannot reach the server');
  assert.equal(m.titleText('h:8443'), 'Marlow cannot reach h:8443');
});

test('Try again while the host is still down keeps saying so on later polls until it answers', async () => {
  const env = page();
  env.fetchFails = true;
  install(env);
  await env.window.__MARLOW_NET__.check();
  assert.equal(env.window.__MARLOW_NET__.state().shown, true);
  assert.equal(text(env, 'marlowOfflineStatus'), null, 'no status before a retry');
  el(env, 'marlowOfflineRetry').click();
  assert.equal(text(env, 'marlowOfflineStatus'), 'Checking the connection');
  assert.equal(el(env, 'marlowOfflineRetry').getAttribute('aria-busy'), 'true');
  await flush();
  assert.equal(text(env, 'marlowOfflineStatus'), 'Still no answer. This computer looks offline.');
  await env.clock.tick(5000);
  assert.equal(text(env, 'marlowOfflineStatus'), 'Still no answer. This computer looks offline.', 'after a poll');
  env.fetchFails = false;
  await env.clock.tick(5000);
  assert.equal(env.window.__MARLOW_NET__.state().shown, false);
  const events = offlineEvents(env);
  assert.deepEqual(events.map((e) => e.data.reason), ['manual', 'poll']);
});

test('the probe asks the origin once per check, with no-cors and no-store, and nothing polls while online', async () => {
  const env = page();
  install(env);
  await env.clock.tick(60_000);
  assert.equal(fetches(env).length, 0, 'no probe while things are fine');
  await env.window.__MARLOW_NET__.check('manual');
  const [probe] = fetches(env);
  assert.equal(probe.url, 'https://editor.example?marlow-probe=' + env.clock.now);
  assert.deepEqual(plain(probe.init), { mode: 'no-cors', cache: 'no-store' });
  await env.clock.tick(60_000);
  assert.equal(fetches(env).length, 1, 'a yes arms no poll');
});

test('an origin option with a query gets the marker after an ampersand', async () => {
  const env = page();
  const probe = env.offline.fetchProbe({ window: env.window, origin: 'https://h.example/?a=1' });
  assert.equal(await probe(), true);
  assert.match(fetches(env)[0].url, /^https:\/\/h\.example\/\?a=1&marlow-probe=\d+$/);
});

test('a probe that hangs counts as no after four seconds; concurrent checks share it', async () => {
  const env = page();
  env.fetchHangs = true;
  install(env);
  const a = env.window.__MARLOW_NET__.check('one');
  const b = env.window.__MARLOW_NET__.check('two');
  assert.equal(a, b, 'one promise for both');
  await env.clock.tick(3999);
  assert.equal(env.window.__MARLOW_NET__.state().checking, true);
  await env.clock.tick(1);
  assert.deepEqual(plain(await a), { online: false, sim: null, shown: true, checking: false });
  assert.equal(fetches(env).length, 1);
});

test('a document that failed to load probes the link state, not its "null" origin', async () => {
  const env = page({ url: 'about:blank' });
  install(env);
  await env.window.__MARLOW_NET__.check();
  assert.equal(fetches(env).length, 0);
  assert.equal(env.window.__MARLOW_NET__.state().online, true);
  env.window.navigator.onLine = false;
  await env.window.__MARLOW_NET__.check();
  assert.equal(env.window.__MARLOW_NET__.state().online, false);
  assert.equal(text(env, 'marlowOfflineTitle'), 'Marlow cannot reach the server', 'no host to name');
});

test('a second install answers the first watcher and adds no listeners', async () => {
  const env = page();
  const first = install(env);
  const second = install(env, { surface: 'studio', mode: 'chip' });
  assert.equal(first, second);
  env.fetchFails = true;
  env.window.dispatchEvent(new Event('offline'));
  await flush();
  assert.equal(fetches(env).length, 1, 'one listener, one probe');
  assert.equal(offlineEvents(env)[0].data.reason, 'offline-event');
  assert.equal(env.document.documentElement.querySelectorAll('#marlow-offline-host').length, 1);
});

test('a card put aside as the chip, or a dismissed chip, comes back as the card on the next incident', async () => {
  const env = page();
  install(env);
  const net = env.window.__MARLOW_NET__;
  await net.simulate('offline');
  el(env, 'marlowOfflineDismiss').click();
  assert.equal(net.card.mode(), 'chip');
  assert.ok(el(env, 'marlowOfflineHide'), 'the chip has its Dismiss');
  assert.equal(el(env, 'marlowOfflineDismiss'), null);
  await net.simulate('online');
  await net.simulate('offline');
  assert.equal(net.card.mode(), 'card');
  assert.ok(el(env, 'marlowOfflineDismiss'));

  el(env, 'marlowOfflineDismiss').click();
  el(env, 'marlowOfflineHide').click();
  assert.equal(el(env, 'marlow-offline-host').style.display, 'none');
  await env.clock.tick(5000);
  assert.equal(el(env, 'marlow-offline-host').style.display, 'none', 'the poll goes on without drawing');
  await net.simulate('clear');
  await net.simulate('offline');
  assert.equal(el(env, 'marlow-offline-host').style.display, 'block');
  assert.equal(net.card.mode(), 'card');
});

test('keys: Tab rings the card buttons, Escape turns the card into the chip, the chip ignores keys', async () => {
  const env = page();
  env.window.__FENWICK_DESKTOP__ = { build: { surfaces: true } };
  install(env);
  await env.window.__MARLOW_NET__.simulate('offline');
  const key = (k, shiftKey = false) => {
    const ev = new Event('keydown', { cancelable: true });
    Object.assign(ev, { key: k, shiftKey });
    env.window.dispatchEvent(ev);
    return ev;
  };
  const focused = () => env.document.activeElement.id;
  assert.equal(focused(), 'marlowOfflineRetry');
  assert.equal(key('Tab').defaultPrevented, true);
  assert.equal(focused(), 'marlowOfflineStudio');
  key('Tab');
  assert.equal(focused(), 'marlowOfflineDismiss');
  key('Tab');
  assert.equal(focused(), 'marlowOfflineRetry', 'wraps forwards');
  key('Tab', true);
  assert.equal(focused(), 'marlowOfflineDismiss', 'wraps backwards');
  key('Esc');
  assert.equal(env.window.__MARLOW_NET__.card.mode(), 'chip');
  assert.equal(key('Tab').defaultPrevented, false, 'the chip never answers a key');
});

test('the simulator: override modes, unknown modes answer without probing', async () => {
  const env = page();
  install(env);
  const net = env.window.__MARLOW_NET__;
  const rows = [
    ['offline', { online: false, sim: 'offline', shown: true, checking: false }],
    ['sideways', { online: false, sim: 'offline', shown: true, checking: false }],
    ['auto', { online: true, sim: null, shown: false, checking: false }],
    ['online', { online: true, sim: 'online', shown: false, checking: false }],
    ['clear', { online: true, sim: null, shown: false, checking: false }],
  ];
  for (const [mode, want] of rows) assert.deepEqual(plain(await net.simulate(mode)), want, mode);
  assert.equal(fetches(env).length, 2, 'auto and clear probe; the others do not');
});

test('texts are escaped: a hostile host name stays text', async () => {
  const env = page();
  install(env, { host: '<img src=x onerror=alert(1)>"&' });
  await env.window.__MARLOW_NET__.simulate('offline');
  assert.equal(text(env, 'marlowOfflineTitle'), 'Marlow cannot reach <img src=x onerror=alert(1)>"&');
  assert.equal(env.document.documentElement.querySelectorAll('img').length, 0);
  assert.equal(env.offline.escapeHtml('<a href="x">&</a>'), '&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;');
});

test('the card disables nothing and never throws into the page', async () => {
  const env = page({ shell: false });
  const watcher = install(env);
  assert.ok(watcher, 'installs without the shell');
  await env.window.__MARLOW_NET__.simulate('offline');
  const button = el(env, 'page-button');
  assert.equal(button.disabled, false);
  assert.equal(button.hasAttribute('inert'), false);
  assert.equal(env.document.body.style.pointerEvents, undefined);
  assert.equal(el(env, 'marlow-offline-host').style.pointerEvents, 'none');
  // A probe that throws, an onRecover that throws, a log that throws: all swallowed.
  const throwing = env.offline.createWatcher({
    probe: () => { throw new Error('boom'); }, onRecover: () => { throw new Error('x'); },
    log: () => { throw new Error('y'); }, timers: { set: () => 1, clear() {}, now: () => 0 },
  });
  assert.equal((await throwing.check('t')).online, false);
  assert.equal((await throwing.simulate('online')).online, true);
  assert.equal(env.offline.install({}), watcher, 'the page\'s own window by default');
  assert.equal(env.offline.install({ window: {}, document: {} }), null);
});

test('the Studio button calls its command and a failing call is swallowed', async () => {
  const env = page({ answers: { studio_open_window: new Error('nope'), log_bridge_event: new Error('down') } });
  env.window.__FENWICK_DESKTOP__ = { build: { surfaces: true } };
  install(env);
  await env.window.__MARLOW_NET__.simulate('offline');
  el(env, 'marlowOfflineStudio').click();
  await flush();
  assert.deepEqual(env.calls.filter((c) => c.command === 'studio_open_window'), [{ command: 'studio_open_window', args: {} }]);
  const hidden = page();
  hidden.window.__FENWICK_DESKTOP__ = { build: { surfaces: true } };
  install(hidden, { canInvoke: false });
  await hidden.window.__MARLOW_NET__.simulate('offline');
  assert.equal(el(hidden, 'marlowOfflineStudio'), null, 'canInvoke false hides it');
});

test('recovery calls onRecover once per incident', async () => {
  const env = page();
  let recovered = 0;
  install(env, { onRecover: () => { recovered += 1; } });
  const net = env.window.__MARLOW_NET__;
  await net.simulate('online');
  assert.equal(recovered, 0, 'no incident, no recovery');
  await net.simulate('offline');
  await net.simulate('auto');
  assert.equal(recovered, 1);
});

test('a browser already offline at install checks at once; a rewritten body gets the same host back', async () => {
  const env = page();
  env.window.navigator.onLine = false;
  install(env, { probe: () => Promise.resolve(false) });
  await flush();
  assert.equal(offlineEvents(env)[0].data.reason, 'install');
  const host = el(env, 'marlow-offline-host');
  env.document.body.removeChild(host);
  await env.window.__MARLOW_NET__.check();
  assert.equal(el(env, 'marlow-offline-host'), host, 'put back, not rebuilt');
  assert.equal(env.document.documentElement.querySelectorAll('#marlow-offline-host').length, 1);
});
