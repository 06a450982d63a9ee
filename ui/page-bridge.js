// The page bridge of the Studio and Trimhall pages: commands to the native side and events from it,
// through the page API the shell injects (window.__MARLOW_SHELL__), read afresh on every call so a
// page that outlives its shell says so instead of calling a stale one.
// Published as window.MarlowBridge in a page and as the module's export under node.
(function (root) {
  'use strict';

  function noop() {}

  // opts.noApp: the sentence a command rejects with when the page runs outside the desktop program.
  function create(opts) {
    var noApp = opts && typeof opts.noApp === 'string' && opts.noApp ? opts.noApp : 'Not inside Marlow desktop';

    function shellApi() {
      try { return (root && root.__MARLOW_SHELL__) || null; } catch (e) { return null; }
    }

    // A command's answer as a promise: rejected with the page's sentence without the shell, and
    // with the shell's own error when calling it throws.
    function invoke(command, args) {
      var s = shellApi();
      if (!s || typeof s.invoke !== 'function') return Promise.reject(new Error(noApp));
      try {
        return Promise.resolve(root.MarlowCommands.call(s, command, args === undefined ? {} : args));
      } catch (e) {
        return Promise.reject(e);
      }
    }

    // Listens for this window only (the shell registers each listener under the document that
    // asked, so events sent to another window never arrive; application-wide events still do).
    // Resolves to a function that stops listening, or to null without the shell or when the shell
    // throws or refuses: a page starts without its listeners rather than not at all, and every
    // caller treats a missing remover as nothing to stop.
    function listen(event, handler) {
      var s = shellApi();
      if (!s || typeof s.listen !== 'function') return Promise.resolve(null);
      var stop;
      try {
        stop = s.listen(event, handler);
      } catch (e) {
        return Promise.resolve(null);
      }
      return Promise.resolve(stop).then(function (fn) {
        return function () {
          try { Promise.resolve(typeof fn === 'function' ? fn() : null).catch(noop); } catch (e) { /* already gone */ }
        };
      }, function () { return null; });
    }

    // Where this window's own events are addressed: its label once the shell names it.
    function ownEventTarget() {
      var s = shellApi();
      var label = s && s.currentWindow && typeof s.currentWindow.label === 'string' ? s.currentWindow.label : '';
      return label ? { kind: 'WebviewWindow', label: label } : { kind: 'Any' };
    }

    return Object.freeze({ shellApi: shellApi, invoke: invoke, listen: listen, ownEventTarget: ownEventTarget });
  }

  var api = Object.freeze({ create: create });
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  if (root) root.MarlowBridge = api;
})(typeof window !== 'undefined' ? window : null);
