// The offline card's rescue install, evaluated by the native side when a reload was refused or a
// load stalled: the card goes up at once in card mode, and from then on the card's own poll and
// Try again decide. On a live editor page the watcher already there is used and the page is never
// reloaded; a document that failed to load goes back to the editor once its host answers.
(function () {
  try {
    var card = window.MarlowOffline;
    if (!card || typeof card.install !== 'function') return;
    var shell = window.__MARLOW_SHELL__;
    var origin = window.__MARLOW_RESCUE_ORIGIN__;
    var options = {
      window: window,
      document: window.document,
      surface: 'main',
      mode: 'card',
      canInvoke: !!(shell && typeof shell.invoke === 'function'),
      // A document that never loaded: the page did not come at all, which the card says as the
      // launch gate does.
      unreached: window.__MARLOW_LIVE_DOC__ === false,
      onRecover: function () {
        try {
          if (window.__MARLOW_LIVE_DOC__ !== false) return;
          // The window's first, empty document (a load that stalled before anything came) has no
          // address of its own to reload: it goes to the address the native side named.
          var href = window.__MARLOW_RESCUE_HREF__;
          var own = String(window.location.protocol);
          if (own !== 'http:' && own !== 'https:' && typeof href === 'string' && /^https?:\/\//.test(href)) {
            window.location.replace(href);
          } else {
            window.location.reload();
          }
        } catch (e) { /* the card stays */ }
      }
    };
    if (typeof origin === 'string' && origin !== '') options.origin = origin;
    var watcher = card.install(options);
    if (!watcher) return;
    // Up at once for the reason the native side saw; from then on the probe decides.
    var reason = window.__MARLOW_RESCUE_REASON__;
    var auto = function () { return watcher.simulate('auto', 'probe'); };
    Promise.resolve(watcher.simulate('offline', typeof reason === 'string' && reason !== '' ? reason : 'rescue'))
      .then(auto, auto).then(null, function () {});
  } catch (e) { /* nothing reaches the page */ }
})();
