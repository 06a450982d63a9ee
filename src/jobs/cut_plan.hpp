// The validated request a multi-camera job runs (its cameras, microphones and their ties), and the
// per-angle rows the page shows from the engine's answer: one row per camera or microphone the
// engine lined up or not, one per angle it left out. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "jobs/editor_multicam.hpp"
#include "jobs/registry.hpp"

namespace marlow::editor_multicam {

enum class CutMode { Cut, Sync };

// A microphone (or one channel of it) tied to the camera that shows its wearer; both positions
// counted from 0 in the plan's lists.
struct Tie {
  std::size_t mic = 0;
  std::size_t camera = 0;
  std::optional<std::string> channel;  // "L", "R", "C<n>"
  bool operator==(const Tie&) const = default;
};

struct Canvas {
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  bool operator==(const Canvas&) const = default;
};

struct CutPlan {
  std::string project_id;
  std::vector<Entry> cameras;  // camera n (from 1) is the engine's "S<n>"
  std::vector<Entry> mics;     // microphone n (from 1) is the engine's "M<n>"
  std::vector<Tie> ties;       // by microphone, then no channel first, then channel bytewise
  std::optional<std::size_t> wide_camera;
  std::optional<std::string> tighten;  // "gentle", "natural", "tight"
  Canvas canvas;
  std::uint64_t longest_ms = 0;
  CutMode mode = CutMode::Cut;
  bool read_faces = false;
  bool read_presence = false;
};

// The request as the page sent it (camelCase arguments read by the dispatcher).
struct CutRequest {
  std::string project_id;
  std::vector<std::string> cameras;
  std::vector<std::string> mics;
  core::Json mic_cameras;  // null: no ties
  bool read_faces = false;
  bool read_presence = false;
  std::optional<std::string> wide_camera;
  std::optional<std::string> tighten;
  std::optional<std::string> mode;
};

inline constexpr std::size_t MAX_CAMERAS = 12;
inline constexpr std::size_t MAX_MICS = 16;

// The render canvas of the cameras: the largest picture (the later one among equals), its longer
// side brought down to 1920, both sides even and at least 2; 1920 x 1080 when none has a size.
Canvas canvas_for(const std::vector<Entry>& cameras);

// Checks the request against the project's registry entries, in a fixed order; the first
// failure is the answer. Reads the picked files' metadata; writes nothing.
core::Result<CutPlan, Refusal> plan_cut(const std::vector<Entry>& entries, std::string_view project_id,
                                        const CutRequest& request);

// "cut" or "sync".
std::string_view mode_word(CutMode mode);

// The member of an object, or nothing (not an object, no such key).
const core::Json* member(const core::Json& value, std::string_view key);

// A copy of an engine's value for the page: every text in it scrubbed with the known files, and
// null for a value nested past MAX_JSON_DEPTH.
core::Json scrubbed_copy(const core::Json& value, const std::vector<KnownFile>& known);

struct AngleRows {
  core::Json sync = core::Json::array();
  core::Json left_out = core::Json::array();
};

// Sync rows {"confidence","drift_ppm","left_out","offset_ms","role","token","verdict","why"} for
// each "sync" element whose id names a picked file, and left-out rows
// {"part","role","token","verdict","why"} for each such "left_out" element. Never fails.
AngleRows sync_rows(const CutPlan& plan, const core::Json& answer, const std::vector<KnownFile>& known);

}  // namespace marlow::editor_multicam
