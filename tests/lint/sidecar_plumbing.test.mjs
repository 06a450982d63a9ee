// The sidecars' plumbing check (tools/lint/sidecar_plumbing.mjs): every script under sidecar/ and
// render/ runs its children and finds its programs through sidecar/sidecar_cli.mjs, and the check
// refuses what it exists to refuse, on small scripts planted here.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const { PLUMBING, checkSource, checkTree, plumbingFiles } = await import(path.join(root, 'tools/lint/sidecar_plumbing.mjs'));

test('no script under sidecar/ or render/ but the plumbing module spawns a child or reads a program variable', () => {
  const files = plumbingFiles(root);
  // The check reads both folders, the plumbing module among them.
  for (const f of [PLUMBING, 'sidecar/facts_media.mjs', 'sidecar/transcribe.mjs', 'render/render-cli.mjs']) assert.ok(files.includes(f), f);
  assert.deepEqual(checkTree(root), []);
});

test('a child started or a program looked up outside the plumbing module is refused; what goes through it passes', () => {
  const child = 'takes node:child_process; run children through sidecar/sidecar_cli.mjs';
  const reads = (name) => `reads ${name}; find the program through sidecar/sidecar_cli.mjs`;
  const rows = [
    // [what it shows, the planted script, the problems]
    ['a named import', 'import { spawn } from "node:child_process";\nspawn("ffmpeg", []);\n', [`1 ${child}`]],
    ['the old name, whole', 'import * as cp from "child_process";\ncp.execFileSync("x");\n', [`1 ${child}`]],
    ['a re-export', 'export { spawnSync } from "node:child_process";\n', [`1 ${child}`]],
    ['an import made late', 'const x = 1;\nconst { spawn } = await import("node:child_process");\n', [`2 ${child}`]],
    ['an import by a computed name', 'const m = "node:child" + "_process";\nawait import(m);\n',
      ['2 imports a module by a name the plumbing check cannot read']],
    ['a require', 'import { createRequire } from "node:module";\nconst require = createRequire(import.meta.url);\nrequire("child_process").spawn("x");\n', [`3 ${child}`]],
    ['ffmpeg looked up by hand', 'const ffmpeg = process.env.TRIMHALL_FFMPEG_BIN || "ffmpeg";\n', [`1 ${reads('TRIMHALL_FFMPEG_BIN')}`]],
    ['ffprobe by a quoted name', 'const p = process.env["TRIMHALL_FFPROBE_BIN"] ?? "ffprobe";\n', [`1 ${reads('TRIMHALL_FFPROBE_BIN')}`]],
    ['a tool by a template', 'const v = "WHISPER";\n\nconst p = process.env[`TRIMHALL_WHISPER_BIN`];\n', [`3 ${reads('TRIMHALL_WHISPER_BIN')}`]],
    ['a program named in a comment, the runner imported: clean',
      '// ffmpeg is TRIMHALL_FFMPEG_BIN (else "ffmpeg"); spawn is never called here.\n' +
      'import { ffmpegBin, runChild } from "./sidecar_cli.mjs";\nawait runChild(ffmpegBin(), ["-version"]);\n', []],
    ['a classic browser script: clean', "'use strict';\nwindow.frames = [];\n", []],
  ];
  for (const [what, source, want] of rows)
    assert.deepEqual(checkSource('sidecar/planted.mjs', source), want.map((p) => `sidecar/planted.mjs:${p}`), what);
  // The one module that owns the plumbing may do all of it.
  assert.deepEqual(checkSource(PLUMBING, 'import { spawn } from "node:child_process";\nprocess.env.TRIMHALL_FFMPEG_BIN;\n'), []);
  // So may nothing else, whatever folder it sits in.
  assert.equal(checkSource('render/planted.mjs', 'import { spawn } from "node:child_process";\n').length, 1);
});
