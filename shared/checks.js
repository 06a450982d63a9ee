// The small checks every shared module and page module reads input with, written once so they
// cannot drift apart: what counts as a record, what counts as a number, and how a typed sentence
// is read before any rule looks at it. Every value here may come from a remote page, a file or a
// person's typing, so none of these functions throws, whatever it is handed.
// Published as window.MarlowChecks in a page (loaded before every module that uses it) and as the
// module's export under node.
(function (root) {
  'use strict';

  // Any object, arrays included: the shape checks that follow decide what it must carry.
  function isObj(v) {
    return v !== null && typeof v === 'object';
  }

  // An object that is not an array: a record with named fields.
  function isRecord(v) {
    return isObj(v) && !Array.isArray(v);
  }

  // A number a measurement can be: not NaN, not infinite, never a numeric string or a boxed number.
  function finite(v) {
    return typeof v === 'number' && isFinite(v);
  }

  // Anything as text: a string as it is, nothing as '', anything else through String(), and ''
  // when even that throws (an object whose toString is hostile).
  function asText(value) {
    if (typeof value === 'string') return value;
    if (value === null || value === undefined || typeof value === 'symbol') return '';
    try {
      return String(value);
    } catch (e) {
      return '';
    }
  }

  // A typed sentence as the rules read it: one Unicode form (a word typed with a combining accent
  // and the same word typed precomposed read alike), lower case, the curly apostrophes as "'",
  // every run of white space as one space, trimmed. A reader that reports positions in the
  // sentence as typed (the negation guard's cue index) asks to keep the spacing: its runs of white
  // space stay as they are, so the position still points at the person's own words.
  function normaliseText(text, keepSpacing) {
    var t = asText(text).toLowerCase().normalize('NFC').replace(/[\u2018\u2019\u02bc]/g, "'");
    return (keepSpacing === true ? t : t.replace(/\s+/g, ' ')).trim();
  }

  var api = Object.freeze({ isObj: isObj, isRecord: isRecord, finite: finite, asText: asText, normaliseText: normaliseText });
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  if (root) root.MarlowChecks = api;
})(typeof window !== 'undefined' ? window : null);
