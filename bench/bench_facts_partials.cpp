// A hundred partial shot descriptions merged one by one into a 5 MB facts record (a long
// transcript's words), each merge a re-read, a check, and a whole atomic write, beside jq setting
// the same entry into the same file and the file put back by mv, as a script would. A ratio near
// or below 1 means the merge costs no more than rewriting the file by hand.
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench_runner.hpp"
#include "cache/cache.hpp"
#include "core/child.hpp"
#include "core/temp_dir.hpp"
#include "facts/editor_facts.hpp"

using namespace marlow;
namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr int PARTIALS = 100;

Json base_record() {
  Json words = Json::array();
  // About 5 MB once written: a three-hour talk's words.
  for (int i = 0; i < 52'000; ++i) {
    words.push_back({{"end_ms", i * 200 + 180},
                     {"id", fmt::format("w{:06}", i)},
                     {"start_ms", i * 200},
                     {"text", "somewhat"},
                     {"conf", 0.93}});
  }
  facts::FileFacts facts;
  facts.duration_ms = 10'800'000;
  facts.has_audio = facts.has_video = facts.ok = true;
  facts::Tracks tracks;
  tracks["transcribe"] = Json{{"status", "ok"}, {"data", {{"words", words}}}};
  tracks["shots"] = Json{{"status", "ok"}, {"data", {{"boundaries", Json::array()}}}};
  return facts::build_record_from("p", "m", std::string(64, 'a'), 1, facts, std::move(tracks), 1);
}

Json partial(int n) {
  Json records = Json::array();
  for (int i = 0; i <= n; ++i) records.push_back({{"shot", fmt::format("sh{}", i)}, {"text", "two people at a desk"}});
  return Json{
      {"analyzer", "descriptions"},
      {"data", {{"complete", false}, {"records", records}, {"thinned", Json::array()}, {"failed", Json::array()}}},
      {"status", "ok"},
      {"version", "1"}};
}

}  // namespace

int main() {
  auto tmp = core::make_temp_subdir("bench-facts-");
  if (!tmp) {
    std::fprintf(stderr, "no scratch folder: %s\n", tmp.error().c_str());
    return 1;
  }
  const fs::path dir = *tmp;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};
  const Json base = base_record();
  const std::string text = *facts::record_text(base);
  std::fprintf(stderr, "record: %zu bytes\n", text.size());
  const fs::path ours_file = dir / "ours.json";
  const fs::path peer_file = dir / "peer.json";
  std::vector<std::string> entries;
  for (int i = 0; i < PARTIALS; ++i) entries.push_back(core::dump_compact(partial(i)));

  bench::Side ours{"merge_partial", [&] {
                     if (!cache::atomic_write(ours_file, text, {})) return false;
                     const auto fits = facts::fits_descriptions(base);
                     for (int i = 0; i < PARTIALS; ++i) {
                       if (facts::merge_partial(ours_file, partial(i), fits) != facts::Fill::wrote("ok")) return false;
                     }
                     return true;
                   }};
  bench::Side peer{"jq + mv", [&] {
                     if (!cache::atomic_write(peer_file, text, {})) return false;
                     for (int i = 0; i < PARTIALS; ++i) {
                       core::Command cmd;
                       cmd.program = "/bin/sh";
                       cmd.args = {
                           "-c",
                           "jq -c --argjson e \"$1\" '.tracks.descriptions = $e | .analyzers.descriptions = \"1\"' "
                           "\"$2\" > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"",
                           "sh", entries[i], peer_file.string()};
                       auto r = core::run_capture(cmd);
                       if (!r || !r->status.success()) return false;
                     }
                     return true;
                   }};
  const auto times = bench::compare("100 partial descriptions into a 5 MB record", ours, peer, bench::runs_from_env());
  return times.ok ? 0 : 1;
}
