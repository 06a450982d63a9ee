// The page bridge end to end: the real program, a real editor-origin page served over TLS, real
// calls through both paths, a cross-origin frame, and an event sent from the native side.
#include <algorithm>
#include <csignal>

#include <gtest/gtest.h>

#include "e2e/e2e_harness.hpp"

using namespace marlow;
using e2e::Harness;

namespace {

// The editor page's calls; every answer goes back to the test server as a report.
constexpr const char* EDITOR_SCRIPT = R"JS(
const seen = [];
document.addEventListener('securitypolicyviolation', (e) => seen.push(e.violatedDirective + ' ' + e.blockedURI));
const report = (what, data) => fetch('/report', { method: 'POST', body: JSON.stringify({ what, data }) });
const text = (e) => (typeof e === 'string' ? e : JSON.stringify(e));
const settle = (p) => p.then((value) => ({ ok: true, value }), (e) => ({ ok: false, value: text(e) }));
(async () => {
  const shell = window.__MARLOW_SHELL__;
  if (!shell) { await report('label', 'no page API'); return; }
  await report('label', shell.currentWindow.label);
  await report('granted', await settle(shell.invoke('studio_open_window', {})));
  await report('local-only', await settle(shell.invoke('kv_get', { namespace: 'e2e', key: 'k' })));
  const listening = await settle(shell.listen('marlow-e2e-signal', (e) => report('event', e)));
  await report('listening', { ok: listening.ok, value: listening.ok ? 'listening' : listening.value });
  await report('violations', seen);
})();
)JS";

// The frame tries every way to the program it can find.
constexpr const char* FRAME_PAGE = R"HTML(<!doctype html><html><body><script>
(async () => {
  const out = {};
  out.api = typeof window.__MARLOW_SHELL__;
  out.handler = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.marlowBridge);
  try { out.parent = typeof parent.__MARLOW_SHELL__.invoke; } catch (e) { out.parent = 'blocked: ' + e.name; }
  try {
    const r = await fetch('ipc://localhost/studio_open_window', { method: 'POST', body: '{}' });
    out.ipc = r.status + ' ' + (await r.text());
  } catch (e) { out.ipc = 'failed: ' + e; }
  let hello = null;
  document.addEventListener('marlow-bridge-hello', (e) => { hello = e.detail; e.preventDefault(); });
  document.dispatchEvent(new CustomEvent('marlow-bridge-ready'));
  out.hello = hello === null ? 'none' : 'offered';
  await fetch('/report', { method: 'POST', body: JSON.stringify({ what: 'frame', data: out }) });
})();
</script></body></html>)HTML";

std::string editor_page(bool with_frame) {
  std::string frame = with_frame ? std::string("<iframe src=\"") + e2e::OTHER_ORIGIN + "/frame\"></iframe>" : "";
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>editor</title></head><body>" + frame + "<script>" +
         EDITOR_SCRIPT + "</script></body></html>";
}

// A call that carries more than its command takes is refused by sentence; a big call in flight
// (64 MiB of arguments for a command this page is not granted, so nothing but the bridge works on
// it) holds up none of the small calls made after it: they are answered while the big one is
// still being read, where the main loop used to read it whole first.
constexpr const char* BIG_CALL_SCRIPT = R"JS(
(async () => {
  const shell = await pageShell('big');
  if (!shell) return;
  await report('oversized', await settle(shell.invoke('cache_status', { pad: 'x'.repeat(2 * 1024 * 1024) })));
  let bigDone = false;
  const big = settle(shell.invoke('kv_put', { namespace: 'e2e', key: 'big', value: 'y'.repeat(64 * 1024 * 1024) }))
    .then((r) => { bigDone = true; return r; });
  let answeredMeanwhile = 0;
  for (let i = 0; i < 500 && !bigDone; i++) {
    const r = await settle(shell.invoke('cache_status', {}));
    if (!bigDone && r.ok) answeredMeanwhile++;
  }
  await report('big', { answeredMeanwhile, big: await big });
})();
)JS";

void expect_big_calls_never_stall(const std::map<std::string, std::string>& headers) {
  Harness h;
  h.serve("/editor",
          {std::string("<!doctype html><html><head><meta charset=\"utf-8\"><title>editor</title></head><body>"
                       "<script>") +
               e2e::PAGE_HELPERS + BIG_CALL_SCRIPT + "</script></body></html>",
           headers});
  h.launch(std::string(e2e::ORIGIN) + "/editor");
  EXPECT_EQ(
      h.wait_report("oversized"),
      (core::Json{{"ok", false},
                  {"value", "refused: the call is too large: cache_status takes at most 1048576 bytes of arguments"}}));
  auto big = h.wait_report("big");
  EXPECT_EQ(big["big"], (core::Json{{"ok", false}, {"value", "Command kv_put not allowed by ACL"}}));
  EXPECT_GE(big["answeredMeanwhile"].get<int>(), 1) << "no small call was answered while the big one was read";
  // The window still answers.
  EXPECT_EQ(h.evaluate("document.title"), "editor");
  EXPECT_EQ(h.stop(), 0);
}

void expect_calls_answered(Harness& h) {
  EXPECT_EQ(h.wait_report("label"), "main");
  EXPECT_EQ(h.wait_report("granted"), (core::Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(h.wait_log("studio: not shown in this build"));
  EXPECT_EQ(h.wait_report("local-only"), (core::Json{{"ok", false}, {"value", "Command kv_get not allowed by ACL"}}));
  EXPECT_EQ(h.wait_report("listening"), (core::Json{{"ok", true}, {"value", "listening"}}));
  // An event the native side sends reaches the page's listener, payload and all.
  ::kill(h.program_pid(), SIGHUP);
  auto event = h.wait_report("event");
  EXPECT_EQ(event["event"], "marlow-e2e-signal");
  EXPECT_EQ(event["payload"]["count"], 1);
}

}  // namespace

TEST(E2eBridge, EditorPageCallsCommandsAndHearsNativeEvents) {
  Harness h;
  h.serve("/editor", {editor_page(false), {}});
  h.launch(std::string(e2e::ORIGIN) + "/editor");
  expect_calls_answered(h);
  EXPECT_EQ(h.wait_report("violations"), core::Json::array());
  EXPECT_EQ(h.stop(), 0);
}

TEST(E2eBridge, APageWhosePolicyRefusesTheSchemeCallsThroughTheIsolatedWorld) {
  Harness h;
  // The page's own policy shuts the IPC scheme out of connect-src.
  h.serve("/editor",
          {editor_page(false),
           {{"Content-Security-Policy", "default-src 'self'; script-src 'self' 'unsafe-inline'; connect-src 'self'"}}});
  h.launch(std::string(e2e::ORIGIN) + "/editor");
  expect_calls_answered(h);
  auto violations = h.wait_report("violations");
  ASSERT_TRUE(violations.is_array());
  ASSERT_FALSE(violations.empty()) << "the policy did not refuse the IPC scheme, so the second path was not used";
  // The desktop injection's own style element meets the same policy; what matters here is that
  // the IPC scheme was refused.
  const bool refused_ipc = std::any_of(violations.begin(), violations.end(), [](const core::Json& v) {
    return v.is_string() && v.get<std::string>().rfind("connect-src ipc://localhost/", 0) == 0;
  });
  EXPECT_TRUE(refused_ipc) << violations.dump();
  EXPECT_EQ(h.stop(), 0);
}

TEST(E2eBridge, ACrossOriginFrameNeverCallsAsItsPage) {
  Harness h;
  h.serve("/editor", {editor_page(true), {}});
  h.serve("/frame", {FRAME_PAGE, {}});
  h.launch(std::string(e2e::ORIGIN) + "/editor");
  auto frame = h.wait_report("frame");
  EXPECT_EQ(frame["api"], "undefined") << "the page API reached a subframe";
  EXPECT_EQ(frame["handler"], "undefined") << "the isolated world's handler is reachable from a subframe";
  EXPECT_EQ(frame["parent"], "blocked: SecurityError");
  EXPECT_EQ(frame["hello"], "none") << "the bridge secret was offered to a subframe";
  EXPECT_EQ(frame["ipc"], "400 \"refused: a frame of another origin cannot call as this window's page\"");
  EXPECT_TRUE(h.wait_log("refused a call in window main from https://127.0.0.1:47443"));
  // The page itself still calls as it should, and the frame's call never ran.
  EXPECT_EQ(h.wait_report("granted"), (core::Json{{"ok", true}, {"value", nullptr}}));
  auto log = h.log();
  auto first = log.find("studio: not shown in this build");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("studio: not shown in this build", first + 1), std::string::npos) << "the frame's call ran:\n"
                                                                                       << log;
  EXPECT_EQ(h.stop(), 0);
}

TEST(E2eBridge, ASecondLaunchIsHandedToTheRunningProgram) {
  Harness h;
  h.serve("/editor", {editor_page(false), {}});
  h.launch(std::string(e2e::ORIGIN) + "/editor");
  EXPECT_EQ(h.wait_report("label"), "main");
  EXPECT_EQ(h.launch_again(), 0);
  EXPECT_TRUE(h.wait_log("another launch was handed to this instance"));
  // The second launch set nothing up: one log installation, one main window.
  auto log = h.log();
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("log target installed"), 1u) << log;
  EXPECT_EQ(count("window main opened"), 1u) << log;
  EXPECT_EQ(h.stop(), 0);
}

TEST(E2eBridge, ABigCallHoldsUpNoSmallOneAndAnOversizedOneIsRefused) { expect_big_calls_never_stall({}); }

TEST(E2eBridge, ThroughTheIsolatedWorldABigCallHoldsUpNoSmallOneAndAnOversizedOneIsRefused) {
  expect_big_calls_never_stall(
      {{"Content-Security-Policy", "default-src 'self'; script-src 'self' 'unsafe-inline'; connect-src 'self'"}});
}
