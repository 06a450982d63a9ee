/*
 * Settles which origin sound requests go to, and lets the user store or clear an override for it.
 * target() asks the sources afresh on each call, so a changed file or variable counts at once and
 * no cached target has to be kept in step. Setting an override writes or removes the file, empties
 * the route memory and then answers with the same report as sound_target_get. Only that memory,
 * kept in sound_route, is shared state here.
 */
#include "studio/sound_target.hpp"

#include <array>
#include <cstdlib>
#include <unistd.h>

#include <fmt/format.h>

#include "cache/cache.hpp"
#include "core/atomic_write.hpp"
#include "core/file_io.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "studio/sound_client.hpp"
#include "studio/sound_ledger.hpp"
#include "studio/sound_route.hpp"

namespace marlow::studio {

namespace {

// Compared for equality with a host already in lower case, so a new entry must be written in lower
// case too.
constexpr std::array<std::string_view, 4> LOOPBACK_HOSTS = {"localhost", "127.0.0.1", "0.0.0.0", "[::1]"};

// The environment's candidate: set, valid UTF-8 and not blank.
std::optional<std::string> environment_target() {
  // A variable that is blank or not UTF-8 counts as not set, so the override gets its turn instead
  // of a refusal.
  const char* v = std::getenv("MARLOW_SOUND_TARGET");
  if (v == nullptr) return std::nullopt;
  const std::string_view text(v);
  if (!core::is_valid_utf8(text) || core::trim_unicode(text).empty()) return std::nullopt;
  return std::string(text);
}

core::Json or_null(const std::optional<std::string>& s) { return s ? core::Json(*s) : core::Json(nullptr); }

}  // namespace

core::Result<std::string> check_target(std::string_view candidate, session::OriginSource source) {
  const std::string value(without_trailing_slashes(core::trim_unicode(candidate)));
  if (value.empty()) return core::err("no sound target");
  if (value.find('*') != std::string::npos) return core::err(fmt::format("refused: wildcard target {}", value));
  const auto url = core::parse_url(value);
  if (!url) return core::err(fmt::format("refused: unparseable target {}", value));
  if (url->scheme != "https") return core::err(fmt::format("refused: non-https target {}", value));
  // A lone "/" can still be here although trailing slashes were dropped: in a candidate ending in
  // "/?a=1" the slash is not at the end of the text.
  if (!url->path.empty() && url->path != "/") return core::err(fmt::format("refused: target carries a path {}", value));
  if (url->port) return core::err(fmt::format("refused: target carries a port {}", value));
  const std::string host = core::ascii_lower(url->host);
  if (host.empty()) return core::err(fmt::format("refused: no host in {}", value));
  for (auto loopback : LOOPBACK_HOSTS)
    if (host == loopback) return core::err(fmt::format("refused: loopback target {}", value));
  // The origin is built anew from the host alone, and that is what drops user information, query
  // and fragment.
  return session::check_api_base("https://" + host, source);
}

core::Result<Target> target() {
  const auto env = environment_target();
  const auto stored = read_override();
  // Asked for even when another source decides. Its error matters only if neither the environment
  // nor an override is present.
  auto backend = session::api_base();
  if (env) {
    auto origin = check_target(*env, session::OriginSource::Environment);
    if (!origin) return core::err(origin.error());
    return Target{std::move(*origin), std::string(FROM_ENVIRONMENT)};
  }
  if (stored) {
    // The file's text is checked again on each use, since it may have been edited since
    // sound_target_set wrote it. It is checked as Derived, so it does not get the allowance made
    // for the environment.
    auto origin = check_target(*stored, session::OriginSource::Derived);
    if (!origin) return core::err(origin.error());
    return Target{std::move(*origin), std::string(FROM_OVERRIDE)};
  }
  if (!backend) return core::err(backend.error());
  return Target{std::move(*backend), std::string(FROM_WEB_TARGET)};
}

core::Result<std::filesystem::path> override_path() {
  auto data = cache::app_data_dir();
  if (!data) return core::err(data.error());
  return *data / OVERRIDE_FILE;
}

std::optional<std::string> read_override_at(const std::filesystem::path& file) {
  auto text = core::read_regular_file(file, MAX_OVERRIDE_BYTES);
  if (!text) return std::nullopt;
  auto doc = core::parse_json(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("target");
  // A "target" of another type counts as no override at all, not as an error.
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  std::string value = it->get<std::string>();
  if (core::trim_unicode(value).empty()) return std::nullopt;
  return value;
}

std::optional<std::string> read_override() {
  auto path = override_path();
  if (!path) return std::nullopt;
  return read_override_at(*path);
}

std::string sound_target_get() {
  const Moved start = session_total();
  auto where = target();
  // Read apart from the target, so "paired_with" is filled in even when there is no usable target.
  const auto stored = session::load_from(session::backend());
  const core::Json paired_with = stored ? core::Json(stored->api_base) : core::Json(nullptr);
  core::Json j = core::Json::object();
  if (!where) {
    j["bytes"] = report(since(start));
    j["message"] = where.error();
    j["ok"] = false;
    j["paired_with"] = paired_with;
    j["reason"] = "no_target";
    return core::dump_compact(j);
  }
  const auto stored_override = read_override();
  // Whether the stored session belongs to the target's origin. Trailing slashes are dropped on
  // both sides, so they alone never make the two differ; without a session the answer is null, not
  // false.
  const core::Json can_send =
      stored ? core::Json(without_trailing_slashes(stored->api_base) == without_trailing_slashes(where->origin))
             : core::Json(nullptr);
  const auto v2 = v2_known();
  j["bytes"] = report(since(start));
  j["can_send_session"] = can_send;
  j["ok"] = true;
  j["override"] = or_null(stored_override);
  j["paired_with"] = paired_with;
  j["source"] = where->source;
  j["target"] = where->origin;
  // Three states reach the page: true for present, false for recently found missing, null for
  // unknown.
  j["v2"] = v2 ? core::Json(*v2) : core::Json(nullptr);
  return core::dump_compact(j);
}

std::string sound_target_set(const std::optional<std::string>& wanted) {
  auto path = override_path();
  if (!path) return refusal_text(Refusal{"no_store", path.error()}, {});
  const std::string_view trimmed = wanted ? core::trim_unicode(*wanted) : std::string_view();
  // No value, an empty one and a blank one all mean clearing the override.
  if (!trimmed.empty()) {
    auto origin = check_target(trimmed, session::OriginSource::Derived);
    if (!origin) return refusal_text(Refusal{"refused_target", origin.error()}, {});
    core::Json doc = core::Json::object();
    // Stores the checked origin, not the text as typed, so capitals and trailing slashes do not
    // reach the file.
    doc["target"] = *origin;
    auto made = core::ensure_dir(path->parent_path());
    if (!made) return refusal_text(Refusal{"no_store", made.error()}, {});
    auto written = core::atomic_write(*path, core::dump_compact(doc), {.sync_folder = true});
    if (!written) return refusal_text(Refusal{"no_store", written.error()}, {});
  } else {
    // Never a folder, and never through a link: unlink removes the name alone.
    ::unlink(path->c_str());
  }
  // Must come after the file has changed and before the report, which would otherwise show what
  // was learned about the previous target's route.
  forget_v2();
  // While the environment variable is set it still wins, so the answer can name its target and
  // show the new override beside it.
  return sound_target_get();
}

}  // namespace marlow::studio
