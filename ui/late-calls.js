// Calls from a page's script into one that loads after it. A page's scripts share one scope and
// each reads only what loaded before it (the lint's load-order check refuses anything else, and any
// cycle); the few calls that must go the other way go through a table of slots, one per function
// under the function's own name. The page's last script fills every slot once with the functions
// themselves, so each call is an ordinary read that lint and a search see. A slot called before
// then throws a sentence. Published as MarlowLate (a global in pages, module.exports under node).
(function (root, factory) {
  var api = factory();
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  else root.MarlowLate = api;
})(typeof window !== 'undefined' ? window : globalThis, function () {
  'use strict';

  // The slots `names` of the page `page` ("studio"): `calls.<name>(...)` to call one, `fill(table)`
  // once with name -> the function. A slot left out, one that is not a function or a name that is
  // no slot stops the page with a sentence naming it.
  function table(names, page) {
    var calls = {};
    names.forEach(function (n) {
      calls[n] = function () { throw new Error(page + ': ' + n + ' was called before the page finished loading'); };
    });
    function fill(given) {
      if (Object.isFrozen(calls)) throw new Error(page + ': the later calls are filled once');
      Object.keys(given).forEach(function (n) {
        if (names.indexOf(n) === -1) throw new Error(page + ': ' + n + ' is not one of the later calls');
      });
      names.forEach(function (n) {
        if (typeof given[n] !== 'function') throw new Error(page + ': the later call ' + n + ' was not given');
      });
      names.forEach(function (n) { calls[n] = given[n]; });
      Object.freeze(calls);
    }
    return { calls: calls, fill: fill };
  }

  return { table: table };
});
