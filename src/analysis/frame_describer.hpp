// The frame describer: the picture of a media file described shot by shot by the local
// vision-language model, one middle frame per shot, each frame's thumbnail, description and
// failure count kept in the analysis spine's key-value store, so that no frame is sent to the
// model twice for the same model, runtime and request rules.
//
// Here: the narrow context the analysis spine hands a run to, the shots read from a shots
// payload, the identity values that name a descriptions record and a frame record, the frame
// record, the request with its prompt and answer schema, the check of an answer, the descriptions
// payload, and this machine's heat and power as the background fact fills' hold rule reads them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "models/local_planner.hpp"

namespace marlow::frame_describer {

namespace fs = std::filesystem;

struct DescribeInput {
  fs::path source;
  std::string source_sha256;
  fs::path cache_root;
  std::string shots;
  fs::path scratch;
  std::function<void(const core::Json&)> observer;
  std::function<bool()> keep_going;
};

// What the shot-description queue and the paper-edit units job hand to the spine.
class Context {
 public:
  virtual ~Context() = default;
  // Shots the caller already knows; they take the place of the spine's shots seed.
  virtual std::optional<std::string> shots_payload() const = 0;
  // The descriptions payload (JSON text) of the source's shots, or one sentence.
  virtual core::Result<std::string> describe(const DescribeInput& input) const = 0;
};

// Hands the work to the context whole and passes its answer on unchanged.
core::Result<std::string> run(const Context& context, const DescribeInput& input);

// ---- identity ----

// The build of the model server this install ships (scripts/install-deps builds llama.cpp at this
// commit); it names every frame key, so frames described by another runtime are asked again.
inline constexpr const char* RUNTIME_LABEL = "80fb11a";
inline constexpr const char* ENGINE = "llama.cpp 80fb11a";
inline constexpr const char* MODEL_NAME = "Qwen3-VL-4B Q4_K_M";
inline constexpr const char* RULES_VERSION = "d1";
inline constexpr std::int64_t FRAME_PX = 1280;
inline constexpr const char* FRAME_CHOICE = "mid";
inline constexpr std::size_t THUMB_W = 32;
inline constexpr std::size_t THUMB_H = 18;
inline constexpr std::size_t THUMB_BYTES = THUMB_W * THUMB_H * 3;
// The run's rules that shape a payload but not a frame: earlier shots compared when thinning,
// the thinning threshold (mean byte difference), and failures in a row before a frame is given up.
inline constexpr std::size_t THIN_LOOKBACK = 4;
inline constexpr double THIN_BELOW = 2.0;
inline constexpr std::uint64_t GIVE_UP_AFTER = 3;
inline constexpr const char* PROMPT =
    "Describe this video frame factually in one or two short sentences, under 200 characters; only state what is "
    "clearly visible. Then fill the fields: people_count (number of people visible, 0 if none), action (a few "
    "words), setting (a few words), visible_text (exact on-screen text, empty list if none).";

struct Shot {
  std::string id;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  // The middle, truncated.
  std::int64_t frame_ms() const { return start_ms + (end_ms - start_ms) / 2; }
  bool operator==(const Shot&) const = default;
};

// The boundaries with a string "id" and a numeric "t_ms" (rounded half away from zero, saturated
// to 64 bits), stably sorted by time.
std::vector<std::pair<std::string, std::int64_t>> boundaries(const core::Json& shots);
// The shots between the boundaries, the first "sh0" from 0, the last closed at the duration;
// empty shots are left out.
std::vector<Shot> shots_of(const core::Json& shots, std::int64_t duration_ms);
// The 16-character address of the sorted boundary times, or of the raw text when it is not JSON.
std::string shots_address(std::string_view shots);
// The first 12 characters of the model's and the projector's pinned digests, joined by ".".
std::string model_address();
// "d1." and 12 characters naming the request rules (with the run's constants: the track rules).
std::string rules_address(bool with_run_constants);
// The parameters of a descriptions record: "e", "m", "p", "sh".
std::map<std::string, std::string> track_params(std::string_view shots);
// The spine key of one frame's record, or none when the spine refuses a parameter.
std::optional<std::string> frame_key(std::string_view source_sha256, std::int64_t frame_ms);

// ---- frame records ----

struct Frame {
  std::uint64_t fails = 0;
  std::optional<std::string> thumb;  // THUMB_BYTES raw bytes
  std::optional<core::Json> desc;    // a checked description object
};
// A damaged part reads as absent (a bad "fails" as 0); no record or no JSON gives none.
std::optional<Frame> read_frame(const fs::path& cache_root, std::string_view key);
// Written whole; a failed write is dropped.
void write_frame(const fs::path& cache_root, std::string_view key, const Frame& frame);

// ---- the request and its answer ----

const core::Json& schema();
// The chat-completion body for one JPEG frame (the image in slot 1's conversation).
core::Json request_body(std::string_view jpeg);
// The model's answer as a description object, or none when it breaks the schema or says nothing.
std::optional<core::Json> checked(const core::Json& answer);

// What became of one shot in a run.
struct Thinned {
  std::size_t like = 0;  // the index of the shot it looks like
};
struct Failed {
  bool gave_up = false;
};
using Outcome = std::variant<core::Json, Thinned, Failed>;  // Json: the description object

// The descriptions payload of a run's outcomes (by shot index) and whether it is complete.
std::pair<std::string, bool> payload(std::string_view source_sha256, const std::vector<Shot>& shots,
                                     const std::map<std::size_t, Outcome>& outcomes);
// True only when the payload is JSON whose "complete" is the boolean true.
bool is_complete(std::string_view payload);

// ---- this machine ----

enum class Hold { Export, Thermal, Power, Model, Queue };
std::string_view id(Hold hold);

struct MachineState {
  bool on_ac = false;
  bool low_power = false;
  bool hot = false;
};

// Where the machine's conditions are read; the defaults are this machine's.
struct MachineSources {
  fs::path thermal = "/sys/class/thermal";
  fs::path power_supply = "/sys/class/power_supply";
  // The power-profiles daemon's active profile ("power-saver", ...), or none.
  std::function<std::optional<std::string>()> power_profile;
};

// Hot: a thermal zone at or above a passive, hot or critical trip point.
bool hot_in(const fs::path& thermal);
namespace power {
// True when a mains supply is online or there is no battery at all, false on battery, none when
// nothing can be read.
std::optional<bool> on_ac_in(const fs::path& power_supply);
std::optional<bool> on_ac();
}  // namespace power
MachineState machine_from(const MachineSources& sources);
MachineState machine();
// Export while an export holds the model server or the speaker diarizer off; else Thermal when
// hot; else Power in the power-saver profile; else none.
std::optional<Hold> app_facts_hold();

// ---- the run ----

// What a caller hands to a run, for the run's length.
struct Eyes {
  local_planner::Launch launch;
  local_planner::Manager* manager = nullptr;
  std::function<std::optional<Hold>()> hold;
  // The window (from_ms, to_ms) the page shows now, or none.
  std::function<std::optional<std::pair<std::int64_t, std::int64_t>>()> view;
  // Receives partial payloads as soon as the view's shots are done.
  std::function<void(const std::string&)> publish;
  std::int64_t duration_ms = 0;
  // How long one frame's answer may take (shortened by tests).
  std::chrono::milliseconds describe_limit{90'000};
};

inline constexpr std::chrono::milliseconds GRAB_LIMIT{30'000};
inline constexpr std::chrono::milliseconds GRAB_POLL{20};

// The frame at `frame_ms` as JPEG through ffmpeg (at most 1280 pixels on the long side), written
// to `out` and read back; none when ffmpeg fails, is missing, passes 30 s or is cancelled. The
// file is removed afterwards.
std::optional<std::string> grab(const fs::path& source, std::int64_t frame_ms, const fs::path& out,
                                const std::function<bool()>& keep_going);
// The seconds ffmpeg is given: three decimals always (1500 gives "1.500").
std::string seek_text(std::int64_t frame_ms);
// The JPEG decoded and scaled to exactly 32 x 18 with a triangle filter, RGB rows top to bottom;
// none when it does not decode.
std::optional<std::string> thumbnail_of(std::string_view jpeg);
// The mean absolute difference of two thumbnails' bytes.
double thumb_difference(std::string_view a, std::string_view b);

// Describes the shots of one file: the payload text, or one sentence.
core::Result<std::string> run(const Eyes& eyes, const fs::path& source, std::string_view source_sha256,
                              const fs::path& cache_root, std::string_view shots, const fs::path& scratch,
                              const std::function<void(const core::Json&)>& progress,
                              const std::function<bool()>& keep_going);

// The context the spine runs descriptions with: a run of these eyes.
class EyesContext : public Context {
 public:
  explicit EyesContext(Eyes eyes, std::optional<std::string> shots = std::nullopt)
      : eyes_(std::move(eyes)), shots_(std::move(shots)) {}
  std::optional<std::string> shots_payload() const override { return shots_; }
  core::Result<std::string> describe(const DescribeInput& input) const override;

 private:
  Eyes eyes_;
  std::optional<std::string> shots_;
};

}  // namespace marlow::frame_describer
