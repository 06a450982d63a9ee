/*
 * Exercises the content store, in which a file lives once under the SHA-256 digest of its bytes
 * and small alias files lead to it from a key or an address. The usual path is download,
 * adopt_file to move the bytes under their digest, record to write both aliases, and later
 * resolve, which tries the key first and the address second. The remaining tests bring the older
 * layout, one folder per key under sources, into the store, either for a single key or for all
 * folders in one pass guarded by a marker file. State is checked through the files on disk, and
 * the .accessed marker's time shows whether a blob was used.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "cache/cache.hpp"
#include "cache/cache_tree.hpp"
#include "cache_fixture.hpp"
#include "core/hashing.hpp"

using namespace marlow;
namespace fs = std::filesystem;
using cache_tree::Alias;
using cache_tree::Via;

namespace {

// Adds the steps of a fetch to the cache fixture, so that tests can begin from a stored blob with
// its aliases or carry out the steps one at a time.
class BlobStore : public cache_test::CacheFixture {
 protected:
  // A finished download holding `bytes`, and its digest.
  std::pair<fs::path, std::string> download(const std::string& bytes) {
    // The counter gives every download its own name, so two downloads with equal bytes are still
    // two files.
    fs::path p = root / "tmp" / ("dl-" + std::to_string(++downloads_));
    testkit::write_file(p, bytes);
    return {p, core::sha256_hex(bytes)};
  }
  // Fetch as the sound fetch does: adopt and record.
  std::string fetched(const std::string& key, const std::string& url, const std::string& bytes,
                      const std::string& ext) {
    // The checks here do not stop the test, because gtest's stopping ones work only in functions
    // that return nothing.
    auto [file, digest] = download(bytes);
    auto adopted = cache_tree::adopt_file(root, file, digest, ext);
    EXPECT_TRUE(adopted.ok()) << adopted.error();
    EXPECT_TRUE(cache_tree::record(root, key, url, digest, ext).ok());
    return digest;
  }
  // Sets a time far in the past, one million seconds after 1970. Any later touch then gives a
  // greater time, and the tests need no waiting.
  void age(const fs::path& p) { set_mtime(p, 1'000'000); }
  int downloads_ = 0;
};

}  // namespace

TEST(BlobLayout, ShardsByTheFirstTwoCharacters) {
  const std::string d(64, 'c');
  // "ab" and 62 more characters make a full 64-character digest, stored under the shard ab.
  EXPECT_EQ(cache_tree::blob_dir("/c", "ab" + d.substr(2)), fs::path("/c/blobs/ab") / ("ab" + d.substr(2)));
  // A name too short for two characters goes to shard 00. So does one whose second character takes
  // several bytes, since cutting after two bytes would split it.
  EXPECT_EQ(cache_tree::blob_dir("/c", "f"), fs::path("/c/blobs/00/f"));
  EXPECT_EQ(cache_tree::blob_dir("/c", "a\xc3\xa9"), fs::path("/c/blobs/00/a\xc3\xa9"));
  EXPECT_EQ(cache_tree::blob_file("/c", "f", "m4a"), fs::path("/c/blobs/00/f/source.m4a"));
  // An empty extension keeps the dot, so the file is "source." and still starts with the usual
  // prefix.
  EXPECT_EQ(cache_tree::blob_file("/c", "f", ""), fs::path("/c/blobs/00/f/source."));
}

TEST(UrlIdentity, KeepsSchemeHostPortAndPathOnly) {
  // Login, query and fragment are dropped, the scheme and host are lowered, and a default port
  // such as 443 for https is removed while 8080 stays. A missing path becomes a slash. Text that
  // is not an address is returned unchanged, so it can still serve as an identity.
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:pw@CDN.Example.com/a/b.mp3?sig=1#t", "https://cdn.example.com/a/b.mp3"},
      {"HTTPS://cdn.example.com:443/a", "https://cdn.example.com/a"},
      {"http://cdn.example.com:8080/a", "http://cdn.example.com:8080/a"},
      {"https://cdn.example.com", "https://cdn.example.com/"},
      {"not an address", "not an address"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cache_tree::url_identity(in), out) << in;
  // Host case, default port, query and fragment make no difference, so both spellings share one
  // alias file.
  EXPECT_EQ(cache_tree::url_alias_path("/c", "https://CDN.example.com/a?x"),
            cache_tree::url_alias_path("/c", "https://cdn.example.com:443/a#y"));
}

TEST_F(BlobStore, AdoptionStoresContentOnceAndMarksUse) {
  auto [first, digest] = download("same bytes");
  auto a = cache_tree::adopt_file(root, first, digest, "mp3");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_TRUE(a->fresh);
  EXPECT_EQ(a->blob_file, cache_tree::blob_file(root, digest, "mp3"));
  EXPECT_EQ(testkit::read_file(a->blob_file), "same bytes");
  // Adoption takes the download over; nothing is left at its old place.
  EXPECT_FALSE(fs::exists(first));
  const fs::path marker = cache_tree::blob_dir(root, digest) / ".accessed";
  ASSERT_TRUE(fs::exists(marker));

  // Puts the marker's time back, so that the second adoption has to be what moves it forward.
  age(marker);
  auto [second, again] = download("same bytes");
  auto b = cache_tree::adopt_file(root, second, again, "mp3");
  ASSERT_TRUE(b.ok());
  // The content is already stored, so the second download is simply removed and the existing blob
  // is marked as used.
  EXPECT_FALSE(b->fresh);
  EXPECT_FALSE(fs::exists(second));
  EXPECT_GT(mtime_of(marker), 1'000'000);

  // Another extension of the same content is a second file in the same folder.
  auto [third, same] = download("same bytes");
  // Freshness is judged per file and not per digest: source.wav is new although source.mp3 with
  // the same bytes is already there.
  auto c = cache_tree::adopt_file(root, third, same, "wav");
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->fresh);
  EXPECT_EQ(c->blob_file.parent_path(), a->blob_file.parent_path());
}

TEST_F(BlobStore, AnEmptyStoredFileIsReplaced) {
  auto [file, digest] = download("content");
  // A file of no bytes under the blob's name must not pass for stored content; otherwise the real
  // download would be thrown away as a duplicate.
  sized_file(cache_tree::blob_file(root, digest, "ogg"), 0);
  auto a = cache_tree::adopt_file(root, file, digest, "ogg");
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->fresh);
  EXPECT_EQ(testkit::read_file(a->blob_file), "content");
}

namespace {

// A folder on a second volume (tmpfs), so that renames from it into the cache fail.
class OtherVolume {
 public:
  // The template is an array because mkdtemp writes the final name into it. If /dev/shm is missing
  // or the folder cannot be made, path_ stays empty and the tests take that as the sign to skip.
  OtherVolume() {
    char tmpl[] = "/dev/shm/marlow-test-XXXXXX";
    if (fs::is_directory("/dev/shm") && ::mkdtemp(tmpl)) path_ = tmpl;
  }
  ~OtherVolume() {
    // Errors go into ec, since an exception leaving a destructor would end the whole test program.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

TEST_F(BlobStore, AcrossVolumesTheContentIsCopiedWhole) {
  OtherVolume other;
  if (other.path().empty()) GTEST_SKIP() << "no second volume to copy from";
  // 3 x 1024 x 1024 bytes, so a copy that stops partway is caught by the comparison below.
  const std::string bytes(3 << 20, 'v');
  testkit::write_file(other.path() / "done.bin", bytes);
  auto a = cache_tree::adopt_file(root, other.path() / "done.bin", core::sha256_hex(bytes), "bin");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_TRUE(a->fresh);
  EXPECT_EQ(testkit::read_file(a->blob_file), bytes);
  // A copy, unlike a rename, leaves the original behind, so adoption has to remove it as a
  // separate step.
  EXPECT_FALSE(fs::exists(other.path() / "done.bin"));
}

TEST_F(BlobStore, AFailedCopyLeavesNothingUnderTheContentsName) {
  OtherVolume other;
  if (other.path().empty()) GTEST_SKIP() << "no second volume to copy from";
  // A folder on another volume can neither be renamed into the cache nor read as bytes.
  const fs::path finished = other.path() / "not-a-file";
  fs::create_directories(finished);
  const std::string digest(64, 'e');
  auto a = cache_tree::adopt_file(root, finished, digest, "mp3");
  ASSERT_FALSE(a.ok());
  // The error names the copy and not the rename: the rename's failure only leads on to the copy,
  // whose error is the one reported.
  EXPECT_EQ(a.error(), "copy into blob " + cache_tree::blob_file(root, digest, "mp3").string() + ": Is a directory");
  // After a failure the caller still has its finished download.
  EXPECT_TRUE(fs::is_directory(finished));
  // The digest's folder was made, but it holds neither a partial file nor a temporary one.
  // Anything left under the blob's name could later be taken for the content.
  EXPECT_TRUE(fs::is_empty(cache_tree::blob_dir(root, digest)));
}

TEST_F(BlobStore, HashingNamesTheFailure) {
  auto [file, digest] = download("abc");
  EXPECT_EQ(*cache_tree::sha256_file(file), digest);
  auto missing = cache_tree::sha256_file(root / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "open " + (root / "none").string() + ": No such file or directory");
  // A folder can be opened but not read, so this error starts with read where the missing file's
  // starts with open.
  auto folder = cache_tree::sha256_file(root);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().rfind("read ", 0), 0u) << folder.error();
}

TEST_F(BlobStore, AliasFilesKeepTheirKeyOrderAndReadStrictly) {
  const std::string d(64, 'a');
  const fs::path p = root / "alias" / "key" / "x.json";
  ASSERT_TRUE(cache_tree::write_alias(p, Alias{d, "mp3", "k1", "https://h/p"}).ok());
  // The text is compared byte for byte, which fixes the order of the fields as well as their
  // values.
  EXPECT_EQ(testkit::read_file(p), R"({"digest":")" + d + R"(","ext":"mp3","key":"k1","url_id":"https://h/p"})");
  EXPECT_EQ(cache_tree::read_alias(p), (Alias{d, "mp3", "k1", "https://h/p"}));

  // Digest and extension become parts of a path, so slashes, dots leading upwards, a zero
  // character, capital letters in the digest and an empty digest all make the alias invalid. The
  // known fields may appear only once, even with equal values, while unknown members are ignored
  // along with repeats inside them. A null key or url_id counts as absent, but a null ext is an
  // error. Nesting 10,000 levels deep is refused even in an ignored member, yet a key of 1,048,576
  // characters is accepted.
  const std::pair<std::string, std::optional<Alias>> cases[] = {
      {R"({"digest":")" + d + R"(","ext":"wav"})", Alias{d, "wav", std::nullopt, std::nullopt}},
      {R"({"ext":"wav","other":1,"digest":")" + d + R"("})", Alias{d, "wav", std::nullopt, std::nullopt}},
      {R"({"digest":")" + d + R"("})", std::nullopt},
      {R"({"digest":")" + d + R"(","ext":"wav","ext":"mp3"})", std::nullopt},
      {R"({"digest":"../../../../x","ext":"wav"})", std::nullopt},
      {R"({"digest":")" + d + R"(","ext":"/../../x"})", std::nullopt},
      {R"({"digest":")" + d + R"(","ext":"wav","key":5})", std::nullopt},
      {"garbage", std::nullopt},
      {"", std::nullopt},
      {R"({"digest":")" + d + R"(","ext":"wav")", std::nullopt},
      {R"([")" + d + R"(","wav"])", std::nullopt},
      {R"({"x":)" + std::string(10'000, '[') + std::string(10'000, ']') + R"(,"digest":")" + d + R"(","ext":"wav"})",
       std::nullopt},
      {R"({"digest":5,"ext":"wav"})", std::nullopt},
      {R"({"digest":1e400,"ext":"wav"})", std::nullopt},
      {R"({"digest":")" + d + R"(","ext":null})", std::nullopt},
      {R"({"digest":")" + d + R"(","ext":"wav","url_id":["u"]})", std::nullopt},
      {R"({"digest":")" + std::string(64, 'A') + R"(","ext":"wav"})", std::nullopt},
      {R"({"digest":"","ext":"wav"})", std::nullopt},
      {R"({"digest":")" + d + R"(","ext":"w\u0000av"})", std::nullopt},
      {R"({"digest":")" + d + R"(","ext":"wav","key":null,"url_id":null})",
       Alias{d, "wav", std::nullopt, std::nullopt}},
      {R"({"digest":")" + d + R"(","ext":"wav","key":")" + std::string(1 << 20, 'k') + R"("})",
       Alias{d, "wav", std::string(1 << 20, 'k'), std::nullopt}},
      {R"({"digest":")" + d + R"(","ext":"wav","more":{"a":1,"a":2}})", Alias{d, "wav", std::nullopt, std::nullopt}},
      {R"({"digest":")" + d + R"(","digest":")" + d + R"(","ext":"wav"})", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    testkit::write_file(p, text);
    // Only the first 100 characters are printed, because some rows are very long.
    EXPECT_EQ(cache_tree::read_alias(p), want) << text.substr(0, 100);
  }
  EXPECT_EQ(cache_tree::read_alias(root / "alias" / "none.json"), std::nullopt);
  // A folder or a FIFO where the alias is kept: no alias, never waited on.
  fs::remove(p);
  fs::create_directories(p);
  EXPECT_EQ(cache_tree::read_alias(p), std::nullopt);
  fs::remove(p);
  // No process writes to this FIFO, so a plain open for reading would hang here.
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  EXPECT_EQ(cache_tree::read_alias(p), std::nullopt);
}

TEST_F(BlobStore, ResolveFindsByKeyThenAddressAndRepairsTheKeyAlias) {
  const std::string url = "https://cdn.example.com/music/theme.mp3?sig=abc";
  const std::string digest = fetched("theme", url, "theme music", "mp3");
  auto r = cache_tree::resolve(root, "theme", url);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->via, Via::Key);
  EXPECT_EQ(r->digest, digest);
  // "theme music" is 11 bytes long.
  EXPECT_EQ(r->bytes, 11u);
  EXPECT_EQ(r->path, cache_tree::blob_file(root, digest, "mp3"));

  // Another key, the same address (signature changed): found through the URL alias, and the
  // key alias is written so that the next lookup goes by key.
  r = cache_tree::resolve(root, "theme-v2", "https://CDN.example.com/music/theme.mp3?sig=new");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->via, Via::Url);
  // The repaired alias holds the key that was asked for and the address without its signature, not
  // the entry of the first key.
  EXPECT_EQ(cache_tree::read_alias(cache_tree::key_alias_path(root, "theme-v2")),
            (Alias{digest, "mp3", "theme-v2", "https://cdn.example.com/music/theme.mp3"}));
  // An address that was never recorded does no harm, because the key alias written a moment ago is
  // tried first.
  EXPECT_EQ(cache_tree::resolve(root, "theme-v2", "https://elsewhere/")->via, Via::Key);
  EXPECT_EQ(cache_tree::via_name(Via::Url), "url");
}

TEST_F(BlobStore, ResolveDropsAliasesWhoseBlobIsGone) {
  const std::string url_a = "https://cdn.example.com/a.wav", url_b = "https://cdn.example.com/b.wav";
  const std::string d1 = fetched("one", url_a, "shared bytes", "wav");
  fetched("two", url_b, "shared bytes", "wav");  // same content, one blob, two key aliases
  // Two keys and two addresses, but a single digest folder in the shard.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "blobs" / d1.substr(0, 2)), fs::directory_iterator()), 1);

  // The key alias of "one" now points at a vanished blob; the URL alias of b still leads to
  // a present copy of the same content under another extension.
  ASSERT_TRUE(cache_tree::write_alias(cache_tree::key_alias_path(root, "one"), Alias{d1, "gone", "one", url_a}).ok());
  auto r = cache_tree::resolve(root, "one", url_b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->via, Via::Url);
  // The stale key alias has been rewritten from the URL alias, so it now names the wav file that
  // is really there.
  EXPECT_EQ(cache_tree::read_alias(cache_tree::key_alias_path(root, "one"))->ext, "wav");

  fs::remove_all(cache_tree::blob_dir(root, d1));
  // Both ways now lead to a removed blob. The lookup misses and deletes both aliases on the way,
  // so later lookups do not follow them again.
  EXPECT_FALSE(cache_tree::resolve(root, "two", url_b));
  EXPECT_FALSE(fs::exists(cache_tree::key_alias_path(root, "two")));
  EXPECT_FALSE(fs::exists(cache_tree::url_alias_path(root, url_b)));
}

TEST_F(BlobStore, AMissDoesNotMarkAnything) {
  const std::string digest = fetched("k", "https://h/x.mp3", "x", "mp3");
  const fs::path marker = cache_tree::blob_dir(root, digest) / ".accessed";
  age(marker);
  testkit::write_file(cache_tree::key_alias_path(root, "bad"), "{not an alias");
  EXPECT_FALSE(cache_tree::resolve(root, "bad", "https://h/other.mp3"));
  EXPECT_TRUE(fs::exists(cache_tree::key_alias_path(root, "bad")));  // unreadable: left alone
  // The failed lookup left the time where age put it. Only a hit, as below, may move it; otherwise
  // misses would make blobs look recently used.
  EXPECT_EQ(mtime_of(marker), 1'000'000);
  ASSERT_TRUE(cache_tree::resolve(root, "k", "https://h/x.mp3"));
  EXPECT_GT(mtime_of(marker), 1'000'000);
}

TEST_F(BlobStore, LegacySourceFileSkipsEmptyFilesAndStripsThePrefix) {
  const fs::path legacy = root / "sources" / "abcd";
  // The empty source.wav is passed over as if it were not there, so the folder has no source until
  // the next file is written.
  sized_file(legacy / "source.wav", 0);
  EXPECT_FALSE(cache_tree::legacy_source_file(legacy));
  // The doubled prefix is stripped completely: source.source.mp3 gives mp3 and not source.mp3.
  testkit::write_file(legacy / "source.source.mp3", "m");
  auto found = cache_tree::legacy_source_file(legacy);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->second, "mp3");
  fs::remove(legacy / "source.source.mp3");
  testkit::write_file(legacy / "source.", "m");
  // A bare "source." is a valid source with an empty extension, which is different from finding
  // none.
  EXPECT_EQ(cache_tree::legacy_source_file(legacy)->second, "");
  EXPECT_FALSE(cache_tree::legacy_source_file(root / "sources" / "none"));
}

TEST_F(BlobStore, AdoptLegacyTakesOverOneKeysFolder) {
  // The older layout names a folder by the key's hash, which is how adopt_legacy finds it from the
  // key alone.
  const fs::path legacy = root / "sources" / cache::hash_key("old-key");
  testkit::write_file(legacy / "source.m4a", "legacy audio");
  testkit::write_file(legacy / "peaks-512.json", "[1]");
  testkit::write_file(legacy / "peaks-64.json", "[legacy]");
  const std::string digest = core::sha256_hex("legacy audio");
  // The blob already has its own peaks-64.json. Files that come along with the audio must fill
  // gaps without replacing what is stored, so this one stays [blob] while peaks-512.json is moved
  // in.
  testkit::write_file(cache_tree::blob_dir(root, digest) / "peaks-64.json", "[blob]");

  auto r = cache_tree::adopt_legacy(root, "old-key", "https://h/old.m4a");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->via, Via::Legacy);
  EXPECT_EQ(r->bytes, 12u);
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(testkit::read_file(cache_tree::blob_dir(root, digest) / "peaks-512.json"), "[1]");
  EXPECT_EQ(testkit::read_file(cache_tree::blob_dir(root, digest) / "peaks-64.json"), "[blob]");
  // Adoption also wrote the key alias, so the next lookup no longer needs the older layout.
  EXPECT_EQ(cache_tree::resolve(root, "old-key", "https://h/old.m4a")->via, Via::Key);
  EXPECT_FALSE(cache_tree::adopt_legacy(root, "never", "https://h/never"));
}

TEST_F(BlobStore, MigrationMovesAndFoldsTheOlderLayoutOnce) {
  testkit::write_file(root / "sources" / "1111111111111111" / "source.mp3", "dup");
  testkit::write_file(root / "sources" / "1111111111111111" / "peaks-100.json", "[]");
  testkit::write_file(root / "sources" / "2222222222222222" / "source.mp3", "dup");
  const std::string digest = core::sha256_hex("dup");

  auto rep = cache_tree::migrate_once(root);
  EXPECT_FALSE(rep.already_done);
  // Two folders of 3 bytes each: 6 bytes seen, 3 moved as the first copy and 3 folded as the
  // duplicate. Moved and folded add up to what was seen.
  EXPECT_EQ(rep.scanned, 2u);
  EXPECT_EQ(rep.moved, 1u);
  EXPECT_EQ(rep.folded, 1u);
  EXPECT_EQ(rep.bytes_seen, 6u);
  EXPECT_EQ(rep.bytes_moved, 3u);
  EXPECT_EQ(rep.bytes_folded, 3u);
  EXPECT_FALSE(fs::exists(root / "sources"));
  EXPECT_EQ(testkit::read_file(root / "alias" / ".migrated-v1"), "v1");
  // The folder name is the key's hash and becomes the alias name as it stands. The key and the
  // address cannot be recovered from it, so those two fields are left out.
  EXPECT_EQ(testkit::read_file(root / "alias" / "key" / "1111111111111111.json"),
            R"({"digest":")" + digest + R"(","ext":"mp3"})");
  EXPECT_EQ(cache_tree::read_alias(root / "alias" / "key" / "2222222222222222.json")->digest, digest);
  EXPECT_TRUE(fs::exists(cache_tree::blob_dir(root, digest) / "peaks-100.json"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "blobs"), fs::directory_iterator()), 1);

  testkit::write_file(root / "sources" / "3333333333333333" / "source.mp3", "new");
  // The marker alone decides: a folder that turns up afterwards is neither scanned nor touched.
  EXPECT_TRUE(cache_tree::migrate_once(root).already_done);
  EXPECT_TRUE(fs::exists(root / "sources" / "3333333333333333" / "source.mp3"));
}

TEST_F(BlobStore, MigrationLeavesFoldersWithoutSourceAndLinksOutOfTheCache) {
  testkit::write_file(root / "sources" / "4444444444444444" / "peaks-10.json", "[]");
  testkit::TempDir outside;
  testkit::write_file(outside / "mine" / "source.mov", "the user's own film");
  // This older entry is only a link to a folder outside the cache. Moving its file into the store
  // would take away the user's original.
  fs::create_directory_symlink(outside / "mine", root / "sources" / "5555555555555555");

  auto rep = cache_tree::migrate_once(root);
  // Both entries are counted as scanned, but neither is moved or folded.
  EXPECT_EQ(rep.scanned, 2u);
  EXPECT_EQ(rep.moved + rep.folded, 0u);
  EXPECT_TRUE(fs::exists(root / "sources" / "4444444444444444" / "peaks-10.json"));
  EXPECT_EQ(testkit::read_file(outside / "mine" / "source.mov"), "the user's own film");
  // Entries left in place do not hold back the marker, so they are not scanned again at the next
  // start.
  EXPECT_TRUE(fs::exists(root / "alias" / ".migrated-v1"));
  EXPECT_FALSE(cache_tree::adopt_legacy(root, "any", "https://h/x"));
}

// The first run reports already_done as false even with nothing to do; the marker it writes is
// what makes later runs stop at once.
TEST_F(BlobStore, MigrationWithoutOlderLayoutOnlyWritesTheMarker) {
  auto rep = cache_tree::migrate_once(root);
  EXPECT_EQ(rep.scanned, 0u);
  EXPECT_FALSE(rep.already_done);
  EXPECT_EQ(testkit::read_file(root / "alias" / ".migrated-v1"), "v1");
}
