// A project's registry of the files its editing jobs may touch: the files the person picked and
// the files jobs made, each known to the page only by a token. One document per project,
// tokens.json in the project's multicam folder, beside links/ (one link per picked file a job
// used) and jobs/ (one folder per job). Every change holds REGISTRY_LOCK from the read to the end
// of the write. The folders are reached from the data folder without crossing a link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "jobs/editor_multicam.hpp"

namespace marlow::ingest_preflight {
struct IngestVerdict;
}

namespace marlow::editor_multicam {

namespace fs = std::filesystem;

inline constexpr std::size_t MAX_REGISTRY_ENTRIES = 2000;
// The largest tokens.json read back; 2000 entries with long paths and facts stay far below.
inline constexpr std::size_t MAX_REGISTRY_BYTES = 32u << 20;
inline constexpr const char* REGISTRY_KIND = "multicam_tokens";

struct Entry {
  std::string token;
  std::string kind;  // "source", "render", "upload", "premiere", "srt"
  std::string path;
  std::string name;
  std::uint64_t bytes = 0;
  std::uint64_t mtime_ms = 0;
  core::Json facts;
  std::optional<std::string> job_id;
  std::uint64_t created_ms = 0;

  // Keys in declared order, job_id always written.
  core::Json to_json() const;
  bool operator==(const Entry&) const = default;
};

struct JobPaths {
  fs::path dir, tmp, program_json, captions_json, cut_mp4, timeline_xml, upload_mp4, job_json;
};

// Held for every read-modify-write of any project's tokens.json.
extern std::mutex REGISTRY_LOCK;

fs::path registry_path(const fs::path& data_dir, std::string_view project_id);
// The entries, or "newer_registry". Missing, unreadable, damaged or foreign documents read as
// empty.
core::Result<std::vector<Entry>, Refusal> read_registry(const fs::path& data_dir, std::string_view project_id);
// Call with REGISTRY_LOCK held. A document on disk that did not read cleanly is first kept aside
// as tokens.json.damaged-<ms> (and logged), never silently replaced.
core::Result<void, Refusal> write_registry(const fs::path& data_dir, std::string_view project_id,
                                           const std::vector<Entry>& entries);

using RegistryChange = std::function<core::Json(std::vector<Entry>&)>;
// Lock, read, change, the 2000 check ("too_many": nothing written), write; the change's answer.
core::Result<core::Json, Refusal> with_registry(const fs::path& data_dir, std::string_view project_id,
                                                const RegistryChange& change);

core::Result<Entry, Refusal> lookup(const std::vector<Entry>& entries, std::string_view token, std::string_view field);
// (size, modification time in ms) of a regular file, links followed; nothing for anything else.
std::optional<std::pair<std::uint64_t, std::uint64_t>> stat(const fs::path& path);
core::Json facts_of(const ingest_preflight::IngestVerdict& verdict);

fs::path link_path(const fs::path& data_dir, std::string_view project_id, const Entry& entry);
core::Result<fs::path, Refusal> ensure_link(const fs::path& data_dir, std::string_view project_id, const Entry& entry);

// "L", "R", or "C" and one or two ASCII digits.
bool valid_part(std::string_view text);
struct SourceOf {
  const Entry* entry;
  std::string role;  // "camera" or "mic"
  std::optional<std::string> part;
};
// "S<n>" names camera n and "M<n>[part]" microphone n, counted from 1.
std::optional<SourceOf> token_of(const std::vector<Entry>& cameras, const std::vector<Entry>& mics,
                                 std::string_view source_id);

JobPaths job_paths(const fs::path& data_dir, std::string_view project_id, std::string_view job_id);

// Families of job folders for pruning.
enum class Family { Sync, Units, Cut };
using FamilyRule = std::function<std::optional<std::pair<Family, std::size_t>>(const std::optional<std::string>& kind)>;
FamilyRule prune_jobs(std::size_t keep_sync, std::size_t keep_cut);
FamilyRule prune_units(std::size_t keep);
// Removes the oldest finished job folders beyond each family's keep count (never a running job's,
// never through a link), then drops the registry entries those jobs made. Never fails.
void prune_by(const fs::path& data_dir, std::string_view project_id, const FamilyRule& rule);

}  // namespace marlow::editor_multicam
