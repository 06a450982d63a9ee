// The typed brief: the one sentence in the empty stage's brief field, read into its ledger as the
// person types (or into the one question it raises), kept with the project, and what the ledger
// asks of the selection, the pacing, the style, the captions and the multi-camera planner.
import { marlowBrief } from './modules.js';
import { $ } from './base.js';
import { state } from './state.js';
import { persistSession, sessionCalls } from './session.js';
import { buildCaptions, capButtonSync, capPreset } from './captions.js';

// ---------------------------------------------------------------- reading the sentence

// A keystroke waits this long for the next one before the sentence is read again.
var BRIEF_READ_MS = 200;
// One sentence, generously. Reading a pasted page costs the reader about a second a megabyte on
// every keystroke, and cutting it short could drop the very constraint that came after the cut;
// so a longer text is not read at all and the person is asked for the sentence.
export var BRIEF_CHARS_MAX = 2000;

// The module's last answer and the sentence it answered: a refusal's question is shown only while
// the project's brief is still that sentence (a new project or a restored one moves it on).
var briefAnswer = null;

function overlongRefusal(n) {
  return { ok: false, refusal: { field: 'brief', reason: 'the brief is longer than one sentence', candidates: [],
    question: 'That is ' + n + ' characters, longer than a brief. What is this cut for? One sentence is enough: ' +
      'how long, who it is for, and what to lead with.' } };
}

// The trimmed sentence becomes the project's brief; an empty one clears the ledger; otherwise the
// ledger is the module's reading, or null when the sentence did not type (the ledger before it is
// dropped, never half-applied). Answers the module's result (null for an empty sentence).
export function readBrief(sentence) {
  var p = state.project;
  var text = typeof sentence === 'string' ? sentence.trim() : '';
  p.briefLedger = null;
  briefAnswer = null;
  if (text.length > BRIEF_CHARS_MAX) {
    // Not kept either: a pasted page would ride along in every save of the session.
    p.brief = '';
    briefAnswer = { sentence: '', got: overlongRefusal(text.length) };
    return briefAnswer.got;
  }
  p.brief = text;
  if (!text) return null;
  var got = null;
  try { got = marlowBrief().extractBrief(text); } catch (e) { got = null; }
  if (!got || typeof got !== 'object') return null;
  if (got.ok === true && got.ledger && typeof got.ledger === 'object') p.briefLedger = got.ledger;
  briefAnswer = { sentence: text, got: got };
  return got;
}

// The line beside the field: the ledger's one-line reading for a typed brief, the module's question
// (in the asking style) for one that did not type, else nothing.
export function renderBriefRead() {
  var L = briefLedger();
  var a = briefAnswer && briefAnswer.sentence === state.project.brief ? briefAnswer.got : null;
  var text = '';
  var asking = false;
  if (L) {
    try { text = String(marlowBrief().ledgerLine(L) || ''); } catch (e) { text = ''; }
  } else if (a && a.ok === false && a.refusal && typeof a.refusal.question === 'string') {
    text = a.refusal.question;
    asking = true;
  }
  var el = $('briefRead');
  if (el) {
    el.textContent = text;
    el.classList.toggle('ask', asking);
  }
  return text;
}

// ---------------------------------------------------------------- what the ledger asks for

// The project's ledger, or null. A ledger handed over in the module's own answer ({ok, ledger}) is
// unwrapped; anything without constraints is no ledger.
export function briefLedger() {
  var L = state.project.briefLedger;
  if (!L || typeof L !== 'object') return null;
  if (L.ledger && typeof L.ledger === 'object') L = L.ledger;
  return L.constraints && typeof L.constraints === 'object' && !Array.isArray(L.constraints) ? L : null;
}
// Only a stated length makes a brief choose beats.
export function briefSelects() {
  var L = briefLedger();
  var n = L ? L.constraints.target_length_ms : null;
  return typeof n === 'number' && isFinite(n) && n > 0;
}
export function briefPacing() {
  var L = briefLedger();
  if (!L) return { pictureMinMs: null, pictureTargetMs: null, pictureMaxMs: null, cleanMinGapMs: null, why: 'no brief' };
  return marlowBrief().pacingFor(L);
}
// Always numbers: with no ledger, the shipped style.
export function briefStyle() { return marlowBrief().styleFor(briefLedger()); }
// The sentence the planners are handed: only while it typed cleanly.
export function briefSentence() { return briefLedger() && typeof state.project.brief === 'string' ? state.project.brief : ''; }

// Captions the brief's way: a tone that names one of the module's caption presets sets it, then the
// captions are built. A brief with no tone leaves the person's preset alone.
export function buildCaptionsForBrief() {
  var s = briefStyle();
  var presets = marlowBrief().CAPTION_PRESETS || [];
  if (s && Array.isArray(s.tone) && s.tone.length && presets.indexOf(s.captionStyle) !== -1 && capPreset() !== s.captionStyle) {
    if (!state.project.captions || typeof state.project.captions !== 'object') state.project.captions = { styled: true, size: 1 };
    state.project.captions.preset = s.captionStyle;
    capButtonSync();
  }
  return buildCaptions(true);
}

// ---------------------------------------------------------------- the field and the session

// A project's brief taking over the field, for a loaded project (its sentence) or a new one (none).
// The sentence is the source of truth and is read again here, so a saved session from any build
// (with or without its ledger) comes back reading what this page reads.
export function adoptBrief(sentence) {
  readBrief(typeof sentence === 'string' ? sentence : '');
  var el = $('briefInput');
  if (el) el.value = state.project.brief;
  renderBriefRead();
}

var briefTimer = null;
function briefFieldRead() {
  if (briefTimer !== null) { clearTimeout(briefTimer); briefTimer = null; }
  var el = $('briefInput');
  if (!el) return;
  var before = state.project.brief;
  readBrief(typeof el.value === 'string' ? el.value : '');
  renderBriefRead();
  if (state.project.brief !== before) persistSession();
}
// Every keystroke re-reads once typing pauses; leaving the field reads at once.
export function bindBrief() {
  var el = $('briefInput');
  if (!el || el.__briefBound) return;
  el.__briefBound = true;
  el.addEventListener('input', function () {
    if (briefTimer !== null) clearTimeout(briefTimer);
    briefTimer = setTimeout(briefFieldRead, BRIEF_READ_MS);
  });
  el.addEventListener('change', briefFieldRead);
}

// What this file does for the files it builds on (callsInto in base.js).
sessionCalls.by({ adoptBrief: adoptBrief });
