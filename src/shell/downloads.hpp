// Every file the program puts into the user's Downloads folder: which names and extensions are
// allowed, how a free name is found without ever overwriting a file, how a finished file is
// placed there, how a half-written file is cleaned up without touching anybody else's, and how a
// finished file is flagged with where it came from and shown in the file manager.
//
// Ways in: the page's commands download_url_to_file (an http or https address) and
// save_to_downloads (bytes the page sends), and the web view's own downloads. Every body is
// written into a hidden part file beside its target and put under its real name only once it is
// whole and flushed, so an interrupted download never leaves a short file that looks finished.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/caller.hpp"
#include "core/http.hpp"
#include "core/result.hpp"
#include "export/download_names.hpp"
#include "platform/desktop/downloads_folder.hpp"
#include "platform/desktop/file_placement.hpp"
#include "platform/webshell.hpp"

namespace marlow::downloads {

inline constexpr const char* LOG_TARGET = "marlow_desktop_lib";
// The largest body download_url_to_file takes; exactly this many bytes is still accepted.
inline constexpr std::uint64_t SIZE_CAP = platform::DOWNLOAD_SIZE_CAP;
inline constexpr const char* NO_FOLDER = platform::desktop::NO_DOWNLOADS_FOLDER;

// Free names, exclusive creation and placing a finished file without overwriting anything
// (platform/desktop, below the exports that place files too).
using platform::desktop::ALL_TAKEN;
using platform::desktop::CANDIDATES;
using platform::desktop::create_download_file;
using platform::desktop::CreatedFile;
using platform::desktop::crosses_devices;
using platform::desktop::download_candidate;
using platform::desktop::extension_of;
using platform::desktop::file_name_of;
using platform::desktop::FileIdentity;
using platform::desktop::mark_quarantined;
using platform::desktop::ORIGIN_ATTRIBUTE;
using platform::desktop::origin_attribute_value;
using platform::desktop::place_into_downloads;
using platform::desktop::Placement;
using platform::desktop::remove_if_ours;

// Which names may be saved and how a suggested one is cleaned (export/download_names, below the
// stems archive that names its file by them too).
using download_names::clean_download_stem;
using download_names::download_ext_allowed;
using download_names::resolve_download_name;
using download_names::safe_download_name;

// The user's Downloads folder, created when missing, and showing a file in the file manager
// (platform/desktop, below the exports that use them too).
using platform::desktop::downloads_folder;
using platform::desktop::reveal;

// The commands. Both answer the saved file's full path.
core::Result<std::string> download_url_to_file(platform::Webshell& shell, std::string_view url,
                                               std::string_view filename);
core::Result<std::string> save_to_downloads(platform::Webshell& shell, const core::Caller& caller,
                                            std::string_view filename, std::string_view b64);
// download_url_to_file with another size cap and other waits (tests).
core::Result<std::string> download_url_capped(platform::Webshell& shell, std::string_view url,
                                              std::string_view filename, std::uint64_t cap,
                                              const core::PageFetchRules& rules = {});

// The main window's downloads started by the web view itself. The web view writes into a hidden
// part file; when it finishes whole, the file goes under its free name, is flagged and shown.
// Each counts as running work for the leave guards from its place to its end, and each end is
// told to the person: a refusal, a failure, or a saved file the file manager could not show.
class WebviewDownloads {
 public:
  explicit WebviewDownloads(platform::Webshell& shell) : shell_(&shell) {}
  // Downloads still pending no longer count as running (editor_state::DOWNLOADS).
  ~WebviewDownloads();
  WebviewDownloads(const WebviewDownloads&) = delete;
  WebviewDownloads& operator=(const WebviewDownloads&) = delete;
  // Where the web view writes, or nothing to cancel (a refused name, no free name).
  std::optional<std::string> requested(const platform::DownloadRequest& request);
  // The end of a download the handler placed; the placed path on success.
  std::optional<std::filesystem::path> finished(const platform::DownloadFinished& event);
  // Downloads allowed and not finished yet (tests).
  std::size_t pending() const;

 private:
  struct Entry {
    std::filesystem::path part;
    std::filesystem::path folder;
    std::string name;
  };
  platform::Webshell* shell_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> pending_;  // by the part file's path
};

// Installs the handlers of the main window's downloads on the shell.
void install_webview_downloads(platform::Webshell& shell);

}  // namespace marlow::downloads
