// The media facts record: where it lives, how it is built, read back, judged current and merged.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "analysis/perception_spine.hpp"
#include "core/atomic_write.hpp"
#include "core/ids.hpp"
#include "core/wall_clock.hpp"
#include "facts/editor_facts.hpp"
#include "support/testkit.hpp"

namespace marlow::facts {
namespace {

namespace fs = std::filesystem;
using core::Json;

}  // namespace

// gtest finds this printer by argument-dependent lookup, which does not look through
// using-directives. It therefore has to stand directly in marlow::facts; from inside the unnamed
// namespace a failed comparison would fall back to gtest's generic printing. Fill::wrote("ok")
// prints as Wrote(ok), and an empty status prints the kind alone.
void PrintTo(const Fill& fill, std::ostream* out) {
  // Indexed by the numeric value of fill.kind, so the names must stay in the order of the
  // enumerators; a kind numbered 4 would read past the four names.
  static constexpr const char* kinds[] = {"Wrote", "Nothing", "Changed", "Stopped"};
  *out << kinds[static_cast<int>(fill.kind)] << (fill.status.empty() ? "" : "(" + fill.status + ")");
}

namespace {

// The fields go by position: duration in ms, refusal code, refusal text, has_audio, has_video, ok.
// The last three are all bool, so a swap among them compiles silently.
FileFacts both_streams() { return FileFacts{61000, std::nullopt, std::nullopt, true, true, true}; }

Json ok_entry(std::string_view track, Json data) {
  return Json{{"analyzer", std::string(track)},
              {"cached", false},
              {"compute_ms", 5},
              {"data", std::move(data)},
              {"params", nullptr},
              {"status", "ok"},
              {"version", *perception_spine::analyzer_version(track)}};
}

// Word n, counted from 0, starts at 500 * n ms and lasts 400 ms, so three words start at 0, 500
// and 1000. Timing depends on position alone: {"a", "b"} and {"a", "c"} differ in nothing but the
// second text, so a merge refused over them is refused for the text.
Json words(std::initializer_list<std::string> texts) {
  Json out = Json::array();
  std::int64_t t = 0;
  for (const auto& w : texts) {
    out.push_back(Json{{"end_ms", t + 400}, {"start_ms", t}, {"text", w}});
    t += 500;
  }
  return out;
}

// A record as an analysis writes it: the foreground tracks, transcript words and shots.
Json analysed(const Json& transcript_words, const Json& shots = Json{{"cuts", {1200, 3400}}}) {
  Tracks tracks;
  tracks["transcribe"] = ok_entry("transcribe", Json{{"words", transcript_words}});
  tracks["prosody"] = ok_entry("prosody", Json::object());
  tracks["audio_energy"] = ok_entry("audio_energy", Json::object());
  tracks["semantics"] = ok_entry("semantics", Json::object());
  tracks["shots"] = ok_entry("shots", shots);
  // Source hash, size, stream flags and time are the same on each call, so two records built here
  // differ only in the words and shots passed in. The merge tests rely on that to change one thing
  // at a time.
  return build_record_from("proj-1", "media-1", std::string(64, 'a'), 4096, both_streams(), std::move(tracks), 1700);
}

// The ASSERT macros return from this helper, not from the test that called it; the failure is
// recorded, but the caller runs on and may then read an older file or none.
void store(const fs::path& path, const Json& record) {
  auto text = record_text(record);
  ASSERT_TRUE(text);
  ASSERT_TRUE(core::atomic_write(path, *text).ok());
}

TEST(FactsRecord, PathIsTheDataFolderThenProjectsHashFactsHash) {
  const fs::path data = "/data";
  const auto got = facts_path(data, "p\n-1", "m");
  EXPECT_EQ(got, data / "projects" / core::id_hash("p\n-1") / "facts" / (core::id_hash("m") + ".json"));
  EXPECT_EQ(got, facts_path(data, "p\n-1", "m"));
  EXPECT_NE(got, facts_path(data, "m", "p\n-1"));
  EXPECT_EQ(got.filename().string().size(), 21u);
}

TEST(FactsRecord, GoldenRecordIsCompactSortedAndReadsBack) {
  testkit::TempDir dir;
  Tracks tracks;
  // Tracks and members are added out of order: sonoprobe before shots, z before a, y before b. The
  // golden text has them sorted at each depth, so a slip in the ordering at one level shows up.
  tracks["sonoprobe"] = skipped("the file has no audio");
  tracks["shots"] = Json{{"status", "ok"}, {"data", {{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}}}};
  const FileFacts facts{-5, std::string("unreadable"), std::string("The file is cut off."), false, true, false};
  const Json record = build_record_from("P", "M", "ab", 7, facts, std::move(tracks), 1234);
  // The calibration is taken from the spine and spliced into the golden text, so a change of the
  // grid leaves this test alone, while a change of its place or ordering within the record breaks
  // it.
  const auto calibration = core::sorted_compact(perception_spine::grid_calibration());
  ASSERT_TRUE(calibration);
  const std::string golden =
      R"({"analyzers":{"audio_energy":"1","prosody":"1","semantics":"1","shots":"1","sonoprobe":"1","transcribe":"3"},)"
      R"("calibration":)" +
      *calibration +
      R"(,"created_at_ms":1234,"duration_ms":-5,"has_audio":false,"has_video":true,"kind":"media_facts",)"
      R"("media_id":"M","preflight":{"ok":false,"refusal":"The file is cut off.","refusal_code":"unreadable"},)"
      R"("producer":{"app_version":"0.4.14","spine":1},"project_id":"P","schema":1,"source_bytes":7,)"
      R"("source_sha256":"ab","tracks":{"shots":{"data":{"a":{"b":null,"y":true},"z":1},"status":"ok"},)"
      R"("sonoprobe":{"reason":"the file has no audio","status":"skipped"}}})";
  EXPECT_EQ(core::dump_compact(record), golden) << "the built value is already in stored order";
  auto text = record_text(record);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, golden);
  store(dir / "r.json", record);
  auto back = read_record(dir / "r.json");
  ASSERT_TRUE(back);
  EXPECT_EQ(core::dump_compact(*back), golden);
  EXPECT_TRUE(is_current(*back));
}

TEST(FactsRecord, AnalyzersListForegroundAndTheBackgroundEntriesHeld) {
  // With no tracks at all the five foreground analyzers are still listed, so the list is not an
  // account of the entries held. A background analyzer joins once its track has an entry, even a
  // skipped one, which takes the count from five to six.
  const Json bare = build_record_from("p", "m", "s", 0, both_streams(), {}, 0);
  EXPECT_EQ(core::dump_compact(bare["analyzers"]),
            R"({"audio_energy":"1","prosody":"1","semantics":"1","shots":"1","transcribe":"3"})");
  EXPECT_EQ(bare["duration_ms"], 61000);
  EXPECT_EQ(core::dump_compact(bare["preflight"]), R"({"ok":true,"refusal":null,"refusal_code":null})");
  Tracks one;
  one["sonoprobe"] = skipped("the file has no audio");
  const Json with = build_record_from("p", "m", "s", 0, FileFacts{}, std::move(one), 0);
  EXPECT_EQ(with["analyzers"].size(), 6u);
  EXPECT_EQ(with["analyzers"]["sonoprobe"], "1");
  EXPECT_EQ(with["duration_ms"], nullptr);
}

TEST(FactsRecord, ReadBackTakesOnlyARegularFileOfSchemaOne) {
  testkit::TempDir dir;
  const Json record = analysed(words({"hello"}));
  const std::string good = *record_text(record);
  struct Row {
    std::string name;
    std::string text;
    bool reads;
  };
  // An integer 1 under schema is enough; the other members are not judged here, as kind 7 shows.
  // 18446744073709551617 is 2^64 + 1 and would come out as 1 if cut to 64 bits. With
  // {"schema":2,"schema":1} a parser that lets the last key win would accept the record, so
  // repeated keys are refused, at the top and further in. The 100000 brackets must meet the depth
  // bound before recursion can exhaust the stack.
  const Row rows[] = {
      {"the record", good, true},
      {"schema 1 with anything else", R"({"schema":1,"kind":7})", true},
      {"schema 2", R"({"schema":2})", false},
      {"schema text", R"({"schema":"1"})", false},
      {"schema 1.0", R"({"schema":1.0})", false},
      {"schema -1", R"({"schema":-1})", false},
      {"schema 2^64+1", R"({"schema":18446744073709551617})", false},
      {"schema missing", R"({"kind":"media_facts"})", false},
      {"schema written twice", R"({"schema":2,"schema":1})", false},
      {"a key written twice inside", R"({"schema":1,"tracks":{"shots":{"state":"failed","state":"done"}}})", false},
      {"an array", R"([{"schema":1}])", false},
      {"the text 1", "1", false},
      {"cut off", good.substr(0, good.size() / 2), false},
      {"empty", "", false},
      {"nesting past the bound", R"({"schema":1,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       false},
      {"not UTF-8 text", std::string("{\"schema\":1,\"x\":\"\xff\"}"), false},
  };
  for (const auto& row : rows) {
    testkit::write_file(dir / "r.json", row.text);
    EXPECT_EQ(read_record(dir / "r.json").has_value(), row.reads) << row.name;
  }

  // What stands at the record path is not always a file; none of these may block or be read.
  const fs::path fifo = dir / "fifo.json";
  // A blocking open of a FIFO for reading waits until someone opens it for writing, and nobody
  // does here, so a plain open would hang the test. The link to /dev/zero is the opposite trap: it
  // opens at once and never reaches an end.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir / "folder.json");
  fs::create_symlink("/dev/zero", dir / "zero.json");
  fs::create_symlink("/dev/null", dir / "null.json");
  fs::create_symlink(dir / "fifo.json", dir / "to-fifo.json");
  fs::create_symlink(dir / "nowhere", dir / "dangling.json");
  {
    const fs::path sparse = dir / "sparse.json";
    // This one is a regular file, so a check of its kind lets it through; without a size limit the
    // reader would pull a gigabyte of zeros into memory before failing to parse them.
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0) << "1 GiB, never allocated";
    ::close(fd);
  }
  for (const char* name : {"fifo.json", "folder.json", "zero.json", "null.json", "to-fifo.json", "dangling.json",
                           "sparse.json", "missing.json"}) {
    EXPECT_FALSE(read_record(dir / name)) << name;
  }
  // A link at a folder above the record reads what it points at, like any path of ours.
  fs::create_directory(dir / "real");
  store(dir / "real" / "r.json", record);
  fs::create_symlink(dir / "real", dir / "linked");
  EXPECT_TRUE(read_record(dir / "linked" / "r.json"));
}

TEST(FactsRecord, PayloadsAreBoundedSoEveryWrittenRecordReadsBack) {
  testkit::TempDir dir;
  // The payload travels as JSON text inside a JSON string, so its nesting does not count towards
  // the depth of the outer document. track_entry has to parse that text and apply the bound to it
  // separately.
  auto doc = [](std::size_t depth) {
    const Json result{{"ok", true}, {"version", "1"}, {"payload", core::dump_compact(testkit::nested(depth))}};
    return core::dump_compact(Json{{"analyzers", {{"shots", result}}}});
  };
  // Inside the record the payload sits below three objects: the record, tracks and the shots
  // entry. MAX_PAYLOAD_DEPTH must stay far enough below the depth the reader accepts, or a payload
  // taken here would make a record that cannot be read back.
  const Json deepest = track_entry(doc(MAX_PAYLOAD_DEPTH), "shots");
  ASSERT_EQ(deepest["status"], "ok") << core::dump_compact(deepest).substr(0, 200);
  Tracks tracks;
  tracks["shots"] = deepest;
  store(dir / "r.json", build_record_from("p", "m", "s", 1, both_streams(), std::move(tracks), 1));
  EXPECT_TRUE(read_record(dir / "r.json")) << "a payload at the bound still reads back inside its record";

  const Json deeper = track_entry(doc(MAX_PAYLOAD_DEPTH + 1), "shots");
  EXPECT_EQ(deeper["status"], "failed");
  EXPECT_EQ(deeper["error"].get<std::string>().rfind("shots answer unreadable: ", 0), 0u);

  // A value too deep to read back is never written.
  Tracks too_deep;
  // The value alone already uses the whole depth allowed, and the objects around it push it past
  // the bound, so record_text has to return nothing.
  too_deep["shots"] = Json{{"data", testkit::nested(core::MAX_JSON_DEPTH)}, {"status", "ok"}};
  EXPECT_FALSE(record_text(build_record_from("p", "m", "s", 1, both_streams(), std::move(too_deep), 1)));
}

TEST(FactsRecord, CurrencyComparesAnalyzersWithTheExpectedVersions) {
  const Json base = analysed(words({"a"}));
  struct Row {
    std::string name;
    std::function<void(Json&)> change;
    bool current;
  };
  // Versions must match as text and as a set: transcribe is expected at "3", so "2" is stale, and
  // the number 1 does not equal "1". speakers may be listed without an entry, but an entry without
  // its version makes the record stale, and so does an unknown key. A failed entry changes
  // nothing, so a failure does not by itself call for a new analysis.
  const Row rows[] = {
      {"as built", [](Json&) {}, true},
      {"analyzers in another member order",
       [](Json& r) {
         Json reversed = Json::object();
         for (auto it = r["analyzers"].rbegin(); it != r["analyzers"].rend(); ++it) reversed[it.key()] = it.value();
         r["analyzers"] = reversed;
       },
       true},
      {"no analyzers", [](Json& r) { r.erase("analyzers"); }, false},
      {"analyzers an array", [](Json& r) { r["analyzers"] = Json::array(); }, false},
      {"an old transcribe", [](Json& r) { r["analyzers"]["transcribe"] = "2"; }, false},
      {"a version as a number", [](Json& r) { r["analyzers"]["prosody"] = 1; }, false},
      {"a foreground track missing", [](Json& r) { r["analyzers"].erase("shots"); }, false},
      {"an extra key", [](Json& r) { r["analyzers"]["extra"] = "1"; }, false},
      {"a speakers entry without its version", [](Json& r) { r["tracks"]["speakers"] = skipped("x"); }, false},
      {"speakers listed at its version", [](Json& r) { r["analyzers"]["speakers"] = "1"; }, true},
      {"speakers listed at an old version", [](Json& r) { r["analyzers"]["speakers"] = "0"; }, false},
      {"a failed foreground entry counts as accounted for",
       [](Json& r) {
         r["tracks"]["prosody"] = Json{{"status", "failed"}, {"error", "x"}};
       },
       true},
  };
  for (const auto& row : rows) {
    Json record = base;
    row.change(record);
    EXPECT_EQ(is_current(record), row.current) << row.name;
  }
  EXPECT_FALSE(is_current(Json::array()));
  EXPECT_FALSE(is_current(Json("text")));
}

TEST(FactsRecord, ReasonsForNothingToRead) {
  struct Row {
    std::string name;
    Json record;
    std::string track;
    std::optional<std::string> reason;
  };
  const Json refused{{"has_audio", false}, {"has_video", false}, {"preflight", {{"refusal", "It is a text file."}}}};
  // The reason is settled in steps. If the stream the track needs is there, there is no reason,
  // even beside a refusal. Otherwise a refusal that is text is quoted, and failing that the fixed
  // sentence for sound or picture is used, so the number 5 as refusal is passed over. Flags must
  // be real booleans: the text "true" counts as no audio. conform_facts is content with either
  // stream.
  const Row rows[] = {
      {"sound present, a refusal", {{"has_audio", true}, {"preflight", {{"refusal", "x"}}}}, "prosody", std::nullopt},
      {"has_audio missing", Json::object(), "prosody", "the file has no audio"},
      {"has_audio the text true", {{"has_audio", "true"}}, "lexicon", "the file has no audio"},
      {"refused, a sound track", refused, "transcribe", "the file could not be read: It is a text file."},
      {"refused, a picture track", refused, "shots", "the file could not be read: It is a text file."},
      {"refusal not text", {{"preflight", {{"refusal", 5}}}}, "shots", "the file has no picture"},
      {"picture_facts without picture", {{"has_audio", true}}, "picture_facts", "the file has no picture"},
      {"conform_facts with sound only", {{"has_audio", true}}, "conform_facts", std::nullopt},
      {"conform_facts with picture only", {{"has_video", true}}, "conform_facts", std::nullopt},
      {"conform_facts with neither", Json::object(), "conform_facts", "the file has no picture"},
      {"conform_facts refused", refused, "conform_facts", "the file could not be read: It is a text file."},
      {"sonoprobe is about sound", {{"has_video", true}}, "sonoprobe", "the file has no audio"},
      {"a record that is not an object", Json::array(), "shots", "the file has no picture"},
  };
  for (const auto& row : rows) EXPECT_EQ(nothing_to_read(row.record, row.track), row.reason) << row.name;
  // conform_facts must answer false here, although its reason with neither stream speaks of the
  // picture. Since the loop goes through TRACKS, a picture track added there has to be named in
  // this list as well.
  for (auto track : TRACKS) {
    const bool picture = track == "shots" || track == "pixelprobe" || track == "descriptions" ||
                         track == "motion_facts" || track == "picture_facts";
    EXPECT_EQ(about_picture(track), picture) << track;
  }
}

TEST(FactsRecord, FillPredicates) {
  const Json plain = analysed(words({"a", "b"}));
  Json described = plain;
  described["tracks"]["descriptions"] = ok_entry("descriptions", Json{{"complete", false}, {"records", {1}}});
  described["analyzers"]["descriptions"] = "1";
  Json complete = described;
  complete["tracks"]["descriptions"]["data"]["complete"] = true;
  Json complete_text = described;
  complete_text["tracks"]["descriptions"]["data"]["complete"] = "false";
  Json failed_desc = described;
  failed_desc["tracks"]["descriptions"] = Json{{"status", "failed"}, {"error", "x"}, {"data", {{"complete", false}}}};
  Json listed_only = plain;
  listed_only["analyzers"]["descriptions"] = "1";

  // A description fill is due when the track is absent, or when its entry is ok and complete is
  // the boolean false. The text "false", a failed status and a bare version under analyzers each
  // fall outside that, so none of them asks for another fill.
  EXPECT_TRUE(needs_descriptions(plain));
  EXPECT_TRUE(needs_descriptions(described)) << "partial";
  EXPECT_FALSE(needs_descriptions(complete));
  EXPECT_FALSE(needs_descriptions(complete_text));
  EXPECT_FALSE(needs_descriptions(failed_desc));
  EXPECT_FALSE(needs_descriptions(listed_only)) << "listed under analyzers is present";

  Json pixel = plain;
  pixel["analyzers"]["pixelprobe"] = "1";
  for (auto track : MEASURED_TRACKS) EXPECT_TRUE(needs_facts(plain, track)) << track;
  EXPECT_FALSE(needs_facts(pixel, "pixelprobe"));
  // speakers is absent from this record too, yet the answer is no: needs_facts speaks for the
  // measured tracks only.
  EXPECT_FALSE(needs_facts(plain, "speakers"));
  EXPECT_FALSE(needs_facts(plain, "shots"));

  EXPECT_EQ(lexicon_words(plain), core::dump_compact(Json{{"words", words({"a", "b"})}}));
  Json no_words = analysed(Json::array());
  EXPECT_FALSE(lexicon_words(no_words));
  Json with_lexicon = plain;
  with_lexicon["tracks"]["lexicon"] = skipped("x");
  EXPECT_FALSE(lexicon_words(with_lexicon));
  Json failed_tx = plain;
  // The words are still in the entry's data; the failed status alone rules them out.
  failed_tx["tracks"]["transcribe"]["status"] = "failed";
  EXPECT_FALSE(lexicon_words(failed_tx));
  Json words_object = plain;
  // An object under words is not a word list: lexicon_words gives nothing, and stored_words falls
  // back to an empty array that callers can still loop over.
  words_object["tracks"]["transcribe"]["data"]["words"] = Json{{"0", "a"}};
  EXPECT_FALSE(lexicon_words(words_object));
  EXPECT_EQ(stored_words(words_object), Json::array());
}

TEST(FactsMerge, WritesTheTrackAndItsVersionKeepingEverythingElse) {
  testkit::TempDir dir;
  const fs::path path = dir / "r.json";
  const Json base = analysed(words({"a"}));
  store(path, base);
  const Json entry{{"status", "ok"}, {"data", {{"z", 1}, {"a", 2}}}, {"analyzer", "pixelprobe"}};
  // The fits predicate judges the record found at the path, and the entry is written together with
  // its analyzer version. Without that version the record would stop being current, since a
  // background entry whose version is not listed counts as stale. The status in the returned Fill
  // is the entry's own.
  EXPECT_EQ(merge_track(path, "pixelprobe", entry, fits_facts(base, "pixelprobe")), Fill::wrote("ok"));
  auto back = read_record(path);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["analyzers"]["pixelprobe"], "1");
  EXPECT_EQ(core::dump_compact((*back)["tracks"]["pixelprobe"]),
            R"({"analyzer":"pixelprobe","data":{"a":2,"z":1},"status":"ok"})");
  EXPECT_TRUE(is_current(*back));
  // Taking out the two members the merge added must give back the stored text of the base exactly,
  // so a change to the time, the calibration or another track would show.
  Json without = *back;
  without["tracks"].erase("pixelprobe");
  without["analyzers"].erase("pixelprobe");
  EXPECT_EQ(*record_text(without), *record_text(base)) << "nothing else changed";
  EXPECT_EQ(testkit::read_file(path), *record_text(*back)) << "stored compact and sorted";

  // A status that is not text is written as given and reported "failed".
  EXPECT_EQ(merge_track(path, "sonoprobe", Json{{"status", 3}}, fits_facts(*back, "sonoprobe")), Fill::wrote("failed"));
}

TEST(FactsMerge, ARefusalLeavesTheFileByteForByte) {
  testkit::TempDir dir;
  const fs::path path = dir / "r.json";
  const Json base = analysed(words({"a", "b"}));
  Json with_pixel = base;
  with_pixel["tracks"]["pixelprobe"] = skipped("x");
  with_pixel["analyzers"]["pixelprobe"] = "1";
  Json other_source = base;
  other_source["source_sha256"] = std::string(64, 'b');
  Json other_words = analysed(words({"a", "c"}));
  Json other_shots = analysed(words({"a", "b"}), Json{{"cuts", {99}}});
  Json no_sound = base;
  no_sound["has_audio"] = false;
  // The hash is gone from the stored record but present in the base the predicate is made from; an
  // absent value must not pass as equal.
  Json no_sha = base;
  no_sha.erase("source_sha256");
  Json described = base;
  described["tracks"]["descriptions"] = ok_entry("descriptions", Json{{"complete", true}, {"records", Json::array()}});
  described["analyzers"]["descriptions"] = "1";
  Json tracks_array = base;
  tracks_array["tracks"] = Json::array();
  Json with_speakers = base;
  with_speakers["analyzers"]["speakers"] = "1";

  struct Row {
    std::string name;
    Json stored;
    std::string track;
    Fits fits;
  };
  const Json entry{{"status", "ok"}, {"data", Json::object()}};
  // Each predicate made from base judges the record found at merge time, so in the rows for
  // source, sound, shots and words a result measured from old input is dropped. The last two rows
  // differ. tracks_array is compared with itself, so its shape is what refuses it; the too deep
  // entry has a predicate that agrees to everything, so the refusal comes from the writing.
  const Row rows[] = {
      {"pixelprobe already there", with_pixel, "pixelprobe", fits_facts(base, "pixelprobe")},
      {"facts: another source", other_source, "picture_facts", fits_facts(base, "picture_facts")},
      {"facts: the sound went away", no_sound, "conform_facts", fits_facts(base, "conform_facts")},
      {"facts: sha on one side only", no_sha, "picture_facts", fits_facts(base, "picture_facts")},
      {"facts: new shots under motion", other_shots, "motion_facts", fits_facts(base, "motion_facts")},
      {"facts: not a measured track", base, "shots", fits_facts(base, "shots")},
      {"speakers: the words changed", other_words, "speakers", fits_speakers(base)},
      {"speakers: already listed", with_speakers, "speakers", fits_speakers(base)},
      {"descriptions: complete", described, "descriptions", fits_descriptions(base)},
      {"descriptions: new shots", other_shots, "descriptions", fits_descriptions(base)},
      {"tracks not an object", tracks_array, "pixelprobe", fits_facts(tracks_array, "pixelprobe")},
      {"an entry too deep to read back", base, "pixelprobe", [](const Json&) { return true; }},
  };
  for (const auto& row : rows) {
    store(path, row.stored);
    const std::string before = testkit::read_file(path);
    // The row is picked out by its name, so the text here and in the table must change together.
    const Json the_entry = row.name == "an entry too deep to read back"
                               ? Json{{"status", "ok"}, {"data", testkit::nested(core::MAX_JSON_DEPTH)}}
                               : entry;
    EXPECT_EQ(merge_track(path, row.track, the_entry, row.fits), Fill::changed()) << row.name;
    EXPECT_TRUE(testkit::read_file(path) == before) << row.name << ": the file changed";
  }
  // The same fits with the base itself stored do write: the refusals above are the changes.
  for (const char* track : {"picture_facts", "motion_facts"}) {
    store(path, base);
    EXPECT_EQ(merge_track(path, track, entry, fits_facts(base, track)), Fill::wrote("ok")) << track;
  }
  store(path, base);
  EXPECT_EQ(merge_track(path, "speakers", entry, fits_speakers(base)), Fill::wrote("ok"));

  // Gone, or a FIFO where the record was: nothing written, nothing blocks.
  fs::remove(path);
  // A merge adds to a record and does not create one: with no file at the path the result is
  // Changed and the path stays empty.
  EXPECT_EQ(merge_track(path, "pixelprobe", entry, fits_facts(base, "pixelprobe")), Fill::changed());
  EXPECT_FALSE(fs::exists(path));
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(merge_track(path, "pixelprobe", entry, fits_facts(base, "pixelprobe")), Fill::changed());
  // A replace by rename would have put a regular file in the FIFO's place, so finding the FIFO
  // again shows that nothing was written.
  EXPECT_TRUE(fs::is_fifo(path));
}

TEST(FactsMerge, PartialDescriptionsWriteOnlyNewRecords) {
  testkit::TempDir dir;
  const fs::path path = dir / "r.json";
  const Json base = analysed(words({"a"}));
  auto partial = [](Json records) {
    return ok_entry("descriptions", Json{{"complete", false}, {"records", std::move(records)}});
  };
  store(path, base);
  // A partial merge has to bring at least one record. An empty list, an entry with no data and
  // records given as an object all end as Nothing, which is not Changed: the stored record still
  // fits, there is just nothing to add.
  EXPECT_EQ(merge_partial(path, partial(Json::array()), fits_descriptions(base)), Fill::nothing());
  EXPECT_EQ(merge_partial(path, Json{{"status", "ok"}}, fits_descriptions(base)), Fill::nothing());
  EXPECT_EQ(merge_partial(path, partial(Json{{"records", 1}}), fits_descriptions(base)), Fill::nothing())
      << "records not a list";
  const Json first = Json::array({Json{{"t", 1}, {"text", "a dog"}}});
  EXPECT_EQ(merge_partial(path, partial(first), fits_descriptions(base)), Fill::wrote("ok"));
  const std::string after_first = testkit::read_file(path);
  // The same records in another member order are the same records.
  const Json reordered = Json::array({Json{{"text", "a dog"}, {"t", 1}}});
  EXPECT_EQ(merge_partial(path, partial(reordered), fits_descriptions(base)), Fill::nothing());
  EXPECT_EQ(testkit::read_file(path), after_first);
  // A partial entry carries the whole list so far, not the additions: first has one record, more
  // has that one and a second. Two stored records, not three, show that the list is replaced.
  Json more = first;
  more.push_back(Json{{"t", 2}, {"text", "a cat"}});
  EXPECT_EQ(merge_partial(path, partial(more), fits_descriptions(base)), Fill::wrote("ok"));
  EXPECT_EQ((*read_record(path))["tracks"]["descriptions"]["data"]["records"].size(), 2u);
}

TEST(FactsMerge, TurnsSerialiseWritersOfOneRecord) {
  testkit::TempDir dir;
  const fs::path path = dir / "r.json";
  const Json base = analysed(words({"a"}));
  store(path, base);
  const auto always = [](const Json&) { return true; };
  std::vector<std::thread> writers;
  for (auto track : MEASURED_TRACKS) {
    // A merge rewrites the whole file, so two that read the same text would each put back a record
    // without the other's track. Each thread counts its own track from 0 to 4; a final n below 4
    // would mean older content was written over newer. track is captured by copy because the loop
    // variable moves on while the thread starts.
    writers.emplace_back([&, track] {
      for (int i = 0; i < 5; ++i) merge_track(path, track, Json{{"status", "ok"}, {"n", i}}, always);
    });
  }
  for (auto& w : writers) w.join();
  auto back = read_record(path);
  ASSERT_TRUE(back);
  for (auto track : MEASURED_TRACKS) {
    EXPECT_EQ((*back)["tracks"][std::string(track)]["n"], 4) << track << ": no write lost to another";
  }
}

TEST(FactsMerge, AKilledMergerLeavesARecordThatParses) {
  testkit::TempDir dir;
  const fs::path path = dir / "r.json";
  // A large payload so that a kill lands inside a write now and then.
  Json big = Json::array();
  for (int i = 0; i < 20000; ++i) big.push_back(Json{{"i", i}, {"text", "a word of the transcript"}});
  const Json base = analysed(big);
  store(path, base);
  for (int delay_ms : {1, 7, 23, 61}) {
    // After the fork the child writes the same path as a separate process. Its loop has no exit,
    // so it cannot run on into the rest of the tests; the signal is what ends it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (std::uint64_t i = 0;; ++i) {
        merge_track(path, (i % 2) ? "pixelprobe" : "sonoprobe", Json{{"status", "ok"}, {"n", i}},
                    [](const Json&) { return true; });
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(child, SIGKILL);
    int status = 0;
    // Waiting for the child first makes sure it is gone; a read before that could race with a
    // write still under way.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    auto back = read_record(path);
    ASSERT_TRUE(back) << "after " << delay_ms << " ms";
    // The kill may leave the older or the newer entry, but the 20000 words must be whole. The next
    // delay goes on from the file this kill left, as the base is stored just once.
    EXPECT_EQ(stored_words(*back), big);
  }
}

TEST(FactsRecord, WallClockBeforeTheEpochIsZero) {
  using namespace std::chrono;
  // One day before the epoch is a count of -86400000 ms. Turned straight into an unsigned number
  // it would be a time far in the future, so it is held at 0.
  EXPECT_EQ(core::ms_since_epoch(system_clock::time_point{} - hours(24)), 0u);
  EXPECT_EQ(core::ms_since_epoch(system_clock::time_point{} + milliseconds(1500)), 1500u);
  EXPECT_GT(core::now_ms(), 1600000000000u);
}

}  // namespace
}  // namespace marlow::facts
