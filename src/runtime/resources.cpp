/*
 * Works out from the environment and the disk which program, search path, model file and browser
 * folder to use, and turns a child's output into an answer or a failure sentence. Where there is
 * an override variable it is looked at first, then the resources root or the data folder, then a
 * fallback, so a returned path may name something that does not exist. The runtime bin folder is
 * shared state: until init_bundled_runtime() publishes it, it is worked out again on each call.
 * For a finished run, answer_of() finds the marked line, parses it and judges its "ok".
 */
#include "runtime/resources.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/temp_dir.hpp"
#include "core/text.hpp"
#include "runtime/native_events.hpp"

namespace marlow::runtime {
namespace {

constexpr const char* LOG_TARGET = "marlow_desktop_lib::trimhall";

// The runtime bin folder fixed at set-up; published once, read without a lock.
std::atomic<const fs::path*> BUNDLED_BIN{nullptr};

// A variable counts only when it is set and its value is valid UTF-8; an empty value counts.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !core::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Any kind of entry counts, a folder included; an error while looking counts as absent.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Tool names are plain file names; anything else could reach outside the folder searched.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Falls back to the working folder, then to "/", when the executable's own path is not known. The
// result is not checked for existence.
fs::path beside_executable(const char* name) {
  if (auto exe = core::exe_path(); exe && exe->is_absolute()) return exe->parent_path() / name;
  std::error_code ec;
  fs::path p = fs::absolute(name, ec);
  return ec ? fs::path("/") / name : p;
}

}  // namespace

const std::vector<fs::path>& standard_tool_dirs() {
  static const std::vector<fs::path> dirs = {"/usr/local/bin", "/usr/bin"};
  return dirs;
}

const std::vector<fs::path>& standard_path_dirs() {
  static const std::vector<fs::path> dirs = {"/usr/local/bin", "/usr/bin", "/bin"};
  return dirs;
}

AppDirs AppDirs::current() { return AppDirs{core::resource_dir(), core::app_data_dir()}; }

fs::path res_base_from(const std::optional<fs::path>& resource_dir) {
  if (auto v = env_text(RES_DIR_VAR)) {
    // A relative value is fixed against today's working folder: children start elsewhere.
    std::error_code ec;
    // An empty value stands for the working folder itself.
    fs::path abs = v->empty() ? fs::current_path(ec) : fs::absolute(fs::path(*v), ec);
    return ec ? fs::path(*v) : abs;
  }
  // The install's folder is used only if it really holds "trimhall"; otherwise the root is sought
  // beside the executable.
  if (resource_dir && entry_exists(*resource_dir / "trimhall")) return *resource_dir / "trimhall";
  return beside_executable(FALLBACK_ROOT_NAME);
}

fs::path res_base(const AppDirs& app) { return res_base_from(app.resource_dir); }

fs::path runtime_bin(const fs::path& root) { return root / "runtime" / "bin"; }

void init_bundled_runtime(const AppDirs& app) {
  auto* fresh = new fs::path(runtime_bin(res_base(app)));
  const fs::path* none = nullptr;
  // Only the first caller finds a null pointer and publishes its path; a later one deletes its own
  // copy. The published path is never changed or freed, which is what lets bundled_bin_dir() read
  // it without a lock.
  if (!BUNDLED_BIN.compare_exchange_strong(none, fresh)) delete fresh;
}

fs::path bundled_bin_dir() {
  if (const fs::path* fixed = BUNDLED_BIN.load()) return *fixed;
  return runtime_bin(res_base_from(core::resource_dir()));
}

std::optional<std::string> bundled_tool(std::string_view name) {
  if (!plain_name(name)) return std::nullopt;
  fs::path p = bundled_bin_dir() / name;
  if (!regular_file(p)) return std::nullopt;
  return p.string();
}

ToolPlaces ToolPlaces::current() { return ToolPlaces{bundled_bin_dir(), standard_tool_dirs()}; }

ToolProbe probe_tool_in(const char* var, std::string_view name, const ToolPlaces& places) {
  // A variable that is set settles the matter, with no fallback: if it names /x/ffmpeg and nothing
  // is there, the answer is {false, "/x/ffmpeg"}, and an empty value gives {false, ""}.
  if (auto v = env_text(var)) return ToolProbe{!v->empty() && entry_exists(*v), *v};
  if (plain_name(name)) {
    // The runtime folder must hold a regular file, while in the standard folders any entry will
    // do. Neither test looks at the execute permission.
    if (fs::path p = places.bin_dir / name; regular_file(p)) return ToolProbe{true, p.string()};
    for (const auto& dir : places.standard_dirs)
      if (fs::path p = dir / name; entry_exists(p)) return ToolProbe{true, p.string()};
  }
  return ToolProbe{false, std::string(name)};
}

std::string resolve_tool_in(const char* var, std::string_view name, const ToolPlaces& places) {
  // The found flag is dropped here, so callers that need to know whether the tool exists use the
  // probe instead.
  return probe_tool_in(var, name, places).path;
}

std::string resolve_tool(const char* var, std::string_view name) {
  return resolve_tool_in(var, name, ToolPlaces::current());
}

ToolProbe probe_tool(const char* var, std::string_view name) { return probe_tool_in(var, name, ToolPlaces::current()); }

std::string augmented_path_for(const fs::path& bin_dir, const std::optional<std::string>& inherited) {
  std::vector<std::string> entries;
  if (bin_dir.is_absolute()) entries.push_back(bin_dir.string());
  for (const auto& d : standard_path_dirs()) entries.push_back(d.string());
  if (inherited) {
    std::string_view rest = *inherited;
    while (true) {
      auto colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      // An empty entry would mean the working folder, so it goes along with the relative ones. An
      // inherited "/opt/x::bin:/usr/bin" adds "/opt/x" and "/usr/bin"; the repeated "/usr/bin" is
      // harmless, as the earlier one is searched first.
      if (!entry.empty() && entry.front() == '/') entries.emplace_back(entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  std::string path;
  for (const auto& e : entries) {
    if (!path.empty()) path += ':';
    path += e;
  }
  return path;
}

std::string augmented_path() { return augmented_path_for(bundled_bin_dir(), env_text("PATH")); }

std::optional<fs::path> find_model(const AppDirs& app, std::string_view file) {
  if (!plain_name(file)) return std::nullopt;
  // A model under the resources root wins over one of the same name in the data folder.
  std::vector<fs::path> candidates = {res_base(app) / "models" / file};
  if (app.data_dir) candidates.push_back(*app.data_dir / "models" / file);
  for (const auto& c : candidates)
    if (entry_exists(c)) return c;
  return std::nullopt;
}

std::string whisper_model(const AppDirs& app, const fs::path& fallback_root) {
  if (auto v = env_text(WHISPER_MODEL_VAR)) return *v;
  if (auto found = find_model(app, WHISPER_MODEL_FILE)) return found->string();
  // Nothing was found: this is the place where the model would be, so that a caller still has a
  // path to name.
  return (fallback_root / "models" / WHISPER_MODEL_FILE).string();
}

fs::path browser_home(const AppDirs& app) {
  if (auto v = env_text(BROWSER_HOME_VAR)) return fs::path(*v);
  if (app.data_dir) return *app.data_dir / "remotion";
  // Without a data folder the browser keeps its files in the program's private temporary
  // folder; when that folder is refused (a link, or not ours) there is no safe place to answer.
  auto tmp = core::private_temp_dir();
  if (!tmp) {
    helper_log(fmt::format("no place for the browser's files: {}", tmp.error()));
    // An empty path is the refusal, and callers have to test for it before joining anything to it.
    return {};
  }
  return *tmp / (std::string(core::APP_ID) + "-remotion");
}

std::optional<std::string> extract_marked_json(std::string_view text, std::string_view marker) {
  // An empty marker would be found at the start of every line.
  if (marker.empty()) return std::nullopt;
  std::string valid = core::to_valid_utf8(text);
  for (std::string_view line : native_events::protocol_lines(valid)) {
    auto at = line.find(marker);
    if (at == std::string_view::npos) continue;
    std::string_view rest = core::trim_unicode(line.substr(at + marker.size()));
    // A marked line whose text does not begin with "{" is passed over, so "pending" after the
    // marker does not hide an object on a later line. The text is not parsed here and is copied
    // because valid ends with this call.
    if (!rest.empty() && rest.front() == '{') return std::string(rest);
  }
  return std::nullopt;
}

std::string stamp_engine(std::string_view answer, std::string_view engine, std::string_view route_reason,
                         std::uint64_t elapsed_ms) {
  auto parsed = core::parse_json(answer);
  if (!parsed || !parsed->is_object()) return std::string(answer);
  (*parsed)["engine"] = std::string(engine);
  (*parsed)["route_reason"] = core::to_valid_utf8(route_reason);
  // The child's own measure stands: an answer with 120 keeps it even if the caller measured 150.
  if (!parsed->contains("elapsed_ms")) (*parsed)["elapsed_ms"] = elapsed_ms;
  auto sorted = core::sorted_compact(*parsed);
  // If the object cannot be written, the answer goes back without the stamps.
  return sorted ? *sorted : std::string(answer);
}

std::string sidecar_failed(std::string_view what, std::string_view detail, std::string_view stderr_bytes,
                           std::size_t lines) {
  std::string sentence = fmt::format("{} {} (stderr: {})", what, detail, native_events::tail(stderr_bytes, lines));
  helper_log(sentence);
  return sentence;
}

core::Result<core::Json> answer_of(const core::Result<native_events::RunOutput>& run, std::string_view what,
                                   std::string_view marker, std::size_t stderr_lines) {
  // This failure is only returned; the two below are also logged, through sidecar_failed().
  if (!run) return core::err(fmt::format("{} spawn failed: {}", what, run.error()));
  if (auto text = extract_marked_json(run->out, marker)) {
    // The verdict is read from the parsed answer, so that {"ok": false} with a blank counts too.
    if (auto answer = core::parse_json(*text); answer && answer->is_object()) {
      auto ok = answer->find("ok");
      // Only a boolean false is a failure: an answer with no "ok", or with {"ok": 0}, is handed
      // back. The exit status is not consulted.
      if (ok == answer->end() || !(ok->is_boolean() && !ok->get<bool>())) return std::move(answer.value());
      return core::err(sidecar_failed(what, "failed", run->err, stderr_lines));
    }
  }
  // Also reached when the first marked text that begins with "{" does not parse; later lines are
  // not tried.
  return core::err(sidecar_failed(what, "produced no result", run->err, stderr_lines));
}

void helper_log(std::string_view message) {
  std::string line = fmt::format("[bridge] trimhall: {}", message);
  fmt::print(stderr, "{}\n", line);
  std::fflush(stderr);
  core::log_line(LOG_TARGET, core::Level::Warn, line);
}

}  // namespace marlow::runtime
