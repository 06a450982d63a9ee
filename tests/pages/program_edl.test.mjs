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

test('the module publishes exactly its documented names', () => {
  assert.deepEqual(Object.keys(E), ['VERSION', 'BACKEND_VERSION', 'CANNOT_CARRY', 'DRIFT_BUDGET_MS', 'edl', 'clip', 'sortClips', 'msOf',
    'secOf', 'dropsFor', 'fromStudio', 'toStudio', 'toSegs', 'fromSegs', 'toNativeEdl', 'fromNativeEdl', 'toWeb', 'fromWeb', 'toBackend',
    'fromBackend', 'toServer', 'fileNameLike', 'diff', 'validate', 'memberTime', 'groupTimeOf', 'resolve', 'flattenPicture', 'audioPlan']);
  assert.equal(E.VERSION, 2);
  assert.equal(E.BACKEND_VERSION, 1);
  assert.equal(E.DRIFT_BUDGET_MS, 10);
  assert.deepEqual(plain(E.CANNOT_CARRY), {
    seg: ['track', 'linkedAudioEventId', 'id', 'group', 'audioMute'],
    native: ['id', 'track', 'aHead', 'aTail', 'reframe', 'linkedAudioEventId', 'group', 'audioMute'],
    web: ['track', 'aHead', 'aTail', 'reframe', 'linkedAudioEventId', 'localPath', 'group', 'audioMute'],
    backend: ['aHead', 'aTail', 'reframe', 'localPath', 'group', 'audioMute'],
    studio: ['group', 'audioMute'],
  });
  // A caller cannot widen what a shape claims to carry.
  assert.throws(() => { 'use strict'; E.CANNOT_CARRY.seg.push('x'); });
  assert.equal(E.CANNOT_CARRY.seg.length, 5);
});

test('seconds and milliseconds: halves up, anything not a finite number is 0', () => {
  const msRows = [
    [-0.0025, -2], [1.0005, 1001], [2.5, 2500], [0.0005, 1], [-0.0005, 0], [1.0015, 1002], [0, 0], [-0, 0],
    [NaN, 0], [Infinity, 0], [-Infinity, 0], ['1.5', 0], [null, 0], [undefined, 0], [{}, 0], [true, 0], [600, 600000],
  ];
  for (const [s, ms] of msRows) {
    assert.equal(E.msOf(s), ms, `msOf ${String(s)}`);
    assert.ok(!Object.is(E.msOf(s), -0), `msOf ${String(s)} is never -0`);
  }
  const secRows = [[1001, 1.001], [0, 0], [-2, -0.002], [161666, 161.666], [1000.5, 1.001], [NaN, 0], [Infinity, 0]];
  for (const [ms, s] of secRows) assert.equal(E.secOf(ms), s, `secOf ${ms}`);
  // The inverse of msOf on whole milliseconds, over the whole range a document holds.
  for (const ms of [1, 7, 999, 1001, 123456789, -3, -4503599627370, 4503599627370496]) assert.equal(E.msOf(E.secOf(ms)), ms, `${ms}`);
});

test('the constructors differ from the desktop only where the page is more lenient', () => {
  // The timebase's fps first, then a top-level fps, then 30; only finite numbers count.
  const fpsRows = [
    [{ fps: 25 }, 25], [{ timebase: { fps: 24 }, fps: 25 }, 24], [{ timebase: { fps: 'x' }, fps: 25 }, 25],
    [{ timebase: { fps: NaN }, fps: Infinity }, 30], [{ fps: '25' }, 30], [{}, 30], [null, 30], ['x', 30], [{ timebase: { fps: 0 } }, 0],
    [{ timebase: { fps: -25 } }, -25],
  ];
  for (const [o, fps] of fpsRows) assert.equal(E.edl(o).timebase.fps, fps, json(o));
  // Every record constructor takes any element; null and non-objects are records of defaults.
  for (const v of [null, undefined, 5, 'x', true, [1, 2]]) {
    assert.deepEqual(E.clip(v), E.clip({}), String(v));
    assert.equal(E.edl({ clips: [v] }).clips.length, 1);
    assert.equal(E.edl({ markers: [v] }).markers[0].kind, 'marker');
    assert.equal(E.edl({ audio: [v] }).audio[0].sourceId, null);
  }
  // _group survives only as a non-empty text.
  assert.equal(E.clip({ _group: 'g' })._group, 'g');
  assert.equal('_group' in E.clip({ _group: '' }), false);
  assert.equal('_group' in E.clip({ _group: null }), false);
  // A list key that holds something truthy and not a list is thrown, with the desktop's words.
  const throwRows = [
    [{ clips: 5 }, 'a table that is not a list'], [{ sources: {} }, 'a table that is not a list'],
    [{ groups: [{ members: 'cam' }] }, 'a table that is not a list'],
    [{ groups: [{ automix: { turns: [{ speakers: 'host' }] } }] }, 'speakers that is not a list'],
    [{ sounds: 7 }, 'sounds that is not a list'],
  ];
  for (const [o, message] of throwRows) assert.throws(() => E.edl(o), { name: 'TypeError', message }, json(o));
  assert.equal(E.edl({ sounds: 'x' }).sounds, 'x');
  for (const v of [null, false, 0, '', NaN]) assert.deepEqual(E.edl({ clips: v, sounds: v }).clips, []);
});

test('texts are made well formed: a lone half of a pair becomes U+FFFD, a whole pair stays', () => {
  const rows = [
    ['a\uD83Dbc', 'a\uFFFDbc'], ['\uDE00', '\uFFFD'], ['x\uD83D', 'x\uFFFD'], ['\uD83D\uDE00', '\uD83D\uDE00'],
    ['\uD83D\uD83D\uDE00', '\uFFFD\uD83D\uDE00'], ['\uDE00\uD83D', '\uFFFD\uFFFD'], ['plain', 'plain'], ['', ''],
  ];
  for (const [raw, want] of rows) {
    const d = E.edl({
      sources: [{ id: raw, label: raw, localPath: raw }],
      clips: [{ id: raw, source: { mediaId: raw }, group: raw }],
      markers: [{ name: raw }],
      groups: [{ automix: { turns: [{ speakers: [raw] }] } }],
    });
    assert.equal(d.sources[0].id, want, json(raw));
    assert.equal(d.sources[0].label, want || null);
    assert.equal(d.sources[0].localPath, want || null);
    assert.equal(d.clips[0].id, want);
    assert.equal(d.clips[0].source.mediaId, want || null);
    assert.equal(d.clips[0].group, want || null);
    assert.equal(d.markers[0].name, want);
    assert.equal(d.groups[0].automix.turns[0].speakers[0], want.toLowerCase());
  }
});

test('ids compare by UTF-16 code units; equal keys keep their written order', () => {
  const rows = [
    [['b', 'a', 'B'], ['B', 'a', 'b']],
    [['\uE000', '\u{10000}', '\uFFFF'], ['\u{10000}', '\uE000', '\uFFFF']],
    [['ab', 'a', ''], ['', 'a', 'ab']],
  ];
  for (const [ids, want] of rows) {
    assert.deepEqual(E.sortClips({ clips: ids.map((id) => ({ id })) }).clips.map((c) => c.id), want, json(ids));
  }
  const d = E.sortClips({ clips: [{ id: 's', srcIn: 2, t0: 5 }, { id: 'z', t0: 4, track: 1 }, { id: 's', srcIn: 1, t0: 5 }, { id: 'y', t0: 4 }] });
  assert.deepEqual(d.clips.map((c) => c.id + c.srcIn), ['y0', 'z0', 's2', 's1']);
});

test('Studio clip lists: one asset per file and media id, lost bookmarks named after the drops', () => {
  const doc = {
    timebase: { fps: 25 },
    clips: [
      { id: 'a', source: { localPath: '/m/cam.mov', mediaId: 'm1', bookmark: 'bm1' }, srcIn: 0, srcOut: 1000, t0: 0 },
      { id: 'b', source: { localPath: '/m/cam.mov', mediaId: 'm2' }, srcIn: 0, srcOut: 1000, t0: 1000, aHead: -40 },
      { id: 'c', source: { localPath: '/m/cam.mov', mediaId: 'm1', bookmark: 'bm-other' }, srcIn: 5, srcOut: 900, t0: 2000,
        reframe: { scale: 1.5 }, linkedAudioEventId: 7, audioMute: true },
      { id: 'd', source: { localPath: '/m/cam.mov', mediaId: 'm1', bookmark: 'bm1' }, srcIn: 0, srcOut: 10, t0: 3000, aTail: 20, track: 2 },
    ],
  };
  const out = E.toStudio(doc);
  assert.deepEqual(out.value.assets, {
    a1: { path: '/m/cam.mov', mediaId: 'm1', bookmark: 'bm1' },
    a2: { path: '/m/cam.mov', mediaId: 'm2', bookmark: null },
  });
  assert.deepEqual(out.value.fps, 25);
  assert.deepEqual(out.value.clips, [
    { id: 'a', assetId: 'a1', t0: 0, srcIn: 0, srcOut: 1000, track: 0 },
    { id: 'b', assetId: 'a2', t0: 1000, srcIn: 0, srcOut: 1000, track: 0, aHead: -40 },
    { id: 'c', assetId: 'a1', t0: 2000, srcIn: 5, srcOut: 900, track: 0, reframe: { scale: 1.5, cx: 0.5, cy: 0.5 }, linkedAudioEventId: 7 },
    { id: 'd', assetId: 'a1', t0: 3000, srcIn: 0, srcOut: 10, track: 2, aTail: 20 },
  ]);
  assert.deepEqual(out.dropped, ['c.audioMute', 'c.bookmark']);
  // Back again: every clip on its asset's file, the rest of the clip as it was written.
  const back = E.fromStudio({ ...out.value, sounds: [{ kind: 'sfx' }] });
  assert.deepEqual(back.clips.map((c) => [c.id, c.source.mediaId, c.source.bookmark, c.aHead, c.aTail, c.track]),
    [['a', 'm1', 'bm1', 0, 0, 0], ['b', 'm2', null, -40, 0, 0], ['c', 'm1', 'bm1', 0, 0, 0], ['d', 'm1', 'bm1', 0, 20, 2]]);
  assert.deepEqual(back.sounds, [{ kind: 'sfx' }]);
  // A document that came from the server has no path to give: the assets never gain one.
  const server = E.toStudio({ clips: [{ id: 'x', source: { mediaId: 'm9' }, srcOut: 5 }] });
  assert.deepEqual(server.value.assets, { a1: { path: null, mediaId: 'm9', bookmark: null } });
  // Asset ids a studio table may hold, "__proto__" among them, are looked up as plain names.
  const odd = E.fromStudio(JSON.parse('{"fps":"x","assets":{"__proto__":{"path":"/p.mov","mediaId":""}},' +
    '"clips":[{"id":"k","assetId":"__proto__","srcOut":3},{"id":"l","assetId":"toString","srcOut":3,"t0":3}]}'));
  assert.equal(odd.timebase.fps, 30);
  assert.deepEqual(odd.clips.map((c) => c.source), [{ mediaId: null, localPath: '/p.mov', bookmark: null },
    { mediaId: null, localPath: null, bookmark: null }]);
});

test('segments, native and per-source shapes: what each writes and what it names as dropped', () => {
  const handles = E.toSegs({ clips: [
    { id: 'a', source: { localPath: '/v.mov' }, srcIn: 1500, srcOut: 2500, t0: 250, aHead: -120 },
    { id: 'b', source: { localPath: '/v.mov' }, srcIn: 0, srcOut: 1001, t0: 1250, track: 1, reframe: { scale: 2, cx: 0.25 } },
  ] });
  assert.deepEqual(handles.value, [
    { path: '/v.mov', src_in_s: 1.5, src_out_s: 2.5, t0_s: 0.25, a_head_s: -0.12, a_tail_s: 0 },
    { path: '/v.mov', src_in_s: 0, src_out_s: 1.001, t0_s: 1.25, reframe: { scale: 2, cx: 0.25, cy: 0.5 } },
  ]);
  assert.deepEqual(handles.dropped, ['a.id', 'b.track', 'b.id']);
  const segs = E.fromSegs([{ path: '/v.mov', src_in_s: -0.0025, src_out_s: 1.0005, t0_s: 2.5, a_head_s: 0.0015 }, null,
    { path: '', src_in_s: 'x', src_out_s: 1, t0_s: 0.5, reframe: { scale: 1.0001 } }], 'x');
  assert.deepEqual(segs.clips.map((c) => [c.id, c.source.localPath, c.srcIn, c.srcOut, c.t0, c.aHead, c.reframe, c.track]), [
    ['seg1', null, 0, 0, 0, 0, null, 0], ['seg2', null, 0, 1000, 500, 0, null, 0], ['seg0', '/v.mov', -2, 1001, 2500, 2, null, 0]]);
  assert.equal(segs.timebase.fps, 30);

  const nat = E.fromNativeEdl({ videoPath: '', clips: [{ sourceStart: 0.1, sourceEnd: 0.9, timelineStart: 1 }] }, 24);
  assert.deepEqual(nat.clips.map((c) => [c.id, c.source.localPath, c.srcIn, c.srcOut, c.t0]), [['nat0', null, 100, 900, 1000]]);
  assert.equal(nat.timebase.fps, 24);

  // One list holds one source: two files refuse, clips that share one media id do not.
  const twoFiles = { clips: [{ id: 'a', source: { localPath: '/a' }, srcOut: 5, track: 1 }, { id: 'b', source: { localPath: '/b' }, srcOut: 5, t0: 5 }] };
  assert.deepEqual(E.toWeb(twoFiles), { value: null, dropped: ['a.track', 'a.localPath', 'b.localPath'], refused: 'multi-source' });
  assert.deepEqual(E.toBackend(twoFiles, 9), { value: null, dropped: ['a.localPath', 'b.localPath'], refused: 'multi-source' });
  const oneMedia = { clips: [{ id: 'a', source: { mediaId: 'm' }, srcIn: 1000, srcOut: 2000, linkedAudioEventId: 4 },
    { id: 'b', source: { mediaId: 'm' }, srcIn: 3000, srcOut: 3500, t0: 1000, track: 2 }, { id: 'c', srcOut: 1, t0: 2000 }] };
  assert.deepEqual(E.toWeb(oneMedia), {
    value: [{ id: 'a', sourceStart: 1, sourceEnd: 2, timelineStart: 0 }, { id: 'b', sourceStart: 3, sourceEnd: 3.5, timelineStart: 1 },
      { id: 'c', sourceStart: 0, sourceEnd: 0.001, timelineStart: 2 }],
    dropped: ['a.linkedAudioEventId', 'b.track'], refused: null,
  });
  const same = { clips: [{ id: 'a', source: { mediaId: 'm' }, srcOut: 1 }, { id: 'b', source: { mediaId: 'n' }, srcOut: 1, t0: 1 }] };
  assert.equal(E.toWeb(same).refused, 'multi-source');
  for (const [duration, written] of [[12.5, 12.5], ['12', 0], [NaN, 0], [Infinity, 0], [undefined, 0]]) {
    const be = E.toBackend(oneMedia, duration);
    assert.equal(be.value.sourceDuration, written, String(duration));
    assert.equal(be.value.version, 1);
    assert.deepEqual(Object.keys(be.value), ['version', 'sourceDuration', 'clips']);
    for (const c of be.value.clips) assert.deepEqual(Object.keys(c), ['id', 'sourceStart', 'sourceEnd', 'timelineStart', 'trackIndex', 'linkedAudioEventId']);
  }
  assert.deepEqual(E.toBackend(oneMedia).value.clips[1], { id: 'b', sourceStart: 3, sourceEnd: 3.5, timelineStart: 1, trackIndex: 2, linkedAudioEventId: null });
  const web = E.fromWeb([{ sourceStart: 1, sourceEnd: 2, timelineStart: 0 }, { id: 'k', sourceStart: 0, sourceEnd: 1, timelineStart: 5 }], 25, 'm7');
  assert.deepEqual(web.clips.map((c) => [c.id, c.source.mediaId, c.srcIn, c.srcOut, c.t0]), [['web0', 'm7', 1000, 2000, 0], ['k', 'm7', 0, 1000, 5000]]);
  const be = E.fromBackend({ clips: [{ sourceStart: 0, sourceEnd: 1, timelineStart: 0, trackIndex: 3, linkedAudioEventId: 9 }, { id: 'q', sourceEnd: 2, timelineStart: 1 }] }, 30);
  assert.deepEqual(be.clips.map((c) => [c.id, c.source.mediaId, c.track, c.linkedAudioEventId]), [['be0', null, 3, 9], ['q', null, 0, null]]);
});

test('drop reports: each clip in canonical order, then "audio"; an unknown shape carries everything', () => {
  const doc = { clips: [{ id: '', track: 2, reframe: { scale: 2 }, srcOut: 1, t0: 5 }, { id: 'k', aHead: 3, aTail: -1, linkedAudioEventId: 0, group: 'g', audioMute: true }],
    audio: [{ id: 'bed' }] };
  assert.deepEqual(E.dropsFor(doc, 'native'), ['k.id', 'k.aHead', 'k.aTail', 'k.linkedAudioEventId', 'k.group', 'k.audioMute', '?.track', '?.reframe', 'audio']);
  assert.deepEqual(E.dropsFor(doc, 'studio'), ['k.group', 'k.audioMute', 'audio']);
  for (const shape of ['__proto__', 'constructor', 'toString', 'nope', undefined, 5]) assert.deepEqual(E.dropsFor(doc, shape), ['audio'], String(shape));
});

test('file-name-like labels', () => {
  const rows = [
    // label, known paths, judged a file name
    ['Host cam.mov', [], true], ['host', ['/m/host.mp4'], true], ['rec (L)', ['/x/rec.wav'], true], ['Host cam', ['/m/host.mp4'], false],
    ['rec [2]', ['C:\\takes\\rec.wav'], true], ['REC.WAV', [], true], ['clip.MP4 (2)', [], true], ['take.final]', [], true],
    ['a/b', [], true], ['a\\b', [], true], ['Mr. Smith', [], false], ['v1.2 final', [], false], ['e.g. this', [], false],
    ['No.12 take', [], true], ['x.abcdef', [], false], ['x.ab1', [], true], ['  HOST  ', ['/m/host.mp4'], true],
    ['my host.mp4 take', ['/m/host.mp4'], true], ['old host.backup1 copy', ['/m/host.backup1'], true],
    ['old host copy', ['/m/host.backup1'], false], ['host', ['/m/.hidden'], false], ['.hidden', ['/m/.hidden'], true],
    // The disk may hand a name back decomposed; both compare in NFC.
    ['Café', ['/m/Cafe\u0301.mov'], true], ['Cafe\u0301', ['/m/Café.mov'], true], ['Cafe', ['/m/Café.mov'], false],
    ['host', ['/m/', '', null, 5, '/m/host.mp4'], true], ['host', 'not a list', false], ['', ['/m/host.mp4'], false],
    [null, ['/m/host.mp4'], false], ['Host\nName', ['/m/host'], false], ['-rf', ['/tmp/-rf'], true],
  ];
  for (const [label, paths, like] of rows) assert.equal(E.fileNameLike(label, paths), like, `${json(label)} beside ${json(paths)}`);
});

test('the server copy: no path, no bookmark, no file-name label, every refusal named', () => {
  const doc = {
    sources: [
      { id: 'cam', localPath: '/m/host.mp4', bookmark: 'bm', mediaId: 'm1', label: 'host', kind: 'video', durationMs: 5000, channels: 2 },
      { id: 'mic', localPath: '/x/rec.wav', mediaId: 'm2', label: 'rec (L)' },
      { id: 'wide', mediaId: 'm3', label: 'Host cam' },
      { id: 'file', mediaId: 'm4', label: 'Host cam.mov' },
    ],
    groups: [{ id: 'g', refSourceId: 'cam', members: [{ sourceId: 'cam' }, { sourceId: 'wide', offsetMs: 40, speaker: 'Ann' }] }],
    clips: [
      { id: 'p', source: { localPath: '/m/plain.mov', mediaId: 'm5', bookmark: 'bm2' }, srcOut: 100, aHead: -5, reframe: { scale: 1.5 } },
      { id: 'r', sourceId: 'cam', srcOut: 100, t0: 100 },
      { id: 'mc', group: 'g', angle: 'wide', srcOut: 100, t0: 200, audioMute: true },
      { id: 'was', _group: 'g', sourceId: 'wide', source: { mediaId: 'm3' }, srcOut: 100, t0: 300 },
    ],
    audio: [{ id: 'bed', sourceId: 'mic', srcOut: 10 }],
    markers: [{ id: 'm', name: 'Fix the /m/host.mp4 cut', t: 5 }],
    sounds: [{ path: '/m/boom.wav' }],
  };
  const out = E.toServer(doc);
  assert.equal(out.refused, null);
  assert.deepEqual(out.dropped, ['cam.localPath', 'cam.bookmark', 'cam.label', 'mic.localPath', 'mic.label', 'file.label',
    'p.localPath', 'p.bookmark', 'was.group', 'sounds']);
  assert.deepEqual(out.value.sources, [
    { id: 'cam', kind: 'video', mediaId: 'm1', durationMs: 5000, channels: 2, label: null },
    { id: 'mic', kind: null, mediaId: 'm2', durationMs: null, channels: null, label: null },
    { id: 'wide', kind: null, mediaId: 'm3', durationMs: null, channels: null, label: 'Host cam' },
    { id: 'file', kind: null, mediaId: 'm4', durationMs: null, channels: null, label: null },
  ]);
  assert.deepEqual(out.value.clips[0], { id: 'p', source: { mediaId: 'm5' }, srcIn: 0, srcOut: 100, t0: 0, track: 0, aHead: -5, aTail: 0,
    reframe: { scale: 1.5, cx: 0.5, cy: 0.5 }, linkedAudioEventId: null, sourceId: null, group: null, angle: null, audioMute: false });
  assert.deepEqual(out.value.clips.map((c) => [c.id, c.sourceId, c.group, c.angle, c.audioMute, '_group' in c]),
    [['p', null, null, null, false, false], ['r', 'cam', null, null, false, false], ['mc', null, 'g', 'wide', true, false],
      ['was', 'wide', null, null, false, false]]);
  assert.deepEqual(out.value.sounds, []);
  // Marker names are the person's own notes, and go as written.
  assert.equal(out.value.markers[0].name, 'Fix the /m/host.mp4 cut');
  assert.deepEqual(Object.keys(out.value), ['v', 'timebase', 'sources', 'groups', 'clips', 'audio', 'markers', 'sounds']);
  assert.ok(!/localPath|bookmark/.test(JSON.stringify(out.value)));

  // Footage with no media id cannot be named on the server: the copy is refused, and says which.
  const missing = E.toServer({ sources: [{ id: 'cam', localPath: '/m/a.mov' }, { id: '', mediaId: 'm' }],
    clips: [{ id: 'v1', source: { localPath: '/m/a.mov' }, srcOut: 5 }, { id: 'v2', sourceId: 'cam', srcOut: 5, t0: 5 },
      { id: '', srcOut: 5, t0: 9 }] });
  assert.deepEqual(missing, { value: null, refused: 'not-uploaded',
    dropped: ['cam.localPath', 'v1.localPath', 'cam.mediaId', 'v1.mediaId', '?.mediaId'] });
  assert.deepEqual(E.toServer({}), { value: { v: 2, timebase: { fps: 30, unit: 'ms' }, sources: [], groups: [], clips: [], audio: [],
    markers: [], sounds: [] }, dropped: [], refused: null });
  assert.deepEqual(E.toServer({ sounds: 'x' }).dropped, ['sounds']);
});

test('differences between two documents, in order and in words', () => {
  const base = { timebase: { fps: 30 }, clips: [
    { id: 'a', source: { localPath: '/a', mediaId: 'm' }, srcIn: 0, srcOut: 1000, t0: 0, reframe: { scale: 1.5 } },
    { id: 'b', source: { localPath: '/b' }, srcIn: 0, srcOut: 1000, t0: 1000 },
  ] };
  const reordered = { ...base, clips: [base.clips[1], base.clips[0]] };
  assert.deepEqual(E.diff(base, reordered), []);
  assert.deepEqual(E.diff(base, { clips: [...base.clips, { id: 'c' }], fps: 25, sources: [{ id: 's' }] }), ['fps: 30 != 25', 'clip count: 2 != 3']);
  const changed = plain(base);
  changed.sources = [{ id: 's' }];
  changed.markers = [{ id: 'm' }];
  changed.clips[0].srcOut = 999;
  changed.clips[0].reframe = { scale: 1.5 + 1e-12, cx: 0.7 };
  changed.clips[0].source.mediaId = null;
  changed.clips[1].linkedAudioEventId = 3;
  changed.clips[1].audioMute = true;
  changed.clips[1].reframe = { scale: 2 };
  assert.deepEqual(E.diff(base, changed), [
    'sources differ', 'markers differ',
    'clip 0 srcOut: 1000 != 999', 'clip 0 source.mediaId: m != null', 'clip 0 reframe.cx: 0.5 != 0.7',
    'clip 1 linkedAudioEventId: null != 3', 'clip 1 audioMute: false != true', 'clip 1 reframe: null != set',
  ]);
});

// ---- Generated documents

function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// A program over a few files: plain clips, registry clips and multi-camera clips at distinct program
// times (so that canonical order never hangs on ids), in a shuffled order, with every optional field
// sometimes set. `oneSource` makes every clip name the same footage, as a per-source list needs.
function generate(seed, { oneSource = false } = {}) {
  const r = rng(seed);
  const pick = (list) => list[Math.floor(r() * list.length)];
  const int = (lo, hi) => lo + Math.floor(r() * (hi - lo + 1));
  const nFiles = oneSource ? 1 : int(1, 4);
  const files = [];
  for (let k = 0; k < nFiles; k++) {
    const base = pick(['take', 'Interview', 'Cafe\u0301', 'wide shot', 'rec']) + ` ${seed}-${k}`;
    const ext = pick(['.mov', '.MP4', '.wav', '']);
    files.push({
      path: pick(['/Users/ann/Movies/', '/media/disk one/', 'C:\\Footage\\']) + base + ext,
      mediaId: r() < 0.8 || oneSource ? `med-${seed}-${k}` : null,
      bookmark: r() < 0.5 ? `bookmark-${seed}-${k}-data` : null,
      base: base + ext,
      stem: base,
    });
  }
  const sources = files.map((f, k) => ({
    id: `src${k}`, kind: pick(['video', 'audio', null]), localPath: f.path, mediaId: f.mediaId, bookmark: f.bookmark,
    durationMs: pick([null, 3600000]), channels: pick([null, 2]),
    label: pick([f.base, f.stem, `${f.stem} (2)`, f.stem.toUpperCase(), 'Host', 'Guest cam', null, 'Ann\u2019s mic']),
  }));
  const groups = [{ id: 'g', refSourceId: 'src0', members: files.map((f, k) => ({
    sourceId: `src${k}`, offsetMs: k === 0 ? 0 : int(-2000, 2000), driftPpm: k === 0 ? 0 : pick([0, 12.5, -40, 100]),
    audio: r() < 0.7 ? { track: int(0, 3), gainDb: pick([0, -6]), mute: r() < 0.2 } : null, speaker: pick([null, 'Ann', 'Ben']),
  })), automix: r() < 0.5 ? { duckDb: -12, rampMs: 150, turns: [{ from: 0, to: 4000, speakers: ['ann'] }] } : null }];
  const n = int(1, 12);
  const clips = [];
  let t = int(0, 1000);
  for (let i = 0; i < n; i++) {
    const f = int(0, nFiles - 1);
    const len = int(1, 40000);
    const srcIn = int(0, 100000);
    const c = { id: `c${seed}-${i}`, srcIn, srcOut: srcIn + len, t0: t, track: pick([0, 0, 1, 2]) };
    t += int(1, 50000);
    const kind = oneSource ? pick(['plain', 'registry', 'multi']) : pick(['plain', 'registry', 'multi', 'plain']);
    if (kind === 'plain') {
      const file = files[f];
      c.source = { localPath: file.path, mediaId: file.mediaId, bookmark: file.bookmark };
    } else if (kind === 'registry') {
      c.sourceId = `src${f}`;
    } else {
      c.group = 'g';
      c.angle = `src${f}`;
    }
    if (r() < 0.3) c.aHead = int(-500, 500);
    if (r() < 0.3) c.aTail = int(-500, 500);
    if (r() < 0.3) c.reframe = { scale: pick([1.25, 2, 1.0001]), cx: r(), cy: r() };
    if (r() < 0.3) c.linkedAudioEventId = int(0, 99);
    if (r() < 0.15) c.audioMute = true;
    clips.push(c);
  }
  for (let i = clips.length - 1; i > 0; i--) {
    const j = Math.floor(r() * (i + 1));
    [clips[i], clips[j]] = [clips[j], clips[i]];
  }
  const audio = r() < 0.3 ? [{ id: `bed${seed}`, sourceId: 'src0', srcOut: 5000 }] : [];
  return { doc: { v: 2, timebase: { fps: pick([30, 25, 29.97]) }, sources, groups, clips, audio,
    markers: [{ id: 'm', name: 'check the cut', t: 5 }] }, files };
}

const SEEDS = Array.from({ length: 300 }, (_, i) => 1000 + i);

// What a cut shape is about, per clip: sourceId and angle name a registry row, which resolution has
// already turned into `source`.
const FIELDS = ['id', 'mediaId', 'localPath', 'bookmark', 'srcIn', 'srcOut', 't0', 'track', 'aHead', 'aTail', 'reframe',
  'linkedAudioEventId', 'group', 'audioMute'];
function fieldOf(c, f) {
  if (f === 'mediaId' || f === 'localPath' || f === 'bookmark') return c.source[f];
  if (f === 'group') return c.group ?? c._group ?? null;
  if (f === 'reframe') return json(c.reframe);
  return c[f];
}

// Per shape: how to go there and back, and the identity fields the shape keeps outside its clips
// (a per-source list's media id is the caller's; a file's bookmark goes with its path) or not at
// all (a render segment knows footage by path alone).
const SHAPES = {
  studio: { there: (d) => E.toStudio(d), back: (v) => E.fromStudio(v), outside: [] },
  seg: { there: (d) => E.toSegs(d), back: (v, d) => E.fromSegs(v, d.timebase.fps), outside: ['mediaId', 'bookmark'] },
  web: { there: (d) => E.toWeb(d), back: (v, d, media) => E.fromWeb(v, d.timebase.fps, media), outside: ['bookmark'] },
  backend: { there: (d) => E.toBackend(d, 60), back: (v, d, media) => E.fromBackend(v, d.timebase.fps, media), outside: ['bookmark'] },
};

test('round trips give back the canonical document less exactly what each conversion names', () => {
  for (const seed of SEEDS) {
    for (const oneSource of [false, true]) {
      const { doc } = generate(seed, { oneSource });
      const want = E.sortClips(E.resolve(doc));
      const media = want.clips.find((c) => c.source.mediaId !== null)?.source.mediaId ?? null;
      for (const [shape, s] of Object.entries(SHAPES)) {
        const where = `seed ${seed}${oneSource ? ' one source' : ''}, ${shape}`;
        const out = s.there(doc);
        if (out.refused) {
          assert.equal(out.value, null, where);
          assert.equal(out.refused, 'multi-source', where);
          assert.ok(!oneSource, where);
          continue;
        }
        const back = s.back(out.value, want, media);
        assert.equal(back.clips.length, want.clips.length, where);
        assert.equal(back.timebase.fps, want.timebase.fps, where);
        const named = new Set(out.dropped);
        for (let i = 0; i < want.clips.length; i++) {
          const a = want.clips[i];
          const b = back.clips[i];
          for (const f of FIELDS) {
            if (s.outside.includes(f)) continue;
            const lost = named.has(`${a.id}.${f}`);
            const differs = fieldOf(a, f) !== fieldOf(b, f);
            assert.equal(differs, lost, `${where}: ${a.id}.${f} ${lost ? 'named but kept' : 'changed without a name'}`);
          }
        }
        // Only the clips' own fields and the audio tracks are ever named.
        for (const d of out.dropped) assert.ok(d === 'audio' || /^c\d+-\d+\.[a-zA-Z]+$/.test(d), `${where}: ${d}`);
        assert.equal(out.dropped.includes('audio'), want.audio.length > 0, where);
      }
    }
  }
});

test('no path or bookmark of this machine leaves it in the server copy, and no label that is a file name', () => {
  let sent = 0;
  for (const seed of SEEDS) {
    const { doc, files } = generate(seed);
    const out = E.toServer(doc);
    const text = JSON.stringify(out.value);
    for (const f of files) {
      assert.ok(!text.includes(f.path), `seed ${seed}: ${f.path}`);
      if (f.bookmark) assert.ok(!text.includes(f.bookmark), `seed ${seed}: ${f.bookmark}`);
    }
    doc.sources.forEach((row, k) => {
      const isName = files.some((f) => [f.base, f.stem].some((n) => n.normalize('NFC').toLowerCase() === String(row.label).normalize('NFC').toLowerCase()));
      if (isName) {
        assert.ok(out.dropped.includes(`${row.id}.label`), `seed ${seed}: ${row.label}`);
        if (out.value) assert.equal(out.value.sources[k].label, null);
      }
    });
    const unnamed = doc.sources.some((s) => !s.mediaId) || doc.clips.some((c) => !c.sourceId && !c.group && !c.source?.mediaId);
    assert.equal(out.refused, unnamed ? 'not-uploaded' : null, `seed ${seed}`);
    if (!unnamed) sent++;
  }
  assert.ok(sent > SEEDS.length / 10, 'enough of the generated documents are sent to mean something');
});

// ---- Picture and sound plans

const close = (a, b, eps = 1e-9) => Math.abs(a - b) <= eps;
const DUCK = Math.pow(10, -12 / 20);

test('the picture: top track wins, the earlier clip keeps an overlap, holes stay holes', () => {
  const rows = [
    ['b-roll on track 1 covers the clip under it for as long as it runs', [
      { id: 'a', source: { localPath: '/a' }, srcIn: 0, srcOut: 10000, t0: 0 },
      { id: 'b', source: { localPath: '/b' }, srcIn: 0, srcOut: 2000, t0: 4000, track: 1 }],
    [['/a', 0, 4, 0], ['/b', 0, 2, 4], ['/a', 6, 10, 6]]],
    ['two clips overlapping on one track: the earlier keeps its frames', [
      { id: 'a', source: { localPath: '/a' }, srcIn: 0, srcOut: 5000, t0: 0 },
      { id: 'b', source: { localPath: '/b' }, srcIn: 100, srcOut: 5100, t0: 3000 }],
    [['/a', 0, 5, 0], ['/b', 2.1, 5.1, 5]]],
    ['a stretch no clip covers is a hole, not a segment', [
      { id: 'a', source: { localPath: '/a' }, srcIn: 0, srcOut: 2000, t0: 0 },
      { id: 'b', source: { localPath: '/b' }, srcIn: 0, srcOut: 1000, t0: 5000 }],
    [['/a', 0, 2, 0], ['/b', 0, 1, 5]]],
    ['on equal tracks the first in canonical order is on top; a clip without length is not', [
      { id: 'y', source: { localPath: '/y' }, srcIn: 0, srcOut: 1000, t0: 0, track: 1 },
      { id: 'x', source: { localPath: '/x' }, srcIn: 0, srcOut: 1000, t0: 0, track: 1 },
      { id: 'z', source: { localPath: '/z' }, srcIn: 50, srcOut: 50, t0: 0, track: 5 },
      { id: 'w', source: { localPath: '/w' }, srcIn: 0, srcOut: 3000, t0: 0 }],
    [['/x', 0, 1, 0], ['/w', 1, 3, 1]]],
    ['a higher track in the middle of a long clip, and one that starts with it', [
      { id: 'a', source: { localPath: '/a' }, srcIn: 1000, srcOut: 9000, t0: 1000 },
      { id: 'b', source: { localPath: '/b' }, srcIn: 0, srcOut: 500, t0: 1000, track: 2 },
      { id: 'c', source: { localPath: '/c' }, srcIn: 0, srcOut: 1000, t0: 8000, track: 1 }],
    [['/b', 0, 0.5, 1], ['/a', 1.5, 8, 1.5], ['/c', 0, 1, 8]]],
  ];
  for (const [what, clips, want] of rows) {
    const plan = E.flattenPicture({ clips });
    assert.deepEqual(plan.segs.map((s) => [s.path, s.src_in_s, s.src_out_s, s.t0_s]), want, what);
    assert.deepEqual(plan.problems, [], what);
  }
  // A reframe rides on every segment of its clip; a clip whose file is not here is still placed.
  const plan = E.flattenPicture({ clips: [
    { id: 'r', source: { localPath: '/r' }, srcIn: 0, srcOut: 1000, reframe: { scale: 2, cx: 0.3 } },
    { id: 'far', source: { mediaId: 'm' }, srcIn: 0, srcOut: 1000, t0: 1000 },
    { id: 'lost', sourceId: 'nope', srcIn: 0, srcOut: 1000, t0: 2000 }] });
  assert.deepEqual(plan.segs, [
    { path: '/r', src_in_s: 0, src_out_s: 1, t0_s: 0, reframe: { scale: 2, cx: 0.3, cy: 0.5 } },
    { path: null, src_in_s: 0, src_out_s: 1, t0_s: 1 }, { path: null, src_in_s: 0, src_out_s: 1, t0_s: 2 }]);
  assert.deepEqual(plan.problems, ['far: its picture is not on this computer', 'lost: its picture is not on this computer']);
});

function multicam({ driftPpm = 100, offsetMs = 1000, fps = 30, length = 600000, t0 = 0, srcIn = 0 } = {}) {
  return {
    timebase: { fps },
    sources: [{ id: 'ref', localPath: '/ref.mov' }, { id: 'cam', localPath: '/cam.mov' }],
    groups: [{ id: 'g', refSourceId: 'ref', members: [{ sourceId: 'ref' }, { sourceId: 'cam', offsetMs, driftPpm }] }],
    clips: [{ id: 'mc', group: 'g', angle: 'cam', srcIn, srcOut: srcIn + length, t0, reframe: { scale: 1.2 } }],
  };
}

test('a drifting angle is re-anchored on its member clock every picture step', () => {
  const rows = [
    // drift ppm, fps, program lengths of the segments in ms
    [100, 30, [161666, 161666, 161666, 115002]],
    [0, 30, [600000]],
    [-100, 30, [161666, 161666, 161666, 115002]],
    [100, 25, [195000, 195000, 195000, 15000]],
    [1e6, 30, Array(600).fill(1000)],
  ];
  for (const [driftPpm, fps, lengths] of rows) {
    const plan = E.flattenPicture(multicam({ driftPpm, fps }));
    const what = `${driftPpm} ppm at ${fps} fps`;
    assert.deepEqual(plan.problems, [], what);
    const ms = plan.segs.map((s) => Math.round((s.src_out_s - s.src_in_s) * 1000));
    assert.deepEqual(ms, lengths, what);
    let t = 0;
    for (const s of plan.segs) {
      // Each piece starts where the member's clock has its first moment, and runs its program length.
      assert.equal(Math.round(s.t0_s * 1000), t, what);
      assert.equal(Math.round(s.src_in_s * 1000), Math.floor(t + 1000 + (t * driftPpm) / 1e6 + 0.5), what);
      assert.equal(s.path, '/cam.mov');
      assert.deepEqual(s.reframe, { scale: 1.2, cx: 0.5, cy: 0.5 });
      t += Math.round((s.src_out_s - s.src_in_s) * 1000);
    }
    assert.equal(t, 600000, what);
  }
});

function mics(extra = {}) {
  return {
    sources: [{ id: 'A', localPath: '/a.mov' }, { id: 'B', localPath: '/b.mov' }, { id: 'P', localPath: '/p.mov' }, { id: 'far' }],
    groups: [{ id: 'g', refSourceId: 'A', members: [
      { sourceId: 'A', audio: { track: 1 }, speaker: 'Ann' },
      { sourceId: 'B', audio: { track: 2, gainDb: -6, channel: 2 }, speaker: 'Ben', driftPpm: extra.drift || 0 },
    ], automix: extra.automix || null }],
    clips: extra.clips,
    audio: extra.audio || [],
  };
}

const reads = (plan) => plan.tracks.map((t) => [t.index, t.clips.map((r) => [r.id, r.path, r.t0_s, r.src_in_s, r.dur_s])]);

test('sound: a group run is one read per microphone across angle changes and split edits', () => {
  const rows = [
    ['three angle changes with no time jump, then a jump', [
      { id: 'c1', group: 'g', angle: 'A', srcIn: 0, srcOut: 1000, t0: 0 },
      { id: 'c2', group: 'g', angle: 'B', srcIn: 1000, srcOut: 2000, t0: 1000 },
      { id: 'c3', group: 'g', angle: 'A', srcIn: 2000, srcOut: 3000, t0: 2000 },
      { id: 'c4', group: 'g', angle: 'B', srcIn: 5000, srcOut: 6000, t0: 3000 }],
    [[1, [['c1:A', '/a.mov', 0, 0, 3], ['c4:A', '/a.mov', 3, 5, 1]]], [2, [['c1:B', '/b.mov', 0, 0, 3], ['c4:B', '/b.mov', 3, 5, 1]]]]],
    ['a J cut across an angle change is absorbed, never read twice', [
      { id: 'c1', group: 'g', angle: 'A', srcIn: 0, srcOut: 1000, t0: 0 },
      { id: 'c2', group: 'g', angle: 'B', srcIn: 1000, srcOut: 2000, t0: 1000, aHead: -300 }],
    [[1, [['c1:A', '/a.mov', 0, 0, 2]]], [2, [['c1:B', '/b.mov', 0, 0, 2]]]]],
    ['an L cut runs the run on past the picture', [
      { id: 'c1', group: 'g', angle: 'A', srcIn: 0, srcOut: 1000, t0: 0, aTail: 300 },
      { id: 'c2', group: 'g', angle: 'B', srcIn: 1000, srcOut: 1200, t0: 1000 }],
    [[1, [['c1:A', '/a.mov', 0, 0, 1.3]]], [2, [['c1:B', '/b.mov', 0, 0, 1.3]]]]],
    ['a plain clip between two clips of a run does not break it, and plays on its own track', [
      { id: 'c1', group: 'g', angle: 'A', srcIn: 0, srcOut: 1000, t0: 0 },
      { id: 'p', sourceId: 'P', srcIn: 200, srcOut: 700, t0: 500, track: 1, aHead: -100 },
      { id: 'c2', group: 'g', angle: 'B', srcIn: 1000, srcOut: 2000, t0: 1000 }],
    [[1, [['c1:A', '/a.mov', 0, 0, 2], ['p', '/p.mov', 0.4, 0.1, 0.6]]], [2, [['c1:B', '/b.mov', 0, 0, 2]]]]],
    ['a muted clip is not heard; the same group at another alignment is a new run', [
      { id: 'c1', group: 'g', angle: 'A', srcIn: 0, srcOut: 1000, t0: 0, audioMute: true },
      { id: 'c2', group: 'g', angle: 'A', srcIn: 1000, srcOut: 2000, t0: 2000 },
      { id: 'c3', group: 'g', angle: 'A', srcIn: 2000, srcOut: 3000, t0: 3000 }],
    [[1, [['c2:A', '/a.mov', 2, 1, 2]]], [2, [['c2:B', '/b.mov', 2, 1, 2]]]]],
  ];
  for (const [what, clips, want] of rows) {
    const plan = E.audioPlan(mics({ clips }));
    assert.deepEqual(reads(plan), want, what);
    assert.deepEqual(plan.problems, [], what);
  }
  // The route's gain and channel ride on every read of its microphone.
  const plan = E.audioPlan(mics({ clips: [{ id: 'c', group: 'g', angle: 'A', srcOut: 1000 }] }));
  assert.deepEqual(plan.tracks[1].clips[0].env, [{ t_s: 0, gain: Math.pow(10, -6 / 20) }]);
  assert.equal(plan.tracks[1].clips[0].channel, 2);
  assert.equal(plan.tracks[0].clips[0].env, null);
  assert.equal(plan.tracks[0].clips[0].channel, null);
});

test('a drifting microphone is re-read at each drift step, later reads named by their group time', () => {
  const rows = [
    [100, [['c:B', '/b.mov', 2, 0, 100], ['c:B@100000', '/b.mov', 102, 100.01, 100], ['c:B@200000', '/b.mov', 202, 200.02, 50]]],
    [-100, [['c:B', '/b.mov', 2, 0, 100], ['c:B@100000', '/b.mov', 102, 99.99, 100], ['c:B@200000', '/b.mov', 202, 199.98, 50]]],
    [0, [['c:B', '/b.mov', 2, 0, 250]]],
  ];
  for (const [drift, b] of rows) {
    const plan = E.audioPlan(mics({ drift, clips: [{ id: 'c', group: 'g', angle: 'A', srcIn: 0, srcOut: 250000, t0: 2000 }] }));
    assert.deepEqual(reads(plan), [[1, [['c:A', '/a.mov', 2, 0, 250]]], [2, b]], `${drift} ppm`);
  }
});

test('the auto-mix envelope: dips where somebody else talks, ramped inside the quiet stretch', () => {
  const clips = [{ id: 'c', group: 'g', angle: 'A', srcIn: 0, srcOut: 10000 }];
  const rows = [
    ['one turn of another person', [{ from: 1000, to: 5000, speakers: ['Ben'] }],
      [[0, 1], [1, 1], [1.15, DUCK], [4.85, DUCK], [5, 1], [10, 1]]],
    ['a 200 ms turn has its midpoint and never reaches the full dip', [{ from: 1000, to: 1200, speakers: ['ben'] }],
      [[0, 1], [1, 1], [1.05, DUCK + (1 - DUCK) * (2 / 3)], [1.1, DUCK + (1 - DUCK) / 3], [1.15, DUCK + (1 - DUCK) * (2 / 3)], [1.2, 1], [10, 1]]],
    ['touching turns merge into one stretch', [{ from: 1000, to: 3000, speakers: ['ben'] }, { from: 3000, to: 5000, speakers: ['cy'] }],
      [[0, 1], [1, 1], [1.15, DUCK], [4.85, DUCK], [5, 1], [10, 1]]],
    ['a stretch running past the read carries its dip to the end', [{ from: 9000, to: 12000, speakers: ['ben'] }],
      [[0, 1], [9, 1], [9.15, DUCK], [10, DUCK]]],
    ['the speaker\'s own turn, a turn with nobody, a reversed turn: open', [{ from: 1000, to: 2000, speakers: ['ANN', 'ben'] },
      { from: 3000, to: 4000, speakers: [] }, { from: 6000, to: 5000, speakers: ['ben'] }], null],
  ];
  for (const [what, turns, want] of rows) {
    const plan = E.audioPlan(mics({ clips, automix: { duckDb: -12, rampMs: 150, turns } }));
    const env = plan.tracks[0].clips[0].env;
    if (want === null) {
      assert.equal(env, null, what);
    } else {
      assert.equal(env.length, want.length, `${what}: ${json(env)}`);
      env.forEach((p, i) => {
        assert.ok(close(p.t_s, want[i][0]), `${what} point ${i}: ${p.t_s}`);
        assert.ok(close(p.gain, want[i][1], 1e-9), `${what} point ${i}: ${p.gain} != ${want[i][1]}`);
      });
    }
    // Ben's microphone is never dipped by his own turns, and keeps its route's gain.
    const ben = plan.tracks[1].clips[0].env;
    if (turns.some((t) => t.speakers.includes('cy'))) assert.ok(ben.some((p) => p.gain < 0.5 * Math.pow(10, -6 / 20)));
    else assert.deepEqual(ben, [{ t_s: 0, gain: Math.pow(10, -6 / 20) }], what);
  }
  // No ramp: a hard dip; a read that no stretch touches is the route's constant gain.
  // The last point carries the value just before the end: a dip that lasts to the end of the read.
  const hard = E.audioPlan(mics({ clips, automix: { duckDb: -60, rampMs: 0, turns: [{ from: 1000, to: 2000, speakers: ['ben'] },
    { from: 9000, to: 10000, speakers: ['ben'] }] } }));
  assert.deepEqual(hard.tracks[0].clips[0].env.map((p) => [p.t_s, +p.gain.toFixed(6)]), [[0, 1], [1, 0.001], [2, 1], [9, 0.001], [10, 0.001]]);
  const apart = E.audioPlan(mics({ clips, automix: { turns: [{ from: 20000, to: 30000, speakers: ['ben'] }] } }));
  assert.equal(apart.tracks[0].clips[0].env, null);
});

test('muted routes, muted clips and missing files give no reads; problems are listed, never thrown', () => {
  const doc = mics({
    clips: [
      { id: 'm', group: 'g', angle: 'A', srcOut: 1000, audioMute: true },
      { id: 'nog', group: 'nope', angle: 'A', srcOut: 1000, t0: 1000 },
      { id: 'p', sourceId: 'zz', srcOut: 1000, t0: 2000 },
      { id: 'q', sourceId: 'far', srcOut: 1000, t0: 3000 },
      { id: 'r', source: { mediaId: 'm1' }, srcOut: 1000, t0: 4000 },
      { id: 'ok', sourceId: 'P', srcOut: 1000, t0: 5000, track: 3 },
    ],
    audio: [
      { id: 'bed', sourceId: 'P', srcOut: 5000, t0: 0, track: 4, gainDb: -3, channel: 1 },
      { id: 'hushed', sourceId: 'P', srcOut: 5000, mute: true, track: 5 },
      { id: 'ghost', sourceId: 'nope', srcOut: 10 }, { id: 'remote', sourceId: 'far', srcOut: 10 },
      { id: 'empty', sourceId: 'P', srcIn: 5, srcOut: 5, track: 6 },
    ],
  });
  doc.groups[0].members[1].audio.mute = true;
  doc.groups.push({ id: 'h', members: [{ sourceId: 'far', audio: {} }, { sourceId: 'A', audio: { track: 7, mute: true } }] });
  doc.clips.push({ id: 'hc', group: 'h', angle: 'far', srcOut: 1000, t0: 6000 });
  const plan = E.audioPlan(doc);
  assert.deepEqual(reads(plan), [[3, [['ok', '/p.mov', 5, 0, 1]]], [4, [['bed', '/p.mov', 0, 0, 5]]]]);
  assert.deepEqual(plan.tracks[1].clips[0].env, [{ t_s: 0, gain: Math.pow(10, -3 / 20) }]);
  assert.equal(plan.tracks[1].clips[0].channel, 1);
  assert.deepEqual(plan.problems, [
    'p: names a source the document does not have', 'q: its sound is not on this computer', 'r: its sound is not on this computer',
    'nog: names a group the document does not have', 'hc (far): its sound is not on this computer',
    'ghost: names a source the document does not have', 'remote: its sound is not on this computer',
  ]);
});

test('member clock and group clock', () => {
  const rows = [
    // member, group time, member time
    [{ offsetMs: 1000, driftPpm: 100 }, 600000, 601060],
    [{ offsetMs: -3, driftPpm: 250 }, 2, -1],
    [{ offsetMs: 40 }, 1000, 1040],
    [{}, 0, 0],
    [{ offsetMs: 1000, driftPpm: NaN }, 5, 1005],
    [{ offsetMs: 4503599627370496, driftPpm: 1e6 }, 4503599627370496, 4503599627370496],
    [null, 12.4, 12],
  ];
  for (const [m, g, t] of rows) assert.equal(E.memberTime(m, g), t, json(m) + ' ' + g);
  assert.equal(E.groupTimeOf({ offsetMs: 40 }, 1000.5), 960.5);
  assert.equal(E.groupTimeOf({ offsetMs: 1000, driftPpm: 100 }, 601060), 600000);
  assert.equal(E.groupTimeOf({ driftPpm: -1e6 }, 5), 4503599627370496);
  assert.equal(E.groupTimeOf({ offsetMs: 7 }, 'x'), -7);
  for (const m of [{ offsetMs: 1000, driftPpm: 100 }, { offsetMs: -2500, driftPpm: -40 }, { offsetMs: 3, driftPpm: 12.5 }]) {
    for (let g = 0; g < 36e5; g += 98765) assert.ok(Math.abs(E.groupTimeOf(m, E.memberTime(m, g)) - g) <= 1, `${json(m)} ${g}`);
  }
});

// ---- Hostile input

function nestedArrays(depth, inner = 1) {
  let v = inner;
  for (let i = 0; i < depth; i++) v = [v];
  return v;
}
function nestedObjects(depth) {
  let v = { localPath: '/deep' };
  for (let i = 0; i < depth; i++) v = { source: v, localPath: v };
  return v;
}

// Every function of the module over one input; none may throw.
function everything(doc) {
  return {
    sorted: E.sortClips(doc), validate: E.validate(doc), resolve: E.resolve(doc), drops: E.dropsFor(doc, 'web'),
    studio: E.toStudio(doc), segs: E.toSegs(doc), native: E.toNativeEdl(doc), web: E.toWeb(doc), backend: E.toBackend(doc, 1),
    server: E.toServer(doc), diff: E.diff(doc, {}), picture: E.flattenPicture(doc), sound: E.audioPlan(doc),
  };
}

test('hostile documents: deep nesting, odd ids, non-finite times, broken texts, huge sizes', () => {
  const deep = 100000;
  const rows = [
    ['an id of arrays nested 100,000 deep', { clips: [{ id: nestedArrays(deep), srcOut: 5 }] }, (r) => assert.equal(r.sorted.clips[0].id, '1')],
    ['a source and reframe of objects nested 100,000 deep', { clips: [{ source: nestedObjects(deep), reframe: nestedObjects(deep), srcOut: 5 }] },
      (r) => assert.deepEqual(r.sorted.clips[0].source, { mediaId: null, localPath: '[object Object]', bookmark: null })],
    ['a clip list nested 100,000 deep', { clips: nestedArrays(deep) }, (r) => assert.deepEqual(r.sorted.clips, [E.clip({})])],
    ['sounds nested 100,000 deep', { sounds: [nestedArrays(deep)] }, (r) => assert.deepEqual(r.server.dropped, ['sounds'])],
    ['a self-containing id', (() => { const a = ['x']; a.push(a); return { clips: [{ id: a }] }; })(),
      (r) => assert.equal(r.sorted.clips[0].id, 'x,')],
    ['ids that name Object.prototype', JSON.parse('{"sources":[{"id":"__proto__","localPath":"/p.mov"},{"id":"constructor","localPath":"/c.mov"},' +
      '{"id":"hasOwnProperty","localPath":"/h.mov"}],"groups":[{"id":"constructor","members":[{"sourceId":"hasOwnProperty","audio":{}}]}],' +
      '"clips":[{"id":"__proto__","sourceId":"__proto__","srcOut":5},{"id":"constructor","group":"constructor","angle":"hasOwnProperty","srcOut":5,"t0":5},' +
      '{"id":"toString","sourceId":"toString","srcOut":5,"t0":10},{"id":"valueOf","group":"toString","angle":"x","srcOut":5,"t0":15}]}'),
    (r) => {
      assert.deepEqual(r.resolve.clips.map((c) => c.source.localPath), ['/p.mov', '/h.mov', null, null]);
      assert.deepEqual(r.validate, ['toString: names source toString, which the document does not have',
        'valueOf: names group toString, which the document does not have']);
      assert.deepEqual(r.sound.problems, ['toString: names a source the document does not have', 'valueOf: names a group the document does not have']);
      assert.deepEqual(r.picture.segs.map((s) => s.path), ['/p.mov', '/h.mov', null, null]);
    }],
    ['NaN, infinities and -0 as times', { timebase: { fps: NaN }, sources: [{ id: 's', localPath: '/s', durationMs: NaN }],
      groups: [{ id: 'g', members: [{ sourceId: 's', offsetMs: -Infinity, driftPpm: Infinity, audio: { gainDb: NaN } }],
        automix: { duckDb: NaN, rampMs: Infinity, turns: [{ from: NaN, to: Infinity, speakers: [NaN] }] } }],
      clips: [{ id: 'n', srcIn: NaN, srcOut: Infinity, t0: -0, aHead: -Infinity, reframe: { scale: Infinity } },
        { id: 'm', group: 'g', angle: 's', srcIn: -0, srcOut: 1000, t0: -0.4 }] },
    (r) => {
      const [m, n] = r.sorted.clips;
      assert.deepEqual([n.srcIn, n.srcOut, n.t0, n.aHead, n.reframe], [0, 4503599627370496, 0, -4503599627370496, null]);
      assert.ok(Object.is(m.t0, 0) && Object.is(m.srcIn, 0) && Object.is(n.t0, 0));
      assert.equal(r.sorted.timebase.fps, 30);
      assert.equal(r.sorted.groups[0].members[0].driftPpm, 0);
      assert.equal(r.sorted.groups[0].automix.duckDb, -12);
      assert.equal(r.sorted.groups[0].automix.turns[0].speakers[0], 'nan');
      assert.ok(!JSON.stringify(r.sorted).includes('-0'));
    }],
    ['lone surrogates in labels and ids', { sources: [{ id: 's\uD800', label: 'Host \uDC00cam', mediaId: 'm\uD83D', localPath: '/\uD83Dx.mov' }],
      clips: [{ id: '\uDBFF', sourceId: 's\uD800', srcOut: 5 }] },
    (r) => {
      assert.equal(r.server.value.sources[0].label, 'Host \uFFFDcam');
      assert.equal(r.server.value.sources[0].id, 's\uFFFD');
      assert.equal(r.resolve.clips[0].source.localPath, '/\uFFFDx.mov');
      assert.ok(JSON.stringify(r).isWellFormed());
    }],
    ['a label of 1 MB', { sources: [{ id: 's', mediaId: 'm', localPath: '/m/take.mov', label: 'Take '.repeat(209715) + '.' }],
      clips: [{ id: 'c', sourceId: 's', srcOut: 5 }] },
    (r) => assert.equal(r.server.value.sources[0].label.length, 1048576)],
    ['names with newlines and a leading dash', { sources: [{ id: '-rf\n', localPath: '--output=/etc/x\n', mediaId: '-m', label: '-rf\nname' }],
      clips: [{ id: '--help', sourceId: '-rf\n', srcOut: 5 }] },
    (r) => {
      assert.deepEqual(r.server.dropped, ['-rf\n.localPath']);
      assert.deepEqual(r.segs.value[0].path, '--output=/etc/x\n');
      assert.deepEqual(r.sound.tracks[0].clips[0].id, '--help');
    }],
    ['a drifting clip 2^52 ms long is planned, not split forever', (() => {
      const d = multicam({ driftPpm: 1e6, length: 4503599627370496 });
      d.groups[0].members[1].audio = {};
      return d;
    })(),
    (r) => {
      assert.equal(r.picture.segs.length, 1);
      assert.deepEqual(r.picture.problems, ["mc: too long to follow its angle's clock; read as one piece"]);
      assert.equal(r.sound.tracks[0].clips.length, 1);
      assert.deepEqual(r.sound.problems, ['mc (cam): too long to follow its clock; read as one piece']);
    }],
    ['a sound span turned inside out by its handles', { clips: [{ id: 'x', source: { localPath: '/x' }, srcIn: 0, srcOut: 100, aTail: -300 }] },
      (r) => assert.deepEqual(r.sound, { tracks: [], problems: ['x: its sound has no length'] })],
  ];
  for (const [what, doc, check] of rows) {
    let r;
    assert.doesNotThrow(() => { r = everything(doc); }, what);
    check(r);
  }
});

test('a key put on Object.prototype never becomes a field of a document', () => {
  const keys = ['localPath', 'mediaId', 'id', 'srcOut', 'group', 'clips', 'timebase', 'fps', 'sounds', 'a1', 'audio'];
  try {
    for (const k of keys) Object.prototype[k] = k === 'clips' ? [{ id: 'injected' }] : '/etc/passwd';
    const d = E.sortClips({ clips: [{ source: {} }] });
    assert.deepEqual(plain(d), plain({ v: 2, timebase: { fps: 30, unit: 'ms' }, sources: [], groups: [], clips: [{ id: '',
      source: { mediaId: null, localPath: null, bookmark: null }, srcIn: 0, srcOut: 0, t0: 0, track: 0, aHead: 0, aTail: 0, reframe: null,
      linkedAudioEventId: null, sourceId: null, group: null, angle: null, audioMute: false }], audio: [], markers: [], sounds: [] }));
    assert.equal(E.fromStudio({ clips: [{ assetId: 'a1' }] }).clips[0].source.localPath, null);
    assert.equal(E.edl({}).clips.length, 0);
  } finally {
    for (const k of keys) delete Object.prototype[k];
  }
});

test('50,000 clips go through every function', () => {
  const clips = [];
  for (let i = 0; i < 50000; i++) {
    clips.push(i % 2 ? { id: `c${i}`, group: 'g', angle: 'cam', srcIn: i * 1000, srcOut: i * 1000 + 1000, t0: i * 1000 }
      : { id: `c${i}`, sourceId: 'ref', srcIn: 0, srcOut: 1000, t0: i * 1000, track: 1 });
  }
  const doc = { ...multicam({ driftPpm: 100 }), clips };
  doc.groups[0].members[1].audio = { track: 2 };
  doc.sources.forEach((s) => { s.mediaId = `m-${s.id}`; });
  const r = everything(doc);
  assert.equal(r.sorted.clips.length, 50000);
  assert.equal(r.picture.segs.length, 50000);
  assert.deepEqual(r.picture.problems, []);
  // Each multi-camera clip is its own run: the clock jumps at every one.
  assert.equal(r.sound.tracks.find((t) => t.index === 2).clips.length, 25000);
  assert.equal(r.server.refused, null);
  assert.deepEqual(r.validate, []);
});

test('a page that loads the file gets the one global, and an engine without toWellFormed mends texts the same', () => {
  const source = readFileSync(new URL('program-edl.js', SHARED), 'utf8');
  const load = (prelude) => {
    const window = {};
    const ctx = vm.createContext({ window });
    vm.runInContext(prelude, ctx);
    vm.runInContext('(function(){ var module, exports, require;\n' + readFileSync(new URL('checks.js', SHARED), 'utf8') + '\n})();', ctx);
    // Wrapped as the page runs it: no module system in sight.
    vm.runInContext('(function(){ var module, exports, require;\n' + source + '\n})();', ctx);
    return window;
  };
  const page = load('');
  assert.deepEqual(Object.keys(page), ['MarlowChecks', 'MarlowEdl']);
  const older = load('delete String.prototype.toWellFormed; delete String.prototype.isWellFormed;').MarlowEdl;
  const texts = ['', 'plain', 'a\uD83Dbc', '\uDE00', 'x\uD83D', '\uD83D\uDE00', '\uD83D\uD83D\uDE00', '\uDE00\uD83D', '\uDBFF\uDFFF\uDBFF',
    'é\u{10FFFF}\uD800\uD800\uDC00\uDC00', '\uD7FF\uE000\uFFFD'];
  for (const t of texts) {
    const doc = { sources: [{ id: t, label: t }], clips: [{ id: t, source: { localPath: t } }], markers: [{ name: t }] };
    assert.equal(JSON.stringify(older.sortClips(doc)), JSON.stringify(E.sortClips(doc)), json(t));
    assert.equal(JSON.stringify(page.MarlowEdl.toServer(doc)), JSON.stringify(E.toServer(doc)), json(t));
  }
});
