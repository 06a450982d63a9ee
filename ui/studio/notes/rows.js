// Typed notes, rows and moves: the rows under the note field, the diff a note made, and moves.
import { marlowCompound, marlowNote } from '../modules.js';
import { $, toast } from '../base.js';
import { allClips, clipDur, redrawAll, sortTrack, state } from '../state.js';
import { noteApplyPatch, txVoidPatches } from '../history.js';
import { finiteOr } from '../session.js';
import { clipEnd, clipHeldOver, logDecision, splitClipAt } from '../timeline/model.js';
import { fmtMSS } from '../timeline/drawing.js';
import { holdRefusedClips } from '../timeline/gestures.js';
import { frameRate } from '../playback.js';
import { noteText, selectedClips } from './verbs.js';

// ---------------------------------------------------------------- typed notes: rows and moves

var NOTE_ROWS_MAX = 8;
var NOTE_DIFF_MS = 14000;
var NOTE_MOTION_MS = 620;
var noteDiffTimer = null;
// One row of what a note changed: a decision in the ledger and a line in "What changed". A row
// that carries its patch is built from it (its targets counted, invertible unless it landed only
// in part); any other is a note row. A row the note module calls incomplete (no op, no reason) is
// never shown or logged.
export function noteRowPush(row) {
  var N = marlowNote();
  var say = state.ui.noteRowSay;
  if (say) {
    row = Object.assign({}, row, { reason: say.reason || row.reason,
      detail: say.label ? say.label + (row.detail ? ' \u00b7 ' + row.detail : '') : row.detail });
  }
  var built = row.patch ? N.diffRow(row.patch, row.at, row.detail) : N.noteRow(row.op, row.at, row.reason, row.detail);
  built.op = String(row.op || built.op || '');
  if (row.reason) built.reason = String(row.reason);
  if (!N.rowIsComplete(built)) {
    console.warn('note: a row with no op or no reason was dropped');
    return null;
  }
  var logged = logDecision(built.op, built.at_ms, built.reason, { label: row.label, detail: built.detail, durMs: row.dur });
  if (!logged) return null;
  var shown = { op: logged.op, label: logged.label, at_ms: logged.at_ms, tc: N.tc(logged.at_ms), reason: logged.reason,
    detail: logged.detail, invertible: !!built.invertible && !row.partial, targets: built.targets,
    refused: !!row.refused, noop: !!row.noop };
  state.ui.patchRows.push(shown);
  if (state.ui.patchRows.length > NOTE_ROWS_MAX) state.ui.patchRows.splice(0, state.ui.patchRows.length - NOTE_ROWS_MAX);
  state.ui.patchRowSeq += 1;
  state.ui.lastPatch = shown;
  if (noteDiffTimer !== null) clearTimeout(noteDiffTimer);
  noteDiffTimer = setTimeout(function () { state.ui.patchRows = []; noteDiffTimer = null; noteDiffRender(); }, NOTE_DIFF_MS);
  noteDiffRender();
  return shown;
}
// "What changed": the rows under the stage, each its label, timecode, reason and detail, written as
// text (a reason quotes what was typed).
export function noteDiffRender() {
  var box = $('patchDiff');
  if (!box) return;
  while (box.firstChild) box.removeChild(box.firstChild);
  var rows = state.ui.patchRows;
  box.classList.toggle('hide', !rows.length);
  if (!rows.length) return;
  var head = document.createElement('div');
  head.className = 'pd-head';
  head.textContent = 'What changed';
  box.appendChild(head);
  rows.forEach(function (r) {
    var line = document.createElement('div');
    line.className = 'pd-row' + (r.refused ? ' refused' : '') + (r.noop ? ' noop' : '');
    [['pd-op', r.label], ['pd-tc', r.tc], ['pd-why', r.reason], ['pd-detail', r.detail]].forEach(function (part) {
      if (!part[1]) return;
      var span = document.createElement('span');
      span.className = part[0];
      span.textContent = part[1];
      line.appendChild(span);
    });
    box.appendChild(line);
  });
}
// The split-edit handles every clip had before an edit, to tell which the re-sort zeroed.
function noteHandlesNow() {
  var N = marlowNote();
  return allClips().map(function (p) { return { c: p[1], aHead: N.readSlot(p[1], 'aHead'), aTail: N.readSlot(p[1], 'aTail') }; });
}
// Handles a move left without their join were zeroed by the re-sort: recorded as field patches
// after the move, so undo puts the handles back before it puts the clips back.
function noteRecordHandleFallout(before) {
  var N = marlowNote();
  var recorded = 0;
  ['aHead', 'aTail'].forEach(function (field) {
    var targets = [];
    before.forEach(function (h) {
      var now = N.readSlot(h.c, field);
      if (!N.sameSlot(h[field], now)) targets.push({ id: h.c.id, from: h[field], to: now });
    });
    if (targets.length) recorded += noteApplyPatch(N.fieldPatch(field, targets, 'the split edit could not survive that move'));
  });
  return recorded;
}
// A note's typed patch applied: a no-op, or one that reached no clip, costs nothing and answers 0.
// One that reached every clip it names rides on the open history entry with the handle fallout;
// one that reached only some is shown but marked not invertible, and undo uses the snapshot.
export function noteApply(patch, row) {
  if (marlowNote().isNoop(patch)) return 0;
  var handles = noteHandlesNow();
  var named = new Set(patch.targets.map(function (t) { return t.id; })).size;
  var applied = noteApplyPatch(patch);
  if (!applied) return 0;
  state.project.tracks.forEach(sortTrack);
  var whole = applied >= named;
  if (whole) noteRecordHandleFallout(handles);
  else txVoidPatches();
  if (row) noteRowPush(Object.assign({ patch: patch, partial: !whole }, row));
  redrawAll();
  return applied;
}
// A move drawn as it happens: the ghost where each clip was, sliding to where it is, for 620 ms.
export function noteMotion(targets) {
  var now = Date.now();
  state.ui.motion = { since: now, until: now + NOTE_MOTION_MS, items: targets.map(function (t) { return { id: t.id, fromMs: t.from }; }) };
  state.ui.dirty = true;
  return state.ui.motion;
}
function fmtTCFine(ms) {
  var t = Math.max(0, Math.round(finiteOr(ms, 0)));
  return fmtMSS(t) + '.' + String(Math.floor((t % 1000) / 10)).padStart(2, '0');
}
var NOTE_MOVE_TRY = 'try \u201cmove this to 1:30\u201d, \u201c2 seconds later\u201d, or \u201cafter the next clip\u201d';
var NOTE_MOVE_READINGS = { anchor: 'the clip it named', absolute: 'the timecode it named', delta: 'the offset it named' };
// The sentence's destination through the note module's move grammar, at the project's frame rate:
// a spelled-out amount is first written in digits; an amount the compound reader cannot read is
// refused with its reason.
function noteMoveReading(text) {
  // A sentence's closing stop is no part of the place it names ("after the next clip.").
  var t = noteText(text).replace(/[\s.!?]+$/, '');
  var got = marlowCompound().readAmount(t);
  if (got && got.kind === 'refuse') {
    return { refused: got.reason + '. Say it like \u201c2 seconds later\u201d or \u201cto 1:30\u201d' };
  }
  if (got && got.kind === 'exact' && got.spelled && typeof got.raw === 'string' && t.indexOf(got.raw) !== -1) {
    var said = got.unit === 'ms' ? (got.value / 1000) + ' seconds' : got.unit === 'frames' ? got.value + ' frames' : null;
    if (said !== null) t = t.replace(got.raw, said);
  }
  var r = frameRate();
  return marlowNote().parseMove(t, r[0] / r[1]);
}
// A clip a move names by its place ("after the second clip", "before clip 3"): counted on the
// lead's own track in program order as it stands, the lead among them. Null when the place is no count.
var NOTE_MOVE_ORDINALS = ['first', 'second', 'third', 'fourth', 'fifth', 'sixth', 'seventh', 'eighth', 'ninth', 'tenth',
  'eleventh', 'twelfth'];
function noteMoveCounted(said, lead) {
  var word = String(said === undefined || said === null ? '' : said).toLowerCase().trim();
  var n = NOTE_MOVE_ORDINALS.indexOf(word) + 1;
  var m = /^(?:(?:clip|shot) (?:number )?([0-9]{1,6})|([0-9]{1,6})(?:st|nd|rd|th))$/.exec(word);
  if (!n && m) n = parseInt(m[1] || m[2], 10);
  if (!(n >= 1)) return null;
  var track = state.project.tracks.filter(function (tr) { return tr.clips.indexOf(lead) !== -1; })[0];
  var list = track ? track.clips.slice().sort(function (x, y) { return x.t0 - y.t0; }) : [];
  if (n > list.length) {
    return { ok: false, why: 'There ' + (list.length === 1 ? 'is only 1 clip' : 'are only ' + list.length + ' clips') + ' on ' +
      (track ? track.name : 'that track') + ', so there is no clip ' + n + ' to move it next to' };
  }
  var ref = list[n - 1];
  if (ref === lead) return { ok: false, why: 'That is the clip being moved. Name another clip, or say a timecode' };
  return { ok: true, ref: { c: ref, tr: track } };
}
// Where a move plan puts the lead clip: {ok, to, why} or {ok: false, why}.
function noteMoveDestination(plan, lead, moving) {
  var ids = new Set(moving.map(function (c) { return c.id; }));
  var others = [];
  state.project.tracks.forEach(function (tr) {
    if (tr.kind === 'caption') return;
    tr.clips.forEach(function (c) { if (!ids.has(c.id)) others.push({ c: c, tr: tr }); });
  });
  if (plan.kind === 'absolute') return { ok: true, to: plan.ms, why: 'you asked for ' + fmtTCFine(plan.ms) };
  if (plan.kind === 'delta') {
    return { ok: true, to: lead.t0 + plan.ms, why: 'you asked for ' + Math.abs(plan.ms / 1000) + 's ' + (plan.ms >= 0 ? 'later' : 'earlier') };
  }
  if (plan.kind !== 'anchor') return { ok: false, why: plan.reason ? 'Move where? ' + plan.reason : 'Move where?' };
  if (plan.ref === 'start') return { ok: true, to: 0, why: 'you asked for the start of the timeline' };
  if (plan.ref === 'end') {
    var end = others.reduce(function (m, o) { return Math.max(m, clipEnd(o.c)); }, 0);
    return { ok: true, to: end, why: 'you asked for the end of the timeline' };
  }
  var ref = null;
  var counted = noteMoveCounted(plan.ref, lead);
  if (counted && !counted.ok) return counted;
  if (counted) ref = counted.ref;
  // The next and the previous clip are counted on the lead's own track when it has one there (the
  // sound under a picture is not the clip after it); any track's otherwise.
  var leadTrack = state.project.tracks.filter(function (tr) { return tr.clips.indexOf(lead) !== -1; })[0];
  var near = others.filter(function (o) { return o.tr === leadTrack; });
  var pool = function (pred) { var own = near.filter(pred); return own.length ? own : others.filter(pred); };
  if (ref) {
    // counted by its place in the program
  } else if (plan.ref === 'next') {
    pool(function (o) { return o.c.t0 > lead.t0; }).forEach(function (o) { if (!ref || o.c.t0 < ref.c.t0) ref = o; });
  } else if (plan.ref === 'previous') {
    pool(function (o) { return o.c.t0 < lead.t0; }).forEach(function (o) { if (!ref || o.c.t0 > ref.c.t0) ref = o; });
  } else {
    var word = String(plan.ref).toLowerCase();
    others.forEach(function (o) {
      var a = o.c.assetId ? state.project.assets[o.c.assetId] : null;
      var names = [o.c.name, o.c.assetId, a && a.name, o.tr.name].filter(function (n) { return typeof n === 'string'; });
      if (!names.some(function (n) { return n.toLowerCase().indexOf(word) !== -1; })) return;
      if (!ref || Math.abs(o.c.t0 - lead.t0) < Math.abs(ref.c.t0 - lead.t0)) ref = o;
    });
  }
  if (!ref) return { ok: false, why: 'No clip here reads as \u201c' + plan.ref + '\u201d. Name it, or say a timecode' };
  var refAsset = ref.c.assetId ? state.project.assets[ref.c.assetId] : null;
  var refName = refAsset && typeof refAsset.name === 'string' && refAsset.name ? refAsset.name : 'that clip';
  return { ok: true, to: plan.side === 'after' ? clipEnd(ref.c) : ref.c.t0 - clipDur(lead),
    point: plan.side === 'after' ? clipEnd(ref.c) : ref.c.t0, why: 'you asked for ' + plan.side + ' ' + refName };
}
// Where a file's source time 0 sits on the shared clock: 0 for every file outside a multi-camera
// group; a group's angles are shifted by their recorded offsets, so an angle and the reference
// microphone line up. Null for a file the group does not know while the other is in it.
function noteClockOffset(assetId, otherId) {
  if (assetId === otherId) return 0;
  var g = state.project.syncGroup;
  var offs = g && g.offsetMs && typeof g.offsetMs === 'object' ? g.offsetMs : null;
  var num = function (id) { return offs && Object.prototype.hasOwnProperty.call(offs, id) && isFinite(offs[id]) ? Number(offs[id]) : null; };
  return num(assetId) !== null && num(otherId) !== null ? num(assetId) : null;
}
// The sound that plays a picture clip from another track: clips of the same file (or, in a
// multi-camera group, of the group's other files) on sound tracks, in sync with it (the same
// moment of the recording at the same program time) and under it. With `fit`, a
// sound clip reaching past the picture is cut at the picture's edges first, so only the part under
// it is answered; a cut that would fall inside held material is not made and is counted as held.
export function noteLinkedSound(c, fit) {
  var out = { clips: [], split: 0, held: 0 };
  var tr0 = state.project.tracks.filter(function (tr) { return tr.clips.indexOf(c) !== -1; })[0];
  if (!c || !c.assetId || !tr0 || tr0.kind !== 'video') return out;
  var end = clipEnd(c);
  state.project.tracks.forEach(function (tr) {
    if (tr.kind !== 'audio') return;
    tr.clips.slice().forEach(function (s) {
      var mine = noteClockOffset(c.assetId, s.assetId);
      var theirs = noteClockOffset(s.assetId, c.assetId);
      if (!s.assetId || mine === null || theirs === null) return;
      if (Math.abs((s.t0 - s.srcIn + theirs) - (c.t0 - c.srcIn + mine)) > 1) return;
      if (!(s.t0 < end - 1 && clipEnd(s) > c.t0 + 1)) return;
      var piece = s;
      if (fit && piece.t0 < c.t0 - 1) {
        if (clipHeldOver(piece, c.t0 - 1, c.t0 + 1)) { out.held++; return; }
        piece = splitClipAt(tr, piece, c.t0);
        out.split++;
      }
      if (fit && clipEnd(piece) > end + 1) {
        if (clipHeldOver(piece, end - 1, end + 1)) { out.held++; return; }
        splitClipAt(tr, piece, end);
        out.split++;
      }
      out.clips.push(piece);
    });
    sortTrack(tr);
  });
  return out;
}
// Two stretches of the program that meet, swapped: everything on every track moves with the
// stretch that holds its start, after every clip crossing an edge is cut there. A move after or
// before another clip is this swap, so the moved clip takes its sound along and leaves no gap.
// Answers the clip moves (not yet applied), or {held} when an edge falls inside held material.
function noteSwapStretches(first, second) {
  var edges = [first.a, first.b, second.b];
  var inside = function (c, t) { return t > c.t0 + 0.5 && t < clipEnd(c) - 0.5; };
  var held = allClips().some(function (p) {
    return edges.some(function (t) { return inside(p[1], t) && clipHeldOver(p[1], t - 1, t + 1); });
  });
  if (held) return { held: true };
  var split = 0;
  edges.forEach(function (t) {
    state.project.tracks.forEach(function (tr) {
      tr.clips.slice().forEach(function (c) { if (inside(c, t)) { splitClipAt(tr, c, t); split++; } });
      sortTrack(tr);
    });
  });
  var lenFirst = first.b - first.a;
  var lenSecond = second.b - second.a;
  var moveOf = function (ms) {
    if (ms >= first.a - 0.5 && ms < first.b - 0.5) return lenSecond;
    if (ms >= second.a - 0.5 && ms < second.b - 0.5) return -lenFirst;
    return 0;
  };
  var targets = [];
  allClips().forEach(function (p) {
    var by = moveOf(p[1].t0);
    if (by) targets.push({ id: p[1].id, from: p[1].t0, to: Math.max(0, Math.round(p[1].t0 + by)) });
  });
  var decisions = 0;
  (Array.isArray(state.project.decisions) ? state.project.decisions : []).forEach(function (d) {
    var by = d && typeof d.at_ms === 'number' ? moveOf(d.at_ms) : 0;
    if (by) { d.at_ms = Math.round(d.at_ms + by); decisions++; }
  });
  return { targets: targets, split: split, decisions: decisions };
}
// A move after or before a clip: the moving stretch swapped with the stretch between it and the
// place named. Answers the toast's time, or false with the reason said.
function noteMoveAround(clips, lead, dest, notes, reason) {
  var ma = Math.min.apply(null, clips.map(function (c) { return c.t0; }));
  var mb = Math.max.apply(null, clips.map(function (c) { return clipEnd(c); }));
  var p = Math.round(dest.point);
  if (p > ma && p < mb) {
    toast('That clip is inside what you are moving, so there is nowhere to put it', { ms: 5200, sub: NOTE_MOVE_TRY });
    return false;
  }
  if (p === ma || p === mb) { toast('Already there', { ms: 2400 }); return false; }
  var first = p > mb ? { a: ma, b: mb } : { a: p, b: ma };
  var second = p > mb ? { a: mb, b: p } : { a: ma, b: mb };
  var swap = noteSwapStretches(first, second);
  if (swap.held) {
    toast('That move would cut through held material, so nothing moved', { ms: 5200, sub: 'say \u201crelease this\u201d first' });
    return false;
  }
  var why = reason || dest.why;
  var detail = notes.concat(['what played there on every track moved with it, and no gap was left']).join(' \u00b7 ');
  var from = lead.t0;
  if (!noteApply(marlowNote().movePatch(swap.targets, why), { op: 'move', label: 'Move', at: Math.min(first.a, second.a),
    reason: why, detail: detail })) {
    toast('Already there', { ms: 2400 });
    return false;
  }
  // Clips cut at the edges or ledger rows moved are not in the typed patch: undo is the snapshot.
  if (swap.split || swap.decisions) txVoidPatches();
  var ids = new Set(clips.map(function (c) { return c.id; }));
  noteMotion(swap.targets.filter(function (t) { return ids.has(t.id); }).concat(ids.has(lead.id) ? [] : [{ id: lead.id, from: from }]));
  toast('Moved the ' + (clips.length === 1 ? 'clip' : clips.length + ' clips') + ' to ' + fmtTCFine(lead.t0), { tick: true,
    sub: detail });
  return true;
}
// Moves: a held clip refuses first; then the destination the sentence names.
export function noteMovePlan(text, reason) {
  var clips = selectedClips();
  if (!clips.length) { toast('Select the clip you want moved first', { ms: 5200 }); return false; }
  if (holdRefusedClips(clips, 'moved')) return false;
  var lead = clips.slice().sort(function (x, y) { return x.t0 - y.t0; })[0];
  var plan = noteMoveReading(text);
  if (plan.refused) { toast(plan.refused, { ms: 5200, sub: NOTE_MOVE_TRY }); return false; }
  var dest = noteMoveDestination(plan, lead, clips);
  if (!dest.ok) { toast(dest.why, { ms: 5200, sub: NOTE_MOVE_TRY }); return false; }
  if (typeof dest.point === 'number') {
    var said = [];
    if (plan.dropped && plan.dropped.length) {
      said.push('that sentence names ' + (plan.dropped.length + 1) + ' places; used ' + NOTE_MOVE_READINGS[plan.kind] + ', not ' +
        plan.dropped.map(function (d) { return NOTE_MOVE_READINGS[d.kind]; }).join(' or '));
    }
    return noteMoveAround(clips, lead, dest, said, reason);
  }
  var to = dest.to;
  var why = dest.why;
  // Clips sit on whole milliseconds: a place past what a number holds to the millisecond (a typed
  // "99999999999999999999 seconds later") cannot be one, so nothing moves.
  if (!(Math.abs(to) <= Number.MAX_SAFE_INTEGER)) {
    toast('That is too far away to place a clip, so nothing moved', { ms: 5200, sub: NOTE_MOVE_TRY });
    return false;
  }
  var notes = [];
  if (to < 0) { notes.push('asked for ' + (to / 1000).toFixed(2) + 's, applied 0:00.00 (the timeline starts at zero)'); to = 0; }
  if (plan.dropped && plan.dropped.length) {
    notes.push('that sentence names ' + (plan.dropped.length + 1) + ' places; used ' + NOTE_MOVE_READINGS[plan.kind] + ', not ' +
      plan.dropped.map(function (d) { return NOTE_MOVE_READINGS[d.kind]; }).join(' or '));
  }
  var by = Math.round(to - lead.t0);
  var ids = new Set(clips.map(function (c) { return c.id; }));
  var otherEnd = 0;
  allClips().forEach(function (p) { if (!ids.has(p[1].id)) otherEnd = Math.max(otherEnd, clipEnd(p[1])); });
  if (Math.round(to) > otherEnd) notes.push('that is ' + ((Math.round(to) - otherEnd) / 1000).toFixed(1) + 's past the end of the program');
  if (!by) { toast('Already there', { ms: 2400 }); return false; }
  var from = lead.t0;
  // The sound that plays a moved picture moves with it (cut to the picture's length first when it
  // runs on past it); a sound clip already moving is not moved twice.
  var moving = clips.slice();
  var split = 0;
  clips.forEach(function (c) {
    var linked = noteLinkedSound(c, true);
    split += linked.split;
    linked.clips.forEach(function (s) { if (moving.indexOf(s) === -1) moving.push(s); });
  });
  var withSound = moving.length > clips.length;
  var targets = moving.map(function (c) { return { id: c.id, from: c.t0, to: Math.max(0, Math.round(c.t0 + by)) }; });
  if (withSound) notes.push('its sound moved with it');
  var detail = notes.join(' \u00b7 ');
  if (!noteApply(marlowNote().movePatch(targets, reason || why),
    { op: 'move', label: 'Move', at: Math.min(from, from + by), reason: reason || why, detail: detail })) {
    toast('Already there', { ms: 2400 });
    return false;
  }
  if (split) txVoidPatches();
  noteMotion(targets.slice(0, clips.length));
  toast('Moved the ' + (clips.length === 1 ? 'clip' : clips.length + ' clips') + ' to ' + fmtTCFine(lead.t0), { tick: true,
    sub: detail || 'undo with Ctrl+Z' });
  return true;
}
