// Crash log of the program's own local pages. When the person said yes on the first-run screen, a
// page's uncaught errors and unhandled rejections are stripped of every path, address and file
// name and appended to a list of at most 20 in the key-value store on this computer. Nothing is
// sent anywhere: the only calls are the key-value commands and the shell's version command.
// Published as MarlowCrash (a global in pages, module.exports under node); its pure half
// (redact, build) works without a document or the shell's page API.
(function (root, factory) {
  var api = factory(root);
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  else root.MarlowCrash = api;
  api._autoInstall();
})(typeof window !== 'undefined' ? window : globalThis, function (root) {
  'use strict';

  var CONSENT_NS = 'consent';
  var CONSENT_KEY = 'first-run';
  var LOG_NS = 'crash';
  var LOG_KEY = 'reports';
  var MAX_REPORTS = 20;
  var STACK_LINES = 12;
  // Texts are cut before redaction: the file-name rules rescan from every position, so a
  // megabyte token would keep them busy for minutes.
  var MAX_MESSAGE = 2000;
  var MAX_STACK = 8000;
  var NO_RUNTIME = 'no desktop runtime';

  var EXT = 'mp4|mov|m4v|mkv|avi|webm|m4a|mp3|wav|aif|aiff|caf|flac|ogg|opus|srt|vtt|json|edl|fcpxml|otio|png|jpg|jpeg';
  var PATH_CHARS = '[^\\s\'")\\],;:]';
  var NAME_CHARS = '[A-Za-z0-9_()\\[\\].\\-]';
  var TOP = 'Users|Volumes|private|var|tmp|Applications|Library|System|home|media|mnt|run|root|opt|srv|usr|etc';
  var RULES = [
    [new RegExp('\\b(?:file|asset|blob):(?:\\/\\/)?[^\\s\'")\\]]+', 'gi'), '<path>'],
    [new RegExp('\\/(?:' + TOP + ')\\/' + PATH_CHARS + '*', 'g'), '<path>'],
    // A slash, a first component, then a slash and the rest: "one or more groups of a slash and
    // path characters" written once, since path characters take slashes too.
    [new RegExp('(^|[\\s\'"(\\[=])\\/[A-Za-z0-9._~\\-]+\\/' + PATH_CHARS + '*', 'g'), '$1<path>'],
    [new RegExp('~\\/' + PATH_CHARS + '*', 'g'), '<path>'],
    [new RegExp('\\b(?:[A-Z]' + NAME_CHARS + '* ){1,8}' + NAME_CHARS + '*\\.(?:' + EXT + ')\\b', 'g'), '<file>'],
    [new RegExp('[^\\s\\/\\\\\'"<>|]+\\.(?:' + EXT + ')\\b', 'gi'), '<file>']
  ];

  function toText(v) {
    if (v === null || v === undefined) return '';
    if (typeof v === 'string') return v;
    try { return String(v); } catch (e) { return 'unprintable value'; }
  }

  // Cuts a text to `max` characters. The piece that straddles the cut is dropped whole, so no
  // half of a name survives where the rules would no longer know it as one.
  function cut(text, max) {
    if (text.length <= max) return text;
    var head = text.slice(0, max);
    var m = /\s\S*$/.exec(head);
    return (m ? head.slice(0, m.index + 1) : '') + '\u2026';
  }

  function redact(text) {
    var out = toText(text);
    for (var i = 0; i < RULES.length; i++) out = out.replace(RULES[i][0], RULES[i][1]);
    return out;
  }

  // A member of an error-like value, never throwing (getters and proxies may).
  function member(v, name) {
    if (v === null || (typeof v !== 'object' && typeof v !== 'function')) return undefined;
    try { return v[name]; } catch (e) { return undefined; }
  }

  function messageOf(error) {
    var m = member(error, 'message');
    if (m === undefined || m === null) m = member(error, 'reason');
    if (m === undefined || m === null) {
      if (error === null || error === undefined) return '';
      if (typeof error === 'object' && Object.keys(error).length === 0 && !(error instanceof Error)) return '';
      m = error;
    }
    return toText(m);
  }

  function stackOf(error) {
    var s = member(error, 'stack');
    if (typeof s !== 'string' || s === '') return '';
    var lines = cut(s, MAX_STACK).split(/\r?\n/).slice(0, STACK_LINES);
    return redact(lines.join('\n'));
  }

  function isoNow() {
    return new Date().toISOString();
  }

  function build(error, meta) {
    var m = meta && typeof meta === 'object' ? meta : {};
    var at = m.at instanceof Date ? m.at.toISOString() : (typeof m.at === 'string' && m.at ? m.at : isoNow());
    var version = toText(m.app_version);
    return {
      at: at,
      surface: redact(toText(m.surface)),
      message: redact(cut(messageOf(error === undefined || error === null ? {} : error), MAX_MESSAGE)),
      stack: stackOf(error),
      app_version: version === '' ? 'unknown' : version,
      os: toText(m.os)
    };
  }

  // The shell's page API, looked up at each call; without it every call fails.
  function call(command, args) {
    var shell = root && root.__MARLOW_SHELL__;
    if (!shell || typeof shell.invoke !== 'function') return Promise.reject(new Error(NO_RUNTIME));
    try {
      return Promise.resolve(shell.invoke(command, args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  var cachedVersion = '';
  var versionAsk = null;
  function version() {
    if (cachedVersion) return Promise.resolve(cachedVersion);
    if (versionAsk) return versionAsk;
    versionAsk = call('plugin:app|version', {}).then(function (v) {
      var t = toText(v);
      cachedVersion = t === '' ? 'unknown' : t;
      return cachedVersion;
    }, function () {
      cachedVersion = 'unknown';
      return cachedVersion;
    });
    return versionAsk;
  }

  // The log is on only when the first-run record holds crash_reports exactly true, as the
  // first-run page and the native hook read it: a stored "false" or "yes" is no.
  function logIsOn() {
    return call('kv_get', { namespace: CONSENT_NS, key: CONSENT_KEY }).then(function (stored) {
      if (typeof stored !== 'string' || stored === '') return false;
      var r;
      try { r = JSON.parse(stored); } catch (e) { return false; }
      return !!r && typeof r === 'object' && r.crash_reports === true;
    }, function () { return false; });
  }

  // Stores of one page run one after another, so a burst of errors loses no report.
  var storing = Promise.resolve();
  function store(report) {
    storing = storing.then(function () {
      return call('kv_get', { namespace: LOG_NS, key: LOG_KEY }).then(function (stored) {
        var list = [];
        if (typeof stored === 'string' && stored !== '') {
          try {
            var parsed = JSON.parse(stored);
            if (Array.isArray(parsed)) list = parsed;
          } catch (e) { list = []; }
        }
        list.push(report);
        if (list.length > MAX_REPORTS) list = list.slice(list.length - MAX_REPORTS);
        return call('kv_put', { namespace: LOG_NS, key: LOG_KEY, value: JSON.stringify(list) });
      });
    }).then(function () {}, function () {});
    return storing;
  }

  function platformWord() {
    var nav = root && root.navigator;
    return nav && typeof nav.userAgent === 'string' && nav.userAgent ? 'Linux' : '';
  }

  function install(surface) {
    if (!root || root.__marlowCrashInstalled) return Promise.resolve(false);
    try { root.__marlowCrashInstalled = true; } catch (e) { return Promise.resolve(false); }
    if (typeof root.addEventListener !== 'function') return Promise.resolve(false);
    return logIsOn().then(function (on) {
      if (!on) return false;
      version();
      var meta = function () {
        return { surface: surface, app_version: cachedVersion || 'unknown', os: platformWord() };
      };
      root.addEventListener('error', function (ev) {
        try {
          var err = member(ev, 'error');
          store(build(err !== undefined && err !== null ? err : { message: member(ev, 'message') }, meta()));
        } catch (e) { /* a crash report never raises a second error */ }
      });
      root.addEventListener('unhandledrejection', function (ev) {
        try {
          var reason = member(ev, 'reason');
          store(build(reason === undefined || reason === null ? {} : reason, meta()));
        } catch (e) { /* likewise */ }
      });
      return true;
    });
  }

  function surfaceOfTitle(title) {
    return toText(title).toLowerCase().indexOf('studio') !== -1 ? 'studio' : 'trimhall';
  }

  return {
    redact: redact,
    build: build,
    install: install,
    version: version,
    surfaceOfTitle: surfaceOfTitle,
    MAX_REPORTS: MAX_REPORTS,
    _autoInstall: function () {
      var doc = root && root.document;
      if (!doc || typeof root.addEventListener !== 'function') return;
      install(surfaceOfTitle(doc.title));
    }
  };
});
