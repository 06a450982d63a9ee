// marlow-ipc, the command-line caller of the real permission check and dispatcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/build_options.hpp"
#include "core/json.hpp"
#include "shell/command_table.hpp"
#include "support/recorded_answers.hpp"
#include "support/testkit.hpp"

using namespace marlow;

namespace {

using testkit::ipc;

}  // namespace

TEST(MarlowIpc, ListsTheCommandTable) {
  testkit::ScopedHome home;
  auto r = ipc({"--list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream lines(r.out);
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cols;
    std::istringstream fields(line);
    for (std::string c; std::getline(fields, c, '\t');) cols.push_back(c);
    ASSERT_EQ(cols.size(), 4u) << line;
    names.push_back(cols[0]);
    if (cols[0] == "kv_put") {
      EXPECT_EQ(line, "kv_put\tmain\tkv_cache\t-");
    }
    if (cols[0] == "cache_read_file") {
      EXPECT_EQ(cols[1] + " " + cols[3], "blocking editor");
    }
  }
  // Every command of the table, each once, in name order.
  auto table = dispatcher::command_names();
  std::sort(table.begin(), table.end());
  EXPECT_EQ(names, table);
}

TEST(MarlowIpc, CallsThroughThePermissionCheckAndPrintsEvents) {
  testkit::ScopedHome home;
  auto titled = ipc({"surface_title_set", R"({"project":"Pilot"})"});
  EXPECT_EQ(titled.exit_code, 0) << titled.err;
  EXPECT_EQ(titled.out, "null\n");

  auto remote = ipc({"kv_get", "{}", "--url", std::string(build_options::WEB_TARGET) + "/x"});
  EXPECT_EQ(remote.exit_code, 1);
  EXPECT_EQ(remote.out, "\"Command kv_get not allowed by ACL\"\n");

  auto help = ipc({"surface_title_set", "{}", "--window", "help"});
  EXPECT_EQ(help.out, "\"Command surface_title_set not allowed by ACL\"\n");

  auto emitted = ipc({"plugin:event|emit", R"({"event":"page-ready","payload":{"stage":"x"}})"});
  EXPECT_EQ(emitted.exit_code, 0) << emitted.err;
  EXPECT_NE(emitted.err.find("event * page-ready {\"stage\":\"x\"}\n"), std::string::npos) << emitted.err;

  auto bad = ipc({"surface_title_set", R"({"project":-1})"});
  EXPECT_EQ(
      bad.out,
      "\"invalid args `project` for command `surface_title_set`: invalid type: integer `-1`, expected a string\"\n");
}

// What a page's promise is rejected with, row by row, through the real grants, dispatcher and
// caller check: the sentence as a JSON string (the shell's refusals, the argument readers' and most
// owners'), or the owner's refusal record as that object with its keys in the owner's order (the
// local media, editing-job and facts-digest commands). The page tests feed the recorded ones.
TEST(MarlowIpc, EachRejectionReachesThePageInItsCommandsShape) {
  testkit::ScopedHome home;
  const std::string editor = std::string(build_options::WEB_TARGET) + "/project/1";
  const std::string ids = "project_id is not 1 to 64 of A-Z, a-z, 0-9, - and _";
  const struct {
    const char* what;
    std::vector<std::string> call;
    core::Json rejection;
    const char* recorded = nullptr;  // tests/fixtures/native-answers/<this>.json
  } rows[] = {
      {"an owner's sentence",
       {"export_reveal", R"({"id":"nope"})", "--window", "studio", "--url", "marlow://localhost/studio.html"},
       "that export is not in the list any more",
       "export_reveal.rejected"},
      {"an owner's sentence on the editor page",
       {"editor_reading_start", R"({"projectId":"p","token":")" + std::string(31, 'a') + R"("})", "--url", editor},
       "local reading: no such file"},
      {"a local media refusal",
       {"editor_local_list", R"({"projectId":"bad id"})", "--url", editor},
       core::Json{{"code", "bad_id"}, {"field", "project_id"}, {"sentence", "local media: " + ids}},
       "editor_local_list.rejected"},
      {"an editing-job refusal",
       {"editor_multicam_status", R"({"projectId":"bad id","jobId":"j"})", "--url", editor},
       core::Json{{"code", "bad_id"}, {"field", "project_id"}, {"sentence", "multicam: " + ids}}},
      {"a facts digest refusal",
       {"editor_facts_digest", R"({"projectId":"bad id","clips":[]})", "--url", editor},
       core::Json{
           {"code", "bad_id"}, {"field", "projectId"}, {"sentence", "clip facts: projectId is not a project id"}}},
      {"the grants' refusal", {"kv_get", "{}", "--url", editor}, "Command kv_get not allowed by ACL"},
      {"an unknown command",
       {"plugin:tray|new", "{}", "--url", "marlow://localhost/index.html"},
       "Command plugin:tray|new not found"},
      {"a record command's missing argument",
       {"editor_local_list", "{}", "--url", editor},
       "command editor_local_list missing required key projectId"},
      {"a record command's mistyped argument",
       {"editor_multicam_status", R"({"projectId":5,"jobId":"j"})", "--url", editor},
       "invalid args `projectId` for command `editor_multicam_status`: invalid type: integer `5`, expected a string"},
      {"arguments that are no map",
       {"editor_facts_digest", "[1]", "--url", editor},
       "invalid args for command `editor_facts_digest`: invalid type: a sequence, expected a map"},
  };
  for (const auto& row : rows) {
    auto r = ipc(row.call);
    EXPECT_EQ(r.exit_code, 1) << row.what << ": " << r.err;
    EXPECT_EQ(r.out, core::dump_compact(row.rejection) + "\n") << row.what;
    if (row.recorded) testkit::expect_recorded_shape(row.recorded, r.out, {});
  }
}

// The feature switches as a local page reads them: a JSON string holding the object, and a boolean.
TEST(MarlowIpc, AnswersTheFeatureSwitchesFromItsEnvironment) {
  testkit::ScopedHome home;
  auto flags = ipc({"desktop_feature_flags", "{}"}, {{"TRIMHALL_BASIC", "off"}, {"EPISODE_RECIPE", " Yes "}});
  EXPECT_EQ(flags.exit_code, 0) << flags.err;
  EXPECT_EQ(flags.out, "\"{\\\"episode_recipe\\\":true,\\\"trimhall_basic\\\":false}\"\n");
  auto spine = ipc({"perception_spine_enabled", "{}"}, {{"PERCEPTION_SPINE", "no"}});
  EXPECT_EQ(spine.exit_code, 0) << spine.err;
  EXPECT_EQ(spine.out, "false\n");
}

// The three sound passes reach their scripts with the arguments the page names (here shell
// scripts standing in for node); the answer is the script's text.
TEST(MarlowIpc, RunsTheStudioPassesWithThePagesArguments) {
  testkit::ScopedHome home;
  testkit::TempDir res;
  std::filesystem::create_directories(res.path() / "sidecar");
  struct Row {
    std::string command, args, script, marker;
  };
  const std::vector<Row> rows = {
      {"studio_finish_pass", R"({"planJson":"{}","mode":"ab","regionStartS":1.5,"regionS":3})", "finish_studio.mjs",
       "__MARLOW_FINISH_STUDIO__"},
      {"studio_mix_timeline", R"({"planJson":"{}"})", "mix_timeline.mjs", "__TRIMHALL_MIX__"},
      {"studio_master_measure", R"({"programJson":"not json"})", "master_measure.mjs", "__TRIMHALL_MASTER_MEASURE__"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    // The answer carries the arguments after the script's path, so the test sees what it was given.
    testkit::write_file(res.path() / "sidecar" / row.script,
                        "printf '" + row.marker + "{\"ok\":true,\"n\":%s,\"r\":\"%s\"}\\n' \"$#\" \"$8\"\n");
    auto r =
        ipc({row.command, row.args}, {{"TRIMHALL_RES_DIR", res.path().string()}, {"TRIMHALL_NODE_BIN", "/bin/sh"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The finish's ten: --plan P --mode ab --out D --region-start 1.5 --region-s 3.
    const bool finish = row.command == "studio_finish_pass";
    EXPECT_EQ(r.out, std::string("\"{\\\"ok\\\":true,\\\"n\\\":") + (finish ? "10" : "2") + ",\\\"r\\\":\\\"" +
                         (finish ? "1.5" : "") + "\\\"}\"\n");
  }
  auto bad = ipc({"studio_mix_timeline", R"({"planJson":"[1]"})"}, {{"TRIMHALL_RES_DIR", res.path().string()}});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out, "\"mix plan must be a JSON object\"\n");
}

TEST(MarlowIpc, RefusesMalformedUse) {
  testkit::ScopedHome home;
  EXPECT_EQ(ipc({}).exit_code, 2);
  EXPECT_EQ(ipc({"kv_get", "{not json"}).exit_code, 2);
  EXPECT_EQ(ipc({"kv_get", "{}", "--window"}).exit_code, 2);
  // Arguments nested 60,000 deep are refused as text, before anything is built from them.
  const std::string deep = std::string(60000, '[') + std::string(60000, ']');
  auto nested = ipc({"kv_get", "{\"namespace\":" + deep + ",\"key\":\"k\"}"});
  EXPECT_EQ(nested.exit_code, 2) << nested.err;
  EXPECT_NE(nested.err.find("the JSON nests deeper than 256 levels"), std::string::npos) << nested.err;
}

// A path a page names reaches the system as a C string, which ends at the first NUL byte: a name
// holding one would be read as the file named before it. Every such argument is refused by
// sentence before its owner runs, through the real grants and dispatcher.
TEST(MarlowIpc, APathHoldingANulByteIsRefusedBeforeItsOwnerRuns) {
  testkit::ScopedHome home;
  const auto wav = home.home() / "tone.wav";
  testkit::ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=0.3", wav.string()});
  const std::string nul_wav = core::dump_compact(core::Json(wav.string() + std::string("\0.txt", 5)));
  const std::string editor = std::string(build_options::WEB_TARGET) + "/project/1";
  struct Row {
    std::string command, args, key;
    std::optional<std::string> url;
  };
  const std::vector<Row> rows = {
      {"studio_peaks", R"({"path":)" + nul_wav + R"(,"peakCount":10})", "path", std::nullopt},
      {"trimhall_probe_media", R"({"path":)" + nul_wav + "}", "path", std::nullopt},
      {"trimhall_ingest_preflight", R"({"path":)" + nul_wav + "}", "path", std::nullopt},
      {"analyze_audio_perception", R"({"path":)" + nul_wav + "}", "path", std::nullopt},
      {"save_to_downloads", R"({"filename":"notes\u0000.txt","b64":"aGk="})", "filename", editor},
  };
  for (const auto& r : rows) {
    auto a = ipc(r.command, r.args, {"main", r.url});
    EXPECT_EQ(a.exit_code, 1) << r.command << ": " << a.raw;
    EXPECT_EQ(a.value, core::Json(fmt::format("invalid args `{}` for command `{}`: a path may not hold a NUL byte",
                                              r.key, r.command)))
        << r.command << ": " << a.raw;
  }
  // Nothing was saved under the name before the NUL.
  EXPECT_FALSE(std::filesystem::exists(home.home() / "Downloads" / "notes"));
}

// Every answer a page of ours reads, as the real program gives it on a fresh home (signed out,
// no helper downloads): the page tests feed these recordings to the pages, and each is held here
// to the shape the command answers today. A command's answer that depends on what this machine
// holds (a network sign-in, a speech model, the face reader, a window's media listener) is left
// to its owner's tests.
TEST(MarlowIpc, EveryAnswerAPageReadsIsRecorded) {
  testkit::ScopedHome home;
  const auto tone = home.home() / "tone.wav";
  testkit::ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=1", tone.string()});
  const std::string wav = core::dump_compact(core::Json(tone.string()));
  const std::vector<std::string> studio = {"--window", "studio", "--url", "marlow://localhost/studio.html"};
  const std::vector<std::string> trimhall = {"--window", "trimhall", "--url", "marlow://localhost/trimhall.html"};
  const std::vector<std::string> diagnostics = {"--window", "diagnostics", "--url",
                                                "marlow://localhost/diagnostics.html"};
  const auto on = [](std::vector<std::string> call, const std::vector<std::string>& page) {
    call.insert(call.end(), page.begin(), page.end());
    return call;
  };
  const struct {
    const char* recorded;  // tests/fixtures/native-answers/<this>.json
    std::vector<std::string> call;
  } rows[] = {
      // The stored value, once a put stored it (the last call's answer is the recording).
      {"kv_get", on({"kv_put", R"({"namespace":"studio-prefs","key":"k","value":"1"})", "--then", "kv_get",
                     R"({"namespace":"studio-prefs","key":"k"})"},
                    studio)},
      {"plugin_app_version", on({"plugin:app|version", "{}"}, studio)},
      {"crash_log_person", on({"crash_log_person", "{}"}, studio)},
      {"machine_profile", {"machine_profile", "{}"}},
      {"diagnostics_snapshot", on({"diagnostics_snapshot", "{}"}, diagnostics)},
      {"desktop_feature_flags", on({"desktop_feature_flags", "{}"}, studio)},
      {"perception_spine_enabled", on({"perception_spine_enabled", "{}"}, studio)},
      {"who_am_i", on({"who_am_i", "{}"}, studio)},
      {"session_pair_poll", on({"session_pair_poll", "{}"}, studio)},
      // The sound service's answers signed out: its report with the reason it did nothing.
      {"sound_target_get", on({"sound_target_get", "{}"}, studio)},
      {"sound_target_set.not_paired", on({"sound_target_set", R"({"target":null})"}, studio)},
      {"sound_nominate.not_paired", on({"sound_nominate", R"({"args":{"nominations":[]}})"}, studio)},
      {"sound_place.not_paired", on({"sound_place", R"({"ops":[]})"}, studio)},
      {"sound_refresh_urls.not_paired", on({"sound_refresh_urls", R"({"eventIds":[1]})"}, studio)},
      {"sound_fetch_to_cache.not_paired",
       on({"sound_fetch_to_cache", R"({"key":"k","url":"http://127.0.0.1:9/x.wav"})"}, studio)},
      {"trimhall_runtime_status", on({"trimhall_runtime_status", "{}"}, trimhall)},
      {"trimhall_pick_media", on({"trimhall_pick_media", "{}", "--panel", tone.string()}, trimhall)},
      {"trimhall_pick_media_multi",
       on({"trimhall_pick_media_multi", R"({"purpose":"import"})", "--panel", tone.string()}, studio)},
      {"export_destination",
       on({"export_destination", R"({"mode":"auto","suggestedName":"Pilot","ext":"m4a"})"}, studio)},
      {"export_audio_m4a", on({"export_audio_m4a", R"({"wavPath":)" + wav + R"(,"outFilename":"Pilot.m4a"})"}, studio)},
      {"studio_write_audio_chunk",
       on({"studio_write_audio_chunk", R"({"token":"recorded","b64":"AAAA","append":false})"}, studio)},
      {"studio_peaks", on({"studio_peaks", R"({"path":)" + wav + R"(,"peakCount":4})"}, studio)},
      {"analyze_audio_perception", on({"analyze_audio_perception", R"({"path":)" + wav + "}"}, studio)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.recorded);
    auto r = ipc(row.call);
    EXPECT_EQ(r.exit_code, 0) << r.raw;
    const auto last = r.out.find_last_of('\n', r.out.size() >= 2 ? r.out.size() - 2 : 0);
    const std::string answer = last == std::string::npos ? r.out : r.out.substr(last + 1);
    testkit::expect_recorded_shape(row.recorded, answer, {home.home().string()});
  }
}
