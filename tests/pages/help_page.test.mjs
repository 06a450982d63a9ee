// The shortcut list and the help page that prints it: the list's helpers, which groups and rows a
// build prints, escaping, and the one sentence shown when the list did not load.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { makeEnv, run, value, inlineScript } from './support/page_env.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(import.meta.url);
const SHORTCUTS_PATH = path.join(root, 'ui/shortcuts.js');
const shortcuts = require(SHORTCUTS_PATH);
const MODULE = fs.readFileSync(SHORTCUTS_PATH, 'utf8');
const HTML = fs.readFileSync(path.join(root, 'ui/help.html'), 'utf8');
const [SCRIPT] = inlineScript(HTML);
const MISSING = 'The shortcut list did not load. Open Tools > Diagnostics, press Copy and send it to support.';

test('format prints the modifiers in order, then the key', () => {
  const cases = [
    [{ mods: ['cmd', 'shift'], key: 'E' }, '\u2318\u21e7E'],
    [{ mods: [], key: 'Space' }, 'Space'],
    [{ mods: ['ctrl', 'alt'], key: 'K' }, '\u2303\u2325K'],
    [{ mods: ['hyper'], key: 'X' }, 'hyperX'],
    [{ key: '?' }, '?'],
  ];
  for (const [row, want] of cases) assert.equal(shortcuts.format(row), want);
});

test('on this desktop Command reads Control and window-system keys are the desktop\u2019s', () => {
  const printed = shortcuts.rowsFor('app').map((r) => shortcuts.formatFor(r, 'linux'));
  assert.deepEqual(printed, ['Ctrl+Shift+E', 'Ctrl+Shift+S', 'Ctrl+Shift+C', 'Ctrl+Shift+N', 'Ctrl+R',
    'Ctrl+Alt+S', 'Ctrl+Alt+E', 'Ctrl+/', 'Ctrl+Q', 'Alt+`', 'Alt+F4', 'F10']);
  assert.equal(shortcuts.formatFor(shortcuts.ROWS[0], 'mac'), '\u2318\u21e7E');
  assert.equal(shortcuts.formatFor({ mods: ['cmd', 'ctrl'], key: 'F' }, 'linux'), 'Ctrl+F');
});

test('rows by group, menu rows and Studio router rows', () => {
  assert.equal(shortcuts.VERSION, 1);
  assert.deepEqual(shortcuts.GROUPS.map((g) => g.id), ['app', 'studio', 'trimhall']);
  assert.equal(shortcuts.rowsFor('app').length, 12);
  assert.equal(shortcuts.rowsFor('studio').length, 28);
  assert.deepEqual(shortcuts.rowsFor('trimhall'), []);
  assert.deepEqual(shortcuts.rowsFor('nope'), []);
  assert.deepEqual(shortcuts.menuRows().map((r) => r.menu), ['focus-main', 'open-studio', 'open-trimhall',
    'new-project', 'reload-window', 'add-sound', 'export-audio', 'open-help', 'quit-marlow']);
  assert.equal(shortcuts.studioRows().length, 28);
  const minus = shortcuts.ROWS.find((r) => r.what === 'Zoom out');
  assert.equal(minus.key, '\u2212');
  assert.deepEqual(minus.js, ['-']);
  assert.deepEqual(shortcuts.ROWS.find((r) => r.what === 'Zoom in').js, ['=', '+']);
});

function page({ build, module = true }) {
  const env = makeEnv({ url: 'marlow://localhost/help.html', html: HTML, shell: false });
  if (build !== undefined) run(env, `window.__FENWICK_DESKTOP__ = ${JSON.stringify({ build })}`);
  if (module) run(env, MODULE, 'shortcuts.js');
  run(env, SCRIPT, 'help.html');
  return env;
}

const sections = (env) => value(env, `Array.prototype.map.call(document.querySelectorAll('section'), function (s) {
  return { group: s.getAttribute('data-group'),
    caption: s.querySelector('.caption').textContent,
    note: (s.querySelector('.note') || { textContent: null }).textContent,
    keys: Array.prototype.map.call(s.querySelectorAll('.cap'), function (c) { return c.textContent; }),
    tags: s.querySelectorAll('.tag').length };
})`);

test('this build prints only the keys of every window: seven rows, three of them the desktop\u2019s', () => {
  const got = sections(page({ build: { surfaces: false } }));
  assert.deepEqual(got, [{ group: 'app', caption: 'Every window', note: 'These work from every window.',
    keys: ['Ctrl+Shift+E', 'Ctrl+R', 'Ctrl+/', 'Ctrl+Q', 'Alt+`', 'Alt+F4', 'F10'], tags: 3 }]);
});

test('a build that shows its surfaces, or no bridge object at all, prints every group', () => {
  for (const build of [{ surfaces: true }, undefined, { surfaces: 'false' }]) {
    const got = sections(page({ build }));
    assert.deepEqual(got.map((s) => s.group), ['app', 'studio', 'trimhall'], JSON.stringify(build));
    assert.equal(got[0].keys.length, 12);
    assert.match(got[0].note, /^These work from the Editor, Studio and Trimhall\./);
    assert.equal(got[1].keys.length, 28);
    assert.deepEqual(got[2].keys, []);  // a caption and a note, no table
    assert.match(got[2].note, /^Trimhall is driven by its buttons/);
  }
});

test('texts are escaped before they become markup', () => {
  const env = makeEnv({ url: 'marlow://localhost/help.html', html: HTML, shell: false });
  run(env, MODULE, 'shortcuts.js');
  run(env, `window.MarlowShortcuts.GROUPS[0].title = '<img src=x onerror=alert(1)>&"';`);
  run(env, SCRIPT, 'help.html');
  assert.equal(value(env, `document.querySelectorAll('img').length`), 0);
  assert.equal(value(env, `document.querySelector('.caption').textContent`), '<img src=x onerror=alert(1)>&"');
});

test('without the list the sheet says so instead of looking empty', () => {
  const env = page({ build: { surfaces: false }, module: false });
  assert.equal(value(env, `document.getElementById('sheet').textContent`), MISSING);
  assert.equal(value(env, `document.querySelectorAll('section').length`), 0);
});
