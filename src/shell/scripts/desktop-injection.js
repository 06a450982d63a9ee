// The desktop injection script, evaluated into every main-window page at the start and at the end
// of each load: keeps downloads, the window title and Google sign-in working while the page has not
// bound the handshake's couplings, and reports what the page bound. Every piece installs once per
// document behind a page global and fails silently: nothing here may throw into the page. Under
// node the rules are the module's exports and nothing is installed.
(function (root) {
  'use strict';

  var PRODUCT = 'Marlow';
  var MAKER = 'Fenwick';
  // The maker's own domain: sign-in exchanges with it, or a subdomain of it, are watched.
  var MAKER_DOMAIN = 'fenwick.app';
  // Google's hosted sign-in cannot finish inside a web view: its frames are hidden.
  var SIGNIN_FRAME = /^https:\/\/accounts\.google\.com\//i;
  var AUTH_WORDS = /auth|oauth|google|token|session|login|signin|sign-in|callback/i;
  var STYLE_ID = 'marlow-desktop-injection-style';
  var NOTICE_ID = 'marlow-desktop-signin-notice';
  var EXPORT_CONFIRM = 'export_confirm_button';
  var DOUBLE_CLICK_MS = 500;
  var AUTO_CLICK_MS = 120;
  var REPORT_FIRST_MS = 4000;
  var REPORT_EVERY_MS = 3000;
  var REPORT_TRIES = 10;
  var ARMED_MS = 180000;
  var NO_EXCHANGE_MS = 45000;
  var BODY_PEEK = 4000;
  var REASON_MAX = 300;
  var HELD = { export: true, route: true, nav: false };

  // ---- rules --------------------------------------------------------------------------------

  // The file name of a link download: its download attribute, else the address's last path
  // segment decoded, else "download".
  function downloadName(attr, url) {
    if (typeof attr === 'string' && attr.trim() !== '') return attr.trim();
    var path = '';
    try { path = new URL(String(url)).pathname; } catch (e) { path = ''; }
    var last = path.split('/').filter(function (s) { return s !== ''; }).pop() || '';
    try { last = decodeURIComponent(last); } catch (e) { /* keep it as it is */ }
    return last.trim() !== '' ? last : 'download';
  }

  // The project named by a document title: the text before the first " | ", " – ", " — " or
  // " - ", trimmed; the product's or the maker's name alone is no project.
  function projectOf(title) {
    var t = String(title === undefined || title === null ? '' : title).trim();
    var m = /\s[|\u2013\u2014-]\s/.exec(t);
    if (m) t = t.slice(0, m.index).trim();
    if (t === '') return null;
    var lower = t.toLowerCase();
    if (lower === PRODUCT.toLowerCase() || lower === MAKER.toLowerCase()) return null;
    return t;
  }

  function cut(text, max) { return Array.from(String(text)).slice(0, max).join(''); }

  // A sign-in exchange: an address on the maker's domain (or a subdomain) whose origin and path
  // speak of signing in.
  function isExchange(address, base) {
    var u;
    try { u = new URL(String(address), base); } catch (e) { return false; }
    if (u.protocol !== 'https:' && u.protocol !== 'http:') return false;
    var host = u.hostname.toLowerCase();
    if (host !== MAKER_DOMAIN && !host.endsWith('.' + MAKER_DOMAIN)) return false;
    return AUTH_WORDS.test(u.origin + u.pathname);
  }

  function originAndPath(address, base) {
    try {
      var u = new URL(String(address), base);
      return u.origin + u.pathname;
    } catch (e) { return ''; }
  }

  // Why an exchange failed, read from the first characters of its body only.
  function reasonOf(body) {
    var text = String(body === undefined || body === null ? '' : body).slice(0, BODY_PEEK);
    var trimmed = text.trim();
    if (trimmed.charAt(0) === '<') return null;
    if (trimmed.charAt(0) === '{' || trimmed.charAt(0) === '[') {
      var j = null;
      try { j = JSON.parse(trimmed); } catch (e) { j = undefined; }
      if (j !== undefined) {
        if (!j || typeof j !== 'object' || Array.isArray(j)) return null;
        var keys = ['error_description', 'detail', 'message', 'error', 'reason'];
        for (var i = 0; i < keys.length; i++) {
          var v = j[keys[i]];
          if (typeof v === 'string' && v.trim() !== '') return cut(v.trim(), REASON_MAX);
          if (v && typeof v === 'object' && typeof v.message === 'string' && v.message.trim() !== '')
            return cut(v.message.trim(), REASON_MAX);
        }
        return null;
      }
    }
    var plain = text.replace(/\s+/g, ' ').trim();
    return plain === '' ? null : cut(plain, REASON_MAX);
  }

  // Whether a coupling's fallback is on: no handshake bridge, or not settled and the coupling's
  // held value, or settled with its fallback on.
  function fallbackOn(bridge, coupling) {
    var s = null;
    try { s = bridge ? bridge.state : null; } catch (e) { s = null; }
    if (!s || typeof s !== 'object') return true;
    if (!s.settled) return !!HELD[coupling];
    return !!(s.fallback && s.fallback[coupling]);
  }

  // Clicks on the export confirmation are pending exports; a second click within 500 ms is the
  // same one. Each new Download button that appears while one is pending is clicked for it.
  function createAutoDownload(now) {
    var pending = 0;
    var lastConfirm = -Infinity;
    return {
      confirm: function () {
        var t = now();
        if (t - lastConfirm >= DOUBLE_CLICK_MS) pending++;
        lastConfirm = t;
        return pending;
      },
      appeared: function (count) {
        if (count <= 0 || pending <= 0) return false;
        pending--;
        return true;
      },
      pending: function () { return pending; }
    };
  }

  var rules = {
    downloadName: downloadName, projectOf: projectOf, isExchange: isExchange, reasonOf: reasonOf,
    fallbackOn: fallbackOn, createAutoDownload: createAutoDownload, originAndPath: originAndPath
  };
  if (typeof module === 'object' && module && module.exports) { module.exports = rules; return; }

  // ---- the page -----------------------------------------------------------------------------

  var win = root;
  var doc = win.document;
  if (!doc || win.__marlowDesktopInjection) return;
  win.__marlowDesktopInjection = true;

  function quietly(fn) {
    try { return fn(); } catch (e) { return undefined; }
  }
  function shell() { return quietly(function () { return win.__MARLOW_SHELL__ || null; }); }
  function invoke(command, args) {
    var s = shell();
    if (!s || typeof s.invoke !== 'function') return Promise.reject(new Error('no desktop runtime'));
    try { return Promise.resolve(s.invoke(command, args)); } catch (e) { return Promise.reject(e); }
  }
  function report(event, data) { invoke('log_bridge_event', { event: event, data: data }).then(null, function () {}); }
  function bridge() { return quietly(function () { return win.__FENWICK_DESKTOP__ || null; }); }
  function fallback(coupling) { return fallbackOn(bridge(), coupling); }
  function now() { return quietly(function () { return win.Date.now(); }) || Date.now(); }

  function addStyle() {
    // Our own pages' policy refuses inline styles (the element would only raise a violation);
    // they keep overscroll off in marlow-tokens.css.
    if (quietly(function () { return win.location.protocol; }) === 'marlow:') return;
    if (doc.getElementById(STYLE_ID)) return;
    var style = doc.createElement('style');
    style.id = STYLE_ID;
    style.textContent = 'html, body { overscroll-behavior: none !important; }';
    (doc.head || doc.documentElement).appendChild(style);
  }

  function hideSigninFrames() {
    var frames = doc.querySelectorAll('iframe');
    for (var i = 0; i < frames.length; i++) {
      var f = frames[i];
      if (SIGNIN_FRAME.test(String(f.src || f.getAttribute('src') || ''))) f.style.display = 'none';
    }
  }

  // Downloads by link while the page has not claimed exports.
  function installDownloads() {
    if (win.__marlowDownloadInterceptor) return;
    win.__marlowDownloadInterceptor = true;
    doc.addEventListener('click', function (ev) {
      quietly(function () {
        if (!fallback('export') || ev.defaultPrevented) return;
        var a = ev.target && typeof ev.target.closest === 'function' ? ev.target.closest('a[download]') : null;
        if (!a) return;
        var url = String(a.href || '');
        if (url === '' || /^blob:/i.test(url)) return;
        ev.preventDefault();
        ev.stopPropagation();
        var filename = downloadName(a.getAttribute('download'), url);
        invoke('download_url_to_file', { url: url, filename: filename }).then(null, function () {
          return invoke('open_external_url', { url: url });
        }).then(null, function () {});
      });
    }, true);
  }

  var auto = createAutoDownload(now);
  var seen = typeof WeakSet === 'function' ? new WeakSet() : null;
  function downloadButtons() {
    var out = [];
    var list = doc.querySelectorAll('button');
    for (var i = 0; i < list.length; i++) {
      var b = list[i];
      var title = b.getAttribute('title') || b.getAttribute('aria-label') || String(b.textContent || '').trim();
      if (title === 'Download') out.push(b);
    }
    return out;
  }
  function markNewDownloads() {
    var fresh = [];
    var all = downloadButtons();
    for (var i = 0; i < all.length; i++) {
      if (seen && !seen.has(all[i])) {
        seen.add(all[i]);
        fresh.push(all[i]);
      }
    }
    return fresh;
  }
  function installAutoDownload() {
    if (win.__marlowAutoDownload || !seen) return;
    win.__marlowAutoDownload = true;
    markNewDownloads();
    doc.addEventListener('click', function (ev) {
      quietly(function () {
        if (!fallback('export')) return;
        var t = ev.target && typeof ev.target.closest === 'function'
          ? ev.target.closest('[data-ph-capture-attribute-action="' + EXPORT_CONFIRM + '"]') : null;
        if (t) auto.confirm();
      });
    }, true);
  }
  function autoDownloadOnChange() {
    if (!win.__marlowAutoDownload) return;
    var fresh = markNewDownloads();
    if (!fallback('export') || !auto.appeared(fresh.length)) return;
    var first = fresh[0];
    win.setTimeout(function () { quietly(function () { first.click(); }); }, AUTO_CLICK_MS);
  }

  // This build shows no Studio, Trimhall or voice entries.
  function sidebarEntries() {
    ['marlow-studio-nav', 'marlow-trimhall-nav'].forEach(function (id) {
      var el = doc.getElementById(id);
      if (el && el.parentNode) el.parentNode.removeChild(el);
    });
    var voice = doc.getElementById('marlow-voice-nav');
    if (voice && voice.parentNode && !fallback('nav')) voice.parentNode.removeChild(voice);
  }

  function signedIn() {
    var flag = quietly(function () { return win.__MARLOW_SESSION_SIGNED_IN__; });
    if (typeof flag === 'boolean') return flag;
    return authReadable();
  }
  function authReadable() {
    return !!quietly(function () { return /(?:^|;\s*)access_token=/.test(String(doc.cookie || '')); });
  }

  function titleWatch() {
    if (!fallback('route')) return;
    var project = projectOf(doc.title);
    if (project === win.__marlowTitleSent) return;
    win.__marlowTitleSent = project;
    invoke('surface_title_set', { project: project }).then(null, function () {});
  }

  // ---- bind report ----
  function navSlot() { return doc.querySelector('[data-marlow-nav-slot]'); }
  function snapshotReport() {
    var slot = navSlot();
    var b = bridge();
    return {
      pre_auth: false,
      voiceEnabled: !!win.__MARLOW_VOICE_ENABLED__,
      navSlot: !!slot,
      navDataItems: slot ? slot.querySelectorAll('[data-nav-item]').length : 0,
      studioNav: !!doc.getElementById('marlow-studio-nav'),
      trimhallNav: !!doc.getElementById('marlow-trimhall-nav'),
      marlowNav: !!doc.getElementById('marlow-voice-nav'),
      bridgeVersion: b && typeof b.version === 'number' ? b.version : null,
      appBridge: !!(shell() && typeof shell().invoke === 'function'),
      localExport: !!win.MarlowLocalExport,
      authReadable: authReadable(),
      href: String(win.location.href)
    };
  }
  function installBindReport() {
    if (win.__marlowBindReport) return;
    win.__marlowBindReport = true;
    var tries = 0;
    var sentPreAuth = false;
    function attempt() {
      var again = true;
      quietly(function () {
        if (!signedIn()) {
          if (!sentPreAuth) {
            sentPreAuth = true;
            report('desktop-bind-report', { pre_auth: true, href: String(win.location.href) });
          }
          return;
        }
        var snap = snapshotReport();
        tries++;
        if ((!snap.navSlot || !snap.studioNav || !snap.trimhallNav) && tries < REPORT_TRIES) return;
        report('desktop-bind-report', snap);
        again = false;
      });
      if (again) win.setTimeout(attempt, REPORT_EVERY_MS);
    }
    win.setTimeout(attempt, REPORT_FIRST_MS);
  }

  // ---- sign-in exchange watch ----
  var watch = { until: 0, timer: null, seen: false };
  function exchangeLog(data) { report('google-oauth-exchange', data); }
  function removeNotice() {
    var n = doc.getElementById(NOTICE_ID);
    if (n && n.parentNode) n.parentNode.removeChild(n);
  }
  function showNotice(lines) {
    removeNotice();
    var box = doc.createElement('div');
    box.id = NOTICE_ID;
    box.setAttribute('role', 'alert');
    box.setAttribute('style', 'position:fixed;right:16px;bottom:16px;z-index:2147483646;max-width:360px;padding:12px;' +
      'border-radius:10px;background:#282728;color:#ECEDEC;font:13px/20px system-ui,sans-serif;' +
      'box-shadow:0 8px 24px rgba(0,0,0,.5)');
    for (var i = 0; i < lines.length; i++) {
      var p = doc.createElement('div');
      p.textContent = lines[i];
      box.appendChild(p);
    }
    var close = doc.createElement('button');
    close.textContent = 'Dismiss';
    close.addEventListener('click', removeNotice);
    box.appendChild(close);
    (doc.body || doc.documentElement).appendChild(box);
  }
  function armed() { return now() < watch.until; }
  function disarmWatch() {
    watch.until = 0;
    if (watch.timer !== null) win.clearTimeout(watch.timer);
    watch.timer = null;
  }
  function failed(method, path, status, reason) {
    exchangeLog({ stage: 'failed', method: method, path: path, status: status, reason: reason });
    showNotice(['Google sign-in could not finish.', 'The desktop handoff succeeded. ' + path + ' answered ' + status + '.',
      reason || 'The server gave no reason.']);
  }
  function observe(method, address, status, bodyPromise) {
    if (!armed() || !isExchange(address, win.location.href)) return;
    watch.seen = true;
    var path = originAndPath(address, win.location.href);
    if (status >= 200 && status < 300) {
      exchangeLog({ stage: 'ok', method: method, path: path, status: status });
      disarmWatch();
      removeNotice();
      return;
    }
    Promise.resolve(bodyPromise).then(function (body) { failed(method, path, status, reasonOf(body)); },
      function () { failed(method, path, status, null); });
  }
  function observeFailure(method, address, error) {
    if (!armed() || !isExchange(address, win.location.href)) return;
    watch.seen = true;
    var why = error && error.message ? String(error.message) : (error ? String(error) : 'network error');
    failed(method, originAndPath(address, win.location.href), 'no response', cut(why, REASON_MAX));
  }
  function wrapNetwork() {
    var f = win.fetch;
    if (typeof f === 'function' && !f.__marlowWatched) {
      var wrapped = function (input, init) {
        var address = quietly(function () { return typeof input === 'string' ? input : input && input.url; }) || '';
        var method = String((init && init.method) || (input && input.method) || 'GET').toUpperCase();
        var p = f.apply(this, arguments);
        quietly(function () {
          p.then(function (res) {
            quietly(function () {
              observe(method, address, res.status, res.status >= 200 && res.status < 300 ? '' : res.clone().text());
            });
          }, function (e) { quietly(function () { observeFailure(method, address, e); }); });
        });
        return p;
      };
      wrapped.__marlowWatched = true;
      win.fetch = wrapped;
    }
    var X = win.XMLHttpRequest;
    if (X && X.prototype && !X.prototype.__marlowWatched) {
      var open = X.prototype.open;
      var send = X.prototype.send;
      X.prototype.open = function (method, address) {
        this.__marlowExchange = { method: String(method || 'GET').toUpperCase(), address: String(address) };
        return open.apply(this, arguments);
      };
      X.prototype.send = function () {
        var xhr = this;
        quietly(function () {
          xhr.addEventListener('loadend', function () {
            quietly(function () {
              var info = xhr.__marlowExchange;
              if (!info) return;
              if (!xhr.status) observeFailure(info.method, info.address, null);
              else observe(info.method, info.address, xhr.status, typeof xhr.responseText === 'string' ? xhr.responseText : '');
            });
          });
        });
        return send.apply(this, arguments);
      };
      X.prototype.__marlowWatched = true;
    }
  }
  function installSigninWatch() {
    if (win.__marlowSigninWatch) return;
    win.__marlowSigninWatch = true;
    wrapNetwork();
    var s = shell();
    if (!s || typeof s.listen !== 'function') return;
    quietly(function () {
      Promise.resolve(s.listen('marlow-oauth-handoff', function (e) {
        quietly(function () {
          var payload = e && e.payload;
          var ms = payload && typeof payload.armed_ms === 'number' && payload.armed_ms > 0 ? payload.armed_ms : ARMED_MS;
          disarmWatch();
          watch.until = now() + ms;
          watch.seen = false;
          exchangeLog({ stage: 'armed', window_ms: ms });
          watch.timer = win.setTimeout(function () {
            watch.timer = null;
            if (watch.seen || !armed()) return;
            exchangeLog({ stage: 'no-exchange', after_ms: NO_EXCHANGE_MS });
            showNotice(['Google sign-in could not finish.',
              'The desktop handoff succeeded and the web app never asked the server to exchange the code.']);
          }, NO_EXCHANGE_MS);
        });
      })).then(null, function () {});
    });
  }

  // ---- start ----
  function onChange() {
    quietly(hideSigninFrames);
    quietly(sidebarEntries);
    quietly(titleWatch);
    quietly(autoDownloadOnChange);
  }
  function start() {
    if (win.__marlowInjectionStarted) return;
    win.__marlowInjectionStarted = true;
    quietly(addStyle);
    quietly(hideSigninFrames);
    quietly(titleWatch);
    quietly(installDownloads);
    quietly(installAutoDownload);
    quietly(sidebarEntries);
    quietly(installSigninWatch);
    quietly(installBindReport);
    quietly(function () {
      var b = bridge();
      if (b && typeof b.onSettled === 'function') b.onSettled(function () { quietly(sidebarEntries); quietly(titleWatch); });
    });
    quietly(function () {
      var M = win.MutationObserver;
      if (typeof M !== 'function') return;
      if (doc.body) new M(onChange).observe(doc.body, { childList: true, subtree: true });
      if (doc.head) new M(function () { quietly(titleWatch); }).observe(doc.head, { childList: true, subtree: true, characterData: true });
    });
  }
  quietly(function () {
    if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', start);
    else start();
  });
})(typeof window !== 'undefined' ? window : globalThis);
