// Hex and base64 (standard alphabet, padded), and the program's random ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace marlow::core {

std::string hex_encode(const void* data, std::size_t len);
inline std::string hex_encode(std::string_view bytes) { return hex_encode(bytes.data(), bytes.size()); }
std::optional<std::string> hex_decode(std::string_view hex);

std::string base64_encode(std::string_view bytes);
// Strict: standard alphabet with padding; anything else answers nothing.
std::optional<std::string> base64_decode(std::string_view text);
// The same with the fault described: the length, the first byte outside the alphabet (and its
// offset), padding before the end, or stray bits under the padding.
Result<std::string> base64_decode_checked(std::string_view text);
std::string base64url_encode_nopad(std::string_view bytes);

// Decodes "%XX" escapes into bytes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// Cryptographically secure random bytes (the system's source).
std::string random_bytes(std::size_t n);
// 32 lowercase hexadecimal characters from 128 random bits: tokens, job ids.
std::string new_id();
bool is_id(std::string_view s);

}  // namespace marlow::core
