// The export ledger on disk, the destination tokens and the name rules: what is written, what is
// read back (and what reads as the empty ledger), and that rewrites lose nothing, under threads
// and under a writer killed at any point.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/child.hpp"
#include "core/file_io.hpp"
#include "core/text.hpp"
#include "export/export_encode.hpp"
#include "export/exports.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using exports::Entry;
using exports::Ledger;
namespace fs = std::filesystem;

namespace {

// The length is checked first, so a string that is too short or too long fails whatever it holds.
// Only lower-case digits pass: "ab" is hex here and "AB" is not, which pins the spelling of ids
// and tokens too.
bool is_hex(const std::string& s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The count is of pieces, not bytes: "é" takes two bytes in UTF-8, so 150 of them make 300 bytes.
// A count of zero gives the empty string.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The ledger file as it is now, decoded strictly (a read that hides nothing).
std::optional<Ledger> on_disk(const fs::path& folder) {
  // An empty optional means either that the file could not be read or that its text did not
  // decode. Tests use this rather than read_at, which turns both cases into an empty ledger and so
  // could not tell damage from a ledger without records.
  auto text = core::read_file(folder / "exports.json");
  if (!text) return std::nullopt;
  return exports::decode(*text);
}

// Matches by prefix, since the rest of the name varies, and counts folders, FIFOs and links as
// well as files. The folder must exist: the iterator throws when it cannot open it.
std::vector<fs::path> aside_in(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with("exports.json.damaged-")) out.push_back(e.path());
  return out;
}

// The order of the members matters: folder is built from home, and members are initialised in the
// order they are declared. Nothing is created at that path here, so a test that needs the folder
// beforehand makes it, and tests of the run's own ledger use exports::root() instead.
struct Ledgers : ::testing::Test {
  testkit::ScopedHome home;
  fs::path folder = home.home() / "data" / "exports";
};

}  // namespace

// ---- names -----------------------------------------------------------------------------

TEST(ExportNames, SafeNameKeepsOneHarmlessSegmentEndingInTheExtension) {
  struct Row {
    const char* why;
    std::string suggested, ext, expected;
  };
  // 125 letters are 250 bytes and ".mp4" brings them to 254. One more letter would make 256, over
  // the limit of 255, and half a letter would not be valid UTF-8, so the expected name stops one
  // byte short of the limit.
  const std::string e125 = repeat("é", 125);
  // The rows also pin the order of the steps. " .x" keeps its dot because leading dots go before
  // white space is trimmed, while "a\b/c\..\.hidden" is first cut to its last segment, ".hidden",
  // and then loses the dot. An extension already there in other letters is kept as it is, not
  // added again. The NUL row gives its length, 9, because a string built from the bare literal
  // would end at "Talk".
  const Row rows[] = {
      {"dots and slashes only", "../..//./", "mp4", "Fenwick_Export.mp4"},
      {"empty", "", "mp4", "Fenwick_Export.mp4"},
      {"white space only", " \t ", "mp4", "Fenwick_Export.mp4"},
      {"back-slashes and slashes", "a\\b/c\\..\\.hidden", "mp4", "hidden.mp4"},
      {"leading dots", "...Talk", "mp4", "Talk.mp4"},
      {"white space then a dot keeps the dot", " .x", "mp4", ".x.mp4"},
      {"control characters", std::string("Ta\x01l\x1f") + "k\x7f", "mp4", "Talk.mp4"},
      {"C1 controls", "Ta\xc2\x85lk\xc2\x9f", "mp4", "Talk.mp4"},
      {"a newline", "Talk\nshow", "mp4", "Talkshow.mp4"},
      {"a NUL", std::string("Talk\0show", 9), "mp4", "Talkshow.mp4"},
      {"a leading dash stays a plain name", "-rf --help", "mp4", "-rf --help.mp4"},
      {"Unicode white space trimmed", "\u3000Talk\u00a0", "mp4", "Talk.mp4"},
      {"the extension in other letters", "Talk.MP4", "mp4", "Talk.MP4"},
      {"an extension with a dot", "Talk", ".mp4", "Talk.mp4"},
      {"an extension with dots", "Talk", "..m4a", "Talk.m4a"},
      {"another extension", "Talk.mov", "mp4", "Talk.mov.mp4"},
      {"an empty extension", "Talk", "", "Talk."},
      {"an empty extension, name ends with a dot", "Talk.", "", "Talk."},
      {"separators in the extension", "Talk", "../../etc", "Talk.etc"},
      {"a separator inside the extension", "Talk", "mp/4", "Talk.mp4"},
      {"a newline in the extension", "Talk", "m\np4", "Talk.mp4"},
      {"invalid UTF-8", "Ta\xffk", "mp4", "Ta\uFFFDk.mp4"},
      {"300 bytes of two-byte letters", repeat("é", 150), "mp4", e125 + ".mp4"},
      {"300 bytes ending in the extension", repeat("é", 150) + ".MP4", "mp4", e125 + ".MP4"},
      {"one byte too long", std::string(252, 'a'), "mp4", std::string(251, 'a') + ".mp4"},
      {"exactly the longest", std::string(251, 'a'), "mp4", std::string(251, 'a') + ".mp4"},
  };
  // Besides the expected text, every row is held to the two rules a file name must keep whatever
  // the input: no more than the byte limit, and valid UTF-8 even where a long name was cut.
  for (const auto& r : rows) {
    const std::string got = exports::safe_name(r.suggested, r.ext);
    EXPECT_EQ(got, r.expected) << r.why;
    EXPECT_LE(got.size(), exports::NAME_MAX_BYTES) << r.why;
    EXPECT_TRUE(core::is_valid_utf8(got)) << r.why;
  }
  // A megabyte of name still gives a file name the file system takes.
  const std::string huge = exports::safe_name(std::string(1 << 20, 'x'), std::string(1 << 20, 'y'));
  // Equality, not just an upper bound: with both parts far over the limit the name is cut to fill
  // it exactly, so an oversized extension neither breaks the limit nor leaves an empty name.
  EXPECT_EQ(huge.size(), exports::NAME_MAX_BYTES);
  EXPECT_EQ(huge.find('/'), std::string::npos);
  // Megabytes of folders before a short name still give that name.
  EXPECT_EQ(exports::safe_name(repeat("dir/", 1 << 18) + "Talk", "mp4"), "Talk.mp4");
  // Line breaks are dropped before the name is measured, so a megabyte of them does not use up the
  // room for "Talk". The extension loses its line breaks first and then its dot, which leaves
  // "mp4".
  EXPECT_EQ(exports::safe_name(std::string(1 << 20, '\n') + "Talk\n", "\n\n.mp4"), "Talk.mp4");
}

// The number goes before the last dot, and the lowest free one from 1 up is taken. With "Talk.mp4"
// and "Talk (2).mp4" present the answer is "Talk (1).mp4", not 3. A dot at the very start does not
// split the name, so ".hidden" becomes ".hidden (1)".
TEST(ExportNames, NonCollidingNumbersTakenNamesAndNeverReplaces) {
  struct Row {
    const char* why;
    std::vector<std::string> taken;
    std::string name, expected;
  };
  const Row rows[] = {
      {"free", {}, "Talk.mp4", "Talk.mp4"},
      {"taken twice", {"Talk.mp4", "Talk (1).mp4"}, "Talk.mp4", "Talk (2).mp4"},
      {"a gap is used", {"Talk.mp4", "Talk (2).mp4"}, "Talk.mp4", "Talk (1).mp4"},
      {"no extension", {"Notes"}, "Notes", "Notes (1)"},
      {"a leading dot is no extension", {".hidden"}, ".hidden", ".hidden (1)"},
      {"the last dot splits", {"Talk.tar.gz"}, "Talk.tar.gz", "Talk.tar (1).gz"},
      {"a name with a newline", {"a\nb.mp4"}, "a\nb.mp4", "a\nb (1).mp4"},
      {"a leading dash", {"-i.mp4"}, "-i.mp4", "-i (1).mp4"},
  };
  // Each row gets a directory of its own, so that files made for one row cannot take names another
  // row expects to be free.
  for (const auto& r : rows) {
    testkit::TempDir dir;
    for (const auto& t : r.taken) testkit::write_file(dir / t, "x");
    EXPECT_EQ(exports::non_colliding(dir.path(), r.name), dir / r.expected) << r.why;
  }
  // A folder, a FIFO and a link to nowhere hold their names as a file does.
  testkit::TempDir dir;
  // These three catch a test for "taken" that asks too narrow a question. A check for regular
  // files would miss the folder and the FIFO, and a check that follows links would report the
  // dangling link as absent and hand out its name.
  fs::create_directory(dir / "Folder.mp4");
  ASSERT_EQ(::mkfifo((dir / "Fifo.mp4").c_str(), 0600), 0);
  fs::create_symlink(dir / "nowhere", dir / "Dangling.mp4");
  for (const char* stem : {"Folder", "Fifo", "Dangling"})
    EXPECT_EQ(exports::non_colliding(dir.path(), std::string(stem) + ".mp4"), dir / (std::string(stem) + " (1).mp4"));
  // A numbered name of a name at the longest still fits.
  const std::string longest = std::string(251, 'a') + ".mp4";
  testkit::write_file(dir / longest, "x");
  // The full name is 255 bytes, and " (1)" needs four more, so the stem gives them up: 247 + 4 + 4
  // is 255 again. Without that cut the numbered name would be too long for the file system to
  // create.
  const fs::path numbered = exports::non_colliding(dir.path(), longest);
  EXPECT_EQ(numbered.filename().string(), std::string(247, 'a') + " (1).mp4");
}

// Numbering stops at 999. Past that the name carries the seconds since the epoch after a dash, as
// in "Talk-<seconds>.mp4", so the search for a free name ends.
TEST(ExportNames, WhenAllNineHundredNinetyNineAreTakenTheSecondsNameTheFile) {
  testkit::TempDir dir;
  testkit::write_file(dir / "Talk.mp4", "x");
  for (int n = 1; n <= 999; ++n) testkit::write_file(dir / ("Talk (" + std::to_string(n) + ").mp4"), "x");
  // The clock is read on both sides of the call, so the seconds in the name can be checked against
  // a range without a fixed clock, even if a second ticks over in between.
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string got = exports::non_colliding(dir.path(), "Talk.mp4").filename().string();
  const auto after =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // This has to stop the test, because the next step cuts the number out by position and
  // std::stoll throws on text without digits.
  ASSERT_TRUE(got.starts_with("Talk-") && got.ends_with(".mp4")) << got;
  // "Talk-" is 5 characters and ".mp4" is 4, so the size less 9 is the length of the digits
  // between them.
  const auto secs = std::stoll(got.substr(5, got.size() - 9));
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, after);
}

// ---- tokens ----------------------------------------------------------------------------

TEST(ExportTokens, ATokenIsRedeemedOnceExactlyAsMinted) {
  struct Row {
    const char* why;
    std::optional<std::string> token;
  };
  // No token and blank tokens: no place, no failure.
  for (const Row& r :
       {Row{"none", std::nullopt}, Row{"empty", ""}, Row{"blanks", " \t\n"}, Row{"Unicode blank", "\u3000"}}) {
    // The result has two layers. The outer one fails for a token that is not known; the inner
    // optional is empty when no token was given at all. Callers must check both before using the
    // path.
    auto got = exports::take(r.token);
    ASSERT_TRUE(got.ok()) << r.why;
    EXPECT_FALSE(got->has_value()) << r.why;
  }
  // The path need not exist: minting only ties a path and a flag to a fresh token of 32 hex
  // digits.
  const std::string token = exports::mint("/x/Talk.mp4", true);
  EXPECT_TRUE(is_hex(token, 32)) << token;
  // A token is matched exactly and never trimmed. A string of blanks counts as no token, but a
  // real token with a space beside it is refused. The 32 zeros have the right shape, which shows
  // that the shape alone is not enough.
  for (const std::string& wrong :
       {" " + token, token + " ", token.substr(1), std::string(32, '0'), std::string(1 << 20, 'a')}) {
    auto got = exports::take(wrong);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), exports::TOKEN_GONE);
  }
  // The failed attempts above did not use the token up: it still yields its path and its flag
  // here. This first success removes it, so the same text fails just below.
  auto first = exports::take(token);
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ((*first)->path, "/x/Talk.mp4");
  EXPECT_TRUE((*first)->confirmed);
  auto second = exports::take(token);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), exports::TOKEN_GONE);
}

TEST(ExportTokens, TheThirtyFourthMintForgetsTheThirtyThreeOutstanding) {
  // Start from a table holding one token: mint until the table has just been emptied.
  for (int i = 0; i < 40 && exports::outstanding() != 1; ++i) exports::mint("/x/warm", false);
  // The table belongs to the process, so tokens left by other tests are still in it. A table of 2
  // needs 31 mints to reach 33 and one more to be emptied, so the 40 tries above are enough from
  // any count the table can hold.
  ASSERT_EQ(exports::outstanding(), 1u);
  std::vector<std::string> held;
  // The warm-up token plus these 32 make 33, the most the table holds. Nothing has been forgotten
  // yet.
  for (int i = 0; i < 32; ++i) held.push_back(exports::mint("/x/" + std::to_string(i), false));
  ASSERT_EQ(exports::outstanding(), 33u);
  // This mint finds 33 outstanding, empties the table and then adds its own token, so the count
  // falls to 1 rather than rising to 34. Clearing after adding would lose the token just handed
  // out.
  const std::string last = exports::mint("/x/last", false);
  EXPECT_EQ(exports::outstanding(), 1u);
  for (const auto& t : held) EXPECT_FALSE(exports::take(t).ok());
  auto kept = exports::take(last);
  ASSERT_TRUE(kept.ok() && kept->has_value());
  EXPECT_EQ((*kept)->path, "/x/last");
  EXPECT_FALSE((*kept)->confirmed);
}

// Sixteen hex digits hold 64 bits, so among 2,000 random ids a repeat by chance is negligible, and
// one seen here would point to a poor source. The set drops duplicates, which is why its size is
// what gets compared.
TEST(ExportTokens, IdsAreSixteenHexDigitsAndDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = exports::new_id();
    ASSERT_TRUE(is_hex(id, 16)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

// ---- the document ----------------------------------------------------------------------

TEST(ExportLedgerFormat, WrittenPrettyInDeclarationOrderWithoutAFinalNewline) {
  Ledger l;
  // A fresh ledger has number 0 and no last_dir. The unset folder leaves no key behind, rather
  // than a null, and the empty list stays on one line.
  EXPECT_EQ(exports::encode(l), "{\n  \"v\": 0,\n  \"entries\": []\n}");
  l.v = 3;
  l.last_dir = "/home/a/Films";
  // Both entries are filled by position: id, kind, name, path, dir, bytes, at_ms, engine,
  // duration_s, sidecars, chosen. A field added or moved in Entry shifts these values, and the
  // array form of an entry follows the same order.
  Entry bare{"00000000000000ab", "export_audio_m4a", "a.m4a", "/x/a.m4a", "/x", 5, 7, {}, {}, {}, false};
  Entry full{
      "00000000000000cd", "studio_export", "b.mp4", "/x/b.mp4", "/x", 9, 11, "avfoundation", 2.5, {"b.xml"}, true};
  l.entries = {bare, full};
  // The bare entry shows which keys may be absent: engine and duration_s are left out when unset,
  // while sidecars and chosen are written even when empty or false.
  const std::string expected = R"({
  "v": 3,
  "last_dir": "/home/a/Films",
  "entries": [
    {
      "id": "00000000000000ab",
      "kind": "export_audio_m4a",
      "name": "a.m4a",
      "path": "/x/a.m4a",
      "dir": "/x",
      "bytes": 5,
      "at_ms": 7,
      "sidecars": [],
      "chosen": false
    },
    {
      "id": "00000000000000cd",
      "kind": "studio_export",
      "name": "b.mp4",
      "path": "/x/b.mp4",
      "dir": "/x",
      "bytes": 9,
      "at_ms": 11,
      "engine": "avfoundation",
      "duration_s": 2.5,
      "sidecars": [
        "b.xml"
      ],
      "chosen": true
    }
  ]
})";
  EXPECT_EQ(exports::encode(l), expected);
  // Encoding the decoded ledger must give back the same text, so a field the reader dropped or
  // changed would show up here without a comparison field by field.
  auto back = exports::decode(expected);
  ASSERT_TRUE(back);
  EXPECT_EQ(exports::encode(*back), expected);
}

TEST(ExportLedgerFormat, ReadBackTakesValidLedgersOnlyAndTheArrayForms) {
  // The closing brace is missing on purpose: the helper below appends further keys and then closes
  // the entry, the list and the ledger. An addition must therefore start with a comma, as in
  // `,"chosen":null`.
  const std::string entry = R"({"id":"a","kind":"k","name":"n","path":"/p","dir":"/","bytes":1,"at_ms":2)";
  auto with = [&](const std::string& extra) { return R"({"v":1,"entries":[)" + entry + extra + "}]}"; };
  struct Row {
    const char* why;
    std::string text;
    int entries;  // -1: invalid, the empty ledger
  };
  // Numbers must fit their field: v passes at 4294967295 and fails one higher, and at_ms fails at
  // 2 to the power 64. In array form an entry needs its first seven values and may add the last
  // four, so 6 or 12 values fail while 7 and 11 pass. Depth is limited even inside keys that are
  // otherwise ignored, and text nested 100,000 deep must be refused without exhausting the stack.
  const Row rows[] = {
      {"a whole entry", with(""), 1},
      {"unknown keys at both levels", R"({"v":1,"x":{"deep":[1]},"entries":[)" + entry + R"(,"y":null}]})", 1},
      {"all ledger keys missing", "{}", 0},
      {"null last_dir, engine and duration", with(R"(,"engine":null,"duration_s":null)"), 1},
      {"an integer duration", with(R"(,"duration_s":3)"), 1},
      {"a ledger key twice", R"({"v":1,"v":1,"entries":[]})", -1},
      {"an entry key twice", with(R"(,"kind":"k")"), -1},
      {"no kind", R"({"entries":[{"id":"a","name":"n","path":"/p","dir":"/","bytes":1,"at_ms":2}]})", -1},
      {"negative bytes", R"({"entries":[{"id":"a","kind":"k","name":"n","path":"/p","dir":"/","bytes":-1,"at_ms":2}]})",
       -1},
      {"fractional bytes",
       R"({"entries":[{"id":"a","kind":"k","name":"n","path":"/p","dir":"/","bytes":1.5,"at_ms":2}]})", -1},
      {"bytes as text", R"({"entries":[{"id":"a","kind":"k","name":"n","path":"/p","dir":"/","bytes":"1","at_ms":2}]})",
       -1},
      {"at_ms beyond 64 bits",
       R"({"entries":[{"id":"a","kind":"k","name":"n","path":"/p","dir":"/","bytes":1,"at_ms":18446744073709551616}]})",
       -1},
      {"v beyond 32 bits", R"({"v":4294967296})", -1},
      {"v at 32 bits", R"({"v":4294967295})", 0},
      {"a duration too large for a double", with(R"(,"duration_s":1e400)"), -1},
      {"null sidecars", with(R"(,"sidecars":null)"), -1},
      {"a number among sidecars", with(R"(,"sidecars":["a",1])"), -1},
      {"null chosen", with(R"(,"chosen":null)"), -1},
      {"entries not a list", R"({"entries":{}})", -1},
      {"the ledger as an array", R"([2,"/d",[["a","k","n","/p","/",1,2]]])", 1},
      {"an entry array of all eleven", R"([2,null,[["a","k","n","/p","/",1,2,"e",1.5,["s"],true]]])", 1},
      {"an entry array stopping early", R"([2,null,[["a","k","n","/p","/",1]]])", -1},
      {"an entry array too long", R"([2,null,[["a","k","n","/p","/",1,2,"e",1.5,[],true,0]]])", -1},
      {"a ledger array too long", R"([2,null,[],0])", -1},
      {"an empty ledger array", "[]", 0},
      {"a string", R"("ledger")", -1},
      {"NaN", R"({"v":NaN})", -1},
      {"trailing bytes", "{}x", -1},
      {"empty text", "", -1},
      {"nesting 100,000 deep", std::string(100000, '[') + std::string(100000, ']'), -1},
      {"entries nesting 100,000 deep", R"({"entries":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       -1},
      {"nesting in an unknown key", R"({"x":)" + testkit::nested(20).dump() + "}", -1},
  };
  for (const auto& r : rows) {
    auto got = exports::decode(r.text);
    // A refused text gives no ledger at all, not one with its good entries kept. An accepted one
    // is asserted, because the size is then read through the optional.
    if (r.entries < 0) {
      EXPECT_FALSE(got) << r.why;
    } else {
      ASSERT_TRUE(got) << r.why;
      EXPECT_EQ(got->entries.size(), static_cast<std::size_t>(r.entries)) << r.why;
    }
  }
  // The seven-value entry again, now to see that the values an array leaves out take the same
  // defaults as keys missing from an object.
  auto arrays = exports::decode(R"([2,"/d",[["a","k","n","/p","/",1,2]]])");
  ASSERT_TRUE(arrays);
  EXPECT_EQ(arrays->v, 2u);
  EXPECT_EQ(arrays->last_dir, "/d");
  EXPECT_FALSE(arrays->entries[0].engine);
  EXPECT_TRUE(arrays->entries[0].sidecars.empty());
  EXPECT_FALSE(arrays->entries[0].chosen);
}

// ---- the file --------------------------------------------------------------------------

TEST_F(Ledgers, WhatIsNotARegularReadableLedgerReadsEmptyAndNeverBlocks) {
  // The ledger placed elsewhere holds one record, so if a link to it were followed the result
  // would not be empty and the row would fail.
  Ledger valid;
  valid.entries.push_back(Entry{"00000000000000ab", "k", "n", "/p", "/", 1, 2, {}, {}, {}, false});
  const fs::path elsewhere = home.home() / "other";
  ASSERT_TRUE(exports::write_at(elsewhere, valid).ok());
  struct Row {
    const char* why;
    std::function<void()> make;
  };
  // Opening a FIFO to read normally waits for a writer, and /dev/zero never ends, so for these
  // rows a reader that does not look at the kind of file first would hang instead of failing. The
  // 100 MB file tests the same for sheer size.
  const Row rows[] = {
      {"missing", [] {}},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo((folder / "exports.json").c_str(), 0600), 0); }},
      {"a folder", [&] { fs::create_directory(folder / "exports.json"); }},
      {"a link to a valid ledger", [&] { fs::create_symlink(elsewhere / "exports.json", folder / "exports.json"); }},
      {"a link to a device", [&] { fs::create_symlink("/dev/zero", folder / "exports.json"); }},
      {"100 MB",
       [&] {
         testkit::write_file(folder / "exports.json", "{}");
         // Growing the file fills it with zero bytes, which avoids writing 100 MB from the test.
         fs::resize_file(folder / "exports.json", 100u << 20);
       }},
      {"invalid JSON", [&] { testkit::write_file(folder / "exports.json", "{\"v\":"); }},
  };
  // The folder is rebuilt for every row, since a FIFO, link or folder left under the ledger's name
  // would make the next row's setup fail. remove_all takes away a link itself and not what it
  // points to, so the valid ledger elsewhere survives.
  for (const auto& r : rows) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    r.make();
    EXPECT_TRUE(exports::read_at(folder).entries.empty()) << r.why;
  }
  // A link for the ledger folder itself is not followed either, for reading or writing.
  fs::remove_all(folder);
  fs::create_symlink(elsewhere, folder);
  EXPECT_TRUE(exports::read_at(folder).entries.empty());
  // The text is taken before the attempt and compared after it. record_at returns nothing, so the
  // untouched file is the only evidence that the write did not go through the link.
  const std::string before = testkit::read_file(elsewhere / "exports.json");
  exports::record_at(folder, "k", "/p", std::nullopt, std::nullopt, false);
  EXPECT_EQ(testkit::read_file(elsewhere / "exports.json"), before);
  // Nor a link on the way to it.
  fs::remove(folder);
  fs::create_symlink(elsewhere, home.home() / "linked");
  EXPECT_TRUE(exports::read_at(home.home() / "linked" / "sub").entries.empty());
}

TEST_F(Ledgers, AnUnreadableLedgerIsKeptAsideBeforeTheRewriteReplacesIt) {
  struct Row {
    const char* why;
    std::function<void()> make;
    bool aside;
  };
  // Lies outside the ledger folder, so the removal at the start of each row does not touch it and
  // it can still be read after the loop.
  const fs::path target = home.home() / "target.json";
  const Row rows[] = {
      {"missing: nothing to keep", [] {}, false},
      {"invalid JSON", [&] { testkit::write_file(folder / "exports.json", "{broken"); }, true},
      {"a record without bytes",
       [&] {
         testkit::write_file(folder / "exports.json",
                             R"({"entries":[{"id":"a","kind":"k","name":"n","path":"/p","dir":"/","at_ms":2}]})");
       },
       true},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo((folder / "exports.json").c_str(), 0600), 0); }, true},
      {"a folder with a file in it",
       [&] {
         fs::create_directory(folder / "exports.json");
         // With a file inside, the folder cannot be removed by a plain rmdir or replaced by
         // renaming a file over it, so the ledger can only be written once the folder has been
         // moved out of the way.
         testkit::write_file(folder / "exports.json" / "keep", "mine");
       },
       true},
      {"a link",
       [&] {
         testkit::write_file(target, "not mine to change");
         fs::create_symlink(target, folder / "exports.json");
       },
       true},
  };
  // Every row must end in the same state: a strict read finds a ledger with just the new record.
  // That holds for the record without bytes too: the old entry is not salvaged into the new
  // ledger, but stays in the file set aside.
  for (const auto& r : rows) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    r.make();
    exports::record_at(folder, "studio_export", "/x/new.mp4", std::nullopt, std::nullopt, true);
    auto ledger = on_disk(folder);
    ASSERT_TRUE(ledger) << r.why;
    ASSERT_EQ(ledger->entries.size(), 1u) << r.why;
    EXPECT_EQ(ledger->entries[0].kind, "studio_export") << r.why;
    // A missing ledger must leave nothing aside. Otherwise the first export of every new user
    // would create a needless "damaged" file.
    EXPECT_EQ(aside_in(folder).size(), r.aside ? 1u : 0u) << r.why;
    EXPECT_EQ(ledger->v, exports::LEDGER_VERSION) << r.why << ": the rewrite stores the format it writes";
  }
  // The folder went aside whole, and the link's target was never written.
  EXPECT_EQ(testkit::read_file(target), "not mine to change");
}

TEST_F(Ledgers, ARecordHoldsWhatTheExportWroteAndStoresFormatOne) {
  // The contents are five bytes long, and the record is expected to find that size by looking at
  // the file, since the caller does not pass it.
  const fs::path made = home.home() / "out" / "Talk.mp4";
  testkit::write_file(made, "12345");
  exports::record_at(folder, "export_mux_video_edl", made, "avfoundation", 2.5, true);
  exports::record_at(folder, "export_audio_m4a", home.home() / "gone.m4a", std::nullopt,
                     std::numeric_limits<double>::quiet_NaN(), false);
  exports::record_at(folder, "studio_export", home.home() / "inf.mp4", std::nullopt,
                     std::numeric_limits<double>::infinity(), false);
  // The byte 0xff never occurs in UTF-8. The file itself is not created, as only the path matters
  // here, so the test also runs on file systems that refuse such names.
  const fs::path odd = home.home() / "out" / std::string("T\xff\n-x.mp4");
  exports::record_at(folder, "studio_export", odd, std::nullopt, std::nullopt, false);

  const std::string text = testkit::read_file(folder / "exports.json");
  EXPECT_NE(text.back(), '\n');
  auto l = exports::decode(text);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->v, 1u) << "a new ledger is written as format 1";
  ASSERT_EQ(l->entries.size(), 4u);
  const Entry& first = l->entries[0];
  EXPECT_TRUE(is_hex(first.id, 16));
  EXPECT_EQ(first.kind, "export_mux_video_edl");
  EXPECT_EQ(first.name, "Talk.mp4");
  EXPECT_EQ(first.path, made.string());
  EXPECT_EQ(first.dir, made.parent_path().string());
  EXPECT_EQ(first.bytes, 5u);
  EXPECT_EQ(first.engine, "avfoundation");
  EXPECT_EQ(first.duration_s, 2.5);
  EXPECT_TRUE(first.chosen);
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The stamp is in milliseconds, and a minute either way leaves room for a slow machine. Such
  // values are far below 2 to the power 53, so turning them into doubles loses nothing.
  EXPECT_NEAR(static_cast<double>(first.at_ms), static_cast<double>(now), 60000.0);
  // A file that is not there: 0 bytes; no engine, no length (not a number, not finite): no keys.
  EXPECT_EQ(l->entries[1].bytes, 0u);
  EXPECT_FALSE(l->entries[1].engine);
  EXPECT_FALSE(l->entries[1].duration_s);
  EXPECT_FALSE(l->entries[2].duration_s);
  // Counts in the raw text because the decoder reads a null and a missing key alike: only the text
  // can show that unset fields were left out. Of the four records just the first has an engine and
  // a finite length, hence one of each.
  auto count = [&](const std::string& key) {
    std::size_t n = 0;
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("\"engine\""), 1u) << text;
  EXPECT_EQ(count("\"duration_s\""), 1u) << text;
  EXPECT_EQ(text.find("null"), std::string::npos) << text;
  // A path that is not UTF-8 is recorded with the replacement character, not dropped.
  const Entry& o = l->entries[3];
  EXPECT_EQ(o.path, core::to_valid_utf8(odd.string()));
  EXPECT_EQ(o.name, o.path) << "a file name that is not UTF-8 names the entry by its whole path";
  EXPECT_EQ(o.dir, (home.home() / "out").string());

  // Every rewrite stores format 1, whatever number it read.
  for (const std::uint32_t read : {0u, 7u}) {
    // A copy is changed so that each round starts from the same records. One number lies below
    // format 1 and the other above it, and both must come back as 1 after a single record.
    auto with_v = *l;
    with_v.v = read;
    ASSERT_TRUE(exports::write_at(folder, with_v).ok());
    exports::record_at(folder, "k", "/p", std::nullopt, std::nullopt, false);
    EXPECT_EQ(on_disk(folder)->v, 1u) << read;
  }
}

// At 100 records nothing has been dropped yet; the next one pushes out k1. What is left runs from
// k2 to k101 in order, so index 0 holds k2, index 99 holds k101, and index i holds k(i + 2).
TEST_F(Ledgers, TheHundredAndFirstRecordDropsTheOldest) {
  for (int i = 1; i <= 101; ++i) {
    exports::record_at(folder, "k" + std::to_string(i), "/p", std::nullopt, std::nullopt, false);
    if (i == 100) {
      ASSERT_EQ(on_disk(folder)->entries.size(), 100u);
    }
  }
  auto l = on_disk(folder);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->entries.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(l->entries[i].kind, "k" + std::to_string(i + 2));
}

TEST_F(Ledgers, RecordsFromManyThreadsAreAllKept) {
  // 8 times 12 is 96 records, which stays under the 100 the ledger keeps. Raising either number
  // past that would drop old records by design and make the counts below fail.
  constexpr int THREADS = 8, EACH = 12;
  exports::init();
  ASSERT_TRUE(exports::root());
  // record() takes no folder and writes to the one of this run, so the fixture's path is replaced
  // by that root before anything is read back. The root is only there after init().
  folder = *exports::root();
  const fs::path films = home.home() / "Films";
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      // The thread number is captured by value because the loop changes it while threads are
      // starting. Everything else is captured by reference and outlives the threads, as they are
      // joined before the test reads on.
      for (int i = 0; i < EACH; ++i)
        exports::record(fmt::format("t{}-{}", t, i), "/p", std::nullopt, std::nullopt, false);
    });
  // A folder remembered meanwhile is not lost to a record's rewrite, nor a record to it.
  threads.emplace_back([&] {
    for (int i = 0; i < EACH; ++i) exports::remember_dir(films);
  });
  // All writers have to be finished before the read, or the counts would depend on timing.
  for (auto& th : threads) th.join();
  auto l = on_disk(folder);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->last_dir, films.string());
  ASSERT_TRUE(l);
  // Two records of the same kind or id would collapse into one, so a full 96 in each set shows
  // that every record arrived and that no two share an id.
  std::set<std::string> kinds, ids;
  for (const auto& e : l->entries) {
    kinds.insert(e.kind);
    ids.insert(e.id);
  }
  EXPECT_EQ(kinds.size(), std::size_t(THREADS * EACH));
  EXPECT_EQ(ids.size(), std::size_t(THREADS * EACH));
  // Each thread's own records stay in the order it made them.
  for (int t = 0; t < THREADS; ++t) {
    // Records of other threads may stand in between, so only this thread's are numbered. If its
    // third record came before its second, the comparison would fail at that place. The dash in
    // the prefix keeps "t1-" from matching a "t10-".
    int next = 0;
    for (const auto& e : l->entries)
      if (e.kind.starts_with(fmt::format("t{}-", t))) {
        EXPECT_EQ(e.kind, fmt::format("t{}-{}", t, next++));
      }
  }
}

TEST_F(Ledgers, AWriterKilledAtAnyPointLeavesALedgerThatParses) {
  const fs::path made = home.home() / "made.mp4";
  testkit::write_file(made, "x");
  // The fixed seed gives the same delays on every run. Where in a write the kill lands still
  // depends on the machine, which is why there are 40 rounds.
  std::mt19937 rng(20261214);
  std::size_t kept = 0;
  for (int round = 0; round < 40; ++round) {
    auto child = core::spawn({.program = LEDGER_LOOP_CHILD, .args = {folder.string(), made.string()}});
    ASSERT_TRUE(child.ok()) << child.error();
    char ready[6] = {};
    // The read blocks until the child has sent its six bytes, so the delay counts from then and
    // not from the start of the process. The delay can be zero, so the checks below rely on the
    // child having added a record by that time. The buffer has no terminator and is not used as
    // text.
    ASSERT_EQ(::read(child->stdout_fd(), ready, sizeof ready), 6);
    // Between 0 and 29,999 microseconds, so the kill falls at varying points within the child's
    // loop of writes.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    child->kill(SIGKILL);
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    // The child must have died by the signal. One that ended by itself would have stopped writing
    // earlier, and the round would prove nothing about an interrupted write.
    ASSERT_FALSE(status->exited) << status->describe();
    // Read strictly on purpose: read_at would show a torn file as an empty ledger and hide the
    // very damage this looks for.
    auto l = on_disk(folder);
    ASSERT_TRUE(l) << "round " << round << ": the ledger does not parse";
    ASSERT_FALSE(l->entries.empty());
    ASSERT_LE(l->entries.size(), exports::KEEP);
    EXPECT_TRUE(aside_in(folder).empty()) << "round " << round << ": a whole ledger was taken for damaged";
    // Every round builds on what the last one left: no record already written is lost.
    ASSERT_GE(l->entries.size(), std::min<std::size_t>(kept + 1, exports::KEEP)) << "round " << round;
    // The next round must find at least one record more than this: after 30 the least allowed is
    // 31. Once the ledger is full the minimum stays at KEEP, since each new record then pushes out
    // an old one.
    kept = l->entries.size();
    EXPECT_TRUE(l->entries.back().kind.starts_with("loop-")) << l->entries.back().kind;
  }
  // What killed writers left behind goes once it is old enough that no write can still run;
  // fresh ones and files that are not ours stay.
  const fs::path abandoned = folder / ".exports.json.1.00000000000000aa.tmp";
  // The three files differ in one respect each: this one has the ledger's name but was modified
  // just now, and the next is old but belongs to another file's name. Only a file that is both old
  // and the ledger's own may go.
  const fs::path fresh = folder / ".exports.json.2.00000000000000bb.tmp";
  const fs::path other = folder / ".other.json.3.00000000000000cc.tmp";
  for (const auto& p : {abandoned, fresh, other}) testkit::write_file(p, "{\"v\":");
  // Taken from the file clock itself, because its epoch need not be that of system_clock.
  const auto day_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(abandoned, day_ago);
  fs::last_write_time(other, day_ago);
  // The cleanup has no call of its own: it happens as part of an ordinary record.
  exports::record_at(folder, "after", made, std::nullopt, std::nullopt, false);
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(other));
}

// ---- the ledger folder of this run -----------------------------------------------------

TEST_F(Ledgers, SidecarsJoinTheNewestRecordOfTheirExport) {
  exports::init();
  ASSERT_TRUE(exports::root());
  const fs::path root = *exports::root();
  const fs::path out = home.home() / "out";
  testkit::write_file(out / "cut.mp4", "v");
  testkit::write_file(out / "cut.xml", "x");
  testkit::write_file(out / "cut.srt", "s");
  // A folder with a fitting name, to show that existing is not enough: a sidecar has to be a file.
  fs::create_directories(out / "folder.xml");
  // Two records of cut.mp4 with another export between them, so "newest of this path" differs both
  // from the first match and, in general, from a neighbour in the list.
  exports::record("studio_export", out / "cut.mp4", std::nullopt, std::nullopt, false);
  exports::record("studio_export", out / "other.mp4", std::nullopt, std::nullopt, false);
  exports::record("studio_export", out / "cut.mp4", std::nullopt, std::nullopt, false);
  // Of the five paths only cut.xml counts: one is blank, one missing, one a folder and the last a
  // repeat. The second call repeats it once more, which must not add it again.
  exports::attach_sidecars(out / "cut.mp4", {(out / "cut.xml").string(), "  ", (out / "missing.xml").string(),
                                             (out / "folder.xml").string(), (out / "cut.xml").string()});
  exports::attach_sidecars(out / "cut.mp4", {(out / "cut.srt").string(), (out / "cut.xml").string()});
  auto l = on_disk(root);
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->entries[0].sidecars.empty()) << "only the newest record of the path changes";
  EXPECT_TRUE(l->entries[1].sidecars.empty());
  // Names are stored without their folder, in the order they were first attached across both
  // calls.
  EXPECT_EQ(l->entries[2].sidecars, (std::vector<std::string>{"cut.xml", "cut.srt"}));
  // No record of the path, or nothing to add: the file is not rewritten.
  const std::string before = testkit::read_file(root / "exports.json");
  // The inode is compared as well as the text: a rewrite that puts a new file in place could leave
  // the same bytes, and only the changed inode would show it.
  struct stat st_before {};
  ::stat((root / "exports.json").c_str(), &st_before);
  exports::attach_sidecars(out / "never.mp4", {(out / "cut.xml").string()});
  exports::attach_sidecars(out / "cut.mp4", {(out / "missing.xml").string()});
  struct stat st_after {};
  ::stat((root / "exports.json").c_str(), &st_after);
  EXPECT_EQ(st_before.st_ino, st_after.st_ino);
  EXPECT_EQ(testkit::read_file(root / "exports.json"), before);
}

TEST_F(Ledgers, TheDefaultFolderIsTheRememberedOneWhileItExistsElseDownloads) {
  exports::init();
  const fs::path downloads = home.home() / "Downloads";
  auto first = exports::default_dir();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, downloads);
  const fs::path films = home.home() / "Films";
  // The folder has to exist by the time the default is asked for, since a remembered folder counts
  // only while it is there.
  fs::create_directories(films);
  exports::remember_dir(films);
  EXPECT_EQ(*exports::default_dir(), films);
  EXPECT_EQ(exports::read_at(*exports::root()).v, 1u) << "remembering a folder writes format 1 too";
  // Removing the folder does not touch the ledger. The remembered path stays on record and is
  // passed over at the time of asking.
  fs::remove(films);
  EXPECT_EQ(*exports::default_dir(), downloads);
  // A remembered file where a folder should be does not count either.
  testkit::write_file(films, "a file");
  EXPECT_EQ(*exports::default_dir(), downloads);
  // Neither a remembered folder nor a Downloads folder.
  fs::remove(films);
  fs::remove_all(downloads);
  // A plain file at this path also keeps a new folder from being made there, so no fallback is
  // left and the call has to fail.
  testkit::write_file(downloads, "a file where Downloads should be");
  auto none = exports::default_dir();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), exports::NO_DOWNLOADS);
}

TEST_F(Ledgers, AnExportsPlaceComesFromItsTokenOrIsAFreeNameInDownloads) {
  exports::init();
  const fs::path downloads = home.home() / "Downloads";
  fs::create_directories(downloads);
  const fs::path films = home.home() / "Films";
  fs::create_directories(films);
  // Remembered so that the case without a token can show the difference: that case must still land
  // in Downloads.
  exports::remember_dir(films);

  // A redeemed token's path is used as it is, whatever its extension.
  const std::string chosen = exports::mint(films / "Cut.mov", true);
  // Neither the suggested name nor the "mp4" affects the result: the path ends in Cut.mov, just as
  // it was minted.
  auto got = export_encode::destination(chosen, "ignored", "mp4");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->path, (films / "Cut.mov").string());
  EXPECT_TRUE(got->chosen);
  EXPECT_TRUE(got->may_replace);
  // The flag given to mint() decides whether an existing file may be replaced. Minted with false,
  // the token still fixes the path but gives no leave to overwrite.
  const std::string automatic = exports::mint(films / "Cut.mp4", false);
  EXPECT_FALSE(export_encode::destination(automatic, "x", "mp4")->may_replace);
  auto again = export_encode::destination(chosen, "x", "mp4");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), exports::TOKEN_GONE);

  // Without a token: Downloads itself, not the remembered folder, and a free name there.
  testkit::write_file(downloads / "Talk.mp4", "taken");
  // The name goes through both rules in turn: "../Talk" is reduced to "Talk.mp4", and since that
  // is taken the free name is "Talk (1).mp4".
  auto free = export_encode::destination(std::nullopt, "../Talk", "mp4");
  ASSERT_TRUE(free.ok());
  EXPECT_EQ(free->path, (downloads / "Talk (1).mp4").string());
  EXPECT_FALSE(free->chosen);
  EXPECT_FALSE(free->may_replace);
  // A blank token counts as none here as well. Talk.m4a needs no number, because only Talk.mp4
  // exists and the whole name is compared, extension included.
  EXPECT_EQ(export_encode::destination(std::string("  "), "Talk", "m4a")->path, (downloads / "Talk.m4a").string());
}

TEST(ExportLedgerOff, WithoutADataFolderNothingIsRecordedOrRemembered) {
  testkit::ScopedHome home;
  // Declared after home, so these are undone first: locals are destroyed in reverse order, and the
  // variables are restored in the order that matches how they were set.
  testkit::ScopedEnv no_home("HOME", std::nullopt), no_data("XDG_DATA_HOME", std::nullopt);
  auto files = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(home.home())) ++n;
    return n;
  };
  // Counted before init(), so a folder created by init() itself would show up as well as one made
  // by a later record.
  const std::size_t before = files();
  exports::init();
  EXPECT_FALSE(exports::root());
  // Both calls return nothing to the caller, so an export goes on as usual without a ledger, and
  // the unchanged file count is what proves that they did nothing.
  exports::record("studio_export", home.home() / "x.mp4", std::nullopt, std::nullopt, false);
  exports::remember_dir(home.home());
  EXPECT_EQ(files(), before);
  // Without HOME there is no Downloads folder to fall back on either, so this reports the same
  // error as when the folder cannot be used.
  auto dir = exports::default_dir();
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), exports::NO_DOWNLOADS);
}
