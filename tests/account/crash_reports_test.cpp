#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "account/crash_reports.hpp"
#include "core/paths.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using core::Caller;
using core::page_allowed;
namespace fs = std::filesystem;

namespace {

constexpr const char* TARGET = "https://editor.example";
constexpr const char* REFUSED = "crash reports: only the main window, on this build's own origin";

}  // namespace

TEST(CallerCheck, RuleTable) {
  struct Case {
    const char* label;
    const char* page;
    const char* target;
    bool allowed;
  } cases[] = {
      // the editor page, whatever its path, query and fragment
      {"main", "https://editor.example/", TARGET, true},
      {"main", "https://editor.example/project/42?tab=cuts#clip-7", TARGET, true},
      // default port written out on either side; any other port refused
      {"main", "https://editor.example:443/x", TARGET, true},
      {"main", "https://editor.example/x", "https://editor.example:443", true},
      {"main", "https://editor.example:8443/", TARGET, false},
      {"main", "https://editor.example:0443/", "https://editor.example:443/", true},
      // scheme counts
      {"main", "http://editor.example/", TARGET, false},
      {"main", "http://editor.example:443/", TARGET, false},
      {"main", "wss://editor.example/", TARGET, false},
      // hosts compare in their normalised form
      {"main", "https://EDITOR.Example/x", TARGET, true},
      {"main", "https://editor.example/x", "HTTPS://EDITOR.EXAMPLE", true},
      {"main", "https://bücher.de/", "https://xn--bcher-kva.de", true},
      {"main", "https://editor.example.evil.test/", TARGET, false},
      {"main", "https://evil.test/editor.example", TARGET, false},
      {"main", "https://localhost:47443/app", "https://localhost:47443", true},
      {"main", "https://127.0.0.1:47443/app", "https://localhost:47443", false},
      {"main", "https://0x7f.1:47443/app", "https://127.0.0.1:47443", true},
      // user info plays no part, and cannot smuggle a host in
      {"main", "https://user:secret@editor.example/", TARGET, true},
      {"main", "https://editor.example@evil.test/", TARGET, false},
      {"main", "https://editor.example:443@evil.test/", TARGET, false},
      // the label is exact
      {"Main", "https://editor.example/", TARGET, false},
      {"main ", "https://editor.example/", TARGET, false},
      {" main", "https://editor.example/", TARGET, false},
      {"", "https://editor.example/", TARGET, false},
      {"settings", "https://editor.example/", TARGET, false},
      // pages that are not absolute URLs, or have opaque origins
      {"main", "", TARGET, false},
      {"main", "/project/42", TARGET, false},
      {"main", "editor.example", TARGET, false},
      {"main", "//editor.example/", TARGET, false},
      {"main", "https://editor.example:99999/", TARGET, false},
      {"main", "https://edi tor.example/", TARGET, false},
      {"main", "file:///home/user/editor.html", TARGET, false},
      {"main", "about:blank", TARGET, false},
      {"main", "marlow://localhost/index.html", TARGET, false},
      {"main", "ipc://localhost/crash_reports_pending", TARGET, false},
      {"main", "data:text/html,<p>hi</p>", TARGET, false},
      // opaque origins never match, not even the same URL
      {"main", "file:///home/user/editor.html", "file:///home/user/editor.html", false},
      {"main", "marlow://localhost/", "marlow://localhost/", false},
      // a missing or broken target refuses everything
      {"main", "https://editor.example/", "", false},
      {"main", "https://editor.example/", "/", false},
      {"main", "https://editor.example/", "editor.example", false},
      {"main", "https://editor.example/", "https://editor.example:70000", false},
      // blob pages take the origin of their inner http(s) URL
      {"main", "blob:https://editor.example/6f1c-22", TARGET, true},
      {"main", "blob:https://editor.example:443/6f1c-22", TARGET, true},
      {"main", "blob:http://editor.example/6f1c-22", TARGET, false},
      {"main", "blob:wss://editor.example/6f1c-22", TARGET, false},
      {"main", "blob:file:///tmp/x", TARGET, false},
      {"main", "blob:marlow://localhost/x", TARGET, false},
      // a trailing slash on the target changes nothing
      {"main", "https://editor.example/app", "https://editor.example/", true},
      {"main", "https://editor.example/app", "https://editor.example", true},
      {"main", "http://editor.example/app", "https://editor.example/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_allowed(c.label, c.page, c.target), c.allowed)
        << "label \"" << c.label << "\", page \"" << c.page << "\", target \"" << c.target << "\"";
  }
}

TEST(CallerCheck, GateAnswersTheDataFolderOrItsOwnRefusal) {
  testkit::ScopedHome home;
  const core::GateTexts texts{core::refusal_for("markers"), "markers: nowhere to keep them"};

  auto ok = core::gate(Caller{"main", "https://editor.example/p/1"}, TARGET, texts);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, *core::app_data_dir());
  EXPECT_EQ(ok->parent_path(), home.home() / ".local/share");
  EXPECT_FALSE(fs::exists(*ok));  // the gate creates nothing

  auto other_window = core::gate(Caller{"preferences", "https://editor.example/"}, TARGET, texts);
  ASSERT_FALSE(other_window.ok());
  EXPECT_EQ(other_window.error(), "markers: only the main window, on this build's own origin");

  auto no_url = core::gate(Caller{"main", ""}, TARGET, texts);
  ASSERT_FALSE(no_url.ok());
  EXPECT_EQ(no_url.error(), texts.refused);

  // Without a data folder the caller that passes hears why; one that fails still hears the rule.
  testkit::ScopedEnv no_home("HOME", std::nullopt);
  testkit::ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
  auto nowhere = core::gate(Caller{"main", "https://editor.example/"}, TARGET, texts);
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error(), "markers: nowhere to keep them");
  auto refused_first = core::gate(Caller{"main", "http://editor.example/"}, TARGET, texts);
  ASSERT_FALSE(refused_first.ok());
  EXPECT_EQ(refused_first.error(), texts.refused);

  EXPECT_EQ(core::app_data_dir_unavailable(),
            "app_data_dir unavailable: neither XDG_DATA_HOME nor HOME is an absolute path");
}

TEST(CallerCheck, DataDirForReadsTheStampedTargetAfresh) {
  testkit::ScopedHome home;
  testkit::TempDir prefix;
  // A copy of the probe program placed beside an Info.plist of the test's making.
  fs::create_directories(prefix / "bin");
  const fs::path copy = prefix / "bin" / "caller_check_probe";
  fs::copy_file(CALLER_CHECK_PROBE, copy);
  fs::permissions(copy, fs::perms::owner_all);

  auto ask = [&](const std::string& page) {
    auto r = testkit::run({copy.string(), page});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    std::map<std::string, std::string> said;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("caller-check ")) continue;
      auto eq = line.find('=');
      said[line.substr(13, eq - 13)] = line.substr(eq + 1);
    }
    return said;
  };
  auto stamp = [&](const std::string& target) {
    testkit::write_file(prefix / "lib/marlow/Info.plist",
                        "<plist><dict><key>MarlowWebTarget</key><string>" + target + "</string></dict></plist>");
  };

  // No Info.plist at all: no target, every page refused.
  auto none = ask("https://editor.example/");
  EXPECT_EQ(none["target"], "");
  EXPECT_EQ(none["answer"], std::string("refused: ") + REFUSED);
  EXPECT_EQ(none["allowed"], "0");

  stamp("https://editor.example");
  auto stamped = ask("https://editor.example/project/9");
  EXPECT_EQ(stamped["target"], "https://editor.example");
  EXPECT_EQ(stamped["answer"], (home.home() / ".local/share/com.fenwick.marlow").string());
  EXPECT_EQ(stamped["allowed"], "1");
  EXPECT_EQ(ask("http://editor.example/project/9")["answer"], std::string("refused: ") + REFUSED);

  // A new stamp counts at the next call.
  stamp("https://staging.editor.example");
  auto moved = ask("https://editor.example/project/9");
  EXPECT_EQ(moved["target"], "https://staging.editor.example");
  EXPECT_EQ(moved["answer"], std::string("refused: ") + REFUSED);
}
