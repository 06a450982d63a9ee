// The Studio page's markup and its modules, read from the source tree, for the page tests.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { run, inlineScript, flush } from './page_env.mjs';
import { loadModules, exportsOf } from './page_modules.mjs';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const HTML = fs.readFileSync(path.join(root, 'ui/studio.html'), 'utf8');
// The page's inline module script: it imports studio/main.js, which imports the rest.
export const INLINE = { address: '/studio.html', source: inlineScript(HTML)[0] };
// The classic scripts the page loads by tag, before its modules.
export const SCRIPTS = [...HTML.matchAll(/<script src="\/([^"]+)"><\/script>/g)].map((m) => m[1]);
// The page's own files, "studio/state.js", ..., as they sit under ui/.
export const STUDIO_FILES = fs.readdirSync(path.join(root, 'ui/studio'), { recursive: true })
  .filter((f) => f.endsWith('.js')).map((f) => 'studio/' + f.split(path.sep).join('/')).sort();
// A file's text, from ui/ or shared/.
export function source(name) {
  for (const dir of ['ui', 'shared']) {
    const p = path.join(root, dir, name);
    if (fs.existsSync(p)) return fs.readFileSync(p, 'utf8');
  }
  throw new Error('no file ' + name);
}

// Loads the page's scripts and modules into a made environment as the window does, leaving out
// the addresses in `skip` ("/studio/brief.js"), and answers their namespaces; page code the tests run reads the
// Studio's exports as names (env.exports). `start`: also runs the page's inline script, which
// boots the page, and waits until it has.
export async function loadStudio(env, { skip = [], start = true } = {}) {
  if (!env.modules) for (const name of SCRIPTS) run(env, source(name), name);
  env.modules = await loadModules(env, ['/studio/main.js'], { skip });
  env.exports = exportsOf(env.modules, '/studio/');
  if (!start) return env;
  await loadModules(env, [INLINE]);
  await run(env, 'window.__marlowBooted');
  await flush();
  return env;
}
