// The page bridge the Studio and Trimhall pages share: each page's sentence without the desktop,
// and one listen for both (a remover, or null without the shell or when the shell throws or refuses,
// so a page starts without its listener instead of stopping). Both pages are checked through the
// names their own code calls.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { makeEnv } from './support/page_env.mjs';
import { loadModules } from './support/page_modules.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// The page's own invoke and listen over `shell`: the page's module that binds the bridge, loaded
// with what it imports.
const BINDS = { trimhall: '/trimhall/base.js', studio: '/studio/native.js' };
async function pageBridge(page, shell) {
  const env = makeEnv({ url: `marlow://localhost/${page}.html`, shell: false });
  if (shell !== undefined) env.window.__MARLOW_SHELL__ = shell;
  const m = (await loadModules(env, [BINDS[page]])).get(BINDS[page]);
  return { invoke: m.invoke, listen: m.listen };
}

const SENTENCE = { studio: 'Not inside Marlow desktop', trimhall: 'Not running inside the Marlow desktop app' };

test('without the desktop each page rejects with its own sentence and listens to nothing', async () => {
  for (const page of ['studio', 'trimhall']) {
    for (const shell of [undefined, null, {}, { invoke: 1, listen: 'x' }]) {
      const w = await pageBridge(page, shell);
      await assert.rejects(w.invoke('kv_get', {}), { message: SENTENCE[page] }, page);
      assert.equal(await w.listen('marlow://drag-drop', () => {}), null, page);
    }
  }
});

test('a command reaches the shell with its arguments; a throwing shell rejects with its own error', async () => {
  for (const page of ['studio', 'trimhall']) {
    const seen = [];
    const w = await pageBridge(page, { invoke: (c, a) => {
      seen.push([c, a]);
      return c === 'kv_delete' ? Promise.reject(new Error('refused')) : 'ok';
    } });
    seen.length = 0; // what the page asked as it loaded (the Studio, its asset twin's address)
    assert.equal(await w.invoke('kv_get', { key: 'k' }), 'ok');
    assert.equal(await w.invoke('who_am_i'), 'ok');
    await assert.rejects(w.invoke('kv_delete', {}), { message: 'refused' });
    assert.deepEqual(JSON.parse(JSON.stringify(seen)), [['kv_get', { key: 'k' }], ['who_am_i', {}], ['kv_delete', {}]], page);
    const t = await pageBridge(page, { invoke: () => { throw new Error('no IPC'); } });
    await assert.rejects(t.invoke('kv_get', {}), { message: 'no IPC' }, page);
  }
});

test('a name or key the command table lacks is refused in the page, before the shell hears of it', async () => {
  for (const page of ['studio', 'trimhall']) {
    const seen = [];
    const w = await pageBridge(page, { invoke: (c) => { seen.push(c); return 'ok'; } });
    seen.length = 0;
    await assert.rejects(w.invoke('kv_gett', { namespace: 'n', key: 'k' }), { message: 'no command kv_gett in this build' }, page);
    await assert.rejects(w.invoke('kv_get', { namespace: 'n', kee: 'k' }), { message: 'command kv_get takes no key kee' }, page);
    assert.equal(await w.invoke('kv_get', { namespace: 'n', key: 'k' }), 'ok', page);
    assert.deepEqual(seen, ['kv_get'], page);
  }
});

test('listening: a remover that stops once, or null when the shell throws or refuses', async () => {
  const rows = [
    // [what the shell's listen does, what listen resolves to]
    ['answers a stop function', 'remover'],
    ['answers a promise of one', 'remover'],
    ['answers nothing', 'remover'],
    ['throws', null],
    ['rejects', null],
  ];
  for (const page of ['studio', 'trimhall']) {
    for (const [how, want] of rows) {
      let stopped = 0;
      const stop = () => { stopped += 1; };
      const shell = { listen: () => {
        if (how === 'throws') throw new Error('no listener');
        if (how === 'rejects') return Promise.reject(new Error('refused'));
        if (how === 'answers nothing') return undefined;
        return how === 'answers a stop function' ? stop : Promise.resolve(stop);
      } };
      const got = await (await pageBridge(page, shell)).listen('e', () => {});
      if (want === null) { assert.equal(got, null, `${page}: ${how}`); continue; }
      assert.equal(typeof got, 'function', `${page}: ${how}`);
      got();
      await new Promise((r) => setImmediate(r));
      assert.equal(stopped, how === 'answers nothing' ? 0 : 1, `${page}: ${how}`);
    }
    // A stop function that throws or rejects is already gone: the remover stays quiet.
    for (const bad of [() => { throw new Error('gone'); }, () => Promise.reject(new Error('gone'))]) {
      const off = await (await pageBridge(page, { listen: () => bad })).listen('e', () => {});
      assert.doesNotThrow(() => off(), page);
      await new Promise((r) => setImmediate(r));
    }
  }
});

test('under node the bridge is the same module, frozen', () => {
  const m = createRequire(import.meta.url)(path.join(root, 'ui/page-bridge.js'));
  assert.ok(Object.isFrozen(m));
  assert.deepEqual(Object.keys(m.create({ noApp: 'x' })).sort(), ['invoke', 'listen', 'ownEventTarget', 'shellApi']);
});
