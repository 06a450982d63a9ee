/*
 * Checks how the runtime decides where its tools, models, resources root and browser home are, and
 * how an answer or a failure sentence is made from a child's output. The lookup tests build small
 * folder trees in a temporary folder, steer the lookup with scoped environment variables and
 * compare the resulting paths. Those variables belong to the whole process, so the scope and order
 * of the ScopedEnv objects decide what a call sees. The last test sets state that outlives a scope
 * and therefore runs in a process of its own.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/paths.hpp"
#include "runtime/resources.hpp"
#include "support/own_process.hpp"
#include "support/testkit.hpp"

using namespace marlow;
namespace fs = std::filesystem;
using testkit::ScopedEnv;

namespace {

// Some callers name a folder that does not exist yet, such as elsewhere, and rely on write_file to
// create it.
void make_tool(const fs::path& p) {
  testkit::write_file(p, "#!/bin/sh\nexit 0\n");
  ::chmod(p.c_str(), 0755);
}

}  // namespace

TEST(ResourcesLookup, ToolsAreFoundByVariableThenRuntimeThenStandardFolders) {
  testkit::TempDir t;
  const fs::path bin = t / "runtime-bin", local = t / "usr-local-bin", usr = t / "usr-bin";
  fs::create_directories(bin);
  fs::create_directories(local);
  fs::create_directories(usr);
  make_tool(bin / "node");
  fs::create_directories(bin / "ffmpeg");  // in the runtime folder only a file counts
  make_tool(local / "ffmpeg");
  make_tool(usr / "ffmpeg");
  fs::create_directories(usr / "ffprobe");  // in a standard folder any entry counts
  make_tool(t / "elsewhere" / "real-whisper");
  // The link leads to a regular file outside the runtime folder, and the whisper-cli row expects
  // the path of the link itself, not of its target.
  fs::create_symlink(t / "elsewhere" / "real-whisper", bin / "whisper-cli");
  // The order matters: the runtime folder is tried first, then the list from left to right. For
  // ffmpeg the runtime entry is a directory and is passed over, and local comes before usr, so
  // local/ffmpeg is the result.
  const runtime::ToolPlaces places{bin, {local, usr}};

  // A variable that is set wins even when it names nothing: the first row gets t/no/ffmpeg back
  // with found false, although two real ffmpeg files exist. A tool that is nowhere comes back as
  // its bare name, also with found false.
  struct Case {
    const char* var;
    const char* tool;
    std::optional<std::string> value;  // the variable, nullopt: unset
    std::string path;
    bool found;
  } cases[] = {
      {runtime::FFMPEG_VAR, "ffmpeg", (t / "no" / "ffmpeg").string(), (t / "no" / "ffmpeg").string(), false},
      {runtime::FFMPEG_VAR, "ffmpeg", "", "", false},
      {runtime::FFMPEG_VAR, "ffmpeg", (usr / "ffmpeg").string(), (usr / "ffmpeg").string(), true},
      {runtime::NODE_VAR, "node", std::nullopt, (bin / "node").string(), true},
      {runtime::FFMPEG_VAR, "ffmpeg", std::nullopt, (local / "ffmpeg").string(), true},
      {runtime::FFPROBE_VAR, "ffprobe", std::nullopt, (usr / "ffprobe").string(), true},
      {runtime::WHISPER_VAR, "whisper-cli", std::nullopt, (bin / "whisper-cli").string(), true},
      {runtime::WHISPER_VAR, "nothing-like-it", std::nullopt, "nothing-like-it", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " / " + c.value.value_or("(unset)"));
    ScopedEnv env(c.var, c.value);
    EXPECT_EQ(runtime::resolve_tool_in(c.var, c.tool, places), c.path);
    // Resolving and probing have to agree on the path; the probe adds whether something is there,
    // which the path alone cannot tell.
    auto probe = runtime::probe_tool_in(c.var, c.tool, places);
    EXPECT_EQ(probe.path, c.path);
    EXPECT_EQ(probe.found, c.found);
  }
}

TEST(ResourcesLookup, ChildrenSearchOnlyAbsoluteFolders) {
  struct Case {
    fs::path bin;
    std::optional<std::string> inherited;
    std::string path;
  } cases[] = {
      {"/opt/r/bin", std::nullopt, "/opt/r/bin:/usr/local/bin:/usr/bin:/bin"},
      {"/opt/r/bin", "/home/u/bin:/usr/bin", "/opt/r/bin:/usr/local/bin:/usr/bin:/bin:/home/u/bin:/usr/bin"},
      // Empty and relative entries would look programs up in the child's working folder.
      {"/opt/r/bin", ":.:bin::/sbin:", "/opt/r/bin:/usr/local/bin:/usr/bin:/bin:/sbin"},
      {"", "", "/usr/local/bin:/usr/bin:/bin"},
      {"relative/bin", std::nullopt, "/usr/local/bin:/usr/bin:/bin"},
  };
  // The result is the runtime folder, three fixed folders, then the inherited entries. From
  // ":.:bin::/sbin:" only /sbin remains, since the other pieces are empty or relative. Duplicates
  // are kept, so an inherited /usr/bin appears twice, and a relative runtime folder is left out as
  // well.
  for (const auto& c : cases) EXPECT_EQ(runtime::augmented_path_for(c.bin, c.inherited), c.path) << c.bin;

  // The real one starts with the runtime bin folder and carries no empty entry.
  testkit::TempDir t;
  ScopedEnv res(runtime::RES_DIR_VAR, t.path().string());
  // The two trailing colons stand for empty entries. Just /usr/bin is taken over from this value,
  // which explains the second /usr/bin at the end of the expected path.
  ScopedEnv path("PATH", "/usr/bin::");
  EXPECT_EQ(runtime::augmented_path(), (t / "runtime" / "bin").string() + ":/usr/local/bin:/usr/bin:/bin:/usr/bin");
}

TEST(ResourcesLookup, TheResourcesRootComesFromTheVariableTheInstallOrBesideTheProgram) {
  testkit::TempDir t;
  fs::create_directories(t / "resources" / "trimhall");
  fs::create_directories(t / "bare-resources");
  {
    // The variable is unset for this block so that the other two sources show: the install folder
    // counts if it contains trimhall, otherwise the folder beside the program is used. The blocks
    // keep the settings of the variable apart.
    ScopedEnv res(runtime::RES_DIR_VAR, std::nullopt);
    EXPECT_EQ(runtime::res_base_from(t / "resources"), t / "resources" / "trimhall");
    fs::path fallback = runtime::res_base_from(t / "bare-resources");
    EXPECT_TRUE(fallback.is_absolute()) << fallback;
    EXPECT_EQ(fallback, core::exe_path()->parent_path() / "trimhall-desktop");
    EXPECT_EQ(runtime::res_base_from(std::nullopt), fallback);
    EXPECT_EQ(runtime::runtime_bin(fallback), fallback / "runtime" / "bin");
  }
  {
    ScopedEnv res(runtime::RES_DIR_VAR, (t / "override").string());
    // The override folder was not created, so the variable is followed without asking whether its
    // target exists, and it wins over an install folder that would qualify.
    EXPECT_EQ(runtime::res_base_from(t / "resources"), t / "override");
  }
  {
    ScopedEnv res(runtime::RES_DIR_VAR, "rel/dir");
    // A relative value is joined to the current folder, so the result keeps naming the same place
    // if the working folder changes later.
    EXPECT_EQ(runtime::res_base_from(std::nullopt), fs::current_path() / "rel/dir");
  }
}

TEST(ResourcesLookup, ShippedToolsAreRegularFilesOfTheRuntimeFolder) {
  testkit::TempDir t;
  ScopedEnv res(runtime::RES_DIR_VAR, t.path().string());
  // Unset so that resolve_tool in the last check gets past the variable and reaches the runtime
  // folder.
  ScopedEnv var(runtime::FFPROBE_VAR, std::nullopt);
  make_tool(t / "runtime" / "bin" / "ffprobe");
  fs::create_directories(t / "runtime" / "bin" / "llama-server");
  EXPECT_EQ(runtime::bundled_bin_dir(), t / "runtime" / "bin");
  EXPECT_EQ(runtime::bundled_tool("ffprobe"), (t / "runtime" / "bin" / "ffprobe").string());
  EXPECT_EQ(runtime::bundled_tool("llama-server"), std::nullopt);
  // This path would lead to the ffprobe file that does exist, so the refusal is due to the form of
  // the name and not to a missing file.
  EXPECT_EQ(runtime::bundled_tool("../bin/ffprobe"), std::nullopt);
  EXPECT_EQ(runtime::resolve_tool(runtime::FFPROBE_VAR, "ffprobe"), (t / "runtime" / "bin" / "ffprobe").string());
}

TEST(ResourcesLookup, ModelsAreLookedForInTheResourcesThenTheDataFolder) {
  testkit::TempDir t;
  ScopedEnv res(runtime::RES_DIR_VAR, (t / "root").string());
  ScopedEnv model(runtime::WHISPER_MODEL_VAR, std::nullopt);
  const runtime::AppDirs app{std::nullopt, t / "data"};
  EXPECT_EQ(runtime::find_model(app, "ggml-base.en.bin"), std::nullopt);
  // With no copy in either place, find_model reports nothing while whisper_model still returns a
  // path under the fallback folder. Its result is therefore no proof that the file exists.
  EXPECT_EQ(runtime::whisper_model(app, t / "fallback"), (t / "fallback" / "models" / "ggml-base.en.bin").string());

  testkit::write_file(t / "data" / "models" / "ggml-base.en.bin", "data copy");
  EXPECT_EQ(runtime::find_model(app, "ggml-base.en.bin"), t / "data" / "models" / "ggml-base.en.bin");
  // Written second on purpose: the data copy has just been found, and now the copy in the
  // resources must take over while the data copy is still there.
  testkit::write_file(t / "root" / "models" / "ggml-base.en.bin", "shipped copy");
  EXPECT_EQ(runtime::find_model(app, "ggml-base.en.bin"), t / "root" / "models" / "ggml-base.en.bin");
  EXPECT_EQ(runtime::whisper_model(app, t / "fallback"), (t / "root" / "models" / "ggml-base.en.bin").string());
  EXPECT_EQ(runtime::find_model(runtime::AppDirs{}, "ggml-base.en.bin"), t / "root" / "models" / "ggml-base.en.bin");

  // Declared after the object that unset the same variable, so it is destroyed first and the two
  // changes are undone in reverse order.
  ScopedEnv set(runtime::WHISPER_MODEL_VAR, "/somewhere/else.bin");
  EXPECT_EQ(runtime::whisper_model(app, t / "fallback"), "/somewhere/else.bin");
}

TEST(ResourcesLookup, TheBrowserHomeFollowsTheVariableTheDataFolderThenThePrivateTemp) {
  testkit::ScopedHome home;
  {
    ScopedEnv v(runtime::BROWSER_HOME_VAR, "/b/home");
    EXPECT_EQ(runtime::browser_home(runtime::AppDirs{std::nullopt, "/data"}), fs::path("/b/home"));
  }
  ScopedEnv v(runtime::BROWSER_HOME_VAR, std::nullopt);
  EXPECT_EQ(runtime::browser_home(runtime::AppDirs{std::nullopt, "/data"}), fs::path("/data/remotion"));
  // With neither the variable nor a data folder, the path falls under the temporary folder of the
  // scoped home, with one more folder in between, as the double parent_path below shows.
  fs::path tmp_home = runtime::browser_home(runtime::AppDirs{});
  EXPECT_EQ(tmp_home.filename(), "com.fenwick.marlow-remotion");
  EXPECT_EQ(tmp_home.parent_path().parent_path(), home.home() / "tmp");
  EXPECT_FALSE(fs::exists(tmp_home));  // nothing is created for the browser here
}

TEST(ChildAnswers, TheFirstMarkedObjectIsTheAnswer) {
  const std::string m = "__TRIMHALL_X__";
  struct Case {
    std::string text;
    std::optional<std::string> json;
  } cases[] = {
      {"noise\n__TRIMHALL_X__ {\"a\":1}\n__TRIMHALL_X__ {\"a\":2}\n", "{\"a\":1}"},
      {"__TRIMHALL_X__ [1,2]\n__TRIMHALL_X__ {\"b\":true}\n", "{\"b\":true}"},
      {"before __TRIMHALL_X__   {\"c\":3}  \r\n", "{\"c\":3}"},
      {"__TRIMHALL_X__\n__TRIMHALL_X__ \n", std::nullopt},
      {"no marker here {\"a\":1}\n", std::nullopt},
      {"", std::nullopt},
      {"__TRIMHALL_X__ {broken", "{broken"},  // the caller parses it
  };
  // A marked line counts if an object opens after the marker, so the line with [1,2] is passed
  // over for the next one. The text is returned unparsed with the surrounding spaces and carriage
  // return removed, and a broken object comes back as it is.
  for (const auto& c : cases) EXPECT_EQ(runtime::extract_marked_json(c.text, m), c.json) << c.text;
}

TEST(ChildAnswers, FailureSentencesCarryTheNewestStderrAndAreLogged) {
  // Capturing has to begin before the call, because the log line is written while the sentence is
  // being made.
  testing::internal::CaptureStderr();
  // Four lines are asked for but there are three, so the sentence lists those three, newest first,
  // without padding.
  std::string sentence = runtime::sidecar_failed("render", "produced no result", "x\ny\nz\n", 4);
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(sentence, "render produced no result (stderr: z | y | x)");
  EXPECT_NE(logged.find("[bridge] trimhall: render produced no result (stderr: z | y | x)\n"), std::string::npos);
  EXPECT_NE(logged.find("[marlow_desktop_lib::trimhall][WARN] [bridge] trimhall: render"), std::string::npos);
}

// It fixes the process-wide runtime folder for good: run in a process of its own, so the tests
// after it (here and in the other files of this program) still find the folder they set.
TEST(ResourcesLookup, TheRuntimeFolderIsFixedOnceAtSetUp) {
  if (testkit::ran_in_own_process()) return;  // the runtime folder stays fixed for the process
  testkit::TempDir first, second;
  {
    ScopedEnv res(runtime::RES_DIR_VAR, first.path().string());
    runtime::init_bundled_runtime(runtime::AppDirs{});
  }
  ScopedEnv res(runtime::RES_DIR_VAR, second.path().string());
  // The variable now names the second folder, yet this second call must change nothing: the checks
  // below still expect the first.
  runtime::init_bundled_runtime(runtime::AppDirs{});
  EXPECT_EQ(runtime::bundled_bin_dir(), first / "runtime" / "bin");
  // The colon belongs to the prefix so that the whole first entry is compared; without it a longer
  // folder name with the same beginning would also match.
  EXPECT_EQ(runtime::augmented_path().rfind((first / "runtime" / "bin").string() + ":", 0), 0u);
}
