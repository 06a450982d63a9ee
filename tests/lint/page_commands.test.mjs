// The pages' command calls against the list made from the command table (ui/page-commands.js,
// tools/lint/page_commands.mjs): the tree's pages pass, and a made-up name or key is refused, by
// the build's check where a page writes it and by the list itself where a page calls it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const { checkScript, checkTree, commandCalls, loadCommands, treeScripts } = await import(path.join(root, 'tools/lint/page_commands.mjs'));
const LIST = createRequire(import.meta.url)(path.join(root, 'ui/page-commands.js'));
const commands = loadCommands(root);

test("every command a page calls, in its files and its inline scripts, is in the table with the keys it writes", () => {
  assert.deepEqual(checkTree(root, commands), []);
  // The check sees the calls of every form the pages use, in files and in inline scripts.
  const scripts = treeScripts(root);
  const seen = (file, name) => scripts.some((s) => s.file === file && commandCalls(s.text).some((c) => c.name === name));
  assert.ok(seen('ui/studio/session.js', 'kv_write_all'), 'a Studio call');
  assert.ok(seen('ui/trimhall/pod.js', 'trimhall_anglecut'), 'a Trimhall call');
  assert.ok(seen('ui/session-ui.js', 'who_am_i'), 'a shared module calling without arguments');
  assert.ok(seen('ui/offline-card.js', 'studio_open_window'), 'a shared caller handed the page\'s invoke');
  assert.ok(seen('ui/consent.html', 'machine_profile'), 'an inline script');
});

test('a made-up name, a made-up key and keys it cannot read are refused where a page writes them', () => {
  const rows = [
    // [what it shows, the planted script, the problems]
    ['a call as written today', "invoke('kv_put', { namespace: 'n', key: 'k', value: 'v' });\n", []],
    ['a made-up name', "invoke('kv_putt', { namespace: 'n' });\n",
      ['p.js:1 calls kv_putt, which is no command of the table or the page API']],
    ['a made-up key', "\ninvoke('kv_get', { namespace: 'n', key: 'k', keys: 'x' });\n",
      ['p.js:2 calls kv_get with key keys, which it never reads']],
    ['a quoted key, on a method of the shell', "s.invoke('kv_get', { 'namespace': 'n', 'Key': 'k' });\n",
      ['p.js:1 calls kv_get with key Key, which it never reads']],
    ["a shared caller handed the page's invoke", "call(invoke, 'studio_open_windows', {});\n",
      ['p.js:1 calls studio_open_windows, which is no command of the table or the page API']],
    ['a spread and a computed key', "call('kv_get', { ...rest });\ncall('kv_get', { [k]: 1 });\n",
      ['p.js:1 calls kv_get with keys it cannot read (a spread or a computed key)',
        'p.js:2 calls kv_get with keys it cannot read (a spread or a computed key)']],
    ['a page API command and its keys', "invoke('plugin:window|set_focus', { label: 'x' });\ninvoke('plugin:window|set_focus', { lable: 'x' });\n",
      ['p.js:2 calls plugin:window|set_focus with key lable, which it never reads']],
    ["the list's own way to call, and a function's call that is none", "MarlowCommands.call(s, 'who_am_i', {});\n" +
      "window.MarlowCommands.call(s, 'kv_gett', {});\nObject.prototype.hasOwnProperty.call(s, 'briefSelection');\n",
      ['p.js:2 calls kv_gett, which is no command of the table or the page API']],
    ['a module', "import { x } from './x.js';\nexport const y = () => invoke('who_am_ii');\n",
      ['p.js:2 calls who_am_ii, which is no command of the table or the page API']],
  ];
  for (const [what, source, want] of rows) assert.deepEqual(checkScript('p.js', source, commands), want, what);
  // On an inline script, on its page's line.
  assert.deepEqual(checkScript('ui/x.html', "\ncall('kv_gett');\n", commands, 40),
    ['ui/x.html:41 calls kv_gett, which is no command of the table or the page API']);
});

test('the list refuses a made-up name or key where a page calls it, and lets every real call through', () => {
  assert.equal(LIST.refusal('kv_put', { namespace: 'n', key: 'k', value: 'v' }), null);
  assert.equal(LIST.refusal('who_am_i'), null);
  assert.equal(LIST.refusal('plugin:webview|asset_loopback_base', {}), null);
  assert.equal(LIST.refusal('kv_putt', {}), 'no command kv_putt in this build');
  assert.equal(LIST.refusal('constructor', {}), 'no command constructor in this build');
  assert.equal(LIST.refusal('kv_put', { namespace: 'n', key: 'k', valu: 'v' }), 'command kv_put takes no key valu');
  // What the native side judges (the type of the arguments) stays its own.
  assert.equal(LIST.refusal('kv_put', [1]), null);
  // Its way to call: the shell hears only a call the list holds; a refusal throws, as the shell's own would.
  const heard = [];
  const shell = { invoke: (name, args) => { heard.push(name); return `answer of ${name}`; } };
  assert.equal(LIST.call(shell, 'kv_get', { namespace: 'n', key: 'k' }), 'answer of kv_get');
  assert.throws(() => LIST.call(shell, 'kv_gett', {}), { message: 'no command kv_gett in this build' });
  assert.throws(() => LIST.call(shell, 'kv_get', { namespace: 'n', keys: 'k' }), { message: 'command kv_get takes no key keys' });
  assert.deepEqual(heard, ['kv_get']);
  // The list is the table's: the editor column and the keys as the rows read them.
  assert.deepEqual(LIST.commands.kv_put, { keys: ['namespace', 'key', 'value'], editor: false });
  assert.equal(LIST.commands.editor_local_list.editor, true);
  assert.ok(Object.isFrozen(LIST.commands) && Object.isFrozen(LIST.commands.kv_put.keys));
});

// The build's own check that the checked-in list is the table's (marlow-command-list, named by
// the test run; run by hand without it, this part is skipped).
test('a list that differs from the table is refused, with how to refresh it', { skip: !process.env.MARLOW_COMMAND_LIST }, () => {
  const tool = process.env.MARLOW_COMMAND_LIST;
  const template = path.join(root, 'src/shell/page_commands.js.in');
  const fresh = spawnSync(tool, ['--template', template, '--check', path.join(root, 'ui/page-commands.js')], { encoding: 'utf8' });
  assert.equal(fresh.status, 0, fresh.stderr);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'page-commands-'));
  try {
    const stale = path.join(dir, 'page-commands.js');
    fs.writeFileSync(stale, fs.readFileSync(path.join(root, 'ui/page-commands.js'), 'utf8').replace('"kv_put"', '"kv_putt"'));
    const r = spawnSync(tool, ['--template', template, '--check', stale], { encoding: 'utf8' });
    assert.equal(r.status, 1);
    assert.match(r.stderr, /is not the list the command table makes: refresh it with marlow-command-list/);
    const written = spawnSync(tool, ['--template', template, '--out', stale], { encoding: 'utf8' });
    assert.equal(written.status, 0, written.stderr);
    assert.equal(fs.readFileSync(stale, 'utf8'), fs.readFileSync(path.join(root, 'ui/page-commands.js'), 'utf8'));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// What a page does with each command it calls: reads the answer the real program recorded
// (tests/fixtures/native-answers/<name>[.<case>].json, made and checked by tests/shell/
// marlow_ipc_test.cpp and the owners' tests), ignores it, or reads an answer no test machine can
// give, for the reason written here.
const ANSWER_NOT_READ = [
  'kv_put', 'kv_delete', 'kv_write_all', 'log_bridge_event', 'quit_flush_done', 'surface_title_set', 'studio_open_window',
  'open_licenses', 'session_pair_cancel', 'session_sign_out', 'plugin:window|unminimize', 'plugin:window|set_focus',
];
const NOT_RECORDABLE = {
  session_verify: 'a paired session, checked with the Fenwick server',
  session_pair_start: 'the Fenwick server starting a pairing',
  session_api_post: 'the Fenwick server answering a route',
  'plugin:webview|asset_loopback_base': "a window's media listener, which only the real window runs",
  trimhall_ensure_model: 'a model download',
  trimhall_ensure_browser: "the video renderer's download",
  trimhall_transcribe: 'the speech model',
  perception_analyze: 'the speech model and the perception analyzers',
  trimhall_select_clips: 'the clip selection tools over a transcript',
  trimhall_stylegauge: 'the picture tools',
  trimhall_track_subject: 'the picture tools',
  trimhall_multicam_prescan: 'the face reader',
  studio_master_measure: 'a programme of real sources, measured by the master pass',
  studio_mix_timeline: 'a mix plan of real sources',
  studio_export: 'a full render',
  studio_export_interchange: 'a full render beside it',
  trimhall_render_clip: 'a clip render',
  trimhall_render_clip_fast: 'a clip render',
};

test('every answer a page reads is recorded from the real program, or says why no test machine can give it', () => {
  const recorded = new Set(fs.readdirSync(path.join(root, 'tests/fixtures/native-answers'))
    .map((f) => f.replace(/\.json$/, '').split('.')[0]));
  const called = new Set(treeScripts(root).flatMap((s) => commandCalls(s.text).map((c) => c.name)));
  const unaccounted = [...called].filter((name) => !recorded.has(name.replace(/[:|]/g, '_')) &&
    !ANSWER_NOT_READ.includes(name) && !Object.prototype.hasOwnProperty.call(NOT_RECORDABLE, name));
  assert.deepEqual(unaccounted, []);
  // Nothing is said of a command no page calls any more.
  const stale = [...ANSWER_NOT_READ, ...Object.keys(NOT_RECORDABLE)].filter((name) => !called.has(name));
  assert.deepEqual(stale, []);
});
