/*
 * Carries one run from the arguments to the answer: words are read, cut into sentences and grouped
 * into chunks, and each chunk that holds sentences becomes one model request. Clips from the
 * answers are gathered as candidates and ranked together after the last chunk, so the top count
 * applies to the whole conversation. The input is checked before the model's availability, so a
 * bad transcript is reported as such even where no model can be reached. The order relies on
 * frame.fail not returning, since the checked values are dereferenced right after it.
 */
#include "momentpick/momentpick.hpp"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "core/file_io.hpp"
#include "momentpick/clips.hpp"
#include "momentpick/transcript.hpp"

namespace marlow::momentpick {
namespace {

using core::Json;
using Clock = std::chrono::steady_clock;

std::int64_t ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

}  // namespace

// from_chars takes a minus but no plus, so one plus is removed first. After a plus a minus is no
// longer skipped, which makes "+-5" fail the digit check; "12x" stops before the end of the text
// and gives the fallback too.
std::int64_t parse_count(std::string_view text, std::int64_t fallback) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  const std::string_view digits = !plus && !text.empty() && text.front() == '-' ? text.substr(1) : text;
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return fallback;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return fallback;
  return v;
}

Settings read_settings(const frame::Frame& frame) {
  Settings s;
  s.top_n = parse_count(frame.arg("top", "18"), 18);
  s.max_words = parse_count(frame.arg("max-words", "500"), 500);
  s.sampling.seed = llm::read_seed(frame, SEED_VAR);
  s.sampling.temperature = 0.0;
  return s;
}

void run(const frame::Frame& frame, llm::LlmBackend& backend) {
  const Settings settings = read_settings(frame);
  const auto path = frame.arg("in");
  if (!path) frame.fail(USAGE);
  const auto text = core::read_regular_file(*path, MAX_TRANSCRIPT_BYTES);
  const auto words = text ? read_words(*text) : std::nullopt;
  if (!words) frame.fail(std::string(UNREADABLE) + *path);
  const std::vector<Sentence> sentences = cut_sentences(*words);
  if (sentences.empty()) frame.fail(NO_SENTENCES);
  const std::vector<Chunk> chunks = chunk(sentences, settings.max_words, settings.sampling.seed, llm::CANONICAL_SEED);
  // words can be empty when no entry had text, but then there were no sentences either and the run
  // has already ended, so back() has a word to return.
  const std::int64_t last_word_end = words->back().end_ms;

  if (!backend.available()) frame.fail_model_unavailable(llm::MODEL_UNAVAILABLE);
  // Started after the input work, so latency_ms covers the requests and the ranking but not the
  // reading.
  const auto t0 = Clock::now();

  std::vector<OutClip> candidates;
  std::size_t asked = 0, failed = 0;
  std::string last_error;
  for (const Chunk& c : chunks) {
    // A chunk without sentences (a budget below one word) has nothing to pick from.
    if (c.empty()) continue;
    // Counts requests, not chunks: empty chunks are left out here but included in the answer's
    // "chunks".
    ++asked;
    llm::LlmRequest request;
    request.instructions = std::string(SYS);
    request.prompt = prompt(sentences, c);
    request.schema = &clip_set_schema();
    request.schema_name = "ClipSet";
    auto answer = llm::respond_structured(backend, request, settings.sampling);
    if (!answer) {
      ++failed;
      last_error = answer.error();
      frame.note("chunk failed: " + answer.error());
      continue;
    }
    for (const Json& picked : (*answer)["clips"])
      if (auto clip = candidate(picked, sentences, last_word_end)) candidates.push_back(std::move(*clip));
  }
  if (asked > 0 && failed == asked)
    frame.fail(fmt::format("the model failed on every chunk ({} of {}): {}", failed, asked, last_error));

  Json clips = Json::array();
  for (const OutClip& c : select(candidates, settings.top_n)) clips.push_back(clip_object(c));
  const Json answer{
      {"ok", true},
      {"clips", std::move(clips)},
      {"backend", std::string(frame::MODEL_BACKEND)},
      {"chunks", chunks.size()},
      {"sentences", sentences.size()},
      {"candidates", candidates.size()},
      {"latency_ms", ms_since(t0)},
      {"temperature", settings.sampling.temperature},
      {"seed", settings.sampling.seed},
      {"sampling", std::string(llm::SAMPLING_NAME)},
      {"deterministic", true},
  };
  frame.finish(answer, frame::EXIT_DONE);
}

}  // namespace marlow::momentpick
