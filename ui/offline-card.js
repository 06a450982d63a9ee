// Offline card: when the page's host stops answering, a notice over the page (the card) or its
// small corner form (the chip) says so, probes the host while it is up, and goes away when the
// host answers again. Published as MarlowOffline (or as the module's exports where there is a
// module system). Nothing here may throw into the page, and nothing polls while things are fine:
// probes run only for a reason (the browser's offline and online events, the poll while the card
// is up, Try again, a check call, the simulator).
(function (root, factory) {
  var api = factory();
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  else root.MarlowOffline = api;
})(typeof window !== 'undefined' ? window : globalThis, function () {
  'use strict';

  var POLL_MS = 5000;
  var PROBE_TIMEOUT_MS = 4000;
  var HOST_ID = 'marlow-offline-host';
  var MAX_REASON = 300;

  var COPY = {
    titleHost: 'Marlow cannot reach ',
    title: 'Marlow cannot reach the server',
    body: 'The connection dropped. Nothing has been lost, and nothing is being sent.',
    // A page that never came (the launch gate's own card says the same).
    unreached: 'This computer looks offline, or the connection dropped on the way in. Nothing has been lost.',
    chipHeading: 'Marlow is offline',
    chipNoSurfaces: 'Nothing has been lost. Try again when the connection is back.',
    chipTrimhall: 'Trimhall runs on this computer and keeps working while you are offline.',
    chipMain: 'Studio and Trimhall run on this computer and keep working while you are offline.',
    chipOther: 'Studio runs on this computer and keeps working while you are offline.',
    retry: 'Try again',
    hide: 'Dismiss',
    checking: 'Checking the connection',
    stillOffline: 'Still no answer. This computer looks offline.',
    studio: 'Open Studio',
    keepWorking: 'Keep working here',
    local: 'Studio runs entirely on this computer and works with the network off.'
  };

  var IDS = {
    title: 'marlowOfflineTitle', body: 'marlowOfflineBody', retry: 'marlowOfflineRetry',
    studio: 'marlowOfflineStudio', dismiss: 'marlowOfflineDismiss', hide: 'marlowOfflineHide',
    status: 'marlowOfflineStatus'
  };

  function quietly(fn) {
    try { return fn(); } catch (e) { return undefined; }
  }

  function escapeHtml(text) {
    return String(text === undefined || text === null ? '' : text)
      .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
  }

  function timersOf(win) {
    var w = win || (typeof window !== 'undefined' ? window : globalThis);
    return {
      set: function (fn, ms) { return w.setTimeout(fn, ms); },
      clear: function (id) { quietly(function () { w.clearTimeout(id); }); },
      now: function () { return w.Date && typeof w.Date.now === 'function' ? w.Date.now() : Date.now(); }
    };
  }

  // ---- texts ------------------------------------------------------------------------------

  function titleText(host) {
    return typeof host === 'string' && host !== '' ? COPY.titleHost + host : COPY.title;
  }

  function chipText(surface, surfaces) {
    if (!surfaces) return COPY.chipNoSurfaces;
    if (surface === 'trimhall') return COPY.chipTrimhall;
    if (surface === 'main') return COPY.chipMain;
    return COPY.chipOther;
  }

  function statusText(model) {
    if (model && model.checking) return COPY.checking;
    if (model && model.retried) return COPY.stillOffline;
    return '';
  }

  // ---- watcher ----------------------------------------------------------------------------

  // One per document: online at start; an incident begins on the first "no" and ends on a "yes".
  // Concurrent checks share the probe in flight; the poll is one timer, re-armed after each answer.
  function createWatcher(options) {
    var o = options || {};
    var timers = o.timers || timersOf(o.window);
    var pollMs = typeof o.pollMs === 'number' && o.pollMs > 0 ? o.pollMs : POLL_MS;
    var surface = o.surface || 'main';
    var probe = typeof o.probe === 'function' ? o.probe : function () { return Promise.resolve(true); };
    var st = { online: true, sim: null, checking: false, retried: false, shown: false };
    var inflight = null;
    var poll = null;
    var disposed = false;

    function model() {
      return { online: st.online, sim: st.sim, shown: st.shown, checking: st.checking, retried: st.retried };
    }
    function state() {
      return { online: st.online, sim: st.sim, shown: st.shown, checking: st.checking };
    }
    function draw(kind) {
      quietly(function () {
        var card = o.card;
        if (card && typeof card[kind] === 'function') card[kind](model());
      });
    }
    function log(what, reason) {
      quietly(function () {
        if (typeof o.log === 'function') o.log(what, { reason: reason || 'probe', surface: surface });
      });
    }
    function stopPoll() {
      if (poll !== null) timers.clear(poll);
      poll = null;
    }
    function armPoll() {
      stopPoll();
      if (disposed) return;
      poll = timers.set(function () {
        poll = null;
        check('poll');
      }, pollMs);
    }
    function applyNo(reason) {
      var was = st.online;
      st.online = false;
      if (reason === 'retry') st.retried = true;
      if (was) {
        log('offline', reason);
        st.shown = true;
        draw('show');
      } else {
        draw('update');
      }
      armPoll();
    }
    function applyYes(reason) {
      var was = st.online;
      st.online = true;
      stopPoll();
      st.retried = false;
      if (st.shown) draw('hide');
      st.shown = false;
      if (was) return;
      log('online', reason);
      if (typeof o.onRecover === 'function') quietly(o.onRecover);
    }
    function decide() {
      if (st.sim === 'offline') return Promise.resolve(false);
      if (st.sim === 'online') return Promise.resolve(true);
      try {
        return Promise.resolve(probe()).then(function (v) { return !!v; }, function () { return false; });
      } catch (e) {
        return Promise.resolve(false);
      }
    }
    function check(reason) {
      if (inflight) return inflight;
      st.checking = true;
      if (st.shown) draw('update');
      inflight = decide().then(function (ok) {
        inflight = null;
        st.checking = false;
        if (!disposed) {
          if (ok) applyYes(reason);
          else applyNo(reason);
        }
        return state();
      });
      return inflight;
    }
    // A forced state: the simulator's, or the native side's when it saw a load fail (its reason
    // then names what it saw, and is what the log says).
    function simulate(mode, reason) {
      if (mode === 'toggle') mode = st.online ? 'offline' : 'online';
      if (mode === 'auto' || mode === 'clear' || mode === undefined || mode === null || mode === '') st.sim = null;
      else if (mode === 'offline' || mode === 'online') st.sim = mode;
      else return Promise.resolve(state());
      return check(typeof reason === 'string' && reason !== '' ? reason.slice(0, MAX_REASON) : 'simulated');
    }
    function dispose() {
      disposed = true;
      stopPoll();
    }
    return { check: check, simulate: simulate, state: state, dispose: dispose };
  }

  // ---- probes -----------------------------------------------------------------------------

  // Yes unless the browser says it is offline.
  function onlineProbe(win) {
    return function () {
      var w = win || (typeof window !== 'undefined' ? window : null);
      var off = quietly(function () { return w && w.navigator && w.navigator.onLine === false; });
      return Promise.resolve(!off);
    };
  }

  function pageOrigin(win) {
    return quietly(function () { return String(win.location.origin); }) || '';
  }

  // Any answer of the host, even an opaque one, is a yes; a failure or no answer within
  // PROBE_TIMEOUT_MS a no. A document that failed to load may report its origin as "null": the
  // link state is all it can go on.
  function fetchProbe(options) {
    var o = options || {};
    var win = o.window || (typeof window !== 'undefined' ? window : null);
    var timers = o.timers || timersOf(win);
    var timeout = typeof o.timeoutMs === 'number' ? o.timeoutMs : PROBE_TIMEOUT_MS;
    return function () {
      var base = typeof o.origin === 'string' && o.origin !== '' ? o.origin : pageOrigin(win);
      if (!/^https?:/.test(base)) return onlineProbe(win)();
      var url = base + (base.indexOf('?') === -1 ? '?' : '&') + 'marlow-probe=' + timers.now();
      return new Promise(function (resolve) {
        var settled = false;
        var timer = null;
        function settle(v) {
          if (settled) return;
          settled = true;
          if (timer !== null) timers.clear(timer);
          resolve(v);
        }
        timer = timers.set(function () { settle(false); }, timeout);
        try {
          Promise.resolve(win.fetch(url, { mode: 'no-cors', cache: 'no-store' }))
            .then(function () { settle(true); }, function () { settle(false); });
        } catch (e) {
          settle(false);
        }
      });
    };
  }

  // ---- the card ---------------------------------------------------------------------------

  var STYLE = [
    ':host{all:initial}',
    '*{box-sizing:border-box}',
    '.scrim{position:fixed;inset:0;display:flex;align-items:center;justify-content:center;pointer-events:auto;',
    'background:rgba(0,0,0,.82);-webkit-backdrop-filter:blur(6px);backdrop-filter:blur(6px);',
    'animation:marlow-offline-in .15s ease-out both}',
    '.dialog,.chip{font-family:var(--font-sans,var(--font-ui,-apple-system,system-ui,Roboto,sans-serif));font-weight:400;',
    'background:var(--color-soot-800,var(--soot-800,#282728));color:var(--color-bone,var(--bone,#ECEDEC));',
    'box-shadow:0 8px 24px rgba(0,0,0,.5)}',
    '.dialog{width:calc(100vw - 48px);max-width:440px;padding:16px;border-radius:10px}',
    '.title{margin:0 0 8px;font-size:14px;line-height:20px;font-weight:400}',
    '.body,.text{margin:0 0 16px;font-size:13px;line-height:20px;opacity:.8}',
    '.status,.local{margin:12px 0 0;font-size:12px;line-height:16px;opacity:.55}',
    '.row{display:flex;flex-wrap:wrap;gap:8px}',
    'button{height:32px;padding:0 16px;border:0;border-radius:999px;font:inherit;font-size:13px;line-height:20px;',
    'background:transparent;color:inherit;box-shadow:inset 0 0 0 .5px rgba(236,237,236,.2);cursor:default;',
    'transition:background-color .15s ease-out,color .15s ease-out}',
    'button:hover{background:rgba(236,237,236,.08)}',
    'button:focus{outline:none}button:focus-visible{outline:1px solid rgba(236,237,236,.6);outline-offset:2px}',
    'button.primary{background:var(--color-oxide-300,var(--oxide-300,#96f4d1));',
    'color:var(--color-oxide-950,var(--oxide-950,#001912));box-shadow:none}',
    'button.primary:hover{background:var(--color-oxide-200,var(--oxide-200,#bdfbd5))}',
    'button.primary:active{background:var(--color-oxide-400,var(--oxide-400,#63E0A1))}',
    'button[aria-busy="true"]::after{content:"";display:inline-block;width:10px;height:10px;margin-left:8px;',
    'border:1.5px solid currentColor;border-right-color:transparent;border-radius:50%;',
    'animation:marlow-offline-turn .8s linear infinite;vertical-align:-1px}',
    '.chip{position:fixed;left:16px;bottom:var(--marlow-offline-chip-bottom,16px);pointer-events:auto;',
    'max-width:min(320px,calc(100vw - 32px));padding:12px;border-radius:12px;animation:marlow-offline-in .15s ease-out both}',
    '.chip .title{font-size:13px;margin-bottom:4px}.chip .text{font-size:12px;line-height:16px;margin-bottom:8px}',
    '.chip .status{margin:0 0 8px}.chip button{height:28px;padding:0 12px;font-size:12px}',
    '@keyframes marlow-offline-in{from{opacity:0}to{opacity:1}}',
    '@keyframes marlow-offline-turn{to{transform:rotate(360deg)}}',
    '@media (prefers-reduced-motion:reduce){*{animation:none!important;transition:none!important}}'
  ].join('');

  // The host's own place, set through its style object: a page whose content policy has no
  // 'unsafe-inline' (our local pages, whose style nonces switch it off) drops a style attribute,
  // never a property set by script.
  var HOST_STYLE = {
    position: 'fixed', top: '0', left: '0', width: '100%', height: '100%', zIndex: '2147483647',
    pointerEvents: 'none', display: 'none'
  };

  // The card's style as a constructed sheet adopted by the shadow root: the same policy drops a
  // <style> element written into the root, never a sheet built by script. False where the
  // engine has no constructed sheets (the card then writes a <style> element, which a page
  // without such a policy takes).
  function adoptStyle(doc, root) {
    return !!quietly(function () {
      var Sheet = doc.defaultView && doc.defaultView.CSSStyleSheet;
      if (typeof Sheet !== 'function' || !root || !('adoptedStyleSheets' in root)) return false;
      var sheet = new Sheet();
      sheet.replaceSync(STYLE);
      root.adoptedStyleSheets = [sheet];
      return true;
    });
  }

  // The mount: one host element over the whole window with the card's own style in its shadow
  // root. It disables nothing in the page: only the card's scrim, or the chip itself, takes the
  // pointer.
  function createCard(options) {
    var o = options || {};
    var doc = o.document;
    var defaultMode = o.mode === 'chip' ? 'chip' : 'card';
    var surface = o.surface || 'main';
    var surfaces = o.surfaces !== false;
    var canInvoke = o.canInvoke !== false;
    var handlers = o.handlers || {};
    var host = null;
    var root = null;
    var adopted = false;
    var mode = defaultMode;
    var visible = false;
    var dismissed = false;
    var remembered = null;
    var last = { checking: false, retried: false };

    function mount() {
      if (!host) {
        host = doc.createElement('div');
        host.setAttribute('id', HOST_ID);
        host.setAttribute('data-marlow-offline', '1');
        Object.keys(HOST_STYLE).forEach(function (name) {
          quietly(function () { host.style[name] = HOST_STYLE[name]; });
        });
        root = typeof host.attachShadow === 'function' ? quietly(function () { return host.attachShadow({ mode: 'open' }); }) : null;
        if (!root) root = host;
        else adopted = adoptStyle(doc, root);
      }
      // A page that rewrote its body may have dropped the host: put the same one back.
      if (!host.parentNode) (doc.body || doc.documentElement).appendChild(host);
      return root;
    }

    function find(id) {
      if (!root) return null;
      if (typeof root.getElementById === 'function') return root.getElementById(id);
      return typeof root.querySelector === 'function' ? root.querySelector('#' + id) : null;
    }

    function button(id, label, cls, busy) {
      return '<button type="button" id="' + id + '"' + (cls ? ' class="' + cls + '"' : '') +
        (busy ? ' aria-busy="true"' : '') + '>' + escapeHtml(label) + '</button>';
    }

    function statusLine(model) {
      var text = statusText(model);
      return text ? '<p class="status" id="' + IDS.status + '">' + escapeHtml(text) + '</p>' : '';
    }

    function markup(model) {
      var host = o.host;
      var style = adopted ? '' : '<style>' + STYLE + '</style>';
      if (mode === 'chip') {
        var heading = surface === 'main' && typeof host === 'string' && host !== '' ? titleText(host) : COPY.chipHeading;
        return style + '<div class="chip" role="status" aria-live="polite">' +
          '<p class="title" id="' + IDS.title + '">' + escapeHtml(heading) + '</p>' +
          '<p class="text">' + escapeHtml(chipText(surface, surfaces)) + '</p>' + statusLine(model) +
          '<div class="row">' + button(IDS.retry, COPY.retry, 'primary', model.checking) +
          button(IDS.hide, COPY.hide, '', false) + '</div></div>';
      }
      return style + '<div class="scrim"><div class="dialog" role="alertdialog" aria-modal="true"' +
        ' aria-labelledby="' + IDS.title + '" aria-describedby="' + IDS.body + '" aria-live="polite">' +
        '<p class="title" id="' + IDS.title + '">' + escapeHtml(titleText(host)) + '</p>' +
        '<p class="body" id="' + IDS.body + '">' + escapeHtml(o.unreached === true ? COPY.unreached : COPY.body) + '</p>' +
        '<div class="row">' + button(IDS.retry, COPY.retry, 'primary', model.checking) +
        (canInvoke && surfaces ? button(IDS.studio, COPY.studio, '', false) : '') +
        button(IDS.dismiss, COPY.keepWorking, '', false) + '</div>' + statusLine(model) +
        (surfaces ? '<p class="local">' + escapeHtml(COPY.local) + '</p>' : '') + '</div></div>';
    }

    function wire() {
      var map = {};
      map[IDS.retry] = handlers.retry;
      map[IDS.studio] = handlers.studio;
      map[IDS.dismiss] = function () { toChip(); };
      map[IDS.hide] = function () { dismiss(); };
      Object.keys(map).forEach(function (id) {
        var el = find(id);
        var fn = map[id];
        if (el && typeof fn === 'function') {
          el.addEventListener('click', function (ev) {
            quietly(function () { if (ev && ev.preventDefault) ev.preventDefault(); });
            quietly(fn);
          });
        }
      });
    }

    function focusedId() {
      var active = quietly(function () { return root && root !== host ? root.activeElement : doc.activeElement; });
      return active && active.id ? active.id : null;
    }

    function focusId(id) {
      var el = id ? find(id) : null;
      if (el && typeof el.focus === 'function') quietly(function () { el.focus(); });
    }

    function restoreFocus() {
      var el = remembered;
      if (el && typeof el.focus === 'function') quietly(function () { el.focus(); });
    }

    function render(model) {
      mount();
      last = { checking: !!(model && model.checking), retried: !!(model && model.retried) };
      root.innerHTML = markup(last);
      host.style.display = 'block';
      wire();
    }

    function show(model) {
      quietly(function () {
        mode = defaultMode;
        dismissed = false;
        remembered = null;
        render(model || {});
        visible = true;
        if (mode === 'card') {
          // Once per incident: the element the page had in focus gets it back afterwards.
          var active = doc.activeElement;
          if (active && active !== host && active !== doc.body) remembered = active;
          focusId(IDS.retry);
        }
      });
    }

    function update(model) {
      quietly(function () {
        if (!visible || dismissed) return;
        var had = focusedId();
        render(model || {});
        if (had) focusId(had);
      });
    }

    function toChip() {
      quietly(function () {
        mode = 'chip';
        if (visible && !dismissed) render(last);
        restoreFocus();
      });
    }

    function clear() {
      if (root) root.innerHTML = '';
      if (host) host.style.display = 'none';
    }

    function dismiss() {
      quietly(function () {
        dismissed = true;
        clear();
        restoreFocus();
      });
    }

    function hide() {
      quietly(function () {
        visible = false;
        dismissed = false;
        clear();
        restoreFocus();
      });
    }

    // The card's own buttons, in order, for the Tab ring.
    function buttons() {
      return [IDS.retry, IDS.studio, IDS.dismiss].map(find).filter(Boolean);
    }

    return {
      show: show, update: update, hide: hide, toChip: toChip, dismiss: dismiss, buttons: buttons,
      focusedId: focusedId,
      mode: function () { return mode; },
      isCardUp: function () { return visible && !dismissed && mode === 'card'; },
      element: function () { return host; }
    };
  }

  // ---- install ----------------------------------------------------------------------------

  function buildSurfaces(win) {
    var b = quietly(function () { return win.__FENWICK_DESKTOP__.build; });
    return !(b && typeof b === 'object' && b.surfaces === false);
  }

  function defaultInvoke(win) {
    return function (command, args) {
      try {
        var shell = win.__MARLOW_SHELL__;
        if (!shell || typeof shell.invoke !== 'function') return Promise.reject(new Error('no desktop runtime'));
        return Promise.resolve(shell.invoke(command, args));
      } catch (e) {
        return Promise.reject(e);
      }
    };
  }

  // Fire and forget: a failed call never reaches the page.
  function call(invoke, command, args) {
    try {
      var p = invoke(command, args);
      if (p && typeof p.then === 'function') p.then(null, function () {});
    } catch (e) { /* swallowed */ }
  }

  function install(options) {
    try {
      var o = options || {};
      var win = o.window || (typeof window !== 'undefined' ? window : null);
      var doc = o.document || (win && win.document);
      if (!win || !doc || typeof doc.createElement !== 'function') return null;
      if (win.__marlowOfflineWatcher) return win.__marlowOfflineWatcher;
      var surface = typeof o.surface === 'string' && o.surface ? o.surface : 'main';
      var mode = o.mode === 'card' || o.mode === 'chip' ? o.mode : (surface === 'main' ? 'card' : 'chip');
      var surfaces = typeof o.surfaces === 'boolean' ? o.surfaces : buildSurfaces(win);
      var invoke = typeof o.invoke === 'function' ? o.invoke : defaultInvoke(win);
      var host = typeof o.host === 'string' ? o.host : (quietly(function () { return String(win.location.host); }) || '');
      var log = typeof o.log === 'function' ? o.log : function (what, data) {
        call(invoke, 'log_bridge_event', { event: 'offline-' + what, data: data });
      };
      var watcher = null;
      var card = createCard({
        document: doc, mode: mode, surface: surface, surfaces: surfaces, canInvoke: o.canInvoke !== false, host: host,
        unreached: o.unreached === true,
        handlers: {
          retry: function () { if (watcher) watcher.check('retry'); },
          studio: function () { call(invoke, 'studio_open_window', {}); }
        }
      });
      var probe = typeof o.probe === 'function' ? o.probe
        : surface === 'main' ? fetchProbe({ window: win, origin: o.origin }) : onlineProbe(win);
      watcher = createWatcher({
        window: win, surface: surface, probe: probe, log: log, onRecover: o.onRecover, pollMs: o.pollMs, card: card
      });

      win.addEventListener('offline', function () { quietly(function () { watcher.check('offline-event'); }); });
      win.addEventListener('online', function () { quietly(function () { watcher.check('online-event'); }); });
      win.addEventListener('keydown', function (ev) {
        quietly(function () {
          if (!card.isCardUp()) return;
          if (ev.key === 'Escape' || ev.key === 'Esc') {
            card.toChip();
            return;
          }
          if (ev.key !== 'Tab') return;
          var ring = card.buttons();
          if (!ring.length) return;
          var at = -1;
          var id = card.focusedId();
          for (var i = 0; i < ring.length; i++) if (ring[i].id === id) at = i;
          var next = ev.shiftKey ? (at <= 0 ? ring.length - 1 : at - 1) : (at === -1 || at === ring.length - 1 ? 0 : at + 1);
          if (ev.preventDefault) ev.preventDefault();
          ring[next].focus();
        });
      }, true);

      var net = {
        simulate: function (m) { return watcher.simulate(m); },
        check: function (reason) { return watcher.check(reason || 'manual'); },
        state: function () { return watcher.state(); },
        card: card
      };
      win.__MARLOW_NET__ = net;
      win.__marlowOfflineWatcher = watcher;
      if (quietly(function () { return win.navigator && win.navigator.onLine === false; })) watcher.check('install');
      return watcher;
    } catch (e) {
      return null;
    }
  }

  return {
    install: install, createCard: createCard, createWatcher: createWatcher, fetchProbe: fetchProbe,
    onlineProbe: onlineProbe, COPY: COPY, HOST_ID: HOST_ID, POLL_MS: POLL_MS, PROBE_TIMEOUT_MS: PROBE_TIMEOUT_MS,
    titleText: titleText, chipText: chipText, escapeHtml: escapeHtml
  };
});
