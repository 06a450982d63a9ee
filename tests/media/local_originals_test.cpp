// Kept originals: binding a registered file to a media id, what status and claim make of the
// user's file later, lookup keys, the cache's two questions, and forgetting, which never
// touches the user's file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cache/cache.hpp"
#include "core/hashing.hpp"
#include "media/local_originals.hpp"
#include "media/originals_fixtures.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace marlow::local_originals;
using namespace marlow::originals_test;
using core::Json;

namespace {

class LocalOriginals : public ::testing::Test {
 protected:
  testkit::ScopedHome home;
  fs::path root = *cache::cache_root();
  fs::path files = home.home() / "Movies";

  void SetUp() override { fs::create_directories(files); }

  fs::path user_file(const std::string& name, const std::string& bytes = "not really a movie") {
    testkit::write_file(files / name, bytes);
    return files / name;
  }

  // bind_in with the file's stamp as registration records it.
  core::Result<Bound, Refusal> bind(const std::string& id, const fs::path& file, std::vector<std::string> keys = {}) {
    struct stat st{};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return bind_in(root, id, file.string(), static_cast<std::uint64_t>(st.st_size), mtime_ms(st),
                   static_cast<std::uint64_t>(st.st_dev), st.st_ino, keys);
  }

  std::string status_of(const std::string& id) {
    auto r = editor_local_original_status(main_caller(), {id});
    EXPECT_TRUE(r.ok());
    return r->at("clips").at(0).at("state").get<std::string>();
  }

  void set_mtime(const fs::path& file, std::time_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
};

TEST_F(LocalOriginals, LinkExtensionTakesShortAlphanumericExtensionsOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"/m/Talk.MOV", "mov"},      {"/m/clip.webm2", "webm2"},   {"/m/a.tar.gz", "gz"},
      {"/m/noext", "mov"},         {"/m/x.mpeg-ts", "mov"},      {"/m/y.abcdefghi", "mov"},
      {"/m/z.abcdefgh", "abcdefgh"}, {"/m/.hidden", "mov"},      {"/m/end.", "mov"},
      {"/m/a\xff.mp4", "mp4"},     {"/m/b.m\xc3\xa9", "mov"},    {"/m/c.MP4\n", "mov"},
      {"/m/d.m/p4", "mov"},
  };
  for (const auto& [path, ext] : cases) EXPECT_EQ(link_ext(path), ext) << path;
}

TEST_F(LocalOriginals, MediaIdRule) {
  for (const std::string& ok : std::vector<std::string>{"a", "A-z_09", std::string(64, 'x')}) EXPECT_FALSE(check_media(ok)) << ok;
  for (const std::string& bad : std::vector<std::string>{"", std::string(65, 'x'), "a b", "../x", "a/b", ".", "..", "caf\xc3\xa9", "a\nb", "a.b"}) {
    auto r = check_media(bad);
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(r->code, "bad_id");
    EXPECT_EQ(r->field, "media_id");
    EXPECT_EQ(r->sentence, "local media: media_id is not 1 to 64 of A-Z, a-z, 0-9, - and _");
  }
}

TEST_F(LocalOriginals, BindWritesRecordLinkAndFirstEightKeys) {
  const fs::path file = user_file("Talk.MOV");
  std::vector<std::string> keys;
  for (int i = 0; i < 10; ++i) keys.push_back("key-" + std::to_string(i));
  keys[1] = keys[0];  // duplicates are kept as given
  auto bound = bind("m1", file, keys);
  ASSERT_TRUE(bound.ok()) << bound.error().sentence;

  const fs::path dir = root / "local-originals" / "m1";
  const Json record = *core::parse_json(testkit::read_file(dir / "bound.json"));
  std::vector<std::string> order;
  for (auto& [k, v] : record.items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"media_id", "path", "bytes", "mtime_ms", "file_id", "ext", "keys"}));
  EXPECT_EQ(record["path"], file.string());
  EXPECT_EQ(record["ext"], "mov");
  EXPECT_EQ(record["keys"].size(), 8u);
  EXPECT_EQ(record["keys"][7], "key-7");
  EXPECT_TRUE(fs::is_symlink(dir / "source.mov"));
  EXPECT_EQ(fs::read_symlink(dir / "source.mov"), file);
  EXPECT_EQ(testkit::read_file(key_file(root, "key-7")), "m1");
  EXPECT_FALSE(fs::exists(key_file(root, "key-8")));
  // No temporary file is left beside the record.
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().extension() == ".tmp", false) << e.path();
  EXPECT_EQ(status_of("m1"), "here");
}

TEST_F(LocalOriginals, StatusFollowsTheUserFile) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    const char* state;
  };
  const std::vector<Case> cases = {
      {"untouched", [](const fs::path&) {}, "here"},
      {"new modification time", [this](const fs::path& f) { set_mtime(f, 1'000'000); }, "changed"},
      {"other size", [](const fs::path& f) { testkit::write_file(f, "longer than it was before, by far"); }, "changed"},
      {"deleted", [](const fs::path& f) { fs::remove(f); }, "missing"},
      {"a folder in its place", [](const fs::path& f) { fs::remove(f); fs::create_directory(f); }, "missing"},
      {"a FIFO in its place", [](const fs::path& f) { fs::remove(f); ::mkfifo(f.c_str(), 0600); }, "missing"},
      {"a dangling link in its place", [](const fs::path& f) { fs::remove(f); fs::create_symlink("/nowhere/x", f); }, "missing"},
      {"same size and time, another file",
       [this](const fs::path& f) {
         struct stat st{};
         ::stat(f.c_str(), &st);
         // A fresh inode: the copy is made while the old file still holds its number.
         testkit::write_file(f.string() + ".new", testkit::read_file(f));
         fs::rename(f.string() + ".new", f);
         timespec t[2] = {st.st_mtim, st.st_mtim};
         ::utimensat(AT_FDCWD, f.c_str(), t, 0);
       },
       "changed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "s" + std::to_string(n++);
    const fs::path file = user_file(id + ".mp4");
    ASSERT_TRUE(bind(id, file).ok()) << c.what;
    c.change(file);
    EXPECT_EQ(status_of(id), c.state) << c.what;
    // Judging the file changes nothing in the store.
    EXPECT_TRUE(fs::exists(root / "local-originals" / id / "bound.json")) << c.what;
  }
}

TEST_F(LocalOriginals, RecordWithoutFileIdIsJudgedBySizeAndTimeAlone) {
  const fs::path file = user_file("clip.mp4");
  struct stat st{};
  ::stat(file.c_str(), &st);
  ASSERT_TRUE(bind_in(root, "noid", file.string(), st.st_size, mtime_ms(st), 0, 0, {}).ok());
  testkit::write_file(file.string() + ".new", testkit::read_file(file));
  fs::rename(file.string() + ".new", file);
  timespec t[2] = {st.st_mtim, st.st_mtim};
  ::utimensat(AT_FDCWD, file.c_str(), t, 0);
  EXPECT_EQ(status_of("noid"), "here");
}

TEST_F(LocalOriginals, BindRefusesAChangedFileAndTouchesNothing) {
  const fs::path file = user_file("clip.mp4");
  struct stat st{};
  ::stat(file.c_str(), &st);
  auto changed = bind_in(root, "c1", file.string(), st.st_size + 1, mtime_ms(st), st.st_dev, st.st_ino, {"k"});
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().code, "file_changed");
  EXPECT_EQ(changed.error().field, "token");
  auto gone = bind_in(root, "c1", (files / "nope.mp4").string(), 1, 1, 0, 0, {"k"});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code, "file_missing");
  EXPECT_FALSE(fs::exists(root / "local-originals" / "c1"));
  EXPECT_FALSE(fs::exists(key_file(root, "k")));
}

// Records this program did not write, or that were damaged, read as not kept everywhere.
TEST_F(LocalOriginals, ForeignOrDamagedRecordsReadAsNotKept) {
  const fs::path file = user_file("clip.mp4");
  ASSERT_TRUE(bind("good", file, {"the-key"}).ok());
  const std::string good = testkit::read_file(root / "local-originals" / "good" / "bound.json");
  const auto edited = [&](const std::function<void(Json&)>& edit) {
    Json j = *core::parse_json(good);
    edit(j);
    return core::dump_compact(j);
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path& record)> make;
  };
  const std::vector<Case> cases = {
      {"other media id", [&](const fs::path& r) { testkit::write_file(r, edited([](Json& j) { j["media_id"] = "other"; })); }},
      {"no keys", [&](const fs::path& r) { testkit::write_file(r, edited([](Json& j) { j.erase("keys"); })); }},
      {"ext leaves the folder", [&](const fs::path& r) { testkit::write_file(r, edited([](Json& j) { j["ext"] = "../../x"; })); }},
      {"negative bytes", [&](const fs::path& r) { testkit::write_file(r, edited([](Json& j) { j["bytes"] = -1; })); }},
      {"fractional time", [&](const fs::path& r) { testkit::write_file(r, edited([](Json& j) { j["mtime_ms"] = 1.5; })); }},
      {"bytes as text", [&](const fs::path& r) { testkit::write_file(r, edited([](Json& j) { j["bytes"] = "12"; })); }},
      {"short file id", [&](const fs::path& r) { testkit::write_file(r, edited([](Json& j) { j["file_id"] = Json::array({1}); })); }},
      {"a key not text", [&](const fs::path& r) { testkit::write_file(r, edited([](Json& j) { j["keys"] = Json::array({1}); })); }},
      {"not an object", [](const fs::path& r) { testkit::write_file(r, "[1,2,3]"); }},
      {"not JSON", [](const fs::path& r) { testkit::write_file(r, "{\"media_id\":"); }},
      {"deeply nested", [](const fs::path& r) { testkit::write_file(r, std::string(100000, '[') + std::string(100000, ']')); }},
      {"huge", [](const fs::path& r) { testkit::write_file(r, "{\"pad\":\"" + std::string(2 << 20, 'x') + "\"}"); }},
      {"a folder", [](const fs::path& r) { fs::remove(r); fs::create_directory(r); }},
      {"a FIFO", [](const fs::path& r) { fs::remove(r); ::mkfifo(r.c_str(), 0600); }},
      {"missing", [](const fs::path& r) { fs::remove(r); }},
  };
  for (const auto& c : cases) {
    const fs::path record = root / "local-originals" / "good" / "bound.json";
    if (fs::is_directory(record)) fs::remove(record);
    fs::remove(record);
    testkit::write_file(record, good);
    ASSERT_TRUE(read_record(root, "good")) << c.what;
    c.make(record);
    EXPECT_FALSE(read_record(root, "good")) << c.what;
    EXPECT_EQ(status_of("good"), "none") << c.what;
    auto claim = editor_local_original_claim(main_caller(), "p1", "good");
    ASSERT_FALSE(claim.ok()) << c.what;
    EXPECT_EQ(claim.error().code, "not_bound") << c.what;
    EXPECT_FALSE(source_for_key(root, "the-key")) << c.what;
  }
}

TEST_F(LocalOriginals, KeysNameTheLatestMediaAndLeadToTheLinkNotTheUserPath) {
  const fs::path a = user_file("a.mp4", "first");
  const fs::path b = user_file("b.mov", "second one");
  ASSERT_TRUE(bind("ma", a, {"shared", "only-a"}).ok());
  ASSERT_TRUE(bind("mb", b, {"shared"}).ok());
  auto hit = source_for_key(root, "shared");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->first, root / "local-originals" / "mb" / "source.mov");
  EXPECT_EQ(hit->second, 10u);

  // Forgetting the earlier media leaves the key working for the later one.
  forget_in(root, "ma");
  EXPECT_TRUE(source_for_key(root, "shared"));
  EXPECT_FALSE(source_for_key(root, "only-a"));
  EXPECT_FALSE(fs::exists(key_file(root, "only-a")));

  // A changed file, a key file that is a FIFO or names no valid id: nothing, and no hang.
  set_mtime(b, 1'000'000);
  EXPECT_FALSE(source_for_key(root, "shared"));
  ::mkfifo(key_file(root, "fifo").c_str(), 0600);
  EXPECT_FALSE(source_for_key(root, "fifo"));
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
  fs::remove(link);
  testkit::write_file(link, "a copy, not a link");
  EXPECT_FALSE(source_for_key(root, "k"));
}

TEST_F(LocalOriginals, IsBoundLinkOnlyForTheRecordsOwnLink) {
  const fs::path a = user_file("a.mov");
  ASSERT_TRUE(bind("mi", a).ok());
  const fs::path canonical = fs::canonical(root);
  const fs::path dir = canonical / "local-originals" / "mi";
  fs::create_directory(dir / "deeper");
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
  testkit::write_file(root / "local-originals" / "mf" / "small.mp4", "small");
  ASSERT_TRUE(editor_local_original_forget(main_caller(), "mf").ok());
  EXPECT_EQ(testkit::read_file(a), "precious");
  EXPECT_FALSE(fs::exists(root / "local-originals" / "mf"));

  const fs::path b = user_file("folder.mp4", "precious too");
  ASSERT_TRUE(bind("mg", b).ok());
  fs::remove(b);
  fs::create_directory(b);
  testkit::write_file(b / "inside.txt", "still here");
  ASSERT_TRUE(bind("mg", a).ok());  // a rebind removes the old link first
  EXPECT_EQ(testkit::read_file(b / "inside.txt"), "still here");
  ASSERT_TRUE(editor_local_original_forget(main_caller(), "mg").ok());
  EXPECT_EQ(testkit::read_file(b / "inside.txt"), "still here");
  EXPECT_EQ(testkit::read_file(a), "precious");
}

TEST_F(LocalOriginals, ForgetRemovesALeftoverFolderWithoutRecordAndRefusesBadIds) {
  fs::create_directories(root / "local-originals" / "left" / "stuff");
  EXPECT_EQ(*editor_local_original_forget(main_caller(), "left"), (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(root / "local-originals" / "left"));
  fs::create_directories(root / "local-originals" / "keep-me");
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
  EXPECT_EQ(before->at("clips")[0]["small_bytes"], 19);
  ASSERT_TRUE(bind("mr", a).ok());
  EXPECT_FALSE(fs::exists(small_path(root, "mr")));
  auto after = editor_local_original_status(main_caller(), {"mr"});
  EXPECT_TRUE(after->at("clips")[0]["small_bytes"].is_null());
}

TEST_F(LocalOriginals, StatusAnswersTheFirst256IdsAsGiven) {
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) ids.push_back("id-" + std::to_string(i));
  ids[3] = "has blank";
  ids[4] = "../../etc";
  auto r = editor_local_original_status(main_caller(), ids);
  ASSERT_TRUE(r.ok());
  const Json& clips = r->at("clips");
  ASSERT_EQ(clips.size(), 256u);
  EXPECT_EQ(clips[3], (Json{{"media_id", "has blank"}, {"state", "none"}, {"small_bytes", nullptr}}));
  EXPECT_EQ(clips[4]["state"], "none");
  EXPECT_EQ(clips[255]["media_id"], "id-255");
}

TEST_F(LocalOriginals, CommandsCheckTheCallerFirst) {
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

  auto ok = editor_local_original_bind(main_caller(), "proj-1", entry.token, "media-1",
                                       std::vector<std::string>{"page-key"});
  ASSERT_TRUE(ok.ok()) << ok.error().sentence;
  EXPECT_EQ(*ok, (Json{{"ok", true}, {"state", "bound"}}));
  EXPECT_TRUE(source_for_key(root, "page-key"));

  auto not_bound = editor_local_original_claim(main_caller(), "proj-2", "media-2");
  ASSERT_FALSE(not_bound.ok());
  EXPECT_EQ(not_bound.error().code, "not_bound");
  EXPECT_EQ(not_bound.error().sentence, "local media: this clip's file is not kept on this Mac");

  // The file changes after registration: bind refuses, claim tells changed from gone.
  set_mtime(file, 2'000'000);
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

}  // namespace
