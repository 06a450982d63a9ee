// Edit actions on the Program EDL under node: each action's result, refusals and sentences, the
// finish rule, the catalogue and the check every call passes through.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const require = createRequire(import.meta.url);
const O = require('../../shared/program-ops.js');
const E = require('../../shared/program-edl.js');
const SHARED = new URL('../../shared/', import.meta.url);

// A two-camera conversation with two lavs: c1 on the wide (ann), c2 on cam2 (bob), a marker in c1.
function multicam() {
  return {
    sources: [
      { id: 'A', kind: 'video', label: 'Wide', localPath: '/m/wide.mov', durationMs: 100000 },
      { id: 'B', kind: 'video', label: 'Close', localPath: '/m/cam2.mov', durationMs: 100000 },
      { id: 'L', kind: 'video', label: 'cam3.mov', localPath: '/m/cam3.mov', durationMs: 100000 },
      { id: 'M1', kind: 'audio', localPath: '/m/lav1.wav', durationMs: 100000 },
      { id: 'M2', kind: 'audio', localPath: '/m/lav2.wav', durationMs: 100000 },
    ],
    groups: [{ id: 'g', members: [{ sourceId: 'A', speaker: 'ann' }, { sourceId: 'B', speaker: 'bob' }, { sourceId: 'L' },
      { sourceId: 'M1', speaker: 'ann', audio: {} }, { sourceId: 'M2', speaker: 'bob', audio: {} }] }],
    clips: [
      { id: 'c1', group: 'g', angle: 'A', srcIn: 0, srcOut: 10000, t0: 0, aHead: -300 },
      { id: 'c2', group: 'g', angle: 'B', srcIn: 10000, srcOut: 20000, t0: 10000, aTail: 400 },
    ],
    audio: [{ id: 'mus', sourceId: 'M1', track: 1, t0: 0, srcIn: 0, srcOut: 20000 }],
    markers: [{ id: 'm1', t: 3000, name: 'joke' }, { id: 'm2', t: 15000, name: 'end' }],
  };
}

const shape = (d) => d.clips.map((c) => `${c.id}:${c.track}@${c.t0}+${c.srcIn}-${c.srcOut}/${c.angle ?? c.sourceId}/${c.aHead},${c.aTail}`);
const marks = (d) => d.markers.map((m) => `${m.id}@${m.t}`);

test('each action refuses in words and leaves the document alone', () => {
  const doc = multicam();
  const before = JSON.stringify(doc);
  const rows = [
    // [action, params, why]
    ['switchAngle', { clipId: 'zz', angle: 'A' }, 'there is no clip zz'],
    ['switchAngle', { clipId: 'c1', angle: 'ann' }, 'that shot is already on Ann'],
    ['switchAngle', { clipId: 'c1', angle: '' }, 'which camera?'],
    ['switchAngle', { clipId: 'c1', angle: 'M1' }, 'no camera in this group answers to "M1"'],
    ['switchAngle', { clipId: 'c1', angle: 'cam' }, '"cam" could be B or L; which one?'],
    ['cutToAngle', { at: 25000, angle: 'A' }, 'nothing is on V1 at 0:25.0'],
    ['cutToAngle', { at: 2000, angle: 'A', track: 1 }, 'nothing is on V2 at 0:02.0'],
    ['cutToAngle', { at: 2000, angle: 'nobody' }, 'no camera in this group answers to "nobody"'],
    ['cutToAngle', { at: 2000, angle: 'B', until: 2000 }, 'the end of that stretch is before its start'],
    ['cutToAngle', { at: 2000, angle: 'wide' }, 'that moment is already on Ann'],
    ['split', { at: 10000 }, 'nothing to split at 0:10.0'],
    ['split', { at: 0 }, 'nothing to split at 0:00.0'],
    ['split', { at: 30000 }, 'nothing to split at 0:30.0'],
    ['rippleDelete', { from: 4000, to: 4000 }, 'that range is empty'],
    ['rippleDelete', { from: 4000.4, to: 3999.6 }, 'that range is empty'],
    ['rippleDeleteMany', { ranges: [{ from: 5, to: 5 }, { from: 9, to: 1 }] }, 'nothing to remove'],
    ['trim', { clipId: 'c1', srcIn: 10000 }, 'that trim leaves nothing of the clip'],
    ['trim', { clipId: 'c1', srcOut: 12000 }, 'c2: overlaps the clip before it on track 0'],
    ['trim', { clipId: 'nope' }, 'there is no clip nope'],
    ['setReframe', { clipId: 'x', reframe: null }, 'there is no clip x'],
    ['setAudioMute', { clipId: 'x' }, 'there is no clip x'],
    ['addClip', { sourceId: 'Q', t0: 0, srcIn: 0, srcOut: 10 }, 'there is no source Q'],
    ['addClip', { sourceId: 'M1', t0: 0, srcIn: 0, srcOut: 10 }, 'M1 is a sound file; put it on an audio track'],
    ['addClip', { sourceId: 'A', t0: 9000, srcIn: 0, srcOut: 2000, track: 0 }, 'V1 already has c1 at 0:09.0'],
    ['addClip', { sourceId: 'A', t0: 0, srcIn: 99000, srcOut: 101000, track: 1 }, 'v2: A has no media from 100000 ms to 101000 ms'],
    ['removeClip', { clipId: 'x' }, 'there is no clip x'],
    ['moveClip', { clipId: 'c1', t0: 5000 }, 'V1 already has c2 there'],
    ['moveClip', { clipId: 'x' }, 'there is no clip x'],
    ['setMic', { sourceId: 'Z' }, 'there is no mic Z in the group'],
    ['setMic', { sourceId: 'A', gainDb: 3 }, 'A is not heard in the program'],
    ['setMic', { sourceId: 'M1', group: 'other' }, 'there is no mic M1 in the group'],
    ['setAutomix', { off: true }, 'the auto-mix is already off'],
    ['setAutomix', { group: 'nope' }, 'there is no sync group to mix'],
    ['removeMarker', { id: 'm9' }, 'there is no marker m9'],
    ['keepOnly', { ranges: [] }, 'nothing to keep'],
    ['keepOnly', { ranges: [{ from: 0, to: 25000 }] }, 'the program ends at 0:20.0, and a stretch to keep runs to 0:25.0'],
    ['keepOnly', { ranges: [{ from: 0, to: 12000 }, { from: 12000, to: 20000 }] }, 'that keeps the whole program'],
    ['reorder', { order: [{ from: 0, to: 10000 }, { from: 10000, to: 20000 }] }, 'that is already the order'],
    ['reorder', { order: [{ from: 10000, to: 20000 }, { from: 5, to: 5 }] }, 'stretch 2 of the new order is empty'],
    ['reorder', { order: [{ from: 10000, to: 20000 }, { from: 1000, to: 10000 }] }, 'the new order leaves out 0:00.0 to 0:01.0'],
    ['reorder', { order: [{ from: 10000, to: 20000 }, { from: 0, to: 12000 }] }, 'two stretches of the new order both hold 0:10.0'],
    ['reorder', { order: [{ from: 10000, to: 21000 }, { from: 0, to: 10000 }] }, 'the program ends at 0:20.0, and the new order runs to 0:21.0'],
    ['reorder', { order: [{ from: 10000, to: 19000 }, { from: 0, to: 10000 }] }, 'the new order leaves out 0:19.0 to 0:20.0'],
    ['programNew', { sources: [{ id: 'A' }] }, 'this program already has an edit on it; a new program starts empty'],
  ];
  for (const [fn, params, why] of rows) {
    const r = O[fn](doc, params);
    assert.deepEqual(r, { ok: false, why }, `${fn} ${JSON.stringify(params)}`);
  }
  assert.equal(JSON.stringify(doc), before);
  const single = { sources: [{ id: 'A', kind: 'video' }], clips: [{ id: 'x', sourceId: 'A', srcIn: 0, srcOut: 1000 }] };
  assert.equal(O.switchAngle(single, { clipId: 'x', angle: 'A' }).why, 'that clip is not multicam, so it has no other camera');
  assert.equal(O.cutToAngle(single, { at: 10, angle: 'A' }).why, 'the shot at 0:00.0 is not multicam');
});

test('programNew refuses a program that has anything on it, and files without ids', () => {
  const rows = [
    [{ markers: [{ id: 'a', t: 1 }, { id: 'b', t: 2 }], groups: [{ id: 'g' }] }, { sources: [{ id: 'x' }] },
      'this program already has a sync group and 2 markers on it; a new program starts empty'],
    [{ sounds: [{}], markers: [{ id: 'a' }], groups: [{ id: 'g' }, { id: 'h' }] }, { sources: [{ id: 'x' }] },
      'this program already has 2 sync groups, a marker and a sound on it; a new program starts empty'],
    [{ audio: [{ id: 'a', srcOut: 5 }] }, { sources: [{ id: 'x' }] }, 'this program already has an edit on it; a new program starts empty'],
    [{}, { sources: [{ id: 'x' }, { kind: 'video' }] }, 'file 2 has no id'],
    [{}, { sources: [{ id: 'x' }, { id: 7 }] }, 'file 2 has no id'],
    [{}, { sources: [{ id: 'x' }, { id: 'x' }] }, 'two files share the id x'],
    [{}, { sources: [] }, 'a new program needs at least one file'],
  ];
  for (const [doc, params, why] of rows) assert.deepEqual(O.programNew(doc, params), { ok: false, why }, why);
  // Asking twice keeps a file's identity; more than six ids are counted.
  const old = { timebase: { fps: 25 }, sources: [{ id: 'f1', kind: 'video', localPath: '/x/a.mov', mediaId: 'med1', label: 'Interview' }] };
  const files = Array.from({ length: 8 }, (_, i) => ({ id: `f${i + 1}`, kind: i % 2 ? 'audio' : 'video', durationMs: 1000 * (i + 1) }));
  const r = O.programNew(old, { sources: files });
  assert.equal(r.did, 'Started a new program from 8 files: f1, f2, f3, f4, f5, f6 and 2 more');
  assert.deepEqual(r.changed, files.map((f) => f.id));
  assert.equal(r.doc.timebase.fps, 25);
  assert.deepEqual([r.doc.sources[0].localPath, r.doc.sources[0].mediaId, r.doc.sources[0].label, r.doc.sources[1].localPath], ['/x/a.mov', 'med1', 'Interview', null]);
  assert.equal(O.programNew({}, { sources: [{ id: 'a', kind: 'video' }, { id: 'b', kind: 'audio' }], fps: 24 }).did,
    'Started a new program from 2 files: a and b');
});

test('cuts, splits and ripple deletes: pieces, handles, ids and sentences', () => {
  const doc = multicam();
  const rows = [
    // [name, action, params, did, changed, clips after, markers after]
    ['cut to a camera at the very start changes the whole shot', 'cutToAngle', { at: 0, angle: 'bob' }, 'Cut to Bob at 0:00.0', ['c1'],
      ['c1:0@0+0-10000/B/-300,0', 'c2:0@10000+10000-20000/B/0,400'], ['m1@3000', 'm2@15000']],
    ['cut with until inside one shot: the shot comes back', 'cutToAngle', { at: 2000, angle: 'B', until: 4000 }, 'Cut to Bob at 0:02.0 until 0:04.0',
      ['c1', 'c1.b'], ['c1:0@0+0-2000/A/-300,0', 'c1.b:0@2000+2000-4000/B/0,0', 'c1.b.b:0@4000+4000-10000/A/0,0', 'c2:0@10000+10000-20000/B/0,400'],
      ['m1@3000', 'm2@15000']],
    ['a file-named label is called by its id', 'cutToAngle', { at: 12000, angle: 'cam3' }, 'Cut to L at 0:12.0', ['c2', 'c2.b'],
      ['c1:0@0+0-10000/A/-300,0', 'c2:0@10000+10000-12000/B/0,0', 'c2.b:0@12000+12000-20000/L/0,400'], ['m1@3000', 'm2@15000']],
    ['switch keeps the time', 'switchAngle', { clipId: 'c2', angle: 'Wide' }, 'Switched to Ann at 0:10.0', ['c2'],
      ['c1:0@0+0-10000/A/-300,0', 'c2:0@10000+10000-20000/A/0,400'], ['m1@3000', 'm2@15000']],
    ['split at a moment inside a clip; the edge of the next splits nothing', 'split', { at: 5000.4 }, 'Split at 0:05.0', ['c1', 'c1.b'],
      ['c1:0@0+0-5000/A/-300,0', 'c1.b:0@5000+5000-10000/A/0,0', 'c2:0@10000+10000-20000/B/0,400'], ['m1@3000', 'm2@15000']],
    ['ripple delete inside one clip: two clips that meet, the marker inside gone', 'rippleDelete', { from: 2000, to: 4000 },
      'Removed 0:02.0 to 0:04.0 (2.0s)', ['c1', 'c1.b', 'c2', 'mus', 'mus.b'],
      ['c1:0@0+0-2000/A/-300,0', 'c1.b:0@2000+4000-10000/A/0,0', 'c2:0@8000+10000-20000/B/0,400'], ['m2@13000']],
    ['overlapping ranges merge into one 3 s stretch', 'rippleDeleteMany', { ranges: [{ from: 3000, to: 5000 }, { from: 2000, to: 4000 }, { from: 9, to: 9 }] },
      'Removed 1 stretch, 3.0s tighter', ['c1', 'c1.b', 'c2', 'mus', 'mus.b'],
      ['c1:0@0+0-2000/A/-300,0', 'c1.b:0@2000+5000-10000/A/0,0', 'c2:0@7000+10000-20000/B/0,400'], ['m2@12000']],
    ['two stretches, the later first', 'rippleDeleteMany', { ranges: [{ from: 0, to: 1000 }, { from: 19000, to: 20000 }] },
      'Removed 2 stretches, 2.0s tighter', ['c1', 'c2', 'mus'],
      ['c1:0@0+1000-10000/A/0,0', 'c2:0@9000+10000-19000/B/0,0'], ['m1@2000', 'm2@14000']],
    ['a trim of the start moves the clip with it', 'trim', { clipId: 'c2', srcIn: 12000 }, 'Trimmed c2', ['c2'],
      ['c1:0@0+0-10000/A/-300,0', 'c2:0@12000+12000-20000/B/0,400'], ['m1@3000', 'm2@15000']],
    ['a trim with ripple closes up after it', 'trim', { clipId: 'c1', srcOut: 8000, ripple: true }, 'Trimmed c1 and closed up after it', ['c1'],
      ['c1:0@0+0-8000/A/-300,0', 'c2:0@8000+10000-20000/B/0,400'], ['m1@3000', 'm2@13000']],
    ['remove with ripple on V1 is a ripple delete', 'removeClip', { clipId: 'c1', ripple: true }, 'Removed 0:00.0 to 0:10.0 (10.0s)',
      ['c1', 'c2', 'mus'], ['c2:0@0+10000-20000/B/0,400'], ['m2@5000']],
    ['remove without ripple leaves a gap', 'removeClip', { clipId: 'c1' }, 'Removed c1', ['c1'],
      ['c2:0@10000+10000-20000/B/0,400'], ['m1@3000', 'm2@15000']],
    ['move to a free track', 'moveClip', { clipId: 'c2', track: 2.4, t0: 500.6 }, 'Moved c2 to V3 at 0:00.5', ['c2'],
      ['c1:0@0+0-10000/A/-300,0', 'c2:2@501+10000-20000/B/0,400'], ['m1@3000', 'm2@15000']],
    ['add a clip with no id on V2', 'addClip', { sourceId: 'A', t0: 1000, srcIn: 0, srcOut: 500, track: 1 }, 'Added A on V2 at 0:01.0', ['v2'],
      ['c1:0@0+0-10000/A/-300,0', 'v2:1@1000+0-500/A/0,0', 'c2:0@10000+10000-20000/B/0,400'], ['m1@3000', 'm2@15000']],
  ];
  for (const [name, fn, params, did, changed, clips, markers] of rows) {
    const r = O[fn](doc, params);
    assert.equal(r.ok, true, `${name}: ${r.why}`);
    assert.equal(r.did, did, name);
    assert.deepEqual(r.changed, changed, name);
    assert.deepEqual(shape(r.doc), clips, name);
    assert.deepEqual(marks(r.doc), markers, name);
    assert.deepEqual(E.validate(r.doc), E.validate(doc), `${name}: no new problem`);
  }
  // ".b" taken already: the split piece takes the next free suffix, clips, sound clips and markers alike.
  const taken = multicam();
  taken.markers.push({ id: 'c1.b', t: 99 });
  taken.audio.push({ id: 'c1.b.2', sourceId: 'M2', track: 2, srcOut: 10 });
  assert.deepEqual(O.rippleDelete(taken, { from: 2000, to: 4000 }).changed.slice(0, 2), ['c1', 'c1.b.3']);
  const withV2 = { sources: [{ id: 'A', kind: 'video', durationMs: 1e6 }], clips: [{ id: 'v2', sourceId: 'A', track: 1, t0: 5000, srcOut: 100 }] };
  const added = O.addClip(withV2, { sourceId: 'A', t0: 0, srcIn: 0, srcOut: 1000, track: 1, audioMute: false });
  assert.deepEqual([added.changed, added.doc.clips[0].audioMute], [['v2.2'], false]);
});

test('reframe, mute, mics, auto-mix and markers: sentences and effects', () => {
  const doc = multicam();
  const rows = [
    ['setReframe', { clipId: 'c1', reframe: { scale: 1.5 } }, 'Punched in on c1 (1.50x)', (d) => d.clips[0].reframe, { scale: 1.5, cx: 0.5, cy: 0.5 }],
    ['setReframe', { clipId: 'c1', reframe: { scale: 1.00005 } }, 'Back to the full frame on c1', (d) => d.clips[0].reframe, null],
    ['setReframe', { clipId: 'c1', reframe: null }, 'Back to the full frame on c1', (d) => d.clips[0].reframe, null],
    ['setAudioMute', { clipId: 'c1' }, 'Muted c1', (d) => d.clips[0].audioMute, true],
    ['setAudioMute', { clipId: 'c1', mute: false }, 'Unmuted c1', (d) => d.clips[0].audioMute, false],
    ['setAudioMute', { clipId: 'c1', mute: 0 }, 'Muted c1', (d) => d.clips[0].audioMute, true],
    ['setMic', { sourceId: 'M1', gainDb: -3 }, 'Set Ann to -3.0 dB', (d) => d.groups[0].members[3].audio.gainDb, -3],
    ['setMic', { sourceId: 'M2', gainDb: 0 }, 'Set Bob to +0.0 dB', (d) => d.groups[0].members[4].audio.gainDb, 0],
    ['setMic', { sourceId: 'M2', group: 'g', mute: true }, 'Muted Bob', (d) => d.groups[0].members[4].audio.mute, true],
    ['setAutomix', { duckDb: -99, turns: [{ from: 5000, to: 9000, speakers: ['BOB'] }, { from: 0, to: 5000, speakers: ['ann'] }] },
      'Auto-mix on: 2 turns, other mics down 60 dB', (d) => d.groups[0].automix,
      { duckDb: -60, rampMs: 150, turns: [{ from: 0, to: 5000, speakers: ['ann'] }, { from: 5000, to: 9000, speakers: ['bob'] }] }],
    ['addMarker', { at: 1234.5, name: 'cold open', kind: 'chapter', dur: 0 }, 'Marked 0:01.2 "cold open"', (d) => d.markers.find((m) => m.kind === 'chapter'),
      { id: 'm1.2', t: 1235, name: 'cold open', kind: 'chapter', dur: null }],
    ['addMarker', { at: 500, id: 'x' }, 'Marked 0:00.5', (d) => d.markers.find((m) => m.id === 'x'), { id: 'x', t: 500, name: '', kind: 'marker', dur: null }],
    ['removeMarker', { id: 'm1' }, 'Removed marker m1', (d) => marks(d), ['m2@15000']],
  ];
  for (const [fn, params, did, read, want] of rows) {
    const r = O[fn](doc, params);
    assert.equal(r.did, did, `${fn} ${JSON.stringify(params)}`);
    assert.deepEqual(read(r.doc), want, did);
  }
  const on = O.setAutomix(doc, { turns: [{ from: 0, to: 1000, speakers: ['ann'] }] }).doc;
  assert.equal(O.setAutomix(on, { rampMs: 80 }).doc.groups[0].automix.turns.length, 1, 'turns kept from the mix already there');
  assert.equal(O.setAutomix(on, { off: true }).did, 'Auto-mix off: every mic at its own level');
  const oneMic = multicam();
  oneMic.groups[0].members[4].audio = null;
  assert.equal(O.setAutomix(oneMic, {}).why, 'the auto-mix needs at least two mics that each belong to a person');
  // A turn naming nobody heard is a problem the document did not have: the finish rule refuses it.
  assert.equal(O.setAutomix(doc, { turns: [{ from: 0, to: 10, speakers: ['carl'] }] }).why, 'g: the auto-mix names carl, and no heard mic is theirs');
});

test('keep only and reorder: blocks, markers, handles across new joins', () => {
  const doc = multicam();
  // Three blocks A [0,6000) B [6000,12000) C [12000,20000), played C A B.
  const r = O.reorder(doc, { order: [{ from: 12000, to: 20000 }, { from: 0, to: 6000 }, { from: 6000, to: 12000 }] });
  assert.equal(r.did, 'Put 2 stretches in a new order, opening on what was at 0:12.0 to 0:20.0');
  // C now plays first and A follows it: C's L handle would reach across a new join.
  assert.deepEqual(shape(r.doc), ['c2.b:0@0+12000-20000/B/0,0', 'c1:0@8000+0-10000/A/0,0', 'c2:0@18000+10000-12000/B/0,0']);
  assert.deepEqual(marks(r.doc), ['m1@11000', 'm2@3000']);
  assert.deepEqual(r.doc.audio.map((a) => [a.id, a.t0, a.srcIn, a.srcOut]), [['mus', 8000, 0, 12000], ['mus.b', 0, 12000, 20000]]);
  // A head that stays a join keeps its J handle; a stretch that plays first from 0 is not a new join.
  const abc = O.reorder(doc, { order: [{ from: 0, to: 5000 }, { from: 15000, to: 20000 }, { from: 5000, to: 15000 }] });
  assert.equal(abc.doc.clips.find((c) => c.id === 'c1').aHead, -300);
  assert.equal(abc.did, 'Put 3 stretches in a new order, opening on what was at 0:00.0 to 0:05.0');
  const k = O.keepOnly(doc, { ranges: [{ from: 12000, to: 16000 }, { from: 1000, to: 3000 }, { from: 2500, to: 4000.4 }] });
  assert.equal(k.did, 'Kept 2 stretches, 0:07.0 in all, and removed the rest (13.0s)');
  assert.deepEqual(shape(k.doc), ['c1:0@0+1000-4000/A/0,0', 'c2:0@3000+12000-16000/B/0,0']);
  assert.deepEqual(marks(k.doc), ['m1@2000', 'm2@6000']);
  assert.equal(O.programLength(k.doc), 7000);
  assert.equal(O.keepOnly(doc, { ranges: [{ from: 0, to: 5000 }] }).did, 'Kept 1 stretch, 0:05.0 in all, and removed the rest (15.0s)');
});

test('replaying an action gives the same document and sentence, and the input is never touched', () => {
  const doc = multicam();
  const frozen = JSON.stringify(doc);
  const steps = [['split', { at: 5000 }], ['cutToAngle', { at: 6000, angle: 'B' }], ['rippleDelete', { from: 1000, to: 2000 }], ['addMarker', { at: 100 }]];
  const play = () => steps.reduce((acc, [fn, p]) => {
    const r = O[fn](acc.doc, p);
    assert.equal(r.ok, true, r.why);
    return { doc: r.doc, did: acc.did.concat(r.did) };
  }, { doc, did: [] });
  const one = play();
  const two = play();
  assert.deepEqual(one, two);
  assert.equal(JSON.stringify(doc), frozen);
  assert.deepEqual(O.groupRangesToProgram(doc, 'g', [{ from: 8000, to: 12000, kind: 'pause' }, { from: 30000, to: 40000 }]),
    [{ from: 8000, to: 10000, kind: 'pause' }, { from: 10000, to: 12000, kind: 'pause' }]);
  assert.equal(O.clipAt(doc, 10000, 0).id, 'c2');
  assert.equal(O.clipAt(doc, 20000), null);
  assert.deepEqual(O.resolveAngle(doc, 'g', 'BOB'), { ok: true, id: 'B' });
  assert.deepEqual(O.resolveAngle(doc, 'nope', 'bob'), { ok: false, why: 'that clip is not multicam' });
});

test('the catalogue: names, kinds, closed schemas', () => {
  assert.deepEqual(O.ACTIONS.map((a) => `${a.name}:${a.where}`), ['cut_to_angle:doc', 'switch_angle:doc', 'split:doc', 'ripple_delete:doc',
    'ripple_delete_many:doc', 'trim:doc', 'reframe:doc', 'add_clip:doc', 'remove_clip:doc', 'move_clip:doc', 'mute_clip:doc', 'set_mic:doc',
    'auto_mix:doc', 'add_marker:doc', 'remove_marker:doc', 'keep_only:doc', 'reorder:doc', 'program_new:doc', 'anglecut:mac', 'tighten:mac', 'render:mac']);
  const closed = (s, path) => {
    if (s.type === 'object' || (Array.isArray(s.type) && s.type.includes('object'))) assert.equal(s.additionalProperties, false, path);
    for (const [k, v] of Object.entries(s.properties || {})) closed(v, `${path}.${k}`);
    if (s.items) closed(s.items, `${path}[]`);
  };
  for (const a of O.ACTIONS) {
    closed(a.params, a.name);
    assert.equal(typeof (a.where === 'doc' ? a.fn : a.sidecar), a.where === 'doc' ? 'function' : 'string', a.name);
    assert.ok(!JSON.stringify(a.params).includes('/'), `${a.name}: no path in a model-facing schema`);
  }
  assert.deepEqual(O.ACTIONS.filter((a) => a.where === 'mac').map((a) => a.sidecar), ['anglecut_edit.mjs', 'tighten_program.mjs', 'render_program.mjs']);
});

test('checking a call: the sentences for every kind of wrong parameter', () => {
  const cyclic = [];
  cyclic.push(cyclic);
  const cycObj = { a: 1 };
  cycObj.self = cycObj;
  const deep = JSON.parse('['.repeat(5000) + ']'.repeat(5000));
  const rows = [
    // [name, params, expected sentence or null]
    ['add_marker', { at: '1000' }, 'add_marker needs at as a number of milliseconds, not "1000"'],
    ['cut_to_angle', { at: 1, angle: 'a', untill: 2 }, 'cut_to_angle does not take untill; it takes at, angle, until and track'],
    ['split', { at: -5 }, 'split needs at to be at least 0, not -5'],
    ['reorder', { order: [{ from: 0, to: 1 }] }, 'reorder needs at least 2 entries in order, not 1'],
    ['reframe', { clipId: 'c1', reframe: null }, null],
    ['move_clip', { clipId: 'c1', t0: null }, null],
    ['add_marker', Object.create({ at: 5 }), 'add_marker needs at'],
    ['add_clip', { sourceId: 'A' }, 'add_clip needs t0 and srcIn and srcOut'],
    ['ripple_delete_many', { ranges: [{ from: 0 }] }, 'ripple_delete_many needs ranges[0].to'],
    ['ripple_delete_many', { ranges: [{ from: 0, to: 5, x: 1 }] }, 'ripple_delete_many does not take ranges[0].x; it takes from and to'],
    ['split', { at: NaN }, 'split needs at as a number of milliseconds, not NaN'],
    ['split', { at: Infinity }, 'split needs at as a number of milliseconds, not Infinity'],
    ['split', { at: 10n }, 'split needs at as a number of milliseconds, not 10n'],
    ['split', { at: 1, track: 1.5 }, 'split needs track as a whole number, not 1.5'],
    ['split', { at: 1, track: '1' }, 'split needs track as a whole number, not "1"'],
    ['add_marker', { at: 1, kind: 'note' }, 'add_marker needs kind as one of marker, chapter or todo, not "note"'],
    ['reframe', { clipId: 'c', reframe: 2 }, 'reframe needs reframe as an object or null, not 2'],
    ['reframe', { clipId: 'c', reframe: { scale: '2' } }, 'reframe needs reframe.scale as a number, not "2"'],
    ['program_new', { sources: [{ id: 'a', kind: 'video', durationMs: -1 }] }, 'program_new needs sources[0].durationMs to be at least 0, not -1'],
    ['program_new', { sources: [], fps: 0 }, 'program_new needs at least 1 entries in sources, not 0'],
    ['auto_mix', { turns: [{ from: -500, to: 0, speakers: [3] }] }, 'auto_mix needs turns[0].speakers[0] as text, not 3'],
    ['auto_mix', { turns: cyclic }, 'auto_mix needs turns[0] as an object, not a list'],
    ['auto_mix', { turns: [cycObj] }, 'auto_mix needs turns[0].from and turns[0].to and turns[0].speakers'],
    ['split', { at: deep }, 'split needs at as a number of milliseconds, not a list'],
    ['split', { at: { big: 1n } }, 'split needs at as a number of milliseconds, not an object'],
    ['split', { at: 'x'.repeat(1e6) }, 'split needs at as a number of milliseconds, not "' + 'x'.repeat(36) + '...'],
    ['split', { at: 1, ['k'.repeat(100)]: 1 }, 'split does not take kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk...; it takes at and track'],
    ['split', JSON.parse('{"at": 1, "__proto__": {"x": 1}}'), 'split does not take __proto__; it takes at and track'],
    ['split', { at: 1, constructor: 1 }, 'split does not take constructor; it takes at and track'],
    ['split', { at: 1, '-rf\nx': 1 }, 'split does not take -rf\nx; it takes at and track'],
    ['render', { w: 1.5 }, 'render needs w as a whole number, not 1.5'],
    ['render', [], 'render needs its parameters as an object, not []'],
    ['render', 'x', 'render needs its parameters as an object, not "x"'],
    ['render', null, null],
    ['tighten', { kinds: ['silence', 'pause'] }, 'tighten needs kinds[1] as one of silence, filler or retake, not "pause"'],
    ['anglecut', { angles: ['a'] }, 'anglecut needs at least 2 entries in angles, not 1'],
    ['nope', {}, 'there is no action called nope'],
    [7, {}, 'there is no action called 7'],
    ['\ud800'.repeat(50), {}, 'there is no action called ' + '\ud800'.repeat(36) + '...'],
    ['\ud83c\udfac'.repeat(30), {}, 'there is no action called ' + '\ud83c\udfac'.repeat(18) + '...'],
    ['constructor', {}, 'there is no action called constructor'],
  ];
  for (const [name, params, want] of rows) assert.equal(O.checkParams(name, params), want, `${String(name).slice(0, 20)} ${String(want)}`);
});

test('run: the catalogue name, the rows that run on this computer, the check, own keys only', () => {
  const doc = multicam();
  assert.deepEqual(O.run(doc, 'render', { w: 'not even checked' }), { ok: false, why: 'render runs on this computer, not on the document alone' });
  assert.deepEqual(O.run(doc, 'tighten', 5), { ok: false, why: 'tighten runs on this computer, not on the document alone' });
  assert.deepEqual(O.run(doc, 'add_marker', { at: '1000' }), { ok: false, why: 'add_marker needs at as a number of milliseconds, not "1000"' });
  assert.deepEqual(O.run(doc, { toString() { throw new Error('x'); } }, {}), { ok: false, why: 'there is no action called {}' });
  assert.equal(O.run(doc, 'reframe', { clipId: 'c1', reframe: null }).did, 'Back to the full frame on c1');
  assert.equal(O.run(doc, 'move_clip', { clipId: 'c2', t0: null, track: 3 }).did, 'Moved c2 to V4 at 0:10.0');
  assert.equal(O.run(doc, 'ripple_delete_many', { ranges: [{ from: 2000, to: 4000 }, { from: 3000, to: 5000 }] }).did, 'Removed 1 stretch, 3.0s tighter');
  Object.prototype.ripple = true;
  try {
    const r = O.run(doc, 'remove_clip', { clipId: 'c1' });
    assert.equal(r.did, 'Removed c1', 'a ripple inherited from the prototype is never read');
  } finally {
    delete Object.prototype.ripple;
  }
});

test('hostile documents: bad numbers, duplicate ids, tables that are not lists, 10,000 clips', () => {
  assert.deepEqual(O.split({ clips: 5 }, { at: 1 }), { ok: false, why: 'that is not a Program EDL this edit can read' });
  const cyc = { sounds: [] };
  cyc.sounds.push(cyc);
  assert.equal(O.addMarker(cyc, { at: 1 }).ok, false);
  const bad = { sources: [{ id: 'A', kind: 'video' }], clips: [{ id: 'x', sourceId: 'A', t0: NaN, srcIn: -Infinity, srcOut: 1e300 }, { id: 'x', sourceId: 'A', t0: 0, srcOut: 10 }] };
  const r = O.addMarker(bad, { at: 5 });
  assert.equal(r.ok, true, 'a document that already has problems does not block an action');
  assert.ok(r.doc.clips.every((c) => Number.isSafeInteger(c.srcOut) && Number.isSafeInteger(c.srcIn)));
  assert.equal(O.removeMarker(JSON.parse('{"markers":[{"id":"__proto__","t":1}]}'), { id: '__proto__' }).did, 'Removed marker __proto__');
  const clips = Array.from({ length: 10000 }, (_, i) => ({ id: `c${i}`, group: 'g', angle: i % 2 ? 'A' : 'B', srcIn: i * 1000, srcOut: i * 1000 + 1000, t0: i * 1000 }));
  const big = { ...multicam(), clips };
  big.sources = big.sources.map((src) => ({ ...src, durationMs: null }));
  const ranges = Array.from({ length: 5000 }, (_, i) => ({ from: i * 2000 + 100, to: i * 2000 + 300 }));
  const many = O.rippleDeleteMany(big, { ranges });
  assert.equal(many.did, 'Removed 5000 stretches, 1000.0s tighter');
  assert.equal(O.programLength(many.doc), 9000000);
  assert.equal(O.rippleDeleteMany(big, { ranges: Array.from({ length: 100001 }, (_, i) => ({ from: i * 3, to: i * 3 + 1 })) }).why,
    'that is more than 100000 stretches at once');
  // One clip with thousands of stretches inside it is cut in one pass.
  const long = { sources: [{ id: 'A', kind: 'video' }], clips: [{ id: 'x', sourceId: 'A', srcOut: 10000000 }] };
  const holes = O.rippleDeleteMany(long, { ranges: Array.from({ length: 20000 }, (_, i) => ({ from: i * 500 + 100, to: i * 500 + 200 })) });
  assert.equal(holes.doc.clips.length, 20001);
  assert.deepEqual(holes.doc.clips.slice(0, 3).map((c) => [c.id, c.t0, c.srcIn, c.srcOut]), [['x', 0, 0, 100], ['x.b.20000', 100, 200, 600], ['x.b.19999', 500, 700, 1100]]);
  const ro = O.reorder(big, { order: [{ from: 5000000, to: 10000000 }, { from: 0, to: 5000000 }] });
  assert.equal(ro.doc.clips[0].id, 'c5000');
});

test('a page that loads program-edl.js and then this file gets the two globals', () => {
  const window = {};
  const ctx = vm.createContext({ window });
  const load = (name) => vm.runInContext('(function(){ var module, exports, require;\n' + readFileSync(new URL(name, SHARED), 'utf8') + '\n})();', ctx);
  load('checks.js');
  assert.throws(() => load('program-ops.js'), /^Error: program-ops\.js needs program-edl\.js loaded first$/);
  load('program-edl.js');
  load('program-ops.js');
  assert.deepEqual(Object.keys(window), ['MarlowChecks', 'MarlowEdl', 'MarlowOps']);
  assert.equal(window.MarlowOps.split({ clips: [{ id: 'a', srcOut: 1000 }] }, { at: 500 }).did, 'Split at 0:00.5');
});

test('removing many stretches at once is the same as removing them one by one from the latest', () => {
  let seed = 7;
  const rand = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  let done = 0;
  for (let round = 0; round < 40; round++) {
    const clips = [];
    const audio = [];
    let t = 0;
    for (let i = 0; i < 6; i++) {
      const len = 500 + rand(4000);
      clips.push({ id: `k${i}`, sourceId: 'A', t0: t, srcIn: 1000 + rand(5000), aHead: -rand(300), aTail: rand(300) });
      clips[i].srcOut = clips[i].srcIn + len;
      t += len;
    }
    audio.push({ id: 'k0.b', sourceId: 'A', track: 1, t0: rand(3000), srcIn: 0, srcOut: 2000 + rand(8000) });
    const doc = { sources: [{ id: 'A', kind: 'video' }], clips, audio, markers: [{ id: 'mk', t: rand(t) }, { id: 'mk2', t: rand(t) }] };
    const ranges = [];
    for (let i = 0; i < 1 + rand(4); i++) {
      const from = rand(t);
      ranges.push({ from, to: from + 1 + rand(3000) });
    }
    const once = O.rippleDeleteMany(doc, { ranges });
    // The same stretches merged by hand and removed one at a time, the latest first.
    const merged = ranges.slice().sort((x, y) => x.from - y.from || x.to - y.to).reduce((acc, r) => {
      const last = acc[acc.length - 1];
      if (last && r.from <= last.to) last.to = Math.max(last.to, r.to);
      else acc.push({ ...r });
      return acc;
    }, []);
    let step = { ok: true, doc };
    for (const r of merged.reverse()) step = O.rippleDelete(step.doc, r);
    assert.equal(once.ok, step.ok, `round ${round}`);
    if (once.ok) {
      assert.deepEqual(once.doc, step.doc, `round ${round}`);
      done++;
    }
  }
  assert.ok(done > 20, `${done} of 40 rounds were compared`);
});
