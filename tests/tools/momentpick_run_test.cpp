/*
 * Runs the clip-picking tool on synthetic transcripts against a fake model server, and checks its
 * exit status, its marked answer line and its standard error. Most tests start the sidecar through
 * run_tool; the last one calls momentpick::run in this process with a backend of its own. Results
 * can be worked out by hand: transcript() derives times from sentence numbers, ids_in() reads
 * those numbers back out of a prompt, and honest() turns them into clips whose scores rise with
 * the id. A fake server must exist before the run, because its env() is what points the tool at
 * it.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/hashing.hpp"
#include "llm/llm_backend.hpp"
#include "momentpick/clips.hpp"
#include "momentpick/momentpick.hpp"
#include "recording_output.hpp"
#include "support/fake_model_server.hpp"
#include "support/testkit.hpp"
#include "sonoprobe_fixtures.hpp"

using namespace marlow;
using core::Json;
using testkit::ModelReply;
namespace fs = std::filesystem;

namespace {

// Shared by the fake servers and the tool. The wrong-key test uses another key of the same 64
// characters, so the two differ in value and not in length.
const std::string KEY = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* MARKER = "__TRIMHALL_SELECT__";

// `n` sentences of `words` words; sentence i runs from i*10 s to i*10 s + 8 s.
std::string transcript(int n, int words) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < words; ++k) {
      // Times are whole milliseconds. With 20 words each lasts 8000 / 20 = 400 ms, so word 19 of
      // sentence 21 runs from 217600 to 218000. A word count that does not divide 8000 would end
      // the sentence slightly early.
      const std::int64_t start = i * 10000 + k * (8000 / words);
      std::string text = fmt::format("s{}w{}", i, k);
      // Only the last word carries a full stop, which marks where the sentence ends; the two
      // silent seconds before the next one follow from the times above.
      if (k + 1 == words) text += ".";
      list.push_back(Json{{"text", text}, {"start_ms", start}, {"end_ms", start + 8000 / words}});
    }
  return Json{{"words", list}}.dump();
}

// The sentence ids listed in a chunk's prompt, in order.
std::vector<int> ids_in(const std::string& prompt) {
  std::vector<int> ids;
  // An id counts only at the start of a line and when followed by " (", so bracketed numbers
  // elsewhere in the prompt are not taken. The leading newline is part of the match: an id on the
  // prompt's very first line would be missed.
  static const std::regex line(R"(\n\[(\d+)\] \()");
  for (auto it = std::sregex_iterator(prompt.begin(), prompt.end(), line); it != std::sregex_iterator(); ++it)
    ids.push_back(std::stoi((*it)[1]));
  return ids;
}

// All four part scores get the same value, so a clip's expected total is simply `score`. The hook
// is left empty on purpose: the tool then fills in the text of the clip's first sentence, which
// the chunk test checks.
Json pick(int start_id, int end_id, std::string title, int score) {
  return Json{{"startId", start_id},  {"endId", end_id},          {"title", title},
              {"hook", ""},           {"hookScore", score},       {"retentionScore", score},
              {"payoffScore", score}, {"standaloneScore", score}, {"reason", "it pays off"}};
}

// A model that picks, in every chunk, its first sentence alone and its second and third together.
ModelReply honest(const std::string& prompt) {
  const auto ids = ids_in(prompt);
  // The usual answer needs three ids. A chunk starting at sentence 20 gives "Opening 20" with
  // score 60 and "Pair 21" over sentences 21 and 22 with score 81, so pairs beat openings from the
  // same chunk.
  if (ids.size() < 3)
    return ModelReply::content(Json{{"clips", Json::array({pick(ids.at(0), ids.at(0), "Lone", 40)})}}.dump());
  return ModelReply::content(
      Json{{"clips", Json::array({pick(ids[0], ids[0], fmt::format("Opening {}", ids[0]), 40 + ids[0]),
                                  pick(ids[1], ids[2], fmt::format("Pair {}", ids[1]), 60 + ids[1])})}}
          .dump());
}

class Momentpick : public ::testing::Test {
 protected:
  testkit::ScopedHome home;
  testkit::TempDir dir;
  // Initialised from `dir`, so it must stay declared after it. This is only a path: each test
  // writes its own transcript there before running the tool.
  fs::path words = dir / "words.json";

  fixtures::Run run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    return fixtures::run_tool(fixtures::sidecar("momentpick"), MARKER, args, env);
  }
};

}  // namespace

// No model server is set up here, yet the expected status is 1 and not the 2 of an unavailable
// model: the input is checked first.
TEST_F(Momentpick, BadInputIsRefusedWithItsSentence) {
  testkit::write_file(words, transcript(3, 4));
  const std::string missing = (dir / "missing.json").string();
  fs::create_directory(dir / "folder");
  // Nothing ever opens the other end of this FIFO, so a plain blocking open for reading would hang
  // the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // 200000 nested arrays: a parser that recurses once per level without a limit could exhaust the
  // stack here.
  testkit::write_file(dir / "deep.json", "{\"words\":" + std::string(200000, '['));
  testkit::write_file(dir / "empty.json", R"({"words":[]})");
  testkit::write_file(dir / "strings.json", R"({"words":["a","b"]})");
  testkit::write_file(dir / "array.json", R"([{"text":"a"}])");
  // The word list is well formed but holds no text, so this fails later than the other files, with
  // "no sentences" in place of the read error.
  testkit::write_file(dir / "silent.json", R"({"words":[{"text":""},{"start_ms":5}]})");
  {
    // Larger than any transcript: refused before it is read (a sparse file, no disk used).
    std::FILE* f = std::fopen((dir / "huge.json").c_str(), "w");
    ASSERT_EQ(::ftruncate(::fileno(f), (65ll << 20)), 0);
    std::fclose(f);
  }
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "--in words.json required"},
      {{"--top", "3", "--in"}, "--in words.json required"},
      {{"--in", missing}, "could not read words from " + missing},
      {{"--in", (dir / "folder").string()}, "could not read words from " + (dir / "folder").string()},
      {{"--in", (dir / "fifo").string()}, "could not read words from " + (dir / "fifo").string()},
      {{"--in", "/dev/zero"}, "could not read words from /dev/zero"},
      {{"--in", (dir / "deep.json").string()}, "could not read words from " + (dir / "deep.json").string()},
      {{"--in", (dir / "huge.json").string()}, "could not read words from " + (dir / "huge.json").string()},
      {{"--in", (dir / "empty.json").string()}, "could not read words from " + (dir / "empty.json").string()},
      {{"--in", (dir / "strings.json").string()}, "could not read words from " + (dir / "strings.json").string()},
      {{"--in", (dir / "array.json").string()}, "could not read words from " + (dir / "array.json").string()},
      {{"--in", (dir / "silent.json").string()}, "no sentences"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_EQ(fixtures::plain(r.answer), fixtures::plain(Json{{"ok", false}, {"error", c.error}})) << r.out;
  }
  // The exact bytes matter to whoever scans the output: a newline first, so that the marker starts
  // a line, then one space, the JSON with its keys in alphabetical order, and a closing newline.
  EXPECT_EQ(run({}).out, "\n__TRIMHALL_SELECT__ {\"error\":\"--in words.json required\",\"ok\":false}\n");
}

TEST_F(Momentpick, WithoutTheModelServerTheAnswerSaysSoWithStatus2) {
  testkit::write_file(words, transcript(3, 4));
  // Odd names and a link on the way are still just a path to read.
  const fs::path odd = dir / "-odd\nname.json";
  fs::copy_file(words, odd);
  // The link points back at the directory itself, so via-link/words.json is the same transcript
  // reached through a symbolic link.
  fs::create_directory_symlink(dir.path(), dir / "via-link");
  const std::string unavailable =
      "\n__TRIMHALL_SELECT__ {\"backend\":\"apple-afm\",\"error\":\"apple on-device model "
      "unavailable\",\"ok\":false}\n";
  for (const std::string& path : {words.string(), odd.string(), (dir / "via-link" / "words.json").string()}) {
    auto r = run({"--in", path});
    EXPECT_EQ(r.exit_code, 2) << path;
    EXPECT_EQ(r.out, unavailable) << path;
  }
  // A socket path where nobody listens, and a server still loading its model.
  std::map<std::string, std::string> nobody{{"MARLOW_MODEL_SOCKET", (dir / "none.sock").string()},
                                            {"MARLOW_MODEL_KEY", KEY}};
  EXPECT_EQ(run({"--in", words.string()}, nobody).out, unavailable);
  // This server would answer prompts properly if asked, so the empty chat list below proves that
  // the health check alone stopped the run before any prompt was sent.
  testkit::FakeModelServer loading(dir / "l.sock", KEY, [](const Json&, const std::string& p) { return honest(p); });
  loading.set_health(503);
  auto r = run({"--in", words.string()}, loading.env());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, unavailable);
  EXPECT_TRUE(loading.chats().empty());
}

TEST_F(Momentpick, ChunksGoToTheModelAndTheBestClipsComeBackInTimeOrder) {
  // 30 sentences of 20 words; a budget of 100 words: chunks of 5 sentences, starting 2 apart.
  testkit::write_file(words, transcript(30, 20));
  testkit::FakeModelServer server(dir / "l.sock", KEY, [](const Json&, const std::string& p) { return honest(p); });
  auto r = run({"--in", words.string(), "--max-words", "100", "--top", "4"}, server.env());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const Json& a = r.answer;
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["backend"], "apple-afm");
  EXPECT_EQ(a["sentences"], 30);
  // 100 words hold five 20-word sentences. Starts go 0, 2, ..., 26, which makes 14 chunks; the
  // last has only four sentences left. With two clips from each chunk there are 28 candidates.
  EXPECT_EQ(a["chunks"], 14);  // 0-4, 2-6, ..., 24-28, 26-29
  EXPECT_EQ(a["candidates"], 28);
  EXPECT_EQ(a["seed"], 7);
  EXPECT_EQ(a["temperature"], 0.0);
  EXPECT_EQ(a["sampling"], "top-k-1");
  EXPECT_EQ(a["deterministic"], true);
  EXPECT_TRUE(a["latency_ms"].is_number_integer());
  EXPECT_EQ(a.size(), 11u);

  // The best pairs are the late ones (scores 60 + id): 27-28, 25-26, 23-24, 21-22, answered in time order.
  ASSERT_EQ(a["clips"].size(), 4u);
  std::vector<std::string> titles;
  for (const auto& c : a["clips"]) titles.push_back(c["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"Pair 21", "Pair 23", "Pair 25", "Pair 27"}));
  const Json& first = a["clips"][0];
  // Sentence 21 starts at 21 * 10000 and sentence 22 ends at 220000 + 8000, so the clip lasts 18
  // s, the pause between them included.
  EXPECT_EQ(first["start_ms"], 210000);
  EXPECT_EQ(first["end_ms"], 228000);
  EXPECT_EQ(first["duration_seconds"], 18.0);
  EXPECT_EQ(first["score"], 81);
  EXPECT_EQ(first["hook"],
            "s21w0 s21w1 s21w2 s21w3 s21w4 s21w5 s21w6 s21w7 s21w8 s21w9 s21w10 s21w11 s21w12 s21w13 s21w14 s21w15 "
            "s21w16 s21w17 s21w18 s21w19.");
  // The id depends only on start, end and title, which is why a repeated run can be expected to
  // return the same ids.
  EXPECT_EQ(first["id"], core::sha1_hex("210000:228000:Pair 21").substr(0, 12));

  // One request per chunk, each a fresh session with the fixed instructions and the key.
  const auto chats = server.chats();
  ASSERT_EQ(chats.size(), 14u);
  EXPECT_EQ(server.refused(), 0);
  for (std::size_t i = 0; i < chats.size(); ++i) {
    ASSERT_EQ(chats[i]["messages"].size(), 2u);
    EXPECT_EQ(chats[i]["messages"][0]["content"], std::string(momentpick::SYS));
    // Also fixes the order of the requests: the chunk at index i starts at sentence 2 * i, so the
    // last one, index 13, starts at 26.
    EXPECT_EQ(ids_in(chats[i]["messages"][1]["content"]).front(), static_cast<int>(2 * i));
    EXPECT_EQ(chats[i]["seed"], 7);
    EXPECT_EQ(chats[i]["temperature"], 0.0);
    EXPECT_EQ(chats[i]["response_format"]["json_schema"]["name"], "ClipSet");
  }
  // The same input gives the same answer, ids included.
  auto again = run({"--in", words.string(), "--max-words", "100", "--top", "4"}, server.env());
  EXPECT_EQ(again.answer["clips"], a["clips"]);
}

TEST_F(Momentpick, AChunkThatFailsCostsALineOnStandardErrorOnly) {
  testkit::write_file(words, transcript(30, 20));
  testkit::FakeModelServer server(dir / "l.sock", KEY, [](const Json&, const std::string& p) {
    // The first sentence id identifies the chunk, so each of the first six chunks gets its own
    // kind of bad answer and the eight starting at 12 to 26 are answered normally.
    switch (ids_in(p).front()) {
      case 0: return ModelReply::content("{\"clips\":[{\"startId\":0,");
      case 2: return ModelReply::refusal("I would rather not");
      case 4: return ModelReply::http_status(500, R"({"error":{"message":"slot unavailable"}})");
      case 6: return ModelReply::reset();
      case 8: return ModelReply::content(R"({"clips":[{"startId":8,"endId":9}]})");
      // These clips fit the schema but point at a sentence that does not exist or end before they
      // start. They are dropped silently: the chunk counts as answered and adds no line to
      // standard error.
      case 10:
        return ModelReply::content(
            Json{{"clips", Json::array({pick(9999, 10, "Nowhere", 99), pick(11, 10, "Backwards", 99)})}}.dump());
      default: return honest(p);
    }
  });
  auto r = run({"--in", words.string(), "--max-words", "100"}, server.env());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.answer["ok"], true);
  EXPECT_EQ(r.answer["chunks"], 14);
  EXPECT_EQ(r.answer["candidates"], 16);  // 8 chunks answered whole, 2 each; chunk 10's two are dropped
  std::vector<std::string> lines;
  std::stringstream err(r.err);
  for (std::string line; std::getline(err, line);) lines.push_back(line);
  // Five failures for chunks 0, 2, 4, 6 and 8, reported in chunk order, which the indexed checks
  // below rely on.
  ASSERT_EQ(lines.size(), 5u) << r.err;
  for (const auto& l : lines) EXPECT_TRUE(l.starts_with("chunk failed: ")) << l;
  EXPECT_EQ(lines[0], "chunk failed: the model's answer does not fit the schema: the answer is not JSON");
  EXPECT_EQ(lines[1], "chunk failed: the model refused: I would rather not");
  EXPECT_EQ(lines[2], "chunk failed: the model server answered HTTP 500: slot unavailable");
  EXPECT_TRUE(lines[3].starts_with("chunk failed: the model server did not answer: ")) << lines[3];
  EXPECT_EQ(lines[4], "chunk failed: the model's answer does not fit the schema: clips[0].title is missing");
}

TEST_F(Momentpick, WhenEveryChunkFailsTheRunFails) {
  // Twelve sentences at five a chunk, starting two apart, give starts 0, 2, 4, 6 and 8: the "5 of
  // 5" in the messages below.
  testkit::write_file(words, transcript(12, 20));
  testkit::FakeModelServer server(dir / "l.sock", KEY,
                                  [](const Json&, const std::string&) { return ModelReply::content("not json"); });
  auto r = run({"--in", words.string(), "--max-words", "100"}, server.env());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(fixtures::plain(r.answer),
            fixtures::plain(Json{{"ok", false},
                                 {"error",
                                  "the model failed on every chunk (5 of 5): the model's answer does not fit the "
                                  "schema: the answer is not JSON"}}));
  // A server that does not know the program's key refuses every chunk the same way.
  testkit::FakeModelServer other(dir / "other.sock", std::string(64, 'f'),
                                 [](const Json&, const std::string& p) { return honest(p); });
  auto env = other.env();
  // Keeps the socket of `other` but swaps in a key it does not accept. The server is reachable, so
  // the run ends with status 1 and one refusal per chunk, not with the status 2 of an unavailable
  // model.
  env["MARLOW_MODEL_KEY"] = KEY;
  auto refused = run({"--in", words.string(), "--max-words", "100"}, env);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.answer["error"],
            "the model failed on every chunk (5 of 5): the model server refused the key (HTTP 401)");
  EXPECT_EQ(other.refused(), 5);
  // An answer with no clips at all is still an answer: nothing was worth clipping.
  testkit::FakeModelServer picky(
      dir / "picky.sock", KEY, [](const Json&, const std::string&) { return ModelReply::content(R"({"clips":[]})"); });
  auto none = run({"--in", words.string(), "--max-words", "100"}, picky.env());
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.answer["clips"], Json::array());
  EXPECT_EQ(none.answer["ok"], true);
}

TEST_F(Momentpick, TheSeedVariesTheChunksAndReachesTheModel) {
  testkit::write_file(words, transcript(200, 10));
  testkit::FakeModelServer server(dir / "l.sock", KEY, [](const Json&, const std::string& p) { return honest(p); });
  auto env = server.env();
  env["TRIMHALL_SELECT_SEED"] = "8";
  auto from_env = run({"--in", words.string()}, env);
  ASSERT_EQ(from_env.exit_code, 0) << from_env.out;
  EXPECT_EQ(from_env.answer["seed"], 8);
  // Taken before the second run, because the server keeps adding to one list: entries below this
  // index belong to seed 8, those from it on to seed 7.
  const std::size_t seeded_chats = server.chats().size();
  EXPECT_EQ(server.chats().back()["seed"], 8);
  auto from_flag = run({"--in", words.string(), "--seed", "+7"}, env);  // the flag wins over the variable
  EXPECT_EQ(from_flag.answer["seed"], 7);
  const auto chats = server.chats();
  ASSERT_EQ(chats.size(), seeded_chats + from_flag.answer["chunks"].get<std::size_t>());
  EXPECT_EQ(chats.back()["seed"], 7);
  // Sentences of ten words: seed 8's first budget of 560 words takes 56 of them, the reference 50.
  EXPECT_EQ(ids_in(chats.front()["messages"][1]["content"]).size(), 56u);
  EXPECT_EQ(ids_in(chats[seeded_chats]["messages"][1]["content"]).size(), 50u);
}

TEST_F(Momentpick, AStalledServerCostsOnlyThatChunk) {
  testkit::write_file(words, transcript(12, 20));
  testkit::FakeModelServer server(dir / "l.sock", KEY, [](const Json&, const std::string& p) {
    return ids_in(p).front() == 2 ? ModelReply::stall() : honest(p);
  });
  llm::LocalServerConfig config;
  config.socket = server.socket().string();
  config.key = KEY;
  // One second bounds the wait for the stalled chunk.
  config.request_limit = std::chrono::milliseconds(1000);
  llm::LocalServerBackend backend(config);
  fixtures::RecordingOutput out;
  frame::Frame frame(frame::MOMENTPICK, {"momentpick", "--in", words.string(), "--max-words", "100"}, out);
  EXPECT_EQ(fixtures::exit_status_of([&] { momentpick::run(frame, backend); }), 0);
  EXPECT_TRUE(out.error.starts_with("chunk failed: the model server did not answer: ")) << out.error;
  EXPECT_EQ(std::count(out.error.begin(), out.error.end(), '\n'), 1);
  // The marker contains no space, so the first space in the output is the one just before the
  // JSON.
  auto answer = core::parse_json(out.stdout_bytes().substr(out.stdout_bytes().find(' ') + 1));
  ASSERT_TRUE(answer) << out.stdout_bytes();
  // Five chunks, one of them stalled: the other four give two clips each.
  EXPECT_EQ((*answer)["candidates"], 8);
}
