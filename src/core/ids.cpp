/*
 * Two independent functions over an id's bytes: id_hash cuts a SHA-256 short and takes text of any
 * shape, valid_id compares plain ASCII ranges.
 */
#include "core/ids.hpp"

#include "core/hashing.hpp"

namespace marlow::core {

std::string id_hash(std::string_view id) { return sha256_hex(id).substr(0, 16); }

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool plain =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!plain) return false;
  }
  return true;
}

}  // namespace marlow::core
