// The lint of the shell scripts (shellcheck, installed by scripts/install-deps, reading the tree's
// .shellcheckrc): every script of scripts/, .ci/ and bench/, the `make` starter and the shell
// scripts under tests/ pass with no finding at all, and the check still refuses what it exists
// to refuse (an unquoted expansion, a variable set and never used, a check chain that reads as
// if-then-else), while a grouped chain and a narrow, explained `# shellcheck disable` pass.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const SHEBANG = /^#!\s*(?:\/usr\/bin\/env\s+)?(?:\/bin\/|\/usr\/bin\/)?(?:ba|da)?sh\b/;

// A file is a shell script by its name (.sh, .bash) or, in the folders of scripts without one, by
// its first line.
function isShell(file) {
  if (/\.(sh|bash)$/.test(file)) return true;
  const head = fs.readFileSync(file, 'latin1').slice(0, 200).split('\n')[0];
  return SHEBANG.test(head);
}

function walk(dir, { deep }) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) return deep && e.name !== 'node_modules' ? walk(p, { deep }) : [];
    return e.isFile() ? [p] : [];
  });
}

// The scripts the tree keeps, relative to its root, in byte order.
function shellScripts() {
  const found = [
    ...walk(path.join(root, 'scripts'), { deep: true }).filter(isShell),
    ...walk(path.join(root, '.ci'), { deep: true }).filter(isShell),
    ...walk(path.join(root, 'bench'), { deep: true }).filter(isShell),
    ...walk(path.join(root, 'tests'), { deep: true }).filter((f) => /\.(sh|bash)$/.test(f)),
    path.join(root, 'make'),
  ];
  return [...new Set(found.map((f) => path.relative(root, f)))].sort();
}

// shellcheck's findings, one line each ("file:line:column: level: message [SCnnnn]").
function shellcheck(files, cwd = root) {
  const r = spawnSync('shellcheck', ['--format=gcc', ...files], { cwd, encoding: 'utf8', maxBuffer: 64 << 20 });
  assert.equal(r.error, undefined, `shellcheck could not run (scripts/install-deps installs it): ${r.error}`);
  return { status: r.status, findings: r.stdout.split('\n').filter(Boolean), err: r.stderr };
}

test('every shell script of the tree passes shellcheck', () => {
  const files = shellScripts();
  for (const must of ['scripts/run-tests', 'scripts/install-deps', 'scripts/check-layers', '.ci/run', 'make',
    'bench/bench_setup.bash', 'bench/pixelprobe.sh', 'tests/fakes/multicam_sidecar.sh', 'tests/layers/check_layers_test.sh']) {
    assert.ok(files.includes(must), `${must} is checked`);
  }
  assert.ok(!files.includes('scripts/convert-selfie-segmentation'), 'a python script is not taken for a shell one');
  const { status, findings, err } = shellcheck(files);
  assert.deepEqual(findings, []);
  assert.equal(status, 0, err);
});

test('the check refuses an unquoted expansion and an unused variable, and a narrow explained disable passes', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'marlow-shellcheck-'));
  try {
    fs.copyFileSync(path.join(root, '.shellcheckrc'), path.join(dir, '.shellcheckrc'));
    const rows = [
      // [the planted script, the codes shellcheck must report]
      ['#!/usr/bin/env bash\nrm -rf $1/cache\n', ['SC2086']],
      ['#!/usr/bin/env bash\nunused=1\necho ok\n', ['SC2034']],
      ['#!/usr/bin/env bash\n[ -x "$1" ] && [ -x "$2" ] || { echo missing >&2; exit 1; }\n', ['SC2015']],
      ['#!/usr/bin/env bash\n# shellcheck disable=SC2086 # the words of $1 are the arguments\nls $1\n', []],
      ['#!/usr/bin/env bash\n{ [ -x "$1" ] && [ -x "$2" ]; } || { echo missing >&2; exit 1; }\nprintf \'%s\\n\' "$1"\n', []],
    ];
    for (const [code, want] of rows) {
      fs.writeFileSync(path.join(dir, 'planted.sh'), code);
      const { findings } = shellcheck(['planted.sh'], dir);
      assert.deepEqual(findings.map((f) => f.match(/\[(SC\d+)\]$/)?.[1]), want, code);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
