// What cut_job.sh times: one multi-camera cut through the job (its frame and steps, with the
// staged node scripts and ffmpeg) of two camera files and a lav in a scratch data folder. No mic
// is tied to a camera, so the cut holds an angle and changes on pauses: a piece every few
// seconds. Prints the job's end state, its wall time and its film's length on standard error;
// the exit status is 0 only when the job ended "done".
//   cut-job-tool SIDECAR_DIR DATA_DIR CAMERA_1 CAMERA_2 LAV
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "jobs/cut_job.hpp"
#include "jobs/cut_plan.hpp"
#include "jobs/registry.hpp"

using namespace marlow;
using namespace marlow::editor_multicam;
using core::Json;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: cut-job-tool SIDECAR_DIR DATA_DIR CAMERA_1 CAMERA_2 LAV\n");
    return 2;
  }
  const std::string project = "bench";
  std::vector<Entry> entries;
  for (int i = 3; i < 6; ++i) {
    const auto st = stat(argv[i]);
    if (!st) {
      std::fprintf(stderr, "cut-job-tool: %s is not a file\n", argv[i]);
      return 2;
    }
    Entry e;
    e.token = new_id();
    e.kind = "source";
    e.path = argv[i];
    e.name = argv[i];
    e.bytes = st->first;
    e.mtime_ms = st->second;
    e.facts = Json{{"ok", true}, {"has_audio", true}, {"has_video", i < 5}};
    if (i < 5) {
      e.facts["width"] = 1280;
      e.facts["height"] = 720;
    }
    entries.push_back(e);
  }
  if (!with_registry(argv[2], project, [&](std::vector<Entry>& list) {
        list = entries;
        return Json(nullptr);
      })) {
    std::fprintf(stderr, "cut-job-tool: the registry could not be written\n");
    return 1;
  }
  CutRequest r;
  r.project_id = project;
  r.cameras = {entries[0].token, entries[1].token};
  r.mics = {entries[2].token};
  auto plan = plan_cut(entries, project, r);
  if (!plan) {
    std::fprintf(stderr, "cut-job-tool: %s\n", plan.error().sentence.c_str());
    return 1;
  }
  Runtime rt;
  rt.node = "node";
  rt.ffmpeg = "ffmpeg";
  rt.ffprobe = "ffprobe";
  rt.sidecar_dir = argv[1];
  rt.data_dir = argv[2];
  rt.env = {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}, {"TRIMHALL_WHISPER_MODEL", ""}};
  const auto started = std::chrono::steady_clock::now();
  const auto [state, result] = run_job(rt, *plan, new_id(), std::make_shared<Controls>());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::fprintf(stderr, "state %s wall_s %.1f duration_ms %s\n", state.c_str(), seconds,
               result.value("duration_ms", Json(nullptr)).dump().c_str());
  if (state != "done") std::fprintf(stderr, "%s\n", result.dump().c_str());
  return state == "done" ? 0 : 1;
}
