// Kept originals: per server media id, which of the user's own files that media came from, so
// the program can go on using the file after its registry token is gone. Each kept original is
// a folder "local-originals/<media id>/" under the cache root holding "bound.json" (the record),
// a "source.<ext>" link to the user's file and, once made, the small upload copy "small.mp4";
// lookup keys name a media id through one file each in "local-originals/.keys/". The folder lies
// under the cache root, so its layout and record are the cache's (cache/kept_originals), named
// here as they always were. This module owns binding and forgetting in that store, the
// small-copy job table, the small-copy encoder and the commands editor_local_original_bind,
// _status, _claim, _forget and editor_small_copy_make, _status. Nothing here ever deletes or
// writes through the link: the user's file is only ever read.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "core/caller.hpp"
#include "cache/kept_originals.hpp"
#include "core/json.hpp"
#include "core/refusal.hpp"
#include "core/result.hpp"
#include "media/editor_local.hpp"

namespace marlow::platform {
class Webshell;
}

namespace marlow::local_originals {

namespace fs = std::filesystem;
using Refusal = core::Refusal;

// The store's layout and record, read by the cache (cache/kept_originals).
using kept_originals::Bound;
using kept_originals::FOLDER;
using kept_originals::is_bound_link;
using kept_originals::key_file;
using kept_originals::KEYS_FOLDER;
using kept_originals::link_ext;
using kept_originals::link_path;
using kept_originals::media_dir;
using kept_originals::mtime_ms;
using kept_originals::open_store;
using kept_originals::originals_dir;
using kept_originals::read_record;
using kept_originals::RECORD;
using kept_originals::RECORD_CAP;
using kept_originals::record_in;
using kept_originals::source_for_key;
using kept_originals::still_there;
using kept_originals::valid_media_id;

inline constexpr std::string_view SMALL = "small.mp4";
inline constexpr std::size_t MAX_KEYS = 8;
// The longest lookup key a bind takes (a bind also refuses a record longer than reading takes:
// every record written reads back).
inline constexpr std::size_t MAX_KEY_BYTES = 2048;
inline constexpr std::size_t MAX_STATUS_IDS = 256;

// ---- paths (none touches the disk) ----
fs::path small_path(const fs::path& cache_root, std::string_view media_id);

// ---- the store ----
Refusal refuse(std::string code, std::string field, std::string_view sentence);
core::Result<fs::path, Refusal> root_of();
std::optional<Refusal> check_media(std::string_view media_id);
core::Result<Bound, Refusal> bind_in(const fs::path& cache_root, const std::string& media_id, const std::string& path,
                                     std::uint64_t bytes, std::uint64_t mtime_ms, std::uint64_t dev, std::uint64_t ino,
                                     const std::vector<std::string>& keys);
// Nothing, or `bad_param` (field "keys") for a key longer than MAX_KEY_BYTES or not UTF-8.
std::optional<Refusal> check_keys(const std::vector<std::string>& keys);
// Removes the media folder and its keys. The store's folders are reached from the cache root
// without crossing a link; a link in the store's place is removed (the link only) and logged.
void forget_in(const fs::path& cache_root, const std::string& media_id);
void forget_keys(const fs::path& cache_root, const Bound& record);

// ---- opening for an upload ----
// The user's file, opened once and judged as opened: the descriptor's size, time and (when
// recorded) device and inode must match the record. Else "file_missing" or "file_changed".
core::Result<editor_local::OpenFile, std::string> open_original(const Bound& record);
// The media's own "small.mp4", reached from the cache root without crossing a link and only
// when it is a regular file; else "file_missing".
core::Result<editor_local::OpenFile, std::string> open_small(const fs::path& cache_root, std::string_view media_id);

// ---- the small-copy job table ----
struct SmallJob {
  std::string state;  // "running", "done", "failed"
  std::uint64_t bytes = 0;
  std::optional<std::string> code;
  // Which make this row belongs to: only that make's encode may finish it or name "small.mp4".
  std::uint64_t generation = 0;
  // The running encoder's process group (0 when none), stopped when the row is dropped.
  pid_t group = 0;
};
std::optional<SmallJob> small_job(std::string_view media_id);
// Drops the row and stops its running encoder, whose work can no longer be kept.
void forget_small_job(std::string_view media_id);
// At quit: stops every running encoder, so that none outlives the program and the blocking
// pool's wait for its work ends at once. The makes end "encode_failed".
void stop_small_copies();
namespace detail {
// The table itself, for the encoder's own file of this module.
std::mutex& small_jobs_lock();
std::map<std::string, SmallJob, std::less<>>& small_jobs();
}  // namespace detail

// ---- small copies ----
inline constexpr std::uint64_t SMALL_BIT_BUDGET = 3'092'040'904;
inline constexpr std::uint64_t SMALL_CEILING = 398'458'880;
inline constexpr std::uint64_t LOWEST_VIDEO_RATE = 120'000;
inline constexpr std::uint64_t HIGHEST_VIDEO_RATE = 2'500'000;
inline constexpr int SMALL_LINES = 540;

struct SmallPlan {
  std::uint64_t audio_rate = 0;
  std::uint64_t first_rate = 0;
  std::uint64_t second_rate = 0;
  std::uint64_t time_limit_s = 0;
};
// The rates and time limit for a duration in seconds, or "too_long".
core::Result<SmallPlan> plan_small(double duration_s);
std::vector<std::string> small_args(const fs::path& source_link, const fs::path& output, std::uint64_t video_rate,
                                    std::uint64_t audio_rate);
// The part file of one make: each make writes its own, so an older encode never writes into a
// newer one's output.
fs::path part_path(const fs::path& cache_root, std::string_view media_id, std::uint64_t generation);

struct SmallTools {
  std::string ffmpeg;
  std::string ffprobe;
  // Set only by tests: the ceiling and the time limit of one attempt, to reach those paths.
  std::uint64_t ceiling = SMALL_CEILING;
  std::optional<std::uint64_t> time_limit_s;
};
// Encodes "small.mp4" for the record; the size, or one failure code. `generation` ties the
// encode to its job row: a make that is no longer current keeps nothing.
core::Result<std::uint64_t> make_small(const fs::path& cache_root, const Bound& record, const SmallTools& tools,
                                       std::uint64_t generation);

// ---- commands ----
using Sink = std::function<void(const core::Json&)>;

core::Result<core::Json, Refusal> editor_local_original_bind(const core::Caller& caller, const std::string& project_id,
                                                             const std::string& token, const std::string& media_id,
                                                             const std::optional<std::vector<std::string>>& keys);
core::Result<core::Json, Refusal> editor_local_original_status(const core::Caller& caller,
                                                               const std::vector<std::string>& media_ids);
core::Result<core::Json, Refusal> editor_local_original_claim(const core::Caller& caller, const std::string& project_id,
                                                              const std::string& media_id);
core::Result<core::Json, Refusal> editor_local_original_forget(const core::Caller& caller, const std::string& media_id);
// Starts the encode on the blocking pool and answers at once; its end goes to `sink`.
core::Result<core::Json, Refusal> small_copy_make(const core::Caller& caller, const std::string& media_id,
                                                  const SmallTools& tools, Sink sink);
core::Result<core::Json, Refusal> editor_small_copy_make(platform::Webshell& shell, const core::Caller& caller,
                                                         const std::string& media_id);
core::Result<core::Json, Refusal> editor_small_copy_status(const core::Caller& caller, const std::string& media_id);

}  // namespace marlow::local_originals
