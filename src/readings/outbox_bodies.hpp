// The two part bodies the outbox offers for a project media, built from its facts record alone:
// the media facts body (ids, length, analyzer versions and the timed lists of five tracks, every
// time checked and every list bounded by the file's length) and the measured body (the raw
// numbers of the five measured tracks with their grid stamps, lists cut to a limit). Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::readings {

// Why a record gives no media facts body.
inline constexpr std::string_view NO_PROJECT_ID = "no project id";
inline constexpr std::string_view NO_MEDIA_ID = "no media id";
inline constexpr std::string_view NO_SOURCE_HASH = "no source hash";
inline constexpr std::string_view IDS_REFUSED = "ids the server would refuse";
inline constexpr std::string_view LENGTH_UNKNOWN = "the file's length is unknown";

inline constexpr std::int64_t MAX_DURATION_MS = 86'400'000;
inline constexpr std::size_t MAX_WORDS = 120'000;
inline constexpr std::size_t MEASURED_CHANNELS = 64;
inline constexpr std::size_t PIXELPROBE_TEXTS = 8;
inline constexpr std::size_t PIXELPROBE_TEXT_CHARS = 120;

// A floating JSON number (written with its ".0" when whole); null when not finite.
core::Json f(double value);
// Energy samples (one per hop) as 250 ms bins of their mean clamped to 0..1, at most
// ceil(duration / 250) + 4 of them; empty when there are no samples or the hop is not positive.
std::vector<double> loudness_values(const std::vector<double>& energy, std::int64_t duration_ms, double hop_seconds);

// The media facts body with loudness values kept to `places` decimal places and every
// `stride`-th onset (0 acts as 1), or one of the five reasons above.
core::Result<core::Json> media_facts_body(const core::Json& record, std::int32_t places, std::uint64_t stride);

// The measured body with every list cut to `limit` (the channel list to 64 whatever the limit).
core::Json measured_body(const core::Json& record, std::size_t limit);

}  // namespace marlow::readings
