// Typed notes, the runner: a note split into asks, each planned and run as one history entry, and
// the intent field with its chips and context line.
'use strict';
/* global marlowCompound, marlowNote -- studio/modules.js */
/* global toast -- studio/base.js */
/* global allClips, findClip, projDur, restore, snapshot, state -- studio/state.js */
/* global asOneEdit, noteNoopArm, noteNoopClear, txVoidPatches -- studio/history.js */
/* global deleteSelection -- studio/timeline/model.js */
/* global refreshWordTimes -- studio/timeline/drawing.js */
/* global VERB_NOTE, intentMatchVerb, noteText, selectedClips, verbById -- studio/notes/verbs.js */
/* global noteRowPush -- studio/notes/rows.js */
/* global noteProtect, noteRegionResolve -- studio/notes/regions.js */
/* global NOTE_TRIM_NOUNS, runVerb -- studio/notes/bodies.js */
/* exported NOTE_RELEASE_RE, intentRun */

// Stops here, naming the file, when a module this one builds on did not load.
['modules', 'base', 'state', 'history', 'timeline/model', 'timeline/drawing', 'notes/verbs', 'notes/rows',
 'notes/regions', 'notes/bodies'].forEach(function (n) {
  if (!(window.MarlowStudio || {})[n]) {
    throw new Error('studio/' + n + '.js did not load: studio/notes/runner.js needs it');
  }
});

// ---------------------------------------------------------------- typed notes: plans and runs

// Verbs that write a field on whole clips: a range of words inside a clip is not theirs to change.
var NOTE_CLIP_FIELD_VERBS = ['louder', 'quieter', 'fadein', 'fadeout', 'mute', 'crossfade'];
var NOTE_RELEASE_RE = /\b(?:unprotect|un-protect|release|no longer|stop\s+(?:protecting|keeping|holding))\b/;
function noteFragmentAsks(text) {
  var t = noteText(text);
  if (marlowCompound().parseRegion(t)) return true;
  if (marlowNote().detectNegation(t).negated) return true;
  if (NOTE_RELEASE_RE.test(t)) return true;
  return !!intentMatchVerb(t, { ignoreConditions: true });
}
// A sentence as its ops: {ok, ops, region}, {ok: false, question, clause} or {ok: false, single}.
function notePlan(text) {
  var C = marlowCompound();
  var clauses = C.clausesOf(noteText(text), noteFragmentAsks).map(function (c) { return c.text; }).filter(Boolean);
  var regional = clauses.length === 1 && !!C.parseRegion(clauses[0]) && !C.parseExcept(clauses[0]);
  if (clauses.length < 2 && !regional) return { ok: false, single: true };
  if (clauses.length > NOTE_ASKS_MAX) {
    return { ok: false, clause: '', question: 'That note asks for ' + clauses.length + ' things at once. Say ' + NOTE_ASKS_MAX +
      ' or fewer in one note' };
  }
  var ops = [];
  for (var i = 0; i < clauses.length; i++) {
    var clause = clauses[i];
    var region = C.parseRegion(clause);
    var verbOfClause = intentMatchVerb(clause, { ignoreConditions: true });
    if (verbOfClause && verbOfClause.id === 'move') region = null;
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
    } else if (verbOfClause && where && NOTE_CLIP_FIELD_VERBS.indexOf(verbOfClause.id) !== -1) {
      return { ok: false, clause: clause, question: 'I can find ' + where.label + ', but I cannot ' +
        VERB_NOTE[verbOfClause.id][0].toLowerCase() + ' part of a clip yet. Select the clip and say it again' };
    } else if (verbOfClause) {
      op.verb = verbOfClause.id;
    } else {
      var prev = ops.filter(function (o) { return o.verb !== 'protect'; }).pop();
      var bare = region && /^(?:(?:and|also|too|as well)\s+)?(?:this|that|these|those|it|them)?\s*(?:and|also|too|as well)?$/.test(op.phrase.replace(/\bthis\b/, '').trim());
      if (prev && (bare || !op.phrase.replace(/\bthis\b/, '').trim())) op.verb = prev.verb;
      else return { ok: false, question: 'I did not understand \u201c' + clause + '\u201d. Say it as one thing to do, like \u201ctighten the intro\u201d', clause: clause };
    }
    ops.push(op);
  }
  var ordered = ops.filter(function (o) { return o.verb === 'protect'; }).concat(ops.filter(function (o) { return o.verb !== 'protect'; }));
  var regs = ordered.filter(function (o) { return o.region; }).map(function (o) { return o.region; });
  var span = regs.length ? { a: Math.min.apply(null, regs.map(function (r) { return r.a; })), b: Math.max.apply(null, regs.map(function (r) { return r.b; })) } : null;
  return { ok: true, ops: ordered, region: span };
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
function selectForOp(op, startSel) {
  if (op.where && op.where.words) {
    state.ui.sel.words = { a: op.where.words.a, b: op.where.words.b };
    state.ui.sel.clips = new Set();
  } else {
    state.ui.sel.words = startSel.words ? { a: startSel.words.a, b: startSel.words.b } : null;
    state.ui.sel.clips = new Set(startSel.clips);
  }
}
// A compound note: every op in one transaction (one undo), each with its row, counted honestly.
function noteRunCompound(text, plan) {
  if (!plan.ok) {
    state.ui.lastNote = { text: text, ok: false, question: plan.question, ops: 0 };
    toast(plan.question, { ms: 6000, sub: 'nothing was changed' });
    return { fired: 0, ops: 0 };
  }
  var startSel = { words: state.ui.sel.words, clips: Array.from(state.ui.sel.clips) };
  var fired = 0;
  // What one op left: counted when the timeline changed, and one row for it.
  var settleOp = function (op, at) {
    var changed = snapshot() !== at.before || (op.verb === 'protect' && state.ui.patchRowSeq !== at.rows);
    if (changed) fired++;
    if (state.ui.patchRowSeq !== at.rows) return;
    if ((state.ui.refusalSeq || 0) !== at.seq && state.ui.lastRefusal) {
      var rf = state.ui.lastRefusal;
      var why = rf.why.charAt(0).toLowerCase() + rf.why.slice(1);
      noteRowPush({ op: op.verb, label: 'Held', at: op.at_ms, reason: op.reason + ', and ' + why, refused: true,
        detail: [op.where ? op.where.label : '', rf.planLine || '', rf.sub || ''].filter(Boolean).join(' \u00b7 ') });
      return;
    }
    noteRowPush({ op: op.verb, label: at.label, at: op.at_ms, reason: op.reason, noop: !changed,
      detail: changed ? (op.where ? op.where.label : '') : noteNoopSaid(op, op.verb) });
  };
  var finish = function () {
    state.ui.sel.words = startSel.words;
    state.ui.sel.clips = new Set(startSel.clips.filter(function (id) { return !!findClip(id); }));
    var n = plan.ops.length;
    var head = fired === n ? fired + (fired === 1 ? ' change' : ' changes') + ' from one note' : fired + ' of ' + n + ' changes from one note';
    state.ui.lastNote = { text: text, ok: true, ops: n, fired: fired, region: plan.region };
    toast(head, { tick: fired > 0, sub: fired ? 'one Ctrl+Z puts all of it back' : 'nothing on the timeline changed' });
    return { fired: fired, ops: n };
  };
  // The ops run one after another inside one transaction: an op that works asynchronously (Auto
  // Mix listens first) is waited for before the next, and the transaction stays open until the
  // last has settled, so the whole note is one undo step.
  var i = 0;
  var next = function () {
    while (i < plan.ops.length) {
      var op = plan.ops[i++];
      refreshWordTimes();
      selectForOp(op, startSel);
      var at = { before: snapshot(), seq: state.ui.refusalSeq || 0, rows: state.ui.patchRowSeq,
        label: op.verb === 'protect' ? 'Hold' : VERB_NOTE[op.verb][0] };
      var ran = op.verb === 'protect' ? noteProtect(op.clause) : runVerb(verbById(op.verb), op.clause, op.reason);
      if (ran && typeof ran.then === 'function') {
        var after = function (opNow, atNow) { return function () { settleOp(opNow, atNow); return next(); }; }(op, at);
        return Promise.resolve(ran).then(after, after);
      }
      settleOp(op, at);
    }
    return null;
  };
  var out = asOneEdit('\u201c' + text + '\u201d', next);
  if (out && typeof out.then === 'function') return out.then(finish);
  return finish();
}
// "cut everything but ...": a named region cannot be cut around yet; a selection is held, the rest goes.
function noteRunExcept(ex, verb) {
  if (ex.keep === 'region') {
    var where = noteRegionResolve(ex.region);
    if (!where.ok) { toast(where.question, { ms: 6000, sub: 'nothing was changed' }); return false; }
    toast('I can find ' + where.label + ', but I cannot cut around a part of the program yet', { ms: 6000,
      sub: 'select what you want kept and say \u201c' + verb.keys[0] + ' everything but this\u201d' });
    return false;
  }
  var kept = selectedClips();
  if (!kept.length) {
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
  if (!verb) {
    toast('Didn\u2019t catch that. Try: tighten, remove ums, auto mix, captions, crossfade, move this to 1:30', { ms: 4200 });
    return false;
  }
  if (ex) return noteRunExcept(ex, verb);
  if (verb.ownHistory) return runVerb(verb, t, null);
  return asOneEdit('\u201c' + t + '\u201d', function () { return runVerb(verb, t, null); });
}
// The entry for a typed sentence: a correction first, then a compound note, then one ask.
// A typed note is read to a bound: a pasted page is not a note, and each ask costs a pass over
// the program.
var NOTE_CHARS_MAX = 4000;
var NOTE_ASKS_MAX = 24;
function intentRun(text) {
  var t = noteText(text);
  if (!t) return null;
  if (t.length > NOTE_CHARS_MAX) {
    state.ui.lastNote = { text: t.slice(0, 200), ok: false, question: 'too long', ops: 0 };
    toast('That note is too long to act on', { ms: 6000, sub: 'say it in ' + String(NOTE_CHARS_MAX).replace(/\B(?=(\d{3})+$)/g, ',') +
      ' characters or fewer \u00b7 nothing was changed' });
    return { fired: 0, ops: 0 };
  }
  state.ui.noteTouched = new Set();
  var before = snapshot();
  var depth = state.history.length;
  var out;
  var corr = state.history.length ? marlowCompound().parseCorrection(t) : null;
  if (corr) out = noteRunCorrection(corr);
  else out = noteRunRest(t);
  if (state.history.length === depth && snapshot() === before) noteNoopArm(t); else noteNoopClear();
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
    restore(state.history[state.history.length - 1]);
    state.ui.sel.words = sel.words;
    state.ui.sel.clips = new Set(sel.clips.filter(function (id) { return !!findClip(id); }));
    noteRowPush({ op: 'undo_last', label: 'Put back', at: 0,
      reason: 'you said \u201c' + corr.cue + '\u201d, so the last edit went back first', detail: 'then the rest of the sentence' });
    return noteRunRest(corr.rest);
  });
}

// This module's functions the others call, under one name.
(window.MarlowStudio = window.MarlowStudio || {})['notes/runner'] = Object.freeze({
  intentRun: intentRun
});
