// Clip transcription end to end below the page: the clip fetched from a loopback server into the
// cache, the spine's transcribe analyzer run through a stand-in sidecar (a real child), the record
// written, the events, and the heavy-analysis lock around the run.
#include "analysis/editor_transcribe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "config/build_options.hpp"
#include "runtime/resources.hpp"
#include "support/loopback_http.hpp"
#include "support/testkit.hpp"

namespace marlow::editor_transcript {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The marker and the JSON have to be one line, so the raw pieces join without a break, and the
// newline sits in an ordinary literal because a raw one would keep the backslash. The two words
// and 1000 ms are what the tests expect back as word_count and duration_ms.
const std::string ANSWER =
    R"(__TRIMHALL_TRANSCRIBE__ {"ok":true,"model":"base.en","language":"en","duration_ms":1000,)"
    R"("words":[{"text":"hi","start_ms":0,"end_ms":300},{"text":"there","start_ms":300,"end_ms":600}]})"
    "\n";

// Everything one run needs, in folders of its own. Member order matters: the environment members
// read fake.path() while they are built, so fake has to come before them. The server and emit
// callbacks hold this, so a Desk has to stay where it was built.
struct Desk {
  testkit::TempDir res, fake, data, cache;
  testkit::ScopedEnv dir_env{"FAKE_DIR", fake.path().string()};
  testkit::ScopedEnv node_env{"TRIMHALL_NODE_BIN", (fake.path() / "node").string()};
  std::string clip;
  std::unique_ptr<testkit::LoopbackHttp> server;
  // Guards events: a run started on another thread calls emit there while the test thread reads
  // the list.
  std::mutex m;
  std::vector<Json> events;
  TranscribeSetting setting;

  Desk() {
    const fs::path stand_in = testkit::source_dir() / "tests" / "fakes" / "fake_analyzer.sh";
    fs::create_directories(res.path() / "sidecar");
    fs::copy_file(stand_in, res.path() / "sidecar" / "transcribe.mjs");
    fs::copy_file(stand_in, fake.path() / "node");
    const fs::path tone = fake.path() / "tone.m4a";
    // The clip is real audio, a one-second tone made by the ffmpeg that resolve_tool finds, so
    // these tests need a working ffmpeg.
    auto made = testkit::run({runtime::resolve_tool(runtime::FFMPEG_VAR, "ffmpeg"), "-v", "error", "-f", "lavfi", "-i",
                              "sine=frequency=440:duration=1", tone.string()});
    // An ASSERT can't be used in a constructor, because it returns from the function; a failed
    // ffmpeg is recorded here and the set-up goes on.
    EXPECT_EQ(made.exit_code, 0) << made.err;
    clip = testkit::read_file(tone);
    // Answers with the same clip whatever path is asked for, which is why both "/clip.m4a" and
    // "/c.m4a" work. clip is filled before the server starts.
    server = std::make_unique<testkit::LoopbackHttp>([this](const testkit::SeenRequest&, testkit::HttpConnection& c) {
      c.respond(200, {{"Content-Length", std::to_string(clip.size())}, {"Content-Type", "audio/mp4"}}, clip);
    });
    testkit::write_file(fake.path() / "model.bin", "model");
    testkit::write_file(fake.path() / "out", ANSWER);
    setting.data = data.path();
    const fs::path root = cache.path();
    // root is captured by value, so copies of setting carry their own path. As a function
    // returning a Result it can also be swapped for one that fails.
    setting.cache_root = [root]() -> core::Result<fs::path> { return root; };
    setting.resources = res.path();
    setting.speech_model = (fake.path() / "model.bin").string();
    setting.emit = [this](const Json& v) {
      std::lock_guard lk(m);
      events.push_back(v);
    };
  }
  std::size_t starts() const {
    if (!fs::exists(fake.path() / "started")) return 0;
    const auto text = testkit::read_file(fake.path() / "started");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // Hands over the events and leaves the list empty in one locked step, so the next call returns
  // only what was sent since. Tests also call it just to drop the events of a set-up run.
  std::vector<Json> take_events() {
    std::lock_guard lk(m);
    return std::exchange(events, {});
  }
  // The key follows from the media id, "m1" giving "key-m1", so repeated calls for one media ask
  // for the same clip.
  core::Result<TranscribeResult> transcribe(const std::string& media, bool force = false,
                                            std::optional<std::string> url = std::nullopt) {
    return transcribe_in(setting, "proj_1", media, "key-" + media, url.value_or(server->url("/clip.m4a")), force);
  }
  fs::path place(const std::string& media) const { return transcript_path(data.path(), "proj_1", media); }
};

std::vector<std::string> phases(const std::vector<Json>& events) {
  std::vector<std::string> out;
  // An event without a phase becomes "?", which matches no expected name and so fails the
  // comparison instead of vanishing.
  for (const auto& e : events) out.push_back(e.value("phase", "?"));
  return out;
}

// The three runs build on one another: the first fills the store, the second has to be answered
// from it, and the forced one has to replace what it holds.
TEST(EditorTranscribe, RunsOnceStoresAndAnswersFromTheStoreAfter) {
  Desk d;
  auto first = d.transcribe("m1");
  ASSERT_TRUE(first.ok()) << first.error();
  // The 30 characters stop just inside the source_sha256 key, before the hash itself. state coming
  // ahead of source_sha256 shows that this answer keeps its written order, unlike the sorted
  // events and record.
  EXPECT_EQ(core::dump_compact(first->to_json()).substr(0, 30), R"({"state":"ready","source_sha25)");
  EXPECT_EQ(first->word_count, 2u);
  EXPECT_EQ(first->duration_ms, std::optional<std::uint64_t>(1000));
  EXPECT_FALSE(first->cached);
  ASSERT_TRUE(first->source_sha256.has_value());
  // A SHA-256 is 32 bytes, so 64 hex digits.
  EXPECT_EQ(first->source_sha256->size(), 64u);
  EXPECT_EQ(d.starts(), 1u);

  auto events = d.take_events();
  // front and back below need a list that isn't empty, so this one is an ASSERT.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(phases(events).front(), "start");
  EXPECT_EQ(core::dump_compact(events.back()),
            R"({"media_id":"m1","ok":true,"phase":"done","stage":"editor-transcribe","word_count":2})");
  for (const auto& e : events) {
    EXPECT_EQ(e.value("stage", ""), "editor-transcribe") << e;
    EXPECT_EQ(e.value("media_id", ""), "m1") << e;
  }
  EXPECT_GT(events.size(), 2u) << "the spine's progress is forwarded";

  // The record on disk: compact, sorted, read back by the getter.
  const std::string stored = testkit::read_file(d.place("m1"));
  // The match ends right before the creation time, which differs from run to run.
  EXPECT_EQ(stored.rfind(R"({"analyzer":"transcribe@3","created_at_ms":)", 0), 0u) << stored;
  EXPECT_NE(stored.find(R"("project_id":"proj_1","schema":1,)"), std::string::npos);
  EXPECT_NE(stored.find(R"("words":[{"end_ms":300,"start_ms":0,"text":"hi"})"), std::string::npos);
  auto got = transcript_get_in(d.data.path(), "proj_1", "m1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(core::dump_compact(*got), stored);
  // A media without a record is no error: the getter succeeds and holds null.
  EXPECT_TRUE(transcript_get_in(d.data.path(), "proj_1", "m2")->is_null());

  // Again: from the store, no event, nothing started, the server not asked.
  const auto asked = d.server->seen().size();
  auto second = d.transcribe("m1");
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->cached);
  EXPECT_EQ(second->word_count, 2u);
  EXPECT_TRUE(d.take_events().empty());
  EXPECT_EQ(d.starts(), 1u);
  EXPECT_EQ(d.server->seen().size(), asked);

  // force runs the analyzer again and replaces the record.
  testkit::write_file(
      d.fake.path() / "out",
      "__TRIMHALL_TRANSCRIBE__ {\"ok\":true,\"words\":[{\"text\":\"one\",\"start_ms\":0,\"end_ms\":5}]}\n");
  // The new answer has one word where the stored record has two, so a count of 1 can only come
  // from a fresh run. It also has no duration_ms, and the run still succeeds.
  auto forced = d.transcribe("m1", true);
  ASSERT_TRUE(forced.ok()) << forced.error();
  EXPECT_FALSE(forced->cached);
  EXPECT_EQ(forced->word_count, 1u);
  EXPECT_EQ(d.starts(), 2u);
  EXPECT_EQ(phases(d.take_events()).back(), "done");
  EXPECT_EQ((*transcript_get_in(d.data.path(), "proj_1", "m1"))["word_count"], 1);
}

// One good record is stored first. Each row then breaks a single thing, forces a run over that
// record and checks the error, the closing event, the lock and the record's bytes, before the desk
// is put back for the next row.
TEST(EditorTranscribe, FailuresRejectSendFailedAndKeepThePreviousRecord) {
  Desk d;
  ASSERT_TRUE(d.transcribe("m1").ok());
  const std::string before = testkit::read_file(d.place("m1"));
  d.take_events();
  struct Row {
    std::string name;
    std::function<void(Desk&)> arrange;
    std::string url_path;  // empty: a closed port
    std::string error_start;
    std::string note_start;
  };
  const Row rows[] = {
      {"unreachable url", [](Desk&) {}, "", "source unavailable: ", "source unavailable"},
      {"no model file", [](Desk& d) { d.setting.speech_model = (d.fake.path() / "ggml-base.en.bin").string(); },
       "/clip.m4a", "whisper model missing: ", "whisper model missing: "},
      {"the sidecar says ok false",
       [](Desk& d) {
         testkit::write_file(d.fake.path() / "out", "__TRIMHALL_TRANSCRIBE__ {\"ok\":false,\"error\":\"no audio\"}\n");
       },
       "/clip.m4a", "transcription failed: ", "transcription failed: "},
      {"no cache root",
       [](Desk& d) {
         d.setting.cache_root = []() -> core::Result<fs::path> {
           return core::err(std::string("create cache dir /x: denied"));
         };
       },
       "/clip.m4a", "create cache dir /x: denied", "create cache dir /x: denied"},
      {"the record's folder is a file",
       [](Desk& d) {
         // The folder is moved aside, not deleted, because the record in it is compared
         // afterwards. The plain file left under its name makes creating the folder fail.
         fs::rename(d.place("m1").parent_path(), d.fake.path() / "kept");
         testkit::write_file(d.place("m1").parent_path(), "in the way");
       },
       "/clip.m4a", "mkdir ", "mkdir "},
  };
  for (const auto& row : rows) {
    Desk& desk = d;
    const auto saved = desk.setting;
    row.arrange(desk);
    std::string url = row.url_path.empty() ? "http://127.0.0.1:9/clip.m4a" : desk.server->url(row.url_path);
    // force is needed because the stored m1 record would otherwise answer before anything could
    // fail. The key is new for each row, so a clip fetched under an earlier key can't stand in for
    // the one asked for here.
    auto got = transcribe_in(desk.setting, "proj_1", "m1", "another-key-" + row.name, url, true);
    ASSERT_FALSE(got.ok()) << row.name;
    EXPECT_EQ(got.error().rfind(row.error_start, 0), 0u) << row.name << ": " << got.error();
    const auto events = desk.take_events();
    EXPECT_EQ(phases(events).front(), "start") << row.name;
    ASSERT_EQ(phases(events).back(), "failed") << row.name;
    EXPECT_EQ(events.back().value("note", "").rfind(row.note_start, 0), 0u) << row.name << ": " << events.back();
    // A failure that kept the lock would leave the next row's run waiting for good.
    EXPECT_FALSE(single_flight().held()) << row.name;
    desk.setting = saved;
    testkit::write_file(desk.fake.path() / "out", ANSWER);
    // True only after the row that put a file in the folder's place. The file has to go before the
    // rename, and both before the record is read below.
    if (fs::is_regular_file(desk.place("m1").parent_path())) {
      fs::remove(desk.place("m1").parent_path());
      fs::rename(desk.fake.path() / "kept", desk.place("m1").parent_path());
    }
    EXPECT_EQ(testkit::read_file(desk.place("m1")), before) << row.name;
  }
}

TEST(EditorTranscribe, IdsAreCheckedFirst) {
  Desk d;
  // Too long, empty, a space, a path upwards, a leading dash with a newline, and a letter outside
  // ASCII. Each is tried as the media id of a run and as the project id of a read, so both
  // positions are covered.
  for (const std::string& bad : {std::string(65, 'a'), std::string(), std::string("a b"), std::string("../m"),
                                 std::string("-m\n"), std::string("caf\xc3\xa9")}) {
    auto got = d.transcribe(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "invalid project or media id");
    auto read = transcript_get_in(d.data.path(), bad, "m1");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), "invalid project or media id");
  }
  // Other failures still send "start" and "failed". A bad id is turned away before that: no event,
  // no child process and no folder made from the id.
  EXPECT_TRUE(d.take_events().empty());
  EXPECT_EQ(d.starts(), 0u);
  EXPECT_FALSE(fs::exists(d.data.path() / "projects"));
}

TEST(EditorTranscribe, StoredRecordAnsweredWhileARunHoldsTheLockAndRunsWaitTheirTurn) {
  Desk d;
  ASSERT_TRUE(d.transcribe("m1").ok());
  d.take_events();
  // Taken on the test's own thread. If the stored record were looked up only after locking, the
  // next call would wait for a lock that this thread never gets to release.
  auto held = single_flight().lock();
  // The stored record: answered at once, though the lock is held.
  auto fast = d.transcribe("m1");
  ASSERT_TRUE(fast.ok());
  EXPECT_TRUE(fast->cached);
  // A new media waits for the lock, then runs.
  auto waiting = std::async(std::launch::async, [&] { return d.transcribe("m2"); });
  // Keep these two checks as EXPECT. An ASSERT would return while held still has the lock, and
  // waiting, destroyed first, would block on a run that can't proceed.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // The timeout alone could also mean a slow run. No event at all shows that not even "start" is
  // sent before the lock is won.
  EXPECT_TRUE(d.take_events().empty());
  // Has to come before get(), which otherwise waits on a run that waits on this lock.
  held.release();
  auto after = waiting.get();
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(phases(d.take_events()).back(), "done");
}

// The same through marlow-ipc: the real permission check and dispatcher in a child process,
// called from the editor's origin, with the tools found the way the program finds them.
testkit::IpcAnswer from_page(const std::string& cmd, const Json& args, const std::string& page) {
  // The label is fixed to "main", so the page address is the only part of the caller that a test
  // can vary.
  return testkit::ipc(cmd, core::dump_compact(args), {"main", page});
}

TEST(EditorTranscribeThroughIpc, FromTheEditorOrigin) {
  testkit::ScopedHome home;
  Desk d;
  testkit::ScopedEnv res("TRIMHALL_RES_DIR", d.res.path().string());
  testkit::ScopedEnv model("TRIMHALL_WHISPER_MODEL", d.setting.speech_model);
  const std::string page = std::string(build_options::WEB_TARGET) + "/project/1";
  const Json args = {{"projectId", "proj_1"}, {"mediaId", "m1"}, {"key", "clip-1"}, {"url", d.server->url("/c.m4a")}};

  auto first = from_page("editor_transcribe", args, page);
  ASSERT_EQ(first.exit_code, 0) << first.raw;
  EXPECT_EQ(first.value["state"], "ready");
  EXPECT_EQ(first.value["word_count"], 2);
  EXPECT_EQ(first.value["cached"], false);
  ASSERT_GE(first.events.size(), 2u) << first.raw;
  EXPECT_EQ(first.events.front(), (Json{{"media_id", "m1"}, {"phase", "start"}, {"stage", "editor-transcribe"}}));
  EXPECT_EQ(first.events.back()["phase"], "done");

  // Each call is a new process, so cached can be true only because the record was found on disk.
  auto again = from_page("editor_transcribe", args, page);
  ASSERT_EQ(again.exit_code, 0) << again.raw;
  EXPECT_EQ(again.value["cached"], true);
  EXPECT_TRUE(again.events.empty()) << again.raw;

  Json forced = args;
  forced["force"] = true;
  auto replaced = from_page("editor_transcribe", forced, page);
  ASSERT_EQ(replaced.exit_code, 0) << replaced.raw;
  EXPECT_EQ(replaced.value["cached"], false);
  EXPECT_FALSE(replaced.events.empty());

  auto got = from_page("editor_transcript_get", {{"projectId", "proj_1"}, {"mediaId", "m1"}}, page);
  ASSERT_EQ(got.exit_code, 0) << got.raw;
  EXPECT_EQ(got.value["analyzer"], "transcribe@3");
  EXPECT_EQ(got.value["media_id"], "m1");
  // As with the direct getter, a missing record is a success holding null, not an exit code of 1.
  auto none = from_page("editor_transcript_get", {{"projectId", "proj_1"}, {"mediaId", "m9"}}, page);
  EXPECT_EQ(none.exit_code, 0) << none.raw;
  EXPECT_TRUE(none.value.is_null()) << none.raw;

  struct Row {
    std::string name;
    std::string cmd;
    Json args;
    std::string page;
    std::string error_start;
  };
  // unreachable gets a new media id and a new key, so neither the stored record nor the clip
  // fetched as "clip-1" can answer for it. other_media keeps the key and changes only the id; it
  // is used after the table, once the model is gone.
  Json long_id = args, unreachable = args, other_media = args;
  long_id["mediaId"] = std::string(65, 'm');
  unreachable["mediaId"] = "m2";
  unreachable["url"] = "http://127.0.0.1:9/c.m4a";
  unreachable["key"] = "clip-2";
  other_media["mediaId"] = "m3";
  other_media["force"] = true;  // the spine holds this clip's transcript already
  const Row rows[] = {
      {"a 65-character media id", "editor_transcribe", long_id, page, "invalid project or media id"},
      {"an unreachable url", "editor_transcribe", unreachable, page, "source unavailable: "},
      {"another origin", "editor_transcribe", args, "https://elsewhere.example/project/1",
       "Command editor_transcribe not allowed by ACL"},
      {"force not a boolean", "editor_transcribe",
       [&] {
         Json a = args;
         a["force"] = "yes";
         return a;
       }(),
       page, "invalid args `force`"},
  };
  for (const auto& row : rows) {
    auto r = from_page(row.cmd, row.args, row.page);
    EXPECT_EQ(r.exit_code, 1) << row.name << ": " << r.raw;
    // Checked before the get below, which throws if the value isn't a string.
    ASSERT_TRUE(r.value.is_string()) << row.name << ": " << r.raw;
    EXPECT_EQ(r.value.get<std::string>().rfind(row.error_start, 0), 0u) << row.name << ": " << r.value;
  }

  // No speech model: the analyzer's own sentence, after "start", closed by "failed".
  testkit::ScopedEnv missing("TRIMHALL_WHISPER_MODEL", (d.fake.path() / "ggml-base.en.bin").string());
  auto no_model = from_page("editor_transcribe", other_media, page);
  EXPECT_EQ(no_model.exit_code, 1) << no_model.raw;
  EXPECT_EQ(no_model.value.get<std::string>().rfind("whisper model missing: ", 0), 0u) << no_model.raw;
  ASSERT_FALSE(no_model.events.empty()) << no_model.raw;
  EXPECT_EQ(no_model.events.back()["phase"], "failed");
  // The failed run has left no record for m3, while the m1 record in the same data folder is still
  // there. The second check also shows that the path being tested is the one the child writes to.
  EXPECT_FALSE(fs::exists(transcript_path(home.home() / ".local" / "share" / "com.fenwick.marlow", "proj_1", "m3")));
  EXPECT_TRUE(fs::exists(transcript_path(home.home() / ".local" / "share" / "com.fenwick.marlow", "proj_1", "m1")));
}

}  // namespace
}  // namespace marlow::editor_transcript
