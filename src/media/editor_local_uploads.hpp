// Uploads of the user's files straight to a signed storage link the editor page supplies: a
// registered file (editor_local_upload) or a kept original or its small copy
// (editor_local_original_upload), one HTTP PUT each, streamed from the open file in 1 MiB pieces.
// Owns the in-memory upload table (at most 3 running, the newest 63 finished kept), the
// "local-upload" progress events and the commands editor_local_upload_cancel and _status.
// Signed links are secrets: they are never logged, only their origin and path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/caller.hpp"
#include "core/file_body.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/url.hpp"
#include "media/editor_local.hpp"

namespace marlow::platform {
class Webshell;
}

namespace marlow::editor_local {

inline constexpr std::size_t MAX_RUNNING_UPLOADS = 3;
inline constexpr std::size_t KEPT_FINISHED_UPLOADS = 63;
inline constexpr std::uint64_t UPLOAD_PIECE = core::FILE_BODY_PIECE;
inline constexpr std::uint64_t UPLOAD_CAP = 419'430'400;

struct UploadRow {
  std::string project;
  std::string token;
  std::optional<core::Json> result;
  std::string state;  // "running", then "done", "failed" or "cancelled"
  std::shared_ptr<std::atomic<std::uint64_t>> sent;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::uint64_t total = 0;
  std::uint64_t seq = 0;
};

// Every event of an upload goes here (the program sends them to all pages as "native-progress").
using ProgressSink = std::function<void(const core::Json&)>;

struct UploadTimes {
  std::chrono::seconds connect{30};
  // The whole request's limit; none: 900 s plus one second per 250,000 bytes, at most 10,800 s.
  std::optional<std::chrono::milliseconds> whole;
};
std::chrono::seconds upload_time_limit(std::uint64_t total);

core::Result<core::Url, Refusal> upload_url_ok(std::string_view link);
// The page's content type for a registered file, and the editor's size limit.
std::optional<Refusal> plan_upload(const Entry& entry, std::string_view content_type);
// Opens the file, takes a place in the table and starts the upload; the new job id.
core::Result<std::string, Refusal> start_upload(const Entry& entry, const core::Url& link,
                                                const std::string& content_type, ProgressSink sink,
                                                const UploadTimes& times = {});
// The same from a file the caller opened and judged already.
core::Result<std::string, Refusal> start_upload_from(const Entry& entry, OpenFile file, const core::Url& link,
                                                     const std::string& content_type, ProgressSink sink,
                                                     const UploadTimes& times = {});
// A row of the project: cancelled when asked (if still running), answered as status otherwise.
enum class RowAction { Cancel, Status };
core::Result<core::Json, Refusal> upload_row(const std::string& project_id, std::string_view job_id, RowAction action);

// The commands, with the event sink given (the shell-bound forms below send to every page).
core::Result<core::Json, Refusal> upload_registered(const core::Caller& caller, const std::string& project_id,
                                                    const std::string& token, const std::string& upload_url,
                                                    const std::string& content_type, ProgressSink sink);
core::Result<core::Json, Refusal> upload_original(const core::Caller& caller, const std::string& project_id,
                                                  const std::string& media_id, const std::string& kind,
                                                  const std::string& upload_url, const std::string& content_type,
                                                  ProgressSink sink);

core::Result<core::Json, Refusal> editor_local_upload(platform::Webshell& shell, const core::Caller& caller,
                                                      const std::string& project_id, const std::string& token,
                                                      const std::string& upload_url, const std::string& content_type);
core::Result<core::Json, Refusal> editor_local_original_upload(platform::Webshell& shell, const core::Caller& caller,
                                                               const std::string& project_id,
                                                               const std::string& media_id, const std::string& kind,
                                                               const std::string& upload_url,
                                                               const std::string& content_type);
core::Result<core::Json, Refusal> editor_local_upload_cancel(const core::Caller& caller, const std::string& project_id,
                                                             const std::string& job_id);
core::Result<core::Json, Refusal> editor_local_upload_status(const core::Caller& caller, const std::string& project_id,
                                                             const std::string& job_id);

}  // namespace marlow::editor_local
