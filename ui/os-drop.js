// What a drop of files from the file manager does: which paths go forward, and the one sentence
// the person reads when some or all of them cannot. It touches no markup; the page paints `say`
// and runs its own flow on "take". Published as MarlowDrop (a global in pages, module.exports
// under node).
(function (root, factory) {
  var api = factory();
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  else root.MarlowDrop = api;
})(typeof window !== 'undefined' ? window : globalThis, function () {
  'use strict';

  var VIDEO_EXT = /\.(mp4|mov|m4v|webm|mkv|avi)$/i;
  var AUDIO_EXT = /\.(mp3|wav|m4a|aac|flac|ogg)$/i;
  var HAS_EXT = /\.[A-Za-z0-9]{1,5}$/;
  // A drop is read to this many paths; a desktop drop of more is not a person's choice of files.
  var MAX_PATHS = 10000;

  function baseName(p) {
    var s = typeof p === 'string' ? p : '';
    var i = s.lastIndexOf('/');
    return i === -1 ? s : s.slice(i + 1);
  }

  function isMedia(p) {
    var name = baseName(p);
    return VIDEO_EXT.test(name) || AUDIO_EXT.test(name);
  }

  function looksLikeFolder(p) {
    return typeof p === 'string' && (/\/$/.test(p) || !HAS_EXT.test(baseName(p)));
  }

  function listOf(ev) {
    if (Array.isArray(ev)) return ev;
    if (!ev || typeof ev !== 'object') return [];
    if (Array.isArray(ev.paths)) return ev.paths;
    var p = ev.payload;
    if (p && typeof p === 'object' && Array.isArray(p.paths)) return p.paths;
    return [];
  }

  function pathsFrom(ev) {
    var raw = listOf(ev);
    var out = [];
    var seen = Object.create(null);
    var n = Math.min(raw.length, MAX_PATHS);
    for (var i = 0; i < n; i++) {
      if (typeof raw[i] !== 'string') continue;
      var p = raw[i].trim();
      if (p === '' || seen[p]) continue;
      seen[p] = true;
      out.push(p);
    }
    return out;
  }

  // A name as the person reads it in a sentence: control characters (a newline in a file name)
  // become blanks, so the sentence stays one line; the path itself goes forward unchanged.
  function shown(p) {
    return baseName(p).replace(/[\u0000-\u001f\u007f]/g, ' ');
  }

  function files(n) {
    return n + (n === 1 ? ' file' : ' files');
  }

  function decision(action, paths, say) {
    return { action: action, paths: paths, say: say };
  }

  function route(given, opts) {
    var paths = pathsFrom(given);
    var media = paths.filter(isMedia);
    var mode = opts && typeof opts === 'object' && opts.mode === 'one' ? 'one' : 'many';
    if (!media.length) {
      if (!paths.length) return decision('refuse', [], 'Nothing came across in that drop.');
      if (paths.every(looksLikeFolder)) {
        return decision('refuse', [], paths.length === 1
          ? 'Marlow cannot open a folder. Drag the recordings inside it instead.'
          : 'Marlow cannot open folders. Drag the recordings inside them instead.');
      }
      return decision('refuse', [], paths.length === 1
        ? 'Marlow reads video and audio. ' + shown(paths[0]) + ' is neither.'
        : 'Marlow reads video and audio. None of those ' + files(paths.length) + ' are.');
    }
    var skipped = paths.length - media.length;
    if (mode === 'one') {
      var first = media[0];
      var name = shown(first);
      var say = '';
      if (media.length > 1) {
        say = 'Trimhall takes one recording at a time, so it took ' + name + '. For camera angles, use Multi-angle pod.';
      } else if (skipped) {
        say = 'Took ' + name + '. Skipped ' + files(skipped) + ' Marlow cannot read.';
      }
      return decision('take', [first], say);
    }
    return decision('take', media, skipped ? 'Skipped ' + files(skipped) + ' Marlow cannot read.' : '');
  }

  return {
    VERSION: 1,
    VIDEO_EXT: VIDEO_EXT,
    AUDIO_EXT: AUDIO_EXT,
    pathsFrom: pathsFrom,
    route: route,
    isMedia: isMedia,
    baseName: baseName
  };
});
