/*
 * Checks one model request from schema to answer, first piece by piece and then over a Unix
 * socket. A schema table yields both the JSON schema sent out and the reader for what comes back;
 * chat_body builds the request, and answer_text turns an HTTP status and body into text or an
 * error. The LocalServer tests join these pieces by pointing a LocalServerBackend and a
 * FakeModelServer at one socket path in a temporary folder. The server has to be running before
 * the backend asks it, and both must hold the same key.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "llm/generation_schema.hpp"
#include "llm/llm_backend.hpp"
#include "support/fake_model_server.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace marlow::llm;
using core::Json;
using testkit::ModelReply;

namespace {

const GenerationSchema INNER{{{"n", "a number", Kind::Integer}, {"s", "a text", Kind::Text}}};
// A List field points at the schema of its elements, so INNER has to come first and live as long
// as OUTER is used. The order of the rows matters too, since both the required list and the
// rewritten answer follow it.
const GenerationSchema OUTER{{{"items", "the list", Kind::List, &INNER}, {"name", "its name", Kind::Text}}};

const std::string KEY(64, 'a');

class LocalServer : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  LocalServerConfig config(const std::string& key = KEY) {
    LocalServerConfig c;
    c.socket = (dir / "l.sock").string();
    c.key = key;
    c.request_limit = std::chrono::milliseconds(1500);
    return c;
  }
  LlmRequest structured() {
    LlmRequest r;
    r.instructions = "be brief";
    r.prompt = "tell me";
    r.schema = &OUTER;
    r.schema_name = "Outer";
    return r;
  }
};

}  // namespace

TEST(LlmSchema, OneTableGivesTheSchemaAndTheReader) {
  const Json schema = json_schema(OUTER);
  EXPECT_EQ(schema, Json::parse(R"({"type":"object","properties":{
      "items":{"type":"array","description":"the list","items":{"type":"object","properties":{
          "n":{"type":"integer","description":"a number"},"s":{"type":"string","description":"a text"}},
          "required":["n","s"],"additionalProperties":false}},
      "name":{"type":"string","description":"its name"}},
      "required":["items","name"],"additionalProperties":false})"));

  // The integer cases sit at the edges of 64 bits: -9223372036854775808 is read, while
  // 9223372036854775808, one above the largest value, is refused, as is 1.5. List positions count
  // from 0, so a bad n in the second element is reported as items[1].n. Unknown keys are let
  // through even though the schema sent to the model forbids them.
  struct Case {
    const char* text;
    const char* error;  // nullptr: read
  } cases[] = {
      {R"({"items":[{"n":1,"s":"a"}],"name":"x"})", nullptr},
      {R"({"items":[],"name":"x","extra":true})", nullptr},
      {R"({"items":[{"n":-9223372036854775808,"s":""}],"name":""})", nullptr},
      {R"({"name":"x"})", "items is missing"},
      {R"({"items":{},"name":"x"})", "items is not a list"},
      {R"({"items":[{"n":1,"s":"a"},{"n":"2","s":"b"}],"name":"x"})", "items[1].n is not an integer"},
      {R"({"items":[{"n":1.5,"s":"a"}],"name":"x"})", "items[0].n is not an integer"},
      {R"({"items":[{"n":9223372036854775808,"s":"a"}],"name":"x"})", "items[0].n is not an integer"},
      {R"({"items":[{"n":1}],"name":"x"})", "items[0].s is missing"},
      {R"({"items":[{"n":1,"s":null}],"name":"x"})", "items[0].s is not text"},
      {R"({"items":[7],"name":"x"})", "items[0] is not an object"},
      {R"([1,2])", "the answer is not an object"},
      {R"({"items":[],"name":"x"} trailing)", "the answer is not JSON"},
      {"", "the answer is not JSON"},
  };
  for (const auto& c : cases) {
    auto r = read_generated(std::string_view(c.text), OUTER);
    if (!c.error) {
      EXPECT_TRUE(r) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  auto kept = read_generated(std::string_view(R"({"name":"x","items":[{"s":"a","n":1,"z":0}],"extra":1})"), OUTER);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->dump(), R"({"items":[{"n":1,"s":"a"}],"name":"x"})");  // table order, extras dropped

  // This makes 50,000 open levels, 500,000 bytes with nothing closed. A reader that recursed once
  // per level could run out of stack, where the test wants an ordinary error.
  std::string deep;
  for (int i = 0; i < 50000; ++i) deep += "{\"items\":[";
  EXPECT_FALSE(read_generated(std::string_view(deep), OUTER));
}

TEST(LlmRequestBody, GreedySeededAndConstrainedToTheSchema) {
  LlmRequest r;
  r.instructions = "You edit.";
  r.prompt = "Pick.";
  r.schema = &INNER;
  r.schema_name = "Inner";
  // The first Sampling value comes out as the seed and the second as the temperature. The schema
  // travels twice, as text after the prompt and as response_format, and both must match
  // json_schema(INNER).
  const Json body = chat_body(r, Sampling{8, 0.0});
  EXPECT_EQ(body["messages"],
            (Json::array({Json{{"role", "system"}, {"content", "You edit."}},
                          Json{{"role", "user"},
                               {"content", "Pick.\n\nAnswer with one JSON object that follows this JSON schema:\n" +
                                               core::dump_compact(json_schema(INNER))}}})));
  EXPECT_EQ(body["temperature"], 0.0);
  EXPECT_EQ(body["top_k"], 1);
  EXPECT_EQ(body["seed"], 8);
  EXPECT_EQ(body["stream"], false);
  EXPECT_FALSE(body.contains("max_tokens"));
  EXPECT_EQ(body["response_format"]["type"], "json_schema");
  EXPECT_EQ(body["response_format"]["json_schema"]["name"], "Inner");
  EXPECT_EQ(body["response_format"]["json_schema"]["schema"], json_schema(INNER));

  // Plain text, no instructions: one user message and no answer format.
  const Json plain = chat_body(LlmRequest{"", "Say ready.", nullptr, "x"}, Sampling{});
  EXPECT_EQ(plain["messages"], Json::parse(R"([{"role":"user","content":"Say ready."}])"));
  EXPECT_FALSE(plain.contains("response_format"));

  // The server's seed: 32 bits, never its "random" value.
  EXPECT_EQ(server_seed(7), 7u);
  // 4294967294 is the largest seed that passes unchanged. The next value, 2^32 - 1, is the
  // reserved one and becomes 0.
  EXPECT_EQ(server_seed(4294967294ull), 4294967294u);
  EXPECT_EQ(server_seed(4294967295ull), 0u);
  // Keeping just the low 32 bits of ~0ull would give exactly the reserved 4294967295, so wide
  // seeds need the same care.
  EXPECT_NE(server_seed(~0ull), 4294967295u);
  EXPECT_NE(server_seed(1ull << 40), 4294967295u);
}

TEST(LlmAnswers, TheTextOrWhyThereIsNone) {
  // Plain and structured answers differ when finish_reason is length: half a JSON object is of no
  // use and becomes an error, while the plain text "rea" is returned as it stands. The error field
  // may be an object with a message or a bare string, and the 5000-character string is cut to 300.
  struct Case {
    const char* what;
    int status;
    std::string body;
    bool structured;
    std::string want;  // text, or "!" + error
  } cases[] = {
      {"content", 200, testkit::completion_body("{\"a\":1}"), true, "{\"a\":1}"},
      {"empty content", 200, testkit::completion_body(""), false, ""},
      {"refusal", 200, R"({"choices":[{"message":{"content":null,"refusal":"I can't help\nwith that"}}]})", true,
       "!the model refused: I can't help with that"},
      {"filtered", 200, R"({"choices":[{"finish_reason":"content_filter","message":{"content":""}}]})", true,
       "!the model refused: its answer was withheld"},
      {"cut short", 200, R"({"choices":[{"finish_reason":"length","message":{"content":"{\"a\":"}}]})", true,
       "!the model's answer was cut short before it was complete"},
      {"cut short plain text is still text", 200,
       R"({"choices":[{"finish_reason":"length","message":{"content":"rea"}}]})", false, "rea"},
      {"no choices", 200, R"({"choices":[]})", true, "!the model server's answer holds no message"},
      {"choices not a list", 200, R"({"choices":"x"})", true, "!the model server's answer holds no message"},
      {"content not text", 200, R"({"choices":[{"message":{"content":5}}]})", true,
       "!the model server's answer holds no text"},
      {"not JSON", 200, "<html>", true, "!the model server's answer is not a JSON object"},
      {"key refused", 401, R"({"error":{"message":"Invalid API Key"}})", true,
       "!the model server refused the key (HTTP 401)"},
      {"server error with message", 500, R"({"error":{"code":500,"message":"failed to parse grammar"}})", true,
       "!the model server answered HTTP 500: failed to parse grammar"},
      {"busy", 503, R"({"error":{"message":"Loading model"}})", false,
       "!the model server answered HTTP 503: Loading model"},
      {"error without message", 502, "bad gateway", true, "!the model server answered HTTP 502"},
      {"a long message is cut", 500, R"({"error":")" + std::string(5000, 'x') + R"("})", true,
       "!the model server answered HTTP 500: " + std::string(300, 'x')},
  };
  for (const auto& c : cases) {
    auto r = answer_text(c.status, c.body, c.structured);
    // The leading ! marks an expected error and substr(1) takes it off again, so no expected
    // answer text may begin with that sign.
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.want.substr(1)) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(*r, c.want) << c.what;
    }
  }
  // CR, LF, tab and DEL each become one blank, which is why CR LF leaves two. The literal is split
  // because \x7fd would be read as a single hex escape.
  EXPECT_EQ(one_line("a\r\nb\tc\x7f"
                     "d"),
            "a  b c d");
  // The euro sign takes three bytes. A limit of 4 has room for one sign and a single byte of the
  // next, so the cut falls back to 3.
  EXPECT_EQ(one_line("\xe2\x82\xac\xe2\x82\xac", 4), "\xe2\x82\xac");  // never half a character
  EXPECT_EQ(one_line("\xff"), "\xef\xbf\xbd");
}

TEST(LlmEnvironment, SocketAndKeyComeFromTheProgram) {
  const std::string sock = "/run/user/1000/marlow/p0000/l.sock";
  // The path of 121 characters is refused because a Unix socket address has room for 108 bytes on
  // Linux. The key goes into an HTTP header, so one with blanks or line breaks is already turned
  // down while the configuration is read.
  struct Case {
    const char* what;
    std::optional<std::string> socket, key;
    bool usable;
  } cases[] = {
      {"both set", sock, KEY, true},
      {"no socket", std::nullopt, KEY, false},
      {"no key", sock, std::nullopt, false},
      {"empty key", sock, "", false},
      {"empty socket", "", KEY, false},
      {"relative socket", "l.sock", KEY, false},
      {"socket path too long for an address", "/" + std::string(120, 's'), KEY, false},
      {"key with a line break would add a header", sock, "abc\r\nX-Evil: 1", false},
      {"key with a blank", sock, "abc def", false},
      {"key beyond ASCII", sock, "cl\xc3\xa9", false},
      {"huge key", sock, std::string(4096, 'k'), false},
  };
  for (const auto& c : cases) {
    testkit::ScopedEnv s("MARLOW_MODEL_SOCKET", c.socket);
    testkit::ScopedEnv k("MARLOW_MODEL_KEY", c.key);
    auto got = config_from_environment();
    EXPECT_EQ(got.has_value(), c.usable) << c.what;
    // Without the test of usable, a wrongly accepted case would go on to dereference an empty
    // optional, after the line above has already reported it.
    if (got && c.usable) {
      EXPECT_EQ(got->socket, *c.socket);
      EXPECT_EQ(got->key, *c.key);
    }
  }
  LocalServerBackend none(std::nullopt);
  EXPECT_FALSE(none.available());
  auto r = none.respond(LlmRequest{"", "x", nullptr, "x"}, Sampling{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MODEL_UNAVAILABLE);
}

TEST_F(LocalServer, AnswersComeBackOverTheSocketWithTheKey) {
  // chat_body adds the schema after the prompt, so the user's message starts with "tell me" but
  // does not equal it.
  testkit::FakeModelServer server(dir / "l.sock", KEY, [](const Json&, const std::string& prompt) {
    return ModelReply::content(prompt.starts_with("tell me") ? R"({"name":"x","items":[{"n":3,"s":"three"}]})"
                                                             : "ready");
  });
  LocalServerBackend backend(config());
  EXPECT_TRUE(backend.available());
  auto r = respond_structured(backend, structured(), Sampling{9, 0.0});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["items"][0]["n"], 3);
  auto text = backend.respond(LlmRequest{"", "Say ready.", nullptr, "x"}, Sampling{});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "ready");

  const auto chats = server.chats();
  // Two chats are expected although available() also reached the server: its health probe is not
  // listed among them.
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0]["seed"], 9);
  EXPECT_EQ(chats[0]["messages"][0]["content"], "be brief");
  EXPECT_EQ(server.refused(), 0);
}

TEST_F(LocalServer, AWrongKeyIsRefusedByTheServer) {
  testkit::FakeModelServer server(dir / "l.sock", KEY,
                                  [](const Json&, const std::string&) { return ModelReply::content("{}"); });
  LocalServerBackend backend(config(std::string(64, 'b')));
  EXPECT_TRUE(backend.available());  // the health probe needs no key
  auto r = backend.respond(structured(), Sampling{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the model server refused the key (HTTP 401)");
  // One refusal for one request means the probe was not counted, and a refused request is not kept
  // as a chat.
  EXPECT_EQ(server.refused(), 1);
  EXPECT_TRUE(server.chats().empty());
}

TEST_F(LocalServer, BadAnswersAreErrorsOfThatRequest) {
  struct Case {
    const char* what;
    ModelReply reply;
    // Only the start is compared, because the ends of the connection errors and of the size error
    // are left open. The prefix about the schema shows that the text arrived but read_generated
    // turned it down; the other errors arise before that step.
    std::string error_start;
  } cases[] = {
      {"malformed JSON", ModelReply::content("{\"name\":\"x\",\"items\":[{\"n\":1,"),
       "the model's answer does not fit the schema: the answer is not JSON"},
      {"wrong shape", ModelReply::content(R"({"name":"x","items":[{"n":"one","s":"a"}]})"),
       "the model's answer does not fit the schema: items[0].n is not an integer"},
      {"refusal", ModelReply::refusal("no"), "the model refused: no"},
      {"server error", ModelReply::http_status(500, R"({"error":{"message":"boom"}})"),
       "the model server answered HTTP 500: boom"},
      {"body not JSON", ModelReply::raw("not json"), "the model server's answer is not a JSON object"},
      {"too large", ModelReply::raw(std::string(MAX_ANSWER_BYTES + 10, ' ')),
       "the model server did not answer: the answer is larger than"},
      {"reset half way", ModelReply::reset(), "the model server did not answer: "},
      {"stall", ModelReply::stall(), "the model server did not answer: "},
  };
  for (const auto& c : cases) {
    // The reply is captured by reference, which holds because the server ends with the loop turn,
    // before c moves on. The next turn starts another server on the same path.
    testkit::FakeModelServer server(dir / "l.sock", KEY, [&](const Json&, const std::string&) { return c.reply; });
    LocalServerBackend backend(config());
    auto r = respond_structured(backend, structured(), Sampling{});
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.what << ": " << r.error();
    EXPECT_EQ(r.error().find('\n'), std::string::npos) << c.what;
  }
}

TEST_F(LocalServer, NoModelUnlessTheServersOwnSocketAnswersHealthy) {
  {
    // Loading: the server answers, but not yet 200.
    testkit::FakeModelServer server(dir / "l.sock", KEY,
                                    [](const Json&, const std::string&) { return ModelReply::content("{}"); });
    server.set_health(503);
    // A new backend is made for each check, so none can answer from its own earlier probe.
    EXPECT_FALSE(LocalServerBackend(config()).available());
    server.set_health(200);
    EXPECT_TRUE(LocalServerBackend(config()).available());
  }
  // Server gone: the socket file is left with no listener, or removed.
  EXPECT_FALSE(LocalServerBackend(config()).available());
  std::filesystem::remove(dir / "l.sock");
  EXPECT_FALSE(LocalServerBackend(config()).available());
  // Something else at the path: a file, a folder, a FIFO, a link to a live socket.
  testkit::write_file(dir / "l.sock", "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_FALSE(LocalServerBackend(config()).available());
  std::filesystem::remove(dir / "l.sock");
  std::filesystem::create_directory(dir / "l.sock");
  EXPECT_FALSE(LocalServerBackend(config()).available());
  std::filesystem::remove(dir / "l.sock");
  // Opening a FIFO for reading normally blocks until a writer comes, so a probe that opened this
  // path could hang.
  ASSERT_EQ(::mkfifo((dir / "l.sock").c_str(), 0600), 0);
  EXPECT_FALSE(LocalServerBackend(config()).available());
  std::filesystem::remove(dir / "l.sock");
  testkit::FakeModelServer real(dir / "real.sock", KEY,
                                [](const Json&, const std::string&) { return ModelReply::content("{}"); });
  // The server behind the link is alive and connect() follows links, so a successful connection
  // alone is not enough; the path itself has to be a socket.
  std::filesystem::create_symlink(dir / "real.sock", dir / "l.sock");
  EXPECT_FALSE(LocalServerBackend(config()).available());
}
