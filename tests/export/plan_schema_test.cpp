/*
 * Exercises a JSON Schema subset from two sides: check_at looks at a schema alone and returns its
 * first problem or nothing, while valid answers yes or no for a schema and a value. Most of the
 * work is done by tables of JSON texts, parsed row by row and compared with the expected answer.
 * The rules for equality (same) and for type names (has_type) are also called directly. The
 * closing tests use patterns, depths and widths at which a backtracking, deeply recursive or
 * quadratic walk would stall or exhaust the stack. The tests share no state, so their order does
 * not matter.
 */
#include "models/plan_schema.hpp"

#include <gtest/gtest.h>

namespace marlow::plan_schema {
namespace {

using core::Json;

// Expected texts are spelled out here rather than taken from the checker, so a change of wording
// there fails the tests.
const std::string NOT_A_SCHEMA = "schema: a schema must be an object or a boolean";
const std::string NO_COMPILE = "schema: a pattern does not compile";
std::string wrong(const char* key) { return std::string("schema: '") + key + "' has the wrong form"; }
std::string unsupported(const std::string& key) { return "schema: keyword '" + key + "' is not supported"; }

// Builds from the inside out in a loop, so the depth costs no stack here: nest("items", 2, x)
// gives {"items":{"items":x}}, and depth 0 returns inner as it came. The moves keep each step from
// copying the tree built so far.
Json nest(const char* keyword, std::size_t depth, Json inner) {
  for (std::size_t i = 0; i < depth; ++i) {
    Json outer = Json::object();
    outer[keyword] = std::move(inner);
    inner = std::move(outer);
  }
  return inner;
}

// push_back gives a one-element array whatever inner holds; a brace list could be read as an
// object instead.
Json in_array(Json inner) {
  Json outer = Json::array();
  outer.push_back(std::move(inner));
  return outer;
}

TEST(PlanSchemaCheck, AcceptsTheSubsetAndNamesTheFirstProblem) {
  struct Row {
    const char* schema;
    // std::nullopt means the schema is accepted.
    std::optional<std::string> problem;
  };
  // 36 characters, of which the message below keeps the first 32: the 26 letters and "012345".
  const std::string long_key = "abcdefghijklmnopqrstuvwxyz0123456789";
  // An accented letter takes two bytes in UTF-8. The message keeps 32 of the 40 letters, which is
  // 64 bytes, so the cut counts characters and cannot split one.
  std::string accents;
  for (int i = 0; i < 40; ++i) accents += "\u00e9";
  std::string accents32;
  for (int i = 0; i < 32; ++i) accents32 += "\u00e9";
  // The problem told belongs to the key that sorts first, not the one written first:
  // {"zeta":1,"alpha":2} names alpha, and additionalProperties is reported before type. Counts
  // must be written as whole numbers, so 2.0 and 2e0 are refused; 18446744073709551615 is the
  // largest unsigned 64-bit value and passes, while one more parses as a double and does not.
  // Lookaround and backreferences do not compile, nor does a repeat that would unroll to 1000 x
  // 1000 x 1000 copies.
  const Row rows[] = {
      {"true", std::nullopt},
      {"false", std::nullopt},
      {"{}", std::nullopt},
      {"null", NOT_A_SCHEMA},
      {"5", NOT_A_SCHEMA},
      {"\"object\"", NOT_A_SCHEMA},
      {"[]", NOT_A_SCHEMA},
      {R"({"type":[]})", wrong("type")},
      {R"({"type":"integer"})", std::nullopt},
      {R"({"type":["string","null"]})", std::nullopt},
      {R"({"type":"int"})", wrong("type")},
      {R"({"type":["string",5]})", wrong("type")},
      {R"({"type":5})", wrong("type")},
      {R"({"enum":[]})", wrong("enum")},
      {R"({"enum":[1,"a",null]})", std::nullopt},
      {R"({"enum":5})", wrong("enum")},
      {R"({"const":null})", std::nullopt},
      {R"({"items":5})", NOT_A_SCHEMA},
      {R"({"items":{"type":"x"}})", wrong("type")},
      {R"({"additionalProperties":false})", std::nullopt},
      {R"({"additionalProperties":"no"})", NOT_A_SCHEMA},
      {R"({"required":["a",5]})", wrong("required")},
      {R"({"required":[]})", std::nullopt},
      {R"({"required":"a"})", wrong("required")},
      {R"({"properties":[]})", wrong("properties")},
      {R"({"properties":{"a":5}})", NOT_A_SCHEMA},
      {R"({"properties":{"b":{"zeta":1},"a":{"alpha":1}}})", unsupported("alpha")},
      {R"({"minLength":2})", std::nullopt},
      {R"({"minLength":2.0})", wrong("minLength")},
      {R"({"maxLength":2e0})", wrong("maxLength")},
      {R"({"minItems":-1})", wrong("minItems")},
      {R"({"maxItems":"2"})", wrong("maxItems")},
      {R"({"maxItems":18446744073709551615})", std::nullopt},
      {R"({"maxItems":18446744073709551616})", wrong("maxItems")},
      {R"({"pattern":"b"})", std::nullopt},
      {R"({"pattern":"(a+)+$"})", std::nullopt},
      {R"({"pattern":"(?=a)b"})", NO_COMPILE},
      {R"({"pattern":"(?<!a)b"})", NO_COMPILE},
      {R"({"pattern":"(a)\\1"})", NO_COMPILE},
      {R"({"pattern":"["})", NO_COMPILE},
      {R"x({"pattern":"((a{1000}){1000}){1000}"})x", NO_COMPILE},
      {R"({"pattern":5})", wrong("pattern")},
      {R"({"minimum":"0"})", wrong("minimum")},
      {R"({"exclusiveMaximum":1.5,"exclusiveMinimum":-1,"maximum":1e300,"minimum":0})", std::nullopt},
      {R"({"allOf":[]})", wrong("allOf")},
      {R"({"anyOf":[true,5]})", NOT_A_SCHEMA},
      {R"({"oneOf":{}})", wrong("oneOf")},
      {R"({"oneOf":[{},{"format":"x"}]})", unsupported("format")},
      {R"({"title":5})", wrong("title")},
      {R"({"description":"x","$comment":"y","title":"t"})", std::nullopt},
      {R"({"zeta":1,"alpha":2})", unsupported("alpha")},
      {R"({"type":5,"additionalProperties":5})", NOT_A_SCHEMA},
      {R"({"type":"string","$schema":"x"})", unsupported("$schema")},
      {R"({"$id":"x"})", unsupported("$id")},
      {R"({"default":1})", unsupported("default")},
      {R"({"examples":[]})", unsupported("examples")},
      {R"({"format":"date"})", unsupported("format")},
      {R"({"Type":"string"})", unsupported("Type")},
  };
  for (const auto& row : rows) EXPECT_EQ(check_at(Json::parse(row.schema), 0), row.problem) << row.schema;
  EXPECT_EQ(check_at(Json{{long_key, 1}}, 0), unsupported("abcdefghijklmnopqrstuvwxyz012345"));
  EXPECT_EQ(check_at(Json{{accents, 1}}, 0), unsupported(accents32));
  // The newline reaches the message unescaped.
  EXPECT_EQ(check_at(Json{{"a\nb", 1}}, 0), unsupported("a\nb"));
}

TEST(PlanSchemaCheck, NestsAtMostThirtyTwoDeep) {
  const std::string deeper = "schema nests deeper than 32";
  // The outermost schema is at depth 0, so 32 wrappers put the innermost one at depth 32, the last
  // that is allowed.
  EXPECT_EQ(check_at(nest("items", 32, Json::object()), 0), std::nullopt);
  EXPECT_EQ(check_at(nest("items", 33, Json::object()), 0), deeper);
  EXPECT_EQ(check_at(nest("additionalProperties", 33, true), 0), deeper);
  Json props = Json::object();
  // The old props is copied into the new object before the assignment replaces it, so each turn
  // adds one level.
  for (int i = 0; i < 33; ++i) props = Json{{"properties", {{"p", props}}}};
  EXPECT_EQ(check_at(props, 0), deeper);
  Json all = Json::object();
  for (int i = 0; i < 33; ++i) all = Json{{"allOf", Json::array({all})}};
  EXPECT_EQ(check_at(all, 0), deeper);
  // Even a bare true is refused once the starting depth is past the limit.
  EXPECT_EQ(check_at(true, 33), deeper);
  EXPECT_EQ(check_at(true, 32), std::nullopt);
  // Far past the limit the walk still stops at it.
  EXPECT_EQ(check_at(nest("items", 10'000, true), 0), deeper);
}

TEST(PlanSchemaValid, AnswersEveryRule) {
  // The schemas here need not pass check_at first. A malformed type, or a pattern that does not
  // compile, fails the value it is applied to; other malformed keywords, such as "enum":5 or
  // "minLength":2.0, are passed over.
  struct Row {
    const char* schema;
    const char* value;
    bool valid;
  };
  // Types go by value, so 3.0 and 1e300 are integers. Lengths count code points: one accented
  // letter is too short for minLength 2, though it has two bytes. A keyword leaves other kinds of
  // value alone, so minLength 5 accepts the number 12. oneOf needs exactly one match: 3 is both
  // number and integer and fails, 3.5 is a number alone and passes. With nothing listed, oneOf and
  // anyOf fail while allOf passes.
  const Row rows[] = {
      {"true", R"({"a":[1]})", true},
      {"false", "null", false},
      {"null", "1", false},
      {"5", "5", false},
      {"{}", R"([1,"x"])", true},
      {R"({"type":[]})", "1", false},
      {R"({"type":5})", "1", false},
      {R"({"type":"integer"})", "3", true},
      {R"({"type":"integer"})", "3.0", true},
      {R"({"type":"integer"})", "-0.0", true},
      {R"({"type":"integer"})", "3.5", false},
      {R"({"type":"integer"})", "1e300", true},
      {R"({"type":"number"})", "3", true},
      {R"({"type":"number"})", "3.5", true},
      {R"({"type":"number"})", "\"3\"", false},
      {R"({"type":"unknown"})", "3", false},
      {R"({"type":["string",5,"null"]})", "null", true},
      {R"({"type":["string",5,"null"]})", "5", false},
      {R"({"minLength":2})", "\"\u00e9\"", false},
      {R"({"minLength":2})", "\"\U0001F600\U0001F600\"", true},
      {R"({"minLength":2})", "\"ab\"", true},
      {R"({"minLength":2.0})", "\"a\"", true},
      {R"({"maxLength":1})", "\"\U0001F600\"", true},
      {R"({"maxLength":1})", "\"ab\"", false},
      {R"({"minLength":5})", "12", true},
      {R"({"pattern":"b"})", "\"abc\"", true},
      {R"({"pattern":"^b"})", "\"abc\"", false},
      {R"({"pattern":"b"})", "\"xyz\"", false},
      {R"x({"pattern":"(?=a)"})x", "\"abc\"", false},
      {R"x({"pattern":"(?=a)"})x", "5", true},
      {R"({"pattern":"\\d+"})", "\"a1\"", true},
      {R"({"pattern":"caf\u00e9"})", "\"un caf\u00e9\"", true},
      {R"({"exclusiveMinimum":0})", "0", false},
      {R"({"exclusiveMinimum":0})", "0.0001", true},
      {R"({"minimum":0})", "0", true},
      {R"({"minimum":0})", "-0.1", false},
      {R"({"maximum":10})", "10", true},
      {R"({"maximum":10})", "10.5", false},
      {R"({"exclusiveMaximum":10})", "10", false},
      {R"({"minimum":"0"})", "-5", true},
      {R"({"maximum":1})", "\"5\"", true},
      {R"({"enum":[1,"a"]})", "1.0", true},
      {R"({"enum":[1,"a"]})", "\"a\"", true},
      {R"({"enum":[1,"a"]})", "\"1\"", false},
      {R"({"enum":[]})", "1", false},
      {R"({"enum":5})", "1", true},
      {R"({"const":{"a":[1,2]}})", R"({"a":[1.0,2]})", true},
      {R"({"const":{"x":1,"y":2}})", R"({"y":2,"x":1})", true},
      {R"({"const":{"a":[1,2]}})", R"({"a":[2,1]})", false},
      {R"({"const":{"a":1}})", R"({"a":1,"b":1})", false},
      {R"({"const":null})", "null", true},
      {R"({"const":true})", "1", false},
      {R"({"properties":{"a":{"type":"string"}},"additionalProperties":false})", R"({"b":1})", false},
      {R"({"properties":{"a":{"type":"string"}},"additionalProperties":false})", R"({"a":"x"})", true},
      {R"({"properties":{"a":{"type":"string"}},"additionalProperties":false})", R"({"a":1})", false},
      {R"({"properties":{"a":{"type":"string"}}})", R"({"b":1})", true},
      {R"({"properties":[],"additionalProperties":false})", R"({"a":1})", false},
      {R"({"additionalProperties":{"type":"integer"}})", R"({"x":2.0})", true},
      {R"({"properties":{"a":false}})", "[1]", true},
      {R"({"required":["a",5]})", R"({"a":1})", true},
      {R"({"required":["a",5]})", R"({"b":1})", false},
      {R"({"required":"a"})", R"({"b":1})", true},
      {R"({"oneOf":[{"type":"number"},{"type":"integer"}]})", "3", false},
      {R"({"oneOf":[{"type":"number"},{"type":"integer"}]})", "3.5", true},
      {R"({"oneOf":[]})", "3", false},
      {R"({"oneOf":[false,false]})", "3", false},
      {R"({"anyOf":[]})", "3", false},
      {R"({"anyOf":[false,{"type":"number"}]})", "3", true},
      {R"({"anyOf":5})", "3", true},
      {R"({"allOf":[]})", "3", true},
      {R"({"allOf":[{"minimum":5}]})", "3", false},
      {R"({"allOf":[true,{"maximum":5}]})", "3", true},
      {R"({"items":{"type":"string"}})", R"(["a",1])", false},
      {R"({"items":{"type":"string"}})", R"(["a"])", true},
      {R"({"minItems":2})", "[1]", false},
      {R"({"maxItems":1})", "[1,2]", false},
      {R"({"maxItems":1.0})", "[1,2]", true},
      {R"({"minItems":2})", "\"ab\"", true},
      {R"({"title":5,"type":"string"})", "\"x\"", true},
      {R"({"format":"date"})", "\"x\"", true},
  };
  for (const auto& row : rows)
    EXPECT_EQ(valid(Json::parse(row.schema), Json::parse(row.value)), row.valid) << row.schema << " / " << row.value;
}

TEST(PlanSchemaValid, SameAndTypes) {
  struct Row {
    const char* a;
    const char* b;
    bool same;
  };
  // Numbers compare by value and object keys in any order, but kinds do not convert: the text "1"
  // is not 1, and neither is true.
  const Row rows[] = {
      {"1", "1.0", true},
      {"[1,[2]]", "[1.0,[2.0]]", true},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {"\"1\"", "1", false},
      {"null", "null", true},
      {"true", "1", false},
      {"[1]", "[1,1]", false},
      {R"({"a":{"x":1,"y":[]}})", R"({"a":{"y":[],"x":1.0}})", true},
      {"-0.0", "0", true},
      {"\"a\"", "\"a\"", true},
      {"{}", "[]", false},
  };
  // Both directions are asked because a one-way walk over the keys of {"a":1} would find them all
  // in {"a":1,"b":2} and miss the extra one.
  for (const auto& row : rows) {
    EXPECT_EQ(same(Json::parse(row.a), Json::parse(row.b)), row.same) << row.a << " " << row.b;
    EXPECT_EQ(same(Json::parse(row.b), Json::parse(row.a)), row.same) << row.b << " " << row.a;
  }
  EXPECT_TRUE(has_type("integer", Json::parse("2.0")));
  EXPECT_TRUE(has_type("number", Json::parse("2")));
  EXPECT_FALSE(has_type("integer", Json::parse("2.5")));
  EXPECT_FALSE(has_type("Integer", Json::parse("2")));
  // Json() is null, so the empty name is refused for being no type, while "null" on the next line
  // matches.
  EXPECT_FALSE(has_type("", Json()));
  EXPECT_TRUE(has_type("null", Json()));
  EXPECT_FALSE(has_type("object", Json::array()));
}

TEST(PlanSchemaHostile, PatternsRunInLinearTime) {
  // (a+)+$ over 100 KB of "a" and a final "b": hopeless for a backtracking engine.
  const Json schema = {{"pattern", "(a+)+$"}};
  std::string text(100 * 1024, 'a');
  EXPECT_TRUE(valid(schema, text));
  // The b leaves no run of a that reaches the end, so a backtracking engine would try every way of
  // splitting the run between the two plus signs, and the number of ways doubles with each letter.
  text += 'b';
  EXPECT_FALSE(valid(schema, text));
  EXPECT_FALSE(valid(Json{{"pattern", "^(a|aa)+$"}}, text));
}

TEST(PlanSchemaHostile, DeepAndWideValuesAreBounded) {
  // A schema and value deeper than any parsed document: not valid, and no walk down the stack.
  Json value = 1;
  for (int i = 0; i < 5000; ++i) value = in_array(std::move(value));
  EXPECT_FALSE(valid(nest("items", 5000, true), value));
  Json shallow = 1;
  // 100 levels is past the 32 that check_at allows, yet valid must still answer. The integer and
  // string pair below shows that the innermost schema is really reached.
  for (int i = 0; i < 100; ++i) shallow = in_array(std::move(shallow));
  EXPECT_TRUE(valid(nest("items", 100, Json{{"type", "integer"}}), shallow));
  EXPECT_FALSE(valid(nest("items", 100, Json{{"type", "string"}}), shallow));

  // 50,000 keys against 50,000 listed properties.
  Json properties = Json::object();
  Json object = Json::object();
  // Filled as ordered_json stores them: its operator[] looks each key up one by one.
  auto& listed = properties.get_ref<Json::object_t&>();
  auto& members = object.get_ref<Json::object_t&>();
  // emplace_back does not look for repeats, so the loop itself must supply distinct keys. The
  // members run from "49999" down to "0", against the listed order; scanning the list for each key
  // would take about 1.25 billion comparisons.
  for (int i = 0; i < 50'000; ++i) {
    listed.emplace_back(std::to_string(i), Json{{"type", "integer"}});
    members.emplace_back(std::to_string(49'999 - i), i);
  }
  const Json schema = {{"properties", properties}, {"additionalProperties", false}};
  EXPECT_TRUE(valid(schema, object));
  // The same wide object as a const, its keys in the other order.
  Json reversed = Json::object();
  auto& back = reversed.get_ref<Json::object_t&>();
  for (auto it = members.rbegin(); it != members.rend(); ++it) back.emplace_back(it->first, it->second);
  EXPECT_TRUE(valid(Json{{"const", reversed}}, object));
  // The last entry of reversed is key "49999", whose value was 0. One differing member out of
  // 50,000 must be enough to fail.
  back.back().second = -1;
  EXPECT_FALSE(valid(Json{{"const", reversed}}, object));
  // "x" is not among the listed properties, so additionalProperties false has to refuse the whole
  // object.
  object["x"] = 1;
  EXPECT_FALSE(valid(schema, object));
}

}  // namespace
}  // namespace marlow::plan_schema
