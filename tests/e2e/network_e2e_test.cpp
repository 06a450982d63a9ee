// Hung transfers in the real program: downloads the page starts against a peer that never
// answers hold neither the page's media nor the quit, and a web-view download that stops moving
// is cancelled with nothing left in Downloads.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "e2e/e2e_harness.hpp"
#include "media/media_fixtures.hpp"
#include "support/loopback_http.hpp"

using namespace marlow;
using e2e::Harness;
namespace fs = std::filesystem;

namespace {

constexpr int HUNG = 16;

constexpr const char* HUNG_SCRIPT = R"JS(
(async () => {
  const shell = await pageShell('asked');
  if (!shell) return;
  const files = await registeredFiles(shell, 'asked');
  if (!files) return;
  for (let i = 0; i < HUNG; i++)
    settle(shell.invoke('download_url_to_file', { url: HUNG_BASE + '/hung' + i + '.mp4', filename: 'hung' + i + '.mp4' }));
  await report('asked', HUNG);
  // The test serves /go once every download is waiting on its peer.
  for (let i = 0; i < 1200; i++) {
    const go = await fetch('/go').catch(() => null);
    if (go && go.ok) break;
    await sleep(100);
  }
  try {
    const r = await fetch('marlow-media://localhost/' + files[0].token, { headers: { Range: 'bytes=0-9' } });
    await report('scheme', { status: r.status, length: (await r.arrayBuffer()).byteLength });
  } catch (e) { await report('scheme', 'failed: ' + e); }
})();
)JS";

}  // namespace

TEST(E2eNetwork, HungDownloadsHoldNeitherThePagesMediaNorTheQuit) {
  Harness h;
  const auto video = h.home() / "clip.webm";
  media_test::make_media(video, {"-f", "lavfi", "-i", "testsrc=s=64x48:r=10:d=1", "-c:v", "libvpx"});
  // A peer of its own (a thread per connection), so the editor origin's server stays free.
  testkit::LoopbackHttp hung([](const testkit::SeenRequest&, testkit::HttpConnection& c) { c.wait_until_closed(); });
  h.serve("/editor", {std::string("<!doctype html><html><body><script>const HUNG = ") + std::to_string(HUNG) +
                          ";\nconst HUNG_BASE = '" + hung.url("") + "';\n" + e2e::PAGE_HELPERS + HUNG_SCRIPT +
                          "</script></body></html>",
                      {}});
  h.launch(std::string(e2e::ORIGIN) + "/editor", {{"MARLOW_E2E_REGISTER", "e2e:" + video.string()}});
  ASSERT_EQ(h.wait_report("asked"), HUNG);

  // The downloads wait on a peer that never sends a byte of body: as many as one window's share
  // of the fetch lanes takes, the rest queued behind them, never more.
  const auto asked = std::chrono::steady_clock::now();
  while (hung.seen().size() < core::Runtime::FETCH_SHARE &&
         std::chrono::steady_clock::now() - asked < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(hung.seen().size(), core::Runtime::FETCH_SHARE);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(hung.seen().size(), core::Runtime::FETCH_SHARE);
  h.serve("/go", {"go", {}});
  const core::Json scheme = h.wait_report("scheme");
  EXPECT_EQ(scheme["status"], 206) << scheme.dump();
  EXPECT_EQ(scheme["length"], 10) << scheme.dump();

  // The quit ends the hung transfers at once: the program is gone well before their head wait.
  const auto quit = std::chrono::steady_clock::now();
  EXPECT_EQ(h.stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - quit, std::chrono::seconds(30));
  const fs::path downloads = h.home() / "Downloads";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(downloads, ec))
    ADD_FAILURE() << "left in Downloads: " << e.path().filename();
}

// A web-view download whose server stops sending is cancelled at the stall limit, and neither
// the file nor its hidden part stays.
TEST(E2eNetwork, AWebViewDownloadThatStopsMovingIsCancelled) {
  Harness h;
  h.serve("/stuck.mp4", {std::string(4096, 'v'),
                         {{"Content-Disposition", "attachment; filename=\"stuck.mp4\""}, {"Content-Type", "video/mp4"}},
                         /*hangs=*/true});
  h.serve("/page",
          {std::string("<!doctype html><html><body><script>") + e2e::PAGE_HELPERS +
               "addEventListener('load', async () => { await report('ready', 1); location.href = '/stuck.mp4'; });"
               "</script></body></html>",
           {}});
  h.launch(std::string(e2e::ORIGIN) + "/page");
  h.wait_report("ready");
  ASSERT_TRUE(h.wait_log("[download] failed via webkit; stuck.mp4 not saved: the download stalled")) << h.log();
  EXPECT_EQ(h.stop(), 0);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(h.home() / "Downloads", ec))
    ADD_FAILURE() << "left in Downloads: " << e.path().filename();
}
