// Low-level file I/O shared by the whole program: reading a file whole, a write that survives
// short writes and interruptions, and the folder flush that makes a rename survive a power cut.
#pragma once

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace marlow::core {

// The whole file; the error is the system's reason ("No such file or directory"). Only regular
// files are read: a FIFO, a device or a socket is refused with "not a regular file" at once
// (never waited on), a folder with the system's "Is a directory".
Result<std::string> read_file(const std::filesystem::path& path);

// The same for a name in an open folder (`dirfd`, or AT_FDCWD), with a link at the name itself
// refused ("Too many levels of symbolic links") instead of followed; a file longer than
// `max_bytes` is refused ("the file is too large").
Result<std::string> read_file_at(int dirfd, const std::filesystem::path& name,
                                 std::size_t max_bytes = static_cast<std::size_t>(-1));
// read_file of at most `max_bytes`: a longer file is refused ("the file is too large") before
// it is read, for inputs that others hand us.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);
// Both: a name in an open folder, never through a link at the name, at most `max_bytes`.
Result<std::string> read_regular_file_at(int dirfd, const std::filesystem::path& name, std::size_t max_bytes);

// Writes every byte, retrying on EINTR and short writes. Answers 0, or the errno that stopped it.
int write_all(int fd, std::string_view bytes);

// The path's parts the way a reader of it means them: no empty parts from doubled or trailing
// slashes, no "." except in front.
std::vector<std::filesystem::path> path_parts(const std::filesystem::path& p);

// Flushes a folder's entries (a rename or a new name in it) to stable storage. Answers 0 or errno.
int sync_folder(const std::filesystem::path& dir);

}  // namespace marlow::core
