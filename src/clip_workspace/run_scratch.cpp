/*
 * Gives a run a private folder that lives exactly as long as its RunScratch object. make finds the
 * temporary root, and make_in has own_private_folder check the shared parent before it creates a
 * uniquely named folder there. Moving the object hands over the duty to remove the folder, so
 * paths from path and write_file are good only while the current owner lives. Runs in one process
 * share only the atomic counter SEQ.
 */
#include "clip_workspace/run_scratch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/file_io.hpp"
#include "core/temp_dir.hpp"
#include "clip_workspace/picture_tool_commands.hpp"

namespace marlow::clip_workspace {

namespace fs = std::filesystem;

std::atomic<std::uint64_t> SEQ{0};

// The result is plain ASCII, so the cut at 128 bytes cannot split a character: "Été 1" becomes
// "-t--1". An empty label stays empty, and the other parts still name the folder.
std::string run_label(std::string_view label) {
  std::string out;
  // One "-" per character, as a multi-byte character is one character.
  for (std::size_t i = 0; i < label.size(); ++i) {
    const auto c = static_cast<unsigned char>(label[i]);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) out.push_back(static_cast<char>(c));
    else if ((c & 0xC0) != 0x80) out.push_back('-');
  }
  // A page-chosen label never makes a name the file system refuses.
  if (out.size() > 128) out.resize(128);
  return out;
}

core::Result<RunScratch> RunScratch::make_in(const fs::path& temp_root, std::string_view label) {
  auto root = own_private_folder(temp_root / RUN_SCRATCH_ROOT, "run scratch root");
  if (!root) return core::err(root.error());
  const std::string part = run_label(label);
  std::string last_error = "no attempt";
  // Any mkdir failure is retried with a fresh number and time; only the last reason is reported.
  for (int attempt = 0; attempt < RUN_SCRATCH_ATTEMPTS; ++attempt) {
    const std::uint64_t seq = SEQ.fetch_add(1);
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    const fs::path dir = *root / fmt::format("{}-{}-{}-{}", part, ::getpid(), seq, ns);
    // mkdir fails on a name that exists, even as a link, so success proves the folder is new and
    // belongs to this run.
    if (::mkdir(dir.c_str(), 0700) == 0) return RunScratch(dir);
    last_error = fmt::format("{}: {}", dir.string(), std::strerror(errno));
  }
  return core::err("run scratch dir: " + last_error);
}

core::Result<RunScratch> RunScratch::make(std::string_view label) {
  auto temp = core::private_temp_dir();
  if (!temp) return core::err("run scratch root: " + temp.error());
  return make_in(*temp, label);
}

// A moved-from path has an unspecified value, so it is cleared; otherwise the old object's
// destructor could delete the folder under its new owner.
RunScratch::RunScratch(RunScratch&& other) noexcept : dir_(std::move(other.dir_)) { other.dir_.clear(); }

RunScratch::~RunScratch() {
  if (dir_.empty()) return;
  // remove_all removes links themselves, never what they point to.
  std::error_code ec;
  // The error_code form reports failure without a filesystem exception, which must not leave a
  // destructor; the result is ignored.
  fs::remove_all(dir_, ec);
}

fs::path RunScratch::path(std::string_view name) const { return dir_ / scratch_file_name(name, "scratch"); }

core::Result<fs::path> RunScratch::write_file(std::string_view name, std::string_view bytes) const {
  const fs::path p = path(name);
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return core::err(fmt::format("could not write {}: {}", p.string(), std::strerror(errno)));
  int e = core::write_all(fd, bytes);
  // close can report a late write error, so it counts as a failure, but an earlier error from
  // writing is kept.
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e != 0) {
    ::unlink(p.c_str());
    // The saved code is used because unlink may have changed errno.
    return core::err(fmt::format("could not write {}: {}", p.string(), std::strerror(e)));
  }
  return p;
}

}  // namespace marlow::clip_workspace
