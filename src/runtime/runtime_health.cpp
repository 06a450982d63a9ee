/*
 * Builds a health report by probing a fixed table of bundled tools and then looking up the speech
 * model, and hands the folder of licence notices to the desktop. The functions that take an
 * AppDirs do the work, and their counterparts without one pass in AppDirs::current(). Opening the
 * licences picks a folder, checks that it holds a notice, and only then asks the shell to open its
 * URI.
 */
#include "runtime/runtime_health.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/panel_wait.hpp"
#include "platform/webshell.hpp"

namespace marlow::runtime {
namespace {

struct ToolRow {
  const char* tool;
  const char* var;
  const char* hint;
};

constexpr ToolRow TOOL_ROWS[] = {
    {"node", NODE_VAR,
     "Missing from the app bundle. Reinstall Marlow. node ships inside it and runs the renderer and sidecars."},
    {"ffmpeg", FFMPEG_VAR,
     "Missing from the app bundle. Reinstall Marlow. ffmpeg ships inside it and handles audio extraction and export "
     "mastering."},
    {"ffprobe", FFPROBE_VAR,
     "Missing from the app bundle. Reinstall Marlow. ffprobe ships inside it and reads media dimensions."},
    {"whisper-cli", WHISPER_VAR,
     "Missing from the app bundle. Reinstall Marlow. whisper.cpp ships inside it and transcribes on-device."},
};
constexpr const char* MODEL_HINT = "The transcription model downloads automatically on your first clip.";

// A missing or unreadable folder counts as holding nothing: the error_code overloads report
// through ec and end the loop instead of throwing. The name must be longer than the suffix, so a
// file called just ".txt" does not count, and the match is case-sensitive.
bool holds_a_notice(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0) return true;
  }
  return false;
}

}  // namespace

core::Json ToolStatus::to_json() const {
  core::Json j = core::Json::object();
  j["tool"] = tool;
  j["found"] = found;
  j["path"] = path;
  j["required"] = required;
  j["hint"] = hint;
  return j;
}

std::vector<ToolStatus> runtime_status(const AppDirs& app) {
  std::vector<ToolStatus> rows;
  for (const auto& r : TOOL_ROWS) {
    auto probe = probe_tool(r.var, r.tool);
    // The hint is filled in even when the tool was found, so readers must check found first.
    rows.push_back(ToolStatus{r.tool, probe.found, core::to_valid_utf8(probe.path), true, r.hint});
  }
  auto model = find_model(app, WHISPER_MODEL_FILE);
  // The model is the one row that is not required. When it is missing, path carries the bare file
  // name instead of a location.
  rows.push_back(ToolStatus{"whisper-model", model.has_value(),
                            model ? core::to_valid_utf8(model->string()) : WHISPER_MODEL_FILE, false, MODEL_HINT});
  return rows;
}

core::Json runtime_status_json(const AppDirs& app) {
  core::Json list = core::Json::array();
  for (const auto& row : runtime_status(app)) list.push_back(row.to_json());
  return list;
}

fs::path licence_notices_dir(const fs::path& root) {
  std::error_code ec;
  // An error here reads as "not a folder" and falls through to dist/NOTICE, which is returned
  // without a check of its own.
  if (fs::is_directory(root / "NOTICE", ec)) return root / "NOTICE";
  return root / "dist" / "NOTICE";
}

core::Result<std::string> open_licenses_in(platform::Webshell& shell, const AppDirs& app) {
  fs::path dir = licence_notices_dir(res_base(app));
  std::string shown = core::to_valid_utf8(dir.string());
  if (!holds_a_notice(dir)) return core::err(fmt::format("licence notices missing from this install: {}", shown));
  // The opener hands the folder to the desktop and returns; nothing waits on the file manager.
  if (auto failed = shell.open_uri(file_uri(dir)))
    return core::err(fmt::format("could not open the licences folder: {}", *failed));
  // This text is cleaned up for display, while the URI was built from the raw path, so unusual
  // bytes in a folder name still reach the opener.
  return shown;
}

std::vector<ToolStatus> trimhall_runtime_status() { return runtime_status(AppDirs::current()); }

core::Result<std::string> open_licenses(platform::Webshell& shell) {
  return open_licenses_in(shell, AppDirs::current());
}

core::Result<std::vector<std::string>> open_panel(platform::Webshell& shell, std::string_view message, bool several) {
  platform::FilePanelSpec spec;
  spec.mode = several ? platform::FilePanelSpec::Mode::OpenMany : platform::FilePanelSpec::Mode::Open;
  spec.title = std::string(message);
  return platform::wait_for_file_panel(shell, spec, "the Open panel closed without answering");
}

std::string file_uri(const fs::path& absolute) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string uri = "file://";
  // Bytes are taken as unsigned so that c >> 4 stays within 0 to 15 for values above 0x7F. A space
  // (0x20) becomes %20, and the two bytes C3 A9 become %C3%A9.
  for (unsigned char c : absolute.string()) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += HEX[c >> 4];
      uri += HEX[c & 15];
    }
  }
  return uri;
}

}  // namespace marlow::runtime
