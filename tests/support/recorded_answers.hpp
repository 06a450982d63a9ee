// Answers of native commands recorded for the page tests: tests/fixtures/native-answers/<name>.json
// holds one answer as the real command gave it (machine-specific folders written as
// /home/person), and the page tests feed exactly that to the pages. The native test that
// produced it checks every fresh answer against the recording's shape (each member with its
// kind, lists by their first item, JSON text by the document it holds), so a change on either
// side shows here rather than as a page reading a shape nobody sends. With
// MARLOW_RECORD_ANSWERS=1 the fresh answer is recorded instead.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/testkit.hpp"

namespace marlow::testkit {

inline std::filesystem::path recorded_answer_path(const std::string& name) {
  return source_dir() / "tests/fixtures/native-answers" / (name + ".json");
}

// The first place where `got` does not have the shape of `want`, or "" when it has.
inline std::string shape_mismatch(const core::Json& want, const core::Json& got, const std::string& at = "$") {
  const auto kind = [](const core::Json& j) -> std::string {
    if (j.is_null()) return "null";
    if (j.is_boolean()) return "boolean";
    if (j.is_number()) return "number";
    if (j.is_string()) return "string";
    if (j.is_array()) return "list";
    return "object";
  };
  if (kind(want) != kind(got)) return at + ": " + kind(got) + " where the recording has " + kind(want);
  // An answer sent as JSON text (the page parses it) is held to the shape of the document it holds.
  if (want.is_string()) {
    const auto held = [](const core::Json& j) -> std::optional<core::Json> {
      auto doc = core::parse_json(j.get<std::string>());
      if (doc && (doc->is_object() || doc->is_array())) return *doc;
      return std::nullopt;
    };
    const auto w = held(want);
    const auto g = held(got);
    if (w.has_value() != g.has_value()) return at + ": " + (g ? "JSON text" : "plain text") + " unlike the recording";
    return w ? shape_mismatch(*w, *g, at + "<text>") : "";
  }
  if (want.is_array()) {
    if (want.empty() != got.empty()) return at + ": " + (got.empty() ? "empty" : "not empty") + " unlike the recording";
    return want.empty() ? "" : shape_mismatch(want[0], got[0], at + "[0]");
  }
  if (!want.is_object()) return "";
  for (const auto& [k, v] : want.items()) {
    if (!got.contains(k)) return at + "." + k + ": missing";
    if (auto m = shape_mismatch(v, got.at(k), at + "." + k); !m.empty()) return m;
  }
  for (const auto& [k, v] : got.items())
    if (!want.contains(k)) return at + "." + k + ": not in the recording";
  return "";
}

// `text` is the answer as the command sent it (JSON text); `folders` the test's own folders, each
// written as /home/person in the recording.
inline void expect_recorded_shape(const std::string& name, const std::string& text,
                                  const std::vector<std::string>& folders) {
  std::string general = text;
  for (const std::string& home : folders)
    for (std::size_t at = general.find(home); !home.empty() && at != std::string::npos; at = general.find(home, at))
      general.replace(at, home.size(), "/home/person");
  const auto fresh = core::parse_json(general);
  ASSERT_TRUE(fresh) << text;
  const char* record = std::getenv("MARLOW_RECORD_ANSWERS");
  if (record && std::string(record) == "1") {
    write_file(recorded_answer_path(name), fresh->dump(2) + "\n");
    return;
  }
  const auto recorded = core::parse_json(read_file(recorded_answer_path(name)));
  ASSERT_TRUE(recorded) << recorded_answer_path(name);
  EXPECT_EQ(shape_mismatch(*recorded, *fresh), "") << name << " answered " << general;
}

}  // namespace marlow::testkit
