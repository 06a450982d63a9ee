/*
 * Follows an edit document through its whole path: read turns text into a ProgramEdl or a refusal,
 * normalized gives the canonical form, validate lists problems, resolve fills in what clips refer
 * to, and to_native_edl converts the result. A fixture table covers the ordinary path, and tables
 * in the code cover hostile sizes, nesting, repeated keys and wrong kinds. The pieces underneath
 * are tested directly too: the parser, the page's number and text rules, the integer and
 * member-time rules, and the native clip shapes. Documents are mostly compared as JSON through
 * as_json and plain. Tests that expect success assert ok() before they touch the value.
 */
#include "export/program_edl.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "export/edl_as_json.hpp"

namespace marlow::program_edl {
namespace {

using testing::as_json;
// Times and other integers saturate at plus or minus this value, so rows can name the limit
// instead of spelling it out.
constexpr std::int64_t L = INT_LIMIT;

// Compared without regard to key order (the fixture is written by hand).
nlohmann::json plain(const core::Json& j) { return nlohmann::json::parse(j.dump()); }

// The path is joined at compile time from string literals, so it does not depend on the working
// directory. If the file cannot be opened the text stays empty, and the JSON parser throws instead
// of handing back an empty table.
core::Json load_cases() {
  std::ifstream in(MARLOW_SOURCE_DIR "/tests/fixtures/program-edl/cases.json");
  std::stringstream text;
  text << in.rdbuf();
  return core::Json::parse(text.str()).at("cases");
}

// The keys of expected are JSON pointers, such as "/clips/0/id", and its values are what must be
// found there. A case can thus pin a few fields and leave the rest unsaid.
void check_at(const nlohmann::json& got, const core::Json& expected) {
  for (const auto& [pointer, want] : expected.items()) {
    const nlohmann::json::json_pointer at(pointer);
    // A missing place would make at() throw, so it is asserted first. The assertion leaves this
    // helper alone; the calling test carries on after it.
    ASSERT_TRUE(got.contains(at)) << pointer;
    EXPECT_EQ(got.at(at), plain(want)) << pointer;
  }
}

// The shared table: every case read, made canonical, checked, resolved and converted.
TEST(ProgramEdlCases, EachCaseReadsChecksResolvesAndConverts) {
  const core::Json cases = load_cases();
  // Without this an empty table would pass, since the loop would check nothing.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    // "text" carries what a parsed document could not, such as repeated keys or broken syntax;
    // otherwise the case's doc is written out and read.
    const std::string text = c.contains("text") ? c.at("text").get<std::string>() : c.at("doc").dump();
    auto read_back = read(text);
    // A string under "unreadable" pins the exact refusal; any other value asks just that the read
    // fails. The case ends here because there is no document to go on with.
    if (c.contains("unreadable")) {
      ASSERT_FALSE(read_back.ok());
      if (c.at("unreadable").is_string()) {
        EXPECT_EQ(read_back.error(), c.at("unreadable").get<std::string>());
      }
      continue;
    }
    ASSERT_TRUE(read_back.ok()) << read_back.error();
    // Looks at the document before it is made canonical, so what reading does can be told apart
    // from what normalized does.
    if (c.contains("readAt")) check_at(plain(as_json(*read_back)), c.at("readAt"));

    // normalized runs on a copy, and read_back keeps the document as it was read.
    const ProgramEdl canonical = ProgramEdl(*read_back).normalized();
    const auto got = plain(as_json(canonical));
    if (c.contains("canonical")) {
      EXPECT_EQ(got, plain(c.at("canonical")));
    }
    if (c.contains("at")) check_at(got, c.at("at"));
    // The canonical form is a fixed point.
    EXPECT_EQ(plain(as_json(ProgramEdl(canonical).normalized())), got);
    // Written out as the page writes it, the canonical form reads back to itself (out-of-range
    // numbers aside: a writer turns their infinities into null).
    if (text.find("e400") == std::string::npos) {
      const auto again = read(as_json(canonical).dump());
      ASSERT_TRUE(again.ok()) << again.error();
      EXPECT_EQ(plain(as_json(ProgramEdl(*again).normalized())), got);
    }
    if (c.contains("problems")) {
      // The whole list is compared, so the order of the problems counts as well as their wording.
      EXPECT_EQ(canonical.validate(), c.at("problems").get<std::vector<std::string>>());
    }

    const ProgramEdl resolved = resolve(canonical);
    const auto resolved_json = plain(as_json(resolved));
    if (c.contains("resolved")) {
      EXPECT_EQ(resolved_json, plain(c.at("resolved")));
    }
    if (c.contains("resolvedAt")) check_at(resolved_json, c.at("resolvedAt"));
    // Resolving twice is resolving once.
    EXPECT_EQ(plain(as_json(resolve(resolved))), resolved_json);
    // The conversion is given the canonical document, not the resolved one, so it must cope with
    // references that have not been resolved by the caller.
    if (c.contains("native")) {
      EXPECT_EQ(plain(as_json(to_native_edl(canonical))), plain(c.at("native")));
    }
  }
}

// ---- Hostile texts

std::string nested(std::size_t depth, char open, char close, std::string_view inner = "") {
  // nested(2, '[', ']') gives [[]] and nested(2, '{', '}') gives {"a":{"a":1}}: an innermost array
  // may be empty, but an object's key needs a value, hence the 1. A non-empty inner takes that
  // place.
  std::string s;
  // An object level costs six bytes, five to open and one to close, so eight a level is enough to
  // avoid regrowing.
  s.reserve(depth * 8 + inner.size());
  for (std::size_t i = 0; i < depth; ++i) s += open == '{' ? "{\"a\":" : "[";
  s += inner.empty() ? (open == '{' ? "1" : "") : std::string(inner);
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(ProgramEdlHostile, DeepNestingIsRefusedByTheBoundWithoutRecursion) {
  const std::string too_deep = core::too_deep_message();
  struct Row {
    const char* what;
    std::string text;
  };
  // The bound has to hold wherever the depth occurs: at the root, in a list of records, in a list
  // kept as raw JSON, and in a field that would be turned into text. The unclosed row shows that
  // the depth is reported before the missing brackets are noticed.
  const Row rows[] = {
      {"arrays at the root", nested(100'000, '[', ']')},
      {"objects at the root", nested(100'000, '{', '}')},
      {"arrays in clips", "{\"v\":2,\"clips\":" + nested(100'000, '[', ']') + "}"},
      {"objects in sounds", "{\"v\":2,\"clips\":[],\"sounds\":[" + nested(100'000, '{', '}') + "]}"},
      {"an id of nested arrays", "{\"v\":2,\"clips\":[{\"id\":" + nested(100'000, '[', ']') + "}]}"},
      {"a clip's source nested", "{\"v\":2,\"clips\":[{\"source\":" + nested(100'000, '{', '}') + "}]}"},
      {"unclosed", std::string(100'000, '[')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto got = read(row.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), too_deep);
  }
}

TEST(ProgramEdlHostile, NestingUpToTheBoundReads) {
  // The document object and the sounds array are two levels; the sound takes the rest.
  const std::size_t bound = core::MAX_JSON_DEPTH;
  const auto at_bound = read("{\"v\":2,\"clips\":[],\"sounds\":[" + nested(bound - 2, '[', ']') + "]}");
  ASSERT_TRUE(at_bound.ok()) << at_bound.error();
  ASSERT_EQ(at_bound->sounds.size(), 1u);
  // The two checks together fix the depth of the sound at exactly bound - 2: not deeper than that,
  // but deeper than one less. Nothing was cut off in reading.
  EXPECT_FALSE(core::nests_deeper_than(at_bound->sounds[0], bound - 2));
  EXPECT_TRUE(core::nests_deeper_than(at_bound->sounds[0], bound - 3));
  // One more array makes bound + 1 levels in all, which is refused.
  EXPECT_FALSE(read("{\"v\":2,\"clips\":[],\"sounds\":[" + nested(bound - 1, '[', ']') + "]}").ok());
  // An id made of the deepest array the bound allows still gets its text.
  const auto deep_id = read("{\"v\":2,\"clips\":[{\"id\":" + nested(bound - 3, '[', ']', "7") + "}]}");
  // The document, the clips array and the clip take three levels, which leaves bound - 3 for the
  // id. The text of a one-item array is the text of its item, so every bracket falls away and "7"
  // is left.
  ASSERT_TRUE(deep_id.ok()) << deep_id.error();
  EXPECT_EQ(deep_id->clips[0].id, "7");
}

TEST(ProgramEdlHostile, AHundredMegabyteTextReads) {
  constexpr std::size_t MB = 1024 * 1024;
  {
    // One id of 100 MB with an escape every megabyte.
    std::string text = "{\"v\":2,\"clips\":[{\"id\":\"";
    // Room for the 100 MB id and the few bytes around it, so the text does not move while it
    // grows.
    text.reserve(101 * MB);
    for (std::size_t i = 0; i < 100; ++i) {
      // Each turn adds MB - 2 letters and a two-byte escape, exactly one megabyte of text.
      // Decoded, the escape is one byte, so a turn yields MB - 1 bytes and the id comes to 100 *
      // (MB - 1).
      text.append(MB - 2, 'x');
      text += "\\n";
    }
    text += "\",\"srcOut\":5}]}";
    const auto got = read(text);
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_EQ(got->clips.size(), 1u);
    EXPECT_EQ(got->clips[0].id.size(), 100 * (MB - 1));
    // The first newline sits at index MB - 2, right after the letters, so the three bytes from MB
    // - 4 are two letters and that newline. This shows the escape was decoded in its proper place.
    EXPECT_EQ(got->clips[0].id.substr(MB - 4, 3), "xx\n");
    EXPECT_EQ(got->clips[0].src_out, 5);
  }
  {
    // 100 MB of blanks between the tokens.
    const std::string pad(25 * MB, ' ');
    // Four runs of 25 MB each, one at each kind of gap: before a key, between members, inside an
    // array and before the closing brace.
    const std::string text = "{" + pad + "\"v\":2," + pad + "\"clips\":[" + pad + "]" + pad + "}";
    const auto got = read(text);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_TRUE(got->clips.empty());
  }
}

TEST(ProgramEdlHostile, RefusalsQuoteOnlyAGlanceOfWhatWasSent) {
  // 1 << 20 is 1,048,576 sevens, the byte count expected in the version message below.
  const std::string huge(1 << 20, '7');
  const auto version = read("{\"v\":\"" + huge + "\",\"clips\":[]}");
  ASSERT_FALSE(version.ok());
  // The limit of 200 bytes leaves room for the wording and a short quotation, but not for the
  // value itself.
  EXPECT_LT(version.error().size(), 200u);
  EXPECT_NE(version.error().find("(1048576 bytes), expected u32"), std::string::npos) << version.error();
  // Here the huge text stands where a clip record belongs, so a different message has to shorten
  // it.
  const auto row = read("{\"v\":2,\"clips\":[\"" + huge + "\"]}");
  ASSERT_FALSE(row.ok());
  EXPECT_LT(row.error().size(), 200u);
  EXPECT_NE(row.error().find("expected struct ProgramClip"), std::string::npos) << row.error();
  // A syntax error names the place, never the text.
  const auto syntax = read("{\"v\":2,\"clips\":[]," + huge + "}");
  ASSERT_FALSE(syntax.ok());
  EXPECT_LT(syntax.error().size(), 200u);
}

// Every list key holding every kind of JSON value.
TEST(ProgramEdlHostile, EveryListKeyHoldsEveryKind) {
  // EMPTY reads as a list without rows, and REFUSED turns down the value for not being a list.
  // ONE_ROW reads a single row, while ROW_REFUSED accepts the list but not the row in it.
  enum Outcome { EMPTY, REFUSED, ONE_ROW, ROW_REFUSED };
  struct Kind {
    const char* json;
    Outcome rows;         // for a list of records
    const char* speaker;  // the one name a speakers list reads, or nullptr (empty or refused)
    Outcome names;        // for speakers
    Outcome sounds;       // for sounds
  };
  // The first seven values, null, false, the zeros and the empty text, are those JavaScript counts
  // as false, and they read as an empty list. Other values that are not arrays are refused, even
  // {} and an infinite number. A speaker is turned into text, so 5 becomes "5". A null directly in
  // the list becomes "null", but a null in an inner array becomes nothing: [1,[2,null]] gives
  // "1,2,".
  const Kind kinds[] = {
      {"null", EMPTY, nullptr, EMPTY, EMPTY},
      {"false", EMPTY, nullptr, EMPTY, EMPTY},
      {"0", EMPTY, nullptr, EMPTY, EMPTY},
      {"-0", EMPTY, nullptr, EMPTY, EMPTY},
      {"0.0", EMPTY, nullptr, EMPTY, EMPTY},
      {"0e5", EMPTY, nullptr, EMPTY, EMPTY},
      {"\"\"", EMPTY, nullptr, EMPTY, EMPTY},
      {"true", REFUSED, nullptr, REFUSED, REFUSED},
      {"5", REFUSED, nullptr, REFUSED, REFUSED},
      {"-1e400", REFUSED, nullptr, REFUSED, REFUSED},
      {"\"x\"", REFUSED, nullptr, REFUSED, REFUSED},
      {"{}", REFUSED, nullptr, REFUSED, REFUSED},
      {"{\"a\":[]}", REFUSED, nullptr, REFUSED, REFUSED},
      {"[]", EMPTY, nullptr, EMPTY, EMPTY},
      {"[{}]", ONE_ROW, "[object Object]", ONE_ROW, ONE_ROW},
      {"[null]", ROW_REFUSED, "null", ONE_ROW, ONE_ROW},
      {"[5]", ROW_REFUSED, "5", ONE_ROW, ONE_ROW},
      {"[\"x\"]", ROW_REFUSED, "x", ONE_ROW, ONE_ROW},
      {"[true]", ROW_REFUSED, "true", ONE_ROW, ONE_ROW},
      {"[[]]", ROW_REFUSED, "", ONE_ROW, ONE_ROW},
      {"[[1,[2,null]]]", ROW_REFUSED, "1,2,", ONE_ROW, ONE_ROW},
  };
  // The value under test is placed between before and after to make a whole document.
  struct Key {
    const char* name;
    const char* before;  // the document up to the value
    const char* after;
    // The lambdas capture nothing, which is what lets them convert to a plain function pointer.
    std::size_t (*count)(const ProgramEdl&);
  };
  // markers stands ahead of the version, so a list is also read before v is known. members and
  // turns sit inside a group, and their counts rely on that group having been read, which the test
  // asserts before it calls them.
  const Key keys[] = {
      {"clips", "{\"v\":2,\"clips\":", "}", [](const ProgramEdl& d) { return d.clips.size(); }},
      {"sources", "{\"v\":2,\"clips\":[],\"sources\":", "}", [](const ProgramEdl& d) { return d.sources.size(); }},
      {"groups", "{\"v\":2,\"clips\":[],\"groups\":", "}", [](const ProgramEdl& d) { return d.groups.size(); }},
      {"audio", "{\"v\":2,\"clips\":[],\"audio\":", "}", [](const ProgramEdl& d) { return d.audio.size(); }},
      {"markers", "{\"markers\":", ",\"v\":2,\"clips\":[]}", [](const ProgramEdl& d) { return d.markers.size(); }},
      {"members", "{\"v\":2,\"clips\":[],\"groups\":[{\"members\":", "}]}",
       [](const ProgramEdl& d) { return d.groups.at(0).members.size(); }},
      {"turns", "{\"v\":2,\"clips\":[],\"groups\":[{\"automix\":{\"turns\":", "}}]}",
       [](const ProgramEdl& d) { return d.groups.at(0).automix->turns.size(); }},
  };
  // 21 kinds against 7 keys makes 147 documents, besides the speakers and sounds of each kind.
  for (const auto& kind : kinds) {
    for (const auto& key : keys) {
      SCOPED_TRACE(std::string(key.name) + " = " + kind.json);
      const auto got = read(std::string(key.before) + kind.json + key.after);
      switch (kind.rows) {
        case EMPTY:
        case ONE_ROW:
          ASSERT_TRUE(got.ok()) << got.error();
          // An accepted list has one row or none, so the outcome alone decides the count.
          EXPECT_EQ(key.count(*got), kind.rows == ONE_ROW ? 1u : 0u);
          break;
        case REFUSED:
          ASSERT_FALSE(got.ok());
          EXPECT_EQ(got.error(), NOT_A_TABLE);
          break;
        case ROW_REFUSED:
          ASSERT_FALSE(got.ok());
          // Only this part of the message is compared, because the name of the struct differs from
          // key to key.
          EXPECT_NE(got.error().find(", expected struct "), std::string::npos) << got.error();
          break;
      }
    }
    {
      // Speakers are tested apart from the other lists because their items are made into text
      // instead of being read as records, and the refusal has its own wording.
      SCOPED_TRACE(std::string("speakers = ") + kind.json);
      const auto got = read(std::string("{\"v\":2,\"clips\":[],\"groups\":[{\"automix\":{\"turns\":[{\"speakers\":") +
                            kind.json + "}]}}]}");
      if (kind.names == REFUSED) {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), SPEAKERS_NOT_A_LIST);
      } else {
        ASSERT_TRUE(got.ok()) << got.error();
        const auto& names = got->groups.at(0).automix->turns.at(0).speakers;
        // The pointer is tested, not the text: the "" of the [[]] row still expects one name, an
        // empty one, while nullptr expects no names.
        if (kind.speaker) {
          EXPECT_EQ(names, std::vector<std::string>{kind.speaker});
        } else {
          EXPECT_TRUE(names.empty());
        }
      }
    }
    {
      SCOPED_TRACE(std::string("sounds = ") + kind.json);
      const auto got = read(std::string("{\"v\":2,\"clips\":[],\"sounds\":") + kind.json + "}");
      if (kind.sounds == REFUSED) {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), SOUNDS_NOT_A_LIST);
      } else {
        ASSERT_TRUE(got.ok()) << got.error();
        ASSERT_EQ(got->sounds.size(), kind.sounds == ONE_ROW ? 1u : 0u);
        if (kind.sounds == ONE_ROW) {
          // Sounds are kept as raw JSON, so the row must come back as it was written, whatever its
          // kind.
          EXPECT_EQ(got->sounds[0], core::Json::parse(kind.json)[0]);
        }
      }
    }
  }
}

TEST(ProgramEdlHostile, KeysWrittenTwiceAtEachLevel) {
  struct Row {
    const char* what;
    const char* text;
    const char* refusal;  // nullptr: readable
  };
  // At the top level a repeated key is refused where it is met, so in "clips":5 followed by
  // "clips":[] the bad 5 is told first, and the other way round the repeat is. Inside a record the
  // last value counts: turns 5 then [] reads, [] then 5 is refused. A clip that happens to have
  // keys named clips or v follows the rule for records.
  const Row rows[] = {
      {"every top-level key twice", "{\"v\":2,\"clips\":[],\"v\":2}", "duplicate field `v`"},
      {"groups", "{\"v\":2,\"groups\":[],\"clips\":[],\"groups\":[]}", "duplicate field `groups`"},
      {"sources", "{\"v\":2,\"sources\":[],\"clips\":[],\"sources\":null}", "duplicate field `sources`"},
      {"audio", "{\"v\":2,\"audio\":[],\"clips\":[],\"audio\":[]}", "duplicate field `audio`"},
      {"markers", "{\"v\":2,\"markers\":[],\"clips\":[],\"markers\":[]}", "duplicate field `markers`"},
      {"a later refusal of a repeated key", "{\"v\":2,\"clips\":[],\"clips\":5}", "duplicate field `clips`"},
      {"an earlier refusal is met first", "{\"v\":2,\"clips\":5,\"clips\":[]}", NOT_A_TABLE.data()},
      {"a group's automix", "{\"v\":2,\"clips\":[],\"groups\":[{\"automix\":{\"turns\":5},\"automix\":null}]}",
       nullptr},
      {"an automix's turns", "{\"v\":2,\"clips\":[],\"groups\":[{\"automix\":{\"turns\":5,\"turns\":[]}}]}", nullptr},
      {"a later refusal inside a record counts",
       "{\"v\":2,\"clips\":[],\"groups\":[{\"automix\":{\"turns\":[],\"turns\":5}}]}", NOT_A_TABLE.data()},
      {"a document key inside a clip is a clip key", "{\"v\":2,\"clips\":[{\"clips\":1,\"clips\":2,\"v\":1,\"v\":1}]}",
       nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto got = read(row.text);
    // A refusal is compared in full as a C string, so the constants given through data() must end
    // in a NUL.
    if (row.refusal) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), row.refusal);
    } else {
      EXPECT_TRUE(got.ok()) << got.error();
    }
  }
}

// Which refusal is told when several values are bad, and what hostile fields read as: a record's
// values are read in the written order of each key's last occurrence, so the first bad one met
// that way is the one told; the document's own keys are read in written order, a repeat refused
// where it is met.
TEST(ProgramEdlHostile, TheRefusalToldAndWhatHostileFieldsRead) {
  // Rows with a refusal leave at null. The loop moves on before it would parse that pointer, so a
  // readable row must set it.
  struct Row {
    const char* what;
    std::string text;
    std::string refusal;  // empty: readable
    const char* at;       // readable: JSON pointers into the document as read, and their values
  };
  // A group member that is wrong deep inside, placed before or after other members to see which
  // problem is told.
  const std::string speakers_bad = R"("automix":{"turns":[{"speakers":5}]})";
  const auto group = [](const std::string& body) { return R"({"v":2,"clips":[],"groups":[{)" + body + "}]}"; };
  std::string many_rows = R"({"v":2,"clips":[)";
  std::string null_rows = R"({"v":2,"clips":[{})";
  std::string many_keys = R"({"v":2,"clips":[{)";
  std::string one_key_often = R"({"v":2,"clips":[{)";
  std::string many_speakers = group(R"("automix":{"turns":[{"speakers":[)");
  many_speakers.resize(many_speakers.size() - 3);  // reopen the speaker list
  // The separators differ on purpose. Rows and speakers put a comma before each item but the
  // first; null_rows already starts with {}, so each null brings its comma; the two key lists end
  // each member with a comma because a closing member is added after the loop.
  for (int i = 0; i < 200'000; ++i) {
    many_rows += i ? ",{}" : "{}";
    null_rows += ",null";
    many_keys += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // The same key with a new value each time: the last one, "199999", is the id that must be
    // read.
    one_key_often += "\"id\":\"" + std::to_string(i) + "\",";
    many_speakers += i ? ",\"S\"" : "\"S\"";
  }
  many_rows += "]}";
  null_rows += "]}";
  many_keys += R"("id":"last"}]})";
  one_key_often += R"("t0":7}]})";
  // Closes the speaker list, the turn, the turns, the automix, the group, the groups and the
  // document, in that order.
  many_speakers += "]}]}}]}";
  const std::string member_row = "invalid type: integer `5`, expected struct Member";
  // In automix, members, automix:null the last automix comes after members, so members is read
  // first and its 5 is told; the bad speakers in the overwritten automix are not read at all. Byte
  // positions count from zero: in the raw NUL row the quote is byte 22, the letter 23 and the NUL
  // 24. That text is given its length, 30, because a C string would end at the NUL. A text such as
  // "5" is not turned into a number, so track falls back to 0, whereas an id takes the text of any
  // value.
  const Row rows[] = {
      // Several bad values in one record.
      {"a record's first bad value is told", group(R"("members":[5],)" + speakers_bad), member_row, nullptr},
      {"the other way round", group(speakers_bad + R"(,"members":[5])"), std::string(SPEAKERS_NOT_A_LIST), nullptr},
      {"a key written again is read at its later place", group(R"("members":[5],)" + speakers_bad + R"(,"members":[])"),
       std::string(SPEAKERS_NOT_A_LIST), nullptr},
      {"an earlier bad value written again is read after the one between",
       group(speakers_bad + R"(,"members":[5],"automix":null)"), member_row, nullptr},
      {"a bad value written again as a good one is never read", group(speakers_bad + R"(,"members":[],"automix":null)"),
       "", R"({"/groups/0/automix":null,"/groups/0/members":[]})"},
      {"a bad row before a bad list", R"({"v":2,"clips":[{},null],"markers":5})",
       "invalid type: null, expected struct ProgramClip", nullptr},
      // The document's own keys.
      {"bad sounds before bad clips", R"({"sounds":5,"v":2,"clips":5})", std::string(SOUNDS_NOT_A_LIST), nullptr},
      {"bad clips before bad sounds", R"({"v":2,"clips":5,"sounds":5})", std::string(NOT_A_TABLE), nullptr},
      {"a bad value before a repeat", R"({"v":2,"clips":5,"v":2})", std::string(NOT_A_TABLE), nullptr},
      {"a repeat before a bad value", R"({"v":2,"v":2,"clips":5})", "duplicate field `v`", nullptr},
      {"a bad version before a missing clip list", R"({"v":"x"})", "invalid type: string \"x\", expected u32", nullptr},
      {"a missing version before a missing clip list", R"({"sounds":[]})", "missing field `v`", nullptr},
      {"a missing clip list", R"({"v":2})", "missing field `clips`", nullptr},
      {"a bad list before a missing version", R"({"markers":5})", std::string(NOT_A_TABLE), nullptr},
      // Keys and texts with NUL.
      {"a key with a NUL is another key", R"({"v":2,"clips":[{"id\u0000":"x","t0\u0000":5,"id":"y"}]})", "",
       R"({"/clips/0/id":"y","/clips/0/t0":0})"},
      {"a version key with a NUL is not the version", R"({"v\u0000":2,"clips":[]})", "missing field `v`", nullptr},
      {"a document key with a NUL may repeat", R"({"v":2,"clips":[],"clips\u0000":5,"clips\u0000":5})", "",
       R"({"/clips":[]})"},
      {"an id with a NUL keeps it", R"({"v":2,"clips":[{"id":"a\u0000b"}]})", "", R"({"/clips/0/id":"a\u0000b"})"},
      {"a raw NUL in a text", std::string("{\"v\":2,\"clips\":[{\"id\":\"a\0b\"}]}", 30),
       "a string holds a raw control character at byte 24", nullptr},
      // Numbers past what JSON says.
      {"NaN", R"({"v":2,"clips":[{"t0":NaN}]})", "expected a value at byte 22", nullptr},
      {"Infinity", R"({"v":2,"clips":[{"t0":-Infinity}]})", "a number without digits at byte 23", nullptr},
      {"1e400 held in times, kept in a reframe",
       R"({"v":2,"clips":[{"t0":1e400,"srcIn":-1e400,"reframe":{"cx":1e400}}]})", "",
       R"({"/clips/0/t0":4503599627370496,"/clips/0/srcIn":-4503599627370496,"/clips/0/reframe/cx":null,
              "/clips/0/reframe/scale":1})"},
      // Values of the wrong kind read leniently.
      {"wrong kinds in a clip",
       R"({"v":2,"clips":[{"audioMute":"true","track":"5","id":{"a":1},"sourceId":[],"group":[null],"linkedAudioEventId":"7","source":[1]}]})",
       "", R"({"/clips/0/audioMute":false,"/clips/0/track":0,"/clips/0/id":"[object Object]","/clips/0/sourceId":null,
              "/clips/0/group":null,"/clips/0/linkedAudioEventId":0,"/clips/0/source/localPath":null})"},
      {"wrong kinds in a group", group(R"("id":[1,[2]],"members":[{"audio":[],"offsetMs":true}],"automix":[])"), "",
       R"({"/groups/0/id":"1,2","/groups/0/members/0/audio":{"track":0,"gainDb":0,"mute":false,"channel":null},
              "/groups/0/members/0/offsetMs":0,"/groups/0/automix":{"duckDb":-12,"rampMs":150,"turns":[]}})"},
      {"wrong kinds in the timebase", R"({"v":2,"clips":[],"timebase":{"fps":"25","unit":5}})", "",
       R"({"/timebase/fps":30,"/timebase/unit":""})"},
      // Bytes that are not UTF-8.
      {"a text that is not UTF-8", "{\"v\":2,\"clips\":[{\"id\":\"\xff\"}]}",
       "a string holds bytes that are not UTF-8 at byte 23", nullptr},
      {"a key that is not UTF-8", "{\"v\":2,\"clips\":[{\"\xc0\xaf\":1}]}",
       "a string holds bytes that are not UTF-8 at byte 18", nullptr},
      {"a surrogate written in UTF-8", "{\"v\":2,\"clips\":[],\"sounds\":[\"\xed\xa0\x80\"]}",
       "a string holds bytes that are not UTF-8 at byte 29", nullptr},
      {"200,000 rows, one not a record", null_rows, "invalid type: null, expected struct ProgramClip", nullptr},
      {"200,000 unknown keys in a clip", many_keys, "", R"({"/clips/0/id":"last"})"},
      {"an id written 200,000 times", one_key_often, "", R"({"/clips/0/id":"199999","/clips/0/t0":7})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto got = read(row.text);
    // An empty refusal marks a row that must read, so the first bad value and the lenient reading
    // can share one table.
    if (!row.refusal.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), row.refusal);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    check_at(plain(as_json(*got)), core::Json::parse(row.at));
  }
  // Long lists read whole (counted here: a tree of them to compare would be slow to build).
  const auto rows_read = read(many_rows);
  ASSERT_TRUE(rows_read.ok()) << rows_read.error();
  // The count shows that no row was dropped or merged, though all 200,000 are identical.
  ASSERT_EQ(rows_read->clips.size(), 200'000u);
  // A clip written as {} still becomes a row; its id is the empty text.
  EXPECT_EQ(rows_read->clips.back().id, "");
  const auto speakers_read = read(many_speakers);
  ASSERT_TRUE(speakers_read.ok()) << speakers_read.error();
  // Repeated names are kept, so reading a speaker list does not remove duplicates.
  EXPECT_EQ(speakers_read->groups.at(0).automix->turns.at(0).speakers, std::vector<std::string>(200'000, "S"));
}

// ---- The parser

TEST(ProgramEdlParser, NumbersAndTheirKinds) {
  struct Row {
    const char* text;
    std::size_t kind;  // the variant index: 2 signed, 3 unsigned, 4 double
    double value;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // A whole number without a sign is unsigned and one with a minus is signed, even -0. A fraction,
  // an exponent or a value outside 64 bits makes it a double, so 1E2 is a double 100. The exponent
  // is weighed together with the digits: 1000e-326 is 1e-323 and not zero, 123456789e305 is past
  // the largest double, and 0e999999999999999999999 remains zero.
  const Row rows[] = {
      {"0", 3, 0},
      {"-0", 2, 0},
      {"18446744073709551615", 3, 18446744073709551615.0},
      {"18446744073709551616", 4, 18446744073709551616.0},
      {"-9223372036854775808", 2, -9223372036854775808.0},
      {"-9223372036854775809", 4, -9223372036854775809.0},
      {"1E2", 4, 100},
      {"2.5e-3", 4, 0.0025},
      {"1e400", 4, inf},
      {"-1e400", 4, -inf},
      {"123456789e305", 4, inf},
      {"0.000001e-400", 4, 0},
      {"1e-400", 4, 0},
      {"1000e-326", 4, 1e-323},
      {"0e999999999999999999999", 4, 0},
      {"1e999999999999999999999", 4, inf},
      {"1.7976931348623157e308", 4, 1.7976931348623157e308},
      {"1.7976931348623159e308", 4, inf},
      {"4.9e-324", 4, 4.9e-324},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto got = parse_members(row.text);
    ASSERT_TRUE(got.ok()) << got.error();
    // The kind needs its own check because as doubles some rows look alike: 18446744073709551615
    // and the number after it both round to 2 to the power 64, and -0 equals 0.
    EXPECT_EQ(got->v.index(), row.kind);
    EXPECT_EQ(got->as_double(), row.value);
  }
  const auto negative_zero = parse_members("-1e-400");
  ASSERT_TRUE(negative_zero.ok());
  // Negative zero compares equal to zero, so the sign bit is the one way to see that the minus
  // survived the underflow.
  EXPECT_TRUE(std::signbit(negative_zero->as_double()));
}

TEST(ProgramEdlParser, RefusesWhatIsNotJson) {
  // Besides plain syntax errors the rows hold spellings that lenient parsers often take: a leading
  // zero or plus, a trailing comma, NaN, comments, single quotes and a byte order mark. Surrogates
  // must be paired, whether written as escapes or as bytes. The row with a NUL gives its length,
  // 7, or the text would stop after the comma.
  const std::string rows[] = {"",
                              "   ",
                              "01",
                              "1.",
                              ".5",
                              "+1",
                              "-",
                              "1e",
                              "1e+",
                              "NaN",
                              "Infinity",
                              "-Infinity",
                              "[1,]",
                              "{\"a\":1,}",
                              "{\"a\" 1}",
                              "[1 2]",
                              "\"\\x\"",
                              "\"a\nb\"",
                              "\"\xff\"",
                              "\"\xed\xa0\x80\"",
                              "\"\\ud800\"",
                              "\"\\udc00\\ud800\"",
                              "\"\\u12g4\"",
                              "tru",
                              "nul",
                              "[1]x",
                              "{\"a\":1}}",
                              "\"abc",
                              "[",
                              "{",
                              "{1:2}",
                              "{\"a\"}",
                              "[,1]",
                              "\"\\",
                              std::string("[1,\0 2]", 7),
                              "\xef\xbb\xbf{}",
                              "/*c*/{}",
                              "'a'",
                              "[1,2,]"};
  for (const auto& text : rows) {
    SCOPED_TRACE(text);
    const auto got = parse_members(text);
    ASSERT_FALSE(got.ok());
    // Each refusal has to name a position, even for the empty text, where there is no byte to
    // point at.
    EXPECT_NE(got.error().find(" at byte "), std::string::npos) << got.error();
  }
}

TEST(ProgramEdlParser, KeepsEveryMemberInWrittenOrder) {
  const auto got =
      parse_members("{\"b\":1,\"a\":2,\"b\":3,\"\":[\"\\u00e9\\ud83d\\ude00\\/\\\\\\\"\\b\\f\\n\\r\\t\"]}");
  ASSERT_TRUE(got.ok()) << got.error();
  // The parser's own tree keeps repeats, so b appears at 0 and at 2. The rules on duplicate fields
  // and on the last value depend on this, since a map would already have dropped one.
  const auto& m = got->members();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].first, "b");
  EXPECT_EQ(m[2].first, "b");
  EXPECT_EQ(m[2].second.as_double(), 3);
  // The two surrogate escapes join into one character, U+1F600, and the escaped slash becomes a
  // plain one.
  EXPECT_EQ(m[3].second.items().at(0).as_string(), "\u00e9\U0001F600/\\\"\b\f\n\r\t");
  // As core::Json the later value counts, at the first place.
  EXPECT_EQ(to_json(*got).dump(), "{\"b\":3,\"a\":2,\"\":[\"\u00e9\U0001F600/\\\\\\\"\\b\\f\\n\\r\\t\"]}");
}

// ---- The page's String()

TEST(ProgramEdlText, NumbersAsThePageWritesThem) {
  struct Row {
    double x;
    const char* text;
  };
  // Follows JavaScript: the shortest digits that read back to the same double, without an exponent
  // from 1e-6 up to just below 1e21 and with one outside that range. So 999999999999999900000 is
  // written out and 1e21 becomes "1e+21". Negative zero loses its sign.
  const Row rows[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {123, "123"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},
      {1.2e21, "1.2e+21"},
      {999999999999999900000.0, "999999999999999900000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740992.0, "9007199254740992"},
      {123456789.123, "123456789.123"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {std::nan(""), "NaN"},
  };
  for (const auto& row : rows) EXPECT_EQ(js_number(row.x), row.text) << row.text;
}

TEST(ProgramEdlText, ValuesAsThePageWritesThem) {
  struct Row {
    const char* json;
    const char* text;
  };
  // Arrays join the texts of their items with commas, and a null item adds nothing, though a null
  // on its own is "null". For [[1,[2]],[]] the first item gives "1,2" and the second nothing,
  // hence "1,2,". Numbers are written from their value, so 2.50 becomes "2.5".
  const Row rows[] = {
      {"null", "null"},
      {"true", "true"},
      {"false", "false"},
      {"\"a\"", "a"},
      {"[]", ""},
      {"[null]", ""},
      {"[null,null]", ","},
      {"[1,null,\"x\"]", "1,,x"},
      {"[[1,[2]],[]]", "1,2,"},
      {"{}", "[object Object]"},
      {"[{},{\"a\":1}]", "[object Object],[object Object]"},
      {"[true,false]", "true,false"},
      {"12", "12"},
      {"-12", "-12"},
      {"2.50", "2.5"},
      {"[1e21,-0.0,1e-7]", "1e+21,0,1e-7"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    const auto parsed = parse_members(row.json);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    // There is one overload for the parser's tree and one for core::Json, and a value must have
    // the same text through either.
    EXPECT_EQ(js_string(*parsed), row.text);
    EXPECT_EQ(js_string(core::Json::parse(row.json)), row.text);
  }
  // A text is itself, a NUL byte included.
  EXPECT_EQ(js_string(core::Json(std::string("a\0b", 3))), std::string("a\0b", 3));
}

TEST(ProgramEdlText, WellFormedMendsLoneSurrogateEscapesInStringsOnly) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {R"("\ud83d")", R"("\ufffd")"},
      {R"("\ud83dabc")", R"("\ufffdabc")"},
      {R"("\udc00")", R"("\ufffd")"},
      {R"("\uDBFF\uDFFF")", R"("\uDBFF\uDFFF")"},
      {R"("\ud83d\ude00")", R"("\ud83d\ude00")"},
      {R"("\ud83d\ud83d\ude00")", R"("\ufffd\ud83d\ude00")"},
      {R"("\ude00\ud83d")", R"("\ufffd\ufffd")"},
      {R"("\ud83d\u0041")", R"("\ufffd\u0041")"},
      {R"("\ud83d\\ude00")", R"("\ufffd\\ude00")"},
      {R"("\\ud83d")", R"("\\ud83d")"},
      {R"("\"\ud83d")", R"("\"\ufffd")"},
      {R"("\ud7ff\ue000")", R"("\ud7ff\ue000")"},
      {R"("\ud83")", R"("\ud83")"},
      {R"("\ud83g")", R"("\ud83g")"},
      {R"(\ud83d)", R"(\ud83d)"},
      {R"(["a",\ud83d,"\ud83d"])", R"(["a",\ud83d,"\ufffd"])"},
      {R"({"\ud800":"\udfff"})", R"({"\ufffd":"\ufffd"})"},
      {R"("\ud83d)", R"("\ufffd)"},
      {R"("\)", R"("\)"},
      {"", ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(well_formed_json(row.in), row.out) << row.in;
    // needs_mending must say yes exactly when the output differs from the input, so a caller can
    // use it to skip the work.
    EXPECT_EQ(needs_mending(row.in), std::string_view(row.in) != row.out) << row.in;
  }
  // Nothing to mend: the same buffer comes back, not a copy.
  std::string text(1000, 'x');
  // 1000 letters do not fit in a string's inline buffer, so the text lives on the heap and its
  // address follows it through the moves. A short text would prove nothing here.
  const char* before = text.data();
  text = well_formed_json(std::move(text));
  EXPECT_EQ(text.data(), before);
}

// ---- Numbers to integers

TEST(ProgramEdlNumbers, TheIntegerRuleSaturates) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    double x;
    std::int64_t want;
  };
  // Halves go up, not away from zero: 2.5 gives 3 but -2.5 gives -2, as floor(x + 0.5) does. The
  // last row follows from the same sum: 0.49999999999999994 + 0.5 rounds to 1.0 as a double, so
  // the answer is 1. NaN gives 0. Values such as 9.3e18 do not fit in 64 bits, and converting them
  // before they are limited would be undefined.
  const Row rows[] = {
      {2.5, 3},
      {-2.5, -2},
      {1000.49, 1000},
      {-0.5, 0},
      {-0.51, -1},
      {1e300, L},
      {-1e300, L * -1},
      {inf, L},
      {-inf, -L},
      {std::nan(""), 0},
      {9.3e18, L},
      {9.3e19, L},
      {-9.3e19, -L},
      {4503599627370495.0, 4503599627370495},
      {-4503599627370495.0, -4503599627370495},
      {0.49999999999999994, 1},
  };
  for (const auto& row : rows) EXPECT_EQ(int_rule(row.x), row.want) << row.x;
}

TEST(ProgramEdlNumbers, MemberTimeSaturatesUnderAnyDrift) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    std::int64_t g;
    std::int64_t offset;
    double drift;
    std::int64_t want;
  };
  // In the first row 600,000 and the offset of 1,000 make 601,000, and 100 parts per million add
  // about 60, giving 601,060. In the last, 2 - 3 plus a drift of 0.0005 is -0.9995, which rounds
  // to -1. A time of 0 stays 0 under the largest drift. The rows with the 64-bit extremes would
  // overflow if the time and the offset were added as plain integers.
  const Row rows[] = {
      {600000, 1000, 100, 601060},
      {0, 0, 1e300, 0},
      {L, L, 1e300, L},
      {-L, -L, 1e300, -L},
      {L, 0, -1e300, -L},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), 0, L},
      {std::numeric_limits<std::int64_t>::min(), 0, 0, -L},
      {1000, 5, inf, 1005},  // a drift that is not finite counts as none
      {1000, 5, -inf, 1005},
      {1000, 5, std::nan(""), 1005},
      {2, -3, 250, -1},
  };
  for (const auto& row : rows) {
    Member m;
    m.offset_ms = row.offset;
    m.drift_ppm = row.drift;
    EXPECT_EQ(member_time(row.g, m), row.want) << row.g << " " << row.offset << " " << row.drift;
  }
}

// Documents built in code may hold any 64-bit time; the checks, resolution and conversion must not
// overflow on them (UBSan stops the test if they do).
TEST(ProgramEdlNumbers, ExtremeTimesBuiltInCodeNeverOverflow) {
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
  ProgramEdl doc;
  doc.sources.push_back(
      SourceRec{"cam", std::nullopt, std::nullopt, std::string("/c"), std::nullopt, MIN, std::nullopt, std::nullopt});
  SyncGroup g;
  g.id = "g";
  Member m;
  m.source_id = "cam";
  m.offset_ms = MAX;
  // Finite, unlike the drifts that count as none, so it really takes part in the arithmetic.
  m.drift_ppm = 1e308;
  g.members.push_back(m);
  doc.groups.push_back(g);
  // Start and end lie at opposite ends of the 64-bit range, so a plain out - in would overflow.
  // Every turn adds two clips with the same times: one that names its source, and one that reaches
  // the same source through the group.
  for (auto [in, out, t0, head] :
       {std::tuple{MIN, MAX, MAX, MIN}, std::tuple{MAX, MIN, MIN, MAX}, std::tuple{MIN, MAX, MIN, MIN}}) {
    // This local hides the helper function plain for the rest of the loop body.
    ProgramClip plain;
    plain.id = "p";
    plain.src_in = in;
    plain.src_out = out;
    plain.t0 = t0;
    plain.a_head = head;
    plain.source_id = "cam";
    doc.clips.push_back(plain);
    ProgramClip multi = plain;
    multi.id = "m";
    // Without a source of its own the clip has to be resolved through its group and angle, which
    // brings in the member's offset and drift.
    multi.source_id.reset();
    multi.group = "g";
    multi.angle = "cam";
    doc.clips.push_back(multi);
  }
  // Which problems are listed is left open; what matters is that checking such times finishes and
  // reports something.
  EXPECT_FALSE(doc.validate().empty());
  // Member times are held to the document's range; plain clips keep what they were given.
  const auto resolved = resolve(doc);
  for (const auto& c : resolved.clips) {
    // Only clips resolved through a group have their times limited, so the others would fail the
    // range checks below.
    if (!c.resolved_group) continue;
    EXPECT_LE(c.src_in, L);
    EXPECT_GE(c.src_in, -L);
  }
  // The conversion gives a value although validate has just found problems: it does not refuse a
  // document on their account.
  const auto native = to_native_edl(doc);
  EXPECT_TRUE(native.value.has_value());
}

// ---- The native shapes

TEST(ProgramEdlNative, ClipReaderIsStrict) {
  struct Row {
    const char* json;
    const char* refusal;  // nullptr: reads 1, 2.5, 0
  };
  // Unlike the document reader, this one does not make do with wrong kinds: a text, a null, a
  // missing key or a repeated one is refused. Unknown keys such as note are ignored. Members are
  // read in written order, so a bad value before a repeat is the one told. Missing fields are
  // looked for afterwards in a fixed order, start, end, then timeline, which is why
  // {"timelineStart":0} reports sourceStart.
  const Row rows[] = {
      {R"({"sourceStart":1,"sourceEnd":2.5,"timelineStart":0,"note":"x"})", nullptr},
      {R"({"timelineStart":0.0,"note":[1],"sourceEnd":2.5,"sourceStart":1e0})", nullptr},
      {R"({"sourceStart":1,"sourceEnd":"2.5","timelineStart":0})", "invalid type: string \"2.5\", expected f64"},
      {R"({"sourceStart":null,"sourceEnd":2.5,"timelineStart":0})", "invalid type: null, expected f64"},
      {R"({"sourceStart":1,"sourceEnd":2.5})", "missing field `timelineStart`"},
      {R"({"timelineStart":0})", "missing field `sourceStart`"},
      {R"({"sourceStart":1,"timelineStart":0})", "missing field `sourceEnd`"},
      {R"({"sourceStart":1,"sourceEnd":2.5,"timelineStart":0,"sourceStart":1})", "duplicate field `sourceStart`"},
      {R"({"sourceStart":"x","sourceStart":1})", "invalid type: string \"x\", expected f64"},
      {R"([1,2.5,0])", "invalid type: a sequence, expected struct NativeClip"},
      {R"(null)", "invalid type: null, expected struct NativeClip"},
      {R"(5)", "invalid type: integer `5`, expected struct NativeClip"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    const auto tree = parse_members(row.json);
    ASSERT_TRUE(tree.ok());
    const auto got = read_native_clip(*tree);
    if (row.refusal) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), row.refusal);
    } else {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got->source_start, 1);
      EXPECT_EQ(got->source_end, 2.5);
      EXPECT_EQ(got->timeline_start, 0);
    }
  }
  // The first clip is complete and the second is not. One bad clip refuses the whole list, with
  // the clip's own message.
  const auto list = parse_members(R"([{"sourceStart":0,"sourceEnd":1,"timelineStart":0},{"sourceStart":1}])");
  ASSERT_TRUE(list.ok());
  const auto clips = read_native_clips(*list);
  ASSERT_FALSE(clips.ok());
  EXPECT_EQ(clips.error(), "missing field `sourceEnd`");
  const auto object = parse_members(R"({"sourceStart":0,"sourceEnd":1,"timelineStart":0})");
  // A single clip that is not wrapped in an array is not taken as a list of one.
  EXPECT_EQ(read_native_clips(*object).error(), "invalid type: a map, expected a sequence");
}

TEST(ProgramEdlNative, NativeClipsBecomeClipsOfTheOneFile) {
  const double inf = std::numeric_limits<double>::infinity();
  // Seconds become milliseconds with halves rounded away from zero: -0.0025 is -2.5 ms and gives
  // -3, where int_rule would give -2. An infinity or NaN becomes 0, also unlike int_rule, while a
  // finite 1e300 is held to the limit.
  const std::vector<NativeClip> in = {
      {1, 2.5, 0}, {1.0005, -0.0025, 2.5}, {inf, std::nan(""), 1e300}, {-inf, 0.0005, -1e300}};
  const auto clips = from_native_edl(in, "/v.mov");
  ASSERT_EQ(clips.size(), 4u);
  // One row for each clip: source start, source end and timeline start in milliseconds.
  const std::int64_t want[4][3] = {{1000, 2500, 0}, {1001, -3, 2500}, {0, 0, L}, {0, 1, -L}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(clips[i].id, "nat" + std::to_string(i));
    EXPECT_EQ(clips[i].source, (Source{std::nullopt, std::string("/v.mov"), std::nullopt}));
    EXPECT_EQ(clips[i].src_in, want[i][0]);
    EXPECT_EQ(clips[i].src_out, want[i][1]);
    EXPECT_EQ(clips[i].t0, want[i][2]);
    // The expected clip is built from these five fields alone, so the comparison also shows that
    // the remaining ones keep their defaults.
    EXPECT_EQ(plain(as_json(clips[i])),
              plain(as_json(ProgramClip{clips[i].id, clips[i].source, want[i][0], want[i][1], want[i][2]})));
  }
}

TEST(ProgramEdlNative, RouteSegmentsBecomeARenderDocument) {
  // Written out of timeline order, with two segments starting at 3 seconds, so that both the
  // sorting and the handling of a tie can be seen.
  std::vector<RouteSeg> segs = {
      {"/b.mov", 1.0005, 2.5, 3.0, Reframe{1.0, 0.5, 0.5}},
      {"/a.mov", -0.0025, 1.0, 0.0, Reframe{1.5, 0.2, 0.8}},
      {"/a.mov", 0.0, 1.0, 3.0, std::nullopt},
  };
  // The 25 is the frame rate of the document; times are still kept in milliseconds.
  const ProgramEdl doc = from_route_segs(segs, 25);
  EXPECT_EQ(doc.v, VERSION);
  EXPECT_EQ(doc.timebase.fps, 25);
  EXPECT_EQ(doc.timebase.unit, "ms");
  ASSERT_EQ(doc.clips.size(), 3u);
  // Ids follow the segments; the order is the canonical one.
  EXPECT_EQ(doc.clips[0].id, "seg1");
  EXPECT_EQ(doc.clips[0].src_in, -3);
  EXPECT_EQ(doc.clips[0].src_out, 1000);
  ASSERT_TRUE(doc.clips[0].reframe.has_value());
  EXPECT_EQ(doc.clips[0].reframe->cx, 0.2);
  // seg0 and seg2 both start at 3000. seg0 stays in front although its path sorts after the
  // other's, so the path does not settle the tie.
  EXPECT_EQ(doc.clips[1].id, "seg0");
  EXPECT_EQ(doc.clips[1].src_in, 1001);
  EXPECT_EQ(doc.clips[1].src_out, 2500);
  EXPECT_EQ(doc.clips[1].t0, 3000);
  // A reframe of scale 1 centred at 0.5, 0.5 changes nothing, and it is dropped; the one with
  // scale 1.5 above is kept.
  EXPECT_FALSE(doc.clips[1].reframe.has_value());
  EXPECT_EQ(doc.clips[2].id, "seg2");
  EXPECT_EQ(*doc.clips[2].source.local_path, "/a.mov");
  // The document is handed back with its problems still in it, so a caller has to run validate.
  // seg1 starts at -3, before the source begins. seg0 lasts 2500 - 1001 = 1499 ms from 3000 and so
  // ends at 4499, while seg2 starts at 3000 on the same track.
  EXPECT_EQ(doc.validate(), (std::vector<std::string>{"seg1: the head handle asks for source before zero",
                                                      "seg2: overlaps the clip before it on track 0"}));
  // A rate that is not finite falls back to 30. A finite one is kept even if it makes no sense, as
  // the -5 below shows.
  EXPECT_EQ(from_route_segs(segs, std::nan("")).timebase.fps, 30);
  EXPECT_EQ(from_route_segs(segs, -std::numeric_limits<double>::infinity()).timebase.fps, 30);
  EXPECT_EQ(from_route_segs(segs, -5).timebase.fps, -5);
}

TEST(ProgramEdlNative, AnEmptyPathStillCountsAsAPath) {
  // Only a document built in code can hold one: reading makes an empty name null.
  ProgramClip a;
  a.id = "a";
  // The optional holds an empty text here, which is different from holding nothing, and the
  // conversion must go by whether it is set.
  a.source.local_path = "";
  a.src_out = 1000;
  ProgramEdl doc;
  doc.clips = {a};
  auto one = to_native_edl(doc);
  ASSERT_TRUE(one.value.has_value());
  EXPECT_EQ(one.value->video_path, "");
  ProgramClip b = a;
  b.source.local_path = "/b";
  doc.clips.push_back(b);
  // The empty path and "/b" count as two different sources, which the native form cannot hold, so
  // the refusal is about several sources and not about a missing one.
  EXPECT_EQ(to_native_edl(doc).refused, std::string(MULTI_SOURCE));
  // The canonical form drops it.
  EXPECT_EQ(to_native_edl(ProgramEdl::make({a}, 30)).refused, std::string(NO_LOCAL_SOURCE));
}

TEST(ProgramEdlResolution, IndexKeepsTheFirstRowAndNoEmptyId) {
  ProgramEdl doc;
  // Two rows share an id and one has an empty id. The paths differ so that it can be seen which
  // row was taken.
  doc.sources = {SourceRec{"cam", {}, {}, std::string("/1")}, SourceRec{"cam", {}, {}, std::string("/2")},
                 SourceRec{"", {}, {}, std::string("/3")}};
  doc.groups.resize(3);
  doc.groups[0].id = "g";
  doc.groups[1].id = "g";
  doc.groups[1].ref_source_id = "second";
  // The index holds pointers into doc, so doc must outlive it and its lists must not grow or be
  // reordered while it is in use.
  const Index index = index_of(doc);
  ASSERT_EQ(index.sources.size(), 1u);
  // Comparing addresses proves that the first row itself was kept, not a later one with the same
  // id.
  EXPECT_EQ(index.sources.at("cam"), &doc.sources[0]);
  ASSERT_EQ(index.groups.size(), 1u);
  EXPECT_EQ(index.groups.at("g"), &doc.groups[0]);
  EXPECT_EQ(doc.sources[1].identity(), (Source{std::nullopt, std::string("/2"), std::nullopt}));

  ProgramClip clip;
  // The id is set but empty, and doc does contain a row with an empty id. The lookup must still
  // fail, or clips without a proper id would pick up that row's file.
  clip.source_id = "";
  // When nothing is found the range comes back as given, 3 to 9, with an empty source, and ok is
  // the field that tells the caller not to rely on it.
  const auto r = resolve_range(index, clip, 3, 9);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.src_in, 3);
  EXPECT_EQ(r.src_out, 9);
  EXPECT_EQ(r.source, Source{});
}

}  // namespace
}  // namespace marlow::program_edl
