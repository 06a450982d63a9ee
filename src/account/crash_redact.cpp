#include "account/crash_redact.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "core/text.hpp"

namespace marlow::crash_reports {
namespace {

using Chars = std::u32string;

bool ascii_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char32_t c) { return ascii_letter(c) || ascii_digit(c); }
bool one_of(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

bool separator(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}
bool word_char(char32_t c) { return ascii_alnum(c) || c == '_'; }
bool path_char(char32_t c) { return !separator(c) && !one_of(c, U"\"'),:;]"); }
bool url_path_char(char32_t c) { return !separator(c) && !one_of(c, U"\"')]"); }
bool token_char(char32_t c) { return !separator(c) && !one_of(c, U"\"'),;>]}"); }
bool base64url_char(char32_t c) { return ascii_alnum(c) || c == '-' || c == '_'; }
// Letters beyond ASCII belong to addresses too ("élise@exämple.de"), so none is left standing.
bool local_part_char(char32_t c) { return ascii_alnum(c) || one_of(c, U"%+-._") || (c >= 0x80 && !separator(c)); }
bool domain_char(char32_t c) { return ascii_alnum(c) || c == '-' || c == '.' || (c >= 0x80 && !separator(c)); }
bool segment_char(char32_t c) { return ascii_alnum(c) || one_of(c, U"-._~"); }
bool name_char(char32_t c) { return ascii_alnum(c) || one_of(c, U"()-.[]_"); }
bool file_char(char32_t c) { return !separator(c) && !one_of(c, U"\"'/<>\\|"); }

using Class = bool (*)(char32_t);

std::size_t run(const Chars& s, std::size_t from, Class cls) {
  std::size_t i = from;
  while (i < s.size() && cls(s[i])) ++i;
  return i - from;
}

char32_t fold(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// The characters from `at` spell the ASCII `word`, letters A-Z folded on both sides.
bool starts_with(const Chars& s, std::size_t at, std::string_view word) {
  if (at > s.size() || s.size() - at < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (fold(s[at + k]) != fold(static_cast<unsigned char>(word[k]))) return false;
  }
  return true;
}
// The same without folding.
bool spells(const Chars& s, std::size_t at, std::string_view word) {
  if (at > s.size() || s.size() - at < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (s[at + k] != static_cast<unsigned char>(word[k])) return false;
  }
  return true;
}
bool at_is(const Chars& s, std::size_t at, char32_t c) { return at < s.size() && s[at] == c; }

constexpr std::array<std::string_view, 24> MEDIA_EXTENSIONS = {
    "mp4",  "mov", "m4v",  "mkv", "avi", "webm", "m4a", "mp3",    "wav",  "aif", "aiff", "caf",
    "flac", "ogg", "opus", "srt", "vtt", "json", "edl", "fcpxml", "otio", "png", "jpg",  "jpeg"};

// The run of `len` characters at `at` is a media extension: exactly, or with A-Z folded.
bool media_extension(const Chars& s, std::size_t at, std::size_t len, bool folded) {
  for (std::string_view ext : MEDIA_EXTENSIONS) {
    if (ext.size() == len && (folded ? starts_with(s, at, ext) : spells(s, at, ext))) return true;
  }
  return false;
}

// A matcher's answer: a match ending at `pos`, or a miss going on at `pos`; both after i. A match
// keeps its first `keep` characters (a header's or a key's name) ahead of the marker.
struct Step {
  bool match;
  std::size_t pos;
  std::size_t keep = 0;
};
Step miss(std::size_t i) { return {false, i + 1}; }
Step miss_at(std::size_t j) { return {false, j}; }
Step match(std::size_t e) { return {true, e}; }
Step match_keeping(std::size_t e, std::size_t keep) { return {true, e, keep}; }

// The markers the rules leave; a text redacted twice keeps them as they are.
constexpr std::u32string_view MARKERS[] = {U"<redacted>", U"<jwt>",  U"<email>", U"<path>",  U"<query>",
                                           U"<file>",     U"<user>", U"<port>",  U"<secret>"};
bool marker_at(const Chars& s, std::size_t at) {
  for (std::u32string_view m : MARKERS)
    if (s.size() - std::min(at, s.size()) >= m.size() && s.compare(at, m.size(), m) == 0) return true;
  return false;
}

std::size_t blanks(const Chars& s, std::size_t from) {
  std::size_t p = from;
  while (p < s.size() && (s[p] == ' ' || s[p] == '\t')) ++p;
  return p - from;
}

// Where a value opened by the quote `q` ends: at its closing quote (one after a backslash is part
// of the value), else at the line's end.
std::size_t quoted_end(const Chars& s, std::size_t p, char32_t q) {
  std::size_t k = p;
  while (k < s.size() && s[k] != q && s[k] != '\n' && s[k] != '\r') k += s[k] == '\\' ? 2 : 1;
  return std::min(k, s.size());
}

// The schemes of an Authorization value, whose name stays; any other first word is the secret.
bool auth_scheme(const Chars& s, std::size_t at, std::size_t len) {
  static constexpr std::string_view SCHEMES[] = {"basic", "bearer", "digest", "negotiate", "ntlm",
                                                 "token", "dpop",   "hoba",   "mutual",    "vapid"};
  for (std::string_view w : SCHEMES)
    if (w.size() == len && starts_with(s, at, w)) return true;
  return false;
}

// The value of an Authorization (or Proxy-Authorization) header or field, whatever its scheme
// (Basic carries the password itself): the name, the colon or equals sign and a known scheme word
// stay; a quoted value goes to its closing quote.
Step authorization(const Chars& s, std::size_t i) {
  if (i > 0 && word_char(s[i - 1])) return miss(i);
  if (!starts_with(s, i, "authorization")) return miss(i);
  std::size_t p = i + 13;
  if (at_is(s, p, '"') || at_is(s, p, '\'')) ++p;
  p += blanks(s, p);
  if (!at_is(s, p, ':') && !at_is(s, p, '=')) return miss(i);
  ++p;
  p += blanks(s, p);
  const char32_t q = at_is(s, p, '"') || at_is(s, p, '\'') ? s[p++] : 0;
  const std::size_t scheme = run(s, p, ascii_letter);
  std::size_t t = 0;
  if (scheme > 0 && at_is(s, p + scheme, ' ')) {
    const std::size_t gap = blanks(s, p + scheme);
    const std::size_t next = run(s, p + scheme + gap, token_char);
    if (next > 0 && auth_scheme(s, p, scheme)) p += scheme + gap;
    else if (next > 0 && q == 0) t = scheme + gap + next;
  }
  if (q != 0) t = quoted_end(s, p, q) - p;
  else if (t == 0) t = run(s, p, token_char);
  if (t == 0 || marker_at(s, p)) return miss(i);
  return match_keeping(p + t, p - i);
}

Step bearer(const Chars& s, std::size_t i) {
  if (i > 0 && word_char(s[i - 1])) return miss(i);
  if (!starts_with(s, i, "bearer")) return miss(i);
  std::size_t p = i + 6;
  std::size_t spaces = 0;
  while (p + spaces < s.size() && (s[p + spaces] == ' ' || s[p + spaces] == '\t')) ++spaces;
  // What an earlier rule (or an earlier redaction) already replaced.
  if (marker_at(s, p + spaces)) return miss_at(p + spaces);
  const std::size_t token = run(s, p + spaces, token_char);
  if (spaces >= 1 && token >= 1) return match(p + spaces + token);
  return miss(i);
}

Step jwt(const Chars& s, std::size_t i) {
  if (i > 0 && base64url_char(s[i - 1])) return miss(i);
  if (!spells(s, i, "eyJ")) return miss(i);
  const std::size_t a = run(s, i, base64url_char);
  std::size_t p = i + a;
  if (!at_is(s, p, '.')) return miss(i);
  const std::size_t b = run(s, p + 1, base64url_char);
  if (b < 1 || !at_is(s, p + 1 + b, '.')) return miss(i);
  const std::size_t c = run(s, p + 2 + b, base64url_char);
  return match(p + 2 + b + c);
}

// "%40", an at sign written percent-encoded.
bool encoded_at(const Chars& s, std::size_t at) {
  return at_is(s, at, '%') && at_is(s, at + 1, '4') && at_is(s, at + 2, '0');
}

Step email(const Chars& s, std::size_t i) {
  if (i > 0 && local_part_char(s[i - 1])) return miss(i);
  std::size_t q = i;
  while (q < s.size() && local_part_char(s[q]) && !encoded_at(s, q)) ++q;
  if (q == i) return miss(i);
  if (!at_is(s, q, '@') && !encoded_at(s, q)) return miss_at(q);
  const std::size_t start = q + (at_is(s, q, '@') ? 1 : 3);
  const std::size_t d = run(s, start, domain_char);
  std::size_t j = d;  // 1-based place of the last letter or digit
  while (j > 0 && !ascii_alnum(s[start + j - 1])) --j;
  if (j == 0) return miss_at(q);
  std::size_t k = 0;
  while (k < j && ascii_letter(s[start + j - 1 - k])) ++k;
  if (k >= 2 && j - k >= 2 && s[start + (j - k) - 1] == '.') return match(start + j);
  return miss_at(q);
}

bool scheme_char(char32_t c) { return ascii_alnum(c) || one_of(c, U"+-."); }

// The length of the scheme of an address ("https", a custom one) at `i` followed by "://", or 0.
std::size_t address_scheme(const Chars& s, std::size_t i) {
  const std::size_t scheme = run(s, i, scheme_char);
  if (scheme == 0 || !ascii_letter(s[i]) || !at_is(s, i + scheme, ':') || !at_is(s, i + scheme + 1, '/') ||
      !at_is(s, i + scheme + 2, '/'))
    return 0;
  return scheme;
}

// The user (and password) before the host of an address of any scheme ("ftp://bob:pw@host/").
Step url_credentials(const Chars& s, std::size_t i) {
  if (i > 0 && (word_char(s[i - 1]) || one_of(s[i - 1], U"+-."))) return miss(i);
  const std::size_t scheme = address_scheme(s, i);
  if (scheme == 0) {
    const std::size_t r = run(s, i, scheme_char);
    return miss_at(i + (r > 0 ? r : 1));
  }
  const std::size_t p = i + scheme + 3;
  const std::size_t u = run(s, p, [](char32_t c) { return !separator(c) && !one_of(c, U"/?#@\"'<>"); });
  if (u == 0 || !at_is(s, p + u, '@') || marker_at(s, p)) return miss_at(p + u);
  return match_keeping(p + u, p - i);
}

Step url_path(const Chars& s, std::size_t i) {
  if (i > 0 && word_char(s[i - 1])) return miss(i);
  for (std::string_view scheme : {std::string_view("file"), std::string_view("asset"), std::string_view("blob")}) {
    if (starts_with(s, i, scheme) && at_is(s, i + scheme.size(), ':')) {
      const std::size_t r = run(s, i + scheme.size() + 1, url_path_char);
      if (r >= 1) return match(i + scheme.size() + 1 + r);
    }
  }
  return miss(i);
}

// The loopback host of an address with a port ("//127.0.0.1:", "//localhost:", "//[::1]:"): the
// length up to the port's first digit, or 0.
std::size_t loopback_host(const Chars& s, std::size_t i) {
  if (!spells(s, i, "//")) return 0;
  for (std::string_view host :
       {std::string_view("127.0.0.1:"), std::string_view("localhost:"), std::string_view("[::1]:")})
    if (starts_with(s, i + 2, host)) return 2 + host.size();
  return 0;
}

// A loopback listener's port, which changes each run and tells runs apart ("http://127.0.0.1:40123").
Step loopback_port(const Chars& s, std::size_t i) {
  const std::size_t host = loopback_host(s, i);
  if (host == 0) return miss(i);
  const std::size_t digits = run(s, i + host, ascii_digit);
  if (digits == 0) return miss_at(i + host);
  return match_keeping(i + host + digits, host);
}

// The first path segment of a loopback address with a port: the secret the program's listeners
// put there ("http://127.0.0.1:<port>/5f1e.../token" on the media twin) opens them.
Step loopback_secret(const Chars& s, std::size_t i) {
  const std::size_t host = loopback_host(s, i);
  if (host == 0) return miss(i);
  std::size_t p = i + host;
  const std::size_t port = spells(s, p, "<port>") ? 6 : run(s, p, ascii_digit);
  if (port == 0 || !at_is(s, p + port, '/')) return miss_at(p);
  p += port + 1;
  const std::size_t segment = run(s, p, base64url_char);
  if (segment == 0) return miss_at(p);
  return match_keeping(p + segment, p - i);
}

// An absolute path written percent-encoded ("%2Fhome%2Fana%2FShow"), with at least one folder:
// to the end of its run, short of a query's "&", "=" or "#".
Step encoded_path(const Chars& s, std::size_t i) {
  const auto slash = [&](std::size_t at) {
    return at_is(s, at, '%') && at_is(s, at + 1, '2') && fold(s[at + 2]) == 'f';
  };
  if (!slash(i) || (i > 0 && slash(i - 3))) return miss(i);
  const std::size_t r = run(s, i, [](char32_t c) { return url_path_char(c) && !one_of(c, U"&=#?"); });
  int slashes = 0;
  for (std::size_t k = i; k + 2 < i + r; ++k)
    if (slash(k) && ++slashes == 2 && run(s, i + 3, segment_char) > 0) return match(i + r);
  return miss_at(i + (r > 3 ? r : 3));
}

// An address of any scheme ("https://", "wss://", a custom one) whose URL-path run holds a "?" or
// a "#": the query or fragment, to the end of that run (signed links carry their signature in the
// query, sign-in answers their tokens in the fragment). The part up to that character stays.
Step web_query(const Chars& s, std::size_t i) {
  if (i > 0 && (word_char(s[i - 1]) || one_of(s[i - 1], U"+-."))) return miss(i);
  const std::size_t scheme = run(s, i, [](char32_t c) { return ascii_alnum(c) || one_of(c, U"+-."); });
  if (scheme == 0 || !ascii_letter(s[i]) || !at_is(s, i + scheme, ':') || !at_is(s, i + scheme + 1, '/') ||
      !at_is(s, i + scheme + 2, '/'))
    return miss_at(i + (scheme > 0 ? scheme : 1));
  const std::size_t p = i + scheme + 3;
  const std::size_t r = run(s, p, url_path_char);
  for (std::size_t k = p; k < p + r; ++k) {
    if (s[k] == '?' || s[k] == '#') return match_keeping(p + r, k + 1 - i);
  }
  return miss_at(p + r);
}

// The last part of a key, split at low lines and hyphens, or the whole key, names a secret.
bool secret_key(const Chars& s, std::size_t from, std::size_t len) {
  static constexpr std::string_view WHOLE[] = {"apikey", "sessionid", "session_id", "passphrase", "client_secret"};
  static constexpr std::string_view LAST[] = {"token",       "secret", "password",  "passwd", "pwd",
                                              "pass",        "key",    "signature", "sig",    "credential",
                                              "credentials", "auth",   "cookie",    "otp",    "bearer"};
  for (std::string_view w : WHOLE)
    if (w.size() == len && starts_with(s, from, w)) return true;
  // Split at low lines, hyphens and where a capital follows a small letter or a digit
  // ("accessToken", "refreshToken").
  std::size_t last = from;
  for (std::size_t k = from; k < from + len; ++k) {
    if (s[k] == '_' || s[k] == '-') last = k + 1;
    else if (k > from && s[k] >= 'A' && s[k] <= 'Z' && ((s[k - 1] >= 'a' && s[k - 1] <= 'z') || ascii_digit(s[k - 1])))
      last = k;
  }
  const std::size_t tail = from + len - last;
  for (std::string_view w : LAST)
    if (w.size() == tail && starts_with(s, last, w)) return true;
  return false;
}

bool value_char(char32_t c) { return token_char(c) && !one_of(c, U"&#"); }

// The value of a secret-named pair anywhere: "api_key=...", "refresh_token: ...", a JSON member
// "password":"...". The key, its separator and any quote stay.
Step secret_pair(const Chars& s, std::size_t i) {
  if (i > 0 && (word_char(s[i - 1]) || s[i - 1] == '-')) return miss(i);
  const std::size_t k = run(s, i, [](char32_t c) { return word_char(c) || c == '-'; });
  if (k == 0) return miss(i);
  if (!secret_key(s, i, k)) return miss_at(i + k);
  std::size_t p = i + k;
  if (at_is(s, p, '"') || at_is(s, p, '\'')) ++p;
  p += blanks(s, p);
  if (!at_is(s, p, '=') && !at_is(s, p, ':')) return miss_at(i + k);
  if (at_is(s, p, ':') && at_is(s, p + 1, ':')) return miss_at(i + k);  // a C++ scope, "session_key::load"
  ++p;
  p += blanks(s, p);
  const char32_t q = at_is(s, p, '"') || at_is(s, p, '\'') ? s[p++] : 0;
  // A quoted value ends at its closing quote, spaces and all.
  const std::size_t v = q != 0 ? quoted_end(s, p, q) - p : run(s, p, value_char);
  // A marker an earlier rule left ("<jwt>", "<email>") is no value to hide.
  if (v == 0 || marker_at(s, p)) return miss_at(i + k);
  return match_keeping(p + v, p - i);
}

// Folder names hold spaces ("My Videos"): a path that stops at a space goes on over up to eight
// more words, each starting with a capital, a digit or a letter beyond ASCII, when one of them
// holds a solidus (not first: that is a path of its own); it ends after the last such word.
std::size_t past_spaced_folders(const Chars& s, std::size_t e) {
  std::size_t end = e, p = e;
  for (int words = 0; words < 8 && at_is(s, p, ' '); ++words) {
    const std::size_t w = p + 1;
    if (w >= s.size()) break;
    const char32_t first = s[w];
    if (!((first >= 'A' && first <= 'Z') || ascii_digit(first) || first >= 0x80) || separator(first)) break;
    const std::size_t r = run(s, w, path_char);
    if (r == 0) break;
    for (std::size_t k = w; k < w + r; ++k) {
      if (s[k] == '/') {
        end = w + r;
        break;
      }
    }
    p = w + r;
  }
  return end;
}

// An absolute path whose solidi are escaped as a JSON text writes them ("\\/home\\/ana\\/Show"),
// with at least one folder.
Step escaped_path(const Chars& s, std::size_t i) {
  const auto slash = [&](std::size_t at) { return at_is(s, at, '\\') && at_is(s, at + 1, '/'); };
  if (!slash(i) || (i >= 2 && slash(i - 2)) || (i > 0 && word_char(s[i - 1]))) return miss(i);
  const std::size_t r = run(s, i, path_char);
  int slashes = 0;
  for (std::size_t k = i; k + 1 < i + r; ++k)
    if (slash(k) && ++slashes == 2 && run(s, i + 2, segment_char) > 0) return match(past_spaced_folders(s, i + r));
  return miss_at(i + (r > 2 ? r : 2));
}

constexpr std::array<std::string_view, 17> SYSTEM_FOLDERS = {
    "Users", "Volumes", "private", "var",  "tmp", "Applications", "Library", "System", "home",
    "media", "mnt",     "run",     "root", "opt", "srv",          "usr",     "etc"};

Step system_path(const Chars& s, std::size_t i) {
  if (s[i] != '/') return miss(i);
  for (std::string_view name : SYSTEM_FOLDERS) {
    if (spells(s, i + 1, name) && at_is(s, i + 1 + name.size(), '/')) {
      const std::size_t from = i + 2 + name.size();
      return match(past_spaced_folders(s, from + run(s, from, path_char)));
    }
  }
  return miss(i);
}

// An absolute path after anything but a word, a dot, a hyphen, a tilde or another solidus (so
// "src/a/b.cpp", the program's own relative source names, stay; "ENOENT:/x/y" does not).
Step posix_path(const Chars& s, std::size_t i) {
  if (i > 0 && (word_char(s[i - 1]) || one_of(s[i - 1], U".-~/\\"))) return miss(i);
  if (s[i] != '/') return miss(i);
  const std::size_t g = run(s, i + 1, segment_char);
  if (g < 1 || !at_is(s, i + 1 + g, '/')) return miss(i);
  const std::size_t from = i + 2 + g;
  return match(past_spaced_folders(s, from + run(s, from, path_char)));
}

// "~/..." and another person's "~alice/...".
Step home_path(const Chars& s, std::size_t i) {
  if (s[i] != '~') return miss(i);
  const std::size_t user = run(s, i + 1, [](char32_t c) { return word_char(c) || c == '-' || c == '.'; });
  if (!at_is(s, i + 1 + user, '/') || (user > 0 && i > 0 && word_char(s[i - 1]))) return miss(i);
  const std::size_t from = i + 2 + user;
  return match(past_spaced_folders(s, from + run(s, from, path_char)));
}

Step named_file(const Chars& s, std::size_t i) {
  if (!(s[i] >= 'A' && s[i] <= 'Z')) return miss(i);
  if (i > 0 && word_char(s[i - 1])) return miss(i);
  const std::size_t r = run(s, i + 1, name_char);
  const std::size_t past_first = i + 1 + r;
  std::array<std::size_t, 8> starts{};
  std::size_t count = 0;
  std::size_t w = i;
  while (true) {
    const std::size_t k = run(s, w + 1, name_char);
    if (!at_is(s, w + 1 + k, ' ')) break;
    const std::size_t start = w + k + 2;
    starts[count++] = start;
    if (count == starts.size() || start >= s.size() || !(s[start] >= 'A' && s[start] <= 'Z')) break;
    w = start;
  }
  if (count == 0) return miss_at(past_first);
  for (std::size_t n = count; n-- > 0;) {
    const std::size_t start = starts[n];
    const std::size_t end = start + run(s, start, name_char);
    for (std::size_t dot = end; dot-- > start;) {
      if (s[dot] != '.') continue;
      const std::size_t ext = run(s, dot + 1, word_char);
      if (media_extension(s, dot + 1, ext, false)) return match(dot + 1 + ext);
    }
  }
  return miss_at(past_first);
}

Step bare_file(const Chars& s, std::size_t i) {
  const std::size_t r = run(s, i, file_char);
  if (r == 0) return miss(i);
  for (std::size_t dot = i + r; dot-- > i + 1;) {
    if (s[dot] != '.') continue;
    const std::size_t ext = run(s, dot + 1, word_char);
    if (media_extension(s, dot + 1, ext, true)) return match(dot + 1 + ext);
  }
  return miss_at(i + r);
}

// One rule's pass: what replaces a match [i, e) after the characters it keeps. A rule's matcher
// is called at every place the text is not yet past, so it is called directly, not through a
// std::function.
template <typename Matcher>
Chars pass(const Chars& s, const Matcher& matcher, std::u32string_view marker) {
  Chars out;
  out.reserve(s.size());
  std::size_t i = 0;
  std::size_t copied = 0;  // s up to here is in out; what the rule passed over is copied in one go
  while (i < s.size()) {
    const Step step = matcher(s, i);
    if (step.match) {
      out.append(s, copied, i + step.keep - copied);
      out.append(marker);
      copied = std::min(step.pos, s.size());
    }
    i = step.pos;
  }
  out.append(s, copied, s.size() - copied);
  return out;
}

struct Rule {
  Step (*matcher)(const Chars&, std::size_t);
  std::u32string_view marker;
};

Chars chars_of(std::string_view text) { return core::utf8_code_points(core::to_valid_utf8(text)).value_or(Chars{}); }

// The home folder wherever it stands (followed by a solidus, or by nothing of a path), as "~":
// the home-relative rule then takes it with everything below it.
auto home_folder(const Chars& home) {
  return [home](const Chars& s, std::size_t i) -> Step {
    if (s.compare(i, home.size(), home) != 0) return miss(i);
    const std::size_t e = i + home.size();
    if (e < s.size() && s[e] != '/' && path_char(s[e])) return miss(i);
    return match(e);
  };
}

// The login name where it stands as a word (no ASCII letter or digit on either side), ASCII
// letters folded.
auto login_name(const Chars& login) {
  return [login](const Chars& s, std::size_t i) -> Step {
    if (i > 0 && ascii_alnum(s[i - 1])) return miss(i);
    if (s.size() - i < login.size()) return miss(i);
    for (std::size_t k = 0; k < login.size(); ++k)
      if (fold(s[i + k]) != fold(login[k])) return miss(i);
    const std::size_t e = i + login.size();
    if (e < s.size() && ascii_alnum(s[e])) return miss(i);
    return match(e);
  };
}

}  // namespace

Person this_person() {
  Person p;
  std::string pw_home, pw_name;
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    if (found->pw_dir) pw_home = found->pw_dir;
    if (found->pw_name) pw_name = found->pw_name;
  }
  const char* home = std::getenv("HOME");
  p.home = home && *home ? home : pw_home;
  while (p.home.size() > 1 && p.home.back() == '/') p.home.pop_back();
  if (!p.home.starts_with('/') || p.home == "/") p.home.clear();
  p.login = pw_name;
  for (const char* var : {"USER", "LOGNAME"}) {
    if (!p.login.empty()) break;
    if (const char* v = std::getenv(var); v && *v) p.login = v;
  }
  return p;
}

std::string redact(std::string_view text, const Person& person) {
  Chars chars = chars_of(text);
  const Chars home = chars_of(person.home);
  const Chars login = chars_of(person.login);
  // A home of "/" or none names nobody; a login of one letter would take every such word.
  if (home.size() > 1) chars = pass(chars, home_folder(home), U"~");
  static const Rule RULES[] = {
      {authorization, U"<redacted>"},
      {bearer, U"Bearer <redacted>"},
      {jwt, U"<jwt>"},
      {url_credentials, U"<redacted>"},
      {email, U"<email>"},
      {url_path, U"<path>"},
      {loopback_port, U"<port>"},
      {loopback_secret, U"<secret>"},
      {web_query, U"<query>"},
      {secret_pair, U"<redacted>"},
      {encoded_path, U"<path>"},
      {escaped_path, U"<path>"},
      {system_path, U"<path>"},
      {posix_path, U"<path>"},
      {home_path, U"<path>"},
      {named_file, U"<file>"},
      {bare_file, U"<file>"},
  };
  for (const Rule& rule : RULES) chars = pass(chars, rule.matcher, rule.marker);
  if (login.size() > 1) chars = pass(chars, login_name(login), U"<user>");
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) core::append_utf8(out, c);
  return out;
}

std::string cap(std::string_view text, std::size_t max_chars) { return core::scalar_prefix(text, max_chars); }

}  // namespace marlow::crash_reports
