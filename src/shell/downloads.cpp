#include "shell/downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "shell/editor_state.hpp"
#include "shell/links.hpp"
#include "shell/main_window.hpp"

namespace marlow::downloads {
namespace fs = std::filesystem;

namespace {

// Hidden part files get a random middle; this many tries before giving up on a free one.
constexpr int PART_TRIES = 16;
constexpr const char* MAIN_LABEL = "main";
// How much of the real name a part file's name keeps, so that it stays within the name limit.
constexpr std::size_t PART_NAME_MAX = 96;

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// A header value as text: only visible ASCII and tabs, otherwise absent.
std::optional<std::string> header_text(const core::HttpHead& head, std::string_view name) {
  auto v = head.header(name);
  if (!v) return std::nullopt;
  for (unsigned char c : *v)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return std::nullopt;
  return v;
}

// A hidden part file's name beside the target, with a random middle.
fs::path part_name(const fs::path& folder, std::string_view name) {
  const std::string_view head = name.substr(0, core::char_boundary_floor(name, PART_NAME_MAX));
  return folder / fmt::format(".{}.{}.part", head, core::hex_encode(core::random_bytes(8)));
}

// A part name no file holds now, for a writer that creates the file itself.
core::Result<fs::path> free_part_name(const fs::path& folder, std::string_view name) {
  for (int i = 0; i < PART_TRIES; ++i) {
    const fs::path path = part_name(folder, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return path;
  }
  return core::err(std::string("Failed to create file: no free temporary name"));
}

// A hidden part file beside the target, created exclusively: nothing else ever writes into it.
core::Result<CreatedFile> create_part_file(const fs::path& folder, std::string_view name) {
  return platform::desktop::create_first_free(
      PART_TRIES, [&](int) { return part_name(folder, name); }, "Failed to create file: no free temporary name");
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A whole, flushed part file goes under the first free name; the part file goes either way.
core::Result<fs::path> place_part(const CreatedFile& part, const fs::path& folder, std::string_view name) {
  Placement placed = place_into_downloads(part.path, folder, name);
  remove_if_ours(part.path, part.identity);
  if (placed.placed) return *placed.placed;
  if (placed.all_taken) return core::err(std::string(ALL_TAKEN));
  return core::err(fmt::format("Failed to create file: {}", placed.text()));
}

// The end every command shares once its file is in place. `shown` runs once the file manager
// showed the file or could not (with the desktop's reason).
std::string finish(platform::Webshell& shell, const fs::path& path, std::string_view origin, std::string_view via,
                   std::function<void(const std::optional<std::string>&)> shown = {}) {
  mark_quarantined(path, origin);
  core::log(LOG_TARGET, core::Level::Info, "[download] saved {} via {}", file_name_of(path), via);
  reveal(shell, path, std::move(shown));
  return core::to_valid_utf8(path.string());
}

// The editor's own downloads tell the person how they ended, in words: the page that started one
// may not say, and without a file manager a saved file shows nothing. One notice at a time: a
// page that starts downloads in a loop does not stack alerts.
constexpr const char* NOTICE_TOPIC = "download";

std::string shown_name(std::string_view name) {
  const std::string plain = core::glance(core::to_valid_utf8(name), 80);
  return plain.empty() ? std::string("the download") : "\u201C" + plain + "\u201D";
}

void tell_not_saved(platform::Webshell& shell, std::string_view name, std::string_view why, bool in_browser) {
  std::string message = main_window::plain_sentence(why);
  if (in_browser) message += "\nIt was handed to your web browser instead.";
  else message += "\nNothing was saved.";
  main_window::tell(shell, NOTICE_TOPIC, fmt::format("Marlow did not save {}", shown_name(name)), message);
}

// The saved file could not be shown in the file manager: the person still hears where it is.
void tell_saved(platform::Webshell& shell, const fs::path& path, const std::optional<std::string>& not_shown) {
  if (!not_shown) return;
  main_window::tell(shell, NOTICE_TOPIC, fmt::format("{} is in your Downloads folder", shown_name(file_name_of(path))),
                    fmt::format("Saved as {}.\nThe file manager could not show it: {}",
                                core::to_valid_utf8(path.string()), main_window::plain_sentence(*not_shown)),
                    platform::AlertStyle::Info);
}

}  // namespace

core::Result<std::string> download_url_capped(platform::Webshell& shell, std::string_view url_text,
                                              std::string_view filename, std::uint64_t cap,
                                              const core::PageFetchRules& rules) {
  const std::string valid_url = core::to_valid_utf8(url_text);
  const std::string url_trimmed(core::trim_unicode(valid_url));
  auto url = core::parse_url(url_trimmed);
  if (!url) return core::err(std::string("refused: not a URL"));
  if (url->scheme != "http" && url->scheme != "https") {
    return core::err(fmt::format("refused: scheme `{}` is not fetchable", url->scheme));
  }
  const std::string href = url->href();
  std::optional<std::string> name;
  if (auto early = resolve_download_name(filename, href, std::nullopt, std::nullopt, true)) name = *early;

  core::HttpRequest request;
  request.url = href;
  rules.apply(request);
  auto stream = core::HttpStream::open(request);
  if (!stream) return core::err(fmt::format("HTTP request failed: {}", stream.error()));
  const core::HttpHead& head = stream->head();
  if (head.status < 200 || head.status > 299) return core::err(fmt::format("HTTP {}", head.status_text()));
  if (head.content_length && *head.content_length > cap) {
    return core::err(fmt::format("download too large: {} bytes (cap {})", *head.content_length, cap));
  }
  if (!name) {
    auto late = resolve_download_name(filename, href, header_text(head, "content-disposition"),
                                      header_text(head, "content-type"), true);
    if (!late) return core::err(late.error());
    name = *late;
  }
  auto folder = downloads_folder();
  if (!folder) return core::err(folder.error());
  auto part = create_part_file(*folder, *name);
  if (!part) return core::err(part.error());
  // A kill mid-transfer leaves the part to the next launch's sweep.
  const platform::desktop::NotedLeftover noted(platform::desktop::LeftoverKind::Part, part->path, part->identity);

  auto fail = [&](std::string why) -> core::Result<std::string> {
    ::close(part->fd);
    remove_if_ours(part->path, part->identity);
    return core::err(std::move(why));
  };
  std::uint64_t total = 0;
  for (;;) {
    auto step = stream->next();
    if (!step) return fail(fmt::format("Failed to read response body: {}", step.error()));
    if (*step == core::HttpStream::Step::End) break;
    if (*step == core::HttpStream::Step::Idle) continue;
    const std::string_view chunk = stream->data();
    if (chunk.empty()) continue;
    total += chunk.size();
    if (total > cap) return fail(fmt::format("download too large: exceeded cap {} bytes", cap));
    if (!write_all(part->fd, chunk)) return fail(fmt::format("Failed to write file: {}", errno_text(errno)));
  }
  if (::fsync(part->fd) != 0) return fail(fmt::format("Failed to flush file: {}", errno_text(errno)));
  ::close(part->fd);
  auto placed = place_part(*part, *folder, *name);
  if (!placed) return core::err(placed.error());
  return finish(shell, *placed, href, "download_url_to_file");
}

core::Result<std::string> download_url_to_file(platform::Webshell& shell, std::string_view url,
                                               std::string_view filename) {
  return download_url_capped(shell, url, filename, SIZE_CAP);
}

core::Result<std::string> save_to_downloads(platform::Webshell& shell, const core::Caller& caller,
                                            std::string_view filename, std::string_view b64) {
  auto bytes = core::base64_decode(b64);
  if (!bytes) return core::err(std::string("base64 decode: not canonical padded standard base64"));
  auto name = safe_download_name(filename, false);
  if (!name) return core::err(name.error());
  auto folder = downloads_folder();
  if (!folder) return core::err(folder.error());
  auto part = create_part_file(*folder, *name);
  if (!part) return core::err(fmt::format("Failed to write file: {}", part.error()));
  const platform::desktop::NotedLeftover noted(platform::desktop::LeftoverKind::Part, part->path, part->identity);
  if (!write_all(part->fd, *bytes) || ::fsync(part->fd) != 0) {
    const int e = errno;
    ::close(part->fd);
    remove_if_ours(part->path, part->identity);
    return core::err(fmt::format("Failed to write file: {}", errno_text(e)));
  }
  ::close(part->fd);
  auto placed = place_part(*part, *folder, *name);
  if (!placed) return core::err(placed.error());
  return finish(shell, *placed, core::origin_and_path(caller.page_url), "save_to_downloads");
}

std::optional<std::string> WebviewDownloads::requested(const platform::DownloadRequest& request) {
  const auto parsed = core::parse_url(request.url);
  const bool web = parsed && (parsed->scheme == "http" || parsed->scheme == "https");
  const std::string suggested = file_name_of(fs::path(request.suggested_name));
  auto refuse = [&](const std::string& why) -> std::optional<std::string> {
    // The refusal sentences of the names and the folder say "refused" themselves.
    core::log(LOG_TARGET, core::Level::Info, "[download] {}{}", why.starts_with("refused") ? "" : "refused: ", why);
    const bool in_browser =
        web && links::check_openable_url(request.url) && links::open_url_in_browser(*shell_, request.url);
    tell_not_saved(*shell_, suggested, why, in_browser);
    return std::nullopt;
  };
  // Only the editor's window saves files; the program's own panels have nothing to download.
  if (request.label != MAIN_LABEL) {
    core::log(LOG_TARGET, core::Level::Info, "[download] refused a download from the {} window", request.label);
    return std::nullopt;
  }
  auto name = resolve_download_name(suggested, request.url, std::nullopt, std::nullopt, web);
  if (!name) return refuse(name.error());
  auto folder = downloads_folder();
  if (!folder) return refuse(folder.error());
  // The web view creates the file itself (and never over an existing one): it gets a hidden part
  // name that nothing holds.
  auto part = free_part_name(*folder, *name);
  if (!part) return refuse(part.error());
  std::lock_guard lock(mu_);
  if (pending_.emplace(part->string(), Entry{*part, *folder, *name}).second) ++editor_state::DOWNLOADS;
  return part->string();
}

std::optional<fs::path> WebviewDownloads::finished(const platform::DownloadFinished& event) {
  Entry entry;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(event.destination);
    if (it == pending_.end()) return std::nullopt;
    entry = std::move(it->second);
    pending_.erase(it);
    --editor_state::DOWNLOADS;
  }
  struct stat st {};
  const bool present = ::lstat(entry.part.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  const FileIdentity id{st.st_dev, st.st_ino};
  if (!event.ok || !present) {
    // What was written is not the file: the hidden part goes, nothing appears under the name.
    if (present) remove_if_ours(entry.part, id);
    core::log(LOG_TARGET, core::Level::Info, "[download] failed via webkit; {} not saved{}", entry.name,
              event.error.empty() ? "" : ": " + event.error);
    tell_not_saved(*shell_, entry.name, event.error.empty() ? "the download did not finish" : event.error, false);
    return std::nullopt;
  }
  Placement placed = place_into_downloads(entry.part, entry.folder, entry.name);
  remove_if_ours(entry.part, id);
  if (!placed.placed) {
    const std::string why = placed.all_taken ? std::string(ALL_TAKEN) : placed.text();
    core::log(LOG_TARGET, core::Level::Warn, "[download] {} could not be placed: {}", entry.name, why);
    tell_not_saved(*shell_, entry.name, why, false);
    return std::nullopt;
  }
  platform::Webshell* shell = shell_;
  const fs::path saved = *placed.placed;
  finish(*shell_, saved, event.url, "webkit",
         [shell, saved](const std::optional<std::string>& not_shown) { tell_saved(*shell, saved, not_shown); });
  return placed.placed;
}

WebviewDownloads::~WebviewDownloads() {
  std::lock_guard lock(mu_);
  editor_state::DOWNLOADS -= static_cast<std::uint32_t>(pending_.size());
}

std::size_t WebviewDownloads::pending() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

void install_webview_downloads(platform::Webshell& shell) {
  auto handler = std::make_shared<WebviewDownloads>(shell);
  shell.set_download_handler(
      [handler](const platform::DownloadRequest& request) { return handler->requested(request); });
  shell.set_download_finished_handler(
      [handler](const platform::DownloadFinished& event) { (void)handler->finished(event); });
}

}  // namespace marlow::downloads
