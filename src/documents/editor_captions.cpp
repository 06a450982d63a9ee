/*
 * Holds the rules a captions document must meet and plugs them into the shared document store. The
 * value returned by kind() carries the size limit, the write turn and the check, so the two
 * commands just pass it on and the store calls back into the check. The check walks the document
 * from the head through the style to the words and stops at the first problem, which it names by
 * its place. A document that passes comes back as the bytes to store.
 */
#include "documents/editor_captions.hpp"

#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/text.hpp"

namespace marlow::editor_captions {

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
          {"kind", "media_id", "project_id", "schema", "source_sha256", "style", "updated_at_ms", "words"});
      !head)
    return core::err(head.error());
  const core::Json* style = member(doc, "style");
  if (!style || !style->is_object()) return refuse("style", "is not an object");
  if (auto extra = documents::only(k, *style, {"preset", "size"}, "in style")) return core::err(*extra);
  if (!one_of(member(*style, "preset"), {"pop", "bounce", "rise", "reel", "off"}))
    return refuse("style.preset", "is not one of pop, bounce, rise, reel, off");
  if (!one_of(member(*style, "size"), {"s", "m", "l"})) return refuse("style.size", "is not one of s, m, l");
  const core::Json* words = member(doc, "words");
  if (!words || !words->is_array()) return refuse("words", "is not a list");
  // Counted before the reserve below, so a list of any length cannot ask for a set larger than
  // MAX_WORDS.
  if (words->size() > MAX_WORDS) return refuse("words", fmt::format("has more than {} entries", MAX_WORDS));
  // The set holds views into the id strings of doc, not copies. That works because doc is const
  // here and outlives the set.
  std::unordered_set<std::string_view> seen;
  seen.reserve(words->size());
  for (std::size_t i = 0; i < words->size(); ++i) {
    const core::Json& w = (*words)[i];
    auto at = [i](std::string_view key) { return fmt::format("words[{}].{}", i, key); };
    if (!w.is_object()) return refuse(fmt::format("words[{}]", i), "is not an object");
    if (auto extra = documents::only(k, w, {"end_ms", "id", "start_ms", "text"}, fmt::format("in words[{}]", i)))
      return core::err(*extra);
    const core::Json* id = member(w, "id");
    if (!id || !id->is_string() || !core::valid_id(id->get_ref<const std::string&>())) return refuse(at("id"), ID_RULE);
    // The later of two equal ids is the one named: with "a" in words[0] and words[3], the message
    // is "captions: words[3].id repeats an earlier word's id".
    if (!seen.insert(id->get_ref<const std::string&>()).second) return refuse(at("id"), "repeats an earlier word's id");
    const core::Json* text = member(w, "text");
    if (!text || !text->is_string()) return refuse(at("text"), "is not text");
    if (auto problem = text_problem(text->get_ref<const std::string&>())) return refuse(at("text"), *problem);
    // Both ends are read before either is held to the day.
    const auto start = documents::ms(member(w, "start_ms"));
    if (!start) return refuse(at("start_ms"), "is not a number");
    const auto end = documents::ms(member(w, "end_ms"));
    if (!end) return refuse(at("end_ms"), "is not a number");
    if (*start < 0) return refuse(at("start_ms"), "is negative");
    if (*start > documents::DAY_MS) return refuse(at("start_ms"), "is past 24 hours");
    if (*end < 0) return refuse(at("end_ms"), "is negative");
    if (*end > documents::DAY_MS) return refuse(at("end_ms"), "is past 24 hours");
    // Equal ends pass, so 500 to 500 is a word of no length, while 500 to 499 is refused. Words
    // are not compared with each other, so overlaps and any order in time are accepted.
    if (*end < *start) return refuse(at("end_ms"), "is before start_ms");
  }
  // The size text is wording for the message; the limit itself is MAX_BYTES, carried by the kind.
  // Change the two together.
  return documents::check_tail(k, doc, "16 MiB");
}

}  // namespace

const documents::Kind& kind() {
  static const documents::Kind k{"captions", MAX_BYTES, &WRITES, &check};
  return k;
}

std::optional<std::string> text_problem(std::string_view text) {
  // Blankness is judged on a repaired, trimmed copy, but the rules below see the text as given, so
  // spaces around a word count toward its 64 characters.
  if (core::trim_unicode(core::to_valid_utf8(text)).empty()) return "is empty";
  return documents::text_problem(text, 64, false);
}

core::Result<std::string> checked_bytes(const core::Json& doc, std::string_view project, std::string_view media) {
  return check(doc, project, media);
}

core::Result<core::Json> editor_captions_get(const core::Caller& caller, const std::string& project,
                                             const std::string& media) {
  return documents::get_command(kind(), caller, project, media);
}

core::Result<core::Json> editor_captions_put(const core::Caller& caller, const std::string& project,
                                             const std::string& media, const core::Json& doc) {
  return documents::put_command(kind(), caller, project, media, doc);
}

}  // namespace marlow::editor_captions
