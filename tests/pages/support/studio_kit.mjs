// What several Studio page tests stand on: the native side's key-value answers over a test's map,
// and a loopback server of the page's markup, token sheet and fonts (no scripts), for the tests
// that lay the page out in a real engine.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { root } from './studio_source.mjs';

// A key-value store as the native side keeps it. `failGet`: every read answers nothing;
// `failPut`: every write fails as a full disk does.
export function kvAnswers(store, opts = {}) {
  const ns = (a) => a.namespace + '\u0000' + a.key;
  return {
    kv_get: (a) => (opts.failGet ? null : store.has(ns(a)) ? store.get(ns(a)) : null),
    kv_put: (a) => { if (opts.failPut) throw new Error('disk full'); store.set(ns(a), a.value); return null; },
    kv_delete: (a) => { store.delete(ns(a)); return null; },
    surface_title_set: () => null,
    log_bridge_event: () => null,
    'plugin:event|listen': () => 1,
    'plugin:webview|asset_loopback_base': 'http://127.0.0.1:4567/s3cret/',
  };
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
