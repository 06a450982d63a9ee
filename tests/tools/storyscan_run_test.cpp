/*
 * Runs the storyscan tool against plan files and a fake model server, and checks its exit status,
 * marked answer line, progress and error output. A test writes the plan, starts a server whose
 * handler picks the reply from the prompt, and passes the server's env() to the tool; without that
 * environment the tool reports the model as unavailable. Status 1 means a bad plan, 2 a missing
 * model or failed warm-up, and 0 a finished run, even one where windows failed. The server also
 * keeps the requests it got, so tests can check what was sent as well as what was answered.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "frame/frame.hpp"
#include "storyscan/storyscan.hpp"
#include "support/fake_model_server.hpp"
#include "support/testkit.hpp"
#include "sonoprobe_fixtures.hpp"

using namespace marlow;
using core::Json;
using testkit::ModelReply;
namespace fs = std::filesystem;

namespace {

const std::string KEY = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
constexpr const char* MARKER = "__TRIMHALL_STORYSCAN__";
constexpr const char* WARMUP = "__MARLOW_WARMUP__";

// The quotes and the slash in "happened" are there on purpose: they need escaping in JSON, which
// the output_chars check depends on.
Json beat(std::string speaker, std::int64_t energy) {
  return Json{{"speaker", speaker},       {"happened", "She tells the \"story\" / the punchline"},
              {"emotion", "wry delight"}, {"energy", energy},
              {"topic", "first studio"},  {"reactionSentenceId", 4},
              {"reactionKind", "laugh"},  {"quoteStartId", 2},
              {"quoteEndId", 3}};
}

// A model that reads a window by its prompt: "fail:<how>" fails that way, anything else is a beat.
ModelReply reader(const std::string& prompt) {
  // The tool appends its answer-format text to the prompt, so that is cut off before matching. If
  // the text is absent, find gives npos and substr keeps the whole prompt.
  const std::string p = prompt.substr(0, prompt.find("\n\nAnswer with one JSON object"));
  if (p == "fail:json") return ModelReply::content("{\"speaker\":");
  if (p == "fail:refuse") return ModelReply::refusal("not this one");
  // Valid JSON with only the speaker, so it parses and then fails the schema check at the next
  // field, "happened".
  if (p == "fail:shape") return ModelReply::content(R"({"speaker":"Ann"})");
  if (p == "fail:500") return ModelReply::http_status(500, R"({"error":{"message":"out of memory"}})");
  // An empty prompt gets its own speaker, so a test can tell that the window was really sent.
  return ModelReply::content(beat(p.empty() ? "nobody" : "Ann", 70).dump());
}

// Gives each test its own directory and plan path. dir must stay declared before plan, whose
// initialiser uses it; the plan file itself does not exist until a test writes it.
class Storyscan : public ::testing::Test {
 protected:
  testkit::ScopedHome home;
  testkit::TempDir dir;
  fs::path plan = dir / "plan.json";

  // With the default empty env no model can be reached. The marker is a parameter because warm-up
  // answers carry a different one from plan runs.
  fixtures::Run run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
                    const char* marker = MARKER) {
    return fixtures::run_tool(fixtures::sidecar("storyscan"), marker, args, env);
  }
};

}  // namespace

// These cases run with no model available and still end in status 1, so a plan error takes
// precedence over a missing model, which gives status 2.
TEST_F(Storyscan, BadPlansAreRefusedWithTheBackendNamed) {
  fs::create_directory(dir / "folder");
  // Opening a fifo for reading normally blocks until a writer comes, and none does here, so the
  // tool has to refuse it without waiting.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Each file breaks one rule: valid JSON, an object at the top, a windows list that is present
  // and not empty, and objects only inside it. One bad entry refuses the whole plan, as with the 3
  // after a good window. The 200000 open brackets must end in the same plain refusal and not
  // exhaust the stack of a recursive parser.
  const std::vector<std::pair<std::string, std::string>> files{{"not-json", "windows"},
                                                               {"array", R"([{"prompt":"a"}])"},
                                                               {"no-windows", R"({"instructions":"x"})"},
                                                               {"empty", R"({"windows":[]})"},
                                                               {"not-objects", R"({"windows":[{"prompt":"a"},3]})"},
                                                               {"deep", "{\"windows\":" + std::string(200000, '[')}};
  for (const auto& [name, text] : files) testkit::write_file(dir / name, text);
  std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{}, "--plan plan.json required"},
      {{"--seed", "3", "--plan"}, "--plan plan.json required"},
      {{"--plan", (dir / "missing").string()}, "could not read windows from " + (dir / "missing").string()},
      {{"--plan", (dir / "folder").string()}, "could not read windows from " + (dir / "folder").string()},
      {{"--plan", (dir / "fifo").string()}, "could not read windows from " + (dir / "fifo").string()},
  };
  for (const auto& [name, text] : files)
    cases.push_back({{"--plan", (dir / name).string()}, "could not read windows from " + (dir / name).string()});
  for (const auto& [args, error] : cases) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 1) << error;
    EXPECT_EQ(fixtures::plain(r.answer),
              fixtures::plain(Json{{"ok", false}, {"error", error}, {"backend", "apple-afm"}}))
        << r.out;
  }
  // A good plan gets past the checks and stops at the missing model. The output is compared whole,
  // which fixes the leading newline, the marker, the sorted keys and the absence of other output.
  testkit::write_file(plan, R"({"windows":[{"prompt":"a"}]})");
  auto r = run({"--plan", plan.string()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out,
            "\n__TRIMHALL_STORYSCAN__ {\"backend\":\"apple-afm\",\"error\":\"apple on-device model "
            "unavailable\",\"ok\":false}\n");
}

TEST_F(Storyscan, EveryWindowIsReadWithThePlansInstructions) {
  testkit::write_file(plan, R"({"instructions":"You read podcasts.","windows":[
      {"index":7,"prompt":"window seven"},
      {"prompt":"window two"},
      {"index":"x"},
      {"index":1.5,"prompt":"window four","extra":true}]})");
  testkit::FakeModelServer server(dir / "l.sock", KEY, [](const Json&, const std::string& p) { return reader(p); });
  auto env = server.env();
  // The seed reaches the tool through the environment; it must come back in the answer and go out
  // in each request.
  env["TRIMHALL_READ_SEED"] = "42";
  auto r = run({"--plan", plan.string()}, env);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const Json& a = r.answer;
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["backend"], "apple-afm");
  EXPECT_EQ(a["windows"], 4);
  EXPECT_EQ(a["failures"], 0);
  EXPECT_EQ(a["seed"], 42);
  EXPECT_EQ(a["temperature"], 0.0);
  EXPECT_EQ(a["sampling"], "top-k-1");
  EXPECT_EQ(a["deterministic"], true);
  EXPECT_TRUE(a["latency_ms"].is_number_integer());
  // The nine fields checked above plus records; a new field in the answer has to be added here
  // too.
  EXPECT_EQ(a.size(), 10u);

  ASSERT_EQ(a["records"].size(), 4u);
  std::vector<std::int64_t> windows;
  for (const auto& rec : a["records"]) windows.push_back(rec["window"]);
  EXPECT_EQ(windows, (std::vector<std::int64_t>{7, 1, 2, 3}));  // a missing or non-integer index is the position
  Json first = a["records"][0];
  EXPECT_TRUE(first["wall_ms"].is_number_integer());
  // The time differs from run to run, so only its type is checked before it is removed for the
  // exact comparison.
  first.erase("wall_ms");
  Json want = beat("Ann", 70);
  want["window"] = 7;
  // The five texts as sorted compact JSON, the solidus escaped: their length in bytes.
  want["output_chars"] =
      std::string(
          R"({"emotion":"wry delight","happened":"She tells the \"story\" \/ the punchline","reactionKind":"laugh","speaker":"Ann","topic":"first studio"})")
          .size();
  EXPECT_EQ(fixtures::plain(first), fixtures::plain(want));
  EXPECT_EQ(a["records"][2]["speaker"], "nobody");  // sent with an empty prompt all the same

  // One progress line per window, in order.
  ASSERT_EQ(r.progress.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.progress[i]["stage"], "read");
    EXPECT_EQ(r.progress[i]["phase"], "window");
    // Progress carries the window's reported number, not its place in the loop: the first line
    // says 7, not 0.
    EXPECT_EQ(r.progress[i]["i"], windows[i]);
    EXPECT_EQ(r.progress[i]["n"], 4);
    EXPECT_EQ(r.progress[i]["ok"], true);
    EXPECT_EQ(r.progress[i]["wall_ms"], a["records"][i]["wall_ms"]);
  }

  const auto chats = server.chats();
  ASSERT_EQ(chats.size(), 4u);
  // Each window is a conversation of its own that starts with the plan's instructions, and all
  // share the seed and the answer schema.
  for (const auto& c : chats) {
    EXPECT_EQ(c["messages"][0], (Json{{"role", "system"}, {"content", "You read podcasts."}}));
    EXPECT_EQ(c["seed"], 42);
    EXPECT_EQ(c["response_format"]["json_schema"]["name"], "BeatWindow");
  }
  EXPECT_TRUE(chats[0]["messages"][1]["content"].get<std::string>().starts_with("window seven\n\n"));
  // The third window has no prompt, so its message is nothing but the appended answer-format text.
  EXPECT_TRUE(chats[2]["messages"][1]["content"].get<std::string>().starts_with("\n\nAnswer with one JSON object"));

  // Without instructions the sessions have none.
  testkit::write_file(plan, R"({"instructions":5,"windows":[{"prompt":"a"}]})");
  ASSERT_EQ(run({"--plan", plan.string()}, server.env()).exit_code, 0);
  // Instructions that are not a string count as none and do not make the plan bad. The server
  // still holds the four earlier requests, so the newest is read with back().
  EXPECT_EQ(server.chats().back()["messages"].size(), 1u);
  EXPECT_EQ(server.chats().back()["messages"][0]["role"], "user");
}

// The handler fails four of the five windows in different ways: broken JSON, a refusal, a missing
// field and an HTTP error. The good one in second place shows that a failure does not stop or
// spoil the next read.
TEST_F(Storyscan, FailedWindowsAreRecordedAndTheRunGoesOn) {
  testkit::write_file(plan, R"({"windows":[{"index":3,"prompt":"fail:json"},{"prompt":"fine"},{"prompt":"fail:refuse"},
                                            {"prompt":"fail:shape"},{"prompt":"fail:500"}]})");
  testkit::FakeModelServer server(dir / "l.sock", KEY, [](const Json&, const std::string& p) { return reader(p); });
  auto r = run({"--plan", plan.string()}, server.env());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.answer["ok"], true);
  EXPECT_EQ(r.answer["failures"], 4);
  const Json& failed = r.answer["records"][0];
  // A failed record keeps the 12 fields of a good one and adds error, so readers find the same
  // keys either way. Texts are empty, the numbers -1 and the reaction "none", values that stand
  // for no answer.
  EXPECT_EQ(failed.size(), 13u);
  Json want{{"window", 3},
            {"speaker", ""},
            {"happened", ""},
            {"emotion", ""},
            {"topic", ""},
            {"energy", -1},
            {"reactionSentenceId", -1},
            {"reactionKind", "none"},
            {"quoteStartId", -1},
            {"quoteEndId", -1},
            {"output_chars", 0},
            {"error", "the model's answer does not fit the schema: the answer is not JSON"}};
  Json got = failed;
  got.erase("wall_ms");
  EXPECT_EQ(fixtures::plain(got), fixtures::plain(want));
  EXPECT_EQ(r.answer["records"][1].size(), 12u);
  EXPECT_FALSE(r.answer["records"][1].contains("error"));
  EXPECT_EQ(r.answer["records"][2]["error"], "the model refused: not this one");
  EXPECT_EQ(r.answer["records"][3]["error"], "the model's answer does not fit the schema: happened is missing");
  EXPECT_EQ(r.answer["records"][4]["error"], "the model server answered HTTP 500: out of memory");
  // Window 3 appears twice: the first window asks for index 3, and the fourth falls back to its
  // position, 3. Numbers are not made unique, so records are matched by order.
  EXPECT_EQ(r.err,
            "read window 3 failed: the model's answer does not fit the schema: the answer is not JSON\n"
            "read window 2 failed: the model refused: not this one\n"
            "read window 3 failed: the model's answer does not fit the schema: happened is missing\n"
            "read window 4 failed: the model server answered HTTP 500: out of memory\n");
  std::vector<bool> oks;
  for (const auto& p : r.progress) oks.push_back(p["ok"]);
  EXPECT_EQ(oks, (std::vector<bool>{false, true, false, false, false}));

  // Every window failing is still an answer: the records say what went wrong.
  testkit::write_file(plan, R"({"windows":[{"prompt":"fail:json"},{"prompt":"fail:500"}]})");
  // Status 0 and ok only say that the run finished. A caller has to compare failures with windows
  // to learn whether anything was read.
  auto all = run({"--plan", plan.string()}, server.env());
  EXPECT_EQ(all.exit_code, 0);
  EXPECT_EQ(all.answer["ok"], true);
  EXPECT_EQ(all.answer["failures"], all.answer["windows"]);
}

// The warm-up sends one fixed request and reports how it went, without using a plan. Success adds
// memory figures; failure gives an error and status 2, with the time still included.
TEST_F(Storyscan, TheWarmUpLoadsTheModelAndReportsTimeAndMemory) {
  // The handler compares the whole prompt, with no suffix cut off, because a warm-up asks for free
  // text and not for JSON.
  testkit::FakeModelServer server(dir / "l.sock", KEY, [](const Json&, const std::string& p) {
    return ModelReply::content(p == "Say ready." ? "Ready when you are." : "?");
  });
  // "--warmup" wins: the plan named beside it is never read.
  auto r = run({"--plan", (dir / "no-such-plan").string(), "--warmup"}, server.env(), WARMUP);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // Time and memory vary, so the exact set of keys is checked here and the values only loosely.
  std::set<std::string> keys;
  for (const auto& [k, v] : r.answer.items()) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"backend", "ok", "rss_bytes", "rss_note", "wall_ms"}));
  EXPECT_EQ(r.answer["ok"], true);
  EXPECT_EQ(r.answer["backend"], "apple-afm");
  EXPECT_EQ(r.answer["rss_note"], "this process, not the system model service");
  EXPECT_GT(r.answer["rss_bytes"].get<std::uint64_t>(), 0u);
  // The model's reply must not leak into the output. This proves something only if the server sent
  // that reply, which the check of the exact messages below makes sure of.
  EXPECT_EQ(r.out.find("Ready when you are"), std::string::npos);
  EXPECT_TRUE(r.progress.empty());
  const auto chats = server.chats();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0]["messages"],
            Json::parse(R"([{"role":"system","content":"You are warming up. Answer in one short line."},
                                                   {"role":"user","content":"Say ready."}])"));
  EXPECT_FALSE(chats[0].contains("response_format"));

  // A failed request: status 2 with the reason.
  testkit::FakeModelServer broken(dir / "b.sock", KEY, [](const Json&, const std::string&) {
    return ModelReply::http_status(500, R"({"error":{"message":"model failed to load"}})");
  });
  // The first server is still alive on its socket in the same directory, so the broken one listens
  // under another name and is chosen by its own env().
  auto failed = run({"--warmup"}, broken.env(), WARMUP);
  EXPECT_EQ(failed.exit_code, 2);
  Json got = failed.answer;
  EXPECT_TRUE(got["wall_ms"].is_number_integer());
  got.erase("wall_ms");
  EXPECT_EQ(fixtures::plain(got),
            fixtures::plain(Json{{"ok", false},
                                 {"error", "the model server answered HTTP 500: model failed to load"},
                                 {"backend", "apple-afm"}}));

  // No model: at once, status 2, the unavailable sentence.
  auto none = run({"--warmup"}, {}, WARMUP);
  // The status is the same as for a failed request; only the error text tells a missing model from
  // one that answered badly.
  EXPECT_EQ(none.exit_code, 2);
  got = none.answer;
  got.erase("wall_ms");
  EXPECT_EQ(
      fixtures::plain(got),
      fixtures::plain(Json{{"ok", false}, {"error", "apple on-device model unavailable"}, {"backend", "apple-afm"}}));
  // The time comes last in the sorted keys, so comparing the start of the line still fixes
  // everything before its value.
  EXPECT_TRUE(
      none.out.starts_with("\n__MARLOW_WARMUP__ {\"backend\":\"apple-afm\",\"error\":\"apple on-device model "
                           "unavailable\",\"ok\":false,\"wall_ms\":"));
}
