#include "documents/editor_captions.hpp"

#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "models/editor_transcript.hpp"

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
  if (auto head = documents::check_head(k, doc, project, media,
                                        {"kind", "media_id", "project_id", "schema", "source_sha256", "style",
                                         "updated_at_ms", "words"});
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
  if (words->size() > MAX_WORDS) return refuse("words", fmt::format("has more than {} entries", MAX_WORDS));
  std::unordered_set<std::string_view> seen;
  seen.reserve(words->size());
  for (std::size_t i = 0; i < words->size(); ++i) {
    const core::Json& w = (*words)[i];
    auto at = [i](std::string_view key) { return fmt::format("words[{}].{}", i, key); };
    if (!w.is_object()) return refuse(fmt::format("words[{}]", i), "is not an object");
    if (auto extra = documents::only(k, w, {"end_ms", "id", "start_ms", "text"}, fmt::format("in words[{}]", i)))
      return core::err(*extra);
    const core::Json* id = member(w, "id");
    if (!id || !id->is_string() || !editor_transcript::valid_id(id->get_ref<const std::string&>()))
      return refuse(at("id"), ID_RULE);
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
    if (*end < *start) return refuse(at("end_ms"), "is before start_ms");
  }
  return documents::check_tail(k, doc, "16 MiB");
}

}  // namespace

const documents::Kind& kind() {
  static const documents::Kind k{"captions", MAX_BYTES, &WRITES, &check};
  return k;
}

bool is_format(char32_t c) {
  struct Range {
    char32_t from, to;
  };
  static constexpr Range RANGES[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200B},   {0x200E, 0x200F},
      {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001},
  };
  for (const auto& r : RANGES)
    if (c >= r.from && c <= r.to) return true;
  return false;
}

std::optional<std::string> text_problem(std::string_view text) {
  const std::string valid = core::to_valid_utf8(text);
  if (core::trim_unicode(valid).empty()) return "is empty";
  const std::u32string cps = core::utf8_code_points(valid).value_or(std::u32string());
  if (cps.size() > 64) return "is over 64 characters";
  for (char32_t c : cps)
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029)
      return "has a control character or a line break";
  for (char32_t c : cps)
    if (is_format(c)) return "has an invisible format character";
  return std::nullopt;
}

core::Result<std::string> checked_bytes(const core::Json& doc, std::string_view project, std::string_view media) {
  return check(doc, project, media);
}

core::Result<core::Json> editor_captions_get(const crash_reports::Caller& caller, const std::string& project,
                                             const std::string& media) {
  return documents::get_command(kind(), caller, project, media);
}

core::Result<core::Json> editor_captions_put(const crash_reports::Caller& caller, const std::string& project,
                                             const std::string& media, const core::Json& doc) {
  return documents::put_command(kind(), caller, project, media, doc);
}

}  // namespace marlow::editor_captions
