// The per-clip picture commands below the page: span checks, the cut-out's name and arguments,
// how figurecut's answers are judged, the cut-out cache (hits, lost records, a kill between the
// record and the rename, a planted link), the tracker's and stylegauge's answers, the matte's
// scratch name, and each tool run as a real child in a process group of its own that the quit
// kill ends. The stand-in tool is tests/fakes/fake_analyzer.sh.
#include "facts/editor_clip_tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include "analysis/facts_child.hpp"
#include "analysis/spine_driver.hpp"
#include "config/build_options.hpp"
#include "core/hashing.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/testkit.hpp"
#include "clip_workspace/picture_tool_commands.hpp"

namespace marlow {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Used as a span's start or end, this makes checks that add to or subtract from 64-bit millisecond
// values without care wrap around and pick the wrong sentence.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Both check_span functions return an empty optional for a usable span and otherwise the sentence
// to show. The table runs the same spans through both, so a row can be too short for one tool and
// fine for the other: 5000..5100 is 100 ms, enough to track but not to cut out.
TEST(ClipToolSpans, CutoutAndTrackerLimits) {
  struct Row {
    std::uint64_t start, end;
    std::optional<std::string> cutout, track;
  };
  const std::string cut_short = "the stretch to cut out must be at least 0.3 s long";
  const std::string cut_long = "the stretch to cut out can be at most 60 seconds";
  const std::string cut_late = "the stretch to cut out is past 24 hours";
  const std::string track_short = "the stretch to track must be at least 0.1 s long";
  const std::string track_long = "the stretch to track can be at most 30 minutes";
  const std::string track_late = "the stretch to track is past 24 hours";
  // Limits are inclusive: 300 ms and 60000 ms pass, 299 and 60001 do not, and a span may end at
  // exactly 86,400,000 ms. A reversed span such as 5000..4000 must read as too short, although its
  // unsigned difference would wrap to a huge length. Where two rules are broken the length wins:
  // 0..U64_MAX is too long before it is too late, and U64_MAX..0 is too short.
  const Row rows[] = {
      {1000, 1299, cut_short, std::nullopt},
      {1000, 1300, std::nullopt, std::nullopt},
      {0, 60000, std::nullopt, std::nullopt},
      {0, 60001, cut_long, std::nullopt},
      {86'399'000, 86'400'000, std::nullopt, std::nullopt},
      {86'399'001, 86'400'001, cut_late, track_late},
      {5000, 5000, cut_short, track_short},
      {5000, 4000, cut_short, track_short},
      {5000, 5099, cut_short, track_short},
      {5000, 5100, cut_short, std::nullopt},
      {0, 1'800'000, cut_long, std::nullopt},
      {0, 1'800'001, cut_long, track_long},
      {U64_MAX - 1000, U64_MAX, cut_late, track_late},
      {0, U64_MAX, cut_long, track_long},
      {U64_MAX, 0, cut_short, track_short},
  };
  // A span that should pass is compared with an empty optional, so both acceptance and the exact
  // wording are covered by one equality per tool.
  for (const auto& r : rows) {
    EXPECT_EQ(editor_clip_tools::editor_person_cutout::check_span(r.start, r.end), r.cutout)
        << r.start << ".." << r.end;
    EXPECT_EQ(editor_clip_tools::editor_figurefollow::check_span(r.start, r.end), r.track) << r.start << ".." << r.end;
  }
}

// The name is also the key of the cache on disk, so a change in framing or digest would orphan the
// cut-outs already stored. Comparing with an outside program keeps the test from repeating a
// mistake made in the code's own hashing.
TEST(ClipToolSpans, CutoutNameIsTheDigestOfTheFramedKeyAndSpan) {
  // The same bytes through the system's own sha256sum.
  testkit::TempDir dir;
  // Builds the bytes that are hashed: the key's length, the key, the start and the end. For
  // "clip-1", 1000, 1300 that is 8 + 6 + 8 + 8 = 30 bytes. The leading length fixes where the key
  // stops, so key bytes cannot pass for part of a number.
  auto framed = [](const std::string& key, std::uint64_t a, std::uint64_t b) {
    std::string s;
    // Appends eight bytes, highest first, whatever the machine's own byte order: 1300 is 0x514 and
    // ends in 05 14 after six zero bytes.
    auto be = [&](std::uint64_t v) {
      for (int i = 7; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
    };
    be(key.size());
    s += key;
    be(a);
    be(b);
    return s;
  };
  // Covers an empty key, a 1 MiB key with the largest end, and two keys that differ in one capital
  // letter only. The last pair matters because a name that kept the key's text would collide on a
  // file system that ignores case.
  const std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>> rows[] = {
      {"clip-1", {1000, 1300}}, {"", {0, 300}}, {"Clip-1", {1000, 1300}}, {std::string(1 << 20, 'k'), {0, U64_MAX}}};
  std::set<std::string> names;
  for (const auto& [key, span] : rows) {
    testkit::write_file(dir.path() / "bytes", framed(key, span.first, span.second));
    auto r = testkit::run({"sha256sum", (dir.path() / "bytes").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string name = editor_clip_tools::editor_person_cutout::cutout_name(key, span.first, span.second);
    // sha256sum prints the digest as 64 hex digits followed by the file's name, so only the first
    // 64 characters are compared.
    EXPECT_EQ(name, r.out.substr(0, 64));
    names.insert(name);
  }
  EXPECT_EQ(names.size(), std::size(rows)) << "keys differing only by case share a name";
}

// Milliseconds are padded to three places, so 5 becomes 0.005 and not 0.5. The exact order of the
// arguments is part of the check, because other tests read them by position.
TEST(ClipToolSpans, FigurecutArgumentsWriteSecondsWithThreeDecimals) {
  EXPECT_EQ(editor_clip_tools::editor_person_cutout::args_for("/in.mov", "/out.tmp", 5, 60000),
            (std::vector<std::string>{"--in", "/in.mov", "--out", "/out.tmp", "--from", "0.005", "--to", "60.000",
                                      "--cutout", "--fps", "source", "--quality", "balanced"}));
  EXPECT_EQ(editor_clip_tools::editor_person_cutout::seconds_text(1500), "1.500");
  // A double holds about 16 significant digits and would round this 20-digit value, so the text
  // has to come from whole-number division and remainder.
  EXPECT_EQ(editor_clip_tools::editor_person_cutout::seconds_text(U64_MAX), "18446744073709551.615");
}

// A resources root with the stand-in as figurecut, figurefollow and stylegauge, and a cache root.
struct Bench {
  testkit::TempDir res, fake, cache, clips;
  // Members are initialized in the order they are declared, so this must stay below the folders:
  // it reads the path of fake. The same holds for source below, which needs clips.
  testkit::ScopedEnv dir_env{"FAKE_DIR", fake.path().string()};
  fs::path source = clips.path() / "clip.mov";
  Bench() {
    fs::create_directories(res.path() / "sidecar");
    // The script is copied once per tool name rather than shared, so a test can delete or
    // overwrite one tool and leave the others and the original script alone.
    const fs::path stand_in = testkit::source_dir() / "tests" / "fakes" / "fake_analyzer.sh";
    for (const char* tool : {"figurecut", "figurefollow", "stylegauge"})
      fs::copy_file(stand_in, res.path() / "sidecar" / tool);
    testkit::write_file(source, "not really a movie");
  }
  // Sets what the next run prints on each stream and how it behaves. All three files are rewritten
  // each time, so nothing carries over from an earlier call. The default mode goes with a movie
  // being written; an empty mode gives the case where the answer is good but the movie is absent.
  void answer(const std::string& out, const std::string& err = "", const std::string& mode = "writeout") {
    testkit::write_file(fake.path() / "out", out);
    testkit::write_file(fake.path() / "err", err);
    testkit::write_file(fake.path() / "mode", mode);
  }
  // One newline is counted per start, and a file that does not exist yet means no start at all. An
  // unchanged count is how the tests prove that an answer came from the cache.
  std::size_t starts() const {
    if (!fs::exists(fake.path() / "started")) return 0;
    const auto t = testkit::read_file(fake.path() / "started");
    return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
  }
  // Arguments are separated by NUL bytes, the one byte an argument cannot contain, so spaces and
  // newlines inside one survive. For "a\0b\0" the loop takes "a", moves past the NUL, takes "b"
  // and stops; text after the last NUL would be left out.
  std::vector<std::string> args() const {
    std::vector<std::string> out;
    const std::string t = testkit::read_file(fake.path() / "args");
    std::size_t at = 0;
    for (std::size_t nul; (nul = t.find('\0', at)) != std::string::npos; at = nul + 1)
      out.push_back(t.substr(at, nul - at));
    return out;
  }
  // The default span is 1.5 s, inside the cut-out's limits, so tests that are not about spans can
  // leave it out. Calls with the same key and span share one cache entry.
  core::Result<Json> cutout(const std::string& key = "clip-1", std::uint64_t a = 1000, std::uint64_t b = 2500) {
    return editor_clip_tools::editor_person_cutout::cutout_blocking(clip_workspace::group_runner(nullptr), res.path(),
                                                                    cache.path(), source.string(), key, a, b);
  }
  // Gives the path only and creates nothing, which lets a test put a link in its place before the
  // first run.
  fs::path folder() const { return cache.path() / editor_clip_tools::editor_person_cutout::FOLDER; }
  // Lists temporary files by their last extension, so a hidden name that has .mov in the middle
  // and ends in .tmp is found too. A folder that was not created counts as having none.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    if (!fs::exists(folder())) return out;
    for (const auto& e : fs::directory_iterator(folder()))
      if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
    return out;
  }
};

TEST(PersonCutout, FigurecutAnswersAreJudgedAndFailuresLeaveNothing) {
  struct Row {
    std::string name, out, mode;
    std::optional<Json> facts;  // else the failure's start
    std::string error_start;
  };
  const std::string M = "__TRIMHALL_MATTE__";
  // Missing coverage becomes 0.0, but frames must be a positive JSON integer: 2.0 is refused
  // although its value is whole. An empty error text falls back to the general sentence. 1e400
  // does not fit a double and spoils the entire answer, even though its frame count of 1 would
  // pass alone.
  const Row rows[] = {
      {"frames 12 without coverage",
       M + R"({"ok":true,"frames":12})"
           "\n",
       "writeout", Json{{"coverage", 0.0}, {"frames", 12}}, ""},
      {"frames and coverage",
       M + R"({"ok":true,"frames":3,"coverage":0.25})"
           "\n",
       "writeout", Json{{"coverage", 0.25}, {"frames", 3}}, ""},
      {"frames 0",
       M + R"({"ok":true,"frames":0,"coverage":0.5})"
           "\n",
       "writeout", std::nullopt, "figurecut gave no cutout: the cutout has no frames (stderr: "},
      {"frames 2.0",
       M + R"({"ok":true,"frames":2.0})"
           "\n",
       "writeout", std::nullopt, "figurecut gave no cutout: the cutout has no frames"},
      {"frames negative",
       M + R"({"ok":true,"frames":-4})"
           "\n",
       "writeout", std::nullopt, "figurecut gave no cutout: the cutout has no frames"},
      {"ok false, empty error",
       M + R"({"ok":false,"error":""})"
           "\n",
       "writeout", std::nullopt, "figurecut gave no cutout: the person could not be cut out"},
      {"ok false with a reason",
       M + R"({"ok":false,"error":"nobody in the frame"})"
           "\n",
       "writeout", std::nullopt, "figurecut gave no cutout: nobody in the frame"},
      {"marker then not an object", M + " frames=12\n", "writeout", std::nullopt,
       "figurecut gave no cutout: the person could not be cut out"},
      {"no marker", "done\n", "writeout", std::nullopt, "figurecut gave no cutout: the person could not be cut out"},
      {"a good answer but no movie",
       M + R"({"ok":true,"frames":12})"
           "\n",
       "", std::nullopt, "figurecut gave no cutout: the movie was not written"},
      {"coverage past any double",
       M + R"({"ok":true,"frames":1,"coverage":1e400})"
           "\n",
       "writeout", std::nullopt, "figurecut gave no cutout: the person could not be cut out"},
  };
  int n = 0;
  for (const auto& row : rows) {
    // A fresh cache for every row keeps a movie made by an earlier success from answering a later
    // row that should fail.
    Bench b;
    b.answer(row.out, "line one\nline two\n", row.mode);
    const std::string key = "clip-" + std::to_string(++n);
    auto got = b.cutout(key);
    // The expected path is worked out from the key and the default span of cutout(), so changing
    // those defaults means changing the 1000 and 2500 here.
    const fs::path movie =
        b.folder() / (editor_clip_tools::editor_person_cutout::cutout_name(key, 1000, 2500) + ".mov");
    if (row.facts) {
      ASSERT_TRUE(got.ok()) << row.name << ": " << got.error();
      EXPECT_EQ(
          *got,
          (Json{{"coverage", (*row.facts)["coverage"]}, {"frames", (*row.facts)["frames"]}, {"path", movie.string()}}))
          << row.name;
      EXPECT_EQ(testkit::read_file(movie), "movie");
      // The record beside the movie holds coverage and frames but not the path, which is known
      // from the name and would go stale if the cache were moved.
      EXPECT_EQ(core::parse_json(testkit::read_file(fs::path(movie).replace_extension(".json"))).value(), *row.facts);
    } else {
      ASSERT_FALSE(got.ok()) << row.name << ": " << *got;
      // rfind with position 0 can match only at the very start, so this tests a prefix. The full
      // sentence goes on with the tool's standard error, which the rows leave out.
      EXPECT_EQ(got.error().rfind(row.error_start, 0), 0u) << row.name << ": " << got.error();
      EXPECT_FALSE(fs::exists(movie)) << row.name;
      EXPECT_FALSE(fs::exists(fs::path(movie).replace_extension(".json"))) << row.name;
    }
    // Holds for success and failure alike: the temporary movie is either renamed into place or
    // removed.
    EXPECT_TRUE(b.leftovers().empty()) << row.name;
  }
  // The standard-error tail, newest first, in the sentence.
  Bench b;
  // With no marker in the output the run fails, and its sentence quotes the last three of the four
  // error lines. "one" is dropped because the oldest lines go first.
  b.answer("nothing\n", "one\ntwo\nthree\nfour\n");
  auto got = b.cutout();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().find("(stderr: four | three | two)"), std::string::npos) << got.error();
}

// The movie is the proof of a hit and the record only adds its numbers. The test fills the cache
// once, takes the tool away, and then damages the record in several ways.
TEST(PersonCutout, TheCacheAnswersWithoutTheToolAndOnlyWhenTheMovieIsThere) {
  Bench b;
  b.answer("__TRIMHALL_MATTE__{\"ok\":true,\"frames\":12,\"coverage\":0.5}\n");
  auto first = b.cutout();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(b.starts(), 1u);
  const auto args = b.args();
  // Thirteen is the length of the list args_for builds; positions 1, 3, 5 and 7 below are the
  // values after --in, --out, --from and --to.
  ASSERT_EQ(args.size(), 13u);
  EXPECT_EQ(args[1], b.source.string());
  // The tool writes to a temporary name in the same folder as the final movie, so the closing
  // rename stays on one file system and readers see either no movie or a complete one.
  EXPECT_EQ(fs::path(args[3]).parent_path(), b.folder());
  EXPECT_EQ(args[3].substr(args[3].size() - 4), ".tmp");
  EXPECT_EQ(args[5], "1.000");
  EXPECT_EQ(args[7], "2.500");

  // The tool gone: the same key and span answer from the cache, whatever the source path.
  fs::remove(b.res.path() / "sidecar" / "figurecut");
  auto again = editor_clip_tools::editor_person_cutout::cutout_blocking(
      clip_workspace::group_runner(nullptr), b.res.path(), b.cache.path(), "/elsewhere.mov", "clip-1", 1000, 2500);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, *first);
  // The count stays at one, so the equal answer above was read from the cache and not made again.
  EXPECT_EQ(b.starts(), 1u);

  // A lost record, or one that is a FIFO, a folder or huge: the movie still answers, with nulls.
  const fs::path record = fs::path((*first)["path"].get<std::string>()).replace_extension(".json");
  // Opening a FIFO for reading blocks until a writer appears, so a careless read would hang the
  // command. The two long texts are aimed at readers that load a record of any size, or that
  // descend once per bracket until the stack runs out.
  const std::function<void()> spoil[] = {
      [&] { fs::remove(record); },
      [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); },
      [&] { fs::create_directory(record); },
      [&] { testkit::write_file(record, "{\"coverage\":" + std::string(1 << 20, '1') + "}"); },
      [&] { testkit::write_file(record, std::string(500000, '[')); },
  };
  for (const auto& s : spoil) {
    std::error_code ec;
    // Whatever the previous step left has to go first, since mkfifo and create_directory need a
    // free name. The error code keeps an already missing record from throwing.
    fs::remove_all(record, ec);
    s();
    auto r = b.cutout();
    ASSERT_TRUE(r.ok()) << r.error();
    // Null, not zero, marks the numbers as unknown. The tool is still absent here, so a success
    // can only have come from the stored movie.
    EXPECT_TRUE((*r)["coverage"].is_null() && (*r)["frames"].is_null()) << *r;
  }

  // The missing tool, worded with its path, for a span not made yet.
  auto missing = b.cutout("clip-1", 0, 1000);
  // The key is the same but 0..1000 gives another digest, so the cache has no movie for it and the
  // tool is looked up.
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), clip_workspace::missing_tool("figurecut", b.res.path() / "sidecar" / "figurecut"));
  EXPECT_EQ(missing.error().rfind("figurecut is missing from this install (", 0), 0u);
}

// The record is written before the movie gets its final name, so a record alone says nothing about
// a finished cut-out. The second half checks that a folder link cannot carry writes out of the
// cache.
TEST(PersonCutout, AKillBetweenRecordAndRenameIsNoCacheHitAndAPlantedLinkIsRefused) {
  Bench b;
  b.answer("__TRIMHALL_MATTE__{\"ok\":true,\"frames\":2}\n");
  // What a kill after the record and before the rename leaves: the record and a temporary movie.
  const std::string stem = editor_clip_tools::editor_person_cutout::cutout_name("clip-1", 1000, 2500);
  fs::create_directories(b.folder());
  testkit::write_file(b.folder() / (stem + ".json"), R"({"coverage":0.9,"frames":99})");
  testkit::write_file(b.folder() / ("." + stem + ".mov.1.0000000000000000.tmp"), "half");
  auto r = b.cutout();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(b.starts(), 1u) << "a record without its movie was taken for a cut-out";
  EXPECT_EQ((*r)["frames"], 2);

  // A movie that is a link, or "person-cutouts" a link out of the cache.
  Bench c;
  c.answer("__TRIMHALL_MATTE__{\"ok\":true,\"frames\":2}\n");
  testkit::TempDir outside;
  // The link takes the place of the cut-out folder before the first run, so a check that only asks
  // whether a folder exists there would follow it and accept it.
  fs::create_directory_symlink(outside.path(), c.folder());
  auto refused = c.cutout();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("is not a folder of the cache"), std::string::npos) << refused.error();
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // No start shows that the folder is checked before the tool is launched, not after it has
  // already written something.
  EXPECT_EQ(c.starts(), 0u);
}

TEST(FigureFollow, TheTrackersAnswerOutOfTheDocument) {
  // The analyzer's payload sits in the document as a string that itself holds JSON, so the answer
  // is reached by parsing twice: first the document, then the payload.
  auto doc = [](const Json& entry) { return core::dump_compact(Json{{"analyzers", {{"figurefollow", entry}}}}); };
  auto ok_with = [&](const std::string& payload) { return doc(Json{{"ok", true}, {"payload", payload}}); };
  struct Row {
    std::string name, doc;
    std::optional<Json> answer;
    std::string error;
  };
  // A good payload is returned whole, with fields the code does not know, such as extra. An empty
  // keyframes array is a valid answer; null, an object or a missing field is not. When the
  // analyzer itself failed, its own error text is passed on.
  const Row rows[] = {
      {"keyframes", ok_with(R"({"keyframes":[{"t_ms":0,"focus_x":0.5,"focus_y":0.4}],"ok":true,"extra":1})"),
       Json::parse(R"({"extra":1,"keyframes":[{"focus_x":0.5,"focus_y":0.4,"t_ms":0}],"ok":true})"), ""},
      {"no keyframes yet", ok_with(R"({"keyframes":[]})"), Json{{"keyframes", Json::array()}}, ""},
      {"keyframes null", ok_with(R"({"keyframes":null})"), std::nullopt, "the tracker gave no keyframes"},
      {"keyframes an object", ok_with(R"({"keyframes":{}})"), std::nullopt, "the tracker gave no keyframes"},
      {"keyframes missing", ok_with(R"({"ok":true})"), std::nullopt, "the tracker gave no keyframes"},
      {"the analyzer failed", doc(Json{{"ok", false}, {"error", "no subject"}}), std::nullopt, "no subject"},
      {"failed, empty error", doc(Json{{"ok", false}, {"error", ""}}), std::nullopt, ""},
      {"not JSON", "{", std::nullopt, "analysis document unreadable: "},
      {"100,000 deep", std::string(100000, '['), std::nullopt, "analysis document unreadable: "},
  };
  for (const auto& row : rows) {
    auto got = editor_clip_tools::editor_figurefollow::answer_of(row.doc);
    if (row.answer) {
      ASSERT_TRUE(got.ok()) << row.name << ": " << got.error();
      EXPECT_EQ(*got, *row.answer) << row.name;
    } else {
      ASSERT_FALSE(got.ok()) << row.name;
      EXPECT_EQ(got.error().rfind(row.error, 0), 0u) << row.name << ": " << got.error();
      // Every string begins with the empty string, so the prefix check above proves nothing for
      // this row. The exact comparison makes sure an empty reason stays empty and no other
      // sentence takes its place.
      if (row.error.empty() && row.name.find("empty") != std::string::npos) {
        EXPECT_EQ(got.error(), "");
      }
    }
  }
  // Values travel as text, and the span is among them, next to a fixed rate and width. The real
  // run at the end of this file relies on that: another span means other parameters and so no
  // reuse of a record.
  EXPECT_EQ(editor_clip_tools::editor_figurefollow::params_for(5000, 5100),
            (std::map<std::string, std::map<std::string, std::string>>{
                {"figurefollow", {{"end_ms", "5100"}, {"hz", "8"}, {"start_ms", "5000"}, {"width", "480"}}}}));
}

// A style is usable only if grade, captions and pacing are all JSON objects. Extra fields such as
// mood are kept, because the success row compares the result with the entire input.
TEST(ReferenceStyle, TheGenomeNeedsItsThreeParts) {
  struct Row {
    std::string name, text;
    std::optional<std::string> error;
  };
  // With grade missing and captions null the sentence names grade, so the parts are checked in
  // that order and the first gap is reported. The text "true" is not the boolean, and with no
  // reason given it ends in the general sentence.
  const Row rows[] = {
      {"all three and more", R"({"ok":true,"grade":{},"captions":{},"pacing":{"cuts":3},"mood":"calm"})", std::nullopt},
      {"captions null", R"({"ok":true,"grade":{},"captions":null,"pacing":{}})", "the reel's style has no captions"},
      {"grade missing as well", R"({"ok":true,"captions":null,"pacing":{}})", "the reel's style has no grade"},
      {"pacing an array", R"({"ok":true,"grade":{},"captions":{},"pacing":[]})", "the reel's style has no pacing"},
      {"ok false with a reason", R"({"ok":false,"error":"too dark"})", "too dark"},
      {"ok false, empty reason", R"({"ok":false,"error":""})", ""},
      {"ok the text true", R"({"ok":"true","grade":{},"captions":{},"pacing":{}})",
       "the reel's style could not be read"},
      {"not JSON", "{\"ok\":", "the reel's style could not be read"},
      {"500,000 deep", std::string(500000, '['), "the reel's style could not be read"},
  };
  for (const auto& row : rows) {
    auto got = editor_clip_tools::editor_reference_style::genome_of(row.text);
    if (!row.error) {
      ASSERT_TRUE(got.ok()) << row.name << ": " << got.error();
      EXPECT_EQ(*got, Json::parse(row.text)) << row.name;
    } else {
      ASSERT_FALSE(got.ok()) << row.name;
      // Compared in full rather than by prefix, so the empty reason is really tested.
      EXPECT_EQ(got.error(), *row.error) << row.name;
    }
  }
}

TEST(MatteScratch, NamesAreMadeSafeInsideOurOwnFolder) {
  // Only the part after the last slash or backslash counts, leading dots are dropped, and .mp4 is
  // added unless the name already ends in it in either case. Replacement goes by character, not
  // byte: the accented letter, the blank and the scissors sign take six bytes but give three
  // underscores. If nothing remains, the name is matte.mp4.
  const std::pair<std::string, std::string> rows[] = {
      {"/Users/x/My Clip.MOV", "My_Clip.MOV.mp4"},
      {"../.hidden.mp4", "hidden.mp4"},
      {"clip.MP4", "clip.MP4"},
      {"C:\\takes\\b.mp4", "b.mp4"},
      {"", "matte.mp4"},
      {"...", "matte.mp4"},
      {"/a/b/", "matte.mp4"},
      {"-rf\nname.mp4", "-rf_name.mp4"},
      {"caf\xC3\xA9 \xE2\x9C\x82.mp4", "caf___.mp4"},
      {std::string(1 << 20, '/'), "matte.mp4"},
  };
  for (const auto& [proposed, name] : rows)
    EXPECT_EQ(clip_workspace::matte_name(proposed), name) << proposed.substr(0, 40);

  testkit::TempDir tmp;
  auto made = clip_workspace::matte_scratch_path_in(tmp.path(), "take.mov");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(*made, tmp.path() / "marlow-trimhall-matte" / "take.mov.mp4");
  struct stat st {};
  ASSERT_EQ(::stat(made->parent_path().c_str(), &st), 0);
  // The mask removes the file-type bits and leaves the permissions: the owner has full access and
  // nobody else any, since the temporary directory may be shared with other users.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link or a file planted under the folder's name is refused, never written through.
  testkit::TempDir planted, outside;
  fs::create_directory_symlink(outside.path(), planted.path() / "marlow-trimhall-matte");
  auto through_link = clip_workspace::matte_scratch_path_in(planted.path(), "x.mp4");
  ASSERT_FALSE(through_link.ok());
  EXPECT_EQ(through_link.error().rfind("matte scratch dir: ", 0), 0u);
  testkit::TempDir planted_file;
  // A plain file under the folder's name cannot hold the matte, so this must also be an error and
  // not a path that fails later inside the tool.
  testkit::write_file(planted_file.path() / "marlow-trimhall-matte", "x");
  EXPECT_FALSE(clip_workspace::matte_scratch_path_in(planted_file.path(), "x.mp4").ok());
}

TEST(PictureToolCommands, RatesAreShortestDecimalsNeverExponents) {
  // A stream or a general number format would turn 1e-7 and 1e21 into exponents, and 1e21 is also
  // too large for a 64-bit integer. Negative zero loses its sign.
  const std::pair<double, std::string> rows[] = {{6, "6"},     {7.5, "7.5"},        {12.5, "12.5"},
                                                 {0.1, "0.1"}, {1e-7, "0.0000001"}, {1e21, "1000000000000000000000"},
                                                 {-0.0, "0"}};
  for (const auto& [v, text] : rows) EXPECT_EQ(clip_workspace::shortest_decimal(v), text) << v;
  // Neither value has a decimal form, so the result is an empty optional and the caller has to
  // handle it.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_EQ(clip_workspace::shortest_decimal(bad), std::nullopt);
}

// The tools differ in how they treat a failure they report themselves: the tracker's is delivered
// as a normal answer, while the matte's and the style's become errors.
TEST(PictureToolCommands, EachToolsArgumentsAndHowItsAnswerIsRead) {
  Bench b;
  const auto run = clip_workspace::group_runner(nullptr);
  const std::string track = R"(__TRIMHALL_TRACK__{"ok":false,"error":"lost"})"
                            "\n";
  b.answer(track);
  auto followed = clip_workspace::track_subject_blocking(run, b.res.path(), b.source.string(), -500, 1000, 6);
  ASSERT_TRUE(followed.ok()) << followed.error();
  EXPECT_EQ(*followed, R"({"ok":false,"error":"lost"})") << "the tracker's answer goes to the page as it is";
  // The start is signed here, unlike in the cut-out's span, so -500 is passed on as it is. A rate
  // of 6 is written without a decimal point.
  EXPECT_EQ(b.args(), (std::vector<std::string>{"--in", b.source.string(), "--start-ms", "-500", "--end-ms", "1000",
                                                "--hz", "6"}));
  (void)clip_workspace::track_subject_blocking(run, b.res.path(), b.source.string(), 0, 1000, 12.5);
  EXPECT_EQ(b.args().back(), "12.5");

  struct Row {
    std::string name, out;
    bool ok;
  };
  // The refusal goes by the compact spelling "ok":false in the text. With a blank after the colon
  // the same value is delivered, and the page has to read it for itself.
  const Row rows[] = {
      {"ok false", R"({"ok":false,"error":"x"})", false},
      {"ok: false with a blank is delivered", R"({"ok": false})", true},
      {"ok true", R"({"ok":true,"out":"/m.mp4"})", true},
  };
  for (const auto& row : rows) {
    // One output carries a line for each marker, so the same script serves both tools, and each
    // call must pick the line with its own marker.
    b.answer("__TRIMHALL_MATTE__" + row.out + "\n__TRIMHALL_GENOME__" + row.out + "\n", "bad\n");
    auto matte = clip_workspace::figurecut_blocking(run, b.res.path(), b.source.string(), "/tmp/m.mp4", "balanced");
    // Checked before the next call, because the recorded arguments describe the latest run only.
    EXPECT_EQ(b.args(),
              (std::vector<std::string>{"--in", b.source.string(), "--out", "/tmp/m.mp4", "--quality", "balanced"}));
    auto genome = clip_workspace::stylegauge_blocking(run, b.res.path(), b.source.string(), "4", true);
    EXPECT_EQ(b.args(), (std::vector<std::string>{"--in", b.source.string(), "--hz", "4", "--full"}));
    for (const auto* got : {&matte, &genome}) {
      EXPECT_EQ(got->ok(), row.ok) << row.name;
      if (row.ok && got->ok()) {
        EXPECT_EQ(**got, row.out);
      }
      if (!row.ok && !got->ok()) {
        EXPECT_NE(got->error().find(" produced no result (stderr: bad)"), std::string::npos) << got->error();
      }
    }
  }
  (void)clip_workspace::stylegauge_blocking(run, b.res.path(), b.source.string(), "2", false);
  // Without the last flag, --full is left out altogether; no opposite option is sent.
  EXPECT_EQ(b.args(), (std::vector<std::string>{"--in", b.source.string(), "--hz", "2"}));

  // A tool that is not a program: the start failure named after the tool.
  testkit::write_file(b.res.path() / "sidecar" / "stylegauge", "not a program");
  ::chmod((b.res.path() / "sidecar" / "stylegauge").c_str(), 0644);
  auto unstartable = clip_workspace::stylegauge_blocking(run, b.res.path(), b.source.string(), "2", false);
  ASSERT_FALSE(unstartable.ok());
  // The file still exists, so it is not reported as missing. With mode 0644 it lacks the execute
  // bit, and the failure comes from the attempt to start it.
  EXPECT_EQ(unstartable.error().rfind("stylegauge spawn failed: ", 0), 0u) << unstartable.error();
  fs::remove(b.res.path() / "sidecar" / "figurefollow");
  // A directory in the tool's place exists too, but it is not a file that can be run, so it gets
  // the sentence for a missing tool.
  fs::create_directory(b.res.path() / "sidecar" / "figurefollow");
  auto folder = clip_workspace::track_subject_blocking(run, b.res.path(), b.source.string(), 0, 1000, 6);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().rfind("figurefollow is missing from this install (", 0), 0u);
}

TEST(PictureToolCommands, AToolRunsInAGroupOfItsOwnThatTheQuitKillEnds) {
  Bench b;
  b.answer("__TRIMHALL_GENOME__{\"ok\":true}\n", "", "fork hang");
  // The registry is shared by the whole process, so the test compares with the count found here
  // instead of assuming zero.
  const std::size_t before = perception_spine::facts_groups_registered();
  // The call blocks until the tool ends, so it needs a thread of its own while this one watches
  // and sends the kill.
  auto running = std::async(std::launch::async, [&] {
    return clip_workspace::stylegauge_blocking(clip_workspace::group_runner(nullptr), b.res.path(), b.source.string(),
                                               "2", false);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!fs::exists(b.fake.path() / "hang.pid") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(b.fake.path() / "hang.pid"));
  EXPECT_EQ(perception_spine::facts_groups_registered(), before + 1);
  const pid_t sleeper = std::stoi(testkit::read_file(b.fake.path() / "sleeper.pid"));
  perception_spine::stop_facts_on_quit();
  ASSERT_EQ(running.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  auto answer = running.get();
  EXPECT_TRUE(answer.ok()) << answer.error();  // the answer came before the kill
  // The group must be taken off the registry when its tool ends, or a later quit could signal an
  // id that the system has since given to other processes.
  EXPECT_EQ(perception_spine::facts_groups_registered(), before);
  // The tool's own child went with the group.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    // Signal 0 delivers nothing and only asks whether the process exists. A killed process still
    // counts as existing until it is reaped, so the check is repeated for up to 200 × 10 ms, about
    // two seconds.
    gone = ::kill(sleeper, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

// Through marlow-ipc: the real dispatcher's argument checks, the grant table and each command's
// caller gate, then its own checks, in a child process.
// A refusal's sentence, or all that was printed when the answer is not one.
std::string sentence(const testkit::IpcAnswer& a) {
  // A refusal is printed as a JSON string, so parsing also removes the quotes and escapes before
  // the text is compared.
  auto v = core::parse_json(a.out);
  return v && v->is_string() ? v->get<std::string>() : a.raw;
}

TEST(ClipToolCommands, RefusalsThroughMarlowIpc) {
  testkit::ScopedHome home;
  testkit::TempDir dir;
  const std::string editor = std::string(build_options::WEB_TARGET) + "/project/1";
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // As long as one argument of a command line may be.
  const std::string long_key(120000, 'k');
  struct Row {
    std::string name, cmd, args, window, url, error_start;
  };
  // The rows show the order of the checks. A foreign origin is stopped at the grant table, a wrong
  // window on the right origin at the command's own gate. Then come the arguments, where
  // 18446744073709551616 is one more than 64 bits can hold, then the span, and last the search for
  // the clip: a span of 99 ms is called too short although the clip is absent as well.
  const Row rows[] = {
      {"cutout from the trimhall window", "editor_person_cutout",
       R"({"key":"k","url":"http://127.0.0.1:9/c","startMs":0,"endMs":1000})", "trimhall", editor,
       "media facts: only the main window, on this build's own origin"},
      {"cutout from another origin", "editor_person_cutout",
       R"({"key":"k","url":"http://127.0.0.1:9/c","startMs":0,"endMs":1000})", "main", "https://elsewhere.example/p",
       "Command editor_person_cutout not allowed"},
      // A page's 1e400 is Infinity, which its JSON sends as null.
      {"cutout, end 1e300", "editor_person_cutout", R"({"key":"k","url":"u","startMs":0,"endMs":1e300})", "main",
       editor, "invalid args `endMs`"},
      {"cutout, end null", "editor_person_cutout", R"({"key":"k","url":"u","startMs":0,"endMs":null})", "main", editor,
       "invalid args `endMs`"},
      {"cutout, end negative", "editor_person_cutout", R"({"key":"k","url":"u","startMs":0,"endMs":-1})", "main",
       editor, "invalid args `endMs`"},
      {"cutout, end past the unsigned maximum", "editor_person_cutout",
       R"({"key":"k","url":"u","startMs":0,"endMs":18446744073709551616})", "main", editor, "invalid args `endMs`"},
      {"cutout, the unsigned maximum", "editor_person_cutout",
       R"({"key":"k","url":"u","startMs":18446744073709550615,"endMs":18446744073709551615})", "main", editor,
       "the stretch to cut out is past 24 hours"},
      {"cutout, a clip not here", "editor_person_cutout", R"({"key":"k","url":"u","startMs":0,"endMs":1000})", "main",
       editor, "this clip's video is not on this computer yet"},
      {"cutout, a 120,000-byte key not here", "editor_person_cutout",
       R"({"key":")" + long_key + R"(","url":"u","startMs":0,"endMs":1000})", "main", editor,
       "this clip's video is not on this computer yet"},
      {"follow, too short", "editor_figurefollow", R"({"key":"k","url":"u","startMs":5000,"endMs":5099})", "main",
       editor, "the stretch to track must be at least 0.1 s long"},
      {"follow, a clip not here", "editor_figurefollow", R"({"key":"k","url":"u","startMs":0,"endMs":1000})", "main",
       editor, "this clip's video is not on this computer yet"},
      {"style, a clip not here", "editor_reference_style", R"({"key":"k","url":"u"})", "main", editor,
       "this clip's video is not on this computer yet"},
  };
  // The rows are refusals that leave nothing behind, so their processes run side by side: one
  // after another, a dozen sanitized starts took minutes on a busy machine.
  std::vector<std::future<testkit::IpcAnswer>> runs;
  for (const auto& row : rows)
    runs.push_back(std::async(std::launch::async, [&row] {
      return testkit::ipc(row.cmd, row.args, {row.window, row.url});
    }));
  // Results are taken in row order whatever order the processes finish in, so index i pairs each
  // answer with its row.
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    const testkit::IpcAnswer r = runs[i].get();
    const std::string answer = sentence(r);
    // Messages are cut to 300 characters because an answer could quote the 120,000-byte key.
    EXPECT_EQ(r.exit_code, 1) << row.name << ": " << answer.substr(0, 300);
    EXPECT_EQ(answer.rfind(row.error_start, 0), 0u) << row.name << ": " << answer.substr(0, 300);
  }
}

// The clip workspace's commands are granted to no page yet; their own checks, called directly.
TEST(ClipToolCommands, TheWorkspaceCommandsCheckTheirFileFirst) {
  // The workspace commands take the shell as their first argument, and the headless one lets them
  // run without a window.
  platform::HeadlessShell shell;
  testkit::TempDir dir;
  // The path is tested before it is opened: opening a FIFO that has no writer would leave the
  // command waiting forever.
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string file = (dir.path() / "clip.mov").string();
  testkit::write_file(file, "x");
  const std::string through_link = (dir.path() / "link" / "clip.mov").string();
  // The link points at its own parent folder, so link/clip.mov is the same file as clip.mov,
  // reached through a linked folder.
  fs::create_directory_symlink(dir.path(), dir.path() / "link");
  // Each call is stored as a function and runs only in the loop below, so a row's temporary
  // settings do not reach the others.
  struct Row {
    std::string name;
    std::function<core::Result<Json>()> call;
    std::string error_start;
  };
  const Row rows[] = {
      {"track, a FIFO", [&] { return clip_workspace::trimhall_track_subject(shell, fifo, 0, 10, std::nullopt); },
       "file not found: " + fifo},
      {"track, a folder",
       [&] { return clip_workspace::trimhall_track_subject(shell, dir.path().string(), 0, 10, 6.0); },
       "file not found: "},
      {"track, equal times", [&] { return clip_workspace::trimhall_track_subject(shell, file, 10, 10, std::nullopt); },
       "end_ms must be greater than start_ms"},
      {"matte, a device", [&] { return clip_workspace::trimhall_figurecut(shell, "/dev/zero", "m.mp4", std::nullopt); },
       "file not found: /dev/zero"},
      {"matte, a name with a newline",
       [&] { return clip_workspace::trimhall_figurecut(shell, file + "\n", "m.mp4", std::nullopt); },
       "file not found: "},
      {"style, a folder", [&] { return clip_workspace::trimhall_stylegauge(shell, dir.path().string()); },
       "file not found: "},
      {"style, a link at a folder of the path: followed, then the tool is missing",
       [&] {
         // The override lasts for this one call. The folder has no sidecar directory, so the
         // complaint about the tool proves that the linked path had already passed the file check.
         testkit::ScopedEnv res("TRIMHALL_RES_DIR", dir.path().string());
         return clip_workspace::trimhall_stylegauge(shell, through_link);
       },
       "stylegauge is missing from this install ("},
  };
  for (const auto& row : rows) {
    auto got = row.call();
    ASSERT_FALSE(got.ok()) << row.name;
    EXPECT_EQ(got.error().rfind(row.error_start, 0), 0u) << row.name << ": " << got.error();
  }
  // A path of megabytes is quoted only in part.
  auto huge = clip_workspace::trimhall_stylegauge(shell, std::string(10u << 20, '/'));
  ASSERT_FALSE(huge.ok());
  // The path is 10 MiB long, so an error below 8 KiB can hold only a small piece of it.
  EXPECT_LT(huge.error().size(), 8192u);
}

// The staged tools themselves on a small lavfi clip: a person cut out into the cache (then the
// repeat answered with the tool gone), the tracker through the spine (the repeat from the spine's
// record), and the reference style in full.
TEST(ClipToolsForReal, TheStagedToolsOnALavfiClip) {
  testkit::TempDir res_copy, cache, clips;
  // The staged tools are copied because the test deletes two of them later, while the models are
  // only read and can be linked.
  const fs::path staged = testkit::stage_dir() / "lib" / "marlow" / "resources" / "trimhall";
  const fs::path clip = clips.path() / "people.mp4";
  // Gives 15 frames, 10 a second for 1.5 s, so the span 0..1000 used below lies well inside the
  // clip. The picture is a test pattern, so the checks ask for well-formed answers and not for a
  // particular subject.
  auto made = testkit::run_ffmpeg({"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=1.5",
                                   "-pix_fmt", "yuv420p", "-c:v", "libx264", clip.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // A resources root of our own, so the tool can be taken away afterwards.
  fs::create_directories(res_copy.path() / "sidecar");
  for (const char* tool : {"figurecut", "figurefollow", "stylegauge"})
    fs::copy_file(staged / "sidecar" / tool, res_copy.path() / "sidecar" / tool);
  fs::create_directory_symlink(staged / "models", res_copy.path() / "models");
  testkit::ScopedEnv res_env("TRIMHALL_RES_DIR", res_copy.path().string());
  const auto run = clip_workspace::group_runner(nullptr);

  auto cut = editor_clip_tools::editor_person_cutout::cutout_blocking(run, res_copy.path(), cache.path(), clip.string(),
                                                                      "clip-1", 0, 1000);
  ASSERT_TRUE(cut.ok()) << cut.error();
  // The count must come back as an unsigned integer; the JSON library would also convert a
  // fraction in the read below and hide the difference.
  ASSERT_TRUE((*cut)["frames"].is_number_unsigned()) << *cut;
  EXPECT_GT((*cut)["frames"].get<std::uint64_t>(), 0u);
  const fs::path movie = (*cut)["path"].get<std::string>();
  // Asks ffprobe about the first video stream, so the check rests on what is in the movie and not
  // on its name.
  auto probe = testkit::run_ffprobe({"-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "stream=codec_name,pix_fmt", "-of", "csv=p=0", movie.string()});
  EXPECT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_NE(probe.out.find("prores"), std::string::npos) << probe.out;
  // With the tool deleted, the second call can succeed only from the cache, and its answer must
  // equal the first one in every field.
  fs::remove(res_copy.path() / "sidecar" / "figurecut");
  auto again = editor_clip_tools::editor_person_cutout::cutout_blocking(run, res_copy.path(), cache.path(),
                                                                        clip.string(), "clip-1", 0, 1000);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, *cut);

  const std::function<void(const Json&)> quiet = [](const Json&) {};
  // Runs the tracker the way the command does: the spine driver produces a document and answer_of
  // takes the tracker's part out of it.
  auto follow = [&](std::uint64_t a, std::uint64_t b) {
    auto doc =
        perception_spine::analyze_blocking_seeded(res_copy.path(), cache.path(), "", clip.string(), {"figurefollow"},
                                                  editor_clip_tools::editor_figurefollow::params_for(a, b), false,
                                                  quiet, perception_spine::RunOptions{}, std::nullopt);
    // An EXPECT is used because an ASSERT returns without a value, which a lambda with a result
    // does not allow. It also means a missing tracker must show up inside a valid document and not
    // as a failure of the driver.
    EXPECT_TRUE(doc.ok()) << doc.error();
    return doc ? editor_clip_tools::editor_figurefollow::answer_of(*doc) : core::Result<Json>(core::err(doc.error()));
  };
  auto tracked = follow(0, 1000);
  ASSERT_TRUE(tracked.ok()) << tracked.error();
  EXPECT_TRUE((*tracked)["keyframes"].is_array()) << *tracked;
  // From here on, an answer for 0..1000 can come only from the record the first run left in the
  // cache.
  fs::remove(res_copy.path() / "sidecar" / "figurefollow");
  auto from_record = follow(0, 1000);
  ASSERT_TRUE(from_record.ok()) << from_record.error();
  EXPECT_EQ(*from_record, *tracked);
  // The end differs by 100 ms, so the stored record does not fit, and the tracker it would need
  // has been removed.
  EXPECT_FALSE(follow(0, 900).ok()) << "another span needs the tracker";

  auto style = clip_workspace::stylegauge_blocking(run, res_copy.path(), clip.string(), "4", true);
  ASSERT_TRUE(style.ok()) << style.error();
  // Joins the two halves tested apart above: the text the real tool delivers has to pass the check
  // for grade, captions and pacing.
  auto genome = editor_clip_tools::editor_reference_style::genome_of(*style);
  ASSERT_TRUE(genome.ok()) << genome.error() << " in " << style->substr(0, 400);
}

}  // namespace
}  // namespace marlow
