#include "platform/desktop/downloads_folder.hpp"

#include <cctype>
#include <system_error>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "platform/desktop/desktop.hpp"

namespace marlow::platform::desktop {
namespace fs = std::filesystem;

namespace {
// The downloads' own log target, whichever module asked for the folder.
constexpr const char* DOWNLOADS_LOG_TARGET = "marlow_desktop_lib";
}  // namespace

std::string file_uri(const fs::path& path) {
  std::string out = "file://";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

core::Result<fs::path> downloads_folder() {
  auto dir = core::xdg_user_dir("DOWNLOAD");
  if (!dir) return core::err(std::string(NO_DOWNLOADS_FOLDER));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (!fs::is_directory(*dir, ec)) return core::err(std::string(NO_DOWNLOADS_FOLDER));
  return *dir;
}

void reveal(Webshell& shell, const fs::path& path) {
  const fs::path folder = path.parent_path();
  show_in_file_manager(file_uri(path), [&shell, folder] {
    if (auto failed = shell.open_uri(file_uri(folder))) {
      core::log(DOWNLOADS_LOG_TARGET, core::Level::Info, "[download] could not show the Downloads folder: {}",
                *failed);
    }
  });
}

}  // namespace marlow::platform::desktop
