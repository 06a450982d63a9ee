// The scripts' lint (eslint, pinned in tools/lint, installed by scripts/install-deps): every
// script the program ships passes (the pages and shared modules, the injected page scripts, the
// renderer's page, the node sidecars), and the rules refuse what they exist to refuse (a module
// reading another's global without declaring it, a top-level name nobody uses, a node script
// reading a browser's name).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { inlineScriptsAt } from '../pages/support/page_env.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const { ESLint } = createRequire(path.join(root, 'tools/lint/package.json'))('eslint');
const eslint = new ESLint({ cwd: root, overrideConfigFile: path.join(root, 'tools/lint/eslint.config.mjs') });
const problems = (results) => results.flatMap((r) =>
  r.messages.map((m) => `${path.relative(root, r.filePath)}:${m.line} ${m.ruleId || 'fatal'} ${m.message}`));

const SHIPPED = ['ui', 'shared', 'src/shell/scripts', 'src/platform/bridge', 'render', 'sidecar'];

test('every script the program ships passes the lint', async () => {
  const results = await eslint.lintFiles(SHIPPED);
  for (const file of ['ui/studio/main.js', 'ui/trimhall/main.js', 'shared/clean.js', 'src/shell/scripts/desktop-injection.js',
    'src/platform/bridge/page_api.js', 'render/composition.js', 'render/render-cli.mjs', 'sidecar/markers_export.mjs']) {
    assert.ok(results.some((r) => r.filePath === path.join(root, file)), `${file} is linted`);
  }
  assert.deepEqual(problems(results), []);
});

// A page's inline script runs after the page's script files, in the page's one scope: it is linted
// as a page module of its own, on its page's line numbers, declaring what it reads from those files.
async function lintInline(page, html) {
  const out = [];
  for (const { text, line } of inlineScriptsAt(html)) {
    const filePath = path.join(root, 'ui', `${path.basename(page, '.html')}.inline.js`);
    const results = await eslint.lintText('\n'.repeat(line - 1) + text, { filePath });
    out.push(...problems(results).map((p) => p.replace(/^ui\/[^:]*\.inline\.js:/, `${page}:`)));
  }
  return out;
}

test("every page's inline script passes the lint", async () => {
  const pages = fs.readdirSync(path.join(root, 'ui')).filter((f) => f.endsWith('.html'));
  const linted = [];
  const found = [];
  for (const page of pages) {
    const html = fs.readFileSync(path.join(root, 'ui', page), 'utf8');
    if (inlineScriptsAt(html).length) linted.push(page);
    found.push(...await lintInline(`ui/${page}`, html));
  }
  for (const page of ['consent.html', 'diagnostics.html', 'help.html', 'index.html']) assert.ok(linted.includes(page), `${page} is linted`);
  assert.deepEqual(found, []);
  // And it refuses on a page what it refuses in a file, on the page's own line.
  const planted = '<p>\n<script src="/shortcuts.js"></script>\n<script>\n\'use strict\';\nshortcutRows.length;\nfunction idle() {}\n</script>\n';
  assert.deepEqual(await lintInline('ui/planted.html', planted), [
    "ui/planted.html:5 no-undef 'shortcutRows' is not defined.",
    "ui/planted.html:6 no-unused-vars 'idle' is defined but never used.",
  ]);
});

test('a classic script: the rules refuse an undeclared read and an unused top-level name, and accept a declared one', async () => {
  const rows = [
    // [the planted module, the problems the lint must report]
    ["'use strict';\nstate.ui.t = 0;\n", ["2 no-undef 'state' is not defined."]],
    ["'use strict';\n/* global state -- studio/state.js */\nstate.ui.t = 0;\n", []],
    ["'use strict';\nfunction nobodyCalls() { return 1; }\n", ["2 no-unused-vars 'nobodyCalls' is defined but never used."]],
    ["'use strict';\n/* exported offered */\nfunction offered() { return 1; }\n", []],
    ["'use strict';\n/* global unusedHere -- studio/state.js */\n", ["2 no-unused-vars 'unusedHere' is defined but never used."]],
    ["'use strict';\ndocument.title = window.location.href;\n", []],
  ];
  for (const [code, want] of rows) {
    const results = await eslint.lintText(code, { filePath: path.join(root, 'ui/planted.js') });
    assert.deepEqual(problems(results).map((p) => p.replace(/^ui\/planted\.js:/, '')), want, code);
  }
});

test("a sidecar runs under node: node's names pass, a browser's and an unused import do not", async () => {
  const rows = [
    // [the planted sidecar, the problems the lint must report]
    ['import fs from "node:fs";\nprocess.stdout.write(String(fs.existsSync(Buffer.from("x").toString())));\n', []],
    ['document.title = "x";\n', ["1 no-undef 'document' is not defined."]],
    ['import { join } from "node:path";\nexport const x = 1;\n', ["1 no-unused-vars 'join' is defined but never used."]],
  ];
  for (const [code, want] of rows) {
    const results = await eslint.lintText(code, { filePath: path.join(root, 'sidecar/planted.mjs') });
    assert.deepEqual(problems(results).map((p) => p.replace(/^sidecar\/planted\.mjs:/, '')), want, code);
  }
});

test('a page of modules reads only what its files import, and never assigns an import', async () => {
  const rows = [
    // [the planted module, the problems the lint must report]
    ['state.clips = [];\n', ["1 no-undef 'state' is not defined."]],
    ["import { state } from './base.js';\nstate.clips = [];\n", []],
    ["import { state } from './base.js';\nstate = null;\nstate.clips = [];\n", ["2 no-import-assign 'state' is read-only."]],
    ["import { state, unused } from './base.js';\nstate.clips = [];\n", ["1 no-unused-vars 'unused' is defined but never used."]],
  ];
  for (const page of ['trimhall', 'studio']) {
    for (const [code, want] of rows) {
      const results = await eslint.lintText(code, { filePath: path.join(root, `ui/${page}/planted.js`) });
      assert.deepEqual(problems(results).map((p) => p.replace(/^ui\/\w+\/planted\.js:/, '')), want, `${page}: ${code}`);
    }
  }
});
