// The sidecars' plumbing check: under sidecar/ and render/, only sidecar/sidecar_cli.mjs starts a
// child process or reads a TRIMHALL_*_BIN variable. Every other script finds its programs and runs
// its children through it, so how a program is found, how much of a child's output is held and
// how its failure is told stay written once. This refuses, outside that module:
//   - node:child_process taken in any way (imported, re-exported, imported late, required);
//   - a module imported late under a name the check cannot read;
//   - a TRIMHALL_*_BIN name in code (process.env.X, process.env["X"], a template); comments may
//     name the variables, since they tell where a program comes from.
// Run by the lint test (tests/lint); `node tools/lint/sidecar_plumbing.mjs` runs it by hand.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { filesUnder } from './tree_files.mjs';

const require = createRequire(import.meta.url);
const espree = require('espree');

export const PLUMBING = 'sidecar/sidecar_cli.mjs';
const FOLDERS = ['sidecar', 'render'];
const CHILD_MODULES = new Set(['child_process', 'node:child_process']);
const PROGRAM_VARIABLE = /TRIMHALL_[A-Z0-9_]*_BIN/;
const SCRIPT = /\.(mjs|js)$/;

function parse(source) {
  const options = { ecmaVersion: 'latest', loc: true };
  try {
    return espree.parse(source, { ...options, sourceType: 'module' });
  } catch {
    return espree.parse(source, { ...options, sourceType: 'script' });
  }
}

// Every node of the tree, depth first.
function* nodes(node) {
  if (!node || typeof node.type !== 'string') return;
  yield node;
  for (const [key, value] of Object.entries(node)) {
    if (key === 'loc' || key === 'range' || key === 'parent') continue;
    if (Array.isArray(value)) for (const v of value) yield* nodes(v);
    else if (value && typeof value === 'object') yield* nodes(value);
  }
}

const named = (node) => node && node.type === 'Literal' && typeof node.value === 'string';

// The problems of one script, `name` being its path from the tree's root.
export function checkSource(name, source) {
  if (name === PLUMBING) return [];
  let tree;
  try {
    tree = parse(source);
  } catch (e) {
    return [`${name}: cannot be read: ${e.message}`];
  }
  const problems = [];
  const at = (node, what) => problems.push(`${name}:${node.loc.start.line} ${what}`);
  const child = 'takes node:child_process; run children through sidecar/sidecar_cli.mjs';
  for (const node of nodes(tree)) {
    switch (node.type) {
      case 'ImportDeclaration':
      case 'ExportNamedDeclaration':
      case 'ExportAllDeclaration':
        if (named(node.source) && CHILD_MODULES.has(node.source.value)) at(node, child);
        break;
      case 'ImportExpression':
        if (!named(node.source)) at(node, 'imports a module by a name the plumbing check cannot read');
        else if (CHILD_MODULES.has(node.source.value)) at(node, child);
        break;
      case 'CallExpression':
        if (node.callee.type === 'Identifier' && node.callee.name === 'require' && node.arguments.some((a) => named(a) && CHILD_MODULES.has(a.value)))
          at(node, child);
        break;
      case 'Identifier':
        if (PROGRAM_VARIABLE.test(node.name)) at(node, `reads ${node.name}; find the program through sidecar/sidecar_cli.mjs`);
        break;
      case 'Literal':
      case 'TemplateElement': {
        const text = node.type === 'Literal' ? node.value : node.value.cooked;
        const found = typeof text === 'string' ? PROGRAM_VARIABLE.exec(text) : null;
        if (found) at(node, `reads ${found[0]}; find the program through sidecar/sidecar_cli.mjs`);
        break;
      }
      default:
        break;
    }
  }
  return problems;
}

// The scripts the check reads: every .mjs and .js under sidecar/ and render/, as paths from `root`.
export function plumbingFiles(root) {
  return filesUnder(root, FOLDERS, SCRIPT);
}

export function checkTree(root) {
  return plumbingFiles(root).flatMap((name) => checkSource(name, fs.readFileSync(path.join(root, name), 'utf8')));
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const root = path.resolve(process.argv[2] ?? path.join(path.dirname(fileURLToPath(import.meta.url)), '../..'));
  const problems = checkTree(root);
  for (const p of problems) console.log(p);
  process.exit(problems.length ? 1 : 0);
}
