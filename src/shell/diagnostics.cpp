/*
 * Composes product window titles and assembles the read-only status report of the diagnostics
 * panel. Both snapshot functions go through build(), which takes the cache measurement as a
 * parameter, so they differ just in the thread that walks the cache folder. build() loads the
 * stored session once and hands it to the account and sound lines, which keeps the two in
 * agreement. The line functions work on what they are given and turn a missing input into a
 * sentence or a default. The state kept between calls is two locked slots with the page's latest
 * reports.
 */
#include "shell/diagnostics.hpp"

#include <cmath>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "account/build_id.hpp"
#include "account/update_signature.hpp"
#include "cache/cache.hpp"
#include "config/app_config.hpp"
#include "cache/cache_status.hpp"
#include "cache/cache_tree.hpp"
#include "cache/kv_cache.hpp"
#include "core/file_io.hpp"
#include "core/flags.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "export/export_route.hpp"
#include "studio/sound_ledger.hpp"

namespace marlow::diagnostics {
namespace {

constexpr std::string_view SEPARATOR = " \xC2\xB7 ";   // U+00B7 MIDDLE DOT between blanks
constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";  // U+2026

// Byte length of the UTF-8 sequence that starts with this byte (valid text assumed: JSON
// strings are valid UTF-8 by the time they arrive).
std::size_t sequence_length(unsigned char lead) {
  // The high bits of the lead byte give the length: 0xE2 & 0xF0 is 0xE0, so the ellipsis takes 3
  // bytes. A stray continuation byte such as 0x80 falls through to 4, which is why callers cap the
  // result at the bytes that remain.
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

// Splits at every run of Unicode white space, drops empty pieces, joins with single blanks.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  // A blank is remembered here and written just before the next visible character. White space at
  // the end is therefore never written, and at the start it is dropped because out is still empty:
  // "  a \t b " becomes "a b".
  bool pending_blank = false;
  for (std::size_t i = 0; i < text.size();) {
    // The cap keeps a sequence broken off at the end of the text from carrying i past text.size().
    const std::size_t n = std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
    const std::string_view ch = text.substr(i, n);
    i += n;
    if (core::is_unicode_whitespace_only(ch)) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    out += ch;
  }
  return out;
}

// The first `count` characters of text, or all of it when shorter.
std::string_view first_chars(std::string_view text, std::size_t count, bool& cut) {
  // Steps over whole sequences, so valid text is never split inside a character: "aéb" with a
  // count of 2 gives 3 bytes and sets cut, because "b" remains. The result is a view into text and
  // must not outlive it.
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen)
    i += std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
  cut = i < text.size();
  return text.substr(0, i);
}

}  // namespace

std::string window_title(std::string_view surface, std::optional<std::string_view> project) {
  std::string title = fmt::format("Marlow{}{}", SEPARATOR, surface);
  if (!project) return title;
  // A project made of white space alone collapses to nothing, and the title then ends after the
  // surface, as it does without a project.
  std::string name = collapse_white_space(*project);
  bool longer = false;
  // Called for its flag alone. A name of 48 characters passes unchanged; one of 49 is cut to 47
  // plus the ellipsis, which makes 48 again.
  first_chars(name, TITLE_PROJECT_MAX_CHARS, longer);
  if (longer) {
    bool cut = false;
    // The trim removes a blank that the cut may leave just before the ellipsis. The view points
    // into name itself, so the new string is built in full before it is assigned back.
    name = std::string(core::trim_unicode(first_chars(name, TITLE_PROJECT_MAX_CHARS - 1, cut))) + std::string(ELLIPSIS);
  }
  if (!name.empty()) title += fmt::format("{}{}", SEPARATOR, name);
  return title;
}

// The match is exact and case-sensitive. The views returned are of string literals, so they stay
// valid for the whole run.
std::optional<std::string_view> surface_of(std::string_view label) {
  if (label == "main") return "Editor";
  if (label == "studio") return "Studio";
  if (label == "trimhall") return "Trimhall";
  return std::nullopt;
}

core::Status surface_title_set(platform::Webshell& shell, const core::Caller& caller,
                               std::optional<std::string> project) {
  // The surface comes from the caller's own label, not from an argument, so a page can retitle no
  // window but its own. A window without a surface is refused before any title is composed.
  auto surface = surface_of(caller.label);
  if (!surface) return core::err(fmt::format("window {} is not a product surface", caller.label));
  const std::string title = window_title(*surface, project ? std::optional<std::string_view>(*project) : std::nullopt);
  if (!shell.set_title(caller.label, title))
    return core::err(fmt::format("set title: no window labelled {}", caller.label));
  return {};
}

namespace {

// One kept page report: replaced whole, read as a copy.
struct Slot {
  // Held for the whole copy in put and get, so a reader on another thread sees either the old
  // report or the new one, never a mix.
  std::mutex mu;
  std::optional<std::string> text;

  void put(const std::string& t) {
    std::lock_guard lock(mu);
    text = t;
  }
  std::optional<std::string> get() {
    std::lock_guard lock(mu);
    return text;
  }
};
Slot& handshake_slot() {
  // A function-local static is built on first use, and the language makes that first use
  // thread-safe, so a report may arrive from any thread without prior setup.
  static Slot s;
  return s;
}
Slot& bind_slot() {
  static Slot s;
  return s;
}

// The largest key-value entry the crash log line reads; a longer one reads as unreadable.
constexpr std::size_t KV_ENTRY_MAX_BYTES = 64u << 20;

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // Unset, invalid UTF-8 and blank all count as not set. A value that passes is returned
  // untrimmed.
  if (!v || !core::is_valid_utf8(v) || core::trim_unicode(v).empty()) return std::nullopt;
  return std::string(v);
}

std::string without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The value stored in a key-value entry file, parsed as JSON: the file is {"k", "v"} and "v"
// holds the page's JSON text. Nothing on any failure.
std::optional<core::Json> kv_value(const std::filesystem::path& file) {
  auto text = core::read_regular_file(file, KV_ENTRY_MAX_BYTES);
  if (!text) return std::nullopt;
  auto outer = core::parse_json(*text);
  if (!outer || !outer->is_object()) return std::nullopt;
  auto v = outer->find("v");
  if (v == outer->end() || !v->is_string()) return std::nullopt;
  // A second parse is needed because "v" is a string that itself contains JSON:
  // {"k":"a","v":"[1,2]"} yields the array [1,2]. Any kind of JSON value is accepted here, so
  // callers check the type they expect.
  auto inner = core::parse_json(v->get<std::string>());
  if (!inner) return std::nullopt;
  return std::move(*inner);
}

}  // namespace

void record_handshake(const std::string& line) { handshake_slot().put(line); }
void record_bind_report(const std::string& line) { bind_slot().put(line); }
std::optional<std::string> last_handshake() { return handshake_slot().get(); }
std::optional<std::string> last_bind_report() { return bind_slot().get(); }

std::string human_bytes(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* UNITS[] = {"KB", "MB", "GB", "TB"};
  // The first division has already brought the value to KB, which is why unit 0 is KB and plain
  // bytes return earlier.
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Stops at the last unit, so a huge value grows in TB instead of running off the array.
  // 5368709120 bytes start as 5242880 KB, become 5120 MB, then 5 GB, and print as "5.00 GB".
  while (value >= 1024.0 && unit + 1 < std::size(UNITS)) {
    value /= 1024.0;
    ++unit;
  }
  // fmt rounds the exact binary value to the nearest decimal, ties to even.
  return value < 10.0 ? fmt::format("{:.2f} {}", value, UNITS[unit]) : fmt::format("{:.1f} {}", value, UNITS[unit]);
}

FlagRow FlagRow::row(std::string name, bool fallback, std::string effect, bool value) {
  FlagRow r;
  // Must read name before the next line moves it away. This says whether the variable is present,
  // not what it does: a variable set to its default still shows as set.
  r.set = env_text(name.c_str()).has_value();
  r.name = std::move(name);
  r.value = value;
  r.fallback = fallback;
  r.effect = std::move(effect);
  return r;
}

core::Json FlagRow::to_json() const {
  core::Json j = core::Json::object();
  j["name"] = name;
  j["value"] = value;
  j["default"] = fallback;
  j["set"] = set;
  j["effect"] = effect;
  return j;
}

FlagRow update_row(const std::optional<std::string>& channel, std::string_view update_key) {
  // The value of this row comes from the build's channel and key, never from the environment, so
  // "set" can be true while the updates are off.
  if (!channel)
    return FlagRow::row("MARLOW_UPDATE_CHANNEL", false,
                        "native updates: off in this build (MarlowUpdateChannel=off, stamped at build time)", false);
  // A channel without a usable update key offers nothing: the updater refuses every release.
  if (!update_signature::parse_public_key(update_key))
    return FlagRow::row(
        "MARLOW_UPDATE_CHANNEL", false,
        fmt::format("native updates: off in this build (MarlowUpdateChannel={}, no update key)", *channel), false);
  return FlagRow::row(
      "MARLOW_UPDATE_CHANNEL", false,
      fmt::format("native updates: {0} channel (MarlowUpdateChannel={0}, stamped at build time)", *channel), true);
}

std::vector<FlagRow> flag_rows() {
  // The fallback given to row() must equal the default given to env_flag on the same row, or the
  // panel would state a default that the program does not use. The export row asks export_route
  // instead, and the update row works out its own value.
  return {
      FlagRow::row("EPISODE_RECIPE", false, "Studio's Make my episode recipe and the finish pass behind Export",
                   core::env_flag("EPISODE_RECIPE", false)),
      FlagRow::row("TRIMHALL_BASIC", false, "Trimhall's native first clip", core::env_flag("TRIMHALL_BASIC", false)),
      FlagRow::row("PERCEPTION_SPINE", true, "the on-device perception spine behind the read",
                   core::env_flag("PERCEPTION_SPINE", true)),
      FlagRow::row("MARLOW_NATIVE_EXPORT", true,
                   "the native export route; off sends every export to the ffmpeg sidecar",
                   export_route::native_enabled()),
      update_row(build_id::update_channel_in_this_build(), app_config::Inputs::of_this_build().update_pubkey),
  };
}

core::Json CacheLine::to_json() const {
  core::Json j = core::Json::object();
  j["bytes"] = bytes;
  j["files"] = files;
  // Taken from the constant, not from a field, so the ceiling is reported even when the cache
  // could not be measured.
  j["ceiling_bytes"] = CEILING_BYTES;
  j["root"] = root;
  j["classes"] = classes;
  j["protected_bytes"] = protected_bytes;
  return j;
}

CacheLine cache_line(const core::Result<std::filesystem::path>& root) {
  CacheLine line;
  // The reason goes into root, while the sizes stay 0 and the classes an empty array, so the JSON
  // keeps the same members either way.
  if (!root) {
    line.root = fmt::format("unavailable ({})", root.error());
    return line;
  }
  line.root = root->string();
  // Totals and class rows come from separate calls on the same folder, so files that change
  // between the two can make them disagree.
  const auto stats = cache::dir_stats(*root);
  line.bytes = stats.bytes;
  line.files = stats.files;
  for (const auto& row : cache_tree::measure_against(*root, CEILING_BYTES)) {
    line.classes.push_back(row.to_json());
    if (row.is_protected) line.protected_bytes += row.bytes;
  }
  return line;
}

core::Json CrashLogLine::to_json() const {
  core::Json j = core::Json::object();
  // Three states: true, false, or null when no yes or no could be read from the consent record.
  j["enabled"] = enabled ? core::Json(*enabled) : core::Json(nullptr);
  j["entries"] = entries;
  j["path"] = path;
  return j;
}

CrashLogLine crash_log_line(const std::optional<std::filesystem::path>& data_dir) {
  CrashLogLine line;
  if (!data_dir) {
    line.path = "unavailable";
    return line;
  }
  const auto root = kv_cache::kv_root_path(*data_dir);
  if (auto record = kv_value(kv_cache::entry_path(root, "consent", "first-run")); record && record->is_object()) {
    auto member = record->find("crash_reports");
    // A member that is missing or not a boolean leaves enabled unset. Reading it as false would
    // report a refusal that nobody gave.
    if (member != record->end() && member->is_boolean()) line.enabled = member->get<bool>();
  }
  const auto reports = kv_cache::entry_path(root, "crash", "reports");
  // A missing, unreadable or non-array file counts as 0 entries. The path is reported all the
  // same, so the panel can show where the reports belong.
  if (auto list = kv_value(reports); list && list->is_array()) line.entries = list->size();
  line.path = reports.string();
  return line;
}

core::Json AccountState::to_json() const {
  core::Json j = core::Json::object();
  j["paired"] = paired;
  j["summary"] = summary;
  j["detail"] = detail;
  j["expires_at"] = expires_at;
  j["expires_in_s"] = expires_in_s;
  j["expired"] = expired;
  j["api_base"] = api_base;
  j["kept"] = kept;
  return j;
}

AccountState account_state(const std::optional<session::StoredSession>& stored, std::int64_t now,
                           const core::Result<std::string>& api_base) {
  AccountState a;
  if (!stored) {
    a.summary = "Not paired";
    a.detail =
        "Studio and Trimhall hold no account yet. Open either window and press Connect; the approval page opens in "
        "your browser and this computer is paired when you press Connect there.";
    // Without a session this member holds either the origin a pairing would use or the sentence
    // saying why there is none.
    a.api_base = api_base ? *api_base : api_base.error();
    return a;
  }
  const auto who = session::WhoAmI::of(*stored, now);
  // An expired session still counts as paired; expired and the detail text tell the two apart.
  a.paired = true;
  a.summary = who.email.empty() ? "Paired" : who.email;
  a.expires_at = who.expires_at;
  a.expires_in_s = who.expires_in_s;
  a.expired = who.expired;
  a.api_base = who.api_base;
  // The days are whole ones, rounded down: 200000 seconds give 2, and anything under 86400 gives
  // 0. The field kept is not filled here; build() adds it.
  a.detail = a.expired ? "This connection has run out. Press Reconnect in Studio or Trimhall; it opens the approval "
                         "page in your browser."
                       : fmt::format(
                             "Studio and Trimhall carry this account. A paired session lasts four days and "
                             "cannot be extended from here, so this one has {} day(s) left and then asks to "
                             "reconnect.",
                             a.expires_in_s / 86'400);
  return a;
}

core::Json SoundLine::to_json() const {
  core::Json j = core::Json::object();
  j["target"] = target ? core::Json(target->origin) : core::Json(nullptr);
  j["source"] = target ? target->source : std::string("unresolved");
  j["detail"] = detail;
  j["egress"] = egress;
  return j;
}

SoundLine sound_line(const core::Result<SoundTarget>& target, const std::optional<session::StoredSession>& stored,
                     const core::Json& traffic_report) {
  SoundLine line;
  // Without a target the refusal is the whole detail, and the pairing is not looked at. The
  // traffic below is still reported.
  if (!target) {
    line.detail = target.error();
  } else {
    line.target = *target;
    if (!stored) line.detail = "This device is not paired, so no sound call can be made yet.";
    else if (without_trailing_slashes(stored->api_base) == without_trailing_slashes(target->origin))
      line.detail = "This is the server this device is paired with, so sound calls carry the session.";
    else
      line.detail = fmt::format(
          "This device is paired with {}, so sound calls refuse rather than send that session anywhere else.",
          stored->api_base);
  }
  // The session tally of the ledger's report, in the panel's words.
  auto u64 = [](const core::Json& obj, const char* key) -> std::uint64_t {
    // Counts only a member held as an unsigned number. A missing member or one of another type
    // reads as 0, so an incomplete report cannot make the snapshot throw.
    if (!obj.is_object()) return 0;
    auto it = obj.find(key);
    return it != obj.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
  };
  const core::Json session_tally = traffic_report.is_object() && traffic_report.contains("session")
                                       ? traffic_report["session"]
                                       : core::Json::object();
  std::string label, blind_first;
  if (traffic_report.is_object()) {
    if (auto it = traffic_report.find("label"); it != traffic_report.end() && it->is_string())
      label = it->get<std::string>();
    if (auto it = traffic_report.find("not_counted");
        it != traffic_report.end() && it->is_array() && !it->empty() && (*it)[0].is_string())
      blind_first = (*it)[0].get<std::string>();
  }
  const std::uint64_t received = u64(session_tally, "received_bytes");
  const std::uint64_t fetched = u64(session_tally, "fetched_bytes");
  core::Json egress = core::Json::object();
  egress["calls"] = u64(session_tally, "calls");
  egress["sent"] = human_bytes(u64(session_tally, "sent_bytes"));
  // Tests for overflow without causing it: with fetched at 10 and received at the maximum less 5,
  // the sum would wrap, so the maximum is shown instead.
  egress["received"] = human_bytes(received > UINT64_MAX - fetched ? UINT64_MAX : received + fetched);
  egress["label"] = label;
  egress["blind"] = "It cannot see " + blind_first;
  line.egress = std::move(egress);
  return line;
}

std::string log_file_text(const std::filesystem::path& file) {
  const char* home = std::getenv("HOME");
  if (home && *home) {
    const std::filesystem::path h = std::filesystem::path(home).lexically_normal();
    const auto rel = file.lexically_normal().lexically_relative(h);
    // A file outside HOME gives a relative path that starts with "..": under /home/me, /var/a.log
    // becomes ../../var/a.log and is shown whole, while /home/me/logs/a.log becomes ~/logs/a.log.
    // The comparison is on text alone, so symbolic links are not followed.
    if (!rel.empty() && *rel.begin() != ".." && rel != ".") return "~/" + rel.string();
  }
  return file.string();
}

core::Json identity_members(const build_id::BuildId& id) {
  core::Json j = core::Json::object();
  j["version"] = id.version;
  j["commit"] = id.about_short_version();
  j["dirty"] = id.dirty;
  j["environment"] = id.environment.empty() ? std::string("unstamped") : id.environment;
  j["target"] = id.target.empty() ? std::string("unstamped") : id.target;
  return j;
}

namespace {

std::filesystem::path log_file_now() {
  // The log actually open comes first. Failing that, this is the expected place in the log folder,
  // or the bare file name when there is no such folder.
  auto open = core::log_file_path();
  if (!open.empty()) return open;
  auto dir = core::app_log_dir();
  return dir ? *dir / "Marlow.log" : std::filesystem::path("Marlow.log");
}

core::Json build(const std::function<CacheLine(const core::Result<std::filesystem::path>&)>& measure) {
  const auto id = build_id::BuildId::current(app_config::Inputs::of_this_build().version);
  const auto data = cache::app_data_dir();
  const CacheLine cache = measure(cache::cache_root_path());
  core::Json j = identity_members(id);
  core::Json flags = core::Json::array();
  for (const auto& row : flag_rows()) flags.push_back(row.to_json());
  j["flags"] = std::move(flags);
  const auto bind = last_bind_report();
  const auto hs = last_handshake();
  j["bind_report"] = bind ? core::Json(*bind) : core::Json(nullptr);
  j["handshake"] = hs ? core::Json(*hs) : core::Json(nullptr);
  j["cache"] = cache.to_json();
  std::optional<session::StoredSession> stored;
  // The same store serves load_from and kept_sentence, so the account shown and the sentence on
  // where it is kept speak of one place.
  const auto where = session::backend();
  try {
    stored = session::load_from(where);
  } catch (const std::exception&) {
    // A store that throws is treated as holding no session, so the account line reads as not
    // paired and the other lines are still built.
    stored.reset();
  }
  const auto base = session::api_base();
  auto account = account_state(stored, session::now_s(), base);
  account.kept = session::kept_sentence(where);
  j["account"] = account.to_json();
  j["sound"] = sound_line(studio::target(), stored, studio::report(studio::Moved{})).to_json();
  j["crash_log"] = crash_log_line(data ? std::optional<std::filesystem::path>(*data) : std::nullopt).to_json();
  j["log_file"] = log_file_text(log_file_now());
  return j;
}

}  // namespace

core::Json snapshot() { return build(cache_line); }

core::Json diagnostics_snapshot() {
  return build([](const core::Result<std::filesystem::path>& root) {
    try {
      // The job takes its own copy of root, and get() makes the calling thread wait for the
      // result. An exception from the pool or the walk arrives here too and leads to a second try
      // on the calling thread.
      return core::runtime().run_blocking([root] { return cache_line(root); }).get();
    } catch (const std::exception&) {
      return cache_line(root);
    }
  });
}

}  // namespace marlow::diagnostics
