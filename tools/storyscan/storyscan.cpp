/*
 * Sends a list of prompts to a language model one after another and gathers one JSON record per
 * prompt, or sends a single fixed prompt to see whether the model answers. The plan text becomes
 * windows, each window becomes a request tied to one shared schema, and each reply or error
 * becomes a record with a common set of keys. A failed request is recorded and the loop goes on,
 * while an unreadable plan or an unavailable backend ends the run before the first request.
 * Control flow relies on the frame's finish and fail calls not returning.
 */
#include "storyscan/storyscan.hpp"

#include <chrono>
#include <fstream>
#include <limits>
#include <unistd.h>

#include <fmt/format.h>

#include "core/file_io.hpp"

namespace marlow::storyscan {
namespace {

using core::Json;
using llm::Kind;
using Clock = std::chrono::steady_clock;

// The steady clock keeps the result from going negative when the system time is changed. Fractions
// are cut, not rounded: 1.9 ms gives 1.
std::int64_t ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// The five text values of a record, as the length of their sorted JSON is measured.
constexpr const char* TEXT_KEYS[] = {"speaker", "happened", "emotion", "topic", "reactionKind"};
// Together with TEXT_KEYS these must match the property names in beat_window_schema, because
// success_record looks each of them up with at(), which throws on a missing key.
constexpr const char* INTEGER_KEYS[] = {"energy", "reactionSentenceId", "quoteStartId", "quoteEndId"};

// The unsigned test comes first because is_number_integer is also true for unsigned values, and a
// large one would wrap to a negative number. So 9223372036854775808 gives nothing, -3 passes
// through the second branch, and 2.0 gives nothing because it is a float.
std::optional<std::int64_t> integer(const Json& v) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return v.get<std::int64_t>();
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// The clock starts before the availability check, so wall_ms includes it. Neither early exit has a
// return: finish has to end the process there, or an unavailable model would still be asked.
[[noreturn]] void warm_up(const frame::Frame& frame, llm::LlmBackend& backend, const llm::Sampling& sampling) {
  const auto t0 = Clock::now();
  const std::string backend_name(frame::MODEL_BACKEND);
  if (!backend.available())
    frame.finish(frame::WARMUP_MARKER,
                 Json{{"ok", false},
                      {"error", std::string(llm::MODEL_UNAVAILABLE)},
                      {"backend", backend_name},
                      {"wall_ms", ms_since(t0)}},
                 frame::EXIT_MODEL_UNAVAILABLE);
  llm::LlmRequest request;
  request.instructions = std::string(WARMUP_INSTRUCTIONS);
  request.prompt = std::string(WARMUP_PROMPT);
  // Only whether the model answered matters; its words are not kept.
  auto reply = backend.respond(request, sampling);
  if (!reply)
    frame.finish(frame::WARMUP_MARKER,
                 Json{{"ok", false}, {"error", reply.error()}, {"backend", backend_name}, {"wall_ms", ms_since(t0)}},
                 frame::EXIT_MODEL_UNAVAILABLE);
  frame.finish(frame::WARMUP_MARKER,
               Json{{"ok", true},
                    {"backend", backend_name},
                    {"wall_ms", ms_since(t0)},
                    {"rss_bytes", resident_bytes()},
                    {"rss_note", std::string(RSS_NOTE)}},
               frame::EXIT_DONE);
}

}  // namespace

// Built once, on the first call, and alive until the process ends, so requests can hold a plain
// pointer to it.
const llm::GenerationSchema& beat_window_schema() {
  static const llm::GenerationSchema schema{{
      {"speaker", "who is speaking in this segment, as the transcript names them", Kind::Text},
      {"happened", "one line: what happened here", Kind::Text},
      {"emotion", "the emotional beat, two or three words", Kind::Text},
      {"energy", "0-100: how much energy this segment carries", Kind::Integer},
      {"topic", "the topic, two to five words", Kind::Text},
      {"reactionSentenceId", "sentence id where a laugh or reaction lands, or -1 if there is none", Kind::Integer},
      {"reactionKind", "laugh, applause, gasp, or none", Kind::Text},
      {"quoteStartId", "first sentence id the one line rests on", Kind::Integer},
      {"quoteEndId", "last sentence id the one line rests on", Kind::Integer},
  }};
  return schema;
}

// One entry that is not an object rejects the whole plan, whereas missing or non-text instructions
// and prompts just stay empty.
std::optional<Plan> read_plan(std::string_view json_text) {
  auto parsed = core::parse_json(json_text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto windows = parsed->find("windows");
  if (windows == parsed->end() || !windows->is_array() || windows->empty()) return std::nullopt;
  Plan plan;
  if (auto it = parsed->find("instructions"); it != parsed->end() && it->is_string())
    plan.instructions = it->get<std::string>();
  std::int64_t position = 0;
  for (const Json& w : *windows) {
    if (!w.is_object()) return std::nullopt;
    Window window;
    window.index = position;
    // The position in the array stands in for a missing or unusable index and counts every entry.
    // Three windows with no index, 7 and "x" get 0, 7 and 2.
    if (auto it = w.find("index"); it != w.end())
      if (auto i = integer(*it)) window.index = *i;
    if (auto it = w.find("prompt"); it != w.end() && it->is_string()) window.prompt = it->get<std::string>();
    plan.windows.push_back(std::move(window));
    ++position;
  }
  return plan;
}

core::Json success_record(std::int64_t index, const core::Json& beat, std::int64_t wall_ms) {
  Json record{{"window", index}};
  // A second copy of the text values alone, so that the window number, integers and timing do not
  // count towards output_chars. Keys and punctuation do.
  Json texts = Json::object();
  for (const char* k : TEXT_KEYS) {
    record[k] = beat.at(k);
    texts[k] = beat.at(k);
  }
  for (const char* k : INTEGER_KEYS) record[k] = beat.at(k);
  record["wall_ms"] = wall_ms;
  record["output_chars"] = frame::json_text(texts, frame::Keys::Sorted).size();
  return record;
}

// Carries every key of a success record, so a reader can treat both alike; the extra "error" key
// tells them apart. Energy -1 lies outside the 0-100 scale and cannot pass for a calm segment.
core::Json failed_record(std::int64_t index, std::string_view error, std::int64_t wall_ms) {
  return Json{{"window", index},
              {"speaker", ""},
              {"happened", ""},
              {"emotion", ""},
              {"topic", ""},
              {"energy", -1},
              {"reactionSentenceId", -1},
              {"reactionKind", "none"},
              {"quoteStartId", -1},
              {"quoteEndId", -1},
              {"wall_ms", wall_ms},
              {"output_chars", 0},
              {"error", std::string(error)}};
}

std::uint64_t resident_bytes() {
  // /proc/self/statm: total and resident sizes in pages.
  std::ifstream statm("/proc/self/statm");
  std::uint64_t total = 0, resident = 0;
  if (!(statm >> total >> resident)) return 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure, which would turn into a huge unsigned factor without this test.
  // With 4096-byte pages, 2560 resident pages give 10485760 bytes.
  return page > 0 ? resident * static_cast<std::uint64_t>(page) : 0;
}

void run(const frame::Frame& frame, llm::LlmBackend& backend) {
  llm::Sampling sampling;
  sampling.seed = llm::read_seed(frame, SEED_VAR);
  sampling.temperature = 0.0;
  // Comes before the plan is looked for, so a warm-up needs no plan argument.
  if (frame.flag("warmup")) warm_up(frame, backend, sampling);

  const auto path = frame.arg("plan");
  if (!path) frame.fail(USAGE);
  const auto text = core::read_regular_file(*path, MAX_PLAN_BYTES);
  // A file that cannot be read and text that is not a valid plan both end in the same message.
  // This happens before the availability check, so a bad plan is reported even when the model is
  // down.
  const auto plan = text ? read_plan(*text) : std::nullopt;
  if (!plan) frame.fail(std::string(UNREADABLE) + *path);

  if (!backend.available()) frame.fail_model_unavailable(llm::MODEL_UNAVAILABLE);
  const auto t0 = Clock::now();
  const std::size_t n = plan->windows.size();
  Json records = Json::array();
  std::size_t failures = 0;
  for (const Window& w : plan->windows) {
    const auto started = Clock::now();
    llm::LlmRequest request;
    request.instructions = plan->instructions;
    request.prompt = w.prompt;
    request.schema = &beat_window_schema();
    request.schema_name = "BeatWindow";
    auto beat = llm::respond_structured(backend, request, sampling);
    const std::int64_t wall_ms = ms_since(started);
    if (beat) {
      records.push_back(success_record(w.index, *beat, wall_ms));
    } else {
      ++failures;
      records.push_back(failed_record(w.index, beat.error(), wall_ms));
      frame.note(fmt::format("read window {} failed: {}", w.index, beat.error()));
    }
    // "i" is the window's own index, not a running count, so it can exceed "n": a plan of two
    // windows may report i 7.
    frame.progress(Json{
        {"stage", "read"}, {"phase", "window"}, {"i", w.index}, {"n", n}, {"wall_ms", wall_ms}, {"ok", beat.ok()}});
  }
  // "ok" says that the run reached its end, not that the windows succeeded: if all of 3 windows
  // fail, it is still true and "failures" is 3.
  frame.finish(Json{{"ok", true},
                    {"records", std::move(records)},
                    {"backend", std::string(frame::MODEL_BACKEND)},
                    {"windows", n},
                    {"failures", failures},
                    {"latency_ms", ms_since(t0)},
                    {"temperature", sampling.temperature},
                    {"seed", sampling.seed},
                    {"sampling", std::string(llm::SAMPLING_NAME)},
                    {"deterministic", true}},
               frame::EXIT_DONE);
}

}  // namespace marlow::storyscan
