// The speaker diarization gate: who speaks when is answered by the outside sidecar `speakers`,
// which is slow and heavy, so one diarization runs at a time and exports push it aside. An
// export that starts kills the running diarizer (its whole process group) and keeps new runs out
// until every export has ended; a run tells a child killed for an export from one stopped by its
// caller. The model's files are checked by size against a manifest compiled into the program
// before anything starts. The diarizer lock is held for a whole run; the live lock only for
// short checks, spawns, polls and kills, and never while waiting for the diarizer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/facts_child.hpp"
#include "core/result.hpp"

namespace marlow::perception_spine {

inline constexpr std::string_view SPEAKERS_MARKER = "__TRIMHALL_SPEAKERS__";
inline constexpr std::chrono::milliseconds SPEAKERS_POLL{50};

struct SpeakerModelFile {
  std::string path;  // relative to the model folder
  std::uint64_t size = 0;
};

struct SpeakerModel {
  std::string revision;  // its first 12 characters go into every speakers record key
  std::string dir;       // the folder under <resources>/models
  std::vector<SpeakerModelFile> files;
};

// The compiled-in manifest, read once; nothing when it is unreadable.
const std::optional<SpeakerModel>& speaker_model();
// The same reading from any text.
std::optional<SpeakerModel> speaker_model_from(std::string_view text);

// One diarization of the source: checks, the sound (the source itself when it is a .wav, else a
// 16 kHz mono extract into the scratch folder), the diarizer lock (waited for, or given up at
// once), the sidecar polled every 50 ms, and its answer line. Answers the answer's JSON text as
// printed, or one sentence.
core::Result<std::string> run_speakers(const std::filesystem::path& resources, const std::filesystem::path& source,
                                       const std::filesystem::path& scratch, const Observer& observer,
                                       const std::function<bool()>& keep_going, bool wait_for_speakers);

// True while an export is in progress.
bool speakers_paused();
// Counts an export, kills every running diarizer and marks its run evicted; waits for nothing.
void evict_speakers_for_export();
// Ends one export's count (never below zero).
void release_speakers_after_export();

}  // namespace marlow::perception_spine
