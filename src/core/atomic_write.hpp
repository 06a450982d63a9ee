// The one document writer: whole-file replacement through a temporary sibling that is flushed
// to stable storage before a rename publishes it, and the folder creation it relies on. Every
// module's documents (records, settings, ledgers, caches) are written through here, so a crash
// or a full disk leaves the old document or the new one, never a part and never a stray
// temporary file. Keeps no state.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/result.hpp"

namespace marlow::core {

// The folder and its parents exist afterwards; an existing folder is success.
// Error "mkdir {dir}: {reason}".
Status ensure_dir(const std::filesystem::path& dir);

// ".<name>.<pid>.<16 hex>.tmp" in the target's folder ("cache.tmp" stands in for a missing or
// non-UTF-8 name). Creates nothing.
std::filesystem::path tmp_beside(const std::filesystem::path& target);

struct WriteOptions {
  // Also flush the folder after the rename, so that the new name itself survives a power cut.
  // For documents that must not be lost (records of the user's work, ledgers, settings).
  bool sync_folder = false;
  // Permissions before the process mask; secrets pass 0600 so that no wider file ever exists.
  mode_t mode = 0666;
};

// Whole-file replacement: the bytes go to a temporary sibling, which is flushed to stable
// storage and renamed over the target. Readers and crashes see the old or the new document,
// never a part. On failure the target is as it was and no temporary file is left.
Status atomic_write(const std::filesystem::path& target, std::string_view bytes, WriteOptions options = {});

// atomic_write of `name` in an open folder; `shown` is the folder as messages name it.
Status atomic_write_at(int dirfd, const std::filesystem::path& shown, const std::string& name, std::string_view bytes,
                       WriteOptions options = {});

}  // namespace marlow::core
