// Typed notes, the runner: a note split into asks, each planned and run as one history entry, and
// the intent field with its chips and context line.
import { marlowCompound, marlowNote } from '../modules.js';
import { toast } from '../base.js';
import { allClips, findClip, projDur, restore, snapshot, state } from '../state.js';
import { asOneEdit, historyDepth, lastEntryBefore, noteNoopArm, noteNoopClear, redo, undo, txVoidPatches } from '../history.js';
import { clipEnd, deleteSelection } from '../timeline/model.js';
import { refreshWordTimes } from '../timeline/drawing.js';
import { intentContext } from '../transcript.js';
import { intentMatchVerb, noteText, selectedClips, VERB_NOTE, verbById, VERBS } from './verbs.js';
import { noteDiffRender, noteRowPush } from './rows.js';
import { NOTE_RELEASE_RE, noteProtect, noteRegionResolve } from './regions.js';
import { bodyCalls, NOTE_TRIM_NOUNS, runVerb } from './bodies.js';

// ---------------------------------------------------------------- typed notes: plans and runs

// Verbs that write a field on whole clips: a range of words inside a clip is not theirs to change.
var NOTE_CLIP_FIELD_VERBS = ['louder', 'quieter', 'fadein', 'fadeout', 'mute', 'crossfade'];
// A fragment that opens as an instruction ("make it black and white", "add a title") asks for
// something even when no verb of the table is in it: it is its own clause, so a note that asks for
// something the page cannot do is refused whole, never glued onto the ask before it and dropped.
var NOTE_ASK_LEAD_RE = new RegExp('^(?:(?:please|can you|could you|then|also|and)\\s+)*(?:make|turn|add|give|put|change|set|' +
  'apply|use|colou?r|grade|zoom|crop|blur|sharpen|brighten|darken|flip|rotate|reverse|slow|stabili[sz]e|replace|swap|' +
  'convert|desaturate|saturate|warm|cool|filter|remove|insert|include|play|show|hide|bleep|censor|translate|speed)\\b');
// A look named inside an ask the page can do ("make it louder and black and white"): the page
// cannot do that part, so the whole note is refused rather than half applied.
var NOTE_LOOK_PHRASE_RE = /\b(?:black and white|b ?& ?w|monochrome|gr[ae]yscale|sepia|colou?r grad(?:e|ed|ing)|desaturated?|vintage look|(?:a|the) (?:filter|lut))\b/;
function noteNotUnderstood(clause) {
  return { ok: false, clause: clause, question: 'I did not understand \u201c' + clause +
    '\u201d. Say it as one thing to do, like \u201ctighten the intro\u201d' };
}
function noteFragmentAsks(text) {
  return NOTE_ASK_LEAD_RE.test(noteText(text)) || noteFragmentNames(text);
}
// Whether a fragment names something this page reads: a place, a negation, a release or a verb.
function noteFragmentNames(text) {
  var t = noteText(text);
  if (marlowCompound().parseRegion(t)) return true;
  if (marlowNote().detectNegation(t).negated) return true;
  if (NOTE_RELEASE_RE.test(t)) return true;
  return !!intentMatchVerb(t, { ignoreConditions: true });
}
// A sentence as its ops: {ok, ops, region}, {ok: false, question, clause} or {ok: false, single}.
// A model may propose ops for a clause the deterministic reading cannot place; nothing is
// installed by default, and whatever it answers is verified before anything runs.
var noteProposer = null;
export function setNoteProposer(fn) {
  noteProposer = typeof fn === 'function' ? fn : null;
  return !!noteProposer;
}
function noteAllowedVerbs() { return VERBS.map(function (v) { return v.id; }).concat(['protect']); }
function noteFirstWhy(rejected) {
  var why = rejected && rejected[0] && rejected[0].why ? String(rejected[0].why) : 'it could not be checked';
  return why.charAt(0).toUpperCase() + why.slice(1);
}
// The proposer's answer for one clause, as ops of this note; {ok: false, why} when it cannot be
// trusted (not a list, an op the verifier turns away, a promise where an answer was due).
function noteProposed(clause, where) {
  var said;
  try { said = noteProposer(clause, { allowed: noteAllowedVerbs(), region: where ? { a: where.a, b: where.b } : null }); } catch (e) {
    return { ok: false, why: 'the proposer failed: ' + String(e && e.message || e).slice(0, 160) };
  }
  if (said && !Array.isArray(said) && Array.isArray(said.ops)) said = said.ops;
  if (!Array.isArray(said) || !said.length) return { ok: false, why: 'it was not a list of things to do' };
  if (said.length > NOTE_ASKS_MAX) return { ok: false, why: 'it asked for ' + said.length + ' things at once' };
  var checked = marlowCompound().verifyOps(said, { allowed: noteAllowedVerbs(), region: where ? { a: where.a, b: where.b } : null });
  if (!checked.ok) return { ok: false, why: checked.rejected[0].why };
  return { ok: true, ops: checked.ops.map(function (o) {
    var region = o.region && typeof o.region === 'object' ? { a: o.region.a, b: o.region.b } : where ? { a: where.a, b: where.b } : null;
    return { verb: o.verb, clause: clause, phrase: clause, where: where, region: region, at_ms: o.at_ms,
      reason: 'you said \u201c' + clause + '\u201d', proposed: true, neg: o.verb === 'protect' ? marlowNote().detectNegation(clause) : null };
  }) };
}
// The place a clause names for its verb to act on. A move's named clip or end is where it goes,
// not what moves; a fade's "the first two seconds" is how long the fade is, not a part to fade.
var NOTE_FADE_VERBS = ['fadein', 'fadeout'];
function noteRegionOf(clause) {
  var region = marlowCompound().parseRegion(clause);
  if (!region) return null;
  var verb = intentMatchVerb(clause, { ignoreConditions: true });
  if (verb && verb.id === 'move') return null;
  if (verb && region.kind === 'span' && NOTE_FADE_VERBS.indexOf(verb.id) !== -1) return null;
  return region;
}
function notePlan(text) {
  var C = marlowCompound();
  var clauses = C.clausesOf(noteText(text), noteFragmentAsks).map(function (c) { return c.text; }).filter(Boolean);
  var soleVerb = clauses.length === 1 ? intentMatchVerb(clauses[0], { ignoreConditions: true }) : null;
  var regional = clauses.length === 1 && !!noteRegionOf(clauses[0]) && !C.parseExcept(clauses[0]);
  var looks = clauses.length === 1 && !!soleVerb && NOTE_LOOK_PHRASE_RE.test(clauses[0]) &&
    !marlowNote().detectNegation(clauses[0]).negated;
  // One clause that names no verb goes to the proposer when there is one, as a note of one ask.
  var proposable = clauses.length === 1 && !!noteProposer && !noteFragmentNames(clauses[0]) && !C.parseExcept(clauses[0]);
  if (clauses.length < 2 && !regional && !proposable && !looks) return { ok: false, single: true };
  if (clauses.length > NOTE_ASKS_MAX) {
    return { ok: false, clause: '', question: 'That note asks for ' + clauses.length + ' things at once. Say ' + NOTE_ASKS_MAX +
      ' or fewer in one note' };
  }
  var ops = [];
  for (var i = 0; i < clauses.length; i++) {
    var clause = clauses[i];
    var region = noteRegionOf(clause);
    var verbOfClause = intentMatchVerb(clause, { ignoreConditions: true });
    // The verb is read off the clause with its place taken out ("drop the tangent about the dog"
    // reads "drop this"), so the verb table never needs to know what a tangent is.
    if (region) verbOfClause = intentMatchVerb(C.rewriteClause(clause, region), { ignoreConditions: true }) || verbOfClause;
    var where = null;
    if (region) {
      where = noteRegionResolve(region, clause);
      if (!where.ok) return { ok: false, question: where.question, clause: clause };
    }
    var neg = marlowNote().detectNegation(clause);
    var op = { clause: clause, phrase: region ? C.rewriteClause(clause, region) : clause, where: where,
      reason: 'you said \u201c' + clause + '\u201d', region: where ? { a: where.a, b: where.b } : null,
      at_ms: where ? where.a : 0 };
    if (neg.negated || NOTE_RELEASE_RE.test(clause)) {
      op.verb = 'protect';
      op.neg = neg;
    } else if (verbOfClause && where && !where.clips && NOTE_CLIP_FIELD_VERBS.indexOf(verbOfClause.id) !== -1) {
      return { ok: false, clause: clause, question: 'I can find ' + where.label + ', but I cannot ' +
        VERB_NOTE[verbOfClause.id][0].toLowerCase() + ' part of a clip yet. Select the clip and say it again' };
    } else if (verbOfClause) {
      op.verb = verbOfClause.id;
      var look = NOTE_LOOK_PHRASE_RE.exec(clause);
      if (look) return noteNotUnderstood(look[0]);
    } else {
      var prev = ops.filter(function (o) { return o.verb !== 'protect'; }).pop();
      var bare = region && /^(?:(?:and|also|too|as well)\s+)?(?:this|that|these|those|it|them)?\s*(?:and|also|too|as well)?$/.test(op.phrase.replace(/\bthis\b/, '').trim());
      if (prev && (bare || !op.phrase.replace(/\bthis\b/, '').trim())) {
        op.verb = prev.verb;
      } else if (noteProposer) {
        var got = noteProposed(clause, where);
        if (!got.ok) return { ok: false, clause: clause, question: 'I did not trust what came back for \u201c' + clause + '\u201d: ' + got.why };
        Array.prototype.push.apply(ops, got.ops);
        continue;
      } else {
        return noteNotUnderstood(clause);
      }
    }
    ops.push(op);
  }
  var ordered = ops.filter(function (o) { return o.verb === 'protect'; }).concat(ops.filter(function (o) { return o.verb !== 'protect'; }));
  var clash = noteClauseClash(ordered);
  if (clash) return clash;
  var regs = ordered.filter(function (o) { return o.region; }).map(function (o) { return o.region; });
  var span = regs.length ? { a: Math.min.apply(null, regs.map(function (r) { return r.a; })), b: Math.max.apply(null, regs.map(function (r) { return r.b; })) } : null;
  // Every op is checked once more against the verbs this page has and the part of the program
  // the note named, before anything is applied: one op turned away refuses the whole note.
  var checked = marlowCompound().verifyOps(ordered.map(function (o) {
    var v = { verb: o.verb, reason: o.reason, at_ms: o.at_ms };
    if (o.region) v.region = { a: o.region.a, b: o.region.b };
    return v;
  }), { allowed: noteAllowedVerbs(), region: span, tolMs: 0 });
  if (!checked.ok) return { ok: false, clause: '', question: noteFirstWhy(checked.rejected) };
  return { ok: true, ops: ordered, region: span };
}
// Every clause is read against the program as it stands when the note is sent, so one clause
// cannot name a clip another clause of the same note takes out: that note cannot be done as said,
// and is refused whole before anything changes. A cut with no place of its own takes the selection.
function noteTakesOut(cutter, target) {
  if (cutter === target || cutter.verb !== 'cut' || target.verb === 'cut' || target.verb === 'protect') return false;
  var ids = target.where.clips;
  if (cutter.where && cutter.where.clips) return ids.some(function (id) { return cutter.where.clips.indexOf(id) !== -1; });
  if (cutter.where) return isFinite(cutter.where.a) && isFinite(cutter.where.b) && cutter.where.a <= target.where.a && cutter.where.b >= target.where.b;
  return !state.ui.sel.words && ids.some(function (id) { return state.ui.sel.clips.has(id); });
}
function noteClauseClash(ops) {
  for (var i = 0; i < ops.length; i++) {
    var target = ops[i];
    if (!target.where || !Array.isArray(target.where.clips) || !target.where.clips.length) continue;
    for (var j = 0; j < ops.length; j++) {
      if (!noteTakesOut(ops[j], target)) continue;
      var doing = VERB_NOTE[target.verb] ? VERB_NOTE[target.verb][0].toLowerCase() : target.verb;
      return { ok: false, clause: target.clause, question: '\u201c' + ops[j].clause + '\u201d takes out ' + target.where.label +
        ', so there would be nothing left to ' + doing + '. Say which clip you mean once the cut is made, or send the two as two notes' };
    }
  }
  return null;
}
function programWindow() { return { a: 0, b: projDur() }; }
// "already tight": what the clean pass trimmed near the op's region, counted from the ledger.
function noteNoopSaid(op, verbId) {
  var r = op.region || programWindow();
  var label = op.where ? op.where.label : 'the program';
  var counts = {};
  var ms = 0;
  (state.project.decisions || []).forEach(function (d) {
    if (!NOTE_TRIM_NOUNS[d.label]) return;
    if (d.at_ms < r.a - 60 || d.at_ms > r.b + 60) return;
    counts[d.label] = (counts[d.label] || 0) + 1;
    ms += d.dur_ms || 0;
  });
  var labels = Object.keys(counts).sort();
  if (!labels.length) return label + ' \u00b7 there was nothing there to do';
  var word = verbId === 'tighten' || verbId === 'clean' || verbId === 'fillers' ? 'tight' : 'clean';
  return label + ' is already ' + word + ': the pass trimmed ' + labels.map(function (l) {
    return counts[l] + ' ' + NOTE_TRIM_NOUNS[l][counts[l] === 1 ? 0 : 1];
  }).join(' and ') + ' here' + (ms > 0 ? ', ' + (ms / 1000).toFixed(1) + 's in all' : '');
}
// The selection an op works on: the words, clips or stretch its clause named, else the selection
// the note started with. A stretch of time is no selection a person can make, so the verbs read it
// from the note's own scope while the op runs.
function selectForOp(op, startSel) {
  state.ui.noteSpan = null;
  if (op.where && op.where.span) {
    state.ui.noteSpan = { a: op.where.span.a, b: op.where.span.b };
    state.ui.sel.words = null;
    state.ui.sel.clips = new Set();
  } else if (op.where && op.where.clips) {
    state.ui.sel.words = null;
    state.ui.sel.clips = new Set(op.where.clips.filter(function (id) { return !!findClip(id); }));
  } else if (op.where && op.where.words) {
    state.ui.sel.words = { a: op.where.words.a, b: op.where.words.b };
    state.ui.sel.clips = new Set();
  } else {
    state.ui.sel.words = startSel.words ? { a: startSel.words.a, b: startSel.words.b } : null;
    state.ui.sel.clips = new Set(startSel.clips);
  }
}
// The clip list as one entry per clip, to tell where an edit first changed the program and which
// clips it touched.
function edlEntries() {
  var out = Object.create(null);
  allClips().forEach(function (p) {
    var c = p[1];
    out[c.id] = { t0: c.t0, end: clipEnd(c), srcIn: c.srcIn, srcOut: c.srcOut, text: JSON.stringify(c) };
  });
  return out;
}
// The earliest place the clip list changed between two entry lists: a new clip's start, a gone
// clip's start, a moved clip's earlier start, a head trim's start, a tail trim's earlier end, else
// the changed clip's start; null when nothing changed.
function noteFirstChange(before, after) {
  var at = null;
  var take = function (ms) { if (typeof ms === 'number' && isFinite(ms) && (at === null || ms < at)) at = ms; };
  Object.keys(after).forEach(function (id) {
    var b = before[id];
    var a = after[id];
    if (!b) { take(a.t0); return; }
    if (b.text === a.text) return;
    if (b.t0 !== a.t0 && b.srcIn === a.srcIn) take(Math.min(b.t0, a.t0));
    else if (b.srcIn !== a.srcIn) take(Math.min(b.t0, a.t0));
    else if (b.srcOut !== a.srcOut) take(Math.min(b.end, a.end));
    else take(a.t0);
  });
  Object.keys(before).forEach(function (id) { if (!after[id]) take(before[id].t0); });
  return at;
}
// The clips a note changed and the window they span on the program; whole when it covers most of it.
var NOTE_SCOPE_WHOLE_FRAC = 0.75;
function noteRenderScope(before, after) {
  var ids = [];
  var a = null;
  var b = null;
  var span = function (e) {
    if (!e || !isFinite(e.t0) || !isFinite(e.end)) return;
    a = a === null ? e.t0 : Math.min(a, e.t0);
    b = b === null ? e.end : Math.max(b, e.end);
  };
  Object.keys(after).forEach(function (id) {
    if (before[id] && before[id].text === after[id].text) return;
    ids.push(id);
    span(before[id]);
    span(after[id]);
  });
  Object.keys(before).forEach(function (id) { if (!after[id]) { ids.push(id); span(before[id]); } });
  var dur = projDur();
  var whole = a === null || !(dur > 0) || (Math.min(b, dur) - Math.max(a, 0)) >= dur * NOTE_SCOPE_WHOLE_FRAC;
  return { ids: ids, a: a, b: b, whole: whole };
}
// A compound note: every op in one transaction (one undo), each with its row, counted honestly.
function noteRunCompound(text, plan) {
  if (!plan.ok) {
    noteRefused();
    state.ui.lastNote = { text: text, ok: false, question: plan.question, ops: 0 };
    toast(plan.question, { ms: 6000, sub: 'nothing was changed' });
    return { fired: 0, ops: 0 };
  }
  var startSel = { words: state.ui.sel.words, clips: Array.from(state.ui.sel.clips) };
  var fired = 0;
  var noteBefore = edlEntries();
  var startSnap = snapshot();
  var rowsBefore = state.ui.patchRows.slice();
  var lost = null;
  // What one op left: counted when the timeline changed, and one row for it.
  var settleOp = function (op, at) {
    state.ui.noteRowSay = null;
    var changed = snapshot() !== at.before || (op.verb === 'protect' && state.ui.patchRowSeq !== at.rows);
    if (changed) fired++;
    if (state.ui.patchRowSeq !== at.rows) return;
    if (at.own) {
      noteRowPush({ op: op.verb, label: at.label, at: op.at_ms, reason: op.reason, noop: true,
        detail: (op.where ? op.where.label + ' \u00b7 ' : '') + 'it opens on its own and keeps its own undo' });
      return;
    }
    if (changed) {
      // An edit that wrote no row changed the clips directly: its undo is the snapshot, and its
      // row stands where the clip list first changed.
      txVoidPatches();
      var first = noteFirstChange(at.entries, edlEntries());
      noteRowPush({ op: op.verb, label: at.label, at: first === null ? op.at_ms : first, reason: op.reason,
        detail: op.where ? op.where.label : '' });
      return;
    }
    if ((state.ui.refusalSeq || 0) !== at.seq && state.ui.lastRefusal) {
      var rf = state.ui.lastRefusal;
      var why = rf.why.charAt(0).toLowerCase() + rf.why.slice(1);
      noteRowPush({ op: op.verb, label: 'Held', at: op.at_ms, reason: op.reason + ', and ' + why, refused: true,
        detail: [op.where ? op.where.label : '', rf.planLine || '', rf.sub || ''].filter(Boolean).join(' \u00b7 ') });
      return;
    }
    noteRowPush({ op: op.verb, label: at.label, at: op.at_ms, reason: op.reason, noop: true, detail: noteNoopSaid(op, op.verb) });
  };
  var finish = function () {
    state.ui.noteSpan = null;
    state.ui.sel.words = startSel.words;
    state.ui.sel.clips = new Set(startSel.clips.filter(function (id) { return !!findClip(id); }));
    if (lost) {
      noteRefused();
      var said = 'I could not find ' + (lost.where.label || 'the clip') + ' when it came to \u201c' + lost.clause +
        '\u201d, so none of this note was done';
      state.ui.lastNote = { text: text, ok: false, question: said, ops: 0 };
      toast(said, { ms: 6000, sub: 'nothing was changed' });
      return { fired: 0, ops: 0 };
    }
    var n = plan.ops.length;
    var head = fired === n ? fired + (fired === 1 ? ' change' : ' changes') + ' from one note' : fired + ' of ' + n + ' changes from one note';
    var scope = noteRenderScope(noteBefore, edlEntries());
    state.ui.noteTouched = new Set(scope.ids);
    state.ui.lastNote = { text: text, ok: true, ops: n, fired: fired, touched: scope.ids, region: plan.region,
      scope: scope.whole ? null : { a: scope.a, b: scope.b } };
    var undoLine = 'one Ctrl+Z puts all of it back';
    var sub = !fired ? 'nothing on the timeline changed'
      : scope.whole ? undoLine : marlowNote().tc(scope.a) + ' to ' + marlowNote().tc(scope.b) + ' \u00b7 ' + undoLine;
    toast(head, { tick: fired > 0, sub: sub });
    return { fired: fired, ops: n };
  };
  // The ops run one after another inside one transaction: an op that works asynchronously (Auto
  // Mix listens first) is waited for before the next, and the transaction stays open until the
  // last has settled, so the whole note is one undo step.
  var i = 0;
  var next = function () {
    while (i < plan.ops.length) {
      var op = plan.ops[i++];
      // A clip the note named that is gone by its turn: what ran before it goes back, so the
      // note is never left half done.
      if (op.where && op.where.clips && !op.where.clips.some(function (id) { return !!findClip(id); })) {
        lost = op;
        txVoidPatches();
        restore(startSnap);
        state.ui.patchRows = rowsBefore;
        noteDiffRender();
        break;
      }
      refreshWordTimes();
      selectForOp(op, startSel);
      var verb = op.verb === 'protect' ? null : verbById(op.verb);
      var at = { before: snapshot(), entries: edlEntries(), seq: state.ui.refusalSeq || 0, rows: state.ui.patchRowSeq,
        label: op.verb === 'protect' ? 'Hold' : VERB_NOTE[op.verb][0], own: !!(verb && verb.ownHistory) };
      // A row the op writes carries the note's reason, and the place the clause named in front of its detail.
      state.ui.noteRowSay = { reason: op.reason, label: op.where ? op.where.label : '' };
      var ran = op.verb === 'protect' ? noteProtect(op.clause) : runVerb(verb, op.clause, op.reason);
      // Import and Export keep their own history: their flow is let go and the note carries on.
      if (at.own && ran && typeof ran.then === 'function') { ran.then(null, function () { return null; }); ran = null; }
      if (ran && typeof ran.then === 'function') {
        var after = function (opNow, atNow) { return function () { settleOp(opNow, atNow); return next(); }; }(op, at);
        return Promise.resolve(ran).then(after, after);
      }
      settleOp(op, at);
    }
    state.ui.noteSpan = null;
    state.ui.noteRowSay = null;
    return null;
  };
  var out;
  try {
    out = asOneEdit('\u201c' + text + '\u201d', next);
  } finally {
    if (!(out && typeof out.then === 'function')) { state.ui.noteRowSay = null; state.ui.noteSpan = null; }
  }
  if (out && typeof out.then === 'function') {
    return out.then(finish, function (e) { state.ui.noteRowSay = null; state.ui.noteSpan = null; throw e; });
  }
  return finish();
}
// "cut everything but ...": a named region cannot be cut around yet; a selection is held, the rest goes.
function noteRunExcept(ex, verb) {
  if (ex.keep === 'region') {
    var where = noteRegionResolve(ex.region);
    noteRefused();
    if (!where.ok) { toast(where.question, { ms: 6000, sub: 'nothing was changed' }); return false; }
    toast('I can find ' + where.label + ', but I cannot cut around a part of the program yet', { ms: 6000,
      sub: 'select what you want kept and say \u201c' + verb.keys[0] + ' everything but this\u201d' });
    return false;
  }
  var kept = selectedClips();
  if (!kept.length) {
    noteRefused();
    toast('Select what you want kept first, then say it again', { ms: 6000,
      sub: '\u201ceverything but this\u201d needs to know what \u201cthis\u201d is' });
    return false;
  }
  return asOneEdit('\u201c' + verb.keys[0] + ' everything but this\u201d', function () {
    noteProtect('but this');
    if (verb.id !== 'cut') return runVerb(verb, '', null);
    var keep = new Set(kept.map(function (c) { return c.id; }));
    var others = allClips().map(function (p) { return p[1]; }).filter(function (c) { return !keep.has(c.id); });
    if (!others.length) { toast('There is nothing else on the timeline to cut', { ms: 4600 }); return false; }
    state.ui.sel.clips = new Set(others.map(function (c) { return c.id; }));
    var done = deleteSelection(true) === true;
    state.ui.sel.clips = new Set(Array.from(keep).filter(function (id) { return !!findClip(id); }));
    return done;
  });
}
function intentRunOne(text, forced) {
  var t = noteText(text);
  var neg = marlowNote().detectNegation(t);
  if (!forced && (neg.negated || NOTE_RELEASE_RE.test(t))) {
    return asOneEdit('Hold', function () { return noteProtect(NOTE_RELEASE_RE.test(t) ? t : neg.cue || t); });
  }
  var ex = forced ? null : marlowCompound().parseExcept(t);
  // "everything but ..." names the whole program, so the verb is read without its selection rule.
  var verb = forced ? verbById(forced) : intentMatchVerb(t, { ignoreConditions: !!ex });
  var subject = !forced && !ex ? noteMoveSubject(t) : null;
  if (subject && (!verb || verb.id === 'move')) return noteMoveNamed(subject, t);
  if (!verb && !ex) {
    // The verb was understood but what it works on is not there: say what is missing.
    var loose = intentMatchVerb(t, { ignoreConditions: true });
    if (loose) {
      noteRefused();
      toast(noteVerbNeeds(loose), { ms: 5200, sub: 'nothing was changed' });
      return false;
    }
  }
  if (!verb) {
    noteRefused();
    toast('Didn\u2019t catch that. Try: tighten, remove ums, auto mix, captions, crossfade, move this to 1:30', { ms: 4200 });
    return false;
  }
  if (ex) return noteRunExcept(ex, verb);
  var ctx = intentContext();
  var checked = marlowCompound().verifyOps([{ verb: verb.id, reason: VERB_NOTE[verb.id][1], at_ms: ctx.a }],
    { allowed: noteAllowedVerbs(), region: null });
  if (!checked.ok) {
    noteRefused();
    toast(noteFirstWhy(checked.rejected), { ms: 6000, sub: 'nothing was changed' });
    return false;
  }
  if (verb.ownHistory) return runVerb(verb, t, null);
  return asOneEdit('\u201c' + t + '\u201d', function () {
    var entries = edlEntries();
    var rows = state.ui.patchRowSeq;
    var out = runVerb(verb, t, null);
    var settle = function (v) { noteFallbackRow(verb, t, ctx, entries, rows); return v; };
    if (out && typeof out.then === 'function') return out.then(settle);
    return settle(out);
  });
}
// What a verb the note named needs before it can run, said when it is not there.
var NOTE_CLIP_VERBS = ['louder', 'quieter', 'crossfade', 'fadein', 'fadeout', 'move', 'mute'];
function noteVerbNeeds(verb) {
  var doing = (VERB_NOTE[verb.id] ? VERB_NOTE[verb.id][0] : verb.id).toLowerCase();
  if (NOTE_CLIP_VERBS.indexOf(verb.id) !== -1) {
    return 'A clip must be selected for that: click the clip on the timeline, then say it again';
  }
  if (verb.id === 'cut') return 'Select the clip or the words you want cut first, then say it again';
  if (verb.id === 'caption_style') return 'Turn captions on first, then say it again';
  if (['tighten', 'fillers', 'clean', 'captions_on'].indexOf(verb.id) !== -1) {
    return 'There is no transcript yet, so I cannot ' + doing + '. Import with Transcribe on, then say it again';
  }
  return 'There is nothing on the timeline yet to ' + doing;
}
// "move the first clip after the second clip": the clip the note names moves, whatever is selected.
// The named clip is read against the program as it stands, and the rest reads as a move of it.
var NOTE_MOVE_NAMED_RE = /^(?:(?:the|this|that) [a-z0-9]+ (?:clip|shot)|(?:the )?(?:clip|shot) (?:number )?[a-z0-9]+)\b/;
var NOTE_MOVE_LEAD_RE = /^(?:(?:please|now|then|and|also)\s+)*(?:move|shift|nudge|slide|put)\s+/;
function noteMoveSubject(t) {
  var lead = NOTE_MOVE_LEAD_RE.exec(t);
  if (!lead) return null;
  var named = NOTE_MOVE_NAMED_RE.exec(t.slice(lead[0].length));
  var region = named ? marlowCompound().parseRegion(named[0]) : null;
  if (!region || region.kind !== 'clip' || t.indexOf(region.phrase, lead[0].length) !== lead[0].length) return null;
  return { region: region, rest: 'move this ' + t.slice(lead[0].length + region.phrase.length).trim() };
}
function noteMoveNamed(subject, t) {
  var where = noteRegionResolve(subject.region, t);
  if (!where.ok) {
    noteRefused();
    toast(where.question, { ms: 6000, sub: 'nothing was changed' });
    return false;
  }
  var startSel = { words: state.ui.sel.words, clips: Array.from(state.ui.sel.clips) };
  return asOneEdit('\u201c' + t + '\u201d', function () {
    state.ui.sel.words = null;
    state.ui.sel.clips = new Set(where.clips);
    var rows = state.ui.patchRowSeq;
    var ran;
    try {
      ran = runVerb(verbById('move'), subject.rest, 'you said \u201c' + t + '\u201d');
    } finally {
      state.ui.sel.words = startSel.words;
      state.ui.sel.clips = new Set(startSel.clips.filter(function (id) { return !!findClip(id); }));
    }
    if (!ran && state.ui.patchRowSeq === rows) noteRefused();
    return ran;
  });
}
// A note that was not acted on at all: the field gives the typed text back to mend.
function noteRefused() { state.ui.noteRefusals = (state.ui.noteRefusals || 0) + 1; }
// A single ask that changed the timeline without writing its own row still gets one: the verb's
// label and reason, where the clip list first changed, with what it was asked of.
function intentScopeLabel(ctx) {
  if (ctx.kind === 'words') return ctx.count + (ctx.count === 1 ? ' word' : ' words');
  if (ctx.kind === 'clips') return ctx.count + (ctx.count === 1 ? ' clip' : ' clips');
  return 'whole project';
}
function noteFallbackRow(verb, text, ctx, entries, rows) {
  if (state.ui.patchRowSeq !== rows) return null;
  var first = noteFirstChange(entries, edlEntries());
  if (first === null) return null;
  txVoidPatches();
  var note = VERB_NOTE[verb.id];
  return noteRowPush({ op: verb.id, label: note[0], at: first, reason: note[1] || 'you said \u201c' + text + '\u201d',
    detail: intentScopeLabel(ctx) });
}
// The entry for a typed sentence: a correction first, then a compound note, then one ask.
// A typed note is read to a bound: a pasted page is not a note, and each ask costs a pass over
// the program.
var NOTE_CHARS_MAX = 4000;
var NOTE_ASKS_MAX = 24;
export function intentRun(text) {
  var t = noteText(text);
  if (!t) return null;
  if (t.length > NOTE_CHARS_MAX) {
    noteRefused();
    state.ui.lastNote = { text: t.slice(0, 200), ok: false, question: 'too long', ops: 0 };
    toast('That note is too long to act on', { ms: 6000, sub: 'say it in ' + String(NOTE_CHARS_MAX).replace(/\B(?=(\d{3})+$)/g, ',') +
      ' characters or fewer \u00b7 nothing was changed' });
    return { fired: 0, ops: 0 };
  }
  state.ui.noteTouched = new Set();
  state.ui.noteSpan = null;
  var before = snapshot();
  var depth = historyDepth();
  var out;
  var corr = lastEntryBefore() !== null ? marlowCompound().parseCorrection(t) : null;
  if (corr) out = noteRunCorrection(corr);
  else out = noteRunRest(t);
  if (historyDepth() === depth && snapshot() === before) noteNoopArm(t); else noteNoopClear();
  return out;
}
function noteRunRest(t) {
  var plan = notePlan(t);
  if (!plan.single) return noteRunCompound(t, plan);
  return intentRunOne(t);
}
// "nope, cut this": the last edit goes back and the rest runs, all in one undo.
function noteRunCorrection(corr) {
  var sel = { words: state.ui.sel.words, clips: Array.from(state.ui.sel.clips) };
  return asOneEdit('Put back, then \u201c' + corr.rest + '\u201d', function () {
    txVoidPatches();
    restore(lastEntryBefore());
    state.ui.sel.words = sel.words;
    state.ui.sel.clips = new Set(sel.clips.filter(function (id) { return !!findClip(id); }));
    noteRowPush({ op: 'undo_last', label: 'Put back', at: 0,
      reason: 'you said \u201c' + corr.cue + '\u201d, so the last edit went back first', detail: 'then the rest of the sentence' });
    return noteRunRest(corr.rest);
  });
}

// The intent field's keys. Enter sends the note and empties the field; a note that was refused
// (not understood, or not possible as said) stays in the field to be mended and sent again. Ctrl+Z and Ctrl+Shift+Z
// stay the field's own text undo while it holds text; once it is empty (a note just sent, or
// nothing typed yet) it has nothing of its own to take back, so they reach the edit history.
export function intentFieldKey(e, field) {
  if (!e || !field || e.isComposing) return null;
  if (e.key === 'Enter') {
    if (e.preventDefault) e.preventDefault();
    var said = field.value;
    field.value = '';
    var refusals = state.ui.noteRefusals || 0;
    var was = { snap: snapshot(), depth: historyDepth(), rows: state.ui.patchRowSeq };
    var out = intentRun(said);
    // Turned away: said so, or nothing changed, no row written and no flow of its own opened.
    var untouched = !(out && typeof out.then === 'function') && snapshot() === was.snap && historyDepth() === was.depth &&
      state.ui.patchRowSeq === was.rows;
    if ((state.ui.noteRefusals || 0) !== refusals || untouched) field.value = said;
    return out;
  }
  var mod = (e.ctrlKey || e.metaKey) && !e.altKey;
  if (!mod || String(e.key || '').toLowerCase() !== 'z' || field.value !== '') return null;
  if (e.preventDefault) e.preventDefault();
  return e.shiftKey ? redo() : undo();
}

// What this file does for the files it builds on (callsInto in base.js).
bodyCalls.by({ intentRun: intentRun });
