// The diagnostics page in the stand-in window with scripted snapshots: the sections and their
// rows, the byte rule, meters through the style object, escaping, the plain copy, Copy and its
// fallback, and the sentences shown when the snapshot cannot be read.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeEnv, run, value, inlineScript, flush } from './support/page_env.mjs';
import { recordedAnswer } from './support/recorded_answers.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const HTML = fs.readFileSync(path.join(root, 'ui/diagnostics.html'), 'utf8');
const [SCRIPT] = inlineScript(HTML);

// The recorded snapshot with this page test's values written over it.
function snapshot(over = {}) {
  return {
    ...recordedAnswer('diagnostics_snapshot'),
    version: '1.8.0', commit: '3f2a9c1', dirty: false, environment: 'production', target: 'https://editor.fenwick.app',
    flags: [{ name: 'MARLOW_NATIVE_EXPORT', value: true, default: false, set: true, effect: 'Exports render on this computer.' },
      { name: 'MARLOW_OVERLAY', value: false, default: false, set: false, effect: 'Floating window buttons.' }],
    bind_report: 'bound 3 of 3', handshake: 'Handshake 2 answered in 4 ms.',
    cache: { bytes: 1536, files: 12, ceiling_bytes: 10_485_760, root: '/home/ana/.cache/marlow', protected_bytes: 0,
      classes: [{ class: 'posters', bytes: 2048, entries: 3, ceiling_bytes: 4096, protected: false },
        { class: 'models', bytes: 5_000_000, entries: 1, ceiling_bytes: 0, protected: true },
        { class: 'empty', bytes: 0, entries: 0, ceiling_bytes: 100, protected: false }] },
    account: { paired: true, summary: 'Paired as ana@example.com', detail: 'Studio and Trimhall use this account.',
      expires_at: 1_900_000_000, expires_in_s: 90_061, expired: false, api_base: 'https://api.fenwick.app' },
    sound: { target: 'https://sounds.fenwick.app', source: 'stamped build', detail: 'The stamped sound service.',
      egress: { calls: 4, sent: '2.0 KB', received: '1.1 MB', label: 'Counted: sound searches', blind: 'Not seen: the editor' } },
    crash_log: { enabled: true, entries: 2, path: '/home/ana/.local/share/marlow/kv.sqlite' },
    log_file: '/home/ana/.local/state/marlow/Marlow.log',
    ...over,
  };
}

function page({ answer, shell = true, build, clipboard } = {}) {
  const env = makeEnv({ url: 'marlow://localhost/diagnostics.html', html: HTML, shell, label: 'diagnostics',
    answers: { diagnostics_snapshot: answer } });
  if (build !== undefined) run(env, `window.__FENWICK_DESKTOP__ = ${JSON.stringify({ build })}`);
  env.selected = [];
  env.window.navigator.clipboard = clipboard;
  env.window.getSelection = () => ({ removeAllRanges() {}, addRange(r) { env.selected.push(r.node); } });
  env.document.createRange = () => ({ selectNodeContents(n) { this.node = n.id; } });
  run(env, SCRIPT, 'diagnostics.html');
  return env;
}

const rows = (env) => value(env, `Array.prototype.map.call(document.querySelectorAll('section'), function (s) {
  return [s.querySelector('.caption').textContent].concat(Array.prototype.map.call(s.querySelectorAll('tr'), function (r) {
    return r.querySelectorAll('td').map(function (td) { return td.textContent; }).join(' = ');
  }));
})`);
const plainCopy = async (env) => {
  let text = null;
  env.window.navigator.clipboard = { writeText: (t) => { text = t; return Promise.resolve(); } };
  run(env, `document.getElementById('copyBtn').click()`);
  await flush();
  return text;
};

test('a full snapshot draws eight sections, and the plain copy ends with the log file', async () => {
  const env = page({ answer: snapshot(), build: { surfaces: false } });
  assert.equal(value(env, `document.getElementById('panel').hasAttribute('aria-busy')`), true);
  await flush();
  assert.equal(value(env, `document.getElementById('panel').hasAttribute('aria-busy')`), false);
  const got = rows(env);
  assert.deepEqual(got.map((s) => s[0]), ['Build', 'Feature flags', 'Disk cache', 'Sound service', 'Crash log', 'Account',
    'Desktop handshake', 'Last bind report']);
  assert.deepEqual(got[2].slice(1, 3), ['Size = 1.50 KB of 10.0 MB \u00b7 12 files', 'posters = 2.00 KB of 4.00 KB \u00b7 3 entries']);
  assert.equal(got[2][3], 'models = 4.77 MB (never evicted) \u00b7 1 entries');
  assert.equal(got[2].length, 5); // the empty class has no row
  assert.equal(value(env, `document.getElementById('foot').textContent`), 'Read-only. Full log: /home/ana/.local/state/marlow/Marlow.log');
  const text = await plainCopy(env);
  assert.match(text, /^BUILD\n  Commit: 3f2a9c1\n  Version: 1\.8\.0\n  Environment: production\n  Web target: https:\/\/editor\.fenwick\.app\n\n/);
  assert.match(text, /\nFEATURE FLAGS\n  MARLOW_NATIVE_EXPORT: on \(set in this environment\)\n  MARLOW_OVERLAY: off \(default\)\n\n/);
  assert.match(text, /\n  Size: 1\.50 KB of 10\.0 MB \(12 files\)\n/);
  assert.match(text, /\n  Sent this session: 2\.0 KB sent, 1\.1 MB received, 4 calls\n/);
  assert.match(text, /\nCRASH LOG\n  Setting: on\n  Entries: 2\n  File: /);
  assert.match(text, /\n  Connection ends: .+ \(1d 1h left\)\n  Backend: https:\/\/api\.fenwick\.app\n/);
  assert.match(text, /\nDESKTOP HANDSHAKE\n  Handshake 2 answered in 4 ms\.\n\nLAST BIND REPORT\n  bound 3 of 3\n\n/);
  assert.ok(text.endsWith('\nLOG FILE\n  /home/ana/.local/state/marlow/Marlow.log\n'));
  assert.equal(value(env, `document.getElementById('copyBtn').textContent`), 'Copied');
  await env.clock.tick(1800);
  assert.equal(value(env, `document.getElementById('copyBtn').textContent`), 'Copy');
});

// The traffic row's note is the native side's two sentences: the first brings its own stop, the
// second has none; each ends in exactly one.
test('the traffic note ends each sentence with one full stop', async () => {
  const table = [
    [{ label: 'Counts only the traffic of sound calls.', blind: 'It cannot see the editor' },
      'Counts only the traffic of sound calls. It cannot see the editor.'],
    [{ label: 'Counted: sound searches', blind: 'Not seen: the editor.' }, 'Counted: sound searches. Not seen: the editor.'],
    [{ label: 'Is this counted?', blind: '' }, 'Is this counted?'],
  ];
  for (const [egress, note] of table) {
    const snap = snapshot();
    snap.sound.egress = { calls: 1, sent: '1 B', received: '2 B', ...egress };
    const env = page({ answer: snap });
    await flush();
    const got = value(env, `(function () { var s = document.querySelectorAll('section')[3];
      var cells = s.querySelectorAll('tr')[2].querySelectorAll('td'); var smalls = cells[1].querySelectorAll('.small');
      return smalls.length ? smalls[0].textContent : null; })()`);
    assert.equal(got, note);
  }
});

test('meters get their width through the style object: no ceiling is empty, over the ceiling is full', async () => {
  const cases = [
    [{ bytes: 1536, ceiling_bytes: 10_485_760 }, '0.0%'],
    [{ bytes: 5_242_880, ceiling_bytes: 10_485_760 }, '50.0%'],
    [{ bytes: 500, ceiling_bytes: 0 }, '0.0%'],
    [{ bytes: 9e15, ceiling_bytes: 1024 }, '100.0%'],
    [{ bytes: NaN, ceiling_bytes: Infinity }, '0.0%'],
    [{ bytes: -5, ceiling_bytes: 100 }, '0.0%'],
  ];
  for (const [cache, width] of cases) {
    const env = page({ answer: snapshot({ cache: { files: 1, root: '/c', ...cache } }) });
    await flush();
    const meters = value(env, `Array.prototype.map.call(document.querySelectorAll('.meter'), function (m) {
      return [m.getAttribute('aria-label'), m.querySelector('.fill').style.width, m.hasAttribute('style')]; })`);
    assert.deepEqual(meters, [['Disk cache used', width, false]], JSON.stringify(cache));
  }
  // Only unprotected classes carry a meter, each named for its class.
  const env = page({ answer: snapshot() });
  await flush();
  assert.deepEqual(value(env, `Array.prototype.map.call(document.querySelectorAll('.meter'), function (m) {
    return [m.getAttribute('aria-label'), m.querySelector('.fill').style.width]; })`),
  [['Disk cache used', '0.0%'], ['posters used', '50.0%']]);
});

test('the byte rule and the rows each snapshot state draws', async () => {
  const cases = [
    // over, section, row index, want
    [{ commit: 'unstamped', dirty: true }, 'Build', 1, 'Commit = unstamped (modified)'],
    [{ cache: { bytes: 1023, files: 0, ceiling_bytes: 0, root: '/c' } }, 'Disk cache', 1, 'Size = 1023 B (no ceiling) \u00b7 0 files'],
    [{ cache: { bytes: 2 ** 50 * 3, files: 1, ceiling_bytes: 2 ** 40 * 1000, root: '/c' } }, 'Disk cache', 1, 'Size = 3072.0 TB of 1000.0 TB \u00b7 1 files'],
    [{ crash_log: { enabled: null, entries: 0, path: '/k' } }, 'Crash log', 1,
      'Setting = never answeredThe first-run screen has not been answered on this computer, so the log is off.'],
    [{ crash_log: { enabled: false, entries: 0, path: '/k' } }, 'Crash log', 2, 'Entries = 0 (nothing has been caught)'],
    [{ account: { paired: true, expired: true, summary: 'Run out', expires_at: 1_900_000_000, api_base: '' } }, 'Account', 1,
      'Native windows = Run outThis connection has run out.'],
    [{ account: { paired: false, summary: 'Not paired', api_base: '' } }, 'Account', 2, 'Backend = unresolved'],
    // Where the session is kept: the keyring, or the file and why.
    [{ account: { paired: false, summary: 'Not paired', api_base: '' } }, 'Account', 3,
      "Session kept = In this desktop's keyring (Secret Service)."],
    [{ account: { paired: false, summary: 'Not paired', api_base: '', kept: 'No keyring answers, so it is in /h/<b>s</b>.json.' } },
      'Account', 3, 'Session kept = No keyring answers, so it is in /h/<b>s</b>.json.'],
    [{ account: { paired: false, summary: 'Not paired', api_base: '', kept: 7 } }, 'Account', 3,
      "Session kept = In this desktop's keyring (Secret Service)."],
    [{ account: { paired: true, summary: 'x', expires_in_s: 90_061 } }, 'Account', 2,
      'Connection ends = unknown (1d 1h left)Four days from pairing. This version of Marlow cannot renew it.'],
    [{ sound: { target: '', source: '', detail: 'No sound service.' } }, 'Sound service', 1,
      'Sound target = unresolvedNo sound service.'],
  ];
  for (const [over, caption, i, want] of cases) {
    const env = page({ answer: snapshot(over), build: { surfaces: false } });
    await flush();
    const s = rows(env).find((r) => r[0] === caption);
    assert.equal(s[i], want, JSON.stringify(over));
  }
  // A paired, expired account with the surfaces hidden reads "run out"; shown, the detail.
  const expired = { paired: true, expired: true, summary: 'S', detail: 'The detail.', expires_at: 1_900_000_000 };
  const hidden = page({ answer: snapshot({ account: expired }), build: { surfaces: false } });
  const shown = page({ answer: snapshot({ account: expired }) });
  await flush();
  assert.match(rows(hidden)[5][2], /\(run out\)Four days from pairing\. This version of Marlow cannot renew it\.$/);
  assert.equal(rows(shown)[5][1], 'Native windows = SThe detail.');
  assert.match(rows(shown)[5][2], /Press Reconnect in Studio or Trimhall to renew it\.$/);
});

test('missing sections are left out, never drawn blank; hostile members draw as plain text', async () => {
  const env = page({ answer: snapshot({ sound: undefined, crash_log: null, handshake: null, bind_report: 7,
    cache: { bytes: 1, files: 1, ceiling_bytes: 2, root: '/c' }, flags: 'not a list' }) });
  await flush();
  const got = rows(env);
  assert.deepEqual(got.map((s) => s[0]), ['Build', 'Feature flags', 'Disk cache', 'Account', 'Desktop handshake', 'Last bind report']);
  assert.deepEqual(got[1], ['Feature flags']);
  assert.equal(got[2].length, 3);
  assert.match(value(env, `document.getElementById('panel').textContent`), /No handshake yet this launch\. The Editor makes one each time it loads\./);
  const text = await plainCopy(env);
  assert.match(text, /DESKTOP HANDSHAKE\n  none this launch\n\nLAST BIND REPORT\n  none this launch\n/);

  const markup = '<img src=x onerror="alert(1)">&amp; "quoted"';
  const deep = JSON.parse('['.repeat(5000) + ']'.repeat(5000));
  const hostile = page({ answer: snapshot({ handshake: markup, version: markup, flags: [null, 3, { name: markup, value: 'true', effect: deep }],
    cache: { bytes: 1, files: 1, ceiling_bytes: 2, root: '/c', classes: [{ class: markup, bytes: 1, entries: 1, ceiling_bytes: 2 }] },
    account: deep, log_file: '/x\nLOG FILE\n  /elsewhere' }) });
  await flush();
  assert.equal(value(hostile, `document.querySelectorAll('img').length`), 0);
  assert.equal(value(hostile, `document.querySelector('pre').textContent`), markup);
  const h = rows(hostile);
  assert.equal(h[0][2], 'Version = ' + markup);
  assert.equal(h[1][1], markup + ' = off (default)');
  assert.equal(h[2][2], markup + ' = 1 B of 2 B \u00b7 1 entries');
});

test('a failed clipboard selects the panel and never says Copied', async () => {
  const cases = [
    undefined,
    { writeText: () => Promise.reject(new Error('NotAllowedError')) },
    { writeText: () => { throw new Error('sync'); } },
    { notAWriter: true },
  ];
  for (const clipboard of cases) {
    const env = page({ answer: snapshot(), clipboard });
    await flush();
    run(env, `document.getElementById('copyBtn').click()`);
    await flush();
    assert.equal(value(env, `document.getElementById('copyBtn').textContent`), 'Press Ctrl+C', String(clipboard && Object.keys(clipboard)));
    assert.deepEqual(env.selected, ['panel']);
    await env.clock.tick(1800);
    assert.equal(value(env, `document.getElementById('copyBtn').textContent`), 'Copy');
  }
});

test('a refused or unreadable snapshot, or no shell, reads as sentences and disables Copy', async () => {
  const cases = [
    [new Error('diagnostics_snapshot: not available in this build yet'),
      ['Could not read this build: diagnostics_snapshot: not available in this build yet.',
        'Close this window and choose Tools > Diagnostics to try again.'], 'Nothing to copy: the panel did not load'],
    [new Error('The cache folder could not be read.'),
      ['Could not read this build: The cache folder could not be read.',
        'Close this window and choose Tools > Diagnostics to try again.'], 'Nothing to copy: the panel did not load'],
    ['not json', ['Could not read this build: the answer was not a snapshot.',
      'Close this window and choose Tools > Diagnostics to try again.'], 'Nothing to copy: the panel did not load'],
    [[1, 2], ['Could not read this build: the answer was not a snapshot.',
      'Close this window and choose Tools > Diagnostics to try again.'], 'Nothing to copy: the panel did not load'],
  ];
  for (const [answer, lines, tip] of cases) {
    const env = page({ answer });
    await flush();
    assert.deepEqual(value(env, `Array.prototype.map.call(document.querySelectorAll('.failed'), function (p) { return p.textContent; })`), lines);
    assert.deepEqual(value(env, `[document.getElementById('copyBtn').disabled, document.getElementById('copyBtn').title,
      document.getElementById('panel').hasAttribute('aria-busy')]`), [true, tip, false]);
    assert.equal(await plainCopy(env), null);
  }
  const outside = page({ shell: false });
  assert.equal(value(outside, `document.getElementById('panel').textContent`), 'This page only works inside Marlow.');
  assert.deepEqual(value(outside, `[document.getElementById('copyBtn').disabled, document.getElementById('copyBtn').title]`),
    [true, 'Nothing to copy: this page only works inside Marlow']);
  assert.equal(outside.calls.length, 0);
});
