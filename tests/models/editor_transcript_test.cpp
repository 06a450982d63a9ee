// The transcript store: its path by the ids, the record built from an analysis document and read
// back from disk, the answer's summary, and the heavy-analysis lock's order.
#include "analysis/editor_transcript.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include "support/testkit.hpp"

namespace marlow::editor_transcript {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Takes analysis documents through to stored records and back, pinning the exact text or refusal
// at each step, then drives a first-come lock with callback and blocking waiters. The transcript
// travels as JSON text inside a string in the analysis document, so two separate parses can fail
// and each has its own error. record_from_doc builds the record, record_text gives the stored
// form, read_record takes that form back and summary reduces a record to a short answer. In the
// path, each id appears as the first 16 hex digits of its SHA-256, which is why "abc" gives the
// same name twice.
TEST(TranscriptIds, TheRecordIsNamedByTheIdsHashes) {
  EXPECT_EQ(transcript_path("/d", "abc", "abc"),
            fs::path("/d/projects/ba7816bf8f01cfea/transcripts/ba7816bf8f01cfea.json"));
}

// A discarded Json passed as source leaves the key out altogether, which is how a missing hash is
// told apart from a wrong one.
std::string doc_with(const Json& entry, const Json& source = "ab12") {
  Json doc = Json::object();
  if (!source.is_discarded()) doc["source_sha256"] = source;
  // nlohmann turns a list of string-and-value pairs into an object, so this gives {"transcribe":
  // entry} and not nested arrays.
  doc["analyzers"] = {{"transcribe", entry}};
  return doc.dump();
}

// The payload stays a string here, so record_from_doc has to parse it a second time. Version "3"
// is what later shows up as "transcribe@3".
Json ok_entry(const std::string& payload) {
  return Json{{"ok", true}, {"version", "3"}, {"cached", false}, {"payload", payload}};
}

TEST(TranscriptRecord, RefusalsOfTheDocument) {
  // Half a million open brackets would exhaust the stack of a parser that recursed once per level;
  // it has to come back as an ordinary error, both as the document and as the payload.
  std::string deep(500000, '[');
  struct Row {
    std::string doc;
    // Only the start of the error: rows ending in ": " accept whatever reason follows.
    std::string error;
  };
  const Row rows[] = {
      {"{", "analysis document unreadable: "},
      {deep, "analysis document unreadable: "},
      {"{}", "analysis has no transcribe result"},
      {R"({"analyzers":[]})", "analysis has no transcribe result"},
      {R"({"analyzers":{"transcribe":"x"}})", "analysis has no transcribe result"},
      {doc_with({{"ok", false}}), "transcription failed"},
      {doc_with({{"ok", "true"}, {"error", 5}}), "transcription failed"},
      {doc_with({{"ok", false}, {"error", "whisper model missing: x"}}), "whisper model missing: x"},
      {doc_with({{"ok", true}, {"payload", Json::object()}}), "transcript missing"},
      {doc_with({{"ok", true}}), "transcript missing"},
      {doc_with(ok_entry("{\"words\":")), "transcript unreadable: "},
      {doc_with(ok_entry(deep)), "transcript unreadable: "},
      {doc_with(ok_entry("[1,2]")), "transcript unreadable: not a JSON object"},
  };
  for (const auto& row : rows) {
    auto built = record_from_doc(row.doc, "p", "m", 5);
    ASSERT_FALSE(built.ok()) << row.doc.substr(0, 80);
    // rfind with position 0 can match only at the start, so 0 means "begins with".
    EXPECT_EQ(built.error().rfind(row.error, 0), 0u) << built.error();
    // The message must not carry the input along: two rows hold 500,000 brackets, yet the error
    // stays under 400 characters.
    EXPECT_LT(built.error().size(), 400u);
  }
}

TEST(TranscriptRecord, FieldsCopiedDefaultedAndSorted) {
  struct Row {
    Json transcript;
    // Laid over the fields of ok_entry. {"cached": "yes"} replaces false with a string, and the
    // record still counts as not cached, since only a real true will do.
    Json entry_extra;
    std::string expected;  // the record's text past "created_at_ms"
    bool cached;
  };
  const Row rows[] = {
      // Nothing in the transcript: the defaults.
      {Json::object(), Json::object(),
       R"("duration_ms":null,"lang":"en","media_id":"m","model":null,"project_id":"p","schema":1,"source_sha256":"ab12","word_count":0,"words":[]})",
       false},
      // words a string is kept, counted as none; language null is kept.
      {Json{{"words", "hello"}, {"language", nullptr}}, Json{{"cached", "yes"}},
       R"("duration_ms":null,"lang":null,"media_id":"m","model":null,"project_id":"p","schema":1,"source_sha256":"ab12","word_count":0,"words":"hello"})",
       false},
      // Words' members sorted at every depth; other fields copied unchanged.
      {Json{{"words", Json::array({Json{{"text", "hi"}, {"start_ms", 0}, {"end_ms", 400}, {"z", {{"b", 1}, {"a", 2}}}},
                                   Json{{"text", "\xc3\xa9t\xc3\xa9"}, {"start_ms", 400}, {"end_ms", 900}}})},
            {"model", "base.en"},
            {"language", "fr"},
            {"duration_ms", 1500.5}},
       Json{{"cached", true}},
       R"("duration_ms":1500.5,"lang":"fr","media_id":"m","model":"base.en","project_id":"p","schema":1,"source_sha256":"ab12","word_count":2,"words":[{"end_ms":400,"start_ms":0,"text":"hi","z":{"a":2,"b":1}},{"end_ms":900,"start_ms":400,"text":"été"}]})",
       true},
  };
  for (const auto& row : rows) {
    Json entry = ok_entry(row.transcript.dump());
    for (const auto& [k, v] : row.entry_extra.items()) entry[k] = v;
    auto built = record_from_doc(doc_with(entry), "p", "m", 1700000000000ull);
    ASSERT_TRUE(built.ok()) << built.error();
    EXPECT_EQ(built->cached, row.cached);
    // Compared byte for byte, so the alphabetical key order and the compact spacing are part of
    // what is checked, not just the values.
    EXPECT_EQ(record_text(built->record),
              std::string(R"({"analyzer":"transcribe@3","created_at_ms":1700000000000,)") + row.expected);
  }
  // A missing version names "?"; a missing source hash is null.
  Json entry = ok_entry("{}");
  entry.erase("version");
  auto built = record_from_doc(doc_with(entry, Json(Json::value_t::discarded)), "p", "m", 0);
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built->record["analyzer"], "transcribe@?");
  EXPECT_TRUE(built->record["source_sha256"].is_null());
}

// Each field falls back by itself: a bad hash or duration becomes null and a bad count becomes 0.
// A duration of 1500.5 is kept in a record, as the rows above show, but is null here because it is
// not whole.
TEST(TranscriptSummary, FieldsOfOtherShapesAnswerEmpty) {
  struct Row {
    Json record;
    std::string expected;
  };
  const Row rows[] = {
      {Json{{"source_sha256", "ab"}, {"word_count", 3}, {"duration_ms", 1500}},
       R"({"state":"ready","source_sha256":"ab","word_count":3,"duration_ms":1500,"cached":true})"},
      {Json{{"source_sha256", 5}, {"word_count", -1}, {"duration_ms", 1500.5}},
       R"({"state":"ready","source_sha256":null,"word_count":0,"duration_ms":null,"cached":true})"},
      {Json{{"word_count", std::numeric_limits<double>::infinity()}, {"duration_ms", -5}},
       R"({"state":"ready","source_sha256":null,"word_count":0,"duration_ms":null,"cached":true})"},
      {Json("not an object"),
       R"({"state":"ready","source_sha256":null,"word_count":0,"duration_ms":null,"cached":true})"},
  };
  for (const auto& row : rows) EXPECT_EQ(core::dump_compact(summary(row.record, true).to_json()), row.expected);
}

TEST(TranscriptRead, OnlyWholeCurrentRecordsFromRegularFiles) {
  testkit::TempDir dir;
  auto built = record_from_doc(doc_with(ok_entry(R"({"words":[{"text":"a"}]})")), "p", "m", 1);
  ASSERT_TRUE(built.ok());
  const std::string good = record_text(built->record);
  // Copies the good record and changes one key, so a refused row has a single cause. Schema 1.0
  // needs its own row because nlohmann holds 1 == 1.0 to be true, and a plain comparison would let
  // it through.
  auto with = [&](const char* key, const Json& value) {
    Json r = built->record;
    r[key] = value;
    return core::dump_compact(r);
  };
  struct Row {
    std::string name;
    std::string text;
    bool accepted;
  };
  const Row rows[] = {
      {"good", good, true},
      {"schema-float", with("schema", 1.0), false},
      {"schema-text", with("schema", "1"), false},
      {"schema-2", with("schema", 2), false},
      {"old-version", with("analyzer", "transcribe@2"), false},
      {"unknown-version", with("analyzer", "transcribe@?"), false},
      {"no-analyzer",
       [&] {
         Json r = built->record;
         r.erase("analyzer");
         return r.dump();
       }(),
       false},
      {"cut-off", good.substr(0, good.size() / 2), false},
      {"array", "[1]", false},
      {"empty", "", false},
      {"deep", std::string(500000, '['), false},
  };
  for (const auto& row : rows) {
    testkit::write_file(dir / row.name, row.text);
    auto got = read_record(dir / row.name);
    EXPECT_EQ(got.has_value(), row.accepted) << row.name;
    if (got) {
      // What was read must dump to the very bytes that were written.
      EXPECT_EQ(core::dump_compact(*got), good);
    }
  }

  // Things that are not a record file answer none at once: a FIFO (never opened for a writer
  // that will not come), a folder, a device, a missing file, a link to a 2 GiB file.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  {
    std::FILE* big = std::fopen((dir / "big").c_str(), "w");
    ASSERT_NE(big, nullptr);
    // Sets the length without writing any data. The cast comes before the shift because 2 << 30 is
    // 2147483648, one more than a 32-bit int holds.
    ASSERT_EQ(::ftruncate(fileno(big), off_t(2) << 30), 0);
    std::fclose(big);
  }
  fs::create_symlink(dir / "big", dir / "link-big");
  // The accepted counterpart of link-big: links are followed, so that one is refused for its
  // target and not for being a link.
  fs::create_symlink(dir / "good", dir / "link-good");
  for (const fs::path& p : {dir / "fifo", dir / "folder", fs::path("/dev/zero"), dir / "missing", dir / "link-big"}) {
    EXPECT_FALSE(read_record(p).has_value()) << p;
  }
  EXPECT_TRUE(read_record(dir / "link-good").has_value());
}

// ---- the lock ----

// Collects the order in which turns ran.
struct Order {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> seen;
  void add(std::string what) {
    std::lock_guard lk(m);
    seen.push_back(std::move(what));
    cv.notify_all();
  }
  // The predicate looks at seen under the mutex, so turns added before the call count too. After
  // two minutes it returns false, and a stuck lock fails the test instead of hanging it.
  bool wait_for_size(std::size_t n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, std::chrono::minutes(2), [&] { return seen.size() >= n; });
  }
};

TEST(HeavyAnalysisLock, WaitersServedInAskingOrderOneAtATime) {
  FlightLock lock;
  Order order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto first = lock.lock();  // held while the others queue up
  for (std::string name : {"one", "two", "three"}) {
    // The name is captured by copy, as the loop variable is gone by the time the turn runs. The
    // guard arrives by value, so the turn holds the lock until the callback is finished with it.
    lock.acquire([&, name](FlightLock::Guard g) {
      // fetch_add returns the old count; anything but 0 means another turn is still inside. The
      // sleep below widens the window in which an overlap would show.
      if (inside.fetch_add(1) != 0) overlapped = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      order.add(name);
      inside.fetch_sub(1);
    });
  }
  EXPECT_EQ(lock.waiting(), 3u);
  // A blocking waiter queues behind the three.
  std::thread blocking([&] {
    auto g = lock.lock();
    order.add("blocking");
  });
  while (lock.waiting() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  first.release();
  // The thread's guard is destroyed before join returns, which is what makes the held() check at
  // the end dependable.
  blocking.join();
  ASSERT_TRUE(order.wait_for_size(4));
  EXPECT_EQ(order.seen, (std::vector<std::string>{"one", "two", "three", "blocking"}));
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(lock.held());
}

TEST(HeavyAnalysisLock, CancelledWaiterKeepsItsPlaceAndHandsOn) {
  FlightLock lock;
  Order order;
  std::atomic<bool> cancelled{false};
  auto holder = lock.lock();
  // The flag is read when the turn runs, not when it is queued, so "cancelled-turn" shows that the
  // callback was still called in its place and passed the lock on.
  lock.acquire([&](FlightLock::Guard) { order.add(cancelled ? "cancelled-turn" : "ran"); });
  lock.acquire([&](FlightLock::Guard) { order.add("next"); });
  cancelled = true;  // cancelled while waiting
  holder.release();
  ASSERT_TRUE(order.wait_for_size(2));
  EXPECT_EQ(order.seen, (std::vector<std::string>{"cancelled-turn", "next"}));
  // A guard dropped without running anything, twice released, leaves the lock free.
  auto g = lock.lock();
  g.release();
  g.release();
  EXPECT_FALSE(lock.held());
  // A guard moved over another held one releases the one it replaces.
  auto a = lock.lock();
  FlightLock::Guard b;
  b = std::move(a);
  EXPECT_TRUE(b.holds());
  EXPECT_FALSE(a.holds());
  // Assigning an empty guard lets go of the lock that b took over from a.
  b = FlightLock::Guard();
  EXPECT_FALSE(lock.held());
}

// Callers share one queue only if each call returns the same object, hence the comparison of
// addresses.
TEST(HeavyAnalysisLock, OneLockForTheProcess) { EXPECT_EQ(&single_flight(), &single_flight()); }

}  // namespace
}  // namespace marlow::editor_transcript
