// Low-level file I/O shared by the whole program: reading a file whole, a write that survives
// short writes and interruptions, and the folder flush that makes a rename survive a power cut.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace marlow::core {

// The whole file; the error is the system's reason ("No such file or directory").
Result<std::string> read_file(const std::filesystem::path& path);

// A regular file whole, at most `max_bytes` of it. A folder, FIFO, device or socket at the path
// is refused without blocking on it ("not a regular file"); a longer file is refused too.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// Writes every byte, retrying on EINTR and short writes. Answers 0, or the errno that stopped it.
int write_all(int fd, std::string_view bytes);

// Flushes a folder's entries (a rename or a new name in it) to stable storage. Answers 0 or errno.
int sync_folder(const std::filesystem::path& dir);

}  // namespace marlow::core
