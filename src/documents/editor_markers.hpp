// The markers document of one media: the points and spans the editor page places in the media's
// time (name, note, colour, kind) and the media's In and Out points, kept per (project, media)
// in the shared document store; and their export as a Premiere XML or Final Cut Pro FCPXML file
// placed into the user's Downloads folder.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/caller.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "documents/document_store.hpp"
#include "platform/webshell.hpp"

namespace marlow::editor_markers {

inline constexpr std::size_t MAX_BYTES = 4 * 1024 * 1024;
inline constexpr std::size_t MAX_MARKERS = 2'000;
// Holds every write of a markers document from its read of the stored file to its rename.
extern std::mutex WRITES;

const documents::Kind& kind();

using documents::text_problem;
// A time within the day, or the refusal "markers: <where> <problem>".
core::Result<double> time_in_range(const core::Json* value, std::string_view where);
// In or Out of the top level: none when null, else a time within the day; refused when missing.
core::Result<std::optional<double>> edge(const core::Json& doc, const char* key);
// The document's stored bytes, or the refusal "markers: <where> <problem>".
core::Result<std::string> checked_bytes(const core::Json& doc, std::string_view project, std::string_view media);

core::Result<core::Json> editor_markers_get(const core::Caller& caller, const std::string& project,
                                            const std::string& media);
core::Result<core::Json> editor_markers_put(const core::Caller& caller, const std::string& project,
                                            const std::string& media, const core::Json& doc);

// --- the export ---

// The script's time limit and how often its end is asked after.
inline constexpr int SCRIPT_SECONDS = 30;
inline constexpr int SCRIPT_POLL_MS = 10;
// How much of the script's standard output is kept (the rest is read and dropped), and the
// largest file it may write.
inline constexpr std::size_t SCRIPT_OUTPUT_CAP = 16 * 1024 * 1024;
inline constexpr std::size_t TIMELINE_CAP = 16 * 1024 * 1024;
// A partial file in Downloads older than this is a crashed export's, and swept.
inline constexpr int STALE_PARTIAL_SECONDS = 3600;
inline constexpr const char* PARTIAL_PREFIX = ".marlow-markers-";
inline constexpr const char* PARTIAL_SUFFIX = ".partial";
inline constexpr const char* NOT_WRITTEN = "markers: the timeline could not be written on this computer";

// Where the export finds its programs and puts its file.
struct ExportPlaces {
  std::filesystem::path sidecar_dir;  // holds markers_export.mjs
  std::string node;                   // the node program
  std::filesystem::path data;         // the application data folder
  std::filesystem::path downloads;
  std::filesystem::path temp;  // where the work folder is made
  std::string origin;          // the calling page, recorded on the placed file
};

// Every step after the caller gate: checks the format and the clip, reads the stored markers,
// runs the script one export at a time and places its file. The success object or a message.
core::Result<core::Json> export_within(const ExportPlaces& places, std::string_view project, std::string_view media,
                                       std::string_view format, const core::Json& clip);
// The script's output file, or the reason it cannot be used.
core::Result<std::string> read_timeline(const std::filesystem::path& path);
// "<stem> markers.<ext>": the clip name's stem (without its last extension) when that is not
// blank, else the whole name; trimmed.
std::string export_name(std::string_view clip_name, std::string_view ext);

// One placement attempt through a staging folder.
struct CrossesDevices {};
using PlaceOutcome = std::variant<std::filesystem::path, CrossesDevices, std::string>;
PlaceOutcome place_via(const std::filesystem::path& staging, const std::filesystem::path& downloads,
                       std::string_view name, std::string_view bytes);
// Through the work folder, else through Downloads itself when the two are on different volumes.
core::Result<std::filesystem::path> place_new(const std::filesystem::path& work, const std::filesystem::path& downloads,
                                              std::string_view name, std::string_view bytes);
// Removes this user's partial files older than an hour from Downloads; never follows a link,
// never fails.
void sweep_partials(const std::filesystem::path& downloads, uid_t owner, std::int64_t now_s);

// The command: ids, caller, the page's announcement (`bound`), Downloads, then export_within;
// on success the placed file is shown in the file manager unless `reveal` is false.
core::Result<core::Json> editor_markers_export(platform::Webshell& shell, const core::Caller& caller,
                                               const std::string& project, const std::string& media,
                                               const std::string& format, const core::Json& clip,
                                               std::optional<bool> reveal, bool bound);

}  // namespace marlow::editor_markers
