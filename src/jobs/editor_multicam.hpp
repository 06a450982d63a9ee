// The editing jobs' shared identifiers and texts: fresh ids and tokens and their form check,
// the jobs' refusal object, path scrubbing of messages meant for the page, and the check of a
// signed storage link before anything is sent to it. Other subsystems reuse these for their own
// tokens and links. No state; every function is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/url.hpp"

namespace marlow::editor_multicam {

// Every job refusal's sentence begins with this.
inline constexpr std::string_view PREFIX = "multicam: ";
// The only host a signed upload link may name, and the folder its object must lie in.
inline constexpr std::string_view UPLOAD_HOST = "storage.googleapis.com";
inline constexpr std::string_view UPLOAD_PATH_PREFIX = "/brightmoss-video-uploads/media/";
// Where signed upload links may point: the storage service's host (with a port of its own only
// where the configuration names one) and the folder objects must lie in. Process-wide
// configuration, UPLOAD_HOST and UPLOAD_PATH_PREFIX unless set otherwise.
struct UploadTarget {
  std::string host{UPLOAD_HOST};
  std::optional<std::uint16_t> port;
  std::string path_prefix{UPLOAD_PATH_PREFIX};
};
UploadTarget upload_target();
void set_upload_target(UploadTarget target);

// What scrub puts in place of a path it does not know.
inline constexpr std::string_view SCRUBBED = "a file on this computer";

struct Refusal {
  std::string code;
  std::optional<std::string> field;
  std::string sentence;
  std::optional<std::string> job_id;

  // Keys in alphabetical order; "field" and "job_id" only when present.
  core::Json to_json() const;
  bool operator==(const Refusal&) const = default;
};

// Sentence gets the "multicam: " prefix; no job id.
Refusal refuse(std::string code, std::optional<std::string> field, std::string_view sentence);

// 32 lowercase hexadecimal characters from 16 cryptographically strong random bytes.
std::string new_id();
// Exactly 32 bytes, each 0-9 or a-f.
bool valid_token(std::string_view text);

// A known file: its path as text and the name the page may see instead.
using KnownFile = std::pair<std::string, std::string>;
// Known paths (longest first) become their display names; every other absolute path or file
// address left in the message becomes "a file on this computer".
std::string scrub(std::string_view message, const std::vector<KnownFile>& known);

// The whole-request limit of an upload of `bytes`: 900 s plus one second per 250,000 bytes, at
// most 10,800 s (2,577 s at the editor's 400 MiB).
std::chrono::seconds upload_time_limit(std::uint64_t bytes);

// The link when it is an https link into the media uploads folder of the storage service,
// signed and carrying nothing else; otherwise the refusal "bad_url" naming the first rule broken.
core::Result<core::Url, Refusal> upload_url_ok(std::string_view link);

}  // namespace marlow::editor_multicam
