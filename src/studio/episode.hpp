// The Studio's three sound passes of an episode and its feature switches. Each pass hands a JSON
// document of the page to a node script of the resources' sidecar folder and answers the script's
// marked JSON as text:
//   - the finish pass (finish_studio.mjs: room tone, a chain per voice, the master; or an A/B of a
//     region), the long one: background work is evicted while it runs, and it runs under the
//     finish watch, which stops it when it stalls or runs past its limit;
//   - the timeline mix (mix_timeline.mjs) into one WAV;
//   - the master measure (master_measure.mjs) of a programme.
// Every name a pass makes lives in the program's private temporary folder, "-{pid}-{seq}" apart;
// input documents are created exclusively (0600), never through a planted link, and removed when
// the pass ends. The mix and measure children lead process groups of their own, killed at quit.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/finish_watch.hpp"
#include "core/child.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::platform {
class Webshell;
}

namespace marlow::episode {

namespace fs = std::filesystem;

inline constexpr std::string_view FINISH_MARKER = "__MARLOW_FINISH_STUDIO__";
inline constexpr std::string_view MIX_MARKER = "__TRIMHALL_MIX__";
inline constexpr std::string_view MEASURE_MARKER = "__TRIMHALL_MASTER_MEASURE__";
// The most a plan or programme document may hold; the page's are far smaller.
inline constexpr std::size_t MAX_DOCUMENT_BYTES = 32u << 20;
inline constexpr std::size_t SIDECAR_ERROR_CHARS = 300;

// The process-wide pass number: 0, 1, 2, ... shared by the three passes and the exports.
std::uint64_t next_seq();

// A document of the page in a new file: created exclusively, never through a link, 0600; a
// file left half written is removed. The error is the system's sentence.
core::Status write_new(const fs::path& path, std::string_view bytes);

// The finish plan without the four output keys the page may not choose ("out_path", "raw_path",
// "out_dir", "keep_raw"), compact, keys in ascending order at every level.
core::Result<std::string> strip_plan_outputs(std::string_view plan);
// The mix plan with "out_path" = the WAV and "raw_path" = the WAV + ".raw", without "keep_raw".
core::Result<std::string> force_mix_outputs(std::string_view plan, const fs::path& wav);

// The watch limits of a finish pass: the plan's numeric "duration_s" in mode finish; in mode ab
// the shorter of the region and that duration when both region values are given and the region
// is finite; otherwise no duration.
finish_watch::Limits finish_limits(bool ab, std::optional<double> region_start, std::optional<double> region_s,
                                   std::string_view plan);

// The shortest decimal text that reads back to the same value, never with an exponent; whole
// numbers without a point (12, 12.5, 0.1, -3).
std::string number_text(double value);

// Whether a sidecar's answer reports a failure: a JSON object whose top-level "ok" is false;
// text that is not JSON at all fails when it holds "ok":false.
bool answer_failed(std::string_view answer);
// The answer's "error" string (or the whole text), line feeds as blanks, trimmed, at most 300
// characters.
std::string sidecar_error(std::string_view answer);

struct FinishJob {
  std::optional<double> region_start;
  std::optional<double> region_s;
  fs::path script;
  fs::path plan;
  fs::path wav;
  fs::path ab_dir;
  fs::path scratch;
  bool ab = false;

  core::Command command() const;
  finish_watch::Words words() const;
  // The scratch folder, the WAV, the A/B folder and the WAV's two mixer working files.
  std::vector<fs::path> watched() const;
  // P.raw and P.raw.lim beside the WAV P.
  static std::array<fs::path, 2> mixer_working_files(const fs::path& wav);
};

// The answer text, or the sentence the page is refused with. A child stopped by the watch without
// an answer loses its partial outputs.
core::Result<std::string> finish_outcome(const FinishJob& job, const finish_watch::Output& output);

using Observer = std::function<void(const core::Json&)>;

// Runs a finish job under the watch: creates its scratch folder (0700), runs node, reads the
// outcome. The observer may be called from any thread.
core::Result<std::string> run_finish_studio(const FinishJob& job, const finish_watch::Limits& limits,
                                            const Observer& observer);

// The two twin passes without a watch.
struct SidecarPass {
  std::string_view script;     // "mix_timeline.mjs"
  std::string_view name;       // "mix_timeline", in the missing and spawn sentences
  std::string_view flag;       // "--plan"
  std::string_view stage;      // "mix"
  std::string_view marker;     // MIX_MARKER
  std::string_view no_result;  // "mix produced no result"
  std::string_view failed;     // "mix failed"
};
extern const SidecarPass MIX_PASS;
extern const SidecarPass MEASURE_PASS;
core::Result<std::string> run_sidecar_pass(const SidecarPass& pass, const fs::path& res_root, const fs::path& input,
                                           const Observer& observer);

// Background work held off for a pass: taken once, released exactly once, on every way out.
struct EvictHooks {
  std::function<void()> evict;
  std::function<void()> release;
  static EvictHooks read_prewarm();
};
class EvictionHold {
 public:
  explicit EvictionHold(const EvictHooks& hooks);
  ~EvictionHold();
  EvictionHold(const EvictionHold&) = delete;
  EvictionHold& operator=(const EvictionHold&) = delete;
  void release();

 private:
  std::function<void()> release_;
  bool held_ = true;
};

// What a pass body needs of the program; tests give their own.
struct PassEnv {
  fs::path res_root;
  Observer observer;
  EvictHooks hooks;
  // Tests shorten the watch; otherwise the limits come from the plan.
  std::optional<finish_watch::Limits> limits;
  static PassEnv of(platform::Webshell& shell);
};

core::Result<std::string> finish_pass(const PassEnv& env, const std::string& plan_json,
                                      const std::optional<std::string>& mode, std::optional<double> region_start,
                                      std::optional<double> region_s);
core::Result<std::string> mix_timeline(const PassEnv& env, const std::string& plan_json);
core::Result<std::string> master_measure(const PassEnv& env, const std::string& program_json);

// The commands as the dispatcher binds them (on the blocking pool).
core::Result<std::string> studio_finish_pass(platform::Webshell& shell, const std::string& plan_json,
                                             const std::optional<std::string>& mode, std::optional<double> region_start,
                                             std::optional<double> region_s);
core::Result<std::string> studio_mix_timeline(platform::Webshell& shell, const std::string& plan_json);
core::Result<std::string> studio_master_measure(platform::Webshell& shell, const std::string& program_json);

// {"episode_recipe":B1,"trimhall_basic":B2} from EPISODE_RECIPE and TRIMHALL_BASIC (default off), as text.
std::string desktop_feature_flags();
// PERCEPTION_SPINE, default on.
bool perception_spine_enabled();

}  // namespace marlow::episode
