/*
 * Turns a cut plan into the script argument lists and time limits of a job, then checks and
 * patches what the scripts leave behind. Each list starts with the script's own path, so the
 * program that runs it has to come from the caller. In cut mode the edit step is told to write
 * paths.program_json, and the render and timeline steps name that same file as their input, so the
 * edit must come first. Nothing here keeps state between calls, and only job_file touches the
 * disk.
 */
#include "jobs/cut_steps.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace marlow::editor_multicam {

// Plan positions count from 0 and the argument from 1: mic 0, channel "L", camera 1 gives
// "M1L=S2". A tie without a channel leaves that part blank, and no ties give an empty string.
std::string mic_cameras_arg(const std::vector<Tie>& ties) {
  std::string out;
  for (const auto& t : ties) {
    if (!out.empty()) out += ',';
    out += fmt::format("M{}{}=S{}", t.mic + 1, t.channel.value_or(""), t.camera + 1);
  }
  return out;
}

namespace {
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += ',';
    out += i;
  }
  return out;
}
}  // namespace

// The S and M numbers in later arguments are positions, so the link lists must keep the order of
// the plan's cameras and mics.
std::vector<std::string> edit_args(const CutPlan& plan, const fs::path& sidecar_dir, const JobPaths& paths,
                                   const std::vector<std::string>& camera_links,
                                   const std::vector<std::string>& mic_links) {
  std::vector<std::string> args{(sidecar_dir / "anglecut_edit.mjs").string(), "--files", joined(camera_links)};
  if (!plan.mics.empty()) args.insert(args.end(), {"--mics", joined(mic_links)});
  if (!plan.ties.empty()) args.insert(args.end(), {"--mic-cameras", mic_cameras_arg(plan.ties)});
  if (!plan.read_faces) args.emplace_back("--no-faces");
  if (plan.read_presence) args.emplace_back("--presence");
  // Tests for presence, not value: camera 0 is a valid choice and becomes "S1".
  if (plan.wide_camera) args.insert(args.end(), {"--wide-camera", fmt::format("S{}", *plan.wide_camera + 1)});
  if (plan.mode == CutMode::Cut) {
    args.insert(args.end(), {"--out", paths.program_json.string(), "--captions"});
    // Tightening is passed on only for a cut; a sync-only plan drops it silently.
    if (plan.tighten) args.insert(args.end(), {"--tighten", *plan.tighten});
  } else {
    args.emplace_back("--sync-only");
  }
  return args;
}

std::vector<std::string> render_args(Canvas canvas, const fs::path& sidecar_dir, const JobPaths& paths,
                                     bool captions_present) {
  std::vector<std::string> args{(sidecar_dir / "render_program.mjs").string(),
                                "--doc",
                                paths.program_json.string(),
                                "--out",
                                paths.cut_mp4.string(),
                                "--w",
                                std::to_string(canvas.width),
                                "--h",
                                std::to_string(canvas.height)};
  if (captions_present)
    args.insert(args.end(), {"--captions", paths.captions_json.string(), "--caption-preset", "off"});
  return args;
}

std::vector<std::string> premiere_args(Canvas canvas, const fs::path& sidecar_dir, const JobPaths& paths) {
  return {(sidecar_dir / "premiere_xml.mjs").string(),
          "--doc",
          paths.program_json.string(),
          "--out",
          paths.timeline_xml.string(),
          "--name",
          "Multi-camera cut",
          "--w",
          std::to_string(canvas.width),
          "--h",
          std::to_string(canvas.height)};
}

std::chrono::milliseconds time_limit(const CutPlan& plan) {
  using std::chrono::milliseconds;
  constexpr std::uint64_t most = static_cast<std::uint64_t>(std::numeric_limits<milliseconds::rep>::max());
  // Capping before adding keeps the sum at or below the largest count.
  if (plan.mode == CutMode::Sync)
    return milliseconds(static_cast<milliseconds::rep>(std::min(plan.longest_ms, most - 300'000) + 300'000));
  // Dividing first shows whether the product would wrap; if so the largest value stands in and the
  // clamp lowers it.
  const std::uint64_t eight = plan.longest_ms > most / 8 ? most : plan.longest_ms * 8;
  // A 2-minute file gives 960,000 ms and is raised to 1,800,000; 10 minutes gives 4,800,000 and
  // stays; an hour gives 28,800,000 and is cut to 21,600,000.
  return milliseconds(static_cast<milliseconds::rep>(std::clamp<std::uint64_t>(eight, 1'800'000, 21'600'000)));
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point start,
                                                     std::chrono::milliseconds limit) {
  using clock = std::chrono::steady_clock;
  const auto room = clock::time_point::max() - start;
  if (limit.count() < 0) return start;
  // Compares in milliseconds because converting a huge limit to the clock's finer ticks could
  // itself overflow.
  if (std::chrono::duration_cast<std::chrono::milliseconds>(room) <= limit) return clock::time_point::max();
  return start + limit;
}

std::optional<fs::path> job_file(const fs::path& job_dir, std::string_view named) {
  const fs::path dir = job_dir.lexically_normal();
  const fs::path path = fs::path(std::string(named)).lexically_normal();
  // An embedded NUL would end the string early for lstat, which would then check a different path
  // from the one returned.
  if (named.empty() || !path.is_absolute() || named.find('\0') != std::string_view::npos) return std::nullopt;
  // Component by component: "<job>/../x" normalises away, "<job>x" is not a component prefix.
  auto d = dir.begin();
  auto p = path.begin();
  // A trailing slash on the folder leaves an empty last component, which ends the match instead of
  // failing it.
  for (; d != dir.end() && !d->empty(); ++d, ++p)
    if (p == path.end() || *p != *d) return std::nullopt;
  if (p == path.end()) return std::nullopt;  // the folder itself
  fs::path at = dir;
  for (; p != path.end(); ++p) {
    if (p->empty() || *p == "." || *p == "..") return std::nullopt;
    at /= *p;
    struct stat st {};
    // lstat describes a link itself, not its target, so a link fails both type tests below.
    if (::lstat(at.c_str(), &st) != 0) return std::nullopt;
    const bool last = std::next(p) == path.end();
    if (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return std::nullopt;
  }
  return at;
}

// Edits the document in place. Sources that are malformed or not in the map stay as they are and
// are not counted; two sources sharing a link count twice.
std::size_t rewrite_sources(core::Json& document, const std::map<std::string, std::string>& link_map) {
  if (!document.is_object()) return 0;
  const auto sources = document.find("sources");
  if (sources == document.end() || !sources->is_array()) return 0;
  std::size_t count = 0;
  for (auto& source : *sources) {
    if (!source.is_object()) continue;
    const auto local = source.find("localPath");
    if (local == source.end() || !local->is_string()) continue;
    const auto it = link_map.find(local->get_ref<const std::string&>());
    if (it == link_map.end()) continue;
    *local = it->second;
    ++count;
  }
  return count;
}

}  // namespace marlow::editor_multicam
