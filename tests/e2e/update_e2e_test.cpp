// Self-update end to end: the test build installed into a temporary prefix and started from
// <prefix>/bin (or through its desktop entry), a feed on the editor origin's test server offering
// the same tree at a higher version signed by a key made for the run; the offer is accepted by
// keyboard, and the program comes back in the same process as the new version, which then makes
// itself current and clears the release before it. A new release that ends at once, or crashes
// after its window opens but before its first page paints, leaves the next launch on the release
// before; an archive signed for another processor is refused and its
// download does not outlive a quit from the failure's alert; a build without an update key says
// updates are off.
#include <gtest/gtest.h>
#include <signal.h>

#include "core/encoding.hpp"
#include "e2e/e2e_harness.hpp"
#include "support/testkit.hpp"

namespace marlow::e2e {
namespace {
namespace fs = std::filesystem;

constexpr const char* NEW_VERSION = "9.9.9";

std::string this_arch() {
  std::string arch = testkit::run({"uname", "-m"}).out;
  arch.erase(arch.find_last_not_of('\n') + 1);
  return arch;
}

// The test build installed into <prefix>, a key made for the run, and the feed's address.
struct Install {
  fs::path prefix;
  fs::path launcher;
  std::string running;  // the installed version
  testkit::TempDir work;

  explicit Install(const fs::path& where) : prefix(where), launcher(where / "bin" / "marlow-desktop") {
    auto installed = testkit::run({MARLOW_CMAKE_COMMAND, "--install", MARLOW_BUILD_DIR, "--prefix", prefix.string()});
    EXPECT_EQ(installed.exit_code, 0) << installed.err;
    const std::string said = testkit::run({launcher.string(), "--version"}).out;
    EXPECT_EQ(said.rfind("Marlow ", 0), 0u);
    if (said.size() > 8) running = said.substr(7, said.size() - 8);
    auto keys =
        testkit::run({"minisign", "-G", "-W", "-p", (work / "k.pub").string(), "-s", (work / "k.key").string()});
    EXPECT_EQ(keys.exit_code, 0) << keys.err;
  }
  fs::path root() const { return prefix / "lib/com.fenwick.marlow"; }
  std::string current() const { return fs::read_symlink(root() / "current").string(); }
  // make-release of the staged tree at `version`; answers the archive.
  fs::path release(const std::string& version, const std::string& arch = this_arch()) {
    auto made = testkit::run({(testkit::source_dir() / "scripts/make-release").string(), "--stage",
                              testkit::stage_dir().string(), "--secret-key", (work / "k.key").string(), "--url-base",
                              std::string(ORIGIN) + "/r", "--out", (work / "dist").string(), "--version", version,
                              "--arch", arch});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return fs::path(made.out.substr(0, made.out.find('\n')));
  }
  std::string feed() const { return testkit::read_file(work / "dist" / "latest.json"); }
  std::map<std::string, std::string> env(bool with_key = true) const {
    std::map<std::string, std::string> e = {
        {"MARLOW_TEST_UPDATE_FEED", std::string(ORIGIN) + "/updater/{{channel}}/{{target}}-{{arch}}/latest.json"}};
    if (with_key) e["MARLOW_TEST_UPDATE_PUBKEY"] = core::base64_encode(testkit::read_file(work / "k.pub"));
    return e;
  }
  // Started the way the desktop entry starts it: the link in <prefix>/bin.
  std::vector<std::string> by_launcher() const { return {"/bin/sh", "-c", "exec \"$0\"", launcher.string()}; }
};

void serve_release(Harness& h, const std::string& feed, const fs::path& archive) {
  h.serve("/updater/stable/linux-" + this_arch() + "/latest.json", {feed, {{"Content-Type", "application/json"}}});
  h.serve("/r/" + archive.filename().string(), {testkit::read_file(archive), {{"Content-Type", "application/gzip"}}});
  h.serve("/", {"<!doctype html><html><body><p>editor</p></body></html>", {}});
}

// The whole archives (not resumable parts) in the downloads folder.
std::vector<std::string> archives_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (!it->path().filename().string().ends_with(".part")) out.push_back(it->path().filename().string());
  return out;
}

TEST(E2eUpdate, TheOfferAcceptedByKeyboardInstallsAndTheProgramReturnsAsTheNewVersion) {
  Harness h;
  Install in(h.home() / "prefix");
  const fs::path& prefix = in.prefix;
  const fs::path& launcher = in.launcher;
  const std::string running = in.running;
  const fs::path archive = in.release(NEW_VERSION);
  serve_release(h, in.feed(), archive);
  h.launch(std::string(ORIGIN) + "/", in.env(), in.by_launcher());
  const std::string offer = "Marlow " + std::string(NEW_VERSION) + " is available. You have " + running + ".";
  auto alert = h.wait_window(offer);
  ASSERT_TRUE(alert) << h.log();
  ASSERT_TRUE(h.press_keys(*alert, {"Return"}).status.success());  // the default: Install and Restart

  ASSERT_TRUE(h.wait_log("[updater] installed " + std::string(NEW_VERSION) + ", restarting")) << h.log();
  ASSERT_TRUE(h.wait_log("build " + std::string(NEW_VERSION) + " (")) << h.log();
  ASSERT_TRUE(h.wait_log("[updater] " + std::string(NEW_VERSION) + " started; it is the current release now"))
      << h.log();
  ASSERT_TRUE(h.wait_log("[updater] up to date (" + std::string(NEW_VERSION) + ")")) << h.log();
  EXPECT_EQ(fs::read_symlink(prefix / "lib/com.fenwick.marlow/current"), fs::path("releases") / NEW_VERSION);
  // The new release has started once: the one before it is gone.
  EXPECT_FALSE(fs::exists(prefix / "lib/com.fenwick.marlow/releases" / running));
  EXPECT_EQ(testkit::run({launcher.string(), "--version"}).out, "Marlow " + std::string(NEW_VERSION) + "\n");
  EXPECT_EQ(h.stop(), 0);
}

TEST(E2eUpdate, ANewReleaseThatEndsAtOnceLeavesTheNextLaunchOnTheReleaseBefore) {
  Harness h;
  Install in(h.home() / "prefix");
  const fs::path archive = in.release(NEW_VERSION);
  serve_release(h, in.feed(), archive);
  // The new release fails right at its start, as one missing a library does.
  auto env = in.env();
  env["MARLOW_E2E_EXIT_AT_START"] = NEW_VERSION;
  h.launch(std::string(ORIGIN) + "/", env, in.by_launcher());
  auto offer = h.wait_window("Marlow " + std::string(NEW_VERSION) + " is available. You have " + in.running + ".");
  ASSERT_TRUE(offer) << h.log();
  ASSERT_TRUE(h.press_keys(*offer, {"Return"}).status.success());
  ASSERT_TRUE(h.wait_log("[updater] installed " + std::string(NEW_VERSION) + ", restarting")) << h.log();
  EXPECT_EQ(h.wait_end(), 3);  // the new release, in the same process, ended at once
  EXPECT_EQ(in.current(), "releases/" + in.running);

  // The person starts Marlow again from its launcher: the release before runs and says so.
  h.launch(std::string(ORIGIN) + "/", env, in.by_launcher());
  auto told =
      h.wait_window("Marlow " + std::string(NEW_VERSION) + " did not start, so Marlow " + in.running + " is back.");
  ASSERT_TRUE(told) << h.log();
  EXPECT_TRUE(h.wait_log("[updater] " + std::string(NEW_VERSION) + " did not start; back on " + in.running)) << h.log();
  ASSERT_TRUE(h.press_keys(*told, {"Return"}).status.success());
  // It is not offered again by itself, and the release that never came up is cleared.
  ASSERT_TRUE(h.wait_log("[updater] " + std::string(NEW_VERSION) + " not offered: it did not start here")) << h.log();
  EXPECT_EQ(in.current(), "releases/" + in.running);
  EXPECT_FALSE(fs::exists(in.root() / "releases" / NEW_VERSION));
  EXPECT_EQ(testkit::run({in.launcher.string(), "--version"}).out, "Marlow " + in.running + "\n");
  EXPECT_EQ(h.stop(), 0);
}

// The new release opens its window but crashes before its first page has painted (the editor's
// page never finishes arriving; the crash comes once the release has checked the feed, when a
// release that took over at once would have made itself current and cleared the one before).
// Until its page paints, `current` and the release before it stay, so the next launch from the
// launcher runs the release before, which says so.
TEST(E2eUpdate, ANewReleaseThatCrashesBeforeItsFirstPagePaintsLeavesTheNextLaunchOnTheReleaseBefore) {
  Harness h;
  Install in(h.home() / "prefix");
  const fs::path archive = in.release(NEW_VERSION);
  serve_release(h, in.feed(), archive);
  const fs::path old_release = in.root() / "releases" / in.running;
  const fs::path new_release = in.root() / "releases" / NEW_VERSION;
  h.launch(std::string(ORIGIN) + "/", in.env(), in.by_launcher());
  auto offer = h.wait_window("Marlow " + std::string(NEW_VERSION) + " is available. You have " + in.running + ".");
  ASSERT_TRUE(offer) << h.log();
  ASSERT_TRUE(h.wait_log("first page painted in main (")) << h.log();
  // From now on the editor's page starts arriving and never ends.
  h.serve("/", {"<!doctype html><html><body><p>editor", {}, true});
  ASSERT_TRUE(h.press_keys(*offer, {"Return"}).status.success());
  ASSERT_TRUE(h.wait_log("[updater] installed " + std::string(NEW_VERSION) + ", restarting")) << h.log();
  ASSERT_TRUE(h.wait_log("build " + std::string(NEW_VERSION) + " (")) << h.log();
  ASSERT_TRUE(h.wait_log_count("window main shown", 2)) << h.log();
  ASSERT_TRUE(h.wait_log("[updater] up to date (" + std::string(NEW_VERSION) + ")")) << h.log();
  // Its window is open, its page has not painted: it is not current, and the release before stays.
  EXPECT_EQ(h.log_count("first page painted in main ("), 1u) << h.log();
  EXPECT_EQ(in.current(), "releases/" + in.running);
  EXPECT_TRUE(fs::is_directory(old_release));
  EXPECT_TRUE(fs::is_directory(new_release));

  ASSERT_EQ(::kill(h.program_pid(), SIGSEGV), 0);
  EXPECT_NE(h.wait_end(), 0);
  EXPECT_EQ(h.log_count("[updater] " + std::string(NEW_VERSION) + " started"), 0u) << h.log();
  EXPECT_EQ(in.current(), "releases/" + in.running);
  EXPECT_TRUE(fs::is_directory(old_release));
  EXPECT_EQ(testkit::run({in.launcher.string(), "--version"}).out, "Marlow " + in.running + "\n");

  // The person starts Marlow again from its launcher: the release before runs and says so.
  h.serve("/", {"<!doctype html><html><body><p>editor</p></body></html>", {}});
  h.launch(std::string(ORIGIN) + "/", in.env(), in.by_launcher());
  auto told =
      h.wait_window("Marlow " + std::string(NEW_VERSION) + " did not start, so Marlow " + in.running + " is back.");
  ASSERT_TRUE(told) << h.log();
  EXPECT_TRUE(h.wait_log("[updater] " + std::string(NEW_VERSION) + " did not start; back on " + in.running)) << h.log();
  ASSERT_TRUE(h.press_keys(*told, {"Return"}).status.success());
  ASSERT_TRUE(h.wait_log("[updater] " + std::string(NEW_VERSION) + " not offered: it did not start here")) << h.log();
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(h.program_pid()) + "/exe", ec);
  EXPECT_EQ(exe, fs::canonical(old_release) / "bin" / "marlow-desktop") << ec.message();
  EXPECT_EQ(in.current(), "releases/" + in.running);
  EXPECT_TRUE(fs::is_directory(old_release));
  EXPECT_FALSE(fs::exists(new_release));
  EXPECT_EQ(h.stop(), 0);
}

TEST(E2eUpdate, AnArchiveSignedForAnotherProcessorIsRefusedAndItsDownloadDoesNotOutliveAQuit) {
  Harness h;
  Install in(h.home() / "prefix");
  // A genuine release for aarch64, offered to this computer under its own platform key.
  const fs::path archive = in.release(NEW_VERSION, "aarch64");
  auto feed = core::parse_json(in.feed());
  ASSERT_TRUE(feed);
  core::Json entry = (*feed)["platforms"]["linux-aarch64"];
  (*feed)["platforms"] = core::Json::object();
  (*feed)["platforms"]["linux-" + this_arch()] = entry;
  serve_release(h, feed->dump(), archive);
  h.launch(std::string(ORIGIN) + "/", in.env(), in.by_launcher());
  auto offer = h.wait_window("Marlow " + std::string(NEW_VERSION) + " is available. You have " + in.running + ".");
  ASSERT_TRUE(offer) << h.log();
  ASSERT_TRUE(h.press_keys(*offer, {"Return"}).status.success());
  auto failed = h.wait_window("The update could not be installed. Marlow " + in.running + " is still running.");
  ASSERT_TRUE(failed) << h.log();
  EXPECT_TRUE(h.wait_log("[updater] install failed: the signature says \"marlow " + std::string(NEW_VERSION) +
                         " linux-aarch64\", not \"marlow " + std::string(NEW_VERSION) + " linux-" + this_arch() + "\""))
      << h.log();
  // The person quits while the failure is shown.
  const fs::path updates = h.home() / ".local/share/com.fenwick.marlow/updates";
  ASSERT_TRUE(h.activate_action("quit").status.success());
  EXPECT_EQ(h.wait_end(), 0);
  EXPECT_EQ(archives_in(updates), std::vector<std::string>{});
  EXPECT_EQ(in.current(), "releases/" + in.running);
  EXPECT_FALSE(fs::exists(in.root() / "releases" / NEW_VERSION));

  // What an earlier run was killed with goes at the next launch.
  testkit::write_file(updates / ("marlow-" + std::string(NEW_VERSION) + "-linux-" + this_arch() + ".tar.gz"), "left");
  h.serve("/updater/stable/linux-" + this_arch() + "/latest.json", {"", {{"Content-Type", "application/json"}}});
  h.launch(std::string(ORIGIN) + "/", in.env(), in.by_launcher());
  ASSERT_TRUE(h.wait_log("[updater] removed 1 downloaded archives an earlier run left")) << h.log();
  EXPECT_EQ(archives_in(updates), std::vector<std::string>{});
  EXPECT_EQ(h.stop(), 0);
}

// A subreaper that launches a desktop entry the way a desktop's launcher does (gio launch) and
// then waits for what it started, so the program stays inside the test's session.
constexpr const char* LAUNCH_ENTRY = R"PY(
import ctypes, os, subprocess, sys
ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
if subprocess.run(['gio', 'launch', sys.argv[1]]).returncode != 0:
    sys.exit(9)
status = 9
while True:
    try:
        _, st = os.wait()
        status = os.waitstatus_to_exitcode(st)
    except ChildProcessError:
        break
sys.exit(status if status >= 0 else 128 - status)
)PY";

TEST(E2eUpdate, ADesktopEntryUnderAPrefixWithASpaceStartsAKeylessBuildThatSaysUpdatesAreOff) {
  Harness h;
  Install in(h.home() / "my apps" / ".local");
  const fs::path entry = in.prefix / "share/applications/com.fenwick.marlow.desktop";
  auto valid = testkit::run({"desktop-file-validate", entry.string()});
  EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;
  // A release is on offer, but this build has no key to check it with.
  const fs::path archive = in.release(NEW_VERSION);
  serve_release(h, in.feed(), archive);
  h.launch(std::string(ORIGIN) + "/", in.env(false), {"/usr/bin/python3", "-c", LAUNCH_ENTRY, entry.string()});
  ASSERT_TRUE(h.wait_log("[updater] off in this build (MarlowUpdateChannel=stable, no update key is built in)"))
      << h.log();
  // It runs from the installed tree the entry names.
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(h.program_pid()) + "/exe", ec);
  EXPECT_EQ(exe.string().rfind(fs::canonical(in.root()).string(), 0), 0u) << exe;
  EXPECT_EQ(h.log_count("is available. You have"), 0u);
  // Asked from the menu, it says so at once.
  ASSERT_TRUE(h.activate_action("menu-check-updates").status.success());
  auto off = h.wait_window("Updates are off in this build.");
  ASSERT_TRUE(off) << h.log();
  ASSERT_TRUE(h.press_keys(*off, {"Return"}).status.success());
  EXPECT_EQ(h.log_count("is available. You have"), 0u);
  EXPECT_EQ(h.stop(), 0);
}

}  // namespace
}  // namespace marlow::e2e
