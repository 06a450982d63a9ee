// The Studio's session in parts, over a key-value map that counts what it is asked to write and
// can stop dead after a given write (a crash: nothing after it happens). Read back with the page's
// keeper and with a reader of the tests' own (support/stored_session.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { storedSession } from './support/stored_session.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(import.meta.url);
const Parts = require(path.join(root, 'ui/session-parts.js'));

const NS = 'studio-session';
const SLOTS = ['last', 'proj:p1'];

// The store as the page reaches it; `crashAfter` writes lets that many puts land, then every call fails.
function kv(map = new Map(), { crashAfter = Infinity } = {}) {
  const log = { puts: [], dels: [], calls: [], dead: false };
  const at = (k) => NS + '\u0000' + k;
  const store = {
    get: async (k) => { if (log.dead) throw new Error('gone'); return map.has(at(k)) ? map.get(at(k)) : null; },
    put: async (k, v) => {
      if (log.dead || log.puts.length >= crashAfter) { log.dead = true; throw new Error('gone'); }
      log.puts.push(k);
      map.set(at(k), v);
    },
    del: async (k) => { if (log.dead) throw new Error('gone'); log.dels.push(k); map.delete(at(k)); },
    // Taken in one call and written in order; the first write that fails stops the rest.
    writeAll: async (writes) => {
      log.calls.push(writes.map(([k, v]) => (v === null ? '-' : '') + k));
      for (const [k, v] of writes) {
        if (v === null) await store.del(k); else await store.put(k, v);
      }
    },
  };
  return { map, store, log, has: (k) => map.has(at(k)), raw: (k) => map.get(at(k)), set: (k, v) => map.set(at(k), v) };
}

// A textured session: sources with noisy peaks, two tracks of clips, a transcript of many words.
function session({ sources = 4, words = 9000, seed = 1, view = {} } = {}) {
  const assets = {};
  for (let a = 1; a <= sources; a++) {
    const peaks = Array.from({ length: 3000 }, (_, i) => Math.round(Math.abs(Math.sin(i * 0.37 * a + seed)) * 1000) / 1000);
    assets['a' + a] = { id: 'a' + a, path: `/home/me/Videos/take ${a}.mov`, dur: 360000, kind: 'video', peaks, name: `take ${a}` };
  }
  const clips = (n, kind) => Array.from({ length: n }, (_, i) => ({ id: `${kind}${i}`, assetId: 'a' + (1 + (i % sources)),
    t0: i * 5000, srcIn: (i * 733) % 300000, srcOut: (i * 733) % 300000 + 5000 }));
  return {
    v: 1, savedAt: 1700000000000 + seed,
    project: { id: 'p1', nameTyped: true, name: 'Pilot', w: 1920, h: 1080, fps: 30,
      tracks: [{ id: 't1', kind: 'video', clips: clips(300, 'v') }, { id: 't2', kind: 'audio', clips: clips(150, 'a') }],
      assets, captions: { styled: true }, transcript: { speakers: 2, transcribe: '3',
        words: Array.from({ length: words }, (_, i) => ({ text: 'w' + i, start_ms: i * 300, end_ms: i * 300 + 250, assetId: 'a1' })) },
      syncGroup: null, sound: null, brief: '', markers: [] },
    view: { t: 1200, pxPerMs: 0.06, selClips: ['v3'], ...view },
  };
}
const edited = (doc, fn) => { const d = structuredClone(doc); fn(d); return d; };
const loadWith = async (map, key = 'last') => Parts.keeper(kv(map).store).load(key);

test('a session is cut into parts that come back as the same document, by either reader', async () => {
  const doc = session();
  const s = kv();
  const planned = Parts.plan(doc, 'p1');
  // Four sources, two tracks and three runs of words, each under the project's own name.
  assert.equal(planned.parts.length, 4 + 2 + 3);
  for (const part of planned.parts) assert.ok(part.key.startsWith('part:p1:'), part.key);
  const saved = await Parts.keeper(s.store).save(planned, SLOTS);
  assert.deepEqual(saved, { ok: true, parts: 9, slots: SLOTS });
  assert.ok(s.raw('last').length < 2000, 'the index is small');
  for (const slot of SLOTS) assert.deepEqual(storedSession(s.map, slot), doc, slot);
  const got = await loadWith(s.map);
  assert.equal(got.note, null);
  assert.deepEqual(JSON.parse(got.text), doc);
  // Parts that are alike are written once.
  const twin = edited(doc, (d) => { d.project.assets.a2 = { ...d.project.assets.a1, id: 'a1' }; });
  const p2 = Parts.plan(twin, 'p1');
  assert.equal(new Set(p2.parts.map((x) => x.key)).size, p2.parts.length);
  assert.throws(() => Parts.plan(doc, '../x'), /project id/);
  assert.throws(() => Parts.plan({ v: 1 }, 'p1'), /its project/);
});

test('a save writes only the parts that changed, once, and removes old ones after the index lands', async () => {
  const s = kv();
  const keeper = Parts.keeper(s.store);
  const first = session();
  await keeper.save(Parts.plan(first, 'p1'), SLOTS);
  assert.equal(s.log.puts.length, 9 + 2);

  // One source's peaks change: that part, the session it replaces, then the two slots.
  s.log.puts.length = 0;
  const second = edited(first, (d) => { d.project.assets.a3.peaks[7] = 0.5; d.savedAt += 1; });
  const old = Parts.plan(first, 'p1').parts.map((p) => p.key);
  const p2 = Parts.plan(second, 'p1');
  const changed = p2.parts.filter((p) => !old.includes(p.key)).map((p) => p.key);
  assert.equal(changed.length, 1);
  assert.deepEqual(await keeper.save(p2, SLOTS), { ok: true, parts: 1, slots: SLOTS });
  assert.deepEqual(s.log.puts, [changed[0], 'prev:p1', 'last', 'proj:p1']);
  assert.deepEqual(s.log.dels, [], 'the session before is kept whole under prev:');
  assert.deepEqual(storedSession(s.map, 'prev:p1'), first);

  // A view-only change writes no part at all; the first save's replaced source goes now.
  s.log.puts.length = 0;
  const third = edited(second, (d) => { d.view.t = 9999; });
  assert.deepEqual(await keeper.save(Parts.plan(third, 'p1'), SLOTS), { ok: true, parts: 0, slots: SLOTS });
  assert.deepEqual(s.log.puts, ['prev:p1', 'last', 'proj:p1']);
  const gone = old.filter((k) => !p2.parts.some((p) => p.key === k));
  assert.deepEqual(s.log.dels, gone);
  for (const slot of [...SLOTS, 'prev:p1']) assert.doesNotThrow(() => storedSession(s.map, slot), slot);
  assert.deepEqual(storedSession(s.map, 'last'), third);
  assert.deepEqual(storedSession(s.map, 'prev:p1'), second);
  // Nothing is left in the store that no kept session names.
  const onlyNamed = () => {
    const named = new Set([...SLOTS, 'prev:p1'].flatMap((k) => JSON.parse(s.raw(k)).parts.map((p) => p.key)));
    for (const k of s.map.keys()) {
      const name = k.split('\u0000')[1];
      if (name.startsWith('part:')) assert.ok(named.has(name), name);
    }
  };
  onlyNamed();

  // After a relaunch the same holds: the page learns what the session before names when it opens.
  const thirdB = edited(third, (d) => { d.project.assets.a4.peaks[5] = 0.5; });
  assert.equal((await keeper.save(Parts.plan(thirdB, 'p1'), SLOTS)).ok, true);
  onlyNamed();
  const relaunched = Parts.keeper(kv(s.map).store);
  await relaunched.load('last');
  const fourth = edited(thirdB, (d) => { d.project.assets.a2.peaks[3] = 0.5; });
  assert.equal((await relaunched.save(Parts.plan(fourth, 'p1'), SLOTS)).ok, true);
  onlyNamed();
  assert.deepEqual(storedSession(s.map, 'prev:p1'), thirdB);
});

test('a crash at any write of a save leaves a whole session: the one before, or the new one once its index landed', async () => {
  const first = session();
  const second = edited(first, (d) => {
    d.project.assets.a1.peaks[0] = 0.25; d.project.tracks[0].clips[5].t0 = 1; d.project.transcript.words[8500].text = 'x';
    d.savedAt += 5;
  });
  // Three changed parts, the session before, then the two slots: a crash after each count of writes.
  for (let crashAfter = 0; crashAfter <= 6; crashAfter++) {
    const map = new Map();
    await Parts.keeper(kv(map).store).save(Parts.plan(first, 'p1'), SLOTS);
    const s = kv(map, { crashAfter });
    const keeper = Parts.keeper(s.store);
    await keeper.load('last');   // as the page does when it starts
    const saved = await keeper.save(Parts.plan(second, 'p1'), SLOTS);
    assert.equal(saved.ok, crashAfter === 6, String(crashAfter));
    const got = await loadWith(map);
    assert.equal(got.note, null, String(crashAfter));
    // The new session only once "last" itself was written (the fifth write).
    assert.deepEqual(JSON.parse(got.text), crashAfter >= 5 ? second : first, String(crashAfter));
    const other = await loadWith(map, 'proj:p1');
    assert.deepEqual(JSON.parse(other.text), crashAfter >= 6 ? second : first, String(crashAfter));
  }
});

test('a save before leaving is one call holding every write in a save\'s order, and stops a save still writing', async () => {
  const first = session();
  const second = edited(first, (d) => { d.project.tracks[0].clips[2].t0 = 7; d.savedAt += 1; });
  const third = edited(second, (d) => { d.project.assets.a2.peaks[4] = 0.5; d.view.t = 4200; d.savedAt += 1; });
  const map = new Map();
  await Parts.keeper(kv(map).store).save(Parts.plan(first, 'p1'), SLOTS);

  // The same save, one write at a time and at once: the same writes in the same order, the same store.
  const byOne = kv(new Map(map));
  const one = Parts.keeper(byOne.store);
  await one.load('last');
  await one.save(Parts.plan(second, 'p1'), SLOTS);
  await one.save(Parts.plan(third, 'p1'), SLOTS);
  const atOnce = kv(new Map(map));
  const all = Parts.keeper(atOnce.store);
  await all.load('last');
  await all.save(Parts.plan(second, 'p1'), SLOTS, { atOnce: true });
  const also = [['index', '{"v":1}']];
  assert.deepEqual(await all.save(Parts.plan(third, 'p1'), SLOTS, { atOnce: true, also }), { ok: true, parts: 1, slots: SLOTS });
  assert.equal(atOnce.log.calls.length, 2);
  assert.deepEqual(atOnce.log.calls[1], [...byOne.log.puts.slice(byOne.log.puts.indexOf('prev:p1') + 3), 'index',
    ...byOne.log.dels.map((k) => '-' + k)]);
  assert.deepEqual([...atOnce.map].filter(([k]) => !k.endsWith('\u0000index')), [...byOne.map]);
  assert.deepEqual(storedSession(atOnce.map, 'last'), third);

  // A save writing one by one waits on its first part; the save before leaving goes at once, and
  // nothing of the first is written after it.
  const s = kv(new Map(map));
  const keeper = Parts.keeper(s.store);
  await keeper.load('last');
  let release;
  const gate = new Promise((r) => { release = r; });
  const realPut = s.store.put;
  s.store.put = async (k, v) => { if (s.log.calls.length === 0) await gate; return realPut(k, v); };
  const running = keeper.save(Parts.plan(second, 'p1'), SLOTS);
  await new Promise((r) => setImmediate(r));
  const leaving = await keeper.save(Parts.plan(third, 'p1'), SLOTS, { atOnce: true });
  assert.equal(leaving.ok, true);
  const before = s.log.puts.length;
  release();
  assert.equal((await running).ok, false);
  assert.equal(s.log.puts.length, before + 1, 'only the part it was writing landed');
  assert.deepEqual(storedSession(s.map, 'last'), third);
  assert.deepEqual(storedSession(s.map, 'proj:p1'), third);
  assert.deepEqual(storedSession(s.map, 'prev:p1'), first);
  assert.deepEqual(JSON.parse((await loadWith(s.map)).text), third);

  // A call the store refuses changes no slot.
  const refused = kv(new Map(map), { crashAfter: 0 });
  const k2 = Parts.keeper(refused.store);
  assert.deepEqual(await k2.save(Parts.plan(second, 'p1'), SLOTS, { atOnce: true }), { ok: false, parts: 0, slots: [] });
  assert.deepEqual(storedSession(refused.map, 'last'), first);
});

test('a missing or damaged part opens the session before it, whole, or nothing, and says so', async () => {
  const first = session();
  const second = edited(first, (d) => { d.project.assets.a2.peaks[1] = 0.75; d.savedAt += 1; });
  const build = async () => {
    const s = kv();
    const keeper = Parts.keeper(s.store);
    await keeper.save(Parts.plan(first, 'p1'), SLOTS);
    await keeper.save(Parts.plan(second, 'p1'), SLOTS);
    const fresh = Parts.plan(second, 'p1').parts.find((p) => !Parts.plan(first, 'p1').parts.some((q) => q.key === p.key));
    const shared = Parts.plan(second, 'p1').parts.find((p) => p.key.includes(':') && p !== fresh);
    return { s, fresh: fresh.key, shared: shared.key };
  };
  const FELL_BACK = 'The last save could not be read whole, so the one before it was opened';
  const LOST = 'The saved session could not be read whole, so none of it was opened';
  const rows = [
    ['a part of the last save is missing', ({ s, fresh }) => s.map.delete(NS + '\u0000' + fresh), first, FELL_BACK],
    ['a part of the last save holds other text', ({ s, fresh }) => s.set(fresh, s.raw(fresh).replace('0.75', '0.76')), first, FELL_BACK],
    ['a part is not JSON', ({ s, fresh }) => s.set(fresh, '{"id":'), first, FELL_BACK],
    ['a part is empty', ({ s, fresh }) => s.set(fresh, ''), first, FELL_BACK],
    ['a part both saves name is gone', ({ s, shared }) => s.map.delete(NS + '\u0000' + shared), null, LOST],
    ['the session before is gone too', ({ s, fresh }) => { s.map.delete(NS + '\u0000' + fresh); s.map.delete(NS + '\u0000prev:p1'); }, null, LOST],
    ['the index is cut short', ({ s }) => s.set('last', s.raw('last').slice(0, 60)), null, LOST],
  ];
  for (const [name, spoil, want, note] of rows) {
    const b = await build();
    spoil(b);
    const got = await loadWith(b.s.map);
    assert.equal(got.note, note, name);
    assert.deepEqual(got.text === null ? null : JSON.parse(got.text), want, name);
  }

  // After a fall back, the next save keeps the session that opened as the one before it.
  const b = await build();
  b.s.map.delete(NS + '\u0000' + b.fresh);
  const keeper = Parts.keeper(b.s.store);
  assert.equal((await keeper.load('last')).note, FELL_BACK);
  const third = edited(first, (d) => { d.view.t = 5; });
  assert.equal((await keeper.save(Parts.plan(third, 'p1'), SLOTS)).ok, true);
  assert.deepEqual(storedSession(b.s.map, 'last'), third);
  assert.deepEqual(storedSession(b.s.map, 'prev:p1'), first);
});

test('an index nobody should trust is refused without a throw or a wait', async () => {
  const doc = session({ sources: 1, words: 10 });
  const s = kv();
  await Parts.keeper(s.store).save(Parts.plan(doc, 'p1'), SLOTS);
  const index = JSON.parse(s.raw('last'));
  const part = index.parts[0];
  const rows = [
    ['a part placed on the prototype', { ...index, parts: [{ ...part, at: ['__proto__', 'polluted'] }] }],
    ['a part placed deeper than any page puts one', { ...index, parts: [{ ...part, at: ['project', 'a', 'b', 'c', 'd'] }] }],
    ['a part of another project', { ...index, parts: [{ ...part, key: part.key.replace('part:p1:', 'part:p2:') }] }],
    ['a part placed where nothing is', { ...index, parts: [{ ...part, at: ['project', 'nothing', 'x'] }] }],
    ['a part that appends to a record', { ...index, parts: [{ ...part, at: ['project', 'captions'], how: 'concat' }] }],
    ['a way of placing no page uses', { ...index, parts: [{ ...part, how: 'eval' }] }],
    ['an owner that is a path', { ...index, owner: '../../x' }],
    ['endless parts', { ...index, parts: Array(20001).fill(part) }],
    ['no rest', { ...index, rest: null }],
  ];
  for (const [name, bad] of rows) {
    const map = new Map(s.map);
    map.set(NS + '\u0000last', JSON.stringify(bad));
    map.delete(NS + '\u0000prev:p1');
    const got = await loadWith(map);
    assert.equal(got.text, null, name);
    assert.match(got.note, /could not be read whole/, name);
    assert.equal({}.polluted, undefined, name);
  }
});

test('a session stored whole by an earlier build opens as it is, and is replaced by parts at the first save', async () => {
  const doc = session({ words: 20 });
  const whole = JSON.stringify(doc);
  const s = kv();
  s.set('last', whole);
  const keeper = Parts.keeper(s.store);
  const got = await keeper.load('last');
  assert.deepEqual(got, { text: whole, note: null });
  const next = edited(doc, (d) => { d.view.t = 42; });
  assert.equal((await keeper.save(Parts.plan(next, 'p1'), SLOTS)).ok, true);
  // Not copied as it was: it may hold what this build no longer stores.
  assert.equal(s.has('prev:p1'), false);
  assert.deepEqual(storedSession(s.map, 'last'), next);
  // From the next save on, the one before is kept.
  const third = edited(next, (d) => { d.project.assets.a1.peaks[2] = 0.5; });
  assert.equal((await keeper.save(Parts.plan(third, 'p1'), SLOTS)).ok, true);
  assert.deepEqual(storedSession(s.map, 'prev:p1'), next);
  // Nothing stored at all is no session and no sentence.
  assert.deepEqual(await loadWith(new Map()), { text: null, note: null });
});

test('a save whose part cannot be written writes no index; one that misses a slot removes nothing it may need', async () => {
  const first = session();
  const second = edited(first, (d) => { d.project.assets.a4.peaks[9] = 0.125; d.savedAt += 1; });
  const map = new Map();
  await Parts.keeper(kv(map).store).save(Parts.plan(first, 'p1'), SLOTS);
  const s = kv(map);
  const keeper = Parts.keeper(s.store);
  await keeper.load('last');
  const realPut = s.store.put;
  s.store.put = async (k, v) => { if (k.startsWith('part:')) throw new Error('disk full'); return realPut(k, v); };
  assert.deepEqual(await keeper.save(Parts.plan(second, 'p1'), SLOTS), { ok: false, parts: 0, slots: [] });
  assert.deepEqual(storedSession(map, 'last'), first);
  // "proj:" refuses: "last" names the new session, nothing is removed, and the next full save
  // removes what no kept session names.
  s.store.put = async (k, v) => { if (k === 'proj:p1') throw new Error('disk full'); return realPut(k, v); };
  assert.deepEqual(await keeper.save(Parts.plan(second, 'p1'), SLOTS), { ok: false, parts: 1, slots: ['last'] });
  assert.deepEqual(s.log.dels, []);
  assert.deepEqual(storedSession(map, 'last'), second);
  assert.deepEqual(storedSession(map, 'proj:p1'), first);
  s.store.put = realPut;
  const third = edited(first, (d) => { d.view.t = 1; d.savedAt += 3; });
  assert.equal((await keeper.save(Parts.plan(third, 'p1'), SLOTS)).ok, true);
  for (const slot of [...SLOTS, 'prev:p1']) assert.doesNotThrow(() => storedSession(map, slot), slot);
  const secondOnly = Parts.plan(second, 'p1').parts.filter((p) => !Parts.plan(first, 'p1').parts.some((q) => q.key === p.key));
  assert.deepEqual(s.log.dels, secondOnly.map((p) => p.key));
});

test('dropping a project removes its parts and the session before it, never the open project\'s', async () => {
  const s = kv();
  const keeper = Parts.keeper(s.store);
  const a = session();
  const b = edited(session({ seed: 9 }), (d) => { d.project.id = 'p2'; });
  await keeper.save(Parts.plan(a, 'p1'), ['last', 'proj:p1']);
  await keeper.save(Parts.plan(edited(a, (d) => { d.view.t = 3; }), 'p1'), ['last', 'proj:p1']);
  await keeper.save(Parts.plan(b, 'p2'), ['last', 'proj:p2']);
  assert.equal(await keeper.drop('p2', 'proj:p2'), 0, 'the open project is never dropped');
  const removed = await keeper.drop('p1', 'proj:p1');
  assert.equal(removed, 9 + 1);
  const left = [...s.map.keys()].map((k) => k.split('\u0000')[1]);
  assert.ok(left.every((k) => !k.startsWith('part:p1:') && k !== 'prev:p1'), left.join(' '));
  assert.deepEqual(storedSession(s.map, 'last'), b);
});
