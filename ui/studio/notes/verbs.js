// Typed notes, the verbs: which ask a typed note makes, read from its words.
/* global MarlowChecks -- checks.js */
import '../../checks.js';
import { allClips, clipCount, state } from '../state.js';
import { intentContext } from '../transcript.js';
import { captionTrack } from '../captions.js';
import { transcriptWords } from '../read.js';

// ---------------------------------------------------------------- typed notes: verbs

function hasTranscript() { return transcriptWords().length > 0; }
export function selectedClips() {
  var ids = state.ui.sel.clips;
  return allClips().filter(function (p) { return ids.has(p[1].id); }).map(function (p) { return p[1]; });
}
var CAP_WORD_RE = /\b(?:captions?|subtitles?)\b/;
var CAP_THEM_RE = /\bmake (?:them|these|those) (?:pop|bounce|rise)\b/;
// The verbs in the order a tie is kept; a verb is a candidate while its condition holds (a
// compound note ignores the condition while matching, never the sentence guard).
export var VERBS = [
  { id: 'cut', label: 'Cut', cond: function (ctx) { return ctx.kind !== 'project'; },
    keys: ['cut', 'delete', 'remove this', 'remove that', 'kill', 'get rid of this', 'get rid of that', 'chop this', 'chop that',
      'take this out', 'take that out', 'drop this', 'drop that', 'lose this', 'lose that', 'trim this', 'nix this', 'scrap this'] },
  { id: 'tighten', label: 'Tighten', cond: hasTranscript,
    keys: ['tighten', 'tighten this', 'tighten it up', 'remove silence', 'remove silences', 'remove the silence',
      'remove the dead air', 'dead air', 'pauses', 'remove pauses', 'cut the pauses', 'get rid of the silence',
      'get rid of the dead air', 'get rid of the pauses', 'cut the silence', 'cut the dead air', 'snappier', 'make it snappier',
      'speed this up', 'no gaps', 'close the gaps', 'remove the gaps', 'cut the gaps', 'keep it tight', 'keep this tight',
      'keep it snappy'] },
  { id: 'fillers', label: 'Remove ums', cond: hasTranscript,
    keys: ['um', 'ums', 'uh', 'uhs', 'filler', 'fillers', 'filler words', 'remove ums', 'remove the ums', 'remove fillers',
      'remove the fillers', 'cut the ums', 'cut the fillers', 'get rid of the ums', 'get rid of the fillers', 'no ums', 'kill the ums'] },
  { id: 'clean', label: 'Clean up', cond: hasTranscript,
    keys: ['clean', 'clean up', 'clean it up', 'clean this up', 'cleanup', 'tidy this up', 'tidy it up', 'polish this',
      'polish it up', 'fix this up', 'clean it', 'make it clean'] },
  { id: 'automix', label: 'Auto Mix', cond: function () { return clipCount() > 0; },
    keys: ['auto mix', 'automix', 'mix', 'mix this', 'mix it', 'fix the audio', 'fix the sound', 'fix the levels', 'levels',
      'level it', 'level the audio', 'balance the audio', 'balance the levels', 'master', 'master this', 'make it sound good',
      'sort out the audio', 'sort out the levels', 'duck the music', 'duck the music under', 'sound mix'] },
  { id: 'louder', label: 'Louder', cond: function () { return selectedClips().length > 0; },
    keys: ['louder', 'make it louder', 'turn it up', 'turn this up', 'boost this', 'boost the volume', 'raise the volume',
      'bump it up', 'bring it up', 'bring this up', 'crank it up', 'volume up', 'more volume'] },
  { id: 'quieter', label: 'Quieter', cond: function () { return selectedClips().length > 0; },
    keys: ['quieter', 'make it quieter', 'turn it down', 'turn this down', 'lower this', 'lower the volume', 'bring it down',
      'take it down', 'drop the volume', 'volume down', 'less volume', 'softer', 'make it softer'] },
  { id: 'crossfade', label: 'Crossfade', cond: function () { return selectedClips().length > 0; },
    keys: ['crossfade', 'cross fade', 'smooth this', 'smooth it out', 'smooth transition', 'smooth the cut',
      'smooth the transition', 'blend', 'blend these', 'blend this', 'ease the cut', 'soften the cut'] },
  { id: 'fadein', label: 'Fade in', cond: function () { return selectedClips().length > 0; },
    keys: ['fade in', 'fade in this', 'fade up', 'ease in'] },
  { id: 'fadeout', label: 'Fade out', cond: function () { return selectedClips().length > 0; },
    keys: ['fade out', 'fade out this', 'fade down', 'ease out', 'fade to black'] },
  { id: 'move', label: null, cond: function () { return selectedClips().length > 0; },
    keys: ['move', 'move this', 'move it', 'move that', 'move these', 'move this clip', 'shift this', 'shift it', 'nudge this',
      'nudge it', 'slide this', 'slide it', 'reposition this', 'put this', 'put it'] },
  { id: 'split', label: 'Split', cond: function () { return clipCount() > 0; },
    keys: ['split', 'split here', 'split it', 'blade', 'cut here', 'razor', 'slice here', 'split the clip', 'cut at the playhead'] },
  { id: 'captions_on', label: 'Captions', cond: hasTranscript,
    keys: ['captions on', 'captions', 'add captions', 'add subtitles', 'subtitles', 'subtitles on', 'turn on captions',
      'show captions', 'caption this', 'put captions on', 'burn in captions', 'add the captions'] },
  { id: 'captions_off', label: null, cond: function () { return true; },
    keys: ['captions off', 'no captions', 'hide captions', 'hide the captions', 'hide subtitles', 'subtitles off', 'no subtitles',
      'turn off captions', 'turn off the captions', 'remove captions', 'remove the captions', 'remove subtitles',
      'remove the subtitles', 'take off the captions', 'get rid of the captions', 'get rid of captions',
      'get rid of the subtitles', 'drop the captions', 'kill the captions', 'lose the captions', 'captions gone'] },
  { id: 'caption_style', label: null, cond: function () { return !!captionTrack(); },
    guard: function (t) { return CAP_WORD_RE.test(t) || CAP_THEM_RE.test(t); },
    keys: ['pop', 'bounce', 'rise', 'caption style', 'captions style', 'change caption style', 'change the caption style',
      'next caption style', 'style the captions', 'captions pop', 'captions bounce', 'captions rise', 'subtitles pop',
      'subtitles bounce', 'subtitles rise', 'make them pop', 'make them bounce', 'make them rise'] },
  { id: 'mute', label: 'Mute', cond: function () { return selectedClips().length > 0; },
    keys: ['mute', 'mute this', 'mute it', 'silence this', 'silence it', 'no audio', 'kill the audio', 'drop the audio',
      'mute the audio'] },
  { id: 'import', label: 'Import', cond: function () { return true; }, ownHistory: true,
    keys: ['import', 'add media', 'add footage', 'add a clip', 'bring in', 'bring in footage', 'open a file', 'load a file',
      'load footage', 'add b roll', 'add b-roll'] },
  { id: 'export', label: 'Export', cond: function () { return clipCount() > 0; }, ownHistory: true,
    keys: ['export', 'render', 'render this', 'render it', 'ship it', 'export this', 'export it', 'save it out', 'bounce it',
      'bounce this', 'output', 'make the video', 'give me the file', 'download it'] },
];
export var VERB_NOTE = {
  cut: ['Cut', 'you asked for this to go'], tighten: ['Tighten', 'you asked for the silence out'],
  fillers: ['Remove ums', 'you asked for the filler words out'], clean: ['Clean up', 'you asked for silence, fillers and false starts out'],
  automix: ['Auto Mix', 'you asked for the levels sorted'], louder: ['Louder', 'you asked to turn it up'],
  quieter: ['Quieter', 'you asked to turn it down'], crossfade: ['Crossfade', 'you asked for the cut softened'],
  fadein: ['Fade in', 'you asked for a fade in'], fadeout: ['Fade out', 'you asked for a fade out'],
  split: ['Split', 'you asked for a cut at the playhead'], captions_on: ['Captions', 'you asked for captions on'],
  captions_off: ['Captions off', 'you asked for captions off'], caption_style: ['Caption style', 'you asked for a different caption style'],
  mute: ['Mute', 'you asked to mute the clip'], move: ['Move', 'you asked for this somewhere else'],
  import: ['Import', 'you asked for more footage'], export: ['Export', 'you asked for the file'],
};
export function verbById(id) { return VERBS.filter(function (v) { return v.id === id; })[0] || null; }
// Invisible format characters (zero-width spaces and joiners, direction overrides, byte-order
// marks) come along with pasted text and would hide a word from every reader ("the\u200bintro"
// is not the intro, so the note would silently reach the whole program); a lone surrogate is no
// character at all. Both are dropped or spaced out before anything reads the note.
var NOTE_INVISIBLE_RE = /[\u00ad\u200c-\u200f\u202a-\u202e\u2060-\u2064\u2066-\u2069\ufeff]/g;
var NOTE_LONE_SURROGATE_RE = /[\ud800-\udbff](?![\udc00-\udfff])|(^|[^\ud800-\udbff])[\udc00-\udfff]/g;
export function noteText(text) {
  return MarlowChecks.normaliseText(MarlowChecks.asText(text).replace(NOTE_INVISIBLE_RE, '').replace(/\u200b/g, ' ')
    .replace(NOTE_LONE_SURROGATE_RE, '$1 '));
}
export function keyIn(t, key) {
  var at = t.indexOf(key);
  while (at !== -1) {
    var before = at === 0 ? '' : t.charAt(at - 1);
    var after = t.charAt(at + key.length);
    if (!/[a-z0-9_]/.test(before) && !/[a-z0-9_]/.test(after)) return true;
    at = t.indexOf(key, at + 1);
  }
  return false;
}
// The verb of a sentence: among the candidates, the longest key found at word boundaries; an
// earlier verb keeps a tie.
export function intentMatchVerb(text, opts) {
  opts = opts || {};
  var t = noteText(text);
  if (!t) return null;
  var ctx = opts.ctx || intentContext();
  var best = null;
  var bestLen = 0;
  VERBS.forEach(function (v) {
    if (!opts.ignoreConditions && !v.cond(ctx)) return;
    if (v.guard && !v.guard(t)) return;
    v.keys.forEach(function (k) {
      if (k.length > bestLen && keyIn(t, k)) { best = v; bestLen = k.length; }
    });
  });
  return best;
}
