// The desktop injection script: its rules as tables, and the pieces in a stand-in page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { makeEnv, run, bridgeEvents, flush } from './support/page_env.mjs';

const require = createRequire(import.meta.url);
const PATH = new URL('../../src/shell/scripts/desktop-injection.js', import.meta.url);
const rules = require(PATH.pathname);
const SOURCE = readFileSync(PATH, 'utf8');

test('download names: the attribute, else the last path segment decoded, else "download"', () => {
  const rows = [
    ['clip.mp4', 'https://x.example/a/b.bin', 'clip.mp4'],
    ['  ', 'https://x.example/a/b.bin', 'b.bin'],
    [null, 'https://x.example/a/My%20Cut.mp4?sig=1', 'My Cut.mp4'],
    [null, 'https://x.example/a/%E0%A4%A', '%E0%A4%A'],
    [null, 'https://x.example/folder/', 'folder'],
    [null, 'https://x.example/', 'download'],
    [null, 'not a url', 'download'],
    [null, 'https://x.example/%20%20', 'download'],
    [null, 'https://x.example/..%2F..%2Fetc%2Fpasswd', '../../etc/passwd'],
  ];
  for (const [attr, url, want] of rows) assert.equal(rules.downloadName(attr, url), want, `${attr} ${url}`);
});

test('the project named by a title', () => {
  const rows = [
    ['Episode 12 | Fenwick', 'Episode 12'],
    ['  Episode 12 \u2014 Fenwick', 'Episode 12'],
    ['Cut \u2013 draft', 'Cut'],
    ['A-B - Fenwick', 'A-B'],
    ['Self-titled', 'Self-titled'],
    ['Marlow', null],
    ['FENWICK', null],
    ['fenwick | Projects', null],
    ['', null],
    ['   ', null],
    [' | Fenwick', '| Fenwick'],
    [undefined, null],
    ['<img src=x> | Fenwick', '<img src=x>'],
  ];
  for (const [title, want] of rows) assert.equal(rules.projectOf(title), want, String(title));
});

test('sign-in exchanges: the maker\'s domain and an address that speaks of signing in', () => {
  const base = 'https://editor.fenwick.app/p';
  const rows = [
    ['https://api.fenwick.app/auth/google/callback', true],
    ['https://fenwick.app/oauth/exchange', true],
    ['https://api.fenwick.app/v1/Session', true],
    ['/api/token/refresh', true],
    ['https://api.fenwick.app/projects?token=1', false],
    ['https://evilfenwick.app/auth', false],
    ['https://fenwick.app.evil.example/auth', false],
    ['https://accounts.google.com/o/oauth2/auth', false],
    ['javascript:alert(1)//auth', false],
    ['http://[::1/auth', false],
  ];
  for (const [url, want] of rows) assert.equal(rules.isExchange(url, base), want, url);
});

test('a failing exchange\'s reason is read from its body only', () => {
  const long = 'x'.repeat(500);
  const rows = [
    ['{"error_description":"  code expired  ","error":"invalid_grant"}', 'code expired'],
    ['{"error":"","detail":"nope"}', 'nope'],
    ['{"error":{"message":"boom"}}', 'boom'],
    ['{"error":{"code":1}}', null],
    ['{"other":1}', null],
    ['[1,2]', null],
    ['<!doctype html><p>502</p>', null],
    ['  upstream\n\n  timed   out ', 'upstream timed out'],
    ['', null],
    [JSON.stringify({ message: long }), 'x'.repeat(300)],
    // Only the first 4,000 characters are read: a longer JSON body reads as text.
    ['{"message":"' + 'y'.repeat(5000) + '"}', ('{"message":"' + 'y'.repeat(300)).slice(0, 300)],
    ['{not json', '{not json'],
  ];
  for (const [body, want] of rows) assert.equal(rules.reasonOf(body), want, body.slice(0, 40));
});

test('a coupling\'s fallback', () => {
  const bridge = (state) => ({ get state() { return state; } });
  assert.equal(rules.fallbackOn(null, 'export'), true);
  assert.equal(rules.fallbackOn(bridge({ settled: false }), 'export'), true);
  assert.equal(rules.fallbackOn(bridge({ settled: false }), 'route'), true);
  assert.equal(rules.fallbackOn(bridge({ settled: false }), 'nav'), false);
  assert.equal(rules.fallbackOn(bridge({ settled: true, fallback: { export: false, nav: true } }), 'export'), false);
  assert.equal(rules.fallbackOn(bridge({ settled: true, fallback: { export: false, nav: true } }), 'nav'), true);
  assert.equal(rules.fallbackOn({ get state() { throw new Error('x'); } }, 'route'), true);
});

test('automatic download: double clicks count once, each new button consumes one export', () => {
  let t = 0;
  const auto = rules.createAutoDownload(() => t);
  auto.confirm();
  t = 499;
  auto.confirm();
  assert.equal(auto.pending(), 1);
  t = 1500;
  auto.confirm();
  assert.equal(auto.pending(), 2);
  assert.equal(auto.appeared(0), false);
  assert.equal(auto.appeared(3), true);
  assert.equal(auto.appeared(1), true);
  assert.equal(auto.appeared(1), false, 'nothing pending');
});

// ---- in a page ----

function page({ title = 'Episode 12 | Fenwick', cookie = '', fetchImpl } = {}) {
  const env = makeEnv({
    url: 'https://editor.fenwick.app/project/7?x=1',
    html: `<html><head><title>${title}</title></head><body><nav id="marlow-studio-nav"></nav><p>page</p></body></html>`,
    answers: { log_bridge_event: null, surface_title_set: null },
  });
  env.document.readyState = 'complete';
  env.document.cookie = cookie;
  env.listeners = {};
  env.window.__MARLOW_SHELL__.listen = (event, handler) => { env.listeners[event] = handler; return Promise.resolve(() => {}); };
  if (fetchImpl) env.window.fetch = fetchImpl;
  run(env, SOURCE, 'desktop-injection.js');
  return env;
}

test('in a page: the style, the sidebar entries and the title go in once', async () => {
  const env = page();
  run(env, SOURCE, 'desktop-injection.js');
  await flush();
  assert.equal(env.document.querySelectorAll('#marlow-desktop-injection-style').length, 1);
  assert.equal(env.document.getElementById('marlow-studio-nav'), null);
  const titles = env.calls.filter((c) => c.command === 'surface_title_set');
  assert.deepEqual(titles, [{ command: 'surface_title_set', args: { project: 'Episode 12' } }]);
});

test('in a page: the title is the page\'s own once it claims the route', async () => {
  const env = makeEnv({ url: 'https://editor.fenwick.app/', html: '<html><head><title>Cut | Fenwick</title></head><body></body></html>',
    answers: { surface_title_set: null } });
  env.document.readyState = 'complete';
  env.window.__FENWICK_DESKTOP__ = { state: { settled: true, fallback: { route: false, export: true, nav: true } } };
  run(env, SOURCE);
  await flush();
  assert.equal(env.calls.filter((c) => c.command === 'surface_title_set').length, 0);
});

test('in a page: the bind report waits four seconds, then reports a signed-out page once', async () => {
  const env = page();
  await env.clock.tick(3999);
  assert.equal(bridgeEvents(env).filter((e) => e.event === 'desktop-bind-report').length, 0);
  await env.clock.tick(1);
  await env.clock.tick(30_000);
  const reports = bridgeEvents(env).filter((e) => e.event === 'desktop-bind-report');
  assert.equal(reports.length, 1);
  assert.deepEqual(reports[0].data, { pre_auth: true, href: 'https://editor.fenwick.app/project/7?x=1' });
});

test('in a page: a signed-in report is held for the missing entries, ten tries at most, the token never read', async () => {
  const env = page({ cookie: 'theme=dark; access_token=SECRET' });
  await env.clock.tick(4000 + 8 * 3000);
  assert.equal(bridgeEvents(env).filter((e) => e.event === 'desktop-bind-report').length, 0);
  await env.clock.tick(3000);
  const reports = bridgeEvents(env).filter((e) => e.event === 'desktop-bind-report');
  assert.equal(reports.length, 1);
  const d = reports[0].data;
  assert.equal(d.pre_auth, false);
  assert.equal(d.authReadable, true);
  assert.equal(d.studioNav, false);
  assert.equal(JSON.stringify(d).includes('SECRET'), false);
});

test('in a page: a failed sign-in exchange is logged with its reason and a notice, a good one clears it', async () => {
  let answer = { status: 400, body: '{"error_description":"code expired"}' };
  const env = page({
    fetchImpl: (input) => {
      const r = new Response(answer.body, { status: answer.status });
      return Promise.resolve(r);
    },
  });
  env.listeners['marlow-oauth-handoff']({ event: 'marlow-oauth-handoff', payload: { armed_ms: 60000 } });
  await env.window.fetch('https://api.fenwick.app/auth/google/exchange?code=SECRET', { method: 'post' });
  await flush();
  const stages = () => bridgeEvents(env).filter((e) => e.event === 'google-oauth-exchange').map((e) => e.data);
  assert.deepEqual(stages()[0], { stage: 'armed', window_ms: 60000 });
  assert.deepEqual(stages()[1], { stage: 'failed', method: 'POST', path: 'https://api.fenwick.app/auth/google/exchange',
    status: 400, reason: 'code expired' });
  const notice = env.document.getElementById('marlow-desktop-signin-notice');
  assert.ok(notice);
  assert.match(notice.textContent, /Google sign-in could not finish\.The desktop handoff succeeded\. https:\/\/api\.fenwick\.app\/auth\/google\/exchange answered 400\.code expired/);
  answer = { status: 200, body: '{}' };
  await env.window.fetch('https://api.fenwick.app/auth/google/exchange');
  await flush();
  assert.equal(stages()[2].stage, 'ok');
  assert.equal(env.document.getElementById('marlow-desktop-signin-notice'), null);
  await env.window.fetch('https://api.fenwick.app/auth/again');
  await flush();
  assert.equal(stages().length, 3, 'disarmed after the good exchange');
});

test('in a page: a hand-off the web app never follows up is reported after 45 seconds', async () => {
  const env = page();
  env.listeners['marlow-oauth-handoff']({ payload: {} });
  await env.clock.tick(44_999);
  const stages = () => bridgeEvents(env).filter((e) => e.event === 'google-oauth-exchange').map((e) => e.data);
  assert.deepEqual(stages(), [{ stage: 'armed', window_ms: 180000 }]);
  await env.clock.tick(1);
  assert.deepEqual(stages()[1], { stage: 'no-exchange', after_ms: 45000 });
  assert.match(env.document.getElementById('marlow-desktop-signin-notice').textContent, /never asked the server to exchange the code/);
});
