// The analyze commands through marlow-ipc: the real dispatcher's argument decoding, the grant
// table and the media facts gate in a child process.
#include <gtest/gtest.h>

#include "config/build_options.hpp"
#include "core/json.hpp"
#include "facts/editor_facts.hpp"
#include "facts/public_clip.hpp"
#include "support/loopback_http.hpp"
#include "support/testkit.hpp"

namespace marlow::facts {
namespace {

using core::Json;

// A lavfi clip from a server the fetch takes for a public one, through the real spine.
TEST(FactsThroughIpc, AnalysesAClipThenAnswersFromItsRecord) {
  // The one home spans all three child runs below, so the second and third can read the record the
  // first one stored. Being declared first, it is also destroyed last.
  testkit::ScopedHome home;
  facts_test::PublicClip served;
  ASSERT_TRUE(served.made());
  const std::string& port = served.port();
  // The page must lie under WEB_TARGET for the command to be granted; the last test shows a page
  // from another origin refused.
  const std::string page = std::string(build_options::WEB_TARGET) + "/project/1";
  // The server's port is known only at run time, so it is spliced between two raw strings. The
  // same args serve both analyze calls, so the second asks for the same media, key and view.
  const std::string args = R"({"projectId":"p-1","mediaId":"m-1","key":"clip","url":"http://media.example.com:)" +
                           port + R"(/clip.mp4","viewMs":[0,1000]})";

  // Settled, so that the fills the answer launched have landed before the next call looks.
  auto first = testkit::ipc("editor_analyze", args, {"main", page}, {"--settle", "600"});
  ASSERT_EQ(first.exit_code, 0) << first.raw.substr(0, 2000);
  EXPECT_EQ(first.value["state"], "ready");
  EXPECT_EQ(first.value["stored"], false);
  EXPECT_EQ(first.value["duration_ms"], 1000);
  EXPECT_EQ(first.value["tracks"]["shots"], "ok");
  // One track's failure does not fail the command: the exit code is still 0 and the state still
  // "ready" with transcribe failed and semantics skipped.
  EXPECT_EQ(first.value["tracks"]["transcribe"], "failed") << "no speech model here: the spine's words";
  EXPECT_EQ(first.value["tracks"]["semantics"], "skipped");
  std::vector<std::string> own;
  for (const auto& e : first.events) {
    EXPECT_EQ(e["stage"], "editor-analyze") << e;
    EXPECT_EQ(e["media_id"], "m-1") << e;
    // Progress events are left out because their number may vary, and events with a "name" are not
    // counted as the run's own. What remains is the order of phases: start, track and so on, then
    // done.
    if (e["phase"] != "progress" && e.value("stage", "") == "editor-analyze" && !e.contains("name")) {
      own.push_back(e["phase"].get<std::string>());
    }
  }
  // At least three entries keep own[1] in bounds and make the first, second and last different
  // events. This has to be an ASSERT, since the lines below would otherwise index a short vector.
  ASSERT_GE(own.size(), 3u) << first.raw.substr(0, 2000);
  EXPECT_EQ(own.front(), "start");
  EXPECT_EQ(own[1], "track");
  EXPECT_EQ(own.back(), "done");
  EXPECT_EQ(first.events.back()["tracks"], first.value["tracks"]);

  auto again = testkit::ipc("editor_analyze", args, {"main", page});
  ASSERT_EQ(again.exit_code, 0) << again.raw.substr(0, 2000);
  EXPECT_EQ(again.value["stored"], true);
  for (const auto& [track, status] : first.value["tracks"].items()) {
    // A track that was "missing" in the first answer may have been filled since, so its status may
    // differ now. Any other status must come back unchanged.
    if (status != "missing") {
      EXPECT_EQ(again.value["tracks"][track], status) << track;
    }
  }
  EXPECT_TRUE(again.events.empty());

  auto record = testkit::ipc("editor_analysis_get", R"({"projectId":"p-1","mediaId":"m-1"})", {"main", page});
  ASSERT_EQ(record.exit_code, 0) << record.raw.substr(0, 2000);
  EXPECT_EQ(record.value["kind"], "media_facts");
  // The equal hash ties the stored record to the same source bytes the first answer described.
  EXPECT_EQ(record.value["source_sha256"], first.value["source_sha256"]);
  EXPECT_TRUE(is_current(record.value));
}

// The background fills land before a settled marlow-ipc runs its exit hooks.
TEST(FactsThroughIpc, SettledFillsWriteWhatTheFileHas) {
  testkit::ScopedHome home;
  testkit::TempDir dir;
  // Two seconds at 10 frames a second make 20 small frames. No audio input is given, so the file
  // has a picture and no sound.
  const auto made =
      testkit::run_ffmpeg({"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2",
                           "-pix_fmt", "yuv420p", (dir / "picture.mp4").string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string picture = testkit::read_file(dir / "picture.mp4");
  const std::string notes = "plain text, neither picture nor sound\n";
  // The handler holds picture and notes by reference, so both must be declared before the server
  // to outlive it. Both paths end in .mp4, so only the bytes tell the text from the video.
  testkit::LoopbackHttp server([&](const testkit::SeenRequest& req, testkit::HttpConnection& c) {
    const std::string* body = req.target == "/picture.mp4" ? &picture : req.target == "/notes.mp4" ? &notes : nullptr;
    // The cast makes this return void, to match the lambda's other path, which returns nothing.
    if (!body) return (void)c.respond(404, {{"Content-Length", "0"}}, "");
    c.respond(200, {{"Content-Length", std::to_string(body->size())}}, *body);
  });
  const std::string port = std::to_string(server.port());
  // The map reads host:port:host:port, so requests for the public name reach the loopback server
  // while the URL keeps that name. It must be set before the first child starts.
  testkit::ScopedEnv map("MARLOW_TEST_CONNECT_TO", "media.example.com:" + port + ":127.0.0.1:" + port);
  const std::string page = std::string(build_options::WEB_TARGET) + "/project/1";
  // For example, args("m-pic", "picture.mp4") gives media id m-pic with key picture.mp4. No viewMs
  // is passed, so these runs also show that it may be left out.
  const auto args = [&](const std::string& media, const std::string& file) {
    return R"({"projectId":"p-1","mediaId":")" + media + R"(","key":")" + file +
           R"(","url":"http://media.example.com:)" + port + "/" + file + R"("})";
  };
  const auto record_of = [&](const std::string& media) {
    auto got =
        testkit::ipc("editor_analysis_get", R"({"projectId":"p-1","mediaId":")" + media + R"("})", {"main", page});
    // This must be EXPECT: ASSERT returns void, which a lambda returning a value cannot do.
    EXPECT_EQ(got.exit_code, 0) << got.raw.substr(0, 2000);
    return got.value;
  };

  // Neither stream: every background track is written skipped by the run itself; nothing is left
  // for a fill to start.
  auto none = testkit::ipc("editor_analyze", args("m-none", "notes.mp4"), {"main", page}, {"--settle", "600"});
  ASSERT_EQ(none.exit_code, 0) << none.raw.substr(0, 2000);
  const Json none_record = record_of("m-none");
  for (auto track : BACKGROUND_TRACKS) {
    const Json* entry = at(none_record, {"tracks", track});
    ASSERT_TRUE(entry) << track;
    EXPECT_EQ((*entry)["status"], "skipped") << track;
    // rfind with position 0 tests only the start of the string, so the detail after the colon may
    // vary.
    EXPECT_EQ((*entry)["reason"].get<std::string>().rfind("the file could not be read: ", 0), 0u) << *entry;
  }

  // Picture only: the measured tracks that read a picture are filled; the sound tracks were skipped.
  auto first = testkit::ipc("editor_analyze", args("m-pic", "picture.mp4"), {"main", page}, {"--settle", "600"});
  ASSERT_EQ(first.exit_code, 0) << first.raw.substr(0, 2000);
  // The answer is a snapshot taken before the fills, while the record read below is taken after
  // them: pixelprobe goes from "missing" here to "ok" there.
  EXPECT_EQ(first.value["tracks"]["pixelprobe"], "missing") << "answered before the fills";
  const Json record = record_of("m-pic");
  for (auto track : {"pixelprobe", "picture_facts", "motion_facts", "conform_facts"}) {
    const Json* status = at(record, {"tracks", track, "status"});
    ASSERT_TRUE(status) << track << " was not filled: " << first.raw.substr(0, 3000);
    // Any status but "skipped" passes here, so a fill that ran and failed still counts as run.
    // Only pixelprobe is held to "ok", below.
    EXPECT_NE(*status, "skipped") << track;
  }
  EXPECT_EQ(record["tracks"]["pixelprobe"]["status"], "ok") << record["tracks"]["pixelprobe"];
  EXPECT_EQ(record["tracks"]["sonoprobe"]["reason"], "the file has no audio");
  EXPECT_EQ(record["tracks"]["speakers"]["reason"], "the file has no audio");
  EXPECT_TRUE(track_absent(record, "descriptions")) << "no vision model here: nothing is queued";
  EXPECT_TRUE(is_current(record));

  // A second analyze answers from the filled record and starts nothing more.
  auto again = testkit::ipc("editor_analyze", args("m-pic", "picture.mp4"), {"main", page}, {"--settle", "600"});
  EXPECT_EQ(again.value["stored"], true);
  EXPECT_EQ(again.value["tracks"]["pixelprobe"], "ok");
  // Comparing whole records catches any rewrite by the second run, which was given the same time
  // to settle.
  EXPECT_EQ(record_of("m-pic"), record);
}

TEST(FactsThroughIpc, AnswersRefusalsAndTheStoredRecord) {
  // A fresh home means the first row finds no record and gets null, not an error.
  testkit::ScopedHome home;
  const std::string page = std::string(build_options::WEB_TARGET) + "/project/1";
  // As long as one argument of a child's command line may be.
  const std::string big_key(120000, 'k');
  struct Row {
    std::string name;
    std::string cmd;
    std::string args;
    std::string page;
    std::string window;
    // In these rows 0 means answered, 1 refused or failed, and 2 arguments that did not parse.
    // 1e400 overflows a double, so it gives 2, while a reversed viewMs parses and gives 1.
    int exit_code;
    Json answer;  // a string: the answer starts with it
  };
  // The origin and window rows repeat the arguments of the first two rows, which succeed, so only
  // the page or window can cause the refusal. The long key gets as far as the fetch, so its length
  // alone is not refused.
  const Row rows[] = {
      {"never analysed", "editor_analysis_get", R"({"projectId":"p","mediaId":"m"})", page, "main", 0, nullptr},
      {"cancel with nothing running", "editor_analyze_cancel", "{}", page, "main", 0, nullptr},
      {"a 65-character id", "editor_analysis_get", R"({"projectId":"p","mediaId":")" + std::string(65, 'm') + "\"}",
       page, "main", 1, "invalid project or media id"},
      {"an id with a newline", "editor_analyze",
       R"({"projectId":"p\n","mediaId":"m","key":"k","url":"http://127.0.0.1:9/x"})", page, "main", 1,
       "invalid project or media id"},
      {"another origin", "editor_analysis_get", R"({"projectId":"p","mediaId":"m"})", "https://elsewhere.example/",
       "main", 1, ""},
      {"another window", "editor_analyze_cancel", "{}", page, "trimhall", 1, ""},
      {"viewMs a string", "editor_analyze",
       R"({"projectId":"p","mediaId":"m","key":"k","url":"http://127.0.0.1:9/x","viewMs":"0,1"})", page, "main", 1,
       "viewMs: [fromMs, toMs], 0 to 86400000, in order"},
      {"viewMs reversed", "editor_analyze",
       R"({"projectId":"p","mediaId":"m","key":"k","url":"http://127.0.0.1:9/x","viewMs":[5,4]})", page, "main", 1,
       "viewMs: [fromMs, toMs], 0 to 86400000, in order"},
      {"viewMs 1e400", "editor_analyze",
       R"({"projectId":"p","mediaId":"m","key":"k","url":"http://127.0.0.1:9/x","viewMs":[0,1e400]})", page, "main", 2,
       "unparsed"},
      {"key missing", "editor_analyze", R"({"projectId":"p","mediaId":"m","url":"u"})", page, "main", 1,
       "command editor_analyze missing required key key"},
      {"a 120 kB key, unreachable source", "editor_analyze",
       R"({"projectId":"p","mediaId":"m","key":")" + big_key + R"(","url":"http://127.0.0.1:9/x"})", page, "main", 1,
       "source unavailable: "},
      {"a file: url", "editor_analyze", R"({"projectId":"p","mediaId":"m","key":"k2","url":"file:///etc/passwd"})",
       page, "main", 1, "source unavailable: "},
  };
  for (const auto& row : rows) {
    auto got = testkit::ipc(row.cmd, row.args, {row.window, row.page});
    EXPECT_EQ(got.exit_code, row.exit_code) << row.name << ": " << got.raw.substr(0, 400);
    if (row.answer.is_string()) {
      // ASSERT, because get<std::string>() throws on a value that is not a string. A failure here
      // ends the test and leaves the remaining rows unrun.
      ASSERT_TRUE(got.value.is_string()) << row.name << ": " << got.raw.substr(0, 400);
      EXPECT_EQ(got.value.get<std::string>().rfind(row.answer.get<std::string>(), 0), 0u)
          << row.name << ": " << got.value.get<std::string>().substr(0, 400);
    } else {
      // A null answer is compared whole, so an empty object or string would not pass for it.
      EXPECT_EQ(got.value, row.answer) << row.name << ": " << got.raw.substr(0, 400);
    }
  }
}

}  // namespace
}  // namespace marlow::facts
