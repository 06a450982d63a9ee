// The clip facts digest: the facts records of up to 500 clips of one project condensed into
// paged plain text for a language model working for the user inside the editor page. Without a
// focus an overview of every clip; with a focus of 1 to 50 clips their full facts. Pages hold at
// most 44,000 UTF-16 units of clip lines; a 12-character version changes whenever the facts,
// the clips or the focus change. Never starts a reading and writes nothing of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/caller.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "facts/digest_lines.hpp"

namespace marlow::facts_digest {

inline constexpr std::size_t MAX_CLIPS = 500;
inline constexpr std::size_t MAX_FOCUS = 50;
inline constexpr std::uint32_t MAX_PAGE = 10'000;
inline constexpr std::uint64_t MAX_CLIP_ID = 2'147'483'647;
inline constexpr std::size_t MAX_KEY_BYTES = 8'320;
inline constexpr std::size_t MIN_URL_BYTES = 8;
inline constexpr std::size_t MAX_URL_BYTES = 8'192;

// One element of "clips": an object with exactly the keys "clip", "mediaId", "key", "url" and
// "name" (the last three may be absent or null), or an array of 2 to 5 in that order.
struct ClipArg {
  std::uint64_t clip = 0;
  std::string media_id;
  std::optional<std::string> key;
  std::optional<std::string> url;
  std::optional<std::string> name;
  static core::Result<ClipArg> from_json(const core::Json& j);
};

struct Refusal {
  std::string code;
  std::optional<std::string> field;
  std::string sentence;  // "clip facts: {}"
  std::optional<std::uint32_t> pages;
  std::optional<std::string> version;
  // "code", "field", "sentence", "pages", "version"; absent ones left out.
  core::Json to_json() const;
  bool operator==(const Refusal&) const = default;
};

struct ClipRow {
  std::uint64_t clip = 0;
  std::string_view state;
  std::optional<std::uint32_t> pages;
};

struct Counts {
  std::size_t clips = 0, with_facts = 0, not_read = 0, reading = 0, stale = 0;
};

struct Answer {
  std::string_view mode;  // "overview" or "clips"
  std::uint32_t page = 1;
  std::uint32_t pages = 1;
  std::string version;
  bool changed = false;
  std::string text;
  std::vector<ClipRow> clips;
  Counts counts;
  // "ok", "mode", "page", "pages", "version", "changed", "text", "clips", "counts".
  core::Json to_json() const;
};

// The sentence put into "clip facts: {}"; no pages, no version.
Refusal refuse(std::string_view code, std::optional<std::string> field, std::string_view sentence);
// Exactly 12 bytes of 0-9 and a-f.
bool valid_version(std::string_view text);
// The first failing check, in order, or nothing.
std::optional<Refusal> check_args(std::string_view project_id, const std::vector<ClipArg>& clips,
                                  const std::optional<std::vector<std::uint64_t>>& focus,
                                  std::optional<std::uint32_t> page, const std::optional<std::string>& version);

// The names a call's clips make known to the cleaning: each trimmed name of 3 characters or
// more and its stem before the last "." (trimmed, 3 or more), longest in bytes first, repeats
// next to each other dropped.
std::vector<std::string> known_names(const std::vector<Clip>& clips);
// Sets the known names, pages the digest, empties them again however it ends.
core::Result<Answer, Refusal> digest(const std::vector<Clip>& clips,
                                     const std::optional<std::vector<std::uint64_t>>& focus,
                                     std::optional<std::uint32_t> page, const std::optional<std::string>& version);
// Counts, item lines, version, paging and the page text.
core::Result<Answer, Refusal> digest_text(const std::vector<Clip>& clips,
                                          const std::optional<std::vector<std::uint64_t>>& focus,
                                          std::optional<std::uint32_t> page, const std::optional<std::string>& version);

// Each clip's state from the record on disk, the reading marks and, when a cache root is known,
// the SHA-256 memoised for the page's local copy.
// `settle`, when given, sees each clip as soon as its state is known, with its position.
using Settle = std::function<void(Clip&, std::size_t)>;
std::vector<Clip> gather(const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& cache_root,
                         std::string_view project_id, const std::vector<ClipArg>& args, const Settle& settle = {});

// Gathering and the digest over the records of a data folder, for clips that passed the checks:
// the known names set first, each clip's lines made as its record is read.
core::Result<Answer, Refusal> digest_from(const std::filesystem::path& data_dir,
                                          const std::optional<std::filesystem::path>& cache_root,
                                          std::string_view project_id, const std::vector<ClipArg>& clips,
                                          const std::optional<std::vector<std::uint64_t>>& focus,
                                          std::optional<std::uint32_t> page, const std::optional<std::string>& version);

// The command: checks, the main-window gate, then gathering and the digest.
core::Result<Answer, Refusal> editor_facts_digest(const core::Caller& caller, const std::string& project_id,
                                                  const std::vector<ClipArg>& clips,
                                                  const std::optional<std::vector<std::uint64_t>>& focus,
                                                  std::optional<std::uint32_t> page,
                                                  const std::optional<std::string>& version);

}  // namespace marlow::facts_digest
