// The load-order check of the pages' classic scripts (tools/lint/load_order.mjs): the Studio's
// files pass it, and it refuses what it exists to refuse, on small pages planted here.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const { checkLoadOrder, checkPage } = await import(path.join(root, 'tools/lint/load_order.mjs'));

test("the Studio's files read only from files loaded before them, with no cycle and true headers", () => {
  assert.deepEqual(checkPage(path.join(root, 'ui/studio.html'), { checked: 'studio/' }), []);
});

test('a later-file read, a cycle, a wrong header and a twice-offered name are refused; a clean set passes', () => {
  const shared = { name: 'lib.js', source: '(function (root) { root.MarlowLib = {}; })(this);\n' };
  const a = (body) => ({ name: 'p/a.js', source: `'use strict';\n${body}` });
  const b = (body) => ({ name: 'p/b.js', source: `'use strict';\n${body}` });
  const c = (body) => ({ name: 'p/c.js', source: `'use strict';\n${body}` });
  const rows = [
    // [what it shows, the page's files in load order, the problems]
    ['clean: each reads only what loaded before it', [shared,
      a('/* global MarlowLib -- lib.js */\nfunction one() { return MarlowLib; }\n'),
      b('/* global one -- p/a.js */\nfunction two() { return one(); }\n'),
      c('/* global one -- p/a.js */\n/* global two -- p/b.js */\nvar three = function () { return one() + two(); };\n')], []],
    ['a read of a later file, even inside a function', [shared,
      a('function one() { return 1; }\nfunction early() { return two(); }\n'),
      b('function two() { return 2; }\n')],
    ['p/a.js:3 reads two from p/b.js, which loads after it']],
    ['a cycle of three files', [
      a('function one() { return three(); }\n'),
      b('function two() { return one(); }\n'),
      c('function three() { return two(); }\n')],
    ['p/a.js:2 reads three from p/c.js, which loads after it', 'a cycle among p/a.js, p/b.js, p/c.js']],
    ['a header naming the wrong file, one naming no file of the page, a name nobody offers', [shared,
      a('function one() { return 1; }\n'),
      b('/* global one -- p/c.js */\n/* global two -- p/gone.js */\n/* global MarlowNone -- lib.js */\nfunction two() { return one(); }\n'),
      c('function three() { return 3; }\n')],
    ['p/b.js:2 says one comes from p/c.js, but p/a.js offers it',
      'p/b.js:3 names p/gone.js, which the page does not load',
      'p/b.js:4 says MarlowNone comes from lib.js, but no file offers it']],
    ['one name offered by two files', [a('var seek = 1;\n'), b('function seek() { return 2; }\n')],
      ['seek is offered by both p/a.js and p/b.js']],
  ];
  for (const [what, scripts, want] of rows) assert.deepEqual(checkLoadOrder(scripts, 'p/'), want, what);
});
