// The command `trimhall_render_clip_fast`: the native clip render inside an export scope, into a
// claimed name in Downloads or the scratch folder, recorded in the export ledger. Built into the
// shell's library with the ledger it writes.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/json.hpp"
#include "core/temp_dir.hpp"
#include "core/text.hpp"
#include "export/exports.hpp"
#include "platform/desktop/downloads_folder.hpp"
#include "platform/desktop/file_placement.hpp"
#include "platform/webshell.hpp"
#include "runtime/export_tracker.hpp"
#include "runtime/native_events.hpp"
#include "clip_workspace/native_clip.hpp"
#include "clip_workspace/render_paths.hpp"

namespace marlow::native_clip {

namespace fs = std::filesystem;
using core::Json;

core::Result<std::string> render_clip_fast_in(const std::string& req_json, const FastPlaces& places) {
  // Opened before anything else: every failure below ends an export that was not ok.
  export_tracker::ExportScope scope;
  auto request = read_request(req_json);
  if (!request) return core::err(request.error());
  auto canvas = check_request(*request);
  if (!canvas) return core::err(canvas.error());

  fs::path out;
  // The claimed name in Downloads, removed again unless the clip was put there, and only while it
  // is still the empty file claimed here.
  struct Claim {
    fs::path path;
    platform::desktop::FileIdentity id;
    bool kept = true;
    platform::desktop::NotedLeftover noted;  // a kill mid-render leaves it to the launch sweep
    ~Claim() {
      if (!kept) platform::desktop::remove_claim_if_empty(path, id);
    }
  } claim;
  if (request->scratch) {
    if (!places.temp_root) return core::err("scratch dir: " + places.temp_root.error());
    auto path = scratch_path_in(*places.temp_root, request->out_filename);
    if (!path) return core::err(path.error());
    out = *path;
  } else {
    if (!places.downloads) return core::err(places.downloads.error());
    auto claimed = clip_workspace::claim_out_path_in(*places.downloads, request->out_filename);
    if (!claimed) return core::err(claimed.error());
    ::close(claimed->fd);
    out = claimed->path;
    claim.path = out;
    claim.id = claimed->identity;
    claim.kept = false;
    claim.noted = platform::desktop::NotedLeftover(platform::desktop::LeftoverKind::Claim, out, claim.id);
  }

  const auto began = std::chrono::steady_clock::now();
  const auto tell = [&](Json v) {
    if (!places.emit) return;
    v["stage"] = PROGRESS_STAGE;
    places.emit(v);
  };
  tell(Json{{"phase", "start"}});
  auto done = render_native(
      *request, *canvas, out,
      [&](float f) {
        scope.progress(f);
        tell(Json{{"pct", std::lround(std::clamp(f, 0.0f, 1.0f) * 100)}});
      },
      places.stop);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  if (!done) {
    tell(Json{{"phase", "failed"}, {"ok", false}, {"wall_ms", ms}, {"note", core::to_valid_utf8(done.error())}});
    return core::err(done.error());
  }
  tell(Json{{"phase", "done"}, {"ok", true}, {"wall_ms", ms}});
  claim.kept = true;
  Json doc = Json::object();
  doc["ok"] = true;
  doc["out_path"] = core::to_valid_utf8(out.string());
  doc["width"] = done->width;
  doc["height"] = done->height;
  doc["duration_ms"] = done->duration_ms;
  doc["engine"] = ENGINE;
  doc["captions"] = false;
  doc["keyframes"] = done->keyframes;
  doc["ms"] = static_cast<std::uint64_t>(ms);
  scope.complete();
  if (!request->scratch && places.record) places.record(out, static_cast<double>(done->duration_ms) / 1000);
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

core::Result<std::string> trimhall_render_clip_fast(platform::Webshell& shell, const std::string& req_json) {
  FastPlaces places;
  places.emit = [&shell](const Json& v) { shell.emit(native_events::PROGRESS_EVENT, v); };
  places.downloads = platform::desktop::downloads_folder();
  if (!places.downloads) places.downloads = core::err(std::string(platform::desktop::NO_DOWNLOADS_FOLDER));
  places.temp_root = core::private_temp_dir();
  places.record = [](const fs::path& out, double duration_s) {
    exports::record("trimhall_render_clip_fast", out, std::string(ENGINE), duration_s, false);
  };
  return render_clip_fast_in(req_json, places);
}

}  // namespace marlow::native_clip
