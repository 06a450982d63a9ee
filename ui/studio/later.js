// The calls a Studio file makes into one that loads after it. The files share the page's one scope
// and each reads only what loaded before it (the lint's load-order check refuses anything else, and
// any cycle among them); the few calls that must go the other way (the history asking the session
// to save, the session putting a resumed transcript on screen, Escape closing the export menu) go
// through `later.<name>`, one slot per function under the function's own name. main.js, which
// loads last, fills every slot once with the functions themselves (`fillLater`), so each call is
// an ordinary read that lint and a search see. A slot called before then throws a sentence.
'use strict';
/* exported later, fillLater */

var LATER_NAMES = Object.freeze([
  'persistSession', 'restoreSourcesForClips', // studio/session.js
  'capButtonSync', 'buildCaptions', // studio/captions.js
  'refreshWordTimes', // studio/timeline/drawing.js
  'renderTranscript', 'intentContextRender', // studio/transcript.js
  'seekTo', // studio/shortcuts.js
  'seek', 'mixerSync', // studio/playback.js
  'adoptBrief', // studio/brief.js
  'noteProtectedSpans', 'hearTranscribedSources', // studio/read.js
  'doImport', 'ensureModelOnce', 'setMulticamNote', 'rereadStaleTranscript', // studio/import.js
  'refreshIntentChips', // studio/notes/bodies.js
  'intentRun', // studio/notes/runner.js
  'autoMix', // studio/mix.js
  'doExport', 'hideAbPanel', 'exportMenuToggle' // studio/export.js
]);

var later = {};
LATER_NAMES.forEach(function (n) {
  later[n] = function () { throw new Error('studio: ' + n + ' was called before the page finished loading'); };
});

// Fills every slot from `table` (name -> the function) and seals them; a slot left out, one that
// is not a function or a name that is no slot stops the page with a sentence naming it.
function fillLater(table) {
  if (Object.isFrozen(later)) throw new Error('studio: the later calls are filled once');
  Object.keys(table).forEach(function (n) {
    if (LATER_NAMES.indexOf(n) === -1) throw new Error('studio: ' + n + ' is not one of the later calls');
  });
  LATER_NAMES.forEach(function (n) {
    if (typeof table[n] !== 'function') throw new Error('studio: the later call ' + n + ' was not given');
  });
  LATER_NAMES.forEach(function (n) { later[n] = table[n]; });
  Object.freeze(later);
}

// This module's functions the others call, under one name.
(window.MarlowStudio = window.MarlowStudio || {}).later = Object.freeze({ fillLater: fillLater });
