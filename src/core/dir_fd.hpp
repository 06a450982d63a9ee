// Open folders held by descriptor, and folders opened below one without ever crossing a link:
// the way every store under the program's data folder reaches its own subfolders, so that a
// link planted where a folder belongs never leads outside. Keeps no state.
#pragma once

#include <filesystem>

namespace marlow::core {

// An open folder, closed with this object. Empty when the open failed (errno says why).
class DirFd {
 public:
  explicit DirFd(int fd = -1) : fd_(fd) {}
  DirFd(DirFd&& other) noexcept : fd_(other.release()) {}
  DirFd& operator=(DirFd&& other) noexcept;
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  ~DirFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Opens a folder the caller trusts (a store's root; links on its own path are the person's).
DirFd open_dir(const std::filesystem::path& dir);
// Opens the folder `rel` below an open folder one part at a time, never through a link: a link
// (or a file) where a folder is expected fails with ELOOP or ENOTDIR. With `create`, missing
// parts are made. `rel` is relative; ".." parts are refused (EINVAL).
DirFd open_dir_below(int dirfd, const std::filesystem::path& rel, bool create = false);

}  // namespace marlow::core
