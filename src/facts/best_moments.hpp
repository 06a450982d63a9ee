// The best moments of one clip's facts record: at most eight stretches worth showing first, each
// scored 0 to 100 from loudness, a crowd reaction, pace of speech, cuts or busy sound and hook
// words. Candidates are the spoken sentences and the loud highlights between them; black
// picture is cut out of them. A pure function of the record: it measures, it does not judge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace marlow::facts_digest {

struct Moment {
  std::vector<std::string> reasons;  // in the order of the scoring steps
  std::optional<std::string> quote;  // a sentence window's first 14 words, cleaned
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::uint32_t score = 0;
  bool operator==(const Moment&) const = default;
};

inline constexpr std::size_t MAX_MOMENTS = 8;

// Most exciting first; equal scores earliest first. Empty without an "audio_energy" or
// "prosody" track of status "ok".
std::vector<Moment> moments_of(const core::Json& record);

// The value at position round(p * (count - 1)) of the finite values sorted ascending (values
// that are not finite take no place); 0 when there are none.
double percentile(std::vector<double> values, double p);

}  // namespace marlow::facts_digest
