// The account this computer is paired with, for the local workspace pages: who is signed in, when
// that stops being true and how to fix it. It holds the sentences, the formatting and the pairing
// state machine; each page owns its markup. It never holds a token: the commands answer with an
// account, an expiry and a status, and the bearer of a backend call is attached natively.
// Published as MarlowSession (a global in pages, module.exports under node).
(function (root, factory) {
  var api = factory(root);
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  else root.MarlowSession = api;
})(typeof window !== 'undefined' ? window : globalThis, function (root) {
  'use strict';

  var ROUTE_SCORE = '/api/trimhall/score-transcript/';
  var ROUTE_EDL = '/api/trimhall/build-edl/';
  var POLL_MS = 2000;
  var MAX_MISSES = 4;

  var SAY = {
    notPairedTitle: 'This computer is not paired with a Fenwick account yet.',
    expiredTitle: 'This connection has run out. Press Reconnect.',
    notConnected: 'Not connected. Pairing opens a page in your browser, and this computer is signed in when you press Connect there.',
    expired: 'This connection has run out. Reconnect takes about ten seconds.',
    fourDays: '. A paired session lasts four days and cannot be extended from here.',
    noBackend: 'No backend resolved for this build.',
    cannotRead: 'Could not read the connection on this computer.',
    opening: 'Opening your browser to sign in.',
    approve: 'Approve this computer in the browser window that just opened.',
    cannotStart: 'Could not start sign-in.',
    waiting: 'Waiting for you to press Connect in the browser.',
    notFinished: 'That sign-in did not finish. Try again.',
    missed: 'Waiting. This computer could not reach Fenwick just then, still trying.',
    lost: 'Lost the connection while signing in.',
    signedOut: 'Signed out on this computer.',
    cannotSignOut: 'Could not sign out.',
    checking: 'Checking with Fenwick.',
    refused: 'Fenwick did not accept this connection.',
    unreachable: 'Could not reach Fenwick.'
  };

  function num(v) { return typeof v === 'number' && isFinite(v) ? v : 0; }
  function str(v) { return typeof v === 'string' ? v : ''; }

  // Command answers come as objects or as JSON text; text that does not parse is nothing.
  function answerOf(a) {
    if (typeof a === 'string') {
      try { a = JSON.parse(a); } catch (e) { return null; }
    }
    return a && typeof a === 'object' && !Array.isArray(a) ? a : null;
  }

  function errorText(e, fallback) {
    if (e && typeof e === 'object' && typeof e.message === 'string' && e.message) return e.message;
    if (typeof e === 'string' && e) return e;
    return fallback;
  }

  function unpaired() {
    return { paired: false, email: '', name: '', account_id: 0, expires_at: 0, expires_in_s: 0, expired: false, api_base: '', kept: '' };
  }

  function whoOf(a) {
    var w = answerOf(a);
    if (!w) return unpaired();
    return {
      paired: w.paired === true, email: str(w.email), name: str(w.name), account_id: num(w.account_id),
      expires_at: num(w.expires_at), expires_in_s: num(w.expires_in_s), expired: w.expired === true,
      api_base: str(w.api_base), kept: str(w.kept)
    };
  }

  function shortLeft(secs) {
    var s = Math.floor(num(secs) > 0 ? secs : 0);
    var d = Math.floor(s / 86400);
    var h = Math.floor((s % 86400) / 3600);
    var m = Math.floor((s % 3600) / 60);
    if (d > 0) return d + 'd ' + h + 'h left';
    if (h > 0) return h + 'h ' + m + 'm left';
    if (m > 0) return m + 'm left';
    return 'under a minute left';
  }

  function when(unixSeconds) {
    var s = num(unixSeconds);
    if (!s) return '';
    try {
      var d = new Date(s * 1000);
      if (isNaN(d.getTime())) return '';
      return d.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
    } catch (e) {
      return '';
    }
  }

  function chip(who) {
    var w = whoOf(who);
    if (!w.paired) return { text: 'Connect', title: SAY.notPairedTitle, state: 'off' };
    var name = w.email || 'Signed in';
    if (w.expired) return { text: name, title: SAY.expiredTitle, state: 'off' };
    return { text: name, title: 'Signed in. ' + shortLeft(w.expires_in_s) + '. Press to see the connection.', state: 'on' };
  }

  function expiryLine(who) {
    var w = whoOf(who);
    if (!w.paired) return SAY.notConnected;
    if (w.expired) return SAY.expired;
    var date = when(w.expires_at);
    var left = shortLeft(w.expires_in_s);
    return 'Connection ends ' + (date ? date + ' (' + left + ')' : 'in ' + left) + SAY.fourDays;
  }

  function backendLine(who) {
    var w = whoOf(who);
    if (!w.api_base) return SAY.noBackend;
    if (!w.paired) return 'Connect signs this computer into ' + w.api_base + '.';
    return 'Signed in against ' + w.api_base + '.';
  }

  // Where the session is kept when it is not the desktop's keyring, and why; empty otherwise.
  function keptLine(who) {
    return str((who || {}).kept);
  }

  function create(opts) {
    var o = opts && typeof opts === 'object' ? opts : {};
    var invoke = typeof o.invoke === 'function' ? o.invoke : function (cmd) {
      var shell = root && root.__MARLOW_SHELL__;
      if (!shell || typeof shell.invoke !== 'function') return Promise.reject(new Error('no desktop runtime'));
      return root.MarlowCommands.call(shell, cmd, arguments[1]);
    };
    var onState = typeof o.onState === 'function' ? o.onState : function () {};
    var timer = o.timer && typeof o.timer.set === 'function' && typeof o.timer.clear === 'function' ? o.timer : {
      set: function (fn, ms) { return root.setTimeout(fn, ms); },
      clear: function (id) { root.clearTimeout(id); }
    };
    var pollMs = num(o.pollMs) > 0 ? o.pollMs : POLL_MS;
    var maxMisses = num(o.maxMisses) >= 0 && typeof o.maxMisses === 'number' ? Math.floor(o.maxMisses) : MAX_MISSES;

    var st = { who: unpaired(), pairing: false, message: '', busy: false, verifyUrl: '' };
    var misses = 0;
    var scheduled = null;

    function state() {
      var w = {};
      for (var k in st.who) w[k] = st.who[k];
      return { who: w, pairing: st.pairing, message: st.message, busy: st.busy, verifyUrl: st.verifyUrl };
    }
    function announce() {
      try { onState(state()); } catch (e) { /* the page's painter keeps its own faults */ }
    }
    function call(cmd, args) {
      try {
        return Promise.resolve(args === undefined ? invoke(cmd) : invoke(cmd, args));
      } catch (e) {
        return Promise.reject(e);
      }
    }

    function stopPolling() {
      if (scheduled !== null) {
        timer.clear(scheduled);
        scheduled = null;
      }
    }
    function schedule() {
      stopPolling();
      scheduled = timer.set(function () {
        scheduled = null;
        pollOnce().then(function (r) { if (r === 'pending' && st.pairing && scheduled === null) schedule(); });
      }, pollMs);
    }

    function refresh() {
      return call('who_am_i').then(function (a) {
        st.who = whoOf(a);
        announce();
        return state();
      }, function () {
        st.message = SAY.cannotRead;
        announce();
        return state();
      });
    }

    function connect() {
      if (st.busy) return Promise.resolve(null);
      st.busy = true;
      misses = 0;
      st.message = SAY.opening;
      announce();
      return call('session_pair_start').then(function (a) {
        var ans = answerOf(a) || {};
        st.busy = false;
        st.pairing = true;
        st.verifyUrl = str(ans.verify_url);
        st.message = SAY.approve;
        announce();
        schedule();
        return state();
      }, function (e) {
        st.busy = false;
        st.pairing = false;
        st.message = errorText(e, SAY.cannotStart);
        announce();
        return state();
      });
    }

    function pollOnce() {
      return call('session_pair_poll').then(function (a) {
        misses = 0;
        var ans = answerOf(a) || {};
        if (ans.status === 'pending') {
          st.message = SAY.waiting;
          announce();
          return 'pending';
        }
        st.pairing = false;
        stopPolling();
        if (ans.status === 'none') {
          announce();
          return 'none';
        }
        if (ans.ok === true) {
          st.message = '';
          st.who = whoOf(ans.who);
          announce();
          return 'done';
        }
        st.message = str(ans.message) || SAY.notFinished;
        announce();
        return 'failed';
      }, function (e) {
        misses += 1;
        if (misses <= maxMisses) {
          st.message = SAY.missed;
          announce();
          return 'pending';
        }
        misses = 0;
        st.pairing = false;
        stopPolling();
        st.message = errorText(e, SAY.lost);
        announce();
        return 'failed';
      });
    }

    function resumePolling() {
      if (!st.pairing || scheduled !== null) return Promise.resolve(null);
      return pollOnce().then(function (r) {
        if (r === 'pending' && st.pairing && scheduled === null) schedule();
        return r;
      });
    }

    function cancel() {
      stopPolling();
      st.pairing = false;
      st.message = '';
      announce();
      return call('session_pair_cancel').then(function () {}, function () {});
    }

    function signOut() {
      stopPolling();
      st.pairing = false;
      return call('session_sign_out').then(function () {
        st.message = SAY.signedOut;
        st.who = unpaired();
        announce();
        return state();
      }, function () {
        st.message = SAY.cannotSignOut;
        announce();
        return state();
      });
    }

    function check() {
      if (st.busy) return Promise.resolve(null);
      st.busy = true;
      st.message = SAY.checking;
      announce();
      return call('session_verify').then(function (a) {
        var ans = answerOf(a);
        if (ans && ans.ok === true) {
          var acct = ans.account && typeof ans.account === 'object' ? ans.account : {};
          st.message = 'Fenwick answered as ' + (str(acct.email) || 'this account') + '.';
        } else {
          st.message = (ans && str(ans.message)) || SAY.refused;
        }
        st.busy = false;
        announce();
        return ans;
      }, function (e) {
        st.message = errorText(e, SAY.unreachable);
        st.busy = false;
        announce();
        return null;
      });
    }

    // A backend call on this session: the page names one of the two routes, never a host.
    function post(route, body) {
      if (route !== ROUTE_SCORE && route !== ROUTE_EDL) {
        return Promise.reject(new Error('not a route this page may call: ' + String(route)));
      }
      var text;
      try {
        text = typeof body === 'string' ? body : JSON.stringify(body === undefined ? {} : body);
      } catch (e) {
        return Promise.reject(new Error('the request body is not JSON: ' + errorText(e, 'unserialisable')));
      }
      return call('session_api_post', { route: route, body: text }).then(function (a) {
        var ans = answerOf(a);
        if (!ans || ans.ok !== true) throw new Error((ans && str(ans.message)) || 'server refused ' + route);
        var parsed = answerOf(ans.body);
        if (parsed === null && typeof ans.body === 'string') {
          try {
            var arr = JSON.parse(ans.body);
            if (Array.isArray(arr)) return arr;
          } catch (e) { /* not JSON: an empty object */ }
        }
        return parsed || {};
      });
    }

    return {
      state: state, refresh: refresh, connect: connect, cancel: cancel, signOut: signOut, check: check,
      post: post, pollOnce: pollOnce, stopPolling: stopPolling, resumePolling: resumePolling
    };
  }

  return {
    ROUTE_SCORE: ROUTE_SCORE,
    ROUTE_EDL: ROUTE_EDL,
    POLL_MS: POLL_MS,
    MAX_MISSES: MAX_MISSES,
    unpaired: unpaired,
    shortLeft: shortLeft,
    when: when,
    chip: chip,
    expiryLine: expiryLine,
    backendLine: backendLine,
    keptLine: keptLine,
    create: create
  };
});
