// End-to-end probe of the help window: once its sheet is drawn, reports the printed groups and
// keys to the address given in MARLOW's test origin by navigating there. Acts on help.html only.
(function () {
  if (location.protocol !== 'marlow:' || location.pathname !== '/help.html') return;
  window.addEventListener('load', function () {
    setTimeout(function () {
      var texts = function (sel) {
        return Array.prototype.map.call(document.querySelectorAll(sel), function (n) { return n.textContent; });
      };
      var groups = Array.prototype.map.call(document.querySelectorAll('section'), function (s) {
        return s.getAttribute('data-group');
      });
      var q = new URLSearchParams({
        page: 'help',
        title: document.title,
        groups: groups.join('|'),
        notes: texts('.note').join('|'),
        keys: texts('.cap').join('|'),
        tags: String(document.querySelectorAll('.tag').length)
      });
      location.replace('https://localhost:47443/local-report?' + q.toString());
    }, 200);
  });
})();
