// The cache and key-value commands as pages reach them: through marlow-ipc (the real program's
// permission check and dispatcher in a child process) and through the headless shell.
#include <gtest/gtest.h>

#include "cache/cache.hpp"
#include "cache/cache_tree.hpp"
#include "cache/kv_cache.hpp"
#include "config/build_options.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/headless/headless_shell.hpp"
#include "shell/lib.hpp"
#include "shell/shell_fixture.hpp"
#include "support/own_process.hpp"
#include "support/testkit.hpp"

using namespace marlow;
namespace fs = std::filesystem;

namespace {

using testkit::ipc;

// A page under the build's own web target. The kv commands refuse it exactly as they refuse an
// unrelated host, so coming from that site earns a page no access to the store.
std::string remote_page() { return std::string(build_options::WEB_TARGET) + "/project/1"; }

}  // namespace

// Every call to ipc is a separate command run, so what one call reads back must have reached the
// disk in an earlier one. The value is JSON text on purpose: it has to survive being quoted inside
// the arguments, inside the file and inside the answer.
TEST(KvThroughIpc, PutThenGetRoundTripsAndTheFileIsExact) {
  testkit::ScopedHome home;
  auto put = ipc({"kv_put", R"({"namespace":"consent","key":"first-run","value":"{\"crash\":true}"})"});
  ASSERT_EQ(put.exit_code, 0) << put.out << put.err;
  // A command without a result still prints one JSON value, null, and a newline.
  EXPECT_EQ(put.out, "null\n");

  auto got = ipc({"kv_get", R"({"namespace":"consent","key":"first-run"})"});
  ASSERT_EQ(got.exit_code, 0) << got.out << got.err;
  // The stored text is {"crash":true}. The answer is a JSON string, so the inner quotes come back
  // escaped.
  EXPECT_EQ(got.out, "\"{\\\"crash\\\":true}\"\n");

  // The file is named by a hash, which cannot be turned back into the key. The record therefore
  // carries the key itself as "k", and that is what lets kv_get_all name its entries.
  const fs::path file = *cache::app_data_dir() / "kv" / "consent" / (cache::hash_key("first-run") + ".json");
  EXPECT_EQ(testkit::read_file(file), R"({"k":"first-run","v":"{\"crash\":true}"})");

  auto all = ipc({"kv_get_all", R"({"namespace":"consent"})"});
  EXPECT_EQ(all.out, "[{\"k\":\"first-run\",\"v\":\"{\\\"crash\\\":true}\"}]\n");
  EXPECT_EQ(ipc({"kv_delete", R"({"namespace":"consent","key":"first-run"})"}).out, "null\n");
  // A deleted key reads as null rather than as an empty text.
  EXPECT_EQ(ipc({"kv_get", R"({"namespace":"consent","key":"first-run"})"}).out, "null\n");
}

TEST(KvThroughIpc, ARemoteCallerIsRefusedAndWritesNothing) {
  testkit::ScopedHome home;
  auto put = ipc({"kv_put", R"({"namespace":"consent","key":"first-run","value":"x"})", "--url", remote_page()});
  EXPECT_EQ(put.exit_code, 1);
  EXPECT_EQ(put.out, "\"Command kv_put not allowed by ACL\"\n");
  // The namespace folder is missing as well as the record, so the refusal came before the store
  // made anything on disk.
  EXPECT_FALSE(fs::exists(*cache::app_data_dir() / "kv" / "consent"));

  auto get = ipc({"kv_get", R"({"namespace":"consent","key":"first-run"})", "--url", "https://elsewhere.example/"});
  EXPECT_EQ(get.out, "\"Command kv_get not allowed by ACL\"\n");
}

// The caller is allowed here and only the argument is missing, so this refusal comes from the
// argument check and not from the permission check. It must still happen before the namespace
// folder is made.
TEST(KvThroughIpc, AMissingValueIsRefusedBeforeAnythingIsWritten) {
  testkit::ScopedHome home;
  auto put = ipc({"kv_put", R"({"namespace":"consent","key":"first-run"})"});
  EXPECT_EQ(put.exit_code, 1);
  EXPECT_EQ(put.out, "\"command kv_put missing required key value\"\n");
  EXPECT_FALSE(fs::exists(*cache::app_data_dir() / "kv" / "consent"));
}

// Several writes in one call land in their order, a null value removing its key; what is not a
// list of [key, value] texts is refused by sentence with nothing written, and a remote page may
// not call it at all.
TEST(KvThroughIpc, WritesInOneCallLandInOrderAndBadShapesWriteNothing) {
  testkit::ScopedHome home;
  // Stored first so that the null write below has a real record to remove; otherwise reading null
  // afterwards would prove nothing.
  ASSERT_EQ(ipc({"kv_put", R"({"namespace":"studio-session","key":"gone","value":"old"})"}).out, "null\n");
  // The key part:1 is written first and fourth, with "last" and the removal in between. It must
  // read back as "c"; an "a" would mean the writes were reordered or the later duplicate was
  // dropped.
  auto all =
      ipc({"kv_write_all",
           R"({"namespace":"studio-session","writes":[["part:1","a"],["last","b"],["gone",null],["part:1","c"]]})"});
  ASSERT_EQ(all.exit_code, 0) << all.out << all.err;
  EXPECT_EQ(all.out, "null\n");
  EXPECT_EQ(ipc({"kv_get", R"({"namespace":"studio-session","key":"part:1"})"}).out, "\"c\"\n");
  EXPECT_EQ(ipc({"kv_get", R"({"namespace":"studio-session","key":"last"})"}).out, "\"b\"\n");
  EXPECT_EQ(ipc({"kv_get", R"({"namespace":"studio-session","key":"gone"})"}).out, "null\n");

  // Positions in the messages count from 1: in the second row ["k","v"] is write 1 and the short
  // ["k2"] is write 2. A pair needs exactly two texts, so one item, three items, a number as key
  // and a number as value are all refused.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"namespace":"n","writes":{"k":"v"}})",
       "kv: writes must be a list of [key, value] pairs; nothing was written"},
      {R"({"namespace":"n","writes":[["k","v"],["k2"]]})",
       "kv: write 2 is not a [key, value] pair of texts; nothing was written"},
      {R"({"namespace":"n","writes":[["k","v"],["k2",5]]})",
       "kv: write 2 is not a [key, value] pair of texts; nothing was written"},
      {R"({"namespace":"n","writes":[[1,"v"]]})",
       "kv: write 1 is not a [key, value] pair of texts; nothing was written"},
      {R"({"namespace":"n","writes":[["k","v","x"]]})",
       "kv: write 1 is not a [key, value] pair of texts; nothing was written"},
      {R"({"namespace":"n"})", "command kv_write_all missing required key writes"},
  };
  for (const auto& [args, said] : bad) {
    auto r = ipc({"kv_write_all", args});
    EXPECT_EQ(r.exit_code, 1) << args;
    EXPECT_EQ(r.out, "\"" + std::string(said) + "\"\n") << args;
  }
  // Two of the rows begin with a valid ["k","v"]. That namespace n still does not exist shows that
  // the whole list is checked before its first write is applied.
  EXPECT_FALSE(fs::exists(*cache::app_data_dir() / "kv" / "n"));

  // The same call is well formed this time, so the caller's address is the only reason left to
  // refuse it.
  auto remote = ipc({"kv_write_all", R"({"namespace":"n","writes":[["k","v"]]})", "--url", remote_page()});
  EXPECT_EQ(remote.out, "\"Command kv_write_all not allowed by ACL\"\n");
  EXPECT_FALSE(fs::exists(*cache::app_data_dir() / "kv" / "n"));
}

TEST(CacheCommands, TheEditorPageMeasuresEnforcesAndClears) {
  testkit::ShellFixture f;
  const fs::path root = *cache::cache_root();
  // One three-byte file in the blob store; the status and the clearing below both have to report
  // exactly these 3 bytes.
  testkit::write_file(cache_tree::blob_dir(root, std::string(64, 'a')) / "source.mp3", "abc");

  auto status = f.editor("cache_status");
  ASSERT_TRUE(status.ok) << status.value;
  EXPECT_EQ(status.value["bytes"], 3);
  // 5 GiB, that is 5 x 1024 x 1024 x 1024 bytes.
  EXPECT_EQ(status.value["ceiling_bytes"], 5368709120u);
  EXPECT_EQ(status.value["classes"][0]["class"], "sources");

  // A request below the minimum is raised, not refused: 0 becomes 268435456 bytes (256 MiB). The
  // answer keeps the requested figure beside the effective one, so a page can tell that it was
  // changed.
  auto clamped = f.editor("cache_enforce_limit", {{"maxBytes", 0}});
  ASSERT_TRUE(clamped.ok) << clamped.value;
  EXPECT_EQ(clamped.value["ceiling_bytes"], 268435456u);
  EXPECT_EQ(clamped.value["requested_bytes"], 0);
  EXPECT_EQ(clamped.value["clamped"], true);
  // A null limit means that no figure was requested. It must stay distinct from 0, which counts as
  // a request and is clamped.
  auto none = f.editor("cache_enforce_limit", {{"maxBytes", nullptr}});
  EXPECT_TRUE(none.value["requested_bytes"].is_null());
  EXPECT_EQ(none.value["clamped"], false);
  // A negative number fails while the arguments are being read, since the limit is unsigned, so it
  // is never clamped up to the minimum the way 0 is.
  auto negative = f.editor("cache_enforce_limit", {{"maxBytes", -1}});
  EXPECT_FALSE(negative.ok);
  EXPECT_EQ(negative.value,
            "invalid args `maxBytes` for command `cache_enforce_limit`: invalid value: integer `-1`, expected u64");

  auto cleared = f.editor("cache_clear");
  ASSERT_TRUE(cleared.ok) << cleared.value;
  EXPECT_EQ(cleared.value["freed_bytes"], 3);
  // Clearing removes the blobs folder itself, not just the files in it.
  EXPECT_FALSE(fs::exists(root / "blobs"));
}

TEST(CacheCommands, ReadFileAppliesThePathRuleToTheCallingWindow) {
  testkit::ShellFixture f;
  const fs::path root = *cache::cache_root();
  const fs::path blob = cache_tree::blob_dir(root, std::string(64, 'b')) / "source.wav";
  testkit::write_file(blob, "RIFF");
  testkit::write_file(root / "kv" / "perception" / "r.json", "{}");

  auto read = f.editor("cache_read_file", {{"path", blob.string()}});
  ASSERT_TRUE(read.ok) << read.value;
  // Four bytes make one full group of three and one left over, hence eight base64 characters
  // ending in two padding signs. The byte count is that of the file, not of the encoded text.
  EXPECT_EQ(core::dump_compact(read.value), R"({"b64":"UklGRg==","bytes":4})");

  // The record lies inside the cache but not in a media folder, so being in the cache is not
  // enough for the editor page.
  auto record = f.editor("cache_read_file", {{"path", (root / "kv" / "perception" / "r.json").string()}});
  EXPECT_FALSE(record.ok);
  EXPECT_EQ(record.value, "not a cached media file");

  // A local page of another window may read anything inside the cache, nothing outside it.
  auto local = f.local("trimhall", "cache_read_file", {{"path", (root / "kv" / "perception" / "r.json").string()}});
  EXPECT_TRUE(local.ok) << local.value;
  testkit::TempDir elsewhere;
  testkit::write_file(elsewhere / "notes.txt", "n");
  // The message differs from the editor's: this window skips the media rule and is stopped by the
  // wider check that the path lies inside the cache.
  auto outside = f.local("trimhall", "cache_read_file", {{"path", (elsewhere / "notes.txt").string()}});
  EXPECT_FALSE(outside.ok);
  EXPECT_EQ(outside.value, "path is outside the cache directory");
}

// Set-up does two jobs with different timing. The key-value store must have moved by the time it
// returns, while the cache pass runs in the background and can only be checked after shutdown.
TEST(CacheSetup, MovesTheStoreBeforePagesAndRunsTheLaunchPassInTheBackground) {
  if (testkit::ran_in_own_process()) return;  // the runtime's quit is once per process
  testkit::ScopedHome home;
  const fs::path data = *cache::app_data_dir();
  const fs::path root = *cache::cache_root(data);
  testkit::write_file(root / "kv" / "studio-prefs" / "a.json", R"({"k":"a","v":"1"})");
  // Two older-layout entries with the same three bytes: one becomes the blob and the other is
  // folded into it.
  testkit::write_file(root / "sources" / "1111111111111111" / "source.mp3", "dup");
  testkit::write_file(root / "sources" / "2222222222222222" / "source.mp3", "dup");

  platform::HeadlessShell shell;
  lib::App app(shell, lib::start_context());
  ASSERT_TRUE(lib::setup(app).ok());
  // The move is done when set-up returns; the cache pass may still be running.
  EXPECT_TRUE(fs::exists(data / "kv" / "studio-prefs" / "a.json"));
  // The namespace must be gone from the cache, so this was a move and not a copy.
  EXPECT_FALSE(fs::exists(root / "kv" / "studio-prefs"));
  // The order matters from here on. Shutdown waits for the background pass, and the flush brings
  // its log lines to the file; checking the folders or reading the log any earlier would race with
  // that work.
  lib::exit_hooks(app);
  core::runtime().shutdown();  // waits for the launch cache pass
  core::flush_log();
  EXPECT_FALSE(fs::exists(root / "sources"));
  EXPECT_TRUE(fs::exists(root / "alias" / ".migrated-v1"));
  const std::string log = testkit::read_file(home.home() / ".local/state/com.fenwick.marlow/logs/Marlow.log");
  EXPECT_NE(log.find("[marlow_desktop_lib::kv_cache][INFO] [kv] moved studio-prefs out of the cache"),
            std::string::npos)
      << log;
  // One of the two "dup" files is kept, so one entry is folded and its 3 bytes are reclaimed.
  EXPECT_NE(log.find("[marlow_desktop_lib][INFO] cache: folded 1 duplicate source entries, reclaimed 3 bytes"),
            std::string::npos)
      << log;
}
