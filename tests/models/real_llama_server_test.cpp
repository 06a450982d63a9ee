// The real llama-server (built from the pinned llama.cpp source by scripts/install-deps and
// staged in the runtime folder), started by the manager exactly as the program starts it, on a
// tiny random-weight model the test writes with that source's gguf-py.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>

#include "account/crash_reports.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "models/local_model.hpp"
#include "models/local_planner.hpp"
#include "runtime/resources.hpp"
#include "runtime/model_downloads.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using core::Json;

namespace {

core::Result<core::HttpResponse> chat(const local_planner::Endpoint& e, const std::string& key, const Json& body) {
  core::HttpRequest r;
  r.method = "POST";
  r.url = "http://localhost/v1/chat/completions";
  r.unix_socket = e.socket.string();
  r.bearer = key;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = body.dump();
  r.head_wait = 300s;
  r.total_timeout = 300s;
  return core::http_fetch(r, 1 << 20);
}

TEST(RealLlamaServer, StartsOnTheTestModelAndAnswersUnderASchema) {
  testkit::ScopedHome home;
  const fs::path model = home.home() / "tiny.gguf";
  auto made = testkit::run({"/usr/bin/python3", MAKE_TINY_GGUF, GGUF_PY_DIR, model.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;

  local_planner::Limits limits;
  limits.load_cap = 120s;  // a loaded machine; the model itself loads in well under a second
  local_planner::Manager m(limits);
  const fs::path data = home.home() / "data";
  const local_planner::Launch launch{REAL_LLAMA_SERVER, model, std::nullopt, local_planner::run_root(data)};
  std::optional<local_planner::Endpoint> e;
  const auto until = std::chrono::steady_clock::now() + 300s;
  while (!e && std::chrono::steady_clock::now() < until) {
    auto got = m.ensure(launch, false);
    if (auto* ep = std::get_if<local_planner::Endpoint>(&got)) e = *ep;
    ASSERT_FALSE(std::holds_alternative<local_planner::Unavailable>(got));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(e) << "the server never passed its health probe";
  EXPECT_TRUE(local_planner::health_ok(e->socket));
  struct stat st {};
  ASSERT_EQ(::stat(e->socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const Json request{
      {"messages", Json::array({Json{{"role", "user"}, {"content", "Pick one."}}})},
      {"temperature", 0},
      {"seed", 1},
      {"max_tokens", 12},
      {"response_format",
       Json{{"type", "json_schema"},
            {"json_schema", Json{{"name", "pick"},
                                 {"strict", true},
                                 {"schema", Json{{"type", "string"}, {"enum", Json::array({"keep"})}}}}}}}};
  auto wrong = chat(*e, std::string(64, '0'), request);
  ASSERT_TRUE(wrong) << wrong.error();
  EXPECT_EQ(wrong->head.status, 401);

  auto answer = chat(*e, e->key, request);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->head.status, 200) << answer->body;
  const Json body = Json::parse(answer->body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << answer->body;
  const Json content = Json::parse(body["choices"][0]["message"]["content"].get<std::string>(), nullptr, false);
  EXPECT_EQ(content, "keep") << answer->body;

  const fs::path run_dir = e->socket.parent_path();
  m.stop("test");
  EXPECT_TRUE(testkit::eventually_gone(e->pid));
  EXPECT_FALSE(fs::exists(run_dir));
}

// The page's command from the editor's origin, as the program runs it: the model found in the
// models folder, the server started by the program's own manager, "warming" while it loads, then
// the plan the schema allows.
TEST(RealLlamaServer, ThePlanCommandWarmsThenAnswersUnderTheCatalogsSchema) {
  testkit::ScopedHome home;
  const fs::path res = fs::path(REAL_LLAMA_SERVER).parent_path().parent_path().parent_path();
  testkit::ScopedEnv res_env(runtime::RES_DIR_VAR, res.string());
  if (local_model::this_mac()) GTEST_SKIP() << "this computer cannot run the local model";
  auto models = local_model::models_dir();
  ASSERT_TRUE(models) << models.error();
  fs::create_directories(*models);
  const fs::path model = *models / "tiny.gguf";
  auto made = testkit::run({"/usr/bin/python3", MAKE_TINY_GGUF, GGUF_PY_DIR, model.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const fs::path catalogue = home.home() / "catalogue.json";
  testkit::write_file(catalogue, Json::array({Json{{"name", local_model::MODEL_ROW},
                                                   {"file", "tiny.gguf"},
                                                   {"url", "http://127.0.0.1:9/tiny.gguf"},
                                                   {"size", fs::file_size(model)},
                                                   {"sha256", ""},
                                                   {"on_request", true}}})
                                     .dump());
  testkit::ScopedEnv catalogue_env(runtime::MODEL_CATALOGUE_VAR, catalogue.string());

  const core::Caller editor{"main", crash_reports::stamped_target() + "/editor"};
  const Json catalog{{"version", "pick-1"},
                     {"prompt", "Answer with the one allowed pick."},
                     {"schema", Json{{"enum", Json::array({"keep"})}}}};
  auto first = local_planner::editor_plan(editor, "keep the intro", Json{{"clip", 1}}, catalog);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (Json{{"unavailable", "warming"}}));
  Json answer = *first;
  // A guard against a server that never answers, not a speed check: the test program's own bound
  // is fifteen minutes.
  const auto until = std::chrono::steady_clock::now() + 600s;
  // A random-weight model on a machine busy with other builds may need more than the 6 s a plan
  // has; such an attempt answers "timeout" and the next one is asked.
  const auto waiting = [](const Json& a) {
    return a == Json{{"unavailable", "warming"}} || a == Json{{"unavailable", "timeout"}};
  };
  while (waiting(answer) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(200ms);
    auto next = local_planner::editor_plan(editor, "keep the intro", Json{{"clip", 1}}, catalog);
    ASSERT_TRUE(next) << next.error();
    answer = *next;
  }
  EXPECT_EQ(answer, (Json{{"plan", "keep"}}));
  local_planner::stop_on_quit();
}

// Files the server cannot load (a model, or a projector beside a good model) are started once:
// the server ends before its health probe ever answers, and the manager answers "failed" without
// starting again (so a description run ends "the model is unavailable") until the files change.
TEST(RealLlamaServer, FilesItCannotLoadStartOnceUntilTheyChange) {
  struct Row {
    const char* what;
    bool bad_model;  // else a good model with a bad projector
  };
  for (const Row row : {Row{"an unloadable model", true}, Row{"an unloadable projector", false}}) {
    testkit::ScopedHome home;
    const fs::path good = home.home() / "tiny.gguf";
    auto made = testkit::run({"/usr/bin/python3", MAKE_TINY_GGUF, GGUF_PY_DIR, good.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // The magic is right, everything after it is not.
    const fs::path bad = home.home() / "broken.gguf";
    testkit::write_file(bad, "GGUF" + std::string(4096, '\x7f'));
    local_planner::Limits limits;
    limits.load_cap = 120s;
    local_planner::Manager m(limits);
    const fs::path data = home.home() / "data";
    const local_planner::Launch launch{REAL_LLAMA_SERVER, row.bad_model ? bad : good,
                                       row.bad_model ? std::nullopt : std::optional<fs::path>(bad),
                                       local_planner::run_root(data)};
    // Asks as a description run does, until the manager has said "failed" for a while.
    const auto ask_until_failed = [&] {
      int failed_in_a_row = 0;
      const auto until = std::chrono::steady_clock::now() + 120s;
      while (failed_in_a_row < 40 && std::chrono::steady_clock::now() < until) {
        auto got = m.ensure(launch, false);
        const auto* why = std::get_if<local_planner::Unavailable>(&got);
        failed_in_a_row = why && *why == local_planner::Unavailable::Failed ? failed_in_a_row + 1 : 0;
        ASSERT_FALSE(std::holds_alternative<local_planner::Endpoint>(got)) << row.what;
        std::this_thread::sleep_for(50ms);
      }
      EXPECT_EQ(failed_in_a_row, 40) << row.what << ": the manager never settled on failed";
    };
    testing::internal::CaptureStderr();
    ask_until_failed();
    const auto described = m.describe(launch, Json{{"messages", Json::array()}}, 5s, [] { return false; });
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(described) << row.what;
    EXPECT_EQ(described.error(), local_planner::DescribeErr::Failed) << row.what;
    const auto starts = [](const std::string& text) {
      std::size_t n = 0;
      for (auto at = text.find("[planner] started pid="); at != std::string::npos;
           at = text.find("[planner] started pid=", at + 1))
        ++n;
      return n;
    };
    EXPECT_EQ(starts(log), 1u) << row.what << "\n" << log;
    EXPECT_NE(log.find("could not be loaded"), std::string::npos) << row.what;
    EXPECT_FALSE(m.server_info()) << row.what;

    // The files change: the model is started again.
    testing::internal::CaptureStderr();
    if (row.bad_model) {
      fs::copy_file(good, bad, fs::copy_options::overwrite_existing);
      std::optional<local_planner::Endpoint> e;
      const auto until = std::chrono::steady_clock::now() + 300s;
      while (!e && std::chrono::steady_clock::now() < until) {
        auto got = m.ensure(launch, false);
        if (auto* ep = std::get_if<local_planner::Endpoint>(&got)) e = *ep;
        ASSERT_FALSE(std::holds_alternative<local_planner::Unavailable>(got)) << row.what;
        std::this_thread::sleep_for(50ms);
      }
      EXPECT_TRUE(e) << row.what << ": the repaired model never loaded";
    } else {
      testkit::write_file(bad, "GGUF" + std::string(8192, '\x01'));
      ask_until_failed();
    }
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(starts(log), 1u) << row.what << "\n" << log;
    m.stop("test");
  }
}

}  // namespace
