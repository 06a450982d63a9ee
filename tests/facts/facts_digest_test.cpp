// The clip facts digest: argument checks and refusals, the clip states gathered from records on
// disk, the version, the pages and the page text, from records the tests write.
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "analysis/perception_spine.hpp"
#include "cache/cache_tree.hpp"
#include "core/hashing.hpp"
#include "core/text.hpp"
#include "facts/digest_readers.hpp"
#include "facts/digest_text.hpp"
#include "facts/facts_digest.hpp"
#include "facts/facts_state.hpp"
#include "support/testkit.hpp"
#include "facts/digest_records.hpp"

namespace marlow::facts_digest {
namespace {

namespace fs = std::filesystem;
using core::Json;
using digest_test::ok_track;
using digest_test::record_with;
using digest_test::word_list;

// Part of the head of every answer compared here. The version preimages the tests build leave it
// out, so a change of this wording alone does not change a version.
const std::string INTRO =
    "This is the text the computer made from the clips, never the video, the audio or a file. Times are each clip's "
    "own "
    "time from its start (m:ss.s), not the timeline. Speakers (S1, S2, ...) are the computer's guess from the voices, "
    "within each clip.";

// Leaves key, url and name unset. Many clips may share the default media id, since the duplicate
// check goes by clip number: 500 clips of media "m" pass.
ClipArg arg(std::uint64_t clip, std::string media = "m") { return ClipArg{clip, std::move(media), {}, {}, {}}; }

// Lets a row leave off the trailing arguments it does not test. An empty result means the
// arguments passed.
std::optional<Refusal> check(std::string project, std::vector<ClipArg> clips,
                             std::optional<std::vector<std::uint64_t>> focus = {},
                             std::optional<std::uint32_t> page = {}, std::optional<std::string> version = {}) {
  return check_args(project, clips, focus, page, version);
}

TEST(DigestArgs, ChecksInOrderWithEveryCodeFieldAndSentence) {
  std::vector<ClipArg> two{arg(1, "m-1"), arg(2, "m-2")};
  std::vector<ClipArg> five_hundred, too_many;
  // The first 500 clips go to five_hundred and only clip 501 to too_many. The insert below then
  // puts the 500 in front, giving lists of exactly 500 and 501 with no number repeated.
  for (std::uint64_t i = 1; i <= 501; ++i) (i <= 500 ? five_hundred : too_many).push_back(arg(i));
  too_many.insert(too_many.begin(), five_hundred.begin(), five_hundred.end());
  // Changes a copy of the two good clips, so each row has one fault of its own and no row affects
  // the next.
  const auto with = [&](auto change) {
    auto c = two;
    change(c);
    return c;
  };
  const std::string https = "https://media.example/a";
  // Ids 1 to 51, each of them listed in many_clips, so that the count is the only thing wrong with
  // this focus.
  std::vector<std::uint64_t> fifty_one(51, 1);
  for (std::size_t i = 0; i < 51; ++i) fifty_one[i] = i + 1;
  std::vector<ClipArg> many_clips;
  for (std::uint64_t i = 1; i <= 51; ++i) many_clips.push_back(arg(i));

  // The check has already run when the table is built, and got holds its result. Where code is
  // null, field and sentence are not looked at.
  struct Row {
    const char* name;
    std::optional<Refusal> got;
    const char* code;  // nullptr: passes
    std::optional<std::string> field;
    std::string sentence;
  };
  const Row rows[] = {
      {"bad project before no clips", check("", {}), "bad_id", "projectId", "projectId is not a project id"},
      {"a 65-byte project id", check(std::string(65, 'p'), two), "bad_id", "projectId",
       "projectId is not a project id"},
      {"a project id with a newline", check("p\n", two), "bad_id", "projectId", "projectId is not a project id"},
      {"a project id with a slash", check("../p", two), "bad_id", "projectId", "projectId is not a project id"},
      {"a leading dash is a plain character", check("-p", two), nullptr, {}, ""},
      {"no clips", check("p", {}), "no_clips", "clips", "clips lists no clip"},
      {"500 clips", check("p", five_hundred), nullptr, {}, ""},
      {"501 clips", check("p", too_many), "too_many", "clips", "clips lists more than 500 clips"},
      {"clip 0", check("p", with([](auto& c) { c[1].clip = 0; })), "bad_id", "clips[1].clip",
       "clips[1].clip is not a clip id"},
      {"clip 2^31", check("p", with([](auto& c) { c[0].clip = 2'147'483'648u; })), "bad_id", "clips[0].clip",
       "clips[0].clip is not a clip id"},
      {"clip 2^31 - 1", check("p", with([](auto& c) { c[0].clip = 2'147'483'647u; })), nullptr, {}, ""},
      {"clip 2^64 - 1", check("p", with([](auto& c) { c[0].clip = UINT64_MAX; })), "bad_id", "clips[0].clip",
       "clips[0].clip is not a clip id"},
      {"a media id with a newline", check("p", with([](auto& c) { c[1].media_id = "m\n"; })), "bad_id",
       "clips[1].mediaId", "clips[1].mediaId is not a media id"},
      {"an empty media id", check("p", with([](auto& c) { c[0].media_id = ""; })), "bad_id", "clips[0].mediaId",
       "clips[0].mediaId is not a media id"},
      {"a clip twice", check("p", with([](auto& c) { c[1].clip = 1; })), "duplicate", "clips[1]",
       "clips[1] lists a clip twice"},
      {"key without url", check("p", with([](auto& c) { c[0].key = "k"; })), "bad_param", "clips[0]",
       "clips[0] names its local copy with a key and an https url, or neither"},
      {"url without key", check("p", with([&](auto& c) { c[1].url = https; })), "bad_param", "clips[1]",
       "clips[1] names its local copy with a key and an https url, or neither"},
      {"an http url", check("p", with([](auto& c) { c[0].key = "k", c[0].url = "http://media.example/a"; })),
       "bad_param", "clips[0]", "clips[0] names its local copy with a key and an https url, or neither"},
      {"an empty key", check("p", with([&](auto& c) { c[0].key = "", c[0].url = https; })), "bad_param", "clips[0]",
       "clips[0] names its local copy with a key and an https url, or neither"},
      {"a key of 8,321 bytes", check("p", with([&](auto& c) { c[0].key = std::string(8321, 'k'), c[0].url = https; })),
       "bad_param", "clips[0]", "clips[0] names its local copy with a key and an https url, or neither"},
      {"a url of 8,193 bytes",
       check("p", with([](auto& c) { c[0].key = "k", c[0].url = "https://" + std::string(8185, 'u'); })), "bad_param",
       "clips[0]", "clips[0] names its local copy with a key and an https url, or neither"},
      {"a url of just https://",
       check("p", with([](auto& c) { c[0].key = "k", c[0].url = "https://"; })),
       nullptr,
       {},
       ""},
      {"the longest key and url",
       check("p",
             with([](auto& c) { c[0].key = std::string(8320, 'k'), c[0].url = "https://" + std::string(8184, 'u'); })),
       nullptr,
       {},
       ""},
      {"an empty focus", check("p", two, std::vector<std::uint64_t>{}), "bad_focus", "focus",
       "focus lists 1 to 50 clips"},
      {"51 focus ids", check("p", many_clips, fifty_one), "bad_focus", "focus", "focus lists 1 to 50 clips"},
      {"a focus id not listed", check("p", two, std::vector<std::uint64_t>{2, 99}), "bad_focus", "focus[1]",
       "focus[1] is not one of the clips listed"},
      {"a focus id twice", check("p", two, std::vector<std::uint64_t>{2, 1, 2}), "duplicate", "focus[2]",
       "focus[2] lists a clip twice"},
      {"page 0", check("p", two, {}, 0), "bad_page", "page", "page is 1 to 10000"},
      {"page 10,001", check("p", two, {}, 10'001), "bad_page", "page", "page is 1 to 10000"},
      {"page 10,000", check("p", two, {}, 10'000), nullptr, {}, ""},
      {"an upper-case version", check("p", two, {}, {}, "ABCDEF012345"), "bad_version", "version",
       "version is the 12 hex characters an answer gave"},
      {"an 11-character version", check("p", two, {}, {}, "abcdef01234"), "bad_version", "version",
       "version is the 12 hex characters an answer gave"},
      {"a 1 MiB version", check("p", two, {}, {}, std::string(1 << 20, 'a')), "bad_version", "version",
       "version is the 12 hex characters an answer gave"},
      {"a good version", check("p", two, {}, {}, "abcdef012345"), nullptr, {}, ""},
  };
  for (const auto& r : rows) {
    if (!r.code) {
      EXPECT_EQ(r.got, std::nullopt) << r.name << ": " << (r.got ? r.got->to_json().dump() : "");
      continue;
    }
    // Asserted, since the lines below read through the optional.
    ASSERT_TRUE(r.got) << r.name;
    EXPECT_EQ(r.got->code, r.code) << r.name;
    EXPECT_EQ(r.got->field, r.field) << r.name;
    EXPECT_EQ(r.got->sentence, "clip facts: " + r.sentence) << r.name;
    // Comparing the whole JSON also shows that an argument refusal carries these three keys and no
    // others. The field is read without a check here, so every refused row has to give one.
    EXPECT_EQ(r.got->to_json().dump(),
              Json({{"code", r.code}, {"field", *r.field}, {"sentence", "clip facts: " + r.sentence}}).dump())
        << r.name;
  }
}

// A clip argument can be an object with named keys or an array read by position: clip, mediaId,
// key, url, name. The last three may be null or left out, which is why an array may have 2 to 5
// elements.
TEST(DigestArgs, ClipArgReadsItsFiveKeysOrAnArray) {
  struct Row {
    const char* name;
    Json value;
    std::string error;  // empty: reads
  };
  // The clip number 2^64 is parsed from text because it is one more than the largest 64-bit
  // unsigned integer, so it cannot be written as a plain number here.
  const Row rows[] = {
      {"all five keys", Json{{"clip", 3}, {"mediaId", "m"}, {"key", "k"}, {"url", "https://x/y"}, {"name", "n"}}, ""},
      {"null optionals", Json{{"clip", 3}, {"mediaId", "m"}, {"key", nullptr}, {"url", nullptr}, {"name", nullptr}},
       ""},
      {"an array of 2", Json::array({3, "m"}), ""},
      {"an array of 5", Json::array({3, "m", "k", "https://x/y", "n"}), ""},
      {"an unknown key", Json{{"clip", 3}, {"mediaId", "m"}, {"extra", 1}},
       "unknown field `extra`, expected one of `clip`, `mediaId`, `key`, `url`, `name`"},
      {"an unknown key with a newline", Json{{"clip", 3}, {"mediaId", "m"}, {"a\nb", 1}},
       "unknown field `a\nb`, expected one of `clip`, `mediaId`, `key`, `url`, `name`"},
      {"no clip", Json{{"mediaId", "m"}}, "missing field `clip`"},
      {"an array of 6", Json::array({3, "m", "k", "u", "n", "x"}),
       "invalid length 6, expected an array of 2 to 5 elements"},
      {"an array of 1", Json::array({3}), "invalid length 1, expected an array of 2 to 5 elements"},
      {"clip 2^64", Json::parse("{\"clip\":18446744073709551616,\"mediaId\":\"m\"}"), "`clip`: "},
      {"clip -1", Json{{"clip", -1}, {"mediaId", "m"}}, "`clip`: "},
      {"clip 1.5", Json{{"clip", 1.5}, {"mediaId", "m"}}, "`clip`: "},
      {"a number name", Json{{"clip", 1}, {"mediaId", "m"}, {"name", 5}}, "`name`: "},
      {"a string", Json("clip"), "invalid type: "},
  };
  for (const auto& r : rows) {
    auto got = ClipArg::from_json(r.value);
    if (r.error.empty()) {
      EXPECT_TRUE(got.ok()) << r.name << ": " << (got.ok() ? "" : got.error());
      continue;
    }
    ASSERT_FALSE(got.ok()) << r.name;
    // Only the start is compared. For a value of the wrong type the row gives just the key, such
    // as "`clip`: ", and leaves the rest of the message open.
    EXPECT_TRUE(got.error().starts_with(r.error)) << r.name << ": " << got.error();
  }
  // The nulls hold the places of key and url, so that the fifth element is still read as the name.
  auto full = ClipArg::from_json(Json::array({3, "m", nullptr, nullptr, "intro.mp4"}));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->clip, 3u);
  EXPECT_EQ(full->media_id, "m");
  EXPECT_EQ(full->key, std::nullopt);
  EXPECT_EQ(full->name, "intro.mp4");
}

// ---- Texts ----------------------------------------------------------------------------------

Json short_record() {
  // 65 seconds with two words and one shot boundary at 30 seconds. The boundary splits the clip
  // into two shots, 0:00.0 to 0:30.0 and 0:30.0 to 1:05.0, and the words run from 0 to 900 ms. The
  // expected texts below are worked out from these numbers.
  facts::Tracks tracks;
  tracks["transcribe"] = ok_track("transcribe", Json{{"words", word_list({{"Hello", 0, 400}, {"there.", 500, 900}})}});
  tracks["shots"] = ok_track("shots", Json{{"boundaries", {{{"id", "sh1"}, {"t_ms", 30'000}}}}});
  return record_with(65'000, std::move(tracks));
}

// The braces take the media id, name and record before the clip number, unlike the helper's own
// arguments, so a reordering on either side has to be matched here.
Clip clip_of(std::uint64_t n, std::string media, State state, std::optional<Json> record = {},
             std::optional<std::string> name = {}) {
  return Clip{std::move(media), std::move(name), std::move(record), n, state};
}

// One clip in each state, and only the one with facts has a record. Its name, "Hello.mov", shares
// a word with its speech, so the texts show the name being cleaned out. Clip 4 is left unused for
// the tests of a focus that is not listed.
std::vector<Clip> five_states() {
  return {clip_of(3, "m-a", State::WithFacts, short_record(), "Hello.mov"), clip_of(5, "m-b", State::NotRead),
          clip_of(7, "m-c", State::Reading), clip_of(9, "m-d", State::StaleVersion),
          clip_of(11, "m-e", State::StaleBytes)};
}

// The first 12 hex characters of the SHA-256, the same form check_args accepts as a version. The
// tests write the preimage by hand, so a change in how it is put together fails here.
std::string version_of(const std::string& preimage) { return core::sha256_hex(preimage).substr(0, 12); }

// The overview and the full facts use the same line for a clip that has not been read.
const std::string NOT_READ = "clip 5: not read yet: the computer has not read this clip, so nothing about it is known.";

TEST(DigestText, OverviewOfEveryState) {
  const auto answer = digest(five_states(), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(answer.ok()) << answer.error().to_json();
  // "Hello there." opens as "a file there." because "Hello" is the clip's file name without its
  // extension. The length 1:05.0 is the record's 65,000 ms, and one boundary makes 2 shots.
  const std::vector<std::string> items{
      "clip 3: 1:05.0, has facts; who speaks: not told apart yet; 2 shots (0 described); 2 words; full facts: 1 page",
      "  opens: \"a file there.\"",
      NOT_READ,
      "clip 7: being read on this computer now: nothing about it is known until that is done.",
      "clip 9: out of date: read by an older version of this app, so it is not used; it is read again while the "
      "project is open.",
      "clip 11: out of date: what the computer read was different bytes from the file in the project now, so it is not "
      "used.",
  };
  // The preimage is "d1", the focus (None for an overview), each clip with its media id, then each
  // line of text. A text line is preceded by the clip's place in the list, counted from 0 and not
  // its clip number, and by true on the first line of a clip's block or false on the lines after
  // it.
  const std::string version =
      version_of("d1\nNone\n3|m-a\n5|m-b\n7|m-c\n9|m-d\n11|m-e\n0|true|" + items[0] + "\n0|false|" + items[1] +
                 "\n1|true|" + items[2] + "\n2|true|" + items[3] + "\n3|true|" + items[4] + "\n4|true|" + items[5]);
  // The two stale states have separate sentences in the lines but are counted together here as 2
  // out of date.
  std::string want = "Clip facts from the user's computer (version " + version +
                     ", overview of every clip, page 1 of 1).\n" + INTRO +
                     "\n5 clips: 1 with facts, 1 not read yet, 1 being read now, 2 out of date.\n\n";
  for (const auto& i : items) want += i + "\n";
  // The last item already ended with a newline, so this one makes the blank line that sets off the
  // closing sentence.
  want += "\nEnd: that is all of it (page 1 of 1).";
  EXPECT_EQ(answer->text, want);
  const Json body = answer->to_json();
  // In the rows both stale states become "stale", and only a clip with facts has a page count.
  EXPECT_EQ(body.dump(),
            Json({{"ok", true},
                  {"mode", "overview"},
                  {"page", 1},
                  {"pages", 1},
                  {"version", version},
                  {"changed", false},
                  {"text", want},
                  {"clips",
                   {{{"clip", 3}, {"state", "ready"}, {"pages", 1}},
                    {{"clip", 5}, {"state", "not_read"}},
                    {{"clip", 7}, {"state", "reading"}},
                    {{"clip", 9}, {"state", "stale"}},
                    {{"clip", 11}, {"state", "stale"}}}},
                  {"counts", {{"clips", 5}, {"with_facts", 1}, {"not_read", 1}, {"reading", 1}, {"stale", 2}}}})
                .dump());
  // clean is given no list of names, so what it replaces is state that outlives its arguments. If
  // the digest left its names set, a later call would lose words that match the files of this one.
  EXPECT_EQ(clean("Hello"), "Hello") << "the known names are gone once the digest ends";
}

TEST(DigestText, FullFactsOfSeveralClips) {
  const std::vector<std::uint64_t> focus{3, 5};
  const auto answer = digest(five_states(), focus, std::nullopt, std::nullopt);
  ASSERT_TRUE(answer.ok()) << answer.error().to_json();
  // The record has a boundary only for sh1: sh0 is the stretch from the start of the clip to that
  // boundary, and the last shot runs to the clip's end. The line of words is timed from the first
  // word's start to the last word's end.
  const std::vector<std::string> items{
      "clip 3 (1:05.0): full facts",
      "  who speaks: not told apart yet (the computer's guess from the voices, within this clip; it does not know "
      "names)",
      "  shots: 2 (0 described; the on-device describer has not looked at them yet)",
      "    sh0 0:00.0-0:30.0: not described yet",
      "    sh1 0:30.0-1:05.0: not described yet",
      "  words: 2",
      "    0:00.0-0:00.9: a file there.",
      NOT_READ,
  };
  // All five clips are in the preimage, not just the two in focus, so a change to an unfocused
  // clip's entry also gives a new version.
  std::string preimage = "d1\nSome([3, 5])\n3|m-a\n5|m-b\n7|m-c\n9|m-d\n11|m-e";
  // Items 0 to 6 are the block of clip 3, with true on its first line only. Item 7 is the one line
  // of clip 5, which starts a block of its own at index 1.
  for (std::size_t i = 0; i < items.size(); ++i)
    preimage += (i == 7 ? "\n1|true|" : i == 0 ? "\n0|true|" : "\n0|false|") + items[i];
  const std::string version = version_of(preimage);
  // The head names the clips in focus and, unlike the overview's, has no line of counts.
  std::string want = "Clip facts from the user's computer (version " + version +
                     ", full facts of clips 3, 5, page 1 of 1).\n" + INTRO + "\n\n";
  for (const auto& i : items) want += i + "\n";
  want += "\nEnd: that is all of it (page 1 of 1).";
  EXPECT_EQ(answer->text, want);
  EXPECT_EQ(answer->mode, "clips");
  // Only the clips in focus have rows, and they carry no page count, even for the clip with facts.
  const Json rows = answer->to_json()["clips"];
  EXPECT_EQ(rows.dump(), R"([{"clip":3,"state":"ready"},{"clip":5,"state":"not_read"}])");

  // One focus id: "clip" without the s; a focus naming no clip (no argument check ran) refuses.
  const auto one = digest(five_states(), std::vector<std::uint64_t>{5}, std::nullopt, std::nullopt);
  ASSERT_TRUE(one.ok());
  EXPECT_TRUE(one->text.starts_with("Clip facts from the user's computer (version " + one->version +
                                    ", full facts of clip 5, page 1 of 1).\n"));
  EXPECT_TRUE(one->text.find("\n\n" + NOT_READ + "\n\nEnd:") != std::string::npos) << one->text;
  // The refusal is on "focus" as a whole and has its own sentence, whereas check_args names the
  // entry, as in focus[1].
  const auto missing = digest(five_states(), std::vector<std::uint64_t>{4}, std::nullopt, std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_json().dump(),
            R"({"code":"bad_focus","field":"focus","sentence":"clip facts: focus names a clip that is not listed"})");
}

// A clip of 12,000 words in sentences of 12.
Json long_record() {
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> words;
  // A word starts every 100 ms and lasts 80, so 12,000 words fill the 1,200,000 ms given as the
  // length, shown as 20:00.0. A full stop after every twelfth word makes 1,000 sentences, enough
  // for several pages.
  for (int i = 0; i < 12'000; ++i)
    words.emplace_back("word" + std::to_string(i) + (i % 12 == 11 ? "." : ""), 100 * i, 100 * i + 80);
  facts::Tracks tracks;
  tracks["transcribe"] = ok_track("transcribe", Json{{"words", word_list(words)}});
  return record_with(1'200'000, std::move(tracks));
}

// Reads the clip page by page as a caller would, passing back the version from the first answer,
// and then tries a different version and a page past the end.
TEST(DigestText, ALongClipOverSeveralPages) {
  const std::vector<Clip> clips{clip_of(4, "m-long", State::WithFacts, long_record()),
                                clip_of(5, "m-b", State::NotRead)};
  const std::vector<std::uint64_t> focus{4};
  const auto first = digest(clips, focus, std::nullopt, std::nullopt);
  ASSERT_TRUE(first.ok());
  const std::uint32_t n = first->pages;
  // With three pages or more there is at least one in the middle, which both continues a clip and
  // is followed by more.
  ASSERT_GE(n, 3u);
  const std::string v = first->version;
  // The closing sentence gives all that the next call needs: the clip, the page and the version to
  // hold it to.
  EXPECT_TRUE(first->text.ends_with(
      fmt::format("\n\nMore: ask clip_facts again with clips 4, page 2 and version {} (page 2 of {}).", v, n)))
      << first->text.substr(first->text.size() - 300);

  // Every item line comes back once, in order, across the pages; each page holds at most 44,000
  // units of lines.
  const auto block = detail_lines(0, clips[0]);
  // Collects the item lines of all pages, without heads, feet and continuation headings, to
  // compare with the block made in one go.
  std::vector<std::string> seen;
  for (std::uint32_t page = 1; page <= n; ++page) {
    const auto a = digest(clips, focus, page, v);
    ASSERT_TRUE(a.ok()) << page;
    EXPECT_EQ(a->version, v);
    EXPECT_FALSE(a->changed);
    // The first blank line ends the head and the last one begins the closing sentence. This works
    // because the block of a single clip has no blank line inside it.
    const auto head_end = a->text.find("\n\n");
    const auto foot = a->text.rfind("\n\n");
    std::string body = a->text.substr(head_end + 2, foot - head_end - 2);
    // The cut removed the newline that ends the last line, so one unit is added back. The limit is
    // in UTF-16 units, not bytes, and the continuation heading counts towards it.
    EXPECT_LE(core::utf16_units(body) + 1, PAGE_UNITS) << page;
    // The heading is repeated on later pages to say whose lines follow. It is not one of the
    // clip's items, so it is taken off before the comparison.
    if (page > 1) {
      ASSERT_TRUE(body.starts_with("clip 4 (continued):\n")) << page;
      body = body.substr(std::string("clip 4 (continued):\n").size());
    }
    std::size_t at = 0;
    // The last line has no newline after it: find returns npos, min turns that into the size, and
    // at then passes the end and stops the loop.
    while (at <= body.size()) {
      const auto end = std::min(body.find('\n', at), body.size());
      seen.push_back(body.substr(at, end - at));
      at = end + 1;
    }
    if (page == n) {
      EXPECT_TRUE(a->text.ends_with(fmt::format("\n\nEnd: that is all of it (page {} of {}).", n, n)));
    }
  }
  // The sizes have to agree before the loop indexes both lists with one counter.
  ASSERT_EQ(seen.size(), block.size());
  for (std::size_t i = 0; i < block.size(); ++i) ASSERT_EQ(seen[i], block[i].text) << i;
  EXPECT_EQ(block[0].text, "clip 4 (20:00.0): full facts");
  EXPECT_EQ(block[3].text, "  words: 12000");
  // Twelve words make one sentence and one line. The last of them starts at 1,100 ms and ends at
  // 1,180, which shows as 0:01.2.
  EXPECT_EQ(block[4].text,
            "    0:00.0-0:01.2: word0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word10 word11.");

  // The overview row and line tell the same page count.
  const auto overview = digest(clips, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(overview.ok());
  // The page count in the overview is what a focus on this clip alone would take, so a caller can
  // plan its calls from it.
  EXPECT_EQ(overview->to_json()["clips"][0]["pages"], n);
  EXPECT_NE(overview->text.find(fmt::format("; 12000 words; full facts: {} pages\n", n)), std::string::npos);

  // Another version on page 2 says the facts changed; on page 1 it never does.
  const std::string other = v == "000000000000" ? "111111111111" : "000000000000";
  const auto moved = digest(clips, focus, 2u, other);
  ASSERT_TRUE(moved.ok());
  EXPECT_TRUE(moved->changed);
  // The notice stands right after the introduction and before the blank line, so the head still
  // ends at the first blank line.
  EXPECT_NE(moved->text.find(").\n" + INTRO +
                             fmt::format("\nThe facts changed since version {} (a clip was read again or filled in, or "
                                         "the clips changed), so this page is from the new reading, version {}: the "
                                         "pages you read of the old one may not line up with it. Ask page 1 again if "
                                         "that matters.\n\nclip 4 (continued):\n",
                                         other, v)),
            std::string::npos)
      << moved->text.substr(0, 1200);
  // A reader starting at page 1 has no earlier pages that could fail to line up, so the text is
  // the same as when no version is given.
  const auto page_one = digest(clips, focus, 1u, other);
  ASSERT_TRUE(page_one.ok());
  EXPECT_FALSE(page_one->changed);
  EXPECT_EQ(page_one->text, first->text);

  // Past the last page: the refusal carries the page count and the version.
  const auto past = digest(clips, focus, n + 1, std::nullopt);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().to_json().dump(),
            Json({{"code", "page_out_of_range"},
                  {"field", "page"},
                  {"sentence", fmt::format("clip facts: this reading has {} pages; ask page 1 to {}", n, n)},
                  {"pages", n},
                  {"version", v}})
                .dump());
}

// Changes one input at a time and compares with the base version. A version has to stay the same
// for as long as the pages of two calls fit together, and to change when they may not.
TEST(DigestText, VersionFollowsClipsFocusAndLinesOnly) {
  const auto base = digest(five_states(), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(base.ok());
  // The same input gives the same version again, so nothing like the time of the call may enter
  // it.
  EXPECT_EQ(digest(five_states(), std::nullopt, std::nullopt, std::nullopt)->version, base->version);
  auto more = five_states();
  more.push_back(clip_of(12, "m-f", State::NotRead));
  EXPECT_NE(digest(more, std::nullopt, std::nullopt, std::nullopt)->version, base->version);
  // The name has no place of its own in the preimage. It changes the version only through the line
  // it alters.
  auto renamed = five_states();
  renamed[0].name = "other.mov";  // the opening is no longer cleaned to "a file there."
  EXPECT_NE(digest(renamed, std::nullopt, std::nullopt, std::nullopt)->version, base->version);
  EXPECT_NE(digest(five_states(), std::vector<std::uint64_t>{3}, std::nullopt, std::nullopt)->version,
            digest(five_states(), std::vector<std::uint64_t>{3, 5}, std::nullopt, std::nullopt)->version);

  // Page 10,000 is the highest check_args lets through, so the refusal has to come from the digest
  // itself once it knows the count. With one page the sentence says "1 page", not "1 pages".
  const auto short_one = digest(five_states(), std::nullopt, 10'000u, std::nullopt);
  ASSERT_FALSE(short_one.ok());
  EXPECT_EQ(short_one.error().to_json().dump(),
            Json({{"code", "page_out_of_range"},
                  {"field", "page"},
                  {"sentence", "clip facts: this reading has 1 page; ask page 1 to 1"},
                  {"pages", 1},
                  {"version", base->version}})
                .dump());
}

// The command makes each clip's lines as it reads the record and lets the record go; the text
// is the one made from the records.
TEST(DigestText, LinesMadeAheadGiveTheSameAnswer) {
  auto clips = five_states();
  clips.push_back(clip_of(4, "m-long", State::WithFacts, long_record()));
  // The focus is neither in the order of the list nor limited to clips with facts, so both ways of
  // making the answer have to treat order and state alike.
  const std::optional<std::vector<std::uint64_t>> focuses[] = {std::nullopt, std::vector<std::uint64_t>{4, 3, 9}};
  for (const auto& focus : focuses) {
    for (std::uint32_t page : {1u, 2u}) {
      const auto want = digest(clips, focus, page, std::nullopt);
      // make_blocks takes the record away, so each round works on a copy and leaves clips whole
      // for the next.
      auto ahead = clips;
      // The names of all clips are gathered before any line is made, since one clip's words may
      // hold another's file name. The object has to stay in scope while make_blocks runs, or the
      // lines would keep those names.
      WithKnown known(known_patterns(known_names(ahead)));
      for (std::size_t i = 0; i < ahead.size(); ++i) {
        const bool focused = focus && std::find(focus->begin(), focus->end(), ahead[i].clip) != focus->end();
        // The flags ask for overview lines or for full facts. With a focus, a clip outside it gets
        // neither, yet its record is still let go.
        make_blocks(ahead[i], i, !focus, focused);
        EXPECT_FALSE(ahead[i].record);
      }
      const auto got = digest_text(ahead, focus, page, std::nullopt);
      ASSERT_EQ(got.ok(), want.ok());
      // A page past the end is refused either way, and then the two refusals have to be equal.
      if (!want.ok()) {
        EXPECT_EQ(got.error(), want.error());
        continue;
      }
      EXPECT_EQ(got->to_json(), want->to_json()) << (focus ? "focus" : "overview") << " page " << page;
    }
  }
}

TEST(DigestText, KnownNamesOfTheCall) {
  std::vector<Clip> clips{clip_of(1, "a", State::NotRead, {}, "intro.final.mp4"),
                          clip_of(2, "b", State::NotRead, {}, "ab"), clip_of(3, "c", State::NotRead, {}, " .mov "),
                          clip_of(4, "d", State::NotRead, {}, "intro.final.mp4")};
  // A name gives itself, trimmed, and itself up to its last dot. " .mov " has nothing before the
  // dot and gives only ".mov", "ab" gives nothing, and the repeated name is listed once, in the
  // order first seen.
  EXPECT_EQ(known_names(clips), (std::vector<std::string>{"intro.final.mp4", "intro.final", ".mov"}));

  // A 10 MB name is only a name: it enters no pattern, and the call answers.
  std::vector<Clip> huge{clip_of(1, "a", State::WithFacts, short_record(), std::string(10'000'000, 'H'))};
  const auto answer = digest(huge, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(answer.ok());
  // With the name left out of the patterns, the opening keeps its words as spoken.
  EXPECT_NE(answer->text.find("\n  opens: \"Hello there.\"\n"), std::string::npos) << answer->text;
}

// ---- Gathering from disk --------------------------------------------------------------------

void put(const fs::path& path, const Json& record) {
  // The record's folder may not exist yet when a test writes to it.
  fs::create_directories(path.parent_path());
  testkit::write_file(path, record.dump());
}

// Each media id stands for one situation on disk. Several have more than one thing wrong, which
// fixes the order in which the states are decided.
TEST(DigestGather, StatesFromRecordsReadingMarksAndTheMemoisedSource) {
  testkit::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path root = dir / "cache";
  fs::create_directories(root);
  // Two local copies in the cache: one whose SHA-256 is memoised, one never hashed.
  const auto stored = [&](const std::string& key, const std::string& url, const std::string& bytes) {
    // Puts bytes in the cache as a local copy: hash them, adopt the file under that hash, then
    // record which key and url lead to it. It uses EXPECT because gtest's ASSERT returns without a
    // value, which a lambda returning a pair cannot do.
    const fs::path file = dir / (key + ".part");
    testkit::write_file(file, bytes);
    const auto digest = cache_tree::sha256_file(file);
    EXPECT_TRUE(digest.ok());
    EXPECT_TRUE(cache_tree::adopt_file(root, file, *digest, "mp4").ok());
    EXPECT_TRUE(cache_tree::record(root, key, url, *digest, "mp4").ok());
    return std::pair{*digest, cache_tree::blob_file(root, *digest, "mp4")};
  };
  const auto [hashed_sha, hashed_file] = stored("k1", "https://media.example/one.mp4", "first copy");
  // Asking for the SHA-256 once memoises it for the first copy. The second is never asked for, and
  // that is the only reason its clip is not compared below.
  ASSERT_TRUE(perception_spine::source_sha(root, hashed_file).ok());
  stored("k2", "https://media.example/two.mp4", "second copy");

  const auto path = [&](const std::string& media) { return facts::facts_path(data, "p-1", media); };
  put(path("with"), short_record());
  put(path("reading"), short_record());
  // This record differs from the local copy in its bytes as well as in one analyzer's version. The
  // version is what gets reported.
  Json old = short_record();
  old["analyzers"]["transcribe"] = "0.0.0-old";
  put(path("old"), old);
  put(path("other-bytes"), short_record());
  // The one record whose source hash is that of the first copy, so the comparison runs and finds
  // the same bytes.
  put(path("same-bytes"), record_with(65'000, {}, hashed_sha));
  // A source hash that is not a string cannot match, so the record counts as made from other
  // bytes.
  Json no_sha = short_record();
  no_sha["source_sha256"] = 5;
  put(path("no-sha"), no_sha);
  put(path("unhashed"), short_record());
  // A folder where the record should be is treated as no record, so the clip is not read yet.
  fs::create_directories(path("folder"));
  fs::create_directories(path("fifo").parent_path());
  // Opening a FIFO to read normally waits for a writer, and none ever comes here. If gather opened
  // it like a plain file, the test would hang.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // An unfamiliar schema counts as not read, not as out of date.
  Json schema2 = short_record();
  schema2["schema"] = 2;
  put(path("schema2"), schema2);

  // Held until the test ends, so the mark is there when gather runs. It outranks the record on
  // disk, which would otherwise be stale for its bytes.
  facts::ReadingGuard reading(path("reading"));
  const auto copy = [](std::uint64_t clip, std::string media, std::string key, std::string url) {
    return ClipArg{clip, std::move(media), std::move(key), std::move(url), {}};
  };
  const std::vector<ClipArg> args{
      arg(1, "with"),
      arg(2, "missing"),
      copy(3, "reading", "k1", "https://media.example/one.mp4"),
      copy(4, "old", "k1", "https://media.example/one.mp4"),
      copy(5, "other-bytes", "k1", "https://media.example/one.mp4"),
      copy(6, "same-bytes", "k1", "https://media.example/one.mp4"),
      copy(7, "no-sha", "k1", "https://media.example/one.mp4"),
      copy(8, "unhashed", "k2", "https://media.example/two.mp4"),
      copy(9, "with", "k3", "https://media.example/none.mp4"),
      arg(10, "folder"),
      arg(11, "fifo"),
      arg(12, "schema2"),
  };
  // In the order of args. Clip 9 names a copy the cache does not have, so there is nothing to
  // compare and its facts stand.
  const std::vector<State> want{State::WithFacts,  State::NotRead,   State::Reading,    State::StaleVersion,
                                State::StaleBytes, State::WithFacts, State::StaleBytes, State::WithFacts,
                                State::WithFacts,  State::NotRead,   State::NotRead,    State::NotRead};
  const auto clips = gather(data, root, "p-1", args);
  ASSERT_EQ(clips.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(clips[i].state, want[i]) << args[i].media_id;
    // A record is handed on only with State::WithFacts. For a clip that is stale or being read
    // there is one on disk, but the caller must not get it.
    EXPECT_EQ(clips[i].record.has_value(), want[i] == State::WithFacts) << args[i].media_id;
    EXPECT_EQ(clips[i].clip, args[i].clip);
  }
  // Without a cache root no source is compared.
  EXPECT_EQ(gather(data, std::nullopt, "p-1", {args[4]})[0].state, State::WithFacts);
}

}  // namespace
}  // namespace marlow::facts_digest
