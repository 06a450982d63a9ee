// The Studio page in a test build's Studio window on the real program under Xvfb: it starts on an
// empty stage with its whole top bar in view, an edit written to the key-value store comes back,
// same clips, playhead and zoom, when the window is closed and opened again, a thirteenth project
// takes the oldest off the recent list with its stored copy, and New asks twice.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/e2e_harness.hpp"

using namespace marlow;
using namespace std::chrono_literals;
using e2e::Harness;

namespace {

e2e::Page editor_page() {
  return {"<!doctype html><html><body><p>editor</p><script>"
          "fetch('/report', {method: 'POST', body: JSON.stringify({what: 'editor', data: true})});</script></body></html>",
          {}};
}

// The page's state once its start-up finished, read through its own top-level functions.
constexpr const char* PROBE =
    "typeof bootResumed === 'undefined' || bootResumed === null ? null : JSON.stringify({"
    " resumed: bootResumed, clips: clipCount(), t: state.ui.t, zoom: state.ui.pxPerMs, name: state.project.name,"
    " empty: !document.getElementById('empty').classList.contains('hide'),"
    " bar: [document.getElementById('topbar').scrollWidth, document.getElementById('topbar').clientWidth],"
    " title: document.title, mark: window.__e2eMark || null,"
    " sel: Array.from(state.ui.sel.clips), receipt: window.__marlowLastResume || null })";

}  // namespace

TEST(E2eStudio, AnEditComesBackWhenTheWindowIsClosedAndOpenedAgain) {
  Harness h;
  h.serve("/editor", editor_page());
  h.launch(std::string(e2e::ORIGIN) + "/editor", {{"MARLOW_E2E_WORKSPACES", "1"}});
  ASSERT_EQ(h.wait_report("editor"), true) << h.log();
  h.evaluate("window.__MARLOW_SHELL__.invoke('studio_open_window', {}); 1");
  ASSERT_TRUE(h.wait_window("Marlow · Studio")) << h.log();

  const core::Json first = h.evaluate_until(PROBE, "studio");
  ASSERT_TRUE(first.is_object()) << first.dump() << "\n" << h.log();
  EXPECT_EQ(first["title"], "Marlow Studio");
  EXPECT_EQ(first["resumed"], false);
  EXPECT_EQ(first["clips"], 0);
  EXPECT_EQ(first["empty"], true);
  EXPECT_LE(first["bar"][0].get<int>(), first["bar"][1].get<int>()) << "the top bar overflows: " << first.dump();

  // An edit as the timeline makes one, then the flush a leaving window runs.
  h.evaluate("window.__e2eMark = 'old page';"
             "var v = track('video', 'V1');"
             "asOneEdit(function () { v.clips.push({ id: uid('c'), assetId: null, t0: 0, srcIn: 0, srcOut: 4000, name: 'x' }); });"
             "state.ui.t = 1500; state.ui.pxPerMs = 0.1; state.ui.sel.clips = new Set([v.clips[0].id]);"
             "flushSession().then(function () { window.__saved = true; }); 1",
             "studio");
  ASSERT_EQ(h.evaluate_until("window.__saved ? 1 : null", "studio"), 1) << h.log();
  h.evaluate("invoke('plugin:window|close', {}); 1", "studio");
  // Opening a window that still stands only brings it forward: ask until a new one is built.
  for (int i = 0; i < 20 && h.log_count("studio: window opened on") < 2; ++i) {
    std::this_thread::sleep_for(500ms);
    h.evaluate("window.__MARLOW_SHELL__.invoke('studio_open_window', {}); 1");
  }
  ASSERT_TRUE(h.wait_log_count("studio: window opened on", 2)) << h.log();
  ASSERT_TRUE(h.wait_window("Marlow · Studio")) << h.log();

  core::Json again = nullptr;
  again = h.evaluate_until(PROBE, "studio");
  ASSERT_TRUE(again.is_object()) << h.log();
  EXPECT_TRUE(again["mark"].is_null()) << "the window was not opened afresh: " << again.dump();
  EXPECT_EQ(again["resumed"], true) << again.dump();
  EXPECT_EQ(again["clips"], 1);
  EXPECT_EQ(again["t"], 1500);
  EXPECT_EQ(again["zoom"], 0.1);
  EXPECT_EQ(again["sel"].size(), 1u);
  EXPECT_EQ(again["empty"], false);
  EXPECT_EQ(again["receipt"]["at"], "0:01");

  // Twelve more projects, each with a clip: the resumed one falls off the recent list and its
  // stored copy goes with it. Then New twice on a timeline with clips: arm, then clear.
  h.evaluate("(async function () {"
             "  var first = state.project.id;"
             "  for (var i = 0; i < 12; i++) {"
             "    await newProject({ force: true });"
             "    var v = track('video', 'V1');"
             "    asOneEdit(function () { v.clips.push({ id: uid('c'), assetId: null, t0: 0, srcIn: 0, srcOut: 1000 }); });"
             "    await flushSession();"
             "  }"
             "  var gone = await invoke('kv_get', { namespace: 'studio-session', key: 'proj:' + first });"
             "  var index = JSON.parse(await invoke('kv_get', { namespace: 'studio-session', key: 'index' }));"
             "  var armed = await newProject();"
             "  var button = document.getElementById('newProjBtn').textContent;"
             "  var cleared = await newProject();"
             "  window.__many = { gone: gone, rows: index.items.length, listed: index.items.some(function (r) { return r.id === first; }),"
             "    armed: armed, button: button, cleared: cleared, clips: clipCount() };"
             "})(); 1",
             "studio");
  const core::Json many = h.evaluate_until("window.__many ? JSON.stringify(window.__many) : null", "studio");
  ASSERT_TRUE(many.is_object()) << h.log();
  EXPECT_TRUE(many["gone"].is_null()) << many.dump();
  EXPECT_EQ(many["rows"], 12);
  EXPECT_EQ(many["listed"], false);
  EXPECT_EQ(many["armed"], false);
  EXPECT_EQ(many["button"], "Clear?");
  EXPECT_EQ(many["cleared"], true);
  EXPECT_EQ(many["clips"], 0);
  EXPECT_EQ(h.stop(), 0);
}
