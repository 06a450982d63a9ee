// The program's own words name the machine it runs on truthfully: no message, log line, prompt
// or refusal of the shipped code says "this Mac", "the Mac" or "[mac-work]" on a Linux desktop
// ("this computer", "[desktop]"). A comment may still compare with the Mac; the check reads code
// lines only, and it still catches what it exists to catch.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
// The folders of the shipped code: the program, its pages, the scripts they share, the renderer,
// the sidecars and the tools.
const FOLDERS = ['src', 'ui', 'shared', 'render', 'sidecar', 'tools'];
const SOURCE = /\.(cpp|hpp|h|js|mjs|html|sh|py)$/;
const WORDS = /\b(?:[Tt]his|[Tt]he|[Aa]|user's) Mac(?:'s)?\b|\[mac-work\]/;
// A line that is all comment: "//", "/*", " *", "#" (not "#include").
const COMMENT = /^\s*(?:\/\/|\/\*|\*|#(?!include|define|if|endif|pragma|else|elif))/;

function walk(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) return e.name === 'node_modules' ? [] : walk(p);
    return e.isFile() && SOURCE.test(e.name) ? [p] : [];
  });
}

// "file:line: text" for every code line that names the Mac.
function findings(files) {
  const out = [];
  for (const file of files) {
    const lines = fs.readFileSync(file, 'utf8').split('\n');
    lines.forEach((line, i) => {
      if (!COMMENT.test(line) && WORDS.test(line)) out.push(`${path.relative(root, file)}:${i + 1}: ${line.trim()}`);
    });
  }
  return out;
}

test('no message of the shipped code speaks of the Mac', () => {
  const files = FOLDERS.flatMap((f) => walk(path.join(root, f)));
  assert.ok(files.length > 100, `found only ${files.length} source files`);
  assert.deepEqual(findings(files), []);
});

test('the check finds what it is for and passes comments', (t) => {
  const dir = fs.mkdtempSync(path.join(fs.realpathSync('/tmp'), 'platform-words-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const cases = [
    ['a.cpp', 'return core::err("the cut could not be saved on this Mac");', 1],
    ['b.cpp', 'core::log(T, core::Level::Info, "[mac-work] keep awake");', 1],
    ['c.js', "problems.push(id + ': the Mac\\'s pick');", 1],
    ['d.hpp', '// Accelerators use Control where a Mac uses Command.', 0],
    ['e.js', "if (system === 'mac') return format(row);", 0],
    ['f.cpp', 'caps["macos"] = nullptr;', 0],
  ];
  for (const [name, line, want] of cases) {
    fs.writeFileSync(path.join(dir, name), line + '\n');
    assert.equal(findings([path.join(dir, name)]).length, want, line);
  }
});
