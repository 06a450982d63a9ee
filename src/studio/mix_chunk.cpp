#include "studio/mix_chunk.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/temp_dir.hpp"
#include "core/text.hpp"

namespace marlow::mix_chunk {

namespace fs = std::filesystem;

namespace {

// This run's chunk files, least recently written first.
std::mutex OPEN_MU;
std::vector<fs::path> OPEN;

void remove_file(const fs::path& path) { ::unlink(path.c_str()); }

// Puts `path` last; when it is new and the bound is reached, the least recently written file
// goes first. A file is named here before it is written, so the bound holds at every moment.
// Answers whether the name is new to the list.
bool note_written(const fs::path& path) {
  std::vector<fs::path> evicted;
  bool fresh = false;
  {
    std::lock_guard lock(OPEN_MU);
    if (auto it = std::find(OPEN.begin(), OPEN.end(), path); it != OPEN.end()) {
      OPEN.erase(it);
    } else {
      fresh = true;
      while (OPEN.size() >= MAX_OPEN_FILES) {
        evicted.push_back(OPEN.front());
        OPEN.erase(OPEN.begin());
      }
    }
    OPEN.push_back(path);
  }
  for (const auto& p : evicted) remove_file(p);
  return fresh;
}

// A new name whose first write failed is not ours to remove: whatever stands there stays.
void forget(const fs::path& path) {
  std::lock_guard lock(OPEN_MU);
  if (auto it = std::find(OPEN.begin(), OPEN.end(), path); it != OPEN.end()) OPEN.erase(it);
}

}  // namespace

std::string safe_token(std::string_view token) {
  std::string out;
  for (char c : token) {
    if (out.size() == TOKEN_MAX) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

fs::path chunk_path_in(const fs::path& folder, std::string_view safe) {
  return folder / fmt::format("studio-mix-{}.wav", safe);
}

core::Status write_mix_chunk(const fs::path& path, std::string_view bytes, bool append) {
  // Never through a link at the name; a FIFO opens without waiting for a reader and is then
  // refused with everything else that is not a regular file.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : 0), 0666);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP) return core::err(std::string("open: a link stands at the mix file's name"));
    return core::err(fmt::format("open: {}", std::strerror(e)));
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::err(fmt::format("open: {}", std::strerror(errno)));
  if (!S_ISREG(st.st_mode))
    return core::err(std::string("open: the mix file's name is taken by something that is not a regular file"));
  const std::uint64_t before = append ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (before > FILE_CAP || bytes.size() > FILE_CAP - before) return core::err(std::string(TOO_LARGE));
  if (!append && ::ftruncate(fd, 0) != 0) return core::err(fmt::format("open: {}", std::strerror(errno)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return core::err(fmt::format("write: {}", n < 0 ? std::strerror(errno) : "nothing was written"));
    done += static_cast<std::size_t>(n);
  }
  closer.fd = -1;
  if (::close(fd) != 0) return core::err(fmt::format("write: {}", std::strerror(errno)));
  return {};
}

core::Result<std::string> write_audio_chunk_in(const fs::path& folder, const std::string& token, const std::string& b64,
                                               bool append) {
  const std::string safe = safe_token(token);
  if (safe.empty()) return core::err(std::string("bad token"));
  const fs::path path = chunk_path_in(folder, safe);
  auto bytes = core::base64_decode_checked(b64);
  if (!bytes) return core::err(fmt::format("b64 decode: {}", bytes.error()));
  const bool fresh = note_written(path);
  if (auto w = write_mix_chunk(path, *bytes, append); !w) {
    if (fresh) forget(path);
    return core::err(w.error());
  }
  return core::to_valid_utf8(path.string());
}

core::Result<std::string> studio_write_audio_chunk(const std::string& token, const std::string& b64, bool append) {
  auto folder = core::private_temp_dir();
  if (!folder) return core::err(fmt::format("open: {}", folder.error()));
  return write_audio_chunk_in(*folder, token, b64, append);
}

void export_ended(std::string_view path) {
  fs::path ours;
  {
    std::lock_guard lock(OPEN_MU);
    auto it = std::find_if(OPEN.begin(), OPEN.end(),
                           [&](const fs::path& p) { return core::to_valid_utf8(p.string()) == path; });
    if (it == OPEN.end()) return;
    ours = *it;
    OPEN.erase(it);
  }
  remove_file(ours);
}

void remove_all() {
  std::vector<fs::path> all;
  {
    std::lock_guard lock(OPEN_MU);
    all.swap(OPEN);
  }
  for (const auto& p : all) remove_file(p);
}

std::vector<fs::path> open_files() {
  std::lock_guard lock(OPEN_MU);
  return OPEN;
}

}  // namespace marlow::mix_chunk
