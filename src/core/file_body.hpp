// A request body read from an open file in pieces of at most FILE_BODY_PIECE bytes through one
// buffer allocated once, so a file of any size is never held whole. Counts the bytes handed on,
// reports each change of the whole percent (the first piece always reports), and stops before
// the next read once the cancel flag is set. Shared by every upload that streams a file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/http.hpp"

namespace marlow::core {

inline constexpr std::uint64_t FILE_BODY_PIECE = 1'048'576;
// The error a body stopped by its cancel flag fails with.
inline constexpr const char* FILE_BODY_CANCELLED = "cancelled";

struct FileBody {
  int fd = -1;                       // read from where it stands; never closed here
  std::shared_ptr<const void> keep;  // whatever keeps `fd` open while the body may be read
  std::uint64_t total = 0;           // the announced length
  std::shared_ptr<std::atomic<std::uint64_t>> sent;
  std::shared_ptr<const std::atomic<bool>> cancel;
  // (percent, bytes sent) at each whole-percent change; percent is 100 for an empty file.
  std::function<void(std::uint64_t pct, std::uint64_t sent)> report;
};

HttpBodySource file_body(FileBody body);

}  // namespace marlow::core
