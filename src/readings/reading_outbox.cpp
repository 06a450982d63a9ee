/*
 * Builds, on each request, the parts of one media's facts record that the page can send, and keeps
 * the ledger of hashes the page reports as sent. The outbox reads record and ledger, fits each
 * part to its size bound, hashes the resulting text and compares that hash with the ledger's, so a
 * part whose text has changed reads as unsent again. A report of a sent part rewrites the ledger
 * file under the store turn, and that file is the state the two commands share. Both commands
 * check the caller first, then the ids, and only then touch paths built from them.
 */
#include "readings/reading_outbox.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "core/atomic_write.hpp"
#include "core/file_io.hpp"
#include "core/hashing.hpp"
#include "core/json_record.hpp"
#include "core/wall_clock.hpp"
#include "facts/editor_facts.hpp"
#include "readings/editor_reading.hpp"
#include "readings/outbox_bodies.hpp"
#include "readings/reading_jobs.hpp"

namespace marlow::readings {
namespace {

namespace fs = std::filesystem;
using core::Json;
using facts::member;

// One rung of the size ladder: which onsets are kept, how many places loudness has, and the note
// that tells the page what was given up.
struct Step {
  std::uint64_t stride;
  std::int32_t places;
  std::string_view note;  // empty for none
};
// Ordered from the fullest body to the smallest, because the first rung that fits is taken. Each
// rung keeps the cuts of the one before, which lets the notes add up.
constexpr std::array<Step, 6> LADDER{{
    {1, 3, ""},
    {1, 2, "loudness to two places"},
    {1, 1, "loudness to one place"},
    {2, 1, "every second onset"},
    {4, 1, "every fourth onset"},
    {8, 1, "every eighth onset"},
}};

// Upper-case digits are refused because part_entry compares hashes as plain text.
bool lower_hex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Both outcomes fill the same keys, so the page can read an entry without first asking whether the
// part fitted. An unsendable part has the reason in "unsendable" and null for hash and body.
Json part_entry(std::string_view id, const Json& ledger, const core::Result<Fit>& fit, const Json& waits_for) {
  Json entry{{"id", id}, {"route", "media_facts"}};
  if (!fit) {
    entry["bytes"] = 0u;
    entry["sha256"] = nullptr;
    entry["sent"] = false;
    entry["summarised"] = Json::array();
    entry["waits_for"] = waits_for;
    entry["unsendable"] = fit.error();
    entry["body"] = nullptr;
    return entry;
  }
  const std::string hash = core::sha256_hex(fit->text);
  const Json* sent = member(ledger, id);
  const Json* sent_hash = sent ? member(*sent, "sha256") : nullptr;
  entry["bytes"] = static_cast<std::uint64_t>(fit->text.size());
  entry["sha256"] = hash;
  // A ledger entry that is missing, or whose hash is not a string, counts as not sent.
  entry["sent"] = sent_hash && sent_hash->is_string() && sent_hash->get_ref<const std::string&>() == hash;
  entry["summarised"] = fit->notes;
  entry["waits_for"] = waits_for;
  entry["unsendable"] = nullptr;
  entry["body"] = fit->body;
  return entry;
}

}  // namespace

std::optional<std::string> body_text(const Json& body) { return core::sorted_compact(body); }

core::Result<Fit> fit_media_facts(const Json& record, std::size_t max_bytes) {
  std::vector<std::string> notes;
  for (const auto& step : LADDER) {
    // Notes gather on the way down: a body that first fits at stride 2 carries both loudness notes
    // and "every second onset".
    if (!step.note.empty()) notes.emplace_back(step.note);
    auto body = media_facts_body(record, step.places, step.stride);
    // Without a body there is nothing to shrink, so the ladder ends here instead of trying smaller
    // rungs.
    if (!body) return core::err(std::string(NO_LENGTH_OR_IDS));
    auto text = body_text(*body);
    if (!text) return core::err(std::string(NO_LENGTH_OR_IDS));
    if (text->size() <= max_bytes) return Fit{std::move(*body), std::move(*text), std::move(notes)};
  }
  return core::err(std::string(TOO_LONG));
}

core::Result<Fit> fit_measured(const Json& record, std::size_t max_bytes) {
  std::size_t limit = MEASURED_FIRST_LIMIT;
  for (;;) {
    Json body = measured_body(record, limit);
    auto text = body_text(body);
    if (!text) return core::err(std::string(NOT_WRITABLE));
    // The limit runs 400, 200, 100, 50, 25, 12, 6, and at 6 the body is returned even when over
    // the bound. The loop therefore ends after seven bodies at most.
    if (limit < 7 || text->size() <= max_bytes) {
      std::vector<std::string> notes;
      // Only the final limit is noted, unlike the ladder's running list: a fit at 100 says "lists
      // kept to their first 100".
      if (limit < MEASURED_FIRST_LIMIT) notes.push_back("lists kept to their first " + std::to_string(limit));
      return Fit{std::move(body), std::move(*text), std::move(notes)};
    }
    limit /= 2;
  }
}

fs::path ledger_path(const fs::path& data, std::string_view project_id, std::string_view media_id) {
  const fs::path facts = facts::facts_path(data, project_id, media_id);
  return facts.parent_path().parent_path() / "sent" / facts.filename();
}

Json read_ledger(const fs::path& path) {
  namespace rec = core::record;
  struct Ledger {
    Json parts;
  };
  // Each part is kept as written: what marks it sent is judged by the outbox, and a report
  // rewrites the others untouched.
  const auto read_parts = [](const Json& v, Json& out) -> core::Status {
    if (!v.is_object()) return core::err(fmt::format("invalid type: {}, expected the parts", core::describe(v)));
    out = v;
    return {};
  };
  static const rec::Field<Ledger> FIELDS[] = {rec::field("parts", &Ledger::parts, read_parts, true)};
  auto text = core::read_regular_file(path, MAX_LEDGER_BYTES);
  if (!text) return Json::object();
  // A key written twice, at any depth, makes the ledger unreadable: which was meant is a guess,
  // and a part read as not sent is only sent again.
  auto doc = rec::parse(*text);
  Ledger ledger;
  if (!doc || !doc->is_object() || !rec::read(*doc, FIELDS, ledger, rec::Shape{.what = "a ledger"}))
    return Json::object();
  return std::move(ledger.parts);
}

std::string not_kept(std::string_view what) { return std::string(what) + " could not be kept on this computer"; }

Json outbox(const fs::path& data, const std::string& project_id, const std::string& media_id) {
  auto record = facts::read_record(facts::facts_path(data, project_id, media_id));
  if (!record) return nullptr;
  const Json ledger = read_ledger(ledger_path(data, project_id, media_id));
  Json parts = Json::array();
  parts.push_back(part_entry("media_facts", ledger, fit_media_facts(*record), nullptr));
  // The second part is offered only when the record holds at least one track; otherwise the answer
  // has one part.
  const Json* tracks = member(*record, "tracks");
  if (tracks && tracks->is_object() && !tracks->empty())
    parts.push_back(part_entry("measured", ledger, fit_measured(*record), "media_facts_schema_2"));
  const Json* sha = member(*record, "source_sha256");
  return Json{{"ok", true},
              {"project_id", project_id},
              {"media_id", media_id},
              {"source_sha256", sha ? *sha : Json(nullptr)},
              {"parts", std::move(parts)}};
}

core::Status mark_sent(const fs::path& data, const std::string& project_id, const std::string& media_id,
                       const std::string& part, const std::string& sha256) {
  if ((part != "media_facts" && part != "measured") || !lower_hex64(sha256))
    return core::err(std::string(NO_SUCH_PART));
  const fs::path path = ledger_path(data, project_id, media_id);
  // Held from the read to the write, so that two reports arriving together cannot each start from
  // the same old ledger and lose the other's part.
  std::lock_guard turn(store_turn());
  Json parts = read_ledger(path);
  // Replaces this part's entry only. An unreadable ledger was read as empty, so in that case the
  // new file holds just this part.
  parts[part] = Json{{"sha256", sha256}, {"sent_at_ms", core::now_ms()}};
  auto text = body_text(Json{{"schema", 1u}, {"parts", std::move(parts)}});
  const std::string failed = not_kept("the record of what was sent");
  if (!text || !core::ensure_dir(path.parent_path())) return core::err(failed);
  if (!core::atomic_write(path, *text, {.sync_folder = true})) return core::err(failed);
  return {};
}

core::Result<Json> editor_reading_outbox(const core::Caller& caller, const std::string& project_id,
                                         const std::string& media_id) {
  auto data = data_dir_for(caller);
  if (!data) return core::err(data.error());
  if (auto ids = check_ids(project_id, media_id); !ids) return core::err(ids.error());
  // Anything thrown while the record is read or the bodies are built becomes an ordinary refusal
  // for the page.
  try {
    return outbox(*data, project_id, media_id);
  } catch (...) {
    return core::err(std::string(OUTBOX_STOPPED));
  }
}

core::Result<Json> editor_reading_sent(const core::Caller& caller, const std::string& project_id,
                                       const std::string& media_id, const std::string& part,
                                       const std::string& sha256) {
  auto data = data_dir_for(caller);
  if (!data) return core::err(data.error());
  if (auto ids = check_ids(project_id, media_id); !ids) return core::err(ids.error());
  try {
    if (auto marked = mark_sent(*data, project_id, media_id, part, sha256); !marked) return core::err(marked.error());
  } catch (...) {
    return core::err(std::string(LEDGER_STOPPED));
  }
  return Json{{"ok", true}};
}

}  // namespace marlow::readings
