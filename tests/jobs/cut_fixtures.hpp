// What the cut and paper-edit job tests build their shoots from: the registry entry of a picked
// file on disk, and the plan of the usual small shoot (two cameras and a lav tied to the first).
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "jobs/cut_plan.hpp"
#include "jobs/registry.hpp"

namespace marlow::editor_multicam::cut_fixtures {

// `file` as the registry keeps a pick of it: a new token, its size and time as they are on disk
// now, and `facts`.
inline Entry picked(const std::filesystem::path& file, std::string name, core::Json facts,
                    std::string kind = "source") {
  const auto st = stat(file);
  EXPECT_TRUE(st) << file;
  Entry e;
  e.token = new_id();
  e.kind = std::move(kind);
  e.path = file.string();
  e.name = std::move(name);
  if (st) {
    e.bytes = st->first;
    e.mtime_ms = st->second;
  }
  e.facts = std::move(facts);
  return e;
}

// The plan of a cut of entries 0 and 1 as cameras and entry 2 as a lav tied to camera 0.
inline CutPlan two_cameras_and_a_lav(const std::vector<Entry>& entries, const std::string& project,
                                     std::optional<std::string> mode = std::nullopt) {
  CutRequest r;
  r.project_id = project;
  r.cameras = {entries[0].token, entries[1].token};
  r.mics = {entries[2].token};
  r.mic_cameras = core::Json{{entries[2].token, entries[0].token}};
  r.mode = std::move(mode);
  auto p = plan_cut(entries, project, r);
  EXPECT_TRUE(p) << p.error().sentence;
  return p ? *p : CutPlan{};
}

}  // namespace marlow::editor_multicam::cut_fixtures
