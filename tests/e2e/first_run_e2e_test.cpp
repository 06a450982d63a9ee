// The first pages end to end: a fresh HOME is held at the launch gate and sent to the consent
// page; accepting writes the first-run record and the next launch goes straight to the editor;
// an editor that does not answer gets the gate's offline card; and on the editor page the
// telemetry guard and the handshake are in place.
#include <gtest/gtest.h>

#include <thread>

#include "cache/cache.hpp"
#include "cache/kv_cache.hpp"
#include "e2e/e2e_harness.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using e2e::Harness;
using namespace std::chrono_literals;

namespace {

constexpr const char* GATE = "marlow://localhost/index.html";

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Waits until the log holds `what` at least n times.
bool wait_count(Harness& h, const std::string& what, std::size_t n) {
  auto deadline = std::chrono::steady_clock::now() + e2e::PATIENCE;
  while (std::chrono::steady_clock::now() < deadline) {
    if (count(h.log(), what) >= n) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::size_t count_requests(const Harness& h, const std::string& request) {
  std::size_t n = 0;
  for (const auto& r : h.requested_paths()) n += r == request;
  return n;
}

std::filesystem::path data_dir(const Harness& h) { return h.home() / ".local/share/com.fenwick.marlow"; }

// The editor page of these tests: tells the test server it loaded.
e2e::Page editor_page() {
  return {R"(<!doctype html><html><body><p>editor</p><script>
fetch('/report', {method: 'POST', body: JSON.stringify({what: 'editor', data: {href: location.href}})});
</script></body></html>)",
          {}};
}

const std::string HELD = R"([bridge] first-run-gate: {"held":true,"reason":"consent not recorded","have":0,"need":2})";
const std::string LET_THROUGH =
    std::string(R"([bridge] first-run-gate: {"held":false,"navigating_to":")") + e2e::ORIGIN + "\"}";

}  // namespace

TEST(E2eFirstRun, ConsentIsAskedOnceThenTheLaunchGoesToTheEditor) {
  Harness h;
  h.serve("/", editor_page());
  h.launch(GATE);
  ASSERT_TRUE(h.wait_log(HELD)) << h.log();
  ASSERT_TRUE(h.wait_log(R"([bridge] first-run-consent-shown: {"network_calls_so_far":0})")) << h.log();
  EXPECT_TRUE(h.reports().empty()) << "the editor was reached before consent";

  // Continue, from the keyboard, as a person would: a click on the page's empty bottom-left margin
  // (below the menu bar) gives the window the keyboard, then the three document links and the
  // crash-log box come before the button.
  const auto g = h.window_geometry();
  ASSERT_TRUE(g);
  auto keys = h.run_on_display(
      "xdotool", {"mousemove", "--sync", std::to_string(g->x + 4), std::to_string(g->y + g->height - 4), "click", "1",
                  "sleep", "0.3", "key", "--delay", "100", "Tab", "Tab", "Tab", "Tab", "Tab", "Return"});
  ASSERT_TRUE(keys.status.success()) << keys.err;
  ASSERT_TRUE(h.wait_log(std::string(R"([bridge] first-run-consent: {"accepted":true,"navigating_to":")") +
                         e2e::ORIGIN + R"(","terms_version":2})"))
      << h.log();
  h.wait_report("editor");

  // The record is a key-value file on disk.
  auto stored = kv_cache::kv_get(data_dir(h), "consent", "first-run");
  ASSERT_TRUE(stored.ok()) << stored.error();
  ASSERT_TRUE(stored->has_value()) << "no first-run record in " << data_dir(h);
  auto record = core::parse_json(**stored);
  ASSERT_TRUE(record.ok()) << **stored;
  EXPECT_EQ((*record)["version"], 1);
  EXPECT_EQ((*record)["terms_version"], 2);
  EXPECT_EQ((*record)["crash_reports"], false);
  EXPECT_FALSE(record->contains("crash_send"));
  EXPECT_EQ((*record)["app_version"], "0.4.14");
  EXPECT_TRUE((*record)["accepted_at"].is_string());
  EXPECT_EQ(h.stop(), 0);

  // The next launch goes straight through: the gate probes the editor, then the window opens it.
  const auto gets_before = count_requests(h, "GET /");
  h.launch(GATE);
  ASSERT_TRUE(wait_count(h, LET_THROUGH, 1)) << h.log();
  auto deadline = std::chrono::steady_clock::now() + e2e::PATIENCE;
  while (std::chrono::steady_clock::now() < deadline && count_requests(h, "GET /") < gets_before + 2)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count_requests(h, "GET /"), gets_before + 2) << "the probe and the editor page itself";
  EXPECT_EQ(count(h.log(), HELD), 1u);
  EXPECT_EQ(h.stop(), 0);
}

TEST(E2eFirstRun, AnEditorThatDoesNotAnswerGetsTheOfflineCard) {
  Harness h;
  auto put = kv_cache::kv_put(data_dir(h), "consent", "first-run",
                              R"({"version":1,"terms_version":2,"accepted_at":"2026-12-01T09:00:00.000Z",)"
                              R"("app_version":"0.4.14","crash_reports":false})");
  ASSERT_TRUE(put.ok()) << put.error();
  h.close_origin();
  h.launch(GATE);
  ASSERT_TRUE(h.wait_log(LET_THROUGH)) << h.log();
  ASSERT_TRUE(
      h.wait_log(std::string(R"([bridge] first-run-gate: {"held":false,"unreachable":")") + e2e::ORIGIN + "\"}"))
      << h.log();
  EXPECT_EQ(h.stop(), 0);
}

TEST(E2eFirstRun, TheEditorPageHasTheTelemetryGuardAndTheHandshake) {
  Harness h;
  h.serve("/allowed", {"<p>fine</p>", {}});
  h.serve("/editor", {R"(<!doctype html><html><body><script>
(async () => {
  const out = {};
  const d = window.__FENWICK_DESKTOP__;
  out.handshake = {
    present: typeof d, platform: d.build.platform, target: d.build.target, surfaces: d.build.surfaces,
    surface: d.surface, features: d.capabilities.features.length,
    granted: d.capabilities.commands.includes('log_bridge_event'),
    commandDoor: typeof window.__marlowHandshakeCommand, factsDoor: typeof window.__marlowHandshakeFactsUpdated,
    guard: window.__MARLOW_TELEMETRY_BLOCKED__ === true
  };
  out.ack = d.ready({version: 1, provides: ['route'], app: 'e2e'}).mode;
  out.analytics = (await fetch('https://www.google-analytics.com/g/collect?v=2', {method: 'POST', body: 'x'})).status;
  out.relay = [(await fetch('/ingest/e/?v=1', {method: 'POST', body: '{}'})).status, (await fetch('/ingest/flags')).status];
  out.beacon = navigator.sendBeacon('/ingest/s', 'x');
  out.pixel = await new Promise((done) => {
    const i = new Image();
    i.onerror = () => done('error');
    i.onload = () => done('load');
    i.src = 'https://px.ads-twitter.com/p.gif';
  });
  out.allowed = (await fetch('/allowed')).status;
  fetch('/report', {method: 'POST', body: JSON.stringify({what: 'editor-probe', data: out})});
})();
</script></body></html>)",
                      {}});
  h.launch(std::string(e2e::ORIGIN) + "/editor");
  auto probe = h.wait_report("editor-probe");
  auto hs = probe["handshake"];
  EXPECT_EQ(hs["present"], "object");
  EXPECT_EQ(hs["platform"], "linux");
  EXPECT_EQ(hs["target"], e2e::ORIGIN);
  EXPECT_EQ(hs["surfaces"], false);
  EXPECT_EQ(hs["surface"], "editor");
  // The local plan is offered when the build staged the local model server in its runtime folder.
  const bool has_server =
      std::filesystem::is_regular_file(testkit::stage_dir() / "lib/marlow/resources/trimhall/runtime/bin/llama-server");
  EXPECT_EQ(hs["features"], has_server ? 40 : 39) << "the local model server as staged, no overlay";
  EXPECT_EQ(hs["granted"], true);
  EXPECT_EQ(hs["commandDoor"], "function");
  EXPECT_EQ(hs["factsDoor"], "function");
  EXPECT_EQ(hs["guard"], true);
  EXPECT_EQ(probe["ack"], "bound");
  EXPECT_EQ(probe["analytics"], 204);
  EXPECT_EQ(probe["relay"], (core::Json{204, 204}));
  EXPECT_EQ(probe["beacon"], true);
  EXPECT_EQ(probe["pixel"], "error");
  EXPECT_EQ(probe["allowed"], 200);

  ASSERT_TRUE(h.wait_log(R"([bridge] telemetry-blocked: {"kind":"fetch","path":"/ingest"})")) << h.log();
  ASSERT_TRUE(h.wait_log("[bridge] desktop-handshake: desktop handshake bound")) << h.log();
  EXPECT_EQ(h.stop(), 0);
  EXPECT_EQ(count(h.log(), "[bridge] telemetry-blocked:"), 1u) << "the relay block is logged once per page";
  for (const auto& request : h.requested_paths())
    EXPECT_EQ(request.find(" /ingest"), std::string::npos) << request << " reached the server";
}
