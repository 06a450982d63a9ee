/*
 * Settles the file name a download is saved under and refuses names whose type is not on the
 * allowed lists. The requested name is tried first. If it is refused, an extension or a whole name
 * is borrowed from the URL, then the Content-Disposition header, and for a non-empty request also
 * from the content type. Names taken from outside are cut to their last path piece and stripped of
 * control and hidden characters. A name put together here goes back through the same check as the
 * requested one, so the length cut comes last and no state is kept between calls.
 */
#include "export/download_names.hpp"

#include <array>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "platform/desktop/file_placement.hpp"

namespace marlow::download_names {

namespace {

using platform::desktop::extension_of;

// Entries must be lower case and without a dot, since they are compared with a lowered extension.
// These are accepted for every caller, the wide ones only when allow_wide is set.
constexpr std::array<std::string_view, 14> BASE_EXTS = {"mp4",  "mov", "m4v", "wav", "m4a", "mp3", "aac",
                                                        "json", "txt", "srt", "vtt", "png", "jpg", "jpeg"};
constexpr std::array<std::string_view, 5> WIDE_EXTS = {"csv", "xml", "fcpxml", "aaf", "zip"};

// The longest name a file may have here, less " (999)" so every numbered candidate fits too.
constexpr std::size_t NAME_BYTES_MAX = platform::desktop::NAME_BYTES_MAX - std::string_view(" (999)").size();

// A name cut to NAME_BYTES_MAX bytes before any transfer starts: the stem loses its end (never
// half a character or an accent without its letter), the extension stays.
std::string fitted_name(std::string name) {
  if (name.size() <= NAME_BYTES_MAX) return name;
  const std::string ext = extension_of(name);
  // The one extra byte is the dot, which has to be kept along with the extension.
  const std::size_t ext_bytes = ext.empty() ? 0 : ext.size() + 1;
  if (ext_bytes >= NAME_BYTES_MAX) return name;  // no allowed extension is near this long
  const std::size_t room = NAME_BYTES_MAX - ext_bytes;
  std::string_view stem(name.data(), name.size() - ext_bytes);
  // A little past the room, so a cluster that starts inside it is seen whole.
  stem = stem.substr(0, core::char_boundary_floor(stem, room + 64));
  // Binary search for the largest cluster count whose bytes fit the room. With room 5 and "abcdéf"
  // (é two bytes), 3 fits, 4 fits and 5 needs 6 bytes, so low ends at 4 and "abcd" is kept.
  std::size_t low = 0, high = room;  // clusters; each at least a byte
  while (low < high) {
    // Rounded up so that low = mid always moves forward; rounded down, low 4 and high 5 would give
    // 4 again and never end.
    const std::size_t mid = (low + high + 1) / 2;
    if (core::grapheme_prefix(stem, mid).size() <= room) low = mid;
    else high = mid - 1;
  }
  // Trimming can only shorten the stem, so it still fits, and no space is left before the dot.
  std::string cut(core::trim_unicode(core::grapheme_prefix(stem, low)));
  if (cut.empty()) cut = "download";
  return ext.empty() ? cut : cut + "." + ext;
}

bool is_control(char32_t c) { return c <= 31 || (c >= 127 && c <= 159); }

// Characters that show nothing themselves yet change how a name reads: bidirectional marks,
// embeddings, overrides and isolates (U+202E makes "e\u202Egnp.txt" read as "etxt.png"), the
// zero-width ones and the byte order mark; also the line and paragraph separators.
bool is_hidden_format(char32_t c) {
  return c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) ||
         c == 0xFEFF;
}

// The text after the last "/" or "\".
std::string_view last_piece(std::string_view s) {
  const auto at = s.find_last_of("/\\");
  return at == std::string_view::npos ? s : s.substr(at + 1);
}

std::string drop_controls(std::string_view s) {
  std::string out;
  // Made valid first, so one bad byte does not lose the whole name to the empty fallback below.
  const auto cps = core::utf8_code_points(core::to_valid_utf8(s));
  for (char32_t c : cps.value_or(std::u32string()))
    if (!is_control(c) && !is_hidden_format(c)) core::append_utf8(out, c);
  return out;
}

std::string trimmed(std::string_view s) {
  const std::string valid = core::to_valid_utf8(s);
  return std::string(core::trim_unicode(valid));
}

std::string_view without_leading_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  return s;
}

std::string base_list_text() {
  std::string out;
  for (auto e : BASE_EXTS) {
    if (!out.empty()) out += ", ";
    out += e;
  }
  return out;
}

// The file name a URL's path ends in, for http and https only.
std::string url_name(std::string_view url) {
  auto parsed = core::parse_url(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return {};
  const auto& path = parsed->path;
  const auto at = path.rfind('/');
  // The piece is picked before decoding, so an escaped slash is not yet a separator. "a%2Fb.mp4"
  // decodes to "a/b.mp4", and the cleaning below then keeps "b.mp4".
  const std::string decoded = core::percent_decode(at == std::string::npos ? path : path.substr(at + 1));
  if (!core::is_valid_utf8(decoded)) return {};
  return clean_download_stem(decoded);
}

// Walks the parameters between semicolons. The first filename is held while the walk goes on,
// because a readable filename* replaces it wherever it stands: `attachment; filename="a.txt";
// filename*=UTF-8''b.txt` gives "b.txt". Empty when neither is found.
std::string disposition_name(std::string_view disposition) {
  std::optional<std::string> value;
  std::size_t start = 0;
  while (start <= disposition.size()) {
    auto end = disposition.find(';', start);
    if (end == std::string_view::npos) end = disposition.size();
    const std::string part = trimmed(disposition.substr(start, end - start));
    // After the last part this is size + 1, which ends the loop.
    start = end + 1;
    const auto eq = part.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = core::ascii_lower(trimmed(std::string_view(part).substr(0, eq)));
    std::string_view v = core::trim_unicode(std::string_view(part).substr(eq + 1));
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    if (key == "filename" && !value) {
      value = std::string(v);
    } else if (key == "filename*") {
      const auto quotes = v.find("''");
      const std::string decoded = core::percent_decode(quotes == std::string_view::npos ? v : v.substr(quotes + 2));
      // A value that does not decode to UTF-8 is passed over, leaving any plain filename in force.
      if (core::is_valid_utf8(decoded)) {
        value = decoded;
        break;
      }
    }
  }
  return value ? clean_download_stem(*value) : std::string();
}

// Parameters after ";" are ignored, and without one substr takes the whole text. The views
// returned point at literals, so they outlive the argument.
std::optional<std::string_view> type_extension(std::string_view content_type) {
  const auto semi = content_type.find(';');
  const std::string type = core::ascii_lower(trimmed(content_type.substr(0, semi)));
  if (type == "text/csv") return "csv";
  if (type == "text/xml" || type == "application/xml") return "xml";
  if (type == "video/mp4") return "mp4";
  if (type == "audio/wav" || type == "audio/wave" || type == "audio/x-wav") return "wav";
  if (type == "audio/mpeg") return "mp3";
  if (type == "application/zip") return "zip";
  if (type == "application/json") return "json";
  return std::nullopt;
}

}  // namespace

bool download_ext_allowed(std::string_view ext, bool allow_wide) {
  if (ext.empty()) return false;
  const std::string lower = core::ascii_lower(ext);
  for (auto e : BASE_EXTS)
    if (lower == e) return true;
  if (allow_wide)
    for (auto e : WIDE_EXTS)
      if (lower == e) return true;
  return false;
}

std::string clean_download_stem(std::string_view name) {
  std::string s = drop_controls(last_piece(name));
  for (char& c : s)
    if (c == ':') c = '-';
  s = trimmed(s);
  // Trimmed on both sides of the dot removal, as spaces can hide dots and dots can hide spaces: "
  // .. a.txt" becomes ".. a.txt", then " a.txt", then "a.txt".
  return trimmed(without_leading_dots(s));
}

core::Result<std::string> safe_download_name(std::string_view name, bool allow_wide) {
  const std::string kept = drop_controls(last_piece(name));
  const std::string cleaned = trimmed(without_leading_dots(kept));
  if (cleaned.empty()) return core::err(std::string("refused: empty filename"));
  const std::string ext = core::ascii_lower(extension_of(cleaned));
  // "....txt": the leading dots took the name and left only its type.
  if (ext.empty() && cleaned.find('.') == std::string::npos && trimmed(kept).starts_with('.') &&
      download_ext_allowed(cleaned, allow_wide)) {
    return core::err(fmt::format("refused: the name has nothing before `.{}`", core::ascii_lower(cleaned)));
  }
  if (!download_ext_allowed(ext, allow_wide)) {
    return core::err(
        fmt::format("refused: `.{}` is not a downloadable file type (allowed: {})", ext, base_list_text()));
  }
  // Cut only after the type is accepted; the cut keeps the extension, so the answer still holds.
  return fitted_name(cleaned);
}

core::Result<std::string> resolve_download_name(std::string_view requested, std::string_view url,
                                                const std::optional<std::string>& disposition,
                                                const std::optional<std::string>& content_type, bool allow_wide) {
  const std::string stem = clean_download_stem(requested);
  // Kept even when refused, because its error is what the caller gets if nothing below supplies a
  // type.
  auto first = safe_download_name(stem, allow_wide);
  if (first) return first;

  std::optional<std::string> source;
  // The URL outranks the header, and a candidate counts only if its own extension is allowed.
  for (const std::string& candidate : {url_name(url), disposition ? disposition_name(*disposition) : std::string()}) {
    if (!candidate.empty() && download_ext_allowed(extension_of(candidate), allow_wide)) {
      source = candidate;
      break;
    }
  }
  if (!stem.empty()) {
    // The extension is appended, not swapped in: "take.v2" with a source of "x.WAV" becomes
    // "take.v2.wav".
    if (source) return safe_download_name(stem + "." + core::ascii_lower(extension_of(*source)), allow_wide);
    if (content_type) {
      if (auto ext = type_extension(*content_type); ext && download_ext_allowed(*ext, allow_wide)) {
        return safe_download_name(stem + "." + std::string(*ext), allow_wide);
      }
    }
    return first;
  }
  // With no usable request the source's whole name is taken. A content type alone gives no stem,
  // so it is not consulted here.
  if (source) return safe_download_name(*source, allow_wide);
  return first;
}

}  // namespace marlow::download_names
