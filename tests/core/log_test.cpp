/*
 * Checks the log file by writing records into a temporary folder and reading them back. log takes
 * no file argument, so the file opened last by open_log_file is shared state, and each test opens
 * its own before logging. flush_log has to come before any read, or records may not be in the file
 * yet. The tests cover the record format, the size cap with its one older file, and the level set
 * through the environment.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "support/testkit.hpp"

using namespace marlow;

TEST(Log, RecordsCarryTargetAndLevelInTheFile) {
  testkit::TempDir dir;
  auto file = dir / "logs" / "Marlow.log";
  // Nothing here creates the logs folder, so opening the file has to do it.
  ASSERT_TRUE(core::open_log_file(file));
  core::log("marlow_desktop_lib::quit_flush", core::Level::Info, "[busy-guard] held {} ms", 2000);
  core::flush_log();
  std::string text = testkit::read_file(file);
  EXPECT_NE(text.find("[marlow_desktop_lib::quit_flush][INFO] [busy-guard] held 2000 ms\n"), std::string::npos) << text;
  EXPECT_EQ(text.front(), '[');
}

TEST(Log, TheFileIsCappedAndOnePreviousFileIsKept) {
  testkit::TempDir dir;
  const auto logs = dir / "logs";
  // The cap is small enough to be passed many times: each message with its newline is 70 bytes, so
  // 300 of them take at least 21,000 bytes, while two files of 4096 hold 8192.
  ASSERT_TRUE(core::open_log_file(logs / "Marlow.log", 4096));
  for (int i = 0; i < 300; ++i)
    core::log("marlow_desktop_lib", core::Level::Info, "line {:03} {}", i, std::string(60, 'x'));
  core::flush_log();
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(logs)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Marlow.1.log", "Marlow.log"}));
  EXPECT_LE(std::filesystem::file_size(logs / "Marlow.log"), 4096u);
  EXPECT_LE(std::filesystem::file_size(logs / "Marlow.1.log"), 4096u);
  const std::string now = testkit::read_file(logs / "Marlow.log");
  const std::string before = testkit::read_file(logs / "Marlow.1.log");
  EXPECT_NE(now.find("line 299 "), std::string::npos) << "the newest record is in the current file";
  // Both files are searched together, so the first record must be gone altogether and not just
  // moved to the older file.
  EXPECT_EQ((now + before).find("line 000 "), std::string::npos) << "older files than one are gone";
  EXPECT_EQ(core::LOG_FILE_MAX_BYTES, 10u << 20);
}

// Only debug and trace change what is kept, with case and surrounding white space ignored. An
// unknown word or an empty value acts like an unset variable, and warn does not silence info
// records.
TEST(Log, TheFileKeepsInfoAndUpUnlessTheEnvironmentAsksForMore) {
  const struct {
    const char* value;  // nullptr: unset
    bool debug, trace;
  } cases[] = {
      {nullptr, false, false}, {"", false, false},        {"info", false, false}, {"verbose", false, false},
      {"debug", true, false},  {" DEBUG\n", true, false}, {"trace", true, true},  {"warn", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The variable is set before the file is opened and stays in place while the records are
    // written.
    if (c.value) ::setenv(core::LOG_LEVEL_ENV, c.value, 1);
    else ::unsetenv(core::LOG_LEVEL_ENV);
    testkit::TempDir dir;
    const auto file = dir / "Marlow.log";
    ASSERT_TRUE(core::open_log_file(file));
    const std::string tag = std::to_string(++n);
    core::log("t", core::Level::Trace, "trace {}", tag);
    core::log("t", core::Level::Debug, "debug {}", tag);
    core::log("t", core::Level::Info, "info {}", tag);
    core::flush_log();
    const std::string text = testkit::read_file(file);
    const std::string what = c.value ? c.value : "(unset)";
    // The info record is expected in every row, so the checks for missing debug and trace records
    // cannot pass just because the file is empty.
    EXPECT_NE(text.find("[t][INFO] info " + tag + "\n"), std::string::npos) << what;
    EXPECT_EQ(text.find("[t][DEBUG] debug " + tag + "\n") != std::string::npos, c.debug) << what;
    EXPECT_EQ(text.find("[t][TRACE] trace " + tag + "\n") != std::string::npos, c.trace) << what;
  }
  ::unsetenv(core::LOG_LEVEL_ENV);
}
