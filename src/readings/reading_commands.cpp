/*
 * Joins the page's reading commands to this machine. Each command first passes the caller gate,
 * which also yields the data folder, and then hands over to the job registry or to the bind.
 * Starting a job packs the folders, the file lookup, the run and the page events into one shared
 * setting that the job keeps after the command has returned. A bind goes through the job's row
 * first, because the row knows the file's hash and whether the run has ended.
 */
#include "readings/reading_commands.hpp"

#include <algorithm>
#include <memory>

#include "cache/cache.hpp"
#include "facts/editor_facts.hpp"
#include "media/editor_local.hpp"
#include "platform/webshell.hpp"
#include "readings/reading_bind.hpp"
#include "readings/reading_jobs.hpp"
#include "readings/reading_run.hpp"
#include "runtime/native_events.hpp"
#include "runtime/resources.hpp"

namespace marlow::readings {
namespace {

namespace fs = std::filesystem;
using core::Json;

// This machine's setting. The shell is the application's one window host and outlives every job.
std::shared_ptr<const Setting> machine_setting(platform::Webshell& shell, const fs::path& data) {
  const auto app = runtime::AppDirs::current();
  auto setting = std::make_shared<Setting>();
  setting->data = data;
  // Left as a call, so the folder is looked up when a job starts and its failure becomes that
  // start's answer.
  setting->cache_root = [] { return cache::cache_root(); };
  setting->resources = runtime::res_base_from(app.resource_dir);
  // Needs the resources folder set on the line before.
  setting->speech_model = runtime::whisper_model(app, setting->resources);
  setting->resolve = [](const std::string& project_id, const std::string& token) -> core::Result<std::string> {
    auto found = editor_local::path_for_reading(project_id, token);
    if (!found) return core::err(found.error().sentence);
    return found->path;
  };
  setting->emit = [&shell](const Json& payload) { shell.emit(native_events::PROGRESS_EVENT, payload); };
  // Tools and binder are made anew for each run, the tools from that run's own input.
  setting->run = [](const RunInput& in) { return reading_body(in, machine_tools(in), machine_binder()); };
  setting->announce = [&shell](const std::string& project_id, const std::string& media_id) {
    announce_bound(shell, project_id, media_id);
  };
  return setting;
}

}  // namespace

core::Result<Json> bind_in(const fs::path& data,
                           const std::function<void(const std::string&, const std::string&)>& announce,
                           const std::string& project_id, const std::string& token, const std::string& media_id) {
  if (auto ids = check_ids(project_id, media_id); !ids) return core::err(ids.error());
  if (auto t = check_token(token); !t) return core::err(t.error());
  // Copied out of the row so that the registry lock is released before the bind, which reads and
  // writes files, and before the announcement.
  std::optional<std::string> sha;
  {
    auto j = jobs();
    auto row = j.rows.find(Key{project_id, token});
    if (row == j.rows.end()) return core::err(std::string(NOT_STARTED));
    auto& waiting = row->second.waiting_media;
    // The media joins the list and the state is read under one lock, so the job cannot end between
    // the two steps. Asking twice adds the media once.
    if (std::find(waiting.begin(), waiting.end(), media_id) == waiting.end()) waiting.push_back(media_id);
    if (running(row->second.state)) return Json{{"ok", true}, {"state", "pending"}};
    sha = row->second.source_sha256;
  }
  if (!sha) return Json{{"ok", true}, {"state", "pending"}};
  auto result = readings::bind(data, *sha, project_id, media_id);
  if (!result) return core::err(result.error());
  // A "kept" or "pending" answer changed no facts record, so the page is not told.
  if (*result == "written" && announce) announce(project_id, media_id);
  return Json{{"ok", true}, {"state", *result}};
}

void announce_bound(platform::Webshell& shell, const std::string& project_id, const std::string& media_id) {
  facts::announce_fill(shell, facts::Fill::wrote("ok"), project_id, media_id, "motion_facts");
}

core::Result<Json> editor_reading_start(platform::Webshell& shell, const core::Caller& caller,
                                        const std::string& project_id, const std::string& token,
                                        const std::optional<bool>& force) {
  auto data = data_dir_for(caller);
  if (!data) return core::err(data.error());
  return start_in(machine_setting(shell, *data), project_id, token, force.value_or(false));
}

core::Result<Json> editor_reading_status(const core::Caller& caller, const std::string& project_id,
                                         const std::string& token) {
  auto data = data_dir_for(caller);
  if (!data) return core::err(data.error());
  // Only the two folders are filled, as status_in reads nothing else; the callables stay empty, so
  // this setting could not start a job.
  Setting setting;
  setting.data = *data;
  setting.resources = runtime::res_base_from(runtime::AppDirs::current().resource_dir);
  return status_in(setting, project_id, token);
}

core::Result<Json> editor_reading_cancel(const core::Caller& caller, const std::string& project_id,
                                         const std::optional<std::string>& token) {
  // Called for the gate alone; cancelling works on the registry and needs no folder.
  if (auto data = data_dir_for(caller); !data) return core::err(data.error());
  return cancel_in(project_id, token);
}

core::Result<Json> editor_reading_bind(platform::Webshell& shell, const core::Caller& caller,
                                       const std::string& project_id, const std::string& token,
                                       const std::string& media_id) {
  auto data = data_dir_for(caller);
  if (!data) return core::err(data.error());
  return bind_in(
      *data, [&shell](const std::string& project, const std::string& media) { announce_bound(shell, project, media); },
      project_id, token, media_id);
}

}  // namespace marlow::readings
