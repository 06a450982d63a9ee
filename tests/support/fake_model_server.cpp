/*
 * Answers health probes and chat completions on a Unix socket with replies the test picks.
 * LoopbackHttp hands each request to serve, which settles path and method first, then the key, and
 * only then records the body and asks the test's function for a reply. The health status and
 * refusal count are atomics and the recorded bodies sit behind a mutex, so a test can use them
 * while requests are being served.
 */
#include "support/fake_model_server.hpp"

#include "runtime/resources.hpp"

namespace marlow::testkit {
namespace {

using core::Json;

void answer_json(HttpConnection& conn, int status, const std::string& body) {
  conn.respond(status, {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}}, body);
}

std::string user_prompt_of(const Json& body) {
  // A body that failed to parse arrives as a discarded value, which is no object, so it gives an
  // empty prompt.
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return {};
  for (const Json& m : body["messages"])
    if (m.is_object() && m.value("role", "") == "user" && m.contains("content") && m["content"].is_string())
      return m["content"].get<std::string>();
  return {};
}

}  // namespace

std::string completion_body(std::string_view content) {
  Json body{
      {"id", "chatcmpl-test"},
      {"object", "chat.completion"},
      {"choices", Json::array({Json{{"index", 0},
                                    {"finish_reason", "stop"},
                                    {"message", Json{{"role", "assistant"}, {"content", std::string(content)}}}}})}};
  return body.dump();
}

FakeModelServer::FakeModelServer(std::filesystem::path socket, std::string key, Answer answer)
    : socket_(std::move(socket)), key_(std::move(key)), answer_(std::move(answer)) {
  // The handler uses the other members through this, so they are set before the server is made;
  // http_ is declared last and so is destroyed first.
  http_ = std::make_unique<LoopbackHttp>([this](const SeenRequest& r, HttpConnection& c) { serve(r, c); },
                                         socket_.string());
}

std::map<std::string, std::string> FakeModelServer::env() const {
  return {{runtime::MODEL_SOCKET_VAR, socket_.string()}, {runtime::MODEL_KEY_VAR, key_}};
}

std::vector<core::Json> FakeModelServer::chats() const {
  std::lock_guard lock(mu_);
  return chats_;
}

void FakeModelServer::serve(const SeenRequest& request, HttpConnection& conn) {
  if (request.method == "GET" && request.target == "/health") {
    // Read once, so status and body agree even if set_health runs in between.
    const int status = health_;
    answer_json(conn, status,
                status == 200 ? R"({"status":"ok"})" : R"({"error":{"code":503,"message":"Loading model"}})");
    return;
  }
  if (request.method != "POST" || request.target != "/v1/chat/completions") {
    answer_json(conn, 404, R"({"error":{"code":404,"message":"File Not Found"}})");
    return;
  }
  if (request.header("authorization") != "Bearer " + key_) {
    ++refused_;
    answer_json(conn, 401, R"({"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}})");
    return;
  }
  // With exceptions off, malformed JSON becomes a discarded value that is still recorded and
  // passed on.
  Json body = Json::parse(request.body, nullptr, false);
  {
    // The lock ends before answer_ runs, so that function may call chats() without deadlock and
    // finds this request in it.
    std::lock_guard lock(mu_);
    chats_.push_back(body);
  }
  const ModelReply reply = answer_(body, user_prompt_of(body));
  switch (reply.kind) {
    case ModelReply::Kind::Content: answer_json(conn, 200, completion_body(reply.text)); return;
    case ModelReply::Kind::Status: answer_json(conn, reply.status, reply.text); return;
    case ModelReply::Kind::Raw: answer_json(conn, 200, reply.text); return;
    case ModelReply::Kind::Refusal: {
      Json refused{
          {"choices", Json::array({Json{
                          {"index", 0},
                          {"finish_reason", "stop"},
                          {"message", Json{{"role", "assistant"}, {"content", nullptr}, {"refusal", reply.text}}}}})}};
      answer_json(conn, 200, refused.dump());
      return;
    }
    case ModelReply::Kind::Stall: conn.wait_until_closed(); return;
    case ModelReply::Kind::Reset:
      // A head promising a body that never comes whole.
      conn.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4096\r\n\r\n{\"choices\":[");
      // Only 12 of the 4096 promised body bytes were written before this drop.
      conn.drop();
      return;
  }
}

}  // namespace marlow::testkit
