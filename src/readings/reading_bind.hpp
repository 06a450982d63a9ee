// Binding a reading to project media: the pair (project, media) is remembered in the reading,
// then the media's facts record and transcript are written from it. A record that is current and
// describes the same file is kept when it already holds every track of the reading, else the
// reading's tracks are merged over it (its other tracks keep their analyzer versions); a record
// of another file is replaced whole. Plain blocking functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "readings/reading_run.hpp"

namespace marlow::readings {

inline constexpr std::string_view BIND_INVALID_IDS = "invalid project or media id";
inline constexpr std::string_view NO_SUCH_READING = "no such reading";
inline constexpr std::string_view NOT_READ_BACK = "the reading could not be read back";
inline constexpr std::string_view FACTS_NOT_KEPT = "the clip's facts could not be kept on this computer";

// The five tracks a reading must hold (any status) before it is bound.
inline constexpr std::string_view REQUIRED_TRACKS[] = {"transcribe", "prosody", "audio_energy", "semantics", "shots"};

// Under the store turn: re-reads the reading and appends {"media_id","project_id"} to its "bound"
// list unless it is there (a "bound" of another type is left alone), then writes it whole. A
// reading that no longer reads is left untouched.
core::Status remember_bind(const std::filesystem::path& reading, std::string_view project_id,
                           std::string_view media_id);

// The media facts record made from a reading, or none when it lacks "source_sha256" (a string),
// "source_bytes" (unsigned), "file" or a "tracks" object. Names outside the thirteen are dropped.
std::optional<core::Json> facts_from_reading(const core::Json& reading, std::string_view project_id,
                                             std::string_view media_id, std::uint64_t created_at_ms);
// The transcript record made from the reading's "ok" transcribe entry, or none.
std::optional<core::Json> transcript_from_reading(const core::Json& reading, std::string_view project_id,
                                                  std::string_view media_id, std::uint64_t created_at_ms);

// "written", "kept" or "pending", or a failure sentence. When it writes a record without a
// transcript, a stored transcript of another file is removed: its words do not belong to the
// file the record now describes.
core::Result<std::string> bind(const std::filesystem::path& data, const std::string& sha256,
                               const std::string& project_id, const std::string& media_id);
// Binds each remembered pair of the reading again, in order; the pairs answered "written".
std::vector<std::pair<std::string, std::string>> bind_remembered(const std::filesystem::path& data,
                                                                 const std::string& sha256);

// bind and bind_remembered, as the job's body takes them.
Binder machine_binder();

}  // namespace marlow::readings
