// The language model the reading tools (momentpick, storyscan) ask. `LlmBackend` is the few
// operations they rely on: whether a model is there, and one request in a fresh session (its own
// instructions, no history) answered whole, as plain text or as JSON fitting a schema.
//
// The one real backend is the program's local model server (llama.cpp's llama-server), reached
// over the private Unix socket and with the per-start key the program hands its children in the
// environment: OpenAI-style chat completions, the answer constrained by the server to the JSON
// schema, greedy sampling at temperature 0 with a fixed seed. It owns no state between requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "frame/frame.hpp"
#include "llm/generation_schema.hpp"

namespace marlow::llm {

// The sentence and backend name both tools answer with when no model can be had. The pages that
// read these answers match the texts as they are.
inline constexpr std::string_view MODEL_UNAVAILABLE = "apple on-device model unavailable";
inline constexpr std::string_view SAMPLING_NAME = "top-k-1";

// The seed at which a run is the reference run (no budget variation), and every unreadable
// seed's stand-in.
inline constexpr std::uint64_t CANONICAL_SEED = 7;

// An unsigned decimal with an optional "+"; anything else (empty, a sign, a blank, too large)
// gives CANONICAL_SEED.
std::uint64_t parse_seed(std::string_view text);
// "--seed", else the environment variable when it is set, else "7", read by parse_seed.
std::uint64_t read_seed(const frame::Frame& frame, const char* env_var);

// Sampling for a whole run: the most likely token each step, seeded.
struct Sampling {
  std::uint64_t seed = 7;
  double temperature = 0.0;
};

struct LlmRequest {
  std::string instructions;  // the session's instructions; empty: none
  std::string prompt;
  // With a schema the answer is JSON fitting it, and the schema is written into the prompt too so
  // the model reads the property descriptions.
  const GenerationSchema* schema = nullptr;
  std::string schema_name = "answer";
};

class LlmBackend {
 public:
  virtual ~LlmBackend() = default;
  // Whether requests can be made at all; asked once, before the first request.
  virtual bool available() = 0;
  // The model's whole answer text. The error is a one-line description for people.
  virtual core::Result<std::string> respond(const LlmRequest& request, const Sampling& sampling) = 0;
};

// The answer read against the request's schema.
core::Result<core::Json> respond_structured(LlmBackend& backend, const LlmRequest& request, const Sampling& sampling);

struct LocalServerConfig {
  std::string socket;  // the server's Unix socket
  std::string key;     // sent as a bearer token
  // A request of a slow machine's CPU-only model takes minutes; one that has not finished in
  // this time is taken for a stalled server.
  std::chrono::milliseconds request_limit{std::chrono::minutes(10)};
  // The health probe must answer at once: a server still loading its model is not there yet.
  std::chrono::milliseconds probe_limit{std::chrono::seconds(3)};
};

// The largest answer body taken from the server.
inline constexpr std::size_t MAX_ANSWER_BYTES = 1 << 20;

// The server's socket and key from the environment the program started the tool with; nothing
// when either is missing or unusable (a key that could not travel in a header, a socket path too
// long for a socket address).
std::optional<LocalServerConfig> config_from_environment();

class LocalServerBackend final : public LlmBackend {
 public:
  explicit LocalServerBackend(std::optional<LocalServerConfig> config);
  // The socket must be a socket owned by this user (the key is never offered to another user's
  // listener), and GET /health must answer 200 within the probe limit.
  bool available() override;
  core::Result<std::string> respond(const LlmRequest& request, const Sampling& sampling) override;

 private:
  std::optional<LocalServerConfig> config_;
};

// ---- pure rules, for the backend and its tests ----

// The chat-completion body for one request.
core::Json chat_body(const LlmRequest& request, const Sampling& sampling);
// The prompt as sent: with a schema, the schema follows the prompt.
std::string prompt_text(const LlmRequest& request);
// The server takes a 32-bit seed and reads its largest value as "random": fold the run's seed
// into the 32-bit values below it. Seeds below 2^32 - 1 pass unchanged.
std::uint32_t server_seed(std::uint64_t seed);
// The answer text out of a chat-completion response, or why there is none (HTTP status, the
// server's own error message, a refusal, an answer cut short).
core::Result<std::string> answer_text(int status, std::string_view body, bool structured);
// Text of outside origin made fit for one line of a log or an error: control characters become
// blanks, cut to at most `max` bytes on a character boundary.
std::string one_line(std::string_view text, std::size_t max = 300);
// A key that can travel in an Authorization header: 1 to 512 visible ASCII characters.
bool key_usable(std::string_view key);

}  // namespace marlow::llm
