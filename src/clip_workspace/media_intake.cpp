/*
 * Answers what a media file contains and lets the user choose files. The facts come from the
 * ingest preflight in two forms: a flat record, where a verdict that is not ok turns into an
 * error, and the full verdict as JSON, where it is still a normal answer. The panel commands treat
 * a cancelled choice as success with an empty value.
 */
#include "clip_workspace/media_intake.hpp"

#include <exception>

#include <fmt/format.h>

#include "core/text.hpp"
#include "runtime/resources.hpp"
#include "runtime/runtime_health.hpp"
#include "clip_workspace/picture_tool_commands.hpp"

namespace marlow::clip_workspace {

using core::Json;

Json ProbeResult::to_json() const {
  Json j = Json::object();
  j["duration_ms"] = duration_ms;
  j["width"] = width;
  j["height"] = height;
  j["has_audio"] = has_audio;
  j["rotation"] = rotation;
  j["fps_num"] = fps_num;
  j["fps_den"] = fps_den;
  j["vfr"] = vfr;
  j["fps_plausible"] = fps_plausible;
  j["notes"] = notes;
  return j;
}

// Flattens the verdict's optional parts into plain numbers, with 0 for what is unknown. An ok
// verdict of 90000 ms without video gives that duration, a size of 0 by 0 and a rate of 0/0, so
// test fps_den before dividing by it.
core::Result<ProbeResult> probe_result_of(const ingest_preflight::IngestVerdict& verdict, const std::string& path) {
  if (!verdict.ok) {
    if (verdict.refusal) return core::err(*verdict.refusal);
    return core::err("could not read " + core::glance(core::to_valid_utf8(path), 4096));
  }
  ProbeResult r;
  r.duration_ms = verdict.duration_ms.value_or(0);
  r.has_audio = verdict.has_audio;
  if (const auto& v = verdict.video) {
    r.width = v->display_width;
    r.height = v->display_height;
    r.rotation = v->effective_rotation;
    r.fps_num = v->fps_num.value_or(0);
    r.fps_den = v->fps_den.value_or(0);
    r.vfr = v->vfr;
    r.fps_plausible = v->fps_plausible;
  }
  // Outside the video branch, so notes are kept for a file with sound only.
  for (const auto& note : verdict.notes) r.notes.push_back(note.text);
  return r;
}

core::Result<ProbeResult> probe_media_with(const std::string& path, const std::string& ffprobe,
                                           const ingest_preflight::ProbeOptions& options) {
  if (!regular_file(path)) return core::err(file_not_found(path));
  return probe_result_of(ingest_preflight::preflight_path(path, ffprobe, options), path);
}

core::Result<Json> trimhall_probe_media(const std::string& path) {
  // Tested before the tool is looked up and the probe started; probe_media_with tests again, which
  // covers direct callers and a file that vanished in between.
  if (!regular_file(path)) return core::err(file_not_found(path));
  const std::string ffprobe = runtime::resolve_tool(runtime::FFPROBE_VAR, "ffprobe");
  auto r = joined("probe", [&] { return probe_media_with(path, ffprobe); });
  if (!r) return core::err(r.error());
  return r->to_json();
}

// Makes no file test of its own: the path goes straight to the preflight, and a standard exception
// from there becomes an error text.
core::Result<std::string> trimhall_ingest_preflight(const std::string& path) {
  try {
    const std::string ffprobe = runtime::resolve_tool(runtime::FFPROBE_VAR, "ffprobe");
    return core::dump_compact(ingest_preflight::preflight_path(path, ffprobe).to_json());
  } catch (const std::exception& e) {
    return core::err(fmt::format("preflight join error: {}", e.what()));
  }
}

core::Result<Json> trimhall_pick_media(platform::Webshell& shell) {
  auto paths = joined("pick", [&] { return runtime::open_panel(shell, PICK_ONE_MESSAGE, false); });
  if (!paths) return core::err(paths.error());
  // front() needs a non-empty list, so the empty case is answered first.
  return Json(paths->empty() ? std::string() : paths->front());
}

// An empty text still counts as a given purpose and is refused; only a missing one falls back to
// the angles.
core::Result<std::string> pick_many_message(const std::optional<std::string>& purpose) {
  if (!purpose || *purpose == "angles") return std::string(PICK_ANGLES_MESSAGE);
  if (*purpose == "import") return std::string(PICK_IMPORT_MESSAGE);
  return core::err("no Open panel is made for that purpose");
}

core::Result<Json> trimhall_pick_media_multi(platform::Webshell& shell, const std::optional<std::string>& purpose) {
  auto message = pick_many_message(purpose);
  if (!message) return core::err(message.error());
  auto paths = joined("pick", [&] { return runtime::open_panel(shell, *message, true); });
  if (!paths) return core::err(paths.error());
  return Json(*paths);
}

}  // namespace marlow::clip_workspace
