/*
 * Cuts digest text into lines and pages measured in UTF-16 units, and turns values of a facts
 * record into words, clip times and whole milliseconds. Text first becomes separate lines through
 * wrap, then pack_lines groups finished lines into index ranges, reserving space for the text
 * continued_header would add. The track readers return views and pointers into the record they are
 * given, so that record must outlive their results. The number helpers clamp or refuse
 * out-of-range values before they reach signed arithmetic, which lets clip_time take the whole
 * 64-bit range.
 */
#include "facts/digest_lines.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/text.hpp"

namespace marlow::facts_digest {
namespace {

constexpr auto I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr auto I64_MIN = std::numeric_limits<std::int64_t>::min();

// The byte length of the UTF-8 sequence starting with `lead` (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
  // The shifts compare the lead bits 110, 1110 and 11110: 0xE2 shifted right by 4 is 0xE, so three
  // bytes. A continuation byte such as 0x80 falls through to 1, which keeps a scan moving over
  // malformed text.
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

}  // namespace

std::string_view state_word(State state) {
  switch (state) {
    case State::WithFacts: return "ready";
    case State::NotRead: return "not_read";
    case State::Reading: return "reading";
    case State::StaleVersion:
    case State::StaleBytes: return "stale";
  }
  return "not_read";
}

std::optional<std::string_view> track_status(const core::Json& record, std::string_view track) {
  if (!record.is_object()) return std::nullopt;
  const auto tracks = record.find("tracks");
  if (tracks == record.end() || !tracks->is_object()) return std::nullopt;
  const auto entry = tracks->find(std::string(track));
  if (entry == tracks->end() || !entry->is_object()) return std::nullopt;
  const auto status = entry->find("status");
  if (status == entry->end() || !status->is_string()) return std::nullopt;
  // The view points into the record's own string, so it dangles once that record is changed or
  // destroyed.
  return std::string_view(status->get_ref<const std::string&>());
}

const core::Json* data(const core::Json& record, std::string_view track) {
  // An absent status compares unequal to "ok" and so gives null as well. Past this check both keys
  // are known to exist as objects, which the unchecked lookups below depend on.
  if (track_status(record, track) != "ok") return nullptr;
  const auto& entry = record["tracks"][std::string(track)];
  const auto d = entry.find("data");
  return d == entry.end() ? nullptr : &*d;
}

std::vector<std::string> wrap(std::string_view prefix, std::string_view indent, std::string_view text) {
  std::vector<std::string> out;
  std::string current(prefix);
  std::size_t current_units = core::utf16_units(prefix);
  const std::string continuation = std::string(indent) + "  ";
  const std::size_t continuation_units = core::utf16_units(continuation);
  while (!text.empty()) {
    // A prefix that already fills the line still leaves room for 1 unit, since the subtraction
    // would otherwise wrap around as an unsigned value.
    const std::size_t room = current_units >= LINE_UNITS ? 1 : LINE_UNITS - current_units;
    // The longest run of whole characters within room, and the last space in it past its first.
    std::size_t units = 0, end = 0, last_space = std::string_view::npos;
    while (end < text.size()) {
      const std::size_t n = std::min(sequence_length(static_cast<unsigned char>(text[end])), text.size() - end);
      // A four-byte sequence is a character beyond U+FFFF, which UTF-16 stores as a surrogate
      // pair.
      const std::size_t u = n == 4 ? 2 : 1;
      if (units + u > room) break;
      // A space at offset 0 is no cutting point, because cutting there would put none of the text
      // on the line.
      if (text[end] == ' ' && end > 0) last_space = end;
      units += u;
      end += n;
    }
    if (end == text.size()) {
      current.append(text);
      break;
    }
    if (last_space != std::string_view::npos) {
      current.append(text.substr(0, last_space));
      text.remove_prefix(last_space + 1);
    } else if (end > 0) {
      current.append(text.substr(0, end));
      text.remove_prefix(end);
    } else {
      // Reached when the first character needs two units and the room is 1. It is taken all the
      // same, since otherwise the text would never get shorter and the loop would not end.
      const std::size_t n = std::min(sequence_length(static_cast<unsigned char>(text[0])), text.size());
      current.append(text.substr(0, n));
      text.remove_prefix(n);
    }
    out.push_back(std::move(current));
    current = continuation;
    current_units = continuation_units;
  }
  // For an empty text the loop never runs, and this pushes the prefix alone.
  out.push_back(std::move(current));
  return out;
}

std::string continued_header(std::uint64_t clip) { return fmt::format("clip {} (continued):", clip); }

std::vector<std::pair<std::size_t, std::size_t>> pack(const std::vector<Line>& lines, const std::vector<Clip>& clips) {
  return pack_lines(lines, [&](std::size_t position) { return position < clips.size() ? clips[position].clip : 0; });
}

std::vector<std::pair<std::size_t, std::size_t>> pack_lines(const std::vector<Line>& lines,
                                                            const std::function<std::uint64_t(std::size_t)>& clip_at) {
  std::vector<std::pair<std::size_t, std::size_t>> pages;
  if (lines.empty()) return {{0, 0}};
  std::size_t start = 0;
  while (start < lines.size()) {
    std::size_t used = 0;
    // A page that opens inside a block reserves its header plus one line end before it takes any
    // line.
    if (!lines[start].starts_clip) used = core::utf16_units(continued_header(clip_at(lines[start].clip_position))) + 1;
    // The first line is counted without testing the limit, so start advances on each pass however
    // long that line is.
    used += core::utf16_units(lines[start].text) + 1;
    std::size_t end = start + 1;
    while (end < lines.size()) {
      const std::size_t next = core::utf16_units(lines[end].text) + 1;
      if (used + next > PAGE_UNITS) break;
      used += next;
      ++end;
    }
    pages.emplace_back(start, end);
    start = end;
  }
  return pages;
}

std::string list_ids(const std::vector<std::uint64_t>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(ids[i]);
  }
  return out;
}

std::string clip_time(std::int64_t ms) {
  // Adding 50 and then cutting to tenths rounds half up. It happens before the hour test, so
  // 3,599,950 becomes 3,600,000 and prints as "1:00:00.0" and not as "60:00.0".
  const std::int64_t c = saturating_add(std::max<std::int64_t>(ms, 0), 50);
  const std::int64_t h = c / 3'600'000, m = (c / 60'000) % 60, s = (c / 1'000) % 60, d = (c / 100) % 10;
  if (c < 3'600'000) return fmt::format("{}:{:02}.{}", m, s, d);
  return fmt::format("{}:{:02}:{:02}.{}", h, m, s, d);
}

std::string clip_span(std::int64_t start, std::int64_t end) { return clip_time(start) + "-" + clip_time(end); }

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  // A sum overflows only when both operands have the same sign, so the sign of b tells which end
  // was passed.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? I64_MAX : I64_MIN;
  return out;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  // Subtracting a negative can only overflow upwards: 0 minus I64_MIN gives I64_MAX.
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? I64_MAX : I64_MIN;
  return out;
}

std::int64_t round_ms(double value) {
  // NaN fails both range comparisons below and would reach the cast, which is undefined for it.
  // Infinities are caught by those comparisons.
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  // 2^63 is the first double past the top; -2^63 is exact.
  if (r >= 9223372036854775808.0) return I64_MAX;
  if (r <= -9223372036854775808.0) return I64_MIN;
  return static_cast<std::int64_t>(r);
}

std::optional<std::int64_t> number_ms(const core::Json& value) {
  // The unsigned test comes first because is_number_integer also holds for unsigned values, and
  // reading 2^64 - 1 as signed would turn it negative.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(I64_MAX) ? I64_MAX : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return round_ms(value.get<double>());
  return std::nullopt;
}

std::optional<std::int64_t> exact_i64(const core::Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // Refuses where number_ms clamps: 2^63 gives nothing here. A float such as 5.0 gives nothing
    // either.
    if (u > static_cast<std::uint64_t>(I64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<double> number_of(const core::Json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

}  // namespace marlow::facts_digest
