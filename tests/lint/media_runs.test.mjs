// The tests' media check (tools/lint/media_runs.mjs): no C++ file under tests/ but testkit starts
// ffmpeg or ffprobe, and the check refuses what it exists to refuse, on small sources planted here.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const { TESTKIT, checkSource, checkTree, testFiles } = await import(path.join(root, 'tools/lint/media_runs.mjs'));

const RUN = 'runs ffmpeg or ffprobe by hand; make and read media through testkit (support/testkit.hpp)';

test('no C++ test but testkit runs ffmpeg or ffprobe', () => {
  const files = testFiles(root);
  for (const f of [TESTKIT, 'tests/support/testkit.hpp', 'tests/media/media_fixtures.hpp', 'tests/jobs/pick_test.cpp'])
    assert.ok(files.includes(f), f);
  assert.deepEqual(checkTree(root), []);
});

test('a run of ffmpeg or ffprobe outside testkit is refused; naming the programs otherwise passes', () => {
  const rows = [
    // [what it shows, the planted source, the lines refused]
    ['a run by an argument list', 'auto r = testkit::run({"ffmpeg", "-i", in, out});\n', [1]],
    ['a list over two lines', 'auto r = testkit::run(\n    {"ffprobe",\n     "-v", "error", file});\n', [2]],
    ['an argument vector', 'int x;\nstd::vector<std::string> argv = {"ffprobe", "-v", "error"};\n', [2]],
    ['the program put in front', 'args.insert(args.begin(), {"ffmpeg", "-y"});\n', [1]],
    ['a command with its arguments', 'core::Command cmd{"ffprobe", args};\n', [1]],
    ['a named program field', 'core::run_capture(core::Command{.program = "ffmpeg", .args = {"-i", x}});\n', [1]],
    ['a program found elsewhere', 'cmd.program = ffmpeg_path;\n', [1]],
    ['a path to the program, then options', 'testkit::run({real_ffmpeg, "-v", "error", out});\n', [1]],
    ['a shell line', 'std::system("ffmpeg -i in.wav out.flac");\n', [1]],
    ['a piped shell line', 'popen("cd /tmp && ffprobe -show_streams f", "r");\n', [1]],
    ['a wrapper script', 'write_file(p, R"(#!/bin/sh\nexec ffmpeg "$@"\n)");\n', [1]],
    ['tool names for the code under test', 'SmallTools tools{"ffmpeg", "ffprobe"};\nrt.ffmpeg = "ffmpeg";\n', []],
    ['the program variables', 'testkit::ScopedEnv e{{"TRIMHALL_FFMPEG_BIN", "ffmpeg"}};\n', []],
    ['comments', '// testkit::run({"ffmpeg", "-i", x}) ran here\n/* {"ffprobe", "-v"} */\nint y;\n', []],
    ['sentences about the programs', 'EXPECT_EQ(e, "ffmpeg failed: x");\nrow{"ffmpeg killed", "ffmpeg ran for"};\n', []],
    ['testkit\'s own runs', 'testkit::run_ffmpeg({"-i", x});\ntestkit::run_ffprobe({"-v", "error"});\n', []],
  ];
  for (const [what, source, lines] of rows)
    assert.deepEqual(checkSource('tests/planted_test.cpp', source), lines.map((l) => `tests/planted_test.cpp:${l} ${RUN}`), what);
  // testkit itself is where the programs run.
  assert.deepEqual(checkSource(TESTKIT, 'run({"ffmpeg", "-nostdin", "-y"});\n'), []);
  // Its header is held to the rule like any other file.
  assert.equal(checkSource('tests/support/testkit.hpp', 'run({"ffprobe", "-v"});\n').length, 1);
});
