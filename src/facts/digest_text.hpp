// The item lines of the clip facts digest: a clip's overview block and its full-facts block,
// the one-line form of a clip without facts, and the printed best moments.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "facts/digest_lines.hpp"

namespace marlow::facts_digest {

// The clip length, "length unknown" when "duration_ms" is not a 64-bit integer.
std::string length_of(const core::Json& record);
// "clip {}: {}." with the state's sentence.
Line one_line(std::size_t position, const Clip& clip);
// The overview block of a clip with facts; the one-line form for any other. `full_pages` is
// how many pages the clip's full facts fill when packed alone.
std::vector<Line> overview_lines(std::size_t position, const Clip& clip, std::size_t full_pages);
// The full-facts block of a clip with facts; the one-line form for any other.
std::vector<Line> detail_lines(std::size_t position, const Clip& clip);

// Makes the blocks a call will print of this clip (its overview block, or its full-facts block
// when `detail`) and lets go of its record: the text is the same, and a call over hundreds of
// long clips holds their lines, not their records.
void make_blocks(Clip& clip, std::size_t position, bool overview, bool detail);

// The measured facts of a record as (label, text) lines, in order: the readings module's
// measured lines.
std::vector<std::pair<std::string, std::string>> measured_lines_of(const core::Json& record);

}  // namespace marlow::facts_digest
