// Media facts end to end: the editor page of the real program asks for the facts of a lavfi clip
// its own origin serves, hears the analysis start, its tracks and its end as progress events,
// gets the summary and then reads the record back.
#include <algorithm>

#include <gtest/gtest.h>

#include "e2e/e2e_harness.hpp"
#include "media/media_fixtures.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using e2e::Harness;

namespace {

constexpr const char* EDITOR_SCRIPT = R"JS(
(async () => {
  const shell = await pageShell('answer');
  if (!shell) return;
  const heard = [];
  await shell.listen('native-progress', (e) => {
    const p = e.payload || {};
    if (p.stage === 'editor-analyze' && p.media_id === 'clip-1') heard.push(p.phase + (p.track ? ':' + p.track : ''));
  });
  const args = { projectId: 'e2e', mediaId: 'clip-1', key: 'e2e-clip', url: location.origin + '/clip.mp4' };
  const answer = await settle(shell.invoke('editor_analyze', args));
  await report('answer', answer);
  for (let i = 0; i < 50 && !heard.includes('done') && !heard.includes('failed'); i++) await sleep(100);
  await report('heard', heard);
  const stored = await settle(shell.invoke('editor_analysis_get', { projectId: 'e2e', mediaId: 'clip-1' }));
  await report('stored', stored.ok && stored.value ? { kind: stored.value.kind, sha: stored.value.source_sha256 } : stored);
  const again = await settle(shell.invoke('editor_analyze', args));
  await report('again', again);
})();
)JS";

}  // namespace

TEST(E2eFacts, TheEditorPageAnalysesAClipAndHearsItsProgress) {
  Harness h;
  testkit::TempDir dir;
  const auto clip = media_test::make_clip(dir / "clip.mp4", 1);
  h.serve("/clip.mp4", {testkit::read_file(clip), {{"Content-Type", "video/mp4"}}});
  h.serve("/editor", {std::string("<!doctype html><html><head><meta charset=\"utf-8\"></head><body><script>") +
                          e2e::PAGE_HELPERS + EDITOR_SCRIPT + "</script></body></html>",
                      {}});
  // The clip comes from the editor's own origin, a loopback peer here.
  h.launch(std::string(e2e::ORIGIN) + "/editor",
           {{"MARLOW_TEST_CONNECT_TO",
             "localhost:" + std::to_string(e2e::PORT) + ":127.0.0.1:" + std::to_string(e2e::PORT)}});

  const core::Json answer = h.wait_report("answer");
  ASSERT_EQ(answer.value("ok", false), true) << answer.dump() << "\n" << h.log();
  const core::Json& summary = answer["value"];
  EXPECT_EQ(summary["state"], "ready") << summary.dump();
  EXPECT_EQ(summary["stored"], false) << summary.dump();
  EXPECT_EQ(summary["source_sha256"].get<std::string>().size(), 64u) << summary.dump();
  EXPECT_EQ(summary["tracks"].size(), 13u) << summary.dump();

  const core::Json heard = h.wait_report("heard");
  ASSERT_TRUE(heard.is_array() && heard.size() >= 3) << heard.dump();
  EXPECT_EQ(heard.front(), "start") << heard.dump();
  EXPECT_EQ(heard.back(), "done") << heard.dump();
  const bool tracks = std::any_of(heard.begin(), heard.end(),
                                  [](const core::Json& p) { return p.get<std::string>().rfind("track:", 0) == 0; });
  EXPECT_TRUE(tracks) << heard.dump();

  const core::Json stored = h.wait_report("stored");
  EXPECT_EQ(stored["kind"], "media_facts") << stored.dump();
  EXPECT_EQ(stored["sha"], summary["source_sha256"]) << stored.dump();
  const core::Json again = h.wait_report("again");
  ASSERT_EQ(again.value("ok", false), true) << again.dump();
  EXPECT_EQ(again["value"]["stored"], true) << again.dump();
  // The background fills may have written tracks meanwhile; what the first answer had stays.
  for (const auto& [track, status] : summary["tracks"].items()) {
    if (status != "missing") {
      EXPECT_EQ(again["value"]["tracks"][track], status) << track << ": " << again.dump();
    }
  }
  EXPECT_EQ(h.stop(), 0);
}
