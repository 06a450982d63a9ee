// Background fills end to end: the editor page analyses a lavfi clip through the real program,
// and the page hook hears of each measured track written "ok"; once the main window shows another
// origin, a fill that lands says nothing to it.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/e2e_harness.hpp"
#include "media/media_fixtures.hpp"
#include "support/loopback_http.hpp"

using namespace marlow;
using e2e::Harness;

namespace {

// The page's hook stands in for the editor's: every call is reported.
constexpr const char* EDITOR_SCRIPT = R"JS(
let heardPixels;
const pixels = new Promise((resolve) => { heardPixels = resolve; });
window.__marlowHandshakeFactsUpdated = (d) => {
  // The page leaves once pixelprobe's report has gone out, not before.
  const sent = report('facts', d);
  if (d && d.track === 'pixelprobe') heardPixels(sent);
  return 1;
};
(async () => {
  const shell = await pageShell('analyzed');
  if (!shell) return;
  const first = await settle(shell.invoke('editor_analyze', { projectId: 'e2e', mediaId: 'm-1', key: 'clip-1', url: MEDIA + '/clip.mp4' }));
  await report('analyzed', first);
  await pixels;
  // The second media's fills land after the window has gone to another origin.
  shell.invoke('editor_analyze', { projectId: 'e2e', mediaId: 'm-2', key: 'clip-2', url: MEDIA + '/clip2.mp4' });
  location.href = OTHER_ORIGIN + '/other';
})();
)JS";

// Defines the same hook as the editor page, so a fill announced to this origin would come back as
// a "leak" report, while "other" tells the test that the navigation has finished. The relative
// /report reaches the same test server, which also answers under this host name.
constexpr const char* OTHER_PAGE = R"HTML(<!doctype html><html><body><script>
window.__marlowHandshakeFactsUpdated = (d) => {
  fetch('/report', { method: 'POST', body: JSON.stringify({ what: 'leak', data: d }) });
};
fetch('/report', { method: 'POST', body: JSON.stringify({ what: 'other', data: location.href }) });
</script></body></html>)HTML";

// Looks for a stored record on disk, since the page that asked for the second analysis is gone by
// then. It tests only that the track is present, not its status. A file that does not parse, or
// belongs to another media id, is passed over, and nothing found gives nullopt, so a caller can
// simply poll.
std::optional<core::Json> record_with(const std::filesystem::path& home, const std::string& media_id,
                                      const std::string& track) {
  for (const auto& file : testkit::regular_files_under(home)) {
    if (file.parent_path().filename() != "facts") continue;
    auto parsed = core::parse_json(testkit::read_file(file));
    if (!parsed || !parsed->is_object() || parsed->value("media_id", "") != media_id) continue;
    if (parsed->contains("tracks") && (*parsed)["tracks"].contains(track)) return *parsed;
  }
  return std::nullopt;
}

}  // namespace

TEST(E2eFills, TheEditorHearsOfEachMeasuredTrackWrittenOkAndAnotherOriginOfNone) {
  Harness h;
  const auto clip = h.home() / "clip.mp4";
  media_test::make_media(clip, {"-f", "lavfi", "-i", "testsrc=s=64x48:r=10:d=2", "-pix_fmt", "yuv420p"});
  const std::string bytes = testkit::read_file(clip);
  // One clip is served under two paths, so m-1 and m-2 analyse the same bytes under different
  // keys. The handler holds `bytes` by reference, which is why the string is declared before the
  // server and outlives it.
  testkit::LoopbackHttp media([&](const testkit::SeenRequest& req, testkit::HttpConnection& c) {
    if (req.target != "/clip.mp4" && req.target != "/clip2.mp4")
      return (void)c.respond(404, {{"Content-Length", "0"}}, "");
    c.respond(200, {{"Content-Length", std::to_string(bytes.size())}}, bytes);
  });
  const std::string port = std::to_string(media.port());
  const std::string media_origin = "http://media.example.com:" + port;
  // The two constants go in front of the helpers and the script in one script element, because
  // EDITOR_SCRIPT reads MEDIA and OTHER_ORIGIN as plain names.
  h.serve(
      "/editor",
      {std::string("<!doctype html><html><head><meta charset=\"utf-8\"></head><body><script>const OTHER_ORIGIN = '") +
           e2e::OTHER_ORIGIN + "';\nconst MEDIA = '" + media_origin + "';\n" + e2e::PAGE_HELPERS + EDITOR_SCRIPT +
           "</script></body></html>",
       {}});
  h.serve("/other", {OTHER_PAGE, {}});
  h.launch(std::string(e2e::ORIGIN) + "/editor",
           {{"MARLOW_TEST_CONNECT_TO", "media.example.com:" + port + ":127.0.0.1:" + port}});

  const core::Json analyzed = h.wait_report("analyzed");
  ASSERT_EQ(analyzed["ok"], true) << analyzed.dump();
  EXPECT_EQ(analyzed["value"]["tracks"]["pixelprobe"], "missing") << "answered before the fills";

  // Only after the fill of m-1's pixelprobe was heard does the page go on to m-2.
  EXPECT_EQ(h.wait_report("other"), std::string(e2e::OTHER_ORIGIN) + "/other");
  // The loop below would also pass with no facts report at all, so this flag proves that
  // pixelprobe was among them.
  bool pixels = false;
  for (const auto& r : h.reports()) {
    if (r.value("what", "") != "facts") continue;
    const core::Json& d = r["data"];
    EXPECT_EQ(d["mediaId"], "m-1") << d.dump();
    EXPECT_EQ(d.size(), 3u) << d.dump();
    if (d["track"] == "pixelprobe") {
      pixels = true;
      EXPECT_EQ(d.dump(), R"({"mediaId":"m-1","projectId":"e2e","track":"pixelprobe"})") << "members in this order";
    }
  }
  EXPECT_TRUE(pixels);
  // m-2's pixelprobe is written while the other origin shows, and nothing reaches that page.
  std::optional<core::Json> second;
  const auto end = std::chrono::steady_clock::now() + e2e::PATIENCE;
  // The disk is read before the clock, so there is at least one look, and the record found stays
  // in `second` for the checks below.
  while (!(second = record_with(h.home(), "m-2", "pixelprobe")) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(second) << "m-2's fill never landed";
  EXPECT_EQ((*second)["tracks"]["pixelprobe"]["status"], "ok");
  // Silence cannot be waited for, so a late hook call gets two seconds to reach /report before the
  // reports are read again.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // This fresh copy holds every report since the launch, so an m-2 call heard by the editor page
  // before it left would fail here too.
  for (const auto& r : h.reports()) {
    EXPECT_NE(r.value("what", ""), "leak") << r.dump();
    if (r.value("what", "") == "facts") {
      EXPECT_EQ(r["data"]["mediaId"], "m-1") << r.dump();
    }
  }
  EXPECT_EQ(h.stop(), 0);
}
