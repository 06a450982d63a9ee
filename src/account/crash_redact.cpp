#include "account/crash_redact.hpp"

#include <array>
#include <functional>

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
bool local_part_char(char32_t c) { return ascii_alnum(c) || one_of(c, U"%+-._"); }
bool domain_char(char32_t c) { return ascii_alnum(c) || c == '-' || c == '.'; }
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
    "mp4", "mov",  "m4v",  "mkv", "avi", "webm", "m4a", "mp3",    "wav",  "aif", "aiff", "caf",
    "flac", "ogg", "opus", "srt", "vtt", "json", "edl", "fcpxml", "otio", "png", "jpg",  "jpeg"};

// The run of `len` characters at `at` is a media extension: exactly, or with A-Z folded.
bool media_extension(const Chars& s, std::size_t at, std::size_t len, bool folded) {
  for (std::string_view ext : MEDIA_EXTENSIONS) {
    if (ext.size() == len && (folded ? starts_with(s, at, ext) : spells(s, at, ext))) return true;
  }
  return false;
}

// A matcher's answer: a match ending at `pos`, or a miss going on at `pos`; both after i.
struct Step {
  bool match;
  std::size_t pos;
};
Step miss(std::size_t i) { return {false, i + 1}; }
Step miss_at(std::size_t j) { return {false, j}; }
Step match(std::size_t e) { return {true, e}; }

Step bearer(const Chars& s, std::size_t i) {
  if (i > 0 && word_char(s[i - 1])) return miss(i);
  if (!starts_with(s, i, "bearer")) return miss(i);
  std::size_t p = i + 6;
  std::size_t spaces = 0;
  while (p + spaces < s.size() && (s[p + spaces] == ' ' || s[p + spaces] == '\t')) ++spaces;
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

Step email(const Chars& s, std::size_t i) {
  if (i > 0 && local_part_char(s[i - 1])) return miss(i);
  const std::size_t a = run(s, i, local_part_char);
  if (a == 0) return miss(i);
  const std::size_t q = i + a;
  if (!at_is(s, q, '@')) return miss_at(q);
  const std::size_t start = q + 1;
  const std::size_t d = run(s, start, domain_char);
  std::size_t j = d;  // 1-based place of the last letter or digit
  while (j > 0 && !ascii_alnum(s[start + j - 1])) --j;
  if (j == 0) return miss_at(q);
  std::size_t k = 0;
  while (k < j && ascii_letter(s[start + j - 1 - k])) ++k;
  if (k >= 2 && j - k >= 2 && s[start + (j - k) - 1] == '.') return match(start + j);
  return miss_at(q);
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

// A web address whose URL-path run holds a "?": the query, to the end of that run. The part
// before the "?" stays (it is kept by the replacement the pass builds).
Step web_query(const Chars& s, std::size_t i) {
  if (i > 0 && word_char(s[i - 1])) return miss(i);
  std::size_t p = 0;
  if (starts_with(s, i, "https://")) p = i + 8;
  else if (starts_with(s, i, "http://")) p = i + 7;
  else return miss(i);
  const std::size_t r = run(s, p, url_path_char);
  for (std::size_t k = p; k < p + r; ++k) {
    if (s[k] == '?') return match(p + r);
  }
  return miss_at(p + r > i + 1 ? p + r : i + 1);
}

constexpr std::array<std::string_view, 17> SYSTEM_FOLDERS = {
    "Users", "Volumes", "private", "var", "tmp", "Applications", "Library", "System", "home",
    "media", "mnt", "run", "root", "opt", "srv", "usr", "etc"};

Step system_path(const Chars& s, std::size_t i) {
  if (s[i] != '/') return miss(i);
  for (std::string_view name : SYSTEM_FOLDERS) {
    if (spells(s, i + 1, name) && at_is(s, i + 1 + name.size(), '/')) {
      const std::size_t from = i + 2 + name.size();
      return match(from + run(s, from, path_char));
    }
  }
  return miss(i);
}

Step posix_path(const Chars& s, std::size_t i) {
  if (i > 0 && !separator(s[i - 1]) && !one_of(s[i - 1], U"\"'(=[")) return miss(i);
  if (s[i] != '/') return miss(i);
  const std::size_t g = run(s, i + 1, segment_char);
  if (g < 1 || !at_is(s, i + 1 + g, '/')) return miss(i);
  const std::size_t from = i + 2 + g;
  return match(from + run(s, from, path_char));
}

Step home_path(const Chars& s, std::size_t i) {
  if (s[i] == '~' && at_is(s, i + 1, '/')) return match(i + 2 + run(s, i + 2, path_char));
  return miss(i);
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

using Matcher = Step (*)(const Chars&, std::size_t);

// One rule's pass: what replaces a match [i, e).
struct Rule {
  Matcher matcher;
  std::u32string_view marker;
  bool keeps_address = false;  // the web-query rule keeps the address up to its "?"
};

constexpr Rule RULES[] = {
    {bearer, U"Bearer <redacted>"}, {jwt, U"<jwt>"},           {email, U"<email>"},
    {url_path, U"<path>"},          {web_query, U"?<query>", true}, {system_path, U"<path>"},
    {posix_path, U"<path>"},        {home_path, U"<path>"},    {named_file, U"<file>"},
    {bare_file, U"<file>"},
};

Chars pass(const Chars& s, const Rule& rule) {
  Chars out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const Step step = rule.matcher(s, i);
    if (step.match) {
      if (rule.keeps_address) {
        std::size_t q = i;
        while (s[q] != '?') ++q;
        out.append(s, i, q - i);
      }
      out.append(rule.marker);
    } else {
      out.append(s, i, step.pos - i);
    }
    i = step.pos;
  }
  return out;
}

}  // namespace

std::string redact(std::string_view text) {
  const std::string valid = core::to_valid_utf8(text);
  Chars chars = core::utf8_code_points(valid).value_or(Chars{});
  for (const Rule& rule : RULES) chars = pass(chars, rule);
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) core::append_utf8(out, c);
  return out;
}

std::string cap(std::string_view text, std::size_t max_chars) { return core::scalar_prefix(text, max_chars); }

}  // namespace marlow::crash_reports
