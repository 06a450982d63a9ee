// What faces the user from the runtime: which outside programs and which speech model the
// program can find (the health report), the folder of licence notices shipped with it (handed to
// the desktop's opener), and the Open panel with which pages pick media files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "runtime/resources.hpp"

namespace marlow::platform {
class Webshell;
}

namespace marlow::runtime {

struct ToolStatus {
  std::string tool;
  bool found = false;
  std::string path;
  bool required = false;
  std::string hint;
  core::Json to_json() const;
};

// node, ffmpeg, ffprobe, whisper-cli and the speech model, always in that order.
std::vector<ToolStatus> runtime_status(const AppDirs& app);
core::Json runtime_status_json(const AppDirs& app);

// "NOTICE" of the resources root when it is a folder, else "dist/NOTICE" there.
std::filesystem::path licence_notices_dir(const std::filesystem::path& root);
// Opens the notices folder with the desktop's opener and answers its path.
core::Result<std::string> open_licenses_in(platform::Webshell& shell, const AppDirs& app);

// The commands (and the menu item) for the running program.
std::vector<ToolStatus> trimhall_runtime_status();
core::Result<std::string> open_licenses(platform::Webshell& shell);

// Shows the Open panel (files only; several when asked) and waits for the person: the chosen
// paths in the panel's order, empty when cancelled. Blocks: call it from the blocking pool, never
// from the main thread, which runs the panel.
core::Result<std::vector<std::string>> open_panel(platform::Webshell& shell, std::string_view message, bool several);

// "file://" and the absolute path, percent-encoded where a URI needs it.
std::string file_uri(const std::filesystem::path& absolute);

}  // namespace marlow::runtime
