// The nominations of a sound pass without a server: reading them and the command's arguments as
// the page sends them, writing them for the service, the check that keeps a bad entry from being
// sent, the batch limit read from a refusal, and the folding of chunk answers into one result.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/json.hpp"
#include "studio/sound_nominate.hpp"
#include "studio/sound_nomination.hpp"
#include "studio/sound_support.hpp"

using namespace marlow;
using studio::Nomination;

namespace {

// Feeds tables of inputs to the parts of a sound pass that need no connection and compares each
// result with an exact text, so wording, key order and the form of numbers are fixed along with
// the values. The helpers build nominations and JSON for the inputs and render outcomes as single
// strings, errors included, which lets one loop cover both success and failure. Functions that
// change their argument work on a copy of the row. The tests share nothing but constants, so they
// can run in any order.
Nomination nom(std::string id, double when, double duration, std::string description = "door slam") {
  Nomination n;
  n.id = std::move(id);
  n.when = when;
  n.duration = duration;
  n.description = std::move(description);
  return n;
}

// A result that holds a value is the bad case here: check_nominations returns the refusal, or
// nothing when the list may be sent.
std::string checked(const std::vector<Nomination>& list) {
  auto r = studio::check_nominations(list);
  return r ? r->code + ": " + r->message : "passes";
}

// Builds the whole expected text around the reason. The index counts from 0, so the third
// nomination is number 2.
std::string refused(std::size_t i, const std::string& id, const std::string& reason) {
  return "bad_nomination: Marlow did not send this pass: nomination " + std::to_string(i) + " (" + id + ") " + reason +
         ". The sound service refuses a whole batch over one bad entry, so nothing was sent.";
}

// Parsing throws on malformed text, so a mistyped row stops the test instead of being compared as
// some other value.
core::Json J(const char* text) { return core::Json::parse(text); }

// A value nesting `depth` arrays, built without recursion.
core::Json nested(std::size_t depth) {
  // Depth 1 is the empty array and each turn wraps it once more, so nested(3) is [[[]]]. The moves
  // matter: copying would walk the whole nesting on each turn.
  core::Json v = core::Json::array();
  for (std::size_t i = 1; i < depth; ++i) {
    core::Json outer = core::Json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

// Comparisons such as less than zero are false for NaN, so a range check alone would let it
// through. The rows that use it make sure it is refused by name.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

}  // namespace

// Two orders decide the text. The earliest bad nomination in the list wins, and within one the
// description is judged before the start and the start before the length. Start -1 with length 0
// and a blank description is therefore refused for its description.
TEST(NominationCheck, FirstBadNominationAndItsFirstRule) {
  struct Row {
    const char* what;
    std::vector<Nomination> list;
    std::string expect;
  };
  // The edges are as telling as the failures: start 0 and -0.0 pass, since negative zero is not
  // below zero, and so does a length of 1e-7, while a length of exactly 0 is refused. Blank means
  // Unicode white space too, such as the no-break space. In a repeated id, quotes and control
  // characters are escaped inside the quoted part, but the id in parentheses stays raw.
  const std::vector<Row> rows = {
      {"empty list", {}, "passes"},
      {"start 0, negative zero, tiny and huge numbers",
       {nom("a", 0, 1), nom("b", -0.0, 1e-7), nom("c", 1e21, 0.5)},
       "passes"},
      {"third has three blanks",
       {nom("a", 0, 1), nom("b", 1, 1), nom("c", 2, 1, "   ")},
       refused(2, "c", "has no description")},
      {"description of format and no-break spaces only",
       {nom("a", 0, 1, "\t\n\u00a0\u3000\u2028")},
       refused(0, "a", "has no description")},
      {"empty description", {nom("a", 0, 1, "")}, refused(0, "a", "has no description")},
      {"start -0.5", {nom("a", -0.5, 1)}, refused(0, "a", "starts at -0.5, which is not a place on a timeline")},
      {"start NaN", {nom("a", NaN, 1)}, refused(0, "a", "starts at NaN, which is not a place on a timeline")},
      {"start inf", {nom("a", INF, 1)}, refused(0, "a", "starts at inf, which is not a place on a timeline")},
      {"start -1e21 in full",
       {nom("a", -1e21, 1)},
       refused(0, "a", "starts at -1000000000000000000000, which is not a place on a timeline")},
      {"length 0", {nom("a", 0, 0)}, refused(0, "a", "is 0 seconds long")},
      {"length -3", {nom("a", 0, -3)}, refused(0, "a", "is -3 seconds long")},
      {"length -inf", {nom("a", 0, -INF)}, refused(0, "a", "is -inf seconds long")},
      {"length NaN", {nom("a", 0, NaN)}, refused(0, "a", "is NaN seconds long")},
      {"length -1e-7 without exponent", {nom("a", 0, -1e-7)}, refused(0, "a", "is -0.0000001 seconds long")},
      {"two rules broken: the first counts", {nom("a", -1, 0, " ")}, refused(0, "a", "has no description")},
      {"start and length both bad",
       {nom("a", -1, 0)},
       refused(0, "a", "starts at -1, which is not a place on a timeline")},
      {"repeated id",
       {nom("x", 0, 1), nom("y", 0, 1), nom("x", 3, 1)},
       refused(2, "x", "repeats the id \"x\", and the server answers per id")},
      {"repeated id with quote, backslash and control characters",
       {nom("a\"b\\c\nd\x01", 0, 1), nom("a\"b\\c\nd\x01", 1, 1)},
       refused(1, "a\"b\\c\nd\x01", "repeats the id \"a\\\"b\\\\c\\nd\\u{1}\", and the server answers per id")},
      {"ids equal but for case are different", {nom("A", 0, 1), nom("a", 0, 1)}, "passes"},
      {"the first bad one ends the check",
       {nom("a", 0, 1), nom("b", 0, 0), nom("c", 0, 1, "")},
       refused(1, "b", "is 0 seconds long")},
  };
  for (const auto& row : rows) EXPECT_EQ(checked(row.list), row.expect) << row.what;
}

// Refusals show numbers to people, so they are written without an exponent, however large or small
// the value is.
TEST(NominationCheck, NumbersInPlainDecimal) {
  // The smallest positive double, 5e-324, has its 5 in the 324th decimal place, hence 323 zeros
  // after the point.
  const std::vector<std::pair<double, std::string>> rows = {
      {-0.5, "-0.5"},      {0, "0"},
      {1e-7, "0.0000001"}, {1e21, "1000000000000000000000"},
      {0.1, "0.1"},        {-3, "-3"},
      {NaN, "NaN"},        {INF, "inf"},
      {-INF, "-inf"},      {5e-324, "0." + std::string(323, '0') + "5"},
  };
  for (const auto& [x, text] : rows) {
    EXPECT_EQ(studio::plain_number(x), text);
    // Reading the text back must give the same double, which shows that the short form loses
    // nothing. NaN is left out because it does not equal even itself.
    if (std::isfinite(x)) {
      EXPECT_EQ(std::strtod(studio::plain_number(x).c_str(), nullptr), x) << text;
    }
  }
  const std::string most = studio::plain_number(std::numeric_limits<double>::max());
  // The largest double is about 1.8e308, which takes 309 digits. The next check shows there is no
  // point, sign or exponent among them.
  EXPECT_EQ(most.size(), 309u);
  EXPECT_EQ(most.find_first_not_of("0123456789"), std::string::npos);
}

TEST(NominationLimit, NumberAfterThePhrase) {
  // The phrase is matched by case, and its first occurrence decides even when a second one has a
  // number. White space after it is skipped, Unicode kinds included, and then digits must follow
  // at once, so a colon, a minus or a stray byte means no limit. The largest 64-bit value is
  // accepted, and one more is read as none instead of wrapping to a small number.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> rows = {
      {"Too many nominations: the limit is 25", 25},
      {"the limit is 25, and the limit is 10", 25},
      {"the limit is: 25", std::nullopt},
      {"The limit is 25", std::nullopt},
      {"the limit is 0", std::nullopt},
      {"the limit is  40 nominations", 40},
      {"the limit is\u00a0\u2003\t7", 7},
      {"the limit is 007", 7},
      {"no phrase 25", std::nullopt},
      {"the limit is ", std::nullopt},
      {"the limit is the limit is 9", std::nullopt},
      {"the limit is 18446744073709551615", 18446744073709551615ull},
      {"the limit is 18446744073709551616", std::nullopt},
      {"the limit is 99999999999999999999999999", std::nullopt},
      {"the limit is -5", std::nullopt},
      {"the limit is \xff 5", std::nullopt},
      {"", std::nullopt},
  };
  // Compared as optionals, so "no limit" and a limit of 0 stay distinct. The text that names 0
  // must read as none, because a chunk of that size could make no progress.
  for (const auto& [message, limit] : rows) EXPECT_EQ(studio::limit_from_message(message), limit) << message;
  // A huge message without digits reads as none.
  EXPECT_EQ(studio::limit_from_message("the limit is " + std::string(8u << 20, ' ')), std::nullopt);
}

// What counts as strict here: missing optional members take their defaults, but a null is accepted
// for contact_type alone among the rows; for the tags and the ambient flag it is an error.
TEST(NominationRecord, ReadsObjectsAndArraysStrictly) {
  struct Row {
    const char* what;
    core::Json value;
    std::string expect;  // the record written back, or "error: ..."
  };
  // Writes back what was read, so a single comparison covers both directions and shows the
  // defaults that were filled in.
  const auto read = [](const core::Json& v) {
    auto n = Nomination::from_json(v);
    return n ? core::dump_compact(n->to_json()) : "error: " + n.error();
  };
  // Shared by the object and the four-element array rows, which shows that both spellings produce
  // the same record. The integer 2 comes back as 2.0, since times are held as doubles.
  const std::string plain =
      R"({"contact_type":null,"description":"door","duration":1.5,"id":"n1","is_ambient":false,"sound_tags":[],"when":2.0})";
  // In array form the position gives the meaning: id, when, duration, description, sound_tags,
  // contact_type, is_ambient. The first four are required, hence the range of 4 to 7. Types are
  // not converted beyond integer to float: the string "2" is no start time and the number 1 is no
  // id.
  const std::vector<Row> rows = {
      {"object, integers read as floats", J(R"({"when":2,"id":"n1","duration":1.5,"description":"door"})"), plain},
      {"array of four", J(R"(["n1",2,1.5,"door"])"), plain},
      {"array of seven", J(R"(["n1",2,1.5,"door",["wood","hard"],"impact",true])"),
       R"({"contact_type":"impact","description":"door","duration":1.5,"id":"n1","is_ambient":true,"sound_tags":["wood","hard"],"when":2.0})"},
      {"unknown members ignored, contact null",
       J(R"({"id":"n1","when":2.0,"duration":1.5,"description":"door","contact_type":null,"extra":{"x":[1]}})"), plain},
      {"array of eight", J(R"(["n1",2,1.5,"door",[],null,false,1])"),
       "error: invalid length 8, expected a nomination of 4 to 7 elements"},
      {"array of three", J(R"(["n1",2,1.5])"), "error: invalid length 3, expected a nomination of 4 to 7 elements"},
      {"missing description", J(R"({"id":"n1","when":2,"duration":1.5})"), "error: missing field `description`"},
      {"tags null", J(R"({"id":"n1","when":2,"duration":1.5,"description":"d","sound_tags":null})"),
       "error: invalid type: null, expected a sequence"},
      {"ambient null", J(R"(["n1",2,1.5,"d",[],null,null])"), "error: invalid type: null, expected a boolean"},
      {"tag not a string", J(R"(["n1",2,1.5,"d",[1]])"), "error: invalid type: integer `1`, expected a string"},
      {"when a string", J(R"(["n1","2",1.5,"d"])"), "error: invalid type: string \"2\", expected f64"},
      {"id a number", J(R"([1,2,1.5,"d"])"), "error: invalid type: integer `1`, expected a string"},
      {"not a record", J(R"("n1")"), "error: invalid type: string \"n1\", expected a nomination"},
  };
  for (const auto& row : rows) EXPECT_EQ(read(row.value), row.expect) << row.what;

  // Deep nesting where a member or a record is expected reads as an error, without recursing.
  core::Json deep_tags = J(R"(["n1",2,1.5,"d"])");
  // The fifth element holds the tags, and its first entry is an array where a string belongs.
  // Reading stops there, with nearly 100000 levels below it left untouched.
  deep_tags.push_back(nested(100000));
  EXPECT_EQ(read(deep_tags), "error: invalid type: a sequence, expected a string");
  // The outermost array has one element, so its length is refused before its content is looked at.
  EXPECT_EQ(read(nested(100000)), "error: invalid length 1, expected a nomination of 4 to 7 elements");
}

// Object and array forms are both accepted, and the members that may be left out may also be null,
// except v2_only.
TEST(NominationArgs, ReadsTheCommandArgument) {
  // Flattens the arguments into one line with "-" for what is absent, so null and missing members
  // must give the same text.
  const auto read = [](const core::Json& v) -> std::string {
    auto a = studio::NominateArgs::from_json(v);
    if (!a) return "error: " + a.error();
    return fmt::format("{} nominations, project {}, source {}, pass {}, v2_only {}", a->nominations.size(),
                       a->project ? a->project->local_id + "/" + a->project->name : "-",
                       a->source ? a->source->path : "-", a->pass.value_or("-"), a->v2_only);
  };
  // The array order is nominations, project, source, pass, v2_only, with just the first required.
  // Errors inside a member are prefixed with its name, and those inside a list entry with its
  // index; a wrong type for the nominations as a whole carries no prefix. That split tells the
  // page which entry to look at.
  const std::vector<std::pair<core::Json, std::string>> rows = {
      {J(R"({"nominations":[]})"), "0 nominations, project -, source -, pass -, v2_only false"},
      {J(R"({"nominations":[["a",0,1,"d"]],"project":{"local_id":"p1","name":"Pilot"},"source":["/m/a.mp4",12],"pass":"one","v2_only":true})"),
       "1 nominations, project p1/Pilot, source /m/a.mp4, pass one, v2_only true"},
      {J(R"({"nominations":[],"project":null,"source":null,"pass":null})"),
       "0 nominations, project -, source -, pass -, v2_only false"},
      {J(R"([[["a",0,1,"d"]], null, null, "two"])"), "1 nominations, project -, source -, pass two, v2_only false"},
      {J(R"([[], null, null, null, true])"), "0 nominations, project -, source -, pass -, v2_only true"},
      {J(R"({"nominations":[],"v2_only":null})"), "error: v2_only: invalid type: null, expected a boolean"},
      {J(R"({"project":null})"), "error: missing field `nominations`"},
      {J(R"({"nominations":null})"), "error: invalid type: null, expected a sequence"},
      {J(R"({"nominations":[{"id":"a","when":0,"duration":1}]})"), "error: nomination 0: missing field `description`"},
      {J(R"({"nominations":[],"project":{"local_id":"p1"}})"), "error: project: missing field `name`"},
      {J(R"({"nominations":[],"source":{"path":"/a","duration_s":"x"}})"),
       "error: source: invalid type: string \"x\", expected f64"},
      {J(R"({"nominations":[],"pass":7})"), "error: pass: invalid type: integer `7`, expected a string"},
      {J(R"([])"), "error: invalid length 0, expected nomination arguments of 1 to 5 elements"},
      {J(R"([[],null,null,null,false,1])"),
       "error: invalid length 6, expected nomination arguments of 1 to 5 elements"},
      {J("3"), "error: invalid type: integer `3`, expected nomination arguments"},
  };
  for (const auto& [value, expect] : rows) EXPECT_EQ(read(value), expect) << value.dump();

  // A hundred thousand nominations read; one deep value among them is an error naming it.
  core::Json many = core::Json::object();
  many["nominations"] = core::Json::array();
  // The arrays hold four elements with the counter as id and start, so the list is large but each
  // entry is valid.
  for (int i = 0; i < 100000; ++i) many["nominations"].push_back(core::Json::array({std::to_string(i), i, 1, "d"}));
  EXPECT_EQ(read(many), "100000 nominations, project -, source -, pass -, v2_only false");
  // Replacing the last entry puts the error behind 99999 good ones, so the reported index shows
  // that reading went through the list in order.
  many["nominations"][99999] = nested(100000);
  EXPECT_EQ(read(many), "error: nomination 99999: invalid length 1, expected a nomination of 4 to 7 elements");
}

// merge_v2 folds a later chunk's answer into the first one's. Members it does not know stay as the
// first answer had them.
TEST(NominationMerge, ChunkAnswersFoldIntoOne) {
  struct Row {
    const char* what;
    core::Json merged, next;
    std::string expect;
  };
  // In the first row 2 + 3 gives count 5 and 1 + 2 gives matched 3. Warnings already held are not
  // cleaned up, so both copies of "w1" stay, while new ones are added if not yet present: {"x":1}
  // goes in once. In the second row -4 and 1.5 count as 0, and adding the largest 64-bit value to
  // 0 still fits. Counts are written even when neither side had one.
  const std::vector<Row> rows = {
      {"picks appended, counts summed, warnings kept once, fake carried",
       J(R"({"count":2,"matched":1,"nominator":"llm","picks":[{"id":"a"}],"route":"v2","warnings":["w1","w1"]})"),
       J(R"({"count":3,"matched":2,"nominator":"fake","picks":[{"id":"b"}],"warnings":["w1",{"x":1},"w2",{"x":1}]})"),
       R"({"count":5,"matched":3,"nominator":"fake","picks":[{"id":"a"},{"id":"b"}],"route":"v2","warnings":["w1","w1",{"x":1},"w2"]})"},
      {"counts that are not counts read as 0; nominator other than fake kept",
       J(R"({"count":-4,"matched":"7","nominator":"llm","picks":[]})"),
       J(R"({"count":1.5,"matched":18446744073709551615,"nominator":"other","picks":"no"})"),
       R"({"count":0,"matched":18446744073709551615,"nominator":"llm","picks":[]})"},
      {"no warnings anywhere: none written", J(R"({"a":1})"), J(R"({"warnings":[]})"),
       R"({"a":1,"count":0,"matched":0})"},
      {"merged warnings not a list: replaced by next's", J(R"({"warnings":"x"})"), J(R"({"warnings":["y"]})"),
       R"({"count":0,"matched":0,"warnings":["y"]})"},
      {"next not an object: dropped", J(R"({"count":1})"), J(R"([1,2])"), R"({"count":1})"},
      {"merged not an object: kept", J(R"([1])"), J(R"({"count":1})"), R"([1])"},
  };
  for (auto row : rows) {
    // The first argument is changed in place, which is why the loop copies the row.
    studio::merge_v2(row.merged, row.next);
    EXPECT_EQ(core::dump_compact(row.merged), row.expect) << row.what;
  }
}

TEST(NominationMerge, StoppingShortAndLatePicks) {
  // What has no answer when the pass stops. It may be longer than the chunk that failed, since
  // chunks still unsent are in it too.
  const std::vector<Nomination> rest = {nom("c", 4, 1.5), nom("d", 6, 2)};
  const std::string late_c =
      R"({"duration":1.5,"id":"c","placement":null,"sound":null,"status":"unanswered","when":4.0})";
  // Late picks take id, start and duration from the nomination and leave sound and placement null,
  // so they have a shape the page can read like an answered one.
  const std::string late_d =
      R"({"duration":2.0,"id":"d","placement":null,"sound":null,"status":"unanswered","when":6.0})";
  struct Row {
    const char* what;
    core::Json merged;
    studio::Refusal why;
    std::string expect;
  };
  // The range describes the failed request alone, here the single nomination 3, while "unanswered"
  // below counts both nominations left over.
  const std::string stopped = "The request for nominations 3 to 3 of 4 did not come back, so Marlow stopped asking.";
  // The refusal's code chooses the detail: "offline" gets a fixed sentence and drops the refusal's
  // own text, "server" passes on the message with its outer white space removed, and "v2_absent"
  // adds nothing. When picks is not a list it is kept and no late picks are added, yet the count
  // of 2 is still written.
  const std::vector<Row> rows = {
      {"dropped connection",
       J(R"({"count":2,"picks":[]})"),
       {"offline", "gone"},
       R"({"count":2,"partial":true,"picks":[)" + late_c + "," + late_d +
           R"(],"stopped":{"answered":2,"chunk_from":3,"chunk_to":3,"message":")" + stopped +
           R"( The connection dropped.","reason":"offline"},"unanswered":2})"},
      {"server message trimmed",
       J(R"({"picks":"none"})"),
       {"server", " \u00a0Bad gateway\n"},
       R"({"partial":true,"picks":"none","stopped":{"answered":2,"chunk_from":3,"chunk_to":3,"message":")" + stopped +
           R"( Bad gateway","reason":"server"},"unanswered":2})"},
      {"other codes carry no detail",
       J(R"({})"),
       {"v2_absent", "no route"},
       R"({"partial":true,"stopped":{"answered":2,"chunk_from":3,"chunk_to":3,"message":")" + stopped +
           R"(","reason":"v2_absent"},"unanswered":2})"},
      {"not an object: left as it is", J(R"([1])"), {"offline", ""}, "[1]"},
  };
  for (auto row : rows) {
    // With 2, 3 and 4 the result must say 2 answered and nominations 3 to 3 of 4.
    studio::stop_short(row.merged, rest, row.why, 2, 3, 4);
    EXPECT_EQ(core::dump_compact(row.merged), row.expect) << row.what;
    EXPECT_TRUE(testkit::keys_sorted(row.merged)) << row.what;
  }
}

// The pipeline's progress answer has another shape, and picks_from_processing brings it into the
// form the desktop route uses.
TEST(NominationPipeline, PicksFromTheProgressAnswer) {
  struct Row {
    const char* what;
    core::Json progress;
    std::string picks, existing;
  };
  // In the first event the duration is 3.5 - 1 = 2.5; in the second the end lies before the start,
  // 4 - 5, and the result is held at 0. The event_id is preferred to the id, which serves when the
  // former is missing, and description_event goes before description. Timeline times become
  // doubles while the audio times keep their form, so 1 turns into 1.0 but 3 stays 3. A sound
  // other than null means "ok", whatever its type. An event that is not an object still yields a
  // pick, so the count matches the events.
  const std::vector<Row> rows = {
      {"matched and unmatched events",
       J(R"({"events":[{"event_id":7,"id":"x","timeline_start_time":1,"timeline_end_time":3.5,"description_event":"knock","description":"k","selected_sound":{"audio_start_time":0.5,"audio_end_time":3,"url":"u"}},
                        {"id":"e2","timeline_start_time":5.0,"timeline_end_time":4,"description":"wind","selected_sound":null}],"existing_audio":{"tracks":2}})"),
       R"([{"description":"knock","duration":2.5,"event_id":7,"id":7,"placement":{"audio_end_time":3,"audio_start_time":0.5,"timeline_end_time":3.5,"timeline_start_time":1.0},"sound":{"audio_start_time":0.5,"audio_end_time":3,"url":"u"},"status":"ok","when":1.0},)"
       R"({"description":"wind","duration":0.0,"event_id":"e2","id":"e2","placement":{"audio_end_time":null,"audio_start_time":null,"timeline_end_time":4.0,"timeline_start_time":5.0},"sound":null,"status":"no_match","when":5.0}])",
       R"({"tracks":2})"},
      {"events of the wrong shapes", J(R"({"events":[1,{"timeline_start_time":"3","selected_sound":"s"}]})"),
       R"([{"description":null,"duration":0.0,"event_id":null,"id":null,"placement":{"audio_end_time":null,"audio_start_time":null,"timeline_end_time":0.0,"timeline_start_time":0.0},"sound":null,"status":"no_match","when":0.0},)"
       R"({"description":null,"duration":0.0,"event_id":null,"id":null,"placement":{"audio_end_time":null,"audio_start_time":null,"timeline_end_time":0.0,"timeline_start_time":0.0},"sound":"s","status":"ok","when":0.0}])",
       "null"},
      {"events not a list", J(R"({"events":{"a":1},"existing_audio":false})"), "[]", "false"},
      {"not an object", J("[1,2]"), "[]", "null"},
  };
  for (const auto& row : rows) {
    const auto out = studio::picks_from_processing(row.progress);
    EXPECT_EQ(core::dump_compact(out.picks), row.picks) << row.what;
    // The existing audio is passed on as it came, so false stays false, and a missing member
    // becomes null.
    EXPECT_EQ(core::dump_compact(out.existing_audio), row.existing) << row.what;
  }
}
