// The analyze commands' bodies: `editor_analyze` answers a media's current facts record at once,
// or builds it (the source through the audio cache, the foreground tracks through the spine under
// the heavy-analysis lock, transcript and record written whole) and answers a short summary;
// `editor_analyze_cancel` stops analyses; `editor_analysis_get` reads the stored record.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "cache/audio_cache.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/later.hpp"
#include "core/result.hpp"
#include "facts/track_runs.hpp"

namespace marlow::platform {
class Webshell;
}

namespace marlow::facts {

inline constexpr const char* ANALYZE_STAGE = "editor-analyze";
inline constexpr const char* INVALID_IDS = "invalid project or media id";

// "viewMs: [fromMs, toMs], 0 to 86400000, in order", or the two numbers rounded half away from 0.
core::Result<std::pair<std::int64_t, std::int64_t>> check_view(const core::Json& view);

// {"state":"ready","source_sha256","duration_ms","tracks":{13 names -> status or "missing"},"stored"}
core::Json summary(const core::Json& record, bool stored);
// {"state":"cancelled","source_sha256":null,"duration_ms":null,"tracks":{},"stored":false}
core::Json cancelled_result();

// The eight fills: lexicon, speakers, descriptions, pixelprobe, sonoprobe, picture_facts,
// motion_facts, conform_facts.
using FillFlags = std::array<bool, 8>;
// The flags of a record just written by an analysis (never the lexicon), and of a stored one.
FillFlags written_flags(const core::Json& record);
FillFlags stored_flags(const core::Json& record);

struct StoredAnswer {
  core::Json answer;
  FillFlags flags{};
};
std::optional<StoredAnswer> stored_answer(const std::filesystem::path& record_path, bool force);

// What one analysis stands on; the command fills it from this machine, tests from theirs.
struct AnalyzeSetting {
  std::filesystem::path data;
  std::function<core::Result<std::filesystem::path>()> cache_root;
  std::filesystem::path resources;
  std::string speech_model;
  std::string ffprobe;
  std::function<void(const core::Json&)> emit;  // "native-progress" payloads
  // The source: found in the cache or fetched into it.
  std::function<core::Result<audio_cache::SourceResult>(const std::filesystem::path& root, const std::string& key,
                                                        const std::string& url, const core::PageFetchRules& rules)>
      source;
  // The fetch's waits; its cancel flag is the analysis's own.
  core::PageFetchRules fetch;
  Spine spine = real_spine;
  // The fill launcher: the record's path and its flags. Starts nothing until the fills exist.
  std::function<void(const std::filesystem::path&, const FillFlags&)> launch;
  // pixelprobe read ahead of its fill, beside the run, when cores are spare (RunInput), stopped by
  // what stops the fills: the analysis no longer current, or an export holding the facts.
  bool read_ahead = false;
};

// The body of editor_analyze. Checks the ids and the view at once; a current stored record
// answers from a short blocking task; otherwise the analysis queues first come, first served for
// the heavy-analysis lock holding no thread, and only the run itself takes a blocking thread. The
// lock passes on before the answer goes out. Once "start" went out, every way out sends a
// closing event ("done", "failed" with the sentence as "note", or "cancelled").
core::Later<core::Result<core::Json>> analyze_later(AnalyzeSetting setting, std::string project_id,
                                                    std::string media_id, std::string key, std::string url, bool force,
                                                    const std::optional<core::Json>& view_ms);
// The same, the calling thread waiting for the answer.
core::Result<core::Json> analyze_in(const AnalyzeSetting& setting, const std::string& project_id,
                                    const std::string& media_id, const std::string& key, const std::string& url,
                                    bool force, const std::optional<core::Json>& view_ms);
// The stored record exactly, or null.
core::Result<core::Json> analysis_get_in(const std::filesystem::path& data, const std::string& project_id,
                                         const std::string& media_id);

// The commands: ids, then the caller gate, then the body with this machine's setting.
core::Later<core::Result<core::Json>> editor_analyze(platform::Webshell& shell, const core::Caller& caller,
                                                     const std::string& project_id, const std::string& media_id,
                                                     const std::string& key, const std::string& url,
                                                     const std::optional<bool>& force,
                                                     const std::optional<core::Json>& view_ms);
core::Result<core::Json> editor_analyze_cancel(const core::Caller& caller);
core::Result<core::Json> editor_analysis_get(const core::Caller& caller, const std::string& project_id,
                                             const std::string& media_id);

}  // namespace marlow::facts
