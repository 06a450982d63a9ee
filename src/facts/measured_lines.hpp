// The measured numbers of a media facts record as short plain-English lines for the clip facts
// digest: frame rate, sound against picture, colour, sound channels (conform facts), the picture's
// size, orientation and bars (picture facts), then camera moves, the span lines and the colours
// (motion facts). Pure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace marlow::measured_lines {

using Line = std::pair<std::string, std::string>;  // (lead, text)

// The lines worth saying, the header pair first; empty when nothing measured is worth saying.
std::vector<Line> measured_lines(const core::Json& record);

// The value as a double when it is a JSON number whose double is finite.
std::optional<double> num(const core::Json* value);

// A double in its shortest form that reads back as the same double, never with an exponent, a
// whole value without a fractional part (30, 29.97, 0.0000001). Non-finite values read 0.
std::string plain_number(double value);
// A millisecond count as m:ss.t, or h:mm:ss.t from an hour on (the tenth rounded to nearest).
std::string clock(std::int64_t ms);
// A time value as a whole millisecond count: an integer that fits, or a finite floating value
// rounded half away from zero that fits; none for anything else.
std::optional<std::int64_t> whole_ms(const core::Json* value);
// The first 12 spans worded (spans that cannot be worded are dropped), then "and N more" when
// there are more than 12, joined with ", "; none when the list is missing, not a list or empty.
std::optional<std::string> span_list(const core::Json* spans,
                                     const std::function<std::optional<std::string>(const core::Json&)>& word);

}  // namespace marlow::measured_lines
