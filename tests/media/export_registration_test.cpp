// Files an export wrote, registered for the page's upload: the bare path when no upload is
// asked for, null upload keys whenever registration cannot happen, and the export never fails.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>

#include "config/build_options.hpp"
#include "media/editor_local.hpp"
#include "media/media_fixtures.hpp"

using namespace marlow;
using namespace marlow::editor_local;
using core::Json;
namespace fs = std::filesystem;

namespace {

core::Caller main_caller() { return {"main", std::string(build_options::WEB_TARGET) + "/project/7"}; }

// Cut to whole milliseconds like the registry's own stamps. A start time taken from this function
// is therefore never later than the file it was read from.
std::uint64_t modified_ms(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// The complete refusal answer. Comparing whole objects means that a missing key fails the test
// just as an extra one would, so the page can count on all five being there.
const Json NULL_KEYS(const fs::path& p) {
  return Json({{"path", p.string()},
               {"upload_token", nullptr},
               {"upload_bytes", nullptr},
               {"upload_content_type", nullptr},
               {"upload_duration_ms", nullptr}});
}

}  // namespace

TEST(ExportRegistration, WithoutAProjectTheAnswerIsThePath) {
  // The answer is a bare string, not an object. The path does not exist and the second caller
  // would be refused elsewhere, so without a project neither the disk nor the caller matters.
  EXPECT_EQ(export_answer_for(std::nullopt, main_caller(), "/x/out.mp4", 0), Json("/x/out.mp4"));
  EXPECT_EQ(export_answer_for(std::nullopt, {"other", ""}, "/x/out.mp4", 0), Json("/x/out.mp4"));
}

TEST(ExportRegistration, AnAudioExportIsRegisteredWithItsFacts) {
  testkit::TempDir d;
  const fs::path out = media_test::make_media(d / "mix.m4a", {"-f", "lavfi", "-i", "sine=d=2", "-c:a", "aac"});
  const Json a = export_answer_for(std::string("exports"), main_caller(), out.string(), modified_ms(out));
  ASSERT_TRUE(a["upload_token"].is_string()) << a;
  // The answer repeats the path as it was passed in, while the registry entry below holds the
  // resolved one.
  EXPECT_EQ(a["path"], out.string());
  EXPECT_EQ(a["upload_content_type"], "audio/mp4");
  EXPECT_EQ(a["upload_bytes"], fs::file_size(out));
  // AAC is coded in whole frames with some padding, so the length comes out near 2000 ms and not
  // exactly on it.
  EXPECT_NEAR(a["upload_duration_ms"].get<double>(), 2000, 60);
  auto entry = find("exports", a["upload_token"].get<std::string>());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->path, fs::canonical(out).string());

  // Written again to the same path: the same token, the new size.
  media_test::make_media(out, {"-f", "lavfi", "-i", "sine=d=3", "-c:a", "aac"});
  // The start time is read again because the file has been rewritten. The path is the same, so the
  // store refreshes its entry and the page's token stays valid.
  const Json again = export_answer_for(std::string("exports"), main_caller(), out.string(), modified_ms(out));
  EXPECT_EQ(again["upload_token"], a["upload_token"]);
  EXPECT_EQ(again["upload_bytes"], fs::file_size(out));
  std::lock_guard lock(global_store().lock());
  global_store().release("exports", {a["upload_token"].get<std::string>()});
}

TEST(ExportRegistration, WhatCannotBeRegisteredLeavesTheUploadKeysNull) {
  testkit::TempDir d;
  const fs::path out = media_test::make_media(d / "cut.mp4", {"-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac"});
  testkit::write_file(d / "notes.txt", "x");
  testkit::write_file(d / "broken.mp4", std::string(3000, 'z'));
  const std::uint64_t written = modified_ms(out);
  const std::string target = build_options::WEB_TARGET;
  // Each row has one thing wrong and the rest in order. 2001 ms is the first age beyond the
  // allowance of 2000. The last three rows start at 0, so that the age check cannot be what
  // refuses them.
  struct Row {
    const char* what;
    std::optional<std::string> project;
    core::Caller caller;
    fs::path path;
    std::uint64_t started;
  } rows[] = {
      {"bad project id", std::string("no spaces"), main_caller(), out, written},
      {"empty project id", std::string(), main_caller(), out, written},
      {"another window", std::string("p"), {"studio", target + "/"}, out, written},
      {"another origin", std::string("p"), {"main", "https://evil.example/"}, out, written},
      {"older than the export", std::string("p"), main_caller(), out, written + 2001},
      {"not media", std::string("p"), main_caller(), d / "notes.txt", 0},
      {"refused by the preflight", std::string("p"), main_caller(), d / "broken.mp4", 0},
      {"gone", std::string("p"), main_caller(), d / "missing.mp4", 0},
  };
  for (const auto& r : rows)
    EXPECT_EQ(export_answer_for(r.project, r.caller, r.path.string(), r.started), NULL_KEYS(r.path)) << r.what;
  {
    // Null keys alone would not show that nothing was stored; the list of the project has to be
    // empty too.
    std::lock_guard lock(global_store().lock());
    EXPECT_TRUE(global_store().list("p").empty());
  }
  // Modified exactly two seconds before the export began still counts as its own.
  const Json edge = export_answer_for(std::string("p"), main_caller(), out.string(), written + 2000);
  EXPECT_TRUE(edge["upload_token"].is_string()) << edge;
  // The one accepted export is taken out again, since the global store carries over to the tests
  // that follow.
  std::lock_guard lock(global_store().lock());
  global_store().release("p", {edge["upload_token"].get<std::string>()});
}

TEST(ExportRegistration, TheFreshnessRefusalNamesTheFile) {
  testkit::TempDir d;
  const fs::path out = media_test::make_tone(d / "late.wav");
  Store store;
  // The start lies 5000 ms after the file's time, well past the 2000 allowed. The file itself is a
  // good WAV, so its age is the only ground for refusal.
  auto r = register_export(store, "p", out.string(), modified_ms(out) + 5000, "ffprobe");
  ASSERT_TRUE(std::holds_alternative<NotAdded>(r));
  EXPECT_EQ(std::get<NotAdded>(r).name, "late.wav");
  EXPECT_EQ(std::get<NotAdded>(r).code, "file_changed");
  EXPECT_EQ(std::get<NotAdded>(r).sentence, "this file is not the one the export just wrote");
  // The refusal leaves the store untouched, with no entry to clean up.
  EXPECT_EQ(store.size(), 0u);
  // A clock far ahead of any file never overflows into acceptance.
  r = register_export(store, "p", out.string(), UINT64_MAX, "ffprobe");
  EXPECT_TRUE(std::holds_alternative<NotAdded>(r));
}
