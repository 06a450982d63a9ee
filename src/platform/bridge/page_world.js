// The bridge's isolated-world half, top frame only. Pages cannot reach this world or its message
// handler; the page API finds it through a per-document secret handed over at document start,
// before any page script runs, and sends calls as document events named by that secret.
(function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers.marlowBridge;
  if (!port || window.__marlowBridgeWorld) return;
  window.__marlowBridgeWorld = true;
  var bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  var secret = Array.prototype.map.call(bytes, function (b) { return (b + 256).toString(16).slice(1); }).join('');
  var doc = document;

  // The page API may have started before or after this script: offer the secret now, and again
  // when it says it is ready. The first taker (it cancels the event) ends the offer.
  function offer() {
    return !doc.dispatchEvent(new CustomEvent('marlow-bridge-hello', { detail: secret, cancelable: true }));
  }
  function stop() { doc.removeEventListener('marlow-bridge-ready', onReady, true); }
  function onReady() { if (offer()) stop(); }
  if (!offer()) {
    doc.addEventListener('marlow-bridge-ready', onReady, true);
    doc.addEventListener('DOMContentLoaded', stop, true);
  }

  doc.addEventListener('marlow-bridge-call-' + secret, function (ev) {
    var call;
    try { call = JSON.parse(ev.detail); } catch (e) { return; }
    if (!call || typeof call !== 'object') return;
    var id = call.id;
    function answer(reply) {
      doc.dispatchEvent(new CustomEvent('marlow-bridge-answer-' + secret, { detail: JSON.stringify({ id: id, reply: reply }) }));
    }
    // The program judges a call by its command and the arguments' length before it reads them.
    var command = typeof call.command === 'string' && call.command.length <= 128 ? call.command : '';
    var args = call.args === undefined || call.args === null ? '' : JSON.stringify(call.args);
    if (typeof args !== 'string') args = '';
    var message = { origin: location.origin, command: command, size: args.length, args: args };
    port.postMessage(message).then(function (reply) {
      answer(String(reply));
    }, function (e) {
      answer(JSON.stringify({ ok: false, value: 'bridge: ' + String((e && e.message) || e) }));
    });
  }, true);
})();
