// The layout check of the C++ sources (scripts/check-format, clang-format under the tree's
// .clang-format, installed by scripts/install-deps): the tree passes it, and on a small tree of
// its own the check names a file laid out otherwise, exits 1, and `--fix` lays it out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

function check(dir, ...args) {
  return spawnSync('bash', [path.join(dir, 'scripts/check-format'), ...args], { encoding: 'utf8', timeout: 300000 });
}

test('every C++ file of the tree is laid out as clang-format leaves it', () => {
  const r = check(root);
  assert.equal(r.status, 0, r.stdout + r.stderr);
  assert.match(r.stdout, /^check-format: \d+ files as clang-format leaves them/);
});

// A small tree of its own with the check and the layout rules in it.
function tree() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'check-format-'));
  fs.mkdirSync(path.join(dir, 'scripts'));
  fs.copyFileSync(path.join(root, 'scripts/check-format'), path.join(dir, 'scripts/check-format'));
  fs.copyFileSync(path.join(root, '.clang-format'), path.join(dir, '.clang-format'));
  return dir;
}

test('a file laid out otherwise is named, and --fix lays it out', () => {
  const dir = tree();
  try {
    fs.mkdirSync(path.join(dir, 'src/a b'), { recursive: true });
    fs.mkdirSync(path.join(dir, 'tools/node_modules'), { recursive: true });
    const good = '// Laid out.\nint twice(int x) { return 2 * x; }\n';
    fs.writeFileSync(path.join(dir, 'src/good.cpp'), good);
    // A name with a space and a leading dash, in a folder with a space.
    fs.writeFileSync(path.join(dir, 'src/a b/-odd name.hpp'), 'int   thrice( int x ){return 3*x;}\n');
    // Vendored packages are not ours to lay out.
    fs.writeFileSync(path.join(dir, 'tools/node_modules/v.h'), 'int   v( ){return 1;}\n');

    const before = check(dir);
    assert.equal(before.status, 1, before.stdout + before.stderr);
    assert.match(before.stderr, /1 of 2 files differ/);
    assert.match(before.stderr, /src\/a b\/-odd name\.hpp/);
    assert.doesNotMatch(before.stderr, /good\.cpp|node_modules/);

    assert.equal(check(dir, '--fix').status, 0);
    assert.equal(fs.readFileSync(path.join(dir, 'src/a b/-odd name.hpp'), 'utf8'), 'int thrice(int x) { return 3 * x; }\n');
    assert.equal(fs.readFileSync(path.join(dir, 'src/good.cpp'), 'utf8'), good);
    assert.equal(fs.readFileSync(path.join(dir, 'tools/node_modules/v.h'), 'utf8'), 'int   v( ){return 1;}\n');
    const after = check(dir);
    assert.equal(after.status, 0, after.stdout + after.stderr);

    assert.equal(check(dir, '--bogus').status, 2);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// The check hands clang-format many files at once (32 to a batch): one file laid out otherwise
// among forty laid out files, neither the first of its batch nor in the first batch, is named,
// and only it.
test('one file laid out otherwise among many is named alone', () => {
  const dir = tree();
  try {
    fs.mkdirSync(path.join(dir, 'tests'));
    for (let i = 0; i < 40; i++) fs.writeFileSync(path.join(dir, 'tests', `f${String(i).padStart(2, '0')}.cpp`), `int f${i}() { return ${i}; }\n`);
    const clean = check(dir);
    assert.equal(clean.status, 0, clean.stdout + clean.stderr);
    assert.match(clean.stdout, /^check-format: 40 files as clang-format leaves them/);
    fs.writeFileSync(path.join(dir, 'tests/f35.cpp'), 'int f35() {return 35; }\n');
    const r = check(dir);
    assert.equal(r.status, 1, r.stdout + r.stderr);
    assert.match(r.stderr, /1 of 40 files differ/);
    assert.deepEqual(r.stderr.split('\n').filter((l) => l.startsWith('  ')), ['  tests/f35.cpp']);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
