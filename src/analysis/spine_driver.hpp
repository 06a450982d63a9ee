// The spine driver: a requested set of analyzers over one local file, each served from the
// analysis cache or run and stored, progress to an observer, the transcript, sound energy and
// shots fed forward to later analyzers of the same call, and one perception document as the
// answer. A record is stored only while the file is still the one that was hashed. Also the
// command `perception_analyze`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/analyzer_runs.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::platform {
class Webshell;
}

namespace marlow::perception_spine {

inline constexpr std::string_view SPINE_SCRATCH_PREFIX = "marlow-spine";
inline constexpr std::string_view FILE_CHANGED = "the file changed while it was analysed";

struct AnalyzerResult {
  bool ok = false;
  bool cached = false;
  std::string version;
  Params params;
  std::uint64_t compute_ms = 0;
  std::optional<std::string> payload;
  std::optional<std::string> error;

  static AnalyzerResult failed(std::string version, Params params, std::string error);
  core::Json to_json() const;
};

struct PerceptionDoc {
  std::uint32_t spine = SPINE_FORMAT;
  std::string source;
  std::string source_sha256;
  std::uint64_t source_bytes = 0;
  std::uint64_t sha_ms = 0;
  std::uint64_t total_ms = 0;
  std::map<std::string, AnalyzerResult> analyzers;
  core::Json calibration;

  core::Json to_json() const;
};

using ParamsByAnalyzer = std::map<std::string, Params>;

// The requested names in the spine's order, each once; unknown names left out.
std::vector<std::string> plan(const std::vector<std::string>& names);

// The small object of counts a done event carries, or null.
core::Json summarize(std::string_view name, std::string_view payload);

// The perception document's compact JSON, or one sentence. The picture tracks among the names
// that have no record kept come from one decode of the file (run_picture_tracks), each still
// judged, kept and reported as its own.
core::Result<std::string> analyze_blocking_seeded(const std::filesystem::path& resources,
                                                  const std::filesystem::path& cache_root,
                                                  const std::string& speech_model, const std::string& source,
                                                  const std::vector<std::string>& names, const ParamsByAnalyzer& params,
                                                  bool force, const Observer& observer, const RunOptions& options,
                                                  const std::optional<std::string>& shots_seed);

// The command: the document's JSON text (the page parses it a second time), or a sentence.
// Progress goes to every window as "perception-progress".
core::Result<std::string> perception_analyze(platform::Webshell& shell, const std::string& path,
                                             const std::optional<std::vector<std::string>>& analyzers,
                                             const std::optional<core::Json>& params, const std::optional<bool>& force);

}  // namespace marlow::perception_spine
