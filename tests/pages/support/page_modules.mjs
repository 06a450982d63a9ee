// A page's ES modules run under node as the window runs them: each file one module, evaluated once
// per page and linked by its own import statements, in the made window's realm (the window is
// their global, so a bare `document` is the page's). The page folders are served flat from one
// root, so "/trimhall/base.js" is ui/trimhall/base.js and "/checks.js" is ui/ or shared/checks.js.
// node runs module code in another realm only with --experimental-vm-modules: a test file that
// imports this and runs without it is run again with it, its report passed through as it is.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

if (!vm.SourceTextModule) {
  const again = spawnSync(process.execPath,
    [...process.execArgv, '--experimental-vm-modules', '--no-warnings', process.argv[1], ...process.argv.slice(2)],
    { stdio: 'inherit' });
  process.exit(again.status ?? 1);
}

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const SERVED = ['ui', 'shared'];

// The file a page address names, or null when no page folder holds it.
export function fileOf(address) {
  for (const dir of SERVED) {
    const p = path.join(root, dir, address);
    if (p.startsWith(path.join(root, dir) + path.sep) && fs.existsSync(p)) return p;
  }
  return null;
}

// Loads the modules `entries` (page addresses, "/trimhall/main.js", or {address, source} for a
// page's inline module script, "/trimhall.html") and all they import into the
// environment `env`, and runs them. A page keeps one module map, as a window does: a module an
// earlier call loaded is the same instance, not run again. `skip`: addresses that fail to load,
// as a file missing from the build would. Answers the namespaces of every module the page holds,
// by address; throws as the window refuses a graph with a file it cannot load (nothing of it
// runs) or a module that throws while it runs.
export async function loadModules(env, entries, { skip = [] } = {}) {
  const made = (env.moduleMap ||= new Map());
  const make = (address, from, source = null) => {
    if (made.has(address)) return made.get(address);
    const file = source !== null || skip.includes(address) ? null : fileOf(address);
    if (source === null && !file) throw new Error(`${address} did not load${from ? `: ${from} imports it` : ''}`);
    const m = new vm.SourceTextModule(source ?? fs.readFileSync(file, 'utf8'), {
      identifier: address, context: env.window,
      initializeImportMeta: (meta) => { meta.url = 'marlow://localhost' + address; },
    });
    made.set(address, m);
    return m;
  };
  const link = (specifier, referrer) => {
    const address = new URL(specifier, 'marlow://localhost' + referrer.identifier).pathname;
    return make(address, referrer.identifier);
  };
  const tops = entries.map((e) => (typeof e === 'string' ? make(e, null) : make(e.address, null, e.source)));
  for (const m of tops) if (m.status === 'unlinked') await m.link(link);
  for (const m of tops) {
    if (m.status === 'errored') throw m.error;
    if (m.status !== 'evaluated') await m.evaluate();
  }
  return new Map([...made].map(([address, m]) => [address, m.namespace]));
}

// One scope over the exports of the modules whose address starts with `prefix` ("/trimhall/"),
// live: what page tests evaluate their expressions against (page_env.mjs's run()). A name two
// modules export is refused, so a read cannot pick the wrong one.
export function exportsOf(namespaces, prefix) {
  const scope = {};
  const from = {};
  for (const [address, ns] of namespaces) {
    if (!address.startsWith(prefix)) continue;
    for (const name of Object.keys(ns)) {
      if (name in from) throw new Error(`${name} is exported by both ${from[name]} and ${address}`);
      from[name] = address;
      Object.defineProperty(scope, name, {
        enumerable: true,
        get: () => ns[name],
        set: () => { throw new TypeError(`${name} is ${address}'s: only it assigns it`); },
      });
    }
  }
  return scope;
}
