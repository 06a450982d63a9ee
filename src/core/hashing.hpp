// SHA-256 of bytes and the one streaming file hasher of the program.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace marlow::core {

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t len);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// Streams the file in large reads. `on_progress` (optional) hears bytes read so far and may
// return false to stop ("stopped" is then the error). Errors name the path and the system's reason.
// SHA-1 as lowercase hexadecimal. Only for stable short ids that others already compute this
// way; never for anything that must resist a forger.
std::string sha1_hex(std::string_view bytes);

Result<std::string> sha256_file_hex(const std::filesystem::path& path,
                                    const std::function<bool(std::uint64_t)>& on_progress = {});

}  // namespace marlow::core
