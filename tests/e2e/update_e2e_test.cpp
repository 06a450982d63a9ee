// Self-update end to end: the test build installed into a temporary prefix and started from
// <prefix>/bin, a feed on the editor origin's test server offering the same tree at a higher
// version signed by a key made for the run; the offer is accepted by keyboard, and the program
// comes back in the same process as the new version, which then clears the release before it.
#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "e2e/e2e_harness.hpp"
#include "support/testkit.hpp"

namespace marlow::e2e {
namespace {
namespace fs = std::filesystem;

constexpr const char* NEW_VERSION = "9.9.9";

TEST(E2eUpdate, TheOfferAcceptedByKeyboardInstallsAndTheProgramReturnsAsTheNewVersion) {
  Harness h;
  const fs::path prefix = h.home() / "prefix";
  auto installed = testkit::run({MARLOW_CMAKE_COMMAND, "--install", MARLOW_BUILD_DIR, "--prefix", prefix.string()});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  const fs::path launcher = prefix / "bin" / "marlow-desktop";
  const std::string old_version = testkit::run({launcher.string(), "--version"}).out;
  ASSERT_EQ(old_version.rfind("Marlow ", 0), 0u);
  const std::string running = old_version.substr(7, old_version.size() - 8);

  testkit::TempDir work;
  auto keys = testkit::run({"minisign", "-G", "-W", "-p", (work / "k.pub").string(), "-s", (work / "k.key").string()});
  ASSERT_EQ(keys.exit_code, 0) << keys.err;
  auto made = testkit::run({(testkit::source_dir() / "scripts/make-release").string(), "--stage",
                            testkit::stage_dir().string(), "--secret-key", (work / "k.key").string(), "--url-base",
                            std::string(ORIGIN) + "/r", "--out", (work / "dist").string(), "--version", NEW_VERSION});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const fs::path archive = fs::path(made.out.substr(0, made.out.find('\n')));
  std::string arch = testkit::run({"uname", "-m"}).out;
  arch.erase(arch.find_last_not_of('\n') + 1);
  h.serve("/updater/stable/linux-" + arch + "/latest.json",
          {testkit::read_file(work / "dist" / "latest.json"), {{"Content-Type", "application/json"}}});
  h.serve("/r/" + archive.filename().string(), {testkit::read_file(archive), {{"Content-Type", "application/gzip"}}});
  h.serve("/", {"<!doctype html><html><body><p>editor</p></body></html>", {}});

  const std::map<std::string, std::string> env = {
      {"MARLOW_TEST_UPDATE_FEED", std::string(ORIGIN) + "/updater/{{channel}}/{{target}}-{{arch}}/latest.json"},
      {"MARLOW_TEST_UPDATE_PUBKEY", core::base64_encode(testkit::read_file(work / "k.pub"))}};
  // Started the way the desktop entry starts it: the link in <prefix>/bin.
  h.launch(std::string(ORIGIN) + "/", env, {"/bin/sh", "-c", "exec \"$0\"", launcher.string()});
  const std::string offer = "Marlow " + std::string(NEW_VERSION) + " is available. You have " + running + ".";
  auto alert = h.wait_window(offer);
  ASSERT_TRUE(alert) << h.log();
  ASSERT_TRUE(h.press_keys(*alert, {"Return"}).status.success());  // the default: Install and Restart

  ASSERT_TRUE(h.wait_log("[updater] installed " + std::string(NEW_VERSION) + ", restarting")) << h.log();
  ASSERT_TRUE(h.wait_log("build " + std::string(NEW_VERSION) + " (")) << h.log();
  ASSERT_TRUE(h.wait_log("[updater] up to date (" + std::string(NEW_VERSION) + ")")) << h.log();
  EXPECT_EQ(fs::read_symlink(prefix / "lib/com.fenwick.marlow/current"), fs::path("releases") / NEW_VERSION);
  // The new release has started once: the one before it is gone.
  EXPECT_FALSE(fs::exists(prefix / "lib/com.fenwick.marlow/releases" / running));
  EXPECT_EQ(testkit::run({launcher.string(), "--version"}).out, "Marlow " + std::string(NEW_VERSION) + "\n");
  EXPECT_EQ(h.stop(), 0);
}

}  // namespace
}  // namespace marlow::e2e
