// The calls a Studio file makes into one that loads after it (late-calls.js says why): the history
// asking the session to save or to open another project, an undo drawing the export settings and
// re-flowing the plan, the session putting a resumed transcript on screen, Escape closing the
// export menu. `later.<name>(...)` calls one; main.js, which loads last, fills them all.
'use strict';
/* global MarlowLate -- late-calls.js */
/* exported later, fillLater */

var LATER_NAMES = Object.freeze([
  'persistSession', 'restoreSourcesForClips', 'switchProject', // studio/session.js
  'capButtonSync', 'buildCaptions', // studio/captions.js
  'refreshWordTimes', // studio/timeline/drawing.js
  'renderTranscript', 'intentContextRender', // studio/transcript.js
  'seekTo', // studio/shortcuts.js
  'seek', 'mixerSync', // studio/playback.js
  'adoptBrief', // studio/brief.js
  'noteProtectedSpans', 'hearTranscribedSources', 'planEditsLanded', // studio/read.js
  'doImport', 'ensureModelOnce', 'setMulticamNote', 'rereadStaleTranscript', // studio/import.js
  'refreshIntentChips', // studio/notes/bodies.js
  'intentRun', // studio/notes/runner.js
  'autoMix', // studio/mix.js
  'runSoundPass', // studio/sound.js
  'doExport', 'doExportAudio', 'hideAbPanel', 'exportMenuToggle', 'settingsLanded', // studio/export.js
  'leaveReports' // studio/export.js
]);

if (!window.MarlowLate) throw new Error('late-calls.js did not load: studio/later.js needs it');
var LATER = MarlowLate.table(LATER_NAMES, 'studio');
var later = LATER.calls;

// Fills every slot from `table` (name -> the function) and seals them.
function fillLater(table) { LATER.fill(table); }

// This module's functions the others call, under one name.
(window.MarlowStudio = window.MarlowStudio || {}).later = Object.freeze({ fillLater: fillLater });
