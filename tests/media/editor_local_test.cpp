// The registry of the user's files: checking one file, tokens and their life (refresh,
// release, eviction), fingerprints, the recheck before every use, reads, and the commands as
// the editor page reaches them, caller check first.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/build_options.hpp"
#include "core/encoding.hpp"
#include "core/hashing.hpp"
#include "media/editor_local.hpp"
#include "media/media_fixtures.hpp"
#include "shell/shell_fixture.hpp"
#include "clip_workspace/media_intake.hpp"

using namespace marlow;
using namespace marlow::editor_local;
using core::Json;
namespace fs = std::filesystem;

namespace {

const std::string FFPROBE = "ffprobe";

// The one caller that allowed() lets through: the label "main" together with an address under this
// build's own web target. The refusal rows below spoil one of the two halves at a time.
core::Caller main_caller() { return {"main", std::string(build_options::WEB_TARGET) + "/project/7"}; }

// ADD_FAILURE only records the code and sentence and lets the function run on; std::get then
// throws on a NotAdded, which ends the test. A caller therefore never goes on with a half-filled
// NewFile.
NewFile registered(const fs::path& path) {
  auto r = probe_one(path.string(), FFPROBE);
  if (auto* n = std::get_if<NotAdded>(&r)) ADD_FAILURE() << path << ": " << n->code << " " << n->sentence;
  return std::get<NewFile>(r);
}

// The path need not exist: register_file takes the record as it is handed over, so the store tests
// can use made-up names. The name is cut from the path, so "/m/a.wav" gives "a.wav".
NewFile fake_file(std::string path) {
  NewFile f;
  f.path = std::move(path);
  f.name = fs::path(f.path).filename().string();
  f.kind = "audio";
  return f;
}

// The caller of register_file holds the store's lock. It is taken here for the one call and is
// free again on return, so a test must not already hold it when it calls this.
std::string add(const std::string& project, NewFile f) {
  Store& s = global_store();
  std::lock_guard lock(s.lock());
  return s.register_file(project, std::move(f));
}

// The global store outlives a single test, so tests that use it empty their project when they
// finish, and some also before they start. The tokens are gathered first and released in one go,
// with the lock held throughout, so nothing can be added in between.
void release_all(const std::string& project) {
  Store& s = global_store();
  std::lock_guard lock(s.lock());
  std::vector<std::string> tokens;
  for (const auto& e : s.list(project)) tokens.push_back(e.token);
  s.release(project, tokens);
}

// The expected fingerprint, put together byte by byte from the file as the rule reads it.
std::string expected_print(const fs::path& path, std::size_t head, std::size_t tail) {
  // The whole file is loaded here, although the rule covers only two stretches of it; that keeps
  // this calculation independent of how the code under test seeks and reads.
  const std::string bytes = testkit::read_file(path);
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Nanoseconds are cut to whole milliseconds, not rounded, in step with stamp_of: 987'654'321 ns
  // adds 987. Rounding here would make the hashes differ for about half of all files.
  const std::uint64_t ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  std::string pre = "marlow-local-media-v1\n";
  // Each number goes in as eight bytes, lowest first, whatever the byte order of the machine.
  // 300'000 is 0x493e0 and becomes e0 93 04 and five zero bytes.
  const auto le = [&pre](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) pre.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  // The order is fixed: size, modified time, head length, head, tail length, tail. Each length
  // stands before its bytes, so the border between head and tail is part of what is hashed.
  le(bytes.size());
  le(ms);
  le(head);
  pre += bytes.substr(0, head);
  le(tail);
  // With a tail of 0 this asks for substr(size), which is allowed and gives an empty string. A
  // tail longer than the file would wrap the subtraction round and make substr throw.
  pre += bytes.substr(bytes.size() - tail);
  return core::sha256_hex(pre);
}

// A real WAV of the given size: a tone, cut or padded with silence after the header.
fs::path sized_wav(const fs::path& path, std::size_t size) {
  media_test::make_tone(path, 4);
  std::string bytes = testkit::read_file(path);
  // The header stays as it was written for the tone, so the lengths it states no longer match the
  // file. The probe has to accept such a file for the size rows below to work.
  bytes.resize(size, '\0');
  testkit::write_file(path, bytes);
  return path;
}

}  // namespace

// ---------------------------------------------------------------- pure rules

TEST(LocalMediaRules, MediaTypesByExtension) {
  struct Row {
    const char* ext;
    const char* type;
  } rows[] = {
      {"mp4", "video/mp4"},        {"m4v", "video/x-m4v"}, {"mov", "video/quicktime"}, {"qt", "video/quicktime"},
      {"mkv", "video/x-matroska"}, {"webm", "video/webm"}, {"avi", "video/x-msvideo"}, {"mpeg", "video/mpeg"},
      {"mpg", "video/mpeg"},       {"ts", "video/mp2t"},   {"m2ts", "video/mp2t"},     {"mts", "video/mp2t"},
      {"mxf", "application/mxf"},  {"mp3", "audio/mpeg"},  {"wav", "audio/wav"},       {"m4a", "audio/mp4"},
      {"aac", "audio/aac"},        {"aif", "audio/aiff"},  {"aiff", "audio/aiff"},     {"flac", "audio/flac"},
      {"ogg", "audio/ogg"},        {"oga", "audio/ogg"},   {"opus", "audio/opus"},     {"caf", "audio/x-caf"}};
  for (const auto& r : rows) EXPECT_EQ(media_type(r.ext), r.type) << r.ext;
  // The lookup is exact: no folding of case, no trimming, no dot. "MP4" and "mp4 " find nothing,
  // so whoever calls it has to lower the extension first, as the LOUD.MOV case further down relies
  // on.
  for (const char* other : {"", "txt", "MP4", "m3u8", "mp4 ", "jpg"}) EXPECT_FALSE(media_type(other)) << other;
}

TEST(LocalMediaRules, ProjectIdsAndTheCallerCheck) {
  // An empty result means the id is accepted. Both ends of the length range are tried, 1 and 64.
  for (const std::string& good : std::vector<std::string>{"a", std::string(64, 'Z'), "proj-1_x"})
    EXPECT_FALSE(check_project(good)) << good;
  // 65 characters is one too many. The accented letter is two bytes outside ASCII and is refused
  // like the blank, the slash and the newline. All of them get the same sentence, which does not
  // repeat the id.
  for (const std::string& bad :
       std::vector<std::string>{std::string(), std::string(65, 'a'), "a b", "a/b", "caf\xc3\xa9", "a\nb", "../x"}) {
    auto r = check_project(bad);
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(r->to_json(), Json({{"code", "bad_id"},
                                  {"field", "project_id"},
                                  {"sentence", "local media: project_id is not 1 to 64 of A-Z, a-z, 0-9, - and _"}}));
  }
  EXPECT_FALSE(allowed(main_caller()));
  const std::string target = build_options::WEB_TARGET;
  // Each row has one half wrong. "Main" shows that the label is compared with its case, and an
  // empty address counts as a foreign origin.
  for (const core::Caller& c : std::vector<core::Caller>{{"studio", target + "/x"},
                                                         {"main", "https://elsewhere.example/x"},
                                                         {"main", ""},
                                                         {"Main", target},
                                                         {"main", "marlow://localhost/index.html"}}) {
    auto r = allowed(c);
    ASSERT_TRUE(r) << c.label << " " << c.page_url;
    EXPECT_EQ(r->to_json(), Json({{"code", "not_main_window"},
                                  {"sentence", "local media: only the main window, on this build's own origin"}}));
  }
}

TEST(LocalMediaRules, StampsOnlyForRegularFilesAfter1970) {
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  st.st_size = 10;
  // The expected stamp ends in 987 although the next digits are 654: the part below a millisecond
  // is dropped.
  st.st_mtim = {1'700'000'000, 987'654'321};
  EXPECT_EQ(stamp_of(st), (Stamp{10, 1'700'000'000'987}));
  // A time before 1970 has no value in unsigned milliseconds; converted blindly, -1 s would become
  // a huge number. The result is therefore no stamp at all, while 0 itself is still valid.
  st.st_mtim = {-1, 0};
  EXPECT_FALSE(stamp_of(st));
  st.st_mtim = {0, 0};
  EXPECT_EQ(stamp_of(st), (Stamp{10, 0}));
  // Size and time are still acceptable here, so only the file type can cause the refusal of the
  // pipe and, below, of the folder.
  st.st_mode = S_IFIFO | 0644;
  EXPECT_FALSE(stamp_of(st));
  st.st_mode = S_IFDIR | 0755;
  EXPECT_FALSE(stamp_of(st));
}

// ---------------------------------------------------------------- checking files

TEST(LocalMediaProbe, FingerprintsReadTheHeadAndTheTailOnly) {
  testkit::TempDir d;
  // Head and tail are at most 262'144 bytes each, and the tail never overlaps the head. At 300'000
  // bytes the tail is what remains, 300'000 - 262'144 = 37'856. At 600'000 both are full and
  // 75'712 bytes in the middle stay unread.
  struct Row {
    std::size_t size, head, tail;
  } rows[] = {{262'144, 262'144, 0}, {300'000, 262'144, 37'856}, {600'000, 262'144, 262'144}};
  for (const auto& r : rows) {
    const fs::path f = sized_wav(d / ("s" + std::to_string(r.size) + ".wav"), r.size);
    const NewFile n = registered(f);
    EXPECT_EQ(n.bytes, r.size);
    EXPECT_EQ(n.fingerprint, expected_print(f, r.head, r.tail)) << r.size;
  }
  // A byte between head and tail is never read; one in the tail is.
  const fs::path big = d / "s600000.wav";
  // Taken before the first write, so that poke can put the original times back.
  struct stat st {};
  ::stat(big.c_str(), &st);
  const NewFile before = registered(big);
  // Changes one byte in place. The size stays the same, so once the times are restored the content
  // is the only thing that can move the fingerprint.
  const auto poke = [&](off_t at) {
    const int fd = ::open(big.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, "\x7f", 1, at), 1);
    ::close(fd);
    // The modified time is part of the hash. Without putting it back, even a write to the unread
    // middle would change the fingerprint and the first check below would fail.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, big.c_str(), times, 0);
  };
  // In a file of 600'000 bytes the head ends before 262'144 and the tail starts at 600'000 -
  // 262'144 = 337'856. Byte 300'000 lies between them, byte 599'000 inside the tail.
  poke(300'000);
  EXPECT_EQ(registered(big).fingerprint, before.fingerprint);
  poke(599'000);
  EXPECT_NE(registered(big).fingerprint, before.fingerprint);
}

TEST(LocalMediaProbe, WhatIsAddedAndWhatIsRefused) {
  testkit::TempDir d;
  media_test::make_clip(d / "clip.mp4");
  // Sound alone in a container whose extension says video: kind has to come from the streams that
  // were found, while content_type follows the extension.
  media_test::make_media(d / "voice.mp4", {"-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac"});
  fs::copy_file(d / "clip.mp4", d / "LOUD.MOV");
  fs::create_symlink(d / "clip.mp4", d / "alias.bin");
  // The target is written only on the next line; a symbolic link may dangle until then.
  fs::create_symlink(d / "notes.txt", d / "alias.mp4");
  testkit::write_file(d / "notes.txt", "hello");
  testkit::write_file(d / "broken.mp4", std::string(5000, 'x'));
  testkit::write_file(d / "empty.wav", "");
  // The folder and the pipe carry a playable extension, so only the check for a regular file can
  // turn them away.
  fs::create_directory(d / "folder.mp4");
  ::mkfifo((d / "pipe.mp4").c_str(), 0600);
  media_test::make_tone(d / "old.wav");
  // UTIME_OMIT leaves the access time alone. The modified time becomes one day before 1970, for
  // which stamp_of has no answer, and the file is then reported as missing although it exists.
  const struct timespec before_1970[2] = {{0, UTIME_OMIT}, {-86'400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d / "old.wav").c_str(), before_1970, 0), 0);
  fs::create_directory(d / "real");
  media_test::make_tone(d / "real" / "deep.wav");
  fs::create_symlink(d / "real", d / "via");

  const NewFile clip = registered(d / "clip.mp4");
  EXPECT_EQ(clip.kind, "video");
  EXPECT_EQ(clip.content_type, "video/mp4");
  // The stored path is the resolved one. The test resolves its side too, since the temporary
  // folder may itself be reached through a link.
  EXPECT_EQ(clip.path, fs::canonical(d / "clip.mp4").string());
  EXPECT_EQ(clip.facts["duration_ms"], 2000);
  EXPECT_EQ(clip.facts.size(), 25u);

  const NewFile voice = registered(d / "voice.mp4");
  EXPECT_EQ(voice.kind, "audio");
  EXPECT_EQ(voice.content_type, "video/mp4");
  // A fact that does not apply keeps its key with a null value, so readers can rely on the key
  // being there.
  EXPECT_EQ(voice.facts["width"], nullptr);
  EXPECT_EQ(voice.facts["channels"], 1);

  EXPECT_EQ(registered(d / "LOUD.MOV").content_type, "video/quicktime");
  // A link: the name given, the target's path and extension.
  const NewFile alias = registered(d / "alias.bin");
  EXPECT_EQ(alias.name, "alias.bin");
  EXPECT_EQ(alias.path, clip.path);
  // A link in a middle component resolves like any other.
  EXPECT_EQ(registered(d / "via" / "deep.wav").path, fs::canonical(d / "real" / "deep.wav").string());

  // The name in the sentence is the one the user gave, also for a link: alias.mp4 is refused for
  // the txt extension of its target, yet notes.txt is not mentioned. Whatever exists but is not a
  // usable regular file shares the answer for an absent one.
  struct Row {
    fs::path path;
    const char* code;
    std::string sentence;
  } rows[] = {
      {d / "absent.mp4", "file_missing", "absent.mp4 could not be found"},
      {d / "notes.txt", "not_media", "notes.txt is not a video or audio file Marlow plays"},
      {d / "alias.mp4", "not_media", "alias.mp4 is not a video or audio file Marlow plays"},
      {d / "folder.mp4", "file_missing", "folder.mp4 could not be found"},
      {d / "pipe.mp4", "file_missing", "pipe.mp4 could not be found"},
      {d / "old.wav", "file_missing", "old.wav could not be found"},
      {d / "empty.wav", "empty", "empty.wav is empty (0 bytes). There is nothing in it to read."},
      {d / "broken.mp4", "unreadable",
       "Marlow could not read broken.mp4. The media reader said: broken.mp4: Invalid data found when processing "
       "input."},
  };
  for (const auto& r : rows) {
    auto got = probe_one(r.path.string(), FFPROBE);
    ASSERT_TRUE(std::holds_alternative<NotAdded>(got)) << r.path;
    const auto& n = std::get<NotAdded>(got);
    EXPECT_EQ(n.code, r.code) << r.path;
    EXPECT_EQ(n.sentence, r.sentence) << r.path;
    // No sentence may show the folder. This matters most for broken.mp4, where the words of the
    // media reader are quoted and only the file's name may be left in them.
    EXPECT_EQ(n.sentence.find(d.path().string()), std::string::npos) << n.sentence;
  }
}

// ---------------------------------------------------------------- the store

TEST(LocalMediaStore, RefreshKeepsTheTokenAndMovesTheFileToTheEnd) {
  release_all("refresh");
  const std::string a = add("refresh", fake_file("/m/a.wav"));
  const std::string b = add("refresh", fake_file("/m/b.wav"));
  NewFile again = fake_file("/m/a.wav");
  again.bytes = 99;
  // Project and path together identify an entry. Adding the same pair again hands back the old
  // token but takes over the new record, which the 99 bytes below prove.
  EXPECT_EQ(add("refresh", again), a);
  auto list = global_store().list("refresh");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].token, b);
  EXPECT_EQ(list[1].token, a);
  EXPECT_EQ(list[1].bytes, 99u);
  // Another project gets its own token for the same file; releasing one leaves the other.
  const std::string other = add("refresh-2", fake_file("/m/a.wav"));
  EXPECT_NE(other, a);
  {
    std::lock_guard lock(global_store().lock());
    // Only the first of the four counts. One token belongs to refresh-2 and two do not have the
    // token form; they are skipped without an error, so the result is 1.
    EXPECT_EQ(global_store().release("refresh", {a, other, "nonsense", std::string(32, 'A')}), 1u);
    EXPECT_EQ(global_store().release("refresh", {}), 0u);
  }
  EXPECT_TRUE(find("refresh-2", other));
  // A released token gets the same answer as one that was never given out.
  EXPECT_EQ(find("refresh", a).error().code, "unknown_token");
  release_all("refresh");
  release_all("refresh-2");
}

TEST(LocalMediaStore, The513thFileEvictsTheOldestOfAnyProject) {
  // A store of its own starts at zero, so the count is exact and no entry of another test is
  // pushed out.
  Store store;
  std::string first;
  {
    std::lock_guard lock(store.lock());
    first = store.register_file("p1", fake_file("/m/first.wav"));
    const std::string second = store.register_file("p2", fake_file("/m/second.wav"));
    // Two files are in already; i runs from 2 to 511 and adds 510 more, which makes exactly 512.
    for (int i = 2; i < 512; ++i) store.register_file("p2", fake_file("/m/f" + std::to_string(i) + ".wav"));
    EXPECT_EQ(store.size(), 512u);
    // A refresh of the oldest protects it: the next oldest goes instead.
    EXPECT_EQ(store.register_file("p1", fake_file("/m/first.wav")), first);
    EXPECT_EQ(store.size(), 512u);
    // This is the 513th path. The first file has just moved to the end, so the second is now the
    // oldest and goes, although the limit was reached by files of several projects together.
    store.register_file("p2", fake_file("/m/f512.wav"));
    EXPECT_EQ(store.size(), 512u);
    EXPECT_TRUE(store.find_any(first));
    EXPECT_FALSE(store.find_any(second));
    // With the second file gone, f2 is the oldest and is the next to leave.
    store.register_file("p2", fake_file("/m/f513.wav"));
    EXPECT_EQ(store.size(), 512u);
    EXPECT_FALSE(store.find_any("/m/f2.wav"));
    std::size_t seen = 0;
    // The token of f2 was not kept, so its absence is shown by looking for its path in the
    // project's list.
    for (const auto& e : store.list("p2")) seen += e.path == "/m/f2.wav";
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(store.list("p1").size(), 1u);
  }
}

TEST(LocalMediaStore, LookupsCheckTheTokenFormThenTheProject) {
  release_all("looks");
  const std::string t = add("looks", fake_file("/m/x.wav"));
  EXPECT_TRUE(find("looks", t));
  std::string upper = t;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // A token made of digits alone looks the same in upper case, and then there is nothing to
  // refuse.
  if (upper != t) {
    EXPECT_EQ(find("looks", upper).error().code, "bad_token");
  }
  EXPECT_EQ(find("looks", "x").error().to_json(),
            Json({{"code", "bad_token"},
                  {"field", "token"},
                  {"sentence", "local media: token is not a token this computer gave out"}}));
  // The token exists, but under another project. The answer is the one for an unknown token, so it
  // does not reveal that the token is valid elsewhere.
  EXPECT_EQ(find("other", t).error().to_json(),
            Json({{"code", "unknown_token"},
                  {"field", "token"},
                  {"sentence", "local media: token is not a file added to this project in this session"}}));
  // A fresh id has the right form, which takes it past the first check and on to the lookup.
  EXPECT_EQ(find("looks", core::new_id()).error().code, "unknown_token");
  release_all("looks");
}

// ---------------------------------------------------------------- rechecks

TEST(LocalMediaRecheck, ATouchedMovedOrSwappedFileIsRefusedUntilAddedAgain) {
  testkit::TempDir d;
  media_test::make_tone(d / "a.wav");
  Entry e;
  // Assigning through the base class replaces only the NewFile part of the entry. The same line
  // further down stands for the user adding the file again.
  static_cast<NewFile&>(e) = registered(d / "a.wav");
  EXPECT_TRUE(open_checked(e, "token"));

  // Touched: content the same, time moved.
  struct stat st {};
  ::stat((d / "a.wav").c_str(), &st);
  const struct timespec later[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec + 5, st.st_mtim.tv_nsec}};
  ::utimensat(AT_FDCWD, (d / "a.wav").c_str(), later, 0);
  // The second argument is the name that comes back as "field" in the error, so each command can
  // point at its own parameter.
  auto r = open_checked(e, "media");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_json(),
            Json({{"code", "file_changed"},
                  {"field", "media"},
                  {"sentence", "local media: the file changed on disk since it was added; add it again"}}));
  static_cast<NewFile&>(e) = registered(d / "a.wav");
  EXPECT_TRUE(open_checked(e, "token"));

  // Replaced by a copy with the same stamp: another inode.
  const fs::path copy = d / "copy.wav";
  // Same bytes, same size and, after the times are copied over, the same modified time. Only the
  // inode tells the two files apart, so the recheck has to compare it as well.
  fs::copy_file(d / "a.wav", copy);
  ::stat((d / "a.wav").c_str(), &st);
  const struct timespec same[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, copy.c_str(), same, 0);
  fs::rename(copy, d / "a.wav");
  EXPECT_EQ(open_checked(e, "token").error().code, "file_changed");

  // A link put where a folder was now points elsewhere.
  static_cast<NewFile&>(e) = registered(d / "a.wav");
  // The rename leaves nothing at the registered path, which gives file_missing rather than
  // file_changed.
  fs::rename(d / "a.wav", d / "b.wav");
  EXPECT_EQ(open_checked(e, "token").error().code, "file_missing");
  // The link leads to the very file that was registered, with its inode, size and time unchanged.
  // It is refused because the stored path no longer resolves to itself.
  fs::create_symlink(d / "b.wav", d / "a.wav");
  EXPECT_EQ(open_checked(e, "token").error().code, "file_changed");
  // This removes the link, not b.wav. Opening a pipe that has no writer normally blocks, so the
  // recheck must recognise the file type without waiting for data.
  fs::remove(d / "a.wav");
  ::mkfifo((d / "a.wav").c_str(), 0600);
  EXPECT_EQ(open_checked(e, "token").error().code, "file_missing");
}

// ---------------------------------------------------------------- the commands

class LocalMediaCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    media_test::make_tone(dir / "tone.wav", 2);
    // The commands look in the same global store that add() fills, so a file registered here is
    // visible to them without any further setup.
    token = add("proj", registered(dir / "tone.wav"));
    size = fs::file_size(dir / "tone.wav");
  }
  void TearDown() override { release_all("proj"); }
  testkit::ShellFixture fx;
  testkit::TempDir dir;
  std::string token;
  std::uint64_t size = 0;
};

TEST_F(LocalMediaCommands, ListShowsRowsAndWhetherEachFileIsStillThere) {
  auto a = fx.editor("editor_local_list", {{"projectId", "proj"}});
  ASSERT_TRUE(a.ok) << a.value;
  ASSERT_EQ(a.value["files"].size(), 1u);
  const Json row = a.value["files"][0];
  EXPECT_EQ(row["token"], token);
  EXPECT_EQ(row["name"], "tone.wav");
  EXPECT_EQ(row["url"], "marlow-media://localhost/" + token);
  EXPECT_EQ(row["kind"], "audio");
  EXPECT_EQ(row["content_type"], "audio/wav");
  EXPECT_EQ(row["present"], true);
  EXPECT_FALSE(row.contains("path"));
  EXPECT_FALSE(row.contains("fingerprint"));
  // Searching the whole row catches the folder under any key, not only under "path".
  EXPECT_EQ(row.dump().find(dir.path().string()), std::string::npos);

  struct stat st {};
  ::stat((dir / "tone.wav").c_str(), &st);
  const struct timespec later[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec + 2, 0}};
  ::utimensat(AT_FDCWD, (dir / "tone.wav").c_str(), later, 0);
  a = fx.editor("editor_local_list", {{"projectId", "proj"}});
  // The file is still on disk, two seconds newer. "present" therefore means present and unchanged,
  // and a read refuses the file for the same reason.
  EXPECT_EQ(a.value["files"][0]["present"], false);
  auto read = fx.editor("editor_local_read", {{"projectId", "proj"}, {"token", token}, {"offset", 0}, {"length", 4}});
  EXPECT_FALSE(read.ok);
  EXPECT_EQ(read.value["code"], "file_changed");
}

TEST_F(LocalMediaCommands, ReadsAreBoundedByTheFileAndTheCap) {
  const std::string bytes = testkit::read_file(dir / "tone.wav");
  // The expected count is the smallest of the length asked for, the bytes left after the offset,
  // and 2'097'152. An offset equal to the size is valid and reads 0 bytes; size - 3 with a length
  // of 100 reads 3.
  struct Row {
    std::uint64_t offset, length;
    std::uint64_t want;
  } rows[] = {{0, 4, 4},
              {size, 100, 0},
              {size - 3, 100, 3},
              {10, 0, 0},
              {0, 10'000'000, std::min<std::uint64_t>(size, 2'097'152)}};
  for (const auto& r : rows) {
    auto a = fx.editor("editor_local_read",
                       {{"projectId", "proj"}, {"token", token}, {"offset", r.offset}, {"length", r.length}});
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value["bytes"], r.want);
    EXPECT_EQ(a.value["total"], size);
    EXPECT_EQ(a.value["offset"], r.offset);
    EXPECT_EQ(*core::base64_decode(a.value["b64"].get<std::string>()), bytes.substr(r.offset, r.want));
  }
  // One byte beyond the last valid offset. This is an error rather than an empty read, which a
  // caller could take for the normal end.
  auto past =
      fx.editor("editor_local_read", {{"projectId", "proj"}, {"token", token}, {"offset", size + 1}, {"length", 1}});
  EXPECT_EQ(past.value, Json({{"code", "bad_param"},
                              {"field", "offset"},
                              {"sentence", "local media: offset is past the end of the file"}}));
  // Added together, the two values wrap round to UINT64_MAX - 1, so the offset has to be judged on
  // its own before any sum is made.
  auto huge = fx.editor("editor_local_read",
                        {{"projectId", "proj"}, {"token", token}, {"offset", UINT64_MAX}, {"length", UINT64_MAX}});
  EXPECT_EQ(huge.value["code"], "bad_param");
  // Turned into an unsigned number without a check, -1 would be the largest offset there is. The
  // test asks only for a refusal, not for a certain code.
  auto negative =
      fx.editor("editor_local_read", {{"projectId", "proj"}, {"token", token}, {"offset", -1}, {"length", 1}});
  EXPECT_FALSE(negative.ok);
}

TEST_F(LocalMediaCommands, ABigFileIsReadTwoMebibytesAtATime) {
  // 30 s of mono 16-bit sound at 48'000 samples a second is 2'880'000 bytes, more than one read
  // may return even from offset 1.
  media_test::make_media(dir / "long.wav", {"-f", "lavfi", "-i", "sine=d=30:sample_rate=48000"});
  const std::string t = add("proj", registered(dir / "long.wav"));
  auto a = fx.editor("editor_local_read", {{"projectId", "proj"}, {"token", t}, {"offset", 1}, {"length", 10'000'000}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["bytes"], 2'097'152);
  // The cap applies to the decoded bytes; the base64 text is about a third longer.
  EXPECT_EQ(core::base64_decode(a.value["b64"].get<std::string>())->size(), 2'097'152u);
}

TEST_F(LocalMediaCommands, ReleaseCountsOnlyThisProjectsTokens) {
  const std::string theirs = add("other", registered(dir / "tone.wav"));
  // The foreign token and "junk" are passed over, and the second mention of the own token finds it
  // already gone, so the count is 1.
  auto a = fx.editor("editor_local_release", {{"projectId", "proj"}, {"tokens", {theirs, "junk", token, token}}});
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value, Json({{"ok", true}, {"released", 1}}));
  EXPECT_EQ(fx.editor("editor_local_release", {{"projectId", "proj"}, {"tokens", Json::array()}}).value["released"], 0);
  EXPECT_TRUE(find("other", theirs));
  release_all("other");
}

TEST_F(LocalMediaCommands, TheCallerAndTheProjectAreCheckedBeforeAnything) {
  const std::string target = build_options::WEB_TARGET;
  const Json read_args = {{"projectId", "proj"}, {"token", token}, {"offset", 0}, {"length", 4}};
  // The same editor page in a window that is not the main one: refused, and nothing told.
  for (const char* cmd : {"editor_local_list", "editor_local_release", "editor_local_read"}) {
    Json args = read_args;
    // All three commands get one set of arguments. The real token is in it, so that release would
    // have something to remove if the check failed.
    args["tokens"] = Json::array({token});
    auto a = fx.call("second", target + "/project/7", cmd, args);
    EXPECT_FALSE(a.ok) << cmd;
    EXPECT_EQ(a.value.dump().find(token), std::string::npos) << cmd;
  }
  // Behind the permission table the commands make the check themselves.
  EXPECT_EQ(editor_local_list({"second", target + "/project/7"}, "proj").error().code, "not_main_window");
  EXPECT_EQ(editor_local_list({"main", "https://evil.example/"}, "proj").error().code, "not_main_window");
  EXPECT_EQ(editor_local_release({"main", "https://evil.example/"}, "proj", {token}).error().code, "not_main_window");
  // The refused release has left the entry in place: the caller is checked before anything
  // changes.
  EXPECT_TRUE(find("proj", token));
  EXPECT_EQ(editor_local_read({"main", ""}, "proj", token, 0, 1).error().code, "not_main_window");
  // With a good caller the project id is judged next, and after it the form of the token.
  EXPECT_EQ(editor_local_list(main_caller(), "bad id").error().code, "bad_id");
  EXPECT_EQ(editor_local_read(main_caller(), "proj", "ABC", 0, 1).error().code, "bad_token");
}

// Which pages may ask is the permission table's business; the command itself answers the text.
TEST(PreflightCommand, AnswersTheVerdictAsText) {
  testkit::TempDir d;
  media_test::make_tone(d / "tone.wav");
  auto a = clip_workspace::trimhall_ingest_preflight((d / "tone.wav").string());
  ASSERT_TRUE(a) << a.error();
  const Json v = Json::parse(*a);
  EXPECT_EQ(v["ok"], true);
  EXPECT_EQ(v["name"], "tone.wav");
  // The text has to equal the compact dump of its own parsed value, which pins spacing and key
  // order as well as content.
  EXPECT_EQ(*a, core::dump_compact(v));
  // A file that is not there is still an answered question: the refusal travels inside the text as
  // refusal_code, not as an error of the command.
  a = clip_workspace::trimhall_ingest_preflight((d / "none.wav").string());
  EXPECT_EQ(Json::parse(*a)["refusal_code"], "missing");
}
