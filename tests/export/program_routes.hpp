// The paper cut's and the multi-camera cut's render (one renderer of Program documents) as their
// jobs run it, for the export tables: a Program document of a cut list over one file, and the two
// render steps over such a document, each answering the film it made or the sentence it ended with;
// and the Trimhall's quick clip of a window.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "clip_workspace/native_clip.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "jobs/child_run.hpp"
#include "jobs/cut_steps.hpp"
#include "jobs/paper_render.hpp"
#include "support/testkit.hpp"

namespace marlow::program_routes {

// A Program document of a cut list over one file at `fps` (whole milliseconds); `Clip` has `in`,
// `out` and `t0` in seconds. `grouped`: as the multi-camera cut writes it, every clip an angle of
// one group whose sound is read from its microphone member (the file again); otherwise as the
// paper cut writes it, each clip playing its own sound.
template <typename Clip>
core::Json program_doc(const std::filesystem::path& source, const std::vector<Clip>& clips, double fps, int channels,
                       bool grouped) {
  core::Json doc = {{"v", 2}, {"timebase", {{"fps", fps}, {"unit", "ms"}}}};
  doc["sources"] =
      core::Json::array({{{"id", "f"}, {"localPath", source.string()}, {"kind", "video"}, {"channels", channels}}});
  if (grouped) {
    doc["sources"].push_back(
        {{"id", "mic"}, {"localPath", source.string()}, {"kind", "audio"}, {"channels", channels}});
    doc["groups"] = core::Json::array(
        {{{"id", "g"},
          {"members",
           core::Json::array({{{"sourceId", "f"}, {"offsetMs", 0}},
                              {{"sourceId", "mic"}, {"offsetMs", 0}, {"audio", {{"track", 0}, {"gainDb", 0}}}}})}}});
  }
  core::Json list = core::Json::array();
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const auto& c = clips[i];
    core::Json clip = {{"id", fmt::format("c{}", i + 1)},
                       {"sourceId", "f"},
                       {"srcIn", std::round(c.in * 1000)},
                       {"srcOut", std::round(c.out * 1000)},
                       {"t0", std::round(c.t0 * 1000)}};
    if (grouped) {
      clip["group"] = "g";
      clip["angle"] = "f";
    }
    list.push_back(clip);
  }
  doc["clips"] = list;
  return doc;
}

// The two render steps over the staged scripts, their jobs kept under `data` for `project`, each
// film drawn on `canvas`.
struct Renderer {
  std::filesystem::path data;
  std::string project;
  editor_multicam::Canvas canvas;
  editor_multicam::Runtime rt;

  Renderer(std::filesystem::path data_dir, std::string project_id, editor_multicam::Canvas size)
      : data(std::move(data_dir)), project(std::move(project_id)), canvas(size) {
    std::filesystem::create_directories(data);
    rt.node = "node";
    rt.ffmpeg = "ffmpeg";
    rt.ffprobe = "ffprobe";
    rt.sidecar_dir = testkit::stage_dir() / "lib/marlow/resources/trimhall/sidecar";
    rt.data_dir = data;
    rt.env = {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
              {"TRIMHALL_FFMPEG_BIN", "ffmpeg"},
              {"TRIMHALL_FFPROBE_BIN", "ffprobe"}};
  }

  // The paper cut's render step over `doc`: the film it registered, or the sentence it ended with.
  core::Result<std::filesystem::path> paper_cut(const core::Json& doc) {
    const std::string job_id = editor_multicam::new_id();
    const auto paths = editor_multicam::job_paths(data, project, job_id);
    std::filesystem::create_directories(paths.tmp);
    testkit::write_file(paths.dir / "cut.json", doc.dump());
    editor_paper_edit::RenderJob job;
    job.rt = &rt;
    job.data_dir = data;
    job.project_id = project;
    job.job_id = job_id;
    job.ctl = std::make_shared<editor_multicam::Controls>();
    job.job_dir = paths.dir;
    job.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    job.canvas = canvas;
    job.entry_name = "Paper edit cut.mp4";
    auto made = editor_paper_edit::render_and_register(job);
    if (auto* end = std::get_if<std::pair<std::string, core::Json>>(&made)) return core::err(end->second.dump());
    return paths.dir / "cut.mp4";
  }

  // The multi-camera cut's render step over `doc`, with the arguments the job gives it.
  core::Result<std::filesystem::path> multicam_cut(const core::Json& doc) {
    const std::string job_id = editor_multicam::new_id();
    const auto paths = editor_multicam::job_paths(data, project, job_id);
    std::filesystem::create_directories(paths.tmp);
    testkit::write_file(paths.program_json, doc.dump());
    const auto args = editor_multicam::render_args(canvas, rt.sidecar_dir, paths, false);
    const auto ran = editor_multicam::run_child_as(rt, {rt.node, args, paths.tmp, job_id, "render", "multicam"},
                                                   std::make_shared<editor_multicam::Controls>(),
                                                   std::chrono::steady_clock::now() + std::chrono::minutes(10));
    const auto* done = std::get_if<editor_multicam::Ran>(&ran);
    if (done == nullptr) return core::err(std::string("the render did not end by itself"));
    const auto answer = editor_multicam::last_marked(done->stdout_text, "__PROGRAM_RENDER__");
    if (!answer || !answer->value("ok", false)) return core::err(answer ? answer->dump() : done->stderr_text);
    return paths.cut_mp4;
  }
};

// The Trimhall's quick clip of `source` from `start_ms` to `end_ms` on a `width` x `height` canvas,
// written at `out`.
inline core::Result<native_clip::RenderOutcome> quick_clip(const std::filesystem::path& source, double start_ms,
                                                           double end_ms, int width, int height,
                                                           const std::filesystem::path& out) {
  native_clip::FastClipRequest request;
  request.src_path = source.string();
  request.start_ms = start_ms;
  request.end_ms = end_ms;
  request.canvas_width = width;
  request.canvas_height = height;
  auto canvas = native_clip::check_request(request);
  if (!canvas) return core::err(canvas.error());
  return native_clip::render_native(request, *canvas, out);
}

}  // namespace marlow::program_routes
