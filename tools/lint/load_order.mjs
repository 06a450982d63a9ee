// The load-order check of a page's classic scripts. They share the page's one scope, so nothing
// but their order keeps them apart; this reads each file's top-level names (what it offers), the
// names it reads from outside itself (what it really uses) and its header lines
// (`/* global a, b -- studio/file.js */`, what it says it uses and from where), and refuses:
//   - a read of a name that a file loading later offers (it works only once the page runs, and
//     hides the order the files really depend on);
//   - a cycle among the files (reading each other, in any number of steps);
//   - a header line naming a file that does not offer the name, or a file the page does not load;
//   - a name offered by two files.
// Names no page file offers (the browser's, node's) are left to eslint's no-undef.
// Run by the lint test (tests/lint); `node tools/lint/load_order.mjs ui/studio.html` runs it by hand.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { cycles } from './page_imports.mjs';

const require = createRequire(import.meta.url);
const espree = require('espree');
const eslintScope = require('eslint-scope');

// The scripts a page loads, in order, as the page names them ("studio/base.js", "checks.js").
export function pageScripts(html) {
  const out = [];
  const re = /<script\b[^>]*\bsrc="\/([^"]+\.js)"[^>]*>/g;
  let m;
  while ((m = re.exec(html)) !== null) out.push(m[1]);
  return out;
}

// The names a module published on its root object (`root.MarlowChecks = api`, `window.X = ...`),
// for the shared modules, which publish that way rather than by a top-level declaration.
function published(ast) {
  const out = [];
  const visit = (node) => {
    if (!node || typeof node.type !== 'string') return;
    if (node.type === 'AssignmentExpression' && node.left.type === 'MemberExpression' && !node.left.computed &&
        node.left.object.type === 'Identifier' && ['root', 'window', 'globalThis', 'self'].includes(node.left.object.name)) {
      out.push(node.left.property.name);
    }
    for (const k of Object.keys(node)) {
      const v = node[k];
      if (k === 'parent' || !v || typeof v !== 'object') continue;
      if (Array.isArray(v)) v.forEach(visit); else visit(v);
    }
  };
  visit(ast);
  return out;
}

// One file's offered names, foreign reads and header lines; `publishes` adds what it puts on its
// root object to what it offers.
export function readScript(name, source, publishes = false) {
  const ast = espree.parse(source, { ecmaVersion: 2022, sourceType: 'script', comment: true, loc: true, range: true });
  const scope = eslintScope.analyze(ast, { ecmaVersion: 2022, sourceType: 'script' }).globalScope;
  const offers = new Set(scope.variables.map((v) => v.name));
  if (publishes) for (const n of published(ast)) offers.add(n);
  const reads = new Map(); // name -> first line read
  for (const ref of scope.through) {
    const n = ref.identifier.name;
    if (!offers.has(n) && !reads.has(n)) reads.set(n, ref.identifier.loc.start.line);
  }
  const headers = []; // {names, from, line}
  for (const c of ast.comments) {
    if (c.type !== 'Block') continue;
    const m = /^\s*global\s+([^]*?)\s+--\s+(\S+)\s*$/.exec(c.value);
    if (!m) continue;
    const names = m[1].split(',').map((s) => s.trim().split(':')[0].trim()).filter(Boolean);
    headers.push({ names, from: m[2], line: c.loc.start.line });
  }
  return { name, offers, reads, headers };
}

// The problems of one page: `scripts` is [{name, source}] in load order; the files whose name
// starts with `checked` (the page's own folder, "studio/") are held to the rules, the others (the
// shared modules) only offer names. Each problem is one sentence.
export function checkLoadOrder(scripts, checked = '') {
  const files = scripts.map((s) => s.name);
  const held = (name) => name.startsWith(checked);
  const read = scripts.map((s) => readScript(s.name, s.source, !held(s.name)));
  const problems = [];
  const owner = new Map(); // name -> file offering it
  for (const f of read) {
    for (const n of f.offers) {
      if (owner.has(n)) problems.push(`${n} is offered by both ${owner.get(n)} and ${f.name}`);
      else owner.set(n, f.name);
    }
  }
  const edges = new Map();
  for (const f of read) {
    if (!held(f.name)) continue;
    const at = files.indexOf(f.name);
    const deps = new Set();
    for (const [n, line] of f.reads) {
      const from = owner.get(n);
      if (from === undefined) continue;
      deps.add(from);
      if (files.indexOf(from) > at) problems.push(`${f.name}:${line} reads ${n} from ${from}, which loads after it`);
    }
    edges.set(f.name, deps);
    for (const h of f.headers) {
      if (!files.includes(h.from)) {
        problems.push(`${f.name}:${h.line} names ${h.from}, which the page does not load`);
        continue;
      }
      for (const n of h.names) {
        const from = owner.get(n);
        if (from !== h.from) {
          problems.push(`${f.name}:${h.line} says ${n} comes from ${h.from}, but ${from ? `${from} offers it` : 'no file offers it'}`);
        }
      }
    }
  }
  for (const g of cycles(files, edges)) problems.push(`a cycle among ${g.join(', ')}`);
  return problems;
}

// A page's scripts read from the tree: the page folder first, then the shared modules' folder
// (the two are embedded flat, side by side).
export function checkPage(htmlPath, { folders = ['ui', 'shared'], root, checked = '' } = {}) {
  const base = root || path.resolve(path.dirname(htmlPath), '..');
  const scripts = pageScripts(fs.readFileSync(htmlPath, 'utf8')).map((name) => {
    const found = folders.map((d) => path.join(base, d, name)).find((p) => fs.existsSync(p));
    if (!found) throw new Error(`${path.basename(htmlPath)} loads ${name}, which is in none of ${folders.join(', ')}`);
    return { name, source: fs.readFileSync(found, 'utf8') };
  });
  return checkLoadOrder(scripts, checked);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  let bad = 0;
  for (const page of process.argv.slice(2)) {
    const own = `${path.basename(page, '.html')}/`;
    for (const p of checkPage(path.resolve(page), { checked: own })) { console.log(`${page}: ${p}`); bad++; }
  }
  process.exit(bad ? 1 : 0);
}
