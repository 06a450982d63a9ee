// What the Studio page tests stand on: the page booted in a made environment, the native side's
// key-value answers over a test's map, and a loopback server of the page's markup, token sheet and
// fonts (no scripts), for the tests that lay the page out in a real engine.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { makeEnv } from './page_env.mjs';
import { root, HTML, loadStudio } from './studio_source.mjs';

// A key-value store as the native side keeps it. `failGet`: every read answers nothing;
// `failPut`: every write fails as a full disk does.
export function kvAnswers(store, opts = {}) {
  const ns = (a) => a.namespace + '\u0000' + a.key;
  return {
    kv_get: (a) => (opts.failGet ? null : store.has(ns(a)) ? store.get(ns(a)) : null),
    kv_put: (a) => { if (opts.failPut) throw new Error('disk full'); store.set(ns(a), a.value); return null; },
    kv_delete: (a) => { store.delete(ns(a)); return null; },
    kv_write_all: (a) => {
      if (opts.failPut) throw new Error('disk full');
      for (const [key, value] of a.writes) {
        if (value === null) store.delete(ns({ namespace: a.namespace, key })); else store.set(ns({ namespace: a.namespace, key }), value);
      }
      return null;
    },
    surface_title_set: () => null,
    log_bridge_event: () => null,
    'plugin:event|listen': () => 1,
    'plugin:webview|asset_loopback_base': 'http://127.0.0.1:4567/s3cret/',
  };
}

// The Studio page as its window loads it, booted: its modules, then its inline script. The native
// side answers the key-value store over `store` (`kv`: kvAnswers' options) and the calls every boot
// makes; `answers` are laid over those. Timers that repeat never fire.
//   label, shell   the window's label and whether the shell's bridge is there
//   setup(env)     runs before the modules load (a patched document, a stubbed window API)
//   beforePage(env) runs after the modules ran, before the inline script boots the page
//   skip           files left out ("studio/brief.js", "checks.js"), as a build missing them
//   asBrowser      as a browser does: a graph that does not load, or a module that throws while it
//                  runs, leaves the page unbooted (env.loadError) instead of failing the test
// The environment comes back with `store` on it.
export async function studioPage({ store = new Map(), kv = {}, answers = {}, label = 'studio', shell = true,
  setup = null, beforePage = null, skip = [], asBrowser = false } = {}) {
  const env = makeEnv({ url: 'marlow://localhost/studio.html', html: HTML, label, shell,
    answers: { ...kvAnswers(store, kv), ...answers } });
  env.store = store;
  env.window.setInterval = () => 0;
  env.window.clearInterval = () => {};
  if (setup) setup(env);
  try {
    await loadStudio(env, { skip: skip.map((m) => '/' + m), start: false });
    if (beforePage) beforePage(env);
    await loadStudio(env);
  } catch (e) {
    if (!asBrowser) throw e;
    env.loadError = e;
  }
  return env;
}

const UI = path.join(root, 'ui');
const TYPES = { '.html': 'text/html', '.css': 'text/css', '.woff2': 'font/woff2' };

// The markup, the token sheet and the fonts only, on 127.0.0.1: what is laid out is what the
// markup and the styles say. Anything else, or anything outside ui/, is a 404.
export function serveUi() {
  const server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = path.join(UI, rel);
    const type = TYPES[path.extname(file)];
    if (!type || !file.startsWith(UI + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': type }).end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Runs `script` (a file of tests/pages/support) by the system python3 under a display of its own
// (xvfb-run) with `args`, `input` on its standard input: its last line of output, read as JSON.
export function underDisplay(script, args, input = '') {
  return new Promise((resolve, reject) => {
    const child = spawn('xvfb-run', ['-a', '/usr/bin/python3', path.join(root, 'tests/pages/support', script), ...args],
      { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    child.on('error', reject);
    child.on('close', (code) => {
      const line = out.trim().split('\n').pop() || '';
      try { resolve(JSON.parse(line)); } catch { reject(new Error(`${script} exited ${code}: ${err.slice(-600)}`)); }
    });
    child.stdin.on('error', () => {});
    child.stdin.end(input);
  });
}
