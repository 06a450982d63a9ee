// The children's argument lists of a multi-camera job and the rewrite of the edit document's
// sources from the job's links to the picked files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "jobs/cut_steps.hpp"

namespace marlow::editor_multicam {
namespace {

using core::Json;
using Args = std::vector<std::string>;

CutPlan plan_of(std::size_t cameras, std::size_t mics) {
  CutPlan plan;
  plan.cameras.resize(cameras);
  plan.mics.resize(mics);
  return plan;
}

TEST(CutSteps, EngineArguments) {
  const JobPaths paths = job_paths("/d", "P", "J");
  const std::string doc = paths.program_json.string();
  CutPlan two = plan_of(2, 0);
  CutPlan tied = plan_of(3, 2);
  tied.ties = {Tie{0, 1, "L"}, Tie{1, 0, "C3"}, Tie{1, 2, std::nullopt}};
  tied.read_faces = true;
  tied.read_presence = true;
  tied.wide_camera = 2;
  tied.tighten = "natural";
  CutPlan sync = tied;
  sync.mode = CutMode::Sync;
  struct Row {
    const char* what;
    const CutPlan& plan;
    Args cams, mics, want;
  };
  const std::vector<Row> rows{
      {"two cameras, no mics, faces off", two, {"/l/a", "/l/-b"}, {},
       {"/s/anglecut_edit.mjs", "--files", "/l/a,/l/-b", "--no-faces", "--out", doc, "--captions"}},
      {"ties, presence, wide, tighten", tied, {"/l/a", "/l/b", "/l/c"}, {"/l/m", "/l/n"},
       {"/s/anglecut_edit.mjs", "--files", "/l/a,/l/b,/l/c", "--mics", "/l/m,/l/n", "--mic-cameras",
        "M1L=S2,M2C3=S1,M2=S3", "--presence", "--wide-camera", "S3", "--out", doc, "--captions", "--tighten",
        "natural"}},
      {"sync only", sync, {"/l/a", "/l/b", "/l/c"}, {"/l/m", "/l/n"},
       {"/s/anglecut_edit.mjs", "--files", "/l/a,/l/b,/l/c", "--mics", "/l/m,/l/n", "--mic-cameras",
        "M1L=S2,M2C3=S1,M2=S3", "--presence", "--wide-camera", "S3", "--sync-only"}},
  };
  for (const auto& row : rows) EXPECT_EQ(edit_args(row.plan, "/s", paths, row.cams, row.mics), row.want) << row.what;
}

TEST(CutSteps, RenderAndTimelineArguments) {
  const JobPaths p = job_paths("/d", "P", "J");
  EXPECT_EQ(render_args({1280, 720}, "/s", p, false),
            (Args{"/s/render_program.mjs", "--doc", p.program_json.string(), "--out", p.cut_mp4.string(), "--w",
                  "1280", "--h", "720"}));
  EXPECT_EQ(render_args({2, 1920}, "/s", p, true),
            (Args{"/s/render_program.mjs", "--doc", p.program_json.string(), "--out", p.cut_mp4.string(), "--w", "2",
                  "--h", "1920", "--captions", p.captions_json.string(), "--caption-preset", "off"}));
  EXPECT_EQ(premiere_args({1920, 1080}, "/s", p),
            (Args{"/s/premiere_xml.mjs", "--doc", p.program_json.string(), "--out", p.timeline_xml.string(), "--name",
                  "Multi-camera cut", "--w", "1920", "--h", "1080"}));
}

TEST(CutSteps, RewriteSources) {
  const std::map<std::string, std::string> links{{"/links/a.mov", "/media/a.mov"}, {"/links/b.wav", "/media/b.wav"}};
  struct Row {
    const char* what;
    Json doc;
    std::size_t count;
    Json want;
  };
  const std::vector<Row> rows{
      {"links become the picked files; other paths and keys stay",
       Json{{"sources",
             {{{"localPath", "/links/a.mov"}, {"id", 1}}, {{"localPath", "/other.mov"}}, {{"localPath", 5}}, "x",
              {{"localPath", "/links/b.wav"}}}},
            {"localPath", "/links/a.mov"}},
       2,
       Json{{"sources",
             {{{"localPath", "/media/a.mov"}, {"id", 1}}, {{"localPath", "/other.mov"}}, {{"localPath", 5}}, "x",
              {{"localPath", "/media/b.wav"}}}},
            {"localPath", "/links/a.mov"}}},
      {"no sources list", Json{{"sources", {{"localPath", "/links/a.mov"}}}}, 0,
       Json{{"sources", {{"localPath", "/links/a.mov"}}}}},
      {"not an object", Json::array({1}), 0, Json::array({1})},
      {"a link path differing by a trailing slash is not the link",
       Json{{"sources", {{{"localPath", "/links/a.mov/"}}}}}, 0, Json{{"sources", {{{"localPath", "/links/a.mov/"}}}}}},
  };
  for (auto row : rows) {
    EXPECT_EQ(rewrite_sources(row.doc, links), row.count) << row.what;
    EXPECT_EQ(row.doc, row.want) << row.what;
  }
}

}  // namespace
}  // namespace marlow::editor_multicam
