/*
 * Looks up original files that stay at their own path while a media folder holds a record and a
 * symbolic link for them. A key leads through a small file named by its hash to a media id, the id
 * to the folder, and the record to the size, time and identity the original must still show.
 * Lookups check ids and extensions read from disk before building paths from them. No result is
 * remembered between calls, so a changed or deleted original is noticed at the next lookup.
 */
#include "cache/kept_originals.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fcntl.h>

#include <fmt/format.h>

#include "core/dir_fd.hpp"
#include "core/file_io.hpp"
#include "core/hashing.hpp"
#include "core/json_record.hpp"
#include "core/text.hpp"

namespace marlow::kept_originals {
namespace {

using core::Json;

bool ext_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Upper case fails here, which is why link_ext lowers the text before asking.
bool valid_ext(std::string_view ext) {
  return !ext.empty() && ext.size() <= 8 && std::all_of(ext.begin(), ext.end(), ext_char);
}

// The file's identity, written [dev, ino], both always there.
core::Status read_file_id(const Json& v, Bound& b) {
  namespace rec = core::record;
  static const rec::Field<Bound> FILE_ID[] = {
      rec::field("dev", &Bound::dev, rec::u64, true),
      rec::field("ino", &Bound::ino, rec::u64, true),
  };
  // Without this check the object form of the pair would reach the reader; only the array form is
  // wanted.
  if (!v.is_array()) return core::err(fmt::format("invalid type: {}, expected a file id", core::describe(v)));
  return rec::read(v, FILE_ID, b, rec::Shape{.what = "a file id", .positional = true});
}

std::optional<Bound> record_of(const Json& j) {
  namespace rec = core::record;
  static const rec::Field<Bound> FIELDS[] = {
      rec::field("media_id", &Bound::media_id, rec::text, true),
      rec::field("path", &Bound::path, rec::text, true),
      rec::field("bytes", &Bound::bytes, rec::u64, true),
      rec::field("mtime_ms", &Bound::mtime_ms, rec::u64, true),
      rec::Field<Bound>{"file_id", read_file_id, true},
      rec::field("ext", &Bound::ext, rec::text, true),
      rec::field("keys", &Bound::keys, rec::text_list, true),
  };
  Bound b;
  if (!j.is_object() || !rec::read(j, FIELDS, b, rec::Shape{.what = "a kept original's record"})) return std::nullopt;
  // The extension names the link inside the media folder: a record that would point it
  // anywhere else is not one this program wrote.
  if (!valid_ext(b.ext)) return std::nullopt;
  return b;
}

}  // namespace

Json Bound::to_json() const {
  Json j = Json::object();
  j["media_id"] = media_id;
  j["path"] = path;
  j["bytes"] = bytes;
  j["mtime_ms"] = mtime_ms;
  // The order must match the FILE_ID table, since the pair is read back by position.
  j["file_id"] = Json::array({dev, ino});
  j["ext"] = ext;
  j["keys"] = keys;
  return j;
}

// ---- paths ----

fs::path originals_dir(const fs::path& root) { return root / FOLDER; }
fs::path media_dir(const fs::path& root, std::string_view media_id) { return originals_dir(root) / media_id; }
fs::path link_path(const fs::path& root, const Bound& r) { return media_dir(root, r.media_id) / ("source." + r.ext); }
fs::path key_file(const fs::path& root, std::string_view key) {
  // Hashing gives a file name of fixed form whatever characters the key holds. source_for_key
  // builds the same name itself, so the two must change together.
  return originals_dir(root) / KEYS_FOLDER / core::sha256_hex(key);
}

// ---- the record ----

bool valid_media_id(std::string_view id) {
  // An id becomes a folder name: without dots or slashes it can neither climb out of the store nor
  // reach a nested folder.
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string link_ext(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  const std::size_t dot = name.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string::npos || dot == 0) return "mov";
  const std::string ext = core::ascii_lower(name.substr(dot + 1));
  // "Clip.MOV" gives "mov" and "a.tar.gz" gives "gz"; "clip." and endings longer than eight
  // characters fall back to "mov".
  return valid_ext(ext) ? ext : "mov";
}

core::DirFd open_store(const fs::path& root, const fs::path& rel) {
  core::DirFd top = core::open_dir(root);
  if (!top) return top;
  return core::open_dir_below(top.get(), fs::path(FOLDER) / rel);
}

std::optional<Bound> record_in(int media_fd, std::string_view media_id) {
  auto text = core::read_file_at(media_fd, RECORD, RECORD_CAP);
  if (!text) return std::nullopt;
  // A key written twice, at any depth, makes the record none of ours: which was meant is a guess.
  auto json = core::record::parse(*text);
  if (!json) return std::nullopt;
  auto record = record_of(*json);
  // The record must name the folder it lies in, so one copied into another id's folder does not
  // count.
  if (!record || record->media_id != media_id) return std::nullopt;
  return record;
}

std::optional<Bound> read_record(const fs::path& root, std::string_view media_id) {
  if (!valid_media_id(media_id)) return std::nullopt;
  core::DirFd media = open_store(root, media_id);
  if (!media) return std::nullopt;
  return record_in(media.get(), media_id);
}

std::uint64_t mtime_ms(const struct stat& st) {
  // A time before 1970 would wrap to a huge number in the unsigned cast below.
  if (st.st_mtim.tv_sec < 0) return 0;
  // Fractions of a millisecond are cut: 12 s and 345,678,901 ns give 12345.
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

// The result is the reason the original no longer matches; an empty result means it does.
std::optional<std::string> still_there(const Bound& r) {
  struct stat st {};
  if (::stat(r.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "file_missing";
  if (static_cast<std::uint64_t>(st.st_size) != r.bytes || mtime_ms(st) != r.mtime_ms) return "file_changed";
  // When both numbers are zero the identity is not compared, and size and time alone decide.
  // Otherwise a different file put at the same path is caught even with equal size and time.
  if ((r.dev != 0 || r.ino != 0) &&
      (static_cast<std::uint64_t>(st.st_dev) != r.dev || static_cast<std::uint64_t>(st.st_ino) != r.ino))
    return "file_changed";
  return std::nullopt;
}

// ---- lookups for the cache ----

std::optional<std::pair<fs::path, std::uint64_t>> source_for_key(const fs::path& root, std::string_view key) {
  core::DirFd keys = open_store(root, KEYS_FOLDER);
  if (!keys) return std::nullopt;
  // 64 is also the longest id valid_media_id accepts. The content must be the bare id: a trailing
  // newline would make it invalid.
  auto named = core::read_file_at(keys.get(), core::sha256_hex(key), 64);
  if (!named || !valid_media_id(*named)) return std::nullopt;
  core::DirFd media = open_store(root, *named);
  if (!media) return std::nullopt;
  auto r = record_in(media.get(), *named);
  // A value from still_there is a reason to refuse, hence no negation on it.
  if (!r || still_there(*r)) return std::nullopt;
  struct stat st {};
  // The entry itself is examined, not its target, so a regular file under the link's name is
  // refused.
  if (::fstatat(media.get(), ("source." + r->ext).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
    return std::nullopt;
  // The caller gets the link's path, not the original's; the size comes from the record, which
  // still_there has just matched against the file.
  return std::pair{link_path(root, *r), r->bytes};
}

bool is_bound_link(const fs::path& canonical_root, const fs::path& path) {
  const std::string last = path.filename().string();
  if (last.empty() || last == "." || last == ".." || !core::is_valid_utf8(last)) return false;
  // Only the parent is resolved: resolving the whole path would follow the link and end at the
  // original, outside the store.
  char* real = ::realpath(path.parent_path().c_str(), nullptr);
  if (!real) return false;
  const fs::path parent(real);
  std::free(real);
  // The root must already be canonical for this comparison to hold, and the folder must sit
  // directly below the originals folder.
  if (parent.parent_path() != originals_dir(canonical_root)) return false;
  auto r = read_record(canonical_root, parent.filename().string());
  if (!r || last != "source." + r->ext) return false;
  struct stat st {};
  return ::lstat((parent / last).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace marlow::kept_originals
