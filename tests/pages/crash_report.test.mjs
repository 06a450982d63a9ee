// The local pages' crash log: what redaction strips (and what it keeps), the report's members, the
// opt-in read from the first-run record, the bounded log, a burst of errors, and a page without
// the shell's page API.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { makeEnv, run, value, flush } from './support/page_env.mjs';
import { recordedAnswer } from './support/recorded_answers.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(import.meta.url);
const MODULE_PATH = path.join(root, 'ui/crash-report.js');
const crash = require(MODULE_PATH);
const MODULE = fs.readFileSync(MODULE_PATH, 'utf8');

test('redaction strips paths, addresses and file names and keeps the rest', () => {
  const cases = [
    ['Failed: /Users/ana/Movies/Interview final.mov', 'Failed: <path> <file>'],
    ['decoder failed on ep10_A.mp4 (bad header)', 'decoder failed on <file> (bad header)'],
    ['Failed to open My Client Interview (final).mov', 'Failed to open <file>'],
    ['file:///private/tmp/x.wav', '<path>'],
    ['asset://localhost/a.png', '<path>'],
    ['BLOB:https://x/1', '<path>'],
    ['see ~/Desktop/notes.txt', 'see <path>'],
    ['at f (/Applications/App/Contents/x.js:10:5)', 'at f (<path>:10:5)'],
    ['the movie was short', 'the movie was short'],
    ['a mp4 file and a .mov extension', 'a mp4 file and a .mov extension'],
    ['Movie.MP4 and clip.Wav', '<file> and <file>'],
    // This desktop's own top folders.
    ['ENOENT:/home/ana/x', 'ENOENT:<path>'],
    ['open /media/ana/CARD/DCIM failed', 'open <path> failed'],
    ['at g (/usr/lib/marlow/app.js:1:2)', 'at g (<path>:1:2)'],
    ['cp /mnt/nas/raw,/run/user/1000/doc', 'cp <path>,<path>'],
    ['/root/.config/x and /opt/marlow/bin and /srv/a and /etc/passwd', '<path> and <path> and <path> and <path>'],
    // Other absolute paths go by the start-of-path rule.
    ['x=/data/shoots/day1', 'x=<path>'],
    ['["/weird/place"]', '["<path>"]'],
    ['ratio 3/4 and a/b stay', 'ratio 3/4 and a/b stay'],
    ['', ''],
  ];
  for (const [input, want] of cases) assert.equal(crash.redact(input), want, JSON.stringify(input));
  assert.equal(crash.redact(null), '');
  assert.equal(crash.redact(undefined), '');
  assert.equal(crash.redact(42), '42');
  assert.equal(crash.redact(NaN), 'NaN');
  assert.equal(crash.redact({ toString() { throw new Error('no'); } }), 'unprintable value');
});

// The program's own crash reports run this table too (tests/account/crash_redact_test.cpp): a page's
// log says no more than a native report. Bytes that are not UTF-8 reach a page as the shell hands
// text over, each invalid byte as U+FFFD.
const TABLE = JSON.parse(fs.readFileSync(path.join(root, 'tests/fixtures/crash-redaction/cases.json'), 'utf8'));
const tableText = (t) => (typeof t === 'string' ? t
  : t.hex !== undefined ? Buffer.from(t.hex, 'hex').toString('utf8')
    : t.parts.map(([s, n]) => s.repeat(n)).join(''));

test('redaction answers every row of the table the native reports run', () => {
  const sections = new Set();
  for (const c of TABLE.cases) {
    const person = c.person ? TABLE.people[c.person] : undefined;
    assert.equal(crash.redact(tableText(c.in), person), tableText(c.out), JSON.stringify(c.in).slice(0, 200));
    sections.add(c.section);
  }
  assert.deepEqual([...sections].sort(), ['hostile', 'person', 'rules']);
  // What only a page can hold: halves of a surrogate pair, read as U+FFFD like any unreadable byte.
  assert.equal(crash.redact('\ud800/home/a/b \udc00x'), '\ufffd<path> \ufffdx');
  assert.equal(crash.redact('\ud83c\udfac take.mov'), '\ud83c\udfac <file>');
  // A person that is no record names nobody.
  for (const p of [null, 'alice', 7, { home: 42, login: ['alice'] }, { get home() { throw new Error('trap'); } }]) {
    assert.equal(crash.redact('user alice at /workspace/alice', p), 'user alice at <path>', String(p));
  }
  // A report built with the person's names loses them in every text member.
  const alice = TABLE.people.alice;
  const r = crash.build({ message: 'alice: cannot read /workspace/alice/a', stack: 'Error\n    at f (/workspace/alice/x.js:1:1) for alice' },
    { surface: 'studio', at: '2026-01-01T00:00:00.000Z', person: alice });
  assert.equal(r.message, '<user>: cannot read <path>');
  assert.equal(r.stack, 'Error\n    at f (<path>:1:1) for <user>');
});

test('reports carry the redacted message, twelve stack lines and the meta', () => {
  const at = '2026-01-02T03:04:05.678Z';
  const meta = { surface: 'studio', app_version: '1.4.2', os: 'Linux', at };
  const err = new Error('cannot read /home/ana/secret/cut.edl');
  err.stack = ['Error: cannot read /home/ana/secret/cut.edl',
    ...Array.from({ length: 20 }, (_, i) => `    at f${i} (file:///home/ana/app/x.js:${i}:1)`)].join('\r\n');
  const r = crash.build(err, meta);
  assert.deepEqual(Object.keys(r), ['at', 'surface', 'message', 'stack', 'app_version', 'os']);
  assert.equal(r.at, at);
  assert.equal(r.surface, 'studio');
  assert.equal(r.message, 'cannot read <path>');
  const lines = r.stack.split('\n');
  assert.equal(lines.length, 12);
  assert.equal(lines[0], 'Error: cannot read <path>');
  assert.equal(lines[11], '    at f10 (<path>)');
  assert.doesNotMatch(r.stack, /ana|\r/);
  assert.equal(r.app_version, '1.4.2');
  assert.equal(r.os, 'Linux');
});

test('non-Error values make reports too', () => {
  const meta = { at: '2026-01-01T00:00:00.000Z' };
  const cases = [
    // value, message, stack
    ['boom', 'boom', ''],
    [{ reason: 'gone: /tmp/x.wav' }, 'gone: <path>', ''],
    [{ message: 12 }, '12', ''],
    [undefined, '', ''],
    [null, '', ''],
    [{}, '', ''],
    [7, '7', ''],
    [Symbol('s'), 'Symbol(s)', ''],
    [{ get message() { throw new Error('trap'); }, stack: 5 }, '[object Object]', ''],
    [{ message: 'ok', stack: 'one\ntwo /home/a/b.mov' }, 'ok', 'one\ntwo <path>'],
  ];
  for (const [v, message, stack] of cases) {
    const r = crash.build(v, meta);
    assert.equal(r.message, message, String(message));
    assert.equal(r.stack, stack);
    assert.equal(r.app_version, 'unknown');
    assert.equal(r.os, '');
    assert.equal(r.surface, '');
  }
  assert.match(crash.build('x').at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
});

test('a megabyte token is cut before redaction and leaves no half of a name behind', () => {
  const token = 'a'.repeat(1 << 20);
  const started = process.hrtime.bigint();
  const r = crash.build({ message: 'bad ' + token + '.mov', stack: token + '\n' + token }, {});
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  assert.ok(r.message.length < 4096 && r.stack.length < 16384, `${r.message.length} ${r.stack.length}`);
  assert.equal(r.message, 'bad \u2026');
  assert.doesNotMatch(r.stack, /a{100}/);
  assert.ok(seconds < 120, `took ${seconds}s`); // a guard against a hang, not a speed check
  // A name that straddles the cut is dropped whole rather than left half-known.
  const long = 'x '.repeat(995) + 'Private_Client_Name_Long.mov';
  assert.equal(crash.build({ message: long }, {}).message, 'x '.repeat(995) + '\u2026');
});

// A page with the module loaded, the first-run record and the log in a store the test reads.
function page({ record, title = 'Trimhall', shell = true, version = '2.0.1', store = {}, who } = {}) {
  const kv = { 'consent/first-run': record, ...store };
  const answers = {
    kv_get: (a) => { const v = kv[`${a.namespace}/${a.key}`]; return v === undefined ? null : v; },
    kv_put: (a) => { kv[`${a.namespace}/${a.key}`] = a.value; return null; },
    'plugin:app|version': version,
  };
  if (who !== undefined) answers.crash_log_person = who;
  const env = makeEnv({ url: 'marlow://localhost/trimhall.html', shell, html: `<html><head><title>${title}</title></head><body></body></html>`, answers });
  env.kv = kv;
  env.window.navigator.userAgent = 'Mozilla/5.0 (X11; Linux x86_64)';
  run(env, MODULE, 'crash-report.js');
  return env;
}

const log = (env) => (env.kv['crash/reports'] === undefined ? null : JSON.parse(env.kv['crash/reports']));
const throwIn = (env, error) => env.window.dispatchEvent(Object.assign(new Event('error'), { error, message: 'm' }));

test('the log is on only for an exactly true crash_reports', async () => {
  const cases = [
    [JSON.stringify({ crash_reports: true }), true],
    [JSON.stringify({ crash_reports: 'yes' }), false],
    [JSON.stringify({ crash_reports: 'false' }), false],
    [JSON.stringify({ crash_reports: 1 }), false],
    [JSON.stringify({ crash_reports: false, crash_send: true }), false],
    ['{not json', false],
    ['', false],
    [undefined, false],
    [JSON.stringify([true]), false],
    ['null', false],
  ];
  for (const [record, on] of cases) {
    const env = page({ record });
    await flush();
    throwIn(env, new Error('x'));
    await flush();
    assert.equal(log(env) !== null, on, String(record));
  }
});

test('an opted-in page stores a redacted report with its surface, version and platform', async () => {
  const env = page({ record: JSON.stringify({ crash_reports: true }), title: 'Marlow Studio' });
  await flush();
  throwIn(env, new Error('could not open /home/ana/Day 1.mov'));
  env.window.dispatchEvent(Object.assign(new Event('unhandledrejection'), { reason: 'boom' }));
  env.window.dispatchEvent(new Event('unhandledrejection'));
  env.window.dispatchEvent(Object.assign(new Event('error'), { message: 'Script error at /tmp/y.js' }));
  await flush();
  const got = log(env);
  assert.deepEqual(got.map((r) => r.message), ['could not open <path> <file>', 'boom', '', 'Script error at <path>']);
  for (const r of got) {
    assert.equal(r.surface, 'studio');
    assert.equal(r.app_version, '2.0.1');
    assert.equal(r.os, 'Linux');
  }
  assert.equal(got[1].stack, '');
  // Asked once, for every report.
  assert.equal(env.calls.filter((c) => c.command === 'plugin:app|version').length, 1);
});

test('the log keeps the last 20, a burst loses none, and a second install adds no listeners', async () => {
  const old = Array.from({ length: 19 }, (_, i) => ({ message: `old ${i}` }));
  const env = page({ record: JSON.stringify({ crash_reports: true }), store: { 'crash/reports': JSON.stringify(old) } });
  await flush();
  assert.equal(value(env, 'window.__marlowCrashInstalled'), true);
  assert.equal(await run(env, `MarlowCrash.install('studio')`), false);
  for (let i = 0; i < 3; i++) throwIn(env, new Error(`new ${i}`));
  await flush();
  await flush();
  const got = log(env);
  assert.equal(got.length, 20);
  assert.deepEqual(got.slice(-3).map((r) => r.message), ['new 0', 'new 1', 'new 2']);
  assert.equal(got[0].message, 'old 2');
  assert.equal(got.filter((r) => r.surface === 'trimhall').length, 3);
});

test('a stored log that is not a list is replaced; a failing store raises nothing', async () => {
  for (const stored of ['{"a":1}', 'garbage', '"text"', '12']) {
    const env = page({ record: JSON.stringify({ crash_reports: true }), store: { 'crash/reports': stored } });
    await flush();
    throwIn(env, new Error('one'));
    await flush();
    assert.deepEqual(log(env).map((r) => r.message), ['one'], stored);
  }
  const env = page({ record: JSON.stringify({ crash_reports: true }) });
  env.answers.kv_put = new Error('disk full');
  await flush();
  throwIn(env, new Error('lost'));
  await flush();
  assert.deepEqual(env.errors, []);
});

test('without the shell the log stays off and the version is unknown, asked once', async () => {
  const env = page({ record: JSON.stringify({ crash_reports: true }), shell: false });
  await flush();
  throwIn(env, new Error('x'));
  await flush();
  assert.equal(await run(env, 'MarlowCrash.version()'), 'unknown');
  const failing = page({ record: undefined, version: new Error('no') });
  assert.equal(await run(failing, 'MarlowCrash.version()'), 'unknown');
  assert.equal(await run(failing, 'MarlowCrash.version()'), 'unknown');
  assert.equal(failing.calls.filter((c) => c.command === 'plugin:app|version').length, 1);
  const empty = page({ record: undefined, version: '' });
  assert.equal(await run(empty, 'MarlowCrash.version()'), 'unknown');
  // Outside a page the pure half still works and nothing was installed on node's global.
  assert.equal(globalThis.__marlowCrashInstalled, undefined);
});

// The person's names as the shell answers crash_log_person to a local page ({ home, login }): a
// report names neither, wherever they stand. A page the shell refuses (or that gets no record)
// still logs, without them.
test('an opted-in page leaves out the home folder and login name the shell tells it', async () => {
  const text = 'ana could not open /home/ana/Day 1.mov; HOME=/home/ana; cwd /home/ana; ~ana; banana; /home/anabel/x';
  const cases = [
    [{ ...recordedAnswer('crash_log_person'), home: '/home/ana', login: 'ana' }, '<user> could not open <path> <file>; HOME=~; cwd ~; ~<user>; banana; <path>'],
    [new Error('Command crash_log_person not allowed by ACL'), 'ana could not open <path> <file>; HOME=<path>; cwd <path>; ~ana; banana; <path>'],
    [{ home: 7, login: null }, 'ana could not open <path> <file>; HOME=<path>; cwd <path>; ~ana; banana; <path>'],
    [null, 'ana could not open <path> <file>; HOME=<path>; cwd <path>; ~ana; banana; <path>'],
  ];
  for (const [who, want] of cases) {
    const env = page({ record: JSON.stringify({ crash_reports: true }), who });
    await flush();
    await flush();
    const err = new Error(text);
    err.stack = 'Error: ' + text + '\n    at open (/home/ana/marlow/x.js:1:2) by ana';
    throwIn(env, err);
    await flush();
    const got = log(env);
    assert.equal(got.length, 1, JSON.stringify(who));
    assert.equal(got[0].message, want, JSON.stringify(who));
    assert.equal(got[0].stack.includes('/home/ana'), false, got[0].stack);
    if (who && who.login === 'ana') assert.equal(got[0].stack, 'Error: ' + want + '\n    at open (<path>:1:2) by <user>');
    // Asked once, from the page's own origin.
    assert.equal(env.calls.filter((c) => c.command === 'crash_log_person').length, 1);
  }
});
