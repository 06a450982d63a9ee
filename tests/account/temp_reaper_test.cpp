// The launch sweep of leftovers: real folders, files, links and FIFOs, their times set by the
// system's touch, the sweep judged at a fixed "now".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "account/temp_reaper.hpp"
#include "core/temp_dir.hpp"
#include "support/testkit.hpp"

using namespace marlow;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

constexpr std::int64_t NOW = 1'800'000'000;  // the sweep's "now", seconds since the epoch
const Clock::time_point NOW_TP{std::chrono::seconds(NOW)};
constexpr std::int64_t DAY = 86'400;

// Sets the entry's modification time (of a link itself, never its target) by the system's touch.
void age(const fs::path& p, std::int64_t seconds_before_now) {
  const auto r = testkit::run({"touch", "-h", "-d", fmt::format("@{}", NOW - seconds_before_now), "--", p.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

void file(const fs::path& p, std::size_t bytes) { testkit::write_file(p, std::string(bytes, 'x')); }

temp_reaper::Report sweep(const fs::path& dir) { return temp_reaper::sweep_dir(dir, temp_reaper::MAX_AGE, NOW_TP); }

}  // namespace

TEST(TempReaper, NamesShapesTypesAndAges) {
  enum Kind { File, Folder, Fifo };
  struct Row {
    std::string name;
    Kind kind;
    std::int64_t age;
    bool gone;
    std::uint64_t bytes;  // freed when gone
  };
  const std::int64_t OLD = 2 * DAY;
  const std::vector<Row> rows = {
      {"marlow-read-x", Folder, DAY, true, 30},      // exactly a day: old
      {"marlow-read-y", Folder, DAY - 1, false, 0},  // a second younger: kept
      {"marlow-finished-12-34.wav.raw", File, OLD, true, 7},
      {"marlow-finished-12.wav", File, OLD, false, 0},  // no "-" in the stem
      {"marlow-finished-12-34.mp4", File, OLD, false, 0},
      {"marlow-finished-12-3-4.wav", File, OLD, false, 0},
      {"marlow-finished--34.wav", File, OLD, false, 0},
      {"marlow-mix-1-2.wav.raw.lim", File, OLD, true, 3},
      {"marlow-mix-1-2.WAV", File, OLD, false, 0},
      {"studio-mix-ab12.wav", File, OLD, true, 5},
      {"studio-mix-1-2.json", File, OLD, true, 2},
      {"studio-mix-" + std::string(32, 'a') + ".wav", File, OLD, true, 1},
      {"studio-mix-" + std::string(33, 'a') + ".wav", File, OLD, false, 0},
      {"studio-mix-a_b.wav", File, OLD, false, 0},
      {"studio-mix-fresh1.wav", File, 0, true, 8},  // a mix chunk outlives no run: any age
      {"studio-mix-future2.wav", File, -1000, true, 3},
      {"studio-mix-3-4.json", File, 0, false, 0},  // a young plan file stays
      {"studio-mix-young.wav.part", File, 0, false, 0},
      {"studio-master-1-2.json", File, OLD, true, 4},
      {"studio-finish-1-2.json.bak", File, OLD, false, 0},
      {"studio-finish-1-2.json", File, OLD - DAY, true, 1},
      {"studio-master-7-8.json", Folder, OLD, false, 0},  // a folder with a file's shape
      {"marlow-ab-x", Folder, OLD, true, 0},
      {"marlow-Read-x", Folder, OLD, false, 0},         // prefixes are case-sensitive
      {"-marlow-read-x", Folder, OLD, false, 0},        // a leading dash is not a prefix
      {"trimhall-tx--rf", File, OLD, true, 6},          // a name that reads as an option
      {"marlow-read-a\nb", File, OLD, true, 2},         // a line break in the name
      {"trimhall-an-fifo", Fifo, OLD, true, 0},         // removed, never opened
      {"marlow-finish-future", File, -1000, false, 0},  // dated after "now": kept
      {"notes.txt", File, OLD, false, 0},
  };
  testkit::TempDir dir;
  const fs::path folder = dir / "tmp";
  fs::create_directories(folder);
  std::uint64_t freed = 0, removed = 0, kept = 0;
  for (const auto& r : rows) {
    const fs::path p = folder / r.name;
    if (r.kind == Folder) {
      fs::create_directories(p / "inner");
      if (r.bytes) {
        file(p / "a", 10);
        file(p / "inner" / "b", r.bytes - 10);
      }
    } else if (r.kind == Fifo) {
      ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    } else {
      file(p, r.bytes ? r.bytes : 9);
    }
    age(p, r.age);
    if (r.gone) {
      ++removed;
      freed += r.bytes;
    } else if (temp_reaper::is_ours(r.name) || (r.kind == File && temp_reaper::is_file_shape(r.name))) {
      ++kept;
    }
  }
  const auto report = sweep(folder);
  for (const auto& r : rows) EXPECT_EQ(!fs::exists(fs::symlink_status(folder / r.name)), r.gone) << r.name;
  EXPECT_EQ(report, (temp_reaper::Report{removed, freed, kept, 0}));
  EXPECT_EQ(kept, 3u);  // the younger folder, the future file and the young plan file
}

TEST(TempReaper, LinksAreRemovedAsLinksAndNeverFollowed) {
  testkit::TempDir dir;
  const fs::path folder = dir / "tmp";
  const fs::path outside = dir / "outside";
  fs::create_directories(folder);
  fs::create_directories(outside / "deep");
  file(outside / "keep.wav", 100);
  file(outside / "deep" / "keep2.wav", 100);
  // A link named like ours to a folder, a link to a file, a link inside one of our folders, and
  // a link in the middle of a path inside our folder.
  fs::create_directory_symlink(outside, folder / "marlow-loud-dir");
  fs::create_symlink(outside / "keep.wav", folder / "marlow-warm-file");
  fs::create_directories(folder / "marlow-read-z");
  fs::create_directory_symlink(outside, folder / "marlow-read-z" / "via");
  fs::create_directory_symlink(outside / "deep", folder / "marlow-read-z" / "mid");
  for (const char* n : {"marlow-loud-dir", "marlow-warm-file", "marlow-read-z"}) age(folder / n, 3 * DAY);
  const auto report = sweep(folder);
  EXPECT_EQ(report.removed, 3u);
  EXPECT_EQ(report.failed, 0u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "marlow-loud-dir")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "marlow-read-z")));
  EXPECT_EQ(testkit::read_file(outside / "keep.wav"), std::string(100, 'x'));
  EXPECT_EQ(testkit::read_file(outside / "deep" / "keep2.wav"), std::string(100, 'x'));
  // Links count their own size, never their target's.
  EXPECT_LT(report.bytes_freed, 200u);
  EXPECT_EQ(temp_reaper::dir_bytes(folder / "nothing-here"), 0u);
}

TEST(TempReaper, DirBytesOfALinkedFolderIsNothing) {
  testkit::TempDir dir;
  fs::create_directories(dir / "real");
  file(dir / "real" / "f", 50);
  fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_EQ(temp_reaper::dir_bytes(dir / "real"), 50u);
  EXPECT_EQ(temp_reaper::dir_bytes(dir / "link"), 0u);
  file(dir / "plain", 10);
  EXPECT_EQ(temp_reaper::dir_bytes(dir / "plain"), 0u);  // a file where a folder is expected
}

// A folder on memory-backed storage when the system has one: a hundred thousand folder removals
// on a busy disk take minutes, on tmpfs a second.
struct MemoryDir {
  fs::path path;
  MemoryDir() {
    std::string tmpl = fs::is_directory("/dev/shm") ? "/dev/shm/marlow-test-XXXXXX"
                                                    : (fs::temp_directory_path() / "marlow-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~MemoryDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

TEST(TempReaper, ATreeAHundredThousandDeepIsMeasuredAndRemoved) {
  MemoryDir dir;
  ASSERT_FALSE(dir.path.empty());
  const fs::path folder = dir.path / "tmp";
  fs::create_directories(folder / "marlow-read-deep");
  // Built by descriptor: the path is far longer than any path the system takes whole.
  int fd = ::open((folder / "marlow-read-deep").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  constexpr int DEPTH = 100'000;
  for (int i = 0; i < DEPTH; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0) << i;
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(next, 0);
    ::close(fd);
    fd = next;
  }
  const int f = ::openat(fd, "bottom", O_WRONLY | O_CREAT, 0600);
  ASSERT_EQ(::write(f, "12345", 5), 5);
  ::close(f);
  ::close(fd);
  EXPECT_EQ(temp_reaper::dir_bytes(folder / "marlow-read-deep"), 5u);
  age(folder / "marlow-read-deep", DAY);
  EXPECT_EQ(sweep(folder), (temp_reaper::Report{1, 5, 0, 0}));
  EXPECT_FALSE(fs::exists(folder / "marlow-read-deep"));
}

TEST(TempReaper, AnUnremovableFolderIsCountedAsFailed) {
  testkit::TempDir dir;
  const fs::path folder = dir / "tmp";
  fs::create_directories(folder / "marlow-read-locked" / "sub");
  file(folder / "marlow-read-locked" / "sub" / "f", 4);
  file(folder / "marlow-read-ok", 4);
  age(folder / "marlow-read-locked", 2 * DAY);
  age(folder / "marlow-read-ok", 2 * DAY);
  // An unprivileged sweep: the superuser reads and removes anything, so the sweep runs in a
  // child that gives up its rights, over a tree it owns but for the locked folder's content.
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  fs::permissions(folder / "marlow-read-locked" / "sub", fs::perms::none);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    const auto r = sweep(folder);
    ::_exit(static_cast<int>(r.removed * 10 + r.failed));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  fs::permissions(folder / "marlow-read-locked" / "sub", fs::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 11);  // one removed, one failed
  EXPECT_TRUE(fs::exists(folder / "marlow-read-locked" / "sub" / "f"));
  EXPECT_FALSE(fs::exists(folder / "marlow-read-ok"));
}

TEST(TempReaper, TheLaunchSweepTakesThePrivateFolderOnlyAndSpeaksOnlyWhenItRemoved) {
  testkit::ScopedHome home;  // TMPDIR of its own
  const fs::path shared = home.home() / "tmp";
  fs::create_directories(shared);
  testkit::ScopedEnv tmpdir("TMPDIR", shared.string());
  auto priv = core::private_temp_dir();
  ASSERT_TRUE(priv) << priv.error();
  const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  auto set_age = [&](const fs::path& p, std::int64_t s) {
    ASSERT_EQ(testkit::run({"touch", "-h", "-d", fmt::format("@{}", now_s - s), "--", p.string()}).exit_code, 0);
  };
  file(shared / "marlow-read-shared", 10);
  set_age(shared / "marlow-read-shared", 3 * DAY);
  file(*priv / "marlow-read-young", 10);
  set_age(*priv / "marlow-read-young", 60);

  testing::internal::CaptureStdout();
  auto quiet = temp_reaper::sweep_private_temp_once();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // kept only: nothing to say
  EXPECT_EQ(quiet, (temp_reaper::Report{0, 0, 1, 0}));

  file(*priv / "marlow-read-old", 1536 * 1024);
  set_age(*priv / "marlow-read-old", 3 * DAY);
  testing::internal::CaptureStdout();
  temp_reaper::sweep_private_temp_once();
  EXPECT_EQ(
      testing::internal::GetCapturedStdout(),
      "temp reaper: removed 1 old scratch folder(s) and file(s), 1.5 MB, kept 1 in use, 0 could not be removed\n");
  EXPECT_TRUE(fs::exists(shared / "marlow-read-shared"));
  EXPECT_FALSE(fs::exists(*priv / "marlow-read-old"));
}

// The launch sweep runs on a runtime thread the quit stops: once the stop is asked, no further
// entry is removed (what the quit interrupts waits for the next launch).
TEST(TempReaper, AStoppedSweepRemovesNothingMore) {
  testkit::TempDir dir;
  for (const char* name : {"marlow-read-a", "marlow-read-b"}) {
    fs::create_directories(dir / name);
    age(dir / name, 3 * DAY);
  }
  std::stop_source quit;
  quit.request_stop();
  EXPECT_EQ(temp_reaper::sweep_dir(dir.path(), temp_reaper::MAX_AGE, NOW_TP, quit.get_token()),
            (temp_reaper::Report{0, 0, 0, 0}));
  EXPECT_TRUE(fs::exists(dir / "marlow-read-a"));
  EXPECT_TRUE(fs::exists(dir / "marlow-read-b"));
  EXPECT_EQ(sweep(dir.path()).removed, 2u) << "without a stop the same folder is swept";
}

TEST(TempReaper, SummaryLine) {
  struct Row {
    temp_reaper::Report r;
    std::optional<std::string> line;
  };
  const std::vector<Row> rows = {
      {{0, 0, 5, 0}, std::nullopt},
      {{0, 0, 0, 2},
       "temp reaper: removed 0 old scratch folder(s) and file(s), 0.0 MB, kept 0 in use, 2 could not be removed"},
      {{3, UINT64_MAX, 1, 0},
       "temp reaper: removed 3 old scratch folder(s) and file(s), 17592186044416.0 MB, kept 1 in use, 0 could not be "
       "removed"},
  };
  for (const auto& row : rows) EXPECT_EQ(temp_reaper::summary_line(row.r), row.line);
}
