// Cached sources: where a page's remote media (named by its own key and a fetchable address)
// lies on this computer, fetching it into the blob store when absent; and what is derived from
// a cached source beside its blob (waveform peaks). Owns the downloads in flight under
// "<cache>/tmp" and the "peaks-<count>.json" files; the blobs and aliases are cache_tree's.
// Keeps nothing in memory between calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::audio_cache {

namespace fs = std::filesystem;

// The largest body a fetch takes: a body of exactly this is accepted, one byte more refused.
inline constexpr std::uint64_t FETCH_CAP_BYTES = 1'073'741'824;

// Peaks asked for beyond this are refused: the answer travels whole through the page bridge
// and every channel's array is held in memory while the sound decodes.
inline constexpr std::uint64_t MAX_PEAK_COUNT = 1'000'000;
// Frames per bucket when the container does not state the sound's length.
inline constexpr std::uint64_t UNSTATED_FRAMES_PER_BUCKET = 256;

struct SourceResult {
  std::string path;
  bool hit = false;
  std::uint64_t bytes = 0;

  core::Json to_json() const;
};

struct PresentResult {
  bool present = false;
  std::string path;
  std::uint64_t bytes = 0;
  std::string via;  // "local", "key", "url", "legacy"; empty when absent

  core::Json to_json() const;
};

// A finished download, not yet in the store.
struct Fetched {
  fs::path path;
  std::uint64_t bytes = 0;
  std::string sha256;  // 64 lower-case hex digits
};

// Where a source already lies, or nothing. Never fetches and never fails: a lookup that goes
// wrong counts as absent.
std::optional<PresentResult> find_source(const fs::path& root, std::string_view key, std::string_view url);
std::optional<std::string> present_source_in(const fs::path& root, std::string_view key, std::string_view url);

// Finds the source or fetches it into the store and records its key and address. Blocks for
// the whole download: run it on the blocking pool.
core::Result<SourceResult> get_source_in(const fs::path& root, std::string_view key, std::string_view url,
                                         const core::PageFetchRules& rules = {});

// Streams the body of `url` into "<root>/tmp/fetch-<n>.<ext>", hashing as it writes. Only http
// and https are fetched, also on redirects, and only from public addresses (the page names
// them); a silent or trickling peer ends at the rules' limits. Any failure leaves no file behind.
core::Result<Fetched> fetch_hashed(const fs::path& root, std::string_view url, std::string_view ext,
                                   const core::PageFetchRules& rules = {});
// The same with another cap (tests).
core::Result<Fetched> fetch_hashed_capped(const fs::path& root, std::string_view url, std::string_view ext,
                                          std::uint64_t cap, const core::PageFetchRules& rules = {});

// True exactly when the file's SHA-256 is the name of the folder holding it.
bool blob_intact(const fs::path& path);

// Removes the regular files named "input.*" of a folder (links are left alone).
void tidy_old_inputs(const fs::path& folder);

// ---------------------------------------------------------------- peaks

struct PeaksResult {
  std::uint32_t sample_rate = 44100;
  std::uint32_t channels = 2;
  double duration_s = 0.0;
  std::uint64_t peak_count = 0;
  std::vector<std::vector<float>> peaks;

  core::Json to_json() const;
  // All five members must be there and well typed; other members are ignored.
  static core::Result<PeaksResult> from_json(const core::Json& j);
  // A kept file's text: strictly parsed (a key written twice refuses it), then read as above.
  static core::Result<PeaksResult> from_text(std::string_view text);
};

// The loudest absolute sample per channel per stretch of frames, over a sound whose length is
// only known once it has been decoded: when the next frames would fall past the last bucket,
// neighbouring buckets are merged pairwise and each covers twice as many frames. Memory stays
// channels x count whatever the length. `overrun_frames` past the last bucket land in it rather
// than fold: a stated length leaves out the few frames a codec adds (an AAC stream decodes its
// priming frames on top of the length its MP4 states), and those must not halve the picture.
class PeakBuckets {
 public:
  PeakBuckets(std::uint32_t channels, std::uint64_t count, std::uint64_t frames_per_bucket,
              std::uint64_t overrun_frames = 0);

  // `frames` interleaved frames of `channels` channels (extra channels are ignored, missing
  // ones add nothing).
  void add(const float* samples, std::uint64_t frames, int channels);

  std::uint64_t frames_per_bucket() const { return spb_; }
  std::uint64_t position() const { return position_; }
  const std::vector<std::vector<float>>& peaks() const { return peaks_; }
  std::vector<std::vector<float>> take() { return std::move(peaks_); }

 private:
  void fold();

  std::uint64_t count_;
  std::uint64_t spb_;
  std::uint64_t overrun_;
  std::uint64_t position_ = 0;
  std::vector<std::vector<float>> peaks_;
};

// The frames per bucket a sound starts with: ceil(stated / count), at least 1, or 256 without a
// stated length.
std::uint64_t starting_frames_per_bucket(std::optional<std::uint64_t> stated_frames, std::uint64_t count);

// Decodes the whole file once. Long: run it on the blocking pool.
core::Result<PeaksResult> compute_peaks(const fs::path& path, std::uint64_t peak_count);

// The peaks of a source, from "peaks-<count>.json" beside it when that reads, else computed and
// kept there.
core::Result<PeaksResult> peaks_in(const fs::path& root, std::string_view key, std::string_view url,
                                   std::uint64_t peak_count);

// The page commands, as the command table binds them.
namespace command {
core::Result<SourceResult> cache_get_source(const std::string& key, const std::string& url);
core::Result<PresentResult> cache_source_present(const std::string& key, const std::string& url);
core::Result<PeaksResult> cache_get_peaks(const std::string& key, const std::string& url, std::uint64_t peak_count);
}  // namespace command

}  // namespace marlow::audio_cache
