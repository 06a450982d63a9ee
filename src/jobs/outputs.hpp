// The tail of a cut job after its render: the cut's verified length and size, which file the
// editor may upload (the cut itself, a smaller copy made here with ffmpeg under the job's deadline
// and cancel flag, or none, with the reason), and the entries of every made file in the project's
// registry. Owns Outputs, the record of what a cut job made, which the job's result reads.
// Runs on the job's own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "jobs/child_run.hpp"
#include "jobs/editor_multicam.hpp"
#include "jobs/job_table.hpp"
#include "jobs/registry.hpp"

namespace marlow::editor_multicam {

namespace fs = std::filesystem;

// The editor's upload limits, and the copy's budget inside them. A value, so that a small cut can
// be fitted under small limits.
struct UploadLimits {
  std::uint64_t max_bytes = 419'430'400;      // 400 MiB
  std::uint64_t max_duration_ms = 3'600'000;  // 60 minutes
  // 90 % of the size limit in bits: room for the container and the encoder missing its rate.
  std::uint64_t budget_bits = 3'019'898'880;
  std::uint64_t audio_bps = 320'000;      // kept for the copied sound
  std::uint64_t min_video_bps = 400'000;  // below this a copy is not worth watching
  std::uint64_t tolerance_ms = 100;       // how far the copy's length may stray from the cut's
};

inline constexpr const char* PARTIAL_COPY = ".cut.upload.partial.mp4";
inline constexpr const char* WHY_TOO_LONG = "too_long";
inline constexpr const char* WHY_TOO_BIG = "too_big";

struct Outputs {
  std::optional<fs::path> render;             // cut.mp4 once the render succeeded
  std::optional<fs::path> upload;             // the cut itself or its smaller copy
  std::optional<fs::path> premiere;           // the interchange timeline
  std::optional<fs::path> srt;                // the subtitles
  core::Json tightened;                       // null unless the engine said
  core::Json render_facts;                    // {"captions_burned","mix_out_lufs"} of the render, or null
  std::map<std::string, std::string> tokens;  // role -> registry token
  std::optional<std::string> upload_why;      // "too_long" or "too_big" when there is no upload file
  std::uint64_t duration_ms = 0;              // 0 when not known
  std::uint64_t bytes = 0;                    // 0 when cut.mp4 could not be read
  bool operator==(const Outputs&) const = default;
};

// The render answer's "verify"."duration_s", else its "duration_s", in whole milliseconds
// (halves away from zero, negatives 0, past the 64-bit range the largest value); 0 when neither
// is a number.
std::uint64_t verified_ms(const core::Json& render_answer);

// What the editor may upload, decided from the cut's length and size alone.
struct UseCut {};
struct MakeCopy {
  std::uint64_t video_bps;
};
struct NoUpload {
  std::string why;
};
using UploadChoice = std::variant<UseCut, MakeCopy, NoUpload>;
UploadChoice choose_upload(std::uint64_t duration_ms, std::uint64_t bytes, const UploadLimits& limits);

// ffmpeg's arguments for the copy: first picture stream re-encoded at the rate, first sound
// stream (when there is one) copied unchanged, the index up front.
std::vector<std::string> fit_args(const fs::path& source, const fs::path& output, std::uint64_t video_bps);

// Verification and the upload decision, after the render succeeded: fills render, bytes,
// duration_ms and upload or upload_why. Nothing when the job goes on; the job's end state and
// result when the copy was stopped (cancelled, past the deadline, ffmpeg not started), the
// partial copy removed.
std::optional<std::pair<std::string, core::Json>> fit_for_upload(const core::Json& render_answer, const Runtime& rt,
                                                                 const JobPaths& paths, std::string_view job_id,
                                                                 const JobCtl& ctl,
                                                                 std::chrono::steady_clock::time_point deadline,
                                                                 Outputs& outputs, const UploadLimits& limits = {});

// Enters every made file that is still there in the project's registry (one write, nothing when
// it would hold more than 2000 entries): role -> token, "upload" sharing the render's token when
// it is the same file.
core::Result<std::map<std::string, std::string>, Refusal> register_outputs(const fs::path& data_dir,
                                                                           std::string_view project_id,
                                                                           std::string_view job_id,
                                                                           const Outputs& outputs,
                                                                           const std::string& ffprobe);

}  // namespace marlow::editor_multicam
