// The Program EDL page module under node, as the sidecar scripts run it, and as a page loads it with
// a script element. The case table is the desktop reader's own (tests/fixtures/program-edl/cases.json),
// so the two halves are held to the same canonical documents and problem texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const require = createRequire(import.meta.url);
const E = require('../../shared/program-edl.js');
const SHARED = new URL('../../shared/', import.meta.url);
const CASES = JSON.parse(readFileSync(new URL('../fixtures/program-edl/cases.json', import.meta.url), 'utf8')).cases;

// What a JSON writer makes of a value: a non-finite number becomes null. The table's objects are
// compared as JSON values, key order aside.
const json = (v) => JSON.stringify(v);
const plain = (v) => JSON.parse(JSON.stringify(v));
const same = (got, want, what) => assert.deepStrictEqual(plain(got), plain(want), what);

function at(doc, pointer) {
  let v = doc;
  for (const raw of pointer.split('/').slice(1)) {
    const key = raw.replace(/~1/g, '/').replace(/~0/g, '~');
    assert.ok(v !== null && typeof v === 'object' && Object.prototype.hasOwnProperty.call(v, key), `no ${pointer}`);
    v = v[key];
  }
  return v;
}

function checkAt(got, expected, what) {
  for (const [pointer, want] of Object.entries(expected)) same(at(got, pointer), want, `${what} ${pointer}`);
}

// The page reads a document's text with the engine's JSON parser; a text it cannot parse is not read.
function pageInput(c) {
  if (!('text' in c)) return { ok: true, value: plain(c.doc) };
  try {
    return { ok: true, value: JSON.parse(c.text) };
  } catch (e) {
    return { ok: false, error: e };
  }
}

const LIST_REFUSALS = ['a table that is not a list', 'speakers that is not a list', 'sounds that is not a list'];

// The decisions where the page module is more lenient than the desktop, with the page's own answer.
// Every row of the table marked `pageDiffers` must be here, and nothing else.
const PAGE_ANSWERS = {
  'a document that is an array is unreadable': (d) => {
    assert.equal(json(d), json(E.edl({})));
  },
  'a top-level fps is not the timebase': (d) => {
    assert.equal(d.timebase.fps, 25);
  },
  'an unlisted top-level key may repeat': (d) => {
    assert.equal(json(d), json(E.edl({ timebase: { fps: 4 } })));
  },
  'a clip list holding null is unreadable': (d) => {
    assert.equal(json(d.clips), json([E.clip({})]));
  },
  'a clip list holding [5, "x", null, [1, 2]] is unreadable': (d) => {
    assert.equal(json(d.clips), json([E.clip({}), E.clip({}), E.clip({}), E.clip({})]));
    assert.equal(d.clips[0].id, '');
  },
  'a source list holding an array is unreadable': (d) => {
    assert.equal(json(d.sources), json([{ id: '', kind: null, mediaId: null, localPath: null, bookmark: null, durationMs: null,
      channels: null, label: null }]));
  },
  'a member list holding a text is unreadable': (d) => {
    assert.equal(json(d.groups[0].members), json([{ sourceId: null, offsetMs: 0, driftPpm: 0, audio: null, speaker: null }]));
  },
  'a turn list holding true is unreadable': (d) => {
    assert.equal(json(d.groups[0].automix.turns), json([{ from: 0, to: 0, speakers: [] }]));
  },
  // Resolution's own mark survives a pass through the constructor, so a resolved document read
  // again still says which clips were multi-camera.
  'a _group written on a clip is not read': (d) => {
    assert.equal(d.clips[0]._group, 'g');
    assert.deepEqual(E.toNativeEdl(d).dropped, ['a.id', 'a.group']);
  },
  // Ids compare by UTF-16 code units in the page, by UTF-8 bytes on the desktop.
  'ids above U+FFFF sort after U+E000 by bytes': (d) => {
    assert.deepEqual(d.clips.map((c) => c.id), ['\u{10000}', '\uE000']);
  },
};

test('the page agrees with the desktop on every row of the shared case table', () => {
  const marked = CASES.filter((c) => c.pageDiffers).map((c) => c.name);
  assert.deepEqual(marked.sort(), Object.keys(PAGE_ANSWERS).sort(), 'every marked row has the page answer, and only those');
  for (const c of CASES) {
    const input = pageInput(c);
    if (c.pageDiffers) {
      assert.ok(input.ok, c.name);
      PAGE_ANSWERS[c.name](E.sortClips(input.value));
      continue;
    }
    if (c.unreadable !== undefined) {
      if (!input.ok) continue;
      const text = typeof c.unreadable === 'string' ? c.unreadable : '';
      if (LIST_REFUSALS.includes(text)) {
        // A list key holding something that is not a list is a thrown error with the desktop's
        // words; only a text in `sounds` is carried as it is.
        let doc = null;
        try {
          doc = E.edl(input.value);
        } catch (e) {
          assert.ok(e instanceof TypeError, c.name);
          assert.ok(LIST_REFUSALS.includes(e.message), `${c.name}: ${e.message}`);
          continue;
        }
        assert.equal(typeof doc.sounds, 'string', c.name);
        assert.equal(doc.sounds, input.value.sounds, c.name);
      } else {
        // Missing keys, a bad `v`, a repeated key: the page's constructor requires nothing.
        assert.equal(E.edl(input.value).v, 2, c.name);
      }
      continue;
    }
    assert.ok(input.ok, c.name);
    const doc = input.value;
    const canonical = plain(E.sortClips(doc));
    if (c.canonical) same(canonical, c.canonical, c.name);
    if (c.at) checkAt(canonical, c.at, c.name);
    // The canonical form is a fixed point, and reads back from its own JSON text to itself
    // (out-of-range numbers aside: a writer turns their infinities into null).
    assert.equal(json(E.sortClips(E.sortClips(doc))), json(E.sortClips(doc)), c.name);
    if (!(c.text || '').includes('e400')) assert.equal(json(E.sortClips(canonical)), json(canonical), c.name);
    if (c.problems) assert.deepEqual(E.validate(doc), c.problems, c.name);
    const once = E.resolve(E.sortClips(doc));
    const resolved = plain(once);
    if (c.resolved) same(resolved, c.resolved, c.name);
    if (c.resolvedAt) checkAt(resolved, c.resolvedAt, c.name);
    assert.equal(json(E.resolve(once)), json(once), `${c.name}: resolving twice`);
    if (c.native) same(E.toNativeEdl(doc), c.native, c.name);
  }
});
