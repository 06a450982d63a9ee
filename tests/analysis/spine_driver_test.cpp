/*
 * Runs the spine driver against a shell script standing in for the analyzers, and checks the JSON
 * document, the progress events, the cached records and how often a tool was started. Bench lays
 * out throwaway folders; a test steers the script by writing small files into the fake folder
 * before a call, and reads back what the run left there. Bench::analyze() clears the events and
 * the start record first, so a count speaks of the latest call, while the cache lasts as long as
 * the Bench. Tests needing their own run options, or the command itself, call the driver directly
 * on the same folders. The summary and shot address tests need no folders at all.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "analysis/spine_driver.hpp"
#include "cache/cache.hpp"
#include "core/json.hpp"
#include "platform/headless/headless_shell.hpp"
#include "runtime/resources.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace marlow::perception_spine;
using core::Json;
namespace fs = std::filesystem;

namespace {

std::string ffmpeg_program() { return runtime::resolve_tool(runtime::FFMPEG_VAR, "ffmpeg"); }

// Kept apart from ANSWERS because a test below hashes exactly this text and expects the same
// address among read's parameters.
const std::string TRANSCRIPT =
    R"({"ok":true,"words":[{"w":"hi","s":0,"e":0.3},{"w":"there","s":0.3,"e":0.6}],"word_count":2})";

// Every marked answer the analyzers of these tests look for, one line each: the stand-in prints
// them all, and each run takes its own.
const std::string ANSWERS =
    "__TRIMHALL_TRANSCRIBE__ " + TRANSCRIPT + "\n" +
    "__TRIMHALL_SHOTS__ "
    "{\"ok\":true,\"boundaries\":[{\"t_ms\":1000},{\"t_ms\":1e300},{\"t_ms\":9223372036854775808}]}\n"
    "__TRIMHALL_PIXELPROBE__ {\"ok\":true,\"spans\":[1,2],\"frames\":12}\n"
    "__TRIMHALL_SONOPROBE__ {\"ok\":true,\"dead_air\":{\"spans\":[]},\"hum\":{\"spans\":[1]}}\n"
    "__TRIMHALL_ACTIVITY__ {\"activity\":[]}\n"
    "__TRIMHALL_READ__ {\"ok\":true,\"windows\":[1],\"backend\":\"deterministic\"}\n";

// Member order matters here: the environment settings and the two file paths are initialised from
// the temporary folders, so the folders must be declared first. Destruction runs the other way,
// which puts the environment back before the folders go.
struct Bench {
  testkit::TempDir res, fake, media, cache;
  fs::path fake_program = testkit::source_dir() / "tests" / "fakes" / "fake_analyzer.sh";
  testkit::ScopedEnv dir_env{"FAKE_DIR", fake.path().string()};
  testkit::ScopedEnv node_env{"TRIMHALL_NODE_BIN", (fake.path() / "node").string()};
  fs::path source = media.path() / "clip.mp4";
  fs::path model = media.path() / "model.bin";
  std::vector<Json> events;

  Bench() {
    fs::create_directories(res.path() / "sidecar");
    // One script serves under every tool name, since its output holds a marked line for each. The
    // prosody tool is not in this list, so a test that asks for it has to copy it in.
    for (const char* name :
         {"camwatch", "pixelprobe", "sonoprobe", "transcribe.mjs", "read.mjs", "shot_boundaries.mjs"})
      fs::copy_file(fake_program, res.path() / "sidecar" / name);
    // TRIMHALL_NODE_BIN above names this copy, so it must exist before the first call.
    fs::copy_file(fake_program, fake.path() / "node");
    // One second of a 440 Hz tone, with no picture in it. The spans and frames the tests expect
    // come from the script's answers, not from this clip.
    auto made = testkit::run(
        {ffmpeg_program(), "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1", source.string()});
    // A fatal ASSERT returns from the function, which a constructor does not allow, so a failed
    // ffmpeg is recorded and the setup goes on.
    EXPECT_EQ(made.exit_code, 0) << made.err;
    testkit::write_file(model, "model");
    testkit::write_file(fake.path() / "out", ANSWERS);
  }
  // Call this before any driver call whose starts are to be counted. The record of starts only
  // grows otherwise, and an earlier call's lines would be counted again.
  void reset() {
    events.clear();
    std::error_code ec;
    fs::remove(fake.path() / "started", ec);
  }
  // Each start adds one line to the file. After reset() a call served wholly from the cache leaves
  // no file, which has to read as 0 and not as an error.
  std::size_t starts() const {
    if (!fs::exists(fake.path() / "started")) return 0;
    const auto text = testkit::read_file(fake.path() / "started");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // A driver error is recorded as a test failure and comes back as a null value. An analyzer that
  // fails is no driver error: its entry in the document has ok false and an error text, which the
  // tests look at themselves.
  Json analyze(const std::vector<std::string>& names, const ParamsByAnalyzer& params = {}, bool force = false,
               std::optional<std::string> seed = std::nullopt, std::optional<std::string> path = std::nullopt) {
    reset();
    auto r = analyze_blocking_seeded(
        res.path(), cache.path(), model.string(), path.value_or(source.string()), names, params, force,
        [this](const Json& v) { events.push_back(v); }, RunOptions{}, seed);
    EXPECT_TRUE(r) << r.error();
    if (!r) return nullptr;
    auto doc = core::parse_json(*r);
    EXPECT_TRUE(doc);
    return doc ? *doc : Json();
  }
  // Keeps the order of arrival, so done[3] is the fourth analyzer to finish. An event lacking
  // stage or phase falls back to the empty string and is passed over.
  std::vector<Json> driver_events(const std::string& phase) const {
    std::vector<Json> out;
    for (const auto& e : events)
      if (e.value("stage", "") == "analyzer" && e.value("phase", "") == phase) out.push_back(e);
    return out;
  }
  // Names come in the order the object yields them, so comparing with a list checks the order as
  // well as the presence of members. The document itself is not alphabetical: spine stands before
  // source.
  std::vector<std::string> keys(const Json& o) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : o.items()) out.push_back(k);
    return out;
  }
};

}  // namespace

// The document's members and order, the plan's order, and a second call served from the cache
// without starting anything.
TEST(SpineDriver, ASecondCallIsServedWholeFromTheCache) {
  Bench b;
  // Six names, but shots is there twice and nonsense is no analyzer: four are left, which is why
  // the starts and the n of each event are 4. The driver drops the unknown name silently, while
  // the command further down refuses one.
  const std::vector<std::string> names = {"shots", "pixelprobe", "transcribe", "camwatch", "shots", "nonsense"};
  const ParamsByAnalyzer params = {{"pixelprobe", {{"hz", "4"}}}, {"camwatch", {{"start_ms", "0"}, {"end_ms", "900"}}}};
  Json first = b.analyze(names, params);
  EXPECT_EQ(b.keys(first), (std::vector<std::string>{"spine", "source", "source_sha256", "source_bytes", "sha_ms",
                                                     "total_ms", "analyzers", "calibration"}));
  EXPECT_EQ(first["source"], b.source.string());
  EXPECT_EQ(first["source_bytes"], fs::file_size(b.source));
  EXPECT_EQ(b.keys(first["analyzers"]), (std::vector<std::string>{"camwatch", "pixelprobe", "shots", "transcribe"}));
  // Analyzers run in the plan's order, whatever order the caller gave, while the document lists
  // them by name. Here transcribe runs first and is listed last.
  std::vector<std::string> order;
  for (const auto& e : b.driver_events("start")) order.push_back(e["name"]);
  EXPECT_EQ(order, (std::vector<std::string>{"transcribe", "camwatch", "shots", "pixelprobe"}));
  EXPECT_EQ(b.starts(), 4u);
  const Json& pixel = first["analyzers"]["pixelprobe"];
  EXPECT_EQ(b.keys(pixel), (std::vector<std::string>{"ok", "cached", "version", "params", "compute_ms", "payload"}));
  // The caller gave hz alone; px is filled in by the driver and reported with it, so the entry
  // shows the full set of parameters used.
  EXPECT_EQ(pixel["params"], (Json{{"hz", "4"}, {"px", "1280"}}));
  EXPECT_EQ(pixel["payload"], "{\"ok\":true,\"spans\":[1,2],\"frames\":12}");
  auto done = b.driver_events("done");
  // Fatal, because done[3] below would read past the end of a shorter list.
  ASSERT_EQ(done.size(), 4u);
  EXPECT_EQ(b.keys(done[3]), (std::vector<std::string>{"cached", "compute_ms", "i", "n", "name", "ok", "phase", "stage",
                                                       "summary", "wall_ms"}));
  // For the payload above, frames is the number 12 as it stands and spans is the length of [1,2].
  // The last event is pixelprobe's, as it comes last in the plan.
  EXPECT_EQ(done[3]["summary"], (Json{{"frames", 12}, {"spans", 2}}));
  EXPECT_EQ(done[3]["i"], 4);
  EXPECT_EQ(done[3]["n"], 4);

  Json second = b.analyze(names, params);
  EXPECT_EQ(b.starts(), 0u);
  for (const auto& name : {"camwatch", "pixelprobe", "shots", "transcribe"}) {
    SCOPED_TRACE(name);
    const Json& a = second["analyzers"][name];
    EXPECT_EQ(a["cached"], true);
    // A served entry repeats the compute time stored when the record was made. Only the event's
    // wall_ms, checked below, tells what this call itself spent.
    EXPECT_EQ(a["compute_ms"], first["analyzers"][name]["compute_ms"]);
    EXPECT_EQ(a["payload"], first["analyzers"][name]["payload"]);
    EXPECT_EQ(a["params"], first["analyzers"][name]["params"]);
  }
  for (const auto& e : b.driver_events("done")) {
    EXPECT_EQ(e["cached"], true);
    EXPECT_EQ(e["wall_ms"], 0);
  }

  // Forced: everything runs again, the records are rewritten and the results are fresh.
  Json forced = b.analyze(names, params, true);
  EXPECT_EQ(b.starts(), 4u);
  for (const auto& [name, a] : forced["analyzers"].items()) EXPECT_EQ(a["cached"], false) << name;
  // No scratch folder is left behind.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    if (e.path().filename().string().starts_with("marlow-spine-" + std::to_string(::getpid()) + "-"))
      ADD_FAILURE() << e.path();
}

// What the keys are made of: a transcript's address for its readers, the angles' count and hash,
// the shots' address, and a parameter the key alphabet refuses.
TEST(SpineDriver, ParametersAreKeyedAndRefusedAsTheKeyRuleSays) {
  Bench b;
  const std::string angles = R"(["the ending","the cost","who decides"])";
  const ParamsByAnalyzer params = {{"read", {{"angles", angles}, {"backend", "deterministic"}}},
                                   {"camwatch", {{"start_ms", "0"}, {"end_ms", "9\"; rm -rf /"}}}};
  // Shots given by the caller, though the call does not ask for the shots analyzer. Two of the
  // times do not fit a signed 64-bit integer: 1e300, and 9223372036854775808, which is one more
  // than the largest such value. Making an address from them must still work.
  const std::string seed = R"({"boundaries":[{"t_ms":1500},{"t_ms":1e300},{"t_ms":9223372036854775808}]})";
  Json doc = b.analyze({"read", "transcribe", "camwatch", "sonoprobe"}, params, false, seed);
  const Json& read = doc["analyzers"]["read"];
  ASSERT_EQ(read["ok"], true) << read.dump();
  // The 3 counts the entries of the angles array, and the hash covers its whole text. The key
  // therefore stays short and within its alphabet however long the angles are.
  EXPECT_EQ(read["params"]["angles"], "3." + cache::hash_key(angles));
  EXPECT_EQ(read["params"]["tx"], transcript_address(TRANSCRIPT));
  // The run itself received the whole angles text.
  const auto args = testkit::read_file(b.fake.path() / "args");
  // The recorded arguments are separated by NUL bytes. The length 9 takes in the eight characters
  // of --angles and the NUL after them, which a plain literal would lose; the NUL at the end shows
  // that the value was not cut or extended.
  EXPECT_NE(args.find(std::string("--angles\0", 9) + angles + '\0'), std::string::npos);
  const Json& cam = doc["analyzers"]["camwatch"];
  // An illegal value fails its own analyzer alone: read and sonoprobe in the same call still
  // succeed. The refused one also sends no done event, as the loop below checks.
  EXPECT_EQ(cam["ok"], false);
  EXPECT_EQ(cam["error"], "spine: illegal param value for end_ms");
  for (const auto& e : b.driver_events("done")) EXPECT_NE(e["name"], "camwatch");
  const Json& sono = doc["analyzers"]["sonoprobe"];
  EXPECT_EQ(sono["ok"], true) << sono.dump();
  // The shots address is part of sonoprobe's key, so other cuts lead to another record even for
  // the same clip.
  EXPECT_EQ(sono["params"]["sh"], frame_describer::shots_address(seed));
  // An empty angles value is no part of the key.
  Json plain = b.analyze({"read", "transcribe"}, {{"read", {{"angles", ""}}}});
  EXPECT_FALSE(plain["analyzers"]["read"]["params"].contains("angles"));
  // Without the transcript in the same call, read fails and nothing keys it by a transcript.
  Json alone = b.analyze({"read"});
  // The calls above have transcribed this very clip, yet that does not help: read takes its
  // transcript only from the call it is asked for in.
  EXPECT_EQ(alone["analyzers"]["read"]["error"], "read needs the transcript; ask for `transcribe` in the same call");
  EXPECT_FALSE(alone["analyzers"]["read"]["params"].contains("tx"));
}

// A file rewritten while it is analysed: the entry fails, nothing is stored under the old hash,
// and the next call analyses again.
TEST(SpineDriver, AFileRewrittenMidRunStoresNothing) {
  Bench b;
  // The script rewrites the clip named in this file while it runs. The comparison of hashes at the
  // end of the test confirms that the bytes really changed.
  testkit::write_file(b.fake.path() / "touch", b.source.string());
  Json doc = b.analyze({"pixelprobe"});
  EXPECT_EQ(doc["analyzers"]["pixelprobe"]["ok"], false);
  // The script's answer was a good one, so the error can only come from the change to the clip. A
  // done event is still sent, with ok false.
  EXPECT_EQ(doc["analyzers"]["pixelprobe"]["error"], std::string(FILE_CHANGED));
  ASSERT_EQ(b.driver_events("done").size(), 1u);
  EXPECT_EQ(b.driver_events("done")[0]["ok"], false);
  // Without this the second run would disturb the clip again and fail in the same way.
  fs::remove(b.fake.path() / "touch");
  Json again = b.analyze({"pixelprobe"});
  EXPECT_EQ(again["analyzers"]["pixelprobe"]["ok"], true);
  EXPECT_EQ(again["analyzers"]["pixelprobe"]["cached"], false);
  EXPECT_EQ(b.starts(), 1u);
  EXPECT_NE(again["source_sha256"], doc["source_sha256"]);
}

// A tool's failure reaches the caller as the analyzer's name followed by the tool's own words,
// with a compute time of 0, and leaves no record behind.
TEST(SpineDriver, FailuresAreNeverCached) {
  Bench b;
  testkit::write_file(b.fake.path() / "out", "__TRIMHALL_PIXELPROBE__ {\"ok\": false, \"error\": \"no frames\"}\n");
  Json doc = b.analyze({"pixelprobe"});
  EXPECT_EQ(doc["analyzers"]["pixelprobe"]["error"], "pixelprobe failed: no frames");
  EXPECT_EQ(doc["analyzers"]["pixelprobe"]["compute_ms"], 0);
  b.analyze({"pixelprobe"});
  // The count was cleared when the second call began, so this 1 is its own start. A stored failure
  // would have given 0.
  EXPECT_EQ(b.starts(), 1u);
}

// A facts analyzer's record is made by one call at a time: a call that meets it being made waits
// and is served from the cache; one whose maker left no record makes it itself; one told to stop
// while it waits stops without starting anything.
TEST(SpineDriver, ACallThatMeetsARecordBeingMadeWaitsForIt) {
  using namespace std::chrono_literals;
  // Looks every 100 ms, at most 1200 times, so it gives up after about two minutes. The last call
  // of done() makes the result reflect the state at the end of the wait.
  const auto until = [](const std::function<bool()>& done) {
    for (int i = 0; i < 1200 && !done(); ++i) std::this_thread::sleep_for(100ms);
    return done();
  };
  // Both threads use this in place of Bench::analyze(), which would clear the start record in the
  // middle of the other call and have two threads write to the same events list.
  const auto call = [](Bench& b, std::function<bool()> keep_going) {
    RunOptions options;
    options.keep_going = std::move(keep_going);
    auto r = analyze_blocking_seeded(
        b.res.path(), b.cache.path(), b.model.string(), b.source.string(), {"pixelprobe"}, {}, false,
        [](const Json&) {}, options, std::nullopt);
    EXPECT_TRUE(r) << r.error();
    return r ? core::parse_json(*r).value()["analyzers"]["pixelprobe"] : Json();
  };
  struct Row {
    const char* what;
    std::string out;   // the stand-in's answer
    bool stop_waiter;  // the second call is told to stop while it waits
    // Starts by both calls together: 1 when the second is served or stopped, 2 when it has to make
    // the record itself.
    std::size_t starts;
  };
  const std::vector<Row> rows = {
      {"served", ANSWERS, false, 1},
      {"the maker leaves no record", "__TRIMHALL_PIXELPROBE__ {\"ok\": false, \"error\": \"no frames\"}\n", false, 2},
      {"the waiter stops", ANSWERS, true, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Bench b;
    b.reset();
    testkit::write_file(b.fake.path() / "out", row.out);
    // In this mode the script stays running until the go file appears, which holds the maker at
    // its work while the second call comes in.
    testkit::write_file(b.fake.path() / "mode", "gate");
    Json first, second;
    // Atomic because the test's thread sets it while the driver asks for it from the waiter's
    // thread.
    std::atomic<bool> stop{false};
    std::thread maker([&] { first = call(b, always); });
    // The second call may begin only once the maker's tool is running. Otherwise either thread
    // could become the maker, and the expectations for first and second would be swapped.
    ASSERT_TRUE(until([&] { return b.starts() == 1; }));
    std::atomic<bool> waiting_done{false};
    std::thread waiter([&] {
      second = call(b, [&] { return !stop.load(); });
      // Set after second has been assigned, so a thread that reads true here may look at second
      // before the join.
      waiting_done = true;
    });
    // Time for the second call to reach the record being made. If it did not wait, its own start
    // would show in the count by now.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(b.starts(), 1u) << "the second call waits instead of starting the tool";
    EXPECT_FALSE(waiting_done.load());
    if (row.stop_waiter) {
      stop = true;
      EXPECT_TRUE(until([&] { return waiting_done.load(); })) << "a stopped waiter ends while the maker still runs";
      EXPECT_EQ(second["error"], std::string(FACTS_STOPPED));
    }
    // The file stays in place, so when the waiter has to run the tool itself it finds the gate
    // already open.
    testkit::write_file(b.fake.path() / "go", "");
    maker.join();
    waiter.join();
    EXPECT_EQ(b.starts(), row.starts);
    if (row.out == ANSWERS) {
      EXPECT_EQ(first["ok"], true) << first.dump();
      EXPECT_EQ(first["cached"], false);
      if (!row.stop_waiter) {
        EXPECT_EQ(second["ok"], true) << second.dump();
        EXPECT_EQ(second["cached"], true);
        EXPECT_EQ(second["payload"], first["payload"]);
      }
    } else {
      EXPECT_EQ(first["error"], "pixelprobe failed: no frames");
      // The waiter does not inherit the maker's error: the count of 2 shows that this text comes
      // from its own run.
      EXPECT_EQ(second["error"], "pixelprobe failed: no frames");
    }
  }
}

// A tool that answers "ok": false (and exits 1, as prosody does) has that answer handed on as its
// result, but it is never kept: the next call runs the tool again, and once it answers well that
// answer is kept and served.
TEST(SpineDriver, AnOkFalseAnswerIsHandedOnButNeverCached) {
  Bench b;
  // The bench installs no prosody tool, so this test brings its own.
  fs::copy_file(b.fake_program, b.res.path() / "sidecar" / "prosody");
  struct Row {
    const char* analyzer;
    std::string out;
  };
  // The second answer has a space before the colon. A plain text search for "ok":false would miss
  // it, so the check has to understand the JSON.
  const std::vector<Row> rows = {
      {"prosody", "__TRIMHALL_PROSODY__ {\"ok\":false,\"error\":\"no sound\"}\n"},
      {"camwatch", "__TRIMHALL_ACTIVITY__ {\"activity\": [], \"ok\" : false}\n"},
  };
  testkit::write_file(b.fake.path() / "code", "1");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.analyzer);
    testkit::write_file(b.fake.path() / "out", row.out);
    for (int run = 0; run < 2; ++run) {
      Json doc = b.analyze({row.analyzer}, {{"camwatch", {{"start_ms", "0"}, {"end_ms", "900"}}}});
      const Json& a = doc["analyzers"][row.analyzer];
      // Two different members called ok: the entry's says that an answer was obtained, the
      // payload's is the tool's own verdict. pixelprobe is treated otherwise, as its false answer
      // turns the entry itself into a failure.
      ASSERT_EQ(a["ok"], true) << a.dump();
      EXPECT_EQ(a["cached"], false);
      EXPECT_EQ(core::parse_json(a["payload"].get<std::string>()).value()["ok"], false);
      // The second round is the telling one: had the first answer been kept, it would start
      // nothing.
      EXPECT_EQ(b.starts(), 1u) << "run " << run;
    }
  }
  // A good answer afterwards is kept as always.
  testkit::write_file(b.fake.path() / "code", "0");
  testkit::write_file(b.fake.path() / "out", "__TRIMHALL_PROSODY__ {\"ok\":true,\"pitch\":[]}\n");
  EXPECT_EQ(b.analyze({"prosody"})["analyzers"]["prosody"]["cached"], false);
  EXPECT_EQ(b.analyze({"prosody"})["analyzers"]["prosody"]["cached"], true);
  // Belongs to the last call only; the one before it ran the tool and stored the answer.
  EXPECT_EQ(b.starts(), 0u);
}

// A summary with several members keeps its shape and puts null where a value is missing or of the
// wrong type, as for read with windows as an object or claims of -3. Where the only figure is
// unusable the whole summary is null, as it is for camwatch and for text that does not parse.
TEST(SpineDriver, SummariesCountWhatThePayloadsHold) {
  // Some figures are derived: lexicon adds up the t arrays, 2 + 1 + 0 = 3 tokens over three
  // sentences, and transcribe prefers word_count 5 to the one entry in words, counting the entries
  // only when word_count is absent. The run of 100,000 open brackets must end in null without
  // exhausting the stack.
  const std::vector<std::tuple<std::string, std::string, Json>> rows = {
      {"read", R"({"windows":[1,2],"plan":{"beats":[1]},"read":{"claims":3},"backend":"afm"})",
       Json{{"backend", "afm"}, {"beats", 1}, {"claims", 3}, {"windows", 2}}},
      {"read", R"({"windows":{},"read":{"claims":-3},"backend":7})",
       Json{{"backend", nullptr}, {"beats", nullptr}, {"claims", nullptr}, {"windows", nullptr}}},
      {"shots", R"({"boundaries":[1,2,3]})", Json{{"boundaries", 3}}},
      {"shots", R"({"boundaries":{}})", nullptr},
      {"prosody", R"({"points":[1]})", Json{{"frames", 1}}},
      {"prosody", R"({})", nullptr},
      {"lexicon", R"({"sentences":[{"t":[1,2]},{"t":[3]},{}]})", Json{{"sentences", 3}, {"tokens", 3}}},
      {"transcribe", R"({"word_count":5,"words":[1]})", Json{{"words", 5}}},
      {"transcribe", R"({"words":[1]})", Json{{"words", 1}}},
      {"transcribe", R"({"word_count":1.5})", nullptr},
      {"sonoprobe", R"({"dead_air":{"spans":[1]}})", Json{{"dead_air", 1}, {"hum", nullptr}}},
      {"picture_facts", R"({"black":{"spans":[]},"crop":{"bars":true}})", Json{{"bars", true}, {"black", 0}}},
      {"conform_facts", R"({"audio":{"total_channels":2},"rate":{"variable":"no"}})",
       Json{{"channels", 2}, {"variable", nullptr}}},
      {"camwatch", R"({"a":1})", nullptr},
      {"shots", "not json", nullptr},
      {"shots", std::string(100000, '['), nullptr},
  };
  for (const auto& [name, payload, want] : rows) {
    // Cut to 60 characters so that the bracket row does not flood the output.
    SCOPED_TRACE(name + " " + payload.substr(0, 60));
    EXPECT_EQ(summarize(name, payload), want);
  }
}

// The command: what it refuses before anything runs, and its answer as one JSON string.
TEST(SpineDriver, TheCommandRefusesWhatIsNotARegularFile) {
  Bench b;
  testkit::ScopedHome home;
  // The command takes no resource folder as an argument, so the bench's sidecars are made known
  // through the environment.
  testkit::ScopedEnv res_env{"TRIMHALL_RES_DIR", b.res.path().string()};
  platform::HeadlessShell shell;
  const fs::path dir = b.media.path();
  // Opening a fifo for reading blocks until a writer turns up, so a command that opened the path
  // before checking its kind would hang here.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "gone.mp4", dir / "dangling");
  fs::create_directory(dir / "real");
  fs::create_symlink(dir / "real", dir / "linked");
  fs::copy_file(b.source, dir / "real" / "clip.mp4");
  const std::vector<std::string> refused = {(dir / "fifo").string(),
                                            (dir / "folder").string(),
                                            "/dev/null",
                                            (dir / "dangling").string(),
                                            (dir / "missing\nname.mp4").string(),
                                            ""};
  for (const auto& path : refused) {
    SCOPED_TRACE(path);
    auto r = perception_analyze(shell, path, std::vector<std::string>{"pixelprobe"}, std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "file not found: " + path);
  }
  // Names are matched with their case. One unknown name refuses the whole call, even beside a good
  // one.
  auto unknown = perception_analyze(shell, b.source.string(), std::vector<std::string>{"pixelprobe", "Shots"},
                                    std::nullopt, std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "spine: unknown analyzer Shots");
  // Values are moved in: a copy of a 100,000-deep value would recurse as deep.
  std::vector<std::function<Json()>> shapes = {
      [] { return testkit::nested(100000); },
      [] {
        Json outer = Json::object();
        outer["pixelprobe"] = testkit::nested(100000);
        return outer;
      },
      [] {
        Json outer = Json::object();
        outer["pixelprobe"] = Json::object();
        outer["pixelprobe"]["hz"] = testkit::nested(100000);
        return outer;
      },
      [] {
        // A number where text is wanted: 4 is refused, while "4" is accepted further down.
        return Json{{"pixelprobe", {{"hz", 4}}}};
      },
      [] { return Json::array(); },
  };
  for (auto& shape : shapes) {
    std::optional<Json> params(shape());
    auto r = perception_analyze(shell, b.source.string(), std::vector<std::string>{"pixelprobe"}, params, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "params must map analyzer names to objects of text values");
  }
  // Nothing has reset the record since the bench was made, so this zero covers every refusal
  // above: paths, names and parameters.
  EXPECT_EQ(b.starts(), 0u);

  // A name with a newline and a leading dash, reached through a linked folder: analysed, the
  // child given the absolute path, the document naming the path as it was given.
  const fs::path odd = dir / "real" / "-odd\nname.mp4";
  fs::copy_file(b.source, odd);
  const std::string given = (dir / "linked" / "-odd\nname.mp4").string();
  auto ok = perception_analyze(shell, given, std::vector<std::string>{"pixelprobe"},
                               Json{{"pixelprobe", {{"hz", "4"}}}}, false);
  ASSERT_TRUE(ok) << ok.error();
  auto doc = core::parse_json(*ok);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["source"], given);
  EXPECT_EQ((*doc)["analyzers"]["pixelprobe"]["ok"], true);
  const auto args = testkit::read_file(b.fake.path() / "args");
  // The child gets the path through the linked folder as given, not resolved to the real one. The
  // length 5 keeps the NUL after --in.
  EXPECT_NE(args.find(std::string("--in\0", 5) + given + '\0'), std::string::npos);
  bool progressed = false;
  for (const auto& e : shell.emitted()) progressed |= e.event == "perception-progress" && e.target.empty();
  EXPECT_TRUE(progressed);
  // A relative name beginning with a dash reaches the child as an absolute path.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir / "real");
  // Forced, because this clip has the same bytes as the one just analysed. An answer from the
  // cache would start no child, and args would still hold the earlier path.
  auto relative =
      perception_analyze(shell, "-odd\nname.mp4", std::vector<std::string>{"pixelprobe"}, std::nullopt, true);
  // The working directory belongs to the whole process, so it is put back before an assertion can
  // leave the test.
  fs::current_path(cwd);
  ASSERT_TRUE(relative) << relative.error();
  EXPECT_NE(testkit::read_file(b.fake.path() / "args")
                .find(std::string("--in\0", 5) + (dir / "real" / "-odd\nname.mp4").string()),
            std::string::npos);
}

namespace {

// A describer standing in for the local vision model: answers what it is told, counts its calls
// and keeps what it was given.
struct StubEyes : frame_describer::Context {
  std::optional<std::string> shots;
  std::string answer;
  // The describer's methods are const, so what they record has to be mutable.
  mutable int calls = 0;
  mutable std::string seen_shots;
  std::optional<std::string> shots_payload() const override { return shots; }
  core::Result<std::string> describe(const frame_describer::DescribeInput& in) const override {
    ++calls;
    seen_shots = in.shots;
    return answer;
  }
};

}  // namespace

// Descriptions: handed to the describer with the caller's shots; kept only when complete.
TEST(SpineDriver, DescriptionsAreKeptOnlyWhenComplete) {
  Bench b;
  auto eyes = std::make_shared<StubEyes>();
  eyes->shots = R"({"boundaries":[{"t_ms":700}]})";
  eyes->answer = R"({"complete":false,"records":[1],"shots":2})";
  RunOptions options;
  // The options share this object with the test, so a new answer set on eyes later holds for the
  // following calls too.
  options.eyes = eyes;
  auto call = [&](const std::vector<std::string>& names, std::optional<std::string> seed = std::nullopt) {
    b.reset();
    auto r = analyze_blocking_seeded(
        b.res.path(), b.cache.path(), "", b.source.string(), names, {}, false,
        [&](const Json& v) { b.events.push_back(v); }, options, seed);
    EXPECT_TRUE(r) << r.error();
    return *core::parse_json(*r);
  };
  // The context's shots take the place of the seed.
  Json partial = call({"descriptions"}, R"({"boundaries":[{"t_ms":5}]})");
  EXPECT_EQ(partial["analyzers"]["descriptions"]["ok"], true);
  // The seed had its cut at 5 and the context at 700; both the describer and the key saw the
  // context's.
  EXPECT_EQ(eyes->seen_shots, *eyes->shots);
  EXPECT_EQ(partial["analyzers"]["descriptions"]["params"]["sh"], frame_describer::shots_address(*eyes->shots));
  call({"descriptions"});
  EXPECT_EQ(eyes->calls, 2);  // the partial payload was not kept
  eyes->answer = R"({"complete":true,"records":[1,2],"shots":2})";
  call({"descriptions"});
  Json kept = call({"descriptions"});
  // The count runs over the whole test, as reset() does not touch it: two calls with partial
  // answers, one with the complete answer, and none for the last, which the cache served.
  EXPECT_EQ(eyes->calls, 3);
  EXPECT_EQ(kept["analyzers"]["descriptions"]["cached"], true);
  EXPECT_EQ(b.driver_events("done")[0]["summary"], (Json{{"records", 2}, {"shots", 2}}));
}

// Only the cut times make the address: other ids, scores, frame counts and member order leave it
// alone, while moving one cut from 2000 to 2001 changes it.
TEST(SpineDriver, ShotAddressesFollowTheCutsAlone) {
  const std::string a = R"({"boundaries":[{"id":"sh1","t_ms":1000,"score":0.4},{"id":"sh2","t_ms":2000}],"frames":10})";
  const std::string same_cuts =
      R"({"frames":99,"boundaries":[{"score":0.9,"t_ms":1000,"id":"sh1"},{"id":"x","t_ms":2000}]})";
  const std::string moved = R"({"boundaries":[{"id":"sh1","t_ms":1000},{"id":"sh2","t_ms":2001}]})";
  EXPECT_EQ(frame_describer::shots_address(a), frame_describer::shots_address(same_cuts));
  EXPECT_NE(frame_describer::shots_address(a), frame_describer::shots_address(moved));
  // Text that is not JSON has no cuts to read, so the address falls back to the one a transcript
  // with that text would get.
  EXPECT_EQ(frame_describer::shots_address("not json"), transcript_address("not json"));
  EXPECT_EQ(frame_describer::shots_address(a).size(), 16u);
  // Only the boolean true counts as complete. A lookalike such as "true" or 1 must not let a
  // partial description into the cache, and neither may a payload that cannot be parsed.
  const std::vector<std::pair<std::string, bool>> complete = {
      {R"({"complete":true})", true},
      {R"({"complete":"true"})", false},
      {R"({"complete":1})", false},
      {R"({})", false},
      {"[true]", false},
      {"not json", false},
      {std::string(100000, '['), false},
  };
  for (const auto& [payload, want] : complete)
    EXPECT_EQ(frame_describer::is_complete(payload), want) << payload.substr(0, 40);
}
