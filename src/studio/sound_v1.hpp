// The sound service's older project route, for services without the desktop nomination route:
// find (or make) the account's desktop project for the editor project, upload the whole source
// file to it (by the signed storage link the service offers, or as a form when it has no such
// route), attach it, start the service's pipeline and poll it until it ends, then turn its last
// answer into picks. Every request is counted in the sound ledger; nothing is written locally.
//
// The source file is streamed from disk in pieces, its size taken once when it is opened: a file
// that changes while it is sent fails the upload. A storage link goes out only when it passes
// the stems link rule (https on its default port, the cloud-storage host or a maker host), and
// never with the account's bearer. Every call blocks: run it off the main loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "studio/sound_client.hpp"
#include "studio/sound_records.hpp"
#include "studio/sound_upload.hpp"

namespace marlow::studio {

// The poll interval and the time limit the nomination command passes.
inline constexpr std::chrono::seconds V1_POLL{5};
inline constexpr std::int64_t V1_LIMIT_S = 1800;

// The limits of one pass, shorter in tests.
struct V1Options {
  std::chrono::milliseconds interval = V1_POLL;  // wait before each progress request
  std::int64_t limit_s = V1_LIMIT_S;             // how long the pipeline may run, on the wall clock
  std::uint64_t page_size = 100;                 // projects asked for per page
  std::uint64_t max_pages = 50;
  std::uint64_t default_ceiling = 20;  // desktop projects, when the service states none
  std::uint64_t source_limit = MAX_SOURCE_BYTES;
  // A new access token after a 401 or 403 while polling (session::bearer when empty).
  std::function<std::optional<std::string>()> renew;
  // The wall clock in whole seconds since 1970, never below 0 (the system's when empty).
  std::function<std::int64_t()> now_s;
};

// The account's project rows, the first page whole (its ceiling), and whether the list ended
// before the page limit.
struct ProjectList {
  std::vector<core::Json> rows;
  core::Json first_page;
  bool complete = false;
};
Outcome<ProjectList> list_projects(std::string_view base, const std::string& token, const V1Options& options);

// The desktop project of this pass: found by its exact name, or made.
struct DesktopProject {
  std::int64_t id = 0;
  std::string name;
  bool created = false;
  std::uint64_t ceiling = 0;
  std::string ceiling_from;
};
Outcome<DesktopProject> ensure_project(std::string_view base, const std::string& token, const ProjectRef& project,
                                       const V1Options& options);

// One uploaded source: the service's media id, the bytes the upload sent, and its route
// ("signed upload" or "multipart").
struct Uploaded {
  std::int64_t media_id = 0;
  std::uint64_t bytes_sent = 0;
  std::string route;
};
// The signed-link route; the refusal "bin_route_absent" when the service has none (404 or 405
// to the offer), which upload_source answers with the form route.
Outcome<Uploaded> upload_via_signed_url(std::string_view base, const std::string& token, const SourceRef& source,
                                        const V1Options& options);
Outcome<Uploaded> upload_multipart(std::string_view base, const std::string& token, std::int64_t project_id,
                                   const SourceRef& source, const V1Options& options);
// Either route, then attach_to_project.
Outcome<Uploaded> upload_source(std::string_view base, const std::string& token, std::int64_t project_id,
                                const SourceRef& source, const V1Options& options);
// An answer saying the media is attached "already" counts as attached.
Outcome<void> attach_to_project(std::string_view base, const std::string& token, std::int64_t project_id,
                                std::int64_t media_id);

// Starts the pipeline and polls it: its last answer, once it reads "completed" or "partial".
Outcome<core::Json> run_v1_pipeline(std::string_view base, const std::string& token, std::int64_t project_id,
                                    std::int64_t media_id, const V1Options& options);

// The whole pass: the answer object (keys in ascending order), or the refusal that ended it.
Outcome<core::Json> nominate_v1(std::string_view base, const std::string& token, const ProjectRef& project,
                                const SourceRef& source, const V1Options& options = {});

}  // namespace marlow::studio
