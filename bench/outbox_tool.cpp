// The outbox of one facts record that needs the media facts ladder's last step and the measured
// part's smallest list limit, for outbox.sh.
//   outbox-run write DATA         writes the record: a 12-hour clip with 20 onsets a second and
//                                 loudness every 250 ms (over 2,000,000 bytes until every eighth
//                                 onset is kept), and motion shots with long colour lists (over
//                                 262,144 bytes at every list limit)
//   outbox-run read DATA [OUT]    the outbox of that media: both parts fitted and hashed; prints
//                                 each part's bytes, notes and hash; with OUT, writes each part's
//                                 body text there as <part>.json (for the peer)
// Exits 1 when it could not, or when the parts did not need the steps this bench is about.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "analysis/perception_spine.hpp"
#include "core/atomic_write.hpp"
#include "facts/editor_facts.hpp"
#include "readings/reading_outbox.hpp"

using namespace marlow;
using core::Json;

namespace {

constexpr std::int64_t LENGTH_MS = 12 * 3'600'000;

Json ok_track(std::string_view track, Json data) {
  auto version = perception_spine::analyzer_version(track);
  return Json{{"analyzer", std::string(track)},
              {"data", std::move(data)},
              {"status", "ok"},
              {"version", version ? Json(*version) : Json(nullptr)}};
}

Json long_record() {
  Json words = Json::array();
  for (int i = 0; i < 2000; ++i)
    words.push_back(Json{{"id", "w" + std::to_string(i)},
                         {"text", i % 9 == 8 ? "end." : "word"},
                         {"start_ms", i * 400},
                         {"end_ms", i * 400 + 300}});
  Json onsets = Json::array();
  for (std::int64_t ms = 25; ms < LENGTH_MS; ms += 50) onsets.push_back(static_cast<double>(ms) / 1000.0 + 0.0005);
  Json energy = Json::array();
  for (std::int64_t ms = 0; ms < LENGTH_MS; ms += 250)
    energy.push_back(0.25 + 0.5 * static_cast<double>((ms / 250) % 7) / 7);
  Json shots = Json::array();
  for (int s = 0; s < 400; ++s) {
    Json colours = Json::array();
    for (int c = 0; c < 1500; ++c)
      colours.push_back(Json{{"name", "teal"}, {"hex", "#2a7f7f"}, {"share", 0.001 * (c % 300)}});
    shots.push_back(Json{{"i", s},
                         {"t0_ms", s * 108'000},
                         {"t1_ms", (s + 1) * 108'000},
                         {"motion", 0.02},
                         {"luma", 0.4},
                         {"colours", std::move(colours)}});
  }
  facts::Tracks tracks;
  tracks["transcribe"] = ok_track("transcribe", Json{{"words", words}});
  tracks["audio_energy"] =
      ok_track("audio_energy", Json{{"hop_seconds", 0.25}, {"energy", energy}, {"onsets", onsets}});
  tracks["motion_facts"] = ok_track("motion_facts", Json{{"shots", shots}, {"frozen", Json{{"spans", Json::array()}}}});
  facts::FileFacts facts{LENGTH_MS, std::nullopt, std::nullopt, true, true, true};
  return facts::build_record_from("p-bench", "m-bench", std::string(64, 'a'), 1 << 30, facts, std::move(tracks), 1700);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return std::fprintf(stderr, "usage: outbox-run write|read DATA [OUT]\n"), 2;
  const std::string mode = argv[1];
  const std::filesystem::path data = argv[2];
  if (mode == "write") {
    const auto path = facts::facts_path(data, "p-bench", "m-bench");
    auto text = facts::record_text(long_record());
    if (!text || !core::ensure_dir(path.parent_path()) || !core::atomic_write(path, *text))
      return std::fprintf(stderr, "could not write %s\n", path.c_str()), 1;
    std::printf("record: %zu bytes\n", text->size());
    return 0;
  }
  const Json box = readings::outbox(data, "p-bench", "m-bench");
  if (!box.is_object() || !box["parts"].is_array() || box["parts"].size() != 2)
    return std::fprintf(stderr, "no outbox of two parts\n"), 1;
  const char* last[] = {"every eighth onset", "lists kept to their first 6"};
  for (std::size_t i = 0; i < 2; ++i) {
    const Json& part = box["parts"][i];
    const Json& notes = part["summarised"];
    if (!part["sha256"].is_string() || !notes.is_array() || notes.empty() || notes.back() != last[i])
      return std::fprintf(stderr, "%s did not need its last step: %s\n", part["id"].dump().c_str(),
                          notes.dump().c_str()),
             1;
    const std::string id = part["id"].get<std::string>();
    std::printf("%s: %llu bytes, %s, %s\n", id.c_str(),
                static_cast<unsigned long long>(part["bytes"].get<std::uint64_t>()),
                notes.back().get<std::string>().c_str(), part["sha256"].get<std::string>().c_str());
    if (argc > 3) {
      auto text = readings::body_text(part["body"]);
      std::ofstream out(std::filesystem::path(argv[3]) / (id + ".json"), std::ios::binary);
      if (!text || !(out << *text)) return std::fprintf(stderr, "could not write the %s body\n", id.c_str()), 1;
    }
  }
  return 0;
}
