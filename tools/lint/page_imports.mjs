// The import check of a page whose files are ES modules. The page's module scripts (its inline
// one, or a <script type="module" src>) are where its graph starts; every file is reached from
// them by its import statements, which are the one list of the page's files. This follows the
// graph and refuses:
//   - an import of a file no page folder holds (the window refuses the whole page for it);
//   - a named import of a name the file does not export (the window refuses that too; a file
//     imported only for what it does as it runs, a shared classic module, exports nothing);
//   - a cycle among the files (importing each other, in any number of steps): a file that needs
//     one that builds on it takes a registration from it, or the call moves;
//   - a file in the page's own folder that nothing imports.
// Run by the lint test (tests/lint); `node tools/lint/page_imports.mjs ui/trimhall.html` runs it by hand.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const espree = require('espree');

const ORIGIN = 'marlow://localhost';

// The module scripts of a page's markup: [{address}] for a src, [{address, source}] for the
// inline one (its address is the page's own).
export function pageModules(html, pageAddress) {
  const out = [];
  const re = /<script\b([^>]*)>([\s\S]*?)<\/script>/gi;
  let m;
  while ((m = re.exec(html)) !== null) {
    if (!/\btype="module"/.test(m[1])) continue;
    const src = /\bsrc="([^"]+)"/.exec(m[1]);
    out.push(src ? { address: new URL(src[1], ORIGIN + pageAddress).pathname } : { address: pageAddress, source: m[2] });
  }
  return out;
}

// One module's imports: [{address, names, line}] (names: the imported names, [] for a file
// imported for its effect, ['*'] for a namespace), and the names it exports.
export function readModule(address, source) {
  const ast = espree.parse(source, { ecmaVersion: 2022, sourceType: 'module', loc: true });
  const imports = [];
  const exports = new Set();
  for (const node of ast.body) {
    if (node.type === 'ImportDeclaration') {
      const names = node.specifiers.map((s) => (s.type === 'ImportSpecifier' ? s.imported.name
        : s.type === 'ImportDefaultSpecifier' ? 'default' : '*'));
      imports.push({ address: new URL(node.source.value, ORIGIN + address).pathname, names, line: node.loc.start.line });
    } else if (node.type === 'ExportNamedDeclaration') {
      const d = node.declaration;
      if (d && d.type === 'VariableDeclaration') d.declarations.forEach((x) => exports.add(x.id.name));
      else if (d) exports.add(d.id.name);
      node.specifiers.forEach((s) => exports.add(s.exported.name));
      if (node.source) imports.push({ address: new URL(node.source.value, ORIGIN + address).pathname, names: node.specifiers.map((s) => s.local.name), line: node.loc.start.line });
    } else if (node.type === 'ExportDefaultDeclaration') {
      exports.add('default');
    } else if (node.type === 'ExportAllDeclaration') {
      throw new Error(`${address}:${node.loc.start.line}: export * hides what a file offers; name each export`);
    }
  }
  return { address, imports, exports };
}

// The files' strongly connected groups (Tarjan) over `edges` (file -> the files it needs, any
// iterable): each group of more than one file, and a file that needs itself, each in `order`.
function cycles(order, edges) {
  const index = new Map();
  const low = new Map();
  const onStack = new Set();
  const stack = [];
  const groups = [];
  let next = 0;
  const visit = (v) => {
    index.set(v, next); low.set(v, next); next++;
    stack.push(v); onStack.add(v);
    const needs = [...(edges.get(v) || [])];
    for (const w of needs) {
      if (!index.has(w)) { visit(w); low.set(v, Math.min(low.get(v), low.get(w))); }
      else if (onStack.has(w)) low.set(v, Math.min(low.get(v), index.get(w)));
    }
    if (low.get(v) === index.get(v)) {
      const group = [];
      let w;
      do { w = stack.pop(); onStack.delete(w); group.push(w); } while (w !== v);
      if (group.length > 1 || needs.includes(v)) {
        groups.push(group.sort((a, b) => order.indexOf(a) - order.indexOf(b)));
      }
    }
  };
  for (const f of order) if (!index.has(f)) visit(f);
  return groups;
}

// The problems of one page's graph. `entries`: its module scripts (pageModules); `read(address)`:
// a file's text, or null when no page folder holds it; `own`: the addresses of the files in the
// page's own folder, each of which some file must import. Each problem is one sentence.
export function checkImports(entries, read, own = []) {
  const problems = [];
  const modules = new Map();
  const order = [];
  const todo = entries.map((e) => ({ ...e, from: null }));
  while (todo.length) {
    const { address, source, from } = todo.shift();
    if (modules.has(address)) continue;
    const text = source ?? read(address);
    if (text === null) {
      problems.push(`${from.address}:${from.line} imports ${address}, which no page folder holds`);
      modules.set(address, null);
      continue;
    }
    const m = readModule(address, text);
    modules.set(address, m);
    order.push(address);
    for (const i of m.imports) todo.push({ address: i.address, from: { address, line: i.line } });
  }
  const edges = new Map();
  for (const address of order) {
    const m = modules.get(address);
    edges.set(address, [...new Set(m.imports.map((i) => i.address).filter((a) => modules.get(a)))]);
    for (const i of m.imports) {
      const to = modules.get(i.address);
      if (!to) continue;
      for (const n of i.names) {
        if (n !== '*' && !to.exports.has(n)) problems.push(`${address}:${i.line} imports ${n} from ${i.address}, which does not export it`);
      }
    }
  }
  for (const g of cycles(order, edges)) problems.push(`a cycle among ${g.join(', ')}`);
  for (const a of own) if (!modules.has(a)) problems.push(`${a} is in the page's folder, but nothing imports it`);
  return problems;
}

// A page read from the tree: the page folders (ui/, shared/) are served flat from one root.
export function checkPage(htmlPath, { folders = ['ui', 'shared'], root } = {}) {
  const base = root || path.resolve(path.dirname(htmlPath), '..');
  const page = path.basename(htmlPath, '.html');
  const read = (address) => {
    for (const d of folders) {
      const p = path.join(base, d, address);
      if (p.startsWith(path.join(base, d) + path.sep) && fs.existsSync(p)) return fs.readFileSync(p, 'utf8');
    }
    return null;
  };
  const ownDir = path.join(path.dirname(htmlPath), page);
  const own = fs.existsSync(ownDir)
    ? fs.readdirSync(ownDir, { recursive: true }).filter((f) => f.endsWith('.js')).map((f) => `/${page}/${f.split(path.sep).join('/')}`)
    : [];
  return checkImports(pageModules(fs.readFileSync(htmlPath, 'utf8'), `/${page}.html`), read, own);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  let bad = 0;
  for (const page of process.argv.slice(2)) {
    for (const p of checkPage(path.resolve(page))) { console.log(`${page}: ${p}`); bad++; }
  }
  process.exit(bad ? 1 : 0);
}
