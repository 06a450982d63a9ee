// The analyze commands through marlow-ipc: the real dispatcher's argument decoding, the grant
// table and the media facts gate in a child process.
#include <gtest/gtest.h>

#include "config/build_options.hpp"
#include "core/json.hpp"
#include "facts/editor_facts.hpp"
#include "support/testkit.hpp"

namespace marlow::editor_facts {
namespace {

using core::Json;

struct IpcAnswer {
  int exit_code;
  Json value;
  std::string raw;
};

IpcAnswer ipc(const std::string& cmd, const std::string& args, const std::string& page,
              const std::string& window = "main") {
  auto r = testkit::run({(testkit::stage_dir() / "bin" / "marlow-ipc").string(), cmd, args, "--window", window,
                         "--url", page});
  return {r.exit_code, core::parse_json(r.out).value_or(Json("unparsed")), r.out + r.err};
}

TEST(FactsThroughIpc, AnswersRefusalsAndTheStoredRecord) {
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
    int exit_code;
    Json answer;  // a string: the answer starts with it
  };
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
      {"a file: url", "editor_analyze",
       R"({"projectId":"p","mediaId":"m","key":"k2","url":"file:///etc/passwd"})", page, "main", 1,
       "source unavailable: "},
  };
  for (const auto& row : rows) {
    auto got = ipc(row.cmd, row.args, row.page, row.window);
    EXPECT_EQ(got.exit_code, row.exit_code) << row.name << ": " << got.raw.substr(0, 400);
    if (row.answer.is_string()) {
      ASSERT_TRUE(got.value.is_string()) << row.name << ": " << got.raw.substr(0, 400);
      EXPECT_EQ(got.value.get<std::string>().rfind(row.answer.get<std::string>(), 0), 0u)
          << row.name << ": " << got.value.get<std::string>().substr(0, 400);
    } else {
      EXPECT_EQ(got.value, row.answer) << row.name << ": " << got.raw.substr(0, 400);
    }
  }
}

}  // namespace
}  // namespace marlow::editor_facts
