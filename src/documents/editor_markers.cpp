/*
 * Holds the rules a markers document must meet and plugs them into the shared document store
 * through the value kind() returns. The check takes the head, then In and Out, then the marker
 * list, and stops at the first problem, naming its place. Both time helpers are shared by the
 * check and build their own refusals, so their errors are passed up unchanged. The get and put
 * commands forward to the store, which calls back into the check.
 */
#include "documents/editor_markers.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/text.hpp"

namespace marlow::editor_markers {

std::mutex WRITES;

namespace {

using documents::ID_RULE;
using documents::member;
using documents::one_of;

core::Result<std::string> check(const core::Json& doc, std::string_view project, std::string_view media) {
  const auto& k = kind();
  auto refuse = [&](std::string_view where, std::string_view problem) {
    return core::err(documents::refuse(k, where, problem));
  };
  if (auto head = documents::check_head(
          k, doc, project, media,
          {"in_ms", "kind", "markers", "media_id", "out_ms", "project_id", "schema", "source_sha256", "updated_at_ms"});
      !head)
    return core::err(head.error());
  auto in = edge(doc, "in_ms");
  if (!in) return core::err(in.error());
  auto out = edge(doc, "out_ms");
  if (!out) return core::err(out.error());
  // The first star opens the result, the second the optional. The order matters just when both
  // points are set: In 1000 with Out 1000 is refused, and In alone at 1000 passes.
  if (*in && *out && !(**out > **in)) return refuse("out_ms", "is not after in_ms");
  const core::Json* markers = member(doc, "markers");
  if (!markers || !markers->is_array()) return refuse("markers", "is not a list");
  if (markers->size() > MAX_MARKERS) return refuse("markers", fmt::format("has more than {} entries", MAX_MARKERS));
  // Views into the id strings of doc, which stays unchanged and outlives the set.
  std::unordered_set<std::string_view> seen;
  seen.reserve(markers->size());
  for (std::size_t i = 0; i < markers->size(); ++i) {
    const core::Json& m = (*markers)[i];
    auto at = [i](std::string_view key) { return fmt::format("markers[{}].{}", i, key); };
    if (!m.is_object()) return refuse(fmt::format("markers[{}]", i), "is not an object");
    if (auto extra = documents::only(k, m, {"color", "dur_ms", "id", "kind", "name", "note", "t_ms"},
                                     fmt::format("in markers[{}]", i)))
      return core::err(*extra);
    const core::Json* id = member(m, "id");
    if (!id || !id->is_string() || !core::valid_id(id->get_ref<const std::string&>())) return refuse(at("id"), ID_RULE);
    if (!seen.insert(id->get_ref<const std::string&>()).second)
      return refuse(at("id"), "repeats an earlier marker's id");
    auto t = time_in_range(member(m, "t_ms"), at("t_ms"));
    if (!t) return core::err(t.error());
    const auto dur = documents::ms(member(m, "dur_ms"));
    if (!dur) return refuse(at("dur_ms"), "is not a number");
    if (*dur < 0) return refuse(at("dur_ms"), "is negative");
    // The start is already within the day, but the length has no upper limit of its own, so the
    // sum is tested. A start of 86,399,000 with a length of 1,000 lands on 86,400,000 and passes;
    // a length of 1,001 is refused. A marker is not compared with In and Out.
    if (*t + *dur > documents::DAY_MS) return refuse(at("dur_ms"), "runs past 24 hours");
    const core::Json* name = member(m, "name");
    if (!name || !name->is_string()) return refuse(at("name"), "is not text");
    if (auto problem = text_problem(name->get_ref<const std::string&>(), 64, false))
      return refuse(at("name"), *problem);
    const core::Json* note = member(m, "note");
    if (!note || !note->is_string()) return refuse(at("note"), "is not text");
    // A note may hold line feeds and runs to 500 characters, where a name is one line of at most
    // 64.
    if (auto problem = text_problem(note->get_ref<const std::string&>(), 500, true))
      return refuse(at("note"), *problem);
    if (!one_of(member(m, "color"), {"red", "blue", "cyan", "green", "white", "purple", "orange", "yellow"}))
      return refuse(at("color"), "is not one of Premiere's eight marker colours");
    if (!one_of(member(m, "kind"), {"marker", "chapter", "todo"}))
      return refuse(at("kind"), "is not one of marker, chapter, todo");
  }
  // The size text is wording for the message; the limit itself is MAX_BYTES, carried by the kind.
  // Change the two together.
  return documents::check_tail(k, doc, "4 MiB");
}

}  // namespace

const documents::Kind& kind() {
  // Built on the first call and kept for the life of the program, so references to it stay valid.
  // The store reaches the write turn through the pointer held here.
  static const documents::Kind k{"markers", MAX_BYTES, &WRITES, &check};
  return k;
}

// A missing value is refused as "is not a number", since documents::ms gives none for it. Both
// ends of the day are allowed: 0 and 86,400,000 pass.
core::Result<double> time_in_range(const core::Json* value, std::string_view where) {
  const auto v = documents::ms(value);
  if (!v) return core::err(documents::refuse(kind(), where, "is not a number"));
  if (*v < 0) return core::err(documents::refuse(kind(), where, "is negative"));
  if (*v > documents::DAY_MS) return core::err(documents::refuse(kind(), where, "is past 24 hours"));
  return *v;
}

// Keeps three cases apart: a missing key is an error, null is a successful result holding no time,
// and a number is a successful result holding it. A caller must therefore test the result before
// it looks inside the optional.
core::Result<std::optional<double>> edge(const core::Json& doc, const char* key) {
  const core::Json* v = member(doc, key);
  if (!v) return core::err(documents::refuse(kind(), key, "is missing"));
  if (v->is_null()) return std::optional<double>();
  auto t = time_in_range(v, key);
  if (!t) return core::err(t.error());
  return std::optional<double>(*t);
}

core::Result<std::string> checked_bytes(const core::Json& doc, std::string_view project, std::string_view media) {
  return check(doc, project, media);
}

core::Result<core::Json> editor_markers_get(const core::Caller& caller, const std::string& project,
                                            const std::string& media) {
  return documents::get_command(kind(), caller, project, media);
}

core::Result<core::Json> editor_markers_put(const core::Caller& caller, const std::string& project,
                                            const std::string& media, const core::Json& doc) {
  return documents::put_command(kind(), caller, project, media, doc);
}

}  // namespace marlow::editor_markers
