/*
 * Checks how JSON text becomes a struct in two steps: rec::parse turns text into a Json value or
 * refuses it with a reason, and rec::read fills a struct from that value through a table of
 * fields. Each table entry joins a key, a member and a reader, and may be marked required.
 * read_text chains both steps, so one case table can expect a refusal from either. The last tests
 * call the number readers directly, on Json values built in memory.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/json_record.hpp"

using namespace marlow::core;
namespace rec = marlow::core::record;

namespace {

// The record filled by these tests, with a member for each kind of reader in the table: text, a
// whole number, a number that may be null, a list of strings and a boolean.
struct Sample {
  std::string name;
  std::uint64_t count = 0;
  std::optional<double> ratio;
  std::vector<std::string> tags;
  bool on = false;
};

// name and count are required, and first: the array form gives at least those two.
const rec::Field<Sample> FIELDS[] = {
    rec::field("name", &Sample::name, rec::text, true),
    rec::field("count", &Sample::count, rec::u64, true),
    rec::field("ratio", &Sample::ratio, rec::nullable(rec::finite)),
    rec::field("tags", &Sample::tags, rec::text_list),
    rec::field("on", &Sample::on, rec::boolean),
};
// positional lets an array stand for the record, its values matched to the fields in table order,
// so reordering FIELDS changes what an array means. The "2 to 5" is written by hand and has to
// follow the table: two required fields, five in all.
const rec::Shape SHAPE{.what = "a sample", .positional = true, .array_what = "a sample of 2 to 5 values"};

// The text read as a Sample: the record, or the first refusal's words (the parse's or the read's).
struct Read {
  // Set only when both steps succeed, and refusal is then empty.
  std::optional<Sample> sample;
  std::string refusal;
};
Read read_text(std::string_view text, const rec::Shape& shape = SHAPE) {
  auto doc = rec::parse(text);
  if (!doc) return {std::nullopt, doc.error().message};
  Sample s;
  // The read's error is the message itself, while the parse's is a struct holding one. A record
  // left partly filled by a refusal is dropped here, not returned.
  if (auto st = rec::read(*doc, FIELDS, s, shape); !st) return {std::nullopt, st.error()};
  return {s, ""};
}

// [{"i":0,"text":"a word"}, ...], `last` written into the last object.
std::string many_objects(int n, const std::string& last) {
  std::string text = "[";
  for (int i = 0; i < n; ++i) {
    // `last` goes in just before the closing brace, so it must bring its own comma. With n = 2 and
    // `,"i":0` the second object becomes {"i":1,"text":"a word","i":0}, which repeats a key.
    text += (i ? ",{\"i\":" : "{\"i\":") + std::to_string(i) + ",\"text\":\"a word\"" + (i + 1 == n ? last : "") + "}";
  }
  return text + "]";
}

}  // namespace

TEST(RecordParse, RefusesRepeatedKeysDeepTextAndWhatIsNotJson) {
  using Why = rec::ParseRefusal::Why;
  struct Case {
    const char* name;
    std::string text;
    // The number of brackets that may be open at once: with 8, eight nested arrays parse and nine
    // are refused.
    std::size_t max_depth;
    // Anywhere watches each object on its own, so siblings may share a key; TopLevel watches only
    // the outermost. {"a":{"x":1,"x":1}} is refused under the first and parsed under the second.
    rec::Repeats repeats;
    std::optional<Why> why;  // none: parsed
    // The repeated key, without its path. It is empty for other refusals, even where a key is
    // repeated but is not UTF-8, since that text is refused as NotJson.
    std::string key;
  } cases[] = {
      {"plain", R"({"a":1,"b":[1,{"a":2}]})", 8, rec::Repeats::Anywhere, std::nullopt, ""},
      {"top-level twice", R"({"a":1,"b":2,"a":3})", 8, rec::Repeats::Anywhere, Why::Repeated, "a"},
      {"nested twice", R"({"a":{"x":1,"x":1}})", 8, rec::Repeats::Anywhere, Why::Repeated, "x"},
      {"twice inside an array's object", R"([{"k":1},{"k":2,"k":3}])", 8, rec::Repeats::Anywhere, Why::Repeated, "k"},
      {"the same key in sibling objects", R"([{"k":1},{"k":2}])", 8, rec::Repeats::Anywhere, std::nullopt, ""},
      {"nested twice, top level watched", R"({"a":{"x":1,"x":1}})", 8, rec::Repeats::TopLevel, std::nullopt, ""},
      {"top twice after a nested object", R"({"a":{"b":1},"b":2,"a":3})", 8, rec::Repeats::TopLevel, Why::Repeated,
       "a"},
      {"a key twice that is not UTF-8", "{\"\xff\":1,\"\xff\":2}", 8, rec::Repeats::Anywhere, Why::NotJson, ""},
      {"at the bound", std::string(8, '[') + std::string(8, ']'), 8, rec::Repeats::Anywhere, std::nullopt, ""},
      {"one past the bound", std::string(9, '[') + std::string(9, ']'), 8, rec::Repeats::Anywhere, Why::TooDeep, ""},
      {"a million open brackets", std::string(1'000'000, '['), 256, rec::Repeats::Anywhere, Why::TooDeep, ""},
      {"brackets inside a string do not nest", R"({"a":"[[[[[[[[[[[["})", 8, rec::Repeats::Anywhere, std::nullopt, ""},
      {"NaN", R"({"a":NaN})", 8, rec::Repeats::Anywhere, Why::NotJson, ""},
      {"Infinity", R"({"a":-Infinity})", 8, rec::Repeats::Anywhere, Why::NotJson, ""},
      {"a number past the double range", R"({"a":1e400})", 8, rec::Repeats::Anywhere, Why::NotJson, ""},
      {"a string that is not UTF-8", "{\"a\":\"\xc3\x28\"}", 8, rec::Repeats::Anywhere, Why::NotJson, ""},
      {"a lone surrogate escape", R"({"a":"\ud800"})", 8, rec::Repeats::Anywhere, Why::NotJson, ""},
      {"trailing text", R"({"a":1} x)", 8, rec::Repeats::Anywhere, Why::NotJson, ""},
      {"empty", "", 8, rec::Repeats::Anywhere, Why::NotJson, ""},
      // A long transcript's worth of small objects in one array, read in one pass: watching keys
      // must not look through the array again as each object closes (that took ctest's whole
      // bound on this row).
      {"a key twice in the last of a hundred thousand objects", many_objects(100'000, R"(,"i":0)"), 8,
       rec::Repeats::Anywhere, Why::Repeated, "i"},
  };
  for (const auto& c : cases) {
    auto got = rec::parse(c.text, c.max_depth, c.repeats);
    EXPECT_EQ(got.ok(), !c.why.has_value()) << c.name;
    // What is read is what the library's own parser builds from the same text.
    if (got.ok() && c.text.size() < 4096) {
      EXPECT_TRUE(*got == Json::parse(c.text)) << c.name;
    }
    // A row that went the wrong way was already reported above; past this point both an actual and
    // an expected refusal must exist to be compared.
    if (got.ok() || !c.why) continue;
    EXPECT_EQ(got.error().why, *c.why) << c.name;
    EXPECT_EQ(got.error().key, c.key) << c.name;
    if (*c.why == Why::Repeated) {
      EXPECT_EQ(got.error().message, "duplicate field `" + c.key + "`") << c.name;
    } else if (*c.why == Why::TooDeep) {
      EXPECT_EQ(got.error().message, too_deep_message(c.max_depth)) << c.name;
    } else {
      // The parser's own words, without the library's tag.
      EXPECT_EQ(got.error().message.find("json.exception"), std::string::npos) << c.name;
    }
  }
}

// Type faults are met in the order the text is written: {"on":0,"name":1,"count":1} is refused for
// `on`, though `name` is first in the table. Missing fields are looked for only after the keys
// present have been read, and then in table order, so {"on":0} is refused for its type and
// {"on":true} for lacking `name`.
TEST(RecordRead, ATableReadsObjectsAndArraysAndRefusesWithTheFirstFaultMet) {
  struct Case {
    const char* name;
    std::string text;
    // For numbers the wording shows how the parser held them: -1 is an integer of a wrong value,
    // but 18446744073709551616, one past the u64 range, has become a floating point number and is
    // refused as a wrong type.
    std::string refusal;  // empty: read
  } cases[] = {
      {"every field", R"({"name":"a","count":3,"ratio":0.5,"tags":["x","y"],"on":true})", ""},
      {"required only, unknown keys skipped", R"({"zz":{"deep":[1]},"count":0,"name":""})", ""},
      {"null for the optional", R"({"name":"a","count":1,"ratio":null})", ""},
      {"array of the required", R"(["a",7])", ""},
      {"array of all five", R"(["a",7,1.5,["t"],true])", ""},
      {"missing a required", R"({"name":"a"})", "missing field `count`"},
      {"missing both: the first in the table", R"({"on":true})", "missing field `name`"},
      {"a count as text", R"({"name":"a","count":"5"})", "invalid type: string \"5\", expected u64"},
      {"a negative count", R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u64"},
      {"a count past u64", R"({"name":"a","count":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"a name as a number", R"({"name":5,"count":1})", "invalid type: integer `5`, expected a string"},
      {"a ratio as text", R"({"name":"a","count":1,"ratio":"NaN"})", "invalid type: string \"NaN\", expected f64"},
      {"a tag that is no string", R"({"name":"a","count":1,"tags":["x",1]})",
       "invalid type: integer `1`, expected a string"},
      {"tags that are no list", R"({"name":"a","count":1,"tags":"x"})",
       "invalid type: string \"x\", expected a sequence of strings"},
      {"on as a number", R"({"name":"a","count":1,"on":1})", "invalid type: integer `1`, expected a boolean"},
      {"the first fault in written order", R"({"on":0,"name":1,"count":1})",
       "invalid type: integer `0`, expected a boolean"},
      {"a wrong type beats a missing field", R"({"on":0})", "invalid type: integer `0`, expected a boolean"},
      {"array too short", R"(["a"])", "invalid length 1, expected a sample of 2 to 5 values"},
      {"array too long", R"(["a",1,null,[],false,6])", "invalid length 6, expected a sample of 2 to 5 values"},
      {"array with a wrong type", R"([1,1])", "invalid type: integer `1`, expected a string"},
      {"not a record", R"("a")", "invalid type: string \"a\", expected a sample"},
      {"a key twice", R"({"name":"a","count":1,"name":"b"})", "duplicate field `name`"},
      {"a huge number", R"({"name":"a","count":1,"ratio":1e999})", "number overflow parsing '1e999'"},
  };
  for (const auto& c : cases) {
    const Read r = read_text(c.text);
    // Checked apart from the words, because an empty string is found in any text and the search
    // below would then prove nothing.
    EXPECT_EQ(r.refusal.empty(), c.refusal.empty()) << c.name << ": " << r.refusal;
    if (!c.refusal.empty()) {
      // Looks for a part of the message, so text that the parser puts around its own refusals does
      // not matter.
      EXPECT_NE(r.refusal.find(c.refusal), std::string::npos) << c.name << ": " << r.refusal;
    }
  }
  // The cases above only show that an array is accepted; this one checks that each value lands in
  // the member at its place in the table.
  const Read all = read_text(R"(["n",7,1.5,["t","u"],true])");
  ASSERT_TRUE(all.sample);
  EXPECT_EQ(all.sample->name, "n");
  EXPECT_EQ(all.sample->count, 7u);
  EXPECT_EQ(all.sample->ratio, 1.5);
  EXPECT_EQ(all.sample->tags, (std::vector<std::string>{"t", "u"}));
  EXPECT_TRUE(all.sample->on);
  // An array is a record only where the shape says so.
  EXPECT_EQ(read_text(R"(["a",7])", rec::Shape{.what = "a sample"}).refusal,
            "invalid type: a sequence, expected a sample");
  // A record's own words for a missing field.
  const rec::Shape own{.what = "a sample", .missing = [](std::string_view key) { return "no " + std::string(key); }};
  // `name` is given, so `count` is the first field missing and its key is handed to the shape's
  // function, whose answer replaces the usual "missing field" words.
  EXPECT_EQ(read_text(R"({"name":"a"})", own).refusal, "no count");
}

TEST(RecordRead, NumbersThatAreNoLengthAreRefusedWhateverBuiltThem) {
  // Values built in memory rather than parsed can hold what no text can.
  for (const double bad : {INFINITY, -INFINITY, NAN}) {
    double out = 0;
    // Infinities and NaN are doubles as far as Json is concerned, so the reader itself has to turn
    // them away.
    EXPECT_FALSE(rec::finite(Json(bad), out).ok()) << bad;
  }
  std::uint32_t v = 0;
  // 4294967295 is the largest 32-bit value and must pass. One more must be refused as out of range
  // and not wrap round to 0.
  EXPECT_TRUE(rec::u32(Json(4294967295u), v).ok());
  EXPECT_EQ(v, 4294967295u);
  EXPECT_EQ(rec::u32(Json(4294967296u), v).error(), "invalid value: integer `4294967296`, expected u32");
}

TEST(RecordRead, AReaderMayRefuseInItsCallersWordsAndSignedNumbersKeepTheirRange) {
  std::int64_t at = 7;
  // The lowest 64-bit value is written as a subtraction because 9223372036854775808 alone does not
  // fit the signed type that the minus sign would be applied to.
  EXPECT_TRUE(rec::i64(Json(-9223372036854775807LL - 1), at).ok());
  EXPECT_EQ(at, INT64_MIN);
  // One past the largest signed value, held by Json as unsigned, so the reader has to compare
  // ranges before converting.
  EXPECT_EQ(rec::i64(Json(9223372036854775808u), at).error(),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_FALSE(rec::i64(Json(1.5), at).ok());
  // A refusing reader leaves its target alone: 1.5 was not cut down to 1, and the value from the
  // first read is still there.
  EXPECT_EQ(at, INT64_MIN);

  // worded wraps a reader and puts the caller's sentence in place of its refusal; values the inner
  // reader accepts pass through as before.
  const auto count = rec::worded(rec::u64, "the count is no count");
  std::uint64_t n = 3;
  EXPECT_EQ(count(Json("4"), n).error(), "the count is no count");
  // The text "4" is not converted to a number, and the wrapped reader also keeps the old value
  // when it refuses.
  EXPECT_EQ(n, 3u);
  ASSERT_TRUE(count(Json(4u), n).ok());
  EXPECT_EQ(n, 4u);
}
