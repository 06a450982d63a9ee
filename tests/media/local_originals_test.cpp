// Kept originals: binding a registered file to a media id, what status and claim make of the
// user's file later, lookup keys, the cache's two questions, and forgetting, which never
// touches the user's file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "cache/cache.hpp"
#include "cache/cache_tree.hpp"
#include "core/log.hpp"
#include "core/hashing.hpp"
#include "media/local_originals.hpp"
#include "media/originals_fixtures.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace marlow::local_originals;
using namespace marlow::originals_test;
using core::Json;

namespace {

// Shared setup for the tests below. Members are built in declaration order, so home stands before
// root and files are worked out; moving home down would let cache_root() run before the test's
// home exists. GoogleTest makes a new fixture for each test, so bindings made in one test are not
// carried to the next by these members.
class LocalOriginals : public ::testing::Test {
 protected:
  testkit::ScopedHome home;
  // Dereferenced without a check, so the tests take for granted that a cache root can be found
  // under the scoped home.
  fs::path root = *cache::cache_root();
  fs::path files = home.home() / "Movies";

  void SetUp() override { fs::create_directories(files); }

  // Writes the bytes under the Movies folder and returns the path. The default text is 18 bytes
  // long, which matters wherever a test compares sizes.
  fs::path user_file(const std::string& name, const std::string& bytes = "not really a movie") {
    testkit::write_file(files / name, bytes);
    return files / name;
  }

  // bind_in with the file's stamp as registration records it.
  core::Result<Bound, Refusal> bind(const std::string& id, const fs::path& file, std::vector<std::string> keys = {}) {
    struct stat st {};
    // EXPECT rather than ASSERT, because an ASSERT macro returns without a value and so does not
    // compile in a function that returns a Result.
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    // Size, time, device and inode are read just before the call, so the stamp agrees with the
    // file. Tests that need a stamp that disagrees, or one without a file id, call bind_in
    // directly.
    return bind_in(root, id, file.string(), static_cast<std::uint64_t>(st.st_size), mtime_ms(st),
                   static_cast<std::uint64_t>(st.st_dev), st.st_ino, keys);
  }

  // Asks through the command rather than a helper, so the command has to find the same store by
  // itself that bind filled through root. One id goes in, so the answer is at index 0.
  std::string status_of(const std::string& id) {
    auto r = editor_local_original_status(main_caller(), {id});
    EXPECT_TRUE(r.ok());
    return r->at("clips").at(0).at("state").get<std::string>();
  }

  // Sets the time in whole seconds, which makes a chosen value such as 1'000'000 (January 1970)
  // differ from that of a file just written. A failed ASSERT leaves this helper but not the test
  // that called it.
  void set_mtime(const fs::path& file, std::time_t seconds) {
    // utimensat takes the access time first and the modification time second; both get the same
    // value here.
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
};

// The text after the last dot of the file name is lowercased and kept if it is 1 to 8 ASCII
// letters or digits; otherwise the result is "mov". So "abcdefgh" with 8 letters is kept, while
// "abcdefghi" with 9 becomes "mov".
TEST_F(LocalOriginals, LinkExtensionTakesShortAlphanumericExtensionsOnly) {
  // Rows that are easy to break: in "/m/d.m/p4" the dot belongs to a folder, ".hidden" is a name
  // and not an extension, and the newline after "MP4" has to spoil the match. The \xff byte stands
  // before the dot and so does not matter.
  const std::pair<const char*, const char*> cases[] = {
      {"/m/Talk.MOV", "mov"},  {"/m/clip.webm2", "webm2"}, {"/m/a.tar.gz", "gz"},         {"/m/noext", "mov"},
      {"/m/x.mpeg-ts", "mov"}, {"/m/y.abcdefghi", "mov"},  {"/m/z.abcdefgh", "abcdefgh"}, {"/m/.hidden", "mov"},
      {"/m/end.", "mov"},      {"/m/a\xff.mp4", "mp4"},    {"/m/b.m\xc3\xa9", "mov"},     {"/m/c.MP4\n", "mov"},
      {"/m/d.m/p4", "mov"},
  };
  for (const auto& [path, ext] : cases) EXPECT_EQ(link_ext(path), ext) << path;
}

TEST_F(LocalOriginals, MediaIdRule) {
  // check_media returns an empty value for an accepted id and a refusal otherwise, so false means
  // success here. The length limit is tested from both sides: 64 characters pass here, 65 fail
  // below.
  for (const std::string& ok : std::vector<std::string>{"a", "A-z_09", std::string(64, 'x')})
    EXPECT_FALSE(check_media(ok)) << ok;
  // A dot is refused anywhere, even in "a.b", which also rules out "." and ".." as folder names.
  for (const std::string& bad : std::vector<std::string>{"", std::string(65, 'x'), "a b", "../x", "a/b", ".", "..",
                                                         "caf\xc3\xa9", "a\nb", "a.b"}) {
    auto r = check_media(bad);
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(r->code, "bad_id");
    EXPECT_EQ(r->field, "media_id");
    // The sentence is compared word for word, so a change of wording has to be made here too.
    EXPECT_EQ(r->sentence, "local media: media_id is not 1 to 64 of A-Z, a-z, 0-9, - and _");
  }
}

TEST_F(LocalOriginals, BindWritesRecordLinkAndFirstEightKeys) {
  const fs::path file = user_file("Talk.MOV");
  std::vector<std::string> keys;
  for (int i = 0; i < 10; ++i) keys.push_back("key-" + std::to_string(i));
  // This also fixes which keys are counted. The first eight are key-0, key-0, key-2 up to key-7,
  // so index 7 holds key-7; if duplicates were dropped first, key-8 would move up into that place
  // and the checks below would fail.
  keys[1] = keys[0];  // duplicates are kept as given
  auto bound = bind("m1", file, keys);
  ASSERT_TRUE(bound.ok()) << bound.error().sentence;

  const fs::path dir = root / "local-originals" / "m1";
  const Json record = *core::parse_json(testkit::read_file(dir / "bound.json"));
  std::vector<std::string> order;
  for (auto& [k, v] : record.items()) order.push_back(k);
  // Compares the order of members as well as their names. This relies on Json keeping the order in
  // which members were written; a sorted object would begin with "bytes".
  EXPECT_EQ(order, (std::vector<std::string>{"media_id", "path", "bytes", "mtime_ms", "file_id", "ext", "keys"}));
  EXPECT_EQ(record["path"], file.string());
  EXPECT_EQ(record["ext"], "mov");
  EXPECT_EQ(record["keys"].size(), 8u);
  EXPECT_EQ(record["keys"][7], "key-7");
  EXPECT_TRUE(fs::is_symlink(dir / "source.mov"));
  EXPECT_EQ(fs::read_symlink(dir / "source.mov"), file);
  // A key file holds the bare media id, with no newline or JSON around it.
  EXPECT_EQ(testkit::read_file(key_file(root, "key-7")), "m1");
  // The ninth key gets no key file either, so the limit of eight holds for the record and for the
  // lookup alike.
  EXPECT_FALSE(fs::exists(key_file(root, "key-8")));
  // No temporary file is left beside the record.
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().extension() == ".tmp", false) << e.path();
  EXPECT_EQ(status_of("m1"), "here");
}

// Each row binds a new file, changes what stands at its path and asks for the status. "changed"
// means that a regular file is there but its stamp differs; "missing" means that no regular file
// can be reached at the path.
TEST_F(LocalOriginals, StatusFollowsTheUserFile) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    const char* state;
  };
  // The size row goes from 18 to 33 bytes. The FIFO row also guards against judging the file by
  // opening it: a blocking open for reading would wait for a writer that does not come.
  const std::vector<Case> cases = {
      {"untouched", [](const fs::path&) {}, "here"},
      {"new modification time", [this](const fs::path& f) { set_mtime(f, 1'000'000); }, "changed"},
      {"other size", [](const fs::path& f) { testkit::write_file(f, "longer than it was before, by far"); }, "changed"},
      {"deleted", [](const fs::path& f) { fs::remove(f); }, "missing"},
      {"a folder in its place",
       [](const fs::path& f) {
         fs::remove(f);
         fs::create_directory(f);
       },
       "missing"},
      {"a FIFO in its place",
       [](const fs::path& f) {
         fs::remove(f);
         ::mkfifo(f.c_str(), 0600);
       },
       "missing"},
      {"a dangling link in its place",
       [](const fs::path& f) {
         fs::remove(f);
         // A check that follows links finds nothing behind this one, so it counts as missing just
         // like a deleted file.
         fs::create_symlink("/nowhere/x", f);
       },
       "missing"},
      {"same size and time, another file",
       [this](const fs::path& f) {
         // Taken before the swap, because the old modification time is needed again once the new
         // file is in place.
         struct stat st {};
         ::stat(f.c_str(), &st);
         // A fresh inode: the copy is made while the old file still holds its number.
         testkit::write_file(f.string() + ".new", testkit::read_file(f));
         fs::rename(f.string() + ".new", f);
         // With size, content and modification time equal again, the inode number is the one part
         // of the stamp that differs, so "changed" in this row rests on the file id.
         timespec t[2] = {st.st_mtim, st.st_mtim};
         ::utimensat(AT_FDCWD, f.c_str(), t, 0);
       },
       "changed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new id and file for each row (s0.mp4, s1.mp4 and so on), so that a folder, FIFO or link
    // left at one path does not get in the way of the next row.
    const std::string id = "s" + std::to_string(n++);
    const fs::path file = user_file(id + ".mp4");
    ASSERT_TRUE(bind(id, file).ok()) << c.what;
    c.change(file);
    EXPECT_EQ(status_of(id), c.state) << c.what;
    // Judging the file changes nothing in the store.
    EXPECT_TRUE(fs::exists(root / "local-originals" / id / "bound.json")) << c.what;
  }
}

// The counterpart of the last row above: the same swap to a new inode with size and time kept, but
// bound without a file id, so the swap goes unnoticed and the state stays "here".
TEST_F(LocalOriginals, RecordWithoutFileIdIsJudgedBySizeAndTimeAlone) {
  const fs::path file = user_file("clip.mp4");
  struct stat st {};
  ::stat(file.c_str(), &st);
  // Device and inode are both given as 0, which stands for "no file id". bind_in accepts this
  // although the real file has other numbers, so zeros are not compared with the file.
  ASSERT_TRUE(bind_in(root, "noid", file.string(), st.st_size, mtime_ms(st), 0, 0, {}).ok());
  testkit::write_file(file.string() + ".new", testkit::read_file(file));
  fs::rename(file.string() + ".new", file);
  timespec t[2] = {st.st_mtim, st.st_mtim};
  ::utimensat(AT_FDCWD, file.c_str(), t, 0);
  EXPECT_EQ(status_of("noid"), "here");
}

TEST_F(LocalOriginals, BindRefusesAChangedFileAndTouchesNothing) {
  const fs::path file = user_file("clip.mp4");
  struct stat st {};
  ::stat(file.c_str(), &st);
  // The file itself is untouched; the stamp claims one byte more than it has. The refusal names
  // the token field, since the stamp normally comes from the registration behind a token.
  auto changed = bind_in(root, "c1", file.string(), st.st_size + 1, mtime_ms(st), st.st_dev, st.st_ino, {"k"});
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().code, "file_changed");
  EXPECT_EQ(changed.error().field, "token");
  // The size and time of 1 play no part, as there is no file to compare them with.
  auto gone = bind_in(root, "c1", (files / "nope.mp4").string(), 1, 1, 0, 0, {"k"});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code, "file_missing");
  // Checked after both refusals: neither may leave a media folder or a key file behind, or a later
  // lookup could find half a binding.
  EXPECT_FALSE(fs::exists(root / "local-originals" / "c1"));
  EXPECT_FALSE(fs::exists(key_file(root, "k")));
}

// Records this program did not write, or that were damaged, read as not kept everywhere.
TEST_F(LocalOriginals, ForeignOrDamagedRecordsReadAsNotKept) {
  const fs::path file = user_file("clip.mp4");
  ASSERT_TRUE(bind("good", file, {"the-key"}).ok());
  const std::string good = testkit::read_file(root / "local-originals" / "good" / "bound.json");
  // Parses the good text anew on every call, so one row's edit does not carry over into the next.
  const auto edited = [&](const std::function<void(Json&)>& edit) {
    Json j = *core::parse_json(good);
    edit(j);
    return core::dump_compact(j);
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path& record)> make;
  };
  // Each row spoils one thing. The ext row matters because ext becomes part of the link's name,
  // "source." plus ext, and "../../x" would lead out of the media folder. The nested and huge rows
  // need a reader that limits depth and size, and the FIFO row one that does not wait on an open.
  const std::vector<Case> cases = {
      {"other media id",
       [&](const fs::path& r) { testkit::write_file(r, edited([](Json& j) { j["media_id"] = "other"; })); }},
      {"no keys", [&](const fs::path& r) { testkit::write_file(r, edited([](Json& j) { j.erase("keys"); })); }},
      {"ext leaves the folder",
       [&](const fs::path& r) { testkit::write_file(r, edited([](Json& j) { j["ext"] = "../../x"; })); }},
      {"negative bytes", [&](const fs::path& r) { testkit::write_file(r, edited([](Json& j) { j["bytes"] = -1; })); }},
      {"fractional time",
       [&](const fs::path& r) { testkit::write_file(r, edited([](Json& j) { j["mtime_ms"] = 1.5; })); }},
      {"bytes as text", [&](const fs::path& r) { testkit::write_file(r, edited([](Json& j) { j["bytes"] = "12"; })); }},
      {"short file id",
       [&](const fs::path& r) { testkit::write_file(r, edited([](Json& j) { j["file_id"] = Json::array({1}); })); }},
      {"a key not text",
       [&](const fs::path& r) { testkit::write_file(r, edited([](Json& j) { j["keys"] = Json::array({1}); })); }},
      {"not an object", [](const fs::path& r) { testkit::write_file(r, "[1,2,3]"); }},
      {"not JSON", [](const fs::path& r) { testkit::write_file(r, "{\"media_id\":"); }},
      {"deeply nested",
       [](const fs::path& r) { testkit::write_file(r, std::string(100000, '[') + std::string(100000, ']')); }},
      {"huge", [](const fs::path& r) { testkit::write_file(r, "{\"pad\":\"" + std::string(2 << 20, 'x') + "\"}"); }},
      {"a folder",
       [](const fs::path& r) {
         fs::remove(r);
         fs::create_directory(r);
       }},
      {"a FIFO",
       [](const fs::path& r) {
         fs::remove(r);
         ::mkfifo(r.c_str(), 0600);
       }},
      {"missing", [](const fs::path& r) { fs::remove(r); }},
  };
  for (const auto& c : cases) {
    const fs::path record = root / "local-originals" / "good" / "bound.json";
    // Clears what the last row left before the good text is written again. fs::remove also deletes
    // an empty folder and returns false when nothing is there. Writing without this step would
    // fail on the folder and could block on the FIFO.
    if (fs::is_directory(record)) fs::remove(record);
    fs::remove(record);
    testkit::write_file(record, good);
    // Shows that the restored record reads well, so the failure expected after make comes from
    // this row's change and not from an earlier one.
    ASSERT_TRUE(read_record(root, "good")) << c.what;
    c.make(record);
    EXPECT_FALSE(read_record(root, "good")) << c.what;
    EXPECT_EQ(status_of("good"), "none") << c.what;
    auto claim = editor_local_original_claim(main_caller(), "p1", "good");
    ASSERT_FALSE(claim.ok()) << c.what;
    EXPECT_EQ(claim.error().code, "not_bound") << c.what;
    // The key file still names "good", so the lookup gets as far as the record and has to give up
    // there.
    EXPECT_FALSE(source_for_key(root, "the-key")) << c.what;
  }
}

// The record as something other than this program may have left it, edited in its written text:
// what is read of it, and what status and the key lookup then say.
TEST_F(LocalOriginals, AHostileRecordReadsAsWrittenOrNotAtAll) {
  const fs::path file = user_file("clip.mp4");
  ASSERT_TRUE(bind("good", file, {"the-key"}).ok());
  const fs::path record = root / "local-originals" / "good" / "bound.json";
  const std::string good = testkit::read_file(record);
  // Edits the text instead of a parsed object, because a Json object cannot hold the same member
  // twice or a number such as 1e400. The patterns fit the compact form that bind writes, with no
  // blanks after colons or commas.
  const auto with = [&](const std::string& from, const std::string& to) { return testkit::replaced(good, from, to); };
  // Built from the real size so that the pattern matches: for the 18-byte file it is "bytes":18.
  const std::string bytes = R"("bytes":)" + std::to_string(fs::file_size(file));
  // many_keys(2) gives "keys":["k0","k1"]. With 2'000 keys the list is about 15 KB and is still
  // read; with 10'000 it is about 79 KB and is past the limit, so the size limit on a record lies
  // between the two.
  const auto many_keys = [](int n) {
    std::string s = R"("keys":[)";
    for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + "\"k" + std::to_string(i) + "\"";
    return s + "]";
  };
  struct Row {
    std::string what;
    std::string text;
    std::string expect;  // "none", or what is read: ext and the number of keys
  };
  // In the "path null" and "file_id an object" rows the old value moves to a member called "was",
  // so the text stays valid JSON and just the type is wrong. 18446744073709551616 is 2^64, one
  // more than an unsigned 64-bit number holds. In the "twice" rows the good value comes last, so a
  // parser that lets the last one win would wrongly accept them.
  const std::vector<Row> rows = {
      {"as written", good, "mp4 1"},
      {"empty", "", "none"},
      {"truncated", good.substr(0, good.size() - 1), "none"},
      {"media_id a number", with(R"("media_id":"good")", R"("media_id":5)"), "none"},
      {"path null", with(R"("path":)", R"("path":null,"was":)"), "none"},
      {"ext a number", with(R"("ext":"mp4")", R"("ext":4)"), "none"},
      {"ext missing", with(R"("ext":"mp4",)", ""), "none"},
      {"keys an object", with(R"("keys":["the-key"])", R"("keys":{"the-key":1})"), "none"},
      {"a key null", with(R"("keys":["the-key"])", R"("keys":["the-key",null])"), "none"},
      {"file_id as text", with(R"("file_id":[)", R"("file_id":["1",)"), "none"},
      {"file_id of three", with(R"("file_id":[)", R"("file_id":[1,)"), "none"},
      {"file_id an object", with(R"("file_id":[)", R"("file_id":{"dev":1},"was":[)"), "none"},
      {"bytes past a double", with(bytes, R"("bytes":1e400)"), "none"},
      {"bytes NaN", with(bytes, R"("bytes":NaN)"), "none"},
      {"bytes past 64 bits", with(bytes, R"("bytes":18446744073709551616)"), "none"},
      {"a name not UTF-8", with(R"("path":")", "\"path\":\"\xff"), "none"},
      {"deep inside an extra member",
       with(R"({"media_id")", R"({"more":)" + std::string(10'000, '[') + std::string(10'000, ']') + R"(,"media_id")"),
       "none"},
      {"unknown members", with(R"({"media_id")", R"({"more":{"x":[{"y":null}]},"v":2,"media_id")"), "mp4 1"},
      {"two thousand keys", with(R"("keys":["the-key"])", many_keys(2'000)), "mp4 2000"},
      {"ten thousand keys, past the size a record has", with(R"("keys":["the-key"])", many_keys(10'000)), "none"},
      // A key written twice, at the top or inside an unknown member: which was meant is a guess.
      {"ext twice", with(R"("ext":"mp4")", R"("ext":"../../x","ext":"mp4")"), "none"},
      {"media_id twice", with(R"("media_id":"good")", R"("media_id":"other","media_id":"good")"), "none"},
      {"a key twice in an extra member", with(R"({"media_id")", R"({"more":{"a":1,"a":2},"media_id")"), "none"},
  };
  for (const auto& row : rows) {
    testkit::write_file(record, row.text);
    auto read = read_record(root, "good");
    // Gives for example "mp4 1" for the record as written. The row with 2'000 keys shows that
    // reading does not apply the limit of eight that bind keeps to.
    EXPECT_EQ(read ? read->ext + " " + std::to_string(read->keys.size()) : "none", row.expect) << row.what;
    EXPECT_EQ(status_of("good"), row.expect == "none" ? "none" : "here") << row.what;
    // The key file for "the-key" stays in place throughout. In the row with 2'000 keys the record
    // no longer lists that key and the lookup still answers, so it depends on the key file and a
    // readable record, not on the record's own list.
    EXPECT_EQ(source_for_key(root, "the-key").has_value(), row.expect != "none") << row.what;
  }
}

TEST_F(LocalOriginals, KeysNameTheLatestMediaAndLeadToTheLinkNotTheUserPath) {
  const fs::path a = user_file("a.mp4", "first");
  const fs::path b = user_file("b.mov", "second one");
  ASSERT_TRUE(bind("ma", a, {"shared", "only-a"}).ok());
  // The second bind with "shared" overwrites the key file, which now names "mb" instead of "ma".
  ASSERT_TRUE(bind("mb", b, {"shared"}).ok());
  auto hit = source_for_key(root, "shared");
  ASSERT_TRUE(hit);
  // The lookup returns the link inside the store together with the size of the file: "second one"
  // is 10 bytes.
  EXPECT_EQ(hit->first, root / "local-originals" / "mb" / "source.mov");
  EXPECT_EQ(hit->second, 10u);

  // Forgetting the earlier media leaves the key working for the later one.
  forget_in(root, "ma");
  // forget_in may remove a key file only if it still names the media being forgotten. "shared"
  // names "mb" by now and stays; "only-a" still names "ma" and goes. Removing every key in the
  // record of "ma" would break "mb".
  EXPECT_TRUE(source_for_key(root, "shared"));
  EXPECT_FALSE(source_for_key(root, "only-a"));
  EXPECT_FALSE(fs::exists(key_file(root, "only-a")));

  // A changed file, a key file that is a FIFO or names no valid id: nothing, and no hang.
  set_mtime(b, 1'000'000);
  // The record and key file of "mb" are intact; the stamp no longer fits, and that alone stops the
  // answer.
  EXPECT_FALSE(source_for_key(root, "shared"));
  ::mkfifo(key_file(root, "fifo").c_str(), 0600);
  EXPECT_FALSE(source_for_key(root, "fifo"));
  // The content of a key file becomes a folder name, so it has to pass the media id rule before it
  // is joined to a path.
  testkit::write_file(key_file(root, "climb"), "../../..");
  EXPECT_FALSE(source_for_key(root, "climb"));
  testkit::write_file(key_file(root, "bad-utf8"), "m\xff");
  EXPECT_FALSE(source_for_key(root, "bad-utf8"));
  EXPECT_FALSE(source_for_key(root, "never-written"));
}

TEST_F(LocalOriginals, SourceForKeyNeedsTheLinkToBeALink) {
  const fs::path a = user_file("a.mp4");
  ASSERT_TRUE(bind("ml", a, {"k"}).ok());
  const fs::path link = root / "local-originals" / "ml" / "source.mp4";
  // The link has to go first, since a write that follows it would land in the user's file.
  fs::remove(link);
  // This text is 18 bytes, as long as the user's file, so a comparison of sizes would not notice
  // the swap; the lookup has to see that a regular file stands here.
  testkit::write_file(link, "a copy, not a link");
  EXPECT_FALSE(source_for_key(root, "k"));
}

TEST_F(LocalOriginals, IsBoundLinkOnlyForTheRecordsOwnLink) {
  const fs::path a = user_file("a.mov");
  ASSERT_TRUE(bind("mi", a).ok());
  // The expected paths are built from the resolved root, because is_bound_link compares resolved
  // folders. If the home itself lay behind a link, the unresolved root would not match.
  const fs::path canonical = fs::canonical(root);
  const fs::path dir = canonical / "local-originals" / "mi";
  fs::create_directory(dir / "deeper");
  // A real link with the right name and the right target, but one folder too deep, so name and
  // target alone are not enough to count as bound.
  fs::create_symlink(a, dir / "deeper" / "source.mov");
  fs::create_directory_symlink(dir, home.home() / "via-link");
  struct Case {
    fs::path path;
    bool bound;
  };
  const std::vector<Case> cases = {
      {dir / "source.mov", true},
      {home.home() / "via-link" / "source.mov", true},  // the parent is judged resolved
      {dir / "source.mp4", false},
      {dir / "bound.json", false},
      {dir / "deeper" / "source.mov", false},
      {canonical / "local-originals" / ".keys" / "source.mov", false},
      {canonical / "local-originals" / "nope" / "source.mov", false},
      {dir / "source.mov\xff", false},
      {"source.mov", false},
      {a, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_bound_link(canonical, c.path), c.bound) << c.path;

  // The record says mp4: the mov link is no longer the bound one.
  Json j = *core::parse_json(testkit::read_file(dir / "bound.json"));
  // Only the record changes; source.mov is still a link to the user's file. The link's name has to
  // agree with the ext in the record.
  j["ext"] = "mp4";
  testkit::write_file(dir / "bound.json", core::dump_compact(j));
  EXPECT_FALSE(is_bound_link(canonical, dir / "source.mov"));
  // A regular file where the link should be is not a bound link either.
  j["ext"] = "mov";
  testkit::write_file(dir / "bound.json", core::dump_compact(j));
  fs::remove(dir / "source.mov");
  testkit::write_file(dir / "source.mov", "x");
  EXPECT_FALSE(is_bound_link(canonical, dir / "source.mov"));
}

// The user's file survives every forget and rebind, also when its place became a folder.
TEST_F(LocalOriginals, ForgetNeverReachesTheUserFile) {
  const fs::path a = user_file("keep.mp4", "precious");
  ASSERT_TRUE(bind("mf", a).ok());
  // Gives the folder more than the record and the link, so forget has to clear other content as
  // well.
  testkit::write_file(root / "local-originals" / "mf" / "small.mp4", "small");
  ASSERT_TRUE(editor_local_original_forget(main_caller(), "mf").ok());
  EXPECT_EQ(testkit::read_file(a), "precious");
  EXPECT_FALSE(fs::exists(root / "local-originals" / "mf"));

  const fs::path b = user_file("folder.mp4", "precious too");
  ASSERT_TRUE(bind("mg", b).ok());
  fs::remove(b);
  fs::create_directory(b);
  // The old link now leads to a folder with something in it. A recursive removal that followed the
  // link would delete inside.txt, both in the rebind and in the forget below.
  testkit::write_file(b / "inside.txt", "still here");
  ASSERT_TRUE(bind("mg", a).ok());  // a rebind removes the old link first
  EXPECT_EQ(testkit::read_file(b / "inside.txt"), "still here");
  ASSERT_TRUE(editor_local_original_forget(main_caller(), "mg").ok());
  EXPECT_EQ(testkit::read_file(b / "inside.txt"), "still here");
  EXPECT_EQ(testkit::read_file(a), "precious");
}

TEST_F(LocalOriginals, ForgetRemovesALeftoverFolderWithoutRecordAndRefusesBadIds) {
  // No record exists here, so forget cannot depend on reading one before it removes the folder.
  fs::create_directories(root / "local-originals" / "left" / "stuff");
  EXPECT_EQ(*editor_local_original_forget(main_caller(), "left"), (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(root / "local-originals" / "left"));
  fs::create_directories(root / "local-originals" / "keep-me");
  // Joined to the store's path, ".." would mean the cache root, and "../local-originals" and ""
  // the store itself. Each would take "keep-me" with it if the id were not checked before the
  // removal.
  for (const std::string& bad : std::vector<std::string>{"..", "../local-originals", ""}) {
    auto r = editor_local_original_forget(main_caller(), bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().code, "bad_id");
  }
  EXPECT_TRUE(fs::exists(root / "local-originals" / "keep-me"));
}

TEST_F(LocalOriginals, RebindDropsTheSmallCopy) {
  const fs::path a = user_file("a.mp4");
  ASSERT_TRUE(bind("mr", a).ok());
  testkit::write_file(small_path(root, "mr"), "an older small copy");
  auto before = editor_local_original_status(main_caller(), {"mr"});
  // "an older small copy" is 19 bytes. Without a small copy the value is null, as checked below,
  // and not 0.
  EXPECT_EQ(before->at("clips")[0]["small_bytes"], 19);
  // The same unchanged file is bound again, and the small copy is dropped all the same: bind does
  // not compare the old binding with the new one to decide whether to keep it.
  ASSERT_TRUE(bind("mr", a).ok());
  EXPECT_FALSE(fs::exists(small_path(root, "mr")));
  auto after = editor_local_original_status(main_caller(), {"mr"});
  EXPECT_TRUE(after->at("clips")[0]["small_bytes"].is_null());
}

TEST_F(LocalOriginals, StatusAnswersTheFirst256IdsAsGiven) {
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) ids.push_back("id-" + std::to_string(i));
  // Ids that break the rule do not refuse the whole call. They keep their place in the answer,
  // with their text as given and the state "none", so callers can match answers to ids by
  // position.
  ids[3] = "has blank";
  ids[4] = "../../etc";
  auto r = editor_local_original_status(main_caller(), ids);
  ASSERT_TRUE(r.ok());
  const Json& clips = r->at("clips");
  // Of the 300 ids, 0 to 255 are answered and the other 44 are left out without an error.
  ASSERT_EQ(clips.size(), 256u);
  EXPECT_EQ(clips[3], (Json{{"media_id", "has blank"}, {"state", "none"}, {"small_bytes", nullptr}}));
  EXPECT_EQ(clips[4]["state"], "none");
  EXPECT_EQ(clips[255]["media_id"], "id-255");
}

TEST_F(LocalOriginals, CommandsCheckTheCallerFirst) {
  // Nothing is registered or bound in this test, so a command that looked at its parameters or the
  // store before the caller would answer with another code, such as "not_bound" from claim.
  const auto check = [](const core::Result<Json, Refusal>& r) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "not_main_window");
  };
  check(editor_local_original_bind(other_caller(), "p1", std::string(32, 'a'), "m", std::nullopt));
  check(editor_local_original_status(other_caller(), {"m"}));
  check(editor_local_original_claim(other_caller(), "p1", "m"));
  check(editor_local_original_forget(other_caller(), "m"));
}

TEST_F(LocalOriginals, BindCommandTakesARegisteredFileAndClaimGivesItBack) {
  const fs::path file = user_file("Talk.mp4");
  const auto entry = add_file("proj-1", file);

  struct Refused {
    std::string project, token, media, code, field;
  };
  // Each row has one wrong value and the rest right, so code and field point to that value. In the
  // last row the token is real but was registered for proj-1, so a token does not work from
  // another project.
  const std::vector<Refused> refused = {
      {"bad project!", entry.token, "m", "bad_id", "project_id"},
      {"proj-1", entry.token, "bad media", "bad_id", "media_id"},
      {"proj-1", "NOT-A-TOKEN", "m", "bad_token", "token"},
      {"proj-2", entry.token, "m", "unknown_token", "token"},
  };
  for (const auto& c : refused) {
    auto r = editor_local_original_bind(main_caller(), c.project, c.token, c.media, std::nullopt);
    ASSERT_FALSE(r.ok()) << c.code;
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().field, c.field);
  }

  auto ok =
      editor_local_original_bind(main_caller(), "proj-1", entry.token, "media-1", std::vector<std::string>{"page-key"});
  ASSERT_TRUE(ok.ok()) << ok.error().sentence;
  EXPECT_EQ(*ok, (Json{{"ok", true}, {"state", "bound"}}));
  EXPECT_TRUE(source_for_key(root, "page-key"));

  // A media id without a record. The claims on "media-1" further down also come from proj-2,
  // although proj-1 made the binding, and they get as far as judging the file: a binding is not
  // tied to its project.
  auto not_bound = editor_local_original_claim(main_caller(), "proj-2", "media-2");
  ASSERT_FALSE(not_bound.ok());
  EXPECT_EQ(not_bound.error().code, "not_bound");
  EXPECT_EQ(not_bound.error().sentence, "local media: this clip's file is not kept on this computer");

  // The file changes after registration: bind refuses, claim tells changed from gone.
  set_mtime(file, 2'000'000);
  // The token is still known, but it carries the stamp from registration, which the new time no
  // longer matches.
  auto late = editor_local_original_bind(main_caller(), "proj-1", entry.token, "media-3", std::nullopt);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().code, "file_changed");
  auto changed = editor_local_original_claim(main_caller(), "proj-2", "media-1");
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().code, "file_changed");
  EXPECT_EQ(changed.error().field, "media_id");
  fs::remove(file);
  auto missing = editor_local_original_claim(main_caller(), "proj-2", "media-1");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, "file_missing");
}

// Every file below a folder, links as links (never followed), with what each holds.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    // Tested before is_regular_file, which follows links and would record the target's content as
    // if it stood in the folder.
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[rel] = testkit::read_file(it->path());
    else out[rel] = "/";
  }
  return out;
}

// A link where "local-originals", ".keys" or a media folder belongs points outside the cache at
// a folder made to look like part of the store (a record for "m1" naming a real file, a key file
// naming "m1", a file that must survive). No command reads that record or key, none writes or
// removes anything there, and bind and forget put real folders in the link's place.
TEST_F(LocalOriginals, LinksInTheStoreNeverLeadOutsideTheCache) {
  const fs::path bait = user_file("bait.mp4", "a file the forged record names");
  const fs::path mine = user_file("mine.mp4", "the file really bound");
  struct stat bst {};
  ::stat(bait.c_str(), &bst);
  // The stamp is the true one of the bait file, so this record would be accepted if it were read.
  // A refusal in the tests below therefore comes from the link in the path, not from a flaw in the
  // forged record.
  const Bound forged{"m1",
                     bait.string(),
                     static_cast<std::uint64_t>(bst.st_size),
                     mtime_ms(bst),
                     static_cast<std::uint64_t>(bst.st_dev),
                     bst.st_ino,
                     "mp4",
                     {"k"}};
  const auto forge_media = [&](const fs::path& dir) {
    fs::create_directories(dir);
    testkit::write_file(dir / "bound.json", core::dump_compact(forged.to_json()));
    fs::create_symlink(bait, dir / "source.mp4");
    testkit::write_file(dir / "precious", "outside the cache");
  };
  const auto forge_keys = [&](const fs::path& dir) {
    fs::create_directories(dir);
    // Named like a real key file, by the SHA-256 of the key in hex, so a lookup of "k" that went
    // through the link would find it.
    testkit::write_file(dir / core::sha256_hex("k"), "m1");
    testkit::write_file(dir / "precious", "outside the cache");
  };
  const fs::path store = root / "local-originals";
  struct Case {
    const char* place;
    fs::path link;            // where the link goes
    bool record_behind_link;  // m1's only record is the forged one behind the link
    std::function<void(const fs::path& outside)> plant;
  };
  // In the first and third case the forged record is all there is for "m1". In the ".keys" case
  // "m1" is really bound to mine, and afterwards just the key folder is swapped for the link.
  const std::vector<Case> cases = {
      {"local-originals", store, true,
       [&](const fs::path& out) {
         forge_media(out / "m1");
         forge_keys(out / ".keys");
         fs::create_directory_symlink(out, store);
       }},
      {".keys", store / ".keys", false,
       [&](const fs::path& out) {
         ASSERT_TRUE(bind("m1", mine, {"k"}).ok());
         fs::remove_all(store / ".keys");
         forge_keys(out);
         fs::create_directory_symlink(out, store / ".keys");
       }},
      {"the media folder", store / "m1", true,
       [&](const fs::path& out) {
         forge_keys(store / ".keys");
         forge_media(out);
         fs::create_directory_symlink(out, store / "m1");
       }},
  };
  struct Op {
    const char* what;
    std::function<void(const Case&)> run;
  };
  const std::vector<Op> ops = {
      {"status",
       [&](const Case& c) {
         if (c.record_behind_link) {
           EXPECT_EQ(status_of("m1"), "none");
         }
       }},
      {"claim",
       [&](const Case& c) {
         auto r = editor_local_original_claim(main_caller(), "p1", "m1");
         if (c.record_behind_link) {
           ASSERT_FALSE(r.ok());
           EXPECT_EQ(r.error().code, "not_bound");
         }
       }},
      {"the cache's key lookup",
       [&](const Case& c) {
         auto hit = source_for_key(root, "k");
         // Only a binding made in the store itself answers, never the forged one.
         if (hit) {
           EXPECT_EQ(hit->first, store / "m1" / "source.mp4") << c.place;
         }
         // In the ".keys" case the record of "m1" is genuine, but the key file that names it lies
         // behind the link, so the lookup stays empty there too.
         if (c.record_behind_link || std::string(c.place) == ".keys") {
           EXPECT_FALSE(hit) << c.place;
         }
       }},
      {"forget",
       [&](const Case& c) {
         forget_in(root, "m1");
         EXPECT_FALSE(fs::is_symlink(c.link)) << c.place;
       }},
      {"bind",
       [&](const Case& c) {
         auto r = bind("m1", mine, {"k"});
         ASSERT_TRUE(r.ok()) << r.error().sentence;
         // Both checks are needed: is_directory follows links and would also be true for the
         // planted link.
         EXPECT_FALSE(fs::is_symlink(c.link)) << c.place;
         EXPECT_TRUE(fs::is_directory(c.link)) << c.place;
         EXPECT_EQ(status_of("m1"), "here");
         auto hit = source_for_key(root, "k");
         ASSERT_TRUE(hit);
         EXPECT_EQ(hit->first, store / "m1" / "source.mp4");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const auto& op : ops) {
      SCOPED_TRACE(std::string(c.place) + ": " + op.what);
      // Starts each of the 15 pairs with an empty store. remove_all does not follow links, so
      // where the store itself is still a link, the link goes and the folder behind it stays.
      fs::remove_all(store);
      const fs::path outside = home.home() / ("outside-" + std::to_string(n++));
      c.plant(outside);
      // Taken after planting and before the command, so any difference comes from the command.
      const auto before = snapshot(outside);
      op.run(c);
      EXPECT_EQ(snapshot(outside), before);
      // The bait lies in the Movies folder, outside the snapshot, which records just where the
      // link to it points. Its content therefore needs its own check.
      EXPECT_EQ(testkit::read_file(bait), "a file the forged record names");
    }
  }
}

// The launch pass removes links where the store's folders or key files belong and logs them; a
// kept original's own link to the user's file stays.
TEST_F(LocalOriginals, LaunchPassRemovesLinksInTheStoreAndKeepsTheOriginalsLink) {
  const fs::path log = home.home() / "pass.log";
  ASSERT_TRUE(core::open_log_file(log));
  // The launch pass takes the folder above the cache root, not the root itself.
  const fs::path data = root.parent_path();
  const fs::path store = root / "local-originals";
  const fs::path mine = user_file("mine.mp4");
  struct Case {
    const char* place;
    fs::path link;
  };
  // The order matters for the log check below. The log grows over all rows, and the store's path
  // is the beginning of the other paths, as ".keys" is of the key file's. With the shorter path
  // first, an earlier message cannot pass for a later one.
  const std::vector<Case> cases = {
      {"local-originals", store},
      {".keys", store / ".keys"},
      {"a media folder", store / "m9"},
      {"a key file", store / ".keys" / core::sha256_hex("other")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    fs::remove_all(store);
    // With the store itself replaced by a link there is no place for a kept original, so that row
    // goes without one.
    if (c.link != store) {
      ASSERT_TRUE(bind("kept", mine, {"kk"}).ok());
    }
    const fs::path outside = home.home() / ("pass-outside-" + std::to_string(n++));
    fs::create_directories(outside);
    testkit::write_file(outside / "precious", "outside the cache");
    // For ".keys" this removes the real folder that bind made, including the key file for "kk".
    // For the media folder and the key file nothing is there yet, and remove_all does nothing.
    fs::remove_all(c.link);
    // The key file row needs a link to a file; the others need a link to a folder.
    if (c.link.parent_path() == store / ".keys") fs::create_symlink(outside / "precious", c.link);
    else fs::create_directory_symlink(outside, c.link);
    cache_tree::launch_cache_pass(data);
    EXPECT_FALSE(fs::is_symlink(c.link));
    EXPECT_EQ(testkit::read_file(outside / "precious"), "outside the cache");
    if (c.link != store) {
      EXPECT_TRUE(fs::is_symlink(store / "kept" / "source.mp4"));
    }
    // The key file of the kept original is still read where the test left ".keys" in place.
    if (c.link != store && c.link != store / ".keys") {
      EXPECT_TRUE(source_for_key(root, "kk"));
    }
    // The log is read back from disk, so messages still waiting to be written have to go out
    // first.
    core::flush_log();
    const std::string text = testkit::read_file(log);
    EXPECT_NE(text.find("removed a link where a folder belongs: " + c.link.string()), std::string::npos) << text;
  }
}

// A bind that cannot be kept whole is refused before the old binding of the media is touched:
// keys too long or not text, a record too long to read back, a path JSON cannot carry.
TEST_F(LocalOriginals, ABindThatCannotBeKeptLeavesTheOldBindingWhole) {
  const fs::path good = user_file("good.mp4", "the first file");
  const fs::path other = user_file("other.mp4", "another file");
  const fs::path odd = user_file("odd\xff name.mp4", "a name that is not UTF-8");
  struct Case {
    const char* what;
    fs::path file;
    std::vector<std::string> keys;
    std::string code, field;
  };
  const std::vector<Case> cases = {
      {"a key past the limit", other, {"k2", std::string(MAX_KEY_BYTES + 1, 'a')}, "bad_param", "keys"},
      {"a key that is not UTF-8", other, {"k\xc3"}, "bad_param", "keys"},
      {"keys that escape past what a record may hold", other,
       std::vector<std::string>(MAX_KEYS, std::string(MAX_KEY_BYTES, '\x01')), "bad_param", "keys"},
      {"a path that is not UTF-8", odd, {"k2"}, "cache_unavailable", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(bind("m1", good, {"k1"}).ok());
    // Has to come after the bind, which drops any small copy. If it is still there after the
    // refused bind, that bind stopped before its first removal.
    testkit::write_file(small_path(root, "m1"), "small");
    auto r = bind("m1", c.file, c.keys);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().field, c.field);
    auto record = read_record(root, "m1");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->path, good.string());
    EXPECT_EQ(status_of("m1"), "here");
    EXPECT_TRUE(fs::exists(small_path(root, "m1")));
    auto hit = source_for_key(root, "k1");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->first, root / "local-originals" / "m1" / "source.mp4");
  }
  // At the longest keys that are plain text, the record is written and reads back.
  auto longest = bind("m2", other, std::vector<std::string>(MAX_KEYS, std::string(MAX_KEY_BYTES, 'k')));
  // The same number and length of keys as in the row that was refused, but the letter k needs no
  // escape, so the record fits.
  ASSERT_TRUE(longest.ok());
  EXPECT_TRUE(read_record(root, "m2"));
  EXPECT_EQ(status_of("m2"), "here");
  // The command answers the same refusal.
  const auto entry = add_file("proj-1", other);
  auto cmd = editor_local_original_bind(main_caller(), "proj-1", entry.token, "m1",
                                        std::vector<std::string>{std::string(MAX_KEY_BYTES + 1, 'x')});
  ASSERT_FALSE(cmd.ok());
  EXPECT_EQ(cmd.error().code, "bad_param");
  // "m1" still has the binding from the last row of the loop, so the refused command left it
  // alone.
  EXPECT_EQ(read_record(root, "m1")->path, good.string());
}

}  // namespace
