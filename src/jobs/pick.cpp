/*
 * Turns the files chosen in the Open panel into registry entries with tokens, and reports what a
 * project holds. editor_multicam_pick claims the single pick slot, shows the panel and hands the
 * paths to register_picked, which probes them first and takes REGISTRY_LOCK just for the read,
 * merge and write of the registry. A file that fails its probe becomes a refused row in the answer
 * and does not stop the others. list_of reads the same registry and compares each entry with the
 * file on disk through the stored size and time.
 */
#include "jobs/pick.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "core/wall_clock.hpp"
#include "jobs/child_run.hpp"
#include "jobs/job_table.hpp"
#include "jobs/registry.hpp"
#include "av/ffmpeg_input.hpp"
#include "av/ingest_preflight.hpp"
#include "runtime/resources.hpp"
#include "runtime/runtime_health.hpp"

namespace marlow::editor_multicam {

// Claimed with exchange, so of two picks arriving together one sees false and goes on while the
// other sees true and is refused.
std::atomic<bool> PICKING{false};

namespace {

using core::Json;

// Sets PICKING back on every way out of a pick that took it.
struct PickingHeld {
  // Build this after the claim has succeeded: a refused second pick that built one would release
  // the flag of the pick still running.
  ~PickingHeld() { PICKING.store(false); }
};

// One path's result, carried from the unlocked probing to the locked merge. It is entered when
// refusal is empty and size_time is set; facts are filled on every way out of probe_one, so
// refused rows carry the same keys.
struct Probed {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> size_time;
  std::string path;
  std::string name;
  std::optional<std::string> refusal;
  Json facts;
  std::optional<std::string> poster;
};

// Cuts on the raw bytes and repairs the result, so the name can go into JSON even when the path is
// not UTF-8. "/a/cam.mov" gives "cam.mov"; a path without a slash is its own name.
std::string last_component(const std::string& path) {
  const auto slash = path.rfind('/');
  return core::to_valid_utf8(slash == std::string::npos ? path : path.substr(slash + 1));
}

// The checks run from cheap to costly, and each early return leaves size_time empty as well as
// setting a refusal.
Probed probe_one(const std::string& path, const std::string& ffprobe, const std::string& ffmpeg) {
  Probed p;
  p.path = path;
  p.name = last_component(path);
  // The registry keeps paths as text: a name whose bytes are not UTF-8 would be stored with
  // stand-in characters, a path that opens nothing, so it is refused here, saying why.
  if (!core::is_valid_utf8(path)) {
    p.facts = facts_of(ingest_preflight::IngestVerdict{});
    p.refusal = p.name +
                " has a name (or a folder name) that is not valid UTF-8 text, so this project cannot keep it; "
                "rename it and pick it again";
    return p;
  }
  // Only regular files (links followed) go to the probes: a FIFO, a device or a folder would
  // hold ffprobe until its deadline, or mean nothing.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    p.facts = facts_of(ingest_preflight::IngestVerdict{});
    p.refusal = p.name + " could not be read";
    return p;
  }
  const auto verdict = ingest_preflight::preflight_path(path, ffprobe);
  p.facts = facts_of(verdict);
  if (!verdict.ok) {
    p.refusal = scrub(verdict.refusal.value_or("this file could not be read"), {{path, p.name}});
    return p;
  }
  // A missing poster is no refusal: the field stays empty and the row goes out without a picture.
  if (verdict.has_video) p.poster = poster(ffmpeg, path, verdict.duration_ms);
  // This is the registry's size and time function, not the system call used above. A file that has
  // gone by now leaves size_time empty, and register_picked then answers that it could not be
  // read.
  p.size_time = stat(path);
  return p;
}

// Both values must equal the stored ones, so a file whose size or modification time has changed
// counts as absent, just like a missing one.
bool present(const Entry& e) {
  auto now = stat(e.path);
  return now && now->first == e.bytes && now->second == e.mtime_ms;
}

}  // namespace

Json suggested_role(const Json& facts) {
  // Anything but a JSON true reads as false, including facts that are not an object, since list_of
  // passes facts read back from disk.
  auto flag = [&](const char* key) {
    if (!facts.is_object()) return false;
    auto it = facts.find(key);
    return it != facts.end() && it->is_boolean() && it->get<bool>();
  };
  // Video is asked first, so a recording with both picture and sound is suggested as a camera.
  if (flag("has_video")) return "camera";
  if (flag("has_audio")) return "mic";
  return nullptr;
}

std::optional<std::string> poster(const std::string& ffmpeg, const std::string& path,
                                  std::optional<std::int64_t> duration_ms) {
  // Milliseconds over 10,000 is a tenth of the length in seconds: 12,000 ms seeks to 1.2 s, and
  // from 50,000 ms on the clamp holds it at 5 s. An unknown length takes the first frame.
  double seek = duration_ms ? std::clamp(static_cast<double>(*duration_ms) / 10000.0, 0.0, 5.0) : 0.0;
  core::Command cmd;
  cmd.program = ffmpeg;
  // Placing -ss before -i makes ffmpeg seek in the input instead of decoding everything up to that
  // point. The -2 in the scale keeps the aspect ratio with an even height, and the final "-" sends
  // the picture to standard output.
  cmd.args = {"-v",
              "error",
              "-nostdin",
              "-ss",
              fmt::format("{:.3f}", seek),
              "-i",
              ffmpeg_input::file_url(path),
              "-frames:v",
              "1",
              "-vf",
              "scale=240:-2",
              "-f",
              "image2pipe",
              "-c:v",
              "mjpeg",
              "-q:v",
              "6",
              "-"};
  auto out = output_within(cmd, std::chrono::seconds(20), POSTER_MAX_BYTES);
  // The size tests come first because the two byte reads need a non-empty buffer. FF D8 is the
  // marker that starts a JPEG.
  if (!out || out->size() < POSTER_MIN_BYTES || out->size() > POSTER_MAX_BYTES ||
      static_cast<unsigned char>((*out)[0]) != 0xFF || static_cast<unsigned char>((*out)[1]) != 0xD8)
    return std::nullopt;
  return "data:image/jpeg;base64," + core::base64_encode(*out);
}

std::optional<std::uint64_t> probe_ms(const std::string& ffprobe, const std::string& path) {
  core::Command cmd;
  cmd.program = ffprobe;
  cmd.args = {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", ffmpeg_input::file_url(path)};
  auto out = output_within(cmd, std::chrono::seconds(30), 4096);
  if (!out) return std::nullopt;
  const std::string text = core::to_valid_utf8(*out);
  std::string trimmed(core::trim_unicode(text));
  if (trimmed.empty()) return std::nullopt;
  std::size_t used = 0;
  double seconds = 0;
  try {
    // stod throws on text such as "N/A" but accepts a number followed by other text, so the count
    // of characters used is compared with the whole length below.
    seconds = std::stod(trimmed, &used);
  } catch (...) {
    return std::nullopt;
  }
  // stod also parses "inf" and "nan", which have no whole-millisecond value.
  if (used != trimmed.size() || !std::isfinite(seconds)) return std::nullopt;
  // "12.3456" becomes 12345.6 and then 12346; a negative or tiny length becomes 0.
  const double ms = std::round(seconds * 1000.0);
  if (ms <= 0) return 0;
  // The bound is 2^64 - 2048, the largest double below 2^64. Stopping here keeps the cast in
  // range, as converting a larger double to 64 bits would be undefined.
  if (ms >= 18446744073709549568.0) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

core::Result<Json, Refusal> register_picked(const fs::path& data_dir, const std::string& project_id,
                                            const std::vector<std::string>& paths, const std::string& ffprobe,
                                            const std::string& ffmpeg) {
  if (auto r = check_project(project_id)) return core::Err{*r};
  // An empty choice answers as a cancelled pick, before any probe or registry access.
  if (paths.empty()) return Json{{"cancelled", true}, {"files", Json::array()}, {"ok", true}};
  if (paths.size() > MAX_PICKED_FILES)
    return core::Err{refuse("too_many", std::nullopt, fmt::format("pick at most {} files at once", MAX_PICKED_FILES))};
  std::vector<Probed> probed;
  probed.reserve(paths.size());
  // Probing starts outside programs that may run for many seconds, so it is finished before the
  // lock is taken.
  for (const auto& path : paths) probed.push_back(probe_one(path, ffprobe, ffmpeg));
  const std::uint64_t now = core::now_ms();

  std::lock_guard lock(REGISTRY_LOCK);
  auto read = read_registry(data_dir, project_id);
  if (!read) return core::Err{read.error()};
  std::vector<Entry>& entries = *read;
  Json rows = Json::array();
  for (auto& p : probed) {
    const Json role = suggested_role(p.facts);
    if (!p.refusal && p.size_time) {
      Entry* known = nullptr;
      // Matching on kind as well as path keeps a cut's entry from being overwritten. A path chosen
      // twice in one pick finds the entry its first occurrence added, so both rows carry one
      // token.
      for (auto& e : entries)
        if (e.kind == "source" && e.path == p.path) {
          known = &e;
          break;
        }
      if (known) {
        // Picking a known file again refreshes what was measured but keeps its token and
        // created_ms, so references to the token still resolve.
        known->bytes = p.size_time->first;
        known->mtime_ms = p.size_time->second;
        known->facts = p.facts;
        known->name = p.name;
      } else {
        Entry e;
        e.token = new_id();
        e.kind = "source";
        e.path = p.path;
        e.name = p.name;
        e.bytes = p.size_time->first;
        e.mtime_ms = p.size_time->second;
        e.facts = p.facts;
        e.created_ms = now;
        entries.push_back(std::move(e));
        // Taken after the push, which may move the whole vector; the pointer is used in this turn
        // of the loop and not kept across the next push.
        known = &entries.back();
      }
      Json row{{"bytes", p.size_time->first}, {"facts", p.facts}, {"name", p.name}, {"ok", true}};
      if (p.poster) row["poster"] = *p.poster;
      row["role"] = role;
      row["token"] = known->token;
      rows.push_back(std::move(row));
    } else {
      rows.push_back(Json{{"facts", p.facts},
                          {"name", p.name},
                          {"ok", false},
                          {"refusal", p.refusal.value_or(p.name + " could not be read")},
                          {"role", role},
                          {"token", nullptr}});
    }
  }
  // Counted after the merge, so refreshing known files in a full registry still works. Returning
  // here drops the changes, as nothing has been written yet.
  if (entries.size() > MAX_REGISTRY_ENTRIES)
    return core::Err{refuse("too_many", std::nullopt,
                            fmt::format("this project already holds {} picked files and cuts", MAX_REGISTRY_ENTRIES))};
  if (auto w = write_registry(data_dir, project_id, entries); !w) return core::Err{w.error()};
  return Json{{"cancelled", false}, {"files", std::move(rows)}, {"ok", true}};
}

core::Result<Json, Refusal> list_of(const fs::path& data_dir, const std::string& project_id) {
  if (auto r = check_project(project_id)) return core::Err{*r};
  auto entries = read_registry(data_dir, project_id);
  if (!entries) return core::Err{entries.error()};
  Json sources = Json::array(), cuts = Json::array(), jobs = Json::array();
  for (const auto& e : *entries) {
    if (e.kind == "source") {
      sources.push_back(Json{{"bytes", e.bytes},
                             {"facts", e.facts},
                             {"name", e.name},
                             {"present", present(e)},
                             {"role", suggested_role(e.facts)},
                             {"token", e.token}});
    } else {
      // Every kind other than "source" lands here; the duration stays null when the facts do not
      // have one.
      Json duration = nullptr;
      if (e.facts.is_object())
        if (auto it = e.facts.find("duration_ms"); it != e.facts.end()) duration = *it;
      cuts.push_back(Json{{"bytes", e.bytes},
                          {"duration_ms", duration},
                          {"job_id", e.job_id ? Json(*e.job_id) : Json(nullptr)},
                          {"kind", e.kind},
                          {"name", e.name},
                          {"present", present(e)},
                          {"token", e.token}});
    }
  }
  for (const auto& j : jobs_of(project_id))
    jobs.push_back(Json{{"job_id", j.job_id}, {"kind", j.kind}, {"state", j.state}});
  return Json{{"cuts", std::move(cuts)}, {"jobs", std::move(jobs)}, {"ok", true}, {"sources", std::move(sources)}};
}

core::Result<Json, Refusal> editor_multicam_pick(platform::Webshell& shell, const core::Caller& caller,
                                                 const std::string& project_id) {
  auto data = allowed_data_dir(caller);
  if (!data) return core::Err{data.error()};
  if (auto r = check_project(project_id)) return core::Err{*r};
  // The refusal returns before PickingHeld exists, which leaves the first pick's claim in place.
  if (PICKING.exchange(true)) return core::Err{refuse("busy", std::nullopt, "the Open panel is already showing")};
  PickingHeld held;
  auto chosen = runtime::open_panel(shell, PICK_PANEL_MESSAGE, true);
  if (!chosen) return core::Err{refuse("picker_failed", std::nullopt, "the Open panel could not be shown")};
  const std::string ffprobe = runtime::resolve_tool(runtime::FFPROBE_VAR, "ffprobe");
  const std::string ffmpeg = runtime::resolve_tool(runtime::FFMPEG_VAR, "ffmpeg");
  // Turns an exception from the probing or registry work into a refusal; the guard above still
  // clears PICKING.
  try {
    return register_picked(*data, project_id, *chosen, ffprobe, ffmpeg);
  } catch (const std::exception&) {
    return core::Err{refuse("picker_failed", std::nullopt, "the picked files could not be read")};
  }
}

core::Result<Json, Refusal> editor_multicam_list(const core::Caller& caller, const std::string& project_id) {
  auto data = allowed_data_dir(caller);
  if (!data) return core::Err{data.error()};
  try {
    return list_of(*data, project_id);
  } catch (const std::exception&) {
    return core::Err{refuse("save_failed", std::nullopt, "the picked files could not be read")};
  }
}

}  // namespace marlow::editor_multicam
