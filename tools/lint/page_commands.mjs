// The check of every command call a page of ours writes against the page's list of commands
// (ui/page-commands.js, made from the command table by marlow-command-list). A call is a call of
// a function or method named `invoke` or `call` whose command is written as a string:
// `invoke('kv_put', { namespace, key, value })`, `MarlowCommands.call(s, 'who_am_i', {})`,
// `call(invoke, 'log_bridge_event', {...})`. It refuses:
//   - a name the list lacks (no row of the table, no command of the page API);
//   - an argument key the command never reads, when the arguments are written as an object;
//   - arguments written with a spread or a computed key, whose keys it cannot read.
// Names held in variables are left to the pages' own check (MarlowCommands.call), through which
// every way to call a command goes. Covers ui/ and shared/, and the pages' inline scripts.
// Run by the build (src/CMakeLists.txt) and the lint test; `node tools/lint/page_commands.mjs` by hand.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { inlineScriptsAt } from '../../tests/pages/support/page_env.mjs';
import { filesUnder } from './tree_files.mjs';

const require = createRequire(import.meta.url);
const espree = require('espree');

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const LIST = 'ui/page-commands.js';
const GATEWAYS = new Set(['invoke', 'call']);

// The list as the pages read it: name -> { keys, editor | pageApi }.
export function loadCommands(root = ROOT) {
  return require(path.join(root, LIST)).commands;
}

function parse(source) {
  const opts = { ecmaVersion: 2022, loc: true };
  try {
    return espree.parse(source, { ...opts, sourceType: 'script' });
  } catch (e) {
    return espree.parse(source, { ...opts, sourceType: 'module' });
  }
}

// The command a call names and the node of its arguments, or null when it calls none by a string.
function commandOf(node) {
  const c = node.callee;
  const named = c.type === 'Identifier' ? c.name
    : c.type === 'MemberExpression' && !c.computed && c.property.type === 'Identifier' ? c.property.name : null;
  if (!GATEWAYS.has(named)) return null;
  // A method named call is the list's own (MarlowCommands.call), never a function's .call(this, ...).
  if (named === 'call' && c.type === 'MemberExpression') {
    const o = c.object;
    const owner = o.type === 'Identifier' ? o.name : o.type === 'MemberExpression' && !o.computed ? o.property.name : null;
    if (owner !== 'MarlowCommands') return null;
  }
  const args = node.arguments;
  const isText = (n) => n && n.type === 'Literal' && typeof n.value === 'string';
  // call(invoke, 'name', args), MarlowCommands.call(shell, 'name', args): the way to call first.
  const at = named === 'call' && args[0] && !isText(args[0]) ? 1 : 0;
  const name = args[at];
  if (!isText(name)) return null;
  return { name: name.value, args: args[at + 1] || null, line: name.loc.start.line };
}

function keyOf(prop) {
  if (prop.type !== 'Property' || prop.computed) return null;
  if (prop.key.type === 'Identifier') return prop.key.name;
  if (prop.key.type === 'Literal') return String(prop.key.value);
  return null;
}

// Every command call of one script: [{ name, keys (null when not written out), line }].
export function commandCalls(source) {
  const out = [];
  const visit = (node) => {
    if (!node || typeof node.type !== 'string') return;
    if (node.type === 'CallExpression') {
      const found = commandOf(node);
      if (found) {
        let keys = null;
        let unreadable = false;
        if (found.args && found.args.type === 'ObjectExpression') {
          keys = [];
          for (const p of found.args.properties) {
            const k = keyOf(p);
            if (k === null) unreadable = true;
            else keys.push(k);
          }
        }
        out.push({ name: found.name, keys, unreadable, line: found.line });
      }
    }
    for (const k of Object.keys(node)) {
      const v = node[k];
      if (k === 'loc' || !v || typeof v !== 'object') continue;
      if (Array.isArray(v)) v.forEach(visit); else visit(v);
    }
  };
  visit(parse(source));
  return out;
}

// The problems of one script against the list, each one sentence naming `file:line`.
export function checkScript(file, source, commands, firstLine = 1) {
  const problems = [];
  for (const call of commandCalls(source)) {
    const where = `${file}:${call.line + firstLine - 1}`;
    if (!Object.prototype.hasOwnProperty.call(commands, call.name)) {
      problems.push(`${where} calls ${call.name}, which is no command of the table or the page API`);
      continue;
    }
    if (call.unreadable) problems.push(`${where} calls ${call.name} with keys it cannot read (a spread or a computed key)`);
    for (const k of call.keys || []) {
      if (!commands[call.name].keys.includes(k)) problems.push(`${where} calls ${call.name} with key ${k}, which it never reads`);
    }
  }
  return problems;
}

// The scripts of the tree's pages: every script under ui/ and shared/ (but the list itself) and
// every inline script of a page, each as { file, text, firstLine } (the page line it starts on).
export function treeScripts(root = ROOT) {
  const out = [];
  for (const rel of filesUnder(root, ['ui', 'shared'], /\.(m?js|html)$/)) {
    if (rel === LIST) continue;
    const text = fs.readFileSync(path.join(root, rel), 'utf8');
    if (rel.endsWith('.html')) {
      for (const { text: body, line } of inlineScriptsAt(text)) out.push({ file: rel, text: body, firstLine: line });
    } else {
      out.push({ file: rel, text, firstLine: 1 });
    }
  }
  return out;
}

// The problems of the tree's pages against the list.
export function checkTree(root = ROOT, commands = loadCommands(root)) {
  return treeScripts(root).flatMap((s) => checkScript(s.file, s.text, commands, s.firstLine));
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const root = process.argv[2] ? path.resolve(process.argv[2]) : ROOT;
  const problems = checkTree(root);
  for (const p of problems) console.log(p);
  process.exit(problems.length ? 1 : 0);
}
