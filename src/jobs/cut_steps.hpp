// The steps of a multi-camera job that need no child: the argument lists of the engine, the
// render and the interchange timeline, and the rewrite of the edit document's sources from the
// job's links back to the picked files.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "jobs/cut_plan.hpp"
#include "jobs/registry.hpp"

namespace marlow::editor_multicam {

namespace fs = std::filesystem;

// "M1L=S2,M2=S3": each tie as mic position, channel, "=", camera position (both from 1).
std::string mic_cameras_arg(const std::vector<Tie>& ties);

// anglecut_edit.mjs and its arguments, given the link paths of the cameras and microphones.
std::vector<std::string> edit_args(const CutPlan& plan, const fs::path& sidecar_dir, const JobPaths& paths,
                                   const std::vector<std::string>& camera_links,
                                   const std::vector<std::string>& mic_links);
std::vector<std::string> render_args(Canvas canvas, const fs::path& sidecar_dir, const JobPaths& paths,
                                     bool captions_present);
std::vector<std::string> premiere_args(Canvas canvas, const fs::path& sidecar_dir, const JobPaths& paths);

// A cut may run 8 x its longest file, within 1,800 s and 21,600 s; a sync its longest file plus
// 300 s. Saturates: no claimed length overflows.
std::chrono::milliseconds time_limit(const CutPlan& plan);
// start + limit, or the clock's last instant when that would overflow.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point start,
                                                     std::chrono::milliseconds limit);

// A path a child named as its output, accepted only when its lexically normal form lies inside
// the job folder and every component from the folder down is reached without a link, the last
// one a regular file. The normal path, or nothing.
std::optional<fs::path> job_file(const fs::path& job_dir, std::string_view named);

// Points each source whose "localPath" is a link of the job at the picked file itself; the count.
std::size_t rewrite_sources(core::Json& document, const std::map<std::string, std::string>& link_map);

}  // namespace marlow::editor_multicam
