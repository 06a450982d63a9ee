// Small text rules shared across modules: UTF-8 validity and repair, Unicode white space,
// ASCII case, plain decimal counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marlow::core {

bool is_valid_utf8(std::string_view s);
// Replaces every invalid sequence with U+FFFD.
std::string to_valid_utf8(std::string_view s);
// Trims Unicode white space (the White_Space property) from both ends of valid UTF-8.
std::string_view trim_unicode(std::string_view s);
bool is_unicode_whitespace_only(std::string_view s);
std::string ascii_lower(std::string_view s);
// A plain decimal count ("0" to 19 digits, nothing else: no sign, no blank); nothing otherwise.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view s);
// The code points of valid UTF-8; nothing when any sequence is invalid.
std::optional<std::u32string> utf8_code_points(std::string_view s);
// The largest n <= max that does not split a UTF-8 sequence of s: from max, step back while the
// byte there is a continuation byte. s.size() when it is not longer than max.
std::size_t char_boundary_floor(std::string_view s, std::size_t max);
void append_utf8(std::string& out, char32_t cp);
// The length of a text as a web page counts it: UTF-16 code units, 2 for a character at or above
// U+10000 and 1 for every other. An invalid byte counts 1 (the page would see U+FFFD).
std::size_t utf16_units(std::string_view s);
std::size_t utf16_units(char32_t cp);
// The text cut to at most `max_chars` Unicode scalar values, never inside one; no marker added.
// Invalid UTF-8 comes back replaced (U+FFFD).
std::string scalar_prefix(std::string_view text, std::size_t max_chars);
// What a message may quote of a text it was handed: all of it up to `max` bytes, else its first
// whole characters within `max` and "…". Messages quote what pages and files send, which may
// be megabytes.
inline constexpr std::size_t GLANCE_BYTES = 64;
std::string glance(std::string_view s, std::size_t max = GLANCE_BYTES);
// The first `max` user-perceived characters (extended grapheme clusters) of valid UTF-8; all of
// it when shorter. A cut never splits an accent from its letter or a flag's two halves.
std::string grapheme_prefix(std::string_view s, std::size_t max);
// The code points of the canonically composed form (NFC) of valid UTF-8; invalid sequences
// become U+FFFD first.
std::u32string nfc_code_points(std::string_view s);
// The Unicode lower-case mapping of a whole text, locale-free (the root locale's full mapping, so
// a final sigma and one-to-many mappings come out as a browser's toLowerCase() gives them);
// invalid sequences become U+FFFD first.
std::string unicode_lower(std::string_view s);
// The text with its first character replaced by that character's full Unicode upper-case
// mapping (root locale; "ß" becomes "SS"); the rest unchanged. Invalid sequences become U+FFFD.
std::string upper_first(std::string_view s);

}  // namespace marlow::core
