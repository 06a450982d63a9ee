// The updater's signatures: minisign public keys and signature files, checked with libsodium.
// A key is the base64 of a whole minisign public-key file; a signature the base64 of a whole
// .minisig file. Only prehashed signatures ("ED": Ed25519 over the BLAKE2b-512 of the file) are
// taken, the key ids must match, and the global signature over the signature and its trusted
// comment must hold. Anything malformed is refused before the file is read. Nothing here runs or
// unpacks what it checks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace marlow::update_signature {

// Longer texts than these are refused unread: a key file is about 114 bytes, a signature file
// about 300 with a trusted comment of ordinary length.
inline constexpr std::size_t MAX_KEY_TEXT = 1024;
inline constexpr std::size_t MAX_SIGNATURE_TEXT = 4096;

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<unsigned char, 64> global_signature{};
};

// From the configured text: base64 of the public-key file (surrounding white space allowed).
core::Result<PublicKey> parse_public_key(std::string_view base64_file);
// From the feed's text: base64 of the .minisig file.
core::Result<Signature> parse_signature(std::string_view base64_file);

// The BLAKE2b-512 of a regular file (not followed through a link), read in pieces; stops with
// "cancelled" once `cancel` is set.
core::Result<std::array<unsigned char, 64>> blake2b_file(const std::filesystem::path& path,
                                                         const std::atomic<bool>* cancel = nullptr);

// Ok when the signature is the key's over these file digest bytes.
core::Status verify_digest(const PublicKey& key, const Signature& sig, const std::array<unsigned char, 64>& digest);
// The whole check of one file. With `trusted_comment`, the signed comment must also be exactly
// that text: a release signs what it is ("marlow <version> linux-<arch>"), so a genuine archive
// of another version or processor is not taken for the one offered.
core::Status verify_file(std::string_view base64_key, std::string_view base64_signature,
                         const std::filesystem::path& file, const std::atomic<bool>* cancel = nullptr,
                         std::optional<std::string_view> trusted_comment = std::nullopt);

}  // namespace marlow::update_signature
