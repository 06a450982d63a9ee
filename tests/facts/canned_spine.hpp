// A spine for tests that answers from a table of analyzer results instead of running analyzers.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "facts/track_runs.hpp"

namespace marlow::facts {

using core::Json;

// A spine that answers from a table: name -> the analyzer's result in the answer document, or a
// whole-call failure sentence for a name listed in `fail`. Every call and event is recorded.
struct CannedSpine {
  std::map<std::string, Json> results;
  std::map<std::string, std::string> fail;
  std::map<std::string, std::vector<Json>> events;  // sent during a call whose last name is the key
  std::vector<std::vector<std::string>> calls;
  std::vector<bool> always_options;
  std::function<void()> during;  // runs inside every call

  Spine spine() {
    return
        [this](const SpineContext&, const std::vector<std::string>& names, const perception_spine::ParamsByAnalyzer& p,
               const Sink& sink, const perception_spine::RunOptions& options) -> core::Result<std::string> {
          calls.push_back(names);
          if (names != std::vector<std::string>{"speakers"}) {
            EXPECT_EQ(p, spine_params());
          }
          always_options.push_back(options.keep_going.target<bool (*)()>() != nullptr);
          if (during) during();
          for (const auto& e : events[names.back()]) sink(e);
          if (auto f = fail.find(names.back()); f != fail.end()) return core::err(f->second);
          Json analyzers = Json::object();
          for (const auto& n : names) {
            if (auto r = results.find(n); r != results.end()) analyzers[n] = r->second;
          }
          return core::dump_compact(Json{{"analyzers", analyzers}});
        };
  }
};

inline Json ok(const Json& payload) {
  return Json{{"ok", true}, {"version", "1"}, {"payload", core::dump_compact(payload)}};
}

inline Json words_of(std::initializer_list<std::tuple<const char*, const char*, Json, Json>> rows) {
  Json out = Json::array();
  for (const auto& [id, text, start, end] : rows)
    out.push_back(Json{{"id", id}, {"text", text}, {"start_ms", start}, {"end_ms", end}});
  return out;
}

inline CannedSpine everything_answers() {
  CannedSpine s;
  const Json words = words_of({{"w1", "Hello.", 0, 400}, {"w2", "Again", 500, 900}});
  s.results["transcribe"] = ok(Json{{"words", words}});
  s.results["prosody"] = ok(Json::object());
  s.results["audio_energy"] = ok(Json::object());
  s.results["semantics"] = ok(Json{{"count", 2}, {"boundaries", {0, 1}}});
  s.results["lexicon"] = ok(Json::object());
  s.results["speakers"] = ok(Json{{"segments", {{{"speaker", "S0"}, {"t0_ms", 0}, {"t1_ms", 1000}}}}});
  s.results["shots"] = ok(Json{{"cuts", Json::array()}});
  s.results["descriptions"] = Json{{"ok", false}, {"error", std::string(DESCRIPTIONS_DEFERRED)}};
  return s;
}

}  // namespace marlow::facts
