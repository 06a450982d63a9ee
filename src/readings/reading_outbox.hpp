// What the page may send to the service about one project media: its facts record cut into at
// most two parts ("media_facts" fitted by a size ladder, "measured" by list halving), each with
// the SHA-256 of its exact text and whether that text was sent already; and the sent ledger
// the page's reports of sent parts are kept in, projects/P/sent/M.json beside the facts folder.
// The outbox writes nothing; every call recomputes the bodies from the current record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/caller.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::readings {

inline constexpr std::size_t MEDIA_FACTS_MAX_BYTES = 2'000'000;
inline constexpr std::size_t MEASURED_MAX_BYTES = 262'144;
inline constexpr std::size_t MEASURED_FIRST_LIMIT = 400;
// A ledger holds two entries; anything larger is not one of ours and reads as empty.
inline constexpr std::size_t MAX_LEDGER_BYTES = 64u << 10;

inline constexpr std::string_view NO_LENGTH_OR_IDS = "the facts file has no length or ids the server takes";
inline constexpr std::string_view TOO_LONG =
    "too long for the media facts route; its text goes by the clip facts pages";
inline constexpr std::string_view NOT_WRITABLE = "the measured facts cannot be written as text";
inline constexpr std::string_view NO_SUCH_PART = "no such part";
inline constexpr std::string_view OUTBOX_STOPPED = "local reading: the outbox stopped";
inline constexpr std::string_view LEDGER_STOPPED = "local reading: the ledger stopped";

// The body text that is measured, hashed and sent: compact, keys in byte order at every depth,
// integers plain, floats shortest with ".0" kept. None for a value that cannot be written.
std::optional<std::string> body_text(const core::Json& body);

// A body that fits, with the notes of the reductions taken to make it fit, in order.
struct Fit {
  core::Json body;
  std::string text;
  std::vector<std::string> notes;
};
// The media facts body down the size ladder: a fit, or the unsendable sentence.
core::Result<Fit> fit_media_facts(const core::Json& record, std::size_t max_bytes = MEDIA_FACTS_MAX_BYTES);
// The measured body with its list limit halved from 400 while its text is over the bound; at a
// limit below 7 it is taken whatever its size. NOT_WRITABLE only for a record whose copied
// values cannot be written as JSON text at all.
core::Result<Fit> fit_measured(const core::Json& record, std::size_t max_bytes = MEASURED_MAX_BYTES);

// <data>/projects/P/sent/M.json: the facts record's name in the folder "sent" beside "facts".
std::filesystem::path ledger_path(const std::filesystem::path& data, std::string_view project_id,
                                  std::string_view media_id);
// The ledger's "parts" object; empty for a missing, unreadable, oversized or malformed ledger (a
// key written twice included), a FIFO, folder or device (never waited on), or a "parts" that is
// not an object.
core::Json read_ledger(const std::filesystem::path& path);
// "the record of what was sent could not be kept on this computer" and the like.
std::string not_kept(std::string_view what);

// The outbox answer, or null when the media has no readable facts record.
core::Json outbox(const std::filesystem::path& data, const std::string& project_id, const std::string& media_id);
// Records that the page sent the part with this hash, under the store turn.
core::Status mark_sent(const std::filesystem::path& data, const std::string& project_id, const std::string& media_id,
                       const std::string& part, const std::string& sha256);

core::Result<core::Json> editor_reading_outbox(const core::Caller& caller, const std::string& project_id,
                                               const std::string& media_id);
core::Result<core::Json> editor_reading_sent(const core::Caller& caller, const std::string& project_id,
                                             const std::string& media_id, const std::string& part,
                                             const std::string& sha256);

}  // namespace marlow::readings
