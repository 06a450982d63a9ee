// The desktop handshake's native half: the second initialisation script of every page, made of
// the handshake module and its bootstrap with two blocks filled in: who this build is (the build
// block) and what this machine offers the page (the capability block: the commands granted to
// the editor's origins and the feature words). Built once at start-up; keeps no state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/build_id.hpp"
#include "core/json.hpp"

namespace marlow::handshake {

// The handshake module, a file of the asset bundle kept as a plain copy for injection.
inline constexpr const char* MODULE_FILE = "desktop-handshake.js";
inline constexpr const char* BUILD_PLACEHOLDER = "__MARLOW_HANDSHAKE_BUILD__";
inline constexpr const char* CAPS_PLACEHOLDER = "__MARLOW_HANDSHAKE_CAPS__";
inline constexpr const char* PLATFORM = "linux";
inline constexpr const char* UNSTAMPED = "unstamped";

// What every build offers, in the order the page reads them.
inline constexpr std::array<const char*, 39> FEATURES = {"busy",
                                                         "commands",
                                                         "crash_reports",
                                                         "stems_zip",
                                                         "media_facts",
                                                         "captions",
                                                         "facts_updated",
                                                         "edl_full_mix",
                                                         "markers",
                                                         "multicam_cut",
                                                         "multicam_presence",
                                                         "paper_edit",
                                                         "paper_edit_join",
                                                         "facts_digest",
                                                         "sequence_export",
                                                         "sequence_zoom",
                                                         "sequence_captions",
                                                         "sequence_titles",
                                                         "sequence_flash",
                                                         "sequence_look",
                                                         "sequence_reframe",
                                                         "reference_style",
                                                         "sequence_caption_look",
                                                         "sequence_graphics",
                                                         "sequence_behind",
                                                         "sequence_effects",
                                                         "sequence_insets",
                                                         "sequence_effects_motion",
                                                         "sequence_caption_fonts",
                                                         "local_media",
                                                         "local_reading",
                                                         "local_originals",
                                                         "small_copy",
                                                         "motion_facts",
                                                         "conform_facts",
                                                         "keep_awake",
                                                         "busy_canvas_live",
                                                         "export_notify",
                                                         "dock_progress"};
inline constexpr const char* LOCAL_PLAN_FEATURE = "local_plan";
// The runtime folder's program whose presence offers the local plan.
inline constexpr const char* LOCAL_MODEL_SERVER = "llama-server";
inline constexpr const char* OVERLAY_FEATURE = "overlay_titlebar";

// What the capability block is made from, gathered by the caller at start-up.
struct Facts {
  std::string capability_text;      // the default capability file, verbatim
  bool local_model_server = false;  // the runtime folder holds the local model server
  bool overlay_titlebar = false;
  std::optional<std::uint64_t> memory_gb;  // from the machine profile
};

// {commit, dirty, environment, platform, surfaces, target, version}; a missing environment or
// target reads "unstamped".
core::Json build_block(const build_id::BuildId& id);

// The commands granted to the editor: every "allow-" entry of the capability's "permissions"
// list with the prefix removed and "-" turned into "_", in the file's order. Empty when the
// text does not parse or has no such list.
std::vector<std::string> granted_commands(std::string_view capability_text);

// {commands, features, macos, memoryGb, surfaces}.
core::Json capability_block(const Facts& facts);

// The running macOS version; none on this platform, where the page reads "platform" instead.
std::optional<std::string> macos_version();

// "(function(){ var module, exports;", the module, "})();", then the bootstrap with each
// placeholder replaced by its block's JSON text, in one pass (a value that happens to hold the
// other placeholder is never substituted again).
std::string compose_script(std::string_view module_text, std::string_view bootstrap_text, const core::Json& build,
                           const core::Json& caps);

// The script of this build: the handshake module, the embedded bootstrap, the build block of
// `id` and the capability block of `facts`.
std::string install_script(std::string_view module_text, const build_id::BuildId& id, const Facts& facts);

}  // namespace marlow::handshake
