// The editor page's export commands that write a mix alone or lay it under a picture, as the
// export tables run them over one film and one mix: each route answers the file it wrote, or
// nothing (the test has failed) when its command refused.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "shell/shell_fixture.hpp"

namespace marlow::mix_routes {

struct Route {
  const char* name;
  std::function<std::optional<std::filesystem::path>()> run;
};

// The file a command answered (an object with its path, or the path itself); fails the test and
// answers nothing when the command refused.
inline std::optional<std::filesystem::path> path_of(const platform::PageAnswer& a) {
  if (!a.ok) {
    ADD_FAILURE() << a.value.dump();
    return std::nullopt;
  }
  return std::filesystem::path(a.value.is_object() ? a.value["path"].get<std::string>() : a.value.get<std::string>());
}

// The routes over the first `seconds` of `film` with the mix `wav`: the mix alone as M4A, the film
// under the mix, one cut of the film under the mix, and the film as a sequence's one piece under
// the mix.
inline std::vector<Route> over(testkit::ShellFixture& f, const std::filesystem::path& film,
                               const std::filesystem::path& wav, double seconds) {
  const std::string one_clip =
      core::Json::array({{{"sourceStart", 0}, {"sourceEnd", seconds}, {"timelineStart", 0}}}).dump();
  const std::string plan = core::Json{
      {"segments", core::Json::array({{{"path", film.string()},
                                       {"srcIn", 0},
                                       {"srcOut", seconds},
                                       {"at", 0},
                                       {"length", seconds},
                                       {"layer", 0}}})},
      {"duration", seconds}}.dump();
  const std::string mix = wav.string(), picture = film.string();
  return {
      {"export_audio_m4a",
       [&f, mix] {
         return path_of(f.editor("export_audio_m4a", {{"wavPath", mix}, {"outFilename", "m"}}));
       }},
      {"export_mux_video_audio",
       [&f, mix, picture] {
         return path_of(
             f.editor("export_mux_video_audio", {{"videoPath", picture}, {"audioWavPath", mix}, {"outFilename", "v"}}));
       }},
      {"export_mux_video_edl with the mix",
       [&f, mix, picture, one_clip] {
         return path_of(f.editor("export_mux_video_edl", {{"sourceVideoPath", picture},
                                                          {"clipsJson", one_clip},
                                                          {"audioWavPath", mix},
                                                          {"audioIsFullMix", true},
                                                          {"outFilename", "e"}}));
       }},
      {"export_mux_sequence",
       [&f, mix, plan] {
         return path_of(
             f.editor("export_mux_sequence", {{"planJson", plan}, {"audioWavPath", mix}, {"outFilename", "s"}}));
       }},
  };
}

}  // namespace marlow::mix_routes
