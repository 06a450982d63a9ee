// Facts records the digest tests write: current ones built the way an analysis builds them, with
// the tracks a test names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/perception_spine.hpp"
#include "core/json.hpp"
#include "facts/editor_facts.hpp"

namespace marlow::digest_test {

using core::Json;

inline Json ok_track(std::string_view track, Json data) {
  auto version = perception_spine::analyzer_version(track);
  return Json{{"analyzer", std::string(track)},
              {"cached", false},
              {"compute_ms", 1},
              {"data", std::move(data)},
              {"params", nullptr},
              {"status", "ok"},
              {"version", version ? Json(*version) : Json(nullptr)}};
}

inline Json status_track(std::string_view status) { return Json{{"status", std::string(status)}}; }

// A word list: (text, start, end).
inline Json word_list(const std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>& words) {
  Json out = Json::array();
  int id = 0;
  for (const auto& [text, start, end] : words)
    out.push_back(Json{{"id", "w" + std::to_string(id++)}, {"text", text}, {"start_ms", start}, {"end_ms", end}});
  return out;
}

// A current record of the given length with these tracks (name -> entry).
inline Json record_with(std::int64_t duration_ms, facts::Tracks tracks, std::string_view sha = std::string(64, 'a'),
                        bool has_audio = true, bool has_video = true) {
  facts::FileFacts facts{duration_ms, std::nullopt, std::nullopt, has_audio, has_video, true};
  return facts::build_record_from("p-1", "m-1", sha, 4096, facts, std::move(tracks), 1700);
}

}  // namespace marlow::digest_test
