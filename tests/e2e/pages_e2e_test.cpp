// Local pages and outside links end to end: the program's own pages are served with their
// policy (a changed inline script does not run), and a link that asks for a new window reaches
// the desktop's browser, here a recording stand-in registered in the test's XDG folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "e2e/e2e_harness.hpp"
#include "support/loopback_http.hpp"

using namespace marlow;
using e2e::Harness;
using namespace std::chrono_literals;

namespace {

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::string local_page(const std::string& key) {
  return "marlow://localhost/" + key + "?report=" + std::string(e2e::ORIGIN) + "/local-report";
}

}  // namespace

TEST(E2ePages, ALocalPageRunsItsOwnScriptsUnderItsPolicy) {
  Harness h;
  h.launch(local_page("e2e-policy.html"));
  auto r = h.wait_local_report();
  EXPECT_EQ(r["page"], "/e2e-policy.html");
  EXPECT_EQ(r["inline"], "ran");
  EXPECT_EQ(r["violations"], "");
  EXPECT_EQ(r["styled"], "rgb(1, 2, 3)") << "the style block with the served nonce did not apply";
  EXPECT_EQ(r["nonce"], "set");
  EXPECT_EQ(r["shell"], "main") << "the page API is missing on a local page";
  EXPECT_EQ(h.stop(), 0);
}

TEST(E2ePages, AChangedInlineScriptDoesNotRun) {
  Harness h;
  h.launch(local_page("e2e-tampered.html"));
  auto r = h.wait_local_report();
  EXPECT_EQ(r["page"], "/e2e-tampered.html");
  EXPECT_EQ(r["inline"], "blocked");
  EXPECT_NE(r.value("violations", "").find("script-src"), std::string::npos) << r.dump();
  EXPECT_EQ(r["styled"], "rgb(1, 2, 3)");
  EXPECT_EQ(h.stop(), 0);
}

TEST(E2ePages, ALinkForANewWindowOpensInTheDesktopBrowser) {
  Harness h;
  // A browser that only writes down what it was asked to open, made the default for web links.
  const auto record = e2e::record_opens(h, "fake-browser", {"http", "https"});

  // The page asks for two links by command, then is one link that wants a new window.
  h.serve("/links", {R"(<!doctype html><html><body style="margin:0">
<a href="https://example.invalid/docs?from=e2e" target="_blank"
   style="display:block;width:100vw;height:100vh">open the docs</a>
<script>
const open = (url) => window.__MARLOW_SHELL__.invoke('open_external_url', { url }).then(
  (v) => ({ ok: true, value: v }), (e) => ({ ok: false, value: e }));
addEventListener('load', async () => {
  const file = await open('file:///etc/passwd');
  const web = await open('https://example.invalid/by-command');
  fetch('/report', { method: 'POST', body: JSON.stringify({ what: 'ready', data: { file, web } }) });
});
</script>
</body></html>)",
                     {}});
  h.launch(std::string(e2e::ORIGIN) + "/links");
  auto ready = h.wait_report("ready");
  EXPECT_EQ(ready["file"], (core::Json{{"ok", false}, {"value", "refused: scheme `file` is not openable"}}));
  EXPECT_EQ(ready["web"], (core::Json{{"ok", true}, {"value", nullptr}}));
  // A real click: pages cannot open windows without one.
  auto click = h.run_on_display("xdotool", {"mousemove", "--sync", "400", "300", "click", "1"});
  ASSERT_TRUE(click.status.success()) << click.err;
  ASSERT_TRUE(h.wait_log("[new-window] browser https://example.invalid")) << h.log();
  // The browser is started and not waited for: its record may take a moment to appear.
  const std::string want = "https://example.invalid/by-command\nhttps://example.invalid/docs?from=e2e\n";
  std::string calls;
  for (int i = 0; i < 300 && calls != want; ++i) {
    calls = testkit::read_file(record);
    if (calls != want) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(calls, want);
  EXPECT_EQ(h.stop(), 0);
}

// The program is pointed at a loopback proxy that stands in for the outside world: every load of
// an outside host reaches it first (and is refused there), so what never reaches it never left.
// Two allowed outside hosts, asked for after the tracking calls, show the proxy is in the path.
TEST(E2ePages, TrackingTagsFramesAndBeaconsNeverReachADeniedHost) {
  testkit::LoopbackHttp proxy([](const testkit::SeenRequest&, testkit::HttpConnection& conn) {
    conn.respond(502, {{"Content-Length", "0"}, {"Connection", "close"}});
  });
  Harness h;
  h.serve("/tracked", {R"(<!doctype html><html><head>
<link rel="stylesheet" href="https://www.googletagmanager.com/markup.css">
</head><body>
<img src="https://px.ads-twitter.com/markup.gif">
<div id="late"></div>
<script>
window.addEventListener('load', () => {
  document.getElementById('late').innerHTML = '<img src="https://www.google-analytics.com/inner.gif">';
  window.addEventListener('message', (e) => {
    const control = new Image();
    control.onload = control.onerror = () => fetch('/report', {method: 'POST',
        body: JSON.stringify({what: 'tracked', data: {frame: e.data}})});
    control.src = 'https://control.example.org/after.gif';
  });
  const frame = document.createElement('iframe');
  frame.src = '/tracked-frame';
  document.body.appendChild(frame);
});
</script></body></html>)",
                       {}});
  h.serve("/tracked-frame", {R"(<!doctype html><html><body><script>
const out = {guard: window.__MARLOW_TELEMETRY_BLOCKED__ === true};
out.beacon = navigator.sendBeacon('https://o1.ingest.sentry.io/api/1/envelope', 'x');
fetch('https://bat.bing.com/action/0', {mode: 'no-cors'}).catch(() => {});
out.control = navigator.sendBeacon('https://beacon-control.example.org/b', 'x');
parent.postMessage(out, '*');
</script></body></html>)",
                             {}});
  h.launch(std::string(e2e::ORIGIN) + "/tracked", {{"MARLOW_TEST_HTTP_PROXY", proxy.url("")}});
  auto report = h.wait_report("tracked");
  EXPECT_EQ(report["frame"]["guard"], true) << "the guard script runs in frames too";
  EXPECT_EQ(report["frame"]["beacon"], true) << "a blocked beacon still answers true to the page";
  EXPECT_EQ(report["frame"]["control"], true);

  auto targets = [&proxy] {
    std::vector<std::string> out;
    for (const auto& r : proxy.seen()) out.push_back(r.method + " " + r.target);
    return out;
  };
  auto saw = [&](const std::string& host) {
    for (const auto& t : targets())
      if (t.find(host) != std::string::npos) return true;
    return false;
  };
  // Both controls went the way every outside load goes: through the proxy.
  const auto deadline = std::chrono::steady_clock::now() + e2e::PATIENCE;
  while (!(saw("control.example.org:443") && saw("beacon-control.example.org:443")) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(saw("control.example.org:443") && saw("beacon-control.example.org:443"))
      << "the controls never reached the proxy: " << testing::PrintToString(targets());
  for (const char* denied :
       {"googletagmanager.com", "ads-twitter.com", "google-analytics.com", "sentry.io", "bing.com"})
    EXPECT_FALSE(saw(denied)) << denied << " was asked for: " << testing::PrintToString(targets());
  EXPECT_TRUE(h.wait_log("content rules marlow-telemetry-guard in place")) << h.log();
  EXPECT_EQ(h.stop(), 0);
  EXPECT_EQ(h.log().find("page load started"), std::string::npos) << "records below info stay out of the file";
}

// An address no file has is answered with the launch page; the page's own way on resolves from
// the root, so it reaches the consent page once instead of another unknown address (and the
// launch page again). The file log takes page loads only when asked, and never a query or
// fragment, where sign-in codes travel.
TEST(E2ePages, AnUnknownLocalAddressNeverLoopsThroughTheLaunchPage) {
  for (const char* start : {"marlow://localhost/a/b?code=SIGNIN-SECRET#token=FRAGMENT-SECRET",
                            "marlow://localhost/%2e%2e/%2e%2e/etc/passwd"}) {
    Harness h;
    h.launch(start, {{"MARLOW_LOG_LEVEL", "debug"}});
    ASSERT_TRUE(h.wait_log("page load finished in main: marlow://localhost/consent.html")) << start << "\n" << h.log();
    EXPECT_EQ(h.stop(), 0);
    const std::string log = h.log();
    // Two loads: the address asked for (answered with the launch page) and the consent page.
    EXPECT_EQ(count(log, "page load started in main: "), 2u) << start << "\n" << log;
    EXPECT_EQ(count(log, "[bridge] first-run-consent-shown: "), 1u) << start << "\n" << log;
    EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
    EXPECT_NE(log.find("window main opened on marlow://localhost/"), std::string::npos) << log;
  }
}
