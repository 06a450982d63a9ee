/*
 * Finds the Downloads folder and asks the desktop to show a file in it, opening the parent folder
 * through the shell when no file manager takes the request. reveal does the asking; reveal_telling
 * turns its failure into a window event, and reveal_and_wait turns its answer into a return value.
 * Those answers arrive on the desktop module's thread, so the shell must outlive them and
 * reveal_and_wait must not be called on that thread.
 */
#include "platform/desktop/downloads_folder.hpp"

#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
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
  // Unsigned, since std::isalnum is undefined for negative values; a space comes out as %20.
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
  // This check decides, not the error of the creation: a plain file standing at the path also ends
  // here.
  if (!fs::is_directory(*dir, ec)) return core::err(std::string(NO_DOWNLOADS_FOLDER));
  return *dir;
}

void reveal(Webshell& shell, const fs::path& path, std::function<void(const std::optional<std::string>& failed)> done) {
  const fs::path folder = path.parent_path();
  // Shared because both callbacks need `done`, which can be moved only once.
  auto told = std::make_shared<std::function<void(const std::optional<std::string>&)>>(std::move(done));
  show_in_file_manager(
      file_uri(path),
      [&shell, folder, told] {
        auto why = shell.open_uri(file_uri(folder));
        if (why) {
          core::log(DOWNLOADS_LOG_TARGET, core::Level::Info, "[download] could not show the Downloads folder: {}",
                    *why);
        }
        if (*told) (*told)(why);
      },
      [told] {
        if (*told) (*told)(std::nullopt);
      });
}

void reveal_telling(Webshell& shell, const fs::path& path, const std::string& label) {
  reveal(shell, path, [&shell, label](const std::optional<std::string>& failed) {
    if (failed) shell.emit_to(label, REVEAL_FAILED_EVENT, core::Json{{"why", core::to_valid_utf8(*failed)}});
  });
}

std::optional<std::string> reveal_and_wait(Webshell& shell, const fs::path& path, std::chrono::milliseconds wait) {
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool known = false;
    std::optional<std::string> failed;
  };
  // Shared with the callback, which may still write here after the wait has timed out and this
  // function has returned.
  auto outcome = std::make_shared<Outcome>();
  reveal(shell, path, [outcome](const std::optional<std::string>& failed) {
    std::lock_guard lock(outcome->mu);
    outcome->known = true;
    outcome->failed = failed;
    outcome->cv.notify_all();
  });
  std::unique_lock lock(outcome->mu);
  if (!outcome->cv.wait_for(lock, wait, [&] { return outcome->known; }))
    return std::string("the file manager did not answer");
  return outcome->failed;
}

}  // namespace marlow::platform::desktop
