// Requests to the local model server: the page's plan requests (checked, sent, the answer held to
// the page's schema) and the frame descriptions' exchanges. The model's answer is outside input:
// it is read with the nesting bound and checked by a schema checker whose patterns run in linear
// time.
#include <algorithm>
#include <future>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "core/http.hpp"
#include "core/text.hpp"
#include "models/plan_schema.hpp"
#include "models/local_model.hpp"
#include "models/local_planner.hpp"

namespace marlow::local_planner {
namespace {

using std::chrono::milliseconds;

// Line breaks, tabs, DEL and the range up to 0x9F all count, so an accepted ask is one line of
// text.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The version as text: a string as it is, a number as its JSON text (2 gives "2").
std::optional<std::string> version_text(const core::Json& catalog) {
  // A missing version, or one that is a boolean, null, array or object, gives nothing, which
  // Request::check reports in the same words as a malformed one.
  auto it = catalog.find("version");
  if (it == catalog.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return core::dump_compact(*it);
  return std::nullopt;
}

}  // namespace

// The version is written bare into the space-separated log line in answer, so a space, an equals
// sign or a line break here would break that line's fields.
bool id_like(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Returns the first problem found. Sizes are tested before the schema is walked, so the work done
// by plan_schema::check_at is bounded by CATALOG_MAX_BYTES.
core::Result<Request> Request::check(std::string_view ask, const core::Json& context, const core::Json& catalog) {
  const std::string_view trimmed = core::trim_unicode(ask);
  const auto points = core::utf8_code_points(trimmed);
  // Without code points the byte count stands in, only to choose the error; the next test then
  // refuses the ask. An accepted ask is therefore counted in characters: " é " trims to 1, though
  // it takes two bytes.
  const std::size_t chars = points ? points->size() : trimmed.size();
  if (chars < 1 || chars > ASK_MAX_CHARS) return core::err(fmt::format("ask: 1 to {} characters", ASK_MAX_CHARS));
  if (!points || std::any_of(points->begin(), points->end(), is_control))
    return core::err("ask: no control characters");
  if (!context.is_object()) return core::err("context: must be an object");
  // The text measured here is the very text placed in user_text, so the limit holds for what is
  // sent: 4096 bytes pass, 4097 do not.
  const auto ctx_text = core::sorted_compact(context);
  if (!ctx_text) return core::err("context: not serialisable");
  if (ctx_text->size() > CONTEXT_MAX_BYTES)
    return core::err(fmt::format("context: at most {} bytes", CONTEXT_MAX_BYTES));
  if (!catalog.is_object()) return core::err("catalog: must be an object");
  const auto catalog_text = core::sorted_compact(catalog);
  if (!catalog_text || catalog_text->size() > CATALOG_MAX_BYTES)
    return core::err(fmt::format("catalog: at most {} bytes", CATALOG_MAX_BYTES));
  for (auto it = catalog.begin(); it != catalog.end(); ++it)
    if (it.key() != "version" && it.key() != "schema" && it.key() != "prompt")
      return core::err("catalog: only version, schema and prompt");
  const auto version = version_text(catalog);
  if (!version || !id_like(*version)) return core::err("catalog.version: 1 to 64 of A-Z a-z 0-9 - _ .");
  auto schema = catalog.find("schema");
  if (schema == catalog.end() || !schema->is_object()) return core::err("catalog.schema: must be an object");
  // The problem text already begins with "schema", so the prefix gives, for example,
  // "catalog.schema: 'minItems' has the wrong form". Only schemas that pass here reach
  // plan_schema::valid in ask.
  if (auto problem = plan_schema::check_at(*schema, 0)) return core::err("catalog." + *problem);
  auto prompt = catalog.find("prompt");
  if (prompt == catalog.end() || !prompt->is_string() ||
      core::is_unicode_whitespace_only(prompt->get_ref<const std::string&>()))
    return core::err("catalog.prompt: must be a non-empty string");
  Request r;
  r.prompt = prompt->get<std::string>();
  // trimmed is only a view into the caller's ask; formatting copies it, so the Request can outlive
  // its arguments.
  r.user_text = fmt::format("Context: {}\n\nRequest: {}", *ctx_text, trimmed);
  r.schema = *schema;
  r.version = *version;
  r.ask_chars = chars;
  r.ctx_bytes = ctx_text->size();
  return r;
}

core::Json Request::body() const {
  using core::Json;
  // Zero temperature, one candidate and a fixed seed take chance out of the sampling. The
  // catalog's prompt comes first and the slot is pinned, so plans with the same prompt can reuse
  // the work already cached for that beginning. An answer cut off at 600 tokens is normally broken
  // JSON, which ask turns into Failed.
  return Json{
      {"messages",
       Json::array({Json{{"role", "system"}, {"content", prompt}}, Json{{"role", "user"}, {"content", user_text}}})},
      {"stream", false},
      {"cache_prompt", true},
      {"id_slot", 0},
      {"temperature", 0},
      {"top_k", 1},
      {"seed", 1},
      {"max_tokens", 600},
      {"response_format", Json{{"type", "json_schema"}, {"json_schema", Json{{"name", "plan"}, {"schema", schema}}}}}};
}

core::Result<std::string> PlanAnswer::body() const {
  // The reason goes between the quotes unescaped, so the strings given by text must stay free of
  // quotes and backslashes.
  if (const auto* reason = std::get_if<Unavailable>(&outcome))
    return fmt::format(R"({{"unavailable":"{}"}})", text(*reason));
  const auto plan = core::sorted_compact(std::get<core::Json>(outcome));
  if (!plan) return core::err("the plan could not be written as JSON");
  return fmt::format(R"({{"plan":{}}})", *plan);
}

// The log line carries only the version, sizes and time, not the ask, the context or the plan. The
// outcome itself is passed on unchanged.
PlanAnswer answer(const Request& request, const std::variant<core::Json, Unavailable>& outcome,
                  std::chrono::milliseconds elapsed) {
  const std::string head =
      fmt::format("[planner] catalog={} ask_chars={} ctx_bytes={} ms={}", request.version, request.ask_chars,
                  request.ctx_bytes, std::max<std::int64_t>(0, elapsed.count()));
  if (const auto* reason = std::get_if<Unavailable>(&outcome)) {
    note(fmt::format("{} unavailable={}", head, text(*reason)));
    return PlanAnswer{*reason};
  }
  const auto plan = core::sorted_compact(std::get<core::Json>(outcome));
  // A plan that cannot be written is logged as 0 bytes; PlanAnswer::body then meets the same
  // failure and returns it as an error.
  note(fmt::format("{} plan_bytes={}", head, plan ? plan->size() : 0));
  return PlanAnswer{outcome};
}

// ---- the exchange ----

std::variant<std::string, Unavailable> Manager::exchange(const Launch& launch, const Endpoint& endpoint,
                                                         const std::string& body, std::optional<milliseconds> limit,
                                                         const std::atomic<bool>* cancel) {
  core::HttpRequest request;
  request.method = "POST";
  // The connection goes through the Unix socket, so the host in this URL chooses no machine.
  request.url = "http://localhost/v1/chat/completions";
  request.unix_socket = endpoint.socket.string();
  request.unix_peer_pid = endpoint.pid;
  request.bearer = endpoint.key;
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = body;
  // A redirect is handled like any other status but 200, so the key and the body go to this socket
  // alone.
  request.follow_redirects = false;
  request.connect_timeout = std::chrono::seconds(5);
  // The model may think for long without a byte: only the caller's bounds hold.
  request.head_wait = std::nullopt;
  // A day stands in for "no limit" on silence. A limit of zero or less is raised to 1 ms below, so
  // the client is not handed a zero or negative timeout.
  request.stall_limit = std::chrono::hours(24);
  if (limit) request.total_timeout = std::max(*limit, milliseconds(1));

  enum class Class { NoAnswer, WrongPeer, Failed };
  // Failures fall into three classes: a wrong peer is discarded, a server that gave no usable
  // answer is discarded and started again, and a plain failure leaves the server running. Failed
  // is the starting value, so a kind the switch does not name costs no restart.
  Class failure = Class::Failed;
  auto got = core::http_fetch_detailed(request, ANSWER_MAX_BYTES, cancel);
  if (got) {
    // An error status still shows a server that answers, so it is kept.
    if (got->head.status != 200) {
      note(fmt::format("[planner] server answered HTTP {}", got->head.status));
      return Unavailable::Failed;
    }
    auto parsed = core::parse_json(got->body);
    if (!parsed) return Unavailable::Failed;
    const core::Json::json_pointer at("/choices/0/message/content");
    // at() throws on a missing path, so the path is tested first; an empty choices array ends here
    // as Failed.
    if (!parsed->contains(at)) return Unavailable::Failed;
    const core::Json& content = parsed->at(at);
    if (!content.is_string()) return Unavailable::Failed;
    return content.get<std::string>();
  }
  using Kind = core::HttpFailure::Kind;
  switch (got.error().kind) {
    case Kind::Refused: failure = Class::WrongPeer; break;
    case Kind::TimedOut:
      // With a limit, running out of time says only that the caller would wait no longer, so the
      // server is kept. Without one, the timeout came from the client's own bounds and counts
      // against the server.
      if (limit) return Unavailable::Timeout;
      failure = Class::NoAnswer;
      break;
    case Kind::Cancelled: return Unavailable::Failed;
    case Kind::Body:
    case Kind::Transport:
    case Kind::TooLarge: failure = Class::NoAnswer; break;
  }
  if (failure == Class::WrongPeer) {
    discard(endpoint.pid, "the socket's peer is not the server");
    return Unavailable::Failed;
  }
  if (failure == Class::Failed) return Unavailable::Failed;
  {
    // An export keeps the server off, so a broken exchange during a hold is answered as Exporting
    // and starts nothing. The block releases mu_, which is not recursive, before discard and
    // ensure are called.
    std::lock_guard lock(mu_);
    if (inner_.export_holds > 0) return Unavailable::Exporting;
  }
  discard(endpoint.pid, "server stopped answering");
  // The true says that the caller holds the request turn, as plan and describe do. The failed
  // request is not sent again: even if ensure returns an endpoint, the answer is Warming and the
  // caller has to ask anew.
  const Ensured again = ensure(launch, true);
  if (const auto* reason = std::get_if<Unavailable>(&again)) return *reason;
  return Unavailable::Warming;
}

std::variant<core::Json, Unavailable> Manager::ask(const Launch& launch, const Endpoint& endpoint,
                                                   const Request& request, std::optional<milliseconds> limit) {
  const auto body = core::sorted_compact(request.body());
  if (!body) return Unavailable::Failed;
  auto content = exchange(launch, endpoint, *body, limit);
  if (const auto* reason = std::get_if<Unavailable>(&content)) return *reason;
  auto parsed = core::parse_json(std::get<std::string>(content));
  if (!parsed) return Unavailable::Failed;
  // The schema was already sent as response_format, but the answer is checked here all the same,
  // so a plan that does not fit it becomes Failed.
  if (!plan_schema::valid(request.schema, *parsed)) return Unavailable::Failed;
  return std::move(parsed.value());
}

std::variant<core::Json, Unavailable> Manager::plan(const Launch& launch, const Request& request, milliseconds budget) {
  // The turn is a local, so it is given back on each return path, after ask has finished. The
  // budget is handed to ask alone: waiting for the turn and ensuring the server are not counted in
  // it.
  auto turn = begin_plan();
  if (!turn) return turn.error();
  const Ensured ready = ensure(launch, true);
  if (std::holds_alternative<Starting>(ready)) return Unavailable::Warming;
  if (const auto* reason = std::get_if<Unavailable>(&ready)) return *reason;
  return ask(launch, std::get<Endpoint>(ready), request, budget);
}

core::Result<core::Json, DescribeErr> Manager::describe(const Launch& launch, const core::Json& body,
                                                        std::optional<milliseconds> limit,
                                                        const std::function<bool()>& stop) {
  // The cast relies on both enums giving the shared reasons the same numbers, such as 5 for
  // Timeout; a reason added to one must be added to the other at the same value.
  const auto as_err = [](Unavailable u) { return core::Err{static_cast<DescribeErr>(u)}; };
  auto turn = begin_describe();
  if (!turn) return core::Err{turn.error()};
  const Ensured ready = ensure(launch, true);
  if (std::holds_alternative<Starting>(ready)) return as_err(Unavailable::Warming);
  if (const auto* reason = std::get_if<Unavailable>(&ready)) return as_err(*reason);
  const Endpoint endpoint = std::get<Endpoint>(ready);
  const auto text = core::sorted_compact(body);
  if (!text) return as_err(Unavailable::Failed);

  // A limit too large to add to the clock is no limit.
  const Clock::time_point now = Clock::now();
  std::optional<Clock::time_point> deadline;
  // The clock starts once the server is ready. The comparison is made in milliseconds because a
  // huge limit would overflow when turned into clock ticks. Zero gives a deadline found due at the
  // first look, while a negative limit sets none.
  if (limit && *limit >= milliseconds(0) &&
      std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - now) > *limit)
    deadline = now + *limit;

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // The exchange gets no limit of its own, because the loop below watches the deadline. The task
  // copies what it needs and shares the cancel flag.
  auto running = std::async(std::launch::async, [this, launch, endpoint, payload = *text, cancel] {
    return exchange(launch, endpoint, payload, std::nullopt, cancel.get());
  });
  std::optional<DescribeErr> ended;
  for (;;) {
    // Waiting comes first, so a finished exchange wins over the other endings; after it Timeout
    // goes before Stopped, and Stopped before Yielded. A 60 ms limit is noticed at the third look,
    // after about 75 ms.
    if (running.wait_for(DESCRIBE_WATCH) == std::future_status::ready) break;
    if (deadline && Clock::now() >= *deadline) {
      ended = DescribeErr::Timeout;
      break;
    }
    if (stop && stop()) {
      ended = DescribeErr::Stopped;
      break;
    }
    if (yield_asked()) {
      ended = DescribeErr::Yielded;
      break;
    }
  }
  if (ended) {
    // The connection is dropped; the exchange answers within one of the client's wait steps.
    cancel->store(true);
    if (running.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      // It finished as the other side came up: the exchange wins.
      ended.reset();
    } else {
      // The turn must not go back while the exchange is still using the server, so this waits for
      // it to end and drops its result.
      running.wait();
      return core::Err{*ended};
    }
  }
  auto content = running.get();
  if (const auto* reason = std::get_if<Unavailable>(&content)) return as_err(*reason);
  auto parsed = core::parse_json(std::get<std::string>(content));
  // The exchange worked but the content is not JSON, hence a reason apart from Failed. No schema
  // is applied here.
  if (!parsed) return core::Err{DescribeErr::NotJson};
  return std::move(parsed.value());
}

// ---- the command ----

core::Result<core::Json> editor_plan(const core::Caller& caller, std::string ask, core::Json context,
                                     core::Json catalog) {
  // A refused caller or a malformed request is an error, while a missing plan is an ordinary
  // document with an "unavailable" member.
  if (auto gate = page_gate(caller); !gate) return core::err(gate.error());
  auto request = Request::check(ask, context, catalog);
  if (!request) return core::err(request.error());
  const Clock::time_point started = Clock::now();
  std::variant<core::Json, Unavailable> outcome = Unavailable::Failed;
  auto launch = local_model::launch_here();
  if (!launch) {
    outcome = launch.error();
  } else {
    // The reaper is started before the plan can start a server, so that server is stopped once
    // idle.
    serving();
    outcome = global().plan(*launch, *request);
  }
  const PlanAnswer reply = answer(*request, outcome, std::chrono::duration_cast<milliseconds>(Clock::now() - started));
  auto body = reply.body();
  if (!body) return core::err(body.error());
  // Reading the sorted text back yields a document whose plan keys stand in byte order, since the
  // JSON type keeps the order in which they were written.
  auto doc = core::parse_json(*body);
  if (!doc) return core::err(doc.error());
  return std::move(doc.value());
}

}  // namespace marlow::local_planner
