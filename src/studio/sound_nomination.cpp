/*
 * Converts nominations between JSON and the Nomination type, and checks a whole batch before it is
 * sent. from_json() accepts an object or a positional array and settles types and required fields
 * only; check_nominations() then judges the values, such as times, lengths and repeated ids, and
 * words the refusal with the help of plain_number() and quoted_text(). limit_from_message() works
 * on the other end of the exchange, finding a batch limit in the text of a server's error.
 */
#include "studio/sound_nomination.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "core/text.hpp"

namespace marlow::studio {

namespace {

// The index is the case number in read_field() and the position in the array form. The first
// REQUIRED entries are the mandatory ones, so a new optional field belongs after them.
constexpr const char* FIELDS[] = {"id", "when", "duration", "description", "sound_tags", "contact_type", "is_ambient"};
constexpr std::size_t REQUIRED = 4;

core::Status read_field(Nomination& n, std::size_t k, const core::Json& v) {
  switch (k) {
    case 0: {
      auto s = core::read_string(v);
      if (!s) return core::err(s.error());
      n.id = std::move(*s);
      return {};
    }
    case 1:
    case 2: {
      auto x = core::read_f64(v);
      if (!x) return core::err(x.error());
      (k == 1 ? n.when : n.duration) = *x;
      return {};
    }
    case 3: {
      auto s = core::read_string(v);
      if (!s) return core::err(s.error());
      n.description = std::move(*s);
      return {};
    }
    case 4: {
      if (!v.is_array()) return core::err(fmt::format("invalid type: {}, expected a sequence", core::describe(v)));
      // Starts from an empty list, so reading the field again replaces the tags and does not add
      // to them.
      n.sound_tags.clear();
      n.sound_tags.reserve(v.size());
      for (const auto& t : v) {
        auto s = core::read_string(t);
        if (!s) return core::err(s.error());
        n.sound_tags.push_back(std::move(*s));
      }
      return {};
    }
    case 5: {
      if (v.is_null()) return n.contact_type.reset(), core::Status{};
      auto s = core::read_string(v);
      if (!s) return core::err(s.error());
      n.contact_type = std::move(*s);
      return {};
    }
    default: {
      auto b = core::read_bool(v);
      if (!b) return core::err(b.error());
      n.is_ambient = *b;
      return {};
    }
  }
}

}  // namespace

core::Result<Nomination> Nomination::from_json(const core::Json& value) {
  Nomination n;
  bool seen[std::size(FIELDS)] = {};
  if (value.is_array()) {
    // The length check guarantees that the four required fields are present and that no index runs
    // past FIELDS.
    if (value.size() < REQUIRED || value.size() > std::size(FIELDS))
      return core::err(fmt::format("invalid length {}, expected a nomination of 4 to 7 elements", value.size()));
    for (std::size_t k = 0; k < value.size(); ++k) {
      if (auto s = read_field(n, k, value[k]); !s) return core::err(s.error());
      seen[k] = true;
    }
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const auto f = std::find(std::begin(FIELDS), std::end(FIELDS), it.key());
      // Unknown members are ignored.
      if (f == std::end(FIELDS)) continue;
      const auto k = static_cast<std::size_t>(f - std::begin(FIELDS));
      if (auto s = read_field(n, k, it.value()); !s) return core::err(s.error());
      seen[k] = true;
    }
  } else {
    return core::err(fmt::format("invalid type: {}, expected a nomination", core::describe(value)));
  }
  // Reports the first missing field in FIELDS order, whatever order the object had.
  for (std::size_t k = 0; k < REQUIRED; ++k)
    if (!seen[k]) return core::err(fmt::format("missing field `{}`", FIELDS[k]));
  return n;
}

core::Json Nomination::to_json() const {
  core::Json j = core::Json::object();
  // An unset contact type is sent as null, not left out.
  j["contact_type"] = contact_type ? core::Json(*contact_type) : core::Json(nullptr);
  j["description"] = description;
  j["duration"] = duration;
  j["id"] = id;
  j["is_ambient"] = is_ambient;
  j["sound_tags"] = sound_tags;
  j["when"] = when;
  return j;
}

std::string plain_number(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // The fixed form of the largest double is 309 digits before the point; the smallest
  // subnormal needs 1074 after it.
  char buf[1100];
  // Fixed notation avoids exponents, so 1e-7 reads "0.0000001". The buffer is not null-terminated;
  // the end comes from `r.ptr`.
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    // Unsigned, so the bytes of multi-byte UTF-8 characters are 0x80 or more and pass through
    // unchanged, not mistaken for control characters.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) out += fmt::format("\\u{{{:x}}}", u);
        else out += c;
    }
  }
  out += '"';
  return out;
}

std::optional<Refusal> check_nominations(const std::vector<Nomination>& nominations) {
  // The views borrow the ids from `nominations`, which stays unchanged while the set lives.
  std::unordered_set<std::string_view> ids;
  ids.reserve(nominations.size());
  for (std::size_t i = 0; i < nominations.size(); ++i) {
    const Nomination& n = nominations[i];
    std::string reason;
    if (core::is_unicode_whitespace_only(n.description)) reason = "has no description";
    else if (!std::isfinite(n.when) || n.when < 0)
      reason = fmt::format("starts at {}, which is not a place on a timeline", plain_number(n.when));
    else if (!std::isfinite(n.duration) || !(n.duration > 0))
      reason = fmt::format("is {} seconds long", plain_number(n.duration));
    else if (!ids.insert(n.id).second)
      reason = fmt::format("repeats the id {}, and the server answers per id", quoted_text(n.id));
    // Stops at the first bad entry, with its index counted from 0. For example, a second
    // nomination with duration 0 is reported as nomination 1 that "is 0 seconds long".
    if (!reason.empty())
      return Refusal{"bad_nomination",
                     fmt::format("Marlow did not send this pass: nomination {} ({}) {}. The sound service refuses a "
                                 "whole batch over one bad entry, so nothing was sent.",
                                 i, n.id, reason)};
  }
  return std::nullopt;
}

// Reads the number right after the phrase: "the limit is 25 per call" gives 25, and "the limit is
// about 25" gives nothing because a digit must come first.
std::optional<std::uint64_t> limit_from_message(std::string_view message) {
  static constexpr std::string_view PHRASE = "the limit is";
  const auto at = message.find(PHRASE);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = message.substr(at + PHRASE.size());
  // The text is cut at a second occurrence of the phrase, so only what follows the first one is
  // read.
  if (const auto next = rest.find(PHRASE); next != std::string_view::npos) rest = rest.substr(0, next);
  // Only the leading blanks matter: the digits begin where the trimmed text does.
  const std::string_view trimmed = core::trim_unicode(rest);
  const std::string_view tail = rest.substr(static_cast<std::size_t>(trimmed.data() - rest.data()));
  std::size_t digits = 0;
  while (digits < tail.size() && tail[digits] >= '0' && tail[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  std::uint64_t n = 0;
  const auto r = std::from_chars(tail.data(), tail.data() + digits, n);
  // A number too large for 64 bits gives nothing, and so does 0, which as a chunk size would keep
  // nominate_v2() from advancing.
  if (r.ec != std::errc{} || n == 0) return std::nullopt;
  return n;
}

}  // namespace marlow::studio
