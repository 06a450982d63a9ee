/*
 * Carries out the page's placement operations and signature renewals as JSON requests, and turns
 * each outcome into one compact JSON text. Both commands note the session's traffic total before
 * anything else, so the reported bytes cover the preamble as well as the requests. The base and
 * token of a passed preamble then go into every request. Operations run strictly one after
 * another, and what was already written is not undone when a later one fails.
 */
#include "studio/sound_place.hpp"

#include "core/json.hpp"
#include "studio/sound_client.hpp"
#include "studio/sound_ledger.hpp"

namespace marlow::studio {

namespace {

constexpr std::string_view SIGNATURE_PATH = "/api/bucket_public_signature/";
constexpr std::string_view NO_EVENT_IDS =
    "Refreshing a signature needs the server event ids the sounds hang on. Picks that came from the stateless route "
    "have no server event: ask for them again instead.";

// Builds the answer of a run that broke off. `at` counts from zero: when the second of three
// operations fails, "stopped_at" is 1 and "written" holds the entry with index 0.
std::string stopped(const Moved& start, const Refusal& why, core::Json written, std::size_t at) {
  core::Json j = core::Json::object();
  j["bytes"] = report(since(start));
  j["message"] = why.message;
  j["ok"] = false;
  j["reason"] = why.code;
  j["stopped_at"] = at;
  j["written"] = std::move(written);
  return core::dump_compact(j);
}

}  // namespace

std::string sound_place(const std::vector<PlaceOp>& ops) {
  const Moved start = session_total();
  auto pass = preamble();
  if (!pass) return refusal_text(pass.error(), {});
  return place_ops(*pass, ops, start);
}

std::string place_ops(const Pass& pass, const std::vector<PlaceOp>& ops, const Moved& start) {
  core::Json written = core::Json::array();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const PlaceOp& op = ops[i];
    // Create alone posts. This repeats the split in PlaceOp::method, so a new kind has to be
    // settled in both places.
    auto sent = op.kind == PlaceOp::Kind::Create ? post_json(pass.base, pass.token, op.path(), op.body)
                                                 : put_json(pass.base, pass.token, op.path(), op.body);
    if (!sent) return stopped(start, sent.error(), std::move(written), i);
    if (!sent->success()) return stopped(start, Refusal{"server", sent->server_message()}, std::move(written), i);
    core::Json entry = core::Json::object();
    entry["body"] = sent->json();
    entry["index"] = i;
    entry["ok"] = true;
    written.push_back(std::move(entry));
  }
  core::Json j = core::Json::object();
  j["bytes"] = report(since(start));
  j["ok"] = true;
  j["written"] = std::move(written);
  return core::dump_compact(j);
}

std::string sound_refresh_urls(const std::vector<std::int64_t>& event_ids) {
  const Moved start = session_total();
  // Refused before the preamble, so an empty list gets this answer whether or not a session
  // exists.
  if (event_ids.empty()) return refusal_text(Refusal{"no_event_ids", std::string(NO_EVENT_IDS)}, {});
  auto pass = preamble();
  if (!pass) return refusal_text(pass.error(), {});
  core::Json body = core::Json::object();
  body["event_ids"] = event_ids;
  auto sent = post_json(pass->base, pass->token, SIGNATURE_PATH, body);
  if (!sent) return refusal_text(sent.error(), {});
  if (!sent->success()) return refusal_text(server_refusal(*sent), sent->tally);
  core::Json j = core::Json::object();
  j["bytes"] = report(since(start));
  j["ok"] = true;
  j["signatures"] = sent->json();
  return core::dump_compact(j);
}

}  // namespace marlow::studio
