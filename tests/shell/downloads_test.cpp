#include "shell/downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/desktop/file_placement.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/killed_writer.hpp"
#include "support/loopback_http.hpp"
#include "support/testkit.hpp"

namespace marlow {
namespace {
namespace fs = std::filesystem;
using downloads::FileIdentity;

const std::string BASE_LIST = "mp4, mov, m4v, wav, m4a, mp3, aac, json, txt, srt, vtt, png, jpg, jpeg";
std::string ext_refusal(const std::string& ext) {
  return fmt::format("refused: `.{}` is not a downloadable file type (allowed: {})", ext, BASE_LIST);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

FileIdentity identity_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {st.st_dev, st.st_ino};
}

std::optional<std::string> origin_attribute(const fs::path& p) {
  char buf[4096];
  const ssize_t n = ::lgetxattr(p.c_str(), downloads::ORIGIN_ATTRIBUTE, buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

bool volume_takes_attributes(const fs::path& dir) {
  const fs::path probe = dir / "xattr-probe";
  testkit::write_file(probe, "x");
  const bool ok = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  fs::remove(probe);
  return ok;
}

struct NameRow {
  std::string input;
  bool wide;
  std::string expected;  // the name, or the refusal sentence
};

TEST(DownloadNames, SafeNameKeepsOnlyTheLastPieceAndAllowedTypes) {
  const std::vector<NameRow> rows = {
      {"../../Clip.MOV", false, "Clip.MOV"},
      {"..\\..\\evil\\Clip.mp4", false, "Clip.mp4"},
      {"...", false, "refused: empty filename"},
      {"", false, "refused: empty filename"},
      {" .hidden.mp4", false, ".hidden.mp4"},
      {".bashrc.txt", false, "bashrc.txt"},
      {"notes", false, ext_refusal("")},
      {"cut.zip", false, ext_refusal("zip")},
      {"cut.zip", true, "cut.zip"},
      {"Take.FCPXML", false, ext_refusal("fcpxml")},
      {"Take.FCPXML", true, "Take.FCPXML"},
      {"run.sh", true, ext_refusal("sh")},
      {"a.mp4.desktop", true, ext_refusal("desktop")},
      // Hostile rows: line breaks and other control characters vanish, a leading dash stays a
      // plain character of a name (never an option: no program gets it on a command line).
      {"line\nbreak\r.mp4", false, "linebreak.mp4"},
      {"tab\there\x7f.wav", false, "tabhere.wav"},
      {"c1\xc2\x85"
       "char.srt",
       false, "c1char.srt"},
      {"-rf.mp4", false, "-rf.mp4"},
      {"/etc/passwd", false, ext_refusal("")},
      {"x/", false, "refused: empty filename"},
      {"colon:kept.mp4", false, "colon:kept.mp4"},
      // Nothing before the type once the leading dots go: a sentence that says so.
      {"....txt", false, "refused: the name has nothing before `.txt`"},
      {".MP4", false, "refused: the name has nothing before `.mp4`"},
      {"..zip", false, ext_refusal("")},
      // Characters that show nothing yet turn how the name reads (U+202E makes this "etxt.png")
      // or hide inside it: bidirectional overrides, embeddings, isolates, zero-width ones.
      {"e\u202Egnp.txt", false, "egnp.txt"},
      {"\u2066a\u2069\u202Ab\u202C\u200Fc\u061C.mp4", false, "abc.mp4"},
      {"zero\u200Bwidth\u200C\u200D\u2060\uFEFF.wav", false, "zerowidth.wav"},
      {"\u202E.mp4", false, "refused: the name has nothing before `.mp4`"},
      {"clip.mp4\u202E", false, "clip.mp4"},
      {"clip.\u200Bsh", true, ext_refusal("sh")},
  };
  for (const auto& r : rows) {
    auto got = downloads::safe_download_name(r.input, r.wide);
    EXPECT_EQ(got ? *got : got.error(), r.expected) << "input " << r.input << " wide " << r.wide;
  }
}

// A name too long for the file system is cut before any transfer: the extension stays, no
// character or accent is split, and every numbered candidate fits in 255 bytes as well.
TEST(DownloadNames, LongNamesAreFittedKeepingTheExtension) {
  const std::string combining = "e\xcc\x81";                    // e + combining acute: 3 bytes, one character
  const std::string flag = "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7";  // one flag, 8 bytes
  struct Row {
    std::string what, input, ext;
  };
  const std::vector<Row> rows = {
      {"ascii", std::string(300, 'a') + ".mp4", ".mp4"},
      {"two-byte letters",
       [] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += "\xc3\xa9";
         return s;
       }() +
           ".MOV",
       ".MOV"},
      {"accents",
       [&] {
         std::string s;
         for (int i = 0; i < 120; ++i) s += combining;
         return s;
       }() +
           ".wav",
       ".wav"},
      {"flags",
       [&] {
         std::string s;
         for (int i = 0; i < 40; ++i) s += flag;
         return s;
       }() +
           ".png",
       ".png"},
      {"leading dash and a break", "-" + std::string(100, 'x') + "\n" + std::string(200, 'y') + ".srt", ".srt"},
      {"huge", std::string(1 << 20, 'h') + ".json", ".json"},
      {"a single giant character", "a" + std::string(300, '\xcc') + ".txt", ".txt"},
  };
  for (const auto& r : rows) {
    auto got = downloads::safe_download_name(r.input, false);
    ASSERT_TRUE(got) << r.what << ": " << got.error();
    EXPECT_LE(got->size(), 249u) << r.what;
    EXPECT_TRUE(core::is_valid_utf8(*got)) << r.what;
    EXPECT_EQ(got->substr(got->size() - r.ext.size()), r.ext) << r.what;
    EXPECT_EQ(got->find('\n'), std::string::npos) << r.what;
    EXPECT_LE(downloads::download_candidate("/d", *got, 999).filename().string().size(), 255u) << r.what;
    const std::string stem = got->substr(0, got->size() - r.ext.size());
    if (r.what == "accents") {
      EXPECT_EQ(stem.substr(stem.size() - combining.size()), combining) << r.what;
    }
    if (r.what == "flags") {
      EXPECT_EQ(stem.size() % flag.size(), 0u) << r.what;
    }
  }
  // A name that fits is left as it is.
  const std::string fits = std::string(245, 'f') + ".mp4";
  EXPECT_EQ(downloads::safe_download_name(fits, false).value_or(""), fits);
}

// The origin attribute keeps where a file came from, never the keys a signed address carries.
TEST(DownloadNames, TheOriginAttributeKeepsOriginAndPathOnly) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"https://user:secret@cdn.example:8443/a/f.mp4?X-Amz-Signature=abc&token=t#frag",
       "https://cdn.example:8443/a/f.mp4"},
      {"https://cdn.example/f.mp4", "https://cdn.example/f.mp4"},
      {"http://cdn.example/?sig=1", "http://cdn.example/"},
      {"data:video/mp4;base64,AAAAIGZ0eXBpc29t", "data:"},
      {"blob:https://editor.example/5f1c-uuid", "blob:https://editor.example/5f1c-uuid"},
      {"", "marlow://localhost/"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(downloads::origin_attribute_value(in), out) << in;
}

TEST(DownloadNames, CleanStemDropsPathsControlsColonsAndLeadingDots) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"a/b\\c: d ", "c- d"},
      {" ..x ", "x"},
      {"...", ""},
      {"..\n/..", ""},
      {"Episode 12", "Episode 12"},
      {std::string("nul\0in", 6) + ".mp4", "nulin.mp4"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(downloads::clean_download_stem(in), want) << in;
}

TEST(DownloadNames, ResolveBorrowsTheExtensionFromTheAddressOrTheHeaders) {
  struct Row {
    std::string requested, url;
    std::optional<std::string> disposition, type;
    bool wide;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"Episode 12", "https://cdn.example/x/final%20cut.mp4", {}, {}, true, "Episode 12.mp4"},
      {"", "https://cdn.example/x/final%20cut.mp4", {}, {}, true, "final cut.mp4"},
      {"x", "https://cdn.example/get", "attachment; filename=a.txt; filename*=UTF-8''b%20c.csv", {}, true, "x.csv"},
      {"", "https://cdn.example/get", "attachment; filename=a.txt; filename*=UTF-8''b%20c.csv", {}, true, "b c.csv"},
      // A name from the server never leaves the folder: only its last piece counts.
      {"", "https://cdn.example/get", "attachment; filename*=UTF-8''..%2F..%2Fx.mp4", {}, true, "x.mp4"},
      {"", "https://cdn.example/get", "attachment; filename=\"../../.profile.txt\"", {}, true, "profile.txt"},
      {"", "https://cdn.example/..%2F..%2Fescape.wav", {}, {}, true, "escape.wav"},
      {"clip", "https://cdn.example/get", {}, "Audio/MPEG; codecs=mp3", true, "clip.mp3"},
      {"clip", "https://cdn.example/get", {}, "application/octet-stream", true, ext_refusal("")},
      {"clip", "https://cdn.example/get", {}, "application/zip", false, ext_refusal("")},
      {"", "https://cdn.example/get", {}, "video/mp4", true, "refused: empty filename"},
      // A segment that is not UTF-8 gives no name; the blob scheme gives none either.
      {"", "https://cdn.example/%FF%FE.mp4", {}, {}, true, "refused: empty filename"},
      {"", "blob:https://editor.example/1234.mp4", {}, {}, false, "refused: empty filename"},
      {"report.mp4", "https://cdn.example/x.zip", {}, {}, true, "report.mp4"},
  };
  for (const auto& r : rows) {
    auto got = downloads::resolve_download_name(r.requested, r.url, r.disposition, r.type, r.wide);
    EXPECT_EQ(got ? *got : got.error(), r.expected) << r.requested << " | " << r.url;
  }
}

TEST(DownloadNames, CandidatesNumberTheStemAndKeepTheExtension) {
  const fs::path d = "/dl";
  const std::vector<std::tuple<std::string, int, std::string>> rows = {
      {"take.mp4", 0, "/dl/take.mp4"},
      {"take.mp4", 1, "/dl/take (1).mp4"},
      {"take.mp4", 999, "/dl/take (999).mp4"},
      {"notes", 1, "/dl/notes (1)"},
      {"archive.tar.gz", 1, "/dl/archive.tar (1).gz"},
      {"..", 2, "/dl/download (2)"},
      {".hidden", 3, "/dl/.hidden (3)"},
  };
  for (const auto& [name, n, want] : rows) EXPECT_EQ(downloads::download_candidate(d, name, n).string(), want);
}

class DownloadFiles : public ::testing::Test {
 protected:
  void TearDown() override { platform::desktop::drain(); }
  testkit::TempDir dir;
};

TEST_F(DownloadFiles, CreateTakesTheFirstFreeNameAndNeverOverwritesOrFollowsLinks) {
  testkit::write_file(dir / "take.mp4", "first");
  testkit::write_file(dir / "take (1).mp4", "second");
  auto made = downloads::create_download_file(dir.path(), "take.mp4");
  ASSERT_TRUE(made) << made.error();
  ::close(made->fd);
  EXPECT_EQ(made->path, dir / "take (2).mp4");
  EXPECT_EQ(testkit::read_file(dir / "take.mp4"), "first");
  EXPECT_EQ(testkit::read_file(dir / "take (1).mp4"), "second");

  // A link (even a dangling one), a folder or a FIFO under a candidate name is taken, never used.
  testkit::TempDir outside;
  fs::create_symlink(outside / "target.mp4", dir / "clip.mp4");
  fs::create_directory(dir / "clip (1).mp4");
  ASSERT_EQ(::mkfifo((dir / "clip (2).mp4").c_str(), 0600), 0);
  auto next = downloads::create_download_file(dir.path(), "clip.mp4");
  ASSERT_TRUE(next) << next.error();
  ::close(next->fd);
  EXPECT_EQ(next->path, dir / "clip (3).mp4");
  EXPECT_FALSE(fs::exists(outside / "target.mp4"));
}

TEST_F(DownloadFiles, AThousandTakenNamesAreRefused) {
  for (int n = 0; n < downloads::CANDIDATES; ++n)
    testkit::write_file(downloads::download_candidate(dir.path(), "a.txt", n), "");
  auto made = downloads::create_download_file(dir.path(), "a.txt");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), downloads::ALL_TAKEN);
  testkit::write_file(dir / "src", "x");
  auto placed = downloads::place_into_downloads(dir / "src", dir.path(), "a.txt");
  EXPECT_TRUE(placed.all_taken);
  EXPECT_FALSE(placed.placed);
}

TEST_F(DownloadFiles, PlaceLinksUnderTheFirstFreeNameAndReportsOtherFailures) {
  testkit::write_file(dir / "src.part", "body");
  testkit::write_file(dir / "x.mp4", "older");
  auto placed = downloads::place_into_downloads(dir / "src.part", dir.path(), "x.mp4");
  ASSERT_TRUE(placed.placed) << placed.text();
  EXPECT_EQ(*placed.placed, dir / "x (1).mp4");
  EXPECT_EQ(testkit::read_file(*placed.placed), "body");
  EXPECT_EQ(testkit::read_file(dir / "x.mp4"), "older");
  EXPECT_TRUE(fs::exists(dir / "src.part"));  // a link: the source still names the file

  auto missing = downloads::place_into_downloads(dir / "gone", dir.path(), "y.mp4");
  EXPECT_FALSE(missing.placed);
  EXPECT_FALSE(missing.all_taken);
  EXPECT_EQ(missing.error.value(), ENOENT);
  EXPECT_FALSE(downloads::crosses_devices(missing.error));
  EXPECT_TRUE(downloads::crosses_devices(std::error_code(EXDEV, std::generic_category())));
  EXPECT_TRUE(downloads::crosses_devices(std::error_code(EXDEV, std::system_category())));
}

TEST_F(DownloadFiles, RemoveIfOursSparesAnyOtherFile) {
  testkit::write_file(dir / "mine", "m");
  const FileIdentity mine = identity_of(dir / "mine");
  // The name now holds another file: it stays. (The first file lives on under another name, so
  // the new one cannot get its inode number back.)
  fs::create_hard_link(dir / "mine", dir / "kept");
  fs::remove(dir / "mine");
  testkit::write_file(dir / "other", "o");
  fs::rename(dir / "other", dir / "mine");
  downloads::remove_if_ours(dir / "mine", mine);
  EXPECT_TRUE(fs::exists(dir / "mine"));
  // A link to our own file is not our file.
  testkit::write_file(dir / "real", "r");
  const FileIdentity real = identity_of(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  downloads::remove_if_ours(dir / "link", real);
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_TRUE(fs::exists(dir / "real"));
  downloads::remove_if_ours(dir / "real", real);
  EXPECT_FALSE(fs::exists(dir / "real"));
  downloads::remove_if_ours(dir / "nothing-here", real);  // no error escapes
}

// What a writer that is gone left: its empty claims with the parts named after them, and its
// part files, each only while it is still the very file the writer made. A child process notes
// them and ends without letting go, as a killed render would.
TEST_F(DownloadFiles, TheLeftoverSweepRemovesOnlyWhatAGoneWriterLeft) {
  namespace desktop = platform::desktop;
  testkit::TempDir records;
  desktop::set_leftover_records(records.path());
  // The volume's time stamps may be as coarse as a clock tick: what the person does later is
  // later by more than that.
  const auto later = [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
  // The person's look-alike made before the claim it looks like a part of.
  testkit::write_file(dir / ".Older.mp4.part", "the person's, from before");
  later();
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    static std::vector<desktop::NotedLeftover> held;  // never dropped: the writer just ends
    const auto claim = [&](const std::string& name, desktop::SiblingForms forms) {
      auto made = desktop::create_download_file(dir.path(), name);
      if (!made) ::_exit(2);
      ::close(made->fd);
      held.emplace_back(desktop::LeftoverKind::Claim, made->path, made->identity, std::move(forms));
    };
    const auto part = [&](const std::string& name) {
      testkit::write_file(dir / name, "half");
      struct stat st {};
      ::lstat((dir / name).c_str(), &st);
      held.emplace_back(desktop::LeftoverKind::Part, dir / name, desktop::FileIdentity{st.st_dev, st.st_ino});
    };
    claim("Empty.mp4", {".{name}.anglecut.mp4", "..{name}.anglecut.mp4.part-{n}.mp4"});
    testkit::write_file(dir / ".Empty.mp4.anglecut.mp4", "the child's output");
    testkit::write_file(dir / "..Empty.mp4.anglecut.mp4.part-7.mp4", "the child's part");
    claim("Filled.mp4", {".{name}.part"});
    testkit::write_file(dir / ".Filled.mp4.part", "a part of a render that reached its name");
    claim("Renamed over.mp4", {".{name}.part"});
    claim("Older.mp4", {".{name}.part"});
    claim("Reused.mp4", {".{name}.part"});
    claim("Plain.mp4", {});
    part(".marlow-export-aaaaaa.part");
    part(".marlow-export-bbbbbb.part");
    part(".marlow-export-cccccc.part");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  later();
  // Since then: the person wrote into one claim, saved over another, and over a part's name.
  testkit::write_file(dir / "Filled.mp4", "the finished render");
  testkit::write_file(dir / "mine.tmp", "");
  fs::rename(dir / "mine.tmp", dir / "Renamed over.mp4");
  testkit::write_file(dir / "theirs.tmp", "theirs");
  fs::rename(dir / "theirs.tmp", dir / ".marlow-export-bbbbbb.part");
  // A person's new files under recorded names, on the very inodes the volume just freed.
  const auto reuse = [&](const std::string& name, const std::string& bytes) {
    const FileIdentity before = identity_of(dir / name);
    fs::remove(dir / name);
    // Created in place, as a program saving there does (no rename from another name).
    const int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return whole && identity_of(dir / name).ino == before.ino;
  };
  const bool reused_claim = reuse("Reused.mp4", "");
  const bool reused_part = reuse(".marlow-export-cccccc.part", "the person's");
  // The same reuse written out, whatever the volume does with its inodes (a busy volume hands a
  // freed inode to another file first): a record naming a person's files by their own device and
  // inode, with the birth time (or, where the volume keeps none, the change time) of files made
  // a second before them.
  testkit::write_file(dir / "Reborn.mp4", "");
  testkit::write_file(dir / ".Reborn.mp4.part", "the person's too");
  const auto recorded_earlier = [&](const char* kind, const std::string& name) {
    struct statx sx {};
    if (::statx(AT_FDCWD, (dir / name).c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME, &sx) != 0)
      return std::string();
    const bool born = (sx.stx_mask & STATX_BTIME) != 0;
    const auto& t = born ? sx.stx_btime : sx.stx_ctime;
    const FileIdentity id = identity_of(dir / name);
    return fmt::format("{} {} {} {} {} {} {} -\n", kind, id.dev, id.ino, born ? 'b' : 'c', t.tv_sec - 1, t.tv_nsec,
                       core::hex_encode((dir / name).string()));
  };
  testkit::write_file(
      records / "999999996-4.leftovers",
      "marlow leftovers 2\n" + recorded_earlier("claim", "Reborn.mp4") + recorded_earlier("part", ".Reborn.mp4.part"));
  // The person's own files beside them, look-alikes of a claim's parts included.
  testkit::write_file(dir / "Notes.txt", "");
  testkit::write_file(dir / ".Other.mp4.part", "theirs");
  testkit::write_file(dir / ".Empty.mp4.notes", "theirs, named after the claim");
  testkit::write_file(dir / ".Empty.mp4.part", "a form this claim's renderer never writes");
  testkit::write_file(dir / ".Plain.mp4.part", "theirs");
  // A record that is a link, one that is not a record, a record of the older layout, and a name
  // that is no record's.
  const FileIdentity notes = identity_of(dir / "Notes.txt");
  testkit::write_file(dir / "crafted", fmt::format("marlow leftovers 2\nclaim {} {} - 0 0 {} -\n", notes.dev, notes.ino,
                                                   core::hex_encode((dir / "Notes.txt").string())));
  fs::create_symlink(dir / "crafted", records / "999999999-1.leftovers");
  testkit::write_file(records / "999999998-2.leftovers", "not a record\n");
  testkit::write_file(records / "999999997-3.leftovers",
                      fmt::format("marlow leftovers 1\nclaim {} {} {}\n", notes.dev, notes.ino,
                                  core::hex_encode((dir / "Notes.txt").string())));
  testkit::write_file(records / "notes.txt", "x");

  const auto swept = desktop::sweep_leftovers(records.path());
  // Empty.mp4 and its two parts, Plain.mp4, Older.mp4, the export part still the writer's.
  EXPECT_EQ(swept.removed, 6u);
  EXPECT_EQ(swept.records, 5u);
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{".Empty.mp4.notes", ".Empty.mp4.part", ".Filled.mp4.part", ".Older.mp4.part",
                                      ".Other.mp4.part", ".Plain.mp4.part", ".Reborn.mp4.part",
                                      ".marlow-export-bbbbbb.part", ".marlow-export-cccccc.part", "Filled.mp4",
                                      "Notes.txt", "Reborn.mp4", "Renamed over.mp4", "Reused.mp4", "crafted"}));
  EXPECT_EQ(testkit::read_file(dir / ".marlow-export-bbbbbb.part"), "theirs");
  EXPECT_EQ(testkit::read_file(dir / ".marlow-export-cccccc.part"), "the person's");
  EXPECT_EQ(testkit::read_file(dir / ".Older.mp4.part"), "the person's, from before");
  // Reused.mp4 and the export part show the volume's own reuse only where it reused the inodes;
  // the Reborn rows show it either way.
  if (!reused_claim || !reused_part) std::cerr << "note: the volume gave the new files other inodes this run\n";
  EXPECT_EQ(names_in(records.path()), std::vector<std::string>{"notes.txt"});
  desktop::set_leftover_records(std::nullopt);
}

TEST_F(DownloadFiles, TheOriginIsRecordedOnTheFileItselfNeverThroughALink) {
  if (!volume_takes_attributes(dir.path())) GTEST_SKIP() << "this volume keeps no user attributes";
  testkit::write_file(dir / "f.mp4", "x");
  downloads::mark_quarantined(dir / "f.mp4", "https://cdn.example/f.mp4");
  EXPECT_EQ(origin_attribute(dir / "f.mp4"), "https://cdn.example/f.mp4");
  fs::create_symlink(dir / "f.mp4", dir / "l.mp4");
  downloads::mark_quarantined(dir / "l.mp4", "https://other.example/");
  EXPECT_EQ(origin_attribute(dir / "f.mp4"), "https://cdn.example/f.mp4");
  downloads::mark_quarantined(dir / "absent.mp4", "https://cdn.example/");  // only logged
}

// The writer the kill test kills: downloads the link `args[0]` as "Take" into the Downloads folder
// of the HOME it was given, its leftovers recorded in `args[1]`.
void download_take(const std::vector<std::string>& args) {
  platform::desktop::set_leftover_records(args.at(1));
  platform::HeadlessShell shell;
  (void)downloads::download_url_capped(shell, args.at(0), "Take", downloads::SIZE_CAP);
}
const bool DOWNLOAD_WRITER = testkit::writer_work("download", download_take);

// The commands, against a real server on 127.0.0.1, into the Downloads folder of a fresh HOME.
class DownloadCommands : public ::testing::Test {
 protected:
  void TearDown() override { platform::desktop::drain(); }
  fs::path downloads_dir() const { return home.home() / "Downloads"; }
  testkit::ScopedHome home;
  platform::HeadlessShell shell;
};

TEST_F(DownloadCommands, AWholeBodyLandsUnderItsNameWithNothingElseLeft) {
  testkit::LoopbackHttp server([](const testkit::SeenRequest&, testkit::HttpConnection& c) {
    c.respond(200, {{"Content-Length", "11"}, {"Content-Type", "video/mp4"}}, "hello video");
  });
  auto got = downloads::download_url_to_file(shell, "  " + server.url("/media/final%20cut.mp4") + " ", "Episode 12");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(fs::path(*got), downloads_dir() / "Episode 12.mp4");
  EXPECT_EQ(testkit::read_file(*got), "hello video");
  EXPECT_EQ(names_in(downloads_dir()), std::vector<std::string>{"Episode 12.mp4"});
  if (volume_takes_attributes(home.home())) {
    EXPECT_EQ(origin_attribute(*got), server.url("/media/final%20cut.mp4"));
  }
  // The same again: a new name, the first file untouched.
  auto again = downloads::download_url_to_file(shell, server.url("/media/final%20cut.mp4"), "Episode 12");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(fs::path(*again), downloads_dir() / "Episode 12 (1).mp4");
}

// A download killed mid-transfer (kill -9) leaves its hidden part; the next launch's sweep
// removes it, and only it.
TEST_F(DownloadCommands, AKilledDownloadsPartGoesAtTheNextLaunch) {
  testkit::TempDir records;
  platform::desktop::set_leftover_records(records.path());
  std::atomic<bool> done{false};
  testkit::LoopbackHttp server([&](const testkit::SeenRequest&, testkit::HttpConnection& c) {
    // Trickles until the reader is gone.
    if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x'))) return;
    for (int k = 0; k < 600 && !done.load(); ++k) {
      if (!c.write("x")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  fs::create_directories(downloads_dir());
  testkit::write_file(downloads_dir() / ".Mine.mp4.0011223344556677.part", "the person's");
  const bool killed = testkit::kill_mid_part(downloads_dir(), ".Take.mp4.", "download",
                                             {server.url("/take.mp4"), records.path().string()});
  done = true;
  ASSERT_TRUE(killed);
  ASSERT_EQ(names_in(downloads_dir()).size(), 2u);
  const auto swept = platform::desktop::sweep_leftovers(records.path());
  EXPECT_EQ(swept.removed, 1u);
  EXPECT_EQ(swept.records, 1u);
  EXPECT_EQ(names_in(downloads_dir()), std::vector<std::string>{".Mine.mp4.0011223344556677.part"});
  platform::desktop::set_leftover_records(std::nullopt);
}

TEST_F(DownloadCommands, FailuresLeaveNoFileUnderAnyName) {
  struct Row {
    std::string what;
    testkit::LoopbackHttp::Handler serve;
    std::string filename;
    std::string expected_prefix;
  };
  const std::vector<Row> rows = {
      {"not found",
       [](const testkit::SeenRequest&, testkit::HttpConnection& c) {
         c.respond(404, {{"Content-Length", "0"}});
       },
       "a.mp4", "HTTP 404 Not Found"},
      {"dropped half way",
       [](const testkit::SeenRequest&, testkit::HttpConnection& c) {
         c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
         c.write(std::string(50000, 'x'));
         c.drop();
       },
       "a.mp4", "Failed to read response body: "},
      {"announced past the cap",
       [](const testkit::SeenRequest&, testkit::HttpConnection& c) {
         c.write("HTTP/1.1 200 OK\r\nContent-Length: 4294967297\r\n\r\n");
         c.write(std::string(4096, 'x'));
         c.drop();
       },
       "a.mp4", "download too large: 4294967297 bytes (cap 4294967296)"},
      {"no usable name",
       [](const testkit::SeenRequest&, testkit::HttpConnection& c) {
         c.respond(200, {{"Content-Length", "1"}, {"Content-Type", "application/x-sh"}}, "x");
       },
       "install", ext_refusal("")},
  };
  for (const auto& r : rows) {
    testkit::LoopbackHttp server(r.serve);
    auto got = downloads::download_url_to_file(shell, server.url("/get"), r.filename);
    ASSERT_FALSE(got) << r.what;
    EXPECT_EQ(got.error().rfind(r.expected_prefix, 0), 0u) << r.what << ": " << got.error();
    EXPECT_EQ(names_in(downloads_dir()), std::vector<std::string>{}) << r.what;
  }
}

TEST_F(DownloadCommands, ABodyGrowingPastTheCapStopsBeforeWritingPastIt) {
  // A generating server with no announced length: chunk after chunk until the client leaves.
  testkit::LoopbackHttp server([](const testkit::SeenRequest&, testkit::HttpConnection& c) {
    c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: video/mp4\r\n\r\n");
    const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 4096, std::string(4096, 'z'));
    for (int i = 0; i < 1 << 20; ++i)
      if (!c.write(chunk)) return;
  });
  auto got = downloads::download_url_capped(shell, server.url("/stream"), "live.mp4", 10000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "download too large: exceeded cap 10000 bytes");
  EXPECT_EQ(names_in(downloads_dir()), std::vector<std::string>{});
}

// Peers that hang or lead elsewhere: each download ends within its limits with a clear error,
// and nothing is left in Downloads, part files included.
TEST_F(DownloadCommands, HungPeersAndPrivateHopsEndWithNothingLeft) {
  std::atomic<int> inside_reached{0};
  testkit::LoopbackHttp inside([&](const testkit::SeenRequest&, testkit::HttpConnection& c) {
    ++inside_reached;
    c.respond(200, {{"Content-Length", "6"}}, "secret");
  });
  testkit::LoopbackHttp server([&](const testkit::SeenRequest& req, testkit::HttpConnection& c) {
    if (req.target == "/silent") return c.wait_until_closed();
    if (req.target == "/head-then-silence") {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nsome bytes");
      return c.wait_until_closed();
    }
    if (req.target == "/to-inside") {
      c.respond(302, {{"Location", inside.url("/private.mp4")}, {"Content-Length", "0"}});
      return;
    }
    c.respond(302, {{"Location", "http://169.254.169.254/latest.mp4"}, {"Content-Length", "0"}});
  });
  const std::string port = std::to_string(server.port());
  testkit::ScopedEnv map{"MARLOW_TEST_CONNECT_TO", "127.0.0.1:" + port + ":127.0.0.1:" + port};
  const core::PageFetchRules quick{.head_wait = std::chrono::seconds(2), .stall_limit = std::chrono::seconds(2)};
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"/silent", "no answer within 2s"},
      {"/head-then-silence", "stalled"},
      {"/to-inside", "loopback, link-local or private"},
      {"/to-metadata", "loopback, link-local or private"},
  };
  for (const auto& [path, piece] : rows) {
    auto got = downloads::download_url_capped(shell, server.url(path), "clip.mp4", downloads::SIZE_CAP, quick);
    ASSERT_FALSE(got) << path;
    EXPECT_NE(got.error().find(piece), std::string::npos) << path << ": " << got.error();
    EXPECT_EQ(names_in(downloads_dir()), std::vector<std::string>{}) << path;
  }
  EXPECT_EQ(inside_reached.load(), 0);
}

TEST_F(DownloadCommands, ALongNameIsFittedBeforeTheBodyAndTheOriginLosesItsQuery) {
  testkit::LoopbackHttp server([](const testkit::SeenRequest&, testkit::HttpConnection& c) {
    c.respond(200, {{"Content-Length", "4"}}, "body");
  });
  const std::string url = server.url("/f.mp4?signature=s3cret");
  auto got = downloads::download_url_to_file(shell, url, std::string(400, 'n') + ".mp4");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(fs::path(*got).filename().string(), std::string(245, 'n') + ".mp4");
  EXPECT_EQ(testkit::read_file(*got), "body");
  if (volume_takes_attributes(home.home())) {
    EXPECT_EQ(origin_attribute(*got), server.url("/f.mp4"));
  }
}

TEST_F(DownloadCommands, ADispositionNameCannotLeaveTheDownloadsFolder) {
  testkit::LoopbackHttp server([](const testkit::SeenRequest&, testkit::HttpConnection& c) {
    c.respond(200, {{"Content-Length", "3"}, {"Content-Disposition", "attachment; filename*=UTF-8''..%2F..%2Fx.mp4"}},
              "abc");
  });
  auto got = downloads::download_url_to_file(shell, server.url("/get"), "");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(fs::path(*got), downloads_dir() / "x.mp4");
  EXPECT_FALSE(fs::exists(home.home() / "x.mp4"));
}

TEST_F(DownloadCommands, AddressesOtherThanWebOnesAreRefusedBeforeAnyRequest) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"not a url", "refused: not a URL"},
      {"file:///etc/passwd", "refused: scheme `file` is not fetchable"},
      {"ftp://127.0.0.1/a.mp4", "refused: scheme `ftp` is not fetchable"},
  };
  for (const auto& [url, want] : rows) {
    auto got = downloads::download_url_to_file(shell, url, "a.mp4");
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error(), want);
  }
}

TEST_F(DownloadCommands, PageBytesAreSavedWholeOrNotAtAll) {
  const core::Caller caller{"main", "https://editor.example/project/1?token=secret"};
  auto saved = downloads::save_to_downloads(shell, caller, "../notes.txt", core::base64_encode("line one\n"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(fs::path(*saved), downloads_dir() / "notes.txt");
  EXPECT_EQ(testkit::read_file(*saved), "line one\n");
  if (volume_takes_attributes(home.home())) {
    EXPECT_EQ(origin_attribute(*saved), "https://editor.example/project/1");
  }

  auto unpadded = downloads::save_to_downloads(shell, caller, "b.txt", "YWJjZA");
  ASSERT_FALSE(unpadded);
  EXPECT_EQ(unpadded.error().rfind("base64 decode: ", 0), 0u);
  auto wide = downloads::save_to_downloads(shell, caller, "cut.zip", core::base64_encode("PK"));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error(), ext_refusal("zip"));
  EXPECT_EQ(names_in(downloads_dir()), std::vector<std::string>{"notes.txt"});
}

TEST_F(DownloadCommands, SavedFilesTakeTheModeTheUmaskGivesANewFile) {
  const core::Caller caller{"main", "https://editor.example/"};
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    const mode_t was = ::umask(mask);
    auto saved = downloads::save_to_downloads(shell, caller, fmt::format("m{:o}.txt", mask), core::base64_encode("x"));
    ::umask(was);
    ASSERT_TRUE(saved) << saved.error();
    struct stat st {};
    ASSERT_EQ(::stat(saved->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
  }
}

TEST_F(DownloadCommands, TheWebViewWritesAHiddenPartThatBecomesTheFileOnlyWhenWhole) {
  downloads::WebviewDownloads handler(shell);
  // A blob address gets the base list only, and nothing goes to the browser.
  EXPECT_FALSE(handler.requested({"main", "blob:https://editor.example/1-2", "export.zip"}));
  EXPECT_TRUE(shell.opened_uris().empty());
  // Only the editor's window saves.
  EXPECT_FALSE(handler.requested({"help", "https://cdn.example/a.mp4", "a.mp4"}));

  auto part = handler.requested({"main", "https://cdn.example/export.zip", "export.zip"});
  ASSERT_TRUE(part);
  EXPECT_EQ(fs::path(*part).parent_path(), downloads_dir());
  EXPECT_EQ(fs::path(*part).filename().string().front(), '.');
  EXPECT_EQ(handler.pending(), 1u);
  testkit::write_file(*part, "zipped");
  auto placed = handler.finished({"main", "https://cdn.example/export.zip", *part, true, {}});
  ASSERT_TRUE(placed);
  EXPECT_EQ(*placed, downloads_dir() / "export.zip");
  EXPECT_EQ(testkit::read_file(*placed), "zipped");
  EXPECT_EQ(names_in(downloads_dir()), std::vector<std::string>{"export.zip"});

  // A failed download leaves nothing behind, under any name, and its entry is gone.
  auto broken = handler.requested({"main", "https://cdn.example/export.zip", "export.zip"});
  ASSERT_TRUE(broken);
  testkit::write_file(*broken, "zip");
  EXPECT_FALSE(handler.finished({"main", "https://cdn.example/export.zip", *broken, false, "network"}));
  EXPECT_EQ(handler.pending(), 0u);
  EXPECT_EQ(names_in(downloads_dir()), std::vector<std::string>{"export.zip"});
  // A finish for something the handler never placed does nothing.
  EXPECT_FALSE(
      handler.finished({"main", "https://cdn.example/x", (downloads_dir() / "export.zip").string(), true, {}}));
  EXPECT_TRUE(fs::exists(downloads_dir() / "export.zip"));
}

TEST_F(DownloadCommands, ARefusedWebDownloadGoesToTheBrowser) {
  downloads::WebviewDownloads handler(shell);
  EXPECT_FALSE(handler.requested({"main", "https://cdn.example/setup.exe", "setup.exe"}));
  EXPECT_EQ(shell.opened_uris(), std::vector<std::string>{"https://cdn.example/setup.exe"});
}

}  // namespace
}  // namespace marlow
