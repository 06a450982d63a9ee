// End-to-end page of the studio window: asks export_destination for a place through the Save
// panel, then reports the answer (or the refusal) to the address in its query (?report=...).
(function () {
  if (location.protocol !== 'marlow:' || location.pathname !== '/e2e-export.html') return;
  window.addEventListener('load', function () {
    var report = new URLSearchParams(location.search).get('report');
    var send = function (ok, value) {
      var q = new URLSearchParams({ ok: String(ok), value: typeof value === 'string' ? value : JSON.stringify(value) });
      if (report) location.replace(report + '?' + q.toString());
    };
    var shell = window.__MARLOW_SHELL__;
    if (!shell) { send(false, 'no page API'); return; }
    shell.invoke('export_destination', { mode: 'save', suggestedName: 'Take', ext: 'mp4' })
      .then(function (v) { send(true, v); }, function (e) { send(false, e); });
  });
})();
