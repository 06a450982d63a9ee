// Model files the program downloads: the catalogue (name, file, address, size, digest), the
// resumable, verified download into the application data folder's "models" (a ".part" file
// beside the final name until it is whole and checked), and the page's command that asks for a
// speech model. One download per model file at a time: a second request joins the first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "runtime/resources.hpp"

namespace marlow::platform {
class Webshell;
}

namespace marlow::runtime {

inline constexpr const char* MODEL_PROGRESS_EVENT = "trimhall-model-progress";
// A JSON file of catalogue rows that replaces the built-in ones (a mirror, a test server).
inline constexpr const char* MODEL_CATALOGUE_VAR = "TRIMHALL_MODEL_CATALOGUE";
// Progress is reported once more than this many bytes came in since the last report.
inline constexpr std::uint64_t PROGRESS_STEP_BYTES = 2'000'000;

struct ModelRow {
  std::string name;
  std::string file;
  std::string url;
  std::uint64_t size = 0;   // expected bytes; 0 when unknown
  std::string sha256;       // 64 lower-case hex digits, or empty when none is pinned
  bool on_request = false;  // fetched only when the person asks (not by the page's command)
};

const std::vector<ModelRow>& builtin_models();
core::Result<std::vector<ModelRow>> parse_model_catalogue(std::string_view json);
// The rows in force: the variable's file when it is set, else the built-in ones.
core::Result<std::vector<ModelRow>> model_catalogue();

enum class FailureClass { Network, Checksum, Disk, Cancelled };
struct DownloadFailure {
  std::string message;
  FailureClass cls;
};
template <typename T>
using Download = core::Result<T, DownloadFailure>;

// A download that receives nothing for this long ends (the part stays, to be resumed).
inline constexpr std::chrono::milliseconds MODEL_STALL_LIMIT{60'000};

struct DownloadParams {
  std::shared_ptr<std::atomic<bool>> cancel;                                 // set: stop within about 250 ms
  std::optional<std::chrono::milliseconds> stall_limit = MODEL_STALL_LIMIT;  // none: wait as long as the link lives
};

struct Progress {
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::uint64_t pct = 0;
};
using ProgressSink = std::function<void(const Progress&)>;

struct Downloaded {
  std::filesystem::path path;
  std::uint64_t total = 0;
};
struct FetchOutcome {
  bool already_complete = false;  // the part was whole before any byte was fetched
  std::uint64_t total = 0;
};

Download<Downloaded> download_row(const ModelRow& row, const std::filesystem::path& models_dir,
                                  const ProgressSink& sink, const DownloadParams& params);
Download<FetchOutcome> fetch_part(const ModelRow& row, const std::filesystem::path& part, const ProgressSink& sink,
                                  const DownloadParams& params);
Download<std::string> sha256_file(const std::filesystem::path& path, const std::atomic<bool>* cancel);
// Ok (nothing), or a mismatch detail ("got <digest>", "<n> bytes, not <m>").
Download<std::optional<std::string>> whole_part_check(const ModelRow& row, const std::filesystem::path& part,
                                                      std::uint64_t size, const std::atomic<bool>* cancel);
DownloadFailure cancelled();
// received / total as a whole percentage, rounded half away from zero, at most 100.
std::uint64_t percent(std::uint64_t received, std::uint64_t total);
// How many requests are waiting on the download of this final path (they joined it).
std::size_t download_waiters(const std::filesystem::path& final_path);

struct ModelStatus {
  std::string name;
  std::string path;
  bool present = true;
  bool downloaded = false;
  core::Json to_json() const;
};

// The page's request for a speech model: answers at once when the file is on this computer,
// else downloads it with progress events. Blocks: run it on the blocking pool.
core::Result<ModelStatus> ensure_model(platform::Webshell& shell, const AppDirs& app, std::string_view name);
// The command, for the running program.
core::Result<ModelStatus> trimhall_ensure_model(platform::Webshell& shell, const std::string& name);

}  // namespace marlow::runtime
