// The files of the on-device vision-language model (the model and its vision projector) in the
// application data folder's "models": whether this computer can run the model, the model's
// state as the page sees it, the launch record the local server starts from, and the page's
// download and cancel of the two files (resumable, verified, one download at a time).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/caller.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "models/local_planner.hpp"
#include "runtime/model_downloads.hpp"

namespace marlow::platform {
class Webshell;
}

namespace marlow::local_model {

namespace fs = std::filesystem;

inline constexpr const char* MODEL_ROW = "qwen3-vl-4b-instruct-q4km";
inline constexpr const char* PROJECTOR_ROW = "qwen3-vl-4b-instruct-mmproj-q8";
inline constexpr const char* SERVER_PROGRAM = "llama-server";
inline constexpr const char* PROGRESS_STAGE = "local-model";
// The model alone, and the model with its projector (also what a download fetches).
const std::vector<std::string>& model_rows();
const std::vector<std::string>& vision_rows();

// The download state, one per process: the running download's cancel flag, its last percentage
// and the class of the last failed download ("network", "disk", "checksum").
struct State {
  std::shared_ptr<std::atomic<bool>> active;
  std::uint8_t pct = 0;
  std::optional<std::string> error;
};
struct Shared {
  std::mutex mu;
  State s;
};
Shared& state();

struct ModelState {
  enum class Kind { Unsupported, Absent, Downloading, Ready };
  Kind kind = Kind::Absent;
  std::string reason;                // Unsupported
  std::string vision;                // Ready: "ready", "downloading" or "absent"
  std::optional<std::uint8_t> pct;   // Downloading, or Ready while the projector downloads
  std::optional<std::string> error;  // Absent, or Ready with vision "absent"
  core::Json to_json() const;
};

// <application data folder>/models, or "app_data_dir unavailable: {}". Creates nothing.
core::Result<fs::path> models_dir();

// A row is complete when its file is a regular file (not a link, folder or FIFO) of exactly the
// row's bytes. The contents are never read here.
bool complete(const fs::path& models, const runtime::ModelRow& row);
// The list's paths when every row is complete; nothing when one is not or has no row.
std::optional<std::vector<fs::path>> slot_files(const fs::path& models, const std::vector<runtime::ModelRow>& catalogue,
                                                const std::vector<std::string>& list);
// The list's rows that are not complete, in list order (names without a row are left out).
std::vector<runtime::ModelRow> missing_rows(const fs::path& models, const std::vector<runtime::ModelRow>& catalogue,
                                            const std::vector<std::string>& list);

// "runtime" without a server program, "memory" below 16 GiB or when the size is unknown.
std::optional<std::string> reason_for(bool has_server, std::optional<std::uint64_t> ram_bytes);
// The same for this computer: the runtime folder first, then the machine profile.
std::optional<std::string> this_mac();

ModelState state_in(const fs::path& models, const std::vector<runtime::ModelRow>& catalogue,
                    const std::optional<std::string>& reason);

// The launch record, or why there is none (Unsupported, Failed, Absent).
core::Result<local_planner::Launch, local_planner::Unavailable> launch_here();
// The state and the bytes still missing from the model and its projector.
std::pair<ModelState, std::uint64_t> vision_here();

// A "native-progress" payload goes here.
using EmitProgress = std::function<void(const core::Json&)>;

// The download: starts the task when the state allows one, answers the state after.
ModelState start_download(const fs::path& models, const EmitProgress& emit,
                          std::chrono::milliseconds stall_limit = runtime::MODEL_STALL_LIMIT);
// Sets the running download's flag and forgets it; answers the state after.
ModelState cancel_download(const fs::path& models);
// The task itself (blocking): waits for the file turn, fetches the missing rows.
void fetch_slot(const fs::path& models, std::shared_ptr<std::atomic<bool>> flag, const EmitProgress& emit,
                std::chrono::milliseconds stall_limit = runtime::MODEL_STALL_LIMIT);

// The page's commands.
core::Result<core::Json> editor_local_model_status(const core::Caller& caller, std::optional<bool> warm);
core::Result<core::Json> editor_local_model_download(platform::Webshell& shell, const core::Caller& caller);
core::Result<core::Json> editor_local_model_cancel(const core::Caller& caller);

}  // namespace marlow::local_model
