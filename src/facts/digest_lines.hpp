// The small pieces every part of the clip facts digest shares: the item line, the clip and its
// five states, the two track readers of a facts record, the wrapping of long lines, the packing
// of lines into pages, the clip time, and the number rules that keep record numbers from
// wrapping when they become whole milliseconds. Every length of text here is counted in UTF-16
// code units (core::utf16_units), the page's own string lengths.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace marlow::facts_digest {

inline constexpr std::size_t LINE_UNITS = 400;
inline constexpr std::size_t PAGE_UNITS = 44'000;

// One output line before the page framing.
struct Line {
  std::string text;
  std::size_t clip_position = 0;  // the clip's position in the call's list, from 0
  bool starts_clip = false;       // this line begins its clip's block
  bool operator==(const Line&) const = default;
};

enum class State { WithFacts, NotRead, Reading, StaleVersion, StaleBytes };
// "ready", "not_read", "reading", "stale" (both out-of-date states).
std::string_view state_word(State state);

// A clip's lines made ahead, so that its record need not be kept: the overview block with the
// number of pages of its full facts, or the full-facts block.
struct Blocks {
  std::optional<std::vector<Line>> overview;
  std::size_t detail_pages = 0;
  std::optional<std::vector<Line>> detail;
};

struct Clip {
  std::string media_id;
  std::optional<std::string> name;
  std::optional<core::Json> record;  // only in the with-facts state
  std::uint64_t clip = 0;
  State state = State::NotRead;
  std::optional<Blocks> blocks;  // when made ahead, read instead of the record
};

// The string at /tracks/<track>/status, else nothing.
std::optional<std::string_view> track_status(const core::Json& record, std::string_view track);
// /tracks/<track>/data when the track's status is exactly "ok", else nothing.
const core::Json* data(const core::Json& record, std::string_view track);

// The text cut into lines of at most 400 units: the first begins with the prefix, the others
// with the indent and two spaces. Cuts at the last space that fits (dropping it), else after the
// most whole characters that fit. Always at least one line.
std::vector<std::string> wrap(std::string_view prefix, std::string_view indent, std::string_view text);

// Half-open ranges [first, end) of lines, at most 44,000 units of lines each (one unit per line
// end), counting the "clip {} (continued):" header of a page that starts inside a block. A page
// always takes its first line. No lines: one empty page.
std::vector<std::pair<std::size_t, std::size_t>> pack(const std::vector<Line>& lines, const std::vector<Clip>& clips);
// The same with the clip number of each line's clip position given by `clip_at`.
std::vector<std::pair<std::size_t, std::size_t>> pack_lines(const std::vector<Line>& lines,
                                                            const std::function<std::uint64_t(std::size_t)>& clip_at);
// "clip {} (continued):"
std::string continued_header(std::uint64_t clip);

// The ids in decimal joined by ", ".
std::string list_ids(const std::vector<std::uint64_t>& ids);

// A clip's own time, rounded half up to a tenth: "m:ss.d" below an hour, "h:mm:ss.d" from it.
// Negative times read as 0; the rounding saturates at the 64-bit top.
std::string clip_time(std::int64_t ms);
std::string clip_span(std::int64_t start, std::int64_t end);

// ---- Numbers from records -------------------------------------------------------------
// Record numbers may be anything JSON holds (1e300, -2^63, 2^64 - 1): each is clamped into the
// signed 64-bit range before it becomes a whole number, and sums saturate.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);
// Rounded half away from zero and clamped; NaN reads as 0.
std::int64_t round_ms(double value);
// A JSON number as whole milliseconds (integers as they are, clamped; others rounded); nothing
// for a value that is not a number.
std::optional<std::int64_t> number_ms(const core::Json& value);
// An integer written without fraction or exponent that fits 64 signed bits.
std::optional<std::int64_t> exact_i64(const core::Json& value);
// The number as a double; nothing for a value that is not a number.
std::optional<double> number_of(const core::Json& value);

}  // namespace marlow::facts_digest
