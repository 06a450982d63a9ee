// Readings end to end: the real program reads a registered lavfi clip for the editor page to
// "done", keeps the reading under the SHA-256 of the file's bytes, binds it to a project media
// (the media's facts record is written and the page hears of it), and after a restart answers the same file from the
// stored reading without reading any track again.
#include <algorithm>

#include <gtest/gtest.h>

#include "core/file_io.hpp"
#include "core/hashing.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "e2e/e2e_harness.hpp"
#include "facts/editor_facts.hpp"
#include "media/media_fixtures.hpp"
#include "readings/editor_reading.hpp"

using namespace marlow;
using e2e::Harness;

namespace {

// Starts a reading of the registered file, gathers the phases of its events until the reading
// settles, then binds it to media "m1" and reports all of it.
constexpr const char* EDITOR_SCRIPT = R"JS(
(async () => {
  const shell = await pageShell('read');
  if (!shell) return;
  const files = await registeredFiles(shell, 'read');
  if (!files) return;
  const token = files[0].token;
  const heard = [];
  const desk = window.__FENWICK_DESKTOP__;
  if (desk && desk.on) desk.on('facts-updated', (x) => heard.push(x));
  const phases = [];
  let last = null;
  let ended;
  const settled = new Promise((resolve) => { ended = resolve; });
  // Listening before the start: the first event may follow the start's answer at once.
  await shell.listen('native-progress', (e) => {
    const p = e.payload || {};
    if (p.token !== token) return;
    phases.push(p.phase);
    // The analysis spine's own reports pass through with their own phases ("done" of one
    // analyzer among them); the reading's end is the one without an analyzer's name.
    const end = (p.phase === 'done' && p.tracks) || (['failed', 'cancelled'].includes(p.phase) && !('name' in p));
    if (end) { last = p; ended(); }
  });
  const started = await settle(shell.invoke('editor_reading_start', { projectId: 'e2e', token }));
  if (!started.ok) { await report('read', { started }); return; }
  await settled;
  const status = await settle(shell.invoke('editor_reading_status', { projectId: 'e2e', token }));
  const bound = await settle(shell.invoke('editor_reading_bind', { projectId: 'e2e', token, mediaId: 'm1' }));
  // The page hook is called after the bind answers; give it a moment.
  for (let i = 0; i < 50 && bound.ok && bound.value.state === 'written' && !heard.length; i++) await sleep(100);
  await report('read', { phases, last, status, bound, heard, desk: typeof desk });
})();
)JS";

std::string editor_page() {
  return std::string("<!doctype html><html><head><meta charset=\"utf-8\"></head><body><script>") + e2e::PAGE_HELPERS +
         EDITOR_SCRIPT + "</script></body></html>";
}

}  // namespace

TEST(E2eReading, AClipIsReadKeptBoundAndAnsweredFromTheStoreAfterARestart) {
  Harness h;
  const auto clip = h.home() / "clip.mkv";
  // Small and short: every track of the reading runs on it, our facts scripts among them.
  media_test::make_media(clip, {"-f", "lavfi", "-i", "testsrc=s=96x72:r=25:d=2", "-f", "lavfi", "-i", "sine=f=440:d=2",
                                "-c:v", "libx264", "-g", "25", "-c:a", "aac", "-shortest"});
  const auto sha = core::sha256_file_hex(clip);
  ASSERT_TRUE(sha) << "cannot hash the clip";
  h.serve("/editor", {editor_page(), {}});
  const std::map<std::string, std::string> env{{"MARLOW_E2E_REGISTER", "e2e:" + clip.string()}};
  h.launch(std::string(e2e::ORIGIN) + "/editor", env);

  core::Json first = h.wait_report("read");
  ASSERT_TRUE(first.is_object() && first.contains("last")) << first.dump();
  EXPECT_EQ(first["last"]["phase"], "done") << first.dump();
  EXPECT_EQ(first["last"]["stored"], false) << first.dump();
  EXPECT_EQ(first["status"]["value"]["state"], "done") << first.dump();
  const auto& phases = first["phases"];
  ASSERT_TRUE(phases.is_array());
  EXPECT_EQ(phases.front(), "start") << phases.dump();
  EXPECT_NE(std::find(phases.begin(), phases.end(), "hashing"), phases.end()) << phases.dump();

  // The document is named by the bytes' hash and holds every track of a reading; this machine
  // has no speech model, so the words could not be read.
  const auto data = *core::app_data_dir();
  const auto path = readings::reading_path(data, *sha);
  ASSERT_TRUE(path);
  auto doc = readings::read_reading(*path);
  ASSERT_TRUE(doc) << path->string();
  EXPECT_EQ((*doc)["state"], "done");
  EXPECT_EQ((*doc)["source_sha256"], *sha);
  auto& tracks = (*doc)["tracks"];
  ASSERT_TRUE(tracks.is_object());
  EXPECT_EQ(tracks.size(), 12u) << tracks.dump().substr(0, 2000);
  for (auto name : readings::reading_tracks()) {
    ASSERT_TRUE(tracks.contains(std::string(name))) << name;
    EXPECT_TRUE(tracks[std::string(name)]["status"].is_string()) << name;
  }
  EXPECT_EQ(tracks["transcribe"]["status"], "failed") << tracks["transcribe"].dump();
  // The facts scripts staged with the program read the clip.
  for (const char* name : {"conform_facts", "picture_facts", "motion_facts"})
    EXPECT_EQ(tracks[name]["status"], "ok") << name << ": " << tracks[name].dump().substr(0, 600);
  EXPECT_EQ(first["last"]["tracks"]["transcribe"], "failed") << first.dump();

  // The bind wrote the media's facts from the reading, remembered the pair and told the page.
  EXPECT_EQ(first["bound"]["value"]["state"], "written") << first.dump();
  EXPECT_EQ(first["heard"],
            (core::Json::array({core::Json{{"projectId", "e2e"}, {"mediaId", "m1"}, {"track", "motion_facts"}}})))
      << first.dump();
  auto facts = facts::read_record(facts::facts_path(data, "e2e", "m1"));
  ASSERT_TRUE(facts) << "no facts record for the bound media";
  EXPECT_EQ((*facts)["source_sha256"], *sha);
  auto again = readings::read_reading(*path);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["bound"], (core::Json::array({core::Json{{"media_id", "m1"}, {"project_id", "e2e"}}})));
  EXPECT_EQ(h.stop(), 0);

  // After a restart the same file is answered from the stored reading: nothing is read again.
  const auto before = core::read_regular_file(*path, readings::MAX_READING_BYTES);
  ASSERT_TRUE(before);
  h.launch(std::string(e2e::ORIGIN) + "/editor", env);
  core::Json second = h.wait_report("read");  // each launch starts a fresh list of reports
  ASSERT_TRUE(second.is_object() && second.contains("last")) << "no second reading report: " << second.dump();
  EXPECT_EQ(second["phases"], (core::Json::array({"start", "hashing", "done"}))) << second.dump();
  EXPECT_EQ(second["last"]["stored"], true) << second.dump();
  EXPECT_EQ(second["bound"]["value"]["state"], "kept") << second.dump();
  EXPECT_EQ(second["heard"], core::Json::array()) << "a kept record is not announced";
  const auto after = core::read_regular_file(*path, readings::MAX_READING_BYTES);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before) << "the stored reading was written again";
  EXPECT_EQ(h.stop(), 0);
}
