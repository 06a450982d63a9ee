// The reading of a local media file: one JSON document per distinct file content, named by the
// SHA-256 of its bytes, under <data>/readings. Everything measured about the file goes in it
// track by track; binding copies it into a project media's facts record and remembers the pair
// under "bound". This module owns the document's shape, its path, its read and save rules (with
// the process-wide store turn), the tracks' order and the settled rule, the grid stamps and the
// span lists of the outbox bodies. Plain functions; only save_reading takes the store turn.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::readings {

inline constexpr std::string_view KIND = "local_reading";
inline constexpr std::string_view KEEP_FAILED = "the reading could not be kept on this computer";

// The largest document read back. Three hours of words with every other track are a few tens of
// MiB; anything past this is not one of ours and reads as none.
inline constexpr std::size_t MAX_READING_BYTES = 128u << 20;

// The twelve tracks of a reading, in reading order: the six measured tracks, then the shared
// vocabulary's hints, pixelprobe last ("descriptions" is never read for a file).
const std::array<std::string_view, 12>& reading_tracks();

// <data>/readings/<name>.json when the name is exactly 64 of "0"-"9" and "a"-"f"; else none.
std::optional<std::filesystem::path> reading_path(const std::filesystem::path& data, std::string_view name);

// The stored document, or none when the file is missing, not a regular file (FIFOs, folders and
// devices are never opened to wait on), larger than MAX_READING_BYTES, not UTF-8, not one JSON
// value, or its "schema" is not the unsigned integer 1 or its "kind" not exactly "local_reading".
// Never says why. Unknown keys are kept.
std::optional<core::Json> read_reading(const std::filesystem::path& path);

// Facts from the ingest verdict of the file.
struct FileFacts {
  std::optional<std::int64_t> duration_ms;
  bool has_audio = false;
  bool has_video = false;
  bool ok = false;
  std::optional<std::string> refusal_code;
};

// Every key of the document but "bound"; "state" is "done" when complete, else "reading".
// Calibration version and stamps come from one read of the built-in calibration table.
core::Json build_reading(std::string_view sha256, std::uint64_t source_bytes, const FileFacts& file,
                         const core::Json& shape, const core::Json& tracks, std::uint64_t created_at_ms, bool complete);
// The same with the calibration table given (the table's own failure shape included).
core::Json build_reading_with(const core::Json& calibration, std::string_view sha256, std::uint64_t source_bytes,
                              const FileFacts& file, const core::Json& shape, const core::Json& tracks,
                              std::uint64_t created_at_ms, bool complete);

// The process-wide turn around every read-merge-write of a reading document (and of a sent
// ledger). Held around no wait for anything else; taken after the heavy-analysis lock and the job
// registry's mutex when those are held too.
std::mutex& store_turn();

// The document as stored: compact, keys in byte order at every depth, floats shortest with ".0".
// None for a value that is not UTF-8 or nests too deep.
std::optional<std::string> document_text(const core::Json& document);

// Under the store turn: carries the stored file's "bound" (whatever its type) over into the
// document, then writes it whole through a temporary sibling. A crash leaves the old file or the
// new one. Failures: KEEP_FAILED, or "reading serialize: {reason}".
core::Status save_reading(const std::filesystem::path& path, core::Json document);

// Whether a run may keep a stored track instead of reading it again: "skipped" always; "failed"
// unless forced; "ok" when its version is the analyzer's current one (or neither has one).
bool settled(const core::Json* entry, std::string_view track, bool force);

// {track: the entry's "status" when a string, else "missing"} for the twelve tracks, in order.
core::Json track_states(const core::Json& document);

// How far a measured time on the named grid can be trusted ("word_edges.ends" is the sub-grid
// "ends" of "word_edges", calibrated when its grid is).
core::Json grid_stamp(const core::Json& calibration, std::string_view grid_path);
// One stamp per stamped track: basis, producer, the analyzer's version, where, and its grids.
core::Json stamps(const core::Json& calibration);

// The first `limit` elements of a list as {t0_ms, t1_ms, extra keys...}, each key copied only when
// it holds a boolean, number or string; an element that is not an object gives {}. Anything but
// an array gives [].
core::Json spans_of(const core::Json* list, const std::vector<std::string>& extra_keys, std::size_t limit);

}  // namespace marlow::readings
