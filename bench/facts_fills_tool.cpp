// The picture tracks of a media facts record filled by the real fills through the real spine,
// node and ffmpeg, as the fill launcher runs them:
//   facts-fills-run together CLIP RESOURCES WORK   picture facts and motion facts due together:
//                                                   one fill, one spine call, one decode
//   facts-fills-run alone CLIP RESOURCES WORK      each by a fill of its own, one after the other
//                                                   (as the launcher ran them before: two decodes)
// Each run builds a fresh record (a picture, shots cut at 1 s and 20 s) and a fresh analysis
// cache in a folder of its own under WORK, removed afterwards, so nothing is served from an
// earlier run. Exits 1 unless both tracks were written "ok", 2 on a usage error.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "analysis/perception_spine.hpp"
#include "core/atomic_write.hpp"
#include "facts/editor_facts.hpp"
#include "facts/fills.hpp"

using namespace marlow;
using core::Json;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const std::string mode = argc == 5 ? argv[1] : "";
  if (mode != "together" && mode != "alone") {
    std::fprintf(stderr, "usage: facts-fills-run together|alone CLIP RESOURCES WORK\n");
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
  facts::FileFacts file;
  file.has_video = true;
  file.ok = true;
  facts::Tracks tracks;
  tracks["shots"] = Json{{"analyzer", "shots"},
                         {"status", "ok"},
                         {"version", "1"},
                         {"data", {{"boundaries", Json::array({Json{{"t_ms", 1000}}, Json{{"t_ms", 20000}}})}}}};
  const fs::path record = dir / "record.json";
  const auto text = facts::record_text(facts::build_record_from("p", "m", sha->first, sha->second, file, tracks, 1));
  if (!text || !core::atomic_write(record, *text)) {
    std::fprintf(stderr, "facts-fills-run: the record could not be written\n");
    return 1;
  }

  const facts::FillPlace place{resources, cache, record, clip};
  const auto current = [] { return true; };
  const auto no_hold = [] { return facts::Hold{}; };
  const auto tools = facts::real_fill_tools();
  facts::TrackFills fills;
  if (mode == "together") {
    fills = facts::fill_facts_together(place, {"picture_facts", "motion_facts"}, current, no_hold, tools);
  } else {
    for (const char* track : {"picture_facts", "motion_facts"})
      fills.emplace_back(track, facts::fill_facts(place, track, current, no_hold, tools));
  }
  for (const auto& [track, fill] : fills) {
    if (fill != facts::Fill::wrote("ok")) {
      std::fprintf(stderr, "facts-fills-run: %s was not written ok\n", track.c_str());
      return 1;
    }
  }
  return 0;
}
