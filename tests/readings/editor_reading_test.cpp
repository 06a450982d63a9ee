// The reading document: its name, what reads back and what does not, the save with its carried
// "bound" list and its crash safety, the settled rule, track states, grid stamps and span lists.
#include "readings/editor_reading.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "analysis/perception_spine.hpp"
#include "core/atomic_write.hpp"
#include "support/testkit.hpp"

namespace marlow::readings {
namespace {

namespace fs = std::filesystem;
using core::Json;

// 64 lowercase hex digits are a name reading_path accepts, which is why the tests below
// dereference its result unchecked.
const std::string SHA(64, 'a');

// Only "done" makes a finished document; any other state text gives "reading". The result holds no
// "bound" key, which the save tests depend on.
Json tiny_reading(const std::string& state = "reading") {
  FileFacts facts{.duration_ms = 1500, .has_audio = true, .has_video = false, .ok = true, .refusal_code = {}};
  Json doc = build_reading(SHA, 10, facts, Json{{"w", 1}}, Json{{"shots", {{"status", "ok"}}}}, 7, state == "done");
  return doc;
}

TEST(ReadingPath, OnlyLowercaseHexOf64) {
  const fs::path data = "/data";
  struct Row {
    std::string name;
    bool ok;
  };
  // The refused rows with a slash, dots, a newline, a dash, a "g" or a NUL are all exactly 64
  // characters long, so a length check alone would let them through. The slash and the dots matter
  // most, since the name becomes part of a path.
  const Row rows[] = {
      {std::string(64, 'a'), true},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {std::string(64, 'A'), false},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(31, 'a') + "/" + std::string(32, 'a'), false},
      {std::string(62, 'a') + "..", false},
      {std::string(63, 'a') + "\n", false},
      {"-" + std::string(63, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {std::string(63, 'a') + std::string(1, '\0'), false},
      {"", false},
  };
  for (const auto& row : rows) {
    auto path = reading_path(data, row.name);
    EXPECT_EQ(path.has_value(), row.ok) << row.name;
    if (path) {
      EXPECT_EQ(*path, data / "readings" / (row.name + ".json"));
    }
  }
}

TEST(ReadReading, AcceptsOnlyItsOwnDocuments) {
  testkit::TempDir dir;
  const std::string good = R"({"schema":1,"kind":"local_reading","x":{"y":[1,2.5]}})";
  struct Row {
    std::string name;
    std::string text;
    bool reads;
  };
  // The schema must be the whole number 1: 1.0, "1" and -1 are refused. "cut off" drops the last
  // three characters of the good text, its closing "]}}". The 300,000 open brackets must end in a
  // refusal, not in a stack exhausted by recursion, both on their own and inside an otherwise
  // valid document.
  const Row rows[] = {
      {"good", good, true},
      {"blank after", good + " \n\t", true},
      {"schema float", R"({"schema":1.0,"kind":"local_reading"})", false},
      {"schema text", R"({"schema":"1","kind":"local_reading"})", false},
      {"schema negative", R"({"schema":-1,"kind":"local_reading"})", false},
      {"schema two", R"({"schema":2,"kind":"local_reading"})", false},
      {"schema missing", R"({"kind":"local_reading"})", false},
      {"kind trailing blank", R"({"schema":1,"kind":"local_reading "})", false},
      {"kind other case", R"({"schema":1,"kind":"Local_reading"})", false},
      {"kind not text", R"({"schema":1,"kind":["local_reading"]})", false},
      {"cut off", good.substr(0, good.size() - 3), false},
      {"two values", good + good, false},
      {"array", "[1]", false},
      {"empty", "", false},
      {"not utf-8 in a string", "{\"schema\":1,\"kind\":\"local_reading\",\"n\":\"\xff\xfe\"}", false},
      {"not utf-8 outside", "\xef\xbb\xbf\xff" + good, false},
      {"deep", std::string(300000, '['), false},
      {"deep inside",
       R"({"schema":1,"kind":"local_reading","d":)" + std::string(300000, '[') + std::string(300000, ']') + "}", false},
  };
  for (const auto& row : rows) {
    const fs::path path = dir / "r.json";
    testkit::write_file(path, row.text);
    auto doc = read_reading(path);
    EXPECT_EQ(doc.has_value(), row.reads) << row.name;
  }
  // Unknown keys are kept as they were.
  testkit::write_file(dir / "r.json", good);
  EXPECT_EQ((*read_reading(dir / "r.json"))["x"], Json::parse(R"({"y":[1,2.5]})"));
}

TEST(ReadReading, NeverWaitsOnOrSwallowsWhatIsNotARegularFile) {
  testkit::TempDir dir;
  const std::string good = R"({"schema":1,"kind":"local_reading"})";
  // Opening a FIFO for reading normally blocks until a writer comes, and none comes here, so a
  // plain open would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.json");
  // A 2 GiB sparse file holding a valid document at its start, reached through a link.
  {
    testkit::write_file(dir / "huge", good);
    // Extending the file by truncate leaves a hole that reads as zero bytes, so it takes hardly
    // any disk space while a reader that loads everything would take in 2 GiB.
    ASSERT_EQ(::truncate((dir / "huge").c_str(), (2ll << 30)), 0);
    fs::create_symlink(dir / "huge", dir / "huge-link.json");
  }
  // This device never reaches an end, so reading until end of file would not return.
  fs::create_symlink("/dev/zero", dir / "zero.json");
  fs::create_symlink(dir / "nowhere", dir / "dangling.json");
  // The link names itself, so resolving it fails with an error instead of leading to a file.
  fs::create_symlink(dir / "loop.json", dir / "loop.json");
  for (const char* name :
       {"fifo.json", "folder.json", "huge-link.json", "zero.json", "dangling.json", "loop.json", "missing.json"}) {
    EXPECT_FALSE(read_reading(dir / name).has_value()) << name;
  }
}

TEST(DocumentText, KeysInByteOrderAtEveryDepthFloatsShortest) {
  Json doc = Json::object();
  // Keys go in out of order on purpose. By byte value "B" (0x42) comes before "a" (0x61), "_"
  // (0x5F) lies between them, and "é" starts with 0xC3 and comes last.
  doc["b"] = Json{{"z", 1}, {"B", 2.0}, {"a", Json::array({Json{{"y", 0.1}, {"Y", -3}}})}};
  doc["a"] = 1e300;
  // The largest unsigned 64-bit number, 2^64 - 1, has to be written digit for digit; passing
  // through a double would round it.
  doc["_"] = 18446744073709551615ull;
  doc["é"] = "x\ny";
  EXPECT_EQ(*document_text(doc),
            R"({"_":18446744073709551615,"a":1e+300,"b":{"B":2.0,"a":[{"Y":-3,"y":0.1}],"z":1},"é":"x\ny"})");
  // A value holding bytes that are not UTF-8 has no stored form.
  EXPECT_FALSE(document_text(Json{{"k", std::string("\xff")}}).has_value());
}

TEST(BuildReading, KeysAndValuesFromTheArguments) {
  const Json calibration = Json::parse(R"({"calibration_version":"c9","grids":{}})");
  // The empty duration must come out as a JSON null, with its key still present.
  FileFacts facts{.duration_ms = {}, .has_audio = false, .has_video = true, .ok = false, .refusal_code = "too_long"};
  const Json tracks = Json{{"shots", {{"status", "ok"}}}};
  Json doc = build_reading_with(calibration, SHA, 42, facts, Json::array({1, 2}), tracks, 1234, false);
  std::vector<std::string> keys;
  // Json keeps keys in the order they were inserted, so this comparison holds the order of the
  // document's keys as well as their names.
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "kind", "source_sha256", "source_bytes", "file", "shape", "state",
                                            "producer", "created_at_ms", "updated_at_ms", "calibration_version",
                                            "stamps", "tracks"}));
  EXPECT_EQ(doc["state"], "reading");
  EXPECT_EQ(
      doc["file"],
      Json::parse(R"({"duration_ms":null,"has_audio":false,"has_video":true,"ok":false,"refusal_code":"too_long"})"));
  EXPECT_EQ(doc["shape"], Json::array({1, 2}));
  EXPECT_EQ(doc["calibration_version"], "c9");
  EXPECT_EQ(doc["created_at_ms"], 1234u);
  EXPECT_EQ(doc["tracks"], tracks);
  EXPECT_EQ(doc["producer"]["where"], "mac");
  // The creation time comes from the argument, the update time from the clock. This reading of the
  // clock is taken after the build, so it is the upper bound, and the minute below it leaves room
  // for a slow machine.
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_LE(doc["updated_at_ms"].get<std::int64_t>(), now);
  EXPECT_GT(doc["updated_at_ms"].get<std::int64_t>(), now - 60'000);
  EXPECT_EQ(build_reading_with(calibration, SHA, 42, facts, nullptr, tracks, 1, true)["state"], "done");
  // What it builds reads back.
  testkit::TempDir dir;
  // The "readings" folder does not exist yet, so the save has to create it.
  ASSERT_TRUE(save_reading(dir / "readings" / "r.json", doc));
  EXPECT_TRUE(read_reading(dir / "readings" / "r.json").has_value());
}

TEST(SaveReading, CarriesTheStoredBoundListOver) {
  testkit::TempDir dir;
  const fs::path path = *reading_path(dir.path(), SHA);
  const Json bound = Json::parse(R"([{"project_id":"p","media_id":"m"}])");
  struct Row {
    std::string name;
    std::string stored;  // empty: no file
    Json expect_bound;   // null: no key
  };
  const Row rows[] = {
      {"list kept", R"({"schema":1,"kind":"local_reading","bound":[{"project_id":"p","media_id":"m"}]})", bound},
      {"any type kept", R"({"schema":1,"kind":"local_reading","bound":"odd"})", "odd"},
      {"not a reading", R"({"schema":1,"kind":"other","bound":[{"project_id":"p","media_id":"m"}]})", nullptr},
      {"cut off", R"({"schema":1,"kind":"local_reading","bound":[)", nullptr},
      {"none stored", "", nullptr},
  };
  for (const auto& row : rows) {
    // Each row starts without a stored document, or the list left by the row before would be
    // carried into this one.
    fs::remove_all(dir / "readings");
    if (!row.stored.empty()) {
      fs::create_directories(path.parent_path());
      testkit::write_file(path, row.stored);
    }
    Json doc = tiny_reading();
    // The document brings a list of its own, which must lose to the stored one.
    doc["bound"] = Json::array({Json{{"project_id", "mine"}, {"media_id", "mine"}}});
    // Where nothing should be carried, the document's own list goes too, so a "bound" key found
    // afterwards could only have come from the stored file.
    if (row.expect_bound.is_null()) doc.erase("bound");
    ASSERT_TRUE(save_reading(path, doc)) << row.name;
    auto back = read_reading(path);
    ASSERT_TRUE(back) << row.name;
    if (row.expect_bound.is_null()) {
      EXPECT_FALSE(back->contains("bound")) << row.name;
    } else {
      // Comparing the stored text form makes the order of keys inside the pairs irrelevant.
      EXPECT_EQ(document_text((*back)["bound"]), document_text(row.expect_bound)) << row.name;
    }
    EXPECT_EQ((*back)["tracks"], doc["tracks"]) << row.name;
  }
}

TEST(SaveReading, FailsWithOneSentenceAndLosesNothing) {
  testkit::TempDir dir;
  // The readings folder is a file: nothing can be made below it.
  testkit::write_file(dir / "readings", "not a folder");
  auto saved = save_reading(*reading_path(dir.path(), SHA), tiny_reading());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), KEEP_FAILED);
  // The 12 bytes are the text "not a folder", so the file in the way was not replaced or emptied.
  EXPECT_EQ(fs::file_size(dir / "readings"), 12u);
  // The target is a folder: the write fails and the folder stays as it was.
  fs::remove(dir / "readings");
  const fs::path path = *reading_path(dir.path(), SHA);
  // The target is a folder with something in it, which a file cannot be renamed over.
  fs::create_directories(path / "inside");
  saved = save_reading(path, tiny_reading());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), KEEP_FAILED);
  EXPECT_TRUE(fs::is_directory(path / "inside"));
  // A document that cannot be written as UTF-8 JSON says so and leaves the old file.
  fs::remove_all(path);
  ASSERT_TRUE(save_reading(path, tiny_reading()));
  const auto before = testkit::read_file(path);
  Json bad = tiny_reading("done");
  // 0xC3 opens a two-byte UTF-8 sequence whose second byte is absent, so the document has no text
  // form. The failure must come before the stored file is touched.
  bad["shape"] = std::string("\xc3");
  saved = save_reading(path, bad);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("reading serialize: ")) << saved.error();
  EXPECT_EQ(testkit::read_file(path), before);
  // No temporary sibling stays behind from any of these.
  for (auto& e : fs::directory_iterator(path.parent_path()))
    EXPECT_EQ(e.path().filename(), path.filename()) << e.path();
}

TEST(SaveReading, ConcurrentSavesNeverDropABoundPair) {
  // Binding adds pairs under the same turn while a run rebuilds the document without them.
  testkit::TempDir dir;
  const fs::path path = *reading_path(dir.path(), SHA);
  ASSERT_TRUE(save_reading(path, tiny_reading()));
  constexpr int PAIRS = 40;
  // This thread saves 160 documents without a "bound" key, so the pairs survive only if each save
  // takes the list from the disk.
  std::thread run([&] {
    for (int i = 0; i < 4 * PAIRS; ++i) ASSERT_TRUE(save_reading(path, tiny_reading()));
  });
  for (int i = 0; i < PAIRS; ++i) {
    // The turn is held from the read to the write. Without it a save could land in between and be
    // overwritten, or write back a list read before the new pair was added.
    std::lock_guard turn(store_turn());
    Json doc = *read_reading(path);
    // Indexing a missing key inserts a null, so the first pass, with no list stored yet, starts an
    // empty one here.
    if (!doc["bound"].is_array()) doc["bound"] = Json::array();
    doc["bound"].push_back(Json{{"project_id", "p"}, {"media_id", "m" + std::to_string(i)}});
    // The pair is written directly because save_reading would put the stored list back over the
    // longer one.
    ASSERT_TRUE(core::atomic_write(path, *document_text(doc)));
  }
  // Both writers must be finished before the final document is read.
  run.join();
  auto back = read_reading(path);
  ASSERT_TRUE(back);
  ASSERT_EQ((*back)["bound"].size(), static_cast<std::size_t>(PAIRS));
  // The pairs must also stand in the order they were added, since each one is appended to the list
  // found on disk.
  for (int i = 0; i < PAIRS; ++i) EXPECT_EQ((*back)["bound"][i]["media_id"], "m" + std::to_string(i));
}

TEST(SaveReading, KilledMidSaveLeavesTheOldOrTheNewDocument) {
  testkit::TempDir dir;
  const fs::path path = *reading_path(dir.path(), SHA);
  // Two documents of a few MiB each, so that a kill lands inside a write often.
  Json a = tiny_reading();
  Json b = tiny_reading("done");
  // 3 << 20 is 3,145,728 characters. Filling one document with "a" and the other with "b" makes a
  // mixture of the two recognisable.
  a["shape"] = std::string(3 << 20, 'a');
  b["shape"] = std::string(3 << 20, 'b');
  ASSERT_TRUE(save_reading(path, a));
  for (int round = 0; round < 12; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child saves b, a, b and so on without end, so it never returns into the test runner
      // and only the kill stops it.
      for (int i = 0;; ++i) (void)save_reading(path, i % 2 ? a : b);
      ::_exit(0);
    }
    // The delay grows from 5 ms in the first round to 82 ms in the twelfth, so the kills fall at
    // different points of a save.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    // Waiting for the child makes sure it is gone before the file is read, and leaves no zombie
    // process behind.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    auto back = read_reading(path);
    ASSERT_TRUE(back) << "round " << round;
    EXPECT_TRUE((*back)["shape"] == a["shape"] || (*back)["shape"] == b["shape"]) << "round " << round;
  }
}

TEST(Settled, TheRuleByStatusVersionAndForce) {
  // The rows below write out "3" as the current version of "transcribe" and count on
  // "no_such_track" having none. If either changes, the test stops here with the cause instead of
  // failing row by row.
  ASSERT_EQ(perception_spine::analyzer_version("transcribe"), "3");
  ASSERT_FALSE(perception_spine::analyzer_version("no_such_track"));
  struct Row {
    std::string name;
    std::optional<Json> entry;
    std::string track;
    bool force;
    bool settled;
  };
  // A skipped track is settled even under force, a failed one only without it. An "ok" track is
  // settled when its version equals the analyzer's, which includes neither having one, and force
  // does not reopen it. Anything else, including a version given as the number 3, is unsettled.
  const std::vector<Row> rows = {
      {"no entry", std::nullopt, "shots", false, false},
      {"no status", Json::object(), "shots", false, false},
      {"status not text", Json{{"status", 1}}, "shots", false, false},
      {"entry not an object", Json::array({"ok"}), "shots", false, false},
      {"skipped", Json{{"status", "skipped"}}, "shots", false, true},
      {"skipped forced", Json{{"status", "skipped"}}, "shots", true, true},
      {"failed", Json{{"status", "failed"}}, "shots", false, true},
      {"failed forced", Json{{"status", "failed"}}, "shots", true, false},
      {"ok old version", Json{{"status", "ok"}, {"version", "1"}}, "transcribe", false, false},
      {"ok current", Json{{"status", "ok"}, {"version", "3"}}, "transcribe", false, true},
      {"ok current forced", Json{{"status", "ok"}, {"version", "3"}}, "transcribe", true, true},
      {"ok version not text", Json{{"status", "ok"}, {"version", 3}}, "transcribe", false, false},
      {"ok without version", Json{{"status", "ok"}}, "transcribe", false, false},
      {"ok, neither has a version", Json{{"status", "ok"}}, "no_such_track", false, true},
      {"ok, only the entry has one", Json{{"status", "ok"}, {"version", "1"}}, "no_such_track", false, false},
      {"other status", Json{{"status", "running"}}, "shots", false, false},
  };
  for (const auto& row : rows) {
    // A row without an entry passes a null pointer, which is how an absent track is asked about.
    EXPECT_EQ(settled(row.entry ? &*row.entry : nullptr, row.track, row.force), row.settled) << row.name;
  }
}

TEST(TrackStates, EveryTrackInReadingOrder) {
  std::vector<std::string> names;
  for (auto n : reading_tracks()) names.emplace_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"conform_facts", "audio_energy", "shots", "picture_facts", "motion_facts",
                                             "sonoprobe", "transcribe", "prosody", "semantics", "lexicon", "speakers",
                                             "pixelprobe"}));
  // None of these holds an object of tracks, and the last is not even an object itself; each must
  // still yield the full list with every track "missing".
  const Json docs[] = {Json::object(), Json{{"tracks", "x"}}, Json{{"tracks", Json::array()}}, Json("x")};
  for (const auto& doc : docs) {
    Json states = track_states(doc);
    ASSERT_EQ(states.size(), 12u) << doc;
    for (auto& [k, v] : states.items()) EXPECT_EQ(v, "missing") << doc << k;
  }
  // A textual status is passed on even when it is unknown, as "weird" is. A numeric status or an
  // entry that is not an object counts as "missing", and "descriptions" is dropped because it is
  // not one of the reading tracks.
  Json doc = Json::parse(R"({"tracks":{"shots":{"status":"ok"},"sonoprobe":{"status":"weird"},
      "transcribe":{"status":3},"descriptions":{"status":"ok"},"speakers":"ok"}})");
  Json states = track_states(doc);
  EXPECT_EQ(states["shots"], "ok");
  EXPECT_EQ(states["sonoprobe"], "weird");
  EXPECT_EQ(states["transcribe"], "missing");
  EXPECT_EQ(states["speakers"], "missing");
  EXPECT_FALSE(states.contains("descriptions"));
  // The order is that of the reading, not of the document, which starts with "shots", nor of the
  // alphabet, where "audio_energy" would come first.
  EXPECT_EQ(states.begin().key(), "conform_facts");
}

TEST(GridStamp, ThreeShapes) {
  // The entries each break one condition of a measured grid, which takes a "calibrated" that is
  // the boolean true and a tolerance that is a number.
  const Json table = Json::parse(R"({"calibration_version":2,"grids":{
      "word_edges":{"calibrated":true,"tolerance_ms":177,"offset_ms":5,
                    "ends":{"tolerance_ms":210.5,"offset_ms":-12,"calibrated":false},
                    "bare":{"why":7}},
      "beats":{"calibrated":false,"tolerance_ms":20,"why":"beats drift"},
      "null_tol":{"calibrated":true,"tolerance_ms":null,"why":"no tolerance"},
      "text_flag":{"calibrated":"true","tolerance_ms":5},
      "no_offset":{"calibrated":true,"tolerance_ms":3},
      "not_object":7}})");
  struct Row {
    std::string path;
    std::string expect;
  };
  // A dotted path takes its numbers from the nested entry but its flag from the grid around it:
  // "word_edges.ends" is stamped calibrated although its own flag is false. An unmeasured grid
  // gets a null tolerance even where the table holds one, as "beats" does with 20. Its reason is
  // the entry's own text if there is one, so the numeric 7 in "bare" gives way to the standard
  // sentence.
  const Row rows[] = {
      {"word_edges", R"({"grid":"word_edges","calibrated":true,"tolerance_ms":177,"offset_ms":5})"},
      {"word_edges.ends", R"({"grid":"word_edges.ends","calibrated":true,"tolerance_ms":210.5,"offset_ms":-12})"},
      {"word_edges.bare",
       R"({"grid":"word_edges.bare","calibrated":false,"tolerance_ms":null,"why":"not measured against a slate"})"},
      {"word_edges.none",
       R"({"grid":"word_edges.none","calibrated":false,"tolerance_ms":null,"why":"not in the calibration table"})"},
      {"beats", R"({"grid":"beats","calibrated":false,"tolerance_ms":null,"why":"beats drift"})"},
      {"null_tol", R"({"grid":"null_tol","calibrated":false,"tolerance_ms":null,"why":"no tolerance"})"},
      {"text_flag",
       R"({"grid":"text_flag","calibrated":false,"tolerance_ms":null,"why":"not measured against a slate"})"},
      {"no_offset", R"({"grid":"no_offset","calibrated":true,"tolerance_ms":3,"offset_ms":null})"},
      {"not_object",
       R"({"grid":"not_object","calibrated":false,"tolerance_ms":null,"why":"not measured against a slate"})"},
      {"missing", R"({"grid":"missing","calibrated":false,"tolerance_ms":null,"why":"not in the calibration table"})"},
      {"beats.x.y",
       R"({"grid":"beats.x.y","calibrated":false,"tolerance_ms":null,"why":"not in the calibration table"})"},
      {".", R"({"grid":".","calibrated":false,"tolerance_ms":null,"why":"not in the calibration table"})"},
      {"", R"({"grid":"","calibrated":false,"tolerance_ms":null,"why":"not in the calibration table"})"},
  };
  // Comparing the dumped text also holds the order of keys and the form of numbers; as Json
  // values, 177 and 177.0 would be equal.
  for (const auto& row : rows)
    EXPECT_EQ(grid_stamp(table, row.path).dump(), Json::parse(row.expect).dump()) << row.path;
  // A table that is not one: every path is unknown.
  for (const Json& odd : {Json(nullptr), Json::array(), Json{{"grids", "x"}}})
    EXPECT_EQ(grid_stamp(odd, "word_edges")["why"], "not in the calibration table") << odd;
}

TEST(Stamps, EveryStampedTrackAgainstTheBuiltInTable) {
  const Json table = perception_spine::grid_calibration();
  // The message is evaluated only when the check fails, so "error" is read only where the key
  // exists.
  ASSERT_FALSE(table.contains("error")) << table["error"];
  const Json all = stamps(table);
  ASSERT_EQ(all.size(), 12u);
  for (auto& [track, stamp] : all.items()) {
    EXPECT_EQ(stamp["where"], "mac") << track;
    EXPECT_TRUE(stamp["basis"] == "measured" || stamp["basis"] == "hint") << track;
    const auto version = perception_spine::analyzer_version(track);
    // An analyzer without a version must be stamped with an explicit null.
    EXPECT_EQ(stamp["version"], version ? Json(*version) : Json(nullptr)) << track;
    // Every grid the stamps name is one the built-in table knows.
    for (auto& [fact, grid] : stamp["grid"].items())
      EXPECT_NE(grid.value("why", ""), "not in the calibration table") << track << " " << fact;
  }
  // The end of a word has a tolerance of its own, apart from that of the word edges in general.
  EXPECT_EQ(all["transcribe"]["grid"]["words.end_ms"]["grid"], "word_edges.ends");
  // The failure table stamps every grid as unknown and the document says so.
  const Json failed = perception_spine::grid_calibration_from("{");
  const Json failed_stamps = stamps(failed);
  for (auto& [track, stamp] : failed_stamps.items())
    for (auto& [fact, grid] : stamp["grid"].items()) EXPECT_EQ(grid["why"], "not in the calibration table");
  EXPECT_TRUE(
      build_reading_with(failed, SHA, 1, {}, nullptr, Json::object(), 0, false)["calibration_version"].is_null());
}

TEST(SpansOf, CopiesOnlyPlainValuesUpToTheLimit) {
  // The second entry is no object, and the third has its times in reverse order, a boolean for a
  // time, and a list and an object among its extra values.
  const Json list = Json::parse(R"([{"t0_ms":1,"t1_ms":2,"x":null,"y":"a"},5,
      {"t1_ms":2.5,"t0_ms":true,"y":[1],"z":{"a":1},"w":-1}])");
  struct Row {
    std::vector<std::string> extra;
    std::size_t limit;
    std::string expect;
  };
  // The limit counts entries of the list, and an entry that is no object still takes a place as
  // {}: with a limit of 2 the result is the first span and {}. Nulls, lists and objects are left
  // out, while booleans and numbers are copied as they are. The start comes before the end
  // whatever the order in the source, followed by the extra keys.
  const Row rows[] = {
      {{"y"}, 1, R"([{"t0_ms":1,"t1_ms":2,"y":"a"}])"},
      {{"y"}, 2, R"([{"t0_ms":1,"t1_ms":2,"y":"a"},{}])"},
      {{"y", "z", "w"}, 100, R"([{"t0_ms":1,"t1_ms":2,"y":"a"},{},{"t0_ms":true,"t1_ms":2.5,"w":-1}])"},
      {{"x"}, 1, R"([{"t0_ms":1,"t1_ms":2}])"},
      {{}, 0, "[]"},
  };
  for (const auto& row : rows) EXPECT_EQ(spans_of(&list, row.extra, row.limit).dump(), row.expect) << row.limit;
  // The text "[1]" looks like a list but is not parsed as one; like the other values here, it
  // gives an empty list.
  const Json not_lists[] = {Json(nullptr), Json::object(), Json("[1]"), Json(3)};
  for (const auto& v : not_lists) EXPECT_EQ(spans_of(&v, {"y"}, 5), Json::array()) << v;
  // A null pointer, for a list that is absent altogether, gives the same empty list.
  EXPECT_EQ(spans_of(nullptr, {"y"}, 5), Json::array());
}

}  // namespace
}  // namespace marlow::readings
