/*
 * Turns the stored facts of the listed clips into one page of text with a JSON answer around it,
 * or into a refusal that names the field at fault. A command call goes through check_args, the
 * window gate and digest_from, where gather settles the state of the clips and digest_text hashes,
 * pages and words the lines. The known clip names are shared state: a WithKnown has to be alive
 * while lines are made, so digest and digest_from set one up first. No page is kept between calls:
 * a call for page 2 builds the lines of page 1 again, and the version tells the caller whether
 * they moved.
 */
#include "facts/facts_digest.hpp"

#include <algorithm>
#include <exception>
#include <unordered_set>

#include <fmt/format.h>

#include "analysis/perception_spine.hpp"
#include "cache/cache.hpp"
#include "cache/cache_tree.hpp"
#include "core/encoding.hpp"
#include "core/hashing.hpp"
#include "core/log.hpp"
#include "core/refusal.hpp"
#include "core/text.hpp"
#include "facts/digest_readers.hpp"
#include "facts/digest_text.hpp"
#include "facts/editor_facts.hpp"
#include "facts/facts_state.hpp"

namespace marlow::facts_digest {
namespace {

using core::Json;

// The order is a contract: an index here is the `which` of take and the position in the array
// form, and the first two are the required ones. Another order would put values into the wrong
// fields.
constexpr std::string_view KEYS[] = {"clip", "mediaId", "key", "url", "name"};
constexpr std::size_t MIN_NAME_CHARS = 3;

// Allows 1 to 64 bytes of ASCII letters, digits, "-" and "_". As dots and slashes are out, an id
// that passed cannot bring ".." or a further path part into facts_path.
bool id_ok(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

core::Result<std::optional<std::string>> optional_text(const Json& v, std::string_view key) {
  if (v.is_null()) return std::optional<std::string>();
  auto s = core::read_string(v);
  if (!s) return core::err(fmt::format("`{}`: {}", key, s.error()));
  return std::optional<std::string>(std::move(*s));
}

// Takes the value of one key into the record.
core::Status take(ClipArg& c, std::size_t which, const Json& v) {
  switch (which) {
    case 0: {
      auto n = core::read_u64(v);
      if (!n) return core::err(fmt::format("`clip`: {}", n.error()));
      c.clip = *n;
      return {};
    }
    case 1: {
      auto s = core::read_string(v);
      if (!s) return core::err(fmt::format("`mediaId`: {}", s.error()));
      c.media_id = std::move(*s);
      return {};
    }
    // Indexes 2, 3 and 4 are the optional texts, where null means absent. `which` must stay below
    // 5, which from_json ensures by its length check and by walking KEYS.
    default: {
      auto s = optional_text(v, KEYS[which]);
      if (!s) return core::err(s.error());
      (which == 2 ? c.key : which == 3 ? c.url : c.name) = std::move(*s);
      return {};
    }
  }
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which in valid UTF-8 gives
// the number of code points: C3 A9 31 is three bytes and counts as 2.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Its spelling goes into the version hash, so another form here would give unchanged facts a new
// version. An absent focus gives "None", which no list can give, so it hashes apart from a focused
// call.
std::string focus_debug(const std::optional<std::vector<std::uint64_t>>& focus) {
  if (!focus) return "None";
  return "Some([" + list_ids(*focus) + "])";
}

}  // namespace

core::Result<ClipArg> ClipArg::from_json(const Json& j) {
  ClipArg c;
  if (j.is_array()) {
    if (j.size() < 2 || j.size() > 5)
      return core::err(fmt::format("invalid length {}, expected an array of 2 to 5 elements", j.size()));
    // Elements the array does not have leave their fields absent: [7, "abc"] sets the clip and the
    // media id and leaves key, url and name unset.
    for (std::size_t i = 0; i < j.size(); ++i)
      if (auto s = take(c, i, j[i]); !s) return core::err(s.error());
    return c;
  }
  if (!j.is_object())
    return core::err(fmt::format("invalid type: {}, expected a clip object or array", core::describe(j)));
  // Unknown keys are looked for before any value is read, so a misspelt `mediaId` is reported as
  // an unknown field and not as a missing one.
  for (const auto& [key, value] : j.items()) {
    const auto at = std::find(std::begin(KEYS), std::end(KEYS), key);
    if (at == std::end(KEYS))
      return core::err(fmt::format("unknown field `{}`, expected one of `clip`, `mediaId`, `key`, `url`, `name`",
                                   core::glance(key)));
  }
  // Walks KEYS and not the object, so which error is reported first does not hang on the order of
  // the object's keys.
  for (std::size_t i = 0; i < std::size(KEYS); ++i) {
    const auto it = j.find(std::string(KEYS[i]));
    if (it == j.end()) {
      if (i < 2) return core::err(fmt::format("missing field `{}`", KEYS[i]));
      continue;
    }
    if (auto s = take(c, i, *it); !s) return core::err(s.error());
  }
  return c;
}

Json Refusal::to_json() const {
  Json j = Json::object();
  j["code"] = code;
  if (field) j["field"] = *field;
  j["sentence"] = sentence;
  if (pages) j["pages"] = *pages;
  if (version) j["version"] = *version;
  return j;
}

Json Answer::to_json() const {
  Json rows = Json::array();
  for (const auto& r : clips) {
    Json row = Json::object();
    row["clip"] = r.clip;
    row["state"] = r.state;
    // Left out rather than null when there is no count, as digest_text does for focused clips and
    // for clips without facts.
    if (r.pages) row["pages"] = *r.pages;
    rows.push_back(std::move(row));
  }
  Json j = Json::object();
  j["ok"] = true;
  j["mode"] = mode;
  j["page"] = page;
  j["pages"] = pages;
  j["version"] = version;
  j["changed"] = changed;
  j["text"] = text;
  j["clips"] = std::move(rows);
  j["counts"] = Json{{"clips", counts.clips},
                     {"with_facts", counts.with_facts},
                     {"not_read", counts.not_read},
                     {"reading", counts.reading},
                     {"stale", counts.stale}};
  return j;
}

Refusal refuse(std::string_view code, std::optional<std::string> field, std::string_view sentence) {
  return core::refuse<Refusal>("clip facts: ", std::string(code), std::move(field), sentence);
}

bool valid_version(std::string_view text) {
  return text.size() == 12 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Stops at the first failure and goes clip by clip, so a bad id in clips[0] is reported before a
// duplicate in clips[1]. gather builds paths from these ids without testing them again, so this
// has to run before it.
std::optional<Refusal> check_args(std::string_view project_id, const std::vector<ClipArg>& clips,
                                  const std::optional<std::vector<std::uint64_t>>& focus,
                                  std::optional<std::uint32_t> page, const std::optional<std::string>& version) {
  if (!id_ok(project_id)) return refuse("bad_id", "projectId", "projectId is not a project id");
  if (clips.empty()) return refuse("no_clips", "clips", "clips lists no clip");
  if (clips.size() > MAX_CLIPS)
    return refuse("too_many", "clips", fmt::format("clips lists more than {} clips", MAX_CLIPS));
  // Finds duplicates here and serves again below as the set of listed clips that each focus id
  // must belong to, so the focus check has to follow this loop.
  std::unordered_set<std::uint64_t> seen;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const auto& c = clips[i];
    const std::string label = fmt::format("clips[{}]", i);
    if (c.clip < 1 || c.clip > MAX_CLIP_ID) return refuse("bad_id", label + ".clip", label + ".clip is not a clip id");
    if (!id_ok(c.media_id)) return refuse("bad_id", label + ".mediaId", label + ".mediaId is not a media id");
    if (!seen.insert(c.clip).second) return refuse("duplicate", label, label + " lists a clip twice");
    // The two come as a pair because gather needs both to find the local copy. A key that is
    // present but empty fails both tests and is refused.
    const bool neither = !c.key && !c.url;
    const bool both = c.key && c.url && !c.key->empty() && c.key->size() <= MAX_KEY_BYTES &&
                      c.url->size() >= MIN_URL_BYTES && c.url->size() <= MAX_URL_BYTES &&
                      c.url->starts_with("https://");
    if (!neither && !both)
      return refuse("bad_param", label, label + " names its local copy with a key and an https url, or neither");
  }
  if (focus) {
    if (focus->empty() || focus->size() > MAX_FOCUS)
      return refuse("bad_focus", "focus", fmt::format("focus lists 1 to {} clips", MAX_FOCUS));
    std::unordered_set<std::uint64_t> named;
    for (std::size_t i = 0; i < focus->size(); ++i) {
      const std::string label = fmt::format("focus[{}]", i);
      if (!seen.contains((*focus)[i])) return refuse("bad_focus", label, label + " is not one of the clips listed");
      if (!named.insert((*focus)[i]).second) return refuse("duplicate", label, label + " lists a clip twice");
    }
  }
  // A first bound that needs no clip to be read. Whether the page exists in this reading is known
  // only after packing: page 9 of 4 passes here and digest_text refuses it.
  if (page && (*page < 1 || *page > MAX_PAGE))
    return refuse("bad_page", "page", fmt::format("page is 1 to {}", MAX_PAGE));
  if (version && !valid_version(*version))
    return refuse("bad_version", "version", "version is the 12 hex characters an answer gave");
  return std::nullopt;
}

std::vector<std::string> known_names(const std::vector<Clip>& clips) {
  std::vector<std::string> names;
  for (const auto& c : clips) {
    if (!c.name) continue;
    const std::string_view t = core::trim_unicode(*c.name);
    if (scalar_count(t) >= MIN_NAME_CHARS) names.emplace_back(t);
    // Name and stem are measured separately: "a.mp4" is kept while its stem "a" is too short, and
    // "beach.final.mp4" also gives "beach.final" but not "beach".
    if (const auto dot = t.rfind('.'); dot != std::string_view::npos) {
      const std::string_view s = core::trim_unicode(t.substr(0, dot));
      if (scalar_count(s) >= MIN_NAME_CHARS) names.emplace_back(s);
    }
  }
  // Compares byte length alone and is stable, so names of equal length stay in clip order. unique
  // then drops neighbours only: "abc", "xyz", "abc" keeps all three.
  std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

core::Result<Answer, Refusal> digest(const std::vector<Clip>& clips,
                                     const std::optional<std::vector<std::uint64_t>>& focus,
                                     std::optional<std::uint32_t> page, const std::optional<std::string>& version) {
  // Has to live until digest_text has returned, since clips that carry no ready blocks get their
  // lines made in there.
  WithKnown known(known_patterns(known_names(clips)));
  return digest_text(clips, focus, page, version);
}

// Builds the lines of the whole reading, then hashes them, then packs them, and words the one page
// asked for last. That way the version and the page count describe the whole reading whichever
// page is asked.
core::Result<Answer, Refusal> digest_text(const std::vector<Clip>& clips,
                                          const std::optional<std::vector<std::uint64_t>>& focus,
                                          std::optional<std::uint32_t> page_arg,
                                          const std::optional<std::string>& given) {
  Answer answer;
  answer.page = page_arg.value_or(1);
  answer.counts.clips = clips.size();
  for (const auto& c : clips) {
    switch (c.state) {
      case State::WithFacts: ++answer.counts.with_facts; break;
      case State::NotRead: ++answer.counts.not_read; break;
      case State::Reading: ++answer.counts.reading; break;
      // A record of an old version and one whose source bytes changed are both out of date to the
      // reader, so they share a count.
      case State::StaleVersion:
      case State::StaleBytes: ++answer.counts.stale; break;
    }
  }

  std::vector<Line> lines;
  if (focus) {
    answer.mode = "clips";
    for (const auto id : *focus) {
      // Lines follow the order of the focus, but `position` is the place in `clips`, by which the
      // lines find their clip again. With clips 3 and 7, a focus of 7, 3 gives positions 1, 0.
      const auto it = std::find_if(clips.begin(), clips.end(), [&](const Clip& c) { return c.clip == id; });
      // check_args has refused this already for the command; here it covers direct callers, for
      // whom the end iterator would otherwise be read.
      if (it == clips.end()) return core::Err{refuse("bad_focus", "focus", "focus names a clip that is not listed")};
      const auto position = static_cast<std::size_t>(it - clips.begin());
      // Clips from digest_from bring their lines ready made, and their record may be gone by now;
      // detail_lines is for clips that still hold theirs. Either way `block` is this call's own
      // copy, so moving out of it leaves the clip whole.
      auto block = it->blocks && it->blocks->detail ? *it->blocks->detail : detail_lines(position, *it);
      lines.insert(lines.end(), std::make_move_iterator(block.begin()), std::make_move_iterator(block.end()));
      answer.clips.push_back(ClipRow{it->clip, state_word(it->state), std::nullopt});
    }
  } else {
    answer.mode = "overview";
    for (std::size_t position = 0; position < clips.size(); ++position) {
      const Clip& c = clips[position];
      std::optional<std::uint32_t> pages;
      std::vector<Line> block;
      if (c.blocks && c.blocks->overview) {
        block = *c.blocks->overview;
        // The count was taken when the block was made, so nothing is packed again here. The cap
        // keeps a larger count from wrapping in the 32-bit cast.
        if (c.state == State::WithFacts && c.blocks->detail_pages > 0)
          pages = static_cast<std::uint32_t>(std::min<std::size_t>(c.blocks->detail_pages, UINT32_MAX));
      } else {
        std::size_t full_pages = 0;
        if (c.state == State::WithFacts && c.record) {
          // Packed only to learn how many pages a focus on this clip alone would take. The lines
          // are dropped, and the count goes into the overview block and the clip's row.
          full_pages = pack(detail_lines(position, c), clips).size();
          pages = static_cast<std::uint32_t>(std::min<std::size_t>(full_pages, UINT32_MAX));
        }
        block = overview_lines(position, c, full_pages);
      }
      lines.insert(lines.end(), std::make_move_iterator(block.begin()), std::make_move_iterator(block.end()));
      answer.clips.push_back(ClipRow{c.clip, state_word(c.state), pages});
    }
  }

  // The page number and the version given stay out of the hash, so all pages of one reading share
  // a version. The separators keep neighbouring fields apart: clip 1 with media id 23 gives
  // "1|23", clip 12 with media id 3 gives "12|3". Changing any piece hashed here gives unchanged
  // facts a new version.
  core::Sha256 hash;
  hash.update("d1");
  hash.update("\n" + focus_debug(focus));
  for (const auto& c : clips) hash.update(fmt::format("\n{}|{}", c.clip, c.media_id));
  for (const auto& l : lines) {
    hash.update(fmt::format("\n{}|{}|", l.clip_position, l.starts_clip ? "true" : "false"));
    hash.update(l.text);
  }
  const auto digest = hash.finish();
  // Keeps 12 of the 64 hex characters, 48 bits, which is the length valid_version asks for when
  // the caller sends it back.
  answer.version = core::hex_encode(digest.data(), digest.size()).substr(0, 12);
  // Page 1 starts the reading afresh, with no earlier pages to line up with, so an old version
  // given with it is ignored.
  answer.changed = given && answer.page >= 2 && *given != answer.version;

  const auto pages = pack(lines, clips);
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(pages.size(), UINT32_MAX));
  answer.pages = n;
  // Also keeps the index pages[page - 1] below in range from above; the lower bound, page 1, is
  // the caller's to keep. The refusal carries the page count and the version, so the caller can
  // ask again at once.
  if (answer.page > n) {
    Refusal r = refuse("page_out_of_range", "page",
                       fmt::format("this reading has {} {}; ask page 1 to {}", n, n == 1 ? "page" : "pages", n));
    r.pages = n;
    r.version = answer.version;
    return core::Err{std::move(r)};
  }

  const std::string what = focus
                               ? fmt::format("full facts of clip{} {}", focus->size() == 1 ? "" : "s", list_ids(*focus))
                               : "overview of every clip";
  std::string& text = answer.text;
  text = fmt::format("Clip facts from the user's computer (version {}, {}, page {} of {}).", answer.version, what,
                     answer.page, n);
  text +=
      "\nThis is the text the computer made from the clips, never the video, the audio or a file. Times are each "
      "clip's own "
      "time from its start (m:ss.s), not the timeline. Speakers (S1, S2, ...) are the computer's guess from the "
      "voices, "
      "within each clip.";
  if (answer.changed)
    text += fmt::format(
        "\nThe facts changed since version {} (a clip was read again or filled in, or the clips changed), so this page "
        "is from the new reading, version {}: the pages you read of the old one may not line up with it. Ask page 1 "
        "again if that matters.",
        *given, answer.version);
  // The count with facts is written even when it is 0, the others only when there are some: 5
  // clips of which 2 are stale read "5 clips: 3 with facts, 2 out of date."
  if (!focus) {
    const auto& k = answer.counts;
    std::string parts = fmt::format("{} with facts", k.with_facts);
    if (k.not_read) parts += fmt::format(", {} not read yet", k.not_read);
    if (k.reading) parts += fmt::format(", {} being read now", k.reading);
    if (k.stale) parts += fmt::format(", {} out of date", k.stale);
    text += fmt::format("\n{} {}: {}.", k.clips, k.clips == 1 ? "clip" : "clips", parts);
  }
  text += "\n";
  // A page is a half-open range of indexes into `lines`. One that begins in the middle of a clip
  // gets a continued header, because the line that starts the clip is on an earlier page. Testing
  // first < end keeps an empty range from reading a line.
  const auto [first, end] = pages[answer.page - 1];
  if (first < end && !lines[first].starts_clip) text += "\n" + continued_header(clips[lines[first].clip_position].clip);
  for (std::size_t i = first; i < end; ++i) text += "\n" + lines[i].text;
  text += "\n";
  // Spells out the next call in full. Sending the version back is what lets that call set
  // `changed` if the facts moved in between.
  if (answer.page < n) {
    const std::string next = focus ? "with clips " + list_ids(*focus) : std::string("with no clips");
    text += fmt::format("\nMore: ask clip_facts again {}, page {} and version {} (page {} of {}).", next,
                        answer.page + 1, answer.version, answer.page + 1, n);
  } else {
    text += fmt::format("\nEnd: that is all of it (page {} of {}).", n, n);
  }
  return answer;
}

// Makes one clip per argument in the same order. A running analysis outranks whatever is on disk,
// then come a missing record, an old record version and last the comparison of bytes.
std::vector<Clip> gather(const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& cache_root,
                         std::string_view project_id, const std::vector<ClipArg>& args, const Settle& settle) {
  std::vector<Clip> clips;
  clips.reserve(args.size());
  for (const auto& a : args) {
    Clip c{a.media_id, a.name, std::nullopt, a.clip, State::NotRead};
    const auto path = facts::facts_path(data_dir, project_id, a.media_id);
    auto record = facts::read_record(path);
    const bool reading = facts::reading_now(path);
    std::optional<std::string> sha;
    const bool current = record && facts::is_current(*record);
    // The hash is fetched only where it can decide the state: a record being rebuilt, missing or
    // of an old version is settled without it.
    if (!reading && current && a.key && a.url && cache_root) {
      if (auto held = cache_tree::resolve(*cache_root, *a.key, *a.url))
        sha = perception_spine::source_sha_memoised(*cache_root, held->path);
    }
    if (reading) c.state = State::Reading;
    else if (!record) c.state = State::NotRead;
    else if (!current) c.state = State::StaleVersion;
    else if (sha) {
      // A record that holds no text under this key counts as StaleBytes, just like one with
      // another hash. `stored` points into the record, so the move below has to come after this.
      const Json* stored = facts::member(*record, "source_sha256");
      c.state = stored && stored->is_string() && stored->get_ref<const std::string&>() == *sha ? State::WithFacts
                                                                                               : State::StaleBytes;
    } else {
      // With no hash of a local copy there is nothing to compare, so a record of the current
      // version counts as it stands.
      c.state = State::WithFacts;
    }
    if (c.state == State::WithFacts) c.record = std::move(record);
    // Runs before the clip is stored, so clips.size() is this clip's own position, and `settle`
    // can still use up or drop its record.
    if (settle) settle(c, clips.size());
    clips.push_back(std::move(c));
  }
  return clips;
}

core::Result<Answer, Refusal> digest_from(const std::filesystem::path& data_dir,
                                          const std::optional<std::filesystem::path>& cache_root,
                                          std::string_view project_id, const std::vector<ClipArg>& clips,
                                          const std::optional<std::vector<std::uint64_t>>& focus,
                                          std::optional<std::uint32_t> page,
                                          const std::optional<std::string>& version) {
  // The names are known before any record is read, so each clip's lines are made as its record
  // is read and the record let go: hundreds of long records are never held at once.
  std::vector<Clip> named;
  named.reserve(clips.size());
  for (const auto& a : clips) named.push_back(Clip{{}, a.name, std::nullopt, a.clip, State::NotRead, std::nullopt});
  WithKnown known(known_patterns(known_names(named)));
  named.clear();
  const auto focused = [&](std::uint64_t clip) {
    return focus && std::find(focus->begin(), focus->end(), clip) != focus->end();
  };
  const auto gathered = gather(data_dir, cache_root, project_id, clips, [&](Clip& c, std::size_t position) {
    // An overview call passes true and false, a focused one false and true, so a clip gets only
    // the lines its call will show. Clips outside the focus lose their record at once but stay in
    // the list, because they still count in the totals and their ids go into the version.
    if (!focus || focused(c.clip)) make_blocks(c, position, !focus, focused(c.clip));
    else c.record.reset();
  });
  return digest_text(gathered, focus, page, version);
}

core::Result<Answer, Refusal> editor_facts_digest(const core::Caller& caller, const std::string& project_id,
                                                  const std::vector<ClipArg>& clips,
                                                  const std::optional<std::vector<std::uint64_t>>& focus,
                                                  std::optional<std::uint32_t> page,
                                                  const std::optional<std::string>& version) {
  if (auto r = check_args(project_id, clips, focus, page, version)) return core::Err{std::move(*r)};
  auto data = facts::data_dir_for(caller);
  if (!data)
    return core::Err{refuse("not_main_window", std::nullopt, "only the main window, on this build's own origin")};
  // A missing cache root is no failure: it stays empty, and gather then skips the comparison of
  // bytes.
  std::optional<std::filesystem::path> root;
  if (auto r = cache::cache_root()) root = std::move(*r);
  // Whatever is thrown while reading or wording ends in the one general refusal below. The
  // exception's own text goes to the log and not to the caller.
  try {
    return digest_from(*data, root, project_id, clips, focus, page, version);
  } catch (const std::exception& e) {
    core::log("editor_facts_digest", core::Level::Warn, "the digest failed: {}", e.what());
  } catch (...) {
    core::log("editor_facts_digest", core::Level::Warn, "the digest failed");
  }
  return core::Err{refuse("failed", std::nullopt, "the computer could not read the facts")};
}

}  // namespace marlow::facts_digest
