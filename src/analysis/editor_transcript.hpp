// Keeps one transcript record per project media, built from the transcribe analyzer's entry of
// an analysis document and named by the ids' hashes (core/ids), and owns the process-wide
// heavy-analysis lock: at most one heavy analysis (a clip transcription, a media analysis, a
// reading job) runs at a time on this machine.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::editor_transcript {

// The application data folder, or "app_data_dir unavailable: {reason}".
core::Result<std::filesystem::path> data_dir();

// <data>/projects/<id_hash(project)>/transcripts/<id_hash(media)>.json. Checks no id and
// creates nothing.
std::filesystem::path transcript_path(const std::filesystem::path& data, std::string_view project_id,
                                      std::string_view media_id);

// The largest record file read back. A three-hour transcript is a few MiB; anything far past
// that is not one of ours.
inline constexpr std::size_t MAX_RECORD_BYTES = 64u << 20;

// The stored record when it is acceptable: a regular file of at most MAX_RECORD_BYTES holding a
// JSON object whose "schema" is the integer 1 and whose "analyzer" is "transcribe@" with the
// transcribe analyzer's current version. Anything else (missing, FIFO, folder, device, too
// large, cut off, another schema or version) reads as none, at once and without a log line.
std::optional<core::Json> read_record(const std::filesystem::path& path);

struct Built {
  core::Json record;    // keys ascending at every depth
  bool cached = false;  // the spine answered from its record cache
};

// The record of a transcribe entry of an analysis document, or one of "analysis document
// unreadable: {}", "analysis has no transcribe result", the entry's own error (else
// "transcription failed"), "transcript missing", "transcript unreadable: {}".
core::Result<Built> record_from_doc(std::string_view doc, std::string_view project_id, std::string_view media_id,
                                    std::uint64_t created_at_ms);

// The value with the members of every object in ascending byte order (values as deep as
// parse_json allows).
core::Json keys_sorted(const core::Json& value);

// The record as stored: compact, keys ascending at every depth.
std::string record_text(const core::Json& record);

// The clip transcription's answer, keys in this order.
struct TranscribeResult {
  std::optional<std::string> source_sha256;
  std::uint64_t word_count = 0;
  std::optional<std::uint64_t> duration_ms;
  bool cached = false;
  core::Json to_json() const;
};

// Takes the answer's fields from a record; never fails (a field of another shape answers its
// empty value).
TranscribeResult summary(const core::Json& record, bool cached);

// One asynchronous mutex that guards no data. Waiters are served strictly in the order they
// asked; a waiter whose work was cancelled meanwhile still gets its turn and simply hands it on.
// No holder takes it twice.
class FlightLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    // Hands the lock to the next waiter; idempotent.
    void release();
    bool holds() const { return lock_ != nullptr; }

   private:
    friend class FlightLock;
    explicit Guard(FlightLock* lock) : lock_(lock) {}
    FlightLock* lock_ = nullptr;
  };

  FlightLock() = default;
  FlightLock(const FlightLock&) = delete;
  FlightLock& operator=(const FlightLock&) = delete;

  // Queues `turn`; when the waiter's turn comes it runs as a task on the runtime, holding the
  // guard (the lock passes on when the guard is dropped).
  void acquire(std::function<void(Guard)> turn);
  // The same for work already on a blocking thread: waits on the calling thread for its turn.
  Guard lock();
  // Waiters not yet served (the holder not counted).
  std::size_t waiting() const;
  bool held() const;

 private:
  struct Waiter {
    std::function<void(Guard)> turn;
    bool in_place = false;  // a blocking waiter: called on the releasing thread, only wakes it
  };
  void hand_over(Waiter waiter);
  void release_one();

  mutable std::mutex mutex_;
  bool held_ = false;
  std::deque<Waiter> queue_;
};

// The process-wide heavy-analysis lock, made on first use and kept for the process's life.
FlightLock& single_flight();

}  // namespace marlow::editor_transcript
