// A failed transcription in words a person can act on, for the Studio's toast and the Trimhall's
// status line alike: a missing speech model says so, says why when its download failed, and what to
// do (never the machine's path to it, nor the command that fetches it); any other cause keeps its
// words, with file paths down to their names, the pipeline's own prefix gone, cut at a word and
// marked when long. Published as MarlowTranscribeFailure (a global in pages, module.exports under
// node).
(function (root, factory) {
  var api = factory();
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  else root.MarlowTranscribeFailure = api;
})(typeof window !== 'undefined' ? window : globalThis, function () {
  'use strict';

  var REASON_CHARS = 140;
  var DOWNLOAD_CHARS = 80;
  var MODEL_MISSING_RE = /model missing|model is missing|no speech model/i;

  function text(v) {
    if (typeof v === 'string') return v;
    if (v && typeof v.message === 'string') return v.message;
    return '';
  }
  function withoutPaths(s) {
    return String(s).replace(/(^|[\s(:'"\u201c])\/(?:[^\s/)'"\u201d]+\/)*([^\s/)'"\u201d]+)/g, '$1$2');
  }
  function fitWords(s, n) {
    s = String(s).replace(/\s+/g, ' ').trim();
    if (s.length <= n) return s;
    var cut = s.slice(0, n - 1);
    var space = cut.lastIndexOf(' ');
    if (space >= n / 2) cut = cut.slice(0, space);
    return cut.replace(/[\s,;:.(]+$/, '') + '\u2026';
  }
  // `reason`: what the transcription answered; `download`: why the model's download failed, if it
  // did; `again`: what the person does once it is mended ("import the file again").
  function sentence(reason, download, again) {
    var m = text(reason).replace(/^perception spine:\s*/, '').replace(/\s*\(call [a-z_]+ first\)/g, '');
    var retry = typeof again === 'string' && again ? again : 'try again';
    var failed = fitWords(withoutPaths(text(download)), DOWNLOAD_CHARS);
    if (MODEL_MISSING_RE.test(m)) {
      return { text: 'Transcription failed: the speech model is not on this computer',
        sub: failed
          ? 'Its download failed (' + failed + '). Check the connection, then ' + retry + '.'
          : 'Marlow downloads it before the first transcription. Check the connection, then ' + retry + '.' };
    }
    return { text: 'Transcription failed: ' + (fitWords(withoutPaths(m), REASON_CHARS) || 'the transcriber gave no reason'), sub: undefined };
  }

  return { sentence: sentence, withoutPaths: withoutPaths, fitWords: fitWords };
});
