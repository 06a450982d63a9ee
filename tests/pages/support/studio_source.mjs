// The Studio page's markup and the modules it loads, read from the source tree, for the page tests.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { run, inlineScript, flush } from './page_env.mjs';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const HTML = fs.readFileSync(path.join(root, 'ui/studio.html'), 'utf8');
// The page's own modules, in the order its script tags load them.
export const MODULES = [...HTML.matchAll(/<script src="\/([^"]+)"><\/script>/g)].map((m) => m[1]);
// A module's text, from ui/ or shared/.
export function source(name) {
  for (const dir of ['ui', 'shared']) {
    const p = path.join(root, dir, name);
    if (fs.existsSync(p)) return fs.readFileSync(p, 'utf8');
  }
  throw new Error('no module ' + name);
}

// Loads the page's modules and its inline script into a made environment, as the window does, and
// waits until the page has booted.
export async function bootStudio(env) {
  for (const m of MODULES) run(env, source(m), m);
  run(env, inlineScript(HTML)[0], 'studio.html');
  await run(env, 'window.__marlowBooted');
  await flush();
}
