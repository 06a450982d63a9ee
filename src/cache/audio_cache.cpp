/*
 * Finds a sound in the disk cache or downloads it, and computes the waveform peaks drawn from it.
 * A lookup miss streams the body into a temporary file while hashing it; the file is then adopted
 * into the store under its digest, and only afterwards is the key recorded as pointing to it.
 * Peaks start from the same source lookup, are read from a JSON file beside the source when that
 * is usable, and otherwise come from decoding the sound piece by piece into a fixed number of
 * buckets.
 */
#include "cache/audio_cache.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cache/cache.hpp"
#include "cache/cache_tree.hpp"
#include "core/encoding.hpp"
#include "core/file_io.hpp"
#include "core/hashing.hpp"
#include "core/http.hpp"
#include "core/json_record.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "av/audio_decode.hpp"
#include "cache/kept_originals.hpp"

namespace marlow::audio_cache {

namespace {

constexpr std::string_view LOG_TARGET = "marlow_desktop_lib::audio_cache";
// Two fetches that start in the same nanosecond take the next free names.
constexpr int TEMP_NAME_TRIES = 64;
// Channels x peaks held while decoding; beyond this the arrays are refused, not attempted.
constexpr std::uint64_t MAX_PEAK_VALUES = 16'777'216;
// The frames a decoder may hand over past a stated length (codec priming and padding: an AAC
// stream's 1,024 to 2,112, an MP3's decoder delay), taken into the last bucket.
constexpr std::uint64_t STATED_OVERRUN_FRAMES = 8192;

std::string path_text(const fs::path& p) { return core::to_valid_utf8(p.string()); }

// Only a seed for file names: a clock set before 1970 gives 0, and create_temp's retries deal with
// duplicates.
std::uint64_t nanos_since_epoch() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// Creates the download's file under a name no other fetch holds. Answers the open descriptor.
core::Result<std::pair<int, fs::path>> create_temp(const fs::path& tmp_dir, std::string_view ext) {
  std::uint64_t n = nanos_since_epoch();
  fs::path path;
  for (int i = 0; i < TEMP_NAME_TRIES; ++i, ++n) {
    path = tmp_dir / fmt::format("fetch-{:x}.{}", n, ext);
    // O_EXCL makes creation fail when the name exists, which is how two fetches are kept from
    // sharing a file; O_NOFOLLOW refuses a symbolic link under that name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return std::make_pair(fd, path);
    // Another name only helps against a name that is taken. A full disk or a missing folder would
    // fail the same way 64 times.
    if (errno != EEXIST) break;
  }
  return core::err(fmt::format("create {}: {}", path.string(), std::strerror(errno)));
}

// The value as the shortest decimal that reads back as the same float, so the kept file holds
// "0.1" rather than the digits of the double nearest to the float.
core::Json peak_number(float v) {
  const std::string text = fmt::format("{}", v);
  return core::Json(std::strtod(text.c_str(), nullptr));
}

}  // namespace

// ---------------------------------------------------------------- answers

core::Json SourceResult::to_json() const {
  core::Json j = core::Json::object();
  j["path"] = path;
  j["hit"] = hit;
  j["bytes"] = bytes;
  return j;
}

core::Json PresentResult::to_json() const {
  core::Json j = core::Json::object();
  j["present"] = present;
  j["path"] = path;
  j["bytes"] = bytes;
  j["via"] = via;
  return j;
}

// ---------------------------------------------------------------- lookups

std::optional<PresentResult> find_source(const fs::path& root, std::string_view key, std::string_view url) {
  // Sources are tried in order: a kept original first, then the store's own index, and
  // adopt_legacy only when that finds nothing. An exception counts as absent, so get_source_in
  // goes on to download instead of failing.
  try {
    if (auto local = kept_originals::source_for_key(root, key)) {
      return PresentResult{true, path_text(local->first), local->second, "local"};
    }
    auto found = cache_tree::resolve(root, key, url);
    if (!found) found = cache_tree::adopt_legacy(root, key, url);
    if (found)
      return PresentResult{true, path_text(found->path), found->bytes, std::string(cache_tree::via_name(found->via))};
  } catch (const std::exception& e) {
    core::log(LOG_TARGET, core::Level::Warn, "cache: lookup failed, counted as absent: {}", e.what());
  }
  return std::nullopt;
}

std::optional<std::string> present_source_in(const fs::path& root, std::string_view key, std::string_view url) {
  auto found = find_source(root, key, url);
  if (!found) return std::nullopt;
  return found->path;
}

// A hit is answered without touching the network. On a miss the bytes pass from the temporary file
// to the store, and `hit` is false in the answer.
core::Result<SourceResult> get_source_in(const fs::path& root, std::string_view key, std::string_view url,
                                         const core::PageFetchRules& rules) {
  if (auto found = find_source(root, key, url)) return SourceResult{found->path, true, found->bytes};

  const std::string ext = cache::safe_extension_from_url(url);
  auto fetched = fetch_hashed(root, url, ext, rules);
  if (!fetched) return core::err(fetched.error());
  auto adopted = cache_tree::adopt_file(root, fetched->path, fetched->sha256, ext);
  // The download still sits under its temporary name when adoption fails, so it is removed here.
  if (!adopted) {
    std::error_code ec;
    fs::remove(fetched->path, ec);
    return core::err(adopted.error());
  }
  // The blob is in place before any alias names it.
  if (auto rec = cache_tree::record(root, key, url, fetched->sha256, ext); !rec) {
    core::log(LOG_TARGET, core::Level::Warn, "cache: bytes landed at {} but the pointer did not: {}",
              adopted->blob_file.string(), rec.error());
  }
  // Reached even when the pointer could not be recorded: this caller has its file, but a later
  // lookup may not find it and download again.
  return SourceResult{path_text(adopted->blob_file), false, fetched->bytes};
}

// ---------------------------------------------------------------- fetch

core::Result<Fetched> fetch_hashed(const fs::path& root, std::string_view url, std::string_view ext,
                                   const core::PageFetchRules& rules) {
  return fetch_hashed_capped(root, url, ext, FETCH_CAP_BYTES, rules);
}

// Streams the body to a new file under "<root>/tmp" and hashes it on the way, so it is never held
// whole in memory. On success the caller owns the file and must adopt or remove it; on failure it
// is removed here.
core::Result<Fetched> fetch_hashed_capped(const fs::path& root, std::string_view url, std::string_view ext,
                                          std::uint64_t cap, const core::PageFetchRules& rules) {
  const fs::path tmp_dir = root / "tmp";
  if (auto made = cache::ensure_dir(tmp_dir); !made) return core::err(made.error());

  core::HttpRequest request;
  request.url = std::string(url);
  rules.apply(request);
  auto stream = core::HttpStream::open(request, rules.cancel);
  if (!stream) return core::err(fmt::format("HTTP fetch failed: {}", stream.error()));
  const core::HttpHead& head = stream->head();
  if (head.status < 200 || head.status > 299) return core::err(fmt::format("HTTP {}", head.status_text()));
  // Refuses a stated length before any file is created. The running count below covers a body
  // whose length is unstated or wrong.
  if (head.content_length && *head.content_length > cap) {
    return core::err(fmt::format("response too large: {} bytes (cap {})", *head.content_length, cap));
  }

  auto created = create_temp(tmp_dir, ext);
  if (!created) return core::err(created.error());
  const int fd = created->first;
  const fs::path path = created->second;
  // For failures while the descriptor is still open: it closes it, removes the partial file and
  // passes the reason on.
  auto fail = [&](std::string why) -> core::Result<Fetched> {
    ::close(fd);
    std::error_code ec;
    fs::remove(path, ec);
    return core::err(std::move(why));
  };

  core::Sha256 hasher;
  std::uint64_t count = 0;
  for (;;) {
    // Looked at on every turn, idle ones included, so a stalled download can still be cancelled.
    if (rules.cancel && rules.cancel->load()) return fail("HTTP body read failed: cancelled");
    auto step = stream->next();
    if (!step) return fail(fmt::format("HTTP body read failed: {}", step.error()));
    if (*step == core::HttpStream::Step::End) break;
    if (*step == core::HttpStream::Step::Idle) continue;
    const std::string_view data = stream->data();
    if (data.empty()) continue;
    count += data.size();
    // Checked before the piece is hashed or written, so the file never grows past the cap; a body
    // of exactly `cap` bytes passes.
    if (count > cap) return fail(fmt::format("response too large: exceeded cap {} bytes", cap));
    hasher.update(data);
    if (const int e = core::write_all(fd, data); e != 0) {
      return fail(fmt::format("write {}: {}", path.string(), std::strerror(e)));
    }
  }
  // Forces the bytes to disk before the caller can give the file its lasting name, so a crash does
  // not leave that name on missing data.
  if (::fsync(fd) != 0) return fail(fmt::format("flush {}: {}", path.string(), std::strerror(errno)));
  // Does not go through `fail`, which would close the descriptor a second time; by then its number
  // may belong to a file another thread has opened.
  if (::close(fd) != 0) {
    const int e = errno;
    std::error_code ec;
    fs::remove(path, ec);
    return core::err(fmt::format("flush {}: {}", path.string(), std::strerror(e)));
  }
  const core::Digest digest = hasher.finish();
  // The digest as hex, the same form blob_intact compares with a folder's name.
  return Fetched{path, count, core::hex_encode(digest.data(), digest.size())};
}

// A stored sound lies in a folder named after its SHA-256, so the folder's name is the expected
// digest and no separate record is needed. A file that cannot be read counts as not intact.
bool blob_intact(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return false;
  const std::string name = parent.filename().string();
  if (name.empty() || !core::is_valid_utf8(name)) return false;
  auto digest = cache_tree::sha256_file(path);
  return digest.ok() && *digest == name;
}

// Removes regular files whose names begin with "input." from a bake folder. Symbolic links and
// folders are left alone, and errors are passed over, because a leftover file must not stop a
// bake.
void tidy_old_inputs(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const auto& entry : it) {
    // Separate from the iterator's error, so one entry that cannot be examined or removed does not
    // end the sweep.
    std::error_code e;
    const auto status = entry.symlink_status(e);
    if (e || !fs::is_regular_file(status)) continue;
    if (entry.path().filename().string().rfind("input.", 0) != 0) continue;
    fs::remove(entry.path(), e);
  }
}

// ---------------------------------------------------------------- peaks

core::Json PeaksResult::to_json() const {
  core::Json j = core::Json::object();
  j["sample_rate"] = sample_rate;
  j["channels"] = channels;
  j["duration_s"] = duration_s;
  j["peak_count"] = peak_count;
  core::Json all = core::Json::array();
  for (const auto& channel : peaks) {
    core::Json values = core::Json::array();
    for (float v : channel) values.push_back(peak_number(v));
    all.push_back(std::move(values));
  }
  j["peaks"] = std::move(all);
  return j;
}

namespace {

constexpr std::string_view PEAKS_ILL_TYPED = "peaks: ill-typed member";

// One array of numbers a channel; their count is checked against the record's once it is read.
core::Status read_peak_lists(const core::Json& v, std::vector<std::vector<float>>& out) {
  if (!v.is_array()) return core::err(std::string(PEAKS_ILL_TYPED));
  for (const auto& channel : v) {
    if (!channel.is_array()) return core::err(std::string("peaks: wrong length"));
    std::vector<float> values;
    values.reserve(channel.size());
    for (const auto& x : channel) {
      if (!x.is_number()) return core::err(std::string("peaks: not a number"));
      // The kept decimal is the shortest one for a float, so narrowing the parsed double restores
      // the value that was written.
      values.push_back(x.get<float>());
    }
    out.push_back(std::move(values));
  }
  return {};
}

}  // namespace

core::Result<PeaksResult> PeaksResult::from_text(std::string_view text) {
  auto j = core::record::parse(text);
  if (!j) return core::err(std::string("peaks: ") + j.error().message);
  return from_json(*j);
}

// Checks each member's type first and then that the arrays agree with `channels` and `peak_count`.
// peaks_in treats any error here as if no file had been kept.
core::Result<PeaksResult> PeaksResult::from_json(const core::Json& j) {
  namespace record = core::record;
  static const record::Field<PeaksResult> FIELDS[] = {
      record::field("sample_rate", &PeaksResult::sample_rate, record::worded(record::u32, PEAKS_ILL_TYPED), true),
      record::field("channels", &PeaksResult::channels, record::worded(record::u32, PEAKS_ILL_TYPED), true),
      record::field("duration_s", &PeaksResult::duration_s, record::worded(record::finite, PEAKS_ILL_TYPED), true),
      record::field("peak_count", &PeaksResult::peak_count, record::worded(record::u64, PEAKS_ILL_TYPED), true),
      record::field("peaks", &PeaksResult::peaks, read_peak_lists, true),
  };
  static constexpr record::Shape SHAPE{
      .what = "peaks", .missing = [](std::string_view key) { return fmt::format("peaks: missing {}", key); }};
  if (!j.is_object()) return core::err(std::string("peaks: not an object"));
  PeaksResult r;
  if (auto read = record::read(j, FIELDS, r, SHAPE); !read) return core::err(read.error());
  // The arrays must be the shape the numbers say: a torn or foreign file is recomputed.
  if (r.peaks.size() != r.channels) return core::err(std::string("peaks: wrong channel count"));
  for (const auto& channel : r.peaks) {
    if (channel.size() != r.peak_count) return core::err(std::string("peaks: wrong length"));
  }
  return r;
}

// Rounds up so that the buckets hold the whole stated length: 1,000 frames in 300 buckets give
// (1000 + 299) / 300 = 4 frames each, room for 1,200. Rounding down to 3 would hold only 900. An
// unknown length starts from a fixed size and relies on folding.
std::uint64_t starting_frames_per_bucket(std::optional<std::uint64_t> stated_frames, std::uint64_t count) {
  if (!stated_frames || *stated_frames == 0 || count == 0) return UNSTATED_FRAMES_PER_BUCKET;
  return std::max<std::uint64_t>(1, (*stated_frames + count - 1) / count);
}

// At least one frame per bucket, because add divides by it.
PeakBuckets::PeakBuckets(std::uint32_t channels, std::uint64_t count, std::uint64_t frames_per_bucket,
                         std::uint64_t overrun_frames)
    : count_(count),
      spb_(std::max<std::uint64_t>(1, frames_per_bucket)),
      overrun_(overrun_frames),
      peaks_(channels, std::vector<float>(count, 0.0f)) {}

// Halves the resolution in place: neighbouring pairs merge into their larger value and each bucket
// then covers twice the frames. [1, 4, 2, 3, 5] becomes [4, 3, 5, 0, 0]. Writing at i is harmless
// because the reads are at 2i or later.
void PeakBuckets::fold() {
  const std::uint64_t half = (count_ + 1) / 2;
  for (auto& p : peaks_) {
    for (std::uint64_t i = 0; i < half; ++i) {
      const float a = p[2 * i];
      // With an odd count the last bucket has no partner and is carried over as it is.
      const float b = 2 * i + 1 < count_ ? p[2 * i + 1] : 0.0f;
      p[i] = std::max(a, b);
    }
    std::fill(p.begin() + static_cast<std::ptrdiff_t>(half), p.end(), 0.0f);
  }
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  // Stops at the largest value instead of wrapping round to a small one.
  spb_ = spb_ > MAX / 2 ? MAX : spb_ * 2;
}

// Takes the next run of interleaved frames, following on from the earlier calls, so pieces must
// arrive in playing order.
void PeakBuckets::add(const float* samples, std::uint64_t frames, int channels) {
  if (frames == 0 || channels <= 0 || count_ == 0) return;
  const std::uint64_t end = position_ + frames;
  // Folds until the buckets reach the end of this piece, give or take the allowed overrun. With 4
  // buckets of 100 frames, no overrun and an end at 900, the span goes 400, 800, 1,600 in two
  // folds. A single bucket takes everything through the clamp below and needs no folding.
  if (count_ != 1) {
    auto span = [&] {
      constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
      return spb_ > MAX / count_ ? MAX : spb_ * count_;
    };
    while (span() < end && end - span() > overrun_) fold();
  }
  // A piece may have more or fewer channels than the result: extra ones are ignored, and a channel
  // that receives no samples stays at zero.
  const std::size_t used = std::min<std::size_t>(peaks_.size(), static_cast<std::size_t>(channels));
  for (std::size_t c = 0; c < used; ++c) {
    auto& p = peaks_[c];
    for (std::uint64_t f = 0; f < frames; ++f) {
      // The clamp puts frames past the span, which the overrun allows, into the last bucket
      // instead of beyond the array.
      const std::uint64_t bucket = std::min(count_ - 1, (position_ + f) / spb_);
      const float v = std::fabs(samples[f * static_cast<std::uint64_t>(channels) + c]);
      // A NaN sample compares false and so is never stored as a peak.
      if (v > p[bucket]) p[bucket] = v;
    }
  }
  position_ = end;
}

// Decodes the whole sound once and returns `peak_count` absolute peaks for each channel. The count
// is bounded before the file is opened, and the product with the channels before anything is
// allocated.
core::Result<PeaksResult> compute_peaks(const fs::path& path, std::uint64_t peak_count) {
  if (peak_count == 0) return core::err(std::string("peak_count must be > 0"));
  if (peak_count > MAX_PEAK_COUNT) return core::err(fmt::format("peak_count must be at most {}", MAX_PEAK_COUNT));
  auto decoder = audio_decode::Decoder::open(path);
  if (!decoder) return core::err(decoder.error());
  const audio_decode::Format& f = decoder->format();
  PeaksResult r;
  // The fallback also keeps the division for the duration below from being by zero.
  r.sample_rate = f.sample_rate > 0 ? static_cast<std::uint32_t>(f.sample_rate) : 44100;
  r.channels = f.layout_stated && f.channels > 0 ? static_cast<std::uint32_t>(f.channels) : 2;
  r.peak_count = peak_count;
  // Widened to 64 bits before multiplying, so the product cannot wrap. For two channels the bound
  // is 8,388,608 peaks each.
  if (static_cast<std::uint64_t>(r.channels) * peak_count > MAX_PEAK_VALUES) {
    return core::err(fmt::format("peak_count {} is too many for {} channels", peak_count, r.channels));
  }
  std::optional<PeakBuckets> buckets;
  try {
    // Only a stated length gets the overrun allowance. Without it, a few frames of codec padding
    // would trigger a fold and halve the resolution of the whole waveform.
    buckets.emplace(r.channels, peak_count, starting_frames_per_bucket(f.frames, peak_count),
                    f.frames && *f.frames > 0 ? STATED_OVERRUN_FRAMES : 0);
  } catch (const std::bad_alloc&) {
    return core::err(fmt::format("peak_count {} cannot be held in memory", peak_count));
  }
  auto totals = decoder->run([&](const audio_decode::Piece& piece) {
    buckets->add(piece.samples, piece.frames, piece.channels);
    return true;
  });
  if (!totals) return core::err(totals.error());
  // Comes from the frames actually decoded, not from the length the file states: 96,000 frames at
  // 48,000 Hz are 2 seconds.
  r.duration_s = static_cast<double>(buckets->position()) / r.sample_rate;
  r.peaks = buckets->take();
  return r;
}

// The source is looked up, and fetched if need be, even when peaks are kept, because they lie in
// its folder and that folder is known only from the source.
core::Result<PeaksResult> peaks_in(const fs::path& root, std::string_view key, std::string_view url,
                                   std::uint64_t peak_count) {
  auto source = get_source_in(root, key, url);
  if (!source) return core::err(source.error());
  const fs::path folder = fs::path(source->path).parent_path();
  if (folder.empty()) return core::err(std::string("cached source has no directory"));
  // The count is part of the name, so results for different counts lie side by side without
  // replacing one another.
  const fs::path kept = folder / fmt::format("peaks-{}.json", peak_count);
  // A count of zero skips the kept file and runs into compute_peaks's refusal.
  if (peak_count > 0) {
    if (auto text = core::read_file(kept)) {
      // A damaged file, or one holding another count than its name says, is passed over and
      // overwritten after the decode.
      if (auto r = PeaksResult::from_text(*text); r && r->peak_count == peak_count) return r;
    }
  }
  auto computed = cache::finished_or("decode join", [&] { return compute_peaks(source->path, peak_count); });
  if (!computed) return core::err(computed.error());
  // A cache file that cannot be written only costs a decode next time.
  if (auto w = cache::atomic_write(kept, core::dump_compact(computed->to_json())); !w) {
    core::log(LOG_TARGET, core::Level::Warn, "cache: could not keep peaks at {}: {}", kept.string(), w.error());
  }
  return computed;
}

// ---------------------------------------------------------------- commands

namespace command {

core::Result<SourceResult> cache_get_source(const std::string& key, const std::string& url) {
  auto root = cache::cache_root();
  if (!root) return core::err(root.error());
  return get_source_in(*root, key, url);
}

core::Result<PresentResult> cache_source_present(const std::string& key, const std::string& url) {
  auto root = cache::cache_root();
  if (!root) return core::err(root.error());
  // A sound that is not cached is a default answer, not an error, and nothing is downloaded for
  // it, unlike in cache_get_source.
  return find_source(*root, key, url).value_or(PresentResult{});
}

core::Result<PeaksResult> cache_get_peaks(const std::string& key, const std::string& url, std::uint64_t peak_count) {
  auto root = cache::cache_root();
  if (!root) return core::err(root.error());
  return peaks_in(*root, key, url, peak_count);
}

}  // namespace command

}  // namespace marlow::audio_cache
