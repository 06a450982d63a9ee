// The Program EDL reader beside nlohmann's plain parse of the same text: a 50,000-clip document
// with 50 multi-camera groups (drifting members, auto-mix turns), registry and plain clips and
// audio clips. Ours reads it (every member kept, lenient field readers), makes it canonical,
// checks it and resolves it; the peer only parses the text into a tree. A ratio near 1 means the
// document's rules cost little beyond parsing.
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "bench_runner.hpp"
#include "core/json.hpp"
#include "export/program_edl.hpp"

using namespace marlow;

namespace {

// Builds the same text on every call. Sources and groups come first because the clips and audio
// clips below refer to them by ids rebuilt from the same patterns, such as g7m3 and grp7; changing
// a pattern here means changing it there too.
std::string build_document() {
  core::Json sources = core::Json::array();
  core::Json groups = core::Json::array();
  for (int g = 0; g < 50; ++g) {
    core::Json members = core::Json::array();
    // Members 0 to 3 get offsets of 0, 137, 274 and 411 ms and drifts of 0, 12.5, 25 and 37.5 ppm.
    // Member 3 is the audio source; member 0, with no offset or drift, is the group's reference.
    for (int m = 0; m < 4; ++m) {
      const std::string id = fmt::format("g{}m{}", g, m);
      sources.push_back({{"id", id},
                         {"kind", m == 3 ? "audio" : "video"},
                         {"localPath", "/media/" + id + ".mov"},
                         {"mediaId", "med-" + id},
                         {"durationMs", 7'200'000},
                         {"channels", 2}});
      members.push_back({{"sourceId", id},
                         {"offsetMs", m * 137},
                         {"driftPpm", m == 0 ? 0.0 : 12.5 * m},
                         {"audio", {{"track", m}, {"gainDb", -3.0}}},
                         {"speaker", fmt::format("Speaker {}", m)}});
    }
    members[0]["offsetMs"] = 0;
    core::Json turns = core::Json::array();
    // Turns are written latest first and touch without gaps: t = 0 covers 40,000 to 41,000 ms, t =
    // 39 covers 1,000 to 2,000 ms.
    for (int t = 0; t < 40; ++t)
      turns.push_back(
          {{"from", (40 - t) * 1000}, {"to", (41 - t) * 1000}, {"speakers", {fmt::format("SPEAKER {}", t % 4)}}});
    groups.push_back({{"id", fmt::format("grp{}", g)},
                      {"refSourceId", fmt::format("g{}m0", g)},
                      {"members", members},
                      {"automix", {{"duckDb", -18}, {"rampMs", 120}, {"turns", turns}}}});
  }
  core::Json clips = core::Json::array();
  // Ids count down while t0 counts up, so id order and time order are opposite. Each clip lasts
  // 2000 ms, the step of t0, and srcIn is fractional for odd i: i = 1 reads 40.5 to 2040.5 at t0
  // 2000. The last srcOut, 2,026,959.5, stays within the sources' 7,200,000 ms.
  for (int i = 0; i < 50'000; ++i) {
    const int g = i % 50;
    core::Json c = {{"id", fmt::format("clip-{:05}", 49'999 - i)},
                    {"srcIn", i * 40.5},
                    {"srcOut", i * 40.5 + 2000},
                    {"t0", i * 2000},
                    {"track", i % 3 == 0 ? 1 : 0},
                    {"aHead", -40},
                    {"aTail", 20}};
    // Three clip shapes take turns: i = 3 points into group grp3, i = 4 at source g4m1 with a
    // reframe, and i = 5 carries its own path with a null mediaId and a linked audio event.
    if (i % 3 == 0) {
      c["group"] = fmt::format("grp{}", g);
      c["angle"] = fmt::format("g{}m{}", g, i % 3);
    } else if (i % 3 == 1) {
      c["sourceId"] = fmt::format("g{}m1", g);
      c["reframe"] = {{"scale", 1.25}, {"cx", 0.4}, {"cy", 0.6}};
    } else {
      c["source"] = {{"localPath", "/media/plain.mov"}, {"mediaId", nullptr}};
      c["linkedAudioEventId"] = i;
    }
    clips.push_back(std::move(c));
  }
  core::Json audio = core::Json::array();
  // Ten audio clips for each of the 50 groups, all on the group's audio source, member 3.
  for (int i = 0; i < 500; ++i)
    audio.push_back({{"id", fmt::format("a{}", i)},
                     {"sourceId", fmt::format("g{}m3", i % 50)},
                     {"t0", i * 1000},
                     {"srcIn", 0},
                     {"srcOut", 1000},
                     {"gainDb", -6}});
  core::Json doc = {{"v", 2},
                    {"timebase", {{"fps", 29.97}, {"unit", "ms"}}},
                    {"sources", sources},
                    {"groups", groups},
                    {"clips", clips},
                    {"audio", audio},
                    {"markers", core::Json::array({{{"id", "m"}, {"t", 5}, {"kind", "chapter"}}})}};
  return doc.dump();
}

}  // namespace

int main() {
  const std::string text = build_document();
  // An untimed read first: a document the reader refuses would otherwise be timed as a quick
  // failure. It also supplies the counts printed below.
  const auto first = program_edl::read(text);
  if (!first) {
    std::fprintf(stderr, "the bench document does not read: %s\n", first.error().c_str());
    return 1;
  }
  std::printf("Program EDL of %zu clips, %zu groups, %zu audio clips (%zu bytes):\n", first->clips.size(),
              first->groups.size(), first->audio.size(), text.size());
  const int runs = bench::runs_from_env();
  // Both comparisons use this same peer, so their two ratios share a yardstick and the gap between
  // them shows the cost of the steps after reading.
  const bench::Side peer{"nlohmann parse", [&] { return !core::Json::parse(text).is_discarded(); }};
  bool ok = bench::compare("read", {"read", [&] { return program_edl::read(text).ok(); }}, peer, runs).ok;
  ok &= bench::compare("read+canonical+checks+resolve",
                       {"full",
                        [&] {
                          // Each run must read afresh, because normalized() is called on the moved
                          // document. validate() has to come before resolve(), which is handed
                          // `canonical` by move.
                          auto doc = program_edl::read(text);
                          if (!doc) return false;
                          auto canonical = std::move(*doc).normalized();
                          const auto problems = canonical.validate();
                          const auto resolved = program_edl::resolve(std::move(canonical));
                          // Every clip must survive resolving. The loose bound on problems brings
                          // the checks' result into the answer without failing a run over problems
                          // found.
                          return resolved.clips.size() == 50'000 && problems.size() < 1'000'000;
                        }},
                       peer, runs)
            .ok;
  return ok ? 0 : 1;
}
