/*
 * Puts requests to a model server over a Unix socket and reduces each HTTP response to answer text
 * or an error. respond builds the body with chat_body, sends it and hands status and body to
 * answer_text; respond_structured adds the schema read on top of whichever backend it is given.
 * available is a separate probe that respond does not run itself, so callers ask it first. Both
 * build their HTTP request through to_server, so that socket, key and peer check are the same for
 * each.
 */
#include "llm/llm_backend.hpp"

#include <charconv>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/http.hpp"
#include "core/text.hpp"
#include "runtime/resources.hpp"

namespace marlow::llm {
namespace {

using core::Json;

constexpr const char* CHAT_URL = "http://localhost/v1/chat/completions";
constexpr const char* HEALTH_URL = "http://localhost/health";
constexpr std::size_t MAX_PROBE_BYTES = 65536;
// The server is on this machine: a socket that does not take the connection at once is not
// going to.
constexpr std::chrono::seconds CONNECT_LIMIT{5};
constexpr std::size_t MAX_KEY_BYTES = 512;

// A variable set to the empty string counts as unset.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

bool socket_path_usable(std::string_view path) {
  // The length must stay below the size of sun_path to leave room for the terminating NUL. A NUL
  // inside the path would end it early wherever it is read as a C string.
  return !path.empty() && path.front() == '/' && path.size() < sizeof(sockaddr_un{}.sun_path) &&
         path.find('\0') == std::string_view::npos;
}

// The key goes to whoever listens on the socket: only a socket of this user is trusted with it.
bool own_socket(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link is turned down even when it leads to a socket
  // of this user.
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

core::HttpRequest to_server(const LocalServerConfig& c, std::string method, std::string url) {
  core::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.unix_socket = c.socket;
  // The socket file may change hands after the look at it: the listener itself must be ours on
  // every connection, before the key goes out.
  r.unix_peer_uid = static_cast<unsigned>(::geteuid());
  r.bearer = c.key;
  // With redirects off, a 3xx status is simply not 200 and so fails both the probe and
  // answer_text.
  r.follow_redirects = false;
  r.connect_timeout = CONNECT_LIMIT;
  return r;
}

// Takes both shapes of error, a plain string under "error" or an object with a "message". Anything
// else, a body that is not JSON included, gives an empty string, and answer_text then reports the
// status alone.
std::string server_message(std::string_view body) {
  auto parsed = core::parse_json(body);
  if (!parsed) return {};
  const Json& j = *parsed;
  if (j.is_object() && j.contains("error")) {
    const Json& e = j["error"];
    if (e.is_string()) return e.get<std::string>();
    if (e.is_object() && e.contains("message") && e["message"].is_string()) return e["message"].get<std::string>();
  }
  return {};
}

}  // namespace

std::string one_line(std::string_view text, std::size_t max) {
  // The repair comes before the cut, so that the character boundary is sought in valid UTF-8.
  // Control characters are replaced last and byte for byte, which leaves the length within max.
  std::string s = core::to_valid_utf8(text);
  s.resize(core::char_boundary_floor(s, max));
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return s;
}

bool key_usable(std::string_view key) {
  if (key.empty() || key.size() > MAX_KEY_BYTES) return false;
  // Where char is signed, bytes from 0x80 up are negative and fall to the first test; where it is
  // unsigned, the second catches them. Either way only 0x21 to 0x7E pass.
  for (char c : key)
    if (c <= 0x20 || c >= 0x7F) return false;
  return true;
}

std::uint64_t parse_seed(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars does not accept a plus sign, hence the strip above. Asking for a digit next turns
  // away a second sign, as in "++5" or "+-5".
  if (text.empty() || text.front() < '0' || text.front() > '9') return CANONICAL_SEED;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up: "12a" stops at the letter and 18446744073709551616 is out of
  // range, so both give CANONICAL_SEED.
  if (ec != std::errc() || end != text.data() + text.size()) return CANONICAL_SEED;
  return v;
}

std::uint64_t read_seed(const frame::Frame& frame, const char* env_var) {
  // A given flag wins even when it cannot be read: "abc" yields CANONICAL_SEED without a look at
  // the environment.
  if (auto flag = frame.arg("seed")) return parse_seed(*flag);
  const char* from_env = std::getenv(env_var);
  return parse_seed(from_env ? from_env : "7");
}

// The remainder is at most 4294967294, so the largest 32-bit value never comes out: 4294967295
// becomes 0 and 4294967302 becomes 7.
std::uint32_t server_seed(std::uint64_t seed) { return static_cast<std::uint32_t>(seed % 0xFFFFFFFFull); }

std::string prompt_text(const LlmRequest& request) {
  if (!request.schema) return request.prompt;
  return request.prompt + "\n\nAnswer with one JSON object that follows this JSON schema:\n" +
         core::dump_compact(json_schema(*request.schema));
}

core::Json chat_body(const LlmRequest& request, const Sampling& sampling) {
  Json messages = Json::array();
  if (!request.instructions.empty()) messages.push_back(Json{{"role", "system"}, {"content", request.instructions}});
  messages.push_back(Json{{"role", "user"}, {"content", prompt_text(request)}});
  Json body{{"messages", std::move(messages)},
            {"stream", false},
            {"temperature", sampling.temperature},
            {"top_k", 1},
            {"seed", server_seed(sampling.seed)}};
  if (request.schema)
    body["response_format"] =
        Json{{"type", "json_schema"},
             {"json_schema",
              Json{{"name", request.schema_name}, {"strict", true}, {"schema", json_schema(*request.schema)}}}};
  return body;
}

// The checks go from the outside in: status, JSON object, first choice, message, refusal, finish
// reason, content. Refusals come before the content check because such a message may carry no
// text, and would otherwise be reported as an answer without any.
core::Result<std::string> answer_text(int status, std::string_view body, bool structured) {
  if (status == 401) return core::err("the model server refused the key (HTTP 401)");
  if (status != 200) {
    const std::string said = one_line(server_message(body));
    return core::err(said.empty() ? fmt::format("the model server answered HTTP {}", status)
                                  : fmt::format("the model server answered HTTP {}: {}", status, said));
  }
  auto parsed = core::parse_json(body);
  if (!parsed || !parsed->is_object()) return core::err("the model server's answer is not a JSON object");
  const Json& j = *parsed;
  const Json* choice = nullptr;
  if (j.contains("choices") && j["choices"].is_array() && !j["choices"].empty() && j["choices"][0].is_object())
    choice = &j["choices"][0];
  if (!choice || !choice->contains("message") || !(*choice)["message"].is_object())
    return core::err("the model server's answer holds no message");
  const Json& message = (*choice)["message"];
  if (message.contains("refusal") && message["refusal"].is_string() && !message["refusal"].get<std::string>().empty())
    return core::err("the model refused: " + one_line(message["refusal"].get<std::string>()));
  if (choice->contains("finish_reason") && (*choice)["finish_reason"] == "content_filter")
    return core::err("the model refused: its answer was withheld");
  // A structured answer cut off by the context's end is broken JSON; say why rather than how.
  if (structured && choice->contains("finish_reason") && (*choice)["finish_reason"] == "length")
    return core::err("the model's answer was cut short before it was complete");
  // A plain answer that ended at "length" also gets this far and is returned as far as it goes.
  if (!message.contains("content") || !message["content"].is_string())
    return core::err("the model server's answer holds no text");
  return message["content"].get<std::string>();
}

// request.schema must be set, as it is dereferenced here unchecked, though respond itself accepts
// null. Backend errors pass on in their own words; only a misfit with the schema gets the prefix.
core::Result<core::Json> respond_structured(LlmBackend& backend, const LlmRequest& request, const Sampling& sampling) {
  auto text = backend.respond(request, sampling);
  if (!text) return core::err(text.error());
  auto read = read_generated(std::string_view(*text), *request.schema);
  if (!read) return core::err("the model's answer does not fit the schema: " + read.error());
  return read;
}

std::optional<LocalServerConfig> config_from_environment() {
  auto socket = env(runtime::MODEL_SOCKET_VAR);
  auto key = env(runtime::MODEL_KEY_VAR);
  if (!socket || !key || !socket_path_usable(*socket) || !key_usable(*key)) return std::nullopt;
  LocalServerConfig c;
  c.socket = *socket;
  c.key = *key;
  return c;
}

LocalServerBackend::LocalServerBackend(std::optional<LocalServerConfig> config) : config_(std::move(config)) {}

bool LocalServerBackend::available() {
  // The checks that need no connection come first, so a bad path, key or socket owner ends the
  // matter before a request holding the key is built.
  if (!config_ || !socket_path_usable(config_->socket) || !key_usable(config_->key) || !own_socket(config_->socket))
    return false;
  core::HttpRequest probe = to_server(*config_, "GET", HEALTH_URL);
  probe.total_timeout = config_->probe_limit;
  auto answer = core::http_fetch(probe, MAX_PROBE_BYTES);
  return answer && answer->head.status == 200;
}

core::Result<std::string> LocalServerBackend::respond(const LlmRequest& request, const Sampling& sampling) {
  if (!config_) return core::err(std::string(MODEL_UNAVAILABLE));
  core::HttpRequest call = to_server(*config_, "POST", CHAT_URL);
  call.headers = {{"Content-Type", "application/json"}};
  call.body = core::dump_compact(chat_body(request, sampling));
  call.total_timeout = config_->request_limit;
  auto answer = core::http_fetch(call, MAX_ANSWER_BYTES);
  if (!answer) return core::err("the model server did not answer: " + one_line(answer.error()));
  return answer_text(answer->head.status, answer->body, request.schema != nullptr);
}

}  // namespace marlow::llm
