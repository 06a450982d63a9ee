#include "shell/downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "shell/links.hpp"

namespace marlow::downloads {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 14> BASE_EXTS = {"mp4", "mov", "m4v", "wav", "m4a", "mp3",  "aac",
                                                         "json", "txt", "srt", "vtt", "png", "jpg", "jpeg"};
constexpr std::array<std::string_view, 5> WIDE_EXTS = {"csv", "xml", "fcpxml", "aaf", "zip"};
// Hidden part files get a random middle; this many tries before giving up on a free one.
constexpr int PART_TRIES = 16;
constexpr const char* MAIN_LABEL = "main";
// How much of the real name a part file's name keeps, so that it stays within the name limit.
constexpr std::size_t PART_NAME_MAX = 96;

// The longest name a file may have here, less " (999)" so every numbered candidate fits too.
constexpr std::size_t NAME_BYTES_MAX = 255 - std::string_view(" (999)").size();

// A name cut to NAME_BYTES_MAX bytes before any transfer starts: the stem loses its end (never
// half a character or an accent without its letter), the extension stays.
std::string fitted_name(std::string name) {
  if (name.size() <= NAME_BYTES_MAX) return name;
  const std::string ext = extension_of(name);
  const std::size_t ext_bytes = ext.empty() ? 0 : ext.size() + 1;
  if (ext_bytes >= NAME_BYTES_MAX) return name;  // no allowed extension is near this long
  const std::size_t room = NAME_BYTES_MAX - ext_bytes;
  std::string_view stem(name.data(), name.size() - ext_bytes);
  // A little past the room, so a cluster that starts inside it is seen whole.
  stem = stem.substr(0, core::char_boundary_floor(stem, room + 64));
  std::size_t low = 0, high = room;  // clusters; each at least a byte
  while (low < high) {
    const std::size_t mid = (low + high + 1) / 2;
    if (core::grapheme_prefix(stem, mid).size() <= room) low = mid;
    else high = mid - 1;
  }
  std::string cut(core::trim_unicode(core::grapheme_prefix(stem, low)));
  if (cut.empty()) cut = "download";
  return ext.empty() ? cut : cut + "." + ext;
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

bool is_control(char32_t c) { return c <= 31 || (c >= 127 && c <= 159); }

// The text after the last "/" or "\".
std::string_view last_piece(std::string_view s) {
  const auto at = s.find_last_of("/\\");
  return at == std::string_view::npos ? s : s.substr(at + 1);
}

std::string drop_controls(std::string_view s) {
  std::string out;
  const auto cps = core::utf8_code_points(core::to_valid_utf8(s));
  for (char32_t c : cps.value_or(std::u32string()))
    if (!is_control(c)) core::append_utf8(out, c);
  return out;
}

std::string trimmed(std::string_view s) {
  const std::string valid = core::to_valid_utf8(s);
  return std::string(core::trim_unicode(valid));
}

std::string_view without_leading_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  return s;
}

std::string base_list_text() {
  std::string out;
  for (auto e : BASE_EXTS) {
    if (!out.empty()) out += ", ";
    out += e;
  }
  return out;
}

// A header value as text: only visible ASCII and tabs, otherwise absent.
std::optional<std::string> header_text(const core::HttpHead& head, std::string_view name) {
  auto v = head.header(name);
  if (!v) return std::nullopt;
  for (unsigned char c : *v)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return std::nullopt;
  return v;
}

// The file name a URL's path ends in, for http and https only.
std::string url_name(std::string_view url) {
  auto parsed = core::parse_url(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return {};
  const auto& path = parsed->path;
  const auto at = path.rfind('/');
  const std::string decoded = core::percent_decode(at == std::string::npos ? path : path.substr(at + 1));
  if (!core::is_valid_utf8(decoded)) return {};
  return clean_download_stem(decoded);
}

std::string disposition_name(std::string_view disposition) {
  std::optional<std::string> value;
  std::size_t start = 0;
  while (start <= disposition.size()) {
    auto end = disposition.find(';', start);
    if (end == std::string_view::npos) end = disposition.size();
    const std::string part = trimmed(disposition.substr(start, end - start));
    start = end + 1;
    const auto eq = part.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = core::ascii_lower(trimmed(std::string_view(part).substr(0, eq)));
    std::string_view v = core::trim_unicode(std::string_view(part).substr(eq + 1));
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    if (key == "filename" && !value) {
      value = std::string(v);
    } else if (key == "filename*") {
      const auto quotes = v.find("''");
      const std::string decoded = core::percent_decode(quotes == std::string_view::npos ? v : v.substr(quotes + 2));
      if (core::is_valid_utf8(decoded)) {
        value = decoded;
        break;
      }
    }
  }
  return value ? clean_download_stem(*value) : std::string();
}

std::optional<std::string_view> type_extension(std::string_view content_type) {
  const auto semi = content_type.find(';');
  const std::string type = core::ascii_lower(trimmed(content_type.substr(0, semi)));
  if (type == "text/csv") return "csv";
  if (type == "text/xml" || type == "application/xml") return "xml";
  if (type == "video/mp4") return "mp4";
  if (type == "audio/wav" || type == "audio/wave" || type == "audio/x-wav") return "wav";
  if (type == "audio/mpeg") return "mp3";
  if (type == "application/zip") return "zip";
  if (type == "application/json") return "json";
  return std::nullopt;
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
  return platform::desktop::create_first_free(PART_TRIES, [&](int) { return part_name(folder, name); },
                                              "Failed to create file: no free temporary name");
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

// The end every command shares once its file is in place.
std::string finish(platform::Webshell& shell, const fs::path& path, std::string_view origin, std::string_view via) {
  mark_quarantined(path, origin);
  core::log(LOG_TARGET, core::Level::Info, "[download] saved {} via {}", file_name_of(path), via);
  reveal(shell, path);
  return core::to_valid_utf8(path.string());
}

}  // namespace

bool download_ext_allowed(std::string_view ext, bool allow_wide) {
  if (ext.empty()) return false;
  const std::string lower = core::ascii_lower(ext);
  for (auto e : BASE_EXTS)
    if (lower == e) return true;
  if (allow_wide)
    for (auto e : WIDE_EXTS)
      if (lower == e) return true;
  return false;
}

std::string clean_download_stem(std::string_view name) {
  std::string s = drop_controls(last_piece(name));
  for (char& c : s)
    if (c == ':') c = '-';
  s = trimmed(s);
  return trimmed(without_leading_dots(s));
}

core::Result<std::string> safe_download_name(std::string_view name, bool allow_wide) {
  const std::string kept = drop_controls(last_piece(name));
  const std::string cleaned = trimmed(without_leading_dots(kept));
  if (cleaned.empty()) return core::err(std::string("refused: empty filename"));
  const std::string ext = core::ascii_lower(extension_of(cleaned));
  if (!download_ext_allowed(ext, allow_wide)) {
    return core::err(fmt::format("refused: `.{}` is not a downloadable file type (allowed: {})", ext, base_list_text()));
  }
  return fitted_name(cleaned);
}

core::Result<std::string> resolve_download_name(std::string_view requested, std::string_view url,
                                                const std::optional<std::string>& disposition,
                                                const std::optional<std::string>& content_type, bool allow_wide) {
  const std::string stem = clean_download_stem(requested);
  auto first = safe_download_name(stem, allow_wide);
  if (first) return first;

  std::optional<std::string> source;
  for (const std::string& candidate : {url_name(url), disposition ? disposition_name(*disposition) : std::string()}) {
    if (!candidate.empty() && download_ext_allowed(extension_of(candidate), allow_wide)) {
      source = candidate;
      break;
    }
  }
  if (!stem.empty()) {
    if (source) return safe_download_name(stem + "." + core::ascii_lower(extension_of(*source)), allow_wide);
    if (content_type) {
      if (auto ext = type_extension(*content_type); ext && download_ext_allowed(*ext, allow_wide)) {
        return safe_download_name(stem + "." + std::string(*ext), allow_wide);
      }
    }
    return first;
  }
  if (source) return safe_download_name(*source, allow_wide);
  return first;
}

core::Result<std::string> download_url_capped(platform::Webshell& shell, std::string_view url_text,
                                              std::string_view filename, std::uint64_t cap,
                                              const core::PageFetchRules& rules) {
  const std::string url_trimmed = trimmed(url_text);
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
  auto refuse = [&](const std::string& why) -> std::optional<std::string> {
    core::log(LOG_TARGET, core::Level::Info, "[download] refused {}", why);
    if (web && links::check_openable_url(request.url)) (void)links::open_url_in_browser(*shell_, request.url);
    return std::nullopt;
  };
  // Only the editor's window saves files; the program's own panels have nothing to download.
  if (request.label != MAIN_LABEL) {
    core::log(LOG_TARGET, core::Level::Info, "[download] refused a download from the {} window", request.label);
    return std::nullopt;
  }
  auto name = resolve_download_name(file_name_of(fs::path(request.suggested_name)), request.url, std::nullopt,
                                     std::nullopt, web);
  if (!name) return refuse(name.error());
  auto folder = downloads_folder();
  if (!folder) return refuse(folder.error());
  // The web view creates the file itself (and never over an existing one): it gets a hidden part
  // name that nothing holds.
  auto part = free_part_name(*folder, *name);
  if (!part) return refuse(part.error());
  std::lock_guard lock(mu_);
  pending_[part->string()] = Entry{*part, *folder, *name};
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
  }
  struct stat st {};
  const bool present = ::lstat(entry.part.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  const FileIdentity id{st.st_dev, st.st_ino};
  if (!event.ok || !present) {
    // What was written is not the file: the hidden part goes, nothing appears under the name.
    if (present) remove_if_ours(entry.part, id);
    core::log(LOG_TARGET, core::Level::Info, "[download] failed via webkit; {} not saved{}", entry.name,
              event.error.empty() ? "" : ": " + event.error);
    return std::nullopt;
  }
  Placement placed = place_into_downloads(entry.part, entry.folder, entry.name);
  remove_if_ours(entry.part, id);
  if (!placed.placed) {
    core::log(LOG_TARGET, core::Level::Warn, "[download] {} could not be placed: {}", entry.name,
              placed.all_taken ? std::string(ALL_TAKEN) : placed.text());
    return std::nullopt;
  }
  finish(*shell_, *placed.placed, event.url, "webkit");
  return placed.placed;
}

std::size_t WebviewDownloads::pending() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

void install_webview_downloads(platform::Webshell& shell) {
  auto handler = std::make_shared<WebviewDownloads>(shell);
  shell.set_download_handler([handler](const platform::DownloadRequest& request) { return handler->requested(request); });
  shell.set_download_finished_handler(
      [handler](const platform::DownloadFinished& event) { (void)handler->finished(event); });
}

}  // namespace marlow::downloads
