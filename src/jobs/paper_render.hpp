// The end both paper-edit cuts share: the cut document an engine wrote is pointed back at the
// picked files, rendered by render_program.mjs into cut.mp4 under the job's deadline, measured
// and registered as a finished cut known to the page by a token. Also the upload verdict, the
// lines that say what was made, and the answers of a finished paper cut and join (and of a paper
// cut the engine refused). Runs on the job's thread.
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
#include "jobs/child_run.hpp"
#include "jobs/cut_plan.hpp"
#include "jobs/editor_multicam.hpp"
#include "jobs/job_table.hpp"

namespace marlow::editor_paper_edit {

namespace fs = std::filesystem;

inline constexpr std::uint64_t UPLOAD_MAX_MS = 3'600'000;
inline constexpr std::uint64_t UPLOAD_MAX_BYTES = 419'430'400;
inline constexpr std::size_t MAX_PROBLEMS = 50;

// An object with its keys in alphabetical order.
core::Json sorted(std::map<std::string, core::Json> members);
// Scrubbed, then cut to its first `max` Unicode scalar values.
std::string scrubbed_head(std::string_view text, const std::vector<editor_multicam::KnownFile>& known, std::size_t max);

struct Made {
  std::string token;
  std::uint64_t duration_ms = 0;
  std::uint64_t bytes = 0;
};

struct RenderJob {
  const editor_multicam::Runtime* rt = nullptr;
  fs::path data_dir;
  std::string project_id;
  std::string job_id;
  editor_multicam::JobCtl ctl;
  fs::path job_dir;
  std::chrono::steady_clock::time_point deadline;
  editor_multicam::Canvas canvas;
  std::map<std::string, std::string> source_map;  // link path -> picked file
  std::vector<editor_multicam::KnownFile> known;
  std::string entry_name;  // "Paper edit cut.mp4", "Joined clips.mp4"
};

std::variant<Made, std::pair<std::string, core::Json>> render_and_register(const RenderJob& job);

// The film's length: the facts' duration when known, else the render answer's verified length.
std::uint64_t film_ms(const core::Json& facts, const core::Json& answer);
// None when the editor may take the film; else "too_long" (length first) or "too_big".
std::optional<std::string> upload_why(std::uint64_t duration_ms, std::uint64_t bytes);
void made_lines(std::vector<std::string>& lines, std::uint64_t duration_ms, const std::optional<std::string>& why);

// The failed result of an engine's refusal of a paper edit, with its problems.
std::pair<std::string, core::Json> paper_refusal(const core::Json& answer,
                                                 const std::vector<editor_multicam::KnownFile>& known);
core::Json nomination_row(const core::Json& element, const std::vector<editor_multicam::KnownFile>& known);
core::Json cut_result(std::string_view units_job, editor_multicam::Canvas canvas, const core::Json& answer,
                      const std::vector<editor_multicam::KnownFile>& known, const Made& made);
core::Json join_result(std::size_t clips, editor_multicam::Canvas canvas, const core::Json& answer,
                       const std::vector<editor_multicam::KnownFile>& known, const Made& made);

}  // namespace marlow::editor_paper_edit
