// The frame describer's records: shots read from a shots payload, the addresses that name
// records, frame records as they are kept and read back, the answer check, the payload, and this
// machine's conditions read from a sysfs tree the test lays out.
#include <gtest/gtest.h>

#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "analysis/perception_spine.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "models/plan_schema.hpp"
#include "analysis/frame_describer.hpp"
#include "support/testkit.hpp"

using namespace marlow;
namespace fs = std::filesystem;
using core::Json;
using frame_describer::Shot;

namespace {

// 64 lower-case letters, the shape of a SHA-256 in hex. The key, record and payload tests pass it
// as the address their records hang on, so no media file has to be hashed.
const std::string SHA(64, 'a');

// The rows pin how shots_of turns a list of cuts into spans: times are rounded and sorted, a cut
// ends the shot before it and opens the one that carries its id, and the duration closes the last.
// A span that starts at 0 without a cut there is named sh0. Spans of no length are left out.
TEST(EyesShots, ShotsBetweenTheBoundaries) {
  struct Row {
    const char* name;
    const char* payload;
    std::int64_t duration;
    std::vector<Shot> shots;
  };
  // Worked from the row "out of order": cuts c at 2000 and b at 1000 sort to 1000, 2000, which
  // with the duration 3000 gives sh0 0-1000, b 1000-2000 and c 2000-3000. With two cuts at 1000, x
  // would span 1000-1000 and is dropped, so y names what follows. A cut with a missing or non-text
  // id, or a time written as text, is passed over while the rest of the list is still read.
  const std::vector<Row> rows = {
      {"boundaries at 0 and at the duration",
       R"({"boundaries":[{"id":"a","t_ms":0},{"id":"b","t_ms":1000},{"id":"c","t_ms":3000}]})",
       3000,
       {{"a", 0, 1000}, {"b", 1000, 3000}}},
      {"out of order",
       R"({"boundaries":[{"id":"c","t_ms":2000},{"id":"b","t_ms":1000}]})",
       3000,
       {{"sh0", 0, 1000}, {"b", 1000, 2000}, {"c", 2000, 3000}}},
      {"equal times keep their order; the first opens an empty shot",
       R"({"boundaries":[{"id":"x","t_ms":1000},{"id":"y","t_ms":1000}]})",
       2000,
       {{"sh0", 0, 1000}, {"y", 1000, 2000}}},
      {"1234.5 rounds away from zero",
       R"({"boundaries":[{"id":"b","t_ms":1234.5}]})",
       2000,
       {{"sh0", 0, 1235}, {"b", 1235, 2000}}},
      {"past the duration closes the last shot there",
       R"({"boundaries":[{"id":"b","t_ms":5000}]})",
       3000,
       {{"sh0", 0, 3000}}},
      {"1e300 saturates",
       R"({"boundaries":[{"id":"b","t_ms":1e300},{"id":"c","t_ms":500}]})",
       3000,
       {{"sh0", 0, 500}, {"c", 500, 3000}}},
      {"negative times are skipped",
       R"({"boundaries":[{"id":"n","t_ms":-40},{"id":"b","t_ms":500}]})",
       1000,
       {{"sh0", 0, 500}, {"b", 500, 1000}}},
      {"no id, a number id, a text time",
       R"({"boundaries":[{"t_ms":100},{"id":7,"t_ms":200},{"id":"s","t_ms":"300"}]})",
       1000,
       {{"sh0", 0, 1000}}},
      {"boundaries not an array", R"({"boundaries":{"id":"b","t_ms":1}})", 1000, {{"sh0", 0, 1000}}},
      {"a duration of 0", R"({"boundaries":[]})", 0, {}},
      {"a negative duration", R"({"boundaries":[{"id":"b","t_ms":10}]})", -5, {}},
  };
  for (const Row& row : rows) {
    auto doc = core::parse_json(row.payload);
    // Stops the test here, because the next line dereferences the parsed document.
    ASSERT_TRUE(doc) << row.name;
    EXPECT_EQ(frame_describer::shots_of(*doc, row.duration), row.shots) << row.name;
  }
  // The frame of a shot lies at its middle, in whole milliseconds: (1000 + 2001) / 2 is 1500.5,
  // and the half is dropped.
  EXPECT_EQ((Shot{"a", 1000, 2001}.frame_ms()), 1500);
  // 1e400 is past every double: such a payload is not read as JSON at all (a run refuses it as
  // unreadable), and its address is that of its text.
  const std::string beyond = R"({"boundaries":[{"id":"b","t_ms":1e400}]})";
  EXPECT_FALSE(core::parse_json(beyond));
  EXPECT_EQ(frame_describer::shots_address(beyond), perception_spine::transcript_address(beyond));
}

// The address is a hash over the rounded, sorted cut times joined by commas. Ids, scores and other
// keys stay out of it, so a shots payload that merely renames its cuts keeps the address and
// whatever is stored under it.
TEST(EyesShots, TheAddressFollowsTheSortedCutsAlone) {
  const auto addr = [](const char* s) { return frame_describer::shots_address(s); };
  const char* base = R"({"boundaries":[{"id":"a","t_ms":1000,"score":0.4},{"id":"b","t_ms":2000}]})";
  // Here the cuts come in the other order with other ids, and 999.6 rounds to 1000, so the joined
  // text is again "1000,2000".
  EXPECT_EQ(addr(base), addr(R"({"frames":9,"boundaries":[{"id":"q","t_ms":2000},{"id":"r","t_ms":999.6}]})"));
  EXPECT_EQ(addr(base), perception_spine::transcript_address("1000,2000"));
  // One millisecond on one cut is enough to move the address.
  EXPECT_NE(addr(base), addr(R"({"boundaries":[{"id":"a","t_ms":1000},{"id":"b","t_ms":2001}]})"));
  EXPECT_EQ(addr(R"({"boundaries":[]})"), perception_spine::transcript_address(""));
  // Text that does not parse has no cuts to join, so the raw text is hashed instead.
  EXPECT_EQ(addr("not json"), perception_spine::transcript_address("not json"));
}

TEST(EyesIdentity, AddressesAndKeys) {
  const std::string m = frame_describer::model_address();
  // 25 characters are two halves of 12 with the dot between them at index 12.
  EXPECT_EQ(m.size(), 25u);
  EXPECT_EQ(m[12], '.');
  const std::string frame_rules = frame_describer::rules_address(false);
  const std::string track_rules = frame_describer::rules_address(true);
  EXPECT_EQ(frame_rules.substr(0, 3), "d1.");
  // The prefix "d1." and 12 hash characters.
  EXPECT_EQ(frame_rules.size(), 15u);
  EXPECT_NE(frame_rules, track_rules);

  // The rules text is the empty-image request, the frame size and the frame choice: a change of
  // any of them moves both addresses. Worked out here from the request body itself.
  Json body = frame_describer::request_body("");
  // The request puts a data: prefix before the image text. Clearing the url takes that prefix out
  // too, so the hashed text holds nothing of an image.
  body["messages"][0]["content"][0]["image_url"]["url"] = "";
  // Sorting the keys makes the text independent of the order in which the body was put together;
  // without that, a harmless reordering would move the addresses.
  const std::string rules = *core::sorted_compact(body) + "|1280|mid";
  const std::string rules12 = perception_spine::transcript_address(rules).substr(0, 12);
  EXPECT_EQ(frame_rules, "d1." + rules12);
  // The track address is hashed over the 12 characters of the frame rules followed by the track's
  // own numbers. A change to the frame rules therefore moves the track address as well, while a
  // change to the track numbers leaves the frame address, and the frame records kept under it, as
  // they were.
  EXPECT_EQ(track_rules, "d1." + perception_spine::transcript_address(rules12 + "|4|2|32x18x3|3").substr(0, 12));

  const std::string shots = R"({"boundaries":[{"id":"b","t_ms":10}]})";
  const auto params = frame_describer::track_params(shots);
  // The track carries the track rules and the address of its shots, so new cuts give a new track.
  EXPECT_EQ(params, (std::map<std::string, std::string>{{"e", frame_describer::RUNTIME_LABEL},
                                                        {"m", m},
                                                        {"p", track_rules},
                                                        {"sh", frame_describer::shots_address(shots)}}));

  auto key = frame_describer::frame_key(SHA, 1500);
  ASSERT_TRUE(key);
  // A frame key is built from the frame rules and its time alone, without the shots. The same
  // millisecond reached through other cuts therefore finds the record that is already there.
  EXPECT_EQ(
      *key,
      *perception_spine::entry_key(
          SHA, "descriptions", "1",
          {{"at", "1500"}, {"e", frame_describer::RUNTIME_LABEL}, {"m", m}, {"p", frame_rules}, {"part", "frame"}}));
  // The sign is part of the key: -1500 and 1500 must not share a record.
  EXPECT_NE(*frame_describer::frame_key(SHA, -1500), *key);
  // The smallest 64-bit value has no positive counterpart, so code that wrote the digits by
  // negating it would overflow. A key must come back here too.
  EXPECT_TRUE(frame_describer::frame_key(SHA, std::numeric_limits<std::int64_t>::min()));
}

TEST(EyesIdentity, TheRuntimeLabelIsTheShippedServer) {
  // ENGINE is the text written into records and RUNTIME_LABEL the part that goes into keys. They
  // have to name the same build, or records would be filed under one runtime and signed with
  // another.
  EXPECT_EQ(std::string(frame_describer::ENGINE), std::string("llama.cpp ") + frame_describer::RUNTIME_LABEL);
#ifdef REAL_LLAMA_SERVER
  auto version = testkit::run({REAL_LLAMA_SERVER, "--version"});
  // Both output streams are searched together, so it does not matter on which one the program
  // prints its version.
  EXPECT_NE((version.out + version.err).find(std::string("commit ") + frame_describer::RUNTIME_LABEL),
            std::string::npos)
      << version.out << version.err;
#else
  // The comparison of the two labels above has already run by now; what is skipped is asking the
  // program itself.
  GTEST_SKIP() << "llama-server is not built here";
#endif
}

// A record has three parts, fails, thumb and desc, and read_frame judges them one by one: a part
// that does not hold up is left out and the others are kept. Rows write raw text straight into the
// store, which lets them hold records that write_frame would not produce.
TEST(EyesRecords, FrameRecordsReadBackPartByPart) {
  testkit::ScopedHome home;
  const fs::path root = home.home() / "cache";
  const std::string key = *frame_describer::frame_key(SHA, 500);
  // A thumb is 32 x 18 x 3 = 1,728 bytes, and two hex digits for a byte make 3,456 characters.
  const std::string thumb_hex = std::string(3456, 'a');
  const Json desc{{"summary", "a red wall"},
                  {"people_count", 0},
                  {"action", ""},
                  {"setting", "room"},
                  {"visible_text", Json::array()}};
  struct Row {
    const char* name;
    std::string value;
    bool thumb;
    bool desc;
    std::uint64_t fails;
  };
  // A thumb must have exactly 3,456 hex digits, in either case; 3,454 and 3,458 are both even and
  // still refused. A count that is negative, a fraction or a text reads as 0 and does not take the
  // thumb beside it down.
  const std::vector<Row> rows = {
      {"whole", Json{{"fails", 1}, {"thumb", thumb_hex}, {"desc", desc}}.dump(), true, true, 1},
      {"thumb of 3,454 characters", Json{{"fails", 2}, {"thumb", std::string(3454, 'a')}}.dump(), false, false, 2},
      {"thumb of 3,458 characters", Json{{"thumb", std::string(3458, 'a')}}.dump(), false, false, 0},
      {"thumb with a non-hex pair", Json{{"thumb", "zz" + std::string(3454, 'a')}}.dump(), false, false, 0},
      {"thumb in upper case", Json{{"thumb", std::string(3456, 'A')}}.dump(), true, false, 0},
      {"desc breaking the schema", Json{{"desc", Json{{"summary", "x"}}}}.dump(), false, false, 0},
      {"fails negative", Json{{"fails", -1}, {"thumb", thumb_hex}}.dump(), true, false, 0},
      {"fails a fraction", Json{{"fails", 1.5}}.dump(), false, false, 0},
      {"fails a text", Json{{"fails", "3"}}.dump(), false, false, 0},
      {"not an object", "[1,2]", false, false, 0},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(perception_spine::kv_write(root, "perception", key, row.value)) << row.name;
    auto frame = frame_describer::read_frame(root, key);
    // A frame comes back even when none of its parts survived, as with "[1,2]", which is valid
    // JSON without any of the keys.
    ASSERT_TRUE(frame) << row.name;
    EXPECT_EQ(frame->thumb.has_value(), row.thumb) << row.name;
    EXPECT_EQ(frame->desc.has_value(), row.desc) << row.name;
    EXPECT_EQ(frame->fails, row.fails) << row.name;
  }
  // Text that does not parse is a different case from a record with bad parts: there is no frame
  // at all, the same answer as for a key that was not written.
  for (const char* unreadable : {"not json", "[[[[[[[[[["}) {
    ASSERT_TRUE(perception_spine::kv_write(root, "perception", key, unreadable));
    EXPECT_FALSE(frame_describer::read_frame(root, key)) << unreadable;
  }
  EXPECT_FALSE(frame_describer::read_frame(root, *frame_describer::frame_key(SHA, 501)));

  frame_describer::Frame frame;
  frame.fails = 2;
  frame.thumb = std::string(frame_describer::THUMB_BYTES, '\x7f');
  // The description goes through the check first, so what is written is already in the form that
  // reading back gives, and the two can be compared directly.
  frame.desc = frame_describer::checked(desc);
  frame_describer::write_frame(root, key, frame);
  auto back = frame_describer::read_frame(root, key);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->fails, 2u);
  EXPECT_EQ(back->thumb, frame.thumb);
  EXPECT_EQ(back->desc, frame.desc);
  const Json stored = Json::parse(*perception_spine::kv_read(root, "perception", key));
  // The byte 0x7f is stored as the digits "7f", so two bytes give "7f7f".
  EXPECT_EQ(stored["thumb"].get<std::string>().substr(0, 4), "7f7f");

  // A folder where the record would be: the write is dropped, nothing is thrown or left half.
  const fs::path place = perception_spine::entry_path(root, "perception", key);
  // The file of the round trip has to go first, because a folder cannot be made at a path that a
  // file holds.
  fs::remove(place);
  fs::create_directories(place);
  frame_describer::write_frame(root, key, frame);
  EXPECT_TRUE(fs::is_directory(place));
  EXPECT_FALSE(frame_describer::read_frame(root, key));
}

TEST(EyesAnswers, TheCheckNormalises) {
  // Builds a valid answer and lays the patch over it: a null value removes the key, another value
  // replaces or adds it. So {"people_count": null} leaves four keys, {"mood": "calm"} makes six,
  // and an empty patch gives the plain answer.
  const auto answer = [](Json patch) {
    Json a{{"summary", "A red wall."},
           {"people_count", 2},
           {"action", " talking "},
           {"setting", "studio"},
           {"visible_text", Json::array()}};
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      if (it->is_null()) a.erase(it.key());
      else a[it.key()] = *it;
    }
    return a;
  };
  struct Row {
    const char* name;
    Json answer;
    std::optional<Json> desc;
  };
  // An accepted answer comes back trimmed, with " talking " as "talking" and empty texts dropped
  // from the list. An answer that breaks a rule is refused whole, not repaired: a number among the
  // texts costs the entire answer, and three blanks do not count as a summary.
  const std::vector<Row> rows = {
      {"plain", answer({}),
       Json{{"action", "talking"},
            {"people_count", 2},
            {"setting", "studio"},
            {"summary", "A red wall."},
            {"visible_text", Json::array()}}},
      {"texts trimmed, empty dropped", answer({{"visible_text", Json::array({" A ", "", "B"})}}),
       Json{{"action", "talking"},
            {"people_count", 2},
            {"setting", "studio"},
            {"summary", "A red wall."},
            {"visible_text", Json::array({"A", "B"})}}},
      {"a number among the texts", answer({{"visible_text", Json::array({"A", 3})}}), std::nullopt},
      {"summary of blanks", answer({{"summary", "   "}}), std::nullopt},
      {"summary of 201 characters", answer({{"summary", std::string(201, 's')}}), std::nullopt},
      {"an extra key", answer({{"mood", "calm"}}), std::nullopt},
      {"people_count missing", answer({{"people_count", nullptr}}), std::nullopt},
      {"people_count 51", answer({{"people_count", 51}}), std::nullopt},
      {"people_count 2.5", answer({{"people_count", 2.5}}), std::nullopt},
      {"13 texts", answer({{"visible_text", Json(std::vector<std::string>(13, "t"))}}), std::nullopt},
      {"not an object", Json::array(), std::nullopt},
  };
  for (const Row& row : rows) {
    auto got = frame_describer::checked(row.answer);
    EXPECT_EQ(got.has_value(), row.desc.has_value()) << row.name;
    // Both sides are dereferenced below, so this is entered when both exist; a difference in
    // presence was already reported above.
    if (got && row.desc) {
      // Compared as sorted text, so the order in which keys were added plays no part.
      EXPECT_EQ(*core::sorted_compact(*got), *core::sorted_compact(*row.desc)) << row.name;
    }
  }
  EXPECT_FALSE(plan_schema::check_at(frame_describer::schema(), 0));
}

TEST(EyesAnswers, TheRequestBody) {
  const Json body = frame_describer::request_body("\xff\xd8\xff");
  // Three bytes fill four base64 characters exactly: ff d8 ff becomes "/9j/" with no padding.
  EXPECT_EQ(body["messages"][0]["content"][0]["image_url"]["url"], "data:image/jpeg;base64,/9j/");
  // The prompt's length is pinned because its wording is part of the hashed rules: editing it
  // gives new addresses, and records kept under the old ones are no longer found.
  EXPECT_EQ(body["messages"][0]["content"][1]["text"].get<std::string>().size(), 300u);
  const std::string text = *core::sorted_compact(body);
  // Searching in the sorted text pins neighbours as well as values: no key may slip in between
  // id_slot and max_tokens.
  EXPECT_NE(text.find(R"("id_slot":1,"max_tokens":1280,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("repeat_penalty":1.1,"response_format":{"json_schema":{"name":"frame",)"), std::string::npos);
  // Temperature 0 and top_k 1 keep the likeliest token at each step, and the seed is fixed, so
  // that the answer depends on the frame and not on chance.
  EXPECT_NE(text.find(R"("seed":1,"stream":false,"temperature":0,"top_k":1})"), std::string::npos) << text;
}

// A payload is complete once no shot is left open. Described, thinned and given-up shots are
// settled; a failure that may be tried again, or a shot with no outcome, keeps it incomplete. The
// count covers described shots alone.
TEST(EyesPayload, CompletenessAndLists) {
  const std::vector<Shot> shots = {{"sh0", 0, 1000}, {"b", 1000, 2000}, {"c", 2000, 3000}, {"d", 3000, 4000}};
  const Json desc = *frame_describer::checked(
      Json{{"summary", "wall"}, {"people_count", 0}, {"action", ""}, {"setting", ""}, {"visible_text", Json::array()}});
  using frame_describer::Failed;
  using frame_describer::Outcome;
  using frame_describer::Thinned;
  struct Row {
    const char* name;
    std::vector<Shot> shots;
    // Keyed by the shot's index; an index that is absent means nothing has happened to that shot
    // yet.
    std::map<std::size_t, Outcome> outcomes;
    bool complete;
    std::size_t count;
    // Null here means that the number of entries is checked and not what they say.
    Json thinned;
    Json failed;
  };
  // In the thinned chain, shot 2 points at shot 1, which points at shot 0. The list names the end
  // of the chain, so c is like sh0 and not like b, which has no record of its own to look up.
  // Failed shots are listed whether given up or not; the difference shows in the completeness
  // alone.
  const std::vector<Row> rows = {
      {"no shots", {}, {}, true, 0, Json::array(), Json::array()},
      {"shots, no outcomes", shots, {}, false, 0, Json::array(), Json::array()},
      {"all described", shots, {{0, desc}, {1, desc}, {2, desc}, {3, desc}}, true, 4, Json::array(), Json::array()},
      {"a chain of thinned ends at the described shot",
       shots,
       {{0, desc}, {1, Thinned{0}}, {2, Thinned{1}}, {3, Failed{true}}},
       true,
       1,
       Json::array({Json{{"like", "sh0"}, {"shot", "b"}}, Json{{"like", "sh0"}, {"shot", "c"}}}),
       Json::array({"d"})},
      {"a failure not given up",
       shots,
       {{0, desc}, {1, desc}, {2, desc}, {3, Failed{false}}},
       false,
       3,
       Json::array(),
       Json::array({"d"})},
      {"one shot without an outcome", shots, {{0, desc}, {1, desc}, {3, desc}}, false, 3, Json::array(), Json::array()},
      // Two shots thinned against each other (a damaged run's memory): followed a bounded number of
      // steps, both listed; which of them each names is not the point.
      {"a thinned loop stays bounded",
       shots,
       {{0, Thinned{1}}, {1, Thinned{0}}, {2, desc}, {3, desc}},
       true,
       2,
       Json(),
       Json::array()},
  };
  for (const Row& row : rows) {
    auto [text, complete] = frame_describer::payload(SHA, row.shots, row.outcomes);
    EXPECT_EQ(complete, row.complete) << row.name;
    // The flag is asked for a second time from the text alone, since a stored payload is read back
    // without the outcomes it came from.
    EXPECT_EQ(frame_describer::is_complete(text), row.complete) << row.name;
    const Json doc = Json::parse(text);
    EXPECT_EQ(doc["count"], row.count) << row.name;
    EXPECT_EQ(doc["records"].size(), row.count) << row.name;
    EXPECT_EQ(doc["shots"], row.shots.size()) << row.name;
    if (row.thinned.is_null()) {
      EXPECT_EQ(doc["thinned"].size(), 2u) << row.name;
    } else {
      EXPECT_EQ(doc["thinned"], row.thinned) << row.name;
    }
    EXPECT_EQ(doc["failed"], row.failed) << row.name;
    // Sorting the parsed document again must give the same bytes, which keeps equal contents equal
    // as text.
    EXPECT_EQ(*core::sorted_compact(doc), text) << row.name << ": written sorted and compact";
  }
  // With an outcome for index 1 alone, the first record belongs to shot b: records follow the
  // described shots, not the shot indexes.
  auto [text, complete] = frame_describer::payload(SHA, shots, {{1, desc}});
  const Json record = Json::parse(text)["records"][0];
  // The evidence is the shot's id and its frame, f1500 being the middle of 1000 and 2000.
  EXPECT_EQ(record["evidence"], Json::array({"b", "f1500"}));
  EXPECT_EQ(record["span"], (Json{{"t0_ms", 1000}, {"t1_ms", 2000}}));
  // The id hashes the media, the model, the frame rules and the frame time, so describing the same
  // frame again under the same rules gives the same id.
  const std::string id_text =
      fmt::format("{}|{}|{}|1500", SHA, frame_describer::model_address(), frame_describer::rules_address(false));
  EXPECT_EQ(record["id"], "i1-" + perception_spine::transcript_address(id_text).substr(0, 12));
  EXPECT_EQ(record["by"]["engine"], frame_describer::ENGINE);
  EXPECT_EQ(record["value"], desc);
}

// ---- the machine ----

struct SysTree {
  fs::path root;
  // Files in sysfs end with a line break, so one is added here and the readers have to cope with
  // it.
  void put(const std::string& rel, const std::string& text) { testkit::write_file(root / rel, text + "\n"); }
};

TEST(EyesMachine, HeatAndPowerFromTheTree) {
  testkit::ScopedHome home;
  struct Row {
    const char* name;
    std::function<void(SysTree&)> lay;
    bool hot;
    // Nothing means that the tree does not tell, which is kept apart from a plain no.
    std::optional<bool> on_ac;
  };
  // Lays one thermal zone with a single trip point. Temperatures are in thousandths of a degree
  // Celsius, as the kernel writes them: "45000" is 45 degrees.
  const auto zone = [](SysTree& t, int n, const char* temp, const char* type, const char* trip) {
    const std::string z = fmt::format("thermal/thermal_zone{}/", n);
    t.put(z + "temp", temp);
    t.put(z + "trip_point_0_type", type);
    t.put(z + "trip_point_0_temp", trip);
  };
  // Heat counts when a zone has reached a passive, hot or critical trip point, equality included;
  // one such zone is enough. On the power side, a missing power_supply folder leaves the answer
  // open, while a folder without a battery of the machine's own means mains.
  const std::vector<Row> rows = {
      {"nothing at all", [](SysTree&) {}, false, std::nullopt},
      {"cool, on mains",
       [&](SysTree& t) {
         zone(t, 0, "45000", "passive", "90000");
         t.put("power_supply/AC/type", "Mains");
         t.put("power_supply/AC/online", "1");
         t.put("power_supply/BAT0/type", "Battery");
       },
       false, true},
      {"at a passive trip, on battery",
       [&](SysTree& t) {
         zone(t, 0, "90000", "passive", "90000");
         t.put("power_supply/AC/type", "Mains");
         t.put("power_supply/AC/online", "0");
         t.put("power_supply/BAT0/type", "Battery");
       },
       true, false},
      {"past an active trip only: not hot, no battery",
       [&](SysTree& t) {
         // 95 degrees is well past the trip at 60, but an active trip is where a fan starts, not
         // where the machine is too hot.
         zone(t, 0, "95000", "active", "60000");
         // The folder is made although it stays empty: without it the expected answer would be
         // unknown instead of mains.
         fs::create_directories(t.root / "power_supply");
       },
       false, true},
      {"critical in a second zone",
       [&](SysTree& t) {
         zone(t, 0, "30000", "hot", "80000");
         zone(t, 1, "120000", "critical", "110000");
       },
       true, std::nullopt},
      {"a device's battery (a mouse) is not the machine's",
       [&](SysTree& t) {
         t.put("power_supply/hidpp_battery_0/type", "Battery");
         t.put("power_supply/hidpp_battery_0/scope", "Device");
       },
       false, true},
      {"a FIFO and a folder where files are",
       [&](SysTree& t) {
         fs::create_directories(t.root / "thermal/thermal_zone0");
         // Opening a FIFO for reading normally blocks until a writer comes, so a reader that
         // opened it like a plain file would hang the test. A failed assertion here leaves this
         // lambda, not the whole test.
         ASSERT_EQ(::mkfifo((t.root / "thermal/thermal_zone0/temp").c_str(), 0600), 0);
         fs::create_directories(t.root / "power_supply/AC/type");
         t.put("power_supply/AC/online", "1");
       },
       false, true},
      {"huge and hostile numbers",
       [&](SysTree& t) {
         // Neither 5,000 digits nor the 23 in the next zone fit in 64 bits; they must not wrap
         // round or be cut down to a value that counts as hot. The temporary string lives until
         // the call returns, so the pointer stays valid.
         zone(t, 0, std::string(5000, '9').c_str(), "critical", "1");
         zone(t, 1, "99999999999999999999999", "critical", "1");
         // As numbers, -5 is above -10, yet the row expects no heat from it.
         zone(t, 2, "-5", "critical", "-10");
         zone(t, 3, "nan", "critical", "inf");
       },
       false, std::nullopt},
      {"zone folders are links, as in sysfs; a dangling one is passed over",
       [&](SysTree& t) {
         t.put("devices/z/temp", "100000");
         t.put("devices/z/trip_point_0_type", "hot");
         t.put("devices/z/trip_point_0_temp", "90000");
         fs::create_directories(t.root / "thermal");
         // The target is not created, so this zone cannot be read, and the search must go on to
         // the next one, which is hot.
         fs::create_directory_symlink(t.root / "devices/gone", t.root / "thermal/thermal_zone0");
         fs::create_directory_symlink(t.root / "devices/z", t.root / "thermal/thermal_zone1");
       },
       true, std::nullopt},
  };
  int n = 0;
  for (const Row& row : rows) {
    // A fresh root for each row, so that files laid by one are not seen by the next.
    SysTree t{home.home() / fmt::format("sys{}", n++)};
    fs::create_directories(t.root);
    row.lay(t);
    EXPECT_EQ(frame_describer::hot_in(t.root / "thermal"), row.hot) << row.name;
    EXPECT_EQ(frame_describer::power::on_ac_in(t.root / "power_supply"), row.on_ac) << row.name;
    // The profile comes from a function, not from the tree, which lets low_power be true in rows
    // whose tree says nothing about power.
    frame_describer::MachineSources sources{t.root / "thermal", t.root / "power_supply",
                                            [] { return std::string("power-saver"); }};
    const auto m = frame_describer::machine_from(sources);
    EXPECT_EQ(m.hot, row.hot) << row.name;
    EXPECT_EQ(m.on_ac, row.on_ac.value_or(false)) << row.name << ": unknown reads as not on mains";
    EXPECT_TRUE(m.low_power) << row.name;
  }
  frame_describer::MachineSources quiet{home.home() / "none", home.home() / "none",
                                        [] { return std::string("balanced"); }};
  EXPECT_FALSE(frame_describer::machine_from(quiet).low_power);
  // A profile that cannot be learned counts as an ordinary one, not as saving power.
  quiet.power_profile = [] { return std::optional<std::string>(); };
  EXPECT_FALSE(frame_describer::machine_from(quiet).low_power);
}

TEST(EyesMachine, AnExportHoldsTheFactFillsBeforeAnythingElse) {
  // Whatever this machine's heat and power, an export comes first, and only while it holds.
  local_planner::global().evict_for_export();
  EXPECT_EQ(frame_describer::app_facts_hold(), frame_describer::Hold::Export);
  local_planner::global().release_after_export();
  // No particular value is expected, because what remains depends on the heat and power of the
  // machine running the test.
  EXPECT_NE(frame_describer::app_facts_hold(), frame_describer::Hold::Export);
}

TEST(EyesMachine, HoldIds) {
  using frame_describer::Hold;
  const std::vector<std::pair<Hold, const char*>> rows = {{Hold::Export, "export"},
                                                          {Hold::Thermal, "thermal"},
                                                          {Hold::Power, "power"},
                                                          {Hold::Model, "model"},
                                                          {Hold::Queue, "queue"}};
  // The ids are text that others compare against, so they are pinned letter by letter.
  for (const auto& [hold, text] : rows) EXPECT_EQ(frame_describer::id(hold), text);
}

}  // namespace
