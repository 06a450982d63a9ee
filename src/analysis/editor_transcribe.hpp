// The editor page's clip transcripts: `editor_transcribe` finds or makes the transcript record of
// one project media (the clip's source through the audio cache, the spine's transcribe analyzer
// under the heavy-analysis lock, the record written whole), and `editor_transcript_get` answers
// a stored record or null.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "analysis/editor_transcript.hpp"

namespace marlow::platform {
class Webshell;
}

namespace marlow::editor_transcript {

inline constexpr const char* TRANSCRIBE_STAGE = "editor-transcribe";
inline constexpr const char* INVALID_IDS = "invalid project or media id";

// What one transcription stands on; the command fills it from this machine, tests from theirs.
struct TranscribeSetting {
  std::filesystem::path data;  // the application data folder
  std::function<core::Result<std::filesystem::path>()> cache_root;
  std::filesystem::path resources;              // the tools' resources root
  std::string speech_model;                     // may name a missing file: the analyzer says so
  std::function<void(const core::Json&)> emit;  // "native-progress" payloads
};

// The stored record, or null. Refuses ids that fail valid_id.
core::Result<core::Json> transcript_get_in(const std::filesystem::path& data, const std::string& project_id,
                                           const std::string& media_id);

// The body of editor_transcribe. Runs on a blocking thread; waits for the heavy-analysis lock and
// answers only after giving it back. Once "start" went out, every failure also sends "failed".
core::Result<TranscribeResult> transcribe_in(const TranscribeSetting& setting, const std::string& project_id,
                                             const std::string& media_id, const std::string& key,
                                             const std::string& url, bool force);

// The commands.
core::Result<core::Json> editor_transcript_get(const std::string& project_id, const std::string& media_id);
core::Result<TranscribeResult> editor_transcribe(platform::Webshell& shell, const std::string& project_id,
                                                 const std::string& media_id, const std::string& key,
                                                 const std::string& url, const std::optional<bool>& force);

}  // namespace marlow::editor_transcript
