// A stand-in for the program's local model server (llama-server) on a Unix socket: GET /health,
// and POST /v1/chat/completions answered OpenAI-style by the test's own function, which sees the
// request body and the user's prompt and picks a reply: content, a refusal, an HTTP error, a raw
// body, a stall (the connection held until the client gives up) or a reset half way through.
// Chat requests without the server's key get 401, as the real server answers them.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "support/loopback_http.hpp"

namespace marlow::testkit {

struct ModelReply {
  enum class Kind { Content, Status, Refusal, Stall, Reset, Raw };
  Kind kind = Kind::Content;
  std::string text;
  int status = 200;

  static ModelReply content(std::string text) { return {Kind::Content, std::move(text), 200}; }
  static ModelReply http_status(int status, std::string body) { return {Kind::Status, std::move(body), status}; }
  static ModelReply refusal(std::string why) { return {Kind::Refusal, std::move(why), 200}; }
  static ModelReply stall() { return {Kind::Stall, {}, 200}; }
  static ModelReply reset() { return {Kind::Reset, {}, 200}; }
  static ModelReply raw(std::string body) { return {Kind::Raw, std::move(body), 200}; }
};

class FakeModelServer {
 public:
  using Answer = std::function<ModelReply(const core::Json& body, const std::string& user_prompt)>;
  // `socket` is made (and replaced) by the server.
  FakeModelServer(std::filesystem::path socket, std::string key, Answer answer);

  const std::filesystem::path& socket() const { return socket_; }
  const std::string& key() const { return key_; }
  // The environment a tool needs to reach this server.
  std::map<std::string, std::string> env() const;
  void set_health(int status) { health_ = status; }

  // Bodies of the chat requests that carried the key, in arrival order.
  std::vector<core::Json> chats() const;
  // Chat requests refused for a missing or wrong key.
  int refused() const { return refused_; }

 private:
  void serve(const SeenRequest& request, HttpConnection& conn);

  std::filesystem::path socket_;
  std::string key_;
  Answer answer_;
  std::atomic<int> health_{200};
  std::atomic<int> refused_{0};
  mutable std::mutex mu_;
  std::vector<core::Json> chats_;
  std::unique_ptr<LoopbackHttp> http_;
};

// A chat-completion response whose message content is `content`.
std::string completion_body(std::string_view content);

}  // namespace marlow::testkit
