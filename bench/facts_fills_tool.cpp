// The picture tracks of a media facts record filled by the real fills through the real spine,
// node and ffmpeg, as the fill launcher runs them:
//   facts-fills-run together CLIP RESOURCES WORK   picture facts and motion facts due together:
//                                                   one fill, one spine call, one decode
//   facts-fills-run alone CLIP RESOURCES WORK      each by a fill of its own, one after the other
//                                                   (as the launcher ran them before: two decodes)
// Each run builds a fresh record (a picture, shots cut at 1 s and 20 s) and a fresh analysis
// cache in a folder of its own under WORK, removed afterwards, so nothing is served from an
// earlier run. An analysis's picture side and the fills it launches, from a fresh analysis cache
// too (the shots found by the analysis in the record):
//   facts-fills-run shots-apart CLIP RESOURCES WORK  the analysis reads the shots alone, then the
//                                                     fills read picture facts and motion facts
//                                                     (two decodes)
//   facts-fills-run shots-with CLIP RESOURCES WORK   the shots' decode also reads picture facts and
//                                                     motion facts, which the fills take from the
//                                                     analysis cache (one decode)
//   facts-fills-run whole CLIP RESOURCES WORK        shots-with, then the other measured fills
//                                                     (conform facts, pixelprobe, sonoprobe) one
//                                                     after another, as the launcher runs them
// Exits 1 unless every track was written "ok", 2 on a usage error.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "analysis/perception_spine.hpp"
#include "core/atomic_write.hpp"
#include "facts/editor_facts.hpp"
#include "facts/fills.hpp"
#include "facts/track_runs.hpp"

using namespace marlow;
using core::Json;
namespace fs = std::filesystem;

namespace {

// The analysis's picture side (its sound tracks left out): the shots entry it found, or none.
std::optional<Json> analysed_shots(bool with_picture_facts, const fs::path& clip, const fs::path& resources,
                                   const fs::path& cache) {
  facts::RunInput input;
  input.context = facts::SpineContext{resources, cache, "", clip.string()};
  input.has_video = true;
  input.picture_facts_with_shots = with_picture_facts;
  auto ran = facts::run_tracks(
      input, [] { return true; }, [](const Json&) {});
  if (!std::holds_alternative<facts::Ran>(ran)) return std::nullopt;
  Json shots = std::get<facts::Ran>(ran).tracks["shots"];
  if (shots.value("status", "") == "ok") return shots;
  std::fprintf(stderr, "facts-fills-run: the shots were not read: %s\n", shots.dump().c_str());
  return std::nullopt;
}

// A fresh record holding `shots`, then the fills `mode` runs on it.
int fill(const std::string& mode, const fs::path& clip, const fs::path& resources, const fs::path& dir,
         const fs::path& cache, const std::pair<std::string, std::uint64_t>& sha, const Json& shots) {
  facts::FileFacts file;
  file.has_video = true;
  file.has_audio = mode == "whole";
  file.ok = true;
  const fs::path record = dir / "record.json";
  const auto text =
      facts::record_text(facts::build_record_from("p", "m", sha.first, sha.second, file, {{"shots", shots}}, 1));
  if (!text || !core::atomic_write(record, *text)) {
    std::fprintf(stderr, "facts-fills-run: the record could not be written\n");
    return 1;
  }
  const facts::FillPlace place{resources, cache, record, clip};
  const auto current = [] { return true; };
  const auto no_hold = [] { return facts::Hold{}; };
  const auto tools = facts::real_fill_tools();
  facts::TrackFills fills;
  if (mode == "whole") {
    for (const char* track : {"conform_facts", "pixelprobe", "sonoprobe"})
      fills.emplace_back(track, facts::fill_facts(place, track, current, no_hold, tools));
  }
  if (mode == "alone") {
    for (const char* track : {"picture_facts", "motion_facts"})
      fills.emplace_back(track, facts::fill_facts(place, track, current, no_hold, tools));
  } else {
    for (auto& one : facts::fill_facts_together(place, {"picture_facts", "motion_facts"}, current, no_hold, tools))
      fills.push_back(std::move(one));
  }
  for (const auto& [track, outcome] : fills) {
    if (outcome != facts::Fill::wrote("ok")) {
      std::fprintf(stderr, "facts-fills-run: %s was not written ok\n", track.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 5 ? argv[1] : "";
  if (mode != "together" && mode != "alone" && mode != "shots-apart" && mode != "shots-with" && mode != "whole") {
    std::fprintf(stderr, "usage: facts-fills-run together|alone|shots-apart|shots-with|whole CLIP RESOURCES WORK\n");
    return 2;
  }
  const fs::path clip = fs::absolute(argv[2]);
  const fs::path resources = argv[3];
  std::string folder = (fs::path(argv[4]) / "fills-XXXXXX").string();
  if (!::mkdtemp(folder.data())) {
    std::perror("facts-fills-run: mkdtemp");
    return 1;
  }
  const fs::path dir = folder;
  struct Remove {
    fs::path dir;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove{dir};
  const fs::path cache = dir / "cache";
  fs::create_directories(cache);
  auto sha = perception_spine::source_sha(cache, clip);
  if (!sha) {
    std::fprintf(stderr, "facts-fills-run: %s\n", sha.error().c_str());
    return 1;
  }
  if (mode == "together" || mode == "alone") {
    const Json shots{{"analyzer", "shots"},
                     {"status", "ok"},
                     {"version", "1"},
                     {"data", {{"boundaries", Json::array({Json{{"t_ms", 1000}}, Json{{"t_ms", 20000}}})}}}};
    return fill(mode, clip, resources, dir, cache, *sha, shots);
  }
  const auto shots = analysed_shots(mode != "shots-apart", clip, resources, cache);
  return shots ? fill(mode, clip, resources, dir, cache, *sha, *shots) : 1;
}
