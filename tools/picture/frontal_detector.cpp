/*
 * Packs dlib's detector into bytes that carry their own length and checksum, unpacks and checks
 * such bytes, and holds the one detector of the process. Writer and reader share the header
 * constants but each walks the layout itself, so a change of format has to be made in both. The
 * outcome of the load, detector or error, is kept until the process ends. frontal_detector_ready
 * reports a failed load as a status, whereas frontal_detector throws, so the first belongs before
 * the second.
 */
#include "picture/frontal_detector.hpp"

#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <dlib/serialize.h>

#include "core/file_io.hpp"
#include "core/hashing.hpp"
#include "picture/face_finder.hpp"

namespace marlow::picture {
namespace {

constexpr std::string_view MAGIC = "marlow frontal face detector 1\n";
constexpr std::size_t LENGTH_BYTES = 8;
// 31 bytes of magic, 8 of length and 32 of SHA-256 put the payload at offset 71.
constexpr std::size_t HEADER_BYTES = MAGIC.size() + LENGTH_BYTES + std::tuple_size_v<core::Digest>;
// dlib's detector is some 155 KB serialized; anything far beyond is not this file.
constexpr std::size_t FILE_BYTES_MAX = 4u << 20;

std::string damaged(const std::string& shown, const std::string& why) {
  return "the face detector file " + shown + " is damaged (" + why + "); build or install Marlow again";
}

std::filesystem::path staged_file() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  // Two levels up from the executable: /opt/app/bin/tool looks in /opt/app/models.
  return exe.parent_path().parent_path() / "models" / FRONTAL_DETECTOR_FILE;
}

core::Result<dlib::frontal_face_detector> load() {
  const auto file = staged_file();
  // symlink_status does not follow links, so a dangling link counts as present and ends in an
  // error rather than a quiet fall back to dlib's own detector.
  std::error_code ec;
  // Only a file that is not there at all means "decode dlib's own"; anything else at the name is read
  // and must check out.
  if (file.empty() || std::filesystem::symlink_status(file, ec).type() == std::filesystem::file_type::not_found)
    return dlib::get_frontal_face_detector();
  return read_frontal_detector(file);
}

}  // namespace

std::string frontal_detector_bytes(const dlib::frontal_face_detector& detector) {
  std::ostringstream out;
  dlib::serialize(detector, out);
  const std::string payload = out.str();
  std::string bytes(MAGIC);
  std::uint64_t n = payload.size();
  // Lowest byte first whatever the machine's own order: a length of 258 is stored as 2, 1 and six
  // zeros.
  for (std::size_t i = 0; i < LENGTH_BYTES; ++i) bytes.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  const auto digest = core::sha256(payload);
  bytes.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return bytes + payload;
}

core::Result<dlib::frontal_face_detector> frontal_detector_from(const std::string& bytes, const std::string& shown) {
  if (bytes.size() < HEADER_BYTES || bytes.compare(0, MAGIC.size(), MAGIC) != 0)
    return core::err(damaged(shown, "not a face detector file of this build"));
  // The bytes go through unsigned char because a plain char of 0x80 or more may be negative, and
  // its sign bits would then fill the upper part of n.
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < LENGTH_BYTES; ++i)
    n |= std::uint64_t(static_cast<unsigned char>(bytes[MAGIC.size() + i])) << (8 * i);
  // The size check above keeps this subtraction from wrapping. The match must be exact, so both a
  // cut file and one with bytes added are refused before hashing.
  if (n != bytes.size() - HEADER_BYTES) return core::err(damaged(shown, "its length is not the one it records"));
  const std::string_view payload = std::string_view(bytes).substr(HEADER_BYTES);
  const auto digest = core::sha256(payload);
  if (std::memcmp(digest.data(), bytes.data() + MAGIC.size() + LENGTH_BYTES, digest.size()) != 0)
    return core::err(damaged(shown, "its checksum does not match"));
  // A matching checksum only shows that the payload is as it was written; dlib still throws on a
  // form it cannot read, and that becomes an error here.
  try {
    std::istringstream in{std::string(payload)};
    dlib::frontal_face_detector detector;
    dlib::deserialize(detector, in);
    if (detector.num_detectors() == 0) return core::err(damaged(shown, "it holds no detector"));
    return detector;
  } catch (const std::exception& e) {
    return core::err(damaged(shown, e.what()));
  }
}

core::Result<dlib::frontal_face_detector> read_frontal_detector(const std::filesystem::path& file) {
  auto bytes = core::read_regular_file(file, FILE_BYTES_MAX);
  if (!bytes) return core::err(damaged(file.string(), bytes.error()));
  return frontal_detector_from(*bytes, file.string());
}

// The static is initialized once even when several threads arrive together; the others wait. A
// stored error stays too, so a repaired file is seen only by the next process.
const core::Result<dlib::frontal_face_detector>& frontal_detector_loaded() {
  static const core::Result<dlib::frontal_face_detector> loaded = load();
  return loaded;
}

core::Status frontal_detector_ready() {
  const auto& loaded = frontal_detector_loaded();
  if (!loaded) return core::err(loaded.error());
  return {};
}

const dlib::frontal_face_detector& frontal_detector() {
  const auto& loaded = frontal_detector_loaded();
  if (!loaded) throw std::runtime_error(loaded.error());
  return *loaded;
}

}  // namespace marlow::picture
