// The project registry on disk: what reads as a registry and what does not (and is kept aside
// before it is replaced), the 2000 bound, lookups, link names, engine source ids and pruning of
// old job folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/json.hpp"
#include "jobs/job_table.hpp"
#include "jobs/registry.hpp"
#include "support/testkit.hpp"

namespace marlow::editor_multicam {
namespace {

using core::Json;
namespace fs = std::filesystem;

// Builds an entry with a fresh token and fixed numbers, so two calls with the same path still
// differ by token. Other tests search for these values in the written text (bytes 10, created_ms
// 30, facts with ok true), so changing one here means changing them there too.
Entry entry(std::string path, std::optional<std::string> job = std::nullopt, std::string kind = "source") {
  Entry e;
  e.token = new_id();
  e.kind = std::move(kind);
  e.path = std::move(path);
  e.name = fs::path(e.path).filename().string();
  e.bytes = 10;
  e.mtime_ms = 20;
  e.facts = Json{{"ok", true}};
  e.job_id = std::move(job);
  e.created_ms = 30;
  return e;
}

// Finds set-aside registries by the start of their name, whatever their file type, so a folder,
// FIFO or link that was moved aside counts as well. A missing folder gives an empty list, because
// directory_iterator would throw on it.
std::vector<fs::path> damaged_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("tokens.json.damaged-")) out.push_back(e.path());
  return out;
}

TEST(Registry, WriteThenReadInDeclaredOrder) {
  testkit::TempDir data;
  std::vector<Entry> list{entry("/media/a.mov"), entry("/media/b.wav", new_id(), "render")};
  {
    std::lock_guard lock(REGISTRY_LOCK);
    ASSERT_TRUE(write_registry(data.path(), "P", list));
  }
  const std::string text = testkit::read_file(registry_path(data.path(), "P"));
  // The token is random, so only the text in front of it can be compared. This fixes the order of
  // the top-level keys and the form without spaces, which the edited-text test further down relies
  // on.
  EXPECT_TRUE(text.starts_with(R"({"schema":1,"kind":"multicam_tokens","project_id":"P","entries":[{"token":")"));
  // This matches the first entry, which has no job: a missing job is written as null and not left
  // out.
  EXPECT_NE(text.find(R"("facts":{"ok":true},"job_id":null,"created_ms":30})"), std::string::npos);
  auto back = read_registry(data.path(), "P");
  ASSERT_TRUE(back);
  // One entry has a job and the other has none, so both forms of job_id must survive the round
  // trip.
  EXPECT_EQ(*back, list);
  // Another project id with the same folder contents is foreign.
  auto other = read_registry(data.path(), "Q");
  ASSERT_TRUE(other);
  // Asking for another project id gives an empty list and not an error, just like a registry that
  // was never written.
  EXPECT_TRUE(other->empty());
}

// What is on disk under tokens.json, and what reading it gives.
TEST(Registry, ReadingsOfWhatLiesOnDisk) {
  const std::string token = new_id();
  // Has no job_id, so the "good" row also shows that an entry reads without one. The closing brace
  // must stay the last character, because two rows cut it off and append another key.
  const std::string good_entry =
      R"({"token":")" + token +
      R"(","kind":"source","path":"/m/a.mov","name":"a.mov","bytes":1,"mtime_ms":2,"facts":{},"created_ms":3})";
  // The newer flag excludes the other outcomes: such a registry fails to read and to change. In
  // the remaining rows reading succeeds, with an empty list when the document is damaged.
  struct Row {
    const char* what;
    // Called with the path of tokens.json once its parent folder exists, and may put anything
    // there or nothing at all.
    std::function<void(const fs::path& file)> make;
    std::size_t entries;  // read back
    bool newer;           // refused "newer_registry"
    bool kept_aside;      // the next write keeps the old file aside
  };
  // Turns a text into a maker that writes it. The text is captured by value because the makers run
  // in the loop below, long after the argument is gone.
  auto text = [](std::string t) { return [t](const fs::path& f) { testkit::write_file(f, t); }; };
  // Damage and absence both read as no entries; kept_aside tells them apart. A schema above the
  // known 1 is refused as newer, while 0, a negative or a string counts as damage. The project id
  // is compared with case, so "p" is not "P". One faulty entry spoils the whole document.
  const Row rows[] = {
      {"good", text(R"({"schema":1,"kind":"multicam_tokens","project_id":"P","entries":[)" + good_entry + "]}"), 1,
       false, false},
      {"unknown keys",
       text(R"({"schema":1,"extra":[1],"kind":"multicam_tokens","project_id":"P","entries":[)" +
            good_entry.substr(0, good_entry.size() - 1) + R"(,"more":true}]})"),
       1, false, false},
      // Which of the two was meant is a guess: the document is damaged, kept aside at the next write.
      {"a repeated key",
       text(R"({"schema":1,"extra":[1],"kind":"x","kind":"multicam_tokens","project_id":"P","entries":[)" +
            good_entry.substr(0, good_entry.size() - 1) + R"(,"more":true}]})"),
       0, false, true},
      {"array forms",
       text(R"([1,"multicam_tokens","P",[[")" + token + R"(","source","/m/a.mov","a.mov",1,2,{},null,3]]])"), 1, false,
       false},
      {"missing", [](const fs::path&) {}, 0, false, false},
      {"schema 2", text(R"({"schema":2,"kind":"multicam_tokens","project_id":"P","entries":[]})"), 0, true, false},
      {"schema 0", text(R"({"schema":0,"kind":"multicam_tokens","project_id":"P","entries":[)" + good_entry + "]}"), 0,
       false, true},
      {"schema as text", text(R"({"schema":"1","kind":"multicam_tokens","project_id":"P","entries":[]})"), 0, false,
       true},
      {"schema negative", text(R"({"schema":-3,"kind":"multicam_tokens","project_id":"P","entries":[]})"), 0, false,
       true},
      {"another kind", text(R"({"schema":1,"kind":"tokens","project_id":"P","entries":[]})"), 0, false, true},
      {"another project", text(R"({"schema":1,"kind":"multicam_tokens","project_id":"p","entries":[]})"), 0, false,
       true},
      {"an entry without created_ms",
       text(
           R"({"schema":1,"kind":"multicam_tokens","project_id":"P","entries":[{"token":"a","kind":"source","path":"/a","name":"a","bytes":1,"mtime_ms":2,"facts":{}}]})"),
       0, false, true},
      {"bytes negative",
       text(
           R"({"schema":1,"kind":"multicam_tokens","project_id":"P","entries":[{"token":"a","kind":"source","path":"/a","name":"a","bytes":-1,"mtime_ms":2,"facts":{},"created_ms":1}]})"),
       0, false, true},
      {"not JSON", text("{\"schema\":1,"), 0, false, true},
      {"nested 100,000 deep", text(std::string(100000, '[') + std::string(100000, ']')), 0, false, true},
      {"100 MB", text(std::string(100u << 20, ' ')), 0, false, true},
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, 0, false, true},
      {"a folder", [](const fs::path& f) { fs::create_directories(f / "inside"); }, 0, false, true},
      {"a link to a good registry",
       [&](const fs::path& f) {
         // The target would read as one entry if the link were followed. The row expects none, so
         // it is being a link that makes this file count as damaged.
         testkit::write_file(
             f.parent_path() / "real.json",
             R"({"schema":1,"kind":"multicam_tokens","project_id":"P","entries":[)" + good_entry + "]}");
         fs::create_symlink(f.parent_path() / "real.json", f);
       },
       0, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    testkit::TempDir data;
    const fs::path file = registry_path(data.path(), "P");
    // Made for every row, so that "missing" means a folder without the file and the other makers
    // have somewhere to write.
    fs::create_directories(file.parent_path());
    row.make(file);
    auto got = read_registry(data.path(), "P");
    if (row.newer) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, "newer_registry");
      EXPECT_EQ(got.error().sentence,
                "multicam: the files picked for this project were saved by a newer version of Marlow");
      // A registry from a newer version must also refuse changes, as writing in the older form
      // could lose what the newer one stored. Nothing is written here, so the checks on written
      // content below are skipped.
      auto change = with_registry(data.path(), "P", [](std::vector<Entry>& l) {
        l.push_back(entry("/x"));
        return Json(nullptr);
      });
      EXPECT_FALSE(change);
      continue;
    }
    // A damaged registry still counts as a successful read. The user can go on picking files, and
    // the old content is moved aside at the next write.
    ASSERT_TRUE(got) << got.error().sentence;
    EXPECT_EQ(got->size(), row.entries);
    // The value the callback returns comes back from with_registry. For the "good" row one entry
    // is read and one is added, so the result is 2; for a damaged row it is 1.
    auto change = with_registry(data.path(), "P", [](std::vector<Entry>& l) {
      l.push_back(entry("/new.mov"));
      return Json(l.size());
    });
    ASSERT_TRUE(change) << change.error().sentence;
    EXPECT_EQ(*change, Json(row.entries + 1));
    auto after = read_registry(data.path(), "P");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), row.entries + 1);
    // Exactly one copy for a damaged document and none otherwise. A good or missing registry must
    // not leave copies behind on each change.
    EXPECT_EQ(damaged_copies(file.parent_path()).size(), row.kept_aside ? 1u : 0u);
    // Unknown keys are not written back.
    EXPECT_EQ(testkit::read_file(file).find("extra"), std::string::npos);
    EXPECT_EQ(testkit::read_file(file).find("more"), std::string::npos);
  }
}

// The registry as something other than this program may have left it, edited in the text a write
// gives: what reading it gives.
TEST(Registry, AHostileRegistryReadsAsWrittenOrAsEmpty) {
  testkit::TempDir data;
  const std::string token = new_id();
  Entry first = entry("/m/a.mov", "job-1");
  first.token = token;
  // Only the first entry has a job, so the path and job fragments below occur once in the text and
  // an edit of them leaves the second entry valid.
  ASSERT_TRUE(write_registry(data.path(), "P", {first, entry("/m/b.mov")}));
  const fs::path file = registry_path(data.path(), "P");
  const std::string good = testkit::read_file(file);
  const auto with = [&](const std::string& from, const std::string& to) { return testkit::replaced(good, from, to); };
  // These fragments must match the writer's output to the letter, including the lack of spaces, or
  // the edits have nothing to replace.
  const std::string path_a = R"("path":"/m/a.mov")";
  const std::string facts = R"("facts":{"ok":true})";
  const std::string job = R"("job_id":"job-1")";
  struct Row {
    std::string what;
    std::string text;
    std::string expect;  // "newer", or the entries read: their paths and first job
  };
  // Setting the first path to null leaves the second entry sound, yet the list reads as empty:
  // entries are not salvaged one by one. Without job_id the entry still reads, shown as "-". The
  // array form needs exactly nine values, in the order token, kind, path, name, bytes, mtime_ms,
  // facts, job_id, created_ms; eight or ten are refused.
  const std::vector<Row> rows = {
      {"as written", good, "/m/a.mov /m/b.mov job-1"},
      {"empty", "", ""},
      {"truncated", good.substr(0, good.size() - 1), ""},
      {"a token a number", with(R"("token":")" + token + "\"", R"("token":5)"), ""},
      {"a path null", with(path_a, R"("path":null)"), ""},
      {"facts missing", with(facts + ",", ""), ""},
      {"a job_id a number", with(job, R"("job_id":7)"), ""},
      {"a job_id missing", with(job + ",", ""), "/m/a.mov /m/b.mov -"},
      {"bytes past a double", with(R"("bytes":10)", R"("bytes":1e400)"), ""},
      {"bytes NaN", with(R"("bytes":10)", R"("bytes":NaN)"), ""},
      {"created_ms with a fraction", with(R"("created_ms":30)", R"("created_ms":30.5)"), ""},
      {"entries an object", R"({"schema":1,"kind":"multicam_tokens","project_id":"P","entries":{}})", ""},
      {"an entry as an array of nine",
       R"([1,"multicam_tokens","P",[[")" + token + R"(","source","/m/a.mov","a.mov",10,20,{},null,30]]])",
       "/m/a.mov -"},
      {"an entry as an array of eight",
       R"([1,"multicam_tokens","P",[[")" + token + R"(","source","/m/a.mov","a.mov",10,20,{},null]]])", ""},
      {"an entry as an array of ten",
       R"([1,"multicam_tokens","P",[[")" + token + R"(","source","/m/a.mov","a.mov",10,20,{},null,30,1]]])", ""},
      {"facts nested 10,000 deep", with(facts, R"("facts":)" + std::string(10'000, '[') + std::string(10'000, ']')),
       ""},
      {"a long name", with(path_a, R"("path":"/m/a.mov","more":")" + std::string(500'000, 'n') + "\""),
       "/m/a.mov /m/b.mov job-1"},
      {"the document in an array of five", "[1,\"multicam_tokens\",\"P\",[],5]", ""},
      // A key written twice, at the top, in an entry, inside the facts: which was meant is a guess.
      {"project_id twice", with(R"("project_id":"P")", R"("project_id":"other","project_id":"P")"), ""},
      {"schema twice", with(R"("schema":1)", R"("schema":2,"schema":1)"), ""},
      {"a path twice", with(path_a, R"("path":"/etc/passwd",)" + path_a), ""},
      {"a key twice in the facts", with(facts, R"("facts":{"ok":false,"ok":true})"), ""},
  };
  for (const auto& row : rows) {
    testkit::write_file(file, row.text);
    auto got = read_registry(data.path(), "P");
    std::string read;
    if (!got) {
      // Other error codes go into the result as they are, so an unexpected failure shows up in the
      // mismatch message.
      read = got.error().code == "newer_registry" ? "newer" : got.error().code;
    } else {
      // Joins the paths with spaces and adds the job of the first entry, so the unedited text
      // gives "/m/a.mov /m/b.mov job-1". An empty list stays an empty string, with no "-".
      for (const auto& e : *got) read += (read.empty() ? "" : " ") + e.path;
      if (!got->empty()) read += " " + got->front().job_id.value_or("-");
    }
    EXPECT_EQ(read, row.expect) << row.what;
  }
}

TEST(Registry, LinksOnTheWayAreNeverFollowed) {
  for (const char* at : {"projects", "hash", "multicam"}) {
    SCOPED_TRACE(at);
    testkit::TempDir data, elsewhere;
    const fs::path mc = multicam_dir(data.path(), "P");
    // Picks the level that becomes a link: the projects folder, the parent of the multicam folder,
    // or the multicam folder itself.
    const fs::path link = std::string(at) == "projects" ? data.path() / "projects"
                          : std::string(at) == "hash"   ? mc.parent_path()
                                                        : mc;
    // Creates just the levels above the link, since the link has to take the place of a folder
    // that does not exist yet.
    fs::create_directories(link.parent_path());
    // Gives the target a multicam folder, so that with the link one level higher the path would
    // resolve if followed. The failure then comes from the link and not from a missing folder.
    fs::create_directories(elsewhere.path() / "multicam");
    fs::create_symlink(elsewhere.path(), link);
    auto change = with_registry(data.path(), "P", [](std::vector<Entry>& l) {
      l.push_back(entry("/a.mov"));
      return Json(nullptr);
    });
    ASSERT_FALSE(change);
    EXPECT_EQ(change.error().code, "save_failed");
    EXPECT_EQ(change.error().sentence, "multicam: the picked files could not be saved on this computer");
    // Nothing landed where the link points.
    for (const auto& e : fs::recursive_directory_iterator(elsewhere.path()))
      EXPECT_FALSE(e.path().filename() == "tokens.json") << e.path();
  }
}

TEST(Registry, TwoThousandEntriesAtMost) {
  testkit::TempDir data;
  std::vector<Entry> full;
  // One below the bound, so that one more entry fits and two do not.
  for (int i = 0; i < 1999; ++i) full.push_back(entry("/m/" + std::to_string(i) + ".mov"));
  {
    std::lock_guard lock(REGISTRY_LOCK);
    ASSERT_TRUE(write_registry(data.path(), "P", full));
  }
  // Makes a change that adds n entries. The count is captured by value because the returned
  // callback outlives this call.
  auto add = [](int n) {
    return [n](std::vector<Entry>& l) {
      for (int i = 0; i < n; ++i) l.push_back(entry("/extra/" + std::to_string(i)));
      return Json(nullptr);
    };
  };
  // 1999 + 2 = 2001 is over the bound, so the change is refused as a whole. The read below still
  // finds 1999: the one entry that would have fitted is not kept.
  auto two = with_registry(data.path(), "P", add(2));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().code, "too_many");
  EXPECT_EQ(two.error().sentence, "multicam: this project already holds 2000 picked files and cuts");
  EXPECT_EQ(read_registry(data.path(), "P")->size(), 1999u);
  ASSERT_TRUE(with_registry(data.path(), "P", add(1)));
  EXPECT_EQ(read_registry(data.path(), "P")->size(), 2000u);
  // Now 2000 + 1 is refused. The bound applies to the size after the change, which is why the
  // refresh and the removal below still pass on a full registry.
  EXPECT_FALSE(with_registry(data.path(), "P", add(1)));
  // Full, a change that refreshes or removes is still written.
  ASSERT_TRUE(with_registry(data.path(), "P", [](std::vector<Entry>& l) {
    l.front().bytes = 99;
    return Json(nullptr);
  }));
  EXPECT_EQ(read_registry(data.path(), "P")->front().bytes, 99u);
  ASSERT_TRUE(with_registry(data.path(), "P", [](std::vector<Entry>& l) {
    l.pop_back();
    return Json(nullptr);
  }));
  EXPECT_EQ(read_registry(data.path(), "P")->size(), 1999u);
}

TEST(Registry, Lookup) {
  std::vector<Entry> list{entry("/a"), entry("/b")};
  std::string upper = list[1].token;
  // toupper is undefined for negative values other than EOF, hence the step through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Row {
    std::string token;
    const char* code;  // nullptr: found
  };
  // Upper case, one character short and one character long are faults of form and give bad_token.
  // A well-formed token that is not in the list gives unknown_token.
  const Row rows[] = {{list[1].token, nullptr},
                      {upper, "bad_token"},
                      {list[1].token.substr(1), "bad_token"},
                      {list[1].token + "0", "bad_token"},
                      {new_id(), "unknown_token"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.token);
    // The last argument names the request field; it comes back in the error's field and in its
    // sentence.
    auto got = lookup(list, row.token, "camera_token");
    if (!row.code) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->path, "/b");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, row.code);
    EXPECT_EQ(got.error().field, "camera_token");
    EXPECT_TRUE(got.error().sentence.starts_with("multicam: camera_token is not a "));
    // The sentence must not repeat the token that was passed in.
    EXPECT_EQ(got.error().sentence.find(row.token), std::string::npos);
  }
}

TEST(Registry, LinkNamesAndLinks) {
  testkit::TempDir data;
  struct Row {
    const char* path;
    const char* suffix;
  };
  // The link name is the token plus the lowercased last extension, so ".MOV" gives ".mov" and
  // ".tar.gz" gives ".gz". The extension is dropped when it is too long (mpeg4x), holds a dash or
  // a non-ASCII byte, or is empty. A leading dot or a dot in a folder name does not start one. Odd
  // bytes in the stem do not matter, as the token replaces it.
  const Row rows[] = {{"/m/Interview.MOV", ".mov"}, {"/m/take.braw", ".braw"}, {"/m/archive.tar.gz", ".gz"},
                      {"/m/clip.mpeg4x", ""},       {"/m/clip.m-4", ""},       {"/m/README", ""},
                      {"/m/.hidden", ""},           {"/m.d/noext", ""},        {"/m/trailing.", ""},
                      {"/m/caf\xe9.mp4", ".mp4"},   {"/m/x.\xe9", ""},         {"/m/-dash\nline.wav", ".wav"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    Entry e = entry(row.path);
    EXPECT_EQ(link_path(data.path(), "P", e), multicam_dir(data.path(), "P") / "links" / (e.token + row.suffix));
  }
  // ensure_link: made, kept when right, replaced when wrong or when a file sits there.
  testkit::TempDir media;
  // The media file is never created, so the link is made to a missing target. That is why the
  // checks read the link itself and do not ask whether the path exists.
  Entry e = entry((media.path() / "a.mov").string());
  auto made = ensure_link(data.path(), "P", e);
  ASSERT_TRUE(made);
  EXPECT_EQ(fs::read_symlink(*made), e.path);
  struct stat before {};
  // lstat looks at the link itself; stat would follow it to the missing file and fail.
  ASSERT_EQ(::lstat(made->c_str(), &before), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(ensure_link(data.path(), "P", e));
  struct stat again {};
  ASSERT_EQ(::lstat(made->c_str(), &again), 0);
  // The same inode shows that a correct link was left in place and not removed and made again.
  EXPECT_EQ(before.st_ino, again.st_ino);
  fs::remove(*made);
  fs::create_symlink("/elsewhere", *made);
  ASSERT_TRUE(ensure_link(data.path(), "P", e));
  EXPECT_EQ(fs::read_symlink(*made), e.path);
  fs::remove(*made);
  // A folder with something inside, which a plain unlink or rmdir cannot remove, must also give
  // way to the link.
  fs::create_directories(*made / "deep");
  ASSERT_TRUE(ensure_link(data.path(), "P", e));
  EXPECT_EQ(fs::read_symlink(*made), e.path);
  // A link at the multicam folder is not followed.
  testkit::TempDir other_data, elsewhere;
  const fs::path mc = multicam_dir(other_data.path(), "P");
  fs::create_directories(mc.parent_path());
  fs::create_symlink(elsewhere.path(), mc);
  auto refused = ensure_link(other_data.path(), "P", e);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sentence, "multicam: the cut could not be prepared on this computer");
  EXPECT_FALSE(fs::exists(elsewhere.path() / "links"));
}

TEST(Registry, EngineSourceIds) {
  std::vector<Entry> cams{entry("/c1"), entry("/c2")};
  std::vector<Entry> mics{entry("/m1"), entry("/m2")};
  struct Row {
    const char* id;
    const char* path;  // nullptr: none
    const char* role;
    const char* part;
  };
  // Numbers count from 1: S picks from the cameras, M from the microphones. A microphone may carry
  // a part: L, R, or C with one or two digits, so C12 passes and C123 or a bare C does not. S01
  // reads as S1, but a lower-case s is refused. 18446744073709551617 is 2^64 + 1; wrapped to 64
  // bits it would become 1 and wrongly find the first camera.
  const Row rows[] = {
      {"S1", "/c1", "camera", nullptr},   {"S2", "/c2", "camera", nullptr},
      {"M2L", "/m2", "mic", "L"},         {"M1C12", "/m1", "mic", "C12"},
      {"M1R", "/m1", "mic", "R"},         {"M1", "/m1", "mic", nullptr},
      {"S0", nullptr, nullptr, nullptr},  {"S1x", nullptr, nullptr, nullptr},
      {"X1", nullptr, nullptr, nullptr},  {"M", nullptr, nullptr, nullptr},
      {"", nullptr, nullptr, nullptr},    {"M1C123", nullptr, nullptr, nullptr},
      {"M1Q", nullptr, nullptr, nullptr}, {"S3", nullptr, nullptr, nullptr},
      {"M3", nullptr, nullptr, nullptr},  {"S18446744073709551617", nullptr, nullptr, nullptr},
      {"S01", "/c1", "camera", nullptr},  {"M1C", nullptr, nullptr, nullptr},
      {"s1", nullptr, nullptr, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    auto got = token_of(cams, mics, row.id);
    if (!row.path) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->entry->path, row.path);
    EXPECT_EQ(got->role, row.role);
    // A std::string must not be built from a null pointer, so a row without a part is compared
    // with an empty optional.
    EXPECT_EQ(got->part, row.part ? std::optional<std::string>(row.part) : std::nullopt);
  }
}

TEST(Registry, StatOnlyRegularFiles) {
  testkit::TempDir dir;
  testkit::write_file(dir / "f", "12345");
  // utimes takes the access time first and the modification time second. The two differ in their
  // microseconds, so mixing them up would show.
  struct timeval times[2] = {{1700000000, 123456}, {1700000000, 987654}};
  ASSERT_EQ(::utimes((dir / "f").c_str(), times), 0);
  auto s = stat(dir / "f");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->first, 5u);
  // 987654 microseconds are cut down to 987 milliseconds; rounding would give 988.
  EXPECT_EQ(s->second, 1700000000987u);
  fs::create_symlink(dir / "f", dir / "link");
  // Here a link is followed to the regular file behind it, unlike a link in the place of
  // tokens.json.
  EXPECT_TRUE(stat(dir / "link"));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(stat(dir / "fifo"));
  EXPECT_FALSE(stat(dir.path()));
  EXPECT_FALSE(stat(dir / "missing"));
  EXPECT_FALSE(stat("/dev/null"));
}

// Job folders of a project with kinds and ages; pruning before a new job of some family.
TEST(Prune, KeepsTheNewestOfEachFamily) {
  struct Folder {
    std::string id;
    std::optional<std::string> kind;  // nothing: no job.json
    int age_s;
  };
  struct Row {
    const char* what;
    FamilyRule rule;
    std::vector<int> removed;  // indexes into the folders
  };
  // The position matters: 0 to 2 are cuts, 3 to 5 syncs, 6 to 8 units, and 9 has no job.json. The
  // removed lists below refer to these indexes.
  const std::vector<std::optional<std::string>> kinds{"cut",  "cut",   "cut",   "sync",  "sync",
                                                      "sync", "units", "units", "units", std::nullopt};
  // The first number of prune_jobs limits the syncs and the second the cuts: (3, 2) keeps three
  // syncs and drops the oldest cut, (2, 3) the reverse. Neither touches units. Folder 9, without a
  // kind, goes under both prune_jobs rules and stays under prune_units.
  const Row rows[] = {
      {"before a cut", prune_jobs(3, 2), {2, 9}},
      {"before a sync", prune_jobs(2, 3), {5, 9}},
      {"before a units job", prune_units(2), {8}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    testkit::TempDir data;
    const fs::path jobs = multicam_dir(data.path(), "P") / "jobs";
    std::vector<Folder> folders;
    std::vector<Entry> made;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      // Within each family the ages are 100, 200 and 300 seconds, so 2, 5 and 8 are the oldest.
      // Folder 9 gets 0 + 100 + 500 = 600 seconds and is the oldest of them all.
      Folder f{new_id(), kinds[i], static_cast<int>(i % 3) * 100 + 100 + (i == 9 ? 500 : 0)};
      fs::create_directories(jobs / f.id / "tmp");
      if (f.kind) testkit::write_file(jobs / f.id / "job.json", R"({"kind":")" + *f.kind + R"(","state":"done"})");
      const auto when = std::chrono::system_clock::now() - std::chrono::seconds(f.age_s);
      const auto s = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
      struct timeval tv[2] = {{s, 0}, {s, 0}};
      // Must come after tmp and job.json are made, because creating something in a folder sets its
      // modification time to now and would undo the age.
      ASSERT_EQ(::utimes((jobs / f.id).c_str(), tv), 0);
      folders.push_back(f);
      // Ties a registry entry to the job, so that pruning has to remove the entry along with the
      // folder.
      made.push_back(entry((jobs / f.id / "cut.mp4").string(), f.id, "render"));
    }
    // Not tokens, or links, are never touched; neither is a running job's folder.
    fs::create_directories(jobs / "not-a-token");
    testkit::TempDir outside;
    testkit::write_file(outside / "keep.me", "x");
    // The link has a well-formed token as its name, so its name alone does not protect what lies
    // behind it.
    const std::string link_id = new_id();
    fs::create_symlink(outside.path(), jobs / link_id);
    // Belongs to no job and must survive every rule. It goes in last, so the check on the last
    // entry below also shows that the order is kept.
    made.push_back(entry("/picked.mov"));
    {
      std::lock_guard lock(REGISTRY_LOCK);
      ASSERT_TRUE(write_registry(data.path(), "P", made));
    }
    prune_by(data.path(), "P", row.rule);
    // Starts at 11, ten job entries and the picked file, and loses one per removed folder: 9 are
    // left before a cut or a sync, 10 before a units job.
    std::size_t expected_entries = made.size();
    for (std::size_t i = 0; i < folders.size(); ++i) {
      const bool gone = std::find(row.removed.begin(), row.removed.end(), static_cast<int>(i)) != row.removed.end();
      EXPECT_EQ(fs::exists(jobs / folders[i].id), !gone) << i;
      if (gone) --expected_entries;
    }
    EXPECT_TRUE(fs::exists(jobs / "not-a-token"));
    EXPECT_TRUE(fs::exists(outside / "keep.me"));
    auto left = read_registry(data.path(), "P");
    ASSERT_TRUE(left);
    EXPECT_EQ(left->size(), expected_entries);
    EXPECT_EQ(left->back().path, "/picked.mov");
  }
}

TEST(Prune, RunningJobsAndLinkedFoldersStay) {
  testkit::TempDir data, elsewhere;
  auto job = begin_job("P", "cut");
  ASSERT_TRUE(job);
  const fs::path jobs = multicam_dir(data.path(), "P") / "jobs";
  // begin_job is given no data folder, so the running job's folder is made by hand under the id it
  // returned.
  fs::create_directories(jobs / job->first);
  for (int i = 0; i < 3; ++i) fs::create_directories(jobs / new_id());
  // With both limits at 0 the three other folders must go. What keeps the remaining one is that
  // its job is still running.
  prune_by(data.path(), "P", prune_jobs(0, 0));
  EXPECT_TRUE(fs::exists(jobs / job->first));
  EXPECT_EQ(std::distance(fs::directory_iterator(jobs), fs::directory_iterator()), 1);
  // Ends the job so that it does not stay running after this test.
  finish(job->first, "done", Json::object());
  // A link at jobs: nothing behind it is removed.
  testkit::TempDir other;
  const fs::path other_jobs = multicam_dir(other.path(), "P") / "jobs";
  fs::create_directories(other_jobs.parent_path());
  const std::string id = new_id();
  // Named like a job folder, so it would be a candidate for removal if the link at jobs were
  // followed.
  fs::create_directories(elsewhere.path() / id);
  fs::create_symlink(elsewhere.path(), other_jobs);
  prune_by(other.path(), "P", prune_jobs(0, 0));
  EXPECT_TRUE(fs::exists(elsewhere.path() / id));
}

}  // namespace
}  // namespace marlow::editor_multicam
