/*
 * Turns an id into a fixed-length name by cutting its SHA-256 to 64 bits.
 */
#include "models/editor_transcript.hpp"

#include "core/hashing.hpp"

namespace marlow::editor_transcript {

std::string id_hash(std::string_view id) { return core::sha256_hex(id).substr(0, 16); }

}  // namespace marlow::editor_transcript
