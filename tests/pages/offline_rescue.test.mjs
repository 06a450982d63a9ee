// The rescue install as the native side sends it: the card module wrapped, the prelude of the
// page's address and the rescue, run in a stand-in window. A live editor page shows the card
// through its own watcher and is never reloaded; a document that failed to load is.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { makeEnv, run, flush, bridgeEvents } from './support/page_env.mjs';

const CARD = readFileSync(new URL('../../ui/offline-card.js', import.meta.url), 'utf8');
const RESCUE = readFileSync(new URL('../../src/shell/scripts/offline-rescue.js', import.meta.url), 'utf8');
const PAGE = '<html><head></head><body><p>page</p></body></html>';

// The same text offline::card_script builds (checked on the native side).
function cardScript(origin, href, reason = 'load stalled: the host does not answer') {
  return '(function(){ var module, exports;\n' + CARD + '\n})();\n' +
    'window.__MARLOW_RESCUE_ORIGIN__ = ' + JSON.stringify(origin) + ';\n' +
    "if (typeof window.__MARLOW_LIVE_DOC__ !== 'boolean') { window.__MARLOW_LIVE_DOC__ = !!window.__marlowOfflineWatcher; }\n" +
    'window.__MARLOW_RESCUE_HREF__ = ' + JSON.stringify(href) + ';\n' +
    'window.__MARLOW_RESCUE_REASON__ = ' + JSON.stringify(reason) + ';\n' + RESCUE;
}

function plainInstall(env) {
  run(env, '(function(){ var module, exports;\n' + CARD + '\n})();' +
    "if (window.MarlowOffline) window.MarlowOffline.install({window: window, document: document, surface: 'main', mode: 'card'});");
}

const shown = (env) => env.document.getElementById('marlow-offline-host')?.style.display === 'block';
const cardBody = (env) => env.document.getElementById('marlowOfflineBody')?.textContent ?? null;

test('on a live editor page the rescue uses the watcher there and never reloads', async () => {
  const env = makeEnv({ url: 'https://editor.example/p', html: PAGE, answers: { log_bridge_event: null } });
  plainInstall(env);
  const watcher = env.window.__marlowOfflineWatcher;
  env.fetchFails = true;
  run(env, cardScript('https://editor.example', 'https://editor.example/p'));
  await flush();
  assert.equal(env.window.__marlowOfflineWatcher, watcher);
  assert.equal(env.window.__MARLOW_LIVE_DOC__, true);
  assert.ok(shown(env), 'the card is up at once');
  assert.equal(cardBody(env), 'The connection dropped. Nothing has been lost, and nothing is being sent.');
  env.fetchFails = false;
  await env.clock.tick(5000);
  assert.ok(!shown(env), 'the host answered, the card went');
  assert.deepEqual(env.navigations, [], 'a live page is never reloaded');
});

test('a document that failed to load is reloaded once its host answers', async () => {
  const env = makeEnv({ url: 'https://editor.example/p', html: PAGE });
  env.window.__FENWICK_DESKTOP__ = { build: { surfaces: false } };
  env.fetchFails = true;
  run(env, cardScript('https://editor.example', 'https://editor.example/p'));
  await flush();
  assert.equal(env.window.__MARLOW_LIVE_DOC__, false);
  assert.ok(shown(env));
  // The page never came: the card says what the launch gate says for the same cause.
  assert.equal(cardBody(env),
    'This computer looks offline, or the connection dropped on the way in. Nothing has been lost.');
  assert.equal(env.document.getElementById('marlowOfflineStudio'), null, 'this build has no Studio window');
  env.fetchFails = false;
  await env.clock.tick(5000);
  assert.deepEqual(env.navigations, [{ how: 'reload' }]);
  const probe = env.requests.filter((r) => r.kind === 'fetch').pop();
  assert.match(probe.url, /^https:\/\/editor\.example\?marlow-probe=\d+$/);
});

test('the window\'s first empty document goes to the named address, not a reload of itself', async () => {
  const env = makeEnv({ url: 'about:blank', html: PAGE, shell: false });
  env.fetchFails = true;
  run(env, cardScript('https://127.0.0.2:4443', 'https://127.0.0.2:4443/'));
  await flush();
  assert.ok(shown(env));
  env.fetchFails = false;
  await env.clock.tick(5000);
  assert.deepEqual(env.navigations, [{ how: 'replace', url: 'https://127.0.0.2:4443/' }]);
});

test('an empty rescue origin probes the page\'s own origin, and a "null" one falls back to the link state', async () => {
  const env = makeEnv({ url: 'https://own.example/x', html: PAGE });
  run(env, cardScript('', ''));
  await env.clock.tick(5000);
  assert.match(env.requests.filter((r) => r.kind === 'fetch')[0].url, /^https:\/\/own\.example\?marlow-probe=/);

  const blank = makeEnv({ url: 'about:blank', html: PAGE });
  blank.window.navigator.onLine = false;
  run(blank, cardScript('', ''));
  await blank.clock.tick(20_000);
  assert.equal(blank.requests.filter((r) => r.kind === 'fetch').length, 0);
  assert.ok(shown(blank), 'still offline by the link state');
  assert.deepEqual(blank.navigations, [], 'an empty address is never navigated to');
});

test('without the module, or with a hostile page, the rescue throws nothing', () => {
  const env = makeEnv({ url: 'https://editor.example/', html: PAGE });
  run(env, RESCUE);
  env.window.MarlowOffline = { install() { throw new Error('page broke it'); } };
  run(env, RESCUE);
  env.window.MarlowOffline = { install() { return { simulate() { throw new Error('x'); } }; } };
  run(env, RESCUE);
});

test('the card logs why the native side put it up, then what the probe found', async () => {
  const failed = 'load failed: Error resolving \u201ceditor.example\u201d: Name or service not known';
  const env = makeEnv({ url: 'https://editor.example/p', html: PAGE, answers: { log_bridge_event: null } });
  env.fetchFails = true;
  run(env, cardScript('https://editor.example', 'https://editor.example/p', failed));
  await flush();
  env.fetchFails = false;
  await env.clock.tick(5000);
  const logged = bridgeEvents(env).filter((e) => e.event.startsWith('offline-'));
  assert.deepEqual(JSON.parse(JSON.stringify(logged)), [
    { event: 'offline-offline', data: { reason: failed, surface: 'main' } },
    { event: 'offline-online', data: { reason: 'poll', surface: 'main' } },
  ]);
});
