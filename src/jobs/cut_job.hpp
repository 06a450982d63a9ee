// The automatic multi-camera cut (or sync) as one job: the command editor_multicam_cut checks the
// request against the project's registry and starts the job on a thread of its own; the job's
// frame sets its deadline, announces it, prunes old job folders, runs the steps, decorates and
// records the result and cleans its folder (a job that did not end "done" keeps only job.json).
// The steps hand the picked files (through their links) to the engine, read its edit back with
// its sources pointed at the picked files, render it, take the interchange timeline and subtitles
// only from inside the job folder, fit the upload copy and register what was made.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/caller.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "jobs/child_run.hpp"
#include "jobs/cut_plan.hpp"
#include "jobs/editor_multicam.hpp"
#include "jobs/job_table.hpp"
#include "jobs/outputs.hpp"
#include "jobs/registry.hpp"

namespace marlow::platform {
class Webshell;
}

namespace marlow::editor_multicam {

inline constexpr std::string_view CUT_STAGE = "multicam";
inline constexpr const char* EDIT_MARKER = "__ANGLECUT_EDIT__";
inline constexpr const char* RENDER_MARKER = "__PROGRAM_RENDER__";
inline constexpr const char* PREMIERE_MARKER = "__PREMIERE_XML__";
// The largest edit document read back from the engine.
inline constexpr std::size_t MAX_EDIT_DOCUMENT_BYTES = 64u << 20;
inline constexpr const char* NOT_STARTED = "the cut could not be started";

// An end state and the result object.
using JobEnd = std::pair<std::string, core::Json>;

// The ordered steps of one job, on its thread. Everything outside the job folder it touches is
// the project's links and, at the end, its registry.
JobEnd run_steps(const Runtime& rt, const CutPlan& plan, std::string_view job_id, const JobCtl& ctl,
                 const JobPaths& paths, std::chrono::steady_clock::time_point deadline,
                 const UploadLimits& limits = {});

// The job's frame around the steps: limit, events, pruning, decoration, clean-up, job.json.
JobEnd run_job(const Runtime& rt, const CutPlan& plan, std::string_view job_id, const JobCtl& ctl,
               const UploadLimits& limits = {});

// Starts `body` on a thread of its own; false when no thread could be started.
using ThreadStarter = std::function<bool(std::function<void()> body)>;
// A long-lived thread of the runtime's: the quit, which has cancelled the jobs first, waits (within
// its bound) for the job to write its end.
bool job_thread(std::function<void()> body);

// Registers the job and starts its thread (which ends with `finish`); the job id, the busy
// refusal, or "engine_failed" when no thread could be started (the row then ends "failed").
core::Result<std::string, Refusal> start_job(Runtime rt, CutPlan plan, const ThreadStarter& start = job_thread,
                                             const UploadLimits& limits = {});

// The command with its runtime maker and thread starter given: gate, runtime, registry, plan,
// start; {"job_id","ok":true,"state":"running"}.
using RuntimeMaker = std::function<core::Result<Runtime, Refusal>(const fs::path& data_dir)>;
core::Result<core::Json, Refusal> cut_command(const core::Caller& caller, const CutRequest& request,
                                              const RuntimeMaker& make_runtime, const ThreadStarter& start = job_thread,
                                              const UploadLimits& limits = {});

core::Result<core::Json, Refusal> editor_multicam_cut(
    platform::Webshell& shell, const core::Caller& caller, const std::string& project_id,
    const std::vector<std::string>& cameras, const std::optional<std::vector<std::string>>& mics,
    const std::optional<core::Json>& mic_cameras, std::optional<bool> read_faces, std::optional<bool> read_presence,
    const std::optional<std::string>& wide_camera, const std::optional<std::string>& tighten,
    const std::optional<std::string>& mode);

}  // namespace marlow::editor_multicam
