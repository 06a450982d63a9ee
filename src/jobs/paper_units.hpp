// The units job's describer and its answer. Describer: whether this machine can describe
// pictures (the record the page reads, with a sentence on what to do), the sight the job starts
// its model with, the hold check that makes describing wait (an export, heat, other model work;
// never power), and the descriptions step: each clip through the analysis spine's "descriptions"
// analyzer, its outcome a count of described shots or a reason word, its progress forwarded,
// the descriptions written back into facts.json once. Answer: the clip rows, the lines the person
// reads, the undescribed note and the clips' names written into the engine's summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "analysis/analyzer_runs.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "jobs/child_run.hpp"
#include "jobs/registry.hpp"
#include "analysis/frame_describer.hpp"
#include "models/local_model.hpp"
#include "models/local_planner.hpp"

namespace marlow::editor_paper_edit {

namespace fs = std::filesystem;

// ---- the describer ----

// What the hold check reads; the real values come from the model server, the machine, the
// warm-up and the spine's reading counter.
struct HoldInputs {
  bool exporting = false;
  bool hot = false;
  bool warming = false;
  std::uint32_t reads = 0;
};
std::optional<frame_describer::Hold> hold_from(const HoldInputs& in);
HoldInputs hold_inputs_now();

struct Sight {
  local_planner::Launch launch;
  local_planner::Manager* manager = nullptr;
  std::function<std::optional<frame_describer::Hold>()> hold;
};

// The launch of this machine's vision model with its projector, the manager (its reaper
// started), the hold check; none without a launch or a projector.
std::optional<Sight> app_sight();
// The record for the page, from the model's state and the size of its files.
core::Json describer_of(const local_model::ModelState& state, std::uint64_t bytes);
// "2.95 GB" for 2,951,255,968 bytes.
std::string size_text(std::uint64_t bytes);
// The record's "how" when "available" is false; none otherwise.
std::optional<std::string> describer_how(const core::Json& record);
// The record the command plans with: a record that says available without a sight is replaced.
core::Json settled_describer(const std::optional<Sight>& sight, core::Json record);
// The describer the spine is handed for one clip.
std::shared_ptr<const frame_describer::Context> describe_clip(const Sight& sight, std::int64_t clip_ms,
                                                              std::string seed);

// The analysis spine as the descriptions step calls it: (resources, spine folder, source path,
// progress, options with the keep-going test and the describer, seed) -> the perception
// document's JSON text, or one sentence.
using SpineCall = std::function<core::Result<std::string>(
    const fs::path& resources, const fs::path& spine_dir, const std::string& source,
    const perception_spine::Observer& observer, const perception_spine::RunOptions& options,
    const std::optional<std::string>& seed)>;
SpineCall real_spine();

// One clip's outcome.
struct Described {
  std::uint64_t count = 0;
  std::optional<std::string> why;  // "failed", "held", "no_length", "no_model", "unavailable"
};

struct DescribeRun {
  const editor_multicam::Runtime* rt = nullptr;
  const std::optional<Sight>* sight = nullptr;
  SpineCall spine;
  std::string job_id;
  editor_multicam::JobCtl ctl;
  std::chrono::steady_clock::time_point deadline;
  const std::vector<editor_multicam::Entry>* clips = nullptr;
  const std::vector<std::string>* link_paths = nullptr;
  fs::path facts_path;
};

// Per clip, or how the units steps end (stopped, or the write-back failed). `facts` gets the
// descriptions.
using DescribeAnswer = std::variant<std::vector<Described>, std::pair<std::string, core::Json>>;
DescribeAnswer describe_step(const DescribeRun& run, core::Json& facts);

// The reason word of a spine answer for one clip; none with the count when described, or the
// stop (true) when the spine said it was cancelled.
struct SpineVerdict {
  Described outcome;
  bool stop = false;
  std::optional<core::Json> descriptions;  // {"records","thinned"} to write into the clip's facts
};
SpineVerdict read_spine_answer(const core::Result<std::string>& answer, bool has_sight, bool stopping);

// ---- the answer ----

std::optional<std::string> display_name(const editor_multicam::Entry& entry);
// "C1", "C1 and C3", "C1, C3 and C4"; none when no clip has a reason.
std::optional<std::string> ids_said(const std::vector<std::optional<std::string>>& whys);
std::string with_undescribed(const std::string& summary, const std::vector<std::optional<std::string>>& whys,
                             const std::optional<std::string>& how);
std::string with_names(const std::string& text, const std::vector<editor_multicam::Entry>& clips);
core::Json units_result(const std::vector<editor_multicam::Entry>& clips, const core::Json& describer,
                        const core::Json& facts_answer, const core::Json& units_answer,
                        const std::vector<Described>& described, const std::string& summary);

}  // namespace marlow::editor_paper_edit
