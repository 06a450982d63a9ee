// Where the sound service is: the environment (MARLOW_SOUND_TARGET), else the override the user
// set in the app (sound-target.json in the data folder), else the session's backend origin. Each
// source that is present is final: a refused candidate is the answer, it never falls through.
// Every candidate passes check_target, which answers "https://" and a lower-case host alone.
//
// The two page commands that report and set the override read the paired session, which may
// wait on the Secret Service: they run off the main loop.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "account/session.hpp"
#include "core/result.hpp"

namespace marlow::studio {

// Where the target came from, as the user is told.
inline constexpr std::string_view FROM_ENVIRONMENT = "environment";
inline constexpr std::string_view FROM_OVERRIDE = "set in this app";
inline constexpr std::string_view FROM_WEB_TARGET = "the app's web target";

inline constexpr const char* OVERRIDE_FILE = "sound-target.json";
// The longest override file read; a longer one is no override.
inline constexpr std::size_t MAX_OVERRIDE_BYTES = 64u << 10;

struct Target {
  std::string origin;  // "https://" and a lower-case host
  std::string source;  // one of the three labels above
};

// The target of this moment, read afresh (environment, override file, session origin), or the
// refusal sentence.
core::Result<Target> target();

// A candidate in ten steps: trimmed, trailing "/" dropped; refused when empty, holding "*", not
// an absolute URL, not https, with a path, with a port (443 is no port), without a host, or a
// loopback host; else the session's origin rule with `source` (the environment alone may name a
// hosted-sandbox host). User information, a query or a fragment never reach the answer.
core::Result<std::string> check_target(std::string_view candidate, session::OriginSource source);

// sound-target.json in the data folder, or "app_data_dir unavailable: {}".
core::Result<std::filesystem::path> override_path();
// The stored override text (untrimmed), or nothing: no data folder, no file, not a regular file
// (a FIFO, a device or a folder is never waited on), larger than MAX_OVERRIDE_BYTES, not JSON,
// no string member "target", or a blank one.
std::optional<std::string> read_override();
std::optional<std::string> read_override_at(const std::filesystem::path& file);

// The page commands: compact JSON text, never a rejection.
std::string sound_target_get();
std::string sound_target_set(const std::optional<std::string>& target);

}  // namespace marlow::studio
