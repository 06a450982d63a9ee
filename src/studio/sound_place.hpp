// The page's commands that change placed sounds on the sound service and renew their signed
// links. Both run on the task runtime, answer compact JSON text (keys in ascending byte order)
// and never reject once their arguments have read: every outcome is an answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "studio/sound_client.hpp"
#include "studio/sound_ledger.hpp"
#include "studio/sound_records.hpp"

namespace marlow::studio {

// Sends the operations in order, one request each, and stops at the first that fails:
// {"bytes", "ok": true, "written": [{"body", "index", "ok": true}...]}, or the preamble's refusal,
// or {"bytes", "message", "ok": false, "reason", "stopped_at", "written"}. A failing status is
// "server" with the server's message here, 401 and 403 included.
std::string sound_place(const std::vector<PlaceOp>& ops);
// The operations after a preamble that passed; the traffic reported is the ledger's since `start`.
std::string place_ops(const Pass& pass, const std::vector<PlaceOp>& ops, const Moved& start);

// Posts {"event_ids": [...]} to the signature route: {"bytes", "ok": true, "signatures": the
// service's answer as JSON}, "no_event_ids" for an empty list (before anything else), the
// preamble's or the send's refusal, or the status rule's refusal with that request's tally.
std::string sound_refresh_urls(const std::vector<std::int64_t>& event_ids);

}  // namespace marlow::studio
