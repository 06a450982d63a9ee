// The clip facts digest over records on disk, for facts_digest.sh.
//   facts-digest-run write DATA N   writes N current facts records of hour-long clips (9,000 words
//                                   in sentences, energy frames every 46 ms, 60 shots)
//   facts-digest-run read DATA N [FOCUS]
//                                   the digest of those N clips: the overview, or the full facts
//                                   of the first FOCUS clips; prints the page count and version
// Exits 1 when it could not.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/atomic_write.hpp"
#include "facts/editor_facts.hpp"
#include "facts/facts_digest.hpp"
#include "analysis/perception_spine.hpp"

using namespace marlow;
using core::Json;

namespace {

// Wraps measured data in the entry shape a record holds for a finished track. The version is
// looked up from the analyzer itself rather than written here, so the entry follows it when it
// changes; a track with no known version gets null.
Json ok_track(std::string_view track, Json data) {
  auto version = perception_spine::analyzer_version(track);
  return Json{{"analyzer", std::string(track)},
              {"data", std::move(data)},
              {"status", "ok"},
              {"version", version ? Json(*version) : Json(nullptr)}};
}

// Builds the record from arithmetic alone, so the same n gives the same content on every run; n
// shifts the words and the energy values so that clips differ.
Json hour_record(int n) {
  const char* vocabulary[] = {"so",   "the", "cut",  "lands", "right", "here", "and",
                              "then", "we",  "hold", "on",    "her",   "face"};
  constexpr std::int64_t HOUR = 3'600'000;
  Json words = Json::array();
  // 9,000 words at 400 ms fill the hour exactly: the last starts at 3,599,600 and ends at
  // 3,599,900. Every 15th word carries a full stop, which makes 600 sentences of 6 s.
  for (int i = 0; i < 9000; ++i) {
    const std::int64_t start = i * 400;
    words.push_back(Json{{"id", "w" + std::to_string(i)},
                         {"text", std::string(vocabulary[(i + n) % 13]) + (i % 15 == 14 ? "." : "")},
                         {"start_ms", start},
                         {"end_ms", start + 300}});
  }
  Json energy = Json::array();
  // The division rounds down to 78,260 frames, with values from 0.00 to 0.99.
  for (int i = 0; i < HOUR / 46; ++i) energy.push_back(0.01 * ((i * 7 + n) % 100));
  Json boundaries = Json::array();
  // Boundaries are the cuts between shots, so 59 of them, at 1 to 59 minutes, make 60 shots.
  for (int i = 1; i < 60; ++i) boundaries.push_back(Json{{"id", "sh" + std::to_string(i)}, {"t_ms", i * 60'000}});
  facts::Tracks tracks;
  tracks["transcribe"] = ok_track("transcribe", Json{{"words", words}});
  tracks["audio_energy"] = ok_track("audio_energy", Json{{"hop_seconds", 0.046}, {"energy", energy}});
  tracks["shots"] = ok_track("shots", Json{{"boundaries", boundaries}});
  facts::FileFacts facts{HOUR, std::nullopt, std::nullopt, true, true, true};
  return facts::build_record_from("p-bench", "m-" + std::to_string(n), std::string(64, 'a'), 1 << 30, facts,
                                  std::move(tracks), 1700);
}

}  // namespace

int main(int argc, char** argv) {
  // The comma operator prints first and then returns 2, which keeps a usage error apart from the 1
  // of a failed run.
  if (argc < 4) return std::fprintf(stderr, "usage: facts-digest-run write|read DATA N [FOCUS]\n"), 2;
  const std::string mode = argv[1];
  const std::filesystem::path data = argv[2];
  const int n = std::atoi(argv[3]);
  if (mode == "write") {
    for (int i = 0; i < n; ++i) {
      const auto path = facts::facts_path(data, "p-bench", "m-" + std::to_string(i));
      // The checks run left to right: the folder must exist before the write. The first failure
      // ends the run and leaves the earlier records in place.
      auto text = facts::record_text(hour_record(i));
      if (!text || !core::ensure_dir(path.parent_path()) || !core::atomic_write(path, *text))
        return std::fprintf(stderr, "could not write %s\n", path.c_str()), 1;
    }
    return 0;
  }
  std::vector<facts_digest::ClipArg> clips;
  // The ids must match those the write mode used, m-0 onwards, while the clip numbers start at 1.
  for (int i = 0; i < n; ++i)
    clips.push_back(
        {static_cast<std::uint64_t>(i + 1), "m-" + std::to_string(i), {}, {}, "clip-" + std::to_string(i) + ".mov"});
  // Left unset without FOCUS, which asks for the overview. A FOCUS of 3 gives clip numbers 1, 2
  // and 3, counted from 1 like the clips above.
  std::optional<std::vector<std::uint64_t>> focus;
  if (argc > 4) {
    focus.emplace();
    for (int i = 1; i <= std::atoi(argv[4]); ++i) focus->push_back(static_cast<std::uint64_t>(i));
  }
  auto answer = facts_digest::digest_from(data, std::nullopt, "p-bench", clips, focus, std::nullopt, std::nullopt);
  if (!answer) return std::fprintf(stderr, "%s\n", answer.error().sentence.c_str()), 1;
  std::printf("%u pages, version %s\n", answer->pages, answer->version.c_str());
  return 0;
}
