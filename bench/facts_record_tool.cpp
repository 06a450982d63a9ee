// The media facts record of a 3-hour clip, as the analyze command keeps it.
//   facts-record-run make OUT   writes a record of about 5 MB: 30,000 transcript words, 3,000
//                               shots, a prosody curve every 200 ms, four measured tracks, current
//   facts-record-run IN OUT     reads IN back (bounded regular file, schema checked), judges it
//                               current, writes it again compact with keys in order, whole
// Exits 1 when it could not, 3 when the record read is not current.
#include <cstdio>
#include <string>

#include "core/atomic_write.hpp"
#include "facts/editor_facts.hpp"

using namespace marlow;
using core::Json;

namespace {

Json ok_entry(const char* track, Json data) {
  return Json{{"analyzer", track},        {"cached", false}, {"compute_ms", 1200}, {"data", std::move(data)},
              {"params", Json::object()}, {"status", "ok"},  {"version", "1"}};
}

Json three_hours() {
  const char* vocabulary[] = {"so", "the", "cut", "lands", "right", "here", "and", "then", "we", "hold", "on", "her"};
  const std::int64_t span = 3LL * 3600 * 1000;
  Json words = Json::array();
  for (int i = 0; i < 30000; ++i) {
    const std::int64_t start = span * i / 30000;
    words.push_back(Json{{"end_ms", start + 280},
                         {"p", 0.9},
                         {"speaker", "S" + std::to_string(i % 3)},
                         {"start_ms", start},
                         {"text", vocabulary[i % 12]}});
  }
  Json shots = Json::array();
  for (int i = 0; i < 3000; ++i) {
    const std::int64_t start = span * i / 3000;
    shots.push_back(
        Json{{"end_ms", start + span / 3000}, {"index", i}, {"score", 0.5 + (i % 50) / 100.0}, {"start_ms", start}});
  }
  Json curve = Json::array();
  for (int i = 0; i < 54000; ++i) {
    curve.push_back(Json{{"pitch_hz", 110 + i % 90}, {"rms", (i % 100) / 100.0}, {"t_ms", i * 200}});
  }
  Json measured = Json::array();
  for (int i = 0; i < 3000; ++i)
    measured.push_back(Json{{"luma", i % 255}, {"shot", i}, {"sharpness", (i % 70) / 10.0}});

  facts::Tracks tracks;
  tracks["transcribe"] = ok_entry("transcribe", Json{{"language", "en"}, {"words", std::move(words)}});
  tracks["prosody"] = ok_entry("prosody", Json{{"curve", std::move(curve)}});
  tracks["shots"] = ok_entry("shots", Json{{"shots", std::move(shots)}});
  tracks["audio_energy"] = ok_entry("audio_energy", Json{{"mean_db", -18.5}});
  tracks["semantics"] = ok_entry("semantics", Json{{"topics", Json::array({"editing", "interview"})}});
  for (const char* t : {"pixelprobe", "picture_facts", "motion_facts", "conform_facts"}) {
    tracks[t] = ok_entry(t, Json{{"shots", measured}});
  }
  facts::FileFacts facts;
  facts.duration_ms = span;
  facts.has_audio = facts.has_video = facts.ok = true;
  return facts::build_record_from("proj_1", "m1", std::string(64, 'a'), 12'000'000'000ULL, facts, std::move(tracks),
                                  1'700'000'000'000ULL);
}

int write(const char* out, const Json& record) {
  auto text = facts::record_text(record);
  if (!text) return std::fprintf(stderr, "the record would not read back\n"), 1;
  auto wrote = core::atomic_write(out, *text);
  if (!wrote) return std::fprintf(stderr, "%s\n", wrote.error().c_str()), 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: facts-record-run make OUT | facts-record-run IN OUT\n");
    return 2;
  }
  if (std::string(argv[1]) == "make") return write(argv[2], three_hours());
  auto record = facts::read_record(argv[1]);
  if (!record) return std::fprintf(stderr, "%s: no record\n", argv[1]), 1;
  if (!facts::is_current(*record)) return std::fprintf(stderr, "%s: not current\n", argv[1]), 3;
  return write(argv[2], *record);
}
