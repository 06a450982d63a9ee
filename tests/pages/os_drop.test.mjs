// The file-drop decision: which paths a drop carries, which go forward in each mode, and the one
// sentence the person reads, for ordinary and hostile drops.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(import.meta.url);
const drop = require(path.join(root, 'ui/os-drop.js'));

test('pathsFrom reads arrays, {paths} and {payload: {paths}}, trimmed, once each, strings only', () => {
  const cases = [
    [['/a/x.mp4', ' /a/y.wav '], ['/a/x.mp4', '/a/y.wav']],
    [{ paths: ['/a/x.mp4'] }, ['/a/x.mp4']],
    [{ payload: { paths: ['/a/x.mp4'] } }, ['/a/x.mp4']],
    [{ paths: ['/a/x.mp4', '/a/x.mp4', ' /a/x.mp4', '/b.mov', '/a/x.mp4'] }, ['/a/x.mp4', '/b.mov']],
    [{ paths: [null, 7, NaN, {}, ['/nested.mp4'], '', '   ', '\n', '/ok.mov'] }, ['/ok.mov']],
    [{ paths: '/not/a/list.mp4' }, []],
    [{ payload: '/x.mp4' }, []],
    [null, []],
    [undefined, []],
    ['/x.mp4', []],
    [42, []],
    [{ paths: ['/a/clip\nname.mp4', '-rf.mov'] }, ['/a/clip\nname.mp4', '-rf.mov']],
  ];
  for (const [ev, want] of cases) assert.deepEqual(drop.pathsFrom(ev), want, JSON.stringify(ev));
  // A drop is read to a bound, however many entries it claims.
  const huge = new Array(1_000_000).fill('/same.mp4');
  huge[999_999] = '/late.mp4';
  assert.deepEqual(drop.pathsFrom(huge), ['/same.mp4']);
});

test('media by extension, base names by the last slash', () => {
  const media = ['/a/b.MP4', 'x.mov', '/v/a.m4v', 'a.webm', 'a.mkv', 'a.avi', 'a.mp3', 'a.WAV', 'a.m4a', 'a.aac', 'a.flac', 'a.ogg'];
  const other = ['/a/b.mp4.txt', '/a/mp4', '/a/b.opus', '/a/b.mov/', '', '/a/.mp4x', '/folder'];
  for (const p of media) assert.equal(drop.isMedia(p), true, p);
  for (const p of other) assert.equal(drop.isMedia(p), false, p);
  assert.equal(drop.isMedia(null), false);
  assert.equal(drop.baseName('/a/b/c.mov'), 'c.mov');
  assert.equal(drop.baseName('c.mov'), 'c.mov');
  assert.equal(drop.baseName(undefined), '');
});

test('route takes or refuses with one sentence, in both modes', () => {
  const one = { mode: 'one' };
  const cases = [
    // paths, opts, action, taken, say
    [[], one, 'refuse', [], 'Nothing came across in that drop.'],
    [{ paths: [null, ''] }, undefined, 'refuse', [], 'Nothing came across in that drop.'],
    [['/home/ana/Shoot'], one, 'refuse', [], 'Marlow cannot open a folder. Drag the recordings inside it instead.'],
    [['/home/ana/Shoot/'], undefined, 'refuse', [], 'Marlow cannot open a folder. Drag the recordings inside it instead.'],
    [['/a/Day1', '/a/Day2'], one, 'refuse', [], 'Marlow cannot open folders. Drag the recordings inside them instead.'],
    [['/a/notes.txt'], one, 'refuse', [], 'Marlow reads video and audio. notes.txt is neither.'],
    [['/a/notes.txt', '/a/Day1'], undefined, 'refuse', [], 'Marlow reads video and audio. None of those 2 files are.'],
    [['/a/x.mp4', '/a/y.mov'], one, 'take', ['/a/x.mp4'],
      'Trimhall takes one recording at a time, so it took x.mp4. For camera angles, use Multi-angle pod.'],
    [['/a/notes.txt', '/a/x.mp4'], one, 'take', ['/a/x.mp4'], 'Took x.mp4. Skipped 1 file Marlow cannot read.'],
    [['/a/x.mp4'], one, 'take', ['/a/x.mp4'], ''],
    [['/a/x.mp4', '/a/x.mp4'], one, 'take', ['/a/x.mp4'], ''],
    [['/a/x.mp4', '/a/n.txt', '/a/y.wav', '/a/m.pdf'], { mode: 'many' }, 'take', ['/a/x.mp4', '/a/y.wav'],
      'Skipped 2 files Marlow cannot read.'],
    [['/a/x.mp4', '/a/y.wav'], { mode: 'anything' }, 'take', ['/a/x.mp4', '/a/y.wav'], ''],
    // Hostile names: a newline stays in the path that goes forward but not in the sentence, and a
    // leading dash is only a name.
    [['/a/evil\nname.txt'], one, 'refuse', [], 'Marlow reads video and audio. evil name.txt is neither.'],
    [['/a/one\u0007.mp4', '/a/two.mp4'], one, 'take', ['/a/one\u0007.mp4'],
      'Trimhall takes one recording at a time, so it took one .mp4. For camera angles, use Multi-angle pod.'],
    [['-rf.mov', '--help.txt'], one, 'take', ['-rf.mov'], 'Took -rf.mov. Skipped 1 file Marlow cannot read.'],
  ];
  for (const [paths, opts, action, taken, say] of cases) {
    const d = drop.route(paths, opts);
    assert.deepEqual(d, { action, paths: taken, say }, JSON.stringify(paths));
  }
});
