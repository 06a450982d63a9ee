// The program's own pages and page modules end to end, on the real program under Xvfb: the
// diagnostics window from the Tools menu, the crash log of a local page, and a test-build
// workspace window: a drop reaches that window's page alone, a video plays from the asset twin
// and a Web Audio analyser hears a tone through it.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "account/crash_redact.hpp"
#include "cache/kv_cache.hpp"
#include "e2e/e2e_harness.hpp"
#include "e2e/xdnd_drop.hpp"
#include "media/media_fixtures.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace std::chrono_literals;
using e2e::Harness;

namespace {

std::filesystem::path data_dir(const Harness& h) { return h.home() / ".local/share/com.fenwick.marlow"; }

// The panel once drawn (or refused): its failure lines, its captions, the footer and Copy.
constexpr const char* DIAGNOSTICS_PANEL = R"JS(
JSON.stringify(!document.getElementById('panel') || document.getElementById('panel').hasAttribute('aria-busy') ? null : {
  failed: Array.from(document.querySelectorAll('.failed'), (p) => p.textContent),
  captions: Array.from(document.querySelectorAll('.caption'), (c) => c.textContent),
  foot: document.getElementById('foot').textContent,
  copyDisabled: document.getElementById('copyBtn').disabled,
  meters: Array.from(document.querySelectorAll('.meter .fill'), (f) => f.style.width),
})
)JS";

}  // namespace

TEST(E2eLocalPages, ToolsDiagnosticsDrawsTheBuildsSnapshot) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.launch_on_editor());
  ASSERT_TRUE(h.activate_action("menu-open-diagnostics").status.success());
  ASSERT_TRUE(h.wait_window("Marlow · Diagnostics")) << h.log();
  const core::Json panel = h.evaluate_until(DIAGNOSTICS_PANEL, "diagnostics");
  ASSERT_TRUE(panel.is_object()) << panel.dump() << "\n" << h.log();
  // The build answers its snapshot: the panel is drawn, never the refusal.
  EXPECT_TRUE(panel["failed"].empty()) << panel.dump();
  ASSERT_GE(panel["captions"].size(), 6u) << panel.dump();
  EXPECT_EQ(panel["captions"][0], "Build");
  EXPECT_EQ(panel["captions"].back(), "Last bind report");
  EXPECT_EQ(panel["foot"].get<std::string>().rfind("Read-only. Full log: ", 0), 0u) << panel.dump();
  EXPECT_EQ(panel["copyDisabled"], false);
  // The meters got their widths through the style object, which the page's policy allows.
  for (const auto& w : panel["meters"]) EXPECT_FALSE(w.get<std::string>().empty()) << panel.dump();
  EXPECT_EQ(h.stop(), 0);
}

TEST(E2eLocalPages, TheConsentPageWithTheLogOnStoresARedactedReportOfAThrownError) {
  Harness h;
  auto put = kv_cache::kv_put(data_dir(h), "consent", "first-run",
                              R"({"version":1,"terms_version":2,"accepted_at":"2026-12-01T09:00:00.000Z",)"
                              R"("app_version":"0.4.14","crash_reports":true})");
  ASSERT_TRUE(put.ok()) << put.error();
  h.serve("/", e2e::editor_page());
  h.launch("marlow://localhost/consent.html");
  ASSERT_TRUE(h.wait_log("[bridge] first-run-consent-shown")) << h.log();
  // The module asked for the first-run record when the page loaded; give the answer time to land.
  ASSERT_EQ(h.evaluate_until("window.MarlowCrash && window.__marlowCrashInstalled ? 1 : null"), 1);
  std::this_thread::sleep_for(1500ms);
  // The person's home folder and login name, as the program learns them, are told to the page and
  // left out of what it keeps.
  const std::string home = h.home().string();
  const std::string login = crash_reports::this_person().login;
  ASSERT_FALSE(login.empty());
  h.evaluate(
      "setTimeout(function () { throw new Error('could not open /home/ana/Day 1.mov at file:///home/ana/x and HOME=' "
      "+ " +
      core::Json(home).dump() + " + ' for ' + " + core::Json(login).dump() + " + '.'); }, 0); 1");

  core::Json reports;
  const auto deadline = std::chrono::steady_clock::now() + e2e::PATIENCE;
  while (std::chrono::steady_clock::now() < deadline) {
    h.evaluate(
        "window.__MARLOW_SHELL__.invoke('kv_get', {namespace: 'crash', key: 'reports'}).then(function (v) { "
        "window.__log = v; }); 1");
    const core::Json text = h.evaluate("JSON.stringify(window.__log || null)");
    if (text.is_string()) {
      auto parsed = core::parse_json(text.get<std::string>());
      if (parsed && parsed->is_array() && !parsed->empty()) {
        reports = *parsed;
        break;
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(reports.size(), 1u) << reports.dump() << "\n" << h.log();
  const core::Json& r = reports[0];
  EXPECT_EQ(r["message"], "could not open <path> <file> at <path> and HOME=~ for <user>.") << r.dump();
  EXPECT_EQ(r.dump().find(home), std::string::npos) << r.dump();
  EXPECT_EQ(r["surface"], "trimhall");
  EXPECT_EQ(r["os"], "Linux");
  EXPECT_NE(r["app_version"], "unknown");
  EXPECT_EQ(r.dump().find("ana"), std::string::npos) << r.dump();
  EXPECT_EQ(h.stop(), 0);
}

TEST(E2eLocalPages, AWorkspaceWindowHearsItsOwnDropAndPlaysThroughTheAssetTwin) {
  Harness h;
  std::filesystem::create_directories(h.home() / "Videos");
  std::filesystem::create_directories(h.home() / "Music");
  const auto clip = media_test::make_clip(h.home() / "Videos/take one.mp4", 3);
  const auto tone = media_test::make_tone(h.home() / "Music/-tone.wav", 6);
  ASSERT_NO_FATAL_FAILURE(
      h.launch_on_editor({{"MARLOW_E2E_WORKSPACES", "1"}, {"MARLOW_E2E_WORKSPACE_PAGE", "e2e-workspace.html"}}));
  // The editor (a remote page) opens both windows, as its menu would; trimhall first, so that
  // studio lies on top where the drop lands.
  h.evaluate("window.__MARLOW_SHELL__.invoke('trimhall_open_window', {}); 1");
  ASSERT_TRUE(h.wait_window("Marlow · Trimhall")) << h.log();
  h.evaluate("window.__MARLOW_SHELL__.invoke('studio_open_window', {}); 1");
  const auto studio = h.wait_window("Marlow · Studio");
  ASSERT_TRUE(studio) << h.log();
  constexpr const char* READY =
      "JSON.stringify(window.__e2e && window.__e2e.listening && (window.__e2e.base || window.__e2e.baseError) ? "
      "window.__e2e : null)";
  const core::Json s = h.evaluate_until(READY, "studio");
  const core::Json t = h.evaluate_until(READY, "trimhall");
  ASSERT_TRUE(s.is_object() && t.is_object()) << s.dump() << t.dump() << "\n" << h.log();
  EXPECT_EQ(s["label"], "studio");
  EXPECT_EQ(t["label"], "trimhall");
  ASSERT_TRUE(s["base"].is_string()) << s.dump();
  EXPECT_EQ(s["base"].get<std::string>().rfind("http://127.0.0.1:", 0), 0u) << s.dump();
  EXPECT_EQ(t["base"], s["base"]);
  // The editor, a remote page, never learns the address.
  h.evaluate(
      "window.__MARLOW_SHELL__.invoke('plugin:webview|asset_loopback_base', {}).then("
      "function (v) { window.__asked = 'granted'; }, function (e) { window.__asked = 'refused: ' + e; }); 1");
  const core::Json asked = h.evaluate_until("window.__asked ? JSON.stringify(window.__asked) : null");
  EXPECT_EQ(asked.get<std::string>().rfind("refused", 0), 0u) << asked.dump();

  // A drop of two files on Studio reaches Studio's page only.
  const auto g = h.geometry_of(*studio);
  ASSERT_TRUE(g);
  const auto drop = e2e::xdnd_drop(h.display(), g->x + g->width / 2, g->y + g->height / 2, {clip, tone}, 60s);
  ASSERT_EQ(drop.error, "");
  EXPECT_TRUE(drop.finished);
  const core::Json drops =
      h.evaluate_until("window.__e2e.drops.length ? JSON.stringify(window.__e2e.drops) : null", "studio");
  EXPECT_EQ(drops, (core::Json{{{"paths", {clip.string(), tone.string()}}}})) << drops.dump();
  EXPECT_TRUE(h.wait_log("2 file(s) dropped on window studio")) << h.log();
  EXPECT_EQ(h.evaluate("JSON.stringify(window.__e2e.drops)", "trimhall"), core::Json::array());
  EXPECT_EQ(h.log_count("dropped on window main"), 0u);

  // The clip plays from the twin; the tone is heard by an analyser through it.
  h.evaluate("window.__e2ePlay(" + core::Json(clip.string()).dump() + "); 1", "studio");
  const core::Json video = h.evaluate_until("window.__e2e.video ? JSON.stringify(window.__e2e.video) : null", "studio");
  ASSERT_TRUE(video.contains("currentTime")) << video.dump() << "\n" << h.log();
  EXPECT_GT(video["currentTime"].get<double>(), 0.5);
  EXPECT_EQ(video["width"], 64);
  h.evaluate("window.__e2eListen(" + core::Json(tone.string()).dump() + "); 1", "studio");
  const core::Json audio = h.evaluate_until("window.__e2e.audio ? JSON.stringify(window.__e2e.audio) : null", "studio");
  ASSERT_TRUE(audio.contains("peakHz")) << audio.dump() << "\n" << h.log();
  EXPECT_NEAR(audio["peakHz"].get<double>(), 440.0, 30.0) << audio.dump();
  EXPECT_GT(audio["peakDb"].get<double>(), -60.0) << audio.dump();
  EXPECT_EQ(h.stop(), 0);
}
