// Sending a finished cut to the editor: the command editor_multicam_upload checks the signed link
// and that the token names a cut the editor accepts (kind, content type, unchanged on disk, size,
// length), puts an "upload" row in the editing jobs' table (one upload at a time on this machine,
// beside any heavy job) and streams the file with one HTTP PUT on a thread of its own, reporting
// "multicam-upload" progress to the pages and into the row. Nothing is written to disk for an
// upload. The signed link is a secret: only its origin and path are ever logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/caller.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/url.hpp"
#include "jobs/child_run.hpp"
#include "jobs/editor_multicam.hpp"
#include "jobs/registry.hpp"

namespace marlow::platform {
class Webshell;
}

namespace marlow::editor_multicam {

inline constexpr std::uint64_t UPLOAD_MAX_BYTES = 419'430'400;
inline constexpr std::uint64_t UPLOAD_MAX_MS = 3'600'000;
inline constexpr std::string_view UPLOAD_STAGE = "multicam-upload";
inline constexpr std::string_view UPLOAD_CONTENT_TYPE = "video/mp4";

struct UploadTimes {
  std::chrono::seconds connect{30};
  // None: upload_time_limit of the cut's size.
  std::optional<std::chrono::milliseconds> whole;
};

// A copy of the entry the token names when the editor would take it, else the first refusal.
core::Result<Entry, Refusal> plan_upload(const std::vector<Entry>& entries, std::string_view token,
                                         std::string_view content_type);

// The row and its task: the new job id, or "busy" while another upload runs on this machine.
core::Result<std::string, Refusal> start_upload(std::string_view project_id, const core::Url& link, const Entry& plan,
                                                Emitter send, const UploadTimes& times = {});

// The command with its event sender given: the gate, the project id, the link, the registry, the
// plan and the start; {"job_id","ok":true,"state":"running"} before any byte is sent.
core::Result<core::Json, Refusal> upload_cut(const core::Caller& caller, const std::string& project_id,
                                             const std::string& token, const std::string& upload_url,
                                             const std::string& content_type, Emitter send,
                                             const UploadTimes& times = {});

core::Result<core::Json, Refusal> editor_multicam_upload(platform::Webshell& shell, const core::Caller& caller,
                                                         const std::string& project_id, const std::string& token,
                                                         const std::string& upload_url,
                                                         const std::string& content_type);

}  // namespace marlow::editor_multicam
