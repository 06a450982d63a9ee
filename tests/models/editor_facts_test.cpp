// The per-clip commands' caller gate and the track entry made from an analysis document.
#include "account/crash_reports.hpp"
#include "facts/editor_facts.hpp"

#include <gtest/gtest.h>

#include "support/testkit.hpp"

namespace marlow::facts {
namespace {

using core::Json;

// Label and origin both have to match. Apart from the studio row, each refused caller has one half
// right and the other wrong, so neither half is enough alone. The last part takes a caller that
// passes and removes the folder underneath it.
TEST(FactsGate, OnlyTheMainWindowOnTheBuildsOwnOrigin) {
  // own is the start of the addresses built below. Were it empty, own + "/editor" would shrink to
  // the bare path "/editor" and the rows would no longer test an origin, so the test stops here.
  ASSERT_FALSE(crash_reports::stamped_target().empty()) << "the tests run from a stamped tree";
  testkit::ScopedHome home;
  const std::string own = crash_reports::stamped_target();
  // The address own + ".elsewhere.example/" begins with the very text of own, so a plain prefix
  // comparison would let it in. "main\n" and "-main" catch a label check that trims or searches
  // instead of comparing the whole.
  const core::Caller refused[] = {
      {"trimhall", own + "/editor"},
      {"studio", "marlow://localhost/studio.html"},
      {"main", "https://elsewhere.example/editor"},
      {"main", own + ".elsewhere.example/"},
      {"main", ""},
      {"main\n", own + "/"},
      {"-main", own + "/"},
  };
  for (const auto& caller : refused) {
    auto got = data_dir_for(caller);
    ASSERT_FALSE(got.ok()) << caller.label << " " << caller.page_url;
    EXPECT_EQ(got.error(), GATE_REFUSAL);
  }
  auto ok = data_dir_for({"main", own + "/project/7"});
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, home.home() / ".local" / "share" / "com.fenwick.marlow") << "the data folder under XDG_DATA_HOME";
  EXPECT_FALSE(std::filesystem::exists(*ok)) << "the gate creates nothing";
  {
    testkit::ScopedEnv no_home("HOME", std::nullopt);
    testkit::ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
    // Label and origin are right here, so the error comes from looking up the folder and not from
    // the gate.
    auto none = data_dir_for({"main", own + "/"});
    ASSERT_FALSE(none.ok());
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
    EXPECT_EQ(none.error().rfind("app_data_dir unavailable: ", 0), 0u) << none.error();
  }
}

TEST(FactsTrackEntry, EveryAnswerShape) {
  // track_entry takes the document as text, so the entry is wrapped under analyzers.shots and
  // dumped first.
  auto doc = [](const Json& entry) { return Json{{"analyzers", {{"shots", entry}}}}.dump(); };
  struct Row {
    std::string name;
    std::string doc;
    std::string entry;
  };
  const std::string deep(100000, '[');
  // Whole compact texts are compared, so key order and absent keys count. The payload is JSON
  // inside a string: {"b":[{"y":1,"x":2}],"a":null} comes back parsed and sorted under data. In
  // "failed without words", ok is the string "true", which doesn't count as true, and the error 7
  // is no string, so the word "failed" takes its place.
  const Row rows[] = {
      {"good",
       doc({{"ok", true},
            {"version", "1"},
            {"params", {{"z", "1"}, {"a", "2"}}},
            {"cached", false},
            {"compute_ms", 12},
            {"payload", R"({"b":[{"y":1,"x":2}],"a":null})"}}),
       R"({"analyzer":"shots","cached":false,"compute_ms":12,"data":{"a":null,"b":[{"x":2,"y":1}]},"params":{"a":"2","z":"1"},"status":"ok","version":"1"})"},
      {"good, members absent", doc({{"ok", true}, {"payload", "[]"}}),
       R"({"analyzer":"shots","cached":null,"compute_ms":null,"data":[],"params":null,"status":"ok","version":null})"},
      {"analyzer failed", doc({{"ok", false}, {"version", "1"}, {"error", "no picture"}}),
       R"({"analyzer":"shots","error":"no picture","status":"failed","version":"1"})"},
      {"failed without words", doc({{"ok", "true"}, {"error", 7}}),
       R"({"analyzer":"shots","error":"failed","status":"failed","version":null})"},
      {"payload an object", doc({{"ok", true}, {"payload", Json::object()}}),
       R"({"analyzer":"shots","error":"shots answered nothing","status":"failed"})"},
      {"payload missing", doc({{"ok", true}}),
       R"({"analyzer":"shots","error":"shots answered nothing","status":"failed"})"},
      {"no entry", R"({"analyzers":{"transcribe":{}}})",
       R"({"analyzer":"shots","error":"the analysis has no shots result","status":"failed"})"},
      {"analyzers an array", R"({"analyzers":[]})",
       R"({"analyzer":"shots","error":"the analysis has no shots result","status":"failed"})"},
      {"document an array", "[]",
       R"({"analyzer":"shots","error":"the analysis has no shots result","status":"failed"})"},
  };
  for (const auto& row : rows) EXPECT_EQ(core::dump_compact(track_entry(row.doc, "shots")), row.entry) << row.name;

  // Unreadable text: the reader's message after the fixed words, never a crash or a deep copy.
  struct Bad {
    std::string name;
    std::string doc;
    std::string start;
  };
  const Bad bad[] = {
      {"not JSON", "not json", "analysis document unreadable: "},
      {"100,000 deep", deep, "analysis document unreadable: "},
      {"payload not JSON", doc({{"ok", true}, {"payload", "{"}}), "shots answer unreadable: "},
      {"payload 100,000 deep", doc({{"ok", true}, {"payload", deep}}), "shots answer unreadable: "},
  };
  for (const auto& row : bad) {
    const Json entry = track_entry(row.doc, "shots");
    EXPECT_EQ(entry["status"], "failed") << row.name;
    // An analyzer's own failure carries version, if only as null; an entry for unreadable text has
    // no such key.
    EXPECT_FALSE(entry.contains("version")) << row.name;
    EXPECT_EQ(entry["error"].get<std::string>().rfind(row.start, 0), 0u) << row.name << ": " << entry["error"];
  }
}

}  // namespace
}  // namespace marlow::facts
