// The page scripts' lint (eslint, pinned in tools/lint, installed by scripts/install-deps): every
// script under ui/ and shared/ passes, and the rules refuse what they exist to refuse (a module
// reading another's global without declaring it, a top-level name nobody uses).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const { ESLint } = createRequire(path.join(root, 'tools/lint/package.json'))('eslint');
const eslint = new ESLint({ cwd: root, overrideConfigFile: path.join(root, 'tools/lint/eslint.config.mjs') });
const problems = (results) => results.flatMap((r) =>
  r.messages.map((m) => `${path.relative(root, r.filePath)}:${m.line} ${m.ruleId || 'fatal'} ${m.message}`));

test('every page script and shared module passes the lint', async () => {
  const results = await eslint.lintFiles(['ui', 'shared']);
  assert.ok(results.some((r) => r.filePath.endsWith(path.join('ui', 'studio', 'main.js'))), 'the Studio modules are linted');
  assert.ok(results.some((r) => r.filePath.endsWith(path.join('shared', 'clean.js'))), 'the shared modules are linted');
  assert.deepEqual(problems(results), []);
});

test('the rules refuse an undeclared read and an unused top-level name, and accept a declared one', async () => {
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
    const results = await eslint.lintText(code, { filePath: path.join(root, 'ui/studio/planted.js') });
    assert.deepEqual(problems(results).map((p) => p.replace(/^ui\/studio\/planted\.js:/, '')), want, code);
  }
});
