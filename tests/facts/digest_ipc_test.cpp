// The clip facts digest as the editor page calls it: through marlow-ipc (the real dispatcher,
// grant table and gate in a child process) over records the test writes or editor_analyze
// makes.
#include <gtest/gtest.h>

#include "config/build_options.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "facts/digest_records.hpp"
#include "facts/editor_facts.hpp"
#include "facts/public_clip.hpp"
#include "support/loopback_http.hpp"
#include "support/testkit.hpp"

namespace marlow::facts_digest {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Runs the digest command the way the editor page does and checks its exit code and JSON answer. A
// test first gets a record in place, with put() or by calling editor_analyze, or leaves it out to
// see what is refused. Calls then go through from_editor, which pairs this fixed page address with
// a window name, so a test can vary the window alone. A ScopedHome opens every test before
// anything is written or called, and the records are reached through the app data folder rather
// than through the arguments.
std::string editor_page() { return std::string(build_options::WEB_TARGET) + "/project/1"; }

// A call from the editor page in `window`.
testkit::IpcAnswer from_editor(const std::string& cmd, const std::string& args, const std::string& window = "main") {
  // The page address stays the same for each call, so a row that passes "trimhall" differs from
  // the main window in the window name and nothing else.
  return testkit::ipc(cmd, args, {window, editor_page()});
}

void put(const fs::path& path, const Json& record) {
  // The record sits in folders that a new home need not have yet. create_directories accepts
  // folders that already exist, so a second put for the same project works too.
  fs::create_directories(path.parent_path());
  testkit::write_file(path, record.dump());
}

// The path and the file name are planted as spoken words and the name also as the clip's name, so
// a leak by either way would show in the text.
TEST(DigestThroughIpc, TestWrittenRecordsNeverShowAPath) {
  testkit::ScopedHome home;
  const auto data = core::app_data_dir();
  ASSERT_TRUE(data);
  facts::Tracks tracks;
  // The gaps between these words are 100 ms, too short to end a sentence, so they read as one
  // sentence from 0 to 1900 ms. Cleaning works on the joined sentence, and a path takes the rest
  // of its line, which is why only "open a file on this computer" is left of five words.
  tracks["transcribe"] = digest_test::ok_track(
      "transcribe", Json{{"words", digest_test::word_list({{"open", 0, 300},
                                                           {"/home/alice/Movies/take2.MOV", 400, 900},
                                                           {"then", 1000, 1200},
                                                           {"take2.MOV", 1300, 1500},
                                                           {"again.", 1600, 1900}})}});
  put(facts::facts_path(*data, "p-1", "m-1"), digest_test::record_with(2'000, std::move(tracks)));

  // Clip 1 comes as an object and clip 2 as an array in the order clip, mediaId, key, url, name.
  // No record was put for m-2, so it must come back as not_read and not as an error. Its name
  // holds a line break and pattern characters, which must not upset the answer.
  const std::string args =
      R"({"projectId":"p-1","clips":[{"clip":1,"mediaId":"m-1","name":"Take2.mov"},[2,"m-2",null,null,"a\nb.*"]]})";
  const auto first = from_editor("editor_facts_digest", args);
  ASSERT_EQ(first.exit_code, 0) << first.raw.substr(0, 2000);
  const std::string text = first.value["text"].get<std::string>();
  EXPECT_EQ(text.find("/home"), std::string::npos) << text;
  EXPECT_EQ(text.find("alice"), std::string::npos) << text;
  EXPECT_EQ(text.find("take2"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  opens: \"open a file on this computer\"\n"), std::string::npos) << text;
  EXPECT_EQ(first.value["mode"], "overview");
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(first.value["clips"].dump(), R"([{"clip":1,"state":"ready","pages":1},{"clip":2,"state":"not_read"}])");
  EXPECT_EQ(first.value["counts"].dump(), R"({"clips":2,"with_facts":1,"not_read":1,"reading":0,"stale":0})");

  const auto again = from_editor("editor_facts_digest", args);
  ASSERT_EQ(again.exit_code, 0);
  // The records did not change between the two calls, so version and text must repeat. A version
  // that took in a clock or a random value would fail here.
  EXPECT_EQ(again.value["version"], first.value["version"]);
  EXPECT_EQ(again.value["text"], first.value["text"]);

  // With focus the sentence moves from the "opens" line to a timed line of its own: the first word
  // starts at 0 and the last ends at 1900 ms, hence 0:00.0-0:01.9. The hiding of paths has to hold
  // in this form as well.
  const auto focus =
      from_editor("editor_facts_digest",
                  R"({"projectId":"p-1","clips":[{"clip":1,"mediaId":"m-1","name":"Take2.mov"}],"focus":[1]})");
  ASSERT_EQ(focus.exit_code, 0) << focus.raw.substr(0, 2000);
  const std::string full = focus.value["text"].get<std::string>();
  EXPECT_NE(full.find("\n    0:00.0-0:01.9: open a file on this computer\n"), std::string::npos) << full;
  EXPECT_EQ(full.find("take2"), std::string::npos) << full;
}

// The rows stop at different stages: command-line parsing, the argument reader, the checks on
// values, the window gate and the paging. The kind of `answer` picks the comparison: an object
// must match whole, a string is a prefix, and "unparsed" stands for checks written out in the
// loop.
TEST(DigestThroughIpc, RefusalsAndReaderErrors) {
  testkit::ScopedHome home;
  struct Row {
    const char* name;
    std::string args;
    std::string window;
    int exit_code;
    Json answer;  // a string: the answer starts with it
  };
  const std::string reader = "invalid args `clips` for command `editor_facts_digest`: ";
  // The rows also fix which check speaks first. An empty clip list from "trimhall" answers
  // no_clips, so that check runs before the window gate. 2^64 does not fit 64 bits and fails in
  // the reader, while 2^31 is read and then refused as bad_id.
  const Row rows[] = {
      {"an unknown key", R"({"projectId":"p","clips":[{"clip":1,"mediaId":"m","path":"/etc/passwd"}]})", "main", 1,
       reader + "unknown field `path`, expected one of `clip`, `mediaId`, `key`, `url`, `name`"},
      {"an array of 6", R"({"projectId":"p","clips":[[1,"m",null,null,"n","x"]]})", "main", 1,
       reader + "invalid length 6"},
      {"clip 2^64", R"({"projectId":"p","clips":[{"clip":18446744073709551616,"mediaId":"m"}]})", "main", 1,
       reader + "`clip`: "},
      {"clips missing", R"({"projectId":"p"})", "main", 1, "command editor_facts_digest missing required key clips"},
      {"from the trimhall window", R"({"projectId":"p","clips":[{"clip":1,"mediaId":"m"}]})", "trimhall", 1,
       Json{{"code", "not_main_window"}, {"sentence", "clip facts: only the main window, on this build's own origin"}}},
      {"a check before the gate", R"({"projectId":"p","clips":[]})", "trimhall", 1,
       Json{{"code", "no_clips"}, {"field", "clips"}, {"sentence", "clip facts: clips lists no clip"}}},
      {"clip 2^31", R"({"projectId":"p","clips":[{"clip":2147483648,"mediaId":"m"}]})", "main", 1,
       Json{
           {"code", "bad_id"}, {"field", "clips[0].clip"}, {"sentence", "clip facts: clips[0].clip is not a clip id"}}},
      {"focus nested as deep as one argument of a command line may be",
       R"({"projectId":"p","clips":[[1,"m"]],"focus":)" + std::string(65'000, '[') + std::string(65'000, ']') + "}",
       "main", 2, "unparsed"},
      {"page past the end", R"({"projectId":"p","clips":[{"clip":1,"mediaId":"m"}],"page":2})", "main", 1, "unparsed"},
  };
  for (const auto& row : rows) {
    auto got = from_editor("editor_facts_digest", row.args, row.window);
    EXPECT_EQ(got.exit_code, row.exit_code) << row.name << ": " << got.raw.substr(0, 400);
    // This branch has to come before the "unparsed" one, since the nesting row carries that answer
    // too. Its output holds no JSON value to compare, so the reason is looked up in the raw text.
    if (row.exit_code == 2) {
      EXPECT_EQ(got.value, "unparsed") << row.name;
      EXPECT_NE(got.raw.find("nests deeper than"), std::string::npos) << row.name << ": " << got.raw.substr(0, 400);
    } else if (row.answer == "unparsed") {
      // An ASSERT leaves the whole test, so later rows do not run. It is needed because indexing a
      // string value by key would throw.
      ASSERT_TRUE(got.value.is_object()) << row.name << ": " << got.raw.substr(0, 400);
      EXPECT_EQ(got.value["code"], "page_out_of_range");
      EXPECT_EQ(got.value["pages"], 1);
      EXPECT_EQ(got.value["sentence"], "clip facts: this reading has 1 page; ask page 1 to 1");
      // Just the length of the version is checked, so the row need not know its value.
      EXPECT_EQ(got.value["version"].get<std::string>().size(), 12u);
    } else if (row.answer.is_string()) {
      ASSERT_TRUE(got.value.is_string()) << row.name << ": " << got.raw.substr(0, 400);
      // A prefix is enough because the reader may go on in its own words, as after "`clip`: ".
      EXPECT_TRUE(got.value.get<std::string>().starts_with(row.answer.get<std::string>()))
          << row.name << ": " << got.value.get<std::string>().substr(0, 400);
    } else {
      EXPECT_EQ(got.value, row.answer) << row.name << ": " << got.raw.substr(0, 400);
    }
  }
}

// A record made by editor_analyze on a lavfi clip reads back as a clip with facts.
TEST(DigestThroughIpc, ARecordMadeByTheAnalysis) {
  testkit::ScopedHome home;
  facts_test::PublicClip served;
  ASSERT_TRUE(served.made());
  const std::string& port = served.port();
  // The raw string is split in two so that the port the clip is served on can go into the address.
  const auto analysed = from_editor(
      "editor_analyze",
      R"({"projectId":"p-1","mediaId":"m-1","key":"clip","url":"http://media.example.com:)" + port + R"(/clip.mp4"})");
  ASSERT_EQ(analysed.exit_code, 0) << analysed.raw.substr(0, 2000);

  const auto got = from_editor("editor_facts_digest", R"({"projectId":"p-1","clips":[[4,"m-1"]],"focus":[4]})");
  ASSERT_EQ(got.exit_code, 0) << got.raw.substr(0, 2000);
  // The id is the caller's own number, 4, and not the clip's place in the list. A clip in focus
  // carries no "pages" here, unlike clip 1 in the overview answer.
  EXPECT_EQ(got.value["clips"].dump(), R"([{"clip":4,"state":"ready"}])");
  const std::string text = got.value["text"].get<std::string>();
  EXPECT_NE(text.find("\n\nclip 4 (0:01.0): full facts\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  shots: 1 ("), std::string::npos) << text;
  // One track without a result does not cost the clip its facts: the state is still ready and the
  // shots are still listed.
  EXPECT_NE(text.find("\n  words: could not be read\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\n\nEnd: that is all of it (page 1 of 1).")) << text;
}

}  // namespace
}  // namespace marlow::facts_digest
