// Crash log of the program's own local pages. When the person said yes on the first-run screen, a
// page's uncaught errors and unhandled rejections are stripped of every path, address, credential
// and file name, by the same rules as the program's own crash reports, and appended to a list of
// at most 20 in the key-value store on this computer. Nothing is sent anywhere: the only calls
// are the key-value commands, the shell's version command and the one that names the person
// (home folder and login name) whose names a report leaves out.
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
  // Texts are cut before redaction: a report stays small, and its passes short.
  var MAX_MESSAGE = 2000;
  var MAX_STACK = 8000;
  var NO_RUNTIME = 'no desktop runtime';

  var EXT = 'mp4|mov|m4v|mkv|avi|webm|m4a|mp3|wav|aif|aiff|caf|flac|ogg|opus|srt|vtt|json|edl|fcpxml|otio|png|jpg|jpeg';
  var TOP = 'Users|Volumes|private|var|tmp|Applications|Library|System|home|media|mnt|run|root|opt|srv|usr|etc';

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

  // ---------------------------------------------------------------- redaction
  // The same rules as the program's own crash reports, in the same order, so a page's report says
  // no more than a native one: each rule is one left-to-right pass over the text's Unicode scalar
  // values (a lone surrogate reads as U+FFFD), a later rule sees the markers of the earlier ones.
  // The person's home folder first; then credentials (an Authorization value of any scheme, bearer
  // tokens, web tokens, the user and password of an address of any scheme), e-mail addresses (the
  // at sign also percent-encoded), file-bearing addresses, a loopback listener's port and secret,
  // the query and fragment of any address, secret-named key=value pairs (a quoted value to its
  // closing quote), every absolute, percent-encoded, JSON-escaped or home-relative path with its
  // folders, file names, and last the login name. A marker an earlier rule (or an earlier
  // redaction) left is never taken for a value.

  function inSet(c, set) { return set.indexOf(c) !== -1; }
  function codesOf(text) {
    var out = [];
    for (var i = 0; i < text.length; i++) {
      var c = text.charCodeAt(i);
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.length) {
        var d = text.charCodeAt(i + 1);
        if (d >= 0xDC00 && d <= 0xDFFF) { out.push((c - 0xD800) * 0x400 + (d - 0xDC00) + 0x10000); i++; continue; }
      }
      out.push(c >= 0xD800 && c <= 0xDFFF ? 0xFFFD : c);
    }
    return out;
  }
  function textOf(codes) {
    var parts = [];
    for (var i = 0; i < codes.length; i += 4096) parts.push(String.fromCodePoint.apply(null, codes.slice(i, i + 4096)));
    return parts.join('');
  }
  function sym(text) { return codesOf(text); }

  var C = function (ch) { return ch.charCodeAt(0); };
  function asciiLetter(c) { return (c >= 65 && c <= 90) || (c >= 97 && c <= 122); }
  function asciiDigit(c) { return c >= 48 && c <= 57; }
  function asciiAlnum(c) { return asciiLetter(c) || asciiDigit(c); }
  function separator(c) {
    return (c >= 0x09 && c <= 0x0D) || c === 0x20 || c === 0xA0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
      c === 0x2028 || c === 0x2029 || c === 0x202F || c === 0x205F || c === 0x3000 || c === 0xFEFF;
  }
  var PATH_STOP = sym('"\'),:;]');
  var URL_STOP = sym('"\')]');
  var TOKEN_STOP = sym('"\'),;>]}');
  var LOCAL_EXTRA = sym('%+-._');
  var SEGMENT_EXTRA = sym('-._~');
  var NAME_EXTRA = sym('()-.[]_');
  var FILE_STOP = sym('"\'/<>\\|');
  var SCHEME_EXTRA = sym('+-.');
  var VALUE_STOP = sym('&#');
  function wordChar(c) { return asciiAlnum(c) || c === 95; }
  function pathChar(c) { return !separator(c) && !inSet(c, PATH_STOP); }
  function urlPathChar(c) { return !separator(c) && !inSet(c, URL_STOP); }
  function tokenChar(c) { return !separator(c) && !inSet(c, TOKEN_STOP); }
  function base64urlChar(c) { return asciiAlnum(c) || c === 45 || c === 95; }
  // Letters beyond ASCII belong to addresses too ("élise@exämple.de"), so none is left standing.
  function localPartChar(c) { return asciiAlnum(c) || inSet(c, LOCAL_EXTRA) || (c >= 0x80 && !separator(c)); }
  function domainChar(c) { return asciiAlnum(c) || c === 45 || c === 46 || (c >= 0x80 && !separator(c)); }
  function segmentChar(c) { return asciiAlnum(c) || inSet(c, SEGMENT_EXTRA); }
  function nameChar(c) { return asciiAlnum(c) || inSet(c, NAME_EXTRA); }
  function fileChar(c) { return !separator(c) && !inSet(c, FILE_STOP); }
  function schemeChar(c) { return asciiAlnum(c) || inSet(c, SCHEME_EXTRA); }
  function valueChar(c) { return tokenChar(c) && !inSet(c, VALUE_STOP); }
  function keyChar(c) { return wordChar(c) || c === 45; }

  function run(s, from, cls) { var i = from; while (i < s.length && cls(s[i])) i++; return i - from; }
  function fold(c) { return c >= 65 && c <= 90 ? c + 32 : c; }
  // The characters from `at` spell the ASCII `word`, letters A-Z folded on both sides (or not).
  function startsWith(s, at, word) {
    if (at > s.length || s.length - at < word.length) return false;
    for (var k = 0; k < word.length; k++) if (fold(s[at + k]) !== fold(word.charCodeAt(k))) return false;
    return true;
  }
  function spells(s, at, word) {
    if (at > s.length || s.length - at < word.length) return false;
    for (var k = 0; k < word.length; k++) if (s[at + k] !== word.charCodeAt(k)) return false;
    return true;
  }
  function atIs(s, at, ch) { return at < s.length && s[at] === C(ch); }
  function quoteAt(s, at) { return atIs(s, at, '"') || atIs(s, at, "'"); }

  var MEDIA_EXTENSIONS = EXT.split('|');
  function mediaExtension(s, at, len, folded) {
    for (var k = 0; k < MEDIA_EXTENSIONS.length; k++) {
      var ext = MEDIA_EXTENSIONS[k];
      if (ext.length === len && (folded ? startsWith(s, at, ext) : spells(s, at, ext))) return true;
    }
    return false;
  }

  // A matcher's answer: a match ending at `pos` (its first `matchKeep` characters, a header's or a
  // key's name, stay ahead of the marker) as pos itself, or a miss going on at `pos` as ~pos; both
  // after i. Numbers, not records: a pass asks at every character.
  var matchKeep = 0;
  function miss(i) { return ~(i + 1); }
  function missAt(j) { return ~j; }
  function hit(e, keep) { matchKeep = keep || 0; return e; }
  // The markers the rules leave; a text redacted twice keeps them as they are.
  var MARKERS = ['<redacted>', '<jwt>', '<email>', '<path>', '<query>', '<file>', '<user>', '<port>', '<secret>'];
  function markerAt(s, at) {
    for (var k = 0; k < MARKERS.length; k++) if (spells(s, at, MARKERS[k])) return true;
    return false;
  }
  function blanks(s, from) { var p = from; while (p < s.length && (s[p] === 32 || s[p] === 9)) p++; return p - from; }
  // Where a value opened by the quote `q` ends: at its closing quote (one after a backslash is
  // part of the value), else at the line's end.
  function quotedEnd(s, p, q) {
    var k = p;
    while (k < s.length && s[k] !== q && s[k] !== 10 && s[k] !== 13) k += s[k] === 92 ? 2 : 1;
    return Math.min(k, s.length);
  }
  // The schemes of an Authorization value, whose name stays; any other first word is the secret.
  var AUTH_SCHEMES = ['basic', 'bearer', 'digest', 'negotiate', 'ntlm', 'token', 'dpop', 'hoba', 'mutual', 'vapid'];
  function authScheme(s, at, len) {
    for (var k = 0; k < AUTH_SCHEMES.length; k++) if (AUTH_SCHEMES[k].length === len && startsWith(s, at, AUTH_SCHEMES[k])) return true;
    return false;
  }

  function authorization(s, i) {
    if (i > 0 && wordChar(s[i - 1])) return miss(i);
    if (!startsWith(s, i, 'authorization')) return miss(i);
    var p = i + 13;
    if (quoteAt(s, p)) p++;
    p += blanks(s, p);
    if (!atIs(s, p, ':') && !atIs(s, p, '=')) return miss(i);
    p++;
    p += blanks(s, p);
    var q = quoteAt(s, p) ? s[p++] : 0;
    var scheme = run(s, p, asciiLetter);
    var t = 0;
    if (scheme > 0 && atIs(s, p + scheme, ' ')) {
      var gap = blanks(s, p + scheme);
      var next = run(s, p + scheme + gap, tokenChar);
      if (next > 0 && authScheme(s, p, scheme)) p += scheme + gap;
      else if (next > 0 && !q) t = scheme + gap + next;
    }
    if (q) t = quotedEnd(s, p, q) - p;
    else if (t === 0) t = run(s, p, tokenChar);
    if (t === 0 || markerAt(s, p)) return miss(i);
    return hit(p + t, p - i);
  }
  function bearer(s, i) {
    if (i > 0 && wordChar(s[i - 1])) return miss(i);
    if (!startsWith(s, i, 'bearer')) return miss(i);
    var p = i + 6;
    var spaces = 0;
    while (p + spaces < s.length && (s[p + spaces] === 32 || s[p + spaces] === 9)) spaces++;
    // What an earlier rule (or an earlier redaction) already replaced.
    if (markerAt(s, p + spaces)) return missAt(p + spaces);
    var token = run(s, p + spaces, tokenChar);
    if (spaces >= 1 && token >= 1) return hit(p + spaces + token);
    return miss(i);
  }
  function jwt(s, i) {
    if (i > 0 && base64urlChar(s[i - 1])) return miss(i);
    if (!spells(s, i, 'eyJ')) return miss(i);
    var p = i + run(s, i, base64urlChar);
    if (!atIs(s, p, '.')) return miss(i);
    var b = run(s, p + 1, base64urlChar);
    if (b < 1 || !atIs(s, p + 1 + b, '.')) return miss(i);
    return hit(p + 2 + b + run(s, p + 2 + b, base64urlChar));
  }
  // "%40", an at sign written percent-encoded.
  function encodedAt(s, at) { return atIs(s, at, '%') && atIs(s, at + 1, '4') && atIs(s, at + 2, '0'); }
  function email(s, i) {
    if (i > 0 && localPartChar(s[i - 1])) return miss(i);
    var q = i;
    while (q < s.length && localPartChar(s[q]) && !encodedAt(s, q)) q++;
    if (q === i) return miss(i);
    if (!atIs(s, q, '@') && !encodedAt(s, q)) return missAt(q);
    var start = q + (atIs(s, q, '@') ? 1 : 3);
    var j = run(s, start, domainChar);  // then the 1-based place of the last letter or digit
    while (j > 0 && !asciiAlnum(s[start + j - 1])) j--;
    if (j === 0) return missAt(q);
    var k = 0;
    while (k < j && asciiLetter(s[start + j - 1 - k])) k++;
    if (k >= 2 && j - k >= 2 && s[start + (j - k) - 1] === 46) return hit(start + j);
    return missAt(q);
  }
  // The user (and password) before the host of an address of any scheme ("ftp://bob:pw@host/").
  var USERINFO_STOP = sym('/?#@"\'<>');
  function urlCredentials(s, i) {
    if (i > 0 && (wordChar(s[i - 1]) || inSet(s[i - 1], SCHEME_EXTRA))) return miss(i);
    var scheme = run(s, i, schemeChar);
    if (scheme === 0 || !asciiLetter(s[i]) || !atIs(s, i + scheme, ':') || !atIs(s, i + scheme + 1, '/') ||
        !atIs(s, i + scheme + 2, '/')) return missAt(i + (scheme > 0 ? scheme : 1));
    var p = i + scheme + 3;
    var u = run(s, p, function (c) { return !separator(c) && !inSet(c, USERINFO_STOP); });
    if (u === 0 || !atIs(s, p + u, '@') || markerAt(s, p)) return missAt(p + u);
    return hit(p + u, p - i);
  }
  function urlPath(s, i) {
    if (i > 0 && wordChar(s[i - 1])) return miss(i);
    var schemes = ['file', 'asset', 'blob'];
    for (var k = 0; k < schemes.length; k++) {
      var n = schemes[k].length;
      if (startsWith(s, i, schemes[k]) && atIs(s, i + n, ':')) {
        var r = run(s, i + n + 1, urlPathChar);
        if (r >= 1) return hit(i + n + 1 + r);
      }
    }
    return miss(i);
  }
  // The loopback host of an address with a port ("//127.0.0.1:", "//localhost:", "//[::1]:"): the
  // length up to the port's first digit, or 0.
  var LOOPBACK_HOSTS = ['127.0.0.1:', 'localhost:', '[::1]:'];
  function loopbackHost(s, i) {
    if (!spells(s, i, '//')) return 0;
    for (var k = 0; k < LOOPBACK_HOSTS.length; k++) if (startsWith(s, i + 2, LOOPBACK_HOSTS[k])) return 2 + LOOPBACK_HOSTS[k].length;
    return 0;
  }
  // A loopback listener's port, which changes each run and tells runs apart.
  function loopbackPort(s, i) {
    var host = loopbackHost(s, i);
    if (host === 0) return miss(i);
    var digits = run(s, i + host, asciiDigit);
    if (digits === 0) return missAt(i + host);
    return hit(i + host + digits, host);
  }
  // The first path segment of a loopback address with a port: the secret the program's listeners
  // put there (the media twin's) opens them.
  function loopbackSecret(s, i) {
    var host = loopbackHost(s, i);
    if (host === 0) return miss(i);
    var p = i + host;
    var port = spells(s, p, '<port>') ? 6 : run(s, p, asciiDigit);
    if (port === 0 || !atIs(s, p + port, '/')) return missAt(p);
    p += port + 1;
    var segment = run(s, p, base64urlChar);
    if (segment === 0) return missAt(p);
    return hit(p + segment, p - i);
  }
  // An absolute path written percent-encoded ("%2Fhome%2Fana%2FShow"), with at least one folder:
  // to the end of its run, short of a query's "&", "=" or "#".
  var ENCODED_STOP = sym('&=#?');
  function encodedSlash(s, at) { return at >= 0 && atIs(s, at, '%') && atIs(s, at + 1, '2') && at + 2 < s.length && fold(s[at + 2]) === 102; }
  function encodedPath(s, i) {
    if (!encodedSlash(s, i) || encodedSlash(s, i - 3)) return miss(i);
    var r = run(s, i, function (c) { return urlPathChar(c) && !inSet(c, ENCODED_STOP); });
    var slashes = 0;
    for (var k = i; k + 2 < i + r; k++) if (encodedSlash(s, k) && ++slashes === 2 && run(s, i + 3, segmentChar) > 0) return hit(i + r);
    return missAt(i + (r > 3 ? r : 3));
  }
  // An absolute path whose solidi are escaped as a JSON text writes them ("\\/home\\/ana\\/Show"),
  // with at least one folder.
  function escapedSlash(s, at) { return at >= 0 && s[at] === 92 && atIs(s, at + 1, '/'); }
  function escapedPath(s, i) {
    if (!escapedSlash(s, i) || escapedSlash(s, i - 2) || (i > 0 && wordChar(s[i - 1]))) return miss(i);
    var r = run(s, i, pathChar);
    var slashes = 0;
    for (var k = i; k + 1 < i + r; k++) {
      if (escapedSlash(s, k) && ++slashes === 2 && run(s, i + 2, segmentChar) > 0) return hit(pastSpacedFolders(s, i + r));
    }
    return missAt(i + (r > 2 ? r : 2));
  }
  // An address of any scheme whose run holds a "?" or a "#": what follows that character goes.
  function webQuery(s, i) {
    if (i > 0 && (wordChar(s[i - 1]) || inSet(s[i - 1], SCHEME_EXTRA))) return miss(i);
    var scheme = run(s, i, schemeChar);
    if (scheme === 0 || !asciiLetter(s[i]) || !atIs(s, i + scheme, ':') || !atIs(s, i + scheme + 1, '/') ||
        !atIs(s, i + scheme + 2, '/')) return missAt(i + (scheme > 0 ? scheme : 1));
    var p = i + scheme + 3;
    var r = run(s, p, urlPathChar);
    for (var k = p; k < p + r; k++) if (s[k] === 63 || s[k] === 35) return hit(p + r, k + 1 - i);
    return missAt(p + r);
  }
  var SECRET_WHOLE = ['apikey', 'sessionid', 'session_id', 'passphrase', 'client_secret'];
  var SECRET_LAST = ['token', 'secret', 'password', 'passwd', 'pwd', 'pass', 'key', 'signature', 'sig', 'credential',
    'credentials', 'auth', 'cookie', 'otp', 'bearer'];
  // The last part of a key, split at low lines, hyphens and where a capital follows a small letter
  // or a digit ("accessToken"), or the whole key, names a secret.
  function secretKey(s, from, len) {
    var k;
    for (k = 0; k < SECRET_WHOLE.length; k++) if (SECRET_WHOLE[k].length === len && startsWith(s, from, SECRET_WHOLE[k])) return true;
    var last = from;
    for (k = from; k < from + len; k++) {
      if (s[k] === 95 || s[k] === 45) last = k + 1;
      else if (k > from && upper(s[k]) && ((s[k - 1] >= 97 && s[k - 1] <= 122) || asciiDigit(s[k - 1]))) last = k;
    }
    var tail = from + len - last;
    for (k = 0; k < SECRET_LAST.length; k++) if (SECRET_LAST[k].length === tail && startsWith(s, last, SECRET_LAST[k])) return true;
    return false;
  }
  function secretPair(s, i) {
    if (i > 0 && (wordChar(s[i - 1]) || s[i - 1] === 45)) return miss(i);
    var k = run(s, i, keyChar);
    if (k === 0) return miss(i);
    if (!secretKey(s, i, k)) return missAt(i + k);
    var p = i + k;
    if (quoteAt(s, p)) p++;
    p += blanks(s, p);
    if (!atIs(s, p, '=') && !atIs(s, p, ':')) return missAt(i + k);
    if (atIs(s, p, ':') && atIs(s, p + 1, ':')) return missAt(i + k);  // a scope, "session_key::load"
    p++;
    p += blanks(s, p);
    var q = quoteAt(s, p) ? s[p++] : 0;
    // A quoted value ends at its closing quote, spaces and all.
    var v = q ? quotedEnd(s, p, q) - p : run(s, p, valueChar);
    // A marker an earlier rule left ("<jwt>", "<email>") is no value to hide.
    if (v === 0 || markerAt(s, p)) return missAt(i + k);
    return hit(p + v, p - i);
  }
  // Folder names hold spaces ("My Videos"): a path that stops at a space goes on over up to eight
  // more words, each starting with a capital, a digit or a letter beyond ASCII, when one of them
  // holds a solidus (not first); it ends after the last such word.
  function pastSpacedFolders(s, e) {
    var end = e;
    var p = e;
    for (var words = 0; words < 8 && atIs(s, p, ' '); words++) {
      var w = p + 1;
      if (w >= s.length) break;
      var first = s[w];
      if (!((first >= 65 && first <= 90) || asciiDigit(first) || first >= 0x80) || separator(first)) break;
      var r = run(s, w, pathChar);
      if (r === 0) break;
      for (var k = w; k < w + r; k++) if (s[k] === 47) { end = w + r; break; }
      p = w + r;
    }
    return end;
  }
  var SYSTEM_FOLDERS = TOP.split('|');
  function systemPath(s, i) {
    if (s[i] !== 47) return miss(i);
    for (var k = 0; k < SYSTEM_FOLDERS.length; k++) {
      var name = SYSTEM_FOLDERS[k];
      if (spells(s, i + 1, name) && atIs(s, i + 1 + name.length, '/')) {
        var from = i + 2 + name.length;
        return hit(pastSpacedFolders(s, from + run(s, from, pathChar)));
      }
    }
    return miss(i);
  }
  var BEFORE_NO_PATH = sym('.-~/\\');
  // An absolute path after anything but a word, a dot, a hyphen, a tilde or another solidus (so
  // relative source names stay).
  function posixPath(s, i) {
    if (i > 0 && (wordChar(s[i - 1]) || inSet(s[i - 1], BEFORE_NO_PATH))) return miss(i);
    if (s[i] !== 47) return miss(i);
    var g = run(s, i + 1, segmentChar);
    if (g < 1 || !atIs(s, i + 1 + g, '/')) return miss(i);
    var from = i + 2 + g;
    return hit(pastSpacedFolders(s, from + run(s, from, pathChar)));
  }
  // "~/..." and another person's "~alice/...".
  function homePath(s, i) {
    if (s[i] !== 126) return miss(i);
    var user = run(s, i + 1, function (c) { return wordChar(c) || c === 45 || c === 46; });
    if (!atIs(s, i + 1 + user, '/') || (user > 0 && i > 0 && wordChar(s[i - 1]))) return miss(i);
    var from = i + 2 + user;
    return hit(pastSpacedFolders(s, from + run(s, from, pathChar)));
  }
  function upper(c) { return c >= 65 && c <= 90; }
  function namedFile(s, i) {
    if (!upper(s[i])) return miss(i);
    if (i > 0 && wordChar(s[i - 1])) return miss(i);
    var pastFirst = i + 1 + run(s, i + 1, nameChar);
    var starts = [];
    var w = i;
    for (;;) {
      var k = run(s, w + 1, nameChar);
      if (!atIs(s, w + 1 + k, ' ')) break;
      var start = w + k + 2;
      starts.push(start);
      if (starts.length === 8 || start >= s.length || !upper(s[start])) break;
      w = start;
    }
    for (var n = starts.length; n-- > 0;) {
      var from = starts[n];
      var end = from + run(s, from, nameChar);
      for (var dot = end; dot-- > from;) {
        if (s[dot] !== 46) continue;
        var ext = run(s, dot + 1, wordChar);
        if (mediaExtension(s, dot + 1, ext, false)) return hit(dot + 1 + ext);
      }
    }
    return missAt(pastFirst);
  }
  function bareFile(s, i) {
    var r = run(s, i, fileChar);
    if (r === 0) return miss(i);
    for (var dot = i + r; dot-- > i + 1;) {
      if (s[dot] !== 46) continue;
      var ext = run(s, dot + 1, wordChar);
      if (mediaExtension(s, dot + 1, ext, true)) return hit(dot + 1 + ext);
    }
    return missAt(i + r);
  }
  // The home folder wherever it stands (followed by a solidus, or by nothing of a path), as "~".
  function homeFolder(home) {
    return function (s, i) {
      if (s.length - i < home.length) return miss(i);
      for (var k = 0; k < home.length; k++) if (s[i + k] !== home[k]) return miss(i);
      var e = i + home.length;
      if (e < s.length && s[e] !== 47 && pathChar(s[e])) return miss(i);
      return hit(e);
    };
  }
  // The login name where it stands as a word (no ASCII letter or digit on either side).
  function loginName(login) {
    return function (s, i) {
      if (i > 0 && asciiAlnum(s[i - 1])) return miss(i);
      if (s.length - i < login.length) return miss(i);
      for (var k = 0; k < login.length; k++) if (fold(s[i + k]) !== fold(login[k])) return miss(i);
      var e = i + login.length;
      if (e < s.length && asciiAlnum(s[e])) return miss(i);
      return hit(e);
    };
  }
  function pass(s, matcher, marker) {
    var out = [];
    var from = 0;  // the start of what is copied as it stands
    var i = 0;
    while (i < s.length) {
      var r = matcher(s, i);
      if (r >= 0) {
        var keep = i + matchKeep;
        for (var k = from; k < keep; k++) out.push(s[k]);
        for (k = 0; k < marker.length; k++) out.push(marker[k]);
        from = i = r;
      } else {
        i = Math.min(~r, s.length);
      }
    }
    for (var j = from; j < s.length; j++) out.push(s[j]);
    return out;
  }
  var RULES = [
    [authorization, sym('<redacted>')], [bearer, sym('Bearer <redacted>')], [jwt, sym('<jwt>')],
    [urlCredentials, sym('<redacted>')], [email, sym('<email>')], [urlPath, sym('<path>')], [loopbackPort, sym('<port>')],
    [loopbackSecret, sym('<secret>')], [webQuery, sym('<query>')], [secretPair, sym('<redacted>')],
    [encodedPath, sym('<path>')], [escapedPath, sym('<path>')], [systemPath, sym('<path>')], [posixPath, sym('<path>')],
    [homePath, sym('<path>')], [namedFile, sym('<file>')], [bareFile, sym('<file>')]
  ];

  // The redacted text. With a person ({ home, login }), their home folder goes as a path and their
  // login name as "<user>" wherever it stands as a word; a home of "/" or a one-letter login names
  // nobody.
  function redact(text, person) {
    var s = codesOf(toText(text));
    var home = member(person, 'home');
    var login = member(person, 'login');
    home = codesOf(typeof home === 'string' ? home : '');
    login = codesOf(typeof login === 'string' ? login : '');
    if (home.length > 1) s = pass(s, homeFolder(home), sym('~'));
    for (var i = 0; i < RULES.length; i++) s = pass(s, RULES[i][0], RULES[i][1]);
    if (login.length > 1) s = pass(s, loginName(login), sym('<user>'));
    return textOf(s);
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

  function stackOf(error, person) {
    var s = member(error, 'stack');
    if (typeof s !== 'string' || s === '') return '';
    var lines = cut(s, MAX_STACK).split(/\r?\n/).slice(0, STACK_LINES);
    return redact(lines.join('\n'), person);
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
      surface: redact(toText(m.surface), m.person),
      message: redact(cut(messageOf(error === undefined || error === null ? {} : error), MAX_MESSAGE), m.person),
      stack: stackOf(error, m.person),
      app_version: version === '' ? 'unknown' : version,
      os: toText(m.os)
    };
  }

  // The shell's page API, looked up at each call; without it every call fails.
  function call(command, args) {
    var shell = root && root.__MARLOW_SHELL__;
    if (!shell || typeof shell.invoke !== 'function') return Promise.reject(new Error(NO_RUNTIME));
    try {
      return Promise.resolve(root.MarlowCommands.call(shell, command, args));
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

  // Who runs the program ({ home, login }), as the shell tells the program's own local pages (a
  // remote page is never told): asked once, and a page that cannot learn it redacts without it.
  var personAsk = null;
  function person() {
    if (personAsk) return personAsk;
    personAsk = call('crash_log_person', {}).then(function (p) {
      var home = member(p, 'home');
      var login = member(p, 'login');
      return { home: typeof home === 'string' ? home : '', login: typeof login === 'string' ? login : '' };
    }, function () {
      return { home: '', login: '' };
    });
    return personAsk;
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
      return person().then(function (who) { return listen(surface, who); });
    });
  }

  function listen(surface, who) {
    var meta = function () {
      return { surface: surface, app_version: cachedVersion || 'unknown', os: platformWord(), person: who };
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
