/*
 * Exercises the lower layers of the cache on a real file system: whole-file replacement, key
 * hashing, extension guessing, size measuring, tree removal and reading files for a page. Tests
 * that need a cache on disk run on CacheFixture, which gives them a fresh home with its data and
 * root paths; MediaPathRule adds a set of files and symbolic links on both sides of the cache
 * border. Reads go through two checks in turn, first the media rule for the calling window and
 * page, then containment in the cache, and the expected error text tells which of them refused.
 * Error texts are compared literally, apart from the parts that are random or come from the
 * system.
 */
#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "cache/cache.hpp"
#include "cache/cache_tree.hpp"
#include "cache/cache_status.hpp"
#include "cache_fixture.hpp"
#include "core/encoding.hpp"
#include "core/hashing.hpp"

using namespace marlow;
namespace fs = std::filesystem;
using cache_test::CacheFixture;

// The temporary file has to be in the target's own folder, because a rename replaces a file in one
// step only within a single file system.
TEST(TmpBeside, NamesADottedSiblingWithPidAndSixteenHexDigits) {
  const std::string pid = std::to_string(::getpid());
  struct Case {
    fs::path target;
    fs::path folder;
    std::string name;
  };
  // A trailing slash is ignored, so /data/sub/ is treated as sub in /data. Targets without a
  // usable name, namely the root, a path ending in two dots and a name that is not valid UTF-8,
  // fall back to cache.tmp.
  const Case cases[] = {
      {"/data/records.json", "/data", "records.json"},
      {"records.json", "", "records.json"},
      {"/data/sub/", "/data", "sub"},
      {"/", "", "cache.tmp"},
      {"/data/..", "/data", "cache.tmp"},
      {fs::path("/data") / std::string("bad\xff.json"), "/data", "cache.tmp"},
  };
  for (const auto& c : cases) {
    fs::path tmp = cache::tmp_beside(c.target);
    EXPECT_EQ(tmp.parent_path(), c.folder) << c.target;
    // For records.json this expects a dot, the name, the process id, sixteen hex digits and .tmp,
    // joined by dots. The dots in the name are escaped, as a bare one would match any character
    // and let a wrong name through.
    const std::regex shape("\\." + std::regex_replace(c.name, std::regex("\\."), "\\.") + "\\." + pid +
                           "\\.[0-9a-f]{16}\\.tmp");
    EXPECT_TRUE(std::regex_match(tmp.filename().string(), shape)) << c.target << " -> " << tmp;
  }
  // Two calls for one target in one process must differ, or two simultaneous writers would share a
  // temporary file.
  EXPECT_NE(cache::tmp_beside("/data/a.json"), cache::tmp_beside("/data/a.json"));
}

TEST_F(CacheFixture, AtomicWriteCreatesTheFolderChainAndReplacesWhole) {
  const fs::path target = root / "deep" / "er" / "doc.json";
  ASSERT_TRUE(cache::atomic_write(target, "{\"a\":1}").ok());
  EXPECT_EQ(testkit::read_file(target), "{\"a\":1}");
  // The second text is shorter than the first, two bytes after seven, so writing over the old file
  // without replacing it would leave a tail behind and fail the comparison.
  ASSERT_TRUE(cache::atomic_write(target, "{}", {.sync_folder = true}).ok());
  EXPECT_EQ(testkit::read_file(target), "{}");
  // Exactly one entry in the folder: the document, with no temporary file left from either write.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(CacheFixture, AtomicWriteKeepsASecretsModeFromTheStart) {
  const fs::path target = root / "secret.json";
  ASSERT_TRUE(cache::atomic_write(target, "s", {.mode = 0600}).ok());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CacheFixture, AtomicWriteFailuresLeaveTheTargetAndNoTemporaryFile) {
  // Neither the root nor an empty path has a parent folder to hold the temporary file, so the
  // write is refused before anything is created.
  auto r = cache::atomic_write("/", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "atomic_write: no parent");
  EXPECT_EQ(cache::atomic_write("", "x").error(), "atomic_write: no parent");

  // The parent is a file: the folder cannot be made.
  testkit::write_file(root / "plain", "p");
  r = cache::atomic_write(root / "plain" / "doc.json", "x");
  ASSERT_FALSE(r.ok());
  // Only the start of the message is compared, because the rest is the system's own wording.
  EXPECT_EQ(r.error().rfind("mkdir " + (root / "plain").string() + ": ", 0), 0u) << r.error();

  // The target is a folder: the rename fails and the temporary file goes.
  fs::create_directories(root / "dir.json" / "inside");
  r = cache::atomic_write(root / "dir.json", "x");
  ASSERT_FALSE(r.ok());
  // The temporary name has a random part, so the message is checked in two pieces, before and
  // after it.
  EXPECT_EQ(r.error().rfind("rename " + root.string() + "/.dir.json.", 0), 0u) << r.error();
  EXPECT_NE(r.error().find(".tmp -> " + (root / "dir.json").string() + ": "), std::string::npos) << r.error();
  for (const auto& e : fs::directory_iterator(root)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// Eight bytes at two hex digits each give sixteen characters whatever the key's length, which
// keeps file names short even for the 1000-character key below.
TEST(HashKey, FirstEightBytesOfSha256InHex) {
  EXPECT_EQ(cache::hash_key("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(cache::hash_key(""), "e3b0c44298fc1c14");
  // A key with accents is hashed as its UTF-8 bytes, with no conversion first.
  EXPECT_EQ(cache::hash_key("\xc3\xa9t\xc3\xa9"), core::sha256_hex("\xc3\xa9t\xc3\xa9").substr(0, 16));
  for (const std::string& key : {std::string("a"), std::string("web-journal"), std::string(1000, 'k')})
    EXPECT_EQ(cache::hash_key(key).size(), 16u);
}

TEST(SafeExtensionFromUrl, TakesUpToEightLowerAlnumFromTheLastSegment) {
  // Query and fragment are cut off before the last dot is looked for, so a.tar.gz?x=1.wav#f.ogg
  // gives gz. Characters other than letters and digits are dropped, not decoded: m4a%20 becomes
  // m4a20. Eleven letters are cut to eight, and when nothing usable is left, or the text is no
  // address with a path, the answer is bin.
  const std::pair<const char*, const char*> cases[] = {
      {"https://cdn.example.com/audio/Track.MP3", "mp3"},
      {"https://cdn.example.com/a.tar.gz?x=1.wav#f.ogg", "gz"},
      {"https://cdn.example.com/.hidden", "hidden"},
      {"https://cdn.example.com/clip.abcdefghijk", "abcdefgh"},
      {"https://cdn.example.com/take.m4a%20", "m4a20"},
      {"https://cdn.example.com/noext", "bin"},
      {"https://cdn.example.com/ends.", "bin"},
      {"https://cdn.example.com/folder.d/", "bin"},
      {"https://cdn.example.com/x.--", "bin"},
      {"mailto:someone@example.com.wav", "bin"},
      {"not a url.mp3", "bin"},
      {"", "bin"},
  };
  for (const auto& [url, ext] : cases) EXPECT_EQ(cache::safe_extension_from_url(url), ext) << url;
}

// Plants one file in each kind of place the rule tells apart: media folders, the key-value and
// temporary folders, the cache root itself, and a folder outside. Symbolic links then cross the
// border in both directions.
class MediaPathRule : public CacheFixture {
 protected:
  void SetUp() override {
    // Must come first: it sets root, and every path below is built on it.
    CacheFixture::SetUp();
    testkit::write_file(root / "blobs" / "ab" / "abcd" / "source.mp3", "m");
    testkit::write_file(root / "videos" / "v1" / "thumb.jpg", "j");
    testkit::write_file(root / "kv" / "perception" / "r.json", "{}");
    testkit::write_file(root / "tmp" / "part", "p");
    testkit::write_file(root / "direct.bin", "d");
    testkit::write_file(outside / "user.mov", "u");
    // Three links: one from a media folder to an outside file, one that stays among the blobs, and
    // one from outside into the cache. Together they show that the resolved target decides and not
    // the place of the link.
    fs::create_symlink(outside / "user.mov", root / "blobs" / "ab" / "abcd" / "escape.mov");
    fs::create_symlink(root / "blobs" / "ab" / "abcd" / "source.mp3", root / "blobs" / "ab" / "alias.mp3");
    fs::create_symlink(root / "blobs" / "ab" / "abcd" / "source.mp3", outside / "into-cache.mp3");
  }
  // Asks the rule about one path, by default as the main window with no page address. It also
  // checks that a refusal carries the one fixed message, so the answer does not reveal whether the
  // path was missing, outside or of the wrong kind.
  bool allowed(const fs::path& p, std::string_view label = "main", std::string_view page = "") {
    auto r = cache::main_window_media_path(data, {std::string(label), std::string(page)}, p);
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "not a cached media file");
    }
    return r.ok();
  }
  // Members are constructed before SetUp runs, so this folder already exists when SetUp writes
  // into it.
  testkit::TempDir outside;
};

TEST_F(MediaPathRule, MainWindowMayNameOnlyMediaInsideTheCache) {
  const fs::path blob = root / "blobs" / "ab" / "abcd" / "source.mp3";
  EXPECT_TRUE(allowed(blob));
  EXPECT_TRUE(allowed(root / "videos" / "v1" / "thumb.jpg"));
  EXPECT_TRUE(allowed(root / "blobs"));
  EXPECT_TRUE(allowed(root / "blobs" / "ab" / "alias.mp3"));  // a link that stays inside
  // The path passes through kv but resolves to videos, so it is allowed; the reverse case,
  // blobs/../kv, is refused below.
  EXPECT_TRUE(allowed(root / "kv" / ".." / "videos" / "v1" / "thumb.jpg"));
  EXPECT_TRUE(allowed(outside / "into-cache.mp3"));  // judged by where it leads

  // The root and a file directly in it are inside the cache but in none of its media folders.
  EXPECT_FALSE(allowed(root));
  EXPECT_FALSE(allowed(root / "direct.bin"));
  EXPECT_FALSE(allowed(root / "kv" / "perception" / "r.json"));
  EXPECT_FALSE(allowed(root / "tmp" / "part"));
  EXPECT_FALSE(allowed(root / "blobs" / ".." / "kv" / "perception" / "r.json"));
  EXPECT_FALSE(allowed(root / "blobs" / ".." / ".." / "cache" / "direct.bin"));
  EXPECT_FALSE(allowed(root / "blobs" / ".." / ".." / ".." / ".." / "etc" / "passwd"));
  EXPECT_FALSE(allowed(root / "blobs" / "ab" / "abcd" / "escape.mov"));  // a link leading out
  EXPECT_FALSE(allowed(outside / "user.mov"));
  // A path that does not exist cannot be resolved, so it is refused even under blobs.
  EXPECT_FALSE(allowed(root / "blobs" / "missing.mp3"));
  EXPECT_FALSE(allowed("relative/blobs/x"));
}

// The editor's origin names only cached media whichever window shows it; the program's own
// pages in the workspace windows name the person's files.
TEST_F(MediaPathRule, TheEditorOriginIsHeldToTheRuleInEveryWindow) {
  struct Row {
    std::string label, page;
    bool outside_allowed;
  };
  // Both the label and the page count. The main window is held to the rule even on the program's
  // own page, as the last row shows, and the other windows are held to it on an http or https
  // page. The scheme is compared without regard to case, so HTTPS changes nothing.
  const std::vector<Row> rows = {
      {"main", "https://app.example/editor", false},          {"studio", "https://app.example/editor", false},
      {"trimhall", "https://app.example/editor", false},      {"studio", "http://127.0.0.1:47443/editor", false},
      {"trimhall", "HTTPS://app.example/editor", false},      {"studio", "marlow://localhost/studio.html", true},
      {"trimhall", "marlow://localhost/trimhall.html", true}, {"main", "marlow://localhost/index.html", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(allowed(outside / "user.mov", r.label, r.page), r.outside_allowed) << r.label << " " << r.page;
    EXPECT_TRUE(allowed(root / "blobs" / "ab" / "abcd" / "source.mp3", r.label, r.page)) << r.label << " " << r.page;
    // The same split must show in the actual read: the record is in the cache but is not media, so
    // only rows exempt from the media rule can read it.
    auto read = cache::cache_read_file(data, {r.label, r.page}, (root / "kv" / "perception" / "r.json").string());
    EXPECT_EQ(read.ok(), r.outside_allowed) << r.label << " " << r.page;
  }
}

TEST_F(MediaPathRule, OtherWindowsPassAndAMissingCacheRefusesTheMainWindow) {
  EXPECT_TRUE(allowed(outside / "user.mov", "diagnostics"));
  // Labels are compared exactly. "Main" is not "main", so it counts as another window.
  EXPECT_TRUE(allowed("/etc/passwd", "Main"));
  fs::remove_all(root);
  // This link was allowed while it led to a blob. With the cache removed it leads nowhere, and the
  // main window is refused rather than let through.
  EXPECT_FALSE(allowed(outside / "into-cache.mp3"));
}

TEST_F(CacheFixture, DirStatsCountsLinkSizesAndEndsOnLoops) {
  EXPECT_EQ(cache::dir_stats(root / "missing").bytes, 0u);
  EXPECT_EQ(cache::dir_stats(root / "missing").files, 0u);
  testkit::TempDir outside;
  testkit::write_file(outside / "big.bin", std::string(5000, 'b'));
  testkit::write_file(root / "blobs" / "ab" / "f1", std::string(100, 'x'));
  testkit::write_file(root / "bakes" / "k" / "f2", std::string(20, 'y'));
  fs::create_symlink(outside / "big.bin", root / "bakes" / "k" / "link");
  // Links to folders are never walked: each counts as a file of its own size.
  fs::create_directory_symlink(root / "blobs", root / "bakes" / "k" / "loop");
  fs::create_directory_symlink(root, root / "blobs" / "ab" / "up");  // a cycle
  fs::create_directory_symlink(outside.path(), root / "videos");     // a whole folder elsewhere
  auto s = cache::dir_stats(root);
  // A symbolic link's own size is the length of the path it stores, so the expected total adds up
  // the four target paths.
  const auto link_sizes = fs::path(outside / "big.bin").string().size() + (root / "blobs").string().size() +
                          root.string().size() + outside.path().string().size();
  // Two regular files and four links, with 100 + 20 bytes from the files. The 5000 bytes behind
  // the link must not appear in the sum, and following a folder link would count files twice or
  // never end.
  EXPECT_EQ(s.files, 6u);
  EXPECT_EQ(s.bytes, 120u + link_sizes);
  EXPECT_EQ(testkit::read_file(outside / "big.bin").size(), 5000u);
}

TEST_F(CacheFixture, ReadFileAnswersBase64OfFilesInsideTheCacheOnly) {
  const fs::path blob = root / "blobs" / "ab" / "d" / "source.wav";
  // The length is given explicitly because the text holds a zero byte, where a plain literal would
  // stop after RIFF.
  testkit::write_file(blob, std::string("RIFF\0\x01\x02", 7));
  auto r = cache::cache_read_file(data, {"main", ""}, blob.string());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->bytes, 7u);
  EXPECT_EQ(r->b64, core::base64_encode(std::string("RIFF\0\x01\x02", 7)));
  EXPECT_EQ(core::dump_compact(r->to_json()), "{\"b64\":\"UklGRgABAg==\",\"bytes\":7}");

  testkit::write_file(root / "kv" / "ns" / "e.json", "{}");
  EXPECT_EQ(cache::cache_read_file(data, {"main", ""}, (root / "kv" / "ns" / "e.json").string()).error(),
            "not a cached media file");
  EXPECT_TRUE(cache::cache_read_file(data, {"diagnostics", ""}, (root / "kv" / "ns" / "e.json").string()).ok());

  testkit::TempDir outside;
  testkit::write_file(outside / "secret", "s");
  EXPECT_EQ(cache::cache_read_file(data, {"diagnostics", ""}, (outside / "secret").string()).error(),
            "path is outside the cache directory");
  // The path has to be resolved before it can be judged, so a missing file fails with the system's
  // error and not as a path outside the cache.
  const std::string missing = (root / "blobs" / "none").string();
  EXPECT_EQ(cache::cache_read_file(data, {"diagnostics", ""}, missing).error(),
            "canonicalize " + missing + ": No such file or directory");
  // A folder passes the path checks and fails only when it is read.
  EXPECT_EQ(cache::cache_read_file(data, {"diagnostics", ""}, (root / "blobs").string()).error(),
            "read " + (root / "blobs").string() + ": Is a directory");
}

TEST_F(CacheFixture, ReadFileCapsWhatTheBridgeCarries) {
  const fs::path f = root / "blobs" / "ab" / "d" / "source.bin";
  testkit::write_file(f, std::string(10, 'a'));
  // The cap is inclusive: ten bytes pass a cap of 10 and fail a cap of 9.
  EXPECT_TRUE(cache::cache_read_file_capped(data, {"main", ""}, f.string(), 10).ok());
  auto r = cache::cache_read_file_capped(data, {"main", ""}, f.string(), 9);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "file too large to read over IPC: 10 bytes (cap 9)");

  // One byte over the real cap, to show that the public call applies it.
  sized_file(f, cache::BRIDGE_READ_CAP_BYTES + 1);
  r = cache::cache_read_file(data, {"main", ""}, f.string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), fmt::format("file too large to read over IPC: {} bytes (cap {})",
                                   cache::BRIDGE_READ_CAP_BYTES + 1, cache::BRIDGE_READ_CAP_BYTES));
}

// Opening a FIFO for reading normally waits for a writer, and there is none here. The path is in a
// media folder, so only a check of the file type can prevent the wait.
TEST_F(CacheFixture, ReadFileRefusesAFifoWithoutHanging) {
  const fs::path fifo = root / "blobs" / "ab" / "d" / "pipe";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(cache::cache_read_file(data, {"main", ""}, fifo.string()).error(),
            "read " + fifo.string() + ": not a regular file");
}

TEST_F(CacheFixture, StatusMeasuresAgainstTheFixedCeiling) {
  testkit::write_file(root / "blobs" / "ab" / "d" / "source.mp3", std::string(300, 'a'));
  testkit::write_file(root / "sprites" / "s.png", std::string(50, 'p'));
  auto s = cache::cache_status(data);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->bytes, 350u);
  EXPECT_EQ(s->files, 2u);
  EXPECT_EQ(s->ceiling_bytes, 5368709120u);
  ASSERT_EQ(s->classes.size(), 5u);
  // The picture counts towards the total of 350 bytes but not towards sources, which holds the
  // 300-byte blob alone. Its own ceiling is 3.5 GiB, less than the 5 GiB for the whole cache.
  EXPECT_EQ(s->classes[0], (cache_tree::ClassLine{"sources", 300, 1, 3758096384, false}));
  auto j = s->to_json();
  EXPECT_EQ(j.begin().key(), "bytes");
  EXPECT_EQ(j["classes"][4].dump(),
            R"({"class":"protected","bytes":0,"entries":0,"ceiling_bytes":0,"protected":true})");
  // An empty class list is left out of the answer entirely, and the fields keep their declared
  // order instead of being sorted.
  EXPECT_EQ(core::dump_compact(cache::CacheStatus{1, 2, 3, {}}.to_json()),
            R"({"bytes":1,"files":2,"ceiling_bytes":3})");
}

TEST(CacheRoot, NeedsADataFolderAndCreatesOnlyWhenAsked) {
  testkit::ScopedHome home;
  auto path = cache::cache_root_path();
  ASSERT_TRUE(path.ok());
  // Asking for the path alone must not create the folder; only cache_root does that.
  EXPECT_FALSE(fs::exists(*path));
  ASSERT_TRUE(cache::cache_root().ok());
  EXPECT_TRUE(fs::is_directory(*path));

  // Both variables have to go: by the XDG convention HOME supplies the data folder when
  // XDG_DATA_HOME is unset.
  testkit::ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt), no_home("HOME", std::nullopt);
  auto none = cache::cache_root();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().rfind("app_data_dir unavailable: ", 0), 0u) << none.error();
  EXPECT_FALSE(cache::cache_root_path().ok());
}

// Links are tried both inside the removed tree and as the thing being removed. In either case the
// link goes and the folder it leads to keeps its file.
TEST_F(CacheFixture, RemoveTreeNeverDescendsThroughALink) {
  testkit::TempDir outside;
  testkit::write_file(outside / "keep" / "precious.wav", "p");
  testkit::write_file(root / "videos" / "v" / "a", "a");
  fs::create_directory_symlink(outside / "keep", root / "videos" / "v" / "link");
  fs::create_directory_symlink(outside / "keep", root / "videos" / "top-link");
  EXPECT_TRUE(cache::remove_tree(root / "videos" / "v"));
  EXPECT_TRUE(cache::remove_tree(root / "videos" / "top-link"));
  // Looks at the link itself. An ordinary existence check would follow it and find the folder that
  // is still there.
  EXPECT_FALSE(exists_no_follow(root / "videos" / "top-link"));
  EXPECT_EQ(testkit::read_file(outside / "keep" / "precious.wav"), "p");
  EXPECT_FALSE(cache::remove_tree(root / "videos" / "v"));  // already gone: nothing removed
}
