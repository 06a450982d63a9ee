#include "platform/desktop/file_placement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace marlow::platform::desktop {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

std::optional<FileIdentity> identity_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

bool same_regular_file(const fs::path& path, FileIdentity id) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_dev == id.dev && st.st_ino == id.ino;
}

int create_exclusive(const fs::path& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
}

bool link_refused(int e) { return e == EPERM || e == EACCES || e == ENOTSUP || e == EOPNOTSUPP; }

}  // namespace

core::Result<CreatedFile> create_first_free(int tries, const std::function<fs::path(int)>& path_of,
                                            std::string_view all_taken) {
  for (int i = 0; i < tries; ++i) {
    const fs::path path = path_of(i);
    const int fd = create_exclusive(path);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return core::err(fmt::format("Failed to create file: {}", errno_text(errno)));
    }
    auto id = identity_of_fd(fd);
    if (!id) {
      const int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return core::err(fmt::format("Failed to create file: {}", errno_text(e)));
    }
    return CreatedFile{path, fd, *id};
  }
  return core::err(std::string(all_taken));
}

std::string file_name_of(const fs::path& path) { return core::to_valid_utf8(path.filename().string()); }

std::string extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(name.substr(dot + 1));
}

fs::path download_candidate(const fs::path& folder, std::string_view name, int n) {
  if (n == 0) return folder / std::string(name);
  const std::string ext = extension_of(name);
  std::string stem(ext.empty() ? name : name.substr(0, name.size() - ext.size() - 1));
  // A name of dots alone has no stem of its own.
  if (stem.empty() || stem == "." || stem == ".." || !core::is_valid_utf8(stem)) stem = "download";
  const std::string dotted = ext.empty() || !core::is_valid_utf8(ext) ? std::string() : "." + ext;
  return folder / fmt::format("{} ({}){}", stem, n, dotted);
}

core::Result<CreatedFile> create_download_file(const fs::path& folder, std::string_view name) {
  return create_first_free(CANDIDATES, [&](int n) { return download_candidate(folder, name, n); }, ALL_TAKEN);
}

Placement place_into_downloads(const fs::path& source, const fs::path& folder, std::string_view name) {
  Placement out;
  int n = 0;
  for (; n < CANDIDATES; ++n) {
    const fs::path target = download_candidate(folder, name, n);
    if (::link(source.c_str(), target.c_str()) == 0) {
      out.placed = target;
      return out;
    }
    if (errno == EEXIST) continue;
    if (!link_refused(errno)) {
      out.error = std::error_code(errno, std::generic_category());
      return out;
    }
    break;  // this volume takes no hard links: claim a name and rename onto it
  }
  for (; n < CANDIDATES; ++n) {
    const fs::path target = download_candidate(folder, name, n);
    const int fd = create_exclusive(target);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      out.error = std::error_code(errno, std::generic_category());
      return out;
    }
    auto id = identity_of_fd(fd);
    ::close(fd);
    if (!id || !same_regular_file(target, *id)) {
      if (id) remove_if_ours(target, *id);
      out.error = std::error_code(EEXIST, std::generic_category());
      out.error_text = "the claimed name changed before the rename";
      return out;
    }
    if (::rename(source.c_str(), target.c_str()) != 0) {
      out.error = std::error_code(errno, std::generic_category());
      remove_if_ours(target, *id);
      return out;
    }
    out.placed = target;
    return out;
  }
  out.all_taken = true;
  return out;
}

void remove_if_ours(const fs::path& path, FileIdentity identity) {
  if (same_regular_file(path, identity)) ::unlink(path.c_str());
}

bool crosses_devices(const std::error_code& error) {
  return error.value() == EXDEV &&
         (error.category() == std::generic_category() || error.category() == std::system_category());
}

std::string origin_attribute_value(std::string_view origin_url) {
  if (origin_url.empty()) return "marlow://localhost/";
  if (auto url = core::parse_url(origin_url); url && !url->has_host) {
    // A blob names the page that made it; a data address holds the content itself.
    if (url->scheme == "blob") return "blob:" + core::origin_and_path(origin_url.substr(5));
    return url->scheme + ":";
  }
  return core::origin_and_path(origin_url);
}

void mark_quarantined(const fs::path& path, std::string_view origin_url) {
  const std::string value = origin_attribute_value(origin_url);
  if (::lsetxattr(path.c_str(), ORIGIN_ATTRIBUTE, value.data(), value.size(), 0) != 0) {
    core::log("marlow_desktop_lib", core::Level::Warn, "[download] quarantine flag not set on {}: {}", file_name_of(path),
              errno_text(errno));
  }
}

}  // namespace marlow::platform::desktop
