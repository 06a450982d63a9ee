// The Studio's saved session kept in parts. The large pieces of the document (each source file
// with its peaks, each track, runs of transcript words) are entries of their own, named by the
// project and a fingerprint of their text, and a small index names them and holds the rest. A save
// writes only the parts the store does not hold yet, then the session the index replaces (under
// "prev:" and the project id), then the index: a crash at any point leaves an index whose parts are
// all there. Parts that no kept index names are removed only after the new index is written.
// Loading reads the index, then its parts, each checked against its name; when one is missing or
// damaged the session saved before it is opened instead, whole, or none at all: never a part of
// one. A document stored whole by earlier builds is read as it is. Published as MarlowSessionParts
// (a global in pages, module.exports under node).
(function (root, factory) {
  var api = factory();
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  else root.MarlowSessionParts = api;
})(typeof window !== 'undefined' ? window : globalThis, function () {
  'use strict';

  var INDEX_VER = 2;
  var PART = 'part:';
  var PREV = 'prev:';
  var WORDS_PER_PART = 4000;
  // What a stored index may ask for: no more parts, text or depth than a page ever writes.
  var PARTS_MAX = 20000;
  var TEXT_MAX = 64 * 1024 * 1024;
  var PATH_MAX = 4;
  var OWNER = /^[A-Za-z0-9_-]{1,64}$/;
  var FELL_BACK = 'The last save could not be read whole, so the one before it was opened';
  var LOST = 'The saved session could not be read whole, so none of it was opened';

  // Count, FNV-1a and a second multiplicative hash over the text's UTF-16 code units.
  function fingerprint(text) {
    var s = String(text);
    var imul = Math.imul;
    var h1 = 0x811C9DC5;
    var h2 = 0x9E3779B9;
    for (var i = 0; i < s.length; i++) {
      var c = s.charCodeAt(i);
      h1 = imul(h1 ^ c, 0x01000193) >>> 0;
      h2 = ((imul((h2 + c) >>> 0, 0x85EBCA6B) >>> 0) ^ (h2 >>> 13)) >>> 0;
    }
    return s.length + ':' + h1.toString(36) + ':' + h2.toString(36);
  }
  function partKey(owner, text) { return PART + owner + ':' + fingerprint(text); }
  function own(o, k) { return Object.prototype.hasOwnProperty.call(o, k); }
  function isObj(v) { return !!v && typeof v === 'object' && !Array.isArray(v); }

  // The document cut into parts: {owner, index (text), parts: [{key, text}] without repeats}.
  // `doc` is the session record; nothing of it is changed.
  function plan(doc, owner) {
    if (!isObj(doc) || !isObj(doc.project)) throw new Error('a session needs its project');
    if (typeof owner !== 'string' || !OWNER.test(owner)) throw new Error('a session needs its project id');
    var parts = [];
    var placed = [];
    var seen = {};
    function add(at, how, value) {
      var text = JSON.stringify(value);
      var key = partKey(owner, text);
      if (!own(seen, key)) { seen[key] = true; parts.push({ key: key, text: text }); }
      placed.push({ key: key, at: at, how: how });
    }
    var p = doc.project;
    var project = {};
    Object.keys(p).forEach(function (k) {
      if (k === 'assets' && isObj(p.assets)) {
        project.assets = {};
        Object.keys(p.assets).forEach(function (id) { add(['project', 'assets', id], 'set', p.assets[id]); });
      } else if (k === 'tracks' && Array.isArray(p.tracks)) {
        project.tracks = [];
        p.tracks.forEach(function (t) { add(['project', 'tracks'], 'push', t); });
      } else if (k === 'transcript' && isObj(p.transcript) && Array.isArray(p.transcript.words)) {
        var tr = {};
        Object.keys(p.transcript).forEach(function (tk) { tr[tk] = tk === 'words' ? [] : p.transcript[tk]; });
        project.transcript = tr;
        for (var i = 0; i < p.transcript.words.length; i += WORDS_PER_PART) {
          add(['project', 'transcript', 'words'], 'concat', p.transcript.words.slice(i, i + WORDS_PER_PART));
        }
      } else {
        project[k] = p[k];
      }
    });
    var rest = {};
    Object.keys(doc).forEach(function (k) {
      if (k !== 'savedAt') rest[k] = k === 'project' ? project : doc[k];
    });
    var index = JSON.stringify({ v: INDEX_VER, savedAt: doc.savedAt, owner: owner, parts: placed, rest: rest });
    return { owner: owner, index: index, parts: parts };
  }

  function isIndexText(text) { return typeof text === 'string' && text.slice(0, 7) === '{"v":' + INDEX_VER + ','; }

  // The index's text read and checked: {owner, savedAt, parts, rest}, or an error text.
  function readIndex(text) {
    var d;
    try { d = JSON.parse(text); } catch (e) { return 'the index is not JSON'; }
    if (!isObj(d) || d.v !== INDEX_VER || !isObj(d.rest) || !Array.isArray(d.parts)) return 'the index is not one';
    if (typeof d.owner !== 'string' || !OWNER.test(d.owner)) return 'the index names no project';
    if (d.parts.length > PARTS_MAX) return 'the index names too many parts';
    for (var i = 0; i < d.parts.length; i++) {
      var r = d.parts[i];
      if (!isObj(r) || typeof r.key !== 'string' || r.key.indexOf(PART + d.owner + ':') !== 0) return 'a part is misnamed';
      if (['set', 'push', 'concat'].indexOf(r.how) < 0 || !Array.isArray(r.at) || !r.at.length || r.at.length > PATH_MAX) {
        return 'a part has no place';
      }
      for (var j = 0; j < r.at.length; j++) {
        var step = r.at[j];
        if (typeof step !== 'string' || step === '__proto__' || step === 'constructor' || step === 'prototype') {
          return 'a part has no place';
        }
      }
    }
    return d;
  }

  // Puts one part's value at its place in the document; false when the place is not there.
  function place(doc, at, how, value) {
    var o = doc;
    var last = how === 'set' ? at.length - 1 : at.length;
    for (var i = 0; i < last; i++) {
      if (!isObj(o) || !own(o, at[i])) return false;
      o = o[at[i]];
    }
    if (how === 'set') {
      if (!isObj(o)) return false;
      o[at[at.length - 1]] = value;
      return true;
    }
    if (!Array.isArray(o)) return false;
    if (how === 'push') { o.push(value); return true; }
    if (!Array.isArray(value)) return false;
    for (var k = 0; k < value.length; k++) o.push(value[k]);
    return true;
  }

  // A keeper of one store ({get, put, del, writeAll}, each answering a promise) and of what this
  // page knows of it. The page runs one save at a time; only a save taken at once may start while
  // one runs, and the one running then writes nothing more.
  function keeper(store) {
    var present = new Set();  // parts the store holds, as far as this page knows
    var held = null;          // {owner, index, keys}: the session the slots name (owner null: one stored whole)
    var prev = null;          // {owner, keys}: the session kept under "prev:" + owner
    var stray = new Set();    // parts of saves whose index did not land in every slot
    var era = 0;              // the latest save: an earlier one writing one by one stops

    function keysOf(d) { return d.parts.map(function (r) { return r.key; }); }

    // Reads an index's parts into one whole document; {text, keys} or {error}.
    function assemble(d) {
      var doc = JSON.parse(JSON.stringify(d.rest));
      if (!isObj(doc.project)) return Promise.resolve({ error: 'the index holds no project' });
      var total = 0;
      var got = {};
      var i = 0;
      function next() {
        if (i === d.parts.length) {
          doc.savedAt = d.savedAt;
          var text = JSON.stringify(doc);
          if (text.length > TEXT_MAX) return { error: 'the session is larger than a session may be' };
          return { text: text, keys: keysOf(d) };
        }
        var r = d.parts[i++];
        var cached = own(got, r.key) ? Promise.resolve(got[r.key]) : store.get(r.key);
        return cached.then(function (t) {
          if (typeof t !== 'string' || !t) return { error: 'a part is missing' };
          got[r.key] = t;
          total += t.length;
          if (total > TEXT_MAX) return { error: 'the session is larger than a session may be' };
          if (r.key !== PART + d.owner + ':' + fingerprint(t)) return { error: 'a part is damaged' };
          var value;
          try { value = JSON.parse(t); } catch (e) { return { error: 'a part is damaged' }; }
          if (!place(doc, r.at, r.how, value)) return { error: 'a part has no place' };
          return next();
        }, function () { return { error: 'a part could not be read' }; });
      }
      return Promise.resolve().then(next);
    }

    // One stored value read as a whole session: {text, owner, keys} or {error}; null text when
    // nothing is stored there.
    function readSlot(key) {
      return store.get(key).then(function (v) {
        if (v === null || v === undefined || v === '') return { text: null };
        if (typeof v !== 'string') return { error: 'the store answered something else' };
        if (!isIndexText(v)) return { text: v, owner: null, keys: [], index: v };
        var d = readIndex(v);
        if (typeof d === 'string') return { error: d };
        return assemble(d).then(function (r) {
          if (r.error) return { error: r.error, owner: d.owner };
          return { text: r.text, owner: d.owner, keys: r.keys, index: v };
        });
      }, function () { return { error: 'the store could not read it' }; });
    }

    // Which parts the session kept under "prev:" names, so the next save can remove the ones only it
    // needed. Only its small index is read.
    function learnPrev(owner) {
      if (!owner) return Promise.resolve();
      return store.get(PREV + owner).then(function (v) {
        var d = isIndexText(v) ? readIndex(v) : null;
        if (d && typeof d !== 'string' && d.owner === owner && held && held.owner === owner) prev = { owner: owner, keys: keysOf(d) };
      }, function () {});
    }

    function adopt(r) {
      held = { owner: r.owner, index: r.index, keys: r.keys };
      prev = null;
      r.keys.forEach(function (k) { present.add(k); });
    }

    // {text, note}: the session stored under `key` whole (text null when there is none), and the
    // sentence to show when it is not the last save or could not be opened at all.
    function load(key) {
      return readSlot(key).then(function (r) {
        if (!r.error) {
          if (r.text === null) return { text: null, note: null };
          adopt(r);
          return learnPrev(r.owner).then(function () { return { text: r.text, note: null }; });
        }
        if (!r.owner) return { text: null, note: LOST };
        return readSlot(PREV + r.owner).then(function (before) {
          if (before.error || before.text === null) return { text: null, note: LOST };
          adopt({ owner: r.owner, index: before.index, keys: before.keys, text: before.text });
          return { text: before.text, note: FELL_BACK };
        });
      });
    }

    // Writes one planned session to every slot. Answers {ok, parts (how many were written),
    // slots: the slots that now name it}. A failed part writes no index; the slots keep the last.
    // With `opts.atOnce` every write of the save (its removals too) is handed to the store in one
    // call (`store.writeAll`, in the same order, the first failure stopping the rest), with the
    // page's own `opts.also` ([key, value] pairs) after the slots: once the store has taken the
    // call, it lands though this page be gone before it is answered. A save taken
    // at once stops a save still writing one by one: nothing of that one is written after it.
    function save(planned, slots, opts) {
      var atOnce = !!(opts && opts.atOnce);
      var mine = ++era;
      var owner = planned.owner;
      var wrote = 0;
      var landed = [];
      var todo = planned.parts.filter(function (part) { return !present.has(part.key); });
      // What the store named when the save began: a read meanwhile must not change what it removes.
      var was = held;
      var wasPrev = prev;
      // A document stored whole by an earlier build is not copied: it may hold what this build no
      // longer stores (the addresses of that run's files).
      var keepBefore = !!(was && was.owner === owner && was.index !== planned.index);
      var keys = planned.parts.map(function (part) { return part.key; });
      // Once every slot names the new session and "prev:" the one it replaced, nothing else of this
      // project's parts is needed any more.
      var kept = new Set(keys);
      var before = keepBefore ? was : null;
      if (before) before.keys.forEach(function (k) { kept.add(k); });
      var gone = [];
      if (wasPrev && wasPrev.owner === owner) wasPrev.keys.forEach(function (k) { if (!kept.has(k)) gone.push(k); });
      if (!before && was && was.owner === owner) was.keys.forEach(function (k) { if (!kept.has(k)) gone.push(k); });
      stray.forEach(function (k) { if (!kept.has(k) && k.indexOf(PART + owner + ':') === 0) gone.push(k); });
      gone = Array.from(new Set(gone));
      var writes = todo.map(function (part) { return [part.key, part.text]; });
      if (keepBefore) writes.push([PREV + owner, was.index]);
      slots.forEach(function (slot) { writes.push([slot, planned.index]); });

      var written;
      if (atOnce) {
        var also = Array.isArray(opts.also) ? opts.also : [];
        written = store.writeAll(writes.concat(also, gone.map(function (k) { return [k, null]; }))).then(function () {
          todo.forEach(function (part) { present.add(part.key); });
          gone.forEach(function (k) { present.delete(k); });
          wrote = todo.length;
          landed = slots.slice();
        }, function () {});
      } else {
        var chain = Promise.resolve(true);
        todo.forEach(function (part) {
          chain = chain.then(function (ok) {
            if (!ok || mine !== era) return false;
            return store.put(part.key, part.text).then(function () {
              present.add(part.key);
              wrote += 1;
              return true;
            }, function () { return false; });
          });
        });
        written = chain.then(function (ok) {
          if (!ok || !keepBefore || mine !== era) return ok && mine === era;
          return store.put(PREV + owner, was.index).then(function () { return true; }, function () { return false; });
        }).then(function (ok) {
          if (!ok) return null;
          return slots.reduce(function (p, slot) {
            return p.then(function () {
              if (mine !== era) return null;
              return store.put(slot, planned.index).then(function () { landed.push(slot); }, function () {});
            });
          }, Promise.resolve());
        });
      }
      return written.then(function () {
        if (landed.length !== slots.length) {
          keys.forEach(function (k) { stray.add(k); });
          return { ok: false, parts: wrote, slots: landed };
        }
        gone.forEach(function (k) { stray.delete(k); });
        if (before) prev = { owner: owner, keys: before.keys };
        else if (!was || was.owner !== owner) prev = null;
        held = { owner: owner, index: planned.index, keys: keys };
        if (atOnce) return { ok: true, parts: wrote, slots: landed };
        return gone.reduce(function (p, k) {
          return p.then(function () {
            // A later save may need what this one would remove.
            if (mine !== era) return null;
            return store.del(k).then(function () { present.delete(k); }, function () {});
          });
        }, Promise.resolve()).then(function () { return { ok: true, parts: wrote, slots: landed }; });
      });
    }

    // Removes the parts a project's stored sessions name, and its kept previous session; the
    // caller removes the slot itself. Never touches the session the slots now name.
    function drop(owner, slot) {
      if (typeof owner !== 'string' || !OWNER.test(owner) || (held && held.owner === owner)) return Promise.resolve(0);
      var removed = 0;
      function partsOf(key) {
        return store.get(key).then(function (v) {
          var d = isIndexText(v) ? readIndex(v) : null;
          return d && typeof d !== 'string' && d.owner === owner ? keysOf(d) : [];
        }, function () { return []; });
      }
      return Promise.all([partsOf(slot), partsOf(PREV + owner)]).then(function (lists) {
        var keys = Array.from(new Set(lists[0].concat(lists[1])));
        return keys.concat([PREV + owner]).reduce(function (p, k) {
          return p.then(function () {
            return store.del(k).then(function () { removed += 1; present.delete(k); }, function () {});
          });
        }, Promise.resolve());
      }).then(function () { return removed; });
    }

    return { save: save, load: load, drop: drop };
  }

  return { plan: plan, keeper: keeper, fingerprint: fingerprint, INDEX_VER: INDEX_VER, PREV: PREV, PART: PART };
});
