// The reading commands through marlow-ipc: the real dispatcher's argument decoding, the grant
// table and the reading gate in a child process.
#include <gtest/gtest.h>

#include "config/build_options.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "facts/editor_facts.hpp"
#include "readings/reading_commands.hpp"
#include "readings/reading_jobs.hpp"
#include "support/testkit.hpp"

namespace marlow::readings {
namespace {

using core::Json;

// Each row runs one command through testkit::ipc under its own window label and page URL, then
// checks the exit code and the answer. No row gets a reading going, so the first row's "none" and
// the second row's count of 0 do not depend on the order of the table.
TEST(ReadingsThroughIpc, GateIdsTokensAndAnswersWithoutAFile) {
  testkit::ScopedHome home;
  const std::string page = std::string(build_options::WEB_TARGET) + "/project/1";
  // The well-formed token is 32 hex digits. The rows further down break it one way at a time: 31
  // characters, 33 characters, or 32 with a letter outside hex.
  const std::string token(32, 'a');
  const std::string gate(GATE_REFUSAL), ids(INVALID_IDS), file(NO_SUCH_FILE), none(NOT_STARTED);
  // Pastes its arguments into JSON text without escaping, so a value must hold no quote or
  // backslash, and extra must bring its own leading comma. For example, args("p", token,
  // R"(,"mediaId":"m")") ends in ,"mediaId":"m"} after the token.
  auto args = [](const std::string& project, const std::string& tok, const std::string& extra = "") {
    return R"({"projectId":")" + project + R"(","token":")" + tok + "\"" + extra + "}";
  };
  struct Row {
    std::string name;
    std::string cmd;
    std::string args;
    std::string page;
    std::string window;
    // In this table 0 goes with an object answer and 1 with a refusal.
    int exit_code;
    Json answer;  // a string: the exact refusal; an object: these keys of the answer
  };
  // Pages off this build's origin are turned away by the grant table before any gate.
  const Row rows[] = {
      {"status never started", "editor_reading_status", args("p", token), page, "main", 0,
       Json{{"ok", true}, {"state", "none"}, {"token", token}, {"projectId", "p"}}},
      {"cancel with nothing running", "editor_reading_cancel", R"({"projectId":"p"})", page, "main", 0,
       Json{{"ok", true}, {"stopped", 0}}},
      {"bind with no reading started", "editor_reading_bind", args("p", token, R"(,"mediaId":"m")"), page, "main", 1,
       none},
      {"start of a file never registered", "editor_reading_start", args("p", token), page, "main", 1, nullptr},
      {"the studio window", "editor_reading_start", args("p", token), page, "studio", 1, gate},
      {"another origin", "editor_reading_status", args("p", token), "https://elsewhere.example/", "main", 1,
       "Command editor_reading_status not allowed by ACL"},
      {"another port", "editor_reading_cancel", R"({"projectId":"p"})", "http://127.0.0.1:1/", "main", 1,
       "Command editor_reading_cancel not allowed by ACL"},
      {"an empty URL", "editor_reading_bind", args("p", token, R"(,"mediaId":"m")"), "", "main", 1,
       "Command editor_reading_bind not allowed by ACL"},
      {"a 65-byte id", "editor_reading_start", args(std::string(65, 'p'), token), page, "main", 1, ids},
      {"a blank id", "editor_reading_status", args("", token), page, "main", 1, ids},
      {"an accented media id", "editor_reading_bind", args("p", token, R"(,"mediaId":"é")"), page, "main", 1, ids},
      {"a 31-character token", "editor_reading_start", args("p", std::string(31, 'a')), page, "main", 1, file},
      {"a 33-character token", "editor_reading_status", args("p", std::string(33, 'a')), page, "main", 1, file},
      {"a token with a g", "editor_reading_cancel", args("p", std::string(31, 'a') + "g"), page, "main", 1, file},
      {"mediaId missing", "editor_reading_bind", args("p", token), page, "main", 1,
       "command editor_reading_bind missing required key mediaId"},
  };
  for (const auto& row : rows) {
    auto got = testkit::ipc(row.cmd, row.args, {row.window, row.page});
    EXPECT_EQ(got.exit_code, row.exit_code) << row.name << ": " << got.raw.substr(0, 400);
    if (row.answer.is_string()) {
      EXPECT_EQ(got.value, row.answer) << row.name << ": " << got.raw.substr(0, 400);
    } else if (row.answer.is_object()) {
      // The loop below looks values up by key, which needs an object, so another shape ends the
      // test here with the raw output in the message. Keys the row does not list are not compared.
      ASSERT_TRUE(got.value.is_object()) << row.name << ": " << got.raw.substr(0, 400);
      for (auto& [key, value] : row.answer.items()) EXPECT_EQ(got.value[key], value) << row.name << " " << key;
    } else {
      // A row with a null answer, here the start of an unregistered file, pins no wording: a
      // non-empty string is enough.
      ASSERT_TRUE(got.value.is_string()) << row.name << ": " << got.raw.substr(0, 400);
      EXPECT_FALSE(got.value.get<std::string>().empty()) << row.name;
    }
  }
}

// Writes a facts record by hand, reads the outbox, marks one part as sent and reads the outbox
// again. The mark has to survive between separate calls, since nothing but the home folder links
// them.
TEST(ReadingsThroughIpc, OutboxSentOutbox) {
  testkit::ScopedHome home;
  const std::string page = std::string(build_options::WEB_TARGET) + "/project/1";
  const std::string sha(64, 'c');
  // Worked out after ScopedHome is in place, because the record must lie where the command will
  // look for it.
  const auto path = facts::facts_path(*core::app_data_dir(), "p1", "m1");
  std::filesystem::create_directories(path.parent_path());
  testkit::write_file(path, R"({"schema":1,"project_id":"p1","media_id":"m1","source_sha256":")" + sha +
                                R"(","duration_ms":4000,"has_audio":true,"has_video":true,
                                "tracks":{"shots":{"status":"ok","data":{"boundaries":[{"t_ms":1500}]}}}})");
  const std::string ids = R"({"projectId":"p1","mediaId":"m1"})";
  auto first = testkit::ipc("editor_reading_outbox", ids, {"main", page});
  ASSERT_EQ(first.exit_code, 0) << first.raw.substr(0, 400);
  // Fatal on purpose: parts[0] and parts[1] are indexed below.
  ASSERT_EQ(first.value["parts"].size(), 2u) << first.raw.substr(0, 400);
  EXPECT_EQ(first.value["source_sha256"], sha);
  EXPECT_EQ(first.value["parts"][0]["sent"], false);
  // The hash is taken from the answer and not computed here, so the mark names exactly the content
  // that was handed out.
  const std::string hash = first.value["parts"][1]["sha256"];
  auto sent =
      testkit::ipc("editor_reading_sent",
                   R"({"projectId":"p1","mediaId":"m1","part":"measured","sha256":")" + hash + "\"}", {"main", page});
  EXPECT_EQ(sent.exit_code, 0) << sent.raw.substr(0, 400);
  // Compares the whole answer, so an extra key would fail here, unlike in the table test above.
  EXPECT_EQ(sent.value, (Json{{"ok", true}}));
  auto second = testkit::ipc("editor_reading_outbox", ids, {"main", page});
  ASSERT_EQ(second.exit_code, 0) << second.raw.substr(0, 400);
  // Marking "measured" touches the second part alone; the first still waits to be sent.
  EXPECT_EQ(second.value["parts"][0]["sent"], false);
  EXPECT_EQ(second.value["parts"][1]["sent"], true);
  EXPECT_EQ(second.value["parts"][1]["sha256"], hash);

  // Refusals: another window, bad ids, a malformed part; a media without a record answers null.
  const std::string gate(GATE_REFUSAL), bad_ids(INVALID_IDS);
  EXPECT_EQ(testkit::ipc("editor_reading_outbox", ids, {"studio", page}).value, Json(gate));
  EXPECT_EQ(testkit::ipc("editor_reading_outbox", R"({"projectId":"p1","mediaId":"m 1"})", {"main", page}).value,
            Json(bad_ids));
  // Differs from the accepted call above in the capital M alone, with the same good hash, so the
  // refusal shows that part names are matched by case.
  EXPECT_EQ(
      testkit::ipc("editor_reading_sent",
                   R"({"projectId":"p1","mediaId":"m1","part":"Measured","sha256":")" + hash + "\"}", {"main", page})
          .value,
      Json("no such part"));
  // Valid ids without a record are not an error: the exit code is 0 and the value is null.
  auto none = testkit::ipc("editor_reading_outbox", R"({"projectId":"p1","mediaId":"m2"})", {"main", page});
  EXPECT_EQ(none.exit_code, 0) << none.raw.substr(0, 400);
  EXPECT_TRUE(none.value.is_null()) << none.raw.substr(0, 400);
}

}  // namespace
}  // namespace marlow::readings
