// The import check of the pages whose files are ES modules (tools/lint/page_imports.mjs): the Trimhall's
// and the Studio's graphs pass it, and it refuses what it exists to refuse, on small graphs planted here.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const { checkImports, checkPage, pageModules } = await import(path.join(root, 'tools/lint/page_imports.mjs'));

test("the pages' modules import only files that exist and names they export, with no cycle, and every one is imported", () => {
  for (const page of ['ui/trimhall.html', 'ui/studio.html']) assert.deepEqual(checkPage(path.join(root, page)), [], page);
});

test('a cycle, a missing file, a name not exported and a file nothing imports are refused; a clean graph passes', () => {
  const html = '<script src="/crash-report.js"></script>\n<script type="module">\nimport { start } from \'/p/main.js\';\nstart();\n</script>\n';
  const entries = pageModules(html, '/p.html');
  assert.deepEqual(entries.map((e) => e.address), ['/p.html']);
  const lib = '(function (root) { root.MarlowLib = {}; })(window);\n';
  const rows = [
    // [what it shows, the page's files by address, its own folder's files, the problems]
    ['clean: each builds on the ones before it', {
      '/lib.js': lib,
      '/p/a.js': "import '../lib.js';\nexport function one() { return window.MarlowLib; }\n",
      '/p/b.js': "import { one } from './a.js';\nexport function two() { return one(); }\n",
      '/p/main.js': "import { one } from './a.js';\nimport { two } from './b.js';\nexport function start() { return one() && two(); }\n",
    }, ['/p/a.js', '/p/b.js', '/p/main.js'], []],
    ['a cycle of three files, even through calls made only later', {
      '/p/a.js': "import { three } from './c.js';\nexport function one() { return three(); }\n",
      '/p/b.js': "import { one } from './a.js';\nexport function two() { return one(); }\n",
      '/p/c.js': "import { two } from './b.js';\nexport function three() { return two(); }\n",
      '/p/main.js': "import { one } from './a.js';\nexport function start() { return one(); }\n",
    }, [], ['a cycle among /p/a.js, /p/c.js, /p/b.js']],
    ['a file that imports itself', {
      '/p/main.js': "import { start as again } from './main.js';\nexport function start() { return again; }\n",
    }, [], ['a cycle among /p/main.js']],
    ['a file no folder holds, a name its file does not export, a named import of a classic module', {
      '/lib.js': lib,
      '/p/main.js': "import { gone } from './gone.js';\nimport { MarlowLib } from '../lib.js';\nimport { two } from './a.js';\n" +
        'export function start() { return gone + MarlowLib + two; }\n',
      '/p/a.js': 'export function one() { return 1; }\n',
    }, [], ['/p/main.js:1 imports /p/gone.js, which no page folder holds',
      '/p/main.js:2 imports MarlowLib from /lib.js, which does not export it',
      '/p/main.js:3 imports two from /p/a.js, which does not export it']],
    ["a file in the page's folder that nothing imports", {
      '/p/main.js': 'export function start() { return 1; }\n',
      '/p/left.js': 'export function left() { return 1; }\n',
    }, ['/p/main.js', '/p/left.js'], ["/p/left.js is in the page's folder, but nothing imports it"]],
  ];
  for (const [what, files, own, want] of rows) {
    assert.deepEqual(checkImports(entries, (a) => files[a] ?? null, own), want, what);
  }
});
