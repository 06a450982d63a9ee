// What the editor shows of every registered file: a poster frame, a waveform's peaks and a film
// strip of thumbnails, made once per content fingerprint with ffmpeg and kept under
// "<cache>/videos/<sha256("local|" + fingerprint)>/". An in-flight set keeps one product of one
// content from being made twice at once (the second ask is told "busy", never queued), and
// every ffmpeg run has a watcher that kills it at its deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/audio_cache.hpp"
#include "cache/timeline_sprites.hpp"
#include "core/child.hpp"
#include "core/json.hpp"
#include "media/editor_local.hpp"

namespace marlow::editor_local {

inline constexpr std::uint32_t POSTER_WIDTH_DEFAULT = 512, POSTER_WIDTH_MIN = 64, POSTER_WIDTH_MAX = 1024;
inline constexpr std::uint64_t PEAKS_DEFAULT = 1024, PEAKS_MIN = 64, PEAKS_MAX = 8192;
inline constexpr std::uint32_t PEAKS_RATE = 16'000;
inline constexpr std::size_t POSTER_MAX_BYTES = 8'388'608;
inline constexpr std::size_t POSTER_MIN_BYTES = 101;
inline constexpr std::chrono::milliseconds POSTER_TIMEOUT{20'000};
inline constexpr std::chrono::milliseconds PEAKS_BASE_TIMEOUT{60'000};
inline constexpr std::size_t CHILD_CHUNK = 65'536;

// A key of the process-wide in-flight set, owned while the guard lives.
class Making {
 public:
  // A guard for the key, or nothing when another ask holds it.
  static std::optional<Making> begin(std::string key);
  Making(Making&& other) noexcept : key_(std::move(other.key_)), owns_(other.owns_) { other.owns_ = false; }
  Making& operator=(Making&&) = delete;
  Making(const Making&) = delete;
  ~Making();

 private:
  explicit Making(std::string key) : key_(std::move(key)), owns_(true) {}
  std::string key_;
  bool owns_;
};

// A child whose standard output is handed over chunk by chunk, killed at its deadline. Answers
// nothing on success, else one of "could not start", "no output", "did not end",
// "ran out of time", "failed".
using Consumer = std::function<void(std::string_view chunk)>;
std::optional<std::string> run_streaming(const core::Command& command, std::chrono::milliseconds timeout,
                                         const Consumer& consumer);

// Interleaved little-endian f32 frames reduced to the loudest magnitude per bucket and channel.
struct Bucketer {
  std::vector<std::vector<float>> peaks;
  std::string carry;
  std::uint32_t channels = 1;
  std::uint64_t buckets = 1;
  std::uint64_t expected_frames = 1;
  std::uint64_t frames_seen = 0;

  Bucketer(std::uint32_t channels, std::uint64_t buckets, std::uint64_t expected_frames);
  void feed(std::string_view chunk);
};

std::uint32_t clamp_width(std::optional<std::uint32_t> width);
std::uint64_t clamp_peaks(std::optional<std::uint64_t> count);
// Where the poster is taken: a tenth of the way in and never later than 5 s, then the first frame.
std::vector<double> seek_points(const core::Json& facts);
std::vector<std::string> poster_args(const std::string& path, double seek, std::uint32_t width);
std::vector<std::string> peaks_args(const std::string& path, std::uint32_t channels);
// 2 when the first audio stream states two channels or more, else 1.
std::uint32_t peaks_channels(const core::Json& facts);
bool usable_poster(std::string_view bytes);

struct Poster {
  std::string jpeg;
  std::filesystem::path path;
  bool hit = false;
};
std::optional<std::string> make_poster(const std::string& ffmpeg, const std::string& path, double seek,
                                       std::uint32_t width);
core::Result<Poster, Refusal> poster_for(const std::filesystem::path& cache_root, const Entry& entry,
                                         const std::string& ffmpeg, std::uint32_t width);
core::Json poster_answer(std::uint32_t width, std::string_view jpeg, bool hit);

core::Result<core::Json, Refusal> peaks_for(const std::filesystem::path& cache_root, const Entry& entry,
                                            const std::string& ffmpeg, std::uint64_t count);

core::Result<core::Json, Refusal> strip_for(const std::filesystem::path& cache_root, const Entry& entry,
                                            const std::string& ffmpeg, bool coarse);
core::Json strip_answer(std::string_view token, const timeline_sprites::SpriteSet& set, bool hit);

// ---- commands ----
core::Result<core::Json, Refusal> editor_local_poster(const core::Caller& caller, const std::string& project_id,
                                                      const std::string& token, std::optional<std::uint32_t> width);
core::Result<core::Json, Refusal> editor_local_peaks(const core::Caller& caller, const std::string& project_id,
                                                     const std::string& token, std::optional<std::uint64_t> peak_count);
core::Result<core::Json, Refusal> editor_local_filmstrip(const core::Caller& caller, const std::string& project_id,
                                                         const std::string& token, std::optional<bool> coarse);

}  // namespace marlow::editor_local
