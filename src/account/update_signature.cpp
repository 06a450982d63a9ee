/*
 * Decides whether a downloaded file carries a valid minisign signature made by the configured key.
 * verify_file drives the path: both base64 texts are decoded and cut into fields of fixed size,
 * the key ids are compared, the file is hashed through one descriptor, and verify_digest checks
 * two Ed25519 signatures, the second of which binds the comment to the first. A failure ends the
 * path with a sentence in the result, so a later step runs only after the earlier ones have
 * passed.
 */
#include "account/update_signature.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "core/encoding.hpp"
#include "core/text.hpp"

namespace marlow::update_signature {
namespace {

// Both prefixes include the space after the colon, so the comment text kept from a signature
// begins right after it.
constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
constexpr std::string_view PREHASHED = "ED";
constexpr std::string_view LEGACY = "Ed";

// The static local starts libsodium once, even when several threads arrive together, and keeps the
// answer. sodium_init gives 0 on the first start, 1 when already started and -1 on failure, hence
// the test for >= 0.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The answer is a view into the caller's text and must not outlive it; text of white space alone
// gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The lines of a decoded file, "\r\n" taken as "\n"; a final newline ends the last line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // These are views into `text`, which must outlive them. Empty lines in the middle are kept, so
  // an index here is a line's place in the file: "a\r\n\nb\n" gives "a", "" and "b".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The length is bounded twice. Base64 spends four characters on three bytes, so twice `max` leaves
// room for the encoding and some white space while huge input is refused before decoding; the
// decoded size is then held to `max` itself. For a key that means at most 2048 characters in and
// 1024 bytes out.
core::Result<std::string> decode_file(std::string_view base64_file, std::size_t max, const char* what) {
  if (base64_file.size() > max * 2) return core::err(fmt::format("the {} is too long", what));
  auto decoded = core::base64_decode(trim(base64_file));
  if (!decoded) return core::err(fmt::format("the {} is not base64", what));
  if (decoded->size() > max) return core::err(fmt::format("the {} is too long", what));
  return *decoded;
}

}  // namespace

core::Result<PublicKey> parse_public_key(std::string_view base64_file) {
  // A build stamped without a key carries an empty one: that is no key, not a broken one.
  if (trim(base64_file).empty()) return core::err("no update key is built in");
  auto text = decode_file(base64_file, MAX_KEY_TEXT, "update key");
  if (!text) return core::err(text.error());
  auto lines = lines_of(*text);
  if (lines.size() < 2 || lines[0].substr(0, UNTRUSTED_PREFIX.size()) != UNTRUSTED_PREFIX)
    return core::err("the update key is not a minisign public key file");
  auto raw = core::base64_decode(trim(lines[1]));
  // Two bytes of algorithm, eight of key id and 32 of key make 42. The exact size is what keeps
  // the copies below in bounds.
  if (!raw || raw->size() != 2 + 8 + 32) return core::err("the update key's key line is malformed");
  // Minisign key files say "Ed" even when the key makes prehashed signatures, so the value refused
  // in parse_signature is the one required here.
  if (std::string_view(*raw).substr(0, 2) != LEGACY) return core::err("the update key is not an Ed25519 key");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

core::Result<Signature> parse_signature(std::string_view base64_file) {
  auto text = decode_file(base64_file, MAX_SIGNATURE_TEXT, "signature");
  if (!text) return core::err(text.error());
  auto lines = lines_of(*text);
  if (lines.size() < 4 || lines[0].substr(0, UNTRUSTED_PREFIX.size()) != UNTRUSTED_PREFIX ||
      lines[2].substr(0, TRUSTED_PREFIX.size()) != TRUSTED_PREFIX)
    return core::err("the signature is not a minisign signature file");
  // Blank lines after the fourth are let through; anything else there is refused.
  for (std::size_t i = 4; i < lines.size(); ++i)
    if (!trim(lines[i]).empty()) return core::err("the signature file has more than four lines");
  auto raw = core::base64_decode(trim(lines[1]));
  if (!raw || raw->size() != 2 + 8 + 64) return core::err("the signature line is malformed");
  const std::string_view alg = std::string_view(*raw).substr(0, 2);
  // A legacy signature covers the file's own bytes, while verify_digest is given only the digest.
  if (alg == LEGACY) return core::err("the signature is of the legacy kind (not prehashed); refused");
  if (alg != PREHASHED) return core::err("the signature is of an unknown kind");
  auto global = core::base64_decode(trim(lines[3]));
  if (!global || global->size() != 64) return core::err("the signature's global signature is malformed");
  Signature sig;
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // Copied because `lines` points into the local decoded text. It is not trimmed: the global
  // signature covers these exact bytes.
  sig.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

core::Result<std::array<unsigned char, 64>> blake2b_file(const std::filesystem::path& path,
                                                         const std::atomic<bool>* cancel) {
  if (!sodium_ready()) return core::err("the signature library could not start");
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The type is then checked
  // on the open descriptor, so the file checked is the file read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return core::err(fmt::format("open {}: {}", path.filename().string(), std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return core::err("the downloaded update is not a regular file");
  crypto_generichash_state state;
  // No key and 64 bytes of output: plain BLAKE2b-512, the digest that prehashed signatures are
  // made over.
  crypto_generichash_init(&state, nullptr, 0, 64);
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    // Asked before each read, so a cancel waits for at most one piece of 1 MiB.
    if (cancel && cancel->load()) return core::err("cancelled");
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::err(fmt::format("read: {}", std::strerror(errno)));
    if (n == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(n));
  }
  std::array<unsigned char, 64> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return digest;
}

core::Status verify_digest(const PublicKey& key, const Signature& sig, const std::array<unsigned char, 64>& digest) {
  if (!sodium_ready()) return core::err("the signature library could not start");
  // verify_file has compared the ids already; this covers callers that come here directly with a
  // digest.
  if (sig.key_id != key.key_id)
    return core::err("the signature was made with another key than this build's update key");
  if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data()) != 0)
    return core::err("the signature does not match the downloaded file");
  // The global signature's message is the 64 signature bytes followed directly by the comment
  // text: a 20-byte comment makes a message of 84 bytes.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0)
    return core::err("the signature's trusted comment was altered");
  return {};
}

core::Status verify_file(std::string_view base64_key, std::string_view base64_signature,
                         const std::filesystem::path& file, const std::atomic<bool>* cancel,
                         std::optional<std::string_view> trusted_comment) {
  auto key = parse_public_key(base64_key);
  if (!key) return core::err(key.error());
  auto sig = parse_signature(base64_signature);
  if (!sig) return core::err(sig.error());
  // The key ids are compared before the file is read: a signature of another key is refused
  // without hashing hundreds of megabytes.
  if (sig->key_id != key->key_id)
    return core::err("the signature was made with another key than this build's update key");
  auto digest = blake2b_file(file, cancel);
  if (!digest) return core::err(digest.error());
  if (auto ok = verify_digest(*key, *sig, *digest); !ok) return ok;
  // Compared only after verify_digest has shown that the comment is the signed one. Without an
  // expected text any signed comment passes.
  if (trusted_comment && sig->trusted_comment != *trusted_comment)
    return core::err(fmt::format("the signature says \"{}\", not \"{}\"",
                                 core::glance(core::to_valid_utf8(sig->trusted_comment), 80),
                                 core::glance(*trusted_comment, 80)));
  return {};
}

}  // namespace marlow::update_signature
