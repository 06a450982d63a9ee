/*
 * Exercises the cache's upkeep on real files: class budgets, the overall ceiling, reaping of
 * abandoned writes, alias cleanup, clearing, and the handling of directory links. The Upkeep
 * fixture builds entries with chosen sizes and ages, runs a sweep against a fixed clock, then
 * compares what is left on disk with the numbers in the report. The last two cases leave the
 * fixture and run the launch pass and the background pass in a temporary home. Entry sizes are
 * picked to sit just over or just under a limit, so changing a size, a share or the order of
 * eviction changes which files are expected to survive.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cache/cache.hpp"
#include "cache/cache_status.hpp"
#include "cache/cache_tree.hpp"
#include "cache_fixture.hpp"
#include "core/log.hpp"

using namespace marlow;
namespace fs = std::filesystem;
using cache_tree::Class;

namespace {

// Entry sizes are decimal while ceilings are binary, so a 1 GiB ceiling is about 1,073.7 MB and
// the 256 MiB minimum about 268.4 MB. The margins in the cases below depend on that difference.
constexpr std::uint64_t MB = 1'000'000;
constexpr std::uint64_t GIB = 1'073'741'824;
constexpr std::int64_t T0 = 1'600'000'000;  // an afternoon in 2020; entries age from here

class Upkeep : public cache_test::CacheFixture {
 protected:
  // A folder entry holding one file of `size` bytes last used at `when`.
  fs::path folder_entry(const fs::path& dir, std::uint64_t size, std::int64_t when) {
    // The size comes first and the time second, because writing the file would renew its
    // modification time and undo the chosen age.
    sized_file(dir / "source.bin", size);
    set_mtime(dir / "source.bin", when);
    return dir;
  }
  fs::path blob(const std::string& digest, std::uint64_t size, std::int64_t when) {
    fs::path dir = cache_tree::blob_dir(root, digest);
    folder_entry(dir, size, when);
    // The empty marker carries the same time as the content, so the blob's age is `when` whichever
    // of the two is read, and it adds nothing to the byte counts.
    sized_file(dir / ".accessed", 0);
    set_mtime(dir / ".accessed", when);
    return dir;
  }
  fs::path kv_file(const std::string& ns, const std::string& name, std::uint64_t size, std::int64_t when) {
    fs::path p = root / "kv" / ns / name;
    sized_file(p, size);
    set_mtime(p, when);
    return p;
  }
  cache_tree::EnforceReport sweep(std::optional<std::uint64_t> ceiling) {
    // The sweep's clock stands at T0 plus 100,000 seconds, nearly 28 hours after T0. A file whose
    // time is not set by hand keeps the real time of writing, which is later than this clock, so
    // it counts as young. Several cases below rely on that.
    return cache_tree::enforce(root, ceiling, cache_tree::FileTime{T0 + 100'000, 0});
  }
  // Repeating one character gives a full-length digest of 64 characters, and different characters
  // give blobs that cannot collide.
  static std::string digest(char c) { return std::string(64, c); }
};

}  // namespace

TEST(CacheCeiling, ClassBudgetsAreSharesCutTowardZero) {
  // The shares are 70, 15, 5 and 10 percent, with nothing for the protected class. For 1 GiB, 70
  // percent is 751,619,276.8 and is cut to 751,619,276. The cuts lose two bytes in total, so the
  // budgets may add up to slightly less than the ceiling but not to more.
  const std::uint64_t budgets_1g[] = {751'619'276, 161'061'273, 53'687'091, 107'374'182, 0};
  const std::uint64_t budgets_5g[] = {3'758'096'384, 805'306'368, 268'435'456, 536'870'912, 0};
  for (Class c : cache_tree::CLASSES) {
    // The enum value is used as the array index, here and for report rows, so reordering the
    // classes means reordering these tables too.
    EXPECT_EQ(cache_tree::class_budget(c, GIB), budgets_1g[static_cast<int>(c)]) << cache_tree::class_name(c);
    EXPECT_EQ(cache_tree::class_budget(c, 5 * GIB), budgets_5g[static_cast<int>(c)]) << cache_tree::class_name(c);
  }
}

TEST_F(Upkeep, TheAskedCeilingIsClampedAndReported) {
  struct Case {
    std::optional<std::uint64_t> asked;
    std::uint64_t ceiling;
    bool clamped;
  };
  // The allowed range runs from 268,435,456 to 5,368,709,120 bytes, both ends included. Asking for
  // nothing gives the upper end without counting as clamped, while one byte above it is cut back
  // and reported as clamped.
  const Case cases[] = {
      {std::nullopt, 5'368'709'120, false},  {0, 268'435'456, true},
      {268'435'456, 268'435'456, false},     {5'368'709'121, 5'368'709'120, true},
      {1'073'741'824, 1'073'741'824, false},
  };
  for (const auto& c : cases) {
    auto r = cache_tree::cache_enforce_limit(data, c.asked);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->ceiling_bytes, c.ceiling);
    EXPECT_EQ(r->clamped, c.clamped);
    // The report keeps the number that was asked for, not the clamped one, so a caller can show
    // both.
    EXPECT_EQ(r->requested_bytes, c.asked);
  }
  auto j = cache_tree::cache_enforce_limit(data, std::nullopt)->to_json();
  // An absent request must stay null in the JSON, since 0 is a real request that gets clamped to
  // the minimum.
  EXPECT_TRUE(j["requested_bytes"].is_null());
  // The keys are collected in iteration order and compared as a list, so a change in their order
  // fails just like a missing key. The order is not alphabetical, so the JSON type has to keep
  // insertion order.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"evicted_entries", "freed_bytes", "remaining_bytes", "protected_bytes",
                                            "ceiling_bytes", "requested_bytes", "clamped", "classes"}));
  EXPECT_EQ(j["classes"].size(), 5u);
}

TEST_F(Upkeep, AnEmptyCacheMeasuresFiveEmptyRows) {
  auto rows = cache_tree::measure_against(root, GIB);
  ASSERT_EQ(rows.size(), 5u);
  for (Class c : cache_tree::CLASSES) {
    const auto& row = rows[static_cast<int>(c)];
    // The two zeros are bytes and entry count. An empty class still gets a row with its budget,
    // and the last field is true for the protected class alone.
    EXPECT_EQ(row, (cache_tree::ClassLine{std::string(cache_tree::class_name(c)), 0, 0,
                                          cache_tree::class_budget(c, GIB), c == Class::Protected}));
  }
}

TEST_F(Upkeep, EachClassKeepsToItsBudgetOldestFirstUnderA1GiBCeiling) {
  // Sources hold 900 MB against a budget of about 751.6 MB, so dropping the oldest blob is enough
  // and leaves 600 MB. Videos hold 60 MB against about 53.7 MB.
  const fs::path oldest = blob(digest('a'), 300 * MB, T0 + 1);
  const fs::path middle = blob(digest('b'), 300 * MB, T0 + 2);
  const fs::path newest = blob(digest('c'), 300 * MB, T0 + 3);
  const fs::path bake = folder_entry(root / "bakes" / "b1", 100 * MB, T0);  // under its budget
  fs::create_directories(root / "videos" / "empty");                        // zero time: first to go
  const fs::path v_old = folder_entry(root / "videos" / "v-old", 30 * MB, T0 + 10);
  const fs::path v_new = folder_entry(root / "videos" / "v-new", 30 * MB, T0 + 20);

  auto r = sweep(GIB);  // 1,060 MB in all: under the ceiling, but sources and videos over budget
  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_TRUE(fs::exists(middle) && fs::exists(newest) && fs::exists(bake));
  EXPECT_FALSE(fs::exists(root / "videos" / "empty"));
  EXPECT_FALSE(fs::exists(v_old));
  EXPECT_TRUE(fs::exists(v_new));
  // One blob, the empty video folder and the old video make three. The empty folder counts as an
  // entry but frees no bytes, hence 300 + 30 = 330 MB freed and 1,060 - 330 = 730 MB left.
  EXPECT_EQ(r.evicted_entries, 3u);
  EXPECT_EQ(r.freed_bytes, 330 * MB);
  EXPECT_EQ(r.remaining_bytes, 730 * MB);
  EXPECT_EQ(r.classes[0], (cache_tree::ClassLine{"sources", 600 * MB, 2, 751'619'276, false}));
  EXPECT_EQ(r.classes[1].bytes, 100 * MB);
  EXPECT_EQ(r.classes[2].bytes, 30 * MB);
}

TEST_F(Upkeep, EqualTimesGoInCollectionOrder) {
  // With equal times nothing but the order of collection decides, and blobs are collected ahead of
  // the folders under sources. Swapping those two steps would evict the other entry.
  const fs::path from_blobs = blob(digest('d'), 100 * MB, T0);
  const fs::path from_sources = folder_entry(root / "sources" / "0123456789abcdef", 100 * MB, T0);
  sweep(cache_tree::CEILING_MIN_BYTES);  // sources budget 187.9 MB: one of the two must go
  EXPECT_FALSE(fs::exists(from_blobs));
  EXPECT_TRUE(fs::exists(from_sources));
}

TEST_F(Upkeep, TheCeilingPassTakesSourcesFirstAndNeverProtectedFiles) {
  // Two blobs make 150 MB against a sources budget of about 187.9 MB, and the bake's 30 MB is
  // under about 40.3 MB, so the pass over single classes removes nothing. In the ceiling pass
  // class order outranks age: the older bake stays and one blob goes, taking 280 MB down to 205
  // MB.
  const fs::path s_old = blob(digest('a'), 75 * MB, T0 + 1);
  const fs::path s_new = blob(digest('b'), 75 * MB, T0 + 2);
  const fs::path bake = folder_entry(root / "bakes" / "b", 30 * MB, T0);  // older than both blobs
  const fs::path record = kv_file("perception", "r.json", 100 * MB, T0);
  auto r = sweep(cache_tree::CEILING_MIN_BYTES);  // 280 MB against 268.4 MB, every class within budget
  EXPECT_FALSE(fs::exists(s_old));
  EXPECT_TRUE(fs::exists(s_new) && fs::exists(bake) && fs::exists(record));
  EXPECT_EQ(r.protected_bytes, 100 * MB);
  EXPECT_EQ(r.remaining_bytes, 205 * MB);
}

TEST_F(Upkeep, ProtectedAndBusyEntriesAloneMayStayAboveTheCeiling) {
  // Each protected namespace gets 50 MB, and the 350 MB expected below means seven of them. Adding
  // or removing a namespace changes the totals in this case.
  for (auto ns : cache_tree::PROTECTED_NAMESPACES) kv_file(std::string(ns), "e.json", 50 * MB, T0);
  const fs::path derived = kv_file("analysis-x", "e.json", 10 * MB, T0);
  const fs::path busy = blob(digest('e'), 10 * MB, T0);
  // The time is left unset, so the write looks current to the sweep's clock and marks the whole
  // blob folder as busy.
  sized_file(busy / "peaks-100.json.tmp", 1);  // a write in progress, without the leading dot
  auto r = sweep(cache_tree::CEILING_MIN_BYTES);
  EXPECT_FALSE(fs::exists(derived));
  EXPECT_TRUE(fs::exists(busy));
  EXPECT_EQ(r.evicted_entries, 1u);
  EXPECT_EQ(r.protected_bytes, 350 * MB);
  // This is 350 MB protected plus the 10 MB busy blob. The single byte of the unfinished write is
  // not part of the total.
  EXPECT_EQ(r.remaining_bytes, 360 * MB);
  EXPECT_GT(r.remaining_bytes, r.ceiling_bytes);
  for (auto ns : cache_tree::PROTECTED_NAMESPACES) EXPECT_TRUE(fs::exists(root / "kv" / std::string(ns) / "e.json"));
}

TEST_F(Upkeep, AbandonedWritesAreReapedSoTheirFolderCanGo) {
  // At 300 MB the blob alone exceeds the sources budget of about 187.9 MB, but a temporary file
  // inside would make it busy. The old leftover therefore has to be reaped before entries are
  // judged, or the folder would survive this sweep.
  const fs::path dir = blob(digest('f'), 300 * MB, T0);
  const fs::path leftover = dir / ".peaks-100.json.123.00000000deadbeef.tmp";
  sized_file(leftover, 7);
  set_mtime(leftover, T0);
  const fs::path ns_tmp = kv_file("analysis-x", ".r.json.9.0000000000000001.tmp", 5, T0);
  // Its time equals the sweep's clock, so its age is zero.
  const fs::path young = kv_file("analysis-x", ".s.json.9.0000000000000002.tmp", 5, T0 + 100'000);
  auto r = sweep(cache_tree::CEILING_MIN_BYTES);
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(ns_tmp));
  EXPECT_TRUE(fs::exists(young));  // busy by its name, never evicted as an entry
  // Reaped temporaries count as freed bytes along with evicted entries: 300,000,000 + 7 + 5. The
  // young file's 5 bytes are not included.
  EXPECT_EQ(r.freed_bytes, 300 * MB + 7 + 5);
}

TEST_F(Upkeep, DownloadsInFlightGoAtExactlySixHours) {
  const std::int64_t now = T0 + 100'000;
  testkit::write_file(root / "tmp" / "kept.part", "12345");
  testkit::write_file(root / "tmp" / "gone.part", "1234567");
  testkit::write_file(root / "tmp" / "future.part", "1");
  // Six hours are 21,600 seconds. An age of 21,599 stays and 21,600 goes, so the comparison
  // includes the limit.
  set_mtime(root / "tmp" / "kept.part", now - 21'599);
  set_mtime(root / "tmp" / "gone.part", now - 21'600);
  // A time ahead of the clock gives a negative age. Computed in unsigned arithmetic it would wrap
  // to a huge one and the file would be deleted.
  set_mtime(root / "tmp" / "future.part", now + 50);
  auto r = sweep(std::nullopt);
  EXPECT_TRUE(fs::exists(root / "tmp" / "kept.part"));
  EXPECT_FALSE(fs::exists(root / "tmp" / "gone.part"));
  EXPECT_TRUE(fs::exists(root / "tmp" / "future.part"));
  EXPECT_EQ(r.freed_bytes, 7u);
}

TEST_F(Upkeep, AbandonedFoldersOfTheOlderLayoutAreRemoved) {
  // A folder holding nothing but an old temporary goes as a whole, and so does an empty one. A
  // young temporary, or a finished source beside an old temporary, keeps the folder.
  const fs::path only_tmp = root / "sources" / "aaaaaaaaaaaaaaaa";
  sized_file(only_tmp / "source.mp3.tmp", 11);
  set_mtime(only_tmp / "source.mp3.tmp", T0);
  const fs::path young_tmp = root / "sources" / "bbbbbbbbbbbbbbbb";
  sized_file(young_tmp / "source.mp3.tmp", 1);
  const fs::path with_source = root / "sources" / "cccccccccccccccc";
  sized_file(with_source / "source.mp3.tmp", 1);
  set_mtime(with_source / "source.mp3.tmp", T0);
  folder_entry(with_source, 3, T0);
  fs::create_directories(root / "sources" / "dddddddddddddddd");
  auto r = sweep(std::nullopt);
  EXPECT_FALSE(fs::exists(only_tmp));
  EXPECT_FALSE(fs::exists(root / "sources" / "dddddddddddddddd"));
  EXPECT_TRUE(fs::exists(young_tmp));
  EXPECT_TRUE(fs::exists(with_source));
  // The 11 bytes come from the first folder alone; the old temporary next to the finished source
  // adds nothing. The two folders that stay are the two entries counted below.
  EXPECT_EQ(r.freed_bytes, 11u);
  EXPECT_EQ(r.classes[0].entries, 2u);
}

TEST_F(Upkeep, AliasesGoWithTheirBlobOnlyWhenASweepEvicts) {
  const std::string gone = digest('1'), kept = digest('2');
  blob(gone, 200 * MB, T0);
  blob(kept, 100 * MB, T0 + 1);
  ASSERT_TRUE(cache_tree::record(root, "gone-key", "https://h/gone.bin", gone, "bin").ok());
  ASSERT_TRUE(cache_tree::record(root, "kept-key", "https://h/kept.bin", kept, "bin").ok());
  // This alias points to a digest that has no blob, and the next file is not valid JSON. Both are
  // dead weight that alias cleanup should drop, but not before a sweep evicts something.
  ASSERT_TRUE(cache_tree::write_alias(cache_tree::key_alias_path(root, "nowhere"), {digest('9'), "bin"}).ok());
  testkit::write_file(root / "alias" / "url" / "broken.json", "{");

  sweep(std::nullopt);  // nothing over budget: every alias stays, even the one leading nowhere
  EXPECT_TRUE(fs::exists(cache_tree::key_alias_path(root, "nowhere")));
  EXPECT_TRUE(fs::exists(root / "alias" / "url" / "broken.json"));

  // 300 MB against a sources budget of about 187.9 MB evicts the older 200 MB blob. That one
  // eviction triggers the alias cleanup, which covers aliases by key and by URL.
  auto r = sweep(cache_tree::CEILING_MIN_BYTES);
  EXPECT_EQ(r.evicted_entries, 1u);
  EXPECT_FALSE(fs::exists(cache_tree::key_alias_path(root, "gone-key")));
  EXPECT_FALSE(fs::exists(cache_tree::url_alias_path(root, "https://h/gone.bin")));
  EXPECT_FALSE(fs::exists(cache_tree::key_alias_path(root, "nowhere")));
  EXPECT_FALSE(fs::exists(root / "alias" / "url" / "broken.json"));
  EXPECT_TRUE(fs::exists(cache_tree::key_alias_path(root, "kept-key")));
  EXPECT_TRUE(fs::exists(cache_tree::url_alias_path(root, "https://h/kept.bin")));
  EXPECT_GT(r.protected_bytes, 0u);  // the alias folder itself is protected
}

TEST_F(Upkeep, ResolvingABlobMovesItToTheEndOfTheOrder) {
  const std::string first = digest('a'), second = digest('b');
  blob(first, 100 * MB, T0);
  blob(second, 100 * MB, T0 + 1);
  ASSERT_TRUE(cache_tree::record(root, "first", "https://h/1", first, "bin").ok());
  // The first blob is built one second older than the second, so it would normally go first. Once
  // resolved it counts as the more recently used, and the 200 MB against about 187.9 MB costs the
  // second blob instead.
  ASSERT_TRUE(cache_tree::resolve(root, "first", "https://h/1"));
  cache_tree::enforce(root, cache_tree::CEILING_MIN_BYTES);
  EXPECT_TRUE(fs::exists(cache_tree::blob_dir(root, first)));
  EXPECT_FALSE(fs::exists(cache_tree::blob_dir(root, second)));
}

TEST_F(Upkeep, ClearingKeepsThePagesNamespacesAndWhatIsNotCache) {
  blob(digest('a'), 10, T0);
  folder_entry(root / "bakes" / "b", 20, T0);
  folder_entry(root / "videos" / "v", 30, T0);
  folder_entry(root / "person-cutouts" / "p", 40, T0);
  folder_entry(root / "sprites" / "s", 50, T0);
  folder_entry(root / "local-originals" / "m", 60, T0);
  testkit::write_file(root / "tmp" / "dl", "1234");
  // Left out of the freed bytes, yet removed together with the tmp folder.
  testkit::write_file(root / "tmp" / ".x.tmp", "not counted");
  testkit::write_file(root / "direct.json", "{}");
  kv_file("perception", "r.json", 70, T0);
  kv_file("analysis-x", "r.json", 80, T0);
  kv_file("web-journal", "j.json", 9, T0);
  kv_file("consent", "c.json", 3, T0);
  kv_file("trimhall", "t.json", 5, T0);
  ASSERT_TRUE(cache_tree::write_alias(root / "alias" / "key" / "k.json", {digest('a'), "bin"}).ok());
  // Measured before clearing, because the length of the alias JSON is not fixed here and the
  // folder will be gone afterwards.
  const std::uint64_t alias_bytes = cache_tree::dir_size_and_mtime(root / "alias").first;

  auto r = cache_tree::cache_clear(data);
  ASSERT_TRUE(r.ok());
  // The perception record is included: being protected from a sweep does not protect it from
  // clearing. The sprites, local originals and direct.json are neither freed nor kept in the
  // report, although they stay on disk.
  EXPECT_EQ(r->freed_bytes, 10u + 20 + 30 + 40 + 4 + 70 + 80 + alias_bytes);
  // The three kept namespaces hold 9 + 3 + 5 bytes. Their names come back sorted, not in the order
  // they were created.
  EXPECT_EQ(r->kept_bytes, 17u);
  EXPECT_EQ(r->kept_namespaces, (std::vector<std::string>{"consent", "trimhall", "web-journal"}));
  EXPECT_EQ(r->to_json().dump(), R"({"freed_bytes":)" + std::to_string(r->freed_bytes) +
                                     R"(,"kept_bytes":17,"kept_namespaces":["consent","trimhall","web-journal"]})");
  for (auto gone : {"blobs", "bakes", "videos", "person-cutouts", "tmp", "alias", "kv/perception", "kv/analysis-x"})
    EXPECT_FALSE(fs::exists(root / gone)) << gone;
  for (auto kept : {"sprites/s", "local-originals/m", "direct.json", "kv/web-journal/j.json"})
    EXPECT_TRUE(fs::exists(root / kept)) << kept;

  // Clearing again must find nothing to free and still report the same 17 kept bytes.
  auto empty = cache_tree::clear(root);
  EXPECT_EQ(empty.freed_bytes, 0u);
  EXPECT_EQ(empty.kept_bytes, 17u);
  // A fresh home has no cache at all, and clearing it must succeed with zeros and an empty list,
  // not null.
  testkit::ScopedHome fresh;
  auto none = cache_tree::cache_clear(*cache::app_data_dir());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->to_json().dump(), R"({"freed_bytes":0,"kept_bytes":0,"kept_namespaces":[]})");
}

TEST_F(Upkeep, LinksOutOfTheCacheAndLinkLoopsAreLeftUntouched) {
  testkit::TempDir outside;
  sized_file(outside / "film" / "master.mov", 400 * MB);
  testkit::write_file(outside / "notes" / "n.txt", "keep me");
  testkit::write_file(outside / "ns" / "e.json", "{}");
  fs::create_directories(root / "blobs" / "ab");
  // The link sits where a blob folder belongs, two characters and then the full 64-character
  // digest, so the sweep meets it as an ordinary entry.
  fs::create_directory_symlink(outside / "film", root / "blobs" / "ab" / ("ab" + std::string(62, '0')));
  fs::create_directory_symlink(outside / "notes", root / "videos");
  fs::create_directories(root / "kv");
  fs::create_directory_symlink(outside / "ns", root / "kv" / "analysis-y");
  folder_entry(root / "bakes" / "b", 1, T0);
  // This link leads back to its own parent folder and the one under sprites leads to the cache
  // root. A walk that followed directory links would keep going round.
  fs::create_directory_symlink(root / "bakes", root / "bakes" / "b" / "loop");
  fs::create_directories(root / "sprites");
  fs::create_directory_symlink(root, root / "sprites" / "up");

  auto status = cache::cache_status(data);
  ASSERT_TRUE(status.ok());
  EXPECT_LT(status->bytes, MB);  // the film behind the link is not the cache's

  auto r = sweep(cache_tree::CEILING_MIN_BYTES);
  EXPECT_EQ(r.evicted_entries, 1u);  // the link, not the film
  // The check looks at the link itself. A plain exists call follows the link and would answer for
  // the folder behind it.
  EXPECT_FALSE(exists_no_follow(root / "blobs" / "ab" / ("ab" + std::string(62, '0'))));
  EXPECT_EQ(fs::file_size(outside / "film" / "master.mov"), 400 * MB);

  cache_tree::clear(root);
  EXPECT_FALSE(exists_no_follow(root / "videos"));
  EXPECT_FALSE(exists_no_follow(root / "kv" / "analysis-y"));
  EXPECT_EQ(testkit::read_file(outside / "notes" / "n.txt"), "keep me");
  EXPECT_TRUE(fs::exists(outside / "ns" / "e.json"));
  EXPECT_TRUE(fs::exists(outside / "film" / "master.mov"));
  EXPECT_TRUE(fs::is_directory(root));
}

// A link planted where one of the cache's folders belongs leads to the person's own files:
// neither the status nor a sweep may reach them, and the sweep takes the link away.
TEST_F(Upkeep, ALinkInPlaceOfAnyCacheFolderIsNeverFollowed) {
  // The places cover each depth at which the cache expects a folder: top-level folders,
  // namespaces, the two-character blob level and single entries. Each step that opens a folder has
  // to check for a link by itself.
  const char* const places[] = {"tmp",
                                "sources",
                                "bakes",
                                "videos",
                                "blobs",
                                "alias",
                                "kv",
                                "kv/analysis-x",
                                "kv/consent",
                                "blobs/ab",
                                "blobs/ab/"
                                "abababababababababababababababababababababababababababababababab",
                                "bakes/b1",
                                "videos/v1",
                                "sources/1111111111111111"};
  for (const char* place : places) {
    SCOPED_TRACE(place);
    testkit::TempDir outside;
    // Old, big and abandoned-looking: everything a sweep would take if it got there.
    const fs::path film = outside / "old" / "source.bin";
    sized_file(film, 400 * MB);
    set_mtime(film, T0 - 100'000);
    sized_file(outside / "old" / ".half.tmp", 10);
    set_mtime(outside / "old" / ".half.tmp", T0 - 100'000);
    sized_file(outside / ".x.json.1.0000000000000000.tmp", 10);
    set_mtime(outside / ".x.json.1.0000000000000000.tmp", T0 - 100'000);
    sized_file(outside / "e.json", 300 * MB);
    set_mtime(outside / "e.json", T0 - 100'000);
    fs::create_directories(outside / "empty");
    // Set last, because creating files inside the folder renews the folder's own time.
    set_mtime(outside / "old", T0 - 100'000);

    const fs::path link = root / place;
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(outside.path(), link);

    auto status = cache::cache_status(data);
    ASSERT_TRUE(status.ok());
    EXPECT_LT(status->bytes, MB);
    for (const auto& row : status->classes) EXPECT_LT(row.bytes, MB) << row.cls;

    // A request of 0 is clamped to the 256 MiB minimum, which either the 400 MB film or the 300 MB
    // file would exceed if it were counted.
    auto r = cache_tree::cache_enforce_limit(data, 0);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_LT(r->freed_bytes, MB);
    EXPECT_EQ(fs::file_size(film), 400 * MB);
    EXPECT_EQ(fs::file_size(outside / "e.json"), 300 * MB);
    EXPECT_TRUE(fs::exists(outside / "old" / ".half.tmp"));
    EXPECT_TRUE(fs::exists(outside / ".x.json.1.0000000000000000.tmp"));
    EXPECT_TRUE(fs::is_directory(outside / "empty"));
    EXPECT_FALSE(exists_no_follow(link));  // the link itself goes

    // The next place may lie below this one, as kv/analysis-x does below kv, so each round starts
    // from an empty root. Removing a tree deletes a link without entering its target.
    fs::remove_all(root);
    fs::create_directories(root);
  }
}

TEST(LaunchCachePass, DoesNothingWithoutACacheAndMigratesThenSweepsWithOne) {
  testkit::ScopedHome home;
  const fs::path data = *cache::app_data_dir();
  // With no cache present the pass must not create one, which the check on the bare path confirms.
  cache_tree::launch_cache_pass(data);
  EXPECT_FALSE(fs::exists(cache::cache_root_path(data)));

  const fs::path root = *cache::cache_root(data);
  // Two entries of the older layout with the same three bytes. Migration folds them into one,
  // which is where the logged count of 1 and the 3 reclaimed bytes come from.
  testkit::write_file(root / "sources" / "1111111111111111" / "source.mp3", "dup");
  testkit::write_file(root / "sources" / "2222222222222222" / "source.mp3", "dup");
  testkit::TempDir logs;
  ASSERT_TRUE(core::open_log_file(logs / "Marlow.log"));
  cache_tree::launch_cache_pass(data);
  // Log lines may still be buffered, so they are flushed before the file is read.
  core::flush_log();
  EXPECT_TRUE(fs::exists(root / "alias" / ".migrated-v1"));
  EXPECT_FALSE(fs::exists(root / "sources"));
  EXPECT_NE(testkit::read_file(logs / "Marlow.log")
                .find("[marlow_desktop_lib][INFO] cache: folded 1 duplicate source entries, reclaimed 3 bytes"),
            std::string::npos);
}

TEST(EnforceAfterPass, SweepsInTheBackground) {
  testkit::ScopedHome home;
  const fs::path data = *cache::app_data_dir();
  cache_tree::enforce_after_pass(data);  // no cache: nothing starts, nothing is made
  EXPECT_FALSE(fs::exists(cache::cache_root_path(data)));

  const fs::path root = *cache::cache_root(data);
  const fs::path old_blob = cache_tree::blob_dir(root, std::string(64, 'a'));
  const fs::path new_blob = cache_tree::blob_dir(root, std::string(64, 'b'));
  // Together 4 GiB, which is below the 5 GiB default ceiling but above the sources budget of
  // 3,758,096,384 bytes (3.5 GiB). One blob must go, and the time set below makes it the old one.
  cache_test::CacheFixture::sized_file(old_blob / "source.bin", 2 * GIB);
  cache_test::CacheFixture::sized_file(new_blob / "source.bin", 2 * GIB);
  cache_test::CacheFixture::set_mtime(old_blob / "source.bin", T0);
  cache_tree::enforce_after_pass(data);
  // The sweep runs on another thread, so its result is polled every 10 ms for up to about 30
  // seconds. The loop ends early once the blob is gone, and a timeout shows up as a failed check
  // below.
  for (int i = 0; i < 3000 && fs::exists(old_blob); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(old_blob));
  EXPECT_TRUE(fs::exists(new_blob));
}
