/*
 * Checks a key-value store that keeps each entry as a JSON file, named by the hash of its key, in
 * a folder for its namespace. The first tests cover the text rules alone; the KvStore tests work
 * on real folders, through plain functions that act before they return and through a Writer that
 * hands writes to a worker thread. Writer tests pass in a hook that holds the worker at a chosen
 * key, look at the queued state, then release it through a promise. Later tests put old stores,
 * plain files, links and FIFOs in the store's way.
 */
#include <gtest/gtest.h>

#include "cache/cache.hpp"
#include "cache/kv_cache.hpp"
#include "cache_fixture.hpp"
#include "core/log.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace marlow;
namespace fs = std::filesystem;

namespace {

class KvStore : public cache_test::CacheFixture {
 protected:
  // The live store, under the data folder. The migration tests use root / "kv" for the old store
  // inside the cache, so the two must not be mixed up.
  fs::path store() const { return kv_cache::kv_root_path(data); }
  // Reads through the plain function, so it sees the disk and not a Writer's queue. A failed read
  // also returns nullopt but fails the test first, so a comparison with nullopt cannot pass on an
  // error.
  std::optional<std::string> get(std::string_view ns, std::string_view key) {
    auto r = kv_cache::kv_get(data, ns, key);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::nullopt;
  }
};

}  // namespace

TEST(KvNamespace, KeepsSafeCharactersUpToFortyEight) {
  // Unsafe characters are dropped, not replaced; when none remain the name becomes "default", and
  // 60 letters are cut to 48. The accented literal is split in two because a hex escape takes in
  // every hex digit after it, and the "b" of "b-journal" is one.
  const std::pair<std::string, std::string> cases[] = {
      {"web-journal", "web-journal"},
      {"web journal", "webjournal"},
      {"web/journal", "webjournal"},
      {"web!journal", "webjournal"},
      {"../..//./", "default"},
      {"", "default"},
      {"studio_prefs-2", "studio_prefs-2"},
      {"w\xc3\xa9"
       "b-journal",
       "wb-journal"},
      {std::string(60, 'a'), std::string(48, 'a')},
      {"/web-journal/", "web-journal"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(kv_cache::safe_namespace(in), out) << in;
}

TEST(KvEntryReader, AcceptsTheStoredShapesAndRefusesTheRest) {
  // An entry is an object with string members "k" and "v" in either order, or an array of the two
  // strings. Unknown members are skipped with their contents, so the "k" nested under "x" is no
  // duplicate. Text after the closing brace refuses the whole entry.
  const std::pair<const char*, std::optional<kv_cache::KvEntry>> cases[] = {
      {R"({"k":"a","v":"1"})", kv_cache::KvEntry{"a", "1"}},
      {R"( {"v":"1","x":[1,{"k":2}],"k":"a"} )", kv_cache::KvEntry{"a", "1"}},
      {R"(["a","1"])", kv_cache::KvEntry{"a", "1"}},
      {R"({"k":"a"})", std::nullopt},
      {R"({"k":"a","v":"1","v":"2"})", std::nullopt},
      {R"({"k":"a","v":1})", std::nullopt},
      {R"({"k":"a","v":"1"} x)", std::nullopt},
      {R"(["a"])", std::nullopt},
      {R"("a")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    auto got = kv_cache::parse_entry(text);
    EXPECT_EQ(got.ok(), want.has_value()) << text;
    // The check above does not end the test, so both sides are tested again before either is
    // dereferenced.
    if (got.ok() && want) {
      EXPECT_EQ(*got, *want) << text;
    }
  }
  EXPECT_EQ(kv_cache::parse_entry(R"({"k":"a","v":"1","k":"b"})").error(), "duplicate field `k`");
  // A value that is itself JSON is stored as an escaped string, not as a nested object, so its
  // quotes gain backslashes.
  EXPECT_EQ(kv_cache::entry_text({"k\"1", "{\"x\":1}"}), R"({"k":"k\"1","v":"{\"x\":1}"})");
}

TEST_F(KvStore, PutGetDeleteRoundTripsThroughOneExactFile) {
  EXPECT_EQ(get("consent", "first-run"), std::nullopt);
  ASSERT_TRUE(kv_cache::kv_put(data, "consent", "first-run", R"({"crash":true})").ok());
  EXPECT_EQ(get("consent", "first-run"), R"({"crash":true})");
  // The file name comes from the hash, so the key's own characters never reach the file system;
  // the key is kept inside the file as "k".
  const fs::path file = store() / "consent" / (cache::hash_key("first-run") + ".json");
  EXPECT_EQ(kv_cache::entry_path(store(), "consent", "first-run"), file);
  EXPECT_EQ(kv_cache::entry_file("consent", "first-run"), file);
  EXPECT_EQ(testkit::read_file(file), R"({"k":"first-run","v":"{\"crash\":true}"})");
  ASSERT_TRUE(kv_cache::kv_put(data, "consent", "first-run", "second").ok());
  EXPECT_EQ(get("consent", "first-run"), "second");
  ASSERT_TRUE(kv_cache::kv_delete(data, "consent", "first-run").ok());
  EXPECT_EQ(get("consent", "first-run"), std::nullopt);
  // Deleting a key that was never written succeeds, so callers need not check first.
  EXPECT_TRUE(kv_cache::kv_delete(data, "consent", "never").ok());
  // The old place inside the cache must stay unused: entries belong to the data folder.
  EXPECT_FALSE(fs::exists(cache::cache_root_path(data) / "kv" / "consent"));
}

TEST_F(KvStore, DamagedAndForeignFilesAreNeverHandedOut) {
  const fs::path file = kv_cache::entry_path(store(), "ns", "wanted");
  testkit::write_file(file, "not json");
  auto r = kv_cache::kv_get(data, "ns", "wanted");
  ASSERT_FALSE(r.ok());
  // rfind with position 0 can only match at the start, so this tests for a prefix and leaves the
  // parser's own words free.
  EXPECT_EQ(r.error().rfind("kv parse: ", 0), 0u) << r.error();

  // A file under this key's name that was written for another key reads as absent.
  testkit::write_file(file, R"({"k":"other","v":"someone else's"})");
  EXPECT_EQ(get("ns", "wanted"), std::nullopt);
  // The foreign file does not block its name: a put replaces it, and the key reads normally again.
  ASSERT_TRUE(kv_cache::kv_put(data, "ns", "wanted", "mine").ok());
  EXPECT_EQ(get("ns", "wanted"), "mine");
}

TEST_F(KvStore, GetAllListsFinishedEntriesOnly) {
  // A namespace without a folder is an empty list, not an error.
  auto none = kv_cache::kv_get_all(data, "never-written");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(kv_cache::kv_put(data, "pages", "a", "1").ok());
  ASSERT_TRUE(kv_cache::kv_put(data, "pages!", "b", "2").ok());  // same folder after sanitising
  // One damaged entry must not fail the listing. The next two files hold valid entry text, so only
  // their names can keep them out.
  testkit::write_file(store() / "pages" / "broken.json", "{");
  testkit::write_file(store() / "pages" / ".x.json.1.0000000000000000.tmp", R"({"k":"t","v":"t"})");
  testkit::write_file(store() / "pages" / "note.txt", R"({"k":"n","v":"n"})");
  auto all = kv_cache::kv_get_all(data, "pages");
  ASSERT_TRUE(all.ok());
  std::vector<kv_cache::KvEntry> got = *all;
  // Sorted by key so that the comparison does not depend on the order in which the folder is
  // listed.
  std::sort(got.begin(), got.end(), [](const auto& x, const auto& y) { return x.k < y.k; });
  EXPECT_EQ(got, (std::vector<kv_cache::KvEntry>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(got[0].to_json().dump(), R"({"k":"a","v":"1"})");
}

TEST_F(KvStore, JournalHoldsExactlySixtyFourMebibytes) {
  const fs::path journal = store() / "web-journal";
  const std::string key = "entry";
  const std::string value(1000, 'j');
  // The size on disk includes the JSON around the text: 6 + 5 for the key, 7 between, 1000 for the
  // value and 2 to close make 1020 bytes. The filler takes the cap less these 1020.
  const std::uint64_t entry_size = kv_cache::entry_text({key, value}).size();
  // Any file counts toward the cap, whatever its name.
  sized_file(journal / "filler.bin", kv_cache::JOURNAL_CAP_BYTES - entry_size);

  ASSERT_TRUE(kv_cache::kv_put(data, "web-journal", key, value).ok());                   // exactly 64 MiB
  // The entry being replaced must not count beside its successor, or this put would come to 1020
  // bytes over the cap and be refused.
  ASSERT_TRUE(kv_cache::kv_put(data, "web-journal", key, std::string(1000, 'k')).ok());  // same size again
  // The cap goes by the sanitised name, so a different spelling of the namespace does not get
  // round it.
  auto grown = kv_cache::kv_put(data, "/web-journal!", key, value + "x");                // one byte more
  ASSERT_FALSE(grown.ok());
  EXPECT_EQ(grown.error(), "kv: web-journal is full");
  EXPECT_EQ(get("web-journal", key), std::string(1000, 'k'));
  // Even an empty value takes 18 bytes as an entry, {"k":"new","v":""}, and the folder has none
  // left.
  EXPECT_FALSE(kv_cache::kv_put(data, "web-journal", "new", "").ok());
  // The capped name is matched whole; one that merely begins with it has no cap.
  EXPECT_TRUE(kv_cache::kv_put(data, "web-journal2", "new", value + "x").ok());  // no cap elsewhere
}

namespace {

// A put's answer, kept for the test to look at: settled or not yet, and with what.
struct Answer {
  std::promise<core::Status> promise;
  // Members are initialised in the order they are declared, so the promise must stay above the
  // future taken from it.
  std::future<core::Status> future = promise.get_future();
  // A wait of zero seconds only polls, so this never blocks the test.
  bool settled() const { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // A hang guard only: every wait in these tests is ended by the test's own release.
  core::Status wait() {
    EXPECT_EQ(future.wait_for(std::chrono::minutes(2)), std::future_status::ready);
    // get() uses the future up: call wait() once for an Answer, and settled() only before it.
    return future.get();
  }
};

// The callback shares ownership of the Answer, so it may run on the worker after the test has
// dropped its own pointer. It must run only once, since a second set_value would throw.
std::shared_ptr<Answer> watch(core::Later<core::Status> later) {
  auto a = std::make_shared<Answer>();
  std::move(later).then([a](core::Status st) { a->promise.set_value(std::move(st)); });
  return a;
}

}  // namespace

TEST_F(KvStore, ABigPutWaitsOnItsWorkerWhileReadsOfOtherKeysAnswer) {
  std::promise<std::thread::id> entered;
  std::promise<void> release;
  // Shared because the hook keeps its own copy of the gate, and a plain future cannot be copied.
  std::shared_future<void> gate = release.get_future().share();
  // The Writer calls this hook on its worker before the entry reaches the disk. It refers to
  // `entered`, so the promises are declared before the writer and outlive it.
  kv_cache::Writer writer([&, gate](const std::string&, const std::string& key) {
    // Other keys pass straight through. "big" may be written only once here, as setting `entered`
    // again would throw.
    if (key != "big") return;
    entered.set_value(std::this_thread::get_id());
    gate.wait();
  });
  ASSERT_TRUE(kv_cache::kv_put(data, "studio-session", "small", "old").ok());
  const std::string big(8u << 20, 's');

  auto put_big = watch(writer.put(data, "studio-session", "big", big));
  // The worker is inside the big write now, and holds it there until the test lets it go.
  auto inside = entered.get_future();
  // Without this wait the checks below could run before the worker has picked the write up, and
  // would prove nothing about a write in progress.
  ASSERT_EQ(inside.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  EXPECT_NE(inside.get(), std::this_thread::get_id()) << "the write ran on the caller's thread";
  EXPECT_FALSE(put_big->settled());

  // A read of another key answers from the disk at once; a read of the waiting key answers
  // what the write will leave.
  EXPECT_EQ(*writer.get(data, "studio-session", "small"), std::optional<std::string>("old"));
  EXPECT_EQ(writer.get(data, "studio-session", "big")->value_or("").size(), big.size());
  // The file does not exist yet, so the value read just above came from the queue.
  EXPECT_FALSE(fs::exists(kv_cache::entry_path(store(), "studio-session", "big")));

  // Writes queue behind it in order; reads see the latest of each key meanwhile.
  auto put_small = watch(writer.put(data, "studio-session", "small", "new"));
  // Three operations on one key now wait together. Reading the disk would give "old", the first in
  // the queue "new", and the removal nothing; only the last one is right.
  auto drop_small = watch(writer.remove(data, "studio-session", "small"));
  auto put_again = watch(writer.put(data, "studio-session", "small", "newest"));
  EXPECT_EQ(*writer.get(data, "studio-session", "small"), std::optional<std::string>("newest"));
  auto all = writer.get_all(data, "studio-session");
  ASSERT_TRUE(all.ok());
  // The listing joins disk and queue: "small" is in both and counts once, "big" is only in the
  // queue.
  EXPECT_EQ(all->size(), 2u);
  // At least the 8 MiB of the held write are counted; the small writes behind it may add to that,
  // so the sum is not compared exactly.
  EXPECT_GE(writer.waiting_bytes(), big.size());
  EXPECT_FALSE(put_small->settled());

  release.set_value();
  // Every answer must be in before the disk is read, or the checks below would race with the
  // worker.
  for (auto* a : {put_big.get(), put_small.get(), drop_small.get(), put_again.get()}) EXPECT_TRUE(a->wait().ok());
  // Checked straight after the last answer, so a write's bytes have to leave the count before its
  // answer is given.
  EXPECT_EQ(writer.waiting_bytes(), 0u);
  EXPECT_EQ(get("studio-session", "small"), "newest");
  EXPECT_EQ(get("studio-session", "big"), big);
  // One file per key, nothing left over from the writes.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(store() / "studio-session")) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 2u);
}

// A save handed over whole: its writes are taken together behind what was queued before, written
// in their order with nothing of another caller between them, and read as they will be meanwhile.
// The first that fails stops the rest; too many, or one too big, and none is taken.
TEST_F(KvStore, WritesTakenTogetherLandInOrderAndTheFirstFailureStopsTheRest) {
  // Guards `order`, which the worker appends to and the test thread reads.
  std::mutex mu;
  std::vector<std::string> order;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  kv_cache::Writer writer([&, gate](const std::string&, const std::string& key) {
    {
      // The lock ends with this block, before the hook may wait at the gate, so the mutex is not
      // held while the worker is stopped.
      std::lock_guard lock(mu);
      order.push_back(key);
    }
    if (key != "held") return;
    entered.set_value();
    gate.wait();
  });
  ASSERT_TRUE(kv_cache::kv_put(data, "studio-session", "old", "x").ok());
  using W = kv_cache::Writer::Write;
  auto held = watch(writer.put(data, "studio-session", "held", "h"));
  // With the worker stopped in "held", the calls below can only queue.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::minutes(2)), std::future_status::ready);
  // The batch writes "part:a" twice and removes "old" between, so both the order within it and the
  // last value of a repeated key can be seen.
  auto all = watch(writer.write_all(data, "studio-session",
                                    {W{"part:a", "1"}, W{"old", std::nullopt}, W{"last", "index"}, W{"part:a", "2"}}));
  auto after = watch(writer.put(data, "studio-session", "after", "z"));
  EXPECT_EQ(*writer.get(data, "studio-session", "part:a"), std::optional<std::string>("2"));
  // "old" is still on disk; the waiting removal already hides it from the writer's readers.
  EXPECT_EQ(*writer.get(data, "studio-session", "old"), std::nullopt);
  EXPECT_FALSE(all->settled());
  release.set_value();
  EXPECT_TRUE(all->wait().ok());
  EXPECT_TRUE(after->wait().ok());
  EXPECT_TRUE(held->wait().ok());
  {
    std::lock_guard lock(mu);
    // The hook sees removals too, hence "old". The batch's four keys stand unbroken between the
    // write queued before it and the one queued after.
    EXPECT_EQ(order, (std::vector<std::string>{"held", "part:a", "old", "last", "part:a", "after"}));
  }
  EXPECT_EQ(get("studio-session", "part:a"), "2");
  EXPECT_EQ(get("studio-session", "last"), "index");
  EXPECT_EQ(get("studio-session", "old"), std::nullopt);

  // A value that cannot be stored stops the writes after it: none of them is written or read.
  auto broken = watch(writer.write_all(data, "studio-session",
                                       {W{"part:b", "1"}, W{"part:c", std::string("\xc3(", 2)}, W{"last", "other"}}));
  EXPECT_EQ(broken->wait().error(), "kv: the value is not UTF-8 text; nothing was written");
  // There is no rollback: the write before the failing one stays. The bad value, a lead byte with
  // no continuation byte after it, is found only when its turn comes.
  EXPECT_EQ(get("studio-session", "part:b"), "1");
  EXPECT_EQ(get("studio-session", "part:c"), std::nullopt);
  EXPECT_EQ(get("studio-session", "last"), "index");
  // The writer must also forget the write it skipped, or it would go on answering "other" for a
  // value that never reached the disk.
  EXPECT_EQ(*writer.get(data, "studio-session", "last"), std::optional<std::string>("index"));
  EXPECT_EQ(writer.waiting_bytes(), 0u);

  // Refused whole, before anything is queued.
  std::vector<W> many(kv_cache::WRITES_MAX + 1, W{"k", "v"});
  auto too_many = watch(writer.write_all(data, "studio-session", std::move(many)));
  // Limits are checked in the call itself, so the answer is there without the worker having run.
  ASSERT_TRUE(too_many->settled());
  EXPECT_EQ(too_many->wait().error(),
            "kv: 32769 writes in one call are more than the 32768 one call may hold; nothing was written");
  // The size of every value is checked before the first is queued, which is why the valid "part:d"
  // is not written either. One byte over the cap still prints as 64.0 MiB, so both figures in the
  // message look alike.
  auto too_big = watch(writer.write_all(
      data, "studio-session", {W{"part:d", "1"}, W{"last", std::string(kv_cache::VALUE_MAX_BYTES + 1, 'x')}}));
  ASSERT_TRUE(too_big->settled());
  EXPECT_EQ(too_big->wait().error(),
            "kv: a value of 64.0 MiB is larger than the 64.0 MiB one entry may hold; nothing was written");
  EXPECT_EQ(get("studio-session", "part:d"), std::nullopt);
  // An empty batch is a success, not an error.
  EXPECT_TRUE(watch(writer.write_all(data, "studio-session", {}))->wait().ok());
}

TEST_F(KvStore, HostileValuesAndKeysStayInsideTheirNamespace) {
  // A value over the cap is refused with a sentence, by the writer and by the plain put alike.
  const std::string huge(kv_cache::VALUE_MAX_BYTES + 1, 'h');
  auto refused = kv_cache::kv_put(data, "studio-session", "last", huge);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "kv: a value of 64.0 MiB is larger than the 64.0 MiB one entry may hold; nothing was written");
  {
    kv_cache::Writer writer;
    auto answer = watch(writer.put(data, "studio-session", "last", huge));
    ASSERT_TRUE(answer->settled()) << "refused before it is queued";
    EXPECT_EQ(answer->wait().error(), refused.error());
    EXPECT_EQ(writer.waiting_bytes(), 0u);
  }
  // Neither refusal got as far as making the namespace's folder.
  EXPECT_FALSE(fs::exists(store() / "studio-session"));

  // Keys that would be harmful or ambiguous as file names. Two differ only in a final newline and
  // must stay two entries; the one with a NUL is given its length, or it would end at "nul".
  const std::string keys[] = {"a/b",
                              "..",
                              "../../escape",
                              "/etc/passwd",
                              "line\nbreak",
                              "line\nbreak\n",
                              "-rf",
                              "",
                              std::string("nul\0in", 6),
                              "part:p1:12:ab:cd",
                              "\xc3\xa9t\xc3\xa9"};
  kv_cache::Writer writer;
  std::vector<std::shared_ptr<Answer>> answers;
  // The namespace sanitises to studio-session. Each value carries its own key, so two entries that
  // got mixed up would show.
  for (const auto& key : keys) answers.push_back(watch(writer.put(data, "../studio-session/", key, "v" + key)));
  for (auto& a : answers) EXPECT_TRUE(a->wait().ok());
  for (const auto& key : keys) EXPECT_EQ(get("studio-session", key), "v" + key) << key;
  // Every entry is one plain file directly in the namespace folder; nothing was made elsewhere.
  std::size_t files = 0;
  // Walks the whole store, so a file or folder made at another depth or under another namespace is
  // found too.
  for (const auto& e : fs::recursive_directory_iterator(store())) {
    if (e.is_directory()) {
      EXPECT_EQ(e.path(), store() / "studio-session");
      continue;
    }
    EXPECT_EQ(e.path().parent_path(), store() / "studio-session");
    EXPECT_EQ(e.path().extension(), ".json");
    ++files;
  }
  EXPECT_EQ(files, std::size(keys));
  EXPECT_EQ(writer.get_all(data, "studio-session")->size(), std::size(keys));

  // Bytes that are not UTF-8 would be stored changed and read back as something else (or never):
  // refused with a sentence, and the entry as it was.
  auto bad_key = watch(writer.put(data, "studio-session", std::string("\xff\xfe", 2), "x"));
  EXPECT_EQ(bad_key->wait().error(), "kv: the key is not UTF-8 text; nothing was written");
  auto bad_value = watch(writer.put(data, "studio-session", "a/b", std::string("\xc3(", 2)));
  EXPECT_EQ(bad_value->wait().error(), "kv: the value is not UTF-8 text; nothing was written");
  // The refused put aimed at an existing key, whose earlier value must survive.
  EXPECT_EQ(get("studio-session", "a/b"), "va/b");
}

TEST_F(KvStore, LaunchMovesPageNamespacesOutOfTheCacheOnce) {
  const fs::path old_store = root / "kv";
  // This namespace exists only in the cache and moves. web-journal exists in both places, so the
  // store's copy wins and the old one stays. The perception folders and the plain file are left
  // where they are.
  testkit::write_file(old_store / "studio-prefs" / "a.json", R"({"k":"a","v":"1"})");
  testkit::write_file(old_store / "web-journal" / "b.json", R"({"k":"b","v":"cache copy"})");
  testkit::write_file(old_store / "perception" / "r.json", "{}");
  testkit::write_file(old_store / "perception-src" / "r.json", "{}");
  testkit::write_file(old_store / "plain-file", "x");
  testkit::write_file(store() / "web-journal" / "b.json", R"({"k":"b","v":"store copy"})");
  testkit::TempDir logs;
  ASSERT_TRUE(core::open_log_file(logs / "Marlow.log"));

  kv_cache::migrate_out_of_cache(data);
  // The log is read back from its file below, so it must be written out first.
  core::flush_log();

  EXPECT_EQ(testkit::read_file(store() / "studio-prefs" / "a.json"), R"({"k":"a","v":"1"})");
  EXPECT_FALSE(fs::exists(old_store / "studio-prefs"));
  EXPECT_EQ(testkit::read_file(store() / "web-journal" / "b.json"), R"({"k":"b","v":"store copy"})");
  EXPECT_TRUE(fs::exists(old_store / "web-journal" / "b.json"));
  EXPECT_TRUE(fs::exists(old_store / "perception" / "r.json"));
  EXPECT_TRUE(fs::exists(old_store / "perception-src" / "r.json"));
  EXPECT_TRUE(fs::exists(old_store / "plain-file"));
  EXPECT_FALSE(fs::exists(store() / "plain-file"));
  const std::string log = testkit::read_file(logs / "Marlow.log");
  EXPECT_NE(log.find("[marlow_desktop_lib::kv_cache][INFO] [kv] moved studio-prefs out of the cache"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[kv] kept web-journal, in the cache: the new store already has one"), std::string::npos) << log;

  // A second launch finds nothing it may move and must leave the moved entries as they are.
  kv_cache::migrate_out_of_cache(data);  // nothing left to do
  EXPECT_TRUE(fs::exists(store() / "studio-prefs" / "a.json"));
}

TEST_F(KvStore, StoreRootErrorsAreAnswered) {
  // With a plain file at the store's root no folder can be made or opened there. Each operation
  // has to report that, unlike a namespace that was never written, which simply reads as empty.
  testkit::write_file(data / "kv", "a file where the store should be");
  auto r = kv_cache::kv_put(data, "ns", "k", "v");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("create kv dir " + (data / "kv").string() + ": ", 0), 0u) << r.error();
  EXPECT_FALSE(kv_cache::kv_get(data, "ns", "k").ok());
  EXPECT_FALSE(kv_cache::kv_get_all(data, "ns").ok());
  EXPECT_FALSE(kv_cache::kv_delete(data, "ns", "k").ok());
}

// What may sit in the store's place of a namespace or an entry when someone planted it there:
// nothing behind a link is read or written, and nothing that is not a file is read or waited on.
TEST_F(KvStore, LinksFifosAndFoldersInTheStoreAreRefused) {
  testkit::TempDir outside;
  testkit::write_file(outside / "theirs.json", R"({"k":"t","v":"outside"})");
  // The outside file has the exact name that key "k" maps to and holds a valid entry for it, so a
  // link that was followed would return "outside" instead of failing unnoticed.
  const fs::path entry_name = cache::hash_key("k") + ".json";
  testkit::write_file(outside / entry_name, R"({"k":"k","v":"outside"})");

  // A namespace that is a link: refused whole.
  fs::create_directories(store());
  fs::create_directory_symlink(outside.path(), store() / "linked");
  auto put = kv_cache::kv_put(data, "linked", "new", "v");
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error(), "kv: namespace linked is not a folder (a link or a file is in its place)");
  EXPECT_FALSE(fs::exists(outside / (cache::hash_key("new") + ".json")));
  EXPECT_FALSE(kv_cache::kv_get(data, "linked", "k").ok());
  EXPECT_FALSE(kv_cache::kv_get_all(data, "linked").ok());
  EXPECT_FALSE(kv_cache::kv_delete(data, "linked", "k").ok());
  // The refused delete must not have reached through the link to the real file.
  EXPECT_TRUE(fs::exists(outside / entry_name));

  // Entries that are not files, under the key's own name.
  struct Row {
    const char* what;
    std::function<void(const fs::path&)> plant;
  };
  // Each row puts something other than a plain file where the entry for "k" belongs. Opening a
  // FIFO to read can wait forever for a writer, and /dev/zero never ends, so a reader that trusted
  // the name would hang here.
  const Row rows[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"link to a file", [&](const fs::path& p) { fs::create_symlink(outside / entry_name, p); }},
      {"link to a fifo",
       [&](const fs::path& p) {
         ASSERT_EQ(::mkfifo((outside / "pipe").c_str(), 0644), 0);
         fs::create_symlink(outside / "pipe", p);
       }},
      {"folder", [](const fs::path& p) { fs::create_directories(p); }},
      {"device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(store() / "ns");
    // mkfifo fails on a name that exists, so the pipe of an earlier row is cleared; removing one
    // that is not there does no harm.
    fs::remove(outside / "pipe");
    fs::create_directories(store() / "ns");
    row.plant(store() / "ns" / entry_name);
    // A sound neighbour shows that the listing skips the planted entry rather than failing, while
    // a direct get of it reports an error.
    ASSERT_TRUE(kv_cache::kv_put(data, "ns", "other", "kept").ok());
    auto got = kv_cache::kv_get(data, "ns", "k");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().rfind("kv read: ", 0), 0u) << got.error();
    auto all = kv_cache::kv_get_all(data, "ns");
    ASSERT_TRUE(all.ok()) << all.error();
    EXPECT_EQ(*all, (std::vector<kv_cache::KvEntry>{{"other", "kept"}}));
  }
  EXPECT_EQ(testkit::read_file(outside / entry_name), R"({"k":"k","v":"outside"})");
}

TEST_F(KvStore, TheLaunchMoveNeverFollowsALinkedOldStore) {
  testkit::TempDir outside;
  testkit::write_file(outside / "photos" / "a.jpg", "mine");
  testkit::write_file(outside / "studio-prefs" / "a.json", R"({"k":"a","v":"1"})");
  // The whole old store is a link here, so a move that followed it would carry off folders that
  // belong to someone else.
  fs::create_directory_symlink(outside.path(), root / "kv");
  testkit::TempDir logs;
  ASSERT_TRUE(core::open_log_file(logs / "Marlow.log"));
  kv_cache::migrate_out_of_cache(data);
  core::flush_log();
  EXPECT_EQ(testkit::read_file(outside / "photos" / "a.jpg"), "mine");
  EXPECT_TRUE(fs::exists(outside / "studio-prefs" / "a.json"));
  EXPECT_FALSE(fs::exists(store() / "photos"));
  EXPECT_FALSE(fs::exists(store() / "studio-prefs"));
  EXPECT_NE(testkit::read_file(logs / "Marlow.log").find("[kv] left " + (root / "kv").string() + " alone"),
            std::string::npos);

  // A namespace of the old store that is itself a link stays where it is.
  fs::remove(root / "kv");
  fs::create_directories(root / "kv");
  fs::create_directory_symlink(outside / "photos", root / "kv" / "photos");
  kv_cache::migrate_out_of_cache(data);
  EXPECT_FALSE(fs::exists(store() / "photos"));
  EXPECT_EQ(testkit::read_file(outside / "photos" / "a.jpg"), "mine");
}
