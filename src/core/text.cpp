#include "core/text.hpp"

#include <cstdint>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace marlow::core {
namespace {

// Decodes one code point at s[i]; returns its length, or 0 when the sequence is invalid.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool is_ws(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = decode(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    // Runs of ASCII go over in one piece.
    std::size_t ascii = i;
    while (ascii < s.size() && static_cast<unsigned char>(s[ascii]) < 0x80) ++ascii;
    if (ascii > i) {
      out.append(s.substr(i, ascii - i));
      i = ascii;
      continue;
    }
    std::size_t n = decode(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t start = 0;
  char32_t cp;
  while (start < s.size()) {
    std::size_t n = decode(s, start, cp);
    if (n == 0 || !is_ws(cp)) break;
    start += n;
  }
  std::size_t end = start;  // end of the last non-space code point
  for (std::size_t i = start; i < s.size();) {
    std::size_t n = decode(s, i, cp);
    if (n == 0) n = 1, cp = 0xFFFD;
    i += n;
    if (!is_ws(cp)) end = i;
  }
  return s.substr(start, end - start);
}

bool is_unicode_whitespace_only(std::string_view s) { return trim_unicode(s).empty(); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::u32string> utf8_code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = decode(s, i, cp);
    if (n == 0) return std::nullopt;
    out += cp;
    i += n;
  }
  return out;
}

std::size_t utf16_units(char32_t cp) { return cp >= 0x10000 ? 2 : 1; }

std::size_t utf16_units(std::string_view s) {
  std::size_t units = 0;
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = decode(s, i, cp);
    if (n == 0) {
      ++units;
      ++i;
      continue;
    }
    units += utf16_units(cp);
    i += n;
  }
  return units;
}

std::string scalar_prefix(std::string_view text, std::size_t max_chars) {
  std::string valid = to_valid_utf8(text);
  std::size_t chars = 0;
  for (std::size_t b = 0; b < valid.size(); ++b) {
    if ((static_cast<unsigned char>(valid[b]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == max_chars) {
      valid.resize(b);
      return valid;
    }
    ++chars;
  }
  return valid;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::size_t char_boundary_floor(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s.size();
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

std::string glance(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  return std::string(s.substr(0, char_boundary_floor(s, max))) + "…";
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view s) {
  // 19 digits always fit in 64 bits; longer counts are refused rather than wrapped.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::string grapheme_prefix(std::string_view s, std::size_t max) {
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) return std::string(s.substr(0, char_boundary_floor(s, max)));
  it->setText(text);
  std::int32_t end = it->first();
  for (std::size_t n = 0; n < max; ++n) {
    const std::int32_t next = it->next();
    if (next == icu::BreakIterator::DONE) return std::string(s);
    end = next;
  }
  std::string out;
  text.tempSubString(0, end).toUTF8String(out);
  return out;
}

std::u32string nfc_code_points(std::string_view s) {
  const std::string valid = to_valid_utf8(s);
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_SUCCESS(status)) {
    icu::UnicodeString composed = nfc->normalize(text, status);
    if (U_SUCCESS(status)) text = composed;
  }
  std::u32string out;
  for (std::int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    i += U16_LENGTH(c);
  }
  return out;
}

std::string unicode_lower(std::string_view s) {
  const std::string valid = to_valid_utf8(s);
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string upper_first(std::string_view s) {
  const std::string valid = to_valid_utf8(s);
  if (valid.empty()) return valid;
  char32_t cp = 0;
  const std::size_t n = decode(valid, 0, cp);
  icu::UnicodeString first = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(n)));
  first.toUpper(icu::Locale::getRoot());
  std::string out;
  first.toUTF8String(out);
  out.append(valid, n, std::string::npos);
  return out;
}

}  // namespace marlow::core
