// The answer a finished multi-camera job leaves for the page: machine-readable fields (tokens of
// the made files, counts, flags, timings) and "done", plain sentences in a fixed order about what
// lined up, what was left out and why, how the mics were backed up and levelled, how the cut
// followed the speaker, empty chairs, tightening and what was made. Pure: no file, event or lock.
// No input makes it fail or put a path in front of the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "jobs/cut_plan.hpp"
#include "jobs/editor_multicam.hpp"
#include "jobs/outputs.hpp"

namespace marlow::editor_multicam {

// "camera 2", "mic 1, left channel", "mic 3, channel 12": the role text, the position (from 1)
// of the first entry with the token in the cameras (role "camera") or the mics (any other role),
// 0 when absent, and the channel.
std::string who(const CutPlan& plan, std::string_view token, std::string_view role,
                const std::optional<std::string>& part);

// Minutes and seconds of a millisecond count, rounded to the second: "1:00", "62:05".
std::string mmss(std::uint64_t ms);

// The microphones the engine read that no lined-up camera is tied to:
// [{"key","mic","part"}], empty without microphones.
core::Json camera_taps(const CutPlan& plan, const core::Json& edit);

struct BackupLines {
  std::vector<std::string> sentences;
  std::uint64_t swaps = 0;
  std::uint64_t matched = 0;
};
// The sentences about the engine's "mic_backup": choices, fallbacks, loudness, limits.
BackupLines backup_lines(const CutPlan& plan, const core::Json& edit, const std::vector<KnownFile>& known);

struct EmptyChairs {
  std::vector<std::string> sentences;
  core::Json record;  // {"checked",...}
};
EmptyChairs empty_chairs(const CutPlan& plan, const core::Json& edit);

// The job's answer. `render` is null for a sync-only job, whose outputs are empty.
core::Json page_result(const CutPlan& plan, const core::Json& edit, const core::Json& render, const Outputs& outputs,
                       const std::vector<KnownFile>& known);

}  // namespace marlow::editor_multicam
