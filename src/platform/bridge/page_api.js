// The page API of one window's top frame, published as window.__MARLOW_SHELL__:
//   invoke(command, args)  -> promise of the answer (rejected with the refusal)
//   listen(event, handler) -> promise of a function that stops listening; the handler gets
//                             {event, payload}
//   emit(event, payload), currentWindow.label
// Calls go as simple POSTs to the IPC scheme; the engine names the calling frame in the Origin
// header. A page whose own policy shuts that scheme out is served through the bridge's isolated
// script world instead, over document events named by a secret only these two scripts share.
// Only such a refusal sends a call the second way: a request cut off because the page is leaving,
// or any other failed request, may already have reached the program and must not run twice.
(function () {
  'use strict';
  if (window.__MARLOW_SHELL__) return;
  var LABEL = "__MARLOW_WINDOW_LABEL__";
  var IPC = 'ipc://localhost/';
  var IPC_SCHEME = 'ipc:';
  var HELLO = 'marlow-bridge-hello';
  // Taken before any page script runs, so a page that replaces them does not see our calls.
  var fetchRef = window.fetch;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var addListener = EventTarget.prototype.addEventListener;
  var removeListener = EventTarget.prototype.removeEventListener;
  var CustomEventRef = window.CustomEvent;
  var PromiseRef = window.Promise;
  var encode = window.encodeURIComponent;
  var setTimer = window.setTimeout;
  var doc = document;
  // How long a failed request waits for the policy's refusal to be reported: the engine reports
  // it as a task of its own, after the request's failure.
  var REFUSAL_GRACE_MS = 1000;

  var secret = null;
  var viaWorld = false;
  var schemeRefused = false;
  var refusalWaiters = [];

  // The page's policy refusing a request to the IPC scheme: from then on every call of this
  // document goes through the isolated world.
  addListener.call(window, 'securitypolicyviolation', function (ev) {
    var blocked = String((ev && ev.blockedURI) || '');
    if (blocked.slice(0, IPC_SCHEME.length) !== IPC_SCHEME || schemeRefused) return;
    schemeRefused = true;
    var waiters = refusalWaiters;
    refusalWaiters = [];
    for (var i = 0; i < waiters.length; i++) waiters[i]();
  }, true);

  // Resolves when the policy refused the scheme (now, or within the grace); rejects otherwise.
  function refusalSeen() {
    return new PromiseRef(function (resolve, reject) {
      if (schemeRefused) { resolve(); return; }
      var settled = false;
      refusalWaiters.push(function () { if (!settled) { settled = true; resolve(); } });
      setTimer.call(window, function () {
        if (settled) return;
        settled = true;
        reject('bridge: the call failed before an answer came (the page may be leaving); not sent again');
      }, REFUSAL_GRACE_MS);
    });
  }
  var nextCall = 1;
  var waiting = {};

  function onWorldAnswer(ev) {
    var msg, reply;
    try { msg = parse(ev.detail); } catch (e) { return; }
    var w = msg && waiting[msg.id];
    if (!w) return;
    delete waiting[msg.id];
    try { reply = parse(msg.reply); } catch (e) { w.reject('bridge: unreadable answer'); return; }
    if (reply && reply.ok) w.resolve(reply.value); else w.reject(reply ? reply.value : null);
  }

  function onHello(ev) {
    if (secret !== null || typeof ev.detail !== 'string' || !ev.detail) return;
    secret = ev.detail;
    ev.preventDefault();
    removeListener.call(doc, HELLO, onHello, true);
    addListener.call(doc, 'marlow-bridge-answer-' + secret, onWorldAnswer, true);
  }
  addListener.call(doc, HELLO, onHello, true);
  dispatch.call(doc, new CustomEventRef('marlow-bridge-ready'));
  addListener.call(doc, 'DOMContentLoaded', function () { removeListener.call(doc, HELLO, onHello, true); }, true);

  function callWorld(command, args) {
    return new PromiseRef(function (resolve, reject) {
      if (secret === null) { reject('bridge: no IPC in this page'); return; }
      var id = nextCall++;
      waiting[id] = { resolve: resolve, reject: reject };
      var detail = stringify({ id: id, command: command, args: args });
      dispatch.call(doc, new CustomEventRef('marlow-bridge-call-' + secret, { detail: detail }));
    });
  }

  function readAnswer(r) {
    return r.text().then(function (t) {
      var v = null;
      try { v = t ? parse(t) : null; } catch (e) { v = t; }
      if (r.ok) return v;
      throw v;
    });
  }

  function invoke(command, args) {
    var body;
    try { body = stringify(args === undefined || args === null ? {} : args); } catch (e) { return PromiseRef.reject(String(e)); }
    command = String(command);
    if (viaWorld || schemeRefused) return callWorld(command, parse(body));
    var sent;
    try { sent = fetchRef.call(window, IPC + encode(command), { method: 'POST', body: body }); } catch (e) { sent = PromiseRef.reject(e); }
    return sent.then(readAnswer, function () {
      return refusalSeen().then(function () {
        // The request never reached the program: the page's policy shut the scheme out. This
        // document's calls take the isolated world's path from now on.
        viaWorld = true;
        return callWorld(command, parse(body));
      });
    });
  }

  // Every listen call is registered natively under its own id; events reach the handlers of
  // this document that the program let listen.
  var handlers = {};

  function forget(event, key) {
    var list = handlers[event];
    if (!list) return;
    for (var i = 0; i < list.length; i++) {
      if (list[i].key === key) { list.splice(i, 1); break; }
    }
    if (!list.length) delete handlers[event];
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return PromiseRef.reject('listen: the handler is not a function');
    event = String(event);
    var key = {};
    var entry = { key: key, fn: handler, active: false };
    (handlers[event] || (handlers[event] = [])).push(entry);
    return invoke('plugin:event|listen', { event: event }).then(function (id) {
      // Only now: until the program has let this page listen, its events stay unheard.
      entry.active = true;
      return function unlisten() {
        forget(event, key);
        return invoke('plugin:event|unlisten', { event: event, eventId: id }).catch(function () {});
      };
    }, function (e) {
      forget(event, key);
      throw e;
    });
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: String(event), payload: payload === undefined ? null : payload });
  }

  function deliver(event, payload) {
    var list = handlers[event];
    if (!list) return;
    list.slice().forEach(function (h) {
      if (!h.active) return;
      try { h.fn({ event: event, payload: payload }); } catch (e) { console.error(e); }
    });
  }

  // Files dragged in from another program. The engine gives this page's drag events no File
  // objects and a URI list the page may not read. The program says when a drag of files is over
  // the page and, just before the engine's drop, describes the files dropped (name, size, time,
  // type); the page's drag events then read as a browser's do: "Files" among the types while such
  // a drag is over it, and the drop's files and items holding one File per dropped file. Such a
  // File is a description: the page claims the file from the program and reads it from there, and
  // a read of the File itself fails rather than answer no bytes.
  var MAX_DROPPED = 1024;
  var UNREADABLE = 'a file dropped from another program is read through Marlow once claimed, not from its File';
  var FileRef = window.File;
  var DataTransferRef = window.DataTransfer;
  var defineProperty = Object.defineProperty;
  var typesOf = DataTransferRef && Object.getOwnPropertyDescriptor(DataTransferRef.prototype, 'types');
  var filesOf = DataTransferRef && Object.getOwnPropertyDescriptor(DataTransferRef.prototype, 'files');
  var filesOver = false;
  var dropped = null;

  function described(list) {
    var out = [];
    if (!Array.isArray(list)) return out;
    for (var i = 0; i < list.length && out.length < MAX_DROPPED; i++) {
      var d = list[i];
      if (!d || typeof d.name !== 'string' || typeof d.size !== 'number' || typeof d.lastModified !== 'number') continue;
      out.push({ name: d.name, size: d.size, lastModified: d.lastModified, type: typeof d.type === 'string' ? d.type : '' });
    }
    return out;
  }

  function fileOf(d) {
    var f = new FileRef([], d.name, { type: d.type, lastModified: d.lastModified });
    defineProperty(f, 'size', { value: d.size, enumerable: true });
    var refuse = function () { throw new TypeError(UNREADABLE); };
    defineProperty(f, 'slice', { value: refuse });
    defineProperty(f, 'stream', { value: refuse });
    defineProperty(f, 'arrayBuffer', { value: function () { return PromiseRef.reject(new TypeError(UNREADABLE)); } });
    defineProperty(f, 'text', { value: function () { return PromiseRef.reject(new TypeError(UNREADABLE)); } });
    return f;
  }

  function onFileDrag(ev) {
    var dt = ev.dataTransfer;
    var files = null;
    if (ev.type === 'drop') {
      files = dropped;
      dropped = null;
      filesOver = false;
    }
    if (!dt || !typesOf || !filesOf || !((files && files.length) || filesOver)) return;
    var types = Array.prototype.slice.call(typesOf.get.call(dt));
    if (types.indexOf('Files') === -1) {
      types.push('Files');
      var shownTypes = Object.freeze(types);
      defineProperty(dt, 'types', { get: function () { return shownTypes; }, configurable: true });
    }
    if (!files || !files.length || filesOf.get.call(dt).length) return;
    var held = new DataTransferRef();
    for (var i = 0; i < files.length; i++) held.items.add(fileOf(files[i]));
    var list = held.files;
    var items = held.items;
    defineProperty(dt, 'files', { get: function () { return list; }, configurable: true });
    defineProperty(dt, 'items', { get: function () { return items; }, configurable: true });
  }

  // Called by the program: whether a drag of files is over the page, and the files of a drop
  // about to land (an empty list for a drop of no files).
  function filesDragged(over) { filesOver = over === true; }
  function filesDropped(list) { dropped = described(list); }

  if (FileRef && DataTransferRef) {
    ['dragenter', 'dragover', 'dragleave', 'drop'].forEach(function (type) {
      addListener.call(window, type, onFileDrag, true);
    });
  }

  var api = {};
  function define(name, value, visible) {
    Object.defineProperty(api, name, { value: value, enumerable: visible, writable: false, configurable: false });
  }
  define('invoke', invoke, true);
  define('listen', listen, true);
  define('emit', emit, true);
  define('currentWindow', Object.freeze({ label: LABEL }), true);
  define('__deliver', deliver, false);
  define('__filesDragged', filesDragged, false);
  define('__filesDropped', filesDropped, false);
  Object.freeze(api);
  Object.defineProperty(window, '__MARLOW_SHELL__', { value: api, enumerable: false, writable: false, configurable: false });
})();
