/*
 * Exercises the layer that names, stores and reuses analysis results on disk. An entry key joins
 * the source hash, analyzer name, version and a hash of the parameters; the SHA-256 of that key
 * names a small JSON file, and the value inside it is a whole record written as text. Source
 * hashes use the same key-value store under a namespace of their own, so a changed key simply
 * misses and causes fresh work. The store tests run against temporary roots and plant values or
 * damaged bytes to show which reads count as hits. The last test checks the calibration table and
 * its fallback document.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "analysis/perception_spine.hpp"
#include "core/hashing.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace marlow::perception_spine;
using core::Json;
namespace fs = std::filesystem;

namespace {

// Has the shape of a SHA-256 in lower-case hex, 64 digits, so key and record tests need no file to
// hash.
const std::string SHA(64, 'a');

}  // namespace

// The expected texts are literals on purpose: the parameter text feeds the last field of the key,
// so any change in spacing, order or escaping would move every stored record to another file name.
TEST(PerceptionSpineKeys, TheParameterTextIsSortedCompactAndUnescaped) {
  EXPECT_EQ(*param_text({}), "{}");
  EXPECT_EQ(*param_text({{"lang", "en"}}), R"({"lang":"en"})");
  // Inserted b first, so the expected a-then-b text shows that the order of insertion has no
  // influence.
  Params backwards;
  backwards["b"] = "x y";
  backwards["a"] = "1";
  EXPECT_EQ(*param_text(backwards), R"({"a":"1","b":"x y"})");
  EXPECT_EQ(*param_text({{"", ""}}), R"({"":""})");  // empty key and value are allowed

  // With no parameters the last field is still a full 64-digit hash, so a key has five fields
  // joined by bars in each of these cases.
  EXPECT_EQ(*entry_key(SHA, "prosody", "1", {}),
            "v1|" + SHA + "|prosody|1|44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  EXPECT_EQ(*entry_key(SHA, "transcribe", "3", {{"lang", "en"}}),
            "v1|" + SHA + "|transcribe|3|df328ab0fa16f1c139f21fff0eb7e85ea53c8890f33783f9874ed1a9516b08af");
  EXPECT_EQ(*entry_key(SHA, "read", "3", backwards),
            "v1|" + SHA + "|read|3|b950a61ad756b31c41848044a86b17d13702085decfd5081187b7df6ed1c6a2f");
}

// Keys and values share one alphabet and a limit of 256 bytes. A refused key is reported quoted
// and escaped, since it may hold quotes or newlines; a refused value is reported only by the key
// it belongs to.
TEST(PerceptionSpineKeys, OnlyTheParameterAlphabetIsAccepted) {
  const std::string allowed = "AZaz09 +-./:@_";
  struct Case {
    const char* what;
    Params params;
    std::string error;  // empty: accepted
  } cases[] = {
      {"every allowed character", {{allowed, allowed}}, ""},
      {"256 bytes", {{std::string(256, 'k'), std::string(256, 'v')}}, ""},
      {"key of 257 bytes",
       {{std::string(257, 'k'), "v"}},
       "spine: illegal param key \"" + std::string(257, 'k') + "\""},
      {"value of 257 bytes", {{"k", std::string(257, 'v')}}, "spine: illegal param value for k"},
      {"letter beyond ASCII",
       {{"lang",
         "fran\xc3\xa7"
         "ais"}},
       "spine: illegal param value for lang"},
      {"comma", {{"list", "a,b"}}, "spine: illegal param value for list"},
      {"double quote", {{"q", "say \"hi\""}}, "spine: illegal param value for q"},
      {"newline", {{"n", "a\nb"}}, "spine: illegal param value for n"},
      {"key with a quote is quoted and escaped", {{"a\"b", "x"}}, "spine: illegal param key \"a\\\"b\""},
      {"key with a newline", {{"a\nb", "x"}}, "spine: illegal param key \"a\\nb\""},
      {"the first refused member in key order decides",
       {{"zz", "bad,"}, {"aa", "bad\""}},
       "spine: illegal param value for aa"},
      {"a refused key before a refused value", {{"b", "bad,"}, {"a{", "x"}}, "spine: illegal param key \"a{\""},
  };
  // Hash, analyzer and version stay fixed, so the parameters alone decide the outcome. For {zz:
  // "bad,", aa: "bad\""} both values are illegal, and the error names aa because members are
  // checked in key order.
  for (const auto& c : cases) {
    auto key = entry_key(SHA, "shots", "1", c.params);
    if (c.error.empty()) {
      EXPECT_TRUE(key) << c.what << ": " << key.error();
    } else {
      ASSERT_FALSE(key) << c.what;
      EXPECT_EQ(key.error(), c.error) << c.what;
    }
  }
}

// A version is part of the entry key, so raising one in the table makes older records for that
// analyzer unreachable. The expected table here has to change with it.
TEST(PerceptionSpineKeys, VersionsComeFromTheTableAlone) {
  const std::pair<const char*, const char*> table[] = {
      {"transcribe", "3"}, {"prosody", "1"},       {"semantics", "1"},    {"audio_energy", "1"},
      {"camwatch", "1"},   {"figurefollow", "1"},  {"read", "3"},         {"shots", "1"},
      {"lexicon", "1"},    {"speakers", "1"},      {"descriptions", "1"}, {"pixelprobe", "1"},
      {"sonoprobe", "1"},  {"picture_facts", "1"}, {"motion_facts", "1"}, {"conform_facts", "1"}};
  for (const auto& [name, version] : table)
    EXPECT_EQ(analyzer_version(name), std::optional<std::string>(version)) << name;
  // Names match exactly: another case, a trailing space or a trailing newline gives no version
  // rather than a near match.
  for (const char* other : {"Transcribe", "READ", "", "momentpick", "transcribe ", "read\n"})
    EXPECT_EQ(analyzer_version(other), std::nullopt) << other;
  EXPECT_EQ(transcript_address(""), "e3b0c44298fc1c14");
  // An address is the first 16 hex digits of the text's SHA-256; empty text gets one too.
  EXPECT_EQ(transcript_address("hello"), core::sha256_hex("hello").substr(0, 16));
}

// Follows a record from key to path to file bytes and back, then replaces those bytes by hand to
// fix which forms the reader accepts.
TEST(PerceptionSpineStore, RecordsLiveInKeyValueFilesUnderTheCacheRoot) {
  testkit::TempDir root;
  const std::string key = *entry_key(SHA, "prosody", "1", {});
  EXPECT_EQ(entry_path(root.path(), "perception", key),
            root.path() / "kv" / "perception" / (core::sha256_hex(key) + ".json"));
  EXPECT_EQ(entry_path(root.path(), "perception-src", "k").parent_path().filename(), "perception-src");
  // Namespaces become folder names, so they are cut to 48 characters: 60 letters in, 48 out.
  EXPECT_EQ(entry_path(root.path(), std::string(60, 'n'), "k").parent_path().filename(), std::string(48, 'n'));
  // With no usable character left, the folder falls back to a fixed name, which keeps a namespace
  // such as "../.." from leading out of the store.
  EXPECT_EQ(entry_path(root.path(), "../..", "k").parent_path().filename(), "default");
  // The slash and the two bytes of the accented letter are dropped and the rest is joined, so
  // different namespaces can end up in the same folder.
  EXPECT_EQ(entry_path(root.path(), "a/b\xc3\xa9", "k").parent_path().filename(), "ab");

  EXPECT_EQ(kv_read(root.path(), "perception", key), std::nullopt);
  // The parameters are given z first and the dump below expects a first. The payload is JSON kept
  // as a plain string, not as a nested object.
  AnalyzerRecord rec{
      1, SHA, "prosody", "1", {{"z", "1"}, {"a", "2"}}, 1700000000000, 42, R"({"ok":true,"path":"a/b"})"};
  ASSERT_TRUE(kv_write(root.path(), "perception", key, rec.to_json().dump()));
  const std::string file = testkit::read_file(entry_path(root.path(), "perception", key));
  // The file holds three layers of JSON text: the payload is a string inside the record, and the
  // record is a string inside v. Each layer is escaped once more, so a reader has to parse layer
  // by layer.
  EXPECT_EQ(file, (Json{{"k", key}, {"v", rec.to_json().dump()}}.dump()));
  EXPECT_EQ(
      rec.to_json().dump(),
      R"({"spine":1,"source_sha256":")" + SHA +
          R"(","analyzer":"prosody","version":"1","params":{"a":"2","z":"1"},"produced_at_ms":1700000000000,"compute_ms":42,"payload":"{\"ok\":true,\"path\":\"a/b\"}"})");
  auto back = kv_read(root.path(), "perception", key);
  ASSERT_TRUE(back);
  auto parsed = AnalyzerRecord::from_json(Json::parse(*back));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, rec);

  // What a reader takes and refuses, written straight into the file.
  const fs::path path = entry_path(root.path(), "perception", key);
  // Accepted are the object in either member order, unknown members, surrounding spaces and the
  // positional array form. A missing, repeated or non-string v, trailing text and empty bytes are
  // misses, not errors. The 100,000 open brackets must also end as a miss, without recursion
  // exhausting the stack.
  struct Case {
    std::string bytes;
    std::optional<std::string> value;
  } cases[] = {
      {R"({"k":"another key","v":"kept"})", "kept"},  // the file name alone selects
      {R"(["k","as array"])", "as array"},
      {R"({"v":"x","k":"k","extra":[1,2]})", "x"},
      {R"( {"k":"k","v":"spaced"} )", "spaced"},
      {R"({"k":"k"})", std::nullopt},
      {R"({"k":"k","v":"a","v":"b"})", std::nullopt},
      {R"({"k":"k","v":5})", std::nullopt},
      {R"({"k":"k","v":"x"} trailing)", std::nullopt},
      {R"(["k"])", std::nullopt},
      {"", std::nullopt},
      {std::string(100000, '['), std::nullopt},
  };
  for (const auto& c : cases) {
    testkit::write_file(path, c.bytes);
    EXPECT_EQ(kv_read(root.path(), "perception", key), c.value) << c.bytes.substr(0, 60);
  }
  // Something other than a file at the record's place is a miss, at once.
  fs::remove(path);
  // A plain open of a FIFO for reading waits until a writer appears, and none ever does here, so a
  // reader that did not guard against this would hang the test.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(kv_read(root.path(), "perception", key), std::nullopt);
  fs::remove(path);
  // A directory can be opened read-only on Linux and fails only when read, so this reaches a
  // different step than a missing file.
  fs::create_directory(path);
  EXPECT_EQ(kv_read(root.path(), "perception", key), std::nullopt);
}

TEST(PerceptionSpineStore, RecordsReadStrictlyAndHashesComeBackLowerCase) {
  // Each case below copies this valid record and changes one thing, so a refusal can only come
  // from that change.
  const Json good = AnalyzerRecord{1, SHA, "read", "3", {}, 0, 0, "{}"}.to_json();
  Json upper = good;
  upper["source_sha256"] = std::string(64, 'A');
  auto lowered = AnalyzerRecord::from_json(upper);
  ASSERT_TRUE(lowered);
  EXPECT_EQ(lowered->source_sha256, std::string(64, 'a'));
  // The array form is positional: the values stand in the order of the record's fields.
  EXPECT_TRUE(AnalyzerRecord::from_json(Json::array({1, SHA, "read", "3", Json::object(), 0, 0, "{}"})));
  Json extra = good;
  extra["note"] = "ignored";
  EXPECT_TRUE(AnalyzerRecord::from_json(extra));
  // No field has a default; leaving out any one of the eight refuses the record.
  for (const char* missing :
       {"spine", "source_sha256", "analyzer", "version", "params", "produced_at_ms", "compute_ms", "payload"}) {
    Json j = good;
    j.erase(missing);
    EXPECT_FALSE(AnalyzerRecord::from_json(j)) << missing;
  }
  // 4294967296 is 2^32, one more than a 32-bit unsigned number holds, so it must be refused rather
  // than wrap to 0. Numbers are not taken from strings or fractions, and params must be an object
  // whose values are strings.
  struct Bad {
    const char* field;
    Json value;
  } bad[] = {{"spine", -1},       {"spine", 4294967296ull},  {"produced_at_ms", 1.5},
             {"compute_ms", "5"}, {"params", Json::array()}, {"params", Json{{"a", 1}}},
             {"payload", nullptr}};
  for (const auto& b : bad) {
    Json j = good;
    j[b.field] = b.value;
    EXPECT_FALSE(AnalyzerRecord::from_json(j)) << b.field << " " << b.value.dump();
  }
  EXPECT_FALSE(AnalyzerRecord::from_json(Json::array({1, 2})));
  EXPECT_FALSE(AnalyzerRecord::from_json(Json("text")));
}

// Planted memos tell a lookup from a real hash: a result of all b can only come from the store,
// while the true digest of "sound" shows that the bytes were read.
TEST(PerceptionSpineSources, TheHashIsMemoisedByCanonicalPathSizeAndTime) {
  testkit::TempDir root, media;
  const fs::path file = media / "take.wav";
  testkit::write_file(file, "sound");
  const std::string want = core::sha256_hex("sound");

  // This call only looks up; it does not hash on a miss, which is why source_sha has to run first.
  EXPECT_EQ(source_sha_memoised(root.path(), file), std::nullopt);  // nothing hashed yet
  auto first = source_sha(root.path(), file);
  ASSERT_TRUE(first) << first.error();
  // The pair is the digest and the size in bytes, 5 for "sound".
  EXPECT_EQ(*first, std::make_pair(want, std::uint64_t{5}));
  EXPECT_EQ(source_sha_memoised(root.path(), file), want);

  // The memo answers without reading the file: plant a different (valid) memo and see it come back.
  auto key = source_memo_key(file);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->first.starts_with("v1|" + fs::canonical(file).string() + "|5|"));
  const std::string planted(64, 'B');
  ASSERT_TRUE(kv_write(root.path(), MEMO_NAMESPACE, key->first, planted));
  EXPECT_EQ(source_sha(root.path(), file)->first, std::string(64, 'b'));  // upper case is lower-cased on read
  // A memo of the wrong length or with a non-hex digit is absent and is replaced by a fresh hash.
  for (const std::string& broken : {std::string(63, 'a'), std::string(63, 'a') + "g", std::string(65, 'a')}) {
    // The three broken memos are one digit short, the right length with a g in it, and one digit
    // too long.
    ASSERT_TRUE(kv_write(root.path(), MEMO_NAMESPACE, key->first, broken));
    EXPECT_EQ(source_sha_memoised(root.path(), file), std::nullopt);
    EXPECT_EQ(source_sha(root.path(), file)->first, want);
    // The hash above also rewrote the memo, so the lookup that missed before it now succeeds.
    EXPECT_EQ(source_sha_memoised(root.path(), file), want);
  }

  // A link reaches the same memo (the canonical path); a touch or a rename needs a new hash.
  fs::create_symlink(file, media / "link.wav");
  EXPECT_EQ(source_memo_key(media / "link.wav")->first, key->first);
  // Planted again so that a key which ignored the new time would return all b instead of the true
  // digest.
  ASSERT_TRUE(kv_write(root.path(), MEMO_NAMESPACE, key->first, planted));
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(3));
  EXPECT_NE(source_memo_key(file)->first, key->first);
  EXPECT_EQ(source_sha(root.path(), file)->first, want);
  // A rename keeps size and modification time, so the path alone causes this miss.
  fs::rename(file, media / "renamed.wav");
  EXPECT_EQ(source_sha_memoised(root.path(), media / "renamed.wav"), std::nullopt);
  EXPECT_EQ(source_sha(root.path(), media / "renamed.wav")->first, want);
}

// Error texts name the failing step, the path and the system's reason, so each case is built to
// fail at a different step: stat, open, then read.
TEST(PerceptionSpineSources, FilesThatCannotBeHashedSaySo) {
  testkit::TempDir root, media;
  const fs::path missing = media / "gone.wav";
  auto r = source_sha(root.path(), missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "stat " + missing.string() + ": No such file or directory");
  EXPECT_EQ(source_sha_memoised(root.path(), missing), std::nullopt);

  testkit::write_file(media / "locked.wav", "x");
  fs::permissions(media / "locked.wav", fs::perms::none);
  // Root passes permission checks, so the open would succeed and there would be no error to
  // compare.
  if (::geteuid() != 0) {
    auto locked = source_sha(root.path(), media / "locked.wav");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), "open " + (media / "locked.wav").string() + ": Permission denied");
  }
  auto folder = source_sha(root.path(), media.path());
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("read " + media.path().string())) << folder.error();

  // A memo that cannot be written costs nothing but the next hash.
  testkit::write_file(media / "ok.wav", "ok");
  // A regular file named kv blocks the creation of the folders below it, even for root, so the
  // memo write fails while the source stays readable.
  testkit::write_file(root / "kv", "a file where the store's folder should be");
  auto unmemoised = source_sha(root.path(), media / "ok.wav");
  ASSERT_TRUE(unmemoised) << unmemoised.error();
  EXPECT_EQ(unmemoised->first, core::sha256_hex("ok"));
}

TEST(PerceptionSpineCalibration, TheTableTravelsWithItsKeysSorted) {
  const Json cal = grid_calibration();
  EXPECT_EQ(cal["calibration_version"], 3);
  EXPECT_EQ(cal["stamp"]["host_model"], "Mac16,6");
  EXPECT_TRUE(cal["stamp"]["real_source_remeasure"].get<std::string>().starts_with("NOT DONE."));
  EXPECT_EQ(cal["grids"]["word_edges"]["offset_ms"], 152.469);
  EXPECT_EQ(cal["grids"]["word_edges"]["ends"]["worst_ms"], 204.792);
  EXPECT_EQ(cal["grids"]["word_edges"]["start_lead_ms"], 346.136);
  EXPECT_EQ(cal["grids"]["energy"]["offset_ms"], -204.042);
  EXPECT_EQ(cal["grids"]["frames"]["n"], nullptr);
  EXPECT_EQ(cal["grids"]["onsets"]["tolerance_ms"], 10);
  EXPECT_EQ(cal["grids"].size(), 19u);
  // A grid marked as not calibrated must carry a null tolerance and a text saying why; the count
  // makes sure the loop met such grids.
  int uncalibrated = 0;
  for (const auto& [name, g] : cal["grids"].items()) {
    if (g["calibrated"] != false) continue;
    ++uncalibrated;
    EXPECT_EQ(g["tolerance_ms"], nullptr) << name;
    EXPECT_TRUE(g["why"].is_string()) << name;
  }
  EXPECT_EQ(uncalibrated, 14);
  EXPECT_EQ(cal["decisions"]["timeline_magnet"]["snap_to"], Json::array({"onsets", "word_edges", "shot_frames"}));
  EXPECT_EQ(cal["candidate_rules"]["multicam_pause"]["gap_ms"], 380);
  // Keys in order at every depth, whatever order the document was written in.
  std::function<void(const Json&)> sorted = [&](const Json& j) {
    if (!j.is_object()) return;
    std::string last;
    bool first = true;
    for (const auto& [k, v] : j.items()) {
      if (!first) {
        EXPECT_LT(last, k);
      }
      last = k;
      first = false;
      sorted(v);
    }
  };
  sorted(cal);
  EXPECT_EQ(grid_calibration_from(R"({"b":1,"a":{"d":2,"c":3}})").dump(), R"({"a":{"c":3,"d":2},"b":1})");
  // A text that does not parse still yields a document: the version is null and the parser's
  // message is under error, so callers can index it as usual.
  const Json broken = grid_calibration_from("{");
  EXPECT_EQ(broken["calibration_version"], nullptr);
  EXPECT_TRUE(broken["error"].get<std::string>().starts_with("grid-calibration.json did not parse: "));
  EXPECT_EQ(broken["grid"], Json::object());
}
