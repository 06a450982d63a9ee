/*
 * Checks how the runtime report locates its tools and model, how a licence folder is chosen and
 * opened, and how a file panel's answer travels back to a waiting caller. The status tests first
 * set or clear environment variables, then pass an AppDirs holding an optional resources folder
 * and an optional data folder, and read the rows by position. The variable guards must stay alive
 * across the call, because the lookup depends on them. The licence and panel tests run against a
 * headless shell that records opened addresses and requested panels, so they can check what was
 * asked of the desktop as well as what was returned.
 */
#include <gtest/gtest.h>

#include <future>
#include <list>
#include <sys/stat.h>

#include "platform/headless/headless_shell.hpp"
#include "runtime/runtime_health.hpp"
#include "support/testkit.hpp"

using namespace marlow;
namespace fs = std::filesystem;
using core::Json;
using testkit::ScopedEnv;

namespace {

// The order is that of the report: row i belongs to TOOLS[i]. The model has no entry here and is
// checked apart as row 4.
const char* const TOOLS[] = {"node", "ffmpeg", "ffprobe", "whisper-cli"};
// Paired with TOOLS by index, so a change to one array needs the same change in the other.
const char* const VARS[] = {"TRIMHALL_NODE_BIN", "TRIMHALL_FFMPEG_BIN", "TRIMHALL_FFPROBE_BIN", "TRIMHALL_WHISPER_BIN"};

// Clears the five tool and model overrides for as long as it lives, so settings on the machine
// running the tests cannot decide a row. TRIMHALL_RES_DIR is not among them; the tests that use
// this type handle it themselves.
struct Unset {
  ScopedEnv a{VARS[0], std::nullopt}, b{VARS[1], std::nullopt}, c{VARS[2], std::nullopt}, d{VARS[3], std::nullopt};
  ScopedEnv model{"TRIMHALL_WHISPER_MODEL", std::nullopt};
};

}  // namespace

TEST(RuntimeStatus, OverridesPointingNowhereReadAsNotFound) {
  testkit::TempDir t;
  ScopedEnv res("TRIMHALL_RES_DIR", (t / "root").string());
  std::list<ScopedEnv> vars;  // a list: a ScopedEnv must never be moved
  for (int i = 0; i < 4; ++i) vars.emplace_back(VARS[i], (t / "missing" / TOOLS[i]).string());
  testkit::write_file(t / "elsewhere.bin", "a model outside both models folders");
  // The file exists, yet row 4 below reads as not found and shows the default file name instead of
  // this path: existing is not enough for a model override.
  ScopedEnv model("TRIMHALL_WHISPER_MODEL", (t / "elsewhere.bin").string());

  Json rows = runtime::runtime_status_json(runtime::AppDirs{std::nullopt, t / "data"});
  ASSERT_EQ(rows.size(), 5u);
  // A tool that is not found still reports the path its override gave, so the reader can see which
  // setting points nowhere.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(rows[i]["tool"], TOOLS[i]);
    EXPECT_EQ(rows[i]["found"], false);
    EXPECT_EQ(rows[i]["path"], (t / "missing" / TOOLS[i]).string());
    EXPECT_EQ(rows[i]["required"], true);
  }
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(rows[4].dump(), R"({"tool":"whisper-model","found":false,"path":"ggml-base.en.bin","required":false,)"
                            R"("hint":"The transcription model downloads automatically on your first clip."})");
  EXPECT_EQ(rows[2]["hint"],
            "Missing from the app bundle. Reinstall Marlow. ffprobe ships inside it and reads media dimensions.");
}

TEST(RuntimeStatus, AStagedRuntimeIsFoundFirst) {
  testkit::TempDir t;
  Unset unset;
  ScopedEnv res("TRIMHALL_RES_DIR", (t / "root").string());
  for (const char* tool : TOOLS) {
    fs::path p = t / "root" / "runtime" / "bin" / tool;
    // A stub of one line, made executable just below, is enough to count as the tool.
    testkit::write_file(p, "#!/bin/sh\n");
    ::chmod(p.c_str(), 0755);
  }
  // The model is looked up in the models folder under the second member of AppDirs, not beside the
  // tools.
  testkit::write_file(t / "data" / "models" / "ggml-base.en.bin", "model");
  auto rows = runtime::runtime_status(runtime::AppDirs{std::nullopt, t / "data"});
  ASSERT_EQ(rows.size(), 5u);
  // The machine may have its own ffmpeg, so the exact path, and not just found, is what proves
  // that the staged copy comes first.
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(rows[i].found) << TOOLS[i];
    EXPECT_EQ(rows[i].path, (t / "root" / "runtime" / "bin" / TOOLS[i]).string());
  }
  EXPECT_TRUE(rows[4].found);
  EXPECT_EQ(rows[4].path, (t / "data" / "models" / "ggml-base.en.bin").string());
}

TEST(RuntimeStatus, WithNothingSetTheSystemsOwnToolsAreFoundButNotThePathAtLarge) {
  testkit::TempDir t;
  Unset unset;
  ScopedEnv res("TRIMHALL_RES_DIR", std::nullopt);
  // A tool that only the inherited PATH knows is not counted as found.
  testkit::write_file(t / "pathonly" / "whisper-cli", "#!/bin/sh\n");
  ::chmod((t / "pathonly" / "whisper-cli").c_str(), 0755);
  // The private folder leads the PATH, so a plain PATH search would pick its whisper-cli; row 3
  // below shows that it is passed over.
  ScopedEnv path("PATH", (t / "pathonly").string() + ":/usr/bin:/bin");

  auto rows = runtime::runtime_status(runtime::AppDirs{std::nullopt, t / "data"});
  ASSERT_EQ(rows.size(), 5u);
  // ffmpeg and ffprobe come with the system's ffmpeg package.
  for (int i : {1, 2}) {
    EXPECT_TRUE(rows[i].found) << rows[i].tool;
    // Either system folder is accepted, since which one holds the tool depends on the machine.
    EXPECT_TRUE(rows[i].path == std::string("/usr/local/bin/") + TOOLS[i] ||
                rows[i].path == std::string("/usr/bin/") + TOOLS[i])
        << rows[i].path;
  }
  // Checked just where the system has no whisper-cli of its own; a real one would rightly be
  // found. When nothing is found and no override is set, the path falls back to the bare name.
  if (!fs::exists("/usr/local/bin/whisper-cli") && !fs::exists("/usr/bin/whisper-cli")) {
    EXPECT_FALSE(rows[3].found);
    EXPECT_EQ(rows[3].path, "whisper-cli");
  }
  EXPECT_FALSE(rows[4].found);
}

TEST(Licences, TheNoticesFolderNeedsATextFileAndOpensThroughTheOpener) {
  testkit::TempDir t;
  // The blank in the name makes the plain path and the address differ: the call returns the first
  // and the shell is given the second, with %20.
  const fs::path root = t / "res root";
  ScopedEnv res("TRIMHALL_RES_DIR", root.string());
  platform::HeadlessShell shell;
  // Both folders are left empty, so TRIMHALL_RES_DIR is the one root these cases can be served
  // from.
  const runtime::AppDirs app{};

  // NOTICE is preferred as soon as it exists, even when it lacks a text file, and the error then
  // names it. NOTICE.TXT does not count: the ending has to be lower case. dist/NOTICE serves when
  // NOTICE is absent.
  struct Case {
    std::vector<std::string> files;  // relative to the root
    std::string error;               // empty: opens
    fs::path opened;
  } cases[] = {
      {{}, "licence notices missing from this install: " + (root / "dist" / "NOTICE").string(), {}},
      {{"NOTICE/README"}, "licence notices missing from this install: " + (root / "NOTICE").string(), {}},
      {{"NOTICE/README", "NOTICE/NOTICE.TXT"},
       "licence notices missing from this install: " + (root / "NOTICE").string(),
       {}},
      {{"NOTICE/README", "NOTICE/curl.txt"}, "", root / "NOTICE"},
      {{"dist/NOTICE/zlib.txt"}, "", root / "dist" / "NOTICE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.empty() ? c.opened.string() : c.error);
    // Starts the case from an empty root; a NOTICE folder left by an earlier case would hide
    // dist/NOTICE in the last one.
    fs::remove_all(root);
    fs::create_directories(root);
    for (const auto& f : c.files) testkit::write_file(root / f, "terms\n");
    // The shell is shared by the cases and keeps its list, so the checks compare against the count
    // before the call.
    auto before = shell.opened_uris().size();
    auto r = runtime::open_licenses_in(shell, app);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(shell.opened_uris().size(), before);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.opened.string());
      ASSERT_EQ(shell.opened_uris().size(), before + 1);
      EXPECT_EQ(shell.opened_uris().back(), runtime::file_uri(c.opened));
    }
  }
  // Slashes stay, the blank becomes %20, the percent sign %25, and é its two UTF-8 bytes, C3 and
  // A9.
  EXPECT_EQ(runtime::file_uri("/a b/c%d/é"), "file:///a%20b/c%25d/%C3%A9");

  // The last case's dist/NOTICE/zlib.txt is still in place, so the folder is found and the failure
  // can come from the opener alone.
  shell.set_open_uri_error("no handler for folders");
  auto refused = runtime::open_licenses_in(shell, app);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "could not open the licences folder: no handler for folders");
}

TEST(Licences, TheBuildStagesTheNoticesOfWhatItShips) {
  ScopedEnv res("TRIMHALL_RES_DIR", std::nullopt);
  platform::HeadlessShell shell;
  const fs::path resources = testkit::stage_dir() / "lib" / "marlow" / "resources";
  // With the override cleared, the root comes from the resources folder in AppDirs, and the
  // notices lie in its trimhall subfolder.
  auto r = runtime::open_licenses_in(shell, runtime::AppDirs{resources, std::nullopt});
  ASSERT_TRUE(r.ok()) << r.error();
  const fs::path notices = resources / "trimhall" / "NOTICE";
  EXPECT_EQ(*r, notices.string());
  for (const char* name : {"curl.txt", "openssl.txt", "nlohmann-json.txt", "ffmpeg.txt", "README"})
    EXPECT_TRUE(fs::is_regular_file(notices / name)) << name;
  EXPECT_NE(testkit::read_file(notices / "README").find("curl.txt"), std::string::npos);
}

TEST(OpenPanel, AnswersThePersonsChoiceOrNothingWhenCancelled) {
  platform::HeadlessShell shell;
  // One answer for two panels: the second finds none left and behaves as cancelled.
  shell.script_panel_answer({"/media/a.mp4", "/media/b.wav"});
  // The panel runs on the shell's main loop while a worker waits for it.
  auto ask = [&](bool several) {
    // The async policy matters: a deferred task would report neither ready nor timeout, and the
    // loop below would pump for ever. The wait of 5 ms is the pause between two turns of the main
    // loop.
    auto pending = std::async(std::launch::async, [&] { return runtime::open_panel(shell, "Choose media", several); });
    while (pending.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) shell.pump();
    return pending.get();
  };
  auto chosen = ask(true);
  ASSERT_TRUE(chosen.ok()) << chosen.error();
  EXPECT_EQ(*chosen, (std::vector<std::string>{"/media/a.mp4", "/media/b.wav"}));
  // Cancelling is a success with an empty list, which keeps it apart from a panel that failed.
  auto cancelled = ask(false);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_TRUE(cancelled->empty());

  auto panels = shell.panels();
  ASSERT_EQ(panels.size(), 2u);
  EXPECT_EQ(panels[0].mode, platform::FilePanelSpec::Mode::OpenMany);
  EXPECT_EQ(panels[0].title, "Choose media");
  EXPECT_EQ(panels[1].mode, platform::FilePanelSpec::Mode::Open);
}

namespace {
// A shell whose panel never answers: it drops the callback.
struct DroppingShell : platform::HeadlessShell {
  // The callback is a by-value parameter, so it is destroyed on return without having been called.
  // That is the one sign the caller gets that no answer will come.
  void show_file_panel(const platform::FilePanelSpec&, std::function<void(std::vector<std::string>)>) override {}
};
}  // namespace

TEST(OpenPanel, APanelThatGoesWithoutAnsweringIsAnError) {
  DroppingShell shell;
  // Needs no worker and no pumping, unlike the test above, because the panel call returns at once.
  // A caller that missed the dropped callback would hang here.
  auto r = runtime::open_panel(shell, "Choose media", false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the Open panel closed without answering");
}
