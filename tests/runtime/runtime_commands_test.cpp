// The runtime's three commands as pages call them: through the permission check and the
// dispatcher of the running application on the headless shell, and through marlow-ipc.
#include <gtest/gtest.h>

#include "core/hashing.hpp"
#include "core/paths.hpp"
#include "shell/shell_fixture.hpp"
#include "support/loopback_http.hpp"
#include "support/testkit.hpp"

using namespace marlow;
namespace fs = std::filesystem;
using core::Json;
using testkit::ScopedEnv;

namespace {

// Works with a running application whose TRIMHALL_RES_DIR is redirected into a private folder. The
// base class is constructed before the variable is set, so the tests depend on the commands
// reading it when they are called.
struct RuntimeCommands : testkit::ShellFixture {
  testkit::TempDir dir;
  // Has to stay below dir: its initialiser uses dir, and on destruction the variable is restored
  // before the folder goes.
  ScopedEnv res{"TRIMHALL_RES_DIR", (dir / "res").string()};
};

}  // namespace

TEST(RuntimeCommandsThroughTheDispatcher, TheHealthReportIsForLocalPagesOnly) {
  RuntimeCommands f;
  // Naming a file that does not exist settles the ffprobe row, even on a machine that has ffprobe
  // installed.
  ScopedEnv probe("TRIMHALL_FFPROBE_BIN", (f.dir / "no-such-ffprobe").string());
  auto report = f.local("trimhall", "trimhall_runtime_status");
  ASSERT_TRUE(report.ok) << report.value.dump();
  ASSERT_TRUE(report.value.is_array());
  // Row positions are part of the report: ffprobe is third and the model comes last, after the
  // four tools.
  ASSERT_EQ(report.value.size(), 5u);
  EXPECT_EQ(report.value[2]["tool"], "ffprobe");
  EXPECT_EQ(report.value[2]["found"], false);
  EXPECT_EQ(report.value[2]["path"], (f.dir / "no-such-ffprobe").string());
  EXPECT_EQ(report.value[4]["tool"], "whisper-model");

  // The refusal arrives as the error value, so no row of the report reaches this caller.
  auto remote = f.editor("trimhall_runtime_status");
  EXPECT_FALSE(remote.ok);
  EXPECT_EQ(remote.value, "Command trimhall_runtime_status not allowed by ACL");
}

TEST(RuntimeCommandsThroughTheDispatcher, LicencesOpenThroughTheOpener) {
  RuntimeCommands f;
  // Nothing has been written below dir yet. With neither NOTICE nor dist/NOTICE there, the message
  // names the second.
  auto missing = f.local("trimhall", "open_licenses");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value,
            "licence notices missing from this install: " + (f.dir / "res" / "dist" / "NOTICE").string());

  // One .txt file is enough for NOTICE to count, and the next call finds it without a restart of
  // the application.
  testkit::write_file(f.dir / "res" / "NOTICE" / "curl.txt", "terms");
  auto opened = f.local("trimhall", "open_licenses");
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  EXPECT_EQ(opened.value, (f.dir / "res" / "NOTICE").string());
  ASSERT_FALSE(f.shell.opened_uris().empty());
  EXPECT_EQ(f.shell.opened_uris().back(), "file://" + (f.dir / "res" / "NOTICE").string());
}

TEST(RuntimeCommandsThroughTheDispatcher, AModelIsFetchedOnTheBlockingPoolWithProgressEvents) {
  RuntimeCommands f;
  const std::string content(3'000'000, 'm');
  // The handler holds content by reference, so content must be declared before the server and
  // outlive it.
  testkit::LoopbackHttp server(
      [&](const testkit::SeenRequest& r, testkit::HttpConnection& c) { testkit::serve_ranges(r, c, content); });
  // Size and hash are computed from the very bytes served, so the row and the download agree.
  Json rows = Json::array({Json{{"name", "whisper-test"},
                                {"file", "ggml-test.bin"},
                                {"url", server.url("/ggml-test.bin")},
                                {"size", content.size()},
                                {"sha256", core::sha256_hex(content)}}});
  testkit::write_file(f.dir / "catalogue.json", rows.dump());
  ScopedEnv catalogue("TRIMHALL_MODEL_CATALOGUE", (f.dir / "catalogue.json").string());

  // Both bad calls fail with their own message: a missing argument is told apart from a name the
  // catalogue lacks.
  auto no_name = f.local("trimhall", "trimhall_ensure_model");
  EXPECT_FALSE(no_name.ok);
  EXPECT_EQ(no_name.value, "command trimhall_ensure_model missing required key name");
  auto unknown = f.local("trimhall", "trimhall_ensure_model", Json{{"name", "whisper-huge"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, "unknown model: whisper-huge");

  auto fetched = f.local("trimhall", "trimhall_ensure_model", Json{{"name", "whisper-test"}});
  ASSERT_TRUE(fetched.ok) << fetched.value.dump();
  // The file is stored under the catalogue's "file" value, not under the model's name.
  const auto data = *core::app_data_dir() / "models" / "ggml-test.bin";
  EXPECT_EQ(fetched.value,
            (Json{{"name", "whisper-test"}, {"path", data.string()}, {"present", true}, {"downloaded", true}}));
  EXPECT_EQ(testkit::read_file(data), content);
  // Collects from the whole test, so the count of two below also shows that the refused calls sent
  // no progress.
  std::vector<Json> progress;
  for (const auto& e : f.shell.emitted())
    if (e.event == "trimhall-model-progress") progress.push_back(e.payload);
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress.back(),
            (Json{{"name", "whisper-test"}, {"received", 3'000'000}, {"total", 3'000'000}, {"pct", 100}}));
}

TEST(RuntimeCommandsThroughMarlowIpc, TheStagedProgramFindsItsOwnNotices) {
  testkit::ScopedHome home;
  auto r = testkit::ipc({"open_licenses"}, {{"TRIMHALL_RES_DIR", ""}});
  // An empty override is taken as given (the working folder), which holds no notices.
  EXPECT_EQ(r.exit_code, 1) << r.err;

  auto staged = testkit::ipc({"open_licenses"});
  ASSERT_EQ(staged.exit_code, 0) << staged.out << staged.err;
  // The program prints its result as JSON, so the expected path is quoted and escaped by dump()
  // and followed by a newline.
  EXPECT_EQ(
      staged.out,
      Json((testkit::stage_dir() / "lib" / "marlow" / "resources" / "trimhall" / "NOTICE").string()).dump() + "\n");
}
