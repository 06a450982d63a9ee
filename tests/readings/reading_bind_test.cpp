// Binding a reading to project media, over real files: what is written, kept, merged, replaced
// or left pending, and what a bind never loses.
#include "readings/reading_bind.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "analysis/perception_spine.hpp"
#include "core/atomic_write.hpp"
#include "facts/editor_facts.hpp"
#include "analysis/editor_transcript.hpp"
#include "readings/editor_reading.hpp"
#include "readings/reading_commands.hpp"
#include "readings/reading_jobs.hpp"
#include "support/testkit.hpp"

namespace marlow::readings {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Sixty-four lowercase hex digits, a form reading_path accepts; the helpers dereference its result
// unchecked. The same length in capital A is refused further down, so the case matters.
const std::string SHA(64, 'a');
// As well formed as SHA but with no reading saved under it, so it can stand for another file or
// for a reading that is absent.
const std::string OTHER_SHA(64, 'b');

// The version is taken from perception_spine rather than written out, so records built from these
// entries still count as current after an analyzer's version changes. A name with no version falls
// back to "1".
Json ok_entry(std::string_view track, Json data = Json::object()) {
  return Json{{"data", std::move(data)},
              {"status", "ok"},
              {"version", perception_spine::analyzer_version(track).value_or("1")}};
}

// The inner braces make a list holding one word object, which is why the transcript test expects a
// word_count of 1.
Json words() { return Json{{"words", {{{"end_ms", 400}, {"id", "w1"}, {"start_ms", 0}, {"text", "Hello"}}}}}; }

// The five required tracks with a transcript, and a name outside the record's thirteen.
Json full_tracks() {
  // Two entries are there to be traced through a bind: sonoprobe carries a "from" marker showing
  // that its data came from the reading, and not_a_track must be dropped on the way into the
  // record.
  Json tracks = Json::object();
  for (auto name : REQUIRED_TRACKS) tracks[std::string(name)] = ok_entry(name);
  tracks["transcribe"] = ok_entry("transcribe", words());
  tracks["sonoprobe"] = ok_entry("sonoprobe", Json{{"from", "reading"}});
  tracks["not_a_track"] = ok_entry("x");
  return tracks;
}

// Returns void because ASSERT_TRUE needs it; a failed assertion leaves this helper only, and the
// calling test runs on. The sha must be one reading_path accepts.
void save(const fs::path& data, const std::string& sha, const Json& tracks) {
  FileFacts file{.duration_ms = 1000, .has_audio = true, .has_video = true, .ok = true};
  auto doc = build_reading(sha, 42, file, Json::object(), tracks, 7, false);
  auto saved = save_reading(*reading_path(data, sha), doc);
  ASSERT_TRUE(saved) << saved.error();
}

// Keeps two cases apart: a reading without "bound" gives null, while a reading that can't be read
// gives the string "no reading". A comparison with Json() therefore also proves that the reading
// is still there.
Json bound_of(const fs::path& data, const std::string& sha) {
  auto doc = read_reading(*reading_path(data, sha));
  return doc ? doc->value("bound", Json()) : Json("no reading");
}

// Compares whole objects, so an entry matches only if it has exactly these two members with these
// values. The is_array check makes a null or a string count as not holding the pair.
bool holds(const Json& bound, const std::string& project, const std::string& media) {
  const Json pair{{"media_id", media}, {"project_id", project}};
  return bound.is_array() && std::find(bound.begin(), bound.end(), pair) != bound.end();
}

// Puts a record on disk without going through bind, so a test can choose what the bind finds
// there: which file it belongs to and which tracks it holds. The folder is made first because no
// bind has run yet.
void store_record(const fs::path& data, const std::string& project, const std::string& media, const std::string& sha,
                  facts::Tracks tracks) {
  facts::FileFacts facts{.duration_ms = 1000, .has_audio = true, .has_video = true, .ok = true};
  auto record = facts::build_record_from(project, media, sha, 42, facts, std::move(tracks), 5);
  const fs::path path = facts::facts_path(data, project, media);
  ASSERT_TRUE(core::ensure_dir(path.parent_path()));
  ASSERT_TRUE(core::atomic_write(path, *facts::record_text(record)));
}

// Builds the transcript through record_from_doc, so the stored file has the form the real reader
// expects. The payload is JSON text inside a string, not a nested object, hence the inner
// dump_compact.
void store_transcript(const fs::path& data, const std::string& project, const std::string& media,
                      const std::string& sha) {
  Json doc{{"analyzers",
            {{"transcribe",
              {{"ok", true},
               {"payload", core::dump_compact(words())},
               {"version", *perception_spine::analyzer_version("transcribe")}}}}},
           {"source_sha256", sha}};
  auto built = editor_transcript::record_from_doc(core::dump_compact(doc), project, media, 3);
  ASSERT_TRUE(built) << built.error();
  const fs::path path = editor_transcript::transcript_path(data, project, media);
  ASSERT_TRUE(core::ensure_dir(path.parent_path()));
  ASSERT_TRUE(core::atomic_write(path, editor_transcript::record_text(built->record)));
}

TEST(ReadingBind, WritesThenKeepsAndRemembersThePairOnce) {
  testkit::TempDir dir;
  const fs::path data = dir / "data";
  save(data, SHA, full_tracks());
  // The readings:: qualifier matters: with arguments of std types, an unqualified call would also
  // find std::bind by argument-dependent lookup, and its forwarding template could be the better
  // match.
  auto first = readings::bind(data, SHA, "p1", "m1");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "written");
  const fs::path facts = facts::facts_path(data, "p1", "m1");
  auto record = facts::read_record(facts);
  ASSERT_TRUE(record);
  EXPECT_TRUE(facts::is_current(*record));
  EXPECT_EQ((*record)["source_sha256"], SHA);
  EXPECT_EQ((*record)["media_id"], "m1");
  EXPECT_EQ((*record)["tracks"]["sonoprobe"]["data"]["from"], "reading");
  EXPECT_FALSE((*record)["tracks"].contains("not_a_track"));
  auto transcript = editor_transcript::read_record(editor_transcript::transcript_path(data, "p1", "m1"));
  ASSERT_TRUE(transcript) << "the transcript of an ok transcribe entry is written";
  EXPECT_EQ((*transcript)["source_sha256"], SHA);
  EXPECT_EQ((*transcript)["word_count"], 1u);
  EXPECT_EQ(bound_of(data, SHA), (Json{{{"media_id", "m1"}, {"project_id", "p1"}}}));

  // Current, same file, every track held: nothing is written, the transcript neither.
  const std::string before = testkit::read_file(facts);
  // Taking the transcript away makes a rewrite visible: if the second bind wrote it again, the
  // file would be back.
  fs::remove(editor_transcript::transcript_path(data, "p1", "m1"));
  auto second = readings::bind(data, SHA, "p1", "m1");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, "kept");
  EXPECT_EQ(testkit::read_file(facts), before);
  EXPECT_FALSE(fs::exists(editor_transcript::transcript_path(data, "p1", "m1")));
  EXPECT_EQ(bound_of(data, SHA).size(), 1u) << "a pair is remembered once";
}

// A reading that is missing, or that lacks semantics or shots, gives "pending" as a successful
// result and not an error. No facts record may appear, but the pair is kept in the reading so that
// it can be bound later.
TEST(ReadingBind, PendingStillRemembersThePair) {
  struct Row {
    std::string name;
    // A nullptr makes an empty std::function, which tests false; that is how the first row skips
    // the save.
    std::function<Json()> tracks;  // none: no reading at all
  };
  const Row rows[] = {
      {"no reading", nullptr},
      {"no semantics",
       [] {
         Json t = full_tracks();
         t.erase("semantics");
         return t;
       }},
      {"no shots",
       [] {
         Json t = full_tracks();
         t.erase("shots");
         return t;
       }},
  };
  for (const auto& row : rows) {
    testkit::TempDir dir;
    const fs::path data = dir / "data";
    if (row.tracks) save(data, SHA, row.tracks());
    auto out = readings::bind(data, SHA, "p1", "m1");
    ASSERT_TRUE(out) << row.name << ": " << out.error();
    EXPECT_EQ(*out, "pending") << row.name;
    EXPECT_FALSE(fs::exists(facts::facts_path(data, "p1", "m1"))) << row.name;
    // The pair is stored inside the reading's own document, so without a reading there is no list
    // to look at.
    if (row.tracks) {
      EXPECT_EQ(bound_of(data, SHA).size(), 1u) << row.name;
    }
  }
}

// The stored record's sha decides the outcome. If it equals the reading's, tracks are merged and
// the reading wins where both have one; if it differs, nothing of the old record survives.
TEST(ReadingBind, SameFileMergesAnotherFileIsReplaced) {
  struct Row {
    std::string name;
    std::string record_sha;
    bool keeps_descriptions;
  };
  const Row rows[] = {
      {"same file: the record's other tracks stay", SHA, true},
      {"another file: replaced whole", OTHER_SHA, false},
  };
  for (const auto& row : rows) {
    testkit::TempDir dir;
    const fs::path data = dir / "data";
    Json tracks = full_tracks();
    // It gives the bind something new to add even when the record is for the same file; a current
    // record that already held every track would be "kept".
    tracks["lexicon"] = ok_entry("lexicon");  // a track the stored record lacks
    save(data, SHA, tracks);
    facts::Tracks old;
    for (auto name : REQUIRED_TRACKS) old[std::string(name)] = ok_entry(name);
    // The marker differs from words(), so the later comparison shows whose transcribe entry won.
    old["transcribe"] = ok_entry("transcribe", Json{{"from", "record"}});
    // The reading has no descriptions, so this track can only come from the old record: its
    // presence afterwards means a merge, its absence a replacement.
    old["descriptions"] = ok_entry("descriptions", Json{{"complete", true}});
    store_record(data, "p1", "m1", row.record_sha, old);
    auto out = readings::bind(data, SHA, "p1", "m1");
    ASSERT_TRUE(out) << row.name << ": " << out.error();
    EXPECT_EQ(*out, "written") << row.name;
    auto record = facts::read_record(facts::facts_path(data, "p1", "m1"));
    ASSERT_TRUE(record) << row.name;
    EXPECT_EQ((*record)["source_sha256"], SHA) << row.name;
    EXPECT_EQ((*record)["tracks"]["transcribe"]["data"], words()) << row.name << ": the reading's tracks replace";
    EXPECT_EQ((*record)["tracks"].contains("lexicon"), true) << row.name;
    EXPECT_EQ((*record)["tracks"].contains("descriptions"), row.keeps_descriptions) << row.name;
    // The analyzers member has to follow the tracks, so a track that is dropped must not leave its
    // analyzer entry behind.
    EXPECT_EQ((*record)["analyzers"].contains("descriptions"), row.keeps_descriptions) << row.name;
    EXPECT_TRUE(facts::is_current(*record)) << row.name;
  }
}

// With no words in the reading, bind has no transcript to write and must judge the one on disk by
// its source_sha256: words from another file would not fit the new record, words from this file
// are still right.
TEST(ReadingBind, TranscriptOfAnotherFileGoesWhenTheReadingHasNone) {
  struct Row {
    std::string name;
    std::string transcript_sha;
    bool stays;
  };
  const Row rows[] = {
      {"another file's words are removed", OTHER_SHA, false},
      {"this file's words stay", SHA, true},
  };
  for (const auto& row : rows) {
    testkit::TempDir dir;
    const fs::path data = dir / "data";
    Json tracks = full_tracks();
    // The track is present but failed. It still goes into the record with its status, while
    // yielding no transcript.
    tracks["transcribe"] = Json{{"analyzer", "transcribe"}, {"error", "no speech model"}, {"status", "failed"}};
    save(data, SHA, tracks);
    // The record belongs to another file in both rows, so both binds write; the transcript's sha
    // is the one thing that varies.
    store_record(data, "p1", "m1", OTHER_SHA, {{"transcribe", ok_entry("transcribe", words())}});
    store_transcript(data, "p1", "m1", row.transcript_sha);
    auto out = readings::bind(data, SHA, "p1", "m1");
    ASSERT_TRUE(out) << row.name << ": " << out.error();
    EXPECT_EQ(*out, "written") << row.name;
    auto record = facts::read_record(facts::facts_path(data, "p1", "m1"));
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["tracks"]["transcribe"]["status"], "failed") << row.name;
    EXPECT_EQ(fs::exists(editor_transcript::transcript_path(data, "p1", "m1")), row.stays) << row.name;
  }
}

TEST(ReadingBind, RefusalsAndHostilePlacesLoseNothing) {
  testkit::TempDir dir;
  const fs::path data = dir / "data";
  save(data, SHA, full_tracks());
  const std::string BAD(BIND_INVALID_IDS);
  // The first five rows have a good sha and a bad id: empty, 65 characters long, not ASCII,
  // holding a path separator, holding a newline. The last three have good ids and a sha that is
  // too short, in capitals, or prefixed with a path. The two groups must give different errors.
  const struct {
    std::string sha, project, media, error;
  } refusals[] = {
      {SHA, "", "m1", BAD},
      {SHA, std::string(65, 'p'), "m1", BAD},
      {SHA, "p1", "\xc3\xa9", BAD},
      {SHA, "p1", "../m1", BAD},
      {SHA, "-p\n1", "m1", BAD},
      {"x", "p1", "m1", std::string(NO_SUCH_READING)},
      {std::string(64, 'A'), "p1", "m1", std::string(NO_SUCH_READING)},
      {"../" + SHA, "p1", "m1", std::string(NO_SUCH_READING)},
  };
  for (const auto& row : refusals) {
    auto out = readings::bind(data, row.sha, row.project, row.media);
    ASSERT_FALSE(out) << row.project << "/" << row.media;
    EXPECT_EQ(out.error(), row.error) << row.project << "/" << row.media;
  }
  // Null, not an empty list: the ids are refused before the reading's "bound" is touched.
  EXPECT_EQ(bound_of(data, SHA), Json()) << "a refused bind remembers nothing";

  // A FIFO where the record is: read as none and never waited on; the record replaces it.
  const fs::path fifo_record = facts::facts_path(data, "p1", "fifo");
  ASSERT_TRUE(core::ensure_dir(fifo_record.parent_path()));
  // Opening a FIFO for reading normally blocks until a writer appears, and this test has none, so
  // a plain open in bind would hang here rather than fail.
  ASSERT_EQ(::mkfifo(fifo_record.c_str(), 0600), 0);
  auto over_fifo = readings::bind(data, SHA, "p1", "fifo");
  ASSERT_TRUE(over_fifo) << over_fifo.error();
  EXPECT_EQ(*over_fifo, "written");
  EXPECT_TRUE(facts::read_record(fifo_record));

  // A file where the facts folder should be: a clear failure, the pair still remembered.
  const fs::path blocked = facts::facts_path(data, "p2", "m1").parent_path();
  // Makes just the folder above the facts folder, leaving the name itself free for the file
  // written next.
  ASSERT_TRUE(core::ensure_dir(blocked.parent_path()));
  testkit::write_file(blocked, "in the way");
  auto refused = readings::bind(data, SHA, "p2", "m1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FACTS_NOT_KEPT);
  EXPECT_EQ(testkit::read_file(blocked), "in the way");
  // Remembering the pair does not depend on the record being written, so bind_remembered can still
  // find it once the obstacle is gone.
  EXPECT_TRUE(holds(bound_of(data, SHA), "p2", "m1"));
}

// A "bound" that is not a list is neither replaced nor added to. The bind itself still succeeds
// and writes the record; the pair just isn't remembered.
TEST(ReadingBind, BoundOfAnotherTypeIsLeftAlone) {
  testkit::TempDir dir;
  const fs::path data = dir / "data";
  save(data, SHA, full_tracks());
  const fs::path path = *reading_path(data, SHA);
  auto doc = read_reading(path);
  (*doc)["bound"] = Json{{"not", "a list"}};
  ASSERT_TRUE(core::atomic_write(path, *document_text(*doc)));
  auto out = readings::bind(data, SHA, "p1", "m1");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "written");
  EXPECT_EQ(bound_of(data, SHA), (Json{{"not", "a list"}}));
}

// Of the six entries, a numeric project_id, an id with a slash and a bare string are skipped
// without stopping the rest. The result follows the list's order, not a sorted one, so p2 comes
// before p1, and the repeated p2 pair is not reported twice.
TEST(ReadingBind, RememberedPairsBindAgainInOrder) {
  testkit::TempDir dir;
  const fs::path data = dir / "data";
  save(data, SHA, full_tracks());
  const fs::path path = *reading_path(data, SHA);
  auto doc = read_reading(path);
  (*doc)["bound"] = Json::parse(R"([{"project_id":"p2","media_id":"m2"},{"project_id":5,"media_id":"m3"},
      {"project_id":"p1","media_id":"bad/id"},"not a pair",{"project_id":"p1","media_id":"m1"},
      {"project_id":"p2","media_id":"m2"}])");
  // Written straight to the file, since bind refuses such ids and could not produce this list.
  ASSERT_TRUE(core::atomic_write(path, *document_text(*doc)));
  auto written = bind_remembered(data, SHA);
  EXPECT_EQ(written, (std::vector<std::pair<std::string, std::string>>{{"p2", "m2"}, {"p1", "m1"}}))
      << "a pair bound again with nothing new is kept, not written";
  // A sha with no reading and a name that is no sha both give an empty list, not an error.
  EXPECT_TRUE(bind_remembered(data, OTHER_SHA).empty());
  EXPECT_TRUE(bind_remembered(data, "not a name").empty());
}

TEST(ReadingBind, ConcurrentBindsLoseNoPairAndLeaveOneRecord) {
  testkit::TempDir dir;
  const fs::path data = dir / "data";
  save(data, SHA, full_tracks());
  std::atomic<int> failures{0};
  std::vector<std::string> all;
  // Rounds of binds started together: two of each round bind the same media (a command racing
  // the run), the others media of their own; every pair must be remembered exactly once.
  for (int round = 0; round < 6; ++round) {
    // A starting gate: each thread counts itself in and then yields until all eight have arrived,
    // so the binds overlap as much as possible.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // Threads 0 and 1 share a name. In round 2 both bind "r2m0", while thread 5 binds "r2m5".
      const std::string media = "r" + std::to_string(round) + "m" + std::to_string(t < 2 ? 0 : t);
      // Thread 1 is left out because it repeats thread 0's media, so each round adds seven names
      // and six rounds add 42.
      if (t != 1) all.push_back(media);
      // The media name is captured by copy because it goes out of scope at the end of this loop
      // step, while the thread may still be running. What is captured by reference outlives the
      // join below.
      threads.emplace_back([&, media] {
        ready.fetch_add(1);
        while (ready.load() < 8) std::this_thread::yield();
        auto out = readings::bind(data, SHA, "p1", media);
        // Either result is right for the two that share a media: whichever comes second may find
        // the record already current.
        if (!out || (*out != "written" && *out != "kept")) ++failures;
      });
    }
    // Joining must come before the round ends: ready is still in use by the threads, and
    // destroying a joinable std::thread terminates the program.
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(failures.load(), 0);
  const Json bound = bound_of(data, SHA);
  // An equal count together with every name being found below rules out both lost and doubled
  // pairs: 42 entries for 42 names.
  EXPECT_EQ(bound.size(), all.size()) << bound.dump();
  for (const auto& media : all) {
    EXPECT_TRUE(holds(bound, "p1", media)) << media;
    EXPECT_TRUE(facts::read_record(facts::facts_path(data, "p1", media))) << media;
  }
}

// The command's body: the job row decides between pending and a bind now.
TEST(ReadingBindCommand, TheJobRowDecidesPendingOrABindNow) {
  testkit::TempDir dir;
  const fs::path data = dir / "data";
  save(data, SHA, full_tracks());
  const std::string token(32, 'c');
  // insert_or_assign replaces the whole row, so each call starts from a new Job and drops whatever
  // waiting_media the earlier row had gathered.
  auto put_row = [&](const std::string& project, const std::string& state, std::optional<std::string> sha) {
    auto j = jobs();
    Job job;
    job.state = state;
    job.source_sha256 = std::move(sha);
    j.rows.insert_or_assign(Key{project, token}, job);
  };
  // Returns a copy of the list, which stays usable after j is gone. The row must exist, since at()
  // throws otherwise.
  auto waiting = [&](const std::string& project) {
    auto j = jobs();
    return j.rows.at(Key{project, token}).waiting_media;
  };
  std::vector<std::pair<std::string, std::string>> announced;
  auto announce = [&](const std::string& p, const std::string& m) { announced.emplace_back(p, m); };
  // Folds success and failure into one string, so an unexpected error shows its text in the failed
  // comparison instead of being dereferenced.
  auto state_of = [](const core::Result<Json>& r) {
    return r ? (*r)["state"].get<std::string>() : "error: " + r.error();
  };

  // The reading for SHA is already complete on disk, yet each of these states gives "pending": the
  // job's state is what counts, and the media is put on the row to wait.
  for (const char* state : {"queued", "hashing", "reading", "held"}) {
    put_row("cmd-running", state, SHA);
    EXPECT_EQ(state_of(bind_in(data, announce, "cmd-running", token, "m1")), "pending") << state;
  }
  EXPECT_EQ(waiting("cmd-running"), std::vector<std::string>{"m1"}) << "a media waits once";
  // Without a sha there is no reading to look up, so even a failed job leaves the media waiting
  // instead of returning an error.
  put_row("cmd-unhashed", "failed", std::nullopt);
  EXPECT_EQ(state_of(bind_in(data, announce, "cmd-unhashed", token, "m1")), "pending");
  EXPECT_EQ(waiting("cmd-unhashed"), std::vector<std::string>{"m1"});
  EXPECT_TRUE(announced.empty());

  put_row("cmd-done", "done", SHA);
  // A finished job with a reading binds at once. The second call finds the record current, so it
  // gives "kept" and adds no announcement.
  EXPECT_EQ(state_of(bind_in(data, announce, "cmd-done", token, "m1")), "written");
  EXPECT_EQ(state_of(bind_in(data, announce, "cmd-done", token, "m1")), "kept");
  EXPECT_EQ(announced, (std::vector<std::pair<std::string, std::string>>{{"cmd-done", "m1"}}))
      << "only a written record is announced";
  EXPECT_TRUE(facts::read_record(facts::facts_path(data, "cmd-done", "m1")));

  put_row("cmd-cancelled", "cancelled", OTHER_SHA);  // hashed, but no reading was kept
  EXPECT_EQ(state_of(bind_in(data, announce, "cmd-cancelled", token, "m1")), "pending");

  const std::string ids(INVALID_IDS), file(NO_SUCH_FILE), none(NOT_STARTED);
  // The rows go through the three refusals in turn: bad media ids, then tokens that are not 32
  // lowercase hex digits (31, 33, or ending in g), then well-formed tokens with no row. The last
  // row reuses a known token under another project, showing that the project is part of the key.
  const struct {
    std::string project, token, media, error;
  } refusals[] = {
      {"cmd-done", token, std::string(65, 'm'), ids},
      {"cmd-done", token, "", ids},
      {"cmd-done", token, "\xc3\xa9", ids},
      {"cmd-done", token, "-m\n", ids},
      {"cmd-done", std::string(31, 'c'), "m1", file},
      {"cmd-done", std::string(33, 'c'), "m1", file},
      {"cmd-done", std::string(31, 'c') + "g", "m1", file},
      {"cmd-done", std::string(32, 'd'), "m1", none},
      {"cmd-never", token, "m1", none},
  };
  for (const auto& row : refusals) {
    auto out = bind_in(data, announce, row.project, row.token, row.media);
    ASSERT_FALSE(out) << row.token << " " << row.media;
    EXPECT_EQ(out.error(), row.error) << row.token << " " << row.media;
  }
}

}  // namespace
}  // namespace marlow::readings
